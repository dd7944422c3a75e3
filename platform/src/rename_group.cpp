// rename_group.cpp - group commits and their recovery (see rename_group.h).
#include "varmo/platform/rename_group.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "varmo/platform/file.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/platform/process.h"

namespace varmo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalSuffix = ".varmo-commit";
constexpr std::string_view kBackupSuffix = ".varmo-bak";
constexpr std::string_view kJournalHead = "varmo rename group 1";
constexpr std::string_view kJournalEnd = "end";
// The new files of a group are temporaries of their maker under this suffix.
constexpr std::string_view kPartSuffix = ".varmo-tmp";
// A journal names a few files per volume; anything far longer is no
// journal of ours.
constexpr std::uintmax_t kMaxJournalSize = 64u << 20;

// Names are file names in the journal's folder; identities as
// file_identity gives them.
struct Move {
    std::string from;
    std::string to;
    std::string id;
};
struct Backup {
    std::string bak;
    std::string orig;
    std::string id;
};
struct Plan {
    std::string lock;  // the first target
    std::vector<Move> moves;
    std::vector<Backup> backups;
};

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    // A name, never a path.
    if (out.find('/') != std::string::npos || out == "." || out == "..") return std::nullopt;
    return out;
}

// FNV-1a, 64 bits, of everything above a journal's last line.
std::string text_sum(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char digits[17] = {};
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(h));
    return digits;
}

// The last line: the number of lines above it and their sum, so a journal
// cut short or changed anywhere reads as no journal.
std::string end_line(std::string_view above) {
    const auto lines = static_cast<std::size_t>(std::count(above.begin(), above.end(), '\n'));
    return std::string(kJournalEnd) + " " + std::to_string(lines) + " " + text_sum(above);
}

std::string journal_text(const Plan& plan) {
    std::string text(kJournalHead);
    text += "\nlock " + hex(plan.lock) + "\n";
    for (const Move& m : plan.moves) text += "move " + hex(m.from) + " " + hex(m.to) + " " + m.id + "\n";
    for (const Backup& b : plan.backups) text += "backup " + hex(b.bak) + " " + hex(b.orig) + " " + b.id + "\n";
    text += end_line(text) + "\n";
    return text;
}

// "<base>.NNN" (at least three digits): a volume of the set `base`.
bool is_volume_of(std::string_view base, std::string_view name) {
    if (name.size() < base.size() + 4 || !name.starts_with(base) || name[base.size()] != '.') return false;
    const std::string_view digits = name.substr(base.size() + 1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string volume_name(std::string_view base, std::size_t n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return std::string(base) + "." + digits;
}

// The set a journal's plan is about: its first target is "<base>.001", the
// new files go to "<base>.001", "<base>.002", ... in order, and every old
// file kept is a volume of the same set. A journal naming anything else is
// no journal of ours.
bool names_one_set(const Plan& plan) {
    if (!plan.lock.ends_with(".001") || plan.moves.empty()) return false;
    const std::string base = plan.lock.substr(0, plan.lock.size() - 4);
    for (std::size_t i = 0; i < plan.moves.size(); ++i) {
        const Move& m = plan.moves[i];
        if (m.to != volume_name(base, i + 1) || !m.from.ends_with(kPartSuffix) || is_volume_of(base, m.from))
            return false;
    }
    for (const Backup& b : plan.backups)
        if (!is_volume_of(base, b.orig) || !b.bak.ends_with(kBackupSuffix)) return false;
    return true;
}

// The plan of a journal; nothing when it cannot be read whole (its last
// line does not prove the rest) or names anything but one set's volumes.
std::optional<Plan> read_plan(const fs::path& journal) {
    std::error_code ec;
    const auto size = fs::file_size(journal, ec);
    if (ec || size > kMaxJournalSize) return std::nullopt;
    std::ifstream in(journal, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last line proves the rest whole: written last, synced with it.
    if (whole.empty() || whole.back() != '\n') return std::nullopt;
    const std::size_t last = whole.rfind('\n', whole.size() - 2);
    if (last == std::string::npos) return std::nullopt;
    const std::string_view above = std::string_view(whole).substr(0, last + 1);
    if (std::string_view(whole).substr(last + 1, whole.size() - last - 2) != end_line(above)) return std::nullopt;
    std::istringstream lines{std::string(above)};
    std::string line;
    if (!std::getline(lines, line) || line != kJournalHead) return std::nullopt;
    Plan plan;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, a, b, dev, ino, stamp;
        fields >> kind >> a;
        if (kind == "lock") {
            auto name = unhex(a);
            if (!name) return std::nullopt;
            plan.lock = std::move(*name);
            continue;
        }
        fields >> b >> dev >> ino >> stamp;
        auto first = unhex(a);
        auto second = unhex(b);
        if (!first || !second || stamp.empty()) return std::nullopt;
        std::string id = dev + " " + ino + " " + stamp;
        if (kind == "move") plan.moves.push_back({std::move(*first), std::move(*second), std::move(id)});
        else if (kind == "backup") plan.backups.push_back({std::move(*first), std::move(*second), std::move(id)});
        else return std::nullopt;
    }
    if (!names_one_set(plan)) return std::nullopt;
    return plan;
}

bool is(const fs::path& path, const std::string& id) {
    const auto now = file_identity(path);
    return now && *now == id;
}

// A name of the group as an unlink by path may take it: only while it is
// still the file the journal names.
void remove_if(const fs::path& path, const std::string& id) {
    if (is(path, id)) (void)remove_file(path);
}

// A proof the group's files leave behind them.
void remove_proof_of(const fs::path& path) {
    const fs::path proof = owned_proof_path(path);
    if (is_owned_proof(proof)) (void)remove_file(proof);
}

bool is_target(const Plan& plan, const std::string& name) {
    for (const Move& m : plan.moves)
        if (m.to == name) return true;
    return false;
}

// The renames left, then the old files the new group leaves out. False
// when a rename failed (the journal stays: the next run goes on from there).
bool finish(const fs::path& folder, const Plan& plan, PathLock* hold) {
    for (const Move& m : plan.moves) {
        const fs::path from = folder / m.from;
        if (is(from, m.id)) {
            if (hold != nullptr && m.to == plan.lock) (void)hold->add(from);
            if (!rename_replace(from, folder / m.to)) return false;
        }
        // Moved now or by its maker: its proof names nothing any more.
        remove_proof_of(from);
    }
    for (const Backup& b : plan.backups)
        if (!is_target(plan, b.orig)) remove_if(folder / b.orig, b.id);
    return true;
}

bool can_finish(const fs::path& folder, const Plan& plan) {
    for (const Move& m : plan.moves)
        if (!is(folder / m.from, m.id) && !is(folder / m.to, m.id)) return false;
    return true;
}

// Every old file back under its name, and the new files of the group
// gone. Nothing is touched unless every old file can be had back.
bool undo(const fs::path& folder, const Plan& plan) {
    for (const Backup& b : plan.backups)
        if (!is(folder / b.orig, b.id) && !is(folder / b.bak, b.id)) return false;
    for (const Backup& b : plan.backups) {
        if (is(folder / b.orig, b.id)) continue;
        if (!rename_replace(folder / b.bak, folder / b.orig)) return false;
    }
    // A target that had an old file has it back; one that had none goes.
    for (const Move& m : plan.moves) {
        bool had_old = false;
        for (const Backup& b : plan.backups) had_old = had_old || b.orig == m.to;
        if (!had_old) remove_if(folder / m.to, m.id);
        (void)remove_owned_file(folder / m.from);
    }
    return true;
}

// The backups of a group that is over (finished or undone).
void remove_backups(const fs::path& folder, const Plan& plan) {
    for (const Backup& b : plan.backups) {
        const fs::path bak = folder / b.bak;
        // Still a second name of the old file, or its only one now that
        // the new group replaced it: either way it goes.
        remove_if(bak, b.id);
        remove_proof_of(bak);
    }
}

// What a sweep must keep of a group left as it is.
void keep_files_of(const fs::path& folder, const fs::path& journal, std::vector<fs::path>& kept) {
    kept.push_back(journal);
    kept.push_back(owned_proof_path(journal));
    const auto plan = read_plan(journal);
    if (!plan) return;
    for (const Move& m : plan->moves) {
        kept.push_back(folder / m.from);
        kept.push_back(owned_proof_path(folder / m.from));
    }
    for (const Backup& b : plan->backups) {
        kept.push_back(folder / b.bak);
        kept.push_back(owned_proof_path(folder / b.bak));
    }
}

std::string numbered_suffix(std::string_view suffix) {
    static std::atomic<std::uint64_t> count{0};
    return "." + std::to_string(process_id()) + "-" + std::to_string(count++) + std::string(suffix);
}

// Makes the folder's entries durable. A file system that cannot sync a
// folder (it refuses the call itself) keeps its entries as it keeps them.
IoResult<void> sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return IoError::last_os_error();
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    const int error = errno;
    if (r == 0) note_synced(fd);
    ::close(fd);
    if (r == 0 || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS) return {};
    return IoError::from_errno(error);
}

// Syncs every file of `paths`: each one's writing is started first and
// waited for together, so one commit of the file system's journal takes
// most of them, then each is synced.
IoResult<void> sync_files(const std::vector<fs::path>& paths) {
    std::vector<int> fds;
    const auto close_all = [&] {
        for (int fd : fds) ::close(fd);
    };
    for (const fs::path& p : paths) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            IoError e = IoError::last_os_error();
            close_all();
            return e;
        }
        fds.push_back(fd);
    }
    for (int fd : fds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (int fd : fds)
        (void)::sync_file_range(fd, 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    for (int fd : fds) {
        int r;
        do {
            r = ::fsync(fd);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            IoError e = IoError::last_os_error();
            close_all();
            return e;
        }
        note_synced(fd);
    }
    close_all();
    return {};
}

IoError gone_error(const fs::path& path) {
    return IoError::make(IoErrorKind::NotFound, path.string() + ": the new file is gone");
}

}  // namespace

IoResult<void> commit_rename_group(std::span<const RenameMove> moves, std::span<const fs::path> retired,
                                   PathLock* hold, const std::function<void(std::string_view)>& step) {
    if (moves.empty()) return {};
    const auto at = [&](std::string_view name) {
        if (step) step(name);
    };
    const fs::path folder = moves.front().to.has_parent_path() ? moves.front().to.parent_path() : fs::path(".");
    Plan plan;
    plan.lock = moves.front().to.filename().string();
    for (const RenameMove& m : moves) {
        auto id = file_identity(m.from);
        if (!id) return gone_error(m.from);
        plan.moves.push_back({m.from.filename().string(), m.to.filename().string(), std::move(*id)});
    }

    // Every file the group displaces stays reachable until the group is in.
    // Its backup's proof is on disk before the backup has its name, so a
    // power loss never leaves a backup the next run cannot prove.
    std::vector<OwnedTemp> backups;
    const auto keep = [&](const fs::path& orig) -> IoResult<void> {
        if (!entry_exists(orig)) return {};
        const auto id = file_identity(orig);
        if (!id)
            return IoError::make(IoErrorKind::PermissionDenied,
                                 orig.string() + ": not a file of this user; it cannot be kept while it is replaced");
        const fs::path bak = owned_sibling(orig, numbered_suffix(kBackupSuffix));
        VARMO_TRY_ASSIGN(OwnedTemp made, OwnedTemp::create_link(orig, bak, ProofSync::BeforeName));
        plan.backups.push_back({bak.filename().string(), orig.filename().string(), *id});
        backups.push_back(std::move(made));
        return {};
    };
    for (const RenameMove& m : moves) VARMO_TRY(keep(m.to));
    for (const fs::path& r : retired) VARMO_TRY(keep(r));
    at("group-backups");

    // Everything the next run must prove reaches the disk before any
    // rename: the new files and their proofs, the proof of a displaced
    // temporary of ours (a claim on the set's first name), the journal,
    // its proof and the backups' proofs, then the folder (every name of
    // them). A journal that a
    // power loss could leave cut short never stands beside a rename it
    // names, and no proof of the group is left empty.
    std::vector<fs::path> durable;
    for (const RenameMove& m : moves) {
        durable.push_back(m.from);
        durable.push_back(owned_proof_path(m.from));
        if (is_owned_temp(m.to)) durable.push_back(owned_proof_path(m.to));
    }
    File journal_file;
    VARMO_TRY_ASSIGN(OwnedTemp journal,
                     OwnedTemp::create_file(owned_sibling(moves.front().to, numbered_suffix(kJournalSuffix)),
                                            journal_file, ProofSync::BeforeName));
    const std::string text = journal_text(plan);
    VARMO_TRY(journal_file.write_all_at(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    journal_file.close();
    durable.push_back(journal.path());
    durable.push_back(owned_proof_path(journal.path()));
    for (const OwnedTemp& b : backups) durable.push_back(owned_proof_path(b.path()));
    VARMO_TRY(sync_files(durable));
    VARMO_TRY(sync_folder(folder));
    at("group-journal");

    // The first target stays held across its rename: the new first file
    // is locked before it takes the name, so no other writer of the set
    // finds it unheld while the group is part way.
    PathLock first_held;
    PathLock& held = hold != nullptr ? *hold : first_held;
    for (const RenameMove& m : moves) {
        if (m.to.filename() == plan.lock) (void)held.add(m.from);
        if (auto moved = rename_replace(m.from, m.to); !moved) {
            if (undo(folder, plan)) {
                (void)sync_folder(folder);
                (void)journal.remove();
            } else {
                // Neither the old group nor the new one is whole: what the
                // next run needs to decide stays.
                journal.abandon();
                for (OwnedTemp& b : backups) b.abandon();
            }
            return std::move(moved).error();
        }
        at("group-renamed");
    }
    for (const Backup& b : plan.backups)
        if (!is_target(plan, b.orig)) remove_if(folder / b.orig, b.id);
    // The new group stands on disk before its backups and journal go;
    // where that cannot be made sure of, they stay, and the next run in
    // the folder finishes the group from them.
    if (!sync_folder(folder)) {
        journal.abandon();
        for (OwnedTemp& b : backups) b.abandon();
        return {};
    }
    // Each backup goes before its proof; every backup is gone on disk
    // before the journal that names them goes, so a power loss in between
    // leaves a journal the next run finishes, never backups without one.
    for (OwnedTemp& b : backups) (void)b.remove();
    at("group-done");
    if (!backups.empty()) (void)sync_folder(folder);
    (void)journal.remove();
    return {};
}

namespace {

// A backup a group commit made: "<old name>.<pid>-<n>.varmo-bak" (or its
// shortened form, numbers and suffix kept). The suffix after the old name,
// or nothing for any other name.
std::optional<std::string> backup_suffix(std::string_view name) {
    if (!name.ends_with(kBackupSuffix)) return std::nullopt;
    const std::string_view rest = name.substr(0, name.size() - kBackupSuffix.size());
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view numbers = rest.substr(dot + 1);
    const std::size_t dash = numbers.find('-');
    const auto digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string_view::npos || !digits(numbers.substr(0, dash)) || !digits(numbers.substr(dash + 1)))
        return std::nullopt;
    return std::string(name.substr(dot));
}

// The volume name "<base>.NNN" whose backup is `bak`, among `names` (a
// shortened backup name is matched against the names it may come from);
// nothing when it cannot be told.
std::optional<std::string> backup_origin(const fs::path& folder, const std::string& bak, const std::string& suffix,
                                         const std::vector<std::string>& names) {
    const std::string stripped = bak.substr(0, bak.size() - suffix.size());
    const auto volume_like = [](std::string_view n) {
        const std::size_t dot = n.rfind('.');
        return dot != std::string_view::npos && dot > 0 && is_volume_of(n.substr(0, dot), n);
    };
    const auto made_from = [&](const std::string& orig) {
        return volume_like(orig) && owned_sibling(folder / orig, suffix).filename().string() == bak;
    };
    if (made_from(stripped)) return stripped;
    const std::size_t tilde = stripped.rfind('~');
    if (tilde == std::string::npos) return std::nullopt;
    for (const std::string& n : names)
        if (n.starts_with(std::string_view(stripped).substr(0, tilde)) && made_from(n)) return n;
    return std::nullopt;
}

struct Orphan {
    std::string bak;
    std::string orig;
    std::string id;
    OwnedTemp adopted;
};

// Backups of groups whose journal cannot be read, or is gone, and whose
// maker is gone. None is removed unless the old set is whole on disk (each
// old name still holds its backup's file) or has been made whole again
// from them; otherwise whatever such a group may need stays: every backup,
// part file and journal of the folder. Whether everything was settled.
bool settle_orphans(const fs::path& folder, const std::vector<std::string>& names,
                    const std::vector<std::string>& named_backups) {
    std::map<std::string, std::vector<Orphan>> sets;  // by the set's base name
    std::set<std::string> untouchable;                // sets whose maker runs
    bool every_set_running = false;
    bool settled = true;
    for (const std::string& name : names) {
        const auto suffix = backup_suffix(name);
        if (!suffix || std::find(named_backups.begin(), named_backups.end(), name) != named_backups.end()) continue;
        const auto orig = backup_origin(folder, name, *suffix, names);
        auto adopted = OwnedTemp::adopt(folder / name);
        if (!adopted) {
            // Its maker runs: its set is left alone (every set, when the
            // backup's set cannot be told).
            if (adopted.error().kind == IoErrorKind::ResourceBusy) {
                if (orig) untouchable.insert(orig->substr(0, orig->rfind('.')));
                else every_set_running = true;
            }
            continue;  // otherwise not (provably) ours: no backup of ours
        }
        const auto id = file_identity(folder / name);
        if (!orig || !id) {
            adopted->abandon();
            settled = false;
            continue;
        }
        sets[orig->substr(0, orig->rfind('.'))].push_back({name, *orig, *id, std::move(*adopted)});
    }
    bool restored = false;
    if (every_set_running)
        for (auto& [base, orphans] : sets) untouchable.insert(base);
    for (auto& [base, orphans] : sets) {
        const auto redundant = [&](const Orphan& o) { return is(folder / o.orig, o.id); };
        bool whole = !untouchable.contains(base) && std::all_of(orphans.begin(), orphans.end(), redundant);
        if (!whole && !untouchable.contains(base)) {
            // The old set comes back only where it is all there is of the
            // set: a name it did not have (a new volume beyond it) would
            // make the set a mix.
            bool only_old = true;
            for (const std::string& n : names) {
                if (!is_volume_of(base, n)) continue;
                only_old = only_old && std::any_of(orphans.begin(), orphans.end(),
                                                   [&](const Orphan& o) { return o.orig == n; });
            }
            if (only_old) {
                whole = true;
                for (const Orphan& o : orphans) {
                    if (redundant(o) || !is(folder / o.bak, o.id)) continue;
                    if (!rename_replace(folder / o.bak, folder / o.orig)) {
                        whole = false;
                        break;
                    }
                    restored = true;
                }
            }
        }
        for (Orphan& o : orphans) {
            if (!whole) {
                o.adopted.abandon();
                continue;
            }
            // Still a second name of the old file, or renamed back under
            // its own: either way only its proof is left to go.
            if (is(folder / o.bak, o.id) && is(folder / o.orig, o.id)) (void)remove_file(folder / o.bak);
            o.adopted.disown();
        }
        settled = settled && whole;
    }
    if (restored) (void)sync_folder(folder);
    return settled;
}

}  // namespace

std::vector<fs::path> finish_rename_groups(const fs::path& folder_in, const fs::path& held, PathLock* hold) {
    const fs::path folder = folder_in.empty() ? fs::path(".") : folder_in;
    std::vector<fs::path> kept;
    std::vector<std::string> names;
    std::vector<std::string> journals;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > kJournalSuffix.size() && name.ends_with(kJournalSuffix)) journals.push_back(name);
        names.push_back(std::move(name));
    }
    // The backups every readable journal names, whatever becomes of them.
    std::vector<std::string> named_backups;
    // Journals that cannot be read whole, their makers gone: decided once
    // the backups without a journal are.
    std::vector<OwnedTemp> unreadable;
    for (const std::string& name : journals) {
        const fs::path path = folder / name;
        const auto plan = read_plan(path);
        if (plan)
            for (const Backup& b : plan->backups) named_backups.push_back(b.bak);
        auto journal = OwnedTemp::adopt(path);
        if (!journal) {
            // Its maker runs: everything it names is its own still.
            if (journal.error().kind == IoErrorKind::ResourceBusy) keep_files_of(folder, path, kept);
            continue;
        }
        if (!plan) {
            unreadable.push_back(std::move(*journal));
            continue;
        }
        PathLock own_lock;
        PathLock* lock = hold;
        if (hold == nullptr || held.empty() || held.filename() != plan->lock) {
            auto locked = PathLock::try_lock(folder / plan->lock);
            if (!locked && locked.error().kind == IoErrorKind::ResourceBusy) {
                journal->abandon();
                keep_files_of(folder, path, kept);
                continue;
            }
            if (locked) own_lock = std::move(*locked);
            lock = &own_lock;
        }
        const bool over = can_finish(folder, *plan) ? finish(folder, *plan, lock) : undo(folder, *plan);
        // The set, finished or undone, is on disk before what could
        // rebuild it goes.
        if (!over || !sync_folder(folder)) {
            journal->abandon();
            keep_files_of(folder, path, kept);
            continue;
        }
        remove_backups(folder, *plan);
        if (!plan->backups.empty()) (void)sync_folder(folder);
        (void)journal->remove();
    }
    if (settle_orphans(folder, names, named_backups)) {
        // The set each stood for is whole: such a journal is only a
        // leftover now.
        for (OwnedTemp& journal : unreadable) (void)journal.remove();
        return kept;
    }
    // Something may still need them: the user decides.
    for (OwnedTemp& journal : unreadable) journal.abandon();
    for (const std::string& name : names) {
        if (!name.ends_with(kJournalSuffix) && !name.ends_with(kPartSuffix) && !backup_suffix(name)) continue;
        kept.push_back(folder / name);
        kept.push_back(owned_proof_path(folder / name));
    }
    return kept;
}

bool group_commit_running(const fs::path& first) {
    const fs::path folder = first.has_parent_path() ? first.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(kJournalSuffix)) continue;
        // "<first>.<pid>-<n>.varmo-commit", or its shortened form.
        const std::string_view rest = std::string_view(name).substr(0, name.size() - kJournalSuffix.size());
        const std::size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos) continue;
        const std::string suffix = name.substr(dot);
        if (owned_sibling(first, suffix).filename().string() != name) continue;
        auto journal = OwnedTemp::adopt(it->path());
        if (!journal) {
            if (journal.error().kind == IoErrorKind::ResourceBusy) return true;
            continue;
        }
        journal->abandon();
    }
    return false;
}

}  // namespace varmo::platform
