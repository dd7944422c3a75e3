// rar_crypto.cpp - see rar_crypto.h.
#include "rar_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <cwchar>
#include <memory>

#include "rar_walk.h"
#include "varmo/rarlib.h"

namespace varmo::rarlib {

namespace {

// SHA-256 and SHA-1 digest sizes in bytes.
constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kSha1Size = 20;
// The RAR5 hash key comes 16 rounds after the key, and the check value 32 rounds after it.
constexpr unsigned kRar5HashKeyExtra = 16;
constexpr unsigned kRar5CheckExtra = 32;
// 262144 SHA-1 rounds. Every 16384th round yields one IV byte, 16 in all.
constexpr std::uint32_t kRar4Rounds = 1u << 18;
constexpr std::uint32_t kRar4IvStep = kRar4Rounds / 16;

// One deleter overloaded for each OpenSSL type used, so each unique_ptr frees with the matching
// _free call.
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One HMAC-SHA256 key, reused for every message.
class HmacSha256 {
public:
    // ok_ stays false if fetching HMAC, making the context or setting the key and digest fails.
    HmacSha256(const std::uint8_t* key, std::size_t n) {
        mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (mac_) ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
        if (!ctx_) return;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        ok_ = EVP_MAC_init(ctx_.get(), key, n, params) == 1;
    }
    bool ok() const { return ok_; }
    // Re-initialising with a null key keeps the key set in the constructor. The message is a
    // followed by b, with b skipped when bn is 0. The output must be exactly 32 bytes.
    bool run(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn, std::uint8_t* out) {
        std::size_t len = 0;
        return EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_.get(), a, an) == 1 &&
               (bn == 0 || EVP_MAC_update(ctx_.get(), b, bn) == 1) &&
               EVP_MAC_final(ctx_.get(), out, &len, kSha256Size) == 1 && len == kSha256Size;
    }

private:
    std::unique_ptr<EVP_MAC, MacFree> mac_;
    std::unique_ptr<EVP_MAC_CTX, MacFree> ctx_;
    bool ok_ = false;
};

// The password as UTF-16LE: UTF-8 when it is valid, else the locale's
// character set.
std::vector<std::uint8_t> utf16le(const std::string& password) {
    std::u32string points = decode_utf8_raw(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    bool raw = false;
    // Any decoded point in 0xDC80–0xDCFF sends the whole password through the locale's mbrtowc
    // instead.
    for (char32_t c : points) raw = raw || (c >= 0xDC80 && c <= 0xDCFF);
    if (raw) {
        points.clear();
        std::mbstate_t state{};
        const char* p = password.data();
        std::size_t left = password.size();
        while (left > 0) {
            wchar_t w = 0;
            const std::size_t n = std::mbrtowc(&w, p, left, &state);
            // mbrtowc returns 0 for a null character and (size_t)-1 or -2 on failure, both larger
            // than left.
            if (n == 0 || n > left) {  // an invalid sequence: the byte as it is
                points.push_back(static_cast<unsigned char>(*p));
                ++p;
                --left;
                state = std::mbstate_t{};
                continue;
            }
            points.push_back(static_cast<char32_t>(w));
            p += n;
            left -= n;
        }
    }
    std::vector<std::uint8_t> out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (char32_t c : points) {
        // Points above the BMP become a surrogate pair. U+1F600 gives 0xD83D 0xDE00, written as
        // bytes 3D D8 00 DE.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// PBKDF2 with HMAC-SHA256 and block index 1, run 32 rounds past the count. The XOR sum after
// rounds iterations is the key, after rounds+16 it is the hash key, and after rounds+32 it is
// folded into the check. For log2_rounds 15 those are rounds 32768, 32784 and 32800.
bool derive_rar5(const std::string& password, const std::uint8_t* salt, unsigned log2_rounds, Rar5Key& out) {
    HmacSha256 mac(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    if (!mac.ok()) return false;
    const std::uint64_t rounds = std::uint64_t{1} << log2_rounds;
    std::uint8_t u[kSha256Size];
    std::uint8_t sum[kSha256Size];
    const std::uint8_t block_index[4] = {0, 0, 0, 1};
    std::uint8_t first[kRar5SaltSize + 4];
    std::memcpy(first, salt, kRar5SaltSize);
    std::memcpy(first + kRar5SaltSize, block_index, 4);
    if (!mac.run(first, sizeof first, nullptr, 0, u)) return false;
    std::memcpy(sum, u, sizeof sum);
    const std::uint64_t last = rounds + kRar5CheckExtra;
    for (std::uint64_t i = 1; i <= last; ++i) {
        if (i == rounds) std::memcpy(out.key.data(), sum, kSha256Size);
        if (i == rounds + kRar5HashKeyExtra) std::memcpy(out.hash_key.data(), sum, kSha256Size);
        if (i == last) break;
        if (!mac.run(u, sizeof u, nullptr, 0, u)) return false;
        for (std::size_t k = 0; k < kSha256Size; ++k) sum[k] ^= u[k];
    }
    out.check.fill(0);
    // The 32 summed bytes are XORed into the check by index modulo kRar5CheckSize.
    for (std::size_t k = 0; k < kSha256Size; ++k) out.check[k % kRar5CheckSize] ^= sum[k];
    return true;
}

// SHA-1 runs over the UTF-16LE password plus salt, each time followed by a 3-byte little-endian
// round number. The running hash is finished on a copy every 16384 rounds, and its last byte
// becomes the next IV byte.
bool derive_rar4(const std::string& password, const std::uint8_t* salt, Rar4Key& out) {
    std::vector<std::uint8_t> seed = utf16le(password);
    seed.insert(seed.end(), salt, salt + kRar4SaltSize);
    std::unique_ptr<EVP_MD_CTX, MacFree> ctx(EVP_MD_CTX_new());
    std::unique_ptr<EVP_MD_CTX, MacFree> copy(EVP_MD_CTX_new());
    if (!ctx || !copy || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return false;
    std::uint8_t digest[kSha1Size];
    unsigned len = 0;
    for (std::uint32_t i = 0; i < kRar4Rounds; ++i) {
        const std::uint8_t number[3] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                        static_cast<std::uint8_t>(i >> 16)};
        if (EVP_DigestUpdate(ctx.get(), seed.data(), seed.size()) != 1 ||
            EVP_DigestUpdate(ctx.get(), number, sizeof number) != 1)
            return false;
        if (i % kRar4IvStep == 0) {
            if (EVP_MD_CTX_copy_ex(copy.get(), ctx.get()) != 1 || EVP_DigestFinal_ex(copy.get(), digest, &len) != 1)
                return false;
            out.iv[i / kRar4IvStep] = digest[kSha1Size - 1];
        }
    }
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return false;
    for (std::size_t w = 0; w < 4; ++w)
        for (std::size_t b = 0; b < 4; ++b) out.key[w * 4 + b] = digest[w * 4 + 3 - b];
    return true;
}

}  // namespace

// The asker is called at most once. asked_ is set before calling, so a refusal is not asked again.
bool Keys::have_password() {
    if (password_) return true;
    if (!asked_ && ask_) {
        asked_ = true;
        password_ = ask_();
    }
    return password_.has_value();
}

int Keys::rar5(const std::uint8_t* salt, unsigned log2_rounds, const Rar5Key*& out) {
    if (!have_password()) return ERAR_MISSING_PASSWORD;
    // Keys are cached by salt plus the round exponent, so entries sharing both derive once. A
    // derivation failure is reported as ERAR_NO_MEMORY.
    std::vector<std::uint8_t> id(salt, salt + kRar5SaltSize);
    id.push_back(static_cast<std::uint8_t>(log2_rounds));
    auto it = rar5_.find(id);
    if (it == rar5_.end()) {
        Rar5Key key;
        if (!derive_rar5(*password_, salt, log2_rounds, key)) return ERAR_NO_MEMORY;
        it = rar5_.emplace(std::move(id), key).first;
    }
    out = &it->second;
    return 0;
}

int Keys::rar4(const std::uint8_t* salt, const Rar4Key*& out) {
    if (!have_password()) return ERAR_MISSING_PASSWORD;
    std::vector<std::uint8_t> id(salt, salt + kRar4SaltSize);
    auto it = rar4_.find(id);
    if (it == rar4_.end()) {
        Rar4Key key;
        if (!derive_rar4(*password_, salt, key)) return ERAR_NO_MEMORY;
        it = rar4_.emplace(std::move(id), key).first;
    }
    out = &it->second;
    return 0;
}

// n must be whole AES blocks and padding is off. A 32-byte key selects AES-256 and any other size
// AES-128. On success iv becomes the last ciphertext block, so the next call continues the chain.
bool aes_cbc_decrypt(const std::uint8_t* key, std::size_t key_size, std::uint8_t* iv, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t n) {
    if (n % kAesBlock != 0) return false;
    if (n == 0) return true;
    std::unique_ptr<EVP_CIPHER_CTX, MacFree> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = key_size == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, iv) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::uint8_t next_iv[kAesBlock];
    // Saved before decrypting so the chain still holds when out and in are the same buffer.
    std::memcpy(next_iv, in + n - kAesBlock, kAesBlock);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1 || static_cast<std::size_t>(len) != n)
        return false;
    std::memcpy(iv, next_iv, kAesBlock);
    return true;
}

// The stored check is followed by a short SHA-256 sum of itself. A mismatch means the stored value
// is damaged, whatever the password.
bool rar5_check_is_sound(const std::uint8_t* stored) {
    std::uint8_t digest[kSha256Size];
    unsigned len = 0;
    if (EVP_Digest(stored, kRar5CheckSize, digest, &len, EVP_sha256(), nullptr) != 1) return false;
    return std::memcmp(digest, stored + kRar5CheckSize, kRar5CheckSumSize) == 0;
}

// The CRC's 4 little-endian bytes are keyed with the hash key. Digest byte i is XORed into bit
// position 8 × (i mod 4), folding 32 bytes into 32 bits.
std::uint32_t rar5_mac_crc(const Rar5Key& key, std::uint32_t crc) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                   static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
    HmacSha256 mac(key.hash_key.data(), key.hash_key.size());
    std::uint8_t digest[kSha256Size] = {};
    if (!mac.ok() || !mac.run(bytes, sizeof bytes, nullptr, 0, digest)) return ~crc;  // never matches
    std::uint32_t folded = 0;
    for (std::size_t i = 0; i < kSha256Size; ++i) folded ^= static_cast<std::uint32_t>(digest[i]) << (8 * (i % 4));
    return folded;
}

}  // namespace varmo::rarlib
