// text.cpp - UTF-8 validation and lossy display forms.
#include "varmo/platform/text.h"

#include <cstdint>

namespace varmo::platform {

std::string lossy_utf8(std::string_view raw) {
    // Most names are plain ASCII: that leading run is copied in one step.
    std::size_t i = 0;
    while (i < raw.size() && static_cast<unsigned char>(raw[i]) < 0x80) ++i;
    if (i == raw.size()) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    out.append(raw.substr(0, i));
    auto replacement = [&] { out += "\xEF\xBF\xBD"; };
    while (i < raw.size()) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > raw.size()) {
            replacement();
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(raw[i + k]) & 0xC0) != 0x80) ok = false;
        if (ok && len > 1) {
            // Reject overlong forms, surrogates and values above U+10FFFF.
            std::uint32_t cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
        }
        if (!ok) {
            replacement();
            ++i;
            continue;
        }
        out.append(raw, i, len);
        i += len;
    }
    return out;
}

// The same rules as lossy_utf8 (no overlong forms, surrogates or values
// above U+10FFFF), without building the text: names are checked one by one.
bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c >> 5) == 0x6) {
            len = 2;
            cp = c & 0x1Fu;
        } else if ((c >> 4) == 0xE) {
            len = 3;
            cp = c & 0x0Fu;
        } else if ((c >> 3) == 0x1E) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3Fu);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace varmo::platform
