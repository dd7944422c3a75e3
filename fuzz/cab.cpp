// Fuzz target: the CAB reader on arbitrary bytes. The walker, libmspack's
// opening of the same records and the pairing run on every input; when the
// cabinet opens, every file is decoded into a sink that only counts (capped),
// with the data errors and the reopening after them exercised as they come.
// The first byte picks the name encoding label.
#include <cstdint>
#include <span>

#include "formats/cab/cab_archive.h"
#include "memory_file.h"

namespace {

constexpr std::uint64_t kMaxOutput = 64 * 1024 * 1024;

class CappedSink final : public varmo::CabSink {
public:
    varmo::IoResult<void> write(std::span<const std::uint8_t> bytes) override {
        total += bytes.size();
        if (total > kMaxOutput) return varmo::IoError::make(varmo::IoErrorKind::Other, "output cap");
        return {};
    }
    std::uint64_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    varmo::OpenOptions options;
    if (data[0] & 0x80) options.encoding = "shift_jis";
    MemoryFile file(data + 1, size - 1);
    const varmo::DetectedArchive archive{file.path(), {file.path()}, 0, false, varmo::ArchiveFormat::Cab};
    auto opened = varmo::read_cabinet(archive, options);
    if (!opened) return 0;
    CappedSink sink;
    for (const varmo::CabEntry& e : opened->entries) {
        if (sink.total > kMaxOutput) break;
        (void)opened->archive->extract(e.record, sink);
    }
    return 0;
}
