// Tests of the archive catalog: ZIP archives made by Info-ZIP, 7zz and python3
// zipfile (patched where no tool writes the case), TAR archives made by
// python3 tarfile and bsdtar under every compressor, single-stream files made
// by the compressors themselves, split sets made by 7zz -v, and cut archives.
#include "varmo/catalog.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "formats/format.h"
#include "varmo/detect.h"
#include "varmo/extract/test_archive.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// Runs a python3 script in `dir`; fails the test when it fails.
void python(const TempDir& dir, const std::string& script) {
    // The script is written to make.py and run with dir as the working directory, so the archives
    // it names by relative path land in dir; a failed ASSERT here only leaves this helper, not the
    // calling test.
    const fs::path file = dir / "make.py";
    write_file(file, script);
    auto r = run_command("python3 " + shell_quote(file.string()), dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// Fails with the command and its output, so a wrong flag or a tool's complaint shows in the test
// log.
void shell(const std::string& command, const fs::path& cwd = {}) {
    auto r = run_command(command, cwd);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

// A non-fatal check: on failure the test goes on with an empty catalog, so later checks fail on
// its fields instead of reading an error as a value.
ArchiveCatalog list_ok(const fs::path& path, const OpenOptions& options = {}) {
    auto catalog = list_archive(path, options);
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().message());
    return catalog ? std::move(*catalog) : ArchiveCatalog{};
}

// The first entry whose path equals the text exactly, returned as a copy.
std::optional<CatalogEntry> find_entry(const ArchiveCatalog& c, std::string_view path) {
    auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const CatalogEntry& e) { return e.path == path; });
    return it == c.entries.end() ? std::nullopt : std::optional<CatalogEntry>(*it);
}

// Paths in the catalog's own order, which the tests compare against the order the tools wrote.
std::vector<std::string> paths_of(const ArchiveCatalog& c) {
    std::vector<std::string> out;
    for (const auto& e : c.entries) out.push_back(e.path);
    return out;
}

// Shortens the file in place to `size` bytes, giving an archive cut partway through.
void cut_file(const fs::path& p, std::uintmax_t size) { fs::resize_file(p, size); }

// ---------------------------------------------------------------------------
// ZIP
// ---------------------------------------------------------------------------

TEST(CatalogZip, MethodTexts) {
    // One row per call of zip_method_text: the header method, whether an AES extra field is
    // present, the method inside it, the encryption flag, and the expected text.
    struct Case {
        std::uint16_t method;
        bool aes;
        std::uint16_t aes_method;
        bool encrypted;
        const char* text;
    };
    // Method 99 is read through its AES field (inner 8 gives Deflate AES, inner 93 Zstandard AES)
    // and without one stays Method 99; ZipCrypto is added to named methods only, so encrypted 77
    // is just Method 77.
    const Case cases[] = {
        {0, false, 0, false, "Store"},         {1, false, 0, false, "Shrink"},
        {6, false, 0, false, "Implode"},       {8, false, 0, false, "Deflate"},
        {9, false, 0, false, "Deflate64"},     {12, false, 0, false, "BZip2"},
        {14, false, 0, false, "LZMA"},         {93, false, 0, false, "Zstandard"},
        {95, false, 0, false, "XZ"},           {96, false, 0, false, "JPEG"},
        {97, false, 0, false, "WavPack"},      {98, false, 0, false, "PPMd"},
        {99, true, 8, true, "Deflate AES"},    {0, false, 0, true, "Store ZipCrypto"},
        {99, false, 0, false, "Method 99"},    {77, false, 0, true, "Method 77"},
        {99, true, 77, true, "Method 77"},     {12, false, 0, true, "BZip2 ZipCrypto"},
        {99, true, 93, false, "Zstandard AES"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zip_method_text(c.method, c.aes, c.aes_method, c.encrypted), c.text)
            << c.method << " aes=" << c.aes << " inner=" << c.aes_method << " enc=" << c.encrypted;
    }
}

TEST(CatalogZip, InfoZipArchiveWithFolderAndZipCrypto) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    // 1000 bytes here plus 3 in b.bin give the total_size of 1003 checked below.
    write_file(dir / "in/docs/a.txt", std::string(1000, 'a'));
    write_file(dir / "in/b.bin", "bbb");
    // Stored (-0) with a password, so each file uses ZipCrypto and its packed size is the data
    // plus the encryption header.
    shell("zip -q -r -0 -P secret ../store.zip docs b.bin", dir / "in");
    const auto size = fs::file_size(dir / "store.zip");

    ArchiveCatalog c = list_ok(dir / "store.zip");
    EXPECT_EQ(c.format, ArchiveFormat::Zip);
    EXPECT_EQ(c.path, dir / "store.zip");
    EXPECT_EQ(c.volumes, std::vector<fs::path>{dir / "store.zip"});
    EXPECT_EQ(c.archive_size, size);
    EXPECT_EQ(c.total_size, 1003u);
    EXPECT_TRUE(c.encrypted);
    EXPECT_FALSE(c.header_encrypted);
    EXPECT_FALSE(c.solid);
    EXPECT_FALSE(c.truncated);
    EXPECT_TRUE(c.warnings.empty());
    // The folder comes before its file, and the list follows the order the names were given to
    // zip.
    ASSERT_EQ(paths_of(c), (std::vector<std::string>{"docs", "docs/a.txt", "b.bin"}));

    const CatalogEntry& folder = c.entries[0];
    EXPECT_TRUE(folder.is_dir);
    EXPECT_FALSE(folder.crc) << "folders carry no CRC";
    EXPECT_EQ(folder.index, 0u);

    const CatalogEntry& file = c.entries[1];
    EXPECT_EQ(file.index, 1u);
    EXPECT_EQ(file.method, "Store ZipCrypto");
    EXPECT_TRUE(file.encrypted);
    EXPECT_EQ(file.size, 1000u);
    EXPECT_EQ(file.packed, 1012u) << "stored data plus the 12-byte ZipCrypto header";
    ASSERT_TRUE(file.crc);
    EXPECT_TRUE(file.modified);
}

TEST(CatalogZip, WinZipAesFrom7zz) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "a.txt", std::string(5000, 'x'));
    // AES-256 over the default method, so the entry reads Deflate AES and the whole archive is
    // marked encrypted.
    shell("7zz a -tzip -psecret -mem=AES256 aes.zip a.txt >/dev/null", dir.path());
    ArchiveCatalog c = list_ok(dir / "aes.zip");
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].method, "Deflate AES");
    EXPECT_TRUE(c.entries[0].encrypted);
    EXPECT_TRUE(c.encrypted);
}

// A stored archive from python3 zipfile (no extended time fields, so entries
// carry DOS times), with the comment and UTF-8 names it writes.
void make_plain_zip(const TempDir& dir) {
    // Entry i holds 100 × (i + 1) bytes: 100, 200 and 300, which give the total_size of 600.
    python(dir, R"(
import zipfile
with zipfile.ZipFile('plain.zip', 'w') as z:
    z.comment = b'made for the catalog'
    for i, name in enumerate(['one.txt', 'two.txt', 'three.txt']):
        info = zipfile.ZipInfo(name, date_time=(2021, 6, 15, 13, 45, 30))
        z.writestr(info, 'x' * (100 * (i + 1)))
)");
}

// Patches every central and local header of a ZIP file.
struct HeaderPatch {
    // A field left empty keeps the bytes the archive already had.
    std::optional<std::uint16_t> method;
    std::optional<std::uint16_t> flags;
    std::optional<std::uint16_t> dos_date;
};

// Little-endian, as ZIP stores its fields: 0x0102 goes in as 0x02 then 0x01.
void put16_at(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

void patch_zip(const fs::path& p, const HeaderPatch& patch) {
    std::string bytes = read_file(p);
    // Offsets of the flags, method and DOS date fields in each header kind.
    struct Kind {
        std::string_view signature;
        std::size_t flags, method, date;
    };
    // Local headers first, then central ones; the central header carries an extra version field
    // before the flags, so its offsets sit two bytes later.
    const Kind kinds[] = {{"PK\x03\x04", 6, 8, 12}, {"PK\x01\x02", 8, 10, 14}};
    for (const Kind& k : kinds) {
        // Each search resumes just past the signature, so every header of the kind is patched, not
        // only the first.
        for (std::size_t at = bytes.find(k.signature); at != std::string::npos; at = bytes.find(k.signature, at + 4)) {
            if (patch.flags) put16_at(bytes, at + k.flags, *patch.flags);
            if (patch.method) put16_at(bytes, at + k.method, *patch.method);
            if (patch.dos_date) put16_at(bytes, at + k.date, *patch.dos_date);
        }
    }
    write_file(p, bytes);
}

TEST(CatalogZip, DosTimesCommentAndArchiveFields) {
    TempDir dir;
    make_plain_zip(dir);
    ArchiveCatalog c = list_ok(dir / "plain.zip");
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.comment, "made for the catalog");
    EXPECT_EQ(c.encoding, "UTF-8");
    EXPECT_EQ(c.total_size, 600u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.entries[i].index, i);
        EXPECT_EQ(c.entries[i].method, "Store");
        EXPECT_FALSE(c.entries[i].encrypted);
        // 2021-06-15 13:45:30 read as local time (UTC under ctest).
        EXPECT_EQ(c.entries[i].modified, 1623764730);
    }
    {
        // The DOS time is local time: in Seoul (UTC+9) it is 9 hours earlier.
        testing::ScopedTimeZone seoul("Asia/Seoul");
        ArchiveCatalog k = list_ok(dir / "plain.zip");
        ASSERT_FALSE(k.entries.empty());
        // The same bytes read in a zone nine hours ahead of UTC give 9 × 3600 = 32400 seconds
        // less.
        EXPECT_EQ(k.entries[0].modified, 1623764730 - 9 * 3600);
    }
}

TEST(CatalogZip, MethodsOutsideTheTableAndInvalidDates) {
    TempDir dir;
    make_plain_zip(dir);
    fs::copy_file(dir / "plain.zip", dir / "m99.zip");
    // Method 99 with no AES extra field leaves no inner method to name, and the archive is not
    // marked encrypted.
    patch_zip(dir / "m99.zip", {.method = 99, .flags = std::nullopt, .dos_date = 0});  // month 0: no valid date
    ArchiveCatalog c = list_ok(dir / "m99.zip");
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[0].method, "Method 99") << "method 99 without an AES field";
    EXPECT_FALSE(c.entries[0].modified);
    EXPECT_FALSE(c.encrypted);

    fs::copy_file(dir / "plain.zip", dir / "m77.zip");
    // Flag bit 0 is the ZIP encryption bit: each entry and the archive report encrypted while the
    // method stays unnamed.
    patch_zip(dir / "m77.zip", {.method = 77, .flags = 1, .dos_date = std::nullopt});
    c = list_ok(dir / "m77.zip");
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[0].method, "Method 77") << "no suffix on an unnamed method";
    EXPECT_TRUE(c.entries[0].encrypted);
    EXPECT_TRUE(c.encrypted);
}

TEST(CatalogZip, RecoveredArchiveIsTruncatedWithItsWarning) {
    TempDir dir;
    make_plain_zip(dir);
    std::string bytes = read_file(dir / "plain.zip");
    // The first central header starts the directory; everything from it on, end record included,
    // is cut away, leaving only local headers and data.
    const std::size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    write_file(dir / "cut.zip", bytes.substr(0, central));  // no directory, no end record

    ArchiveCatalog c = list_ok(dir / "cut.zip");
    EXPECT_TRUE(c.truncated);
    // Recovery from local headers must be flagged truncated, with exactly this one warning.
    EXPECT_EQ(c.warnings,
              std::vector<std::string>{"the archive is incomplete; entries were recovered from local headers"});
    EXPECT_EQ(paths_of(c), (std::vector<std::string>{"one.txt", "two.txt", "three.txt"}));
}

TEST(CatalogZip, SplitSetFrom7zzSumsItsVolumes) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "in/data.bin", testing::pseudo_random_bytes(20000, 7));
    write_file(dir / "in/small.txt", "hello");
    // Stored (-mx=0) random data split into volumes set.zip.001 onward.
    shell("7zz a -tzip -mx=0 -v8k ../set.zip data.bin small.txt >/dev/null", dir / "in");
    std::vector<fs::path> volumes;
    std::uint64_t total = 0;
    // Counts volumes from 001 up to the first missing number and sums their sizes for
    // archive_size.
    for (int n = 1; fs::exists(dir / fmt::format("set.zip.{:03}", n)); ++n) {
        volumes.push_back(dir / fmt::format("set.zip.{:03}", n));
        total += fs::file_size(volumes.back());
    }
    // At least three volumes, so that volumes[1] is a middle one, neither first nor last.
    ASSERT_GE(volumes.size(), 3u);

    // Any volume names the set.
    ArchiveCatalog c = list_ok(volumes[1]);
    EXPECT_EQ(c.volumes, volumes);
    EXPECT_EQ(c.path, volumes.front());
    EXPECT_EQ(c.archive_size, total);
    EXPECT_EQ(paths_of(c), (std::vector<std::string>{"data.bin", "small.txt"}));
    // 20000 random bytes plus the 5 of hello.
    EXPECT_EQ(c.total_size, 20005u);
    EXPECT_FALSE(c.truncated);
}

// ---------------------------------------------------------------------------
// TAR family
// ---------------------------------------------------------------------------

struct Compressor {
    const char* tool;
    const char* command;  // stdin -> stdout; empty for plain tar
    const char* suffix;
    ArchiveFormat format;
    // The method text the catalog gives every regular entry of this kind.
    const char* method;
};

// Small blocks (bzip2 -1, lz4 -B4), so that a cut file still holds whole
// blocks before the cut.
const Compressor kTarKinds[] = {
    {"tar", "", ".tar", ArchiveFormat::Tar, "TAR"},
    {"gzip", "gzip -c", ".tar.gz", ArchiveFormat::TarGz, "TAR.GZ"},
    {"bzip2", "bzip2 -c -1", ".tar.bz2", ArchiveFormat::TarBz2, "TAR.BZ2"},
    {"xz", "xz -c", ".tar.xz", ArchiveFormat::TarXz, "TAR.XZ"},
    {"zstd", "zstd -q -c", ".tar.zst", ArchiveFormat::TarZst, "TAR.ZST"},
    {"lz4", "lz4 -q -c -B4", ".tar.lz4", ArchiveFormat::TarLz4, "TAR.LZ4"},
};

// Plain tar is copied under the new name, overwriting any earlier copy; other kinds pipe the tar
// through the compressor's command into stem plus suffix.
fs::path compress_tar(const TempDir& dir, const fs::path& tar, const Compressor& k, const std::string& stem) {
    fs::path out = dir / (stem + k.suffix);
    if (k.command[0] == '\0') {
        fs::copy_file(tar, out, fs::copy_options::overwrite_existing);
    } else {
        shell(fmt::format("{} < {} > {}", k.command, shell_quote(tar.string()), shell_quote(out.string())));
    }
    return out;
}

// A tar made by python3 tarfile in `format_name` (GNU_FORMAT, PAX_FORMAT,
// USTAR_FORMAT): a folder, two files, a symbolic and a hard link, fixed times.
void make_python_tar(const TempDir& dir, const std::string& name, const std::string& format_name,
                     bool global_header = false) {
    // The pax_headers argument goes in as a format argument, not in the template, since literal
    // braces in the template would be read as fmt fields.
    python(dir, fmt::format(R"(
import io, tarfile
def add(t, name, kind=tarfile.REGTYPE, data=b'', link=''):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mtime = 1600000000
    info.size = len(data)
    info.linkname = link
    t.addfile(info, io.BytesIO(data) if data else None)
with tarfile.open('{}', 'w', format=tarfile.{}{}) as t:
    add(t, 'dir', tarfile.DIRTYPE)
    add(t, 'dir/file.txt', data=b'hello world')
    add(t, 'dir/' + 'long-' * 30 + 'name.bin', data=b'x' * 3000)
    add(t, 'sym', tarfile.SYMTYPE, link='dir/file.txt')
    add(t, 'hard', tarfile.LNKTYPE, link='dir/file.txt')
)",
                            name, format_name, global_header ? ", pax_headers={'comment': 'global'}" : ""));
}

// Mirrors the script's 'dir/' + 'long-' * 30 + 'name.bin': 4 + 150 + 8 = 162 characters, longer
// than the 100-byte name field of a tar header.
const std::string kLongName = "dir/" + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "long-";
    return s;
}() + "name.bin";

TEST(CatalogTar, EveryCompressorWithPythonGnuTar) {
    TempDir dir;
    make_python_tar(dir, "gnu.tar", "GNU_FORMAT");
    for (const Compressor& k : kTarKinds) {
        SCOPED_TRACE(k.suffix);
        // A compressor that is not installed is passed over, and the others are still tested.
        if (!testing::have_tool(k.tool)) continue;
        fs::path archive = compress_tar(dir, dir / "gnu.tar", k, "listed");
        ArchiveCatalog c = list_ok(archive);
        EXPECT_EQ(c.format, k.format);
        // Any compressed tar counts as solid; a plain tar does not.
        EXPECT_EQ(c.solid, k.format != ArchiveFormat::Tar);
        EXPECT_FALSE(c.truncated);
        EXPECT_TRUE(c.warnings.empty());
        EXPECT_EQ(c.encoding, "UTF-8");  // as for ZIP: no legacy name
        EXPECT_FALSE(c.encrypted);
        EXPECT_EQ(c.archive_size, fs::file_size(archive));
        ASSERT_EQ(paths_of(c), (std::vector<std::string>{"dir", "dir/file.txt", kLongName, "sym", "hard"}));
        EXPECT_TRUE(c.entries[0].is_dir);
        EXPECT_EQ(c.entries[0].method, k.method);
        EXPECT_EQ(c.entries[1].method, k.method);
        EXPECT_EQ(c.entries[1].size, 11u);
        // Tar entries list no packed size and no CRC, only the unpacked size and the time the
        // script set.
        EXPECT_EQ(c.entries[1].packed, 0u);
        EXPECT_FALSE(c.entries[1].crc);
        EXPECT_EQ(c.entries[1].modified, 1600000000);
        EXPECT_EQ(c.entries[2].size, 3000u);
        // Symbolic and hard links both read Link instead of the archive's method.
        EXPECT_EQ(c.entries[3].method, "Link");
        EXPECT_EQ(c.entries[4].method, "Link");
        // 11 bytes of hello world plus 3000; the folder and the links add nothing.
        EXPECT_EQ(c.total_size, 3011u);
    }
}

TEST(CatalogTar, PaxAndUstarFormatsAndGlobalHeaderNumbering) {
    TempDir dir;
    make_python_tar(dir, "pax.tar", "PAX_FORMAT", /*global_header=*/true);
    ArchiveCatalog c = list_ok(dir / "pax.tar");
    ASSERT_EQ(paths_of(c), (std::vector<std::string>{"dir", "dir/file.txt", kLongName, "sym", "hard"}));
    // The global header takes number 0 without being listed.
    EXPECT_EQ(c.entries[0].index, 1u);
    // Every listed index is one more than its position: the fifth entry is number 5.
    EXPECT_EQ(c.entries[4].index, 5u);

    // ustar splits the long name into prefix and name.
    python(dir, R"(
import io, tarfile
with tarfile.open('ustar.tar', 'w', format=tarfile.USTAR_FORMAT) as t:
    info = tarfile.TarInfo('a/' + 'b' * 90 + '/c.txt')
    info.size = 3
    t.addfile(info, io.BytesIO(b'abc'))
)");
    // The catalog must give the whole path back as one name.
    c = list_ok(dir / "ustar.tar");
    EXPECT_EQ(paths_of(c), std::vector<std::string>{"a/" + std::string(90, 'b') + "/c.txt"});
}

TEST(CatalogTar, BsdtarArchives) {
    VARMO_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    write_file(dir / "in/top/a.txt", "aaaa");
    write_file(dir / "in/top/b.txt", "bb");
    fs::create_symlink("a.txt", dir / "in/top/link");
    shell("bsdtar -czf ../b.tgz top", dir / "in");
    ArchiveCatalog c = list_ok(dir / "b.tgz");
    EXPECT_EQ(c.format, ArchiveFormat::TarGz);
    // The paths are sorted, so the check does not depend on the order bsdtar walked the folder.
    std::vector<std::string> paths = paths_of(c);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"top", "top/a.txt", "top/b.txt", "top/link"}));
    ASSERT_TRUE(find_entry(c, "top/link"));
    EXPECT_EQ(find_entry(c, "top/link")->method, "Link");
    EXPECT_EQ(find_entry(c, "top/a.txt")->method, "TAR.GZ");
}

TEST(CatalogTar, CutArchiveListsTheEntriesBeforeTheCut) {
    TempDir dir;
    // Eight entries of 100000 random bytes each, fixed by the seed so every run builds the same
    // archive.
    python(dir, R"(
import io, random, tarfile
rnd = random.Random(5)
with tarfile.open('big.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    for i in range(8):
        data = rnd.randbytes(100000)
        info = tarfile.TarInfo('f%d.bin' % i)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)");
    for (const Compressor& k : kTarKinds) {
        SCOPED_TRACE(k.suffix);
        if (!testing::have_tool(k.tool)) continue;
        fs::path archive = compress_tar(dir, dir / "big.tar", k, "cut");
        // Cut at half the compressed size, which lands inside the data of the middle entries.
        cut_file(archive, fs::file_size(archive) / 2);
        ArchiveCatalog c = list_ok(archive);
        EXPECT_EQ(c.format, k.format);
        EXPECT_TRUE(c.truncated);
        // Exactly one warning, whatever the compressor; only its opening words are fixed below.
        ASSERT_EQ(c.warnings.size(), 1u);
        EXPECT_TRUE(c.warnings[0].starts_with("the archive is damaged")) << c.warnings[0];
        // Random data does not compress: half the file holds about four entries.
        EXPECT_GE(c.entries.size(), 3u);
        EXPECT_LE(c.entries.size(), 5u);
        // Whatever the count, the entries kept are the first ones, in order: f0.bin, f1.bin and so
        // on.
        for (std::size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(c.entries[i].path, fmt::format("f{}.bin", i));
    }
}

TEST(CatalogTar, SplitTarFrom7zz) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "in/data.bin", testing::pseudo_random_bytes(30000, 3));
    // 30000 random bytes in volumes of 10k give at least three volumes, set.tar.001 onward.
    shell("7zz a -ttar -v10k ../set.tar data.bin >/dev/null", dir / "in");
    ASSERT_TRUE(fs::exists(dir / "set.tar.003"));
    std::uint64_t total = 0;
    std::size_t count = 0;
    // count and total follow the volumes found from 001 until the first missing number.
    for (int n = 1; fs::exists(dir / fmt::format("set.tar.{:03}", n)); ++n, ++count)
        total += fs::file_size(dir / fmt::format("set.tar.{:03}", n));
    ArchiveCatalog c = list_ok(dir / "set.tar.001");
    EXPECT_EQ(c.format, ArchiveFormat::Tar);
    EXPECT_EQ(c.volumes.size(), count);
    EXPECT_EQ(c.archive_size, total);
    EXPECT_EQ(paths_of(c), std::vector<std::string>{"data.bin"});
    EXPECT_FALSE(c.truncated);
}

// Hangul names stored as EUC-KR bytes, as a Korean Windows tool writes them:
// GNU format (PAX would store UTF-8).
TEST(CatalogTar, EucKrNamesAreDetectedOrFollowTheLabel) {
    TempDir dir;
    python(dir, R"(
import io, tarfile
names = ['문서/보고서.txt', '문서/사진 모음/여름 휴가.jpg', '음악/노래 목록.txt', '문서/' + '아주 긴 이름의 파일' * 6 + '.txt']
with tarfile.open('korean.tar', 'w', format=tarfile.GNU_FORMAT, encoding='euc-kr') as t:
    for n in names:
        info = tarfile.TarInfo(n)
        info.size = 4
        t.addfile(info, io.BytesIO(b'data'))
)");
    // The last name repeats its part six times, well over 100 bytes in EUC-KR, so it goes through
    // the GNU long-name record.
    const std::vector<std::string> expected = {"문서/보고서.txt", "문서/사진 모음/여름 휴가.jpg", "음악/노래 목록.txt",
                                               "문서/" + [] {
                                                   std::string s;
                                                   for (int i = 0; i < 6; ++i) s += "아주 긴 이름의 파일";
                                                   return s;
                                               }() + ".txt"};
    shell("xz -c korean.tar > korean.tar.xz", dir.path());
    // Each archive is listed twice, once with the encoding left to detection and once labelled
    // euc-kr; both must give the same Hangul names.
    for (const char* name : {"korean.tar", "korean.tar.xz"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(paths_of(list_ok(dir / name)), expected);
        OpenOptions options;
        options.encoding = "euc-kr";
        EXPECT_EQ(paths_of(list_ok(dir / name, options)), expected);
    }
}

// ---------------------------------------------------------------------------
// Single streams
// ---------------------------------------------------------------------------

TEST(CatalogSingleStream, GzWithoutStoredNameUsesTheFileNameAndTrailerSize) {
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    write_file(dir / "notes.txt", testing::pseudo_random_bytes(3000, 1, /*text=*/true));
    // -n stores no name and no time, so the entry is named from the file name without .gz and
    // dated from the file.
    shell("gzip -n -c notes.txt > notes.txt.gz", dir.path());
    const fs::path gz = dir / "notes.txt.gz";
    // Sets the gz file's modification time to 1500000000 seconds after the epoch, the value the
    // entry must report.
    fs::last_write_time(gz, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1500000000))));

    ArchiveCatalog c = list_ok(gz);
    EXPECT_EQ(c.format, ArchiveFormat::Gz);
    ASSERT_EQ(c.entries.size(), 1u);
    const CatalogEntry& e = c.entries[0];
    EXPECT_EQ(e.path, "notes.txt");
    EXPECT_EQ(e.method, "GZ");
    EXPECT_EQ(e.index, 0u);
    EXPECT_EQ(e.size, 3000u) << "from the gzip trailer";
    // A single stream's packed size is the whole file.
    EXPECT_EQ(e.packed, fs::file_size(gz));
    EXPECT_EQ(e.modified, 1500000000);
    EXPECT_FALSE(e.crc);
    EXPECT_FALSE(e.is_dir);
    EXPECT_EQ(c.total_size, 3000u);
    EXPECT_EQ(c.archive_size, fs::file_size(gz));
    EXPECT_FALSE(c.solid || c.encrypted || c.truncated || c.header_encrypted);
    EXPECT_TRUE(c.warnings.empty());
}

// Tape and block devices leave zero padding after a gz file, which hides
// or moves its size field at the end: the size is still the one the stream
// holds, also when the padding is a byte or two and the field's own zero
// bytes cannot tell it. A stream of several members whose end may be
// padding is measured whole.
TEST(CatalogSingleStream, GzFollowedByZeroPaddingListsItsSize) {
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    write_file(dir / "a.txt", testing::pseudo_random_bytes(3000, 1, /*text=*/true));
    write_file(dir / "b.bin", testing::pseudo_random_bytes(70000, 2));
    write_file(dir / "mb.bin", testing::pseudo_random_bytes(1000000, 3));
    write_file(dir / "mt.txt", testing::pseudo_random_bytes(1000000, 4, /*text=*/true));
    write_file(dir / "empty", "");
    // ${f%.*} drops the extension, so a.txt gives a.gz and empty gives empty.gz; ab.gz is two
    // members, a.gz then b.gz.
    shell("for f in a.txt b.bin mb.bin mt.txt empty; do gzip -n -c $f > ${f%.*}.gz; done && cat a.gz b.gz > ab.gz",
          dir.path());
    struct Case {
        const char* gz;
        std::size_t padding;
        std::uint64_t size;
    };
    // ab.gz must list 3000 + 70000 = 73000 bytes, the sum of both members, not the 70000 held in
    // its last trailer.
    const Case cases[] = {
        {"a.gz", 0, 3000},      {"a.gz", 512, 3000},     {"a.gz", 4096, 3000},   {"a.gz", 1, 3000},
        {"b.gz", 10240, 70000}, {"b.gz", 2, 70000},      {"mb.gz", 0, 1000000},  {"mb.gz", 1, 1000000},
        {"mb.gz", 2, 1000000},  {"mt.gz", 0, 1000000},   {"mt.gz", 1, 1000000},  {"mt.gz", 2, 1000000},
        {"mt.gz", 3, 1000000},  {"empty.gz", 0, 0},      {"empty.gz", 512, 0},   {"ab.gz", 0, 73000},
        {"ab.gz", 4096, 73000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} + {} zeros", c.gz, c.padding));
        const fs::path padded = dir / "padded.gz";
        write_file(padded, read_file(dir / c.gz) + std::string(c.padding, '\0'));
        ArchiveCatalog listed = list_ok(padded);
        ASSERT_EQ(listed.entries.size(), 1u);
        EXPECT_EQ(listed.entries[0].size, c.size);
        // The packed size takes in the padding, as it counts the whole file.
        EXPECT_EQ(listed.entries[0].packed, fs::file_size(padded));
        EXPECT_TRUE(listed.warnings.empty());
    }
}

// A gz file damaged before an intact trailer cannot be measured by
// decoding: its size field is listed, as the trailer holds it, and testing
// says the damage.
TEST(CatalogSingleStream, DamagedGzListsItsSizeField) {
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    write_file(dir / "t.txt", testing::pseudo_random_bytes(23893, 5, /*text=*/true));
    write_file(dir / "r.bin", testing::pseudo_random_bytes(70000, 6));
    shell("gzip -n -c t.txt > t.gz && gzip -n -c r.bin > r.gz && cat t.gz r.gz > tr.gz", dir.path());
    const std::pair<const char*, std::uint64_t> cases[] = {{"t.gz", 23893}, {"r.gz", 70000}, {"tr.gz", 70000}};
    for (const auto& [name, field] : cases) {
        SCOPED_TRACE(name);
        std::string bytes = read_file(dir / name);
        // XOR with 0x55 flips bits of the middle byte, inside the compressed data and away from
        // the trailer.
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
        const fs::path damaged = dir / "damaged.gz";
        write_file(damaged, bytes);
        ArchiveCatalog listed = list_ok(damaged);
        ASSERT_EQ(listed.entries.size(), 1u);
        // For tr.gz the listed size is 70000, the field of its last trailer, not 23893 + 70000.
        EXPECT_EQ(listed.entries[0].size, field);
        EXPECT_EQ(listed.total_size, field);
        // The same damaged file is then detected and tested, to show the damage the listing does
        // not.
        auto archive = detect_archive(damaged);
        ASSERT_TRUE(archive);
        auto progress = ProgressContext::create();
        // Testing still succeeds as a call and reports the damage as issues.
        auto tested = test_archive(*archive, {}, progress);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_FALSE(tested->issues.empty());
    }
}

TEST(CatalogSingleStream, EveryCompressorListsOneEntry) {
    struct Kind {
        const char* tool;
        const char* command;
        const char* suffix;
        ArchiveFormat format;
        const char* method;
    };
    const Kind kinds[] = {
        {"gzip", "gzip -n -c", ".gz", ArchiveFormat::Gz, "GZ"},
        {"bzip2", "bzip2 -c", ".bz2", ArchiveFormat::Bz2, "BZ2"},
        {"xz", "xz -c", ".xz", ArchiveFormat::Xz, "XZ"},
        {"zstd", "zstd -q -c", ".zst", ArchiveFormat::Zst, "ZST"},
        {"lz4", "lz4 -q -c", ".lz4", ArchiveFormat::Lz4, "LZ4"},
        {"lzma", "lzma -c", ".lzma", ArchiveFormat::Lzma, "LZMA"},
    };
    TempDir dir;
    write_file(dir / "payload.txt", testing::pseudo_random_bytes(5000, 2, /*text=*/true));
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.suffix);
        if (!testing::have_tool(k.tool)) continue;
        // Mixed-case name: the entry keeps the case of the file name and loses only the compressor
        // suffix.
        const fs::path out = dir / (std::string("Payload.Txt") + k.suffix);
        shell(fmt::format("{} < payload.txt > {}", k.command, shell_quote(out.string())), dir.path());
        ArchiveCatalog c = list_ok(out);
        EXPECT_EQ(c.format, k.format);
        ASSERT_EQ(c.entries.size(), 1u);
        EXPECT_EQ(c.entries[0].path, "Payload.Txt");
        EXPECT_EQ(c.entries[0].method, k.method);
        // Only gzip stores the size in a fixed place.
        EXPECT_EQ(c.entries[0].size, k.format == ArchiveFormat::Gz ? 5000u : 0u);
        EXPECT_EQ(c.entries[0].packed, fs::file_size(out));
    }
}

TEST(CatalogSingleStream, SplitGzSumsItsVolumesAndIsNamedFromTheGivenPath) {
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    write_file(dir / "x", testing::pseudo_random_bytes(9000, 4));
    // The 9000 random bytes compress to more than 8000, so 4000-byte pieces make three volumes,
    // x.gz.001 to x.gz.003.
    shell("gzip -n -c x > whole.gz && split -b 4000 -a 3 --numeric-suffixes=1 whole.gz x.gz.", dir.path());
    ArchiveCatalog c = list_ok(dir / "x.gz.001");
    EXPECT_EQ(c.format, ArchiveFormat::Gz);
    ASSERT_EQ(c.volumes.size(), 3u);
    ASSERT_EQ(c.entries.size(), 1u);
    // The name is built from the given path with .out added, not from whole.gz.
    EXPECT_EQ(c.entries[0].path, "x.gz.001.out");
    EXPECT_EQ(c.entries[0].size, 9000u) << "the trailer is in the last volume";
    // Packed and archive sizes both equal whole.gz, the sum of the three pieces.
    EXPECT_EQ(c.entries[0].packed, fs::file_size(dir / "whole.gz"));
    EXPECT_EQ(c.archive_size, fs::file_size(dir / "whole.gz"));
}

TEST(CatalogSingleStream, MissingFileIsAnError) {
    TempDir dir;
    // A hand-built detection result, so build_catalog meets the missing file itself instead of
    // detection refusing first.
    DetectedArchive a;
    a.path = dir / "gone.xz";
    a.volumes = {a.path};
    a.format = ArchiveFormat::Xz;
    auto c = build_catalog(a, {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ArchiveError::Kind::Io);
    EXPECT_EQ(c.error().code(), "not-found");
}

// ---------------------------------------------------------------------------
// Formats without a reader, and detection errors
// ---------------------------------------------------------------------------

// The catalog keeps its entries in rows over one path text and a table of
// methods; every field must come back as it was given, whatever else the
// neighbours hold, also after the list is cut, grown or re-numbered.
TEST(Catalog, EntriesComeBackAsTheyWereAdded) {
    // A 5000-character path and a method text longer than short-string room stress the shared text
    // storage.
    const std::string long_path(5000, 'p');
    // Rows cover empty fields, extreme times, all-ones CRC and sizes, a repeated method text and
    // an absent CRC, so no field can borrow a neighbour's value.
    const std::vector<CatalogEntry> given = {
        CatalogEntry{std::nullopt, "", "", std::nullopt, 0, 0, 0, false, false},
        CatalogEntry{-62135596800, "dir", "Store", 0u, 1, 0, 0, true, false},
        CatalogEntry{253402300799, "dir/caf\xc3\xa9.txt", "LZMA2:24 BCJ", 0xFFFFFFFFu, 7, ~0ull, ~0ull, false, true},
        CatalogEntry{0, long_path, "Store", 0x12345678u, 3, 12, 10, false, false},
        CatalogEntry{5, "x", "a method text longer than the short-string room", std::nullopt, 9, 1, 1, false, true},
        CatalogEntry{5, "y", "LZMA2:24 BCJ", 0u, 10, 2, 2, false, false},
    };
    CatalogEntries entries;
    for (const CatalogEntry& e : given) entries.push_back(e);
    ASSERT_EQ(entries.size(), given.size());
    for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(entries[i], given[i]) << i;
    // to_vector, iterators, indexing and construction from the vector must all agree with the
    // input.
    EXPECT_EQ(entries.to_vector(), given);
    EXPECT_EQ(std::vector<CatalogEntry>(entries.begin(), entries.end()), given);
    EXPECT_EQ(entries.end() - entries.begin(), static_cast<std::ptrdiff_t>(given.size()));
    EXPECT_EQ(*(entries.begin() + 3), given[3]);
    EXPECT_EQ(entries.back(), given.back());
    EXPECT_EQ(CatalogEntries(given), entries);

    // Cut, then added to: the new entry's path is its own.
    entries.resize(3);
    EXPECT_EQ(entries.to_vector(), std::vector<CatalogEntry>(given.begin(), given.begin() + 3));
    entries.push_back(given[4]);
    EXPECT_EQ(entries[3], given[4]);
    // Growing fills with default-constructed entries; set_index changes only the index of one row.
    entries.resize(5);
    EXPECT_EQ(entries[4], CatalogEntry{});
    entries.set_index(4, 42);
    EXPECT_EQ(entries[4].index, 42u);
    EXPECT_FALSE(entries == CatalogEntries(given));
    // After clear, a push must start from empty storage: front() is the new entry alone.
    entries.clear();
    EXPECT_TRUE(entries.empty());
    entries.push_back(given[2]);
    EXPECT_EQ(entries.front(), given[2]);
}

TEST(Catalog, FormatsWithoutAReaderAreRefusedByName) {
    std::size_t empty = 0;
    for (std::size_t i = 0; i < kArchiveFormatCount; ++i) {
        const auto f = static_cast<ArchiveFormat>(i);
        // The refusal is checked for every format, including those that have a reader.
        const ArchiveError e = cannot_list_yet(f);
        // Each refusal is of kind UnsupportedMethod and names the format by its key.
        EXPECT_EQ(e.kind(), ArchiveError::Kind::UnsupportedMethod);
        EXPECT_NE(e.message().find(std::string(format_key(f)) + " archives cannot be listed yet"), std::string::npos)
            << e.message();
        // Only formats whose handler has no build_catalog are sent through build_catalog, which
        // must return the same refusal.
        if (format_handler(f).build_catalog) continue;
        ++empty;
        DetectedArchive a;
        a.path = "/nonexistent/archive";
        a.volumes = {a.path};
        a.format = f;
        auto c = build_catalog(a, {});
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), e);
    }
    EXPECT_EQ(empty, 0u);  // every format is listed now
}

TEST(Catalog, SevenZipArchiveFrom7zzIsListedThroughTheTable) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "a.txt", "a");
    shell("7zz a s.7z a.txt >/dev/null", dir.path());
    // A 7z archive is listed through the format table like the others.
    auto c = list_archive(dir / "s.7z", {});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->format, ArchiveFormat::SevenZip);
    ASSERT_EQ(c->entries.size(), 1u);
    EXPECT_EQ(c->entries[0].path, "a.txt");
}

TEST(Catalog, DetectionErrorsArePassedOn) {
    TempDir dir;
    // A missing path fails with not-found from detection.
    auto missing = list_archive(dir / "nothing.zip", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "not-found");

    write_file(dir / "plain.txt", "just some text, not an archive");
    // A text file is refused as an unsupported format, not listed as an empty archive.
    auto plain = list_archive(dir / "plain.txt", {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), ArchiveError::Kind::UnsupportedFormat);
}

}  // namespace
}  // namespace varmo
