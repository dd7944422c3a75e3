// Tests of TAR entry-name decoding (one encoding per archive, the second walk)
// on archives written by python3 tarfile with names given as raw bytes, and of
// the single-stream entry name on files made by gzip and on gzip headers
// edited to store names no tool writes.
#include "formats/tar/tar_names.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <set>

#include "varmo/catalog.h"
#include "varmo/detect.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// A detector that records what it is fed and answers a fixed guess.
class RecordingDetector final : public CharsetDetector {
public:
    RecordingDetector(std::string* fed, std::string guess) : fed_(fed), guess_(std::move(guess)) {}
    void feed(std::string_view bytes) override { fed_->append(bytes); }
    std::string guess() override { return guess_; }

private:
    std::string* fed_;
    std::string guess_;
};

// Writes a GNU tar whose entries have the given raw name bytes (python
// literals such as b'\xb9\xae.txt'), compressed by `compress` when given.
DetectedArchive make_tar(const TempDir& dir, const std::string& file, const std::vector<std::string>& names,
                         const std::string& compress = {}) {
    std::string list;
    for (const auto& n : names) list += n + ", ";
    const std::string script = fmt::format(R"(
import io, tarfile
with tarfile.open('plain.tar', 'w', format=tarfile.GNU_FORMAT, encoding='latin-1') as t:
    for raw in [{}]:
        info = tarfile.TarInfo(raw.decode('latin-1'))
        info.size = 2
        t.addfile(info, io.BytesIO(b'ok'))
)",
                                           list);
    write_file(dir / "make.py", script);
    auto r = run_command("python3 make.py", dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::string cmd = compress.empty() ? fmt::format("mv plain.tar {}", shell_quote(file))
                                       : fmt::format("{} < plain.tar > {} && rm plain.tar", compress, shell_quote(file));
    r = run_command(cmd, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto detected = detect_archive(dir / file);
    EXPECT_TRUE(detected);
    return detected ? *detected : DetectedArchive{};
}

// Decodes every entry's name in order with one context, as the catalog does.
std::vector<std::string> decode_all(TarNameContext& context, const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    for (const auto& r : raw) out.push_back(decode_tar_entry_name(context, r));
    return out;
}

// "보고서" (report) and "사진" (photo) in EUC-KR.
const std::string kReportEucKr = "\xba\xb8\xb0\xed\xbc\xad";
const std::string kPhotoEucKr = "\xbb\xe7\xc1\xf8";
const std::string kReportPy = "b'\\xba\\xb8\\xb0\\xed\\xbc\\xad.txt'";
const std::string kPhotoPy = "b'\\xbb\\xe7\\xc1\\xf8/\\xbb\\xe7\\xc1\\xf8.jpg'";

TEST(ChooseNameEncoding, LabelThenDetection) {
    const std::string report = kReportEucKr + ".txt";
    const std::vector<std::string_view> names = {"ascii.txt", report};
    EXPECT_EQ(choose_name_encoding(std::string_view("shift_jis"), names, NameOrigin::Unix).name(), "Shift_JIS");
    EXPECT_EQ(choose_name_encoding(std::string_view("cp437"), names, NameOrigin::Unix).name(), "IBM437");

    std::string fed;
    ScopedCharsetDetector fixed([&] { return std::make_unique<RecordingDetector>(&fed, "windows-1252"); });
    // An unknown label is as good as none; Korean names read best in CP949,
    // whatever the guess, which is not even needed.
    EXPECT_EQ(choose_name_encoding(std::string_view("no-such-label"), names, NameOrigin::Unix), NameEncoding::euc_kr());
    EXPECT_EQ(fed, "");
    const std::vector<std::string_view> utf8 = {"caf\xc3\xa9", "plain"};
    EXPECT_TRUE(choose_name_encoding(std::nullopt, utf8, NameOrigin::Unix).is_utf8());
    // Western names: Latin-1 reads as French in windows-1252, the DOS code
    // page as French in IBM437, whatever the guess.
    const std::vector<std::string_view> western = {"caf\xe9", "na\xefve"};
    EXPECT_EQ(choose_name_encoding(std::nullopt, western, NameOrigin::Unix), NameEncoding::windows_1252());
    const std::vector<std::string_view> dos = {"caf\x82", "na\x8bve"};
    EXPECT_TRUE(choose_name_encoding(std::nullopt, dos, NameOrigin::Unix).is_ibm437());
}

TEST(TarEntryNames, Utf8NamesNeverWalkTheArchive) {
    TempDir dir;
    DetectedArchive a = make_tar(dir, "u.tar", {"b'caf\\xc3\\xa9/na\\xc3\\xafve.txt'", "b'plain.txt'"});
    TarNameContext context(a, std::nullopt);
    EXPECT_EQ(decode_tar_entry_name(context, "caf\xc3\xa9/na\xc3\xafve.txt"), "café/naïve.txt");
    EXPECT_EQ(decode_tar_entry_name(context, "./plain.txt"), "plain.txt");
    EXPECT_FALSE(context.walked);
    EXPECT_FALSE(context.encoding);
}

TEST(TarEntryNames, KnownLabelDecodesEveryNameWithoutAWalk) {
    TempDir dir;
    DetectedArchive a = make_tar(dir, "k.tar", {kReportPy});
    TarNameContext context(a, "euc-kr");
    ASSERT_TRUE(context.encoding);
    // "\xc3\xa9" is valid UTF-8 ("é") but the label decides: EUC-KR "챕".
    EXPECT_EQ(decode_tar_entry_name(context, "\xc3\xa9"), "챕");
    EXPECT_EQ(decode_tar_entry_name(context, kReportEucKr + ".txt"), "보고서.txt");
    EXPECT_FALSE(context.walked);
}

TEST(TarEntryNames, FirstInvalidNameChoosesOnceForTheWholeArchive) {
    TempDir dir;
    const std::vector<std::string> raw = {"caf\xc3\xa9.txt", kReportEucKr + ".txt",
                                          kPhotoEucKr + "/" + kPhotoEucKr + ".jpg", "\xc3\xa9.txt"};
    DetectedArchive a = make_tar(dir, "mixed.tar.gz",
                                 {"b'caf\\xc3\\xa9.txt'", kReportPy, kPhotoPy, "b'\\xc3\\xa9.txt'"}, "gzip -c");
    std::string fed;
    ScopedCharsetDetector fixed([&] { return std::make_unique<RecordingDetector>(&fed, "EUC-KR"); });
    TarNameContext context(a, "not-a-label");
    // "\xc3\xa9" could be CP949 ("챕"): the first name already makes the
    // choice over the whole archive, which reads as Korean. "café" is a word
    // in UTF-8 and stays so; so does a lone "é", a letter of Latin-1 from
    // Unix that CP949 reads as a seldom syllable, and no legacy name is
    // valid UTF-8 by chance.
    EXPECT_EQ(decode_tar_entry_name(context, raw[0]), "café.txt");
    EXPECT_TRUE(context.walked);
    EXPECT_EQ(context.encoding, NameEncoding::euc_kr());
    EXPECT_EQ(decode_all(context, raw), (std::vector<std::string>{"café.txt", "보고서.txt", "사진/사진.jpg", "é.txt"}));
    EXPECT_EQ(fed, "") << "the names read clearly: no tie for the detector";
}

TEST(TarEntryNames, KoreanNamesWinOverAnotherGuessAndWesternNamesReadAsWestern) {
    TempDir dir;
    DetectedArchive korean = make_tar(dir, "ko.tar", {kReportPy, kPhotoPy});
    {
        std::string fed;
        ScopedCharsetDetector fixed([&] { return std::make_unique<RecordingDetector>(&fed, "ISO-8859-5"); });
        TarNameContext context(korean, std::nullopt);
        EXPECT_EQ(decode_tar_entry_name(context, kReportEucKr + ".txt"), "보고서.txt");
    }
    DetectedArchive western = make_tar(dir, "we.tar", {"b'caf\\xe9.txt'", "b'r\\xe9sum\\xe9.doc'"});
    std::string fed;
    ScopedCharsetDetector fixed([&] { return std::make_unique<RecordingDetector>(&fed, "windows-1252"); });
    TarNameContext context(western, std::nullopt);
    // Read in IBM437 the names would be "cafΘ.txt" and "rΘsumΘ.doc".
    EXPECT_EQ(decode_tar_entry_name(context, "caf\xe9.txt"), "café.txt");
    EXPECT_EQ(context.encoding, NameEncoding::windows_1252());
}

// Python's own test archive: ISO-8859-1 names among PAX (UTF-8) ones, which
// the detector alone reads as Greek ("ΔΦάδφόί"); a PAX path in ISO-8859-1
// bytes without "hdrcharset" is read as they are, and no name is lossy.
TEST(TarEntryNames, PythonTestTarListsItsLatin1Names) {
    const fs::path testtar = "/usr/lib/python3.11/test/testtar.tar";
    if (!fs::exists(testtar)) GTEST_SKIP() << testtar << " is absent (Debian package libpython3.11-testsuite)";
    auto a = detect_archive(testtar);
    ASSERT_TRUE(a) << a.error().message();
    auto catalog = build_catalog(*a, {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    std::set<std::string> paths;
    for (const CatalogEntry& e : catalog->entries) {
        paths.insert(e.path);
        EXPECT_FALSE(e.name_undecodable) << e.path;
    }
    EXPECT_EQ(catalog->warnings, std::vector<std::string>{});
    for (const char* want : {"ustar/umlauts-ÄÖÜäöüß", "misc/regtype-hpux-signed-chksum-ÄÖÜäöüß",
                             "misc/regtype-old-v7-signed-chksum-ÄÖÜäöüß", "pax/umlauts-ÄÖÜäöüß", "pax/bad-pax-äöü"})
        EXPECT_TRUE(paths.contains(want)) << want;
}

TEST(TarEntryNames, LongNamesContributeWholeAndACutArchiveStopsTheWalk) {
    TempDir dir;
    // A GNU long name (over 100 bytes), then enough incompressible entries that
    // the cut lands after the first few.
    write_file(dir / "make.py", R"(
import io, os, random, tarfile
rnd = random.Random(1)
raws = [b'd' * 120 + b'/\xba\xb8.txt'] + [b'\xbb\xe7%d.txt' % i for i in range(4)]
with tarfile.open('plain.tar', 'w', format=tarfile.GNU_FORMAT, encoding='latin-1') as t:
    for raw in raws:
        data = bytes(rnd.getrandbits(8) for _ in range(30000))
        info = tarfile.TarInfo(raw.decode('latin-1'))
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)");
    ASSERT_EQ(run_command("python3 make.py && gzip -c plain.tar > cut.tar.gz", dir.path()).exit_code, 0);
    fs::resize_file(dir / "cut.tar.gz", 45000);  // inside the second entry's data
    auto a = detect_archive(dir / "cut.tar.gz");
    ASSERT_TRUE(a);

    std::string fed;
    ScopedCharsetDetector fixed([&] { return std::make_unique<RecordingDetector>(&fed, "EUC-KR"); });
    TarNameContext context(*a, std::nullopt);
    const std::string current = "\xbb\xe7" "3.txt";
    EXPECT_EQ(decode_tar_entry_name(context, current), "사3.txt");
    EXPECT_TRUE(context.walked);
    EXPECT_EQ(context.encoding, NameEncoding::euc_kr());
}

// ---------------------------------------------------------------------------
// Single-stream entry name
// ---------------------------------------------------------------------------

DetectedArchive detected(const fs::path& p, ArchiveFormat f) {
    DetectedArchive a;
    a.path = p;
    a.volumes = {p};
    a.format = f;
    return a;
}

TEST(SingleStreamEntryName, FromThePath) {
    struct Case {
        const char* file;
        ArchiveFormat format;
        const char* name;
    };
    const Case cases[] = {
        {"ARCHIVE.GZ", ArchiveFormat::Gz, "ARCHIVE"},     {"data.Bz2", ArchiveFormat::Bz2, "data"},
        {"log.lzma", ArchiveFormat::Lzma, "log"},         {"old.Z", ArchiveFormat::Gz, "old"},
        {".gz", ArchiveFormat::Gz, ".gz.out"},            {"payload.bin", ArchiveFormat::Zst, "payload.bin.out"},
        {"data.gz", ArchiveFormat::Xz, "data"},           {"a.tar.zst", ArchiveFormat::Zst, "a.tar"},
        {"x.gz.001", ArchiveFormat::Gz, "x.gz.001.out"},  {"b.lz4", ArchiveFormat::Lz4, "b"},
    };
    TempDir dir;  // the files do not exist: a gz header that cannot be read falls back to the path
    for (const Case& c : cases) {
        EXPECT_EQ(single_stream_entry_name(detected(dir / c.file, c.format)), c.name) << c.file;
    }
    EXPECT_EQ(single_stream_entry_name(detected(dir / "", ArchiveFormat::Xz)), ".out");
}

// A gzip file of `payload` whose header stores `name` (raw bytes), optionally
// with a header CRC (`crc_delta` added to spoil it) and a comment.
std::string gzip_with_name(const std::string& name, bool with_crc = false, std::uint32_t crc_delta = 0) {
    constexpr std::uint8_t kFname = 0x08, kFcomment = 0x10, kFhcrc = 0x02;
    const std::string payload = "payload";
    std::string header = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\x03'};
    header[3] = static_cast<char>(kFname | kFcomment | (with_crc ? kFhcrc : 0));
    header += name;
    header.push_back('\0');
    header += "a comment";
    header.push_back('\0');
    if (with_crc) {
        const std::uint32_t crc = (libdeflate_crc32(0, header.data(), header.size()) + crc_delta) & 0xFFFF;
        header.push_back(static_cast<char>(crc & 0xFF));
        header.push_back(static_cast<char>(crc >> 8));
    }
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::string body(256, '\0');
    body.resize(libdeflate_deflate_compress(c, payload.data(), payload.size(), body.data(), body.size()));
    libdeflate_free_compressor(c);
    std::string trailer(8, '\0');
    const std::uint32_t crc = libdeflate_crc32(0, payload.data(), payload.size());
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    trailer[4] = static_cast<char>(payload.size());
    return header + body + trailer;
}

TEST(SingleStreamEntryName, StoredGzipNames) {
    struct Case {
        std::string stored;
        bool with_crc;
        std::uint32_t crc_delta;
        const char* name;
    };
    const Case cases[] = {
        {"notes-final.txt", false, 0, "notes-final.txt"},
        {"folder/sub/a.txt", true, 0, "a.txt"},
        {"../readme.txt", false, 0, "notes.txt"},              // unsafe: the path decides
        {"caf\xe9.txt", false, 0, "café.txt"},                 // ISO 8859-1, as RFC 1952 says
        {"caf\xc3\xa9.txt", false, 0, "café.txt"},             // valid UTF-8 stays UTF-8
        {"what?.txt", false, 0, "what_.txt"},                  // repaired for Windows
        {"good-crc.txt", true, 0, "good-crc.txt"},
        {"bad-crc.txt", true, 1, "notes.txt"},                 // a damaged header never names
        {"", false, 0, "notes.txt"},                           // nothing left
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir / "notes.txt.gz", gzip_with_name(c.stored, c.with_crc, c.crc_delta));
        EXPECT_EQ(single_stream_entry_name(detected(dir / "notes.txt.gz", ArchiveFormat::Gz)), c.name) << c.stored;
    }
    // The same stored name in an xz file is never looked for.
    EXPECT_EQ(single_stream_entry_name(detected(dir / "notes.txt.gz", ArchiveFormat::Xz)), "notes.txt");
    // A cut header falls back too.
    const std::string whole = gzip_with_name("kept-name.txt");
    write_file(dir / "short.gz", whole.substr(0, 15));
    EXPECT_EQ(single_stream_entry_name(detected(dir / "short.gz", ArchiveFormat::Gz)), "short");
}

TEST(SingleStreamEntryName, NameStoredByGzipItself) {
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    write_file(dir / "notes-final.txt", "final notes");
    ASSERT_EQ(run_command("gzip -c notes-final.txt > notes.txt.gz", dir.path()).exit_code, 0);
    auto c = list_archive(dir / "notes.txt.gz", {});
    ASSERT_TRUE(c);
    ASSERT_EQ(c->entries.size(), 1u);
    EXPECT_EQ(c->entries[0].path, "notes-final.txt");
    EXPECT_EQ(c->entries[0].size, 11u);
}

}  // namespace
}  // namespace varmo
