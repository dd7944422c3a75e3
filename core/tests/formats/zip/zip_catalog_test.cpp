// Tests of the ZIP central directory reader and the recovery scan, on
// archives made by Info-ZIP zip, python3 zipfile and 7zz, on the shared
// corpus, and on crafted bytes for the damage no tool writes.
#include "formats/zip/zip_catalog.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <fstream>

#include "names/codepage.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint32_t kPK34 = 0x04034B50;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t get32(const std::string& s, std::size_t at) {
    return static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8) |
           (static_cast<std::uint8_t>(s[at + 2]) << 16) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24);
}
std::uint32_t crc_of(std::string_view s) { return libdeflate_crc32(0, s.data(), s.size()); }

std::string extra_field(std::uint16_t tag, const std::string& data) {
    std::string f;
    put16(f, tag);
    put16(f, static_cast<std::uint16_t>(data.size()));
    return f + data;
}

// One stored entry of a crafted archive.
struct Craft {
    Craft(std::string n, std::string d, std::uint8_t h = 3, std::uint32_t ext = 0)
        : name(std::move(n)), data(std::move(d)), host(h), external(ext) {}
    std::string name;
    std::string data;
    std::uint8_t host = 3;
    std::uint32_t external = 0;
    std::string central_extra;
    std::uint16_t flags = 0;
    std::uint32_t csize_override = 0xFFFFFFFE;  // sentinel: use the data size
};

// A stored-only archive; offsets count from the start of the archive proper
// (after `stub`), as a self-extractor made by appending would have them.
std::string craft_zip(const std::vector<Craft>& entries, const std::string& stub = {}, const std::string& comment = {},
                      std::optional<std::uint16_t> total = std::nullopt) {
    std::string body;
    std::vector<std::uint32_t> offsets;
    for (const Craft& e : entries) {
        offsets.push_back(static_cast<std::uint32_t>(body.size()));
        put32(body, kPK34);
        put16(body, 20);
        put16(body, e.flags);
        put16(body, 0);  // stored
        put16(body, 0);
        put16(body, 0x21);
        put32(body, crc_of(e.data));
        put32(body, static_cast<std::uint32_t>(e.data.size()));
        put32(body, static_cast<std::uint32_t>(e.data.size()));
        put16(body, static_cast<std::uint16_t>(e.name.size()));
        put16(body, 0);
        body += e.name + e.data;
    }
    const std::size_t cd_offset = body.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Craft& e = entries[i];
        put32(body, 0x02014B50);
        body.push_back(20);
        body.push_back(static_cast<char>(e.host));
        put16(body, 20);
        put16(body, e.flags);
        put16(body, 0);
        put16(body, 0);
        put16(body, 0x21);
        put32(body, crc_of(e.data));
        put32(body, e.csize_override != 0xFFFFFFFE ? e.csize_override : static_cast<std::uint32_t>(e.data.size()));
        put32(body, static_cast<std::uint32_t>(e.data.size()));
        put16(body, static_cast<std::uint16_t>(e.name.size()));
        put16(body, static_cast<std::uint16_t>(e.central_extra.size()));
        put16(body, 0);
        put16(body, 0);
        put16(body, 0);
        put32(body, e.external);
        put32(body, offsets[i]);
        body += e.name + e.central_extra;
    }
    const std::size_t cd_size = body.size() - cd_offset;
    put32(body, 0x06054B50);
    put16(body, 0);
    put16(body, 0);
    put16(body, total.value_or(static_cast<std::uint16_t>(entries.size())));
    put16(body, total.value_or(static_cast<std::uint16_t>(entries.size())));
    put32(body, static_cast<std::uint32_t>(cd_size));
    put32(body, static_cast<std::uint32_t>(cd_offset));
    put16(body, static_cast<std::uint16_t>(comment.size()));
    return stub + body + comment;
}

Result<ZipCatalog> read_path(const fs::path& p, const OpenOptions& options = {}) {
    auto src = VolumeSet::open({p});
    if (!src) return ArchiveError::io(src.error());
    return read_zip_central_directory(*src, options);
}

Result<ZipCatalog> read_bytes(const std::string& bytes, const OpenOptions& options = {}) {
    TempDir dir;
    testing::write_file(dir / "a.zip", bytes);
    return read_path(dir / "a.zip", options);
}

std::vector<std::string> names_of(const ZipCatalog& c) {
    std::vector<std::string> out;
    for (const ZipEntry& e : c.entries) out.push_back(e.name);
    return out;
}

// Every entry's local header offset names a local header in the file.
void expect_local_headers(const std::string& file, const ZipCatalog& c) {
    for (const ZipEntry& e : c.entries) {
        ASSERT_LE(e.local_header_offset + 4, file.size()) << e.name;
        EXPECT_EQ(get32(file, e.local_header_offset), kPK34) << e.name;
    }
}

std::string run_python(const TempDir& dir, const std::string& script) {
    testing::write_file(dir / "make.py", script);
    auto r = testing::run_command("python3 make.py", dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
}

// ---------------------------------------------------------------------------
// End record, stubs and the directory's limits
// ---------------------------------------------------------------------------

TEST(ZipCentralDirectory, LoneEndRecordListsNothing) {
    auto c = read_bytes(craft_zip({}));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->entries.empty());
    EXPECT_TRUE(c->warnings.empty());
    EXPECT_FALSE(c->incomplete);
    EXPECT_EQ(c->encoding, "UTF-8");
    EXPECT_FALSE(c->comment);

    // Any other 22 bytes go to recovery, which finds nothing.
    auto other = read_bytes(std::string(22, 'x'));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), ArchiveError::Kind::UnsupportedFormat);
    auto tiny = read_bytes("PK");
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error().kind(), ArchiveError::Kind::UnsupportedFormat);
}

TEST(ZipCentralDirectory, CommentsAndTheEndRecordSearch) {
    std::string zip = craft_zip({{"a.txt", "hello"}}, {}, "caf\xC3\xA9 comment");
    auto c = read_bytes(zip);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->comment, "caf\xC3\xA9 comment");

    // Bytes after a fitting comment are tolerated.
    c = read_bytes(zip + "trailing junk");
    ASSERT_TRUE(c);
    EXPECT_EQ(names_of(*c), std::vector<std::string>{"a.txt"});

    // A later "end record" whose comment would run past the file is skipped.
    std::string fake;
    put32(fake, 0x06054B50);
    fake += std::string(16, '\0');
    put16(fake, 500);
    c = read_bytes(zip + fake);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->entries.size(), 1u);
}

TEST(ZipCentralDirectory, ArchiveBehindAStub) {
    const std::string stub = "MZ" + std::string(4094, '\x90');
    const std::string zip = craft_zip({{"a.txt", "one"}, {"dir/b.txt", "two"}}, stub);
    auto c = read_bytes(zip);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->entries.size(), 2u);
    EXPECT_EQ(c->entries[0].local_header_offset, stub.size());
    expect_local_headers(zip, *c);
    EXPECT_TRUE(c->warnings.empty());
}

TEST(ZipCentralDirectory, InfoZipArchiveBehindAStub) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    testing::write_file(dir / "in/a.txt", "alpha");
    testing::write_file(dir / "in/sub/b.bin", std::string(5000, 'b'));
    ASSERT_EQ(testing::run_command("zip -qr ../p.zip .", dir / "in").exit_code, 0);
    const std::string plain = testing::read_file(dir / "p.zip");
    const std::string sfx = std::string(12345, '\x7F') + plain;
    auto c = read_bytes(sfx);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->entries.size(), 3u);
    expect_local_headers(sfx, *c);
}

// Info-ZIP's -fz writing to a pipe stores the directory offset as all ones
// (see the Zip64 record) and writes no Zip64 record: the directory is found
// by where it ends, and the entries' offsets stand as recorded.
TEST(ZipCentralDirectory, InfoZipZip64ToAPipeWithoutAZip64EndRecord) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    testing::write_file(dir / "in/a.txt", "alpha\n");
    testing::write_file(dir / "in/sub/b.bin", testing::pseudo_random_bytes(70000, 3));
    ASSERT_EQ(testing::run_command("zip -q -fz - a.txt sub/b.bin | cat > ../pipe.zip", dir / "in").exit_code, 0);
    const std::string file = testing::read_file(dir / "pipe.zip");
    ASSERT_GE(file.size(), 22u);
    ASSERT_EQ(get32(file, file.size() - 6), 0xFFFFFFFFu) << "the fixture no longer shows the fault";
    ASSERT_EQ(file.find("PK\x06\x06"), std::string::npos);

    auto c = read_path(dir / "pipe.zip");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(names_of(*c), (std::vector<std::string>{"a.txt", "sub/b.bin"}));
    EXPECT_TRUE(c->warnings.empty());
    EXPECT_FALSE(c->incomplete);
    EXPECT_TRUE(c->overlapping.empty());
    expect_local_headers(file, *c);
    EXPECT_EQ(c->entries[0].local_header_offset, 0u);
    EXPECT_EQ(c->entries[1].uncompressed_size, 70000u);
}

TEST(ZipCentralDirectory, ImpossibleDirectorySize) {
    std::string zip = craft_zip({{"a.txt", "hello"}});
    // Central directory size (+12 of the end record) larger than the file.
    const std::size_t eocd = zip.size() - 22;
    std::string big;
    put32(big, static_cast<std::uint32_t>(zip.size() + 1));
    zip.replace(eocd + 12, 4, big);
    auto c = read_bytes(zip);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ArchiveError::Kind::Corrupt);
    EXPECT_EQ(c.error().text(), "central directory size is impossible");
}

TEST(ZipCentralDirectory, DirectoryEndingEarlyIsRecoveredFromLocalHeaders) {
    std::vector<Craft> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({"f" + std::to_string(i) + ".txt", std::string(i + 1, 'x')});
    std::string zip = craft_zip(ten);
    // Overwrite the signature of the fifth central header.
    std::size_t at = 0;
    for (int seen = 0; seen < 5; ++seen) at = zip.find("PK\x01\x02", seen == 0 ? 0 : at + 1);
    zip.replace(at, 4, "XY\x01\x02");
    // The local headers still hold all ten entries: the recovery's result
    // is used, with the directory's count warning first.
    auto c = read_bytes(zip);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->entries.size(), 10u);
    EXPECT_TRUE(c->incomplete);
    ASSERT_FALSE(c->warnings.empty());
    EXPECT_EQ(c->warnings.front(), "central directory lists 10 entries but only 4 could be read");

    // A recorded total of 0xFFFF never warns.
    std::string capped = craft_zip(ten, {}, {}, 0xFFFF);
    at = 0;
    for (int seen = 0; seen < 5; ++seen) at = capped.find("PK\x01\x02", seen == 0 ? 0 : at + 1);
    capped.replace(at, 4, "XY\x01\x02");
    c = read_bytes(capped);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->entries.size(), 4u);
    EXPECT_TRUE(c->warnings.empty());
}

// ---------------------------------------------------------------------------
// Extra fields, times and the folder rule
// ---------------------------------------------------------------------------

TEST(ZipCentralDirectory, FolderRule) {
    struct Case { std::string name; std::uint8_t host; std::uint32_t attr; std::string data; std::uint32_t csize; bool dir; };
    const Case cases[] = {
        {"d/", 3, 0, "", 0, true},
        {"w\\", 3, 0, "", 0, true},
        {"w\\", 3, 0, "data", 0xFFFFFFFE, false},  // a trailing backslash marks no folder that holds data
        {"\\", 0, 0x20, "x", 0xFFFFFFFE, false},
        {"d/", 3, 0, "x", 0xFFFFFFFE, true},
        {"nodir", 0, 0x10, "", 2, true},
        {"nodir", 3, 0x10, "", 2, false},   // UNIX host: the DOS bit means nothing
        {"nodir", 0, 0x10, "", 3, false},
        {"nodir", 0, 0x10, "x", 0xFFFFFFFE, false},
        {"nodir", 10, 0x10, "", 0, true},
        {"nodir", 11, 0x10, "", 0, true},
        {"nodir", 14, 0x10, "", 0, true},
        {"nodir", 13, 0x10, "", 0, false},
        {"nodir", 0, 0x20, "", 0, false},
    };
    for (const Case& k : cases) {
        Craft e{k.name, k.data, k.host, k.attr};
        e.csize_override = k.csize;
        auto c = read_bytes(craft_zip({e}));
        ASSERT_TRUE(c);
        ASSERT_EQ(c->entries.size(), 1u);
        EXPECT_EQ(c->entries[0].is_dir, k.dir) << k.name << " host " << int(k.host) << " csize " << k.csize;
    }
}

std::string ntfs_data(std::uint64_t filetime) {
    std::string d(4, '\0');
    put16(d, 1);
    put16(d, 24);
    put64(d, filetime);
    put64(d, filetime);
    put64(d, filetime);
    return d;
}

std::string ut_data(std::int32_t seconds) {
    std::string d(1, '\x01');
    put32(d, static_cast<std::uint32_t>(seconds));
    return d;
}

TEST(ZipCentralDirectory, TimesAndKeptExtraFields) {
    const std::uint64_t ft_2000 = (946684800ULL + 11644473600ULL) * 10000000ULL;
    const std::string ntfs = extra_field(0x000A, ntfs_data(ft_2000));
    const std::string ut = extra_field(0x5455, ut_data(-100));
    struct Case { std::string extra; std::optional<std::int64_t> modified; std::size_t kept; };
    const Case cases[] = {
        {ntfs + ut, -100, ntfs.size()},
        {ut + ntfs, -100, ntfs.size()},
        {ntfs, 946684800, ntfs.size()},
        {extra_field(0x000A, ntfs_data(0)), std::nullopt, 36},
        {extra_field(0x5455, std::string(1, '\0') + "abcd"), std::nullopt, 0},  // bit 0 clear
        {extra_field(0x1234, "xy") + extra_field(0x5455, "\x01"), std::nullopt, 6},  // short UT
        {extra_field(0x1234, "xy").substr(0, 5), std::nullopt, 0},  // a cut field is not kept
    };
    for (const Case& k : cases) {
        Craft e{"t.txt", "data"};
        e.central_extra = k.extra;
        auto c = read_bytes(craft_zip({e}));
        ASSERT_TRUE(c);
        ASSERT_EQ(c->entries.size(), 1u);
        EXPECT_EQ(c->entries[0].modified, k.modified);
        EXPECT_EQ(c->entries[0].extra.size(), k.kept);
    }

    // WinZip AES: flagged, its method read, the field kept.
    Craft aes{"s.txt", "data"};
    aes.central_extra = extra_field(0x9901, std::string("\x02\x00" "AE\x03\x08\x00", 7));
    auto c = read_bytes(craft_zip({aes}));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->entries[0].aes);
    EXPECT_EQ(c->entries[0].aes_method, 8);
    EXPECT_EQ(c->entries[0].extra.size(), 11u);
}

TEST(ZipCentralDirectory, UnicodePathField) {
    const std::string raw = "old.txt";
    const std::string unicode = "\xEC\x83\x88.txt";  // 새.txt
    auto field = [&](std::uint32_t crc, const std::string& name) {
        std::string d(1, '\x01');
        put32(d, crc);
        return extra_field(0x7075, d + name);
    };
    Craft good{raw, "x"};
    good.central_extra = field(crc_of(raw), unicode);
    Craft wrong_crc{raw, "x"};
    wrong_crc.central_extra = field(crc_of(raw) ^ 1, unicode);
    Craft bad_utf8{raw, "x"};
    bad_utf8.central_extra = field(crc_of(raw), "\xFF\xFE");

    auto c = read_bytes(craft_zip({good, wrong_crc, bad_utf8}));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->entries.size(), 3u);
    EXPECT_EQ(c->entries[0].unicode_name, unicode);
    EXPECT_EQ(c->entries[0].name, unicode);
    EXPECT_FALSE(c->entries[1].unicode_name);
    EXPECT_EQ(c->entries[1].name, raw);
    EXPECT_EQ(c->entries[1].extra.size(), good.central_extra.size());  // still kept
    EXPECT_FALSE(c->entries[2].unicode_name);
}

// ---------------------------------------------------------------------------
// Archives made by real programs
// ---------------------------------------------------------------------------

TEST(ZipCentralDirectory, InfoZipArchive) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    testing::write_file(dir / "in/readme.txt", "hello world\n");
    testing::write_file(dir / "in/data/big.bin", testing::pseudo_random_bytes(200000, 7));
    fs::create_directories(dir / "in/empty");
    ASSERT_EQ(testing::run_command("touch -d '2021-03-04 05:06:07 UTC' readme.txt && zip -qr ../i.zip readme.txt data empty",
                                   dir / "in").exit_code, 0);
    const std::string file = testing::read_file(dir / "i.zip");
    auto c = read_path(dir / "i.zip");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(names_of(*c), (std::vector<std::string>{"readme.txt", "data", "data/big.bin", "empty"}));
    EXPECT_TRUE(c->warnings.empty());
    EXPECT_EQ(c->encoding, "UTF-8");
    const ZipEntry& readme = c->entries[0];
    EXPECT_EQ(readme.modified, 1614834367);
    EXPECT_EQ(readme.uncompressed_size, 12u);
    EXPECT_EQ(readme.crc32, crc_of("hello world\n"));
    EXPECT_FALSE(readme.is_dir);
    EXPECT_TRUE(c->entries[1].is_dir);
    EXPECT_EQ(c->entries[2].uncompressed_size, 200000u);
    EXPECT_EQ(c->entries[2].method, 8);
    expect_local_headers(file, *c);
}

TEST(ZipCentralDirectory, SevenZipArchiveWithNtfsTimes) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    testing::write_file(dir / "in/a.txt", "seven");
    ASSERT_EQ(testing::run_command("touch -d '2019-01-02 03:04:05 UTC' a.txt && 7zz a -tzip -bso0 ../s.zip a.txt",
                                   dir / "in").exit_code, 0);
    auto c = read_path(dir / "s.zip");
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->entries.size(), 1u);
    EXPECT_EQ(c->entries[0].name, "a.txt");
    EXPECT_EQ(c->entries[0].modified, 1546398245);
    EXPECT_FALSE(c->entries[0].extra.empty());  // the NTFS field is kept
}

TEST(ZipCentralDirectory, PythonForcedZip64) {
    TempDir dir;
    run_python(dir, R"(
import zipfile
zipfile.ZIP64_LIMIT = 0
zipfile.ZIP_FILECOUNT_LIMIT = 0
with zipfile.ZipFile('z.zip', 'w', zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    for i in range(5):
        with z.open('f%d.txt' % i, 'w', force_zip64=True) as f:
            f.write(b'zip64 data %d\n' % i * 100)
)");
    std::string file = testing::read_file(dir / "z.zip");
    auto c = read_path(dir / "z.zip");
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->entries.size(), 5u);
    EXPECT_EQ(c->entries[3].name, "f3.txt");
    EXPECT_EQ(c->entries[3].uncompressed_size, std::string("zip64 data 3\n").size() * 100);
    EXPECT_TRUE(c->warnings.empty());
    expect_local_headers(file, *c);

    // The locator lies: the record right in front of it is found instead.
    const std::size_t locator = file.size() - 22 - 20;
    ASSERT_EQ(get32(file, locator), 0x07064B50u);
    std::string lying = file;
    std::string bogus;
    put64(bogus, 0x123456789ULL);
    lying.replace(locator + 8, 8, bogus);
    auto l = read_bytes(lying);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->entries.size(), 5u);

    // Behind a stub the locator's offset is short by the stub; the second
    // candidate still finds the record and the offsets are shifted.
    const std::string sfx = std::string(777, 'S') + file;
    auto s = read_bytes(sfx);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->entries.size(), 5u);
    expect_local_headers(sfx, *s);

    // With no Zip64 record to be found, the end record's values stand (python
    // writes the real ones there while they fit), but the directory is then
    // placed against the end record, 76 bytes late: nothing is read there,
    // the count warning says so, and the local headers give the entries back.
    std::string no_record = lying;
    const std::size_t record = locator - 56;
    ASSERT_EQ(get32(no_record, record), 0x06064B50u);
    no_record.replace(record, 4, "XXXX");
    auto n = read_bytes(no_record);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->entries.size(), 5u);
    EXPECT_TRUE(n->incomplete);
    ASSERT_FALSE(n->warnings.empty());
    EXPECT_EQ(n->warnings.front(), "central directory lists 5 entries but only 0 could be read");

    // A Zip64 record whose directory size exceeds the file is impossible.
    std::string huge = file;
    std::string size;
    put64(size, file.size() + 1);
    huge.replace(record + 40, 8, size);
    auto h = read_bytes(huge);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), "central directory size is impossible");
}

TEST(ZipCentralDirectory, DirectoryLargerThanOneReadWindow) {
    // 30000 entries with long names: a directory of about 7 MiB, read in
    // 4 MiB windows. Each record is 244 bytes, so the record that crosses the
    // first window's end has its fixed part inside it and its name outside.
    TempDir dir;
    run_python(dir, R"(
import zipfile
with zipfile.ZipFile('big.zip', 'w') as z:
    for i in range(30000):
        z.writestr('folder-with-a-long-name/%0170d.txt' % i, b'x%d' % i)
)");
    std::string file = testing::read_file(dir / "big.zip");
    auto c = read_path(dir / "big.zip");
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->entries.size(), 30000u);
    EXPECT_TRUE(c->warnings.empty());
    for (std::size_t i : {0u, 17000u, 29999u}) {
        EXPECT_EQ(c->entries[i].name, fmt::format("folder-with-a-long-name/{:0170}.txt", i));
        EXPECT_EQ(c->entries[i].uncompressed_size, fmt::format("x{}", i).size());
    }
    expect_local_headers(file, *c);
}

TEST(ZipCentralDirectory, SplitInfoZipSetJoined) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    testing::write_file(dir / "in/a.bin", testing::pseudo_random_bytes(150000, 1));
    testing::write_file(dir / "in/b.bin", testing::pseudo_random_bytes(150000, 2));
    testing::write_file(dir / "in/c.txt", "small");
    ASSERT_EQ(testing::run_command("zip -q -s 64k ../set.zip a.bin b.bin c.txt", dir / "in").exit_code, 0);
    std::vector<fs::path> volumes;
    for (int i = 1;; ++i) {
        fs::path v = dir / ("set.z" + std::string(i < 10 ? "0" : "") + std::to_string(i));
        if (!fs::exists(v)) break;
        volumes.push_back(v);
    }
    volumes.push_back(dir / "set.zip");
    ASSERT_GE(volumes.size(), 3u);
    std::string joined;
    for (const auto& v : volumes) joined += testing::read_file(v);

    auto src = VolumeSet::open(volumes);
    ASSERT_TRUE(src);
    auto c = read_zip_central_directory(*src, {});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(names_of(*c), (std::vector<std::string>{"a.bin", "b.bin", "c.txt"}));
    EXPECT_TRUE(c->warnings.empty());
    expect_local_headers(joined, *c);
    EXPECT_GT(c->entries[2].local_header_offset, 300000u);
}

TEST(ZipCentralDirectory, LegacyCodePageNames) {
    // python3 zipfile writes only ASCII or flagged UTF-8 names: write ASCII
    // stand-ins of the same length, then put the legacy bytes in their place.
    TempDir dir;
    run_python(dir, R"(
import zipfile
def make(path, names, codec):
    standins = []
    with zipfile.ZipFile(path, 'w') as z:
        for i, n in enumerate(names):
            raw = n.encode(codec)
            standin = bytes([0x41 + i]) * len(raw)
            standins.append((standin, raw))
            z.writestr(standin.decode('ascii'), b'x')
    data = open(path, 'rb').read()
    for standin, raw in standins:
        data = data.replace(standin, raw)
    open(path, 'wb').write(data)
make('ko.zip', ['한글 문서.txt', '사진/여름 휴가.jpg'], 'cp949')
make('ja.zip', ['表だよ/一覧表.txt', '日本語のファイル名です.txt'], 'cp932')
make('de.zip', ['Übersicht Größe.txt', 'Ärger.doc'], 'cp437')
)");
    struct Case { const char* file; std::string encoding; std::vector<std::string> names; };
    const Case cases[] = {
        {"ko.zip", "CP949",
         {"\xED\x95\x9C\xEA\xB8\x80 \xEB\xAC\xB8\xEC\x84\x9C.txt",
          "\xEC\x82\xAC\xEC\xA7\x84/\xEC\x97\xAC\xEB\xA6\x84 \xED\x9C\xB4\xEA\xB0\x80.jpg"}},
        {"ja.zip", "Shift_JIS",
         {"\xE8\xA1\xA8\xE3\x81\xA0\xE3\x82\x88/\xE4\xB8\x80\xE8\xA6\xA7\xE8\xA1\xA8.txt",
          "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB"
          "\xE5\x90\x8D\xE3\x81\xA7\xE3\x81\x99.txt"}},
        {"de.zip", "IBM437", {"\xC3\x9C" "bersicht Gr\xC3\xB6\xC3\x9F" "e.txt", "\xC3\x84rger.doc"}},
    };
    for (const Case& k : cases) {
        auto c = read_path(dir / k.file);
        ASSERT_TRUE(c) << k.file;
        EXPECT_EQ(c->encoding, k.encoding) << k.file;
        EXPECT_EQ(names_of(*c), k.names) << k.file;
        for (const ZipEntry& e : c->entries) EXPECT_FALSE(e.utf8);
    }

    // A label overrides detection.
    OpenOptions cp437;
    cp437.encoding = "cp437";
    auto c = read_path(dir / "ko.zip", cp437);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->encoding, "IBM437");
}

// ---------------------------------------------------------------------------
// Recovery from local headers
// ---------------------------------------------------------------------------

TEST(ZipRecovery, CutInsideTheDirectoryOrTheLastEntry) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    testing::write_file(dir / "in/a.txt", "first file");
    testing::write_file(dir / "in/b.bin", testing::pseudo_random_bytes(30000, 3));
    testing::write_file(dir / "in/c.txt", std::string(4000, 'c'));
    ASSERT_EQ(testing::run_command("zip -q ../r.zip a.txt b.bin c.txt", dir / "in").exit_code, 0);
    const std::string file = testing::read_file(dir / "r.zip");
    const std::size_t cd = file.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);

    auto c = read_bytes(file.substr(0, cd + 60));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->incomplete);
    EXPECT_EQ(c->warnings, std::vector<std::string>{"the archive is incomplete; entries were recovered from local headers"});
    EXPECT_EQ(names_of(*c), (std::vector<std::string>{"a.txt", "b.bin", "c.txt"}));
    EXPECT_EQ(c->entries[1].uncompressed_size, 30000u);
    expect_local_headers(file, *c);
    EXPECT_FALSE(c->comment);

    // Cut inside the last entry's data: every entry but the last.
    const std::size_t last = file.rfind("PK\x03\x04", cd);
    auto cut = read_bytes(file.substr(0, last + 40));
    ASSERT_TRUE(cut);
    EXPECT_EQ(names_of(*cut), (std::vector<std::string>{"a.txt", "b.bin"}));

    // A stub in front of the local headers, with no end record: nothing to recover.
    auto stubbed = read_bytes("MZ stub" + file.substr(0, cd));
    ASSERT_FALSE(stubbed);
    EXPECT_EQ(stubbed.error().kind(), ArchiveError::Kind::UnsupportedFormat);
    auto junk = read_bytes(std::string(5000, '\x11'));
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), ArchiveError::Kind::UnsupportedFormat);
}

TEST(ZipRecovery, UnreadableDirectoryFailsOverToTheScan) {
    // A joined set whose end record puts the directory on disk 1 at an offset
    // past the end: reading it fails, so the scan rebuilds the list.
    const std::string zip = craft_zip({Craft("a.txt", "aaaa"), Craft("b.txt", "bbbb")});
    std::string eocd = zip.substr(zip.size() - 22);
    std::string disk_one;
    put16(disk_one, 1);
    eocd.replace(4, 2, disk_one);
    eocd.replace(6, 2, disk_one);
    std::string far_offset;
    put32(far_offset, 0x7FFFFFF0);
    eocd.replace(16, 4, far_offset);
    TempDir dir;
    testing::write_file(dir / "x.z01", zip.substr(0, zip.size() - 22));
    testing::write_file(dir / "x.zip", eocd);
    auto src = VolumeSet::open({dir / "x.z01", dir / "x.zip"});
    ASSERT_TRUE(src);
    auto c = read_zip_central_directory(*src, {});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->incomplete);
    EXPECT_EQ(names_of(*c), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(ZipRecovery, StreamedEntriesAreMeasured) {
    TempDir dir;
    run_python(dir, R"(
import zipfile, io
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open('s.zip', 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('one.txt', b'streamed one\n' * 1000)
        z.writestr('two.txt', b'two')
with open('t.zip', 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('d.txt', b'deflated')
        z.writestr('s.txt', b'stored', compress_type=zipfile.ZIP_STORED)
)");
    const std::string file = testing::read_file(dir / "s.zip");
    const std::size_t cd = file.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    ASSERT_EQ(file[6] & 0x08, 0x08);  // written with data descriptors
    auto c = read_bytes(file.substr(0, cd));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(names_of(*c), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(c->entries[0].uncompressed_size, 13000u);
    std::string expect_one;
    for (int i = 0; i < 1000; ++i) expect_one += "streamed one\n";
    EXPECT_EQ(c->entries[0].crc32, crc_of(expect_one));
    EXPECT_EQ(c->entries[1].crc32, crc_of("two"));
    expect_local_headers(file, *c);

    // A streamed stored entry cannot be measured: the scan ends before it.
    const std::string t = testing::read_file(dir / "t.zip");
    auto s = read_bytes(t.substr(0, t.find("PK\x01\x02")));
    ASSERT_TRUE(s);
    EXPECT_EQ(names_of(*s), std::vector<std::string>{"d.txt"});
}

TEST(ZipRecovery, DescriptorForms) {
    // Deflated "hello" as raw DEFLATE, from libdeflate.
    std::string data(64, '\0');
    auto* c = libdeflate_alloc_compressor(6);
    data.resize(libdeflate_deflate_compress(c, "hello", 5, data.data(), data.size()));
    libdeflate_free_compressor(c);

    auto local = [&](const std::string& name, std::uint16_t flags, std::uint16_t method, const std::string& body) {
        std::string s;
        put32(s, kPK34);
        put16(s, 20);
        put16(s, flags);
        put16(s, method);
        put16(s, 0);
        put16(s, 0x21);
        put32(s, 0);
        put32(s, 0);
        put32(s, 0);
        put16(s, static_cast<std::uint16_t>(name.size()));
        put16(s, 0);
        return s + name + body;
    };
    std::string with_sig;
    put32(with_sig, 0x08074B50);
    put32(with_sig, crc_of("hello"));
    put32(with_sig, static_cast<std::uint32_t>(data.size()));
    put32(with_sig, 5);
    const std::string without_sig = with_sig.substr(4);
    std::string sixty_four;
    put32(sixty_four, 0x08074B50);
    put32(sixty_four, crc_of("hello"));
    put64(sixty_four, data.size());
    put64(sixty_four, 5);
    for (const std::string& d : {with_sig, without_sig, sixty_four}) {
        const std::string bytes =
            local("a.txt", 0x08, 8, data + d) + local("b.txt", 0, 0, "") + local("c.txt", 0x09, 8, data);
        auto r = read_bytes(bytes);
        ASSERT_TRUE(r) << d.size();
        EXPECT_EQ(r->entries[0].crc32, crc_of("hello"));
        EXPECT_EQ(r->entries[0].compressed_size, data.size());
        EXPECT_EQ(r->entries[0].uncompressed_size, 5u);
        if (d.size() == sixty_four.size()) {
            // 64-bit sizes are expected only for entries that need them: the
            // next header is looked for at 12, 8 and 4 bytes, so the walk ends.
            EXPECT_EQ(names_of(*r), std::vector<std::string>{"a.txt"});
        } else {
            // c.txt is encrypted with a descriptor: the scan stops before it.
            EXPECT_EQ(names_of(*r), (std::vector<std::string>{"a.txt", "b.txt"})) << d.size();
        }
    }

    // A local Zip64 field (sizes 0, as streaming writers leave them) means
    // 64-bit descriptor sizes; the 32-bit forms are still found behind it.
    std::string zip64_field;
    put16(zip64_field, 0x0001);
    put16(zip64_field, 16);
    put64(zip64_field, 0);
    put64(zip64_field, 0);
    auto local64 = [&](const std::string& name, const std::string& body) {
        std::string s = local(name, 0x08, 8, "");
        s.resize(s.size() - name.size());
        s.replace(28, 2, std::string{static_cast<char>(zip64_field.size()), 0});
        return s + name + zip64_field + body;
    };
    for (const std::string& d : {sixty_four, with_sig, without_sig}) {
        const std::string bytes = local64("a.txt", data + d) + local("b.txt", 0, 0, "");
        auto r = read_bytes(bytes);
        ASSERT_TRUE(r) << d.size();
        EXPECT_EQ(names_of(*r), (std::vector<std::string>{"a.txt", "b.txt"})) << d.size();
        EXPECT_EQ(r->entries[0].uncompressed_size, 5u);
        EXPECT_EQ(r->entries[0].crc32, crc_of("hello"));
    }

    // A damaged DEFLATE stream ends the scan; with nothing before it, the
    // archive that begins with a local header is damaged, not unknown.
    auto bad = read_bytes(local("x.txt", 0x08, 8, std::string("\xFF\xFF\xFF\xFF", 4)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ArchiveError::Kind::Corrupt);

    // Sizes that run past the end: not listed.
    std::string past = local("p.txt", 0, 0, "abc");
    std::string big;
    put32(big, 1000);
    past.replace(18, 4, big);
    auto p = read_bytes(local("ok.txt", 0, 0, "") + past);
    ASSERT_TRUE(p);
    EXPECT_EQ(names_of(*p), std::vector<std::string>{"ok.txt"});
}

TEST(ZipRecovery, InfoZipStreamedFromAPipe) {
    // zip writing to a pipe gives the entry read from standard input a local
    // Zip64 field and a 24-byte descriptor; the entries after it must not be
    // lost when the directory is cut off.
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    testing::write_file(dir / "a.txt", std::string(3000, 'a') + "end of a\n");
    testing::write_file(dir / "b.bin", testing::pseudo_random_bytes(20000, 9));
    std::string piped;
    for (int i = 0; i < 200; ++i) piped += "line " + std::to_string(i) + " from standard input\n";
    testing::write_file(dir / "stdin.txt", piped);
    auto made = testing::run_command("zip -q - - a.txt b.bin < stdin.txt | cat > s.zip", dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string file = testing::read_file(dir / "s.zip");
    ASSERT_GE(file.size(), 22u);
    ASSERT_EQ(get32(file, 0), kPK34);
    ASSERT_EQ(file[6] & 0x08, 0x08);                      // sizes in a data descriptor
    ASSERT_EQ(file.substr(30 + 1, 2), std::string("\x01\x00", 2));  // the name "-", then a Zip64 field

    auto whole = read_bytes(file);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_FALSE(whole->incomplete);
    const std::uint32_t cd = get32(file, file.size() - 22 + 16);
    ASSERT_LT(cd, file.size());

    auto c = read_bytes(file.substr(0, cd + 20));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->incomplete);
    ASSERT_EQ(names_of(*c), (std::vector<std::string>{"-", "a.txt", "b.bin"}));
    for (std::size_t i = 0; i < c->entries.size(); ++i) {
        SCOPED_TRACE(c->entries[i].name);
        EXPECT_EQ(c->entries[i].uncompressed_size, whole->entries[i].uncompressed_size);
        EXPECT_EQ(c->entries[i].crc32, whole->entries[i].crc32);
        EXPECT_EQ(c->entries[i].local_header_offset, whole->entries[i].local_header_offset);
    }
    EXPECT_EQ(c->entries[0].crc32, crc_of(piped));
}

// ---------------------------------------------------------------------------
// The shared corpus (archives made by other programs)
// ---------------------------------------------------------------------------

TEST(ZipCentralDirectory, SharedCorpus) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    struct Case { const char* file; std::vector<std::string> names; };
    const Case cases[] = {
        {"zip/test_read_format_zip.zip", {"dir/", "file1", "file2"}},
        {"zip/test_read_format_zip_sfx", {"file0", "build.sh"}},
        {"zip/test_read_format_zip_zip64a.zip", {"-"}},
        {"zip/test_read_format_zip_filename_cp932.zip",
         {"\xE8\xA1\xA8\xE3\x81\xA0\xE3\x82\x88/\xE4\xB8\x80\xE8\xA6\xA7\xE8\xA1\xA8.txt",
          "\xE8\xA1\xA8\xE3\x81\xA0\xE3\x82\x88/\xE6\xBC\xA2\xE5\xAD\x97.txt"}},
    };
    for (const Case& k : cases) {
        const fs::path p = fixtures / k.file;
        if (!fs::exists(p)) continue;
        auto c = read_path(p);
        ASSERT_TRUE(c) << k.file << ": " << c.error().message();
        std::vector<std::string> names = names_of(*c);
        for (const std::string& want : k.names) {
            std::string normal = want.back() == '/' ? want.substr(0, want.size() - 1) : want;
            EXPECT_NE(std::find(names.begin(), names.end(), normal), names.end()) << k.file << ": " << want;
        }
        EXPECT_TRUE(c->warnings.empty()) << k.file;
        expect_local_headers(testing::read_file(p), *c);
    }

    // Every ZIP of the corpus reads without an error.
    for (const auto& f : fs::directory_iterator(fixtures / "zip")) {
        auto c = read_path(f.path());
        EXPECT_TRUE(c) << f.path() << ": " << (c ? "" : c.error().message());
        if (c) {
            EXPECT_FALSE(c->entries.empty()) << f.path();
        }
    }
}

}  // namespace
}  // namespace varmo
