// Tests of streamed ZIP entries: flag bit 3, the streamed local header and
// the 24-byte descriptor around data from the parallel block compressor (or
// stored pieces), with and without WinZip AES, checked by 7zz, unzip,
// python's zipfile, bsdtar and our own reader; errors of the input stop the
// entry with the right error.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdlib>

#include "extract/extract_fixtures.h"
#include "formats/zip/zip_entry_writer.h"
#include "varmo/extract/engine.h"
#include "zip_test_support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using namespace ziptest;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

// `size` bytes repeating one pseudo-random text period, made on the fly.
class PatternReader final : public Reader {
public:
    // Keeps the period and the count of bytes still to give; `at_` is the offset within the period
    // where the next copy starts.
    PatternReader(std::uint64_t size, std::size_t period)
        : period_(testing::pseudo_random_bytes(period, 77, true)), left_(size) {}
    // Each pass copies the smallest of the room left in `buf`, the rest of the period and the
    // bytes left, so it can wrap the period several times in one call. Example: period 4, `at_` 3,
    // a 6-byte buffer and 10 left copy 1, then 4, then 1 byte, return 6 and leave 4. Once `left_`
    // is 0 it returns 0, which ends the input.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        std::size_t n = 0;
        while (n < buf.size() && left_ > 0) {
            const std::size_t k = static_cast<std::size_t>(
                std::min<std::uint64_t>({buf.size() - n, period_.size() - at_, left_}));
            std::copy_n(period_.begin() + static_cast<std::ptrdiff_t>(at_), k, buf.begin() + static_cast<std::ptrdiff_t>(n));
            n += k;
            // Wraps back to the start of the period once its last byte has been copied.
            at_ = (at_ + k) % period_.size();
            left_ -= k;
        }
        return n;
    }

private:
    Bytes period_;
    std::size_t at_ = 0;
    std::uint64_t left_;
};

// A reader that fails after some bytes.
class FailingReader final : public Reader {
public:
    // Gives `good` bytes of 'x' over as many reads as it takes, then fails.
    FailingReader(std::size_t good, IoError error) : good_(good), error_(std::move(error)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        // From here on every call returns the error and never 0, so the writer cannot mistake the
        // failure for end of input.
        if (good_ == 0) return error_;
        const std::size_t n = std::min(good_, buf.size());
        std::fill_n(buf.begin(), n, std::uint8_t{'x'});
        good_ -= n;
        return n;
    }

private:
    std::size_t good_;
    IoError error_;
};

// A fixed mtime keeps the headers the same from run to run; it fits a signed 32-bit value, so
// entries get the extended timestamp field.
InputItem named(std::string name) {
    InputItem i;
    i.archive_name = std::move(name);
    i.mtime = 1600000000;
    return i;
}

// One streamed entry: its archive name and the bytes its reader yields.
struct StreamedSpec {
    std::string name;
    Bytes data;
};

// An archive of streamed entries (and one small in-memory entry) in a file.
fs::path write_streamed_zip(const TempDir& dir, const std::string& file, const std::vector<StreamedSpec>& specs,
                            unsigned level, std::optional<std::string> password) {
    // Every spec goes through write_streamed_zip_entry from a SpanReader with two threads; finish
    // and into_inner must both succeed before the file on disk is complete.
    const fs::path out = dir / file;
    auto f = platform::File::create(out);
    EXPECT_TRUE(f);
    ZipWriter<platform::File> w(std::move(*f));
    ProgressContext progress;
    StreamedEntryOptions options;
    options.level = level;
    options.threads = 2;
    // The span views the bytes of this call's own `password` copy, which lives until the function
    // returns and so covers every entry.
    if (password) options.password = std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size());
    for (const StreamedSpec& s : specs) {
        SpanReader reader(s.data);
        auto r = write_streamed_zip_entry(w, zip_entry_header(named(s.name)), reader, options, progress);
        EXPECT_TRUE(r) << s.name << ": " << (r ? "" : r.error().message());
    }
    // One finished entry per spec, counted by the progress context.
    EXPECT_EQ(progress.done_entries.load(), specs.size());
    auto done = std::move(w).finish();
    EXPECT_TRUE(done);
    EXPECT_TRUE(std::move(*done).into_inner());
    return out;
}

void expect_extracted(const fs::path& root, const std::vector<StreamedSpec>& specs) {
    for (const StreamedSpec& s : specs) EXPECT_EQ(testing::read_bytes(root / s.name), s.data) << root / s.name;
}

// A 10-byte deflated entry, so the offsets of the local header, the descriptor and the central
// header can be computed by hand.
TEST(ZipStreamedEntry, RecordsAroundTheData) {
    TempDir dir;
    const std::vector<StreamedSpec> specs = {{"ten.txt", Bytes(10, 'z')}};
    const Bytes b = testing::read_bytes(write_streamed_zip(dir, "ten.zip", specs, 7, std::nullopt));
    const Opened z = open_zip(dir / "ten.zip");
    ASSERT_EQ(z.catalog.entries.size(), 1u);
    const ZipEntry& e = z.catalog.entries[0];
    // Bit 3 says CRC and sizes follow the data in a descriptor.
    EXPECT_EQ(e.flags & 0x0008, 0x0008);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.crc32, crc_of(specs[0].data));
    EXPECT_EQ(e.uncompressed_size, 10u);
    // Local header: version 45, zero CRC, all-ones sizes.
    EXPECT_EQ(b[4], 45);
    // Bytes 14 to 17 are the CRC; ORing them gives 0 only if all four are 0.
    EXPECT_EQ(b[14] | b[15] | b[16] | b[17], 0);
    // Bytes 18 to 21 are the compressed size; ANDing them gives 0xFF only if all four are 0xFF.
    EXPECT_EQ(b[18] & b[19] & b[20] & b[21], 0xFF);
    // The descriptor sits right before the central directory.
    const std::size_t desc = 30 + 7 + 20 + 9 + e.compressed_size;
    // The descriptor signature 0x08074b50 is stored little-endian, so 0x50 comes first and 0x08
    // last.
    EXPECT_EQ(b[desc], 0x50);
    EXPECT_EQ(b[desc + 3], 0x08);
    // 24 bytes on (signature, CRC, two 8-byte sizes) the central header's signature 0x02014b50
    // must start.
    EXPECT_EQ(b[desc + 24], 0x50);
    EXPECT_EQ(b[desc + 24 + 1], 0x4b);
    EXPECT_EQ(b[desc + 24 + 2], 0x01);
}

TEST(ZipStreamedEntry, ToolsReadLargeStoredAndEncryptedEntries) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("unzip");
    VARMO_REQUIRE_TOOL("bsdtar");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    const std::vector<StreamedSpec> specs = {
        {"big.txt", testing::pseudo_random_bytes((std::size_t{8} << 20) + 1, 21, true)},
        {"clip.mp4", testing::pseudo_random_bytes(1500000, 22, true)},  // stored: precompressed name
        {"noise.bin", testing::pseudo_random_bytes(1200000, 23)},
        {"empty.txt", {}},
    };
    struct Case {
        const char* label;
        unsigned level;
        std::optional<std::string> password;
    };
    // Level 0 gives stored entries; the AES case deflates at level 5 under a password containing a
    // space, which tests the shell quoting too.
    const Case cases[] = {{"deflated", 7, std::nullopt}, {"stored", 0, std::nullopt}, {"aes", 5, "pa55 word"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path zip = write_streamed_zip(dir, std::string(c.label) + ".zip", specs, c.level, c.password);
        const std::string q = shell_quote(zip.string());
        const Opened z = open_zip(zip);
        ASSERT_EQ(z.catalog.entries.size(), specs.size());
        // 99 marks the AES entries; without a password the level alone picks deflate (8) or store
        // (0).
        EXPECT_EQ(z.catalog.entries[0].method, c.password ? 99 : (c.level ? 8 : 0));
        // The .mp4 entry is expected to report aes_method 0 in all three cases.
        EXPECT_EQ(z.catalog.entries[1].aes_method, 0);
        std::vector<std::string> checks;
        std::vector<std::pair<std::string, std::string>> extractors;
        if (c.password) {
            const std::string pw = shell_quote(*c.password);
            // The leading `!` makes the shell succeed only when 7zz rejects the wrong password.
            checks = {"7zz t -p" + pw + " " + q, "! 7zz t -pnope " + q};
            // Only 7zz and bsdtar are asked to extract the encrypted archive.
            extractors = {{"7zz", "7zz x -y -p" + pw + " " + q}, {"bsdtar", "bsdtar --passphrase " + pw + " -xf " + q}};
        } else {
            checks = {"7zz t " + q, "unzip -t " + q,
                      "python3 -c \"import zipfile,sys; assert zipfile.ZipFile(sys.argv[1]).testzip() is None\" " + q};
            extractors = {{"7zz", "7zz x -y " + q}, {"unzip", "unzip -q " + q}, {"bsdtar", "bsdtar -xf " + q}};
        }
        for (const std::string& cmd : checks) {
            auto r = run_command(cmd);
            EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
        }
        for (const auto& [label, cmd] : extractors) {
            const fs::path dest = dir / (std::string(c.label) + "-" + label);
            fs::create_directories(dest);
            // Runs in `dest`, so each tool unpacks into its own folder.
            auto r = run_command(cmd, dest);
            ASSERT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
            expect_extracted(dest, specs);
        }
        ExtractOptions options;
        options.destination = dir / (std::string(c.label) + "-varmo");
        options.password = c.password;
        // Our own engine has to extract every case, the encrypted one with the password, and
        // report no issues.
        auto report = extract_archive(zip, options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        expect_extracted(options.destination, specs);
    }
}

// Both a cancellation and a plain read error must end the entry with the matching error kind,
// stored and deflated alike.
TEST(ZipStreamedEntry, InputErrorsStopTheEntry) {
    struct Case {
        const char* label;
        IoError error;
        ArchiveError::Kind kind;
    };
    const Case cases[] = {
        {"cancelled", cancelled_io_error(), ArchiveError::Kind::Cancelled},
        {"read error", IoError::from_errno(EIO), ArchiveError::Kind::Io},
    };
    for (const Case& c : cases) {
        for (unsigned level : {0u, 6u}) {
            SCOPED_TRACE(std::string(c.label) + " level " + std::to_string(level));
            auto sink = std::make_shared<Bytes>();
            ZipWriter<MemorySink> w{MemorySink(sink)};
            // 3 << 20 = 3145728 good bytes come before the error, so some data is already under
            // way when the read fails.
            FailingReader reader(3 << 20, c.error);
            ProgressContext progress;
            StreamedEntryOptions options;
            options.level = level;
            auto r = write_streamed_zip_entry(w, zip_entry_header(named("x.txt")), reader, options, progress);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.kind);
            // A failed entry leaves no record in the writer and is not counted as done.
            EXPECT_TRUE(w.entries().empty());
            EXPECT_EQ(progress.done_entries.load(), 0u);
        }
    }
}

// The 5 GiB entry of generated data: minutes of work, so it runs on request
// (VARMO_LARGE_TESTS=1), as the benchmarks do.
TEST(ZipStreamedEntry, FiveGiBGeneratedEntry) {
    // Skips unless the variable is set at all; its value is not checked.
    if (std::getenv("VARMO_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set VARMO_LARGE_TESTS=1 to run";
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("unzip");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // 5 << 30 = 5368709120 bytes, past 4 GiB, so the sizes need Zip64 fields.
    const std::uint64_t size = std::uint64_t{5} << 30;
    const fs::path zip = dir / "five.zip";
    {
        auto f = platform::File::create(zip);
        ASSERT_TRUE(f);
        ZipWriter<platform::File> w(std::move(*f));
        // A 1 MiB repeating period keeps memory small while the data still has to be compressed.
        PatternReader reader(size, 1 << 20);
        ProgressContext progress;
        StreamedEntryOptions options;
        options.level = 1;
        options.threads = 8;
        // Eight threads at level 1 keep the run time down for 5 GiB.
        ASSERT_TRUE(write_streamed_zip_entry(w, zip_entry_header(named("five.bin")), reader, options, progress));
        auto done = std::move(w).finish();
        ASSERT_TRUE(done);
        ASSERT_TRUE(std::move(*done).into_inner());
    }
    const Opened z = open_zip(zip);
    ASSERT_EQ(z.catalog.entries.size(), 1u);
    EXPECT_EQ(z.catalog.entries[0].uncompressed_size, size);
    const std::string q = shell_quote(zip.string());
    for (const std::string& cmd :
         {"7zz t " + q, "unzip -tq " + q,
          "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i=z.infolist()[0]; "
          "assert i.file_size==5<<30; assert z.testzip() is None\" " + q}) {
        auto r = run_command(cmd);
        EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
    }
}

}  // namespace
}  // namespace varmo
