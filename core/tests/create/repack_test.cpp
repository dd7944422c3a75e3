// Tests of the read-back check a repacked archive passes before it replaces
// the old one: the format written, whole, and every file and folder there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "create/repack.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::TempDir;

TEST(CheckRepacked, AcceptsOnlyTheFormatAndEntryCountWritten) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // Two files and a folder; an empty tar.gz (the two end blocks, gzipped);
    // a tar.gz cut short.
    ASSERT_EQ(run_command("python3 -c 'import gzip, io, tarfile\n"
                          "with tarfile.open(\"three.tar.gz\", \"w:gz\") as t:\n"
                          "    for name, data in ((\"d/a.txt\", b\"a\" * 3000), (\"b.txt\", b\"b\")):\n"
                          "        i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                          "    i = tarfile.TarInfo(\"d\"); i.type = tarfile.DIRTYPE; t.addfile(i)\n"
                          "open(\"empty.tar.gz\", \"wb\").write(gzip.compress(bytes(1024)))\n"
                          "d = open(\"three.tar.gz\", \"rb\").read(); open(\"cut.tar.gz\", \"wb\").write(d[:len(d) // 2])'",
                          dir.path())
                  .exit_code,
              0);
    struct Case {
        const char* file;
        ArchiveFormat format;
        std::uint64_t entries;
        bool ok;
    };
    const Case cases[] = {
        {"three.tar.gz", ArchiveFormat::TarGz, 3, true},
        {"three.tar.gz", ArchiveFormat::TarGz, 4, false},  // an entry lost on the way
        {"three.tar.gz", ArchiveFormat::TarGz, 2, false},
        {"three.tar.gz", ArchiveFormat::TarXz, 3, false},  // not the format written
        {"cut.tar.gz", ArchiveFormat::TarGz, 3, false},
        // Without entries a compressed TAR reads back as its bare stream,
        // one entry named after the file: the writer's output all the same.
        {"empty.tar.gz", ArchiveFormat::TarGz, 0, true},
        {"empty.tar.gz", ArchiveFormat::TarGz, 1, false},
        {"empty.tar.gz", ArchiveFormat::TarXz, 0, false},
        {"missing.tar.gz", ArchiveFormat::TarGz, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.entries));
        const auto r = check_repacked(dir / c.file, {}, c.format, c.entries);
        EXPECT_EQ(static_cast<bool>(r), c.ok);
        if (!r) {
            EXPECT_TRUE(r.error().is(ArchiveError::Kind::Corrupt)) << r.error().message();
        }
    }
}

}  // namespace
}  // namespace varmo
