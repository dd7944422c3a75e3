// Tests of name keys, unique names, exclusion patterns and input items.
#include "varmo/name_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "varmo/testing/support.h"

namespace varmo {
namespace {

// Keys compare equal across letter case and across decomposed and precomposed forms, and the third
// case shows the key itself is the lower-cased precomposed text. Capital sigma at the end of a
// word folds to the final form rather than the ordinary one.
TEST(NameKey, CaseAndNormalForm) {
    EXPECT_EQ(name_key("Readme.TXT"), name_key("readme.txt"));
    EXPECT_EQ(name_key("e\xCC\x81"), name_key("\xC3\xA9"));          // decomposed and precomposed é
    EXPECT_EQ(name_key("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");   // ÉTÉ
    EXPECT_EQ(name_key("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ: final sigma
    EXPECT_NE(name_key("a"), name_key("b"));
}

TEST(UniqueEntryName, Numbering) {
    NameKeySet keys;
    // insert reports whether the key was already present: false on the first insert of "x", true
    // on the second.
    EXPECT_FALSE(keys.insert("x"));
    EXPECT_TRUE(keys.insert("x"));

    // unique_entry_name records each name it returns in keys, so later calls see it. "A.TXT"
    // collides with "a.txt" only through case, and the third call gets (3) because "A (2).TXT" was
    // recorded too.
    EXPECT_EQ(unique_entry_name("a.txt", false, keys), "a.txt");
    EXPECT_EQ(unique_entry_name("A.TXT", false, keys), "A (2).TXT");
    EXPECT_EQ(unique_entry_name("a.txt", false, keys), "a (3).txt");
    // With the flag set, the whole name is the stem, so the number goes after ".old" and not
    // before it.
    EXPECT_EQ(unique_entry_name("docs.old", true, keys), "docs.old");
    EXPECT_EQ(unique_entry_name("docs.old", true, keys), "docs.old (2)");
    // ".tar.gz" is kept whole as the extension, so the number goes before both parts.
    EXPECT_EQ(unique_entry_name("b.tar.gz", false, keys), "b.tar.gz");
    EXPECT_EQ(unique_entry_name("B.TAR.GZ", false, keys), "B (2).TAR.GZ");
    // A name that starts with its only dot has no extension, so the number is appended at the end.
    EXPECT_EQ(unique_entry_name(".profile", false, keys), ".profile");
    EXPECT_EQ(unique_entry_name(".profile", false, keys), ".profile (2)");
    // The extension comes from the last component, never from a folder name.
    EXPECT_EQ(unique_entry_name("v1.2/readme", false, keys), "v1.2/readme");
    EXPECT_EQ(unique_entry_name("V1.2/README", false, keys), "V1.2/README (2)");

    // The set already holds "a (2).txt", so numbering skips 2 and yields 3.
    NameKeySet other;
    other.insert(name_key("a (2).txt"));
    other.insert(name_key("a.txt"));
    EXPECT_EQ(unique_entry_name("A.TXT", false, other), "A (3).TXT");
}

// In these cases "?" consumes one whole UTF-8 character, comparison folds case, an empty pattern
// matches only empty text, and repeated stars act as one.
TEST(GlobMatch, Table) {
    struct Case { std::string_view pattern, text; bool match; };
    const Case cases[] = {
        {"*", "", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*x*", "x", true},
        {"*.tmp", "C.TMP", true},
        {"*.tmp", "c.tmp.bak", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"?", "\xED\x95\x9C", true},                 // one character, three bytes
        {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", true},    // Unicode case folding
        {"", "", true},
        {"", "a", false},
        {"**a", "a", true},
    };
    for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// These cases show that a pattern ending in "/" matches a folder component anywhere in the path,
// while a slash-containing pattern without wildcards matches only from the start and keeps case. A
// glob folds case. Surrounding whitespace, including ideographic spaces, and outer slashes are
// trimmed. A pattern left empty, and an empty list, match nothing.
TEST(MatchesAnyPattern, Table) {
    struct Case { std::vector<std::string> patterns; std::string_view name; bool match; };
    const Case cases[] = {
        {{"*.tmp"}, "a/b/c.TMP", true},
        {{"build/"}, "src/build/x.o", true},
        {{"src/build"}, "src/build/x.o", true},
        {{"src/build"}, "lib/src/build/x.o", false},
        {{"SRC/build"}, "src/build/x.o", false},      // the prefix rule keeps case
        {{"src/*.o"}, "SRC/X.O", true},                // the glob does not
        {{"  /logs/  "}, "app/logs/today.txt", true},
        {{"  /logs/  "}, "app/logsx/today.txt", false},
        {{"///"}, "a", false},
        {{" \t "}, "a", false},
        {{"\xE3\x80\x80*.bak\xE3\x80\x80"}, "x/y.bak", true},  // ideographic spaces trimmed
        {{"none", "*.o"}, "a/b.o", true},
        {{}, "a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matches_any_pattern(c.name, c.patterns), c.match)
            << (c.patterns.empty() ? "" : c.patterns[0]) << " ~ " << c.name;
    }
}

TEST(InputItem, FromFindDataRecords) {
    platform::FindData link;
    // The reparse bit with a symlink tag makes the item a non-folder even though the directory bit
    // is set, and its size is kept.
    link.attributes = platform::kAttributeReparsePoint | platform::kAttributeDirectory;  // a junction to a folder
    link.reparse_tag = platform::kReparseTagSymlink;
    link.size = 12;
    // The archive name comes out in precomposed form.
    InputItem item = InputItem::from_find_data("/x/j", "dir/e\xCC\x81", link);
    EXPECT_FALSE(item.is_dir);
    EXPECT_EQ(item.size, 12u);
    EXPECT_EQ(item.archive_name, "dir/\xC3\xA9");

    platform::FindData dir;
    // A folder's size becomes 0 and the read-only bit sets read_only. Of the three bits set,
    // attributes keeps only 0x1.
    dir.attributes = platform::kAttributeDirectory | platform::kAttributeReadOnly | 0x20;
    dir.size = 4096;
    item = InputItem::from_find_data("/x/d", "d", dir);
    EXPECT_TRUE(item.is_dir);
    EXPECT_EQ(item.size, 0u);
    EXPECT_TRUE(item.read_only);
    EXPECT_EQ(item.attributes, 0x1u);

    // 1969-12-31 23:59:59.5 UTC rounds toward zero; 1970-01-01 00:00:01.5 too.
    platform::FindData f;
    // Per the dates in the comment above, 5000000 ticks is half a second, so -0.5 s truncates to
    // 0, -1.5 s to -1 and +1.5 s to 1.
    f.last_write_time = platform::kFiletimeUnixEpoch - 5000000;
    EXPECT_EQ(InputItem::from_find_data("f", "f", f).mtime, 0);
    f.last_write_time = platform::kFiletimeUnixEpoch - 15000000;
    EXPECT_EQ(InputItem::from_find_data("f", "f", f).mtime, -1);
    f.last_write_time = platform::kFiletimeUnixEpoch + 15000000;
    InputItem later = InputItem::from_find_data("f", "f", f);
    EXPECT_EQ(later.mtime, 1);
    // modified holds the raw tick value unchanged, while mtime holds truncated seconds.
    EXPECT_EQ(later.modified, f.last_write_time);
    EXPECT_TRUE(later.created && later.accessed);
}

TEST(InputItem, FromTheFileSystem) {
    testing::TempDir dir;
    testing::write_file(dir / "f.txt", "hello");
    std::filesystem::create_directory(dir / "sub");
    // A directory symlink is made to check that find_data reports the link itself and not its
    // target.
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link");

    // A file dated 1969-12-31 23:59:59.5 UTC.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {-1, 500000000}};
    // The access time is left untouched, and the modification time is set to -0.5 s, which mtime
    // must truncate to 0.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), times, 0), 0);

    auto file = platform::find_data(dir / "f.txt");
    ASSERT_TRUE(file);
    InputItem f = InputItem::from_find_data(dir / "f.txt", "f.txt", *file);
    EXPECT_FALSE(f.is_dir);
    EXPECT_EQ(f.size, 5u);
    EXPECT_EQ(f.mtime, 0);
    EXPECT_FALSE(f.read_only);

    auto link = platform::find_data(dir / "link");
    ASSERT_TRUE(link);
    InputItem l = InputItem::from_find_data(dir / "link", "link", *link);
    EXPECT_FALSE(l.is_dir);
    // A symlink reports the byte length of its target path as its size and is not treated as a
    // folder.
    EXPECT_EQ(l.size, (dir / "sub").native().size());

    auto sub = platform::find_data(dir / "sub");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(InputItem::from_find_data(dir / "sub", "sub", *sub).is_dir);

    // Leaving only the owner-read permission makes the file read-only.
    std::filesystem::permissions(dir / "f.txt", std::filesystem::perms::owner_read);
    auto ro = platform::find_data(dir / "f.txt");
    ASSERT_TRUE(ro);
    EXPECT_TRUE(InputItem::from_find_data(dir / "f.txt", "f.txt", *ro).read_only);

    // A path that does not exist yields an empty result instead of throwing.
    EXPECT_FALSE(platform::find_data(dir / "missing"));
}

}  // namespace
}  // namespace varmo
