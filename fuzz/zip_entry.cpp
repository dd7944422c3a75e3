// Fuzz target: ZIP local headers and entry decoding. The first byte picks
// the mode:
//   - even: the input is a whole archive; every listed entry is decoded in
//     memory and streamed, and its packed data put through its method's
//     decoder the way the container path will;
//   - odd: the input describes one entry (method, flags, declared size,
//     CRC-32, a local-header twist) followed by its packed data, so the
//     decoders see arbitrary data without a valid directory in front.
// Output is capped so a valid bomb ends quickly; in-memory decoding is tried
// only for small declared sizes, since it reserves the declared size.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "varmo/source.h"
#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_entry.h"

#include "memory_file.h"

namespace {

constexpr std::uint64_t kMaxOutput = 8 * 1024 * 1024;
constexpr std::uint64_t kMaxInMemory = 8 * 1024 * 1024;
constexpr std::size_t kMaxEntries = 16;
constexpr std::size_t kDescriptionSize = 12;

void drain(varmo::Reader& r) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    while (total < kMaxOutput) {
        auto n = r.read(buf);
        if (!n || *n == 0) return;
        total += *n;
    }
}

void decode_entry(const varmo::SourceReader& source, const varmo::ZipEntry& entry) {
    (void)varmo::read_local_header(source, entry);
    (void)varmo::choose_zip_decode_path(entry);
    if (entry.uncompressed_size <= kMaxInMemory) (void)varmo::decode_entry_in_memory(source, entry);
    if (auto r = varmo::open_entry_reader(source, entry)) drain(**r);
    if (auto packed = varmo::open_entry_packed_data(source, entry)) {
        if (auto decoder = varmo::make_entry_decoder(entry.method, entry, std::move(*packed))) {
            varmo::EntryVerifier verifier(entry.name, std::move(*decoder), entry.uncompressed_size, entry.crc32);
            drain(verifier);
        }
    }
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void whole_archive(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    auto source = varmo::VolumeSet::open({file.path()});
    if (!source) return;
    auto catalog = varmo::read_zip_central_directory(*source, {});
    if (!catalog) return;
    std::size_t done = 0;
    for (const varmo::ZipEntry& e : catalog->entries) {
        if (done++ == kMaxEntries) break;
        decode_entry(*source, e);
    }
}

void one_entry(const std::uint8_t* data, std::size_t size) {
    if (size < kDescriptionSize) return;
    static constexpr std::uint16_t kMethods[] = {0, 8, 9, 12, 14, 93, 95, 98};
    varmo::ZipEntry entry;
    entry.name = "entry";
    entry.method = kMethods[data[0] % std::size(kMethods)];
    entry.flags = data[1] & 0x0E;  // never encrypted: that is the container's path
    entry.uncompressed_size = le32(data + 2) % (kMaxOutput + 1);
    entry.crc32 = le32(data + 6);
    const std::uint8_t twist = data[10];
    const std::uint8_t extra_length = data[11];
    const std::uint8_t* packed = data + kDescriptionSize;
    const std::size_t packed_size = size - kDescriptionSize;

    // A local header with a name and an extra field, then the packed data.
    std::vector<std::uint8_t> file(30, 0);
    file[0] = 'P';
    file[1] = 'K';
    file[2] = 3;
    file[3] = 4;
    if (twist & 1) file[3] = 5;  // a wrong signature
    file[26] = 5;                // name length
    file[28] = extra_length;
    file.insert(file.end(), {'e', 'n', 't', 'r', 'y'});
    file.resize(file.size() + extra_length, 0);
    file.insert(file.end(), packed, packed + packed_size);
    entry.compressed_size = packed_size;
    if (twist & 2) entry.compressed_size += twist >> 2;  // data that runs past the end
    if (twist & 0x80) entry.local_header_offset = file.size() - (twist & 0x1F);  // header past or at the end

    MemoryFile mem(file.data(), file.size());
    auto source = varmo::VolumeSet::open({mem.path()});
    if (!source) return;
    decode_entry(*source, entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0) {
        whole_archive(data + 1, size - 1);
    } else {
        one_entry(data + 1, size - 1);
    }
    return 0;
}
