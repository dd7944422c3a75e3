// source.h - the archive source: one byte range over one or more volumes.
//
// A VolumeSet holds the opened volume files of one archive, in joined order;
// it is shared (reference counted) by every reader made from it, across
// threads, and closes its files with the last holder. A SourceReader is a
// cheap view (base, length, position) of a set. Positioned reads name their
// own file offset, so any number of readers on any threads share the handles
// without disturbing each other; a read never spans two volumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "varmo/archive_format.h"
#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/platform/file.h"

namespace varmo {

class SourceReader;

class VolumeSet {
public:
    struct Volume {
        platform::File file;
        std::uint64_t start = 0;  // first byte in the joined range
        std::uint64_t size = 0;   // size when it was opened
    };

    // Opens the paths in order and returns a reader over the whole joined
    // range, or the I/O error of the first path that fails (handles opened
    // before it are closed).
    static IoResult<SourceReader> open(const std::vector<std::filesystem::path>& paths);

    const std::vector<Volume>& volumes() const noexcept { return volumes_; }
    std::uint64_t total_size() const noexcept;

    // Positioned read of at most one volume; see SourceReader::read_at.
    IoResult<std::size_t> read_abs(std::uint64_t abs_offset, std::span<std::uint8_t> buf) const;

private:
    std::vector<Volume> volumes_;
};

class SourceReader final : public SeekableReader {
public:
    SourceReader() = default;
    SourceReader(std::shared_ptr<const VolumeSet> set, std::uint64_t base, std::uint64_t length)
        : set_(std::move(set)), base_(base), length_(length) {}

    // Reads at an offset relative to the view; 0 at the end of the view. Reads
    // from at most one volume per call, so a short count is not the end.
    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;

    // Exactly `length` bytes at `offset`: Corrupt when the range lies beyond
    // the view, Io "unexpected end of archive" when the files end early.
    Result<std::vector<std::uint8_t>> read_exact_at(std::uint64_t offset, std::uint64_t length) const;
    // The same into a caller's buffer, filled completely or not at all usable.
    Result<void> read_exact_into(std::uint64_t offset, std::span<std::uint8_t> out) const;

    // Stream operations over the view.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    IoResult<std::uint64_t> seek(SeekFrom pos) override;
    std::uint64_t stream_len() const override { return length_; }
    std::uint64_t stream_position() const override { return position_; }

    std::uint64_t base() const noexcept { return base_; }
    std::uint64_t length() const noexcept { return length_; }
    const std::shared_ptr<const VolumeSet>& volume_set() const noexcept { return set_; }

    // A view of [offset, offset + length) of this view, clamped to it.
    SourceReader subview(std::uint64_t offset, std::uint64_t length) const;

private:
    std::shared_ptr<const VolumeSet> set_;
    std::uint64_t base_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
};

// One byte range [position, end) of a source, read sequentially. An early end
// of the files fails with UnexpectedEof "unexpected end of archive".
class SectionReader final : public Reader {
public:
    SectionReader(SourceReader source, std::uint64_t start, std::uint64_t end)
        : source_(std::move(source)), position_(start), end_(end) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;

    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t end() const noexcept { return end_; }

private:
    SourceReader source_;
    std::uint64_t position_;
    std::uint64_t end_;
};

// A read buffer in front of another reader. A request at least as large as
// the capacity, made while the buffer is empty, goes straight to the inner
// reader; an error during a refill empties the buffer.
class BufferedReader final : public Reader {
public:
    BufferedReader(std::unique_ptr<Reader> inner, std::size_t capacity);

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    Reader& inner() noexcept { return *inner_; }

private:
    std::unique_ptr<Reader> inner_;
    std::vector<std::uint8_t> buf_;
    std::size_t filled_ = 0;
    std::size_t consumed_ = 0;
};

// The buffered section reader: a SectionReader behind a read buffer.
std::unique_ptr<BufferedReader> make_buffered_section(const SourceReader& source, std::uint64_t start,
                                                      std::uint64_t end, std::size_t capacity);

// The source of a detected archive: its volumes (joined) or its path alone,
// viewed from its data offset. A file that is gone gives MissingVolume naming
// the archive's path; other failures are wrapped in Io.
Result<SourceReader> open_source(const DetectedArchive& archive);

// Fails with Corrupt "data at offset 0x.. (+N) lies beyond the end of the
// image" when offset + length overflows or exceeds limit. A range ending
// exactly at the limit is accepted.
Result<void> check_source_range(std::uint64_t limit, std::uint64_t offset, std::uint64_t length);

}  // namespace varmo
