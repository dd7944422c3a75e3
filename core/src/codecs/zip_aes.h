// zip_aes.h - WinZip AES encryption of ZIP entries (AE-1 and AE-2).
//
// Entry data = salt (8, 12 or 16 bytes for AES-128, -192, -256), a 2-byte
// password verifier, the ciphertext (as long as the plaintext), and a 10-byte
// authentication code. PBKDF2-HMAC-SHA1 with 1000 iterations turns password
// and salt into the AES key, an HMAC-SHA1 key of the same length and the
// verifier; the data is AES in counter mode with a little-endian 128-bit
// counter starting at 1; the code is HMAC-SHA1 over the ciphertext cut to 10
// bytes. AE-1 and AE-2 encrypt identically (AE-2 only drops the CRC-32,
// which is the container's business).
//
// The decrypting side is a Reader over the raw entry data that checks the
// verifier when opened and the authentication code at the end of the data;
// the encrypting side is ZipAesEncryptor (in place) and a Writer adapter.
// Cryptography is OpenSSL 3 libcrypto; no password is kept after the keys are
// derived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "varmo/error.h"
#include "varmo/io.h"

namespace varmo::codecs {

// The key-strength byte of the 0x9901 extra field.
enum class AesStrength : std::uint8_t { Aes128 = 1, Aes192 = 2, Aes256 = 3 };

inline constexpr std::size_t kZipAesVerifierSize = 2;
inline constexpr std::size_t kZipAesMacSize = 10;
inline constexpr unsigned kZipAesIterations = 1000;

// The strength named by an extra-field byte, or nothing for other values.
std::optional<AesStrength> aes_strength_from_field(std::uint8_t value) noexcept;
std::size_t zip_aes_salt_size(AesStrength s) noexcept;  // 8, 12, 16
std::size_t zip_aes_key_size(AesStrength s) noexcept;   // 16, 24, 32
// Salt, verifier and authentication code: what encryption adds to the data.
inline std::size_t zip_aes_overhead(AesStrength s) noexcept {
    return zip_aes_salt_size(s) + kZipAesVerifierSize + kZipAesMacSize;
}

struct ZipAesState;  // OpenSSL contexts and the counter; private

// Decrypts entry data read from `inner`, which must end exactly where the
// entry's data ends (the last 10 bytes are the authentication code).
class ZipAesReader final : public Reader {
public:
    // Reads salt and verifier and derives the keys. Fails with WrongPassword
    // when the verifier differs, Corrupt "encrypted data is cut off" when the
    // data is shorter than salt and verifier, Io for errors of `inner`, and
    // Other when the cryptographic library fails.
    static Result<std::unique_ptr<ZipAesReader>> open(std::unique_ptr<Reader> inner,
                                                      std::span<const std::uint8_t> password,
                                                      AesStrength strength);
    ~ZipAesReader() override;

    // Plaintext bytes. Reaching the end checks the authentication code: a
    // mismatch fails with InvalidData "WinZip AES checksum mismatch (the
    // data or its authentication code is damaged)", data shorter than the
    // code with InvalidData "WinZip AES data is cut off". Errors are sticky.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

    // Reads (and discards) whatever the caller's decompressor left unread
    // and checks the authentication code. A decompressor may stop before the
    // end of the encrypted data; call this after it has finished.
    IoResult<void> finish();

    bool authenticated() const noexcept { return authenticated_; }

private:
    ZipAesReader(std::unique_ptr<Reader> inner, std::unique_ptr<ZipAesState> state);

    std::unique_ptr<Reader> inner_;
    std::unique_ptr<ZipAesState> state_;
    // Ciphertext read ahead from `inner`: the last kZipAesMacSize bytes held
    // back may turn out to be the authentication code.
    std::vector<std::uint8_t> held_;
    std::size_t held_len_ = 0;
    bool inner_end_ = false;
    bool authenticated_ = false;
    std::optional<IoError> failed_;
};

// Encrypts one entry: header() (salt and verifier) comes first in the
// entry's data, then every byte passed through encrypt(), then finish().
class ZipAesEncryptor {
public:
    // A fresh random salt from the system's secure random source.
    static Result<ZipAesEncryptor> create(std::span<const std::uint8_t> password,
                                          AesStrength strength = AesStrength::Aes256);
    // A given salt (zip_aes_salt_size(strength) bytes), for reproducible data.
    static Result<ZipAesEncryptor> create_with_salt(std::span<const std::uint8_t> password, AesStrength strength,
                                                    std::span<const std::uint8_t> salt);

    ZipAesEncryptor(ZipAesEncryptor&&) noexcept;
    ZipAesEncryptor& operator=(ZipAesEncryptor&&) noexcept;
    ~ZipAesEncryptor();

    AesStrength strength() const noexcept { return strength_; }
    // Salt followed by the password verifier.
    std::span<const std::uint8_t> header() const noexcept { return header_; }

    // Encrypts in place and feeds the ciphertext to the authentication code.
    // Splitting the data into calls of any sizes gives the same result.
    IoResult<void> encrypt(std::span<std::uint8_t> data);

    // The 10-byte authentication code over all ciphertext; call once.
    IoResult<std::array<std::uint8_t, kZipAesMacSize>> finish();

private:
    ZipAesEncryptor(AesStrength strength, std::unique_ptr<ZipAesState> state, std::vector<std::uint8_t> header);

    AesStrength strength_;
    std::unique_ptr<ZipAesState> state_;
    std::vector<std::uint8_t> header_;
};

// A Writer that encrypts on the way to `out` (borrowed; it must outlive the
// adapter): header before the first data (or in finish() for an empty
// entry), then ciphertext; finish() appends the authentication code and must
// be called once after the last write.
class ZipAesEncryptWriter final : public Writer {
public:
    ZipAesEncryptWriter(Writer& out, ZipAesEncryptor encryptor) : out_(out), encryptor_(std::move(encryptor)) {}

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    IoResult<void> flush() override { return out_.flush(); }
    IoResult<void> finish();

    // Bytes written to `out`: header, ciphertext and (after finish) the code.
    std::uint64_t written() const noexcept { return written_; }

private:
    IoResult<void> write_header();

    Writer& out_;
    ZipAesEncryptor encryptor_;
    bool header_done_ = false;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace varmo::codecs
