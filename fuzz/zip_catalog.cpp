// Fuzz target: the ZIP central directory reader (with its hand-over to the
// recovery scan) and the recovery scan on its own, on arbitrary bytes, as
// one file and as a two-volume joined set split at a point the input picks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "varmo/source.h"
#include "formats/zip/zip_catalog.h"

#include "memory_file.h"

namespace {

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
