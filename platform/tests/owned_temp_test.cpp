// Tests of owned temporaries: what a killed run left is swept when it
// carries valid proof, and nothing else is ever removed: not a folder or
// file by its name alone, not a copy of a proven one, not a link, not what
// a running process holds, not what the run was given as input.
#include "varmo/platform/owned_temp.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varmo/platform/file_lock.h"
#include "varmo/testing/support.h"

namespace varmo::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Makes temporaries in a child process that then dies without removing
// them, as a killed run would: `make` runs in the child.
template <typename Make>
void made_by_a_killed_run(Make make) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        make();
        ::_exit(0);  // no destructors: the temporaries stay, their locks go
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> with_prefix(const fs::path& dir, std::string_view prefix) {
    auto names = names_in(dir);
    std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix); });
    return names;
}

TEST(OwnedTemp, MadeRemovedAndDisowned) {
    TempDir dir;
    {
        auto folder = OwnedTemp::create_folder(dir.path(), ".varmo-repack-");
        ASSERT_TRUE(folder) << folder.error().text;
        EXPECT_TRUE(folder->is_folder());
        EXPECT_EQ((fs::status(folder->path()).permissions() & fs::perms::all), fs::perms::owner_all);
        EXPECT_TRUE(is_owned_temp(folder->path()));
        write_file(folder->path() / "root" / "a.txt", "data");
        fs::create_directory_symlink(dir / "outside", folder->path() / "link");
        fs::create_directories(dir / "outside");
        write_file(dir / "outside" / "keep.txt", "user data");

        File file;
        auto made = OwnedTemp::create_file(dir / "a.zip.varmo-edit", file);
        ASSERT_TRUE(made) << made.error().text;
        EXPECT_TRUE(file.is_open());
        EXPECT_TRUE(is_owned_temp(dir / "a.zip.varmo-edit"));
        File again;
        EXPECT_EQ(OwnedTemp::create_file(dir / "a.zip.varmo-edit", again).error().kind, IoErrorKind::AlreadyExists);
        // Going out of scope removes both, never following the link.
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"outside"});
    EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "user data");

    write_file(dir / "a.zip", "archive");
    {
        auto link = OwnedTemp::create_link(dir / "a.zip", dir / "a.zip.varmo-bak");
        ASSERT_TRUE(link) << link.error().text;
        EXPECT_TRUE(is_owned_temp(dir / "a.zip.varmo-bak"));
        EXPECT_FALSE(is_owned_temp(dir / "a.zip"));
        File file;
        auto out = OwnedTemp::create_file(dir / "a.zip.varmo-edit", file);
        ASSERT_TRUE(out);
        fs::rename(dir / "a.zip.varmo-edit", dir / "a.zip");
        out->disown();  // renamed into place: no longer a temporary
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.zip", "outside"}));
    EXPECT_FALSE(is_owned_temp(dir / "a.zip"));
}

// A temporary whose name another program has taken meanwhile (its own
// file renamed over ours) is not removed by that name: only our proof
// goes. A held file is locked from before its name exists, so another
// program that locks the name finds it held, and its name is claimed once.
TEST(OwnedTemp, RemovalTakesOnlyTheFileItMadeAndAHeldNameIsHeld) {
    TempDir dir;
    File file;
    auto made = OwnedTemp::create_file(dir / "s.zip.002", file);
    ASSERT_TRUE(made) << made.error().text;
    write_file(dir / "theirs", "another program's volume");
    fs::rename(dir / "theirs", dir / "s.zip.002");
    EXPECT_TRUE(made->remove());  // ours is gone: replaced
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.zip.002"});
    EXPECT_EQ(read_file(dir / "s.zip.002"), "another program's volume");
    EXPECT_FALSE(remove_owned_file(dir / "s.zip.002"));
    EXPECT_TRUE(fs::exists(dir / "s.zip.002"));

    File held_file;
    auto held = OwnedTemp::create_held_file(dir / "s.zip.001", held_file);
    ASSERT_TRUE(held) << held.error().text;
    EXPECT_TRUE(is_owned_temp(dir / "s.zip.001"));
    auto other = PathLock::try_lock(dir / "s.zip.001");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, IoErrorKind::ResourceBusy);
    File again;
    EXPECT_EQ(OwnedTemp::create_held_file(dir / "s.zip.001", again).error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"s.zip.001", "s.zip.001.varmo-own", "s.zip.002"}));
    EXPECT_TRUE(held->remove());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.zip.002"});
}

// A proof left under a name whose file is gone, by a maker that is gone
// (its volume deleted by the user, or a claim killed before it linked the
// name), never keeps the name from being claimed: it is cleared at once,
// whichever way the proof is written. A proof whose maker runs, one whose
// file is still there, and a file of that name that is no proof of ours
// are left as they are, and the name is refused.
TEST(OwnedTemp, ALeftoverProofNeverHoldsItsName) {
    enum class Left { VolumeDeleted, ClaimKilled, MakerRuns, FileThere, NotOurs };
    const Left lefts[] = {Left::VolumeDeleted, Left::ClaimKilled, Left::MakerRuns, Left::FileThere, Left::NotOurs};
    for (const ProofSync sync : {ProofSync::Lazy, ProofSync::BeforeName}) {
        for (const Left left : lefts) {
            SCOPED_TRACE("case " + std::to_string(static_cast<int>(left)) +
                         (sync == ProofSync::Lazy ? ", lazy" : ", synced"));
            TempDir dir;
            const fs::path first = dir / "s.zip.001";
            const fs::path proof = dir / "s.zip.001.varmo-own";
            std::optional<OwnedTemp> running;
            File running_file;
            switch (left) {
            case Left::VolumeDeleted:
            case Left::FileThere:
                made_by_a_killed_run([&] {
                    File f;
                    auto made = OwnedTemp::create_held_file(first, f);
                    if (made) made->abandon();
                });
                if (left == Left::VolumeDeleted) fs::remove(first);
                break;
            case Left::ClaimKilled:
                // Its proof made, its link never: the proof names the
                // private file the claim was to link.
                made_by_a_killed_run([&] {
                    File f;
                    auto staged = OwnedTemp::create_file(dir / "s.zip.001.9-h0.varmo-tmp", f);
                    auto linked = OwnedTemp::create_link(dir / "s.zip.001.9-h0.varmo-tmp", first);
                    if (staged) staged->abandon();
                    if (linked) linked->abandon();
                });
                fs::remove(first);
                break;
            case Left::MakerRuns: {
                auto made = OwnedTemp::create_file(first, running_file);
                ASSERT_TRUE(made) << made.error().text;
                running = std::move(*made);
                fs::remove(first);
                break;
            }
            case Left::NotOurs:
                write_file(proof, "");
                break;
            }
            ASSERT_TRUE(fs::exists(proof));
            const std::string before = read_file(proof);
            File file;
            auto claimed = OwnedTemp::create_held_file(first, file, sync);
            if (left == Left::VolumeDeleted || left == Left::ClaimKilled) {
                ASSERT_TRUE(claimed) << claimed.error().text;
                EXPECT_TRUE(is_owned_temp(first));
                EXPECT_TRUE(claimed->remove());
                (void)sweep_owned_temps(dir.path());
                EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
                continue;
            }
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error().kind, IoErrorKind::AlreadyExists);
            EXPECT_EQ(read_file(proof), before);
            EXPECT_EQ(fs::exists(first), left == Left::FileThere);
            EXPECT_EQ(with_prefix(dir.path(), "s.zip.001.").size(), 1U);  // no private name left
        }
    }
}

// What a killed run left is swept; a running one's things are not.
TEST(OwnedTemp, SweepTakesWhatAKilledRunLeftAndNothingHeld) {
    TempDir dir;
    write_file(dir / "a.tar", "archive");
    made_by_a_killed_run([&] {
        auto folder = OwnedTemp::create_folder(dir.path(), ".varmo-repack-");
        if (!folder) ::_exit(1);
        write_file(folder->path() / "root" / "big.bin", std::string(10000, 'x'));
        File file;
        auto made = OwnedTemp::create_file(dir / "a.tar.1-0.varmo-tmp", file);
        auto link = OwnedTemp::create_link(dir / "a.tar", dir / "a.tar.varmo-bak");
        if (!made || !link) ::_exit(1);
        // A temporary renamed into place, its proof not yet cleared.
        File moved;
        auto out = OwnedTemp::create_file(dir / "b.tar.varmo-edit", moved);
        if (!out) ::_exit(1);
        fs::rename(dir / "b.tar.varmo-edit", dir / "b.tar");
        // Everything stays: the process ends without destructors.
        auto* leak = new OwnedTemp[4]{std::move(*folder), std::move(*made), std::move(*link), std::move(*out)};
        (void)leak;
    });
    ASSERT_EQ(with_prefix(dir.path(), ".varmo-repack-").size(), 1u);
    const fs::path stale = dir / with_prefix(dir.path(), ".varmo-repack-").front();

    auto running = OwnedTemp::create_folder(dir.path(), ".varmo-repack-");
    ASSERT_TRUE(running);
    File file;
    auto running_file = OwnedTemp::create_file(dir / "c.tar.varmo-edit", file);
    ASSERT_TRUE(running_file);

    auto removed = sweep_owned_temps(dir.path());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{stale, dir / "a.tar.1-0.varmo-tmp", dir / "a.tar.varmo-bak"}));
    EXPECT_EQ(read_file(dir / "a.tar"), "archive");
    EXPECT_TRUE(fs::exists(dir / "b.tar"));
    EXPECT_TRUE(fs::exists(running->path() / kOwnedProofName));
    EXPECT_TRUE(fs::exists(dir / "c.tar.varmo-edit"));
    running.value().remove();
    running_file.value().remove();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tar", "b.tar"}));
}

// Folders and files named like temporaries, copies of real ones, links,
// forged proofs and inputs of the run: never removed.
TEST(OwnedTemp, SweepLeavesEveryDecoy) {
    TempDir dir;
    const fs::path w = dir / "w";
    fs::create_directories(w);
    // A user's folder and file under temporaries' names, without proof.
    write_file(w / ".varmo-repack-abc123" / "notes.txt", "mine");
    write_file(w / "a.zip.varmo-edit", "a user's file");
    // Real temporaries of a killed run, one of them then copied elsewhere
    // and back (as an archive holding it would be extracted), with its proof.
    fs::path original;
    made_by_a_killed_run([&] {
        auto folder = OwnedTemp::create_folder(dir.path(), ".varmo-repack-");
        if (!folder) ::_exit(1);
        write_file(folder->path() / "root" / "x.txt", "x");
        new OwnedTemp(std::move(*folder));
    });
    original = dir / with_prefix(dir.path(), ".varmo-repack-").front();
    fs::copy(original, w / ".varmo-repack-zzz999", fs::copy_options::recursive);
    fs::rename(w / ".varmo-repack-zzz999", w / original.filename());
    ASSERT_TRUE(fs::exists(w / original.filename() / kOwnedProofName));
    // A copied file proof beside a user's file of the same name.
    fs::create_directories(dir / "x");
    made_by_a_killed_run([&] {
        File file;
        auto made = OwnedTemp::create_file(dir / "x" / "b.zip.varmo-edit", file);
        if (!made) ::_exit(1);
        new OwnedTemp(std::move(*made));
    });
    fs::copy_file(dir / "x" / "b.zip.varmo-edit.varmo-own", w / "b.zip.varmo-edit.varmo-own");
    write_file(w / "b.zip.varmo-edit", "a user's file");
    // Links named like temporaries, pointing at a proven stale folder and
    // at a user's folder.
    fs::create_directory_symlink(original, w / ".varmo-repack-link01");
    write_file(dir / "users" / "data.txt", "precious");
    fs::create_directory_symlink(dir / "users", w / ".varmo-repack-link02");
    const auto before = names_in(w);

    EXPECT_EQ(sweep_owned_temps(w), std::vector<fs::path>{});
    EXPECT_EQ(names_in(w), before);
    EXPECT_EQ(read_file(w / ".varmo-repack-abc123" / "notes.txt"), "mine");
    EXPECT_EQ(read_file(dir / "users" / "data.txt"), "precious");
    EXPECT_TRUE(fs::exists(original / "root" / "x.txt"));

    // Given as input (itself, something below it, or the folder above it),
    // even a proven stale temporary stays.
    const std::vector<fs::path> inputs[] = {{original}, {original / "root" / "x.txt"}, {dir.path()},
                                            {w / ".varmo-repack-link01"}};
    for (const auto& keep : inputs) {
        SCOPED_TRACE(keep.front().string());
        EXPECT_EQ(sweep_owned_temps(dir.path(), keep), std::vector<fs::path>{});
        EXPECT_TRUE(fs::exists(original / "root" / "x.txt"));
    }
    EXPECT_EQ(sweep_owned_temps(dir.path()), std::vector<fs::path>{original});
    EXPECT_EQ(sweep_owned_temps(dir / "x"), std::vector<fs::path>{dir / "x" / "b.zip.varmo-edit"});
    EXPECT_EQ(names_in(dir / "x"), std::vector<std::string>{});
    EXPECT_EQ(names_in(w), before);
}

// On ext4 a freed inode number is handed out again at once: a stale folder
// copied away, removed and copied back, or a new file under a removed
// temporary's name, may get the old numbers, and still proves nothing. A
// proof whose thing is gone is cleared; the user's things stay.
TEST(OwnedTemp, AThingPutBackUnderFreedNumbersProvesNothing) {
    TempDir dir;
    const fs::path w = dir / "w";
    fs::create_directories(w);
    fs::create_directories(dir / "away");
    made_by_a_killed_run([&] {
        auto folder = OwnedTemp::create_folder(w, ".varmo-repack-");
        File file;
        auto made = OwnedTemp::create_file(w / "t.zip.varmo-edit", file);
        if (!folder || !made) ::_exit(1);
        write_file(folder->path() / "root" / "x.txt", "x");
        new OwnedTemp[2]{std::move(*folder), std::move(*made)};
    });
    const std::string area = with_prefix(w, ".varmo-repack-").front();
    ASSERT_TRUE(is_owned_temp(w / area));
    ASSERT_TRUE(is_owned_temp(w / "t.zip.varmo-edit"));
    ASSERT_TRUE(is_owned_proof(w / area / kOwnedProofName));
    ASSERT_TRUE(is_owned_proof(w / "t.zip.varmo-edit.varmo-own"));

    // cp -a away, rm -rf, cp -a back, and a file of the user put in it.
    ASSERT_EQ(run_command("cp -a '" + area + "' ../away/ && rm -rf '" + area + "' && cp -a '../away/" + area + "' .", w)
                  .exit_code,
              0);
    write_file(w / area / "root" / "mine.txt", "rescued");
    // rm of the temporary, then a file of the user under its name.
    fs::remove(w / "t.zip.varmo-edit");
    write_file(w / "t.zip.varmo-edit", "a user's file");

    EXPECT_FALSE(is_owned_temp(w / area));
    EXPECT_FALSE(is_owned_proof(w / area / kOwnedProofName));
    EXPECT_FALSE(is_owned_temp(w / "t.zip.varmo-edit"));
    EXPECT_TRUE(is_owned_proof(w / "t.zip.varmo-edit.varmo-own"));
    EXPECT_EQ(sweep_owned_temps(w), std::vector<fs::path>{});
    EXPECT_EQ(read_file(w / area / "root" / "mine.txt"), "rescued");
    EXPECT_EQ(read_file(w / "t.zip.varmo-edit"), "a user's file");
    // The stale proof went with the sweep; the copied one stays the user's.
    EXPECT_EQ(names_in(w), (std::vector<std::string>{area, "t.zip.varmo-edit"}));
    EXPECT_TRUE(fs::exists(w / area / kOwnedProofName));
}

// Names of owned files beside an archive fit the longest name with their
// proof's suffix, whatever the archive's name; short ones stay as they are.
TEST(OwnedTemp, OwnedNamesFitTheLongestName) {
    TempDir dir;
    std::string hangul;
    for (int i = 0; i < 78; ++i) hangul += "\xea\xb0\x80";  // U+AC00, three bytes
    const std::string names[] = {"t.zip",  std::string(230, 'a') + ".zip", std::string(231, 'a') + ".zip",
                                 std::string(236, 'b') + ".zip", std::string(246, 'c') + ".zip",
                                 std::string(251, 'd') + ".zip", hangul + ".zip"};
    std::vector<fs::path> made;
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        write_file(dir / name, "archive");
        for (std::string_view suffix : {".varmo-edit", ".varmo-bak", ".12345-0.varmo-tmp"}) {
            const fs::path sibling = owned_sibling(dir / name, suffix);
            const std::string leaf = sibling.filename().string();
            EXPECT_EQ(sibling.parent_path(), dir.path());
            EXPECT_LE(leaf.size() + kOwnedProofSuffix.size(), 255u);
            EXPECT_TRUE(leaf.ends_with(suffix));
            if (name.size() + suffix.size() + kOwnedProofSuffix.size() <= 255) {
                EXPECT_EQ(leaf, name + std::string(suffix));
            } else {
                // Cut between characters: the head is a prefix of the name.
                ASSERT_NE(leaf.find('~'), std::string::npos);
                EXPECT_TRUE(name.starts_with(leaf.substr(0, leaf.find('~'))));
            }
            File file;
            auto temp = OwnedTemp::create_file(sibling, file);
            ASSERT_TRUE(temp) << temp.error().text;
            EXPECT_TRUE(is_owned_temp(sibling));
            made.push_back(sibling);
        }
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());

    // A file whose own name leaves no room (a volume under its final name)
    // gets a shortened proof that names it, and a killed run's is swept.
    const fs::path x = dir / "x";
    fs::create_directories(x);
    const std::string longest = std::string(251, 'v') + ".001";
    made_by_a_killed_run([&] {
        File file;
        auto temp = OwnedTemp::create_file(x / longest, file);
        if (!temp || !is_owned_temp(x / longest)) ::_exit(1);
        new OwnedTemp(std::move(*temp));
    });
    ASSERT_EQ(names_in(x).size(), 2u);
    EXPECT_TRUE(is_owned_temp(x / longest));
    EXPECT_EQ(sweep_owned_temps(x), std::vector<fs::path>{x / longest});
    EXPECT_EQ(names_in(x), std::vector<std::string>{});
}

TEST(OwnedTemp, TheLastRunsTemporariesAreRemovedAtAForcedEnd) {
    TempDir dir;
    auto small = OwnedTemp::create_folder(dir.path(), ".varmo-repack-");
    auto large = OwnedTemp::create_folder(dir.path(), ".varmo-convert-");
    // One that may hold a decrypted copy goes whatever its size.
    auto secret = OwnedTemp::create_folder(dir.path(), ".varmo-repack-", true);
    ASSERT_TRUE(small && large && secret);
    for (int i = 0; i < 20; ++i) write_file(large->path() / std::to_string(i), "");
    for (int i = 0; i < 20; ++i) write_file(secret->path() / "root" / std::to_string(i), "clear text");
    File file;
    auto part = OwnedTemp::create_file(dir / "x.7z.1-0.varmo-tmp", file);
    ASSERT_TRUE(part);
    const auto left = remove_live_owned_temps(10);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().path, large->path());
    EXPECT_TRUE(left.front().folder);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{large->path().filename().string()});
    EXPECT_TRUE(is_owned_temp(large->path()));
}

}  // namespace
}  // namespace varmo::platform
