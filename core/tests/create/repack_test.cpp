// Tests of the read-back check a repacked archive passes before it replaces
// the old one: the format written, whole, and every file and folder there;
// and of how much of the old archive a TAR edit reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "create/repack.h"
#include "varmo/catalog.h"
#include "varmo/edit.h"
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

// A TAR edit reads the old archive once: no extraction, no second walk.
// The bytes this process reads while it runs stay well below twice the
// archive's size (the added file and a plain TAR's headers read back come
// on top of one reading).
TEST(TarEdit, ReadsTheOldArchiveOnce) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // Incompressible data, so a compressed TAR is as large as its content.
    ASSERT_EQ(run_command("python3 -c 'import io, os, random, tarfile\n"
                          "rng = random.Random(7)\n"
                          "for name in (\"a.tar\", \"a.tar.gz\", \"a.tar.xz\"):\n"
                          "    with tarfile.open(name, \"w:\" + name[6:]) as t:\n"
                          "        for k in range(4):\n"
                          "            data = rng.randbytes(1 << 20)\n"
                          "            i = tarfile.TarInfo(f\"d/f{k}.bin\"); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                          "open(\"new.txt\", \"w\").write(\"new\")'",
                          dir.path())
                  .exit_code,
              0);
    for (const char* name : {"a.tar", "a.tar.gz", "a.tar.xz"}) {
        SCOPED_TRACE(name);
        const std::uint64_t size = fs::file_size(dir / name);
        const std::vector<EditOp> ops = {EditAdd{{dir / "new.txt"}, "d"}, EditDelete{{"d/f1.bin"}},
                                         EditRename{"d/f2.bin", "e/f2.bin"}};
        ProgressContext progress;
        const std::uint64_t before = testing::bytes_read_by_process();
        const auto edited = edit_archive(dir / name, ops, EditOptions{}, progress);
        const std::uint64_t read = testing::bytes_read_by_process() - before;
        ASSERT_TRUE(edited) << edited.error().message();
        EXPECT_LT(read, size + size / 2);
        const auto listed = list_archive(dir / name, {});
        ASSERT_TRUE(listed) << listed.error().message();
        std::vector<std::string> names;
        for (const CatalogEntry& e : listed->entries) names.push_back(e.path);
        EXPECT_EQ(names, (std::vector<std::string>{"d/f0.bin", "e/f2.bin", "d/f3.bin", "d/new.txt", "e"}));
    }
}

}  // namespace
}  // namespace varmo
