// Tests of group commits against a power loss: whatever a cut at any step
// of a split set's commit can leave, the next run in the folder settles to
// one whole set, the old or the new, and leaves none of the program's
// files. A cut is played as the worst a file system with delayed
// allocation does: every name made so far survives, but every file whose
// data was not synced since it was written is found empty.
#include "varmo/platform/rename_group.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varmo/platform/owned_temp.h"
#include "varmo/testing/support.h"

namespace varmo::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The files (device, inode) synced so far in this process.
std::set<std::pair<dev_t, ino_t>>& synced() {
    static std::set<std::pair<dev_t, ino_t>> s;
    return s;
}

void record_sync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) synced().insert({st.st_dev, st.st_ino});
}

// The power goes: every file in `dir` that was not synced since it was
// made is emptied in place (its name stays); then the process dies.
[[noreturn]] void power_loss(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!synced().contains({st.st_dev, st.st_ino})) (void)::truncate(e.path().c_str(), 0);
    }
    ::_exit(0);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string volume(std::size_t k) { return "s.zip.00" + std::to_string(k); }

std::string content(char set, std::size_t k) { return std::string(5000 + k, set) + std::to_string(k); }

// What the folder holds of the set: "old", "new", "none", or what is wrong.
std::string set_in(const fs::path& dir, std::size_t old_count, std::size_t new_count) {
    std::vector<std::string> volumes;
    for (const std::string& n : names_in(dir))
        if (n.starts_with("s.zip.") && n.find(".varmo-") == std::string::npos) volumes.push_back(n);
    const auto is_set = [&](char set, std::size_t count) {
        if (volumes.size() != count) return false;
        for (std::size_t k = 1; k <= count; ++k)
            if (volumes[k - 1] != volume(k) || read_file(dir / volume(k)) != content(set, k)) return false;
        return true;
    };
    if (is_set('o', old_count)) return old_count == 0 ? "none" : "old";
    if (is_set('n', new_count)) return "new";
    std::string mix = "a mix:";
    for (const std::string& v : volumes) mix += " " + v + "=" + read_file(dir / v).substr(0, 1);
    return mix;
}

// `a --overwrite --split` of a set of `new_count` volumes over one of
// `old_count` (none: its first name is claimed first, empty, as the program
// does), played in a child process that the power loss ends at `cut` (a
// step of the commit, "made" once the new files are written, "committed"
// once the commit returned, "disowned" once the new files' proofs went,
// as a run's last steps are); then the next run's sweep in the folder.
void cut_at(const std::string& cut, std::size_t old_count, std::size_t new_count) {
    SCOPED_TRACE("cut at " + cut + ", " + std::to_string(old_count) + " old volumes, " +
                 std::to_string(new_count) + " new");
    TempDir dir;
    for (std::size_t k = 1; k <= old_count; ++k) write_file(dir / volume(k), content('o', k));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The old set was on disk long before.
        for (std::size_t k = 1; k <= old_count; ++k) {
            struct stat st {};
            if (::stat((dir / volume(k)).c_str(), &st) == 0) synced().insert({st.st_dev, st.st_ino});
        }
        set_sync_observer(record_sync);
        File claim_file;
        std::optional<OwnedTemp> claim;
        if (old_count == 0) {
            auto made = OwnedTemp::create_held_file(dir / volume(1), claim_file, ProofSync::BeforeName);
            if (!made) ::_exit(3);
            claim = std::move(*made);
        }
        std::vector<OwnedTemp> parts;
        std::vector<RenameMove> moves;
        for (std::size_t k = 1; k <= new_count; ++k) {
            const fs::path part = dir / (volume(k) + "." + std::to_string(::getpid()) + "-" + std::to_string(k) +
                                         ".varmo-tmp");
            File file;
            auto made = OwnedTemp::create_file(part, file, ProofSync::BeforeName);
            if (!made) ::_exit(3);
            const std::string bytes = content('n', k);
            if (!file.write_all_at(0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
                ::_exit(3);
            parts.push_back(std::move(*made));
            moves.push_back({part, dir / volume(k)});
        }
        if (cut == "made") power_loss(dir.path());
        std::vector<fs::path> retired;
        for (std::size_t k = new_count + 1; k <= old_count; ++k) retired.push_back(dir / volume(k));
        std::map<std::string, int> seen;
        const auto step = [&](std::string_view name) {
            const std::string at = std::string(name) + "@" + std::to_string(++seen[std::string(name)]);
            if (cut == name || cut == at) power_loss(dir.path());
        };
        if (!commit_rename_group(moves, retired, nullptr, step)) ::_exit(4);
        if (cut == "committed") power_loss(dir.path());
        for (OwnedTemp& p : parts) p.disown();
        if (claim) claim->remove();
        if (cut == "disowned") power_loss(dir.path());
        ::_exit(5);  // the cut was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    (void)sweep_owned_temps(dir.path());
    const std::string set = set_in(dir.path(), old_count, new_count);
    EXPECT_TRUE(set == "old" || set == "new" || set == "none") << set;
    std::vector<std::string> ours;
    for (const std::string& n : names_in(dir.path()))
        if (n.find(".varmo-") != std::string::npos) ours.push_back(n);
    EXPECT_EQ(ours, std::vector<std::string>{});
    // From the journal on, the group is finished.
    if (cut != "made" && cut != "group-backups") {
        EXPECT_EQ(set, "new");
    }
}

TEST(RenameGroup, APowerLossAtAnyStepLeavesOneWholeSetAndNothingOfOurs) {
    const char* cuts[] = {"made",          "group-backups",   "group-journal", "group-renamed@1",
                          "group-renamed@2", "group-done",    "committed",     "disowned"};
    for (const char* cut : cuts) {
        cut_at(cut, 3, 2);  // a longer old set: its last volume retired
        cut_at(cut, 1, 2);  // a shorter one
        cut_at(cut, 0, 2);  // none: the claim on its first name is replaced
    }
}

}  // namespace
}  // namespace varmo::platform
