// rar_walk.cpp - RAR 1.5-4.x and RAR 5 header walk (see rar_walk.h).
//
// RAR 4 blocks: HEAD_CRC u16, HEAD_TYPE u8, HEAD_FLAGS u16, HEAD_SIZE u16,
// and for long blocks ADD_SIZE u32 of data after the header. RAR 5 blocks:
// CRC32 u32, a vint header size, then type, flags, optional extra-area and
// data sizes (vints) and the type's fields. Every size is checked against
// the bytes left in its volume before anything is read or skipped.
#include "rar_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "rar_crypto.h"
#include "varmo/rarlib.h"

namespace varmo::rarlib {

// ==== Format constants =======================================================

namespace {

constexpr std::uint8_t kSig4[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr std::uint8_t kSig5[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr std::size_t kSfxSearch = std::size_t{1} << 20;

// RAR 4 block types and flags.
constexpr std::uint8_t kMainHead = 0x73;
constexpr std::uint8_t kFileHead = 0x74;
constexpr std::uint8_t kOldAvHead = 0x76;
constexpr std::uint8_t kOldSignHead = 0x79;
constexpr std::uint8_t kNewSubHead = 0x7A;
constexpr std::uint8_t kEndArcHead = 0x7B;
constexpr std::uint8_t kFirstHeadType = 0x72;  // the marker block
constexpr std::uint8_t kLastHeadType = kEndArcHead;
constexpr std::size_t kBaseHeadSize = 7;
constexpr std::size_t kFileHeadFixed = 32;
constexpr std::uint16_t kLongBlock = 0x8000;
constexpr std::uint16_t kMhdVolume = 0x0001;
constexpr std::uint16_t kMhdSolid = 0x0008;
constexpr std::uint16_t kMhdPassword = 0x0080;
constexpr std::uint16_t kMhdFirstVolume = 0x0100;
constexpr std::uint16_t kMhdNewNumbering = 0x0010;
constexpr std::uint16_t kLhdSplitBefore = 0x0001;
constexpr std::uint16_t kLhdSplitAfter = 0x0002;
constexpr std::uint16_t kLhdPassword = 0x0004;
constexpr std::uint16_t kLhdSolid = 0x0010;
constexpr std::uint16_t kLhdWindowMask = 0x00E0;
constexpr std::uint16_t kLhdDirectory = 0x00E0;
constexpr std::uint16_t kLhdLarge = 0x0100;
constexpr std::uint16_t kLhdUnicode = 0x0200;
constexpr std::uint16_t kLhdSalt = 0x0400;
constexpr std::uint16_t kLhdExtTime = 0x1000;
constexpr std::uint16_t kEarcNextVolume = 0x0001;
constexpr std::uint8_t kMethodStore = 0x30;
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint8_t kHostWin32 = 2;
constexpr std::size_t kFileHeadHostOs = 15;
constexpr std::size_t kFileHeadUnpVer = 24;
constexpr std::size_t kFileHeadNameSize = 26;
constexpr std::size_t kFileHeadAttributes = 28;
constexpr std::uint32_t kWinAttrDirectory = 0x10;
constexpr std::uint32_t kWinAttrArchive = 0x20;
constexpr std::uint32_t kUnixTypeMask = 0xF000;
constexpr std::uint32_t kUnixSymlink = 0xA000;
constexpr std::uint32_t kFirstRar29Version = 29;
constexpr std::uint32_t kLastRar4Version = 36;
constexpr std::size_t kMaxNameUnits = RAR_MAX_NAME_UNITS;
constexpr std::uint64_t kMaxStoredLinkTarget = 4096;

// RAR 5 header types, flags and records.
constexpr std::uint64_t kHead5Main = 1;
constexpr std::uint64_t kHead5File = 2;
constexpr std::uint64_t kHead5Service = 3;
constexpr std::uint64_t kHead5Crypt = 4;
constexpr std::uint64_t kHead5End = 5;
constexpr std::uint64_t kHfl5Extra = 0x0001;
constexpr std::uint64_t kHfl5Data = 0x0002;
constexpr std::uint64_t kHfl5SplitBefore = 0x0008;
constexpr std::uint64_t kHfl5SplitAfter = 0x0010;
constexpr std::uint64_t kMhfl5Volume = 0x0001;
constexpr std::uint64_t kMhfl5VolNumber = 0x0002;
constexpr std::uint64_t kMhfl5Solid = 0x0004;
constexpr std::uint64_t kMhfl5Recovery = 0x0008;
constexpr std::uint64_t kMhfl5Locked = 0x0010;
constexpr std::uint64_t kFfl5Directory = 0x0001;
constexpr std::uint64_t kFfl5Mtime = 0x0002;
constexpr std::uint64_t kFfl5Crc = 0x0004;
constexpr std::uint64_t kFfl5SizeUnknown = 0x0008;
constexpr std::uint64_t kEfl5NotLast = 0x0001;
constexpr std::uint64_t kRec5Crypt = 1;
constexpr std::uint64_t kCrypt5Check = 0x0001;
constexpr std::uint64_t kCrypt5Mac = 0x0002;
constexpr std::uint64_t kRec5Hash = 2;
constexpr std::uint64_t kRec5Time = 3;
constexpr std::uint64_t kRec5Redir = 5;
constexpr std::uint64_t kHost5Windows = 0;
constexpr std::uint64_t kTime5Unix = 0x0001;
constexpr std::uint64_t kTime5Mtime = 0x0002;
constexpr std::uint64_t kTime5Ctime = 0x0004;
constexpr std::uint64_t kTime5Atime = 0x0008;
constexpr std::uint64_t kTime5UnixNs = 0x0010;
constexpr std::uint32_t kMaxNanoseconds = 999999999;
constexpr std::size_t kMaxVintBytes = 10;
constexpr std::uint64_t kMaxHeader5 = std::uint64_t{2} << 20;
constexpr std::uint64_t kComp5VersionMask = 0x3F;
constexpr std::uint64_t kComp5Solid = 0x40;
constexpr std::uint64_t kMinDictionary5 = std::uint64_t{128} << 10;
constexpr std::int64_t kFiletimeUnixEpoch = 11644473600LL;
constexpr std::uint64_t kFiletimeTicks = 10000000;

// ==== Byte helpers ===========================================================

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_vint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(b);
    } while (v);
}

// A bounds-checked reader over one header's bytes.
struct Cursor {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t at = 0;
    bool ok = true;

    std::uint64_t vint() {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < kMaxVintBytes; ++i) {
            if (at >= n) break;
            const std::uint8_t b = p[at++];
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    std::uint32_t u32() {
        if (n - at < 4 || at > n) {
            ok = false;
            return 0;
        }
        const std::uint32_t v = le32(p + at);
        at += 4;
        return v;
    }
    std::uint64_t u64() {
        const std::uint64_t lo = u32();
        const std::uint64_t hi = u32();
        return lo | (hi << 32);
    }
    const std::uint8_t* take(std::uint64_t k) {
        if (at > n || k > n - at) {
            ok = false;
            return nullptr;
        }
        const std::uint8_t* r = p + at;
        at += static_cast<std::size_t>(k);
        return r;
    }
    std::size_t left() const { return at <= n ? n - at : 0; }
};

std::uint32_t unix_to_dos(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return 0;
    const int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return 0;
    return (static_cast<std::uint32_t>(year - 1980) << 25) | (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
           (static_cast<std::uint32_t>(tm.tm_mday) << 16) | (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
           (static_cast<std::uint32_t>(tm.tm_min) << 5) | static_cast<std::uint32_t>(tm.tm_sec / 2);
}

// UTF-16 units (RAR 4 Unicode names) to code points; lone surrogates U+FFFD.
std::u32string from_utf16(const std::vector<std::uint16_t>& u) {
    std::u32string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
        const char32_t c = u[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
            out.push_back(0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The RAR 4 Unicode name: after the plain name and a NUL, a high byte and
// then two-bit operations, four to a flag byte: 0 a low byte, 1 a low byte
// under the high byte, 2 a full little-endian unit, 3 a run taken from the
// plain name (with a correction added to each byte when the run's length
// byte has its top bit set).
std::u32string decode_rar4_unicode(const std::uint8_t* plain, std::size_t plain_n, const std::uint8_t* enc,
                                   std::size_t enc_n) {
    std::vector<std::uint16_t> out;
    std::size_t pos = 0;
    if (enc_n == 0) return {};
    const std::uint16_t high = static_cast<std::uint16_t>(enc[pos++] << 8);
    unsigned flags = 0;
    int flag_bits = 0;
    while (pos < enc_n && out.size() < kMaxNameUnits) {
        if (flag_bits == 0) {
            flags = enc[pos++];
            flag_bits = 8;
            if (pos >= enc_n) break;
        }
        flag_bits -= 2;
        switch ((flags >> flag_bits) & 3) {
        case 0:
            out.push_back(enc[pos++]);
            break;
        case 1:
            out.push_back(static_cast<std::uint16_t>(high | enc[pos++]));
            break;
        case 2:
            if (pos + 1 >= enc_n) return from_utf16(out);
            out.push_back(le16(enc + pos));
            pos += 2;
            break;
        default: {
            const std::uint8_t len = enc[pos++];
            if (len & 0x80) {
                if (pos >= enc_n) return from_utf16(out);
                const std::uint8_t correction = enc[pos++];
                for (unsigned k = 0; k < (len & 0x7Fu) + 2u && out.size() < plain_n; ++k)
                    out.push_back(static_cast<std::uint16_t>(high | ((plain[out.size()] + correction) & 0xFF)));
            } else {
                for (unsigned k = 0; k < len + 2u && out.size() < plain_n; ++k) out.push_back(plain[out.size()]);
            }
            break;
        }
        }
    }
    return from_utf16(out);
}

}  // namespace

// ==== Text ===================================================================

void append_utf8_raw(std::string& out, char32_t c) {
    if (c >= 0xDC80 && c <= 0xDCFF) {
        out.push_back(static_cast<char>(c - 0xDC00));
    } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        append_utf8_raw(out, 0xFFFD);
    }
}

std::u32string decode_utf8_raw(const std::uint8_t* p, std::size_t n) {
    std::u32string out;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        std::size_t len = 0;
        char32_t c = 0;
        if (b < 0x80) {
            len = 1;
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            c = b & 0x07;
        }
        bool valid = len != 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) valid = false;
        if (!valid) {
            out.push_back(0xDC00 + b);
            ++i;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const Bytef*>(data);
    while (n > 0) {
        const uInt step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, p, step));
        p += step;
        n -= step;
    }
    return crc;
}

const char* unsupported_text(Unsupported u) noexcept {
    switch (u) {
    case Unsupported::None: return "";
    case Unsupported::Encryption: return "RAR encryption";
    case Unsupported::LargeDictionary: return "RAR dictionary over 64 MiB";
    case Unsupported::NewCompression: return "RAR 7 compression";
    }
    return "";
}

// ==== Volumes ================================================================

VolumeFile::~VolumeFile() {
    if (fd >= 0) ::close(fd);
}

bool VolumeFile::read_at(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset > size || n > size - offset) return false;
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

VolumePtr open_volume(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<VolumeFile>(fd, static_cast<std::uint64_t>(st.st_size), path);
}

std::string next_volume_name(const std::string& path, bool new_numbering) {
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < base) dot = path.size();
    std::string out = path;
    if (new_numbering) {
        // The last run of digits before the extension.
        std::size_t end = dot;
        while (end > base && !(out[end - 1] >= '0' && out[end - 1] <= '9')) --end;
        if (end > base) {
            std::size_t i = end;
            while (i > base) {
                char& d = out[i - 1];
                if (d < '0' || d > '9') break;
                if (d != '9') {
                    ++d;
                    return out;
                }
                d = '0';
                --i;
            }
            out.insert(i, 1, '1');
            return out;
        }
    }
    // Old numbering: .rar -> .r00 -> .r99 -> .s00.
    const std::string ext = dot < path.size() ? path.substr(dot + 1) : std::string();
    const bool numbered = ext.size() == 3 && std::isalpha(static_cast<unsigned char>(ext[0])) &&
                          std::isdigit(static_cast<unsigned char>(ext[1])) &&
                          std::isdigit(static_cast<unsigned char>(ext[2]));
    if (!numbered) {
        const bool upper = !ext.empty() && std::isupper(static_cast<unsigned char>(ext[0]));
        return path.substr(0, dot) + (upper ? ".R00" : ".r00");
    }
    int n = (ext[1] - '0') * 10 + (ext[2] - '0') + 1;
    char letter = ext[0];
    if (n > 99) {
        n = 0;
        ++letter;
    }
    std::string next = path.substr(0, dot + 1);
    next.push_back(letter);
    next.push_back(static_cast<char>('0' + n / 10));
    next.push_back(static_cast<char>('0' + n % 10));
    return next;
}

namespace {

struct Block5 {
    std::vector<std::uint8_t> body;  // the header after its size vint
    std::uint64_t type = 0;
    std::uint64_t hflags = 0;
    std::uint64_t extra_size = 0;
    std::uint64_t data_size = 0;
    std::size_t fields_at = 0;  // where the type's fields begin in body
    std::uint64_t data_offset = 0;
};

// Reads the header block at `pos`: plain, or with `key` the IV and the
// AES-256-CBC of the header padded to 16 (encrypted headers).
int read_block5(const VolumeFile& v, std::uint64_t pos, Block5& b, const std::uint8_t* key = nullptr) {
    if (pos >= v.size) return ERAR_END_ARCHIVE;
    std::uint8_t pre[kAesBlock] = {};
    std::uint8_t iv[kAesBlock] = {};
    std::uint64_t at = pos;  // where the (plain or encrypted) header starts
    std::size_t pre_n = 0;
    if (key) {
        if (v.size - pos < 2 * kAesBlock) return ERAR_BAD_ARCHIVE;
        if (!v.read_at(pos, iv, kAesBlock) || !v.read_at(pos + kAesBlock, pre, kAesBlock)) return ERAR_EREAD;
        std::uint8_t first_iv[kAesBlock];
        std::memcpy(first_iv, iv, kAesBlock);
        if (!aes_cbc_decrypt(key, 32, first_iv, pre, pre, kAesBlock)) return ERAR_NO_MEMORY;
        at = pos + kAesBlock;
        pre_n = kAesBlock;
    } else {
        pre_n = static_cast<std::size_t>(std::min<std::uint64_t>(4 + kMaxVintBytes, v.size - pos));
        if (pre_n < 5) return ERAR_BAD_ARCHIVE;
        if (!v.read_at(pos, pre, pre_n)) return ERAR_EREAD;
    }
    Cursor c{pre + 4, pre_n - 4};
    const std::uint64_t size = c.vint();
    // Through a wrong key a header is noise: bad data, not a damaged archive.
    if (!c.ok || size == 0 || size > kMaxHeader5 || size > v.size - at - 4 - c.at)
        return key ? ERAR_BAD_DATA : ERAR_BAD_ARCHIVE;
    const std::size_t total = 4 + c.at + static_cast<std::size_t>(size);
    const std::size_t stored = key ? (total + kAesBlock - 1) / kAesBlock * kAesBlock : total;
    if (stored > v.size - at) return ERAR_BAD_ARCHIVE;
    std::vector<std::uint8_t> full(stored);
    if (!v.read_at(at, full.data(), full.size())) return ERAR_EREAD;
    if (key && !aes_cbc_decrypt(key, 32, iv, full.data(), full.data(), full.size())) return ERAR_NO_MEMORY;
    if (crc32_update(0, full.data() + 4, total - 4) != le32(full.data())) return ERAR_BAD_DATA;
    b.body.assign(full.begin() + 4 + static_cast<std::ptrdiff_t>(c.at), full.begin() + static_cast<std::ptrdiff_t>(total));
    Cursor h{b.body.data(), b.body.size()};
    b.type = h.vint();
    b.hflags = h.vint();
    if (b.hflags & kHfl5Extra) b.extra_size = h.vint();
    if (b.hflags & kHfl5Data) b.data_size = h.vint();
    if (!h.ok || b.extra_size > h.left()) return ERAR_BAD_ARCHIVE;
    b.fields_at = h.at;
    b.data_offset = at + stored;
    if (b.data_size > v.size - b.data_offset) return ERAR_BAD_ARCHIVE;
    return 0;
}

}  // namespace

// ==== Opening ================================================================

int Walker::open(const std::string& path) {
    VolumePtr v = open_volume(path);
    if (!v) return ERAR_EOPEN;
    return open(std::move(v));
}

int Walker::open(VolumePtr first) {
    first_ = first;
    volume_ = std::move(first);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(volume_->size, kSfxSearch));
    std::vector<std::uint8_t> head(n);
    if (!volume_->read_at(0, head.data(), n)) return ERAR_EREAD;
    std::size_t at = 0;
    for (; at + sizeof(kSig4) <= n; ++at) {
        if (std::memcmp(head.data() + at, kSig4, 6) != 0) continue;
        if (head[at + 6] == 0x00) {
            version_ = 4;
            break;
        }
        if (head[at + 6] == 0x01 && at + sizeof(kSig5) <= n && head[at + 7] == 0x00) {
            version_ = 5;
            break;
        }
    }
    if (version_ == 0) return ERAR_UNKNOWN_FORMAT;
    expects_end_record_ = version_ == 5;
    start_ = at;
    pos_ = at + (version_ == 4 ? sizeof(kSig4) : sizeof(kSig5));
    return version_ == 4 ? read_main4(*volume_, pos_, true) : read_main5(*volume_, pos_, true, 0);
}

int Walker::read_main4(const VolumeFile& v, std::uint64_t& pos, bool first) {
    std::uint8_t h[kBaseHeadSize];
    if (!v.read_at(pos, h, sizeof h)) return ERAR_BAD_ARCHIVE;
    const std::uint16_t flags = le16(h + 3);
    const std::uint16_t size = le16(h + 5);
    if (h[2] != kMainHead || size < kBaseHeadSize || size > v.size - pos) return ERAR_BAD_ARCHIVE;
    std::vector<std::uint8_t> full(size);
    if (!v.read_at(pos, full.data(), size)) return ERAR_BAD_ARCHIVE;
    if ((crc32_update(0, full.data() + 2, size - 2) & 0xFFFF) != le16(h)) return ERAR_BAD_DATA;
    if (flags & kMhdPassword) {
        // Every block after this one is encrypted: nothing can be read
        // without the password.
        if (!keys_ || !keys_->have_password()) return ERAR_MISSING_PASSWORD;
        headers4_encrypted_ = true;
        expects_end_record_ = true;
    }
    if (first) {
        archive_flags_ = flags & 0x01FF;
    } else if (!(flags & kMhdVolume) || (flags & kMhdFirstVolume)) {
        return ERAR_EOPEN;  // not a later volume of this set
    }
    pos += size;
    return 0;
}

int Walker::use_header_crypt5(const std::vector<std::uint8_t>& body, std::size_t fields_at) {
    Cursor c{body.data(), body.size(), fields_at};
    const std::uint64_t version = c.vint();
    const std::uint64_t flags = c.vint();
    const std::uint8_t* rounds = c.take(1);
    const std::uint8_t* salt = c.take(kRar5SaltSize);
    const std::uint8_t* check = (flags & kCrypt5Check) ? c.take(kRar5CheckSize + kRar5CheckSumSize) : nullptr;
    if (!c.ok || !rounds || !salt) return ERAR_BAD_ARCHIVE;
    if (version != 0 || *rounds > kRar5MaxLog2Rounds) return ERAR_VARMO_UNSUPPORTED;
    if (!keys_) return ERAR_MISSING_PASSWORD;
    const Rar5Key* key = nullptr;
    if (const int r = keys_->rar5(salt, *rounds, key); r != 0) return r;
    if (check && rar5_check_is_sound(check)) {
        if (std::memcmp(key->check.data(), check, kRar5CheckSize) != 0) return ERAR_BAD_PASSWORD;
        password_proven_ = true;
    }
    header_key5_ = key;
    return 0;
}

int Walker::walk_end() const noexcept {
    if (final_ != ERAR_END_ARCHIVE) return RAR_WALK_GOING;
    if (met_end_record_) return RAR_WALK_END_RECORD;
    return expects_end_record_ || ended_in_header_ ? RAR_WALK_CUT : RAR_WALK_NO_RECORD;
}

int Walker::after_decryption(int r) noexcept {
    if (r == 0) password_proven_ = true;
    // Noise where a header should decrypt is a wrong password only until a
    // header has proven the password.
    if (r == ERAR_BAD_DATA && password_proven_) return ERAR_BAD_ARCHIVE;
    return r;
}

const std::uint8_t* Walker::header_key5() const noexcept { return header_key5_ ? header_key5_->key.data() : nullptr; }

int Walker::read_main5(const VolumeFile& v, std::uint64_t& pos, bool first, std::uint64_t expected_number) {
    Block5 b;
    int r = read_block5(v, pos, b);
    if (r == ERAR_END_ARCHIVE) return ERAR_BAD_ARCHIVE;
    if (r != 0) return r;
    bool encrypted = false;
    if (b.type == kHead5Crypt) {
        // Every header after this one is encrypted.
        r = use_header_crypt5(b.body, b.fields_at);
        if (r != 0) return r;
        encrypted = true;
        pos = b.data_offset + b.data_size;
        b = Block5();
        r = read_block5(v, pos, b, header_key5());
        if (r == ERAR_END_ARCHIVE) return ERAR_BAD_ARCHIVE;
        // Without a check value only the decrypted main header tells a
        // wrong password.
        if (r == ERAR_BAD_DATA) return password_proven_ ? ERAR_BAD_ARCHIVE : ERAR_BAD_PASSWORD;
        if (r != 0) return r;
        password_proven_ = true;
    }
    if (b.type != kHead5Main) return ERAR_BAD_ARCHIVE;
    Cursor c{b.body.data(), b.body.size(), b.fields_at};
    const std::uint64_t aflags = c.vint();
    std::uint64_t number = 0;
    if (aflags & kMhfl5VolNumber) number = c.vint();
    if (!c.ok) return ERAR_BAD_ARCHIVE;
    if (first) {
        archive_flags_ = ROADF_NEWNUMBERING;
        if (aflags & kMhfl5Volume) archive_flags_ |= ROADF_VOLUME;
        if (aflags & kMhfl5Solid) archive_flags_ |= ROADF_SOLID;
        if (aflags & kMhfl5Recovery) archive_flags_ |= ROADF_RECOVERY;
        if (aflags & kMhfl5Locked) archive_flags_ |= ROADF_LOCK;
        if (encrypted) archive_flags_ |= ROADF_ENCHEADERS;
        if (number == 0) archive_flags_ |= ROADF_FIRSTVOLUME;
        volume_number_ = number;
    } else if (!(aflags & kMhfl5Volume) || number != expected_number) {
        return ERAR_EOPEN;
    }
    pos = b.data_offset + b.data_size;
    return 0;
}

// ==== Synthetic archive ======================================================

std::vector<std::uint8_t> Walker::prologue() const {
    std::vector<std::uint8_t> out;
    if (version_ == 4) {
        out.assign(std::begin(kSig4), std::end(kSig4));
        std::uint8_t main[13] = {0, 0, kMainHead, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0};
        put16(main + 3, solid() ? kMhdSolid : 0);
        put16(main, crc32_update(0, main + 2, sizeof main - 2) & 0xFFFF);
        out.insert(out.end(), std::begin(main), std::end(main));
    } else {
        out.assign(std::begin(kSig5), std::end(kSig5));
        std::vector<std::uint8_t> body;
        put_vint(body, kHead5Main);
        put_vint(body, 0);
        put_vint(body, solid() ? kMhfl5Solid : 0);
        std::vector<std::uint8_t> block(4);
        put_vint(block, body.size());
        block.insert(block.end(), body.begin(), body.end());
        put32(block.data(), crc32_update(0, block.data() + 4, block.size() - 4));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

std::vector<std::uint8_t> Walker::end_block() const {
    if (version_ == 4) {
        std::vector<std::uint8_t> end = {0, 0, kEndArcHead, 0, 0, 7, 0};
        put16(end.data(), crc32_update(0, end.data() + 2, 5) & 0xFFFF);
        return end;
    }
    std::vector<std::uint8_t> block(4);
    block.push_back(3);  // header size
    block.push_back(static_cast<std::uint8_t>(kHead5End));
    block.push_back(0);
    block.push_back(0);
    put32(block.data(), crc32_update(0, block.data() + 4, block.size() - 4));
    return block;
}

// ==== The walk ===============================================================

int Walker::next(Entry& entry, const VolumeOpener& opener, VolumeCache& cache) {
    if (final_ != 0) return final_;
    if (cache.volumes.empty()) cache.volumes.push_back(first_);
    const int r = version_ == 4 ? next4(entry, opener, cache) : next5(entry, opener, cache);
    if (r != 0) {
        final_ = r;
        return r;
    }
    entry.index = entries_++;
    return 0;
}

int Walker::go_to_next_volume(const VolumeOpener& opener, VolumeCache& cache) {
    const std::size_t next_index = volume_index_ + 1;
    const bool new_numbering = version_ == 5 || (archive_flags_ & kMhdNewNumbering);
    const std::string name = next_volume_name(volume_->path, new_numbering);
    VolumePtr v = next_index < cache.volumes.size() ? cache.volumes[next_index] : opener(name, next_index, false);
    // A file that is not the next volume of this set counts as missing; the
    // opener may offer another one a few times.
    constexpr int kMaxOffers = 8;
    for (int offer = 0; v; ++offer) {
        const std::size_t sig = version_ == 4 ? sizeof(kSig4) : sizeof(kSig5);
        std::uint8_t buf[sizeof(kSig5)];
        std::uint64_t pos = sig;
        int r = ERAR_EOPEN;
        if (v->read_at(0, buf, sig) && std::memcmp(buf, version_ == 4 ? kSig4 : kSig5, sig) == 0)
            r = version_ == 4 ? read_main4(*v, pos, false) : read_main5(*v, pos, false, volume_number_ + 1);
        if (r == 0) {
            if (next_index >= cache.volumes.size()) cache.volumes.push_back(v);
            volume_ = std::move(v);
            volume_index_ = next_index;
            volume_number_ += 1;
            pos_ = pos;
            return 0;
        }
        if (r != ERAR_EOPEN && r != ERAR_BAD_ARCHIVE) return r;
        if (offer == kMaxOffers) break;
        v = opener(name, next_index, true);
    }
    return ERAR_EOPEN;
}

// ---- RAR 1.5-4.x -------------------------------------------------------------

namespace {

struct Block4 {
    std::vector<std::uint8_t> header;  // HEAD_SIZE bytes from HEAD_CRC
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t data_size = 0;
};

// RAR 2.x wrote its authenticity-verification and signature blocks without
// a proper header CRC. Such a block is taken as it is, unless its CRC
// matches with another block type in place of its own: then the type byte
// is what was damaged.
bool unchecked_legacy_block4(const std::vector<std::uint8_t>& header) {
    const std::uint8_t type = header[2];
    if (type != kOldAvHead && type != kOldSignHead) return false;
    std::vector<std::uint8_t> probe = header;
    for (std::uint8_t other = kFirstHeadType; other <= kLastHeadType; ++other) {
        if (other == type) continue;
        probe[2] = other;
        if ((crc32_update(0, probe.data() + 2, probe.size() - 2) & 0xFFFF) == le16(probe.data())) return false;
    }
    return true;
}

// Reads the block at `pos`; 0, ERAR_END_ARCHIVE at the end of the volume, or
// an error. With `keys` the block is encrypted: an 8-byte salt, then the
// AES-128-CBC of the header padded to 16.
int read_block4(const VolumeFile& v, std::uint64_t pos, Block4& b, Keys* keys = nullptr) {
    std::uint64_t stored = 0;  // header bytes in the volume
    if (keys) {
        if (pos >= v.size || v.size - pos < kRar4SaltSize + kAesBlock) return ERAR_END_ARCHIVE;
        std::uint8_t salt[kRar4SaltSize];
        std::uint8_t first[kAesBlock];
        if (!v.read_at(pos, salt, sizeof salt) || !v.read_at(pos + kRar4SaltSize, first, sizeof first))
            return ERAR_EREAD;
        const Rar4Key* key = nullptr;
        if (const int r = keys->rar4(salt, key); r != 0) return r;
        std::array<std::uint8_t, kAesBlock> iv = key->iv;
        if (!aes_cbc_decrypt(key->key.data(), key->key.size(), iv.data(), first, first, kAesBlock)) return ERAR_NO_MEMORY;
        const std::uint16_t size = le16(first + 5);
        // Through a wrong key a header is noise: bad data.
        if (size < kBaseHeadSize) return ERAR_BAD_DATA;
        const std::uint64_t padded = (std::uint64_t{size} + kAesBlock - 1) / kAesBlock * kAesBlock;
        if (padded > v.size - pos - kRar4SaltSize) return ERAR_BAD_DATA;
        std::vector<std::uint8_t> full(static_cast<std::size_t>(padded));
        if (!v.read_at(pos + kRar4SaltSize, full.data(), full.size())) return ERAR_EREAD;
        iv = key->iv;
        if (!aes_cbc_decrypt(key->key.data(), key->key.size(), iv.data(), full.data(), full.data(), full.size()))
            return ERAR_NO_MEMORY;
        full.resize(size);
        b.header = std::move(full);
        stored = kRar4SaltSize + padded;
        if ((crc32_update(0, b.header.data() + 2, size - 2) & 0xFFFF) != le16(b.header.data())) return ERAR_BAD_DATA;
    } else {
        if (pos >= v.size || v.size - pos < kBaseHeadSize) return ERAR_END_ARCHIVE;
        std::uint8_t h[kBaseHeadSize];
        if (!v.read_at(pos, h, sizeof h)) return ERAR_EREAD;
        const std::uint16_t size = le16(h + 5);
        if (size < kBaseHeadSize || size > v.size - pos) return ERAR_BAD_ARCHIVE;
        b.header.resize(size);
        if (!v.read_at(pos, b.header.data(), size)) return ERAR_EREAD;
        stored = size;
    }
    const std::uint8_t* h = b.header.data();
    const std::size_t size = b.header.size();
    // Every header's CRC is checked before its type decides anything: a
    // damaged type byte must not make a file header look like a block to
    // pass over.
    if (!keys && (crc32_update(0, h + 2, size - 2) & 0xFFFF) != le16(h) && !unchecked_legacy_block4(b.header))
        return ERAR_BAD_DATA;
    b.type = h[2];
    b.flags = le16(h + 3);
    b.data_size = 0;
    if ((b.flags & kLongBlock) || b.type == kFileHead || b.type == kNewSubHead) {
        if (size < kBaseHeadSize + 4) return ERAR_BAD_ARCHIVE;
        b.data_size = le32(b.header.data() + 7);
        if ((b.type == kFileHead || b.type == kNewSubHead) && (b.flags & kLhdLarge)) {
            if (size < kFileHeadFixed + 8) return ERAR_BAD_ARCHIVE;
            b.data_size |= static_cast<std::uint64_t>(le32(b.header.data() + kFileHeadFixed)) << 32;
        }
    }
    b.data_offset = pos + stored;
    if (b.data_size > v.size - b.data_offset) return ERAR_BAD_ARCHIVE;
    return 0;
}

// The fields of a RAR 4 file header; false when they do not fit.
bool parse_file4(const Block4& b, Entry& e, std::size_t& name_at, std::size_t& name_size) {
    const std::uint8_t* h = b.header.data();
    const std::size_t size = b.header.size();
    if (size < kFileHeadFixed) return false;
    std::uint64_t unp = le32(h + 11);
    std::size_t at = kFileHeadFixed;
    if (b.flags & kLhdLarge) {
        if (size < at + 8) return false;
        unp |= static_cast<std::uint64_t>(le32(h + at + 4)) << 32;
        at += 8;
    }
    name_size = le16(h + 26);
    if (name_size > size - at) return false;
    name_at = at;
    e.unpacked_size = unp;
    e.host_os = h[15];
    e.crc = le32(h + 16);
    e.has_crc = true;
    e.dos_time = le32(h + 20);
    e.unp_ver = h[24];
    e.method = h[25];
    e.attributes = le32(h + 28);
    const std::uint8_t* name = h + at;
    const std::uint8_t* nul =
        (b.flags & kLhdUnicode) ? static_cast<const std::uint8_t*>(std::memchr(name, 0, name_size)) : nullptr;
    if (nul) {
        const std::size_t plain_n = static_cast<std::size_t>(nul - name);
        e.name = decode_rar4_unicode(name, plain_n, nul + 1, name_size - plain_n - 1);
        // An empty Unicode form beside a plain name: the plain name holds.
        if (e.name.empty()) e.name = decode_utf8_raw(name, plain_n);
    } else {
        e.name = decode_utf8_raw(name, name_size);
    }
    if (e.name.size() > kMaxNameUnits) e.name.resize(kMaxNameUnits);
    if ((b.flags & kLhdPassword) && (b.flags & kLhdSalt) && kRar4SaltSize <= size - at - name_size) {
        EntryCrypt crypt;
        crypt.version = 4;
        std::memcpy(crypt.salt.data(), h + at + name_size, kRar4SaltSize);
        e.crypt = crypt;
    }
    return true;
}

// Tests set this to send every plain RAR 4 entry through unarr, so its path
// (stream, volumes, cap, restarts) is exercised on archives they can write.
bool unarr_for_all() { return std::getenv("VARMO_RAR_UNARR_ALL") != nullptr; }

// A RAR 4 header for the decoder with `packed` data bytes and the CRC.
std::vector<std::uint8_t> finish4(std::vector<std::uint8_t> h, std::uint64_t packed, std::uint32_t crc) {
    std::uint16_t flags = le16(h.data() + 3);
    if (packed > 0xFFFFFFFFu && !(flags & kLhdLarge)) {
        // Room for the high size words.
        std::uint8_t high[8] = {};
        h.insert(h.begin() + kFileHeadFixed, high, high + 8);
        flags |= kLhdLarge;
        if (h.size() > 0xFFFF) return {};
        put16(h.data() + 5, static_cast<std::uint32_t>(h.size()));
    }
    put16(h.data() + 3, flags);
    put32(h.data() + 7, static_cast<std::uint32_t>(packed));
    if (flags & kLhdLarge) put32(h.data() + kFileHeadFixed, static_cast<std::uint32_t>(packed >> 32));
    put32(h.data() + 16, crc);
    put16(h.data(), crc32_update(0, h.data() + 2, h.size() - 2) & 0xFFFF);
    return h;
}

}  // namespace

int Walker::next4(Entry& entry, const VolumeOpener& opener, VolumeCache& cache) {
    Entry e;
    Block4 first;
    bool have_first = false;
    std::uint32_t last_crc = 0;
    // An archive of one volume has no parts to join: split flags there are
    // the entry's own damage (kept in its flags for the caller to report),
    // not a sign of a missing volume.
    const bool one_volume = !(archive_flags_ & kMhdVolume);
    std::uint16_t lone_split = 0;
    for (;;) {
        Block4 b;
        const std::uint64_t header_at = pos_;
        int r = read_block4(*volume_, pos_, b, headers4_encrypted_ ? keys_ : nullptr);
        if (headers4_encrypted_) r = after_decryption(r);
        if (r == ERAR_END_ARCHIVE) {
            // A volume ending without an end record: the archive ends here
            // unless an entry continues. Bytes too few for a header are the
            // start of one that was cut off.
            if (!have_first) {
                ended_in_header_ = pos_ < volume_->size;
                return ERAR_END_ARCHIVE;
            }
            r = go_to_next_volume(opener, cache);
            if (r != 0) return r;
            continue;
        }
        if (r != 0) return r;
        if (b.type == kEndArcHead) {
            if (!(b.flags & kEarcNextVolume) && !have_first) {
                met_end_record_ = true;
                return ERAR_END_ARCHIVE;
            }
            if (!(b.flags & kEarcNextVolume)) return ERAR_BAD_ARCHIVE;  // a split entry never ends
            r = go_to_next_volume(opener, cache);
            if (r != 0) return r;
            continue;
        }
        pos_ = b.data_offset + b.data_size;
        // What only RAR 2.9 or later writes, which always ends an archive
        // with an end record.
        const bool rar29_file =
            b.type == kFileHead && ((b.flags & (kLhdUnicode | kLhdSalt | kLhdExtTime)) ||
                                    (b.header.size() > kFileHeadUnpVer && b.header[kFileHeadUnpVer] >= kFirstRar29Version));
        if (b.type == kNewSubHead || rar29_file) expects_end_record_ = true;
        if (b.type != kFileHead) {
            if (have_first) return ERAR_BAD_ARCHIVE;  // the next part must follow the main header
            if (b.type == kMainHead) note_repeated_main(header_at);
            continue;
        }
        Entry part;
        std::size_t name_at = 0, name_size = 0;
        if (!parse_file4(b, part, name_at, name_size)) return ERAR_BAD_ARCHIVE;
        // The last part's header carries the CRC of the whole entry.
        last_crc = part.crc;
        const std::uint64_t part_offset = b.data_offset;
        const std::uint64_t part_size = b.data_size;
        if (one_volume) {
            lone_split = b.flags & (kLhdSplitBefore | kLhdSplitAfter);
            b.flags &= static_cast<std::uint16_t>(~lone_split);
        }
        const bool split_after = (b.flags & kLhdSplitAfter) != 0;
        if (!have_first) {
            if (b.flags & kLhdSplitBefore) {
                // The set does not start here: the first volume is missing.
                if (!checked_first_) return ERAR_EOPEN;
                return ERAR_BAD_ARCHIVE;
            }
            e = std::move(part);
            first = std::move(b);
            have_first = true;
        } else if (!(b.flags & kLhdSplitBefore) || part.name != e.name) {
            return ERAR_EOPEN;  // the volume does not continue this entry
        }
        checked_first_ = true;
        e.parts.push_back({volume_, part_offset, part_size});
        if (e.packed_size > UINT64_MAX - part_size) return ERAR_BAD_ARCHIVE;
        e.packed_size += part_size;
        if (split_after) continue;
        break;
    }
    checked_first_ = true;

    // Flags and what the decoder can read.
    const std::uint16_t f = first.flags;
    if ((f & kLhdWindowMask) == kLhdDirectory) e.flags |= RHDF_DIRECTORY;
    if (f & kLhdPassword) e.flags |= RHDF_ENCRYPTED;
    if (f & kLhdSolid) e.flags |= RHDF_SOLID;
    if (lone_split & kLhdSplitBefore) e.flags |= RHDF_SPLITBEFORE;
    if (lone_split & kLhdSplitAfter) e.flags |= RHDF_SPLITAFTER;
    e.crc = last_crc;
    e.dictionary = e.is_dir() ? 0 : (std::uint64_t{64} << 10) << ((f & kLhdWindowMask) >> 5);
    const bool stored = e.method == kMethodStore;
    if (e.host_os == kHostUnix && (e.attributes & kUnixTypeMask) == kUnixSymlink) {
        e.redirect = kRedirUnixSymlink;
        e.target_in_data = true;
        if (stored && e.packed_size <= kMaxStoredLinkTarget && e.parts.size() == 1) {
            std::vector<std::uint8_t> target(e.packed_size);
            if (e.parts[0].volume->read_at(e.parts[0].offset, target.data(), target.size()))
                e.redirect_target = decode_utf8_raw(target.data(), target.size());
        }
    }
    if (!e.is_dir()) {
        if (e.encrypted() && (!e.crypt || e.unp_ver < kFirstRar29Version))
            e.unsupported = Unsupported::Encryption;  // RAR 2.0 encryption
        else if ((!stored && (solid() || e.unp_ver < kFirstRar29Version)) || (!e.encrypted() && unarr_for_all()))
            e.via_unarr = true;  // libarchive refuses solid RAR 4 and reads 1.5-2.x as 2.9
        else if (!stored && e.unp_ver > kLastRar4Version)
            e.unsupported = Unsupported::NewCompression;
    }

    // The decoder's header: one part, no split or (for stored data) solid
    // flag, and for encrypted data no password flag or salt. libarchive gets
    // it with the joined size and the final CRC; an encrypted entry's size is
    // set once the plaintext's length is known, and the solid stream unarr
    // reads is built from these headers too. The decoders only decode: the
    // name is the entry's position (libarchive takes a repeated name for the
    // next part of a split file, and refuses some names), the host is Windows
    // with plain attributes (an unknown host is refused), and nothing follows
    // the name (salt, extended times), so no field the layer has already
    // read can cost an entry its data.
    if (e.unsupported == Unsupported::None) {
        std::size_t name_at = 0, name_size = 0;
        Entry probe;
        if (!parse_file4(first, probe, name_at, name_size)) return ERAR_BAD_ARCHIVE;
        const std::string name = "e" + std::to_string(entries_);
        std::vector<std::uint8_t> h(first.header.begin(), first.header.begin() + static_cast<std::ptrdiff_t>(name_at));
        h.insert(h.end(), name.begin(), name.end());
        if (h.size() > 0xFFFF) return ERAR_BAD_ARCHIVE;
        std::uint16_t flags = f & (kLongBlock | kLhdSolid | kLhdWindowMask | kLhdLarge);
        if (stored) flags &= ~kLhdSolid;
        put16(h.data() + 3, flags);
        put16(h.data() + 5, static_cast<std::uint32_t>(h.size()));
        h[kFileHeadHostOs] = kHostWin32;
        put16(h.data() + kFileHeadNameSize, static_cast<std::uint32_t>(name.size()));
        put32(h.data() + kFileHeadAttributes, e.is_dir() ? kWinAttrDirectory : kWinAttrArchive);
        e.synth_template = std::move(h);
        if (!e.crypt && !e.via_unarr) {
            e.synthetic = finish4(e.synth_template, e.packed_size, e.crc);
            if (e.synthetic.empty()) return ERAR_BAD_ARCHIVE;
        }
    }
    entry = std::move(e);
    return 0;
}

std::vector<std::uint8_t> Walker::finish_synthetic(const Entry& e, std::uint64_t packed) const {
    if (version_ == 4) return finish4(e.synth_template, packed, e.crc);
    std::vector<std::uint8_t> body;
    put_vint(body, kHead5File);
    put_vint(body, e.synth_hflags);
    if (e.synth_hflags & kHfl5Extra) put_vint(body, e.synth_extra);
    put_vint(body, packed);
    body.insert(body.end(), e.synth_template.begin(), e.synth_template.end());
    std::vector<std::uint8_t> block(4);
    put_vint(block, body.size());
    block.insert(block.end(), body.begin(), body.end());
    put32(block.data(), crc32_update(0, block.data() + 4, block.size() - 4));
    return block;
}

// ---- RAR 5 -------------------------------------------------------------------

namespace {

struct File5 {
    std::uint64_t fflags = 0;
    std::uint64_t comp = 0;  // compression information, as stored
};

bool parse_file5(const Block5& b, Entry& e, File5& info) {
    Cursor c{b.body.data(), b.body.size() - static_cast<std::size_t>(b.extra_size), b.fields_at};
    const std::uint64_t fflags = c.vint();
    info.fflags = fflags;
    e.unpacked_size = c.vint();
    e.size_known = !(fflags & kFfl5SizeUnknown);
    e.attributes = static_cast<std::uint32_t>(c.vint());
    if (fflags & kFfl5Mtime) {
        e.mtime = c.u32();
        e.has_mtime = true;
        e.dos_time = unix_to_dos(e.mtime);
    }
    if (fflags & kFfl5Crc) {
        e.crc = c.u32();
        e.has_crc = true;
    }
    const std::uint64_t comp = c.vint();
    info.comp = comp;
    e.host_os = static_cast<std::uint32_t>(c.vint());
    const std::uint64_t name_len = c.vint();
    const std::uint8_t* name = c.take(name_len);
    if (!c.ok || !name) return false;
    e.name = decode_utf8_raw(name, static_cast<std::size_t>(name_len));
    if (e.name.size() > kMaxNameUnits) e.name.resize(kMaxNameUnits);
    if (fflags & kFfl5Directory) e.flags |= RHDF_DIRECTORY;
    if (comp & kComp5Solid) e.flags |= RHDF_SOLID;
    e.method = 0x30 + static_cast<std::uint32_t>((comp >> 7) & 7);
    e.unp_ver = 50;
    const std::uint64_t version = comp & kComp5VersionMask;
    const std::uint64_t dict_bits = (comp >> 10) & 0x1F;
    e.dictionary = dict_bits < 40 ? kMinDictionary5 << dict_bits : UINT64_MAX;

    // Extra records.
    Cursor x{b.body.data(), b.body.size(), b.body.size() - static_cast<std::size_t>(b.extra_size)};
    while (x.left() > 0) {
        const std::uint64_t rec_size = x.vint();
        if (!x.ok || rec_size == 0 || rec_size > x.left()) return false;
        const std::size_t rec_end = x.at + static_cast<std::size_t>(rec_size);
        Cursor r{b.body.data(), rec_end, x.at};
        const std::uint64_t type = r.vint();
        if (type == kRec5Crypt) {
            e.flags |= RHDF_ENCRYPTED;
            const std::uint64_t version = r.vint();
            const std::uint64_t cflags = r.vint();
            const std::uint8_t* rounds = r.take(1);
            const std::uint8_t* salt = r.take(kRar5SaltSize);
            const std::uint8_t* iv = r.take(kAesBlock);
            const std::uint8_t* check = (cflags & kCrypt5Check) ? r.take(kRar5CheckSize + kRar5CheckSumSize) : nullptr;
            if (r.ok && rounds && salt && iv && version == 0 && *rounds <= kRar5MaxLog2Rounds) {
                EntryCrypt crypt;
                crypt.version = 5;
                crypt.log2_rounds = *rounds;
                std::memcpy(crypt.salt.data(), salt, kRar5SaltSize);
                std::memcpy(crypt.iv.data(), iv, kAesBlock);
                // A check value that fails its own checksum is not used.
                crypt.has_check = check && rar5_check_is_sound(check);
                if (crypt.has_check) std::memcpy(crypt.check.data(), check, kRar5CheckSize);
                crypt.mac = (cflags & kCrypt5Mac) != 0;
                e.crypt = crypt;
            }
        } else if (type == kRec5Time) {
            const std::uint64_t tflags = r.vint();
            if (tflags & kTime5Mtime) {
                if (tflags & kTime5Unix) {
                    const std::uint32_t t = r.u32();
                    // Nanoseconds follow all the times present, in the same order.
                    if (tflags & kTime5UnixNs) {
                        if (tflags & kTime5Ctime) r.u32();
                        if (tflags & kTime5Atime) r.u32();
                    }
                    const std::uint32_t ns = (tflags & kTime5UnixNs) ? r.u32() : 0;
                    if (r.ok) {
                        e.mtime = t;
                        e.mtime_nsec = ns <= kMaxNanoseconds ? ns : 0;
                        e.has_mtime = true;
                        e.dos_time = unix_to_dos(t);
                    }
                } else {
                    const std::uint64_t ft = r.u64();
                    if (r.ok) {
                        e.mtime = static_cast<std::int64_t>(ft / kFiletimeTicks) - kFiletimeUnixEpoch;
                        e.mtime_nsec = static_cast<std::uint32_t>(ft % kFiletimeTicks) * 100;
                        e.has_mtime = true;
                        e.dos_time = unix_to_dos(e.mtime);
                    }
                }
            }
        } else if (type == kRec5Redir) {
            const std::uint64_t kind = r.vint();
            r.vint();  // flags
            const std::uint64_t len = r.vint();
            const std::uint8_t* target = r.take(len);
            if (r.ok && target && kind >= kRedirUnixSymlink && kind <= kRedirFileCopy) {
                e.redirect = static_cast<std::uint32_t>(kind);
                e.redirect_target = decode_utf8_raw(target, static_cast<std::size_t>(len));
            }
        }
        x.at = rec_end;
    }
    if (!e.is_dir()) {
        if (e.encrypted() && !e.crypt)
            e.unsupported = Unsupported::Encryption;  // an encryption this layer does not know
        else if (version != 0)
            e.unsupported = Unsupported::NewCompression;
        else if (e.dictionary > kMaxDictionary)
            e.unsupported = Unsupported::LargeDictionary;
    }
    return true;
}

// The decoder's copy of a RAR 5 file header, all but its data size (see
// Walker::finish_synthetic): split flags cleared and the final CRC, or no
// CRC when the stored one is MAC'd (the layer checks that one itself). As
// for RAR 4, the decoder only decodes: the name is the entry's position
// (libarchive refuses empty names and names over 2047 bytes), the host is
// Windows with plain attributes, and of the extra records only those that
// decoding needs are kept (encryption where the decoder is to refuse it,
// the hash, redirections), so no time, owner or version record the layer
// has already read can cost an entry its data.
void template5(const Block5& b, const File5& info, Entry& e, std::uint64_t position, bool keep_crypt) {
    const bool with_crc = e.has_crc && !(e.crypt && e.crypt->mac);
    const std::string name = "e" + std::to_string(position);
    std::vector<std::uint8_t> fields;
    put_vint(fields, (info.fflags & ~(kFfl5Mtime | kFfl5Crc)) | (with_crc ? kFfl5Crc : 0));
    put_vint(fields, e.unpacked_size);
    put_vint(fields, e.is_dir() ? kWinAttrDirectory : kWinAttrArchive);
    if (with_crc) {
        fields.resize(fields.size() + 4);
        put32(fields.data() + fields.size() - 4, e.crc);
    }
    put_vint(fields, info.comp);
    put_vint(fields, kHost5Windows);
    put_vint(fields, name.size());
    fields.insert(fields.end(), name.begin(), name.end());

    std::vector<std::uint8_t> extra;
    Cursor x{b.body.data(), b.body.size(), b.body.size() - static_cast<std::size_t>(b.extra_size)};
    while (x.left() > 0) {
        const std::size_t rec_start = x.at;
        const std::uint64_t rec_size = x.vint();
        if (!x.ok || rec_size == 0 || rec_size > x.left()) break;
        const std::size_t rec_end = x.at + static_cast<std::size_t>(rec_size);
        Cursor r{b.body.data(), rec_end, x.at};
        const std::uint64_t type = r.vint();
        if ((type == kRec5Crypt && keep_crypt) || type == kRec5Hash || type == kRec5Redir)
            extra.insert(extra.end(), b.body.begin() + static_cast<std::ptrdiff_t>(rec_start),
                         b.body.begin() + static_cast<std::ptrdiff_t>(rec_end));
        x.at = rec_end;
    }
    e.synth_hflags = (b.hflags & ~(kHfl5SplitBefore | kHfl5SplitAfter | kHfl5Extra)) | kHfl5Data;
    if (!extra.empty()) e.synth_hflags |= kHfl5Extra;
    e.synth_extra = extra.size();
    fields.insert(fields.end(), extra.begin(), extra.end());
    e.synth_template = std::move(fields);
}

}  // namespace

int Walker::next5(Entry& entry, const VolumeOpener& opener, VolumeCache& cache) {
    if (!checked_first_ && volume_number_ != 0) return ERAR_EOPEN;  // not the first volume
    Entry e;
    Block5 first;
    File5 first_info;
    bool have_first = false;
    for (;;) {
        Block5 b;
        const std::uint64_t header_at = pos_;
        int r = read_block5(*volume_, pos_, b, header_key5());
        if (header_key5_) r = after_decryption(r);
        if (r == ERAR_END_ARCHIVE) {
            if (!have_first) return ERAR_END_ARCHIVE;
            r = go_to_next_volume(opener, cache);
            if (r != 0) return r;
            continue;
        }
        if (r != 0) return r;
        pos_ = b.data_offset + b.data_size;
        if (b.type == kHead5End) {
            Cursor c{b.body.data(), b.body.size(), b.fields_at};
            const std::uint64_t eflags = c.vint();
            if (!(eflags & kEfl5NotLast)) {
                if (have_first) return ERAR_BAD_ARCHIVE;
                met_end_record_ = true;
                return ERAR_END_ARCHIVE;
            }
            r = go_to_next_volume(opener, cache);
            if (r != 0) return r;
            continue;
        }
        if (b.type == kHead5Crypt) return ERAR_VARMO_UNSUPPORTED;
        if (b.type != kHead5File) {
            if (have_first && b.type != kHead5Service) return ERAR_BAD_ARCHIVE;
            if (b.type == kHead5Main) {
                note_repeated_main(header_at);
            } else if (b.type != kHead5Service && unknown_headers_++ == 0) {
                // Passed over, as the format lets a reader, but never in
                // silence: it may be what held a file.
                first_unknown_offset_ = header_at;
                first_unknown_type_ = b.type;
            }
            continue;  // service headers, said ones
        }
        Entry part;
        File5 info;
        if (!parse_file5(b, part, info)) return ERAR_BAD_ARCHIVE;
        if (!have_first) {
            if (b.hflags & kHfl5SplitBefore) return checked_first_ ? ERAR_BAD_ARCHIVE : ERAR_EOPEN;
            e = std::move(part);
            first = std::move(b);
            first_info = info;
            have_first = true;
        } else if (!(b.hflags & kHfl5SplitBefore) || part.name != e.name) {
            return ERAR_EOPEN;
        } else if (part.has_crc) {
            e.crc = part.crc;
            e.has_crc = true;
        }
        checked_first_ = true;
        const Block5& cur = e.parts.empty() ? first : b;
        e.parts.push_back({volume_, cur.data_offset, cur.data_size});
        if (e.packed_size > UINT64_MAX - cur.data_size) return ERAR_BAD_ARCHIVE;
        e.packed_size += cur.data_size;
        if (cur.hflags & kHfl5SplitAfter) continue;
        break;
    }
    checked_first_ = true;
    // A solid stream needs every entry in it, decodable or not, for the
    // ones after it; elsewhere the decoder never sees what it cannot read.
    if (e.crypt && e.unsupported == Unsupported::None) {
        template5(first, first_info, e, entries_, false);
    } else if (e.unsupported == Unsupported::None || solid()) {
        template5(first, first_info, e, entries_, true);
        e.synthetic = finish_synthetic(e, e.packed_size);
        e.synth_template.clear();
    }
    entry = std::move(e);
    return 0;
}

}  // namespace varmo::rarlib
