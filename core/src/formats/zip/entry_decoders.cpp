// entry_decoders.cpp - the decompressors of the ZIP methods, as pull streams
// over a reader of packed bytes.
//
// Each decoder takes its packed bytes from any Reader, so a cipher can be put
// in front of it; it reads through one input buffer as large as the entry
// section's buffer, which lets the buffered section hand its reads straight
// through. A decoder ends with its stream (one DEFLATE stream, one bzip2
// stream, the LZMA end marker or size) and never interprets bytes after it.
// Damaged data is an InvalidData I/O error, input that ends inside the
// stream an UnexpectedEof one; the Deflate64, Zstandard and XZ decoders are
// the project's shared ones.
#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "isal_inflate.h"
#include "varmo/codecs/deflate64.h"
#include "varmo/stream_decoders.h"
#include "varmo/zip/entry.h"

namespace varmo {
namespace {

constexpr std::size_t kDecoderInputSize = kEntrySectionBufferSize;

// ---------------------------------------------------------------------------
// Input buffer over the packed bytes
// ---------------------------------------------------------------------------

class PackedInput {
public:
    explicit PackedInput(std::unique_ptr<Reader> source) : source_(std::move(source)), buf_(kDecoderInputSize) {}

    const std::uint8_t* data() const noexcept { return buf_.data() + pos_; }
    std::size_t size() const noexcept { return end_ - pos_; }
    void consume(std::size_t n) noexcept { pos_ += std::min(n, size()); }

    // Makes input available when the buffer is empty; false at the end.
    IoResult<bool> fill() {
        if (size() > 0) return true;
        if (at_end_) return false;
        pos_ = end_ = 0;
        for (;;) {
            auto n = source_->read(buf_);
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::move(n).error();
            }
            end_ = std::min(*n, buf_.size());
            at_end_ = end_ == 0;
            return !at_end_;
        }
    }

    // Fills `out` completely (a header); false when the input ends first.
    IoResult<bool> read_exact(std::span<std::uint8_t> out) {
        while (!out.empty()) {
            VARMO_TRY_ASSIGN(bool more, fill());
            if (!more) return false;
            const std::size_t n = std::min(out.size(), size());
            std::memcpy(out.data(), data(), n);
            consume(n);
            out = out.subspan(n);
        }
        return true;
    }

private:
    std::unique_ptr<Reader> source_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

IoError invalid_data(std::string text) {
    return IoError::make(IoErrorKind::InvalidData, std::move(text));
}

IoError out_of_memory(std::string_view what) {
    return IoError::make(IoErrorKind::OutOfMemory, fmt::format("out of memory in the {} decoder", what));
}

// zlib and libbz2 count in 32-bit units; larger requests are served in parts.
unsigned clamp_uint(std::size_t n) {
    return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
}

// ---------------------------------------------------------------------------
// Method 8: raw DEFLATE (ISA-L, about twice as fast as zlib on one core)
// ---------------------------------------------------------------------------

class RawInflateDecoder final : public Reader {
public:
    explicit RawInflateDecoder(std::unique_ptr<Reader> packed) : in_(std::move(packed)) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        if (!state_) {
            state_ = std::make_unique<inflate_state>();
            isal_inflate_init(state_.get());
            state_->crc_flag = ISAL_DEFLATE;  // no wrapper; the entry's CRC is checked above
        }
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            const std::span<const std::uint8_t> input(in_.data(), more ? in_.size() : 0);
            const InflateStep step = isal_inflate_step(*state_, input, buf);
            in_.consume(step.consumed);
            if (step.rc < 0) return invalid_data(fmt::format("corrupt deflate data ({})", isal_error_text(step.rc)));
            if (step.finished) {
                done_ = true;
                return step.produced;
            }
            if (step.produced > 0) return step.produced;
            if (!more) return IoError::make(IoErrorKind::UnexpectedEof, "deflate data ends early");
        }
    }

private:
    PackedInput in_;
    std::unique_ptr<inflate_state> state_;  // large: kept off the stack and out of idle decoders
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// Method 12: one bzip2 stream (libbz2)
// ---------------------------------------------------------------------------

class Bzip2EntryDecoder final : public Reader {
public:
    explicit Bzip2EntryDecoder(std::unique_ptr<Reader> packed) : in_(std::move(packed)) {}
    ~Bzip2EntryDecoder() override {
        if (initialised_) BZ2_bzDecompressEnd(&bz_);
    }
    Bzip2EntryDecoder(const Bzip2EntryDecoder&) = delete;
    Bzip2EntryDecoder& operator=(const Bzip2EntryDecoder&) = delete;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        if (!initialised_) {
            constexpr int kVerbosity = 0;
            constexpr int kSmall = 0;
            if (BZ2_bzDecompressInit(&bz_, kVerbosity, kSmall) != BZ_OK) return out_of_memory("bzip2");
            initialised_ = true;
        }
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            bz_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in_.data()));
            bz_.avail_in = more ? clamp_uint(in_.size()) : 0;
            bz_.next_out = reinterpret_cast<char*>(buf.data());
            bz_.avail_out = clamp_uint(buf.size());
            const unsigned in_before = bz_.avail_in;
            const int rc = BZ2_bzDecompress(&bz_);
            in_.consume(in_before - bz_.avail_in);
            const std::size_t produced = clamp_uint(buf.size()) - bz_.avail_out;
            switch (rc) {
            case BZ_STREAM_END:
                done_ = true;
                return produced;
            case BZ_OK:
                break;
            case BZ_MEM_ERROR:
                return out_of_memory("bzip2");
            case BZ_DATA_ERROR_MAGIC:
                return invalid_data("not a bzip2 stream");
            default:
                return invalid_data("corrupt bzip2 data");
            }
            if (produced > 0) return produced;
            if (!more) return IoError::make(IoErrorKind::UnexpectedEof, "decompression not finished but EOF reached");
        }
    }

private:
    PackedInput in_;
    bz_stream bz_{};
    bool initialised_ = false;
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// Method 14: LZMA (liblzma, raw LZMA1)
// ---------------------------------------------------------------------------

// The ZIP LZMA header: encoder version (2 bytes), properties size (2 bytes,
// little-endian, always 5), then the properties: the lc/lp/pb byte and the
// dictionary size (4 bytes, little-endian). Flag bit 1 says the data ends
// with an end marker; otherwise its end is the uncompressed size.
constexpr std::size_t kLzmaVersionSize = 2;
constexpr std::size_t kLzmaPropsSizeOffset = kLzmaVersionSize;
constexpr std::size_t kLzmaPropsOffset = 4;
constexpr std::size_t kLzmaPropsSize = 5;
constexpr std::size_t kLzmaHeaderSize = kLzmaPropsOffset + kLzmaPropsSize;
constexpr std::uint16_t kLzmaFlagEndMarker = 0x0002;
constexpr unsigned kLzmaLcValues = 9;
constexpr unsigned kLzmaLpValues = 5;
constexpr unsigned kLzmaMaxPropsByte = (4 * kLzmaLpValues + 4) * kLzmaLcValues + 8;
constexpr std::uint32_t kLzmaMinDict = 4096;

class LzmaEntryDecoder final : public Reader {
public:
    LzmaEntryDecoder(std::unique_ptr<Reader> packed, std::uint64_t uncompressed_size, bool end_marker)
        : in_(std::move(packed)), size_(uncompressed_size), end_marker_(end_marker) {}
    ~LzmaEntryDecoder() override { lzma_end(&strm_); }
    LzmaEntryDecoder(const LzmaEntryDecoder&) = delete;
    LzmaEntryDecoder& operator=(const LzmaEntryDecoder&) = delete;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        if (!initialised_) VARMO_TRY(start());
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            strm_.next_in = in_.data();
            strm_.avail_in = more ? in_.size() : 0;
            strm_.next_out = buf.data();
            strm_.avail_out = buf.size();
            const std::size_t in_before = strm_.avail_in;
            const lzma_ret rc = lzma_code(&strm_, more ? LZMA_RUN : LZMA_FINISH);
            in_.consume(in_before - strm_.avail_in);
            const std::size_t produced = buf.size() - strm_.avail_out;
            switch (rc) {
            case LZMA_STREAM_END:
                done_ = true;
                return produced;
            case LZMA_OK:
                break;
            case LZMA_BUF_ERROR:
                if (produced > 0) return produced;
                return IoError::make(IoErrorKind::UnexpectedEof, "LZMA data ends early");
            case LZMA_MEM_ERROR:
            case LZMA_MEMLIMIT_ERROR:
                return out_of_memory("LZMA");
            default:
                return invalid_data("corrupt LZMA data");
            }
            if (produced > 0) return produced;
            if (!more) return IoError::make(IoErrorKind::UnexpectedEof, "LZMA data ends early");
        }
    }

private:
    IoResult<void> start() {
        std::uint8_t head[kLzmaHeaderSize];
        VARMO_TRY_ASSIGN(bool complete, in_.read_exact(head));
        if (!complete) return IoError::make(IoErrorKind::UnexpectedEof, "LZMA header is cut off");
        const unsigned props_size = head[kLzmaPropsSizeOffset] | (head[kLzmaPropsSizeOffset + 1] << 8);
        if (props_size != kLzmaPropsSize) return invalid_data(fmt::format("bad LZMA properties size {}", props_size));
        unsigned props = head[kLzmaPropsOffset];
        if (props > kLzmaMaxPropsByte) return invalid_data("bad LZMA properties");
        std::uint32_t dict = 0;
        for (int i = 3; i >= 0; --i) dict = dict << 8 | head[kLzmaPropsOffset + 1 + i];

        lzma_options_lzma options{};
        options.lc = props % kLzmaLcValues;
        props /= kLzmaLcValues;
        options.lp = props % kLzmaLpValues;
        options.pb = props / kLzmaLpValues;
        // No match reaches farther back than the entry is long, and only the
        // declared size is ever read, so a larger dictionary is never used:
        // the header cannot make us reserve more than the entry needs.
        const std::uint64_t useful = std::max<std::uint64_t>(size_, kLzmaMinDict);
        options.dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(dict, kLzmaMinDict, useful));
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        // With an end marker the stream says where it ends (and a short one
        // shows as a size mismatch); without one the declared size does.
        const std::uint64_t known = end_marker_ ? UINT64_MAX : size_;
        options.ext_size_low = static_cast<std::uint32_t>(known);
        options.ext_size_high = static_cast<std::uint32_t>(known >> 32);

        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret rc = lzma_raw_decoder(&strm_, filters);
        if (rc == LZMA_MEM_ERROR) return out_of_memory("LZMA");
        if (rc != LZMA_OK) return invalid_data("unsupported LZMA properties");
        initialised_ = true;
        return {};
    }

    PackedInput in_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::uint64_t size_;
    bool end_marker_;
    bool initialised_ = false;
    bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<Reader>> make_entry_decoder(std::uint16_t method, const ZipEntry& entry,
                                                   std::unique_ptr<Reader> packed) {
    switch (method) {
    case kZipMethodStored:
        return packed;
    case kZipMethodDeflate:
        return std::unique_ptr<Reader>(std::make_unique<RawInflateDecoder>(std::move(packed)));
    case kZipMethodDeflate64:
        return std::unique_ptr<Reader>(std::make_unique<codecs::Deflate64Reader>(
            std::move(packed), codecs::InflateVariant::Deflate64, codecs::Deflate64Reader::kDefaultInputBufferSize));
    case kZipMethodBzip2:
        return std::unique_ptr<Reader>(std::make_unique<Bzip2EntryDecoder>(std::move(packed)));
    case kZipMethodLzma:
        return std::unique_ptr<Reader>(std::make_unique<LzmaEntryDecoder>(
            std::move(packed), entry.uncompressed_size, (entry.flags & kLzmaFlagEndMarker) != 0));
    case kZipMethodZstd:
        return make_stream_decoder(ArchiveFormat::Zst, std::move(packed), kDecoderInputSize);
    case kZipMethodXz:
        return make_stream_decoder(ArchiveFormat::Xz, std::move(packed), kDecoderInputSize);
    default:
        return ArchiveError::unsupported_method(fmt::format("ZIP method {}", method));
    }
}

}  // namespace varmo
