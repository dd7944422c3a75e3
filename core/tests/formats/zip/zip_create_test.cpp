// Tests of the ZIP creation driver: the level scale, how small files are
// grouped into batches, and write_zip_archive itself on real files (entry
// kinds, order, issues for unreadable inputs, fatal stops), read back by our
// reader and by python's zipfile.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "create/commit.h"
#include "formats/zip/zip_branch.h"
#include "formats/zip/zip_create.h"
#include "formats/zip/zip_records.h"
#include "varmo/testing/support.h"
#include "zip_test_support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using namespace ziptest;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::pseudo_random_bytes;
using testing::write_file;

// One mebibyte, used to build the 8 MiB in-memory threshold and the batch sizes the tests compare
// against.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Builds an input with only a size and a folder bit set. The batching and in-memory checks below
// look at nothing else.
InputItem sized(std::uint64_t size, bool dir = false) {
    InputItem i;
    i.size = size;
    i.is_dir = dir;
    return i;
}

// Builds a regular-file input with a source path, an archive name and a declared size. The
// declared size can differ from the file on disk, which the size-change test relies on. Every file
// item gets the same fixed mtime.
InputItem file_item(const fs::path& source, std::string name, std::uint64_t size) {
    InputItem i;
    i.source_path = source;
    i.archive_name = std::move(name);
    i.size = size;
    i.mtime = 1700000000;
    return i;
}

// Each case pairs a level with the DEFLATE level it should map to. Custom levels above 9 are
// clamped, so custom(22) gives 9.
TEST(ZipCreate, LevelScale) {
    struct Case {
        CompressionLevel level;
        unsigned deflate;
    };
    const Case cases[] = {
        {CompressionLevel::store(), 0},      {CompressionLevel::fast(), 1},      {CompressionLevel::normal(), 7},
        {CompressionLevel::max(), 9},        {CompressionLevel::custom(0), 0},   {CompressionLevel::custom(5), 5},
        {CompressionLevel::custom(9), 9},    {CompressionLevel::custom(22), 9},
    };
    // The level number is streamed on failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(zip_deflate_level(c.level), c.deflate) << c.level.number;
}

TEST(ZipCreate, BatchesStopAtCountSizeFoldersAndLargeFiles) {
    // 5000 small files: 4096, then 904.
    std::vector<InputItem> many(5000, sized(10));
    // The first batch stops at the 4096-item count limit. The next call, starting at 4096, takes
    // the remaining 904 and ends at the vector's size.
    EXPECT_EQ(zip_batch_end(many, 0), 4096u);
    EXPECT_EQ(zip_batch_end(many, 4096), 5000u);

    // 8 MiB files: the sum before the 17th is 128 MiB, above the limit, so
    // 16 go together (the last carrying the batch to 128 MiB).
    std::vector<InputItem> big(40, sized(8 * kMiB));
    // Starting at index 16, the second batch also takes 16 items and ends at 32. The limit applies
    // to each batch separately, not to the whole input.
    EXPECT_EQ(zip_batch_end(big, 0), 16u);
    EXPECT_EQ(zip_batch_end(big, 16), 32u);

    // A folder or a file above 8 MiB ends the run; 8 MiB itself is in memory.
    std::vector<InputItem> mixed{sized(1), sized(8 * kMiB), sized(0, true), sized(2), sized(8 * kMiB + 1), sized(3)};
    // Index 0 (1 byte) and index 1 (exactly 8 MiB, still in memory) batch together. The folder at
    // index 2 ends the run, so the end is 2.
    EXPECT_EQ(zip_batch_end(mixed, 0), 2u);
    // Starting after the folder, the 2-byte file batches alone because the next item is over 8
    // MiB. The end is 4.
    EXPECT_EQ(zip_batch_end(mixed, 3), 4u);
    // The last small file runs to the end of the vector, giving 6.
    EXPECT_EQ(zip_batch_end(mixed, 5), 6u);
    // The in-memory bound is inclusive: 8 MiB qualifies, one byte more does not, and folders never
    // do.
    EXPECT_TRUE(is_in_memory_zip_input(sized(8 * kMiB)));
    EXPECT_FALSE(is_in_memory_zip_input(sized(8 * kMiB + 1)));
    EXPECT_FALSE(is_in_memory_zip_input(sized(0, true)));
}

// Pairs the writer's result with the report it filled in. Tests can then check skipped inputs even
// when the write failed.
struct Written {
    WriterResult result;
    CreateReport report;
};

// Creates the output set at dest and runs the ZIP writer over the inputs. The result is returned
// uncommitted, so the caller decides whether to commit it or inspect the error.
Written write_archive(const std::vector<InputItem>& inputs, const fs::path& dest, const CreateOptions& options,
                      ProgressContext& progress) {
    auto out = OutputVolumeSet::create(dest, false, 0);
    EXPECT_TRUE(out);
    CreateReport report;
    WriterResult r = write_zip_archive(inputs, std::move(*out), options, progress, report);
    return {std::move(r), std::move(report)};
}

// Commits a single-file output under its final name.
void commit(WriterResult& r, const fs::path& dest) {
    ASSERT_TRUE(r) << r.error().error.message();
    // The volume is the set's temporary until it is committed.
    auto committed = commit_output(std::move(r->volume_set()), true);
    ASSERT_TRUE(committed) << committed.error().text;
    // The committed path must equal the requested destination, proving the temporary was renamed
    // into place.
    ASSERT_EQ(committed->path, dest);
}

// Mixes a folder, a batched small file, a missing small file, an exactly-8-MiB file, a streamed
// large file and a missing large file. Each kind takes its own path through the writer.
TEST(ZipCreate, EntriesInInputOrderWithUnreadableFilesLeftOut) {
    TempDir dir;
    write_file(dir / "small.txt", std::string(5000, 'a'));
    write_file(dir / "exact.bin", pseudo_random_bytes(8 * kMiB, 1));
    write_file(dir / "large.txt", pseudo_random_bytes(8 * kMiB + 1, 2, true));
    std::vector<InputItem> inputs;
    InputItem folder;
    folder.archive_name = "d";
    folder.is_dir = true;
    inputs.push_back(folder);
    inputs.push_back(file_item(dir / "small.txt", "d/small.txt", 5000));
    inputs.push_back(file_item(dir / "gone.txt", "d/gone.txt", 10));
    inputs.push_back(file_item(dir / "exact.bin", "exact.bin", 8 * kMiB));
    inputs.push_back(file_item(dir / "large.txt", "large.txt", 8 * kMiB + 1));
    inputs.push_back(file_item(dir / "gone-large.bin", "gone-large.bin", 9 * kMiB));

    // The same inputs are written with one and with three threads. Both runs must give the same
    // order, issues and progress, so order does not depend on scheduling.
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        ProgressContext progress;
        CreateOptions options;
        options.threads = threads;
        const fs::path dest = dir / ("out" + std::to_string(threads) + ".zip");
        Written w = write_archive(inputs, dest, options, progress);
        commit(w.result, dest);

        // Only the two missing files are reported. The folder and the readable files produce no
        // issue.
        ASSERT_EQ(w.report.skipped.size(), 2u);
        EXPECT_EQ(w.report.skipped[0].path, (dir / "gone.txt").string());
        EXPECT_EQ(w.report.skipped[0].code, "not-found");
        // The missing small file, read in a batch, has its message prefixed with "I/O error: ".
        // The missing large file, opened on the streaming path, carries the bare OS message.
        EXPECT_EQ(w.report.skipped[0].message, "I/O error: No such file or directory (os error 2)");
        EXPECT_EQ(w.report.skipped[1].path, (dir / "gone-large.bin").string());
        EXPECT_EQ(w.report.skipped[1].code, "not-found");
        EXPECT_EQ(w.report.skipped[1].message, "No such file or directory (os error 2)");
        // Three entries are counted as done: the three files actually read. The folder and the two
        // missing files add nothing.
        EXPECT_EQ(progress.done_entries.load(), 3u);
        // Done bytes are the sizes of the archived files: 5000 + 8 MiB + (8 MiB + 1) = 5000 + 16
        // MiB + 1.
        EXPECT_EQ(progress.done_bytes.load(), 5000 + 16 * kMiB + 1);

        Opened z = open_zip(dest);
        // Four entries remain because both missing files are left out, not written empty. The
        // folder is stored with a trailing slash.
        ASSERT_EQ(z.catalog.entries.size(), 4u);
        const char* order[] = {"d/", "d/small.txt", "exact.bin", "large.txt"};
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(z.catalog.entries[i].raw_name, order[i]);
        EXPECT_EQ(z.entry("d/small.txt").method, zip::kMethodDeflate);
        // Random data does not shrink: stored, and in memory (no descriptor).
        EXPECT_EQ(z.entry("exact.bin").method, zip::kMethodStore);
        EXPECT_EQ(z.entry("exact.bin").flags & zip::kFlagDataDescriptor, 0);
        // The file over 8 MiB is streamed. Its sizes and CRC-32 come after the data, so the data
        // descriptor flag is set.
        EXPECT_EQ(z.entry("large.txt").method, zip::kMethodDeflate);
        EXPECT_NE(z.entry("large.txt").flags & zip::kFlagDataDescriptor, 0);

        // zipfile's testzip returns None only when every entry's CRC-32 checks out, so exit code 0
        // means the archive is valid to an outside reader.
        auto t = run_command("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                             "sys.exit(0 if z.testzip() is None else 1)' " +
                             shell_quote(dest.string()));
        EXPECT_EQ(t.exit_code, 0) << t.output;
    }
}

TEST(ZipCreate, SmallFilesAreReadNoFurtherThanTheirGatheredSize) {
    TempDir dir;
    // grown.txt is declared as 3 bytes but holds more. shrunk.txt is declared as 10 bytes but
    // holds only the 4 bytes of "tiny".
    write_file(dir / "grown.txt", "now longer than gathered");
    write_file(dir / "shrunk.txt", "tiny");
    const std::vector<InputItem> inputs{file_item(dir / "grown.txt", "grown.txt", 3),
                                        file_item(dir / "shrunk.txt", "shrunk.txt", 10)};
    ProgressContext progress;
    Written w = write_archive(inputs, dir / "out.zip", {}, progress);
    // Size changes are issues, not failures, so the archive still commits.
    commit(w.result, dir / "out.zip");
    // One that grew is cut, one that shrank is shorter; both are said to
    // have changed.
    ASSERT_EQ(w.report.skipped.size(), 2u);
    EXPECT_EQ(w.report.skipped[0],
              (Issue{(dir / "grown.txt").string(), "changed",
                     "the file grew while it was being read; only its first 3 bytes are archived"}));
    EXPECT_EQ(w.report.skipped[1],
              (Issue{(dir / "shrunk.txt").string(), "changed",
                     "the file shrank while it was being read; only the 4 bytes it still had are archived"}));
    Opened z = open_zip(dir / "out.zip");
    // The grown file is cut at the gathered 3 bytes. The shrunk one keeps all 4 bytes it had.
    EXPECT_EQ(z.entry("grown.txt").uncompressed_size, 3u);
    EXPECT_EQ(z.entry("shrunk.txt").uncompressed_size, 4u);
    auto t = run_command("unzip -p out.zip grown.txt shrunk.txt", dir.path());
    // unzip -p writes both entries one after the other: "now" (the first 3 bytes of grown.txt)
    // followed by "tiny".
    EXPECT_EQ(t.output, "nowtiny");
}

// Runs once with a small batched file and once with a 9 MiB streamed file, so that cancellation is
// seen on both write paths.
TEST(ZipCreate, FatalErrorsStopAndHandTheOutputBack) {
    TempDir dir;
    write_file(dir / "a.txt", "aaaa");
    write_file(dir / "big.bin", pseudo_random_bytes(9 * kMiB, 3));
    for (const char* name : {"a.txt", "big.bin"}) {
        SCOPED_TRACE(name);
        const std::vector<InputItem> inputs{file_item(dir / name, name, fs::file_size(dir / name))};
        ProgressContext progress;
        // Cancelling before the write starts makes the writer stop at its first cancellation
        // check.
        progress.cancel();
        Written w = write_archive(inputs, dir / "out.zip", {}, progress);
        ASSERT_FALSE(w.result);
        EXPECT_TRUE(w.result.error().error.is(ArchiveError::Kind::Cancelled)) << w.result.error().error.message();
        // The volume set comes back, so the pipeline can delete the file.
        ASSERT_EQ(w.result.error().volumes.volumes.size(), 1u);
        // The temporary output still exists after the failure. Cleaning it up falls to whoever
        // holds the returned volumes.
        EXPECT_TRUE(fs::exists(w.result.error().volumes.temp_path));
        // Cancellation is a fatal error, not a skipped-input issue, so the report stays empty.
        EXPECT_TRUE(w.report.skipped.empty());
        // Removing the temporary lets the next iteration reuse the same destination.
        fs::remove(w.result.error().volumes.temp_path);
    }
}

}  // namespace
}  // namespace varmo
