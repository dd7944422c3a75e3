// tar_reader.h - our reader of TAR streams (ustar, GNU and PAX).
//
// The catalog, extraction and the archive test walk TAR entries in stream
// order: next_entry() yields each entry's header facts, data() reads that
// entry's content (limited to its size), and the next call to next_entry()
// passes over whatever was left unread. GNU long names ('L', 'K') and PAX
// extended headers ('x', and 'X', the same records under the type byte
// Solaris tar gave them) are consumed here and applied to the entry that
// follows them; every other type, PAX global headers ('g') and unknown types
// included, is returned as an entry. Sparse files, in the old GNU form ('S')
// and in the PAX forms 0.0, 0.1 and 1.0 (GNU.sparse.* records), are returned
// with their holes filled in, at their real size and under their real name.
//
// The reader works over a plain stream (data is skipped by reading through
// it) or over a seekable one (data is skipped by seeking). A damaged or
// cut-off header is an I/O error of next_entry(), after which the iteration
// is over. Numbers read from headers never size an allocation beyond the
// fixed limits below.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varmo/io.h"

namespace varmo {

// Type bytes of a TAR header (the raw byte is kept in TarEntry::type).
namespace tar_type {
inline constexpr std::uint8_t kRegularOld = '\0';
inline constexpr std::uint8_t kRegular = '0';
inline constexpr std::uint8_t kHardLink = '1';
inline constexpr std::uint8_t kSymlink = '2';
inline constexpr std::uint8_t kCharDevice = '3';
inline constexpr std::uint8_t kBlockDevice = '4';
inline constexpr std::uint8_t kDirectory = '5';
inline constexpr std::uint8_t kFifo = '6';
inline constexpr std::uint8_t kContiguous = '7';
inline constexpr std::uint8_t kGnuLongName = 'L';
inline constexpr std::uint8_t kGnuLongLink = 'K';
inline constexpr std::uint8_t kGnuSparse = 'S';
// A folder of a GNU incremental archive: its data lists the names the
// folder held when it was archived (for tar's own restore), not a file.
inline constexpr std::uint8_t kGnuDumpDir = 'D';
inline constexpr std::uint8_t kPaxHeader = 'x';
inline constexpr std::uint8_t kPaxGlobal = 'g';
inline constexpr std::uint8_t kGnuVolumeLabel = 'V';  // the archive's label, no entry of its own
// The rest of a file that began on an earlier volume of a GNU multi-volume
// set: a fragment, never the whole file.
inline constexpr std::uint8_t kGnuMultiVolume = 'M';
// Old GNU tar's list of renames and links for names too long for a header.
inline constexpr std::uint8_t kGnuNames = 'N';
// Solaris: PAX records under their own type byte, an ACL and an extended
// attribute record.
inline constexpr std::uint8_t kSolarisExtended = 'X';
inline constexpr std::uint8_t kSolarisAcl = 'A';
inline constexpr std::uint8_t kSolarisXattr = 'E';

// Types that writers define as records about the archive or about another
// entry: never a file, a folder or a name of their own, whatever their size.
constexpr bool is_header_record(std::uint8_t type) noexcept {
    switch (type) {
        case kGnuLongName:
        case kGnuLongLink:
        case kGnuNames:
        case kGnuVolumeLabel:
        case kPaxHeader:
        case kPaxGlobal:
        case kSolarisExtended:
        case kSolarisAcl:
        case kSolarisXattr:
            return true;
        default:
            return false;
    }
}

// Types whose size field announces no data in the stream.
constexpr bool has_no_data(std::uint8_t type) noexcept {
    switch (type) {
        case kHardLink:
        case kSymlink:
        case kCharDevice:
        case kBlockDevice:
        case kDirectory:
        case kFifo:
            return true;
        default:
            return false;
    }
}
}  // namespace tar_type

struct TarEntry {
    std::uint8_t type = tar_type::kRegular;  // the header's raw type byte
    // Bytes of data() (PAX "size" applied; for a GNU sparse file its real size).
    std::uint64_t size = 0;
    // Unix seconds (PAX "mtime" applied); absent when the field does not parse.
    std::optional<std::int64_t> mtime;
    // Path bytes: GNU long name > PAX "path" > ustar prefix "/" name.
    std::string path;
    // Link target bytes: GNU long link > PAX "linkpath" > the header's link name.
    std::string link_target;
    std::uint32_t mode = 0;
    // Offset of the entry's own header block in the stream.
    std::uint64_t header_offset = 0;
    // The path comes from a PAX "path" record that is valid UTF-8 (and no
    // "hdrcharset=BINARY" said otherwise): UTF-8 by the format's
    // definition, whatever encoding the archive's other names use. A PAX
    // path that is not valid UTF-8 is read like a legacy name.
    bool path_is_utf8 = false;
    // A sparse file (GNU 'S' or PAX GNU.sparse.*): `size` is its real size,
    // `stored_size` the data bytes the archive holds; the rest are holes.
    bool sparse = false;
    std::uint64_t stored_size = 0;
    // The records of the PAX extended headers ('x') that came before the
    // entry, as stored; an edit that renames the entry keeps the others.
    std::string pax_records;
    // A part of a file continued from an earlier volume (GNU 'M'): where in
    // the whole file its data starts, when the header says. (The POSIX form
    // of a GNU set stores such a part under a name of its own.)
    bool continued = false;
    std::optional<std::uint64_t> continued_at;

    // A type byte this reader gives no meaning of its own is a regular
    // file, as POSIX has readers take it (GNU tar and bsdtar extract it so);
    // a type writers define as a record is never one.
    bool is_file() const noexcept {
        if (is_old_style_folder() || tar_type::has_no_data(type)) return false;
        return !tar_type::is_header_record(type) && type != tar_type::kGnuDumpDir;
    }
    bool is_directory() const noexcept {
        return type == tar_type::kDirectory || type == tar_type::kGnuDumpDir || is_old_style_folder();
    }
    // A folder whose data is its GNU dumpdir listing: passed over by
    // extraction and the test, copied as stored by an edit.
    bool is_dumpdir() const noexcept { return type == tar_type::kGnuDumpDir; }
    // Writers older than ustar stored a folder as a regular entry whose name
    // ends in '/'.
    bool is_old_style_folder() const noexcept {
        return (type == tar_type::kRegular || type == tar_type::kRegularOld) && !path.empty() && path.back() == '/';
    }
    bool is_link() const noexcept { return type == tar_type::kHardLink || type == tar_type::kSymlink; }
};

// Whether a 512-byte block's checksum field matches the block (the sum of
// its bytes with the field counted as spaces, unsigned or signed as old
// writers made it).
bool tar_checksum_matches(std::span<const std::uint8_t, 512> block) noexcept;

struct TarReaderOptions {
    // Read past zero blocks instead of ending the archive at the first one, so
    // concatenated archives are read to the end of the stream. After two zero
    // blocks in a row, bytes that do not start with a sound header end the
    // archive quietly: they are no part of it.
    bool skip_zero_blocks = false;
};

class TarReader {
public:
    // Limits on the records the reader holds in memory.
    static constexpr std::uint64_t kMaxLongNameSize = 1 << 20;    // 'L' and 'K'
    static constexpr std::uint64_t kMaxPaxHeaderSize = 16 << 20;  // 'x'
    static constexpr std::size_t kMaxSparseSegments = 1 << 20;     // GNU sparse map

    // Over a plain stream: unread data is read and dropped.
    explicit TarReader(std::unique_ptr<Reader> stream, TarReaderOptions options = {});
    // Over a seekable stream positioned at the archive's start: unread data
    // is skipped by seeking.
    explicit TarReader(std::unique_ptr<SeekableReader> stream, TarReaderOptions options = {});
    // Any seekable reader (a SourceReader, for one) takes the seeking form.
    template <class R>
        requires std::derived_from<R, SeekableReader>
    explicit TarReader(std::unique_ptr<R> stream, TarReaderOptions options = {})
        : TarReader(std::unique_ptr<SeekableReader>(std::move(stream)), options) {}

    TarReader(TarReader&& other) noexcept;
    TarReader& operator=(TarReader&& other) noexcept;
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;
    ~TarReader();

    // The next entry, nothing at the end of the archive, or the error of a
    // damaged or cut-off header (then the iteration is over: later calls
    // return nothing). Passes over the previous entry's unread data first.
    IoResult<std::optional<TarEntry>> next_entry();

    // Reads the current entry's data; 0 at its end. When the stream ends
    // before the entry does, reads return 0 early (callers compare the count
    // with the size) and the next next_entry() reports the cut.
    IoResult<std::size_t> read_data(std::span<std::uint8_t> buf);

    // read_data() behind the Reader interface; valid until the next
    // next_entry() call or until the reader moves.
    Reader& data() noexcept { return data_reader_; }

    // At a hole of the current sparse entry: passes over it without
    // producing its zeros and returns its length. Elsewhere 0.
    std::uint64_t skip_hole() noexcept;

    // Bytes of the current entry's data not read yet.
    std::uint64_t remaining() const noexcept;

    // Passes over the rest of the current entry: its data and padding.
    IoResult<void> skip_rest() { return finish_current(); }

    // Bytes of the stream consumed so far.
    std::uint64_t offset() const noexcept { return offset_; }

    // From now on every byte taken from the stream (headers, records, data,
    // padding, zero blocks) is also written to `tap`, in stream order, and
    // nothing is skipped by seeking; null ends it. A failure of the tap is
    // the read's failure. Lets an edit copy entries as they are stored.
    void set_tap(Writer* tap) noexcept { tap_ = tap; }

private:
    class DataReader final : public Reader {
    public:
        explicit DataReader(TarReader* owner) : owner_(owner) {}
        IoResult<std::size_t> read(std::span<std::uint8_t> buf) override { return owner_->read_data(buf); }
        TarReader* owner_;
    };

    struct SparseSegment {
        std::uint64_t offset;  // in the expanded file
        std::uint64_t length;
    };

    IoResult<std::size_t> read_raw(std::span<std::uint8_t> buf);
    IoResult<bool> read_block(std::span<std::uint8_t> block, bool allow_clean_end);
    IoResult<std::size_t> read_up_to_block(std::span<std::uint8_t> block);
    IoResult<void> skip_raw(std::uint64_t count);
    IoResult<void> finish_current();
    IoResult<std::string> read_record(std::uint64_t size, std::uint64_t limit, const char* what);
    IoResult<void> read_sparse_map(const std::uint8_t* header, std::uint64_t stored_size, TarEntry& entry);
    IoResult<std::vector<SparseSegment>> read_pax_sparse_map(std::uint64_t& stored_size, std::uint64_t at);
    IoResult<void> start_sparse(std::vector<SparseSegment> segments, std::uint64_t real_size,
                                std::uint64_t stored_size, TarEntry& entry);
    IoResult<std::optional<TarEntry>> next_entry_inner();

    std::unique_ptr<Reader> stream_;
    SeekableReader* seekable_ = nullptr;  // stream_ when it can seek
    TarReaderOptions options_;
    DataReader data_reader_{this};
    std::uint64_t offset_ = 0;          // bytes consumed from the stream
    Writer* tap_ = nullptr;
    std::uint64_t stored_left_ = 0;     // stored data bytes of the entry not consumed
    std::uint64_t padding_ = 0;         // padding after the entry's data
    bool finished_ = false;
    // GNU sparse expansion of the current entry.
    std::vector<SparseSegment> sparse_;
    std::size_t sparse_index_ = 0;
    std::uint64_t sparse_pos_ = 0;      // position in the expanded file
    std::uint64_t sparse_size_ = 0;     // expanded size
    bool sparse_active_ = false;
};

}  // namespace varmo
