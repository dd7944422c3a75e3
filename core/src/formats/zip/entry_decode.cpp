// entry_decode.cpp - ZIP entry data: the local header, the one-call
// in-memory decoder and the verified stream.
//
// The in-memory path reads the packed bytes in one exact read and inflates
// them with one libdeflate call into a buffer of exactly the declared size,
// so it is bounded by the size limits in entry.h; each thread keeps its own
// decompressor because libdeflate's are not shareable. The streaming path
// never holds an entry: EntryVerifier counts and checksums the bytes as they
// pass and stops reading at the declared size.
#include "formats/zip/zip_entry.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>

#include "formats/zip/zip_records.h"

namespace varmo {
namespace {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

ArchiveError entry_corrupt(const ZipEntry& entry, std::string_view what) {
    return ArchiveError::corrupt(fmt::format("{}: {}", entry.name, what));
}

bool is_streamed_method(std::uint16_t method) noexcept {
    switch (method) {
    case kZipMethodStored:
    case kZipMethodDeflate:
    case kZipMethodDeflate64:
    case kZipMethodBzip2:
    case kZipMethodZstd:
    case kZipMethodXz:
        return true;
    default:
        return false;
    }
}

// One libdeflate decompressor per thread, made on the thread's first
// in-memory decode and freed when the thread ends.
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};
thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> t_decompressor;

libdeflate_decompressor* thread_decompressor() {
    if (!t_decompressor) t_decompressor.reset(libdeflate_alloc_decompressor());
    return t_decompressor.get();
}

// libdeflate is handed a valid pointer even for empty buffers.
std::uint8_t g_empty_buffer = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Decoder choice and the local header
// ---------------------------------------------------------------------------

ZipDecodePath choose_zip_decode_path(const ZipEntry& entry) noexcept {
    if ((entry.flags & zip::kFlagEncrypted) != 0) return ZipDecodePath::Container;
    if ((entry.method == kZipMethodStored || entry.method == kZipMethodDeflate) &&
        entry.uncompressed_size <= kInMemoryMaxUncompressed && entry.compressed_size <= kInMemoryMaxCompressed)
        return ZipDecodePath::InMemory;
    if (is_streamed_method(entry.method)) return ZipDecodePath::Streaming;
    return ZipDecodePath::Container;
}

Result<std::uint64_t> read_local_header(const SourceReader& source, const ZipEntry& entry) {
    auto head = source.read_exact_at(entry.local_header_offset, zip::local::kSize);
    if (!head) return entry_corrupt(entry, "local header missing");
    return parse_local_header(*head, entry);
}

Result<std::uint64_t> parse_local_header(std::span<const std::uint8_t> head, const ZipEntry& entry) {
    if (head.size() < zip::local::kSize) return entry_corrupt(entry, "local header missing");
    const zip::ByteView h(head);
    if (h.u32(0) != zip::kLocalHeaderSignature) return entry_corrupt(entry, "bad local header");
    const std::uint64_t variable = std::uint64_t{h.u16(zip::local::kNameLength)} + h.u16(zip::local::kExtraLength);
    return saturating_add(entry.local_header_offset, zip::local::kSize + variable);
}

// ---------------------------------------------------------------------------
// In-memory decoding
// ---------------------------------------------------------------------------

namespace {

// Room left behind the name for the local header's extra fields when the
// header and the data are read together; the usual fields (times, Unix ids,
// Zip64, NTFS, AES) fit well inside it.
constexpr std::uint64_t kLocalExtraAllowance = 256;

// The header and the packed data of an entry in one positioned read, when
// the local header's variable part fits the allowance: each read is a
// system call, and an archive of many small files would otherwise spend
// half of them on 30-byte headers. Nothing when the guess does not hold or
// anything is amiss; the caller then reads the two parts apart, which also
// gives the precise error.
std::optional<std::vector<std::uint8_t>> read_header_and_data(const SourceReader& source, const ZipEntry& entry) {
    const std::uint64_t length = source.length();
    if (entry.local_header_offset >= length) return std::nullopt;
    const std::uint64_t want = std::min(
        saturating_add(zip::local::kSize + entry.raw_name.size() + kLocalExtraAllowance, entry.compressed_size),
        length - entry.local_header_offset);
    if (want < zip::local::kSize) return std::nullopt;
    auto bytes = source.read_exact_at(entry.local_header_offset, want);
    if (!bytes) return std::nullopt;
    const zip::ByteView h(*bytes);
    if (h.u32(0) != zip::kLocalHeaderSignature) return std::nullopt;
    const std::uint64_t start =
        zip::local::kSize + std::uint64_t{h.u16(zip::local::kNameLength)} + h.u16(zip::local::kExtraLength);
    if (start > bytes->size() || bytes->size() - start < entry.compressed_size) return std::nullopt;
    bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(start));
    bytes->resize(static_cast<std::size_t>(entry.compressed_size));
    return std::move(bytes).value();
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_entry_in_memory(const SourceReader& source, const ZipEntry& entry) {
    if (entry.uncompressed_size > kInMemoryMaxUncompressed || entry.compressed_size > kInMemoryMaxCompressed)
        return entry_corrupt(entry, "entry too large for one-shot decode");
    std::optional<std::vector<std::uint8_t>> packed = read_header_and_data(source, entry);
    if (!packed) {
        VARMO_TRY_ASSIGN(std::uint64_t data_offset, read_local_header(source, entry));
        const std::uint64_t length = source.length();
        if (data_offset > length || length - data_offset < entry.compressed_size)
            return entry_corrupt(entry, "data is cut off");
        auto apart = source.read_exact_at(data_offset, entry.compressed_size);
        if (!apart) return entry_corrupt(entry, "data is cut off");
        packed = std::move(apart).value();
    }

    std::vector<std::uint8_t> out;
    if (entry.method == kZipMethodStored) {
        if (entry.compressed_size != entry.uncompressed_size) return entry_corrupt(entry, "size mismatch");
        out = std::move(*packed);
    } else {
        libdeflate_decompressor* d = thread_decompressor();
        if (d == nullptr)
            return ArchiveError::io(
                IoError::make(IoErrorKind::OutOfMemory, "cannot allocate a DEFLATE decompressor"));
        out.resize(static_cast<std::size_t>(entry.uncompressed_size));
        const void* in = packed->empty() ? &g_empty_buffer : static_cast<const void*>(packed->data());
        void* dst = out.empty() ? &g_empty_buffer : static_cast<void*>(out.data());
        std::size_t actual = 0;
        const libdeflate_result rc = libdeflate_deflate_decompress(d, in, packed->size(), dst, out.size(), &actual);
        switch (rc) {
        case LIBDEFLATE_SUCCESS:
            break;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return entry_corrupt(entry, "more data than the declared size");
        default:
            return entry_corrupt(entry, "invalid deflate data");
        }
        if (actual != out.size()) return entry_corrupt(entry, "size mismatch");
    }

    const std::uint32_t crc = libdeflate_crc32(0, out.empty() ? &g_empty_buffer : out.data(), out.size());
    if (crc != entry.crc32) return ArchiveError::checksum(entry.name);
    return out;
}

// ---------------------------------------------------------------------------
// EntryVerifier
// ---------------------------------------------------------------------------

EntryVerifier::EntryVerifier(std::string name, std::unique_ptr<Reader> inner, std::uint64_t expected_size,
                             std::uint32_t expected_crc)
    : name_(std::move(name)),
      inner_(std::move(inner)),
      remaining_(expected_size),
      expected_size_(expected_size),
      expected_crc_(expected_crc) {}

IoResult<std::size_t> EntryVerifier::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    std::size_t n = 0;
    if (remaining_ > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
        VARMO_TRY_ASSIGN(std::size_t got, inner_->read(buf.first(want)));
        n = std::min(got, want);
        remaining_ -= n;
    }
    if (n == 0) return judge_end();
    got_ += n;
    crc_ = libdeflate_crc32(crc_, buf.data(), n);
    return n;
}

IoResult<std::size_t> EntryVerifier::judge_end() {
    // The end checks run once; their failure answers every later read.
    if (end_failure_) return *end_failure_;
    // Whether the decoder is at its end is asked before the end check, which
    // may consume what lies under the decoder, and told after it: a failing
    // authentication code says more (the key or the data) than an overrun.
    std::optional<IoError> overrun;
    if (exact_end_ && remaining_ == 0) {
        exact_end_ = false;
        std::uint8_t probe = 0;
        auto more = inner_->read(std::span(&probe, 1));
        if (!more) {
            overrun = std::move(more).error();
        } else if (*more > 0) {
            overrun = IoError::make(IoErrorKind::InvalidData, fmt::format("{}: more data than the declared size", name_));
        }
    }
    if (end_check_) {
        auto check = std::move(end_check_);
        end_check_ = nullptr;
        if (auto r = check(); !r) {
            end_failure_ = r.error();
            return *end_failure_;
        }
        end_check_passed_ = true;
    }
    if (overrun) {
        end_failure_ = std::move(overrun);
        return *end_failure_;
    }
    if (got_ != expected_size_)
        return IoError::make(IoErrorKind::InvalidData,
                             fmt::format("{}: size mismatch ({} of {} bytes)", name_, got_, expected_size_));
    if (check_crc_ && crc_ != expected_crc_)
        return IoError::make(IoErrorKind::InvalidData, fmt::format("{}: CRC mismatch", name_));
    return std::size_t{0};
}

// ---------------------------------------------------------------------------
// The streaming path
// ---------------------------------------------------------------------------

Result<std::unique_ptr<Reader>> open_entry_packed_data(const SourceReader& source, const ZipEntry& entry) {
    VARMO_TRY_ASSIGN(std::uint64_t data_offset, read_local_header(source, entry));
    const std::uint64_t end = saturating_add(data_offset, entry.compressed_size);
    return std::unique_ptr<Reader>(make_buffered_section(source, data_offset, end, kEntrySectionBufferSize));
}

Result<std::unique_ptr<EntryVerifier>> open_entry_reader(const SourceReader& source, const ZipEntry& entry) {
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> packed, open_entry_packed_data(source, entry));
    if (!is_streamed_method(entry.method))
        return ArchiveError::unsupported_method(fmt::format("ZIP method {}", entry.method));
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> decoder, make_entry_decoder(entry.method, entry, std::move(packed)));
    return std::make_unique<EntryVerifier>(entry.name, std::move(decoder), entry.uncompressed_size, entry.crc32);
}

}  // namespace varmo
