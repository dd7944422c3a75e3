// local_scan.cpp - rebuilding a ZIP catalog from its local headers.
//
// Used when the end record is missing or the central directory cannot be
// read (a download cut short, a damaged tail). The scan walks the local
// headers from the start of the source and stops, without failing, at the
// first entry it cannot place: a foreign signature, a read error, data that
// runs past the end. Entries written with a data descriptor have no sizes in
// their header; unencrypted DEFLATE ones are measured by inflating them,
// anything else ends the scan, since its end cannot be found safely.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "formats/zip/zip_records.h"
#include "formats/zip/zip_catalog.h"

namespace varmo {
namespace {

using zip::ByteView;

constexpr std::size_t kInflateInputBuffer = 8 * 1024;
constexpr std::size_t kInflateOutputChunk = 0x40000;  // 256 KiB
constexpr int kRawDeflateWindowBits = -15;

// Data descriptor lengths without the optional signature.
constexpr std::uint64_t kDescriptorBody32 = 12;
constexpr std::uint64_t kDescriptorBody64 = 20;
constexpr std::uint64_t kSignatureSize = 4;
constexpr std::size_t kZip64LocalMinData = 16;

constexpr std::string_view kRecoveredWarning = "the archive is incomplete; entries were recovered from local headers";

struct Measured {
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint32_t crc = 0;
};

// Inflates raw DEFLATE data from `start` to the end of the source; nothing
// when the stream is damaged or does not end before the source does.
std::optional<Measured> measure_deflate(const SourceReader& source, std::uint64_t start) {
    z_stream zs{};
    if (inflateInit2(&zs, kRawDeflateWindowBits) != Z_OK) return std::nullopt;
    std::array<std::uint8_t, kInflateInputBuffer> in{};
    std::vector<std::uint8_t> out(kInflateOutputChunk);
    Measured m;
    std::uint64_t next_read = start;
    bool ended = false;
    while (!ended) {
        if (zs.avail_in == 0) {
            if (next_read >= source.length()) break;  // source ended inside the stream
            auto n = source.read_at(next_read, std::span<std::uint8_t>(in));
            if (!n || *n == 0) break;
            next_read += *n;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(*n);
        }
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = out.size() - zs.avail_out;
        m.crc = libdeflate_crc32(m.crc, out.data(), produced);
        m.uncompressed += produced;
        if (rc == Z_STREAM_END) {
            ended = true;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in == 0)) {
            break;
        }
    }
    m.compressed = zs.total_in;
    inflateEnd(&zs);
    if (!ended) return std::nullopt;
    return m;
}

bool signature_at(const SourceReader& source, std::uint64_t at, std::uint32_t signature) {
    std::array<std::uint8_t, kSignatureSize> b{};
    auto r = source.read_exact_at(at, b.size());
    return r && ByteView(*r).u32(0) == signature;
}

}  // namespace

Result<ZipCatalog> scan_local_headers(const SourceReader& source, const OpenOptions& options) {
    const std::uint64_t len = source.length();
    std::vector<ZipEntry> entries;
    std::uint64_t p = 0;
    while (true) {
        if (p > len || len - p < zip::local::kSize) break;
        auto head_bytes = source.read_exact_at(p, zip::local::kSize);
        if (!head_bytes) break;
        const ByteView head(*head_bytes);
        if (head.u32(0) != zip::kLocalHeaderSignature) break;

        const std::uint64_t n = head.u16(zip::local::kNameLength);
        const std::uint64_t e = head.u16(zip::local::kExtraLength);
        auto rest = source.read_exact_at(p + zip::local::kSize, n + e);
        if (!rest) break;
        const ByteView name_and_extra(*rest);

        ZipEntry entry;
        entry.flags = head.u16(zip::local::kFlags);
        entry.utf8 = (entry.flags & zip::kFlagUtf8) != 0;
        entry.method = head.u16(zip::local::kMethod);
        entry.dos_time = head.u16(zip::local::kDosTime);
        entry.dos_date = head.u16(zip::local::kDosDate);
        entry.crc32 = head.u32(zip::local::kCrc32);
        entry.compressed_size = head.u32(zip::local::kCompressedSize);
        entry.uncompressed_size = head.u32(zip::local::kUncompressedSize);
        entry.local_header_offset = p;
        const ByteView name = name_and_extra.sub(0, n);
        entry.raw_name.assign(name.bytes().begin(), name.bytes().end());

        const ByteView extra = name_and_extra.sub(n, e);
        bool zip64_field = false;
        for (std::size_t at = 0; extra.size() - at >= zip::kExtraHeaderSize;) {
            const std::uint16_t tag = extra.u16(at);
            const std::size_t size = extra.u16(at + 2);
            const std::size_t data_start = at + zip::kExtraHeaderSize;
            const ByteView data = extra.sub(data_start, size);
            if (tag == zip::kExtraZip64) zip64_field = true;
            if (tag == zip::kExtraZip64 && data.size() >= kZip64LocalMinData) {
                entry.uncompressed_size = data.u64(0);
                entry.compressed_size = data.u64(8);
            } else if (tag == zip::kExtraWinZipAes && data.size() >= zip::kWinZipAesMinData) {
                entry.aes = true;
                entry.aes_method = data.u16(zip::kWinZipAesMethodOffset);
                auto field = extra.bytes().subspan(at, zip::kExtraHeaderSize + data.size());
                entry.extra.insert(entry.extra.end(), field.begin(), field.end());
            }
            if (data_start + size > extra.size()) break;  // an overlong field ends the walk
            at = data_start + size;
        }

        const std::uint64_t d = p + zip::local::kSize + n + e;
        const bool descriptor = (entry.flags & zip::kFlagDataDescriptor) != 0;
        if (descriptor) {
            if ((entry.flags & zip::kFlagEncrypted) != 0 || entry.method != zip::kMethodDeflate) break;
            std::optional<Measured> m = measure_deflate(source, d);
            if (!m) break;
            entry.compressed_size = m->compressed;
            entry.uncompressed_size = m->uncompressed;
            entry.crc32 = m->crc;
        }

        if (entry.compressed_size > UINT64_MAX - d) break;
        std::uint64_t next = d + entry.compressed_size;
        if (next > len || next <= p) break;

        entry.is_dir = zip_name_marks_folder(entry);
        // A local Zip64 field means 64-bit descriptor sizes whatever the entry's
        // size (Info-ZIP streaming from a pipe writes one for every entry of
        // unknown size); the 32-bit form stays reachable 8 bytes earlier.
        const bool wide_sizes = zip64_field || entry.compressed_size > zip::kAllOnes32 ||
                                entry.uncompressed_size > zip::kAllOnes32;
        entries.push_back(std::move(entry));

        if (!descriptor) {
            p = next;
            continue;
        }
        // Skip the descriptor; some writers use 32-bit sizes even for huge
        // entries, so the next header is also looked for 4 and 8 bytes early.
        if (signature_at(source, next, zip::kDataDescriptorSignature)) next += kSignatureSize;
        const std::uint64_t y = next + (wide_sizes ? kDescriptorBody64 : kDescriptorBody32);
        p = y;
        for (std::uint64_t back : {std::uint64_t{0}, std::uint64_t{4}, std::uint64_t{8}}) {
            if (signature_at(source, y - back, zip::kLocalHeaderSignature)) {
                p = y - back;
                break;
            }
        }
    }

    // A local header where the archive begins, but not one entry whole: a
    // ZIP archive cut short (or damaged) before its first entry ends.
    if (entries.empty() && signature_at(source, 0, zip::kLocalHeaderSignature))
        return ArchiveError::corrupt("the first entry ends beyond the end of the data");
    if (entries.empty()) return ArchiveError::unsupported_format();

    ZipCatalog catalog;
    ZipNames names = decode_zip_entry_names(entries, {}, options, false);
    catalog.entries = std::move(entries);
    catalog.warnings.emplace_back(kRecoveredWarning);
    catalog.encoding = std::move(names.encoding);
    catalog.incomplete = true;
    return catalog;
}

}  // namespace varmo
