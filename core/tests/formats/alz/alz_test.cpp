// Tests of ALZ reading, listing, extraction and test: the shared samples
// made by ALZ tools, archives from the test-side writer (every method and
// size width, ZipCrypto, volume sets) and hostile records.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "extract/extract_fixtures.h"
#include "formats/alz/alz_archive.h"
#include "formats/alz/alz_decode.h"
#include "formats/alz/alz_test_writer.h"
#include "formats/egg/alz_egg_driver.h"
#include "names/codepage.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using alz_test::Entry;
using alz_test::Method;
using testing::detected;
using testing::read_file;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

// Gives n deterministic bytes, text-like or binary, as a string. The same seed and flag always
// give the same content.
std::string bytes_of(std::size_t n, std::uint32_t seed, bool text) {
    auto b = testing::pseudo_random_bytes(n, seed, text);
    return {b.begin(), b.end()};
}

// Builds a writer entry from a name, data and method; every other field keeps the Entry defaults.
Entry make(std::string name, std::string data, Method method = Method::Deflate) {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

// Keeps the output folder beside the result, so a failed extraction can still be checked for what
// it wrote.
struct Run {
    Result<ExtractReport> report;
    fs::path out;
};

// Extracts as the extract command would. Rename is the default overwrite policy, and each run gets
// a fresh progress context.
Run extract(const fs::path& archive, const fs::path& out, std::optional<std::string> password = {},
            OverwritePolicy policy = OverwritePolicy::Rename) {
    ExtractOptions o = ExtractOptions::for_extract_command(out);
    o.password = std::move(password);
    o.overwrite = policy;
    return {extract_archive(archive, o, std::make_shared<ProgressContext>()), out};
}

// Tests the archive under the ALZ format, passing the password when one is given.
Result<TestReport> test(const fs::path& archive, std::optional<std::string> password = {}) {
    OpenOptions o;
    o.password = std::move(password);
    return test_archive(detected(archive, ArchiveFormat::Alz), o, std::make_shared<ProgressContext>());
}

// Checks only the folder's top level for a name that starts with ".varmo-"; rfind at 0 is a prefix
// test. A folder that does not exist counts as having none.
bool leftover_work_folder(const fs::path& dir) {
    if (!fs::exists(dir)) return false;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".varmo-", 0) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Samples made by ALZ tools
// ---------------------------------------------------------------------------

// path -> (size, crc) of the files an expected/*.entries.tsv lists.
std::map<std::string, std::pair<std::uint64_t, std::string>> expected_files(const fs::path& tsv) {
    // Reads the expected list line by line. Blank lines and lines starting with '#' are skipped,
    // and only rows whose second field is "f" with at least four fields are kept, mapping the path
    // to its size and CRC text.
    std::map<std::string, std::pair<std::uint64_t, std::string>> out;
    std::istringstream in(read_file(tsv));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
        if (f.size() < 4 || f[1] != "f") continue;
        // The corpus lists another reader's view of the CP949 extension
        // syllable (a private-use character); CP949 gives 뷁.
        const std::string tail = "테스트.txt";
        // Any path longer than "테스트.txt" that ends with it becomes "뷁테스트.txt", whatever its first
        // characters were. A private-use character followed by "테스트.txt" therefore maps to
        // "뷁테스트.txt".
        std::string path = f[0].size() > tail.size() && f[0].ends_with(tail) ? "뷁" + tail : f[0];
        // stoull throws on a size field that is not a number, which fails the test.
        out[path] = {std::stoull(f[2]), f[3]};
    }
    return out;
}

// Formats the CRC as eight uppercase hex digits, the form the expected lists compare against.
std::string crc_hex(std::string_view data) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", alz_test::crc32_of(data));
    return buf;
}

TEST(AlzSamples, ListExtractAndTestMatchTheExpectedEntries) {
    VARMO_REQUIRE_FIXTURES(fx);
    struct Case {
        const char* file;
        const char* expected;
        const char* password;
        const char* method;  // of hello.txt / test.txt
    };
    // alkegi_zip20 is checked against the alkegi_store list under its password. Its method is
    // null, so the per-entry method check is skipped for it.
    for (const Case& c : {Case{"alkegi_store.alz", "alkegi_store", nullptr, "Store"},
                          Case{"alkegi_low.alz", "alkegi_low", nullptr, "Deflate"},
                          Case{"alkegi_normal.alz", "alkegi_normal", nullptr, "Deflate"},
                          Case{"alkegi_zip20.alz", "alkegi_store", "test1234", nullptr},
                          Case{"eggdotnet_test.alz", "eggdotnet_test", nullptr, "Deflate"}}) {
        SCOPED_TRACE(c.file);
        const fs::path archive = fx / "alz" / c.file;
        const auto want = expected_files(fx / "expected" / (std::string(c.expected) + ".alz.entries.tsv"));
        ASSERT_FALSE(want.empty());

        auto catalog = list_archive(archive, {});
        ASSERT_TRUE(catalog) << catalog.error().message();
        EXPECT_EQ(catalog->format, ArchiveFormat::Alz);
        EXPECT_EQ(catalog->encoding, std::optional<std::string>("CP949"));
        EXPECT_FALSE(catalog->truncated);
        EXPECT_FALSE(catalog->solid);
        // Only the password-protected sample may be listed as encrypted.
        EXPECT_EQ(catalog->encrypted, c.password != nullptr);
        std::map<std::string, std::uint64_t> listed;
        for (const CatalogEntry& e : catalog->entries) {
            if (e.is_dir) continue;
            listed[e.path] = e.size;
            EXPECT_TRUE(e.modified.has_value()) << e.path;
            if (c.method && (e.path == "hello.txt" || e.path == "test.txt")) {
                EXPECT_EQ(e.method, c.method);
            }
        }
        // The counts must match before the sizes are compared. Without that, listed[path] would
        // quietly insert 0 for a missing path.
        ASSERT_EQ(listed.size(), want.size());
        for (const auto& [path, w] : want) EXPECT_EQ(listed[path], w.first) << path;

        TempDir t;
        auto run = extract(archive, t / "out", c.password ? std::optional<std::string>(c.password) : std::nullopt);
        ASSERT_TRUE(run.report) << run.report.error().message();
        EXPECT_TRUE(run.report->issues.empty());
        const auto tree = tree_contents(run.out);
        for (const auto& [path, w] : want) {
            ASSERT_TRUE(tree.count(path)) << path;
            EXPECT_EQ(crc_hex(tree.at(path)), w.second) << path;
        }
        // A successful extraction must leave no work folder behind.
        EXPECT_FALSE(leftover_work_folder(run.out));

        auto tested = test(archive, c.password ? std::optional<std::string>(c.password) : std::nullopt);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        // The test counts exactly the files the expected list names.
        EXPECT_EQ(tested->files, want.size());
    }
}

TEST(AlzSamples, WrongOrMissingPassword) {
    VARMO_REQUIRE_FIXTURES(fx);
    const fs::path archive = fx / "alz" / "alkegi_zip20.alz";
    TempDir t;
    // The plain empty.txt comes first and is written before the wrong
    // password is met.
    auto wrong = extract(archive, t / "wrong", "test12345");
    ASSERT_FALSE(wrong.report);
    EXPECT_EQ(wrong.report.error().kind(), ArchiveError::Kind::WrongPassword);
    const auto tree = tree_contents(wrong.out);
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_TRUE(tree.count("empty.txt"));
    EXPECT_FALSE(leftover_work_folder(wrong.out));

    // With no password, the run stops before anything is written. With a wrong password, empty.txt
    // is already out, and the tree check above pins that difference.
    auto none = extract(archive, t / "none");
    ASSERT_FALSE(none.report);
    EXPECT_EQ(none.report.error().kind(), ArchiveError::Kind::PasswordRequired);
    EXPECT_TRUE(tree_contents(none.out).empty());

    // A wrong password in a test is a whole-run error, not an issue on the entry.
    auto tested = test(archive, "nope");
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().kind(), ArchiveError::Kind::WrongPassword);
}

// The ZipCrypto sample with euckr_content.txt's data damaged and the
// password check byte of hello.txt, which follows it, changed: under the
// right password the run ends in "wrong password" at hello.txt, and the
// test and the extraction (into an empty or an occupied folder) both report
// the earlier entry's failure with it.
TEST(AlzSamples, AWrongPasswordComesWithTheFailuresBeforeIt) {
    VARMO_REQUIRE_FIXTURES(fx);
    const fs::path sample = fx / "alz" / "alkegi_zip20.alz";
    TempDir t;
    std::string bytes = read_file(sample);
    auto opened = open_alz(sample);
    ASSERT_TRUE(opened);
    int damaged = 0;
    for (const AlzEntry& e : opened->entries) {
        // XOR with 0x5A always changes the byte. The counter proves that both named entries were
        // found in the sample.
        if (e.name == "euckr_content.txt") bytes.at(e.data_offset + 8) ^= 0x5A, ++damaged;
        if (e.name == "hello.txt") bytes.at(e.data_offset - 1) ^= 0x5A, ++damaged;
    }
    // Both damaged bytes must have landed before the archive is written.
    ASSERT_EQ(damaged, 2);
    const fs::path archive = t / "damaged.alz";
    write_file(archive, bytes);

    std::optional<TestReport> test_stopped;
    OpenOptions open;
    open.password = "test1234";
    // The callback receives the partial report that exists when the test stops with an error. It
    // is how the entries checked before the wrong password stay visible.
    open.on_test_stopped = [&](const TestReport& r) { test_stopped = r; };
    auto tested = test_archive(detected(archive, ArchiveFormat::Alz), open, std::make_shared<ProgressContext>());
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().kind(), ArchiveError::Kind::WrongPassword);
    ASSERT_TRUE(test_stopped);
    ASSERT_EQ(test_stopped->issues.size(), 1u);
    EXPECT_EQ(test_stopped->issues[0].path, "euckr_content.txt");
    EXPECT_EQ(test_stopped->files, 1u);  // empty.txt

    // The outcome must be the same whether the output folder starts empty or already holds a user
    // file.
    for (bool occupied : {false, true}) {
        SCOPED_TRACE(occupied ? "occupied" : "empty");
        const fs::path out = t / (occupied ? "occupied" : "empty");
        if (occupied) write_file(out / "keep.txt", "kept");
        ExtractOptions o = ExtractOptions::for_extract_command(out);
        o.password = "test1234";
        std::optional<ExtractReport> stopped;
        o.on_stopped = [&](ExtractReport r) { stopped = std::move(r); };
        auto report = extract_archive(archive, o, std::make_shared<ProgressContext>());
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), ArchiveError::Kind::WrongPassword);
        ASSERT_TRUE(stopped);
        ASSERT_EQ(stopped->issues.size(), 1u);
        EXPECT_EQ(stopped->issues[0].path, "euckr_content.txt");
        // Extraction and test must agree on the code of the earlier failure.
        EXPECT_EQ(stopped->issues[0].code, test_stopped->issues[0].code);
        EXPECT_TRUE(tree_contents(out).contains("empty.txt"));
        // The entry whose data failed is not written, while empty.txt, which came before it, is.
        EXPECT_FALSE(tree_contents(out).contains("euckr_content.txt"));
        EXPECT_FALSE(leftover_work_folder(out));
    }
}

// A sample cut between two records, right after its header, or just before
// its end marks: listed as truncated, the test and the extraction report the
// cut, and only the entries before it are written, byte-exact.
TEST(AlzSamples, CutsBetweenRecordsAreReportedAndKeepTheEntriesBefore) {
    VARMO_REQUIRE_FIXTURES(fx);
    const fs::path sample = fx / "alz" / "alkegi_normal.alz";
    auto opened = open_alz(sample);
    ASSERT_TRUE(opened) << opened.error().message();
    const std::vector<AlzEntry> records = opened->entries;
    auto catalog = list_archive(sample, {});
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->entries.size(), records.size());
    ASSERT_GT(records.size(), 4u);
    TempDir t;
    auto whole = extract(sample, t / "whole");
    ASSERT_TRUE(whole.report) << whole.report.error().message();
    const auto whole_tree = tree_contents(whole.out);
    const auto files_of = [](std::map<std::string, std::string> tree) {
        std::erase_if(tree, [](const auto& item) { return item.first.ends_with('/'); });
        return tree;
    };

    const std::string bytes = read_file(sample);
    // Keeping none, half or all of the records gives three cuts. Ten records, for example, would
    // give cuts after 0, 5 and 10 records.
    for (const std::size_t kept : {std::size_t{0}, records.size() / 2, records.size()}) {
        // With no record kept, the cut falls right after the archive header. Otherwise it falls at
        // the end of the last kept record's stored data.
        const std::size_t cut = kept == 0 ? alz_test::kArchiveHeader.size()
                                          : records[kept - 1].data_offset + records[kept - 1].compressed_size;
        SCOPED_TRACE(cut);
        const fs::path dir = t / std::to_string(cut);
        write_file(dir / "cut.alz", bytes.substr(0, cut));

        auto listed = list_archive(dir / "cut.alz", {});
        ASSERT_TRUE(listed) << listed.error().message();
        // Even with every record kept, the end marks are gone, so the listing must still say
        // truncated.
        EXPECT_TRUE(listed->truncated);
        EXPECT_EQ(listed->entries.size(), kept);

        auto run = extract(dir / "cut.alz", dir / "out");
        ASSERT_TRUE(run.report) << run.report.error().message();
        ASSERT_EQ(run.report->issues.size(), 1u);
        // However many records survive, the cut gives exactly one issue about the unexpected end
        // of data.
        EXPECT_NE(run.report->issues[0].message.find("unexpected end of data"), std::string::npos);
        std::map<std::string, std::string> expected;
        std::size_t kept_files = 0;
        // The expected tree holds only the kept files, taken byte for byte from the full
        // extraction.
        for (std::size_t i = 0; i < kept; ++i) {
            const CatalogEntry e = catalog->entries[i];
            if (e.is_dir) continue;
            expected[e.path] = whole_tree.at(e.path);
            ++kept_files;
        }
        // files_of drops the keys ending in '/', so only files are compared.
        EXPECT_EQ(files_of(tree_contents(run.out)), expected);

        auto tested = test(dir / "cut.alz");
        ASSERT_TRUE(tested) << tested.error().message();
        ASSERT_EQ(tested->issues.size(), 1u);
        EXPECT_EQ(tested->issues[0].code, "corrupt");
        EXPECT_EQ(tested->files, kept_files);
    }
}

// ---------------------------------------------------------------------------
// Archives from the test-side writer
// ---------------------------------------------------------------------------

TEST(AlzWriter, EveryMethodAndSizeWidthRoundTrips) {
    const std::string text = bytes_of(250, 1, true);
    const std::string big = bytes_of(260000, 2, true);  // three 100 kB bzip2 blocks
    struct Case {
        Method method;
        std::uint8_t width;
        std::string data;
    };
    std::vector<Case> cases;
    for (Method m : {Method::Store, Method::Deflate, Method::Bzip2}) {
        // Each method gets four size widths plus one large entry, 15 cases in all. Indices 0 to 4
        // are Store, 5 to 9 Deflate and 10 to 14 Bzip2, which the catalog checks below rely on.
        for (std::uint8_t w : {0x10, 0x20, 0x40, 0x80}) cases.push_back({m, w, w == 0x10 ? text.substr(0, 120) : text});
        cases.push_back({m, 0x40, big});
    }
    TempDir t;
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Entry e;
        // The names use backslashes; they come out as "dir/fN.bin" in the tree and in the listing.
        e.name = "dir\\f" + std::to_string(i) + ".bin";
        e.data = cases[i].data;
        e.method = cases[i].method;
        e.width = cases[i].width;
        entries.push_back(e);
    }
    Entry empty;  // W = 0: no method, CRC or sizes
    empty.name = "empty.txt";
    empty.width = 0;
    entries.push_back(empty);
    write_file(t / "a.alz", alz_test::archive_bytes(entries));

    auto run = extract(t / "a.alz", t / "out");
    ASSERT_TRUE(run.report) << run.report.error().message();
    EXPECT_TRUE(run.report->issues.empty()) << run.report->issues.front().message;
    const auto tree = tree_contents(run.out);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(tree.at("dir/f" + std::to_string(i) + ".bin"), cases[i].data) << i;
    EXPECT_EQ(tree.at("empty.txt"), "");
    // Even the sizeless entry keeps its DOS time as the file's modification time.
    EXPECT_EQ(testing::mtime_of(run.out / "empty.txt"), *alz_dos_time_to_system_time(empty.dos_time));

    auto catalog = list_archive(t / "a.alz", {});
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->entries[0].path, "dir/f0.bin");
    EXPECT_EQ(catalog->entries[0].method, "Store");
    EXPECT_EQ(catalog->entries[5].method, "Deflate");
    EXPECT_EQ(catalog->entries[10].method, "Bzip2");
    EXPECT_EQ(catalog->entries.back().method, "Store");
    // The empty entry lists as Store with a CRC of 0.
    EXPECT_EQ(catalog->entries.back().crc, std::optional<std::uint32_t>(0));
}

TEST(AlzWriter, ZipCryptoPasswords) {
    // A Hangul password is EUC-KR; one outside it becomes "&#N;".
    const std::string hangul = "비밀번호";
    const std::string outside = "pw\xF0\x9F\x98\x80";  // U+1F600
    // The dereference assumes the Hangul password has a strict EUC-KR form.
    const std::string hangul_bytes = *encode_euc_kr_strict(hangul);
    struct Case {
        std::string password;  // as typed
        std::string raw;       // as written
        bool from_time;
        Method method;
    };
    // The cases cover plain ASCII, EUC-KR bytes, a character outside EUC-KR written as its decimal
    // code (0x1F600 = 128512), the empty password, and both settings of check_from_time.
    for (const Case& c : {Case{"secret", "secret", false, Method::Deflate}, Case{"secret", "secret", true, Method::Bzip2},
                          Case{hangul, hangul_bytes, false, Method::Store}, Case{outside, "pw&#128512;", true, Method::Deflate},
                          Case{"", "", false, Method::Store}}) {
        SCOPED_TRACE(c.raw);
        TempDir t;
        Entry plain = make("plain.txt", "plain");
        Entry secret = make("secret.txt", bytes_of(5000, 3, true), c.method);
        secret.password = c.raw;
        secret.check_from_time = c.from_time;
        write_file(t / "p.alz", alz_test::archive_bytes({plain, secret}));
        // The password is given as typed; the reader must turn it into the raw bytes the writer
        // stored.
        auto run = extract(t / "p.alz", t / "out", c.password);
        ASSERT_TRUE(run.report) << run.report.error().message();
        EXPECT_TRUE(run.report->issues.empty());
        EXPECT_EQ(read_file(run.out / "secret.txt"), secret.data);

        // The listing needs no password to see encryption. entries[1] is secret.txt, and plain.txt
        // sits at index 0.
        auto catalog = list_archive(t / "p.alz", {});
        ASSERT_TRUE(catalog);
        EXPECT_TRUE(catalog->encrypted);
        EXPECT_TRUE(catalog->entries[1].encrypted);
    }
}

TEST(AlzWriter, VolumeSetWithAnEntryAcrossBothCuts) {
    TempDir t;
    Entry before = make("before.txt", "first", Method::Store);
    Entry across = make("across.bin", bytes_of(3000, 4, false), Method::Store);
    Entry after = make("after.txt", bytes_of(400, 5, true));
    const std::string joined = alz_test::archive_bytes({before, across, after});
    // The name is the last field of the record header, so the offset just past the ten characters
    // of "across.bin" is where its data begins.
    const std::size_t start = joined.find("across.bin") + 10;
    // Cuts 1000 and 2000 bytes into across.bin's 3000 bytes, so its data spans all three parts.
    const auto paths = alz_test::write_volumes(t / "set.alz", joined, {start + 1000, start + 2000});
    ASSERT_EQ(paths.size(), 3u);
    // The parts come in the order set.alz, set.a00, set.a01.
    ASSERT_EQ(paths[2].filename(), "set.a01");

    auto opened = open_alz(t / "set.alz");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->reader.volume_count(), 3u);
    // The reader presents the parts as one stream exactly as long as the unsplit archive.
    EXPECT_EQ(opened->reader.stream_len(), joined.size());

    auto run = extract(t / "set.alz", t / "out");
    ASSERT_TRUE(run.report) << run.report.error().message();
    EXPECT_TRUE(run.report->issues.empty());
    EXPECT_EQ(tree_contents(run.out), (std::map<std::string, std::string>{
                                          {"before.txt", before.data}, {"across.bin", across.data}, {"after.txt", after.data}}));
}

// With the last part of a set gone, the records run out at the end of the
// last present part: the missing part is named, whether the cut falls inside
// an entry's data or between two records, and whether it is listed, tested
// or extracted. A lone .alz cut short stays a truncated archive.
TEST(AlzWriter, AMissingLastPartIsNamed) {
    TempDir t;
    Entry before = make("before.txt", "first", Method::Store);
    Entry across = make("across.bin", bytes_of(3000, 4, false), Method::Store);
    Entry after = make("after.txt", bytes_of(400, 5, true));
    const std::string joined = alz_test::archive_bytes({before, across, after});
    const std::size_t data = joined.find("across.bin") + 10;
    // The next record signature after across.bin's data marks the start of after.txt's record, a
    // cut that falls exactly between two records.
    const std::size_t boundary = joined.find("BLZ\x01", data);
    ASSERT_NE(boundary, std::string::npos);
    int run = 0;
    for (std::size_t cut : {data + 1000, boundary}) {
        SCOPED_TRACE(cut);
        const fs::path dir = t / std::to_string(run++);
        fs::create_directories(dir);
        // The first cut, at data / 2, lies before across.bin's data, so only the second cut
        // differs from case to case.
        const auto paths = alz_test::write_volumes(dir / "set.alz", joined, {data / 2, cut});
        ASSERT_EQ(paths.size(), 3u);
        fs::remove(paths[2]);
        const std::string missing = "a split volume is missing: " + (dir / "set.a01").string();

        auto opened = open_alz(dir / "set.alz");
        // With a part gone, opening fails with the missing file's full path rather than reporting
        // a truncated archive.
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), missing);
        auto listed = list_archive(dir / "set.alz", {});
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().is(ArchiveError::Kind::MissingVolume)) << listed.error().message();
        auto x = extract(dir / "set.alz", dir / "out");
        ASSERT_FALSE(x.report);
        EXPECT_TRUE(x.report.error().is(ArchiveError::Kind::MissingVolume)) << x.report.error().message();
    }
    // The same bytes in a single .alz file with no parts only mark the listing truncated.
    write_file(t / "cut.alz", joined.substr(0, data + 1000));
    auto cut = list_archive(t / "cut.alz", {});
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_TRUE(cut->truncated);
}

// A later part named by itself opens its set from the .alz file; without
// that file the set has lost its start and the .alz is named, unless the
// part holds a whole archive of its own.
TEST(AlzWriter, ALaterPartOpensItsSetOrNamesTheMissingFirst) {
    TempDir t;
    Entry before = make("before.txt", "first", Method::Store);
    Entry across = make("across.bin", bytes_of(3000, 4, false), Method::Store);
    const std::string joined = alz_test::archive_bytes({before, across, make("after.txt", "after")});
    const std::size_t data = joined.find("across.bin") + 10;
    alz_test::write_volumes(t / "set.alz", joined, {data + 1000, data + 2000});
    // Opening the last part goes back to set.alz and reads all three parts and all three entries.
    auto whole = open_alz(t / "set.a01");
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->reader.volume_count(), 3u);
    EXPECT_EQ(whole->entries.size(), 3u);

    fs::remove(t / "set.alz");
    // Without the .alz file, either later part names that file as missing.
    for (const char* given : {"set.a00", "set.a01"}) {
        SCOPED_TRACE(given);
        auto opened = open_alz(t / given);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "a split volume is missing: " + (t / "set.alz").string());
        auto tested = test(t / given);
        ASSERT_FALSE(tested);
        EXPECT_TRUE(tested.error().is(ArchiveError::Kind::MissingVolume)) << tested.error().message();
    }

    // A part that holds a whole archive of its own opens alone, with one entry and no truncation.
    write_file(t / "one.a00", alz_test::archive_bytes({before}));
    auto alone = open_alz(t / "one.a00");
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(alone->entries.size(), 1u);
    EXPECT_FALSE(alone->truncated);
}

TEST(AlzWriter, UnsafeNamesAreRefusedAndTheRestExtracted) {
    TempDir t;
    std::vector<Entry> entries;
    // Three names that leave the output folder (a parent step, a drive and a root) sit beside one
    // ordinary name.
    for (const char* n : {"..\\evil.txt", "C:\\evil.txt", "\\evil.txt", "ok.txt"}) entries.push_back(make(n, "x"));
    write_file(t / "evil.alz", alz_test::archive_bytes(entries));
    auto run = extract(t / "evil.alz", t / "d" / "out");
    ASSERT_TRUE(run.report) << run.report.error().message();
    std::vector<std::string> messages;
    for (const Issue& i : run.report->issues) messages.push_back(i.message);
    ASSERT_EQ(messages.size(), 3u);
    // The messages quote the names with forward slashes, so backslashes are converted before the
    // path check.
    for (const char* n : {"../evil.txt", "C:/evil.txt", "/evil.txt"}) {
        bool found = false;
        for (const auto& m : messages) found |= m.find(std::string("path traversal blocked: ") + n) != std::string::npos;
        EXPECT_TRUE(found) << n;
    }
    // Only the out folder and ok.txt appear under d, so nothing landed beside or above the output.
    EXPECT_EQ(tree_contents(t / "d"), (std::map<std::string, std::string>{{"out/", ""}, {"out/ok.txt", "x"}}));

    // A link inside the folder does not carry an entry out of it.
    Entry through = make("link/escaped.txt", "y");
    fs::create_directories(t / "outside");
    write_file(t / "link.alz", alz_test::archive_bytes({through}));
    auto r = open_alz(t / "link.alz");
    ASSERT_TRUE(r);
    fs::create_directories(t / "work");
    // The symlink points from inside the work folder to a folder outside it.
    fs::create_symlink(t / "outside", t / "work" / "link");
    ProgressContext progress;
    // extract_alz is called directly with the work folder as its destination and returns the
    // failed entries as pairs.
    auto failures = extract_alz(t / "link.alz", t / "work", std::nullopt, std::nullopt, progress);
    ASSERT_TRUE(failures);
    ASSERT_EQ(failures->size(), 1u);
    EXPECT_EQ((*failures)[0].second.text(), "path traversal blocked: link/escaped.txt");
    // The entry must not reach the folder the link points to.
    EXPECT_FALSE(fs::exists(t / "outside" / "escaped.txt"));
}

TEST(AlzWriter, DamagedEntryLeavesTheUsersFileAndNoWorkFolder) {
    TempDir t;
    Entry good = make("good.txt", "good data");
    Entry bad = make("same.txt", "stored bytes", Method::Store);
    std::string bytes = alz_test::archive_bytes({good, bad});
    // XOR 0x20 flips the case of the first stored byte, 's' to 'S', so the stored data no longer
    // matches its CRC.
    bytes[bytes.find("stored bytes")] ^= 0x20;  // one flipped stored byte
    write_file(t / "bad.alz", bytes);
    write_file(t / "out" / "same.txt", "the user's file");

    auto run = extract(t / "bad.alz", t / "out", std::nullopt, OverwritePolicy::Overwrite);
    ASSERT_TRUE(run.report) << run.report.error().message();
    ASSERT_EQ(run.report->issues.size(), 1u);
    EXPECT_EQ(run.report->issues[0].path, "same.txt");
    EXPECT_EQ(run.report->issues[0].code, "checksum");
    // Even under the Overwrite policy, the failed entry leaves the user's existing file untouched.
    EXPECT_EQ(read_file(t / "out" / "same.txt"), "the user's file");
    EXPECT_EQ(read_file(t / "out" / "good.txt"), "good data");
    EXPECT_FALSE(leftover_work_folder(t / "out"));

    auto tested = test(t / "bad.alz");
    ASSERT_TRUE(tested);
    ASSERT_EQ(tested->issues.size(), 1u);
    EXPECT_EQ(tested->issues[0].code, "checksum");
    // The file count holds only entries that passed, here good.txt.
    EXPECT_EQ(tested->files, 1u);

    // Cancelled before the first entry: nothing written, nothing left.
    ExtractOptions o = ExtractOptions::for_extract_command(t / "cancelled");
    auto progress = std::make_shared<ProgressContext>();
    // Cancelling before the run starts gives a Cancelled error and leaves no work folder.
    progress->cancel();
    auto cancelled = extract_archive(t / "bad.alz", o, progress);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ArchiveError::Kind::Cancelled);
    EXPECT_FALSE(leftover_work_folder(t / "cancelled"));
}

TEST(AlzWriter, DecodeFailuresAreEntryIssues) {
    TempDir t;
    struct Case {
        Entry entry;
        const char* code;
        const char* text;
    };
    Entry unknown = make("m7", "abc", Method::Store);
    // Method byte 7 is one no decoder handles, so the entry becomes an unsupported-method issue.
    unknown.method_byte = 7;
    Entry too_long = make("long", bytes_of(40000, 6, false), Method::Store);
    // The entry declares 39999 bytes but holds 40000, so the output runs one byte past its
    // declared size.
    too_long.size = 39999;
    Entry bad_bzip = make("bz", "abc", Method::Bzip2);
    // The first four stored bytes are read as a block header and appear in the message as
    // 12345678.
    bad_bzip.stored = std::string("\x12\x34\x56\x78\x00\x00", 6);
    Entry bad_deflate = make("df", "abc", Method::Deflate);
    bad_deflate.stored = std::string("\xff\xff\xff\xff", 4);
    // Streams that end before the declared size, their CRC that of what they give.
    std::vector<Case> cases;
    for (Method m : {Method::Store, Method::Deflate, Method::Bzip2}) {
        Entry short_data = make("short" + std::to_string(static_cast<int>(m)), "ab", m);
        // Each short case declares 10 bytes but its stream yields only "ab".
        short_data.size = 10;
        cases.push_back({short_data, "corrupt", "the data ends before its declared size"});
    }
    for (const Case& c : {Case{unknown, "unsupported-method", "ALZ method 7"},
                          Case{too_long, "corrupt", "decompressed output exceeds declared size (39999 bytes)"},
                          Case{bad_bzip, "corrupt", "bzip2 decompress failed: expected ALZ block header, got 12345678"},
                          Case{bad_deflate, "corrupt", "inflate failed: deflate decompression error: "}})
        cases.push_back(c);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.name);
        // next.txt follows each bad entry, proving that the walk goes on after the issue.
        write_file(t / "x.alz", alz_test::archive_bytes({c.entry, make("next.txt", "n")}));
        auto tested = test(t / "x.alz");
        ASSERT_TRUE(tested) << tested.error().message();
        ASSERT_EQ(tested->issues.size(), 1u);
        EXPECT_EQ(tested->issues[0].path, c.entry.name);
        EXPECT_EQ(tested->issues[0].code, c.code);
        EXPECT_NE(tested->issues[0].message.find(c.text), std::string::npos) << tested->issues[0].message;
        EXPECT_EQ(tested->files, 1u);  // next.txt
    }
}

TEST(AlzWriter, AnIndependentReaderAgrees) {
    VARMO_REQUIRE_TOOL("unar");
    TempDir t;
    Entry stored = make("stored.bin", bytes_of(5000, 21, false), Method::Store);
    Entry deflated = make("dir\\deflated.txt", bytes_of(9000, 22, true));
    const std::string joined = alz_test::archive_bytes({stored, deflated});
    write_file(t / "plain.alz", joined);
    fs::create_directories(t / "vol");
    alz_test::write_volumes(t / "vol" / "set.alz", joined, {2000, 5000});
    for (const fs::path& archive : {t / "plain.alz", t / "vol" / "set.alz"}) {
        SCOPED_TRACE(archive.string());
        const fs::path theirs = t / ("unar-" + archive.stem().string());
        // -D keeps unar from adding a folder of its own around the files, so both trees compare
        // from the same root. -f lets it overwrite.
        auto r = testing::run_command("unar -q -f -D -o " + testing::shell_quote(theirs.string()) + " " +
                                      testing::shell_quote(archive.string()));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        auto run = extract(archive, t / ("ours-" + archive.stem().string()));
        ASSERT_TRUE(run.report) << run.report.error().message();
        // Both the plain archive and the volume set, cut at 2000 and 5000, must give the same tree
        // under both readers.
        EXPECT_EQ(tree_contents(run.out), tree_contents(theirs));
        EXPECT_EQ(tree_contents(run.out).at("stored.bin"), stored.data);
    }
}

// ---------------------------------------------------------------------------
// The record walk
// ---------------------------------------------------------------------------

std::string record_with(std::string name, std::uint8_t flags) {
    // The record is a signature, a two-byte little-endian name length, a 0x20 byte, four zero
    // bytes, the flags byte, a zero byte and then the name. In the cases below, flags 0x30 is
    // refused as a size field width and 0x00 is accepted.
    std::string r = "BLZ\x01";
    alz_test::put_le(r, name.size(), 2);
    r += std::string(1, '\x20') + std::string(4, '\0') + static_cast<char>(flags) + '\0';
    return r + name;
}

TEST(AlzOpen, RecordWalkFailuresAndEdges) {
    TempDir t;
    const std::string entry = alz_test::file_record(make("a", "x", Method::Store));
    struct Case {
        std::string bytes;
        std::optional<AlzError::Kind> error;
        std::size_t entries = 0;
        bool truncated = false;
    };
    const std::string header = alz_test::kArchiveHeader;
    const std::string three = header + entry + entry + entry;
    // The cases pin the edges. An empty file gives no entries and no error. A foreign start is
    // NotAlz, and junk after the header is Corrupted. An end mark of 4 + 12 bytes ends the walk
    // even with junk after it, while a 9-byte end mark is Io. Names may run from 1 to 4096 bytes.
    const std::vector<Case> cases = {
        {"", std::nullopt, 0},
        {"XXXX", AlzError::Kind::NotAlz},
        {header + "XXXX", AlzError::Kind::Corrupted},
        {header + std::string("CLZ\x01", 4) + std::string(12, '\0') + "XXXX", std::nullopt, 0},
        {header + record_with("a", 0x30), AlzError::Kind::InvalidSizeFieldWidth},
        {header + record_with("", 0x00), AlzError::Kind::InvalidFilenameLength},
        {header + record_with(std::string(4097, 'n'), 0x00), AlzError::Kind::InvalidFilenameLength},
        {header + record_with(std::string(4096, 'n'), 0x00) + alz_test::kArchiveEnd, std::nullopt, 1},
        // Cut inside the third record: two entries, marked truncated.
        {three.substr(0, three.size() - 3), std::nullopt, 2, true},
        // Cut inside a signature or inside stored data.
        {header + entry + "CL", std::nullopt, 1, true},
        {header + entry.substr(0, entry.size() - 1), std::nullopt, 0, true},
        // Records that stop before the end-of-entries mark were cut, also
        // between two records or right after the archive header.
        {header + entry, std::nullopt, 1, true},
        {header, std::nullopt, 0, true},
        {header + entry + alz_test::kArchiveEnd, std::nullopt, 1, false},
        // The end-of-entries mark must be whole.
        {header + entry + std::string("CLZ\x01", 4) + std::string(5, '\0'), AlzError::Kind::Io},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        write_file(t / "w.alz", cases[i].bytes);
        auto r = open_alz(t / "w.alz");
        // Cases with an expected error only check its kind. The rest check the entry count and the
        // truncated flag.
        if (cases[i].error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *cases[i].error) << r.error().message();
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->entries.size(), cases[i].entries);
        EXPECT_EQ(r->truncated, cases[i].truncated);
    }
    // Numbers are shown in hex with 0x; CRCs as eight lowercase hex digits each.
    EXPECT_EQ(AlzError::number(AlzError::Kind::InvalidSizeFieldWidth, 0x30).message(), "invalid size field width: 0x30");
    EXPECT_EQ(AlzError::crc_mismatch(0xAB, 0x1234).message(), "invalid file CRC: expected 000000ab, got 00001234");
}

TEST(AlzOpen, TruncatedArchiveIsReportedByListExtractAndTest) {
    TempDir t;
    Entry a = make("a.txt", "aaaa");
    Entry b = make("b.txt", bytes_of(3000, 7, true));
    const std::string full = alz_test::archive_bytes({a, b});
    // The cut lands 40 bytes after the start of b.txt's name, inside b's 3000 bytes of compressed
    // data.
    write_file(t / "cut.alz", full.substr(0, full.find("b.txt") + 40));

    auto catalog = list_archive(t / "cut.alz", {});
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->truncated);
    ASSERT_EQ(catalog->entries.size(), 1u);

    auto run = extract(t / "cut.alz", t / "out");
    ASSERT_TRUE(run.report);
    ASSERT_EQ(run.report->issues.size(), 1u);
    // The cut is reported with no entry path, and a.txt, which came before it, is still written
    // whole.
    EXPECT_EQ(run.report->issues[0].path, "");
    EXPECT_NE(run.report->issues[0].message.find("unexpected end of data"), std::string::npos);
    EXPECT_EQ(read_file(run.out / "a.txt"), "aaaa");

    auto tested = test(t / "cut.alz");
    ASSERT_TRUE(tested);
    ASSERT_EQ(tested->issues.size(), 1u);
    EXPECT_EQ(tested->issues[0].code, "corrupt");
}

TEST(AlzOpen, NamesVolumesAndTimes) {
    TempDir t;
    // Names: UTF-8 as stored, byte-order marks, else CP949 (94 EE is 뷁).
    struct NameCase {
        std::string raw;
        std::string decoded;
    };
    // UTF-8 names are kept as stored and bytes that are not UTF-8 read as CP949. UTF-16 names need
    // a byte-order mark. A dangling UTF-16 byte or a bad byte after a UTF-8 mark becomes U+FFFD.
    for (const NameCase& c : {NameCase{"\xEB\xB7\x81.txt", "뷁.txt"}, NameCase{"\x94\xEE.txt", "뷁.txt"},
                              NameCase{std::string("\xFF\xFE" "a\0\xC1\xBD", 6), "a뷁"},
                              NameCase{std::string("\xFE\xFF\0a\xD8", 5), "a\xEF\xBF\xBD"},
                              NameCase{"\xEF\xBB\xBF" "b\xFF", "b\xEF\xBF\xBD"}}) {
        write_file(t / "n.alz", alz_test::archive_bytes({make(c.raw, "x")}));
        auto r = open_alz(t / "n.alz");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->entries.at(0).name, c.decoded);
    }
    // Volume names come from the path's bytes, so a non-UTF-8 path opens.
    const fs::path odd = t / std::string("\xB0\xA1.alz");
    Entry e = make("v.txt", bytes_of(100, 8, true), Method::Store);
    const std::string joined = alz_test::archive_bytes({e});
    // Splitting after 50 bytes puts the part beside the odd-named .alz file.
    alz_test::write_volumes(odd, joined, {50});
    ASSERT_TRUE(fs::exists(t / std::string("\xB0\xA1.a00")));
    auto r = open_alz(odd);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->entries.size(), 1u);
    // Only a name ending in .alz has part names; the first part is x.a00 and the 999th is x.j98.
    EXPECT_EQ(alz_volume_path("a.z", 1), std::nullopt);
    EXPECT_EQ(alz_volume_path("x.alz", 1), fs::path("x.a00"));
    EXPECT_EQ(alz_volume_path("x.alz", 999), fs::path("x.j98"));

    // A later volume shorter than its header is damage.
    write_file(t / "short.alz", joined);
    // A later part of 4 bytes is shorter than its header, so the whole open fails as Corrupted.
    write_file(t / "short.a00", "1234");
    auto s = open_alz(t / "short.alz");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AlzError::Kind::Corrupted);

    // Seeking.
    AlzVolumeReader& reader = r->reader;
    // Positions count over the whole joined stream, so one byte before the end is joined.size() -
    // 1.
    EXPECT_EQ(*reader.seek(SeekFrom::end(-1)), joined.size() - 1);
    // Seeking back the full length from a position past 0 would land before the start, so it
    // fails.
    EXPECT_FALSE(reader.seek(SeekFrom::current(-static_cast<std::int64_t>(joined.size()))));

    // DOS times: invalid fields give none.
    const auto dos = [](unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s2) {
        // This packs the standard DOS layout: years from 1980 in bits 25 and up, month, day, hour
        // and minute, and seconds halved in the low 5 bits. 2020-06-15 12:00:00 gives 0x50CF6000.
        return (y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s2;
    };
    EXPECT_TRUE(alz_dos_time_to_system_time(dos(2020, 6, 15, 12, 0, 0)));
    // Month 13, day 0, hour 24 and s2 30 (60 seconds) are each out of range and give no time.
    for (std::uint32_t bad : {dos(2020, 13, 1, 0, 0, 0), dos(2020, 1, 0, 0, 0, 0), dos(2020, 1, 1, 24, 0, 0),
                              dos(2020, 1, 1, 0, 0, 30)})
        EXPECT_EQ(alz_dos_time_to_system_time(bad), std::nullopt) << bad;
}

TEST(AlzDecode, Bzip2BoundariesAndMarkersInsideBodies) {
    // Without the end marker, and with several blocks.
    const std::string data = bytes_of(250000, 9, true);
    for (bool end_marker : {true, false}) {
        // The data must decode whether or not the end marker is written, across several blocks.
        const std::string stored = alz_test::alz_bzip2(data, end_marker);
        std::vector<std::uint8_t> out;
        VectorWriter w(out);
        // The decoder returns the CRC of what it wrote, which is checked against the CRC of the
        // source data.
        auto crc = decode_alz_bzip2(std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()), w,
                                    data.size());
        ASSERT_TRUE(crc) << crc.error().message();
        EXPECT_EQ(*crc, alz_test::crc32_of(data));
        EXPECT_EQ(std::string(out.begin(), out.end()), data);
    }
    // A body that never decodes: the marker pattern inside it is tried as
    // a boundary first, then the block is extended to the data's end.
    alz_test::Bits junk;
    // The four puts give 128 bits, 16 bytes, in which the marker pattern appears twice around bits
    // that form no block.
    junk.put(0x444C5A01, 32);
    junk.put(0x0123456789ULL, 40);
    junk.put(0x444C5A01, 32);
    junk.put(0xABCDEF, 24);
    const std::string bytes = junk.bytes();
    std::vector<std::uint8_t> out;
    VectorWriter w(out);
    // The declared size of 100 is never reached; every boundary try fails, so the decoder gives
    // its block error.
    auto r = decode_alz_bzip2(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), w, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bzip2 decompress failed: could not decode bzip2 block");
}

}  // namespace
}  // namespace varmo
