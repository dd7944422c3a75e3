// rar_decode.cpp - libarchive over the synthetic stream (see rar_decode.h).
#include "rar_decode.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

#include "varmo/rarlib.h"

namespace varmo::rarlib {

namespace {

// Volume-backed segments reach libarchive at most 256 KiB per read, so buffer_ stays small; a 1
// MiB part takes four reads.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;

// `self` is the Decoder that start passed to archive_read_open2.
la_ssize_t read_cb(struct archive*, void* self, const void** buffer) {
    return static_cast<la_ssize_t>(static_cast<Decoder*>(self)->on_read(buffer));
}

la_int64_t skip_cb(struct archive*, void* self, la_int64_t request) {
    return static_cast<Decoder*>(self)->on_skip(request);
}

}  // namespace

// known_ is held by reference, so the volume cache must outlive the decoder.
Decoder::Decoder(VolumePtr first, const VolumeCache& known) : first_(std::move(first)), known_(known) {}

Decoder::~Decoder() { stop(); }

// Resets everything to the state before start, dropping the walk and any volumes it opened itself,
// so that the next start walks again from the first volume.
void Decoder::stop() {
    if (archive_) archive_read_free(archive_);
    archive_ = nullptr;
    segments_.clear();
    queued_.clear();
    pos_ = end_ = 0;
    closed_ = false;
    current_ = -1;
    walker_ = Walker();
    own_ = VolumeCache();
}

int Decoder::start() {
    // The prologue (signature and main header) is queued before libarchive opens, so the first
    // bytes it reads are the signature.
    stop();
    const int r = walker_.open(first_);
    if (r != 0) return r;
    append_bytes(walker_.prologue());
    archive_ = archive_read_new();
    if (!archive_) return ERAR_NO_MEMORY;
    if (walker_.version() == 4)
        archive_read_support_format_rar(archive_);
    else
        archive_read_support_format_rar5(archive_);
    if (archive_read_open2(archive_, this, nullptr, read_cb, skip_cb, nullptr) != ARCHIVE_OK) {
        stop();
        return ERAR_BAD_DATA;
    }
    return 0;
}

// Each segment begins at end_, so segments stay contiguous: a 20-byte prologue at end_ 0 moves
// end_ to 20. Empty input adds nothing.
void Decoder::append_bytes(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    Segment s;
    s.start = end_;
    s.size = bytes.size();
    s.bytes = std::move(bytes);
    end_ += s.size;
    segments_.push_back(std::move(s));
}

// Walks one more entry into the stream, or closes it.
void Decoder::pull_entry() {
    if (closed_) return;
    // Volumes the caller rejected are not retried, known ones are reused by index, and others are
    // opened by name without asking the caller.
    const VolumeOpener quiet = [this](const std::string& name, std::size_t index, bool rejected) -> VolumePtr {
        if (rejected) return nullptr;
        if (index < known_.volumes.size()) return known_.volumes[index];
        return open_volume(name);
    };
    for (;;) {
        Entry e;
        // Any non-zero result, whether the archive's end or an error, ends the stream with the end
        // block, and after that on_read answers 0.
        if (walker_.next(e, quiet, own_) != 0) {
            append_bytes(walker_.end_block());
            closed_ = true;
            return;
        }
        // Entries without a synthetic header never reach the stream and are not queued, so queued_
        // follows libarchive's headers one for one.
        if (e.synthetic.empty()) continue;
        queued_.push_back(e.index);
        append_bytes(std::move(e.synthetic));
        for (const DataPart& p : e.parts) {
            if (p.size == 0) continue;
            Segment s;
            s.start = end_;
            s.size = p.size;
            s.volume = p.volume;
            s.offset = p.offset;
            end_ += p.size;
            segments_.push_back(std::move(s));
        }
        return;
    }
}

// A segment wholly behind pos_ is dropped. Given start 100, size 50 and pos_ 120, at is 20 and
// left is 30. In-memory bytes are lent whole, and volume bytes are copied into buffer_.
long long Decoder::on_read(const void** buffer) {
    for (;;) {
        while (!segments_.empty() && segments_.front().start + segments_.front().size <= pos_) segments_.pop_front();
        if (!segments_.empty()) break;
        if (closed_) return 0;
        pull_entry();
    }
    const Segment& s = segments_.front();
    const std::uint64_t at = pos_ - s.start;
    const std::uint64_t left = s.size - at;
    if (!s.volume) {
        *buffer = s.bytes.data() + at;
        pos_ += left;
        return static_cast<long long>(left);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
    buffer_.resize(n);
    // -1 reports the read failure to libarchive as an error.
    if (!s.volume->read_at(s.offset + at, buffer_.data(), n)) return -1;
    *buffer = buffer_.data();
    pos_ += n;
    return static_cast<long long>(n);
}

// Skipped bytes are counted but not read. It answers fewer than requested only once the stream has
// closed.
long long Decoder::on_skip(long long request) {
    if (request <= 0) return 0;
    const std::uint64_t want = static_cast<std::uint64_t>(request);
    while (end_ - pos_ < want && !closed_) pull_entry();
    const std::uint64_t n = std::min<std::uint64_t>(want, end_ - pos_);
    pos_ += n;
    return static_cast<long long>(n);
}

int Decoder::decode(const Entry& e, const std::function<int(const std::uint8_t*, std::size_t)>& sink) {
    if (e.synthetic.empty()) return ERAR_BAD_DATA;
    // libarchive reads forward only: an entry behind it means a new start.
    if (archive_ && current_ >= static_cast<std::int64_t>(e.index)) stop();
    if (!archive_) {
        const int r = start();
        if (r != 0) return r;
    }
    while (current_ < static_cast<std::int64_t>(e.index)) {
        struct archive_entry* ae = nullptr;
        const int r = archive_read_next_header(archive_, &ae);
        // An empty queue means libarchive saw a header that was never appended.
        if (r == ARCHIVE_EOF || r < ARCHIVE_WARN || queued_.empty()) {
            stop();
            return ERAR_BAD_DATA;
        }
        current_ = static_cast<std::int64_t>(queued_.front());
        queued_.pop_front();
    }
    // current_ passes e.index when that index was never queued.
    if (current_ != static_cast<std::int64_t>(e.index)) return ERAR_BAD_DATA;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(archive_, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return 0;
        if (r < ARCHIVE_WARN) {
            stop();
            return ERAR_BAD_DATA;
        }
        if (size == 0) continue;
        const int s = sink(static_cast<const std::uint8_t*>(block), size);
        // The archive stays inside this entry, and a later call for a higher index goes on from
        // here.
        if (s != 0) return s;
    }
}

}  // namespace varmo::rarlib
