// Tests of EGG reading, listing, extraction and test: the shared samples
// (every cipher, LZMA), archives from the test-side writer (names, info
// records, every method, solid streams, volume chains, ciphers) and hostile
// records and blocks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "extract/extract_fixtures.h"
#include "codecs/lea.h"
#include "formats/egg/egg_archive.h"
#include "formats/egg/egg_cipher.h"
#include "formats/egg/egg_extract.h"
#include "formats/egg/egg_test_writer.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using egg_test::Archive;
using egg_test::Block;
using egg_test::Cipher;
using egg_test::Entry;
using testing::detected;
using testing::read_file;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

// Turns testing::pseudo_random_bytes into a std::string so it can serve as entry data and be
// compared with read_file output. Later checks call it again with the same n, seed and text flag
// and expect the same bytes, so the tests rely on the output being fixed by those three values.
std::string bytes_of(std::size_t n, std::uint32_t seed, bool text) {
    auto b = testing::pseudo_random_bytes(n, seed, text);
    return {b.begin(), b.end()};
}

// Builds an entry with exactly one block, setting only its method and data. Tests that forge
// damaged records then overwrite fields of blocks[0], such as stored, unpacked or crc, after this
// returns.
Entry file(std::string name, std::string data, std::uint8_t method = egg_test::Deflate) {
    Entry e;
    e.name = std::move(name);
    Block b;
    b.method = method;
    b.data = std::move(data);
    e.blocks.push_back(std::move(b));
    return e;
}

// Wraps a list of entries in an Archive and leaves every other archive field at the writer's
// default.
Archive of(std::vector<Entry> entries) {
    Archive a;
    a.entries = std::move(entries);
    return a;
}

// Runs a full extraction into out with the extract command's default options. An empty password or
// selection is passed through unset, and each call gets its own ProgressContext.
Result<ExtractReport> extract(const fs::path& archive, const fs::path& out, std::optional<std::string> password = {},
                              std::optional<std::vector<std::string>> only = {}) {
    ExtractOptions o = ExtractOptions::for_extract_command(out);
    o.password = std::move(password);
    o.only = std::move(only);
    return extract_archive(archive, o, std::make_shared<ProgressContext>());
}

// Marks the file as EGG through testing::detected and runs the integrity test. Each call again
// gets its own ProgressContext.
Result<TestReport> test(const fs::path& archive, std::optional<std::string> password = {}) {
    OpenOptions o;
    o.password = std::move(password);
    return test_archive(detected(archive, ArchiveFormat::Egg), o, std::make_shared<ProgressContext>());
}

// Formats the writer's CRC-32 as eight uppercase hex digits, the same form as the CRC column of
// the expected-entries files. For example, 0x1A2B becomes "00001A2B"; the ninth byte of buf holds
// the terminating NUL.
std::string crc_hex(std::string_view data) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", egg_test::crc32_of(data));
    return buf;
}

// Reports whether any direct child of dir has a name starting with ".varmo-"; rfind with position
// 0 is used as a prefix test. A folder that does not exist counts as having no leftovers.
bool leftover_work_folder(const fs::path& dir) {
    if (!fs::exists(dir)) return false;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".varmo-", 0) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Samples made by EGG tools
// ---------------------------------------------------------------------------

struct ExpectedEntry {
    // Path as written in the TSV file, where folders keep a trailing slash that the catalog drops.
    std::string path;
    bool dir = false;
    // Set when the type column starts with "f(".
    bool encrypted = false;
    std::uint64_t size = 0;
    std::string crc;
    // Fifth column with its first seven characters removed, leaving the bare method name that is
    // compared below.
    std::string method;
};

// Parses the tab-separated expected-entries file. Blank lines, lines starting with '#' and rows
// with fewer than five columns are skipped. Column two is "d" for a folder or starts with "f(" for
// an encrypted file, column three is the size in decimal, and column four is the CRC as text.
std::vector<ExpectedEntry> expected_entries(const fs::path& tsv) {
    std::vector<ExpectedEntry> out;
    std::istringstream in(read_file(tsv));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
        if (f.size() < 5) continue;
        ExpectedEntry e{f[0], f[1] == "d", f[1].rfind("f(", 0) == 0, std::stoull(f[2]), f[3], f[4].substr(7)};
        out.push_back(e);
    }
    return out;
}

// Runs every sample in the fixtures' egg folder through listing, extraction with the right
// password, test, and, where any entry is encrypted, extraction with wrong passwords and a test
// with no password. Each archive's expectations come from expected/<archive name>.entries.tsv.
TEST(EggSamples, ListExtractAndTestMatchTheExpectedEntries) {
    VARMO_REQUIRE_FIXTURES(fx);
    // One password serves every encrypted sample.
    const std::string password = "password12345!";
    std::size_t seen = 0;
    for (const auto& it : fs::directory_iterator(fx / "egg")) {
        const fs::path archive = it.path();
        SCOPED_TRACE(archive.filename().string());
        const auto want = expected_entries(fx / "expected" / (archive.filename().string() + ".entries.tsv"));
        // An empty expectation list would let the per-entry loop pass without checking anything,
        // so a sample without rows fails here.
        ASSERT_FALSE(want.empty());
        ++seen;

        auto catalog = list_archive(archive, {});
        ASSERT_TRUE(catalog) << catalog.error().message();
        EXPECT_EQ(catalog->format, ArchiveFormat::Egg);
        // No encoding is expected to be reported for EGG samples.
        EXPECT_EQ(catalog->encoding, std::nullopt);
        ASSERT_EQ(catalog->entries.size(), want.size());
        bool any_encrypted = false;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const CatalogEntry& c = catalog->entries[i];
            // Folder rows end with '/', which the catalog path does not carry, so "docs/" is
            // compared as "docs".
            const std::string path = want[i].dir ? want[i].path.substr(0, want[i].path.size() - 1) : want[i].path;
            EXPECT_EQ(c.path, path);
            EXPECT_EQ(c.is_dir, want[i].dir);
            EXPECT_EQ(c.size, want[i].size);
            EXPECT_EQ(c.encrypted, want[i].encrypted);
            any_encrypted |= want[i].encrypted;
            EXPECT_TRUE(c.modified.has_value());
            if (!want[i].dir) {
                ASSERT_TRUE(c.crc.has_value());
                char buf[9];
                std::snprintf(buf, sizeof buf, "%08X", *c.crc);
                EXPECT_EQ(buf, want[i].crc);
                // Maps the lowercase TSV method names onto the catalog's names; any value other
                // than deflate or store is expected to list as LZMA.
                const std::string m = want[i].method == "deflate" ? "Deflate" : want[i].method == "store" ? "Store" : "LZMA";
                EXPECT_EQ(c.method, m);
            } else {
                // Folders list as Store, with nothing packed and no CRC checked.
                EXPECT_EQ(c.method, "Store");
                EXPECT_EQ(c.packed, 0u);
            }
        }
        EXPECT_EQ(catalog->encrypted, any_encrypted);

        TempDir t;
        auto run = extract(archive, t / "out", password);
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_TRUE(run->issues.empty());
        const auto tree = tree_contents(t / "out");
        for (const ExpectedEntry& e : want) {
            // tree_contents keys folders with a trailing slash, the same form as the TSV rows, so
            // paths are looked up unchanged here.
            ASSERT_TRUE(tree.count(e.path)) << e.path;
            if (!e.dir) {
                EXPECT_EQ(crc_hex(tree.at(e.path)), e.crc) << e.path;
            }
        }
        // A successful run must not leave a ".varmo-" work folder in the output.
        EXPECT_FALSE(leftover_work_folder(t / "out"));
        auto tested = test(archive, password);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());

        if (any_encrypted) {
            // "password12345" is the right password without its final character, so only the exact
            // full password counts. A wrong password fails the whole run rather than adding an
            // issue, and nothing may be written.
            for (const char* wrong : {"password12345", "badpassword"}) {
                auto bad = extract(archive, t / wrong, std::string(wrong));
                ASSERT_FALSE(bad);
                EXPECT_EQ(bad.error().kind(), ArchiveError::Kind::WrongPassword);
                EXPECT_TRUE(tree_contents(t / wrong).empty());
            }
            // With no password at all, the failure kind is PasswordRequired rather than
            // WrongPassword.
            auto none = test(archive);
            ASSERT_FALSE(none);
            EXPECT_EQ(none.error().kind(), ArchiveError::Kind::PasswordRequired);
        }
    }
    // Counts the samples that were found, so adding or removing a fixture archive means changing
    // 15.
    EXPECT_EQ(seen, 15u);
}

// ---------------------------------------------------------------------------
// Structure, names and listing
// ---------------------------------------------------------------------------

TEST(EggOpen, NamesInfoRecordsAndListing) {
    TempDir t;
    Archive a;
    Entry folder;
    folder.name = "folder";
    folder.folder = true;
    // child.parent at the child entry refers to this id, which is how the child is expected to
    // list as "folder/child.txt".
    folder.file_id = 100;
    a.entries.push_back(folder);
    // raw is the name record's bytes as written; legacy and locale are stored next to it; listed
    // is the UTF-8 path the catalog must show.
    struct NameCase {
        std::string raw;
        bool legacy;
        std::uint16_t locale;
        std::string listed;
    };
    const std::vector<NameCase> names = {
        {"\xC7\xD1\xB1\xDB.txt", true, 949, "한글.txt"},           // CP949
        {"\x94\xEE.txt", true, 0, "뷁.txt"},                        // CP949 for any locale but 932
        {"\x83\x65\x83\x58\x83\x67.txt", true, 932, "テスト.txt"},  // Shift_JIS
        {"\xEF\xBB\xBF\xED\x95\x9C.txt", true, 949, "한.txt"},      // a UTF-8 mark wins
        {"\\dir\\a.txt", false, 0, "dir/a.txt"},
        {"t\tab\xC2\x85.txt", false, 0, "tab.txt"},                  // C0 and C1 controls removed
        {"bad\xFF.txt", false, 0, "bad\xEF\xBF\xBD.txt"},
    };
    // Each name case becomes an entry holding the single byte "x", pushed in the same order as
    // names so listing index 1 + i matches case i.
    for (const NameCase& n : names) {
        Entry e = file(n.raw, "x");
        e.legacy = n.legacy;
        e.locale = n.locale;
        a.entries.push_back(e);
    }
    Entry child = file("child.txt", "c");
    child.parent = 100;
    a.entries.push_back(child);
    // Entries that keep the writer's default Windows time are expected, by the checks below, to
    // list as windows_time_to_unix(132000000000000000). The POSIX record is written after the
    // Windows one here and before it when posix_first is set.
    Entry windows_then_posix = file("wp", "1");
    windows_then_posix.posix_seconds = 1000000000;
    Entry posix_then_windows = file("pw", "2");
    posix_then_windows.posix_seconds = 1000000000;
    posix_then_windows.posix_first = true;
    Entry posix_only = file("p", "3");
    // Removing the Windows record leaves the POSIX seconds as the only time.
    posix_only.windows_time.reset();
    posix_only.posix_seconds = 1000000000;
    Entry no_time = file("none", "4");
    // A Windows time of 0 is expected to give no modification time at all.
    no_time.windows_time = 0;
    Entry three;  // three blocks, of two methods
    three.name = "three";
    for (std::uint8_t m : {egg_test::Store, egg_test::Lzma, egg_test::Deflate}) {
        Block b;
        b.method = m;
        // Each block's data is seeded with its method number, so the three 3000-byte blocks differ
        // from one another.
        b.data = bytes_of(3000, m, true);
        three.blocks.push_back(b);
    }
    Entry unknown = file("m9", "zz");
    unknown.blocks[0].method = 9;
    // stored sets the block's bytes directly, so method 9 needs no encoder.
    unknown.blocks[0].stored = "zz";
    // Push order fixes the listing indices that are walked with k below.
    for (const Entry& e : {windows_then_posix, posix_then_windows, posix_only, no_time, three, unknown}) a.entries.push_back(e);
    write_file(t / "n.egg", egg_test::archive_bytes(a));

    auto catalog = list_archive(t / "n.egg", {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    const auto& c = catalog->entries;
    // 1 folder + 7 names + 7 more (child, wp, pw, p, none, three, m9) = 15 entries.
    ASSERT_EQ(c.size(), 1 + names.size() + 7);
    EXPECT_TRUE(c[0].is_dir);
    EXPECT_EQ(c[0].method, "Store");
    EXPECT_EQ(c[0].crc, std::nullopt);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(c[1 + i].path, names[i].listed) << i;
    std::size_t k = 1 + names.size();
    EXPECT_EQ(c[k++].path, "folder/child.txt");
    // windows_time_to_unix(132000000000000000) is the expected time for every entry that keeps the
    // writer's default Windows record.
    const std::int64_t windows_unix = windows_time_to_unix(132000000000000000ULL);
    EXPECT_EQ(c[k++].modified, windows_unix);  // a later POSIX record keeps the Windows time
    EXPECT_EQ(c[k++].modified, windows_unix);  // a later Windows record replaces the POSIX time
    EXPECT_EQ(c[k++].modified, 1000000000);
    EXPECT_EQ(c[k++].modified, std::nullopt);
    const CatalogEntry& three_listed = c[k++];
    // An entry of several blocks lists no single CRC. Its method is expected to be Store, the
    // method of its first block.
    EXPECT_EQ(three_listed.crc, std::nullopt);
    EXPECT_EQ(three_listed.method, "Store");
    // Three blocks of 3000 bytes each give 9000.
    EXPECT_EQ(three_listed.size, 9000u);
    std::uint64_t packed = 0;
    auto opened = open_egg(t / "n.egg");
    ASSERT_TRUE(opened);
    // open_egg keeps the same entry order as the catalog, folder included, so k - 1 is the "three"
    // entry, and its packed size must be the sum of its blocks' packed sizes.
    for (const EggBlock& b : opened->entries[k - 1].blocks) packed += b.packed_size;
    EXPECT_EQ(three_listed.packed, packed);
    // An unknown method number still lists, by the name "Unknown", instead of failing the listing.
    EXPECT_EQ(c[k++].method, "Unknown");
    EXPECT_FALSE(catalog->solid);
    // Windows time counts from 1601, so tick 0 maps to 11644473600 seconds before the Unix epoch.
    EXPECT_EQ(windows_time_to_unix(0), -11644473600);
}

TEST(EggOpen, StructureFailuresAndEdges) {
    TempDir t;
    // A volume header with id 1 followed by a single end marker.
    const std::string head = egg_test::volume_header(1) + egg_test::kEnd;
    Entry enc3 = file("e", "x");
    enc3.cipher = Cipher::Aes128;
    enc3.password = "p";
    std::string method3 = egg_test::archive_bytes(of({enc3}));
    // The encryption record's method byte follows its 2-byte size.
    const std::size_t enc_at = method3.find(egg_test::u32(0x08D1470F));
    // Offset 7 is 4 signature bytes, a byte at offset 4 that chooses the width of the size (as in
    // the name record below), and the 2-byte size at offsets 5–6. Writing 3 there sets an
    // encryption number the reader must refuse.
    method3[enc_at + 7] = 3;
    struct Case {
        std::string bytes;
        // When code is empty the bytes must open and give exactly `entries` entries. Otherwise the
        // error code must match and its message must contain text.
        std::string code;  // empty: opens
        std::string text;
        std::size_t entries = 0;
    };
    // Cases: a foreign "EGGB" signature; a header whose data ends where a signature is expected; a
    // header with two end markers, which is an empty archive; an unknown signature; encryption
    // method 3; and bytes after the last end marker, which are ignored, leaving 2 entries.
    const std::vector<Case> cases = {
        {"EGGB" + std::string(20, '\0'), "unsupported-format", ""},
        {head, "corrupt", "unexpected end of data"},  // no closing end marker: data ends where a signature is expected
        {head + egg_test::kEnd, "", "", 0},
        {head + egg_test::u32(0x12345678), "corrupt", "corrupted file"},
        {method3, "unsupported-method", "EGG encryption 3"},
        {egg_test::archive_bytes(of({file("a", "1"), file("b", "2")})) + "trailing bytes", "", "", 2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        write_file(t / "w.egg", cases[i].bytes);
        // The catalog is built through build_catalog with the format already marked as EGG, so
        // detection is not what fails here.
        auto c = build_catalog(detected(t / "w.egg", ArchiveFormat::Egg), {});
        if (cases[i].code.empty()) {
            ASSERT_TRUE(c) << c.error().message();
            EXPECT_EQ(c->entries.size(), cases[i].entries);
            continue;
        }
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().code(), cases[i].code) << c.error().message();
        // The expected text only has to appear somewhere in the message; an empty text matches any
        // message.
        EXPECT_NE(c.error().message().find(cases[i].text), std::string::npos) << c.error().message();
    }

    // A name record may declare more bytes than the file holds.
    std::string huge = egg_test::archive_bytes(of({file("n", "1")}));
    const std::size_t name_at = huge.find(egg_test::u32(0x0A8591AC));
    // Setting the width byte to 1 switches the name size to 4 bytes, and the next line puts
    // 0xFFFFFFF0 in place of the 2-byte size. The record then declares far more name bytes than
    // the file has, and opening must fail as Corrupt.
    huge[name_at + 4] = 1;  // 4-byte size
    huge.replace(name_at + 5, 2, egg_test::u32(0xFFFFFFF0));
    write_file(t / "huge.egg", huge);
    auto h = open_egg(t / "huge.egg");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), ArchiveError::Kind::Corrupt);

    // An AES-128 record that declares 11 bytes but holds 20.
    Entry aes = file("aes.txt", "secret data");
    aes.cipher = Cipher::Aes128;
    aes.password = "pw";
    // The declared encryption size disagrees with what the record actually holds. The reader is
    // expected to keep all 20 bytes and still decrypt the entry correctly.
    aes.declared_encryption_size = 11 + 1;
    write_file(t / "aes.egg", egg_test::archive_bytes(of({aes})));
    auto opened = open_egg(t / "aes.egg");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->entries[0].encryption->data.size(), 20u);
    auto run = extract(t / "aes.egg", t / "aes", "pw");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(read_file(t / "aes" / "aes.txt"), "secret data");
}

TEST(EggOpen, ListingReadsTheHeadersNotTheData) {
    // 100 stored entries of 2 MiB each; their data are holes in the file.
    TempDir t;
    constexpr std::size_t kEntries = 100;
    // 2 << 20 = 2,097,152 bytes, or 2 MiB per entry and 200 MiB in all.
    constexpr std::size_t kData = std::size_t{2} << 20;
    const std::string zeros(kData, '\0');
    {
        std::ofstream out(t / "big.egg", std::ios::binary);
        out << egg_test::volume_header(0x1234) << egg_test::kEnd;
        for (std::size_t i = 0; i < kEntries; ++i) {
            // Data is left empty while stored, unpacked and size say 2 MiB of zeros, so the record
            // headers declare the full size.
            Entry e = file(fmt::format("file{:03}.bin", i), "", egg_test::Store);
            e.blocks[0].stored = zeros;
            e.blocks[0].unpacked = kData;
            e.size = kData;
            // File ids start at 1.
            const std::string bytes = egg_test::entry_bytes(e, static_cast<std::uint32_t>(i + 1));
            // Writes the entry bytes without their last kData bytes, which are the stored zeros,
            // then seeks past that many bytes. The file system leaves a hole there that reads back
            // as zeros. This relies on the stored data being the tail of entry_bytes.
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() - kData));
            out.seekp(static_cast<std::streamoff>(kData), std::ios::cur);
        }
        out << egg_test::kEnd;
    }
    // Reads are counted for the whole process, so the difference covers only the catalog build.
    // Staying under 1 MiB with 200 MiB of data in the file shows the listing seeks past entry data
    // instead of reading it.
    const std::uint64_t before = testing::bytes_read_by_process();
    auto c = build_catalog(detected(t / "big.egg", ArchiveFormat::Egg), {});
    const std::uint64_t read = testing::bytes_read_by_process() - before;
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->entries.size(), kEntries);
    EXPECT_LT(read, std::uint64_t{1} << 20);
}

TEST(EggOpen, VolumeChainsFoundById) {
    TempDir t;
    const std::string data = bytes_of(20000, 11, false);
    Archive whole = of({file("big.bin", data, egg_test::Store), file("after.txt", "after")});
    const std::string joined = egg_test::archive_bytes(whole);
    // Length of the volume header plus its end marker, so joined.substr(body) is just the entry
    // bytes that the volumes share between them.
    const std::size_t body = egg_test::volume_header(1).size() + egg_test::kEnd.size();
    // Three volumes: the first holds the headers, the others a header block
    // with their split record, then their part of the entries.
    const auto volume = [&](std::uint32_t id, std::uint32_t prev, std::uint32_t next, std::string part, bool first) {
        std::string v = egg_test::volume_header(id) + egg_test::field(0x24F5A262, 0, egg_test::u32(prev) + egg_test::u32(next)) +
                        egg_test::kEnd;
        (void)first;
        return v + part;
    };
    const std::string entries = joined.substr(body);
    fs::create_directories(t / "set");
    // The cuts at 5000 and 13000 fall inside the 20000 bytes of big.bin. The later volumes are
    // named x.bin and y.dat, which follow no naming scheme, so the reader has to find them by
    // their ids among the files in the folder.
    write_file(t / "set" / "a.egg", volume(100, 0, 200, entries.substr(0, 5000), true));
    write_file(t / "set" / "x.bin", volume(200, 100, 300, entries.substr(5000, 8000), false));
    write_file(t / "set" / "y.dat", volume(300, 200, 0, entries.substr(13000), false));
    fs::create_directories(t / "set" / "sub");  // folders are passed over
    auto run = extract(t / "set" / "a.egg", t / "out");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->issues.empty());
    EXPECT_EQ(read_file(t / "out" / "big.bin"), data);
    EXPECT_EQ(read_file(t / "out" / "after.txt"), "after");
    auto opened = open_egg(t / "set" / "a.egg");
    ASSERT_TRUE(opened);
    // An archive whose volumes link onward is reported as split.
    EXPECT_TRUE(opened->split);

    // A chain that loops back, and a missing volume.
    write_file(t / "loop" / "a.egg", volume(1, 0, 2, entries.substr(0, 100), true));
    write_file(t / "loop" / "b.egg", volume(2, 1, 1, "", false));
    auto loop = list_archive(t / "loop" / "a.egg", {});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().code(), "corrupt");
    EXPECT_NE(loop.error().message().find("corrupted file"), std::string::npos);

    // Next id 42 matches no file in the folder; the message prints the id as 0x%08x, giving
    // 0x0000002a.
    write_file(t / "missing" / "a.egg", volume(1, 0, 42, entries, true));
    auto missing = list_archive(t / "missing" / "a.egg", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "not-found");
    EXPECT_EQ(missing.error().io_error().text, "split volume with ID 0x0000002a not found");

    // A last volume (next id 0) opens as a single file.
    write_file(t / "last.egg", volume(5, 4, 0, entries + egg_test::kEnd, true));
    auto last = open_egg(t / "last.egg");
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_FALSE(last->split);

    // A later volume opens its whole chain, found back by id. With the start
    // gone, the missing volume is named: by the set's naming where the names
    // follow it, else as the one before the earliest volume there.
    auto from_second = extract(t / "set" / "x.bin", t / "out2");
    ASSERT_TRUE(from_second) << from_second.error().message();
    EXPECT_EQ(tree_contents(t / "out2"), tree_contents(t / "out"));
    fs::remove(t / "set" / "a.egg");
    // With a.egg removed, walking back from y.dat goes 300, then 200, and then cannot find 100.
    // The error names x.bin, the earliest volume still present.
    auto lost = list_archive(t / "set" / "y.dat", {});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "a split volume is missing: the volume before " + (t / "set" / "x.bin").string());
    // Names of the form Doc.volN.egg let the reader work out the missing first volume as
    // Doc.vol1.egg, whichever later volume is given.
    write_file(t / "named" / "Doc.vol2.egg", volume(200, 100, 300, entries.substr(5000, 8000), false));
    write_file(t / "named" / "Doc.vol3.egg", volume(300, 200, 0, entries.substr(13000), false));
    for (const char* given : {"Doc.vol2.egg", "Doc.vol3.egg"}) {
        auto named = list_archive(t / "named" / given, {});
        ASSERT_FALSE(named) << given;
        EXPECT_TRUE(named.error().is(ArchiveError::Kind::MissingVolume)) << named.error().message();
        EXPECT_EQ(named.error().text(), (t / "named" / "Doc.vol1.egg").string());
    }
}

// ---------------------------------------------------------------------------
// Extraction
// ---------------------------------------------------------------------------

TEST(EggExtract, EveryMethodNonSolidAndSolid) {
    // One archive of each kind is built per method, including Bzip2 and Azo, which the shared
    // samples do not use.
    const std::vector<std::uint8_t> methods = {egg_test::Store, egg_test::Deflate, egg_test::Bzip2, egg_test::Lzma,
                                               egg_test::Azo};
    for (std::uint8_t m : methods) {
        SCOPED_TRACE(static_cast<int>(m));
        TempDir t;
        // Non-solid: one file per method, a Store-then-<method> entry.
        Entry mixed;
        mixed.name = "sub/mixed.bin";
        // The trailing braces leave the block's remaining fields at the writer's defaults.
        mixed.blocks = {Block{egg_test::Store, bytes_of(5000, 1, false), {}, {}, {}},
                        Block{m, bytes_of(7000, 2, true), {}, {}, {}}};
        // An entry with no blocks and the default size must extract as an empty file.
        Entry empty;
        empty.name = "empty.txt";
        write_file(t / "n.egg", egg_test::archive_bytes(of({file("one.txt", bytes_of(3000, 3, true), m), mixed, empty})));
        auto run = extract(t / "n.egg", t / "n");
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_TRUE(run->issues.empty()) << run->issues.front().message;
        EXPECT_EQ(read_file(t / "n" / "one.txt"), bytes_of(3000, 3, true));
        EXPECT_EQ(read_file(t / "n" / "sub" / "mixed.bin"), mixed.blocks[0].data + mixed.blocks[1].data);
        EXPECT_EQ(read_file(t / "n" / "empty.txt"), "");
        // Extracted files take the writer's default Windows time as their modification time.
        EXPECT_EQ(testing::mtime_of(t / "n" / "one.txt"), windows_time_to_unix(132000000000000000ULL));

        // Solid, with empty files in front, between and after.
        const std::vector<std::pair<std::string, std::string>> files = {
            {"e1", ""}, {"dir/", ""}, {"dir/a", bytes_of(4000, 4, true)}, {"e2", ""}, {"b", bytes_of(6000, 5, false)},
            {"e3", ""}};
        write_file(t / "s.egg", egg_test::solid_archive_bytes(m, files));
        auto catalog = list_archive(t / "s.egg", {});
        ASSERT_TRUE(catalog);
        EXPECT_TRUE(catalog->solid);
        auto solid = extract(t / "s.egg", t / "s");
        ASSERT_TRUE(solid) << solid.error().message();
        EXPECT_TRUE(solid->issues.empty()) << solid->issues.front().message;
        EXPECT_EQ(tree_contents(t / "s"), (std::map<std::string, std::string>{{"e1", ""},
                                                                              {"dir/", ""},
                                                                              {"dir/a", files[2].second},
                                                                              {"e2", ""},
                                                                              {"b", files[4].second},
                                                                              {"e3", ""}}));
        auto tested = test(t / "s.egg");
        ASSERT_TRUE(tested);
        EXPECT_TRUE(tested->issues.empty());
        // Five files: the folder "dir/" is not counted.
        EXPECT_EQ(tested->files, 5u);

        // --only one file of the solid archive writes just it.
        auto only = extract(t / "s.egg", t / "only", std::nullopt, std::vector<std::string>{"b"});
        ASSERT_TRUE(only) << only.error().message();
        EXPECT_EQ(tree_contents(t / "only"), (std::map<std::string, std::string>{{"b", files[4].second}}));
    }
}

// An entry of several AZO blocks decodes the same whatever the thread count
// (blocks in flight follow it and the memory budget).
TEST(EggExtract, AzoBlocksDecodeAlikeForEveryThreadCount) {
    TempDir t;
    const std::string data = bytes_of(300000, 7, true);
    Block b;
    b.method = egg_test::Azo;
    b.data = data;
    // A block size of 50000 splits the 300000 bytes into six AZO blocks.
    azo_testing::StreamOptions small_blocks;
    small_blocks.block_size = 50000;
    const auto stream =
        azo_testing::make_stream(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), small_blocks);
    // The hand-made stream replaces the writer's own compression of the data, so the entry holds
    // the multi-block stream.
    b.stored = std::string(stream.begin(), stream.end());
    Entry e;
    e.name = "blocks.txt";
    e.blocks.push_back(b);
    write_file(t / "a.egg", egg_test::archive_bytes(of({e})));
    // One thread decodes blocks in turn; four threads may decode several blocks at once, and the
    // output must be the same.
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        ExtractOptions o = ExtractOptions::for_extract_command(t / fmt::format("out{}", threads));
        o.threads = threads;
        auto run = extract_archive(t / "a.egg", o, std::make_shared<ProgressContext>());
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_TRUE(run->issues.empty()) << run->issues.front().message;
        EXPECT_EQ(read_file(t / fmt::format("out{}", threads) / "blocks.txt"), data);
    }
    auto tested = test(t / "a.egg");
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_TRUE(tested->issues.empty());
}

TEST(EggExtract, DamagedAndHostileEntries) {
    TempDir t;
    struct Case {
        Entry entry;
        std::string code;
        std::string text;
    };
    Entry traversal = file("../x", "x");
    Entry method7 = file("m7", "abc");
    method7.blocks[0].method = 7;
    method7.blocks[0].stored = "abc";
    // Declares one byte of data but has no blocks to hold it.
    Entry no_blocks;
    no_blocks.name = "nb";
    no_blocks.size = 1;
    Entry store_over = file("so", "abcd", egg_test::Store);
    // A 4-byte Store block that declares only 3 unpacked bytes.
    store_over.blocks[0].unpacked = 3;
    Entry bad_crc = file("crc", "data");
    // A CRC the data cannot have; this is expected to show as a "checksum" issue.
    bad_crc.blocks[0].crc = 0x1234;
    Entry lzma_small = file("lz", "x", egg_test::Lzma);
    // Eight bytes are not enough for an LZMA header.
    lzma_small.blocks[0].stored = "12345678";
    const auto azo = [](std::string stored) {
        Entry e = file("azo", "payload", egg_test::Azo);
        e.blocks[0].stored = std::move(stored);
        return e;
    };
    // Big-endian 32-bit encoding, for example be(7) gives the bytes 00 00 00 07.
    const auto be = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // An AZO block header: unpacked size, packed size, then the two XORed (7 ^ 7 = 0), followed by
    // 7 bytes. Equal sizes mean the bytes are kept uncoded, as the "coded, not stored" check
    // further down relies on.
    const std::string stored_block = be(7) + be(7) + be(0) + "payload";
    // Streams that end before the declared size, their CRC that of what they
    // give; and blocks that add up to less than the entry's size.
    const auto short_data = [](std::uint8_t method) {
        Entry e = file("short", "ab", method);
        e.blocks[0].unpacked = 10;
        e.size = 10;
        return e;
    };
    // Here the block is correct but the entry alone declares 10 bytes.
    Entry short_entry = file("short", "ab");
    short_entry.size = 10;
    // The AZO cases: a block with no closing run of three zero words gives a truncated header. A
    // stream whose first byte is '2' (byte 50) has an unsupported version. A block that declares
    // 0x10000001 = 268435457 bytes is over the size limit.
    const std::vector<Case> cases = {
        {short_data(egg_test::Store), "corrupt", "the data ends before its declared size"},
        {short_data(egg_test::Deflate), "corrupt", "the data ends before its declared size"},
        {short_data(egg_test::Bzip2), "corrupt", "the data ends before its declared size"},
        {short_data(egg_test::Azo), "corrupt", "the data ends before its declared size"},
        {short_entry, "corrupt", "the data ends before its declared size"},
        {traversal, "corrupt", "path traversal: ../x"},
        {method7, "unsupported-method", "EGG method 7"},
        {no_blocks, "corrupt", "corrupted file"},
        {store_over, "corrupt", "decompressed output exceeds declared uncompressed size"},
        {bad_crc, "checksum", ""},
        {lzma_small, "corrupt", "LZMA failed: block too small for LZMA header"},
        {azo("11" + stored_block), "corrupt", "AZO failed: AZO error: truncated block header"},
        {azo("21" + stored_block + be(0) + be(0) + be(0)), "corrupt", "AZO failed: AZO error: unsupported AZO version: 50"},
        {azo(std::string("1\0", 2) + be(0x10000001) + be(3) + be(0x10000001 ^ 3) + "abc" + be(0) + be(0) + be(0)), "corrupt",
         "AZO failed: AZO error: block size 268435457 exceeds limit"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Each hostile entry is followed by a sound one. The run must succeed with exactly one
        // issue, and the sound file must still be written.
        write_file(t / "h.egg", egg_test::archive_bytes(of({cases[i].entry, file("ok.txt", "fine")})));
        // The output is cleared so each case starts from an empty tree.
        fs::remove_all(t / "d");
        auto run = extract(t / "h.egg", t / "d" / "out");
        ASSERT_TRUE(run) << run.error().message();
        ASSERT_EQ(run->issues.size(), 1u);
        EXPECT_EQ(run->issues[0].code, cases[i].code) << run->issues[0].message;
        EXPECT_NE(run->issues[0].message.find(cases[i].text), std::string::npos) << run->issues[0].message;
        // Only the output folder and ok.txt may exist, so a failed entry leaves no partial file
        // behind.
        EXPECT_EQ(tree_contents(t / "d"), (std::map<std::string, std::string>{{"out/", ""}, {"out/ok.txt", "fine"}}));
    }
    // A spare byte after a coded AZO block; the coded block from the encoder.
    const std::string text = bytes_of(3000, 9, true);
    std::string stream = egg_test::compress(egg_test::Azo, text);
    // The stream starts with a 2-byte header, so the unpacked size is at bytes 2–5 and the packed
    // size, read here big-endian, at bytes 6–9.
    const std::uint32_t c = static_cast<std::uint32_t>(static_cast<unsigned char>(stream[6])) << 24 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(stream[7])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(stream[8])) << 8 |
                            static_cast<unsigned char>(stream[9]);
    ASSERT_NE(c, text.size());  // coded, not stored
    // Rebuilds the single block so its packed size is c + 1, with the XOR field recomputed. Then
    // come the c coded bytes from offset 14, one extra zero byte, and the closing zero words. The
    // decoder must not accept the spare byte.
    std::string spare = stream.substr(0, 2) + be(3000) + be(c + 1) + be(3000 ^ (c + 1)) + stream.substr(14, c) + std::string(1, '\0') +
                        be(0) + be(0) + be(0);
    write_file(t / "spare.egg", egg_test::archive_bytes(of({azo(spare), file("ok.txt", "fine")})));
    auto tested = test(t / "spare.egg");
    ASSERT_TRUE(tested);
    ASSERT_EQ(tested->issues.size(), 1u);
    EXPECT_NE(tested->issues[0].message.find("AZO failed: AZO error: "), std::string::npos);
    // Only ok.txt counts as a tested file.
    EXPECT_EQ(tested->files, 1u);
}

TEST(EggExtract, SolidFailuresLeaveNothing) {
    TempDir t;
    const std::vector<std::pair<std::string, std::string>> files = {{"a", bytes_of(3000, 1, true)},
                                                                    {"b", bytes_of(3000, 2, true)}};
    std::string bytes = egg_test::solid_archive_bytes(egg_test::Deflate, files);
    // The second block's CRC-32 field.
    const std::size_t second = bytes.rfind(egg_test::u32(0x02B50C13));
    bytes[second + 4 + 10] ^= 1;
    write_file(t / "crc.egg", bytes);
    // Only "a" is selected. Even so, the damage in b's block must be caught and nothing at all
    // written, "a" included.
    auto run = extract(t / "crc.egg", t / "crc", std::nullopt, std::vector<std::string>{"a"});
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->issues.size(), 1u);
    EXPECT_NE(run->issues[0].message.find("solid block CRC mismatch"), std::string::npos) << run->issues[0].message;
    EXPECT_TRUE(tree_contents(t / "crc").empty());

    const std::vector<std::pair<std::string, std::string>> unsafe = {{"a", "aaa"}, {"../evil", "bbb"}};
    write_file(t / "unsafe.egg", egg_test::solid_archive_bytes(egg_test::Store, unsafe));
    // One refused path stops the whole solid run before anything is written, including the
    // selected entry "a".
    auto refused = extract(t / "unsafe.egg", t / "unsafe", std::nullopt, std::vector<std::string>{"a"});
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->issues.size(), 1u);
    EXPECT_NE(refused->issues[0].message.find("path traversal: ../evil"), std::string::npos);
    EXPECT_TRUE(tree_contents(t / "unsafe").empty());
    EXPECT_FALSE(fs::exists(t / "evil"));
}

// ---------------------------------------------------------------------------
// Ciphers
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    // Reads two hex digits at a time, so "0f1e" gives {0x0F, 0x1E}; an odd digit at the end is
    // dropped.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(EggCipher, LeaVectorsAndCountersInPieces) {
    struct Vector {
        const char* key;
        std::uint8_t first_plain;
        const char* cipher;
    };
    // A 128-bit and a 256-bit key. The plaintext is 16 consecutive byte values starting at
    // first_plain, for example 0x10 to 0x1F.
    for (const Vector& v : {Vector{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", 0x10, "9fc84e3528c6c6185532c7a704648bfd"},
                            Vector{"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", 0x30,
                                   "d651aff647b189c13a8900ca27f9e197"}}) {
        codecs::Lea lea(hex(v.key));
        std::array<std::uint8_t, 16> in{}, out{};
        for (int i = 0; i < 16; ++i) in[i] = static_cast<std::uint8_t>(v.first_plain + i);
        lea.encrypt_block(in.data(), out.data());
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), hex(v.cipher));
    }
    // Pieces of any size give the stream of one call, past the counters'
    // first carries (AES past block 255, LEA past 256).
    const std::vector<std::uint8_t> key(16, 0x42);
    // 300 × 16 + 5 = 4805 bytes: 300 full blocks and a 5-byte tail, which takes both counters past
    // their first carries.
    const std::vector<std::uint8_t> data = testing::pseudo_random_bytes(300 * 16 + 5, 12);
    for (auto make : {&make_aes_ctr, &make_lea_ctr}) {
        std::vector<std::uint8_t> whole = data;
        make(key)->decrypt(whole);
        // Pieces smaller than, equal to and larger than a 16-byte block, and 8192, which covers
        // all the data in one call. The decryptor must carry its position within a block from one
        // call to the next.
        for (std::size_t piece : {1, 15, 16, 17, 8192}) {
            std::vector<std::uint8_t> parts = data;
            auto d = make(key);
            for (std::size_t at = 0; at < parts.size(); at += piece)
                d->decrypt(std::span(parts).subspan(at, std::min(piece, parts.size() - at)));
            EXPECT_EQ(parts, whole) << piece;
        }
    }
    // The counters' starting values: AES counter 1 (little-endian), LEA 0.
    std::vector<std::uint8_t> zeros(16, 0);
    // Decrypting zeros with the counter at 0 gives the first keystream block, which must equal LEA
    // applied directly to an all-zero block.
    make_lea_ctr(key)->decrypt(zeros);
    std::array<std::uint8_t, 16> block0{}, expected{};
    codecs::Lea(key).encrypt_block(block0.data(), expected.data());
    EXPECT_EQ(zeros, std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST(EggCipher, EveryCipherOverEveryMethod) {
    // A Hangul password, so the password goes through as non-ASCII bytes.
    const std::string hangul = "비밀번호";
    for (Cipher c : {Cipher::ZipCrypto, Cipher::Aes128, Cipher::Aes256, Cipher::Lea128, Cipher::Lea256}) {
        SCOPED_TRACE(static_cast<int>(c));
        TempDir t;
        Archive a;
        for (std::uint8_t m : {egg_test::Store, egg_test::Deflate, egg_test::Bzip2, egg_test::Lzma, egg_test::Azo}) {
            Entry e;
            e.name = "f" + std::to_string(m);
            // Over 4096 bytes in two blocks of different methods.
            e.blocks = {Block{m, bytes_of(4500, m, true), {}, {}, {}}, Block{egg_test::Store, "tail", {}, {}, {}}};
            e.cipher = c;
            e.password = hangul;
            e.with_mac = m != egg_test::Store;  // AES and LEA also without the code
            a.entries.push_back(e);
        }
        write_file(t / "c.egg", egg_test::archive_bytes(a));
        auto run = extract(t / "c.egg", t / "out", hangul);
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_TRUE(run->issues.empty()) << run->issues.front().message;
        for (const Entry& e : a.entries) EXPECT_EQ(read_file(t / "out" / e.name), e.blocks[0].data + "tail") << e.name;
        // A wrong password fails the test as a whole, with the kind WrongPassword.
        auto wrong = test(t / "c.egg", "wrong");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind(), ArchiveError::Kind::WrongPassword);
    }
}

TEST(EggCipher, SolidEncryptedArchives) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a", bytes_of(5000, 1, true)}, {"b", bytes_of(7000, 2, true)}, {"c", bytes_of(100, 3, true)}};
    // One cipher of each family; only ZipCrypto has no authentication code.
    for (Cipher c : {Cipher::ZipCrypto, Cipher::Aes256, Cipher::Lea128}) {
        SCOPED_TRACE(static_cast<int>(c));
        TempDir t;
        std::string bytes = egg_test::solid_archive_bytes(egg_test::Deflate, files, c, "pw");
        write_file(t / "s.egg", bytes);
        auto run = extract(t / "s.egg", t / "out", "pw");
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_TRUE(run->issues.empty()) << run->issues.front().message;
        EXPECT_EQ(tree_contents(t / "out"), (std::map<std::string, std::string>(files.begin(), files.end())));
        auto wrong = extract(t / "s.egg", t / "wrong", "nope");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind(), ArchiveError::Kind::WrongPassword);
        // The damage check below needs authentication, so ZipCrypto stops here.
        if (c == Cipher::ZipCrypto) continue;
        // A damaged authenticated entry stops the solid stream before any
        // file is written.
        const std::size_t last_block = bytes.rfind(egg_test::u32(0x02B50C13));
        // 22 bytes past the last block's signature is the first byte of its data, the same offset
        // the next test uses.
        bytes[last_block + 22] ^= 1;
        write_file(t / "d.egg", bytes);
        auto damaged = extract(t / "d.egg", t / "d", "pw");
        ASSERT_TRUE(damaged) << damaged.error().message();
        ASSERT_EQ(damaged->issues.size(), 1u);
        EXPECT_EQ(damaged->issues[0].code, "checksum");
        // The checksum failure is reported as an issue, and no file of the solid stream is
        // written.
        EXPECT_TRUE(tree_contents(t / "d").empty());
    }
}

TEST(EggCipher, DamagedAuthenticatedEntryIsAChecksumIssue) {
    TempDir t;
    Archive a;
    for (const char* n : {"a", "b", "c"}) {
        // The data seed is the character code of the name, so each entry holds different bytes.
        Entry e = file(n, bytes_of(2000, static_cast<std::uint32_t>(n[0]), true));
        e.cipher = Cipher::Aes256;
        e.password = "pw";
        a.entries.push_back(e);
    }
    std::string bytes = egg_test::archive_bytes(a);
    // A ciphertext byte of the middle entry.
    const std::size_t second_entry = bytes.find(egg_test::u32(0x0A8590E3), bytes.find(egg_test::u32(0x0A8590E3)) + 4);
    const std::size_t block = bytes.find(egg_test::u32(0x02B50C13), second_entry);
    ASSERT_NE(block, std::string::npos);
    // Ten bytes into the block data; flipping bit 0x40 there must make authentication fail.
    bytes[block + 22 + 10] ^= 0x40;
    write_file(t / "d.egg", bytes);
    auto run = extract(t / "d.egg", t / "out", "pw");
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->issues.size(), 1u);
    // Only "b" fails, and the entries on either side of it still extract.
    EXPECT_EQ(run->issues[0].path, "b");
    EXPECT_EQ(run->issues[0].code, "checksum");
    EXPECT_TRUE(fs::exists(t / "out" / "a"));
    EXPECT_FALSE(fs::exists(t / "out" / "b"));
    EXPECT_TRUE(fs::exists(t / "out" / "c"));

    // An encrypted entry that is not selected still proves the password.
    Archive mixed = of({file("plain.txt", "p"), a.entries[0]});
    write_file(t / "m.egg", egg_test::archive_bytes(mixed));
    // Only plain.txt is selected, yet the encrypted entry still checks the password. A wrong one
    // fails the whole run and writes nothing.
    auto unselected = extract(t / "m.egg", t / "m", "nope", std::vector<std::string>{"plain.txt"});
    ASSERT_FALSE(unselected);
    EXPECT_EQ(unselected.error().kind(), ArchiveError::Kind::WrongPassword);
    EXPECT_TRUE(tree_contents(t / "m").empty());
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

TEST(EggPaths, SafeJoinSelectionAndErrors) {
    const fs::path out = "/out";
    // "." parts are dropped and backslashes count as separators.
    EXPECT_EQ(*safe_join(out, "a/./b\\c.txt"), fs::path("/out/a/b/c.txt"));
    // "1:" is not a drive letter, because a digit is not a letter.
    EXPECT_EQ(*safe_join(out, "1:x"), fs::path("/out/1:x"));  // no drive letter
    for (const char* bad : {"../x", "a/../x", "/x", "\\x", "C:x", "C:\\x", "\\\\server\\share\\x", "\\\\?\\C:\\x"}) {
        auto r = safe_join(out, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), EggError::Kind::PathTraversal) << bad;
        EXPECT_EQ(r.error().message(), std::string("path traversal: ") + bad);
    }
    // A name that joins to nothing is reported as Corrupted rather than as traversal.
    for (const char* none : {"", ".", "./"}) {
        auto r = safe_join(out, none);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EggError::Kind::Corrupted);
    }
    // Matches whole leading path parts with or without a trailing slash, and is case-sensitive, so
    // "docs" does not match "docs2/..." or "Docs".
    EXPECT_TRUE(selection_matches("docs/a.txt", "docs/"));
    EXPECT_TRUE(selection_matches("docs/a.txt", "docs"));
    EXPECT_FALSE(selection_matches("docs2/a.txt", "docs"));
    EXPECT_FALSE(selection_matches("Docs", "docs"));
    // The set of names answers as selection_matches does over every name.
    const std::vector<std::string> chosen = {"docs/", "a/b", "x.txt", "deep/er/"};
    // NameCover answers for the whole chosen list at once. Every probe, empty and absolute ones
    // included, must agree with trying selection_matches against each chosen name in turn.
    const NameCover cover(chosen);
    for (const char* entry : {"docs", "docs/a.txt", "docs2/a.txt", "Docs", "a", "a/b", "a/b/c/d", "a/bc", "x.txt",
                              "x.txt2", "y/x.txt", "deep", "deep/er", "deep/er/f", "/docs/a", ""}) {
        const bool any = std::any_of(chosen.begin(), chosen.end(),
                                     [&](const std::string& s) { return selection_matches(entry, s); });
        EXPECT_EQ(cover.covers(entry), any) << entry;
    }

    // The message prints both CRCs as eight lowercase hex digits.
    EXPECT_EQ(EggError::crc_mismatch(0xAB, 0x1234).message(), "CRC mismatch: expected 000000ab, got 00001234");
    EXPECT_EQ(egg_error_to_archive_error(EggError::crc_mismatch(1, 2)), ArchiveError::checksum({}));
    EXPECT_EQ(egg_error_to_archive_error(EggError::number(EggError::Kind::UnknownCompression, 9)).message(),
              ArchiveError::unsupported_method("EGG method 9").message());
    // A failed HMAC is reported as a wrong password.
    EXPECT_EQ(egg_error_to_archive_error(EggError::make(EggError::Kind::HmacMismatch)).kind(),
              ArchiveError::Kind::WrongPassword);

    // Times before 1970 are left alone.
    TempDir t;
    write_file(t / "f", "x");
    const auto before = testing::mtime_of(t / "f");
    // 116444736000000000 is 11644473600 seconds × 10^7 ticks, which is 1970 in Windows time. Both
    // 0 and one tick before 1970 must leave the file's time unchanged.
    set_egg_modified_time(t / "f", 0);
    set_egg_modified_time(t / "f", 116444736000000000ULL - 1);
    EXPECT_EQ(testing::mtime_of(t / "f"), before);
}

TEST(EggStreams, SplitterAndBoundedWriter) {
    TempDir t;
    std::vector<EggEntry> entries(3);
    entries[0].name = "a";
    entries[1].name = "b";
    entries[2].name = "c";
    const std::string a = "hello", b = "world!";
    const auto crc = [](std::string_view s) { return egg_test::crc32_of(s); };
    // Views a string's bytes as the byte span that write_all takes.
    const auto span_of = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    // Blocks cut across the entries: "hel" | "loworld!" ; c is empty.
    const std::vector<SolidSplitter::Block> blocks = {{3, crc("hel")}, {0, 0}, {8, crc("loworld!")}};
    {
        // Each pair gives an entry index and its size: 5 for "hello", 6 for "world!", 0 for c.
        SolidSplitter s({{0, 5}, {1, 6}, {2, 0}}, blocks, entries, t / "ok", std::nullopt);
        ASSERT_TRUE(s.write_all(span_of(a + b)));
        ASSERT_TRUE(s.finish());
        EXPECT_EQ(tree_contents(t / "ok"), (std::map<std::string, std::string>{{"a", a}, {"b", b}, {"c", ""}}));
    }
    {
        SolidSplitter s({{0, 5}, {1, 6}}, blocks, entries, t / "more", std::nullopt);
        // One byte more than the 5 + 6 the entries declare.
        auto w = s.write_all(span_of(a + b + "x"));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().text, "solid output exceeds declared uncompressed size");
    }
    {
        // The entries now add up to 12 bytes, matching the 12 written, but the blocks hold only
        // 11.
        SolidSplitter s({{0, 5}, {1, 7}}, blocks, entries, t / "blocks", std::nullopt);
        auto w = s.write_all(span_of(a + b + "x"));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().text, "solid output exceeds declared block size");
    }
    {
        // A damaged byte in an unselected entry is still caught.
        SolidSplitter s({{0, 5}, {1, 6}}, blocks, entries, t / "sel", std::vector<std::string>{"b"});
        // Selecting only "b" still checks the CRC of the first block, which lies in a's part of
        // the stream.
        auto w = s.write_all(span_of("hEl" + std::string("loworld!")));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().text, "solid block CRC mismatch");
    }
    {
        SolidSplitter s({{0, 5}, {1, 6}}, blocks, entries, t / "short", std::nullopt);
        // Writing only the first 5 of the 11 bytes is accepted, but finish must report the missing
        // data as Corrupted.
        ASSERT_TRUE(s.write_all(span_of(a)));
        auto f = s.finish();
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().kind(), EggError::Kind::Corrupted);
    }
    std::vector<std::uint8_t> sink;
    VectorWriter inner(sink);
    BoundedWriter bounded(inner, 10);
    // A write that would go past the 10-byte limit is refused whole, and none of it reaches the
    // inner writer.
    EXPECT_FALSE(bounded.write(std::vector<std::uint8_t>(11)));
    EXPECT_TRUE(sink.empty());
    // Exactly 10 bytes fit and are passed on in full.
    EXPECT_EQ(*bounded.write(std::vector<std::uint8_t>(10)), 10u);
}

}  // namespace
}  // namespace varmo
