// owned_temp.h - temporary files and folders that carry proof of being ours.
//
// The program writes temporaries beside the user's files (work folders,
// part archives, backups). A run that is killed leaves them behind, and a
// later run in that folder removes them; but a name proves nothing: a user
// may have a folder called ".varmo-repack-abc123", or extract one from an
// archive. So whatever may be removed by a later run carries a proof file,
// written when it is made:
//
//   - a folder carries it inside, as ".varmo-own";
//   - a file carries it beside, as "<file name>.varmo-own", or where that
//     is too long a name, "<start of the name>~<8 hex digits>.varmo-own";
//     the proof names its file inside.
//
// Names made by owned_sibling leave room for the suffix.
//
// The proof holds a random token, the thing's kind and name, and the
// identities of the thing and of the proof file itself: device and inode
// numbers with a stamp no later file shares (the birth time, the inode
// generation). A copy (cp -a, rsync, an extraction of an archive holding
// such files), even one given the freed inode numbers again, or a new file
// under an old name, proves nothing. Where the file system keeps no stamp,
// numbers alone prove a temporary only while its maker runs; no sweep
// takes it. A sweep removes a thing only when its proof
// reads exactly as one this program writes, both inodes match, both belong
// to the user this process runs as, the thing is no link, and no one holds
// the proof locked: its maker locks it (flock) from its making until it is
// gone, and the OS drops that lock when the process dies, however it dies.
// On a file system without locks a sweep takes nothing.
//
// Thread safety: an OwnedTemp is used by one thread; the registry behind
// remove_live_owned_temps is shared under a mutex.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/io_error.h"
#include "varmo/platform/file.h"

namespace varmo::platform {

// The name of a folder's proof inside it, and the suffix of a file's proof
// beside it.
inline constexpr std::string_view kOwnedProofName = ".varmo-own";
inline constexpr std::string_view kOwnedProofSuffix = ".varmo-own";

// When a new file temporary's proof reaches the disk. `Lazy`: when the
// system writes it back (a power loss in the first seconds may leave its
// name with no text, so the next run cannot prove the file). `BeforeName`:
// for what the next run must prove after a power loss (a group commit's
// files): the proof is written unnamed, written out to the disk (waited
// for, without forcing a commit of the file system's journal), then named,
// and only then is the file given its name; on file systems that keep the
// order of their changes (ext4) no moment leaves a name of the file
// without a whole proof. Where unnamed files cannot be made, the proof is
// written out at once after it is written. A group commit syncs them all
// (fsync) before its first rename.
enum class ProofSync { Lazy, BeforeName };

class OwnedTemp {
public:
    OwnedTemp() = default;
    OwnedTemp(OwnedTemp&& other) noexcept;
    OwnedTemp& operator=(OwnedTemp&& other) noexcept;
    OwnedTemp(const OwnedTemp&) = delete;
    OwnedTemp& operator=(const OwnedTemp&) = delete;
    // Removes the thing and its proof unless it was disowned (remove()).
    ~OwnedTemp();

    // Makes a new folder "<prefix>XXXXXX" (six random characters, mode
    // 0700) in `parent`, with its proof, locked. `always`: it may hold what
    // must never stay on disk (a decrypted copy); a forced end removes it
    // whatever its size (remove_live_owned_temps).
    static IoResult<OwnedTemp> create_folder(const std::filesystem::path& parent, std::string_view prefix,
                                             bool always = false);
    // Makes the new file `path` (it must not exist; mode 0600; never
    // through a link), with its proof beside it, locked; the open file
    // (read and write) is handed back in `file`. AlreadyExists when the
    // file or its proof's name is taken. A proof left under that name by a
    // maker that is gone, whose file is not there any more, is cleared.
    static IoResult<OwnedTemp> create_file(const std::filesystem::path& path, File& file,
                                           ProofSync sync = ProofSync::Lazy);
    // Gives the regular file `existing` the second name `link` (link(2);
    // a taken name fails with AlreadyExists). The proof is written before
    // the link is made, so no moment leaves the link without it. A proof
    // left under its name by a maker that is gone, whose file is not there
    // any more (a volume the user deleted), is cleared first.
    static IoResult<OwnedTemp> create_link(const std::filesystem::path& existing, const std::filesystem::path& link,
                                           ProofSync sync = ProofSync::Lazy);
    // Makes the new file `path` as create_file does, but held: `file` holds
    // an exclusive flock on it from before the name exists (the file is
    // made under a private name, locked, then linked to `path`), so another
    // process that locks the name (PathLock) never finds it unheld while
    // `file` is open. AlreadyExists when the name is taken, or when its
    // proof's name is taken by something that is no leftover of ours.
    static IoResult<OwnedTemp> create_held_file(const std::filesystem::path& path, File& file,
                                                ProofSync sync = ProofSync::Lazy);
    // Takes over the file temporary `path` of a maker that is gone: its
    // proof holds and no one holds it locked; from here on this process
    // holds it, so no sweep takes it meanwhile. ResourceBusy while its
    // maker runs, NotFound or PermissionDenied when it is not (provably)
    // ours.
    static IoResult<OwnedTemp> adopt(const std::filesystem::path& path);

    bool is_active() const noexcept { return proof_fd_ >= 0; }
    const std::filesystem::path& path() const noexcept { return path_; }
    bool is_folder() const noexcept { return folder_; }

    // Removes the thing (a folder with everything in it, never following a
    // link; its proof last, so that a removal cut short stays provable)
    // and then the proof. Whether nothing is left; the lock goes either way.
    bool remove() noexcept;
    // The thing is no temporary any more (it was renamed into place, or is
    // kept on purpose): only its proof is removed.
    void disown() noexcept;
    // Lets go of the thing and its proof as they are: the proof stays, no
    // longer held, so the next run in the folder decides about it (what a
    // commit that could neither finish nor undo itself leaves).
    void abandon() noexcept;

private:
    OwnedTemp(std::filesystem::path path, bool folder, int proof_fd, bool always);
    void forget() noexcept;

    std::filesystem::path path_;
    bool folder_ = false;
    int proof_fd_ = -1;  // open and locked while the object is active
};

// Whether a name in a folder is that of a file's proof.
bool is_owned_proof_name(std::string_view name) noexcept;

// The name of an owned file made beside `path` for it: `path` with
// `suffix` appended, or, where that and its proof's suffix would not fit
// the file system's longest name, as much of the name as fits (cut between
// UTF-8 characters), "~", eight hex digits of a hash of the whole name,
// then `suffix`.
std::filesystem::path owned_sibling(const std::filesystem::path& path, std::string_view suffix);

// Whether `path` (its last component not followed) is a temporary of this
// program with valid proof, held by a running process or not. Things left
// out of archives are decided by this, never by their names.
bool is_owned_temp(const std::filesystem::path& path) noexcept;

// Whether `path` is a proof of ours (a file's proof beside it, or a
// folder's inside it), whether or not its thing is still there.
bool is_owned_proof(const std::filesystem::path& path) noexcept;

// The path of the proof of the file `path` (beside it).
std::filesystem::path owned_proof_path(const std::filesystem::path& path);

// For tests of what reaches the disk: called with the descriptor of every
// file and folder that the making of durable proofs and the group commits
// (rename_group.h) have just synced. Nothing by default.
void set_sync_observer(void (*observer)(int fd)) noexcept;
void note_synced(int fd) noexcept;

// The identity of the regular file `path` of this user (not followed):
// "<device> <inode> <stamp>", the stamp "-" where the file system keeps
// none; nothing when there is no such file.
std::optional<std::string> file_identity(const std::filesystem::path& path) noexcept;

// Removes the file `path` only while the proof beside it names it (its
// identity), then the proof; a file the proof does not name, or one
// without proof, stays. For the end of a process: what it recorded by path
// goes only when it is still the file it made. Whether the file it made is
// gone.
bool remove_owned_file(const std::filesystem::path& path) noexcept;

// Removes from `folder` every temporary whose proof holds and whose maker
// is gone (no one holds its proof locked), with stale proofs whose thing
// is gone. The group commits that killed runs left there are finished (or
// undone) first (rename_group.h), and what one that cannot be leaves stays. Never removed: anything without valid proof, links, anything
// that is one of `keep` (paths given to the run as inputs; links among
// them are followed too), lies below one of them or holds one of them.
// Failures are ignored (what stays is never archived); returns what was
// removed.
std::vector<std::filesystem::path> sweep_owned_temps(const std::filesystem::path& folder,
                                                     std::span<const std::filesystem::path> keep = {});

// For the end of a process that cannot wait (a second Ctrl-C): removes the
// live temporaries of this process that are quick to remove (a folder of at
// most `max_entries` entries; a file always) or must go (made `always`,
// removed whatever their size) and returns those left. Their proofs stay
// with them, so the next run in their folder removes them.
struct LiveOwnedTemp {
    std::filesystem::path path;
    bool folder = false;
    bool always = false;
};
std::vector<LiveOwnedTemp> remove_live_owned_temps(std::size_t max_entries);

}  // namespace varmo::platform
