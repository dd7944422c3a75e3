/*
 * Tests reading a list of files as one byte image. Reads at an offset stop at a volume end, skip
 * empty volumes, and return zero at or past the end. Exact reads check their range and report a
 * file that shrank after opening as a truncation. The tests also cover a view that starts at a
 * data offset, the seek rules, section readers that end early with the source, a missing volume,
 * the gzip size hint and the range check.
 */
#include "varmo/source.h"

#include <gtest/gtest.h>

#include "varmo/testing/support.h"

namespace varmo {
namespace {

using testing::TempDir;
using testing::write_file;

// The bytes cycle through 26 values from base, so bytes_of(50, 'A') starts "ABCDE".
std::string bytes_of(std::size_t n, char base) {
    std::string s(n, 0);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 26);
    return s;
}

// The volumes hold 100, 0 and 50 bytes, so the image is 150 long, and offset 100 is the first byte
// of the third file.
struct ThreeVolumes {
    TempDir dir;
    std::vector<std::filesystem::path> paths{dir / "a.001", dir / "a.002", dir / "a.003"};
    ThreeVolumes() {
        write_file(paths[0], bytes_of(100, 'a'));
        write_file(paths[1], "");
        write_file(paths[2], bytes_of(50, 'A'));
    }
};

TEST(SourceReader, ReadsNeverSpanVolumesAndSkipEmptyOnes) {
    ThreeVolumes v;
    auto src = VolumeSet::open(v.paths);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->length(), 150u);

    std::uint8_t buf[20];
    auto n = src->read_at(90, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);  // stops at the end of the first volume
    n = src->read_at(100, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 20u);
    EXPECT_EQ(buf[0], 'A');  // the third volume; the empty one is never read

    // Joins the last 5 bytes of the first volume with the first 5 of the third.
    auto joined = src->read_exact_at(95, 10);
    ASSERT_TRUE(joined);
    EXPECT_EQ(std::string(joined->begin(), joined->end()), bytes_of(100, 'a').substr(95) + "ABCDE");

    EXPECT_EQ(*src->read_at(150, buf), 0u);
    EXPECT_EQ(*src->read_at(0, std::span<std::uint8_t>()), 0u);
}

TEST(SourceReader, ViewBehindDataOffset) {
    TempDir dir;
    auto file = dir / "sfx.bin";
    std::string content(10000, 0);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_file(file, content);

    // A data offset of 4096 in a 10000-byte file leaves a 5904-byte view whose offset 0 is file
    // byte 4096.
    DetectedArchive a{file, {file}, 4096, false, ArchiveFormat::Zip};
    auto src = open_source(a);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->length(), 5904u);
    EXPECT_EQ(src->stream_len(), 5904u);
    std::uint8_t b = 0;
    ASSERT_EQ(*src->read_at(0, std::span<std::uint8_t>(&b, 1)), 1u);
    EXPECT_EQ(b, static_cast<std::uint8_t>(content[4096]));

    // An offset past the file's end gives an empty view, not an error.
    a.data_offset = 20000;
    auto empty = open_source(a);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_EQ(*empty->read_at(0, std::span<std::uint8_t>(&b, 1)), 0u);
}

TEST(SourceReader, ReadExactAtChecksTheRange) {
    ThreeVolumes v;
    auto src = VolumeSet::open(v.paths);
    ASSERT_TRUE(src);
    auto none = src->read_exact_at(150, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto past = src->read_exact_at(150, 1);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), ArchiveError::Kind::Corrupt);
    // The offset is shown in hex (0x96 = 150) and the length in decimal.
    EXPECT_EQ(past.error().message(), "the archive is damaged: data at offset 0x96 (+1) lies beyond the end of the image");

    // UINT64_MAX + 2 wraps, and it is still reported as out of range.
    auto overflow = src->read_exact_at(UINT64_MAX, 2);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().kind(), ArchiveError::Kind::Corrupt);
}

TEST(SourceReader, ShrunkFileIsAnEarlyEnd) {
    TempDir dir;
    write_file(dir / "a.bin", std::string(100, 'x'));
    auto src = VolumeSet::open({dir / "a.bin"});
    ASSERT_TRUE(src);
    // The length recorded at open stays 100, so the read finds the file ending at 40.
    std::filesystem::resize_file(dir / "a.bin", 40);

    auto r = src->read_exact_at(0, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "truncated");
    EXPECT_EQ(r.error().io_error().text, "unexpected end of archive");

    std::uint8_t buf[100];
    auto e = src->read_exact(buf);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, "failed to fill whole buffer");
    EXPECT_EQ(src->stream_position(), 40u);  // bytes before the failure are consumed
}

TEST(SourceReader, SeekRules) {
    ThreeVolumes v;
    auto src = VolumeSet::open(v.paths);
    ASSERT_TRUE(src);
    // A failed seek leaves the position where it was.
    auto back = src->seek(SeekFrom::current(-1));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(back.error().text, "seek before start");
    EXPECT_EQ(src->stream_position(), 0u);

    // Seeking past the end succeeds; reading there gives 0 bytes.
    ASSERT_TRUE(src->seek(SeekFrom::start(1000)));
    std::uint8_t b;
    EXPECT_EQ(*src->read(std::span<std::uint8_t>(&b, 1)), 0u);

    EXPECT_EQ(*src->seek(SeekFrom::end(-5)), 145u);
    EXPECT_EQ(*src->read(std::span<std::uint8_t>(&b, 1)), 1u);
    EXPECT_EQ(src->stream_position(), 146u);
    // 146 - 146 = 0, and read_to_end then yields all 150 bytes.
    ASSERT_TRUE(src->seek_relative(-146));
    EXPECT_EQ(src->stream_position(), 0u);
    std::vector<std::uint8_t> all;
    EXPECT_EQ(*src->read_to_end(all), 150u);
}

TEST(SectionReader, EndsEarlyWhenTheSourceEnds) {
    TempDir dir;
    write_file(dir / "a.bin", std::string(100, 'x'));
    auto src = VolumeSet::open({dir / "a.bin"});
    ASSERT_TRUE(src);
    // Only 40 source bytes lie from offset 60 on; they are kept in out even though the read fails.
    SectionReader section(*src, 60, 200);
    std::vector<std::uint8_t> out;
    auto n = section.read_to_end(out);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(n.error().text, "unexpected end of archive");
    EXPECT_EQ(out.size(), 40u);

    // The 20 bytes read show that 10 and 30 bound the section.
    auto buffered = make_buffered_section(*src, 10, 30, 8);
    std::vector<std::uint8_t> part;
    ASSERT_TRUE(buffered->read_to_end(part));
    EXPECT_EQ(part.size(), 20u);
}

// Every volume is checked on opening, and the error names the first volume, not the missing third
// one.
TEST(OpenSource, MissingVolumeNamesTheArchive) {
    ThreeVolumes v;
    DetectedArchive a{v.paths[0], v.paths, 0, true, ArchiveFormat::SevenZip};
    ASSERT_TRUE(open_source(a));
    std::filesystem::remove(v.paths[2]);
    auto r = open_source(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ArchiveError::Kind::MissingVolume);
    EXPECT_EQ(r.error().text(), v.paths[0].string());
}

// Under 18 bytes the hint is 0. Otherwise the last four bytes are read little-endian, so 78 56 34
// 12 gives 0x12345678.
TEST(DetectedArchive, GzipSizeHint) {
    TempDir dir;
    std::string gz17(17, '\0');
    write_file(dir / "short.gz", gz17);
    EXPECT_EQ((DetectedArchive{dir / "short.gz", {dir / "short.gz"}, 0, false, ArchiveFormat::Gz}).gzip_size_hint(), 0u);

    std::string gz18(14, '\0');
    gz18 += std::string("\x78\x56\x34\x12", 4);
    write_file(dir / "ok.gz", gz18);
    EXPECT_EQ((DetectedArchive{dir / "ok.gz", {dir / "ok.gz"}, 0, false, ArchiveFormat::Gz}).gzip_size_hint(), 0x12345678u);

    // Not gz: not even opened, so a missing file is fine.
    EXPECT_EQ((DetectedArchive{dir / "none.zip", {dir / "none.zip"}, 0, false, ArchiveFormat::Zip}).gzip_size_hint(), 0u);
}

// The range holds when offset plus count is at most the length: 60 + 40 = 100 passes, 60 + 41
// fails, and an overflowing sum fails with the offset in hex.
TEST(CheckSourceRange, Boundaries) {
    EXPECT_TRUE(check_source_range(0, 0, 0));
    EXPECT_TRUE(check_source_range(100, 60, 40));
    EXPECT_FALSE(check_source_range(100, 60, 41));
    auto e = check_source_range(UINT64_MAX, UINT64_MAX, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "data at offset 0xffffffffffffffff (+1) lies beyond the end of the image");
}

}  // namespace
}  // namespace varmo
