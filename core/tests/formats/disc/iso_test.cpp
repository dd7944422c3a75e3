// Tests of the ISO 9660 reader: images made by genisoimage and xorriso
// (Rock Ridge, Joliet, plain), listed, extracted byte-exact and tested; the
// name, time and extent rules on their own; and hand-made hostile images
// (loops, deep trees, cut extents, bad continuation areas, hostile Joliet
// names) that must end with a clear error or a safe listing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "extract/extract_fixtures.h"
#include "formats/disc/disc_branch.h"
#include "formats/disc/iso_tree.h"
#include "formats/disc/iso_builder.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "varmo/testing/zisofs.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::IsoBuilder;
using testing::IsoRec;
using testing::TempDir;
using testing::bytes;
using testing::detected;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::tree_contents;
using testing::ucs2;
using testing::write_file;

constexpr std::int64_t kTime1 = 1500000000;
constexpr std::int64_t kTime2 = 1600000007;

std::string binary_of(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed);
    return {b.begin(), b.end()};
}

void set_time(const fs::path& p, std::int64_t t) {
    auto r = run_command(fmt::format("touch -h -d @{} {}", t, shell_quote(p.string())));
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// The source tree of the tool-made images: nested folders, an empty file, a
// file of several blocks, exact times.
void make_source(const fs::path& root) {
    fs::create_directories(root / "docs" / "deep");
    write_file(root / "readme.txt", "hello disc\n");
    write_file(root / "empty.dat", "");
    write_file(root / "docs" / "big.bin", binary_of(300000, 7));
    write_file(root / "docs" / "deep" / "note.txt", binary_of(5000, 8));
    set_time(root / "readme.txt", kTime1);
    set_time(root / "empty.dat", kTime2);
    set_time(root / "docs" / "big.bin", kTime2);
    set_time(root / "docs" / "deep" / "note.txt", kTime1);
    set_time(root / "docs" / "deep", kTime1);
    set_time(root / "docs", kTime2);
}

fs::path make_image(const fs::path& dir, const std::string& tool_args, const fs::path& source, const char* name) {
    fs::path out = dir / name;
    auto r = run_command(tool_args + " -V MYDISC -o " + shell_quote(out.string()) + " " + shell_quote(source.string()) +
                         " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return out;
}

fs::path write_image(const fs::path& dir, const std::vector<std::uint8_t>& image, const char* name = "t.iso") {
    fs::path p = dir / name;
    write_file(p, image);
    return p;
}

std::map<std::string, CatalogEntry> by_path(const ArchiveCatalog& c) {
    std::map<std::string, CatalogEntry> m;
    for (const auto& e : c.entries) m[e.path] = e;
    return m;
}

Result<ArchiveCatalog> list(const fs::path& p) { return build_catalog(detected(p, ArchiveFormat::Iso), {}); }

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---------------------------------------------------------------------------
// Images made by the tools
// ---------------------------------------------------------------------------

TEST(IsoImage, ToolImagesListExtractAndTest) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    make_source(dir / "src");
    struct Case {
        const char* name;
        std::string tool;
        std::string_view method;
        bool upper_names;
    };
    const Case cases[] = {
        {"rr.iso", "genisoimage -quiet -J -R", "RockRidge", false},
        {"joliet.iso", "genisoimage -quiet -J", "Joliet", false},
        {"plain.iso", "genisoimage -quiet", "ISO9660", true},
        {"xorriso.iso", "xorriso -as mkisofs -quiet -J -R", "RockRidge", false},
    };
    const auto source_tree = tree_contents(dir / "src");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path iso = make_image(dir.path(), c.tool, dir / "src", c.name);
        auto cat = list(iso);
        ASSERT_TRUE(cat) << cat.error().message();
        EXPECT_EQ(cat->comment, std::optional<std::string>("MYDISC"));
        auto m = by_path(*cat);
        auto name = [&](std::string s) { return c.upper_names ? upper(s) : s; };
        ASSERT_TRUE(m.contains(name("docs/big.bin")));
        for (const auto& e : cat->entries) EXPECT_EQ(e.method, c.method) << e.path;
        EXPECT_EQ(m[name("docs/big.bin")].size, 300000u);
        EXPECT_EQ(m[name("docs/big.bin")].modified, kTime2);
        EXPECT_EQ(m[name("readme.txt")].modified, kTime1);
        EXPECT_EQ(m[name("docs/deep")].is_dir, true);
        EXPECT_EQ(m[name("docs/deep")].modified, kTime1);
        EXPECT_EQ(cat->entries.size(), 6u);

        ExtractOptions options;
        options.destination = dir / (std::string(c.name) + ".out");
        options.copy_zone_identifier = false;
        auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        std::map<std::string, std::string> expected;
        for (const auto& [k, v] : source_tree) expected[name(k)] = v;
        EXPECT_EQ(tree_contents(options.destination), expected);
        EXPECT_EQ(testing::mtime_of(options.destination / name("docs/big.bin")), kTime2);
        EXPECT_EQ(testing::mtime_of(options.destination / name("docs")), kTime2);

        auto progress = ProgressContext::create();
        auto test = test_archive(detected(iso, ArchiveFormat::Iso), {}, progress);
        ASSERT_TRUE(test) << test.error().message();
        EXPECT_EQ(test->files, 4u);
        EXPECT_EQ(test->bytes, 300000u + 5000u + 11u);
        EXPECT_TRUE(test->issues.empty());
    }
}

TEST(IsoImage, RelocatedDeepFoldersListAtTheirPlace) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    TempDir dir;
    fs::path deep = dir / "src";
    std::string rel;
    for (int i = 1; i <= 10; ++i) {
        deep /= "d" + std::to_string(i);
        rel += (rel.empty() ? "" : "/") + ("d" + std::to_string(i));
    }
    fs::create_directories(deep);
    write_file(deep / "leaf.txt", "deep leaf");
    const fs::path iso = make_image(dir.path(), "genisoimage -quiet -R", dir / "src", "deep.iso");
    auto cat = list(iso);
    ASSERT_TRUE(cat) << cat.error().message();
    auto m = by_path(*cat);
    EXPECT_TRUE(m.contains(rel + "/leaf.txt"));
    EXPECT_EQ(m[rel + "/leaf.txt"].size, 9u);
    ASSERT_TRUE(m.contains("rr_moved"));
    EXPECT_TRUE(m["rr_moved"].is_dir);
    for (const auto& e : cat->entries) EXPECT_FALSE(e.path.starts_with("rr_moved/")) << e.path;
    EXPECT_EQ(cat->entries.size(), 12u);  // ten folders, the leaf, rr_moved
}

TEST(IsoImage, RockRidgeZisofsFilesAndLinksAreNotWrittenAsFiles) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("python3")) GTEST_SKIP() << "no genisoimage";
    TempDir dir;
    fs::create_directories(dir / "src");
    constexpr std::size_t kUnpacked = 200000;
    ASSERT_TRUE(testing::write_zisofs_file(dir / "src" / "packed.bin", kUnpacked));
    const std::uint64_t packed_size = fs::file_size(dir / "src" / "packed.bin");
    write_file(dir / "src" / "plain.txt", "plain text\n");
    fs::create_symlink("plain.txt", dir / "src" / "link");
    const fs::path iso = make_image(dir.path(), "genisoimage -quiet -z -R", dir / "src", "z.iso");

    // Listed with the file's own size and what it is.
    auto cat = list(iso);
    ASSERT_TRUE(cat) << cat.error().message();
    auto m = by_path(*cat);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m["packed.bin"].method, "zisofs");
    EXPECT_EQ(m["packed.bin"].size, kUnpacked);
    EXPECT_EQ(m["packed.bin"].packed, packed_size);
    EXPECT_EQ(m["link"].method, "Link");
    EXPECT_EQ(m["plain.txt"].method, "RockRidge");

    // Extraction writes the plain file only.
    ExtractOptions options;
    options.destination = dir / "out";
    options.copy_zone_identifier = false;
    auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree_contents(options.destination), (std::map<std::string, std::string>{{"plain.txt", "plain text\n"}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(options.destination / "link")));
    EXPECT_EQ(report->skipped_links, std::vector<std::string>{"link"});
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].path, "packed.bin");
    EXPECT_EQ(report->issues[0].code, "unsupported-method");
    EXPECT_NE(report->issues[0].message.find("zisofs"), std::string::npos) << report->issues[0].message;
    EXPECT_EQ(report->files, 1u);

    // The test reports the zisofs file and counts the plain one.
    auto test = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
    ASSERT_TRUE(test) << test.error().message();
    EXPECT_EQ(test->files, 1u);
    EXPECT_EQ(test->bytes, 11u);
    ASSERT_EQ(test->issues.size(), 1u);
    EXPECT_EQ(test->issues[0].path, "packed.bin");
    EXPECT_EQ(test->issues[0].code, "unsupported-method");
}

// Pipes and device nodes are never made, not even as empty files; they hold
// no data, so leaving them out is no issue, with any number of writers. The
// test has no data of theirs to check.
TEST(IsoImage, RockRidgePipesAndDevicesAreLeftOutWithoutAnIssue) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    fs::create_directories(dir / "src");
    write_file(dir / "src" / "plain.txt", "plain text\n");
    ASSERT_EQ(run_command("mkfifo " + shell_quote((dir / "src" / "pipe").string())).exit_code, 0);
    // Device nodes need root; without them the pipe alone is checked.
    run_command("mknod " + shell_quote((dir / "src" / "null").string()) + " c 1 3 2>/dev/null");

    for (const char* tool : {"genisoimage -quiet -R", "genisoimage -quiet -R -J", "xorriso -as mkisofs -quiet -R"}) {
        SCOPED_TRACE(tool);
        const fs::path iso = make_image(dir.path(), tool, dir / "src", "special.iso");
        for (unsigned threads : {1u, 3u}) {
            ExtractOptions options;
            options.destination = dir / "out";
            options.copy_zone_identifier = false;
            options.threads = threads;
            auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(tree_contents(options.destination),
                      (std::map<std::string, std::string>{{"plain.txt", "plain text\n"}}));
            EXPECT_EQ(report->files, 1u);
            EXPECT_TRUE(report->issues.empty()) << report->issues[0].message;
            fs::remove_all(options.destination);
        }

        auto test = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
        ASSERT_TRUE(test) << test.error().message();
        EXPECT_EQ(test->files, 1u);
        EXPECT_TRUE(test->issues.empty());
        fs::remove(iso);
    }
}

// The libarchive sample made by a real writer of zisofs: its file and the
// hard link to it are zisofs, its four symbolic links are links.
TEST(IsoImage, SharedZisofsSampleReportsItsFilesAndLinks) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    const fs::path iso = fixtures / "iso/test_read_format_iso_zisofs.iso";
    TempDir dir;
    ExtractOptions options;
    options.destination = dir / "out";
    options.copy_zone_identifier = false;
    auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    auto links = report->skipped_links;
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<std::string>{"symlink", "symlink2", "symlink3", "symlink4"}));
    std::set<std::string> issues;
    for (const Issue& i : report->issues) {
        EXPECT_EQ(i.code, "unsupported-method") << i.path;
        issues.insert(i.path);
    }
    EXPECT_EQ(issues, (std::set<std::string>{"file", "hardlink"}));
    EXPECT_EQ(tree_contents(options.destination), (std::map<std::string, std::string>{{"dir/", ""}}));

    auto cat = list(iso);
    ASSERT_TRUE(cat) << cat.error().message();
    auto m = by_path(*cat);
    EXPECT_EQ(m["file"].size, 12345684u);
    EXPECT_EQ(m["file"].method, "zisofs");
}

// ---------------------------------------------------------------------------
// Rules on their own
// ---------------------------------------------------------------------------

TEST(IsoNames, VersionsDotsAndSanitising) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"README.TXT;1", "README.TXT"}, {"FILE.;1", "FILE"}, {"A;B", "A;B"}, {"NAME;", "NAME"},
        {";1", std::nullopt},           {"X.", "X"},         {".", std::nullopt}, {"a/b", "a_b"},
        {"..", std::nullopt},           {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(disc::sanitize_disc_name(disc::strip_iso_version(in)), out) << in;
}

TEST(IsoNames, Decoding) {
    auto dec = [](std::vector<std::uint8_t> b) { return disc::decode_iso_name(b); };
    EXPECT_EQ(dec({'a', 'b'}), "ab");
    EXPECT_EQ(dec({0xEA, 0xB0, 0x80}), "\xEA\xB0\x80");  // UTF-8 stays
    EXPECT_EQ(dec({0xB0, 0xA1}), "\xEA\xB0\x80");        // EUC-KR: U+AC00
    EXPECT_EQ(dec({'c', 0xE9, 0xFF}), "c\xC3\xA9\xC3\xBF");  // neither: windows-1252
    auto u16 = [](std::vector<std::uint8_t> b) { return disc::decode_utf16be_lossy(b); };
    EXPECT_EQ(u16({0xD8, 0x3D, 0xDE, 0x00}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(u16({0xD8, 0x3D, 0x00, 0x41}), "\xEF\xBF\xBD" "A");
    EXPECT_EQ(u16({0xDC, 0x00, 0x00}), "\xEF\xBF\xBD");  // lone low surrogate, odd byte dropped
}

TEST(IsoTimes, RecordTimes) {
    using T = std::array<std::uint8_t, 7>;
    const std::pair<T, std::optional<std::int64_t>> cases[] = {
        {T{}, std::nullopt},
        {T{70, 1, 1, 0, 0, 0, 0}, 0},
        {T{120, 9, 13, 12, 26, 40, 0}, 1600000000},
        {T{120, 9, 13, 12, 26, 40, 4}, 1600000000 - 3600},
        {T{120, 9, 13, 12, 26, 40, 60}, 1600000000},  // offset out of range: ignored
        {T{120, 9, 13, 12, 26, 60, 0}, 1600000019},   // second 60 read as 59
        {T{121, 2, 29, 0, 0, 0, 0}, std::nullopt},    // no such date
        {T{120, 13, 1, 0, 0, 0, 0}, std::nullopt},
        {T{120, 1, 1, 24, 0, 0, 0}, std::nullopt},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(disc::iso_record_time(t), want) << int(t[0]) << "-" << int(t[1]);
}

// The entry list stops at its totals: the paths' bytes here (a deep tree of
// long names, repeated, would otherwise fill memory).
TEST(DiscEntries, PathBytesHaveATotal) {
    std::vector<disc::DiscEntry> entries;
    std::uint64_t path_bytes = disc::kMaxDiscPathBytes - 8;
    ASSERT_TRUE(disc::push_disc_entry(entries, path_bytes, disc::DiscEntry{std::nullopt, "a/b.txt", {}, 0, false}));
    EXPECT_EQ(path_bytes, disc::kMaxDiscPathBytes - 1);
    auto over = disc::push_disc_entry(entries, path_bytes, disc::DiscEntry{std::nullopt, "a/c", {}, 0, false});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "the archive is damaged: disc image entry paths are too long in all");
    EXPECT_EQ(entries.size(), 1u);
}

TEST(DiscExtents, MergingAndReading) {
    std::vector<disc::DiscExtent> ex;
    disc::push_extent(ex, 100, 10);
    disc::push_extent(ex, 110, 5);   // continues: merged
    disc::push_extent(ex, 200, 0);   // nothing
    disc::push_extent(ex, -1, 4);
    disc::push_extent(ex, -1, 4);    // holes merge
    disc::push_extent(ex, 300, 2);
    EXPECT_EQ(ex, (std::vector<disc::DiscExtent>{{100, 15}, {-1, 8}, {300, 2}}));

    TempDir dir;
    std::string data = binary_of(400, 3);
    write_file(dir / "img", data);
    auto source = VolumeSet::open({dir / "img"});
    ASSERT_TRUE(source);
    disc::ExtentReader reader({{100, 15}, {0, 0}, {-1, 8}, {300, 2}}, *source);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(reader.read_to_end(out));
    std::string want = data.substr(100, 15) + std::string(8, '\0') + data.substr(300, 2);
    EXPECT_EQ(std::string(out.begin(), out.end()), want);

    disc::ExtentReader past({{390, 20}}, *source);  // the image ends inside
    std::vector<std::uint8_t> sink;
    auto r = past.read_to_end(sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().text, "unexpected end of disc image");
}

// ---------------------------------------------------------------------------
// Hand-made images
// ---------------------------------------------------------------------------

IsoRec file_rec(std::string name, std::uint32_t loc, std::uint32_t len, std::uint8_t flags = 0) {
    return IsoRec{bytes(name), flags, loc, len, {120, 9, 13, 12, 26, 40, 0}, {}};
}
IsoRec dir_rec(std::string name, IsoBuilder::Dir d) { return IsoRec{bytes(name), 0x02, d.location, d.size, {}, {}}; }

TEST(IsoImage, PlainNamesAndMultiExtentFiles) {
    TempDir dir;
    IsoBuilder b;
    const std::string part1 = std::string(2048, 'a'), part2 = std::string(2048, 'b'), part3 = "tail";
    const std::uint32_t d1 = b.add_data(bytes(part1));
    const std::uint32_t d2 = b.add_data(bytes(part2));
    const std::uint32_t d3 = b.add_data(bytes(part3));
    const std::uint32_t one = b.add_data(bytes("x"));
    std::vector<IsoRec> recs = {
        file_rec("BIG.BIN;1", d1, 2048, 0x80), file_rec("BIG.BIN;1", d2, 2048, 0x80), file_rec("BIG.BIN;1", d3, 4),
        file_rec("README.TXT;1", one, 1),      file_rec("FILE.;1", one, 1),             file_rec("A;B", one, 1),
        file_rec("NAME;", one, 1),             file_rec(";1", one, 1),                  file_rec("X.", one, 1),
        file_rec("CUT.BIN;1", d1, 2048, 0x80),  // multi-extent to the directory's end
    };
    b.set_primary(b.add_dir(recs));
    const fs::path iso = write_image(dir.path(), b.image());
    auto cat = list(iso);
    ASSERT_TRUE(cat) << cat.error().message();
    std::vector<std::string> names;
    for (const auto& e : cat->entries) names.push_back(e.path);
    EXPECT_EQ(names, (std::vector<std::string>{"BIG.BIN", "README.TXT", "FILE", "A;B", "NAME", "X", "CUT.BIN"}));
    EXPECT_EQ(cat->entries[0].size, 4100u);
    EXPECT_EQ(cat->entries[0].method, "ISO9660");
    EXPECT_EQ(cat->entries[0].modified, 1600000000);
    EXPECT_EQ(cat->entries[6].size, 2048u);
    EXPECT_EQ(cat->comment, std::optional<std::string>("TESTVOL"));

    ExtractOptions options;
    options.destination = dir / "out";
    options.copy_zone_identifier = false;
    auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(read_file(dir / "out" / "BIG.BIN"), part1 + part2 + part3);
}

TEST(IsoImage, HostileJolietNamesStayInside) {
    TempDir dir;
    IsoBuilder b;
    const std::uint32_t data = b.add_data(bytes("evil"));
    std::vector<IsoRec> plain = {file_rec("OK.TXT;1", data, 4)};
    std::vector<IsoRec> joliet;
    for (std::string name : {std::string("a/b"), std::string(".."), std::string("\0", 1), std::string(";1"),
                             std::string("..\\..\\x"), std::string("ok.txt")})
        joliet.push_back(IsoRec{ucs2(name), 0, data, 4, {}, {}});
    b.set_primary(b.add_dir(plain));
    b.set_joliet(b.add_dir(joliet));
    const fs::path iso = write_image(dir.path(), b.image());
    auto cat = list(iso);
    ASSERT_TRUE(cat) << cat.error().message();
    std::vector<std::string> names;
    for (const auto& e : cat->entries) names.push_back(e.path);
    EXPECT_EQ(names, (std::vector<std::string>{"a_b", "_", "../../x", "ok.txt"}));
    EXPECT_EQ(cat->entries[0].method, "Joliet");

    ExtractOptions options;
    options.destination = dir / "out" / "inner";
    options.copy_zone_identifier = false;
    auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->unsafe_paths.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "out" / "x"));
    EXPECT_EQ(tree_contents(options.destination),
              (std::map<std::string, std::string>{{"a_b", "evil"}, {"_", "evil"}, {"ok.txt", "evil"}}));
}

// Folders nested `depth` deep under the root, the innermost holding a file.
std::vector<std::uint8_t> nested_image(int depth) {
    IsoBuilder b;
    const std::uint32_t data = b.add_data(bytes("leaf"));
    IsoBuilder::Dir inner = b.add_dir({file_rec("LEAF;1", data, 4)});
    for (int i = depth; i >= 1; --i) inner = b.add_dir({dir_rec("D" + std::to_string(i), inner)});
    b.set_primary(inner);
    return b.image();
}

TEST(IsoImage, HostileImages) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
        std::string error;  // empty: lists
        std::size_t entries = 0;
    };
    std::vector<Case> cases;
    {  // a folder pointing back at the root: listed once, not read again
        IsoBuilder b;
        const std::uint32_t root_at = b.next_block();
        IsoBuilder::Dir root{root_at, 2048};
        IsoBuilder::Dir made = b.add_dir({dir_rec("LOOP", root), file_rec("F;1", root_at, 10)});
        EXPECT_EQ(made.location, root_at);
        b.set_primary(made);
        cases.push_back({"loop", b.image(), "", 2});
    }
    cases.push_back({"deep 255", nested_image(255), "", 256});
    cases.push_back({"deep 301", nested_image(301), "directory tree too deep"});
    {  // a file extent past the end
        IsoBuilder b;
        b.set_primary(b.add_dir({file_rec("F;1", 30, 1 << 20)}));
        cases.push_back({"extent past end", b.image(), "lies beyond the end of the image"});
    }
    {  // a Rock Ridge continuation area past its block
        IsoBuilder b;
        std::vector<std::uint8_t> ce_data(20, 0);
        testing::put_le32(ce_data, 0, 21);     // block
        testing::put_le32(ce_data, 8, 2000);   // offset
        testing::put_le32(ce_data, 16, 100);   // length
        auto ce = testing::susp("CE", ce_data);
        IsoRec f = file_rec("F;1", 21, 1);
        f.system_use = ce;
        auto sp = testing::susp("SP", {0xBE, 0xEF, 0});
        b.set_primary(b.add_dir({f}, sp));
        cases.push_back({"CE out of range", b.image(), "Rock Ridge continuation area out of range"});
    }
    {  // a Rock Ridge continuation that names itself: 16 areas, then done
        IsoBuilder b;
        const std::uint32_t area_block = b.next_block();
        std::vector<std::uint8_t> ce_data(20, 0);
        testing::put_le32(ce_data, 0, area_block);
        testing::put_le32(ce_data, 16, 30);  // this CE and the NM after it
        auto self = testing::susp("CE", ce_data);
        auto nm = testing::rr_name("x");
        self.insert(self.end(), nm.begin(), nm.end());
        self.resize(2048, 0);
        b.add_data(self);
        IsoRec f = file_rec("F;1", area_block, 1);
        f.system_use = testing::susp("CE", ce_data);
        b.set_primary(b.add_dir({f}, testing::susp("SP", {0xBE, 0xEF, 0})));
        cases.push_back({"CE loop", b.image(), "", 1});
    }
    {  // a directory record running past its block
        std::vector<IsoRec> recs(40, file_rec("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD;1", 21, 1));
        IsoBuilder b2;
        IsoBuilder::Dir d2 = b2.add_dir(recs);
        b2.set_primary({d2.location, d2.size});
        auto img2 = b2.image();
        // Make the last record of the first block claim the rest and more.
        std::size_t pos = d2.location * 2048;
        std::size_t last = pos;
        while (pos < d2.location * 2048 + 2048 && img2[pos] != 0) {
            last = pos;
            pos += img2[pos];
        }
        img2[last] = 255;
        cases.push_back({"record crosses block", img2, "ISO 9660 directory record crosses a block"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path iso = write_image(dir.path(), c.image, "h.iso");
        auto cat = list(iso);
        if (c.error.empty()) {
            ASSERT_TRUE(cat) << cat.error().message();
            EXPECT_EQ(cat->entries.size(), c.entries);
        } else {
            ASSERT_FALSE(cat);
            EXPECT_EQ(cat.error().code(), "corrupt");
            EXPECT_NE(cat.error().message().find(c.error), std::string::npos) << cat.error().message();
        }
    }
    // Folders leading to one directory, many to each, nested: a list without
    // end, cut once the bound on entries listed again is reached (lowered
    // here from 250,000 to keep the test fast). Each directory is listed
    // whole once (32 folders on each of 5 levels, the file), and what was
    // left out is said.
    disc::ScopedShownAgainBound bound(5000);
    IsoBuilder b;
    const std::uint32_t data = b.add_data(bytes("leaf"));
    IsoBuilder::Dir inner = b.add_dir({file_rec("LEAF;1", data, 4)});
    for (int level = 0; level < 5; ++level) {
        std::vector<IsoRec> recs;
        for (int i = 0; i < 32; ++i) recs.push_back(dir_rec(fmt::format("D{:02}", i), inner));
        inner = b.add_dir(recs);
    }
    b.set_primary(inner);
    auto cat = list(write_image(dir.path(), b.image(), "h.iso"));
    ASSERT_TRUE(cat) << cat.error().message();
    EXPECT_EQ(cat->entries.size(), 5u * 32u + 1u + 5000u);
    ASSERT_EQ(cat->warnings.size(), 1u);
    EXPECT_TRUE(cat->warnings[0].starts_with(
        "not supported: more than 5000 entries shown again under disc image folders that lead to one directory: "))
        << cat->warnings[0];
    EXPECT_TRUE(cat->truncated);
}

// Bytes inserted among the descriptors or before the root directory move
// every tree off its place: the image never tests as a sound one without
// files. Either the damage is said (l, t and x) or the files come out whole.
TEST(IsoImage, BytesInsertedBeforeTheTreesAreNeverAnEmptyImage) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    fs::create_directories(dir / "src" / "sub");
    write_file(dir / "src" / "a.txt", "alpha\n");
    write_file(dir / "src" / "b.txt", std::string(5000, 'b'));
    write_file(dir / "src" / "sub" / "c.txt", "gamma\n");
    const fs::path good = make_image(dir.path(), "genisoimage -quiet -R -J", dir / "src", "good.iso");
    const std::string image = read_file(good);
    const std::map<std::string, std::string> files{
        {"a.txt", "alpha\n"}, {"b.txt", std::string(5000, 'b')}, {"sub/", ""}, {"sub/c.txt", "gamma\n"}};
    // The primary descriptor's root directory.
    const std::size_t root = static_cast<std::uint8_t>(image[16 * 2048 + 158]) |
                             static_cast<std::size_t>(static_cast<std::uint8_t>(image[16 * 2048 + 159])) << 8;
    for (const std::size_t at : {std::size_t{16 * 2048 + 100}, std::size_t{17 * 2048}, std::size_t{18 * 2048},
                                 std::size_t{18 * 2048 + 7}, root * 2048 - 1}) {
        SCOPED_TRACE(at);
        std::string damaged = image;
        damaged.insert(at, 300, '\0');
        const fs::path iso = dir / "damaged.iso";
        write_file(iso, damaged);
        auto listed = list(iso);
        if (listed) {
            EXPECT_EQ(listed->entries.size(), 4u);
        } else {
            EXPECT_EQ(listed.error().code(), "corrupt") << listed.error().message();
        }
        auto tested = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
        ExtractOptions options;
        options.destination = dir / "out";
        options.copy_zone_identifier = false;
        auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
        if (tested && tested->issues.empty()) {
            EXPECT_EQ(tested->files, 3u);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(tree_contents(options.destination), files);
        } else {
            EXPECT_FALSE(report && report->issues.empty());
        }
        fs::remove_all(options.destination);
    }
}

// Damage of the Rock Ridge tree alone: the files come from Joliet and are
// whole, but every report says that the image is damaged.
TEST(IsoImage, ATreeThatFailsIsSaidWhenAnotherGivesTheFiles) {
    TempDir dir;
    IsoBuilder b;
    const std::uint32_t data = b.add_data(bytes("data"));
    std::vector<std::uint8_t> ce_data(20, 0);
    testing::put_le32(ce_data, 0, 21);    // block
    testing::put_le32(ce_data, 8, 2000);  // offset
    testing::put_le32(ce_data, 16, 100);  // length: past its block
    IsoRec f = file_rec("F;1", data, 4);
    f.system_use = testing::susp("CE", ce_data);
    b.set_primary(b.add_dir({f}, testing::susp("SP", {0xBE, 0xEF, 0})));
    IsoRec jf = file_rec("", data, 4);
    jf.name = ucs2("f.txt");
    b.set_joliet(b.add_dir({jf}));
    const fs::path iso = write_image(dir.path(), b.image());

    auto listed = list(iso);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->entries.size(), 1u);
    EXPECT_EQ(listed->entries[0].path, "f.txt");
    EXPECT_TRUE(listed->truncated);
    const std::string said =
        "the archive is damaged: the Rock Ridge directory tree cannot be read (Rock Ridge continuation area out of "
        "range); the files come from the Joliet tree";
    EXPECT_EQ(listed->warnings, std::vector<std::string>{said});

    auto tested = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 1u);
    EXPECT_EQ(tested->issues, (std::vector<Issue>{{"", "corrupt", said}}));

    ExtractOptions options;
    options.destination = dir / "out";
    options.copy_zone_identifier = false;
    auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree_contents(options.destination), (std::map<std::string, std::string>{{"f.txt", "data"}}));
    EXPECT_EQ(report->issues, (std::vector<Issue>{{"", "corrupt", said}}));
}

// What l, t and x of a damaged image that still gives its files say: the
// same damage texts as a listing warning, as the test's issues and as the
// extraction's issues, also of `only` alone when given (which is then all
// it writes); returns what the extraction of the whole image wrote.
std::map<std::string, std::string> expect_damage_said(const fs::path& iso, const std::vector<std::string>& said,
                                                      std::string_view method, const fs::path& out,
                                                      const std::string& only = {}) {
    auto listed = list(iso);
    EXPECT_TRUE(listed) << listed.error().message();
    if (!listed) return {};
    EXPECT_TRUE(listed->truncated);
    EXPECT_TRUE(listed->ends_whole);  // damage within, nothing cut off the end
    EXPECT_EQ(listed->warnings, said);
    for (const CatalogEntry& e : listed->entries) {
        if (!e.is_dir) {
            EXPECT_TRUE(e.method == method || e.method == "Link") << e.path << " " << e.method;
        }
    }
    std::vector<Issue> issues;
    for (const std::string& text : said) issues.push_back({"", "corrupt", text});

    auto tested = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
    EXPECT_TRUE(tested) << tested.error().message();
    if (tested) {
        EXPECT_EQ(tested->issues, issues);
    }

    std::map<std::string, std::string> written;
    for (unsigned threads : {1u, 3u}) {
        ExtractOptions options;
        options.destination = out;
        options.copy_zone_identifier = false;
        options.threads = threads;
        auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
        EXPECT_TRUE(report) << report.error().message();
        if (report) {
            EXPECT_EQ(report->issues, issues);
        }
        written = tree_contents(out);
        fs::remove_all(out);
    }
    if (!only.empty()) {
        ExtractOptions options;
        options.destination = out;
        options.copy_zone_identifier = false;
        options.only = std::vector<std::string>{only};
        auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
        EXPECT_TRUE(report) << report.error().message();
        if (report) {
            EXPECT_EQ(report->issues, issues);
        }
        const auto alone = tree_contents(out);
        EXPECT_EQ(alone.size(), 1u);
        EXPECT_TRUE(alone.contains(only)) << only;
        fs::remove_all(out);
    }
    return written;
}

// What l, t and x of a sound image say: no warning, nothing cut short, no
// issue; returns what the extraction wrote.
std::map<std::string, std::string> expect_sound(const fs::path& iso, const fs::path& out) {
    auto listed = list(iso);
    EXPECT_TRUE(listed) << listed.error().message();
    if (!listed) return {};
    EXPECT_TRUE(listed->warnings.empty()) << listed->warnings[0];
    EXPECT_FALSE(listed->truncated);
    auto tested = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
    EXPECT_TRUE(tested) << tested.error().message();
    if (tested) {
        EXPECT_TRUE(tested->issues.empty());
    }
    ExtractOptions options;
    options.destination = out;
    options.copy_zone_identifier = false;
    auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
    EXPECT_TRUE(report) << report.error().message();
    if (report) {
        EXPECT_TRUE(report->issues.empty());
    }
    auto written = tree_contents(out);
    fs::remove_all(out);
    return written;
}

std::uint32_t le32_at(const std::string& image, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(image[at + static_cast<std::size_t>(i)]);
    return v;
}

// The first block of a directory named in the primary tree's root.
std::size_t primary_dir_block(const std::string& image, std::string_view name) {
    const auto le32 = [&](std::size_t at) { return le32_at(image, at); };
    const std::size_t root = le32(16 * 2048 + 158);
    if (name.empty()) return root;
    for (std::size_t pos = root * 2048; static_cast<std::uint8_t>(image[pos]) != 0;
         pos += static_cast<std::uint8_t>(image[pos])) {
        const std::size_t name_length = static_cast<std::uint8_t>(image[pos + 32]);
        if (std::string_view(image).substr(pos + 33, name_length) == name) return le32(pos + 2);
    }
    ADD_FAILURE() << "no folder " << name;
    return 0;
}

// Joliet gives the files while the primary tree, Rock Ridge or plain, cannot
// be read: what Rock Ridge said (links, pipes) and the tree itself are lost,
// so l, t and x say the image is damaged. The same goes for a sector of the
// descriptor set that is no descriptor: the tree it named is gone.
TEST(IsoImage, TreesAndDescriptorsLostBesideTheTreeReadAreSaid) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    fs::create_directories(dir / "src" / "sub");
    write_file(dir / "src" / "a.txt", "alpha\n");
    write_file(dir / "src" / "sub" / "c.txt", std::string(5000, 'c'));
    const std::map<std::string, std::string> files{{"a.txt", "alpha\n"}, {"sub/c.txt", std::string(5000, 'c')}};
    const std::string lost_primary =
        "the archive is damaged: the ISO 9660 directory tree cannot be read (the {} does not begin with its own "
        "record); the files come from the Joliet tree";
    struct Case {
        const char* tool;
        bool rock_ridge;
        const char* zeroed_dir;  // "": the root
    };
    const Case cases[] = {
        {"genisoimage -quiet -R -J", true, ""},
        {"xorriso -as mkisofs -quiet -R -J", true, ""},
        {"genisoimage -quiet -J", false, ""},
        {"genisoimage -quiet -J", false, "SUB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " zeroed " + c.zeroed_dir);
        fs::remove_all(dir / "src" / "pipe");
        fs::remove_all(dir / "src" / "link");
        if (c.rock_ridge) {
            ASSERT_EQ(run_command("mkfifo " + shell_quote((dir / "src" / "pipe").string())).exit_code, 0);
            fs::create_symlink("a.txt", dir / "src" / "link");
        }
        const fs::path made = make_image(dir.path(), c.tool, dir / "src", "made.iso");
        std::string image = read_file(made);
        {  // The image as made: no word of damage.
            auto listed = list(made);
            ASSERT_TRUE(listed) << listed.error().message();
            EXPECT_TRUE(listed->warnings.empty());
            EXPECT_EQ(listed->entries[0].method, c.rock_ridge ? "RockRidge" : "Joliet");
        }
        const std::size_t block = primary_dir_block(image, c.zeroed_dir);
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(block * 2048), 2048, '\0');
        const fs::path iso = dir / "damaged.iso";
        write_file(iso, image);
        const std::string what = *c.zeroed_dir ? fmt::format("directory \"{}\"", c.zeroed_dir) : "root directory";
        const auto written =
            expect_damage_said(iso, {fmt::format(fmt::runtime(lost_primary), what)}, "Joliet", dir / "out");
        for (const auto& [name, content] : files) {
            EXPECT_EQ(written.count(name) ? written.at(name) : "(missing)", content) << name;
        }
    }

    // The Joliet descriptor zeroed: the files come from Rock Ridge or, in
    // their level-1 names, from the plain tree, and the lost descriptor is
    // said.
    struct Lost {
        const char* tool;
        std::string_view method;
    };
    const Lost lost[] = {{"genisoimage -quiet -R -J", "RockRidge"},
                         {"xorriso -as mkisofs -quiet -R -J", "RockRidge"},
                         {"genisoimage -quiet -J", "ISO9660"}};
    for (const Lost& c : lost) {
        SCOPED_TRACE(c.tool);
        const fs::path made = make_image(dir.path(), c.tool, dir / "src", "made.iso");
        std::string image = read_file(made);
        std::size_t sector = 17;
        while (sector < 32 && image[sector * 2048] != 2) ++sector;
        ASSERT_LT(sector, 32u) << "no supplementary descriptor";
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(sector * 2048), 2048, '\0');
        const fs::path iso = dir / "damaged.iso";
        write_file(iso, image);
        const std::string said = fmt::format(
            "the archive is damaged: sector {} of the volume descriptor set holds no descriptor", sector);
        const auto written = expect_damage_said(iso, {said}, c.method, dir / "out");
        for (const auto& [name, content] : files) {
            const std::string stored = c.method == "ISO9660" ? upper(name) : name;
            EXPECT_EQ(written.count(stored) ? written.at(stored) : "(missing)", content) << stored;
        }
    }
}

// A Rock Ridge continuation area that was damaged cuts no name short: the
// tree fails, and the files come from the plain tree with the damage said.
TEST(IsoImage, DamagedRockRidgeContinuationAreasAreSaid) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    const fs::path sample = fixtures / "iso/test_read_format_iso_rockridge_ce.iso";
    TempDir dir;
    const std::string image = read_file(sample);
    constexpr std::size_t kArea = 24 * 2048;  // the continuation areas of the long names
    ASSERT_EQ(image.substr(kArea, 2), "NM");
    const std::set<std::string> plain_names{"DIR/", "AAAAA000", "AAAAA001", "AAAAAAAA", "SYM1", "SYM2", "SYM3"};
    struct Case {
        const char* what;
        std::size_t at;
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {"area zeroed", kArea, std::string(2048, '\0'), "a continuation area of system use entries is damaged"},
        {"name piece renamed", kArea, "XX", "a name is cut short: its last piece says more follows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = image;
        damaged.replace(c.at, c.bytes.size(), c.bytes);
        const fs::path iso = dir / "ce.iso";
        write_file(iso, damaged);
        const std::string said = fmt::format(
            "the archive is damaged: the Rock Ridge directory tree cannot be read ({}); the files come from the ISO "
            "9660 tree",
            c.why);
        const auto written = expect_damage_said(iso, {said}, "ISO9660", dir / "out");
        std::set<std::string> names;
        for (const auto& [name, content] : written) names.insert(name);
        EXPECT_EQ(names, plain_names);
        EXPECT_EQ(written.at("AAAAA000").substr(0, 10), "hello 153\n");
    }
}

// Damage a walk of the primary tree's root can go past: a block of it
// zeroed between used ones, its own record's length changed (the records
// after it cannot be found), its own record pointing elsewhere. The entries
// of that block would be lost in silence: the files come from Joliet where
// the image has it, else from the blocks that remain, and l, t and x say
// that the image is damaged.
TEST(IsoImage, DamagedDirectoryBlocksAreSaid) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 150; ++i) files[fmt::format("file{:03}.txt", i)] = fmt::format("content {}\n", i);
    for (const auto& [name, content] : files) write_file(dir / "src" / name, content);
    const std::string from_joliet = "the archive is damaged: the Rock Ridge directory tree cannot be read{}; the "
                                    "files come from the Joliet tree";
    const std::string zeroed_words = "the root directory has a block without records before blocks that hold records";
    struct Case {
        const char* tool;
        const char* damage;  // "zeroed", "self length", "self location"
        std::string_view method;
        const char* said;  // "": found out below
    };
    const std::string zeroed_rr = fmt::format(fmt::runtime(from_joliet), " whole (" + zeroed_words + ")");
    const std::string elsewhere_rr = fmt::format(fmt::runtime(from_joliet),
                                                 " (the root directory does not begin with its own record)");
    const std::string zeroed_plain = "the archive is damaged: " + zeroed_words;
    const Case cases[] = {
        {"genisoimage -quiet -J -R", "zeroed", "Joliet", zeroed_rr.c_str()},
        {"xorriso -as mkisofs -quiet -J -R", "zeroed", "Joliet", zeroed_rr.c_str()},
        {"genisoimage -quiet -J -R", "self length", "Joliet", ""},
        {"xorriso -as mkisofs -quiet -J -R", "self length", "Joliet", ""},
        {"genisoimage -quiet -J -R", "self location", "Joliet", elsewhere_rr.c_str()},
        {"genisoimage -quiet", "zeroed", "ISO9660", zeroed_plain.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.damage);
        const fs::path made = make_image(dir.path(), c.tool, dir / "src", "made.iso");
        std::string image = read_file(made);
        const std::size_t root = primary_dir_block(image, "");
        const std::size_t root_size = le32_at(image, 16 * 2048 + 166);
        ASSERT_GE(root_size, 3u * 2048) << "the root should take three blocks at least";
        const std::string_view damage = c.damage;
        if (damage == "zeroed") {
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>((root + 1) * 2048), 2048, '\0');
        } else if (damage == "self length") {
            ASSERT_LT(static_cast<std::uint8_t>(image[root * 2048]), 0xF0);
            image[root * 2048] = '\xFF';
        } else {
            image[root * 2048 + 2] = static_cast<char>(image[root * 2048 + 2] + 1);
        }
        const fs::path iso = dir / "damaged.iso";
        write_file(iso, image);
        std::string said = c.said;
        if (said.empty()) {  // what follows the longer record decides the words
            auto listed = list(iso);
            ASSERT_TRUE(listed) << listed.error().message();
            ASSERT_EQ(listed->warnings.size(), 1u);
            said = listed->warnings[0];
            EXPECT_TRUE(said.starts_with("the archive is damaged: the Rock Ridge directory tree cannot be read"))
                << said;
            EXPECT_TRUE(said.ends_with("the files come from the Joliet tree")) << said;
        }
        const bool plain = c.method == "ISO9660";
        const std::string only = plain ? "FILE149.TXT" : "file149.txt";
        const auto written = expect_damage_said(iso, {said}, c.method, dir / "out", only);
        if (!plain) {
            EXPECT_EQ(written, files);
            continue;
        }
        // No other tree: the files of the blocks that remain, whole.
        EXPECT_GT(written.size(), 50u);
        EXPECT_LT(written.size(), files.size());
        for (const auto& [name, content] : files) {
            if (written.contains(upper(name))) {
                EXPECT_EQ(written.at(upper(name)), content) << name;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Directory damage that a walk of one tree cannot see, against the other
// ---------------------------------------------------------------------------

// pycdlib comes with Debian's python, which need not be the first python3.
std::string pycdlib_python() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        if (run_command(std::string(python) + " -c 'import pycdlib' 2>/dev/null").exit_code == 0) return python;
    }
    return {};
}

// A pycdlib image of `src` (a flat walk of it; names fit ISO level 3) with
// Rock Ridge and Joliet.
void make_pycdlib_image(const std::string& python, const fs::path& src, const fs::path& out) {
    const std::string script = R"(import io, os, sys, pycdlib
src, out = sys.argv[1], sys.argv[2]
iso = pycdlib.PyCdlib()
iso.new(interchange_level=3, rock_ridge='1.09', joliet=3)
n = 0
for root, dirs, files in sorted(os.walk(src)):
    rel = os.path.relpath(root, src)
    rel = '' if rel == '.' else '/' + rel
    for d in sorted(dirs):
        iso.add_directory((rel + '/' + d).upper(), rr_name=d, joliet_path=rel + '/' + d)
    for f in sorted(files):
        data = open(os.path.join(root, f), 'rb').read()
        n += 1
        iso_name = (rel + '/F%07d.;1' % n).upper()
        iso.add_fp(io.BytesIO(data), len(data), iso_name, rr_name=f, joliet_path=rel + '/' + f)
iso.write(out)
)";
    write_file(out.parent_path() / "make.py", script);
    auto r = run_command(fmt::format("{} {} {} {}", python, shell_quote((out.parent_path() / "make.py").string()),
                                     shell_quote(src.string()), shell_quote(out.string())));
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// The volume descriptor of a tree: "p" the primary, "j" the Joliet one.
std::size_t descriptor_at(const std::string& image, char tree) {
    if (tree == 'p') return 16 * 2048;
    for (std::size_t sector = 17; sector < 32; ++sector) {
        const std::size_t at = sector * 2048;
        if (image[at] == 2 && image[at + 88] == 0x25 && image[at + 89] == 0x2F) return at;
    }
    ADD_FAILURE() << "no Joliet descriptor";
    return 16 * 2048;
}

void put_both32(std::string& image, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        image[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
        image[at + 7 - static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
}

// The records of the root directory's first block (past "." and ".."), by
// their offset in the image.
std::vector<std::size_t> root_entries(const std::string& image, std::size_t descriptor) {
    std::vector<std::size_t> out;
    const std::size_t root = le32_at(image, descriptor + 158) * std::size_t{2048};
    for (std::size_t pos = root; pos < root + 2048 && image[pos] != 0; pos += static_cast<std::uint8_t>(image[pos])) {
        const bool dot = image[pos + 32] == 1 && static_cast<std::uint8_t>(image[pos + 33]) <= 1;
        if (!dot) out.push_back(pos);
    }
    return out;
}

// Damage made in the trees of images that genisoimage, xorriso and pycdlib
// wrote: each leaves the tree readable, entries lost, moved or shown from
// another folder. l, t and x say the image is damaged, and every file comes
// out whole from the tree that holds it.
TEST(IsoImage, DirectoryDamageEitherTreeIsSaidAndTheFilesComeWhole) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    // Four files in folders, the first folder "d1" ahead of "d2".
    std::map<std::string, std::string> four{
        {"a.txt", "alpha\n"}, {"b.txt", std::string(5000, 'b')}, {"d1/f1.txt", "one\n"}, {"d2/sub/f2.txt", "two\n"}};
    for (const auto& [name, content] : four) write_file(dir / "four" / name, content);
    // Sixty files of long names: a root of 4 Joliet blocks and 6 Rock Ridge ones.
    std::map<std::string, std::string> sixty;
    for (int i = 0; i < 60; ++i)
        sixty[fmt::format("file_{:02}_{}.txt", i, std::string(36, 'x'))] = fmt::format("content {}\n", i);
    for (const auto& [name, content] : sixty) write_file(dir / "sixty" / name, content);

    struct Image {
        const char* name;
        std::string tool;  // "pycdlib": made by pycdlib
        const char* source;
    };
    std::vector<Image> images = {
        {"g60.iso", "genisoimage -quiet -J -R", "sixty"},
        {"g4.iso", "genisoimage -quiet -J -R", "four"},
        {"j4.iso", "genisoimage -quiet -J", "four"},
        {"x4.iso", "xorriso -as mkisofs -quiet -J -R", "four"},
    };
    const std::string python = pycdlib_python();
    if (!python.empty()) images.push_back({"p4.iso", "pycdlib", "four"});

    // What is done to the tree: the last block of the root zeroed; the root
    // record's extent moved one block on, or its size one block longer; the
    // length of the root's first or third record 60 bytes longer, or longer
    // by the length of the record after it, which it then swallows whole (a
    // file, or a folder with what it holds); the first folder's record
    // pointing at the second folder, or one block longer or shorter.
    const std::vector<std::string> damages = {"last block zeroed",     "root moved",          "root longer",
                                              "first record longer",   "third record longer", "first record swallows",
                                              "third record swallows", "folder moved",        "folder longer",
                                              "folder shorter"};
    std::set<std::string> swallowed;  // image and tree
    for (const Image& made : images) {
        const fs::path sound = dir / made.name;
        if (std::string_view(made.tool) == "pycdlib") {
            make_pycdlib_image(python, dir / made.source, sound);
        } else {
            make_image(dir.path(), made.tool, dir / made.source, made.name);
        }
        const auto& files = std::string_view(made.source) == "sixty" ? sixty : four;
        {  // As made: clean.
            SCOPED_TRACE(made.name);
            auto listed = list(sound);
            ASSERT_TRUE(listed) << listed.error().message();
            EXPECT_TRUE(listed->warnings.empty()) << listed->warnings[0];
        }
        const std::string image = read_file(sound);
        for (const char tree : {'p', 'j'}) {
            for (const std::string& damage : damages) {
                const bool sixty_files = &files == &sixty;
                if (sixty_files != (damage == "last block zeroed")) continue;
                SCOPED_TRACE(fmt::format("{} {} {}", made.name, tree == 'p' ? "primary" : "Joliet", damage));
                std::string damaged = image;
                const std::size_t d = descriptor_at(image, tree);
                const std::uint32_t root = le32_at(image, d + 158);
                const std::uint32_t root_size = le32_at(image, d + 166);
                const std::vector<std::size_t> entries = root_entries(image, d);
                std::vector<std::size_t> folders;
                for (std::size_t at : entries)
                    if (image[at + 25] & 0x02) folders.push_back(at);
                if (damage == "last block zeroed") {
                    const std::size_t last = std::size_t{root} * 2048 + root_size - 2048;
                    std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(last), 2048, '\0');
                } else if (damage == "root moved") {
                    put_both32(damaged, d + 158, root + 1);
                } else if (damage == "root longer") {
                    put_both32(damaged, d + 166, root_size + 2048);
                } else if (damage.ends_with("record longer")) {
                    const std::size_t at = entries.at(damage.starts_with("first") ? 0 : 2);
                    damaged[at] = static_cast<char>(static_cast<std::uint8_t>(damaged[at]) + 60);
                } else if (damage.ends_with("record swallows")) {
                    const std::size_t i = damage.starts_with("first") ? 0 : 2;
                    const std::size_t at = entries.at(i);
                    const std::size_t next = entries.at(i + 1);
                    const std::size_t both =
                        std::size_t{static_cast<std::uint8_t>(image[at])} + static_cast<std::uint8_t>(image[next]);
                    if (both > 255) continue;  // a length byte cannot say it
                    damaged[at] = static_cast<char>(both);
                    swallowed.insert(fmt::format("{} {}", made.name, tree));
                } else {
                    ASSERT_GE(folders.size(), 2u);
                    const std::uint32_t size = le32_at(image, folders[0] + 10);
                    if (damage == "folder moved") put_both32(damaged, folders[0] + 2, le32_at(image, folders[1] + 2));
                    if (damage == "folder longer") put_both32(damaged, folders[0] + 10, size + 2048);
                    if (damage == "folder shorter") put_both32(damaged, folders[0] + 10, size - 2048);
                }
                const fs::path iso = dir / "damaged.iso";
                write_file(iso, damaged);

                auto listed = list(iso);
                ASSERT_TRUE(listed) << listed.error().message();
                EXPECT_TRUE(listed->truncated);
                ASSERT_EQ(listed->warnings.size(), 1u);
                EXPECT_TRUE(listed->warnings[0].starts_with("the archive is damaged: ")) << listed->warnings[0];
                const bool plain = listed->entries[0].method == "ISO9660";
                const std::vector<Issue> said{{"", "corrupt", listed->warnings[0]}};

                auto tested = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
                ASSERT_TRUE(tested) << tested.error().message();
                EXPECT_EQ(tested->issues, said);
                EXPECT_EQ(tested->files, files.size());

                ExtractOptions options;
                options.destination = dir / "out";
                options.copy_zone_identifier = false;
                options.threads = 3;
                auto report =
                    extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
                ASSERT_TRUE(report) << report.error().message();
                EXPECT_EQ(report->issues, said);
                std::map<std::string, std::string> expected;
                for (const auto& [name, content] : files) expected[plain ? upper(name) : name] = content;
                auto written = tree_contents(options.destination);
                std::erase_if(written, [](const auto& kv) { return kv.first.ends_with('/'); });
                EXPECT_EQ(written, expected);
                fs::remove_all(options.destination);
            }
        }
    }
    // Both trees of every four-file image took a swallowed record.
    EXPECT_EQ(swallowed.size(), 2 * (images.size() - 1)) << fmt::format("{}", fmt::join(swallowed, ", "));
}

// A writer may hide a file from one tree (genisoimage and xorriso -hide,
// -hide-joliet): that tree holds a part of the other's files, on purpose,
// and the tree read first gives the files without a word. A record of it
// that swallowed the next one loses a file just so: that is still said,
// and the files come from the tree that holds them all. Files hidden from
// each tree are no damage either; a swallowed record beside them still is.
TEST(IsoImage, AFileHiddenFromATreeIsNoDamageButARecordSwallowedStillIs) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const std::map<std::string, std::string> files{{"a.txt", "alpha\n"},
                                                   {"b.txt", std::string(5000, 'b')},
                                                   {"d1/f1.txt", "one\n"},
                                                   {"d2/sub/f2.txt", "two\n"},
                                                   {"secret.txt", "secret\n"}};
    for (const auto& [name, content] : files) write_file(dir / "src" / name, content);
    const std::string rr_joliet = "the Rock Ridge and Joliet directory trees disagree";
    const std::string joliet_plain = "the Joliet and ISO 9660 directory trees disagree";
    struct Case {
        const char* tool;
        char swallowed;      // the tree whose first record swallows the next: 'p', 'j', or none
        std::string said;    // after "the archive is damaged: "; empty: nothing
        const char* method;  // of the tree that gives the files
        std::set<std::string> written;
    };
    const std::set<std::string> all{"a.txt", "b.txt", "d1/f1.txt", "d2/sub/f2.txt", "secret.txt"};
    const std::set<std::string> unhidden{"a.txt", "b.txt", "d1/f1.txt", "d2/sub/f2.txt"};
    const std::string from_joliet =
        " (3 files of 14 bytes against 5 files of 5021 bytes); the files come from the Joliet tree";
    const std::string from_rr =
        " (5 files of 5021 bytes against 3 files of 14 bytes); the files come from the Rock Ridge tree";
    const std::vector<Case> cases = {
        {"genisoimage -quiet -J -R -hide secret.txt", 'p', rr_joliet + from_joliet, "Joliet", all},
        {"genisoimage -quiet -J -R -hide-joliet secret.txt", 'j', rr_joliet + from_rr, "RockRidge", all},
        {"xorriso -as mkisofs -quiet -J -R -hide secret.txt", 'p', rr_joliet + from_joliet, "Joliet", all},
        {"xorriso -as mkisofs -quiet -J -R -hide-joliet secret.txt", 'j', rr_joliet + from_rr, "RockRidge", all},
        // Without Rock Ridge, Joliet is read first and the plain tree is the other.
        {"genisoimage -quiet -J -hide secret.txt", 0, "", "Joliet", all},
        {"genisoimage -quiet -J -hide-joliet secret.txt", 0, "", "Joliet", unhidden},
        {"genisoimage -quiet -J -hide secret.txt", 'p',
         joliet_plain + " (5 files of 5021 bytes against 3 files of 14 bytes); the files come from the Joliet tree",
         "Joliet", all},
        {"genisoimage -quiet -J -hide-joliet secret.txt", 'j',
         joliet_plain + " (3 files of 14 bytes against 5 files of 5021 bytes); the files come from the ISO 9660 tree",
         "ISO9660", {"A.TXT", "B.TXT", "D1/F1.TXT", "D2/SUB/F2.TXT", "SECRET.TXT"}},
        // Files hidden from each tree, some from one and some from the other.
        {"genisoimage -quiet -J -R -hide a.txt -hide-joliet secret.txt", 0, "", "RockRidge",
         {"b.txt", "d1/f1.txt", "d2/sub/f2.txt", "secret.txt"}},
        {"xorriso -as mkisofs -quiet -J -R -hide a.txt -hide-joliet secret.txt", 0, "", "RockRidge",
         {"b.txt", "d1/f1.txt", "d2/sub/f2.txt", "secret.txt"}},
        // Each tree lacks a file of the other's, one by a swallowed record.
        {"genisoimage -quiet -J -R -hide secret.txt", 'j',
         rr_joliet + " (4 files of 5014 bytes against 4 files of 21 bytes); the files come from the Rock Ridge tree",
         "RockRidge", unhidden},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, swallowed in {}", c.tool, c.swallowed ? c.swallowed : '-'));
        const fs::path iso = make_image(dir.path(), c.tool, dir / "src", "hidden.iso");
        std::string image = read_file(iso);
        if (c.swallowed) {
            const std::vector<std::size_t> entries = root_entries(image, descriptor_at(image, c.swallowed));
            ASSERT_GE(entries.size(), 2u);
            const std::size_t both = std::size_t{static_cast<std::uint8_t>(image[entries[0]])} +
                                     static_cast<std::uint8_t>(image[entries[1]]);
            ASSERT_LE(both, 255u);
            image[entries[0]] = static_cast<char>(both);
            write_file(iso, image);
        }
        std::map<std::string, std::string> written;
        if (c.said.empty()) {
            written = expect_sound(iso, dir / "out");
        } else {
            written = expect_damage_said(iso, {"the archive is damaged: " + c.said}, c.method, dir / "out");
        }
        std::set<std::string> names;
        for (const auto& [name, content] : written) {
            if (name.ends_with('/')) continue;
            names.insert(name);
            const std::string lower = c.method == std::string_view("ISO9660") ? [&] {
                std::string l = name;
                for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                return l;
            }() : name;
            EXPECT_EQ(content, files.at(lower)) << name;
        }
        EXPECT_EQ(names, c.written);
    }
}

// A file whose size differs between the trees, the rest alike: a size
// field is damaged in one of them, which no hiding does. The damage is said,
// and the files come from the tree that holds more.
TEST(IsoImage, AFileOfTwoSizesInTheTwoTreesIsDamage) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const std::map<std::string, std::string> files{{"a.txt", "alpha\n"}, {"b.txt", std::string(5000, 'b')}};
    for (const auto& [name, content] : files) write_file(dir / "src" / name, content);
    const fs::path iso = make_image(dir.path(), "genisoimage -quiet -J -R", dir / "src", "sizes.iso");
    std::string image = read_file(iso);
    const std::vector<std::size_t> entries = root_entries(image, descriptor_at(image, 'j'));
    ASSERT_EQ(entries.size(), 2u);
    const std::size_t b = entries[1];  // "b.txt", after "a.txt"
    ASSERT_EQ(le32_at(image, b + 10), 5000u);
    constexpr std::uint32_t kShort = 4000;
    for (int i = 0; i < 4; ++i) {
        image[b + 10 + i] = static_cast<char>(kShort >> (8 * i));
        image[b + 17 - i] = static_cast<char>(kShort >> (8 * i));
    }
    write_file(iso, image);
    // No data follows "b.txt" to tell which size is right: the file is named.
    const auto written = expect_damage_said(
        iso,
        {"the archive is damaged: the Rock Ridge and Joliet directory trees disagree (2 files of 5006 bytes against "
         "2 files of 4006 bytes; the size of \"b.txt\" may be wrong: 5000 bytes against 4000); the files come from "
         "the Rock Ridge tree"},
        "RockRidge", dir / "out");
    EXPECT_EQ(written, files);
}

// The record named `name` (any case, version and Joliet's UCS-2 bytes
// aside) in a directory of a tree, by its offset in the image.
std::size_t record_named(const std::string& image, std::size_t block, std::size_t size, std::string_view name) {
    for (std::size_t b = block * 2048; b < block * 2048 + size; b += 2048) {
        for (std::size_t pos = b; pos < b + 2048 && image[pos] != 0; pos += static_cast<std::uint8_t>(image[pos])) {
            std::string id;
            for (char c : std::string_view(image).substr(pos + 33, static_cast<std::uint8_t>(image[pos + 32])))
                if (c != '\0') id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (const std::size_t semi = id.find(';'); semi != std::string::npos) id.resize(semi);
            if (id.size() > 1 && id.back() == '.') id.pop_back();
            if (id == upper(std::string(name))) return pos;
        }
    }
    ADD_FAILURE() << "no record " << name;
    return block * 2048;
}

// Where a system use entry of a record begins, past its name.
std::size_t entry_in(const std::string& image, std::size_t rec, std::string_view signature) {
    const std::size_t length = static_cast<std::uint8_t>(image[rec]);
    const std::size_t name_length = static_cast<std::uint8_t>(image[rec + 32]);
    const std::size_t found = std::string_view(image).substr(rec, length).find(signature, 33 + name_length);
    EXPECT_NE(found, std::string_view::npos) << signature;
    return found == std::string_view::npos ? rec : rec + found;
}

// A file given other sizes by the two trees where data follows it: writers
// lay files out block after block, so the size that fills the blocks up to
// the next file's data is the right one, and its tree gives the files,
// whichever holds more bytes. A size that fills them as well as the other
// settles nothing: the file is named as one whose size may be wrong.
TEST(IsoImage, AFileOfTwoSizesIsSettledByTheDataAfterIt) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const std::map<std::string, std::string> files{
        {"a.bin", binary_of(3000, 1)}, {"b.bin", binary_of(5000, 2)}, {"c.txt", "charlie\n"}};
    for (const auto& [name, content] : files) write_file(dir / "src" / name, content);
    const fs::path sound = make_image(dir.path(), "genisoimage -quiet -J -R", dir / "src", "sound.iso");
    const std::string image = read_file(sound);
    const std::string prefix = "the archive is damaged: the Rock Ridge and Joliet directory trees disagree ";
    struct Case {
        char tree;
        std::uint32_t size;  // of "b.bin", in that tree
        std::string said;
        const char* method;
    };
    const std::vector<Case> cases = {
        // A block short in the tree read first: Joliet is right.
        {'p', 3000, "(3 files of 6008 bytes against 3 files of 8008 bytes); the files come from the Joliet tree",
         "Joliet"},
        // A block short in Joliet: Rock Ridge is right.
        {'j', 3000, "(3 files of 8008 bytes against 3 files of 6008 bytes); the files come from the Rock Ridge tree",
         "RockRidge"},
        // Longer within its last block: either may be right.
        {'j', 5500,
         "(3 files of 8008 bytes against 3 files of 8508 bytes; the size of \"b.bin\" may be wrong: 5000 bytes "
         "against 5500); the files come from the Joliet tree",
         "Joliet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.tree, c.size));
        std::string damaged = image;
        const std::size_t d = descriptor_at(image, c.tree);
        const std::size_t b = record_named(image, le32_at(image, d + 158), le32_at(image, d + 166), "b.bin");
        put_both32(damaged, b + 10, c.size);
        const fs::path iso = dir / "sizes.iso";
        write_file(iso, damaged);
        auto written = expect_damage_said(iso, {prefix + c.said}, c.method, dir / "out");
        if (c.size > 5000) written["b.bin"].resize(5000);
        EXPECT_EQ(written, files);
    }
}

// One field of one tree changed in images of genisoimage (-J -R, -J) and of
// xorriso (its own Rock Ridge and Joliet): each takes a file out of that
// tree or gives it other data, while the other tree still describes every
// file. l, t and x say the image is damaged, and every file comes out whole
// from the other tree. The same writers' images with files hidden from a
// tree, or marked hidden, stay silent.
TEST(IsoImage, OneFieldDamagedInEitherTreeIsSaidAndTheOtherTreeGivesTheFiles) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    // "alpha.txt" and "c.txt" of one size; "big.bin" of three blocks and a
    // hard link to it; an empty file; a folder; a folder of two directory
    // blocks in every tree, whose names make genisoimage leave a Joliet
    // block's last record exactly the room it would fill.
    std::map<std::string, std::string> files{{"alpha.txt", "alpha\n"},
                                             {"big.bin", binary_of(5000, 3)},
                                             {"c.txt", "charl\n"},
                                             {"empty.dat", ""},
                                             {"wide/w1.txt", "wide one\n"},
                                             {"wide/w2.txt", "wide two\n"}};
    for (int i = 0; i < 52; ++i)
        files[fmt::format("many/many_files_long_names_{:02}.txt", i)] = fmt::format("m{}\n", i);
    for (const auto& [name, content] : files) write_file(dir / "src" / name, content);
    fs::create_hard_link(dir / "src" / "big.bin", dir / "src" / "wide" / "big_link.bin");
    files["wide/big_link.bin"] = files["big.bin"];
    const auto xorriso = [&](const std::string& hide, const char* name) {
        const fs::path iso = dir / name;
        auto made = run_command(fmt::format("xorriso -outdev {} -joliet on -map {} / {} -- 2>&1",
                                            shell_quote(iso.string()), shell_quote((dir / "src").string()), hide));
        EXPECT_EQ(made.exit_code, 0) << made.output;
        return iso;
    };
    const auto contents = [](const std::map<std::string, std::string>& tree) {
        std::multiset<std::string> out;
        for (const auto& [name, content] : tree)
            if (!name.ends_with('/')) out.insert(content);
        return out;
    };

    // The sound images: as made, files hidden from a tree, files marked hidden.
    struct Sound {
        fs::path iso;
        std::set<std::string> left_out;  // files the tree read first does not show
    };
    const std::vector<Sound> sound = {
        {make_image(dir.path(), "genisoimage -quiet -J -R -hide alpha.txt -hide-joliet c.txt", dir / "src", "h1.iso"),
         {"alpha.txt"}},
        {make_image(dir.path(), "genisoimage -quiet -J -hide big.bin", dir / "src", "h2.iso"), {}},
        {make_image(dir.path(), "genisoimage -quiet -J -hide-joliet big.bin -hidden c.txt", dir / "src", "h3.iso"),
         {"big.bin"}},
        {make_image(dir.path(), "xorriso -as mkisofs -quiet -J -R -hide-joliet empty.dat", dir / "src", "h4.iso"), {}},
        {xorriso("-hide iso_rr /alpha.txt -- -hide joliet /c.txt /wide", "h5.iso"), {"alpha.txt"}},
        {xorriso("-hide on /big.bin", "h6.iso"), {"big.bin"}},
    };
    for (const Sound& s : sound) {
        SCOPED_TRACE(s.iso.filename().string());
        auto listed = list(s.iso);
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_TRUE(listed->warnings.empty()) << listed->warnings[0];
        auto tested = test_archive(detected(s.iso, ArchiveFormat::Iso), {}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        ExtractOptions options;
        options.destination = dir / "out";
        options.copy_zone_identifier = false;
        auto report = extract_opened_archive(detected(s.iso, ArchiveFormat::Iso), options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        std::map<std::string, std::string> expected = files;
        for (const std::string& name : s.left_out) expected.erase(name);
        EXPECT_EQ(contents(tree_contents(options.destination)), contents(expected));
        fs::remove_all(options.destination);
    }

    struct Base {
        fs::path iso;
        bool rock_ridge;
    };
    const std::vector<Base> bases = {
        {make_image(dir.path(), "genisoimage -quiet -J -R", dir / "src", "gjr.iso"), true},
        {make_image(dir.path(), "genisoimage -quiet -J", dir / "src", "gj.iso"), false},
        {xorriso("", "x.iso"), true},
    };
    // What is done to the tree: "alpha.txt" marked an associated file, its
    // Rock Ridge PX entry renamed "RE", its name made "."; the folder "wide"
    // without its directory flag, or marked an associated file; the first
    // block of "many" zeroed from its first file on; the size of "big.bin"
    // made 0; "alpha.txt" moved onto the data of "c.txt" (of its size), into
    // that of "big.bin", to the image's start or among the volume
    // descriptors; a Rock Ridge file type of a pipe, a device or a link
    // given to "alpha.txt", or its TF entry renamed "SL" (links, pipes and
    // devices hold no data).
    const std::vector<std::string> damages = {
        "associated",    "RE",   "dot",         "folder flag", "records cut", "size 0",  "moved onto",
        "moved into",    "moved to 0", "moved to 16", "folder associated", "pipe", "device", "link mode",
        "SL"};
    const std::set<std::string> rock_ridge_only = {"RE", "pipe", "device", "link mode", "SL"};
    for (const Base& base : bases) {
        const std::string image = read_file(base.iso);
        {
            auto listed = list(base.iso);
            ASSERT_TRUE(listed) << listed.error().message();
            EXPECT_TRUE(listed->warnings.empty()) << listed->warnings[0];
        }
        for (const char tree : {'p', 'j'}) {
            // The tree read first is Rock Ridge, else Joliet; the files come
            // from the other one.
            const char* method = tree == 'j' ? (base.rock_ridge ? "RockRidge" : "ISO9660") : "Joliet";
            const bool rock_ridge = tree == 'p' && base.rock_ridge;
            const std::size_t d = descriptor_at(image, tree);
            const std::size_t root = le32_at(image, d + 158);
            const std::size_t root_size = le32_at(image, d + 166);
            const auto at = [&](std::string_view name) { return record_named(image, root, root_size, name); };
            for (const std::string& damage : damages) {
                if (rock_ridge_only.contains(damage) && !rock_ridge) continue;
                SCOPED_TRACE(fmt::format("{} {} {}", base.iso.filename().string(), tree, damage));
                std::string damaged = image;
                const std::size_t alpha = at("alpha.txt");
                if (damage == "associated") {
                    damaged[alpha + 25] = static_cast<char>(damaged[alpha + 25] | 0x04);
                } else if (damage == "RE") {
                    const std::size_t px = entry_in(image, alpha, "PX");
                    damaged[px] = 'R';
                    damaged[px + 1] = 'E';
                } else if (damage == "dot") {
                    if (rock_ridge) {
                        damaged[entry_in(image, alpha, "NM") + 4] = 0x02;
                    } else if (tree == 'j') {
                        damaged[alpha + 32] = 2;
                        damaged[alpha + 33] = '\0';
                        damaged[alpha + 34] = '.';
                    } else {
                        damaged[alpha + 32] = 1;
                        damaged[alpha + 33] = '.';
                    }
                } else if (damage == "folder flag") {
                    const std::size_t wide = at("wide");
                    damaged[wide + 25] = static_cast<char>(damaged[wide + 25] & ~0x02);
                } else if (damage == "folder associated") {
                    const std::size_t wide = at("wide");
                    damaged[wide + 25] = static_cast<char>(damaged[wide + 25] | 0x04);
                } else if (damage == "records cut") {
                    // The first block of "many" zeroed from its first file's
                    // record on; its second block still holds records.
                    const std::size_t many = at("many");
                    ASSERT_GE(le32_at(image, many + 10), 4096u);
                    std::size_t pos = le32_at(image, many + 2) * std::size_t{2048};
                    const std::size_t end = pos + 2048;
                    for (int i = 0; i < 2; ++i) pos += static_cast<std::uint8_t>(image[pos]);
                    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(pos),
                              damaged.begin() + static_cast<std::ptrdiff_t>(end), '\0');
                } else if (damage == "size 0") {
                    put_both32(damaged, at("big.bin") + 10, 0);
                } else if (damage == "moved onto") {
                    put_both32(damaged, alpha + 2, le32_at(image, at("c.txt") + 2));
                } else if (damage == "moved into") {
                    put_both32(damaged, alpha + 2, le32_at(image, at("big.bin") + 2) + 1);
                } else if (damage == "moved to 16") {
                    put_both32(damaged, alpha + 2, 16);
                } else if (damage == "SL") {
                    const std::size_t tf = entry_in(image, alpha, "TF");
                    damaged[tf] = 'S';
                    damaged[tf + 1] = 'L';
                } else if (damage == "pipe" || damage == "device" || damage == "link mode") {
                    const std::size_t px = entry_in(image, alpha, "PX");
                    const std::uint32_t type = damage == "pipe" ? 0010000 : damage == "device" ? 0020000 : 0120000;
                    put_both32(damaged, px + 4, (le32_at(image, px + 4) & 07777) | type);
                } else {
                    put_both32(damaged, alpha + 2, 0);
                }
                const fs::path iso = dir / "damaged.iso";
                write_file(iso, damaged);

                auto listed = list(iso);
                ASSERT_TRUE(listed) << listed.error().message();
                EXPECT_TRUE(listed->truncated);
                ASSERT_EQ(listed->warnings.size(), 1u);
                const std::string& said = listed->warnings[0];
                EXPECT_TRUE(said.starts_with("the archive is damaged: ")) << said;
                EXPECT_TRUE(said.ends_with(fmt::format("the files come from the {} tree",
                                                       std::string_view(method) == "RockRidge" ? "Rock Ridge"
                                                       : std::string_view(method) == "ISO9660" ? "ISO 9660"
                                                                                               : method)))
                    << said;
                for (const CatalogEntry& e : listed->entries) EXPECT_EQ(e.method, method) << e.path;
                const std::vector<Issue> issues{{"", "corrupt", said}};
                auto tested = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
                ASSERT_TRUE(tested) << tested.error().message();
                EXPECT_EQ(tested->issues, issues);
                EXPECT_EQ(tested->files, files.size());

                ExtractOptions options;
                options.destination = dir / "out";
                options.copy_zone_identifier = false;
                options.threads = 3;
                auto report =
                    extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
                ASSERT_TRUE(report) << report.error().message();
                EXPECT_EQ(report->issues, issues);
                auto written = tree_contents(options.destination);
                std::erase_if(written, [](const auto& kv) { return kv.first.ends_with('/'); });
                if (std::string_view(method) == "ISO9660") {
                    EXPECT_EQ(contents(written), contents(files));
                } else {
                    EXPECT_EQ(written, files);
                }
                fs::remove_all(options.destination);
            }
        }
    }
}

// A record that swallowed the one after it where no other tree shows the
// loss: an image of one tree (plain, or Rock Ridge over the plain names),
// or two trees that agree on the files with data (what was swallowed is an
// empty file). It is said, and the files a sound tree holds are written.
TEST(IsoImage, ARecordThatSwallowedTheNextIsSaidWhereNoTreeDisagrees) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    TempDir dir;
    write_file(dir / "src" / "a.txt", "alpha\n");
    write_file(dir / "src" / "b.txt", "");
    write_file(dir / "src" / "c.txt", "charlie\n");
    const std::string said =
        "the archive is damaged: the root directory has a record that runs over the record after it";
    struct Case {
        const char* tool;
        std::string said;
        const char* method;
        std::set<std::string> written;
    };
    const std::vector<Case> cases = {
        {"genisoimage -quiet", said, "ISO9660", {"A.TXT", "C.TXT"}},
        {"genisoimage -quiet -R", said, "RockRidge", {"a.txt", "c.txt"}},
        {"genisoimage -quiet -J -R",
         "the archive is damaged: the Rock Ridge directory tree cannot be read whole (the root directory has a record "
         "that runs over the record after it); the files come from the Joliet tree",
         "Joliet", {"a.txt", "b.txt", "c.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const fs::path iso = make_image(dir.path(), c.tool, dir / "src", "one.iso");
        std::string image = read_file(iso);
        const std::vector<std::size_t> entries = root_entries(image, descriptor_at(image, 'p'));
        ASSERT_GE(entries.size(), 2u);
        const std::size_t both =
            std::size_t{static_cast<std::uint8_t>(image[entries[0]])} + static_cast<std::uint8_t>(image[entries[1]]);
        ASSERT_LE(both, 255u);
        image[entries[0]] = static_cast<char>(both);
        write_file(iso, image);
        std::set<std::string> names;
        for (const auto& [name, content] : expect_damage_said(iso, {c.said}, c.method, dir / "out"))
            if (!name.ends_with('/')) names.insert(name);
        EXPECT_EQ(names, c.written);
    }
}

// Sound images stay clean: thousands of files in one directory, trees deeper
// than ISO 9660 allows (Rock Ridge relocates them), hidden files, names cut
// in Joliet, and UDF bridges, from every writer here. So do images whose
// writer left a file and a folder out of one tree on purpose: the tree read
// first gives the files, without the ones hidden from it.
TEST(IsoImage, SoundImagesOfEveryWriterHaveNoDamage) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const fs::path src = dir / "src";
    for (int i = 0; i < 2000; ++i)
        write_file(src / "many" / fmt::format("file_with_a_longish_name_{:05}.dat", i), std::string(i % 7, 'x'));
    fs::path deep = src / "deep";
    for (int i = 0; i < 12; ++i) deep /= fmt::format("level{}", i);
    write_file(deep / "leaf.txt", "leaf");
    write_file(src / "misc" / ".hidden", "h");
    write_file(src / "misc" / ".hiddendir" / ".x", "hx");
    write_file(src / "misc" / (std::string(100, 'L') + ".txt"), "long");
    const std::size_t files = 2000 + 4;
    // What a writer hides: a file of the big directory and a folder.
    const std::string file = "file_with_a_longish_name_00008.dat";
    const auto hide = [&](const char* option) { return fmt::format(" {0} {1} {0} .hiddendir", option, file); };
    struct Writer {
        std::string tool;          // the options of make_image
        const char* xorriso_hide;  // or xorriso's own commands, hiding from these trees
        std::size_t hidden;        // files hidden from the tree read first
    };
    const std::vector<Writer> writers = {
        {"genisoimage -quiet -J -R", nullptr, 0},
        {"genisoimage -quiet -J -R -joliet-long", nullptr, 0},
        {"genisoimage -quiet -r -J -hide-rr-moved", nullptr, 0},
        {"genisoimage -quiet -J -R -udf", nullptr, 0},
        {"xorriso -as mkisofs -quiet -J -R", nullptr, 0},
        {"xorriso -as mkisofs -quiet -r -J -hide-rr-moved", nullptr, 0},
        {"genisoimage -quiet -J -R" + hide("-hide"), nullptr, 2},
        {"genisoimage -quiet -J -R" + hide("-hide-joliet"), nullptr, 0},
        {"xorriso -as mkisofs -quiet -J -R" + hide("-hide"), nullptr, 2},
        {"xorriso -as mkisofs -quiet -J -R" + hide("-hide-joliet"), nullptr, 0},
        {"", "iso_rr", 2},
        {"", "joliet", 0},
        {"", "on", 2},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.xorriso_hide ? std::string("xorriso -hide ") + writer.xorriso_hide : writer.tool);
        fs::path iso = dir / "sound.iso";
        if (writer.xorriso_hide) {
            fs::remove(iso);
            auto made = run_command(fmt::format(
                "xorriso -outdev {} -joliet on -map {} / -hide {} /many/{} /misc/.hiddendir -- 2>&1",
                shell_quote(iso.string()), shell_quote(src.string()), writer.xorriso_hide, file));
            ASSERT_EQ(made.exit_code, 0) << made.output;
        } else {
            iso = make_image(dir.path(), writer.tool, src, "sound.iso");
        }
        auto listed = list(iso);
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_TRUE(listed->warnings.empty()) << listed->warnings[0];
        auto tested = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        EXPECT_EQ(tested->files, files - writer.hidden);
    }
    if (const std::string python = pycdlib_python(); !python.empty()) {
        fs::remove_all(src / "deep");  // pycdlib's plain names go 7 levels deep at most
        fs::remove_all(src / "misc");
        write_file(src / "misc" / ".hidden", "h");
        make_pycdlib_image(python, src, dir / "pycdlib.iso");
        auto listed = list(dir / "pycdlib.iso");
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_TRUE(listed->warnings.empty()) << listed->warnings[0];
        EXPECT_EQ(listed->entries.size(), 2000u + 3u);
    }
}

// A file hidden from a tree is sound whatever else that tree hides: a hard
// link hidden from one tree beside a file of its size hidden from that same
// tree, and an empty file hidden from one tree whose record points at the
// data of a file the other tree alone shows (genisoimage gives an empty
// file the start of the next data it writes). Each is listed, tested and
// extracted without a word, as the tree read first shows it.
TEST(IsoImage, HiddenHardLinksAndEmptyFilesAreNoDamage) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const fs::path src = dir / "src";
    const std::map<std::string, std::string> files{{"one.bin", binary_of(8000, 1)}, {"other.bin", binary_of(8000, 2)},
                                                   {"x_big", binary_of(3000, 3)},   {"y_data", "ab"},
                                                   {"z_empty", ""}};
    for (const auto& [name, content] : files) write_file(src / name, content);
    fs::create_hard_link(src / "one.bin", src / "one_link.bin");
    std::map<std::string, std::string> all = files;
    all["one_link.bin"] = files.at("one.bin");
    const std::string link_and_other = " -hide-joliet one_link.bin -hide other.bin";
    const std::string empty_and_data = " -hide-joliet z_empty -hide y_data";
    struct Case {
        std::string tool;  // make_image's, or xorriso's own commands after "-map src /"
        std::set<std::string> hidden;  // from the tree read first
    };
    const std::vector<Case> cases = {
        {"genisoimage -quiet -J -R -cache-inodes" + link_and_other, {"other.bin"}},
        {"genisoimage -quiet -J -cache-inodes" + link_and_other, {"one_link.bin"}},
        {"xorriso -hardlinks on -hide joliet /one_link.bin -- -hide iso_rr /other.bin --", {"other.bin"}},
        {"genisoimage -quiet -J" + empty_and_data, {"z_empty"}},
        {"genisoimage -quiet -J -R" + empty_and_data, {"y_data"}},
        {"xorriso -as mkisofs -quiet -J -R" + empty_and_data, {"y_data"}},
        {"genisoimage -quiet -J -R -cache-inodes" + link_and_other + empty_and_data, {"other.bin", "y_data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        fs::path iso = dir / "hidden.iso";
        fs::remove(iso);
        if (c.tool.starts_with("xorriso -h")) {
            auto made = run_command(fmt::format("xorriso -outdev {} -joliet on -map {} / {} 2>&1",
                                                shell_quote(iso.string()), shell_quote(src.string()),
                                                c.tool.substr(std::string_view("xorriso ").size())));
            ASSERT_EQ(made.exit_code, 0) << made.output;
        } else {
            iso = make_image(dir.path(), c.tool, src, "hidden.iso");
        }
        std::map<std::string, std::string> expected = all;
        for (const std::string& name : c.hidden) expected.erase(name);
        EXPECT_EQ(expect_sound(iso, dir / "out"), expected);
    }
}

// The files of an extraction, folders left out.
std::map<std::string, std::string> files_only(std::map<std::string, std::string> written) {
    std::erase_if(written, [](const auto& kv) { return kv.first.ends_with('/'); });
    return written;
}

// Trees deeper than ISO 9660 allows, whose relocation folder the writer may
// hide (xorriso marks its record moved elsewhere), while the two trees show
// other files: one hidden from either tree, or a path too long for Joliet,
// which the writers leave out of it. Each is sound, and every file Rock
// Ridge shows is written.
TEST(IsoImage, DeepTreesWithHiddenRelocationFoldersAreSound) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const fs::path src = dir / "src";
    std::string deep;
    for (int i = 0; i < 10; ++i) deep += fmt::format("level_{}/", i);
    const std::string name60(60, 'n');
    const std::string far = fmt::format("p1/{0}/{0}/{0}/far_{0}.txt", name60);
    ASSERT_GT(far.size(), 240u);
    const std::map<std::string, std::string> files{{deep + "leaf.txt", "leaf\n"},
                                                   {far, "far\n"},
                                                   {"note.txt", "note\n"},
                                                   {"photo.jpg", binary_of(5000, 3)}};
    for (const auto& [path, content] : files) write_file(src / path, content);
    struct Case {
        std::string tool;
        std::set<std::string> hidden;  // from Rock Ridge
    };
    const std::vector<Case> cases = {
        {"xorriso -as mkisofs -quiet -J -r -hide-rr-moved -hide-joliet note.txt", {}},
        {"xorriso -as mkisofs -quiet -J -r -hide-rr-moved -hide photo.jpg", {"photo.jpg"}},
        {"xorriso -as mkisofs -quiet -J -r -hide-rr-moved -hide-joliet leaf.txt -hide photo.jpg", {"photo.jpg"}},
        {"xorriso -as mkisofs -quiet -J -r -hide-rr-moved", {}},
        {"xorriso -as mkisofs -quiet -J -r -hide photo.jpg", {"photo.jpg"}},
        {"genisoimage -quiet -J -r -hide-rr-moved -hide-joliet note.txt", {}},
        {"genisoimage -quiet -J -r -hide-rr-moved -hide photo.jpg", {"photo.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        fs::remove(dir / "deep.iso");
        const fs::path iso = make_image(dir.path(), c.tool, src, "deep.iso");
        std::map<std::string, std::string> expected = files;
        for (const std::string& name : c.hidden) expected.erase(name);
        EXPECT_EQ(files_only(expect_sound(iso, dir / "out")), expected);
    }
}

// genisoimage -f follows a link to a folder: two folder records lead to
// one directory, in each tree it writes. Neither leads to a folder above
// itself, so the image is sound: the files are listed and written under
// both paths. The ".." record of a directory two folders lead to names the
// folder holding one of them (for a link to a nested folder, not the
// link's).
TEST(IsoImage, FoldersLeadingToOneDirectoryShowItsFilesUnderBoth) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    TempDir dir;
    const fs::path src = dir / "src";
    const std::map<std::string, std::string> files{
        {"docs/a.txt", "alpha\n"}, {"docs/sub/b.bin", binary_of(5000, 4)}, {"top.txt", "top\n"}};
    for (const auto& [path, content] : files) write_file(src / path, content);
    fs::create_directory_symlink("docs", src / "docs-link");
    fs::create_directory_symlink("docs/sub", src / "sub-link");
    std::map<std::string, std::string> expected = files;
    expected["docs-link/a.txt"] = files.at("docs/a.txt");
    expected["docs-link/sub/b.bin"] = files.at("docs/sub/b.bin");
    struct Case {
        const char* tool;
        bool nested_link;  // whether the writer keeps the link to the nested folder
    };
    // Writing Joliet alone, genisoimage leaves out a link to a folder that
    // a link it followed already holds.
    for (const Case& c : {Case{"genisoimage -quiet -f -R", true}, Case{"genisoimage -quiet -f -R -J", true},
                          Case{"genisoimage -quiet -f -J", false}}) {
        SCOPED_TRACE(c.tool);
        fs::remove(dir / "f.iso");
        const fs::path iso = make_image(dir.path(), c.tool, src, "f.iso");
        std::map<std::string, std::string> want = expected;
        if (c.nested_link) want["sub-link/b.bin"] = files.at("docs/sub/b.bin");
        EXPECT_EQ(files_only(expect_sound(iso, dir / "out")), want);
    }
}


// A file's size set to 0 in the tree read first, where the other tree spells
// its name otherwise (plain names cut to 8.3 beside Joliet, Joliet names cut
// at 64 characters beside Rock Ridge): the other tree gives that file's data
// at the start its record still points at. The damage is said and the
// files come from the other tree. An empty file hidden from one tree whose
// record points at the data of a file the other tree alone shows is sound.
TEST(IsoImage, ASizeLostWhereTheTreesSpellTheNameOtherwiseIsDamage) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const fs::path src = dir / "src";
    const std::string long_name = std::string(70, 'w') + ".txt";
    const std::map<std::string, std::string> files{{"longfilename-one.txt", binary_of(3000, 5)},
                                                   {long_name, binary_of(3000, 6)},
                                                   {"short.txt", "short\n"}};
    for (const auto& [path, content] : files) write_file(src / path, content);
    // A record of the root in a tree, by the first letters of its Joliet name
    // or by its Rock Ridge name; 0 where none is.
    const auto root_record = [](const std::string& image, char tree, const std::string& wanted) {
        const std::size_t root = le32_at(image, descriptor_at(image, tree) + 158);
        std::size_t rec = 0;
        for (std::size_t pos = root * 2048; image[pos] != 0; pos += static_cast<std::uint8_t>(image[pos])) {
            const std::size_t n = static_cast<std::uint8_t>(image[pos + 32]);
            if (tree == 'j') {
                std::string name;
                for (std::size_t i = 1; i < n; i += 2) name += image[pos + 33 + i];
                if (name.starts_with(wanted.substr(0, 8))) rec = pos;
            } else if (const std::size_t nm = image.find("NM", pos + 33 + n);
                       nm < pos + static_cast<std::uint8_t>(image[pos]) &&
                       image.compare(nm + 5, wanted.size(), wanted) == 0) {
                rec = pos;
            }
        }
        return rec;
    };
    struct Case {
        std::string tool;  // make_image's, or xorriso's own commands after "-map src /"
        char tree;         // whose record loses its size
        std::string name;  // its name there
        std::string said;
        const char* method;
    };
    const std::vector<Case> cases = {
        {"genisoimage -quiet -J", 'j', "longfilename-one.txt",
         "the Joliet and ISO 9660 directory trees disagree (2 files of 3006 bytes against 3 files of 6006 bytes); "
         "the files come from the ISO 9660 tree",
         "ISO9660"},
        {"xorriso -joliet on -rockridge off", 'j', long_name,
         "the Joliet and ISO 9660 directory trees disagree (2 files of 3006 bytes against 3 files of 6006 bytes); "
         "the files come from the ISO 9660 tree",
         "ISO9660"},
        // A name plain names hold whole, spelled in capitals and with "_"
        // for "-".
        {"xorriso -joliet on -rockridge off", 'j', "longfilename-one.txt",
         "the Joliet and ISO 9660 directory trees disagree (2 files of 3006 bytes against 3 files of 6006 bytes); "
         "the files come from the ISO 9660 tree",
         "ISO9660"},
        {"genisoimage -quiet -J -R", 'p', long_name,
         "the Rock Ridge and Joliet directory trees disagree (2 files of 3006 bytes against 3 files of 6006 bytes); "
         "the files come from the Joliet tree",
         "Joliet"},
        {"xorriso -as mkisofs -quiet -J -R", 'p', long_name,
         "the Rock Ridge and Joliet directory trees disagree (2 files of 3006 bytes against 3 files of 6006 bytes); "
         "the files come from the Joliet tree",
         "Joliet"},
        // The other tree's record read second loses its size.
        {"genisoimage -quiet -J -R", 'j', long_name.substr(0, 64),
         "the Rock Ridge and Joliet directory trees disagree (3 files of 6006 bytes against 2 files of 3006 bytes); "
         "the files come from the Rock Ridge tree",
         "RockRidge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {} in {}", c.tool, c.name, c.tree));
        fs::path iso = dir / "cut.iso";
        fs::remove(iso);
        if (c.tool.starts_with("xorriso -j")) {
            auto made = run_command(fmt::format("xorriso -outdev {} {} -map {} / 2>&1", shell_quote(iso.string()),
                                                c.tool.substr(std::string_view("xorriso ").size()),
                                                shell_quote(src.string())));
            ASSERT_EQ(made.exit_code, 0) << made.output;
        } else {
            iso = make_image(dir.path(), c.tool, src, "cut.iso");
        }
        std::string image = read_file(iso);
        const std::size_t rec = root_record(image, c.tree, c.name);
        ASSERT_NE(rec, 0u);
        put_both32(image, rec + 10, 0);
        write_file(iso, image);
        const auto written = expect_damage_said(iso, {"the archive is damaged: " + c.said}, c.method, dir / "out");
        std::set<std::string> sizes;
        for (const auto& [path, content] : files_only(written)) sizes.insert(std::to_string(content.size()));
        EXPECT_EQ(sizes, (std::set<std::string>{"3000", "6"}));
    }

    // The same beside a hard link of the file, whose record in the same
    // tree starts at the same place and keeps its size.
    const fs::path linked = dir / "linked";
    write_file(linked / long_name, files.at(long_name));
    write_file(linked / "short.txt", "short\n");
    fs::create_hard_link(linked / long_name, linked / "hl.txt");
    for (const char* tool : {"genisoimage -quiet -J -R -cache-inodes", "xorriso -as mkisofs -quiet -J -R"}) {
        SCOPED_TRACE(tool);
        fs::remove(dir / "linked.iso");
        std::string image = read_file(make_image(dir.path(), tool, linked, "linked.iso"));
        const std::size_t rec = root_record(image, 'p', long_name);
        ASSERT_NE(rec, 0u);
        put_both32(image, rec + 10, 0);
        const fs::path iso = dir / "linked.iso";
        write_file(iso, image);
        const auto written = expect_damage_said(
            iso,
            {"the archive is damaged: the Rock Ridge and Joliet directory trees disagree (2 files of 3006 bytes "
             "against 3 files of 6006 bytes); the files come from the Joliet tree"},
            "Joliet", dir / "out");
        std::multiset<std::size_t> sizes;
        for (const auto& [path, content] : files_only(written)) sizes.insert(content.size());
        EXPECT_EQ(sizes, (std::multiset<std::size_t>{6, 3000, 3000}));
    }
}

// An empty file kept out of the ISO 9660 and Rock Ridge tree and a file of
// data kept out of Joliet, named alike (one per system, as a cross-platform
// disc keeps them), every file of one time. genisoimage gives the empty file
// the start of the next data it writes, here the other one's, so each tree
// shows a record at that start that the other lacks. Neither name is the
// other as a tree's writer spells it, nor do they stand in one folder: the
// image is sound, and the files come as the tree read first shows them.
TEST(IsoImage, FilesHiddenFromEachTreeNamedAlikeAreNoDamage) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    struct Pair {
        std::string empty;  // hidden from the ISO 9660 and Rock Ridge tree
        std::string data;   // hidden from Joliet
    };
    const std::vector<Pair> pairs = {{"README_windows_placeholder.txt", "docs/README_linux.txt"},
                                     {"abcd_aaa_empty_file.bin", "d/abcd_zzz_data.bin"}};
    const std::vector<std::string> tools = {"genisoimage -quiet -J -R", "genisoimage -quiet -J",
                                            "genisoimage -quiet -J -cache-inodes",
                                            "genisoimage -quiet -J -R -joliet-long", "genisoimage -quiet -J -r"};
    for (std::size_t n = 0; n < pairs.size(); ++n) {
        const Pair& pair = pairs[n];
        const fs::path src = dir / fmt::format("src{}", n);
        const std::map<std::string, std::string> files{
            {pair.empty, ""}, {pair.data, binary_of(3000, 21)}, {"mm.bin", binary_of(100, 22)}};
        for (const auto& [path, content] : files) write_file(src / path, content);
        for (const auto& entry : fs::recursive_directory_iterator(src)) set_time(entry.path(), kTime1);
        for (const std::string& tool : tools) {
            SCOPED_TRACE(fmt::format("{}: {} and {}", tool, pair.empty, pair.data));
            fs::remove(dir / "alike.iso");
            const fs::path iso = make_image(
                dir.path(),
                fmt::format("{} -hide {} -hide-joliet {}", tool, fs::path(pair.empty).filename().string(),
                            fs::path(pair.data).filename().string()),
                src, "alike.iso");
            // The empty file's Joliet record points where the other's data
            // begins.
            const std::string image = read_file(iso);
            const std::size_t jd = descriptor_at(image, 'j');
            std::size_t block = le32_at(image, jd + 158);
            std::size_t rec = 0;
            for (std::string_view rest = pair.empty; !rest.empty();) {
                const std::size_t slash = rest.find('/');
                const std::string_view part = rest.substr(0, slash);
                rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
                rec = 0;
                for (std::size_t pos = block * 2048; image[pos] != 0; pos += static_cast<std::uint8_t>(image[pos])) {
                    std::string name;
                    for (std::size_t i = 1; i < static_cast<std::uint8_t>(image[pos + 32]); i += 2)
                        name += image[pos + 33 + i];
                    if (name == part) rec = pos;
                }
                ASSERT_NE(rec, 0u) << part;
                block = le32_at(image, rec + 2);
            }
            ASSERT_EQ(std::size_t{le32_at(image, rec + 2)} * 2048, image.find(files.at(pair.data)));

            std::map<std::string, std::string> expected = files;
            expected.erase(tool.find("-R") != std::string::npos || tool.find("-r") != std::string::npos ? pair.empty
                                                                                                          : pair.data);
            EXPECT_EQ(files_only(expect_sound(iso, dir / "out")), expected);
        }
    }
}

// One field of a file's record changed: its Rock Ridge TF entry made a CL
// entry ("child link") of the same length, leading to the directory of an
// existing folder. Writers put such a link on a file's plain record only
// where a folder was moved from, and no other record leads to its
// directory. So this one is damage, whichever of the two records is read
// first: it is said, and the file is written (from Joliet where there is
// one, else as its plain record gives it), never a copy of the folder in
// its place.
TEST(IsoImage, AFileRecordMadeALinkToAFolderIsDamage) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const fs::path src = dir / "src";
    const std::map<std::string, std::string> files{{"docs/a.bin", binary_of(3000, 31)},
                                                   {"docs/b.bin", binary_of(300, 32)},
                                                   {"zz/deep/c.bin", binary_of(500, 33)},
                                                   {"a_first.txt", binary_of(50, 34)},
                                                   {"top.txt", binary_of(100, 35)}};
    for (const auto& [path, content] : files) write_file(src / path, content);
    struct Damage {
        std::string file;    // whose TF entry becomes a CL
        std::string folder;  // the folder whose directory it leads to
    };
    // The file's record read after the folder's, before it in the same
    // directory, and before it and its walk.
    const std::vector<Damage> damages = {{"top.txt", "docs"}, {"a_first.txt", "docs"}, {"a_first.txt", "zz/deep"}};
    struct Tool {
        std::string command;  // make_image's, or xorriso's own commands after "-map src /"
        bool joliet;
    };
    const std::vector<Tool> tools = {{"xorriso -as mkisofs -quiet -J -R", true},
                                     {"genisoimage -quiet -J -r", true},
                                     {"xorriso -as mkisofs -quiet -r", false},
                                     {"xorriso -hardlinks on", false}};
    for (const Tool& tool : tools) {
        fs::path iso = dir / "sound.iso";
        fs::remove(iso);
        if (tool.command.starts_with("xorriso -h")) {
            auto made = run_command(fmt::format("xorriso -outdev {} -map {} / {} 2>&1", shell_quote(iso.string()),
                                                shell_quote(src.string()),
                                                tool.command.substr(std::string_view("xorriso ").size())));
            ASSERT_EQ(made.exit_code, 0) << made.output;
        } else {
            iso = make_image(dir.path(), tool.command, src, "sound.iso");
        }
        const std::string sound = read_file(iso);
        const std::size_t root = primary_dir_block(sound, "");
        const std::size_t root_size = le32_at(sound, 16 * 2048 + 166);
        for (const Damage& d : damages) {
            SCOPED_TRACE(fmt::format("{}: {} leads to {}", tool.command, d.file, d.folder));
            std::string image = sound;
            std::size_t folder = primary_dir_block(image, upper(d.folder.substr(0, d.folder.find('/'))));
            if (d.folder.find('/') != std::string::npos)
                folder = le32_at(image, record_named(image, folder, 2048, upper(d.folder.substr(3))) + 2);
            const std::size_t rec = record_named(image, root, root_size, d.file);
            const std::size_t tf = entry_in(image, rec, "TF");
            const std::size_t length = static_cast<std::uint8_t>(image[tf + 2]);
            ASSERT_GE(length, 12u);
            image.replace(tf, 4, std::string("CL\x0c\x01", 4));
            put_both32(image, tf + 4, static_cast<std::uint32_t>(folder));
            std::fill(image.begin() + static_cast<std::ptrdiff_t>(tf + 12),
                      image.begin() + static_cast<std::ptrdiff_t>(tf + length), '\0');
            if (length >= 16) image.replace(tf + 12, 4, std::string("ST\x04\x01", 4));
            const fs::path bad = dir / "bad.iso";
            write_file(bad, image);

            auto listed = list(bad);
            ASSERT_TRUE(listed) << listed.error().message();
            ASSERT_EQ(listed->warnings.size(), 1u);
            const std::string& said = listed->warnings[0];
            EXPECT_NE(said.find(fmt::format("make it a link to the directory of the folder \"{}\"", d.folder)),
                      std::string::npos)
                << said;
            const std::string lost = tool.joliet ? "the files come from the Joliet tree" : "";
            EXPECT_NE(said.find(lost), std::string::npos) << said;
            // The file comes whole, under its Rock Ridge name or, where its
            // name entry came after the entry made a link, its plain one.
            std::map<std::string, std::string> expected = files;
            const auto written = expect_damage_said(bad, {said}, tool.joliet ? "Joliet" : "RockRidge", dir / "out");
            std::map<std::string, std::string> got = files_only(written);
            if (!got.contains(d.file) && got.contains(upper(d.file))) {
                got[d.file] = got[upper(d.file)];
                got.erase(upper(d.file));
            }
            EXPECT_EQ(got, expected);
        }
    }
}

// A ".." record is weighed by where it leads: older pycdlib kept in the
// ".." of a folder made after a deep one was relocated the size the root
// had then, before it grew, and the image is sound. One that leads
// elsewhere is damage, said of its directory; as that damage lies inside an
// image that ends whole, the image is not said to be cut short, unless its
// end is cut off too.
TEST(IsoImage, AParentRecordIsWeighedByWhereItLeads) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    TempDir dir;
    std::map<std::string, std::string> files{{"zz/f.txt", "in zz\n"}};
    for (int i = 0; i < 60; ++i)
        files[fmt::format("file_{:02}_{}.txt", i, std::string(36, 'x'))] = fmt::format("content {}\n", i);
    for (const auto& [name, content] : files) write_file(dir / "src" / name, content);
    const fs::path sound = make_image(dir.path(), "genisoimage -quiet -J -R", dir / "src", "sound.iso");
    const std::string image = read_file(sound);
    for (const char tree : {'p', 'j'}) {
        SCOPED_TRACE(tree);
        const std::size_t d = descriptor_at(image, tree);
        const std::size_t root = le32_at(image, d + 158);
        ASSERT_GT(le32_at(image, d + 166), 2048u);
        const std::size_t zz = le32_at(image, record_named(image, root, le32_at(image, d + 166), "zz") + 2);
        const std::size_t parent = zz * 2048 + static_cast<std::uint8_t>(image[zz * 2048]);
        ASSERT_EQ(le32_at(image, parent + 2), root);

        std::string old_size = image;
        put_both32(old_size, parent + 10, 2048);
        const fs::path iso = dir / "parent.iso";
        write_file(iso, old_size);
        auto listed = list(iso);
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_TRUE(listed->warnings.empty()) << listed->warnings[0];

        std::string elsewhere = image;
        put_both32(elsewhere, parent + 2, zz + 1);
        write_file(iso, elsewhere);
        const std::string said = fmt::format(
            "the archive is damaged: the {} directory tree cannot be read whole (the directory \"zz\" has a parent "
            "record that does not lead to the folder holding it); the files come from the {} tree",
            tree == 'p' ? "Rock Ridge" : "Joliet", tree == 'p' ? "Joliet" : "Rock Ridge");
        auto written = expect_damage_said(iso, {said}, tree == 'p' ? "Joliet" : "RockRidge", dir / "out");
        std::erase_if(written, [](const auto& kv) { return kv.first.ends_with('/'); });
        EXPECT_EQ(written, files);

        // The same image without its last blocks (padding): cut short too.
        write_file(iso, std::string_view(elsewhere).substr(0, elsewhere.size() - 4 * 2048));
        listed = list(iso);
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(listed->warnings, std::vector<std::string>{said});
        EXPECT_TRUE(listed->truncated);
        EXPECT_FALSE(listed->ends_whole);
    }
}

// Rock Ridge names as older systems wrote them, in their legacy code page:
// read in that page, as TAR names are, and never a reason to take the files
// from Joliet, which cuts long names at 64 characters and may leave files
// out. Written by genisoimage and xorriso with and without Joliet.
TEST(IsoImage, LegacyRockRidgeNamesAreReadInTheirCodePage) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const std::string long_name = std::string(90, 'a') + ".txt";
    struct Source {
        const char* what;
        std::vector<std::pair<std::string, std::string>> names;  // as stored, as read
    };
    const Source sources[] = {
        {"Latin-1", {{"caf\xE9.txt", "caf\xC3\xA9.txt"}}},
        {"windows-1251",
         {{"\xEF\xF0\xE8\xE2\xE5\xF2.txt", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt"},
          {"\xE4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xFB/\xEE\xF2\xF7\xE5\xF2.txt",
           "\xD0\xB4\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B/"
           "\xD0\xBE\xD1\x82\xD1\x87\xD0\xB5\xD1\x82.txt"}}},
    };
    // The file kept out of Joliet by every writer but the one without it.
    const char* hide = " -hide-joliet only_rr.txt";
    const std::string writers[] = {"LC_ALL=C genisoimage -quiet -J -R", "LC_ALL=C xorriso -as mkisofs -quiet -J -r",
                                   "LC_ALL=C genisoimage -quiet -R"};
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        const fs::path src = dir / "src";
        fs::remove_all(src);
        std::map<std::string, std::string> expected;
        std::uint32_t seed = 1;
        for (const auto& [stored, read] : source.names) {
            const std::string content = binary_of(100 + seed, seed);
            write_file(src / stored, content);
            expected[read] = content;
            ++seed;
        }
        write_file(src / long_name, binary_of(300, 20));
        write_file(src / "d" / "only_rr.txt", binary_of(300, 21));
        expected[long_name] = binary_of(300, 20);
        expected["d/only_rr.txt"] = binary_of(300, 21);
        for (const std::string& writer : writers) {
            SCOPED_TRACE(writer);
            fs::remove(dir / "l.iso");
            const fs::path iso = make_image(dir.path(), writer + hide, src, "l.iso");
            auto cat = list(iso);
            ASSERT_TRUE(cat) << cat.error().message();
            for (const auto& e : cat->entries) EXPECT_EQ(e.method, "RockRidge") << e.path;
            EXPECT_EQ(files_only(expect_sound(iso, dir / "out")), expected);
        }
    }
}

// Folders that lead to one directory show what it holds again under each,
// up to a bound on entries shown again (links followed by genisoimage -f:
// 26 links to a folder of 10,000 files pass it; here the bound is lowered).
// Past it the image is not refused: every directory is listed and written
// whole once, the copies as far as the bound allows, and what was left out
// is said (l, t and x), also beside Joliet, which is no reason to call the
// image damaged.
TEST(IsoImage, PastTheBoundOnEntriesShownAgainEveryDirectoryIsShownOnce) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    TempDir dir;
    const fs::path src = dir / "src";
    std::map<std::string, std::string> files;
    for (int i = 0; i < 30; ++i) files[fmt::format("big/f{:02}.txt", i)] = fmt::format("file {}\n", i);
    files["big/sub/a.bin"] = binary_of(3000, 1);
    files["big/sub/b.bin"] = binary_of(5000, 2);
    for (const auto& [path, content] : files) write_file(src / path, content);
    for (int k = 1; k <= 6; ++k) fs::create_directory_symlink("big", src / fmt::format("l{}", k));
    fs::create_directory_symlink("big/sub", src / "sub-link");
    // What a path shows, by the folder it stands for.
    const auto original = [&](const std::string& path) {
        const std::size_t slash = path.find('/');
        const std::string top = path.substr(0, slash);
        const std::string rest = path.substr(slash);
        return top == "sub-link" ? "big/sub" + rest : top == "big" ? path : "big" + rest;
    };
    const std::string said = "more than 100 entries shown again under disc image folders that lead to one directory: "
                             "\"l4\", \"l5\", \"l6\" and 1 more folder are not shown whole; what they hold is shown "
                             "under \"big\"";
    for (const char* tool : {"genisoimage -quiet -f -R", "genisoimage -quiet -f -R -J"}) {
        SCOPED_TRACE(tool);
        fs::remove(dir / "f.iso");
        const fs::path iso = make_image(dir.path(), tool, src, "f.iso");
        // Under the bound the image is sound, every file under every folder.
        EXPECT_EQ(files_only(expect_sound(iso, dir / "out")).size(), 7 * 32u + 2u);

        disc::ScopedShownAgainBound bound(100);
        auto cat = list(iso);
        ASSERT_TRUE(cat) << cat.error().message();
        EXPECT_TRUE(cat->truncated);
        EXPECT_EQ(cat->warnings, std::vector<std::string>{"not supported: " + said});
        // Once each: big, its 30 files, big/sub and its 2 files, 7 links;
        // then 100 entries again.
        EXPECT_EQ(cat->entries.size(), 41u + 100u);
        std::set<std::string> listed;
        for (const auto& e : cat->entries) {
            EXPECT_EQ(e.method, "RockRidge") << e.path;
            if (!e.is_dir) listed.insert(e.path);
        }
        for (const auto& [path, content] : files) EXPECT_TRUE(listed.contains(path)) << path;

        auto tested = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        ASSERT_EQ(tested->issues.size(), 1u);
        EXPECT_EQ(tested->issues[0].message, "not supported: " + said);

        ExtractOptions options;
        options.destination = dir / "out";
        options.copy_zone_identifier = false;
        auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->issues.size(), 1u);
        EXPECT_EQ(report->issues[0].message, "not supported: " + said);
        const auto written = files_only(tree_contents(options.destination));
        fs::remove_all(options.destination);
        std::set<std::string> written_paths;
        for (const auto& [path, content] : written) {
            written_paths.insert(path);
            EXPECT_EQ(content, files.at(original(path))) << path;
        }
        EXPECT_EQ(written_paths, listed);
    }
}

TEST(IsoImage, ImageCutAfterOpeningIsTruncatedInTheTest) {
    // A file whose extent is in range passes; the same image cut short inside
    // the data after listing is the case the test reports as truncated. Here
    // the extent reader meets the early end directly.
    TempDir dir;
    IsoBuilder b;
    const std::uint32_t a = b.add_data(bytes(std::string(5000, 'a')));
    const std::uint32_t c = b.add_data(bytes("ccc"));
    b.set_primary(b.add_dir({file_rec("A;1", a, 5000), file_rec("C;1", c, 3)}));
    const fs::path iso = write_image(dir.path(), b.image());
    auto source = VolumeSet::open({iso});
    ASSERT_TRUE(source);
    auto image = disc::open_disc_image(*source);
    ASSERT_TRUE(image) << image.error().message();
    fs::resize_file(iso, a * 2048 + 100);
    disc::ExtentReader reader(image->entries[0].extents, *source);
    std::vector<std::uint8_t> out;
    auto r = reader.read_to_end(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "unexpected end of disc image");
    // Opened again, the cut image is refused whole with the range message.
    auto again = list(iso);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("lies beyond the end of the image"), std::string::npos);
}

// An image cut short inside its last file's data (an interrupted download)
// lists every file and names the cut one; the test checks every other file,
// and the extraction writes them and reports the cut one, which it leaves
// out. Cut where that file's data ends, only padding is lost and the image
// reads as sound. Cut inside its directories, it fails with a clear error.
TEST(IsoImage, AnImageCutInsideAFileGivesEveryWholeFile) {
    if (!testing::have_tool("genisoimage") || !testing::have_tool("xorriso")) GTEST_SKIP() << "no image tools";
    TempDir dir;
    const fs::path src = dir / "src";
    const std::map<std::string, std::string> files{{"a.bin", binary_of(5000, 1)},      {"b.txt", "hello\n"},
                                                   {"docs/c.bin", binary_of(20000, 2)}, {"docs/d.bin", binary_of(3000, 3)},
                                                   {"empty", ""},                        {"zz/last.bin", binary_of(90000, 4)}};
    for (const auto& [name, content] : files) write_file(src / name, content);
    std::vector<std::string> tools = {"genisoimage -quiet -J -R", "genisoimage -quiet -J", "genisoimage -quiet",
                                      "genisoimage -quiet -J -R -udf", "xorriso -as mkisofs -quiet -J -R",
                                      "xorriso -as mkisofs -quiet"};
    const std::string python = pycdlib_python();
    if (!python.empty()) tools.push_back("pycdlib");
    const auto upper_keys = [](const std::map<std::string, std::string>& m) {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : m)
            if (!k.ends_with('/')) out[upper(k)] = v;
        return out;
    };
    for (const std::string& tool : tools) {
        SCOPED_TRACE(tool);
        fs::path iso = dir / "whole.iso";
        if (tool == "pycdlib") {
            make_pycdlib_image(python, src, iso);
        } else {
            iso = make_image(dir.path(), tool, src, "whole.iso");
        }
        const std::string image = read_file(iso);
        // The file whose data the image holds last.
        std::string last;
        std::size_t start = 0;
        for (const auto& [name, content] : files) {
            if (content.size() < 1000) continue;
            const std::size_t at = image.find(content.substr(0, 64));
            ASSERT_NE(at, std::string::npos) << name;
            if (at >= start) std::tie(start, last) = std::pair(at, name);
        }
        const fs::path cut = dir / "cut.iso";
        write_file(cut, std::string_view(image).substr(0, start + files.at(last).size() / 2));

        auto listed = list(cut);
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(listed->entries.size(), files.size() + 2);
        ASSERT_EQ(listed->warnings.size(), 1u);
        const std::string said = "file data runs past the end of the image";
        EXPECT_EQ(upper(listed->warnings[0]), upper(last + ": " + said));
        EXPECT_TRUE(listed->truncated);
        EXPECT_FALSE(listed->ends_whole);
        std::string cut_name;  // as the image spells it
        for (const CatalogEntry& e : listed->entries)
            if (upper(e.path) == upper(last)) cut_name = e.path;
        const std::vector<Issue> issues{{cut_name, "truncated", said}};

        auto tested = test_archive(detected(cut, ArchiveFormat::Iso), {}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->issues, issues);
        EXPECT_EQ(tested->files, files.size() - 1);

        std::map<std::string, std::string> whole = files;
        whole.erase(last);
        for (unsigned threads : {1u, 3u}) {
            ExtractOptions options;
            options.destination = dir / "out";
            options.copy_zone_identifier = false;
            options.threads = threads;
            auto report = extract_opened_archive(detected(cut, ArchiveFormat::Iso), options, ProgressContext::create());
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(report->issues, issues);
            EXPECT_EQ(upper_keys(tree_contents(options.destination)), upper_keys(whole));
            fs::remove_all(options.destination);
        }

        // Only the padding after the last file's data lost: nothing to say.
        write_file(cut, std::string_view(image).substr(0, start + files.at(last).size()));
        EXPECT_EQ(upper_keys(expect_sound(cut, dir / "out")), upper_keys(files));

        // Cut inside the first directory (UDF's file set at the start of
        // its partition): a clear error, no listing.
        const std::size_t first_dir = tool.ends_with("-udf") ? 257 : le32_at(image, 16 * 2048 + 158);
        write_file(cut, std::string_view(image).substr(0, first_dir * 2048 + 100));
        auto lost = list(cut);
        ASSERT_FALSE(lost);
        EXPECT_NE(lost.error().message().find("lies beyond the end of the image"), std::string::npos)
            << lost.error().message();
    }
}

TEST(IsoImage, NoDescriptorIsNoArchive) {
    TempDir dir;
    const fs::path p = write_image(dir.path(), std::vector<std::uint8_t>(40000, 0));
    auto source = VolumeSet::open({p});
    ASSERT_TRUE(source);
    auto image = disc::open_disc_image(*source);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), ArchiveError::Kind::UnsupportedFormat);
}

TEST(IsoImage, CancelledExtractionLeavesNoFile) {
    TempDir dir;
    IsoBuilder b;
    const std::uint32_t a = b.add_data(bytes(std::string(100000, 'a')));
    b.set_primary(b.add_dir({file_rec("A;1", a, 100000)}));
    const fs::path iso = write_image(dir.path(), b.image());
    ExtractOptions options;
    options.destination = dir / "out";
    options.copy_zone_identifier = false;
    auto progress = ProgressContext::create();
    progress->cancel();
    auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, progress);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), ArchiveError::Kind::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "out" / "A"));
}

}  // namespace
}  // namespace varmo
