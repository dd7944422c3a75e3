// cab_archive.h - an opened cabinet: our records, the listing, and
// libmspack's decoding of each file's data.
//
// read_cabinet walks the records itself (cab_walker.h), names the entries
// from the raw name bytes, then lets libmspack open the same cabinet through
// an mspack_system of ours over the archive's SourceReader. libmspack reads
// the file records in the same order, so its files are paired with ours by
// position; an entry's data is opened by its record, never by a name, so two
// records whose names decode alike still read their own data.
//
// One CabArchive decodes on one thread at a time. Each folder's decoder
// state stays open between files, so files taken in data order (by folder,
// then by offset) decode every folder once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "formats/cab/cab_walker.h"
#include "varmo/archive_format.h"
#include "varmo/catalog.h"
#include "varmo/error.h"
#include "varmo/source.h"

namespace varmo {

struct OpenedCabinet;

// Where a file's decoded bytes go. An error ends the file's decoding and is
// returned by CabArchive::extract as it is (the cancellation marker becomes
// Cancelled, other errors Io).
class CabSink {
public:
    virtual ~CabSink() = default;
    virtual IoResult<void> write(std::span<const std::uint8_t> bytes) = 0;
};

// One listed file: the catalog's fields and the record it came from.
struct CabEntry {
    CatalogEntry entry;
    std::size_t record = 0;  // index into CabDirectory::files
};

class CabArchive {
public:
    ~CabArchive();
    CabArchive(const CabArchive&) = delete;
    CabArchive& operator=(const CabArchive&) = delete;

    const CabDirectory& directory() const noexcept { return directory_; }

    // Decodes the file of `record` into `sink`. Errors: UnsupportedMethod
    // for an LZX window libmspack cannot decode; Checksum "CAB data block
    // checksum mismatch"; Corrupt "CAB data is damaged"; the source's read
    // error (Corrupt "unexpected end of data" when it ends early); the
    // sink's error. After a failure the cabinet is opened again, so the next
    // file starts from a clean decoder.
    Result<void> extract(std::size_t record, CabSink& sink);

    struct State;

private:
    friend Result<OpenedCabinet> read_cabinet(const DetectedArchive& archive, const OpenOptions& options);
    CabArchive(SourceReader source, CabDirectory directory);

    Result<void> open();
    void close();

    std::unique_ptr<State> state_;
    CabDirectory directory_;
};

struct OpenedCabinet {
    std::vector<CabEntry> entries;  // folder by folder, each in record order
    std::unique_ptr<CabArchive> archive;
};

// Opens a CAB archive: the records (walk_cabinet's errors), the names in
// one encoding chosen from the options' label or the names themselves, and
// libmspack's reading of the same cabinet (its refusal: Io InvalidData
// "CAB reader refused the cabinet: {reason}"). A cabinet without files
// lists empty.
Result<OpenedCabinet> read_cabinet(const DetectedArchive& archive, const OpenOptions& options);

}  // namespace varmo
