// zip_records.h - ZIP record signatures, field offsets and checked
// little-endian reads, shared by the directory reader, the recovery scan and
// the writer.
//
// Every read of untrusted bytes goes through ByteView (formats/byte_view.h).
#pragma once

#include <cstdint>

#include "formats/byte_view.h"

namespace varmo::zip {

using varmo::ByteView;

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;       // "PK" 3 4
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;     // "PK" 1 2
inline constexpr std::uint32_t kEndRecordSignature = 0x06054B50;         // "PK" 5 6
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;      // "PK" 6 7
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064B50;    // "PK" 6 6
inline constexpr std::uint32_t kDataDescriptorSignature = 0x08074B50;    // "PK" 7 8

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodWinZipAes = 99;

// Version numbers the writer puts into headers ("version needed" by feature,
// "made by" = host 0 (MS-DOS), ZIP format version 6.3).
inline constexpr std::uint16_t kVersionMadeBy = 63;
inline constexpr std::uint16_t kVersionStored = 10;
inline constexpr std::uint16_t kVersionDeflate = 20;
inline constexpr std::uint16_t kVersionZip64 = 45;
inline constexpr std::uint16_t kVersionWinZipAes = 51;

// External attributes of the MS-DOS host.
inline constexpr std::uint32_t kDosAttributeDirectory = 0x10;
inline constexpr std::uint32_t kDosAttributeArchive = 0x20;
inline constexpr std::uint32_t kDosAttributeLowBits = 0x07;  // read-only, hidden, system

inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraNtfs = 0x000A;
inline constexpr std::uint16_t kExtraExtendedTimestamp = 0x5455;
inline constexpr std::uint16_t kExtraUnicodePath = 0x7075;
inline constexpr std::uint16_t kExtraWinZipAes = 0x9901;
inline constexpr std::size_t kExtraHeaderSize = 4;  // tag, data size
inline constexpr std::size_t kWinZipAesMinData = 7;
inline constexpr std::size_t kWinZipAesMethodOffset = 5;
inline constexpr std::uint16_t kWinZipAesVendorVersion2 = 2;  // AE-2: no CRC-32
inline constexpr std::uint16_t kWinZipAesVendorId = 0x4541;   // "AE"
inline constexpr std::size_t kWinZipAesFieldSize = kExtraHeaderSize + kWinZipAesMinData;
inline constexpr std::size_t kLocalZip64DataSize = 16;       // uncompressed, compressed
inline constexpr std::size_t kExtendedTimestampDataSize = 5;  // flags, modification time
inline constexpr std::uint8_t kExtendedTimestampMtime = 0x01;
inline constexpr std::size_t kDataDescriptorSize = 24;       // always with 64-bit sizes

inline constexpr std::uint32_t kAllOnes32 = 0xFFFFFFFF;
// Values from this one up do not fit a 32-bit field and go to Zip64.
inline constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFF;
// More entries, or a directory offset or size above kZip64Threshold - 1,
// need the Zip64 end records.
inline constexpr std::uint64_t kMaxEntriesWithoutZip64 = 0xFFFE;
inline constexpr std::uint16_t kAllOnes16 = 0xFFFF;

// Local file header (30 bytes, then name and extra).
namespace local {
inline constexpr std::size_t kSize = 30;
inline constexpr std::size_t kFlags = 6;
inline constexpr std::size_t kMethod = 8;
inline constexpr std::size_t kDosTime = 10;
inline constexpr std::size_t kDosDate = 12;
inline constexpr std::size_t kCrc32 = 14;
inline constexpr std::size_t kCompressedSize = 18;
inline constexpr std::size_t kUncompressedSize = 22;
inline constexpr std::size_t kNameLength = 26;
inline constexpr std::size_t kExtraLength = 28;
}  // namespace local

// Central directory file header (46 bytes, then name, extra, comment).
namespace central {
inline constexpr std::size_t kSize = 46;
inline constexpr std::size_t kVersionMadeBy = 4;  // low byte: version, high byte: host
inline constexpr std::size_t kHostSystem = 5;
inline constexpr std::size_t kVersionNeeded = 6;
inline constexpr std::size_t kFlags = 8;
inline constexpr std::size_t kMethod = 10;
inline constexpr std::size_t kDosTime = 12;
inline constexpr std::size_t kDosDate = 14;
inline constexpr std::size_t kCrc32 = 16;
inline constexpr std::size_t kCompressedSize = 20;
inline constexpr std::size_t kUncompressedSize = 24;
inline constexpr std::size_t kNameLength = 28;
inline constexpr std::size_t kExtraLength = 30;
inline constexpr std::size_t kCommentLength = 32;
inline constexpr std::size_t kDiskNumber = 34;
inline constexpr std::size_t kExternalAttributes = 38;
inline constexpr std::size_t kLocalHeaderOffset = 42;
}  // namespace central

// End of central directory record (22 bytes, then the comment).
namespace eocd {
inline constexpr std::size_t kSize = 22;
inline constexpr std::size_t kCentralDirectoryDisk = 6;
inline constexpr std::size_t kTotalEntries = 10;
inline constexpr std::size_t kCentralDirectorySize = 12;
inline constexpr std::size_t kCentralDirectoryOffset = 16;
inline constexpr std::size_t kCommentLength = 20;
inline constexpr std::size_t kMaxComment = 65535;
}  // namespace eocd

// Zip64 end of central directory locator (20 bytes, right before the end record).
namespace zip64_locator {
inline constexpr std::size_t kSize = 20;
inline constexpr std::size_t kRecordOffset = 8;
}  // namespace zip64_locator

// Zip64 end of central directory record (the first 56 bytes are read).
namespace zip64_eocd {
inline constexpr std::size_t kReadSize = 56;
inline constexpr std::size_t kSize = 56;        // as written: no extensible data
inline constexpr std::size_t kRestSize = 44;    // the record after its size field
inline constexpr std::size_t kCentralDirectoryDisk = 20;
inline constexpr std::size_t kTotalEntries = 32;
inline constexpr std::size_t kCentralDirectorySize = 40;
inline constexpr std::size_t kCentralDirectoryOffset = 48;
}  // namespace zip64_eocd

// The byte a ZipCrypto header must end with once decrypted: the high byte of
// the DOS modification time when flag bit 3 (sizes and CRC in a data
// descriptor) is set, else the high byte of the CRC-32.
inline std::uint8_t zip_crypto_check_byte(std::uint16_t flags, std::uint32_t crc32, std::uint16_t dos_time) noexcept {
    if (flags & kFlagDataDescriptor) return static_cast<std::uint8_t>(dos_time >> 8);
    return static_cast<std::uint8_t>(crc32 >> 24);
}

}  // namespace varmo::zip
