// seven_zip_aes.h - the 7z AES-256 coder (method 06 F1 07 01).
//
// The key is SHA-256 over 2^cycles repetitions of (salt, password as UTF-16LE,
// 64-bit little-endian round number); the data is AES-256 in CBC mode with a
// 16-byte IV (the stored IV bytes, zero-padded). The coder's properties hold
// the cycle count and the sizes and bytes of salt and IV. Encrypted data is a
// whole number of 16-byte blocks; the encrypter pads the last block with
// zeros and the 7z folder records the unpadded size. There is no password
// check: a wrong password shows as a CRC mismatch or a decoding error further
// down the folder.
//
// The round count comes from the archive, so it is capped at 2^24 (what 7z
// writers use: 2^19 by default); more fails as an unsupported method rather
// than hanging the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "varmo/error.h"
#include "varmo/io.h"

namespace varmo::codecs {

inline constexpr std::size_t kSevenZipAesKeySize = 32;
inline constexpr std::size_t kSevenZipAesBlockSize = 16;
inline constexpr unsigned kSevenZipAesMaxCyclesPower = 24;
inline constexpr unsigned kSevenZipAesDefaultCyclesPower = 19;
// This cycle count means "no hashing": the key is salt and password, cut
// or zero-padded to 32 bytes.
inline constexpr unsigned kSevenZipAesRawKeyCycles = 0x3F;

struct SevenZipAesProps {
    unsigned cycles_power = kSevenZipAesDefaultCyclesPower;
    std::vector<std::uint8_t> salt;  // 0 to 16 bytes
    std::vector<std::uint8_t> iv;    // 0 to 16 bytes
};

using SevenZipAesKey = std::array<std::uint8_t, kSevenZipAesKeySize>;

// Reads the coder properties. Corrupt "invalid 7z AES properties" when they
// are malformed; UnsupportedMethod "7z AES with 2^N key rounds" when the
// round count is above the cap.
Result<SevenZipAesProps> parse_seven_zip_aes_props(std::span<const std::uint8_t> props);

// Fresh properties for a writer: a random 16-byte IV and a random salt of
// `salt_size` bytes (at most 16) from the system's secure random source.
// Other when no random bytes are available.
Result<SevenZipAesProps> random_seven_zip_aes_props(unsigned cycles_power = kSevenZipAesDefaultCyclesPower,
                                                    std::size_t salt_size = 16);

// The properties as a 7z writer stores them.
std::vector<std::uint8_t> encode_seven_zip_aes_props(const SevenZipAesProps& props);

// The password as 7z hashes it: UTF-16LE of the UTF-8 text (bytes that are not
// UTF-8 count as U+FFFD).
std::vector<std::uint8_t> seven_zip_password(std::string_view utf8);

// Derives the AES key; Other when the cryptographic library fails.
Result<SevenZipAesKey> derive_seven_zip_aes_key(std::span<const std::uint8_t> password_utf16le,
                                                const SevenZipAesProps& props);

// Decrypts whole blocks read from `inner`. Data that does not end on a block
// boundary fails with InvalidData "7z AES data is not a whole number of
// blocks". The caller cuts the output to the folder's recorded size.
class SevenZipAesReader final : public Reader {
public:
    static Result<std::unique_ptr<SevenZipAesReader>> open(std::unique_ptr<Reader> inner, const SevenZipAesKey& key,
                                                           std::span<const std::uint8_t> iv);
    ~SevenZipAesReader() override;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

    struct Impl;

private:
    explicit SevenZipAesReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Encrypts into `out` (borrowed; it must outlive the writer); finish() pads
// the last block with zeros and must be called once after the last write.
class SevenZipAesEncryptWriter final : public Writer {
public:
    static Result<std::unique_ptr<SevenZipAesEncryptWriter>> create(Writer& out, const SevenZipAesKey& key,
                                                                    std::span<const std::uint8_t> iv);
    ~SevenZipAesEncryptWriter() override;

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    IoResult<void> flush() override;
    IoResult<void> finish();

    // Bytes written to `out` so far (a multiple of 16).
    std::uint64_t written() const noexcept;

    struct Impl;

private:
    explicit SevenZipAesEncryptWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varmo::codecs
