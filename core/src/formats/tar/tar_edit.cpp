// tar_edit.cpp - copying the entries an edit keeps (see tar_edit.h).
//
// The old archive is read once, in order, with the reader's tap on: the
// bytes of each entry's records and header land in a small buffer until the
// entry is known, then go to the new archive as they are (or with new name
// fields), and its data and padding are copied straight through. A plain
// TAR skips the entries it drops by seeking.
#include "formats/tar/tar_edit.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <charconv>

#include "formats/stream/stream_branch.h"
#include "formats/tar/tar_names.h"
#include "formats/tar/tar_reader.h"
#include "formats/tar/tar_records.h"
#include "formats/tar/tar_walk.h"
#include "extract/planning.h"
#include "names/codepage.h"
#include "varmo/platform/naming.h"
#include "varmo/platform/text.h"
#include "varmo/source.h"

namespace varmo {
namespace {

using namespace tar_layout;

// The ustar name prefix; only POSIX headers have it (GNU headers keep
// other fields there).
constexpr Field kPrefix{345, 155};
constexpr std::string_view kPaxPathKey = "path";
constexpr std::string_view kPaxSparseNameKey = "GNU.sparse.name";
// Says the path bytes are in no known character set; the new name is UTF-8.
constexpr std::string_view kPaxCharsetKey = "hdrcharset";

ArchiveError error_of(IoError e) {
    if (is_cancelled_error(e)) return ArchiveError::cancelled();
    return ArchiveError::from_io(std::move(e));
}

// Forwards to the new archive's stream; a pause holds it and a cancellation
// stops it between pieces. While `counting`, the bytes are done bytes.
class CopySink final : public Writer {
public:
    CopySink(Writer& out, ProgressContext& progress) : out_(out), progress_(progress) {}

    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        if (!wait_while_paused(progress_)) return cancelled_io_error();
        VARMO_TRY(out_.write_all(buf));
        if (counting) progress_.add_done_bytes(buf.size());
        return buf.size();
    }

    bool counting = false;

private:
    Writer& out_;
    ProgressContext& progress_;
};

// The decoded stream of a compressed TAR, given up once the operation is
// cancelled: a walk over it reads through every entry's data.
class CancellableReader final : public Reader {
public:
    CancellableReader(std::unique_ptr<Reader> inner, const ProgressContext& progress)
        : inner_(std::move(inner)), progress_(progress) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (!wait_while_paused(progress_)) return cancelled_io_error();
        return inner_->read(buf);
    }

private:
    std::unique_ptr<Reader> inner_;
    const ProgressContext& progress_;
};

// The reader of tar::open_tar_walk, cancellable.
Result<TarReader> open_walk(const DetectedArchive& archive, const ProgressContext& progress) {
    if (archive.format == ArchiveFormat::Tar) return tar::open_tar_walk(archive);
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> decoded, open_stream_decoder(archive.format, std::move(source)));
    TarReaderOptions options;
    options.skip_zero_blocks = true;
    return TarReader(std::make_unique<CancellableReader>(std::move(decoded), progress), options);
}

// A concatenated archive has zero blocks between its parts; they stay out.
std::span<const std::uint8_t> without_zero_blocks(std::span<const std::uint8_t> head) {
    while (head.size() >= kBlockSize &&
           std::all_of(head.begin(), head.begin() + kBlockSize, [](std::uint8_t b) { return b == 0; }))
        head = head.subspan(kBlockSize);
    return head;
}

// The header block of a renamed entry: the new name in the name field (the
// prefix cleared), every other field as it was.
TarBlock renamed_header(std::span<const std::uint8_t> stored, std::string_view name, bool posix) {
    TarBlock block;
    std::copy_n(stored.begin(), block.size(), block.begin());
    std::fill_n(block.begin() + kName.offset, kName.length, std::uint8_t{0});
    const std::string_view cut = tar_cut_at_character(name, kName.length);
    std::memcpy(block.data() + kName.offset, cut.data(), cut.size());
    if (posix) std::fill_n(block.begin() + kPrefix.offset, kPrefix.length, std::uint8_t{0});
    return block;
}

Result<void> write_renamed(TarHeaderWriter& tar, CopySink& sink, const TarEntry& entry,
                           std::span<const std::uint8_t> header_and_rest, std::string_view new_name) {
    if (header_and_rest.size() < kBlockSize) return ArchiveError::corrupt("a TAR header could not be read again");
    const std::string name = entry.is_directory() ? std::string(new_name) + "/" : std::string(new_name);
    const auto io = [](IoResult<void> r) -> Result<void> {
        if (!r) return error_of(std::move(r).error());
        return {};
    };
    bool sparse_name = false;
    const std::string records = tar_renamed_pax_records(entry.pax_records, name, sparse_name);
    if (!records.empty()) VARMO_TRY(io(tar.append_pax_records(records)));
    const std::span<const std::uint8_t> stored = header_and_rest.first(kBlockSize);
    TarBlock block;
    std::copy_n(stored.begin(), block.size(), block.begin());
    if (!sparse_name) {
        // A sparse entry's header holds a stand-in name; its real one is the
        // record's.
        const bool posix = std::equal(kPosixMagic.begin(), kPosixMagic.end(), stored.begin() + kMagic.offset);
        if (!posix) VARMO_TRY(io(tar.append_long_name(name)));
        block = renamed_header(stored, name, posix);
    }
    tar_set_checksum(block);
    VARMO_TRY(io(tar.append_block(block)));
    // What follows the header before the data: a GNU sparse map.
    return io(sink.write_all(header_and_rest.subspan(kBlockSize)));
}

// The entry as the edit's operations name it (see TarPassEntry).
TarPassEntry pass_entry(TarNameContext& names, const TarEntry& e, const platform::NamingRules& rules) {
    TarPassEntry pass;
    pass.shown = decode_tar_entry_name(names, e.path, e.path_is_utf8);
    const NameEncoding encoding = tar_name_encoding(names, e.path, e.path_is_utf8);
    const std::string stored = decode_name_bytes_as_stored(e.path, encoding.is_utf8(), encoding);
    if (auto exact = exact_entry_path(pass.shown, stored, e.is_directory(), rules)) {
        pass.name = std::move(*exact);
    } else {
        pass.refusal = exact.error() == ExactPathRefusal::Unsafe ? TarPassEntry::Refusal::Unsafe
                                                                 : TarPassEntry::Refusal::Changed;
    }
    // A message must name an entry the user can find in a listing.
    if (pass.shown.empty()) pass.shown = stored.empty() ? platform::lossy_utf8(e.path) : stored;
    pass.damage = tar::folder_data_damage(e, pass.shown);
    if (!pass.damage) pass.damage = tar::continuation_damage(e, pass.shown);
    pass.is_dir = e.is_directory();
    pass.is_link = e.is_link();
    pass.no_file = !e.is_file() && !e.is_directory() && !e.is_link();
    return pass;
}

}  // namespace

std::string tar_renamed_pax_records(std::string_view records, std::string_view name, bool& sparse_name) {
    sparse_name = false;
    std::string out;
    std::string_view rest = records;
    while (!rest.empty()) {
        // "<len> <key>=<value>\n", <len> counting the whole record.
        const std::size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) break;
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + blank, length);
        if (ec != std::errc{} || end != rest.data() + blank || length <= blank + 2 || length > rest.size()) break;
        const std::string_view record = rest.substr(0, length);
        rest.remove_prefix(length);
        if (record.back() != '\n') break;
        const std::string_view body = record.substr(blank + 1, length - blank - 2);
        const std::size_t equals = body.find('=');
        if (equals == std::string_view::npos) break;
        const std::string_view key = body.substr(0, equals);
        if (key == kPaxPathKey || key == kPaxCharsetKey) continue;
        if (key == kPaxSparseNameKey) {
            out += tar_pax_record(key, name);
            sparse_name = true;
            continue;
        }
        out += record;
    }
    if (!sparse_name && tar_needs_pax_path(name)) out += tar_pax_path_record(name);
    return out;
}

Result<std::uint64_t> copy_tar_entries_once(TarOutputStream& stream, TarHeaderWriter& tar,
                                            const DetectedArchive& archive, std::optional<std::string> label,
                                            const TarEntryFate& fate, ProgressContext& progress) {
    VARMO_TRY_ASSIGN(TarReader reader, open_walk(archive, progress));
    TarNameContext names(archive, std::move(label));
    // The names a work folder beside the archive would give the entries.
    const platform::NamingRules rules = platform::naming_rules_of(
        archive.path.has_parent_path() ? archive.path.parent_path() : std::filesystem::path("."));
    std::vector<std::uint8_t> head;
    VectorWriter head_sink(head);
    CopySink sink(stream, progress);
    std::uint64_t copied = 0;
    for (;;) {
        VARMO_TRY(wait_while_paused(progress));
        head.clear();
        const std::uint64_t start = reader.offset();
        reader.set_tap(&head_sink);
        auto next = reader.next_entry();
        reader.set_tap(nullptr);
        if (!next) return error_of(std::move(next).error());
        if (!*next) break;
        const TarEntry& entry = **next;
        // A record the reader returns on its own (a global header, a volume
        // label, a Solaris ACL) stays where it stood, as stored: it names
        // no entry an operation could touch.
        const bool record = tar::is_metadata_entry(entry);
        std::optional<std::string> kept;
        if (!record) {
            const TarPassEntry pass = pass_entry(names, entry, rules);
            VARMO_TRY_ASSIGN(kept, fate(pass));
            if (kept && kept->empty() != pass.name.empty())
                return ArchiveError::other("the root folder of the archive cannot be renamed");
            if (kept) {
                if (entry.header_offset < start || entry.header_offset - start > head.size())
                    return ArchiveError::corrupt("a TAR header could not be read again");
                const auto at = static_cast<std::size_t>(entry.header_offset - start);
                if (*kept == pass.name) {
                    if (auto r = sink.write_all(without_zero_blocks(head)); !r) return error_of(std::move(r).error());
                } else {
                    VARMO_TRY(write_renamed(tar, sink, entry, std::span(head).subspan(at), *kept));
                }
                progress.total_bytes.fetch_add(entry.sparse ? entry.stored_size : entry.size);
                if (!entry.is_directory()) progress.total_entries.fetch_add(1);
                ++copied;
            }
        } else {
            if (auto r = sink.write_all(without_zero_blocks(head)); !r) return error_of(std::move(r).error());
        }
        if (record || kept) reader.set_tap(&sink);
        sink.counting = kept.has_value();
        auto skipped = reader.skip_rest();
        reader.set_tap(nullptr);
        sink.counting = false;
        if (!skipped) return error_of(std::move(skipped).error());
        if (kept && !entry.is_directory()) progress.add_done_entries();
    }
    return copied;
}

}  // namespace varmo
