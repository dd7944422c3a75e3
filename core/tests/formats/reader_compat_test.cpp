// Archives that other programs read, in the shapes their writers really
// produce: V7 TAR headers, PAX names beside legacy ones, ZIPs behind a
// script, ZIPs with a wrong directory size, ZIP symbolic links. Each is made
// here by python3's tarfile/zipfile plus a byte patch where a writer of that
// shape is not at hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "extract/extract_fixtures.h"
#include "varmo/catalog.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void python(const fs::path& dir, const std::string& script) {
    testing::write_file(dir / "make.py", script);
    auto r = testing::run_command("python3 make.py", dir);
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

struct Extracted {
    ExtractReport report;
    fs::path out;
};

Extracted extract(const fs::path& archive, const fs::path& out) {
    ExtractOptions options;
    options.destination = out;
    options.copy_zone_identifier = false;
    auto r = extract_archive(archive, options, ProgressContext::create());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return {r ? *r : ExtractReport{}, out};
}

// A V7 header: numeric fields padded with spaces, a folder stored as a
// regular entry named "sub/", no magic.
TEST(ReaderCompat, V7HeadersWithSpacePaddedFieldsAndSlashFolders) {
    TempDir dir;
    python(dir.path(), R"PY(
def header(name, size, type_byte):
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    def field(off, width, value):
        text = ("%o" % value).rjust(width - 1) + " "
        h[off:off + width] = text.encode()
    field(100, 8, 0o755)
    field(108, 8, 1000)
    field(116, 8, 1000)
    field(124, 12, size)
    field(136, 12, 1500000000)
    h[156] = type_byte
    h[148:156] = b" " * 8
    s = sum(h)
    h[148:156] = ("%6o" % s).encode() + b"\0 "
    return bytes(h)
data = b"deep text\n"
out = header("sub/", 0, 0) + header("sub/deep", len(data), ord("0"))
out += data + b"\0" * (512 - len(data)) + b"\0" * 1024
open("v7.tar", "wb").write(out)
)PY");
    auto detected = detect_archive(dir / "v7.tar");
    ASSERT_TRUE(detected) << detected.error().message();
    EXPECT_EQ(detected->format, ArchiveFormat::Tar);

    auto catalog = list_archive(dir / "v7.tar", {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    ASSERT_EQ(catalog->entries.size(), 2u);
    EXPECT_TRUE(catalog->entries[0].is_dir);
    EXPECT_EQ(catalog->entries[1].size, 10u);

    Extracted x = extract(dir / "v7.tar", dir / "out");
    EXPECT_TRUE(x.report.issues.empty());
    EXPECT_TRUE(fs::is_directory(x.out / "sub"));
    EXPECT_EQ(testing::read_file(x.out / "sub" / "deep"), "deep text\n");
}

// PAX "path" records are UTF-8 by definition; the ustar names beside them
// are Latin-1 here and are what the encoding choice looks at.
TEST(ReaderCompat, PaxPathsStayUtf8BesideLegacyNames) {
    TempDir dir;
    python(dir.path(), R"PY(
import tarfile, io
with tarfile.open("mixed.tar", "w", format=tarfile.PAX_FORMAT, encoding="latin-1") as t:
    for name in ["pax/umlauts-\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df", "pax/\u65e5\u672c"]:
        info = tarfile.TarInfo(name)
        info.size = 1
        t.addfile(info, io.BytesIO(b"x"))
with tarfile.open("legacy.tar", "w", format=tarfile.GNU_FORMAT, encoding="latin-1") as t:
    for name in ["caf\u00e9.txt", "na\u00efve.txt", "\u00e9t\u00e9.txt"]:
        info = tarfile.TarInfo(name)
        info.size = 1
        t.addfile(info, io.BytesIO(b"y"))
# One archive: the PAX members, then the legacy ones.
a = open("mixed.tar", "rb").read().rstrip(b"\0")
a += b"\0" * (-len(a) % 512)
open("both.tar", "wb").write(a + open("legacy.tar", "rb").read())
)PY");
    for (const char* label : {"", "latin1"}) {
        OpenOptions options;
        if (*label) options.encoding = label;
        auto catalog = list_archive(dir / "both.tar", options);
        ASSERT_TRUE(catalog) << catalog.error().message();
        std::vector<std::string> paths;
        for (const auto& e : catalog->entries) paths.push_back(e.path);
        EXPECT_NE(std::find(paths.begin(), paths.end(), "pax/umlauts-\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df"),
                  paths.end())
            << label;
        EXPECT_NE(std::find(paths.begin(), paths.end(), "pax/\u65e5\u672c"), paths.end()) << label;
        // Three short Latin-1 names are too few to guess from; the label decides them.
        if (*label) {
            EXPECT_NE(std::find(paths.begin(), paths.end(), "caf\u00e9.txt"), paths.end()) << label;
        }
    }
}

// A ZIP behind a 1000-byte shell script (no program stub, no signature at
// offset 0), and a ZIP whose end record states a wrong directory size.
TEST(ReaderCompat, ZipBehindAScriptAndZipWithAWrongDirectorySize) {
    TempDir dir;
    python(dir.path(), R"PY(
import zipfile, struct
with zipfile.ZipFile("plain.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", "alpha " * 50)
    z.writestr("b/c.txt", "gamma " * 50)
data = open("plain.zip", "rb").read()
script = b"#!/bin/sh\n# self-extracting\n" + b"#" * (1000 - 29) + b"\n"
assert len(script) == 1000
open("sfx.sh", "wb").write(script + data)
end = data.rfind(b"PK\x05\x06")
patched = bytearray(data)
struct.pack_into("<I", patched, end + 12, struct.unpack_from("<I", data, end + 12)[0] + 7)
open("badsize.zip", "wb").write(bytes(patched))
)PY");
    auto sfx = detect_archive(dir / "sfx.sh");
    ASSERT_TRUE(sfx) << sfx.error().message();
    EXPECT_EQ(sfx->format, ArchiveFormat::Zip);
    Extracted a = extract(dir / "sfx.sh", dir / "sfx");
    EXPECT_TRUE(a.report.issues.empty());
    EXPECT_EQ(testing::read_file(a.out / "b" / "c.txt").size(), 300u);

    auto bad = list_archive(dir / "badsize.zip", {});
    ASSERT_TRUE(bad) << bad.error().message();
    EXPECT_EQ(bad->entries.size(), 2u);
    EXPECT_TRUE(bad->truncated);
    ASSERT_FALSE(bad->warnings.empty());
    Extracted b = extract(dir / "badsize.zip", dir / "bad");
    EXPECT_EQ(testing::read_file(b.out / "a.txt").size(), 300u);
    EXPECT_EQ(testing::read_file(b.out / "b" / "c.txt").size(), 300u);
}

// An Info-ZIP style symbolic link (zip -y): listed as "Link", never created.
TEST(ReaderCompat, ZipSymbolicLinksAreReportedNotWritten) {
    TempDir dir;
    python(dir.path(), R"PY(
import zipfile, stat
with zipfile.ZipFile("links.zip", "w") as z:
    z.writestr("real.txt", "real")
    info = zipfile.ZipInfo("link.txt")
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, "real.txt")
)PY");
    auto catalog = list_archive(dir / "links.zip", {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    ASSERT_EQ(catalog->entries.size(), 2u);
    EXPECT_EQ(catalog->entries[1].method, "Link");

    Extracted x = extract(dir / "links.zip", dir / "out");
    EXPECT_EQ(x.report.skipped_links, std::vector<std::string>{"link.txt"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(x.out / "link.txt")));
    EXPECT_EQ(testing::read_file(x.out / "real.txt"), "real");
}

}  // namespace
}  // namespace varmo
