// rar_unarr.cpp - see rar_unarr.h.
#include "rar_unarr.h"

#include <sys/mman.h>
#include <unistd.h>
#include <unarr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "varmo/rarlib.h"

namespace varmo::rarlib {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kDecodeChunk = std::size_t{64} << 10;
constexpr std::uint8_t kSolidFlag = 0x10;  // in the low byte of a RAR 4 file header's flags
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr unsigned kRamShare = 4;  // at most a quarter of the memory
constexpr const char* kCapVariable = "VARMO_RAR_SOLID_CAP_MIB";

std::uint64_t stream_cap() {
    if (const char* text = std::getenv(kCapVariable)) {
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0') return static_cast<std::uint64_t>(mib) * kMiB;
    }
    std::uint64_t cap = UnarrDecoder::kDefaultCap;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) cap = std::min(cap, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / kRamShare);
    return cap;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

UnarrDecoder::UnarrDecoder(VolumePtr first, const VolumeCache& known, Keys* keys)
    : first_(std::move(first)), known_(known), keys_(keys) {}

UnarrDecoder::~UnarrDecoder() {
    close_archive();
    if (map_) ::munmap(map_, map_size_);
    if (memfd_ >= 0) ::close(memfd_);
}

void UnarrDecoder::close_archive() {
    if (archive_) ar_close_archive(archive_);
    if (stream_) ar_close(stream_);
    archive_ = nullptr;
    stream_ = nullptr;
    current_ = -1;
    pending_ = 0;
}

int UnarrDecoder::build(std::string& unsupported) {
    Walker walker;
    walker.set_keys(keys_);
    if (const int r = walker.open(first_); r != 0) return r;
    VolumeCache own;
    const VolumeOpener quiet = [this](const std::string& name, std::size_t index, bool rejected) -> VolumePtr {
        if (rejected) return nullptr;
        if (index < known_.volumes.size()) return known_.volumes[index];
        return open_volume(name);
    };
    memfd_ = ::memfd_create("varmo-rar-solid", MFD_CLOEXEC);
    if (memfd_ < 0) return ERAR_NO_MEMORY;
    const std::uint64_t cap = stream_cap();
    std::uint64_t total = 0;
    auto put = [&](const std::uint8_t* p, std::size_t n) {
        if (!write_all(memfd_, p, n)) return false;
        total += n;
        return true;
    };
    const std::vector<std::uint8_t> prologue = walker.prologue();
    if (!put(prologue.data(), prologue.size())) return ERAR_NO_MEMORY;
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t ordinal = 0;
    for (;;) {
        Entry e;
        const int r = walker.next(e, quiet, own);
        if (r == ERAR_END_ARCHIVE) break;
        if (r != 0) return r;
        if (e.is_dir() || e.synth_template.empty()) continue;
        // Encrypted data keeps its padding, which unarr would read as more of
        // a solid stream: it stays with libarchive or is unsupported.
        if (e.crypt) continue;
        const std::uint64_t size = e.packed_size;
        const std::vector<std::uint8_t> header = walker.finish_synthetic(e, size);
        if (header.empty()) continue;
        if (header.size() > cap || size > cap - header.size() || total > cap - header.size() - size) {
            const bool volumes = own.volumes.size() > 1;
            unsupported = std::string(volumes ? "solid RAR 4 volume set over " : "solid RAR 4 archive over ") +
                          std::to_string(cap / kMiB) + " MiB";
            return ERAR_VARMO_UNSUPPORTED;
        }
        if (!put(header.data(), header.size())) return ERAR_NO_MEMORY;
        std::uint64_t at = 0;
        std::size_t part = 0;
        std::uint64_t part_at = 0;
        while (at < size) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - at));
            {
                std::size_t filled = 0;
                while (filled < n) {
                    if (part >= e.parts.size()) return ERAR_EREAD;
                    const DataPart& p = e.parts[part];
                    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.size - part_at, n - filled));
                    if (take > 0 && !p.volume->read_at(p.offset + part_at, buffer.data() + filled, take)) return ERAR_EREAD;
                    filled += take;
                    part_at += take;
                    if (part_at == p.size) {
                        ++part;
                        part_at = 0;
                    }
                }
            }
            if (!put(buffer.data(), n)) return ERAR_NO_MEMORY;
            at += n;
        }
        ordinal_[e.index] = ordinal++;
        // The header keeps the entry's solid flag (cleared for stored data).
        continues_.push_back(e.synth_template.size() > 4 && (e.synth_template[3] & kSolidFlag) != 0);
    }
    const std::vector<std::uint8_t> end = walker.end_block();
    if (!put(end.data(), end.size())) return ERAR_NO_MEMORY;
    map_ = ::mmap(nullptr, static_cast<std::size_t>(total), PROT_READ, MAP_PRIVATE, memfd_, 0);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        return ERAR_NO_MEMORY;
    }
    map_size_ = static_cast<std::size_t>(total);
    return 0;
}

int UnarrDecoder::reopen() {
    close_archive();
    stream_ = ar_open_memory(map_, map_size_);
    if (stream_) archive_ = ar_open_rar_archive(stream_);
    if (!archive_) {
        close_archive();
        return ERAR_BAD_DATA;
    }
    return 0;
}

int UnarrDecoder::decode(const Entry& e, const Sink& sink, std::string& unsupported) {
    if (!built_) {
        built_ = true;
        build_result_ = build(build_text_);
    }
    if (build_result_ != 0) {
        unsupported = build_text_;
        return build_result_;
    }
    const auto it = ordinal_.find(e.index);
    if (it == ordinal_.end()) return ERAR_BAD_DATA;
    const auto wanted = static_cast<std::int64_t>(it->second);
    // unarr reads forward: an entry behind it means a new start (a solid
    // stream is decoded again from its first entry).
    if (!archive_ || current_ >= wanted) {
        if (const int r = reopen(); r != 0) return r;
    }
    while (current_ < wanted) {
        // An entry the next one continues from is decoded on the way (and
        // thrown away), so unarr never has to start its stream again.
        if (pending_ > 0 && continues_[static_cast<std::size_t>(current_ + 1)]) {
            if (const int r = decode_pending(nullptr); r != 0) return r;
        }
        if (!ar_parse_entry(archive_)) {
            close_archive();
            return ERAR_BAD_DATA;
        }
        ++current_;
        pending_ = ar_entry_get_size(archive_);
    }
    if (ar_entry_get_size(archive_) != e.unpacked_size) {
        close_archive();
        return ERAR_BAD_DATA;
    }
    return decode_pending(&sink);
}

int UnarrDecoder::decode_pending(const Sink* sink) {
    std::vector<std::uint8_t> buffer(kDecodeChunk);
    while (pending_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending_, buffer.size()));
        if (!ar_entry_uncompress(archive_, buffer.data(), n)) {
            close_archive();
            return ERAR_BAD_DATA;
        }
        pending_ -= n;
        if (!sink) continue;
        if (const int r = (*sink)(buffer.data(), n); r != 0) {
            close_archive();  // unarr stands inside this entry now
            return r;
        }
    }
    return 0;
}

}  // namespace varmo::rarlib
