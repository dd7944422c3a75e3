// io.h - the byte-stream interfaces that readers, decoders and writers share.
//
// Reader is a pull stream: read() returns the number of bytes placed in the
// buffer, 0 only at the end of the stream (or for an empty buffer). Short
// reads are normal; callers that need a full buffer use read_exact().
// SeekableReader adds positioning; Writer is a push stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "varmo/io_error.h"

namespace varmo {

class Reader {
public:
    virtual ~Reader() = default;

    // Reads up to buf.size() bytes; 0 means the end of the stream.
    virtual IoResult<std::size_t> read(std::span<std::uint8_t> buf) = 0;

    // Fills buf completely. Interrupted reads are repeated; an early end fails
    // with UnexpectedEof "failed to fill whole buffer" (the bytes read before
    // it are consumed).
    IoResult<void> read_exact(std::span<std::uint8_t> buf);

    // Appends everything up to the end of the stream; returns the byte count.
    IoResult<std::size_t> read_to_end(std::vector<std::uint8_t>& out);

    // Appends everything up to the end as text (bytes unchanged).
    IoResult<std::size_t> read_to_string(std::string& out);
};

enum class SeekOrigin { Start, Current, End };

struct SeekFrom {
    SeekOrigin origin;
    std::int64_t offset;  // for Start, a non-negative position

    static SeekFrom start(std::uint64_t pos) { return {SeekOrigin::Start, static_cast<std::int64_t>(pos)}; }
    static SeekFrom current(std::int64_t delta) { return {SeekOrigin::Current, delta}; }
    static SeekFrom end(std::int64_t delta) { return {SeekOrigin::End, delta}; }
};

class SeekableReader : public Reader {
public:
    // Returns the new position. A target before 0 fails with InvalidInput
    // "seek before start" and leaves the position unchanged.
    virtual IoResult<std::uint64_t> seek(SeekFrom pos) = 0;
    virtual std::uint64_t stream_len() const = 0;
    virtual std::uint64_t stream_position() const = 0;

    void rewind() { (void)seek(SeekFrom::start(0)); }
    IoResult<void> seek_relative(std::int64_t delta);
};

class Writer {
public:
    virtual ~Writer() = default;

    // Writes some of buf; returns the count (0 only for an empty buffer).
    virtual IoResult<std::size_t> write(std::span<const std::uint8_t> buf) = 0;
    virtual IoResult<void> flush() { return {}; }

    // Writes all of buf; a write that accepts nothing fails with WriteZero.
    IoResult<void> write_all(std::span<const std::uint8_t> buf);
};

// A writer that throws everything away (archive tests decode into it).
class SinkWriter final : public Writer {
public:
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override { return buf.size(); }
};

// A writer that appends to a byte vector it owns or borrows.
class VectorWriter final : public Writer {
public:
    explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        out_.insert(out_.end(), buf.begin(), buf.end());
        return buf.size();
    }

private:
    std::vector<std::uint8_t>& out_;
};

// A reader over a byte span that it does not own.
class SpanReader final : public SeekableReader {
public:
    explicit SpanReader(std::span<const std::uint8_t> data) : data_(data) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    IoResult<std::uint64_t> seek(SeekFrom pos) override;
    std::uint64_t stream_len() const override { return data_.size(); }
    std::uint64_t stream_position() const override { return pos_; }

private:
    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
};

// Resolves a seek against a current position and a length; shared by every
// SeekableReader so the "seek before start" rule lives in one place.
IoResult<std::uint64_t> resolve_seek(SeekFrom pos, std::uint64_t current, std::uint64_t length);

}  // namespace varmo
