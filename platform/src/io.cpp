// io.cpp - the shared parts of the stream interfaces.
#include "varmo/io.h"

#include <algorithm>
#include <cstring>

namespace varmo {

// Interrupted reads are retried; on failure the bytes already read stay at the front of the
// caller's buffer.
IoResult<void> Reader::read_exact(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = read(buf);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return std::move(n).error();
        }
        // A read of 0 is the end: asking for 10 bytes and getting 4, then 0, gives UnexpectedEof
        // with 4 bytes filled.
        if (*n == 0) return IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
        buf = buf.subspan(*n);
    }
    return {};
}

IoResult<std::size_t> Reader::read_to_end(std::vector<std::uint8_t>& out) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::size_t total = 0;
    for (;;) {
        std::size_t old = out.size();
        // Grows by a chunk and reads into its tail; the unused tail is cut off again below.
        out.resize(old + kChunk);
        auto n = read(std::span<std::uint8_t>(out.data() + old, kChunk));
        if (!n) {
            // On failure only the bytes of earlier reads remain; an Interrupted read is tried
            // again.
            out.resize(old);
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return std::move(n).error();
        }
        out.resize(old + *n);
        // total counts only bytes this call appended, not what out already held.
        if (*n == 0) return total;
        total += *n;
    }
}

IoResult<std::size_t> Reader::read_to_string(std::string& out) {
    std::vector<std::uint8_t> bytes;
    auto n = read_to_end(bytes);
    // Bytes are appended even when read_to_end failed, since it keeps what arrived; no text check
    // is made.
    out.append(bytes.begin(), bytes.end());
    return n;
}

IoResult<void> SeekableReader::seek_relative(std::int64_t delta) {
    // Only success or error is passed on; the new position is dropped.
    auto r = seek(SeekFrom::current(delta));
    if (!r) return std::move(r).error();
    return {};
}

IoResult<void> Writer::write_all(std::span<const std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = write(buf);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return std::move(n).error();
        }
        // A writer that accepts nothing would loop forever, so 0 ends with WriteZero.
        if (*n == 0) return IoError::make(IoErrorKind::WriteZero, "failed to write whole buffer");
        buf = buf.subspan(*n);
    }
    return {};
}

IoResult<std::uint64_t> resolve_seek(SeekFrom pos, std::uint64_t current, std::uint64_t length) {
    // Signed arithmetic in 128 bits so that no input can overflow.
    __extension__ using Wide = __int128;
    Wide base = 0;
    switch (pos.origin) {
    case SeekOrigin::Start: base = 0; break;
    case SeekOrigin::Current: base = static_cast<Wide>(current); break;
    case SeekOrigin::End: base = static_cast<Wide>(length); break;
    }
    // Current at 10 with offset -20 gives -10 and is refused; End at length UINT64_MAX with offset
    // 1 fits in 128 bits and is refused as too large.
    Wide target = base + pos.offset;
    if (target < 0) return IoError::make(IoErrorKind::InvalidInput, "seek before start");
    if (target > static_cast<Wide>(UINT64_MAX))
        return IoError::make(IoErrorKind::InvalidInput, "seek beyond the largest position");
    return static_cast<std::uint64_t>(target);
}

IoResult<std::size_t> SpanReader::read(std::span<std::uint8_t> buf) {
    // A position past the end, which seek allows, reads 0 bytes rather than failing.
    if (pos_ >= data_.size()) return std::size_t{0};
    std::size_t n = std::min<std::uint64_t>(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

IoResult<std::uint64_t> SpanReader::seek(SeekFrom pos) {
    auto target = resolve_seek(pos, pos_, data_.size());
    // A refused seek leaves the position unchanged; a seek past the data is accepted.
    if (target) pos_ = *target;
    return target;
}

}  // namespace varmo
