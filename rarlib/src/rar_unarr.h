// rar_unarr.h - RAR 4 data that libarchive cannot decode, through libunarr:
// solid streams (libarchive 3.6.2 refuses them) and RAR 1.5-2.x compression
// (which it would read as 2.9).
//
// unarr takes a file or a memory block, not read callbacks, and reports
// every folder entry it passes over on stderr. So it reads a stream this
// decoder builds in memory (a memfd) from the layer's own walk: the
// signature, a main header, then each file entry's header (split flags
// gone) and its whole data, joined across volumes (encrypted data
// decrypted), and an end block. Folders and entries nothing can decode are
// left out. A stream over the memory share (kDefaultCap or a quarter of the
// memory, or VARMO_RAR_SOLID_CAP_MIB) goes to an unlinked temporary file
// instead, so any size is read in bounded memory. One handle holds one such
// stream: callers that want many handles on one archive keep such archives
// to a single walk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rar_crypto.h"
#include "rar_decode.h"
#include "rar_walk.h"

struct ar_stream_s;
struct ar_archive_s;

namespace varmo::rarlib {

class UnarrDecoder {
public:
    UnarrDecoder(VolumePtr first, const VolumeCache& known, Keys* keys);
    ~UnarrDecoder();
    UnarrDecoder(const UnarrDecoder&) = delete;
    UnarrDecoder& operator=(const UnarrDecoder&) = delete;

    // Decodes the entry with walk index e.index into `sink` (a non-zero
    // result stops and is returned). ERAR code.
    using Sink = std::function<int(const std::uint8_t*, std::size_t)>;
    int decode(const Entry& e, const Sink& sink);
    // The errno behind an ERAR_ECREATE or ERAR_EWRITE of the stream's own
    // file, 0 when there is none.
    int os_error() const noexcept { return os_error_; }

    // The largest stream kept in memory by default.
    static constexpr std::uint64_t kDefaultCap = std::uint64_t{1} << 30;

private:
    // One file entry of the stream: its data (decrypted when encrypted) is
    // `length` bytes, at most `longest`.
    struct Piece {
        Entry entry;
        std::optional<Decoder::Cipher> cipher;
        std::uint64_t length = 0;
        std::uint64_t longest = 0;
    };

    int build();
    // (Re)writes the stream from the pieces.
    int write_stream();
    // Writes the piece's data through `buffer` (kChunk bytes); false on a
    // failure, `read_failed` telling a read of the archive from a write.
    bool put_data(const Piece& piece, std::vector<std::uint8_t>& buffer, bool& read_failed);
    // Finds the data lengths of encrypted entries (see build).
    int settle_lengths();
    int reopen();
    // Decodes the rest of the entry unarr stands at into `sink`, or drops it
    // when there is none.
    int decode_pending(const Sink* sink);
    void close_archive();

    VolumePtr first_;
    const VolumeCache& known_;
    Keys* keys_;
    Walker walker_;
    std::vector<Piece> pieces_;
    bool built_ = false;
    int build_result_ = 0;
    int walk_result_ = 0;  // the error that ended the walk early, or 0
    int os_error_ = 0;
    bool on_disk_ = false;  // the stream is a temporary file, not in memory
    int memfd_ = -1;        // the stream's file (in memory or on disk)
    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    std::map<std::uint64_t, std::uint64_t> ordinal_;  // walk index -> position in the stream
    ar_stream_s* stream_ = nullptr;
    ar_archive_s* archive_ = nullptr;
    std::vector<bool> continues_;  // by position: the entry goes on from the one before
    std::int64_t current_ = -1;  // position unarr stands at
    std::uint64_t pending_ = 0;  // bytes of that entry not decoded yet
};

}  // namespace varmo::rarlib
