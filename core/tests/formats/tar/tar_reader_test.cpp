// Tests of the TAR reader: archives written by python3 tarfile in the GNU,
// PAX and ustar formats (and GNU tar for sparse files) must come back exactly
// as written; damaged and hostile headers end in clear errors.
#include "formats/tar/tar_reader.h"

#include "varmo/source.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sstream>

#include "varmo/testing/support.h"

namespace varmo {
namespace {

using testing::read_bytes;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Writes an archive in the given tarfile format and a manifest of what it
// wrote: one line per member, "type size mtime hex(path) hex(link) mode
// hex(data)". Names a format cannot hold are left out.
const char* const kWriterScript = R"(
import io, os, sys, tarfile
fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT, 'ustar': tarfile.USTAR_FORMAT}[sys.argv[1]]
euc = os.fsdecode(b'\xc7\xd1\xb1\xdb.txt')   # EUC-KR bytes, not UTF-8
names = ['a' * 99, 'b' * 100, 'c' * 101, 'd' * 50 + '/' + 'e' * 50, 'f' * 300,
         ('g' * 150 + '/') * 2 + 'h.txt', '한글/파일 이름.txt', euc, 'plain.txt']
out = open(sys.argv[3], 'w')
with tarfile.open(sys.argv[2], 'w', format=fmt, encoding='utf-8', errors='surrogateescape') as t:
    def add(info, data=b''):
        try:
            t.addfile(info, io.BytesIO(data) if info.isreg() else None)
        except ValueError:
            return
        path = info.name.encode('utf-8', 'surrogateescape')
        link = info.linkname.encode('utf-8', 'surrogateescape')
        size = len(data) if info.isreg() else 0
        out.write('%s %d %d %s %s %d %s\n' % (info.type.decode(), size, info.mtime, path.hex() or '-',
                                            link.hex() or '-', info.mode, data.hex() or '-'))
    for i, n in enumerate(names):
        info = tarfile.TarInfo(n); info.mtime = 1700000000 + i; info.mode = 0o640
        data = (n.encode('utf-8', 'surrogateescape') * 3)[:500 + i * 37]
        info.size = len(data)
        add(info, data)
    d = tarfile.TarInfo('dir'); d.type = tarfile.DIRTYPE; d.mtime = 1600000000; d.mode = 0o755; add(d)
    s = tarfile.TarInfo('link-short'); s.type = tarfile.SYMTYPE; s.linkname = 'plain.txt'; s.mtime = 5; add(s)
    s = tarfile.TarInfo('link-long'); s.type = tarfile.SYMTYPE; s.linkname = 'x/' * 80 + 'target'; s.mtime = 6; add(s)
    h = tarfile.TarInfo('hard'); h.type = tarfile.LNKTYPE; h.linkname = 'plain.txt'; h.mtime = 7; add(h)
    if fmt != tarfile.USTAR_FORMAT:
        old = tarfile.TarInfo('old.txt'); old.mtime = -100; old.size = 3; add(old, b'old')
    e = tarfile.TarInfo('empty'); e.mtime = 8; add(e)
)";

// One line of the manifest written by the Python script, parsed into the values the reader must
// reproduce.
struct Expected {
    std::uint8_t type;
    std::uint64_t size;
    std::int64_t mtime;
    std::string path;
    std::string link;
    std::uint32_t mode;
    std::string data;
};

// Turns a hex string into raw bytes, two digits at a time; "-" stands for an empty value.
std::string unhex(const std::string& h) {
    if (h == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads the manifest as whitespace-separated fields, seven per member in the script's order.
// `type[0]` is tarfile's type character, such as '0', '5', '2' or '1'.
std::vector<Expected> read_manifest(const std::filesystem::path& p) {
    std::vector<Expected> out;
    std::istringstream in(read_file(p));
    std::string type, path, link, data;
    std::uint64_t size;
    std::int64_t mtime;
    std::uint32_t mode;
    // Stops at the first line that does not parse, so a truncated manifest shows up as a count
    // mismatch.
    while (in >> type >> size >> mtime >> path >> link >> mode >> data)
        out.push_back({static_cast<std::uint8_t>(type[0]), size, mtime, unhex(path), unhex(link), mode, unhex(data)});
    return out;
}

struct Walked {
    TarEntry entry;
    std::string data;
};

// Drains the reader into a list. An error ends the walk with that error, and an empty optional
// from `next_entry` ends it with success. When `read_data` is false the data is left unread, so
// `next_entry` has to skip it by itself.
IoResult<std::vector<Walked>> walk(TarReader& r, bool read_data = true) {
    std::vector<Walked> out;
    for (;;) {
        auto e = r.next_entry();
        if (!e) return std::move(e).error();
        if (!e->has_value()) return out;
        Walked w{std::move(**e), {}};
        if (read_data) {
            // Reads the current entry's data to its end through the reader's data view before the
            // next header is asked for.
            auto n = r.data().read_to_string(w.data);
            if (!n) return std::move(n).error();
        }
        out.push_back(std::move(w));
    }
}

// Gives a reader over in-memory bytes, as either a seekable source or a forward-only stream. A
// copy of the bytes lives inside the adapter because the reader owns its stream.
TarReader reader_over(const std::vector<std::uint8_t>& bytes, bool seekable, TarReaderOptions opts = {}) {
    // The reader owns its stream; keep the bytes alive in a heap copy owned
    // by a small adapter.
    struct Owned final : SeekableReader {
        // `span` is built over `bytes` after the move, which depends on `bytes` being declared
        // before `span`. The adapter sits on the heap and is never moved, so the span stays valid.
        explicit Owned(std::vector<std::uint8_t> b) : bytes(std::move(b)), span(bytes) {}
        IoResult<std::size_t> read(std::span<std::uint8_t> buf) override { return span.read(buf); }
        IoResult<std::uint64_t> seek(SeekFrom pos) override { return span.seek(pos); }
        std::uint64_t stream_len() const override { return span.stream_len(); }
        std::uint64_t stream_position() const override { return span.stream_position(); }
        std::vector<std::uint8_t> bytes;
        SpanReader span;
    };
    // Offers only `Reader`, with no seek, so the reader must skip unread data by reading through
    // it.
    struct Plain final : Reader {
        explicit Plain(std::vector<std::uint8_t> b) : inner(std::move(b)) {}
        // Odd read sizes, as a decoder would give them.
        IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
            // Caps each read at 777 bytes, which is not a multiple of 512, so headers and data
            // arrive split across reads.
            return inner.read(buf.first(std::min<std::size_t>(buf.size(), 777)));
        }
        Owned inner;
    };
    // The explicit `unique_ptr` types pick the seekable or the streaming `TarReader` constructor.
    if (seekable) return TarReader(std::unique_ptr<SeekableReader>(std::make_unique<Owned>(bytes)), opts);
    return TarReader(std::unique_ptr<Reader>(std::make_unique<Plain>(bytes)), opts);
}

class TarFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(TarFormats, EntriesComeBackExactlyAsTarfileWroteThem) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    write_file(dir / "w.py", kWriterScript);
    // The arguments are the format name, the archive file and the manifest file.
    auto r = run_command(fmt::format("python3 w.py {} a.tar a.txt", GetParam()), dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto expected = read_manifest(dir / "a.txt");
    // The script writes 9 names plus the special members; this lower bound still holds when ustar
    // drops the names and links it cannot store.
    ASSERT_GE(expected.size(), 10u);
    auto bytes = read_bytes(dir / "a.tar");

    for (bool seekable : {false, true}) {
        SCOPED_TRACE(seekable ? "seekable" : "stream");
        auto reader = reader_over(bytes, seekable);
        auto got = walk(reader);
        ASSERT_TRUE(got) << got.error().text;
        ASSERT_EQ(got->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& want = expected[i];
            const auto& e = (*got)[i].entry;
            SCOPED_TRACE(want.path);
            std::string path = e.path;
            // The manifest stores directory names with no trailing slash, while the reader may
            // keep one.
            if (e.is_directory() && !path.empty() && path.back() == '/') path.pop_back();
            EXPECT_EQ(path, want.path);
            EXPECT_EQ(e.type, want.type);
            EXPECT_EQ(e.link_target, want.link);
            EXPECT_EQ(e.size, want.size);
            // Every member has a time, including the negative one written for old.txt, and it must
            // come back unchanged.
            ASSERT_TRUE(e.mtime.has_value());
            EXPECT_EQ(*e.mtime, want.mtime);
            EXPECT_EQ(e.mode, want.mode);
            EXPECT_EQ((*got)[i].data, want.data);
        }
    }
    // Entries may be passed over without reading their data.
    auto reader = reader_over(bytes, false);
    auto skipped = walk(reader, false);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->size(), expected.size());
}

// Runs the round-trip test once for each tarfile format.
INSTANTIATE_TEST_SUITE_P(Python, TarFormats, ::testing::Values("gnu", "pax", "ustar"));

// A header of a 9 GiB member with no data behind it: GNU stores the size in
// base-256, PAX in a "size" record.
const char* const kHugeScript = R"(
import sys, tarfile
fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[1]]
info = tarfile.TarInfo('huge.bin'); info.size = 9 * 1024 ** 3 + 5; info.mtime = 1700000000
open(sys.argv[2], 'wb').write(info.tobuf(fmt) + b'x' * 4096)
)";

// The script writes only a 9 GiB header followed by 4096 bytes, so the declared size is far more
// than the stream holds.
TEST(TarReader, SizeAbove8GiBAndASizeThatClaimsMoreThanTheStreamHolds) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    write_file(dir / "h.py", kHugeScript);
    for (const char* format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        auto r = run_command(fmt::format("python3 h.py {} h.tar", format), dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        auto bytes = read_bytes(dir / "h.tar");
        if (std::string(format) == "gnu") {
            EXPECT_EQ(bytes[124], 0x80);  // base-256 marker
        }
        for (bool seekable : {false, true}) {
            auto reader = reader_over(bytes, seekable);
            auto e = reader.next_entry();
            ASSERT_TRUE(e && e->has_value()) << (e ? "" : e.error().text);
            EXPECT_EQ((*e)->path, "huge.bin");
            EXPECT_EQ((*e)->size, 9ull * 1024 * 1024 * 1024 + 5);
            std::string data;
            // Reading the data succeeds and yields only the bytes present; the shortfall is
            // reported by the next `next_entry`.
            ASSERT_TRUE(reader.data().read_to_string(data));
            EXPECT_EQ(data.size(), 4096u);  // what the stream holds
            auto next = reader.next_entry();
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().kind, IoErrorKind::UnexpectedEof);
            // After the end-of-file error the reader reports the end of iteration rather than
            // repeating the error.
            auto after = reader.next_entry();  // the iteration is over
            ASSERT_TRUE(after);
            EXPECT_FALSE(after->has_value());
        }
    }
}

// ---------------------------------------------------------------------------
// Hand-made headers for damage that no tool writes
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> header(const std::string& name, char type, const std::string& size_field,
                                 bool fix_checksum = true) {
    // Builds one ustar header by hand so that tests can put arbitrary text in the name, type and
    // size fields.
    std::vector<std::uint8_t> h(512, 0);
    std::copy(name.begin(), name.end(), h.begin());
    // Fixed mode and time fields in octal text, with no NUL of their own; the remaining bytes stay
    // zero.
    std::string mode = "0000644", mtime = "14000000000";
    std::copy(mode.begin(), mode.end(), h.begin() + 100);
    std::copy(size_field.begin(), size_field.end(), h.begin() + 124);
    std::copy(mtime.begin(), mtime.end(), h.begin() + 136);
    h[156] = static_cast<std::uint8_t>(type);
    std::string magic("ustar\0" "00", 8);
    std::copy(magic.begin(), magic.end(), h.begin() + 257);
    // While summing, the checksum field counts as eight spaces, as the tar format requires.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (auto b : h) sum += b;
    // Adding one gives a well-formed checksum that no longer matches the header.
    if (!fix_checksum) sum += 1;
    // Six octal digits, a NUL at byte 154, and byte 155 left as the space it was filled with.
    auto cs = fmt::format("{:06o}", sum);
    std::copy(cs.begin(), cs.end(), h.begin() + 148);
    h[154] = 0;
    return h;
}

// One PAX record "<len> key=value\n" with its length worked out.
std::string pax_record(const std::string& key, const std::string& value) {
    // `body` is every byte but the length digits. The loop below grows `len` until its own digit
    // count plus `body` equals it: for "a" and "b", body is 5 and len 6 already fits, giving "6
    // a=b\n".
    std::size_t body = key.size() + value.size() + 3;  // space, '=', newline
    std::size_t len = body + 1;
    while (std::to_string(len).size() + body != len) ++len;
    return std::to_string(len) + " " + key + "=" + value + "\n";
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Pads to a whole block. 3 bytes get 509 zeros, while 512 bytes and empty data get none, because
// of the second modulo.
void append_data(std::vector<std::uint8_t>& out, const std::string& data) {
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + (512 - data.size() % 512) % 512, 0);
}

TEST(TarReader, DamagedAndHostileHeadersEndInClearErrors) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        IoErrorKind kind;
        std::string text;
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> b;
        append(b, header("ok.txt", '0', "00000000003"));
        append_data(b, "abc");
        append(b, header("bad.txt", '0', "00000000003", false));
        // The first header sits at 0 and its data block at 512, so the spoiled second header is
        // reported at 1024.
        cases.push_back({"bad checksum", b, IoErrorKind::InvalidData, "damaged TAR header at offset 1024"});
    }
    {
        std::vector<std::uint8_t> b;
        // A non-octal digit in the size field is treated as header damage at the entry's own
        // offset.
        append(b, header("ok.txt", '0', "0000000000x"));
        cases.push_back({"size not octal", b, IoErrorKind::InvalidData, "damaged TAR header at offset 0"});
    }
    {
        // A long name of 8 GiB - 1 bytes: refused before anything is reserved.
        std::vector<std::uint8_t> b;
        // Eleven octal sevens is 8^11 - 1 = 8589934591 bytes, which the error compares against the
        // 1048576-byte cap on long names.
        append(b, header("././@LongLink", 'L', "77777777777"));
        cases.push_back({"huge long name", b, IoErrorKind::InvalidData,
                         "damaged GNU long name record at offset 0: 8589934591 bytes is more than the 1048576 allowed"});
    }
    {
        std::vector<std::uint8_t> b;
        // The record is 14 bytes long but claims 99, so it runs past the end of the PAX data.
        std::string pax = "99 path=short\n";
        append(b, header("pax", 'x', fmt::format("{:011o}", pax.size())));
        append_data(b, pax);
        append(b, header("f", '0', "00000000000"));
        cases.push_back({"PAX length beyond the record", b, IoErrorKind::InvalidData,
                         "damaged PAX extended header at offset 0"});
    }
    {
        std::vector<std::uint8_t> b;
        std::string pax = "3 a=\n";  // length shorter than its own text
        append(b, header("pax", 'x', fmt::format("{:011o}", pax.size())));
        append_data(b, pax);
        cases.push_back({"PAX length too short", b, IoErrorKind::InvalidData,
                         "damaged PAX extended header at offset 0"});
    }
    {
        std::vector<std::uint8_t> b;
        // The length of 20 is correct, but the size value holds a non-digit.
        std::string pax = "20 size=12x45678901\n";
        append(b, header("pax", 'x', fmt::format("{:011o}", pax.size())));
        append_data(b, pax);
        append(b, header("f", '0', "00000000000"));
        cases.push_back({"PAX size not a number", b, IoErrorKind::InvalidData,
                         "damaged PAX extended header at offset 0"});
    }
    {
        std::vector<std::uint8_t> b;
        append(b, header("ok.txt", '0', "00000000003"));
        append_data(b, "abc");
        // 300 bytes where the next header should start: a partial block counts as an early end,
        // not as damage.
        b.resize(b.size() + 300, 'z');
        cases.push_back({"cut inside a header", b, IoErrorKind::UnexpectedEof, "unexpected end of archive"});
    }
    {
        std::vector<std::uint8_t> b;
        // The size is octal 1000, which is 512 bytes, but only 100 bytes follow.
        append(b, header("ok.txt", '0', "00000001000"));
        b.resize(b.size() + 100, 'd');
        cases.push_back({"cut inside data", b, IoErrorKind::UnexpectedEof, "unexpected end of archive"});
    }
    // Builds a PAX 1.0 sparse member: the PAX records, then a header whose data starts with
    // `map_text`. The PAX data fits one block, so the member header and its map sit at offset
    // 1024.
    auto pax_sparse = [&](const std::string& map_text, const std::string& stored_size) {
        std::vector<std::uint8_t> b;
        std::string pax = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                          pax_record("GNU.sparse.realsize", "100") + pax_record("GNU.sparse.name", "s");
        append(b, header("pax", 'x', fmt::format("{:011o}", pax.size())));
        append_data(b, pax);
        append(b, header("GNUSparseFile.1/s", '0', stored_size));
        append_data(b, map_text);
        return b;
    };
    cases.push_back({"PAX sparse map with a huge count", pax_sparse("99999999999\n", "00000001000"),
                     IoErrorKind::InvalidData, "damaged PAX sparse map at offset 1024"});
    // The map declares one segment but gives only its offset.
    cases.push_back({"PAX sparse map beyond the stored data", pax_sparse("1\n0\n", "00000001000"),
                     IoErrorKind::InvalidData, "damaged PAX sparse map at offset 1024"});
    // The map parses, but its segment does not agree with the sizes given, and it is reported as a
    // plain sparse map error.
    cases.push_back({"PAX sparse segments that do not add up", pax_sparse("1\n0\n50\n", "00000001000"),
                     IoErrorKind::InvalidData, "damaged sparse map at offset 1024"});
    // Every case must fail in both reading modes with exactly the same error kind and text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool seekable : {false, true}) {
            auto reader = reader_over(c.bytes, seekable);
            auto got = walk(reader);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, c.kind);
            EXPECT_EQ(got.error().text, c.text);
        }
    }
}

TEST(TarReader, OverAnArchiveSourceSkipsBySeeking) {
    TempDir dir;
    std::vector<std::uint8_t> b;
    // The 128 KiB of data is never read, so reaching the second header must be done by skipping
    // it.
    append(b, header("big", '0', "00000400000"));  // 128 KiB of data
    b.resize(b.size() + 128 * 1024, 'x');
    append(b, header("after", '0', "00000000001"));
    append_data(b, "!");
    write_file(dir / "a.tar", b);
    auto src = VolumeSet::open({dir / "a.tar"});
    ASSERT_TRUE(src);
    auto owned = std::make_unique<SourceReader>(std::move(*src));
    // A raw pointer kept so the source's position can be checked after the reader has taken
    // ownership of it.
    const SourceReader* seen = owned.get();
    TarReader reader(std::move(owned));
    auto first = reader.next_entry();
    ASSERT_TRUE(first && first->has_value());
    auto second = reader.next_entry();
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->path, "after");
    // The position is just past the second header: first header, skipped data, second header, with
    // "after"'s data not yet read.
    EXPECT_EQ(seen->stream_position(), 512u + 128 * 1024 + 512);  // moved by a seek, not a copy loop
    std::string data;
    ASSERT_TRUE(reader.data().read_to_string(data));
    EXPECT_EQ(data, "!");
}

TEST(TarReader, ZeroBlocksEndTheArchiveUnlessSkipped) {
    std::vector<std::uint8_t> b;
    append(b, header("one", '0', "00000000001"));
    append_data(b, "1");
    // Five zero blocks follow the first entry's data, so the second header starts at block 7 (2 +
    // 5), offset 3584.
    b.resize(b.size() + 512 * 5, 0);
    append(b, header("two", '0', "00000000001"));
    append_data(b, "2");
    b.resize(b.size() + 1024, 0);

    // Without the option, the first zero blocks end the archive after one entry.
    auto plain = reader_over(b, false);
    auto first = walk(plain);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1u);

    TarReaderOptions skip;
    skip.skip_zero_blocks = true;
    for (bool seekable : {false, true}) {
        auto reader = reader_over(b, seekable, skip);
        auto all = walk(reader);
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 2u);
        EXPECT_EQ((*all)[1].entry.path, "two");
        EXPECT_EQ((*all)[1].data, "2");
        EXPECT_EQ((*all)[1].entry.header_offset, 512u * 7);
    }
}

TEST(TarReader, MetadataRecordsApplyToTheNextEntryAndOtherTypesAreReturned) {
    std::vector<std::uint8_t> b;
    // A global header is returned; the long name and the PAX records after
    // it apply to the file, with the GNU long name taking precedence.
    std::string global = "17 comment=hello\n";
    // A global PAX header is returned as its own entry with its records as data, and it does not
    // change the entries after it.
    append(b, header("pax_global_header", 'g', fmt::format("{:011o}", global.size())));
    append_data(b, global);
    // Octal 12 is 10 bytes: "long/name" and its NUL.
    append(b, header("././@LongLink", 'L', "00000000012"));
    append_data(b, std::string("long/name\0", 10));
    // Each record's length is counted exactly; "9 size=4\n" replaces the header's size of 0, so
    // the four data bytes belong to the file.
    std::string pax = "19 path=pax/name.x\n" "16 mtime=-12.25\n" "16 linkpath=tgt\n" "9 size=4\n";
    append(b, header("PaxHeaders/x", 'x', fmt::format("{:011o}", pax.size())));
    append_data(b, pax);
    append(b, header("short", '0', "00000000000"));
    append_data(b, "data");
    // An unknown type flag is returned with its data, not refused.
    append(b, header("weird", 'Q', "00000000002"));
    append_data(b, "qq");
    append(b, header("mtime-broken", '0', "00000000000"));
    // Filling the time field with 'z' makes it impossible to parse; the header is then summed
    // again so that only the time is damaged.
    std::fill(b.end() - 512 + 136, b.end() - 512 + 148, 'z');
    // Re-sum the last header after spoiling its time field.
    {
        auto h = b.end() - 512;
        std::fill(h + 148, h + 156, ' ');
        unsigned sum = 0;
        for (auto it = h; it != b.end(); ++it) sum += *it;
        auto cs = fmt::format("{:06o}", sum);
        std::copy(cs.begin(), cs.end(), h + 148);
        *(h + 154) = 0;
    }

    auto reader = reader_over(b, false);
    auto got = walk(reader);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[0].entry.type, 'g');
    EXPECT_EQ((*got)[0].data, global);
    EXPECT_EQ((*got)[1].entry.path, "long/name");
    EXPECT_EQ((*got)[1].entry.link_target, "tgt");
    // A fractional PAX time is rounded down, so -12.25 becomes -13 rather than -12.
    EXPECT_EQ((*got)[1].entry.mtime, std::optional<std::int64_t>(-13));
    EXPECT_EQ((*got)[1].entry.size, 4u);
    EXPECT_EQ((*got)[1].data, "data");
    EXPECT_EQ((*got)[2].entry.type, 'Q');
    EXPECT_EQ((*got)[2].data, "qq");
    // A time that cannot be parsed leaves `mtime` empty instead of failing the walk.
    EXPECT_FALSE((*got)[3].entry.mtime.has_value());
}

TEST(TarReader, SparseFilesAreExpandedInEveryGnuForm) {
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // Data islands in a 3 MiB file with holes, one of them at the end.
    auto r = run_command(
        "mkdir -p src && python3 -c \"f=open('src/sp','wb'); f.seek(100000); f.write(b'A'*5000); f.seek(2000000);"
        " f.write(b'B'*70000); f.truncate(3*1024*1024)\"",
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto want = read_file(dir / "src" / "sp");
    // GNU tar's old sparse format uses type 'S'; the three POSIX sparse versions store a regular
    // '0' member and describe the holes in PAX records.
    struct Form {
        const char* options;
        std::uint8_t type;
    } forms[] = {
        {"--format=gnu", 'S'},
        {"--format=posix --sparse-version=0.0", '0'},
        {"--format=posix --sparse-version=0.1", '0'},
        {"--format=posix --sparse-version=1.0", '0'},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.options);
        auto made = run_command(fmt::format("tar -C src {} --sparse -cf sp.tar sp", form.options), dir.path());
        ASSERT_EQ(made.exit_code, 0) << made.output;
        auto bytes = read_bytes(dir / "sp.tar");
        for (bool seekable : {false, true}) {
            auto reader = reader_over(bytes, seekable);
            auto got = walk(reader);
            ASSERT_TRUE(got) << got.error().text;
            ASSERT_EQ(got->size(), 1u);
            EXPECT_EQ((*got)[0].entry.type, form.type);
            EXPECT_EQ((*got)[0].entry.path, "sp");
            // The size reported is the expanded file size, and the data read must equal the
            // original file byte for byte, holes included as zeros.
            EXPECT_EQ((*got)[0].entry.size, want.size());
            EXPECT_TRUE((*got)[0].data == want);
        }
        // Skipping an unread sparse member lands on the next header.
        auto reader = reader_over(bytes, false);
        auto skipped = walk(reader, false);
        ASSERT_TRUE(skipped);
        EXPECT_EQ(skipped->size(), 1u);
    }
}

TEST(TarReader, SharedCorpusPaxSparseArchive) {
    VARMO_REQUIRE_FIXTURES(corpus);
    auto bytes = read_bytes(corpus / "tar" / "test_read_format_gtar_sparse_1_17_posix10.tar");
    auto reader = reader_over(bytes, true);
    auto got = walk(reader);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].entry.path, "sparse");
    // The first member's data is read in full and expanded to 3145728 bytes; the second is also
    // read through its 99000001-byte size during the walk.
    EXPECT_EQ((*got)[0].data.size(), 3145728u);
    EXPECT_EQ((*got)[1].entry.path, "sparse2");
    EXPECT_EQ((*got)[1].entry.size, 99000001u);
    EXPECT_EQ((*got)[2].entry.path, "non-sparse");
}

}  // namespace
}  // namespace varmo
