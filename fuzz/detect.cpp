// Fuzz target: format sniffing and the search behind a program stub on
// arbitrary bytes. The first input byte picks the lower-cased file name the
// sniffer may fall back on (the LZMA-alone rule reads the name).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "varmo/detect.h"
#include "varmo/source.h"

#include "memory_file.h"

namespace {

constexpr std::array<std::string_view, 6> kNames = {"data.bin", "a.lzma", "a.tar", "a.tgz", "a.exe", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view name = kNames[data[0] % kNames.size()];
    MemoryFile file(data + 1, size - 1);
    auto source = varmo::VolumeSet::open({file.path()});
    if (!source) return 0;
    (void)varmo::sniff_format(*source, name);
    (void)varmo::find_embedded_archive(*source);
    if (size - 1 >= varmo::kTarBlockSize)
        (void)varmo::is_tar_header(std::span<const std::uint8_t, varmo::kTarBlockSize>(data + 1, varmo::kTarBlockSize));
    return 0;
}
