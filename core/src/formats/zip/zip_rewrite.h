// zip_rewrite.h - the entries of an edited ZIP archive written into its new
// copy: the kept entries copied raw, then the new inputs.
//
// A kept entry is never decoded: its local header, its data, its data
// descriptor and its central header are copied as the old archive holds
// them (extra fields, comments, versions and attributes included); only the
// offset in the central header changes, and a rename changes the name in
// both headers. The caller owns the writer and finishes it (central
// directory and end records) afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_writer.h"
#include "varmo/edit.h"
#include "varmo/extract/records.h"
#include "varmo/name_keys.h"
#include "varmo/progress.h"
#include "varmo/source.h"

namespace varmo {

struct ZipRewrite {
    const ZipCatalog& catalog;  // the old archive's entries (and comment)
    ZipWriterCore& writer;      // over the new file
    ProgressContext& progress;
    std::span<const EditOp> ops;          // deletions and renames
    const std::set<std::string>& replaced;  // names the new inputs take over, as spelt
    const SourceReader& source;           // the old archive's data
    std::span<const InputItem> inputs;    // new entries, in order
    unsigned level = 0;                   // DEFLATE level, 0 stores
    std::optional<std::span<const std::uint8_t>> password;  // for the new entries
    // Where a new file that cannot be read is named, as creation names it
    // (then it is left out, the entries it would have replaced are kept,
    // and the rest written); none: it ends the call.
    std::vector<Issue>* skipped;
};

// A kept entry's central header (`record`, as the old archive holds it)
// moved to the local header offset `offset`: the offset goes where the
// header keeps it, its 32-bit field or its Zip64 field; one that needs 64
// bits and has no place there gets one (the Zip64 field is made, or
// extended after the sizes it holds) and version needed becomes at least
// 4.5. A Zip64 field too short for the sizes it should hold: Corrupt
// "{name}: bad Zip64 extra field".
Result<std::vector<std::uint8_t>> zip_central_record_at(std::span<const std::uint8_t> record, std::uint64_t offset,
                                                        std::string_view name);

// Writes the comment, the kept entries in the old directory's order and the
// new inputs, then the old entries that a new file left out (it could not
// be opened or read whole) would have replaced: an "an entry named {name}
// already exists" error when a rename gave that name to another entry,
// WrongPassword when one is encrypted and the password given is not its
// own. With a password and encrypted kept entries, the password is
// checked on one of them first: WrongPassword before anything is written
// when it is not theirs. Cancellation is heard between entries and between
// the pieces of a long raw copy. Every other failure ends the call: Cancelled, Io (the old archive's
// data cut short: "unexpected end of archive"; an unreadable new file when
// there is no `skipped`; the output), or the errors of reading a kept
// entry's local header.
Result<void> rewrite_zip_entries(const ZipRewrite& rewrite);

}  // namespace varmo
