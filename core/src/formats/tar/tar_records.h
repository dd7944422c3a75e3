// tar_records.h - the TAR header layout that the writer builds (the reader
// parses the same fields; its copy lives beside its parser).
//
// A TAR stream is a run of 512-byte blocks: a header block, then the entry's
// data padded with zeros to a whole block; two zero blocks end the archive.
// The fields below are those of the POSIX ustar header; GNU tar uses the same
// positions with its own magic ("ustar " and version " \0").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varmo::tar_layout {

inline constexpr std::size_t kBlockSize = 512;
// Two zero blocks end an archive.
inline constexpr std::size_t kEndBlocks = 2;

struct Field {
    std::size_t offset;
    std::size_t length;
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr std::size_t kTypeOffset = 156;
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};

// GNU: magic "ustar " and version " \0"; POSIX: magic "ustar\0", version "00".
inline constexpr std::string_view kGnuMagic{"ustar ", 6};
inline constexpr std::string_view kGnuVersion{" \0", 2};
inline constexpr std::string_view kPosixMagic{"ustar\0", 6};
inline constexpr std::string_view kPosixVersion{"00", 2};

// The name GNU tar gives the entry that carries a long name.
inline constexpr std::string_view kGnuLongLinkName = "././@LongLink";

// The checksum is computed with its own field counted as blanks.
inline constexpr std::uint8_t kChecksumBlank = ' ';

// Base-256 numbers (a GNU extension): the first byte has its high bit set,
// the value is big-endian in the remaining bytes.
inline constexpr std::uint8_t kBase256Flag = 0x80;

}  // namespace varmo::tar_layout
