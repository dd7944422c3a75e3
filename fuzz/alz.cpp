// Fuzz target: the ALZ reader on arbitrary bytes. When the records open,
// every entry is decoded into a sink that only counts, with a fixed password
// for the encrypted ones (so the check byte passes for 1 input in 256).
#include <cstdint>
#include <optional>
#include <string>

#include "formats/alz/alz_archive.h"
#include "formats/alz/alz_decode.h"
#include "formats/egg/alz_egg_driver.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    auto opened = varmo::open_alz(file.path());
    if (!opened) return 0;
    const std::optional<std::string> password = std::string("pw");
    for (const varmo::AlzEntry& e : opened->entries) {
        auto keys = varmo::prepare_alz_keys(e, password);
        if (!keys || e.is_dir()) continue;
        if (!opened->reader.seek(varmo::SeekFrom::start(e.data_offset))) continue;
        varmo::LimitedReader in(opened->reader, e.compressed_size);
        varmo::SinkWriter sink;
        (void)varmo::decode_alz_entry(in, sink, e, e.uncompressed_size, *keys);
    }
    return 0;
}
