// password.cpp - the ZIP container reader (ZipCrypto, WinZip AES, the
// methods outside the streaming set) and the password search over it.
//
// The container reader builds its stream from the entry-decoding parts:
// packed data section, cipher, method decoder, EntryVerifier. It takes the
// sizes, CRC-32, flags and method from the central directory's record, so
// entries rebuilt from local headers read the same way, and it reads the
// data in place: nothing of an entry is copied into memory.
//
// The search keeps one lock around the working password and holds it only
// to copy or replace that value, never during a read or a callback.
#include "formats/zip/zip_password.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "formats/zip/zip_records.h"
#include "codecs/zip_aes.h"
#include "codecs/zip_crypto.h"
#include "names/codepage.h"
#include "formats/zip/zip_entry.h"

namespace varmo {
namespace {

// ---------------------------------------------------------------------------
// Format constants
// ---------------------------------------------------------------------------

inline constexpr std::uint16_t kZipMethodWinZipAes = 99;
// General-purpose flag bit 6: PKWARE strong encryption, which we cannot read.

// The 0x9901 field's data: vendor version, vendor id "AE", strength, method.
inline constexpr std::size_t kAesVendorVersionOffset = 0;
inline constexpr std::size_t kAesVendorIdOffset = 2;
inline constexpr std::size_t kAesStrengthOffset = 4;
inline constexpr std::uint16_t kAesVendorId = 0x4541;  // "AE" little-endian
inline constexpr std::uint16_t kAesVersionAe1 = 1;
inline constexpr std::uint16_t kAesVersionAe2 = 2;

// How many other entries may confirm a ZipCrypto candidate.
inline constexpr std::size_t kConfirmationEntries = 3;
inline constexpr std::size_t kDrainBufferSize = 8192;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

ZipContainerError container_error(ZipContainerError::Kind kind, std::string text = {}) {
    ZipContainerError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

ZipContainerError container_io(IoError io) {
    ZipContainerError e;
    e.kind = ZipContainerError::Kind::Io;
    e.io = std::move(io);
    return e;
}

ZipContainerError unsupported_compression(std::uint16_t method) {
    ZipContainerError e;
    e.kind = ZipContainerError::Kind::UnsupportedCompressionMethod;
    e.method = method;
    return e;
}

// A cipher or decoder failure while opening, in the container's terms.
ZipContainerError container_error_of(const ArchiveError& error) {
    switch (error.kind()) {
    case ArchiveError::Kind::WrongPassword:
        return container_error(ZipContainerError::Kind::InvalidPassword);
    case ArchiveError::Kind::Corrupt:
    case ArchiveError::Kind::Checksum:
        return container_error(ZipContainerError::Kind::InvalidArchive, error.text());
    case ArchiveError::Kind::UnsupportedMethod:
        return container_error(ZipContainerError::Kind::Unsupported, error.text());
    case ArchiveError::Kind::Io:
        return container_io(error.io_error());
    default:
        return container_io(IoError::make(IoErrorKind::Other, error.message()));
    }
}

bool container_decodes(std::uint16_t method) noexcept {
    switch (method) {
    case kZipMethodStored:
    case kZipMethodDeflate:
    case kZipMethodDeflate64:
    case kZipMethodBzip2:
    case kZipMethodLzma:
    case kZipMethodZstd:
    case kZipMethodXz:
    case kZipMethodPpmd:
        return true;
    default:
        return false;
    }
}

struct AesField {
    std::uint16_t version = 0;
    codecs::AesStrength strength = codecs::AesStrength::Aes256;
    std::uint16_t method = 0;
};

// The entry's 0x9901 field, walked over whole fields of the kept extra bytes.
Expected<AesField, ZipContainerError> find_aes_field(const ZipEntry& entry) {
    const zip::ByteView extra(entry.extra);
    std::size_t at = 0;
    while (extra.fits(at, zip::kExtraHeaderSize)) {
        const std::uint16_t tag = extra.u16(at);
        const std::size_t size = extra.u16(at + 2);
        const std::size_t data = at + zip::kExtraHeaderSize;
        if (!extra.fits(data, size)) break;
        if (tag == zip::kExtraWinZipAes) {
            if (size < zip::kWinZipAesMinData)
                return container_error(ZipContainerError::Kind::InvalidArchive, "bad WinZip AES extra field");
            const zip::ByteView field = extra.sub(data, size);
            AesField f;
            f.version = field.u16(kAesVendorVersionOffset);
            f.method = field.u16(zip::kWinZipAesMethodOffset);
            if (field.u16(kAesVendorIdOffset) != kAesVendorId ||
                (f.version != kAesVersionAe1 && f.version != kAesVersionAe2))
                return container_error(ZipContainerError::Kind::Unsupported,
                                       "unsupported WinZip AES extra field version");
            const auto strength = codecs::aes_strength_from_field(field.u8(kAesStrengthOffset));
            if (!strength)
                return container_error(ZipContainerError::Kind::Unsupported, "unsupported WinZip AES key strength");
            f.strength = *strength;
            return f;
        }
        at = data + size;
    }
    return container_error(ZipContainerError::Kind::InvalidArchive, "WinZip AES extra field missing");
}

// Reads a stream to its end and discards it.
Result<void> drain(Reader& reader) {
    std::array<std::uint8_t, kDrainBufferSize> buf;
    for (;;) {
        auto n = reader.read(buf);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return ArchiveError::from_io(std::move(n).error());
        }
        if (*n == 0) return {};
    }
}

std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_encrypted(const ZipEntry& entry) noexcept { return (entry.flags & zip::kFlagEncrypted) != 0; }

// The other encrypted entries with data that can confirm a candidate, the
// smallest first.
std::vector<const ZipEntry*> confirming_entries(const ZipReadContext& context, const ZipEntry& entry) {
    std::vector<const ZipEntry*> others;
    for (const ZipEntry& e : context.entries) {
        if (is_encrypted(e) && !e.is_dir && e.local_header_offset != entry.local_header_offset &&
            e.uncompressed_size != 0)
            others.push_back(&e);
    }
    std::stable_sort(others.begin(), others.end(), [](const ZipEntry* a, const ZipEntry* b) {
        return a->uncompressed_size < b->uncompressed_size;
    });
    if (others.size() > kConfirmationEntries) others.resize(kConfirmationEntries);
    return others;
}

// What the other encrypted entries say of a candidate that passed this
// entry's own check but not its data.
enum class Confirmation {
    Confirmed,  // one of them decoded whole and verified: the password is right
    Refuted,    // none decoded, and one's check rejected the candidate
    Unknown,    // none to ask, or they failed on their data too
};

// Decides between a wrong password and a damaged entry by trying the
// candidate on other encrypted entries.
Confirmation confirm_candidate(const ZipReadContext& context, const ZipEntry& entry, std::string_view candidate) {
    const ZipEntryCallback drain_callback = [](Reader& r) { return drain(r); };
    bool refuted = false;
    for (const ZipEntry* other : confirming_entries(context, entry)) {
        bool authenticated = false;
        auto r = read_entry_via_container_reader(context.source, *other, candidate, drain_callback, &authenticated);
        if (r || authenticated) return Confirmation::Confirmed;
        if (r.error().is(ArchiveError::Kind::WrongPassword)) refuted = true;
    }
    return refuted ? Confirmation::Refuted : Confirmation::Unknown;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors, context and candidates
// ---------------------------------------------------------------------------

ArchiveError container_error_to_archive_error(const ZipContainerError& error) {
    switch (error.kind) {
    case ZipContainerError::Kind::Io:
        return ArchiveError::io(error.io);
    case ZipContainerError::Kind::Unsupported:
        if (error.text == kPasswordRequiredText) return ArchiveError::password_required();
        return ArchiveError::unsupported_method(error.text);
    case ZipContainerError::Kind::FileNotFound:
        return ArchiveError::not_found("");
    case ZipContainerError::Kind::InvalidPassword:
        return ArchiveError::wrong_password();
    case ZipContainerError::Kind::InvalidArchive:
        return ArchiveError::corrupt(fmt::format("invalid Zip archive: {}", error.text));
    case ZipContainerError::Kind::UnsupportedCompressionMethod:
        return ArchiveError::corrupt(fmt::format("compression method not supported: {}", error.method));
    }
    return ArchiveError::other(error.text);
}

std::optional<std::string> ZipReadContext::working_password() const {
    std::lock_guard guard(lock_);
    return working_password_;
}

void ZipReadContext::set_working_password(std::string candidate) {
    std::lock_guard guard(lock_);
    working_password_ = std::move(candidate);
}

std::vector<std::string> zip_password_candidates(std::string_view password) {
    std::vector<std::string> out{std::string(password)};
    const bool non_ascii = std::any_of(password.begin(), password.end(),
                                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (non_ascii) {
        if (auto euc_kr = encode_euc_kr_strict(password)) out.push_back(std::move(*euc_kr));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The container reader
// ---------------------------------------------------------------------------

Result<std::pair<ZipWriterEntry, std::uint64_t>> clone_entry_with_data_offset(const SourceReader& source,
                                                                              const ZipEntry& entry) {
    VARMO_TRY_ASSIGN(std::uint64_t data_offset, read_local_header(source, entry));
    return std::pair{clone_entry(entry), data_offset};
}

ZipWriterEntry clone_entry(const ZipEntry& entry) {
    ZipWriterEntry w;
    w.modified = entry.modified;
    w.name = entry.raw_name;
    w.extra = entry.extra;
    w.compressed_size = entry.compressed_size;
    w.uncompressed_size = entry.uncompressed_size;
    w.dos_date = entry.dos_date;
    w.dos_time = entry.dos_time;
    w.crc32 = entry.crc32;
    w.external_attributes = entry.external_attributes;
    w.method = entry.method;
    w.flags = entry.flags;
    w.version_made_by = entry.version_made_by;
    w.utf8 = entry.utf8;
    return w;
}

Expected<std::unique_ptr<EntryVerifier>, ZipContainerError> open_container_entry(
    const SourceReader& source, const ZipEntry& entry, std::uint64_t data_offset,
    std::optional<std::span<const std::uint8_t>> password) {
    if ((entry.flags & zip::kFlagStrongEncryption) != 0 && is_encrypted(entry))
        return container_error(ZipContainerError::Kind::Unsupported, "strong encryption is not supported");
    const bool aes = entry.method == kZipMethodWinZipAes;
    std::optional<AesField> aes_field;
    if (aes) {
        auto f = find_aes_field(entry);
        if (!f) return std::move(f).error();
        aes_field = *f;
    }
    const std::uint16_t method = aes ? aes_field->method : entry.method;
    if (!container_decodes(method)) return unsupported_compression(method);

    const bool encrypted = is_encrypted(entry) || aes;
    if (encrypted && !password)
        return container_error(ZipContainerError::Kind::Unsupported, std::string(kPasswordRequiredText));

    // data_offset + compressed_size was checked against the source by the caller.
    std::unique_ptr<Reader> packed(
        make_buffered_section(source, data_offset, data_offset + entry.compressed_size, kEntrySectionBufferSize));

    codecs::ZipAesReader* cipher = nullptr;
    if (aes) {
        auto r = codecs::ZipAesReader::open(std::move(packed), *password, aes_field->strength);
        if (!r) return container_error_of(r.error());
        cipher = r->get();
        packed = std::move(*r);
    } else if (encrypted) {
        auto r = codecs::ZipCryptoReader::open(std::move(packed), *password,
                                               zip::zip_crypto_check_byte(entry.flags, entry.crc32, entry.dos_time));
        if (!r) return container_error_of(r.error());
        packed = std::move(*r);
    }

    auto decoder = make_entry_decoder(method, entry, std::move(packed));
    if (!decoder) {
        // A wrong ZipCrypto key that passed the one-byte check leaves garbage
        // where a decoder expects its header: damaged data for the password
        // confirmation to judge, not a method to refuse.
        if (encrypted && !aes && decoder.error().is(ArchiveError::Kind::UnsupportedMethod))
            return container_error(ZipContainerError::Kind::InvalidArchive, decoder.error().text());
        return container_error_of(decoder.error());
    }
    auto verifier =
        std::make_unique<EntryVerifier>(entry.name, std::move(*decoder), entry.uncompressed_size, entry.crc32);
    if (cipher != nullptr) {
        // AE-2 drops the CRC-32 (it would leak facts about the plaintext);
        // the authentication code is checked for both versions.
        // Without it only the decoder's own end tells a wrong declared size:
        // the data must end exactly there.
        if (aes_field->version == kAesVersionAe2) {
            verifier->skip_crc_check();
            verifier->require_exact_end();
        }
        verifier->set_end_check([cipher] { return cipher->finish(); });
    }
    return verifier;
}

namespace {

// Whether the entry is WinZip AES of vendor version 2, which stores no CRC-32.
bool is_ae2(const ZipEntry& entry) {
    if (entry.method != kZipMethodWinZipAes) return false;
    auto field = find_aes_field(entry);
    return field && field->version == kAesVersionAe2;
}

// An AE-2 entry has no CRC-32 to catch a wrong size in the central
// directory, so the local header (or its data descriptor) must give the
// same sizes. Sizes the local header leaves to a descriptor (flag bit 3,
// zeros) are taken from the descriptor when it carries its signature.
Result<void> check_ae2_sizes(const SourceReader& source, const ZipEntry& entry, std::uint64_t data_offset) {
    const auto disagree = [&] {
        return ArchiveError::corrupt(
            fmt::format("{}: the local header and the central directory give different sizes", entry.name));
    };
    const std::uint64_t header_length = data_offset - entry.local_header_offset;
    auto head = source.read_exact_at(entry.local_header_offset, header_length);
    if (!head) return ArchiveError::corrupt(fmt::format("{}: local header missing", entry.name));
    const zip::ByteView h(*head);
    const std::uint16_t flags = h.u16(zip::local::kFlags);
    std::uint64_t compressed = h.u32(zip::local::kCompressedSize);
    std::uint64_t uncompressed = h.u32(zip::local::kUncompressedSize);
    if (compressed == zip::kAllOnes32 || uncompressed == zip::kAllOnes32) {
        // A local Zip64 field holds both sizes, uncompressed first.
        const std::size_t extra_at = zip::local::kSize + h.u16(zip::local::kNameLength);
        const zip::ByteView extra = h.sub(extra_at, h.u16(zip::local::kExtraLength));
        bool found = false;
        for (std::size_t at = 0; extra.fits(at, zip::kExtraHeaderSize);) {
            const std::size_t size = extra.u16(at + 2);
            const std::size_t data = at + zip::kExtraHeaderSize;
            if (!extra.fits(data, size)) break;
            if (extra.u16(at) == zip::kExtraZip64 && size >= zip::kLocalZip64DataSize) {
                uncompressed = extra.u64(data);
                compressed = extra.u64(data + 8);
                found = true;
                break;
            }
            at = data + size;
        }
        if (!found) return disagree();
    }
    // With flag bit 3 a size may be left 0 for the descriptor (some writers
    // leave only the compressed one so); one that is given must agree.
    const bool deferred = (flags & zip::kFlagDataDescriptor) != 0;
    const auto agrees = [deferred](std::uint64_t local, std::uint64_t central) {
        return local == central || (deferred && local == 0);
    };
    if (!agrees(compressed, entry.compressed_size) || !agrees(uncompressed, entry.uncompressed_size))
        return disagree();
    if (!deferred) return {};
    // The descriptor: signature, CRC-32, then both sizes in 32 or 64 bits.
    constexpr std::size_t kSignedDescriptor = 4 + 4 + 16;
    const std::uint64_t at = data_offset + entry.compressed_size;
    if (at >= source.length()) return {};
    const std::uint64_t want = std::min<std::uint64_t>(kSignedDescriptor, source.length() - at);
    auto tail = source.read_exact_at(at, want);
    if (!tail) return {};
    const zip::ByteView d(*tail);
    if (d.size() < 16 || d.u32(0) != zip::kDataDescriptorSignature) return {};
    const bool narrow = d.u32(8) == entry.compressed_size && d.u32(12) == entry.uncompressed_size;
    const bool wide = d.fits(8, 16) && d.u64(8) == entry.compressed_size && d.u64(16) == entry.uncompressed_size;
    if (!narrow && !wide) return disagree();
    return {};
}

// The entry's data offset, checked to lie with all its data within the
// source, and for an AE-2 entry its sizes checked against the local header.
Result<std::uint64_t> checked_data_offset(const SourceReader& source, const ZipEntry& entry) {
    VARMO_TRY_ASSIGN(auto cloned, clone_entry_with_data_offset(source, entry));
    const std::uint64_t data_offset = cloned.second;
    // The window from the local header to the end of the data must lie
    // within the source (data_offset >= local_header_offset by construction).
    const std::uint64_t head = data_offset - entry.local_header_offset;
    const bool overflow = head > UINT64_MAX - entry.compressed_size ||
                          entry.local_header_offset > UINT64_MAX - (head + entry.compressed_size);
    if (overflow || entry.local_header_offset + head + entry.compressed_size > source.length())
        return ArchiveError::corrupt(fmt::format("{}: data is cut off", entry.name));
    if (is_ae2(entry)) VARMO_TRY(check_ae2_sizes(source, entry, data_offset));
    return data_offset;
}

// Opens only the entry's cipher with one password: AES reads salt and
// verifier, ZipCrypto its header and check byte.
Result<void> open_entry_cipher(const SourceReader& source, const ZipEntry& entry, std::uint64_t data_offset,
                               std::span<const std::uint8_t> password) {
    std::unique_ptr<Reader> packed(
        make_buffered_section(source, data_offset, data_offset + entry.compressed_size, kEntrySectionBufferSize));
    if (entry.method == kZipMethodWinZipAes) {
        auto field = find_aes_field(entry);
        if (!field) return container_error_to_archive_error(field.error());
        VARMO_TRY(codecs::ZipAesReader::open(std::move(packed), password, field->strength));
        return {};
    }
    VARMO_TRY(codecs::ZipCryptoReader::open(std::move(packed), password,
                                            zip::zip_crypto_check_byte(entry.flags, entry.crc32, entry.dos_time)));
    return {};
}

}  // namespace

Result<void> read_entry_via_container_reader(const SourceReader& source, const ZipEntry& entry,
                                             std::optional<std::string_view> password,
                                             const ZipEntryCallback& callback, bool* authenticated) {
    if (authenticated != nullptr) *authenticated = false;
    VARMO_TRY_ASSIGN(const std::uint64_t data_offset, checked_data_offset(source, entry));

    std::optional<std::span<const std::uint8_t>> key;
    if (password) key = bytes_of(*password);
    auto stream = open_container_entry(source, entry, data_offset, key);
    if (!stream) return container_error_to_archive_error(stream.error());
    auto r = callback(**stream);
    if (authenticated != nullptr) *authenticated = entry.aes && (*stream)->end_check_passed();
    return r;
}

// ---------------------------------------------------------------------------
// The password search
// ---------------------------------------------------------------------------

Result<void> read_entry_with_password(ZipReadContext& context, const ZipEntry& entry,
                                      const ZipEntryCallback& callback) {
    if (!is_encrypted(entry)) return read_entry_via_container_reader(context.source, entry, std::nullopt, callback);
    if (!context.password) return ArchiveError::password_required();
    // Damage found before any key is used (a missing local header, data cut
    // off, sizes that disagree) is damage whatever the password.
    VARMO_TRY(checked_data_offset(context.source, entry));

    // The working password decoded a whole entry: it is proven, so this
    // entry's failures are its own.
    if (auto working = context.working_password())
        return read_entry_via_container_reader(context.source, entry, *working, callback);

    // A candidate that passed this entry's check (the AES verifier, the
    // ZipCrypto check byte) but not its data, with nothing to confirm or
    // refute it: the data may be damaged as well as the password wrong.
    bool unproven = false;
    for (std::string& candidate : zip_password_candidates(*context.password)) {
        bool authenticated = false;
        auto r = read_entry_via_container_reader(context.source, entry, candidate, callback, &authenticated);
        if (r && !entry.aes && entry.uncompressed_size == 0) {
            // An empty ZipCrypto entry has only its check byte to prove the
            // key, which one wrong key in 256 passes: another entry must
            // confirm the candidate before it is remembered. With none to
            // ask, the empty entry is all the candidate opened.
            switch (confirm_candidate(context, entry, candidate)) {
            case Confirmation::Confirmed:
                context.set_working_password(std::move(candidate));
                return r;
            case Confirmation::Refuted:
                continue;
            case Confirmation::Unknown:
                if (confirming_entries(context, entry).empty()) return r;
                unproven = true;
                continue;
            }
        }
        if (r) {
            context.set_working_password(std::move(candidate));
            return r;
        }
        const ArchiveError& error = r.error();
        if (error.is(ArchiveError::Kind::WrongPassword)) continue;
        if (error.is(ArchiveError::Kind::Corrupt) || error.is(ArchiveError::Kind::Checksum)) {
            // An authentication code that matched proves the key: what failed
            // after it (a size) is this entry's damage.
            if (authenticated) {
                context.set_working_password(std::move(candidate));
                return r;
            }
            // Another entry that decodes whole with the candidate proves it;
            // this entry is then damaged. Of the two checks, only the AES
            // verifier (1 wrong key in 65536 passes it) outweighs another
            // entry's refusal; the check byte does not.
            const Confirmation said = confirm_candidate(context, entry, candidate);
            if (said == Confirmation::Confirmed) {
                context.set_working_password(std::move(candidate));
                return r;
            }
            if (said == Confirmation::Unknown || entry.aes) unproven = true;
            continue;
        }
        return r;
    }
    if (unproven) return ArchiveError::wrong_password_or_damage();
    return ArchiveError::wrong_password();
}

Result<void> verify_zip_password(ZipReadContext& context, const ZipEntry& entry) {
    if (!context.password) return ArchiveError::password_required();
    const bool aes = entry.method == kZipMethodWinZipAes;
    if (!aes && container_decodes(entry.method)) {
        const ZipEntryCallback drain_callback = [](Reader& r) { return drain(r); };
        return read_entry_with_password(context, entry, drain_callback);
    }
    VARMO_TRY_ASSIGN(const std::uint64_t data_offset, checked_data_offset(context.source, entry));
    for (std::string& candidate : zip_password_candidates(*context.password)) {
        auto r = open_entry_cipher(context.source, entry, data_offset, bytes_of(candidate));
        if (r) {
            context.set_working_password(std::move(candidate));
            return {};
        }
        if (!r.error().is(ArchiveError::Kind::WrongPassword)) return r;
    }
    return ArchiveError::wrong_password();
}

}  // namespace varmo
