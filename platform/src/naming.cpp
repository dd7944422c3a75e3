// naming.cpp - the destination's naming rules from statfs, the mount table
// and the casefold flag.
#include "varmo/platform/naming.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace varmo::platform {
namespace {

// statfs f_type values (linux/magic.h) of the file systems that need Windows
// names. ntfs and ntfs3 share one value.
constexpr std::uint64_t kMsdosMagic = 0x4d44;
constexpr std::uint64_t kExfatMagic = 0x2011BAB0;
constexpr std::uint64_t kNtfsMagic = 0x5346544e;
constexpr std::uint64_t kCifsMagic = 0xFF534D42;
constexpr std::uint64_t kSmb2Magic = 0xFE534D42;
constexpr std::uint64_t kSmbMagic = 0x517B;
constexpr std::uint64_t kFuseMagic = 0x65735546;

// The inode flag of a folder whose names are looked up case-insensitively
// (ext4, f2fs, tmpfs); older kernel headers lack it.
constexpr unsigned kCasefoldFlag = 0x40000000;

std::atomic<bool> forced_windows_names{false};

// FUSE file systems whose names follow Windows rules. Block-device FUSE
// mounts without a subtype are in practice ntfs-3g.
bool is_windows_fuse_type(std::string_view type) {
    std::string_view subtype;
    if (type == "fuseblk") return true;
    if (type.starts_with("fuseblk."))
        subtype = type.substr(8);
    else if (type.starts_with("fuse."))
        subtype = type.substr(5);
    else
        return false;
    for (std::string_view windows : {"ntfs", "ntfs-3g", "lowntfs-3g", "exfat", "vfat", "msdos"})
        if (subtype == windows) return true;
    return false;
}

// The file-system type that /proc/self/mountinfo gives the mount of a device.
std::string mount_type_of(dev_t device) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        // "id parent major:minor root point options [tags...] - type source ..."
        const std::size_t first = line.find(' ');
        if (first == std::string::npos) continue;
        const std::size_t second = line.find(' ', first + 1);
        if (second == std::string::npos) continue;
        const std::size_t third = line.find(' ', second + 1);
        if (line.compare(second + 1, third - second - 1, wanted) != 0) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::size_t type_start = dash + 3;
        const std::size_t type_end = line.find(' ', type_start);
        // The last mount of the device is the one on top.
        found = line.substr(type_start, type_end == std::string::npos ? std::string::npos : type_end - type_start);
    }
    return found;
}

bool is_casefolded(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return read && (static_cast<unsigned>(flags) & kCasefoldFlag) != 0;
}

}  // namespace

NamingRules naming_rules_for(const FileSystemFacts& facts) noexcept {
    switch (facts.statfs_type) {
        case kMsdosMagic:
        case kExfatMagic:
        case kNtfsMagic:
        case kCifsMagic:
        case kSmb2Magic:
        case kSmbMagic:
            return kWindowsNaming;
        case kFuseMagic:
            if (is_windows_fuse_type(facts.mount_type)) return kWindowsNaming;
            break;
        default:
            break;
    }
    // A casefolded folder of a Linux file system: Windows names, but the
    // length is still counted in bytes.
    if (facts.casefolded) return NamingRules{true, NameLengthUnit::Bytes};
    return kLinuxNaming;
}

NamingRules naming_rules_of(const std::filesystem::path& folder) {
    std::filesystem::path existing = folder.empty() ? std::filesystem::path(".") : folder;
    struct stat st {};
    bool found = false;
    for (;;) {
        if (::stat(existing.c_str(), &st) == 0) {
            found = true;
            break;
        }
        std::filesystem::path parent = existing.parent_path();
        if (parent.empty()) parent = ".";
        if (parent == existing) break;
        existing = std::move(parent);
    }

    NamingRules rules = kLinuxNaming;
    struct statfs fs {};
    if (found && ::statfs(existing.c_str(), &fs) == 0) {
        FileSystemFacts facts;
        // Every magic is a 32-bit value; a signed f_type must not extend its sign.
        facts.statfs_type = static_cast<std::uint32_t>(fs.f_type);
        std::string mount_type;
        if (facts.statfs_type == kFuseMagic) {
            mount_type = mount_type_of(st.st_dev);
            facts.mount_type = mount_type;
        }
        facts.casefolded = S_ISDIR(st.st_mode) && is_casefolded(existing);
        rules = naming_rules_for(facts);
    }
    if (forced_windows_names.load()) rules.windows_names = true;
    return rules;
}

ScopedWindowsNaming::ScopedWindowsNaming() { forced_windows_names.store(true); }
ScopedWindowsNaming::~ScopedWindowsNaming() { forced_windows_names.store(false); }

}  // namespace varmo::platform
