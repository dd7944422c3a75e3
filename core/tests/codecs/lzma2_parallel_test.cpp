// Tests of the LZMA2 decoder that decodes runs between dictionary resets on
// every core: streams made by 7zz (several resets) and xz (one run, stored
// chunks, raw streams joined), read a few bytes at a time, with small limits
// so that joining, the memory bound and the long-run path are all taken;
// every result is compared with liblzma's serial decoder, damaged and cut
// streams included. Last, a 7zz archive through the 7z reader on 4 threads.
#include "codecs/lzma2_parallel.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <random>

#include "codecs/codec_test_support.h"
#include "extract/extract_fixtures.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using codec_testing::bytes_reader;
using codec_testing::drain;
using codec_testing::Drained;
using codec_testing::FailingReader;
using testing::read_bytes;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDict1MiB = 16;  // the dictionary byte of 1 MiB

struct Stream {
    Bytes packed;
    std::uint64_t size = 0;  // decoded
};

// Varied data: text and binary stretches, some incompressible.
Bytes varied(std::size_t n, std::uint32_t seed) {
    Bytes out;
    std::mt19937 rng(seed);
    while (out.size() < n) {
        const std::size_t piece = std::min<std::size_t>(n - out.size(), 256 * 1024 + rng() % (768 * 1024));
        Bytes b;
        switch (rng() % 3) {
        case 0: b = testing::pseudo_random_bytes(piece, rng(), true); break;
        case 1: b = testing::pseudo_random_bytes(piece, rng(), false); break;
        default:
            b.resize(piece);
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        }
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The raw LZMA2 stream of a one-folder 7z archive: its packed stream starts
// after the 32-byte signature header; the decoders stop at its end byte.
Stream seven_zip_stream(const TempDir& dir, const Bytes& plain, const std::string& switches) {
    write_file(dir / "data.bin", plain);
    fs::remove(dir / "a.7z");
    auto r = run_command(fmt::format("7zz a -bd -bso0 -bsp0 {} a.7z data.bin", switches), dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    Bytes archive = read_bytes(dir / "a.7z");
    return {Bytes(archive.begin() + 32, archive.end()), plain.size()};
}

// A raw LZMA2 stream made by xz: one run from its first chunk.
Bytes xz_raw(const TempDir& dir, const Bytes& plain) {
    write_file(dir / "raw.in", plain);
    auto r = run_command("xz --format=raw --lzma2=preset=1,dict=1MiB -c raw.in > raw.out", dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return read_bytes(dir / "raw.out");
}

// Raw streams joined into one: each one's end byte dropped but the last,
// so each starts a run with its dictionary reset.
Stream joined(const TempDir& dir, const std::vector<Bytes>& parts) {
    Stream s;
    for (const Bytes& p : parts) {
        Bytes raw = xz_raw(dir, p);
        EXPECT_EQ(raw.back(), 0);
        raw.pop_back();
        s.packed.insert(s.packed.end(), raw.begin(), raw.end());
        s.size += p.size();
    }
    s.packed.push_back(0);
    return s;
}

// Reads a decoder to its end straight into the result (the tests move
// many MiB; copying them through a read buffer is slow under ASan).
Drained read_all(Reader& r, std::size_t read_size) {
    Drained d;
    std::size_t n = 0;
    for (;;) {
        if (d.bytes.size() < n + read_size) d.bytes.resize(std::max(2 * d.bytes.size(), n + read_size));
        auto got = r.read(std::span<std::uint8_t>(d.bytes.data() + n, read_size));
        if (!got) {
            d.error = got.error();
            break;
        }
        if (*got == 0) break;
        n += *got;
    }
    d.bytes.resize(n);
    return d;
}

DecoderParams params_for(std::optional<std::uint64_t> size) {
    static const std::uint8_t dict = kDict1MiB;
    DecoderParams p;
    p.properties = std::span<const std::uint8_t>(&dict, 1);
    p.output_size = size;
    return p;
}

Drained serial(const Bytes& packed, std::optional<std::uint64_t> size) {
    auto dec = make_decoder(Codec::Lzma2, bytes_reader(packed), params_for(size));
    EXPECT_TRUE(dec);
    return read_all(**dec, 65536);
}

Drained parallel(const Bytes& packed, std::optional<std::uint64_t> size, const codec_parts::Lzma2Limits& limits,
                 std::size_t step = SIZE_MAX, std::size_t read = 65536) {
    auto dec = codec_parts::make_lzma2_parallel_decoder(bytes_reader(packed, step), params_for(size), limits);
    return read_all(*dec, read);
}

// Joining runs, several segments in flight, and the long-run path.
const std::vector<std::pair<const char*, codec_parts::Lzma2Limits>> kLimits = {
    {"default", {}},
    {"every run alone", {0, 64ULL << 20, 1ULL << 20}},
    {"joined to 3 MiB", {3ULL << 20, 64ULL << 20, 128ULL << 20}},
    {"long runs streamed", {0, 1500 * 1024, 1ULL << 20}},
};

// The parallel decoder gives what the serial one gives: the same bytes, or
// an error of the same kind after the same bytes.
void expect_like_serial(const Bytes& packed, std::optional<std::uint64_t> size, std::size_t step = SIZE_MAX) {
    const Drained want = serial(packed, size);
    for (const auto& [name, limits] : kLimits) {
        SCOPED_TRACE(name);
        const Drained got = parallel(packed, size, limits, step, 70001);
        ASSERT_EQ(got.error.has_value(), want.error.has_value())
            << (got.error ? got.error->text : want.error ? want.error->text : "");
        if (want.error) {
            EXPECT_EQ(got.error->kind, want.error->kind) << got.error->text << " / " << want.error->text;
            // Either may stop short of the other: the serial decoder drops
            // the output of the read that fails, this one a failed segment.
            const auto common = static_cast<std::ptrdiff_t>(std::min(got.bytes.size(), want.bytes.size()));
            EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.begin() + common, want.bytes.begin()));
        } else {
            ASSERT_EQ(got.bytes.size(), want.bytes.size());
            EXPECT_TRUE(got.bytes == want.bytes);
        }
    }
}

std::size_t dictionary_resets(const Bytes& s) {
    std::size_t resets = 0;
    for (std::size_t p = 0; p < s.size() && s[p] != 0;) {
        const std::uint8_t c = s[p];
        if (c == 1 || c >= 0xE0) ++resets;
        if (c < 0x80) {
            p += 3 + ((s[p + 1] << 8 | s[p + 2]) + 1);
        } else {
            p += (c >= 0xC0 ? 6 : 5) + ((s[p + 3] << 8 | s[p + 4]) + 1);
        }
    }
    return resets;
}

TEST(Lzma2Parallel, ByteExactOnStreamsOf7zzAndXz) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("xz");
    TempDir dir;
    const Bytes plain = varied(8 << 20, 7);
    const Stream mt = seven_zip_stream(dir, plain, "-m0=lzma2 -mmt=4 -md=512k -mx5");
    ASSERT_GE(dictionary_resets(mt.packed), 4u);

    Bytes random(300000);
    std::mt19937 rng(3);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    const Bytes text = testing::pseudo_random_bytes(1536 * 1024, 11, true);
    const Stream single{xz_raw(dir, text), text.size()};
    ASSERT_EQ(dictionary_resets(single.packed), 1u);
    // Stored chunks (0x01, then 0x02) between LZMA runs.
    const Stream mixed = joined(dir, {text, random, Bytes(text.begin(), text.begin() + 100000), random});
    ASSERT_GE(dictionary_resets(mixed.packed), 4u);
    const Stream empty{{0}, 0};

    const std::vector<std::pair<const char*, const Stream*>> streams = {
        {"7zz -mmt=4", &mt}, {"xz, one run", &single}, {"stored chunks", &mixed}, {"empty", &empty}};
    for (const auto& [name, s] : streams) {
        SCOPED_TRACE(name);
        // Known and unknown decoded size (the large one: known, as in 7z).
        std::vector<std::optional<std::uint64_t>> sizes = {s->size};
        if (s != &mt) sizes.push_back(std::nullopt);
        for (std::optional<std::uint64_t> size : sizes) {
            for (const auto& [lname, limits] : kLimits) {
                SCOPED_TRACE(lname);
                const Drained got = parallel(s->packed, size, limits, 4093, 70001);
                ASSERT_FALSE(got.error) << got.error->text;
                ASSERT_EQ(got.bytes.size(), s->size);
                if (s == &mt) {
                    EXPECT_TRUE(got.bytes == plain);
                }
            }
            expect_like_serial(s->packed, size);
        }
    }
    // A few bytes at a time, through every resumption point of the walk.
    const Drained trickled = parallel(mixed.packed, mixed.size, kLimits[3].second, 5, 3);
    ASSERT_FALSE(trickled.error);
    EXPECT_EQ(trickled.bytes.size(), mixed.size);
    EXPECT_TRUE(trickled.bytes == serial(mixed.packed, mixed.size).bytes);
}

TEST(Lzma2Parallel, DamagedAndCutStreamsFailAsTheSerialDecoderDoes) {
    VARMO_REQUIRE_TOOL("xz");
    TempDir dir;
    const Bytes text = testing::pseudo_random_bytes(600000, 5, true);
    Bytes random(70000);
    std::mt19937 rng(9);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    const Stream s = joined(dir, {text, random, text, text});
    const std::size_t resets = dictionary_resets(s.packed);
    ASSERT_GE(resets, 4u);

    // Cut anywhere: an error, never success or a hang.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, s.packed.size() / 3, s.packed.size() / 2,
                            s.packed.size() - 2}) {
        SCOPED_TRACE(fmt::format("cut at {}", cut));
        const Bytes part(s.packed.begin(), s.packed.begin() + static_cast<std::ptrdiff_t>(cut));
        for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>{s.size}, std::optional<std::uint64_t>{}}) {
            const Drained got = parallel(part, size, kLimits[1].second);
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->kind, IoErrorKind::UnexpectedEof) << got.error->text;
            expect_like_serial(part, size);
        }
    }

    // Damaged bytes: chunk headers (an unknown control, sizes) and data.
    struct Damage {
        std::size_t at;
        std::uint8_t value;
    };
    std::vector<Damage> damages = {{0, 0x03}, {0, 0x80}, {0, 0x7F}, {1, 0xFF}, {3, 0x00}, {5, 0xFF}};
    for (std::size_t at = 40; at < s.packed.size() - 1; at += s.packed.size() / 13) damages.push_back({at, 0x55});
    for (const Damage& d : damages) {
        SCOPED_TRACE(fmt::format("byte {} set to {:#x}", d.at, d.value));
        Bytes bad = s.packed;
        if (bad[d.at] == d.value) continue;
        bad[d.at] = d.value;
        expect_like_serial(bad, s.size);
        expect_like_serial(bad, std::nullopt);
    }

    // A stream longer than the size its container states.
    const Drained longer = parallel(s.packed, s.size - 1, {});
    ASSERT_TRUE(longer.error);
    EXPECT_EQ(longer.error->kind, IoErrorKind::InvalidData);

    // An input that fails gives its error.
    auto failing = std::make_unique<FailingReader>(Bytes(s.packed.begin(), s.packed.begin() + 5000),
                                                   IoError::make(IoErrorKind::PermissionDenied, "no"));
    auto dec = codec_parts::make_lzma2_parallel_decoder(std::move(failing), params_for(s.size), kLimits[1].second);
    const Drained failed = drain(*dec, 65536);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->kind, IoErrorKind::PermissionDenied);

    // Bad properties, and a decoder dropped with segments in flight.
    const std::uint8_t bad_dict = 41;
    DecoderParams p = params_for(s.size);
    p.properties = std::span<const std::uint8_t>(&bad_dict, 1);
    auto bad_props = make_decoder(Codec::Lzma2Parallel, bytes_reader(s.packed), p);
    ASSERT_TRUE(bad_props);
    EXPECT_TRUE(drain(**bad_props, 100).error);
    for (int i = 0; i < 3; ++i) {
        auto early = codec_parts::make_lzma2_parallel_decoder(bytes_reader(s.packed), params_for(s.size), kLimits[1].second);
        std::uint8_t one[1];
        ASSERT_TRUE(early->read(one));
    }
}

TEST(Lzma2Parallel, SevenZipArchiveOf7zzOnFourThreads) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    fs::create_directories(dir / "in");
    const Bytes big = varied(12 << 20, 21);
    write_file(dir / "in" / "big.bin", big);
    write_file(dir / "in" / "small.txt", testing::pseudo_random_bytes(50000, 4, true));
    write_file(dir / "in" / "more.bin", varied(5 << 20, 22));
    auto r = run_command("7zz a -bd -bso0 -bsp0 -m0=lzma2 -mmt=4 -md=1m a.7z in", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = run_command("7zz x -bd -bso0 -bsp0 -oref a.7z", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;

    tbb::task_arena arena(4);
    arena.execute([&] {
        auto detected = detect_archive(dir / "a.7z");
        ASSERT_TRUE(detected);
        auto tested = test_archive(*detected, OpenOptions{}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        ExtractOptions options;
        options.destination = dir / "out";
        options.copy_zone_identifier = false;
        auto extracted = extract_opened_archive(*detected, options, ProgressContext::create());
        ASSERT_TRUE(extracted) << extracted.error().message();
    });
    EXPECT_EQ(testing::tree_contents(dir / "out"), testing::tree_contents(dir / "ref"));
    EXPECT_TRUE(read_bytes(dir / "out" / "in" / "big.bin") == big);
}

}  // namespace
}  // namespace varmo
