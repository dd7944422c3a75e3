// rar_test_writer.h - tiny RAR 4 and RAR 5 writers for tests: stored
// entries only, with hooks for the damage a test needs. No tool here writes
// RAR, so the hostile and volume cases are built byte by byte.
#pragma once

#include <zlib.h>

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
                          std::uint64_t data_size = 0, bool with_data = false) {
    std::string body = vint(type) + vint(hflags | (with_data ? 0x2 : 0));
    if (with_data) body += vint(data_size);
    body += fields;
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
};

// A file header; `part` of the data and the split flags for volume sets.
inline std::string file5(const File5& f, const std::string& part, std::uint64_t split_flags = 0) {
    std::string fields = vint((f.dir ? 1 : 0) | 0x2 | (f.dir ? 0 : 0x4));
    fields += vint(f.size_override != UINT64_MAX ? f.size_override : f.data.size()) + vint(f.dir ? 0x10 : 0x20);
    le(fields, f.mtime, 4);
    if (!f.dir) le(fields, crc_of(f.data), 4);
    fields += vint(f.comp_info) + vint(0) + vint(f.name.size()) + f.name;
    return block5(2, split_flags, fields, part.size(), true) + part;
}

inline std::string rar5(const std::vector<File5>& files, bool solid = false) {
    std::string out = kSig5 + main5(solid);
    for (const File5& f : files) out += file5(f, f.data);
    return out + end5();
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
};

inline std::string file4(const File4& f) {
    std::string fields;
    le(fields, f.data.size(), 4);
    le(fields, f.data.size(), 4);
    fields.push_back(2);  // Windows
    le(fields, crc_of(f.data), 4);
    le(fields, 0x51A2B3C4, 4);  // DOS time
    fields.push_back(static_cast<char>(f.unp_ver));
    fields.push_back(static_cast<char>(f.method));
    le(fields, f.name.size(), 2);
    le(fields, 0x20, 4);
    fields += f.name;
    return block4(0x74, static_cast<std::uint16_t>(0x8000 | f.flags), fields) + f.data;
}

inline std::string rar4(const std::vector<File4>& files, bool solid = false) {
    std::string out = kSig4 + block4(0x73, solid ? 0x0008 : 0, std::string(6, '\0'));
    for (const File4& f : files) out += file4(f);
    return out + block4(0x7B, 0, "");
}

}  // namespace varmo::rartest
