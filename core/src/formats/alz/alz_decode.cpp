// alz_decode.cpp - decoding one ALZ entry.
#include "formats/alz/alz_decode.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "names/codepage.h"

namespace varmo {

namespace {

// Read-side failures are reported as Io, while write-side failures are reported as
// OpenDestination, so callers can tell a bad archive from a bad target.
AlzError io_error(IoError e) { return AlzError::io(AlzError::Kind::Io, std::move(e)); }
AlzError write_error(IoError e) { return AlzError::io(AlzError::Kind::OpenDestination, std::move(e)); }

// Reads exactly buf.size() bytes ("failed to fill whole buffer" when short).
AlzResult<void> read_exact(Reader& in, std::span<std::uint8_t> buf) {
    // The reader's read_exact either fills the whole span or fails, so callers never see a partial
    // piece.
    if (auto r = in.read_exact(buf); !r) return io_error(std::move(r).error());
    return {};
}

// Writes a piece after the declared-size check, adding it to the CRC.
class CheckedOutput {
public:
    // declared is the entry's uncompressed size. total_ starts at 0 and never passes declared_,
    // and finish depends on that.
    CheckedOutput(Writer& out, std::uint64_t declared) : out_(out), declared_(declared) {}

    AlzResult<void> write(std::span<const std::uint8_t> piece) {
        // Because total_ never exceeds declared_, the subtraction cannot wrap. For example, with
        // declared 100, total 90 and a 20-byte piece, 20 > 10 is refused before any byte is hashed
        // or written.
        if (piece.size() > declared_ - total_) return AlzError::number(AlzError::Kind::OutputTooLarge, declared_);
        crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, piece.data(), piece.size()));
        if (auto w = out_.write_all(piece); !w) return write_error(std::move(w).error());
        total_ += piece.size();
        return {};
    }
    std::uint32_t crc() const noexcept { return crc_; }
    std::uint64_t total() const noexcept { return total_; }
    // The CRC-32 of a complete output. A stream may end early with a CRC
    // that matches what it gave, so the count is checked as well.
    AlzResult<std::uint32_t> finish() const {
        // A stream can stop cleanly before the declared size, so the byte count is checked here
        // rather than in write.
        if (total_ != declared_) return AlzError::make(AlzError::Kind::ShortData);
        return crc_;
    }

private:
    Writer& out_;
    std::uint64_t declared_;
    std::uint64_t total_ = 0;
    std::uint32_t crc_ = 0;
};

// The cipher's state advances with each call, so the pieces must be passed in stream order,
// exactly once each. Without keys the bytes are left as they are.
void decrypt(std::optional<codecs::ZipCryptoCipher>& keys, std::span<std::uint8_t> bytes) {
    if (keys) keys->decrypt(bytes);
}

AlzResult<std::uint32_t> decode_store(Reader& in, CheckedOutput& out, std::uint64_t remaining,
                                      std::optional<codecs::ZipCryptoCipher>& keys) {
    // The buffer is sized to min(remaining, kAlzPiece), so small entries allocate less. With zero
    // remaining it is empty, the loop is skipped, and finish succeeds only if declared is 0.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kAlzPiece)));
    while (remaining > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kAlzPiece));
        auto piece = std::span(buf).first(n);
        if (auto r = read_exact(in, piece); !r) return std::move(r).error();
        decrypt(keys, piece);
        if (auto w = out.write(piece); !w) return std::move(w).error();
        remaining -= n;
    }
    return out.finish();
}

struct InflateEnd {
    void operator()(z_stream* s) const noexcept {
        inflateEnd(s);
        delete s;
    }
};

AlzResult<std::uint32_t> decode_deflate(Reader& in, CheckedOutput& out, std::uint64_t remaining,
                                        std::optional<codecs::ZipCryptoCipher>& keys) {
    // The unique_ptr with InflateEnd frees the zlib state on every early return below.
    std::unique_ptr<z_stream, InflateEnd> z(new z_stream{});
    // A negative window-bits value makes zlib expect raw DEFLATE data with no zlib header or
    // trailer.
    if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) {
        z.reset();  // inflateEnd on a stream that did not start is harmless, but be plain
        return io_error(IoError::make(IoErrorKind::OutOfMemory, "out of memory"));
    }
    std::vector<std::uint8_t> input(kAlzPiece);
    std::vector<std::uint8_t> output(kAlzPiece);
    std::size_t left = 0;  // unconsumed input at the front of `input`
    for (;;) {
        // A refill happens only once the previous input is fully consumed, so decrypted bytes are
        // never decrypted twice.
        if (left == 0 && remaining > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kAlzPiece));
            if (auto r = read_exact(in, std::span(input).first(n)); !r) return std::move(r).error();
            decrypt(keys, std::span(input).first(n));
            left = n;
            remaining -= n;
        }
        z->next_in = input.data();
        z->avail_in = static_cast<uInt>(left);
        z->next_out = output.data();
        z->avail_out = static_cast<uInt>(output.size());
        const int rc = inflate(z.get(), Z_NO_FLUSH);
        if (rc == Z_NEED_DICT)
            return AlzError::text(AlzError::Kind::Inflate, "deflate decompression error: requires a dictionary");
        // Z_BUF_ERROR only means no progress was possible in this call. It is tolerated, and the
        // stop checks at the bottom of the loop decide whether to stop.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            return AlzError::text(AlzError::Kind::Inflate,
                                  z->msg ? std::string("deflate decompression error: ") + z->msg
                                         : std::string("deflate decompression error"));
        }
        // Unconsumed bytes are moved to the front of input, so on the next pass next_in again
        // starts at input.data() with avail_in equal to left.
        const std::size_t consumed = left - z->avail_in;
        std::copy(input.begin() + static_cast<std::ptrdiff_t>(consumed),
                  input.begin() + static_cast<std::ptrdiff_t>(left), input.begin());
        left -= consumed;
        const std::size_t produced = output.size() - z->avail_out;
        if (produced > 0) {
            if (auto w = out.write(std::span(output).first(produced)); !w) return std::move(w).error();
        }
        if (rc == Z_STREAM_END) break;
        // Input used up without the stream's end: the CRC check decides.
        if (produced == 0 && left == 0 && remaining == 0) break;
        // The decoder holds input it cannot use and has no room to report
        // progress: nothing more can come of it.
        if (produced == 0 && consumed == 0 && remaining == 0) break;
    }
    return out.finish();
}

// ---- The bzip2 variant ----------------------------------------------------

std::uint32_t bits32_at(std::span<const std::uint8_t> d, std::uint64_t bit) {
    // 32 bits MSB-first from any bit position; the caller keeps bit + 32 <= 8 * size.
    const std::size_t byte = static_cast<std::size_t>(bit / 8);
    // Five bytes (40 bits) are read, and shifting right by 8 - shift leaves the wanted 32 bits in
    // the low word. With shift 0 this is just the first four bytes; bytes past the end count as
    // zero.
    const unsigned shift = static_cast<unsigned>(bit % 8);
    std::uint64_t window = 0;
    for (std::size_t i = 0; i < 5; ++i) window = (window << 8) | (byte + i < d.size() ? d[byte + i] : 0);
    return static_cast<std::uint32_t>(window >> (8 - shift));
}

std::uint8_t byte_at_bit(std::span<const std::uint8_t> d, std::uint64_t bit) {
    const std::size_t byte = static_cast<std::size_t>(bit / 8);
    const unsigned shift = static_cast<unsigned>(bit % 8);
    const unsigned hi = byte < d.size() ? d[byte] : 0;
    const unsigned lo = byte + 1 < d.size() ? d[byte + 1] : 0;
    // The next 8 bits are taken from two adjacent bytes. For bit 11, hi is byte 1, shift is 3, and
    // the result is the low 5 bits of hi followed by the top 3 bits of lo.
    return static_cast<std::uint8_t>(((hi << 8 | lo) >> (8 - shift)) & 0xFF);
}

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(std::uint64_t value, unsigned bits) {
        // Bits go out most significant first, matching the MSB-first bit order that bits32_at and
        // byte_at_bit read.
        for (unsigned i = bits; i-- > 0;) put_bit(static_cast<unsigned>((value >> i) & 1));
    }
    void put_bit(unsigned b) {
        // A partial byte stays in acc_ until 8 bits arrive, so the output lacks it until pad is
        // called.
        acc_ = static_cast<std::uint8_t>(acc_ << 1 | b);
        if (++n_ == 8) {
            out_.push_back(acc_);
            acc_ = 0;
            n_ = 0;
        }
    }
    bool aligned() const noexcept { return n_ == 0; }
    void pad() {
        while (n_ != 0) put_bit(0);
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint8_t acc_ = 0;
    unsigned n_ = 0;
};

// This is bzip2's 48-bit block-start magic; kEndMagic is its 48-bit end-of-stream magic.
constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;

// The first marker at or after bit q (either kind); `end` when none.
std::uint64_t find_marker(std::span<const std::uint8_t> d, std::uint64_t q, std::uint64_t end) {
    // A marker needs 32 bits, so a range shorter than that cannot hold one.
    if (end < 32 || q + 32 > end) return end;
    std::uint32_t window = bits32_at(d, q);
    for (std::uint64_t p = q;; ++p) {
        if (window == kAlzBlockMarker || window == kAlzEndMarker) return p;
        // The next bit to shift in is p + 32, which must lie below end, or the search stops
        // without a match.
        if (p + 32 >= end) return end;
        const std::uint64_t next_bit = p + 32;
        const unsigned b = (d[static_cast<std::size_t>(next_bit / 8)] >> (7 - next_bit % 8)) & 1;
        window = window << 1 | b;
    }
}

struct BzEnd {
    void operator()(bz_stream* s) const noexcept {
        BZ2_bzDecompressEnd(s);
        delete s;
    }
};

// Decodes one rebuilt block into `block` (at most `allowance` bytes).
// libbz2's verdict is not used: the zero CRCs make it complain after a
// correctly decoded block.
AlzResult<void> decode_rebuilt(std::vector<std::uint8_t>& stream, std::vector<std::uint8_t>& block,
                               std::uint64_t allowance, std::uint64_t declared) {
    std::unique_ptr<bz_stream, BzEnd> bz(new bz_stream{});
    // Arguments 0, 0 mean no verbose output and the normal (faster, larger-memory) decoding mode.
    if (BZ2_bzDecompressInit(bz.get(), 0, 0) != BZ_OK) {
        bz.reset();
        return io_error(IoError::make(IoErrorKind::OutOfMemory, "out of memory"));
    }
    bz->next_in = reinterpret_cast<char*>(stream.data());
    bz->avail_in = static_cast<unsigned>(stream.size());
    std::array<char, kAlzPiece> piece{};
    for (;;) {
        const unsigned before_in = bz->avail_in;
        bz->next_out = piece.data();
        bz->avail_out = static_cast<unsigned>(piece.size());
        const int rc = BZ2_bzDecompress(bz.get());
        const std::size_t produced = piece.size() - bz->avail_out;
        // The room left is allowance minus what block already holds, clamped at zero. With
        // allowance 10 and 8 bytes held, a 3-byte piece is refused.
        if (produced > allowance - std::min<std::uint64_t>(allowance, block.size()))
            return AlzError::number(AlzError::Kind::OutputTooLarge, declared);
        block.insert(block.end(), piece.data(), piece.data() + produced);
        // Whatever was produced before the stop has already been kept. An empty block is how the
        // caller learns the boundary was wrong.
        if (rc != BZ_OK) break;  // the end, or the expected CRC complaint, or damage
        // This guards against looping when libbz2 neither consumes input nor produces output.
        if (produced == 0 && bz->avail_in == before_in) break;
    }
    return {};
}

}  // namespace

std::vector<std::uint8_t> rebuild_bzip2_block(std::span<const std::uint8_t> data, std::uint64_t begin,
                                              std::uint64_t end) {
    std::vector<std::uint8_t> out;
    // The reserve covers the copied body plus the header, the end magic and padding.
    out.reserve(static_cast<std::size_t>((end - begin) / 8 + 32));
    // Block-size level 9 allows the largest block bzip2 permits, so any genuine block fits.
    out.insert(out.end(), {'B', 'Z', 'h', '9'});
    BitWriter w(out);
    w.put(kBlockMagic, 48);
    // The block CRC is left as zero; decode_rebuilt ignores the verdict that results.
    w.put(0, 32);
    // The body lands on a byte boundary (4 + 6 + 4 bytes in), so whole bytes
    // are copied from any bit position, then the last few bits one by one.
    std::uint64_t bit = begin;
    // Writing end - bit avoids unsigned wrap, since bit never passes end. For begin 3 and end 20,
    // whole bytes are taken at bits 3 and 11, and bit 19 goes in alone.
    while (end - bit >= 8) {
        out.push_back(byte_at_bit(data, bit));
        bit += 8;
    }
    // These trailing bits leave the BitWriter unaligned, so the end magic and CRC that follow are
    // written at bit positions.
    for (; bit < end; ++bit) w.put_bit((data[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1);
    w.put(kEndMagic, 48);
    w.put(0, 32);
    w.pad();
    return out;
}

AlzResult<std::uint32_t> decode_alz_bzip2(std::span<const std::uint8_t> data, Writer& sink, std::uint64_t declared) {
    CheckedOutput out(sink, declared);
    const std::uint64_t n = data.size();
    const std::uint64_t total_bits = 8 * n;
    // The budget is the number of bytes scanned across all boundary attempts, at least 1 MiB and
    // otherwise 32 times the input. It limits repeated rebuilds over a large body.
    const std::uint64_t budget = std::max<std::uint64_t>(32 * n, 1 << 20);
    std::uint64_t work = 0;
    std::uint64_t s = 0;
    std::vector<std::uint8_t> block;
    for (;;) {
        // With fewer than 32 bits left, no header fits, so decoding stops and finish judges
        // whether enough came out.
        if (s + 32 > total_bits) break;
        const std::uint32_t head = bits32_at(data, s);
        if (head == kAlzEndMarker) break;
        if (head != kAlzBlockMarker)
            return AlzError::text(AlzError::Kind::Bzip2, fmt::format("expected ALZ block header, got {:08x}", head));
        const std::uint64_t b = s + 32;
        std::uint64_t q = b;
        // A marker pattern can occur by chance inside a block body. A failed candidate boundary is
        // skipped, and the next marker after it is tried.
        for (std::uint32_t attempt = 1;; ++attempt) {
            if (attempt > kAlzMaxBoundaryAttempts)
                return AlzError::text(AlzError::Kind::Bzip2, "block boundary not found");
            const std::uint64_t c = find_marker(data, q, total_bits);
            // Each attempt rebuilds from the same start b, so a later candidate costs its full
            // span again.
            work += (c - b) / 8;
            if (work > budget)
                return AlzError::text(AlzError::Kind::Bzip2, "bzip2 boundary search exceeded work budget");
            std::vector<std::uint8_t> stream = rebuild_bzip2_block(data, b, c);
            block.clear();
            if (auto d = decode_rebuilt(stream, block, declared - out.total(), declared); !d) return std::move(d).error();
            if (!block.empty()) {
                if (auto w = out.write(block); !w) return std::move(w).error();
                // The next loop iteration expects the marker found at c to be the following
                // block's header.
                s = c;
                break;
            }
            // Once the search has reached the end of the data without producing a block, no later
            // candidate exists.
            if (c >= total_bits) return AlzError::text(AlzError::Kind::Bzip2, "could not decode bzip2 block");
            q = c + 1;
        }
    }
    return out.finish();
}

std::string alz_password_bytes(std::string_view utf8_password) { return encode_euc_kr_with_references(utf8_password); }

AlzResult<std::optional<codecs::ZipCryptoCipher>> prepare_alz_keys(const AlzEntry& entry,
                                                                    const std::optional<std::string>& password) {
    // A successful empty optional tells decoders to skip decryption.
    if (!entry.encrypted()) return std::optional<codecs::ZipCryptoCipher>();
    if (!password || !entry.encryption_header) return AlzError::make(AlzError::Kind::PasswordNotSet);
    const std::string bytes = alz_password_bytes(*password);
    codecs::ZipCryptoCipher keys(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // The stored header is copied because entry is const. Decrypting the copy also moves the keys
    // past the header, to where the data begins.
    std::array<std::uint8_t, kAlzEncryptionHeaderSize> header = *entry.encryption_header;
    keys.decrypt(header);
    // With kAlzFlagCheckFromTime set, the last decrypted header byte must equal the high byte of
    // the DOS time; otherwise it must equal the top byte of the CRC-32.
    const std::uint8_t check = (entry.flags & kAlzFlagCheckFromTime) ? static_cast<std::uint8_t>(entry.dos_time >> 8)
                                                                     : static_cast<std::uint8_t>(entry.crc32 >> 24);
    if (header.back() != check) return AlzError::make(AlzError::Kind::InvalidPassword);
    return std::optional<codecs::ZipCryptoCipher>(keys);
}

AlzResult<std::uint32_t> decode_alz_entry(Reader& source, Writer& sink, const AlzEntry& entry, std::uint64_t declared,
                                          std::optional<codecs::ZipCryptoCipher>& keys) {
    switch (entry.method) {
    case static_cast<std::uint8_t>(AlzMethod::Store): {
        CheckedOutput out(sink, declared);
        // Stored data is as long as it is compressed, so compressed_size bounds the copy, and
        // declared is still enforced by CheckedOutput.
        return decode_store(source, out, entry.compressed_size, keys);
    }
    case static_cast<std::uint8_t>(AlzMethod::Deflate): {
        CheckedOutput out(sink, declared);
        return decode_deflate(source, out, entry.compressed_size, keys);
    }
    case static_cast<std::uint8_t>(AlzMethod::Bzip2): {
        // Held whole for the bit-level boundary search, so bounded first.
        if (entry.compressed_size > kAlzMaxBzip2Input)
            return AlzError::text(AlzError::Kind::Bzip2, "compressed size exceeds limit");
        std::vector<std::uint8_t> data;
        // Even under the limit the allocation can fail, and that failure is reported as an error
        // instead of an exception.
        try {
            data.resize(static_cast<std::size_t>(entry.compressed_size));
        } catch (const std::bad_alloc&) {
            return io_error(IoError::make(IoErrorKind::OutOfMemory, "out of memory"));
        }
        std::size_t got = 0;
        while (got < data.size()) {
            auto r = source.read(std::span(data).subspan(got));
            if (!r) {
                // An interrupted read is retried, and a read returning zero bytes means the data
                // ended early.
                if (r.error().kind == IoErrorKind::Interrupted) continue;
                return io_error(std::move(r).error());
            }
            if (*r == 0) return io_error(IoError::make(IoErrorKind::UnexpectedEof, "unexpected end of file"));
            got += *r;
        }
        // The whole body is decrypted in one call, in order, before the bit-level search sees it.
        decrypt(keys, data);
        return decode_alz_bzip2(data, sink, declared);
    }
    // The unknown method's number is carried in the error.
    default: return AlzError::number(AlzError::Kind::UnknownCompression, entry.method);
    }
}

}  // namespace varmo
