// Tests of the bzip2 decoder that works block by block on every core:
// files made by bzip2 and lbzip2, concatenated, damaged and cut streams
// (each checked against libbz2 on the whole input, which must give the same
// bytes and the same error), blocks whose compressed bits hold a magic by
// chance, and the magic scanner on its own.
#include "codecs/bzip2/bzip2.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "varmo/error.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

using testing::read_bytes;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    Bytes out;
    std::optional<IoError> error;
};

Decoded decode(const Bytes& packed, bzip2::Mode mode, std::size_t chunk = 1 << 20, std::size_t read_size = 65536) {
    auto dec = bzip2::make_decoder(std::make_unique<SpanReader>(std::span<const std::uint8_t>(packed)), chunk, mode);
    Decoded d;
    Bytes buf(read_size);
    for (;;) {
        auto n = dec->read(buf);
        if (!n) {
            d.error = std::move(n).error();
            return d;
        }
        if (*n == 0) return d;
        d.out.insert(d.out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// Decodes in parallel (with small and large chunks) and serially, and
// checks that all give the same bytes and the same error. Before an error,
// the parallel decoder gives the blocks before the failed one (all of them,
// when the combined CRC fails); the serial one gives as much of the last
// block as its reads took before its check failed.
Decoded decode_both(const Bytes& packed) {
    Decoded serial = decode(packed, bzip2::Mode::Serial);
    Decoded first;
    for (std::size_t chunk : {std::size_t{4093}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        Decoded par = decode(packed, bzip2::Mode::Parallel, chunk, 70001);
        EXPECT_EQ(par.error.has_value(), serial.error.has_value());
        if (par.error && serial.error) {
            EXPECT_EQ(par.error->kind, serial.error->kind);
            EXPECT_EQ(par.error->text, serial.error->text);
            const auto common = static_cast<std::ptrdiff_t>(std::min(par.out.size(), serial.out.size()));
            EXPECT_TRUE(std::equal(par.out.begin(), par.out.begin() + common, serial.out.begin()));
        } else {
            EXPECT_EQ(par.out.size(), serial.out.size());
            EXPECT_TRUE(par.out == serial.out);
        }
        if (chunk == 4093) first = std::move(par);
    }
    return first;
}

Bytes compress(const TempDir& dir, const std::string& command, const Bytes& plain) {
    write_file(dir / "in", plain);
    auto r = run_command(fmt::format("{} < in > out", command), dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return read_bytes(dir / "out");
}

// Text without runs of four equal bytes, so its size before the BWT is its
// own size.
Bytes words(std::size_t n, std::uint32_t seed) {
    static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                         "hotel", "india", "juliet", "kilo", "lima", "mike", "november"};
    Bytes out;
    std::uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* w = kWords[(x >> 16) % std::size(kWords)];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back((x >> 8) % 7 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

Bytes cat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// ---------------------------------------------------------------------------

TEST(Bzip2Blocks, ManyBlocksFromBzip2AndLbzip2DecodeWhole) {
    VARMO_REQUIRE_TOOL("bzip2");
    TempDir dir;
    auto plain = testing::pseudo_random_bytes(3 * 1024 * 1024, 21, /*text=*/true);
    auto noise = testing::pseudo_random_bytes(300000, 22, /*text=*/false);
    plain.insert(plain.end(), noise.begin(), noise.end());
    std::vector<std::string> commands = {"bzip2 -c -1", "bzip2 -c -9"};
    if (testing::have_tool("lbzip2")) commands.push_back("lbzip2 -c -n 3 -1");
    if (testing::have_tool("pbzip2")) commands.push_back("pbzip2 -c -p3 -1");
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        auto packed = compress(dir, command, plain);
        auto d = decode_both(packed);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_TRUE(d.out == plain);
    }
}

TEST(Bzip2Blocks, LongRunsExpandBlocksBeyondWhatIsKeptPerBlock) {
    // 100000 bytes of runs before the BWT stand for about 5 MB of output.
    VARMO_REQUIRE_TOOL("bzip2");
    TempDir dir;
    Bytes plain(24 << 20, 0);
    for (std::size_t i = 0; i < plain.size(); i += 1 << 20) plain[i] = static_cast<std::uint8_t>(i >> 20);
    auto packed = compress(dir, "bzip2 -c -1", plain);
    auto d = decode_both(packed);
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_TRUE(d.out == plain);
}

TEST(Bzip2Blocks, ConcatenatedStreamsOfAnyLevelAndEmptyOnes) {
    VARMO_REQUIRE_TOOL("bzip2");
    TempDir dir;
    auto a_plain = words(250000, 1);
    auto b_plain = words(1000, 2);
    auto a = compress(dir, "bzip2 -c -1", a_plain);
    auto empty = compress(dir, "bzip2 -c -9", {});
    auto b = compress(dir, "bzip2 -c -9", b_plain);
    auto d = decode_both(cat({&a, &empty, &b, &a}));
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_TRUE(d.out == cat({&a_plain, &b_plain, &a_plain}));

    // Nothing but an empty stream.
    auto e = decode_both(empty);
    EXPECT_FALSE(e.error);
    EXPECT_TRUE(e.out.empty());
}

TEST(Bzip2Blocks, DamageCutsAndTrailingBytesGiveTheSerialErrors) {
    VARMO_REQUIRE_TOOL("bzip2");
    TempDir dir;
    auto plain = words(700000, 3);
    auto packed = compress(dir, "bzip2 -c -1", plain);
    const std::string corrupt = "corrupt bzip2 data (a block failed its CRC or structure check)";

    struct Case {
        std::string name;
        Bytes bytes;
        IoErrorKind kind;
        std::string text;
    };
    std::vector<Case> cases;
    for (std::size_t at : {packed.size() / 2, packed.size() / 3 + 1001, std::size_t{40}}) {
        for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x40}}) {
            Bytes bad = packed;
            bad[at] ^= flip;
            cases.push_back({fmt::format("flip {} at {}", flip, at), bad, IoErrorKind::InvalidData, corrupt});
        }
    }
    Bytes crc = packed;
    crc[crc.size() - 2] ^= 0x10;  // inside the combined CRC
    cases.push_back({"combined CRC", crc, IoErrorKind::InvalidData, corrupt});
    for (std::size_t keep : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{7}, packed.size() / 2,
                             packed.size() - 12, packed.size() - 6, packed.size() - 1}) {
        cases.push_back({fmt::format("cut to {}", keep), Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep)),
                         IoErrorKind::UnexpectedEof, "bzip2 stream ends early"});
    }
    const std::string garbage = "garbage after the stream";
    cases.push_back({"garbage", cat({&packed}), IoErrorKind::InvalidData, "not a bzip2 stream"});
    cases.back().bytes.insert(cases.back().bytes.end(), garbage.begin(), garbage.end());
    // Zero padding is passed over (below); what follows it is still read.
    cases.push_back({"zeros, then garbage", cat({&packed}), IoErrorKind::InvalidData, "not a bzip2 stream"});
    cases.back().bytes.resize(packed.size() + 512, 0);
    cases.back().bytes.insert(cases.back().bytes.end(), garbage.begin(), garbage.end());
    cases.push_back({"header only", cat({&packed}), IoErrorKind::UnexpectedEof, "bzip2 stream ends early"});
    for (char c : std::string("BZh9")) cases.back().bytes.push_back(static_cast<std::uint8_t>(c));
    cases.push_back({"bad level", cat({&packed}), IoErrorKind::InvalidData, "not a bzip2 stream"});
    for (char c : std::string("BZh0")) cases.back().bytes.push_back(static_cast<std::uint8_t>(c));
    cases.push_back({"bad block magic", cat({&packed}), IoErrorKind::InvalidData, corrupt});
    for (char c : std::string("BZh91AY&SX")) cases.back().bytes.push_back(static_cast<std::uint8_t>(c));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode_both(c.bytes);
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->kind, c.kind);
        EXPECT_EQ(d.error->text, c.text);
        if (c.kind == IoErrorKind::InvalidData && c.text == corrupt) {
            EXPECT_EQ(ArchiveError::from_io(*d.error).kind(), ArchiveError::Kind::Checksum);
        }
        // Whatever came out before the error is the start of the data.
        ASSERT_LE(d.out.size(), plain.size() * 2);
        if (c.name.rfind("flip", 0) == 0 || c.name == fmt::format("cut to {}", packed.size() / 2)) {
            EXPECT_LT(d.out.size(), plain.size());
        }
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.begin() + static_cast<std::ptrdiff_t>(std::min(d.out.size(), plain.size())),
                               plain.begin()));
    }

    // Zero bytes after the stream are padding, as tape and block devices
    // leave it (bzip2 reads past it): no error, the data whole.
    Bytes padded = packed;
    padded.resize(packed.size() + 4096, 0);
    auto d = decode_both(padded);
    EXPECT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.out, plain);
}

// ---------------------------------------------------------------------------
// A magic inside a block's compressed bits
// ---------------------------------------------------------------------------

struct Bits {
    const Bytes& b;
    std::uint64_t get(std::uint64_t pos, unsigned n) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++pos) v = v << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1);
        return v;
    }
};

struct BitWriter {
    Bytes out;
    std::uint64_t size = 0;
    void put(std::uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i, ++size) {
            if (size % 8 == 0) out.push_back(0);
            out.back() |= static_cast<std::uint8_t>(((v >> (n - 1 - i)) & 1) << (7 - size % 8));
        }
    }
};

// Rewrites the one block of a small bzip2 stream with one more Huffman
// table, which no selector uses and whose code lengths are written so that
// `magic` appears in the bits. libbz2 reads the table and ignores it, so the
// stream stays valid; its bits now hold a magic inside the block.
Bytes with_magic_inside(const Bytes& stream, std::uint64_t magic) {
    Bits in{stream};
    std::uint64_t p = 32 + 48 + 32 + 1 + 24;  // header, magic, CRC, randomised, origin
    const std::uint64_t used16 = in.get(p, 16);
    p += 16;
    unsigned in_use = 0;
    for (int i = 0; i < 16; ++i) {
        if (used16 >> (15 - i) & 1) {
            in_use += static_cast<unsigned>(__builtin_popcountll(in.get(p, 16)));
            p += 16;
        }
    }
    const unsigned alpha = in_use + 2;
    const std::uint64_t groups_at = p;
    const unsigned groups = static_cast<unsigned>(in.get(p, 3));
    EXPECT_LT(groups, 6u) << "the block is too large for another table";
    p += 3;
    const unsigned selectors = static_cast<unsigned>(in.get(p, 15));
    p += 15;
    for (unsigned s = 0; s < selectors; ++s)
        while (in.get(p++, 1) == 1) {
        }
    for (unsigned t = 0; t < groups; ++t) {
        p += 5;
        for (unsigned i = 0; i < alpha; ++i) {
            while (in.get(p++, 1) == 1) ++p;
        }
    }
    const std::uint64_t tables_end = p;

    // Find a first length from which the magic's bits, read as length
    // steps, keep every length within 1..20.
    unsigned start = 0;
    unsigned stops = 0;
    bool extra_bit = false;
    for (unsigned c = 1; c <= 20 && start == 0; ++c) {
        int curr = static_cast<int>(c);
        unsigned sym = 0;
        bool ok = true;
        bool extra = false;
        for (unsigned i = 0; i < 48 && ok;) {
            if (curr < 1 || curr > 20) ok = false;
            if ((magic >> (47 - i) & 1) == 0) {
                ++sym;
                ++i;
                continue;
            }
            unsigned second = 0;
            if (i + 1 < 48) {
                second = static_cast<unsigned>(magic >> (46 - i) & 1);
            } else {
                extra = true;  // the step's second bit comes after the magic: 0, one up
            }
            curr += second == 0 ? 1 : -1;
            i += 2;
        }
        if (ok && curr >= 1 && curr <= 20 && sym < alpha) {
            start = c;
            stops = sym;
            extra_bit = extra;
        }
    }
    EXPECT_NE(start, 0u);

    const std::uint64_t end_mark = [&] {
        for (std::uint64_t q = stream.size() * 8 - 80; q > tables_end; --q)
            if (in.get(q, 48) == bzip2::kEndMagic) return q;
        return std::uint64_t{0};
    }();
    EXPECT_NE(end_mark, 0u);

    BitWriter w;
    for (std::uint64_t q = 0; q < groups_at; ++q) w.put(in.get(q, 1), 1);
    w.put(groups + 1, 3);
    for (std::uint64_t q = groups_at + 3; q < tables_end; ++q) w.put(in.get(q, 1), 1);
    w.put(start, 5);
    w.put(magic, 48);
    if (extra_bit) w.put(0, 1);
    for (unsigned i = stops; i < alpha; ++i) w.put(0, 1);
    for (std::uint64_t q = tables_end; q < end_mark + 80; ++q) w.put(in.get(q, 1), 1);
    return w.out;
}

TEST(Bzip2Blocks, AMagicInsideABlockIsJoinedBack) {
    VARMO_REQUIRE_TOOL("bzip2");
    TempDir dir;
    auto big_plain = words(230000, 5);
    auto small_plain = words(1500, 6);
    auto big = compress(dir, "bzip2 -c -1", big_plain);
    auto small = compress(dir, "bzip2 -c -1", small_plain);
    for (std::uint64_t magic : {bzip2::kBlockMagic, bzip2::kEndMagic}) {
        SCOPED_TRACE(magic == bzip2::kBlockMagic ? "block magic" : "end magic");
        auto crafted = with_magic_inside(small, magic);
        auto file = cat({&big, &crafted, &big});
        auto expected = cat({&big_plain, &small_plain, &big_plain});

        // bzip2 itself accepts the crafted stream.
        write_file(dir / "crafted.bz2", file);
        auto r = run_command("bzip2 -dc crafted.bz2 > crafted.out", dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(read_bytes(dir / "crafted.out") == expected);

        // The scanner sees the magic inside the crafted block.
        std::size_t hits = 0;
        bzip2::MagicScanner scanner([&](bzip2::MagicScanner::Hit) { ++hits; });
        scanner.feed(crafted);
        scanner.finish();
        EXPECT_EQ(hits, 3u);

        auto d = decode_both(file);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_TRUE(d.out == expected);

        // Damage behind the chance magic is still found.
        Bytes bad = file;
        bad[big.size() + crafted.size() - 8] ^= 0x08;
        auto b = decode_both(bad);
        EXPECT_TRUE(b.error);
    }
}

// ---------------------------------------------------------------------------
// Magic scanner
// ---------------------------------------------------------------------------

TEST(Bzip2Blocks, ScannerFindsEveryMagicAtEveryBitOnceAcrossPieces) {
    // Magics at every bit offset, some overlapping a byte boundary of the
    // pieces, between random bytes.
    auto noise = testing::pseudo_random_bytes(4000, 9, false);
    std::vector<bzip2::MagicScanner::Hit> expected;
    BitWriter w;
    std::size_t k = 0;
    for (unsigned shift = 0; shift < 40; ++shift) {
        for (unsigned i = 0; i < 40 + shift * 3; ++i) w.put(noise[k++ % noise.size()] & 1, 1);
        const bool end = shift % 3 == 0;
        expected.push_back({w.size, end});
        w.put(end ? bzip2::kEndMagic : bzip2::kBlockMagic, 48);
    }
    // Two magics back to back, and one at the very end.
    expected.push_back({w.size, false});
    w.put(bzip2::kBlockMagic, 48);
    expected.push_back({w.size, true});
    w.put(bzip2::kEndMagic, 48);

    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{16}, std::size_t{33},
                              std::size_t{1000}, w.out.size()}) {
        SCOPED_TRACE(piece);
        std::vector<bzip2::MagicScanner::Hit> got;
        bzip2::MagicScanner scanner([&](bzip2::MagicScanner::Hit h) { got.push_back(h); });
        for (std::size_t at = 0; at < w.out.size(); at += piece) {
            const std::size_t n = std::min(piece, w.out.size() - at);
            scanner.feed(std::span<const std::uint8_t>(w.out).subspan(at, n));
        }
        scanner.finish();
        // The noise may hold a magic too, but never in this data.
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bit, expected[i].bit) << i;
            EXPECT_EQ(got[i].end_of_stream, expected[i].end_of_stream) << i;
        }
    }
}

}  // namespace
}  // namespace varmo
