// Tests of the entry-name normal form, safe paths and Windows repairs.
#include "names/names.h"

#include <gtest/gtest.h>

namespace varmo {
namespace {

// These cases show that backslashes become slashes, repeated separators collapse, "." components
// and a trailing slash are dropped, and a leading slash is kept. ".." is kept as is, because
// refusing it is left to split_safe_entry_path.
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

    // Only a replacement is a loss; U+FFFD in the name itself is not.
    bool lossy = false;
    // The flag is set when a lone surrogate is replaced.
    decode_entry_name_lossy(std::u16string_view(name), &lossy);
    EXPECT_TRUE(lossy);
    // The same flag variable is reused here, so this call must reset it to false and not only ever
    // set it to true.
    EXPECT_EQ(decode_entry_name_lossy(std::u16string_view(u"a\uFFFD"), &lossy), "a\xEF\xBF\xBD");
    EXPECT_FALSE(lossy);
    decode_entry_name_lossy(std::string_view("x/\xFF"), &lossy);
    EXPECT_TRUE(lossy);
    EXPECT_EQ(decode_entry_name_lossy(std::string_view("x/\xEF\xBF\xBD"), &lossy), "x/\xEF\xBF\xBD");
    EXPECT_FALSE(lossy);
}

// Each case runs under three rule sets: explicit Windows names, the default, and Linux names.
// Drive prefixes such as "C:" and "/C:/" and UNC-style leading slashes are stripped under both
// rule sets and count as a change. Windows names also repair reserved names, illegal characters
// and trailing dots. Control and bidirectional characters are replaced under both.
TEST(SplitSafeEntryPath, AcceptedUnderWindowsAndLinuxNames) {
    using Parts = std::vector<std::string>;
    struct Case {
        std::string_view in;
        Parts windows;
        bool windows_changed;
        Parts on_linux;
        bool linux_changed;
    };
    const Case cases[] = {
        {"/C:/Windows/x", {"Windows", "x"}, true, {"Windows", "x"}, true},
        {"a/./b", {"a", "b"}, false, {"a", "b"}, false},
        {"a/. ./b", {"a", "___", "b"}, true, {"a", ". .", "b"}, false},
        {"C:x", {"C_x"}, true, {"C:x"}, false},
        {"\\\\server\\share", {"server", "share"}, true, {"server", "share"}, true},
        {"c:\\\\dir\\f.txt", {"dir", "f.txt"}, true, {"dir", "f.txt"}, true},
        {"1:/x", {"1_", "x"}, true, {"1:", "x"}, false},
        {"dir/con.txt", {"dir", "_con.txt"}, true, {"dir", "con.txt"}, false},
        {"plain/name.txt", {"plain", "name.txt"}, false, {"plain", "name.txt"}, false},
        {"a/.hidden/b.", {"a", ".hidden", "b_"}, true, {"a", ".hidden", "b."}, false},
        {"a<b>|c?\"*.txt", {"a_b__c___.txt"}, true, {"a<b>|c?\"*.txt"}, false},
        {"tab\there", {"tab_here"}, true, {"tab_here"}, true},
        {"evil\xE2\x80\xAEtxt.exe", {"evil_txt.exe"}, true, {"evil_txt.exe"}, true},
    };
    // Names made of dots and spaces that Windows would read as "..": names
    // like any other elsewhere, refused under Windows names.
    const std::pair<std::string_view, Parts> dotted[] = {
        {"a/.../b", {"a", "...", "b"}},
        {".....", {"....."}},
        {"a/.. ", {"a", ".. "}},
        {"a\\ ..\\b", {"a", " ..", "b"}},
    };
    // Dot-and-space names are ordinary components under Linux names. Under Windows names they are
    // refused as Unsafe and not repaired, since a repair could still leave a climbing name.
    for (const auto& [in, parts] : dotted) {
        auto l = split_safe_entry_path(in, platform::kLinuxNaming);
        ASSERT_TRUE(l) << in;
        EXPECT_FALSE(l->changed) << in;
        EXPECT_EQ(l->components, parts) << in;
        auto w = split_safe_entry_path(in, platform::kWindowsNaming);
        ASSERT_FALSE(w) << in;
        EXPECT_EQ(w.error(), SafePathRefusal::Unsafe) << in;
    }
    for (const Case& c : cases) {
        auto w = split_safe_entry_path(c.in, platform::kWindowsNaming);
        ASSERT_TRUE(w) << c.in;
        EXPECT_EQ(w->components, c.windows) << c.in;
        EXPECT_EQ(w->changed, c.windows_changed) << c.in;
        // Calling without rules must give exactly the same result as kWindowsNaming.
        auto by_default = split_safe_entry_path(c.in);  // Windows names
        ASSERT_TRUE(by_default) << c.in;
        EXPECT_EQ(*by_default, *w) << c.in;
        auto l = split_safe_entry_path(c.in, platform::kLinuxNaming);
        ASSERT_TRUE(l) << c.in;
        EXPECT_EQ(l->components, c.on_linux) << c.in;
        EXPECT_EQ(l->changed, c.linux_changed) << c.in;
    }
}

// Empty means nothing is left after drive letters, separators and "." are dropped. Unsafe means a
// ".." component remains, as in "/C:/../x" once the drive is stripped.
TEST(SplitSafeEntryPath, Refused) {
    struct Case { std::string_view in; SafePathRefusal why; };
    const Case cases[] = {
        {"C:", SafePathRefusal::Empty},
        {"//", SafePathRefusal::Empty},
        {"", SafePathRefusal::Empty},
        {"./.", SafePathRefusal::Empty},
        {"a/../b", SafePathRefusal::Unsafe},
        {"..", SafePathRefusal::Unsafe},
        {"a\\..", SafePathRefusal::Unsafe},
        {"/C:/../x", SafePathRefusal::Unsafe},
    };
    // ".." itself climbs out under every rules.
    for (const auto& rules : {platform::kWindowsNaming, platform::kLinuxNaming}) {
        for (const Case& c : cases) {
            auto r = split_safe_entry_path(c.in, rules);
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.why) << c.in;
        }
    }
}

// Reserved device names get a leading "_", even when followed by an extension, by spaces before
// the dot, or by superscript digits. "COM10" and " CON" are not reserved. In "CON." the trailing
// dot is replaced instead, which leaves no reserved name. Each trailing dot or space, each illegal
// ASCII character, and each multi-byte bidirectional character becomes one "_".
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

// 300 letters plus ".txt" is cut to 251 letters so the total, extension included, is 255.
TEST(FixWindowsName, LengthCut) {
    std::string letters(300, 'a');
    FixedName f = fix_windows_name(letters + ".txt");
    EXPECT_EQ(f.name, std::string(251, 'a') + ".txt");
    EXPECT_TRUE(f.changed);

    // An extension of 21 bytes is no extension: the first 255 letters stay.
    f = fix_windows_name(letters + "." + std::string(20, 'b'));
    // "." plus 20 letters is 21 bytes, too long to count as an extension, so the plain name is cut
    // to 255.
    EXPECT_EQ(f.name, std::string(255, 'a'));

    // Exactly 255 units stays.
    EXPECT_FALSE(fix_windows_name(std::string(255, 'x')).changed);

    // A character outside the BMP (2 units) that would straddle the limit is dropped whole.
    const std::string emoji = "\xF0\x9F\x98\x80";
    // 254 units plus the emoji's 2 would be 256, so the emoji is dropped whole and nothing after
    // it is kept.
    f = fix_windows_name(std::string(254, 'a') + emoji + "tail");
    EXPECT_EQ(f.name, std::string(254, 'a'));

    // Hangul (1 unit, 3 bytes): the cut counts units, not bytes.
    std::string hangul;
    for (int i = 0; i < 300; ++i) hangul += "\xEA\xB0\x80";
    f = fix_windows_name(hangul + ".txt");
    // 251 syllables are 251 units but 753 bytes. Adding ".txt" gives 255 units.
    EXPECT_EQ(f.name.size(), 251u * 3 + 4);
}

// Under Linux names only control and bidirectional characters are replaced, and bytes that are not
// valid UTF-8 pass through unchanged.
TEST(FixLinuxName, KeepsWhatLinuxHoldsAndRepairsWhatIsUnsafe) {
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {"CON", "CON"},
        {"aux.h", "aux.h"},
        {"a:b.txt", "a:b.txt"},
        {"trailing. ", "trailing. "},
        {"<a|b>*\"?", "<a|b>*\"?"},
        {"x\x01y\x1F", "x_y_"},
        {"evil\xE2\x80\xAEtxt.exe", "evil_txt.exe"},
        {"\xE2\x81\xA6x\xE2\x81\xA9", "_x_"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF" "byte", "bad\xFF" "byte"},  // invalid UTF-8 is no control character
    };
    for (const Case& c : cases) {
        FixedName f = fix_linux_name(c.in);
        EXPECT_EQ(f.name, c.out) << c.in;
        EXPECT_EQ(f.changed, c.in != c.out) << c.in;
    }
}

// A Hangul syllable: 1 UTF-16 unit, 3 bytes.
std::string hangul(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xED\x95\x9C";
    return s;
}

TEST(FixName, LengthLimitFollowsTheFileSystemsUnit) {
    // Windows repairs with a byte limit: "aux.h" gets the reserved-name prefix, and lengths are
    // counted in bytes.
    const platform::NamingRules casefolded{true, platform::NameLengthUnit::Bytes};
    struct Case {
        std::string in;
        platform::NamingRules rules;
        std::string out;
    };
    // With a byte limit, 255 - 4 leaves 251 bytes for the stem. 83 syllables are 249 bytes, and 84
    // would be 252, so 83 remain.
    const Case cases[] = {
        // 200 syllables (600 bytes) fit Windows' 255 units, not Linux's 255 bytes.
        {hangul(200) + ".txt", platform::kWindowsNaming, hangul(200) + ".txt"},
        {hangul(200) + ".txt", platform::kLinuxNaming, hangul(83) + ".txt"},
        {hangul(200) + ".txt", casefolded, hangul(83) + ".txt"},
        {hangul(300) + ".txt", platform::kWindowsNaming, hangul(251) + ".txt"},
        {hangul(300) + ":.txt", casefolded, hangul(83) + ".txt"},
        // Exactly 255 bytes stays; 256 is cut, a 21-byte extension is none.
        {std::string(251, 'a') + ".txt", platform::kLinuxNaming, std::string(251, 'a') + ".txt"},
        {std::string(252, 'a') + ".txt", platform::kLinuxNaming, std::string(251, 'a') + ".txt"},
        {std::string(300, 'a') + "." + std::string(20, 'b'), platform::kLinuxNaming, std::string(255, 'a')},
        // A 4-byte character straddling the limit is dropped whole.
        {std::string(253, 'a') + "\xF0\x9F\x98\x80", platform::kLinuxNaming, std::string(253, 'a')},
        {"aux.h", casefolded, "_aux.h"},
        {"aux.h", platform::kLinuxNaming, "aux.h"},
    };
    for (const Case& c : cases) {
        FixedName f = fix_name(c.in, c.rules);
        EXPECT_EQ(f.name, c.out) << c.in.size() << " bytes, windows " << c.rules.windows_names;
        EXPECT_EQ(f.changed, c.in != c.out);
        if (!c.rules.windows_names) {
            // With windows_names off, fix_name must give the same result as fix_linux_name.
            EXPECT_EQ(f, fix_linux_name(c.in));
        }
    }
}

// Under byte counting the number and extension get room first. 83 syllables (249) plus " (2)" (4)
// and ".txt" (4) is 257, so one syllable goes, giving 254. 251 + 5 + 4 = 260, so 5 letters go,
// giving 255.
TEST(NumberedName, FitsTheByteLimitWhereTheFileSystemCountsBytes) {
    EXPECT_EQ(numbered_name("report", 2, ".tar.gz", platform::kLinuxNaming), "report (2).tar.gz");
    EXPECT_EQ(numbered_name(".profile", 12, "", platform::kWindowsNaming), ".profile (12)");
    // A name already cut to 255 bytes makes room for its number.
    EXPECT_EQ(numbered_name(hangul(83), 2, ".txt", platform::kLinuxNaming), hangul(82) + " (2).txt");
    EXPECT_EQ(numbered_name(std::string(251, 'a'), 10, ".txt", platform::kLinuxNaming),
              std::string(246, 'a') + " (10).txt");
    // Windows counts units: 251 units and the number are left as they are.
    EXPECT_EQ(numbered_name(std::string(251, 'a'), 2, ".txt", platform::kWindowsNaming),
              std::string(251, 'a') + " (2).txt");
}

}  // namespace
}  // namespace varmo
