// Inputs that change between gathering and reading, through the real
// writer of each format: a file replaced by a FIFO or by a link to an
// endless device, one that grew and one that shrank. The changes are made
// between gather_inputs and create_gathered, exactly where a writer's reads
// meet them, so no timing is involved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "create/gather.h"
#include "create/pipeline.h"
#include "formats/format.h"
#include "formats/sevenz/sevenz_create.h"
#include "varmo/catalog.h"
#include "varmo/create.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::pseudo_random_bytes;
using testing::read_bytes;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Above the size up to which every writer reads a file whole: the large
// files take the streamed path.
constexpr std::size_t kLarge = 9 * kMiB;

struct Format {
    const char* name;
    ArchiveFormat format;
    bool password = false;
};

const Format kFormats[] = {
    {"zip", ArchiveFormat::Zip},
    {"7z", ArchiveFormat::SevenZip},
    {"7z with a password", ArchiveFormat::SevenZip, true},
    {"tar", ArchiveFormat::Tar},
    {"tar.gz", ArchiveFormat::TarGz},
};

std::string extension(ArchiveFormat format) { return "." + std::string(format_key(format)); }

struct Made {
    Result<CreateReport> report;
    fs::path path;
};

// Gathers `in`, lets `change` alter the files, then writes the archive.
template <class Change>
Made create_changed(const fs::path& in, const fs::path& dest, const Format& f, Change change) {
    CreateReport report;
    auto items = gather_inputs(std::vector<fs::path>{in}, {}, report.skipped);
    EXPECT_TRUE(items);
    change();
    CreateOptions options;
    options.format = f.format;
    options.level = CompressionLevel::store();
    if (f.password) options.password = "secret";
    ProgressContext progress;
    const fs::path path = dest.string() + extension(f.format);
    return {create_gathered(format_handler(f.format).write, std::move(*items), dest, options, progress, {},
                            std::move(report)),
            path};
}

// Issues by file name.
std::map<std::string, Issue> issues_by_name(const CreateReport& report) {
    std::map<std::string, Issue> out;
    for (const Issue& i : report.skipped) out.emplace(fs::path(i.path).filename().string(), i);
    return out;
}

// Entry sizes by name, as our reader lists the archive.
std::map<std::string, std::uint64_t> entry_sizes(const fs::path& archive) {
    OpenOptions read;
    read.password = "secret";
    auto catalog = list_archive(archive, read);
    EXPECT_TRUE(catalog) << catalog.error().message();
    std::map<std::string, std::uint64_t> out;
    if (catalog)
        for (const auto& e : catalog->entries)
            if (!e.is_dir) out[fs::path(e.path).filename().string()] = e.size;
    return out;
}

void expect_7zz_test_passes(const fs::path& archive) {
    auto t = run_command("7zz t -psecret " + shell_quote(archive.string()));
    EXPECT_EQ(t.exit_code, 0) << t.output;
}

TEST(ChangingInputs, AFileThatBecameAFifoOrADeviceIsLeftOutUnopened) {
    VARMO_REQUIRE_TOOL("7zz");
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const fs::path in = dir / "in";
        write_file(in / "kept.txt", "kept\n");
        write_file(in / "pipe-small.txt", "small\n");
        write_file(in / "pipe-large.bin", pseudo_random_bytes(kLarge, 1));
        write_file(in / "zero-link.bin", pseudo_random_bytes(kLarge, 2));
        // Opening a FIFO for reading waits for a writer, and /dev/zero never
        // ends: either would hang the writer if it were opened and read.
        Made made = create_changed(in, dir / "out", f, [&] {
            for (const char* name : {"pipe-small.txt", "pipe-large.bin"}) {
                fs::remove(in / name);
                ASSERT_EQ(mkfifo((in / name).c_str(), 0600), 0);
            }
            fs::remove(in / "zero-link.bin");
            fs::create_symlink("/dev/zero", in / "zero-link.bin");
        });
        ASSERT_TRUE(made.report) << made.report.error().message();
        const auto issues = issues_by_name(*made.report);
        ASSERT_EQ(issues.size(), 3u);
        for (const char* name : {"pipe-small.txt", "pipe-large.bin"}) {
            ASSERT_TRUE(issues.count(name)) << name;
            EXPECT_EQ(issues.at(name).code, "io");
            EXPECT_NE(issues.at(name).message.find("not a regular file (a named pipe)"), std::string::npos)
                << issues.at(name).message;
        }
        ASSERT_TRUE(issues.count("zero-link.bin"));
        EXPECT_NE(issues.at("zero-link.bin").message.find("(a character device)"), std::string::npos);
        EXPECT_EQ(made.report->files, 1u);
        EXPECT_EQ(entry_sizes(made.path), (std::map<std::string, std::uint64_t>{{"kept.txt", 5}}));
        expect_7zz_test_passes(made.path);
    }
}

TEST(ChangingInputs, AFileThatGrewOrShrankIsReadNoFurtherThanGatheredAndReportedChanged) {
    VARMO_REQUIRE_TOOL("7zz");
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const fs::path in = dir / "in";
        const std::vector<std::uint8_t> large = pseudo_random_bytes(kLarge, 3);
        write_file(in / "same.txt", "same\n");
        write_file(in / "grew-small.txt", std::string(1000, 'g'));
        write_file(in / "shrank-small.txt", std::string(1000, 's'));
        write_file(in / "grew-large.bin", large);
        write_file(in / "shrank-large.bin", large);
        Made made = create_changed(in, dir / "out", f, [&] {
            write_file(in / "grew-small.txt", std::string(1500, 'g'));
            write_file(in / "shrank-small.txt", std::string(300, 's'));
            std::vector<std::uint8_t> longer = large;
            longer.resize(kLarge + kMiB, 'x');
            write_file(in / "grew-large.bin", longer);
            fs::resize_file(in / "shrank-large.bin", 5 * kMiB);
        });
        ASSERT_TRUE(made.report) << made.report.error().message();
        const auto issues = issues_by_name(*made.report);
        ASSERT_EQ(issues.size(), 4u);
        for (const auto& [name, issue] : issues) {
            EXPECT_EQ(issue.code, "changed") << name;
            const bool grew = name.rfind("grew", 0) == 0;
            EXPECT_NE(issue.message.find(grew ? "grew" : "shrank"), std::string::npos) << name << ": " << issue.message;
        }
        // A changed file still counts as archived.
        EXPECT_EQ(made.report->files, 5u);
        // Never more than the gathered size; a file that grew is cut there.
        const auto sizes = entry_sizes(made.path);
        EXPECT_EQ(sizes.at("same.txt"), 5u);
        EXPECT_EQ(sizes.at("grew-small.txt"), 1000u);
        EXPECT_EQ(sizes.at("grew-large.bin"), kLarge);
        EXPECT_LE(sizes.at("shrank-small.txt"), 1000u);
        EXPECT_LE(sizes.at("shrank-large.bin"), kLarge);
        expect_7zz_test_passes(made.path);
    }
}

// The 7z writer in batches of 256 KiB, with a change of the inputs after
// the first batch is written.
constexpr std::size_t kKiB = 1024;
const SevenZSizing kSmallBatches{64 * kKiB, 64 * kKiB, 1 << 20, 2, 256 * kKiB};
std::function<void()> g_after_first_batch;

WriterResult small_batch_7z(std::span<const InputItem> items, MultiVolumeWriter out, const CreateOptions& options,
                            ProgressContext& progress, CreateReport& report) {
    bool first = true;
    return create_7z_parallel(items, std::move(out), options, progress, report, &kSmallBatches, [&] {
        if (std::exchange(first, false) && g_after_first_batch) g_after_first_batch();
    });
}

// A file spread over several batches is read through the descriptor its
// first batch opened: whatever the name stands for later, the entry holds
// the bytes of that one file, whose first part is already in the block.
TEST(ChangingInputs, A7zFileReplacedAfterItsFirstBatchIsArchivedAsOpened) {
    VARMO_REQUIRE_TOOL("7zz");
    const struct {
        const char* name;
        bool fifo;
        bool text;  // compressible: an LZMA2 block; else a stored one
    } cases[] = {
        {"FIFO, LZMA2 block", true, true},
        {"FIFO, stored block", true, false},
        {"another file, LZMA2 block", false, true},
        {"another file, stored block", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path in = dir / "in";
        const std::vector<std::uint8_t> original = pseudo_random_bytes(kMiB, 4, c.text);
        write_file(in / "big.bin", original);
        CreateReport report;
        auto items = gather_inputs(std::vector<fs::path>{in}, {}, report.skipped);
        ASSERT_TRUE(items);
        g_after_first_batch = [&] {
            fs::remove(in / "big.bin");
            if (c.fifo)
                ASSERT_EQ(mkfifo((in / "big.bin").c_str(), 0600), 0);
            else
                write_file(in / "big.bin", pseudo_random_bytes(2 * kMiB, 5, c.text));
        };
        CreateOptions options;
        options.format = ArchiveFormat::SevenZip;
        ProgressContext progress;
        auto made = create_gathered(small_batch_7z, std::move(*items), dir / "out", options, progress, {},
                                    std::move(report));
        g_after_first_batch = nullptr;
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_TRUE(made->skipped.empty()) << made->skipped.front().message;
        EXPECT_EQ(made->files, 1u);
        expect_7zz_test_passes(dir / "out.7z");
        auto x = run_command("7zz x -o" + shell_quote((dir / "x").string()) + " " +
                             shell_quote((dir / "out.7z").string()));
        ASSERT_EQ(x.exit_code, 0) << x.output;
        EXPECT_TRUE(read_bytes(dir / "x" / "in" / "big.bin") == original);
    }
}

}  // namespace
}  // namespace varmo
