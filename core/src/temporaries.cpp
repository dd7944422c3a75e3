// temporaries.cpp - the record of temporaries, commits under its lock, the
// forced end, and the press hook of the tests (see temporaries.h).
#include "varmo/temporaries.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "varmo/platform/console.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/platform/ui_language.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

struct Entry {
    fs::path path;
    TemporaryKind kind;
    TemporaryRemoval removal;
};

struct Record {
    // Recursive: a commit may forget what it moved through the same calls
    // a removal uses.
    std::recursive_mutex mutex;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next_id = 1;
    std::atomic<bool> final{false};
};

// Never destroyed: a forced end may still use it while the main thread
// returns from main.
Record& record() {
    static Record* r = new Record;
    return *r;
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Removes a tree without following links; whether it is gone. Workers of a
// cancelled operation may still be finishing a file or a folder in it for
// a moment, so a tree that is back is taken again, `attempts` times at
// most, a little later each time.
bool remove_tree(const fs::path& path, int attempts) {
    for (int attempt = 0; attempt < attempts && exists_no_follow(path); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    return !exists_no_follow(path);
}

// Removal attempts of a folder at a forced end: one that must go is tried
// for about two seconds, while a cancelled operation's workers wind down.
constexpr int kQuickAttempts = 3;
constexpr int kAlwaysAttempts = 200;

void remove_entry(const Entry& e) {
    if (e.kind == TemporaryKind::File) {
        // An owned temporary goes only while its name is still the file its
        // proof names; another process may have put its own there.
        if (platform::entry_exists(platform::owned_proof_path(e.path)))
            (void)platform::remove_owned_file(e.path);
        else
            (void)platform::remove_file(e.path);
        return;
    }
    remove_tree(e.path, kQuickAttempts);
}

}  // namespace

Temporary::Temporary(Temporary&& other) noexcept
    : id_(std::exchange(other.id_, 0)), path_(std::move(other.path_)) {}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
    if (this != &other) {
        forget();
        id_ = std::exchange(other.id_, 0);
        path_ = std::move(other.path_);
    }
    return *this;
}

void Temporary::remove() {
    if (id_ == 0) return;
    Entry e;
    {
        Record& r = record();
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(id_);
        if (it == r.entries.end()) {
            id_ = 0;
            return;
        }
        e = it->second;
    }
    // Outside the lock: a large folder takes time, and a forced end that
    // comes meanwhile removes it all the same.
    remove_entry(e);
    forget();
}

void Temporary::forget() noexcept {
    if (id_ == 0) return;
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.entries.erase(id_);
    id_ = 0;
}

IoResult<Temporary> make_temporary(TemporaryKind kind, TemporaryRemoval removal,
                                   const std::function<IoResult<fs::path>()>& make) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    auto made = make();
    if (!made) return std::move(made).error();
    const std::uint64_t id = r.next_id++;
    r.entries.emplace(id, Entry{*made, kind, removal});
    return Temporary(id, std::move(*made));
}

void forget_temporaries(std::span<const fs::path> paths) {
    if (paths.empty()) return;
    Record& r = record();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const auto& item) {
        for (const fs::path& p : paths)
            if (item.second.path == p) return true;
        return false;
    });
}

Result<void> commit_in_place(const CancelFlag* cancel, bool outcome, std::span<const fs::path> moved,
                             const std::function<Result<void>()>& commit) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    if (cancel != nullptr && cancel->is_cancelled()) return ArchiveError::cancelled();
    VARMO_TRY(commit());
    std::erase_if(r.entries, [&](const auto& item) {
        for (const fs::path& p : moved)
            if (item.second.path == p) return true;
        return false;
    });
    if (outcome) r.final.store(true);
    return {};
}

bool outcome_is_final() { return record().final.load(); }

bool cancel_unless_final(const std::function<void()>& cancel) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    if (r.final.load()) return false;
    cancel();
    return true;
}

std::optional<std::vector<fs::path>> end_removing_temporaries(std::size_t max_entries) {
    Record& r = record();
    r.mutex.lock();
    if (r.final.load()) {
        r.mutex.unlock();
        return std::nullopt;
    }
    // Held from here to the end of the process: nothing is made or
    // committed behind this removal.
    std::vector<fs::path> left;
    for (const auto& [id, e] : r.entries) {
        if (e.kind == TemporaryKind::File) {
            remove_entry(e);
            continue;
        }
        const bool must_go = e.removal == TemporaryRemoval::Always;
        if (!must_go && !platform::at_most_entries(e.path, max_entries)) {
            left.push_back(e.path);
            continue;
        }
        if (!remove_tree(e.path, must_go ? kAlwaysAttempts : kQuickAttempts)) left.push_back(e.path);
    }
    return left;
}

void wait_for_forced_end() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
}

void press_point(std::string_view step) {
    struct Hook {
        std::string step;
        unsigned long passage = 1;
        std::string events = "INT";
        std::atomic<unsigned long> seen{0};
    };
    static Hook* const hook = []() -> Hook* {
        const auto value = platform::process_environment("VARMO_TEST_PRESS");
        if (!value || value->empty()) return nullptr;
        auto* h = new Hook;
        std::string_view text = *value;
        if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
            h->events = std::string(text.substr(colon + 1));
            text = text.substr(0, colon);
        }
        if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
            const std::string_view n = text.substr(at + 1);
            std::from_chars(n.data(), n.data() + n.size(), h->passage);
            text = text.substr(0, at);
        }
        h->step = std::string(text);
        return h;
    }();
    if (hook == nullptr || step != hook->step) return;
    if (hook->seen.fetch_add(1) + 1 != hook->passage) return;
    (void)platform::deliver_console_events(hook->events);
}

}  // namespace varmo
