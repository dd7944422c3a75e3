// sevenz_records.h - the 7z container: its constants, the records the header
// describes, and the reader's own error type.
//
// A 7z archive is a 32-byte signature header, packed streams, and a header
// at its end that describes folders (a graph of coders that turns packed
// streams into one unpacked stream), how each folder's stream is cut into
// files (substreams), and the files themselves. The header may itself be
// packed and encrypted (an "encoded header"): a folder whose output is the
// real header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varmo/expected.h"
#include "varmo/io_error.h"

namespace varmo::sevenz {

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------

inline constexpr std::uint8_t kSignature[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::size_t kSignatureHeaderSize = 32;
inline constexpr std::uint8_t kMajorVersion = 0;

// Property ids of the header.
namespace id {
inline constexpr std::uint64_t kEnd = 0x00;
inline constexpr std::uint64_t kHeader = 0x01;
inline constexpr std::uint64_t kArchiveProperties = 0x02;
inline constexpr std::uint64_t kAdditionalStreamsInfo = 0x03;
inline constexpr std::uint64_t kMainStreamsInfo = 0x04;
inline constexpr std::uint64_t kFilesInfo = 0x05;
inline constexpr std::uint64_t kPackInfo = 0x06;
inline constexpr std::uint64_t kUnpackInfo = 0x07;
inline constexpr std::uint64_t kSubStreamsInfo = 0x08;
inline constexpr std::uint64_t kSize = 0x09;
inline constexpr std::uint64_t kCrc = 0x0A;
inline constexpr std::uint64_t kFolder = 0x0B;
inline constexpr std::uint64_t kCodersUnpackSize = 0x0C;
inline constexpr std::uint64_t kNumUnpackStream = 0x0D;
inline constexpr std::uint64_t kEmptyStream = 0x0E;
inline constexpr std::uint64_t kEmptyFile = 0x0F;
inline constexpr std::uint64_t kAnti = 0x10;
inline constexpr std::uint64_t kName = 0x11;
inline constexpr std::uint64_t kCTime = 0x12;
inline constexpr std::uint64_t kATime = 0x13;
inline constexpr std::uint64_t kMTime = 0x14;
inline constexpr std::uint64_t kWinAttributes = 0x15;
inline constexpr std::uint64_t kEncodedHeader = 0x17;
inline constexpr std::uint64_t kStartPos = 0x18;
inline constexpr std::uint64_t kDummy = 0x19;
}  // namespace id

// Method ids, as the big-endian number of their bytes.
namespace method {
inline constexpr std::uint64_t kCopy = 0x00;
inline constexpr std::uint64_t kDelta = 0x03;
inline constexpr std::uint64_t kArm64 = 0x0A;
inline constexpr std::uint64_t kRiscv = 0x0B;
inline constexpr std::uint64_t kLzma2 = 0x21;
inline constexpr std::uint64_t kLzma = 0x030101;
inline constexpr std::uint64_t kBcjX86 = 0x03030103;
inline constexpr std::uint64_t kBcj2 = 0x0303011B;
inline constexpr std::uint64_t kPpc = 0x03030205;
inline constexpr std::uint64_t kIa64 = 0x03030401;
inline constexpr std::uint64_t kArm = 0x03030501;
inline constexpr std::uint64_t kArmThumb = 0x03030701;
inline constexpr std::uint64_t kSparc = 0x03030805;
inline constexpr std::uint64_t kPpmd = 0x030401;
inline constexpr std::uint64_t kDeflate = 0x040108;
inline constexpr std::uint64_t kDeflate64 = 0x040109;
inline constexpr std::uint64_t kBzip2 = 0x040202;
inline constexpr std::uint64_t kAes256 = 0x06F10701;
// Coders of the 7z builds with extra codecs: plain zstd, Brotli and LZ4
// streams, with or without the skippable frames their multi-threaded
// encoders put before each piece.
inline constexpr std::uint64_t kZstd = 0x04F71101;
inline constexpr std::uint64_t kBrotli = 0x04F71102;
inline constexpr std::uint64_t kLz4 = 0x04F71104;
}  // namespace method

// Bounds on what a header may describe; real archives stay far below.
inline constexpr std::size_t kMaxCoders = 64;
inline constexpr std::size_t kMaxCoderStreams = 64;
inline constexpr std::size_t kMaxMethodIdSize = 8;
// The headers are read into memory whole.
inline constexpr std::uint64_t kMaxHeaderSize = std::uint64_t{1} << 30;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct Coder {
    std::uint64_t method = 0;  // the id bytes as a big-endian number
    std::size_t id_size = 0;
    std::uint32_t num_in = 1;   // packed side
    std::uint32_t num_out = 1;  // unpacked side
    std::vector<std::uint8_t> props;
};

struct BindPair {
    std::uint64_t in_index = 0;   // an input of some coder...
    std::uint64_t out_index = 0;  // ...fed by this output of another
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bind_pairs;
    std::vector<std::uint64_t> packed_inputs;  // coder inputs fed by pack streams, in pack order
    std::vector<std::uint64_t> unpack_sizes;   // per coder output
    std::optional<std::uint32_t> crc;          // of the main output
    std::size_t first_pack_stream = 0;
    std::uint64_t main_out = 0;  // the one output no bind pair consumes
    std::uint64_t num_substreams = 1;

    std::uint64_t unpack_size() const { return unpack_sizes.empty() ? 0 : unpack_sizes[main_out]; }
    bool has_aes() const {
        for (const Coder& c : coders)
            if (c.method == method::kAes256) return true;
        return false;
    }
};

// One file of the header. An archive may hold millions, so the record is
// small: the name points into its record's name text, and what the header
// may leave out is marked by bits rather than by optionals.
struct Entry {
    static constexpr std::uint32_t kNoFolder = 0xFFFFFFFF;

    std::string_view name;  // as stored (UTF-16 converted), not normalised
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;             // Windows file time; 0 when not stored
    std::uint32_t attribute_bits = 0;    // Windows attribute bits, with has_attributes
    std::uint32_t crc_value = 0;         // with has_crc
    std::uint32_t folder_index = kNoFolder;
    bool has_stream : 1 = false;
    bool is_dir : 1 = false;
    bool is_anti : 1 = false;
    // A symbolic link stored by a Unix writer (its Unix mode in the high
    // attribute bits); its data is the target path.
    bool is_link : 1 = false;
    bool has_attributes : 1 = false;
    bool has_crc : 1 = false;
    // A lone UTF-16 surrogate of the stored name became U+FFFD.
    bool name_undecodable : 1 = false;

    std::optional<std::uint32_t> attributes() const {
        return has_attributes ? std::optional<std::uint32_t>(attribute_bits) : std::nullopt;
    }
    std::optional<std::uint32_t> crc() const { return has_crc ? std::optional<std::uint32_t>(crc_value) : std::nullopt; }
    std::optional<std::size_t> folder() const {
        return folder_index == kNoFolder ? std::nullopt : std::optional<std::size_t>(folder_index);
    }
};

// Everything the headers describe. The entries' names point into `names`,
// so a record can be moved but not copied.
struct ArchiveRecord {
    ArchiveRecord() = default;
    ArchiveRecord(ArchiveRecord&&) = default;
    ArchiveRecord& operator=(ArchiveRecord&&) = default;
    ArchiveRecord(const ArchiveRecord&) = delete;
    ArchiveRecord& operator=(const ArchiveRecord&) = delete;

    std::vector<std::uint64_t> pack_offsets;  // in the source view
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<Entry> entries;
    std::vector<char> names;                      // the entries' names, one after another
    std::vector<std::size_t> folder_first_entry;  // per folder
    std::vector<std::size_t> folder_entry_count;  // per folder
    // Creation and last-access times (Windows file times, 0 where an entry
    // has none), per entry; empty when the header stores none of that kind
    // or its entries went to a sink. Only an edit uses them, to write them
    // back, so they stay out of the entries.
    std::vector<std::uint64_t> ctimes;
    std::vector<std::uint64_t> atimes;
    bool header_encrypted = false;
    // The header was encrypted and decrypted to bytes that match its stored
    // CRC: the password is the archive's, so later damage is damage.
    bool password_proven = false;
    // Damage in a header that could still be read, in words: it ends before
    // its declared size, or it leaves packed data to no file. The entries
    // read are kept; what the lost part described is gone.
    std::vector<std::string> damage;

    std::uint64_t folder_packed_size(std::size_t f) const;
    // The packed size shown for entry `i`: its folder's on the folder's
    // first entry, else 0.
    std::uint64_t entry_packed_size(std::size_t i, const Entry& e) const {
        const auto f = e.folder();
        return f && folder_first_entry[*f] == i ? folder_packed_size(*f) : 0;
    }
    bool solid() const {
        for (std::size_t n : folder_entry_count)
            if (n > 1) return true;
        return false;
    }
};

// Takes the entries of a header one by one, instead of the record.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    // Before the first entry: how many the header lists (checked against
    // its bytes).
    virtual void expect(std::size_t count) = 0;
    // Entry `index`, its stream assigned; the record's folders are complete.
    virtual void add(const ArchiveRecord& record, std::size_t index, const Entry& entry) = 0;
};

// ---------------------------------------------------------------------------
// The reader's errors
// ---------------------------------------------------------------------------

struct SevenZError {
    enum class Kind : std::uint8_t {
        Crc,                // an unpacked stream failed its CRC
        Io,                 // reading the archive failed
        UnsupportedMethod,  // text: the method's name
        PasswordRequired,
        // Decrypted bytes that do not decode, parse or match their CRC: a
        // wrong password or damage, which nothing in the format tells apart.
        WrongPassword,
        Other,  // text: the reader's name of the failure ("BadTerminatedHeader(5)", ...)
    };
    Kind kind = Kind::Other;
    std::string text;
    IoError io;

    static SevenZError other(std::string text) { return {Kind::Other, std::move(text), {}}; }
    static SevenZError io_error(IoError e) { return {Kind::Io, {}, std::move(e)}; }
};

// The password as UTF-16LE bytes; none when no password was given (an
// empty one is a password too).
using Password = std::optional<std::vector<std::uint8_t>>;

template <class T>
using SzResult = Expected<T, SevenZError>;

}  // namespace varmo::sevenz
