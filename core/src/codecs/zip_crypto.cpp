// zip_crypto.cpp - traditional PKWARE ZIP encryption.
//
// The cipher's key update uses the CRC-32 of one byte, so a private CRC table
// (reflected polynomial 0xEDB88320, the ZIP one) lives here; the cipher's
// state is a dozen bytes and is copied freely.

#include "codecs/zip_crypto.h"

#include <openssl/rand.h>

#include <algorithm>

namespace varmo::codecs {
namespace {

constexpr std::uint32_t kKey0Init = 0x12345678;
constexpr std::uint32_t kKey1Init = 0x23456789;
constexpr std::uint32_t kKey2Init = 0x34567890;
constexpr std::uint32_t kKey1Multiplier = 134775813;
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;

// Built at compile time: entry i is byte i after eight shift-and-xor steps with the polynomial, so
// crc_step handles a whole byte with one lookup.
struct CrcTable {
    std::array<std::uint32_t, 256> t{};
    constexpr CrcTable() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

// One step of the (un-inverted) CRC-32 register, as the key update uses it.
constexpr std::uint32_t crc_step(std::uint32_t crc, std::uint8_t b) {
    return kCrc.t[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

}  // namespace

// ---------------------------------------------------------------------------
// Cipher
// ---------------------------------------------------------------------------

ZipCryptoCipher::ZipCryptoCipher(std::span<const std::uint8_t> password) noexcept
    : key0_(kKey0Init), key1_(kKey1Init), key2_(kKey2Init) {
    // Password bytes go through the same update as plaintext, so the keys after construction
    // depend on every password byte in order.
    for (auto b : password) update(b);
}

// The three words form a chain: key1 uses the already updated key0 and key2 the updated key1, so
// the order of these statements is part of the cipher.
void ZipCryptoCipher::update(std::uint8_t plain) noexcept {
    key0_ = crc_step(key0_, plain);
    key1_ = (key1_ + (key0_ & 0xFF)) * kKey1Multiplier + 1;
    key2_ = crc_step(key2_, static_cast<std::uint8_t>(key1_ >> 24));
}

// Each keystream byte depends only on the low 16 bits of key2, with bit 1 forced on, multiplied by
// itself xor 1; bits 8 to 15 of the product are used. For example, low bits 0x0000 give t = 2 and
// 2 * 3 = 6, so the byte is 0.
std::uint8_t ZipCryptoCipher::keystream_byte() const noexcept {
    const std::uint32_t t = (key2_ | 2) & 0xFFFF;
    return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
}

// The keys are updated with the recovered plaintext, so bytes must be processed in order;
// splitting the data into calls of any sizes gives the same result.
void ZipCryptoCipher::decrypt(std::span<std::uint8_t> data) noexcept {
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(b ^ keystream_byte());
        update(b);
    }
}

void ZipCryptoCipher::encrypt(std::span<std::uint8_t> data) noexcept {
    for (auto& b : data) {
        // The plaintext is kept before b is overwritten because update needs the plaintext, which
        // keeps encrypt and decrypt in step.
        const std::uint8_t plain = b;
        b = static_cast<std::uint8_t>(plain ^ keystream_byte());
        update(plain);
    }
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

Result<std::unique_ptr<ZipCryptoReader>> ZipCryptoReader::open(std::unique_ptr<Reader> inner,
                                                               std::span<const std::uint8_t> password,
                                                               std::uint8_t check_byte) {
    std::array<std::uint8_t, kZipCryptoHeaderSize> header{};
    if (auto r = inner->read_exact(header); !r) {
        // A short read means the data ends inside the 12-byte header; any other failure passes on
        // as an I/O error.
        if (r.error().kind == IoErrorKind::UnexpectedEof) return ArchiveError::corrupt("encrypted data is cut off");
        return ArchiveError::io(std::move(r).error());
    }
    ZipCryptoCipher cipher(password);
    // Decrypting the header also moves the keys past it, so the reader's cipher starts at the
    // first data byte.
    cipher.decrypt(header);
    // Only the last byte is checked; the other 11 are random.
    if (header.back() != check_byte) return ArchiveError::wrong_password();
    return std::unique_ptr<ZipCryptoReader>(new ZipCryptoReader(std::move(inner), cipher));
}

IoResult<std::size_t> ZipCryptoReader::read(std::span<std::uint8_t> buf) {
    // Only the n bytes actually read are decrypted, so the keys advance by exactly the bytes
    // returned.
    VARMO_TRY_ASSIGN(std::size_t n, inner_->read(buf));
    cipher_.decrypt(buf.first(n));
    return n;
}

// ---------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------

Result<ZipCryptoEncryptor> ZipCryptoEncryptor::create(std::span<const std::uint8_t> password,
                                                      std::uint8_t check_byte) {
    ZipCryptoEncryptor e{ZipCryptoCipher(password)};
    // The 11 random bytes and the check byte are encrypted in one pass, which leaves the cipher
    // positioned for the entry data.
    if (RAND_bytes(e.header_.data(), static_cast<int>(kZipCryptoHeaderSize - 1)) != 1)
        return ArchiveError::other("no secure random bytes available");
    e.header_.back() = check_byte;
    e.cipher_.encrypt(e.header_);
    return e;
}

IoResult<void> ZipCryptoWriter::write_header() {
    // Both write and finish call this, so the header goes out once; if writing it fails, the flag
    // stays false and a later call writes the same stored bytes again.
    if (header_done_) return {};
    VARMO_TRY(out_.write_all(encryptor_.header()));
    header_done_ = true;
    written_ += kZipCryptoHeaderSize;
    return {};
}

IoResult<std::size_t> ZipCryptoWriter::write(std::span<const std::uint8_t> buf) {
    // An empty write returns before the header, so an entry with no data gets its header only from
    // finish.
    if (buf.empty()) return std::size_t{0};
    VARMO_TRY(write_header());
    // Each byte is encrypted exactly once, so the whole chunk is written
    // before it is reported as taken.
    const std::size_t n = std::min(buf.size(), scratch_.size());
    // buf is const and encryption works in place, so bytes are copied into scratch. At most 4096
    // bytes are taken per call: a 10000-byte write returns 4096.
    std::copy_n(buf.begin(), n, scratch_.begin());
    encryptor_.encrypt(std::span(scratch_.data(), n));
    VARMO_TRY(out_.write_all(std::span(scratch_.data(), n)));
    written_ += n;
    return n;
}

IoResult<void> ZipCryptoWriter::finish() {
    // This format adds nothing after the data, so finish only makes sure the header is out and
    // then flushes.
    VARMO_TRY(write_header());
    return out_.flush();
}

}  // namespace varmo::codecs
