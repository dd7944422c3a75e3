// messages.h - the UI language and the bilingual texts of varmo-cli.
//
// Every text the command line writes for people exists as a (Korean,
// English) pair; the language is chosen once per process from VARMO_LANG or
// the user's preferred UI language. The core's own messages (error details,
// issue and warning texts) are English and are inserted unchanged; JSON
// always carries the English ArchiveError message.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "text_layout.h"
#include "varmo/error.h"

namespace varmo::cli {

// A bilingual text: Korean first, English second. Templates have the same
// "{}" placeholders, in the same order, in both languages.
struct TextPair {
    std::string_view ko;
    std::string_view en;
};

// Whether VARMO_LANG or else the preferred UI language names Korean: the
// value, ASCII lower-cased, begins with "ko". A VARMO_LANG that is set and
// valid UTF-8 decides alone (any other value, the empty one included, means
// English).
bool korean_from_settings(const std::optional<std::string>& varmo_lang,
                          const std::optional<std::string>& preferred_language);

// Reads the environment and decides (called once, through ui_is_korean).
bool init_ui_language();

// The process-wide choice, computed at the first call from any thread.
bool ui_is_korean();

// The text of a pair for the UI language, or for the given one.
std::string_view tr(const TextPair& pair);
constexpr std::string_view tr(const TextPair& pair, bool korean) { return korean ? pair.ko : pair.en; }

// Fills a template pair for the UI language, texts shown as every
// text-mode line shows them (shown_vformat).
template <class... Args>
std::string trf(const TextPair& pair, const Args&... args) {
    return shown_vformat(tr(pair), args...);
}

// The sentence for people about an error, in the UI language or the given one.
std::string localized_error_message(const ArchiveError& error);
std::string localized_error_message(const ArchiveError& error, bool korean);

// The texts of the command line, grouped by where they appear.
namespace text {

// Reports and errors.
inline constexpr TextPair kErrorLabel{"오류", "error"};
inline constexpr TextPair kCancelling{"취소하는 중... (다시 누르면 즉시 종료)", "Cancelling... (press again to quit now)"};
inline constexpr TextPair kWorkFolderLeft{"작업 폴더가 남아 있습니다. 그 폴더에서 다음에 편집하거나 변환할 때 지워집니다: {}",
                                          "The work folder was left behind; the next edit or conversion in its folder removes it: {}"};
inline constexpr TextPair kWarningLabel{"경고", "warning"};

// Password prompts.
inline constexpr TextPair kWrongPasswordNotice{"암호가 틀렸습니다.", "Wrong password."};
inline constexpr TextPair kPasswordFor{"암호 입력", "Password for"};

// Counts shared by the summaries.
inline constexpr TextPair kFilesWord{"파일", "files"};
inline constexpr TextPair kFoldersWord{"폴더", "folders"};

// x
inline constexpr TextPair kExtracted{"압축 풀기 완료:", "Extracted"};
inline constexpr TextPair kSkippedCount{"개 건너뜀", "skipped"};
inline constexpr TextPair kRenamedCount{"개 이름 바꿔 저장", "renamed to avoid overwriting"};
inline constexpr TextPair kFixedName{"Windows에서 쓸 수 없는 이름을 고침", "fixed invalid name"};
inline constexpr TextPair kRefusedUnsafePath{"위험한 경로 거부", "REFUSED unsafe path"};
// A link entry: links are never made.
inline constexpr TextPair kLinkNotMade{"링크는 만들지 않음", "link not made"};

// a
inline constexpr TextPair kCreated{"압축 완료:", "Created"};
inline constexpr TextPair kVolumesCount{"개 볼륨", "volumes"};
inline constexpr TextPair kSkippedWord{"건너뜀", "skipped"};
// An input archived under another name than its own (numbered, or its
// name repaired): it is in the archive, so it is not called skipped.
inline constexpr TextPair kRenamedWord{"이름 바꿈", "renamed"};
inline constexpr TextPair kUnsupportedOutputFormat{"만들 수 없는 형식", "unsupported output format"};
inline constexpr TextPair kCannotInferFormat{"출력 형식을 알 수 없습니다. --format 을 지정하세요",
                                             "cannot infer the output format from the file name; pass --format"};
inline constexpr TextPair kInvalidLevel{"잘못된 압축 수준", "invalid level"};
inline constexpr TextPair kInvalidSize{"잘못된 크기", "invalid size"};
// After the input's path; the English text is the core's own.
inline constexpr TextPair kInputIsOutput{"이 입력은 새 압축 파일이 덮어쓸 파일이므로 아무것도 쓰지 않았습니다",
                                         "this input is the file the archive would replace; nothing was written"};
// Protection asked for that the output will not have.
inline constexpr TextPair kPasswordIgnored{"{} 형식은 암호화할 수 없어 암호를 무시합니다. 압축 파일은 보호되지 않습니다",
                                           "the {} format cannot be encrypted; the password is ignored and the archive "
                                           "is not protected"};
inline constexpr TextPair kNamesNotHidden{"파일 이름이 숨겨지지 않습니다. 이름 목록은 암호를 건 7z에서만 암호화됩니다",
                                          "file names are not hidden; only a 7z archive with a password can encrypt "
                                          "its list of names"};

// convert
inline constexpr TextPair kConverted{"변환 완료:", "Converted"};

// l
inline constexpr TextPair kModifiedUtc{"수정 시각(UTC)", "Modified (UTC)"};
inline constexpr TextPair kSize{"크기", "Size"};
inline constexpr TextPair kPacked{"압축 크기", "Packed"};
inline constexpr TextPair kName{"이름", "Name"};
inline constexpr TextPair kSolid{"솔리드", "solid"};
inline constexpr TextPair kEncrypted{"암호화", "encrypted"};
inline constexpr TextPair kEncryptedNames{"이름 암호화", "encrypted names"};
inline constexpr TextPair kNameEncoding{"이름 인코딩", "name encoding"};
inline constexpr TextPair kVolumesWord{"볼륨", "volumes"};
inline constexpr TextPair kTruncatedWarning{"경고: 압축 파일이 중간에 잘렸습니다", "warning: the archive is truncated"};
inline constexpr TextPair kComment{"설명", "Comment"};

// info
inline constexpr TextPair kFormat{"형식", "Format"};
inline constexpr TextPair kPath{"경로", "Path"};
inline constexpr TextPair kVolumes{"볼륨", "Volumes"};
inline constexpr TextPair kSfxOffset{"SFX 오프셋", "SFX offset"};
inline constexpr TextPair kCouldNotList{"목록을 읽지 못함", "Could not list"};
inline constexpr TextPair kFiles{"파일", "Files"};
inline constexpr TextPair kFolders{"폴더", "Folders"};
inline constexpr TextPair kTotalSize{"원본 크기", "Total size"};
inline constexpr TextPair kArchiveSize{"압축 크기", "Archive size"};
inline constexpr TextPair kRatio{"압축률", "Ratio"};

// t
inline constexpr TextPair kTestOk{"이상 없음:", "OK:"};
inline constexpr TextPair kTestFailed{"오류 발견:", "FAILED:"};

// edit
inline constexpr TextPair kUpdated{"수정 완료:", "Updated"};
// The whole refusal of a command whose archive another one is writing (an
// edit, an overwriting creation or conversion); the English text is the
// core's own.
inline constexpr TextPair kArchiveBusy{"다른 프로그램이 이 압축 파일을 쓰고 있습니다. 그 프로그램이 끝난 뒤 다시 해 주세요",
                                       "another program is writing this archive; try again when it has ended"};

// Error sentences by ArchiveError variant, in variant order (Other has none:
// its text is printed as it is).
inline constexpr TextPair kErrorIo{"입출력 오류: {}", "I/O error: {}"};
inline constexpr TextPair kErrorUnsupportedFormat{"압축 파일이 아니거나 지원하지 않는 형식입니다",
                                                  "not an archive, or a format Varmo does not support"};
inline constexpr TextPair kErrorUnsupportedMethod{"지원하지 않는 압축 방식: {}", "unsupported compression method: {}"};
inline constexpr TextPair kErrorUnsupportedFeature{"지원하지 않는 기능: {}", "not supported: {}"};
inline constexpr TextPair kErrorPasswordRequired{"암호가 필요한 압축 파일입니다", "this archive is password protected"};
inline constexpr TextPair kErrorWrongPassword{"암호가 틀렸습니다", "wrong password"};
inline constexpr TextPair kErrorWrongPasswordOrDamage{"암호가 틀렸거나 데이터가 손상되었습니다",
                                                      "wrong password, or the data is damaged"};
inline constexpr TextPair kErrorCorrupt{"압축 파일이 손상되었습니다: {}", "the archive is damaged: {}"};
inline constexpr TextPair kErrorChecksum{"체크섬 불일치: {}", "checksum mismatch in {}"};
// A Checksum error whose text already says what went wrong ("CRC mismatch").
inline constexpr TextPair kErrorChecksumFailure{"데이터 검사 실패: {}", "{}"};
inline constexpr TextPair kErrorMissingVolume{"분할 볼륨이 없습니다: {}", "a split volume is missing: {}"};
inline constexpr TextPair kErrorNotFound{"항목을 찾을 수 없습니다: {}", "entry not found: {}"};
inline constexpr TextPair kErrorTooLarge{"항목이 허용 크기({} 바이트)보다 큽니다", "entry is larger than the allowed {} bytes"};
inline constexpr TextPair kErrorDiskFull{"디스크 공간 부족: {} 바이트 필요, {} 바이트 남음",
                                         "not enough disk space: need {} bytes, {} available"};
inline constexpr TextPair kErrorReadOnlyFormat{"이 형식은 만들거나 수정할 수 없습니다",
                                               "this format cannot be created or edited"};
inline constexpr TextPair kErrorCancelled{"취소되었습니다", "cancelled"};

}  // namespace text

// Every pair above, for checks over the whole table.
std::span<const TextPair> all_text_pairs();

}  // namespace varmo::cli
