// Tests of the entry-name normal form, safe paths and Windows repairs.
#include "names/names.h"

#include <gtest/gtest.h>

namespace varmo {
namespace {

TEST(NormalizeEntryName, Table) {
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {"\\a\\\\b/./c/", "/a/b/c"},
        {"a/../b", "a/../b"},
        {"/", "/"},
        {"\\\\", "/"},
        {"./", ""},
        {"", ""},
        {"a/b", "a/b"},
        {"./a//b\\.\\c", "a/b/c"},
        {"..", ".."},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_entry_name(c.in), c.out) << c.in;
}

TEST(DecodeEntryNameLossy, Utf16AndBytes) {
    // A lone surrogate becomes U+FFFD; a pair is decoded; e + U+0301 becomes é.
    const char16_t name[] = {u'\\', u'a', 0xD800, u'/', u'e', 0x0301, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(decode_entry_name_lossy(std::u16string_view(name)), "/a\xEF\xBF\xBD/\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(decode_entry_name_lossy(std::u16string_view(u"dir\\\u00E9")), "dir/\xC3\xA9");
    // Linux byte names: invalid UTF-8 is replaced, the rest normalised.
    EXPECT_EQ(decode_entry_name_lossy(std::string_view("x/\xFF/./e\xCC\x81")), "x/\xEF\xBF\xBD/\xC3\xA9");
}

TEST(SplitSafeEntryPath, Accepted) {
    struct Case { std::string_view in; std::vector<std::string> parts; bool changed; };
    const Case cases[] = {
        {"/C:/Windows/x", {"Windows", "x"}, true},
        {"a/./b", {"a", "b"}, false},
        {"a/. ./b", {"a", "___", "b"}, true},
        {"C:x", {"C_x"}, true},
        {"\\\\server\\share", {"server", "share"}, true},
        {"c:\\\\dir\\f.txt", {"dir", "f.txt"}, true},
        {"1:/x", {"1_", "x"}, true},
        {"dir/con.txt", {"dir", "_con.txt"}, true},
        {"plain/name.txt", {"plain", "name.txt"}, false},
        {"a/.hidden/b.", {"a", ".hidden", "b_"}, true},
    };
    for (const Case& c : cases) {
        auto r = split_safe_entry_path(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(r->components, c.parts) << c.in;
        EXPECT_EQ(r->changed, c.changed) << c.in;
    }
}

TEST(SplitSafeEntryPath, Refused) {
    struct Case { std::string_view in; SafePathRefusal why; };
    const Case cases[] = {
        {"C:", SafePathRefusal::Empty},
        {"//", SafePathRefusal::Empty},
        {"", SafePathRefusal::Empty},
        {"./.", SafePathRefusal::Empty},
        {"a/../b", SafePathRefusal::Unsafe},
        {"a/.../b", SafePathRefusal::Unsafe},
        {"..", SafePathRefusal::Unsafe},
        {"a/.. ", SafePathRefusal::Unsafe},
        {"a\\ ..\\b", SafePathRefusal::Unsafe},
        {"/C:/../x", SafePathRefusal::Unsafe},
    };
    for (const Case& c : cases) {
        auto r = split_safe_entry_path(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), c.why) << c.in;
    }
}

TEST(FixWindowsName, Table) {
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {"CON", "_CON"},
        {"CON.", "CON_"},
        {"con .txt", "_con .txt"},
        {"CONOUT$", "_CONOUT$"},
        {"conin$.log", "_conin$.log"},
        {"COM\xC2\xB9", "_COM\xC2\xB9"},
        {"LPT0.log", "_LPT0.log"},
        {"nul\xE3\x80\x80.txt", "_nul\xE3\x80\x80.txt"},  // ideographic space is White_Space
        {"COM10", "COM10"},
        {" CON", " CON"},
        {"a:b?", "a_b_"},
        {"name. ", "name__"},
        {". .", "___"},
        {"x\x01y\x1F", "x_y_"},
        {"<a|b>*\"", "_a_b___"},
        {"evil\xE2\x80\xAEtxt.exe", "evil_txt.exe"},
        {"\xE2\x81\xA6x\xE2\x81\xA9", "_x_"},
    };
    for (const Case& c : cases) {
        FixedName f = fix_windows_name(c.in);
        EXPECT_EQ(f.name, c.out) << c.in;
        EXPECT_EQ(f.changed, c.in != c.out) << c.in;
    }
    EXPECT_EQ(fix_windows_name("plain.txt"), (FixedName{"plain.txt", false}));
}

TEST(FixWindowsName, LengthCut) {
    std::string letters(300, 'a');
    FixedName f = fix_windows_name(letters + ".txt");
    EXPECT_EQ(f.name, std::string(251, 'a') + ".txt");
    EXPECT_TRUE(f.changed);

    // An extension of 21 bytes is no extension: the first 255 letters stay.
    f = fix_windows_name(letters + "." + std::string(20, 'b'));
    EXPECT_EQ(f.name, std::string(255, 'a'));

    // Exactly 255 units stays.
    EXPECT_FALSE(fix_windows_name(std::string(255, 'x')).changed);

    // A character outside the BMP (2 units) that would straddle the limit is dropped whole.
    const std::string emoji = "\xF0\x9F\x98\x80";
    f = fix_windows_name(std::string(254, 'a') + emoji + "tail");
    EXPECT_EQ(f.name, std::string(254, 'a'));

    // Hangul (1 unit, 3 bytes): the cut counts units, not bytes.
    std::string hangul;
    for (int i = 0; i < 300; ++i) hangul += "\xEA\xB0\x80";
    f = fix_windows_name(hangul + ".txt");
    EXPECT_EQ(f.name.size(), 251u * 3 + 4);
}

}  // namespace
}  // namespace varmo
