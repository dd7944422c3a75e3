// bzip2_serial.cpp - libbz2 on the whole input, on the calling thread: the
// decoder of one bzip2 stream inside a container, and the serial decoder of
// whole files (streams one after another).
#include "codecs/bzip2/bzip2_internal.h"
#include "codecs/input_buffer.h"

namespace varmo::bzip2::detail {

namespace {

class SerialDecoder final : public Reader {
public:
    SerialDecoder(std::unique_ptr<Reader> input, std::size_t chunk_size, bool one_stream)
        : in_(std::move(input), chunk_size), one_stream_(one_stream) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty() || done_) return std::size_t{0};
        for (;;) {
            VARMO_TRY_ASSIGN(bool more, in_.fill());
            if (!more && !bz_.live() && streams_ > 0) {
                done_ = true;
                return std::size_t{0};
            }
            if (!bz_.live() && streams_ > 0 && more) {
                // Zero bytes after a stream are padding (see the parallel
                // decoder): no stream starts with one.
                std::size_t zeros = 0;
                while (zeros < in_.size() && in_.data()[zeros] == 0) ++zeros;
                if (zeros > 0) {
                    in_.consume(zeros);
                    continue;
                }
            }
            if (!bz_.live() && !bz_.init()) return setup_failed();
            bz_->next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in_.data()));
            bz_->avail_in = more ? clamp_uint(in_.size()) : 0;
            bz_->next_out = reinterpret_cast<char*>(buf.data());
            bz_->avail_out = clamp_uint(buf.size());
            const unsigned in_before = bz_->avail_in;
            const int rc = BZ2_bzDecompress(bz_.get());
            in_.consume(in_before - bz_->avail_in);
            const std::size_t produced = clamp_uint(buf.size()) - bz_->avail_out;
            if (rc == BZ_STREAM_END) {
                bz_.end();
                ++streams_;
                if (one_stream_) {
                    done_ = true;
                    return produced;
                }
                // Further input starts another stream.
            } else if (rc != BZ_OK) {
                return error_of(rc);
            }
            if (produced > 0) return produced;
            if (!more && rc != BZ_STREAM_END) return one_stream_ ? cut_stream() : early_end();
        }
    }

private:
    // libbz2's own words for a stream cut short inside a container.
    static IoError cut_stream() {
        return IoError::make(IoErrorKind::UnexpectedEof, "decompression not finished but EOF reached");
    }

    InputBuffer in_;
    BzStream bz_;
    bool one_stream_;
    std::uint64_t streams_ = 0;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<Reader> make_serial_decoder(std::unique_ptr<Reader> input, std::size_t chunk_size, bool one_stream) {
    return std::make_unique<SerialDecoder>(std::move(input), chunk_size, one_stream);
}

}  // namespace varmo::bzip2::detail
