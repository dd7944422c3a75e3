// codepage.cpp - choosing and applying the code page of entry names.
//
// Conversion goes through ICU with a callback that writes U+FFFD for every
// malformed or unmapped sequence (ICU's own substitute for single-byte code
// pages is U+001A, a control character that must never reach a file name).
// Detection goes through uchardet behind the CharsetDetector interface so
// that tests can fix its guess.
#include "names/codepage.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "names/encodings.h"
#include "names/unicode_text.h"
#include "names/names.h"
#include "varmo/platform/text.h"

namespace varmo {
namespace {

using names_detail::Decoder;
using names_detail::encoding_row;

// Detection stops feeding the detector after this many bytes (names and
// separators): enough for a confident guess, bounded for huge archives.
constexpr std::size_t kDetectorFeedLimit = 64 * 1024;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_ascii_white(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_white(std::string_view s) {
    while (!s.empty() && is_ascii_white(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_white(s.back())) s.remove_suffix(1);
    return s;
}

void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    *status = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

std::string decode_with_icu(std::string_view bytes, const char* converter_name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(converter_name, &status);
    if (U_FAILURE(status) || conv == nullptr) return platform::lossy_utf8(bytes);
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv, write_replacement, nullptr, nullptr, nullptr, &status);

    // Every input byte yields at most two UTF-16 units (a stateful converter
    // may emit one replacement per byte plus one at the end).
    icu::UnicodeString text;
    const auto capacity = static_cast<std::int32_t>(bytes.size() * 2 + 2);
    UChar* out = text.getBuffer(capacity);
    std::int32_t length = 0;
    if (out != nullptr) {
        status = U_ZERO_ERROR;
        length = ucnv_toUChars(conv, out, capacity, bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
        if (U_FAILURE(status)) length = 0;
        text.releaseBuffer(length);
    }
    ucnv_close(conv);
    if (U_FAILURE(status)) return platform::lossy_utf8(bytes);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

std::string decode_single_byte(std::string_view bytes, const char16_t* high, unsigned first_high) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        char32_t c = b < first_high ? b : high[b - first_high];
        names_detail::append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::string names_detail::decode_without_nfc(std::string_view bytes, const NameEncoding& encoding) {
    const names_detail::EncodingRow& row = encoding_row(names_detail::encoding_index(encoding));
    switch (row.decoder) {
        case Decoder::Ibm437:
            return decode_single_byte(bytes, names_detail::kIbm437High, 0x80);
        case Decoder::Iso8859_16:
            return decode_single_byte(bytes, names_detail::kIso8859_16High, 0xA0);
        case Decoder::Utf8:
            return platform::lossy_utf8(bytes);
        case Decoder::Replacement:
            return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        case Decoder::XUserDefined: {
            std::string out;
            for (unsigned char b : bytes) names_detail::append_utf8(out, b < 0x80 ? b : 0xF780u + (b - 0x80u));
            return out;
        }
        case Decoder::Icu:
            return decode_with_icu(bytes, row.icu_name);
    }
    return platform::lossy_utf8(bytes);
}

namespace {

thread_local const CharsetDetectorFactory* tls_detector_factory = nullptr;

class UchardetDetector final : public CharsetDetector {
public:
    UchardetDetector() : handle_(uchardet_new()) {}
    ~UchardetDetector() override {
        if (handle_ != nullptr) uchardet_delete(handle_);
    }
    UchardetDetector(const UchardetDetector&) = delete;
    UchardetDetector& operator=(const UchardetDetector&) = delete;

    void feed(std::string_view bytes) override {
        if (handle_ != nullptr && !bytes.empty()) uchardet_handle_data(handle_, bytes.data(), bytes.size());
    }
    std::string guess() override {
        if (handle_ == nullptr) return {};
        uchardet_data_end(handle_);
        const char* name = uchardet_get_charset(handle_);
        return name != nullptr ? std::string(name) : std::string();
    }

private:
    uchardet_t handle_;
};

std::unique_ptr<CharsetDetector> new_detector() {
    if (tls_detector_factory != nullptr && *tls_detector_factory) return (*tls_detector_factory)();
    return make_default_charset_detector();
}

}  // namespace

// ---------------------------------------------------------------------------
// NameEncoding
// ---------------------------------------------------------------------------

std::uint8_t names_detail::encoding_index(const NameEncoding& e) noexcept { return e.index_; }

NameEncoding NameEncoding::ibm437() { return NameEncoding(names_detail::kIbm437Index); }
NameEncoding NameEncoding::utf8() { return NameEncoding(names_detail::kUtf8Index); }
NameEncoding NameEncoding::euc_kr() { return NameEncoding(names_detail::kEucKrIndex); }
NameEncoding NameEncoding::windows_1252() { return NameEncoding(names_detail::kWindows1252Index); }

std::string_view NameEncoding::name() const noexcept { return encoding_row(index_).name; }

std::string_view NameEncoding::report_name() const noexcept {
    return index_ == names_detail::kEucKrIndex ? std::string_view("CP949") : name();
}

bool NameEncoding::is_ibm437() const noexcept { return index_ == names_detail::kIbm437Index; }
bool NameEncoding::is_utf8() const noexcept { return index_ == names_detail::kUtf8Index; }

namespace {

// Names that are no WHATWG labels but name one of its encodings: the Windows
// code page numbers users type (and "CP949", the name reports show for
// EUC-KR), and the character-set detector's own names. One table, so what
// the detector answers and what a user may give as --encoding agree.
constexpr std::pair<std::string_view, std::string_view> kExtraLabels[] = {
    {"cp949", "euc-kr"},
    {"uhc", "euc-kr"},
    {"cp932", "shift_jis"},
    {"cp936", "gbk"},
    {"cp950", "big5"},
    {"mac-centraleurope", "windows-1250"},
    {"mac-cyrillic", "x-mac-cyrillic"},
};

}  // namespace

std::optional<NameEncoding> encoding_for_label(std::string_view label) {
    std::string exact = ascii_lower(label);
    if (exact == "ibm437" || exact == "cp437") return NameEncoding(names_detail::kIbm437Index);
    std::string lower = ascii_lower(trim_ascii_white(label));
    for (const auto& [extra, whatwg] : kExtraLabels) {
        if (lower == extra) {
            lower = whatwg;
            break;
        }
    }
    int index = names_detail::whatwg_label_index(lower);
    if (index < 0) return std::nullopt;
    return NameEncoding(static_cast<std::uint8_t>(index));
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

std::string decode_name_bytes(std::string_view bytes, bool utf8_flag, const NameEncoding& encoding) {
    std::string text;
    if (utf8_flag || encoding.is_utf8()) {
        text = platform::lossy_utf8(bytes);
    } else if (names_detail::is_ascii(bytes)) {
        return std::string(bytes);
    } else {
        text = names_detail::decode_without_nfc(bytes, encoding);
    }
    return names_detail::to_nfc(text);
}

std::string decode_name_bytes_as_stored(std::string_view bytes, bool utf8_flag, const NameEncoding& encoding) {
    if (utf8_flag || encoding.is_utf8()) return platform::lossy_utf8(bytes);
    if (names_detail::is_ascii(bytes)) return std::string(bytes);
    return names_detail::decode_without_nfc(bytes, encoding);
}


// ---------------------------------------------------------------------------
// Detection
// ---------------------------------------------------------------------------

std::unique_ptr<CharsetDetector> make_default_charset_detector() { return std::make_unique<UchardetDetector>(); }

ScopedCharsetDetector::ScopedCharsetDetector(CharsetDetectorFactory factory)
    : factory_(std::move(factory)), previous_(tls_detector_factory) {
    tls_detector_factory = &factory_;
}

ScopedCharsetDetector::~ScopedCharsetDetector() { tls_detector_factory = previous_; }

NameEncoding encoding_for_guess(std::string_view guess) {
    if (auto e = encoding_for_label(guess)) return *e;
    return NameEncoding::windows_1252();
}

namespace {

// The script of a single-byte code page that does not write Latin letters.
std::optional<NameScript> script_of_code_page(std::string_view name) {
    if (name == "windows-1251" || name == "ISO-8859-5" || name == "KOI8-R" || name == "KOI8-U" || name == "IBM866" ||
        name == "x-mac-cyrillic")
        return NameScript::Cyrillic;
    if (name == "windows-1253" || name == "ISO-8859-7") return NameScript::Greek;
    if (name == "windows-1255" || name == "ISO-8859-8" || name == "ISO-8859-8-I") return NameScript::Hebrew;
    if (name == "windows-1256" || name == "ISO-8859-6") return NameScript::Arabic;
    if (name == "windows-874") return NameScript::Thai;
    return std::nullopt;
}

// The code pages a detection may answer: ASCII-compatible encodings of
// names, not the Unicode ones nor the placeholders of the Encoding Standard.
bool is_legacy_code_page(const NameEncoding& e) {
    const std::string_view name = e.name();
    return !e.is_utf8() && name != "UTF-16BE" && name != "UTF-16LE" && name != "replacement" &&
           name != "x-user-defined";
}

bool has_c1_control(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = names_detail::next_code_point(text, pos);
        if (c >= 0x80 && c <= 0x9F) return true;
    }
    return false;
}

// The first code page of a non-Latin script in which the sample reads as
// that script's letters.
std::optional<NameEncoding> script_reading(std::string_view sample) {
    static constexpr std::pair<const char*, NameScript> kScriptPages[] = {
        {"windows-1251", NameScript::Cyrillic}, {"koi8-r", NameScript::Cyrillic},
        {"ibm866", NameScript::Cyrillic},       {"iso-8859-5", NameScript::Cyrillic},
        {"windows-1253", NameScript::Greek},    {"iso-8859-7", NameScript::Greek},
        {"windows-1255", NameScript::Hebrew},   {"windows-1256", NameScript::Arabic},
        {"iso-8859-6", NameScript::Arabic},     {"windows-874", NameScript::Thai},
    };
    for (const auto& [label, script] : kScriptPages) {
        const NameEncoding encoding = *encoding_for_label(label);
        if (reads_as_script(names_detail::decode_without_nfc(sample, encoding), script)) return encoding;
    }
    return std::nullopt;
}

struct LatinReading {
    const char* label;
    LatinLanguages group;
};

// Where the sample reads as one language: the readings of the guess's own
// group first, then all of them in a fixed order. Within the Western group
// IBM437 comes first whatever the guess: what reads as Western in both is DOS
// text, the code page of the ZIP tools. Within the Central European group the
// guessed code page comes before its neighbour.
std::optional<NameEncoding> latin_reading(std::string_view sample, std::string_view guess) {
    static constexpr LatinReading kReadings[] = {
        {"ibm437", LatinLanguages::Western},
        {"windows-1252", LatinLanguages::Western},
        {"windows-1250", LatinLanguages::CentralEuropean},
        {"iso-8859-2", LatinLanguages::CentralEuropean},
        {"windows-1254", LatinLanguages::Turkish},
    };
    std::optional<LatinLanguages> own;
    if (guess == "windows-1252" || guess == "ISO-8859-15" || guess == "macintosh") own = LatinLanguages::Western;
    if (guess == "windows-1250" || guess == "ISO-8859-2") own = LatinLanguages::CentralEuropean;
    if (guess == "windows-1254") own = LatinLanguages::Turkish;
    const auto rank = [&](const LatinReading* r) {
        if (!own || r->group != *own) return 2;
        if (*own == LatinLanguages::CentralEuropean && encoding_for_label(r->label)->name() != guess) return 1;
        return 0;
    };

    std::array<const LatinReading*, std::size(kReadings)> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = &kReadings[i];
    std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
    for (const LatinReading* r : order) {
        const NameEncoding encoding = *encoding_for_label(r->label);
        if (reads_as_latin_language(names_detail::decode_without_nfc(sample, encoding), r->group)) return encoding;
    }
    return std::nullopt;
}

}  // namespace

NameEncoding encoding_of_name(std::string_view bytes, const NameEncoding& detected) {
    if (detected.is_utf8() || names_detail::is_ascii(bytes)) return detected;
    if (platform::is_valid_utf8(bytes) && reads_as_utf8_name(bytes)) return NameEncoding::utf8();
    return detected;
}

NameEncoding detect_name_encoding(std::span<const std::string_view> texts) {
    std::unique_ptr<CharsetDetector> detector;  // made on the first legacy text only
    std::string collected;
    bool all_utf8 = true;
    for (std::string_view text : texts) {
        if (names_detail::is_ascii(text)) continue;
        if (!platform::is_valid_utf8(text)) {
            all_utf8 = false;
        } else if (reads_as_utf8_name(text)) {
            continue;  // read as UTF-8 whatever the others are: not part of their sample
        }
        if (collected.size() < kDetectorFeedLimit) {
            if (!detector) detector = new_detector();
            detector->feed(text);
            detector->feed(" ");
            collected.append(text);
            collected.push_back(' ');
        }
    }
    if (all_utf8) return NameEncoding::utf8();

    // The sample holds text that is no UTF-8: a guess of UTF-8 (or of an
    // encoding that is no code page of names) says nothing about it.
    NameEncoding guess = encoding_for_guess(detector ? detector->guess() : std::string());
    const bool no_code_page = !is_legacy_code_page(guess);
    if (no_code_page) guess = NameEncoding::windows_1252();
    const std::string_view name = guess.name();
    if (name == "Shift_JIS" || name == "EUC-KR" || name == "ISO-2022-JP") return guess;
    if (looks_like_korean(collected)) return NameEncoding::euc_kr();
    if (name == "Big5" || name == "gb18030" || name == "GBK" || name == "EUC-JP") return guess;

    // What is left are single-byte guesses, which short names leave to chance
    // (a few umlauts read as Greek). A guess of another script stands when the
    // names read as that script in it; only a reading that makes no sense
    // gives way to another.
    const std::optional<NameScript> script = script_of_code_page(name);
    if (script && reads_as_script(names_detail::decode_without_nfc(collected, guess), *script)) return guess;
    // DOS Cyrillic in capitals (0x80-0x9F) is C1 controls to the ISO code
    // pages that detectors take it for, and Latin letters to IBM437. Latin
    // names do not read as Cyrillic in it: their words mix in ASCII letters.
    const NameEncoding dos_cyrillic = *encoding_for_label("ibm866");
    if (reads_as_script(names_detail::decode_without_nfc(collected, dos_cyrillic), NameScript::Cyrillic))
        return dos_cyrillic;
    if (auto latin = latin_reading(collected, name)) return *latin;
    // A reading with C1 controls, or none at all, gives way to any code page
    // that reads the names as letters.
    if (no_code_page || has_c1_control(names_detail::decode_without_nfc(collected, guess))) {
        if (auto letters = script_reading(collected)) return *letters;
    }
    if (name == "windows-1250" || name == "windows-1252" || name == "ISO-8859-2") return NameEncoding::ibm437();
    return guess;
}

DecodedArchiveNames decode_archive_names(std::span<const RawEntryName> entries, std::string_view comment,
                                         const OpenOptions& options) {
    const bool label_given = options.encoding.has_value();
    std::optional<NameEncoding> chosen;
    if (label_given) chosen = encoding_for_label(*options.encoding);
    const bool detected = !chosen;
    if (!chosen) {
        std::vector<std::string_view> texts;
        texts.reserve(entries.size() + 1);
        for (const RawEntryName& e : entries) {
            if (!e.utf8) texts.push_back(e.bytes);
        }
        texts.push_back(comment);
        chosen = detect_name_encoding(texts);
    }

    DecodedArchiveNames result;
    result.names.reserve(entries.size());
    result.stored.reserve(entries.size());
    bool legacy_non_ascii = false;
    for (const RawEntryName& e : entries) {
        std::string text;
        if (label_given || !e.unicode_name) {
            const NameEncoding encoding = detected && !e.utf8 ? encoding_of_name(e.bytes, *chosen) : *chosen;
            text = decode_name_bytes_as_stored(e.bytes, e.utf8, encoding);
        } else {
            text = std::string(*e.unicode_name);
        }
        result.stored.push_back(normalize_entry_name(text));
        result.names.push_back(normalize_entry_name(names_detail::to_nfc(text)));
        if (!e.utf8 && !names_detail::is_ascii(e.bytes)) legacy_non_ascii = true;
    }
    if (!comment.empty())
        result.comment = decode_name_bytes(comment, false, detected ? encoding_of_name(comment, *chosen) : *chosen);
    result.encoding = legacy_non_ascii ? std::string(chosen->report_name()) : std::string("UTF-8");
    return result;
}

bool is_known_name_encoding(std::string_view label) { return encoding_for_label(label).has_value(); }

}  // namespace varmo
