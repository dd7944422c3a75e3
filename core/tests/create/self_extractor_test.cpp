// Tests of the self-extractor path of create_archive: the stub's checks,
// the ".exe" name rule, free names and overwriting, and that the work folder
// and the temporary file never stay behind. What 7zz and varmo-cli make of
// the result is tested end to end in the command line's tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "create/self_extractor.h"
#include "varmo/create.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A stub: "MZ" and filler, as long as a small real one's first page.
const std::string kStub = "MZ" + std::string(4094, '\x90');

Result<CreateReport> make_sfx(const fs::path& input, const fs::path& dest, const fs::path& stub,
                              bool overwrite = false) {
    CreateOptions options;
    options.format = ArchiveFormat::Zip;  // the payload is 7z whatever is asked
    options.sfx_module = stub;
    options.overwrite = overwrite;
    ProgressContext progress;
    return create_archive(std::vector<fs::path>{input}, dest, options, progress);
}

TEST(SelfExtractor, ABadOrMissingStubIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    write_file(dir / "in.txt", "data");
    write_file(dir / "zm.bin", "ZM" + std::string(100, 'x'));
    write_file(dir / "m.bin", "M");
    // A FIFO would wait for a writer and a device never end: refused unread.
    ASSERT_EQ(mkfifo((dir / "pipe.exe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.exe");
    struct Case {
        const char* stub;
        std::string message;
    };
    const Case cases[] = {
        {"zm.bin", "the self-extractor module is not a Windows program"},
        {"m.bin", "the self-extractor module is not a Windows program"},
        {"gone.bin", "self-extractor module not found: No such file or directory (os error 2)"},
        {"pipe.exe", "self-extractor module not found: not a regular file (a named pipe)"},
        {"zero.exe", "self-extractor module not found: not a regular file (a character device)"},
    };
    for (const auto& c : cases) {
        auto r = make_sfx(dir / "in.txt", dir / "out" / "setup", dir / c.stub);
        ASSERT_FALSE(r) << c.stub;
        EXPECT_TRUE(r.error().is(ArchiveError::Kind::Other)) << c.stub;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"in.txt", "m.bin", "pipe.exe", "zero.exe", "zm.bin"}));
}

TEST(SelfExtractor, TheNameEndsInExeAndATakenNameIsKeptUnlessOverwriting) {
    TempDir dir;
    write_file(dir / "in.txt", "data");
    write_file(dir / "stub.exe", kStub);
    struct Case {
        const char* dest;
        const char* written;
    };
    const Case cases[] = {{"tool", "tool.exe"}, {"Tool.EXE", "Tool.EXE"}, {"setup.zip", "setup.zip.exe"},
                          {".exe", ".exe.exe"}};
    for (const auto& c : cases) {
        auto r = make_sfx(dir / "in.txt", dir / "out" / c.dest, dir / "stub.exe");
        ASSERT_TRUE(r) << c.dest << ": " << r.error().message();
        EXPECT_EQ(r->path, dir / "out" / c.written);
        EXPECT_EQ(r->volumes, std::vector<fs::path>{r->path});
        EXPECT_EQ(r->bytes_out, fs::file_size(r->path));
        EXPECT_EQ(r->files, 1u);
        EXPECT_EQ(read_file(r->path).substr(0, kStub.size()), kStub);
    }

    write_file(dir / "taken" / "setup.exe", "mine");
    auto beside = make_sfx(dir / "in.txt", dir / "taken" / "setup.exe", dir / "stub.exe");
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->path, dir / "taken" / "setup (2).exe");
    EXPECT_EQ(read_file(dir / "taken" / "setup.exe"), "mine");
    auto over = make_sfx(dir / "in.txt", dir / "taken" / "setup.exe", dir / "stub.exe", true);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->path, dir / "taken" / "setup.exe");
    EXPECT_EQ(read_file(dir / "taken" / "setup.exe").substr(0, 2), "MZ");
    // Only the outputs: no work folder, no temporary file.
    EXPECT_EQ(files_in(dir / "taken"), (std::vector<std::string>{"setup (2).exe", "setup.exe"}));
    EXPECT_EQ(files_in(dir / "out"),
              (std::vector<std::string>{".exe.exe", "Tool.EXE", "setup.zip.exe", "tool.exe"}));
}

TEST(SelfExtractor, AnOutputInsideItsOwnInputIsNotArchivedAndFailuresLeaveNothing) {
    TempDir dir;
    write_file(dir / "tree" / "a.txt", "a");
    write_file(dir / "stub.exe", kStub);
    // The output and the work folder lie inside the input folder.
    auto r = make_sfx(dir / "tree", dir / "tree" / "self", dir / "stub.exe");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(files_in(dir / "tree"), (std::vector<std::string>{"a.txt", "self.exe"}));

    // A payload that fails ("nothing to compress" here) removes the folder.
    CreateOptions options;
    options.sfx_module = dir / "stub.exe";
    ProgressContext progress;
    auto empty = create_archive(std::vector<fs::path>{}, dir / "tree" / "none", options, progress);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "nothing to compress");
    EXPECT_EQ(files_in(dir / "tree"), (std::vector<std::string>{"a.txt", "self.exe"}));
}

}  // namespace
}  // namespace varmo
