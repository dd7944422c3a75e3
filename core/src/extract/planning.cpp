// planning.cpp - output planning: where each entry is written, numbered
// renaming and the overwrite policies.
//
// This is the gate between names from the archive and paths on disk. A
// target is always the destination joined with components that
// split_safe_entry_path accepted, so no "..", absolute or drive name can
// reach outside it; planning creates folders and nothing else (never a
// link). Output names are claimed under one lock so that two entries never
// get the same file; existence checks and the Ask callback run outside it.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "names/unicode_text.h"
#include "extract/context.h"
#include "extract/planning.h"
#include "extract/selection.h"
#include "varmo/fsutil.h"
#include "names/names.h"
#include "names/undecodable_names.h"
#include "varmo/platform/fs.h"

namespace varmo {
namespace {

using Planned = std::optional<std::filesystem::path>;

bool is_link(const platform::FindData& d) noexcept {
    return (d.attributes & platform::kAttributeReparsePoint) != 0 &&
           (d.reparse_tag & platform::kReparseTagNameSurrogate) != 0;
}

bool is_real_folder(const platform::FindData& d) noexcept {
    return (d.attributes & platform::kAttributeDirectory) != 0 && !is_link(d);
}

// split_safe_entry_path already guarantees this; planning checks it once
// more because a component that could climb out must never reach a path.
bool is_plain_component(std::string_view c) noexcept {
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
           c.find('\0') == std::string_view::npos;
}

// The pieces of a stored name between '/' separators, without empty or
// "." pieces.
std::vector<std::string_view> slash_pieces(std::string_view stored) {
    std::vector<std::string_view> pieces;
    while (!stored.empty()) {
        const std::size_t slash = stored.find('/');
        const std::string_view piece = stored.substr(0, slash);
        stored = slash == std::string_view::npos ? std::string_view{} : stored.substr(slash + 1);
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
    }
    return pieces;
}

// A spelling with only '/' as separator and without empty or "." pieces:
// "./a//b" is "a/b", which no one would call another name.
std::string joined_by_slash(std::string_view stored) {
    std::string joined = stored.starts_with('/') ? "/" : "";
    for (const std::string_view piece : slash_pieces(stored)) {
        if (!joined.empty() && joined.back() != '/') joined += '/';
        joined += piece;
    }
    return joined;
}

// The components of a name as the archive spells it, when they can name
// files here exactly: only '/' separates, and every component must pass the
// destination's repairs unchanged. Nothing when the spelling cannot be kept,
// or does not spell `name` (a reader's slip must not lead anywhere else).
std::optional<std::vector<std::string>> stored_components(std::string_view stored, std::string_view name,
                                                          const platform::NamingRules& rules) {
    if (rules.windows_names || stored.starts_with('/')) return std::nullopt;
    if (normalize_entry_name(names_detail::to_nfc(stored)) != name) return std::nullopt;
    std::vector<std::string> components;
    for (const std::string_view piece : slash_pieces(stored)) {
        if (!is_plain_component(piece) || fix_name(piece, rules).changed) return std::nullopt;
        components.emplace_back(piece);
    }
    if (components.empty()) return std::nullopt;
    return components;
}

ArchiveError no_free_name_error(const std::filesystem::path& p) {
    return ArchiveError::io(IoError::make(
        IoErrorKind::AlreadyExists,
        fmt::format("{}: every numbered name up to {} is taken", strip_verbatim_prefix(p).string(), kMaxRenameNumber)));
}

struct SettledPath {
    std::filesystem::path path;
    bool moved = false;      // a folder on the way took a numbered name now
    bool exhausted = false;  // `path` is a folder that found no free numbered name
};

// Whether the folder at `walked` (key `key`, not a planned folder) cannot be
// made there: a file target of this extraction holds its name, or, in a
// destination that held files at the start, something other than a folder
// is there (a file of an earlier run, say). A link is left to the folder
// creation, which refuses to go through it.
bool folder_is_blocked(const ExtractContext& ctx, const NameKeySet& claimed, const std::string& key,
                       const std::string& walked) {
    if (claimed.contains(key) && !ctx.unwritten_files.contains(key)) return true;
    if (ctx.direct_write) return false;
    auto found = platform::find_data(std::filesystem::path(walked));
    return found && !is_real_folder(*found) && !is_link(*found);
}

// The target of an entry's components below the destination, with the
// folders it lies in (a folder entry's own path among them) made this
// extraction's folders. A folder that cannot be made where its name points
// takes the first numbered name that is free or already a folder (so a run
// again finds the folder the first run numbered), and every later entry
// below it follows (the rename is reported with the entry that made it).
// The caller holds the claimed_names lock and passes the set it guards.
SettledPath settle_folders(ExtractContext& ctx, NameKeySet& claimed,
                            const std::vector<std::string>& components, bool is_dir) {
    SettledPath settled;
    std::string walked = ctx.destination.native();
    const std::size_t folders = is_dir ? components.size() : components.size() - 1;
    auto append = [&](const std::string& component) {
        if (!walked.empty() && walked.back() != '/') walked += '/';
        walked += component;
    };
    // The common case first: a folder already settled has settled
    // ancestors, since a folder is settled only after them. Looked up by
    // its text: no path is made (parsing one costs more than the lookup).
    for (std::size_t i = 0; i < folders; ++i) append(components[i]);
    if (folders == 0 || (ctx.naming.windows_names ? ctx.planned_folders.contains(output_text_key(walked, ctx.naming))
                                                  : ctx.planned_folders.contains(walked))) {
        if (!is_dir) append(components.back());
        settled.path = std::filesystem::path(std::move(walked));
        return settled;
    }

    walked = ctx.destination.native();
    for (std::size_t i = 0; i < folders; ++i) {
        append(components[i]);
        std::string key = output_text_key(walked, ctx.naming);
        if (auto m = ctx.moved_folders.find(key); m != ctx.moved_folders.end()) {
            walked = m->second;
            continue;
        }
        if (ctx.planned_folders.contains(key)) continue;
        if (!folder_is_blocked(ctx, claimed, key, walked)) {
            claimed.insert(key);
            ctx.planned_folders.insert(std::move(key));
            continue;
        }
        const std::filesystem::path here(walked);
        std::filesystem::path numbered =
            ctx.unique_claimed_path(here, claimed, ExtractContext::FreeOnDisk::AbsentOrFolder);
        if (numbered == here) return SettledPath{here, false, true};
        std::string numbered_key = output_path_key(numbered, ctx.naming);
        claimed.insert(numbered_key);
        ctx.planned_folders.insert(std::move(numbered_key));
        walked = numbered.native();
        ctx.moved_folders.emplace(std::move(key), walked);
        settled.moved = true;
    }
    if (!is_dir) append(components.back());
    settled.path = std::filesystem::path(std::move(walked));
    return settled;
}

}  // namespace

std::string output_text_key(std::string_view text, const platform::NamingRules& rules) {
    if (!rules.windows_names) return std::string(text);
    return names_detail::to_full_lower(text);
}

std::string output_path_key(const std::filesystem::path& p, const platform::NamingRules& rules) {
    return output_text_key(p.native(), rules);
}

std::int64_t existing_file_unix_time(const platform::FindData& existing) noexcept {
    // The FILETIME as a signed number, so instants before 1970 divide toward
    // zero like the Windows arithmetic does.
    constexpr auto kMaxTicks = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto ticks = static_cast<std::int64_t>(std::min(existing.last_write_time, kMaxTicks));
    const auto epoch = static_cast<std::int64_t>(platform::kFiletimeUnixEpoch);
    const auto per_second = static_cast<std::int64_t>(platform::kFiletimeTicksPerSecond);
    return (ticks - epoch) / per_second;
}

// ---- Claiming names -----------------------------------------------------------

std::filesystem::path ExtractContext::unique_claimed_path(const std::filesystem::path& p, const NameKeySet& claimed,
                                                          FreeOnDisk free) {
    const std::filesystem::path folder = p.parent_path();
    const std::string file_name = p.filename().native();
    const auto [stem, extension] = split_name_extension(file_name);

    std::uint32_t& first_unclaimed = rename_hints.try_emplace(p.native(), kFirstRenameNumber).first->second;
    bool all_claimed_so_far = true;
    for (std::uint32_t n = first_unclaimed; n <= kMaxRenameNumber; ++n) {
        std::filesystem::path candidate = folder / numbered_name(stem, n, extension, naming);
        if (claimed.contains(output_path_key(candidate, naming))) {
            if (all_claimed_so_far) first_unclaimed = n + 1;
            continue;
        }
        all_claimed_so_far = false;
        switch (free) {
            case FreeOnDisk::Absent:
                if (!platform::entry_exists(candidate)) return candidate;
                break;
            case FreeOnDisk::AbsentOrFolder: {
                auto found = platform::find_data(candidate);
                if (!found || is_real_folder(*found)) return candidate;
                break;
            }
            case FreeOnDisk::Anything:
                return candidate;
        }
    }
    return p;
}

void ExtractContext::record_rename(std::string_view name, const std::filesystem::path& new_path) {
    RenamedPath renamed{std::string(name), strip_verbatim_prefix(new_path)};
    report.with([&](ExtractReport& r) {
        r.renamed += 1;
        r.renamed_paths.push_back(std::move(renamed));
    });
}

std::optional<std::filesystem::path> ExtractContext::rename_existing_target(std::string_view name,
                                                                            const std::filesystem::path& target) {
    std::optional<std::filesystem::path> renamed = claimed_names.with([&](NameKeySet& claimed) -> Planned {
        std::filesystem::path candidate = unique_claimed_path(target, claimed);
        if (candidate == target) return std::nullopt;
        claimed.insert(output_path_key(candidate, naming));
        return candidate;
    });
    if (renamed) record_rename(name, *renamed);
    return renamed;
}

// ---- Ask ------------------------------------------------------------------------

OverwriteDecision ExtractContext::ask_overwrite(std::string_view name, const std::filesystem::path& target,
                                                std::uint64_t size, std::optional<std::int64_t> time,
                                                const platform::FindData& existing) {
    if (!options.ask) return OverwriteDecision::Rename;

    std::lock_guard question(ask_lock);
    if (auto kept = remembered_decision.with([](const auto& d) { return d; })) return *kept;

    AskRequest request;
    request.name = std::string(name);
    request.target = strip_verbatim_prefix(target);
    request.entry_size = size;
    request.entry_time = time;
    request.existing_size = existing.size;
    request.existing_time = existing_file_unix_time(existing);

    AskAnswer answer;
    try {
        answer = options.ask(request);
    } catch (...) {
        // The question could not be answered: stop rather than guess.
        answer = AskAnswer{OverwriteDecision::Cancel, false};
    }
    if (answer.remember) remembered_decision.with([&](auto& d) { d = answer.decision; });
    return answer.decision;
}

// ---- Planning -------------------------------------------------------------------

Result<std::optional<std::filesystem::path>> ExtractContext::plan_output(std::string_view name, std::uint64_t size,
                                                                         std::optional<std::int64_t> time,
                                                                         bool is_dir, bool name_undecodable,
                                                                         std::string_view stored) {
    if (options.skip_junk && is_junk_entry(name)) return Planned{};
    if (!entry_is_selected(*this, name)) return Planned{};

    std::string_view rest = name;
    if (strip_prefix) {
        if (rest.size() <= strip_prefix->size() || !rest.starts_with(*strip_prefix)) return Planned{};
        rest.remove_prefix(strip_prefix->size());
    }
    // A name its decoding could not read whole is written as it was read,
    // and said: the file does not bear the name its archive gave it.
    if (name_undecodable)
        report.with([&](ExtractReport& r) { r.issues.push_back(undecodable_name_issue(name)); });

    auto split = split_safe_entry_path(rest, naming);
    if (!split && split.error() == SafePathRefusal::Unsafe) {
        report.with([&](ExtractReport& r) { r.unsafe_paths.emplace_back(name); });
        return Planned{};
    }
    // A folder whose name comes to nothing is the destination itself; a file
    // has data to keep, so it takes the made-up name, as a reader gives an
    // entry without a name.
    if (!split && is_dir) return Planned{};
    SafePath safe = split ? std::move(split).value() : SafePath{{std::string(kUnnamedEntry)}, true};
    for (const std::string& component : safe.components) {
        if (!is_plain_component(component)) {
            report.with([&](ExtractReport& r) { r.unsafe_paths.emplace_back(name); });
            return Planned{};
        }
    }
    bool changed = safe.changed;
    const std::vector<std::string>* components = &safe.components;
    std::optional<std::vector<std::string>> kept;
    if (options.keep_stored_names && !strip_prefix && !stored.empty() && stored != name &&
        joined_by_slash(stored) != name) {
        kept = stored_components(stored, name, naming);
        if (kept) {
            components = &*kept;
        } else {
            changed = true;
        }
    }
    if (changed) {
        // A name that came to nothing ("." is "") is shown as the archive
        // spells it: an empty line would tell the user nothing.
        const std::string_view shown = !split && !stored.empty() ? stored : name;
        report.with([&](ExtractReport& r) { r.fixed_names.emplace_back(shown); });
    }

    // Joined as text: appending to a path one component at a time parses it
    // again each time, which showed on archives of many files. The folders
    // on the way become this extraction's; one whose name a file of it took
    // is replaced by a numbered one.
    bool exhausted = false;
    bool moved = false;
    std::filesystem::path target;
    Planned numbered = claimed_names.with([&](NameKeySet& claimed) -> Planned {
        SettledPath settled = settle_folders(*this, claimed, *components, is_dir);
        target = std::move(settled.path);
        moved = settled.moved;
        if (settled.exhausted) {
            exhausted = true;
            return std::nullopt;
        }
        if (is_dir) return std::nullopt;

        // Claim the file's name. A name another entry of this extraction
        // already holds (up to case, under Windows names), as a file or as
        // a folder, takes a numbered one at once. Into an empty destination
        // that is the end of it; elsewhere it is the first number no entry
        // holds, and what is there (a file an earlier run numbered the same
        // way, say) is settled by the policy like any other target.
        std::string key = output_path_key(target, naming);
        if (!claimed.insert(std::move(key))) return std::nullopt;
        std::filesystem::path candidate =
            unique_claimed_path(target, claimed, direct_write ? FreeOnDisk::Absent : FreeOnDisk::Anything);
        if (candidate == target) {
            exhausted = true;
            return std::nullopt;
        }
        claimed.insert(output_path_key(candidate, naming));
        return candidate;
    });
    if (exhausted) {
        // Handing the same file to two entries would let their writes mix.
        record_issue(name, no_free_name_error(target));
        return Planned{};
    }

    if (is_dir) {
        if (auto made = ensure_dir(target); !made) {
            record_issue(name, ArchiveError::io(std::move(made).error()));
            return Planned{};
        }
        if (moved) record_rename(name, target);
        report.with([](ExtractReport& r) { r.dirs += 1; });
        if (time && options.keep_times) dir_times.with([&](auto& list) { list.emplace_back(target, *time); });
        return Planned{};
    }

    // A numbered target keeps the name the entry would have had: a rename
    // the policy asks for counts from it ("a (3).txt" after "a (2).txt").
    std::filesystem::path base;
    if (numbered) base = std::exchange(target, std::move(*numbered));
    const bool renumbered = moved || !base.empty();
    auto written = [&]() -> Planned {
        if (renumbered) record_rename(name, target);
        return Planned(std::move(target));
    };

    // An empty destination at the start holds only this extraction's own,
    // claimed outputs.
    if (direct_write) return written();

    auto existing = platform::find_data(target);
    if (!existing) return written();

    // A target the policy does not write is a file of this run no more: a
    // folder of that name (one already there) still takes later entries.
    auto not_written_here = [&] {
        claimed_names.with([&](NameKeySet&) { unwritten_files.insert(output_path_key(target, naming)); });
    };
    auto renamed = [&]() -> Planned {
        not_written_here();
        Planned renamed_to = rename_existing_target(name, base.empty() ? target : base);
        if (!renamed_to) record_issue(name, no_free_name_error(target));
        return renamed_to;
    };
    auto skipped = [&]() -> Planned {
        not_written_here();
        report.with([](ExtractReport& r) { r.skipped += 1; });
        progress->add_done_bytes(size);
        return std::nullopt;
    };
    auto newer = [&]() -> Planned {
        if (time && *time > existing_file_unix_time(*existing)) return written();
        return skipped();
    };

    // A folder is never replaced by a file, whatever the policy.
    if (is_real_folder(*existing)) return renamed();

    switch (options.overwrite) {
        case OverwritePolicy::Overwrite:
            return written();
        case OverwritePolicy::Skip:
            return skipped();
        case OverwritePolicy::Rename:
            return renamed();
        case OverwritePolicy::Newer:
            return newer();
        case OverwritePolicy::Ask:
            break;
    }
    switch (ask_overwrite(name, target, size, time, *existing)) {
        case OverwriteDecision::Overwrite:
            return written();
        case OverwriteDecision::Skip:
            return skipped();
        case OverwriteDecision::Rename:
            return renamed();
        case OverwriteDecision::Newer:
            return newer();
        case OverwriteDecision::Cancel:
            break;
    }
    progress->cancel();
    return ArchiveError::cancelled();
}

Expected<std::string, ExactPathRefusal> exact_entry_path(std::string_view name, std::string_view stored,
                                                         bool is_dir, const platform::NamingRules& rules) {
    auto split = split_safe_entry_path(name, rules);
    if (!split && split.error() == SafePathRefusal::Unsafe) return unexpected(ExactPathRefusal::Unsafe);
    if (!split) {
        if (is_dir) return std::string();
        return unexpected(ExactPathRefusal::Changed);
    }
    for (const std::string& component : split->components)
        if (!is_plain_component(component)) return unexpected(ExactPathRefusal::Unsafe);
    bool changed = split->changed;
    std::vector<std::string> components = std::move(split->components);
    if (!stored.empty() && stored != name && joined_by_slash(stored) != name) {
        if (auto kept = stored_components(stored, name, rules)) {
            components = std::move(*kept);
        } else {
            changed = true;
        }
    }
    if (changed) return unexpected(ExactPathRefusal::Changed);
    std::string joined;
    for (const std::string& component : components) {
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    return joined;
}

}  // namespace varmo
