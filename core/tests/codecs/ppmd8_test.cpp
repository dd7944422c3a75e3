// ppmd8_test.cpp - the PPMd variant I decoder of ZIP method 98.
//
// Streams come from 7zz (-mm=PPMd), with 1 MiB models over more data than
// they can hold, so that the model starts over (restoration 0, written up to
// -mx=6) or is cut down (restoration 1, from -mx=7) many times. The entry's
// raw data is the property word followed by the range-coded stream.

#include "codecs/ppmd8.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using codec_testing::bytes_reader;
using codec_testing::drain;
using codec_testing::Drained;

struct PackedPpmd {
    Ppmd8Props props;
    std::vector<std::uint8_t> packed;  // after the property word
    std::uint64_t size = 0;
};

// The single PPMd entry of a ZIP archive made by 7zz.
std::optional<PackedPpmd> zip_ppmd_entry(const std::filesystem::path& zip) {
    const auto entries = codec_testing::walk_zip(testing::read_bytes(zip));
    if (entries.size() != 1 || entries[0].method != 98 || entries[0].data.size() < kPpmd8PropsSize) return {};
    auto props = parse_ppmd8_props(entries[0].data);
    if (!props) return {};
    PackedPpmd p;
    p.props = *props;
    p.packed.assign(entries[0].data.begin() + kPpmd8PropsSize, entries[0].data.end());
    p.size = entries[0].uncompressed_size;
    return p;
}

std::optional<PackedPpmd> pack_with_7zz(const testing::TempDir& dir, const std::string& file,
                                        const std::string& switches) {
    const auto r = testing::run_command("rm -f out.zip && 7zz a -tzip -mm=PPMd " + switches + " out.zip " + file,
                                        dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return zip_ppmd_entry(dir / "out.zip");
}

Drained decode_all(const PackedPpmd& p, std::size_t step = SIZE_MAX, std::size_t chunk = 65536) {
    auto reader = Ppmd8Reader::open(bytes_reader(p.packed, step), p.props, p.size);
    if (!reader) {
        ADD_FAILURE() << reader.error().message();
        return {};
    }
    return drain(**reader, chunk);
}

TEST(Ppmd8, DecodesWhat7zzWritesForEveryOrderAndRestoration) {
    VARMO_REQUIRE_TOOL("7zz");
    testing::TempDir dir;
    // Text that a 1 MiB model cannot hold, a binary stretch, more text.
    auto data = testing::pseudo_random_bytes(500000, 211, true);
    const auto bin = testing::pseudo_random_bytes(80000, 212);
    data.insert(data.end(), bin.begin(), bin.end());
    const auto tail = testing::pseudo_random_bytes(100000, 213, true);
    data.insert(data.end(), tail.begin(), tail.end());
    for (std::size_t i = 0; i < 3000; ++i) data.push_back(static_cast<std::uint8_t>(i % 7));
    testing::write_file(dir / "data.bin", data);

    struct Case {
        std::string switches;
        unsigned order;
        Ppmd8Restore restore;
    };
    const Case cases[] = {
        {"-mo=2 -mmem=1m", 2, Ppmd8Restore::Restart},
        {"-mo=16 -mmem=1m", 16, Ppmd8Restore::Restart},
        {"-mx=5 -mmem=1m", 8, Ppmd8Restore::Restart},
        {"-mx=9 -mmem=1m", 12, Ppmd8Restore::CutOff},
        {"-mx=9 -mo=16 -mmem=1m", 16, Ppmd8Restore::CutOff},
        {"-mx=9 -mo=2 -mmem=1m", 2, Ppmd8Restore::CutOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        const auto p = pack_with_7zz(dir, "data.bin", c.switches);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->props.order, c.order);
        EXPECT_EQ(p->props.memory_size, 1u << 20);
        EXPECT_EQ(p->props.restore, c.restore);
        ASSERT_EQ(p->size, data.size());
        auto d = decode_all(*p, 4097, 3000);
        ASSERT_FALSE(d.error) << d.error->text;
        ASSERT_EQ(d.bytes.size(), data.size());
        EXPECT_TRUE(d.bytes == data);
    }
}

// One small 7zz stream for the damage cases.
const std::vector<std::uint8_t>& small_data() {
    static const auto data = testing::pseudo_random_bytes(20000, 221, true);
    return data;
}
const PackedPpmd& small_stream() {
    static const PackedPpmd stream = [] {
        testing::TempDir dir;
        testing::write_file(dir / "data.txt", small_data());
        return pack_with_7zz(dir, "data.txt", "-mo=6 -mmem=1m").value_or(PackedPpmd{});
    }();
    return stream;
}

TEST(Ppmd8, ReadsInAnyChunkSize) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& p = small_stream();
    ASSERT_EQ(p.size, small_data().size());
    for (auto [step, chunk] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 13}, {SIZE_MAX, 20001}}) {
        auto d = decode_all(p, step, chunk);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.bytes, small_data());
    }
}

TEST(Ppmd8, TheLargestModelCostsOnlyWhatItUses) {
    VARMO_REQUIRE_TOOL("7zz");
    testing::TempDir dir;
    testing::write_file(dir / "tiny.txt", std::string("a few bytes, a few bytes"));
    auto p = pack_with_7zz(dir, "tiny.txt", "-mo=16");
    ASSERT_TRUE(p.has_value());
    // 7zz names a smaller model for so little data; until the memory runs
    // out, the size of the model does not change what it predicts.
    p->props.memory_size = kPpmd8MaxMemory;
    auto d = decode_all(*p);
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), "a few bytes, a few bytes");
}

TEST(Ppmd8, DamagedStreamsFailWithInvalidData) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& p = small_stream();
    ASSERT_FALSE(p.packed.empty());

    // Cut anywhere: never the full data, always a clear, sticky error.
    for (std::size_t keep : {std::size_t{0}, std::size_t{4}, p.packed.size() / 2, p.packed.size() * 9 / 10}) {
        SCOPED_TRACE(keep);
        auto reader = Ppmd8Reader::open(
            bytes_reader(std::vector<std::uint8_t>(p.packed.begin(), p.packed.begin() + static_cast<std::ptrdiff_t>(keep))),
            p.props, p.size);
        ASSERT_TRUE(reader.has_value());
        auto d = drain(**reader, 4096);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
        EXPECT_EQ(d.error->text, "PPMd data is cut off");
        std::uint8_t b[1];
        EXPECT_FALSE((*reader)->read(b).has_value());
    }

    // Decoding stops at the declared size, whatever follows.
    {
        auto reader = Ppmd8Reader::open(bytes_reader(p.packed), p.props, 1000);
        ASSERT_TRUE(reader.has_value());
        auto d = drain(**reader, 4096);
        ASSERT_FALSE(d.error);
        EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), small_data().begin()));
        EXPECT_EQ(d.bytes.size(), 1000u);
    }

    // Flipped bits: garbage or an error, never a crash, a hang or an access
    // outside the model. Read with a small model and a larger size, the
    // garbage also fills the model and drives both restorations.
    std::uint32_t seed = 77;
    for (int round = 0; round < 60; ++round) {
        auto damaged = p.packed;
        seed = seed * 1103515245u + 12345u;
        const std::size_t bit = (seed >> 4) % (damaged.size() * 8);
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        auto props = p.props;
        if (round % 3 != 0) props.memory_size = kPpmd8MinMemory;
        if (round % 3 == 2) props.restore = Ppmd8Restore::CutOff;
        auto reader = Ppmd8Reader::open(bytes_reader(std::move(damaged)), props, p.size * 4);
        if (!reader) continue;
        auto d = drain(**reader, 4096);
        if (d.error) {
            EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
            EXPECT_EQ(d.error->text.rfind("PPMd data ", 0), 0u) << d.error->text;
        }
    }

    // A coder whose first code is all ones cannot come from an encoder.
    auto reader = Ppmd8Reader::open(bytes_reader({0xFF, 0xFF, 0xFF, 0xFF, 0x00}), p.props, p.size);
    ASSERT_FALSE(reader.has_value());
    EXPECT_TRUE(reader.error().is(ArchiveError::Kind::Corrupt));
    EXPECT_EQ(reader.error().text(), "invalid PPMd data");
}

TEST(Ppmd8, PropertyWordsAreCheckedBeforeAnyAllocation) {
    struct Case {
        std::vector<std::uint8_t> word;
        std::optional<ArchiveError::Kind> error;  // none: accepted
        unsigned order = 0;
        std::uint32_t memory = 0;
        Ppmd8Restore restore = Ppmd8Restore::Restart;
    };
    const std::optional<ArchiveError::Kind> ok;
    const Case cases[] = {
        {{0x07, 0x00}, ok, 8, 1u << 20, Ppmd8Restore::Restart},
        {{0x0B, 0x10}, ok, 12, 1u << 20, Ppmd8Restore::CutOff},
        {{0xFF, 0x0F}, ok, 16, 256u << 20, Ppmd8Restore::Restart},
        {{0x01, 0x00}, ok, 2, 1u << 20, Ppmd8Restore::Restart},
        {{0xF0, 0x00}, ArchiveError::Kind::Corrupt},            // order 1
        {{0x07, 0x20}, ArchiveError::Kind::UnsupportedMethod},  // freezing
        {{0x07, 0x30}, ArchiveError::Kind::Corrupt},            // no such method
        {{0x07, 0xF0}, ArchiveError::Kind::Corrupt},
        {{0x07}, ArchiveError::Kind::Corrupt},                  // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word.size() > 1 ? c.word[0] | (c.word[1] << 8) : -1);
        auto r = parse_ppmd8_props(c.word);
        if (c.error == ok) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->order, c.order);
            EXPECT_EQ(r->memory_size, c.memory);
            EXPECT_EQ(r->restore, c.restore);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is(*c.error));
            EXPECT_EQ(r.error().text(), c.error == ArchiveError::Kind::Corrupt ? "invalid PPMd properties"
                                                                                : "PPMd restoration method 2");
        }
    }

    // The reader checks what it is given too, and a limit guards the memory.
    const std::vector<std::uint8_t> start = {0, 0, 0, 0, 0};
    auto bad = Ppmd8Reader::open(bytes_reader(start), Ppmd8Props{1, 1u << 20, Ppmd8Restore::Restart}, 10);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "invalid PPMd properties");
    auto big = Ppmd8Reader::open(bytes_reader(start), Ppmd8Props{6, 256u << 20, Ppmd8Restore::Restart}, 10, 64u << 20);
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(big.error().is(ArchiveError::Kind::TooLarge));
    EXPECT_EQ(big.error().limit(), 64u << 20);
}

TEST(Ppmd8, ErrorsOfTheInnerReaderPassUnchanged) {
    VARMO_REQUIRE_TOOL("7zz");
    const auto& p = small_stream();
    auto inner = std::make_unique<codec_testing::FailingReader>(
        std::vector<std::uint8_t>(p.packed.begin(), p.packed.begin() + 100),
        IoError::make(IoErrorKind::PermissionDenied, "denied"));
    auto reader = Ppmd8Reader::open(std::move(inner), p.props, p.size);
    ASSERT_TRUE(reader.has_value());
    auto d = drain(**reader, 4096);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->kind, IoErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace varmo::codecs
