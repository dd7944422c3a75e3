// rar_decode.h - entry data through libarchive, read from a synthetic stream.
//
// libarchive only decodes here. It reads one single-volume archive that
// this decoder builds on demand from a walk of its own over the real volumes:
// the signature, a plain main header, then for each decodable entry its
// synthetic header (split flags cleared, parts joined) followed by the data
// of all its parts, and an end block. So volume sets, service headers and
// whatever else libarchive 3.6.2 reads badly never reach it. The stream is
// pulled lazily by libarchive's read callback; bytes it has passed are
// dropped, so memory stays bounded whatever the archive holds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "rar_walk.h"

struct archive;

namespace varmo::rarlib {

class Decoder {
public:
    // `first` is the archive's first volume; `known` the volumes the handle's
    // own walk found (reused by index before any name is tried).
    Decoder(VolumePtr first, const VolumeCache& known);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes the entry with walk index e.index, handing each block to
    // `sink` (a non-zero result stops and is returned). ERAR code.
    int decode(const Entry& e, const std::function<int(const std::uint8_t*, std::size_t)>& sink);

    // Stream callbacks (public for the C trampolines).
    long long on_read(const void** buffer);
    long long on_skip(long long request);

private:
    struct Segment {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        std::vector<std::uint8_t> bytes;  // in memory, or
        VolumePtr volume;                 // a range of a volume
        std::uint64_t offset = 0;
    };

    int start();
    void stop();
    void append_bytes(std::vector<std::uint8_t> bytes);
    void pull_entry();

    VolumePtr first_;
    const VolumeCache& known_;
    Walker walker_;
    VolumeCache own_;
    struct archive* archive_ = nullptr;
    std::deque<Segment> segments_;
    std::uint64_t pos_ = 0;
    std::uint64_t end_ = 0;
    bool closed_ = false;
    std::deque<std::uint64_t> queued_;  // walk indices appended, not yet reached
    std::int64_t current_ = -1;          // walk index of libarchive's current entry
    std::vector<std::uint8_t> buffer_;
};

}  // namespace varmo::rarlib
