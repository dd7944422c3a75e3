// Fuzz target: opening a disc image (descriptor scan, UDF, the Rock Ridge,
// Joliet and plain ISO 9660 trees) over a file written from the input, then
// reading every listed file through its extents (capped), so hostile
// locations, lengths and loops in any tree are exercised.
#include <cstdint>
#include <vector>

#include "formats/disc/disc_branch.h"
#include "memory_file.h"
#include "varmo/source.h"

namespace {

constexpr std::uint64_t kMaxOutput = 64 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    auto source = varmo::VolumeSet::open({file.path()});
    if (!source) return 0;
    auto image = varmo::disc::open_disc_image(*source);
    if (!image) return 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    for (const auto& e : image->entries) {
        (void)varmo::disc::disc_entry_name(e);
        varmo::disc::ExtentReader reader(e.extents, *source);
        while (total < kMaxOutput) {
            auto n = reader.read(buf);
            if (!n || *n == 0) break;
            total += *n;
        }
    }
    return 0;
}
