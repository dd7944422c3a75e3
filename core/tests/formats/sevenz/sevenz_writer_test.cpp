// Tests of 7z creation: the header bytes, the sizing and planning rules,
// and archives written through the creation pipeline that 7zz and our own
// reader take back byte-exact (solid and not, stored, split, many batches
// with carries, inputs that change under the writer, cancel, a full disk).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <libdeflate.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "create/pipeline.h"
#include "extract/extract_fixtures.h"
#include "formats/byte_view.h"
#include "formats/sevenz/sevenz_archive.h"
#include "formats/sevenz/sevenz_create.h"
#include "formats/sevenz/sevenz_writer.h"
#include "varmo/catalog.h"
#include "varmo/create.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

using Bytes = std::vector<std::uint8_t>;

Bytes number(std::uint64_t v) {
    Bytes out;
    write_7z_number(out, v);
    return out;
}

std::string text_bytes(std::size_t n, std::uint32_t seed, bool text) {
    auto b = testing::pseudo_random_bytes(n, seed, text);
    return {b.begin(), b.end()};
}

void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

SevenZWriter writer_without_output() { return SevenZWriter{MultiVolumeWriter(OutputVolumeSet{}), {}, {}, {}}; }

SevenZEntryRecord entry(std::string name, bool has_stream, bool is_dir = false,
                        std::optional<std::uint64_t> modified = std::nullopt) {
    return SevenZEntryRecord{std::move(name), modified, 0, is_dir, has_stream, {}, {}};
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// ---------------------------------------------------------------------------
// Header pieces and layout
// ---------------------------------------------------------------------------

TEST(SevenZHeader, NumbersCodersAndBitVectors) {
    const struct {
        std::uint64_t value;
        Bytes bytes;
    } numbers[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x80}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x00, 0x40}},
        {0x12345678, {0xF0, 0x78, 0x56, 0x34, 0x12}},
        {(std::uint64_t{1} << 56) - 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {std::uint64_t{1} << 56, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0x01}},
    };
    // Each row sits on a boundary where the encoded length grows by one byte (0x7F against 0x80,
    // 0x3FFF against 0x4000, 2^56-1 against 2^56), so an off-by-one in the length choice fails
    // here. The value is streamed on failure to name the row.
    for (const auto& n : numbers) EXPECT_EQ(number(n.value), n.bytes) << n.value;

    const struct {
        std::uint64_t size;
        std::uint8_t byte;
    } dictionaries[] = {{256 * 1024, 12}, {3 << 20, 19}, {64 << 20, 28}, {4096, 0}, {4097, 1}, {~0ull, 40}};
    // Sizes between steps round up: 4096 gives 0 and 4097 already gives 1. The all-ones size shows
    // the byte is capped at 40 rather than growing without bound.
    for (const auto& d : dictionaries) EXPECT_EQ(lzma2_dictionary_byte(d.size), d.byte) << d.size;

    Bytes copy, lzma2;
    write_7z_coder(copy, SevenZCoder::Copy, 0);
    write_7z_coder(lzma2, SevenZCoder::Lzma2, 3 << 20);
    EXPECT_EQ(copy, (Bytes{0x01, 0x01, 0x00}));
    // The Copy coder takes no property bytes, while LZMA2 carries its dictionary byte, which is 19
    // for 3 MiB as in the table above.
    EXPECT_EQ(lzma2, (Bytes{0x01, 0x21, 0x21, 0x01, 19}));
    // Bits fill each byte from the high end: the first true sets 0x80 and the eighth sets 0x01.
    // The ninth bit starts a second byte at 0x80, with the rest padded with zeros.
    EXPECT_EQ(pack_bits({true, false, false, false, false, false, false, true, true}), (Bytes{0x81, 0x80}));
    EXPECT_TRUE(pack_bits({}).empty());
}

TEST(SevenZHeader, OneStoredEntryIsTheSmallestLayout) {
    SevenZWriter w = writer_without_output();
    // A single block holding one 5-byte stream whose CRC is 0xAABBCCDD, stored with Copy; together
    // with one entry that has a stream, this is the smallest non-empty header.
    w.blocks.push_back(SevenZBlockRecord{{{5, 0xAABBCCDD}}, SevenZCoder::Copy, 0, 5, {}});
    w.data_entries.push_back(entry("a", true));
    Bytes expected = {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x05, 0x00,  // pack info
                      0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x05, 0x00,  // one Copy folder
                      0x08, 0x0A, 0x01};  // substreams: only the CRC
    // The CRC follows the substream bytes in little-endian order, which is what put_u32 appends.
    put_u32(expected, 0xAABBCCDD);
    const Bytes files = {0x00, 0x00,                                      // end of substreams, of streams
                         0x05, 0x01,                                      // one file
                         0x11, 0x05, 0x00, 'a', 0x00, 0x00, 0x00,         // its name
                         0x15, 0x06, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00,  // archive attribute
                         0x00, 0x00};
    expected.insert(expected.end(), files.begin(), files.end());
    EXPECT_EQ(build_7z_header(w), expected);

    // No blocks and no entries: the two-byte header.
    EXPECT_EQ(build_7z_header(writer_without_output()), (Bytes{0x01, 0x00}));
}

TEST(SevenZHeader, SubstreamCountsEmptyEntriesAndTimes) {
    {  // three entries in one block: their count, and the sizes of the first two
        SevenZWriter w = writer_without_output();
        // Stream sizes 3, 200 and 7 add up to 210, the folder's unpack size checked below. The
        // header stores only the first two sizes, so the last one must be derived from that total.
        w.blocks.push_back(SevenZBlockRecord{{{3, 1}, {200, 2}, {7, 3}}, SevenZCoder::Lzma2, 1 << 20, 50, {}});
        for (const char* n : {"x", "y", "z"}) w.data_entries.push_back(entry(n, true));
        const Bytes h = build_7z_header(w);
        // 200 is 0xC8, which needs the two-byte form 0x80 0xC8 by the number rule tested above.
        // The size 3 fits in one byte.
        EXPECT_TRUE(contains(h, {0x08, 0x0D, 0x03, 0x09, 0x03, 0x80, 0xC8, 0x0A, 0x01}));
        // 210 is 0xD2, so it too takes the two-byte form.
        EXPECT_TRUE(contains(h, {0x0C, 0x80, 0xD2, 0x00}));  // unpack size 210
    }
    {  // only an empty file and a folder: no streams, the folder first
        SevenZWriter w = writer_without_output();
        // The empty file is added before the folder, so the expected bytes, which list d before e,
        // show that the writer reorders these entries itself.
        w.empty_entries.push_back(entry("e", false));
        w.empty_entries.push_back(entry("d", false, true));
        const Bytes expected = {0x01, 0x05, 0x02, 0x0E, 0x01, 0xC0, 0x0F, 0x01, 0x40,
                                0x11, 0x09, 0x00, 'd',  0x00, 0x00, 0x00, 'e',  0x00, 0x00, 0x00,
                                0x15, 0x0A, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                                0x00, 0x00};
        EXPECT_EQ(build_7z_header(w), expected);
    }
    {  // times: a bit vector when some are missing, "all defined" otherwise
        SevenZWriter w = writer_without_output();
        // The expected time bytes are this value written low byte first.
        w.empty_entries.push_back(entry("a", false, true, 0x0102030405060708ull));
        w.empty_entries.push_back(entry("b", false, true));
        Bytes with_vector = {0x14, 0x0B, 0x00, 0x80, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
        EXPECT_TRUE(contains(build_7z_header(w), with_vector));
        // With both times now present, the header switches to the all-defined form and drops the
        // bit vector.
        w.empty_entries[1].modified = 1;
        EXPECT_TRUE(contains(build_7z_header(w), {0x14, 0x12, 0x01, 0x00, 0x08}));
        // A time of 0 is dropped. Once the other time is also reset, no entry has one, so the time
        // property (0x14) must be left out entirely.
        w.empty_entries[0].modified = 0;  // at or before 1601: not a time
        w.empty_entries[1].modified.reset();
        EXPECT_FALSE(contains(build_7z_header(w), {0x14}));
    }
}

// ---------------------------------------------------------------------------
// Rules: presets, sizing, sort order, the probe
// ---------------------------------------------------------------------------

TEST(SevenZCreateRules, PresetsAndSizing) {
    // Named levels map to fixed presets. Custom levels are clamped into 0..9, as custom(22) giving
    // 9 shows.
    EXPECT_EQ(sevenz_preset(CompressionLevel::store()), 0u);
    EXPECT_EQ(sevenz_preset(CompressionLevel::fast()), 1u);
    EXPECT_EQ(sevenz_preset(CompressionLevel::normal()), 6u);
    EXPECT_EQ(sevenz_preset(CompressionLevel::max()), 9u);
    EXPECT_EQ(sevenz_preset(CompressionLevel::custom(0)), 0u);
    EXPECT_EQ(sevenz_preset(CompressionLevel::custom(22)), 9u);

    constexpr std::uint64_t MiB = 1 << 20;
    // Each row lists the expected chunk, lookback, dictionary, workers and budget. The chunk
    // shrinks when the total is small: 20 MiB over 4 threads gives 5 MiB rather than 8 MiB.
    // Workers follow the thread count, except in the preset 9 row, where the dictionary limits
    // them to 4 of 64.
    const struct {
        unsigned preset, threads;
        std::uint64_t total;
        SevenZSizing expected;
    } cases[] = {
        {6, 8, 100 * MiB, {8 * MiB, 8 * MiB, 8 << 20, 8, 128 * MiB}},
        {6, 1, 100 * MiB, {8 * MiB, 8 * MiB, 8 << 20, 1, 16 * MiB}},
        {6, 4, 20 * MiB, {5 * MiB, 8 * MiB, 8 << 20, 4, 40 * MiB}},
        {1, 1, 24 * MiB, {8 * MiB, 1 * MiB, 1 << 20, 1, 16 * MiB}},
        {0, 2, 1000, {512 * 1024, 256 * 1024, 256 << 10, 2, 8 * MiB}},
        // A 48 MiB dictionary leaves room for 4 encoders in 3 GiB.
        {9, 64, 1024 * MiB, {16 * MiB, 32 * MiB, 48 << 20, 4, 128 * MiB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("preset {} threads {} total {}", c.preset, c.threads, c.total));
        const SevenZSizing s = sevenz_sizing(c.preset, c.threads, c.total);
        EXPECT_EQ(s.chunk, c.expected.chunk);
        EXPECT_EQ(s.lookback, c.expected.lookback);
        EXPECT_EQ(s.dictionary, c.expected.dictionary);
        EXPECT_EQ(s.workers, c.expected.workers);
        EXPECT_EQ(s.budget, c.expected.budget);
    }
}

TEST(SevenZCreateRules, SortKeysAndTheProbe) {
    std::vector<std::string> names = {"b/Z.TXT", "a.txt", "c.bin", "README", "x.Bin"};
    // The sort is stable and keyed on the extension, so names with no extension (README) come
    // first. Extensions are grouped without regard to case, so c.bin and x.Bin end up together.
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return solid_sort_key(a) < solid_sort_key(b); });
    EXPECT_EQ(names, (std::vector<std::string>{"README", "c.bin", "x.Bin", "a.txt", "b/Z.TXT"}));
    // Only the last path component counts. The dot in the folder name d.x is ignored, and a
    // leading-dot name such as .profile has no extension.
    EXPECT_EQ(solid_sort_key("d.x/.profile").first, "");
    // A trailing dot leaves an empty extension, so this name sorts with the extensionless ones.
    EXPECT_EQ(solid_sort_key("a.").first, "");
    EXPECT_EQ(solid_sort_key("\xC3\x84.\xC3\x96L").first, "\xC3\xB6l");

    TempDir dir;
    const struct {
        const char* name;
        std::size_t size;
        bool text;
        bool incompressible;
    } files[] = {
        {"small.bin", 4095, false, false},  // never probed
        {"random.bin", 4096, false, true},
        {"random_big.bin", 262145, false, true},
        {"text.txt", 300000, true, false},
    };
    for (const auto& f : files) {
        write_file(dir / f.name, text_bytes(f.size, 7, f.text));
        InputItem item;
        item.source_path = dir / f.name;
        item.size = f.size;
        EXPECT_EQ(is_incompressible(item), f.incompressible) << f.name;
    }
    InputItem gone;
    gone.source_path = dir / "missing";
    gone.size = 100000;
    // A file that cannot be opened is treated as compressible rather than raising an error, so
    // planning can go on and reading can report it later.
    EXPECT_FALSE(is_incompressible(gone));
}

// ---------------------------------------------------------------------------
// Archives through the pipeline
// ---------------------------------------------------------------------------

#define REQUIRE_7ZZ() VARMO_REQUIRE_TOOL("7zz")

// The writer with sizes shrunk so small inputs take many batches and
// chunks; a hook runs between gathering and writing.
const SevenZSizing* g_sizing = nullptr;
// These two values are globals because shrunk_writer is handed to create_with_writer by name and
// its signature has no room for them. create_7z_from clears both after every call, so neither
// leaks into the next archive.
std::function<void()> g_before_write;

WriterResult shrunk_writer(std::span<const InputItem> items, MultiVolumeWriter out, const CreateOptions& options,
                           ProgressContext& progress, CreateReport& report) {
    // The hook runs after inputs were gathered and sized, and before any data is read. This is
    // what lets tests change files between planning and writing.
    if (g_before_write) g_before_write();
    return create_7z_parallel(items, std::move(out), options, progress, report, g_sizing);
}

struct Created {
    Result<CreateReport> report;
    fs::path path;
};

Created create_7z_from(const fs::path& input, const fs::path& dest, CreateOptions options,
                       const SevenZSizing* sizing = nullptr, ProgressContext* progress = nullptr) {
    // The format is forced to 7z whatever the caller passed. The custom-writer path is taken only
    // when a sizing or a hook is set; otherwise the plain create_archive path is exercised.
    options.format = ArchiveFormat::SevenZip;
    ProgressContext own;
    ProgressContext& p = progress ? *progress : own;
    const std::vector<fs::path> inputs{input};
    g_sizing = sizing;
    auto r = sizing || g_before_write ? create_with_writer(shrunk_writer, inputs, dest, options, p, {})
                                      : create_archive(inputs, dest, options, p);
    g_sizing = nullptr;
    g_before_write = nullptr;
    // On failure the path is left empty, so callers must check report before using it.
    fs::path path = r ? r->path : fs::path();
    return {std::move(r), path};
}

// 7zz tests the archive and extracts it; the tree must equal `expected`.
void expect_7zz_gives(const fs::path& archive, const std::map<std::string, std::string>& expected,
                      const fs::path& out) {
    // 7zz tests the archive first, so a CRC or structure error fails here with 7zz's own output,
    // before any comparison of the extracted contents.
    auto t = run_command("7zz t -bd " + shell_quote(archive.string()));
    ASSERT_EQ(t.exit_code, 0) << t.output;
    auto x = run_command(fmt::format("7zz x -bd -bso0 -o{} {}", shell_quote(out.string()), shell_quote(archive.string())));
    ASSERT_EQ(x.exit_code, 0) << x.output;
    EXPECT_EQ(tree_contents(out), expected);
}

Result<ExtractReport> extract_ours(const fs::path& archive, const fs::path& out) {
    auto d = detect_archive(archive);
    if (!d) return std::move(d).error();
    ExtractOptions options;
    options.destination = out;
    // Zone-identifier copying is turned off so the extracted tree holds only the archived files
    // and can be compared with tree_contents.
    options.copy_zone_identifier = false;
    return extract_opened_archive(*d, options, ProgressContext::create());
}

// What 7zz l -slt says of each entry: path -> "Method|Block".
std::map<std::string, std::string> listing_of(const fs::path& archive) {
    auto r = run_command("7zz l -slt " + shell_quote(archive.string()));
    std::map<std::string, std::string> out;
    // Lines before the first dashed separator are skipped, so archive-level properties are not
    // mistaken for entries. If 7zz printed no separator, substr would throw std::out_of_range.
    std::istringstream lines(r.output.substr(r.output.find("----------")));
    std::string line, path, method;
    while (std::getline(lines, line)) {
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        if (line.rfind("Method = ", 0) == 0) method = line.substr(9);
        // A map entry is written only when a Block line is read, pairing it with the Path and
        // Method seen before it. An entry with no data, such as the empty file, gives "|".
        if (line.rfind("Block = ", 0) == 0) out[path] = method + "|" + line.substr(8);
    }
    return out;
}

// A tree of text files (compressible), a random one (stored), an empty file
// and an empty folder.
std::map<std::string, std::string> make_tree(const fs::path& root) {
    fs::create_directories(root / "sub" / "emptydir");
    write_file(root / "a.txt", text_bytes(40000, 1, true));
    write_file(root / "sub" / "b.txt", text_bytes(90000, 2, true));
    write_file(root / "sub" / "c.log", text_bytes(3000, 3, true));
    write_file(root / "noise.bin", text_bytes(300000, 4, false));
    write_file(root / "empty.txt", "");
    // The map is taken from the parent folder, so its keys start with "tree/". This matches what
    // extraction of the archive produces, and it covers five files, the count the tests expect.
    return tree_contents(root.parent_path());
}

TEST(SevenZCreate, ArchivesThat7zzAndOurReaderTakeBack) {
    REQUIRE_7ZZ();
    TempDir dir;
    const auto expected = make_tree(dir / "src" / "tree");
    struct Case {
        const char* name;
        CompressionLevel level;
        bool solid;
        std::optional<std::uint64_t> split;
        std::size_t blocks;     // distinct blocks 7zz lists
        const char* text_method;  // of a.txt, as 7zz names it
    };
    // Block counts follow from the tree. Solid puts the three text files in one LZMA2 block and
    // noise.bin in a Copy block, giving 2. Non-solid and store give one block per file with data,
    // giving 4. custom(0) keeps LZMA2 with a dictionary of 2^18, the 256 KiB of preset 0 in the
    // sizing table.
    const Case cases[] = {
        {"solid", CompressionLevel::normal(), true, {}, 2, "LZMA2:"},
        {"nonsolid", CompressionLevel::normal(), false, {}, 4, "LZMA2:"},
        {"store", CompressionLevel::store(), true, {}, 4, "Copy"},
        {"custom0", CompressionLevel::custom(0), true, {}, 2, "LZMA2:18|"},
        {"split", CompressionLevel::fast(), true, 65536, 2, "LZMA2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateOptions options;
        options.level = c.level;
        options.solid = c.solid;
        options.split = c.split;
        auto made = create_7z_from(dir / "src" / "tree", dir / c.name, options);
        ASSERT_TRUE(made.report) << made.report.error().message();
        EXPECT_TRUE(made.report->skipped.empty());
        EXPECT_EQ(made.report->files, 5u);
        if (c.split) {
            // noise.bin alone is 300000 bytes and is stored, so a 65536-byte split must produce
            // several volumes.
            EXPECT_GT(made.report->volumes.size(), 1u);
        }
        expect_7zz_gives(made.path, expected, dir / (std::string(c.name) + "-7zz"));

        const auto listing = listing_of(made.path);
        std::set<std::string> blocks;
        for (const auto& [path, mb] : listing)
            if (mb.find('|') + 1 < mb.size()) blocks.insert(mb.substr(mb.find('|') + 1));
        EXPECT_EQ(blocks.size(), c.blocks);
        EXPECT_EQ(listing.at("tree/a.txt").rfind(c.text_method, 0), 0u) << listing.at("tree/a.txt");
        EXPECT_EQ(listing.at("tree/noise.bin").rfind("Copy|", 0), 0u);
        EXPECT_EQ(listing.at("tree/empty.txt"), "|");

        auto ours = extract_ours(made.path, dir / (std::string(c.name) + "-ours"));
        ASSERT_TRUE(ours) << ours.error().message();
        EXPECT_TRUE(ours->issues.empty());
        EXPECT_EQ(tree_contents(dir / (std::string(c.name) + "-ours")), expected);
        // Our reader must restore modification times as well as contents.
        EXPECT_EQ(testing::mtime_of(dir / (std::string(c.name) + "-ours") / "tree" / "a.txt"),
                  testing::mtime_of(dir / "src" / "tree" / "a.txt"));
    }
}

TEST(SevenZCreate, ManyBatchesChunksAndCarriesMakeOneStreamPerBlock) {
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "src" / "in");
    // 700000 bytes is more than three batches of 204800, so this file must be carried across batch
    // boundaries.
    write_file(dir / "src" / "in" / "big.txt", text_bytes(700000, 11, true));  // spans several batches
    for (int i = 0; i < 6; ++i)
        write_file(dir / "src" / "in" / fmt::format("f{}.txt", i), text_bytes(9000 + 7000 * i, 20 + i, true));
    write_file(dir / "src" / "in" / "z.bin", text_bytes(150000, 30, false));
    const auto expected = tree_contents(dir / "src");
    // Chunks of 64 KiB primed with 32 KiB, 200 KiB per batch.
    const SevenZSizing small{65536, 32768, 98304, 2, 204800};
    for (bool solid : {true, false}) {
        SCOPED_TRACE(solid);
        CreateOptions options;
        options.solid = solid;
        auto made = create_7z_from(dir / "src" / "in", dir / (solid ? "s" : "n"), options, &small);
        ASSERT_TRUE(made.report) << made.report.error().message();
        expect_7zz_gives(made.path, expected, dir / (solid ? "s-out" : "n-out"));
        auto ours = extract_ours(made.path, dir / (solid ? "s-ours" : "n-ours"));
        ASSERT_TRUE(ours) << ours.error().message();
        EXPECT_EQ(tree_contents(dir / (solid ? "s-ours" : "n-ours")), expected);
        const auto listing = listing_of(made.path);
        EXPECT_EQ(listing.at("in/big.txt").rfind("LZMA2:96k|", 0), 0u) << listing.at("in/big.txt");
        EXPECT_EQ(listing.at("in/z.bin").rfind("Copy|", 0), 0u);
    }
}

TEST(SevenZCreate, InputsThatChangeAfterGathering) {
    REQUIRE_7ZZ();
    TempDir dir;
    fs::create_directories(dir / "src" / "in");
    for (const char* n : {"grows.txt", "shrinks.txt", "gone.txt", "big_shrinks.txt", "keep.txt"})
        write_file(dir / "src" / "in" / n, text_bytes(n[0] == 'b' ? 500000 : 30000, 40, true));
    const SevenZSizing small{65536, 32768, 98304, 2, 204800};

    // Grown, shrunk in its first piece, deleted: the archive goes on.
    g_before_write = [&] {
        write_file(dir / "src" / "in" / "grows.txt", text_bytes(30100, 40, true));
        write_file(dir / "src" / "in" / "shrinks.txt", "short");
        fs::remove(dir / "src" / "in" / "gone.txt");
    };
    CreateOptions options;
    options.solid = false;
    // big_shrinks.txt is removed before this first run, so it gathers four files. That explains
    // the done count of 4 and, without gone.txt, the three archived files.
    fs::remove(dir / "src" / "in" / "big_shrinks.txt");
    ProgressContext progress;
    auto made = create_7z_from(dir / "src" / "in", dir / "a", options, &small, &progress);
    ASSERT_TRUE(made.report) << made.report.error().message();
    std::map<std::string, std::string> codes;
    for (const Issue& i : made.report->skipped) codes[fs::path(i.path).filename().string()] = i.code + ": " + i.message;
    EXPECT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes["grows.txt"],
              "changed: the file grew while it was being read; only its first 30000 bytes are archived");
    EXPECT_EQ(codes["shrinks.txt"], "changed: the file shrank while it was being read; its archived copy is incomplete");
    EXPECT_EQ(codes["gone.txt"].rfind("not-found: ", 0), 0u) << codes["gone.txt"];
    EXPECT_EQ(progress.done_entries.load(), 4u);  // every file, kept or not
    EXPECT_EQ(made.report->files, 3u);            // "changed" counts as archived
    auto t = run_command("7zz t " + shell_quote(made.path.string()));
    EXPECT_EQ(t.exit_code, 0) << t.output;
    auto ours = extract_ours(made.path, dir / "out");
    ASSERT_TRUE(ours) << ours.error().message();
    // The grown file is cut back to the 30000 bytes seen at gathering, matching the size planned
    // for it.
    EXPECT_EQ(read_file(dir / "out" / "in" / "grows.txt"), text_bytes(30000, 40, true));
    // One that shrank keeps its planned size: what it lacks is zeros.
    EXPECT_EQ(read_file(dir / "out" / "in" / "shrinks.txt"), "short" + std::string(30000 - 5, '\0'));

    // So does one that comes up short after its first batch; the archive
    // stays valid.
    write_file(dir / "src" / "in" / "big_shrinks.txt", text_bytes(500000, 41, true));
    // This time the file drops from 500000 to 300000 bytes, so the first 204800-byte batch reads
    // in full and the shortfall appears only in a later batch.
    g_before_write = [&] { write_file(dir / "src" / "in" / "big_shrinks.txt", text_bytes(300000, 41, true)); };
    auto shrunk = create_7z_from(dir / "src" / "in", dir / "b", options, &small);
    ASSERT_TRUE(shrunk.report) << shrunk.report.error().message();
    codes.clear();
    for (const Issue& i : shrunk.report->skipped) codes[fs::path(i.path).filename().string()] = i.code;
    EXPECT_EQ(codes["big_shrinks.txt"], "changed");
    auto tb = run_command("7zz t " + shell_quote(shrunk.path.string()));
    EXPECT_EQ(tb.exit_code, 0) << tb.output;
}

TEST(SevenZCreate, CancelAndEmptyInputs) {
    REQUIRE_7ZZ();
    TempDir dir;
    make_tree(dir / "src" / "tree");
    write_file(dir / "old.7z", "keep me");
    ProgressContext progress;
    // The context is cancelled before the run starts, and overwrite is on. The old archive must
    // survive byte for byte, and no temporary file may be left next to it.
    progress.cancel();
    CreateOptions options;
    options.overwrite = true;
    auto made = create_7z_from(dir / "src" / "tree", dir / "old.7z", options, nullptr, &progress);
    ASSERT_FALSE(made.report);
    EXPECT_TRUE(made.report.error().is(ArchiveError::Kind::Cancelled));
    EXPECT_EQ(read_file(dir / "old.7z"), "keep me");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);  // src and old.7z: no temporary file

    // A cancel seen inside a chunk stops it with the marker.
    std::size_t pieces = 0;
    // The callback is called once per piece written. It reports a cancel on the second call, and
    // the count of exactly two shows that compression stops without calling it again.
    auto stopped = lzma2_compress(testing::pseudo_random_bytes(3 << 20, 1, true), lzma2_preset_options(0), {},
                                  [&](std::size_t) -> IoResult<void> {
                                      if (++pieces == 2) return cancelled_io_error();
                                      return {};
                                  });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(is_cancelled_error(stopped.error()));
    EXPECT_EQ(pieces, 2u);

    // Only folders and empty files: an archive without blocks.
    fs::create_directories(dir / "only" / "e" / "d1" / "d2");
    write_file(dir / "only" / "e" / "zero", "");
    // The input is only/e, so the expected tree is taken from only; the archive then holds the
    // folders and the zero-length file with no data blocks.
    auto empty = create_7z_from(dir / "only" / "e", dir / "empty", {});
    ASSERT_TRUE(empty.report) << empty.report.error().message();
    expect_7zz_gives(empty.path, tree_contents(dir / "only"), dir / "empty-out");
}

// ---------------------------------------------------------------------------
// A full disk: the run needs a small file system of its own (see the TAR
// extraction test of the same kind).
// ---------------------------------------------------------------------------

constexpr const char* kFullDiskVariable = "VARMO_TEST_FULL_DISK_DIR";

TEST(SevenZCreate, FullDiskFailsWithDiskFullAndLeavesNothing) {
    // The test runs this same binary again inside a user and mount namespace on a 256 KiB tmpfs,
    // filtered to the inner test. That way a full disk can be produced without touching the real
    // file system.
    VARMO_REQUIRE_TOOL("unshare");
    TempDir mount_point;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string inner =
        fmt::format("mount -t tmpfs -o size=256k tmpfs {0} && {1}={0} {2} --gtest_filter=SevenZCreate.FullDiskInner",
                    shell_quote(mount_point.path().string()), kFullDiskVariable, shell_quote(self.string()));
    // This first probes whether a private mount namespace can be created at all, and skips the
    // test rather than failing when it cannot.
    auto probe = run_command("unshare -rm sh -c 'mount -t tmpfs tmpfs /mnt' 2>&1");
    if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.output;
    auto r = run_command("unshare -rm sh -c " + shell_quote(inner) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // A skipped inner test would also exit 0, so the outer test requires the pass line to prove
    // the inner one actually ran.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(SevenZCreate, FullDiskInner) {
    const char* dir = std::getenv(kFullDiskVariable);
    // Without the variable, the test runs only when called from the outer test, and skips
    // otherwise.
    if (dir == nullptr) GTEST_SKIP() << "runs inside FullDiskFailsWithDiskFullAndLeavesNothing";
    TempDir src;
    write_file(src / "in" / "noise.bin", text_bytes(200000, 5, false));
    // The free-space check passes; then something else takes most of the
    // room, so the disk fills in the middle of the archive's writes.
    const fs::path filler = fs::path(dir) / "filler";
    // The 200000-byte filler and the 200000 bytes of stored noise cannot both fit in 256 KiB. The
    // filler is written after the free-space check, so the disk fills partway through the archive.
    g_before_write = [&] { write_file(filler, std::string(200000, 'f')); };
    auto made = create_7z_from(src / "in", fs::path(dir) / "out", {});
    ASSERT_FALSE(made.report);
    EXPECT_EQ(made.report.error().code(), "disk-full") << made.report.error().message();
    fs::remove(filler);
    // With the filler gone, the mount must be empty: the failed run leaves no partial archive or
    // temporary file.
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace varmo
