// Tests of test_archive over TAR-family archives and single streams made by
// python's tarfile and the real compressors: the counting rules, damaged
// headers, cut data, broken streams and cancellation.
#include "varmo/extract/test_archive.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "extract_fixtures.h"
#include "formats/format.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::compress_file;
using testing::detected;
using testing::make_tar;
using testing::TarSpec;
using testing::TempDir;
using testing::write_file;

// Runs test_archive on the file under the format f with default open options. Each call makes its
// own progress context unless the caller passes one in to read its counters afterwards.
Result<TestReport> run_test(const fs::path& archive, ArchiveFormat f,
                            std::shared_ptr<ProgressContext> progress = ProgressContext::create()) {
    return test_archive(detected(archive, f), OpenOptions{}, std::move(progress));
}

// Builds n bytes of text-like content. The same seed always gives the same string, so the sizes
// and byte counts the tests expect stay fixed.
std::string text_of(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed, true);
    return {b.begin(), b.end()};
}

// XOR with 0x55 changes the byte whatever it held. at() checks the offset, so an offset past the
// end fails loudly instead of leaving the file whole.
void corrupt_byte(const fs::path& p, std::uint64_t offset) {
    auto bytes = testing::read_bytes(p);
    bytes.at(offset) ^= 0x55;
    write_file(p, bytes);
}

TEST(ArchiveTest, TarKindsCountRegularFilesOnly) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // 1300000 bytes is about 2.5 times 524288, so this entry takes three reads, and its byte count
    // must add up across all of them.
    const std::string big = text_of(1300000, 3);  // several 512 KiB reads
    // A folder ('5'), a symlink ('2'), a hard link ('1') and a FIFO ('6') sit beside two regular
    // files. Only the regular files count, which gives files 2 and bytes 5 ("alpha") plus
    // big.size().
    make_tar(dir / "a.tar", {{"d", "", '5'},
                             {"d/a.txt", "alpha"},
                             {"d/big.txt", big},
                             {"link", "", '2', "d/a.txt"},
                             {"hard", "", '1', "d/a.txt"},
                             {"fifo", "", '6'}});
    for (ArchiveFormat f : {ArchiveFormat::Tar, ArchiveFormat::TarGz, ArchiveFormat::TarBz2, ArchiveFormat::TarXz,
                            ArchiveFormat::TarZst, ArchiveFormat::TarLz4}) {
        SCOPED_TRACE(std::string(format_key(f)));
        fs::path archive = dir / "a.tar";
        // Plain Tar reads a.tar itself. Every other format first compresses a.tar into a file
        // named by its format key.
        if (f != ArchiveFormat::Tar) {
            archive = dir / ("a." + std::string(format_key(f)));
            compress_file(dir / "a.tar", archive, f);
        }
        auto progress = ProgressContext::create();
        auto report = run_test(archive, f, progress);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->files, 2u);
        EXPECT_EQ(report->bytes, 5u + big.size());
        EXPECT_TRUE(report->issues.empty());
        // Progress counts the same decoded content bytes as the report: 5 + 1300000 = 1300005.
        EXPECT_EQ(progress->done_bytes.load(), 5u + big.size());
        EXPECT_EQ(progress->total_bytes.load(), 0u);  // totals are not set for streams
    }
    EXPECT_FALSE(fs::exists(dir / "d"));  // nothing written anywhere

    // A folder and a dangling link hold no regular file, so files is 0, and such entries raise no
    // issue.
    make_tar(dir / "only.tar", {{"d", "", '5'}, {"l", "", '2', "x"}});
    auto only = run_test(dir / "only.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(only) << only.error().message();
    EXPECT_EQ(only->files, 0u);
    EXPECT_TRUE(only->issues.empty());

    // A tar with no entries at all still passes, with zero counts and no issue.
    make_tar(dir / "empty.tar", {});
    auto empty = run_test(dir / "empty.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->files, 0u);
    EXPECT_EQ(empty->bytes, 0u);
    EXPECT_TRUE(empty->issues.empty());
}

TEST(ArchiveTest, TarDamagedThirdHeaderAndCutData) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    const std::vector<TarSpec> entries = {{"one.txt", "first"}, {"two.txt", "second"}, {"three.txt", "third"}};
    make_tar(dir / "a.tar", entries);
    // Each of the three small entries takes a 512-byte header plus one padded 512-byte data block,
    // so the third header starts at 2048. Offset 150 then falls inside the ustar checksum field at
    // bytes 148 to 155 of that header.
    corrupt_byte(dir / "a.tar", 2 * 1024 + 150);  // the third header's checksum field
    auto damaged = run_test(dir / "a.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(damaged) << damaged.error().message();
    // The entries before the damaged header still count: 5 bytes of "first" plus 6 of "second"
    // give 11. The one issue carries an empty path.
    EXPECT_EQ(damaged->files, 2u);
    EXPECT_EQ(damaged->bytes, 11u);
    ASSERT_EQ(damaged->issues.size(), 1u);
    EXPECT_EQ(damaged->issues[0].path, "");

    make_tar(dir / "cut.tar", {{"a.txt", "aaa"}, {"cut.bin", text_of(5000, 9)}, {"z.txt", "z"}});
    auto bytes = testing::read_bytes(dir / "cut.tar");
    // 1024 bytes cover a.txt's header and its padded data, and 512 more are cut.bin's header. The
    // last 700 bytes keep that many of cut.bin's 5000 data bytes, the numbers the issue message
    // quotes.
    bytes.resize(1024 + 512 + 700);
    write_file(dir / "cut.tar", bytes);
    auto cut = run_test(dir / "cut.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(cut) << cut.error().message();
    // Only a.txt is whole; z.txt lies past the cut and is never seen.
    EXPECT_EQ(cut->files, 1u);
    ASSERT_EQ(cut->issues.size(), 1u);
    EXPECT_EQ(cut->issues[0], (Issue{"cut.bin", "corrupt", "the archive is damaged: entry cut off: 700 of 5000 bytes"}));
}

TEST(ArchiveTest, SingleStreamsPassOrGiveOneIssueWithAnEmptyPath) {
    TempDir dir;
    const std::string content = text_of(400000, 5);
    write_file(dir / "plain", content);
    // Each stream compresses the same plain file, and each must report exactly one file of that
    // file's size.
    for (ArchiveFormat f : {ArchiveFormat::Gz, ArchiveFormat::Bz2, ArchiveFormat::Xz, ArchiveFormat::Zst,
                            ArchiveFormat::Lz4, ArchiveFormat::Lzma}) {
        SCOPED_TRACE(std::string(format_key(f)));
        const fs::path archive = dir / ("plain." + std::string(format_key(f)));
        compress_file(dir / "plain", archive, f);
        auto good = run_test(archive, f);
        ASSERT_TRUE(good) << good.error().message();
        EXPECT_EQ(good->files, 1u);
        EXPECT_EQ(good->bytes, content.size());
        EXPECT_TRUE(good->issues.empty());
    }
    // A damaged xz stream: files 0 and one issue without a path.
    corrupt_byte(dir / "plain.xz", fs::file_size(dir / "plain.xz") / 2);
    // A byte flipped halfway into the compressed data gives no partial credit: files and bytes
    // both stay 0.
    auto bad = run_test(dir / "plain.xz", ArchiveFormat::Xz);
    ASSERT_TRUE(bad) << bad.error().message();
    EXPECT_EQ(bad->files, 0u);
    EXPECT_EQ(bad->bytes, 0u);
    ASSERT_EQ(bad->issues.size(), 1u);
    EXPECT_EQ(bad->issues[0].path, "");
}

TEST(ArchiveTest, CancelAndOpenErrorsAreReturned) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    make_tar(dir / "a.tar", {{"a.txt", "alpha"}});
    auto progress = ProgressContext::create();
    // Cancelling before the run starts turns the result into a Cancelled error, not a report.
    progress->cancel();
    auto cancelled = run_test(dir / "a.tar", ArchiveFormat::Tar, progress);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(ArchiveError::Kind::Cancelled));

    // No file exists at this path, so the open fails and an error comes back.
    auto missing = run_test(dir / "nothing.gz", ArchiveFormat::Gz);
    ASSERT_FALSE(missing);

    write_file(dir / "bad.lzma", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF");
    auto bad_header = run_test(dir / "bad.lzma", ArchiveFormat::Lzma);
    // Opening this file fails as Corrupt, unlike damage met later inside a stream, which becomes
    // an issue.
    ASSERT_FALSE(bad_header);  // the stream cannot be opened: an error, not an issue
    EXPECT_TRUE(bad_header.error().is(ArchiveError::Kind::Corrupt));
}

TEST(ArchiveTest, FormatsWithoutAReaderNameTheFormat) {
    TempDir dir;
    write_file(dir / "a", "x");
    // Walks every format by its index from 0 to kArchiveFormatCount - 1.
    for (std::size_t i = 0; i < kArchiveFormatCount; ++i) {
        const auto f = static_cast<ArchiveFormat>(i);
        // For every format, cannot_test_yet must give UnsupportedMethod with a message that
        // contains "<key> archives cannot be tested yet".
        const ArchiveError e = cannot_test_yet(f);
        EXPECT_EQ(e.kind(), ArchiveError::Kind::UnsupportedMethod);
        EXPECT_NE(e.message().find(std::string(format_key(f)) + " archives cannot be tested yet"), std::string::npos);
        // Formats with a test handler skip the run. For every other format, the run must return
        // exactly that same error, compared with ==.
        if (format_handler(f).test) continue;
        auto r = run_test(dir / "a", f);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), e);
    }
}

}  // namespace
}  // namespace varmo
