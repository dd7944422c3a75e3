// Fuzz target: RAR listing and test on arbitrary bytes, through the binding
// and rarlib's own header walk, with libarchive decoding whatever the walk
// hands it, then once more with every plain RAR 4 entry sent through
// libunarr. (No password: a key may cost 2^24 rounds by design.) Every decoded
// entry is held to its declared size, so the output of one input is bounded.
#include <cstdint>
#include <cstdlib>

#include "formats/rar/rar_branch.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    const varmo::DetectedArchive archive{file.path(), {file.path()}, 0, false, varmo::ArchiveFormat::Rar};
    varmo::ArchiveCatalog catalog;
    (void)varmo::build_rar_catalog(archive, {}, catalog);
    varmo::ProgressContext progress;
    (void)varmo::test_rar(archive, {}, progress);
    ::setenv("VARMO_RAR_UNARR_ALL", "1", 1);
    (void)varmo::test_rar(archive, {}, progress);
    ::unsetenv("VARMO_RAR_UNARR_ALL");
    return 0;
}
