// Fuzz target: the ZIP central directory reader (with its hand-over to the
// recovery scan) and the recovery scan on its own, on arbitrary bytes, as
// one file and as a two-volume joined set split at a point the input picks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "varmo/source.h"
#include "varmo/zip/catalog.h"

namespace {

// An in-memory file with a path that VolumeSet can open.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("zip_catalog", 0)) {
        std::size_t done = 0;
        while (fd_ >= 0 && done < size) {
            ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

void read_catalog(const std::vector<std::filesystem::path>& volumes) {
    auto source = varmo::VolumeSet::open(volumes);
    if (!source) return;
    varmo::OpenOptions options;
    (void)varmo::read_zip_central_directory(*source, options);
    (void)varmo::scan_local_headers(*source, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        MemoryFile whole(data, size);
        read_catalog({whole.path()});
    }
    if (size >= 2) {
        const std::size_t cut = 1 + (static_cast<std::size_t>(data[0]) * (size - 1)) / 256;
        MemoryFile first(data + 1, cut - 1);
        MemoryFile second(data + cut, size - cut);
        read_catalog({first.path(), second.path()});
    }
    return 0;
}
