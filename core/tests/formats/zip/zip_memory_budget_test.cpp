// Tests of the in-memory budget of an operation: leases add up and end, and
// ZIP entries the budget cannot hold take the streaming path with the same
// result.
#include "extract/memory_budget.h"

#include <gtest/gtest.h>

#include <map>

#include "extract/destination.h"
#include "extract/output.h"
#include "formats/zip/zip_jobs.h"
#include "formats/zip/zip_password.h"
#include "varmo/testing/support.h"
#include "zip_test_support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;
using namespace ziptest;

TEST(MemoryBudget, LeasesAddUpAndReturnTheirBytes) {
    MemoryBudget budget(100);
    // Taking 60 of a 100-byte budget leaves 40, so the 41-byte request below is refused. The lease
    // stays in the optional and holds its 60 bytes until the optional is reset.
    std::optional<MemoryBudget::Lease> first = budget.try_take(60);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget.try_take(41));
    {
        auto second = budget.try_take(40);
        ASSERT_TRUE(second);
        // 60 + 40 reaches the limit exactly. Leaving this block destroys the second lease, which
        // gives its 40 bytes back.
        EXPECT_EQ(budget.in_use(), 100u);
    }
    // Resetting the optional ends the first lease, so in_use drops to 0 and a single lease of the
    // whole 100 bytes fits again.
    first.reset();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_TRUE(budget.try_take(100));
    EXPECT_FALSE(budget.try_take(101));
    // A request of the largest 64-bit value must be refused outright. Added to what is in use, it
    // would otherwise wrap around to a small number.
    EXPECT_FALSE(budget.try_take(~std::uint64_t{0}));
    // Whatever default the platform picks, it stays positive and never exceeds kInMemoryBudget.
    EXPECT_LE(default_in_memory_budget(), kInMemoryBudget);
    EXPECT_GT(default_in_memory_budget(), 0u);
}

TEST(MemoryBudget, ZipEntriesOutsideTheBudgetStreamWithTheSameResult) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // The sizes 300000 + 70000 + 0 give the 370000 bytes the test pass must count below.
    const std::map<std::string, Bytes> files = {
        {"text.txt", testing::pseudo_random_bytes(300000, 3, true)},
        {"noise.bin", testing::pseudo_random_bytes(70000, 4)},
        {"empty.txt", Bytes{}},
    };
    for (const auto& [name, data] : files) write_file(dir / "src" / name, data);
    // The script stores names ending in .bin and deflates the rest, so both methods go through the
    // budget.
    write_file(dir / "make.py",
               "import sys, zipfile, os\n"
               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
               "    for n in sorted(os.listdir(sys.argv[2])):\n"
               "        kind = zipfile.ZIP_STORED if n.endswith('.bin') else zipfile.ZIP_DEFLATED\n"
               "        z.write(os.path.join(sys.argv[2], n), n, compress_type=kind)\n");
    auto made = run_command("python3 " + shell_quote((dir / "make.py").string()) + " " +
                            shell_quote((dir / "a.zip").string()) + " " + shell_quote((dir / "src").string()));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const Opened z = open_zip(dir / "a.zip");

    // A limit of 0 lets nothing into memory. 100000 lies between the 70000- and 300000-byte files.
    // kInMemoryBudget is the full default. Every limit must give the same bytes.
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{100000}, kInMemoryBudget}) {
        SCOPED_TRACE(limit);
        ZipReadContext zip(std::nullopt, z.source, z.catalog.entries, limit);
        ExtractOptions options;
        // Each limit writes to its own folder, so one pass cannot leave files that a later pass
        // then reads back.
        options.destination = dir / ("out" + std::to_string(limit));
        options.copy_zone_identifier = false;
        auto ctx = prepare_destination(options, ProgressContext::create(), dir / "a.zip");
        ASSERT_TRUE(ctx);
        for (const ZipEntry& e : z.catalog.entries)
            ASSERT_TRUE(extract_zip_entry(zip, **ctx, e, options.destination / e.name));
        // Once every entry is written, all leases must have ended; a lease kept by a finished
        // entry would show here.
        EXPECT_EQ(zip.in_memory.in_use(), 0u);
        auto report = apply_directory_times(std::move(*ctx));
        EXPECT_TRUE(report.issues.empty());
        for (const auto& [name, data] : files) EXPECT_EQ(read_bytes(options.destination / name), data) << name;

        auto progress = ProgressContext::create();
        ZipTestEnvironment env(*progress, zip);
        for (const ZipEntry& e : z.catalog.entries) ASSERT_TRUE(test_zip_entry(env, e));
        EXPECT_TRUE(env.issues.take().empty());
        // The test path counts every decoded byte: 300000 + 70000 + 0 = 370000, whatever the
        // limit.
        EXPECT_EQ(env.byte_total.load(), 370000u);
    }
}

}  // namespace
}  // namespace varmo
