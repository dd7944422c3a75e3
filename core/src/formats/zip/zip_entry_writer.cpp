// zip_entry_writer.cpp - in-memory and streamed ZIP entries.
#include "formats/zip/zip_entry_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "codecs/deflate_buffer.h"
#include "codecs/parallel_compressor.h"
#include "write/whole_input.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file.h"

namespace varmo {
namespace {

using namespace zip;

// Entries are lowercase and at most kLongestExtension characters, because lookups compare them
// against the case-folded extension; an entry with an uppercase letter or a sixth character could
// never match.
constexpr std::array<std::string_view, 47> kPrecompressedExtensions = {
    "7z",   "gz",   "xz",   "jpg",  "png",  "gif",  "jxl",  "mp3",  "aac",  "m4a",  "ogg",  "mp4",
    "m4v",  "mkv",  "mov",  "avi",  "wmv",  "zip",  "rar",  "egg",  "alz",  "tgz",  "bz2",  "zst",
    "lz4",  "cab",  "odt",  "ods",  "odp",  "apk",  "jar",  "msi",  "jpeg", "webp", "heic", "heif",
    "avif", "opus", "flac", "webm", "docx", "xlsx", "pptx", "hwpx", "epub", "woff", "woff2"};

// Longer extensions cannot match; the fold buffer is sized for them.
constexpr std::size_t kLongestExtension = 5;

// Streamed entries: compressed data is fed in small reads, stored data in
// large pieces straight through.
constexpr std::size_t kStreamedReadSize = 8192;
constexpr std::size_t kStoredPieceSize = std::size_t{1} << 20;

// I/O errors of a streamed entry: the cancellation marker means the
// operation was cancelled, anything else stays an I/O error (a full disk
// must stay recognisable as one).
ArchiveError stream_error(IoError e) {
    // The cancellation marker arrives as an IoError and is turned into Cancelled here, so callers
    // can tell a cancelled run apart from a real I/O failure.
    if (is_cancelled_error(e)) return ArchiveError::cancelled();
    return ArchiveError::io(std::move(e));
}

// Method 99, flag bit 0, CRC 0 and the AES field naming the real method.
void mark_encrypted(ZipWriterEntry& e) {
    // This must run before the method is overwritten. The AES field records the Store or Deflate
    // method already chosen, and the entry then shows 99.
    e.extra = zip_aes_extra_field(e.method);
    e.method = kMethodWinZipAes;
    e.flags |= kFlagEncrypted;
    // The CRC is cleared because the authentication code covers the data instead.
    e.crc32 = 0;
}

}  // namespace

bool is_precompressed_name(std::string_view name) {
    // The extension is taken after the last dot only, so "a.tar.GZ" gives "GZ" and then "gz",
    // which matches. "name." gives an empty extension, and ".bashrc" is six characters, so both
    // return false.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > kLongestExtension) return false;
    // The buffer is zero-filled, but only the first ext.size() characters are read through key.
    // Only ASCII A-Z is folded; other bytes are compared as they stand.
    std::array<char, kLongestExtension> folded{};
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i];
        folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(folded.data(), ext.size());
    return std::find(kPrecompressedExtensions.begin(), kPrecompressedExtensions.end(), key) !=
           kPrecompressedExtensions.end();
}

Result<CompressedZipEntry> compress_zip_entry(const InputItem& item, unsigned level, bool store_precompressed,
                                              std::optional<std::span<const std::uint8_t>> password,
                                              ProgressContext& progress) {
    VARMO_TRY(wait_while_paused(progress));
    auto read = read_whole_input(item, progress);
    if (!read) return stream_error(std::move(read).error());
    // The bytes read are counted as done before compressing, so progress moves even while deflate
    // runs.
    std::vector<std::uint8_t> data = std::move(read->data);
    progress.add_done_bytes(data.size());

    CompressedZipEntry out{zip_entry_header(item), {}, read->grew, read->shrank};
    ZipWriterEntry& e = out.entry;
    // The CRC is taken over the uncompressed bytes, before data may be replaced by its deflated
    // form.
    e.crc32 = libdeflate_crc32(0, data.data(), data.size());
    e.uncompressed_size = data.size();
    e.method = kMethodStore;

    const bool precompressed = store_precompressed && is_precompressed_name(item.archive_name);
    // A file is stored at level 0, at 64 bytes or fewer (65 bytes is the first size tried), or
    // with a precompressed extension. If deflate fails, or its output is not strictly shorter, the
    // entry also stays stored.
    if (level != 0 && data.size() > kZipStoreAlwaysSize && !precompressed) {
        if (auto packed = deflate_buffer(data, level); packed && packed->size() < data.size()) {
            data = std::move(*packed);
            e.method = kMethodDeflate;
        }
    }

    if (password) {
        VARMO_TRY_ASSIGN(codecs::ZipAesEncryptor enc, codecs::ZipAesEncryptor::create(*password));
        const auto header = enc.header();
        // The buffer is laid out as AES header, body encrypted in place, then authentication code.
        // The reserve covers all three, so the inserts do not reallocate.
        std::vector<std::uint8_t> framed;
        framed.reserve(header.size() + data.size() + codecs::kZipAesMacSize);
        framed.insert(framed.end(), header.begin(), header.end());
        framed.insert(framed.end(), data.begin(), data.end());
        const std::span<std::uint8_t> body(framed.data() + header.size(), data.size());
        if (auto r = enc.encrypt(body); !r) return ArchiveError::io(std::move(r).error());
        auto mac = enc.finish();
        if (!mac) return ArchiveError::io(std::move(mac).error());
        framed.insert(framed.end(), mac->begin(), mac->end());
        data = std::move(framed);
        mark_encrypted(e);
    }

    out.data = std::move(data);
    progress.add_done_entries();
    return out;
}

Result<void> write_streamed_zip_entry(ZipWriterCore& writer, ZipWriterEntry header, Reader& input,
                                      const StreamedEntryOptions& options, ProgressContext& progress) {
    // Unlike the in-memory path, there is no small-size threshold here. Only the level and the
    // extension decide whether to compress.
    const bool compress =
        options.level != 0 && !(options.store_precompressed && is_precompressed_name(header.name));
    header.method = compress ? kMethodDeflate : kMethodStore;
    // The sizes and CRC are unknown until the data ends, so they follow in a data descriptor.
    header.flags |= kFlagDataDescriptor;
    std::optional<codecs::ZipAesEncryptor> encryptor;
    if (options.password) {
        VARMO_TRY_ASSIGN(codecs::ZipAesEncryptor enc, codecs::ZipAesEncryptor::create(*options.password));
        encryptor.emplace(std::move(enc));
        mark_encrypted(header);
    }
    // The offset is read before anything is written, so it points at this entry's local header.
    header.local_header_offset = writer.position();

    struct Totals {
        std::uint32_t crc32 = 0;
        std::uint64_t packed = 0;
        std::uint64_t bytes_in = 0;
    };
    auto io = [&]() -> IoResult<Totals> {
        VARMO_TRY(writer.write_local_header(header, true));
        // The AES header is written raw, outside data_out, so it is not encrypted.
        if (encryptor) VARMO_TRY(writer.write_raw(encryptor->header()));
        // data_out takes ownership of the encryptor; afterwards it is reached only through
        // data_out.encryptor().
        ZipAesWriter data_out(writer, std::move(encryptor));
        std::uint32_t crc = 0;
        std::uint64_t bytes_in = 0;
        if (compress) {
            codecs::ParallelCompressor pc(data_out, codecs::BlockMode::Deflate, options.level, options.threads);
            std::vector<std::uint8_t> buf(kStreamedReadSize);
            for (;;) {
                auto n = input.read(buf);
                // An Interrupted read is retried; any other error ends the entry.
                if (!n && n.error().kind == IoErrorKind::Interrupted) continue;
                VARMO_TRY(n);
                if (*n == 0) break;
                VARMO_TRY(pc.write(std::span(buf).first(*n)));
            }
            // finish flushes the pending blocks and returns the CRC and input length of the
            // uncompressed data.
            VARMO_TRY_ASSIGN(const codecs::BlockTotals totals, pc.finish());
            crc = totals.crc32;
            bytes_in = totals.bytes_in;
        } else {
            std::vector<std::uint8_t> buf(kStoredPieceSize);
            for (;;) {
                auto n = input.read(buf);
                if (!n && n.error().kind == IoErrorKind::Interrupted) continue;
                VARMO_TRY(n);
                if (*n == 0) break;
                const auto piece = std::span(buf).first(*n);
                // The stored path keeps its own running CRC, since no compressor computes one.
                crc = libdeflate_crc32(crc, piece.data(), piece.size());
                bytes_in += piece.size();
                VARMO_TRY(data_out.write_all(piece));
            }
        }
        // written() counts only the bytes that passed through data_out. The AES header and the
        // code go straight to writer and are added below. For example, with a 16-byte header and a
        // 10-byte code, packed grows by 26.
        std::uint64_t packed = data_out.written();
        if (auto& enc = data_out.encryptor()) {
            VARMO_TRY_ASSIGN(const auto code, enc->finish());
            VARMO_TRY(writer.write_auth_code(code));
            packed += enc->header().size() + code.size();
            crc = 0;
        }
        return Totals{crc, packed, bytes_in};
    };

    // Every step inside io yields an IoError, which is converted once here into Cancelled or Io.
    auto totals = io();
    if (!totals) return stream_error(std::move(totals).error());
    // The descriptor receives the final CRC (0 when encrypted), the packed length and the input
    // length.
    if (auto r = writer.write_data_descriptor(std::move(header), totals->crc32, totals->packed, totals->bytes_in); !r)
        return stream_error(std::move(r).error());
    progress.add_done_entries();
    return {};
}

}  // namespace varmo
