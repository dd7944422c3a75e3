// Fuzz target: extracting an arbitrary EGG archive into a temporary folder
// with a fixed password, so the block decoders, the solid splitter and the
// encrypted-entry path (password proof, HMAC, decryption) all run. The
// folder is removed after every input.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "formats/egg/egg_extract.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    std::string folder = (std::filesystem::temp_directory_path() / "varmo-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 0;
    varmo::ProgressContext progress;
    (void)varmo::extract_egg(file.path(), folder, std::string("pw"), std::nullopt, progress);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
