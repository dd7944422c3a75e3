// Fuzz target: RAR listing and test on arbitrary bytes, through the binding
// and rarlib's own header walk, with libarchive decoding whatever the walk
// hands it. Every decoded entry is held to its declared size, so the output
// of one input is bounded.
#include <cstdint>

#include "formats/rar/rar_branch.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    const varmo::DetectedArchive archive{file.path(), {file.path()}, 0, false, varmo::ArchiveFormat::Rar};
    varmo::ArchiveCatalog catalog;
    (void)varmo::build_rar_catalog(archive, {}, catalog);
    varmo::ProgressContext progress;
    (void)varmo::test_rar(archive, {}, progress);
    return 0;
}
