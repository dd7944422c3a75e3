// codepage.cpp - choosing and applying the code page of entry names.
//
// Conversion goes through ICU with a callback that writes U+FFFD for every
// malformed or unmapped sequence (ICU's own substitute for single-byte code
// pages is U+001A, a control character that must never reach a file name),
// but for gb18030's lone byte 0x80, the euro sign.
// Detection goes through uchardet behind the CharsetDetector interface so
// that tests can fix its guess.
#include "names/codepage.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "names/encodings.h"
#include "names/letter_model.h"
#include "names/reading_score.h"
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

// Marks the converters whose rejected lone byte 0x80 is the euro sign.
constexpr char kEuroFor80 = 0;

bool is_ascii_white(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_white(std::string_view s) {
    while (!s.empty() && is_ascii_white(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_white(s.back())) s.remove_suffix(1);
    return s;
}

// Set when write_replacement puts U+FFFD in place of bytes: a name that
// holds U+FFFD because its code page encodes that character (gb18030 does)
// was read whole.
thread_local bool tls_replaced = false;

void write_replacement(const void* context, UConverterToUnicodeArgs* args, const char* code_units, int32_t length,
                       UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    *status = U_ZERO_ERROR;
    UChar replacement = 0xFFFD;
    // ICU's gb18030 rejects the lone byte 0x80, which Windows' code page 936
    // (GBK) and the Encoding Standard's gb18030 decoder both read as the euro
    // sign.
    if (context == &kEuroFor80 && length == 1 && static_cast<unsigned char>(code_units[0]) == 0x80)
        replacement = 0x20AC;
    else
        tls_replaced = true;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

// One open converter per code page and thread: opening one for every name
// costs more than decoding the name.
class ConverterCache {
public:
    ~ConverterCache() {
        for (auto& [name, conv] : open_) ucnv_close(conv);
    }
    UConverter* get(const char* converter_name) {
        for (auto& [name, conv] : open_) {
            if (name == converter_name) {
                ucnv_resetToUnicode(conv);
                return conv;
            }
        }
        UErrorCode status = U_ZERO_ERROR;
        UConverter* conv = ucnv_open(converter_name, &status);
        if (U_FAILURE(status) || conv == nullptr) return nullptr;
        status = U_ZERO_ERROR;
        const void* context = std::string_view(converter_name) == "gb18030" ? &kEuroFor80 : nullptr;
        ucnv_setToUCallBack(conv, write_replacement, context, nullptr, nullptr, &status);
        if (U_FAILURE(status)) {
            ucnv_close(conv);
            return nullptr;
        }
        open_.emplace_back(converter_name, conv);
        return conv;
    }

private:
    std::vector<std::pair<const char*, UConverter*>> open_;
};

// `replaced` tells whether some bytes could not be read and became U+FFFD.
std::string decode_with_icu(std::string_view bytes, const char* converter_name, bool& replaced) {
    thread_local ConverterCache cache;
    UConverter* conv = cache.get(converter_name);
    replaced = false;
    if (conv == nullptr) {
        replaced = !platform::is_valid_utf8(bytes);
        return platform::lossy_utf8(bytes);
    }

    // Every input byte yields at most two UTF-16 units (a stateful converter
    // may emit one replacement per byte plus one at the end).
    thread_local std::vector<UChar> units;
    const auto capacity = static_cast<std::int32_t>(bytes.size() * 2 + 2);
    if (units.size() < static_cast<std::size_t>(capacity)) units.resize(static_cast<std::size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    tls_replaced = false;
    const std::int32_t length =
        ucnv_toUChars(conv, units.data(), capacity, bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) {
        replaced = !platform::is_valid_utf8(bytes);
        return platform::lossy_utf8(bytes);
    }
    replaced = tls_replaced;
    // Some converters give the bytes their page leaves undefined a
    // private-use character (windows-874's 0xDB to 0xDE and 0xFC to 0xFF),
    // as the East Asian ones do their user-defined ranges: no name is
    // spelt with them, so they are bytes the page could not read. (UTF-16
    // spells every character, private ones too.)
    const bool unicode = std::string_view(converter_name).starts_with("UTF-16");
    for (std::int32_t i = 0; !unicode && i < length; ++i) {
        if (units[i] >= 0xE000 && units[i] <= 0xF8FF) {
            units[i] = 0xFFFD;
            replaced = true;
        }
    }
    // A lone surrogate becomes U+FFFD too.
    std::string utf8(static_cast<std::size_t>(length) * 3, '\0');
    std::int32_t written = 0;
    std::int32_t substituted = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(utf8.data(), static_cast<std::int32_t>(utf8.size()), &written, units.data(), length, 0xFFFD,
                       &substituted, &status);
    if (U_FAILURE(status)) {
        replaced = !platform::is_valid_utf8(bytes);
        return platform::lossy_utf8(bytes);
    }
    if (substituted > 0) replaced = true;
    utf8.resize(static_cast<std::size_t>(written));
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

std::string names_detail::decode_without_nfc(std::string_view bytes, const NameEncoding& encoding, bool* undecodable) {
    const names_detail::EncodingRow& row = encoding_row(names_detail::encoding_index(encoding));
    bool replaced = false;
    std::string text;
    switch (row.decoder) {
        case Decoder::Ibm437:
            text = decode_single_byte(bytes, names_detail::kIbm437High, 0x80);
            break;
        case Decoder::Iso8859_16:
            text = decode_single_byte(bytes, names_detail::kIso8859_16High, 0xA0);
            break;
        case Decoder::Replacement:
            replaced = !bytes.empty();
            text = replaced ? std::string("\xEF\xBF\xBD") : std::string();
            break;
        case Decoder::XUserDefined:
            for (unsigned char b : bytes) names_detail::append_utf8(text, b < 0x80 ? b : 0xF780u + (b - 0x80u));
            break;
        case Decoder::Icu:
            text = decode_with_icu(bytes, row.icu_name, replaced);
            break;
        case Decoder::Utf8:
            replaced = undecodable != nullptr && !platform::is_valid_utf8(bytes);
            text = platform::lossy_utf8(bytes);
            break;
    }
    if (undecodable != nullptr) *undecodable = replaced;
    return text;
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

NameOrigin zip_host_origin(std::uint8_t host) noexcept {
    switch (host) {
        case 0:   // MS-DOS and OS/2 (FAT)
        case 10:  // Windows NTFS
        case 11:  // MVS, as some Windows tools mark theirs
        case 14:  // VFAT
            return NameOrigin::DosZip;
        case 3:   // Unix
        case 19:  // macOS
            return NameOrigin::Unix;
        default:
            return NameOrigin::Unknown;
    }
}

std::string decode_name_bytes(std::string_view bytes, bool utf8_flag, const NameEncoding& encoding,
                              bool* undecodable) {
    if (names_detail::is_ascii(bytes)) {
        if (undecodable != nullptr) *undecodable = false;
        return std::string(bytes);
    }
    return names_detail::to_nfc(decode_name_bytes_as_stored(bytes, utf8_flag, encoding, undecodable));
}

std::string decode_name_bytes_as_stored(std::string_view bytes, bool utf8_flag, const NameEncoding& encoding,
                                        bool* undecodable) {
    if (utf8_flag || encoding.is_utf8()) {
        if (undecodable != nullptr) *undecodable = !platform::is_valid_utf8(bytes);
        return platform::lossy_utf8(bytes);
    }
    if (names_detail::is_ascii(bytes)) {
        if (undecodable != nullptr) *undecodable = false;
        return std::string(bytes);
    }
    return names_detail::decode_without_nfc(bytes, encoding, undecodable);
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

using names_detail::ReadingScore;

// Of the sample, the readings are scored over the names in about the first
// this many bytes: enough to tell code pages apart, and a bounded cost
// whatever the size of the archive.
constexpr std::size_t kScoreSampleLimit = 4 * 1024;

// Valid UTF-8 names are checked against every code page while the lazy
// choice of a streamed archive (TAR) waits for its first legacy name; after
// this many that read as UTF-8 in no code page as well, the archive is taken
// to be written in UTF-8 and later names are not checked.
constexpr int kUtf8ChecksBeforeTrust = 32;

// The code pages readings are compared in, in the order that settles a tie
// the detector does not: the DOS code page of the ZIP tools first, then
// Western, Turkish (whose ş and ğ are Romanian ţ and ă in windows-1250, a
// rarer reading), Central European, Hebrew, Arabic, Cyrillic and Greek
// Windows code pages and their neighbours, then East Asia, then Thai (whose
// letters fill the bytes the East Asian code pages pair), then the code
// pages of fewer archives (Baltic, Vietnamese, the other ISO-8859 parts, the
// Macintosh ones: each of them reads the names of the pages before it as
// well as they do only where they agree), then UTF-8 (names that are UTF-8
// but for a stray byte).
constexpr const char* kCandidates[] = {
    "ibm437",       "windows-1252", "windows-1254", "windows-1250", "iso-8859-2",  "windows-1255",
    "windows-1256", "windows-1251", "koi8-r",       "ibm866",      "iso-8859-5",   "windows-1253",
    "iso-8859-7",   "euc-kr",       "shift_jis",    "gb18030",     "big5",         "euc-jp",
    "windows-874",  "iso-8859-15",  "iso-8859-16",  "windows-1257", "iso-8859-13", "iso-8859-4",
    "windows-1258", "koi8-u",       "iso-8859-6",   "iso-8859-8",  "iso-8859-3",   "iso-8859-10",
    "iso-8859-14",  "macintosh",    "x-mac-cyrillic", "utf-8",
};

// How common a code page is among archives with legacy names of the origin:
// 0 for the pages most of them were written in, 1 for the less common ones,
// 2 for those few archives use. A ZIP made on DOS or Windows holds the
// writer's OEM page, or the ANSI page of some archivers; a TAR, a CAB or a
// Unix ZIP the ANSI, ISO-8859, KOI8 or EUC page of its system, seldom a DOS
// page.
int rarity(const NameEncoding& e, NameOrigin origin) {
    static constexpr std::string_view kLessCommon[] = {"ISO-8859-8", "ISO-8859-15", "windows-1257", "windows-1258",
                                                       "KOI8-U"};
    static constexpr std::string_view kRare[] = {"ISO-8859-16", "ISO-8859-13", "ISO-8859-4", "ISO-8859-6",
                                                 "ISO-8859-3",  "ISO-8859-10", "ISO-8859-14", "macintosh",
                                                 "x-mac-cyrillic"};
    static constexpr std::string_view kOem[] = {"IBM437", "IBM852", "IBM866", "windows-874", "Shift_JIS",
                                                "gb18030", "GBK",    "EUC-KR", "Big5"};
    const std::string_view name = e.name();
    const auto in = [&](std::span<const std::string_view> list) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    const int overall = in(kRare) ? 2 : in(kLessCommon) ? 1 : 0;
    switch (origin) {
        case NameOrigin::DosZip:
            // The OEM pages first, then the others as common as they are
            // overall (Vietnamese Windows writes windows-1258 as its OEM
            // page too).
            if (in(kOem)) return 0;
            return name == "windows-1258" ? 1 : overall + 1;
        case NameOrigin::Windows:
        case NameOrigin::Unix:
            if (name == "IBM437" || name == "IBM866" || name == "IBM852") return 1;
            // Arabic on Unix was written in the ISO page.
            if (origin == NameOrigin::Unix && name == "ISO-8859-6") return 1;
            break;
        case NameOrigin::Unknown:
            break;
    }
    return overall;
}

// The script a code page writes names in, as far as the choice weighs
// pages of one script against each other.
enum class PageScript : std::uint8_t { Latin, Cyrillic, Greek, Hebrew, Arabic, Thai, EastAsian, Unicode };

PageScript page_script(const NameEncoding& e) {
    const std::string_view name = e.name();
    if (e.is_utf8()) return PageScript::Unicode;
    if (name == "windows-1251" || name == "KOI8-R" || name == "IBM866" || name == "ISO-8859-5" || name == "KOI8-U" ||
        name == "x-mac-cyrillic")
        return PageScript::Cyrillic;
    if (name == "windows-1253" || name == "ISO-8859-7") return PageScript::Greek;
    if (name == "windows-1255" || name == "ISO-8859-8") return PageScript::Hebrew;
    if (name == "windows-1256" || name == "ISO-8859-6") return PageScript::Arabic;
    if (name == "windows-874") return PageScript::Thai;
    if (names_detail::score_cjk_bytes({}, name)) return PageScript::EastAsian;
    return PageScript::Latin;
}

// Scripts of letters without case other than the East Asian ones.
bool is_caseless_alphabet(PageScript script) {
    return script == PageScript::Arabic || script == PageScript::Hebrew || script == PageScript::Thai;
}

// How many points a reading in a more common code page may fall short of
// the best, per step of rarity, and still be weighed against it.
constexpr int kNearTie = 2;

// The code pages of scripts with capitals and lower case, whose readings
// the alternation of vowels tells apart.
bool is_cased_alphabet(const NameEncoding& e) {
    const std::string_view name = e.name();
    return name == "windows-1251" || name == "KOI8-R" || name == "IBM866" || name == "ISO-8859-5" ||
           name == "KOI8-U" || name == "x-mac-cyrillic" || name == "windows-1253" || name == "ISO-8859-7";
}


// The candidates for names of the origin, in the order above: IBM852, after
// IBM437, only for ZIPs made on DOS or Windows (elsewhere its letters stand
// where windows-1250's do, and only the DOS shell wrote it).
std::vector<NameEncoding> make_candidates(NameOrigin origin) {
    std::vector<NameEncoding> out;
    for (const char* label : kCandidates) out.push_back(*encoding_for_label(label));
    if (origin == NameOrigin::DosZip) out.insert(out.begin() + 1, *encoding_for_label("ibm852"));
    return out;
}

const std::vector<NameEncoding>& candidates(NameOrigin origin) {
    static const std::array<std::vector<NameEncoding>, 4> lists = {
        make_candidates(NameOrigin::Unknown), make_candidates(NameOrigin::DosZip),
        make_candidates(NameOrigin::Windows), make_candidates(NameOrigin::Unix)};
    return lists[static_cast<std::size_t>(origin)];
}

// The code pages a detection may answer: ASCII-compatible encodings of
// names, not the Unicode ones nor the placeholders of the Encoding Standard.
bool is_legacy_code_page(const NameEncoding& e) {
    const std::string_view name = e.name();
    return !e.is_utf8() && name != "UTF-16BE" && name != "UTF-16LE" && name != "replacement" &&
           name != "x-user-defined";
}

std::size_t non_ascii_bytes(std::string_view bytes) noexcept {
    return static_cast<std::size_t>(
        std::count_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
}

// A valid UTF-8 name whose UTF-8 reading is good text: no odd character,
// and on average at least half the points a byte of a real word earns.
bool utf8_reads_well(std::string_view bytes, const ReadingScore& utf8) {
    return !utf8.nonsense && utf8.score > 0 && static_cast<std::size_t>(utf8.score) >= non_ascii_bytes(bytes);
}

// A valid UTF-8 name whose UTF-8 reading has nothing against it (emoji and
// signs, letters of any language): what another program wrote in UTF-8,
// which says nothing of the archive's legacy code page.
bool utf8_reads_soundly(const ReadingScore& utf8) { return !utf8.nonsense && utf8.score >= 0; }

// A valid UTF-8 name that reads soundly as UTF-8 and whose letters beyond
// ASCII are all letters some language writes, however few ("é.txt",
// "unicode_ü.txt"): what UTF-8 on Unix gives, where legacy bytes valid by
// chance give letters of no alphabet ("ǥ" for CP949 "표") or signs.
bool utf8_reads_as_letters(std::string_view bytes) {
    return platform::is_valid_utf8(bytes) && names_detail::letters_of_languages(bytes) &&
           utf8_reads_soundly(names_detail::score_text_reading(bytes, true));
}

// `better` reads the bytes clearly better than `worse`: the other makes no
// sense, or scores lower by a quarter of a good reading's points.
bool clearly_better(std::string_view bytes, const ReadingScore& better, const ReadingScore& worse) {
    if (better.nonsense) return false;
    if (worse.nonsense) return true;
    return better.score >= worse.score + static_cast<int>(non_ascii_bytes(bytes) / 2);
}

// Valid UTF-8 with one code point beyond ASCII.
bool one_code_point_beyond_ascii(std::string_view bytes) {
    int count = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (names_detail::next_code_point(bytes, pos) >= 0x80) ++count;
    }
    return count == 1;
}

// Valid UTF-8 whose characters beyond ASCII are all of Latin-1.
bool latin1_letters_only(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (names_detail::next_code_point(bytes, pos) > 0xFF) return false;
    }
    return true;
}

// What a name's bytes are: all ASCII, valid UTF-8 with more, or neither.
enum class NameBytes : std::uint8_t { Ascii, Utf8, Legacy };

NameBytes classify(std::string_view bytes) {
    if (names_detail::is_ascii(bytes)) return NameBytes::Ascii;
    return platform::is_valid_utf8(bytes) ? NameBytes::Utf8 : NameBytes::Legacy;
}

// The detector's guess over the sample, fed as names and separators, at
// most about 64 KiB.
std::optional<NameEncoding> detector_guess(std::span<const std::string_view> sample) {
    std::unique_ptr<CharsetDetector> detector = new_detector();
    std::size_t fed = 0;
    for (std::string_view text : sample) {
        if (fed >= kDetectorFeedLimit) break;
        detector->feed(text);
        detector->feed(" ");
        fed += text.size() + 1;
    }
    return encoding_for_label(detector->guess());
}

// Whether a page among `tied` is rarer than another of its script and
// reads the names otherwise: only then may the detector's statistics tell
// them apart (pages that read the names alike stand for one another).
// Cyrillic is left to the common page (see rarer_page_by_statistics).
bool rarer_reading_tied(const std::string& scored, std::span<const std::size_t> tied, NameOrigin origin) {
    const std::vector<NameEncoding>& list = candidates(origin);
    const auto rarity = [origin](const NameEncoding& e) { return varmo::rarity(e, origin); };
    for (std::size_t i : tied) {
        if (rarity(list[i]) == 0 || page_script(list[i]) == PageScript::Cyrillic) continue;
        for (std::size_t k : tied) {
            if (page_script(list[k]) != page_script(list[i]) || rarity(list[k]) >= rarity(list[i])) continue;
            if (names_detail::decode_without_nfc(scored, list[k]) != names_detail::decode_without_nfc(scored, list[i]))
                return true;
        }
    }
    return false;
}

// Of readings alike in points (`tied`), the rarer page the detector's
// letter statistics over several names point to (`guess`): the most common
// of the tied pages that read the names as the guess does, when the guess
// is a rarer page, the reading is rarer than another tied page of its script
// and reads the names at least as well as each of those. Nothing otherwise.
// Not for Cyrillic, whose commonest page the detector takes for the Mac one
// too often, nor for a guess of ISO-8859-10, which it gives for names of
// many Latin languages ("Mañana" is no Sami).
std::optional<NameEncoding> rarer_page_by_statistics(const std::optional<NameEncoding>& guess, const std::string& scored,
                                                     std::span<const std::size_t> tied,
                                                     std::span<const ReadingScore> scores, NameOrigin origin) {
    const std::vector<NameEncoding>& list = candidates(origin);
    const auto rarity = [origin](const NameEncoding& e) { return varmo::rarity(e, origin); };
    if (!guess || !is_legacy_code_page(*guess) || rarity(*guess) == 0 || guess->name() == "ISO-8859-10" ||
        page_script(*guess) == PageScript::Cyrillic)
        return std::nullopt;
    const std::string text = names_detail::decode_without_nfc(scored, *guess);
    std::optional<std::size_t> reading;
    for (std::size_t i : tied) {
        if ((!reading || rarity(list[i]) < rarity(list[*reading])) &&
            names_detail::decode_without_nfc(scored, list[i]) == text)
            reading = i;
    }
    if (!reading) return std::nullopt;
    bool rarer = false;
    for (std::size_t k : tied) {
        if (page_script(list[k]) != page_script(list[*reading]) || rarity(list[k]) >= rarity(list[*reading])) continue;
        if (scores[k].score > scores[*reading].score) return std::nullopt;
        rarer = true;
    }
    return rarer ? std::optional<NameEncoding>(list[*reading]) : std::nullopt;
}

// What one step of rarity costs a reading, and by how much the reading the
// letters prefer must beat the one the rarity prefers, in the letter
// model's units.
constexpr int kRarityStepCost = 5 * names_detail::kCostPerBit / 2;
constexpr int kLetterMargin = names_detail::kCostPerBit;
// The same between pages equally common for the origin.
constexpr int kEquallyCommonMargin = 3 * names_detail::kCostPerBit;
// By how much a Latin reading a point or two short of the best must read
// better than those at the best.
constexpr long long kShortOfBestMargin = 2 * names_detail::kCostPerBit;

// The name without its extension: a short run of ASCII letters and digits
// after the last dot, which tells nothing of the name's language.
std::string without_extension(std::string name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 > 5) return name;
    const bool plain = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (plain) name.resize(dot);
    return name;
}

// The letters of the legacy names read in the page, each name scored alone
// with the languages of the page, its plain words too (they tell its
// language) but not its extension: what they cost, how many there are, and
// how many are foreign to every one of those languages.
struct WordLetters {
    long long cost = 0;
    long long letters = 0;
    long long foreign = 0;
    long long known_words = 0;  // words of a dictionary of the page's languages
};

// With `without_utf8_beside_legacy`, names valid in UTF-8 beside others that
// are not are left out: most likely written in UTF-8 by another program,
// they say nothing of the page.
WordLetters word_letters(std::span<const std::string_view> sample, const NameEncoding& e,
                         bool without_utf8_beside_legacy = false) {
    const names_detail::LanguageSet languages = names_detail::languages_of_encoding(e.name());
    const auto legacy = [](std::string_view name) { return classify(name) == NameBytes::Legacy; };
    const bool skip_utf8 = without_utf8_beside_legacy && std::any_of(sample.begin(), sample.end(), legacy);
    WordLetters total;
    std::size_t used = 0;
    for (std::string_view name : sample) {
        if (used >= kScoreSampleLimit) break;
        used += name.size() + 1;
        const NameBytes kind = classify(name);
        if (kind == NameBytes::Ascii || (skip_utf8 && kind == NameBytes::Utf8)) continue;
        const names_detail::LetterFit fit =
            names_detail::best_letter_fit(without_extension(decode_name_bytes(name, false, e)), languages, true);
        total.cost += fit.cost;
        total.letters += fit.letters;
        total.foreign += fit.foreign;
        total.known_words += fit.known_words;
    }
    return total;
}

// The letter-model cost of the sample read in a page, UTF-8 names beside
// legacy ones left out, with each step of the page's rarity charged.
long long charged_letter_cost(const WordLetters& read, const NameEncoding& e, NameOrigin origin) {
    return read.cost + static_cast<long long>(kRarityStepCost) * rarity(e, origin);
}

long long charged_letter_cost(std::span<const std::string_view> sample, const NameEncoding& e, NameOrigin origin) {
    return charged_letter_cost(word_letters(sample, e, true), e, origin);
}

// How many bits a letter of a word may cost at most, on average over the
// names, for the reading to count as words of a language of its page: the
// words of everyday names cost 3 to 6 bits a letter, the Cyrillic readings of
// East Asian names ("Взєе" for EUC-JP "大阪") 9 and more.
constexpr long long kWordLetterCost = 17 * names_detail::kCostPerBit / 2;
// The same for a word of two letters, over which its end weighs more.
constexpr long long kTwoLetterWordCost = 11 * names_detail::kCostPerBit;

// Whether every legacy name read in the page is written in the letters of
// one of its languages.
bool native_letters(std::span<const std::string_view> sample, const NameEncoding& e) {
    return word_letters(sample, e).foreign == 0;
}

// Fewer letters than this tell too little of a language to weigh pages of
// different alphabets by.
constexpr long long kLettersToWeigh = 3;

// By how much, in bits a letter, a reading's letters must read better than
// another alphabet's for that one to leave a tie.
constexpr long long kClearLetterMargin = 3 * names_detail::kCostPerBit;

// Readings of several alphabets still tied ("Акт" in KOI8-R, "لثش" in
// windows-1256, "แหิ" in windows-874): one whose letters read as no words of
// its page's languages leaves the tie when another alphabet's reads as words
// clearly better. So does a Latin reading of a page made for another
// alphabet (windows-1256 holds the French letters: "Pàrskats" for Latvian
// "Pārskats"), which its own languages read as foreign letters: the Latin
// pages weigh such words among themselves. East Asian readings, which have
// no letter model, stay.
std::vector<std::size_t> prefer_words_across_alphabets(std::span<const std::string_view> sample,
                                                       std::vector<std::size_t> tied,
                                                       std::span<const ReadingScore> scores, NameOrigin origin) {
    const std::vector<NameEncoding>& list = candidates(origin);
    struct Reading {
        std::size_t index;
        PageScript script;
        long long per_letter;  // cost of a letter, in kCostPerBit units
    };
    std::vector<Reading> readings;
    for (std::size_t i : tied) {
        const PageScript script = page_script(list[i]);
        if (script == PageScript::EastAsian || script == PageScript::Unicode || scores[i].letter_bytes == 0) continue;
        const WordLetters w = word_letters(sample, list[i]);
        if (w.letters >= kLettersToWeigh) readings.push_back({i, script, w.cost / w.letters});
    }
    if (readings.size() < 2) return tied;
    const auto best = std::min_element(readings.begin(), readings.end(),
                                       [](const Reading& a, const Reading& b) { return a.per_letter < b.per_letter; });
    if (best->per_letter > kWordLetterCost) return tied;
    std::erase_if(tied, [&](std::size_t i) {
        return std::any_of(readings.begin(), readings.end(), [&](const Reading& r) {
            return r.index == i && r.script != best->script && r.per_letter > kWordLetterCost &&
                   r.per_letter >= best->per_letter + kClearLetterMargin;
        });
    });
    return tied;
}

// The letters of the names read in the page, their extensions left out.
long long name_letters(std::span<const std::string_view> sample, const NameEncoding& e) {
    long long letters = 0;
    for (std::string_view name : sample) {
        const std::string text = without_extension(decode_name_bytes(name, false, e));
        for (std::size_t pos = 0; pos < text.size();) {
            if (u_isalpha(static_cast<UChar32>(names_detail::next_code_point(text, pos))) != 0) ++letters;
        }
    }
    return letters;
}

// A page no writer of the origin puts there (three steps of rarity: a
// Macintosh or a seldom ISO-8859 page in a ZIP from DOS or Windows) is never
// taken on letters alone: "Tivù" in IBM437 is no Macintosh "Tivó", "Virtù"
// in windows-1252 no ISO-8859-4 "Virtų".
constexpr int kStepsNeverByLetters = 3;

// Whether the letter model may take `page` over `common`, the commonest
// page of its script that ties. A page few archives of the origin use (two
// steps of rarity) needs names of three letters or more: on fewer the
// models of two languages guess alike ("Ők" in windows-1250 against
// Maltese "Ġk" in ISO-8859-3, "Ñu" against Latvian "Ņu").
bool letters_may_take(std::span<const std::string_view> sample, const NameEncoding& page, const NameEncoding& common,
                      NameOrigin origin) {
    const int steps = rarity(page, origin);
    if (steps >= kStepsNeverByLetters) return false;
    return steps < 2 || name_letters(sample, common) >= kLettersToWeigh;
}

// Among the tied readings of each alphabetic script, the one the letter
// model prefers once each step of rarity is charged, when it beats the
// commonest page's reading by a clear margin: the others of that script
// leave the tie. Otherwise the tie stays as it was.
std::vector<std::size_t> prefer_by_letters(std::span<const std::string_view> sample, std::vector<std::size_t> tied,
                                           NameOrigin origin) {
    const std::vector<NameEncoding>& list = candidates(origin);
    for (PageScript script : {PageScript::Latin, PageScript::Cyrillic}) {
        std::vector<std::size_t> mine;
        for (std::size_t i : tied) {
            if (page_script(list[i]) == script) mine.push_back(i);
        }
        if (mine.size() < 2) continue;
        std::size_t prior = mine.front();
        for (std::size_t i : mine) {
            if (rarity(list[i], origin) < rarity(list[prior], origin)) prior = i;
        }
        std::vector<long long> total(mine.size());
        std::size_t prior_at = 0;
        bool prior_reads_words = false;  // words of a dictionary of its languages
        for (std::size_t k = 0; k < mine.size(); ++k) {
            const WordLetters read = word_letters(sample, list[mine[k]], true);
            total[k] = charged_letter_cost(read, list[mine[k]], origin);
            if (mine[k] != prior) continue;
            prior_at = k;
            prior_reads_words = read.known_words > 0;
        }
        // The best reading of a page the letters may take: one they may not
        // (a Macintosh page in a ZIP from Windows) leaves the choice to the
        // others, not to the commonest page alone.
        std::size_t best = prior_at;
        for (std::size_t k = 0; k < mine.size(); ++k) {
            if (total[k] < total[best] && rarity(list[mine[k]], origin) < kStepsNeverByLetters) best = k;
        }
        const auto alike = [&](std::size_t a, std::size_t b) {
            return std::all_of(sample.begin(), sample.end(), [&](std::string_view name) {
                return decode_name_bytes(name, false, list[a]) == decode_name_bytes(name, false, list[b]);
            });
        };
        if (mine[best] == prior) {
            // The commonest page reads best: the readings it beats clearly
            // leave the tie, so that no later statistics bring them back.
            // Where it reads words of a dictionary, so do those that read
            // no better: Italian "Papà" in IBM437 and Czech "Papů" in
            // IBM852 are both words, and the commoner page stands.
            const long long margin = prior_reads_words ? 0 : kLetterMargin;
            for (std::size_t k = 0; k < mine.size(); ++k) {
                if (k != best && total[k] >= total[best] + margin && !alike(mine[k], prior))
                    std::erase(tied, mine[k]);
            }
            continue;
        }
        // Between pages equally common, the first in the order of the
        // candidates (the pages of more writers: windows-1252 before
        // windows-1250, IBM437 before IBM852) gives way only to letters
        // that read clearly better: Portuguese "Mãe" is no Romanian "Măe".
        const bool equally_common = rarity(list[mine[best]], origin) == rarity(list[prior], origin);
        const int margin = equally_common ? kEquallyCommonMargin : kLetterMargin;
        if (total[best] + margin > total[prior_at] || !letters_may_take(sample, list[mine[best]], list[prior], origin))
            continue;
        // Pages that read the names alike are one reading: the common one
        // stands for it, whatever languages the other is made for, and the
        // pages alike with the one chosen stay in the tie with it.
        if (alike(mine[best], prior)) continue;
        std::erase_if(tied, [&](std::size_t i) {
            return page_script(list[i]) == script && i != mine[best] && !alike(i, mine[best]);
        });
    }
    return tied;
}

// Words of the text that begin with the Arabic article "ال".
int arabic_articles(std::string_view text) {
    int count = 0;
    char32_t before = U' ';
    const auto arabic_letter = [](char32_t c) { return (c >= 0x0621 && c <= 0x064A) || (c >= 0x0671 && c <= 0x06D3); };
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = names_detail::next_code_point(text, pos);
        if (c == U'\u0627' && !arabic_letter(before) && text.substr(pos).starts_with("\u0644")) ++count;
        before = c;
    }
    return count;
}

// Whether the legacy names read in the page hold no letter of another
// script beyond ASCII.
bool arabic_only(std::span<const std::string_view> sample, const NameEncoding& e) {
    return std::all_of(sample.begin(), sample.end(), [&](std::string_view name) {
        if (classify(name) != NameBytes::Legacy) return true;
        const std::string text = decode_name_bytes(name, false, e);
        for (std::size_t pos = 0; pos < text.size();) {
            const char32_t c = names_detail::next_code_point(text, pos);
            if (c >= 0xC0 && c < 0x600 && c != U'\u00D7' && c != U'\u00F7') return false;
        }
        return true;
    });
}

// The Arabic pages swap letters that score alike (ل, ن, ف, ...), and the
// article "ال" begins more Arabic words than any other two letters: of
// tied Arabic readings that tell the names otherwise, those with fewer
// words that begin with it leave the tie.
std::vector<std::size_t> prefer_arabic_article(std::span<const std::string_view> sample,
                                               std::vector<std::size_t> tied, NameOrigin origin) {
    const std::vector<NameEncoding>& list = candidates(origin);
    std::vector<std::pair<std::size_t, int>> counts;
    for (std::size_t i : tied) {
        if (page_script(list[i]) != PageScript::Arabic) continue;
        int n = 0;
        for (std::string_view name : sample) n += arabic_articles(decode_name_bytes(name, false, list[i]));
        counts.emplace_back(i, n);
    }
    if (counts.size() < 2) return tied;
    int most = 0;
    for (const auto& [i, n] : counts) most = std::max(most, n);
    if (most == 0) {
        // No article: the letters decide, when one reading beats the others
        // by a clear margin once each step of rarity is charged. Beside
        // readings of other scripts, only when every Arabic reading is
        // Arabic: windows-1256 also holds the French letters, and a Latin
        // name is for the other pages to read.
        const auto arabic = [&](const auto& c) { return arabic_only(sample, list[c.first]); };
        if (counts.size() != tied.size() && !std::all_of(counts.begin(), counts.end(), arabic)) return tied;
        std::vector<std::pair<std::size_t, long long>> costs;
        for (const auto& [i, n] : counts)
            costs.emplace_back(i, charged_letter_cost(sample, list[i], origin));
        const auto best = std::min_element(costs.begin(), costs.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        const bool clear = std::all_of(costs.begin(), costs.end(), [&](const auto& c) {
            return c.first == best->first || c.second > best->second + kLetterMargin;
        });
        if (!clear) return tied;
        const std::size_t keep = best->first;
        std::erase_if(tied, [&](std::size_t i) { return page_script(list[i]) == PageScript::Arabic && i != keep; });
        return tied;
    }
    std::erase_if(tied, [&](std::size_t i) {
        return std::any_of(counts.begin(), counts.end(), [&](const auto& c) { return c.first == i && c.second < most; });
    });
    return tied;
}

// The encoding of the legacy names of an archive, by how their sample reads
// in each code page. The detector is asked only when readings tie.
NameEncoding pick_by_reading(std::span<const std::string_view> sample, const std::string& scored,
                             std::vector<ReadingScore> scores, NameOrigin origin) {
    const std::vector<NameEncoding>& list = candidates(origin);
    const auto rarity = [origin](const NameEncoding& e) { return varmo::rarity(e, origin); };
    int best = std::numeric_limits<int>::min();
    bool any_letters = false;
    for (std::size_t i = 0; i < list.size(); ++i)
        any_letters = any_letters || (scores[i].letters > 0 && !scores[i].nonsense);
    // An East Asian reading earns a point for each frequent character of
    // its language; where one comes up to the best other reading, the
    // capitalised words of a cased script earn as much, when their letters
    // read as words of a language of the page, and so does a Latin word
    // that reads as one. Against readings of the other scripts without case
    // (Arabic, Hebrew, Thai) that read as no words, those words earn the
    // same.
    int east_asian = std::numeric_limits<int>::min();
    int caseless = std::numeric_limits<int>::min();
    int other = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (scores[i].nonsense) continue;
        const PageScript script = page_script(list[i]);
        int& top = script == PageScript::EastAsian ? east_asian : is_caseless_alphabet(script) ? caseless : other;
        top = std::max(top, scores[i].score);
    }
    // Weighed only for readings that could come near the best: the letter
    // model costs more than the points.
    constexpr int kReach = 4 * kNearTie;
    const bool against_east_asian = east_asian >= other;
    // Against Arabic, Hebrew or Thai, only for words whose letters read
    // better than those of every reading of theirs near the best.
    long long caseless_letters = std::numeric_limits<long long>::max();
    if (!against_east_asian && caseless >= other) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (is_caseless_alphabet(page_script(list[i])) && !scores[i].nonsense &&
                scores[i].score >= caseless - kReach) {
                const WordLetters w = word_letters(sample, list[i]);
                if (w.letters > 0) caseless_letters = std::min(caseless_letters, w.cost / w.letters);
            }
        }
    }
    const bool against_caseless = !against_east_asian && caseless >= other;
    if (against_east_asian || against_caseless) {
        const int top = std::max(east_asian, caseless);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const bool near = !scores[i].nonsense && scores[i].score + scores[i].capitalised + 1 >= top - kReach;
            const bool latin = page_script(list[i]) == PageScript::Latin && scores[i].letter_bytes > 0;
            const bool cased = scores[i].capitalised > 0 && is_cased_alphabet(list[i]);
            if (!near || (!latin && !cased)) {
                // The Arabic article and tied t: against East Asian readings.
                if (against_east_asian) scores[i].score += scores[i].capitalised;
                continue;
            }
            const WordLetters w = word_letters(sample, list[i]);
            if (against_caseless && (w.letters == 0 || w.cost / w.letters > caseless_letters)) continue;
            if (w.cost > w.letters * kWordLetterCost || (!cased && w.letters < kLettersToWeigh)) continue;
            // A capitalised Cyrillic or Greek word, or a Latin word of a
            // letter beyond ASCII, that reads as a word.
            scores[i].score += cased ? scores[i].capitalised : 1;
        }
    }
    // A reading made only of signs and format characters never beats one
    // made of letters.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (any_letters && scores[i].letters == 0) scores[i].score = std::numeric_limits<int>::min();
        best = std::max(best, scores[i].score);
    }
    // The best readings, and those of more common code pages that come
    // near: a page few archives use wins only on evidence the common pages
    // cannot explain, never on a tie or a near-tie.
    std::vector<std::size_t> tied;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (scores[i].score == best) tied.push_back(i);
    }
    const std::size_t exact = tied.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (scores[i].score == best || scores[i].nonsense || scores[i].letters == 0) continue;
        int steps = 0;
        for (std::size_t k = 0; k < exact; ++k) {
            const NameEncoding& top = list[tied[k]];
            if (page_script(top) == page_script(list[i]) && scores[i].letter_bytes >= scores[tied[k]].letter_bytes)
                steps = std::max(steps, rarity(top) - rarity(list[i]));
        }
        if (steps > 0 && scores[i].score >= best - kNearTie * steps) tied.push_back(i);
        // Several Latin words of one language of the page, where the best
        // readings need letters of two languages no one writes together
        // ("Gŵyl", "Cân" and "Llŷn" in ISO-8859-14, "Gšyl", "Cān" and
        // "Llžn" in windows-1257): the names themselves are the evidence.
        else if (page_script(list[i]) == PageScript::Latin &&
                 (scores[i].languages & names_detail::own_languages(list[i])) != 0 &&
                 scores[i].letter_bytes >= 3 && scores[i].score >= best - 2 * kNearTie &&
                 std::all_of(tied.begin(), tied.begin() + static_cast<std::ptrdiff_t>(exact), [&](std::size_t k) {
                     return page_script(list[k]) == PageScript::Latin && scores[k].languages == 0;
                 }))
            tied.push_back(i);
    }
    // Latin readings a point or two short of the best, in a language of
    // their page: the letter model may still find them the words the names
    // are ("tŷ" and "ŵyl" in ISO-8859-14 lose points for letters Icelandic
    // and French have too, beside "tþ" and "šyl").
    std::vector<std::size_t> short_of_best;
    const bool latin_at_best = std::all_of(tied.begin(), tied.begin() + static_cast<std::ptrdiff_t>(exact),
                                           [&](std::size_t k) { return page_script(list[k]) == PageScript::Latin; });
    int best_letter_bytes = 0;
    for (std::size_t k = 0; k < exact; ++k)
        best_letter_bytes = std::max(best_letter_bytes, scores[tied[k]].letter_bytes);
    for (std::size_t i = 0; latin_at_best && i < list.size(); ++i) {
        if (scores[i].nonsense || scores[i].letters == 0 || scores[i].score >= best ||
            scores[i].letter_bytes < best_letter_bytes ||
            scores[i].score < best - 2 * kNearTie || page_script(list[i]) != PageScript::Latin ||
            (scores[i].languages & names_detail::own_languages(list[i])) == 0 ||
            std::find(tied.begin(), tied.end(), i) != tied.end() || !native_letters(sample, list[i]))
            continue;
        short_of_best.push_back(i);
    }
    // Cyrillic (or Greek) code pages alone at the top: the one whose words
    // alternate vowels and consonants best.
    // Romanian reads alike in windows-1250 and ISO-8859-16 but for the
    // cedilla or comma under s and t: Windows programs wrote the first.
    const auto is_tied = [&](std::string_view name) {
        return std::any_of(tied.begin(), tied.end(), [&](std::size_t i) { return list[i].name() == name; });
    };
    if (is_tied("windows-1250") && is_tied("ISO-8859-16"))
        std::erase_if(tied, [&](std::size_t i) { return list[i].name() == "ISO-8859-16"; });
    // Sami reads alike in ISO-8859-4 and ISO-8859-10 but for a few letters
    // ("Rášši", "Ráđđi"): the second was made for it, the first for the
    // Baltic languages.
    if (is_tied("ISO-8859-4") && is_tied("ISO-8859-10")) {
        const std::uint32_t baltic = names_detail::own_languages(*encoding_for_label("windows-1257"));
        std::erase_if(tied, [&](std::size_t i) {
            return list[i].name() == "ISO-8859-4" && (scores[i].languages & baltic) == 0;
        });
    }
    // Beside readings of other scripts, the Cyrillic and Greek ones are
    // weighed the same way among themselves.
    if (std::count_if(tied.begin(), tied.end(), [&](std::size_t i) { return is_cased_alphabet(list[i]); }) > 1) {
        int most = std::numeric_limits<int>::min();
        for (std::size_t i : tied) {
            if (is_cased_alphabet(list[i])) most = std::max(most, scores[i].alternation);
        }
        std::erase_if(tied, [&](std::size_t i) { return is_cased_alphabet(list[i]) && scores[i].alternation != most; });
    }
    // Names in capitals before an extension in capitals, as DOS wrote
    // them: a reading whose case agrees beats one in a caseless script
    // (Arabic for Cyrillic capitals) that has no more letters.
    if (tied.size() > 1) {
        std::size_t agreeing = tied.front();
        for (std::size_t i : tied) {
            if (scores[i].case_agrees > scores[agreeing].case_agrees) agreeing = i;
        }
        if (scores[agreeing].case_agrees > 0)
            std::erase_if(tied, [&](std::size_t i) {
                return scores[i].case_agrees < scores[agreeing].case_agrees && scores[i].spelled == 0 &&
                       scores[i].letters <= scores[agreeing].letters;
            });
    }
    // Latin readings alike but for letters: the one whose words are all
    // of one language.
    const auto single_byte = [&](std::size_t i) { return !names_detail::score_cjk_bytes({}, list[i].name()); };
    if (tied.size() > 1 && std::all_of(tied.begin(), tied.end(), single_byte) &&
        std::any_of(tied.begin(), tied.end(), [&](std::size_t i) { return scores[i].languages != 0; }))
        std::erase_if(tied, [&](std::size_t i) { return scores[i].languages == 0; });
    // Still alike: a reading in a code page whose words are of none of the
    // languages it was made for ("Sipariž", no Baltic word, in windows-1257)
    // loses to one whose words are ("Sipariş" in windows-1254).
    const auto own = [&](std::size_t i) { return (scores[i].languages & names_detail::own_languages(list[i])) != 0; };
    if (tied.size() > 1 && std::all_of(tied.begin(), tied.end(), single_byte) &&
        std::any_of(tied.begin(), tied.end(), own))
        std::erase_if(tied, [&](std::size_t i) { return !own(i); });
    // A rarer page that reads several names as well as a commoner one of
    // its script (Latvian "Sanāksme" and "Grāmatvedība" in windows-1257 are
    // French-looking "Sanâksme" and "Grâmatvedîba" in windows-1252): the
    // detector's letter statistics over the names are the evidence the
    // letters alone do not give. One name is too little for them.
    // Of readings of one alphabet that tell the names otherwise, the one
    // whose words look like those of a language of its page, when it does
    // so clearly beyond what the rarer page costs ("Reçu" in windows-1252
    // over "Rešu" in IBM852): the letter model weighs each name alone.
    if (tied.size() > 1) tied = prefer_words_across_alphabets(sample, tied, scores, origin);
    bool decided_by_letters = false;
    if (!short_of_best.empty()) {
        // The letters take one of those only when it reads clearly better,
        // its page's rarity charged, than every Latin reading at the best.
        const auto total = [&](std::size_t i) { return charged_letter_cost(sample, list[i], origin); };
        long long best_at_top = std::numeric_limits<long long>::max();
        for (std::size_t i : tied) {
            if (page_script(list[i]) == PageScript::Latin) best_at_top = std::min(best_at_top, total(i));
        }
        std::optional<std::pair<std::size_t, long long>> pick;
        for (std::size_t i : short_of_best) {
            if (rarity(list[i]) >= kStepsNeverByLetters) continue;
            const long long t = total(i);
            if (!pick || t < pick->second) pick = std::pair{i, t};
        }
        if (pick && best_at_top != std::numeric_limits<long long>::max() &&
            pick->second + kShortOfBestMargin <= best_at_top) {
            std::erase_if(tied, [&](std::size_t i) { return page_script(list[i]) == PageScript::Latin; });
            tied.push_back(pick->first);
            decided_by_letters = true;
        }
    }
    if (tied.size() > 1 && !decided_by_letters) tied = prefer_by_letters(sample, tied, origin);
    std::optional<std::optional<NameEncoding>> asked;  // the detector is asked once at most
    const auto detector_says = [&]() -> const std::optional<NameEncoding>& {
        if (!asked) asked = detector_guess(sample);
        return *asked;
    };
    if (tied.size() > 1 && sample.size() > 1 && rarer_reading_tied(scored, tied, origin)) {
        if (auto rarer = rarer_page_by_statistics(detector_says(), scored, tied, scores, origin)) return *rarer;
    }
    if (tied.size() > 1) tied = prefer_arabic_article(sample, tied, origin);
    // Of readings of one script still alike, the one in the most common
    // code page.
    if (tied.size() > 1) {
        std::vector<std::size_t> kept;
        for (std::size_t i : tied) {
            const bool commoner = std::any_of(tied.begin(), tied.end(), [&](std::size_t k) {
                return page_script(list[k]) == page_script(list[i]) && rarity(list[k]) < rarity(list[i]);
            });
            if (!commoner) kept.push_back(i);
        }
        tied = std::move(kept);
    }
    if (tied.size() == 1) return list[tied.front()];
    // Code pages that agree on these bytes ("Größe" in every Latin one but
    // IBM437) read the names alike: the first of them stands for all.
    std::vector<std::string> texts;
    for (std::size_t i : tied) texts.push_back(names_detail::decode_without_nfc(scored, list[i]));
    if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return t == texts.front(); }))
        return list[tied.front()];

    // A tie: the detector's guess breaks it, when the guess reads the
    // names as well as the best.
    if (const std::optional<NameEncoding>& guess = detector_says(); guess && is_legacy_code_page(*guess)) {
        // The guess, or the first code page that reads the names as it does.
        // A guess none of the candidates is (IBM852, EUC-TW)
        // is scored too, and taken when it reads the names as well as the
        // best or better and no candidate reads them alike.
        const bool listed = std::find(list.begin(), list.end(), *guess) != list.end();
        // Being none of the candidates, it is a page few archives use: it
        // must read better than a common page does, as well only beside
        // rarer ones ("Reçu" is not IBM852 "Rešu").
        const bool beside_common = rarity(list[tied.front()]) == 0;
        const auto reads_as_well = [&] {
            const ReadingScore guessed = names_detail::score_reading(scored, *guess);
            return !guessed.nonsense && (beside_common ? guessed.score > best : guessed.score >= best) &&
                   (guessed.letters > 0 || !any_letters);
        };
        if (listed || reads_as_well()) {
            const std::string text = names_detail::decode_without_nfc(scored, *guess);
            for (std::size_t k = 0; k < tied.size(); ++k) {
                if (texts[k] == text) return list[tied[k]];
            }
            // The guess names the script; the letters chose its page.
            if (listed && page_script(*guess) == PageScript::Arabic) {
                for (std::size_t k = 0; k < tied.size(); ++k) {
                    if (page_script(list[tied[k]]) == PageScript::Arabic) return list[tied[k]];
                }
            }
            if (!listed) return *guess;
        }
    }
    return list[tied.front()];
}

// The sample as one text, names apart, as far as the scoring looks.
std::string joined_for_scoring(std::span<const std::string_view> sample) {
    std::string scored;
    for (std::string_view text : sample) {
        if (!scored.empty() && scored.size() + text.size() > kScoreSampleLimit) break;
        scored.append(text);
        scored.push_back(' ');
    }
    return scored;
}

std::vector<ReadingScore> scores_over(const std::string& scored, NameOrigin origin) {
    const std::vector<NameEncoding>& list = candidates(origin);
    std::vector<ReadingScore> scores(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) scores[i] = names_detail::score_reading(scored, list[i]);
    return scores;
}

// Names enough that one of another page among them is an odd one out.
constexpr std::size_t kNamesBeforeOddOnes = 6;

// One name of another page among many (a windows-1250 name among CP949
// ones) holds bytes the archive's page cannot decode, and that alone can
// make a page that decodes everything into nonsense win by a point. When a
// page that fails on only a few names comes that near, the choice is made
// again without those names: the page is chosen by how the rest read, and
// the odd ones are shown as undecodable.
std::vector<std::string_view> without_odd_names(std::span<const std::string_view> sample,
                                                const std::vector<ReadingScore>& scores, NameOrigin origin) {
    if (sample.size() < kNamesBeforeOddOnes) return {};
    const std::vector<NameEncoding>& list = candidates(origin);
    int best_clean = std::numeric_limits<int>::min();
    std::optional<std::size_t> failing;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!scores[i].nonsense) best_clean = std::max(best_clean, scores[i].score);
        else if (!list[i].is_utf8() && scores[i].letters > 0 && (!failing || scores[i].score > scores[*failing].score))
            failing = i;
    }
    constexpr int kNearEnough = 32;
    if (!failing || scores[*failing].score <= 0 || scores[*failing].score < best_clean - kNearEnough) return {};
    std::vector<std::string_view> kept;
    for (std::string_view text : sample) {
        bool lost = false;
        names_detail::decode_without_nfc(text, list[*failing], &lost);
        if (!lost) kept.push_back(text);
    }
    const std::size_t odd = sample.size() - kept.size();
    if (odd == 0 || odd * kNamesBeforeOddOnes > sample.size()) return {};
    return kept;
}

// The page is chosen by how the names read, not by whether it decodes each
// of them: any single-byte page decodes every byte string, so one name
// written in another page (a folder added on another system) must not
// drive the choice away from the page of all the others. The name that page
// cannot read keeps U+FFFD for its odd bytes, and says so.
NameEncoding choose_by_reading(std::span<const std::string_view> sample, NameOrigin origin) {
    const std::string scored = joined_for_scoring(sample);
    const std::vector<ReadingScore> scores = scores_over(scored, origin);
    const std::vector<std::string_view> kept = without_odd_names(sample, scores, origin);
    if (!kept.empty()) {
        const std::string rest = joined_for_scoring(kept);
        return pick_by_reading(kept, rest, scores_over(rest, origin), origin);
    }
    return pick_by_reading(sample, scored, scores, origin);
}

NameEncoding choose_for_valid_utf8(std::span<const std::string_view> texts, std::span<const NameBytes> kinds,
                                   NameOrigin origin);
bool utf8_reads_as_name_text(std::string_view bytes, bool unheld = false);

// The bytes beyond ASCII of a name that are in no whole UTF-8 sequence:
// how many, in how many runs (stray bytes with nothing but other stray
// bytes between them), the longest run, and the whole sequences beyond ASCII.
struct StrayBytes {
    int valid = 0;
    int stray = 0;
    int runs = 0;
    int longest = 0;
};

StrayBytes stray_bytes(std::string_view bytes) {
    StrayBytes s;
    int run = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (length == 1 || (length > 1 && i + length <= bytes.size() && platform::is_valid_utf8(bytes.substr(i, length)))) {
            if (length > 1) ++s.valid;
            run = 0;
            i += length;
            continue;
        }
        ++s.stray;
        if (run++ == 0) ++s.runs;
        s.longest = std::max(s.longest, run);
        ++i;
    }
    return s;
}

// The name without its bytes in no whole UTF-8 sequence.
std::string without_stray_bytes(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (length == 1 || (length > 1 && i + length <= bytes.size() && platform::is_valid_utf8(bytes.substr(i, length)))) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            ++i;
        }
    }
    return out;
}

// A byte changed or lost in copying leaves at most the bytes of one
// character and the one after it in no whole sequence, in one run ("住民票"
// with a byte of "民" changed).
constexpr int kLongestDamage = 3;

// Bytes that are UTF-8 but for a stray byte or two: several valid
// sequences beyond ASCII, at most one byte in no sequence for each of them
// and never more than two; or one damaged character (a run of at most three
// stray bytes) among sequences that read as letters of languages. Legacy
// text seldom holds even one valid sequence.
bool nearly_utf8(std::string_view bytes) {
    const StrayBytes s = stray_bytes(bytes);
    if (s.valid >= 2 && s.stray <= 2 && s.stray <= s.valid) return true;
    return s.valid >= 2 && s.runs == 1 && s.longest <= kLongestDamage && utf8_reads_as_letters(without_stray_bytes(bytes));
}

// Bytes that are UTF-8 but for one 2-byte character whose second byte
// became 0xFF, a byte UTF-8 never holds ("Bot\xC3\xFFn" for "Botón"):
// what a broken copy leaves, where a legacy page pairs the two bytes into
// letters of its own ("BotĆ’n" in ISO-8859-13).
bool one_character_lost(std::string_view bytes) {
    int lost = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (length == 1 || (length > 1 && i + length <= bytes.size() && platform::is_valid_utf8(bytes.substr(i, length)))) {
            i += length;
            continue;
        }
        if (length != 2 || i + 1 >= bytes.size() || static_cast<unsigned char>(bytes[i + 1]) != 0xFF || lost++ > 0)
            return false;
        i += 2;
    }
    return lost == 1;
}

// UTF-8 names with a few broken among them, whose broken bytes are too few
// for nearly_utf8 to tell ("F\xC3te", a cut sequence, "K\xC3\xC0se", a
// changed one): the names valid as UTF-8 are at least twice as many as the
// others, some read clearly as UTF-8, and each other name has its stray
// bytes in at most two runs of at most three and reads as no words in the
// page the choice found for it ("FĂte" in windows-1250, "K√¿se" in
// macintosh).
bool broken_among_utf8(std::span<const std::string_view> texts, std::span<const NameBytes> kinds,
                       const NameEncoding& chosen, NameOrigin origin) {
    const auto utf8 = static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), NameBytes::Utf8));
    const auto legacy = static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), NameBytes::Legacy));
    if (legacy == 0 || utf8 < 2 || 2 * legacy > utf8) return false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (kinds[i] != NameBytes::Legacy) continue;
        const StrayBytes s = stray_bytes(texts[i]);
        if (s.runs > 2 || s.longest > kLongestDamage) return false;
        if (nearly_utf8(texts[i])) continue;
        const std::size_t beyond_ascii = non_ascii_bytes(texts[i]);
        const ReadingScore reading = names_detail::score_reading(texts[i], chosen);
        if (!reading.nonsense && 2 * static_cast<std::size_t>(std::max(0, reading.score)) >= 3 * beyond_ascii)
            return false;
    }
    int checked = 0;
    for (std::size_t i = 0; i < texts.size() && checked < kUtf8ChecksBeforeTrust; ++i) {
        if (kinds[i] != NameBytes::Utf8) continue;
        ++checked;
        if (reads_clearly_as_utf8(texts[i], origin)) return true;
    }
    return false;
}

// KOI8-U is KOI8-R with the Ukrainian and Belarusian letters in place of
// eight box-drawing signs, which no name holds: where some name (one valid
// as UTF-8 by chance too: "ківі" is "˦צ") has those bytes, the archive is
// KOI8-U, though its other names read alike in both.
NameEncoding koi8_u_where_its_letters_stand(const NameEncoding& chosen, std::span<const std::string_view> texts) {
    if (chosen.name() != "KOI8-R") return chosen;
    static constexpr std::string_view kUkrainianLetters = "\xA4\xA6\xA7\xAD\xB4\xB6\xB7\xBD";
    for (std::string_view name : texts) {
        if (name.find_first_of(kUkrainianLetters) != std::string_view::npos) {
            if (auto koi8_u = encoding_for_label("KOI8-U")) return *koi8_u;
        }
    }
    return chosen;
}

NameEncoding detect_over(std::span<const std::string_view> texts, std::span<const NameBytes> kinds,
                         NameOrigin origin) {
    if (std::none_of(kinds.begin(), kinds.end(), [](NameBytes k) { return k == NameBytes::Legacy; }))
        return choose_for_valid_utf8(texts, kinds, origin);
    // UTF-8 names and others that are UTF-8 but for a stray byte: a name
    // broken in copying, not a legacy page; it is warned of as undecodable.
    bool clear_utf8 = false;
    bool broken_only = true;
    bool lost_only = true;
    std::size_t lost = 0;
    int checked = 0;
    for (std::size_t i = 0; i < texts.size() && broken_only; ++i) {
        if (kinds[i] == NameBytes::Legacy) {
            const bool one_lost = one_character_lost(texts[i]);
            lost += one_lost ? 1 : 0;
            lost_only = lost_only && one_lost;
            broken_only = one_lost || nearly_utf8(texts[i]);
        } else if (kinds[i] == NameBytes::Utf8 && !clear_utf8 && checked++ < kUtf8ChecksBeforeTrust) {
            clear_utf8 = reads_clearly_as_utf8(texts[i]);
        }
    }
    if (broken_only && clear_utf8) return NameEncoding::utf8();
    // Names that are each one character short of UTF-8, beside at least as
    // many UTF-8 names of signs or letters ("Sữa.jpg", "¿.txt"), most of the
    // valid ones: a broken copy, whatever the letters.
    if (broken_only && lost_only && lost > 0) {
        std::size_t text = 0;
        std::size_t other = 0;
        checked = 0;
        for (std::size_t i = 0; i < texts.size() && checked < kUtf8ChecksBeforeTrust; ++i) {
            if (kinds[i] != NameBytes::Utf8) continue;
            ++checked;
            (utf8_reads_as_name_text(texts[i]) ? text : other) += 1;
        }
        if (text >= lost && text > other) return NameEncoding::utf8();
    }
    std::vector<std::string_view> sample;
    std::size_t sampled = 0;
    for (std::size_t i = 0; i < texts.size() && sampled < kDetectorFeedLimit; ++i) {
        if (kinds[i] == NameBytes::Ascii) continue;
        // Names that read soundly as UTF-8 are another program's UTF-8
        // names: read as legacy bytes, they would only mislead the choice.
        if (kinds[i] == NameBytes::Utf8 && utf8_reads_soundly(names_detail::score_text_reading(texts[i], true)))
            continue;
        sample.push_back(texts[i]);
        sampled += texts[i].size() + 1;
    }
    if (sample.empty()) {
        // Only names that read well as UTF-8 beside undecodable ones past
        // the sample: the legacy names are not in reach; take the first.
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (kinds[i] == NameBytes::Legacy) {
                sample.push_back(texts[i]);
                break;
            }
        }
    }
    const NameEncoding chosen = choose_by_reading(sample, origin);
    if (!chosen.is_utf8() && broken_among_utf8(texts, kinds, chosen, origin)) return NameEncoding::utf8();
    return koi8_u_where_its_letters_stand(chosen, texts);
}

// A valid UTF-8 name keeps its UTF-8 reading unless it reads clearly better
// in the archive's code page (a short legacy word whose bytes happen to be
// UTF-8: "표" in CP949 is "ǥ").
// The legacy reading must be clearly better and made of words of its page
// (on average three points for two bytes beyond ASCII): stray half-width
// katakana ("invoice ﾂｫ" for "invoice «") are no reason to drop what UTF-8
// reads.
// Where the names were written is known (`beside` tells what the archive's
// other names say):
// - valid UTF-8 names with no legacy name beside them are read as one: the
//   choice made over them all stands for each, so that "é.txt", "ß.txt"
//   and "ü.txt" never read in two encodings;
// - from Unix, signs alone beyond ASCII ("÷ (4).mp3", "© 2024.txt") are
//   UTF-8;
// - letters of some language ("Ő_354.JPG", "é.txt") are UTF-8 beside a
//   single-byte page: from Unix, where UTF-8 is the page of nearly every
//   name, always, as that page's letters seldom pair into a valid UTF-8
//   letter; from DOS and Windows (ZIPs of Java before 7, CABs), unless the
//   page reads the name as words of its languages, as its letters pair
//   more often there ("ход" in IBM866 is "室");
// - where names a program wrote in UTF-8 stand beside, so are Latin-1's
//   signs, digits and letters among them ("µ v2.zip", "¼±.txt"), unless
//   the page reads the name as words of its languages ("ВІ" is no "²");
// - beside a double-byte page, whose characters often pair ("책" in CP949
//   is "å"):
//   - where names a program wrote in UTF-8 stand beside, more letters than
//     one are, and one alone unless the page reads it as a character of
//     its language, as below ("탑" among Greek names is no "ž");
//   - elsewhere so are they unless some legacy name is valid UTF-8 by
//     chance ("표" in CP949 is "ǥ"), the pairing's own sign, or the page
//     reads them as characters of its language: common ones for any
//     letter beyond Latin-1 ("탑" is "ž"); for the letters of Latin-1, the
//     likeliest in UTF-8, frequent ones ("책" is "å", but "é" is a seldom
//     "챕") and only beside many legacy names: "ü.txt" beside three CP949
//     names is more likely UTF-8 than a frequent "체" alone, but one such
//     name among a dozen of one page is that page's, and from DOS and
//     Windows so is one that is the whole word ("책.docx"). A reading with
//     letters of two scripts in one word ("ﾅ茎aka" for "Ōsaka") is none
//     of the page's.
// With no origin known, the readings alone decide.
constexpr int kLegacyNamesBeforeLatin1 = 6;

// A combining vowel sign or other mark, which the scripts of India and
// Thaana write their vowels with ("कि", "ތާ").
bool is_combining_mark(char32_t c) noexcept {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
}

// A letter (or a vowel sign) of an alphabet or syllabary of living
// languages that the letter tables do not hold (Armenian "Ձ", Devanagari
// "ह", Georgian, Ethiopic, the scripts of India and South-East Asia,
// Syriac, Thaana, N'Ko, Mongolian): a name another program wrote in UTF-8
// holds them as it holds letters of the tables' languages.
bool letter_of_another_alphabet(char32_t c) {
    if (!u_isalpha(static_cast<UChar32>(c)) && !is_combining_mark(c)) return false;
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
        case USCRIPT_ARMENIAN: case USCRIPT_GEORGIAN: case USCRIPT_DEVANAGARI: case USCRIPT_BENGALI:
        case USCRIPT_GURMUKHI: case USCRIPT_GUJARATI: case USCRIPT_ORIYA: case USCRIPT_TAMIL:
        case USCRIPT_TELUGU: case USCRIPT_KANNADA: case USCRIPT_MALAYALAM: case USCRIPT_SINHALA:
        case USCRIPT_LAO: case USCRIPT_TIBETAN: case USCRIPT_MYANMAR: case USCRIPT_KHMER:
        case USCRIPT_ETHIOPIC: case USCRIPT_SYRIAC: case USCRIPT_THAANA: case USCRIPT_NKO:
        case USCRIPT_MONGOLIAN:
            return U_SUCCESS(status);
        default:
            return false;
    }
}

// A letter that neither the letter tables nor letter_of_another_alphabet
// hold, of any script: IPA ("ʃ", "ə"), historic letters ("ѣ", "ѳ"), the
// extended letters of Latin, Cyrillic and Greek, Mongolian, Cherokee,
// Canadian syllabics. A name another program wrote in UTF-8 may hold one,
// and nothing in the letter says it was not UTF-8; only what a page reads
// in its bytes may. Ideographs are not among them: a seldom one is what a
// legacy page's bytes give by chance ("祪" for IBM866 "чек").
bool letter_no_table_holds(char32_t c) {
    if (c < 0x80 || !u_isalpha(static_cast<UChar32>(c))) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    return U_SUCCESS(status) && script != USCRIPT_HAN;
}

// What a character beyond ASCII of a valid UTF-8 name is, as evidence for
// or against a legacy page.
enum class Utf8Character : std::uint8_t {
    Known,    // a sign, a character of Latin-1, a letter of the tables' or of
              // another living alphabet
    Unheld,   // a letter no table holds (letter_no_table_holds)
    Other,    // a sign of a seldom block, an ideograph not among the common
              // ones, anything else
};

Utf8Character kind_of_character(std::string_view one, char32_t c) {
    if (c >= 0xA0 && c <= 0xFF) return Utf8Character::Known;
    if (names_detail::is_seldom_sign(c)) return Utf8Character::Other;
    if (names_detail::letters_of_languages(one) || names_detail::signs_beyond_ascii(one) ||
        letter_of_another_alphabet(c))
        return Utf8Character::Known;
    return letter_no_table_holds(c) ? Utf8Character::Unheld : Utf8Character::Other;
}

// Valid UTF-8 whose characters beyond ASCII are letters some language
// writes, signs names carry or characters of Latin-1 ("µ", "¼", "²"), none
// of a seldom block, and whose UTF-8 reading is sound: what a program that
// writes UTF-8 gives, though legacy bytes valid by chance give it too. With
// `unheld`, letters no table holds count too (letter_no_table_holds): no
// evidence for a legacy page where the page's reading is weighed
// (page_reads_as_words), but none for UTF-8 either where the name is
// trusted as UTF-8 without it ("ѧУ" for gb18030 "学校").
bool utf8_reads_as_name_text(std::string_view bytes, bool unheld) {
    if (!platform::is_valid_utf8(bytes) || names_detail::is_ascii(bytes)) return false;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t start = pos;
        const char32_t c = names_detail::next_code_point(bytes, pos);
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) continue;
        const Utf8Character kind = kind_of_character(bytes.substr(start, pos - start), c);
        if (kind == Utf8Character::Other || (kind == Utf8Character::Unheld && !unheld)) return false;
    }
    return utf8_reads_soundly(names_detail::score_text_reading(bytes, true));
}

// The one character beyond ASCII of a valid UTF-8 name that has one, or 0.
char32_t only_character_beyond_ascii(std::string_view bytes, std::string_view& one) {
    char32_t only = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t start = pos;
        const char32_t c = names_detail::next_code_point(bytes, pos);
        if (c < 0x80) continue;
        if (only != 0) return 0;
        only = c;
        one = bytes.substr(start, pos - start);
    }
    return only;
}

// Whether a single-byte page reads the name as words of one of its
// languages: every letter of that language's alphabet, and on average no
// more than a word's letters cost ("ход", not "УЉ" for "é").
bool reads_as_words_of_page(std::string_view bytes, const NameEncoding& page,
                            long long letter_cost = kWordLetterCost) {
    const names_detail::LanguageSet languages = names_detail::languages_of_encoding(page.name());
    if (languages.empty()) return false;
    const names_detail::LetterFit fit =
        names_detail::best_letter_fit(without_extension(decode_name_bytes(bytes, false, page)), languages, true);
    return fit.letters > 0 && fit.foreign == 0 && fit.cost <= fit.letters * letter_cost;
}

// Whether the page reads the name's letters, its extension left out, as
// letters of the alphabet of one of its languages, whatever they cost.
bool all_letters_of_a_page_language(std::string_view bytes, const NameEncoding& page) {
    const names_detail::LanguageSet languages = names_detail::languages_of_encoding(page.name());
    if (languages.empty()) return false;
    std::array<names_detail::LetterFit, names_detail::kLanguageCount> fits{};
    names_detail::letter_fits(without_extension(decode_name_bytes(bytes, false, page)), languages, fits);
    for (int i = 0; i < names_detail::kLanguageCount; ++i) {
        if (languages.contains(static_cast<names_detail::Language>(i)) && fits[static_cast<std::size_t>(i)].letters > 0 &&
            fits[static_cast<std::size_t>(i)].foreign == 0)
            return true;
    }
    return false;
}

// A letter of the scripts the most people write of those the letter tables
// do not hold (Devanagari, Bengali): alone, as likely a name's as a word
// of a page is.
bool letter_of_a_widely_written_alphabet(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    return U_SUCCESS(status) && (script == USCRIPT_DEVANAGARI || script == USCRIPT_BENGALI);
}

// The part of a path (between separators) that holds its first byte
// beyond ASCII: a folder's name is read as a file's is ("책/photo.jpg").
std::string_view part_beyond_ascii(std::string_view bytes) {
    const auto high = std::find_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (high == bytes.end()) return bytes;
    const auto at = static_cast<std::size_t>(high - bytes.begin());
    const std::size_t before = bytes.find_last_of("/\\", at);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t end = std::min(bytes.size(), bytes.find_first_of("/\\", at));
    return bytes.substr(start, end - start);
}

// A name whose one character beyond ASCII is all its stem (or the name of
// its folder) holds of letters ("책.docx", "책/photo.jpg"): from DOS and
// Windows, where the double-byte page is the writer's own, that page's
// frequent syllable rather than UTF-8's "å".
bool lone_letter(std::string_view bytes) {
    if (!one_code_point_beyond_ascii(bytes)) return false;
    const std::string stem = without_extension(std::string(part_beyond_ascii(bytes)));
    return std::none_of(stem.begin(), stem.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Latin-1's signs, digits and fractions ("¢", "°", "²", "¾", "µ", "ª"),
// "×" and "÷".
bool latin1_sign(char32_t c) noexcept { return (c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7; }

// A letter of the Latin script ("Ű", "ħ", "Ȩ").
bool latin_letter(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    return u_isalpha(static_cast<UChar32>(c)) && uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_LATIN &&
           U_SUCCESS(status);
}

// A character names hold alone as often as with others: a letter or sign
// of Latin-1 ("é", "µ"), a Latin letter of the tables' languages ("Ő"),
// a sign names carry ("€", "→"), a letter of an alphabet of living
// languages ("ह"). Not a sign of a seldom block, a seldom ideograph, a
// letter no table holds, nor a sign of the blocks of mathematics past the
// common operators ("⨯") or of the punctuation of a script ("᭠", "؟").
bool lone_letter_common_alone(std::string_view one, char32_t c) {
    if (c <= 0xFF) return true;
    // Braille, the mathematical symbols past the common operators, the
    // supplemental operators, arrows and symbols ("⠧", "⧧", "⨯").
    if ((c >= 0x27C0 && c <= 0x27EF) || (c >= 0x2800 && c <= 0x2BFF)) return false;
    // Punctuation but the general and the CJK one ("।", "؟", "᭠").
    if (u_ispunct(static_cast<UChar32>(c)) && !(c >= 0x2000 && c <= 0x206F) && !(c >= 0x3000 && c <= 0x303F) &&
        !(c >= 0xFF00 && c <= 0xFFEF))
        return false;
    if (kind_of_character(one, c) != Utf8Character::Known) return false;
    // A letter of an alphabet of many letters or a syllable, alone, is
    // seldom a name: a Tamil or Mongolian letter, a Hangul syllable but the
    // common ones.
    if (letter_of_another_alphabet(c)) return false;
    // An ideograph but a common one ("砩" for IBM866 "чай").
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status))
        return names_detail::is_first_level_ideograph(one);
    if (c >= 0xAC00 && c <= 0xD7A3) return names_detail::common_hangul_syllables().find(one) != std::string_view::npos;
    return true;
}

// Whether the one character beyond ASCII of a valid UTF-8 name, not a
// letter, has an ASCII letter right before or after it.
bool sign_inside_word(std::string_view bytes, char32_t only) {
    if (u_isalpha(static_cast<UChar32>(only))) return false;
    const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto high = std::find_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    const auto first = static_cast<std::size_t>(high - bytes.begin());
    std::size_t last = first;
    while (last + 1 < bytes.size() && static_cast<unsigned char>(bytes[last + 1]) >= 0x80) ++last;
    return (first > 0 && ascii_letter(bytes[first - 1])) || (last + 1 < bytes.size() && ascii_letter(bytes[last + 1]));
}

// Whether the letters of the page's reading of the name are written in one
// case in each word: all lower case, all capitals, or capitalised ("сна",
// "СНА", "Сё"), as people write them, where a wrong page mixes cases
// ("рдХ" for "क").
bool reads_in_one_case(std::string_view bytes, const NameEncoding& page) {
    const std::string text = decode_name_bytes(bytes, false, page);
    bool lower_seen = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = names_detail::next_code_point(text, pos);
        if (!u_isalpha(static_cast<UChar32>(c))) {
            lower_seen = false;
        } else if (!u_isupper(static_cast<UChar32>(c))) {
            lower_seen = true;
        } else if (lower_seen) {
            return false;
        }
    }
    return true;
}

// Whether the page reads a lower-case letter beyond ASCII in the name.
bool has_lower_case_letter(std::string_view bytes, const NameEncoding& page) {
    const std::string text = decode_name_bytes(bytes, false, page);
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = names_detail::next_code_point(text, pos);
        if (c >= 0x80 && u_islower(static_cast<UChar32>(c))) return true;
    }
    return false;
}

// Two letters or more beyond ASCII, all of one alphabet the letter tables
// do not hold (letter_of_another_alphabet: "Հայաստան"): a word of that
// alphabet, which a legacy page's bytes seldom spell by chance.
bool word_of_another_alphabet(std::string_view bytes) {
    int letters = 0;
    UScriptCode script = USCRIPT_INVALID_CODE;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const char32_t c = names_detail::next_code_point(bytes, pos);
        if (c < 0x80) continue;
        if (!letter_of_another_alphabet(c)) return false;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode own = uscript_getScript(static_cast<UChar32>(c), &status);
        if (script != USCRIPT_INVALID_CODE && own != script) return false;
        script = own;
        if (!is_combining_mark(c)) ++letters;
    }
    return letters >= 2;
}

// Whether a page reads a valid UTF-8 name as words of its languages: for a
// single-byte page three letters beyond ASCII or more that read as words
// ("ход" in IBM866 is "室"), for a double-byte page common characters of
// its language and no letters of two scripts in a word. Where the UTF-8
// reading is name text (`name_text`: utf8_reads_as_name_text), that is the
// only evidence that outweighs it, and signs and letters of a script the
// page does not write say nothing for the page, so the page needs more: a
// single-byte page more than one character in UTF-8 ("ТО" for "¾", "УА"
// for "ð", "ยต" for "µ", "เคน" for "ह"); a double-byte page more than one
// character of its own ("碌g" for "µg", "了" for "λ", "짼" for "²"), but
// for the trade-off of a stem that is one letter of Latin-1, which the page
// reads as one of its frequent characters ("책.docx" is no "å.docx"); and
// neither a word of an alphabet the tables do not hold. A name whose one
// character is a letter no table holds is what the page reads: a
// single-byte page's letters that are words ("сад" in IBM866 is Mongolian
// "ᠤ"; never the two of a 2-byte character, "Кѓ" for IPA "ʃ", "ŃŁ" for
// "ѣ"), a double-byte page's frequent character as the stem ("표" in CP949
// is "ǥ"; "眩" in gb18030 is no "ѣ", nor "扫 notes" "ɨ notes").
bool page_reads_as_words(std::string_view bytes, const NameEncoding& page, bool name_text) {
    const std::size_t beyond_ascii = non_ascii_bytes(bytes);
    if (name_text && word_of_another_alphabet(bytes)) return false;
    std::string_view one;
    const char32_t only = name_text ? only_character_beyond_ascii(bytes, one) : 0;
    const bool unheld = only != 0 && kind_of_character(one, only) == Utf8Character::Unheld;
    if (page_script(page) != PageScript::EastAsian) {
        // A lone character a name seldom is alone, where a page with
        // capitals reads its bytes as a word written in one case: three
        // letters ("⨯" for IBM866 "тип", Tamil "ண" for "рог", Balinese
        // "᭠" for "сна") or two of a letter no table holds ("Ѹ" for
        // windows-1251 "Сё").
        // A sign touching letters of a word ("d؟ek" for IBM852 "děček") is
        // no name text either.
        // A page without capitals has no case to tell its words by: there
        // a word of two letters or more the letter model takes for the
        // page's language is enough ("เดช" for Malayalam "പ", "سگ" for
        // "Ӑ"), but against a letter of the scripts most widely written of
        // those the tables lack (Devanagari "ह" is "เคน", as Thai a word).
        const bool cased = !is_caseless_alphabet(page_script(page));
        const bool seldom = only > 0xFF && !lone_letter_common_alone(one, only);
        const bool inside_word = only > 0xFF && cased && sign_inside_word(bytes, only);
        const bool seldom_alone =
            cased ? (seldom && (beyond_ascii >= 3 || (beyond_ascii == 2 && unheld))) || inside_word
                  : seldom && beyond_ascii >= 2 && !letter_of_a_widely_written_alphabet(only);
        if (seldom_alone) {
            const std::string_view part = part_beyond_ascii(bytes);
            if (reads_as_words_of_page(part, page) && (!cased || reads_in_one_case(part, page))) return true;
            // A sign between letters of a word ("r؟ka" for IBM852 "rěčka")
            // is what the page reads where its reading is all letters of
            // one of its languages in one case, however seldom their
            // sequence.
            if (inside_word && reads_in_one_case(part, page) && all_letters_of_a_page_language(part, page))
                return true;
            // In a page without capitals, two letters for one no table holds
            // ("Ӑ" for windows-1256 "سگ"), at a short word's cost (below).
            if (!cased && unheld && beyond_ascii == 2 && reads_as_words_of_page(part, page, kTwoLetterWordCost))
                return true;
            // Two letters of a word in one case for one no table holds
            // ("Сё" for "Ѹ"), where they read as a short word does: the end
            // of a word weighs on two letters more than on more, so they may
            // cost a little more a letter, but not what letters seldom
            // together cost ("Кѓ" for IPA "ʃ"). Two capitals are an
            // abbreviation, which letters do not tell ("СЈ" for "ѣ").
            if (cased && unheld && beyond_ascii == 2 && reads_in_one_case(part, page) &&
                has_lower_case_letter(part, page) && reads_as_words_of_page(part, page, kTwoLetterWordCost))
                return true;
            if (!unheld) return false;
        }
        if (beyond_ascii < 3 || (only != 0 && !unheld)) return false;
        // The name of a folder reads as words as a file's does
        // ("сватам/photo 01.jpg").
        if (reads_as_words_of_page(bytes, page) || reads_as_words_of_page(part_beyond_ascii(bytes), page)) return true;
        if (!unheld) return false;
        // One letter no table holds is no evidence against the page: its
        // letters are words that score as words do ("Ráđđi" in ISO-8859-10,
        // Latin "ṹ" in UTF-8), whether or not the letter model knows them.
        const ReadingScore legacy = names_detail::score_reading(bytes, page);
        return !legacy.nonsense && 2 * static_cast<std::size_t>(std::max(0, legacy.score)) >= 3 * beyond_ascii;
    }
    if (names_detail::mixes_scripts_in_a_word(decode_name_bytes(bytes, false, page))) return false;
    const int score = names_detail::score_cjk_bytes(bytes, page.name()).value_or(0);
    const auto points = 2 * static_cast<std::size_t>(std::max(0, score));
    // One letter no table holds is no evidence for UTF-8 either, but one of
    // the page's common characters is no word of it: a frequent one as the
    // whole stem is, as for a letter of Latin-1; for another Latin letter,
    // seldom alone in a name, a common one is ("키" is no "Ű").
    if (only != 0 && (only <= 0xFF || unheld))
        return (unheld || !latin1_sign(only)) && lone_letter(bytes) && points >= 5 * beyond_ascii;
    if (only != 0)
        return latin_letter(only) && without_extension(std::string(part_beyond_ascii(bytes))) == one &&
               points >= 3 * beyond_ascii;
    if (name_text && latin1_letters_only(bytes)) return false;
    return points >= 3 * beyond_ascii;
}

// Whether a valid UTF-8 name reads clearly as text of a language: name
// text (utf8_reads_as_name_text) with no word of letters of two scripts
// ("P횝alka" for windows-1250 "Píšťalka", "眠va" for IBM852 "šťáva"), and
// where one character beyond ASCII stands alone, a letter or sign of
// Latin ("é", "Ő", "µ"): not "⠧" for IBM866 "таз", nor "س" for
// windows-1251 "Ші", which two or three letters of a page give as often.
bool utf8_reads_clearly_as_text(std::string_view bytes) {
    if (!utf8_reads_as_name_text(bytes) || names_detail::mixes_scripts_in_a_word(bytes)) return false;
    std::string_view one;
    const char32_t only = only_character_beyond_ascii(bytes, one);
    return only == 0 || only <= 0xFF || latin_letter(only);
}

// Whether the UTF-8 reading of a name of Latin-1's letters is a word of
// some language: the letters of one language's alphabet, at no more than a
// word's cost ("Résumé"; not "õü" for CP949 "천체").
bool latin1_letters_are_words(std::string_view bytes) {
    const names_detail::LetterFit fit =
        names_detail::best_letter_fit(without_extension(std::string(bytes)), names_detail::LanguageSet::all(), true);
    return fit.letters > 0 && fit.foreign == 0 && fit.cost <= fit.letters * kWordLetterCost;
}

NameEncoding encoding_of_classified(std::string_view bytes, NameBytes kind, const NameEncoding& chosen,
                                    NameOrigin origin, Utf8Beside beside) {
    if (chosen.is_utf8() || kind != NameBytes::Utf8) return chosen;
    if (beside.looked && beside.legacy == 0) return chosen;
    // The name itself is no witness that names written in UTF-8 stand
    // beside: "õü.jpg" (CP949 "천체.jpg") reads clearly as UTF-8, but only
    // its neighbours may tell that another program wrote it.
    if (beside.written && !beside.flagged && beside.clear == 1 && reads_clearly_as_utf8(bytes)) beside.written = false;
    if (origin != NameOrigin::Unknown) {
        const bool from_unix = origin == NameOrigin::Unix;
        if (from_unix && names_detail::signs_beyond_ascii(bytes)) return NameEncoding::utf8();
        // A name the page reads as words of its language stays in the page
        // unless UTF-8 reads it clearly as text: one archive, one encoding
        // ("таз.txt" in IBM866 beside other Russian names is no "⠧.txt").
        if (page_script(chosen) != PageScript::EastAsian && non_ascii_bytes(bytes) >= 2 &&
            !utf8_reads_clearly_as_text(bytes) && reads_as_words_of_page(bytes, chosen) &&
            (is_caseless_alphabet(page_script(chosen)) || reads_in_one_case(bytes, chosen)))
            return chosen;
        const bool letters = utf8_reads_as_letters(bytes);
        if (letters || (beside.written && utf8_reads_as_name_text(bytes))) {
            bool trusted = false;
            if (page_script(chosen) == PageScript::EastAsian) {
                const auto reads_in_page = [&] {
                    if (names_detail::mixes_scripts_in_a_word(decode_name_bytes(bytes, false, chosen))) return false;
                    const int score = names_detail::score_cjk_bytes(bytes, chosen.name()).value_or(0);
                    const auto points = 2 * static_cast<std::size_t>(std::max(0, score));
                    // From DOS and Windows, Latin-1 letters that are no
                    // word ("õü.jpg") are the page's frequent characters.
                    if (latin1_letters_only(bytes)) {
                        if (!from_unix && !one_code_point_beyond_ascii(bytes) && !latin1_letters_are_words(bytes))
                            return points >= 3 * non_ascii_bytes(bytes);
                        return (beside.legacy >= kLegacyNamesBeforeLatin1 || (!from_unix && lone_letter(bytes))) &&
                               points >= 5 * non_ascii_bytes(bytes);
                    }
                    return points >= 3 * non_ascii_bytes(bytes);
                };
                // Where the names beside say nothing of UTF-8, what the page
                // reads as characters of its language is the page's
                // ("천체.jpg" beside other Korean names is no "õü.jpg").
                if (beside.looked && !beside.written && !beside.by_chance && reads_in_page()) return chosen;
                trusted = beside.written ? !one_code_point_beyond_ascii(bytes) || !reads_in_page()
                                         : !beside.by_chance && !reads_in_page();
            } else {
                trusted = (from_unix && letters) || !reads_as_words_of_page(bytes, chosen);
            }
            if (trusted) return NameEncoding::utf8();
        } else if (beside.looked && beside.written && page_script(chosen) != PageScript::EastAsian &&
                   utf8_reads_as_name_text(bytes, true) && !page_reads_as_words(bytes, chosen, true)) {
            // Letters no table holds, beside names written in UTF-8, where
            // the single-byte page reads no words ("ʃ.txt" beside "Größe.pdf"
            // among windows-1251 names is no "Кѓ.txt").
            return NameEncoding::utf8();
        }
    }
    const ReadingScore utf8 = names_detail::score_text_reading(bytes, true);
    const ReadingScore legacy = names_detail::score_reading(bytes, chosen);
    const std::size_t beyond_ascii = non_ascii_bytes(bytes);
    const bool words = 2 * static_cast<std::size_t>(std::max(0, legacy.score)) >= 3 * beyond_ascii;
    // Clearly: by a point for each byte beyond ASCII ("Odpowiedź" is no
    // "Odpowied탄"). Where UTF-8 gives neither letters of a language nor
    // signs ("ͼ" for gb18030 "图"), words of the page are enough.
    const bool better = !legacy.nonsense &&
                        (utf8.nonsense || legacy.score >= utf8.score + static_cast<int>(beyond_ascii) ||
                         valid_utf8_by_chance(bytes));
    return words && better ? chosen : NameEncoding::utf8();
}

}  // namespace

namespace {

// How a name reads in a page, from its bytes and their reading there.
ReadingScore score_decoded(std::string_view bytes, std::string_view text, const NameEncoding& encoding) {
    if (auto cjk = names_detail::score_cjk_bytes(bytes, encoding.name())) {
        ReadingScore r{*cjk, false};
        r.letters = std::max(0, *cjk);
        for (std::size_t pos = 0; pos < text.size();) {
            const char32_t c = names_detail::next_code_point(text, pos);
            if (c >= 0x80 && names_detail::is_bad_character(c)) {
                r.nonsense = true;
                r.score -= 8;
            }
        }
        return r;
    }
    if (encoding.is_utf8()) return names_detail::score_text_reading(bytes, true);
    return names_detail::score_text_reading(text, false, names_detail::own_languages(encoding));
}

}  // namespace

ReadingScore names_detail::score_reading(std::string_view bytes, const NameEncoding& encoding) {
    if (encoding.is_utf8()) return score_text_reading(bytes, true);
    return score_decoded(bytes, decode_without_nfc(bytes, encoding), encoding);
}

NameEncoding encoding_of_name(std::string_view bytes, const NameEncoding& detected, NameOrigin origin,
                              Utf8Beside beside) {
    if (detected.is_utf8()) return detected;
    return encoding_of_classified(bytes, classify(bytes), detected, origin, beside);
}

bool valid_utf8_by_chance(std::string_view bytes) {
    if (classify(bytes) != NameBytes::Utf8) return false;
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (names_detail::is_seldom_sign(names_detail::next_code_point(bytes, pos))) return true;
    }
    return !names_detail::signs_beyond_ascii(bytes) && !utf8_reads_as_letters(bytes);
}

void count_clear_utf8(Utf8Beside& beside, std::string_view name) {
    if (beside.clear < 2 && reads_clearly_as_utf8(name)) {
        ++beside.clear;
        beside.written = true;
    }
}

Utf8Beside utf8_beside_of(std::span<const std::string_view> names, bool flagged) {
    Utf8Beside beside{.written = flagged, .flagged = flagged, .looked = true};
    int checked = 0;
    for (std::string_view name : names) {
        const NameBytes kind = classify(name);
        if (kind == NameBytes::Legacy) ++beside.legacy;
        if (kind != NameBytes::Utf8 || checked++ >= kUtf8ChecksBeforeTrust) continue;
        count_clear_utf8(beside, name);
        if (!beside.by_chance) beside.by_chance = valid_utf8_by_chance(name);
    }
    return beside;
}

namespace {

// Calls `part` with each part of the name between separators that has a
// byte beyond ASCII.
template <class F>
void for_each_non_ascii_part(std::string_view name, F&& part) {
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = start;
        bool non_ascii = false;
        while (end < name.size() && name[end] != '/' && name[end] != '\\') {
            non_ascii = non_ascii || static_cast<unsigned char>(name[end]) >= 0x80;
            ++end;
        }
        if (non_ascii && part(name.substr(start, end - start))) return;
        start = end + 1;
    }
}

}  // namespace

void LegacyNameParts::add(std::string_view name) {
    if (classify(name) != NameBytes::Legacy) return;
    for_each_non_ascii_part(name, [&](std::string_view part) {
        parts_.emplace(part);
        return false;
    });
}

bool LegacyNameParts::shares_part(std::string_view name) const {
    bool shared = false;
    if (parts_.empty()) return false;
    for_each_non_ascii_part(name, [&](std::string_view part) { return shared = parts_.find(part) != parts_.end(); });
    return shared;
}

NameEncoding encoding_of_name(std::string_view bytes, const NameEncoding& detected, const LegacyNameParts& parts,
                              NameOrigin origin, Utf8Beside beside) {
    const NameEncoding own = encoding_of_name(bytes, detected, origin, beside);
    return own.is_utf8() && !detected.is_utf8() && parts.shares_part(bytes) ? detected : own;
}

bool reads_clearly_as_utf8(std::string_view bytes, NameOrigin origin) {
    if (!platform::is_valid_utf8(bytes)) return false;
    if (origin == NameOrigin::Unix && utf8_reads_as_letters(bytes)) return true;
    const ReadingScore utf8 = names_detail::score_text_reading(bytes, true);
    if (!utf8_reads_well(bytes, utf8)) return false;
    for (const NameEncoding& e : candidates(origin)) {
        if (!e.is_utf8() && !clearly_better(bytes, utf8, names_detail::score_reading(bytes, e))) return false;
    }
    return true;
}

int utf8_checks_before_trust() noexcept { return kUtf8ChecksBeforeTrust; }

namespace {

// Bytes beyond ASCII a name needs before a poor reading in its archive's
// page, beside a good one in another page, tells it apart: a lone sign
// ("–" in windows-1250) reads as a lone letter in many pages.
constexpr std::size_t kBytesToTellAPoorReading = 4;
constexpr std::size_t kBytesOfThreeCharacters = 6;

// Whether each run of bytes beyond ASCII could be whole double-byte
// characters: of even length, or closed by an ASCII byte a page takes as a
// trail byte. Text of a single-byte page seldom is: its words end anywhere.
bool whole_double_byte_runs(std::string_view bytes) noexcept {
    std::size_t run = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        const auto b = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
        if (b >= 0x80) {
            ++run;
            continue;
        }
        if (run % 2 == 1 && !(b >= 0x40 && b <= 0x7E)) return false;
        run = 0;
    }
    return true;
}

bool reads_as_another_page(std::string_view bytes, std::string_view text, const NameEncoding& page,
                           NameOrigin origin) {
    if (page.is_utf8() || classify(bytes) != NameBytes::Legacy) return false;
    const std::size_t beyond_ascii = non_ascii_bytes(bytes);
    const auto words = [&](const ReadingScore& r) {
        return !r.nonsense && 2 * static_cast<std::size_t>(std::max(0, r.score)) >= 3 * beyond_ascii;
    };
    // Garbled, and only then are the other pages asked:
    // - letters of two scripts in one word;
    // - in a name long enough to tell, no words of the page's language,
    //   where a page of the other kind (single-byte letters against
    //   double-byte characters) reads every byte as letters or common
    //   characters, or another double-byte page every character as one of
    //   the frequent ones of its language (half-width katakana, "ﾃﾞｰﾀ",
    //   are common hanzi in gb18030, "棉袄", but not frequent ones);
    // - three double-byte characters or more, common but none of them
    //   frequent in the page's language, where another double-byte page
    //   reads every one as frequent ("보고서_최종" in gb18030 is
    //   "焊绊辑_弥辆").
    // Two alphabets read each other's letters as weak words often enough
    // (Bulgarian "Ъгъл" is Greek "Ϊγϊλ"), and another page of the same
    // alphabet tells only a spelling apart, which the choice over all the
    // names has weighed already.
    const PageScript script = page_script(page);
    const bool east_asian = script == PageScript::EastAsian;
    const auto strong = [&](int score) { return static_cast<std::size_t>(std::max(0, score)) >= 2 * beyond_ascii; };
    const auto frequent = [&](int score) { return 2 * static_cast<std::size_t>(std::max(0, score)) >= 5 * beyond_ascii; };
    const bool mixed = names_detail::mixes_scripts_in_a_word(text);
    if (!mixed) {
        if (beyond_ascii < kBytesToTellAPoorReading) return false;
        // Two double-byte characters the page decodes tell too little: a
        // word may be written in kanji rare alone ("珈琲", coffee), which
        // other pages read as frequent hanzi or as four letters.
        if (east_asian && beyond_ascii < kBytesOfThreeCharacters) return false;
        // A single-byte page's poor reading is weighed only where some
        // double-byte page reads the bytes strongly: a look at the bytes
        // alone, before the costlier scoring of the letters.
        if (!east_asian && (!whole_double_byte_runs(bytes) ||
                            !names_detail::some_cjk_page_scores_at_least(bytes, static_cast<int>(2 * beyond_ascii))))
            return false;
    }
    // The name decoded whole, so its own reading holds no character that
    // makes nonsense: in a double-byte page the bytes alone score it.
    ReadingScore own;
    if (east_asian) {
        own.score = names_detail::score_cjk_bytes(bytes, page.name()).value_or(0);
        own.letters = std::max(0, own.score);
    } else {
        own = score_decoded(bytes, text, page);
    }
    const bool poor = !words(own);
    const bool plain = east_asian && beyond_ascii >= kBytesOfThreeCharacters && !own.nonsense &&
                       static_cast<std::size_t>(std::max(0, own.score)) <= 2 * beyond_ascii &&
                       !names_detail::has_frequent_cjk_character(bytes, page.name());
    if (!mixed && !poor && !plain) return false;
    for (const NameEncoding& e : candidates(origin)) {
        if (e == page || e.is_utf8()) continue;
        const bool other_east_asian = page_script(e) == PageScript::EastAsian;
        if (!mixed && !(poor && (east_asian || other_east_asian)) && !(plain && other_east_asian)) continue;
        if (page_script(e) == script && !east_asian) continue;
        const ReadingScore other = names_detail::score_reading(bytes, e);
        if (other.nonsense) continue;
        const bool pair = east_asian && other_east_asian;
        const bool across = east_asian != other_east_asian;
        const bool telling = (mixed && words(other)) || ((poor || plain) && pair && frequent(other.score)) ||
                             (poor && across && strong(other.score));
        if (telling && clearly_better(bytes, other, own)) return true;
    }
    return false;
}

// The name's bytes with one U+FFFD for each run of bytes beyond ASCII:
// its ASCII bytes stay what they are even where the page read them as part
// of a double-byte character ("f\xFCr" is "f黵" in gb18030, "f\uFFFDr" here).
std::string mask_beyond_ascii(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80) ++i;
        out.append("\uFFFD");
    }
    return out;
}

}  // namespace

bool mask_name_of_another_page(std::string_view bytes, std::string& text, const NameEncoding& page,
                               NameOrigin origin) {
    if (!reads_as_another_page(bytes, text, page, origin)) return false;
    text = mask_beyond_ascii(bytes);
    return true;
}

namespace {

// Every name beyond ASCII is valid UTF-8: the archive is UTF-8 unless none
// of them reads clearly as UTF-8 (at most the first few are looked at) and
// a code page reads them all clearly better, as it reads a legacy name that
// happens to be valid UTF-8 ("표/" in CP949 is "ǥ/": a lone letter with a
// mark, amid nothing else, is weak evidence of UTF-8).
NameEncoding choose_for_valid_utf8(std::span<const std::string_view> texts, std::span<const NameBytes> kinds,
                                   NameOrigin origin) {
    std::vector<std::string_view> sample;
    for (std::size_t i = 0; i < texts.size() && sample.size() < kUtf8ChecksBeforeTrust; ++i) {
        if (kinds[i] != NameBytes::Utf8) continue;
        if (reads_clearly_as_utf8(texts[i], origin)) return NameEncoding::utf8();
        sample.push_back(texts[i]);
    }
    if (sample.empty()) return NameEncoding::utf8();
    const NameEncoding page = choose_by_reading(sample, origin);
    if (page.is_utf8()) return page;
    // Wherever the names were written, one that reads as signs and letters
    // in UTF-8 and as no words in the page keeps the archive UTF-8, unless
    // a name that UTF-8 reads as neither is words in the page. A lone
    // character the page reads as a word says less than letters of a
    // language the page reads as none: "ῶ" beside "ñ.txt" is no Thai
    // "แฟถ" beside "รฑ.txt".
    if (origin != NameOrigin::Unknown) {
        bool text_not_words = false;
        bool letters_not_words = false;
        bool chance_words = false;
        bool chance_word_of_several = false;
        for (std::string_view name : sample) {
            // A name of letters no table holds is text where the page reads
            // no words in it ("Кѓ" for "ʃ"), and read by chance where it
            // does ("표" for "ǥ").
            const bool held = utf8_reads_as_name_text(name);
            const bool text = held || utf8_reads_as_name_text(name, true);
            const bool words = page_reads_as_words(name, page, text);
            text_not_words = text_not_words || (text && !words);
            letters_not_words =
                letters_not_words || (!words && utf8_reads_as_letters(name) && utf8_reads_clearly_as_text(name));
            chance_words = chance_words || (!held && words);
            chance_word_of_several = chance_word_of_several || (!held && words && !one_code_point_beyond_ascii(name));
        }
        if (text_not_words && !chance_words) return NameEncoding::utf8();
        if (letters_not_words && !chance_word_of_several) return NameEncoding::utf8();
    }
    std::string joined(sample.front());
    for (std::size_t i = 1; i < sample.size(); ++i) {
        joined.push_back(' ');
        joined.append(sample[i]);
    }
    // From Unix, none of them reads as letters (reads_clearly_as_utf8): the
    // readings decide as beside names written in UTF-8. Elsewhere they are
    // weighed as any valid name beside names valid as UTF-8 by chance or not.
    Utf8Beside beside{.written = true, .flagged = true};
    if (origin != NameOrigin::Unix) {
        beside.written = beside.flagged = false;
        beside.by_chance = std::any_of(sample.begin(), sample.end(), valid_utf8_by_chance);
    }
    return encoding_of_classified(joined, NameBytes::Utf8, page, origin, beside);
}

}  // namespace

NameEncoding detect_name_encoding(std::span<const std::string_view> texts, NameOrigin origin) {
    std::vector<NameBytes> kinds(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) kinds[i] = classify(texts[i]);
    return detect_over(texts, kinds, origin);
}

DecodedArchiveNames decode_archive_names(std::span<const RawEntryName> entries, std::string_view comment,
                                         const OpenOptions& options, NameOrigin origin) {
    const bool label_given = options.encoding.has_value();
    std::optional<NameEncoding> chosen;
    if (label_given) chosen = encoding_for_label(*options.encoding);
    const bool detected = !chosen;

    // What each unflagged name's bytes are, found once and used both by the
    // choice and by the decoding of the name.
    std::vector<NameBytes> kinds;
    NameBytes comment_kind = NameBytes::Ascii;
    if (detected) {
        kinds.reserve(entries.size());
        std::vector<std::string_view> texts;
        std::vector<NameBytes> text_kinds;
        texts.reserve(entries.size() + 1);
        text_kinds.reserve(entries.size() + 1);
        for (const RawEntryName& e : entries) {
            kinds.push_back(e.utf8 ? NameBytes::Utf8 : classify(e.bytes));
            if (e.utf8) continue;
            texts.push_back(e.bytes);
            text_kinds.push_back(kinds.back());
        }
        comment_kind = classify(comment);
        texts.push_back(comment);
        text_kinds.push_back(comment_kind);
        chosen = detect_over(texts, text_kinds, origin);
    }

    // The parts of the legacy names, gathered only when a valid UTF-8 name
    // first needs them: legacy names valid as UTF-8 by chance mostly read
    // in the archive's page anyway, and an archive of thousands of names
    // should not pay for a set of their parts that no name asks.
    std::optional<LegacyNameParts> legacy_parts;
    const auto shares_legacy_part = [&](std::string_view bytes) {
        if (!legacy_parts) {
            legacy_parts.emplace();
            if (detected && !chosen->is_utf8() &&
                std::any_of(kinds.begin(), kinds.end(), [](NameBytes k) { return k == NameBytes::Utf8; })) {
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    if (!entries[i].utf8 && kinds[i] == NameBytes::Legacy) legacy_parts->add(entries[i].bytes);
                }
            }
        }
        return legacy_parts->shares_part(bytes);
    };

    // What the other names tell of a valid UTF-8 name
    // (encoding_of_classified): names a program wrote in UTF-8 (flagged, or
    // reading clearly as UTF-8), or legacy names valid as UTF-8 by chance.
    // At most the first few valid names are looked at, as for the choice.
    Utf8Beside utf8_beside;
    if (detected && !chosen->is_utf8()) {
        int checked = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const bool flagged = entries[i].utf8 && !names_detail::is_ascii(entries[i].bytes);
            const bool valid = !entries[i].utf8 && kinds[i] == NameBytes::Utf8 && checked++ < kUtf8ChecksBeforeTrust;
            if (flagged) utf8_beside.written = utf8_beside.flagged = true;
            if (valid) count_clear_utf8(utf8_beside, entries[i].bytes);
            if (!utf8_beside.by_chance && valid) utf8_beside.by_chance = valid_utf8_by_chance(entries[i].bytes);
            if (!entries[i].utf8 && kinds[i] == NameBytes::Legacy) ++utf8_beside.legacy;
        }
        utf8_beside.looked = true;
    }

    DecodedArchiveNames result;
    result.names.reserve(entries.size());
    result.stored.reserve(entries.size());
    result.undecodable.reserve(entries.size());
    bool legacy_non_ascii = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RawEntryName& e = entries[i];
        std::string text;
        bool undecodable = false;
        if (label_given || !e.unicode_name) {
            NameEncoding encoding =
                detected && !e.utf8 ? encoding_of_classified(e.bytes, kinds[i], *chosen, origin, utf8_beside) : *chosen;
            if (detected && !e.utf8 && encoding.is_utf8() && shares_legacy_part(e.bytes)) encoding = *chosen;
            text = decode_name_bytes_as_stored(e.bytes, e.utf8, encoding, &undecodable);
            if (detected && !e.utf8 && !undecodable) undecodable = mask_name_of_another_page(e.bytes, text, encoding, origin);
        } else {
            text = std::string(*e.unicode_name);
        }
        result.stored.push_back(normalize_entry_name(text));
        result.names.push_back(normalize_entry_name(names_detail::to_nfc(text)));
        result.undecodable.push_back(undecodable);
        if (!e.utf8 && (detected ? kinds[i] != NameBytes::Ascii : !names_detail::is_ascii(e.bytes)))
            legacy_non_ascii = true;
    }
    if (!comment.empty()) {
        const NameEncoding encoding =
            detected ? encoding_of_classified(comment, comment_kind, *chosen, origin, utf8_beside) : *chosen;
        result.comment = decode_name_bytes(comment, false, encoding);
    }
    result.encoding = legacy_non_ascii ? std::string(chosen->report_name()) : std::string("UTF-8");
    return result;
}

bool is_known_name_encoding(std::string_view label) { return encoding_for_label(label).has_value(); }

}  // namespace varmo
