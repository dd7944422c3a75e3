// bzip2_segments.cpp - one block of a bzip2 stream as a stream of its own,
// and its decoding on a pool thread.
#include "codecs/bzip2/bzip2_internal.h"

namespace varmo::bzip2::detail {

// Copies input bytes [first, first + count) out of `chunks`, which cover them.
void copy_bytes(const std::vector<ChunkRef>& chunks, std::uint64_t first, std::size_t count, std::uint8_t* out) {
    for (const ChunkRef& c : chunks) {
        if (count == 0) return;
        if (c->end() <= first || c->base > first) continue;
        const std::size_t off = static_cast<std::size_t>(first - c->base);
        const std::size_t n = std::min<std::size_t>(count, c->bytes.size() - off);
        std::memcpy(out, c->bytes.data() + off, n);
        out += n;
        first += n;
        count -= n;
    }
}

// Writes the low `n` bits of `value` at bit `pos` of `out`, first bit first.
void put_bits(std::vector<std::uint8_t>& out, std::uint64_t pos, std::uint64_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i, ++pos) {
        const unsigned bit = static_cast<unsigned>(value >> (n - 1 - i)) & 1u;
        std::uint8_t& byte = out[static_cast<std::size_t>(pos / 8)];
        const unsigned shift = 7 - static_cast<unsigned>(pos % 8);
        byte = static_cast<std::uint8_t>((byte & ~(1u << shift)) | (bit << shift));
    }
}

// The segment as a stream of its own (see the top of the file). An
// unterminated segment gets no end mark and loses its last partial byte, so
// libbz2 sees exactly the bits the whole stream would have given it.
std::vector<std::uint8_t> standalone_stream(const Segment& seg) {
    const std::uint64_t nbits = seg.end - seg.start;
    const std::uint64_t first = seg.start / 8;
    const std::size_t src_count = static_cast<std::size_t>((seg.end + 7) / 8 - first);
    const unsigned shift = static_cast<unsigned>(seg.start % 8);
    const std::size_t header = kHeaderBits / 8;
    std::vector<std::uint8_t> out(header + 1 + src_count + (kMagicBits + kCrcBits) / 8 + 2, 0);
    out[0] = kSignature[0];
    out[1] = kSignature[1];
    out[2] = kSignature[2];
    out[3] = static_cast<std::uint8_t>('0' + seg.level);
    // Copy one byte further on, then shift down in place.
    std::uint8_t* src = out.data() + header + 1;
    copy_bytes(seg.chunks, first, src_count, src);
    const std::size_t shifted = static_cast<std::size_t>((nbits + 7) / 8);
    std::uint8_t* dst = out.data() + header;
    if (shift == 0) {
        std::memmove(dst, src, shifted);
    } else {
        for (std::size_t k = 0; k < shifted; ++k)
            dst[k] = static_cast<std::uint8_t>(src[k] << shift | src[k + 1] >> (8 - shift));
    }
    const std::uint64_t tail = kHeaderBits + nbits;
    if (!seg.terminated) {
        out.resize(static_cast<std::size_t>(tail / 8));
        return out;
    }
    // The block's CRC follows its magic.
    std::uint32_t crc = 0;
    if (nbits >= kMagicBits + kCrcBits) {
        for (unsigned i = 0; i < kCrcBits / 8; ++i) crc = crc << 8 | dst[kMagicBits / 8 + i];
    }
    // Clear what the shift brought in after the block, then the end mark.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>((tail + 7) / 8), out.end(), 0);
    put_bits(out, tail, 0, static_cast<unsigned>((8 - tail % 8) % 8));
    put_bits(out, tail, kEndMagic, kMagicBits);
    put_bits(out, tail + kMagicBits, crc, kCrcBits);
    out.resize(static_cast<std::size_t>((tail + kMagicBits + kCrcBits + 7) / 8));
    return out;
}

// Decodes the segment's one-block stream, keeping up to kJobOutputCap bytes
// of output. The stream is given to libbz2 in two parts: all but the last
// byte or two of the block first. If libbz2 fails, or starts giving output
// (so the block's last symbol is behind it), on that part alone, the block
// ends or breaks before the segment does, and a longer segment cannot help.
Outcome decode_segment(const Segment& seg, const std::shared_ptr<BufferPool>& pool) {
    Outcome o;
    o.output = OutBuf(pool);
    std::vector<std::uint8_t> stream = standalone_stream(seg);
    const std::size_t block_bytes = static_cast<std::size_t>((kHeaderBits + seg.end - seg.start) / 8);
    const std::size_t first_part = std::clamp<std::size_t>(block_bytes > 0 ? block_bytes - 1 : 0, kHeaderBits / 8,
                                                           stream.size());
    BzStream bz(pool.get());
    if (!bz.init()) {
        o.error = setup_failed();
        return o;
    }
    // Output goes straight into the block's buffer, sized for a block
    // without runs; past kJobOutputCap it is dropped into `spill`.
    std::unique_ptr<std::uint8_t[]> spill;
    const std::size_t expected = static_cast<std::size_t>(kBlockUnit) * static_cast<std::size_t>(seg.level) + kDecodeStep / 8;
    if (!o.output.reserve_more(std::min(expected, kJobOutputCap))) {
        o.error = no_memory();
        return o;
    }
    bz->next_in = reinterpret_cast<char*>(stream.data());
    bz->avail_in = clamp_uint(first_part);
    bool second_part = false;
    bool output_early = false;
    for (;;) {
        std::uint8_t* to = nullptr;
        std::size_t room = 0;
        if (!o.overflowed) {
            if (o.output.room() == 0 && o.output.size() < kJobOutputCap &&
                !o.output.reserve_more(std::min(o.output.size(), kJobOutputCap - o.output.size()))) {
                o.error = no_memory();
                return o;
            }
            room = o.output.room();
            to = o.output.tail();
            if (room == 0) {
                o.overflowed = true;
                o.output.release();
            }
        }
        if (o.overflowed) {
            if (!spill) spill = std::make_unique_for_overwrite<std::uint8_t[]>(kDecodeStep);
            to = spill.get();
            room = kDecodeStep;
        }
        bz->next_out = reinterpret_cast<char*>(to);
        bz->avail_out = clamp_uint(room);
        const unsigned in_before = bz->avail_in;
        const int rc = BZ2_bzDecompress(bz.get());
        const std::size_t produced = clamp_uint(room) - bz->avail_out;
        if (produced > 0) {
            if (!second_part) output_early = true;
            if (!o.overflowed) o.output.grow(produced);
        }
        if (rc == BZ_STREAM_END) {
            o.status = Status::Ok;
            return o;
        }
        if (rc != BZ_OK) {
            if (rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC) {
                o.status = Status::DataError;
            } else {
                o.status = Status::Failed;
                o.error = error_of(rc);
            }
            o.definitive = !second_part || output_early;
            return o;
        }
        const bool progress = produced > 0 || bz->avail_in != in_before;
        if (bz->avail_in == 0 && produced == 0) {
            if (second_part || first_part >= stream.size()) {
                o.status = Status::Incomplete;
                o.definitive = output_early;
                return o;
            }
            second_part = true;
            bz->next_in = reinterpret_cast<char*>(stream.data() + first_part);
            bz->avail_in = clamp_uint(stream.size() - first_part);
        } else if (!progress) {
            o.status = Status::Incomplete;
            o.definitive = output_early;
            return o;
        }
    }
}

}  // namespace varmo::bzip2::detail
