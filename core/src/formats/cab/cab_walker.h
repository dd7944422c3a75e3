// cab_walker.h - our own read of a cabinet's header, folder and file records.
//
// libmspack parses cabinets too, but it turns names into text its own way
// and its refusals carry no words of their own. The walker reads the same
// records first, keeps each name's raw bytes for our decoding, and refuses
// hostile headers with a message of their own before anything is sized by
// them. libmspack then reads the same records (cab_archive.h), and its files
// are paired with these records by position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varmo/error.h"
#include "varmo/source.h"

namespace varmo {

inline constexpr std::uint32_t kCabMaxTotalSize = 2147483647;
inline constexpr std::size_t kCabMaxString = 255;
// Folder indices from this one up mark files continued across cabinets.
inline constexpr std::uint16_t kCabContinuedFolder = 0xFFFD;
// The most bytes one data block of a folder decodes to.
inline constexpr std::uint32_t kCabMaxBlockOutput = 32768;

inline constexpr unsigned kCabCompNone = 0;
inline constexpr unsigned kCabCompMsZip = 1;
inline constexpr unsigned kCabCompQuantum = 2;
inline constexpr unsigned kCabCompLzx = 3;

// The window bits libmspack's LZX decoder accepts at most (2 MiB).
inline constexpr unsigned kCabMaxDecodedLzxWindow = 21;

// The file attribute bit saying the name is UTF-8.
inline constexpr std::uint16_t kCabUtf8Name = 0x80;

struct CabFolderRecord {
    std::uint32_t data_offset = 0;
    std::uint16_t block_count = 0;
    std::uint16_t type = 0;  // low 4 bits: compression; bits 8..12: window or memory; 4..7: level

    unsigned compression() const noexcept { return type & 0x0Fu; }
    unsigned window_bits() const noexcept { return (type >> 8) & 0x1Fu; }
    unsigned quantum_level() const noexcept { return (type >> 4) & 0x0Fu; }
};

struct CabFileRecord {
    std::uint32_t size = 0;
    std::uint32_t offset = 0;  // of the file's data in its folder's output
    std::uint16_t folder = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t attributes = 0;
    std::string name;  // raw bytes, without the NUL
};

struct CabDirectory {
    std::uint16_t set_id = 0;
    std::uint16_t cabinet_index = 0;
    std::vector<CabFolderRecord> folders;  // in cabinet order
    std::vector<CabFileRecord> files;      // in record order
};

// Reads and checks the records from the start of `source`. Errors:
// UnsupportedFormat without the signature; Io UnexpectedEof "unexpected end
// of archive" when the records are cut; Io InvalidData with the refusal's
// own text for a hostile header (total size, version, string lengths,
// compression types, folder indices, file records that do not follow the
// folder records); UnsupportedMethod "not supported: a file continued from
// or into another cabinet of its set" for a file of a set spanning
// cabinets; a read error of the source as Io.
Result<CabDirectory> walk_cabinet(const SourceReader& source);

// The method text of a folder: "None", "MsZip", "Quantum(level, memory)" or
// "Lzx(KB32)" .. "Lzx(MB32)". Only for types walk_cabinet accepted.
std::string cab_method_text(const CabFolderRecord& folder);

// Io InvalidData with `text`: the error kind of every refusal of a cabinet.
ArchiveError cab_invalid_data(std::string text);

}  // namespace varmo
