/*
 * Unit tests of the text helpers. They check which code points count as white space, and how
 * UTF-16 strings with surrogates are counted, cut and repaired. They also check how Windows paths
 * are judged absolute, split into last name and parent, compared and joined.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varmo::shell {
namespace {

TEST(WhiteSpace, ExactlyTheUnicodeSet) {
  int count = 0;
  // Only the Basic Multilingual Plane is scanned, so the count of 25 is the size of the set below
  // 0x10000.
  for (char32_t c = 0; c < 0x10000; ++c) count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x200A, 0x2028, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Code points that the set must exclude, even though some of them sit next to members.
  for (char32_t c : {0x0E, 0x1F, 0x180E, 0x200B, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(is_blank(L""));
  EXPECT_TRUE(is_blank(L" \u00A0\u3000\t"));
  EXPECT_FALSE(is_blank(L" a "));
}

TEST(Utf16, SurrogatesAndScalars) {
  // Three scalars in four code units: 'a', one surrogate pair, 'b'.
  const std::wstring pair = L"a\xD83D\xDE00" L"b";
  EXPECT_FALSE(has_unpaired_surrogate(pair));
  EXPECT_EQ(count_scalars(pair), 3u);
  // The cut counts scalars and not code units, so two scalars keep both halves of the pair.
  EXPECT_EQ(first_scalars(pair, 2), L"a\xD83D\xDE00");
  EXPECT_TRUE(has_unpaired_surrogate(L"a\xD83D"));
  EXPECT_TRUE(has_unpaired_surrogate(L"\xDE00" L"a"));
  // Each lone unit becomes its own U+FFFD; a low surrogate followed by a high one is not a pair,
  // because order matters.
  EXPECT_EQ(replace_unpaired_surrogates(L"x\xDE00\xD83D"), L"x\xFFFD\xFFFD");
  EXPECT_EQ(replace_unpaired_surrogates(pair), pair);
}

TEST(WindowsPath, PartsOfPaths) {
  struct Case {
    const wchar_t* path;
    bool absolute;
    std::optional<std::wstring> name;
    std::optional<std::wstring> parent;
  };
  // The cases pin down several rules. A trailing separator is ignored, and a bare root has neither
  // name nor parent. Drive-relative and rooted-without-drive paths are not absolute. A share root
  // keeps its trailing backslash as a parent.
  const Case cases[] = {
      {L"C:\\a\\x.zip", true, L"x.zip", L"C:\\a"},
      {L"C:\\x.zip", true, L"x.zip", L"C:\\"},
      {L"C:\\", true, std::nullopt, std::nullopt},
      {L"C:/a/b/", true, L"b", L"C:/a"},
      {L"C:a\\x.zip", false, L"x.zip", L"C:a"},
      {L"x.zip", false, L"x.zip", L""},
      {L"a\\..", false, std::nullopt, L"a"},
      {L"\\\\server\\share\\x.zip", true, L"x.zip", L"\\\\server\\share\\"},
      {L"\\\\server\\share", true, std::nullopt, std::nullopt},
      {L"\\\\?\\C:\\a\\x.zip", true, L"x.zip", L"\\\\?\\C:\\a"},
      {L"\\\\?\\UNC\\srv\\sh\\x", true, L"x", L"\\\\?\\UNC\\srv\\sh\\"},
      {L"\\a\\x.zip", false, L"x.zip", L"\\a"},
  };
  for (const Case& c : cases) {
    // Failures are tagged with the path's length, not its text.
    SCOPED_TRACE(testing::Message() << "path " << std::wstring(c.path).size());
    EXPECT_EQ(is_absolute_path(c.path), c.absolute);
    const auto name = file_name(c.path);
    // The helper's result is rebuilt as an optional<wstring> before it is compared with the
    // expected value.
    EXPECT_EQ(name ? std::optional<std::wstring>(*name) : std::nullopt, c.name);
    const auto parent = parent_path(c.path);
    EXPECT_EQ(parent ? std::optional<std::wstring>(*parent) : std::nullopt, c.parent);
  }
}

TEST(WindowsPath, SameComponentsWithCaseKept) {
  // Trailing, repeated and mixed separators do not matter. Case does matter, and so does the
  // drive. A drive-relative path differs from a rooted one.
  EXPECT_TRUE(same_path(L"C:\\a", L"C:\\a\\"));
  EXPECT_TRUE(same_path(L"C:\\a\\b", L"C:/a//b"));
  EXPECT_FALSE(same_path(L"C:\\A", L"C:\\a"));
  EXPECT_FALSE(same_path(L"C:\\a", L"D:\\a"));
  EXPECT_FALSE(same_path(L"C:a", L"C:\\a"));
  EXPECT_TRUE(same_path(L"", L""));
  // No second backslash is added after a root that already ends in one.
  EXPECT_EQ(join_path(L"C:\\", L"varmo.exe"), L"C:\\varmo.exe");
  EXPECT_EQ(join_path(L"C:\\a", L"varmo.exe"), L"C:\\a\\varmo.exe");
}

}  // namespace
}  // namespace varmo::shell
