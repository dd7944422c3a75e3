// korean.cpp - the Korean test: do these bytes read as common Hangul in CP949?
//
// Detectors often take short CP949 names for a Western code page. Names made
// of everyday Hangul syllables are the common case for Korean archives, so a
// structure check plus a count of common syllables settles it.
#include <bitset>

#include "names/encodings.h"
#include "names/unicode_text.h"
#include "names/codepage.h"
#include "names/reading_score.h"

namespace varmo {
namespace {

constexpr char32_t kFirstSyllable = 0xAC00;
constexpr char32_t kLastSyllable = 0xD7A3;
constexpr std::size_t kSyllableCount = kLastSyllable - kFirstSyllable + 1;  // 11172

// The 508 syllables that count as common, in code-point order.
constexpr std::string_view kCommonSyllables =
    "가각간갈감갑강개객거건걸검것게격견결경계고곡골공과관광교구국군굴궁권귀규균그극근글금급기긴길김나낙난날남납내너널네년노녹논농높누눈다단달담답당대댁더덕던데도독돈동되두둘뒤드득든들등디따딱때또라락란람랍랑래랜램량러럭런럼럽레렉렌려력련렬렵령례로록론롱료루류륙률르른를름리린림립마막만말맘맛망매맥맨맹머먹멀메멘며면멸명모목몸몽무묵문물미민밀바박반발밤밥방배백버번벌범법베벤벼변별병보복본봉부북분불붙브블비빈빌빙빛사삭산살삼삽상새색생서석선설섬섭성세센셀소속손솔송쇄수숙순술숨숫스슨슬습승시식신실심십싱싸쌍써쓰씨아악안알암압앙애액야약양어억언얼엄업없에엔여역연열염엽영예오옥온올옴옷옹와완왕외요욕용우욱운울움웅워원월위유육윤율융으은을음응의이익인일임입잇있자작잔잘잠잡장재쟁저적전절점접정제조족존졸종좌죄주죽준줄중즉즐증지직진질짐집징짜째쪽차착찬찰참창채책처척천철첨첩청체초촉총촬최추축춘출춤충취측층치칙친칠침칭카칸캐커컨컴케코콘콜쿠크큰클키타탁탄탈탐탕태택터테텍텐토톤통투트특틀티파판팔패팩퍼페편평폐포폭표푸풀품풍프플피필핑하학한할함합항해핵행향허헌험혁현혈협형혜호혹혼홀홍화확환활황회획효후훈훌훨휴흉흐흑흔흘흡흥희히힘";
static_assert(kCommonSyllables.size() == 1524, "508 syllables of 3 bytes each");

// Built on first use; a function-local static is initialised once, with
// other threads waiting for it.
const std::bitset<kSyllableCount>& common_syllables() {
    static const std::bitset<kSyllableCount> table = [] {
        std::bitset<kSyllableCount> bits;
        for (std::size_t pos = 0; pos < kCommonSyllables.size();) {
            char32_t c = names_detail::next_code_point(kCommonSyllables, pos);
            if (c >= kFirstSyllable && c <= kLastSyllable) bits.set(c - kFirstSyllable);
        }
        return bits;
    }();
    return table;
}

bool in(unsigned value, unsigned low, unsigned high) noexcept { return value >= low && value <= high; }

// CP949 structure: KS X 1001 pairs (lead and trail 0xA1..0xFE) and the
// Unified Hangul Code extension (lead 0x81..0xC6, trail a letter or 0x81..0xFE,
// leads from 0xA1 only with trails up to 0xA0 in that form).
bool has_cp949_structure(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (i + 1 >= bytes.size()) return false;
        const auto trail = static_cast<unsigned char>(bytes[i + 1]);
        const bool ks_x_1001 = in(lead, 0xA1, 0xFE) && in(trail, 0xA1, 0xFE);
        const bool uhc_trail = in(trail, 0x41, 0x5A) || in(trail, 0x61, 0x7A) || in(trail, 0x81, 0xFE);
        const bool uhc = in(lead, 0x81, 0xC6) && uhc_trail && !(lead >= 0xA1 && trail > 0xA0);
        if (!ks_x_1001 && !uhc) return false;
        i += 2;
    }
    return true;
}

}  // namespace

std::string_view names_detail::common_hangul_syllables() noexcept { return kCommonSyllables; }

bool looks_like_korean(std::string_view bytes) {
    if (!has_cp949_structure(bytes)) return false;
    const std::string text = names_detail::decode_without_nfc(bytes, NameEncoding::euc_kr());
    const auto& table = common_syllables();
    std::uint64_t non_ascii = 0;
    std::uint64_t common = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = names_detail::next_code_point(text, pos);
        if (c < 0x80) continue;
        ++non_ascii;
        if (c >= kFirstSyllable && c <= kLastSyllable && table.test(c - kFirstSyllable)) ++common;
    }
    // At least a third common syllables; N = 0 wraps to a huge N - 1 and fails.
    return non_ascii - 1 < 3 * common;
}

}  // namespace varmo
