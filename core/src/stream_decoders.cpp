// stream_decoders.cpp - gzip, bzip2, XZ, LZMA-alone, Zstandard and LZ4 frame
// decoders as pull streams (bzip2 on every core: bzip2_blocks.cpp).
//
// Every decoder owns an InputBuffer (one 1 MiB buffer over the archive's
// bytes) and hands the codec pointers into it, so the codecs see large reads
// whatever their own granularity and nothing is copied twice. The libraries
// do the decoding; this file fixes how each is set up, how concatenated
// members, streams and frames are followed, and how failures become I/O
// errors: InvalidData for damaged data (naming CRC or checksum where an
// integrity check failed, so ArchiveError::from_io reports Checksum),
// UnexpectedEof when the input ends inside a stream.
#include "varmo/stream_decoders.h"

#include "varmo/bzip2_blocks.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <lz4frame.h>
#include <lzma.h>
#include <string_view>
#include <thread>
#include "isal_inflate.h"
#include <zstd.h>

namespace varmo {

namespace {

// ---------------------------------------------------------------------------
// Input buffer
// ---------------------------------------------------------------------------

class InputBuffer {
public:
    InputBuffer(std::unique_ptr<Reader> source, std::size_t capacity)
        : source_(std::move(source)), buf_(std::max<std::size_t>(capacity, 1)) {}

    const std::uint8_t* data() const noexcept { return buf_.data() + pos_; }
    std::size_t size() const noexcept { return end_ - pos_; }
    void consume(std::size_t n) noexcept { pos_ += n; }

    // Makes input available when the buffer is empty. Returns false at the
    // end of the source.
    IoResult<bool> fill() {
        if (size() > 0) return true;
        pos_ = end_ = 0;
        for (;;) {
            auto n = source_->read(buf_);
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::move(n).error();
            }
            end_ = *n;
            return *n > 0;
        }
    }

    // Fills `out` completely from the buffered input (a header read).
    IoResult<void> read_exact(std::span<std::uint8_t> out) {
        while (!out.empty()) {
            VARMO_TRY_ASSIGN(bool more, fill());
            if (!more) return IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
            std::size_t n = std::min(out.size(), size());
            std::memcpy(out.data(), data(), n);
            consume(n);
            out = out.subspan(n);
        }
        return {};
    }

private:
    std::unique_ptr<Reader> source_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

IoError invalid_data(std::string text) {
    return IoError::make(IoErrorKind::InvalidData, std::move(text));
}

IoError early_end(std::string_view what) {
    return IoError::make(IoErrorKind::UnexpectedEof, fmt::format("{} ends early", what));
}


// ---------------------------------------------------------------------------
// gzip (ISA-L), multi-member
// ---------------------------------------------------------------------------

class GzipDecoder final : public Reader {
public:
    explicit GzipDecoder(InputBuffer input) : in_(std::move(input)) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        if (!state_) {
            state_ = std::make_unique<inflate_state>();
            start_member();
        }
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            // The input may end only between members.
            if (!more && between_members_ && members_ > 0) {
                done_ = true;
                return std::size_t{0};
            }
            const std::span<const std::uint8_t> input(in_.data(), more ? in_.size() : 0);
            const InflateStep step = isal_inflate_step(*state_, input, buf);
            in_.consume(step.consumed);
            const std::size_t produced = step.produced;
            if (step.consumed > 0 || produced > 0) between_members_ = false;
            if (step.rc < 0) return invalid_data(error_text(step.rc));
            const bool member_done = step.finished;
            if (member_done) {
                // The member's CRC-32 and size were checked; any further
                // input is the next member.
                ++members_;
                between_members_ = true;
                start_member();
            }
            if (produced > 0) return produced;
            // No input left and nothing more to give: cut inside a member.
            if (!more && !member_done) return early_end("gzip stream");
        }
    }

private:
    void start_member() {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_GZIP;  // header parsed, CRC-32 and size checked
    }

    static std::string error_text(int rc) {
        switch (rc) {
            case ISAL_INCORRECT_CHECKSUM: return "gzip CRC-32 mismatch";
            case ISAL_INVALID_WRAPPER:
            case ISAL_UNSUPPORTED_METHOD: return "invalid gzip header";
            default: return fmt::format("corrupt deflate stream ({})", isal_error_text(rc));
        }
    }

    InputBuffer in_;
    std::unique_ptr<inflate_state> state_;  // large: kept off the stack
    bool between_members_ = true;
    std::uint64_t members_ = 0;
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// XZ and LZMA-alone (liblzma)
// ---------------------------------------------------------------------------

class LzmaDecoder final : public Reader {
public:
    // `pending` holds header bytes already taken from the input (LZMA-alone).
    LzmaDecoder(InputBuffer input, lzma_stream strm, std::string_view what, std::vector<std::uint8_t> pending)
        : in_(std::move(input)), strm_(strm), what_(what), pending_(std::move(pending)) {}
    ~LzmaDecoder() override { lzma_end(&strm_); }

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            lzma_action action = LZMA_RUN;
            const std::uint8_t* next;
            std::size_t avail;
            bool from_pending = pending_pos_ < pending_.size();
            if (from_pending) {
                next = pending_.data() + pending_pos_;
                avail = pending_.size() - pending_pos_;
            } else {
                VARMO_TRY_ASSIGN(bool more, in_.fill());
                next = in_.data();
                avail = in_.size();
                if (!more) action = LZMA_FINISH;
            }
            strm_.next_in = next;
            strm_.avail_in = avail;
            strm_.next_out = buf.data();
            strm_.avail_out = buf.size();
            lzma_ret rc = lzma_code(&strm_, action);
            std::size_t used = avail - strm_.avail_in;
            if (from_pending) {
                pending_pos_ += used;
            } else {
                in_.consume(used);
            }
            std::size_t produced = buf.size() - strm_.avail_out;
            switch (rc) {
            case LZMA_OK:
                break;
            case LZMA_STREAM_END:
                done_ = true;
                return produced;
            case LZMA_BUF_ERROR:
                if (produced > 0) return produced;
                return early_end(what_);
            case LZMA_MEM_ERROR:
                return IoError::make(IoErrorKind::OutOfMemory, fmt::format("out of memory in the {} decoder", what_));
            case LZMA_MEMLIMIT_ERROR:
                return IoError::make(IoErrorKind::OutOfMemory, fmt::format("{} needs too much memory", what_));
            case LZMA_FORMAT_ERROR:
                return invalid_data(fmt::format("not an {} stream", what_));
            case LZMA_OPTIONS_ERROR:
                return invalid_data(fmt::format("unsupported {} options", what_));
            case LZMA_DATA_ERROR:
                return invalid_data(fmt::format("corrupt {} data (damaged, or failed its CRC or checksum check)", what_));
            default:
                return invalid_data(fmt::format("{} decoder error {}", what_, static_cast<int>(rc)));
            }
            if (produced > 0) return produced;
            // LZMA_OK with nothing produced and the input finished cannot
            // make progress.
            if (action == LZMA_FINISH) return early_end(what_);
        }
    }

private:
    InputBuffer in_;
    lzma_stream strm_;
    std::string_view what_;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_pos_ = 0;
    bool done_ = false;
};

constexpr std::uint64_t kXzThreadMemoryShare = 4;
constexpr std::uint64_t kXzMinThreadMemory = 256ULL << 20;

Result<std::unique_ptr<Reader>> make_xz_decoder(InputBuffer input) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // Concatenated .xz streams are decoded one after the other, as xz does.
    // Streams written in several blocks (xz -T) decode on every core; the
    // threads stop at a quarter of the physical memory, beyond which
    // liblzma goes on with one thread rather than failing.
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = std::max(1u, std::thread::hardware_concurrency());
    mt.memlimit_threading = std::max<std::uint64_t>(lzma_physmem() / kXzThreadMemoryShare, kXzMinThreadMemory);
    mt.memlimit_stop = UINT64_MAX;
    lzma_ret rc = lzma_stream_decoder_mt(&strm, &mt);
    if (rc != LZMA_OK)
        return ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "cannot set up the xz decoder"));
    return std::unique_ptr<Reader>(std::make_unique<LzmaDecoder>(std::move(input), strm, "xz", std::vector<std::uint8_t>{}));
}

// The LZMA-alone header: properties byte, dictionary size (LE 32), size (LE
// 64, all ones for unknown); then the range decoder's first five bytes.
constexpr std::size_t kLzmaHeaderSize = 13;
constexpr std::size_t kLzmaRangeInitSize = 5;
constexpr std::uint8_t kLzmaMaxPropsByte = 224;  // (4 * 5 + 4) * 9 + 8
constexpr std::uint32_t kLzmaMaxDictSize = 0xFFFFFFF0;
constexpr std::uint64_t kLzmaUnknownSize = UINT64_MAX;
constexpr std::uint32_t kLzmaMinDictSize = 4096;
constexpr std::size_t kLzmaDictOffset = 1;
constexpr std::size_t kLzmaSizeOffset = 5;

Result<std::unique_ptr<Reader>> make_lzma_alone_decoder(InputBuffer input) {
    std::vector<std::uint8_t> head(kLzmaHeaderSize + kLzmaRangeInitSize);
    if (auto r = input.read_exact(head); !r) return ArchiveError::corrupt(r.error().text);
    if (head[0] > kLzmaMaxPropsByte) return ArchiveError::corrupt("invalid props byte");
    std::uint32_t dict = 0;
    for (int i = 3; i >= 0; --i) dict = dict << 8 | head[kLzmaDictOffset + i];
    if (dict > kLzmaMaxDictSize) return ArchiveError::corrupt("dict size too large");
    if (head[kLzmaHeaderSize] != 0) return ArchiveError::corrupt("range decoder first byte is not zero");

    // A dictionary larger than the data it decodes is never used; when the
    // size is known, the decoder gets no more than it can need, so a header
    // cannot make us reserve gigabytes for a small stream.
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | head[kLzmaSizeOffset + i];
    if (size != kLzmaUnknownSize && size < dict) {
        std::uint32_t clamped = static_cast<std::uint32_t>(std::max<std::uint64_t>(size, kLzmaMinDictSize));
        if (clamped < dict) {
            for (int i = 0; i < 4; ++i) head[kLzmaDictOffset + i] = static_cast<std::uint8_t>(clamped >> (8 * i));
        }
    }

    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
        return ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "cannot set up the lzma decoder"));
    return std::unique_ptr<Reader>(std::make_unique<LzmaDecoder>(std::move(input), strm, "lzma", std::move(head)));
}

// ---------------------------------------------------------------------------
// Zstandard (libzstd), following frames
// ---------------------------------------------------------------------------

class ZstdDecoder final : public Reader {
public:
    ZstdDecoder(InputBuffer input, ZSTD_DCtx* ctx) : in_(std::move(input)), ctx_(ctx) {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            // hint_ is 0 exactly when the last frame is complete and flushed.
            if (!more && hint_ == 0) {
                done_ = true;
                return std::size_t{0};
            }
            ZSTD_inBuffer zin{in_.data(), more ? in_.size() : 0, 0};
            ZSTD_outBuffer zout{buf.data(), buf.size(), 0};
            std::size_t rc = ZSTD_decompressStream(ctx_, &zout, &zin);
            in_.consume(zin.pos);
            if (ZSTD_isError(rc)) return invalid_data(fmt::format("corrupt zstd data ({})", ZSTD_getErrorName(rc)));
            hint_ = rc;
            if (zout.pos > 0) return zout.pos;
            if (!more && hint_ != 0) return early_end("zstd frame");
        }
    }

private:
    InputBuffer in_;
    ZSTD_DCtx* ctx_;
    std::size_t hint_ = 0;
    bool done_ = false;
};

Result<std::unique_ptr<Reader>> make_zstd_decoder(InputBuffer input) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return ArchiveError::io(IoError::make(IoErrorKind::Other, "Allocation error : not enough memory"));
    auto fail = [&](std::size_t rc) {
        ZSTD_freeDCtx(ctx);
        return ArchiveError::io(IoError::make(IoErrorKind::Other, ZSTD_getErrorName(rc)));
    };
    if (std::size_t rc = ZSTD_initDStream(ctx); ZSTD_isError(rc)) return fail(rc);
    if (std::size_t rc = ZSTD_DCtx_loadDictionary(ctx, nullptr, 0); ZSTD_isError(rc)) return fail(rc);
    return std::unique_ptr<Reader>(std::make_unique<ZstdDecoder>(std::move(input), ctx));
}

// ---------------------------------------------------------------------------
// LZ4 frames (liblz4)
// ---------------------------------------------------------------------------

class Lz4Decoder final : public Reader {
public:
    Lz4Decoder(InputBuffer input, LZ4F_dctx* ctx) : in_(std::move(input)), ctx_(ctx) {}
    ~Lz4Decoder() override { LZ4F_freeDecompressionContext(ctx_); }

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            if (!more && hint_ == 0) {
                done_ = true;
                return std::size_t{0};
            }
            std::size_t src_size = more ? in_.size() : 0;
            std::size_t dst_size = buf.size();
            std::size_t rc = LZ4F_decompress(ctx_, buf.data(), &dst_size, in_.data(), &src_size, nullptr);
            in_.consume(src_size);
            if (LZ4F_isError(rc)) return invalid_data(fmt::format("corrupt lz4 data ({})", LZ4F_getErrorName(rc)));
            // 0: a frame is complete; the next input begins a new frame.
            hint_ = rc;
            if (dst_size > 0) return dst_size;
            if (!more && hint_ != 0) return early_end("lz4 frame");
        }
    }

private:
    InputBuffer in_;
    LZ4F_dctx* ctx_;
    std::size_t hint_ = 0;
    bool done_ = false;
};

Result<std::unique_ptr<Reader>> make_lz4_decoder(InputBuffer input) {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
        return ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "cannot set up the lz4 decoder"));
    return std::unique_ptr<Reader>(std::make_unique<Lz4Decoder>(std::move(input), ctx));
}

// ---------------------------------------------------------------------------
// Plain TAR: the buffered input itself
// ---------------------------------------------------------------------------

class PassThrough final : public Reader {
public:
    explicit PassThrough(InputBuffer input) : in_(std::move(input)) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        VARMO_TRY_ASSIGN(bool more, in_.fill());
        if (!more) return std::size_t{0};
        std::size_t n = std::min(buf.size(), in_.size());
        std::memcpy(buf.data(), in_.data(), n);
        in_.consume(n);
        return n;
    }

private:
    InputBuffer in_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points
// ---------------------------------------------------------------------------

Result<std::unique_ptr<Reader>> make_stream_decoder(ArchiveFormat format, std::unique_ptr<Reader> input,
                                                    std::size_t buffer_size) {
    // Check the kind before reserving the buffer.
    switch (format) {
    case ArchiveFormat::Tar:
    case ArchiveFormat::TarGz:
    case ArchiveFormat::Gz:
    case ArchiveFormat::TarBz2:
    case ArchiveFormat::Bz2:
    case ArchiveFormat::TarXz:
    case ArchiveFormat::Xz:
    case ArchiveFormat::TarZst:
    case ArchiveFormat::Zst:
    case ArchiveFormat::TarLz4:
    case ArchiveFormat::Lz4:
    case ArchiveFormat::Lzma:
        break;
    default:
        return ArchiveError::io(IoError::make(IoErrorKind::Other, "not a stream format"));
    }
    // bzip2 reads its input in chunks of its own, to decode blocks on every
    // core.
    if (format == ArchiveFormat::TarBz2 || format == ArchiveFormat::Bz2)
        return bzip2::make_decoder(std::move(input), buffer_size);
    InputBuffer in(std::move(input), buffer_size);
    switch (format) {
    case ArchiveFormat::Tar:
        return std::unique_ptr<Reader>(std::make_unique<PassThrough>(std::move(in)));
    case ArchiveFormat::TarGz:
    case ArchiveFormat::Gz:
        return std::unique_ptr<Reader>(std::make_unique<GzipDecoder>(std::move(in)));
    case ArchiveFormat::TarXz:
    case ArchiveFormat::Xz:
        return make_xz_decoder(std::move(in));
    case ArchiveFormat::TarZst:
    case ArchiveFormat::Zst:
        return make_zstd_decoder(std::move(in));
    case ArchiveFormat::TarLz4:
    case ArchiveFormat::Lz4:
        return make_lz4_decoder(std::move(in));
    default:  // Lzma
        return make_lzma_alone_decoder(std::move(in));
    }
}

Result<std::unique_ptr<Reader>> open_stream_decoder(ArchiveFormat format, SourceReader source) {
    return make_stream_decoder(format, std::make_unique<SourceReader>(std::move(source)), kStreamInputBufferSize);
}

Result<TarReader> open_stream_reader(const DetectedArchive& archive) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> decoded, open_stream_decoder(archive.format, std::move(source)));
    TarReaderOptions options;
    options.skip_zero_blocks = true;
    return TarReader(std::move(decoded), options);
}

}  // namespace varmo
