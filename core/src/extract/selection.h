// selection.h - which entries of an archive take part in an extraction.
//
// Two rules decide, in this order: system junk (macOS resource folders,
// Finder and Explorer metadata) is left out unless the user keeps it, and
// with `only` just the selected names and everything below them pass. The
// selection filters apply both to one format's entry list, so the engine can
// total the work before planning; the planning applies them again per entry.
//
// The filters are templates over the entry type and a name projection, so
// every format's list (ZIP entries, catalog entries, 7z, CAB and disc-image
// records) uses the same code without this header knowing those types.
//
// Also here: next_selected_name and resolve_entry_file, used by the formats
// whose entries are written by their own extractor into a work folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract/context.h"
#include "varmo/extract/records.h"

namespace varmo {

// Whether the context's selection takes a name: no selection, or the name
// equals a selected name or lies below one ("docs" takes "docs/a", not
// "docs2/a" or "Docs/a"). Byte comparison; an empty selection takes nothing.
bool entry_is_selected(const ExtractContext& ctx, std::string_view name);

// Both rules: junk left out when skip_junk is set, then entry_is_selected.
bool entry_passes_selection(const ExtractContext& ctx, std::string_view name);

// Name projections for the common entry records.
struct EntryNameField {  // records that keep their name in `name` (ZipEntry)
    template <class Entry>
    std::string_view operator()(const Entry& e) const noexcept {
        return e.name;
    }
};
struct EntryPathField {  // records that keep it in `path` (CatalogEntry)
    template <class Entry>
    std::string_view operator()(const Entry& e) const noexcept {
        return e.path;
    }
};

// Steps through an entry list and yields the entries that pass both rules.
// NameOf maps an entry to its name in normal form (a view or an owned text).
template <class Entry, class NameOf>
class SelectionFilter {
public:
    SelectionFilter(std::span<const Entry> entries, const ExtractContext& ctx, NameOf name_of = {})
        : entries_(entries), ctx_(&ctx), name_of_(std::move(name_of)) {}

    // The next entry that passes, or nullptr at the end.
    const Entry* next() {
        while (pos_ < entries_.size()) {
            const Entry& entry = entries_[pos_++];
            const auto& name = name_of_(entry);
            if (entry_passes_selection(*ctx_, std::string_view(name))) return &entry;
        }
        return nullptr;
    }

    // Every remaining entry that passes, in list order.
    std::vector<const Entry*> collect() {
        std::vector<const Entry*> out;
        while (const Entry* e = next()) out.push_back(e);
        return out;
    }

private:
    std::span<const Entry> entries_;
    const ExtractContext* ctx_;
    NameOf name_of_;
    std::size_t pos_ = 0;
};

// The ZIP selection filter: tests each ZipEntry's decoded `name`.
template <class ZipEntryT>
SelectionFilter<ZipEntryT, EntryNameField> zip_selection_filter(std::span<const ZipEntryT> entries,
                                                                const ExtractContext& ctx) {
    return {entries, ctx, EntryNameField{}};
}

// The catalog-entry selection filter (ALZ and EGG listings): tests each
// CatalogEntry's `path`.
template <class CatalogEntryT>
SelectionFilter<CatalogEntryT, EntryPathField> catalog_selection_filter(std::span<const CatalogEntryT> entries,
                                                                       const ExtractContext& ctx) {
    return {entries, ctx, EntryPathField{}};
}

// The normal form of a stored name as the ALZ and EGG lists compare it: NFC,
// then normalize_entry_name.
std::string stored_name_normal_form(std::string_view name);

// Advances `pos` to the next record whose name, in normal form, is in
// `selected`, and returns a copy of that record's own name text; nothing at
// the end. NameOf gives a record's stored name (EGG and ALZ records keep it
// in different places).
template <class It, class NameOf>
std::optional<std::string> next_selected_name(It& pos, It end, const std::unordered_set<std::string>& selected,
                                              NameOf name_of) {
    while (pos != end) {
        const auto& record = *pos;
        ++pos;
        std::string stored(name_of(record));
        if (selected.contains(stored_name_normal_form(stored))) return stored;
    }
    return std::nullopt;
}

// Where an extractor that writes into `folder` put the file of an entry
// (name with '/' separators): the direct path when it exists, else the path
// found by matching each piece against the folder's listing in NFC (names
// stored decomposed), else the direct path. A name that
// split_safe_entry_path refuses ("..", nothing left) has no path: nothing.
std::optional<std::filesystem::path> resolve_entry_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace varmo
