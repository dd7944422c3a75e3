// Tests of the record of temporaries: a forced end removes what is recorded
// (a folder that must go whatever its size, a small one; a large one is
// named and stays), never a commit's result; a cancellation reaches a
// commit only before it; a final outcome refuses both. Each case runs in a
// child process: the record and the outcome are process-wide.
#include "varmo/temporaries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "varmo/platform/fs.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::TempDir;
using testing::write_file;

// The child runs the case anew in a fresh process (no outcome of an earlier
// test in it); it works in the folder the parent made, named to it here.
class Temporaries : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { ::unsetenv(kCaseDir); }

    fs::path case_folder() {
        if (const char* given = std::getenv(kCaseDir)) return given;
        own_.emplace();
        ::setenv(kCaseDir, own_->path().c_str(), 1);
        return own_->path();
    }

    static constexpr const char* kCaseDir = "VARMO_TEMPORARIES_CASE_DIR";
    std::optional<TempDir> own_;
};

Temporary folder_with(const fs::path& path, int files, TemporaryRemoval removal) {
    auto made = make_temporary(TemporaryKind::Folder, removal, [&]() -> IoResult<fs::path> {
        fs::create_directories(path);
        return path;
    });
    if (!made) std::_Exit(9);
    for (int i = 0; i < files; ++i) std::ofstream(path / std::to_string(i));
    return std::move(*made);
}

TEST_F(Temporaries, AForcedEndRemovesWhatIsRecordedButNotACommitsResult) {
    const fs::path dir = case_folder();
    EXPECT_EXIT(
        {
            auto file = make_temporary(TemporaryKind::File, TemporaryRemoval::WhenQuick, [&]() -> IoResult<fs::path> {
                write_file(dir / "out.tmp", "partial");
                return dir / "out.tmp";
            });
            const Temporary small = folder_with(dir / "small", 3, TemporaryRemoval::WhenQuick);
            const Temporary large = folder_with(dir / "large", 20, TemporaryRemoval::WhenQuick);
            const Temporary secret = folder_with(dir / "secret", 20, TemporaryRemoval::Always);
            auto moved = make_temporary(TemporaryKind::File, TemporaryRemoval::WhenQuick, [&]() -> IoResult<fs::path> {
                write_file(dir / "new.tmp", "new");
                return dir / "new.tmp";
            });
            const fs::path moved_paths[] = {dir / "new.tmp"};
            // A part of a larger result: the outcome is not final yet.
            auto committed = commit_in_place(nullptr, false, moved_paths, [&]() -> Result<void> {
                fs::rename(dir / "new.tmp", dir / "inner");
                write_file(dir / "new.tmp", "someone else's");
                return {};
            });
            auto left = end_removing_temporaries(10);
            const bool as_expected = committed && left && *left == std::vector<fs::path>{dir / "large"};
            std::_Exit(as_expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"inner", "large", "new.tmp"}));
}

TEST_F(Temporaries, ACancellationComesBeforeACommitOrNotAtAll) {
    EXPECT_EXIT(
        {
            CancelFlag flag;
            bool ran = false;
            flag.cancel();
            auto refused = commit_in_place(&flag, true, {}, [&]() -> Result<void> {
                ran = true;
                return {};
            });
            if (refused || !refused.error().is(ArchiveError::Kind::Cancelled) || ran || outcome_is_final())
                std::_Exit(1);
            CancelFlag later;
            if (!commit_in_place(&later, true, {}, [] { return Result<void>{}; }) || !outcome_is_final()) std::_Exit(2);
            // Too late now: neither a cancellation nor a forced end.
            if (cancel_unless_final([&] { later.cancel(); }) || later.is_cancelled()) std::_Exit(3);
            if (end_removing_temporaries(10)) std::_Exit(4);
            wait_for_forced_end();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varmo
