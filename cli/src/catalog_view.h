// catalog_view.h - an archive's catalog for people and for programs: the
// table and notes of `l`, the JSON document with its fixed key order, and
// the listing with password retry that `l` and `info` share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varmo/catalog.h"

namespace varmo::cli {

// list_archive, asking for the password again after a password error (at
// most three prompts, only on a terminal); the last attempt's result.
Result<ArchiveCatalog> open_catalog_interactive(const std::filesystem::path& archive,
                                                const std::optional<std::string>& password,
                                                const std::optional<std::string>& encoding);

// "YYYY-MM-DD HH:MM" in UTC by the proleptic Gregorian calendar (seconds
// dropped, also before 1970).
std::string utc_minute_text(std::int64_t unix_seconds);

// The table of `l`: header, rule, one row per entry, rule, totals, notes.
std::string catalog_table_text(const ArchiveCatalog& catalog);
// The same table handed to `out` in pieces of some KiB, so a listing of
// millions of entries never holds its whole text.
void write_catalog_table(const ArchiveCatalog& catalog, const std::function<void(std::string_view)>& out);

// The notes under the table and the info lines: the format and flags line,
// the truncation warning, the warnings, the comment.
std::string archive_notes_text(const ArchiveCatalog& catalog);

// The catalog as `l --json` prints it, keys in their fixed order.
nlohmann::ordered_json catalog_json(const ArchiveCatalog& catalog);
// The same document as print_json prints it (with its final newline), handed
// to `out` in pieces of some KiB and never whole. The serialiser's failure
// text, if it fails (it does not for valid values).
std::optional<std::string> write_catalog_json(const ArchiveCatalog& catalog, const std::function<void(std::string_view)>& out);

}  // namespace varmo::cli
