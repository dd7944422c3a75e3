// The bilingual message table, the language rule and the error sentences.
#include "messages.h"

#include <gtest/gtest.h>


namespace varmo::cli {
namespace {

// Collects each brace-delimited span in order, so two texts can be compared by their placeholders;
// for example, "need {need}, {left} left" gives "{need}" then "{left}", and an opening brace with
// no closing brace after it ends the search.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    // The next search starts one past the last opening brace, not past its closing brace.
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        std::size_t close = text.find('}', open);
        if (close == std::string_view::npos) break;
        found.emplace_back(text.substr(open, close - open + 1));
    }
    return found;
}

// Both languages must have text, and the same placeholders in the same order, so that one set of
// format arguments fits either text.
TEST(Messages, EveryPairHasBothTextsWithTheSamePlaceholders) {
    ASSERT_FALSE(all_text_pairs().empty());
    for (const auto& pair : all_text_pairs()) {
        EXPECT_FALSE(pair.ko.empty()) << pair.en;
        EXPECT_FALSE(pair.en.empty()) << pair.ko;
        EXPECT_EQ(placeholders(pair.ko), placeholders(pair.en)) << pair.en;
    }
}

// In these cases a set VARMO_LANG decides alone, as Korean when it starts with "ko" in any case
// ("KO", "ko_KR", "korean"), while "k", "en" and "ja" give English even when the preferred
// language is Korean; with VARMO_LANG unset, the preferred language decides by the same prefix,
// with "-" or "_" after it, and with neither set the answer is English.
TEST(Messages, KoreanRule) {
    using O = std::optional<std::string>;
    struct Case {
        O varmo_lang;
        O preferred;
        bool korean;
    };
    const Case cases[] = {
        {"KO", "en_US", true},       {"ko_KR", std::nullopt, true}, {"korean", "en", true},
        {"k", "ko_KR", false},       {"en", "ko_KR", false},         {"ja", "ko", false},
        {"", "ko_KR", false},        {"\xff", "ko_KR", true},        {std::nullopt, "ko-KR", true},
        {std::nullopt, "Ko", true},  {std::nullopt, "en-US", false}, {std::nullopt, "k", false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // An absent setting is printed as "(unset)" in the failure message, so the failing case
        // can be told apart.
        EXPECT_EQ(korean_from_settings(c.varmo_lang, c.preferred), c.korean)
            << c.varmo_lang.value_or("(unset)") << " / " << c.preferred.value_or("(unset)");
    }
}

TEST(Messages, ErrorSentences) {
    auto disk = ArchiveError::disk_full(1000, 10);
    // The Korean sentence puts both byte counts into its own wording; the English one is the
    // core's message.
    EXPECT_EQ(localized_error_message(disk, true), "디스크 공간 부족: 1000 바이트 필요, 10 바이트 남음");
    EXPECT_EQ(localized_error_message(disk, false), "not enough disk space: need 1000 bytes, 10 available");

    auto other = ArchiveError::other("something odd");
    // A free-form message passes through unchanged in both languages.
    EXPECT_EQ(localized_error_message(other, true), "something odd");
    EXPECT_EQ(localized_error_message(other, false), "something odd");

    auto io = ArchiveError::io(IoError::make(IoErrorKind::PermissionDenied, "Permission denied (os error 13)"));
    EXPECT_EQ(localized_error_message(io, true), "입출력 오류: Permission denied (os error 13)");
    EXPECT_EQ(localized_error_message(ArchiveError::too_large(42), true), "항목이 허용 크기(42 바이트)보다 큽니다");
    EXPECT_EQ(localized_error_message(ArchiveError::checksum("a.txt"), true), "체크섬 불일치: a.txt");
    // A check's own words say what went wrong; the sentence does not say it again.
    const auto failed = ArchiveError::from_io(IoError::make(IoErrorKind::InvalidData, "gzip CRC-32 mismatch"));
    // In Korean, a failed data check gets a leading phrase before the check's own words; in
    // English, the words stand alone.
    EXPECT_EQ(localized_error_message(failed, true), "데이터 검사 실패: gzip CRC-32 mismatch");
    EXPECT_EQ(localized_error_message(failed, false), "gzip CRC-32 mismatch");
    EXPECT_EQ(localized_error_message(ArchiveError::wrong_password(), true), "암호가 틀렸습니다");

    // English is always the core's own message.
    const ArchiveError all[] = {
        io, ArchiveError::unsupported_format(), ArchiveError::unsupported_method("PPMd"),
        ArchiveError::password_required(), ArchiveError::wrong_password(), ArchiveError::corrupt("x"),
        ArchiveError::checksum("y"), failed, ArchiveError::missing_volume("a.z01"), ArchiveError::not_found("e"),
        ArchiveError::too_large(7), disk, ArchiveError::read_only_format(), ArchiveError::cancelled(), other,
    };
    // For every kind of error listed, English equals message(), and Korean always gives some text.
    for (const auto& e : all) {
        EXPECT_EQ(localized_error_message(e, false), e.message());
        EXPECT_FALSE(localized_error_message(e, true).empty());
    }
}

}  // namespace
}  // namespace varmo::cli
