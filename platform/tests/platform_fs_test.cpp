// Tests of the platform layer's file-system calls, local time and process
// services.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "varmo/buffered_writer.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/local_time.h"
#include "varmo/platform/process.h"
#include "varmo/testing/support.h"

namespace varmo::platform {
namespace {

using testing::ScopedTimeZone;
using testing::TempDir;
using testing::write_file;

// Drive and UNC paths get the verbatim prefix, with "." and ".." folded away and slashes turned to
// backslashes. Paths that are already verbatim, device-form paths and relative paths come back
// unchanged.
TEST(WindowsPathText, LongFormsAndDisplayForms) {
    struct Case {
        const char* in;
        const char* long_form;
    };
    // The second case shows ".." stopping at the drive root: climbing twice from one folder below
    // C: still leaves C:\b.
    const Case cases[] = {
        {"C:/data/./x/../y", "\\\\?\\C:\\data\\y"},
        {"C:\\a\\..\\..\\b", "\\\\?\\C:\\b"},
        {"c:\\", "\\\\?\\c:\\"},
        {"\\\\srv\\share\\dir\\f", "\\\\?\\UNC\\srv\\share\\dir\\f"},
        {"//srv/share/./a/../b", "\\\\?\\UNC\\srv\\share\\b"},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
        {"\\\\?\\UNC\\srv\\s", "\\\\?\\UNC\\srv\\s"},
        {"\\\\.\\pipe\\p", "\\\\.\\pipe\\p"},
        {"relative\\x", "relative\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_long_path_text(c.in), c.long_form) << c.in;

    // Stripping turns the UNC verbatim form back into a double-backslash share path and the drive
    // form into a plain drive path. A prefix with nothing after it gives an empty string, and text
    // without the prefix comes back as is.
    EXPECT_EQ(windows_strip_verbatim_text("\\\\?\\UNC\\srv\\share\\a"), "\\\\srv\\share\\a");
    EXPECT_EQ(windows_strip_verbatim_text("\\\\?\\C:\\a"), "C:\\a");
    EXPECT_EQ(windows_strip_verbatim_text("\\\\?\\"), "");
    EXPECT_EQ(windows_strip_verbatim_text("C:\\a"), "C:\\a");
    // Round trip: the display form of a long form is the full path again.
    EXPECT_EQ(windows_strip_verbatim_text(windows_long_path_text("\\\\srv\\share\\d")), "\\\\srv\\share\\d");
}

TEST(PlatformFs, AbsoluteNormalResolvesLexically) {
    const auto cwd = std::filesystem::current_path();
    // A relative path is joined to the current folder before "." and ".." are dropped as text, so
    // "a" need not exist.
    EXPECT_EQ(absolute_normal("a/./b/../c"), cwd / "a" / "c");
    // Doubled and trailing separators collapse, and the root on its own stays the root.
    EXPECT_EQ(absolute_normal("/x//y/"), std::filesystem::path("/x/y"));
    EXPECT_EQ(absolute_normal("/"), std::filesystem::path("/"));
    // An empty path stays empty instead of becoming the current folder.
    EXPECT_EQ(absolute_normal(""), std::filesystem::path());
}

TEST(PlatformFs, ExistenceReadOnlyAndRename) {
    TempDir dir;
    write_file(dir / "f", "x");
    // The link points to a name that was never made. entry_exists sees the link itself, yet
    // attributes_readable fails for it.
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_TRUE(entry_exists(dir / "dangling"));
    EXPECT_FALSE(attributes_readable(dir / "dangling"));
    EXPECT_FALSE(entry_exists(dir / "nothing"));

    // Read-only is set and cleared, and it is read back each time. is_read_only returns a result
    // that is checked for success before it is dereferenced.
    ASSERT_TRUE(set_read_only(dir / "f", true));
    auto ro = is_read_only(dir / "f");
    ASSERT_TRUE(ro);
    EXPECT_TRUE(*ro);
    ASSERT_TRUE(set_read_only(dir / "f", false));
    ro = is_read_only(dir / "f");
    ASSERT_TRUE(ro);
    EXPECT_FALSE(*ro);

    write_file(dir / "g", "new");
    // rename_replace moves g over the existing f, whose content becomes "new".
    ASSERT_TRUE(rename_replace(dir / "g", dir / "f"));
    EXPECT_EQ(testing::read_file(dir / "f"), "new");
    // g is gone after the first move, so a second move fails with NotFound.
    auto missing = rename_replace(dir / "g", dir / "f");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    // A missing path gives an error result, not a false value.
    EXPECT_FALSE(is_read_only(dir / "nothing"));

    // free_space_of_existing needs the path to exist and has no value for a missing one.
    EXPECT_TRUE(free_space_of_existing(dir.path()).has_value());
    EXPECT_FALSE(free_space_of_existing(dir / "nothing").has_value());
}

TEST(PlatformFs, RenameNoReplaceClaimsTheName) {
    TempDir dir;
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    // Because b is taken, rename_no_replace fails with AlreadyExists and changes neither file.
    auto taken = rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(testing::read_file(dir / "a"), "a");
    EXPECT_EQ(testing::read_file(dir / "b"), "b");
    // A dangling link is a taken name too.
    std::filesystem::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_FALSE(rename_no_replace(dir / "a", dir / "link"));
    // The move into the free name c goes through, and a no longer exists afterwards.
    ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(entry_exists(dir / "a"));
    EXPECT_EQ(testing::read_file(dir / "c"), "a");
}

TEST(PlatformProcess, PidAndRandomBytes) {
    // process_id matches getpid cast to 32 bits.
    EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
    std::vector<std::uint8_t> a(64), b(64);
    ASSERT_TRUE(secure_random_bytes(a));
    ASSERT_TRUE(secure_random_bytes(b));
    // Each draw is 64 bytes, or 512 bits, so two equal draws by chance have odds of 2^-512.
    EXPECT_NE(a, b);
}

TEST(LocalTime, UtcIsPlainCalendarArithmetic) {
    ScopedTimeZone tz("UTC");
    // Under UTC the result is the day count times 86400. Ten years with two leap days make 3652
    // days, and 3652 × 86400 = 315532800.
    EXPECT_EQ(local_time_to_unix({1980, 1, 1, 0, 0, 0}), 315532800);
    EXPECT_EQ(local_time_to_unix({2000, 2, 29, 12, 0, 0}), 951825600);
}

TEST(LocalTime, BerlinSkippedAndRepeatedHours) {
    ScopedTimeZone tz("Europe/Berlin");
    // Winter (UTC+1) and summer (UTC+2) times.
    EXPECT_EQ(local_time_to_unix({2021, 1, 15, 13, 0, 0}), 1610712000);
    EXPECT_EQ(local_time_to_unix({2021, 7, 15, 14, 0, 0}), 1626350400);
    // 2021-03-28 02:30 does not exist: clocks jump from 02:00 to 03:00.
    EXPECT_EQ(local_time_to_unix({2021, 3, 28, 2, 30, 0}), std::nullopt);
    // The first valid time after the gap converts normally.
    EXPECT_EQ(local_time_to_unix({2021, 3, 28, 3, 0, 0}), 1616893200);
    // 2021-10-31 02:30 happens twice; the first (CEST, 00:30 UTC) is taken.
    EXPECT_EQ(local_time_to_unix({2021, 10, 31, 2, 30, 0}), 1635640200);
}

// A sink that records every write it receives.
class RecordingWriter final : public Writer {
public:
    // write keeps each buffer as its own entry and always reports the whole length as taken, so
    // each entry in writes stands for exactly one call the BufferedWriter made to its sink.
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        writes.emplace_back(buf.begin(), buf.end());
        return buf.size();
    }
    // flush only counts its calls, which lets the test tell the writer's flushes apart from its
    // writes.
    IoResult<void> flush() override {
        ++flushes;
        return {};
    }
    std::vector<std::vector<std::uint8_t>> writes;
    int flushes = 0;
};

TEST(BufferedWriter, CollectsSmallWritesAndPassesLargeOnes) {
    RecordingWriter sink;
    {
        // The buffer holds 8 bytes.
        BufferedWriter w(sink, 8);
        const std::uint8_t abc[] = {'a', 'b', 'c'};
        // 3 + 3 = 6 bytes fit in the 8, so nothing reaches the sink yet.
        ASSERT_TRUE(w.write_all(abc));
        ASSERT_TRUE(w.write_all(abc));
        EXPECT_TRUE(sink.writes.empty());
        ASSERT_TRUE(w.write_all(abc));  // would overflow: the first six go out
        ASSERT_EQ(sink.writes.size(), 1u);
        EXPECT_EQ(sink.writes[0].size(), 6u);
        const std::vector<std::uint8_t> big(20, 'z');
        // The 3 held bytes plus 20 are more than 8. The held bytes go out as the second write, and
        // the 20 bytes, being longer than the buffer, go to the sink in one piece as the third.
        ASSERT_TRUE(w.write_all(big));  // the held "abc", then the big piece whole
        ASSERT_EQ(sink.writes.size(), 3u);
        EXPECT_EQ(sink.writes[2].size(), 20u);
        ASSERT_TRUE(w.write_all(abc));
        // flush sends the held "abc" as the fourth write and then calls the sink's flush exactly
        // once.
        ASSERT_TRUE(w.flush());
        EXPECT_EQ(sink.flushes, 1);
        EXPECT_EQ(sink.writes.size(), 4u);
        // These three bytes are still held when the writer leaves scope.
        ASSERT_TRUE(w.write_all(abc));
    }
    // Dropped unfinished: what it held is still written out.
    ASSERT_EQ(sink.writes.size(), 5u);
    EXPECT_EQ(sink.writes[4], (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace varmo::platform
