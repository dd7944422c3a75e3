// azo_test.cpp - the AZO block decoder, x86 filter and stream.
//
// No program here writes AZO and the shared corpus has no sample, so the
// streams come from the test-side encoder (azo_test_encoder.h), written apart
// from the decoder: round trips must be byte-exact, and the encoder's counts
// show that every kind of decision was exercised. Bad blocks are scripted
// decision by decision through the same encoder; bad streams are framed by
// hand.

#include "codecs/azo.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <libdeflate.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "azo_test_encoder.h"
#include "codec_test_support.h"
#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using namespace azo_testing;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Words in random order: text with repeats near and far.
std::vector<std::uint8_t> sample_text(std::size_t size, std::uint32_t seed) {
    // The generator is a linear congruential one, and only bits 16 and up choose a word because
    // its low bits repeat with short periods. Each word is followed by a space, so the same seed
    // always gives the same text, with repeats both close together and far apart.
    static const char* const kWords[] = {"archive", "block",  "stream", "the",    "of",     "decoder", "match",
                                         "literal", "history", "length", "a",      "window", "entry",   "and",
                                         "varmo",   "bytes",   "data",   "copy",   "slot",   "model",   "\n"};
    std::vector<std::uint8_t> out;
    std::uint32_t s = seed;
    while (out.size() < size) {
        s = s * 1103515245u + 12345u;
        const char* w = kWords[(s >> 16) % std::size(kWords)];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(' ');
    }
    // The last word is usually cut part way, so the result is exactly `size` bytes.
    out.resize(size);
    return out;
}

// The first bytes of an x86-64 ELF program (this test binary).
std::vector<std::uint8_t> elf_program(std::size_t size) {
    // This reads the running executable through the Linux /proc path. If the file is shorter than
    // `size`, or cannot be opened, gcount() shrinks the result, down to empty; the round trips
    // assert that their data is not empty.
    std::ifstream f("/proc/self/exe", std::ios::binary);
    std::vector<std::uint8_t> out(size);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    out.resize(static_cast<std::size_t>(f.gcount()));
    return out;
}

// Keeps everything the decoder wrote next to its result, so a failing case can still check the
// bytes that came out before the error. The result starts as a zero CRC only so that the struct
// can be default constructed.
struct Decoded {
    std::vector<std::uint8_t> bytes;
    AzoResult<std::uint32_t> result = std::uint32_t{0};
};

// `parallel` is the thread count for the decoder. On success the result is the CRC-32 of the
// output, which the tests compare against crc_of.
Decoded decode(std::span<const std::uint8_t> stream, std::uint64_t max_output, unsigned parallel) {
    Decoded d;
    VectorWriter w(d.bytes);
    d.result = decode_azo_stream(stream, w, max_output, parallel);
    return d;
}

// CRC-32 starting from 0, the same value that decode_azo_stream returns on success. For empty
// input it is 0.
std::uint32_t crc_of(const std::vector<std::uint8_t>& b) { return libdeflate_crc32(0, b.data(), b.size()); }

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

// The encoder rebuilds the slot tables from their rules; the round trips
// only prove that both sides agree, so the stated values are checked here.
TEST(AzoRoundTrip, EncoderTablesHaveTheKnownValues) {
    const SlotTable& d = distance_table();
    const SlotTable& l = length_table();
    // Distance slots 0 to 19 each stand for one distance, 1 to 20. The spacing then grows to 2,
    // then 4, then 8, as the next check shows: 21 to 29 in steps of 2, 33 to 45 in steps of 4,
    // then 53.
    for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(d.base[i], i + 1);
    EXPECT_EQ(std::vector<std::uint32_t>(d.base.begin() + 20, d.base.begin() + 30),
              (std::vector<std::uint32_t>{21, 23, 25, 27, 29, 33, 37, 41, 45, 53}));
    // The last distance slot starts at 939524109 and adds 27 extra bits.
    EXPECT_EQ(d.base[127], 939524109u);
    EXPECT_EQ(d.extra[127], 27u);
    // Length slots 0 to 39 cover lengths 2 to 41 one by one. Slots 40 to 48 step by 2 (42 to 58),
    // and slot 49 jumps by 4 to 62.
    for (unsigned i = 0; i < 40; ++i) EXPECT_EQ(l.base[i], i + 2);
    EXPECT_EQ(std::vector<std::uint32_t>(l.base.begin() + 40, l.base.begin() + 50),
              (std::vector<std::uint32_t>{42, 44, 46, 48, 50, 52, 54, 56, 58, 62}));
    EXPECT_EQ(l.base[127], 30746u);
    EXPECT_EQ(l.last(), kAzoMaxMatch);
}

struct RoundTrip {
    std::string name;
    std::vector<std::uint8_t> data;
    StreamOptions options;
    // When true, the stream must come out strictly smaller than the data. One and two bytes can
    // never shrink, because the framing alone adds 26 bytes.
    bool compresses;  // whether coding must shrink it
};

std::vector<RoundTrip> round_trips() {
    std::vector<RoundTrip> v;
    v.push_back({"text", sample_text(48 * 1024, 7), {}, true});
    // Random data cannot be coded smaller, so the encoder is expected to fall back to a stored
    // block.
    v.push_back({"random bytes are stored", testing::pseudo_random_bytes(20000, 3), {}, false});
    v.push_back({"70000 zeros", std::vector<std::uint8_t>(70000, 0), {}, true});
    v.push_back({"run of one byte", std::vector<std::uint8_t>(100000, 'x'), {}, true});
    v.push_back({"one byte", bytes_of("Q"), {}, false});
    v.push_back({"two bytes", bytes_of("ab"), {}, false});
    v.push_back({"65536 bytes", sample_text(65536, 11), {}, true});
    StreamOptions x86;
    x86.x86 = true;
    v.push_back({"ELF program with the x86 filter", elf_program(160 * 1024), x86, true});
    StreamOptions multi;
    // With 16 KiB blocks, the 80 KiB mixed input (60 KiB of text with 20 KiB of noise spliced in
    // at 30 KiB) splits into five blocks. Blocks 1 and 4 in the encoder's numbering are forced to
    // be stored.
    multi.block_size = 16 * 1024;
    multi.stored_blocks = {1, 4};
    auto mixed = sample_text(60 * 1024, 5);
    const auto noise = testing::pseudo_random_bytes(20 * 1024, 9);
    mixed.insert(mixed.begin() + 30 * 1024, noise.begin(), noise.end());
    v.push_back({"several blocks, some stored", mixed, multi, true});
    // The same options are reused with the filter switched on, so the filter must also be undone
    // on the stored blocks of the 96 KiB program.
    multi.x86 = true;
    v.push_back({"several blocks, x86 filter on stored ones too", elf_program(96 * 1024), multi, true});
    return v;
}

TEST(AzoRoundTrip, StreamsDecodeByteExactSeriallyAndInParallel) {
    for (const auto& rt : round_trips()) {
        SCOPED_TRACE(rt.name);
        ASSERT_FALSE(rt.data.empty());
        // max_output is the exact data size, so each of these cases also shows that output equal
        // to the limit is accepted. Every stream is decoded with one thread and with four.
        const auto stream = make_stream(rt.data, rt.options);
        if (rt.compresses) {
            EXPECT_LT(stream.size(), rt.data.size());
        }
        for (unsigned parallel : {1u, 4u}) {
            SCOPED_TRACE(parallel);
            const auto d = decode(stream, rt.data.size(), parallel);
            ASSERT_TRUE(d.result) << d.result.error().text();
            EXPECT_EQ(*d.result, crc_of(rt.data));
            EXPECT_TRUE(d.bytes == rt.data);
        }
    }
}

TEST(AzoRoundTrip, RandomBytesAreStoredUnchanged) {
    const auto data = testing::pseudo_random_bytes(5000, 21);
    const auto stream = make_stream(data);
    // A stored stream is laid out as the 2-byte start ('1', 0), a 12-byte block header, the raw
    // bytes, and a 12-byte end marker. So the data begins at offset 14.
    ASSERT_EQ(stream.size(), 2 + 12 + data.size() + 12);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.begin() + 14));
}

TEST(AzoRoundTrip, EveryKindOfDecisionIsExercised) {
    // The counts add up over the whole round-trip corpus, with no x86 filter applied. Each kind of
    // decision must occur at least once, or the round trips would leave some decoder path
    // untested.
    EncodeStats s;
    for (const auto& rt : round_trips()) {
        std::vector<std::uint8_t> block = rt.data;
        (void)encode_block(block, &s);
    }
    EXPECT_GT(s.literals, 0u);
    EXPECT_GT(s.new_distance_plain, 0u);
    EXPECT_GT(s.new_distance_extra, 0u);
    EXPECT_GT(s.recent_distance[0], 0u);
    EXPECT_GT(s.recent_distance[1], 0u);
    EXPECT_GT(s.history_new_index, 0u);
    EXPECT_GT(s.history_recent_index[0], 0u);
    EXPECT_GT(s.history_recent_index[1], 0u);
    EXPECT_GT(s.length_extra, 0u);
    EXPECT_GT(s.longest_matches, 0u);
    EXPECT_GT(s.past_end, 0u);
}

// ---------------------------------------------------------------------------
// Single blocks
// ---------------------------------------------------------------------------

TEST(AzoBlock, EncodedBlocksDecodeAndSpareOrMissingInputIsJudgedByBytesFetched) {
    // The inputs are a lone 'Z', a lone 0xFF byte, and 3000 bytes of text.
    for (const auto& data : {bytes_of("Z"), bytes_of("\xff"), sample_text(3000, 2)}) {
        SCOPED_TRACE(data.size());
        auto coded = encode_block(data);
        auto out = azo_decode_block(coded, static_cast<std::uint32_t>(data.size()));
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_TRUE(*out == data);

        // Zero bytes at the end may be left out: missing input reads as zeros.
        auto cut = coded;
        while (!cut.empty() && cut.back() == 0) cut.pop_back();
        out = azo_decode_block(cut, static_cast<std::uint32_t>(data.size()));
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_TRUE(*out == data);

        // One extra byte that the decoder never fetches counts as trailing and fails the block.
        // Zeros that are left out, as above, do not fail it.
        coded.push_back(0);
        out = azo_decode_block(coded, static_cast<std::uint32_t>(data.size()));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), "AZO error: trailing bytes in compressed block");
    }
}

// A few coded bytes that declare a large block run out long before it is
// full: the zeros read past the end are bounded, so the block fails at once
// instead of decoding megabytes of zeros.
TEST(AzoBlock, AFewBytesCannotFillALargeBlockWithZeros) {
    // The block holds one literal but declares 64 MiB. message_text() is the error text without
    // the "AZO error: " prefix that text() adds.
    BlockEncoder e;
    e.literal('a', 0);
    const auto coded = e.finish();
    const auto out = azo_decode_block(coded, 64u << 20);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message_text(), "compressed block ends early");
}

// Blocks written decision by decision; `want` is the output or the error.
struct Scripted {
    std::string name;
    std::function<void(BlockEncoder&)> script;
    std::uint32_t size;
    std::string want;
    bool fails;
};

TEST(AzoBlock, ScriptedDecisions) {
    const std::vector<Scripted> cases = {
        {"recent distance 2 before any distance was coded",
         [](BlockEncoder& e) {
             // The second argument of literal() is the byte before it, 0 at the start of the
             // block.
             e.literal('a', 0);
             e.literal('b', 'a');
             // No distance has been coded yet, so recent slot 1 holds distance 2. Copying 5 bytes
             // at distance 2 after "ab" gives "ababa", so the whole output is "abababa".
             e.recent(1, 5);
         },
         7, "abababa", false},
        {"history match from the initial histories copies from the start",
         [](BlockEncoder& e) {
             e.literal('x', 0);
             e.literal('y', 'x');
             e.literal('z', 'y');
             // At position 3 the distance is 3, so 5 bytes copy "xyzxy".
             e.history_index(3);  // length 5 at position 0: distance = pos
         },
         8, "xyzxyzxy", false},
        {"distance 1 repeats the last byte, cut at the end",
         [](BlockEncoder& e) {
             e.literal('q', 0);
             // Recent slot 0 starts at distance 1. The 40-byte length is cut to the 8 bytes left
             // in the 9-byte block.
             e.recent(0, 40);
         },
         9, "qqqqqqqqq", false},
        {"recent distance beyond the output",
         [](BlockEncoder& e) {
             e.literal('a', 0);
             // Distance 2 at position 1 would reach before the start of the block.
             e.recent(1, 2);
         },
         10, "invalid match: distance=2, pos=1", true},
        {"new distance one past the start",
         [](BlockEncoder& e) {
             e.literal('a', 0);
             e.literal('b', 'a');
             e.literal('c', 'b');
             // At position 3, distance 3 would be the first byte, so distance 4 is one past it.
             e.new_distance(4, 2);
         },
         10, "invalid match: distance=4, pos=3", true},
        {"new distance with extra bits beyond the output",
         [](BlockEncoder& e) {
             e.literal('a', 0);
             e.literal('b', 'a');
             e.new_distance(1000000, 30000);
         },
         50, "invalid match: distance=1000000, pos=2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockEncoder e;
        c.script(e);
        const auto coded = e.finish();
        const auto out = azo_decode_block(coded, c.size);
        if (c.fails) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message_text(), c.want);
        } else {
            ASSERT_TRUE(out) << out.error().text();
            EXPECT_EQ(std::string(out->begin(), out->end()), c.want);
        }
    }
}

TEST(AzoBlock, ArbitraryInputNeverOverrunsAndBlockSizeIsBounded) {
    // Garbage decodes to something or fails, with exactly n bytes on success.
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const auto junk = testing::pseudo_random_bytes(64 + seed * 7, seed);
        const auto out = azo_decode_block(junk, 1000 + seed);
        if (out) {
            EXPECT_EQ(out->size(), 1000u + seed);
        }
    }
    // kAzoMaxBlockSize is 268435456 (0x10000000), so one over it is refused, even with only a
    // single byte of input.
    const auto big = azo_decode_block(bytes_of("x"), kAzoMaxBlockSize + 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message_text(), "block size 268435457 exceeds limit");
}

// ---------------------------------------------------------------------------
// x86 filter
// ---------------------------------------------------------------------------

TEST(AzoX86Filter, ConvertsNearTargetsRelativeToTheBlockStart) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> in, out;
    };
    // The filter subtracts the opcode's position from the stored 32-bit value. Here an E8 at
    // offset 16 holding 0 becomes -16, stored little-endian as F0 FF FF FF.
    std::vector<std::uint8_t> at16(16, 0x90);
    at16.insert(at16.end(), {0xE8, 0, 0, 0, 0});
    std::vector<std::uint8_t> at16_out(16, 0x90);
    at16_out.insert(at16_out.end(), {0xE8, 0xF0, 0xFF, 0xFF, 0xFF});
    // Only operands whose top byte is 00 or FF are converted. After such an opcode, its four
    // operand bytes are skipped, as the "far target" case shows: the E8 at offset 1 lies inside
    // the first operand and is left alone. An opcode needs four bytes after it, so one in the last
    // four bytes is never touched.
    const std::vector<Case> cases = {
        {"call at 16 with target 0", at16, at16_out},
        {"shorter than an instruction", {0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}},
        {"jump at 0, positive target", {0xE9, 0x10, 0, 0, 0}, {0xE9, 0x10, 0, 0, 0}},
        {"jump at 1, bit 24 of the result sets the top byte",
         {0x00, 0xE9, 0x00, 0x00, 0x00, 0x00},
         {0x00, 0xE9, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"top byte 0xFF, negative target", {0x00, 0xE8, 0x05, 0x00, 0x00, 0xFF}, {0x00, 0xE8, 0x04, 0x00, 0x00, 0xFF}},
        {"opcode in the last four bytes untouched", {0x00, 0x00, 0xE8, 0x00, 0x00, 0x00}, {0x00, 0x00, 0xE8, 0x00, 0x00, 0x00}},
        {"far target skipped with its four bytes",
         {0xE8, 0xE8, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
         {0xE8, 0xE8, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"other opcodes", {0xE7, 0xEA, 0, 0, 0, 0}, {0xE7, 0xEA, 0, 0, 0, 0}},
    };
    // The case is taken by value because the filter works in place and `cases` is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        azo_x86_filter(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(AzoX86Filter, UndoesTheEncoderTransform) {
    auto data = testing::pseudo_random_bytes(50000, 17);
    // Planting E8/E9 every 13 bytes keeps the five-byte instructions from overlapping. Setting the
    // top byte to 00 or FF makes sure each one is eligible for conversion.
    for (std::size_t i = 0; i + 5 < data.size(); i += 13) {
        data[i] = (i & 1) ? 0xE8 : 0xE9;
        data[i + 4] = (i & 2) ? 0xFF : 0x00;
    }
    auto copy = data;
    x86_forward(copy);
    // This proves the forward transform changed something, so restoring the original below is a
    // real test.
    EXPECT_NE(copy, data);
    azo_x86_filter(copy);
    EXPECT_EQ(copy, data);
}

// ---------------------------------------------------------------------------
// Stream framing
// ---------------------------------------------------------------------------

std::vector<std::uint8_t> framed(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The header fields are the block size, the compressed size and a check value, written by the test
// encoder's put_block_header.
std::vector<std::uint8_t> header(std::uint32_t u, std::uint32_t c, std::uint32_t k) {
    std::vector<std::uint8_t> h;
    put_block_header(h, u, c, k);
    return h;
}
// The check value that the decoder accepts is the block size XOR the compressed size, as "bad
// check value" shows.
std::vector<std::uint8_t> header(std::uint32_t u, std::uint32_t c) { return header(u, c, u ^ c); }

TEST(AzoStream, FramingFaults) {
    // The start is the version byte '1' and one more byte. For "version 2" the error reports 50,
    // the character code of '2'.
    const std::vector<std::uint8_t> start = {'1', 0};
    const auto end = header(0, 0, 0);
    const auto five = bytes_of("hello");
    struct Case {
        std::string name;
        std::vector<std::uint8_t> stream;
        std::uint64_t max_output;
        std::string error;    // empty: success
        std::string written;  // output before the failure
    };
    // A header with block size 0 and compressed size 0 ends the stream whatever its check value,
    // and anything after it is ignored. Equal sizes, as in header(5, 5), mark a stored block that
    // is copied as it is. The check value is verified before the sizes are: check 7 fails on the
    // zero size, check 6 fails on the check. The max_output limit is tested against the running
    // total before a block is decoded, so earlier blocks stay written.
    const std::vector<Case> cases = {
        {"empty", {}, 100, "data too short", ""},
        {"version only", {'1'}, 100, "data too short", ""},
        {"version 2", framed({{'2', 0}, end}), 100, "unsupported AZO version: 50", ""},
        {"no blocks, no end marker", start, 100, "truncated block header", ""},
        {"end marker cut short", framed({start, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}), 100, "truncated block header", ""},
        {"stored block without end marker", framed({start, header(5, 5), five}), 100, "truncated block header",
         "hello"},
        {"end marker with a check value, then junk", framed({start, header(5, 5), five, header(0, 0, 1234), {9, 9}}),
         100, "", "hello"},
        {"zero block size", framed({start, header(0, 7, 7), end}), 100, "zero block size", ""},
        {"zero block size, bad check", framed({start, header(0, 7, 6), end}), 100, "block check value mismatch", ""},
        {"bad check value", framed({start, header(5, 3, 5 ^ 3 ^ 1), {1, 2, 3}, end}), 100,
         "block check value mismatch", ""},
        {"zero compressed size", framed({start, header(5, 0), end}), 100, "zero compressed size", ""},
        {"block size above the limit", framed({start, header(0x10000001, 3), {1, 2, 3}, end}), UINT64_MAX,
         "block size 268435457 exceeds limit", ""},
        {"block size at the limit passes that check", framed({start, header(0x10000000, 3), {1, 2, 3}, end}),
         0x0FFFFFFF, "output exceeds max_output", ""},
        {"block size at the limit, data missing", framed({start, header(0x10000000, 3), {1, 2}}), UINT64_MAX,
         "truncated block data", ""},
        {"sum beyond max output, checked before decoding",
         framed({start, header(5, 5), five, header(5, 5), five, end}), 9, "output exceeds max_output", "hello"},
        {"sum equal to max output", framed({start, header(5, 5), five, header(5, 5), five, end}), 10, "",
         "hellohello"},
        {"data cut short", framed({start, header(5, 5), {'h', 'e'}}), 100, "truncated block data", ""},
    };
    for (const auto& c : cases) {
        // Each case runs with one thread and with three. `written` is compared on failure too, so
        // the output written before the error is part of what is expected.
        for (unsigned parallel : {1u, 3u}) {
            SCOPED_TRACE(c.name + " / " + std::to_string(parallel));
            const auto d = decode(c.stream, c.max_output, parallel);
            if (c.error.empty()) {
                ASSERT_TRUE(d.result) << d.result.error().text();
                EXPECT_EQ(*d.result, crc_of(bytes_of(c.written)));
            } else {
                ASSERT_FALSE(d.result);
                EXPECT_EQ(d.result.error().kind(), AzoError::Kind::Message);
                EXPECT_EQ(d.result.error().text(), "AZO error: " + c.error);
            }
            EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), c.written);
        }
    }
}

TEST(AzoStream, FirstFailingBlockInStreamOrderWinsAndEarlierBlocksAreWritten) {
    const auto a = sample_text(4000, 1), b = sample_text(4000, 2), c = sample_text(4000, 3);
    // The stream is a good block, then b with a trailing byte, a good one, a block with an invalid
    // match, a good one, and the end marker. With any thread count the error must be the second
    // block's, and only `a` may reach the writer, even if later blocks were decoded first.
    auto spare = encode_block(b);
    spare.push_back(0x00);  // trailing byte: fails second
    BlockEncoder bad;       // invalid match: would fail fourth
    bad.literal('a', 0);
    bad.recent(1, 2);
    const auto bad_coded = bad.finish();
    // Builds a header with a matching check value, followed by the coded bytes.
    auto coded_block = [](const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& coded) {
        return framed({header(static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(coded.size())),
                       coded});
    };
    const auto stream = framed({{'1', 0}, coded_block(a, encode_block(a)), coded_block(b, spare),
                                coded_block(c, encode_block(c)), coded_block(a, bad_coded),
                                coded_block(c, encode_block(c)), header(0, 0)});
    for (unsigned parallel : {1u, 2u, 8u}) {
        SCOPED_TRACE(parallel);
        const auto d = decode(stream, UINT64_MAX, parallel);
        ASSERT_FALSE(d.result);
        EXPECT_EQ(d.result.error().text(), "AZO error: trailing bytes in compressed block");
        EXPECT_TRUE(d.bytes == a);
    }
}

// Blocks in flight follow the thread count and the memory bound, whatever
// the blocks declare; a bound below one block still decodes, one at a time,
// with the same output.
TEST(AzoStream, BlocksInFlightFollowThreadsAndMemory) {
    constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
    struct Case {
        unsigned threads;
        std::uint64_t memory;
        std::uint32_t largest;
        unsigned want;
    };
    // The expected counts follow the smaller of the thread count and memory divided by the largest
    // block, never below one. For example, 8 threads with 256 MiB and 64 MiB blocks give 4, and 3
    // threads with plenty of memory give 3. A budget smaller than one block, and zero memory, both
    // still give 1.
    for (const Case& c : {Case{1, UINT64_MAX, 64 * MiB, 1}, Case{8, 256 * MiB, 64 * MiB, 4},
                          Case{8, 256 * MiB, kAzoMaxBlockSize, 1}, Case{8, 32 * MiB, 64 * MiB, 1},
                          Case{3, 256 * MiB, 1 * MiB, 3}, Case{8, 0, 1, 1}}) {
        SCOPED_TRACE(fmt::format("{} threads, {} bytes, blocks of {}", c.threads, c.memory, c.largest));
        EXPECT_EQ(azo_blocks_in_flight(c.threads, c.memory, c.largest), c.want);
    }
    EXPECT_GE(azo_blocks_in_flight(0, UINT64_MAX, 1), 1u);

    const auto data = sample_text(200000, 9);
    StreamOptions small_blocks;
    small_blocks.block_size = 40000;
    // 200000 bytes in 40000-byte blocks make five blocks. They are decoded with 8 threads under
    // memory bounds from 1 byte to unlimited, and every run must give the same output.
    const auto stream = make_stream(data, small_blocks);
    for (std::uint64_t memory : {std::uint64_t{1}, std::uint64_t{100000}, std::uint64_t{UINT64_MAX}}) {
        SCOPED_TRACE(memory);
        std::vector<std::uint8_t> bytes;
        VectorWriter w(bytes);
        const auto crc = decode_azo_stream(stream, w, data.size(), 8, memory);
        ASSERT_TRUE(crc) << crc.error().text();
        EXPECT_EQ(*crc, crc_of(data));
        EXPECT_TRUE(bytes == data);
    }
}

// Every write fails with StorageFull, so the test can check that writer errors come back as
// AzoError Io.
class FailingWriter final : public Writer {
public:
    IoResult<std::size_t> write(std::span<const std::uint8_t>) override {
        return IoError::make(IoErrorKind::StorageFull, "no space left");
    }
};

TEST(AzoStream, ReaderAndWriterFailures) {
    const auto data = sample_text(10000, 4);
    const auto stream = make_stream(data);

    // From a reader: the packed size bounds what is read.
    std::vector<std::uint8_t> out;
    VectorWriter w(out);
    auto padded = stream;
    // The 100 bytes after the stream are never taken as stream data, because the packed size
    // argument, stream.size(), stops the read there.
    padded.insert(padded.end(), 100, 0xAA);
    auto r = codec_testing::bytes_reader(padded, 777);
    auto crc = decode_azo_stream(*r, w, stream.size(), data.size());
    ASSERT_TRUE(crc) << crc.error().text();
    EXPECT_EQ(*crc, crc_of(data));
    EXPECT_TRUE(out == data);

    auto short_reader = codec_testing::bytes_reader(stream);
    out.clear();
    // The packed size claims one byte more than the reader has, so the stream is reported
    // truncated before anything is written.
    crc = decode_azo_stream(*short_reader, w, stream.size() + 1, data.size());
    ASSERT_FALSE(crc);
    EXPECT_EQ(crc.error().text(), "AZO error: truncated AZO stream");
    EXPECT_TRUE(out.empty());

    // This reader gives the single byte '1' and then an I/O error. The error keeps its kind Io and
    // its text, under an "I/O error: " prefix.
    codec_testing::FailingReader failing({'1'}, IoError::make(IoErrorKind::Other, "disk gone"));
    crc = decode_azo_stream(failing, w, stream.size(), data.size());
    ASSERT_FALSE(crc);
    EXPECT_EQ(crc.error().kind(), AzoError::Kind::Io);
    EXPECT_EQ(crc.error().text(), "I/O error: disk gone");

    FailingWriter full;
    const auto stored = make_stream(testing::pseudo_random_bytes(100, 1));
    // Both a coded stream and a stored one must pass the writer's failure through.
    for (const auto* s : {&stream, &stored}) {
        crc = decode_azo_stream(*s, full, UINT64_MAX);
        ASSERT_FALSE(crc);
        EXPECT_EQ(crc.error().kind(), AzoError::Kind::Io);
        EXPECT_EQ(crc.error().text(), "I/O error: no space left");
    }
}

}  // namespace
}  // namespace varmo::codecs
