// End-to-end tests of how edits and extractions replace what is already
// there, on archives made by 7zz, GNU tar and zip: an entry whose name is
// near the longest a file system allows is replaced in every format that
// edits, under an archive name of any length, and an extraction replaces
// such a file too; no edit renames a new copy over an old file once per
// entry; TAR-family and 7z archives holding links are refused whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foreign_formats.h"
#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::files_in;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// A format that edits. The name is its extension.
const ForeignFormat kFormats[] = {
    {"zip", "7zz a -bd -tzip {pw} ../{a} {f} >/dev/null", "7zz x -bd -y {pw} -o{o} {a} >/dev/null"},
    {"zip", "7zz a -bd -tzip {pw} ../{a} {f} >/dev/null", "7zz x -bd -y {pw} -o{o} {a} >/dev/null", true},
    {"7z", "7zz a -bd {pw} ../{a} {f} >/dev/null", "7zz x -bd -y {pw} -o{o} {a} >/dev/null"},
    {"7z", "7zz a -bd -mhe {pw} ../{a} {f} >/dev/null", "7zz x -bd -y {pw} -o{o} {a} >/dev/null", true},
    {"tar", "tar cf ../{a} {f}", "mkdir -p {o} && tar xf {a} -C {o}"},
    {"tar.gz", "tar czf ../{a} {f}", "mkdir -p {o} && tar xzf {a} -C {o}"},
    {"tar.zst", "tar --zstd -cf ../{a} {f}", "mkdir -p {o} && tar --zstd -xf {a} -C {o}"},
};

bool have_tools() {
    for (const char* tool : {"7zz", "tar", "zstd"})
        if (!varmo::testing::have_tool(tool)) return false;
    return true;
}

std::string trace_of(const ForeignFormat& format) { return format.name + (format.password ? " with a password" : ""); }

// Text of `size` bytes: a file larger than any piece an edit reads whole
// when it is larger than a MiB. It compresses well, so it costs little.
std::string text_of_size(std::size_t size, const std::string& word) {
    std::string text;
    while (text.size() < size) text += word + " " + std::to_string(text.size()) + "\n";
    text.resize(size);
    return text;
}

// The files of a folder "docs" whose names are 245 to 255 bytes (Korean
// and Japanese titles, a long download name, a file over a MiB), and a
// short one,
// each with content of `version`.
std::map<std::string, std::string> long_named_docs(const std::string& version) {
    std::string korean;
    for (int i = 0; i < 26; ++i) korean += "회의록";
    korean += "_최종.txt";  // 245 bytes
    std::string japanese;
    for (int i = 0; i < 83; ++i) japanese += "議";
    japanese += "_v.txt";  // 255 bytes
    return {{"docs/" + korean, version + " korean\n"},
            {"docs/" + japanese, version + " japanese\n"},
            {"docs/" + std::string(251, 'n') + ".txt", version + " download\n"},
            {"docs/" + std::string(250, 'b') + ".bin", text_of_size((std::size_t{3} << 20) / 2, version)},
            {"docs/short.txt", version + " short\n"}};
}

// An entry whose name is 245 to 255 bytes is replaced, with or without a
// password, under a short archive name and one of 255 bytes, and a new file
// of such a name is added beside it: every temporary the edit makes fits
// the file system's longest name. Nothing is left beside the archive.
TEST(ProgramReplace, EntriesOfTheLongestNamesAreReplacedInEveryFormat) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz, tar and zstd";
    for (const ForeignFormat& format : kFormats) {
        for (const bool long_archive : {false, true}) {
            const std::string archive = long_archive ? std::string(254 - format.name.size(), 'a') + "." + format.name
                                                     : "docs." + format.name;
            SCOPED_TRACE(trace_of(format) + ", archive name of " + std::to_string(archive.size()) + " bytes");
            TempDir dir;
            for (const auto& [name, text] : long_named_docs("old")) write_file(dir / "src" / name, text);
            make_foreign_archive(format, archive, dir / "src", "docs");
            auto expected = long_named_docs("new");
            expected["docs/" + std::string(247, 'w') + "_new.txt"] = "added\n";
            for (const auto& [name, text] : expected) write_file(dir / "src" / name, text);

            const auto r = run_varmo(with_password(format, {"edit", "../" + archive, "--add", "docs"}),
                                     {{}, dir / "src"});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(foreign_contents(dir.path(), archive, format), expected);
            EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{archive, "src"}));
        }
    }
}

// An extraction over files of the longest names replaces them (through
// its part files, whose names fit beside them).
TEST(ProgramReplace, AnExtractionReplacesFilesOfTheLongestNames) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz, tar and zstd";
    for (const ForeignFormat& format : kFormats) {
        if (format.password) continue;
        SCOPED_TRACE(trace_of(format));
        TempDir dir;
        const auto docs = long_named_docs("new");
        for (const auto& [name, text] : docs) write_file(dir / "src" / name, text);
        const std::string archive = "docs." + format.name;
        make_foreign_archive(format, archive, dir / "src", "docs");
        for (const auto& [name, text] : long_named_docs("old")) write_file(dir / "out" / name, text);
        const auto r = run_varmo({"x", "--overwrite", archive, "-o", "out"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const auto& [name, text] : docs) EXPECT_EQ(read_file(dir / "out" / name), text) << name;
        EXPECT_EQ(files_in(dir / "out" / "docs").size(), docs.size());
    }
}

// Whether strace can follow the program here (it may not in a container).
bool can_trace() {
    return varmo::testing::have_tool("strace") && run_command("strace -f -o /dev/null true").exit_code == 0;
}

// The rename calls of a traced run, one a line ("rename(...)", "renameat2(...)").
std::vector<std::string> calls_named(const std::string& trace, std::string_view prefix) {
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');  // after the process id
        const std::string call = space == std::string::npos ? line : line.substr(space + 1);
        if (call.starts_with(prefix)) calls.push_back(call);
    }
    return calls;
}

// An edit that replaces 100 small entries and a large one renames nothing
// per entry: a rename that replaces a file makes ext4 write that file's
// data out at once, a disk write for every entry. The large file's copy
// takes its entry's name only after the old file is gone. The whole edit
// makes a few renames (the new archive into place), in every format.
TEST(ProgramReplace, ReplacingEntriesRenamesNothingPerEntry) {
    if (!have_tools()) GTEST_SKIP() << "needs 7zz, tar and zstd";
    if (!can_trace()) GTEST_SKIP() << "needs strace, allowed to trace";
    constexpr int kFiles = 100;
    for (const ForeignFormat& format : kFormats) {
        SCOPED_TRACE(trace_of(format));
        TempDir dir;
        const auto write_docs = [&](const std::string& version) {
            for (int i = 0; i < kFiles; ++i)
                write_file(dir / "src" / "docs" / fmt::format("f{:04}.txt", i), fmt::format("{} {}\n", version, i));
            write_file(dir / "src" / "docs" / "big.bin", text_of_size(std::size_t{2} << 20, version));
        };
        write_docs("old");
        const std::string archive = "docs." + format.name;
        make_foreign_archive(format, archive, dir / "src", "docs");
        write_docs("new");
        // The leak check of a sanitized build cannot run under a tracer.
        std::string command = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -s 4096 -o "
                              "../trace -e trace=rename,renameat,renameat2,unlink,unlinkat " +
                              shell_quote(program_arguments({})[0]) + " edit ../" + archive + " --add docs";
        if (format.password) command += std::string(" -p ") + kForeignPassword;
        const auto r = run_command(command + " 2>&1", dir / "src");
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::string trace = read_file(dir / "trace");
        const auto renames = calls_named(trace, "rename");
        EXPECT_LE(renames.size(), 4u) << trace.substr(0, 4000);
        // A copy that takes an entry's name: that name was freed first.
        const auto unlinks = calls_named(trace, "unlink");
        for (const std::string& rename : renames) {
            if (rename.find(".varmo-copy") == std::string::npos) continue;
            const std::size_t to = rename.rfind("\"", rename.rfind("\"") - 1);
            const std::string target = rename.substr(to, rename.rfind("\"") - to + 1);
            EXPECT_TRUE(std::any_of(unlinks.begin(), unlinks.end(),
                                    [&](const std::string& u) { return u.find(target) != std::string::npos; }))
                << rename;
        }
        const auto stored = foreign_contents(dir.path(), archive, format);
        EXPECT_EQ(stored.size(), static_cast<std::size_t>(kFiles + 1));
        EXPECT_EQ(stored.at("docs/f0007.txt"), "new 7\n");
        EXPECT_EQ(stored.at("docs/big.bin"), text_of_size(std::size_t{2} << 20, "new"));
    }
}

}  // namespace
}  // namespace varmo::cli::testing
