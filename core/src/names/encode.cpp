// encode.cpp - text to legacy code-page bytes, for the few places that must
// reproduce what an old program wrote (a password typed on a Korean Windows).
//
// ICU does the conversion with its stop callback, so an unmapped character
// ends the conversion with an error instead of a '?' or a fallback that
// would give bytes the original program never produced.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "names/codepage.h"
#include "names/reading_score.h"
#include "names/unicode_text.h"

namespace varmo {
namespace {

constexpr const char* kEucKrConverter = "windows-949";
// A character of the East Asian code pages is at most three bytes per UTF-16
// unit (EUC-JP's JIS X 0212 characters).
constexpr std::int32_t kMaxBytesPerUnit = 3;

struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

}  // namespace

std::optional<std::string> names_detail::encode_strict(std::string_view utf8_text, const char* converter_name) {
    if (utf8_text.size() > static_cast<std::size_t>(INT32_MAX / (2 * kMaxBytesPerUnit))) return std::nullopt;
    const auto in_len = static_cast<std::int32_t>(utf8_text.size());

    // UTF-8 to UTF-16; invalid UTF-8 is refused, not repaired.
    std::vector<UChar> units(static_cast<std::size_t>(in_len) + 1);
    std::int32_t unit_count = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(units.data(), static_cast<std::int32_t>(units.size()), &unit_count, utf8_text.data(), in_len,
                  &status);
    if (U_FAILURE(status)) return std::nullopt;

    status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(converter_name, &status));
    if (U_FAILURE(status) || !conv) return std::nullopt;
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    ucnv_setFallback(conv.get(), false);

    std::string out(static_cast<std::size_t>(unit_count) * kMaxBytesPerUnit + 1, '\0');
    status = U_ZERO_ERROR;
    const std::int32_t n = ucnv_fromUChars(conv.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                           units.data(), unit_count, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> encode_euc_kr_strict(std::string_view utf8_text) {
    return names_detail::encode_strict(utf8_text, kEucKrConverter);
}

std::string encode_euc_kr_with_references(std::string_view utf8_text) {
    // Invalid UTF-8 is repaired to U+FFFD first, which then becomes "&#65533;".
    std::u16string units;
    std::size_t pos = 0;
    while (pos < utf8_text.size()) {
        const char32_t c = names_detail::next_code_point(utf8_text, pos);
        if (c > 0xFFFF) {
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    if (units.size() > static_cast<std::size_t>(INT32_MAX / 16)) return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(kEucKrConverter, &status));
    if (U_FAILURE(status) || !conv) return {};
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_XML_DEC, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return {};
    ucnv_setFallback(conv.get(), false);
    // "&#1114111;" is the longest reference: 10 bytes per unit at most.
    std::string out(units.size() * 10 + 1, '\0');
    status = U_ZERO_ERROR;
    const std::int32_t n = ucnv_fromUChars(conv.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                           reinterpret_cast<const UChar*>(units.data()),
                                           static_cast<std::int32_t>(units.size()), &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace varmo
