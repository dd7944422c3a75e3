// Fuzz target: opening an EGG archive (the record walk, names, encryption
// records) on arbitrary bytes, then its listing.
#include <cstdint>

#include "formats/egg/alz_egg_driver.h"
#include "formats/egg/egg_archive.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    const varmo::DetectedArchive archive{file.path(), {file.path()}, 0, false, varmo::ArchiveFormat::Egg};
    (void)varmo::list_alz_egg(archive);
    return 0;
}
