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

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "rar_crypto.h"
#include "rar_walk.h"

struct archive;

namespace varmo::rarlib {

class Decoder {
public:
    // `first` is the archive's first volume; `known` the volumes the handle's
    // own walk found (reused by index before any name is tried).
    Decoder(VolumePtr first, const VolumeCache& known, Keys* keys);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes the entry with walk index e.index, handing each block to
    // `sink` (a non-zero result stops and is returned). ERAR code.
    int decode(const Entry& e, const std::function<int(const std::uint8_t*, std::size_t)>& sink);

    // An encrypted entry's data: the ciphertext in its parts, decrypted as
    // it is read.
    struct Cipher {
        std::vector<DataPart> parts;
        std::uint64_t size = 0;  // ciphertext bytes
        std::vector<std::uint8_t> key;
        std::array<std::uint8_t, 16> iv{};
    };

    // Plaintext bytes [at, at + n) of an encrypted entry; false on a read or
    // cipher failure.
    static bool read_plain(const Cipher& c, std::uint64_t at, std::size_t n, std::uint8_t* out);
    // The cipher of an encrypted entry (key from `keys`); false without a
    // password or on a cipher failure.
    static bool make_cipher(const Entry& e, Keys& keys, Cipher& out);

    // Stream callbacks (public for the C trampolines).
    long long on_read(const void** buffer);
    long long on_skip(long long request);

private:
    struct Segment {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        std::vector<std::uint8_t> bytes;  // in memory, or
        VolumePtr volume;                 // a range of a volume, or
        std::uint64_t offset = 0;
        std::shared_ptr<Cipher> cipher;   // the first `size` plaintext bytes
    };

    // Where a RAR 5 entry's compressed blocks end in its plaintext (the rest
    // is padding); the whole when the block headers do not say.
    static std::uint64_t rar5_stream_end(const Cipher& c);
    bool add_encrypted(Entry& e);

    int start();
    void stop();
    void append_bytes(std::vector<std::uint8_t> bytes);
    void pull_entry();

    VolumePtr first_;
    const VolumeCache& known_;
    Keys* keys_;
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
