// Fuzz target: the TAR reader on arbitrary bytes, over a plain stream and
// over a seekable one, with zero blocks skipped so the whole input is walked.
// Entry data is read (capped) so sparse expansion and short data are covered.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "varmo/io.h"
#include "formats/tar/tar_reader.h"

namespace {

constexpr std::uint64_t kMaxOutput = 64 * 1024 * 1024;
constexpr int kMaxEntries = 100000;

// A plain stream over the input: the reader must skip by reading.
class PlainReader final : public varmo::Reader {
public:
    explicit PlainReader(std::span<const std::uint8_t> data) : span_(data) {}
    varmo::IoResult<std::size_t> read(std::span<std::uint8_t> buf) override { return span_.read(buf); }

private:
    varmo::SpanReader span_;
};

void walk(varmo::TarReader reader) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    for (int i = 0; i < kMaxEntries; ++i) {
        auto e = reader.next_entry();
        if (!e || !e->has_value()) return;
        // Read half of the entries fully; leave the rest for the skip path.
        if (i % 2 == 0) continue;
        while (total < kMaxOutput) {
            auto n = reader.read_data(buf);
            if (!n || *n == 0) break;
            total += *n;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    varmo::TarReaderOptions skip;
    skip.skip_zero_blocks = true;
    walk(varmo::TarReader(std::unique_ptr<varmo::Reader>(std::make_unique<PlainReader>(bytes)), skip));
    walk(varmo::TarReader(std::unique_ptr<varmo::SeekableReader>(std::make_unique<varmo::SpanReader>(bytes))));
    return 0;
}
