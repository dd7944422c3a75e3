// Tests of input gathering: order, unique top-level names, duplicates,
// links, patterns, walk failures and special files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "create/gather.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Folders get a trailing "/" so a test can tell a folder from a file of the same name in one
// string compare; for example, a folder item "docs" becomes "docs/". Order is kept as
// gather_inputs returned it.
std::vector<std::string> names_of(const std::vector<InputItem>& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.archive_name + (item.is_dir ? "/" : ""));
    return names;
}

// When the caller passes no issue list, issues go into a local vector that is then dropped. On a
// gathering error the test failure carries the error's message, and an empty list comes back so
// the caller's comparison fails instead of dereferencing a failed result.
std::vector<std::string> gathered(std::vector<fs::path> inputs, std::vector<std::string> patterns = {},
                                  std::vector<Issue>* issues = nullptr) {
    std::vector<Issue> own;
    auto items = gather_inputs(inputs, patterns, issues ? *issues : own);
    EXPECT_TRUE(items) << (items ? "" : items.error().message());
    return items ? names_of(*items) : std::vector<std::string>{};
}

TEST(GatherInputs, TopLevelNamesAreUniqueAndTheSameInputCountsOnce) {
    TempDir dir;
    write_file(dir / "a" / "x.txt", "1");
    write_file(dir / "b" / "X.TXT", "22");
    write_file(dir / "c" / "A.txt", "3");
    write_file(dir / "c" / "a.txt", "4");
    write_file(dir / "docs" / "r.md", "5");

    // Names collide without case inside the archive: the later one is
    // numbered, and says so.
    std::vector<Issue> issues;
    // "X.TXT" equals "x.txt" ignoring case, so the later input is numbered. The number goes before
    // the extension, and the later name keeps its own spelling: "X (2).TXT".
    EXPECT_EQ(gathered({dir / "a" / "x.txt", dir / "b" / "X.TXT"}, {}, &issues),
              (std::vector<std::string>{"x.txt", "X (2).TXT"}));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].path, (dir / "b" / "X.TXT").string());
    EXPECT_EQ(issues[0].code, "renamed");
    EXPECT_EQ(issues[0].message, "archived as \"X (2).TXT\": an earlier entry has the name \"x.txt\"");
    // Gathered for an edit, names stay as spelt.
    issues.clear();
    auto spelt = gather_inputs(std::vector<fs::path>{dir / "a" / "x.txt", dir / "b" / "X.TXT"}, {}, issues,
                               GatheredNames::AsSpelt);
    ASSERT_TRUE(spelt);
    // This is the same pair that was numbered above. Here both keep their spelling and no
    // "renamed" issue is recorded.
    EXPECT_EQ(names_of(*spelt), (std::vector<std::string>{"x.txt", "X.TXT"}));
    EXPECT_TRUE(issues.empty());
    // Two files whose names differ only in case are two files here: both are archived.
    EXPECT_EQ(gathered({dir / "c" / "A.txt", dir / "c" / "a.txt"}), (std::vector<std::string>{"A.txt", "a (2).txt"}));
    // One folder named twice (another spelling of the same path) is gathered once.
    EXPECT_EQ(gathered({dir / "docs", dir / "c" / ".." / "docs/"}), (std::vector<std::string>{"docs/", "docs/r.md"}));

    // A trailing "." component is dropped before the name is taken. The filesystem root has no
    // file name, so it is given "root".
    EXPECT_EQ(top_level_name(dir / "docs" / "."), "docs");
    EXPECT_EQ(top_level_name("/"), "root");
}

TEST(GatherInputs, FoldersAreWalkedWithoutLinks) {
    TempDir dir;
    write_file(dir / "tree" / "f.txt", "f");
    fs::create_directories(dir / "tree" / "empty");
    write_file(dir / "elsewhere" / "secret", "s");
    fs::create_symlink(dir / "elsewhere", dir / "tree" / "dir-link");
    fs::create_symlink("f.txt", dir / "tree" / "file-link");
    fs::create_symlink(dir / "tree", dir / "alias");

    // dir-link and file-link are neither followed nor stored, so the file behind dir-link never
    // appears. The empty folder still gets its own entry.
    auto names = gathered({dir / "tree"});
    // The top folder comes first; only the order below it is left to the walk, so sorting starts
    // after it.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tree/", "tree/empty/", "tree/f.txt"}));

    // A linked start is followed, but its own entry is left out.
    names = gathered({dir / "alias"});
    // With no entry of its own for the start, everything is sorted. The names use the spelling
    // given, "alias", not the link target's name "tree".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alias/empty/", "alias/f.txt"}));

    std::vector<Issue> issues;
    // A missing input fails the whole gather. An unreadable folder met during a walk only adds an
    // issue, as the test below shows.
    auto missing = gather_inputs(std::vector<fs::path>{dir / "tree", dir / "nothing"}, {}, issues);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "not-found");
}

TEST(GatherInputs, PatternsLeaveNamesOutButExcludedFoldersAreStillSearched) {
    TempDir dir;
    write_file(dir / "docs" / "a" / "b.tmp", "1");
    write_file(dir / "docs" / "old.tmp" / "keep.txt", "2");
    write_file(dir / "docs" / "drafts" / "d1.txt", "3");
    write_file(dir / "docs" / "main.txt", "4");
    write_file(dir / "top.tmp", "5");

    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> expected;  // sorted
    };
    const Case cases[] = {
        {{"*.tmp"}, {"docs/", "docs/a/", "docs/drafts/", "docs/drafts/d1.txt", "docs/main.txt"}},
        {{"docs/drafts"}, {"docs/", "docs/a/", "docs/a/b.tmp", "docs/main.txt", "docs/old.tmp/", "docs/old.tmp/keep.txt"}},
        // The whole-name match ignores case, the folder prefix does not.
        {{"Docs/Drafts"},
         {"docs/", "docs/a/", "docs/a/b.tmp", "docs/drafts/d1.txt", "docs/main.txt", "docs/old.tmp/",
          "docs/old.tmp/keep.txt"}},
        {{" /docs/ "}, {}},
    };
    for (const auto& c : cases) {
        // Giving the top-level file top.tmp beside the docs folder checks patterns against a file
        // named directly as an input.
        auto names = gathered({dir / "docs", dir / "top.tmp"}, c.patterns);
        std::sort(names.begin(), names.end());
        auto expected = c.expected;
        // top.tmp is expected in every row except the one whose pattern matches it, so it is added
        // here instead of being written into each row.
        if (c.patterns[0] != "*.tmp") expected.push_back("top.tmp");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << c.patterns[0];
    }
}

TEST(GatherInputs, AnUnreadableFolderIsAnIssueAndTheRestIsGathered) {
    // Root ignores permission bits, so mode 0 would not stop the listing and x would be gathered.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    write_file(dir / "in" / "locked" / "x", "x");
    write_file(dir / "in" / "ok.txt", "ok");
    ::chmod((dir / "in" / "locked").c_str(), 0);
    std::vector<Issue> issues;
    auto names = gathered({dir / "in"}, {}, &issues);
    ::chmod((dir / "in" / "locked").c_str(), 0755);
    std::sort(names.begin(), names.end());
    // The locked folder is still gathered as an entry; only its contents are missing. The issue
    // names the folder, not a file inside it.
    EXPECT_EQ(names, (std::vector<std::string>{"in/", "in/locked/", "in/ok.txt"}));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].code, "permission-denied");
    EXPECT_EQ(issues[0].path, (dir / "in" / "locked").string());
}

// Names that repairing makes one (U+FFFD for invalid UTF-8, NFC) stay two
// entries: the later one is numbered, a numbered folder's contents follow
// it, and each rename is reported. Names that differ in case stay as they are.
TEST(GatherInputs, NamesThatRepairingMakesOneAreNumbered) {
    TempDir dir;
    const std::string nfc = "\xED\x95\x9C\xEA\xB8\x80";                           // 한글
    const std::string nfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";
    const std::string repl = "\xEF\xBF\xBD";                                       // U+FFFD
    // Both invalid names repair to the same name, which makes them collide.
    write_file(dir / "in" / "\xff.txt", "ff");
    write_file(dir / "in" / "\xfe.txt", "fe");
    write_file(dir / "in" / (nfc + ".txt"), "nfc");
    write_file(dir / "in" / (nfd + ".txt"), "nfd");
    // Two folders whose repaired names collide, each holding an x.txt, show that files follow the
    // right numbered or unnumbered folder.
    write_file(dir / "in" / "\xff" "d" / "x.txt", "ffd");
    write_file(dir / "in" / "\xfe" "d" / "x.txt", "fed");
    write_file(dir / "in" / "README", "upper");
    write_file(dir / "in" / "readme", "lower");

    std::vector<Issue> issues;
    auto items = gather_inputs(std::vector<fs::path>{dir / "in"}, {}, issues);
    ASSERT_TRUE(items);
    auto names = names_of(*items);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"in/", "in/README", "in/readme", "in/" + repl + ".txt",
                                         "in/" + repl + " (2).txt", "in/" + nfc + ".txt", "in/" + nfc + " (2).txt",
                                         "in/" + repl + "d/", "in/" + repl + "d/x.txt", "in/" + repl + "d (2)/",
                                         "in/" + repl + "d (2)/x.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    // Each file in a numbered folder is the one from the same source folder.
    fs::path numbered_source;
    // This finds which source folder was given the numbered name, so each file under that name can
    // be checked against it.
    for (const auto& item : *items)
        if (item.archive_name == "in/" + repl + "d (2)") numbered_source = item.source_path;
    for (const auto& item : *items) {
        if (item.archive_name == "in/" + repl + "d (2)/x.txt") {
            EXPECT_EQ(item.source_path.parent_path(), numbered_source);
        }
    }

    // Three numbered; the first of each pair that is not UTF-8 keeps its
    // repaired name, which is said too.
    ASSERT_EQ(issues.size(), 5u);
    // The five issues are the three numberings (the .txt pair, the nfc/nfd pair and the folder
    // pair) plus two repairs.
    std::size_t numbered = 0;
    std::vector<std::string> repaired;
    for (const auto& issue : issues) {
        EXPECT_EQ(issue.code, "renamed");
        // Only numbering messages contain " (2)" here; every other message is collected as a
        // repair.
        if (issue.message.find(" (2)") != std::string::npos) {
            ++numbered;
        } else {
            repaired.push_back(issue.message);
        }
    }
    EXPECT_EQ(numbered, 3u);
    // Walk order is not fixed, so the repair messages are sorted before they are compared.
    std::sort(repaired.begin(), repaired.end());
    EXPECT_EQ(repaired, (std::vector<std::string>{
                            "archived as \"in/" + repl + ".txt\": the name is not valid UTF-8",
                            "archived as \"in/" + repl + "d\": the name is not valid UTF-8",
                        }));
}

// What an edit adds keeps its spelling; only a top-level name given twice
// exactly is numbered, past the names the archive already has there.
TEST(GatherInputs, AddedInputsOfOneNameAreNumberedPastTakenNames) {
    TempDir dir;
    for (const char* s : {"s1", "s2", "s3"}) {
        write_file(dir / s / "a.txt", s);
        write_file(dir / s / "d" / "x", s);
    }
    write_file(dir / "s1" / "A.txt", "upper");
    write_file(dir / "top\xff.txt", "bad");
    std::vector<Issue> issues;
    // This predicate stands for names the archive already holds at the top level; with "a (2).txt"
    // and "d (2)" taken, numbering must skip past them.
    const auto taken = [](const std::string& name) { return name == "a (2).txt" || name == "d (2)"; };
    auto items = gather_inputs(std::vector<fs::path>{dir / "s1" / "a.txt", dir / "s2" / "a.txt", dir / "s1" / "A.txt",
                                                     dir / "s3" / "a.txt", dir / "s1" / "d", dir / "s2" / "d",
                                                     dir / "top\xff.txt"},
                               {}, issues, GatheredNames::AsSpelt, {}, taken);
    ASSERT_TRUE(items);
    // Traced in input order: s1/a.txt stays "a.txt"; s2/a.txt would be "a (2).txt", which is
    // taken, so it becomes "a (3).txt". A.txt differs only in case and keeps its spelling.
    // s3/a.txt becomes "a (4).txt". s2/d skips the taken "d (2)" and becomes "d (3)". The invalid
    // byte in the last name is repaired.
    EXPECT_EQ(names_of(*items), (std::vector<std::string>{"a.txt", "a (3).txt", "A.txt", "a (4).txt", "d/", "d/x",
                                                          "d (3)/", "d (3)/x", "top\xEF\xBF\xBD.txt"}));
    std::vector<std::string> messages;
    for (const auto& issue : issues) {
        EXPECT_EQ(issue.code, "renamed");
        messages.push_back(issue.message);
    }
    // The messages follow input order. A.txt has none because names differing only in case are not
    // renamed when kept as spelt.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "archived as \"a (3).txt\": an earlier entry has the name \"a.txt\"",
                            "archived as \"a (4).txt\": an earlier entry has the name \"a.txt\"",
                            "archived as \"d (3)\": an earlier entry has the name \"d\"",
                            "archived as \"top\xEF\xBF\xBD.txt\": the name is not valid UTF-8",
                        }));
    // Renamed items keep their own sources: index 1 is "a (3).txt" from s2, and index 7 is "d
    // (3)/x" from s2/d.
    EXPECT_EQ((*items)[1].source_path, dir / "s2" / "a.txt");
    EXPECT_EQ((*items)[7].source_path, dir / "s2" / "d" / "x");
}

TEST(GatherInputs, FifosSocketsAndDevicesAreLeftOutWithAnIssueEach) {
    TempDir dir;
    write_file(dir / "in" / "ok.txt", "ok");
    // Each returned name is looked up in kinds below, so every one must be "pipe", "sock" or
    // "zero".
    const std::vector<std::string> specials = testing::make_special_files(dir / "in");
    // This second set is named directly as inputs instead of being met in a walk.
    testing::make_special_files(dir / "named");
    const std::map<std::string, std::string> kinds = {
        {"pipe", "a named pipe"}, {"sock", "a socket"}, {"zero", "a character device"}};

    // Met in a walk, given by name (a device of the system too), or reached
    // through a link given by name: never an input.
    fs::create_symlink(dir / "named" / "pipe", dir / "pipe-link");
    std::vector<Issue> issues;
    // The five inputs reach special files in four ways: a walk, names given directly, a system
    // device, and a link to a FIFO. Only the regular content of the walk survives.
    auto names = gathered({dir / "in", dir / "named" / "pipe", dir / "named" / "sock", "/dev/null", dir / "pipe-link"},
                          {}, &issues);
    EXPECT_EQ(names, (std::vector<std::string>{"in/", "in/ok.txt"}));
    std::map<std::string, Issue> by_path;
    // by_path[] default-inserts an empty Issue for a path with no issue. A missing issue then
    // shows as a wrong message rather than a crash.
    for (const auto& issue : issues) by_path[issue.path] = issue;
    // There is one issue per special file met in the walk, plus one for each of the four named
    // special inputs.
    ASSERT_EQ(issues.size(), specials.size() + 4);
    for (const auto& name : specials) {
        const Issue& issue = by_path[(dir / "in" / name).string()];
        EXPECT_EQ(issue.code, "io") << name;
        EXPECT_EQ(issue.message, "not a regular file or folder (" + kinds.at(name) + "); left out") << name;
    }
    EXPECT_EQ(by_path[(dir / "named" / "pipe").string()].message, "not a regular file or folder (a named pipe); left out");
    EXPECT_EQ(by_path[(dir / "named" / "sock").string()].message, "not a regular file or folder (a socket); left out");
    EXPECT_EQ(by_path["/dev/null"].message, "not a regular file or folder (a character device); left out");
    // The kind comes from the link's target, but the issue is filed under the link's own path.
    EXPECT_EQ(by_path[(dir / "pipe-link").string()].message, "not a regular file or folder (a named pipe); left out");

    // An excluded special file is dropped silently, as any excluded input.
    issues.clear();
    // These patterns match the special files' names, whether walked or named directly, so they are
    // dropped with no issue.
    EXPECT_EQ(gathered({dir / "in", dir / "named" / "pipe"}, {"pipe", "sock", "zero"}, &issues),
              (std::vector<std::string>{"in/", "in/ok.txt"}));
    EXPECT_TRUE(issues.empty());
}

}  // namespace
}  // namespace varmo
