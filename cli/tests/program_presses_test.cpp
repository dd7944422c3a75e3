// Ctrl-C at chosen steps of edit, a and convert, pressed by the program's
// own test hook (VARMO_TEST_PRESS) so that every case hits its step every
// time: one press, or two close together (SIGINT, then SIGTERM). Exit 4
// means the old archive as it was and nothing beside it; once the archive
// was replaced or created the command ends as it did (exit 0) and leaves
// nothing either.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::files_in;
using varmo::testing::pseudo_random_bytes;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::TempDir;
using varmo::testing::write_file;

constexpr const char* kOnePress = "INT";
constexpr const char* kTwoPresses = "INT,TERM";

// Every file of a folder (not below it) with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& name : files_in(dir)) files[name] = fs::is_regular_file(dir / name) ? read_file(dir / name) : "";
    return files;
}

ProgramResult run_pressed(const std::vector<std::string>& args, const fs::path& cwd, const std::string& step,
                          const std::string& presses) {
    return run_varmo(args, {{{"VARMO_TEST_PRESS", step + ":" + presses}}, cwd});
}

void make_inputs(const fs::path& root) {
    write_file(root / "a.txt", "a\n");
    write_file(root / "b" / "c.txt", "c\n");
    write_file(root / "bulk.bin", pseudo_random_bytes(300000, 11));
}

struct EditCase {
    const char* archive;
    const char* make;  // run in "in", writing ../w/{archive}
};
const EditCase kEdits[] = {
    {"a.zip", "zip -q -r ../w/a.zip ."},
    {"a.tar.gz", "tar czf ../w/a.tar.gz ."},
    {"a.7z", "7zz a -bd -bso0 ../w/a.7z ."},
};

// Before the archive is replaced, one press or two leave it as it was and
// nothing beside it; the ZIP copy is pressed in the middle.
TEST(ProgramPresses, AnEditPressedBeforeTheSwapLeavesTheArchiveAndNothingElse) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_inputs(dir / "in");
    write_file(dir / "new.txt", "new\n");
    fs::create_directories(dir / "w");
    for (const EditCase& e : kEdits) run_tool_ok(e.make, dir / "in");
    const auto before = contents_of(dir / "w");
    for (const EditCase& e : kEdits) {
        std::vector<std::string> steps = {"edit-swap"};
        if (std::string_view(e.archive).ends_with(".zip")) steps.push_back("zip-copy");
        for (const std::string& step : steps) {
            for (const char* presses : {kOnePress, kTwoPresses}) {
                SCOPED_TRACE(std::string(e.archive) + " " + step + " " + presses);
                auto r = run_pressed({"edit", std::string("w/") + e.archive, "--add", "new.txt", "--delete", "a.txt"},
                                     dir.path(), step, presses);
                EXPECT_EQ(r.exit_code, 4) << r.err;
                EXPECT_NE(r.err.find("(press again to quit now)"), std::string::npos) << r.err;
                EXPECT_EQ(contents_of(dir / "w"), before);
            }
        }
    }
}

// Once the archive is replaced, presses change nothing: "Updated", exit 0,
// the new archive, and neither the backup nor a work folder left.
TEST(ProgramPresses, AnEditPressedAfterTheSwapIsUpdatedAndLeavesNothing) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_inputs(dir / "in");
    write_file(dir / "new.txt", "new\n");
    for (const EditCase& e : kEdits) {
        for (const char* presses : {kOnePress, kTwoPresses}) {
            SCOPED_TRACE(std::string(e.archive) + " " + presses);
            fs::remove_all(dir / "w");
            fs::create_directories(dir / "w");
            run_tool_ok(e.make, dir / "in");
            auto r = run_pressed({"edit", std::string("w/") + e.archive, "--add", "new.txt"}, dir.path(),
                                 "edit-replaced", presses);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, std::string("Updated w/") + e.archive + "\n");
            EXPECT_EQ(files_in(dir / "w"), std::vector<std::string>{e.archive});
            auto listed = run_varmo({"l", std::string("w/") + e.archive}, {{}, dir.path()});
            EXPECT_NE(listed.out.find("new.txt"), std::string::npos) << listed.out;
        }
    }
}

// `a --overwrite` onto an archive, single or split over a split set (longer
// or shorter than the new one): pressed while the new output is being
// written (its third file made), the old archive stays whole, every volume
// of it, and no temporary is left; pressed once the new one is committed,
// the new archive stands (exit 0) with no volume of the old set beyond it.
TEST(ProgramPresses, AnOverwritingCreationKeepsTheOldArchiveUntilTheNewOneIsComplete) {
    TempDir dir;
    make_inputs(dir / "in");
    write_file(dir / "in" / "more.bin", pseudo_random_bytes(400000, 12));
    struct Case {
        const char* name;
        std::vector<std::string> old_args;  // makes the old archive
        std::vector<std::string> args;      // the overwriting creation
        const char* writing_step;
    };
    const Case cases[] = {
        {"single", {"a", "-l", "store", "w/o.zip", "in/a.txt"}, {"a", "--overwrite", "-l", "store", "w/o.zip", "in"},
         "create-volume"},
        {"split over a longer set",
         {"a", "-l", "store", "--split", "70000", "w/o.7z", "in"},
         {"a", "--overwrite", "-l", "store", "--split", "100000", "w/o.7z", "in"},
         "create-volume@3"},
        {"split over a shorter set",
         {"a", "-l", "store", "--split", "300000", "w/o.zip", "in"},
         {"a", "--overwrite", "-l", "store", "--split", "70000", "w/o.zip", "in"},
         "create-volume@3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "w");
        fs::create_directories(dir / "w");
        auto made = run_varmo(c.old_args, {{}, dir.path()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const auto old_files = contents_of(dir / "w");
        for (const char* presses : {kOnePress, kTwoPresses}) {
            SCOPED_TRACE(presses);
            auto r = run_pressed(c.args, dir.path(), c.writing_step, presses);
            EXPECT_EQ(r.exit_code, 4) << r.err;
            EXPECT_EQ(contents_of(dir / "w"), old_files);
        }
        auto r = run_pressed(c.args, dir.path(), "create-committed", kTwoPresses);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::vector<std::string> names = files_in(dir / "w");
        for (const auto& n : names) EXPECT_EQ(n.find("varmo"), std::string::npos) << n;
        auto t = run_varmo({"t", "w/" + names.front()}, {{}, dir.path()});
        EXPECT_EQ(t.exit_code, 0) << t.err;
        if (names.size() > 1) {
            // Every volume full but the last: none of the old set is left.
            const std::uint64_t split = std::stoull(c.args[5]);
            for (std::size_t i = 0; i < names.size(); ++i) {
                const std::uint64_t size = fs::file_size(dir / "w" / names[i]);
                if (i + 1 < names.size()) EXPECT_EQ(size, split) << names[i];
                else EXPECT_LE(size, split) << names[i];
            }
        }
        EXPECT_NE(contents_of(dir / "w"), old_files);
    }
}

// convert: pressed while its folder holds the whole unpacked source, while
// the new archive is written over an existing one, and once it is
// committed. The folder of an encrypted source (decrypted there) is removed
// whatever its size.
TEST(ProgramPresses, AConversionPressedLeavesNoFolderAndNoPartOfItsArchive) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_inputs(dir / "in");
    fs::create_directories(dir / "w");
    run_tool_ok("7zz a -bd -bso0 -pSecret ../src.7z .", dir / "in");
    // More files than a second press removes when it must be quick.
    for (int i = 0; i < 5000; ++i) std::ofstream(dir / "in" / "b" / ("f" + std::to_string(i)));
    run_tool_ok("7zz a -bd -bso0 -pSecret ../many.7z .", dir / "in");
    write_file(dir / "w" / "out.zip", "an older archive of that name\n");
    const auto before = contents_of(dir / "w");
    struct Case {
        const char* source;
        const char* step;
    };
    const Case cases[] = {
        {"src.7z", "convert-extracted"}, {"many.7z", "convert-extracted"}, {"src.7z", "create-volume"}};
    for (const Case& c : cases) {
        for (const char* presses : {kOnePress, kTwoPresses}) {
            SCOPED_TRACE(std::string(c.source) + " " + c.step + " " + presses);
            auto r = run_pressed({"convert", c.source, "w/out.zip", "--overwrite", "-p", "Secret"}, dir.path(),
                                 c.step, presses);
            EXPECT_EQ(r.exit_code, 4) << r.err;
            EXPECT_EQ(r.err.find("left behind"), std::string::npos) << r.err;
            EXPECT_EQ(contents_of(dir / "w"), before);
        }
    }
    auto r = run_pressed({"convert", "src.7z", "w/out.zip", "--overwrite", "-p", "Secret"}, dir.path(),
                         "create-committed", kTwoPresses);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_in(dir / "w"), std::vector<std::string>{"out.zip"});
    EXPECT_NE(read_file(dir / "w" / "out.zip"), before.at("out.zip"));
}

// An edit of a 7z with encrypted names and more files than a second press
// removes when it must be quick: its work folder holds them decrypted, so
// two presses remove it whatever its size, and name nothing left behind.
TEST(ProgramPresses, AnEncryptedEditsWorkFolderGoesWhateverItsSize) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_inputs(dir / "in");
    for (int i = 0; i < 5000; ++i) std::ofstream(dir / "in" / "b" / ("f" + std::to_string(i)));
    fs::create_directories(dir / "w");
    run_tool_ok("7zz a -bd -bso0 -pSecret -mhe=on ../w/many.7z .", dir / "in");
    write_file(dir / "new.txt", "new\n");
    const auto before = contents_of(dir / "w");
    auto r = run_pressed({"edit", "w/many.7z", "-p", "Secret", "--add", "new.txt"}, dir.path(), "repack-extracted",
                         kTwoPresses);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_EQ(r.err.find("left behind"), std::string::npos) << r.err;
    EXPECT_EQ(contents_of(dir / "w"), before);
}

// Without a password, a folder too large to remove at once is named, stays
// with its proof, and the next conversion there removes it; a user's
// folder of a like name, which has no proof, stays.
TEST(ProgramPresses, ALargeConversionFolderIsNamedAndRemovedByTheNextRun) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    make_inputs(dir / "in");
    for (int i = 0; i < 5000; ++i) std::ofstream(dir / "in" / "b" / ("f" + std::to_string(i)));
    run_tool_ok("7zz a -bd -bso0 ../many.7z .", dir / "in");
    write_file(dir / "w" / ".varmo-convert-mine01" / "keep.txt", "the user's\n");
    auto r = run_pressed({"convert", "many.7z", "w/out.zip"}, dir.path(), "convert-extracted", kTwoPresses);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    std::vector<std::string> left = files_in(dir / "w");
    ASSERT_EQ(left.size(), 2u);
    const std::string named = left[0] == ".varmo-convert-mine01" ? left[1] : left[0];
    EXPECT_TRUE(named.starts_with(".varmo-convert-")) << named;
    EXPECT_NE(r.err.find("left behind; the next edit or conversion in its folder removes it: w/" + named + "\n"), std::string::npos) << r.err;

    run_tool_ok("zip -q a.txt.zip a.txt", dir / "in");
    auto next = run_varmo({"convert", "in/a.txt.zip", "w/a.7z"}, {{}, dir.path()});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(files_in(dir / "w"), (std::vector<std::string>{".varmo-convert-mine01", "a.7z"}));
    EXPECT_EQ(read_file(dir / "w" / ".varmo-convert-mine01" / "keep.txt"), "the user's\n");
}

}  // namespace
}  // namespace varmo::cli::testing
