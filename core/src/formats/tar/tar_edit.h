// tar_edit.h - writing an edited TAR-family archive: the entries an edit
// leaves alone are copied from the old archive as they are stored.
//
// A TAR header holds more than a folder on disk can give back (the owner's
// ids and names, every mode bit, times before 1970 or below a second, PAX
// records of any kind), so an entry the edit did not touch is not written
// anew from its extracted file: its header blocks (PAX and GNU records
// included) and its data are copied byte for byte. A renamed entry gets new
// name fields and keeps the rest of its header and its records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/tar/tar_header_writer.h"
#include "formats/tar/tar_output_stream.h"
#include "write/writer.h"
#include "varmo/detect.h"

namespace varmo {

// An entry of the old archive that an input of the edit stands for.
struct TarKeptEntry {
    std::uint64_t index = 0;  // its number in a walk of the old archive (as the catalog numbers it)
    bool renamed = false;     // the input's name is not the entry's own
};

// The old archive and the entries it keeps, by the archive name of the
// input that stands for each.
struct TarEditSource {
    const DetectedArchive* archive = nullptr;
    std::map<std::string, TarKeptEntry> kept;
    // Entries of the archive's root folder ("./"), which no input stands
    // for and no operation can name: kept as they are.
    std::vector<std::uint64_t> roots;
};

// write_tar_archive for an edit: first the kept entries, copied from the old
// archive in its own order (PAX global headers too, where they stood), then
// every other input as write_tar_archive writes it.
WriterResult write_tar_edit(std::span<const InputItem> inputs, MultiVolumeWriter output,
                            const CreateOptions& options, ProgressContext& progress, CreateReport& report,
                            const TarEditSource& source);

// The input that stands for a kept entry (none for the root folder).
struct TarKeptInput {
    const InputItem* input = nullptr;
    bool renamed = false;
};

// Copies the kept entries of the old archive into `stream`; `kept` maps an
// entry's number to the input that stands for it. Each copied file counts
// as a done entry and its stored bytes as done bytes. An archive that no
// longer holds every kept entry is Corrupt.
Result<void> copy_kept_tar_entries(TarOutputStream& stream, TarHeaderWriter& tar, const DetectedArchive& archive,
                                   const std::map<std::uint64_t, TarKeptInput>& kept, ProgressContext& progress);

// An entry of the old archive as the catalog lists it.
struct TarStoredEntry {
    std::string name;  // decoded and in normal form, as extraction names its file
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    bool is_dir = false;
    // A device, FIFO or other entry that extraction makes no file of.
    bool no_file = false;
};

// The entries of a TAR-family archive, numbered and named as its catalog
// numbers and names them (`label`: the name-encoding label), read with the
// operation's pause and cancellation honoured (Cancelled).
Result<std::vector<TarStoredEntry>> walk_tar_entries(const DetectedArchive& archive,
                                                     std::optional<std::string> label,
                                                     const ProgressContext& progress);

// The PAX records of an entry renamed to `name` (a folder's ending in '/'):
// its own records without "path" and "hdrcharset", a "GNU.sparse.name" record given the new
// name, and a "path" record when the name needs one and no sparse name
// carries it. `sparse_name` tells whether one did. Records that do not
// parse are left out.
std::string tar_renamed_pax_records(std::string_view records, std::string_view name, bool& sparse_name);

}  // namespace varmo
