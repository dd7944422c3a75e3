// alz_test_writer.h - ALZ archives written by the tests from the record
// table: stored, raw DEFLATE (zlib) and ALZ's bzip2 framing (libbz2's
// stream cut at its block magics), every size-field width, ZipCrypto, and
// volume sets. Nothing here is shared with the reader.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varmo/testing/support.h"

namespace varmo::alz_test {

enum class Method : std::uint8_t { Store = 0, Bzip2 = 1, Deflate = 2 };

struct Entry {
    std::string name;  // raw bytes
    std::string data;
    Method method = Method::Deflate;
    std::uint8_t width = 0x40;  // flags' high nibble: 0x00, 0x10, 0x20, 0x40, 0x80
    std::uint8_t attributes = 0x20;
    std::uint32_t dos_time = (50u << 25) | (6u << 21) | (15u << 16) | (12u << 11) | (34u << 5) | 14u;
    std::optional<std::string> password;  // raw password bytes: ZipCrypto
    bool check_from_time = false;         // flags bit 3
    std::optional<std::uint8_t> method_byte;  // overrides `method` in the record
    std::optional<std::string> stored;        // overrides the compressed bytes
    std::optional<std::uint32_t> crc;         // overrides the CRC-32
    std::optional<std::uint64_t> size;        // overrides the uncompressed size
};

inline std::uint32_t crc32_of(std::string_view d) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

inline void put_le(std::string& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string raw_deflate(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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

// Bits MSB-first.
class Bits {
public:
    void put(std::uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) bits.push_back(static_cast<bool>((v >> i) & 1));
    }
    std::string bytes() const {
        std::string out((bits.size() + 7) / 8, '\0');
        for (std::size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
        return out;
    }
    std::vector<bool> bits;
};

// libbz2's stream with 100 kB blocks, re-framed: each block body behind a
// "DLZ\1" marker, then "DLZ\2" (when `end_marker`).
inline std::string alz_bzip2(std::string_view data, bool end_marker = true) {
    std::string bz(data.size() + data.size() / 100 + 700, '\0');
    auto len = static_cast<unsigned>(bz.size());
    BZ2_bzBuffToBuffCompress(bz.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 1,
                             0, 0);
    bz.resize(len);
    std::vector<bool> in;
    for (unsigned char c : bz)
        for (int i = 7; i >= 0; --i) in.push_back((c >> i) & 1);
    const auto read48 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 48; ++i) v = v << 1 | (at + i < in.size() ? in[at + i] : 0);
        return v;
    };
    // Block magics and the end magic, found bit by bit after the 4-byte header.
    std::vector<std::size_t> block_starts;
    std::size_t end_at = in.size();
    for (std::size_t p = 32; p + 48 <= in.size(); ++p) {
        const std::uint64_t v = read48(p);
        if (v == 0x314159265359) block_starts.push_back(p);
        if (v == 0x177245385090) {
            end_at = p;
            break;
        }
    }
    Bits out;
    for (std::size_t i = 0; i < block_starts.size(); ++i) {
        const std::size_t body = block_starts[i] + 48 + 32;
        const std::size_t stop = i + 1 < block_starts.size() ? block_starts[i + 1] : end_at;
        out.put(0x444C5A01, 32);
        for (std::size_t b = body; b < stop; ++b) out.bits.push_back(in[b]);
    }
    if (end_marker) out.put(0x444C5A02, 32);
    return out.bytes();
}

// ZipCrypto as the ZIP application note gives it.
struct Crypt {
    std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    static std::uint32_t step(std::uint32_t c, std::uint8_t b) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        return c;
    }
    void update(std::uint8_t p) {
        k0 = step(k0, p);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = step(k2, static_cast<std::uint8_t>(k1 >> 24));
    }
    std::uint8_t encrypt(std::uint8_t p) {
        const std::uint32_t t = (k2 | 2) & 0xFFFF;
        const auto c = static_cast<std::uint8_t>(p ^ ((t * (t ^ 1)) >> 8));
        update(p);
        return c;
    }
};

// One file record (signature included).
inline std::string file_record(const Entry& e) {
    std::string packed;
    if (e.stored) {
        packed = *e.stored;
    } else if (e.width == 0) {
        // No size fields: no stored data either.
    } else {
        switch (e.method) {
            case Method::Store: packed = e.data; break;
            case Method::Deflate: packed = raw_deflate(e.data); break;
            case Method::Bzip2: packed = alz_bzip2(e.data); break;
        }
    }
    const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    std::uint8_t flags = e.width;
    std::string header12;
    if (e.password) {
        flags |= 0x01;
        if (e.check_from_time) flags |= 0x08;
        Crypt c;
        for (unsigned char b : *e.password) c.update(b);
        for (int i = 0; i < 11; ++i) header12.push_back(static_cast<char>(c.encrypt(static_cast<std::uint8_t>(i * 37 + 5))));
        const auto check = static_cast<std::uint8_t>(e.check_from_time ? (e.dos_time >> 8) & 0xFF : crc >> 24);
        header12.push_back(static_cast<char>(c.encrypt(check)));
        for (auto& ch : packed) ch = static_cast<char>(c.encrypt(static_cast<std::uint8_t>(ch)));
    }
    std::string r = "BLZ\x01";
    put_le(r, e.name.size(), 2);
    r.push_back(static_cast<char>(e.attributes));
    put_le(r, e.dos_time, 4);
    r.push_back(static_cast<char>(flags));
    r.push_back('\0');
    const std::size_t w = e.width == 0x10 ? 1 : e.width == 0x20 ? 2 : e.width == 0x40 ? 4 : e.width == 0x80 ? 8 : 0;
    if (w != 0) {
        r.push_back(static_cast<char>(e.method_byte.value_or(static_cast<std::uint8_t>(e.method))));
        r.push_back('\0');
        put_le(r, crc, 4);
        put_le(r, packed.size(), w);
        put_le(r, e.size.value_or(e.data.size()), w);
    }
    r += e.name;
    r += header12;
    r += packed;
    return r;
}

inline const std::string kArchiveHeader("ALZ\x01\x0a\x00\x00\x00", 8);
// The end-of-entries mark whose 12 bytes take in the closing "CLZ\2", as
// ALZ tools write it.
inline const std::string kArchiveEnd("CLZ\x01\x00\x00\x00\x00\x00\x00\x00\x00" "CLZ\x02", 16);

inline std::string archive_bytes(const std::vector<Entry>& entries) {
    std::string out = kArchiveHeader;
    for (const Entry& e : entries) out += file_record(e);
    return out + kArchiveEnd;
}

// Splits a joined stream into volume files beside `first` (name.alz,
// name.a00, ...): later volumes get 8 header bytes, all but the last 16
// tail bytes.
inline std::vector<std::filesystem::path> write_volumes(const std::filesystem::path& first, const std::string& joined,
                                                       const std::vector<std::size_t>& cuts) {
    std::vector<std::filesystem::path> paths;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : joined.size();
        std::string vol;
        if (i > 0) vol += std::string("ALZ\x01volx", 8);
        vol += joined.substr(from, to - from);
        if (i < cuts.size()) vol += std::string(16, '\x7e');
        std::filesystem::path p = first;
        if (i > 0) {
            std::string s = first.string();
            s.resize(s.size() - 3);
            s += "a" + std::string(i - 1 < 10 ? "0" : "") + std::to_string(i - 1);
            p = s;
        }
        testing::write_file(p, vol);
        paths.push_back(p);
        from = to;
    }
    return paths;
}

}  // namespace varmo::alz_test
