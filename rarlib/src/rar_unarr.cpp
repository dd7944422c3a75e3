// rar_unarr.cpp - see rar_unarr.h.
#include "rar_unarr.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unarr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "rar_decode.h"
#include "varmo/rarlib.h"

namespace varmo::rarlib {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kDecodeChunk = std::size_t{64} << 10;
constexpr std::uint8_t kSolidFlag = 0x10;  // in the low byte of a RAR 4 file header's flags
constexpr std::uint32_t kMethodStore = 0x30;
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

// An unlinked file in the temporary folder ($TMPDIR, else /tmp): nothing is
// left behind whatever ends the process. -1 when none can be made.
int open_unlinked_temp() {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without O_TMPFILE: a fresh name, removed at once.
    std::string name = dir + "/varmo-rar-solid-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = ENOSPC;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// unarr reports what it meets on stderr, with no way to turn that off. The
// probes of settle_lengths fail on purpose (an entry cut one zero byte
// short), and decoding under a wrong password fails by design (RAR 3/4 keeps
// no password check), so what unarr says then is dropped: the entry's own
// error tells the user. Standard error is one per process, so the redirection
// is counted: the first holder makes it and the last one undoes it.
class QuietStderr {
public:
    QuietStderr() {
        const std::lock_guard lock(mutex_);
        if (holders_++ > 0) return;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        const std::lock_guard lock(mutex_);
        if (--holders_ > 0) return;
        std::fflush(stderr);
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    static inline std::mutex mutex_;
    static inline int holders_ = 0;
    static inline int saved_ = -1;
};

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

int UnarrDecoder::build() {
    walker_.set_keys(keys_);
    if (const int r = walker_.open(first_); r != 0) return r;
    VolumeCache own;
    const VolumeOpener quiet = [this](const std::string& name, std::size_t index, bool rejected) -> VolumePtr {
        if (rejected) return nullptr;
        if (index < known_.volumes.size()) return known_.volumes[index];
        return open_volume(name);
    };
    const std::uint64_t cap = stream_cap();
    std::uint64_t total = walker_.prologue().size() + walker_.end_block().size();
    for (;;) {
        Piece piece;
        const int r = walker_.next(piece.entry, quiet, own);
        if (r == ERAR_END_ARCHIVE) break;
        if (r != 0) {
            // Damage past the entries read so far: they are still whole, and
            // the handle's own walk stops at the same header and says so.
            walk_result_ = r;
            break;
        }
        Entry& e = piece.entry;
        if (e.is_dir() || e.synth_template.empty()) continue;
        piece.longest = e.packed_size;
        if (e.crypt) {
            // Encrypted data goes in decrypted, under the key of the entry's
            // own salt. Without a key the entry stays out; what follows it in
            // a solid stream then fails its check.
            piece.cipher.emplace();
            if (!keys_ || !Decoder::make_cipher(e, *keys_, *piece.cipher)) continue;
            piece.longest = piece.cipher->size;
            if (e.method == kMethodStore) piece.longest = std::min(piece.longest, e.unpacked_size);
        }
        piece.length = piece.longest;
        if (piece.cipher && e.method != kMethodStore && piece.longest >= kAesBlock) {
            // The cipher pads the data with zeros to whole blocks, and unarr
            // carries bytes it read ahead at the end of one entry into the
            // next one of a solid stream: it gets the data without them
            // (settle_lengths gives back any zero that was the data's own).
            std::uint8_t last[kAesBlock];
            if (!Decoder::read_plain(*piece.cipher, piece.longest - kAesBlock, kAesBlock, last)) return ERAR_EREAD;
            std::size_t zeros = 0;
            while (zeros < kAesBlock - 1 && last[kAesBlock - 1 - zeros] == 0) ++zeros;
            piece.length = piece.longest - zeros;
        }
        const std::vector<std::uint8_t> header = walker_.finish_synthetic(e, piece.longest);
        if (header.empty()) continue;
        const std::uint64_t size = piece.longest;
        if (header.size() > UINT64_MAX - size || total > UINT64_MAX - header.size() - size) return ERAR_BAD_ARCHIVE;
        total += header.size() + size;
        ordinal_[e.index] = pieces_.size();
        pieces_.push_back(std::move(piece));
    }
    // Past the memory share the stream lives on disk.
    on_disk_ = total > cap;
    if (const int r = write_stream(); r != 0) return r;
    return settle_lengths();
}

bool UnarrDecoder::put_data(const Piece& piece, std::vector<std::uint8_t>& buffer, bool& read_failed) {
    read_failed = false;
    std::uint64_t at = 0;
    std::size_t part = 0;
    std::uint64_t part_at = 0;
    const std::vector<DataPart>& parts = piece.entry.parts;
    while (at < piece.length) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, piece.length - at));
        if (piece.cipher) {
            if (!Decoder::read_plain(*piece.cipher, at, n, buffer.data())) {
                read_failed = true;
                return false;
            }
        } else {
            std::size_t filled = 0;
            while (filled < n) {
                const DataPart* p = part < parts.size() ? &parts[part] : nullptr;
                const std::size_t take =
                    p ? static_cast<std::size_t>(std::min<std::uint64_t>(p->size - part_at, n - filled)) : 0;
                if (!p || (take > 0 && !p->volume->read_at(p->offset + part_at, buffer.data() + filled, take))) {
                    read_failed = true;
                    return false;
                }
                filled += take;
                part_at += take;
                if (part_at == p->size) {
                    ++part;
                    part_at = 0;
                }
            }
        }
        if (!write_all(memfd_, buffer.data(), n)) {
            os_error_ = errno;
            return false;
        }
        at += n;
    }
    return true;
}

int UnarrDecoder::write_stream() {
    close_archive();
    if (map_) ::munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
    if (memfd_ < 0) memfd_ = on_disk_ ? open_unlinked_temp() : ::memfd_create("varmo-rar-solid", MFD_CLOEXEC);
    if (memfd_ < 0) {
        os_error_ = errno;
        return on_disk_ ? ERAR_ECREATE : ERAR_NO_MEMORY;
    }
    if (::ftruncate(memfd_, 0) != 0 || ::lseek(memfd_, 0, SEEK_SET) != 0) {
        os_error_ = errno;
        return ERAR_EWRITE;
    }
    std::uint64_t total = 0;
    // A write that fails is a full disk (or, in memory, no memory left).
    const int failed = on_disk_ ? ERAR_EWRITE : ERAR_NO_MEMORY;
    auto put = [&](const std::vector<std::uint8_t>& bytes) {
        if (!write_all(memfd_, bytes.data(), bytes.size())) {
            os_error_ = errno;
            return false;
        }
        total += bytes.size();
        return true;
    };
    if (!put(walker_.prologue())) return failed;
    continues_.clear();
    std::vector<std::uint8_t> buffer(kChunk);
    bool read_failed = false;
    for (const Piece& piece : pieces_) {
        const Entry& e = piece.entry;
        if (!put(walker_.finish_synthetic(e, piece.length))) return failed;
        if (!put_data(piece, buffer, read_failed)) return read_failed ? ERAR_EREAD : failed;
        total += piece.length;
        // The header keeps the entry's solid flag (cleared for stored data).
        continues_.push_back(e.synth_template.size() > 4 && (e.synth_template[3] & kSolidFlag) != 0);
    }
    if (!put(walker_.end_block())) return failed;
    map_size_ = static_cast<std::size_t>(total);
    // On disk unarr reads the file itself (see reopen), so the stream never
    // has to be in memory.
    if (on_disk_) return 0;
    map_ = ::mmap(nullptr, map_size_, PROT_READ, MAP_PRIVATE, memfd_, 0);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        return ERAR_NO_MEMORY;
    }
    return 0;
}

int UnarrDecoder::settle_lengths() {
    const auto adjustable = [](const Piece& p) { return p.cipher && p.length < p.longest; };
    if (std::none_of(pieces_.begin(), pieces_.end(), adjustable)) return 0;
    // Decoded once through, before any output: an entry whose data really
    // ended in zero bytes runs short; it gets them back one by one (at most
    // a block's padding), from a new start each time.
    const QuietStderr quiet;
    for (;;) {
        if (const int r = reopen(); r != 0) return 0;
        std::size_t failed = pieces_.size();
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (!ar_parse_entry(archive_)) {
                failed = i;
                break;
            }
            current_ = static_cast<std::int64_t>(i);
            pending_ = ar_entry_get_size(archive_);
            if (decode_pending(nullptr) != 0) {
                failed = i;
                break;
            }
        }
        close_archive();
        // Done, or damage (or a wrong password) that the entry's own decoding
        // will report.
        if (failed == pieces_.size() || !adjustable(pieces_[failed])) return 0;
        pieces_[failed].length += 1;
        if (const int r = write_stream(); r != 0) return r;
    }
}

int UnarrDecoder::reopen() {
    close_archive();
    if (on_disk_ && !map_) {
        // The file has no name: unarr opens it through this process's own
        // descriptor. Where that cannot be done the file is mapped instead;
        // its pages are the page cache's, not the process's memory.
        const std::string path = "/proc/self/fd/" + std::to_string(memfd_);
        stream_ = ar_open_file(path.c_str());
        if (!stream_) {
            void* map = ::mmap(nullptr, map_size_, PROT_READ, MAP_SHARED, memfd_, 0);
            if (map != MAP_FAILED) map_ = map;
        }
    }
    if (!stream_ && map_) stream_ = ar_open_memory(map_, map_size_);
    if (stream_) archive_ = ar_open_rar_archive(stream_);
    if (!archive_) {
        close_archive();
        return ERAR_BAD_DATA;
    }
    return 0;
}

int UnarrDecoder::decode(const Entry& e, const Sink& sink) {
    if (!built_) {
        built_ = true;
        build_result_ = build();
    }
    if (build_result_ != 0) return build_result_;
    const auto it = ordinal_.find(e.index);
    if (it == ordinal_.end()) return walk_result_ != 0 ? walk_result_ : ERAR_BAD_DATA;
    std::optional<QuietStderr> quiet;
    if (e.crypt) quiet.emplace();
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
