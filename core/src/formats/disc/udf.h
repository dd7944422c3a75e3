// udf.h - the UDF reader: anchor, volume descriptor sequence, partition maps
// (plain, sparable read as plain, metadata), the file set and its tree.
//
// Only 2048-byte logical blocks are read. Virtual partitions (VAT) and
// unknown maps are refused with UnsupportedMethod; every other failure is
// Corrupt, and any failure lets the opener fall back to the ISO 9660 trees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "formats/disc/disc_image.h"

namespace varmo::disc {

// Lists the file set of a UDF image (method "UDF"); UnsupportedFormat when
// the image has no UDF anchor, UnsupportedMethod "UDF logical block size N"
// for a volume of other than 2048-byte blocks (its anchor is found at
// sector 256 of 512, 1024 or 4096 bytes too).
Result<DiscImage> read_udf_image(const SourceReader& source);

// OSTA compressed Unicode: id 8/254 one byte per character, 16/255 UTF-16BE;
// any other id gives empty text. `lossy`, when given, is set to whether a
// lone surrogate became U+FFFD.
std::string decode_cs0(std::span<const std::uint8_t> bytes, bool* lossy = nullptr);

// A dstring field (length in its last byte); nothing when the length does
// not fit or the text is empty after trailing NUL and spaces.
std::optional<std::string> decode_dstring(std::span<const std::uint8_t> field);

// A 12-byte timestamp in Unix seconds; a local-time stamp (type 1) with a
// zone within a day is moved to UTC, other zones are ignored.
std::optional<std::int64_t> udf_time(std::span<const std::uint8_t> stamp);

// Whether a descriptor tag's checksum holds (bytes 0-3 and 5-15 sum to byte 4).
bool udf_tag_ok(std::span<const std::uint8_t> bytes);

}  // namespace varmo::disc
