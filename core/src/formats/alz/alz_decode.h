// alz_decode.h - the data of one ALZ entry: the password check and the
// decoding by method (stored, raw DEFLATE, and ALZ's own bzip2 framing).
//
// ALZ's bzip2 keeps libbz2's blocks but replaces the stream framing: each
// block body is preceded by a 32-bit "DLZ\1" marker at any bit position and
// has lost its block magic and CRC. Block ends are therefore found by a
// bit-level search; each block is rebuilt as a one-block "BZh9" stream with
// zero CRCs and handed to libbz2, whose CRC complaint after a fully decoded
// block is expected and ignored (the entry's own CRC-32 is the check).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/zip_crypto.h"
#include "formats/alz/alz_archive.h"
#include "varmo/io.h"

namespace varmo {

inline constexpr std::size_t kAlzPiece = 32768;
inline constexpr std::uint64_t kAlzMaxBzip2Input = std::uint64_t{256} << 20;
inline constexpr std::uint32_t kAlzBlockMarker = 0x444C5A01;  // "DLZ\1"
inline constexpr std::uint32_t kAlzEndMarker = 0x444C5A02;    // "DLZ\2"
inline constexpr std::uint32_t kAlzMaxBoundaryAttempts = 4096;

// The password as ALZ tools wrote it: EUC-KR (CP949), with characters
// outside it as "&#N;" (decimal).
std::string alz_password_bytes(std::string_view utf8_password);

// The cipher of an encrypted entry positioned after its 12-byte header;
// nothing for an entry that is not encrypted. PasswordNotSet without a
// password or header, InvalidPassword when the check byte differs (the high
// byte of the DOS time with flags bit 3, else of the CRC-32).
AlzResult<std::optional<codecs::ZipCryptoCipher>> prepare_alz_keys(const AlzEntry& entry,
                                                                    const std::optional<std::string>& password);

// Decodes one entry from `source` (positioned at its data, limited to its
// compressed size) into `out`, never writing more than `declared` bytes, and
// returns the CRC-32 of what was written.
AlzResult<std::uint32_t> decode_alz_entry(Reader& source, Writer& out, const AlzEntry& entry, std::uint64_t declared,
                                          std::optional<codecs::ZipCryptoCipher>& keys);

// The ALZ bzip2 body in memory (already decrypted), for tests and fuzzing.
AlzResult<std::uint32_t> decode_alz_bzip2(std::span<const std::uint8_t> data, Writer& out, std::uint64_t declared);

// Exposed for tests: one block body (bits [begin, end) of `data`) rebuilt as
// a "BZh9" stream with zero CRCs.
std::vector<std::uint8_t> rebuild_bzip2_block(std::span<const std::uint8_t> data, std::uint64_t begin,
                                              std::uint64_t end);

}  // namespace varmo
