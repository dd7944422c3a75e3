// Fuzz target: the ZIP password path with a fixed password ("fuzz"). The
// input is a whole archive; every listed entry that the own decoders do not
// take (encrypted ones, LZMA and the rarer methods) goes through
// read_entry_with_password, so ZipCrypto, WinZip AES, the candidate search
// and the confirmation reads all see hostile data. Output is capped so a
// valid bomb ends quickly.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "varmo/source.h"
#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_entry.h"
#include "formats/zip/zip_password.h"

#include "memory_file.h"

namespace {

constexpr std::uint64_t kMaxOutput = 8 * 1024 * 1024;
constexpr std::size_t kMaxEntries = 16;

varmo::Result<void> drain_capped(varmo::Reader& r) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    while (total < kMaxOutput) {
        auto n = r.read(buf);
        if (!n) return varmo::ArchiveError::from_io(std::move(n).error());
        if (*n == 0) return {};
        total += *n;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    auto source = varmo::VolumeSet::open({file.path()});
    if (!source) return 0;
    auto catalog = varmo::read_zip_central_directory(*source, {});
    if (!catalog) return 0;
    if (catalog->entries.size() > kMaxEntries) catalog->entries.resize(kMaxEntries);
    varmo::ZipReadContext context(std::string("fuzz"), *source, catalog->entries);
    const varmo::ZipEntryCallback callback = [](varmo::Reader& r) { return drain_capped(r); };
    for (const varmo::ZipEntry& e : catalog->entries) {
        if (e.is_dir) continue;
        if (varmo::choose_zip_decode_path(e) != varmo::ZipDecodePath::Container) continue;
        (void)varmo::read_entry_with_password(context, e, callback);
    }
    return 0;
}
