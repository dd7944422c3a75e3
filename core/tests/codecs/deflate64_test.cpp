// deflate64_test.cpp - the Deflate64 / DEFLATE stream decoder.
//
// Real streams come from 7zz (ZIP method 9, on data with matches farther than
// 32 KiB and matches longer than 258 bytes) and from python3's zlib (plain raw
// DEFLATE in every block type). The format's edges (the longest match, the
// farthest distance, the symbols one variant lacks) and the damaged cases are
// hand-made with a bit writer, so each test names exactly the field at fault.

#include "codecs/deflate64.h"

#include <gtest/gtest.h>

#include <string>

#include "codec_test_support.h"
#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using codec_testing::BitWriter;
using codec_testing::bytes_reader;
using codec_testing::drain;

// Appends the parts in the order given, so the result is their byte-for-byte concatenation.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Wraps the packed bytes in a reader that hands the decoder at most `step` bytes per inner read;
// the default SIZE_MAX hands over everything at once, and small steps make the decoder stop and
// resume inside fields.
Deflate64Reader make(std::vector<std::uint8_t> packed, InflateVariant v = InflateVariant::Deflate64,
                     std::size_t step = SIZE_MAX) {
    return Deflate64Reader(bytes_reader(std::move(packed), step), v);
}

// ---------------------------------------------------------------------------
// Streams written by 7zz
// ---------------------------------------------------------------------------

struct SevenZipCorpus {
    // Each original file name with its uncompressed contents; `entries` holds the raw ZIP entries
    // that 7zz wrote, and stays empty if the archive command failed.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    std::vector<codec_testing::RawZipEntry> entries;
};

// Far matches (a 20 KiB block repeated after 40 KiB of other data), long
// runs, text, and incompressible data (stored blocks). 7zz never needs length
// code 285 (its longest Deflate64 match fits code 284), so that code is tested
// on hand-made streams below.
const SevenZipCorpus& seven_zip_corpus() {
    // The lambda runs once, on the first call, so 7zz compresses the corpus a single time for all
    // tests that use it.
    static const SevenZipCorpus corpus = [] {
        SevenZipCorpus c;
        const auto r1 = testing::pseudo_random_bytes(20000, 1);
        const auto r2 = testing::pseudo_random_bytes(40000, 2);
        // far.bin is r1 (20000 bytes), r2 (40000), then r1 again at offset 60000: reusing that
        // copy of r1 needs a distance of 60000, well beyond the 32768 that plain DEFLATE can
        // reach.
        c.files.emplace_back("far.bin", concat({r1, r2, r1, r2, r1}));
        // 300000 equal bytes give runs far longer than 258, so Deflate64's longer matches are
        // used.
        c.files.emplace_back("zeros.bin", std::vector<std::uint8_t>(300000, 0));
        c.files.emplace_back("text.txt", testing::pseudo_random_bytes(300000, 3, true));
        // Mostly incompressible (stored blocks) but worth compressing as a whole.
        c.files.emplace_back("random.bin",
                             concat({testing::pseudo_random_bytes(100000, 4), std::vector<std::uint8_t>(50000, 'z')}));
        testing::TempDir dir;
        // Every name is added with a leading space, so the string can be appended directly to the
        // command line below.
        std::string names;
        for (const auto& [name, data] : c.files) {
            testing::write_file(dir / name, data);
            names += " " + name;
        }
        // -tzip picks the ZIP container, -mm=Deflate64 picks ZIP method 9, and -mx=9 picks the
        // highest level.
        const auto r = testing::run_command("7zz a -tzip -mm=Deflate64 -mx=9 out.zip" + names, dir.path());
        // On failure the corpus comes back with no entries, and the tests then fail on the entry
        // count.
        if (r.exit_code != 0) return c;
        c.entries = codec_testing::walk_zip(testing::read_bytes(dir / "out.zip"));
        return c;
    }();
    return corpus;
}

constexpr std::uint16_t kZipMethodDeflate64 = 9;

TEST(Deflate64, DecodesEveryEntryWrittenBy7zz) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& c = seven_zip_corpus();
    // Equal counts show that walk_zip accepted the archive and that 7zz stored every file.
    ASSERT_EQ(c.entries.size(), c.files.size());
    for (const auto& [name, data] : c.files) {
        SCOPED_TRACE(name);
        const auto* e = codec_testing::find_entry(c.entries, name);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->method, kZipMethodDeflate64);
        auto reader = make(e->data);
        auto d = drain(reader, 65536);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.bytes, data);
        // The decoder must reach the final block and count exactly the original length, not merely
        // yield the right bytes.
        EXPECT_TRUE(reader.finished());
        EXPECT_EQ(reader.total_out(), data.size());
    }
}

TEST(Deflate64, FarMatchesNeedTheDeflate64DistanceCodes) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& c = seven_zip_corpus();
    // Read as plain DEFLATE, the matches beyond 32 KiB use undefined distance
    // codes: the corpus really exercises the wider window.
    const auto* e = codec_testing::find_entry(c.entries, "far.bin");
    ASSERT_NE(e, nullptr);
    // The same far.bin stream read as plain DEFLATE, where distance codes 30 and 31 are undefined.
    auto reader = make(e->data, InflateVariant::Deflate);
    auto d = drain(reader, 65536);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->text, "deflate data uses an undefined distance code");
}

TEST(Deflate64, AnyReadSizeAndAnyInputChunkingGiveTheSameBytes) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& c = seven_zip_corpus();
    // text.txt is left out here; the three files cover far matches, long runs and stored blocks.
    for (const std::string name : {"far.bin", "zeros.bin", "random.bin"}) {
        const auto* e = codec_testing::find_entry(c.entries, name);
        ASSERT_NE(e, nullptr);
        // `want` is the original contents of the file named `name`, taken from the corpus list.
        const auto& want = std::find_if(c.files.begin(), c.files.end(), [&](auto& f) { return f.first == name; })->second;
        // step is the most input bytes per inner read, and chunk is the output buffer size: {1,
        // 4093} feeds one byte at a time, {3, 1} returns one byte per read, the primes misalign
        // both sides, and {SIZE_MAX, 100000} is the easy case.
        for (auto [step, chunk] : {std::pair<std::size_t, std::size_t>{1, 4093}, {3, 1}, {7919, 7}, {SIZE_MAX, 100000}}) {
            SCOPED_TRACE(name + " step " + std::to_string(step) + " chunk " + std::to_string(chunk));
            auto reader = make(e->data, InflateVariant::Deflate64, step);
            auto d = drain(reader, chunk);
            ASSERT_FALSE(d.error) << d.error->text;
            EXPECT_EQ(d.bytes, want);
        }
    }
}

TEST(Deflate64, EveryTruncationFailsWithInvalidData) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& c = seven_zip_corpus();
    const auto* e = codec_testing::find_entry(c.entries, "far.bin");
    ASSERT_NE(e, nullptr);
    // Every prefix, in steps so that the test stays small; the last bytes one by one.
    std::vector<std::size_t> cuts;
    // Prefixes at 0, 97, 194 and so on; for a 1000-byte stream that gives 0..970, and the next
    // loop adds 984..999. Every cut is shorter than the full stream.
    for (std::size_t n = 0; n < e->data.size(); n += 97) cuts.push_back(n);
    // For streams of 16 bytes or fewer the loop starts at 0. Any repeated cut is simply checked
    // twice.
    for (std::size_t n = e->data.size() > 16 ? e->data.size() - 16 : 0; n < e->data.size(); ++n) cuts.push_back(n);
    for (std::size_t n : cuts) {
        SCOPED_TRACE(n);
        auto reader = make(std::vector<std::uint8_t>(e->data.begin(), e->data.begin() + static_cast<std::ptrdiff_t>(n)));
        auto d = drain(reader, 65536);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
        // Every truncation, whether in a header, a table or block data, must give this one
        // message.
        EXPECT_EQ(d.error->text, "Deflate64 data is cut off");
        EXPECT_FALSE(reader.finished());
    }
}

TEST(Deflate64, FlippedBitsNeverCrashOrHang) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& c = seven_zip_corpus();
    const auto* e = codec_testing::find_entry(c.entries, "text.txt");
    ASSERT_NE(e, nullptr);
    // A fixed seed with the usual linear congruential constants, so the same bits are flipped on
    // every run.
    std::uint32_t seed = 12345;
    int failures = 0;
    for (int round = 0; round < 120; ++round) {
        auto damaged = e->data;
        // Rounds cycle through 1, 2, 3 and 4 flipped bits.
        for (int k = 0; k < 1 + round % 4; ++k) {
            seed = seed * 1103515245u + 12345u;
            // The bit index covers the whole stream; shifting out the low 4 bits skips the LCG's
            // short-period low bits.
            const std::size_t bit = (seed >> 4) % (damaged.size() * 8);
            damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        auto reader = make(std::move(damaged));
        // Bounded: a damaged stream may legitimately decode to a lot of bytes.
        auto d = drain(reader, 65536, 2u << 20);
        if (d.error) {
            ++failures;
            EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
            // The error is sticky.
            std::uint8_t b[1];
            // A read after the error must fail again rather than resume decoding.
            EXPECT_FALSE(reader.read(b).has_value());
        }
    }
    // At least one of the 120 damaged streams must be rejected, which shows the damage reached the
    // decoder.
    EXPECT_GT(failures, 0);
}

// ---------------------------------------------------------------------------
// Plain DEFLATE written by zlib
// ---------------------------------------------------------------------------

TEST(Deflate64, DecodesPlainDeflateFromZlibInEveryBlockType) {
    VARMO_REQUIRE_TOOL("python3");
    testing::TempDir dir;
    // Text yields matches, including ones of length 258; random data mostly yields literals and
    // stored blocks.
    const auto text = testing::pseudo_random_bytes(300000, 7, true);
    const auto random = testing::pseudo_random_bytes(70000, 8);
    testing::write_file(dir / "text", text);
    testing::write_file(dir / "random", random);
    // level, strategy (0 default, 1 filtered, 2 huffman only, 3 rle, 4 fixed),
    // and whether to cut the stream with sync flushes (empty stored blocks).
    testing::write_file(dir / "make.py", std::string(R"(import zlib, sys
for name in ("text", "random"):
    data = open(name, "rb").read()
    for level, strategy, sync in ((0,0,0),(1,0,0),(6,0,1),(9,0,0),(9,1,0),(6,2,0),(6,3,1),(6,4,0),(9,4,1)):
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
        out = b""
        step = 10007 if sync else len(data) + 1
        for i in range(0, len(data), step):
            out += c.compress(data[i:i+step])
            if sync: out += c.flush(zlib.Z_SYNC_FLUSH)
        out += c.flush()
        open("%s.%d.%d.%d" % (name, level, strategy, sync), "wb").write(out)
)"));
    // The script writes nine streams for each of the two inputs: raw DEFLATE (wbits -15, no zlib
    // header) with memLevel 9, under the level, strategy and sync settings in the tuple list.
    ASSERT_EQ(testing::run_command("python3 make.py", dir.path()).exit_code, 0);
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const auto file = entry.path().filename().string();
        // Skips the script and the two inputs, which are the only names without a dot.
        if (file.find('.') == std::string::npos || file == "make.py") continue;
        SCOPED_TRACE(file);
        // rfind at position 0 acts as a prefix test on the file name.
        const bool is_text = file.rfind("text", 0) == 0;
        const auto& want = is_text ? text : random;
        const auto packed = testing::read_bytes(entry.path());
        // An input step of 4099 and an output chunk of 5000 make block boundaries and sync flushes
        // fall mid-read.
        auto plain = make(packed, InflateVariant::Deflate, 4099);
        auto d = drain(plain, 5000);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.bytes, want);
        // Random data has no 258-byte match, so code 285 never occurs and
        // Deflate64 reads the same stream identically.
        if (!is_text) {
            auto wide = make(packed, InflateVariant::Deflate64);
            auto w = drain(wide, 65536);
            ASSERT_FALSE(w.error) << w.error->text;
            EXPECT_EQ(w.bytes, want);
        }
        ++checked;
    }
    // 2 inputs × 9 settings = 18 streams; a lower count means the script wrote fewer files than
    // expected.
    EXPECT_EQ(checked, 18);
}

// ---------------------------------------------------------------------------
// Hand-made streams: the format's edges
// ---------------------------------------------------------------------------

void fixed_header(BitWriter& w, bool final_block) {
    // BFINAL as one bit, then BTYPE as two bits; BTYPE 1 selects the fixed Huffman codes.
    w.bits(final_block ? 1 : 0, 1);
    w.bits(1, 2);  // fixed Huffman codes
}

// The fixed literal/length code: 0-143 take 8 bits from 0x30, 144-255 take 9 bits from 0x190,
// 256-279 take 7 bits from 0, and 280-287 take 8 bits from 0xC0. For example, 'x' (120) is 0xA8
// and 285 is 0xC5.
void fixed_litlen(BitWriter& w, unsigned sym) {
    if (sym < 144) w.code(0x30 + sym, 8);
    else if (sym < 256) w.code(0x190 + sym - 144, 9);
    else if (sym < 280) w.code(sym - 256, 7);
    else w.code(0xC0 + sym - 280, 8);
}

// Fixed distance codes are 5 bits wide, and each code equals its symbol.
void fixed_dist(BitWriter& w, unsigned sym) { w.code(sym, 5); }

// Stored block: the 3 header bits, padding to a byte boundary, then LEN and its ones' complement
// NLEN (3 gives 0x0003 and 0xFFFC), then the bytes. LEN is 16 bits, so data is limited to 65535
// bytes.
void stored_block(BitWriter& w, bool final_block, const std::vector<std::uint8_t>& data) {
    w.bits(final_block ? 1 : 0, 1);
    w.bits(0, 2);
    w.align();
    w.bits(static_cast<std::uint32_t>(data.size()), 16);
    w.bits(static_cast<std::uint32_t>(data.size()) ^ 0xFFFF, 16);
    for (auto b : data) w.byte(b);
}

TEST(Deflate64, LengthCode285CarriesSixteenExtraBits) {
    // 'x', then the longest match: 3 + 65535 bytes at distance 1, longer than
    // the window itself.
    BitWriter w;
    fixed_header(w, true);
    fixed_litlen(w, 'x');
    fixed_litlen(w, 285);
    // In Deflate64, code 285 is base 3 plus 16 extra bits; 0xFFFF gives the longest length, 65538.
    w.bits(0xFFFF, 16);
    fixed_dist(w, 0);
    fixed_litlen(w, 'y');
    fixed_litlen(w, 256);
    auto packed = w.finish();

    // One literal 'x' plus 65538 copies of it at distance 1, followed by 'y'.
    std::vector<std::uint8_t> want(1 + 65538, 'x');
    want.push_back('y');
    // Reading in 1 MiB chunks takes the match whole; 1000-byte chunks split it across many reads.
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1000}}) {
        auto reader = make(packed);
        auto d = drain(reader, chunk);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.bytes, want);
    }

    // The same symbol in plain DEFLATE is a 258-byte match without extra bits.
    BitWriter p;
    fixed_header(p, true);
    fixed_litlen(p, 'x');
    fixed_litlen(p, 285);
    // No extra-bits field here, since plain DEFLATE reads code 285 as exactly 258.
    fixed_dist(p, 0);
    fixed_litlen(p, 256);
    auto reader = make(p.finish(), InflateVariant::Deflate);
    auto d = drain(reader, 4096);
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.bytes, std::vector<std::uint8_t>(259, 'x'));
}

TEST(Deflate64, DistanceCodes30And31ReachTheWholeWindow) {
    // Since 1792 mod 256 is 0, adding i/251 makes byte i+256 differ from byte i by 1 or 2. A
    // distance that is off by a multiple of 256 therefore reads the wrong bytes.
    std::vector<std::uint8_t> history(65535);
    for (std::size_t i = 0; i < history.size(); ++i) history[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    auto build = [&] {
        BitWriter w;
        // 65535 is the largest stored block, and the 'A' literal then fills the 64 KiB window to
        // exactly 65536 bytes.
        stored_block(w, false, history);
        fixed_header(w, true);
        fixed_litlen(w, 'A');  // 65536 bytes of history now
        fixed_litlen(w, 257);  // length 3
        // Distance code 31 has base 49153 and 14 extra bits.
        fixed_dist(w, 31);
        w.bits(16383, 14);  // 49153 + 16383 = 65536: the very first byte
        fixed_litlen(w, 258);  // length 4
        fixed_dist(w, 30);
        // Distance code 30 has base 32769, so 0 extra gives exactly 32769.
        w.bits(0, 14);  // 32769
        fixed_litlen(w, 256);
        return w.finish();
    };
    std::vector<std::uint8_t> want = history;
    want.push_back('A');
    const std::size_t at = want.size();
    // at is 65536, so the source index at+k-65536 is k: the first three history bytes.
    for (int k = 0; k < 3; ++k) want.push_back(want[at + k - 65536]);
    const std::size_t at2 = want.size();
    // at2 is 65539, so the copy starts at index 32770 and goes byte by byte, matching the
    // decoder's overlapping-copy order.
    for (int k = 0; k < 4; ++k) want.push_back(want[at2 + k - 32769]);

    auto reader = make(build(), InflateVariant::Deflate64, 1000);
    auto d = drain(reader, 3000);
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.bytes, want);

    // build() is called again because make takes the vector by value.
    auto plain = make(build(), InflateVariant::Deflate);
    auto p = drain(plain, 1 << 20);
    ASSERT_TRUE(p.error.has_value());
    EXPECT_EQ(p.error->text, "deflate data uses an undefined distance code");
}

TEST(Deflate64, TrailingBytesAfterTheFinalBlockAreNotRead) {
    BitWriter w;
    stored_block(w, true, {'o', 'k'});
    auto packed = w.finish();
    // Bytes after the final block, which the decoder must neither consume as a block nor reject.
    packed.insert(packed.end(), {0xFF, 0xFF, 0xFF});
    auto reader = make(packed);
    auto d = drain(reader, 16);
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.bytes, (std::vector<std::uint8_t>{'o', 'k'}));
    EXPECT_TRUE(reader.finished());
    std::uint8_t b[4];
    // Once finished, a read returns 0 bytes, which is end of stream.
    EXPECT_EQ(reader.read(b).value(), 0u);
}

// ---------------------------------------------------------------------------
// Hand-made streams: damage
// ---------------------------------------------------------------------------

// A dynamic block header whose code-length code gives `cl_len` bits to the
// listed symbols (all 19 lengths are stored).
BitWriter dynamic_header(unsigned hlit, unsigned hdist, std::initializer_list<std::pair<unsigned, unsigned>> cl_lengths) {
    // The order in which DEFLATE stores the 3-bit code-length code lengths.
    static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    unsigned len[19] = {};
    for (auto [sym, l] : cl_lengths) len[sym] = l;
    BitWriter w;
    // BFINAL 1 and BTYPE 2, a dynamic Huffman block.
    w.bits(1, 1);
    w.bits(2, 2);
    // HLIT is stored minus 257 and HDIST minus 1, each in 5 bits; HCLEN 15 means all 19 lengths
    // follow.
    w.bits(hlit - 257, 5);
    w.bits(hdist - 1, 5);
    w.bits(19 - 4, 4);
    for (unsigned i = 0; i < 19; ++i) w.bits(len[kOrder[i]], 3);
    return w;
}

// One damaged stream: its builder, the variant to decode it as, and the exact error text expected.
struct DamageCase {
    const char* name;
    std::vector<std::uint8_t> (*build)();
    InflateVariant variant;
    const char* text;
};

// Byte cases: 0x07 holds BFINAL 1 and BTYPE 3. In {0x01, 0x05, 0x00, 0xFA, 0xFE}, LEN is 5 but
// NLEN is 0xFEFA, not 0xFFFA. Giving three symbols 1-bit codes oversubscribes the code (3/2 > 1).
const DamageCase kDamageCases[] = {
    {"empty input", [] { return std::vector<std::uint8_t>{}; }, InflateVariant::Deflate64,
     "Deflate64 data is cut off"},
    {"block type 3", [] { return std::vector<std::uint8_t>{0x07}; }, InflateVariant::Deflate64,
     "Deflate64 data has an invalid block type"},
    {"stored length check", [] { return std::vector<std::uint8_t>{0x01, 0x05, 0x00, 0xFA, 0xFE}; },
     InflateVariant::Deflate64, "Deflate64 data has a stored block with a bad length"},
    {"stored data cut off", [] { return std::vector<std::uint8_t>{0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}; },
     InflateVariant::Deflate64, "Deflate64 data is cut off"},
    {"distance before the start",
     [] {
         BitWriter w;
         fixed_header(w, true);
         fixed_litlen(w, 'a');
         fixed_litlen(w, 257);
         fixed_dist(w, 1);  // distance 2, one byte of history
         fixed_litlen(w, 256);
         return w.finish();
     },
     InflateVariant::Deflate64, "Deflate64 data refers to a distance before the start of the data"},
    {"length symbol 286",
     [] {
         BitWriter w;
         fixed_header(w, true);
         fixed_litlen(w, 'a');
         // 286 has a fixed code word (8 bits, 0xC6) but no defined length.
         fixed_litlen(w, 286);
         fixed_litlen(w, 256);
         return w.finish();
     },
     InflateVariant::Deflate64, "Deflate64 data uses an undefined length code"},
    {"distance symbol 30 in plain deflate",
     [] {
         BitWriter w;
         fixed_header(w, true);
         fixed_litlen(w, 'a');
         fixed_litlen(w, 257);
         // Distance code 30 exists only in Deflate64, so plain DEFLATE must reject it.
         fixed_dist(w, 30);
         w.bits(0, 14);
         fixed_litlen(w, 256);
         return w.finish();
     },
     InflateVariant::Deflate, "deflate data uses an undefined distance code"},
    {"over-subscribed code-length code",
     [] { return dynamic_header(257, 1, {{0, 1}, {8, 1}, {18, 1}}).finish(); }, InflateVariant::Deflate64,
     "Deflate64 data has an invalid code-length code"},
    {"repeat before the first length",
     [] {
         // Canonical codes: 0 -> 0, 16 -> 1. Emitting 16 first leaves no earlier length to repeat.
         auto w = dynamic_header(257, 1, {{0, 1}, {16, 1}});
         w.code(1, 1);  // symbol 16
         w.bits(0, 2);
         return w.finish();
     },
     InflateVariant::Deflate64, "Deflate64 data repeats a code length before the first one"},
    {"repeat past the end",
     [] {
         // Two symbol-18 runs of 11+127 = 138 zeros make 276, more than the 258 lengths (257 + 1)
         // in the table.
         auto w = dynamic_header(257, 1, {{0, 1}, {18, 1}});
         for (int i = 0; i < 2; ++i) {
             w.code(1, 1);  // symbol 18: 11 + 127 zeros
             w.bits(127, 7);
         }
         return w.finish();
     },
     InflateVariant::Deflate64, "Deflate64 data repeats code lengths past the end of the table"},
    {"no end-of-block code",
     [] {
         // 138 + 120 = 258 zeros fill the table exactly, so end-of-block (256) gets length 0.
         auto w = dynamic_header(257, 1, {{0, 1}, {18, 1}});
         w.code(1, 1);
         w.bits(127, 7);  // 138 zeros
         w.code(1, 1);
         w.bits(109, 7);  // 120 zeros: 258 in all
         return w.finish();
     },
     InflateVariant::Deflate64, "Deflate64 data has no end-of-block code"},
    {"unused code word",
     [] {
         // Literal/length code: only 'a' (1 bit) and end of block (2 bits),
         // so the pattern 11 starts no code word.
         auto w = dynamic_header(257, 1, {{0, 2}, {1, 2}, {2, 2}, {18, 2}});
         // Code-length code (canonical): 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11.
         w.code(3, 2);
         // Symbol 18 repeats 11 plus the extra value: 11 + 86 = 97.
         w.bits(86, 7);  // 97 zeros: symbols 0..96
         w.code(1, 2);   // 'a' (97): length 1
         w.code(3, 2);
         w.bits(127, 7);  // 138 zeros: 98..235
         w.code(3, 2);
         w.bits(9, 7);  // 20 zeros: 236..255
         w.code(2, 2);  // 256: length 2
         // Code-length symbol 0 (code 00) gives the only distance symbol length 0.
         w.code(0, 2);  // distance 0: unused
         // Canonical literal/length code: 'a' -> 0 and 256 -> 10, leaving 11 unassigned.
         w.code(0, 1);  // 'a'
         w.code(3, 2);  // unused pattern
         // Padding, so the unassigned pattern is not at the very end of the input.
         w.bits(0, 16);
         return w.finish();
     },
     InflateVariant::Deflate64, "Deflate64 data has an invalid Huffman code"},
};

TEST(Deflate64, DamagedStreamsFailWithTheirReason) {
    for (const auto& c : kDamageCases) {
        SCOPED_TRACE(c.name);
        auto reader = make(c.build(), c.variant);
        // A chunk of 100 stops the reads at short output boundaries.
        auto d = drain(reader, 100);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
        EXPECT_EQ(d.error->text, c.text);
    }
}

TEST(Deflate64, BytesBeforeAnErrorAreDeliveredThenTheErrorSticks) {
    BitWriter w;
    stored_block(w, false, {'a', 'b', 'c'});
    // BFINAL 1 with BTYPE 3, which is invalid, right after the three stored bytes.
    w.bits(1, 1);
    w.bits(3, 2);  // block type 3
    auto reader = make(w.finish());
    std::uint8_t buf[16];
    auto first = reader.read(buf);
    ASSERT_TRUE(first.has_value());
    // The first read returns the stored bytes decoded before the bad block header.
    EXPECT_EQ(*first, 3u);
    // Two more reads, to show that the error repeats instead of clearing.
    for (int i = 0; i < 2; ++i) {
        auto again = reader.read(buf);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().text, "Deflate64 data has an invalid block type");
    }
}

TEST(Deflate64, ErrorsOfTheInnerReaderPassUnchanged) {
    BitWriter w;
    stored_block(w, false, {'a', 'b', 'c'});
    // Yields the stored block's bytes, then PermissionDenied in place of more input.
    auto inner = std::make_unique<codec_testing::FailingReader>(
        w.finish(), IoError::make(IoErrorKind::PermissionDenied, "no access"));
    // Built without make, so the constructor's default variant is used.
    Deflate64Reader reader(std::move(inner));
    // With 2-byte chunks, 'ab' and 'c' arrive before the inner error appears.
    auto d = drain(reader, 2);
    EXPECT_EQ(d.bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(d.error->text, "no access");
}

}  // namespace
}  // namespace varmo::codecs
