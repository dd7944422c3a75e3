// Tests of the UDF reader: bridge images by genisoimage (with and without
// their ISO 9660 descriptors), mkudffs volumes (plain, sparable, VAT),
// pycdlib's UDF 2.60 with Hangul names and a link, and images patched in the
// test to be hostile (a file entry claiming 2^64 - 1 bytes).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "extract/extract_fixtures.h"
#include "formats/disc/disc_branch.h"
#include "formats/disc/udf.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::detected;
using testing::run_command;
using testing::shell_quote;
using testing::tree_contents;
using testing::write_file;

constexpr std::int64_t kTime1 = 1500000000;
constexpr std::size_t kSector = 2048;

std::string binary_of(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed);
    return {b.begin(), b.end()};
}

void run_ok(const std::string& cmd) {
    auto r = run_command(cmd + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
}

std::map<std::string, CatalogEntry> by_path(const ArchiveCatalog& c) {
    std::map<std::string, CatalogEntry> m;
    for (const auto& e : c.entries) m[e.path] = e;
    return m;
}

Result<ArchiveCatalog> list(const fs::path& p) { return build_catalog(detected(p, ArchiveFormat::Iso), {}); }

void fix_tag_checksum(std::vector<std::uint8_t>& img, std::size_t at) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<std::uint8_t>(sum + img[at + i]);
    img[at + 4] = sum;
}

// The sector offsets of the file entries (tags 261 and 266) of plain files.
std::vector<std::size_t> file_entries(const std::vector<std::uint8_t>& img) {
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at + kSector <= img.size(); at += kSector) {
        const std::span<const std::uint8_t> s(img.data() + at, kSector);
        const unsigned id = s[0] | (s[1] << 8);
        if ((id == 261 || id == 266) && disc::udf_tag_ok(s) && s[27] == 5) out.push_back(at);
    }
    return out;
}

struct Bridge {
    TempDir dir;
    fs::path iso = dir / "bridge.iso";
    std::map<std::string, std::string> tree;

    Bridge() {
        fs::create_directories(dir / "src" / "sub");
        write_file(dir / "src" / "a.txt", "alpha\n");
        write_file(dir / "src" / "sub" / "b.bin", binary_of(70000, 4));
        write_file(dir / "src" / "sub" / "empty", "");
        for (const char* p : {"a.txt", "sub/b.bin", "sub/empty", "sub"})
            run_ok(fmt::format("touch -d @{} {}", kTime1, shell_quote((dir / "src" / p).string())));
        run_ok("genisoimage -quiet -udf -J -R -V BRIDGE -o " + shell_quote(iso.string()) + " " +
               shell_quote((dir / "src").string()));
        tree = tree_contents(dir / "src");
    }
};

TEST(UdfImage, BridgeListsExtractsAndTestsFromUdf) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    Bridge b;
    // The same image with its ISO 9660 descriptors hidden reads the same.
    auto hidden_bytes = testing::read_bytes(b.iso);
    for (std::size_t s = 16; s < 32; ++s) {
        if (std::string_view(reinterpret_cast<const char*>(&hidden_bytes[s * kSector + 1]), 5) == "CD001")
            std::fill_n(hidden_bytes.begin() + static_cast<std::ptrdiff_t>(s * kSector), kSector, 0);
    }
    const fs::path hidden = b.dir / "hidden.iso";
    write_file(hidden, hidden_bytes);

    for (const fs::path& iso : {b.iso, hidden}) {
        SCOPED_TRACE(iso.filename().string());
        auto cat = list(iso);
        ASSERT_TRUE(cat) << cat.error().message();
        EXPECT_EQ(cat->comment, std::optional<std::string>("BRIDGE"));
        auto m = by_path(*cat);
        ASSERT_EQ(cat->entries.size(), 4u);
        for (const auto& e : cat->entries) EXPECT_EQ(e.method, "UDF");
        EXPECT_EQ(m["sub/b.bin"].size, 70000u);
        EXPECT_EQ(m["sub/b.bin"].modified, kTime1);
        EXPECT_TRUE(m["sub"].is_dir);

        ExtractOptions options;
        options.destination = b.dir / (iso.stem().string() + ".out");
        options.copy_zone_identifier = false;
        auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree_contents(options.destination), b.tree);

        auto progress = ProgressContext::create();
        auto test = test_archive(detected(iso, ArchiveFormat::Iso), {}, progress);
        ASSERT_TRUE(test) << test.error().message();
        EXPECT_EQ(test->files, 3u);
        EXPECT_EQ(test->bytes, 70006u);
    }
}

TEST(UdfImage, EndlessFileFallsBackToRockRidge) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    Bridge b;
    auto img = testing::read_bytes(b.iso);
    auto entries = file_entries(img);
    ASSERT_FALSE(entries.empty());
    for (std::size_t at : entries) {
        for (int i = 0; i < 8; ++i) img[at + 56 + i] = 0xFF;
        fix_tag_checksum(img, at);
    }
    write_file(b.iso, img);
    auto cat = list(b.iso);
    ASSERT_TRUE(cat) << cat.error().message();
    EXPECT_EQ(cat->entries[0].method, "RockRidge");
    EXPECT_EQ(cat->entries.size(), 4u);

    // Without the ISO side the UDF error itself is reported.
    for (std::size_t s = 16; s < 32; ++s)
        if (std::string_view(reinterpret_cast<const char*>(&img[s * kSector + 1]), 5) == "CD001")
            std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(s * kSector), kSector, 0);
    write_file(b.iso, img);
    auto bad = list(b.iso);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("is larger than the image allows"), std::string::npos)
        << bad.error().message();
}

TEST(UdfImage, MkudffsMediaTypes) {
    if (!testing::have_tool("mkudffs")) GTEST_SKIP() << "no mkudffs";
    TempDir dir;
    struct Case {
        const char* media;
        std::string error;  // empty: lists empty with its label
    };
    const Case cases[] = {{"hd", ""}, {"cdrw", ""}, {"cdr", "UDF virtual partition (VAT)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        const fs::path img = dir / (std::string(c.media) + ".udf");
        run_ok("truncate -s 4M " + shell_quote(img.string()));
        run_ok(fmt::format("mkudffs --blocksize=2048 --media-type={} --label=LBL{} {}", c.media, c.media,
                           shell_quote(img.string())));
        auto cat = list(img);
        if (c.error.empty()) {
            ASSERT_TRUE(cat) << cat.error().message();
            EXPECT_TRUE(cat->entries.empty());
            EXPECT_EQ(cat->comment, "LBL" + std::string(c.media));
        } else {
            ASSERT_FALSE(cat);
            EXPECT_EQ(cat.error().kind(), ArchiveError::Kind::UnsupportedMethod);
            EXPECT_NE(cat.error().message().find(c.error), std::string::npos) << cat.error().message();
        }
    }
}

TEST(UdfImage, PycdlibHangulNamesWithoutTheLink) {
    if (run_command("/usr/bin/python3 -c 'import pycdlib' 2>&1").exit_code != 0) GTEST_SKIP() << "no pycdlib";
    TempDir dir;
    const fs::path iso = dir / "py.iso";
    const std::string script = R"PY(
import io, sys, pycdlib
iso = pycdlib.PyCdlib()
iso.new(udf='2.60')
data = 'hangul'.encode()
iso.add_directory('/DIR1', udf_path='/\ud55c\uae00')
iso.add_fp(io.BytesIO(data), len(data), '/A.TXT;1', udf_path='/\ud55c\uae00/\ud30c\uc77c.txt')
iso.add_symlink(udf_symlink_path='/link', udf_target='\ud55c\uae00')
iso.write(sys.argv[1])
iso.close()
)PY";
    write_file(dir / "make.py", script);
    run_ok("/usr/bin/python3 " + shell_quote((dir / "make.py").string()) + " " + shell_quote(iso.string()));
    auto source = VolumeSet::open({iso});
    ASSERT_TRUE(source);
    auto image = disc::open_disc_image(*source);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->method, "UDF");
    std::vector<std::string> names;
    for (const auto& e : image->entries) names.push_back(e.path);
    EXPECT_EQ(names, (std::vector<std::string>{"\xED\x95\x9C\xEA\xB8\x80",
                                               "\xED\x95\x9C\xEA\xB8\x80/\xED\x8C\x8C\xEC\x9D\xBC.txt"}));
}

TEST(UdfFields, TimesAndStrings) {
    auto stamp = [](std::uint16_t type_zone, std::int16_t year, std::uint8_t mon, std::uint8_t day, std::uint8_t h,
                    std::uint8_t m, std::uint8_t s) {
        std::vector<std::uint8_t> t(12, 0);
        t[0] = type_zone & 0xFF;
        t[1] = static_cast<std::uint8_t>(type_zone >> 8);
        t[2] = static_cast<std::uint8_t>(year & 0xFF);
        t[3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(year) >> 8);
        t[4] = mon;
        t[5] = day;
        t[6] = h;
        t[7] = m;
        t[8] = s;
        return t;
    };
    constexpr std::int64_t kBase = 1600000000;  // 2020-09-13 12:26:40 UTC
    const std::pair<std::vector<std::uint8_t>, std::optional<std::int64_t>> cases[] = {
        {stamp(0x1000 | 540, 2020, 9, 13, 21, 26, 40), kBase},                      // local, UTC+9
        {stamp(0x1000 | (0x1000 - 60), 2020, 9, 13, 11, 26, 40), kBase},            // local, UTC-1
        {stamp(0x1000 | (0x1000 - 2047), 2020, 9, 13, 12, 26, 40), kBase},          // no zone
        {stamp(540, 2020, 9, 13, 12, 26, 40), kBase},                               // type 0: as recorded
        {stamp(0x1000, 0, 0, 1, 0, 0, 0), std::nullopt},
        {stamp(0x1000, 2021, 2, 29, 0, 0, 0), std::nullopt},
        {stamp(0x1000, 2020, 9, 13, 12, 26, 61), kBase - 40 + 59},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(disc::udf_time(t), want);

    auto dstring = [](std::vector<std::uint8_t> field) { return disc::decode_dstring(field); };
    EXPECT_EQ(dstring({8, 'A', 'B', ' ', 0, 5}), std::optional<std::string>("AB"));
    EXPECT_EQ(dstring({8, 'A', 'B', 0, 0, 0}), std::nullopt);  // length 0
    EXPECT_EQ(dstring({8, 'A', 'B', 0, 0, 9}), std::nullopt);  // length past the field
    EXPECT_EQ(dstring({16, 0xD5, 0x5C, 0, 0, 3}), std::optional<std::string>("\xED\x95\x9C"));
    EXPECT_EQ(disc::decode_cs0(std::vector<std::uint8_t>{8, 0xE9}), "\xC3\xA9");
    EXPECT_EQ(disc::decode_cs0(std::vector<std::uint8_t>{7, 'x'}), "");
}

}  // namespace
}  // namespace varmo
