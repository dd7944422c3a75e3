// egg_test_writer.h - EGG archives written by the tests from the record
// tables: names in every form, both info records, encryption records, blocks
// of every method (AZO through the test-side encoder), solid streams and
// volume chains. Compression is zlib, libbz2, liblzma and the AZO test
// encoder; the reader shares nothing with this file.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/azo_test_encoder.h"
#include "formats/egg/egg_cipher.h"

namespace varmo::egg_test {

// Writes the low `width` bytes of v, least significant first: put(s, 0x0102, 2) appends 0x02 then
// 0x01.
inline void put(std::string& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline std::string u32(std::uint32_t v) {
    std::string s;
    put(s, v, 4);
    return s;
}

// Appended after the volume header's records, after each entry's header records, after each block
// header, and (with closing_end) once more at the end of the archive.
inline const std::string kEnd = u32(0x08E28222);

// One-shot CRC-32 seeded with 0. It is used for block checksums and for the ZipCrypto check byte.
inline std::uint32_t crc32_of(std::string_view d) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

enum Method : std::uint8_t { Store = 0, Deflate = 1, Bzip2 = 2, Azo = 3, Lzma = 4 };

// Returns the packed bytes for one method. An unknown method code returns an empty string.
inline std::string compress(std::uint8_t method, std::string_view data) {
    switch (method) {
        case Store: return std::string(data);
        case Deflate: {
            z_stream z{};
            // Negative window bits make zlib write raw deflate, with no zlib header or trailer.
            // The level is 6.
            deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // deflateBound is zlib's worst case, so the single Z_FINISH call below has room to
            // finish. The 16 extra bytes are margin.
            std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = static_cast<uInt>(data.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        }
        case Bzip2: {
            // Room for incompressible data plus bzip2 overhead. The arguments below are block size
            // 1 (100k), verbosity 0 and the default work factor.
            std::string out(data.size() + data.size() / 100 + 700, '\0');
            auto len = static_cast<unsigned>(out.size());
            BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 1, 0, 0);
            out.resize(len);
            return out;
        }
        case Lzma: {
            // 4 bytes the reader ignores, the 5 property bytes, a raw LZMA
            // stream without an end marker.
            lzma_options_lzma opt{};
            lzma_lzma_preset(&opt, 6);
            // 1 << 24 is 16 MiB. The same value is written into the header below.
            opt.dict_size = 1 << 24;  // larger than the data, as the samples have it
            lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
            lzma_stream s = LZMA_STREAM_INIT;
            // If the encoder cannot be set up, the block is packed as an empty string.
            if (lzma_raw_encoder(&s, filters) != LZMA_OK) return {};
            std::string body(data.size() + data.size() / 2 + 1024, '\0');
            s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
            s.avail_in = data.size();
            s.next_out = reinterpret_cast<std::uint8_t*>(body.data());
            s.avail_out = body.size();
            if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) body.clear();
            body.resize(s.total_out);
            lzma_end(&s);
            std::string out("\x0f\x12\x05\x00", 4);
            // The standard LZMA properties byte. Preset 6 gives lc=3, lp=0, pb=2, so (2*5+0)*9+3 =
            // 93.
            out.push_back(static_cast<char>((opt.pb * 5 + opt.lp) * 9 + opt.lc));
            put(out, opt.dict_size, 4);
            return out + body;
        }
        case Azo: {
            // The encoder's output bytes are copied into a std::string.
            auto stream = azo_testing::make_stream(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
            return std::string(stream.begin(), stream.end());
        }
    }
    return {};
}

// One stored block. The optional fields let a test write headers that disagree with the data.
struct Block {
    std::uint8_t method = Deflate;
    std::string data;                       // unpacked
    // Replaces the output of compress(); it is still encrypted when the entry has a cipher.
    std::optional<std::string> stored;      // overrides the packed bytes (before encryption)
    std::optional<std::uint32_t> crc;       // overrides the CRC-32
    std::optional<std::uint32_t> unpacked;  // overrides the unpacked size
};

enum class Cipher { None, ZipCrypto, Aes128, Aes256, Lea128, Lea256 };

// One file or folder entry with every header choice a test may vary.
struct Entry {
    std::string name;  // raw name bytes
    std::vector<Block> blocks;
    // Written as the file header's 8-byte length.
    std::optional<std::uint64_t> size;  // the file length; default: the blocks' data
    std::uint32_t file_id = 0;          // 0: the entry's position + 1
    // Prepends the 2-byte locale to the name payload.
    bool legacy = false;                // name flag bit 3
    std::uint16_t locale = 949;
    // When set, 4 bytes of parent id follow the locale in the name payload, with name flag 0x10.
    std::optional<std::uint32_t> parent;
    // nullopt leaves the Windows info record out.
    std::optional<std::uint64_t> windows_time = 132000000000000000ULL;  // 2019-04-15
    // A folder also gets bit 0x80 in the Windows record.
    std::uint8_t attributes = 0x20;
    std::optional<std::uint64_t> posix_seconds;  // a POSIX info record
    std::uint32_t posix_mode = 0100644;
    bool posix_first = false;  // POSIX record before the Windows one
    Cipher cipher = Cipher::None;
    std::string password;
    // Only for AES and LEA: when false, the 10 MAC bytes are left out of the record.
    bool with_mac = true;
    // Changes only the 2-byte size field; the payload stays as written.
    std::optional<std::uint32_t> declared_encryption_size;  // overrides the record's size field
    bool folder = false;
};

inline std::uint64_t data_size(const Entry& e) {
    if (e.size) return *e.size;
    std::uint64_t n = 0;
    for (const Block& b : e.blocks) n += b.data.size();
    return n;
}

// A record is a 4-byte signature, a flag byte, and the payload size (4 bytes if flag bit 0 is set,
// else 2), then the payload. A 10-byte payload with flag 0 gives 4+1+2+10 = 17 bytes.
inline std::string field(std::uint32_t sig, std::uint8_t flag, const std::string& payload) {
    std::string r = u32(sig);
    r.push_back(static_cast<char>(flag));
    if (flag & 1) {
        put(r, payload.size(), 4);
    } else {
        put(r, payload.size(), 2);
    }
    return r + payload;
}

// Sets up the three keys from the password, then encrypts a 12-byte header and the data as one
// continuous keystream. header16 receives those 12 bytes plus three zeros and the plain check byte
// (16 bytes in all).
inline std::string zipcrypto_encrypt(const std::string& password, std::string data, std::string& header16,
                                     std::uint8_t check) {
    std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    const auto step = [](std::uint32_t c, std::uint8_t b) {
        c ^= b;
        // Advances a reflected CRC-32 (polynomial 0xEDB88320) by one byte.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        return c;
    };
    const auto update = [&](std::uint8_t p) {
        k0 = step(k0, p);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = step(k2, static_cast<std::uint8_t>(k1 >> 24));
    };
    const auto enc = [&](std::uint8_t p) {
        // The keystream byte depends only on k2. Each step then updates the keys with the
        // plaintext byte.
        const std::uint32_t t = (k2 | 2) & 0xFFFF;
        const auto c = static_cast<std::uint8_t>(p ^ ((t * (t ^ 1)) >> 8));
        update(p);
        return static_cast<char>(c);
    };
    for (unsigned char b : password) update(b);
    header16.clear();
    // Fixed header bytes i*31+7 keep the output the same on every run. The 12th byte carries the
    // check byte.
    for (int i = 0; i < 11; ++i) header16.push_back(enc(static_cast<std::uint8_t>(i * 31 + 7)));
    header16.push_back(enc(check));
    header16 += std::string("\0\0\0", 3);
    header16.push_back(static_cast<char>(check));
    for (auto& c : data) c = enc(static_cast<std::uint8_t>(c));
    return data;
}

struct Archive {
    std::vector<Entry> entries;
    bool solid = false;
    // Written as an 8-byte record: the previous id, then the next id.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> split;  // previous, next ids
    std::uint32_t volume_id = 0x1234;
    // When false, the archive ends without the final end marker.
    bool closing_end = true;
};

// The bytes of one entry (file header to its last block).
inline std::string entry_bytes(const Entry& e, std::uint32_t file_id) {
    // Layout: header signature, file id, 8-byte length, name record, info records, an optional
    // encryption record, the end marker, then each block.
    std::string r = u32(0x0A8590E3);
    put(r, file_id, 4);
    put(r, data_size(e), 8);
    std::string name_payload;
    std::uint8_t flag = 0;
    if (e.legacy) {
        flag |= 0x08;
        put(name_payload, e.locale, 2);
    }
    if (e.parent) {
        flag |= 0x10;
        put(name_payload, *e.parent, 4);
    }
    name_payload += e.name;
    r += field(0x0A8591AC, flag, name_payload);
    std::string windows;
    if (e.windows_time) {
        put(windows, *e.windows_time, 8);
        windows.push_back(static_cast<char>(e.attributes | (e.folder ? 0x80 : 0)));
        windows = field(0x2C86950B, 0, windows);
    }
    std::string posix;
    if (e.posix_seconds) {
        // A folder always gets mode 040755. User and group ids are written as 1000.
        put(posix, e.folder ? 040755 : e.posix_mode, 4);
        put(posix, 1000, 4);
        put(posix, 1000, 4);
        put(posix, *e.posix_seconds, 8);
        posix = field(0x1EE922E5, 0, posix);
    }
    // Either record may be empty, so one record or none also comes out in the chosen order.
    r += e.posix_first ? posix + windows : windows + posix;

    // Packed block bytes, then encrypted in stored order.
    std::vector<std::string> packed;
    for (const Block& b : e.blocks) packed.push_back(b.stored ? *b.stored : compress(b.method, b.data));
    if (e.cipher != Cipher::None) {
        std::string record;
        std::uint8_t method = 0;
        if (e.cipher == Cipher::ZipCrypto) {
            // The check byte is the top byte of the first block's CRC, and it honors the override.
            // With no blocks it is 0.
            const std::uint32_t crc = e.blocks.empty() ? 0 : (e.blocks[0].crc ? *e.blocks[0].crc : crc32_of(e.blocks[0].data));
            std::string all;
            // All blocks are encrypted as one stream, so the keys carry across block boundaries.
            // The result is then cut back into pieces of the original sizes.
            for (const auto& p : packed) all += p;
            std::string header;
            all = zipcrypto_encrypt(e.password, all, header, static_cast<std::uint8_t>(crc >> 24));
            std::size_t at = 0;
            for (auto& p : packed) {
                p = all.substr(at, p.size());
                at += p.size();
            }
            record = header;
        } else {
            const bool big = e.cipher == Cipher::Aes256 || e.cipher == Cipher::Lea256;
            const bool lea = e.cipher == Cipher::Lea128 || e.cipher == Cipher::Lea256;
            // The method codes are AES-128 → 1, AES-256 → 2, LEA-128 → 5 and LEA-256 → 6.
            method = static_cast<std::uint8_t>(e.cipher == Cipher::Aes128 ? 1 : e.cipher == Cipher::Aes256 ? 2 : e.cipher == Cipher::Lea128 ? 5 : 6);
            const std::size_t salt_len = big ? 16 : 8, key_len = big ? 32 : 16;
            std::string salt;
            // The salt bytes are 0xA0, 0xA1, ..., which keeps the output the same on every run.
            for (std::size_t i = 0; i < salt_len; ++i) salt.push_back(static_cast<char>(0xA0 + i));
            // PBKDF2 output holds the cipher key, then the MAC key, then 2 verifier bytes. For
            // AES-256 that is 32+32+2 = 66 bytes.
            std::vector<std::uint8_t> m(2 * key_len + 2);
            PKCS5_PBKDF2_HMAC(e.password.data(), static_cast<int>(e.password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 1000,
                              EVP_sha1(), static_cast<int>(m.size()), m.data());
            auto ctr = lea ? make_lea_ctr(std::span(m).first(key_len)) : make_aes_ctr(std::span(m).first(key_len));
            std::string mac_input;
            for (auto& p : packed) {
                // In counter mode, encrypting and decrypting are the same XOR with the keystream,
                // so this call produces the ciphertext.
                ctr->decrypt(std::span(reinterpret_cast<std::uint8_t*>(p.data()), p.size()));
                // The MAC covers the ciphertext of every block, concatenated in stored order.
                mac_input += p;
            }
            unsigned char mac[EVP_MAX_MD_SIZE];
            std::size_t mac_len = 0;
            // HMAC-SHA1 keyed with the second key_len bytes of m. Only the first 10 bytes are
            // kept.
            EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, m.data() + key_len, key_len,
                      reinterpret_cast<const unsigned char*>(mac_input.data()), mac_input.size(), mac, sizeof mac,
                      &mac_len);
            // Record = salt + 2 verifier bytes (+ 10 MAC bytes). The AES-128 payload with the
            // method byte is 1+8+2+10 = 21 bytes.
            record = salt + std::string(reinterpret_cast<const char*>(m.data() + 2 * key_len), 2);
            if (e.with_mac) record += std::string(reinterpret_cast<const char*>(mac), 10);
        }
        std::string payload(1, static_cast<char>(method));
        payload += record;
        // Built by hand instead of with field(), so the size field can be overridden.
        std::string enc = u32(0x08D1470F);
        enc.push_back('\0');
        put(enc, e.declared_encryption_size.value_or(static_cast<std::uint32_t>(payload.size())), 2);
        r += enc + payload;
    }
    r += kEnd;
    // Each block: signature, method, a zero byte, unpacked size (4), packed size (4), and the CRC
    // of the unpacked data. The end marker and the packed bytes follow.
    for (std::size_t i = 0; i < e.blocks.size(); ++i) {
        const Block& b = e.blocks[i];
        r += u32(0x02B50C13);
        r.push_back(static_cast<char>(b.method));
        r.push_back('\0');
        put(r, b.unpacked.value_or(static_cast<std::uint32_t>(b.data.size())), 4);
        put(r, packed[i].size(), 4);
        put(r, b.crc.value_or(crc32_of(b.data)), 4);
        r += kEnd + packed[i];
    }
    return r;
}

// "EGGA", two fixed bytes, the volume id, and a zero u32.
inline std::string volume_header(std::uint32_t id) { return "EGGA" + std::string("\x00\x01", 2) + u32(id) + u32(0); }

inline std::string archive_bytes(const Archive& a) {
    std::string out = volume_header(a.volume_id);
    if (a.split) out += field(0x24F5A262, 0, u32(a.split->first) + u32(a.split->second));
    // The solid flag is an empty record; its presence alone marks the archive solid.
    if (a.solid) out += field(0x24E5A060, 0, "");
    out += kEnd;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const Entry& e = a.entries[i];
        // An entry with file_id 0 gets its position + 1, so the third entry is id 3.
        out += entry_bytes(e, e.file_id ? e.file_id : static_cast<std::uint32_t>(i + 1));
    }
    if (a.closing_end) out += kEnd;
    return out;
}

// A solid archive: the files' data as one stream of `method`, cut into one
// block per non-empty file (the packed bytes split evenly); empty files and
// folders have no blocks.
// With a cipher, each entry's slices are encrypted with the entry's own key.
inline std::string solid_archive_bytes(std::uint8_t method, const std::vector<std::pair<std::string, std::string>>& files,
                                       Cipher cipher = Cipher::None, const std::string& password = {}) {
    std::string all;
    std::size_t non_empty = 0;
    for (const auto& [name, data] : files) {
        all += data;
        if (!data.empty()) ++non_empty;
    }
    // All file data is packed as one stream, in file order.
    const std::string packed = compress(method, all);
    Archive a;
    a.solid = true;
    std::size_t at = 0, k = 0;
    for (const auto& [name, data] : files) {
        Entry e;
        e.name = name;
        // Names ending in '/' are folders. Folders never get the cipher, even when they hold data.
        e.folder = !name.empty() && name.back() == '/';
        if (!e.folder) {
            e.cipher = cipher;
            e.password = password;
        }
        if (!data.empty()) {
            ++k;
            // Slice ends are floor(size*k/n), with the last one at the full size. With 100 packed
            // bytes and 3 files, the slices end at 33, 66 and 100.
            const std::size_t end = k == non_empty ? packed.size() : packed.size() * k / non_empty;
            Block b;
            b.method = method;
            // Each block keeps its own file's plaintext, so its CRC and unpacked size are that
            // file's, while stored holds the slice.
            b.data = data;
            b.stored = packed.substr(at, end - at);
            at = end;
            e.blocks.push_back(b);
        }
        a.entries.push_back(e);
    }
    return archive_bytes(a);
}

}  // namespace varmo::egg_test
