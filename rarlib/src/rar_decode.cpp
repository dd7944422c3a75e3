// rar_decode.cpp - libarchive over the synthetic stream (see rar_decode.h).
#include "rar_decode.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>

#include "varmo/rarlib.h"

namespace varmo::rarlib {

namespace {

constexpr std::size_t kReadChunk = std::size_t{256} << 10;

la_ssize_t read_cb(struct archive*, void* self, const void** buffer) {
    return static_cast<la_ssize_t>(static_cast<Decoder*>(self)->on_read(buffer));
}

la_int64_t skip_cb(struct archive*, void* self, la_int64_t request) {
    return static_cast<Decoder*>(self)->on_skip(request);
}

}  // namespace

Decoder::Decoder(VolumePtr first, const VolumeCache& known, Keys* keys)
    : first_(std::move(first)), known_(known), keys_(keys) {}

Decoder::~Decoder() { stop(); }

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
    stop();
    walker_.set_keys(keys_);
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
    const VolumeOpener quiet = [this](const std::string& name, std::size_t index, bool rejected) -> VolumePtr {
        if (rejected) return nullptr;
        if (index < known_.volumes.size()) return known_.volumes[index];
        return open_volume(name);
    };
    for (;;) {
        Entry e;
        if (walker_.next(e, quiet, own_) != 0) {
            append_bytes(walker_.end_block());
            closed_ = true;
            return;
        }
        if (e.via_unarr) continue;
        if (e.crypt && !e.synth_template.empty()) {
            if (!add_encrypted(e)) continue;
            return;
        }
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

bool Decoder::read_plain(const Cipher& c, std::uint64_t at, std::size_t n, std::uint8_t* out) {
    const std::uint64_t first = at / kAesBlock * kAesBlock;
    const std::uint64_t last = (at + n + kAesBlock - 1) / kAesBlock * kAesBlock;
    if (last > c.size) return false;
    std::array<std::uint8_t, kAesBlock> iv = c.iv;
    // CBC: the block before is the IV of the first one wanted.
    const std::uint64_t from = first == 0 ? 0 : first - kAesBlock;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(last - from));
    std::uint64_t skip = from;
    std::size_t filled = 0;
    for (const DataPart& p : c.parts) {
        if (filled == bytes.size()) break;
        if (skip >= p.size) {
            skip -= p.size;
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.size - skip, bytes.size() - filled));
        if (!p.volume->read_at(p.offset + skip, bytes.data() + filled, take)) return false;
        filled += take;
        skip = 0;
    }
    if (filled != bytes.size()) return false;
    std::size_t cipher_at = 0;
    if (first != 0) {
        std::memcpy(iv.data(), bytes.data(), kAesBlock);
        cipher_at = kAesBlock;
    }
    const std::size_t length = bytes.size() - cipher_at;
    if (!aes_cbc_decrypt(c.key.data(), c.key.size(), iv.data(), bytes.data() + cipher_at, bytes.data() + cipher_at,
                         length))
        return false;
    std::memcpy(out, bytes.data() + cipher_at + (at - first), n);
    return true;
}

std::uint64_t Decoder::rar5_stream_end(const Cipher& c) {
    // A compressed block: flags (bits 3-4: size bytes - 1; 0x40: the last
    // block of the file), a check byte, the size, then the block's bytes.
    constexpr std::uint8_t kLastBlock = 0x40;
    constexpr std::uint8_t kCheckSeed = 0x5A;
    constexpr int kMaxBlocks = 1 << 20;
    std::uint64_t pos = 0;
    for (int i = 0; i < kMaxBlocks; ++i) {
        std::uint8_t h[5] = {};
        if (pos >= c.size || c.size - pos < 3) break;
        const std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof h, c.size - pos));
        if (!read_plain(c, pos, avail, h)) break;
        const std::size_t size_bytes = ((h[0] >> 3) & 3) + 1;
        if (size_bytes > 3 || 2 + size_bytes > avail) break;
        std::uint64_t size = 0;
        std::uint8_t check = kCheckSeed ^ h[0];
        for (std::size_t k = 0; k < size_bytes; ++k) {
            size |= std::uint64_t{h[2 + k]} << (8 * k);
            check ^= h[2 + k];
        }
        if (check != h[1]) break;
        pos += 2 + size_bytes + size;
        if (pos > c.size) break;
        if (h[0] & kLastBlock) return pos;
    }
    return c.size;
}

bool Decoder::make_cipher(const Entry& e, Keys& keys, Cipher& out) {
    out.parts = e.parts;
    out.size = e.packed_size / kAesBlock * kAesBlock;
    if (e.crypt->version == 5) {
        const Rar5Key* key = nullptr;
        if (keys.rar5(e.crypt->salt.data(), e.crypt->log2_rounds, key) != 0) return false;
        out.key.assign(key->key.begin(), key->key.end());
        out.iv = e.crypt->iv;
    } else {
        const Rar4Key* key = nullptr;
        if (keys.rar4(e.crypt->salt.data(), key) != 0) return false;
        out.key.assign(key->key.begin(), key->key.end());
        out.iv = key->iv;
    }
    return true;
}

bool Decoder::add_encrypted(Entry& e) {
    if (!keys_) return false;
    auto cipher = std::make_shared<Cipher>();
    if (!make_cipher(e, *keys_, *cipher)) return false;
    // Data is padded to whole AES blocks; the decoder must see only the
    // entry's own bytes.
    std::uint64_t plain = cipher->size;
    if (e.method == 0x30)
        plain = std::min(plain, e.unpacked_size);
    else if (e.crypt->version == 5)
        plain = rar5_stream_end(*cipher);
    std::vector<std::uint8_t> header = walker_.finish_synthetic(e, plain);
    if (header.empty()) return false;
    queued_.push_back(e.index);
    append_bytes(std::move(header));
    if (plain > 0) {
        Segment s;
        s.start = end_;
        s.size = plain;
        s.cipher = std::move(cipher);
        end_ += plain;
        segments_.push_back(std::move(s));
    }
    return true;
}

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
    if (s.cipher) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
        buffer_.resize(n);
        if (!read_plain(*s.cipher, at, n, buffer_.data())) return -1;
        *buffer = buffer_.data();
        pos_ += n;
        return static_cast<long long>(n);
    }
    if (!s.volume) {
        *buffer = s.bytes.data() + at;
        pos_ += left;
        return static_cast<long long>(left);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
    buffer_.resize(n);
    if (!s.volume->read_at(s.offset + at, buffer_.data(), n)) return -1;
    *buffer = buffer_.data();
    pos_ += n;
    return static_cast<long long>(n);
}

long long Decoder::on_skip(long long request) {
    if (request <= 0) return 0;
    const std::uint64_t want = static_cast<std::uint64_t>(request);
    while (end_ - pos_ < want && !closed_) pull_entry();
    const std::uint64_t n = std::min<std::uint64_t>(want, end_ - pos_);
    pos_ += n;
    return static_cast<long long>(n);
}

int Decoder::decode(const Entry& e, const std::function<int(const std::uint8_t*, std::size_t)>& sink) {
    if (e.synthetic.empty() && e.synth_template.empty()) return ERAR_BAD_DATA;
    // libarchive reads forward only: an entry behind it means a new start.
    if (archive_ && current_ >= static_cast<std::int64_t>(e.index)) stop();
    if (!archive_) {
        const int r = start();
        if (r != 0) return r;
    }
    while (current_ < static_cast<std::int64_t>(e.index)) {
        struct archive_entry* ae = nullptr;
        const int r = archive_read_next_header(archive_, &ae);
        if (r == ARCHIVE_EOF || r < ARCHIVE_WARN || queued_.empty()) {
            stop();
            return ERAR_BAD_DATA;
        }
        current_ = static_cast<std::int64_t>(queued_.front());
        queued_.pop_front();
    }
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
        if (s != 0) return s;
    }
}

}  // namespace varmo::rarlib
