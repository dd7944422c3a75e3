// Tests of the output volume set, the multi-volume writer and whole-buffer
// DEFLATE.
#include "output_volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <libdeflate.h>

#include "varmo/buffered_writer.h"
#include "codecs/deflate_buffer.h"
#include "create/commit.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SplitVolumePath, AtLeastThreeDigits) {
    EXPECT_EQ(split_volume_path("/o/x.zip", 1), fs::path("/o/x.zip.001"));
    EXPECT_EQ(split_volume_path("/o/x.zip", 42), fs::path("/o/x.zip.042"));
    EXPECT_EQ(split_volume_path("/o/x.zip", 1000), fs::path("/o/x.zip.1000"));
}

TEST(OutputVolumeSet, SplitSize65535WritesOneTemporaryFile) {
    TempDir dir;
    auto w = OutputVolumeSet::create(dir / "sub" / "out.zip", true, 65535);
    ASSERT_TRUE(w);
    const auto& set = w->volume_set();
    EXPECT_FALSE(set.split);
    ASSERT_EQ(set.volumes.size(), 1u);
    EXPECT_EQ(set.volumes[0].path, set.temp_path);
    EXPECT_EQ(set.temp_path.parent_path(), dir / "sub");
    EXPECT_TRUE(set.temp_path.native().ends_with(".varmo-tmp"));

    const auto data = testing::pseudo_random_bytes(200000, 1);
    ASSERT_TRUE(w->write_all(data));
    EXPECT_EQ(w->high_water(), data.size());
    EXPECT_EQ(testing::read_bytes(set.temp_path), data);
    EXPECT_FALSE(fs::exists(dir / "sub" / "out.zip"));
    EXPECT_FALSE(fs::exists(dir / "sub" / "out.zip.001"));
}

TEST(OutputVolumeSet, SplitSize65536CutsWritesAtVolumeEnds) {
    TempDir dir;
    constexpr std::uint64_t kVolume = 65536;
    // New volumes (not replacing a set) are written under their final names.
    auto w = OutputVolumeSet::create(dir / "out.zip", true, kVolume, true);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->volume_set().split);
    // Each volume is private and carries its proof until the commit.
    EXPECT_EQ(files_in(dir.path()), (std::vector<fs::path>{"out.zip.001", "out.zip.001.varmo-own"}));
    EXPECT_EQ(fs::status(dir / "out.zip.001").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(platform::is_owned_temp(dir / "out.zip.001"));

    const auto data = testing::pseudo_random_bytes(2 * kVolume + 10, 2);
    // One write never crosses a volume end.
    w->seek(kVolume - 5);
    auto n = w->write(std::span(data).subspan(kVolume - 5, 100));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    w->seek(0);
    ASSERT_TRUE(w->write_all(data));
    EXPECT_EQ(w->high_water(), data.size());
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<fs::path>{"out.zip.001", "out.zip.001.varmo-own", "out.zip.002", "out.zip.002.varmo-own",
                                     "out.zip.003", "out.zip.003.varmo-own"}));

    // Going back to patch bytes that straddle a volume end.
    const std::vector<std::uint8_t> patch(8, 0xEE);
    w->seek(kVolume - 4);
    ASSERT_TRUE(w->write_all(patch));
    EXPECT_EQ(w->high_water(), data.size());

    auto expected = data;
    std::copy(patch.begin(), patch.end(), expected.begin() + (kVolume - 4));
    std::vector<std::uint8_t> joined;
    for (const char* v : {"out.zip.001", "out.zip.002", "out.zip.003"}) {
        auto part = testing::read_bytes(dir / v);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(testing::read_bytes(dir / "out.zip.001").size(), kVolume);
    EXPECT_EQ(joined, expected);
    EXPECT_FALSE(fs::exists(dir / "out.zip"));

    // Kept, they lose their proofs and get the mode of a new file.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_TRUE(commit_output(std::move(w->volume_set()), false));
    EXPECT_EQ(files_in(dir.path()), (std::vector<fs::path>{"out.zip.001", "out.zip.002", "out.zip.003"}));
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "out.zip.003").permissions() & fs::perms::all), 0666u & ~mask);
}

// Volumes that may replace a set are written under names of their own, so
// the old set stays whole until the commit renames the new one over it.
TEST(OutputVolumeSet, VolumesThatReplaceASetLeaveItWholeUntilTheCommit) {
    TempDir dir;
    for (const char* v : {"out.zip.001", "out.zip.002", "out.zip.003"}) testing::write_file(dir / v, "old");
    auto w = OutputVolumeSet::create(dir / "out.zip", true, 65536);
    ASSERT_TRUE(w);
    const auto data = testing::pseudo_random_bytes(70000, 3);
    ASSERT_TRUE(w->write_all(data));
    for (const char* v : {"out.zip.001", "out.zip.002", "out.zip.003"}) EXPECT_EQ(testing::read_file(dir / v), "old");
    EXPECT_EQ(files_in(dir.path()).size(), 7u);  // the new volumes with their proofs

    auto committed = commit_output(std::move(w->volume_set()), true);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->outputs, (std::vector<fs::path>{dir / "out.zip.001", dir / "out.zip.002"}));
    // The old set's third volume goes with it, and so do the backups and
    // the journal that guarded the renames.
    EXPECT_EQ(files_in(dir.path()), (std::vector<fs::path>{"out.zip.001", "out.zip.002"}));
    auto joined = testing::read_bytes(dir / "out.zip.001");
    const auto second = testing::read_bytes(dir / "out.zip.002");
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(joined, data);
}

TEST(OutputVolumeSet, CancelFlagStopsEveryWrite) {
    TempDir dir;
    auto w = OutputVolumeSet::create(dir / "c.tar", false, 0);
    ASSERT_TRUE(w);
    CancelFlag flag;
    w->attach_cancel(flag);
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(w->write_all(bytes));
    flag.cancel();
    auto r = w->write(bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_cancelled_error(r.error()));
    EXPECT_EQ(ArchiveError::from_io(r.error()).code(), "cancelled");
    EXPECT_EQ(w->high_water(), 3u);
    // Through the 4 MiB buffer the marker surfaces at the flush.
    BufferedWriter buffered(*w);
    ASSERT_TRUE(buffered.write_all(bytes));
    auto f = buffered.flush();
    ASSERT_FALSE(f);
    EXPECT_TRUE(is_cancelled_error(f.error()));
}

TEST(OutputVolumeSet, CreateFailuresAreIoErrors) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    auto under_file = OutputVolumeSet::create(dir / "file" / "out.zip", false, 0);
    ASSERT_FALSE(under_file);
    EXPECT_TRUE(under_file.error().is(ArchiveError::Kind::Io));

    // The first volume's name is a folder: creating it fails, nothing else is left.
    fs::create_directory(dir / "v.zip.001");
    auto blocked = OutputVolumeSet::create(dir / "v.zip", true, 1 << 20, true);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(ArchiveError::Kind::Io));
    EXPECT_EQ(files_in(dir.path()), (std::vector<fs::path>{"file", "v.zip.001"}));
}

std::vector<std::uint8_t> inflate_raw(const std::vector<std::uint8_t>& packed, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    auto* d = libdeflate_alloc_decompressor();
    std::size_t actual = 0;
    auto r = libdeflate_deflate_decompress(d, packed.data(), packed.size(), out.data(), out.size(), &actual);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
    out.resize(actual);
    return out;
}

TEST(DeflateBuffer, EveryLevelRoundTripsAndHigherLevelsFail) {
    const auto text = testing::pseudo_random_bytes(100000, 3, true);
    std::size_t level1 = 0, level9 = 0;
    for (unsigned level = 0; level <= kMaxDeflateBufferLevel; ++level) {
        auto packed = deflate_buffer(text, level);
        ASSERT_TRUE(packed) << level;
        EXPECT_EQ(inflate_raw(*packed, text.size()), text) << level;
        if (level == 1) level1 = packed->size();
        if (level == 9) level9 = packed->size();
    }
    EXPECT_LT(level9, level1);
    EXPECT_FALSE(deflate_buffer(text, 13));
    auto empty = deflate_buffer({}, 6);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(inflate_raw(*empty, 0).empty());
}

}  // namespace
}  // namespace varmo
