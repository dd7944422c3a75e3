// Tests of the RISC-V branch-call-jump decoder on data that 7zz filtered:
// random bytes (every branch of the filter, fake pairs included) and
// code-like runs of JAL, AUIPC pairs and words in the encoded pair's form.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "codecs/bcj_riscv.h"
#include "extract/extract_fixtures.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Random bytes, then instructions the filter converts and words that look
// like its own encoded form.
Bytes riscv_like(std::uint32_t seed) {
    Bytes out = testing::pseudo_random_bytes(60000, seed);
    std::mt19937 rng(seed);
    auto r = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (int k = 0; k < 8000; ++k) {
        switch (r(5)) {
        case 0: {  // JAL ra/t0 with a J-type immediate
            const std::uint32_t v = r(1u << 21) & ~1u;
            put32(out, 0x6F | (r(2) ? 1u : 5u) << 7 | ((v >> 20) & 1) << 31 | ((v >> 1) & 0x3FF) << 21 |
                           ((v >> 11) & 1) << 20 | ((v >> 12) & 0xFF) << 12);
            break;
        }
        case 1: {  // AUIPC rd + JALR through rd
            const std::uint32_t rd = 1 + r(31);
            put32(out, 0x17 | rd << 7 | r(1u << 20) << 12);
            put32(out, 0x67 | 1u << 7 | rd << 15 | r(1u << 12) << 20);
            break;
        }
        case 2:  // the encoded pair's form in the original
            put32(out, 0x17 | 2u << 7 | 3u << 12 | r(1u << 13) << 14 | r(32) << 27);
            put32(out, static_cast<std::uint32_t>(rng()));
            break;
        default:
            out.push_back(static_cast<std::uint8_t>(rng()));
            out.push_back(static_cast<std::uint8_t>(rng()));
        }
    }
    return out;
}

// Hands out its data a few bytes at a time.
class TrickleReader final : public Reader {
public:
    explicit TrickleReader(Bytes data) : data_(std::move(data)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{1 + (calls_++ % 7)}});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }

private:
    Bytes data_;
    std::size_t pos_ = 0;
    std::size_t calls_ = 0;
};

TEST(BcjRiscv, ArchivesThat7zzFilteredDecodeByteExact) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    const Bytes code = riscv_like(3);
    testing::write_file(dir / "in" / "code.bin", code);
    testing::write_file(dir / "in" / "tiny.bin", std::string("\x17\x01\x00\x00\xEF\x00\x00", 7));
    for (const char* method : {"Copy", "LZMA2"}) {
        SCOPED_TRACE(method);
        const fs::path archive = dir / fmt::format("{}.7z", method);
        auto made = run_command(fmt::format("cd {} && 7zz a -bso0 -mf=RISCV -m0={} -ms=off {} code.bin tiny.bin",
                                            shell_quote((dir / "in").string()), method, shell_quote(archive.string())));
        ASSERT_EQ(made.exit_code, 0) << made.output;
        ASSERT_NE(run_command("7zz l -slt " + shell_quote(archive.string())).output.find("RISCV"), std::string::npos);

        auto d = detect_archive(archive);
        ASSERT_TRUE(d);
        ExtractOptions options;
        options.destination = dir / method;
        options.copy_zone_identifier = false;
        auto r = extract_opened_archive(*d, options, ProgressContext::create());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->issues.empty());
        EXPECT_EQ(testing::tree_contents(dir / method), testing::tree_contents(dir / "in"));

        if (std::string_view(method) == "Copy") {
            // The packed stream is the filtered file: it differs, and any
            // cutting of the input decodes alike.
            const Bytes all = testing::read_bytes(archive);
            const Bytes filtered(all.begin() + 32, all.begin() + 32 + static_cast<std::ptrdiff_t>(code.size()));
            EXPECT_NE(filtered, code);
            codecs::RiscvDecoderReader reader(std::make_unique<TrickleReader>(filtered), 0);
            Bytes decoded;
            std::uint8_t piece[5];
            for (;;) {
                auto n = reader.read(piece);
                ASSERT_TRUE(n);
                if (*n == 0) break;
                decoded.insert(decoded.end(), piece, piece + *n);
            }
            EXPECT_EQ(decoded, code);
        }
    }
}

}  // namespace
}  // namespace varmo
