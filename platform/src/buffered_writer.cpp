// buffered_writer.cpp - the write buffer in front of a Writer.
#include "varmo/buffered_writer.h"

namespace varmo {

BufferedWriter::BufferedWriter(Writer& inner, std::size_t capacity)
    : inner_(&inner), capacity_(capacity == 0 ? 1 : capacity) {}

BufferedWriter::BufferedWriter(std::unique_ptr<Writer> inner, std::size_t capacity)
    : owned_(std::move(inner)), inner_(owned_.get()), capacity_(capacity == 0 ? 1 : capacity) {}

BufferedWriter::~BufferedWriter() { (void)write_out(); }

IoResult<void> BufferedWriter::write_out() {
    if (buf_.empty()) return {};
    auto r = inner_->write_all(buf_);
    // Drop the bytes either way: a failed sink must not see them again from
    // the destructor.
    buf_.clear();
    return r;
}

IoResult<std::size_t> BufferedWriter::write(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::size_t{0};
    if (buf_.size() + data.size() > capacity_) VARMO_TRY(write_out());
    // A piece as large as the buffer goes straight through.
    if (data.size() >= capacity_) {
        VARMO_TRY(inner_->write_all(data));
        return data.size();
    }
    if (buf_.capacity() < capacity_) buf_.reserve(capacity_);
    buf_.insert(buf_.end(), data.begin(), data.end());
    return data.size();
}

IoResult<void> BufferedWriter::flush() {
    VARMO_TRY(write_out());
    return inner_->flush();
}

}  // namespace varmo
