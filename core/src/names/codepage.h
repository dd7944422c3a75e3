// codepage.h - the code page of entry names that are not flagged as UTF-8.
//
// ZIP archives made on Windows in East Asia, and by old tools, store names in
// a legacy code page without saying which. The code page comes either from a
// label the user gave (OpenOptions::encoding) or from the names themselves:
// they are read in every code page varmo knows names in, each reading is
// scored by how much it looks like words of one language (reading_score.h),
// and the best reading wins; a character-set detector (uchardet) is asked
// only when readings tie. varmo's own pieces are the IBM437 table (the code
// page of the early ZIP tools), the scoring with its alphabets and the
// frequency classes of the East Asian code pages, and a Korean test of common
// Hangul. Conversion is ICU's. Nothing here fails: undecodable bytes become
// U+FFFD.
//
// Byte strings are passed as std::string_view holding raw bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/archive_format.h"

namespace varmo {

class NameEncoding;
namespace names_detail {
std::uint8_t encoding_index(const NameEncoding& e) noexcept;
}

// Where an archive's names were written, as far as it tells which code
// pages are common there: the detection weighs the pages by it.
enum class NameOrigin : std::uint8_t {
    // No hint: every page is as common as it is among archives at large.
    Unknown,
    // A ZIP whose entries were made on DOS or Windows: the writer's OEM page
    // (IBM437, IBM852, IBM866, windows-874, Shift_JIS, GBK, CP949, Big5,
    // windows-1258), which Windows' own shell and most archivers write; some
    // archivers write the ANSI page instead.
    DosZip,
    // A CAB: the ANSI pages of Windows.
    Windows,
    // A TAR or a ZIP made on Unix: the ANSI, ISO-8859, KOI8 or EUC page of
    // its system, and UTF-8 for nearly every name: a valid UTF-8 name that
    // reads as letters of some language is UTF-8.
    Unix,
};

// The origin of a ZIP entry's name by the host byte of its "version made
// by" (the high byte): 0, 10, 11 or 14 are DOS and Windows, 3 and 19 Unix
// and macOS; any other host tells nothing.
NameOrigin zip_host_origin(std::uint8_t host) noexcept;

// One code page: IBM437, or an encoding of the WHATWG Encoding Standard.
// EUC-KR is the whole of CP949 (Unified Hangul Code), as browsers decode it.
class NameEncoding {
public:
    static NameEncoding ibm437();
    static NameEncoding utf8();
    static NameEncoding euc_kr();
    static NameEncoding windows_1252();

    // "IBM437", or the encoding's WHATWG name ("UTF-8", "EUC-KR", "Shift_JIS",
    // "gb18030", "windows-1251", ...).
    std::string_view name() const noexcept;
    // The name reports show: "CP949" for EUC-KR, otherwise name().
    std::string_view report_name() const noexcept;

    bool is_ibm437() const noexcept;
    bool is_utf8() const noexcept;

    bool operator==(const NameEncoding&) const = default;

private:
    friend std::optional<NameEncoding> encoding_for_label(std::string_view label);
    friend std::uint8_t names_detail::encoding_index(const NameEncoding& e) noexcept;
    explicit NameEncoding(std::uint8_t index) : index_(index) {}
    std::uint8_t index_ = 0;
};

// "ibm437" or "cp437" (any ASCII case, nothing around them) give IBM437; any
// other text is looked up as a WHATWG label (surrounding ASCII white space
// ignored, ASCII case-insensitive), or as one of a few Windows code page
// names ("cp949", "cp932", "cp936", "cp950") and detector names. Nothing for
// an unknown label.
std::optional<NameEncoding> encoding_for_label(std::string_view label);

// The UTF-8 text encoded in EUC-KR (the whole of CP949, through ICU's
// windows-949 converter). Nothing when the text is not valid UTF-8 or holds
// a character EUC-KR cannot encode: no substitute is ever written.
std::optional<std::string> encode_euc_kr_strict(std::string_view utf8_text);

// The UTF-8 text in EUC-KR as a browser's form encoder writes it: a
// character outside CP949 becomes "&#N;" with N its code point in decimal.
std::string encode_euc_kr_with_references(std::string_view utf8_text);

// True when the bytes read as Korean text in CP949: they have CP949 structure
// and at least a third of their non-ASCII characters are common Hangul
// syllables. Empty or pure ASCII input is not Korean.
bool looks_like_korean(std::string_view bytes);

// Languages written in Latin letters whose single-byte code pages detectors
// confuse with one another: Western European (windows-1252, IBM437),
// Central European (windows-1250, ISO-8859-2) and Turkish (windows-1254).
enum class LatinLanguages { Western, CentralEuropean, Turkish };

// True when UTF-8 text reads as names of one language of the group: some
// non-ASCII letter, and every non-ASCII character either common punctuation
// (not inside a word, but for the apostrophe, the middle dot and dashes) or a
// letter of one language's alphabet, the same language for all. Western:
// German, French, Spanish, Portuguese, Italian, Catalan, Dutch, Swedish,
// Danish, Icelandic; Central European: Polish, Czech, Slovak, Hungarian,
// Slovenian and Croatian, Romanian; Turkish.
bool reads_as_latin_language(std::string_view text, LatinLanguages group);
bool reads_as_western_european(std::string_view text);

// The scripts of the other single-byte code pages.
enum class NameScript { Cyrillic, Greek, Hebrew, Arabic, Thai };

// True when UTF-8 text reads as names in the script: some letter of it, every
// non-ASCII character a letter or mark of the script or common punctuation,
// no word mixing ASCII letters with letters of the script, and (Greek) no
// word with more than one accent. Latin text read in such a code page fails.
bool reads_as_script(std::string_view text, NameScript script);

// True when valid UTF-8 text reads as a name written in UTF-8: no control,
// unassigned or private-use character, no U+FFFD, and the letters of each
// word of one script (kanji with kana, Hangul with hanja count as one).
// Legacy bytes that happen to be valid UTF-8 rarely pass.
bool reads_as_utf8_name(std::string_view text);

// What an archive's other names tell of its valid UTF-8 names.
struct Utf8Beside {
    // Names a program wrote in UTF-8: flagged, or reading clearly so.
    bool written = false;
    // Names flagged as UTF-8 beyond ASCII stand beside (or the caller knows
    // the names were written in UTF-8 for another reason).
    bool flagged = false;
    // How many names not flagged read clearly as UTF-8 (reads_clearly_as_utf8
    // with no origin), counted up to two: a name is no witness of itself.
    int clear = 0;
    // A legacy name valid as UTF-8 by chance (valid_utf8_by_chance).
    bool by_chance = false;
    // Names that are not valid UTF-8 (of those looked at).
    int legacy = 0;
    // The archive's names were looked at (utf8_beside_of): with none that
    // is not valid UTF-8, the choice made over them all stands for each.
    bool looked = false;
};

// What the names not flagged as UTF-8 tell (at most the first few valid
// ones are looked at for `written` and `by_chance`, as for the choice);
// `flagged` says that the archive also holds names flagged as UTF-8 beyond
// ASCII.
Utf8Beside utf8_beside_of(std::span<const std::string_view> names, bool flagged = false);

// Counts a valid UTF-8 name not flagged into `beside` where it reads clearly
// as UTF-8 (Utf8Beside::clear).
void count_clear_utf8(Utf8Beside& beside, std::string_view name);

// The encoding of one name not flagged as UTF-8 in an archive whose legacy
// names were detected to be in `detected`: a name whose bytes are valid UTF-8
// keeps its UTF-8 reading (an archive added to by two programs, one writing
// UTF-8) unless its reading in `detected` is clearly better, as that of a
// short legacy word whose bytes happen to be valid UTF-8 ("표" in CP949 is
// "ǥ"); any other name is in `detected`. Not for an encoding the user named.
// `origin` Unix: the names come from Unix, where a valid UTF-8 name of signs
// alone ("÷ (4).mp3") or of letters of some language ("Ő_354.JPG") beside a
// single-byte page is UTF-8 whatever `detected` reads; beside a double-byte
// page letters are, when the archive holds names a program wrote in UTF-8
// and they are more than one or `detected` reads them as no characters of
// its language, or when it holds no name valid as UTF-8 by chance
// (`beside`). From DOS and Windows, letters are UTF-8 as from Unix, but
// beside a single-byte page only where it reads the name as no words of its
// languages. With an origin, where names a program wrote in UTF-8 stand
// beside, Latin-1's signs and letters ("µ v2.zip") are weighed as letters
// are; valid UTF-8 names with no legacy name beside (`beside.looked`) all
// take `detected`. With no origin known, the readings alone decide.
NameEncoding encoding_of_name(std::string_view bytes, const NameEncoding& detected,
                              NameOrigin origin = NameOrigin::Unknown, Utf8Beside beside = {});

// The parts (between '/' and '\\') beyond ASCII of an archive's names that
// are not valid UTF-8: the same bytes read the same way everywhere in one
// archive, so a valid UTF-8 name that holds one of them (a folder entry
// beside its files) is read in the legacy names' code page.
class LegacyNameParts {
public:
    // Adds the parts of a name, when its bytes are not valid UTF-8.
    void add(std::string_view name);
    bool empty() const noexcept { return parts_.empty(); }
    // Whether a part of the name beyond ASCII is one of them.
    bool shares_part(std::string_view name) const;

private:
    std::set<std::string, std::less<>> parts_;
};

// encoding_of_name, also reading in `detected` a valid UTF-8 name that
// shares a part with the archive's legacy names.
NameEncoding encoding_of_name(std::string_view bytes, const NameEncoding& detected, const LegacyNameParts& parts,
                              NameOrigin origin = NameOrigin::Unknown, Utf8Beside beside = {});

// A name valid as UTF-8 that reads as neither letters of a language nor
// signs, or holds a sign of a block names seldom hold: legacy bytes valid as
// UTF-8 by chance ("표" in CP949 is "ǥ", "ток" in IBM866 is "⮪").
bool valid_utf8_by_chance(std::string_view bytes);

// True when the bytes are valid UTF-8, read well as UTF-8 and clearly better
// than in every code page detection chooses from: no choice of a code page
// could make them read otherwise. From Unix (NameOrigin::Unix), where UTF-8
// is the page of nearly every name, also when they read as letters of some
// language, however few ("é.txt"), and as nothing no one writes.
bool reads_clearly_as_utf8(std::string_view bytes, NameOrigin origin = NameOrigin::Unknown);

// A legacy name (not valid UTF-8) that `page`, the archive's chosen code
// page, reads with letters of two scripts in one word while a code page of
// another script reads it clearly as words: a name written on another
// system, which `page` decodes into characters its writer never typed
// ("Entwurf f黵 膔zte" in gb18030). `text`, the bytes as `page` decodes them,
// then becomes the bytes with one U+FFFD for each run beyond ASCII (their
// ASCII bytes as they stand: "Entwurf f\uFFFDr \uFFFDrzte") and the call returns
// true: the name is warned of as undecodable, like a name whose bytes the
// page has no character for. Otherwise `text` is left as it is.
bool mask_name_of_another_page(std::string_view bytes, std::string& text, const NameEncoding& page,
                               NameOrigin origin = NameOrigin::Unknown);

// How many names reads_clearly_as_utf8 accepts before a reader that chooses
// lazily takes the archive for UTF-8 and stops asking.
int utf8_checks_before_trust() noexcept;

// Decodes name bytes to text in NFC: as UTF-8 when flagged (or when UTF-8 is
// the encoding), unchanged when all ASCII, through the IBM437 table, or through
// the converter of the encoding (no byte-order-mark handling). Never fails.
// `undecodable`, when given, is set to whether the decoding put U+FFFD in
// place of bytes it could not read (invalid UTF-8, a byte the code page has
// no character for); a U+FFFD the bytes validly encode is read whole.
std::string decode_name_bytes(std::string_view bytes, bool utf8_flag, const NameEncoding& encoding,
                              bool* undecodable = nullptr);

// The same text as it is spelt, without NFC: what a name that must come back
// byte for byte (an edit, a conversion) is written under.
std::string decode_name_bytes_as_stored(std::string_view bytes, bool utf8_flag, const NameEncoding& encoding,
                                        bool* undecodable = nullptr);

// A character-set detector: fed byte runs, then asked once for its guess.
class CharsetDetector {
public:
    virtual ~CharsetDetector() = default;
    virtual void feed(std::string_view bytes) = 0;
    // Ends the input and returns the guess as the detector names it (a WHATWG
    // label or a detector-specific name); empty when it has none.
    virtual std::string guess() = 0;
};

using CharsetDetectorFactory = std::function<std::unique_ptr<CharsetDetector>()>;

// The detector varmo uses: uchardet.
std::unique_ptr<CharsetDetector> make_default_charset_detector();

// Replaces the detector on the calling thread while it lives (tests fix the
// detector's guess with it). Nests; the previous factory comes back on exit.
class ScopedCharsetDetector {
public:
    explicit ScopedCharsetDetector(CharsetDetectorFactory factory);
    ~ScopedCharsetDetector();
    ScopedCharsetDetector(const ScopedCharsetDetector&) = delete;
    ScopedCharsetDetector& operator=(const ScopedCharsetDetector&) = delete;

private:
    CharsetDetectorFactory factory_;
    const CharsetDetectorFactory* previous_ = nullptr;
};

// The encoding a detector's guess stands for: a WHATWG label, or one of the
// detector's own names that has a WHATWG counterpart ("UHC" is EUC-KR).
// A guess with no counterpart (or none at all) counts as windows-1252, the
// Western default, which the rules below then turn into IBM437.
NameEncoding encoding_for_guess(std::string_view guess);

// Detection over the name texts of one archive (the texts not flagged as
// UTF-8, then the comment). All-ASCII texts are skipped. When every other
// text is valid UTF-8: UTF-8, unless none of the first few reads clearly as
// UTF-8 (reads_clearly_as_utf8) and a code page reads them clearly better
// (legacy names that are valid UTF-8 by chance: "표/" is "ǥ/"). Otherwise the
// code page is chosen by how the names read: the sample (the non-ASCII texts
// but those that read soundly as UTF-8, at most about 64 KiB) is decoded in
// each candidate code page (IBM437, every single-byte code page of the WHATWG
// Encoding Standard, EUC-KR, Shift_JIS, gb18030, Big5, EUC-JP, and UTF-8 for
// names that are UTF-8 but for a stray byte), each reading of about its
// first 4 KiB is scored (names_detail::score_reading) and the best is taken.
// How common a code page is counts, and depends on where the names were
// written (`origin`): the OEM pages first for a ZIP made on DOS or Windows
// (IBM852 is a candidate there only), the ANSI, ISO-8859, KOI8 and EUC
// pages first for TAR, CAB and Unix ZIPs. A page few archives of the origin
// use wins over a common page of the same script only on evidence the
// common one cannot explain (its letters in words of one of its languages,
// across the names), never on a near-tie, and on a tie only when several
// names give the detector's letter statistics something to go on and they
// name the rarer page (not for Cyrillic). The page is chosen by how the
// names read, not by whether it decodes each of them: a name in another
// page beside the others is decoded with U+FFFD where its bytes are not
// characters of the chosen one. Only when readings still tie is the
// detector fed the sample and asked: its guess wins when it is one of the
// best; otherwise the first of them in the order of the origin.
NameEncoding detect_name_encoding(std::span<const std::string_view> texts, NameOrigin origin = NameOrigin::Unknown);

// One stored name of an archive, as its reader found it.
struct RawEntryName {
    std::string_view bytes;
    bool utf8 = false;                              // flagged as UTF-8
    std::optional<std::string_view> unicode_name;  // a valid Unicode path of its own
};

struct DecodedArchiveNames {
    std::vector<std::string> names;     // in normal form, one per entry
    // The same names as spelt: decoded from the same bytes (or Unicode
    // path) but without NFC, with '/' as the only separator. What an edit
    // or a conversion names its files after.
    std::vector<std::string> stored;
    // Per entry: whether decoding put U+FFFD in place of bytes it could not
    // read (a name's own valid Unicode path never has).
    std::vector<bool> undecodable;
    std::string encoding;               // the report name: "UTF-8", "IBM437", "CP949", ...
    std::optional<std::string> comment; // absent when the comment is empty
};

// Chooses the encoding of an archive's names (the label of the options when
// known, else detection) and decodes every name and the comment. Names keep
// their own Unicode path unless a label was given. The report name is
// "UTF-8" unless some unflagged name has a non-ASCII byte.
DecodedArchiveNames decode_archive_names(std::span<const RawEntryName> entries, std::string_view comment,
                                         const OpenOptions& options, NameOrigin origin = NameOrigin::Unknown);

}  // namespace varmo
