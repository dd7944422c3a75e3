// ppmd7_test.cpp - the PPMd variant H decoder of 7z.
//
// Streams come from 7zz (-m0=PPMd with orders 2 to 64 and memory sizes small
// enough that the model fills up and restarts many times) and from the shared
// corpus. The 7z header is stored uncompressed (-mhc=off), so a short
// test-only walk finds the packed stream, the coder properties and the size.

#include "codecs/ppmd7.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using codec_testing::bytes_reader;
using codec_testing::drain;
using codec_testing::Drained;

struct PackedPpmd {
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> props;
    std::uint64_t size = 0;
};

// A 7z archive of one file in one PPMd folder, header not compressed.
bool split_ppmd_archive(const std::vector<std::uint8_t>& a, PackedPpmd& out) {
    codec_testing::SevenZipHeaderCursor c(a);
    auto byte = [&] { return c.byte(); };
    auto number = [&] { return c.number(); };
    if (byte() != 0x01 || byte() != 0x04 || byte() != 0x06) return false;
    const auto pack_pos = number();
    if (number() != 1 || byte() != 0x09) return false;
    const auto pack_size = number();
    if (byte() != 0x00 || byte() != 0x07 || byte() != 0x0B || number() != 1 || byte() != 0 || number() != 1)
        return false;
    const std::uint8_t flags = byte();
    if (flags != 0x23 || byte() != 0x03 || byte() != 0x04 || byte() != 0x01) return false;  // PPMD with props
    const auto nprops = number();
    for (std::uint64_t i = 0; i < nprops; ++i) out.props.push_back(byte());
    if (byte() != 0x0C) return false;
    out.size = number();
    out.packed.assign(a.begin() + static_cast<std::ptrdiff_t>(codec_testing::SevenZipHeaderCursor::kSignatureHeaderSize + pack_pos),
                      a.begin() + static_cast<std::ptrdiff_t>(codec_testing::SevenZipHeaderCursor::kSignatureHeaderSize + pack_pos + pack_size));
    return true;
}

Drained decode_all(const PackedPpmd& p, std::size_t step = SIZE_MAX, std::size_t chunk = 65536) {
    auto props = parse_ppmd7_props(p.props);
    EXPECT_TRUE(props.has_value());
    auto reader = Ppmd7Reader::open(bytes_reader(p.packed, step), *props, p.size);
    if (!reader) {
        ADD_FAILURE() << reader.error().message();
        return {};
    }
    return drain(**reader, chunk);
}

TEST(Ppmd7, DecodesTheCorpusArchive) {
    CODEC_REQUIRE_FIXTURES(fx);
    PackedPpmd p;
    ASSERT_TRUE(split_ppmd_archive(testing::read_bytes(fx / "7z" / "test_read_format_7zip_ppmd.7z"), p));
    ASSERT_EQ(p.size, 102400u);
    auto d = decode_all(p);
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.bytes.size(), 102400u);
    EXPECT_EQ(codec_testing::crc32_of(d.bytes), 0x0F4923F7u);
}

TEST(Ppmd7, DecodesWhat7zzWritesForEveryOrderAndMemorySize) {
    VARMO_REQUIRE_TOOL("7zz");
    testing::TempDir dir;
    // Text that a small model cannot hold, with a binary tail.
    auto data = testing::pseudo_random_bytes(600000, 111, true);
    const auto bin = testing::pseudo_random_bytes(60000, 112);
    data.insert(data.end(), bin.begin(), bin.end());
    for (std::size_t i = 0; i < 2000; ++i) data.push_back(static_cast<std::uint8_t>(i % 7));
    testing::write_file(dir / "data.bin", data);

    // Small memory sizes make the model restart many times.
    for (const std::string params : {"o=2:mem=64k", "o=6:mem=16m", "o=8:mem=256k", "o=16:mem=1m", "o=32:mem=128k",
                                     "o=32:mem=2m", "o=3:mem=64k"}) {
        SCOPED_TRACE(params);
        const auto r = testing::run_command("rm -f out.7z && 7zz a -t7z -mhc=off -m0=PPMd:" + params + " out.7z data.bin",
                                            dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        PackedPpmd p;
        ASSERT_TRUE(split_ppmd_archive(testing::read_bytes(dir / "out.7z"), p));
        ASSERT_EQ(p.size, data.size());
        auto d = decode_all(p, 4097, 3000);
        ASSERT_FALSE(d.error) << d.error->text;
        ASSERT_EQ(d.bytes.size(), data.size());
        EXPECT_TRUE(d.bytes == data);
    }
}

// One small 7zz stream for the damage cases.
const PackedPpmd& small_stream() {
    static const PackedPpmd stream = [] {
        PackedPpmd p;
        testing::TempDir dir;
        testing::write_file(dir / "data.txt", testing::pseudo_random_bytes(20000, 121, true));
        const auto r = testing::run_command("7zz a -t7z -mhc=off -m0=PPMd:o=6:mem=1m out.7z data.txt", dir.path());
        if (r.exit_code == 0) split_ppmd_archive(testing::read_bytes(dir / "out.7z"), p);
        return p;
    }();
    return stream;
}

TEST(Ppmd7, ReadsInAnyChunkSize) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& p = small_stream();
    ASSERT_EQ(p.size, 20000u);
    const auto want = testing::pseudo_random_bytes(20000, 121, true);
    for (auto [step, chunk] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 13}, {SIZE_MAX, 20001}}) {
        auto d = decode_all(p, step, chunk);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.bytes, want);
    }
}

TEST(Ppmd7, DamagedStreamsFailWithInvalidData) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& p = small_stream();
    ASSERT_FALSE(p.packed.empty());
    auto props = parse_ppmd7_props(p.props);
    ASSERT_TRUE(props.has_value());

    // Cut anywhere: never the full data, always a clear error.
    for (std::size_t keep : {std::size_t{5}, std::size_t{6}, p.packed.size() / 2, p.packed.size() - 1}) {
        SCOPED_TRACE(keep);
        auto reader = Ppmd7Reader::open(
            bytes_reader(std::vector<std::uint8_t>(p.packed.begin(), p.packed.begin() + static_cast<std::ptrdiff_t>(keep))),
            *props, p.size);
        ASSERT_TRUE(reader.has_value());
        auto d = drain(**reader, 4096);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
        EXPECT_EQ(d.error->text, "PPMd data is cut off");
        std::uint8_t b[1];
        EXPECT_FALSE((*reader)->read(b).has_value());  // sticky
    }

    // A declared size beyond the data runs out of input too.
    {
        auto reader = Ppmd7Reader::open(bytes_reader(p.packed), *props, p.size + 1000);
        ASSERT_TRUE(reader.has_value());
        auto d = drain(**reader, 4096);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
    }

    // Flipped bits: garbage or an error, never a crash or a hang.
    std::uint32_t seed = 99;
    for (int round = 0; round < 60; ++round) {
        auto damaged = p.packed;
        seed = seed * 1103515245u + 12345u;
        const std::size_t bit = 8 + (seed >> 4) % ((damaged.size() - 1) * 8);
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        auto reader = Ppmd7Reader::open(bytes_reader(std::move(damaged)), *props, p.size);
        if (!reader) continue;
        auto d = drain(**reader, 4096);
        if (d.error) {
            EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
        }
    }

    // The range coder's first byte is always 0.
    auto bad_start = p.packed;
    bad_start[0] = 1;
    auto reader = Ppmd7Reader::open(bytes_reader(bad_start), *props, p.size);
    ASSERT_FALSE(reader.has_value());
    EXPECT_TRUE(reader.error().is(ArchiveError::Kind::Corrupt));
    EXPECT_EQ(reader.error().text(), "invalid PPMd data");
}

TEST(Ppmd7, PropertiesAndMemoryAreCheckedBeforeAllocating) {
    struct Case {
        std::vector<std::uint8_t> props;
        bool ok;
    };
    const Case cases[] = {
        {{6, 0, 0, 0, 1}, true},          // order 6, 16 MiB
        {{2, 0, 8, 0, 0}, true},          // smallest order and memory
        {{1, 0, 0, 0, 1}, false},         // order too small
        {{65, 0, 0, 0, 1}, false},        // order too large
        {{6, 0xFF, 7, 0, 0}, false},      // memory below 2 KiB
        {{6, 0xFF, 0xFF, 0xFF, 0xFF}, false},  // memory above the format's limit
        {{6, 0, 0, 0}, false},            // too short
    };
    for (const auto& c : cases) {
        auto r = parse_ppmd7_props(c.props);
        EXPECT_EQ(r.has_value(), c.ok) << int(c.props[0]);
        if (!r) {
            EXPECT_EQ(r.error().text(), "invalid PPMd properties");
        }
    }

    // The memory size comes from the archive: a limit guards the allocation.
    Ppmd7Props big{6, 0xFFFF0000u};
    auto r = Ppmd7Reader::open(bytes_reader({0, 0, 0, 0, 0}), big, 10, 1u << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ArchiveError::Kind::TooLarge));
    EXPECT_EQ(r.error().limit(), 1u << 20);
}

TEST(Ppmd7, ErrorsOfTheInnerReaderPassUnchanged) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& p = small_stream();
    auto props = parse_ppmd7_props(p.props);
    ASSERT_TRUE(props.has_value());
    auto inner = std::make_unique<codec_testing::FailingReader>(
        std::vector<std::uint8_t>(p.packed.begin(), p.packed.begin() + 100),
        IoError::make(IoErrorKind::PermissionDenied, "denied"));
    auto reader = Ppmd7Reader::open(std::move(inner), *props, p.size);
    ASSERT_TRUE(reader.has_value());
    auto d = drain(**reader, 4096);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->kind, IoErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace varmo::codecs
