// tar_edit.h - writing an edited TAR-family archive: the entries an edit
// keeps are copied from the old archive as they are stored, in one pass.
//
// A TAR header holds more than a folder on disk can give back (the owner's
// ids and names, every mode bit, times before 1970 or below a second, PAX
// records of any kind), so an entry the edit did not touch is not written
// anew from its extracted file: its header blocks (PAX and GNU records
// included) and its data are copied byte for byte. A renamed entry gets new
// name fields and keeps the rest of its header and its records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/tar/tar_header_writer.h"
#include "formats/tar/tar_output_stream.h"
#include "write/writer.h"
#include "varmo/detect.h"
#include "varmo/error.h"

namespace varmo {

// An entry of the old archive as an edit meets it.
struct TarPassEntry {
    // The path the entry's file would have in a folder: its components as
    // the archive spells them, joined by '/'; empty for the archive's root
    // folder ("./"), which no operation can name.
    std::string name;
    // The entry's name as a listing shows it, for messages; a name that
    // comes to nothing ("./") as the archive spells it.
    std::string shown;
    // Damage of the entry's header that a copy would carry over (a folder
    // by its name that declares data), in the words every report uses.
    std::optional<ArchiveError> damage;
    // Why `name` cannot stand for the entry, if so.
    enum class Refusal : std::uint8_t { None, Unsafe, Changed } refusal = Refusal::None;
    bool is_dir = false;
    bool is_link = false;
    // A device, FIFO or other entry that extraction makes no file of.
    bool no_file = false;
};

// What an edit does with an entry of the old archive: keep it under a name
// (its own or a new one), drop it (nothing), or end the edit (an error).
using TarEntryFate = std::function<Result<std::optional<std::string>>(const TarPassEntry&)>;

// Copies the entries of the old archive that `fate` keeps into `stream`, in
// the archive's order and in one pass over it (`label`: the name-encoding
// label): each kept entry's header blocks (PAX and GNU records included) and
// data as they are stored, a renamed one with new name fields. PAX global
// headers, volume labels and the other records read on their own stay where
// they stood. Each copied entry counts as a done entry and its stored bytes
// as done bytes; a pause holds the copy and a cancellation stops it. Returns
// the number of entries copied (as the catalog counts them); a damaged
// archive is the reader's error.
Result<std::uint64_t> copy_tar_entries_once(TarOutputStream& stream, TarHeaderWriter& tar,
                                            const DetectedArchive& archive, std::optional<std::string> label,
                                            const TarEntryFate& fate, ProgressContext& progress);

// write_tar_archive for an edit: `copy` writes what the edit keeps of the
// old archive (with copy_tar_entries_once) and gives back the inputs to
// write after it, which are written as write_tar_archive writes its inputs.
using TarEditCopy = std::function<Result<std::vector<InputItem>>(TarOutputStream& stream, TarHeaderWriter& tar)>;
WriterResult write_tar_edit(MultiVolumeWriter output, const CreateOptions& options, ProgressContext& progress,
                            CreateReport& report, const TarEditCopy& copy);

// The PAX records of an entry renamed to `name` (a folder's ending in '/'):
// its own records without "path" and "hdrcharset", a "GNU.sparse.name" record given the new
// name, and a "path" record when the name needs one and no sparse name
// carries it. `sparse_name` tells whether one did. Records that do not
// parse are left out.
std::string tar_renamed_pax_records(std::string_view records, std::string_view name, bool& sparse_name);

}  // namespace varmo
