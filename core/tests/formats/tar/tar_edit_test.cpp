// Tests of the PAX records a renamed TAR entry keeps: every record but its
// old path, a sparse file's name record given the new name, a path record
// where the new name needs one, and nothing made of records that do not
// parse.
#include <gtest/gtest.h>

#include <string>

#include "formats/tar/tar_edit.h"

namespace varmo {
namespace {

TEST(TarRenamedPaxRecords, KeepEveryRecordButThePathAndNameTheEntryAnew) {
    const std::string mtime = "30 mtime=1234567890.250000000\n";
    const std::string owner = "15 uname=alice\n";
    const std::string long_name = std::string(120, 'l') + ".txt";
    struct Case {
        std::string records;
        std::string name;
        std::string expected;
        bool sparse_name;
    };
    const Case cases[] = {
        // An old long path goes; a short ASCII name needs no record.
        {"14 path=a.txt\n" + mtime + owner, "b.txt", mtime + owner, false},
        // The new name is UTF-8, whatever the old one's bytes were.
        {"21 hdrcharset=BINARY\n" + owner, "b.txt", owner, false},
        {mtime, long_name, mtime + tar_pax_path_record(long_name), false},
        {"", "caf\xC3\xA9.txt", tar_pax_path_record("caf\xC3\xA9.txt"), false},
        {"", "short.txt", "", false},
        // A sparse file keeps its name in its own record.
        {"22 GNU.sparse.major=1\n22 GNU.sparse.minor=0\n25 GNU.sparse.name=a.bin\n", long_name,
         "22 GNU.sparse.major=1\n22 GNU.sparse.minor=0\n" + tar_pax_record("GNU.sparse.name", long_name), true},
        // Damage ends the reading: what came before is kept.
        {mtime + "99 uname=x\n", "b.txt", mtime, false},
        {mtime + "x path=a\n", "b.txt", mtime, false},
        {mtime + "12 noequals\n", "b.txt", mtime, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        bool sparse_name = !c.sparse_name;
        EXPECT_EQ(tar_renamed_pax_records(c.records, c.name, sparse_name), c.expected);
        EXPECT_EQ(sparse_name, c.sparse_name);
    }
}

}  // namespace
}  // namespace varmo
