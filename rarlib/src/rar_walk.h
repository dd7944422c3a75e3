// rar_walk.h - the layer's own walk over RAR 1.5-4.x and RAR 5 headers.
//
// The walk reads every block header of every volume, checks each number it
// reads against the bytes that are there, joins the parts of split entries
// and hands out one Entry per file header, with the synthetic header the
// decoder is given for it. Service headers, comments and recovery records
// are passed over. Nothing here decodes data.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace varmo::rarlib {

class Keys;
struct Rar5Key;

// What the decoder cannot read; never a sign of damage.
enum class Unsupported : std::uint8_t {
    None,
    Encryption,       // encrypted data
    LargeDictionary,  // a dictionary above kMaxDictionary
    NewCompression,   // a RAR 5 compression version the decoder does not know
};

const char* unsupported_text(Unsupported u) noexcept;

// Dictionaries the decoder accepts.
inline constexpr std::uint64_t kMaxDictionary = std::uint64_t{64} << 20;

// One opened volume file, closed when the last holder goes.
struct VolumeFile {
    VolumeFile(int fd, std::uint64_t size, std::string path) : fd(fd), size(size), path(std::move(path)) {}
    ~VolumeFile();
    VolumeFile(const VolumeFile&) = delete;
    VolumeFile& operator=(const VolumeFile&) = delete;

    // Reads exactly n bytes at `offset`; false on any shortfall or error.
    bool read_at(std::uint64_t offset, void* out, std::size_t n) const;

    int fd;
    std::uint64_t size;
    std::string path;
};
using VolumePtr = std::shared_ptr<VolumeFile>;

// Opens a file for reading; null when it cannot be opened.
VolumePtr open_volume(const std::string& path);

struct DataPart {
    VolumePtr volume;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Redirection kinds, as the interface numbers them.
enum : std::uint32_t {
    kRedirNone = 0,
    kRedirUnixSymlink = 1,
    kRedirWinSymlink = 2,
    kRedirJunction = 3,
    kRedirHardlink = 4,
    kRedirFileCopy = 5,
};

// How an entry's data is encrypted.
struct EntryCrypt {
    int version = 5;  // 5: AES-256 (RAR 5); 4: AES-128 (RAR 3.x/4.x)
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 16> iv{};  // RAR 5 (RAR 4 derives it)
    unsigned log2_rounds = 0;
    bool has_check = false;
    std::array<std::uint8_t, 8> check{};
    bool mac = false;  // the stored CRC is MAC'd with the hash key
};

struct Entry {
    std::u32string name;  // code points; a raw byte of a non-UTF-8 name is U+DC80 + byte
    std::u32string redirect_target;
    std::uint32_t redirect = kRedirNone;
    std::uint64_t unpacked_size = 0;
    bool size_known = true;
    std::uint64_t packed_size = 0;  // all parts together
    std::uint32_t crc = 0;
    bool has_crc = false;
    std::uint32_t dos_time = 0;  // local time
    // The exact modification time when the header has one (RAR 5); else
    // outputs take dos_time.
    bool has_mtime = false;
    std::int64_t mtime = 0;  // Unix seconds
    std::uint32_t mtime_nsec = 0;
    std::uint32_t method = 0x30;
    std::uint32_t unp_ver = 0;
    std::uint32_t host_os = 0;
    std::uint32_t attributes = 0;
    std::uint64_t dictionary = 0;  // bytes
    std::uint32_t flags = 0;       // RHDF_* bits
    Unsupported unsupported = Unsupported::None;
    std::vector<DataPart> parts;
    // The header the decoder reads for this entry (split flags cleared, the
    // joined size and the final CRC); empty when the decoder never sees it.
    std::vector<std::uint8_t> synthetic;
    std::uint64_t index = 0;  // position in the walk
    // Encrypted data: how, and the decoder's header before the plaintext's
    // length is known (see Walker::finish_synthetic).
    std::optional<EntryCrypt> crypt;
    // RAR 4 data libarchive cannot decode (solid, or 1.5-2.x compression):
    // unarr decodes it.
    bool via_unarr = false;
    std::vector<std::uint8_t> synth_template;
    std::uint64_t synth_hflags = 0;
    std::uint64_t synth_extra = 0;

    // A RAR 4 symbolic link stores its target as the entry's data, under
    // the entry's CRC like any data (RAR 5 keeps it in the header).
    bool target_in_data = false;

    bool is_dir() const noexcept { return (flags & 0x20) != 0; }
    bool encrypted() const noexcept { return (flags & 0x04) != 0; }
};

// The next volume's name, as the RAR volume naming goes: "x.part1.rar" ->
// "x.part2.rar" (the last number before the extension, carried), or the old
// scheme "x.rar" -> "x.r00" -> ... -> "x.r99" -> "x.s00".
std::string next_volume_name(const std::string& path, bool new_numbering);

// Volumes found so far, shared by the handle's walk and its decoder's walk,
// so a name the caller supplied for a volume is reused.
struct VolumeCache {
    std::vector<VolumePtr> volumes;
};

// Asked for the next volume (its expected name and its position in the
// set); `rejected` says that the file under that name is not the next volume
// of this set. Returns the volume to use, or null (missing).
using VolumeOpener = std::function<VolumePtr(const std::string& name, std::size_t index, bool rejected)>;

// Walk results beside the ERAR codes: 0 an entry, ERAR_END_ARCHIVE the end.
class Walker {
public:
    // Opens the first volume (an archive inside a self-extractor is found by
    // its signature in the first MiB) and reads its main header. ERAR code.
    int open(const std::string& path);
    // Walks from a first volume that is already open (a second walk).
    int open(VolumePtr first);

    // The password and keys encrypted headers and data are read with; set
    // before open.
    void set_keys(Keys* keys) noexcept { keys_ = keys; }

    std::uint32_t archive_flags() const noexcept { return archive_flags_; }
    int version() const noexcept { return version_; }  // 4 or 5
    bool solid() const noexcept { return (archive_flags_ & 0x0008) != 0; }
    const VolumePtr& first_volume() const noexcept { return first_; }
    // Where the archive starts in the first volume (after any self-extractor).
    std::uint64_t archive_start() const noexcept { return start_; }
    bool headers_encrypted() const noexcept { return header_key5_ || headers4_encrypted_; }
    // How the walk has ended (RAR_WALK_*: not yet, at the end-of-archive
    // record, cut short of it, or at the end of an archive too old to have
    // one).
    int walk_end() const noexcept;
    // Headers of a type this walk does not know, passed over with a sound
    // CRC (RAR 5): how many, and the first one's offset in its volume and
    // type. What they held (a file, for all the walk can tell) is not here.
    std::uint64_t unknown_headers() const noexcept { return unknown_headers_; }
    std::uint64_t first_unknown_offset() const noexcept { return first_unknown_offset_; }
    std::uint64_t first_unknown_type() const noexcept { return first_unknown_type_; }
    // Main archive headers met after a volume's own one, passed over with
    // a sound CRC (RAR 4 and 5): how many, and the first one's offset in its
    // volume. A writer puts one main header at the start of each volume;
    // another is damage, often a file header whose type byte changed.
    std::uint64_t repeated_main_headers() const noexcept { return repeated_main_headers_; }
    std::uint64_t first_repeated_main_offset() const noexcept { return first_repeated_main_offset_; }

    // The synthetic archive the decoder reads starts with this (signature
    // and a main header with nothing but the solid flag) and ends with
    // end_block().
    std::vector<std::uint8_t> prologue() const;
    std::vector<std::uint8_t> end_block() const;
    // The decoder's header of an encrypted entry whose plaintext holds
    // `packed` bytes.
    std::vector<std::uint8_t> finish_synthetic(const Entry& e, std::uint64_t packed) const;

    // The next entry (0), the end (ERAR_END_ARCHIVE) or an error; after the
    // end or an error every call gives the same result.
    int next(Entry& entry, const VolumeOpener& opener, VolumeCache& cache);

private:
    int next4(Entry& entry, const VolumeOpener& opener, VolumeCache& cache);
    int next5(Entry& entry, const VolumeOpener& opener, VolumeCache& cache);
    int read_main4(const VolumeFile& v, std::uint64_t& pos, bool first);
    int read_main5(const VolumeFile& v, std::uint64_t& pos, bool first, std::uint64_t expected_number);
    int go_to_next_volume(const VolumeOpener& opener, VolumeCache& cache);
    int use_header_crypt5(const std::vector<std::uint8_t>& body, std::size_t fields_at);
    const std::uint8_t* header_key5() const noexcept;
    // The result of reading an encrypted header, once the password is known
    // right or wrong.
    int after_decryption(int r) noexcept;

    VolumePtr first_;
    VolumePtr volume_;
    std::size_t volume_index_ = 0;
    std::uint64_t pos_ = 0;
    std::uint32_t archive_flags_ = 0;
    int version_ = 0;
    int final_ = 0;  // the sticky end or error
    bool checked_first_ = false;
    std::uint64_t entries_ = 0;
    std::uint64_t volume_number_ = 0;  // RAR 5: the number in the main header
    Keys* keys_ = nullptr;
    std::uint64_t start_ = 0;
    const Rar5Key* header_key5_ = nullptr;  // RAR 5 encrypted headers
    bool headers4_encrypted_ = false;       // RAR 4 encrypted headers
    // An encrypted header decrypted whole (its CRC, or the archive's check
    // value, matched): the password is right, and a later header that does
    // not decrypt is damage, never a wrong password.
    bool password_proven_ = false;
    bool met_end_record_ = false;
    // Something only RAR 2.9 or later writes was seen (a RAR 5 archive,
    // encrypted headers, a 2.9 entry, Unicode names, salts, extended times,
    // service headers): such a writer always ends with an end record.
    bool expects_end_record_ = false;
    // The last volume ended inside a block header (fewer bytes than any
    // header takes): cut, whatever the writer, even one that wrote no end
    // record.
    bool ended_in_header_ = false;
    std::uint64_t unknown_headers_ = 0;
    std::uint64_t first_unknown_offset_ = 0;
    std::uint64_t first_unknown_type_ = 0;
    std::uint64_t repeated_main_headers_ = 0;
    std::uint64_t first_repeated_main_offset_ = 0;

    // Counts a main header met after the volume's own one.
    void note_repeated_main(std::uint64_t offset) noexcept {
        if (repeated_main_headers_++ == 0) first_repeated_main_offset_ = offset;
    }
};

// CRC-32 of bytes, continuing `crc`.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t n) noexcept;

// Appends code point `c` to UTF-8 text; U+DC80..U+DCFF become their raw byte.
void append_utf8_raw(std::string& out, char32_t c);
// UTF-8 bytes to code points; a byte that is not part of valid UTF-8 becomes
// U+DC80 + byte.
std::u32string decode_utf8_raw(const std::uint8_t* p, std::size_t n);

}  // namespace varmo::rarlib
