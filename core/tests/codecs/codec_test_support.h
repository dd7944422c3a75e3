// codec_test_support.h - small helpers shared by the codec tests.
//
// The codecs are tested on data that real archivers wrote, but the codec
// tests must not depend on the archive readers built elsewhere, so this holds
// a minimal ZIP walk (end record, central directory, local header lengths)
// that finds each entry's raw data, plus readers that misbehave on purpose
// and an LSB-first bit writer for hand-made DEFLATE streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varmo/io.h"
#include "varmo/testing/support.h"

namespace varmo::codec_testing {

// The shared corpus, or the folder named by VARMO_SHARED_FIXTURES when the
// tests are built in a worktree that has no ../shared beside it.
inline std::filesystem::path fixture_dir() {
    auto p = varmo::testing::shared_fixtures();
    if (!p.empty()) return p;
    if (const char* env = std::getenv("VARMO_SHARED_FIXTURES")) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::path(env) / "MANIFEST.tsv", ec)) return env;
    }
    return {};
}

#define CODEC_REQUIRE_FIXTURES(var)                                                       \
    const std::filesystem::path var = ::varmo::codec_testing::fixture_dir();              \
    if (var.empty()) GTEST_SKIP() << "the shared fixture corpus ../shared/fixtures is absent"

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

// A walk of a 7z archive's header when it is stored uncompressed (as 7zz
// writes it for small archives): bytes and 7z variable-length numbers from
// the start of the next header.
class SevenZipHeaderCursor {
public:
    static constexpr std::size_t kSignatureHeaderSize = 32;

    explicit SevenZipHeaderCursor(const std::vector<std::uint8_t>& archive)
        : b_(archive),
          pos_(kSignatureHeaderSize + (le32(archive, 12) | (std::uint64_t{le32(archive, 16)} << 32))) {}

    std::uint8_t byte() { return b_.at(pos_++); }
    std::uint64_t number() {
        const std::uint8_t first = byte();
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) return value | (std::uint64_t(first & (mask - 1)) << (8 * i));
            value |= std::uint64_t(byte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }

private:
    const std::vector<std::uint8_t>& b_;
    std::size_t pos_;
};

struct RawZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::vector<std::uint8_t> data;  // the raw bytes after the local header
    // WinZip AES field (0x9901), when present.
    bool aes = false;
    std::uint16_t aes_version = 0;
    std::uint8_t aes_strength = 0;
    std::uint16_t aes_method = 0;
};

// Walks a ZIP archive without Zip64 or a comment-dependent search beyond the
// usual end record. Fails the calling test (empty result) on anything odd.
inline std::vector<RawZipEntry> walk_zip(const std::vector<std::uint8_t>& zip) {
    constexpr std::uint32_t kEndSig = 0x06054B50;
    constexpr std::uint32_t kCentralSig = 0x02014B50;
    constexpr std::uint32_t kLocalSig = 0x04034B50;
    constexpr std::uint16_t kAesTag = 0x9901;
    std::vector<RawZipEntry> out;
    if (zip.size() < 22) return out;
    std::size_t eocd = zip.size() - 22;
    while (le32(zip, eocd) != kEndSig) {
        if (eocd == 0) return out;
        --eocd;
    }
    const std::size_t count = le16(zip, eocd + 10);
    std::size_t p = le32(zip, eocd + 16);
    for (std::size_t i = 0; i < count; ++i) {
        if (p + 46 > zip.size() || le32(zip, p) != kCentralSig) return {};
        RawZipEntry e;
        e.flags = le16(zip, p + 8);
        e.method = le16(zip, p + 10);
        e.dos_time = le16(zip, p + 12);
        e.crc32 = le32(zip, p + 16);
        e.compressed_size = le32(zip, p + 20);
        e.uncompressed_size = le32(zip, p + 24);
        const std::size_t n = le16(zip, p + 28), x = le16(zip, p + 30), c = le16(zip, p + 32);
        const std::size_t local = le32(zip, p + 42);
        e.name.assign(zip.begin() + static_cast<std::ptrdiff_t>(p + 46),
                      zip.begin() + static_cast<std::ptrdiff_t>(p + 46 + n));
        for (std::size_t q = p + 46 + n; q + 4 <= p + 46 + n + x;) {
            const std::uint16_t tag = le16(zip, q), len = le16(zip, q + 2);
            if (tag == kAesTag && len >= 7) {
                e.aes = true;
                e.aes_version = le16(zip, q + 4);
                e.aes_strength = zip[q + 8];
                e.aes_method = le16(zip, q + 9);
            }
            q += 4 + len;
        }
        if (local + 30 > zip.size() || le32(zip, local) != kLocalSig) return {};
        const std::size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
        if (data + e.compressed_size > zip.size()) return {};
        e.data.assign(zip.begin() + static_cast<std::ptrdiff_t>(data),
                      zip.begin() + static_cast<std::ptrdiff_t>(data + e.compressed_size));
        out.push_back(std::move(e));
        p += 46 + n + x + c;
    }
    return out;
}

inline const RawZipEntry* find_entry(const std::vector<RawZipEntry>& entries, const std::string& name) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const RawZipEntry& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

// A reader over an owned copy of some bytes that returns at most `step`
// bytes per call, to exercise every resumption point of a decoder.
class TrickleReader final : public Reader {
public:
    TrickleReader(std::vector<std::uint8_t> data, std::size_t step) : data_(std::move(data)), step_(step) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }
    std::size_t position() const { return pos_; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

inline std::unique_ptr<Reader> bytes_reader(std::vector<std::uint8_t> data, std::size_t step = SIZE_MAX) {
    return std::make_unique<TrickleReader>(std::move(data), step);
}

// Returns its bytes, then fails with the given error forever.
class FailingReader final : public Reader {
public:
    FailingReader(std::vector<std::uint8_t> data, IoError error) : data_(std::move(data)), error_(std::move(error)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (pos_ == data_.size()) return error_;
        const std::size_t n = std::min(buf.size(), data_.size() - pos_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }

private:
    std::vector<std::uint8_t> data_;
    IoError error_;
    std::size_t pos_ = 0;
};

// Reads a stream to its end through reads of `chunk` bytes; the error, if
// any, is returned with the bytes obtained before it.
struct Drained {
    std::vector<std::uint8_t> bytes;
    std::optional<IoError> error;
};
inline Drained drain(Reader& r, std::size_t chunk, std::size_t limit = SIZE_MAX) {
    Drained d;
    std::vector<std::uint8_t> buf(chunk);
    while (d.bytes.size() < limit) {
        auto n = r.read(buf);
        if (!n) {
            d.error = n.error();
            break;
        }
        if (*n == 0) break;
        d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return d;
}

// LSB-first bit packing, as DEFLATE stores its fields; Huffman codes are
// stored starting with their most significant bit.
class BitWriter {
public:
    void bits(std::uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) put((value >> i) & 1);
    }
    void code(std::uint32_t code, unsigned len) {
        for (unsigned i = len; i-- > 0;) put((code >> i) & 1);
    }
    void align() {
        while (nbits_ % 8 != 0) put(0);
    }
    void byte(std::uint8_t b) {
        align();
        bits(b, 8);
    }
    std::vector<std::uint8_t> finish() {
        align();
        return out_;
    }

private:
    void put(unsigned bit) {
        if (nbits_ % 8 == 0) out_.push_back(0);
        out_.back() = static_cast<std::uint8_t>(out_.back() | (bit << (nbits_ % 8)));
        ++nbits_;
    }
    std::vector<std::uint8_t> out_;
    std::size_t nbits_ = 0;
};


// CRC-32 (ZIP polynomial), bit by bit: test data is small.
inline std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// Forwards to a reader the test keeps (to call its own methods afterwards).
class BorrowedReader final : public Reader {
public:
    explicit BorrowedReader(Reader& r) : r_(r) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override { return r_.read(buf); }

private:
    Reader& r_;
};

// Writes a small ZIP archive (no Zip64, no data descriptors) from entries
// whose data is already compressed and encrypted, so that a real tool can
// judge what an encryptor made.
class ZipBuilder {
public:
    struct Entry {
        std::string name;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint16_t dos_time = 0x6000;  // 12:00:00
        std::uint16_t dos_date = 0x5A21;  // 2025-01-01
        std::uint32_t crc32 = 0;
        std::uint32_t uncompressed_size = 0;
        std::vector<std::uint8_t> extra;
        std::vector<std::uint8_t> data;
    };

    void add(Entry e) { entries_.push_back(std::move(e)); }

    std::vector<std::uint8_t> finish() const {
        std::vector<std::uint8_t> out;
        std::vector<std::uint32_t> offsets;
        for (const auto& e : entries_) {
            offsets.push_back(static_cast<std::uint32_t>(out.size()));
            put32(out, 0x04034B50);
            put16(out, 51);
            header_fields(out, e);
            out.insert(out.end(), e.name.begin(), e.name.end());
            out.insert(out.end(), e.extra.begin(), e.extra.end());
            out.insert(out.end(), e.data.begin(), e.data.end());
        }
        const auto cd = static_cast<std::uint32_t>(out.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const auto& e = entries_[i];
            put32(out, 0x02014B50);
            put16(out, 0x0333);  // Unix, 5.1
            put16(out, 51);
            header_fields(out, e);
            put16(out, 0);  // comment
            put16(out, 0);  // disk
            put16(out, 0);  // internal attributes
            put32(out, 0100644u << 16);
            put32(out, offsets[i]);
            out.insert(out.end(), e.name.begin(), e.name.end());
            out.insert(out.end(), e.extra.begin(), e.extra.end());
        }
        const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd;
        put32(out, 0x06054B50);
        put16(out, 0);
        put16(out, 0);
        put16(out, static_cast<std::uint16_t>(entries_.size()));
        put16(out, static_cast<std::uint16_t>(entries_.size()));
        put32(out, cd_size);
        put32(out, cd);
        put16(out, 0);
        return out;
    }

    static void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    static void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    }

private:
    static void header_fields(std::vector<std::uint8_t>& out, const Entry& e) {
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, e.dos_time);
        put16(out, e.dos_date);
        put32(out, e.crc32);
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put32(out, e.uncompressed_size);
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, static_cast<std::uint16_t>(e.extra.size()));
    }

    std::vector<Entry> entries_;
};

}  // namespace varmo::codec_testing
