// alz_archive.h - ALZ archives: the volume set, the record walk and the
// reader's own error type.
//
// An ALZ archive is one file or a numbered set (name.alz, name.a00 ...
// name.j98) whose data ranges join into one byte stream: every volume after
// the first loses an 8-byte header, every volume but the last a 16-byte
// tail. The stream is a list of signed records (archive header, file
// records with their stored data, end marks). Opening walks the records and
// seeks over the stored data; decoding an entry is alz_decode.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/error.h"
#include "varmo/io.h"
#include "varmo/platform/file.h"

namespace varmo {

// ---- Errors -------------------------------------------------------------

class AlzError {
public:
    enum class Kind : std::uint8_t {
        NotAlz,
        Corrupted,
        OpenArchive,
        OpenDestination,
        InvalidFilenameLength,
        Inflate,
        Bzip2,
        CrcMismatch,
        InvalidSizeFieldWidth,
        UnknownCompression,
        OutputTooLarge,
        TooManyEntries,
        PasswordNotSet,
        InvalidPassword,
        PathTraversal,
        ShortData,
        MissingVolume,
        Io,
    };

    AlzError() = default;  // Corrupted; prefer the factories
    static AlzError make(Kind kind) { return AlzError(kind); }
    static AlzError io(Kind kind, IoError e);  // OpenArchive, OpenDestination, Io
    static AlzError text(Kind kind, std::string t);  // Inflate, Bzip2, PathTraversal, MissingVolume
    static AlzError number(Kind kind, std::uint64_t n);  // InvalidSizeFieldWidth, UnknownCompression, OutputTooLarge
    static AlzError crc_mismatch(std::uint32_t expected, std::uint32_t got);

    Kind kind() const noexcept { return kind_; }
    const IoError& io_error() const noexcept { return io_; }
    std::uint64_t value() const noexcept { return a_; }
    const std::string& text_value() const noexcept { return text_; }

    // The English text ("corrupted file", "invalid file CRC: expected ...").
    std::string message() const;

private:
    explicit AlzError(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::Corrupted;
    IoError io_;
    std::string text_;
    std::uint64_t a_ = 0;
    std::uint64_t b_ = 0;
};

template <class T>
using AlzResult = Expected<T, AlzError>;

// The core error of an ALZ error: NotAlz UnsupportedFormat; the I/O kinds Io;
// CrcMismatch Checksum (empty text); UnknownCompression UnsupportedMethod
// "ALZ method {n}"; PasswordNotSet PasswordRequired; InvalidPassword
// WrongPassword; MissingVolume MissingVolume with the part's path; everything
// else Corrupt with the ALZ text.
ArchiveError alz_error_to_archive_error(AlzError e);

// ---- Records --------------------------------------------------------------

inline constexpr std::uint32_t kAlzArchiveHeader = 0x015A4C41;  // "ALZ\1"
inline constexpr std::uint32_t kAlzFileRecord = 0x015A4C42;     // "BLZ\1"
inline constexpr std::uint32_t kAlzEndOfEntries = 0x015A4C43;   // "CLZ\1"
inline constexpr std::uint32_t kAlzEndOfArchive = 0x025A4C43;   // "CLZ\2"
inline constexpr std::uint32_t kAlzEmptyRecord = 0x035A4C43;    // "CLZ\3"
inline constexpr std::uint32_t kAlzElzRecord = 0x015A4C45;      // "ELZ\1"

inline constexpr std::size_t kAlzArchiveHeaderBody = 4;
inline constexpr std::size_t kAlzEndOfEntriesBody = 12;
inline constexpr std::size_t kAlzFileRecordFixed = 9;  // name length .. reserved byte
inline constexpr std::size_t kAlzEncryptionHeaderSize = 12;
inline constexpr std::size_t kAlzMaxNameLength = 4096;
inline constexpr std::uint64_t kAlzLaterVolumeHeader = 8;
inline constexpr std::uint64_t kAlzVolumeTail = 16;
inline constexpr int kAlzMaxVolume = 999;
inline constexpr std::uint64_t kAlzMaxEntries = 1'000'000;
inline constexpr std::uint64_t kAlzBytesPerEntry = 14;  // smallest file record: the entry cap

inline constexpr std::uint8_t kAlzFlagEncrypted = 0x01;
inline constexpr std::uint8_t kAlzFlagCheckFromTime = 0x08;
inline constexpr std::uint8_t kAlzAttrFolder = 0x10;

enum class AlzMethod : std::uint8_t { Store = 0, Bzip2 = 1, Deflate = 2 };

struct AlzEntry {
    std::string name;  // decoded; separators untouched
    bool name_undecodable = false;  // decoding put U+FFFD for bytes it could not read
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t data_offset = 0;  // in the joined stream
    std::uint32_t dos_time = 0;     // date in the high half
    std::uint32_t crc32 = 0;
    std::uint8_t method = 0;        // the method byte; 3-255 unknown
    std::optional<std::array<std::uint8_t, kAlzEncryptionHeaderSize>> encryption_header;
    std::uint8_t attributes = 0;
    std::uint8_t flags = 0;

    bool is_dir() const noexcept { return (attributes & kAlzAttrFolder) != 0; }
    bool encrypted() const noexcept { return (flags & kAlzFlagEncrypted) != 0; }
};

// "Store", "Bzip2", "Deflate" or "Unknown(n)".
std::string alz_method_text(std::uint8_t method);

// ---- The joined stream --------------------------------------------------

struct AlzVolume {
    platform::File file;
    std::uint64_t size = 0;
    std::uint64_t header_skip = 0;
    std::uint64_t tail_skip = 0;
    std::uint64_t start = 0;  // of its data in the joined stream

    std::uint64_t data_length() const noexcept {
        const std::uint64_t a = size > header_skip ? size - header_skip : 0;
        return a > tail_skip ? a - tail_skip : 0;
    }
};

// The volumes' data ranges read as one stream. Reads are positioned reads
// of the files, so the reader holds only its logical position.
class AlzVolumeReader final : public SeekableReader {
public:
    AlzVolumeReader() = default;
    explicit AlzVolumeReader(std::vector<AlzVolume> volumes);

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    // Any target from 0 up is accepted (past the end reads give 0); below 0
    // fails with InvalidInput "seek position out of range".
    IoResult<std::uint64_t> seek(SeekFrom pos) override;
    std::uint64_t stream_len() const override { return total_; }
    std::uint64_t stream_position() const override { return position_; }

    std::size_t volume_count() const noexcept { return volumes_.size(); }
    const AlzVolume& volume(std::size_t i) const { return volumes_[i]; }

private:
    std::vector<AlzVolume> volumes_;
    std::uint64_t total_ = 0;
    std::uint64_t position_ = 0;
};

struct AlzArchive {
    AlzVolumeReader reader;
    std::vector<AlzEntry> entries;
    bool has_encrypted_entries = false;
    // The data ended inside a record or before the end-of-entries mark: the
    // entries before it are listed, the archive is reported as damaged.
    bool truncated = false;
};

// Opens the volume set of `path` (the later volumes named from the path's
// own bytes) and walks its records. A later volume's name (name.a00 ..
// name.j98) opens the set of name.alz; without that file, a later volume
// that holds no whole archive of its own fails with MissingVolume naming it.
AlzResult<AlzArchive> open_alz(const std::filesystem::path& path);

// The path of volume k (1..999) of a set whose first volume is `first`:
// its last three bytes replaced by a00 .. j98; nothing when the path is too
// short to carry a volume suffix.
std::optional<std::filesystem::path> alz_volume_path(const std::filesystem::path& first, int k);

// An entry's DOS date and time as Unix seconds read in local time; nothing
// for an invalid field, a skipped local time or an instant before 1970.
std::optional<std::int64_t> alz_dos_time_to_system_time(std::uint32_t dos) noexcept;

// The bytes of an ALZ or EGG name that is not valid UTF-8 and starts with a
// byte-order mark, decoded without the mark; nothing without a mark.
// `lossy`, when given, is set to whether something that is no character
// (invalid UTF-8, a lone surrogate, an odd last byte) became U+FFFD.
std::optional<std::string> decode_bom_name(std::string_view bytes, bool* lossy = nullptr);

}  // namespace varmo
