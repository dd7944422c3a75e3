// Tests of output planning: hostile names, name claiming and numbered
// renaming, every overwrite policy, Ask with its remembered answer, smart
// prefixes, folders, and extraction of a TAR archive whose links try to lead
// writes out of the destination.
#include "extract/planning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <fmt/format.h>
#include <set>
#include <thread>

#include "extract/destination.h"
#include "extract/output.h"
#include "extract/selection.h"
#include "names/names.h"
#include "varmo/platform/fs.h"
#include "varmo/platform/naming.h"
#include "varmo/source.h"
#include "formats/tar/tar_reader.h"
#include "formats/zip/zip_catalog.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Copies each character of s as one byte, so the sizes used below equal the string lengths.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// An extraction into <tmp>/out. With `prefill` the destination holds a file
// at the start, so planning looks at what exists; `files` are put there too.
struct Planning {
    TempDir dir;
    ExtractOptions options;
    // The same progress object goes to prepare_destination, so the counters checked here are the
    // ones planning updates.
    std::shared_ptr<ProgressContext> progress = ProgressContext::create();
    std::unique_ptr<ExtractContext> ctx;
    // Built after dir, from which it is derived.
    fs::path out = dir / "out";

    // configure runs before prepare_destination, so the options it sets (strip_prefix, only,
    // keep_times) are in place when the context is made. Other options are changed on p.options
    // afterwards.
    explicit Planning(bool prefill, std::vector<std::pair<std::string, std::string>> files = {},
                      void (*configure)(ExtractOptions&) = nullptr) {
        if (prefill) write_file(out / ".keep", "");
        for (const auto& [name, content] : files) write_file(out / name, content);
        options.destination = out;
        options.copy_zone_identifier = false;
        if (configure) configure(options);
        auto made = prepare_destination(options, progress, dir / "a.zip");
        EXPECT_TRUE(made);
        ctx = std::move(made).value();
    }

    // Calls plan_output with the given name, size, time and folder flag, always passing false as
    // the argument after is_dir. stored is passed as given; the hostile-name test hands it the raw
    // name.
    Result<std::optional<fs::path>> plan(std::string_view name, std::uint64_t size = 0,
                                         std::optional<std::int64_t> time = std::nullopt, bool is_dir = false,
                                         std::string_view stored = {}) {
        return ctx->plan_output(name, size, time, is_dir, false, stored);
    }
    // Plans a file entry and expects a target.
    fs::path target(std::string_view name, std::uint64_t size = 0, std::optional<std::int64_t> time = std::nullopt) {
        auto planned = plan(name, size, time);
        EXPECT_TRUE(planned) << name;
        EXPECT_TRUE(planned && *planned) << name << " was not planned";
        return planned && *planned ? **planned : fs::path();
    }
    // Plans a file entry and expects nothing to write.
    void nothing(std::string_view name, std::uint64_t size = 0, std::optional<std::int64_t> time = std::nullopt) {
        auto planned = plan(name, size, time);
        ASSERT_TRUE(planned) << name;
        EXPECT_FALSE(*planned) << name << " planned as " << **planned;
    }
    // A copy of the report taken under its lock.
    ExtractReport report() {
        return ctx->report.with([](const ExtractReport& r) { return r; });
    }
};

// Sets the modification time in seconds, and stops the test if that fails.
void set_mtime(const fs::path& p, std::int64_t t) { ASSERT_TRUE(platform::set_modified_time(p, t)); }

// Every path below `root`, and whether any of them is a symbolic link.
std::set<std::string> tree_of(const fs::path& root, bool* has_link = nullptr) {
    std::set<std::string> names;
    if (has_link) *has_link = false;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        names.insert(fs::relative(e.path(), root).generic_string());
        if (has_link && e.is_symlink()) *has_link = true;
    }
    return names;
}

// Compares paths by text alone: the relative path must be non-empty, must not start with "..", and
// must not be absolute. out/a/b gives "a/b" and passes, out/../x gives "../x" and fails, and out
// itself gives "." and passes.
bool lies_below(const fs::path& p, const fs::path& folder) {
    const fs::path rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// ---- Hostile names ----------------------------------------------------------

enum class Outcome { Planned, Fixed, Unsafe, Empty };

// How one stored name is planned under Windows names and under Linux names.
struct HostileName {
    std::string raw;       // as stored in an archive (readers normalise it)
    // Expected under forced Windows name rules. Planned keeps the name; Fixed plans a changed name
    // and lists the entry; Unsafe plans nothing and lists the entry as unsafe; Empty finds nothing
    // left of the name.
    Outcome windows;
    std::string windows_relative;  // the target below the destination, when planned
    Outcome on_linux;
    std::string linux_relative;
};

TEST(PlanOutput, HostileNamesNeverLeaveTheDestination) {
    using enum Outcome;
    // A ".." component makes a name unsafe even when it resolves to the destination itself, as
    // "a/.." does, while "./." only comes to nothing.
    const std::vector<HostileName> table = {
        {"../evil.txt", Unsafe, "", Unsafe, ""},
        {"..\\evil.txt", Unsafe, "", Unsafe, ""},
        {"a/../../evil.txt", Unsafe, "", Unsafe, ""},
        {"a/..", Unsafe, "", Unsafe, ""},
        // Windows reads these as ".."; elsewhere they are names like any.
        {"...", Unsafe, "", Planned, "..."},
        {"a/...../b", Unsafe, "", Planned, "a/...../b"},
        {"x/.. /y", Unsafe, "", Planned, "x/.. /y"},
        {"C:..\\evil.txt", Fixed, "C___/evil.txt", Planned, "C:../evil.txt"},  // 'C:..' is no drive prefix
        {"/", Empty, "", Empty, ""},
        {"C:", Empty, "", Empty, ""},
        {"./.", Empty, "", Empty, ""},
        {"/.", Empty, "", Empty, ""},
        {"/etc/passwd", Fixed, "etc/passwd", Fixed, "etc/passwd"},
        {"C:\\Windows\\win.ini", Fixed, "Windows/win.ini", Fixed, "Windows/win.ini"},
        {"\\\\server\\share\\x.txt", Fixed, "server/share/x.txt", Fixed, "server/share/x.txt"},
        {"aux.txt", Fixed, "_aux.txt", Planned, "aux.txt"},
        {"dir/CON", Fixed, "dir/_CON", Planned, "dir/CON"},
        {"lpt1.log", Fixed, "_lpt1.log", Planned, "lpt1.log"},
        {"name. ", Fixed, "name__", Planned, "name. "},
        {"trail./x", Fixed, "trail_/x", Planned, "trail./x"},
        {"a<b>|c?.txt", Fixed, "a_b__c_.txt", Planned, "a<b>|c?.txt"},
        {"./plain/./file.txt", Planned, "plain/file.txt", Planned, "plain/file.txt"},
        {"..foo/bar..", Fixed, "..foo/bar__", Planned, "..foo/bar.."},
        {"..foo/x", Planned, "..foo/x", Planned, "..foo/x"},
        {"ctl\x01/bidi\xE2\x80\xAEtxt.exe", Fixed, "ctl_/bidi_txt.exe", Fixed, "ctl_/bidi_txt.exe"},
    };
    // Every row is checked under both name rules, with the destination both empty and prefilled.
    for (bool windows : {true, false}) {
        std::optional<platform::ScopedWindowsNaming> forced;
        // Windows rules are forced only while forced holds a value, that is, for one pass of this
        // loop.
        if (windows) forced.emplace();
        for (bool prefill : {false, true}) {
            SCOPED_TRACE(fmt::format("windows names {}, prefilled {}", windows, prefill));
            // A fresh destination for each combination, so names claimed in one pass do not get
            // numbered in the next.
            Planning p(prefill);
            std::vector<std::string> unsafe;
            std::vector<std::string> fixed;
            unsigned empties = 0;
            for (const auto& row : table) {
                // Normalised as a reader would before planning, while the raw spelling goes along
                // as stored.
                const std::string name = normalize_entry_name(row.raw);
                const Outcome outcome = windows ? row.windows : row.on_linux;
                const std::string& relative = windows ? row.windows_relative : row.linux_relative;
                SCOPED_TRACE(row.raw);
                auto planned = p.plan(name, 4, std::nullopt, false, row.raw);
                ASSERT_TRUE(planned);
                if (outcome == Unsafe) {
                    EXPECT_FALSE(*planned) << **planned;
                    // Unsafe entries are listed under their normal form.
                    unsafe.push_back(name);
                    continue;
                }
                if (outcome == Empty) {
                    // A file whose name comes to nothing keeps its data under
                    // the made-up name, numbered apart; a folder so named is
                    // the destination itself.
                    ASSERT_TRUE(*planned);
                    ++empties;
                    // The first empty name takes "unnamed", the next "unnamed (2)", then "unnamed
                    // (3)" and so on, because each earlier one is claimed and written before the
                    // next is planned.
                    const std::string made_up = empties == 1 ? "unnamed" : fmt::format("unnamed ({})", empties);
                    EXPECT_EQ(**planned, p.out / made_up);
                    fixed.push_back(row.raw);  // as spelt: its normal form says nothing
                    // The same name as a folder entry plans nothing, since it stands for the
                    // destination.
                    auto folder = p.plan(name, 0, std::nullopt, true);
                    ASSERT_TRUE(folder);
                    EXPECT_FALSE(*folder);
                    // Each planned file is written so that later rows meet it on disk.
                    ASSERT_TRUE(write_entry_file(*p.ctx, name, **planned, std::nullopt, bytes_of("data")));
                    continue;
                }
                ASSERT_TRUE(*planned);
                EXPECT_EQ(**planned, p.out / relative);
                // Every planned target must lie below the destination.
                EXPECT_TRUE(lies_below(**planned, p.out));
                if (outcome == Fixed) fixed.push_back(name);
                ASSERT_TRUE(write_entry_file(*p.ctx, name, **planned, std::nullopt, bytes_of("data")));
            }
            const ExtractReport r = p.report();
            EXPECT_EQ(r.unsafe_paths, unsafe);
            EXPECT_EQ(r.fixed_names, fixed);
            EXPECT_TRUE(r.issues.empty());
            // Four rows come out Empty, so 3 of their names are numbered.
            EXPECT_EQ(r.renamed, empties - 1);  // the made-up names after the first
            // Nothing but the destination appeared in the temporary folder.
            EXPECT_EQ(tree_of(p.dir.path()).count("evil.txt"), 0u);
            // The temporary folder holds out and nothing else; no row's file reached the level
            // above the destination.
            for (const auto& e : fs::directory_iterator(p.dir.path())) EXPECT_EQ(e.path(), p.out);
        }
    }
}

TEST(PlanOutput, UnsafeNameIsListedAndReservedNameIsRepaired) {
    platform::ScopedWindowsNaming forced;
    Planning p(false);
    p.nothing("../evil.txt");
    // Under Windows rules the reserved device name takes a leading underscore.
    const fs::path aux = p.target("aux.txt");
    EXPECT_EQ(aux, p.out / "_aux.txt");
    ASSERT_TRUE(write_entry_file(*p.ctx, "aux.txt", aux, std::nullopt, bytes_of("x")));
    EXPECT_EQ(read_file(p.out / "_aux.txt"), "x");
    EXPECT_FALSE(fs::exists(p.dir / "evil.txt"));
    const ExtractReport r = p.report();
    // The report lists the refused entry and the changed entry under their stored names.
    EXPECT_EQ(r.unsafe_paths, (std::vector<std::string>{"../evil.txt"}));
    EXPECT_EQ(r.fixed_names, (std::vector<std::string>{"aux.txt"}));
}

TEST(PlanOutput, LongNamesAreCutToWhatTheFileSystemHolds) {
    // 200 Hangul syllables: 200 UTF-16 units, 600 bytes.
    std::string hangul;
    // Each syllable is three bytes in UTF-8.
    for (int i = 0; i < 200; ++i) hangul += "\xED\x95\x9C";
    const std::string name = "dir/" + hangul + ".txt";
    // 83 syllables plus ".txt" make 249 + 4 = 253 bytes, while 84 would make 256. The cut keeps
    // whole characters and stays within the 255 bytes a byte-counting Linux file system holds in
    // one name.
    const fs::path cut = fs::path("dir") / (hangul.substr(0, 83 * 3) + ".txt");
    // Forcing Windows rules does not change the unit; length is still counted in bytes of the real
    // file system.
    for (bool windows : {false, true}) {
        std::optional<platform::ScopedWindowsNaming> forced;
        if (windows) forced.emplace();
        Planning p(true);
        ASSERT_EQ(p.ctx->naming.length_unit, platform::NameLengthUnit::Bytes) << "the tests expect a Linux file system";
        const fs::path first = p.target(name);
        EXPECT_EQ(first, p.out / cut);
        ASSERT_TRUE(write_entry_file(*p.ctx, name, first, std::nullopt, bytes_of("one")));
        // The same name again: its number still fits.
        const fs::path second = p.target(name);
        EXPECT_EQ(second, p.out / "dir" / (hangul.substr(0, 82 * 3) + " (2).txt"));
        ASSERT_TRUE(write_entry_file(*p.ctx, name, second, std::nullopt, bytes_of("two")));
        EXPECT_EQ(read_file(p.out / cut), "one");
        const ExtractReport r = p.report();
        // Both cut names are listed as changed, each under the entry name.
        EXPECT_EQ(r.fixed_names, (std::vector<std::string>{name, name}));
        // Only the second one counts as renamed.
        EXPECT_EQ(r.renamed, 1u);
        EXPECT_TRUE(r.issues.empty());
    }
}

// ---- Claiming and renaming --------------------------------------------------

TEST(PlanOutput, CaseAndNormalisationCollisionsGetNumberedNames) {
    platform::ScopedWindowsNaming forced;
    Planning p(false);
    // Under Windows rules, names that differ only in case collide.
    EXPECT_EQ(p.target("Docs/Read.me"), p.out / "Docs" / "Read.me");
    const fs::path second = p.target("docs/read.ME");
    // The number goes before the last extension, and the entry's own spelling of the folder,
    // "docs", is kept in the path.
    EXPECT_EQ(second, p.out / "docs" / "read (2).ME");

    // Readers hand names over in NFC, so a decomposed spelling collides with
    // the composed one.
    const std::string composed = decode_entry_name_lossy(std::string_view("caf\xC3\xA9.txt"));
    const std::string decomposed = decode_entry_name_lossy(std::string_view("cafe\xCC\x81.txt"));
    EXPECT_EQ(p.target(composed), p.out / "caf\xC3\xA9.txt");
    // The decoder returns the decomposed spelling composed, so it collides and takes the second
    // number.
    EXPECT_EQ(p.target(decomposed), p.out / "caf\xC3\xA9 (2).txt");
    // Full Unicode case folding: Greek capital and small sigma.
    EXPECT_EQ(p.target("\xCE\xA3.txt"), p.out / "\xCE\xA3.txt");
    EXPECT_EQ(p.target("\xCF\x83.txt"), p.out / "\xCF\x83 (2).txt");

    const ExtractReport r = p.report();
    // Three collisions: the case variant, the decomposed name and the small sigma.
    EXPECT_EQ(r.renamed, 3u);
    ASSERT_EQ(r.renamed_paths.size(), 3u);
    // Each renamed entry is listed with its name and the path it got.
    EXPECT_EQ(r.renamed_paths[0], (RenamedPath{"docs/read.ME", p.out / "docs" / "read (2).ME"}));
    EXPECT_EQ(r.renamed_paths[1].entry, decomposed);
}

TEST(PlanOutput, LinuxNamesCollideOnlyWhenEqualAfterNfc) {
    Planning p(false);
    // A Linux file system's default rules, with no Windows names.
    ASSERT_FALSE(p.ctx->naming.windows_names) << "the tests expect a Linux file system";
    EXPECT_EQ(p.target("Docs/Read.me"), p.out / "Docs" / "Read.me");
    // Case alone keeps names apart here.
    EXPECT_EQ(p.target("docs/read.ME"), p.out / "docs" / "read.ME");
    EXPECT_EQ(p.target("README"), p.out / "README");
    EXPECT_EQ(p.target("readme"), p.out / "readme");
    EXPECT_EQ(p.target("\xCE\xA3.txt"), p.out / "\xCE\xA3.txt");
    EXPECT_EQ(p.target("\xCF\x83.txt"), p.out / "\xCF\x83.txt");
    const std::string composed = decode_entry_name_lossy(std::string_view("caf\xC3\xA9.txt"));
    const std::string decomposed = decode_entry_name_lossy(std::string_view("cafe\xCC\x81.txt"));
    EXPECT_EQ(p.target(composed), p.out / "caf\xC3\xA9.txt");
    EXPECT_EQ(p.target(decomposed), p.out / "caf\xC3\xA9 (2).txt");
    // The first "readme" of this run claimed the name, so the repeat is numbered.
    EXPECT_EQ(p.target("readme"), p.out / "readme (2)");

    const ExtractReport r = p.report();
    EXPECT_EQ(r.renamed, 2u);
    ASSERT_EQ(r.renamed_paths.size(), 2u);
    EXPECT_EQ(r.renamed_paths[0].entry, decomposed);
    // Numbering after a collision does not list the name as changed.
    EXPECT_TRUE(r.fixed_names.empty());
}

TEST(PlanOutput, RenameNumbersPastClaimedAndExistingNames) {
    struct Row {
        std::string name, windows, on_linux;
    };
    // With the default options, an existing file makes an entry take the next free number, and the
    // search passes over names claimed in this run as well as files found on disk.
    const std::vector<Row> rows = {
        // An earlier entry holds the name 'data (2).tar.gz'.
        {"data (2).tar.gz", "data (2).tar.gz", "data (2).tar.gz"},
        {"data.tar.gz", "data (3).tar.gz", "data (3).tar.gz"},
        // Claimed (2) and (3), existing (4): the next one is (5).
        {"data.tar.gz", "data (5).tar.gz", "data (5).tar.gz"},
        // Windows claims ignore case; the disk lookup does not (two files on
        // Linux), so (4) is free for the capitals.
        // ((4) stays held by the entry above, which the policy moved on.)
        {"DATA.TAR.GZ", "DATA (6).TAR.GZ", "DATA.TAR.GZ"},
        {"noext", "noext", "noext"},
        {"NoExt", "NoExt (2)", "NoExt"},
        {".profile", ".profile", ".profile"},
        {".Profile", ".Profile (2)", ".Profile"},
        {".profile", ".profile (3)", ".profile (2)"},
    };
    for (bool windows : {true, false}) {
        SCOPED_TRACE(windows ? "windows names" : "linux names");
        std::optional<platform::ScopedWindowsNaming> forced;
        if (windows) forced.emplace();
        // "data.tar.gz" and "data (4).tar.gz" are on disk before planning starts.
        Planning p(true, {{"data.tar.gz", "old"}, {"data (4).tar.gz", "old"}});
        std::uint64_t renamed = 0;
        for (const Row& row : rows) {
            const std::string& expected = windows ? row.windows : row.on_linux;
            EXPECT_EQ(p.target(row.name), p.out / expected) << row.name;
            // Each row whose target differs from its name counts as one rename.
            if (expected != row.name) ++renamed;
        }
        EXPECT_EQ(p.report().renamed, renamed);
    }
}

TEST(PlanOutput, NumberingStopsAt999999AndThenLeavesTheEntryOut) {
    // Claiming a million names takes long; the search's resume point says
    // instead that every number below 999999 is handed out already.
    platform::ScopedWindowsNaming forced;
    for (bool last_claimed : {false, true}) {
        Planning p(false);
        EXPECT_EQ(p.target("f"), p.out / "f");
        // rename_hints is written while the claimed_names lock is held, the same lock the insert
        // needs.
        p.ctx->claimed_names.with([&](NameKeySet& set) {
            // The hint for "F" makes the number search resume at kMaxRenameNumber.
            p.ctx->rename_hints[(p.out / "F").native()] = kMaxRenameNumber;
            // Under Windows rules the key ignores case, so this claim also covers "F (999999)".
            if (last_claimed) set.insert(output_path_key(p.out / "f (999999)", p.ctx->naming));
        });
        if (!last_claimed) {
            // Without that claim, the search resumes at the last number and finds it free.
            EXPECT_EQ(p.target("F"), p.out / "F (999999)");
            continue;
        }
        // With the name and its last number both taken, planning still succeeds but plans nothing,
        // records an "io" issue naming the limit, and counts no rename.
        p.nothing("F");  // the name and all its numbers are handed out
        const ExtractReport r = p.report();
        ASSERT_EQ(r.issues.size(), 1u);
        EXPECT_EQ(r.issues[0].path, "F");
        EXPECT_EQ(r.issues[0].code, "io");
        EXPECT_NE(r.issues[0].message.find("999999"), std::string::npos) << r.issues[0].message;
        EXPECT_EQ(r.renamed, 0u);
    }
}

TEST(PlanOutput, ManyEntriesOfOneNameAreNumberedInOrder) {
    // The n-th entry of the same name gets "x (n).txt" from the second on, in planning order.
    Planning p(false);
    for (int n = 1; n <= 3000; ++n)
        EXPECT_EQ(p.target("x.txt"), p.out / (n == 1 ? std::string("x.txt") : fmt::format("x ({}).txt", n)));
    // All but the first are renamed: 2999.
    EXPECT_EQ(p.report().renamed, 2999u);
}

TEST(PlanOutput, ConcurrentPlanningNeverHandsOutOneNameTwice) {
    platform::ScopedWindowsNaming forced;
    Planning p(true, {{"same.txt", "old"}});
    // 8 × 40 = 320 plans run at the same time.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    std::vector<std::vector<fs::path>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Even calls use "SAME.txt" and odd ones "same.txt"; under Windows rules they are
                // one name.
                auto planned = p.ctx->plan_output(i % 2 ? "same.txt" : "SAME.txt", 1, std::nullopt, false, false);
                if (planned && *planned) got[t].push_back(**planned);
            }
        });
    for (auto& t : threads) t.join();
    std::set<std::string> keys;
    std::size_t total = 0;
    for (const auto& list : got)
        for (const auto& path : list) {
            keys.insert(output_path_key(path, p.ctx->naming));
            ++total;
        }
    EXPECT_EQ(total, std::size_t{kThreads * kPerThread});
    // There are as many distinct keys as targets, so no two plans got the same name.
    EXPECT_EQ(keys.size(), total);
    // One entry got the name itself: "SAME.txt" (on Linux not the existing
    // "same.txt"); every other one a number.
    EXPECT_EQ(keys.count(output_path_key(p.out / "same.txt", p.ctx->naming)), 1u);
    EXPECT_EQ(p.report().renamed, total - 1);
}

// ---- Overwrite policies ------------------------------------------------------

constexpr std::int64_t kExistingTime = 1600000000;

struct PolicyCase {
    OverwritePolicy policy;
    // No value stands for an entry without a time.
    std::optional<std::int64_t> entry_time;
    std::string expected;  // relative target, or "" for skipped
};

TEST(PlanOutput, OverwritePoliciesOnAnExistingFile) {
    // Newer writes only for a strictly newer entry; equal, older and unknown times are skipped.
    // Ask with no callback numbers the name as Rename does.
    const std::vector<PolicyCase> cases = {
        {OverwritePolicy::Overwrite, std::nullopt, "a.txt"},
        {OverwritePolicy::Skip, kExistingTime + 1, ""},
        {OverwritePolicy::Rename, std::nullopt, "a (2).txt"},
        {OverwritePolicy::Newer, kExistingTime + 1, "a.txt"},
        {OverwritePolicy::Newer, kExistingTime, ""},
        {OverwritePolicy::Newer, kExistingTime - 1, ""},
        {OverwritePolicy::Newer, std::nullopt, ""},
        {OverwritePolicy::Ask, std::nullopt, "a (2).txt"},  // no callback: as Rename
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("policy {} time {}", static_cast<int>(c.policy), c.entry_time.value_or(-1)));
        // A fresh destination for each case, with "a.txt" dated kExistingTime.
        Planning p(true, {{"a.txt", "old"}});
        set_mtime(p.out / "a.txt", kExistingTime);
        p.options.overwrite = c.policy;
        // A size of 1000, so a skip shows in progress.
        auto planned = p.plan("a.txt", 1000, c.entry_time);
        ASSERT_TRUE(planned);
        const ExtractReport r = p.report();
        if (c.expected.empty()) {
            EXPECT_FALSE(*planned);
            // A skip counts the entry and adds its whole size to done_bytes, so progress still
            // reaches the total. A planned entry adds nothing at planning time.
            EXPECT_EQ(r.skipped, 1u);
            EXPECT_EQ(p.progress->done_bytes.load(), 1000u);
        } else {
            ASSERT_TRUE(*planned);
            EXPECT_EQ(**planned, p.out / c.expected);
            EXPECT_EQ(r.skipped, 0u);
            // Only a numbered target counts as renamed.
            EXPECT_EQ(r.renamed, c.expected == "a.txt" ? 0u : 1u);
            EXPECT_EQ(p.progress->done_bytes.load(), 0u);
        }
        EXPECT_EQ(read_file(p.out / "a.txt"), "old");  // planning writes nothing
    }
}

TEST(PlanOutput, AnExistingFolderTakesANumberedNameUnderEveryPolicy) {
    // Every policy is tried, Ask included.
    for (auto policy : {OverwritePolicy::Overwrite, OverwritePolicy::Skip, OverwritePolicy::Rename,
                        OverwritePolicy::Newer, OverwritePolicy::Ask}) {
        Planning p(true, {{"x/inside", "keep"}});
        p.options.overwrite = policy;
        int asked = 0;
        // Would answer Overwrite if asked; the count shows it never is.
        p.options.ask = [&](const AskRequest&) {
            ++asked;
            return AskAnswer{OverwriteDecision::Overwrite, false};
        };
        // A file entry named like the existing folder "x" goes to "x (2)" whatever the policy,
        // even with a newer time.
        const fs::path t = p.target("x", 3, kExistingTime * 2);
        EXPECT_EQ(t, p.out / "x (2)");
        EXPECT_EQ(asked, 0);
        ASSERT_TRUE(write_entry_file(*p.ctx, "x", t, std::nullopt, bytes_of("new")));
        // The folder and its content stay.
        EXPECT_EQ(read_file(p.out / "x" / "inside"), "keep");
        // The file went elsewhere, so the folder still takes entries.
        EXPECT_EQ(p.target("x/more"), p.out / "x" / "more");
    }
}

TEST(PlanOutput, AnExistingLinkIsReplacedNotFollowed) {
    Planning p(true);
    // The victim lies outside the destination, and links to it and to its folder are placed in
    // out.
    write_file(p.dir / "outside" / "victim.txt", "precious");
    fs::create_symlink(p.dir / "outside" / "victim.txt", p.out / "file.txt");
    fs::create_symlink(p.dir / "outside", p.out / "folder");
    // Overwrite, so the links themselves are the targets.
    p.options.overwrite = OverwritePolicy::Overwrite;

    const fs::path file = p.target("file.txt");
    EXPECT_EQ(file, p.out / "file.txt");
    ASSERT_TRUE(write_entry_file(*p.ctx, "file.txt", file, std::nullopt, bytes_of("entry")));
    // A link to a folder is no folder: the policy applies to the link itself.
    const fs::path folder = p.target("folder");
    EXPECT_EQ(folder, p.out / "folder");
    ASSERT_TRUE(write_entry_file(*p.ctx, "folder", folder, std::nullopt, bytes_of("entry")));

    // The file the link pointed to is unchanged, and nothing was added beside it.
    EXPECT_EQ(read_file(p.dir / "outside" / "victim.txt"), "precious");
    EXPECT_EQ(tree_of(p.dir / "outside"), (std::set<std::string>{"victim.txt"}));
    // After writing, both names are plain files rather than links.
    EXPECT_FALSE(fs::is_symlink(p.out / "file.txt"));
    EXPECT_FALSE(fs::is_symlink(p.out / "folder"));
    EXPECT_EQ(read_file(p.out / "file.txt"), "entry");
}

TEST(PlanOutput, DirectWriteLooksNothingUp) {
    Planning p(false);
    // The destination was empty at preparation, so entries are written directly.
    ASSERT_TRUE(p.ctx->direct_write);
    p.options.overwrite = OverwritePolicy::Skip;
    // This file appears only after preparation.
    write_file(p.out / "late.txt", "another program");
    // With direct writes, planning looks at no existing file: the name is planned as is, and Skip
    // never applies.
    EXPECT_EQ(p.target("late.txt"), p.out / "late.txt");
    EXPECT_EQ(p.report().skipped, 0u);
}

TEST(ExistingFileTime, TruncatesTowardZero) {
    // Builds a FindData whose last_write_time is kFiletimeUnixEpoch plus the given ticks, at
    // 10000000 ticks per second, as the 1.5 s case shows.
    const auto at = [](std::int64_t ticks_from_epoch) {
        platform::FindData d;
        d.last_write_time = static_cast<std::uint64_t>(static_cast<std::int64_t>(platform::kFiletimeUnixEpoch) +
                                                       ticks_from_epoch);
        return existing_file_unix_time(d);
    };
    EXPECT_EQ(at(0), 0);
    EXPECT_EQ(at(15000000), 1);    // 1.5 s
    EXPECT_EQ(at(-15000000), -1);  // -1.5 s rounds up toward 1970
    // An exact negative second stays -1.
    EXPECT_EQ(at(-10000000), -1);
    platform::FindData huge;
    // The largest tick count still gives a positive time rather than wrapping to a negative one.
    huge.last_write_time = ~std::uint64_t{0};
    EXPECT_GT(existing_file_unix_time(huge), 0);
}

// ---- Ask ----------------------------------------------------------------------

TEST(PlanOutput, AskReceivesTheConflictAndItsRememberedAnswerIsReused) {
    // "a.txt" holds five bytes; "b.txt" and "c.txt" are further conflicts.
    Planning p(true, {{"a.txt", "12345"}, {"b.txt", "x"}, {"c.txt", "y"}});
    set_mtime(p.out / "a.txt", kExistingTime);
    p.options.overwrite = OverwritePolicy::Ask;
    std::vector<AskRequest> asked;
    // Records each request and answers Skip with remember set.
    p.options.ask = [&](const AskRequest& r) {
        asked.push_back(r);
        return AskAnswer{OverwriteDecision::Skip, true};
    };
    // Only "a.txt" is asked about; the remembered Skip answers for "b.txt" and "c.txt".
    p.nothing("a.txt", 77, 1700000000);
    p.nothing("b.txt", 1);
    p.nothing("c.txt", 1);
    EXPECT_EQ(p.target("new.txt"), p.out / "new.txt");  // no conflict, no question
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].name, "a.txt");
    EXPECT_EQ(asked[0].target, p.out / "a.txt");
    EXPECT_EQ(asked[0].entry_size, 77u);
    EXPECT_EQ(asked[0].entry_time, 1700000000);
    // The existing size is the length of "12345".
    EXPECT_EQ(asked[0].existing_size, 5u);
    EXPECT_EQ(asked[0].existing_time, kExistingTime);
    // All three conflicts count as skipped.
    EXPECT_EQ(p.report().skipped, 3u);
}

TEST(PlanOutput, AskAnswersEachActLikeTheirPolicy) {
    struct Row {
        OverwriteDecision answer;
        std::optional<std::int64_t> entry_time;
        std::string expected;
    };
    // Each answer acts like the policy of the same name, so Newer writes only for a strictly newer
    // entry.
    for (const Row& row : std::vector<Row>{{OverwriteDecision::Overwrite, std::nullopt, "a.txt"},
                                           {OverwriteDecision::Rename, std::nullopt, "a (2).txt"},
                                           {OverwriteDecision::Newer, kExistingTime + 1, "a.txt"},
                                           {OverwriteDecision::Newer, kExistingTime, ""},
                                           {OverwriteDecision::Skip, std::nullopt, ""}}) {
        Planning p(true, {{"a.txt", "old"}, {"b.txt", "old"}});
        set_mtime(p.out / "a.txt", kExistingTime);
        p.options.overwrite = OverwritePolicy::Ask;
        int calls = 0;
        p.options.ask = [&](const AskRequest&) {
            ++calls;
            // remember is false in every answer.
            return AskAnswer{row.answer, false};
        };
        auto planned = p.plan("a.txt", 1, row.entry_time);
        ASSERT_TRUE(planned);
        if (row.expected.empty())
            EXPECT_FALSE(*planned);
        else
            EXPECT_EQ(planned->value_or(fs::path()), p.out / row.expected);
        (void)p.plan("b.txt", 1);
        EXPECT_EQ(calls, 2);  // not remembered: asked again
    }
}

TEST(PlanOutput, AskCancelStopsTheExtraction) {
    Planning p(true, {{"a.txt", "old"}, {"b.txt", "old"}});
    p.options.overwrite = OverwritePolicy::Ask;
    int calls = 0;
    p.options.ask = [&](const AskRequest&) {
        ++calls;
        return AskAnswer{OverwriteDecision::Cancel, true};
    };
    auto first = p.plan("a.txt");
    // Cancel makes planning fail with a Cancelled error and also sets the progress object's
    // cancelled state.
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(ArchiveError::Kind::Cancelled));
    EXPECT_TRUE(p.progress->is_cancelled());
    // The remembered Cancel answers later conflicts without asking.
    auto second = p.plan("b.txt");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ArchiveError::Kind::Cancelled));
    EXPECT_EQ(calls, 1);
}

TEST(PlanOutput, AskCallbackThatThrowsCancels) {
    Planning p(true, {{"a.txt", "old"}});
    p.options.overwrite = OverwritePolicy::Ask;
    // The callback throws instead of answering.
    p.options.ask = [](const AskRequest&) -> AskAnswer { throw std::runtime_error("no console"); };
    // The exception does not leave plan_output; planning returns Cancelled and nothing is written.
    auto planned = p.plan("a.txt");
    ASSERT_FALSE(planned);
    EXPECT_TRUE(planned.error().is(ArchiveError::Kind::Cancelled));
    EXPECT_EQ(read_file(p.out / "a.txt"), "old");
}

// ---- Selection, prefix and folders ---------------------------------------------

TEST(PlanOutput, SmartPrefixAndOnly) {
    Planning smart(false, {}, [](ExtractOptions& o) { o.strip_prefix = "top"; });
    // The prefix folder itself, with or without a slash, leaves nothing to plan.
    smart.nothing("top");
    smart.nothing("top/");
    // Entries outside the prefix are left out.
    smart.nothing("other/b.txt");
    smart.nothing("top/../x");  // refused after the prefix is removed...
    EXPECT_EQ(smart.report().unsafe_paths, (std::vector<std::string>{"top/../x"}));  // ...listed whole
    // The prefix is removed from the target.
    EXPECT_EQ(smart.target("top/a.txt"), smart.out / "a.txt");

    Planning only(false, {}, [](ExtractOptions& o) { o.only = std::vector<std::string>{"dir"}; });
    // A selected folder entry is created at once and plans nothing.
    auto folder = only.plan("dir", 0, std::nullopt, true);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(*folder);
    EXPECT_TRUE(fs::is_directory(only.out / "dir"));
    EXPECT_EQ(only.target("dir/x"), only.out / "dir" / "x");
    EXPECT_EQ(only.target("dir/sub/y"), only.out / "dir" / "sub" / "y");
    // Selection matches whole path components, so "dir2" is not below "dir". It also matches exact
    // case, so "Dir" is not "dir".
    only.nothing("dir2/x");
    only.nothing("Dir/x");
    // Only the folder entry counts as a folder.
    EXPECT_EQ(only.report().dirs, 1u);

    Planning junk(false);
    // Content of "__MACOSX" and "desktop.INI" in any case are left out without a target, while a
    // folder whose name merely starts like the junk folder is kept.
    junk.nothing("__MACOSX/._a.jpg");
    junk.nothing("desktop.INI");
    EXPECT_EQ(junk.target("__macosx2/x"), junk.out / "__macosx2" / "x");
}

TEST(PlanOutput, FolderEntriesAreCreatedCountedAndTimed) {
    Planning p(true, {{"blocked", "a file"}});
    // A folder entry with a time is created, plans nothing to write, and has its time recorded.
    auto made = p.plan("d/e", 0, 1234567890, true);
    ASSERT_TRUE(made);
    EXPECT_FALSE(*made);
    EXPECT_TRUE(fs::is_directory(p.out / "d" / "e"));
    // Planned again without a time, it is counted again but records no new time.
    ASSERT_TRUE(p.plan("d/e", 0, std::nullopt, true));  // again: counted again, no time
    // A file is in the way: the folder takes a numbered name, as a folder a
    // file of the run holds does, so a second run finds it again.
    ASSERT_TRUE(p.plan("blocked", 0, 5, true));
    EXPECT_TRUE(fs::is_directory(p.out / "blocked (2)"));
    EXPECT_EQ(read_file(p.out / "blocked"), "a file");

    const ExtractReport r = p.report();
    // Three folders are counted: "d/e" twice and "blocked (2)" once.
    EXPECT_EQ(r.dirs, 3u);
    EXPECT_TRUE(r.issues.empty());
    EXPECT_EQ(r.renamed, 1u);
    const auto times = p.ctx->dir_times.with([](const auto& l) { return l; });
    // Two times are recorded, one for "d/e" and one for the numbered folder; the untimed repeat
    // added none.
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], std::make_pair(p.out / "d" / "e", std::int64_t{1234567890}));
    // A new sibling keeps its own name, so the rename count does not change.
    EXPECT_EQ(p.target("d/e2"), p.out / "d" / "e2");
    EXPECT_EQ(p.report().renamed, 1u);

    // keep_times is off before the context is made, so folder times are not recorded.
    Planning untimed(false, {}, [](ExtractOptions& o) { o.keep_times = false; });
    ASSERT_TRUE(untimed.plan("d", 0, 5, true));
    EXPECT_TRUE(untimed.ctx->dir_times.with([](const auto& l) { return l.empty(); }));
}

// ---- Links in a real archive ------------------------------------------------------

// Extracts a TAR archive the way the TAR branch does: link entries are listed
// in skipped_links and never planned; every other entry goes through
// plan_output and the output files.
void extract_tar(Planning& p, const fs::path& archive) {
    auto file = platform::File::open_read(archive);
    ASSERT_TRUE(file);
    // Reads the file front to back by keeping its own offset for read_at; pos grows only by what
    // each read returned.
    struct FileReader final : Reader {
        platform::File f;
        std::uint64_t pos = 0;
        IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
            auto n = f.read_at(pos, buf);
            if (n) pos += *n;
            return n;
        }
    };
    auto reader = std::make_unique<FileReader>();
    reader->f = std::move(file).value();
    TarReader tar(std::unique_ptr<Reader>(std::move(reader)));
    for (;;) {
        auto next = tar.next_entry();
        ASSERT_TRUE(next);
        // Having no further entry ends the loop.
        if (!*next) break;
        const TarEntry& e = **next;
        const std::string name = normalize_entry_name(e.path);
        // Link entries are only listed: no link is created and nothing is planned for them.
        if (e.is_link()) {
            p.ctx->report.with([&](ExtractReport& r) { r.skipped_links.push_back(name); });
            continue;
        }
        auto planned = p.plan(name, e.size, e.mtime, e.is_directory());
        ASSERT_TRUE(planned);
        // Folders, skipped entries and refused names leave nothing to write.
        if (!*planned) continue;
        std::vector<std::uint8_t> data(e.size);
        std::size_t got = 0;
        // Reads the entry's data in pieces until the buffer is full; a read of 0 stops early and
        // leaves the rest zeroed.
        while (got < data.size()) {
            auto n = tar.read_data(std::span(data).subspan(got));
            ASSERT_TRUE(n);
            if (*n == 0) break;
            got += *n;
        }
        // The entry's time goes with the file.
        ASSERT_TRUE(write_entry_file(*p.ctx, name, **planned, e.mtime, data));
    }
}

TEST(PlanOutput, LinkEntriesInATarArchiveLeadNothingOutOfTheDestination) {
    // The archive is built with Python's tarfile.
    VARMO_REQUIRE_TOOL("python3");
    for (bool prefill : {false, true}) {
        Planning p(prefill);
        const fs::path outside = p.dir / "outside";
        fs::create_directories(outside);
        const fs::path archive = p.dir / "links.tar";
        // "dir" links to the outside folder and is followed by a file below it. "up" links to ".."
        // and is also followed by a file below it. Then come a hard link, a name that climbs two
        // levels and an absolute name.
        const std::string script =
            "import io, sys, tarfile\n"
            "with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:\n"
            "    def link(name, target, kind=tarfile.SYMTYPE):\n"
            "        i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; t.addfile(i)\n"
            "    def file(name, data):\n"
            "        i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
            "    link('dir', sys.argv[2])\n"
            "    file('dir/file', b'payload')\n"
            "    link('up', '..')\n"
            "    file('up/escaped', b'x')\n"
            "    link('hard', '/etc/passwd', tarfile.LNKTYPE)\n"
            "    file('../../escaped2', b'x')\n"
            "    file('/abs/file', b'y')\n";
        write_file(p.dir / "make.py", script);
        // The script receives the archive path and the outside folder as arguments.
        auto made = testing::run_command("python3 " + testing::shell_quote((p.dir / "make.py").string()) + " " +
                                         testing::shell_quote(archive.string()) + " " +
                                         testing::shell_quote(outside.string()));
        ASSERT_EQ(made.exit_code, 0) << made.output;

        extract_tar(p, archive);

        bool has_link = false;
        // has_link reports whether any link ended up in out.
        const std::set<std::string> tree = tree_of(p.out, &has_link);
        EXPECT_FALSE(has_link);
        // "dir" is a real folder made for "dir/file", not a link; symlink_status does not follow
        // links.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(p.out / "dir")));
        EXPECT_EQ(read_file(p.out / "dir" / "file"), "payload");
        // "up/escaped" stays inside, below a plain "up" folder.
        EXPECT_TRUE(tree.contains("up/escaped"));
        EXPECT_TRUE(tree.contains("abs/file"));
        // Nothing reached the folder that the link pointed to.
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(p.dir / "escaped"));
        EXPECT_FALSE(fs::exists(p.dir / "escaped2"));
        const ExtractReport r = p.report();
        // Links are listed in archive order.
        EXPECT_EQ(r.skipped_links, (std::vector<std::string>{"dir", "up", "hard"}));
        EXPECT_EQ(r.unsafe_paths, (std::vector<std::string>{"../../escaped2"}));
        // The absolute name loses its root and is listed as changed.
        EXPECT_EQ(r.fixed_names, (std::vector<std::string>{"/abs/file"}));
    }
}

// A ZIP archive from Python's zipfile with junk, hostile names and a
// symbolic-link entry: the ZIP selection filter over the real directory,
// then planning and an output for every planned file.
TEST(PlanOutput, ZipArchiveEntriesAreSelectedAndPlannedInsideTheDestination) {
    VARMO_REQUIRE_TOOL("python3");
    // Both name rules are tried.
    for (bool windows : {true, false}) {
    SCOPED_TRACE(windows ? "windows names" : "linux names");
    std::optional<platform::ScopedWindowsNaming> forced;
    if (windows) forced.emplace();
    // only names four folders or files, ".." among them.
    Planning p(true, {}, [](ExtractOptions& o) { o.only = std::vector<std::string>{"docs", "..", "aux.txt", "dir"}; });
    const fs::path archive = p.dir / "hostile.zip";
    // The entries include junk, two folders that differ from "docs" by a suffix or by case, a
    // climbing name and a reserved name. "dir" is the symbolic-link entry, followed by a file
    // below it.
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for name in ['__MACOSX/._a.jpg', 'docs/a', 'docs/desktop.INI', 'docs2/a', 'Docs/a', 'docs/sub/b',\n"
        "                 '../evil.txt', 'aux.txt']:\n"
        "        z.writestr(name, b'x')\n"
        "    link = zipfile.ZipInfo('dir')\n"
        "    link.external_attr = 0o120777 << 16\n"
        "    z.writestr(link, '/tmp')\n"
        "    z.writestr('dir/file', b'x')\n";
    write_file(p.dir / "make.py", script);
    auto made = testing::run_command("python3 " + testing::shell_quote((p.dir / "make.py").string()) + " " +
                                     testing::shell_quote(archive.string()));
    ASSERT_EQ(made.exit_code, 0) << made.output;

    auto source = VolumeSet::open({archive});
    ASSERT_TRUE(source);
    // Reads the entry list from the ZIP central directory.
    auto catalog = read_zip_central_directory(*source, {});
    ASSERT_TRUE(catalog);
    std::vector<std::string> selected;
    // The filter applies the context's only list and junk rules to the catalog, and collect
    // returns the chosen entries in archive order.
    for (const ZipEntry* e : zip_selection_filter(std::span<const ZipEntry>(catalog->entries), *p.ctx).collect()) {
        selected.push_back(e->name);
        auto planned = p.plan(e->name, e->uncompressed_size, e->modified, e->is_dir);
        ASSERT_TRUE(planned);
        // Every planned entry, the link entry included, is written as a plain file holding "x".
        if (*planned) (void)write_entry_file(*p.ctx, e->name, **planned, std::nullopt, bytes_of("x"));
    }
    // The selection ".." is kept as given (it is a name like any other) and
    // selects the entry, which planning then refuses.
    EXPECT_EQ(selected, (std::vector<std::string>{"docs/a", "docs/sub/b", "../evil.txt", "aux.txt", "dir", "dir/file"}));

    bool has_link = false;
    // "docs/desktop.INI" is junk and absent, and "Docs/a" and "docs2/a" were never selected, under
    // either name rule.
    EXPECT_EQ(tree_of(p.out, &has_link),
              (std::set<std::string>{".keep", "docs", "docs/a", "docs/sub", "docs/sub/b", windows ? "_aux.txt" : "aux.txt",
                                     "dir", "dir (2)", "dir (2)/file"}));
    EXPECT_FALSE(has_link);  // the link entry is a plain file here
    EXPECT_FALSE(fs::exists(p.dir / "evil.txt"));
    const ExtractReport r = p.report();
    EXPECT_EQ(r.unsafe_paths, (std::vector<std::string>{"../evil.txt"}));
    // Only the reserved name under Windows rules is listed as changed.
    EXPECT_EQ(r.fixed_names, windows ? std::vector<std::string>{"aux.txt"} : std::vector<std::string>{});
    // 'dir/file' cannot go below the file 'dir' this run wrote: its folder
    // takes a numbered name.
    EXPECT_TRUE(r.issues.empty());
    // "dir/file" is the only renamed entry.
    ASSERT_EQ(r.renamed_paths.size(), 1u);
    EXPECT_EQ(r.renamed_paths[0].entry, "dir/file");
    EXPECT_EQ(r.renamed_paths[0].path, p.out / "dir (2)" / "file");
    }
}

}  // namespace
}  // namespace varmo
