// zip_aes.cpp - WinZip AES on OpenSSL 3 libcrypto.
//
// AES runs in ECB mode over a batch of counter blocks at a time (the
// counter is little-endian, which none of OpenSSL's CTR modes offer), and the
// keystream batch carries over between calls, so any split of the data gives
// the same bytes. HMAC-SHA1 goes through the EVP_MAC interface, PBKDF2
// through PKCS5_PBKDF2_HMAC; derived key bytes are wiped after use.

#include "codecs/zip_aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace varmo::codecs {

namespace {

constexpr std::size_t kAesBlockSize = 16;
constexpr std::size_t kKeystreamBlocks = 64;  // 1 KiB of keystream per AES call
constexpr std::size_t kSha1Size = 20;
// One read returns at most this many bytes, which keeps the look-ahead in held_ (sized to this
// plus the authentication code) from overflowing.
constexpr std::size_t kReadChunk = 64 * 1024;
// One write takes at most this many bytes, so scratch_ never grows past it.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Picks the plain AES block function that matches the key size; the counter mode is built on it by
// hand. nullptr only for a value outside the three enumerators.
const EVP_CIPHER* aes_ecb(AesStrength s) {
    switch (s) {
    case AesStrength::Aes128: return EVP_aes_128_ecb();
    case AesStrength::Aes192: return EVP_aes_192_ecb();
    case AesStrength::Aes256: return EVP_aes_256_ecb();
    }
    return nullptr;
}

// Failures in the middle of a stream are IoErrors of kind Other, while failures during setup are
// ArchiveErrors.
IoError crypto_failure(const char* what) {
    return IoError::make(IoErrorKind::Other, std::string("cryptographic library failure: ") + what);
}

}  // namespace

// Maps the strength field 1, 2 or 3 to a key size; any other value gives nullopt, so the caller
// can reject the entry.
std::optional<AesStrength> aes_strength_from_field(std::uint8_t value) noexcept {
    switch (value) {
    case 1: return AesStrength::Aes128;
    case 2: return AesStrength::Aes192;
    case 3: return AesStrength::Aes256;
    default: return std::nullopt;
    }
}

// The salt is half the key size: 8, 12 or 16 bytes.
std::size_t zip_aes_salt_size(AesStrength s) noexcept {
    switch (s) {
    case AesStrength::Aes128: return 8;
    case AesStrength::Aes192: return 12;
    case AesStrength::Aes256: return 16;
    }
    return 16;
}

// derive() asks PBKDF2 for twice this plus the verifier, e.g. 32 + 32 + 2 = 66 bytes for AES-256.
std::size_t zip_aes_key_size(AesStrength s) noexcept {
    switch (s) {
    case AesStrength::Aes128: return 16;
    case AesStrength::Aes192: return 24;
    case AesStrength::Aes256: return 32;
    }
    return 32;
}

// ---------------------------------------------------------------------------
// Shared state: AES key schedule, counter, keystream and HMAC
// ---------------------------------------------------------------------------

struct ZipAesState {
    // cipher holds the AES key schedule and mac the keyed HMAC-SHA1; the destructor frees both.
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    std::array<std::uint8_t, kAesBlockSize> counter{};
    std::array<std::uint8_t, kAesBlockSize * kKeystreamBlocks> keystream{};
    // A position equal to the size means no keystream is left, so the first apply() refills before
    // it XORs.
    std::size_t keystream_pos = kAesBlockSize * kKeystreamBlocks;  // empty at the start
    // Set by the first mac_final() whether or not it succeeds; encryption checks it to refuse data
    // after the code is taken.
    bool mac_finished = false;

    // The counter starts at 1, so the first keystream block is AES of 01 followed by fifteen zero
    // bytes.
    ZipAesState() { counter[0] = 1; }
    ~ZipAesState() {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MAC_CTX_free(mac);
        // The keystream comes from the key, so it is wiped before the memory goes.
        OPENSSL_cleanse(keystream.data(), keystream.size());
    }
    ZipAesState(const ZipAesState&) = delete;
    ZipAesState& operator=(const ZipAesState&) = delete;

    // Little-endian increment: byte 0 first, and a carry moves on only when a byte wraps to 0. For
    // example FF 00 … becomes 00 01 ….
    void increment_counter() {
        for (auto& b : counter)
            if (++b != 0) break;
    }

    // Fills the batch with 64 consecutive counter values, then encrypts it in place. Each refill
    // moves the counter on by 64, which keeps counter and keystream in step across batches.
    bool refill() {
        for (std::size_t i = 0; i < kKeystreamBlocks; ++i) {
            std::memcpy(keystream.data() + i * kAesBlockSize, counter.data(), kAesBlockSize);
            increment_counter();
        }
        int out_len = 0;
        // Padding is off, so ECB must give back exactly the 1024 bytes it was given; any other
        // length counts as failure.
        if (EVP_EncryptUpdate(cipher, keystream.data(), &out_len, keystream.data(),
                              static_cast<int>(keystream.size())) != 1 ||
            out_len != static_cast<int>(keystream.size()))
            return false;
        keystream_pos = 0;
        return true;
    }

    // XORs the keystream into data (encryption and decryption alike).
    bool apply(std::span<std::uint8_t> data) {
        // The position carries over between calls. A 1000-byte call leaves 24 bytes of the batch,
        // and a following 100-byte call uses those 24, refills, then uses 76.
        std::size_t done = 0;
        while (done < data.size()) {
            if (keystream_pos == keystream.size() && !refill()) return false;
            const std::size_t n = std::min(data.size() - done, keystream.size() - keystream_pos);
            for (std::size_t i = 0; i < n; ++i) data[done + i] ^= keystream[keystream_pos + i];
            keystream_pos += n;
            done += n;
        }
        return true;
    }

    // Empty data returns true without calling OpenSSL.
    bool mac_update(std::span<const std::uint8_t> data) {
        return data.empty() || EVP_MAC_update(mac, data.data(), data.size()) == 1;
    }

    // The flag is set before the final call, so a failed final cannot be tried again. The 20-byte
    // SHA-1 result is cut to its first kZipAesMacSize bytes.
    bool mac_final(std::array<std::uint8_t, kZipAesMacSize>& out) {
        if (mac_finished) return false;
        mac_finished = true;
        std::array<std::uint8_t, kSha1Size> full{};
        std::size_t len = 0;
        if (EVP_MAC_final(mac, full.data(), &len, full.size()) != 1 || len != kSha1Size) return false;
        std::copy_n(full.begin(), kZipAesMacSize, out.begin());
        return true;
    }
};

namespace {

struct Derived {
    std::unique_ptr<ZipAesState> state;
    std::array<std::uint8_t, kZipAesVerifierSize> verifier{};
};

// PBKDF2-HMAC-SHA1 gives key_size AES key bytes, key_size HMAC key bytes and
// the 2-byte verifier, in that order.
Result<Derived> derive(std::span<const std::uint8_t> password, AesStrength strength,
                       std::span<const std::uint8_t> salt) {
    const std::size_t key_size = zip_aes_key_size(strength);
    // Layout: AES key, HMAC key, verifier.
    std::vector<std::uint8_t> material(2 * key_size + kZipAesVerifierSize);
    static const char kEmpty[1] = {0};
    // An empty password is passed as a valid one-byte buffer with length 0, not as the empty
    // span's data pointer.
    const char* pass = password.empty() ? kEmpty : reinterpret_cast<const char*>(password.data());
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(kZipAesIterations), EVP_sha1(), static_cast<int>(material.size()),
                          material.data()) != 1)
        return ArchiveError::other("cryptographic library failure: key derivation");

    Derived d;
    d.state = std::make_unique<ZipAesState>();
    ZipAesState& s = *d.state;
    // The first key_size bytes of material become the AES key; there is no IV because each block
    // is encrypted on its own.
    bool ok = (s.cipher = EVP_CIPHER_CTX_new()) != nullptr &&
              EVP_EncryptInit_ex(s.cipher, aes_ecb(strength), nullptr, material.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(s.cipher, 0) == 1;
    if (ok) {
        // HMAC is fetched from the default library context; the fetched handle is released once
        // the context exists.
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (hmac != nullptr) s.mac = EVP_MAC_CTX_new(hmac);
        EVP_MAC_free(hmac);  // the context holds its own reference
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // The HMAC key is the second key_size bytes of material.
        ok = s.mac != nullptr && EVP_MAC_init(s.mac, material.data() + key_size, key_size, params) == 1;
    }
    // The verifier is copied on every path, before material is wiped. On failure, d and its partly
    // built state are dropped, freeing whatever contexts were made.
    std::copy_n(material.begin() + static_cast<std::ptrdiff_t>(2 * key_size), kZipAesVerifierSize,
                d.verifier.begin());
    OPENSSL_cleanse(material.data(), material.size());
    if (!ok) return ArchiveError::other("cryptographic library failure: cipher setup");
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

ZipAesReader::ZipAesReader(std::unique_ptr<Reader> inner, std::unique_ptr<ZipAesState> state)
    : inner_(std::move(inner)), state_(std::move(state)), held_(kReadChunk + kZipAesMacSize) {}

ZipAesReader::~ZipAesReader() = default;

// Reads the salt and verifier that open the entry, derives the keys, and compares the verifier in
// time that does not depend on the bytes. A mismatch is wrong_password before any data is read.
Result<std::unique_ptr<ZipAesReader>> ZipAesReader::open(std::unique_ptr<Reader> inner,
                                                         std::span<const std::uint8_t> password,
                                                         AesStrength strength) {
    // For AES-256 this is 16 salt bytes plus the verifier.
    std::vector<std::uint8_t> header(zip_aes_salt_size(strength) + kZipAesVerifierSize);
    if (auto r = inner->read_exact(header); !r) {
        if (r.error().kind == IoErrorKind::UnexpectedEof) return ArchiveError::corrupt("encrypted data is cut off");
        return ArchiveError::io(std::move(r).error());
    }
    const auto salt = std::span<const std::uint8_t>(header).first(zip_aes_salt_size(strength));
    VARMO_TRY_ASSIGN(Derived d, derive(password, strength, salt));
    if (CRYPTO_memcmp(d.verifier.data(), header.data() + salt.size(), kZipAesVerifierSize) != 0)
        return ArchiveError::wrong_password();
    return std::unique_ptr<ZipAesReader>(new ZipAesReader(std::move(inner), std::move(d.state)));
}

IoResult<std::size_t> ZipAesReader::read(std::span<std::uint8_t> buf) {
    // After any failure, every later read returns the same error.
    if (failed_) return *failed_;
    // Once the code has been checked, the stream is at its end.
    if (authenticated_ || buf.empty()) return std::size_t{0};
    const std::size_t want = std::min(buf.size(), kReadChunk);

    // Read ahead so that kZipAesMacSize bytes stay held back after this read.
    while (held_len_ < want + kZipAesMacSize && !inner_end_) {
        auto r = inner_->read(std::span(held_.data() + held_len_, want + kZipAesMacSize - held_len_));
        if (!r) {
            if (r.error().kind == IoErrorKind::Interrupted) continue;
            failed_ = r.error();
            return std::move(r).error();
        }
        if (*r == 0) inner_end_ = true;
        held_len_ += *r;
    }
    // A stream shorter than the code itself cannot be checked.
    if (held_len_ < kZipAesMacSize) {
        failed_ = IoError::make(IoErrorKind::InvalidData, "WinZip AES data is cut off");
        return *failed_;
    }

    // Only bytes beyond the last kZipAesMacSize held bytes are data. With kZipAesMacSize + 30 held
    // at the end and want 100, n is 30; the next call gets n 0.
    const std::size_t n = std::min(want, held_len_ - kZipAesMacSize);
    // n is 0 only when inner is exhausted and exactly kZipAesMacSize bytes are held.
    if (n == 0) {
        // The end: what is held is the authentication code.
        std::array<std::uint8_t, kZipAesMacSize> mac{};
        if (!state_->mac_final(mac)) {
            failed_ = crypto_failure("HMAC");
            return *failed_;
        }
        if (CRYPTO_memcmp(mac.data(), held_.data(), kZipAesMacSize) != 0) {
            failed_ = IoError::make(IoErrorKind::InvalidData,
                                    "WinZip AES checksum mismatch (the data or its authentication code is damaged)");
            return *failed_;
        }
        authenticated_ = true;
        return std::size_t{0};
    }

    // The HMAC covers the ciphertext, so it is updated before decryption, as encrypt() updates it
    // after encryption.
    if (!state_->mac_update(std::span(held_.data(), n))) {
        failed_ = crypto_failure("HMAC");
        return *failed_;
    }
    // Ciphertext is copied to the caller's buffer and decrypted there in place.
    std::memcpy(buf.data(), held_.data(), n);
    if (!state_->apply(buf.first(n))) {
        failed_ = crypto_failure("AES");
        return *failed_;
    }
    // The unused bytes move to the front, so the tail that may be the code stays held.
    std::memmove(held_.data(), held_.data() + n, held_len_ - n);
    held_len_ -= n;
    return n;
}

// Drains the remaining data so the code is checked; a mismatch or read failure comes back from
// here.
IoResult<void> ZipAesReader::finish() {
    std::array<std::uint8_t, 4096> scratch{};
    for (;;) {
        VARMO_TRY_ASSIGN(std::size_t n, read(scratch));
        if (n == 0) return {};
    }
}

// ---------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------

ZipAesEncryptor::ZipAesEncryptor(AesStrength strength, std::unique_ptr<ZipAesState> state,
                                 std::vector<std::uint8_t> header)
    : strength_(strength), state_(std::move(state)), header_(std::move(header)) {}
ZipAesEncryptor::ZipAesEncryptor(ZipAesEncryptor&&) noexcept = default;
ZipAesEncryptor& ZipAesEncryptor::operator=(ZipAesEncryptor&&) noexcept = default;
ZipAesEncryptor::~ZipAesEncryptor() = default;

Result<ZipAesEncryptor> ZipAesEncryptor::create(std::span<const std::uint8_t> password, AesStrength strength) {
    std::vector<std::uint8_t> salt(zip_aes_salt_size(strength));
    // The salt is a fresh random one of the size the strength needs.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        return ArchiveError::other("no secure random bytes available");
    return create_with_salt(password, strength, salt);
}

Result<ZipAesEncryptor> ZipAesEncryptor::create_with_salt(std::span<const std::uint8_t> password,
                                                          AesStrength strength,
                                                          std::span<const std::uint8_t> salt) {
    // A salt that does not match the strength is refused before any key derivation.
    if (salt.size() != zip_aes_salt_size(strength)) return ArchiveError::other("WinZip AES salt has the wrong size");
    VARMO_TRY_ASSIGN(Derived d, derive(password, strength, salt));
    // salt then verifier: the same layout that open() reads back.
    std::vector<std::uint8_t> header(salt.begin(), salt.end());
    header.insert(header.end(), d.verifier.begin(), d.verifier.end());
    return ZipAesEncryptor(strength, std::move(d.state), std::move(header));
}

// Encrypts in place, then adds the ciphertext to the HMAC; refused once finish() has run.
IoResult<void> ZipAesEncryptor::encrypt(std::span<std::uint8_t> data) {
    if (state_->mac_finished) return IoError::make(IoErrorKind::InvalidInput, "WinZip AES encryption already finished");
    if (!state_->apply(data)) return crypto_failure("AES");
    if (!state_->mac_update(data)) return crypto_failure("HMAC");
    return {};
}

IoResult<std::array<std::uint8_t, kZipAesMacSize>> ZipAesEncryptor::finish() {
    // Checked here so a second call reports InvalidInput, not an HMAC failure.
    if (state_->mac_finished) return IoError::make(IoErrorKind::InvalidInput, "WinZip AES encryption already finished");
    std::array<std::uint8_t, kZipAesMacSize> mac{};
    if (!state_->mac_final(mac)) return crypto_failure("HMAC");
    return mac;
}

// The header goes out once: before the first data, or from finish() for empty content. written_
// counts it.
IoResult<void> ZipAesEncryptWriter::write_header() {
    if (header_done_) return {};
    VARMO_TRY(out_.write_all(encryptor_.header()));
    header_done_ = true;
    written_ += encryptor_.header().size();
    return {};
}

IoResult<std::size_t> ZipAesEncryptWriter::write(std::span<const std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    VARMO_TRY(write_header());
    // Each byte is encrypted exactly once, so the whole chunk is written
    // before it is reported as taken.
    const std::size_t n = std::min(buf.size(), kWriteChunk);
    // The input is const and encryption works in place, so the chunk is copied to scratch_ first.
    scratch_.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    VARMO_TRY(encryptor_.encrypt(scratch_));
    VARMO_TRY(out_.write_all(scratch_));
    written_ += n;
    return n;
}

// Output order is salt, verifier, ciphertext, then the authentication code; out_ is flushed after
// the code is written.
IoResult<void> ZipAesEncryptWriter::finish() {
    VARMO_TRY(write_header());
    VARMO_TRY_ASSIGN(auto mac, encryptor_.finish());
    VARMO_TRY(out_.write_all(mac));
    written_ += mac.size();
    return out_.flush();
}

}  // namespace varmo::codecs
