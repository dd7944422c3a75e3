// Tests of the 7z coders that only builds with extra codecs write: zstd,
// Brotli and LZ4. No tool here writes such archives, so the test lays out the
// container itself around streams from the libraries' own encoders, in the
// plain form and in the framed form of multi-threaded encoders (a skippable
// frame before each piece), one block and several; the shared corpus adds a
// zstd archive made by another program.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "extract/extract_fixtures.h"
#include "varmo/catalog.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

using Bytes = std::string;

// Appends the low `width` bytes of v, least significant first, and drops anything above them; for
// v = 0x1234 and width 2 it appends 0x34 and then 0x12.
void put_le(Bytes& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header's variable-length number.
Bytes number(std::uint64_t v) {
    // extra is the fewest trailing bytes for which v fits in 7·(extra+1) bits. The first byte
    // carries `extra` leading one bits and, below them, the part of v above those bytes. For 300:
    // since 300 ≥ 128, extra is 1 and ones is 0x80, so the first byte is 0x80 | (300 >> 8) = 0x81
    // and the trailing byte is 0x2C.
    int extra = 0;
    while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
    Bytes out;
    // A first byte of all ones carries no value bits, and all eight bytes of v follow it.
    if (extra == 8) {
        out.push_back(static_cast<char>(0xFF));
    } else {
        const unsigned ones = (0xFF00u >> extra) & 0xFF;
        out.push_back(static_cast<char>(ones | static_cast<unsigned>(v >> (8 * extra))));
    }
    put_le(out, v, extra);
    return out;
}

// Starts from 0, so this is the plain CRC-32 of the bytes; it serves both the per-file digests and
// the two header checksums.
std::uint32_t crc32_of(std::string_view b) { return libdeflate_crc32(0, b.data(), b.size()); }

struct File {
    std::string name;
    Bytes data;
};

// One folder: one coder over one pack stream, holding `files` in order.
struct Block {
    // Written as given after the coder's flag byte, whose low bits state this length.
    Bytes method_id;  // big-endian id bytes
    Bytes props;
    Bytes packed;
    // The header splits the unpacked folder at these files' sizes, so `packed` must decode to
    // their data joined in this order.
    std::vector<File> files;
};

// A whole 7z archive with a plain (unpacked) header.
Bytes seven_zip_archive(const std::vector<Block>& blocks) {
    // The header is a list of 7z property ids. PackInfo gives pack position 0 and one size per
    // block, UnpackInfo gives one single-coder folder per block, SubStreamsInfo splits the folders
    // into files with CRCs, and FilesInfo holds only the names.
    Bytes packed_all, h;
    // Pack streams lie back to back in block order, the same order as the sizes written below.
    for (const Block& b : blocks) packed_all += b.packed;
    h += "\x01\x04";  // Header, MainStreamsInfo
    h += '\x06';
    h += number(0) + number(blocks.size()) + '\x09';
    for (const Block& b : blocks) h += number(b.packed.size());
    h += '\0';
    h += '\x07';
    h += '\x0B' + number(blocks.size()) + '\0';
    for (const Block& b : blocks) {
        h += number(1);
        // The low bits of the flag byte give the id size and 0x20 marks attached properties; with
        // no other bits set, the coder has one input and one output.
        h += static_cast<char>(b.method_id.size() | (b.props.empty() ? 0 : 0x20));
        h += b.method_id;
        if (!b.props.empty()) h += number(b.props.size()) + b.props;
    }
    h += '\x0C';
    for (const Block& b : blocks) {
        std::uint64_t size = 0;
        // A folder's unpack size is the sum of its files, so a block of 4000, 7100 and 10200 bytes
        // states 21300.
        for (const File& f : b.files) size += f.data.size();
        h += number(size);
    }
    h += '\0';
    h += '\x08';
    h += '\x0D';
    for (const Block& b : blocks) h += number(b.files.size());
    h += '\x09';
    for (const Block& b : blocks)
        for (std::size_t i = 0; i + 1 < b.files.size(); ++i) h += number(b.files[i].data.size());
    h += '\x0A';
    // The all-defined marker, then one CRC per file, in the same block and file order as the names
    // below.
    h += '\x01';
    for (const Block& b : blocks)
        for (const File& f : b.files) put_le(h, crc32_of(f.data), 4);
    h += '\0';
    h += '\0';  // end of streams info
    std::size_t count = 0;
    Bytes names;
    names += '\0';  // not external
    for (const Block& b : blocks)
        for (const File& f : b.files) {
            ++count;
            // Each byte becomes a UTF-16LE unit by adding a zero byte, which is right only for
            // ASCII names; two zero bytes end each name.
            for (char c : f.name) names += Bytes{c, '\0'};
            names += Bytes(2, '\0');
        }
    h += '\x05' + number(count);
    // The property size counts the leading external byte as well as the names.
    h += '\x11' + number(names.size()) + names;
    h += '\0';
    h += '\0';  // end of header

    Bytes start;
    // The next-header offset counts from the end of the 32-byte start header, so it equals the
    // packed data's length. The header's size and CRC follow. `out` then adds six signature bytes,
    // two version bytes and the CRC of these twenty bytes.
    put_le(start, packed_all.size(), 8);
    put_le(start, h.size(), 8);
    put_le(start, crc32_of(h), 4);
    Bytes out = "7z\xBC\xAF\x27\x1C";
    out += Bytes{'\0', '\x04'};
    put_le(out, crc32_of(start), 4);
    return out + start + packed_all + h;
}

// Reinterprets the encoder output as chars without copying; the view is valid only while the
// vector lives, so callers copy it into Bytes at once.
std::string_view view(const std::vector<std::uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

Bytes brotli_stream(std::string_view data, int window_bits = 22) {
    // The bound plus 64 leaves room for any input. After the call, `size` holds the bytes written;
    // quality is 5 and window_bits is the log2 of the window.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, window_bits, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
    out.resize(size);
    return Bytes(view(out));
}

Bytes lz4_frame(std::string_view data) {
    LZ4F_preferences_t prefs{};
    // With the content checksum on, the frame carries a digest of its data for the LZ4 decoder to
    // check.
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    std::vector<std::uint8_t> out(LZ4F_compressFrameBound(data.size(), &prefs));
    const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    EXPECT_FALSE(LZ4F_isError(n));
    out.resize(n);
    return Bytes(view(out));
}

Bytes zstd_frame(std::string_view data) {
    std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
    // The bound is enough for one call at level 3. The return value is either an error code or the
    // frame's size, hence the ZSTD_isError check before resizing.
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return Bytes(view(out));
}

// The skippable frame that multi-threaded encoders put before each piece:
// its length field and the piece's packed size; Brotli adds "BR" and the
// piece's size in 64 KiB units.
Bytes skippable_before(const Bytes& piece, std::size_t raw_size, bool brotli) {
    Bytes out;
    // The length field counts the bytes after it: 4 for the packed size alone, 8 when "BR" and the
    // two-byte size follow. For a 7000-byte Brotli piece, the size field is 7000 >> 16 = 0.
    put_le(out, 0x184D2A50, 4);
    put_le(out, brotli ? 8 : 4, 4);
    put_le(out, piece.size(), 4);
    if (brotli) {
        out += "BR";
        put_le(out, raw_size >> 16, 2);
    }
    return out + piece;
}

enum class Form { Plain, Framed };

struct CoderCase {
    // Compared with each file's catalog method; the text "BROTLI" also selects the Brotli frame
    // layout in pack.
    const char* name;  // the method as listed
    Bytes id;
    Bytes props;
    // A plain function pointer, so the table's lambdas must capture nothing.
    Bytes (*encode)(std::string_view);
};

// The data of a block in `form`: one stream, or the data cut into pieces
// that are each coded alone and wrapped in a skippable frame.
Bytes pack(const CoderCase& c, const std::string& data, Form form) {
    if (form == Form::Plain) return c.encode(data);
    Bytes out;
    // 21300 bytes are cut into pieces of 7000, 7000, 7000 and 300, giving four frames, each
    // holding a complete stream of its own.
    const std::size_t piece = 7000;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::string_view part = std::string_view(data).substr(at, piece);
        out += skippable_before(c.encode(part), part.size(), std::string_view(c.name) == "BROTLI");
    }
    return out;
}

std::string text(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed, true);
    return {b.begin(), b.end()};
}

// On failure the check fails and a default DetectedArchive comes back, so the next call reports
// its own error.
DetectedArchive detect(const fs::path& p) {
    auto d = detect_archive(p);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? *d : DetectedArchive{};
}

Result<ExtractReport> extract_to(const fs::path& archive, const fs::path& out, unsigned threads = 0) {
    ExtractOptions options;
    options.destination = out;
    options.copy_zone_identifier = false;
    options.threads = threads;
    return extract_opened_archive(detect(archive), options, ProgressContext::create());
}

// The order is fixed: the large-window test takes the Brotli id and properties from index 1.
const CoderCase kCoders[] = {
    {"ZSTD", Bytes("\x04\xF7\x11\x01", 4), Bytes("\x01\x05\x03\x00\x00", 5),
     [](std::string_view d) { return zstd_frame(d); }},
    {"BROTLI", Bytes("\x04\xF7\x11\x02", 4), Bytes("\x01\x00\x05", 3),
     [](std::string_view d) { return brotli_stream(d); }},
    {"LZ4", Bytes("\x04\xF7\x11\x04", 4), Bytes("\x01\x09\x03", 3), [](std::string_view d) { return lz4_frame(d); }},
};

TEST(SevenZipCoders, ZstdBrotliAndLz4BlocksListTestAndExtractByteExact) {
    for (const CoderCase& c : kCoders) {
        for (Form form : {Form::Plain, Form::Framed}) {
            // Three coders, two forms and one or three blocks give twelve cases, each in a fresh
            // directory.
            for (std::size_t block_count : {1u, 3u}) {
                SCOPED_TRACE(fmt::format("{} {} {} block(s)", c.name, form == Form::Plain ? "plain" : "framed",
                                         block_count));
                TempDir dir;
                std::vector<Block> blocks;
                std::map<std::string, std::string> expected;
                for (std::size_t b = 0; b < block_count; ++b) {
                    Block block{c.id, c.props, {}, {}};
                    // The archive holds no folder entries, yet extraction creates b0/, b1/ and so
                    // on, which the tree comparison lists with empty content.
                    expected[fmt::format("b{}/", b)] = "";
                    std::string data;
                    for (std::size_t i = 0; i < 3; ++i) {
                        // Sizes of 4000, 7100 and 10200 bytes make the 7000-byte pieces cross file
                        // boundaries. The seed b * 7 + i differs for each of the up to nine files.
                        File f{fmt::format("b{}/f{}.txt", b, i), text(4000 + 3100 * i, static_cast<std::uint32_t>(b * 7 + i))};
                        data += f.data;
                        expected[f.name] = f.data;
                        block.files.push_back(std::move(f));
                    }
                    block.packed = pack(c, data, form);
                    blocks.push_back(std::move(block));
                }
                write_file(dir / "c.7z", seven_zip_archive(blocks));

                auto catalog = build_catalog(detect(dir / "c.7z"), {});
                ASSERT_TRUE(catalog) << catalog.error().message();
                for (const CatalogEntry& e : catalog->entries) {
                    if (!e.is_dir) {
                        EXPECT_EQ(e.method, c.name) << e.path;
                    }
                }

                auto tested = test_archive(detect(dir / "c.7z"), {}, ProgressContext::create());
                ASSERT_TRUE(tested) << tested.error().message();
                // The text after << is built only when the check fails, so issues[0] is read only
                // when it exists.
                EXPECT_TRUE(tested->issues.empty()) << tested->issues[0].message;
                EXPECT_EQ(tested->files, 3 * block_count);

                auto extracted = extract_to(dir / "c.7z", dir / "out");
                ASSERT_TRUE(extracted) << extracted.error().message();
                EXPECT_TRUE(extracted->issues.empty()) << extracted->issues[0].message;
                EXPECT_EQ(tree_contents(dir / "out"), expected);
            }
        }
    }
}

TEST(SevenZipCoders, ACutFramedBlockIsAnIssueOfItsFile) {
    for (const CoderCase& c : kCoders) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // 30000 bytes in pieces of 7000 give five frames, the last one coding 2000 bytes.
        Block block{c.id, c.props, {}, {File{"a.txt", text(30000, 5)}}};
        block.packed = pack(c, block.files[0].data, Form::Framed);
        // Cut the last piece short: its data ends inside its stream.
        block.packed.resize(block.packed.size() - 200);
        write_file(dir / "c.7z", seven_zip_archive({block}));
        auto tested = test_archive(detect(dir / "c.7z"), {}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        ASSERT_EQ(tested->issues.size(), 1u);
        EXPECT_EQ(tested->issues[0].path, "a.txt");
        // The single file fails, so no file counts as tested, and the issue is tied to its path
        // rather than to the archive.
        EXPECT_EQ(tested->files, 0u);
    }
}

// A Brotli stream with a window beyond 16 MiB (the large-window form).
TEST(SevenZipCoders, LargeWindowBrotliDecodes) {
    TempDir dir;
    const std::string data = text(20000, 9);
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    // A streaming instance is used because the large-window flag is an instance parameter, which
    // the one-call BrotliEncoderCompress does not take; LGWIN 26 means a 64 MiB window.
    BrotliEncoderState* st = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    ASSERT_NE(st, nullptr);
    BrotliEncoderSetParameter(st, BROTLI_PARAM_LARGE_WINDOW, 1);
    BrotliEncoderSetParameter(st, BROTLI_PARAM_LGWIN, 26);
    std::size_t avail_in = data.size(), avail_out = out.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::uint8_t* next_out = out.data();
    // One FINISH call codes all the input into the bounded buffer. avail_out is left as the unused
    // space, which the resize below removes.
    ASSERT_TRUE(BrotliEncoderCompressStream(st, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                            nullptr));
    BrotliEncoderDestroyInstance(st);
    out.resize(out.size() - avail_out);
    // The large-window stream is stored under the same Brotli id and properties as the ordinary
    // cases.
    Block block{kCoders[1].id, kCoders[1].props, Bytes(view(out)), {File{"big-window.txt", data}}};
    write_file(dir / "c.7z", seven_zip_archive({block}));
    auto extracted = extract_to(dir / "c.7z", dir / "out");
    ASSERT_TRUE(extracted) << extracted.error().message();
    EXPECT_TRUE(extracted->issues.empty());
    EXPECT_EQ(testing::read_file(dir / "out" / "big-window.txt"), data);
}

// The corpus's zstd archive, made by another program: the files of its
// manifest, with the CRC-32 values its header stores (checked while read).
TEST(SevenZipCoders, CorpusZstdArchiveListsTestsAndExtracts) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    const fs::path archive = fixtures / "7z" / "test_read_format_7zip_zstd.7z";
    if (!fs::exists(archive)) GTEST_SKIP() << "no " << archive;
    auto catalog = build_catalog(detect(archive), {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    std::map<std::string, std::uint64_t> sizes;
    for (const CatalogEntry& e : catalog->entries) {
        sizes[e.path] = e.size;
        if (!e.is_dir) {
            EXPECT_EQ(e.method, "ZSTD") << e.path;
        }
    }
    // File n holds n lines of 13 bytes (twelve letters and a newline), giving 13, 26, 39 and 52;
    // dir1 lists with size 0.
    const std::map<std::string, std::uint64_t> expected_sizes = {
        {"dir1", 0}, {"dir1/file1", 13}, {"file2", 26}, {"file3", 39}, {"file4", 52}};
    EXPECT_EQ(sizes, expected_sizes);

    auto tested = test_archive(detect(archive), {}, ProgressContext::create());
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_TRUE(tested->issues.empty());
    // The folder is not counted among the four.
    EXPECT_EQ(tested->files, 4u);

    TempDir dir;
    for (unsigned threads : {1u, 4u}) {
        // Each thread count extracts into a directory of its own, so one run's output cannot stand
        // in for the other's.
        const fs::path out = dir / fmt::format("out{}", threads);
        auto extracted = extract_to(archive, out, threads);
        ASSERT_TRUE(extracted) << extracted.error().message();
        EXPECT_TRUE(extracted->issues.empty());
        // File n holds n lines of twelve letters: "a", then "b", ...
        std::map<std::string, std::string> expected = {{"dir1/", ""}};
        std::string lines;
        for (int n = 1; n <= 4; ++n) {
            lines += std::string(12, static_cast<char>('a' + n - 1)) + "\n";
            // `lines` grows by one line per file, so file2 gets the a-line and the b-line, 26
            // bytes, matching its listed size.
            expected[n == 1 ? "dir1/file1" : fmt::format("file{}", n)] = lines;
        }
        EXPECT_EQ(tree_contents(out), expected);
    }
}

}  // namespace
}  // namespace varmo
