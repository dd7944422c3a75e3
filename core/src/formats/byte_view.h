// byte_view.h - checked reads of untrusted archive bytes, for every reader.
//
// Every read of a record's fields goes through ByteView, which answers 0 for
// bytes outside its span, so a field read can never leave its buffer; the
// parsers check lengths first and rely on this only as a safety net.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace varmo {

// A span of untrusted bytes with little-endian reads that answer 0 outside it.
class ByteView {
public:
    explicit ByteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const noexcept { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

    bool fits(std::size_t offset, std::size_t width) const noexcept {
        return offset <= bytes_.size() && width <= bytes_.size() - offset;
    }
    std::uint8_t u8(std::size_t at) const noexcept { return fits(at, 1) ? bytes_[at] : 0; }
    std::uint16_t u16(std::size_t at) const noexcept {
        return fits(at, 2) ? static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8)) : 0;
    }
    std::uint32_t u32(std::size_t at) const noexcept {
        if (!fits(at, 4)) return 0;
        return static_cast<std::uint32_t>(bytes_[at]) | (static_cast<std::uint32_t>(bytes_[at + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes_[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes_[at + 3]) << 24);
    }
    std::uint64_t u64(std::size_t at) const noexcept {
        if (!fits(at, 8)) return 0;
        return static_cast<std::uint64_t>(u32(at)) | (static_cast<std::uint64_t>(u32(at + 4)) << 32);
    }
    ByteView sub(std::size_t offset, std::size_t length) const noexcept {
        if (offset > bytes_.size()) return ByteView({});
        return ByteView(bytes_.subspan(offset, std::min(length, bytes_.size() - offset)));
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// a + b, staying at the maximum instead of wrapping: sizes and offsets come
// from hostile headers.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace varmo
