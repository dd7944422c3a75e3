// Tests of the file-system helpers: path forms, numbered and temporary
// names, moving into place, free space, folder names and DOS times.
#include "varmo/fsutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "output_volumes.h"
#include "varmo/platform/file.h"
#include "varmo/platform/fs.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTimeZone;
using testing::TempDir;
using testing::write_file;

TEST(PathForms, LongPathIsAbsoluteAndNormal) {
    const auto cwd = fs::current_path();
    EXPECT_EQ(to_long_path("x/./y/../z"), cwd / "x" / "z");
    EXPECT_EQ(to_long_path("/data//a/"), fs::path("/data/a"));
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\a"), fs::path("\\\\srv\\share\\a"));
    EXPECT_EQ(strip_verbatim_prefix("/data/a"), fs::path("/data/a"));
}

// absolute_path yields a string key without a trailing separator, so the root "/" maps to the
// empty string and "/x/./Y" and "/x/Y/" share one key.
TEST(PathForms, ComparisonKeyKeepsCase) {
    const auto cwd = fs::current_path();
    EXPECT_EQ(absolute_path("/Dir//"), "/Dir");
    EXPECT_EQ(absolute_path("/"), "");
    EXPECT_EQ(absolute_path("a/../b/"), (cwd / "b").native());
    EXPECT_EQ(absolute_path("/x/./Y"), absolute_path("/x/Y/"));
    // Two names that differ only in case are two files on Linux.
    EXPECT_NE(absolute_path("/x/readme"), absolute_path("/x/README"));
}

TEST(SplitNameExtension, Cases) {
    struct Case {
        const char* name;
        const char* stem;
        const char* ext;
    };
    // A known double extension (.tar.gz, .tar.zst, .tar.lz4) splits off whole with its case kept,
    // and otherwise only the last dot counts. A leading dot with nothing before it starts no
    // extension (".profile"), so ".tar.gz" splits as ".tar" plus ".gz", and a trailing dot is an
    // extension of ".".
    const Case cases[] = {
        {"Archive.TAR.GZ", "Archive", ".TAR.GZ"},
        {"a.tar.zst", "a", ".tar.zst"},
        {"x.tar.lz4", "x", ".tar.lz4"},
        {".tar.gz", ".tar", ".gz"},
        {"name.", "name", "."},
        {"README", "README", ""},
        {".profile", ".profile", ""},
        {"a.b.c", "a.b", ".c"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto [stem, ext] = split_name_extension(c.name);
        EXPECT_EQ(stem, c.stem) << c.name;
        EXPECT_EQ(ext, c.ext) << c.name;
    }
}

// A free name comes back as given. A taken one gets " (n)" before the extension that
// split_name_extension finds, with n counting up from 2 past every taken number.
TEST(UniqueOutputPath, NumbersTakenNames) {
    TempDir dir;
    EXPECT_EQ(unique_output_path(dir / "free.zip"), dir / "free.zip");
    write_file(dir / "a.tar.gz", "x");
    EXPECT_EQ(unique_output_path(dir / "a.tar.gz"), dir / "a (2).tar.gz");
    write_file(dir / "a (2).tar.gz", "x");
    EXPECT_EQ(unique_output_path(dir / "a.tar.gz"), dir / "a (3).tar.gz");
    write_file(dir / ".profile", "x");
    EXPECT_EQ(unique_output_path(dir / ".profile"), dir / ".profile (2)");
    // A dangling link is taken: writing there would follow it.
    fs::create_symlink(dir / "nowhere", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "link (2)");
    // Both "link" and "link (2)" exist only as dangling links, so the first free number is 3.
    EXPECT_EQ(unique_output_path(dir / "link"), dir / "link (3)");
    // Names that are not valid UTF-8 keep their bytes.
    const std::string odd = "caf\xE9.txt";
    write_file(dir / odd, "x");
    EXPECT_EQ(unique_output_path(dir / odd), dir / "caf\xE9 (2).txt");
}

// Numbers 2 to 99999 are all filled. With none left, the input itself comes back, so the result
// may still exist.
TEST(UniqueOutputPath, AllNumbersTakenGivesTheInput) {
    TempDir dir;
    write_file(dir / "f.bin", "");
    for (int n = 2; n <= 99999; ++n) {
        // Creates each name as an empty file through open(2), and is_open confirms every creation
        // succeeded.
        platform::File f(::open((dir / ("f (" + std::to_string(n) + ").bin")).c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_TRUE(f.is_open());
    }
    EXPECT_EQ(unique_output_path(dir / "f.bin"), dir / "f.bin");
    // Freeing the highest number makes it the answer, which shows that 99999 itself is tried.
    fs::remove(dir / "f (99999).bin");
    EXPECT_EQ(unique_output_path(dir / "f.bin"), dir / "f (99999).bin");
}

TEST(TempSiblingPath, ProcessIdAndCounter) {
    const fs::path target = "/out/a.zip";
    const std::string prefix = "/out/a.zip." + std::to_string(::getpid()) + "-";
    const std::string suffix = ".varmo-tmp";
    // Parses the counter between "<target>.<pid>-" and ".varmo-tmp". For example,
    // "/out/a.zip.1234-7.varmo-tmp" with pid 1234 yields 7.
    auto counter_of = [&](const std::string& name) -> std::uint64_t {
        EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
        return std::stoull(digits);
    };
    const auto first = counter_of(temp_sibling_path(target).native());
    const auto second = counter_of(temp_sibling_path(target).native());
    EXPECT_EQ(second, first + 1);
}

// With the flag true, an existing first volume "<name>.001" counts as the output. With the flag
// false, only the plain name counts.
TEST(OutputExists, FirstVolumeCountsOnlyWithASplitSize) {
    TempDir dir;
    EXPECT_FALSE(output_exists(true, dir / "x.zip"));
    write_file(dir / "x.zip.001", "v");
    EXPECT_TRUE(output_exists(true, dir / "x.zip"));
    EXPECT_FALSE(output_exists(false, dir / "x.zip"));
    write_file(dir / "x.zip", "z");
    EXPECT_TRUE(output_exists(false, dir / "x.zip"));
}

TEST(RenameClearingReadonly, ReplacesReadOnlyTargetAndReportsErrors) {
    TempDir dir;
    write_file(dir / "new", "fresh");
    write_file(dir / "target", "old");
    ASSERT_TRUE(platform::set_read_only(dir / "target", true));
    ASSERT_TRUE(rename_clearing_readonly(dir / "new", dir / "target"));
    EXPECT_EQ(testing::read_file(dir / "target"), "fresh");
    EXPECT_FALSE(fs::exists(dir / "new"));

    // The source is already gone, so the call reports IoErrorKind::NotFound and the target keeps
    // its content.
    auto r = rename_clearing_readonly(dir / "new", dir / "target");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(testing::read_file(dir / "target"), "fresh");
}

TEST(FreeDiskSpace, NearestExistingAncestor) {
    TempDir dir;
    auto here = free_disk_space(dir.path());
    ASSERT_TRUE(here.has_value());
    // Paths that do not exist yet, whether absolute or relative, still get an answer.
    EXPECT_TRUE(free_disk_space(dir / "not" / "yet" / "there").has_value());
    EXPECT_TRUE(free_disk_space("relative/that/does/not/exist").has_value());
}

TEST(DefaultExtractFolderName, Cases) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Archive extensions are dropped in any case, together with volume suffixes (.part1.rar,
    // .7z.001, .vol12). Unknown extensions, a bare ".zip", ".part" and ".vol" without a number,
    // and ".z01" keep the whole name, while an empty name or a folder path gives "archive".
    const Case cases[] = {
        {"/d/Photos.part1.rar", "Photos"}, {"data.tar.gz", "data"},  {"set.7z.001", "set"},
        {"Backup.ZIP", "Backup"},          {"notes.txt", "notes.txt"}, {"arc.z01", "arc.z01"},
        {".zip", ".zip"},                  {"x.part", "x.part"},       {"x.vol", "x.vol"},
        {"x.vol12", "x"},                  {"/d/", "archive"},         {"", "archive"},
        {"a.TBZ2", "a"},                   {"b.exe.zipx", "b"},        {"c.1234", "c.1234"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_extract_folder_name(c.path), c.name) << c.path;
}

// The date packs year-1980 into bits 9-15, month into bits 5-8 and day into bits 0-4, so
// (1980,1,1) gives 33. The time packs hour into bits 11-15, minute into bits 5-10 and seconds/2
// into bits 0-4.
constexpr std::uint16_t dos_date(int y, int m, int d) { return static_cast<std::uint16_t>((y - 1980) << 9 | m << 5 | d); }
constexpr std::uint16_t dos_time(int h, int mi, int s2) { return static_cast<std::uint16_t>(h << 11 | mi << 5 | s2); }

TEST(DosTimeToUnix, CalendarAndFieldChecks) {
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(dos_time_to_unix(0, 0), std::nullopt);  // month 0, day 0
    // From 1970 to 1980 are 3652 days, and 3652 * 86400 = 315532800. The 29th of February adds 59
    // days.
    EXPECT_EQ(dos_time_to_unix(dos_date(1980, 1, 1), 0), 315532800);
    EXPECT_EQ(dos_time_to_unix(dos_date(1980, 2, 29), 0), 320630400);
    EXPECT_EQ(dos_time_to_unix(dos_date(2000, 2, 29), dos_time(12, 0, 0)), 951825600);
    // 2100 is divisible by 100 but not by 400, so it has no 29 February, while 2000 does.
    EXPECT_EQ(dos_time_to_unix(dos_date(2100, 2, 29), 0), std::nullopt);
    EXPECT_EQ(dos_time_to_unix(dos_date(2021, 4, 31), 0), std::nullopt);
    EXPECT_EQ(dos_time_to_unix(dos_date(2021, 13, 1), 0), std::nullopt);
    // 2107 is 1980 + 127, the highest year the 7-bit field holds.
    const auto day = *dos_time_to_unix(dos_date(2107, 12, 31), 0);
    // 49021 = 23<<11 | 59<<5 | 29, and 29 two-second units make 58 seconds.
    EXPECT_EQ(dos_time_to_unix(dos_date(2107, 12, 31), 49021), day + 86398);  // 23:59:58
    // Seconds fields of 30 and 31 (60 and 62 seconds) are not rejected; both clamp to 23:59:59.
    EXPECT_EQ(dos_time_to_unix(dos_date(2107, 12, 31), dos_time(23, 59, 30)), day + 86399);
    EXPECT_EQ(dos_time_to_unix(dos_date(2107, 12, 31), dos_time(23, 59, 31)), day + 86399);
    EXPECT_EQ(dos_time_to_unix(dos_date(2107, 12, 31), dos_time(24, 0, 0)), std::nullopt);
    EXPECT_EQ(dos_time_to_unix(dos_date(2107, 12, 31), dos_time(0, 60, 0)), std::nullopt);
}

TEST(DosTimeToUnix, BerlinTransitions) {
    ScopedTimeZone tz("Europe/Berlin");
    // At 02:00 on this day clocks jump to 03:00, so 02:30 does not exist.
    EXPECT_EQ(dos_time_to_unix(dos_date(2021, 3, 28), dos_time(2, 30, 0)), std::nullopt);
    // 02:30 occurs twice on this day; the expected value is 00:30 UTC, the earlier summer-time
    // instance.
    EXPECT_EQ(dos_time_to_unix(dos_date(2021, 10, 31), dos_time(2, 30, 0)), 1635640200);
    // 13:00 CET is 12:00 UTC: 1609459200 + 14 days + 43200 = 1610712000.
    EXPECT_EQ(dos_time_to_unix(dos_date(2021, 1, 15), dos_time(13, 0, 0)), 1610712000);
}

}  // namespace
}  // namespace varmo
