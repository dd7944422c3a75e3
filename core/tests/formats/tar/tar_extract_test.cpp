// Tests of TAR-family and single-stream extraction over archives made by
// python's tarfile and the real compressors: byte-exact output with times,
// every overwrite policy over a non-empty destination, hostile names and
// links, damaged and cut streams, many entries through the writer threads,
// cancellation, and the single-stream output names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "extract/extract_fixtures.h"
#include "formats/tar/tar_branch.h"
#include "varmo/catalog.h"
#include "varmo/extract/test_archive.h"
#include "varmo/extract/engine.h"
#include "extract/writer_pool.h"
#include "varmo/platform/fs.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::compress_file;
using testing::detected;
using testing::make_tar;
using testing::mtime_of;
using testing::read_file;
using testing::TarSpec;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

// Two fixed modification times, in seconds since the epoch, so every test can compare extracted
// times exactly; kTime1 is older than kTime2, which the overwrite-policy test relies on.
constexpr std::int64_t kTime1 = 1500000000;
constexpr std::int64_t kTime2 = 1600000000;

// The same length and seed always give the same content, so helpers such as expect_sample_tree can
// rebuild the expected data by calling sample_entries() again instead of keeping it.
std::string text_of(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed, true);
    return {b.begin(), b.end()};
}
std::string binary_of(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed);
    return {b.begin(), b.end()};
}

// One extraction run in a fresh temporary folder, writing to its "out" subfolder; each test case
// makes its own so destinations and progress counters never carry over between cases.
struct Extraction {
    TempDir dir;
    // Members initialise in declaration order, so dir must stay declared before out, or out would
    // be built from a TempDir that does not exist yet.
    fs::path out = dir / "out";
    ExtractOptions options;
    std::shared_ptr<ProgressContext> progress = ProgressContext::create();

    Extraction() {
        options.destination = out;
        // Turned off so the extracted tree holds only what the archive holds and tree_contents
        // counts stay exact.
        options.copy_zone_identifier = false;
    }
    // Bypasses format detection by handing the engine an archive already tagged with format f;
    // extract_archive is used where detection itself is under test.
    Result<ExtractReport> run(const fs::path& archive, ArchiveFormat f) {
        return extract_opened_archive(detected(archive, f), options, progress);
    }
};

// A small tree with nested folders, an empty file, a binary file and times.
std::vector<TarSpec> sample_entries() {
    // Each spec reads name, data, type flag, link target and time; by the TAR standard, type '5'
    // is a folder and '0' a regular file. The deep file's parent folders have no entries of their
    // own.
    return {
        {"docs", "", '5', "", kTime1},
        {"docs/readme.txt", text_of(3000, 1), '0', "", kTime1},
        {"docs/deep/a/b/c.bin", binary_of(70000, 2), '0', "", kTime2},
        {"empty.txt", "", '0', "", kTime2},
        {"top.dat", binary_of(1 << 20, 3), '0', "", kTime1},
    };
}

void expect_sample_tree(const fs::path& out) {
    // The tree maps relative paths to contents; folders appear with a trailing '/', as the later
    // test expecting "keep/" shows.
    auto tree = tree_contents(out);
    auto entries = sample_entries();
    EXPECT_EQ(tree.size(), 8u);  // 4 files, folders docs, docs/deep, docs/deep/a, docs/deep/a/b
    for (const auto& e : entries) {
        // Only regular files carry data to compare; the single folder entry is checked separately
        // below.
        if (e.type != '0') continue;
        ASSERT_TRUE(tree.contains(e.name)) << e.name;
        EXPECT_EQ(tree[e.name], e.data) << e.name;
        EXPECT_EQ(mtime_of(out / e.name), e.mtime) << e.name;
    }
    // Only "docs" has its own entry and time; docs/deep and its subfolders are made implicitly, so
    // their times are not checked.
    EXPECT_EQ(mtime_of(out / "docs"), kTime1);
}

// ---------------------------------------------------------------------------
// Every TAR kind, byte-exact
// ---------------------------------------------------------------------------

TEST(TarExtract, EveryTarKindExtractsByteExactWithTimes) {
    VARMO_REQUIRE_TOOL("python3");
    // Each compressed kind wraps the same plain TAR, so every kind must produce the identical
    // tree, counts and byte totals.
    for (ArchiveFormat f : {ArchiveFormat::Tar, ArchiveFormat::TarGz, ArchiveFormat::TarBz2, ArchiveFormat::TarXz,
                            ArchiveFormat::TarZst, ArchiveFormat::TarLz4}) {
        SCOPED_TRACE(std::string(format_key(f)));
        Extraction x;
        make_tar(x.dir / "a.tar", sample_entries());
        fs::path archive = x.dir / "a.tar";
        // The plain TAR is extracted as made; the other kinds get a copy compressed under a name
        // carrying the format key.
        if (f != ArchiveFormat::Tar) {
            archive = x.dir / ("a." + std::string(format_key(f)));
            compress_file(x.dir / "a.tar", archive, f);
        }
        auto report = x.run(archive, f);
        ASSERT_TRUE(report) << report.error().message();
        expect_sample_tree(x.out);
        EXPECT_EQ(report->files, 4u);
        // Only the explicit "docs" entry counts as a folder; the implied deep folders are not
        // counted.
        EXPECT_EQ(report->dirs, 1u);
        // Sum of the three non-empty files: 3000 + 70000 + 1048576 = 1121576 bytes; empty.txt adds
        // nothing.
        EXPECT_EQ(report->bytes, 3000u + 70000u + (1u << 20));
        EXPECT_TRUE(report->issues.empty());
        // Progress counts the four file entries; the folder entry is not counted here.
        EXPECT_EQ(x.progress->total_entries.load(), 4u);
        EXPECT_EQ(x.progress->total_bytes.load(), report->bytes);
        EXPECT_EQ(x.progress->done_bytes.load(), report->bytes);
    }
}

// Goes through extract_archive, so the .tgz must be recognised from the file itself rather than
// from a format given by the caller.
TEST(TarExtract, DetectedByExtractArchive) {
    VARMO_REQUIRE_TOOL("python3");
    Extraction x;
    make_tar(x.dir / "a.tar", sample_entries());
    compress_file(x.dir / "a.tar", x.dir / "a.tgz", ArchiveFormat::TarGz);
    auto report = extract_archive(x.dir / "a.tgz", x.options, x.progress);
    ASSERT_TRUE(report) << report.error().message();
    expect_sample_tree(x.out);
}

TEST(TarExtract, EntriesAroundTheInMemoryLimitAndAnEmptyArchive) {
    VARMO_REQUIRE_TOOL("python3");
    Extraction x;
    // Sizes exactly at and one byte above kTarInMemoryLimit straddle the switch between the two
    // ways a TAR entry can be written, and both must give identical bytes.
    const std::string at = binary_of(kTarInMemoryLimit, 7);
    const std::string above = binary_of(kTarInMemoryLimit + 1, 8);
    const std::string large = binary_of(9 << 20, 9);  // pre-sized output
    make_tar(x.dir / "a.tar", {{"at.bin", at}, {"above.bin", above}, {"large.bin", large}});
    auto report = x.run(x.dir / "a.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(read_file(x.out / "at.bin"), at);
    EXPECT_EQ(read_file(x.out / "above.bin"), above);
    EXPECT_EQ(read_file(x.out / "large.bin"), large);
    EXPECT_EQ(report->files, 3u);

    // A TAR with no entries must still succeed, report nothing and leave the destination folder
    // created.
    Extraction empty;
    make_tar(empty.dir / "e.tar", {});
    auto none = empty.run(empty.dir / "e.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->files, 0u);
    EXPECT_TRUE(none->issues.empty());
    EXPECT_TRUE(fs::is_directory(empty.out));
}

// ---------------------------------------------------------------------------
// Overwrite policies over a destination that already holds files
// ---------------------------------------------------------------------------

TEST(TarExtract, EveryOverwritePolicyOverANonEmptyDestination) {
    VARMO_REQUIRE_TOOL("python3");
    // One archive serves every case; each case gets a fresh destination seeded with its own copies
    // of the two clashing files.
    TempDir src;
    // "old.txt" is older in the archive than on disk, "new.txt" newer.
    make_tar(src / "a.tar", {{"old.txt", "archive old", '0', "", kTime1},
                             {"new.txt", "archive new", '0', "", kTime2},
                             {"fresh.txt", "archive fresh", '0', "", kTime2}});
    // Expected outcome for one policy: the final content of both clashing files, the report
    // counters, and any extra renamed files.
    struct Case {
        OverwritePolicy policy;
        std::string old_txt, new_txt;
        std::uint64_t files, skipped, renamed;
        std::vector<std::string> extra;  // names expected besides the three
    };
    // Disk copies sit at kTime2 - 100, so under Newer only new.txt (archive time kTime2) wins and
    // old.txt (kTime1) is skipped: 2 files written, 1 skipped. fresh.txt never clashes and is
    // written under every policy.
    const std::vector<Case> cases = {
        {OverwritePolicy::Overwrite, "archive old", "archive new", 3, 0, 0, {}},
        {OverwritePolicy::Skip, "disk old", "disk new", 1, 2, 0, {}},
        {OverwritePolicy::Newer, "disk old", "archive new", 2, 1, 0, {}},
        {OverwritePolicy::Rename, "disk old", "disk new", 3, 0, 2, {"old (2).txt", "new (2).txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        Extraction x;
        write_file(x.out / "old.txt", "disk old");
        write_file(x.out / "new.txt", "disk new");
        // Both disk files get one time that lies between the two archive times, which is what
        // makes Newer split the two cases.
        ASSERT_TRUE(platform::set_modified_time(x.out / "old.txt", kTime2 - 100));
        ASSERT_TRUE(platform::set_modified_time(x.out / "new.txt", kTime2 - 100));
        x.options.overwrite = c.policy;
        auto report = x.run(src / "a.tar", ArchiveFormat::Tar);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(read_file(x.out / "old.txt"), c.old_txt);
        EXPECT_EQ(read_file(x.out / "new.txt"), c.new_txt);
        EXPECT_EQ(read_file(x.out / "fresh.txt"), "archive fresh");
        EXPECT_EQ(report->files, c.files);
        EXPECT_EQ(report->skipped, c.skipped);
        EXPECT_EQ(report->renamed, c.renamed);
        // Rename keeps both disk files and adds " (2)" copies of the archive versions, so the tree
        // grows from 3 to 5.
        EXPECT_EQ(tree_contents(x.out).size(), 3 + c.extra.size());
        for (const auto& name : c.extra) EXPECT_EQ(read_file(x.out / name).substr(0, 8), "archive ") << name;
        // A name containing ".varmo-part" left in the destination would be an unfinished write;
        // none may remain after any policy.
        for (const auto& e : fs::directory_iterator(x.out))
            EXPECT_EQ(e.path().string().find(".varmo-part"), std::string::npos) << e.path();
    }
}

// ---------------------------------------------------------------------------
// Hostile names and links
// ---------------------------------------------------------------------------

TEST(TarExtract, HostileNamesAndLinksNeverWriteOutsideTheDestination) {
    VARMO_REQUIRE_TOOL("python3");
    Extraction x;
    // The folder outside the destination must stay empty, which catches both the absolute name and
    // any write that follows the symbolic link.
    fs::create_directories(x.dir / "outside");
    const std::string escape = (x.dir / "outside").string();
    // Type '2' is a symbolic link and '1' a hard link by the TAR standard; "link/through" comes
    // after the link so that it would land outside if the link were made and then followed.
    make_tar(x.dir / "a.tar", {
                                  {"../x", "dotdot"},
                                  {escape + "/abs", "absolute"},
                                  {"a/../../x2", "inner dotdot"},
                                  {"link", "", '2', escape},
                                  {"link/through", "via link"},
                                  {"hard", "", '1', "/etc/passwd"},
                                  {"safe.txt", "fine"},
                              });
    auto report = x.run(x.dir / "a.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(fs::is_empty(x.dir / "outside"));
    EXPECT_FALSE(fs::exists(x.dir / "x"));
    EXPECT_FALSE(fs::exists(x.dir / "x2"));
    EXPECT_EQ(read_file(x.out / "safe.txt"), "fine");
    // Links are listed in stream order and none is created, which is why "link/through" later
    // becomes a plain folder and file below the destination.
    EXPECT_EQ(report->skipped_links, (std::vector<std::string>{"link", "hard"}));
    // "../x" and "a/../../x2" climb out and are recorded; the absolute name is not counted here
    // because it is placed below the destination instead.
    EXPECT_EQ(report->unsafe_paths.size(), 2u);  // the two names climbing out
    auto tree = tree_contents(x.out);
    for (const auto& [path, content] : tree) EXPECT_EQ(path.find('@'), std::string::npos) << "a link was made";
    // The absolute name lands below the destination, the file through the
    // link as a plain folder and file.
    EXPECT_EQ(read_file(x.out / "link" / "through"), "via link");
}

// Link entries go through the same selection and junk filtering as files, so only links that would
// otherwise have been extracted are reported as skipped.
TEST(TarExtract, LinksFollowSelectionAndJunkRulesAndDevicesAndPipesProduceNothing) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    // By the TAR standard, types '3', '4' and '6' are character devices, block devices and pipes;
    // "__MACOSX" is the junk folder the default skip rules drop.
    make_tar(src / "a.tar", {
                                {"keep/l1", "", '2', "target"},
                                {"other/l2", "", '1', "keep/f"},
                                {"__MACOSX/l3", "", '2', "x"},
                                {"keep/f", "data"},
                                {"dev", "", '3'},
                                {"blk", "", '4'},
                                {"fifo", "", '6'},
                            });
    {
        Extraction x;
        auto report = x.run(src / "a.tar", ArchiveFormat::Tar);
        ASSERT_TRUE(report) << report.error().message();
        // The __MACOSX link is dropped as junk before it can be reported, leaving the two other
        // links.
        EXPECT_EQ(report->skipped_links, (std::vector<std::string>{"keep/l1", "other/l2"}));
        EXPECT_EQ(report->files, 1u);
        // Devices and pipes hold no data: never made, never counted, and
        // leaving them out is no issue.
        EXPECT_TRUE(report->issues.empty());
        // "other/" does not appear because its only entry was a skipped link; "keep/" is made for
        // keep/f.
        EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"keep/", ""}, {"keep/f", "data"}}));
    }
    {
        Extraction x;
        // Selecting "keep" leaves only keep/l1 among the links, even with junk skipping off.
        x.options.only = std::vector<std::string>{"keep"};
        x.options.skip_junk = false;
        auto report = x.run(src / "a.tar", ArchiveFormat::Tar);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->skipped_links, (std::vector<std::string>{"keep/l1"}));
    }
    {
        Extraction x;
        // With junk skipping off and no selection, all three links are reached and reported.
        x.options.skip_junk = false;
        auto report = x.run(src / "a.tar", ArchiveFormat::Tar);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->skipped_links.size(), 3u);
    }
}

// ---------------------------------------------------------------------------
// Damaged and cut streams
// ---------------------------------------------------------------------------

// Offsets of a ustar/GNU TAR whose entries are small regular files: each
// takes one header block plus its data padded to 512.
std::uint64_t header_offset(const std::vector<TarSpec>& entries, std::size_t index) {
    std::uint64_t off = 0;
    // Each entry takes a 512-byte header plus its data rounded up to whole blocks; for "first" (5
    // bytes) that is 512 + 512, so entry 1 starts at 1024.
    for (std::size_t i = 0; i < index; ++i) off += 512 + (entries[i].data.size() + 511) / 512 * 512;
    return off;
}

void corrupt_byte(const fs::path& p, std::uint64_t offset) {
    auto bytes = testing::read_bytes(p);
    // XOR with 0x55 changes every flipped byte, whatever its value, so the damage is certain; at()
    // throws rather than writing past the end.
    bytes.at(offset) ^= 0x55;
    write_file(p, bytes);
}

TEST(TarExtract, DamagedSecondHeaderKeepsTheFirstFileAndRecordsOneIssue) {
    VARMO_REQUIRE_TOOL("python3");
    Extraction x;
    const std::vector<TarSpec> entries = {{"one.txt", "first"}, {"two.txt", "second"}, {"three.txt", "third"}};
    make_tar(x.dir / "a.tar", entries);
    // Byte 150 of a ustar header falls in the checksum field at bytes 148 to 155, so the second
    // header fails its checksum.
    corrupt_byte(x.dir / "a.tar", header_offset(entries, 1) + 150);  // inside the checksum field
    auto report = x.run(x.dir / "a.tar", ArchiveFormat::Tar);
    ASSERT_TRUE(report) << report.error().message();
    // Nothing after the bad header is recovered, so three.txt is lost along with two.txt.
    EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"one.txt", "first"}}));
    ASSERT_EQ(report->issues.size(), 1u);
    // The issue belongs to the stream, not to a named entry, because the damaged header gives no
    // trustworthy name.
    EXPECT_EQ(report->issues[0].path, "");
}

TEST(TarExtract, CutInsideSmallAndLargeFilesGivesAnIssueUnderTheNameAndNoLaterEntries) {
    VARMO_REQUIRE_TOOL("python3");
    // One size well under and one above kTarInMemoryLimit, so both write paths must handle a
    // cut-off entry the same way.
    for (std::size_t size : {std::size_t{5000}, std::size_t{kTarInMemoryLimit + 4096}}) {
        SCOPED_TRACE(size);
        Extraction x;
        const std::vector<TarSpec> entries = {{"a.txt", "aaa"}, {"cut.bin", binary_of(size, 4)}, {"z.txt", "z"}};
        make_tar(x.dir / "a.tar", entries);
        auto bytes = testing::read_bytes(x.dir / "a.tar");
        // Entry 1 starts at 512 + 512 = 1024; keeping its 512-byte header and then 1000 data bytes
        // gives 2536 bytes, which the message reports as "1000 of size".
        bytes.resize(header_offset(entries, 1) + 512 + 1000);
        write_file(x.dir / "a.tar", bytes);
        auto report = x.run(x.dir / "a.tar", ArchiveFormat::Tar);
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->issues.size(), 1u);
        EXPECT_EQ(report->issues[0].path, "cut.bin");
        EXPECT_EQ(report->issues[0].code, "corrupt");
        EXPECT_EQ(report->issues[0].message,
                  fmt::format("the archive is damaged: entry cut off: 1000 of {} bytes", size));
        // The partly written cut.bin must not remain, and z.txt after it is never reached.
        EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"a.txt", "aaa"}}));
        EXPECT_EQ(report->files, 1u);
    }
}

TEST(TarExtract, BrokenCompressedStreamAtTheStartIsAnIssue) {
    VARMO_REQUIRE_TOOL("xz");
    Extraction x;
    // The literal is split so the 7 does not join the hex escape, and the explicit length of 30
    // keeps the embedded zero bytes that a plain C string would stop at.
    write_file(x.dir / "bad.tar.xz", std::string("\xFD" "7zXZ\0\0\0garbage garbage garbage", 30));
    auto report = x.run(x.dir / "bad.tar.xz", ArchiveFormat::TarXz);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->issues.size(), 1u);
    // A stream that breaks before any entry is read gives one issue with an empty path rather than
    // a failed run.
    EXPECT_EQ(report->issues[0].path, "");
}

// What l, t and x of a TAR-family archive say when its walk meets damage:
// the listing's warnings and entries, the test's issues, and the same issues
// from an extraction with one and with three writers, which write `written`;
// an extraction of `only` alone gives `only_issues`.
struct DamageSaid {
    // Paths in the catalog's order; the remaining fields are what each later stage must report for
    // the same damage.
    std::vector<std::string> listed;
    std::vector<std::string> warnings;
    std::vector<Issue> issues;
    std::map<std::string, std::string> written;
    std::string only;
    std::vector<Issue> only_issues;
};

void expect_damage_said(const fs::path& archive, ArchiveFormat f, const DamageSaid& said) {
    auto catalog = build_catalog(detected(archive, f), {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    std::vector<std::string> listed;
    for (const CatalogEntry& e : catalog->entries) listed.push_back(e.path);
    EXPECT_EQ(listed, said.listed);
    EXPECT_EQ(catalog->warnings, said.warnings);
    // The helper requires the listing to be marked truncated for every archive it is given.
    EXPECT_TRUE(catalog->truncated);

    auto tested = test_archive(detected(archive, f), {}, ProgressContext::create());
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->issues, said.issues);

    // Extraction with one writer and with three must give the same issues and the same files, so
    // queued writes cannot change the result.
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        Extraction x;
        x.options.threads = threads;
        auto report = x.run(archive, f);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->issues, said.issues);
        EXPECT_EQ(tree_contents(x.out), said.written);
    }
    Extraction x;
    // Extracting only `only` must still create that entry and give `only_issues`, which may differ
    // from the full run's issues.
    x.options.only = std::vector<std::string>{said.only};
    auto report = x.run(archive, f);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->issues, said.only_issues);
    EXPECT_TRUE(tree_contents(x.out).contains(said.only)) << said.only;
}

// A long name or a PAX extended header belongs to the entry after it: an
// archive that ends right after one (with or without its end blocks) is
// cut, not a sound archive without that entry, in every compressed form too.
TEST(TarExtract, AnArchiveEndingAfterAnExtendedHeaderIsCut) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // Python writes a PAX archive whose second name is not ASCII, so that name needs an extended
    // header before its entry.
    auto r = testing::run_command(
        "python3 -c \"import tarfile, io\n"
        "t = tarfile.open('pax.tar', 'w', format=tarfile.PAX_FORMAT)\n"
        "for name, data in (('a.txt', b'alpha'), ('\\u00e9t\\u00e9.txt', b'summer')):\n"
        "    i = tarfile.TarInfo(name); i.size = len(data); i.mtime = 1600000000; t.addfile(i, io.BytesIO(data))\n"
        "t.close()\"",
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string pax = read_file(dir / "pax.tar");
    // a.txt takes 512 + 512 bytes, so the second header starts at 1024, and byte 156 of a header
    // is its type flag by the TAR standard.
    ASSERT_EQ(pax[1024 + 156], 'x');  // the header of the second entry's path
    // A 154-character name needs a GNU long-name header, whose type flag the next assertion
    // checks.
    make_tar(dir / "gnu.tar", {{"a.txt", "alpha"}, {std::string(150, 'n') + ".txt", "long"}});
    const std::string gnu = read_file(dir / "gnu.tar");
    ASSERT_EQ(gnu[1024 + 156], 'L');
    struct Case {
        const char* what;
        std::string bytes;
        ArchiveFormat format;
    };
    // The first 2048 bytes keep a.txt and the extended header with its one data block, so each cut
    // falls just after that header; the second case adds 1024 zero bytes as end blocks, which
    // still must not count as a sound end.
    const Case cases[] = {
        {"PAX header", pax.substr(0, 2048), ArchiveFormat::Tar},
        {"PAX header and end blocks", pax.substr(0, 2048) + std::string(1024, '\0'), ArchiveFormat::Tar},
        {"GNU long name", gnu.substr(0, 2048), ArchiveFormat::Tar},
        {"PAX header, gzip", pax.substr(0, 2048), ArchiveFormat::TarGz},
        {"GNU long name, zstd", gnu.substr(0, 2048), ArchiveFormat::TarZst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path archive = dir / "cut.tar";
        write_file(archive, c.bytes);
        if (c.format != ArchiveFormat::Tar) {
            const fs::path packed = dir / ("cut." + std::string(format_key(c.format)));
            compress_file(archive, packed, c.format);
            archive = packed;
        }
        // Every stage reports the same message under an empty path, and a.txt alone is listed and
        // written.
        const std::string cut = "the archive is damaged: unexpected end of data";
        expect_damage_said(archive, c.format,
                           {{"a.txt"}, {cut}, {{"", "corrupt", cut}}, {{"a.txt", "alpha"}}, "a.txt",
                            {{"", "corrupt", cut}}});
    }
}

// A regular entry whose name ends in '/' is a folder by the old convention,
// so the data it declares is passed over: the header cannot be right, and
// every report says so, while the entries after it are read as usual.
TEST(TarExtract, AFolderByItsNameThatDeclaresDataIsDamage) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // "./././" reduces to an empty path and declares 1 byte; "old/" declares 2; "sub/" declares
    // none and is a plain folder with no damage.
    make_tar(dir / "a.tar", {{"./././", "y"}, {"old/", "xx"}, {"sub/", ""}, {"after.txt", "after"}});
    const std::string declared = "the archive is damaged: a folder by its name (ending in '/') declares {} of data";
    // The empty-path entry still appears in the listing as "", and its warning uses the generic
    // wording, since it has no name to quote, while "old" is named.
    expect_damage_said(dir / "a.tar", ArchiveFormat::Tar,
                       {{"", "old", "sub", "after.txt"},
                        {fmt::format(fmt::runtime(declared), "1 byte"),
                         "the archive is damaged: the folder \"old\" (a name ending in '/') declares 2 bytes of data"},
                        {{"", "corrupt", fmt::format(fmt::runtime(declared), "1 byte")},
                         {"old", "corrupt", fmt::format(fmt::runtime(declared), "2 bytes")}},
                        {{"old/", ""}, {"sub/", ""}, {"after.txt", "after"}},
                        "after.txt",
                        {}});
}

// ---------------------------------------------------------------------------
// Many entries through the writers; stream order decides names
// ---------------------------------------------------------------------------

TEST(TarExtract, ManyEntriesAreAllWrittenWithAnyWriterCount) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    std::vector<TarSpec> entries;
    // 1500 files spread over seven folders; sizes run through i * 37 % 3000, for example 700 bytes
    // when i = 100, and entry 0 is empty. Times are all distinct, so a time written to the wrong
    // file shows up.
    for (int i = 0; i < 1500; ++i) {
        entries.push_back({fmt::format("d{}/f{:04}.txt", i % 7, i), text_of(static_cast<std::size_t>(i * 37 % 3000), i),
                           '0', "", kTime1 + i});
    }
    // Same name three times: the stream order decides who gets which name.
    for (int i = 0; i < 3; ++i) entries.push_back({"dup.txt", fmt::format("copy {}", i)});
    make_tar(src / "many.tar", entries);
    compress_file(src / "many.tar", src / "many.tar.zst", ArchiveFormat::TarZst);

    // Zero asks for an automatic writer count; 40 is above the cap of 16 that the WriterPool test
    // pins.
    for (unsigned threads : {1u, 3u, 40u, 0u}) {
        SCOPED_TRACE(threads);
        Extraction x;
        x.options.threads = threads;
        // Rename makes the three dup.txt copies take "dup.txt", "dup (2).txt" and "dup (3).txt" in
        // stream order, whatever the writer count.
        x.options.overwrite = OverwritePolicy::Rename;
        auto report = x.run(src / "many.tar.zst", ArchiveFormat::TarZst);
        ASSERT_TRUE(report) << report.error().message();
        // 1500 numbered files plus the three duplicates.
        EXPECT_EQ(report->files, 1503u);
        EXPECT_TRUE(report->issues.empty());
        for (int i = 0; i < 1500; ++i) {
            const auto& e = entries[static_cast<std::size_t>(i)];
            ASSERT_EQ(read_file(x.out / e.name), e.data) << e.name;
            ASSERT_EQ(mtime_of(x.out / e.name), e.mtime) << e.name;
        }
        EXPECT_EQ(read_file(x.out / "dup.txt"), "copy 0");
        EXPECT_EQ(read_file(x.out / "dup (2).txt"), "copy 1");
        EXPECT_EQ(read_file(x.out / "dup (3).txt"), "copy 2");
        EXPECT_EQ(x.progress->done_entries.load(), 1503u);
    }
}

TEST(WriterPool, WriterCountAndChannelCapacity) {
    // Explicit counts are kept up to 16 and capped there; zero resolves to some count from 1 to
    // 16.
    EXPECT_EQ(entry_writer_count(1), 1u);
    EXPECT_EQ(entry_writer_count(5), 5u);
    EXPECT_EQ(entry_writer_count(40), 16u);
    EXPECT_GE(entry_writer_count(0), 1u);
    EXPECT_LE(entry_writer_count(0), 16u);

    TempDir dir;
    ExtractOptions options;
    options.destination = dir / "out";
    ExtractContext ctx(options, ProgressContext::create());
    // The channel capacity grows with the writer count but has a floor: 1 writer gives 8 slots, 64
    // writers give 128.
    EXPECT_EQ(WriterPool(ctx, 1).capacity(), 8u);
    EXPECT_EQ(WriterPool(ctx, 64).capacity(), 128u);
}

TEST(WriterPool, ChannelBlocksWhenFullAndFailsWithoutReceivers) {
    // Capacity 2: two sends fit, and a third must wait for a free slot.
    BoundedChannel<int> ch(2);
    EXPECT_TRUE(ch.send(1));
    EXPECT_TRUE(ch.send(2));
    std::atomic<bool> third_sent{false};
    // This send blocks until the receive below frees a slot, and the join then proves it returned
    // true.
    std::thread sender([&] {
        EXPECT_TRUE(ch.send(3));
        third_sent = true;
    });
    EXPECT_EQ(ch.receive(), 1);  // frees a slot for the waiting sender
    sender.join();
    EXPECT_TRUE(third_sent);
    // After close, new sends fail but queued items are still handed out in order, then receive
    // yields nullopt.
    ch.close();
    EXPECT_FALSE(ch.send(4));
    EXPECT_EQ(ch.receive(), 2);
    EXPECT_EQ(ch.receive(), 3);
    EXPECT_EQ(ch.receive(), std::nullopt);

    BoundedChannel<int> gone(1);
    EXPECT_TRUE(gone.send(1));
    // The channel is full, so this send blocks; disconnect must wake it with false rather than
    // leave it waiting.
    std::thread blocked([&] { EXPECT_FALSE(gone.send(2)); });
    gone.disconnect();
    blocked.join();
}

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------

TEST(TarExtract, CancelStopsTheReaderAndKeepsFinishedFiles) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    std::vector<TarSpec> entries;
    // 200 small files with predictable names and contents, so the cancelled run's leftovers can be
    // checked exactly.
    for (int i = 0; i < 200; ++i) entries.push_back({fmt::format("f{:03}.txt", i), fmt::format("content {}", i)});
    make_tar(src / "a.tar", entries);

    {  // cancelled before the start: nothing is written
        Extraction x;
        // Cancelling before the run starts must fail with Cancelled and write nothing.
        x.progress->cancel();
        auto report = x.run(src / "a.tar", ArchiveFormat::Tar);
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is(ArchiveError::Kind::Cancelled));
        EXPECT_TRUE(tree_contents(x.out).empty());
    }
    {  // cancelled from the Ask question of entry 50
        Extraction x;
        // The existing f050.txt makes entry 50 the first clash, so the Ask callback fires only
        // there.
        write_file(x.out / "f050.txt", "mine");
        x.options.overwrite = OverwritePolicy::Ask;
        // The callback captures x by reference to cancel its progress, then answers Skip; the
        // cancel must still end the run.
        x.options.ask = [&](const AskRequest&) {
            x.progress->cancel();
            return AskAnswer{OverwriteDecision::Skip, false};
        };
        auto report = x.run(src / "a.tar", ArchiveFormat::Tar);
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is(ArchiveError::Kind::Cancelled));
        auto tree = tree_contents(x.out);
        // 50 finished files, f000 to f049, are kept along with the user's untouched f050.txt;
        // nothing after entry 50 is written.
        EXPECT_EQ(tree.size(), 51u);  // f000..f049 and the user's own file
        EXPECT_EQ(tree["f050.txt"], "mine");
        EXPECT_EQ(tree["f049.txt"], "content 49");
        EXPECT_FALSE(tree.contains("f051.txt"));
    }
    {  // an Ask answer of Cancel ends the run with Cancelled
        Extraction x;
        write_file(x.out / "f010.txt", "mine");
        x.options.overwrite = OverwritePolicy::Ask;
        // The answer itself is Cancel, with no separate call to cancel, and the clashing user file
        // must stay as it was.
        x.options.ask = [](const AskRequest&) { return AskAnswer{OverwriteDecision::Cancel, false}; };
        auto report = x.run(src / "a.tar", ArchiveFormat::Tar);
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is(ArchiveError::Kind::Cancelled));
        EXPECT_EQ(read_file(x.out / "f010.txt"), "mine");
    }
}

// ---------------------------------------------------------------------------
// Single streams
// ---------------------------------------------------------------------------

TEST(SingleStreamExtract, EveryKindByteExactWithTheArchiveTime) {
    const std::string content = text_of(300000, 11);
    // Each single-stream kind wraps one file; the output name drops the format suffix and the
    // output takes the archive file's own time.
    for (ArchiveFormat f : {ArchiveFormat::Gz, ArchiveFormat::Bz2, ArchiveFormat::Xz, ArchiveFormat::Zst,
                            ArchiveFormat::Lz4, ArchiveFormat::Lzma}) {
        SCOPED_TRACE(std::string(format_key(f)));
        Extraction x;
        write_file(x.dir / "notes.txt", content);
        const fs::path archive = x.dir / ("notes.txt." + std::string(format_key(f)));
        compress_file(x.dir / "notes.txt", archive, f);
        // The compressed file gets a time unlike any in the content, so the output's time can only
        // have come from the archive.
        ASSERT_TRUE(platform::set_modified_time(archive, kTime2 + 17));
        auto report = x.run(archive, f);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"notes.txt", content}}));
        EXPECT_EQ(mtime_of(x.out / "notes.txt"), kTime2 + 17);
        EXPECT_EQ(report->files, 1u);
        EXPECT_EQ(report->bytes, content.size());
        EXPECT_EQ(x.progress->total_entries.load(), 1u);
    }
}

TEST(SingleStreamExtract, OutputNamesSelectionAndDamage) {
    VARMO_REQUIRE_TOOL("python3");
    {  // stored name in the gzip header: its last component
        Extraction x;
        auto r = testing::run_command(
            "python3 -c \"import gzip,sys; f=open('g.gz','wb'); z=gzip.GzipFile('docs/readme.txt','wb',9,f); "
            "z.write(b'stored name'); z.close(); f.close()\"",
            x.dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        auto report = x.run(x.dir / "g.gz", ArchiveFormat::Gz);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"readme.txt", "stored name"}}));
        // "stored name" is 11 bytes, the size the gzip trailer records, known before
        // decompression.
        EXPECT_EQ(x.progress->total_bytes.load(), 11u);  // the gzip size field
    }
    {  // an xz stream without a known suffix
        Extraction x;
        write_file(x.dir / "plain", "data");
        // With no recognised suffix to drop, ".out" is appended to the archive's name.
        compress_file(x.dir / "plain", x.dir / "data.bin", ArchiveFormat::Xz);
        auto report = x.run(x.dir / "data.bin", ArchiveFormat::Xz);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree_contents(x.out), (std::map<std::string, std::string>{{"data.bin.out", "data"}}));
    }
    {  // a selection that does not name the output
        Extraction x;
        write_file(x.dir / "plain", "data");
        compress_file(x.dir / "plain", x.dir / "notes.txt.gz", ArchiveFormat::Gz);
        // The single output would be named notes.txt; a selection that does not name it writes
        // nothing and is not an issue.
        x.options.only = std::vector<std::string>{"other.txt"};
        auto report = x.run(x.dir / "notes.txt.gz", ArchiveFormat::Gz);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->files, 0u);
        EXPECT_TRUE(tree_contents(x.out).empty());
    }
    {  // a damaged stream: one issue under the name, no file left behind
        Extraction x;
        write_file(x.dir / "plain", text_of(200000, 5));
        compress_file(x.dir / "plain", x.dir / "notes.txt.bz2", ArchiveFormat::Bz2);
        // Flipping a byte halfway through the compressed file damages the stream past its header.
        corrupt_byte(x.dir / "notes.txt.bz2", fs::file_size(x.dir / "notes.txt.bz2") / 2);
        auto report = x.run(x.dir / "notes.txt.bz2", ArchiveFormat::Bz2);
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->issues.size(), 1u);
        EXPECT_EQ(report->issues[0].path, "notes.txt");
        EXPECT_EQ(report->files, 0u);
        // The partly decompressed notes.txt must not remain.
        EXPECT_TRUE(tree_contents(x.out).empty());
    }
}

// ---------------------------------------------------------------------------
// A full disk while writers work: the run needs a small file system of its
// own, so the outer test mounts one in a private mount namespace (skipped
// where that is not allowed) and runs the inner test there.
// ---------------------------------------------------------------------------

constexpr const char* kFullDiskVariable = "VARMO_TEST_FULL_DISK_DIR";

TEST(TarExtract, FullDiskDuringQueuedWritesEndsTheRunWithDiskFull) {
    VARMO_REQUIRE_TOOL("unshare");
    TempDir mount_point;
    // The test re-runs its own binary, filtered to FullDiskInner, inside the namespace and passes
    // the mount point through kFullDiskVariable.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string inner = fmt::format(
        "mount -t tmpfs -o size=256k tmpfs {0} && {1}={0} {2} --gtest_filter=TarExtract.FullDiskInner", 
        testing::shell_quote(mount_point.path().string()), kFullDiskVariable, testing::shell_quote(self.string()));
    // A trial mount shows whether unprivileged mount namespaces work here; if not, the test is
    // skipped rather than failed.
    auto probe = testing::run_command("unshare -rm sh -c 'mount -t tmpfs tmpfs /mnt' 2>&1");
    if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.output;
    auto r = testing::run_command("unshare -rm sh -c " + testing::shell_quote(inner) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Exit code 0 alone could come from a skipped inner test, so the output must also report one
    // passed test.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(TarExtract, FullDiskInner) {
    const char* dir = std::getenv(kFullDiskVariable);
    // Without the variable this is a plain run of the suite, so the test skips.
    if (dir == nullptr) GTEST_SKIP() << "runs inside FullDiskDuringQueuedWritesEndsTheRunWithDiskFull";
    VARMO_REQUIRE_TOOL("python3");
    TempDir src;
    std::vector<TarSpec> entries;
    // 60 files of 20000 bytes make 1,200,000 bytes, far over the 256 KiB tmpfs, so the disk fills
    // while writes are queued.
    for (int i = 0; i < 60; ++i) entries.push_back({fmt::format("f{:02}.bin", i), binary_of(20000, i)});
    make_tar(src / "a.tar", entries);
    ExtractOptions options;
    options.destination = fs::path(dir) / "out";
    options.copy_zone_identifier = false;
    options.threads = 3;
    auto report = extract_opened_archive(detected(src / "a.tar", ArchiveFormat::Tar), options, ProgressContext::create());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), "disk-full") << report.error().message();
    // A full disk ends the whole run with a fatal error instead of being recorded per entry.
    EXPECT_TRUE(report.error().is_fatal());
    // Nothing partial stays: every file there is complete.
    std::size_t complete = 0;
    for (const auto& e : fs::directory_iterator(options.destination)) {
        const std::string name = e.path().filename().string();
        // Every complete name has 7 characters, like "f07.bin", so any leftover part-file name
        // fails here; characters 1 and 2 give the entry index for comparing content.
        ASSERT_EQ(name.size(), 7u) << name;
        EXPECT_EQ(read_file(e.path()), entries[static_cast<std::size_t>(std::stoi(name.substr(1, 2)))].data) << name;
        ++complete;
    }
    // Some files must be missing, which proves the disk really filled.
    EXPECT_LT(complete, entries.size());
}

TEST(ExtractEngine, UnreadableAndMissingArchivesCreateNothing) {
    // (Every format has a reader now: a file that is not the archive its
    // format says stands in for the case of one without.)
    Extraction x;
    // A one-byte file tagged as RAR cannot be read; the run must fail before the destination is
    // created.
    write_file(x.dir / "a.rar", "x");
    auto r = x.run(x.dir / "a.rar", ArchiveFormat::Rar);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ArchiveError::Kind::UnsupportedFormat));
    EXPECT_FALSE(fs::exists(x.out));  // nothing created

    // A missing archive fails through extract_archive with "not-found", and the destination still
    // does not exist.
    auto missing = extract_archive(x.dir / "none.tar", x.options, x.progress);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "not-found");
    EXPECT_FALSE(fs::exists(x.out));
}

}  // namespace
}  // namespace varmo
