// Tests of the extraction records, destination preparation and the mark of
// the web.
#include "extract/destination.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/xattr.h>

#include "extract/output.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Copies the characters into a byte vector so that zone streams compare with the byte vectors the
// extraction code returns and takes.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Sets the archive's mark of the web; false when the file system has no
// user attributes.
bool set_zone(const fs::path& p, std::string_view stream) {
    // Flags 0 lets setxattr either create the attribute or replace it, so later calls on the same
    // archive overwrite the earlier mark.
    return ::setxattr(p.c_str(), std::string(kZoneIdentifierAttribute).c_str(), stream.data(), stream.size(), 0) == 0;
}

// Reads the mark back: nullopt when getxattr fails, as it does for a missing file, a missing
// attribute or a value longer than the 4096-byte buffer.
std::optional<std::string> zone_of(const fs::path& p) {
    char buf[4096];
    ssize_t n = ::getxattr(p.c_str(), std::string(kZoneIdentifierAttribute).c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

TEST(ExtractRecords, IssuesAndCallerDefaults) {
    // The checksum issue keeps the entry path only in its path field, and its message does not
    // repeat the name.
    auto issue = Issue::from_error("dir/a.txt", ArchiveError::checksum("dir/a.txt"));
    // The entry is named once, by the issue.
    EXPECT_EQ(issue, (Issue{"dir/a.txt", "checksum", "checksum mismatch in the data"}));
    // The "a.txt: " prefix of the corrupt error is dropped, so the message holds only the damage
    // text after the archive-damaged lead.
    EXPECT_EQ(Issue::from_error("a.txt", ArchiveError::corrupt("a.txt: bad local header")).message,
              "the archive is damaged: bad local header");

    // An empty destination falls back to "." for the extract command; this is the one preset here
    // that copies the mark of the web.
    auto cmd = ExtractOptions::for_extract_command({});
    EXPECT_EQ(cmd.destination, fs::path("."));
    EXPECT_TRUE(cmd.keep_times && cmd.copy_zone_identifier && cmd.skip_junk);
    EXPECT_EQ(cmd.overwrite, OverwritePolicy::Rename);
    EXPECT_FALSE(cmd.ask);
    // Conversion keeps junk skipping and renaming but never copies the mark; threads 0 is checked
    // as its default.
    auto conv = ExtractOptions::for_conversion("/tmp/w");
    EXPECT_TRUE(conv.keep_times && !conv.copy_zone_identifier && conv.skip_junk);
    EXPECT_EQ(conv.overwrite, OverwritePolicy::Rename);
    EXPECT_EQ(conv.threads, 0u);
    // Editing differs from conversion by overwriting in place and by keeping junk files.
    auto edit = ExtractOptions::for_editing("/tmp/e");
    EXPECT_TRUE(edit.keep_times && !edit.copy_zone_identifier && !edit.skip_junk);
    EXPECT_EQ(edit.overwrite, OverwritePolicy::Overwrite);

    // The first true flag wins: (true, *, *) is Overwrite, (false, true, *) is Skip, (false,
    // false, true) is Newer, and all false is Rename.
    EXPECT_EQ(overwrite_policy_from_flags(true, true, true), OverwritePolicy::Overwrite);
    EXPECT_EQ(overwrite_policy_from_flags(false, true, true), OverwritePolicy::Skip);
    EXPECT_EQ(overwrite_policy_from_flags(false, false, true), OverwritePolicy::Newer);
    EXPECT_EQ(overwrite_policy_from_flags(false, false, false), OverwritePolicy::Rename);
}

TEST(PrepareDestination, EmptyDestinationIsRefused) {
    // Default options carry an empty destination, which is refused with the generic "other" code
    // rather than an I/O error.
    ExtractOptions options;
    auto r = prepare_destination(options, ProgressContext::create(), "a.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "other");
    EXPECT_EQ(r.error().message(), "no destination folder");
}

TEST(PrepareDestination, DirectWriteOnlyForMissingOrEmptyFolders) {
    TempDir dir;
    auto progress = ProgressContext::create();

    ExtractOptions missing;
    missing.destination = dir / "new" / "deeper" / ".";
    auto ctx = prepare_destination(missing, progress, "a.zip");
    ASSERT_TRUE(ctx);
    EXPECT_TRUE((*ctx)->direct_write);
    EXPECT_TRUE(fs::is_directory(dir / "new" / "deeper"));
    EXPECT_EQ((*ctx)->destination, dir / "new" / "deeper");
    EXPECT_EQ((*ctx)->report.with([](auto& r) { return r.dest; }), dir / "new" / "deeper");

    // The folder is now there but empty: still direct.
    ctx = prepare_destination(missing, progress, "a.zip");
    ASSERT_TRUE(ctx);
    EXPECT_TRUE((*ctx)->direct_write);

    // A dot file counts as content, so a folder holding only ".hidden" is no longer written
    // directly.
    write_file(dir / "new" / "deeper" / ".hidden", "x");
    ctx = prepare_destination(missing, progress, "a.zip");
    ASSERT_TRUE(ctx);
    EXPECT_FALSE((*ctx)->direct_write);

    // An existing file as destination cannot be created as a folder.
    write_file(dir / "file", "x");
    ExtractOptions onto_file;
    onto_file.destination = dir / "file";
    // A regular file at the destination path cannot become a folder, so preparation fails with an
    // Io error.
    auto refused = prepare_destination(onto_file, progress, "a.zip");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ArchiveError::Kind::Io));
}

TEST(PrepareDestination, ListingFailuresOtherThanAbsenceAreNotDirect) {
    // With a bool, false allows direct writing and true refuses it; with an error, only ENOENT
    // (the folder is absent) allows it.
    EXPECT_TRUE(destination_allows_direct_write(false));
    EXPECT_FALSE(destination_allows_direct_write(true));
    EXPECT_TRUE(destination_allows_direct_write(IoError::from_errno(ENOENT)));
    for (int code : {EACCES, ENOTDIR, EIO, ELOOP})
        EXPECT_FALSE(destination_allows_direct_write(IoError::from_errno(code))) << code;
}

TEST(PrepareDestination, SelectionAndPrefixInNormalForm) {
    TempDir dir;
    ExtractOptions options;
    options.destination = dir.path();
    // Backslashes become slashes, "." and "./" vanish, and "/c/" loses its trailing slash but
    // keeps its leading one, giving {"a/b", "/c"}.
    options.only = std::vector<std::string>{"a\\b", ".", "./", "/c/"};
    options.strip_prefix = "top\\sub\\";
    auto ctx = prepare_destination(options, ProgressContext::create(), "x.zip");
    ASSERT_TRUE(ctx);
    EXPECT_EQ((*ctx)->selection, (std::vector<std::string>{"a/b", "/c"}));
    EXPECT_EQ((*ctx)->strip_prefix, "top/sub/");

    options.only = std::vector<std::string>{".", "./"};
    // "./" normalizes to nothing, so the prefix is dropped, while a selection that normalizes to
    // nothing stays present and selects no entry.
    options.strip_prefix = "./";
    ctx = prepare_destination(options, ProgressContext::create(), "x.zip");
    ASSERT_TRUE(ctx);
    ASSERT_TRUE((*ctx)->selection.has_value());  // present but empty: selects nothing
    EXPECT_TRUE((*ctx)->selection->empty());
    EXPECT_FALSE((*ctx)->strip_prefix.has_value());
}

TEST(ZoneIdentifier, WhichStreamsMarkTheFiles) {
    struct Case {
        const char* stream;
        bool kept;
    };
    // Leading and trailing spaces and a '+' sign are accepted; the key is case-sensitive; the
    // value must be digits only and must fit 32 bits; a repeated ZoneId line or a missing one
    // refuses the stream. Of the values shown, 3 and 4 are kept and 1 and 2 are not.
    const Case cases[] = {
        {"[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.com/\r\n", true},
        {"[ZoneTransfer]\nZoneId=4\n", true},
        {"ZoneId= 4  ", true},
        {"ZoneId=+3", true},
        {"  ZoneId=3\t", true},
        {"[ZoneTransfer]\r\nZoneId=2\r\n", false},
        {"zoneid=3", false},
        {"ZoneId=3a", false},
        {"ZoneId=-1", false},
        {"ZoneId=", false},
        {"ZoneId=+", false},
        {"ZoneId=4294967296", false},
        {"ZoneId=1\nZoneId=3\n", false},
        {"[ZoneTransfer]\nHostUrl=x\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(zone_identifier_is_kept(bytes_of(c.stream)), c.kept) << c.stream;
}

TEST(ZoneIdentifier, ArchiveMarkIsReadOnlyWhenAskedAndKeptByteExact) {
    TempDir dir;
    write_file(dir / "a.zip", "PK");
    const std::string mark = "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.com/a.zip\r\n";
    // Some temporary file systems refuse user attributes, so the test skips instead of failing.
    if (!set_zone(dir / "a.zip", mark)) GTEST_SKIP() << "no user extended attributes here";

    ExtractOptions options;
    options.destination = dir / "out";
    options.copy_zone_identifier = true;
    auto ctx = prepare_destination(options, ProgressContext::create(), dir / "a.zip");
    ASSERT_TRUE(ctx);
    ASSERT_TRUE((*ctx)->zone_identifier.has_value());
    // The mark is kept byte for byte, CRLF line ends and referrer line included.
    EXPECT_EQ(*(*ctx)->zone_identifier, bytes_of(mark));

    options.copy_zone_identifier = false;
    ctx = prepare_destination(options, ProgressContext::create(), dir / "a.zip");
    ASSERT_TRUE(ctx);
    EXPECT_FALSE((*ctx)->zone_identifier.has_value());

    // A mark that exists but is not kept (ZoneId=2) leaves the context with no mark, as if none
    // were present.
    ASSERT_TRUE(set_zone(dir / "a.zip", "[ZoneTransfer]\r\nZoneId=2\r\n"));
    options.copy_zone_identifier = true;
    ctx = prepare_destination(options, ProgressContext::create(), dir / "a.zip");
    ASSERT_TRUE(ctx);
    EXPECT_FALSE((*ctx)->zone_identifier.has_value());

    // No stream at all: no mark, no error.
    ctx = prepare_destination(options, ProgressContext::create(), dir / "missing.zip");
    ASSERT_TRUE(ctx);
    EXPECT_FALSE((*ctx)->zone_identifier.has_value());
}

TEST(ZoneIdentifier, WrittenOntoEveryFinishedFileBeforeReadOnly) {
    TempDir dir;
    write_file(dir / "a.zip", "PK");
    const std::string mark = "[ZoneTransfer]\r\nZoneId=3\r\n";
    if (!set_zone(dir / "a.zip", mark)) GTEST_SKIP() << "no user extended attributes here";

    ExtractOptions options;
    options.destination = dir / "out";
    // Default options copy the mark, which both written files below rely on.
    auto ctx = prepare_destination(options, ProgressContext::create(), dir / "a.zip");
    ASSERT_TRUE(ctx);
    (*ctx)->remember_attributes(dir / "out" / "ro.txt", 0x21);
    ASSERT_TRUE(write_entry_file(**ctx, "ro.txt", dir / "out" / "ro.txt", std::nullopt, bytes_of("r")));
    // The missing "d" folder is created on the way, and the nested file is marked too.
    ASSERT_TRUE(write_entry_file(**ctx, "d/b.txt", dir / "out" / "d" / "b.txt", std::nullopt, bytes_of("b")));
    EXPECT_EQ(zone_of(dir / "out" / "ro.txt"), mark);
    EXPECT_EQ(zone_of(dir / "out" / "d" / "b.txt"), mark);
    const auto perms = fs::status(dir / "out" / "ro.txt").permissions();
    EXPECT_EQ(perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write), fs::perms::none);

    // Unwritable targets are simply left unmarked.
    write_zone_identifier(dir / "out" / "nothing-here", bytes_of(mark));
    EXPECT_FALSE(fs::exists(dir / "out" / "nothing-here"));
}

}  // namespace
}  // namespace varmo
