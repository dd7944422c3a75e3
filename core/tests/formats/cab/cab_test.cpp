// Tests of CAB listing, extraction and test: cabinets made by gcab (stored
// and MSZIP), stored cabinets written here with real data-block checksums
// (several folders, raw name bytes, hostile headers), and the shared LZX,
// code-page and cabinet-set fixtures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "extract/extract_fixtures.h"
#include "formats/cab/cab_archive.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::detected;
using testing::read_file;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

// Set as the modification time on every gcab source file and expected back unchanged from both
// listing and extraction; being even, it survives the DOS two-second rounding exactly.
constexpr std::int64_t kTime = 1600000000;  // even: DOS times keep 2-second steps

// Standard reflected CRC-32 (polynomial 0xEDB88320, register preset and result inverted to all
// ones), computed bit by bit so the fixture checks need no library; for the empty string the loop
// never runs and ~0xFFFFFFFF gives 0, matching the "empty" entry's 0x00000000.
std::uint32_t crc32_of(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// Copies testing::pseudo_random_bytes output into a std::string; `seed` picks the stream and
// `text` is passed straight through, so equal arguments give the tests equal contents to compare
// against.
std::string bytes_of(std::size_t n, std::uint32_t seed, bool text) {
    auto b = testing::pseudo_random_bytes(n, seed, text);
    return {b.begin(), b.end()};
}

// ---------------------------------------------------------------------------
// Stored cabinets written byte by byte
// ---------------------------------------------------------------------------

struct FileSpec {
    // Written verbatim into the file record followed by one NUL, so backslashes, UTF-8 or
    // code-page bytes reach the reader untouched.
    std::string name;  // raw bytes
    std::string data;
    // Index into make_cab's `folder_types`; data.at() there throws when it is out of range, so a
    // test must list enough folders.
    std::uint16_t folder = 0;
    // 0x20 is the archive bit; a test adds 0x80, CAB's name-is-UTF-8 attribute, to mark a name as
    // UTF-8.
    std::uint16_t attributes = 0x20;
    // DOS date packs year-since-1980 in bits 9-15, month in 5-8, day in 0-4: 40 gives 2020.
    std::uint16_t dos_date = (40 << 9) | (6 << 5) | 15;  // 2020-06-15
    // DOS time packs hours, minutes and seconds/2, so 28 in the low field means 12:34:56.
    std::uint16_t dos_time = (12 << 11) | (34 << 5) | 28;
};

// Overwrites in place, low byte first; the string must already hold at + 2 bytes, since operator[]
// does no bounds check.
void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The add* helpers grow the string first and then reuse put*, so appends and later patches share
// one byte order.
void add16(std::string& s, std::uint16_t v) {
    s.append(2, '\0');
    put16(s, s.size() - 2, v);
}
void add32(std::string& s, std::uint32_t v) {
    s.append(4, '\0');
    put32(s, s.size() - 4, v);
}

// The data-block checksum: little-endian words XORed, the last 1 to 3 bytes
// taken most significant first.
std::uint32_t block_checksum(std::string_view bytes, std::uint32_t seed) {
    // `seed` lets two ranges chain: make_cab sums the block data with seed 0, then feeds that
    // result in as the seed for the 4-byte size field. Example: "abcde" XORs the word 0x64636261
    // and then the tail 0x65; a 3-byte tail "xyz" becomes 0x78797A.
    std::uint32_t sum = seed;
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        sum ^= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 3])) << 24;
    }
    std::uint32_t tail = 0;
    for (; i < bytes.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(bytes[i]);
    return sum ^ tail;
}

// Fixed header size with flags left zero, so no reserve or set-name fields follow; a folder record
// is a 4-byte data offset, a 2-byte block count and a 2-byte compression type.
constexpr std::size_t kHeaderSize = 36;
constexpr std::size_t kFolderSize = 8;

// A cabinet with `folder_types.size()` folders (their data stored whatever
// the type says) and the files in record order.
std::string make_cab(const std::vector<FileSpec>& files, std::vector<std::uint16_t> folder_types = {0}) {
    // Each folder's data is the concatenation of its files in record order, so a record's folder
    // offset is that folder's length before the file is appended. Layout: header, folder records,
    // file records, then every folder's blocks in folder order.
    const std::size_t folders = folder_types.size();
    std::string records;
    std::vector<std::string> data(folders);
    for (const FileSpec& f : files) {
        std::string& d = data.at(f.folder);
        // Record fixed part is 16 bytes: size, offset in folder, folder index at byte 8, date,
        // time, attributes; tests patch the folder index at that +8 and with_file_records_reversed
        // skips these 16 bytes before looking for the name's NUL.
        add32(records, static_cast<std::uint32_t>(f.data.size()));
        add32(records, static_cast<std::uint32_t>(d.size()));
        add16(records, f.folder);
        add16(records, f.dos_date);
        add16(records, f.dos_time);
        add16(records, f.attributes);
        records += f.name;
        records.push_back('\0');
        d += f.data;
    }
    // With one folder this is 36 + 8 = 44, the offset the "file records elsewhere" case expects in
    // its message.
    const std::size_t files_at = kHeaderSize + kFolderSize * folders;
    std::string blocks;
    std::string folder_records;
    std::size_t at = files_at + records.size();
    for (std::size_t i = 0; i < folders; ++i) {
        std::uint16_t count = 0;
        // Absolute offset of this folder's first block: the area after the records plus the blocks
        // already written for earlier folders.
        const std::size_t start = at + blocks.size();
        // Stored blocks of at most 32768 bytes, both size fields equal; 50000 bytes makes blocks
        // of 32768 and 17232, and a folder with no data gets zero blocks and count 0.
        for (std::size_t p = 0; p < data[i].size(); p += 32768, ++count) {
            const std::string chunk = data[i].substr(p, 32768);
            std::string sizes;
            add16(sizes, static_cast<std::uint16_t>(chunk.size()));
            add16(sizes, static_cast<std::uint16_t>(chunk.size()));
            add32(blocks, block_checksum(sizes, block_checksum(chunk, 0)));
            blocks += sizes + chunk;
        }
        add32(folder_records, static_cast<std::uint32_t>(start));
        add16(folder_records, count);
        add16(folder_records, folder_types[i]);
    }
    // Header fields: "MSCF" at 0, cabinet size at 8, first file record at 16, version 1.3 in bytes
    // 24-25, folder and file counts at 26 and 28; the rest, including flags at 30, stays zero.
    std::string cab(kHeaderSize, '\0');
    std::memcpy(cab.data(), "MSCF", 4);
    put32(cab, 8, static_cast<std::uint32_t>(files_at + records.size() + blocks.size()));
    put32(cab, 16, static_cast<std::uint32_t>(files_at));
    cab[24] = 3;
    cab[25] = 1;
    put16(cab, 26, static_cast<std::uint16_t>(folders));
    put16(cab, 28, static_cast<std::uint16_t>(files.size()));
    return cab + folder_records + records + blocks;
}

// Members are built in declaration order, so `dir` must stay above `path` and `out`, which are
// taken relative to it. The default constructor writes nothing, for tests that set `path`
// themselves or let gcab create the file.
struct Cabinet {
    TempDir dir;
    fs::path path = dir / "a.cab";
    fs::path out = dir / "out";
    std::shared_ptr<ProgressContext> progress = ProgressContext::create();

    Cabinet() = default;
    explicit Cabinet(std::string_view bytes) { write_file(path, bytes); }

    // An empty encoding leaves the name decoding to the reader's detection; a label forces that
    // legacy code page.
    Result<ArchiveCatalog> list(std::optional<std::string> encoding = {}) const {
        return build_catalog(detected(path, ArchiveFormat::Cab), OpenOptions{{}, std::move(encoding)});
    }
    // Zone-identifier copying is switched off so extraction touches only `out`; `progress` is
    // shared with test(), and tests read its counters afterwards.
    Result<ExtractReport> extract(const ExtractHooks& hooks = {}) {
        ExtractOptions options;
        options.destination = out;
        options.copy_zone_identifier = false;
        return extract_opened_archive(detected(path, ArchiveFormat::Cab), options, progress, hooks);
    }
    Result<TestReport> test() { return test_archive(detected(path, ArchiveFormat::Cab), OpenOptions{}, progress); }
};

// Keeps catalog order, so comparisons against a vector also check the order of the entries.
std::vector<std::string> paths_of(const ArchiveCatalog& c) {
    std::vector<std::string> out;
    for (const CatalogEntry& e : c.entries) out.push_back(e.path);
    return out;
}

// ---------------------------------------------------------------------------
// gcab cabinets
// ---------------------------------------------------------------------------

TEST(Cab, GcabCabinetsListExtractAndTestWholeTrees) {
    VARMO_REQUIRE_TOOL("gcab");
    const std::map<std::string, std::string> files{
        {"docs/readme.txt", bytes_of(3000, 1, true)},
        {"docs/deep/a/b.bin", bytes_of(70000, 2, false)},
        {"empty.txt", ""},
        {"top.dat", bytes_of(200000, 3, true)},
    };
    // Runs once stored (no flag, reported as "None") and once with -z for MSZIP, each pass in a
    // fresh temporary directory.
    for (const auto& [flag, method] : {std::pair{"", "None"}, std::pair{"-z", "MsZip"}}) {
        SCOPED_TRACE(method);
        Cabinet cab;
        const fs::path src = cab.dir / "src";
        std::string names;
        for (const auto& [name, data] : files) {
            write_file(src / name, data);
            // Through file_clock::from_sys the source files get kTime, which gcab records and
            // which the list and extract checks below expect back.
            fs::last_write_time(src / name,
                                std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kTime))));
            names += " " + testing::shell_quote(name);
        }
        // Run inside `src` so the stored names are the relative paths with their subdirectories.
        auto made = testing::run_command(std::string("gcab -c ") + flag + " " + testing::shell_quote(cab.path.string()) +
                                             names,
                                         src);
        ASSERT_EQ(made.exit_code, 0) << made.output;

        auto listed = cab.list();
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_TRUE(listed->solid);
        ASSERT_EQ(listed->entries.size(), files.size());
        for (const CatalogEntry& e : listed->entries) {
            ASSERT_TRUE(files.contains(e.path)) << e.path;
            EXPECT_EQ(e.size, files.at(e.path).size());
            EXPECT_EQ(e.method, method);
            EXPECT_EQ(e.modified, kTime) << e.path;
            EXPECT_FALSE(e.is_dir);
        }

        auto report = cab.extract();
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        EXPECT_EQ(report->files, files.size());
        auto tree = tree_contents(cab.out);
        for (const auto& [name, data] : files) {
            EXPECT_EQ(tree[name], data) << name;
            EXPECT_EQ(testing::mtime_of(cab.out / name), kTime) << name;
        }
        // Optional cross-check: when 7zz is installed, its extraction of the same cabinet must
        // match this tree byte for byte.
        if (testing::have_tool("7zz")) {
            const fs::path peer = cab.dir / "peer";
            auto r = testing::run_command("7zz x -y -o" + testing::shell_quote(peer.string()) + " " +
                                          testing::shell_quote(cab.path.string()));
            ASSERT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(tree, tree_contents(peer));
        }

        auto tested = cab.test();
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, files.size());
        // Sum of the non-empty files' sizes; the empty file adds nothing.
        EXPECT_EQ(tested->bytes, 3000u + 70000u + 200000u);
        EXPECT_TRUE(tested->issues.empty());
        EXPECT_EQ(cab.progress->total_entries.load(), files.size());
    }
}

// The cabinet with its file records in reverse order; the data stays where
// it is (nothing checks the records).
std::string with_file_records_reversed(const std::string& cab) {
    // Reads a little-endian 16-bit field; offset 16 holds the 32-bit start of the file records as
    // two halves and offset 28 the file count.
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(cab[at]) | static_cast<unsigned char>(cab[at + 1]) << 8);
    };
    const std::size_t first = u16(16) | u16(18) << 16;
    std::vector<std::string> records;
    std::size_t at = first;
    for (std::size_t i = 0, n = u16(28); i < n; ++i) {
        // The name's NUL is searched for after the 16 fixed bytes, so a zero inside the fixed
        // fields is never taken for the end.
        const std::size_t end = cab.find('\0', at + 16) + 1;
        records.push_back(cab.substr(at, end - at));
        at = end;
    }
    std::string out = cab.substr(0, first);
    for (auto r = records.rbegin(); r != records.rend(); ++r) out += *r;
    // Records are only reordered, so their total length and everything behind them stay where they
    // were.
    return out + cab.substr(at);
}

TEST(Cab, FilesListedAgainstTheirDataOrderDecodeTheFolderOnce) {
    VARMO_REQUIRE_TOOL("gcab");
    Cabinet cab;
    const fs::path src = cab.dir / "src";
    std::map<std::string, std::string> files;
    std::string names;
    // Twenty files of 20000 bytes named f00..f19; the names hold no shell characters, so they are
    // joined without quoting.
    for (int i = 0; i < 20; ++i) {
        const std::string name = fmt::format("f{:02}.txt", i);
        files[name] = bytes_of(20000, static_cast<std::uint32_t>(i), false);
        write_file(src / name, files[name]);
        names += " " + name;
    }
    auto made = testing::run_command("gcab -c -z " + testing::shell_quote(cab.path.string()) + names, src);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    write_file(cab.path, with_file_records_reversed(read_file(cab.path)));
    const std::uint64_t size = fs::file_size(cab.path);

    auto listed = cab.list();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->entries.size(), files.size());
    EXPECT_EQ(listed->entries.front().path, "f19.txt");  // the records' order

    // Taken in the records' order, each file would decode the folder from
    // its start again: about ten times the cabinet in all.
    std::uint64_t before = testing::bytes_read_by_process();
    auto tested = cab.test();
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_TRUE(tested->issues.empty());
    EXPECT_EQ(tested->files, files.size());
    // Less than twice the cabinet size read shows the folder was decoded once, in data order, not
    // once per record.
    EXPECT_LT(testing::bytes_read_by_process() - before, 2 * size);

    before = testing::bytes_read_by_process();
    auto report = cab.extract();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
    EXPECT_LT(testing::bytes_read_by_process() - before, 2 * size);
    EXPECT_EQ(tree_contents(cab.out), files);
}

// ---------------------------------------------------------------------------
// Shared fixtures: LZX, code-page names, a cabinet set
// ---------------------------------------------------------------------------

TEST(Cab, SharedFixturesDecodeToTheirKnownContents) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    // Known CRC-32 values of the fixtures' files; directories are left out when the extracted tree
    // is summed.
    const std::map<std::string, std::uint32_t> four{
        {"empty", 0x00000000u}, {"zero", 0x23B8CFB6u}, {"dir1/file1", 0x0FDE1DAAu}, {"dir2/file2", 0x82049B62u}};
    struct Case {
        const char* file;
        const char* method_prefix;
        std::map<std::string, std::uint32_t> crcs;
    };
    std::map<std::string, std::uint32_t> three = four;
    // The stored fixture holds only three of the four files, so "zero" is dropped from its
    // expected set.
    three.erase("zero");
    const std::vector<Case> cases{
        {"cab/test_read_format_cab_1.cab", "None", three},
        {"cab/test_read_format_cab_2.cab", "MsZip", four},
        {"cab/test_read_format_cab_3.cab", "Lzx(", four},
        {"cab/test_read_format_cab_lzx_e8.cab", "Lzx(", {{"e8.bin", 0xA51EAA9Bu}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Cabinet cab;
        cab.path = fixtures / c.file;
        auto listed = cab.list();
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->entries.size(), c.crcs.size());
        // LZX method names carry their window in parentheses, as "Lzx(MB4)" below, so only the
        // prefix is compared.
        for (const CatalogEntry& e : listed->entries) EXPECT_TRUE(e.method.starts_with(c.method_prefix)) << e.method;

        auto report = cab.extract();
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty());
        std::map<std::string, std::uint32_t> got;
        for (const auto& [name, data] : tree_contents(cab.out)) {
            if (!name.ends_with("/")) got[name] = crc32_of(data);
        }
        EXPECT_EQ(got, c.crcs);

        auto tested = cab.test();
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, c.crcs.size());
        EXPECT_TRUE(tested->issues.empty());
    }
}

TEST(Cab, CodePageNamesDecodeBeforeTheyAreSplit) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    Cabinet cab;
    cab.path = fixtures / "cab/test_read_format_cab_filename_cp932.cab";
    // Once detected and once forced: Shift_JIS trail bytes may equal 0x5C, the backslash CAB uses
    // as separator, so splitting before decoding would cut a character like 表 in two.
    for (const std::optional<std::string>& label : {std::optional<std::string>{}, std::optional<std::string>{"shift_jis"}}) {
        SCOPED_TRACE(label.value_or("detected"));
        auto listed = cab.list(label);
        ASSERT_TRUE(listed) << listed.error().message();
        auto paths = paths_of(*listed);
        // Sorted because this test checks names, not the order of the entries.
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, (std::vector<std::string>{"表だよ/一覧表.txt", "表だよ/漢字.txt"}));
    }
}

TEST(Cab, UtfFlaggedNamesIgnoreTheLegacyEncoding) {
    // Attributes 0xA0 set the UTF-8 bit on the first name only; the ASCII name reads the same in
    // any label, and the backslash still becomes '/'.
    Cabinet cab(make_cab({{"caf\xc3\xa9\\\xed\x95\x9c.txt", "x", 0, 0xA0}, {"plain.txt", "y"}}));
    for (const char* label : {"shift_jis", "euc-kr"}) {
        auto listed = cab.list(std::string(label));
        ASSERT_TRUE(listed) << listed.error().message();
        // Both labels give the same paths, so the legacy encoding never touches the UTF-8-flagged
        // name.
        EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{"café/한.txt", "plain.txt"}));
    }
}

// Both cabinets of a sound set hold a file continued across them: each is
// refused whole as not supported, not as damage, by l, t and x alike.
TEST(Cab, ACabinetOfASetWithAContinuedFileIsNotSupported) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    for (const char* part : {"cab/test_read_format_cab_multi.p1.cab", "cab/test_read_format_cab_multi.p2.cab"}) {
        SCOPED_TRACE(part);
        Cabinet cab;
        cab.path = fixtures / part;
        auto listed = cab.list();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().code(), "unsupported-method");
        EXPECT_EQ(listed.error().message(), "not supported: a file continued from or into another cabinet of its set");
        auto tested = cab.test();
        ASSERT_FALSE(tested);
        // test and extract must fail with an error equal to the listing's, not just one of the
        // same kind.
        EXPECT_EQ(tested.error(), listed.error());
        auto report = cab.extract();
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), listed.error());
    }
    // A continued file made here, in either direction.
    for (const std::uint16_t index : {std::uint16_t{0xFFFD}, std::uint16_t{0xFFFE}, std::uint16_t{0xFFFF}}) {
        std::string bytes = make_cab({{"a.txt", "alpha"}});
        // Patches the first file record's folder index, which sits 8 bytes into the record just
        // after the one folder record; 0xFFFD, 0xFFFE and 0xFFFF are CAB's
        // continued-from-previous, continued-to-next and continued-both indexes.
        put16(bytes, kHeaderSize + kFolderSize + 8, index);
        Cabinet cab(bytes);
        auto listed = cab.list();
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().is_unsupported_feature()) << listed.error().message();
    }
}

// ---------------------------------------------------------------------------
// Cabinets written here
// ---------------------------------------------------------------------------

TEST(Cab, FilesListFolderByFolderWithTheirTimes) {
    // Record order puts folder 1 first; the listing expects folder 0's file first, then folder 1's
    // in record order, with index matching position.
    std::vector<FileSpec> files{{"b\\one", "11", 1}, {"a", "0", 0}, {"b\\two", "222", 1}};
    files[2].dos_date = (40 << 9) | (0 << 5) | 15;  // month 0: no time
    Cabinet cab(make_cab(files, {0, 0}));
    auto listed = cab.list();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{"a", "b/one", "b/two"}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed->entries[i].index, i);
    EXPECT_TRUE(listed->entries[0].modified.has_value());
    EXPECT_FALSE(listed->entries[2].modified.has_value());
    EXPECT_EQ(listed->entries[2].size, 3u);
    EXPECT_EQ(listed->entries[2].method, "None");

    auto report = cab.extract();
    ASSERT_TRUE(report) << report.error().message();
    // The backslash name gives a "b/" directory next to its two files.
    EXPECT_EQ(tree_contents(cab.out), (std::map<std::string, std::string>{
                                          {"a", "0"}, {"b/", ""}, {"b/one", "11"}, {"b/two", "222"}}));

    // No folders and no files: a bare 36-byte header that must list and test as empty, not as
    // damage.
    Cabinet empty(make_cab({}, {}));
    auto none = empty.list();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->entries.empty());
    auto nothing = empty.test();
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_EQ(nothing->files, 0u);
}

TEST(Cab, NamesThatDecodeAlikeStillReadTheirOwnData) {
    // Two records under one name, and a name made of one placeholder-like byte.
    std::vector<FileSpec> files;
    // Seventy plain names ahead of the duplicates; f62 is read back to show that the later records
    // did not disturb them.
    for (int i = 0; i < 70; ++i) files.push_back({"f" + std::to_string(i), "data" + std::to_string(i)});
    files.push_back({"dup", "first"});
    files.push_back({"dup", "second"});
    files.push_back({"1", "one"});
    Cabinet cab(make_cab(files));
    auto report = cab.extract();
    ASSERT_TRUE(report) << report.error().message();
    auto tree = tree_contents(cab.out);
    EXPECT_EQ(tree["dup"], "first");
    // The second record with the same name gets " (2)" instead of overwriting the first, and keeps
    // its own data.
    EXPECT_EQ(tree["dup (2)"], "second");
    EXPECT_EQ(tree["1"], "one");
    EXPECT_EQ(tree["f62"], "data62");
}

TEST(Cab, ADamagedFolderIsOneIssueAndTheOthersPass) {
    const std::string b = bytes_of(50000, 5, false);
    std::string bytes = make_cab({{"a.txt", "alpha", 0}, {"b.bin", b, 1}, {"c.txt", "gamma", 2}}, {0, 0, 0});
    // b.bin fills folder 1 as blocks of 32768 and 17232 bytes; offset 40000 falls in the second,
    // and flipping one byte there breaks only that block's checksum.
    const std::size_t at = bytes.find(b.substr(40000, 32));  // inside b's second block
    ASSERT_NE(at, std::string::npos);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    Cabinet cab(bytes);

    auto tested = cab.test();
    ASSERT_TRUE(tested) << tested.error().message();
    // Only b.bin fails; a.txt and c.txt sit in their own folders and still count as tested.
    EXPECT_EQ(tested->files, 2u);
    ASSERT_EQ(tested->issues.size(), 1u);
    EXPECT_EQ(tested->issues[0].path, "b.bin");
    EXPECT_EQ(tested->issues[0].code, "checksum");

    auto report = cab.extract();
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].code, "checksum");
    EXPECT_EQ(tree_contents(cab.out), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"c.txt", "gamma"}}));
}

TEST(Cab, HostileHeadersAreRefusedWithTheirOwnWords) {
    const std::vector<FileSpec> one{{"a.txt", "alpha"}};
    const std::size_t file_at = kHeaderSize + kFolderSize;  // one folder
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;  // what is damaged
    };
    // Builds a one-file cabinet (or `files` when given) and applies `patch` to its bytes, so each
    // case damages just one field.
    auto patched = [&](auto patch, std::vector<FileSpec> files = {}, std::vector<std::uint16_t> types = {0}) {
        std::string s = make_cab(files.empty() ? one : files, types);
        patch(s);
        return s;
    };
    const std::vector<Case> cases{
        {"total size", patched([](std::string& s) { put32(s, 8, 0x80000000u); }),
         "Cabinet total size field is too large (2147483648 bytes; max is 2147483647 bytes)"},
        {"version 1.4", patched([](std::string& s) { s[24] = 4; }), "Version 1.4 cabinet files are not supported"},
        {"300-byte name", make_cab({{std::string(300, 'n'), "x"}}), "String longer than maximum of 255 bytes"},
        {"type 0x000F", make_cab(one, {0x000F}), "Invalid compression type: 0x000f"},
        {"Quantum level 8", make_cab(one, {2 | (8 << 4) | (15 << 8)}), "Invalid Quantum level: 0x08"},
        {"Quantum memory 22", make_cab(one, {2 | (4 << 4) | (22 << 8)}), "Invalid Quantum memory: 0x16"},
        {"LZX window 26", make_cab(one, {3 | (26 << 8)}), "Invalid LZX window: 0x1a"},
        {"folder index 1 of 1", patched([&](std::string& s) { put16(s, file_at + 8, 1); }),
         "File entry folder index out of bounds"},
        {"file records elsewhere", patched([&](std::string& s) { put32(s, 16, 100); }),
         "File records start at 100 instead of after the folder records at 44"},
        {"cut records", make_cab(one).substr(0, file_at + 10), "unexpected end of data"},
        {"more files than records", patched([](std::string& s) { put16(s, 28, 500); }), "unexpected end of data"},
        {"short header", std::string("MSCF\0\0\0\0\0\0", 10), "unexpected end of data"},
        {"unterminated cabinet name", patched([](std::string& s) { put16(s, 30, 0x1); }), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cabinet cab(c.bytes);
        auto listed = cab.list();
        ASSERT_FALSE(listed);
        // Damage, not a failure to read (exit code 2, not 1).
        ASSERT_EQ(listed.error().kind(), ArchiveError::Kind::Corrupt) << listed.error().message();
        if (!c.text.empty()) {
            EXPECT_EQ(listed.error().text(), c.text);
        }
        auto tested = cab.test();
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error(), listed.error());
        auto report = cab.extract();
        ASSERT_FALSE(report);
        // A refused cabinet must not even leave the output directory behind.
        EXPECT_FALSE(fs::exists(cab.out));
    }

    // Without the "MSCF" signature the bytes are not a cabinet at all, which is a different kind
    // than Corrupt.
    Cabinet not_cab(std::string(64, 'x'));
    auto refused = not_cab.list();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ArchiveError::Kind::UnsupportedFormat);
}

TEST(Cab, DataBeyondTheCabinetAndUnsupportedWindowsAreIssues) {
    // A folder whose data lies past the end: listed, then one Issue.
    std::string bytes = make_cab({{"a.txt", "alpha", 0}, {"b.txt", "beta", 1}}, {0, 0});
    // Folder 1's record starts after the header and folder 0's record; its first 4 bytes are the
    // data offset, set far past the file's end.
    put32(bytes, kHeaderSize + kFolderSize, 0x7FFFFFF0u);  // folder 1's data offset
    Cabinet far(bytes);
    auto tested = far.test();
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 1u);
    ASSERT_EQ(tested->issues.size(), 1u);
    EXPECT_EQ(tested->issues[0].path, "b.txt");
    auto report = far.extract();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree_contents(far.out), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));

    // An LZX window of 4 MiB: listed with its method, never decoded.
    Cabinet wide(make_cab({{"a.txt", "alpha", 0}, {"w.bin", "wide", 1}}, {0, 3 | (22 << 8)}));
    auto listed = wide.list();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->entries[1].method, "Lzx(MB4)");
    auto extracted = wide.extract();
    ASSERT_TRUE(extracted) << extracted.error().message();
    ASSERT_EQ(extracted->issues.size(), 1u);
    EXPECT_EQ(extracted->issues[0].path, "w.bin");
    EXPECT_EQ(extracted->issues[0].code, "unsupported-method");
    EXPECT_EQ(tree_contents(wide.out), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
}

TEST(Cab, NamesThatClimbOutStayInTheDestination) {
    // Parent steps, a leading backslash, a drive prefix and a climb after a subdirectory; the walk
    // below checks that nothing lands outside `out`.
    Cabinet cab(make_cab({{"..\\..\\x", "1"}, {"\\x", "2"}, {"C:\\x", "3"}, {"a\\..\\..\\x", "4"}, {"ok", "5"}}));
    auto report = cab.extract();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(read_file(cab.out / "ok"), "5");
    for (const auto& e : fs::recursive_directory_iterator(cab.dir.path())) {
        const auto rel = fs::relative(e.path(), cab.dir.path()).generic_string();
        EXPECT_TRUE(rel == "a.cab" || rel == "out" || rel.starts_with("out/")) << rel;
    }
    EXPECT_FALSE(fs::exists(cab.dir.path().parent_path() / "x"));
}

// Accepts the first write and fails every later one with a cancelled I/O error, counting calls in
// `blocks`.
class StopAfterFirstBlock final : public CabSink {
public:
    IoResult<void> write(std::span<const std::uint8_t> bytes) override {
        if (blocks++ > 0) return cancelled_io_error();
        data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    int blocks = 0;
    std::string data;
};

// Accepts every write, gathering the file's whole output for comparison.
class Collect final : public CabSink {
public:
    IoResult<void> write(std::span<const std::uint8_t> bytes) override {
        data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    std::string data;
};

TEST(Cab, CancellationStopsCleanlyAndTheCabinetReadsOnAfterwards) {
    const std::string big = bytes_of(200000, 9, false);
    Cabinet cab(make_cab({{"big.bin", big}, {"small.txt", "s"}}));

    // Opens the cabinet directly so one archive object can be extracted twice: a cancelled run
    // must not leave it unable to read the same record again.
    auto opened = read_cabinet(detected(cab.path, ArchiveFormat::Cab), {});
    ASSERT_TRUE(opened) << opened.error().message();
    StopAfterFirstBlock stop;
    auto stopped = opened->archive->extract(opened->entries[0].record, stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ArchiveError::Kind::Cancelled);
    Collect again;
    auto whole = opened->archive->extract(opened->entries[0].record, again);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(again.data, big);

    // Ctrl-C arriving once the extraction has begun: Cancelled, nothing left.
    ExtractHooks hooks;
    // The hook runs during extraction, so cancel() takes effect once extraction has begun;
    // returning nullopt reports no free-space figure.
    hooks.free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
        cab.progress->cancel();
        return std::nullopt;
    };
    auto report = cab.extract(hooks);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), ArchiveError::Kind::Cancelled);
    // After a cancel, no partial file may remain in the output tree.
    EXPECT_TRUE(tree_contents(cab.out).empty());
}

}  // namespace
}  // namespace varmo
