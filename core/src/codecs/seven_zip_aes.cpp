// seven_zip_aes.cpp - the 7z AES-256 coder on OpenSSL 3 libcrypto.
//
// Key derivation feeds SHA-256 with many rounds at once (a buffer of whole
// rounds per update call) because 2^19 tiny updates would dominate the cost;
// the digest is the same. CBC runs through EVP with padding off; whole blocks
// are decrypted as they arrive and a partial block waits for the rest.

#include "codecs/seven_zip_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace varmo::codecs {
namespace {

// The first property byte carries these two flags for a salt and an IV, and its low six bits hold
// the power of two of key-derivation rounds.
constexpr std::uint8_t kSaltFlag = 0x80;
constexpr std::uint8_t kIvFlag = 0x40;
constexpr std::uint8_t kCyclesMask = 0x3F;
// The second property byte stores each size minus one in four bits, so a salt or IV written here
// is at most 16 bytes.
constexpr std::size_t kMaxSaltOrIv = 16;
// Each hashing round ends with the round number as eight little-endian bytes.
constexpr std::size_t kCounterSize = 8;
constexpr std::size_t kHashBatchBytes = 64 * 1024;
// This is the reader's buffer size and the most plaintext one write call takes.
constexpr std::size_t kChunk = 64 * 1024;

// Owns one EVP context and frees it once, which is why copying is deleted; ctx stays null if
// allocation fails, and init_cipher reports that as a failure.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = nullptr;
    CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

// A shorter IV is zero-filled to a full block and a longer one is truncated; an 8-byte IV, for
// example, becomes those 8 bytes followed by 8 zeros.
std::array<std::uint8_t, kSevenZipAesBlockSize> full_iv(std::span<const std::uint8_t> iv) {
    std::array<std::uint8_t, kSevenZipAesBlockSize> out{};
    std::copy_n(iv.begin(), std::min(iv.size(), out.size()), out.begin());
    return out;
}

// Padding is off because the reader refuses a trailing partial block and the writer zero-fills its
// last block itself.
bool init_cipher(CipherCtx& c, const SevenZipAesKey& key, std::span<const std::uint8_t> iv, bool encrypt) {
    const auto v = full_iv(iv);
    return c.ctx != nullptr &&
           EVP_CipherInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(), v.data(), encrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(c.ctx, 0) == 1;
}

// Works in place and needs len to be a multiple of the block size; comparing out_len with len
// ensures EVP held nothing back, and a zero length succeeds without calling EVP.
bool run_cipher(CipherCtx& c, std::uint8_t* data, std::size_t len) {
    int out_len = 0;
    return len == 0 ||
           (EVP_CipherUpdate(c.ctx, data, &out_len, data, static_cast<int>(len)) == 1 &&
            static_cast<std::size_t>(out_len) == len);
}

}  // namespace

// ---------------------------------------------------------------------------
// Properties, password and key
// ---------------------------------------------------------------------------

Result<SevenZipAesProps> parse_seven_zip_aes_props(std::span<const std::uint8_t> props) {
    // Worked case: {0xD3, 0x0F, …} sets both flags and 19 cycles; salt_size = 1 + 0 = 1 and
    // iv_size = 1 + 15 = 16, so exactly 19 bytes are required.
    const auto bad = [] { return ArchiveError::corrupt("invalid 7z AES properties"); };
    if (props.empty()) return bad();
    SevenZipAesProps p;
    const std::uint8_t b0 = props[0];
    p.cycles_power = b0 & kCyclesMask;
    // With neither flag set, the properties must be that single byte.
    if ((b0 & (kSaltFlag | kIvFlag)) == 0) {
        if (props.size() != 1) return bad();
    } else {
        if (props.size() < 2) return bad();
        const std::uint8_t b1 = props[1];
        // The high nibble counts even without the salt flag; the flag only adds one.
        const std::size_t salt_size = ((b0 & kSaltFlag) ? 1 : 0) + (b1 >> 4);
        const std::size_t iv_size = ((b0 & kIvFlag) ? 1 : 0) + (b1 & 0x0F);
        // The two sizes must account for every remaining byte, so both extra and missing bytes
        // count as corruption.
        if (props.size() != 2 + salt_size + iv_size) return bad();
        p.salt.assign(props.begin() + 2, props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size));
        p.iv.assign(props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size), props.end());
    }
    // The raw-key value passes even above the maximum, because derive_seven_zip_aes_key copies
    // bytes for it instead of hashing.
    if (p.cycles_power > kSevenZipAesMaxCyclesPower && p.cycles_power != kSevenZipAesRawKeyCycles)
        return ArchiveError::unsupported_method("7z AES with 2^" + std::to_string(p.cycles_power) + " key rounds");
    return p;
}

// The salt is capped at 16 bytes and the IV always fills a whole block; RAND_bytes is skipped for
// an empty salt.
Result<SevenZipAesProps> random_seven_zip_aes_props(unsigned cycles_power, std::size_t salt_size) {
    SevenZipAesProps p;
    p.cycles_power = cycles_power;
    p.salt.resize(std::min(salt_size, kMaxSaltOrIv));
    p.iv.resize(kSevenZipAesBlockSize);
    if ((!p.salt.empty() && RAND_bytes(p.salt.data(), static_cast<int>(p.salt.size())) != 1) ||
        RAND_bytes(p.iv.data(), static_cast<int>(p.iv.size())) != 1)
        return ArchiveError::other("no secure random bytes available");
    return p;
}

// Inverse of parse_seven_zip_aes_props: a flag supplies the "plus one", so a 16-byte IV with no
// salt gives b0 = cycles | 0x40 and b1 = 0x0F. Sizes above 16 are truncated.
std::vector<std::uint8_t> encode_seven_zip_aes_props(const SevenZipAesProps& props) {
    const std::size_t salt = std::min(props.salt.size(), kMaxSaltOrIv);
    const std::size_t iv = std::min(props.iv.size(), kMaxSaltOrIv);
    std::vector<std::uint8_t> out;
    std::uint8_t b0 = static_cast<std::uint8_t>(props.cycles_power & kCyclesMask);
    if (salt == 0 && iv == 0) {
        out.push_back(b0);
        return out;
    }
    if (salt != 0) b0 |= kSaltFlag;
    if (iv != 0) b0 |= kIvFlag;
    out.push_back(b0);
    out.push_back(static_cast<std::uint8_t>(((salt == 0 ? 0 : salt - 1) << 4) | (iv == 0 ? 0 : iv - 1)));
    out.insert(out.end(), props.salt.begin(), props.salt.begin() + static_cast<std::ptrdiff_t>(salt));
    out.insert(out.end(), props.iv.begin(), props.iv.begin() + static_cast<std::ptrdiff_t>(iv));
    return out;
}

// Converts UTF-8 to UTF-16LE, replacing malformed input with U+FFFD; "é" (C3 A9) gives cp = (0x03
// << 6) | 0x29 = 0xE9, written as E9 00.
std::vector<std::uint8_t> seven_zip_password(std::string_view utf8) {
    constexpr char32_t kReplacement = 0xFFFD;
    std::vector<std::uint8_t> out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<std::uint8_t>(utf8[i]);
        // Continuation bytes and bytes from 0xF8 up give len 0; they, and a sequence running past
        // the end, fall to the last branch and consume one byte as U+FFFD.
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = kReplacement;
        if (len == 1) {
            cp = b;
        } else if (len > 1 && i + len <= utf8.size()) {
            cp = b & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) {
                const auto c = static_cast<std::uint8_t>(utf8[i + k]);
                // Stopping at k leaves the offending byte to start the next character instead of
                // swallowing it.
                if ((c & 0xC0) != 0x80) {
                    len = k;
                    cp = kReplacement;
                    break;
                }
                cp = (cp << 6) | (c & 0x3F);
            }
            // The minimum per length rejects overlong forms: C0 80 decodes to 0, below 0x80, so it
            // becomes U+FFFD, as do surrogates and values above 0x10FFFF.
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp != kReplacement && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
                cp = kReplacement;
        } else {
            len = 1;
        }
        i += len;
        // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving D83D then DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

Result<SevenZipAesKey> derive_seven_zip_aes_key(std::span<const std::uint8_t> password_utf16le,
                                                const SevenZipAesProps& props) {
    SevenZipAesKey key{};
    // The raw-key form copies the salt and then the password into the key, stops at 32 bytes and
    // leaves any rest zero.
    if (props.cycles_power == kSevenZipAesRawKeyCycles) {
        std::size_t pos = 0;
        for (auto b : props.salt)
            if (pos < key.size()) key[pos++] = b;
        for (auto b : password_utf16le)
            if (pos < key.size()) key[pos++] = b;
        return key;
    }
    if (props.cycles_power > kSevenZipAesMaxCyclesPower)
        return ArchiveError::unsupported_method("7z AES with 2^" + std::to_string(props.cycles_power) +
                                                " key rounds");

    // One round: salt, password, round number. Rounds are batched so that
    // SHA-256 sees large updates.
    const std::size_t round_size = props.salt.size() + password_utf16le.size() + kCounterSize;
    const std::uint64_t rounds = std::uint64_t{1} << props.cycles_power;
    // Worked case: no salt and a 4-character password give round_size 16, so 4096 rounds fill one
    // 64 KiB update and 2^19 rounds take 128 updates; a round larger than the batch is sent one at
    // a time.
    const std::size_t per_batch = std::max<std::size_t>(1, kHashBatchBytes / round_size);
    std::vector<std::uint8_t> batch;
    batch.reserve(per_batch * round_size);

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    for (std::uint64_t round = 0; ok && round < rounds;) {
        batch.clear();
        for (std::size_t k = 0; k < per_batch && round < rounds; ++k, ++round) {
            batch.insert(batch.end(), props.salt.begin(), props.salt.end());
            batch.insert(batch.end(), password_utf16le.begin(), password_utf16le.end());
            for (std::size_t b = 0; b < kCounterSize; ++b) batch.push_back(static_cast<std::uint8_t>(round >> (8 * b)));
        }
        // SHA-256 over concatenated updates equals the digest of the rounds fed one by one, so
        // batching leaves the key unchanged.
        ok = EVP_DigestUpdate(md, batch.data(), batch.size()) == 1;
    }
    unsigned len = 0;
    ok = ok && EVP_DigestFinal_ex(md, key.data(), &len) == 1 && len == key.size();
    EVP_MD_CTX_free(md);
    // The batch holds copies of the password bytes, so they are wiped before the vector frees
    // them.
    OPENSSL_cleanse(batch.data(), batch.size());
    if (!ok) return ArchiveError::other("cryptographic library failure: key derivation");
    return key;
}

// ---------------------------------------------------------------------------
// Decryption
// ---------------------------------------------------------------------------

struct SevenZipAesReader::Impl {
    std::unique_ptr<Reader> inner;
    CipherCtx cipher;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunk);
    // buf holds [plain_pos, plain_end) decrypted bytes still to deliver, then [plain_end, have) a
    // ciphertext tail shorter than a block.
    std::size_t have = 0;       // bytes in buf (plaintext first, then a partial block of ciphertext)
    std::size_t plain_pos = 0;  // next plaintext byte to deliver
    std::size_t plain_end = 0;  // end of the decrypted bytes in buf
    // Set once inner returns 0; failed keeps the first error and is returned by every later read.
    bool inner_end = false;
    std::optional<IoError> failed;
};

SevenZipAesReader::SevenZipAesReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SevenZipAesReader::~SevenZipAesReader() = default;

// Only prepares decryption; inner is not read until the first read call.
Result<std::unique_ptr<SevenZipAesReader>> SevenZipAesReader::open(std::unique_ptr<Reader> inner,
                                                                   const SevenZipAesKey& key,
                                                                   std::span<const std::uint8_t> iv) {
    auto impl = std::make_unique<Impl>();
    impl->inner = std::move(inner);
    if (!init_cipher(impl->cipher, key, iv, false)) return ArchiveError::other("cryptographic library failure: AES");
    return std::unique_ptr<SevenZipAesReader>(new SevenZipAesReader(std::move(impl)));
}

IoResult<std::size_t> SevenZipAesReader::read(std::span<std::uint8_t> out) {
    Impl& s = *impl_;
    if (s.failed) return *s.failed;
    if (out.empty()) return std::size_t{0};
    // Refills only after all decrypted bytes are delivered, so the only ciphertext left is the
    // partial tail.
    while (s.plain_pos == s.plain_end) {
        // Keep the partial block, read more, decrypt the whole blocks.
        const std::size_t partial = s.have - s.plain_end;
        // memmove handles the tail already sitting at the front when plain_end is 0.
        std::memmove(s.buf.data(), s.buf.data() + s.plain_end, partial);
        s.have = partial;
        s.plain_pos = s.plain_end = 0;
        if (s.inner_end) {
            // A clean end returns 0 without recording a failure, so later reads return 0 again.
            if (partial == 0) return std::size_t{0};
            s.failed = IoError::make(IoErrorKind::InvalidData, "7z AES data is not a whole number of blocks");
            return *s.failed;
        }
        // At most 15 bytes are kept, so the free space is never empty.
        auto r = s.inner->read(std::span(s.buf.data() + s.have, s.buf.size() - s.have));
        if (!r) {
            if (r.error().kind == IoErrorKind::Interrupted) continue;
            s.failed = r.error();
            return std::move(r).error();
        }
        // Worked case: 20 fresh bytes decrypt 16 and keep 4; a read of fewer than 16 bytes
        // decrypts nothing and loops for more.
        if (*r == 0) s.inner_end = true;
        s.have += *r;
        const std::size_t whole = s.have / kSevenZipAesBlockSize * kSevenZipAesBlockSize;
        if (!run_cipher(s.cipher, s.buf.data(), whole)) {
            s.failed = IoError::make(IoErrorKind::Other, "cryptographic library failure: AES");
            return *s.failed;
        }
        s.plain_end = whole;
    }
    const std::size_t n = std::min(out.size(), s.plain_end - s.plain_pos);
    std::memcpy(out.data(), s.buf.data() + s.plain_pos, n);
    s.plain_pos += n;
    return n;
}

// ---------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------

struct SevenZipAesEncryptWriter::Impl {
    Writer* out = nullptr;
    CipherCtx cipher;
    std::vector<std::uint8_t> buf;
    // Plaintext shorter than a block carried from one write to the next; written counts ciphertext
    // bytes passed to out.
    std::array<std::uint8_t, kSevenZipAesBlockSize> partial{};
    std::size_t partial_len = 0;
    std::uint64_t written = 0;
    bool finished = false;
};

SevenZipAesEncryptWriter::SevenZipAesEncryptWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SevenZipAesEncryptWriter::~SevenZipAesEncryptWriter() = default;

// out is stored as a pointer, so the caller's writer must outlive this one.
Result<std::unique_ptr<SevenZipAesEncryptWriter>> SevenZipAesEncryptWriter::create(Writer& out,
                                                                                  const SevenZipAesKey& key,
                                                                                  std::span<const std::uint8_t> iv) {
    auto impl = std::make_unique<Impl>();
    impl->out = &out;
    if (!init_cipher(impl->cipher, key, iv, true)) return ArchiveError::other("cryptographic library failure: AES");
    return std::unique_ptr<SevenZipAesEncryptWriter>(new SevenZipAesEncryptWriter(std::move(impl)));
}

// Takes at most kChunk bytes and returns how many were taken, so callers must loop; with 5 bytes
// pending and 30 new, 32 are encrypted and 3 are carried over.
IoResult<std::size_t> SevenZipAesEncryptWriter::write(std::span<const std::uint8_t> data) {
    Impl& s = *impl_;
    if (s.finished) return IoError::make(IoErrorKind::InvalidInput, "7z AES encryption already finished");
    if (data.empty()) return std::size_t{0};
    const std::size_t n = std::min(data.size(), kChunk);
    s.buf.assign(s.partial.begin(), s.partial.begin() + static_cast<std::ptrdiff_t>(s.partial_len));
    s.buf.insert(s.buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    const std::size_t whole = s.buf.size() / kSevenZipAesBlockSize * kSevenZipAesBlockSize;
    s.partial_len = s.buf.size() - whole;
    // The tail is saved before encryption because run_cipher overwrites buf in place.
    std::copy(s.buf.begin() + static_cast<std::ptrdiff_t>(whole), s.buf.end(), s.partial.begin());
    if (!run_cipher(s.cipher, s.buf.data(), whole))
        return IoError::make(IoErrorKind::Other, "cryptographic library failure: AES");
    VARMO_TRY(s.out->write_all(std::span(s.buf.data(), whole)));
    s.written += whole;
    return n;
}

// A pending partial block stays buffered; only finish emits it.
IoResult<void> SevenZipAesEncryptWriter::flush() { return impl_->out->flush(); }

IoResult<void> SevenZipAesEncryptWriter::finish() {
    Impl& s = *impl_;
    if (s.finished) return IoError::make(IoErrorKind::InvalidInput, "7z AES encryption already finished");
    // Set before any work, so a second call is rejected even when the first one failed.
    s.finished = true;
    if (s.partial_len != 0) {
        // Zero-filling pads the plaintext up to a multiple of 16, so decrypted output can end in
        // up to 15 zeros beyond the real data.
        std::fill(s.partial.begin() + static_cast<std::ptrdiff_t>(s.partial_len), s.partial.end(), 0);
        if (!run_cipher(s.cipher, s.partial.data(), s.partial.size()))
            return IoError::make(IoErrorKind::Other, "cryptographic library failure: AES");
        VARMO_TRY(s.out->write_all(s.partial));
        s.written += s.partial.size();
    }
    return s.out->flush();
}

// Includes the padding block that finish writes.
std::uint64_t SevenZipAesEncryptWriter::written() const noexcept { return impl_->written; }

}  // namespace varmo::codecs
