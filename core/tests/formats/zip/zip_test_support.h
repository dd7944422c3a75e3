// zip_test_support.h - helpers shared by the ZIP reader tests: little-endian
// field writers for hand-built records, and an archive opened the way the
// extraction and test engines open it.
#pragma once

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "varmo/source.h"
#include "formats/zip/zip_catalog.h"

namespace varmo::ziptest {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t crc_of(std::span<const std::uint8_t> b) { return libdeflate_crc32(0, b.data(), b.size()); }

inline void put16(Bytes& s, std::uint32_t v) {
    s.push_back(static_cast<std::uint8_t>(v & 0xFF));
    s.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

inline void put32(Bytes& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

struct Opened {
    SourceReader source;
    ZipCatalog catalog;

    const ZipEntry& entry(std::string_view name) const {
        for (const ZipEntry& e : catalog.entries)
            if (e.name == name) return e;
        ADD_FAILURE() << "no entry " << name;
        return catalog.entries.at(0);
    }
};

// A writer's sink that appends to a shared byte vector.
class MemorySink final : public Writer {
public:
    explicit MemorySink(std::shared_ptr<Bytes> out) : out_(std::move(out)) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        out_->insert(out_->end(), buf.begin(), buf.end());
        return buf.size();
    }

private:
    std::shared_ptr<Bytes> out_;
};

inline Opened open_zip(const std::filesystem::path& p) {
    auto src = VolumeSet::open({p});
    EXPECT_TRUE(src) << p;
    if (!src) return {};
    auto c = read_zip_central_directory(*src, {});
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {*src, {}};
    return {*src, std::move(*c)};
}

}  // namespace varmo::ziptest
