// Extracting RAR archives: the shared corpus against its expected contents
// by each way (one library walk, entry by entry, parallel workers), hostile
// names and links, damage, missing volumes, full disks and cancellation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "formats/rar/rar_branch.h"
#include "formats/rar/rar_extract.h"
#include "formats/rar/rar_sample_archives.h"
#include "formats/rar/rar_test_writer.h"
#include "varmo/detect.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "varmo/rarlib.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using namespace rartest;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Which way extract_rar takes is decided by the destination and the options;
// these make each one happen.
enum class Way { Bulk, Sequential, Parallel };

// Runs one extraction the way a test asks for. It detects the archive, returning that error
// unchanged if detection fails, and points the options at `dest`. A zero thread count becomes 4
// for Parallel and 1 otherwise, so a caller's explicit count (8, or 1 with Bulk) is kept. For
// Sequential it first writes keep.txt into `dest`; a destination that already holds a file is how
// this helper steers the run entry by entry. A fresh ProgressContext is made unless the caller
// passes one, such as one already cancelled.
Result<ExtractReport> extract(const fs::path& archive, const fs::path& dest, Way way, ExtractOptions options = {},
                              ExtractHooks hooks = {}, std::shared_ptr<ProgressContext> progress = nullptr) {
    auto detected = detect_archive(archive);
    if (!detected) return std::move(detected).error();
    options.destination = dest;
    // Zone identifiers are not copied, so only the archive's own entries appear in the
    // destination.
    options.copy_zone_identifier = false;
    if (options.threads == 0) options.threads = way == Way::Parallel ? 4 : 1;
    // write_file is expected to create `dest` along with keep.txt. tree() then drops keep.txt, so
    // Sequential results compare equal to the other ways.
    if (way == Way::Sequential) write_file(dest / "keep.txt", "kept");
    return extract_opened_archive(*detected, options, progress ? progress : std::make_shared<ProgressContext>(),
                                  hooks);
}

// The tree below a folder: path -> "dir", "link" or the file's bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Keys are generic relative paths with forward slashes, for example "d/f003.txt", so they
    // match archive names and the expected TSV paths on any platform.
    std::map<std::string, std::string> out;
    // The iterator constructor without an error_code throws if `root` is missing. Callers that may
    // find no folder check fs::exists first.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        // The symlink test comes first because is_directory follows a link, so a link to a folder
        // would otherwise read as "dir". The iterator does not descend through links by default.
        if (it->is_symlink())
            out[rel] = "link";
        else if (it->is_directory())
            out[rel] = "dir";
        else
            out[rel] = read_file(it->path());
    }
    // The Sequential helper's keep.txt is removed, so every way yields the same map. erase is a
    // no-op when the file is absent.
    out.erase("keep.txt");
    return out;
}

std::string crc_hex(const std::string& bytes) {
    // Computes zlib CRC-32 seeded with 0 over the whole buffer. The size is narrowed to uInt,
    // which covers the few-kilobyte test files.
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    // Upper-case, zero-padded to eight digits, the form the expected TSV uses. For example, a CRC
    // of 0x1A2B prints as "00001A2B".
    return fmt::format("{:08X}", crc);
}

// One row of an expected-entries TSV, kept as text. `type` is "d" for a folder, "h" for a hard
// link whose bytes equal `target`, anything starting with 'l' for a link, and otherwise a file
// checked by `size` and `crc`.
struct Expected {
    std::string path, type, size, crc, target;
};

std::vector<Expected> expected_entries(const fs::path& fixtures, const fs::path& archive) {
    // The file is named after the archive's file name only, e.g.
    // "test_read_format_rar.rar.entries.tsv". If it cannot be opened, getline fails at once and
    // the result is empty.
    std::ifstream tsv(fixtures / "expected" / (archive.filename().string() + ".entries.tsv"));
    std::vector<Expected> out;
    std::string line;
    while (std::getline(tsv, line)) {
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Expected e;
        // Fields are read in order, split at tabs. A row with fewer fields leaves the later
        // strings empty rather than failing.
        std::getline(fields, e.path, '\t');
        std::getline(fields, e.type, '\t');
        std::getline(fields, e.size, '\t');
        std::getline(fields, e.crc, '\t');
        std::getline(fields, e.target, '\t');
        // A trailing slash marks a folder in the TSV. It is stripped so "dir/" matches tree()'s
        // key "dir".
        if (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
        out.push_back(std::move(e));
    }
    return out;
}

// ---- The shared corpus -------------------------------------------------------

TEST(RarExtract, CorpusExtractsAsExpectedByEachWay) {
    // Provides `fixtures`, the folder that every corpus path below is relative to.
    VARMO_REQUIRE_FIXTURES(fixtures);
    const char* kArchives[] = {
        "rar/test_read_format_rar.rar", "rar/test_read_format_rar_unicode.rar", "rar/test_read_format_rar_filter.rar",
        "rar/test_rar_multivolume_single_file.part1.rar", "rar/test_read_format_rar_windows.rar",
        "rar5/test_read_format_rar5_solid.rar", "rar5/test_read_format_rar5_multiarchive.part01.rar",
        "rar5/test_read_format_rar5_win32.rar", "rar5/test_read_format_rar5_unicode.rar",
        "rar5/test_read_format_rar5_symlink.rar", "rar5/test_read_format_rar5_blake2.rar",
    };
    for (const char* name : kArchives) {
        // Only Bulk and Sequential are run on the corpus. The parallel way is covered by the
        // archives built further down.
        for (Way way : {Way::Bulk, Way::Sequential}) {
            SCOPED_TRACE(fmt::format("{} {}", name, way == Way::Bulk ? "bulk" : "sequential"));
            TempDir dir;
            const fs::path out = dir / "out";
            // Each way gets its own TempDir, so nothing from one run can satisfy the next.
            auto report = extract(fixtures / name, out, way);
            ASSERT_TRUE(report) << report.error().message();
            // gtest evaluates the streamed message only when the expectation fails, so issues[0]
            // is read only when the list is non-empty.
            EXPECT_TRUE(report->issues.empty()) << report->issues[0].path << ": " << report->issues[0].message;
            const auto got = tree(out);
            std::uint64_t files = 0;
            std::size_t present = 0;
            for (const Expected& e : expected_entries(fixtures, name)) {
                const auto it = got.find(e.path);
                // A link entry must be absent from the tree and named in skipped_links. The loop
                // then continues without counting it as present or as a file.
                if (e.type[0] == 'l') {
                    // Links are never made, only listed.
                    EXPECT_EQ(it, got.end()) << e.path;
                    EXPECT_NE(std::find(report->skipped_links.begin(), report->skipped_links.end(), e.path),
                              report->skipped_links.end())
                        << e.path;
                    continue;
                }
                // ASSERT rather than EXPECT, because `it` is dereferenced below.
                ASSERT_NE(it, got.end()) << e.path;
                ++present;
                if (e.type == "d") {
                    EXPECT_EQ(it->second, "dir") << e.path;
                } else if (e.type == "h") {  // a copy of its target
                    // A hard-link entry must hold its target's bytes. got.at throws if the target
                    // itself was not written, which fails the test.
                    EXPECT_EQ(it->second, got.at(e.target)) << e.path;
                    ++files;
                } else {
                    EXPECT_EQ(it->second.size(), std::stoull(e.size)) << e.path;
                    // Only the first eight characters of the TSV's crc field are compared, so a
                    // longer field still matches by its leading CRC-32.
                    EXPECT_EQ(crc_hex(it->second), e.crc.substr(0, 8)) << e.path;
                    ++files;
                }
            }
            // Folders the names imply may exist beyond the listed ones.
            for (const auto& [path, content] : got) EXPECT_NE(content, "link") << path;
            // At least the listed entries are present. Extra keys can only be folders implied by
            // names, since every listed file was checked above.
            EXPECT_GE(got.size(), present);
            // report->files counts plain files and hard-link copies, never folders or skipped
            // links.
            EXPECT_EQ(report->files, files);
        }
    }
}

// ---- Archives built here -----------------------------------------------------

std::vector<File5> many_files(int n) {
    // The first entry is the folder "d" (its third field marks a folder, as `f.dir` shows below).
    // The files follow inside it.
    std::vector<File5> files;
    files.push_back({"d", "", true});
    for (int i = 0; i < n; ++i) {
        // File i is 100 + i bytes of one letter cycling through the alphabet. For example, i = 27
        // gives 127 bytes of 'b'. The three-digit name keeps map order equal to archive order up
        // to 1000 files.
        File5 f{fmt::format("d/f{:03}.txt", i), std::string(static_cast<std::size_t>(100 + i), static_cast<char>('a' + i % 26))};
        // Distinct times 7 seconds apart let the mtime check tell entries apart. For example, i =
        // 57 gives 1500000399.
        f.mtime = 1500000000u + static_cast<std::uint32_t>(i) * 7;
        files.push_back(std::move(f));
    }
    return files;
}

TEST(RarExtract, ManyFilesAgreeAcrossTheWaysWithTheirTimes) {
    TempDir dir;
    const auto files = many_files(100);
    // The same entries are written twice, plainly and as one solid stream (the `true` argument),
    // so both decoders are compared with one `want`.
    write_file(dir / "many.rar", rar5(files));
    write_file(dir / "solid.rar", rar5(files, true));
    std::map<std::string, std::string> want;
    // Folders map to "dir" exactly as tree() reports them, so one map equality checks names, kinds
    // and bytes at once.
    for (const File5& f : files) want[f.name] = f.dir ? "dir" : f.data;
    struct Case {
        const char* archive;
        Way way;
    };
    // The solid archive is run only in parallel here. That checks that a parallel request on a
    // solid stream still yields every file.
    for (Case c : {Case{"many.rar", Way::Parallel}, Case{"many.rar", Way::Bulk}, Case{"many.rar", Way::Sequential},
                   Case{"solid.rar", Way::Parallel}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.archive, static_cast<int>(c.way)));
        // Each case writes to its own folder under the one TempDir, named by archive and way
        // number.
        const fs::path out = dir / fmt::format("out-{}-{}", c.archive, static_cast<int>(c.way));
        auto report = extract(dir / c.archive, out, c.way);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(report->files, 100u);
        // The single folder is "d", counted apart from the 100 files.
        EXPECT_EQ(report->dirs, 1u);
        EXPECT_EQ(tree(out), want);
        // Checks the first, a middle and the last file. For i = 99 the time must be 1500000693.
        for (int i : {0, 57, 99}) {
            struct stat st{};
            ASSERT_EQ(::stat((out / fmt::format("d/f{:03}.txt", i)).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1500000000 + i * 7);
        }
    }
}

// A name longer than the library's header record holds (1024 units) keeps
// its end, extension included, whichever way reads it.
TEST(RarExtract, LongNamesAreWholeByEachWay) {
    TempDir dir;
    std::string long_name = "long";
    // Five segments of 230 letters ('a' through 'e'), each under the usual 255-byte component
    // limit. With the "long" prefix and "/end.txt" the whole name is 4 + 5 × 231 + 8 = 1167
    // characters.
    for (char c = 'a'; c < 'f'; ++c) long_name += "/" + std::string(230, c);
    long_name += "/end.txt";
    // Proves the name really exceeds the RAR_NAME_UNITS record size, so the test cannot pass by
    // accident on a short name.
    ASSERT_GT(long_name.size(), std::size_t{RAR_NAME_UNITS});
    auto files = many_files(70);
    // Inserted at index 3, after "d", f000 and f001. The long entry therefore sits among ordinary
    // ones, and the listing must keep that order.
    files.insert(files.begin() + 3, File5{long_name, "the long one"});
    write_file(dir / "long.rar", rar5(files));

    auto listed = list_archive(dir / "long.rar", {});
    ASSERT_TRUE(listed) << listed.error().message();
    // Listing must return the full path, not a copy cut at the record size.
    EXPECT_EQ(listed->entries.at(3).path, long_name);
    ExtractOptions only;
    // The fourth run selects only the long entry, so a name filter must match the whole name too.
    only.only = std::vector<std::string>{long_name};
    struct Run {
        Way way;
        ExtractOptions options;
    };
    for (const Run& run : {Run{Way::Bulk, {}}, Run{Way::Sequential, {}}, Run{Way::Parallel, {}}, Run{Way::Bulk, only}}) {
        SCOPED_TRACE(fmt::format("way {} only {}", static_cast<int>(run.way), run.options.only.has_value()));
        TempDir out;
        auto report = extract(dir / "long.rar", out / "x", run.way, run.options);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(read_file(out / "x" / long_name), "the long one");
        // 71 is the 70 generated files plus the long one. With the filter only that one file is
        // counted.
        EXPECT_EQ(report->files, run.options.only ? 1u : 71u);
    }
}

TEST(RarExtract, OnlyAFolderOfASolidArchive) {
    TempDir dir;
    // The fourth constructor argument `true` makes the archive solid, so the entries under "a"
    // must be decoded on the way to "b" without being written.
    write_file(dir / "solid.rar", rar5({{"a/one.txt", "one"}, {"b/two.txt", "two two"}, {"b/three.txt", "three"},
                                        {"c.txt", "c"}},
                                       true));
    ExtractOptions options;
    // Selecting a folder name selects everything below it. The folder itself appears as "dir", and
    // a/ and c.txt do not appear.
    options.only = std::vector<std::string>{"b"};
    auto report = extract(dir / "solid.rar", dir / "out", Way::Bulk, options);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree(dir / "out"),
              (std::map<std::string, std::string>{{"b", "dir"}, {"b/two.txt", "two two"}, {"b/three.txt", "three"}}));
}

TEST(RarExtract, HostileNamesAndLinksStayInside) {
    for (Way way : {Way::Bulk, Way::Sequential}) {
        SCOPED_TRACE(static_cast<int>(way));
        TempDir dir;
        // A sentinel one level above the destination. If "../.DS_Store" escaped, this file would
        // change.
        write_file(dir / ".DS_Store", "sentinel");
        File5 link{"lnk", ""};
        // A redirect of type 1 pointing at an absolute path outside the destination.
        link.extra = redirect5(1, "/tmp");
        write_file(dir / "evil.rar", rar5({{"../x", "up"},
                                           {"/abs.txt", "absolute"},
                                           {"a/../../y", "up2"},
                                           link,
                                           {"lnk/x", "below the link name"},
                                           {"../.DS_Store", "junk"}}));
        auto report = extract(dir / "evil.rar", dir / "out", way);
        ASSERT_TRUE(report) << report.error().message();
        // "/abs.txt" loses its leading slash and lands inside. "lnk" exists only as a real folder
        // made for "lnk/x", never as a link. Nothing else is written.
        EXPECT_EQ(tree(dir / "out"), (std::map<std::string, std::string>{
                                         {"abs.txt", "absolute"}, {"lnk", "dir"}, {"lnk/x", "below the link name"}}));
        // Only the names that climb out are listed as unsafe, in archive order. "../.DS_Store" is
        // in neither this list nor the tree.
        EXPECT_EQ(report->unsafe_paths, (std::vector<std::string>{"../x", "a/../../y"}));
        EXPECT_EQ(report->skipped_links, std::vector<std::string>{"lnk"});
        EXPECT_EQ(read_file(dir / ".DS_Store"), "sentinel");
        // Neither "../x" nor "a/../../y" reached the parent folder.
        EXPECT_FALSE(fs::exists(dir / "x"));
        EXPECT_FALSE(fs::exists(dir / "y"));
    }
}

TEST(RarExtract, HardLinksAndFileCopiesAreCopies) {
    TempDir dir;
    File5 hard{"hard.txt", ""};
    // A size of 8 matches "original", the target's length, since a redirect entry carries no data
    // of its own.
    hard.size_override = 8;
    // Redirect types 4 and 5 both point at src.txt. The test expects both to come out as plain
    // copies of its bytes.
    hard.extra = redirect5(4, "src.txt");
    File5 copy{"copy.txt", ""};
    copy.size_override = 8;
    copy.extra = redirect5(5, "src.txt");
    File5 dangling{"dangling.txt", ""};
    // The target never.txt is not in the archive, so this entry can only fail.
    dangling.extra = redirect5(4, "never.txt");
    write_file(dir / "links.rar", rar5({{"src.txt", "original"}, hard, copy}));
    write_file(dir / "dangling.rar", rar5({{"src.txt", "original"}, dangling}));
    for (Way way : {Way::Bulk, Way::Sequential}) {
        SCOPED_TRACE(static_cast<int>(way));
        TempDir out;
        auto report = extract(dir / "links.rar", out / "a", way);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree(out / "a"), (std::map<std::string, std::string>{
                                       {"src.txt", "original"}, {"hard.txt", "original"}, {"copy.txt", "original"}}));
        struct stat st{};
        ASSERT_EQ(::stat((out / "a" / "hard.txt").c_str(), &st), 0);
        // A link count of 1 shows hard.txt is an independent file, not a second name for src.txt.
        EXPECT_EQ(st.st_nlink, 1u);  // a copy, never a link

        auto dangled = extract(dir / "dangling.rar", out / "b", way);
        ASSERT_TRUE(dangled) << dangled.error().message();
        // The dangling entry is one issue, not an error that fails the run. src.txt is still
        // written and nothing is made for dangling.txt.
        ASSERT_EQ(dangled->issues.size(), 1u);
        EXPECT_EQ(dangled->issues[0].path, "dangling.txt");
        EXPECT_EQ(tree(out / "b"), (std::map<std::string, std::string>{{"src.txt", "original"}}));
        EXPECT_FALSE(fs::exists(out / "b" / "dangling.txt"));
    }
}

// ---- Decryption ----------------------------------------------------------------

ExtractOptions with_password(std::optional<std::string> password) {
    // std::nullopt means no password at all, which the tests tell apart from a wrong one.
    ExtractOptions options;
    options.password = std::move(password);
    return options;
}

// The test-only counterpart of extract(): detection errors pass through unchanged, then every
// entry is checked without writing anything.
Result<TestReport> test_path(const fs::path& p, std::optional<std::string> password) {
    auto detected = detect_archive(p);
    if (!detected) return std::move(detected).error();
    // OpenOptions here is a password plus default second field, with a fresh progress context for
    // each call.
    return test_archive(*detected, OpenOptions{std::move(password), {}}, std::make_shared<ProgressContext>());
}

TEST(RarCrypt, CorpusWithItsPasswords) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    // Every entry under one password: extracted as expected, tested clean.
    for (const char* name : {"rar/test_read_format_rar4_encrypted_filenames.rar",
                             "rar5/test_read_format_rar5_encrypted_filenames.rar",
                             "rar5/test_read_format_rar5_solid_encrypted.rar",
                             "rar/test_read_format_rar4_solid_encrypted.rar"}) {
        for (Way way : {Way::Bulk, Way::Sequential}) {
            SCOPED_TRACE(fmt::format("{} way {}", name, static_cast<int>(way)));
            TempDir dir;
            // All four archives use the single password "password" for every entry.
            auto report = extract(fixtures / name, dir / "out", way, with_password("password"));
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->issues.empty());
            const auto got = tree(dir / "out");
            const auto expected = expected_entries(fixtures, name);
            // An exact count, unlike the plain corpus test: these archives imply no extra folders.
            ASSERT_EQ(got.size(), expected.size());
            for (const Expected& e : expected) {
                EXPECT_EQ(got.at(e.path).size(), std::stoull(e.size)) << e.path;
                // Here the full crc field must match, with no substr.
                EXPECT_EQ(crc_hex(got.at(e.path)), e.crc) << e.path;
            }
        }
        // Placed after the ways loop, so this trace covers only the test and listing checks that
        // follow.
        SCOPED_TRACE(name);
        const auto expected = expected_entries(fixtures, name);
        auto tested = test_path(fixtures / name, "password");
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, expected.size());
        EXPECT_TRUE(tested->issues.empty());
        auto listed = list_archive(fixtures / name, OpenOptions{std::string("password"), {}});
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(listed->entries.size(), expected.size());
        EXPECT_TRUE(listed->warnings.empty());
        // The header_encrypted flag must be set exactly for the two archives whose names contain
        // "filenames", and clear for the solid ones.
        EXPECT_EQ(listed->header_encrypted, std::string(name).find("filenames") != std::string::npos);
    }
    {  // d.txt has another password; RAR 4 has no check value and b.txt,
       // with a salt of its own, proves nothing for it: its failure may be
       // either, after a.txt to c.txt are written
        TempDir dir;
        const fs::path archive = fixtures / "rar/test_read_format_rar4_encrypted.rar";
        auto report = extract(archive, dir / "out", Way::Bulk, with_password("password"));
        // The run as a whole fails even though three files were written before it.
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is_unproven_password()) << report.error().message();
        // Files written before the failing entry stay in place, complete.
        EXPECT_EQ(tree(dir / "out"), (std::map<std::string, std::string>{{"a.txt", "This is from a.txt"},
                                                                          {"b.txt", "This is from b.txt"},
                                                                          {"c.txt", "This is from c.txt"}}));
        // Testing reaches the same unproven-password verdict as extracting.
        auto tested = test_path(archive, "password");
        ASSERT_FALSE(tested);
        EXPECT_TRUE(tested.error().is_unproven_password()) << tested.error().message();
    }
}

// The real encrypted solid RAR 4 archive with its headers encrypted too:
// listed, tested and extracted like the plain one; a wrong password is
// told at once, before anything is written.
TEST(RarCrypt, EncryptedSolidRar4WithEncryptedHeaders) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    const fs::path archive = dir / "hp.rar";
    // Builds the header-encrypted variant here from the corpus archive, sealing its headers with
    // the same password.
    write_file(archive, rar4_encrypt_headers(read_file(fixtures / "rar/test_read_format_rar4_solid_encrypted.rar"),
                                             "password"));
    auto listed = list_archive(archive, OpenOptions{std::string("password"), {}});
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->header_encrypted);
    EXPECT_TRUE(listed->solid);
    EXPECT_TRUE(listed->warnings.empty());
    // The four entries are a.txt through d.txt, each holding "This is from " plus its name.
    ASSERT_EQ(listed->entries.size(), 4u);
    auto tested = test_path(archive, "password");
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 4u);
    EXPECT_TRUE(tested->issues.empty());
    auto report = extract(archive, dir / "out", Way::Bulk, with_password("password"));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
    std::map<std::string, std::string> want;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) want[name] = std::string("This is from ") + name;
    EXPECT_EQ(tree(dir / "out"), want);

    auto wrong = extract(archive, dir / "wrong", Way::Bulk, with_password("wrong"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), "wrong-password");
    // A wrong password must leave nothing: either the folder was never made or it is empty. tree()
    // is only called once the folder exists.
    EXPECT_TRUE(!fs::exists(dir / "wrong") || tree(dir / "wrong").empty());
}

TEST(RarCrypt, CorpusWithWrongOrNoPassword) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    struct Case {
        const char* name;
        std::optional<std::string> password;
        const char* code;
        // Paths of everything present afterwards, in tree()'s sorted order.
        std::vector<std::string> left;  // what an extraction leaves
    };
    const Case kCases[] = {
        {"rar/test_read_format_rar4_encrypted_filenames.rar", "wrong", "wrong-password", {}},
        {"rar/test_read_format_rar4_encrypted_filenames.rar", std::nullopt, "password-required", {}},
        {"rar5/test_read_format_rar5_encrypted_filenames.rar", "wrong", "wrong-password", {}},
        {"rar5/test_read_format_rar5_encrypted_filenames.rar", std::nullopt, "password-required", {}},
        {"rar5/test_read_format_rar5_solid_encrypted.rar", "wrong", "wrong-password", {}},
        // RAR 4 has no check value: the first entry's check tells, before
        // anything is written.
        {"rar/test_read_format_rar4_solid_encrypted.rar", "wrong", "wrong-password", {}},
        {"rar/test_read_format_rar4_solid_encrypted.rar", std::nullopt, "password-required", {}},
        {"rar/test_read_format_rar4_encrypted.rar", "wrong", "wrong-password", {"a.txt"}},
        {"rar5/test_read_format_rar5_encrypted.rar", std::nullopt, "password-required", {"a.txt"}},
        // The check value tells d.txt's other password at once.
        {"rar5/test_read_format_rar5_encrypted.rar", "password", "wrong-password", {"a.txt", "b.txt", "c.txt"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("{} {}", c.name, c.password.value_or("(none)")));
        TempDir dir;
        // Each case runs only the Bulk way, and the same case is then checked again through
        // test_path.
        auto report = extract(fixtures / c.name, dir / "out", Way::Bulk, with_password(c.password));
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), c.code);
        std::vector<std::string> left;
        // Guarded because tree() throws on a folder that was never created.
        if (fs::exists(dir / "out"))
            for (const auto& [path, content] : tree(dir / "out")) left.push_back(path);
        // Compares the leftover file names only, not their contents.
        EXPECT_EQ(left, c.left);
        auto tested = test_path(fixtures / c.name, c.password);
        ASSERT_FALSE(tested);
        // Testing must report the same code as extraction for every case.
        EXPECT_EQ(tested.error().code(), c.code);
    }
}

// Damage to a header after the first entry of the encrypted solid RAR 4
// archive is damage, as in a plain one: every entry before it is written
// whole and the walk's checksum error is the one message; the password is
// not blamed.
TEST(RarCrypt, DamagedHeaderOfAnEncryptedSolidRar4) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    const std::string source = read_file(fixtures / "rar/test_read_format_rar4_solid_encrypted.rar");
    struct Case {
        // Flipped by XOR with 0xFF, so a byte 0x12 becomes 0xED. The checks always flip the
        // original source, never a cumulative copy.
        std::size_t offset;  // the byte turned over
        std::vector<std::string> written;
    };
    const Case kCases[] = {
        {318, {"a.txt", "b.txt", "c.txt", "d.txt"}},  // the end block's type
        {164, {"a.txt"}},                              // inside b.txt's header
    };
    for (const Case& c : kCases) {
        TempDir dir;
        std::string bytes = source;
        // Guards the indexing below if the corpus file is shorter than expected.
        ASSERT_LT(c.offset, bytes.size());
        bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0xFF);
        write_file(dir / "damaged.rar", bytes);
        for (Way way : {Way::Bulk, Way::Sequential}) {
            SCOPED_TRACE(fmt::format("offset {} way {}", c.offset, static_cast<int>(way)));
            const fs::path out = dir / fmt::format("out{}", static_cast<int>(way));
            auto report = extract(dir / "damaged.rar", out, way, with_password("password"));
            ASSERT_FALSE(report);
            // The code is "checksum", not a password error, though the damaged header sits inside
            // encrypted data.
            EXPECT_EQ(report.error().code(), "checksum") << report.error().message();
            std::map<std::string, std::string> want;
            for (const std::string& name : c.written) want[name] = "This is from " + name;
            EXPECT_EQ(tree(out), want);
        }
        // This trace covers the test, listing and wrong-password checks, which run once per offset
        // rather than per way.
        SCOPED_TRACE(c.offset);
        auto tested = test_path(dir / "damaged.rar", "password");
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().code(), "checksum");
        auto listed = list_archive(dir / "damaged.rar", OpenOptions{std::string("password"), {}});
        ASSERT_TRUE(listed) << listed.error().message();
        // The listing stops at the damage: it returns only the entries before it and flags itself
        // truncated instead of failing.
        EXPECT_EQ(listed->entries.size(), c.written.size());
        EXPECT_TRUE(listed->truncated);
        // A wrong password is still told as such.
        auto wrong = extract(dir / "damaged.rar", dir / "wrong", Way::Bulk, with_password("wrong"));
        ASSERT_FALSE(wrong);
        // Damage later in the file does not mask a wrong password given at the start.
        EXPECT_EQ(wrong.error().code(), "wrong-password");
    }
}

TEST(RarCrypt, BuiltArchivesByEachWay) {
    TempDir dir;
    // Same password for both variants. The second also sets the mac flag, so both ways of checking
    // entry data are exercised.
    const Crypt5 plain_crc{"s3cret"};
    Crypt5 mac_crc{"s3cret"};
    mac_crc.mac = true;
    // Sizes around the AES block: the padding must never reach the output.
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"empty.txt", ""}, {"five.txt", "12345"}, {"block.bin", std::string(16, 'b')}, {"more.bin", std::string(33, 'm')}};
    std::map<std::string, std::string> want(contents.begin(), contents.end());
    auto files = [&](const Crypt5& c) {
        std::vector<File5> out;
        for (const auto& [name, data] : contents) out.push_back(encrypted5(name, data, c));
        return out;
    };
    write_file(dir / "plain_crc.rar", rar5(files(plain_crc)));
    write_file(dir / "mac_crc.rar", rar5(files(mac_crc)));
    // The same mac-checked entries again, this time with their headers encrypted as well.
    write_file(dir / "headers.rar", rar5_encrypted_headers(files(mac_crc), mac_crc));
    std::vector<File5> many;
    std::map<std::string, std::string> many_want;
    for (int i = 0; i < 70; ++i) {
        // File i holds i bytes of 'x' (0 to 69). This gives 70 entries, enough for a parallel run
        // to split the work.
        const std::string name = fmt::format("f{:02}.txt", i), data(static_cast<std::size_t>(i), 'x');
        many.push_back(encrypted5(name, data, plain_crc));
        many_want[name] = data;
    }
    write_file(dir / "many.rar", rar5(many));

    struct Case {
        const char* archive;
        Way way;
        // Held by reference. Both maps outlive the loop, so the references stay valid.
        const std::map<std::string, std::string>& want;
    };
    // Each archive gets one way. This places the header-encrypted archive on Bulk and the 70-entry
    // archive on Parallel.
    for (const Case& c : {Case{"plain_crc.rar", Way::Bulk, want}, Case{"mac_crc.rar", Way::Sequential, want},
                          Case{"headers.rar", Way::Bulk, want}, Case{"many.rar", Way::Parallel, many_want}}) {
        SCOPED_TRACE(c.archive);
        const fs::path archive = dir / c.archive;
        {
            TempDir out;
            auto report = extract(archive, out / "x", c.way, with_password("s3cret"));
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->issues.empty());
            EXPECT_EQ(tree(out / "x"), c.want);
            auto tested = test_path(archive, "s3cret");
            ASSERT_TRUE(tested) << tested.error().message();
            EXPECT_TRUE(tested->issues.empty());
        }
        // A wrong password and no password must give their own codes. In both cases nothing
        // readable is left behind.
        for (std::optional<std::string> password : {std::optional<std::string>("nope"), std::optional<std::string>()}) {
            TempDir out;
            auto report = extract(archive, out / "x", c.way, with_password(password));
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().code(), password ? "wrong-password" : "password-required");
            // The folder may never be created on an early failure, and tree() would throw on a
            // missing root.
            if (fs::exists(out / "x")) {
                EXPECT_TRUE(tree(out / "x").empty());
            }
        }
    }
    // Only the header-encrypted build is listed. The flags must show both header and entry
    // encryption, with every entry read.
    auto listed = list_archive(dir / "headers.rar", OpenOptions{std::string("s3cret"), {}});
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->header_encrypted);
    EXPECT_TRUE(listed->encrypted);
    EXPECT_FALSE(listed->truncated);
    EXPECT_EQ(listed->entries.size(), contents.size());
}

// ---- Solid RAR 4 through unarr ---------------------------------------------------

// Sets an environment variable for one scope, then puts back what was there.
class ScopedEnv {
public:
    // Records the previous value, if any, before overwriting. The name pointer is stored as given,
    // so it must outlive the object; every caller passes a string literal.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    // Puts back the recorded value, or removes a variable that did not exist before. Objects
    // declared later in a scope are destroyed first, so nested overrides unwind in reverse order.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Not copyable, so the variable is restored exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// No tool here writes RAR 4 compression, so these archives are stored and
// the layer is told to send every plain RAR 4 entry through unarr: what is
// tested is that path (the stream built for unarr, volumes, the cap, walking
// forward and starting again), each entry held to its size and CRC.
std::vector<File4> solid_files() {
    std::vector<File4> files;
    for (int i = 0; i < 5; ++i) {
        // Names use a backslash separator, which the extraction turns into a real folder "d".
        File4 f{fmt::format("d\\f{}.txt", i), fmt::format("file {} of a solid stream", i)};
        // Every entry except the first carries flags 0x10.
        if (i > 0) f.flags = 0x10;
        files.push_back(std::move(f));
    }
    return files;
}

TEST(RarUnarr, SolidArchiveByEachWay) {
    // Sends every plain RAR 4 entry through unarr for this test's lifetime.
    ScopedEnv all("VARMO_RAR_UNARR_ALL", "1");
    TempDir dir;
    const auto files = solid_files();
    // Passes `true` to write these entries as one solid archive.
    write_file(dir / "solid.rar", rar4(files, true));
    std::map<std::string, std::string> want;
    // substr(2) drops "d\", so "d\\f3.txt" maps to "d/f3.txt". The folder "d" is expected as well.
    for (const File4& f : files) want["d/" + f.name.substr(2)] = f.data;
    want["d"] = "dir";
    for (Way way : {Way::Bulk, Way::Sequential}) {
        auto report = extract(dir / "solid.rar", dir / fmt::format("out{}", static_cast<int>(way)), way);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(tree(dir / fmt::format("out{}", static_cast<int>(way))), want);
    }
    // Testing must pass all five entries through unarr too, without writing anything.
    auto tested = test_path(dir / "solid.rar", std::nullopt);
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 5u);
    EXPECT_TRUE(tested->issues.empty());

    // A late entry alone: everything before it is decoded on the way.
    ExtractOptions only;
    // Only the fourth of five entries is requested, so the stream must be walked through f0 to f2
    // first.
    only.only = std::vector<std::string>{"d/f3.txt"};
    auto report = extract(dir / "solid.rar", dir / "only", Way::Bulk, only);
    ASSERT_TRUE(report) << report.error().message();
    // The folder "d" is made for the one file. Nothing else from the stream is written.
    EXPECT_EQ(tree(dir / "only"), (std::map<std::string, std::string>{{"d", "dir"}, {"d/f3.txt", files[3].data}}));
}

TEST(RarUnarr, DamageInASolidStream) {
    ScopedEnv all("VARMO_RAR_UNARR_ALL", "1");
    TempDir dir;
    std::string bytes = rar4(solid_files(), true);
    // The entries are stored, so their text appears verbatim in the archive. Overwriting the first
    // byte of f1's data breaks only that entry's CRC.
    bytes[bytes.find("file 1 of")] = 'X';
    write_file(dir / "solid.rar", bytes);
    auto report = extract(dir / "solid.rar", dir / "out", Way::Sequential);
    ASSERT_TRUE(report) << report.error().message();
    // Only f0, which comes before the damage, is written.
    EXPECT_EQ(report->files, 1u);
    // One checksum issue for f1, then one issue each for f2, f3 and f4, which the solid stream can
    // no longer reach.
    ASSERT_EQ(report->issues.size(), 4u);
    EXPECT_EQ(report->issues[0].path, "d/f1.txt");
    EXPECT_EQ(report->issues[0].code, "checksum");
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(report->issues[i].message.find(kRarSolidLeftText), std::string::npos);
}

TEST(RarUnarr, VolumeSetUnderAndOverTheCap) {
    ScopedEnv all("VARMO_RAR_UNARR_ALL", "1");
    TempDir dir;
    const File4 big{"big.txt", std::string(9000, 'q') + "end"};
    // A 9003-byte file split into volumes of 4000 bytes. The data therefore crosses at least two
    // volume boundaries.
    const auto parts = rar4_volumes(big, 4000);
    // Volumes are numbered from part1, matching the name extraction starts from.
    for (std::size_t i = 0; i < parts.size(); ++i) write_file(dir / fmt::format("set.part{}.rar", i + 1), parts[i]);
    auto report = extract(dir / "set.part1.rar", dir / "out", Way::Bulk);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree(dir / "out"), (std::map<std::string, std::string>{{"big.txt", big.data}}));

    // Over the memory share the stream is a temporary file: the same bytes.
    ScopedEnv cap("VARMO_RAR_SOLID_CAP_MIB", "0");
    auto capped = extract(dir / "set.part1.rar", dir / "capped", Way::Sequential);
    ASSERT_TRUE(capped) << capped.error().message();
    EXPECT_TRUE(capped->issues.empty());
    EXPECT_EQ(tree(dir / "capped"), (std::map<std::string, std::string>{{"big.txt", big.data}}));
}

// Streams over the memory share go to an unlinked temporary file: real
// solid and RAR 2.0 archives, and the encrypted solid one, come out the same
// by every way and are tested clean. With no usable temporary folder the
// same run fails, which shows the file is where the stream went.
TEST(RarUnarr, StreamsOverTheMemoryShareGoThroughATemporaryFile) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> password;
    };
    // Two built-in samples are always run. The encrypted corpus archive is added only when the
    // shared fixtures are present.
    std::vector<Case> cases = {{"solid.rar", std::string(kSolidRar4), std::nullopt},
                               {"two20.rar", std::string(kRar20TwoFiles), std::nullopt}};
    if (const fs::path root = testing::shared_fixtures(); !root.empty())
        cases.push_back({"encrypted.rar", read_file(root / "rar/test_read_format_rar4_solid_encrypted.rar"), "password"});
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / c.name, c.bytes);
        // The in-memory Bulk run is the reference that every capped run must reproduce byte for
        // byte.
        auto in_memory = extract(dir / c.name, dir / "memory", Way::Bulk, with_password(c.password));
        ASSERT_TRUE(in_memory) << in_memory.error().message();
        const auto want = tree(dir / "memory");
        // Guards against an empty reference, which would make every later comparison pass
        // trivially.
        ASSERT_FALSE(want.empty());

        // From here to the end of the iteration every stream exceeds the cap. The variable is
        // restored when the iteration ends.
        ScopedEnv cap("VARMO_RAR_SOLID_CAP_MIB", "0");
        struct Run {
            Way way;
            unsigned threads;
        };
        // Parallel is run with 8 threads, so a stream over the share must also come out right when
        // workers are requested.
        for (Run run : {Run{Way::Bulk, 1}, Run{Way::Sequential, 1}, Run{Way::Parallel, 8}}) {
            SCOPED_TRACE(fmt::format("{} way {} threads {}", c.name, static_cast<int>(run.way), run.threads));
            ExtractOptions options = with_password(c.password);
            options.threads = run.threads;
            const fs::path out = dir / fmt::format("out{}", static_cast<int>(run.way));
            auto report = extract(dir / c.name, out, run.way, options);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->issues.empty());
            EXPECT_EQ(tree(out), want);
        }
        SCOPED_TRACE(c.name);
        auto tested = test_path(dir / c.name, c.password);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        // A file count equal to the tree size holds because these archives contain no folders.
        EXPECT_EQ(tested->files, want.size());

        // A plain file stands where the temporary folder is expected, so no temporary file can be
        // made there.
        write_file(dir / "not-a-folder", "");
        ScopedEnv tmp("TMPDIR", (dir / "not-a-folder").c_str());
        auto failed = extract(dir / c.name, dir / "failed", Way::Sequential, with_password(c.password));
        // The run still returns a report. The failure appears as an "io" issue, not as an error
        // for the whole run.
        ASSERT_TRUE(failed) << failed.error().message();
        ASSERT_FALSE(failed->issues.empty());
        EXPECT_EQ(failed->issues[0].code, "io");
    }
}

// Real compressed data through unarr: a solid RAR 4 stream and RAR 2.0
// archives, each listed without warnings, tested and extracted by each way
// and by itself, every entry held to its CRC.
TEST(RarUnarr, ArchivesWrittenByRar) {
    struct Case {
        const char* name;
        std::string_view bytes;
        bool solid;
        std::map<std::string, std::size_t> sizes;
        // Prefixes of the files' data, checked in addition to the sizes.
        std::map<std::string, std::string> starts;  // the first bytes of some files
    };
    const Case cases[] = {
        {"solid.rar", kSolidRar4, true, {{"testfile.png", 87}, {"testfile.jpg", 220}},
         {{"testfile.png", "\x89PNG"}, {"testfile.jpg", "\xff\xd8\xff"}}},
        {"v20.rar", kRar20, false, {{"clam.exe", 544}}, {{"clam.exe", "MZ"}}},
        {"two.rar", kRar20TwoFiles, false, {{"a.txt", 33}, {"b.txt", 35}},
         {{"a.txt", "This is a.txt, the first member.\n"}, {"b.txt", "And this is b.txt, the second one.\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / c.name, std::string(c.bytes));
        auto detected = detect_archive(dir / c.name);
        ASSERT_TRUE(detected) << detected.error().message();
        // Opens through open_rar directly, so the catalog's own flags can be checked before any
        // extraction.
        auto catalog = open_rar(*detected, OpenOptions{});
        ASSERT_TRUE(catalog) << catalog.error().message();
        EXPECT_TRUE(catalog->warnings.empty());
        EXPECT_FALSE(catalog->truncated);
        EXPECT_EQ(catalog->solid, c.solid);
        // The entry count must match exactly, which means none of these archives has a folder
        // entry.
        ASSERT_EQ(catalog->entries.size(), c.sizes.size());

        auto tested = test_path(dir / c.name, std::nullopt);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, c.sizes.size());
        EXPECT_TRUE(tested->issues.empty());

        std::map<std::string, std::string> first;
        for (Way way : {Way::Bulk, Way::Sequential, Way::Parallel}) {
            const fs::path out = dir / fmt::format("out{}", static_cast<int>(way));
            auto report = extract(dir / c.name, out, way);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->issues.empty());
            const auto got = tree(out);
            ASSERT_EQ(got.size(), c.sizes.size());
            for (const auto& [path, size] : c.sizes) EXPECT_EQ(got.at(path).size(), size) << path;
            for (const auto& [path, start] : c.starts) EXPECT_EQ(got.at(path).substr(0, start.size()), start) << path;
            // The first way's tree becomes the reference that the later ways must equal.
            if (first.empty()) first = got;
            EXPECT_EQ(got, first);
        }
        // The last entry alone: a solid stream is decoded up to it on the way.
        ExtractOptions only;
        // The last name in map order, e.g. "testfile.png" for solid.rar and "b.txt" for two.rar,
        // with its bytes taken from the reference tree.
        only.only = std::vector<std::string>{c.sizes.rbegin()->first};
        auto alone = extract(dir / c.name, dir / "alone", Way::Bulk, only);
        ASSERT_TRUE(alone) << alone.error().message();
        EXPECT_EQ(tree(dir / "alone"),
                  (std::map<std::string, std::string>{{c.sizes.rbegin()->first, first.at(c.sizes.rbegin()->first)}}));
    }
}

// RAR 2.0 archives of many entries: byte-exact with eight threads, read by
// one walk, since every handle would hold its own copy of the archive.
TEST(RarUnarr, ManyRar20EntriesAreReadInOneWalk) {
    // kRar20 is the signature, a 13-byte main header, then clam.exe's
    // 40-byte header (its 8-byte name at 32) and its 290 bytes of data.
    constexpr std::size_t kFileHeader = 20, kHeaderSize = 40, kNameAt = 32, kPacked = 290;
    // The sample must have exactly the layout described above, or the splicing below would cut in
    // the wrong places.
    const std::string source(kRar20);
    ASSERT_EQ(source.size(), kFileHeader + kHeaderSize + kPacked);
    // Keeps the signature and main header once, then appends one copy of the file header and
    // packed data per entry.
    std::string archive = source.substr(0, kFileHeader);
    constexpr int kEntries = 80;
    for (int i = 0; i < kEntries; ++i) {
        std::string header = source.substr(kFileHeader, kHeaderSize);
        // "c000.exe" to "c079.exe" are exactly 8 characters, the same length as the name they
        // replace, so no size field changes.
        header.replace(kNameAt, 8, fmt::format("c{:03}.exe", i));
        const std::string rest = header.substr(2);
        // The header's first two bytes are a checksum of everything after them. The low 16 bits of
        // crc_of are stored little-endian, recomputed because the name changed.
        header[0] = static_cast<char>(crc_of(rest) & 0xFF);
        header[1] = static_cast<char>((crc_of(rest) >> 8) & 0xFF);
        archive += header + source.substr(kFileHeader + kHeaderSize, kPacked);
    }
    TempDir dir;
    write_file(dir / "many20.rar", archive);
    // The sample's own extraction, to compare with.
    write_file(dir / "one20.rar", source);
    // Extracts the one-entry original so every copy can be compared with its real output.
    ASSERT_TRUE(extract(dir / "one20.rar", dir / "one", Way::Bulk));
    const std::string clam = read_file(dir / "one" / "clam.exe");
    ASSERT_EQ(clam.size(), 544u);

    auto detected = detect_archive(dir / "many20.rar");
    ASSERT_TRUE(detected);
    auto listing = list_rar(*detected, OpenOptions{});
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->catalog.entries.size(), static_cast<std::size_t>(kEntries));
    EXPECT_TRUE(listing->old_compression);
    ExtractOptions options;
    // With old compression, a request for 8 threads still chooses Bulk, and setting the fourth
    // argument chooses Sequential. Neither choice hands the entries to workers.
    EXPECT_EQ(choose_rar_way(*listing, 1, 8, false, options), RarWay::Bulk);
    EXPECT_EQ(choose_rar_way(*listing, 1, 8, true, options), RarWay::Sequential);
    // Only the flag is changed on the same listing, showing that old compression alone is what
    // keeps the work off the workers.
    listing->old_compression = false;  // the same entries in RAR 2.9 compression would go to workers
    EXPECT_EQ(choose_rar_way(*listing, 1, 8, false, options), RarWay::Parallel);

    for (Way way : {Way::Parallel, Way::Sequential}) {
        SCOPED_TRACE(static_cast<int>(way));
        ExtractOptions eight;
        eight.threads = 8;
        const fs::path out = dir / fmt::format("out{}", static_cast<int>(way));
        // Asked for Parallel with 8 threads, the run must still return all 80 files byte-exact.
        auto report = extract(dir / "many20.rar", out, way, eight);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(report->files, static_cast<std::uint64_t>(kEntries));
        const auto got = tree(out);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kEntries));
        // Every copy shares the same packed bytes, so every output must equal the sample's
        // clam.exe.
        for (const auto& [path, content] : got) EXPECT_EQ(content, clam) << path;
    }
}

// A damaged byte in the second file of the real solid stream: the first
// file is whole and the second fails its check, the entry's issue whichever
// way runs.
TEST(RarUnarr, DamageInARealSolidStream) {
    TempDir dir;
    std::string bytes(kSolidRar4);
    const std::size_t second_data = 0x94 + 44;  // the second file header is 44 bytes at 0x94
    // Flips bits 100 bytes into the second file's data by XOR with 0x55, leaving every header
    // intact.
    bytes[second_data + 100] = static_cast<char>(bytes[second_data + 100] ^ 0x55);
    write_file(dir / "solid.rar", bytes);
    for (Way way : {Way::Bulk, Way::Sequential}) {
        SCOPED_TRACE(static_cast<int>(way));
        const fs::path out = dir / fmt::format("out{}", static_cast<int>(way));
        auto report = extract(dir / "solid.rar", out, way);
        ASSERT_TRUE(report) << report.error().message();
        // Only testfile.png, which precedes the damage in the stream, is counted.
        EXPECT_EQ(report->files, 1u);
        ASSERT_EQ(report->issues.size(), 1u);
        EXPECT_EQ(report->issues[0].path, "testfile.jpg");
        EXPECT_EQ(report->issues[0].code, "checksum");
        EXPECT_EQ(report->issues[0].message, "checksum mismatch in the data");
        const auto got = tree(out);
        // The entry that failed its check leaves no file behind.
        EXPECT_EQ(got.count("testfile.jpg"), 0u);
        EXPECT_EQ(got.at("testfile.png").size(), 87u);
    }
    // Testing reports the same single issue without writing anything.
    auto tested = test_path(dir / "solid.rar", std::nullopt);
    ASSERT_TRUE(tested) << tested.error().message();
    ASSERT_EQ(tested->issues.size(), 1u);
    EXPECT_EQ(tested->issues[0].message, "checksum mismatch in the data");
}

// RAR 2.0 wrote no end-of-archive record, yet a cut inside the last entry's
// data is still a truncated archive; and a RAR 4 archive without its end
// record keeps the warning.
TEST(RarUnarr, OldArchivesCutShortAreTruncated) {
    TempDir dir;
    // The last 290 bytes are clam.exe's data, so removing 10 bytes cuts inside it.
    write_file(dir / "cut.rar", std::string(kRar20.substr(0, kRar20.size() - 10)));
    auto detected = detect_archive(dir / "cut.rar");
    ASSERT_TRUE(detected) << detected.error().message();
    auto catalog = open_rar(*detected, OpenOptions{});
    ASSERT_TRUE(catalog) << catalog.error().message();
    // Opening still succeeds: the entry is listed, flagged truncated, with a warning.
    EXPECT_TRUE(catalog->truncated);
    EXPECT_FALSE(catalog->warnings.empty());

    write_file(dir / "noend.rar", std::string(kSolidRar4.substr(0, kSolidRar4.size() - 7)));
    auto noend = detect_archive(dir / "noend.rar");
    ASSERT_TRUE(noend) << noend.error().message();
    auto listed = open_rar(*noend, OpenOptions{});
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->truncated);
    // Both entries before the missing end record are still listed.
    EXPECT_EQ(listed->entries.size(), 2u);
}

// ---- Damage, volumes, space, cancel -------------------------------------------

// One damaged file among several: every way writes the same files and
// reports the same one issue (the one library walk goes on after it too),
// into an empty folder, a folder that holds something, with one worker and
// with eight.
TEST(RarExtract, DamagedEntryGivesTheSameResultByEachWay) {
    TempDir dir;
    struct Archive {
        const char* name;
        int files;
        int damaged;
    };
    for (Archive a : {Archive{"six.rar", 6, 2}, Archive{"hundred.rar", 100, 41}}) {
        std::vector<File5> files;
        // Each file's content is unique, so find() below lands in exactly the damaged entry's
        // data.
        for (int i = 0; i < a.files; ++i) files.push_back({fmt::format("f{:03}.txt", i), fmt::format("content number {:03}", i)});
        std::string bytes = rar5(files);
        // The first byte of entry 2 (or 41) is overwritten, breaking only its CRC. The archive is
        // not solid, so the other entries stay readable.
        bytes[bytes.find(fmt::format("content number {:03}", a.damaged))] = 'X';
        write_file(dir / a.name, bytes);
        const std::string bad = fmt::format("f{:03}.txt", a.damaged);
        struct Run {
            Way way;
            unsigned threads;
        };
        // Bulk, Sequential, and Parallel with 4 and 8 workers must all give the same files and the
        // same one issue.
        for (Run run : {Run{Way::Bulk, 1}, Run{Way::Sequential, 1}, Run{Way::Parallel, 4}, Run{Way::Parallel, 8}}) {
            SCOPED_TRACE(fmt::format("{} way {} threads {}", a.name, static_cast<int>(run.way), run.threads));
            ExtractOptions options;
            options.threads = run.threads;
            // A separate folder for each archive, way and thread count.
            const fs::path out = dir / fmt::format("{}-{}-{}", a.name, static_cast<int>(run.way), run.threads);
            auto report = extract(dir / a.name, out, run.way, options);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(report->files, static_cast<std::uint64_t>(a.files - 1));
            ASSERT_EQ(report->issues.size(), 1u);
            EXPECT_EQ(report->issues[0].path, bad);
            EXPECT_EQ(report->issues[0].code, "checksum");
            EXPECT_EQ(report->issues[0].message, "checksum mismatch in the data");
            const auto got = tree(out);
            // Exactly one file is missing and every other file holds its own content.
            EXPECT_EQ(got.size(), static_cast<std::size_t>(a.files - 1));
            EXPECT_EQ(got.count(bad), 0u);
            for (int i = 0; i < a.files; ++i) {
                if (i != a.damaged) {
                    EXPECT_EQ(got.at(fmt::format("f{:03}.txt", i)), fmt::format("content number {:03}", i));
                }
            }
        }
    }
}

// An archive cut right after a header walks cleanly to its end, short of
// the end-of-archive record: the test and every way of extracting write or
// count every entry before the cut and report the archive incomplete, also
// when the headers are encrypted (no tail can be read then).
TEST(RarExtract, ArchiveCutAfterAHeaderIsIncompleteByEachWay) {
    TempDir dir;
    std::vector<File4> files4;
    std::vector<File5> files5;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 70; ++i) {
        const std::string name = fmt::format("f{:02}.txt", i), data = fmt::format("content {}", i);
        files4.push_back({name, data});
        files5.push_back({name, data});
        want[name] = data;
    }
    // The same 70 names and contents in both formats, so one `want` map serves both.
    const std::string whole4 = rar4(files4), whole5 = rar5(files5);
    // The length of the record the archive closes with, built the same way so exactly that many
    // bytes can be removed.
    const std::size_t end4 = block4(0x7B, 0, "").size();
    write_file(dir / "cut4.rar", whole4.substr(0, whole4.size() - end4));
    write_file(dir / "cut5.rar", whole5.substr(0, whole5.size() - end5().size()));
    // Only three files for the header-encrypted variants, which are run only entry by entry below.
    const std::vector<File4> few4(files4.begin(), files4.begin() + 3);
    const std::string few = rar4(few4);
    // The cut is made before the headers are sealed, so the encrypted archive lacks its closing
    // record entirely.
    write_file(dir / "cut4hp.rar", rar4_encrypt_headers(few.substr(0, few.size() - end4), "pw"));
    Crypt5 c;
    c.password = "pw5";
    const std::vector<File5> few5(files5.begin(), files5.begin() + 3);
    const std::string whole5hp = rar5_encrypted_headers(few5, c);
    // The sealed closing record has 16 bytes ahead of it and is padded to whole 16-byte blocks.
    // For example, an 8-byte record would take 16 + 16 = 32 bytes.
    const std::size_t sealed_end5 = 16 + (end5().size() + 15) / 16 * 16;
    write_file(dir / "cut5hp.rar", whole5hp.substr(0, whole5hp.size() - sealed_end5));
    std::map<std::string, std::string> want_few;
    for (int i = 0; i < 3; ++i) want_few[files4[static_cast<std::size_t>(i)].name] = files4[static_cast<std::size_t>(i)].data;

    struct Run {
        Way way;
        unsigned threads;
    };
    // Two and eight workers are both included, so a split of 70 entries is checked at two
    // granularities.
    const std::vector<Run> every_way = {{Way::Bulk, 1}, {Way::Sequential, 1}, {Way::Parallel, 2}, {Way::Parallel, 8}};
    struct Case {
        const char* archive;
        std::optional<std::string> password;
        std::vector<Run> runs;  // an encrypted archive of few files goes entry by entry
    };
    const Case cases[] = {
        {"cut4.rar", std::nullopt, every_way},
        {"cut5.rar", std::nullopt, every_way},
        {"cut4hp.rar", std::string("pw"), {{Way::Sequential, 1}}},
        {"cut5hp.rar", c.password, {{Way::Sequential, 1}}},
    };
    // The archive-level verdict: exactly one issue, with no entry path, coded "corrupt", whose
    // message contains kRarIncompleteWarning.
    auto incomplete = [](const std::vector<Issue>& issues) {
        return issues.size() == 1 && issues[0].path.empty() && issues[0].code == "corrupt" &&
               issues[0].message.find(kRarIncompleteWarning) != std::string::npos;
    };
    // A running counter gives every run a distinct output folder across all cases.
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.archive);
        // Only the header-encrypted cases carry a password, and those are the three-file archives.
        const bool few_files = k.password.has_value();
        auto tested = test_path(dir / k.archive, k.password);
        ASSERT_TRUE(tested) << tested.error().message();
        // Every entry before the cut is counted, three or seventy.
        EXPECT_EQ(tested->files, few_files ? 3u : 70u);
        EXPECT_TRUE(incomplete(tested->issues));
        for (const Run& run : k.runs) {
            SCOPED_TRACE(fmt::format("way {} threads {}", static_cast<int>(run.way), run.threads));
            ExtractOptions options = with_password(k.password);
            options.threads = run.threads;
            const fs::path out = dir / fmt::format("out{}", n++);
            auto report = extract(dir / k.archive, out, run.way, options);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(incomplete(report->issues));
            // The files before the cut are written in full, alongside the single incomplete issue.
            EXPECT_EQ(tree(out), few_files ? want_few : want);
        }
    }
}

// Once a header decrypted with a matching check, the password is right: a
// cut or damaged later header is damage, with every entry before it written,
// never a wrong password; a wrong password is still told as one.
TEST(RarCrypt, DamageAfterEncryptedHeadersDecryptedIsNoWrongPassword) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    const std::string rar5 = read_file(fixtures / "rar5/test_read_format_rar5_encrypted_filenames.rar");
    std::string rar4 = read_file(fixtures / "rar/test_read_format_rar4_encrypted_filenames.rar");
    ASSERT_GT(rar4.size(), 155u);
    // Overwrites one byte inside b.txt's encrypted header. a.txt's header still decrypts and
    // checks, which proves the password.
    rar4[155] = '\xBE';  // inside b.txt's encrypted header
    struct Case {
        std::string label, bytes;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"rar5 cut at 457", rar5.substr(0, 457), {"a.txt", "b.txt"}},
        {"rar5 cut at 640", rar5.substr(0, 640), {"a.txt", "b.txt", "c.txt"}},
        {"rar4 damaged at 155", rar4, {"a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_file(dir / "a.rar", c.bytes);
        auto listed = list_archive(dir / "a.rar", OpenOptions{std::string("password"), {}});
        ASSERT_TRUE(listed) << listed.error().message();
        // The listing succeeds but stops at the damage, flagged truncated.
        EXPECT_TRUE(listed->truncated);
        EXPECT_EQ(listed->entries.size(), c.written.size());
        auto tested = test_path(dir / "a.rar", "password");
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().code(), "corrupt") << tested.error().message();
        // (Encrypted, so extracted entry by entry.)
        auto report = extract(dir / "a.rar", dir / "out", Way::Bulk, with_password("password"));
        // The run fails as "corrupt" even though the files before the damage were written.
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), "corrupt") << report.error().message();
        std::map<std::string, std::string> want;
        for (const std::string& name : c.written) want[name] = "This is from " + name;
        EXPECT_EQ(tree(dir / "out"), want);
        // The same damaged bytes with a wrong password still report "wrong-password".
        auto wrong = test_path(dir / "a.rar", "wrong");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().code(), "wrong-password");
    }
}

// A solid stream cannot be decoded past a damaged entry: each entry left is
// an issue, the same in one library walk as entry by entry.
TEST(RarExtract, DamagedEntryOfASolidStream) {
    TempDir dir;
    std::vector<File5> six;
    for (int i = 0; i < 6; ++i) six.push_back({fmt::format("f{}.txt", i), fmt::format("content number {}", i)});
    std::string bytes = rar5(six, true);
    // Overwriting entry 2's first byte also leaves f3 to f5 unreachable in the solid stream.
    bytes[bytes.find("content number 2")] = 'X';
    write_file(dir / "solid.rar", bytes);
    for (Way way : {Way::Bulk, Way::Sequential}) {
        SCOPED_TRACE(static_cast<int>(way));
        const fs::path out = dir / fmt::format("out{}", static_cast<int>(way));
        auto report = extract(dir / "solid.rar", out, way);
        ASSERT_TRUE(report) << report.error().message();
        // Only f0 and f1 are written.
        EXPECT_EQ(report->files, 2u);
        // The first issue is f2's checksum. The last, f5's, carries the solid-stream text, as f3's
        // and f4's do.
        ASSERT_EQ(report->issues.size(), 4u);
        EXPECT_EQ(report->issues[0].path, "f2.txt");
        EXPECT_EQ(report->issues[0].code, "checksum");
        EXPECT_EQ(report->issues[3].path, "f5.txt");
        EXPECT_NE(report->issues[3].message.find(kRarSolidLeftText), std::string::npos);
        EXPECT_EQ(tree(out).size(), 2u);
    }
}

TEST(RarExtract, MissingMiddleVolume) {
    TempDir dir;
    const File5 big{"big.bin", std::string(10000, 'v') + "end"};
    // 10003 bytes in volumes of 4000 give at least three parts. parts[2] is written while parts[1]
    // is left out.
    const std::vector<std::string> parts = rar5_volumes(big, 4000);
    write_file(dir / "set.part1.rar", parts[0]);
    write_file(dir / "set.part3.rar", parts[2]);
    for (Way way : {Way::Bulk, Way::Sequential}) {
        const fs::path out = dir / fmt::format("out{}", static_cast<int>(way));
        auto report = extract(dir / "set.part1.rar", out, way);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), "missing-volume");
        // A missing volume fails the whole run before any part of the file is written.
        EXPECT_TRUE(tree(out).empty());
    }
}

TEST(RarExtract, NotEnoughSpaceBeforeAnyWrite) {
    TempDir dir;
    File5 huge{"huge.bin", "tiny"};
    // 2^32 bytes is 4 GiB, against a reported 1 GiB free, so the total is over the limit even
    // though the data is four bytes.
    huge.size_override = std::uint64_t{1} << 32;  // more than the free space, yet a size the archive could give
    write_file(dir / "huge.rar", rar5({{"small.txt", "small"}, huge}));
    ExtractHooks hooks;
    // The hook replaces the real free-space query for every path it is asked about.
    hooks.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 30); };
    for (Way way : {Way::Bulk, Way::Sequential}) {
        const fs::path out = dir / fmt::format("out{}", static_cast<int>(way));
        auto report = extract(dir / "huge.rar", out, way, {}, hooks);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), "disk-full");
        // Not even small.txt, which comes first, may be written: the space check runs before any
        // file is created.
        EXPECT_TRUE(tree(out).empty());
    }
}

TEST(RarExtract, CancelledBeforeTheFirstEntry) {
    TempDir dir;
    write_file(dir / "many.rar", rar5(many_files(70)));
    for (Way way : {Way::Bulk, Way::Sequential, Way::Parallel}) {
        auto progress = std::make_shared<ProgressContext>();
        // Cancelled before extraction starts, so the first check must stop every way.
        progress->cancel();
        const fs::path out = dir / fmt::format("out{}", static_cast<int>(way));
        auto report = extract(dir / "many.rar", out, way, {}, {}, progress);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), "cancelled");
        // Folders may already exist, but no file may be present.
        for (const auto& [path, content] : tree(out)) EXPECT_EQ(content, "dir") << path;
    }
}

// The layer stops a file in the middle when the data callback says so, and
// leaves none of it.
TEST(RarExtract, StopInsideAnEntryLeavesNoFile) {
    TempDir dir;
    // 3 MiB of data, which the callback sees in at least two pieces, so stopping at the second
    // piece lands mid-file.
    write_file(dir / "big.rar", rar5({{"big.bin", std::string(std::size_t{3} << 20, 'z')}}));
    const std::vector<wchar_t> path = path_to_wide((dir / "big.rar").string());
    RAROpenArchiveDataEx open{};
    // The library takes a non-const pointer, though the path buffer is only read.
    open.ArcNameW = const_cast<wchar_t*>(path.data());
    open.OpenMode = RAR_OM_EXTRACT;
    void* handle = RAROpenArchiveEx(&open);
    ASSERT_NE(handle, nullptr);
    struct Seen {
        int data = 0, done = 0;
    } seen;
    RARSetCallback(
        handle,
        [](unsigned msg, intptr_t user, intptr_t, intptr_t) {
            auto& s = *reinterpret_cast<Seen*>(user);
            if (msg == UCM_ENTRYDONE) ++s.done;
            if (msg != UCM_PROCESSDATA) return 0;
            // Returning -1 on the second data chunk asks the library to stop.
            return ++s.data == 2 ? -1 : 0;
        },
        reinterpret_cast<intptr_t>(&seen));
    fs::create_directories(dir / "out");
    const std::vector<wchar_t> out = path_to_wide((dir / "out").string());
    // RARExtractAll itself returns 0; the stop shows only in the counters and the empty folder.
    EXPECT_EQ(RARExtractAll(handle, out.data()), 0);
    RARCloseArchive(handle);
    EXPECT_EQ(seen.data, 2);
    // A stopped entry never reports itself as done.
    EXPECT_EQ(seen.done, 0);
    // No partial file is left in the output folder.
    EXPECT_TRUE(tree(dir / "out").empty());
}

// ---- Events -----------------------------------------------------------------

TEST(RarExtract, CallbackEvents) {
    TempDir dir;
    ExtractOptions options;
    options.destination = dir.path();
    auto progress = std::make_shared<ProgressContext>();
    ExtractContext ctx(options, progress);
    // The state lists "secret.txt" as an encrypted entry and "folder" as a folder, which is how
    // the calls below treat those two names.
    RarExtractState state{*progress, dir.path(), false, {"secret.txt"}, {"folder"}, 0, 0, options,
                          std::nullopt, ctx, {}, std::nullopt, std::nullopt};
    // `data.stopped` starts false. It is set by the callback when it asks the library to stop.
    RarCallbackData data{state, 0, false, nullptr};
    auto send = [&](unsigned msg, const wchar_t* name, std::int64_t p2) {
        return rar_callback(msg, reinterpret_cast<intptr_t>(&data), reinterpret_cast<intptr_t>(name), p2);
    };
    // A request for the next volume is refused with -1, while a notice that a volume changed is
    // accepted with 0.
    EXPECT_EQ(send(UCM_CHANGEVOLUMEW, L"x.part2.rar", RAR_VOL_ASK), -1);
    EXPECT_EQ(send(UCM_CHANGEVOLUMEW, L"x.part2.rar", RAR_VOL_NOTIFY), 0);
    // A folder changes no counter; a name outside the BMP is still a name.
    EXPECT_EQ(send(UCM_ENTRYSTART, L"folder", 0), 0);
    EXPECT_EQ(send(UCM_ENTRYDONE, L"folder", 0), 0);
    // The third argument of ENTRYSTART is the entry's size, added to state.bytes. The name is one
    // code point beyond U+FFFF.
    EXPECT_EQ(send(UCM_ENTRYSTART, L"\U0001F44B.txt", 13), 0);
    EXPECT_EQ(send(UCM_ENTRYDONE, L"\U0001F44B.txt", 0), 0);
    // Only the file is counted; the folder's start and done changed nothing.
    EXPECT_EQ(state.files, 1u);
    EXPECT_EQ(state.bytes, 13u);
    // The progress shows the UTF-8 form of the wide name.
    EXPECT_EQ(progress->snapshot().current_item, "\U0001F44B.txt");
    // Bad data of a plain entry is an issue; of an encrypted one before any
    // proved the password, a wrong password that stops the run.
    EXPECT_EQ(send(UCM_ENTRYFAILED, L"plain.txt", ERAR_BAD_DATA), 0);
    // The same error on "secret.txt", with no earlier entry having proved the password, stops the
    // run and stores a pending error instead of an issue.
    EXPECT_EQ(send(UCM_ENTRYFAILED, L"secret.txt", ERAR_BAD_DATA), -1);
    EXPECT_TRUE(data.stopped);
    ASSERT_TRUE(state.pending);
    EXPECT_EQ(state.pending->code(), "wrong-password");
    // Only plain.txt's issue was recorded; the encrypted entry's failure went to `pending`.
    const ExtractReport report = ctx.report.take();
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].code, "checksum");
    // A missing password with one given is a wrong one.
    options.password = "pw";
    // With a password given, a missing-password failure is reported as a wrong password.
    EXPECT_EQ(send(UCM_ENTRYFAILED, L"other.txt", ERAR_MISSING_PASSWORD), -1);
    EXPECT_EQ(state.pending->code(), "wrong-password");
    // The stop flag is cleared, so the -1 below comes from the cancellation alone.
    data.stopped = false;
    progress->cancel();
    EXPECT_EQ(send(UCM_ENTRYSTART, L"late.txt", 1), -1);
}

TEST(RarExtract, WatcherReportsGrowthUpToTheEntrySize) {
    TempDir dir;
    ProgressContext progress;
    RarWatch watch;
    watch.path = dir / "growing.bin";
    // The entry's size is 150. The watcher reports growth up to that size and no further.
    watch.size = 150;
    watch.progress = &progress;
    write_file(watch.path, std::string(100, 'g'));
    std::uint64_t reported = 0;
    // The watcher runs on its own thread, while this thread grows the file to 200 bytes.
    std::thread watcher([&] { reported = rar_watcher(watch); });
    write_file(watch.path, std::string(200, 'g'));
    {
        // `done` is set under the watch's lock before notifying, so the watcher cannot check the
        // flag and then miss the wakeup.
        std::lock_guard lock(watch.lock);
        watch.done = true;
    }
    watch.changed.notify_all();
    watcher.join();
    // 200 bytes on disk are reported as 150, the entry's size.
    EXPECT_EQ(reported, 150u);
    EXPECT_EQ(progress.done_bytes.load(), 150u);
}

// ---- A full disk ---------------------------------------------------------------

constexpr const char* kFullDiskVariable = "VARMO_TEST_FULL_DISK_DIR";

TEST(RarExtract, FullDiskIsDiskFull) {
    VARMO_REQUIRE_TOOL("unshare");
    TempDir mount_point;
    // The test binary's own path, so it can be run again inside the new namespace.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Inside the namespace, a 256 KiB tmpfs is mounted over the temporary folder, and only
    // FullDiskInner is run with the variable pointing there.
    const std::string inner =
        fmt::format("mount -t tmpfs -o size=256k tmpfs {0} && {1}={0} {2} --gtest_filter=RarExtract.FullDiskInner",
                    testing::shell_quote(mount_point.path().string()), kFullDiskVariable,
                    testing::shell_quote(self.string()));
    // A probe mount on /mnt first shows whether unprivileged user and mount namespaces work here.
    auto probe = testing::run_command("unshare -rm sh -c 'mount -t tmpfs tmpfs /mnt' 2>&1");
    if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.output;
    auto r = testing::run_command("unshare -rm sh -c " + testing::shell_quote(inner) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // A skipped inner test would still exit 0, so the output must also show exactly one passed
    // test.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(RarExtract, FullDiskInner) {
    const char* mounted = std::getenv(kFullDiskVariable);
    // Outside the namespace the variable is unset and the test skips. It only has meaning when
    // started by FullDiskIsDiskFull.
    if (mounted == nullptr) GTEST_SKIP() << "runs inside FullDiskIsDiskFull";
    TempDir src;
    // big.bin is 1 MiB against a 256 KiB tmpfs, so writing it must run out of space.
    write_file(src / "big.rar", rar5({{"a.txt", "small"}, {"big.bin", std::string(std::size_t{1} << 20, 'q')}}));
    ExtractHooks hooks;  // no free-space answer: the write itself finds the disk full
    hooks.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    for (Way way : {Way::Bulk, Way::Sequential}) {
        const fs::path out = fs::path(mounted) / fmt::format("out{}", static_cast<int>(way));
        auto report = extract(src / "big.rar", out, way, {}, hooks);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), "disk-full") << report.error().message();
        // Neither the finished name nor the ".varmo-part" working file remains after the failure.
        EXPECT_FALSE(fs::exists(out / "big.bin"));
        EXPECT_FALSE(fs::exists(out / "big.bin.varmo-part"));
        // Removed before the next way runs, so the second run again has the tmpfs's free space.
        fs::remove_all(out);
    }
}

}  // namespace
}  // namespace varmo
