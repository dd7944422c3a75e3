// Fuzz target: the 7z header reader and the block decoder on arbitrary
// bytes: the headers are read (with and without a password), then every
// block is decoded and its entries read to their ends.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/sevenz/sevenz_archive.h"
#include "varmo/source.h"

#include "memory_file.h"

namespace {

// Bounds the work of one input: decoders may legitimately produce far more
// than they read.
constexpr std::uint64_t kMaxDecodedBytes = 8u << 20;

void read_archive(const std::filesystem::path& path, const varmo::sevenz::Password& password) {
    auto source = varmo::VolumeSet::open({path});
    if (!source) return;
    varmo::SevenZArchive archive;
    auto record = varmo::sevenz::read_archive(*source, password);
    if (!record) return;
    archive.record = std::move(record).value();
    archive.source = *source;
    archive.password = password;
    std::uint64_t budget = kMaxDecodedBytes;
    std::vector<std::uint8_t> buf(65536);
    const std::atomic<bool> proven{archive.record.password_proven};
    for (std::size_t f = 0; f < archive.record.folders.size() && budget > 0; ++f) {
        (void)varmo::decode_7z_block_entries(archive, f, 1, proven, [&](const varmo::sevenz::Entry&, varmo::Reader& data)
                                                                -> varmo::Result<void> {
            while (budget > 0) {
                auto n = data.read(buf);
                if (!n) return varmo::ArchiveError::from_io(std::move(n).error());
                if (*n == 0) return {};
                budget -= std::min<std::uint64_t>(budget, *n);
            }
            return varmo::block_broken_marker();
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile whole(data, size);
    read_archive(whole.path(), std::nullopt);
    read_archive(whole.path(), std::vector<std::uint8_t>{'p', 0});
    return 0;
}
