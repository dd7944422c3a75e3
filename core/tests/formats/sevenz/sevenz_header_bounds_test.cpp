// Tests of the 7z header reader against headers whose counts and sizes are
// not backed by their bytes: a small packed header that unpacks to megabytes
// of zeros behind a count of millions of files or of folders without packed
// data, and an encoded header that declares far more bytes than its packed
// data gives. Each must fail as damage straight away, without sizing
// anything by the declared numbers; an honest header of the same bulk still
// lists.
//
// No tool writes such headers, so the archives are laid out here: the
// header is packed with LZMA2 in independent chunks (each resets the
// dictionary), so megabytes of zeros cost one small chunk repeated instead
// of a long encoder run.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <libdeflate.h>
#include <lzma.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "varmo/catalog.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint8_t kLzma2DictionaryProp = 16;  // 1 MiB, the size of a zero chunk

void put_le(std::string& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header's variable-length number: leading one bits of the first byte
// count the little-endian bytes that follow.
std::string number(std::uint64_t v) {
    int extra = 0;
    while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
    std::string out;
    if (extra == 8) {
        out.push_back(static_cast<char>(0xFF));
    } else {
        const unsigned ones = (0xFF00u >> extra) & 0xFF;
        out.push_back(static_cast<char>(ones | static_cast<unsigned>(v >> (8 * extra))));
    }
    put_le(out, v, extra);
    return out;
}

// One LZMA2 stream of `data`, without its end byte.
std::string lzma2_chunks(std::string_view data) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = static_cast<std::uint32_t>(MiB);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
    std::string out(data.size() + data.size() / 8 + 1024, '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

// A plain header packed as it is written: literal bytes, and runs of zero
// MiBs that repeat one chunk.
class PackedHeader {
public:
    PackedHeader& bytes(std::string_view b) {
        pending_ += b;
        return *this;
    }
    PackedHeader& zero_mib(std::uint64_t count) {
        flush();
        static const std::string zero_chunk = lzma2_chunks(std::string(MiB, '\0'));
        for (std::uint64_t i = 0; i < count; ++i) packed_ += zero_chunk;
        unpacked_ += count * MiB;
        return *this;
    }
    std::string packed() {
        flush();
        return packed_ + std::string(1, '\0');
    }
    std::uint64_t unpacked_size() const { return unpacked_ + pending_.size(); }

private:
    void flush() {
        if (pending_.empty()) return;
        packed_ += lzma2_chunks(pending_);
        unpacked_ += pending_.size();
        pending_.clear();
    }
    std::string pending_, packed_;
    std::uint64_t unpacked_ = 0;
};

std::uint32_t crc32_of(std::string_view b) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, b.data(), b.size()));
}

constexpr std::string_view kData = "hello";

// The header's start: one pack stream of kData, one Copy folder, and the
// files-info id with its count.
std::string header_start(std::uint64_t files) {
    std::string h;
    h += "\x01\x04";                                                        // Header, MainStreamsInfo
    h += std::string("\x06\x00\x01\x09", 4) + number(kData.size()) + '\0';  // PackInfo
    h += std::string("\x07\x0B\x01\x00\x01\x01\x00\x0C", 8) + number(kData.size()) + '\0';  // UnpackInfo: Copy
    h += '\0';                                                               // end of streams info
    h += "\x05" + number(files);                                             // FilesInfo
    return h;
}

// A property id with the size of what follows.
std::string property(std::uint8_t id, std::uint64_t size) { return std::string(1, static_cast<char>(id)) + number(size); }

constexpr std::uint8_t kEmptyStream = 0x0E, kName = 0x11, kMTime = 0x14, kDummy = 0x19;
const std::string kEndFilesAndHeader("\x00\x00", 2);

// The archive: signature header, kData, the packed header, and the encoded
// header that points at it with `declared` as its unpacked size.
std::string archive_of(PackedHeader& header, std::uint64_t declared) {
    const std::string packed = header.packed();
    std::string next("\x17", 1);  // EncodedHeader
    next += std::string("\x06", 1) + number(kData.size()) + "\x01\x09" + number(packed.size()) + '\0';
    next += std::string("\x07\x0B\x01\x00", 4) + "\x01\x21\x21\x01" + static_cast<char>(kLzma2DictionaryProp);
    next += "\x0C" + number(declared) + '\0';
    next += '\0';

    std::string start;
    put_le(start, kData.size() + packed.size(), 8);
    put_le(start, next.size(), 8);
    put_le(start, crc32_of(next), 4);
    std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    put_le(out, crc32_of(start), 4);
    return out + start + std::string(kData) + packed + next;
}

std::string archive_of(PackedHeader&& header) {
    const std::uint64_t size = header.unpacked_size();
    return archive_of(header, size);
}

// Two honest entries, "a" with kData and the folder "d", and `padding` MiB
// of zeros in a property the reader skips.
PackedHeader honest_header(std::uint64_t padding_mib) {
    PackedHeader h;
    h.bytes(header_start(2));
    h.bytes(property(kEmptyStream, 1) + "\x40");
    h.bytes(property(kName, 9) + std::string("\x00" "a\x00\x00\x00" "d\x00\x00\x00", 9));
    if (padding_mib > 0) h.bytes(property(kDummy, padding_mib * MiB)).zero_mib(padding_mib);
    h.bytes(kEndFilesAndHeader);
    return h;
}

Result<ArchiveCatalog> list_bytes(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const fs::path path = dir / name;
    write_file(path, bytes);
    return list_archive(path, OpenOptions{});
}

TEST(SevenZipHeaderBounds, HonestHeadersListWhateverTheirBulk) {
    TempDir dir;
    for (std::uint64_t padding : {std::uint64_t{0}, std::uint64_t{20}}) {
        SCOPED_TRACE(padding);
        auto listed = list_bytes(dir, "honest.7z", archive_of(honest_header(padding)));
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->entries.size(), 2u);
        EXPECT_EQ(listed->entries[0].path, "a");
        EXPECT_EQ(listed->entries[0].size, kData.size());
        EXPECT_EQ(listed->entries[1].path, "d");
        EXPECT_TRUE(listed->entries[1].is_dir);
    }
}

// 7zz names nothing it read from standard input: a header without names,
// one file and its stream, which the bound on unnamed files lets through.
TEST(SevenZipHeaderBounds, AnUnnamedFileFromStandardInputLists) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    auto made = testing::run_command("printf hello | 7zz a -si -bso0 -bsp0 stdin.7z", dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto listed = list_archive(dir / "stdin.7z", OpenOptions{});
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->entries.size(), 1u);
    EXPECT_EQ(listed->entries[0].size, kData.size());
}

TEST(SevenZipHeaderBounds, CountsAndSizesTheHeaderDoesNotBackAreCorrupt) {
    constexpr std::uint64_t kMillions20 = 20000000;
    constexpr std::uint64_t kMillions200 = 200000000;
    const std::string all_empty = property(kEmptyStream, kMillions20 / 8) + std::string(kMillions20 / 8, '\xFF');
    struct Case {
        const char* name;
        std::function<std::string()> archive;
        std::string_view text;  // within the Corrupt text
    };
    const std::vector<Case> cases = {
        {"20 million files with data over 20 MiB of zeros",
         [] {
             PackedHeader h;
             h.bytes(header_start(kMillions20)).bytes(property(kDummy, 20 * MiB)).zero_mib(20).bytes(kEndFilesAndHeader);
             return archive_of(std::move(h));
         },
         "more files with data than streams"},
        {"200 million files with data over 200 MiB of zeros",
         [] {
             PackedHeader h;
             h.bytes(header_start(kMillions200)).bytes(property(kDummy, 200 * MiB)).zero_mib(200).bytes(kEndFilesAndHeader);
             return archive_of(std::move(h));
         },
         "more files with data than streams"},
        {"20 million empty files with names for half of them",
         [&] {
             PackedHeader h;
             h.bytes(header_start(kMillions20)).bytes(all_empty);
             h.bytes(property(kName, 1 + 20 * MiB) + '\0').zero_mib(20).bytes(kEndFilesAndHeader);
             return archive_of(std::move(h));
         },
         "file names are cut off"},
        {"20 million empty files without names",
         [&] {
             PackedHeader h;
             h.bytes(header_start(kMillions20)).bytes(all_empty);
             h.bytes(property(kDummy, 20 * MiB)).zero_mib(20).bytes(kEndFilesAndHeader);
             return archive_of(std::move(h));
         },
         "files without names"},
        {"20 million empty files, all with a time, and room for a few",
         [&] {
             PackedHeader h;
             h.bytes(header_start(kMillions20)).bytes(all_empty);
             h.bytes(property(kMTime, 2 + 20 * MiB) + std::string("\x01\x00", 2)).zero_mib(20).bytes(kEndFilesAndHeader);
             return archive_of(std::move(h));
         },
         "header is cut off"},
        {"a million one-coder folders over empty pack streams",
         [] {
             constexpr std::size_t kFolders = std::size_t{1} << 20;
             std::string h = "\x01\x04" + std::string("\x06\x00", 2) + number(kFolders) + "\x09";
             h += std::string(kFolders, '\0') + '\0';
             h += std::string("\x07\x0B", 2) + number(kFolders) + '\0';
             for (std::size_t i = 0; i < kFolders; ++i) h += std::string("\x01\x01\x00", 3);
             h += "\x0C" + std::string(kFolders, '\0') + '\0';
             h += std::string(2, '\0');  // end of streams info, of header
             PackedHeader packed;
             packed.bytes(h);
             return archive_of(std::move(packed));
         },
         "a folder without packed data"},
        {"an encoded header that declares 1 GiB over a few bytes",
         [] {
             PackedHeader h = honest_header(0);
             return archive_of(h, std::uint64_t{1} << 30);
         },
         ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listed = list_bytes(dir, "hostile.7z", c.archive());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), ArchiveError::Kind::Corrupt) << listed.error().message();
        EXPECT_NE(listed.error().text().find(c.text), std::string::npos) << listed.error().text();
    }
}

}  // namespace
}  // namespace varmo
