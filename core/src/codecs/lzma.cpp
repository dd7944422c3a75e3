// lzma.cpp - the liblzma decoders: .xz files, .lzma files and raw LZMA data
// with the properties a container stores.
//
// One pump serves them all; they differ only in how liblzma is set up and in
// what the failures are called. Raw LZMA has no integrity check of its own,
// so its damage is Corrupt; xz checks its blocks, so its damage may be a
// failed check.
#include <fmt/format.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <functional>
#include <string>
#include <thread>

#include "codecs/codec_parts.h"

namespace varmo::codec_parts {

namespace {

class LzmaDecoder final : public Reader {
public:
    // Sets up `strm` on the first read.
    using Start = std::function<IoResult<void>(lzma_stream& strm)>;

    LzmaDecoder(InputBuffer input, std::string_view what, bool checked, Start start)
        : in_(std::move(input)), what_(what), checked_(checked), start_(std::move(start)) {}
    // Over a stream that is set up already.
    LzmaDecoder(InputBuffer input, std::string_view what, bool checked, lzma_stream ready)
        : in_(std::move(input)), strm_(ready), what_(what), checked_(checked) {}
    ~LzmaDecoder() override { lzma_end(&strm_); }
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        if (start_) {
            VARMO_TRY(start_(strm_));
            start_ = nullptr;
        }
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            const lzma_action action = more ? LZMA_RUN : LZMA_FINISH;
            strm_.next_in = in_.data();
            strm_.avail_in = more ? in_.size() : 0;
            strm_.next_out = buf.data();
            strm_.avail_out = buf.size();
            const std::size_t offered = strm_.avail_in;
            const lzma_ret rc = lzma_code(&strm_, action);
            in_.consume(offered - strm_.avail_in);
            const std::size_t produced = buf.size() - strm_.avail_out;
            switch (rc) {
            case LZMA_OK:
                break;
            case LZMA_STREAM_END:
                done_ = true;
                return produced;
            case LZMA_BUF_ERROR:
                if (produced > 0) return produced;
                return early_end(fmt::format("{} data", what_));
            case LZMA_MEM_ERROR:
                return out_of_memory(what_);
            case LZMA_MEMLIMIT_ERROR:
                return IoError::make(IoErrorKind::OutOfMemory, fmt::format("{} needs too much memory", what_));
            case LZMA_FORMAT_ERROR:
                return invalid_data(fmt::format("not an {} stream", what_));
            case LZMA_OPTIONS_ERROR:
                return invalid_data(fmt::format("unsupported {} options", what_));
            case LZMA_DATA_ERROR:
                return invalid_data(checked_ ? fmt::format("corrupt {} data (damaged, or failed its CRC or checksum check)", what_)
                                             : fmt::format("corrupt {} data", what_));
            default:
                return invalid_data(fmt::format("{} decoder error {}", what_, static_cast<int>(rc)));
            }
            if (produced > 0) return produced;
            // Nothing produced and the input finished: no progress is possible.
            if (action == LZMA_FINISH) return early_end(fmt::format("{} data", what_));
        }
    }

private:
    InputBuffer in_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::string_view what_;
    bool checked_;
    Start start_;
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// Raw LZMA
// ---------------------------------------------------------------------------

// The properties: the lc/lp/pb byte ((pb * 5 + lp) * 9 + lc) and the
// dictionary size (LE 32).
constexpr std::size_t kLzmaPropsSize = 5;
constexpr unsigned kLzmaLcValues = 9;
constexpr unsigned kLzmaLpValues = 5;
constexpr unsigned kLzmaMaxPropsByte = (4 * kLzmaLpValues + 4) * kLzmaLcValues + 8;  // 224
constexpr std::uint32_t kLzmaMinDict = 4096;

struct RawLzma {
    std::uint8_t props = 0;
    std::uint32_t dict = 0;
    std::optional<std::uint64_t> size;
    bool end_marker = false;
};

IoResult<void> start_raw_lzma(lzma_stream& strm, const RawLzma& raw) {
    if (raw.props > kLzmaMaxPropsByte) return invalid_data("bad LZMA properties");
    unsigned props = raw.props;
    lzma_options_lzma options{};
    options.lc = props % kLzmaLcValues;
    props /= kLzmaLcValues;
    options.lp = props % kLzmaLpValues;
    options.pb = props / kLzmaLpValues;
    // No match reaches farther back than the data is long, so a dictionary
    // larger than the decoded size is never used: a header cannot make us
    // reserve more than the data needs.
    const std::uint64_t useful = raw.size ? std::max<std::uint64_t>(*raw.size, kLzmaMinDict) : UINT32_MAX;
    options.dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(raw.dict, kLzmaMinDict, useful));
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // With an end marker the data says where it ends (and a short one shows
    // as a size mismatch above); without one the known size does.
    const std::uint64_t known = raw.end_marker || !raw.size ? UINT64_MAX : *raw.size;
    options.ext_size_low = static_cast<std::uint32_t>(known);
    options.ext_size_high = static_cast<std::uint32_t>(known >> 32);

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret rc = lzma_raw_decoder(&strm, filters);
    if (rc == LZMA_MEM_ERROR) return out_of_memory("LZMA");
    if (rc != LZMA_OK) return invalid_data("unsupported LZMA properties");
    return {};
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The .lzma header: properties byte, dictionary size (LE 32), decoded size
// (LE 64, all ones for unknown); then the range decoder's first five bytes.
constexpr std::size_t kAloneHeaderSize = 13;
constexpr std::size_t kRangeInitSize = 5;
constexpr std::uint32_t kAloneMaxDictSize = 0xFFFFFFF0;
constexpr std::uint64_t kAloneUnknownSize = UINT64_MAX;
constexpr std::size_t kAloneDictOffset = 1;
constexpr std::size_t kAloneSizeOffset = 5;

// Threads of the xz decoder stop at a quarter of the physical memory.
constexpr std::uint64_t kXzThreadMemoryShare = 4;
constexpr std::uint64_t kXzMinThreadMemory = 256ULL << 20;

}  // namespace

Result<std::unique_ptr<Reader>> make_xz_decoder(InputBuffer input) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // Concatenated .xz streams are decoded one after the other, as xz does.
    // Streams written in several blocks (xz -T) decode on every core; past
    // the memory share liblzma goes on with one thread rather than failing.
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = std::max(1u, std::thread::hardware_concurrency());
    mt.memlimit_threading = std::max<std::uint64_t>(lzma_physmem() / kXzThreadMemoryShare, kXzMinThreadMemory);
    mt.memlimit_stop = UINT64_MAX;
    if (lzma_stream_decoder_mt(&strm, &mt) != LZMA_OK)
        return ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "cannot set up the xz decoder"));
    return std::unique_ptr<Reader>(std::make_unique<LzmaDecoder>(std::move(input), "xz", true, strm));
}

Result<std::unique_ptr<Reader>> make_lzma_alone_decoder(InputBuffer input) {
    auto ready = input.ensure(kAloneHeaderSize + kRangeInitSize);
    if (!ready) return ArchiveError::corrupt(ready.error().text);
    if (!*ready) return ArchiveError::corrupt("failed to fill whole buffer");
    const std::uint8_t* head = input.data();
    if (head[0] > kLzmaMaxPropsByte) return ArchiveError::corrupt("invalid props byte");
    const std::uint32_t dict = le32(head + kAloneDictOffset);
    if (dict > kAloneMaxDictSize) return ArchiveError::corrupt("dict size too large");
    if (head[kAloneHeaderSize] != 0) return ArchiveError::corrupt("range decoder first byte is not zero");
    const std::uint64_t size =
        le32(head + kAloneSizeOffset) | static_cast<std::uint64_t>(le32(head + kAloneSizeOffset + 4)) << 32;

    RawLzma raw;
    raw.props = head[0];
    raw.dict = dict;
    if (size != kAloneUnknownSize) raw.size = size;
    input.consume(kAloneHeaderSize);
    return std::unique_ptr<Reader>(std::make_unique<LzmaDecoder>(
        std::move(input), "LZMA", false, [raw](lzma_stream& s) { return start_raw_lzma(s, raw); }));
}

std::unique_ptr<Reader> make_lzma_decoder(InputBuffer input, const DecoderParams& params) {
    RawLzma raw;
    const bool props_ok = params.properties.size() == kLzmaPropsSize;
    if (props_ok) {
        raw.props = params.properties[0];
        raw.dict = le32(params.properties.data() + 1);
    }
    raw.size = params.output_size;
    raw.end_marker = params.end_marker;
    return std::make_unique<LzmaDecoder>(std::move(input), "LZMA", false,
                                         [raw, props_ok](lzma_stream& s) -> IoResult<void> {
                                             if (!props_ok) return invalid_data("bad LZMA properties");
                                             return start_raw_lzma(s, raw);
                                         });
}

// ---------------------------------------------------------------------------
// Raw LZMA2
// ---------------------------------------------------------------------------

std::uint32_t lzma2_dict_size(std::uint8_t b) {
    if (b >= kLzma2MaxDictByte) return UINT32_MAX;
    return (2u | (b & 1u)) << (b / 2 + 11);
}

std::unique_ptr<Reader> make_lzma2_decoder(InputBuffer input, const DecoderParams& params) {
    const bool props_ok = params.properties.size() == 1 && params.properties[0] <= kLzma2MaxDictByte;
    std::uint32_t dict = props_ok ? lzma2_dict_size(params.properties[0]) : 0;
    // As for LZMA: no match reaches past the start of the data.
    if (params.output_size) dict = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(dict, kLzmaMinDict, std::max<std::uint64_t>(*params.output_size, kLzmaMinDict)));
    return std::make_unique<LzmaDecoder>(std::move(input), "LZMA2", false,
                                         [props_ok, dict](lzma_stream& s) -> IoResult<void> {
                                             if (!props_ok) return invalid_data("bad LZMA2 properties");
                                             lzma_options_lzma options{};
                                             options.dict_size = std::max(dict, kLzmaMinDict);
                                             lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options},
                                                                       {LZMA_VLI_UNKNOWN, nullptr}};
                                             const lzma_ret rc = lzma_raw_decoder(&s, filters);
                                             if (rc == LZMA_MEM_ERROR) return out_of_memory("LZMA2");
                                             if (rc != LZMA_OK) return invalid_data("unsupported LZMA2 properties");
                                             return {};
                                         });
}

// ---------------------------------------------------------------------------
// Branch-call-jump and delta filters
//
// liblzma runs these filters only in front of an LZMA or LZMA2 decoder, so
// the filtered bytes are wrapped in LZMA2 chunks stored uncompressed and
// decoded by [filter, LZMA2]: the LZMA2 side only copies them.
// ---------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kLzma2End = 0x00;
constexpr std::uint8_t kLzma2StoredReset = 0x01;  // stored chunk, dictionary reset
constexpr std::uint8_t kLzma2Stored = 0x02;       // stored chunk
constexpr std::size_t kLzma2StoredMax = 65536;
constexpr std::size_t kLzma2StoredHeader = 3;     // control, size - 1 (BE 16)
constexpr std::size_t kFilterStartOffsetSize = 4;

// The input of a filter as an LZMA2 stream of stored chunks.
class StoredChunkFramer final : public Reader {
public:
    explicit StoredChunkFramer(std::unique_ptr<Reader> input)
        : input_(std::move(input)), chunk_(kLzma2StoredHeader + kLzma2StoredMax) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (pos_ == end_) {
            if (ended_) return std::size_t{0};
            VARMO_TRY(next_chunk());
        }
        const std::size_t n = std::min(buf.size(), end_ - pos_);
        std::memcpy(buf.data(), chunk_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    IoResult<void> next_chunk() {
        std::size_t filled = 0;
        std::uint8_t* data = chunk_.data() + kLzma2StoredHeader;
        while (filled < kLzma2StoredMax) {
            auto n = input_->read(std::span<std::uint8_t>(data + filled, kLzma2StoredMax - filled));
            if (!n) {
                if (n.error().kind == IoErrorKind::Interrupted) continue;
                return std::move(n).error();
            }
            if (*n == 0) break;
            filled += *n;
        }
        pos_ = 0;
        if (filled == 0) {
            chunk_[0] = kLzma2End;
            end_ = 1;
            ended_ = true;
            return {};
        }
        chunk_[0] = first_ ? kLzma2StoredReset : kLzma2Stored;
        first_ = false;
        chunk_[1] = static_cast<std::uint8_t>((filled - 1) >> 8);
        chunk_[2] = static_cast<std::uint8_t>(filled - 1);
        end_ = kLzma2StoredHeader + filled;
        return {};
    }

    std::unique_ptr<Reader> input_;
    std::vector<std::uint8_t> chunk_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool first_ = true;
    bool ended_ = false;
};

lzma_vli filter_id(Codec codec) {
    switch (codec) {
    case Codec::BcjX86: return LZMA_FILTER_X86;
    case Codec::BcjPowerPc: return LZMA_FILTER_POWERPC;
    case Codec::BcjIa64: return LZMA_FILTER_IA64;
    case Codec::BcjArm: return LZMA_FILTER_ARM;
    case Codec::BcjArmThumb: return LZMA_FILTER_ARMTHUMB;
    case Codec::BcjSparc: return LZMA_FILTER_SPARC;
    case Codec::BcjArm64: return LZMA_FILTER_ARM64;
    default: return LZMA_FILTER_DELTA;
    }
}

// Enough for the framer's chunks; the LZMA2 side never looks back further.
constexpr std::uint32_t kFilterFrameDict = 4096;
constexpr std::size_t kFilterInputBuffer = kLzma2StoredHeader + kLzma2StoredMax;

}  // namespace

std::unique_ptr<Reader> make_filter_decoder(Codec codec, std::unique_ptr<Reader> input, const DecoderParams& params) {
    const auto props = params.properties;
    const bool delta = codec == Codec::Delta;
    const bool props_ok = delta ? props.size() == 1 : (props.empty() || props.size() == kFilterStartOffsetSize);
    lzma_options_delta delta_opts{};
    lzma_options_bcj bcj_opts{};
    if (props_ok && delta) {
        delta_opts.type = LZMA_DELTA_TYPE_BYTE;
        delta_opts.dist = static_cast<std::uint32_t>(props[0]) + 1;
    } else if (props_ok && !props.empty()) {
        bcj_opts.start_offset = le32(props.data());
    }
    const lzma_vli id = filter_id(codec);
    InputBuffer framed(std::make_unique<StoredChunkFramer>(std::move(input)), kFilterInputBuffer);
    return std::make_unique<LzmaDecoder>(
        std::move(framed), "filter", false,
        [props_ok, delta, delta_opts, bcj_opts, id](lzma_stream& s) mutable -> IoResult<void> {
            if (!props_ok) return invalid_data("bad filter properties");
            lzma_options_lzma lz{};
            lz.dict_size = kFilterFrameDict;
            lzma_filter filters[3] = {{id, delta ? static_cast<void*>(&delta_opts) : static_cast<void*>(&bcj_opts)},
                                      {LZMA_FILTER_LZMA2, &lz},
                                      {LZMA_VLI_UNKNOWN, nullptr}};
            const lzma_ret rc = lzma_raw_decoder(&s, filters);
            if (rc == LZMA_MEM_ERROR) return out_of_memory("filter");
            if (rc != LZMA_OK) return invalid_data("unsupported filter options");
            return {};
        });
}

}  // namespace varmo::codec_parts
