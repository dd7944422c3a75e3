// Tests of the 7z reader on archives that 7zz makes at test time: every
// coder and filter it writes listed, tested and extracted byte-exact;
// passwords right and wrong, encrypted headers; damaged entries, headers and
// archives; selection, anti-items, hostile names and the in-memory limit.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <libdeflate.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <thread>
#include <sstream>
#include <tuple>

#include "extract/extract_fixtures.h"
#include "formats/byte_view.h"
#include "formats/sevenz/sevenz_archive.h"
#include "formats/sevenz/sevenz_branch.h"
#include "varmo/catalog.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

// Expands to a bare if statement, so it is written as a whole statement at the top of a test body.
// GTEST_SKIP returns from the test, so nothing after it runs when 7zz is not on the path.
#define REQUIRE_7ZZ() \
    if (!testing::have_tool("7zz")) GTEST_SKIP() << "7zz is not installed"

// Copies the vector from testing::pseudo_random_bytes into a string, so it can go straight to
// write_file or be compared with read_file. Tests pass distinct seeds so that files differ from
// one another.
std::string bytes_text(std::size_t n, std::uint32_t seed, bool text) {
    auto b = testing::pseudo_random_bytes(n, seed, text);
    return {b.begin(), b.end()};
}

// A small tree: text, binary (with x86 call opcodes), an empty file, an
// empty folder, a nested file.
void make_tree(const fs::path& root) {
    // The three sized files come to 5000 + 70000 + 300 = 75300 bytes, the total that the coder
    // test expects from the catalog and the test report. With empty.txt that makes four files. The
    // empty folder holds no file, so it adds nothing to either count.
    fs::create_directories(root / "sub");
    fs::create_directories(root / "emptydir");
    write_file(root / "a.txt", bytes_text(5000, 1, true));
    write_file(root / "b.bin", bytes_text(70000, 2, false));
    write_file(root / "sub" / "c.txt", bytes_text(300, 3, true));
    write_file(root / "empty.txt", "");
}

// Runs 7zz a quietly: -bd drops the progress indicator, and -bso0 and -bsp0 silence standard and
// progress output. Only the archive path is shell-quoted. Switches and inputs reach the shell as
// written, so the default "*" is expanded in cwd and the stored names are relative to it. Adding
// to an existing archive updates it, which the mixed-archive tests rely on.
void seven_zip(const fs::path& archive, const std::string& switches, const fs::path& cwd,
               const std::string& inputs = "*") {
    auto r = run_command(fmt::format("7zz a -bd -bso0 -bsp0 {} {} {}", switches, shell_quote(archive.string()), inputs),
                         cwd);
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// A failed detection is recorded as a non-fatal failure and returns a default DetectedArchive. The
// caller goes on and fails later on that value instead of stopping here.
DetectedArchive detect(const fs::path& p) {
    auto d = detect_archive(p);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? *d : DetectedArchive{};
}

// Every extraction in this file goes through here. Zone identifiers are never copied, and each
// call gets a fresh ProgressContext. `only`, when set, restricts the run to the listed entry
// paths.
Result<ExtractReport> extract_to(const fs::path& archive, const fs::path& out, std::optional<std::string> password = {},
                                 std::optional<std::vector<std::string>> only = {}) {
    ExtractOptions options;
    options.destination = out;
    options.copy_zone_identifier = false;
    options.password = std::move(password);
    options.only = std::move(only);
    return extract_opened_archive(detect(archive), options, ProgressContext::create());
}

Result<TestReport> test_of(const fs::path& archive, std::optional<std::string> password = {}) {
    // The first OpenOptions member is the password. The second is left empty.
    return test_archive(detect(archive), OpenOptions{std::move(password), {}}, ProgressContext::create());
}

// The "<absent>" sentinel differs from every real method, including the empty method of files
// without data, so a missing entry cannot pass as one.
std::string method_of(const ArchiveCatalog& c, const std::string& path) {
    for (const CatalogEntry& e : c.entries)
        if (e.path == path) return e.method;
    return "<absent>";
}

// What 7zz l -slt lists as the method of `entry`, in our method names: its
// coders from the last to the first, parameters dropped, AES appended.
std::string sevenzip_method_text(const fs::path& archive, const std::string& entry) {
    // Maps the method words that 7zz prints to the reader's names. A word not in the map becomes
    // "?", which is also how the catalog shows a method it does not know, as the SWAP4 test shows.
    static const std::map<std::string, std::string> kNames = {
        {"Copy", "COPY"},        {"LZMA", "LZMA"},         {"LZMA2", "LZMA2"},          {"PPMD", "PPMD"},
        {"BZip2", "BZIP2"},      {"Deflate", "DEFLATE"},   {"Deflate64", "DEFLATE64"},  {"BCJ", "BCJ_X86"},
        {"BCJ2", "BCJ2"},        {"PPC", "BCJ_PPC"},       {"IA64", "BCJ_IA64"},        {"ARM", "BCJ_ARM"},
        {"ARMT", "BCJ_ARM_THUMB"}, {"ARM64", "BCJ_ARM64"}, {"SPARC", "BCJ_SPARC"},      {"RISCV", "BCJ_RISCV"},
        {"Delta", "DELTA"},
    };
    // The password is always passed so that archives with an encrypted header can be listed too.
    auto r = run_command(fmt::format("7zz l -slt -pSecret {}", shell_quote(archive.string())), archive.parent_path());
    // Newlines on both sides stop "b.bin" from matching a longer path that begins or ends with it.
    const std::size_t at = r.output.find("\nPath = " + entry + "\n");
    // The Method line is searched from the entry's own Path line on. When the path is missing,
    // `at` is npos, and a search from npos also gives npos, so the one check below covers both
    // cases.
    const std::size_t line = r.output.find("\nMethod = ", at);
    if (at == std::string::npos || line == std::string::npos) return "<absent>";
    // The offset 10 skips "\nMethod = " (1 + 6 + 3 characters). The length runs up to the end of
    // that line.
    std::istringstream words(r.output.substr(line + 10, r.output.find('\n', line + 1) - line - 10));
    std::string text, word;
    bool aes = false;
    while (words >> word) {
        // Drops coder parameters, for example "LZMA2:24" becomes "LZMA2".
        word = word.substr(0, word.find(':'));
        // 7zAES is taken out of the chain wherever it stands and is added once at the end as "
        // AES", the form the catalog uses.
        if (word == "7zAES") {
            aes = true;
            continue;
        }
        auto it = kNames.find(word);
        // Words join with "+", so a listing of "BCJ LZMA2:24" gives "BCJ_X86+LZMA2".
        text += (text.empty() ? "" : "+") + (it == kNames.end() ? std::string("?") : it->second);
    }
    return aes ? text + " AES" : text;
}

// ---------------------------------------------------------------------------
// Every coder and filter: list, test, extract
// ---------------------------------------------------------------------------

struct MethodCase {
    // Passed to 7zz unquoted, so one string may carry several switches.
    const char* switches;
    // Both the catalog and 7zz's own listing must give exactly this text for b.bin.
    const char* method;  // of b.bin
};

// A listing takes its entries straight from the header while extraction
// and test keep the reader's records: both must tell the same, solid or not
// (the packed size of a block on its first file only, 0 for the others).
TEST(SevenZipRead, ListingAgreesWithTheStoredRecords) {
    // Compares two readings of one archive. build_catalog gives the listing, and open_7z gives the
    // records that test and extraction use.
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "src");
    // A std::string copy is made so that `switches + " -mtm=on"` below concatenates as strings.
    for (const std::string switches : {"-ms=on", "-ms=off"}) {
        SCOPED_TRACE(switches);
        const fs::path archive = dir / fmt::format("t{}.7z", switches);
        // -mtm=on stores modification times, so every entry must carry one (checked below).
        seven_zip(archive, switches + " -mtm=on", dir / "src");
        const DetectedArchive d = detect(archive);
        auto catalog = build_catalog(d, {});
        ASSERT_TRUE(catalog) << catalog.error().message();
        auto opened = open_7z(d, {});
        ASSERT_TRUE(opened) << opened.error().message();
        const sevenz::ArchiveRecord& rec = opened->record;
        // One catalog entry per record entry, in the same order. The index check below pins that
        // order.
        ASSERT_EQ(catalog->entries.size(), rec.entries.size());
        std::uint64_t packed = 0;
        for (std::size_t i = 0; i < rec.entries.size(); ++i) {
            const sevenz::Entry& e = rec.entries[i];
            const CatalogEntry c = catalog->entries[i];
            // The catalog path is the record name after normalize_7z_name, so backslashes and "./"
            // never reach the listing.
            EXPECT_EQ(c.path, normalize_7z_name(e.name));
            EXPECT_EQ(c.index, i);
            EXPECT_EQ(c.size, e.size) << c.path;
            EXPECT_EQ(c.crc, e.crc()) << c.path;
            EXPECT_EQ(c.is_dir, e.is_dir) << c.path;
            EXPECT_TRUE(c.modified) << c.path;
            EXPECT_EQ(c.modified, sevenz_unix_time(e)) << c.path;
            // An entry has a method exactly when it has a folder. Empty files and directories list
            // an empty method.
            EXPECT_EQ(c.method.empty(), !e.folder()) << c.path;
            // folder_first_entry gives, for each folder, the index of its first entry. Any later
            // entry of a solid folder must list 0 packed bytes, so that the folder's size is
            // counted once.
            if (e.folder() && rec.folder_first_entry[*e.folder()] != i) {
                EXPECT_EQ(c.packed, 0u) << c.path;
            }
            // The sum over all entries must equal the archive's pack sizes. For example, one solid
            // folder of 70 KB lists 70 KB on its first file and 0 on the rest.
            packed += c.packed;
        }
        std::uint64_t stored = 0;
        for (std::uint64_t s : rec.pack_sizes) stored += s;
        EXPECT_EQ(packed, stored);
        // Only the -ms=on archive may be reported as solid.
        EXPECT_EQ(catalog->solid, switches == "-ms=on");
    }
}

// Each case writes the same tree with one set of switches. Every archive must then list, test and
// extract byte-exact.
TEST(SevenZipRead, EveryCoderListsTestsAndExtractsByteExact) {
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "in");
    // The source tree as a path-to-bytes map, compared whole after each extraction.
    const auto expected = tree_contents(dir / "in");
    const MethodCase cases[] = {
        {"-m0=LZMA", "LZMA"},
        {"-m0=LZMA2", "LZMA2"},
        {"-m0=PPMd", "PPMD"},
        {"-m0=BZip2", "BZIP2"},
        {"-m0=Deflate", "DEFLATE"},
        {"-m0=Deflate64", "DEFLATE64"},
        {"-m0=Copy", "COPY"},
        {"-mf=BCJ", "BCJ_X86+LZMA2"},
        {"-mf=BCJ2", "BCJ2+LZMA2+LZMA+LZMA"},
        {"-mf=ARM64", "BCJ_ARM64+LZMA2"},
        {"-mf=PPC", "BCJ_PPC+LZMA2"},
        {"-mf=IA64", "BCJ_IA64+LZMA2"},
        {"-mf=ARM", "BCJ_ARM+LZMA2"},
        {"-mf=ARMT", "BCJ_ARM_THUMB+LZMA2"},
        {"-mf=SPARC", "BCJ_SPARC+LZMA2"},
        {"-mf=Delta:4", "DELTA+LZMA2"},
        {"-m0=BCJ -m1=Copy", "BCJ_X86+COPY"},
        {"-ms=off", "LZMA2"},
        {"-ms=2f -mhc=off", "LZMA2"},
        {"-pSecret -m0=Copy", "COPY AES"},
        {"-pSecret -mhe=on", "LZMA2 AES"},
    };
    // Numbers the archives m0.7z, m1.7z and so on. The output folder below uses the value after
    // the increment, so names stay distinct across cases.
    int n = 0;
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.switches);
        const fs::path archive = dir / fmt::format("m{}.7z", n++);
        seven_zip(archive, c.switches, dir / "in");
        // Only the -p cases are encrypted, and all of them use the password Secret.
        const bool secret = std::string_view(c.switches).find("-p") != std::string_view::npos;
        const std::optional<std::string> password = secret ? std::optional<std::string>("Secret") : std::nullopt;

        auto catalog = build_catalog(detect(archive), OpenOptions{password, {}});
        ASSERT_TRUE(catalog) << catalog.error().message();
        EXPECT_EQ(method_of(*catalog, "b.bin"), c.method);
        EXPECT_EQ(sevenzip_method_text(archive, "b.bin"), c.method);
        EXPECT_EQ(method_of(*catalog, "empty.txt"), "");
        // 75300 is the sum of the tree's file sizes (5000 + 70000 + 300 + 0).
        EXPECT_EQ(catalog->total_size, 75300u);
        EXPECT_EQ(catalog->encrypted, secret);
        // The catalog CRC of a.txt must equal a CRC computed here from the source bytes, so the
        // stored CRC is read correctly for every coder.
        const auto crc = libdeflate_crc32(0, expected.at("a.txt").data(), expected.at("a.txt").size());
        for (const CatalogEntry& e : catalog->entries) {
            if (e.path == "a.txt") {
                EXPECT_EQ(e.crc, std::optional<std::uint32_t>(static_cast<std::uint32_t>(crc)));
            }
        }

        auto tested = test_of(archive, password);
        ASSERT_TRUE(tested) << tested.error().message();
        // The four files of make_tree. Folders are not counted as tested files.
        EXPECT_EQ(tested->files, 4u);
        EXPECT_EQ(tested->bytes, 75300u);
        // The streamed message is evaluated only when the expectation fails, so front() is reached
        // only when at least one issue exists.
        EXPECT_TRUE(tested->issues.empty()) << tested->issues.front().message;

        const fs::path out = dir / fmt::format("out{}", n);
        auto report = extract_to(archive, out, password);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(tree_contents(out), expected);
        // Extraction must restore the modification time of the source file.
        EXPECT_EQ(testing::mtime_of(out / "a.txt"), testing::mtime_of(dir / "in" / "a.txt"));
    }
}

// Two sources of 7z input: split volumes, and an archive behind a program stub.
TEST(SevenZipRead, VolumesStubAndSizesAroundTheInMemoryLimit) {
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "in");
    // 1048576 bytes is exactly 1 MiB, and over.bin is one byte more, so the two files lie on
    // either side of that size.
    write_file(dir / "in" / "exact.bin", bytes_text(1048576, 4, false));
    write_file(dir / "in" / "over.bin", bytes_text(1048577, 5, false));
    const auto expected = tree_contents(dir / "in");

    // Split into volumes of 100 KiB (stored, so there are many).
    seven_zip(dir / "vol.7z", "-m0=Copy -v100k", dir / "in");
    // Extraction starts from the first volume, .001, and must read on through the following
    // volumes.
    auto report = extract_to(dir / "vol.7z.001", dir / "out1");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree_contents(dir / "out1"), expected);

    // Behind a 200000-byte program stub (only a program, "MZ", is scanned).
    seven_zip(dir / "plain.7z", "-mx1", dir / "in");
    // 200000 pseudo-random bytes. Replacing every '7' with '8' means the stub cannot hold the "7z"
    // bytes that begin a 7z signature.
    std::string stub = bytes_text(200000, 6, false);
    std::replace(stub.begin(), stub.end(), '7', '8');  // no chance signature
    // The "MZ" opening is what makes the stub a program, the only kind of prefix the existing
    // comment says is scanned.
    stub[0] = 'M';
    stub[1] = 'Z';
    write_file(dir / "sfx.exe", stub + read_file(dir / "plain.7z"));
    report = extract_to(dir / "sfx.exe", dir / "out2");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree_contents(dir / "out2"), expected);
    auto tested = test_of(dir / "sfx.exe");
    ASSERT_TRUE(tested) << tested.error().message();
    // exact.bin and over.bin.
    EXPECT_EQ(tested->files, 2u);
}

// ---------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------

TEST(SevenZipRead, WrongAndMissingPasswords) {
    // Four archives with the password Right, each tried with a wrong one and with the right one.
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "in");
    seven_zip(dir / "lzma2.7z", "-pRight -ms=off", dir / "in");
    seven_zip(dir / "copy.7z", "-pRight -m0=Copy", dir / "in");
    seven_zip(dir / "he.7z", "-pRight -mhe=on", dir / "in");
    // A plain block 0, then an AES block.
    seven_zip(dir / "mixed.7z", "", dir / "in", "a.txt");
    seven_zip(dir / "mixed.7z", "-pRight", dir / "in", "b.bin");

    for (const char* name : {"lzma2.7z", "copy.7z", "he.7z", "mixed.7z"}) {
        SCOPED_TRACE(name);
        // 7z keeps no check of the password: a header or data that fails to
        // decrypt may as well be damaged.
        const std::string said = "wrong password, or the data is damaged";
        const fs::path out = dir / (std::string("out-") + name);
        // A wrong password fails the whole run with WrongPassword. It is not reported per entry,
        // and b.bin must never be written.
        auto report = extract_to(dir / name, out, "Wrong");
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), ArchiveError::Kind::WrongPassword) << report.error().message();
        EXPECT_EQ(report.error().message(), said);
        EXPECT_FALSE(fs::exists(out / "b.bin"));
        auto tested = test_of(dir / name, "Wrong");
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().kind(), ArchiveError::Kind::WrongPassword) << tested.error().message();
        EXPECT_EQ(tested.error().message(), said);
        // The right password must test with no issues, so the failures above come from the
        // password alone.
        auto right = test_of(dir / name, "Right");
        ASSERT_TRUE(right) << right.error().message();
        EXPECT_TRUE(right->issues.empty());
    }
    // With the header encrypted, even listing needs a password. Without one the result is
    // PasswordRequired, not a wrong password.
    auto none = build_catalog(detect(dir / "he.7z"), {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ArchiveError::Kind::PasswordRequired);
    // The first OpenOptions member is the password.
    auto listed = build_catalog(detect(dir / "he.7z"), OpenOptions{"Right", {}});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->header_encrypted);
    // A password given for an archive that needs none is ignored.
    seven_zip(dir / "plain.7z", "", dir / "in");
    EXPECT_TRUE(test_of(dir / "plain.7z", ""));
}

// Damage inside an encrypted header's packed stream and a wrong password
// look alike, as nothing checks the password before the header decodes: the
// listing, the test and the extraction all say both.
TEST(SevenZipRead, DamageInAnEncryptedHeaderMayBeAWrongPassword) {
    // Flips one bit in the packed stream of an encrypted header and expects the same failure as an
    // intact archive opened with a wrong password.
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "in");
    seven_zip(dir / "he.7z", "-pPW -mhe=on", dir / "in");
    auto bytes = read_bytes(dir / "he.7z");
    // The header's packed stream ends where the next header begins; its last
    // 16 bytes may be padding, the ones before are data.
    bytes.at(32 + ByteView(bytes).u64(12) - 20) ^= 0x10;
    write_file(dir / "damaged.7z", bytes);
    // The damaged archive with the right password and the intact one with a wrong password must
    // fail identically.
    for (const auto& [archive, password] : {std::pair{"damaged.7z", "PW"}, std::pair{"he.7z", "nope"}}) {
        SCOPED_TRACE(archive);
        auto listed = build_catalog(detect(dir / archive), OpenOptions{password, {}});
        auto tested = test_of(dir / archive, password);
        auto extracted = extract_to(dir / archive, dir / "out", password);
        ASSERT_FALSE(listed);
        ASSERT_FALSE(tested);
        ASSERT_FALSE(extracted);
        // All three operations must report WrongPassword, flagged as unproven, with the same
        // message.
        for (const ArchiveError& e : {listed.error(), tested.error(), extracted.error()}) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::WrongPassword);
            EXPECT_TRUE(e.is_unproven_password()) << e.message();
            EXPECT_EQ(e.message(), "wrong password, or the data is damaged");
        }
    }
    // Both runs extract to the same folder, so neither may have written anything there.
    EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
}

// An encrypted header whose CRC matches once decrypted proves the password:
// a damaged block after it is damage, found the same by the test and by
// extraction at every thread count, solid or one block per file.
TEST(SevenZipRead, DamageAfterAProvenPasswordIsDamage) {
    // With an encrypted header, a header whose CRC matches proves the password, so damage found
    // later is reported as damage.
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "in");
    // Three 6000-byte text files f1 to f3 with distinct seeds.
    for (int i = 1; i <= 3; ++i) write_file(dir / "in" / fmt::format("f{}.txt", i), bytes_text(6000, 60 + i, true));
    for (const char* switches : {"-mhe=on", "-mhe=on -ms=off"}) {
        SCOPED_TRACE(switches);
        // "-mhe=on" is exactly seven characters, so only the longer -ms=off variant is named
        // blocks.7z.
        const fs::path archive = dir / (std::string(switches).size() > 7 ? "blocks.7z" : "solid.7z");
        seven_zip(archive, std::string("-pPW ") + switches, dir / "in");
        auto bytes = read_bytes(archive);
        // Packed streams begin right after the 32-byte start header, so byte 100 is 68 bytes into
        // the first packed stream.
        bytes.at(100) ^= 0x40;  // inside f1.txt's packed data
        write_file(archive, bytes);
        const bool solid = archive.filename() == "solid.7z";

        auto tested = test_of(archive, "PW");
        ASSERT_TRUE(tested) << tested.error().message();
        // In the solid archive the damage stops the single block, so all three files are reported.
        // With one block per file only f1.txt is.
        ASSERT_EQ(tested->issues.size(), solid ? 3u : 1u);
        EXPECT_EQ(tested->issues[0].path, "f1.txt");
        // Files that passed: none when solid, f2 and f3 otherwise.
        EXPECT_EQ(tested->files, solid ? 0u : 2u);
        // The same outcome is required with one thread and with four.
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            const fs::path out = dir / fmt::format("out-{}-{}", archive.stem().string(), threads);
            ExtractOptions options;
            options.destination = out;
            options.copy_zone_identifier = false;
            options.password = "PW";
            options.threads = threads;
            auto report = extract_opened_archive(detect(archive), options, ProgressContext::create());
            ASSERT_TRUE(report) << report.error().message();
            ASSERT_EQ(report->issues.size(), solid ? 3u : 1u);
            EXPECT_EQ(report->issues[0].path, "f1.txt");
            // The damaged entry is never written, whatever the thread count.
            EXPECT_FALSE(fs::exists(out / "f1.txt"));
            if (!solid) {
                for (const char* name : {"f2.txt", "f3.txt"})
                    EXPECT_EQ(read_file(out / name), read_file(dir / "in" / name));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Damage
// ---------------------------------------------------------------------------

std::size_t find_bytes(const std::vector<std::uint8_t>& hay, const std::string& needle) {
    // Returns the offset of the first occurrence of `needle` in `hay`, and records a failure when
    // there is none.
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    EXPECT_NE(it, hay.end());
    return static_cast<std::size_t>(it - hay.begin());
}

// A plain block and an encrypted one, as an archive updated with a password
// holds them (7zz keeps the block it had and encrypts the one it adds),
// tried with a wrong password: the run ends in "wrong password" where the
// encrypted block lies, and what failed before it (a damaged byte in the
// plain block) comes with the error, the same in the test and in every
// extraction at every thread count.
TEST(SevenZipRead, AWrongPasswordComesWithTheFailuresBeforeIt) {
    // The plain block is damaged and the encrypted block is opened with a wrong password. The
    // error must carry the damage met before it.
    REQUIRE_7ZZ();
    TempDir dir;
    write_file(dir / "t" / "a.txt", "plain and damaged\n");
    write_file(dir / "t" / "b.txt", bytes_text(3000, 91, true));
    const fs::path archive = dir / "mixed.7z";
    // With Copy the text is stored as it is, so find_bytes can locate it in the archive.
    seven_zip(archive, "-m0=Copy", dir / "t", "a.txt");
    seven_zip(archive, "-pSECRET", dir / "t", "b.txt");
    auto bytes = read_bytes(archive);
    // XOR with 0x20 turns the first byte, 'p' (0x70), into 'P' (0x50). The stored CRC of a.txt
    // then fails.
    bytes[find_bytes(bytes, "plain and damaged")] ^= 0x20;
    write_file(archive, bytes);
    // The header is not encrypted, so it opens without a password. The records must show two
    // folders, the first without AES.
    auto opened = open_7z(detect(archive), {});
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->record.folders.size(), 2u);
    ASSERT_FALSE(opened->record.folders[0].has_aes());

    // Exactly one issue: a checksum failure on a.txt, the damaged plain entry.
    const auto expect_said = [](const std::vector<Issue>& issues) {
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_EQ(issues[0].path, "a.txt");
        EXPECT_EQ(issues[0].code, "checksum") << issues[0].message;
    };
    std::optional<TestReport> test_stopped;
    // on_test_stopped receives the report as it stood when the test run ended in an error. This is
    // how the issues gathered before the password failure are seen.
    OpenOptions open{std::string("WRONG"), std::nullopt};
    open.on_test_stopped = [&](const TestReport& r) { test_stopped = r; };
    auto tested = test_archive(detect(archive), open, ProgressContext::create());
    ASSERT_FALSE(tested);
    EXPECT_TRUE(tested.error().is(ArchiveError::Kind::WrongPassword)) << tested.error().message();
    ASSERT_TRUE(test_stopped);
    expect_said(test_stopped->issues);
    // Thread counts 1, 2 and 8 must all stop the same way and pass the same issues to on_stopped.
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        ExtractOptions options;
        options.destination = dir / fmt::format("out-{}", threads);
        options.copy_zone_identifier = false;
        options.password = "WRONG";
        options.threads = threads;
        std::optional<ExtractReport> stopped;
        options.on_stopped = [&](ExtractReport r) { stopped = std::move(r); };
        auto report = extract_opened_archive(detect(archive), options, ProgressContext::create());
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is(ArchiveError::Kind::WrongPassword)) << report.error().message();
        ASSERT_TRUE(stopped);
        expect_said(stopped->issues);
        // b.txt sits in the encrypted block, so nothing of it may be written under a wrong
        // password.
        EXPECT_FALSE(fs::exists(options.destination / "b.txt"));
    }
}

// Damage in one entry of a block costs that entry and the rest of its block, never another block.
TEST(SevenZipRead, DamagedEntryStopsOnlyItsBlock) {
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "in");
    std::vector<std::string> contents;
    // Six 4000-byte text files. Their contents are kept to find them in the archive and to compare
    // after extraction.
    for (int i = 1; i <= 6; ++i) {
        contents.push_back(bytes_text(4000, 10 + i, true));
        write_file(dir / "in" / fmt::format("f{}.txt", i), contents.back());
    }
    // -ms=3f limits solid blocks to three files, so f1 to f3 share one block and f4 to f6 another.
    // Copy as the last coder is what leaves f2's text findable in the archive.
    seven_zip(dir / "d.7z", "-m0=BCJ -m1=Copy -ms=3f", dir / "in");
    auto bytes = read_bytes(dir / "d.7z");
    // The 64 bytes from offset 100 of f2.txt locate it in the archive. The byte 10 further on,
    // f2's 110th byte, is flipped with 0x55.
    bytes[find_bytes(bytes, contents[1].substr(100, 64)) + 10] ^= 0x55;
    write_file(dir / "d.7z", bytes);

    // An existing file of the damaged entry's name stays as it was.
    fs::create_directories(dir / "out");
    // A file that already stands where the damaged entry goes. Even with the Overwrite policy it
    // must be left as it was.
    write_file(dir / "out" / "f2.txt", "keep me");
    ExtractOptions options;
    options.destination = dir / "out";
    options.copy_zone_identifier = false;
    options.overwrite = OverwritePolicy::Overwrite;
    auto report = extract_opened_archive(detect(dir / "d.7z"), options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(read_file(dir / "out" / "f1.txt"), contents[0]);
    EXPECT_EQ(read_file(dir / "out" / "f2.txt"), "keep me");
    // The damaged entry's part file must be removed, not left behind next to the kept file.
    EXPECT_FALSE(fs::exists(dir / "out" / "f2.txt.varmo-part"));
    // f3 follows the damage in the same block, so it is never written.
    EXPECT_FALSE(fs::exists(dir / "out" / "f3.txt"));
    // f4 to f6 form the other block and come out whole.
    for (int i = 4; i <= 6; ++i)
        EXPECT_EQ(read_file(dir / "out" / fmt::format("f{}.txt", i)), contents[static_cast<std::size_t>(i - 1)]);
    // The entry's own failure, then the damaged block under the name of
    // the file after it that was not written.
    ASSERT_EQ(report->issues.size(), 2u);
    EXPECT_EQ(report->issues[0].path, "f2.txt");
    EXPECT_EQ(report->issues[0].code, "checksum");
    EXPECT_EQ(report->issues[1].path, "f3.txt");
    EXPECT_EQ(report->issues[1].code, "corrupt");
    EXPECT_EQ(report->issues[1].message, "the archive is damaged: " + std::string(kDamagedBlockText));

    auto tested = test_of(dir / "d.7z");
    ASSERT_TRUE(tested) << tested.error().message();
    ASSERT_EQ(tested->issues.size(), 2u);
    EXPECT_EQ(tested->issues[0].path, "f2.txt");
    EXPECT_EQ(tested->issues[0].code, "checksum");
    EXPECT_EQ(tested->issues[1].path, "f3.txt");
    EXPECT_EQ(tested->issues[1].message, "the archive is damaged: " + std::string(kUntestedInBlockText));
    // Only what passed counts: f1 before the damage and the other block.
    EXPECT_EQ(tested->files, 4u);
    EXPECT_EQ(tested->bytes, 4u * 4000u);
}

// A bit flipped inside the header and an archive cut in half must both be Corrupt, whether a
// password is given or not.
TEST(SevenZipRead, DamagedHeadersAndCutArchivesAreCorrupt) {
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "in");
    seven_zip(dir / "a.7z", "", dir / "in");
    const auto good = read_bytes(dir / "a.7z");

    auto header = good;
    // The next header lies at the end of the archive, so 5 bytes before the end falls inside it,
    // and its CRC then fails.
    header[header.size() - 5] ^= 0x01;  // inside the next header
    write_file(dir / "header.7z", header);
    auto halved = good;
    // Half the archive loses the next header that the start header points at.
    halved.resize(good.size() / 2);
    write_file(dir / "halved.7z", halved);

    for (const char* name : {"header.7z", "halved.7z"}) {
        for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("x")}) {
            SCOPED_TRACE(fmt::format("{} {}", name, password.has_value()));
            auto r = test_of(dir / name, password);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ArchiveError::Kind::Corrupt) << r.error().message();
        }
    }
    // The flipped header byte is named as a CRC mismatch of the 7z header.
    EXPECT_EQ(test_of(dir / "header.7z").error().message(),
              "the archive is damaged: the 7z header does not match its CRC");
}

// The next header of a 7z archive, and the archive with another one in its
// place (the CRCs of both headers made right, as a careless writer would).
std::vector<std::uint8_t> next_header_of(const std::vector<std::uint8_t>& archive) {
    // The next header starts at 32 plus the offset at byte 12, and its length is the value at byte
    // 20.
    const ByteView v(archive);
    const auto at = static_cast<std::ptrdiff_t>(32 + v.u64(12));
    return {archive.begin() + at, archive.begin() + at + static_cast<std::ptrdiff_t>(v.u64(20))};
}

// Replaces the next header in place and makes all three start-header fields agree with the new
// one.
std::vector<std::uint8_t> with_next_header(std::vector<std::uint8_t> archive, const std::vector<std::uint8_t>& header) {
    const auto put = [&](std::size_t at, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) archive[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // Keeps everything before the old next header, whose offset field at 12 stays as it was, so
    // the new header begins where the old one did.
    archive.resize(32 + ByteView(archive).u64(12));
    archive.insert(archive.end(), header.begin(), header.end());
    put(20, header.size(), 8);
    put(28, libdeflate_crc32(0, header.data(), header.size()), 4);
    // The start-header CRC covers bytes 12 to 31, so it is computed last, after the size at 20 and
    // the header CRC at 28 are written.
    put(8, libdeflate_crc32(0, archive.data() + 12, 20), 4);
    return archive;
}

// Where the file list of a plain header (7zz -mhc=off) begins: its id and
// file count, the last such pair before the first name.
std::size_t files_info_at(const std::vector<std::uint8_t>& header, const std::string& first_name, std::uint8_t count) {
    std::string utf16;
    // ASCII to UTF-16LE: each character is followed by a zero byte, the form names take in the
    // header.
    for (char c : first_name) utf16 += std::string{c, '\0'};
    const std::size_t name = find_bytes(header, utf16);
    // Walks back from the first name, starting one byte before it. The nearest 0x05 followed by
    // the count byte is taken as the files-info id.
    for (std::size_t i = name; i-- > 0;)
        if (header[i] == 0x05 && header[i + 1] == count) return i;
    ADD_FAILURE() << "no file list";
    return 0;
}

// A header that lost part of itself but still reads (an end mark where the
// file list began, a file list cut short) is damage: the
// listing keeps what it read and warns, the test and every extraction fail
// with it, and the files it still lists are written.
TEST(SevenZipRead, AHeaderThatLostPartOfItselfWarnsAndFailsTestAndExtraction) {
    // Three 1500-byte files in one solid block with a plain header (-mhc=off), so the file list
    // can be edited in place.
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 1; i <= 3; ++i) write_file(dir / "in" / fmt::format("f{}.txt", i), bytes_text(1500, 80 + i, true));
    seven_zip(dir / "solid.7z", "-mhc=off", dir / "in");
    const auto solid = read_bytes(dir / "solid.7z");
    const auto solid_header = next_header_of(solid);
    // The offset of the 0x05 files-info id in the plain header, found by the first name "f1.txt"
    // and the count 3.
    const std::size_t solid_files = files_info_at(solid_header, "f1.txt", 3);

    auto ended = solid_header;
    // Puts an end mark over the files-info id. The header then ends where its file list began,
    // with the list still behind it.
    ended[solid_files] = 0x00;
    auto cut = solid_header;
    // Keeps the header only up to the files-info id and makes that last byte an end mark, so the
    // header ends there with nothing after it.
    cut.resize(solid_files + 1);
    cut.back() = 0x00;

    // For the `ended` case the bytes after the early end mark are unread. A 200-byte header whose
    // list starts at 150 leaves 200 - 150 - 1 = 49 bytes.
    const std::string unread = fmt::format("the archive is damaged: the 7z header ends early: {} of its {} bytes are left unread",
                                           solid_header.size() - solid_files - 1, solid_header.size());
    // Either way no file is left to take the solid block's data, which is reported as damage of
    // its own.
    const std::string idle = "the archive is damaged: the 7z header lists 1 block whose data no file takes";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> damage;
        std::vector<std::string> files;  // still listed and written
    };
    // Both damaged headers list no files. `cut` has no unread tail, so it reports only the idle
    // block.
    const Case cases[] = {
        {"ended.7z", with_next_header(solid, ended), {unread, idle}, {}},
        {"cut.7z", with_next_header(solid, cut), {idle}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        auto listed = build_catalog(detect(dir / c.name), {});
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(listed->warnings, c.damage);
        // A header that lost part of itself marks the listing as truncated, along with the
        // warnings.
        EXPECT_TRUE(listed->truncated);
        std::vector<std::string> paths;
        for (const CatalogEntry& e : listed->entries) paths.push_back(e.path);
        EXPECT_EQ(paths, c.files);

        // Header damage has no entry to name, so such issues carry an empty path and the code
        // "corrupt". Their messages are returned in order for comparison.
        const auto header_issues = [&](const std::vector<Issue>& issues) {
            std::vector<std::string> said;
            for (const Issue& i : issues) {
                EXPECT_EQ(i.path, "");
                EXPECT_EQ(i.code, "corrupt");
                said.push_back(i.message);
            }
            return said;
        };
        auto tested = test_of(dir / c.name);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(header_issues(tested->issues), c.damage);
        // Files tested match the files still listed, none in these cases.
        EXPECT_EQ(tested->files, c.files.size());

        // Every combination of one or four threads, with and without selection, must report the
        // same header damage.
        for (unsigned threads : {1u, 4u}) {
            for (bool only : {false, true}) {
                SCOPED_TRACE(fmt::format("threads {} only {}", threads, only));
                const fs::path out = dir / fmt::format("out-{}-{}-{}", c.name, threads, only);
                ExtractOptions options;
                options.destination = out;
                options.copy_zone_identifier = false;
                options.threads = threads;
                // Selecting f2.txt must not hide the header damage from the report.
                if (only) options.only = std::vector<std::string>{"f2.txt"};
                auto report = extract_opened_archive(detect(dir / c.name), options, ProgressContext::create());
                ASSERT_TRUE(report) << report.error().message();
                EXPECT_EQ(header_issues(report->issues), c.damage);
                for (const std::string& name : c.files) {
                    if (only && name != "f2.txt") {
                        EXPECT_FALSE(fs::exists(out / name));
                    } else {
                        EXPECT_EQ(read_file(out / name), read_file(dir / "in" / name));
                    }
                }
            }
        }
    }
}

// The header's variable-length number at `at`, and the offset after it.
std::pair<std::uint64_t, std::size_t> header_number(const std::vector<std::uint8_t>& h, std::size_t at) {
    // The count of leading one bits in the first byte is the number of little-endian bytes that
    // follow.
    const std::uint8_t first = h.at(at++);
    std::uint64_t value = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
        // At the first zero bit, the bits of the first byte below it become the highest part. For
        // 0x81 0x23, 0x23 is read, then at i = 1 (0x81 & 0x3F) << 8 adds 0x100, giving 0x123
        // (291).
        if ((first & mask) == 0) return {value | (std::uint64_t{first & (mask - 1u)} << (8 * i)), at};
        value |= std::uint64_t{h.at(at++)} << (8 * i);
        mask >>= 1;
    }
    // A first byte of 0xFF has no zero bit. Eight full bytes follow and the first byte adds
    // nothing.
    return {value, at};
}

void put_header_number(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // `extra` is the fewest following bytes for which v fits. For 291, 291 >= 128 but < 16384, so
    // extra is 1 and the bytes are 0x81 0x23, the reverse of header_number.
    int extra = 0;
    while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
    // The top `extra` bits of the first byte are set, and the bits below them carry v's high part.
    // When extra is 8, the first byte is 0xFF and holds no value bits.
    const unsigned ones = extra == 8 ? 0xFF : (0xFF00u >> extra) & 0xFF;
    out.push_back(static_cast<std::uint8_t>(extra == 8 ? ones : ones | static_cast<unsigned>(v >> (8 * extra))));
    for (int i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The file list of a plain header: its count and its properties in order,
// as (id, bytes), and where the list begins and ends.
struct FileList {
    // Offset of the 0x05 id in the header. with_file_list keeps everything before it.
    std::size_t at = 0;   // the files-info id
    // Offset just past the list's end mark. with_file_list copies everything from here on
    // unchanged.
    std::size_t end = 0;  // after the properties' end mark
    std::uint64_t count = 0;
    // Property bodies without their sizes. with_file_list recomputes each size from the vector, so
    // a grown or shrunk body is written with a size that matches it.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> properties;

    // Returns the first property with this id, or null. The test's changes dereference the result
    // directly, so they are applied only to properties the header holds.
    std::vector<std::uint8_t>* find(std::uint64_t id) {
        for (auto& [pid, bytes] : properties)
            if (pid == id) return &bytes;
        return nullptr;
    }
};

FileList file_list_of(const std::vector<std::uint8_t>& header, std::size_t at) {
    FileList list;
    list.at = at;
    std::size_t pos = 0;
    // The file count follows the 0x05 id directly.
    std::tie(list.count, pos) = header_number(header, at + 1);
    for (;;) {
        auto [id, after_id] = header_number(header, pos);
        // A property id of 0 is the list's end mark.
        if (id == 0) {
            list.end = after_id;
            return list;
        }
        // Each property is its id, its size in bytes, then that many bytes, which are copied out
        // whole.
        auto [size, data] = header_number(header, after_id);
        list.properties.emplace_back(id, std::vector<std::uint8_t>(header.begin() + static_cast<std::ptrdiff_t>(data),
                                                                   header.begin() + static_cast<std::ptrdiff_t>(data + size)));
        pos = data + static_cast<std::size_t>(size);
    }
}

// `header` with its file list written anew from `list`.
std::vector<std::uint8_t> with_file_list(const std::vector<std::uint8_t>& header, const FileList& list) {
    // The header up to the files-info id stays as it was, including the streams info that comes
    // before the list.
    std::vector<std::uint8_t> out(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(list.at));
    out.push_back(0x05);
    put_header_number(out, list.count);
    // Properties are written back in their stored order. Properties added by a change end up last,
    // just before the end mark.
    for (const auto& [id, bytes] : list.properties) {
        put_header_number(out, id);
        put_header_number(out, bytes.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.push_back(0x00);
    // The bytes after the list, such as the header's own end mark, follow unchanged.
    out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(list.end), header.end());
    return out;
}

// The archive with `header` packed by LZMA2 behind an encoded header, as
// 7-Zip writes headers unless told otherwise: the packed bytes where the
// plain header was, the encoded header after them.
std::vector<std::uint8_t> with_packed_header(std::vector<std::uint8_t> archive, const std::vector<std::uint8_t>& header) {
    lzma_options_lzma opt{};
    // Dictionary property 16 stands for (2 | (16 & 1)) << (16 / 2 + 11) = 1 << 20, the 1 MiB set
    // as dict_size here.
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 1u << 20;
    constexpr std::uint8_t kDictionaryProp = 16;  // 1 MiB
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Room for the packed header, with margin above its own size.
    std::vector<std::uint8_t> packed(header.size() + header.size() / 2 + 1024);
    std::size_t packed_size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, header.data(), header.size(), packed.data(), &packed_size,
                                     packed.size()),
              LZMA_OK);
    packed.resize(packed_size);

    // The packed header goes where the plain one began, so its pack position is the old
    // next-header offset.
    const std::uint64_t pack_pos = ByteView(archive).u64(12);
    archive.resize(32 + pack_pos);
    archive.insert(archive.end(), packed.begin(), packed.end());
    const std::uint64_t next = pack_pos + packed.size();
    // The new next-header offset points past the packed bytes. with_next_header reads this field
    // to decide where to cut, so writing it first makes it keep the packed bytes and append the
    // encoded header after them.
    for (int i = 0; i < 8; ++i) archive[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(next >> (8 * i));

    std::vector<std::uint8_t> encoded{0x17, 0x06};  // EncodedHeader, PackInfo
    put_header_number(encoded, pack_pos);
    // One pack stream, whose size follows the Size id.
    encoded.push_back(1);
    encoded.push_back(0x09);  // Size
    put_header_number(encoded, packed.size());
    encoded.insert(encoded.end(), {0x00, 0x07, 0x0B, 0x01, 0x00});  // end, UnpackInfo, Folder, 1, not external
    encoded.insert(encoded.end(), {0x01, 0x21, 0x21, 0x01, kDictionaryProp});  // one coder: LZMA2 with its prop
    encoded.push_back(0x0C);  // CodersUnpackSize
    // The unpack size is the plain header's length, and the CRC below is computed over it, so the
    // reader can check the header once unpacked.
    put_header_number(encoded, header.size());
    encoded.insert(encoded.end(), {0x0A, 0x01});  // CRC, all defined
    const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, header.data(), header.size()));
    for (int i = 0; i < 4; ++i) encoded.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    encoded.insert(encoded.end(), {0x00, 0x00});  // end of UnpackInfo, of the streams
    return with_next_header(std::move(archive), encoded);
}

// Every file property describes exactly the files of the list. A names
// property with a name too many (a character of "a.txt" turned into a
// terminator, which gave every later file its neighbour's name) or too few,
// a property holding values for a file more or one less, and a file count
// that disagrees with its properties are a damaged header: l, t and x fail
// alike, nothing is written, whether the header is plain or packed. The
// same header rewritten whole, and with a sound start-position property,
// still reads.
TEST(SevenZipRead, FilePropertiesThatDisagreeWithTheFileCountAreADamagedHeader) {
    // Each case edits the file list of one plain header. The archive is then written twice, with
    // that header plain and packed, and listing, testing and extraction must agree.
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "in" / "d");
    write_file(dir / "in" / "a.txt", "alpha\n");
    write_file(dir / "in" / "b.txt", "bravo\n");
    write_file(dir / "in" / "c.txt", "charlie\n");
    write_file(dir / "in" / "e.txt", "");
    // -mtc and -mta store creation and access times, so the cases can grow and shrink those
    // properties.
    seven_zip(dir / "base.7z", "-mhc=off -mtc=on -mta=on", dir / "in");
    const auto base = read_bytes(dir / "base.7z");
    const auto header = next_header_of(base);
    auto opened = open_7z(detect(dir / "base.7z"), {});
    ASSERT_TRUE(opened) << opened.error().message();
    const std::size_t files = opened->record.entries.size();
    // a.txt, b.txt, c.txt, the empty e.txt and the folder d.
    ASSERT_EQ(files, 5u);
    const FileList list = file_list_of(header, files_info_at(header, std::string(opened->record.entries[0].name), files));
    ASSERT_EQ(list.count, files);

    constexpr std::uint64_t kEmptyStream = 0x0E, kEmptyFile = 0x0F, kAnti = 0x10, kName = 0x11, kCTime = 0x12,
                            kATime = 0x13, kMTime = 0x14, kAttributes = 0x15, kStartPos = 0x18;
    std::string a_txt16;
    for (char c : std::string("a.txt")) a_txt16 += std::string{c, '\0'};
    // Byte offset of "a.txt" in UTF-16 inside the names property.
    const auto names_at = [&](FileList& l) {
        std::vector<std::uint8_t>& names = *l.find(kName);
        return std::search(names.begin(), names.end(), a_txt16.begin(), a_txt16.end()) - names.begin();
    };
    using Change = std::function<void(FileList&)>;
    // Appends zero bytes to the property. with_file_list then writes the larger size, so the only
    // fault is the extra values.
    const auto grow = [](std::uint64_t id, std::size_t bytes) -> Change {
        return [=](FileList& l) { l.find(id)->resize(l.find(id)->size() + bytes, 0); };
    };
    const auto shrink = [](std::uint64_t id, std::size_t bytes) -> Change {
        return [=](FileList& l) { l.find(id)->resize(l.find(id)->size() - bytes); };
    };
    const auto add = [](std::uint64_t id, std::vector<std::uint8_t> bytes) -> Change {
        return [=](FileList& l) { l.properties.emplace_back(id, bytes); };
    };
    // 0x01 says a value is defined for every file, and 0x00 that they are stored here. Eight zero
    // bytes follow per file: 2 + 8 × 5 = 42 bytes.
    std::vector<std::uint8_t> start_positions{0x01, 0x00};  // all defined, not external
    start_positions.resize(2 + 8 * files, 0);
    std::vector<std::uint8_t> extra_start_position = start_positions;
    // One 8-byte value more than there are files: 50 bytes.
    extra_start_position.resize(extra_start_position.size() + 8, 0);
    struct Case {
        const char* name;
        Change change;
        const char* text;  // within the Corrupt text; empty: sound
    };
    const Case cases[] = {
        {"as written", [](FileList&) {}, ""},
        {"start positions for every file", add(kStartPos, start_positions), ""},
        {"a name too many", [&](FileList& l) { (*l.find(kName))[static_cast<std::size_t>(names_at(l)) + 2] = 0; },
         "the names property does not match the file count"},
        {"a name too few", [&](FileList& l) { (*l.find(kName))[static_cast<std::size_t>(names_at(l)) + 10] = 'x'; },
         "file names are cut off"},
        {"a file too few", [](FileList& l) { --l.count; }, "the names property does not match the file count"},
        {"a file too many", [](FileList& l) { ++l.count; }, "more files with data than streams"},
        {"empty-stream bits for more files", grow(kEmptyStream, 1),
         "the empty-stream property does not match the file count"},
        {"empty-stream bits cut off", shrink(kEmptyStream, 1), "header is cut off"},
        {"empty-file bits for more files", grow(kEmptyFile, 1), "the empty-file property does not match the file count"},
        {"anti-item bits for more files", add(kAnti, {0x00, 0x00}), "the anti-item property does not match the file count"},
        {"a modification time too many", grow(kMTime, 8), "the modification time property does not match the file count"},
        {"a modification time too few", shrink(kMTime, 8), "header is cut off"},
        {"a creation time too many", grow(kCTime, 8), "the creation time property does not match the file count"},
        {"an access time too few", shrink(kATime, 8), "header is cut off"},
        {"an attribute too many", grow(kAttributes, 4), "the attribute property does not match the file count"},
        {"an attribute too few", shrink(kAttributes, 4), "header is cut off"},
        {"a start position too many", add(kStartPos, extra_start_position),
         "the start position property does not match the file count"},
    };
    for (const Case& c : cases) {
        FileList changed = list;
        c.change(changed);
        // The header as changed, in place of the plain one.
        const auto plain = with_next_header(base, with_file_list(header, changed));
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {} header", c.name, packed ? "packed" : "plain"));
            const fs::path archive = dir / "case.7z";
            // The packed variant is built from the plain archive, whose header it replaces with
            // the LZMA2-packed one.
            write_file(archive, packed ? with_packed_header(plain, with_file_list(header, changed)) : plain);
            const fs::path out = dir / "out";
            // The output folder is cleared so that the emptiness check below sees only this case.
            fs::remove_all(out);
            auto listed = build_catalog(detect(archive), {});
            auto tested = test_of(archive);
            auto extracted = extract_to(archive, out);
            // An empty text marks a case that must read as sound.
            if (*c.text == '\0') {
                ASSERT_TRUE(listed) << listed.error().message();
                EXPECT_TRUE(listed->warnings.empty());
                EXPECT_EQ(listed->entries.size(), files);
                ASSERT_TRUE(tested) << tested.error().message();
                EXPECT_TRUE(tested->issues.empty());
                ASSERT_TRUE(extracted) << extracted.error().message();
                EXPECT_EQ(read_file(out / "c.txt"), "charlie\n");
                continue;
            }
            // A null pointer stands for an operation that succeeded, which fails the assertion
            // below. Each of the three must fail as Corrupt with the case's text.
            for (const ArchiveError* e : {listed ? nullptr : &listed.error(), tested ? nullptr : &tested.error(),
                                          extracted ? nullptr : &extracted.error()}) {
                ASSERT_NE(e, nullptr) << "read as sound";
                EXPECT_EQ(e->kind(), ArchiveError::Kind::Corrupt) << e->message();
                EXPECT_NE(e->message().find(c.text), std::string::npos) << e->message();
            }
            EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
        }
    }
}

// Sound archives of other writers, with zero padding, kDummy records, empty
// files and folders only, nothing at all, or an encrypted header, are read
// without a word of damage.
TEST(SevenZipRead, SoundHeadersOfOtherWritersHaveNoDamage) {
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "in");
    // Holds empty files and folders only, so that archive has no packed streams.
    fs::create_directories(dir / "hollow" / "d1" / "d2");
    write_file(dir / "hollow" / "e1", "");
    write_file(dir / "hollow" / "d1" / "e2", "");
    fs::create_directories(dir / "folders" / "x" / "y");
    struct Made {
        const char* name;
        const char* switches;
        const char* from;
    };
    const Made made[] = {
        {"plain.7z", "-mhc=off", "in"},      {"packed.7z", "", "in"},
        {"blocks.7z", "-ms=off -mtc=on -mta=on", "in"}, {"secret.7z", "-pPW -mhe=on", "in"},
        {"copy.7z", "-m0=Copy -mhc=off -mtm=off", "in"}, {"hollow.7z", "", "hollow"},
        {"folders.7z", "-mhc=off", "folders"},
    };
    std::vector<std::pair<fs::path, std::optional<std::string>>> archives;
    for (const Made& m : made) {
        seven_zip(dir / m.name, m.switches, dir / m.from);
        // Only secret.7z takes a password.
        archives.emplace_back(dir / m.name, std::string(m.name) == "secret.7z" ? std::optional<std::string>("PW")
                                                                              : std::nullopt);
    }
    // A 7z archive from bsdtar is added when that tool is installed.
    if (testing::have_tool("bsdtar")) {
        ASSERT_EQ(run_command("bsdtar --format 7zip -cf ../bsdtar.7z .", dir / "in").exit_code, 0);
        archives.emplace_back(dir / "bsdtar.7z", std::nullopt);
    }
    if (const fs::path fixtures = testing::shared_fixtures(); !fixtures.empty()) {
        // Archives in the shared fixtures folder are all opened with the password 12345678.
        for (const auto& f : fs::directory_iterator(fixtures / "7z"))
            if (f.path().extension() == ".7z") archives.emplace_back(f.path(), std::string("12345678"));
    }
    for (const auto& [archive, password] : archives) {
        SCOPED_TRACE(archive.filename().string());
        auto listed = build_catalog(detect(archive), OpenOptions{password, {}});
        ASSERT_TRUE(listed) << listed.error().message();
        // The message is evaluated only on failure, when at least one warning exists.
        EXPECT_TRUE(listed->warnings.empty()) << listed->warnings.front();
        EXPECT_FALSE(listed->truncated);
        auto opened = open_7z(detect(archive), OpenOptions{password, {}});
        ASSERT_TRUE(opened) << opened.error().message();
        // The reader's own damage list must be empty as well, not just the catalog's warnings.
        EXPECT_TRUE(opened->record.damage.empty()) << opened->record.damage.front();
    }
}

// A start header that says no header follows must be the empty archive's
// (all zeros, nothing after it); over real data it is damage, in l, t and x.
TEST(SevenZipRead, AStartHeaderSayingNothingFollowsMustBeTheEmptyArchives) {
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "in");
    seven_zip(dir / "a.7z", "", dir / "in");
    // An empty archive as 7zz leaves it when its last file is deleted.
    seven_zip(dir / "empty.7z", "", dir / "in", "a.txt");
    // Deleting the only file leaves the 32-byte archive checked below: a start header and nothing
    // after it.
    ASSERT_EQ(run_command("7zz d -bd -bso0 -bsp0 empty.7z a.txt", dir.path()).exit_code, 0);
    const auto empty = read_bytes(dir / "empty.7z");
    ASSERT_EQ(empty.size(), 32u);

    // Sets the start header's next-header fields and makes its CRC right.
    auto start_header = [](std::vector<std::uint8_t> a, std::uint64_t offset, std::uint64_t size, std::uint32_t crc) {
        // Writes the next-header offset, size and CRC at bytes 12, 20 and 28. The start-header CRC
        // at byte 8 covers those 20 bytes, so it is computed after them.
        for (int i = 0; i < 8; ++i) a[12 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
        for (int i = 0; i < 8; ++i) a[20 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        for (int i = 0; i < 4; ++i) a[28 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        const auto start = static_cast<std::uint32_t>(libdeflate_crc32(0, a.data() + 12, 20));
        for (int i = 0; i < 4; ++i) a[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
        return a;
    };
    const auto good = read_bytes(dir / "a.7z");
    const ByteView v(good);
    // The empty archive with one zero byte after it.
    auto with_tail = empty;
    with_tail.push_back(0);
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> damaged{
        {"size 0 over the data", start_header(good, v.u64(12), 0, v.u32(28))},
        {"size 0 at offset 0 over the data", start_header(good, 0, 0, 0)},
        {"size 0 with a CRC", start_header(empty, 0, 0, 1)},
        {"a byte after the empty archive", with_tail},
    };
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        write_file(dir / "bad.7z", bytes);
        auto listed = build_catalog(detect(dir / "bad.7z"), {});
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), ArchiveError::Kind::Corrupt) << listed.error().message();
        auto tested = test_of(dir / "bad.7z");
        ASSERT_FALSE(tested);
        // Test and extraction must fail with exactly the error the listing gives.
        EXPECT_EQ(tested.error(), listed.error());
        auto report = extract_to(dir / "bad.7z", dir / "out");
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), listed.error());
    }

    // The genuine empty archive lists nothing, tests clean and extracts without error.
    auto listed = build_catalog(detect(dir / "empty.7z"), {});
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->entries.empty());
    auto tested = test_of(dir / "empty.7z");
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_TRUE(tested->issues.empty());
    EXPECT_TRUE(extract_to(dir / "empty.7z", dir / "out"));
}

// The reader names its failures compactly; users read sentences.
TEST(SevenZipRead, ReaderFailuresBecomeSentences) {
    // Each failure string is the reader's compact name for a failure, paired with the sentence it
    // must become.
    struct Case {
        const char* failure;
        const char* sentence;
    };
    const Case cases[] = {
        {"NextHeaderCrcMismatch", "the 7z header does not match its CRC"},
        {"StartHeaderCrcMismatch", "the 7z start header does not match its CRC"},
        {"Other(\"next header lies beyond the end of the archive\")",
         "next header lies beyond the end of the archive"},
        {"BadTerminatedHeader(5)", "the 7z header has an unexpected record (5) in the header"},
        {"BadTerminatedSubStreamsInfo(12)", "the 7z header has an unexpected record (12) in the file stream list"},
        {"BadSignature([1, 2, 3, 4, 5, 6])", "the 7z signature is missing"},
        {"UnsupportedVersion { major: 1, minor: 4 }", "7z format version 1.4 is not supported"},
        {"Unsupported(\"nested encoded header\")",
         "the 7z header uses something Varmo does not support (nested encoded header)"},
        {"ExternalUnsupported", "the 7z header refers to data outside it, which Varmo does not support"},
        {"MaxMemLimited { max_kb: 4096, needed_kb: 0 }", "decoding needs more memory than the limit of 4096 KiB"},
        {"a sentence already", "a sentence already"},
    };
    // Text that is not a known failure name passes through unchanged, as the last case shows.
    for (const Case& c : cases) EXPECT_EQ(sevenz_failure_sentence(c.failure), c.sentence) << c.failure;
    // A packed header that fails its CRC says so.
    EXPECT_EQ(sevenz_error_to_archive_error({sevenz::SevenZError::Kind::Crc, {}, {}}).message(),
              "checksum mismatch in the packed 7z header");
}

// 7zz's SWAP4 filter is not one the reader decodes. It lists as "?" and costs every file of its
// block.
TEST(SevenZipRead, UnknownMethodListsAsQuestionMarkAndCostsItsFilesInTestAndExtractionAlike) {
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "in");
    // -mf=SWAP4 puts that filter in front of LZMA2 for every file with data.
    seven_zip(dir / "s.7z", "-mf=SWAP4", dir / "in");
    auto catalog = build_catalog(detect(dir / "s.7z"), {});
    ASSERT_TRUE(catalog);
    EXPECT_EQ(method_of(*catalog, "b.bin"), "?+LZMA2");
    EXPECT_EQ(sevenzip_method_text(dir / "s.7z", "b.bin"), "?+LZMA2");
    // Each file of the block gets the failure, naming the method by its id.
    auto issue_paths = [](const std::vector<Issue>& issues) {
        std::vector<std::string> paths;
        for (const Issue& i : issues) {
            EXPECT_EQ(i.code, "unsupported-method");
            // The failure message names the unknown method by its 7z method id.
            EXPECT_EQ(i.message, "unsupported compression method: 7z method 20304");
            paths.push_back(i.path);
        }
        // Sorted, because the order of issues is not part of what is checked.
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    // The three files with data, all in the SWAP4 block. empty.txt has no block.
    const std::vector<std::string> files = {"a.txt", "b.bin", "sub/c.txt"};
    auto tested = test_of(dir / "s.7z");
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(issue_paths(tested->issues), files);
    // Only empty.txt passes, as it needs no decoding.
    EXPECT_EQ(tested->files, 1u);  // the empty file
    auto extracted = extract_to(dir / "s.7z", dir / "out");
    ASSERT_TRUE(extracted) << extracted.error().message();
    EXPECT_EQ(issue_paths(extracted->issues), files);
    // No file of the failed block may be written.
    for (const std::string& f : files) EXPECT_FALSE(fs::exists(dir / "out" / f)) << f;
}

// ---------------------------------------------------------------------------
// Selection, anti-items, names
// ---------------------------------------------------------------------------

TEST(SevenZipRead, OnlyTheThirdFileOfASolidBlock) {
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "in");
    // Four 3000-byte files. With 7zz's default switches they share one solid block, so reaching f3
    // means decoding f1 and f2 first.
    for (int i = 1; i <= 4; ++i) write_file(dir / "in" / fmt::format("f{}.txt", i), bytes_text(3000, 20 + i, true));
    seven_zip(dir / "s.7z", "", dir / "in");
    // Only f3.txt is selected. f1 and f2, decoded on the way, must not be written.
    auto report = extract_to(dir / "s.7z", dir / "out", {}, std::vector<std::string>{"f3.txt"});
    ASSERT_TRUE(report) << report.error().message();
    const auto tree = tree_contents(dir / "out");
    // Exactly one file comes out.
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.at("f3.txt"), read_file(dir / "in" / "f3.txt"));
}

// Links stored by 7zz -snl are listed as links and never made: the files
// around them in the same block still come out.
TEST(SevenZipRead, StoredLinksAreListedAndSkippedNeverMade) {
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "in" / "sub");
    write_file(dir / "in" / "a.txt", "hello\n");
    write_file(dir / "in" / "z.txt", bytes_text(3000, 4, true));
    // Symbolic links, one to a neighbour and one pointing up out of its folder.
    fs::create_symlink("a.txt", dir / "in" / "link");
    fs::create_symlink("../a.txt", dir / "in" / "sub" / "up");
    // -snl stores the links as links, not as the files they point to.
    seven_zip(dir / "l.7z", "-snl", dir / "in");

    auto catalog = build_catalog(detect(dir / "l.7z"), {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    // Links list with the method "Link".
    EXPECT_EQ(method_of(*catalog, "link"), "Link");
    EXPECT_EQ(method_of(*catalog, "sub/up"), "Link");
    EXPECT_NE(method_of(*catalog, "a.txt"), "Link");

    auto report = extract_to(dir / "l.7z", dir / "out");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
    // Sorted, because the order of skipped links is not part of what is checked.
    std::vector<std::string> skipped = report->skipped_links;
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"link", "sub/up"}));
    // symlink_status does not follow the link, so even a link whose target exists would show here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "sub" / "up")));
    EXPECT_EQ(read_file(dir / "out" / "a.txt"), "hello\n");
    EXPECT_EQ(read_file(dir / "out" / "z.txt"), read_file(dir / "in" / "z.txt"));

    // Selected by name, a link is still only reported.
    auto only = extract_to(dir / "l.7z", dir / "only", {}, std::vector<std::string>{"link"});
    ASSERT_TRUE(only) << only.error().message();
    EXPECT_EQ(only->skipped_links, std::vector<std::string>{"link"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "only" / "link")));
}

TEST(SevenZipRead, AntiItemsAreNeitherListedNorCreated) {
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "in");
    seven_zip(dir / "base.7z", "", dir / "in");
    fs::remove(dir / "in" / "a.txt");
    // Writes the changes since base.7z into diff.7z, leaving base.7z as it was. The removed a.txt
    // is recorded there as an anti-item.
    auto r = run_command("7zz u -bd -bso0 -bsp0 base.7z -u- '-up0q3r2x2y2z0w2!diff.7z' in", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The update above ran from the parent, so the names carry "in/".
    auto catalog = build_catalog(detect(dir / "diff.7z"), {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    for (const CatalogEntry& e : catalog->entries) EXPECT_NE(e.path, "a.txt");
    auto report = extract_to(dir / "diff.7z", dir / "out");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
    // An archive with anti-items must also test without error.
    EXPECT_TRUE(test_of(dir / "diff.7z"));
}

// A Windows file time as `7zz l -slt` prints it in UTC.
std::string filetime_text(std::uint64_t ft) {
    // Windows file times count 100 ns ticks since 1601. 11644473600 seconds lie between 1601 and
    // 1970. For example, ft = 116444736000000000 gives 0 seconds, "1970-01-01 00:00:00.0000000".
    const auto seconds = static_cast<std::time_t>(ft / 10'000'000) - 11'644'473'600;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // The seven-digit fraction is the remainder of ticks below one second, which is how 7zz prints
    // it.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ft % 10'000'000);
}

// Creation and access times are kept by the reader for an edit to write
// them back: to 100 ns, the values 7-Zip itself reads, also from an
// encrypted header; none when the archive stores none.
TEST(SevenZipRead, CreationAndAccessTimesAsStored) {
    REQUIRE_7ZZ();
    struct Case {
        const char* switches;
        const char* password;
        bool stored;
    };
    // Times stored in a plain header, times stored in an encrypted header, and no creation or
    // access times at all.
    const Case cases[] = {{"-mtc=on -mta=on", "", true},
                          {"-mtc=on -mta=on -mhe=on -pSecret", "Secret", true},
                          {"-mtc=off -mta=off", "", false}};
    TempDir dir;
    make_tree(dir / "in");
    // An access time ahead of every other time is left alone by the reads
    // of a relatime mount.
    ASSERT_EQ(run_command("touch -m -d '2005-06-07 08:09:10.1234567' a.txt sub sub/c.txt && "
                          "touch -a -d '2099-01-02 03:04:05.6789012' a.txt sub sub/c.txt",
                          dir / "in")
                  .exit_code,
              0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        const fs::path archive = dir / "t.7z";
        // Removes the previous case's archive, so that 7zz writes a new one instead of updating
        // it.
        fs::remove(archive);
        seven_zip(archive, c.switches, dir / "in");
        OpenOptions options;
        // A password is set only for the encrypted case.
        if (*c.password != '\0') options.password = c.password;
        auto opened = open_7z(detect(archive), options);
        ASSERT_TRUE(opened) << opened.error().message();
        const sevenz::ArchiveRecord& rec = opened->record;
        // Without stored creation and access times, both vectors stay empty instead of holding one
        // value per entry.
        if (!c.stored) {
            EXPECT_TRUE(rec.ctimes.empty());
            EXPECT_TRUE(rec.atimes.empty());
            continue;
        }
        // With stored times there is one value per entry, indexed like the entries.
        ASSERT_EQ(rec.ctimes.size(), rec.entries.size());
        ASSERT_EQ(rec.atimes.size(), rec.entries.size());
        std::map<std::string, std::pair<std::string, std::string>> seven_zip_times;  // path: created, accessed
        // TZ=UTC makes 7zz print times in UTC, the form filetime_text produces.
        const auto listed = run_command(fmt::format("TZ=UTC 7zz l -slt -bd -p{} t.7z", c.password), dir.path());
        ASSERT_EQ(listed.exit_code, 0) << listed.output;
        // Parsing starts at the first dashed line, before the per-entry blocks.
        std::istringstream lines(listed.output.substr(listed.output.find("----------")));
        std::string path;
        for (std::string line; std::getline(lines, line);) {
            // The substring offsets are the lengths of "Path = " (7), "Created = " (10) and
            // "Accessed = " (11).
            if (line.starts_with("Path = ")) path = line.substr(7);
            if (line.starts_with("Created = ")) seven_zip_times[path].first = line.substr(10);
            if (line.starts_with("Accessed = ")) seven_zip_times[path].second = line.substr(11);
        }
        ASSERT_EQ(seven_zip_times.size(), rec.entries.size());
        for (std::size_t i = 0; i < rec.entries.size(); ++i) {
            const std::string name(rec.entries[i].name);
            SCOPED_TRACE(name);
            ASSERT_EQ(seven_zip_times.count(name), 1u);
            EXPECT_EQ(filetime_text(rec.ctimes[i]), seven_zip_times[name].first);
            EXPECT_EQ(filetime_text(rec.atimes[i]), seven_zip_times[name].second);
        }
        const auto a_txt = std::find_if(rec.entries.begin(), rec.entries.end(),
                                        [](const sevenz::Entry& e) { return e.name == "a.txt"; });
        ASSERT_NE(a_txt, rec.entries.end());
        // The access time set to 2099 comes back with all seven decimal places, so reading has not
        // disturbed it.
        EXPECT_EQ(filetime_text(rec.atimes[static_cast<std::size_t>(a_txt - rec.entries.begin())]),
                  "2099-01-02 03:04:05.6789012");
    }
}

// Rewrites the UTF-16 name `from` as `to` (same length) in an uncompressed
// header and fixes both header CRCs.
void patch_name(std::vector<std::uint8_t>& a, const std::string& from, const std::string& to) {
    // Both names go to UTF-16LE, the form they take in a plain header. Equal lengths keep every
    // size in the header valid.
    std::string f16, t16;
    for (char c : from) f16 += std::string{c, '\0'};
    for (char c : to) t16 += std::string{c, '\0'};
    const std::size_t at = find_bytes(a, f16);
    std::copy(t16.begin(), t16.end(), a.begin() + static_cast<std::ptrdiff_t>(at));
    ByteView v(a);
    // The next header's position and size. Its CRC is recomputed first, then the start-header CRC
    // over bytes 12 to 31, which hold that CRC.
    const std::size_t next = 32 + static_cast<std::size_t>(v.u64(12));
    const std::size_t size = static_cast<std::size_t>(v.u64(20));
    const std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, a.data() + next, size));
    for (int i = 0; i < 4; ++i) a[28 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    const std::uint32_t start = static_cast<std::uint32_t>(libdeflate_crc32(0, a.data() + 12, 20));
    for (int i = 0; i < 4; ++i) a[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
}

TEST(SevenZipRead, NamesThatClimbOutAreRefused) {
    REQUIRE_7ZZ();
    TempDir dir;
    // "ab/evil.txt" has the same eleven characters as "../evil.txt", so the patch swaps one for
    // the other in place.
    fs::create_directories(dir / "in" / "ab");
    write_file(dir / "in" / "ab" / "evil.txt", "evil");
    write_file(dir / "in" / "good.txt", "good");
    // -mhc=off leaves the header unpacked, so patch_name can find the name as it is.
    seven_zip(dir / "e.7z", "-mhc=off", dir / "in");
    auto bytes = read_bytes(dir / "e.7z");
    patch_name(bytes, "ab/evil.txt", "../evil.txt");
    write_file(dir / "e.7z", bytes);
    // The destination is nested inside x, so an escaping "../evil.txt" would land at x/evil.txt,
    // which is checked below.
    fs::create_directories(dir / "x" / "out");
    auto report = extract_to(dir / "e.7z", dir / "x" / "out");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(fs::exists(dir / "x" / "evil.txt"));
    EXPECT_EQ(read_file(dir / "x" / "out" / "good.txt"), "good");
    // The refused name is reported instead of passing unnoticed, and good.txt still comes out.
    EXPECT_FALSE(report->unsafe_paths.empty());
}

// ---------------------------------------------------------------------------
// Streamed entries: a cancel and a full disk in the middle of one
// ---------------------------------------------------------------------------

TEST(SevenZipRead, CancelDuringAStreamedEntryLeavesNoPartialFile) {
    REQUIRE_7ZZ();
    TempDir dir;
    // 16 MiB of stored data in one entry, large enough for a cancel to land while it is being
    // written.
    write_file(dir / "in" / "big.bin", bytes_text(16 << 20, 8, false));
    seven_zip(dir / "s.7z", "-m0=Copy", dir / "in");
    fs::create_directories(dir / "out");
    // The existing file must survive the cancel, because the entry is written to a part file
    // beside it.
    write_file(dir / "out" / "big.bin", "mine");  // the entry goes to a part file
    auto progress = ProgressContext::create();
    // Cancels as soon as the entry's first bytes are written.
    std::atomic<bool> stop{false};
    // Spins until progress counts the first bytes, then cancels. The stop flag ends the spin if
    // extraction returns before any bytes are counted.
    std::thread watcher([&] {
        while (!stop && progress->done_bytes.load() == 0) std::this_thread::yield();
        progress->cancel();
    });
    ExtractOptions options;
    options.destination = dir / "out";
    options.copy_zone_identifier = false;
    options.overwrite = OverwritePolicy::Overwrite;
    auto report = extract_opened_archive(detect(dir / "s.7z"), options, progress);
    stop = true;
    watcher.join();
    // If the whole entry was written before the cancel arrived, there is nothing to check.
    if (report) GTEST_SKIP() << "the entry was written before the cancel arrived";
    EXPECT_TRUE(report.error().is(ArchiveError::Kind::Cancelled)) << report.error().message();
    // After the cancel only the original file remains, with no part file beside it.
    EXPECT_EQ(tree_contents(dir / "out"), (std::map<std::string, std::string>{{"big.bin", "mine"}}));
}

// Passes the tmpfs mount point to this binary when it runs again inside the private mount
// namespace.
constexpr const char* kFullDiskVariable = "VARMO_TEST_FULL_DISK_DIR";

TEST(SevenZipRead, FullDiskDuringAStreamedEntryIsDiskFull) {
    VARMO_REQUIRE_TOOL("unshare");
    REQUIRE_7ZZ();
    TempDir mount_point;
    // The path of this test binary, run again below.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Inside the namespace, mounts a 512 KiB tmpfs over the temporary folder, then runs only
    // FullDiskInner with the variable pointing at it.
    const std::string inner = fmt::format(
        "mount -t tmpfs -o size=512k tmpfs {0} && {1}={0} {2} --gtest_filter=SevenZipRead.FullDiskInner",
        shell_quote(mount_point.path().string()), kFullDiskVariable, shell_quote(self.string()));
    // Tries a tmpfs mount in a user and mount namespace first. Where that is refused, the test is
    // skipped instead of failed.
    auto probe = run_command("unshare -rm sh -c 'mount -t tmpfs tmpfs /mnt' 2>&1");
    if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.output;
    auto r = run_command("unshare -rm sh -c " + shell_quote(inner) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // A skipped inner test also exits 0, so the output must show it passed.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(SevenZipRead, FullDiskInner) {
    const char* dir = std::getenv(kFullDiskVariable);
    // Without the variable this test is not running inside the namespace, so it skips.
    if (dir == nullptr) GTEST_SKIP() << "runs inside FullDiskDuringAStreamedEntryIsDiskFull";
    TempDir src;
    // 2 MiB does not fit in the 512 KiB tmpfs, so writing the entry runs out of space partway.
    write_file(src / "in" / "big.bin", bytes_text(2 << 20, 9, true));
    seven_zip(src / "s.7z", "", src / "in");
    ExtractOptions options;
    options.destination = fs::path(dir) / "out";
    options.copy_zone_identifier = false;
    // The free-space check would stop it before any write.
    ExtractHooks hooks;
    // Free space reported as unknown, so the pre-check cannot refuse the run and the write itself
    // meets the full disk.
    hooks.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    auto report = extract_opened_archive(detect(src / "s.7z"), options, ProgressContext::create(), hooks);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), "disk-full") << report.error().message();
    // The partial output is removed, leaving the destination empty.
    EXPECT_TRUE(fs::is_empty(options.destination));
}

TEST(SevenZipRead, NamesAndThreadBudget) {
    // Backslashes become slashes, "./" parts and doubled slashes go, while a leading slash and
    // ".." parts remain. A decomposed "e" with a combining accent becomes the composed character.
    EXPECT_EQ(normalize_7z_name("a\\b"), "a/b");
    EXPECT_EQ(normalize_7z_name("a/./b"), "a/b");
    EXPECT_EQ(normalize_7z_name("/a//b"), "/a/b");
    EXPECT_EQ(normalize_7z_name("a/../b"), "a/../b");
    EXPECT_EQ(normalize_7z_name("cafe\xCC\x81"), "caf\xC3\xA9");
    // Each row gives a thread budget, a block count and the threads per block expected.
    struct {
        unsigned threads;
        std::size_t blocks;
        unsigned per_block;
    } const budget[] = {{8, 3, 2}, {8, 8, 1}, {8, 1, 8}, {1, 4, 1}, {4, 0, 4}};
    for (const auto& b : budget) EXPECT_EQ(sevenz_threads_per_block(b.threads, b.blocks), b.per_block);
}

}  // namespace
}  // namespace varmo
