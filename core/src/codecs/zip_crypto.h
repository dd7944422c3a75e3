// zip_crypto.h - traditional PKWARE ZIP encryption ("ZipCrypto").
//
// A stream cipher keyed by three 32-bit words that the password and then
// every plaintext byte update. Encrypted entry data starts with a 12-byte
// header: 11 random bytes and a check byte, all encrypted (which byte the
// container chooses: see zip_crypto_check_byte in formats/zip). The check byte is
// the only password test the format has (1 in 256 wrong passwords pass it);
// the entry's CRC-32 is the real check and belongs to the container.
//
// The decrypting side is a Reader over the raw entry data (header included);
// the encrypting side is an encryptor that works in place plus a Writer
// adapter for streamed entries. The password is used as the given bytes and
// never kept beyond the key words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "varmo/error.h"
#include "varmo/io.h"

namespace varmo::codecs {

inline constexpr std::size_t kZipCryptoHeaderSize = 12;

// The three key words and their update rule.
class ZipCryptoCipher {
public:
    explicit ZipCryptoCipher(std::span<const std::uint8_t> password) noexcept;
    void decrypt(std::span<std::uint8_t> data) noexcept;
    void encrypt(std::span<std::uint8_t> data) noexcept;

private:
    std::uint8_t keystream_byte() const noexcept;
    void update(std::uint8_t plain) noexcept;

    std::uint32_t key0_;
    std::uint32_t key1_;
    std::uint32_t key2_;
};

// Decrypts entry data read from `inner` (the 12-byte header first).
class ZipCryptoReader final : public Reader {
public:
    // Reads and decrypts the header. Fails with WrongPassword when its last
    // byte is not `check_byte`, Corrupt "encrypted data is cut off" when the
    // data is shorter than the header, and Io for errors of `inner`.
    static Result<std::unique_ptr<ZipCryptoReader>> open(std::unique_ptr<Reader> inner,
                                                         std::span<const std::uint8_t> password,
                                                         std::uint8_t check_byte);

    // Decrypted bytes; errors of the inner reader pass unchanged.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    ZipCryptoReader(std::unique_ptr<Reader> inner, ZipCryptoCipher cipher)
        : inner_(std::move(inner)), cipher_(cipher) {}

    std::unique_ptr<Reader> inner_;
    ZipCryptoCipher cipher_;
};

// Encrypts one entry: header() comes first in the entry's data, then every
// byte passed through encrypt(), in order.
class ZipCryptoEncryptor {
public:
    // Draws the 11 random header bytes from the system's secure random
    // source; fails with Other when it is unavailable.
    static Result<ZipCryptoEncryptor> create(std::span<const std::uint8_t> password, std::uint8_t check_byte);

    const std::array<std::uint8_t, kZipCryptoHeaderSize>& header() const noexcept { return header_; }
    void encrypt(std::span<std::uint8_t> data) noexcept { cipher_.encrypt(data); }

private:
    explicit ZipCryptoEncryptor(ZipCryptoCipher c) : cipher_(c) {}

    ZipCryptoCipher cipher_;
    std::array<std::uint8_t, kZipCryptoHeaderSize> header_{};
};

// A Writer that encrypts on the way to `out` (borrowed; it must outlive the
// adapter). The header is written before the first data, or by finish() for
// an empty entry; finish() must be called once after the last write.
class ZipCryptoWriter final : public Writer {
public:
    ZipCryptoWriter(Writer& out, ZipCryptoEncryptor encryptor) : out_(out), encryptor_(std::move(encryptor)) {}

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    IoResult<void> flush() override { return out_.flush(); }
    IoResult<void> finish();

    // Bytes written to `out`, header included.
    std::uint64_t written() const noexcept { return written_; }

private:
    IoResult<void> write_header();

    Writer& out_;
    ZipCryptoEncryptor encryptor_;
    bool header_done_ = false;
    std::uint64_t written_ = 0;
    std::array<std::uint8_t, 4096> scratch_{};
};

}  // namespace varmo::codecs
