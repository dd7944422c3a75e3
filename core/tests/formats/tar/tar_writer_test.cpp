// Tests of the TAR-family writer and its output streams: archives of every
// TAR format made by create_archive and read back by bsdtar, GNU tar,
// python's tarfile, the real decompressors and our own catalog; the bytes
// each format fixes (gzip header, xz check and blocks, zstd checksum, LZ4
// frame flags); the levels; inputs that change or vanish between gathering
// and writing; cancellation and failure leaving nothing behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "create/commit.h"
#include "formats/tar/tar_output_stream.h"
#include "formats/tar/tar_writer.h"
#include "codecs/stream_encoders.h"
#include "varmo/catalog.h"
#include "varmo/create.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t k1975 = 157766400;   // 1975-01-01
constexpr std::int64_t k2200 = 7258118400;  // 2200-01-01
// Every directory gets this time after the tree is built, so a reader must restore folder times
// after filling the folders for snapshot to match.
constexpr std::int64_t kFolderTime = 1600000000;

struct TarFormat {
    ArchiveFormat format;
    const char* ext;
    const char* decompress;  // a command that writes the TAR stream to stdout
    bool python;             // tarfile reads it
};

// python false means tarfile is not used for that compression; those archives are checked by
// bsdtar, GNU tar and the catalog only.
const TarFormat kFormats[] = {
    {ArchiveFormat::Tar, "tar", "cat", true},
    {ArchiveFormat::TarGz, "tar.gz", "gzip -dc", true},
    {ArchiveFormat::TarBz2, "tar.bz2", "bzip2 -dc", true},
    {ArchiveFormat::TarXz, "tar.xz", "xz -dc", true},
    {ArchiveFormat::TarZst, "tar.zst", "zstd -qdc", false},
    {ArchiveFormat::TarLz4, "tar.lz4", "lz4 -qdc", false},
};

// Converts whole Unix seconds through the system clock into the file clock.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                               std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

// Truncates to whole seconds, so sub-second differences between tools do not show in snapshots.
std::int64_t mtime_of(const fs::path& p) {
    const auto t = fs::file_time_type::clock::to_sys(fs::last_write_time(p));
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Relative path -> "d" or "f:<content>", plus the time of each.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The root itself is not a key; keys use generic separators so tools on any platform compare
    // equal. The value holds kind, full content and time.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        const std::string kind = e.is_directory() ? "d" : "f:" + read_file(e.path());
        out[rel] = kind + fmt::format("@{}", mtime_of(e.path()));
    }
    return out;
}

// The tree of the acceptance list: Hangul names, archive names of 99, 100,
// 101 and 300 bytes, an empty folder and file, a read-only file, times in
// 1975 and 2200, and a file over the 8 MiB batch limit.
void make_tree(const fs::path& root) {
    // 9 MiB, one MiB over the batch limit, so one file takes the large-file path.
    const auto big = testing::pseudo_random_bytes(9 << 20, 7, true);
    write_file(root / "big.bin", big);
    write_file(root / "\xED\x95\x9C\xEA\xB8\x80" / "\xED\x8C\x8C\xEC\x9D\xBC.txt", "hangul\n");
    // The archive names start with "tree/" (5 bytes).
    for (const std::size_t n : {99, 100, 101}) write_file(root / std::string(n - 5, 'n'), std::to_string(n));
    // 5 + 200 + 1 + 94 makes a 300-byte archive name whose folder part alone is too long for a
    // 155-byte ustar prefix.
    write_file(root / std::string(200, 'd') / std::string(94, 'f'), "300");
    fs::create_directories(root / "empty");
    write_file(root / "empty.txt", "");
    write_file(root / "ro.txt", "read only");
    // Mode 0444, checked after extraction by same_tree.
    fs::permissions(root / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    set_mtime(root / "ro.txt", k1975);
    set_mtime(root / "empty.txt", k2200);
    // Folder times are set last, after every file was written into them, and the list is gathered
    // before any time changes.
    std::vector<fs::path> dirs{root};
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory()) dirs.push_back(e.path());
    for (const auto& d : dirs) set_mtime(d, kFolderTime);
}

// Without a progress context the call uses a fresh local one; exclude holds patterns that drop
// matching inputs.
Result<CreateReport> create(const std::vector<fs::path>& inputs, const fs::path& dest, ArchiveFormat format,
                            CompressionLevel level = CompressionLevel::normal(), ProgressContext* progress = nullptr,
                            std::vector<std::string> exclude = {}) {
    CreateOptions options;
    options.format = format;
    options.level = level;
    options.exclude = std::move(exclude);
    ProgressContext own;
    return create_archive(inputs, dest, options, progress ? *progress : own);
}

TEST(TarWriter, EveryFormatIsReadBackIdenticallyByOtherToolsAndOurCatalog) {
    VARMO_REQUIRE_TOOL("bsdtar");
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    make_tree(dir / "tree");
    const auto expected = snapshot(dir / "tree");
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // Compares content and times of the whole tree and also the restored read-only mode, which
    // snapshot does not record.
    auto same_tree = [&](const fs::path& root) {
        EXPECT_EQ(snapshot(root / "tree"), expected);
        EXPECT_EQ(fs::status(root / "tree" / "ro.txt").permissions() & fs::perms::all, read_only);
    };

    std::string python_archives;
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.ext);
        const fs::path archive = dir / (std::string("out.") + f.ext);
        // Fast keeps xz quick; the levels' own bytes are tested below.
        auto report = create({dir / "tree"}, archive, f.format, CompressionLevel::fast());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->skipped.empty());
        // Eight regular files in the tree; folders are not counted.
        EXPECT_EQ(report->files, 8u);
        if (f.python) python_archives += " " + archive.filename().string();

        // GNU tar is told to use lz4 as an external filter for the lz4 archive.
        const std::string gnu_filter = f.format == ArchiveFormat::TarLz4 ? " -I lz4" : "";
        const std::pair<std::string, std::string> readers[] = {
            {"bsdtar", "bsdtar -xf " + shell_quote(archive.string()) + " -C x"},
            {"gnu tar", "tar" + gnu_filter + " -xf " + shell_quote(archive.string()) + " -C x"},
        };
        // Each reader extracts into a freshly emptied x, so leftovers from a previous reader or
        // format cannot make the comparison pass.
        for (const auto& [who, command] : readers) {
            SCOPED_TRACE(who);
            fs::remove_all(dir / "x");
            fs::create_directories(dir / "x");
            const auto r = run_command(command, dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.output;
            same_tree(dir / "x");
        }

        // The catalog must list exactly the snapshot's paths plus the root, with folders marked by
        // a trailing slash.
        auto catalog = list_archive(archive, {});
        ASSERT_TRUE(catalog) << catalog.error().message();
        std::set<std::string> listed;
        for (const auto& e : catalog->entries) listed.insert(e.path + (e.is_dir ? "/" : ""));
        std::set<std::string> wanted{"tree/"};
        for (const auto& [rel, kind] : expected) wanted.insert("tree/" + rel + (kind[0] == 'd' ? "/" : ""));
        EXPECT_EQ(listed, wanted);
    }

    // One python run (its start is slow) extracts the formats tarfile reads,
    // each into "py-<name>", and prints what it sees of the plain TAR's
    // members: mode, whether a PAX path came with it, type, name.
    const auto r = run_command(
        "python3 -c " +
            shell_quote("import tarfile,sys\n"
                        "kw = {'filter': 'fully_trusted'} if hasattr(tarfile, 'data_filter') else {}\n"
                        "for a in sys.argv[1:]:\n"
                        "  tarfile.open(a).extractall('py-' + a, **kw)\n"
                        "for m in tarfile.open('out.tar'):\n"
                        "  print('%o %d %s %s' % (m.mode, 'path' in m.pax_headers, m.type.decode(), m.name))") +
            python_archives,
        dir.path());
    // Every tarfile-readable format must extract to the same tree as the other tools produced.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const auto& f : kFormats) {
        if (f.python) same_tree(dir / (std::string("py-out.") + f.ext));
    }
    std::map<std::string, std::string> seen;
    std::istringstream lines(r.output);
    // Reads three fields, then the rest of the line as the name, so names with spaces survive;
    // substr(1) drops the separating space.
    for (std::string mode, pax, type, name; lines >> mode >> pax >> type && std::getline(lines, name);)
        seen[name.substr(1)] = mode + " " + pax + " " + type;
    // The root folder: mode 755, no PAX path, type '5' (directory).
    EXPECT_EQ(seen["tree"], "755 0 5");
    // Mode 0444 is stored as is, and the file is a regular file (type '0').
    EXPECT_EQ(seen["tree/ro.txt"], "444 0 0");
    EXPECT_EQ(seen["tree/empty.txt"], "644 0 0");
    // 94 n's give a 99-byte name that fits the header alone; the 100-byte one below already
    // carries a PAX path, so only names under 100 bytes go without one.
    EXPECT_EQ(seen["tree/" + std::string(94, 'n')], "644 0 0");
    EXPECT_EQ(seen["tree/" + std::string(95, 'n')], "644 1 0");
    EXPECT_EQ(seen["tree/" + std::string(96, 'n')], "644 1 0");
    // The 300-byte name also travels as a PAX path record.
    EXPECT_EQ(seen["tree/" + std::string(200, 'd') + "/" + std::string(94, 'f')], "644 1 0");
    // This short non-ASCII folder name still carries a PAX path.
    EXPECT_EQ(seen["tree/\xED\x95\x9C\xEA\xB8\x80"], "755 1 5");
}

TEST(TarWriter, LevelsMapToEachEncodersScale) {
    struct Case {
        CompressionLevel level;
        unsigned gzip;
        std::uint8_t xfl;
        unsigned bzip2;
        std::uint32_t xz;
        int zstd;
    };
    // Store and Fast map alike; custom numbers are clamped to each encoder's range (gzip 0 to 9,
    // bzip2 1 to 9, zstd 1 to 22), and XFL is 4 at the fastest gzip levels, 2 at 9, 0 between.
    const Case cases[] = {
        {CompressionLevel::store(), 1, 4, 9, 1, 1},      {CompressionLevel::fast(), 1, 4, 9, 1, 1},
        {CompressionLevel::normal(), 6, 0, 9, 6, 6},     {CompressionLevel::max(), 9, 2, 9, 9, 19},
        {CompressionLevel::custom(0), 0, 4, 1, 0, 1},    {CompressionLevel::custom(1), 1, 4, 1, 1, 1},
        {CompressionLevel::custom(2), 2, 0, 2, 2, 2},    {CompressionLevel::custom(8), 8, 0, 8, 8, 8},
        {CompressionLevel::custom(9), 9, 2, 9, 9, 9},    {CompressionLevel::custom(22), 9, 2, 9, 9, 22},
    };
    for (const auto& c : cases) {
        // The trace shows the level kind as an integer and its number.
        SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(c.level.kind), c.level.number));
        const TarStreamLevels l = tar_stream_levels(c.level);
        EXPECT_EQ(l.gzip, c.gzip);
        EXPECT_EQ(l.gzip_xfl, c.xfl);
        EXPECT_EQ(l.bzip2, c.bzip2);
        EXPECT_EQ(l.xz, c.xz);
        EXPECT_EQ(l.zstd, c.zstd);
    }
}

TEST(TarWriter, WorkerCountsStayWithinTheLimitAndTheMemoryBudget) {
    constexpr std::uint64_t kPlenty = UINT64_MAX;
    // 1000 requested workers are capped at the fixed maximum.
    EXPECT_EQ(codecs::xz_worker_count(1, 1000, kPlenty), codecs::kMaxXzWorkers);
    // A request of zero still gives one worker.
    EXPECT_EQ(codecs::xz_worker_count(6, 0, kPlenty), 1u);
    EXPECT_EQ(codecs::xz_worker_count(6, 4, kPlenty), 4u);
    // Preset 9 needs hundreds of MB per worker: 64 workers do not fit 4 GB,
    // and nothing fits one byte, which still leaves one worker.
    const std::uint64_t four_gb = std::uint64_t{4} << 30;
    const std::uint64_t fitted = codecs::xz_worker_count(9, 64, four_gb);
    EXPECT_GE(fitted, 1u);
    EXPECT_LT(fitted, 64u);
    EXPECT_EQ(codecs::xz_worker_count(9, 64, 1), 1u);

    // A light zstd level with ample memory keeps all 8 requested workers; level 22 with one byte
    // of budget falls back to one.
    EXPECT_EQ(codecs::zstd_worker_count(3, 8, kPlenty), 8u);
    EXPECT_EQ(codecs::zstd_worker_count(22, 64, 1), 1u);
    EXPECT_LT(codecs::zstd_worker_count(22, 64, four_gb), 64u);
}

TEST(TarWriter, FormatBytesAreTheOnesEachFormatFixes) {
    VARMO_REQUIRE_TOOL("xz");
    VARMO_REQUIRE_TOOL("zstd");
    TempDir dir;
    // 3 MiB of TAR data gives several 1 MiB xz blocks at Fast.
    write_file(dir / "in" / "data.bin", testing::pseudo_random_bytes(3 << 20, 3, true));

    // gzip: fixed header with XFL by level, OS 11; gzip -t checks CRC and length.
    struct GzipCase {
        CompressionLevel level;
        std::uint8_t xfl;
    };
    const GzipCase gzip_cases[] = {{CompressionLevel::normal(), 0}, {CompressionLevel::fast(), 4},
                                   {CompressionLevel::max(), 2}, {CompressionLevel::custom(0), 4}};
    for (const auto& c : gzip_cases) {
        // The archive name index comes from the element's position in gzip_cases (0 to 3), so each
        // case writes its own file.
        auto r = create({dir / "in"}, dir / fmt::format("g{}.tar.gz", &c - gzip_cases), ArchiveFormat::TarGz, c.level);
        ASSERT_TRUE(r);
        const auto bytes = read_bytes(r->path);
        const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 10);
        // Magic, deflate method, no flags, a zero modification time, then XFL and OS.
        EXPECT_EQ(head, (std::vector<std::uint8_t>{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, c.xfl, 0x0B}));
        EXPECT_EQ(run_command("gzip -t " + shell_quote(r->path.string())).exit_code, 0);
    }

    // xz: CRC64, blocks of 1 MiB at Fast.
    auto xz = create({dir / "in"}, dir / "f.tar.xz", ArchiveFormat::TarXz, CompressionLevel::fast());
    ASSERT_TRUE(xz);
    // --robot prints tab-separated rows; on "block" rows column 7 (from 0) is the uncompressed
    // size and column 9 the check name.
    const auto robot = run_command("xz --robot -lvv " + shell_quote(xz->path.string()));
    ASSERT_EQ(robot.exit_code, 0) << robot.output;
    std::vector<std::uint64_t> block_sizes;
    std::istringstream lines(robot.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cols;
        std::istringstream fields(line);
        for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
        if (cols.size() > 9 && cols[0] == "block") {
            block_sizes.push_back(std::stoull(cols[7]));
            EXPECT_EQ(cols[9], "CRC64");
        }
    }
    // A bit over 3 MiB of TAR data at 1 MiB per block must give at least three blocks.
    ASSERT_GE(block_sizes.size(), 3u) << robot.output;
    // Every block but the last is exactly 1 MiB uncompressed; the last holds the remainder.
    for (std::size_t i = 0; i + 1 < block_sizes.size(); ++i) EXPECT_EQ(block_sizes[i], 1048576u);

    // zstd: a content checksum.
    auto zst = create({dir / "in"}, dir / "z.tar.zst", ArchiveFormat::TarZst);
    ASSERT_TRUE(zst);
    const auto zlist = run_command("zstd -lv " + shell_quote(zst->path.string()));
    // zstd -lv names the XXH64 check only when the frame stores a content checksum.
    EXPECT_NE(zlist.output.find("Check: XXH64"), std::string::npos) << zlist.output;

    // LZ4: FLG 0x60 (independent blocks, no checksums, no size), BD 0x40
    // (64 KiB blocks); the end mark ends the file.
    auto lz4 = create({dir / "in"}, dir / "l.tar.lz4", ArchiveFormat::TarLz4);
    ASSERT_TRUE(lz4);
    const auto lbytes = read_bytes(lz4->path);
    ASSERT_GT(lbytes.size(), 10u);
    // Byte 4, right after the 4-byte magic, is FLG; byte 5 is BD.
    EXPECT_EQ(lbytes[4], 0x60);
    EXPECT_EQ(lbytes[5], 0x40);
    // The last four bytes are the zero end mark, so no content checksum follows it.
    EXPECT_EQ(std::vector<std::uint8_t>(lbytes.end() - 4, lbytes.end()), std::vector<std::uint8_t>(4, 0));

    auto bz = create({dir / "in"}, dir / "b.tar.bz2", ArchiveFormat::TarBz2, CompressionLevel::custom(1));
    ASSERT_TRUE(bz);
    // bzip2 -t checks the CRCs of the level-1 stream.
    EXPECT_EQ(run_command("bzip2 -t " + shell_quote(bz->path.string())).exit_code, 0);
}

TEST(TarWriter, AllInputsExcludedGiveTwoZeroBlocksInEveryFormat) {
    TempDir dir;
    write_file(dir / "in" / "a.txt", "a");
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.ext);
        auto r = create({dir / "in"}, dir / (std::string("e.") + f.ext), f.format, CompressionLevel::normal(),
                        nullptr, {"*"});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->files, 0u);
        // Each archive is decompressed and dumped as hex bytes with spaces and newlines removed,
        // giving one run of digits.
        const auto out = run_command(std::string(f.decompress) + " < " + shell_quote(r->path.string()) + " | od -An -v -tx1 | tr -d ' \\n'");
        // 2048 hex digits are 1024 zero bytes: the two end blocks, with no further record padding.
        EXPECT_EQ(out.output, std::string(2048, '0'));
    }
}

TEST(TarWriter, CopyingAtTheHeaderSizePadsAShrunkFileAndCutsAGrownOne) {
    struct Case {
        std::size_t actual;
        std::uint64_t header;
        SizeChange change;
    };
    // The header size is the output length in every case: a shorter source is padded with zeros,
    // an empty one gives all zeros, and a longer one is cut.
    const Case cases[] = {
        {20000, 20000, SizeChange::None},
        {12345, 20000, SizeChange::Shrank},
        {0, 9000, SizeChange::Shrank},
        {30000, 20000, SizeChange::Grew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actual);
        const auto data = testing::pseudo_random_bytes(c.actual, 11);
        SpanReader source(data);
        std::vector<std::uint8_t> out;
        VectorWriter sink(out);
        auto change = copy_fixed_size(source, c.header, sink);
        ASSERT_TRUE(change);
        EXPECT_EQ(*change, c.change);
        ASSERT_EQ(out.size(), c.header);
        // Bytes up to the smaller size must match the source; everything after must be zero.
        const std::size_t kept = std::min<std::size_t>(c.actual, c.header);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), data.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

// write_tar_archive over hand-made inputs, as if the files changed between
// gathering and writing.
struct DirectWrite {
    TempDir dir;
    ProgressContext progress;
    CreateReport report;

    WriterResult run(const std::vector<InputItem>& items, ArchiveFormat format = ArchiveFormat::Tar,
                     std::optional<std::uint64_t> split = {}) {
        // An unsplit run passes a volume size of 0.
        auto out = OutputVolumeSet::create(dir / "out.tar", split.has_value(), split.value_or(0), true);
        EXPECT_TRUE(out);
        CreateOptions options;
        options.format = format;
        // The volume set is moved into the writer, which gives it back in the result or in the
        // error.
        return write_tar_archive(items, std::move(*out), options, progress, report);
    }
    // Only describes an input as if gathered with that size; it creates no file, so a name never
    // written to src stands for a vanished file.
    InputItem file(const std::string& name, std::uint64_t gathered_size) {
        InputItem item;
        item.source_path = dir / "src" / name;
        item.archive_name = name;
        item.size = gathered_size;
        item.mtime = 1700000000;
        return item;
    }
};

TEST(TarWriter, FilesThatChangedOrVanishedSinceGatheringAreHandledOneByOne) {
    DirectWrite w;
    write_file(w.dir / "src" / "grown.txt", "now longer than gathered");
    write_file(w.dir / "src" / "big-now-small.bin", "tiny");
    const std::vector<InputItem> items = {
        w.file("grown.txt", 3),
        w.file("missing-small.txt", 10),
        w.file("missing-large.bin", 9 << 20),
        w.file("big-now-small.bin", 9 << 20),
    };
    auto written = w.run(items);
    ASSERT_TRUE(written);
    // A small file is read no further than its gathered size: one that grew
    // is cut there and reported as changed. A large one that shrank before
    // it was opened is archived at its new size, also as changed.
    ASSERT_EQ(w.report.skipped.size(), 4u);
    // grown.txt now has 24 bytes but was gathered at 3, so only 3 are written.
    EXPECT_EQ(w.report.skipped[0],
              (Issue{(w.dir / "src" / "grown.txt").string(), "changed",
                     "the file grew while it was being read; only its first 3 bytes are archived"}));
    for (std::size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(w.report.skipped[k].code, "not-found");
        EXPECT_EQ(w.report.skipped[k].message, "No such file or directory (os error 2)");
    }
    EXPECT_EQ(w.report.skipped[1].path, (w.dir / "src" / "missing-small.txt").string());
    EXPECT_EQ(w.report.skipped[2].path, (w.dir / "src" / "missing-large.bin").string());
    EXPECT_EQ(w.report.skipped[3],
              (Issue{(w.dir / "src" / "big-now-small.bin").string(), "changed",
                     "the file shrank while it was being read; only the 4 bytes it still had are archived"}));
    // Only the two archived entries count as done.
    EXPECT_EQ(w.progress.done_entries.load(), 2u);

    // The temporary path is taken before commit consumes the volume set, to check afterwards that
    // it is gone.
    const fs::path tar = written->volume_set().temp_path;
    auto committed = commit_output(std::move(written->volume_set()), false);
    ASSERT_TRUE(committed);
    auto catalog = list_archive(committed->path, {});
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->entries.size(), 2u);
    // Entries keep the input order, with the vanished ones left out.
    EXPECT_EQ(catalog->entries[0].path, "grown.txt");
    EXPECT_EQ(catalog->entries[0].size, 3u);
    EXPECT_EQ(catalog->entries[1].path, "big-now-small.bin");
    EXPECT_EQ(catalog->entries[1].size, 4u);
    EXPECT_FALSE(fs::exists(tar));
}

TEST(TarWriter, CancellationAndFailureLeaveNothingBehind) {
    TempDir dir;
    write_file(dir / "in" / "a.bin", testing::pseudo_random_bytes(200000, 5));

    // Cancelled while paused: honoured without waiting for the pause to end.
    for (const auto& f : kFormats) {
        ProgressContext progress;
        // Paused and already cancelled before the writer starts: each format must return Cancelled
        // instead of waiting for the pause to end.
        progress.paused = true;
        progress.cancel();
        auto r = create({dir / "in"}, dir / "out" / (std::string("c.") + f.ext), f.format,
                        CompressionLevel::normal(), &progress);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ArchiveError::Kind::Cancelled)) << r.error().message();
    }
    // No archive, partial volume or temporary file is left in out for any format.
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // A volume that cannot be created (a file appeared under its name after
    // the name was chosen) stops the writer, which names the file in the
    // way; discarding deletes the volume written before it only.
    DirectWrite w;
    write_file(w.dir / "src" / "a.bin", testing::pseudo_random_bytes(200000, 5));
    // With 65536-byte volumes and 200000 bytes of input, the writer needs a second volume, whose
    // name this file already holds.
    write_file(w.dir / "out.tar.002", "someone else's");
    auto r = w.run({w.file("a.bin", 200000)}, ArchiveFormat::Tar, 65536);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.io_error().kind, IoErrorKind::AlreadyExists);
    // The error text names the path that already exists.
    EXPECT_EQ(r.error().error.io_error().text, (w.dir / "out.tar.002").string() + " already exists");
    // Discarding removes the first volume the writer made but leaves the foreign file untouched.
    discard_output(std::move(r.error().volumes));
    EXPECT_FALSE(fs::exists(w.dir / "out.tar.001"));
    EXPECT_EQ(read_file(w.dir / "out.tar.002"), "someone else's");
}

TEST(TarWriter, OtherFormatsAreRefusedBeforeAnythingIsWritten) {
    DirectWrite w;
    // Gz is not a TAR format, so even an empty input list is refused.
    auto r = w.run({}, ArchiveFormat::Gz);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().error.is(ArchiveError::Kind::ReadOnlyFormat));
    // The volume set comes back inside the error and is discarded so nothing stays on disk.
    discard_output(std::move(r.error().volumes));
}

}  // namespace
}  // namespace varmo
