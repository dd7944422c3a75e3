// zip_rewrite.cpp - see zip_rewrite.h.
#include "formats/zip/zip_rewrite.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <optional>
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

namespace varmo {
namespace {

using namespace zip;

// Raw copies go through one buffer of this size.
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;
// A data descriptor with 32-bit sizes, and the sizes from which it needs 64.
constexpr std::uint64_t kDescriptor32Limit = 0xFFFFFFFF;

ArchiveError output_error(IoError e) {
    if (is_cancelled_error(e)) return ArchiveError::cancelled();
    return ArchiveError::io(std::move(e));
}

ArchiveError cut_short(const char* text) { return ArchiveError::io(IoError::make(IoErrorKind::UnexpectedEof, text)); }

bool has_high_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The entry's extra fields without the Unicode path field, whose checksum
// names the old stored name: after a rename it would describe nothing.
std::vector<std::uint8_t> without_unicode_path(const std::vector<std::uint8_t>& extra) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (extra.size() - at >= kExtraHeaderSize) {
        const auto tag = static_cast<std::uint16_t>(extra[at] | (extra[at + 1] << 8));
        const auto size = static_cast<std::size_t>(extra[at + 2] | (extra[at + 3] << 8));
        const std::size_t end = std::min(extra.size(), at + kExtraHeaderSize + size);
        if (tag != kExtraUnicodePath) out.insert(out.end(), extra.begin() + static_cast<std::ptrdiff_t>(at),
                                                 extra.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    return out;
}

// The entry's name in the operations' notation (no leading '/').
std::string match_name(const ZipEntry& entry) { return edit_entry_path(entry.name); }

IoResult<void> put_descriptor(ZipWriterCore& writer, const ZipWriterEntry& e) {
    std::vector<std::uint8_t> d;
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(kDataDescriptorSignature, 4);
    put(e.crc32, 4);
    const int width = (e.compressed_size < kDescriptor32Limit && e.uncompressed_size < kDescriptor32Limit) ? 4 : 8;
    put(e.compressed_size, width);
    put(e.uncompressed_size, width);
    return writer.write_raw(d);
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

// One kept entry: local header, its data copied byte for byte, a
// descriptor when bit 3 stays, and its record for the directory.
Result<void> copy_kept_entry(const ZipRewrite& rw, const ZipEntry& old, std::vector<std::uint8_t>& buffer,
                             ReadWindow& window) {
    const auto head = window.view(old.local_header_offset, local::kSize);
    VARMO_TRY_ASSIGN(const std::uint64_t data_offset,
                     head ? parse_local_header(*head, old) : read_local_header(rw.source, old));
    ZipWriterEntry entry = clone_entry(old);

    if (auto renamed = apply_renames(match_name(old), rw.ops)) {
        entry.name = *renamed;
        if (old.is_dir) entry.name += '/';
        entry.utf8 = has_high_byte(entry.name);
        entry.flags = static_cast<std::uint16_t>(entry.utf8 ? (entry.flags | kFlagUtf8) : (entry.flags & ~kFlagUtf8));
        entry.extra = without_unicode_path(entry.extra);
    }
    // ZipCrypto's check byte is the DOS time's high byte only while bit 3 is
    // set; every other entry gets its real CRC and sizes in the header.
    const bool keep_descriptor = (old.flags & kFlagEncrypted) != 0 && (old.flags & kFlagDataDescriptor) != 0 &&
                                 old.method != kMethodWinZipAes;
    if (!keep_descriptor) entry.flags = static_cast<std::uint16_t>(entry.flags & ~kFlagDataDescriptor);

    entry.local_header_offset = rw.writer.position();
    if (auto r = rw.writer.write_local_header(entry, false); !r) return output_error(std::move(r).error());
    std::uint64_t copied = 0;
    if (const auto data = window.view(data_offset, entry.compressed_size)) {
        if (auto w = rw.writer.write_raw(*data); !w) return output_error(std::move(w).error());
        copied = entry.compressed_size;
    }
    while (copied < entry.compressed_size) {
        // One large entry can take seconds to copy: Ctrl-C is heard per piece.
        VARMO_TRY(wait_while_paused(rw.progress));
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry.compressed_size - copied));
        auto n = rw.source.read_at(data_offset + copied, std::span(buffer).first(want));
        if (!n && n.error().kind == IoErrorKind::Interrupted) continue;
        if (!n) return ArchiveError::io(std::move(n).error());
        if (*n == 0) return cut_short("unexpected end of archive");
        if (auto w = rw.writer.write_raw(std::span(buffer).first(*n)); !w) return output_error(std::move(w).error());
        copied += *n;
    }
    if (copied != entry.compressed_size) return cut_short("entry data is cut off");
    if (keep_descriptor) {
        if (auto r = put_descriptor(rw.writer, entry); !r) return output_error(std::move(r).error());
    }
    rw.writer.record_entry(std::move(entry));
    return {};
}

Result<void> write_new_input(const ZipRewrite& rw, const InputItem& item) {
    if (item.is_dir) {
        if (auto r = rw.writer.write_entry(zip_entry_header(item), {}); !r) return output_error(std::move(r).error());
        return {};
    }
    if (is_in_memory_zip_input(item)) {
        VARMO_TRY_ASSIGN(CompressedZipEntry done,
                         compress_zip_entry(item, rw.level, true, rw.password, rw.progress));
        if (auto r = rw.writer.write_entry(std::move(done.entry), done.data); !r)
            return output_error(std::move(r).error());
        return {};
    }
    // Never waits: the name may have come to stand for a FIFO since it was gathered.
    auto file = platform::open_input_file(to_long_path(item.source_path));
    if (!file) return ArchiveError::io(std::move(file).error());
    ProgressReader reader(std::move(file).value(), rw.progress, kLargeFileReadBuffer);
    const auto pool = static_cast<std::uint64_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
    const StreamedEntryOptions options{rw.level, true, rw.password, pool};
    return write_streamed_zip_entry(rw.writer, zip_entry_header(item), reader, options, rw.progress);
}

// A new input replaces the entry it is spelt exactly as: an NFD name and
// its NFC form are two names in an archive.
bool is_kept(const ZipRewrite& rw, const ZipEntry& entry) {
    return !is_removed_by_ops(match_name(entry), rw.ops) && rw.replaced.count(edit_entry_path(entry.stored_name)) == 0;
}

// New entries are encrypted with the password given; when kept entries are
// encrypted too, it must be theirs, or the archive would end up needing two.
// One kept entry answers: an AES one by its verifier, else the smallest
// ZipCrypto one with data, decrypted whole. Only a wrong password stops the
// edit; damage of the entry is no concern of a raw copy.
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
    ZipReadContext context(std::string(reinterpret_cast<const char*>(rw.password->data()), rw.password->size()),
                           rw.source, rw.catalog.entries);
    auto verified = verify_zip_password(context, *chosen);
    if (!verified && verified.error().is(ArchiveError::Kind::WrongPassword)) return verified;
    return {};
}

}  // namespace

Result<void> rewrite_zip_entries(const ZipRewrite& rw) {
    VARMO_TRY(check_password_of_kept_entries(rw));
    if (rw.catalog.comment) rw.writer.set_comment(*rw.catalog.comment);

    std::vector<std::uint8_t> buffer(kCopyBufferSize);
    ReadWindow window(rw.source);
    for (const ZipEntry& old : rw.catalog.entries) {
        VARMO_TRY(wait_while_paused(rw.progress));
        if (!is_kept(rw, old)) continue;
        VARMO_TRY(copy_kept_entry(rw, old, buffer, window));
    }
    for (const InputItem& item : rw.inputs) {
        VARMO_TRY(wait_while_paused(rw.progress));
        VARMO_TRY(write_new_input(rw, item));
    }
    return {};
}

}  // namespace varmo
