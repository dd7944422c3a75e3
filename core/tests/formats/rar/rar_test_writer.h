// rar_test_writer.h - tiny RAR 4 and RAR 5 writers for tests: stored
// entries only, with hooks for the damage a test needs. No tool here writes
// RAR, so the hostile and volume cases are built byte by byte.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <optional>
#include <utility>

#include <cstdint>
#include <string>
#include <vector>

namespace varmo::rartest {

inline std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}
inline void le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline std::string vint(std::uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}

// ---- RAR 5 -------------------------------------------------------------------

inline const std::string kSig5("Rar!\x1a\x07\x01\x00", 8);

inline std::string block5(std::uint64_t type, std::uint64_t hflags, const std::string& fields,
                          std::uint64_t data_size = 0, bool with_data = false, const std::string& extra = {}) {
    std::string body = vint(type) + vint(hflags | (with_data ? 0x2 : 0) | (extra.empty() ? 0 : 0x1));
    if (!extra.empty()) body += vint(extra.size());
    if (with_data) body += vint(data_size);
    body += fields + extra;
    std::string sized = vint(body.size()) + body;
    std::string out;
    le(out, crc_of(sized), 4);
    return out + sized;
}

inline std::string main5(bool solid = false, bool volume = false, std::uint64_t number = 0) {
    std::uint64_t flags = (volume ? 1 : 0) | (solid ? 4 : 0) | (number ? 2 : 0);
    return block5(1, 0, vint(flags) + (number ? vint(number) : ""));
}

inline std::string end5(bool more_volumes = false) { return block5(5, 0, vint(more_volumes ? 1 : 0)); }

struct File5 {
    std::string name;
    std::string data;
    bool dir = false;
    std::uint64_t comp_info = 0;       // stored, no dictionary
    std::uint32_t mtime = 1600000000;  // Unix seconds
    std::uint64_t size_override = UINT64_MAX;
    std::string extra{};  // extra-area records
    std::optional<std::string> packed{};         // data as stored, when not `data`
    std::optional<std::uint32_t> crc_override{};  // the header's CRC field
};

// An extra-area redirection record: kind 1 Unix symlink ... 4 hard link,
// 5 file copy.
// An extra-area time record: `flags` as stored, then `times` as 32-bit
// values.
inline std::string time5(std::uint64_t flags, const std::vector<std::uint32_t>& times) {
    std::string rec = vint(3) + vint(flags);
    for (std::uint32_t t : times) le(rec, t, 4);
    return vint(rec.size()) + rec;
}

inline std::string redirect5(std::uint64_t kind, const std::string& target) {
    const std::string rec = vint(5) + vint(kind) + vint(0) + vint(target.size()) + target;
    return vint(rec.size()) + rec;
}

// A file header alone, for `part_size` bytes of data.
inline std::string file5_header(const File5& f, std::uint64_t part_size, std::uint64_t split_flags = 0) {
    std::string fields = vint((f.dir ? 1 : 0) | 0x2 | (f.dir ? 0 : 0x4));
    fields += vint(f.size_override != UINT64_MAX ? f.size_override : f.data.size()) + vint(f.dir ? 0x10 : 0x20);
    le(fields, f.mtime, 4);
    if (!f.dir) le(fields, f.crc_override ? *f.crc_override : crc_of(f.data), 4);
    fields += vint(f.comp_info) + vint(0) + vint(f.name.size()) + f.name;
    return block5(2, split_flags, fields, part_size, true, f.extra);
}

// A file header; `part` of the data and the split flags for volume sets.
inline std::string file5(const File5& f, const std::string& part, std::uint64_t split_flags = 0) {
    return file5_header(f, part.size(), split_flags) + part;
}

inline std::string rar5(const std::vector<File5>& files, bool solid = false) {
    std::string out = kSig5 + main5(solid);
    for (const File5& f : files) out += file5(f, f.packed ? *f.packed : f.data);
    return out + end5();
}

// ---- RAR 5 encryption ----------------------------------------------------------

// AES-256-CBC with a key from PBKDF2-HMAC-SHA256 over 2^log2 rounds; the
// same run 16 and 32 rounds further gives the MAC key and the check value.
struct Crypt5 {
    std::string password;
    unsigned log2 = 3;  // few rounds: tests stay fast
    bool mac = false;
    std::string salt = std::string(16, '\x5a');
    std::string iv = std::string(16, '\x3c');
};

inline std::string pbkdf2(const Crypt5& c, unsigned extra) {
    std::string out(32, '\0');
    PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                      reinterpret_cast<const unsigned char*>(c.salt.data()), 16, static_cast<int>((1u << c.log2) + extra),
                      EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

inline std::string check_value5(const Crypt5& c) {
    const std::string full = pbkdf2(c, 32);
    std::string check(8, '\0');
    for (std::size_t i = 0; i < 32; ++i) check[i % 8] = static_cast<char>(check[i % 8] ^ full[i]);
    unsigned char digest[32];
    unsigned len = 0;
    EVP_Digest(check.data(), 8, digest, &len, EVP_sha256(), nullptr);
    return check + std::string(reinterpret_cast<const char*>(digest), 4);
}

// Zero-padded to whole blocks, then AES-256-CBC.
inline std::string aes5(const Crypt5& c, std::string plain, const std::string& iv) {
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    const std::string key = pbkdf2(c, 0);
    std::string out(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// A stored file whose data is encrypted.
inline File5 encrypted5(const std::string& name, const std::string& plain, const Crypt5& c) {
    File5 f{name, plain};
    std::string rec = vint(1) + vint(0) + vint(0x1 | (c.mac ? 0x2 : 0));
    rec.push_back(static_cast<char>(c.log2));
    rec += c.salt + c.iv + check_value5(c);
    f.extra = vint(rec.size()) + rec;
    f.packed = aes5(c, plain, c.iv);
    if (c.mac) {
        const std::string hash_key = pbkdf2(c, 16);
        std::string crc;
        le(crc, crc_of(plain), 4);
        unsigned char digest[32];
        unsigned len = 0;
        HMAC(EVP_sha256(), hash_key.data(), 32, reinterpret_cast<const unsigned char*>(crc.data()), 4, digest, &len);
        std::uint32_t folded = 0;
        for (std::size_t i = 0; i < 32; ++i) folded ^= static_cast<std::uint32_t>(digest[i]) << (8 * (i % 4));
        f.crc_override = folded;
    }
    return f;
}

// An archive whose headers are encrypted too: after the signature a plain
// encryption header, then each header as IV + AES of it padded to 16.
inline std::string rar5_encrypted_headers(const std::vector<File5>& files, const Crypt5& c) {
    std::string fields = vint(0) + vint(1);
    fields.push_back(static_cast<char>(c.log2));
    fields += c.salt + check_value5(c);
    std::string out = kSig5 + block5(4, 0, fields);
    const std::string header_iv(16, '\x11');
    auto sealed = [&](const std::string& block) { return header_iv + aes5(c, block, header_iv); };
    out += sealed(main5());
    for (const File5& f : files) {
        const std::string data = f.packed ? *f.packed : f.data;
        out += sealed(file5_header(f, data.size())) + data;
    }
    return out + sealed(end5());
}

// A volume set: every file's data is cut into pieces of at most `piece`
// bytes, one piece per volume.
inline std::vector<std::string> rar5_volumes(const File5& f, std::size_t piece) {
    std::vector<std::string> volumes;
    const std::size_t n = (f.data.size() + piece - 1) / piece;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t split = (i > 0 ? 0x8 : 0) | (i + 1 < n ? 0x10 : 0);
        volumes.push_back(kSig5 + main5(false, true, i) + file5(f, f.data.substr(i * piece, piece), split) +
                          end5(i + 1 < n));
    }
    return volumes;
}

// ---- RAR 4 -------------------------------------------------------------------

inline const std::string kSig4("Rar!\x1a\x07\x00", 7);

inline std::string block4(std::uint8_t type, std::uint16_t flags, const std::string& fields) {
    std::string rest;
    rest.push_back(static_cast<char>(type));
    le(rest, flags, 2);
    le(rest, 7 + fields.size(), 2);
    rest += fields;
    std::string out;
    le(out, crc_of(rest) & 0xFFFF, 2);
    return out + rest;
}

struct File4 {
    std::string name;
    std::string data;
    std::uint8_t method = 0x30;
    std::uint8_t unp_ver = 29;
    std::uint16_t flags = 0;
    std::uint8_t host_os = 2;  // Windows
    std::uint32_t attributes = 0x20;  // a Unix mode with host 3 (0xA1FF: a symbolic link)
};

// A file header with `part` of the data (volume sets: split flags 0x01
// before, 0x02 after).
inline std::string file4_part(const File4& f, const std::string& part, std::uint16_t split = 0) {
    std::string fields;
    le(fields, part.size(), 4);
    le(fields, f.data.size(), 4);
    fields.push_back(static_cast<char>(f.host_os));
    le(fields, crc_of(f.data), 4);
    le(fields, 0x51A2B3C4, 4);  // DOS time
    fields.push_back(static_cast<char>(f.unp_ver));
    fields.push_back(static_cast<char>(f.method));
    le(fields, f.name.size(), 2);
    le(fields, 0x20, 4);
    fields += f.name;
    return block4(0x74, static_cast<std::uint16_t>(0x8000 | f.flags | split), fields) + part;
}

// A set of RAR 4 volumes named with part numbers, one file cut into pieces
// of at most `piece` bytes.
inline std::vector<std::string> rar4_volumes(const File4& f, std::size_t piece) {
    std::vector<std::string> volumes;
    const std::size_t n = (f.data.size() + piece - 1) / piece;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t main = 0x0001 | 0x0010 | (i == 0 ? 0x0100 : 0);
        const std::uint16_t split = (i > 0 ? 0x01 : 0) | (i + 1 < n ? 0x02 : 0);
        volumes.push_back(kSig4 + block4(0x73, main, std::string(6, '\0')) + file4_part(f, f.data.substr(i * piece, piece), split) +
                          block4(0x7B, i + 1 < n ? 0x0001 : 0, ""));
    }
    return volumes;
}

inline std::string file4(const File4& f) {
    std::string fields;
    le(fields, f.data.size(), 4);
    le(fields, f.data.size(), 4);
    fields.push_back(static_cast<char>(f.host_os));
    le(fields, crc_of(f.data), 4);
    le(fields, 0x51A2B3C4, 4);  // DOS time
    fields.push_back(static_cast<char>(f.unp_ver));
    fields.push_back(static_cast<char>(f.method));
    le(fields, f.name.size(), 2);
    le(fields, f.attributes, 4);
    fields += f.name;
    return block4(0x74, static_cast<std::uint16_t>(0x8000 | f.flags), fields) + f.data;
}

// ---- RAR 4 encryption ----------------------------------------------------------

// AES-128 key and IV of a password and an 8-byte salt: 2^18 rounds of SHA-1
// over the UTF-16LE password, the salt and the round number (3 bytes); the
// IV's byte i is the last digest byte at round i * 2^14, the key the final
// digest's first 16 bytes with each 32-bit word byte-swapped.
inline std::pair<std::string, std::string> key4(const std::string& ascii_password, const std::string& salt) {
    std::string unit;
    for (char c : ascii_password) unit += std::string{c, '\0'};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    std::string iv(16, '\0');
    constexpr std::uint32_t kRounds = 1u << 18;
    for (std::uint32_t i = 0; i < kRounds; ++i) {
        const unsigned char round[3] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                                        static_cast<unsigned char>(i >> 16)};
        EVP_DigestUpdate(ctx, unit.data(), unit.size());
        EVP_DigestUpdate(ctx, salt.data(), salt.size());
        EVP_DigestUpdate(ctx, round, 3);
        if (i % (kRounds / 16) == 0) {
            EVP_MD_CTX* copy = EVP_MD_CTX_new();
            EVP_MD_CTX_copy_ex(copy, ctx);
            unsigned char digest[20];
            unsigned len = 0;
            EVP_DigestFinal_ex(copy, digest, &len);
            EVP_MD_CTX_free(copy);
            iv[i / (kRounds / 16)] = static_cast<char>(digest[19]);
        }
    }
    unsigned char digest[20];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    std::string key(16, '\0');
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) key[static_cast<std::size_t>(w * 4 + b)] = static_cast<char>(digest[w * 4 + 3 - b]);
    return {key, iv};
}

// The archive with its headers encrypted as RAR 4 does it (-hp): the main
// header marked, then every later header as a salt and the AES-128-CBC of
// the header zero-padded to 16. Entry data is kept as it is, so the entries
// must already be encrypted under the same password (or stored plain).
inline std::string rar4_encrypt_headers(const std::string& archive, const std::string& password) {
    const std::string salt("\x21\x43\x65\x87\xa9\xcb\xed\x0f", 8);
    const auto [key, iv] = key4(password, salt);
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(archive[at]) |
                                        (static_cast<unsigned char>(archive[at + 1]) << 8));
    };
    std::size_t pos = kSig4.size();
    std::string main = archive.substr(pos, u16(pos + 5));
    main[3] = static_cast<char>(main[3] | 0x80);
    const std::string rest = main.substr(2);
    std::string out = kSig4;
    le(out, crc_of(rest) & 0xFFFF, 2);
    out += rest;
    pos += main.size();
    while (pos + 7 <= archive.size()) {
        const std::size_t size = u16(pos + 5);
        std::uint64_t add = 0;
        if (u16(pos + 3) & 0x8000)
            for (int i = 0; i < 4; ++i) add |= std::uint64_t{static_cast<unsigned char>(archive[pos + 7 + i])} << (8 * i);
        std::string header = archive.substr(pos, size);
        header.resize((header.size() + 15) / 16 * 16, '\0');
        std::string sealed(header.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()));
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                          reinterpret_cast<const unsigned char*>(header.data()), static_cast<int>(header.size()));
        EVP_CIPHER_CTX_free(ctx);
        out += salt + sealed + archive.substr(pos + size, static_cast<std::size_t>(add));
        pos += size + static_cast<std::size_t>(add);
    }
    return out;
}

inline std::string rar4(const std::vector<File4>& files, bool solid = false) {
    std::string out = kSig4 + block4(0x73, solid ? 0x0008 : 0, std::string(6, '\0'));
    for (const File4& f : files) out += file4(f);
    return out + block4(0x7B, 0, "");
}

}  // namespace varmo::rartest
