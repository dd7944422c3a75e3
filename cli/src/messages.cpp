// messages.cpp - the language choice and the error sentences.
#include "messages.h"

#include "varmo/create.h"
#include "varmo/edit.h"
#include "varmo/platform/text.h"
#include "varmo/platform/ui_language.h"

namespace varmo::cli {

namespace {

constexpr std::string_view kKoreanPrefix = "ko";

// Folds only ASCII 'A'..'Z' to lower case, one character at a time, and compares just the first
// characters. "KO_KR", "ko-KR" and "kor" all match; "k" and the empty string are too short and
// fail.
bool names_korean(std::string_view value) {
    if (value.size() < kKoreanPrefix.size()) return false;
    for (std::size_t i = 0; i < kKoreanPrefix.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kKoreanPrefix[i]) return false;
    }
    return true;
}

// The core's Other texts are English; the few the command line knows get
// their Korean form, the rest are shown as they are.
static_assert(text::kInputIsOutput.en == kInputIsOutputText);
// These two asserts tie the English halves to the core's texts. If either side changes, the build
// breaks, so korean_other_message can never silently stop matching.
static_assert(text::kArchiveBusy.en == kArchiveBusyText);

// The busy text must match as a whole. The input-is-output text is matched only as a ": " suffix,
// because the core puts the input's path before it. Example: "in/a.zip: " plus the English
// sentence keeps "in/a.zip" and swaps only the sentence. Any other text comes back unchanged, in
// English.
std::string korean_other_message(const std::string& text) {
    if (text == kArchiveBusyText) return std::string(text::kArchiveBusy.ko);
    const std::string suffix = fmt::format(": {}", text::kInputIsOutput.en);
    if (text.ends_with(suffix))
        return fmt::format("{}: {}", std::string_view(text).substr(0, text.size() - suffix.size()),
                           text::kInputIsOutput.ko);
    return text;
}

// English is ArchiveError::message itself, so the two can never drift apart.
std::string korean_error_message(const ArchiveError& error) {
    using Kind = ArchiveError::Kind;
    // The Korean template is formatted at run time through fmt::runtime. Its placeholders must
    // match the arguments passed here, or fmt throws format_error.
    auto fill = [](const TextPair& pair, auto&&... args) {
        return fmt::format(fmt::runtime(pair.ko), std::forward<decltype(args)>(args)...);
    };
    switch (error.kind()) {
    case Kind::Io: return fill(text::kErrorIo, error.io_error().text);
    case Kind::UnsupportedFormat: return std::string(text::kErrorUnsupportedFormat.ko);
    case Kind::UnsupportedMethod:
        // The kind alone does not pick the sentence here. For UnsupportedMethod, WrongPassword and
        // Checksum, a flag on the error chooses between two templates.
        if (error.is_unsupported_feature()) return fill(text::kErrorUnsupportedFeature, error.text());
        return fill(text::kErrorUnsupportedMethod, error.text());
    case Kind::PasswordRequired: return std::string(text::kErrorPasswordRequired.ko);
    case Kind::WrongPassword:
        if (error.is_unproven_password()) return std::string(text::kErrorWrongPasswordOrDamage.ko);
        return std::string(text::kErrorWrongPassword.ko);
    case Kind::Corrupt: return fill(text::kErrorCorrupt, error.text());
    case Kind::Checksum:
        if (error.is_checksum_failure()) return fill(text::kErrorChecksumFailure, error.text());
        // An empty text would leave nothing after the colon, so a fixed Korean noun fills the
        // placeholder instead.
        return fill(text::kErrorChecksum, error.text().empty() ? std::string_view("데이터") : error.text());
    case Kind::MissingVolume: return fill(text::kErrorMissingVolume, error.text());
    case Kind::NotFound: return fill(text::kErrorNotFound, error.text());
    // TooLarge and DiskFull fill their templates with byte counts from the error, not with its
    // text.
    case Kind::TooLarge: return fill(text::kErrorTooLarge, error.limit());
    case Kind::DiskFull: return fill(text::kErrorDiskFull, error.need(), error.have());
    case Kind::ReadOnlyFormat: return std::string(text::kErrorReadOnlyFormat.ko);
    case Kind::Cancelled: return std::string(text::kErrorCancelled.ko);
    case Kind::Other: return korean_other_message(error.text());
    }
    // This is reached only when kind() is none of the listed cases. The English message is then
    // shown even in Korean mode.
    return error.message();
}

// These are the pairs all_text_pairs exposes to checks over the whole table. A pair is covered by
// those checks only when it is listed here.
constexpr TextPair kAllPairs[] = {
    text::kErrorLabel, text::kCancelling, text::kWorkFolderLeft, text::kWarningLabel, text::kWrongPasswordNotice, text::kPasswordFor,
    text::kFilesWord, text::kFoldersWord, text::kExtracted, text::kSkippedCount, text::kRenamedCount,
    text::kFixedName, text::kRefusedUnsafePath, text::kLinkNotMade, text::kCreated, text::kVolumesCount,
    text::kSkippedWord,
    text::kRenamedWord,
    text::kUnsupportedOutputFormat, text::kCannotInferFormat, text::kInvalidLevel, text::kInvalidSize,
    text::kInputIsOutput,
    text::kModifiedUtc, text::kSize, text::kPacked, text::kName,
    text::kSolid, text::kEncrypted, text::kEncryptedNames, text::kNameEncoding, text::kVolumesWord,
    text::kTruncatedWarning, text::kComment, text::kFormat, text::kPath, text::kVolumes, text::kSfxOffset,
    text::kCouldNotList, text::kFiles, text::kFolders, text::kTotalSize, text::kArchiveSize, text::kRatio,
    text::kTestOk, text::kTestFailed, text::kUpdated, text::kArchiveBusy, text::kErrorIo, text::kErrorUnsupportedFormat,
    text::kErrorUnsupportedMethod, text::kErrorUnsupportedFeature, text::kErrorPasswordRequired, text::kErrorWrongPassword, text::kErrorWrongPasswordOrDamage, text::kErrorCorrupt,
    text::kErrorChecksum, text::kErrorChecksumFailure, text::kErrorMissingVolume, text::kErrorNotFound, text::kErrorTooLarge,
    text::kErrorDiskFull, text::kErrorReadOnlyFormat, text::kErrorCancelled,
};

}  // namespace

bool korean_from_settings(const std::optional<std::string>& varmo_lang,
                          const std::optional<std::string>& preferred_language) {
    // A VARMO_LANG that is not valid UTF-8 counts as unset, so the preferred language decides.
    // Example: VARMO_LANG="en" with a Korean preferred language gives false.
    if (varmo_lang && platform::is_valid_utf8(*varmo_lang)) return names_korean(*varmo_lang);
    return preferred_language && names_korean(*preferred_language);
}

bool init_ui_language() {
    // This reads the environment on every call; ui_is_korean calls it once and keeps the answer.
    return korean_from_settings(platform::process_environment("VARMO_LANG"), platform::preferred_ui_language());
}

bool ui_is_korean() {
    // A function-local static: computed once, concurrent first readers wait.
    static const bool korean = init_ui_language();
    return korean;
}

// This goes through ui_is_korean, so the first tr call from any thread fixes the language for the
// rest of the process.
std::string_view tr(const TextPair& pair) { return tr(pair, ui_is_korean()); }

std::string localized_error_message(const ArchiveError& error) {
    return localized_error_message(error, ui_is_korean());
}

std::string localized_error_message(const ArchiveError& error, bool korean) {
    // English needs no table, since the core's own message is the English sentence.
    return korean ? korean_error_message(error) : error.message();
}

// The array converts to a span over static storage, so the returned view stays valid for the whole
// process.
std::span<const TextPair> all_text_pairs() { return kAllPairs; }

}  // namespace varmo::cli
