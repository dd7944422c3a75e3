// source.cpp - volume sets, source views, sections and the buffered reader.
#include "varmo/source.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "varmo/platform/text.h"

namespace varmo {

// ---------------------------------------------------------------------------
// VolumeSet
// ---------------------------------------------------------------------------

IoResult<SourceReader> VolumeSet::open(const std::vector<std::filesystem::path>& paths) {
    // The set is shared, so every reader and subview made from it keeps the handles open; each
    // volume records its start in the joined image, so sizes 100, 0 and 50 give starts 0, 100 and
    // 100.
    auto set = std::make_shared<VolumeSet>();
    set->volumes_.reserve(paths.size());
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        // On failure the handles opened so far close with `set`.
        auto file = platform::File::open_read(path);
        if (!file) return std::move(file).error();
        auto size = file->size();
        if (!size) return std::move(size).error();
        set->volumes_.push_back(Volume{std::move(*file), total, *size});
        total += *size;
    }
    // The reader views the whole joined image, from offset 0 to the sum of all volume sizes.
    return SourceReader(std::move(set), 0, total);
}

std::uint64_t VolumeSet::total_size() const noexcept {
    // Starts are cumulative, so the last volume's end is the joined length; a set with no volumes
    // has length 0.
    return volumes_.empty() ? 0 : volumes_.back().start + volumes_.back().size;
}

IoResult<std::size_t> VolumeSet::read_abs(std::uint64_t abs, std::span<std::uint8_t> buf) const {
    // The last volume whose start is <= abs; among volumes sharing a start
    // (empty ones) that is the last, so empty volumes are never read.
    auto it = std::upper_bound(volumes_.begin(), volumes_.end(), abs,
                               [](std::uint64_t a, const Volume& v) { return a < v.start; });
    // With no volumes, or abs before the first start, nothing is read.
    if (it == volumes_.begin()) return std::size_t{0};
    const Volume& vol = *std::prev(it);
    std::uint64_t in_vol = abs - vol.start;
    // A position past the found volume's end lies past the whole image, since volumes are
    // contiguous, and reads as 0 bytes, the end-of-data signal.
    if (in_vol >= vol.size) return std::size_t{0};
    // A read never crosses a volume boundary: with starts 0 and 100, a 64-byte read at 80 returns
    // only 20 bytes, and callers loop for the rest.
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), vol.size - in_vol));
    return vol.file.read_at(in_vol, buf.first(count));
}

// ---------------------------------------------------------------------------
// SourceReader
// ---------------------------------------------------------------------------

IoResult<std::size_t> SourceReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
    // A view with no set, an empty buffer, or an offset at or past the view's length reads 0
    // bytes.
    if (offset >= length_ || buf.empty() || !set_) return std::size_t{0};
    // Clamping to the view keeps a subview from reading bytes that follow it in its parent.
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length_ - offset));
    return set_->read_abs(base_ + offset, buf.first(count));
}

Result<std::vector<std::uint8_t>> SourceReader::read_exact_at(std::uint64_t offset, std::uint64_t length) const {
    // The range is checked before allocating, so a corrupt length cannot reserve a huge vector.
    VARMO_TRY(check_source_range(length_, offset, length));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    VARMO_TRY(read_exact_into(offset, out));
    return out;
}

Result<void> SourceReader::read_exact_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
    VARMO_TRY(check_source_range(length_, offset, out.size()));
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto n = read_at(offset + filled, out.subspan(filled));
        if (!n) return ArchiveError::io(std::move(n).error());
        // A zero-byte read inside a checked range means a volume is shorter than expected,
        // reported as an unexpected end of archive.
        if (*n == 0) return ArchiveError::io(IoError::make(IoErrorKind::UnexpectedEof, "unexpected end of archive"));
        filled += *n;
    }
    return {};
}

IoResult<std::size_t> SourceReader::read(std::span<std::uint8_t> buf) {
    auto n = read_at(position_, buf);
    // The position advances only by the bytes actually read; an error leaves it unchanged.
    if (n) position_ += *n;
    return n;
}

IoResult<std::uint64_t> SourceReader::seek(SeekFrom pos) {
    auto target = resolve_seek(pos, position_, length_);
    // The position changes only when the seek target resolves.
    if (target) position_ = *target;
    return target;
}

SourceReader SourceReader::subview(std::uint64_t offset, std::uint64_t length) const {
    // Offset and length are both clamped, so an out-of-range subview is empty rather than an
    // error: on a 100-byte view, subview(90, 50) covers 90 to 100 and subview(200, 5) is empty at
    // 100.
    std::uint64_t start = std::min(offset, length_);
    std::uint64_t len = std::min(length, length_ - start);
    return SourceReader(set_, base_ + start, len);
}

// ---------------------------------------------------------------------------
// SectionReader and BufferedReader
// ---------------------------------------------------------------------------

IoResult<std::size_t> SectionReader::read(std::span<std::uint8_t> buf) {
    // end_ is exclusive; unlike SourceReader, a source that runs short inside the section is an
    // error, so a section delivers every byte it covers or fails.
    if (position_ >= end_ || buf.empty()) return std::size_t{0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_ - position_));
    auto n = source_.read_at(position_, buf.first(want));
    if (!n) return n;
    if (*n == 0) return IoError::make(IoErrorKind::UnexpectedEof, "unexpected end of archive");
    position_ += *n;
    return n;
}

// A capacity of 0 becomes 1, so a refill can always hold at least one byte.
BufferedReader::BufferedReader(std::unique_ptr<Reader> inner, std::size_t capacity)
    : inner_(std::move(inner)), buf_(std::max<std::size_t>(capacity, 1)) {}

IoResult<std::size_t> BufferedReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    if (consumed_ == filled_) {
        // With nothing buffered and a request at least as large as the buffer, the read goes
        // straight into the caller's span and skips a copy.
        if (out.size() >= buf_.size()) return inner_->read(out);
        consumed_ = filled_ = 0;
        auto n = inner_->read(buf_);
        if (!n) return n;
        filled_ = *n;
        // An empty inner read is the end of data; both counters stay at 0, so the next call reads
        // again.
        if (filled_ == 0) return std::size_t{0};
    }
    // Only what is already buffered is served, even when out is larger; nothing is refilled in the
    // middle of a call.
    std::size_t n = std::min(out.size(), filled_ - consumed_);
    std::memcpy(out.data(), buf_.data() + consumed_, n);
    consumed_ += n;
    return n;
}

std::unique_ptr<BufferedReader> make_buffered_section(const SourceReader& source, std::uint64_t start,
                                                      std::uint64_t end, std::size_t capacity) {
    return std::make_unique<BufferedReader>(std::make_unique<SectionReader>(source, start, end), capacity);
}

// ---------------------------------------------------------------------------
// Opening a detected archive
// ---------------------------------------------------------------------------

Result<SourceReader> open_source(const DetectedArchive& archive) {
    // A joined archive reads its volumes in order as one image; otherwise the single path is the
    // image.
    std::vector<std::filesystem::path> paths =
        archive.joined ? archive.volumes : std::vector<std::filesystem::path>{archive.path};
    auto whole = VolumeSet::open(paths);
    if (!whole) {
        // A missing file is reported as a missing volume under the archive's path rather than as a
        // plain I/O error.
        if (whole.error().kind == IoErrorKind::NotFound)
            return ArchiveError::missing_volume(platform::display_path(archive.path));
        return ArchiveError::io(std::move(whole).error());
    }
    std::uint64_t total = whole->length();
    std::uint64_t base = archive.data_offset;
    // The view starts at data_offset and skips any prefix: a total of 1000 with offset 200 gives
    // length 800, and an offset at or past the end gives an empty view.
    std::uint64_t length = base < total ? total - base : 0;
    return SourceReader(whole->volume_set(), base, length);
}

Result<void> check_source_range(std::uint64_t limit, std::uint64_t offset, std::uint64_t length) {
    // The sum is tested so it never overflows: offset 2^64-10 with length 20 fails the first test
    // instead of wrapping.
    if (offset > UINT64_MAX - length || offset + length > limit)
        return ArchiveError::corrupt(
            fmt::format("data at offset {:#x} (+{}) lies beyond the end of the image", offset, length));
    return {};
}

std::uint32_t DetectedArchive::gzip_size_hint() const {
    constexpr std::uint64_t kMinGzipLength = 18;  // 10-byte header + 8-byte trailer
    if (format != ArchiveFormat::Gz) return 0;
    auto src = open_source(*this);
    // A failed open, or a stream shorter than header plus trailer, gives 0, meaning no hint.
    if (!src || src->length() < kMinGzipLength) return 0;
    std::uint8_t tail[4];
    std::size_t got = 0;
    while (got < sizeof tail) {
        // The last four bytes are read in a loop over short reads, which can happen across a
        // volume boundary.
        auto n = src->read_at(src->length() - sizeof tail + got, std::span<std::uint8_t>(tail + got, sizeof tail - got));
        if (!n || *n == 0) return 0;
        got += *n;
    }
    // gzip's trailer ends with the input size modulo 2^32, little-endian; for a multi-member file
    // this is the last member's size only.
    return static_cast<std::uint32_t>(tail[0]) | static_cast<std::uint32_t>(tail[1]) << 8 |
           static_cast<std::uint32_t>(tail[2]) << 16 | static_cast<std::uint32_t>(tail[3]) << 24;
}

}  // namespace varmo
