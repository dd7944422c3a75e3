// egg_archive.h - EGG archives: the reader's error type, the record walk
// and the volume chain.
//
// An EGG archive is one file or a chain of volume files linked by volume
// ids (the file names do not matter). Each volume starts with a 14-byte
// header and a header block of extra fields; the chain's bytes are the whole
// first volume followed by every later volume without its headers. The
// archive is: volume header, archive header block, entries (file header,
// header block of name, time and encryption records, then blocks: a fixed
// header and the stored data), a closing end marker. Opening reads headers
// only and seeks over block data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/platform/file.h"

namespace varmo {

// ---- Errors ---------------------------------------------------------------

class EggError {
public:
    enum class Kind : std::uint8_t {
        NotEgg,
        Corrupted,
        OpenArchive,
        OpenDestination,
        CrcMismatch,
        UnknownCompression,
        UnsupportedEncryption,
        PasswordNotSet,
        InvalidPassword,
        HmacMismatch,
        PathTraversal,
        Bzip2,
        Inflate,
        Lzma,
        Azo,
        FileNotFound,
        ShortData,
        Io,
        MissingVolume,  // the text: the volume's path
    };

    EggError() = default;  // Corrupted; prefer the factories
    static EggError make(Kind kind) { return EggError(kind); }
    static EggError io(Kind kind, IoError e);          // OpenArchive, OpenDestination, Io
    static EggError text(Kind kind, std::string t);    // PathTraversal, Bzip2, Inflate, Lzma, Azo, FileNotFound,
                                                       // MissingVolume
    static EggError number(Kind kind, std::uint8_t n);  // UnknownCompression, UnsupportedEncryption
    static EggError crc_mismatch(std::uint32_t expected, std::uint32_t got);

    Kind kind() const noexcept { return kind_; }
    const IoError& io_error() const noexcept { return io_; }
    std::uint32_t value() const noexcept { return a_; }

    // The English text ("corrupted file", "CRC mismatch: expected ...").
    std::string message() const;

private:
    explicit EggError(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::Corrupted;
    IoError io_;
    std::string text_;
    std::uint32_t a_ = 0;
    std::uint32_t b_ = 0;
};

template <class T>
using EggResult = Expected<T, EggError>;

// The core error of an EGG error (see the table in egg_archive.cpp).
ArchiveError egg_error_to_archive_error(EggError e);

// ---- Records ----------------------------------------------------------------

inline constexpr std::uint32_t kEggVolumeSignature = 0x41474745;  // "EGGA"
inline constexpr std::uint32_t kEggEndMarker = 0x08E28222;
inline constexpr std::uint32_t kEggSplitRecord = 0x24F5A262;
inline constexpr std::uint32_t kEggSolidRecord = 0x24E5A060;
inline constexpr std::uint32_t kEggGlobalSkipped1 = 0x08D144A8;
inline constexpr std::uint32_t kEggGlobalSkipped2 = 0xFFFF0000;
inline constexpr std::uint32_t kEggFileHeader = 0x0A8590E3;
inline constexpr std::uint32_t kEggSkipped1 = 0x04C63672;  // comments and the like
inline constexpr std::uint32_t kEggSkipped2 = 0x07463307;
inline constexpr std::uint32_t kEggNameRecord = 0x0A8591AC;
inline constexpr std::uint32_t kEggWindowsInfo = 0x2C86950B;
inline constexpr std::uint32_t kEggPosixInfo = 0x1EE922E5;
inline constexpr std::uint32_t kEggEncryptionRecord = 0x08D1470F;
inline constexpr std::uint32_t kEggBlockHeader = 0x02B50C13;

inline constexpr std::size_t kEggVolumeHeaderSize = 14;
inline constexpr std::size_t kEggMaxVolumes = 10000;
inline constexpr std::uint8_t kEggAttrFolder = 0x80;
inline constexpr std::uint8_t kEggNameFlagLegacy = 0x08;
inline constexpr std::uint8_t kEggNameFlagParent = 0x10;
inline constexpr std::uint16_t kEggLocaleJapanese = 932;
inline constexpr std::uint64_t kWindowsTicksPerSecond = 10'000'000;
inline constexpr std::uint64_t kWindowsToUnixSeconds = 11'644'473'600;

enum class EggMethod : std::uint8_t { Store = 0, Deflate = 1, Bzip2 = 2, Azo = 3, Lzma = 4 };

// "Store", "Deflate", "Bzip2", "AZO", "LZMA", "Unknown" for 5-255.
std::string egg_method_text(std::uint8_t method);

struct EggBlock {
    std::uint64_t data_offset = 0;  // in the source
    std::uint32_t unpacked_size = 0;
    std::uint32_t packed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint8_t method = 0;  // the method byte
};

enum class EggEncryptionKind : std::uint8_t { ZipCrypto = 0, Aes128 = 1, Aes256 = 2, Lea128 = 5, Lea256 = 6 };

struct EggEncryption {
    std::vector<std::uint8_t> data;
    std::uint8_t kind = 0;  // the method byte
};

struct EggEntry {
    std::optional<std::uint64_t> modified;  // Windows file time
    std::string name;
    // Decoding put U+FFFD for bytes it could not read, in the entry's own
    // name or in the parent's name put before it.
    bool name_undecodable = false;
    std::vector<EggBlock> blocks;
    std::optional<EggEncryption> encryption;
    std::optional<std::uint32_t> parent_id;
    std::uint64_t size = 0;
    std::uint32_t file_id = 0;
    std::uint8_t attributes = 0;

    bool is_dir() const noexcept { return (attributes & kEggAttrFolder) != 0; }
};

// ---- Sources ----------------------------------------------------------------

// The chain's bytes read as one range. A read stays inside one volume.
class EggVolumeReader final : public SeekableReader {
public:
    struct Volume {
        platform::File file;
        std::uint64_t data_offset = 0;  // in the file
        std::uint64_t start = 0;        // in the joined range
        std::uint64_t length = 0;
    };

    explicit EggVolumeReader(std::vector<Volume> volumes);

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    // Below 0: InvalidInput "seek before start".
    IoResult<std::uint64_t> seek(SeekFrom pos) override;
    std::uint64_t stream_len() const override { return total_; }
    std::uint64_t stream_position() const override { return position_; }
    std::size_t volume_count() const noexcept { return volumes_.size(); }

private:
    std::vector<Volume> volumes_;
    std::size_t current_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t total_ = 0;
};

// One archive file behind a read buffer. A header walk reads a few bytes
// here and there and skips the data between, so a fill after a seek reads a
// little (kFirstFill) and fills double each time the reads go on where the
// last fill ended, up to kBufferSize: listing reads about the headers, and a
// long run of small reads still costs few system calls.
class EggFileReader final : public SeekableReader {
public:
    static constexpr std::size_t kFirstFill = 4096;
    static constexpr std::size_t kBufferSize = 1 << 20;

    explicit EggFileReader(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    IoResult<std::uint64_t> seek(SeekFrom pos) override;
    std::uint64_t stream_len() const override { return size_; }
    std::uint64_t stream_position() const override { return position_; }

private:
    platform::File file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;  // never zero-filled: only `filled_` bytes are read
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    std::size_t next_fill_ = kFirstFill;
    std::uint64_t buffer_start_ = 0;
};

struct EggArchive {
    std::unique_ptr<SeekableReader> source;  // EggFileReader or EggVolumeReader
    std::vector<EggEntry> entries;
    bool encrypted = false;
    bool solid = false;
    bool split = false;
};

// Opens an EGG archive (a single file or the chain that starts at it).
Result<EggArchive> open_egg(const std::filesystem::path& path);

// The name text of a name record: legacy code page (Shift_JIS for locale
// 932, else CP949) when `legacy` is set, a byte-order mark overriding it;
// else UTF-8. Malformed bytes become U+FFFD, and `lossy`, when given, is set
// to whether some did.
std::string decode_egg_name(bool legacy, std::uint16_t locale, std::string_view bytes, bool* lossy = nullptr);

// '\' to '/', leading '/' removed, control characters (C0, DEL, C1) removed.
std::string clean_egg_name(std::string_view name);

// Prefixes each child's name with its parent's name as read from the
// parent's own record (one level).
void resolve_parent_names(std::vector<EggEntry>& entries);

// Unix seconds of a Windows file time.
std::int64_t windows_time_to_unix(std::uint64_t file_time) noexcept;

}  // namespace varmo
