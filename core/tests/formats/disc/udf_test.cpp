// Tests of the UDF reader: bridge images by genisoimage (with and without
// their ISO 9660 descriptors), mkudffs volumes (plain, sparable, VAT),
// pycdlib's UDF 2.60 with Hangul names and a link, and images patched in the
// test to be hostile (a file entry claiming 2^64 - 1 bytes).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "extract/extract_fixtures.h"
#include "formats/disc/disc_branch.h"
#include "formats/disc/udf.h"
#include "varmo/catalog.h"
#include "varmo/detect.h"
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

// Every source path is touched to this time, so each catalog entry's modified field can be
// compared with it exactly.
constexpr std::int64_t kTime1 = 1500000000;
// One logical block and one sector are both 2048 bytes here, and every offset below is a sector or
// block number times this.
constexpr std::size_t kSector = 2048;

// Turns the n bytes from testing::pseudo_random_bytes for this seed into a string, so they can be
// written with write_file and compared through tree_contents.
std::string binary_of(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed);
    return {b.begin(), b.end()};
}

// stderr is merged into the output so that a failing tool's complaint shows in the assertion
// message. A fatal gtest assertion inside this helper returns only from the helper, not from the
// calling test.
void run_ok(const std::string& cmd) {
    auto r = run_command(cmd + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
}

// A later entry with the same path replaces an earlier one. Reading a missing path through
// operator[] yields a default CatalogEntry, so the field check fails instead of throwing.
std::map<std::string, CatalogEntry> by_path(const ArchiveCatalog& c) {
    std::map<std::string, CatalogEntry> m;
    for (const auto& e : c.entries) m[e.path] = e;
    return m;
}

// Builds the catalog with the format forced to ArchiveFormat::Iso and default options, so
// detection by content plays no part.
Result<ArchiveCatalog> list(const fs::path& p) { return build_catalog(detected(p, ArchiveFormat::Iso), {}); }

// The tag checksum is the sum modulo 256 of the 16 tag bytes, leaving out byte 4, where the sum
// itself is stored. Any patch to bytes 0..15 must call this afterwards, or udf_tag_ok rejects the
// descriptor.
void fix_tag_checksum(std::vector<std::uint8_t>& img, std::size_t at) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<std::uint8_t>(sum + img[at + i]);
    img[at + 4] = sum;
}

// The sector offsets of the file entries (tags 261 and 266) of plain files.
std::vector<std::size_t> file_entries(const std::vector<std::uint8_t>& img) {
    // Walks the image one 2048-byte sector at a time; a descriptor that does not start on a sector
    // boundary is not found.
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at + kSector <= img.size(); at += kSector) {
        const std::span<const std::uint8_t> s(img.data() + at, kSector);
        // The tag identifier is the first two bytes, read little-endian.
        const unsigned id = s[0] | (s[1] << 8);
        // A sector must pass udf_tag_ok as well as match the identifier, so stray data that
        // happens to begin with 261 or 266 is skipped. Byte 27 is the ICB file type (kFeFileType),
        // and 5 keeps only plain files, leaving out directories.
        if ((id == 261 || id == 266) && disc::udf_tag_ok(s) && s[27] == 5) out.push_back(at);
    }
    return out;
}

// The fixture holds one text file, one 70000-byte binary and one empty file under src, all with
// the kTime1 time. genisoimage writes both a UDF tree and an ISO 9660 tree with Rock Ridge and
// Joliet. `tree` keeps the expected extraction result.
struct Bridge {
    TempDir dir;
    // This initialiser uses `dir`, so `dir` must stay declared before `iso` to be constructed
    // first.
    fs::path iso = dir / "bridge.iso";
    std::map<std::string, std::string> tree;

    Bridge() {
        fs::create_directories(dir / "src" / "sub");
        write_file(dir / "src" / "a.txt", "alpha\n");
        write_file(dir / "src" / "sub" / "b.bin", binary_of(70000, 4));
        write_file(dir / "src" / "sub" / "empty", "");
        // All files exist before this loop runs, so nothing created afterwards bumps the time of
        // sub.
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
    // ISO 9660 volume descriptors carry "CD001" at bytes 1..5 of sectors from 16 on. Only those
    // sectors are zeroed, so the UDF recognition descriptors in the same range survive.
    for (std::size_t s = 16; s < 32; ++s) {
        if (std::string_view(reinterpret_cast<const char*>(&hidden_bytes[s * kSector + 1]), 5) == "CD001")
            std::fill_n(hidden_bytes.begin() + static_cast<std::ptrdiff_t>(s * kSector), kSector, 0);
    }
    const fs::path hidden = b.dir / "hidden.iso";
    write_file(hidden, hidden_bytes);

    // Both images must give identical catalogs, extractions and test totals.
    for (const fs::path& iso : {b.iso, hidden}) {
        SCOPED_TRACE(iso.filename().string());
        auto cat = list(iso);
        ASSERT_TRUE(cat) << cat.error().message();
        // The catalog comment is the volume label passed with -V.
        EXPECT_EQ(cat->comment, std::optional<std::string>("BRIDGE"));
        auto m = by_path(*cat);
        // Four entries: a.txt, sub, sub/b.bin and sub/empty.
        ASSERT_EQ(cat->entries.size(), 4u);
        // Even with the ISO 9660 side present, every entry is read from the UDF tree.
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
        // Only the three files count, not the directory. The bytes are 6 for "alpha\n" plus 70000
        // for b.bin plus 0 for empty, giving 70006.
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
        // Bytes 56..63 hold the information length (kFeInformationLength); all 0xFF makes it 2^64
        // - 1. The checksum is refreshed so the entry still passes udf_tag_ok, and the length is
        // what gets rejected.
        for (int i = 0; i < 8; ++i) img[at + 56 + i] = 0xFF;
        fix_tag_checksum(img, at);
    }
    write_file(b.iso, img);
    auto cat = list(b.iso);
    ASSERT_TRUE(cat) << cat.error().message();
    // With the ISO 9660 descriptors still present, the failure of the UDF side leads to a Rock
    // Ridge listing with all four entries.
    EXPECT_EQ(cat->entries[0].method, "RockRidge");
    EXPECT_EQ(cat->entries.size(), 4u);

    // Without the ISO side the UDF error itself is reported.
    for (std::size_t s = 16; s < 32; ++s)
        if (std::string_view(reinterpret_cast<const char*>(&img[s * kSector + 1]), 5) == "CD001")
            std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(s * kSector), kSector, 0);
    // The same endless-length image is rewritten with its CD001 sectors zeroed, which leaves no
    // fallback.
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
        std::string block_size;  // empty: mkudffs's own choice, 512 bytes for an image file
        std::string error;       // empty: lists empty with its label
    };
    // hd and cdrw at 2048 bytes give a readable empty volume. cdr makes mkudffs write a virtual
    // allocation table, which is refused. A 512- or 4096-byte block size is refused with its own
    // message.
    const Case cases[] = {{"hd", "2048", ""},
                          {"cdrw", "2048", ""},
                          {"cdr", "2048", "UDF virtual partition (VAT)"},
                          // Other block sizes are refused by name, not taken for no UDF at all.
                          {"hd", "", "UDF logical block size 512"},
                          {"hd", "4096", "UDF logical block size 4096"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.media) + " " + c.block_size);
        // Each case gets its own file, for example "hd2048.udf", or "hd.udf" when the block size
        // is left to mkudffs.
        const fs::path img = dir / (std::string(c.media) + c.block_size + ".udf");
        // truncate creates a 4 MiB file for mkudffs to format in place.
        run_ok("truncate -s 4M " + shell_quote(img.string()));
        // An empty block size omits the option entirely.
        const std::string block_size = c.block_size.empty() ? "" : "--blocksize=" + c.block_size;
        run_ok(fmt::format("mkudffs {} --media-type={} --label=LBL{} {}", block_size, c.media, c.media,
                           shell_quote(img.string())));
        // Recognised by content although no ISO 9660 descriptor is there.
        auto found = detect_archive(img);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->format, ArchiveFormat::Iso);
        auto cat = list(img);
        if (c.error.empty()) {
            ASSERT_TRUE(cat) << cat.error().message();
            EXPECT_TRUE(cat->entries.empty());
            EXPECT_EQ(cat->comment, "LBL" + std::string(c.media));
        } else {
            ASSERT_FALSE(cat);
            // Unsupported layouts must be reported as UnsupportedMethod with exactly "not
            // supported: " followed by the case's name, not as a generic read error.
            EXPECT_EQ(cat.error().kind(), ArchiveError::Kind::UnsupportedMethod);
            EXPECT_EQ(cat.error().message(), "not supported: " + c.error);
        }
    }
}

TEST(UdfImage, PycdlibHangulNamesWithoutTheLink) {
    // Skipped when this python3 cannot import pycdlib.
    if (run_command("/usr/bin/python3 -c 'import pycdlib' 2>&1").exit_code != 0) GTEST_SKIP() << "no pycdlib";
    TempDir dir;
    const fs::path iso = dir / "py.iso";
    // The script writes a UDF 2.60 image holding a directory, a file inside it and a symlink, with
    // the UDF names given as Unicode escapes. DIR1 and A.TXT name the same directory and file on
    // the ISO 9660 side.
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
    // open_disc_image is called directly rather than through the catalog, so the raw entry paths
    // and the chosen method are checked.
    auto source = VolumeSet::open({iso});
    ASSERT_TRUE(source);
    auto image = disc::open_disc_image(*source);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->method, "UDF");
    std::vector<std::string> names;
    for (const auto& e : image->entries) names.push_back(e.path);
    // Exactly two entries in UTF-8, the directory and its file; the symlink does not appear among
    // them.
    EXPECT_EQ(names, (std::vector<std::string>{"\xED\x95\x9C\xEA\xB8\x80",
                                               "\xED\x95\x9C\xEA\xB8\x80/\xED\x8C\x8C\xEC\x9D\xBC.txt"}));
}

// ---------------------------------------------------------------------------
// Images patched in the test: the genisoimage bridge with its ISO 9660 side
// hidden, rewritten descriptor by descriptor into the shapes other writers
// make (embedded data, indirect entries, allocation extent descriptors,
// holes, a metadata partition) or that hostile images take.
// ---------------------------------------------------------------------------

// Tag identifiers and field offsets the patches write (ECMA-167 part 4).
constexpr std::uint16_t kTagAllocationExtent = 258;
// In ECMA-167 the tag identifier of an indirect entry, which points on to another ICB.
constexpr std::uint16_t kTagIndirect = 259;
constexpr std::uint16_t kTagFileEntry = 261;
// This offset holds the ICB tag flags. Their low three bits select the descriptor form: 0 short, 1
// long, 3 data embedded in the entry.
constexpr std::size_t kFeIcbFlags = 34;
constexpr std::size_t kFeFileType = 27;
constexpr std::size_t kFeInformationLength = 56;
// The allocation descriptors start at kFeAllocation plus this extended attribute length, as
// allocation() computes.
constexpr std::size_t kFeEaLength = 168;
constexpr std::size_t kFeAdLength = 172;
constexpr std::size_t kFeAllocation = 176;
// The FID's ICB long_ad begins at byte 20; its logical block number is the 32-bit value at 24.
constexpr std::size_t kFidIcbBlock = 24;
// The top two bits of a descriptor's 32-bit length give the extent type: 1 is allocated but not
// recorded, so it reads as zeros, and 3 continues the list in another allocation extent
// descriptor. The low 30 bits are the length.
constexpr std::uint32_t kKindNotRecorded = 1u << 30;
constexpr std::uint32_t kKindNextExtent = 3u << 30;

// A fresh copy of the bridge image, read from disk for each case, with its ISO 9660 side erased.
// It offers little-endian reads and writes plus builders that append new sectors.
struct UdfBytes {
    std::vector<std::uint8_t> img;
    std::size_t partition = 0;  // byte offset of partition 0

    explicit UdfBytes(const fs::path& iso) : img(testing::read_bytes(iso)) {
        // The ISO 9660 side goes, so every read below is the UDF reader's.
        for (std::size_t s = 16; s < 32; ++s)
            if (std::string_view(reinterpret_cast<const char*>(&img[s * kSector + 1]), 5) == "CD001")
                std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(s * kSector), kSector, 0);
        // Partition descriptors have tag 5 and are searched for in sectors 16..255. Byte 188 holds
        // the partition's starting sector, which becomes a byte offset here. A value of 0 stands
        // for not found, and the EXPECT_NE below reports it.
        for (std::size_t s = 16; s < 256 && partition == 0; ++s)
            if (u16(s * kSector) == 5 && disc::udf_tag_ok(sector(s * kSector))) partition = u32(s * kSector + 188) * kSector;
        EXPECT_NE(partition, 0u);
    }

    // Returns exactly one sector starting at `at`; `at` need not be sector aligned.
    std::span<const std::uint8_t> sector(std::size_t at) const { return {img.data() + at, kSector}; }
    // Little-endian, as every multi-byte UDF field is.
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(img[at] | img[at + 1] << 8); }
    std::uint32_t u32(std::size_t at) const { return u16(at) | std::uint32_t{u16(at + 2)} << 16; }
    void put16(std::size_t at, std::uint16_t v) {
        img[at] = static_cast<std::uint8_t>(v);
        img[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void put32(std::size_t at, std::uint32_t v) {
        put16(at, static_cast<std::uint16_t>(v));
        put16(at + 2, static_cast<std::uint16_t>(v >> 16));
    }
    void put64(std::size_t at, std::uint64_t v) {
        put32(at, static_cast<std::uint32_t>(v));
        put32(at + 4, static_cast<std::uint32_t>(v >> 32));
    }
    // Block numbers are relative to partition 0. For example, with the partition at byte 262144,
    // offset 266240 is block 2, and at_block(2) gives 266240 back.
    std::uint32_t block_of(std::size_t at) const { return static_cast<std::uint32_t>((at - partition) / kSector); }
    std::size_t at_block(std::uint32_t block) const { return partition + block * kSector; }

    // The file identifier descriptor naming `name` (8-bit compressed Unicode).
    std::size_t fid(std::string_view name) const {
        // FIDs are 4-byte aligned, so stepping by 4 finds every one. Tag 257 marks an FID, and
        // byte 19 is the identifier length, which counts the compression byte as well, hence
        // name.size() + 1.
        for (std::size_t at = partition; at + 38 + name.size() < img.size(); at += 4) {
            if (u16(at) != 257 || !disc::udf_tag_ok({img.data() + at, 16}) || img[at + 19] != name.size() + 1) continue;
            // The identifier follows the 38-byte header and the implementation use area, whose
            // length is at byte 36.
            const std::size_t n = at + 38 + u16(at + 36);
            // Compression ID 8 means one byte per character, so the name compares byte for byte.
            // The first match wins.
            if (img[n] == 8 && std::string_view(reinterpret_cast<const char*>(&img[n + 1]), name.size()) == name)
                return at;
        }
        // Non-fatal: the test goes on with offset 0, so later checks also fail instead of
        // aborting.
        ADD_FAILURE() << "no FID " << name;
        return 0;
    }
    // Treats the FID's ICB block as a block of partition 0, ignoring its partition reference.
    std::size_t entry(std::string_view name) const { return at_block(u32(fid(name) + kFidIcbBlock)); }
    std::size_t allocation(std::size_t fe) const { return fe + kFeAllocation + u32(fe + kFeEaLength); }

    // The new zeroed sector lies past the original image end, so its block_of is beyond all
    // recorded data. Earlier offsets stay valid, but spans and iterators into img do not survive
    // the resize.
    std::size_t append_sector() {
        img.resize(img.size() + kSector, 0);
        return img.size() - kSector;
    }
    // A descriptor tag: identifier, version 2, its own location, checksum.
    void tag(std::size_t at, std::uint16_t id) {
        put16(at, id);
        put16(at + 2, 2);
        put32(at + 12, block_of(at));
        fix_tag_checksum(img, at);
    }
    // An indirect entry at `at` leading to the ICB at `block`.
    void indirect(std::size_t at, std::uint32_t block) {
        // The ICB long_ad at byte 36 is one sector long, points at `block` and uses partition
        // reference 0.
        put32(at + 36, kSector);
        put32(at + 40, block);
        put16(at + 44, 0);
        tag(at, kTagIndirect);
    }
    // Points the FID `name` at a chain of `hops` new indirect entries ending
    // at its file entry.
    void indirect_chain(std::string_view name, int hops) {
        // Each new entry points to the previous hop, and the FID ends up at the last one appended.
        // With hops = 3, reading goes FID, third entry, second entry, first entry, then the file
        // entry.
        std::uint32_t next = u32(fid(name) + kFidIcbBlock);
        for (int i = 0; i < hops; ++i) {
            const std::size_t at = append_sector();
            indirect(at, next);
            next = block_of(at);
        }
        put32(fid(name) + kFidIcbBlock, next);
    }
    // A file entry of the metadata file (type 250) covering `rows` (length,
    // block) of partition 0 as short descriptors.
    std::size_t metadata_file(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows) {
        const std::size_t at = append_sector();
        img[at + kFeFileType] = 250;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            put32(at + kFeAllocation + 8 * i, rows[i].first);
            put32(at + kFeAllocation + 8 * i + 4, rows[i].second);
            total += rows[i].first;
        }
        put64(at + kFeInformationLength, total);
        put32(at + kFeAdLength, static_cast<std::uint32_t>(8 * rows.size()));
        tag(at, kTagFileEntry);
        return at;
    }
    // Puts a metadata partition map in front of the plain map of the main
    // sequence's logical volume, so every reference 0 goes through the
    // metadata file at `file` (mirror at `mirror`).
    void metadata_partition(std::size_t file, std::size_t mirror) {
        // The anchor sits at sector 256, and byte 20 gives the main sequence's first sector. The
        // search for tag 6, the logical volume descriptor, has no end bound.
        const std::size_t anchor = 256 * kSector;
        std::size_t lvd = 0;
        for (std::size_t at = u32(anchor + 20) * kSector; lvd == 0; at += kSector)
            if (u16(at) == 6) lvd = at;
        // A type-2 map of 64 bytes with its identifier at byte 5, written over the first map at
        // byte 440 of the LVD. Its fields are volume sequence number 1, partition 0, and the file
        // and mirror blocks.
        std::vector<std::uint8_t> map(64, 0);
        map[0] = 2;
        map[1] = 64;
        const std::string_view id = "*UDF Metadata Partition";
        std::copy(id.begin(), id.end(), map.begin() + 5);
        std::copy(map.begin(), map.end(), img.begin() + static_cast<std::ptrdiff_t>(lvd + 440));
        put16(lvd + 440 + 36, 1);
        put16(lvd + 440 + 38, 0);
        put32(lvd + 440 + 40, block_of(file));
        put32(lvd + 440 + 44, block_of(mirror));
        // The type-1 map: type 1, length 6, volume sequence number 1, partition 0. It follows the
        // metadata map and so becomes reference 1.
        const std::uint8_t plain[6] = {1, 6, 1, 0, 0, 0};
        std::copy(std::begin(plain), std::end(plain), img.begin() + static_cast<std::ptrdiff_t>(lvd + 440 + 64));
        // The map table length is 64 + 6 = 70 bytes and the number of maps is 2. The LVD checksum
        // is then refreshed.
        put32(lvd + 264, 70);
        put32(lvd + 268, 2);
        fix_tag_checksum(img, lvd);
    }
    // Flipping the checksum byte makes udf_tag_ok fail for the descriptor at `at`.
    void break_tag(std::size_t at) { img[at + 4] ^= 0xFF; }
};

// The bytes of partition 0 as one metadata row per file entry copy.
std::uint32_t partition_bytes(const UdfBytes& u) { return static_cast<std::uint32_t>(u.img.size() - u.partition); }

// Points the file entry at `fe` at a new allocation extent sector of 252
// extents (`extent(i)` gives each one's length and block) whose last
// descriptor continues into the sector itself, and sets its length.
template <typename Extent>
void loop_allocation_extents(UdfBytes& u, std::size_t fe, Extent extent, std::uint64_t information_length) {
    // 252 descriptors plus one continuation make 253 * 8 = 2024 bytes after the 24-byte header,
    // which fills the 2048-byte sector exactly.
    constexpr std::size_t kExtents = 252;
    const std::size_t aed = u.append_sector();
    for (std::size_t i = 0; i < kExtents; ++i) {
        const auto [length, block] = extent(i);
        u.put32(aed + 24 + 8 * i, length);
        u.put32(aed + 28 + 8 * i, block);
    }
    // The continuation points back to this same sector, so the 252 extents repeat without end.
    // Only information_length bounds how far a reader should go.
    u.put32(aed + 24 + 8 * kExtents, kKindNextExtent | kSector);
    u.put32(aed + 28 + 8 * kExtents, u.block_of(aed));
    // Byte 20 of an allocation extent descriptor is the length of the descriptors that follow it.
    u.put32(aed + 20, (kExtents + 1) * 8);
    u.tag(aed, kTagAllocationExtent);
    // Only the entry's first descriptor is replaced, by a continuation into the new sector.
    u.put32(u.allocation(fe), kKindNextExtent | kSector);
    u.put32(u.allocation(fe) + 4, u.block_of(aed));
    u.put64(fe + kFeInformationLength, information_length);
    fix_tag_checksum(u.img, fe);
}

using Patch = std::function<void(UdfBytes&)>;

TEST(UdfImage, PatchedImagesOfOtherWritersRead) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    Bridge b;
    // b.bin reads as all zeros once its extent is marked not recorded. a.txt, lengthened to 10
    // bytes, ends with four zeros past its 6 recorded bytes.
    std::map<std::string, std::string> holes = b.tree;
    holes["sub/b.bin"] = std::string(70000, '\0');
    holes["a.txt"] = std::string("alpha\n\0\0\0\0", 10);
    // With "empty" pointing at sub, it extracts as an empty folder, keyed with a trailing slash,
    // instead of recursing.
    std::map<std::string, std::string> looped = b.tree;
    looped.erase("sub/empty");
    looped["sub/empty/"] = "";

    struct Case {
        const char* name;
        Patch patch;
        // Held by reference; the maps are locals of the test and outlive the cases array.
        const std::map<std::string, std::string>& tree;
    };
    const Case cases[] = {
        {"anchor only at N-1",
         [](UdfBytes& u) {
             // Every anchor (tag 2) from sector 256 up to, but not including, the last sector is
             // erased. The asserts confirm that the last sector holds an anchor that records its
             // own location.
             const std::size_t last = u.img.size() / kSector - 1;
             for (std::size_t s = 256; s < last; ++s)
                 if (u.u16(s * kSector) == 2) std::fill_n(u.img.begin() + static_cast<std::ptrdiff_t>(s * kSector), kSector, 0);
             ASSERT_EQ(u.u16(last * kSector), 2);
             ASSERT_EQ(u.u32(last * kSector + 12), last);
         },
         b.tree},
        {"reserve sequence",
         [](UdfBytes& u) {
             // Zeroing four sectors from the main sequence's start makes the reader take the
             // reserve sequence, whose location is at anchor byte 28.
             const std::size_t main = u.u32(256 * kSector + 20) * kSector;
             std::fill_n(u.img.begin() + static_cast<std::ptrdiff_t>(main), 4 * kSector, 0);
         },
         b.tree},
        {"embedded data",
         [](UdfBytes& u) {
             const std::size_t fe = u.entry("a.txt");
             // a.txt's data sector is cleared, so "alpha\n" can only come from the bytes embedded
             // in the entry.
             const std::size_t data = u.at_block(u.u32(u.allocation(fe) + 4));
             std::fill_n(u.img.begin() + static_cast<std::ptrdiff_t>(data), kSector, 0);
             // Descriptor form 3 means embedded, and the length 6 is then the size of the data
             // itself.
             u.put16(fe + kFeIcbFlags, static_cast<std::uint16_t>((u.u16(fe + kFeIcbFlags) & ~7) | 3));
             u.put32(fe + kFeAdLength, 6);
             std::copy_n("alpha\n", 6, u.img.begin() + static_cast<std::ptrdiff_t>(u.allocation(fe)));
             fix_tag_checksum(u.img, fe);
         },
         b.tree},
        {"indirect chain of 3", [](UdfBytes& u) { u.indirect_chain("a.txt", 3); }, b.tree},
        {"allocation extent descriptor",
         [](UdfBytes& u) {
             const std::size_t fe = u.entry("b.bin");
             // b.bin's first short descriptor moves into the new sector, which holds 8 bytes of
             // descriptors.
             const std::size_t aed = u.append_sector();
             std::copy_n(u.img.begin() + static_cast<std::ptrdiff_t>(u.allocation(fe)), 8,
                         u.img.begin() + static_cast<std::ptrdiff_t>(aed + 24));
             u.put32(aed + 20, 8);
             u.tag(aed, kTagAllocationExtent);
             u.put32(u.allocation(fe), kKindNextExtent | kSector);
             u.put32(u.allocation(fe) + 4, u.block_of(aed));
             fix_tag_checksum(u.img, fe);
         },
         b.tree},
        {"holes: an unrecorded extent and a short list",
         [](UdfBytes& u) {
             const std::size_t bin = u.entry("b.bin");
             // ORing the type bits into the length turns the extent into an
             // allocated-but-unrecorded extent with the same length.
             u.put32(u.allocation(bin), u.u32(u.allocation(bin)) | kKindNotRecorded);
             fix_tag_checksum(u.img, bin);
             const std::size_t txt = u.entry("a.txt");
             u.put64(txt + kFeInformationLength, 10);
             fix_tag_checksum(u.img, txt);
         },
         holes},
        {"a folder naming itself is walked once",
         [](UdfBytes& u) { u.put32(u.fid("empty") + kFidIcbBlock, u.u32(u.fid("sub") + kFidIcbBlock)); }, looped},
        {"metadata partition",
         [](UdfBytes& u) {
             // Both the metadata file and its mirror map metadata blocks onto the same partition
             // blocks.
             const std::size_t file = u.metadata_file({{partition_bytes(u), 0}});
             u.metadata_partition(file, u.metadata_file({{partition_bytes(u), 0}}));
         },
         b.tree},
        {"metadata partition, damaged file and good mirror",
         [](UdfBytes& u) {
             const std::size_t file = u.metadata_file({{partition_bytes(u), 0}});
             // With the file's tag broken, only the mirror can resolve reference 0.
             u.break_tag(file);
             u.metadata_partition(file, u.metadata_file({{partition_bytes(u), 0}}));
         },
         b.tree},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the unpatched bridge image, so no patch sees another's changes.
        UdfBytes u(b.iso);
        c.patch(u);
        const fs::path iso = b.dir / "patched.iso";
        write_file(iso, u.img);

        auto cat = list(iso);
        ASSERT_TRUE(cat) << cat.error().message();
        // The ISO side is erased, so this also shows the listing did not fall back.
        EXPECT_EQ(cat->entries.front().method, "UDF");
        EXPECT_EQ(cat->comment, std::optional<std::string>("BRIDGE"));

        ExtractOptions options;
        options.destination = b.dir / "out";
        options.copy_zone_identifier = false;
        // Removing the destination keeps one case's output from mixing into the next.
        fs::remove_all(options.destination);
        auto report = extract_opened_archive(detected(iso, ArchiveFormat::Iso), options, ProgressContext::create());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(tree_contents(options.destination), c.tree);

        auto test = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
        ASSERT_TRUE(test) << test.error().message();
        EXPECT_TRUE(test->issues.empty());
    }
}

TEST(UdfImage, HostilePatchedImagesFailWithTheirOwnError) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    Bridge b;
    struct Case {
        const char* name;
        Patch patch;
        const char* error;
    };
    const Case cases[] = {
        {"indirect chain of 16", [](UdfBytes& u) { u.indirect_chain("a.txt", 16); }, "UDF indirect entry chain too long"},
        {"allocation extent descriptor leading to itself",
         [](UdfBytes& u) {
             // The new sector's only descriptor continues into itself and never reaches an extent.
             const std::size_t fe = u.entry("b.bin");
             const std::size_t aed = u.append_sector();
             u.put32(aed + 20, 8);
             u.put32(aed + 24, kKindNextExtent | kSector);
             u.put32(aed + 28, u.block_of(aed));
             u.tag(aed, kTagAllocationExtent);
             u.put32(u.allocation(fe), kKindNextExtent | kSector);
             u.put32(u.allocation(fe) + 4, u.block_of(aed));
             fix_tag_checksum(u.img, fe);
         },
         "UDF allocation extent chain too long"},
        {"a directory repeating its own data past the image's length",
         [](UdfBytes& u) {
             const std::size_t dir = u.entry("sub");
             // This is sub's first extent; the ASSERT keeps it shorter than one block. The
             // information length is 64 rounds of the 252 repeated extents.
             const std::uint32_t length = u.u32(u.allocation(dir));
             const std::uint32_t block = u.u32(u.allocation(dir) + 4);
             ASSERT_LT(length, kSector);
             loop_allocation_extents(
                 u, dir, [&](std::size_t) { return std::pair{length, block}; }, std::uint64_t{length} * 252 * 64);
         },
         "directory data too large"},
        {"a file repeating one block past the image's length",
         [](UdfBytes& u) {
             const std::size_t fe = u.entry("b.bin");
             const std::uint32_t block = u.u32(u.allocation(fe) + 4);
             // Each round uses full sectors alternating between block and block + 1. The claimed
             // length is 2048 * 252 * 8 = 4128768 bytes, eight rounds.
             loop_allocation_extents(
                 u, fe,
                 [&](std::size_t i) { return std::pair{kSector, block + static_cast<std::uint32_t>(i % 2)}; },
                 std::uint64_t{kSector} * 252 * 8);
         },
         "UDF file sub/b.bin is larger than the image allows"},
        {"metadata file and mirror both damaged",
         [](UdfBytes& u) {
             const std::size_t file = u.metadata_file({{partition_bytes(u), 0}});
             const std::size_t mirror = u.metadata_file({{partition_bytes(u), 0}});
             u.break_tag(file);
             u.break_tag(mirror);
             u.metadata_partition(file, mirror);
         },
         "bad UDF file entry"},
        {"a descriptor split across metadata extents",
         [](UdfBytes& u) {
             // Metadata bytes 0..1023 map to partition block 0 and bytes 1024 on map to block 1. A
             // descriptor read at metadata block 0 therefore straddles both rows.
             const std::vector<std::pair<std::uint32_t, std::uint32_t>> rows = {
                 {kSector / 2, 0}, {partition_bytes(u) - kSector, 1}};
             const std::size_t file = u.metadata_file(rows);
             u.metadata_partition(file, u.metadata_file(rows));
         },
         "UDF descriptor split across extents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdfBytes u(b.iso);
        c.patch(u);
        const fs::path iso = b.dir / "hostile.iso";
        write_file(iso, u.img);
        auto cat = list(iso);
        ASSERT_FALSE(cat);
        EXPECT_NE(cat.error().message().find(c.error), std::string::npos) << cat.error().message();
        // Testing the archive must fail as well as listing it.
        auto test = test_archive(detected(iso, ArchiveFormat::Iso), {}, ProgressContext::create());
        EXPECT_FALSE(test);
    }

    // With its ISO 9660 side in place the same image lists from Rock Ridge.
    UdfBytes u(b.iso);
    u.indirect_chain("a.txt", 16);
    // Copying back the original first 32 sectors restores the system area and the CD001
    // descriptors while keeping the 16-hop chain.
    auto original = testing::read_bytes(b.iso);
    std::copy_n(original.begin(), 32 * kSector, u.img.begin());
    write_file(b.dir / "fallback.iso", u.img);
    auto cat = list(b.dir / "fallback.iso");
    ASSERT_TRUE(cat) << cat.error().message();
    EXPECT_EQ(cat->entries.front().method, "RockRidge");
    EXPECT_EQ(cat->entries.size(), 4u);
}

// A metadata map whose file is 234 non-adjacent blocks turns every extent
// through it into 234 pieces; an allocation extent descriptor leading to
// itself repeats such extents, so a small image would list hundreds of
// millions of extents. Every piece counts against the image's extent total.
TEST(UdfImage, ExtentsBrokenAcrossMetadataRowsCountAgainstTheTotal) {
    if (!testing::have_tool("genisoimage")) GTEST_SKIP() << "no genisoimage";
    Bridge b;
    UdfBytes u(b.iso);
    const std::uint32_t whole = partition_bytes(u);
    // Reference 0 becomes an identity metadata map and reference 1 the plain map, leaving a
    // 70-byte map table.
    u.metadata_partition(u.metadata_file({{whole, 0}}), u.metadata_file({{whole, 0}}));

    // Reference 2: a second metadata map on partition 0, blocks 0, 2, 0, 2, ...
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    // 234 one-block rows alternate between blocks 0 and 2. Since no two neighbours are adjacent,
    // no rows merge, and every extent through this map splits into 234 pieces.
    for (std::uint32_t i = 0; i < 234; ++i) rows.emplace_back(static_cast<std::uint32_t>(kSector), i % 2 * 2);
    const std::size_t fragmented = u.metadata_file(rows);
    const std::size_t lvd = [&] {
        for (std::size_t at = u.u32(256 * kSector + 20) * kSector;; at += kSector)
            if (u.u16(at) == 6) return at;
    }();
    // The third map starts right after the existing 70 bytes. The table grows to 70 + 64 = 134
    // bytes, and the new map becomes reference 2.
    const std::size_t map = lvd + 440 + 70;
    std::fill_n(u.img.begin() + static_cast<std::ptrdiff_t>(map), 64, 0);
    u.img[map] = 2;
    u.img[map + 1] = 64;
    const std::string_view id = "*UDF Metadata Partition";
    std::copy(id.begin(), id.end(), u.img.begin() + static_cast<std::ptrdiff_t>(map + 5));
    // The partition number at byte 38 stays 0 from the fill. The file and the mirror are the same
    // fragmented entry.
    u.put16(map + 36, 1);
    u.put32(map + 40, u.block_of(fragmented));
    u.put32(map + 44, u.block_of(fragmented));
    u.put32(lvd + 264, 134);
    u.put32(lvd + 268, 3);
    fix_tag_checksum(u.img, lvd);

    // b.bin: long descriptors, each the whole fragmented file, 125 per
    // allocation extent descriptor that leads back to itself.
    constexpr std::uint32_t kWhole = 234 * kSector;
    // A long descriptor is 16 bytes: length, block, then the partition reference at byte 8, with
    // the rest left zero.
    auto long_ad = [&](std::size_t at, std::uint32_t length, std::uint32_t block, std::uint16_t ref) {
        u.put32(at, length);
        u.put32(at + 4, block);
        u.put16(at + 8, ref);
    };
    const std::size_t aed = u.append_sector();
    // 125 long descriptors plus the continuation make 126 * 16 = 2016 bytes. The continuation is
    // resolved through reference 1, the plain map.
    for (std::size_t i = 0; i < 125; ++i) long_ad(aed + 24 + 16 * i, kWhole, 0, 2);
    long_ad(aed + 24 + 16 * 125, kKindNextExtent | kSector, u.block_of(aed), 1);
    u.put32(aed + 20, 126 * 16);
    u.tag(aed, kTagAllocationExtent);
    const std::size_t fe = u.entry("b.bin");
    // Descriptor form 1 means long descriptors. A 2^50-byte length keeps the loop from being ended
    // by the file's size first, so each round adds 125 * 234 = 29250 pieces.
    u.put16(fe + kFeIcbFlags, static_cast<std::uint16_t>((u.u16(fe + kFeIcbFlags) & ~7) | 1));
    u.put64(fe + kFeInformationLength, std::uint64_t{1} << 50);
    u.put32(fe + kFeAdLength, 16);
    long_ad(u.allocation(fe), kKindNextExtent | kSector, u.block_of(aed), 1);
    fix_tag_checksum(u.img, fe);

    write_file(b.dir / "pieces.iso", u.img);
    auto source = VolumeSet::open({b.dir / "pieces.iso"});
    ASSERT_TRUE(source);
    auto image = disc::open_disc_image(*source);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message().find("disc image lists too many extents"), std::string::npos)
        << image.error().message();
}

TEST(UdfFields, TimesAndStrings) {
    // Builds a 12-byte timestamp field: the type and zone as a little-endian u16, then the signed
    // year, month, day and time, with the finer fields left zero. The type is in the top four bits
    // and the zone in the low twelve.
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
    // Local type 1 with +540 minutes maps 21:26:40 to 12:26:40 UTC. 0x1000 - 60 encodes -60 in
    // twelve bits. -2047 gives no zone, so the time is taken as UTC. With type 0 the zone is not
    // applied.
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

    // The first byte of the field is the compression ID, and the last byte is the used length,
    // which counts the ID. Here 5 covers the ID, 'A', 'B', a space and a NUL, and only "AB" is
    // kept.
    auto dstring = [](std::vector<std::uint8_t> field) { return disc::decode_dstring(field); };
    EXPECT_EQ(dstring({8, 'A', 'B', ' ', 0, 5}), std::optional<std::string>("AB"));
    EXPECT_EQ(dstring({8, 'A', 'B', 0, 0, 0}), std::nullopt);  // length 0
    EXPECT_EQ(dstring({8, 'A', 'B', 0, 0, 9}), std::nullopt);  // length past the field
    // ID 16 means big-endian 16-bit units. One unit becomes three UTF-8 bytes, and the length 3
    // counts the ID plus the unit's two bytes.
    EXPECT_EQ(dstring({16, 0xD5, 0x5C, 0, 0, 3}), std::optional<std::string>("\xED\x95\x9C"));
    // With ID 8, byte 0xE9 becomes the code point of the same value, two bytes in UTF-8. An
    // unknown ID such as 7 decodes to an empty string.
    EXPECT_EQ(disc::decode_cs0(std::vector<std::uint8_t>{8, 0xE9}), "\xC3\xA9");
    EXPECT_EQ(disc::decode_cs0(std::vector<std::uint8_t>{7, 'x'}), "");
}

}  // namespace
}  // namespace varmo
