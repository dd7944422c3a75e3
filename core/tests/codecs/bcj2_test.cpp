// bcj2_test.cpp - the BCJ2 decoder.
//
// The real tests: 7zz writes a 7z archive whose BCJ2 inputs are each stored
// by a Copy coder, with an uncompressed header, so the four streams can be
// cut out of the archive by a small test-only header walk and decoded back to
// the original bytes; the corpus archive (main stream in LZMA2, which the
// walk unpacks with liblzma) is decoded the same way. The format's corners (an opcode as the last byte, output
// ending inside a target, streams cut short) come from a small encoder
// written here for the test.

#include "codecs/bcj2.h"

#include <gtest/gtest.h>

#include <lzma.h>

#include <fstream>
#include <map>

#include "codec_test_support.h"
#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using codec_testing::bytes_reader;
using codec_testing::drain;

struct Streams {
    std::vector<std::uint8_t> main, call, jump, rc;
};

// Builds a decoder over the four streams, telling it to produce `size` bytes. The same `step` is
// handed to all four input readers, so a small one makes the decoder meet every stream in small
// pieces.
Bcj2Reader make(const Streams& s, std::uint64_t size, std::size_t step = SIZE_MAX) {
    return Bcj2Reader(bytes_reader(s.main, step), bytes_reader(s.call, step), bytes_reader(s.jump, step),
                      bytes_reader(s.rc, step), size);
}

// x86-like bytes: random filler with many CALL, JMP and Jcc instructions
// whose targets fall inside the data, plus a few that point far away.
std::vector<std::uint8_t> x86_like(std::size_t size, std::uint32_t seed) {
    // Starts from pseudo-random filler; the branches below overwrite parts of it in place.
    auto out = testing::pseudo_random_bytes(size, seed);
    std::uint32_t s = seed;
    // A 32-bit linear congruential generator; the multiply and add wrap modulo 2^32 through
    // `std::uint32_t`.
    auto next = [&] { return s = s * 1664525u + 1013904223u; };
    // `i + 6 < size` leaves room for the longest form, two opcode bytes plus four target bytes.
    // The next branch starts 6 to 29 bytes later, so two branches never overlap.
    for (std::size_t i = 0; i + 6 < size; i += 6 + next() % 24) {
        // Kinds 0 and 1 give CALL (E8) and JMP (E9); kinds 2 and 3 both give a Jcc (0F 8x), so
        // about half the branches are Jcc.
        const std::uint32_t kind = next() % 4;
        std::size_t at = i;
        if (kind == 0) out[at++] = 0xE8;
        else if (kind == 1) out[at++] = 0xE9;
        else {
            out[at++] = 0x0F;
            out[at++] = static_cast<std::uint8_t>(0x80 + next() % 16);
        }
        // One target in eight is any 32-bit value, which lands far outside the data; the rest fall
        // in `[0, size)`.
        const std::uint32_t target = (next() % 8 == 0) ? next() : static_cast<std::uint32_t>(next() % size);
        // The displacement counts from the end of the 4-byte field. For example, a CALL at i = 100
        // has at = 101, and a target of 500 gives rel = 500 - 105 = 395.
        const std::uint32_t rel = target - static_cast<std::uint32_t>(at + 4);
        // The displacement is stored little-endian, as x86 does.
        for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(rel >> (8 * k));
    }
    return out;
}

// ---------------------------------------------------------------------------
// A test-only walk of a 7z archive with an uncompressed header
// ---------------------------------------------------------------------------

// LZMA2 through liblzma, for the corpus archive whose main stream is packed.
bool lzma2_decode(const std::vector<std::uint8_t>& props, const std::vector<std::uint8_t>& packed,
                  std::uint64_t size, std::vector<std::uint8_t>& out) {
    // LZMA2 properties are a single byte, and only values 0 to 40 are valid.
    if (props.size() != 1 || props[0] > 40) return false;
    lzma_options_lzma opt{};
    // The dictionary size is 2 or 3 (picked by the low bit) shifted by props/2 + 11. Props 18
    // gives 2 << 20 (2 MiB), props 19 gives 3 << 20, and 40 means 0xFFFFFFFF.
    opt.dict_size = props[0] == 40 ? 0xFFFFFFFFu : (2u | (props[0] & 1u)) << (props[0] / 2 + 11);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    out.assign(size, 0);
    std::size_t in_pos = 0, out_pos = 0;
    // Success needs both `LZMA_OK` and exactly `size` bytes written. A stream that ends early
    // fails here.
    return lzma_raw_buffer_decode(filters, nullptr, packed.data(), &in_pos, packed.size(), out.data(), &out_pos,
                                  out.size()) == LZMA_OK &&
           out_pos == size;
}

// The four BCJ2 inputs of the archive's only folder and the BCJ2 output size,
// when every input is packed directly or through a Copy or LZMA2 coder.
bool split_bcj2_archive(const std::vector<std::uint8_t>& archive, Streams& out, std::uint64_t& size) {
    codec_testing::SevenZipHeaderCursor c(archive);
    // Only a plain header is walked; an archive whose header is itself packed fails at the first
    // byte.
    if (c.byte() != 0x01 || c.byte() != 0x04 || c.byte() != 0x06) return false;  // Header, MainStreamsInfo, PackInfo
    const std::uint64_t pack_pos = c.number();
    const std::uint64_t num_pack = c.number();
    // 0x09 introduces the sizes of the packed streams.
    if (c.byte() != 0x09) return false;
    std::vector<std::uint64_t> pack_sizes;
    for (std::uint64_t i = 0; i < num_pack; ++i) pack_sizes.push_back(c.number());
    // 0x00 must close PackInfo straight away, so an archive that stores CRCs of its packed streams
    // is rejected.
    if (c.byte() != 0x00 || c.byte() != 0x07 || c.byte() != 0x0B) return false;  // UnpackInfo, Folder
    // The walk accepts exactly one folder, and its definition must follow inline (External = 0).
    if (c.number() != 1 || c.byte() != 0) return false;                              // one folder, inline

    struct Coder {
        std::vector<std::uint8_t> id;
        std::vector<std::uint8_t> props;
        // A simple coder has one input and one output; only a coder flagged complex reads other
        // counts.
        std::uint64_t first_in = 0, num_in = 1, first_out = 0, num_out = 1;
    };
    std::vector<Coder> coders(c.number());
    std::uint64_t total_in = 0, total_out = 0;
    for (auto& coder : coders) {
        // The low nibble of `flags` is the length of the method id, 0x10 marks a complex coder and
        // 0x20 marks properties that follow.
        const std::uint8_t flags = c.byte();
        for (int i = 0; i < (flags & 0x0F); ++i) coder.id.push_back(c.byte());
        if (flags & 0x10) {
            coder.num_in = c.number();
            coder.num_out = c.number();
        }
        if (flags & 0x20) {
            const auto n = c.number();
            for (std::uint64_t i = 0; i < n; ++i) coder.props.push_back(c.byte());
        }
        // Inputs and outputs are numbered across the whole folder in coder order. Each coder
        // records where its range starts.
        coder.first_in = total_in;
        coder.first_out = total_out;
        total_in += coder.num_in;
        total_out += coder.num_out;
    }
    std::map<std::uint64_t, std::uint64_t> bound;  // in index -> out index
    // A folder has one bind pair fewer than it has outputs. Each pair ties an input index to the
    // output that feeds it.
    for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
        const auto in = c.number();
        bound[in] = c.number();
    }
    // Inputs left unbound are the packed streams. When there is just one, its index is not written
    // and is found as the single unbound input.
    std::vector<std::uint64_t> packed_in(total_in - bound.size());
    if (packed_in.size() == 1) {
        for (std::uint64_t i = 0; i < total_in; ++i)
            if (!bound.count(i)) packed_in[0] = i;
    } else {
        for (auto& p : packed_in) p = c.number();
    }
    // The packed-stream count must agree with PackInfo. 0x0C then gives one unpacked size per
    // coder output.
    if (packed_in.size() != pack_sizes.size() || c.byte() != 0x0C) return false;
    std::vector<std::uint64_t> unpack_sizes;
    for (std::uint64_t i = 0; i < total_out; ++i) unpack_sizes.push_back(c.number());

    // 03 03 01 1B is the 7z method id of BCJ2.
    const std::vector<std::uint8_t> kBcj2Id = {0x03, 0x03, 0x01, 0x1B};
    const auto bcj2 = std::find_if(coders.begin(), coders.end(), [&](const Coder& k) { return k.id == kBcj2Id; });
    // BCJ2 must have four inputs, and it has a single output whose size is the size of the file.
    if (bcj2 == coders.end() || bcj2->num_in != 4) return false;
    size = unpack_sizes[bcj2->first_out];

    std::vector<std::uint64_t> pack_start(pack_sizes.size());
    // Packed streams lie back to back, starting `pack_pos` bytes after the signature header. Sizes
    // 10 and 20 give starts at base and base + 10.
    std::uint64_t at = codec_testing::SevenZipHeaderCursor::kSignatureHeaderSize + pack_pos;
    for (std::size_t k = 0; k < pack_sizes.size(); ++k) {
        pack_start[k] = at;
        at += pack_sizes[k];
    }
    // The position of an input in `packed_in` is also the index of its size in `pack_sizes`.
    auto packed_stream_of_in = [&](std::uint64_t in) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < packed_in.size(); ++k)
            if (packed_in[k] == in) return k;
        return std::nullopt;
    };
    // Listed in the order of the BCJ2 inputs: main, call, jump, range coder.
    std::vector<std::uint8_t>* targets[4] = {&out.main, &out.call, &out.jump, &out.rc};
    for (std::uint64_t j = 0; j < 4; ++j) {
        std::uint64_t in = bcj2->first_in + j;
        const Coder* feeder = nullptr;
        // A bound input is fed by another coder. The walk goes to that coder's first input, which
        // must itself be a packed stream; longer chains are not followed.
        if (bound.count(in)) {
            // Follow the bind pair to the coder that feeds this input.
            const auto out_index = bound[in];
            const auto it = std::find_if(coders.begin(), coders.end(), [&](const Coder& k) {
                return out_index >= k.first_out && out_index < k.first_out + k.num_out;
            });
            if (it == coders.end()) return false;
            feeder = &*it;
            in = feeder->first_in;
        }
        const auto k = packed_stream_of_in(in);
        if (!k) return false;
        std::vector<std::uint8_t> packed(archive.begin() + static_cast<std::ptrdiff_t>(pack_start[*k]),
                                         archive.begin() + static_cast<std::ptrdiff_t>(pack_start[*k] + pack_sizes[*k]));
        // A Copy coder (id 00), or no feeder at all, means the packed bytes are the stream itself.
        if (feeder == nullptr || feeder->id == std::vector<std::uint8_t>{0x00}) {
            *targets[j] = std::move(packed);
        } else if (feeder->id == std::vector<std::uint8_t>{0x21}) {
            // The feeder's output size, from the 0x0C list, tells the LZMA2 decode how many bytes
            // to expect.
            if (!lzma2_decode(feeder->props, packed, unpack_sizes[feeder->first_out], *targets[j])) return false;
        } else {
            return false;
        }
    }
    return true;
}

TEST(Bcj2, DecodesTheStreamsOf7zzsEncoder) {
    VARMO_REQUIRE_TOOL("7zz");
    // Synthetic branches plus real machine code: the start of this test binary.
    auto data = x86_like(200000, 61);
    {
        std::ifstream self("/proc/self/exe", std::ios::binary);
        std::vector<std::uint8_t> code(300000);
        self.read(reinterpret_cast<char*>(code.data()), static_cast<std::streamsize>(code.size()));
        // `gcount` trims the buffer when the binary is shorter than 300000 bytes.
        code.resize(static_cast<std::size_t>(self.gcount()));
        data.insert(data.end(), code.begin(), code.end());
    }
    data.push_back(0xE8);  // an opcode as the very last byte

    testing::TempDir dir;
    testing::write_file(dir / "x86.bin", data);
    // `-mhc=off` keeps the header uncompressed so the walk can read it, and `-mf=off` adds no
    // further filter. The `-mb` options bind BCJ2 outputs 1 to 3 to the three Copy coders, while
    // the main stream is packed directly.
    const auto r = testing::run_command(
        "7zz a -t7z -mhc=off -mf=off -m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3 out.7z x86.bin",
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;

    Streams s;
    std::uint64_t size = 0;
    ASSERT_TRUE(split_bcj2_archive(testing::read_bytes(dir / "out.7z"), s, size));
    ASSERT_EQ(size, data.size());
    // The encoder really converted branches through both side streams.
    EXPECT_GT(s.call.size(), 1000u);
    EXPECT_GT(s.jump.size(), 100u);
    // Each converted branch moves its four target bytes out of main into call or jump, so these
    // three sizes add up to the data size; the range coder stream is not counted.
    EXPECT_EQ(s.main.size() + s.call.size() + s.jump.size(), data.size());

    // Whole streams read with 64 KiB outputs, one-byte inputs with 3-byte outputs, and odd
    // 4099-byte inputs with one-byte outputs.
    for (auto [step, chunk] : {std::pair<std::size_t, std::size_t>{SIZE_MAX, 65536}, {1, 3}, {4099, 1}}) {
        SCOPED_TRACE(std::to_string(step) + "/" + std::to_string(chunk));
        auto reader = make(s, size, step);
        auto d = drain(reader, chunk);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.bytes, data);
    }
}

TEST(Bcj2, DecodesTheCorpusArchive) {
    CODEC_REQUIRE_FIXTURES(fx);
    Streams s;
    std::uint64_t size = 0;
    ASSERT_TRUE(split_bcj2_archive(testing::read_bytes(fx / "7z" / "test_read_format_7zip_bcj2_lzma2_1.7z"), s, size));
    ASSERT_EQ(size, 27328u);
    auto reader = make(s, size);
    auto d = drain(reader, 4096);
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.bytes.size(), 27328u);
    // The expected size and CRC-32 are those of the archived file, so a decode that goes wrong
    // anywhere changes the CRC.
    EXPECT_EQ(codec_testing::crc32_of(d.bytes), 0x95927D3Du);
}

// ---------------------------------------------------------------------------
// A small encoder for the corners of the format
// ---------------------------------------------------------------------------

// The LZMA range encoder with the same bit model as the decoder.
class RangeEncoder {
public:
    // Probabilities are 11-bit (2048 stands for 1) and give the chance of a 0 bit; each bit moves
    // them by 1/32 of the distance. From prob 1024 and the full range, bound = 0x1FFFFF * 1024 =
    // 0x7FFFFC00, and a 0 bit raises prob to 1056.
    void encode(std::uint16_t& prob, unsigned bit) {
        const std::uint32_t bound = (range_ >> 11) * prob;
        if (bit == 0) {
            range_ = bound;
            prob = static_cast<std::uint16_t>(prob + ((2048 - prob) >> 5));
        } else {
            low_ += bound;
            range_ -= bound;
            prob = static_cast<std::uint16_t>(prob - (prob >> 5));
        }
        // Keeps the range at or above 2^24, moving the top byte of `low_` out each time it grows
        // by a byte.
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
    std::vector<std::uint8_t> finish() {
        // Five shifts push out the cached byte and all four bytes of `low_`. The first byte
        // written is always the initial `cache_`, 0.
        for (int i = 0; i < 5; ++i) shift_low();
        return out_;
    }

private:
    void shift_low() {
        // Bit 32 of `low_` is a carry. A top byte of 0xFF with no carry could still change when a
        // carry arrives later, so it is only counted in `cache_size_`. Otherwise the cached byte
        // and any pending 0xFF bytes are written with the carry added, so 0xFF turns into 0x00.
        if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const auto carry = static_cast<std::uint8_t>(low_ >> 32);
            std::uint8_t temp = cache_;
            do {
                out_.push_back(static_cast<std::uint8_t>(temp + carry));
                temp = 0xFF;
            } while (--cache_size_ != 0);
            cache_ = static_cast<std::uint8_t>(low_ >> 24);
        }
        ++cache_size_;
        // Keeps the low 24 bits and shifts them up, dropping the byte just cached and the carry.
        low_ = (low_ & 0x00FFFFFF) << 8;
    }

    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint8_t cache_ = 0;
    // Counts the cached byte itself along with the pending 0xFF bytes behind it.
    std::uint64_t cache_size_ = 1;
    std::vector<std::uint8_t> out_;
};

// Converts the branches for which `convert` says so (when 4 bytes follow).
template <class Choice>
Streams encode(const std::vector<std::uint8_t>& data, Choice convert) {
    Streams s;
    RangeEncoder rc;
    // Indices 0 to 255 hold the E8 probability chosen by the byte before it, 256 is for E9 and 257
    // is for Jcc; all start at one half.
    std::vector<std::uint16_t> probs(258, 1024);
    std::uint8_t prev = 0;
    std::size_t i = 0;
    while (i < data.size()) {
        const std::uint8_t b = data[i];
        s.main.push_back(b);
        // A candidate is E8 or E9, or an 8x byte that follows 0F.
        const bool candidate = (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
        // An opcode as the last byte codes no bit at all, so the decoder must not read one there
        // either.
        if (!candidate || i + 1 == data.size()) {
            prev = b;
            ++i;
            continue;
        }
        std::uint16_t& prob = b == 0xE8 ? probs[prev] : b == 0xE9 ? probs[256] : probs[257];
        // A branch is converted only when its four target bytes exist; otherwise a 0 bit is coded
        // even when `convert` says yes.
        if (i + 4 < data.size() && convert(i)) {
            rc.encode(prob, 1);
            std::uint32_t rel = 0;
            for (int k = 0; k < 4; ++k) rel |= std::uint32_t(data[i + 1 + k]) << (8 * k);
            // Undoes `x86_like`: the CALL at 100 with rel 395 gives 395 + 105 = 500.
            const std::uint32_t absolute = rel + static_cast<std::uint32_t>(i + 5);
            auto& side = b == 0xE8 ? s.call : s.jump;
            // Side-stream targets are written big-endian, unlike the little-endian displacement in
            // the code.
            for (int k = 3; k >= 0; --k) side.push_back(static_cast<std::uint8_t>(absolute >> (8 * k)));
            // After a converted branch, the context is the last of its four target bytes.
            prev = data[i + 4];
            i += 5;
        } else {
            // A branch that is not converted leaves its target bytes in main, where they are
            // scanned again as ordinary bytes and may start candidates of their own.
            rc.encode(prob, 0);
            prev = b;
            ++i;
        }
    }
    s.rc = rc.finish();
    return s;
}

TEST(Bcj2, RoundTripsWhicheverBranchesTheEncoderConverts) {
    auto data = x86_like(50000, 71);
    // With only one byte after 0F 85, this Jcc can never be converted.
    data.insert(data.end(), {0x0F, 0x85, 0x01});  // Jcc with too few bytes after it
    data.push_back(0xE8);                         // and an opcode as the last byte
    const std::pair<const char*, bool (*)(std::size_t)> choices[] = {
        {"all", [](std::size_t) { return true; }},
        {"none", [](std::size_t) { return false; }},
        {"odd positions", [](std::size_t i) { return i % 2 == 1; }},
    };
    for (const auto& [name, choice] : choices) {
        SCOPED_TRACE(name);
        const auto s = encode(data, choice);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{100000}}) {
            auto reader = make(s, data.size(), 7);
            auto d = drain(reader, chunk);
            ASSERT_FALSE(d.error) << d.error->text;
            EXPECT_EQ(d.bytes, data);
        }
    }
}

TEST(Bcj2, AnyShorterOutputSizeGivesThePrefix) {
    // Output ending right after an opcode, inside a target, or anywhere else.
    const auto data = x86_like(3000, 81);
    const auto s = encode(data, [](std::size_t) { return true; });
    // The step `1 + size % 13` visits sizes 0, 1, 3, 7, 15, 18 and so on, so the ends fall at many
    // different offsets against the branches.
    for (std::size_t size = 0; size <= data.size(); size += 1 + size % 13) {
        SCOPED_TRACE(size);
        auto reader = make(s, size);
        auto d = drain(reader, 64);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.bytes, std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size)));
    }
}

TEST(Bcj2, StreamsCutShortFailWithInvalidData) {
    const auto data = x86_like(20000, 91);
    const auto s = encode(data, [](std::size_t) { return true; });
    ASSERT_FALSE(s.call.empty());
    ASSERT_FALSE(s.jump.empty());
    auto cut = [](std::vector<std::uint8_t> v, std::size_t keep) {
        v.resize(std::min(v.size(), keep));
        return v;
    };
    // Main loses its last byte, call loses two bytes so its last target is only part there, jump
    // keeps only 3 bytes, and the range coder keeps 4 bytes or none.
    const std::pair<const char*, Streams> cases[] = {
        {"main", {cut(s.main, s.main.size() - 1), s.call, s.jump, s.rc}},
        {"call", {s.main, cut(s.call, s.call.size() - 2), s.jump, s.rc}},
        {"jump", {s.main, s.call, cut(s.jump, 3), s.rc}},
        {"range coder", {s.main, s.call, s.jump, cut(s.rc, 4)}},
        {"empty range coder", {s.main, s.call, s.jump, {}}},
    };
    for (const auto& [name, streams] : cases) {
        SCOPED_TRACE(name);
        auto reader = make(streams, data.size());
        auto d = drain(reader, 1000);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
        EXPECT_EQ(d.error->text, "BCJ2 data is cut off");
        std::uint8_t b[1];
        // After the failure, a further read still returns an error.
        EXPECT_FALSE(reader.read(b).has_value());  // sticky
    }
}

TEST(Bcj2, ErrorsOfAnInputPassUnchanged) {
    const auto data = x86_like(5000, 101);
    const auto s = encode(data, [](std::size_t) { return true; });
    // The call stream fails with PermissionDenied; that error must reach the caller with its own
    // kind, not as InvalidData.
    Bcj2Reader reader(bytes_reader(s.main),
                      std::make_unique<codec_testing::FailingReader>(
                          std::vector<std::uint8_t>{}, IoError::make(IoErrorKind::PermissionDenied, "denied")),
                      bytes_reader(s.jump), bytes_reader(s.rc), data.size());
    auto d = drain(reader, 4096);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->kind, IoErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace varmo::codecs
