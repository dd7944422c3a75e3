// zip_rewrite.cpp - see zip_rewrite.h.
#include "formats/zip/zip_rewrite.h"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "write/edit_ops.h"
#include "write/progress_reader.h"
#include "formats/zip/zip_create.h"
#include "formats/zip/zip_entry.h"
#include "formats/zip/zip_entry_writer.h"
#include "formats/zip/zip_password.h"
#include "formats/zip/zip_records.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/text.h"
#include "varmo/temporaries.h"

namespace varmo {
namespace {

using namespace zip;

// Raw copies go through one buffer of this size.
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;
// A data descriptor with 32-bit sizes, and the sizes from which it needs 64.
constexpr std::uint64_t kDescriptor32Limit = 0xFFFFFFFF;
// "Version needed": the ZIP version in the low byte, a host in the high one.
constexpr std::uint16_t kVersionNumberMask = 0x00FF;

ArchiveError output_error(IoError e) {
    if (is_cancelled_error(e)) return ArchiveError::cancelled();
    return ArchiveError::io(std::move(e));
}

ArchiveError cut_short(const char* text) { return ArchiveError::io(IoError::make(IoErrorKind::UnexpectedEof, text)); }

bool has_high_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The entry's name in the operations' notation (no leading '/').
std::string match_name(const ZipEntry& entry) { return edit_entry_path(entry.name); }

using Bytes = std::vector<std::uint8_t>;

void set16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    set16(b, at, static_cast<std::uint16_t>(v));
    set16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

void set64(Bytes& b, std::size_t at, std::uint64_t v) {
    set32(b, at, static_cast<std::uint32_t>(v));
    set32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// Where a header keeps what a rename touches.
struct HeaderLayout {
    std::size_t fixed;  // the fixed part; the name follows, then the extra fields
    std::size_t flags;
    std::size_t name_length;
    std::size_t extra_length;
};
constexpr HeaderLayout kLocalLayout{local::kSize, local::kFlags, local::kNameLength, local::kExtraLength};
constexpr HeaderLayout kCentralLayout{central::kSize, central::kFlags, central::kNameLength, central::kExtraLength};

// A header under a new name: the name and its length change, and so does
// what speaks of the name. A Unicode path field goes (its checksum and text
// name the old name); the UTF-8 flag is set when the new name needs it, and
// a flag already set stays (ASCII is UTF-8 too). The other extra fields and
// a central header's comment stay as they were.
Result<Bytes> renamed_header(std::span<const std::uint8_t> header, const HeaderLayout& at, std::string_view name) {
    if (name.size() > kAllOnes16) return ArchiveError::other(fmt::format("{}: name too long for ZIP", name));
    const ByteView h(header);
    const std::size_t extra_start = at.fixed + h.u16(at.name_length);
    const std::size_t extra_end = extra_start + h.u16(at.extra_length);
    Bytes out(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(at.fixed));
    out.insert(out.end(), name.begin(), name.end());
    std::size_t pos = extra_start;
    while (pos + kExtraHeaderSize <= extra_end) {
        const std::size_t end = std::min(extra_end, pos + kExtraHeaderSize + h.u16(pos + 2));
        if (h.u16(pos) != kExtraUnicodePath)
            out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(pos),
                       header.begin() + static_cast<std::ptrdiff_t>(end));
        pos = end;
    }
    // Stray bytes too short for a field stay where they were.
    out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(pos),
               header.begin() + static_cast<std::ptrdiff_t>(extra_end));
    const std::size_t extra_length = out.size() - at.fixed - name.size();
    out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(extra_end), header.end());
    set16(out, at.name_length, static_cast<std::uint16_t>(name.size()));
    set16(out, at.extra_length, static_cast<std::uint16_t>(extra_length));
    if (has_high_byte(name)) set16(out, at.flags, static_cast<std::uint16_t>(h.u16(at.flags) | kFlagUtf8));
    return out;
}

// The data descriptor behind a kept entry's data, as the old archive holds
// it: with or without its signature, with 32- or 64-bit sizes, told apart
// by the CRC-32 and sizes of the directory. Nothing when none fits.
std::optional<Bytes> find_descriptor(std::span<const std::uint8_t> bytes, const ZipEntry& e) {
    const ByteView d(bytes);
    struct Form {
        bool signature;
        std::size_t width;  // of each size
    };
    for (const Form f : {Form{true, 8}, Form{true, 4}, Form{false, 8}, Form{false, 4}}) {
        const std::size_t crc_at = f.signature ? 4 : 0;
        const std::size_t size = crc_at + 4 + 2 * f.width;
        const auto value = [&](std::size_t at) { return f.width == 8 ? d.u64(at) : d.u32(at); };
        if (!d.fits(0, size) || (f.signature && d.u32(0) != kDataDescriptorSignature) || d.u32(crc_at) != e.crc32 ||
            value(crc_at + 4) != e.compressed_size || value(crc_at + 4 + f.width) != e.uncompressed_size)
            continue;
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return std::nullopt;
}

// A descriptor for an entry whose own could not be found: signature, CRC-32
// and sizes, 64-bit only when a size needs it.
Bytes new_descriptor(const ZipEntry& e) {
    Bytes d;
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(kDataDescriptorSignature, 4);
    put(e.crc32, 4);
    const int width = (e.compressed_size < kDescriptor32Limit && e.uncompressed_size < kDescriptor32Limit) ? 4 : 8;
    put(e.compressed_size, width);
    put(e.uncompressed_size, width);
    return d;
}

// The old archive read ahead in pieces of kCopyBufferSize: kept entries lie
// one after another, so most small entries' headers and data come from one
// read instead of two system calls each.
class ReadWindow {
public:
    explicit ReadWindow(const SourceReader& source) : source_(source), bytes_(kCopyBufferSize) {}

    // The bytes at [offset, offset + length), when they fit one window and
    // the archive holds them; nothing otherwise (the caller reads directly).
    std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset, std::uint64_t length) {
        if (length > bytes_.size()) return std::nullopt;
        if (offset < start_ || offset - start_ > filled_ || filled_ - (offset - start_) < length) {
            start_ = offset;
            filled_ = 0;
            while (filled_ < bytes_.size()) {
                auto n = source_.read_at(offset + filled_, std::span(bytes_).subspan(filled_));
                if (!n && n.error().kind == IoErrorKind::Interrupted) continue;
                if (!n || *n == 0) break;
                filled_ += *n;
            }
            if (filled_ < length) return std::nullopt;
        }
        return std::span<const std::uint8_t>(bytes_).subspan(static_cast<std::size_t>(offset - start_),
                                                            static_cast<std::size_t>(length));
    }

private:
    const SourceReader& source_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// The bytes at [offset, offset + length) of the old archive: through the
// window when they fit it, else read directly.
Result<Bytes> read_old_bytes(ReadWindow& window, const SourceReader& source, std::uint64_t offset,
                             std::uint64_t length) {
    if (const auto v = window.view(offset, length)) return Bytes(v->begin(), v->end());
    auto bytes = source.read_exact_at(offset, length);
    if (!bytes) return cut_short("unexpected end of archive");
    return std::move(bytes).value();
}

// The old archive read in two places at once: the entries' headers and
// data, and the central directory.
struct OldArchive {
    explicit OldArchive(const SourceReader& source) : entries(source), directory(source) {}
    ReadWindow entries;
    ReadWindow directory;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kCopyBufferSize);
};

// One kept entry, as the old archive holds it: its local header, its data,
// its data descriptor and its central header are copied as they are; only
// the offset in the central header changes (and a rename changes the name
// in both headers).
Result<void> copy_kept_entry(const ZipRewrite& rw, const ZipEntry& old, OldArchive& from) {
    // A directory rebuilt from local headers has no central headers to copy.
    if (old.central_header_size == 0)
        return ArchiveError::corrupt("the archive is incomplete; repair it before editing");
    const auto head = from.entries.view(old.local_header_offset, local::kSize);
    VARMO_TRY_ASSIGN(const std::uint64_t data_offset,
                     head ? parse_local_header(*head, old) : read_local_header(rw.source, old));
    VARMO_TRY_ASSIGN(Bytes local_header, read_old_bytes(from.entries, rw.source, old.local_header_offset,
                                                        data_offset - old.local_header_offset));
    VARMO_TRY_ASSIGN(Bytes central, read_old_bytes(from.directory, rw.source, old.central_header_offset,
                                                   old.central_header_size));
    if (ByteView(central).u32(0) != kCentralHeaderSignature)
        return ArchiveError::corrupt(fmt::format("{}: bad central header", old.name));

    ZipWriterEntry entry = clone_entry(old);
    if (auto renamed = apply_renames(match_name(old), rw.ops)) {
        entry.name = *renamed;
        if (old.is_dir) entry.name += '/';
        VARMO_TRY_ASSIGN(local_header, renamed_header(local_header, kLocalLayout, entry.name));
        VARMO_TRY_ASSIGN(central, renamed_header(central, kCentralLayout, entry.name));
        entry.flags = ByteView(central).u16(central::kFlags);
        entry.utf8 = has_high_byte(entry.name);
    }
    entry.local_header_offset = rw.writer.position();
    VARMO_TRY_ASSIGN(entry.central_record, zip_central_record_at(central, entry.local_header_offset, old.name));
    entry.extra = {};  // the copied record holds them: no second copy per entry until the directory is out

    if (auto r = rw.writer.write_raw(local_header); !r) return output_error(std::move(r).error());
    std::uint64_t copied = 0;
    if (const auto data = from.entries.view(data_offset, entry.compressed_size)) {
        if (auto w = rw.writer.write_raw(*data); !w) return output_error(std::move(w).error());
        copied = entry.compressed_size;
    }
    while (copied < entry.compressed_size) {
        // One large entry can take seconds to copy: Ctrl-C is heard per piece.
        VARMO_TRY(wait_while_paused(rw.progress));
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(from.buffer.size(), entry.compressed_size - copied));
        auto n = rw.source.read_at(data_offset + copied, std::span(from.buffer).first(want));
        if (!n && n.error().kind == IoErrorKind::Interrupted) continue;
        if (!n) return ArchiveError::io(std::move(n).error());
        if (*n == 0) return cut_short("unexpected end of archive");
        if (auto w = rw.writer.write_raw(std::span(from.buffer).first(*n)); !w)
            return output_error(std::move(w).error());
        copied += *n;
    }
    if (copied != entry.compressed_size) return cut_short("entry data is cut off");
    if ((ByteView(local_header).u16(local::kFlags) & kFlagDataDescriptor) != 0) {
        // A descriptor that cannot be found (damaged) is written anew.
        const std::uint64_t at = data_offset + entry.compressed_size;
        const std::uint64_t left = at < rw.source.length() ? rw.source.length() - at : 0;
        const auto tail = from.entries.view(at, std::min<std::uint64_t>(left, kDataDescriptorSize));
        const Bytes descriptor = tail ? find_descriptor(*tail, old).value_or(new_descriptor(old)) : new_descriptor(old);
        if (auto w = rw.writer.write_raw(descriptor); !w) return output_error(std::move(w).error());
    }
    rw.writer.record_entry(std::move(entry));
    return {};
}

// Whether the new input was written: a file that cannot be opened or read
// whole is left out (named in `skipped`) and false returned.
Result<bool> write_new_input(const ZipRewrite& rw, const InputItem& item) {
    if (item.is_dir) {
        if (auto r = rw.writer.write_entry(zip_entry_header(item), {}); !r) return output_error(std::move(r).error());
        return true;
    }
    const auto shown = [&] { return platform::lossy_utf8(strip_verbatim_prefix(item.source_path).native()); };
    if (is_in_memory_zip_input(item)) {
        auto compressed = compress_zip_entry(item, rw.level, true, rw.password, rw.progress);
        if (!compressed && rw.skipped != nullptr && !compressed.error().is_fatal()) {
            // Read whole before anything is written: left out, and said.
            rw.skipped->push_back(Issue::from_error(shown(), compressed.error()));
            return false;
        }
        VARMO_TRY_ASSIGN(CompressedZipEntry done, std::move(compressed));
        if (auto r = rw.writer.write_entry(std::move(done.entry), done.data); !r)
            return output_error(std::move(r).error());
        return true;
    }
    // Never waits: the name may have come to stand for a FIFO since it was gathered.
    auto file = platform::open_input_file(to_long_path(item.source_path));
    if (!file && rw.skipped != nullptr) {
        const IoError& e = file.error();
        // Only the kind decides the code; the message is the system's text.
        const ArchiveError by_kind = ArchiveError::io(IoError::make(e.kind, e.text));
        rw.skipped->push_back(Issue{shown(), std::string(by_kind.code()), e.text});
        return false;
    }
    if (!file) return ArchiveError::io(std::move(file).error());
    ProgressReader reader(std::move(file).value(), rw.progress, kLargeFileReadBuffer);
    const auto pool = static_cast<std::uint64_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    const StreamedEntryOptions options{rw.level, true, rw.password, pool};
    VARMO_TRY(write_streamed_zip_entry(rw.writer, zip_entry_header(item), reader, options, rw.progress));
    return true;
}

// A new input replaces the entry it is spelt exactly as: an NFD name and
// its NFC form are two names in an archive.
bool is_kept(const ZipRewrite& rw, const ZipEntry& entry) {
    return !is_removed_by_ops(match_name(entry), rw.ops) && rw.replaced.count(edit_entry_path(entry.stored_name)) == 0;
}

// Whether the password given is that of an encrypted entry: only a wrong
// password stops the edit; damage of the entry is no concern of a raw copy.
Result<void> check_password_of(const ZipRewrite& rw, const ZipEntry& entry) {
    if (!rw.password || (entry.flags & kFlagEncrypted) == 0 || entry.is_dir) return {};
    ZipReadContext context(std::string(reinterpret_cast<const char*>(rw.password->data()), rw.password->size()),
                           rw.source, rw.catalog.entries);
    auto verified = verify_zip_password(context, entry);
    if (!verified && verified.error().is(ArchiveError::Kind::WrongPassword)) return verified;
    return {};
}

// New entries are encrypted with the password given; when kept entries are
// encrypted too, it must be theirs, or the archive would end up needing two.
// One kept entry answers: an AES one by its verifier, else the smallest
// ZipCrypto one with data, decrypted whole.
Result<void> check_password_of_kept_entries(const ZipRewrite& rw) {
    if (!rw.password) return {};
    const ZipEntry* chosen = nullptr;
    const auto better = [](const ZipEntry& a, const ZipEntry& b) {
        const bool a_aes = a.method == kMethodWinZipAes, b_aes = b.method == kMethodWinZipAes;
        if (a_aes != b_aes) return a_aes;
        if ((a.uncompressed_size == 0) != (b.uncompressed_size == 0)) return a.uncompressed_size != 0;
        return a.compressed_size < b.compressed_size;
    };
    for (const ZipEntry& e : rw.catalog.entries) {
        if ((e.flags & kFlagEncrypted) == 0 || e.is_dir || !is_kept(rw, e)) continue;
        if (chosen == nullptr || better(e, *chosen)) chosen = &e;
    }
    if (chosen == nullptr) return {};
    return check_password_of(rw, *chosen);
}

}  // namespace

Result<std::vector<std::uint8_t>> zip_central_record_at(std::span<const std::uint8_t> record, std::uint64_t offset,
                                                        std::string_view name) {
    Bytes h(record.begin(), record.end());
    const ByteView v(record);
    const std::size_t extra_start = central::kSize + v.u16(central::kNameLength);
    const std::size_t extra_end = extra_start + v.u16(central::kExtraLength);
    // The Zip64 field holds, in this order, the values whose own fields are
    // all ones: uncompressed size, compressed size, offset, disk.
    std::size_t slot = 0;
    if (v.u32(central::kUncompressedSize) == kAllOnes32) slot += 8;
    if (v.u32(central::kCompressedSize) == kAllOnes32) slot += 8;
    std::optional<std::size_t> zip64;
    for (std::size_t at = extra_start; at + kExtraHeaderSize <= extra_end; at += kExtraHeaderSize + v.u16(at + 2)) {
        if (v.u16(at) == kExtraZip64 && at + kExtraHeaderSize + v.u16(at + 2) <= extra_end) {
            zip64 = at;
            break;
        }
    }
    const std::size_t zip64_data = zip64 ? v.u16(*zip64 + 2) : 0;
    if (v.u32(central::kLocalHeaderOffset) == kAllOnes32 && zip64 && zip64_data >= slot + 8) {
        set64(h, *zip64 + kExtraHeaderSize + slot, offset);
        return h;
    }
    if (offset < kZip64Threshold) {
        set32(h, central::kLocalHeaderOffset, static_cast<std::uint32_t>(offset));
        return h;
    }
    // The offset needs 64 bits and has no place yet: the Zip64 field gets
    // one after the sizes it holds, or is made in front of the others.
    if (zip64 && zip64_data < slot) return ArchiveError::corrupt(fmt::format("{}: bad Zip64 extra field", name));
    Bytes added(zip64 ? 0 : kExtraHeaderSize);
    if (!zip64) {
        set16(added, 0, kExtraZip64);
        set16(added, 2, 8);
    }
    added.resize(added.size() + 8);
    set64(added, added.size() - 8, offset);
    const std::size_t extra_length = extra_end - extra_start + added.size();
    if (extra_length > kAllOnes16) return ArchiveError::other(fmt::format("{}: no room for a Zip64 field", name));
    const std::size_t insert_at = zip64 ? *zip64 + kExtraHeaderSize + slot : extra_start;
    h.insert(h.begin() + static_cast<std::ptrdiff_t>(insert_at), added.begin(), added.end());
    if (zip64) set16(h, *zip64 + 2, static_cast<std::uint16_t>(zip64_data + 8));
    set16(h, central::kExtraLength, static_cast<std::uint16_t>(extra_length));
    set32(h, central::kLocalHeaderOffset, kAllOnes32);
    const std::uint16_t needed = v.u16(central::kVersionNeeded);
    if ((needed & kVersionNumberMask) < kVersionZip64)
        set16(h, central::kVersionNeeded, static_cast<std::uint16_t>((needed & ~kVersionNumberMask) | kVersionZip64));
    return h;
}

Result<void> rewrite_zip_entries(const ZipRewrite& rw) {
    VARMO_TRY(check_password_of_kept_entries(rw));
    if (rw.catalog.comment) rw.writer.set_comment(*rw.catalog.comment);

    OldArchive from(rw.source);
    for (const ZipEntry& old : rw.catalog.entries) {
        VARMO_TRY(wait_while_paused(rw.progress));
        if (!is_kept(rw, old)) continue;
        VARMO_TRY(copy_kept_entry(rw, old, from));
        press_point("zip-copy");
    }
    std::set<std::string> left_out;  // names of new files that could not be read
    for (const InputItem& item : rw.inputs) {
        VARMO_TRY(wait_while_paused(rw.progress));
        VARMO_TRY_ASSIGN(const bool written, write_new_input(rw, item));
        if (!written) left_out.insert(item.archive_name);
    }
    if (left_out.empty()) return {};
    // A file left out replaces nothing: the entries it would have taken the
    // place of are copied after all, behind the new ones.
    std::set<std::string> names;
    for (const ZipWriterEntry& e : rw.writer.entries()) names.insert(edit_entry_path(e.name));
    for (const ZipEntry& old : rw.catalog.entries) {
        if (is_kept(rw, old) || is_removed_by_ops(match_name(old), rw.ops) ||
            left_out.count(edit_entry_path(old.stored_name)) == 0)
            continue;
        VARMO_TRY(wait_while_paused(rw.progress));
        const std::string name = apply_renames(match_name(old), rw.ops).value_or(match_name(old));
        if (!names.insert(name).second) return ArchiveError::other(fmt::format("an entry named {} already exists", name));
        VARMO_TRY(check_password_of(rw, old));
        VARMO_TRY(copy_kept_entry(rw, old, from));
    }
    return {};
}

}  // namespace varmo
