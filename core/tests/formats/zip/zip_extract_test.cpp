// Tests of ZIP extraction and the ZIP test over archives made by Info-ZIP,
// python's zipfile, 7zz and a raw writer for the methods no tool here puts
// into a ZIP (93 zstd, 95 xz): byte-exact output with times, overwrite
// policies, the free-space check, damaged entries, encrypted archives
// without a password, hostile names, damaged directories, many entries on
// any pool size, cancellation and the guard against unexpected failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>

#include "extract/extract_fixtures.h"
#include "varmo/extract/test_archive.h"
#include "varmo/extract/engine.h"
#include "varmo/platform/fs.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::detected;
using testing::mtime_of;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

// Builds an n-byte string from the seeded pseudo-random generator. Callers rebuild the same
// content from the same seed: sample_files is called once to write the tree and again to check the
// output.
std::string text_of(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed, true);
    return {b.begin(), b.end()};
}

// Fails through ASSERT_EQ and shows both the command and its output. The assertion returns only
// from this helper, not from the calling test, so a failed command is reported but the caller
// keeps running.
void run_ok(const std::string& command, const fs::path& cwd = {}) {
    auto r = run_command(command, cwd);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

// Runs a python3 script in `cwd` (the script itself lies elsewhere, so a
// script that walks `cwd` does not find it).
void python(const fs::path& cwd, const std::string& script) {
    // The script's folder is a TempDir of its own that lives only for this call. It is removed
    // after run_ok returns, when the command has already finished.
    TempDir scripts;
    write_file(scripts / "script.py", script);
    run_ok("python3 " + shell_quote((scripts / "script.py").string()), cwd);
}

// A raw ZIP writer for entries whose packed bytes come from a real
// compressor: python writes the headers, the tool the data.
constexpr std::string_view kRawZipWriter = R"(
import struct, zlib, subprocess
def raw_zip(path, entries):
    out = bytearray(); cd = bytearray()
    for name, method, tool, data in entries:
        packed = subprocess.run(tool, input=data, capture_output=True, check=True).stdout if tool else data
        off = len(out); crc = zlib.crc32(data) & 0xFFFFFFFF; nb = name.encode()
        # 2020-06-01 12:00:00 as a DOS date and time
        t, d = (12 << 11), ((2020 - 1980) << 9) | (6 << 5) | 1
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0x800, method, t, d, crc, len(packed), len(data), len(nb), 0) + nb + packed
        cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 63, 63, 0x800, method, t, d, crc, len(packed), len(data), len(nb), 0, 0, 0, 0, 0, off) + nb
    cdoff = len(out); out += cd
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(cd), cdoff, 0)
    open(path, 'wb').write(out)
)";

// 2020-06-01 12:00:00 UTC (ctest runs with TZ=UTC).
constexpr std::int64_t kRawZipTime = 1591012800;

// Gathers what one extraction run needs. Each case builds a fresh one, so output folders, options,
// hooks and progress counters never carry over between runs.
struct Extraction {
    TempDir dir;
    // Declared after `dir` on purpose: members are initialised in declaration order, so `dir`
    // already exists when `out` is derived from it.
    fs::path out = dir / "out";
    ExtractOptions options;
    // A fresh progress context per run, so done_bytes and done_entries count only this run's work
    // and can be compared with its report.
    std::shared_ptr<ProgressContext> progress = ProgressContext::create();
    ExtractHooks hooks;

    // Tests may change options and hooks after construction and before run(); the destination is
    // only set here, not created.
    Extraction() {
        options.destination = out;
        options.copy_zone_identifier = false;
    }
    Result<ExtractReport> run(const fs::path& archive) {
        // Declares the archive's format as Zip explicitly, so each run goes through the ZIP code
        // path.
        return extract_opened_archive(detected(archive, ArchiveFormat::Zip), options, progress, hooks);
    }
};

// Default OpenOptions carry no password; callers pass one for encrypted archives. Each call gets
// its own progress context.
Result<TestReport> test_zip(const fs::path& archive, OpenOptions options = {}) {
    return test_archive(detected(archive, ArchiveFormat::Zip), options, ProgressContext::create());
}

// A source tree with folders, an empty file and compressible and binary data.
std::map<std::string, std::string> sample_files() {
    // Seeds 1, 2 and 4 fix the content. The non-empty files total 5000 + 70000 + 90000 = 165000
    // bytes, the byte count the first test expects from every writer.
    auto bin = testing::pseudo_random_bytes(90000, 4);
    return {{"docs/readme.txt", text_of(5000, 1)},
            {"docs/deep/a/b.txt", text_of(70000, 2)},
            {"empty.txt", ""},
            {"data.bin", std::string(bin.begin(), bin.end())}};
}

void write_sample(const fs::path& root) {
    for (const auto& [name, content] : sample_files()) {
        write_file(root / name, content);
        // Every file gets the same modification time, 1500000000. expect_sample compares against
        // it for writers that store a Unix time.
        ASSERT_TRUE(platform::set_modified_time(root / name, 1500000000));
    }
}

// Contents are compared for every writer. `with_times` adds the time check only where the archive
// can carry it.
void expect_sample(const fs::path& out, bool with_times) {
    for (const auto& [name, content] : sample_files()) {
        // An ASSERT here stops this helper at the first missing file, so the read_file below never
        // runs on a path that does not exist.
        ASSERT_TRUE(fs::exists(out / name)) << name;
        EXPECT_EQ(read_file(out / name), content) << name;
        if (with_times) {
            EXPECT_EQ(mtime_of(out / name), 1500000000) << name;
        }
    }
}

// ---------------------------------------------------------------------------
// Methods and writers
// ---------------------------------------------------------------------------

TEST(ZipExtract, ArchivesOfEveryWriterAndMethodExtractByteExact) {
    VARMO_REQUIRE_TOOL("python3");
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("7zz");
    TempDir src;
    write_sample(src / "tree");
    // These paths are relative to the tree folder, which is the working directory of each writer
    // below.
    const std::string files = "docs empty.txt data.bin";
    struct Made {
        std::string name;
        bool has_times;  // the writer stores a Unix time (UT or NTFS field)
    };
    std::vector<Made> made;
    run_ok("zip -q -r -X " + shell_quote((src / "infozip.zip").string()) + " " + files, src / "tree");
    made.push_back({"infozip.zip", true});
    // Info-ZIP's -0 stores the entries, so the stored path is covered alongside the default
    // deflate.
    run_ok("zip -q -r -0 " + shell_quote((src / "infozip-stored.zip").string()) + " " + files, src / "tree");
    made.push_back({"infozip-stored.zip", true});
    // "Copy" is 7zz's name for stored. Each method gets its own archive, named after it.
    for (const char* m : {"Deflate", "Deflate64", "BZip2", "XZ", "Copy"}) {
        run_ok(fmt::format("7zz a -tzip -mm={} -bd -bso0 {} {}", m, shell_quote((src / fmt::format("7zz-{}.zip", m)).string()),
                           files),
               src / "tree");
        made.push_back({fmt::format("7zz-{}.zip", m), true});
    }
    // zipfile writes no Unix time field, so these three archives are checked for content only
    // (has_times false). The `[2:]` strips the leading "./" that os.walk gives.
    python(src / "tree",
           "import zipfile, os\n"
           "for name, c in [('py-stored.zip', zipfile.ZIP_STORED), ('py-deflate.zip', zipfile.ZIP_DEFLATED),"
           " ('py-bzip2.zip', zipfile.ZIP_BZIP2)]:\n"
           "    with zipfile.ZipFile(os.path.join('..', name), 'w', c) as z:\n"
           "        for root, dirs, fs in os.walk('.'):\n"
           "            for f in sorted(fs):\n"
           "                z.write(os.path.join(root, f)[2:])\n");
    for (const char* n : {"py-stored.zip", "py-deflate.zip", "py-bzip2.zip"}) made.push_back({n, false});

    // Every archive is both extracted and tested. The two must agree on file and byte counts, and
    // neither may report an issue.
    for (const Made& m : made) {
        SCOPED_TRACE(m.name);
        Extraction x;
        auto report = x.run(src / m.name);
        ASSERT_TRUE(report) << report.error().message();
        expect_sample(x.out, m.has_times);
        // Four files, because the empty empty.txt is counted too. Folders are not counted.
        EXPECT_EQ(report->files, 4u);
        EXPECT_EQ(report->bytes, 5000u + 70000u + 90000u);
        // gtest evaluates the streamed message only when the check fails, that is when issues is
        // non-empty, so issues[0] always exists when it is read.
        EXPECT_TRUE(report->issues.empty()) << report->issues[0].message;
        // The progress counter must reach exactly the reported byte count: 165000 for the sample
        // tree.
        EXPECT_EQ(x.progress->done_bytes.load(), report->bytes);

        auto tested = test_zip(src / m.name);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 4u);
        EXPECT_EQ(tested->bytes, 5000u + 70000u + 90000u);
        EXPECT_TRUE(tested->issues.empty());
    }
}

TEST(ZipExtract, ZstdAndXzEntriesWrittenByARawWriter) {
    VARMO_REQUIRE_TOOL("python3");
    VARMO_REQUIRE_TOOL("zstd");
    Extraction x;
    // data is 256 × 3000 = 768000 bytes. z.bin is packed by zstd under method 93, x.bin (the
    // reversed data) by xz under method 95, and s.bin is six stored bytes.
    python(x.dir.path(), std::string(kRawZipWriter) +
                             "data = bytes(range(256)) * 3000\n"
                             "raw_zip('m.zip', [('z.bin', 93, ['zstd', '-c', '-q'], data), "
                             "('x.bin', 95, ['xz', '-c'], data[::-1]), ('s.bin', 0, None, b'stored')])\n");
    // Rebuilds the same 768000 bytes in C++ as python's `bytes(range(256)) * 3000`, so the output
    // can be compared byte for byte.
    std::string data;
    for (int r = 0; r < 3000; ++r)
        for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    auto report = x.run(x.dir / "m.zip");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
    EXPECT_EQ(read_file(x.out / "z.bin"), data);
    EXPECT_EQ(read_file(x.out / "x.bin"), std::string(data.rbegin(), data.rend()));
    EXPECT_EQ(read_file(x.out / "s.bin"), "stored");
    // The raw writer stores no extra field, so this time comes only from the DOS date and time
    // fields. With TZ=UTC they read as kRawZipTime.
    EXPECT_EQ(mtime_of(x.out / "z.bin"), kRawZipTime);  // from the DOS time
    auto tested = test_zip(x.dir / "m.zip");
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 3u);
    // 768000 + 768000 + 6 = 1536006: both packed entries plus the stored "stored".
    EXPECT_EQ(tested->bytes, 2 * data.size() + 6);
}

// ---------------------------------------------------------------------------
// Destination, policies and free space
// ---------------------------------------------------------------------------

TEST(ZipExtract, OverwritePoliciesOverANonEmptyDestination) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir src;
    write_file(src / "t" / "a.txt", "archive a");
    write_file(src / "t" / "b.txt", "archive b");
    // Both archive entries get the time 1600000000. The existing a.txt below is set to the older
    // 1000000000, so Newer must choose the archive's copy.
    ASSERT_TRUE(platform::set_modified_time(src / "t" / "a.txt", 1600000000));
    ASSERT_TRUE(platform::set_modified_time(src / "t" / "b.txt", 1600000000));
    run_ok("zip -q -X ../a.zip a.txt b.txt", src / "t");
    struct Case {
        OverwritePolicy policy;
        std::string a;
        std::uint64_t files, skipped, renamed;
    };
    // Expected results per policy. Overwrite and Newer replace "mine" (2 files written). Skip
    // keeps it (1 written, 1 skipped). Rename keeps it and writes the archive's a.txt under
    // another name (2 written, 1 renamed).
    for (const Case& c : {Case{OverwritePolicy::Overwrite, "archive a", 2, 0, 0}, Case{OverwritePolicy::Skip, "mine", 1, 1, 0},
                          Case{OverwritePolicy::Newer, "archive a", 2, 0, 0}, Case{OverwritePolicy::Rename, "mine", 2, 0, 1}}) {
        // Only the enum's integer shows in the trace, which is enough to tell the four cases
        // apart.
        SCOPED_TRACE(static_cast<int>(c.policy));
        Extraction x;
        write_file(x.out / "a.txt", "mine");
        ASSERT_TRUE(platform::set_modified_time(x.out / "a.txt", 1000000000));
        x.options.overwrite = c.policy;
        auto report = x.run(src / "a.zip");
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(read_file(x.out / "a.txt"), c.a);
        EXPECT_EQ(read_file(x.out / "b.txt"), "archive b");
        EXPECT_EQ(report->files, c.files);
        EXPECT_EQ(report->skipped, c.skipped);
        EXPECT_EQ(report->renamed, c.renamed);
        if (c.policy == OverwritePolicy::Rename) {
            // Rename places the entry at "a (2).txt". The same " (n)" suffix scheme appears for
            // folder clashes and duplicate names later in this file.
            EXPECT_EQ(read_file(x.out / "a (2).txt"), "archive a");
        }
        // The destination holds exactly what the policy implies: the two names, plus the renamed
        // copy under Rename.
        EXPECT_EQ(tree_contents(x.out).size(), c.policy == OverwritePolicy::Rename ? 3u : 2u);
    }
    {  // Skip over a destination that holds every file: nothing planned, any free space passes
        Extraction x;
        write_file(x.out / "a.txt", "mine");
        write_file(x.out / "b.txt", "mine too");
        x.options.overwrite = OverwritePolicy::Skip;
        // A reported free space of zero would fail any extraction that still had bytes to write.
        // It passes here only because Skip leaves nothing to write.
        x.hooks.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(0); };
        auto report = x.run(src / "a.zip");
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->skipped, 2u);
        EXPECT_EQ(report->files, 0u);
    }
}

TEST(ZipExtract, FreeSpaceExactlyNeededPassesOneByteLessIsDiskFull) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir src;
    // `zip -r` also stores a "dir/" folder entry, which shows up in the destination when the
    // free-space check fails.
    write_file(src / "t" / "dir" / "a.txt", std::string(1000, 'a'));
    write_file(src / "t" / "b.txt", std::string(234, 'b'));
    run_ok("zip -q -r ../a.zip dir b.txt", src / "t");
    // The need is the sum of the uncompressed sizes, 1000 + 234 = 1234 bytes. Folder entries add
    // nothing.
    constexpr std::uint64_t kNeed = 1234;
    {
        Extraction x;
        std::optional<fs::path> asked;
        // Records the path the engine asks about, to check that free space is queried for the
        // destination option exactly as given.
        x.hooks.free_space = [&](const fs::path& p) {
            asked = p;
            return std::optional<std::uint64_t>(kNeed - 1);
        };
        auto report = x.run(src / "a.zip");
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is(ArchiveError::Kind::DiskFull));
        EXPECT_EQ(report.error().need(), kNeed);
        // The error carries both numbers: need 1234, have 1233.
        EXPECT_EQ(report.error().have(), kNeed - 1);
        EXPECT_EQ(asked, x.out);  // the destination option itself
        // Folders are made before the free-space check, and no file follows a failed check.
        EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"dir/", ""}}));  // only folders
    }
    {
        Extraction x;
        // Exactly 1234 free bytes for a need of 1234 passes, so the check fails only when have <
        // need.
        x.hooks.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(kNeed); };
        auto report = x.run(src / "a.zip");
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->files, 2u);
    }
    {  // unknown free space: no check
        Extraction x;
        // An empty optional means the free space is unknown, and the run goes ahead without a
        // check.
        x.hooks.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(); };
        auto report = x.run(src / "a.zip");
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->files, 2u);
    }
}

TEST(ZipExtract, EmptySelectionWritesNothingButTheFolder) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir src;
    write_file(src / "t" / "a.txt", "a");
    run_ok("zip -q ../a.zip a.txt", src / "t");
    Extraction x;
    // Only names no entry. The run still succeeds, writes no file, and creates the destination
    // folder empty.
    x.options.only = std::vector<std::string>{"nothing"};
    auto report = x.run(src / "a.zip");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->files, 0u);
    EXPECT_TRUE(report->issues.empty());
    EXPECT_TRUE(fs::is_directory(x.out));
    EXPECT_TRUE(fs::is_empty(x.out));
}

// ---------------------------------------------------------------------------
// Damage, passwords and hostile names
// ---------------------------------------------------------------------------

// Ten stored files; the data of "f3.txt" is damaged (its CRC no longer fits).
fs::path ten_files_one_damaged(const fs::path& dir) {
    // Each entry is "content of file i " × 50 = 900 bytes, stored. The first match of "content of
    // file 3" lies in f3.txt's data, because the earlier entries hold other digits. XOR with 0x20
    // changes the case of its first letter, so the length stays the same and only the CRC stops
    // matching.
    python(dir, "import zipfile\n"
                "with zipfile.ZipFile('ten.zip', 'w', zipfile.ZIP_STORED) as z:\n"
                "    for i in range(10):\n"
                "        z.writestr(f'f{i}.txt', f'content of file {i} ' * 50)\n"
                "b = bytearray(open('ten.zip', 'rb').read())\n"
                "i = b.find(b'content of file 3')\n"
                "b[i] ^= 0x20\n"
                "open('ten.zip', 'wb').write(b)\n");
    return dir / "ten.zip";
}

TEST(ZipExtract, DamagedEntryGivesOneIssueAndTheOthersAreWritten) {
    VARMO_REQUIRE_TOOL("python3");
    Extraction x;
    const fs::path archive = ten_files_one_damaged(x.dir.path());
    auto report = x.run(archive);
    ASSERT_TRUE(report) << report.error().message();
    // Nine of the ten entries are written. The damaged one becomes a per-entry "checksum" issue
    // instead of failing the whole run.
    EXPECT_EQ(report->files, 9u);
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].path, "f3.txt");
    EXPECT_EQ(report->issues[0].code, "checksum");
    EXPECT_FALSE(fs::exists(x.out / "f3.txt"));  // decoded in memory: no file at all
    EXPECT_EQ(tree_contents(x.out).size(), 9u);

    auto tested = test_zip(archive);
    ASSERT_TRUE(tested) << tested.error().message();
    // The test counts all ten entries as files, but its bytes cover only the nine sound ones: 9 ×
    // 18 × 50 = 8100.
    EXPECT_EQ(tested->files, 10u);
    EXPECT_EQ(tested->bytes, 9u * std::string("content of file 0 ").size() * 50);
    ASSERT_EQ(tested->issues.size(), 1u);
    EXPECT_EQ(tested->issues[0].path, "f3.txt");
    EXPECT_EQ(tested->issues[0].code, "checksum");
}

TEST(ZipExtract, DamagedStreamedEntryLeavesNoFile) {
    VARMO_REQUIRE_TOOL("7zz");
    Extraction x;
    // At 600000 bytes against the 4-byte ok.txt, big.txt's packed data takes up most of the
    // archive. The byte flipped a third of the way in is expected to land in it.
    write_file(x.dir / "t" / "big.txt", text_of(600000, 8));
    write_file(x.dir / "t" / "ok.txt", "fine");
    run_ok("7zz a -tzip -mm=BZip2 -bd -bso0 ../b.zip big.txt ok.txt", x.dir / "t");
    auto bytes = testing::read_bytes(x.dir / "b.zip");
    bytes.at(bytes.size() / 3) ^= 0xFF;
    write_file(x.dir / "b.zip", bytes);
    auto report = x.run(x.dir / "b.zip");
    // The damage is reported as an issue on big.txt. The run itself still succeeds.
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].path, "big.txt");
    // Any partial output of big.txt is gone, and ok.txt is written in full.
    EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"ok.txt", "fine"}}));
}

TEST(ZipExtract, EncryptedArchiveWithoutPasswordWritesNoFile) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir src;
    write_file(src / "t" / "dir" / "a.txt", "secret a");
    write_file(src / "t" / "b.txt", "secret b");
    // -P encrypts both files with ZipCrypto. -r also adds the "dir/" folder entry.
    run_ok("zip -q -r -P pw ../e.zip dir b.txt", src / "t");
    Extraction x;
    auto report = x.run(src / "e.zip");
    // No password is given, so the whole run fails with PasswordRequired instead of one issue per
    // entry.
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is(ArchiveError::Kind::PasswordRequired));
    EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"dir/", ""}}));  // folders planned before

    // The test without a password fails the same way.
    auto tested = test_zip(src / "e.zip");
    ASSERT_FALSE(tested);
    EXPECT_TRUE(tested.error().is(ArchiveError::Kind::PasswordRequired));
}

TEST(ZipExtract, EncryptedArchivesWithTheRightAndAWrongPassword) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("7zz");
    TempDir src;
    write_file(src / "t" / "dir" / "a.txt", text_of(40000, 1));
    write_file(src / "t" / "b.txt", "secret b");
    write_file(src / "t" / "c.txt", "plain c");
    // The second zip command adds c.txt without -P, so zipcrypto.zip mixes encrypted and plain
    // entries. In aes.zip, 7zz encrypts all three.
    run_ok("zip -q -r -P pw ../zipcrypto.zip dir b.txt && zip -q ../zipcrypto.zip c.txt", src / "t");
    run_ok("7zz a -tzip -ppw -mem=AES256 -bd -bso0 ../aes.zip dir b.txt c.txt", src / "t");
    for (const char* name : {"zipcrypto.zip", "aes.zip"}) {
        SCOPED_TRACE(name);
        Extraction x;
        x.options.password = "pw";
        auto report = x.run(src / name);
        ASSERT_TRUE(report) << report.error().message();
        // a.txt is 40000 bytes, so real compressed data goes through decryption, not just a short
        // string.
        EXPECT_EQ(read_file(x.out / "dir" / "a.txt"), read_file(src / "t" / "dir" / "a.txt"));
        EXPECT_EQ(read_file(x.out / "b.txt"), "secret b");
        EXPECT_EQ(read_file(x.out / "c.txt"), "plain c");
        EXPECT_EQ(report->files, 3u);
        EXPECT_TRUE(report->issues.empty());
        auto tested = test_zip(src / name, OpenOptions{std::string("pw"), std::nullopt});
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 3u);
        EXPECT_TRUE(tested->issues.empty());

        // No entry accepts "nope", so the run as a whole fails with WrongPassword. The next test
        // covers the case where other entries accept the password.
        Extraction wrong;
        wrong.options.password = "nope";
        auto refused = wrong.run(src / name);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(ArchiveError::Kind::WrongPassword)) << refused.error().message();
        auto tree = tree_contents(wrong.out);
        // tree_contents marks folders with a trailing '/', so this allows folders and rejects any
        // file.
        for (const auto& [path, content] : tree) EXPECT_EQ(path.back(), '/') << path << " was written";
        auto wrong_test = test_zip(src / name, OpenOptions{std::string("nope"), std::nullopt});
        ASSERT_FALSE(wrong_test);
        EXPECT_TRUE(wrong_test.error().is(ArchiveError::Kind::WrongPassword));
    }
}

// A damaged plain entry before an encrypted one tried with a wrong
// password: the run ends in "wrong password", and both the test and every
// way of extracting report the earlier entry's failure with it.
TEST(ZipExtract, AWrongPasswordComesWithTheFailuresBeforeIt) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    write_file(src / "t" / "a.txt", "plain and damaged\n");
    write_file(src / "t" / "b.txt", "secret\n");
    std::vector<std::string> archives;
    if (testing::have_tool("zip")) {
        // a.txt is stored (-0) and plain, so its text appears verbatim in the archive for the
        // python below to damage. b.txt is appended encrypted.
        run_ok("zip -q -0 ../zipcrypto.zip a.txt && zip -q -P pw ../zipcrypto.zip b.txt", src / "t");
        archives.emplace_back("zipcrypto.zip");
    }
    if (testing::have_tool("7zz")) {
        // -mx0 stores a.txt, and only the second command encrypts, so a.txt stays plain here too.
        run_ok("7zz a -tzip -mx0 -bd -bso0 ../aes.zip a.txt && 7zz a -tzip -ppw -mem=AES256 -bd -bso0 ../aes.zip b.txt",
               src / "t");
        archives.emplace_back("aes.zip");
    }
    if (archives.empty()) GTEST_SKIP() << "needs zip or 7zz";
    for (const std::string& name : archives) {
        SCOPED_TRACE(name);
        const fs::path archive = src / name;
        // Flips the case of the first letter of a.txt's stored text. Its CRC no longer matches,
        // and its length and the headers are untouched.
        python(src.path(), fmt::format("p = '{}'\n"
                                       "b = bytearray(open(p, 'rb').read())\n"
                                       "b[b.find(b'plain and damaged')] ^= 0x20\n"
                                       "open(p, 'wb').write(b)\n",
                                       archive.string()));
        std::optional<TestReport> test_stopped;
        OpenOptions open{std::string("nope"), std::nullopt};
        // The callback receives the test's partial report at the point it stops. That lets the
        // issue found before the failure be checked even though the result is an error.
        open.on_test_stopped = [&](const TestReport& r) { test_stopped = r; };
        auto tested = test_zip(archive, open);
        ASSERT_FALSE(tested);
        EXPECT_TRUE(tested.error().is(ArchiveError::Kind::WrongPassword)) << tested.error().message();
        ASSERT_TRUE(test_stopped);
        ASSERT_EQ(test_stopped->issues.size(), 1u);
        EXPECT_EQ(test_stopped->issues[0].path, "a.txt");
        EXPECT_EQ(test_stopped->issues[0].code, "checksum");
        // Every pool size, with and without an existing file in the destination, must give the
        // same error and the same earlier issue.
        for (unsigned threads : {1u, 2u, 8u}) {
            for (bool occupied : {false, true}) {
                SCOPED_TRACE(fmt::format("threads {}, occupied {}", threads, occupied));
                Extraction x;
                x.options.password = "nope";
                x.options.threads = threads;
                std::optional<ExtractReport> stopped;
                // on_stopped plays the same role for extraction as on_test_stopped does for the
                // test above.
                x.options.on_stopped = [&](ExtractReport r) { stopped = std::move(r); };
                if (occupied) write_file(x.out / "keep.txt", "kept");
                auto report = x.run(archive);
                ASSERT_FALSE(report);
                EXPECT_TRUE(report.error().is(ArchiveError::Kind::WrongPassword)) << report.error().message();
                ASSERT_TRUE(stopped);
                ASSERT_EQ(stopped->issues.size(), 1u);
                EXPECT_EQ(stopped->issues[0].path, "a.txt");
                EXPECT_EQ(stopped->issues[0].code, "checksum");
                // Removing the pre-existing keep.txt and finding nothing else shows that no file
                // or folder from the archive was left behind.
                auto tree = tree_contents(x.out);
                tree.erase("keep.txt");
                EXPECT_TRUE(tree.empty());
            }
        }
    }
}

// Python that flips the byte of entry `name`'s data that its password
// check reads: the first byte of the WinZip AES salt, or the check byte
// that ends the ZipCrypto header.
std::string damage_password_check(const fs::path& archive, const std::string& name) {
    // Local header offsets 26 and 28 hold the name and extra-field lengths, so the entry data
    // starts at header_offset + 30 + n + e. For WinZip AES (method 99) the salt starts there
    // (offset 0). For ZipCrypto the check byte is the last of the 12-byte header (offset 11). XOR
    // with 0x5A changes it.
    return fmt::format(
        "import struct, zipfile\n"
        "p = '{}'\n"
        "b = bytearray(open(p, 'rb').read())\n"
        "i = zipfile.ZipFile(p).getinfo('{}')\n"
        "n, e = struct.unpack_from('<HH', b, i.header_offset + 26)\n"
        "b[i.header_offset + 30 + n + e + (0 if i.compress_type == 99 else 11)] ^= 0x5A\n"
        "open(p, 'wb').write(b)\n",
        archive.string(), name);
}

// Three tiny entries under one password, one of them refusing it (its check
// damaged). Whether the damaged one comes first (so that the next proves the
// password) or in the middle, every sound entry is written in every run, at
// every pool size and with --only, and the damaged one alone fails with
// "wrong password"; the test says the same.
TEST(ZipExtract, AnEntryRefusingAPasswordOthersAcceptFailsAloneInEveryRun) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    // Files are kept in a map, so they are iterated in name order both when writing and when
    // building the expected tree.
    const std::map<std::string, std::string> files{{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}, {"c.txt", "charlie\n"}};
    for (const auto& [name, content] : files) write_file(src / "t" / name, content);
    std::vector<std::string> archives;
    if (testing::have_tool("7zz")) {
        run_ok("7zz a -tzip -ppw -mem=AES256 -bd -bso0 ../aes.zip a.txt b.txt c.txt", src / "t");
        archives.emplace_back("aes");
    }
    if (testing::have_tool("zip")) {
        run_ok("zip -q -P pw ../zipcrypto.zip a.txt b.txt c.txt", src / "t");
        archives.emplace_back("zipcrypto");
    }
    if (archives.empty()) GTEST_SKIP() << "needs 7zz or zip";
    for (const std::string& kind : archives) {
        // With a.txt damaged, the first entry tried refuses the password and a later one must
        // prove it. With b.txt damaged, the refusing entry sits between two sound ones.
        for (const std::string damaged : {"a.txt", "b.txt"}) {
            SCOPED_TRACE(kind + ", damaged " + damaged);
            const fs::path archive = src / (kind + "-" + damaged + ".zip");
            // Each damage case works on its own copy, so the pristine archive stays usable for the
            // next case.
            fs::copy_file(src / (kind + ".zip"), archive);
            python(src.path(), damage_password_check(archive, damaged));
            for (unsigned threads : {1u, 2u, 8u}) {
                for (bool only : {false, true}) {
                    // Three runs per setting, to catch results that depend on how the pool
                    // schedules entries.
                    for (int run = 0; run < 3; ++run) {
                        SCOPED_TRACE(fmt::format("threads {}, only {}, run {}", threads, only, run));
                        Extraction x;
                        x.options.password = "pw";
                        x.options.threads = threads;
                        // With Only, the damaged entry and c.txt are chosen. For example, damaged
                        // a.txt gives a tree of just c.txt, while without Only it gives b.txt and
                        // c.txt.
                        if (only) x.options.only = std::vector<std::string>{damaged, "c.txt"};
                        auto report = x.run(archive);
                        // Unlike a password no entry accepts, one refusing entry while others
                        // accept does not fail the run. It becomes a "wrong-password" issue on
                        // that entry alone.
                        ASSERT_TRUE(report) << report.error().message();
                        ASSERT_EQ(report->issues.size(), 1u);
                        EXPECT_EQ(report->issues[0].path, damaged);
                        EXPECT_EQ(report->issues[0].code, "wrong-password");
                        EXPECT_EQ(report->issues[0].message, "wrong password");
                        std::map<std::string, std::string> want;
                        for (const auto& [name, content] : files)
                            if (name != damaged && (!only || name == "c.txt")) want[name] = content;
                        EXPECT_EQ(tree_contents(x.out), want);
                        EXPECT_EQ(report->files, want.size());
                    }
                }
            }
            for (int run = 0; run < 3; ++run) {
                auto tested = test_zip(archive, OpenOptions{std::string("pw"), std::nullopt});
                ASSERT_TRUE(tested) << tested.error().message();
                ASSERT_EQ(tested->issues.size(), 1u);
                EXPECT_EQ(tested->issues[0].path, damaged);
                EXPECT_EQ(tested->issues[0].code, "wrong-password");
            }
        }
    }
}

// Links made by `zip -y` are never made, but extraction checks their data as
// the test does: a sound link is only listed, one whose local header is
// damaged (its name length runs the data past the end) is listed and gets
// the test's issue, whole and with --only, on any pool size.
TEST(ZipExtract, LinkEntriesAreListedNeverMadeAndTheirDamageReported) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    write_file(src / "t" / "target.txt", "hello\n");
    // The link's target is relative, so zip -y stores the link itself rather than the file it
    // points to.
    fs::create_symlink("target.txt", src / "t" / "symlink");
    run_ok("zip -q -y ../links.zip target.txt symlink", src / "t");
    fs::copy_file(src / "links.zip", src / "damaged.zip");
    // Sets the symlink's local name length to 0xF000 (61440). Its name and data would then run
    // past the end of the archive, while the central directory stays intact.
    python(src.path(), "import struct, zipfile\n"
                       "b = bytearray(open('damaged.zip', 'rb').read())\n"
                       "i = zipfile.ZipFile('damaged.zip').getinfo('symlink')\n"
                       "struct.pack_into('<H', b, i.header_offset + 26, 0xF000)\n"
                       "open('damaged.zip', 'wb').write(b)\n");
    for (const char* name : {"links.zip", "damaged.zip"}) {
        SCOPED_TRACE(name);
        auto tested = test_zip(src / name);
        ASSERT_TRUE(tested) << tested.error().message();
        // Only the damaged copy must give an issue. The sound one yields none from both the test
        // and extraction.
        const bool damaged = std::string_view(name) == "damaged.zip";
        ASSERT_EQ(tested->issues.size(), damaged ? 1u : 0u);
        if (damaged) {
            EXPECT_EQ(tested->issues[0], (Issue{"symlink", "corrupt", "the archive is damaged: data is cut off"}));
        }
        for (unsigned threads : {1u, 8u}) {
            for (bool only : {false, true}) {
                SCOPED_TRACE(fmt::format("threads {}, only {}", threads, only));
                Extraction x;
                x.options.threads = threads;
                if (only) x.options.only = std::vector<std::string>{"symlink"};
                auto report = x.run(src / name);
                ASSERT_TRUE(report) << report.error().message();
                // The link is listed in skipped_links in both archives and in every mode,
                // including when Only selects it alone.
                EXPECT_EQ(report->skipped_links, std::vector<std::string>{"symlink"});
                // Extraction must report exactly the issues the test found, so checking a link's
                // data matches between the two paths.
                EXPECT_EQ(report->issues, tested->issues);
                // symlink_status does not follow links, so this checks that no link was created,
                // not just that no target exists.
                EXPECT_FALSE(fs::exists(fs::symlink_status(x.out / "symlink")));
                // target.txt is an ordinary file, written only when Only does not narrow the run
                // to the link.
                EXPECT_EQ(fs::exists(x.out / "target.txt"), !only);
            }
        }
    }
}

TEST(ZipExtract, ZipSlipNamesAndLinkEntriesStayInsideTheDestination) {
    VARMO_REQUIRE_TOOL("python3");
    Extraction x;
    fs::create_directories(x.dir / "outside");
    // The entries cover a parent step, an absolute path, a parent step inside a folder and a
    // backslash parent. A Unix link entry (create_system 3, mode 0o120777 in the high half of
    // external_attr) points at an absolute folder outside, followed by a file meant to be written
    // through that link.
    python(x.dir.path(),
           "import zipfile\n"
           "with zipfile.ZipFile('slip.zip', 'w') as z:\n"
           "    z.writestr('../x', 'dotdot')\n"
           "    z.writestr('/etc/x', 'absolute')\n"
           "    z.writestr('a/../../x2', 'inner')\n"
           "    z.writestr('..\\\\x3', 'backslash')\n"
           "    link = zipfile.ZipInfo('link')\n"
           "    link.create_system = 3\n"
           "    link.external_attr = (0o120777 << 16)\n"
           "    z.writestr(link, '" + (x.dir / "outside").string() + "')\n"
           "    z.writestr('link/through', 'via link')\n"
           "    z.writestr('safe.txt', 'fine')\n");
    auto report = x.run(x.dir / "slip.zip");
    ASSERT_TRUE(report) << report.error().message();
    // Nothing may reach the outside folder, whether through the link or otherwise.
    EXPECT_TRUE(fs::is_empty(x.dir / "outside"));
    // x, x2 and x3 would sit next to "out" in the run's own temp folder if a parent step escaped.
    for (const char* n : {"x", "x2", "x3"}) EXPECT_FALSE(fs::exists(x.dir / n)) << n;
    EXPECT_FALSE(fs::exists("/etc/x"));
    EXPECT_EQ(read_file(x.out / "safe.txt"), "fine");
    // Three names are reported as unsafe paths. The run still succeeds and writes the rest.
    EXPECT_EQ(report->unsafe_paths.size(), 3u);
    for (const auto& [path, content] : tree_contents(x.out)) EXPECT_EQ(path.find('@'), std::string::npos) << path;
    // The absolute name is kept, but inside the destination: its leading slash is dropped and it
    // lands at out/etc/x.
    EXPECT_EQ(read_file(x.out / "etc" / "x"), "absolute");
}

// A file "d" and a file "d/x" (in either order, with or without a folder
// entry "d/"): the name is the file's or the folder's, whichever the
// archive gives first, and the other takes "d (2)", in every way of
// extracting and at every pool size; nothing fails, as the test says.
TEST(ZipExtract, AFileAndAFolderOfOneNameBothComeOut) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    struct Case {
        const char* label;
        const char* entries;  // python tuples (name, data)
        std::map<std::string, std::string> want;
    };
    const Case cases[] = {
        {"file first", "('d', 'file'), ('d/x', 'inner')", {{"d", "file"}, {"d (2)/", ""}, {"d (2)/x", "inner"}}},
        {"folder first", "('d/x', 'inner'), ('d', 'file')", {{"d/", ""}, {"d/x", "inner"}, {"d (2)", "file"}}},
        {"folder entry after the file", "('d', 'file'), ('d/', ''), ('d/x', 'inner')",
         {{"d", "file"}, {"d (2)/", ""}, {"d (2)/x", "inner"}}},
    };
    // Gives each case its own archive name: d0.zip, d1.zip, d2.zip.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archive = src / fmt::format("d{}.zip", n++);
        // The entries are written in exactly the listed order, because the expected names depend
        // on which entry comes first.
        python(src.path(), fmt::format("import zipfile\n"
                                       "with zipfile.ZipFile('{}', 'w') as z:\n"
                                       "    for name, data in [{}]:\n"
                                       "        z.writestr(name, data)\n",
                                       archive.filename().string(), c.entries));
        // The test sees no damage in a clash between a file and a folder name.
        auto tested = test_zip(archive);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        for (unsigned threads : {1u, 2u, 8u}) {
            for (bool occupied : {false, true}) {
                SCOPED_TRACE(fmt::format("threads {}, occupied {}", threads, occupied));
                Extraction x;
                x.options.threads = threads;
                if (occupied) write_file(x.out / "keep.txt", "kept");
                auto report = x.run(archive);
                ASSERT_TRUE(report) << report.error().message();
                EXPECT_TRUE(report->issues.empty()) << report->issues[0].message;
                // Two files, d and d/x, in every case. The folder entry "d/" of the third case
                // adds none, and exactly one name is renamed.
                EXPECT_EQ(report->files, 2u);
                EXPECT_EQ(report->renamed, 1u);
                auto tree = tree_contents(x.out);
                tree.erase("keep.txt");
                EXPECT_EQ(tree, c.want);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Damaged directories
// ---------------------------------------------------------------------------

TEST(ZipExtract, RecoveredAndShortDirectoriesAreReportedAsDamage) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    // The end record is located by its "PK\x05\x06" signature. Offsets 8 and 10 hold the two entry
    // counts, both set to 10 for short.zip. cut.zip keeps everything before the first central
    // header ("PK\x01\x02"): only local headers and data.
    python(src.path(), "import zipfile, struct\n"
                       "with zipfile.ZipFile('four.zip', 'w') as z:\n"
                       "    for i in range(4): z.writestr(f'f{i}.txt', f'file {i}')\n"
                       "b = bytearray(open('four.zip', 'rb').read())\n"
                       "e = b.rfind(b'PK\\x05\\x06')\n"
                       "c = bytearray(b); struct.pack_into('<HH', c, e + 8, 10, 10)\n"
                       "open('short.zip', 'wb').write(c)\n"
                       "d = b.find(b'PK\\x01\\x02')\n"
                       "open('cut.zip', 'wb').write(b[:d])\n");
    {  // no central directory at all: rebuilt from local headers
        Extraction x;
        auto report = x.run(src / "cut.zip");
        ASSERT_TRUE(report) << report.error().message();
        // All four entries are recovered by reading the local headers in sequence.
        EXPECT_EQ(report->files, 4u);
        ASSERT_GE(report->issues.size(), 1u);
        // Extraction reports the rebuilt directory first as "corrupt". The test ends its list with
        // a "truncated" issue, so the two paths word the same damage differently.
        EXPECT_EQ(report->issues[0],
                  (Issue{"", "corrupt",
                         "the archive is damaged: the archive is incomplete; only complete entries were recovered"}));
        auto tested = test_zip(src / "cut.zip");
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 4u);
        ASSERT_GE(tested->issues.size(), 1u);
        EXPECT_EQ(tested->issues.back(),
                  (Issue{"", "truncated", "the archive is incomplete (missing end of file)"}));
    }
    {  // the end record promises 10 entries, the directory holds 4
        Extraction x;
        auto report = x.run(src / "short.zip");
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->files, 4u);
        const Issue expected{"", "corrupt",
                             "the archive is damaged: central directory lists 10 entries but only 4 could be read"};
        // The shortfall is the only issue for both extraction and the test, and the four readable
        // entries are still written.
        EXPECT_EQ(report->issues, std::vector<Issue>{expected});
        auto tested = test_zip(src / "short.zip");
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->issues, std::vector<Issue>{expected});
    }
}

TEST(ZipExtract, AnEndRecordThatDisagreesWithTheArchiveIsDamage) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    // The python writes four archives. wiped.zip has the end record's two counts and directory
    // size (offsets 8, 10 and 12) zeroed. uncounted.zip has only the counts zeroed. empty.zip
    // holds no entry. stub-empty.zip puts "MZ" and 300 zero bytes in front of empty.zip.
    python(src.path(), "import zipfile, struct\n"
                       "with zipfile.ZipFile('nine.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    for i in range(9): z.writestr(f'f{i}.txt', f'file {i} ' * 40)\n"
                       "b = bytearray(open('nine.zip', 'rb').read())\n"
                       "e = b.rfind(b'PK\\x05\\x06')\n"
                       "c = bytearray(b); struct.pack_into('<HHI', c, e + 8, 0, 0, 0)\n"
                       "open('wiped.zip', 'wb').write(c)\n"
                       "c = bytearray(b); struct.pack_into('<HH', c, e + 8, 0, 0)\n"
                       "open('uncounted.zip', 'wb').write(c)\n"
                       "with zipfile.ZipFile('empty.zip', 'w'): pass\n"
                       "open('stub-empty.zip', 'wb').write(b'MZ' + bytes(300) + open('empty.zip', 'rb').read())\n");
    {  // counts and directory size wiped: the local headers are read instead
        Extraction x;
        auto report = x.run(src / "wiped.zip");
        ASSERT_TRUE(report) << report.error().message();
        // With no usable directory size, all nine entries still come out of the local headers.
        EXPECT_EQ(report->files, 9u);
        ASSERT_GE(report->issues.size(), 1u);
        EXPECT_EQ(report->issues[0].code, "corrupt");
        auto tested = test_zip(src / "wiped.zip");
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 9u);
        EXPECT_FALSE(tested->issues.empty());
    }
    {  // counts wiped, directory intact: read, and the disagreement is an issue
        Extraction x;
        auto report = x.run(src / "uncounted.zip");
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->files, 9u);
        // The directory itself is read whole, so the only damage is the count mismatch, reported
        // with both numbers.
        const Issue expected{"", "corrupt", "the archive is damaged: central directory lists 0 entries but holds 9"};
        EXPECT_EQ(report->issues, std::vector<Issue>{expected});
        auto tested = test_zip(src / "uncounted.zip");
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->issues, std::vector<Issue>{expected});
    }
    // A count of zero is no damage when the directory really holds nothing, alone or with leading
    // bytes before it.
    for (const char* empty : {"empty.zip", "stub-empty.zip"}) {  // really empty, alone or behind a stub
        Extraction x;
        auto report = x.run(src / empty);
        ASSERT_TRUE(report) << empty << ": " << report.error().message();
        EXPECT_EQ(report->files, 0u) << empty;
        EXPECT_TRUE(report->issues.empty()) << empty;
        auto tested = test_zip(src / empty);
        ASSERT_TRUE(tested) << empty << ": " << tested.error().message();
        EXPECT_TRUE(tested->issues.empty()) << empty;
    }
}

TEST(ZipExtract, ASizeItsPackedDataCannotGiveIsTheEntrysDamageNotADiskNeed) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    // The middle entry is stored: 100 bytes, while its central Zip64 field
    // claims 2^62.
    python(src.path(), R"(
import struct, zlib
out = bytearray(); cd = bytearray()
for name, data, claimed in [(b'a.txt', b'first', None), (b'big.bin', b'x' * 100, 1 << 62), (b'c.txt', b'third', None)]:
    off = len(out); crc = zlib.crc32(data)
    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x5021, crc, len(data), len(data), len(name), 0) + name + data
    extra = struct.pack('<HHQ', 1, 8, claimed) if claimed else b''
    usize = 0xFFFFFFFF if claimed else len(data)
    cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, 0, 0, 0x5021, crc, len(data), usize, len(name),
                      len(extra), 0, 0, 0, 0, off) + name + extra
cdoff = len(out); out += cd
out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 3, 3, len(cd), cdoff, 0)
open('huge.zip', 'wb').write(out)
)");
    Extraction x;
    // Free space of 2^30 bytes. If big.bin's claimed 2^62 counted toward the need, the run would
    // fail with DiskFull instead of going on.
    x.hooks.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 30); };
    auto report = x.run(src / "huge.zip");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->files, 2u);
    // A stored entry's output size equals its packed size, so 2^62 (4611686018427387904) cannot
    // come from 100 bytes. Only that entry fails, with an issue, and a.txt and c.txt are written.
    EXPECT_EQ(report->issues,
              std::vector<Issue>{(Issue{"big.bin", "corrupt",
                                        "the archive is damaged: declared size 4611686018427387904 cannot come from "
                                        "100 packed bytes"})});
    EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"a.txt", "first"}, {"c.txt", "third"}}));
}

// ---------------------------------------------------------------------------
// Many entries, cancellation and the guard
// ---------------------------------------------------------------------------

TEST(ZipExtract, ManyEntriesOnAnyPoolSize) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    // 1200 deflated files spread over folders d0 to d8, some empty because randrange can give 0
    // repetitions, plus a 3 MB random big.bin and three entries all named dup.txt: 1204 files in
    // all.
    python(src.path(), "import zipfile, random\n"
                       "r = random.Random(5)\n"
                       "with zipfile.ZipFile('many.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    for i in range(1200):\n"
                       "        z.writestr(f'd{i % 9}/f{i:04}.txt', (f'{i} ' * r.randrange(0, 3000)).encode())\n"
                       "    z.writestr('big.bin', bytes(r.randrange(256) for _ in range(3000000)))\n"
                       "    for i in range(3): z.writestr('dup.txt', f'copy {i}')\n");
    // The same archive is extracted at pool sizes 1, 4 and 0, and each must give the same tree.
    for (unsigned threads : {1u, 4u, 0u}) {
        SCOPED_TRACE(threads);
        Extraction x;
        x.options.threads = threads;
        auto report = x.run(src / "many.zip");
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->files, 1204u);
        EXPECT_TRUE(report->issues.empty());
        auto tree = tree_contents(x.out);
        // 1204 files plus the nine folders d0/ to d8/ that tree_contents lists.
        EXPECT_EQ(tree.size(), 1204u + 9u);
        // Samples every seventh file. Non-empty content must start with its own index followed by
        // a space.
        for (int i = 0; i < 1200; i += 7) {
            const std::string name = fmt::format("d{}/f{:04}.txt", i % 9, i);
            const std::string& content = tree[name];
            if (!content.empty()) {
                EXPECT_EQ(content.substr(0, std::to_string(i).size() + 1), std::to_string(i) + " ") << name;
            }
        }
        // Planning happens in directory order, so the names follow it.
        EXPECT_EQ(tree["dup.txt"], "copy 0");
        EXPECT_EQ(tree["dup (2).txt"], "copy 1");
        EXPECT_EQ(tree["dup (3).txt"], "copy 2");
        // done_entries counts files, matching report->files.
        EXPECT_EQ(x.progress->done_entries.load(), 1204u);
    }
}

TEST(ZipExtract, CancelDuringPlanningWritesNoFile) {
    VARMO_REQUIRE_TOOL("python3");
    Extraction x;
    python(x.dir.path(), "import zipfile\n"
                         "with zipfile.ZipFile('a.zip', 'w') as z:\n"
                         "    for i in range(20): z.writestr(f'f{i:02}.txt', 'x')\n");
    // An existing f05.txt together with the Ask policy makes the engine call `ask` during
    // planning.
    write_file(x.out / "f05.txt", "mine");
    x.options.overwrite = OverwritePolicy::Ask;
    // The answer is Overwrite, but the cancel set just before it must win.
    x.options.ask = [&](const AskRequest&) {
        x.progress->cancel();
        return AskAnswer{OverwriteDecision::Overwrite, false};
    };
    auto report = x.run(x.dir / "a.zip");
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is(ArchiveError::Kind::Cancelled));
    // Only the pre-existing file remains, unchanged. Cancelling during planning writes nothing,
    // since files are only written after planning.
    EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"f05.txt", "mine"}}));

    Extraction y;
    fs::copy_file(x.dir / "a.zip", y.dir / "a.zip");
    // Cancelled before the run starts, the run fails with Cancelled as well.
    y.progress->cancel();
    auto cancelled = y.run(y.dir / "a.zip");
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(ArchiveError::Kind::Cancelled));
}

TEST(ZipExtract, AnExceptionInsideTheExtractionBecomesCorrupt) {
    VARMO_REQUIRE_TOOL("zip");
    Extraction x;
    write_file(x.dir / "t" / "a.txt", "a");
    run_ok("zip -q ../a.zip a.txt", x.dir / "t");
    // The free-space hook runs inside the extraction, so a throw from it shows how the engine
    // turns unexpected exceptions into results.
    x.hooks.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { throw std::runtime_error("boom"); };
    auto report = x.run(x.dir / "a.zip");
    ASSERT_FALSE(report);
    // A std::exception becomes a "corrupt" error whose text wraps what() in "unexpected data
    // (...)".
    EXPECT_EQ(report.error(), ArchiveError::corrupt("unexpected data (boom)"));
    EXPECT_EQ(report.error().message(), "the archive is damaged: unexpected data (boom)");
    // The same Extraction is reused: after the first failed run, this case throws a value that is
    // not a std::exception.
    x.hooks.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { throw 42; };
    auto anything = x.run(x.dir / "a.zip");
    ASSERT_FALSE(anything);
    // With no what() to show, the text is the fixed "internal error".
    EXPECT_EQ(anything.error(), ArchiveError::corrupt("unexpected data (internal error)"));
}

}  // namespace
}  // namespace varmo
