// egg_cipher.cpp - ZipCrypto, AES-CTR and LEA-CTR for EGG entries, and the
// HMAC-SHA1 check. The LEA block cipher itself is codecs/lea.
//
// AES and LEA run in counter mode, so only the encryption direction of the
// block cipher is needed. The keystream is made 256 blocks at a time: the
// counter blocks are laid out, then encrypted in one call (AES through
// OpenSSL's ECB, so AES-NI is used where present). OpenSSL's own CTR mode
// counts big-endian, while EGG's AES counts little-endian, hence the
// counters are built here. PBKDF2 and HMAC are OpenSSL 3.
#include "formats/egg/egg_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>

#include "codecs/lea.h"
#include "codecs/zip_crypto.h"
#include "formats/byte_view.h"

namespace varmo {

// ---- Counter mode --------------------------------------------------------------------

namespace {

constexpr std::size_t kBlock = 16;
// At 256 blocks of 16 bytes, each refill makes 4096 keystream bytes; decrypting 10000 bytes from a
// fresh state refills at byte 0, 4096 and 8192.
constexpr std::size_t kBatchBlocks = 256;

// Counter mode over a block function; the keystream is made a batch at a time.
class CtrDecryptor : public Decryptor {
public:
    // Each byte is XORed with the next unused keystream byte. Because pos_ carries over between
    // calls, splitting the input into pieces of any size gives the same output as one call.
    // stream_len_ starts at 0, so the first call always refills.
    void decrypt(std::span<std::uint8_t> bytes) override {
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (pos_ == stream_len_) refill();
            const std::size_t n = std::min(bytes.size() - i, stream_len_ - pos_);
            for (std::size_t k = 0; k < n; ++k) bytes[i + k] ^= stream_[pos_ + k];
            pos_ += n;
            i += n;
        }
    }

protected:
    // little_endian picks which end of the 16-byte counter the carry starts from: AES uses true,
    // LEA uses false.
    explicit CtrDecryptor(bool little_endian) : little_endian_(little_endian) {}
    // Subclasses encrypt `count` contiguous 16-byte blocks in place; refill relies on the output
    // replacing the counter blocks.
    virtual void encrypt_blocks(std::uint8_t* blocks, std::size_t count) = 0;
    // Holds the next counter value to lay out. It starts all zero, and a subclass constructor may
    // set the start value before the first refill.
    std::array<std::uint8_t, kBlock> counter_{};

private:
    // Adds one to the 128-bit counter, stopping at the first byte that does not wrap to 0.
    // Little-endian {FF,00,...} becomes {00,01,...}; big-endian carries from byte 15 downward. A
    // counter of all FF wraps to all zero.
    void increment() {
        if (little_endian_) {
            for (std::size_t b = 0; b < kBlock && ++counter_[b] == 0; ++b) {
            }
        } else {
            for (std::size_t b = kBlock; b-- > 0 && ++counter_[b] == 0;) {
            }
        }
    }
    // Lays out 256 consecutive counter values, then encrypts them in one call. counter_ ends 256
    // past where it began, so the next batch continues the sequence without a gap.
    void refill() {
        for (std::size_t b = 0; b < kBatchBlocks; ++b) {
            std::memcpy(stream_.data() + b * kBlock, counter_.data(), kBlock);
            increment();
        }
        encrypt_blocks(stream_.data(), kBatchBlocks);
        stream_len_ = stream_.size();
        pos_ = 0;
    }

    bool little_endian_;
    std::array<std::uint8_t, kBlock * kBatchBlocks> stream_{};
    // Stays 0 until the first refill, and is the full buffer size after each one.
    std::size_t stream_len_ = 0;
    // Index of the next unused keystream byte in stream_; decrypt treats pos_ == stream_len_ as
    // "refill needed".
    std::size_t pos_ = 0;
};

// AES in counter mode, with the counter counting little-endian from 1.
class AesCtr final : public CtrDecryptor {
public:
    // A 16-byte key selects AES-128 and any other length AES-256. Padding is turned off so
    // EncryptUpdate turns each whole 16-byte block into exactly 16 output bytes in place.
    explicit AesCtr(std::span<const std::uint8_t> key) : CtrDecryptor(true) {
        counter_[0] = 1;
        ctx_ = EVP_CIPHER_CTX_new();
        const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
        // ok_ records whether both context creation and key setup succeeded; make_aes_ctr returns
        // null when it is false.
        ok_ = ctx_ != nullptr && EVP_EncryptInit_ex(ctx_, cipher, nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    }
    // The object owns the OpenSSL context and frees it here, so copying is deleted to keep a
    // single owner.
    ~AesCtr() override { EVP_CIPHER_CTX_free(ctx_); }
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    // ECB over the batch encrypts each counter block independently, which is exactly the keystream
    // that counter mode needs.
    void encrypt_blocks(std::uint8_t* blocks, std::size_t count) override {
        int len = 0;
        if (!ok_ || EVP_EncryptUpdate(ctx_, blocks, &len, blocks, static_cast<int>(count * kBlock)) != 1)
            std::memset(blocks, 0, count * kBlock);  // never reached with a working library
    }
    EVP_CIPHER_CTX* ctx_ = nullptr;
    bool ok_ = false;
};

// LEA in counter mode; counter_ is left at zero, so the big-endian counter starts at 0.
class LeaCtr final : public CtrDecryptor {
public:
    explicit LeaCtr(std::span<const std::uint8_t> key) : CtrDecryptor(false), lea_(key) {}

private:
    // Encrypts the batch block by block, in place, with the codecs::Lea instance built from the
    // key.
    void encrypt_blocks(std::uint8_t* blocks, std::size_t count) override {
        for (std::size_t b = 0; b < count; ++b) lea_.encrypt_block(blocks + b * kBlock, blocks + b * kBlock);
    }
    codecs::Lea lea_;
};

// Wraps a ZipCrypto cipher whose state make_decryptor has already advanced past the encryption
// header, so the entry's data continues that same keystream.
class ZipCryptoDecryptor final : public Decryptor {
public:
    explicit ZipCryptoDecryptor(codecs::ZipCryptoCipher c) : cipher_(c) {}
    void decrypt(std::span<std::uint8_t> bytes) override { cipher_.decrypt(bytes); }

private:
    codecs::ZipCryptoCipher cipher_;
};

// A ZipCrypto record needs at least 16 bytes: the encryption header and, at index 15, the byte the
// decrypted header's last byte must equal.
constexpr std::size_t kZipCryptoData = 16;
constexpr std::size_t kZipCryptoCheckAt = 15;
// The AES and LEA verifier is 2 bytes and sits right after the salt.
constexpr std::size_t kVerifierSize = 2;
// Keys come from PBKDF2-HMAC-SHA1 with 1000 iterations over the salt.
constexpr int kPbkdf2Iterations = 1000;
// HMAC-SHA1 yields 20 bytes, of which only the first kEggMacSize are compared.
constexpr std::size_t kSha1Size = 20;

}  // namespace

// Returns null when the OpenSSL context could not be set up; make_decryptor turns that into an Io
// error.
std::unique_ptr<Decryptor> make_aes_ctr(std::span<const std::uint8_t> key) {
    auto d = std::make_unique<AesCtr>(key);
    if (!d->ok()) return nullptr;
    return d;
}

std::unique_ptr<Decryptor> make_lea_ctr(std::span<const std::uint8_t> key) { return std::make_unique<LeaCtr>(key); }

// An absent record yields an empty optional and no error. Otherwise the password is checked before
// any cipher is handed out, so a wrong password fails here and not later as a CRC error.
EggResult<std::optional<EntryCipher>> make_decryptor(const EggEntry& entry, const std::optional<std::string>& password) {
    if (!entry.encryption) return std::optional<EntryCipher>();
    if (!password) return EggError::make(EggError::Kind::PasswordNotSet);
    const std::vector<std::uint8_t>& data = entry.encryption->data;
    // The password bytes are taken as stored in the string, with no conversion.
    const auto pass = std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size());
    std::size_t salt = 0;
    std::size_t key = 0;
    bool lea = false;
    switch (entry.encryption->kind) {
    case static_cast<std::uint8_t>(EggEncryptionKind::ZipCrypto): {
        if (data.size() < kZipCryptoData) return EggError::make(EggError::Kind::Corrupted);
        codecs::ZipCryptoCipher cipher(pass);
        std::array<std::uint8_t, codecs::kZipCryptoHeaderSize> header{};
        // The first kZipCryptoHeaderSize bytes are decrypted with a fresh cipher; the cipher keeps
        // its state, so the copy made below continues right after the header.
        std::copy_n(data.begin(), header.size(), header.begin());
        cipher.decrypt(header);
        if (header.back() != data[kZipCryptoCheckAt]) return EggError::make(EggError::Kind::InvalidPassword);
        EntryCipher out;
        out.decryptor = std::make_unique<ZipCryptoDecryptor>(cipher);
        return std::optional<EntryCipher>(std::move(out));
    }
    // 128-bit kinds use an 8-byte salt and 16-byte keys; 256-bit kinds use a 16-byte salt and
    // 32-byte keys.
    case static_cast<std::uint8_t>(EggEncryptionKind::Aes128): salt = 8, key = 16; break;
    case static_cast<std::uint8_t>(EggEncryptionKind::Aes256): salt = 16, key = 32; break;
    case static_cast<std::uint8_t>(EggEncryptionKind::Lea128): salt = 8, key = 16, lea = true; break;
    case static_cast<std::uint8_t>(EggEncryptionKind::Lea256): salt = 16, key = 32, lea = true; break;
    default: return EggError::number(EggError::Kind::UnsupportedEncryption, entry.encryption->kind);
    }
    // The record must hold at least the salt and the verifier; the HMAC code after them is
    // optional.
    if (data.size() < salt + kVerifierSize) return EggError::make(EggError::Kind::Corrupted);
    // The derived bytes are laid out as cipher key, then HMAC key, then the 2-byte verifier. For
    // AES-256 that is 32 + 32 + 2 = 66 bytes.
    std::vector<std::uint8_t> material(2 * key + kVerifierSize);
    const char* pass_text = password->empty() ? "" : password->data();
    if (PKCS5_PBKDF2_HMAC(pass_text, static_cast<int>(password->size()), data.data(), static_cast<int>(salt),
                          kPbkdf2Iterations, EVP_sha1(), static_cast<int>(material.size()), material.data()) != 1)
        return EggError::io(EggError::Kind::Io, IoError::make(IoErrorKind::Other, "key derivation failed"));
    // The last two derived bytes must equal the two record bytes that follow the salt.
    const bool verified = std::equal(material.begin() + static_cast<std::ptrdiff_t>(2 * key), material.end(),
                                     data.begin() + static_cast<std::ptrdiff_t>(salt));
    if (!verified) {
        // Key material is wiped on this early return too.
        OPENSSL_cleanse(material.data(), material.size());
        return EggError::make(EggError::Kind::InvalidPassword);
    }
    EntryCipher out;
    const auto cipher_key = std::span(material).first(key);
    out.decryptor = lea ? make_lea_ctr(cipher_key) : make_aes_ctr(cipher_key);
    // An HMAC check is set up only when the record carries 10 more bytes after the verifier, for
    // example at least 8 + 2 + 10 = 20 bytes for AES-128; shorter records skip authentication.
    if (data.size() >= salt + kVerifierSize + kEggMacSize) {
        HmacCheck check;
        // The second key-length slice of the derived bytes is copied out as the HMAC key, since
        // material is wiped below.
        check.key.assign(material.begin() + static_cast<std::ptrdiff_t>(key),
                         material.begin() + static_cast<std::ptrdiff_t>(2 * key));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(salt + kVerifierSize), kEggMacSize, check.expected.begin());
        out.hmac = std::move(check);
    }
    OPENSSL_cleanse(material.data(), material.size());
    // A null decryptor here can only come from make_aes_ctr failing to set up OpenSSL.
    if (!out.decryptor) return EggError::io(EggError::Kind::Io, IoError::make(IoErrorKind::Other, "AES is unavailable"));
    return std::optional<EntryCipher>(std::move(out));
}

EggResult<void> verify_entry_hmac(SeekableReader& source, const std::vector<EggBlock>& blocks, const HmacCheck& check) {
    // The MAC context holds its own reference to the fetched algorithm, so the algorithm is
    // released as soon as the context exists.
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> guard(ctx, &EVP_MAC_CTX_free);
    // The digest name is a mutable array because OSSL_PARAM_construct_utf8_string takes a
    // non-const char pointer.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx, check.key.data(), check.key.size(), params) != 1)
        return EggError::io(EggError::Kind::Io, IoError::make(IoErrorKind::Other, "HMAC is unavailable"));
    std::vector<std::uint8_t> buf(8192);
    // Hashes the stored (still encrypted) bytes of every block in order, seeking to each block's
    // offset and reading in 8 KiB pieces. This moves the source position, so later readers seek
    // before reading.
    for (const EggBlock& b : blocks) {
        if (auto r = source.seek(SeekFrom::start(b.data_offset)); !r) return EggError::io(EggError::Kind::Io, std::move(r).error());
        std::uint64_t left = b.packed_size;
        while (left > 0) {
            const auto piece = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
            if (auto r = source.read_exact(piece); !r) return EggError::io(EggError::Kind::Io, std::move(r).error());
            EVP_MAC_update(ctx, piece.data(), piece.size());
            left -= piece.size();
        }
    }
    std::array<std::uint8_t, kSha1Size> full{};
    std::size_t len = 0;
    // The full 20-byte digest is computed, but only its first kEggMacSize bytes are compared with
    // the expected code.
    if (EVP_MAC_final(ctx, full.data(), &len, full.size()) != 1 || len != kSha1Size ||
        !std::equal(check.expected.begin(), check.expected.end(), full.begin()))
        return EggError::make(EggError::Kind::HmacMismatch);
    return {};
}

}  // namespace varmo
