// writer_entry.h - one ZIP entry as a writer records it for the central
// directory.
//
// The ZIP writer fills these as it writes; the password path and the
// rewriting of an archive copy them from a read entry (with the offset of
// its data) so that the same record describes old and new entries alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/zip/zip_records.h"

namespace varmo {

struct ZipWriterEntry {
    std::optional<std::int64_t> modified;  // Unix seconds (UTC)
    std::string name;                      // the stored name bytes
    std::vector<std::uint8_t> extra;       // whole extra fields owned by the entry
    std::uint64_t compressed_size = 0;     // WinZip AES: salt, verifier and code included
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    // New entries are made on MS-DOS terms; a kept entry keeps its own, so
    // its external attributes (a Unix mode, a link) keep their meaning.
    std::uint16_t version_made_by = zip::kVersionMadeBy;
    bool utf8 = false;
    // A kept entry's central header as the edit copies it (the old
    // archive's bytes at the new offset): written as it is, instead of a
    // header built from the fields above.
    std::vector<std::uint8_t> central_record;
};

}  // namespace varmo
