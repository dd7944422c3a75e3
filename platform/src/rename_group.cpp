// rename_group.cpp - group commits and their recovery (see rename_group.h).
#include "varmo/platform/rename_group.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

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

std::string journal_text(const Plan& plan) {
    std::string text(kJournalHead);
    text += "\nlock " + hex(plan.lock) + "\n";
    for (const Move& m : plan.moves) text += "move " + hex(m.from) + " " + hex(m.to) + " " + m.id + "\n";
    for (const Backup& b : plan.backups) text += "backup " + hex(b.bak) + " " + hex(b.orig) + " " + b.id + "\n";
    text += std::string(kJournalEnd) + "\n";
    return text;
}

// The plan of a journal; nothing when it is not whole (its maker was killed
// while writing it, before any rename).
std::optional<Plan> read_plan(const fs::path& journal) {
    std::error_code ec;
    const auto size = fs::file_size(journal, ec);
    if (ec || size > kMaxJournalSize) return std::nullopt;
    std::ifstream in(journal, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != kJournalHead) return std::nullopt;
    Plan plan;
    bool ended = false;
    while (std::getline(in, line)) {
        if (ended) return std::nullopt;
        if (line == kJournalEnd) {
            ended = true;
            continue;
        }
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
    if (!ended || plan.lock.empty() || plan.moves.empty()) return std::nullopt;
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
    std::vector<OwnedTemp> backups;
    const auto keep = [&](const fs::path& orig) -> IoResult<void> {
        if (!entry_exists(orig)) return {};
        const auto id = file_identity(orig);
        if (!id)
            return IoError::make(IoErrorKind::PermissionDenied,
                                 orig.string() + ": not a file of this user; it cannot be kept while it is replaced");
        const fs::path bak = owned_sibling(orig, numbered_suffix(kBackupSuffix));
        VARMO_TRY_ASSIGN(OwnedTemp made, OwnedTemp::create_link(orig, bak));
        plan.backups.push_back({bak.filename().string(), orig.filename().string(), *id});
        backups.push_back(std::move(made));
        return {};
    };
    for (const RenameMove& m : moves) VARMO_TRY(keep(m.to));
    for (const fs::path& r : retired) VARMO_TRY(keep(r));
    at("group-backups");

    File journal_file;
    VARMO_TRY_ASSIGN(OwnedTemp journal,
                     OwnedTemp::create_file(owned_sibling(moves.front().to, numbered_suffix(kJournalSuffix)),
                                            journal_file));
    const std::string text = journal_text(plan);
    VARMO_TRY(journal_file.write_all_at(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    journal_file.close();
    at("group-journal");

    for (const RenameMove& m : moves) {
        if (hold != nullptr && m.to.filename() == plan.lock) (void)hold->add(m.from);
        if (auto moved = rename_replace(m.from, m.to); !moved) {
            if (undo(folder, plan)) {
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
    // From here on the new group stands.
    (void)journal.remove();
    at("group-done");
    for (OwnedTemp& b : backups) (void)b.remove();
    return {};
}

std::vector<fs::path> finish_rename_groups(const fs::path& folder_in, const fs::path& held, PathLock* hold) {
    const fs::path folder = folder_in.empty() ? fs::path(".") : folder_in;
    std::vector<fs::path> kept;
    std::vector<std::string> journals;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > kJournalSuffix.size() && name.ends_with(kJournalSuffix)) journals.push_back(name);
    }
    for (const std::string& name : journals) {
        const fs::path path = folder / name;
        auto journal = OwnedTemp::adopt(path);
        if (!journal) {
            // Its maker runs: everything it names is its own still.
            if (journal.error().kind == IoErrorKind::ResourceBusy) keep_files_of(folder, path, kept);
            continue;
        }
        const auto plan = read_plan(path);
        if (!plan) {
            // Cut short before the first rename: the old files are whole,
            // and the sweep takes the group's temporaries.
            (void)journal->remove();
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
        if (!over) {
            journal->abandon();
            keep_files_of(folder, path, kept);
            continue;
        }
        (void)journal->remove();
        remove_backups(folder, *plan);
    }
    return kept;
}

}  // namespace varmo::platform
