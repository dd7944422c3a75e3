// Tests of the destination's naming rules: the file-system table, the real
// file systems the tests run on, and the hook that forces Windows names.
#include "varmo/platform/naming.h"

#include <gtest/gtest.h>

#include <sys/statfs.h>

#include "varmo/testing/support.h"

namespace varmo::platform {
namespace {

using testing::TempDir;

constexpr NamingRules kCasefolded{true, NameLengthUnit::Bytes};

TEST(NamingRules, FromFileSystemFacts) {
    struct Case {
        std::uint64_t type;
        std::string_view mount_type;
        bool casefolded;
        NamingRules expected;
    };
    const Case cases[] = {
        {0x4d44, "", false, kWindowsNaming},                  // vfat, msdos
        {0x2011BAB0, "", false, kWindowsNaming},              // exfat
        {0x5346544e, "", false, kWindowsNaming},              // ntfs, ntfs3
        {0xFF534D42, "", false, kWindowsNaming},              // cifs
        {0xFE534D42, "", false, kWindowsNaming},              // smb2
        {0x65735546, "fuseblk", false, kWindowsNaming},       // ntfs-3g
        {0x65735546, "fuseblk.exfat", false, kWindowsNaming},
        {0x65735546, "fuse.ntfs-3g", false, kWindowsNaming},
        {0x65735546, "fuse.sshfs", false, kLinuxNaming},
        {0x65735546, "fuseblk.fuse-ext2", false, kLinuxNaming},
        {0x65735546, "", false, kLinuxNaming},                // mount table unreadable
        {0xEF53, "", false, kLinuxNaming},                    // ext4
        {0xEF53, "", true, kCasefolded},                      // a casefolded ext4 folder
        {0xF2F52010, "", true, kCasefolded},                  // f2fs
        {0x01021994, "", false, kLinuxNaming},                // tmpfs
        {0x9123683E, "", false, kLinuxNaming},                // btrfs
        {0x58465342, "", false, kLinuxNaming},                // xfs
        {0, "", false, kLinuxNaming},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(naming_rules_for(FileSystemFacts{c.type, c.mount_type, c.casefolded}), c.expected)
            << std::hex << c.type << " " << c.mount_type << " " << c.casefolded;
    }
}

TEST(NamingRules, OfTheFoldersTheTestsRunIn) {
    TempDir dir;
    struct statfs fs {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    // A fresh temporary folder is not casefolded, and FUSE needs the mount table.
    if (type != 0x65735546) {
        EXPECT_EQ(naming_rules_of(dir.path()), naming_rules_for(FileSystemFacts{type, "", false}));
    }
    // A folder that does not exist yet is judged by its nearest ancestor.
    EXPECT_EQ(naming_rules_of(dir / "not" / "yet"), naming_rules_of(dir.path()));

    struct statfs shm {};
    if (::statfs("/dev/shm", &shm) == 0 && static_cast<std::uint32_t>(shm.f_type) == 0x01021994) {
        EXPECT_EQ(naming_rules_of("/dev/shm"), kLinuxNaming);
    }
    // Nothing readable at all: Linux rules rather than a failure.
    EXPECT_EQ(naming_rules_of(""), naming_rules_of("."));
}

TEST(NamingRules, ForcedWindowsNamesKeepTheFileSystemsLengthUnit) {
    TempDir dir;
    const NamingRules plain = naming_rules_of(dir.path());
    {
        ScopedWindowsNaming forced;
        const NamingRules rules = naming_rules_of(dir.path());
        EXPECT_TRUE(rules.windows_names);
        EXPECT_EQ(rules.length_unit, plain.length_unit);
    }
    EXPECT_EQ(naming_rules_of(dir.path()), plain);
}

}  // namespace
}  // namespace varmo::platform
