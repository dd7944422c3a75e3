// egg_extract.cpp - EGG extraction: output paths, the bounded and checking
// streams, the block decoders, the solid splitter and the driver.
#include "formats/egg/egg_extract.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_set>
#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "codecs/azo.h"
#include "formats/byte_view.h"
#include "varmo/platform/fs.h"

namespace varmo {

namespace fs = std::filesystem;

// ---- Output paths -------------------------------------------------------------

EggResult<fs::path> safe_join(const fs::path& folder, std::string_view name) {
    // Builds the path under folder one name part at a time, splitting on either slash. Empty and
    // "." parts are dropped and ".." is refused. For example "a//./b\c" gives folder/a/b/c,
    // "a/../b" gives PathTraversal, and "" or "./" gives Corrupted because no part is left.
    const auto traversal = [&] { return EggError::text(EggError::Kind::PathTraversal, std::string(name)); };
    const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    // Prefixes: "C:", "\\server", "\\?\", "\\.\" (any separators), and a root.
    if (!name.empty() && is_sep(name[0])) return traversal();
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // A drive-letter prefix such as "C:" is refused even when no separator follows, as in "C:x".
    if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return traversal();
    fs::path out = folder;
    bool any = false;
    std::size_t pos = 0;
    // The loop runs while pos <= size so that the part after the last separator is handled as
    // well; pos = next + 1 then passes size and ends the loop.
    while (pos <= name.size()) {
        std::size_t next = pos;
        while (next < name.size() && !is_sep(name[next])) ++next;
        const std::string_view part = name.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return traversal();
        out /= std::string(part);
        any = true;
    }
    if (!any) return EggError::make(EggError::Kind::Corrupted);
    return out;
}

// Trailing slashes are stripped from the selection first. An entry matches when it equals the
// selection or lies beneath it: "dir/" matches "dir" and "dir/x", but not "dirx".
bool selection_matches(std::string_view entry, std::string_view selected) {
    while (!selected.empty() && selected.back() == '/') selected.remove_suffix(1);
    if (entry == selected) return true;
    return entry.size() > selected.size() && entry.substr(0, selected.size()) == selected &&
           entry[selected.size()] == '/';
}

// Names are stored without trailing slashes, so "a/" and "a" cover the same entries.
NameCover::NameCover(const std::vector<std::string>& names) {
    for (std::string_view name : names) {
        while (!name.empty() && name.back() == '/') name.remove_suffix(1);
        names_.emplace(name);
    }
}

// An entry is covered when its own name, or any prefix of it ending just before a '/', is stored.
// For example "a/b/c" is covered by "a" or by "a/b".
bool NameCover::covers(std::string_view entry) const {
    if (names_.contains(std::string(entry))) return true;
    for (std::size_t slash = entry.find('/'); slash != std::string_view::npos; slash = entry.find('/', slash + 1))
        if (names_.contains(std::string(entry.substr(0, slash)))) return true;
    return false;
}

void set_egg_modified_time(const fs::path& path, std::uint64_t file_time) {
    // The Unix epoch in Windows ticks is 11644473600 × 10000000; earlier times are skipped rather
    // than set. A failure to set the time is ignored.
    constexpr std::uint64_t kUnixEpochFileTime = kWindowsToUnixSeconds * kWindowsTicksPerSecond;
    if (file_time < kUnixEpochFileTime) return;
    (void)platform::set_modified_time(path, windows_time_to_unix(file_time));
}

// Removal is best effort: each file is tried and every error is ignored.
void remove_created_files(const std::vector<fs::path>& files) {
    for (const fs::path& p : files) (void)platform::remove_file(p);
}

// ---- Streams ------------------------------------------------------------------

IoResult<std::size_t> BoundedWriter::write(std::span<const std::uint8_t> buf) {
    // A write that would go past the declared size is refused before any byte reaches the inner
    // writer, so oversized decoder output fails instead of growing the file. remaining_ drops only
    // by the bytes actually written.
    if (buf.size() > remaining_) return IoError::make(IoErrorKind::InvalidData, std::string(kOutputExceedsDeclared));
    auto n = inner_.write(buf);
    if (n) remaining_ -= *n;
    return n;
}

IoResult<std::size_t> CrcWriter::write(std::span<const std::uint8_t> buf) {
    // The CRC and the count cover only the *n bytes the inner writer accepted, so a short write is
    // not counted in full.
    auto n = inner_.write(buf);
    if (!n) return n;
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, buf.data(), *n));
    count_ += *n;
    return n;
}

IoResult<std::size_t> DecryptingReader::read(std::span<std::uint8_t> buf) {
    // Only the bytes actually returned are decrypted, which keeps the cipher's position in step
    // with the stored bytes.
    auto n = inner_.read(buf);
    if (n && *n > 0) cipher_.decrypt(buf.first(*n));
    return n;
}

// ---- The solid splitter ---------------------------------------------------------

namespace {

IoError invalid_data(std::string_view text) { return IoError::make(IoErrorKind::InvalidData, std::string(text)); }

}  // namespace

// Dropping the optional file ends writing to the current entry.
void SolidSplitter::close_output() { output_.reset(); }

// Runs at most once per item, guarded by opened_. Entries outside the cover get no file, but their
// bytes still pass through the CRC checks. Each created path is recorded so a failed extraction
// can remove it.
IoResult<void> SolidSplitter::open_current() {
    if (opened_) return {};
    opened_ = true;
    const EggEntry& entry = entries_[items_[item_].entry];
    if (cover_ && !cover_->covers(entry.name)) return {};
    auto path = safe_join(folder_, entry.name);
    if (!path) return invalid_data(path.error().message());
    if (auto made = platform::create_directories(path->parent_path()); !made) return made;
    auto file = platform::File::create_no_follow(*path);
    if (!file) return std::move(file).error();
    created_.push_back(*path);
    output_ = std::move(file).value();
    return {};
}

// Does nothing until the current item has all its bytes. It then makes sure the item's file
// exists, closes it, and moves on, also creating and closing files for any zero-size items that
// follow, until it reaches a non-empty item or the end.
IoResult<void> SolidSplitter::advance() {
    if (item_ >= items_.size() || item_done_ < items_[item_].size) return {};
    if (auto ok = open_current(); !ok) return ok;  // an entry of no bytes still gets its file
    close_output();
    for (;;) {
        ++item_;
        item_done_ = 0;
        opened_ = false;
        if (item_ >= items_.size() || items_[item_].size != 0) return {};
        if (auto ok = open_current(); !ok) return ok;
        close_output();
    }
}

// Cuts buf into pieces bounded by what is left of the buffer, of the current item and of the
// current block. For example, items of 3 and 5 bytes in one 8-byte block, written as one 8-byte
// buffer, go out as pieces of 3 and 5; the block CRC runs across both pieces and is checked once 8
// bytes are done.
IoResult<std::size_t> SolidSplitter::write(std::span<const std::uint8_t> buf) {
    std::size_t used = 0;
    while (used < buf.size()) {
        if (auto ok = advance(); !ok) return std::move(ok).error();
        // Decoder output beyond the last item is refused.
        if (item_ >= items_.size()) return invalid_data("solid output exceeds declared uncompressed size");
        // Blocks of no bytes close at once (the CRC-32 of nothing is 0).
        while (block_ < blocks_.size() && blocks_[block_].size == 0) {
            if (blocks_[block_].crc != 0) return invalid_data("solid block CRC mismatch");
            ++block_;
        }
        if (block_ >= blocks_.size()) return invalid_data("solid output exceeds declared block size");
        // A non-empty item's file is opened when its first byte arrives.
        if (auto ok = open_current(); !ok) return std::move(ok).error();
        const std::uint64_t k = std::min<std::uint64_t>(
            {buf.size() - used, items_[item_].size - item_done_, blocks_[block_].size - block_done_});
        const auto piece = buf.subspan(used, static_cast<std::size_t>(k));
        crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, piece.data(), piece.size()));
        // output_ is empty for entries outside the cover; their bytes are checked but not written.
        if (output_) {
            if (auto w = output_->write_all(piece); !w) return std::move(w).error();
        }
        item_done_ += k;
        block_done_ += k;
        used += static_cast<std::size_t>(k);
        if (block_done_ == blocks_[block_].size) {
            if (crc_ != blocks_[block_].crc) return invalid_data("solid block CRC mismatch");
            crc_ = 0;
            ++block_;
            block_done_ = 0;
        }
    }
    // On success the whole buffer is always reported as written.
    return buf.size();
}

EggResult<void> SolidSplitter::finish() {
    // advance closes the last item. Trailing zero-size blocks with a zero CRC are accepted. Every
    // item and block must then be fully consumed; anything left over means the decoder produced
    // less than declared.
    if (auto ok = advance(); !ok) return EggError::io(EggError::Kind::Io, std::move(ok).error());
    while (block_ < blocks_.size() && blocks_[block_].size == 0 && blocks_[block_].crc == 0) ++block_;
    if (item_ != items_.size() || block_ != blocks_.size() || block_done_ != 0)
        return EggError::make(EggError::Kind::Corrupted);
    return {};
}

// ---- Block decoding -------------------------------------------------------------

namespace {

// kPiece is the size of the read and write buffers of the block decoders.
constexpr std::size_t kPiece = 65536;
// The LZMA block header is 9 bytes, with the 5 property bytes starting at offset 4; the first 4
// bytes are read past and not interpreted.
constexpr std::size_t kLzmaHeaderSize = 9;
constexpr std::size_t kLzmaPropsOffset = 4;
// Lower bound for the capped dictionary size.
constexpr std::uint64_t kLzmaMinDictionary = 4096;

EggError io_error(IoError e) { return EggError::io(EggError::Kind::Io, std::move(e)); }

EggResult<void> read_exact(Reader& in, std::span<std::uint8_t> buf) {
    if (auto r = in.read_exact(buf); !r) return io_error(std::move(r).error());
    return {};
}

// Copies the stored bytes through a buffer of at most 64 KiB; the buffer is no larger than packed,
// and empty for an empty block.
EggResult<void> decode_store(Reader& in, std::uint64_t packed, Writer& out) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(packed, kPiece)));
    while (packed > 0) {
        const auto piece = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(packed, kPiece)));
        if (auto r = read_exact(in, piece); !r) return r;
        if (auto w = out.write_all(piece); !w) return io_error(std::move(w).error());
        packed -= piece.size();
    }
    return {};
}

struct InflateEnd {
    void operator()(z_stream* s) const noexcept {
        inflateEnd(s);
        delete s;
    }
};

// Raw deflate: the negative window bits tell zlib to expect no header. Unconsumed input is shifted
// to the front of the buffer, and more is read only once the buffer is empty.
EggResult<void> decode_deflate(Reader& in, std::uint64_t packed, Writer& out) {
    auto* raw = new z_stream{};
    if (inflateInit2(raw, -MAX_WBITS) != Z_OK) {
        delete raw;
        return io_error(IoError::make(IoErrorKind::OutOfMemory, "out of memory"));
    }
    std::unique_ptr<z_stream, InflateEnd> z(raw);
    std::vector<std::uint8_t> input(kPiece);
    std::vector<std::uint8_t> output(kPiece);
    std::size_t left = 0;
    for (;;) {
        if (left == 0 && packed > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(packed, kPiece));
            if (auto r = read_exact(in, std::span(input).first(n)); !r) return r;
            left = n;
            packed -= n;
        }
        z->next_in = input.data();
        z->avail_in = static_cast<uInt>(left);
        z->next_out = output.data();
        z->avail_out = static_cast<uInt>(output.size());
        const int rc = inflate(z.get(), Z_NO_FLUSH);
        if (rc == Z_NEED_DICT) return EggError::text(EggError::Kind::Inflate, "requires a dictionary");
        // Z_BUF_ERROR is not fatal: it means no progress was possible this round, and the
        // end-of-loop tests decide what happens next.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return EggError::text(EggError::Kind::Inflate, z->msg ? z->msg : "invalid deflate data");
        // Bytes inflate did not take are moved to the front so the next call sees them first.
        const std::size_t consumed = left - z->avail_in;
        std::copy(input.begin() + static_cast<std::ptrdiff_t>(consumed), input.begin() + static_cast<std::ptrdiff_t>(left),
                  input.begin());
        left -= consumed;
        const std::size_t produced = output.size() - z->avail_out;
        if (produced > 0) {
            if (auto w = out.write_all(std::span(output).first(produced)); !w) return io_error(std::move(w).error());
        }
        if (rc == Z_STREAM_END) return {};
        // All input used without the stream's end: the CRC check decides.
        if (produced == 0 && packed == 0 && (left == 0 || consumed == 0)) return {};
    }
}

struct BzEnd {
    void operator()(bz_stream* s) const noexcept {
        BZ2_bzDecompressEnd(s);
        delete s;
    }
};

// bzip2 advances its own next_in, so unconsumed input needs no shifting. A read failure is
// reported as a Bzip2 error carrying the read error's text.
EggResult<void> decode_bzip2(Reader& in, std::uint64_t packed, Writer& out) {
    auto* raw = new bz_stream{};
    if (BZ2_bzDecompressInit(raw, 0, 0) != BZ_OK) {
        delete raw;
        return io_error(IoError::make(IoErrorKind::OutOfMemory, "out of memory"));
    }
    std::unique_ptr<bz_stream, BzEnd> bz(raw);
    std::vector<char> input(kPiece);
    std::vector<char> output(kPiece);
    for (;;) {
        if (bz->avail_in == 0 && packed > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(packed, kPiece));
            auto r = in.read_exact(std::span(reinterpret_cast<std::uint8_t*>(input.data()), n));
            if (!r) return EggError::text(EggError::Kind::Bzip2, r.error().text);
            bz->next_in = input.data();
            bz->avail_in = static_cast<unsigned>(n);
            packed -= n;
        }
        // The input count before the call lets the loop detect a round that made no progress once
        // the input is used up.
        const unsigned before = bz->avail_in;
        bz->next_out = output.data();
        bz->avail_out = static_cast<unsigned>(output.size());
        const int rc = BZ2_bzDecompress(bz.get());
        if (rc != BZ_OK && rc != BZ_STREAM_END)
            return EggError::text(EggError::Kind::Bzip2, rc == BZ_DATA_ERROR_MAGIC ? "not a bzip2 stream" : "bzip2 data is damaged");
        const std::size_t produced = output.size() - bz->avail_out;
        if (produced > 0) {
            if (auto w = out.write_all(std::span(reinterpret_cast<const std::uint8_t*>(output.data()), produced)); !w)
                return io_error(std::move(w).error());
        }
        if (rc == BZ_STREAM_END) return {};
        if (produced == 0 && bz->avail_in == before && packed == 0) return {};  // no more data
    }
}

std::string lzma_text(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_OPTIONS_ERROR: return "unsupported LZMA options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    default: return "internal error";
    }
}

// The 5 property bytes are decoded into LZMA1 options, which the unique_ptr frees with free. The
// decoder is then set up with the declared output size, so it can stop at max_output even when no
// end marker is present.
EggResult<void> decode_lzma(Reader& in, std::uint64_t packed, Writer& out, std::uint64_t max_output) {
    if (packed < kLzmaHeaderSize) return EggError::text(EggError::Kind::Lzma, "block too small for LZMA header");
    std::array<std::uint8_t, kLzmaHeaderSize> header{};
    if (auto r = read_exact(in, header); !r) return r;
    packed -= kLzmaHeaderSize;

    lzma_filter filters[2]{};
    filters[0].id = LZMA_FILTER_LZMA1;
    if (lzma_properties_decode(&filters[0], nullptr, header.data() + kLzmaPropsOffset, 5) != LZMA_OK)
        return EggError::text(EggError::Kind::Lzma, lzma_text(LZMA_OPTIONS_ERROR));
    std::unique_ptr<lzma_options_lzma, decltype(&std::free)> options(static_cast<lzma_options_lzma*>(filters[0].options),
                                                                    &std::free);
    // The dictionary is allocated whole up front: the data cannot reach
    // further back than its own length, so that bounds it.
    const std::uint64_t dict_cap = std::max(max_output, kLzmaMinDictionary);
    // Caps the dictionary at max(max_output, 4096): a block declaring 1000 output bytes and an 8
    // MiB dictionary gets a 4096-byte one.
    if (options->dict_size > dict_cap) options->dict_size = static_cast<std::uint32_t>(dict_cap);
    // LZMA1EXT carries the known uncompressed size in ext_size_low and ext_size_high and also
    // accepts an end-of-payload marker.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options->ext_size_low = static_cast<std::uint32_t>(max_output);
    options->ext_size_high = static_cast<std::uint32_t>(max_output >> 32);
    // The filter list ends with an LZMA_VLI_UNKNOWN id.
    filters[1].id = LZMA_VLI_UNKNOWN;

    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_ret rc = lzma_raw_decoder(&strm, filters); rc != LZMA_OK)
        return EggError::text(EggError::Kind::Lzma, lzma_text(rc));
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&strm, &lzma_end);

    std::vector<std::uint8_t> input(kPiece);
    std::vector<std::uint8_t> output(kPiece);
    for (;;) {
        if (strm.avail_in == 0 && packed > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(packed, kPiece));
            auto r = in.read_exact(std::span(input).first(n));
            if (!r) {
                if (r.error().kind == IoErrorKind::UnexpectedEof)
                    return EggError::text(EggError::Kind::Lzma, "truncated LZMA block");
                return io_error(std::move(r).error());
            }
            strm.next_in = input.data();
            strm.avail_in = n;
            packed -= n;
        }
        strm.next_out = output.data();
        strm.avail_out = output.size();
        // LZMA_FINISH is passed once every packed byte has been handed to the decoder, so
        // truncated input ends with an error rather than a wait for more.
        const lzma_ret rc = lzma_code(&strm, packed == 0 ? LZMA_FINISH : LZMA_RUN);
        const std::size_t produced = output.size() - strm.avail_out;
        if (produced > 0) {
            if (auto w = out.write_all(std::span(output).first(produced)); !w)
                return EggError::text(EggError::Kind::Lzma, w.error().text);
        }
        if (rc == LZMA_STREAM_END) return {};
        if (rc != LZMA_OK) return EggError::text(EggError::Kind::Lzma, lzma_text(rc));
    }
}

}  // namespace

// Only LZMA and AZO use max_output. AZO's returned value is used only to detect failure. An
// unknown method byte becomes UnknownCompression carrying that byte.
EggResult<void> decode_egg_stream(std::uint8_t method, Reader& in, std::uint64_t packed, Writer& out,
                                  std::uint64_t max_output, const DecodeBounds& bounds) {
    switch (method) {
    case static_cast<std::uint8_t>(EggMethod::Store): return decode_store(in, packed, out);
    case static_cast<std::uint8_t>(EggMethod::Deflate): return decode_deflate(in, packed, out);
    case static_cast<std::uint8_t>(EggMethod::Bzip2): return decode_bzip2(in, packed, out);
    case static_cast<std::uint8_t>(EggMethod::Lzma): return decode_lzma(in, packed, out, max_output);
    case static_cast<std::uint8_t>(EggMethod::Azo): {
        auto crc = codecs::decode_azo_stream(in, out, packed, max_output, bounds.threads, bounds.memory);
        if (!crc) return EggError::text(EggError::Kind::Azo, crc.error().text());
        return {};
    }
    default: return EggError::number(EggError::Kind::UnknownCompression, method);
    }
}

// ---- One non-solid entry ----------------------------------------------------------

namespace {

EggResult<void> seek_source(SeekableReader& source, std::uint64_t offset) {
    if (auto r = source.seek(SeekFrom::start(offset)); !r) return io_error(std::move(r).error());
    return {};
}

// For each block: seek to its data, limit reads to its packed size, decrypt if needed, bound
// output to its unpacked size, and compute the CRC. The one cipher serves all blocks, so its
// keystream runs on from block to block. The sum of unpacked bytes must equal the entry size.
EggResult<void> decode_blocks(SeekableReader& source, const EggEntry& entry, Decryptor* cipher, platform::File& file,
                              const DecodeBounds& bounds) {
    std::uint64_t total = 0;
    for (const EggBlock& b : entry.blocks) {
        if (auto ok = seek_source(source, b.data_offset); !ok) return ok;
        LimitedReader stored(source, b.packed_size);
        std::optional<DecryptingReader> plain;
        if (cipher) plain.emplace(stored, *cipher);
        // in refers either to the decrypting reader or to the plain limited reader.
        Reader& in = plain ? static_cast<Reader&>(*plain) : static_cast<Reader&>(stored);
        BoundedWriter bounded(file, b.unpacked_size);
        CrcWriter crc(bounded);
        if (auto ok = decode_egg_stream(b.method, in, b.packed_size, crc, b.unpacked_size, bounds); !ok) return ok;
        // A CRC mismatch is reported before a short length.
        if (crc.crc() != b.crc32) return EggError::crc_mismatch(b.crc32, crc.crc());
        // A stream may end early with a CRC that matches what it gave.
        if (crc.count() != b.unpacked_size) return EggError::make(EggError::Kind::ShortData);
        // Adding with saturation keeps a huge total from wrapping round to a value that could
        // equal entry.size.
        total = saturating_add(total, crc.count());
    }
    if (total != entry.size) return EggError::make(EggError::Kind::ShortData);
    return {};
}

// Directories are only created, and no time is set on them. The password and HMAC are checked
// before the output file is created, so a failed check leaves no file behind. An entry with no
// blocks and size 0 becomes an empty file.
EggResult<void> extract_egg_entry(SeekableReader& source, const EggEntry& entry, const fs::path& folder,
                                  const std::optional<std::string>& password, const DecodeBounds& bounds) {
    auto target = safe_join(folder, entry.name);
    if (!target) return std::move(target).error();
    if (entry.is_dir()) {
        if (auto made = platform::create_directories(*target); !made)
            return EggError::io(EggError::Kind::OpenDestination, std::move(made).error());
        return {};
    }
    if (entry.blocks.empty() && entry.size != 0) return EggError::make(EggError::Kind::Corrupted);
    std::optional<EntryCipher> cipher;
    if (!entry.blocks.empty()) {
        auto made = make_decryptor(entry, password);
        if (!made) return std::move(made).error();
        cipher = std::move(*made);
        if (cipher && cipher->hmac) {
            if (auto ok = verify_entry_hmac(source, entry.blocks, *cipher->hmac); !ok) return ok;
        }
    }
    if (auto made = platform::create_directories(target->parent_path()); !made)
        return EggError::io(EggError::Kind::OpenDestination, std::move(made).error());
    auto file = platform::File::create_no_follow(*target);
    if (!file) return EggError::io(EggError::Kind::OpenDestination, std::move(file).error());
    auto done = decode_blocks(source, entry, cipher ? cipher->decryptor.get() : nullptr, *file, bounds);
    // The file is closed before it is removed or has its time set.
    file->close();
    if (!done) {
        (void)platform::remove_file(*target);
        return done;
    }
    // The modified time is set only on entries that have blocks.
    if (entry.modified && !entry.blocks.empty()) set_egg_modified_time(*target, *entry.modified);
    return {};
}

// ---- The solid procedure ------------------------------------------------------------

struct Location {
    // entry is the index into archive.entries, which also indexes the cipher list; offset is the
    // position in the source and packed is the number of stored bytes.
    std::size_t entry = 0;
    std::uint64_t offset = 0;
    std::uint64_t packed = 0;
};

// The stored bytes of every block in order, decrypted with their entry's
// cipher, read from the archive as the decoder asks for them.
class SolidStream final : public Reader {
public:
    // ciphers is borrowed and indexed by entry; a null slot means that entry is not encrypted.
    SolidStream(SeekableReader& source, std::vector<Location> locations, std::vector<std::unique_ptr<Decryptor>>& ciphers)
        : source_(source), locations_(std::move(locations)), ciphers_(ciphers) {}

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        // Skips locations already read in full, including zero-length ones; a new location needs a
        // fresh seek.
        while (index_ < locations_.size() && done_ == locations_[index_].packed) {
            ++index_;
            done_ = 0;
            positioned_ = false;
        }
        // Returning 0 once all locations are read signals end of stream to the decoder.
        if (index_ >= locations_.size() || buf.empty()) return std::size_t{0};
        const Location& at = locations_[index_];
        if (!positioned_) {
            // Each location is sought only on its first read; later reads go on from where the
            // source stopped.
            if (auto r = source_.seek(SeekFrom::start(at.offset)); !r) {
                failure_ = io_error(r.error());
                return std::move(r).error();
            }
            positioned_ = true;
        }
        // A read never crosses into the next location, so each chunk belongs to a single entry's
        // cipher.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), at.packed - done_));
        auto n = source_.read(buf.first(want));
        if (!n) {
            failure_ = io_error(n.error());
            return n;
        }
        if (*n == 0) {
            // A block that ends before its packed size.
            failure_ = EggError::make(EggError::Kind::Corrupted);
            return IoError::make(IoErrorKind::InvalidData, "corrupted file");
        }
        // Each entry's cipher decrypts only that entry's bytes, so its keystream continues across
        // that entry's own blocks.
        if (Decryptor* c = ciphers_[at.entry].get()) c->decrypt(buf.first(*n));
        done_ += *n;
        return n;
    }

    const std::optional<EggError>& failure() const noexcept { return failure_; }

private:
    SeekableReader& source_;
    std::vector<Location> locations_;
    std::vector<std::unique_ptr<Decryptor>>& ciphers_;
    std::size_t index_ = 0;
    std::uint64_t done_ = 0;
    bool positioned_ = false;
    std::optional<EggError> failure_;
};

// All non-directory entries form one compressed stream, which is decoded in a single pass and
// split back into files. A selection decides which files are written, but every entry is still
// decoded and checked.
EggResult<void> extract_solid(EggArchive& archive, const fs::path& folder, const std::optional<std::string>& password,
                              const std::optional<std::vector<std::string>>& selection, const DecodeBounds& bounds) {
    const std::vector<EggEntry>& entries = archive.entries;
    std::vector<std::string> names;  // L
    // With no selection, chosen is empty and every entry's name goes into names.
    const std::optional<std::unordered_set<std::string>> chosen = selection_set(selection);
    for (const EggEntry& e : entries)
        if (!chosen || chosen->contains(e.name)) names.push_back(e.name);
    const NameCover cover(names);

    std::vector<SolidSplitter::Item> items;
    std::vector<SolidSplitter::Block> blocks;
    std::vector<Location> locations;
    std::uint64_t total_packed = 0;
    std::uint64_t total_unpacked = 0;
    // Walks the entries in archive order. Covered directories are created at once; other entries
    // contribute an item, and their blocks contribute the CRC list and source locations.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const EggEntry& e = entries[i];
        if (e.is_dir()) {
            if (!cover.covers(e.name)) continue;
            auto path = safe_join(folder, e.name);
            if (!path) return std::move(path).error();
            if (auto made = platform::create_directories(*path); !made)
                return EggError::io(EggError::Kind::OpenDestination, std::move(made).error());
            continue;
        }
        // One unsafe name anywhere refuses the whole stream.
        if (auto path = safe_join(folder, e.name); !path) return std::move(path).error();
        items.push_back({i, e.size});
        for (const EggBlock& b : e.blocks) {
            blocks.push_back({b.unpacked_size, b.crc32});
            locations.push_back({i, b.data_offset, b.packed_size});
            total_packed += b.packed_size;
            total_unpacked += b.unpacked_size;
        }
    }

    // With no stored data every item must be empty; the covered ones are created as empty files.
    if (locations.empty()) {
        for (const auto& item : items)
            if (item.size != 0) return EggError::make(EggError::Kind::Corrupted);
        for (const auto& item : items) {
            const EggEntry& e = entries[item.entry];
            if (!cover.covers(e.name)) continue;
            auto path = safe_join(folder, e.name);
            if (!path) return std::move(path).error();
            if (auto made = platform::create_directories(path->parent_path()); !made)
                return EggError::io(EggError::Kind::OpenDestination, std::move(made).error());
            if (auto f = platform::File::create_no_follow(*path); !f)
                return EggError::io(EggError::Kind::OpenDestination, std::move(f).error());
        }
    } else {
        // Every entry's password and authentication code are proven before
        // anything is decoded.
        std::vector<std::unique_ptr<Decryptor>> ciphers(entries.size());
        // An entry's blocks are adjacent in locations, so make_decryptor runs once per entry.
        std::optional<std::size_t> previous;
        for (const Location& at : locations) {
            if (previous == at.entry) continue;
            previous = at.entry;
            auto made = make_decryptor(entries[at.entry], password);
            if (!made) return std::move(made).error();
            // An unencrypted entry leaves its cipher slot null.
            if (!*made) continue;
            if ((*made)->hmac) {
                if (auto ok = verify_entry_hmac(*archive.source, entries[at.entry].blocks, *(*made)->hmac); !ok) return ok;
            }
            ciphers[at.entry] = std::move((*made)->decryptor);
        }
        // The whole stream is decoded with the method byte of the first block of the first entry
        // that has blocks; locations is non-empty here, so such a block exists.
        std::uint8_t method = 0;
        for (const EggEntry& e : entries) {
            if (!e.blocks.empty()) {
                method = e.blocks.front().method;
                break;
            }
        }
        SolidStream stream(*archive.source, std::move(locations), ciphers);
        // The splitter is given a cover only when there is a selection; otherwise every item gets
        // a file.
        SolidSplitter splitter(std::move(items), std::move(blocks), entries, folder,
                               selection ? std::optional<std::vector<std::string>>(names) : std::nullopt);
        auto decoded = decode_egg_stream(method, stream, total_packed, splitter, total_unpacked, bounds);
        // finish runs only when the decoder itself succeeded.
        if (decoded) decoded = splitter.finish();
        if (!decoded) {
            remove_created_files(splitter.created());
            // A source read or seek failure is reported in place of the decoder's own error about
            // it.
            if (stream.failure()) return *stream.failure();
            return std::move(decoded).error();
        }
    }
    // Times are set after all decoding, only on covered files; an entry whose path fails safe_join
    // is skipped.
    for (const EggEntry& e : entries) {
        if (e.is_dir() || !e.modified || !cover.covers(e.name)) continue;
        if (auto path = safe_join(folder, e.name)) set_egg_modified_time(*path, *e.modified);
    }
    return {};
}

// The core error of an entry's failure. A failed authentication code after
// an accepted password is damage to that entry, not a wrong password.
ArchiveError entry_error(EggError e) {
    // HMAC failures become checksum errors; every other kind goes through the shared mapping.
    if (e.kind() == EggError::Kind::HmacMismatch) return ArchiveError::checksum({});
    return egg_error_to_archive_error(std::move(e));
}

}  // namespace

// Opens the archive, checks the password on the first encrypted entry, then extracts either the
// solid stream or each selected entry in turn. Non-solid failures are collected per entry; when
// record_entry_failure declares one fatal, the failures so far are handed back through
// before_fatal.
Result<EntryFailures> extract_egg(const fs::path& path, const fs::path& folder, const std::optional<std::string>& password,
                                  const std::optional<std::vector<std::string>>& selection, ProgressContext& progress,
                                  const DecodeBounds& bounds, EntryFailures* before_fatal) {
    VARMO_TRY_ASSIGN(EggArchive archive, open_egg(path));

    // The password is proven on the first encrypted entry before anything
    // is created, selected or not.
    for (const EggEntry& e : archive.entries) {
        if (!e.encryption) continue;
        if (!password) return ArchiveError::password_required();
        auto proof = make_decryptor(e, password);
        if (!proof) return egg_error_to_archive_error(std::move(proof).error());
        // Only the first encrypted entry is checked; the other entries are checked again when they
        // are extracted.
        break;
    }

    if (archive.solid) {
        auto done = extract_solid(archive, folder, password, selection, bounds);
        // A solid archive reports a single error for the whole stream.
        if (!done) return entry_error(std::move(done).error());
        return EntryFailures{};
    }

    EntryFailures failures;
    const std::optional<std::unordered_set<std::string>> chosen = selection_set(selection);
    for (const EggEntry& e : archive.entries) {
        // Non-solid selection matches whole entry names exactly, unlike the prefix cover used for
        // solid archives.
        if (chosen && !chosen->contains(e.name)) continue;
        VARMO_TRY(between_entries(progress, e.name));
        auto done = extract_egg_entry(*archive.source, e, folder, password, bounds);
        if (done) continue;
        // record_entry_failure decides whether a failure ends extraction; otherwise it is kept and
        // the next entry is tried.
        if (auto fatal = record_entry_failure(failures, e.name, entry_error(std::move(done).error()))) {
            if (before_fatal) *before_fatal = std::move(failures);
            return std::move(*fatal);
        }
    }
    return failures;
}

}  // namespace varmo
