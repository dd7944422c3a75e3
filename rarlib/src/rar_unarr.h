// rar_unarr.h - RAR 4 data that libarchive cannot decode, through libunarr:
// solid streams (libarchive 3.6.2 refuses them) and RAR 1.5-2.x compression
// (which it would read as 2.9).
//
// unarr takes a file or a memory block, not read callbacks, and reports
// every folder entry it passes over on stderr. So it reads a stream this
// decoder builds in memory (a memfd) from the layer's own walk: the
// signature, a main header, then each file entry's header (split flags
// gone) and its whole data, joined across volumes, and an end block.
// Folders, encrypted entries (their data is padded, which unarr would take
// for more of the solid stream) and entries nothing can decode are left out; the stream is capped (kDefaultCap, or VARMO_RAR_SOLID_CAP_MIB),
// and an archive over the cap is refused as unsupported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rar_crypto.h"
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
    // result stops and is returned). ERAR code; for ERAR_VARMO_UNSUPPORTED
    // `unsupported` says why.
    using Sink = std::function<int(const std::uint8_t*, std::size_t)>;
    int decode(const Entry& e, const Sink& sink, std::string& unsupported);

    // The largest stream by default.
    static constexpr std::uint64_t kDefaultCap = std::uint64_t{1} << 30;

private:
    int build(std::string& unsupported);
    int reopen();
    // Decodes the rest of the entry unarr stands at into `sink`, or drops it
    // when there is none.
    int decode_pending(const Sink* sink);
    void close_archive();

    VolumePtr first_;
    const VolumeCache& known_;
    Keys* keys_;
    bool built_ = false;
    int build_result_ = 0;
    std::string build_text_;
    int memfd_ = -1;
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
