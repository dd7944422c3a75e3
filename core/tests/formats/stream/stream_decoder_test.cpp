// Tests of the single-stream decoders against files made by the real
// compressors (gzip, bzip2, xz, lzma, zstd, lz4) and python3 tarfile.
#include "codecs/decoders.h"
#include "formats/stream/stream_branch.h"
#include "formats/tar/tar_branch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "varmo/testing/support.h"

namespace varmo {
namespace {

using testing::read_bytes;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// Describes one external compressor: `tool` is what have_tool checks, `compress` is run by
// compress() with shell redirection, `suffix` names its output file, and `format` is what the
// decoder under test is opened with.
struct Codec {
    const char* tool;      // program that must be installed
    const char* compress;  // shell command: stdin -> stdout
    // compress() appends this to the name it is given, and tests that rebuild a path by hand, such
    // as dir / "m.xz" or "run.lz4", rely on it.
    const char* suffix;
    ArchiveFormat format;
};

// Tests index this table by position: [0] gzip, [2] xz, [3] lzma and [5] the lz4 frame format, so
// inserting or reordering entries changes what those tests run.
const Codec kCodecs[] = {
    {"gzip", "gzip -c -6", ".gz", ArchiveFormat::Gz},
    {"bzip2", "bzip2 -c -9", ".bz2", ArchiveFormat::Bz2},
    {"xz", "xz -c -6", ".xz", ArchiveFormat::Xz},
    {"lzma", "lzma -c -6", ".lzma", ArchiveFormat::Lzma},
    {"zstd", "zstd -q -c -3", ".zst", ArchiveFormat::Zst},
    {"lz4", "lz4 -q -c", ".lz4", ArchiveFormat::Lz4},
};

// Compresses `plain` with the codec's program into dir/name.
std::filesystem::path compress(const TempDir& dir, const Codec& c, const std::string& name,
                               const std::vector<std::uint8_t>& plain) {
    // The plain input is written next to the output under the same stem, so two calls with one
    // name in one TempDir overwrite each other's files.
    auto in = dir / (name + ".plain");
    auto out = dir / (name + c.suffix);
    write_file(in, plain);
    // Only the paths are quoted, because the command comes from a fixed Codec string. A failure is
    // an EXPECT rather than an ASSERT, so the path is still returned and the later decode fails on
    // the missing or empty file.
    auto r = run_command(fmt::format("{} < {} > {}", c.compress, shell_quote(in.string()), shell_quote(out.string())));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return out;
}

// Opens the paths as one source in the order given; ReadsAJoinedVolumeSet depends on .001 coming
// before .002.
SourceReader source_of(const std::vector<std::filesystem::path>& paths) {
    auto src = VolumeSet::open(paths);
    EXPECT_TRUE(src);
    return std::move(*src);
}

// Decodes everything with reads of `chunk` bytes.
IoResult<std::vector<std::uint8_t>> decode_all(Reader& r, std::size_t chunk) {
    // Output grows across reads; `buf` is reused for each request of exactly `chunk` bytes, so the
    // chunk size decides how often the decoder must stop and resume.
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
        auto n = r.read(buf);
        // An error ends decoding at once, and output already gathered is dropped, so a test sees
        // either the whole stream or the failure.
        if (!n) return std::move(n).error();
        // A read of zero bytes is taken as the end of the stream.
        if (*n == 0) return out;
        // Only the first *n bytes are appended, because a read may fill less than the whole
        // buffer.
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// Open failures are rewrapped as IoErrorKind::Other with an "open failed: " prefix. A test that
// expects UnexpectedEof, InvalidData or an exact error text therefore passes only when opening
// succeeded and a later read failed.
IoResult<std::vector<std::uint8_t>> decode_file(ArchiveFormat f, const std::vector<std::filesystem::path>& paths,
                                                std::size_t chunk = 65536) {
    auto dec = open_stream_decoder(f, source_of(paths));
    if (!dec) return IoError::make(IoErrorKind::Other, "open failed: " + dec.error().message());
    return decode_all(**dec, chunk);
}

// ---------------------------------------------------------------------------

TEST(StreamDecoders, EveryCodecRoundTripsAcrossBufferRefills) {
    // Larger than the 1 MiB input buffer even when compressed, and read with
    // both small and large requests so held-back output is drained.
    auto plain = testing::pseudo_random_bytes(3 * 1024 * 1024 + 123, 7, /*text=*/true);
    // The plain part is 3 MiB + 123 = 3145851 bytes, and these 1572864 non-text bytes bring the
    // total to 4718715. That is what keeps the compressed file over the 1 MiB named above.
    auto noise = testing::pseudo_random_bytes(1536 * 1024, 11, /*text=*/false);
    plain.insert(plain.end(), noise.begin(), noise.end());
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.tool);
        // A missing program skips only that codec, silently, rather than failing the test.
        if (!testing::have_tool(c.tool)) continue;
        TempDir dir;
        auto file = compress(dir, c, "data", plain);
        // 4093 is not a power of two, so requests straddle any power-of-two buffer edge. 4 << 20
        // is 4 MiB, which is still less than the 4718715 bytes of output, so even large requests
        // take more than one call.
        for (std::size_t chunk : {std::size_t{4093}, std::size_t{4 << 20}}) {
            auto out = decode_file(c.format, {file}, chunk);
            ASSERT_TRUE(out) << out.error().text;
            // Sizes are compared first so that a length mismatch reports two numbers instead of
            // comparing megabytes element by element.
            ASSERT_EQ(out->size(), plain.size());
            EXPECT_TRUE(*out == plain);
        }
        // The TAR kinds use the same decoders.
        if (auto tar_kind = tar_of_stream(c.format)) {
            auto out = decode_file(*tar_kind, {file});
            ASSERT_TRUE(out);
            EXPECT_EQ(out->size(), plain.size());
        }
    }
}

TEST(StreamDecoders, ConcatenatedMembersStreamsAndFramesDecodeToTheConcatenation) {
    auto first = testing::pseudo_random_bytes(200000, 1, true);
    auto second = testing::pseudo_random_bytes(150000, 2, true);
    auto both = first;
    both.insert(both.end(), second.begin(), second.end());
    for (const Codec& c : kCodecs) {
        // This check comes before SCOPED_TRACE and have_tool, so LZMA is skipped without even
        // checking for the program.
        if (c.format == ArchiveFormat::Lzma) continue;  // LZMA-alone has no concatenation
        SCOPED_TRACE(c.tool);
        if (!testing::have_tool(c.tool)) continue;
        TempDir dir;
        // Each part is compressed on its own and the raw files are appended. The decoder must go
        // on after the first member, stream or frame ends, so the output is 200000 + 150000 =
        // 350000 bytes.
        auto a = read_bytes(compress(dir, c, "a", first));
        auto b = read_bytes(compress(dir, c, "b", second));
        a.insert(a.end(), b.begin(), b.end());
        auto joined = dir / "joined";
        write_file(joined, a);
        auto out = decode_file(c.format, {joined});
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_EQ(out->size(), both.size());
        EXPECT_TRUE(*out == both);
    }
}

TEST(StreamDecoders, MultiBlockStreamsDecodeInParallelAndStillCatchDamage) {
    // Many small blocks, as xz -T writes them: these decode on several
    // threads; a damaged middle block must still fail the stream.
    const Codec many_blocks_xz{"xz", "xz -c -6 -T4 --block-size=65536", ".xz", ArchiveFormat::Xz};
    VARMO_REQUIRE_TOOL("xz");
    TempDir dir;
    auto plain = testing::pseudo_random_bytes(2000000, 11, true);
    auto packed = read_bytes(compress(dir, many_blocks_xz, "m", plain));
    // The path is rebuilt from the "m" stem and the ".xz" suffix that compress() used.
    auto out = decode_file(ArchiveFormat::Xz, {dir / "m.xz"});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(*out == plain);

    // Flips one bit in the byte at half the file size. Either error kind is accepted, because
    // which check notices depends on where that byte falls inside the block.
    packed[packed.size() / 2] ^= 0x20;
    write_file(dir / "bad.xz", packed);
    auto bad = decode_file(ArchiveFormat::Xz, {dir / "bad.xz"});
    ASSERT_FALSE(bad);
    const auto kind = ArchiveError::from_io(bad.error()).kind();
    EXPECT_TRUE(kind == ArchiveError::Kind::Corrupt || kind == ArchiveError::Kind::Checksum) << bad.error().text;
}

TEST(StreamDecoders, ReadsAJoinedVolumeSet) {
    VARMO_REQUIRE_TOOL("xz");
    TempDir dir;
    auto plain = testing::pseudo_random_bytes(500000, 5, true);
    // kCodecs[2] is xz.
    auto whole = read_bytes(compress(dir, kCodecs[2], "v", plain));
    // The seam is at a third of the file; for example, a 30000-byte file becomes volumes of 10000
    // and 20000 bytes. The decoder must read across the seam as one continuous stream.
    std::size_t cut = whole.size() / 3;
    write_file(dir / "v.001", std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    write_file(dir / "v.002", std::vector<std::uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(cut), whole.end()));
    auto out = decode_file(ArchiveFormat::Xz, {dir / "v.001", dir / "v.002"});
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == plain);
}

TEST(StreamDecoders, CutOrDamagedStreamsFailInsteadOfEndingQuietly) {
    auto plain = testing::pseudo_random_bytes(300000, 3, false);
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.tool);
        if (!testing::have_tool(c.tool)) continue;
        TempDir dir;
        auto whole = read_bytes(compress(dir, c, "x", plain));

        auto cut_path = dir / "cut";
        // Keeps half the compressed bytes. The decoder must report UnexpectedEof, which from_io
        // must map to Corrupt, rather than returning the partial output as a finished stream.
        write_file(cut_path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)));
        auto cut = decode_file(c.format, {cut_path});
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind, IoErrorKind::UnexpectedEof) << cut.error().text;
        EXPECT_EQ(ArchiveError::from_io(cut.error()).kind(), ArchiveError::Kind::Corrupt);

        // The last bytes of every format here are an integrity check or
        // the end mark of the stream.
        auto bad = whole;
        // XOR 0x55 flips four bits of the fifth byte from the end. Only failure is checked,
        // because which check fires differs per format.
        bad[bad.size() - 5] ^= 0x55;
        auto bad_path = dir / "bad";
        write_file(bad_path, bad);
        auto damaged = decode_file(c.format, {bad_path});
        EXPECT_FALSE(damaged) << "damage went unnoticed";
    }
}

// `lz4 -l` writes the legacy frame: 8 MiB blocks, each behind its packed
// size, no checksum. It reads like the frame format, also when the two
// follow each other in one stream; without a checksum, what can be told
// (a block that does not decode, a size past the limit, a cut block or
// size) must still fail.
TEST(StreamDecoders, Lz4LegacyFramesAreReadAndWhatCanBeToldOfTheirDamageFails) {
    VARMO_REQUIRE_TOOL("lz4");
    const Codec legacy{"lz4", "lz4 -q -l -c", ".lz4", ArchiveFormat::Lz4};
    TempDir dir;
    // Two blocks: a whole 8 MiB one and a short one.
    auto plain = testing::pseudo_random_bytes((std::size_t{8} << 20) + 300000, 21, true);
    const auto packed = read_bytes(compress(dir, legacy, "big", plain));
    // Pins the first byte of this command's output, so the offsets used below (a size at 4, data
    // from 8) apply to what was actually written.
    ASSERT_EQ(packed[0], 0x02);
    // 4093-byte reads stop many times inside one block. 9 MiB reads ask for more than a whole 8
    // MiB block in one call.
    for (std::size_t chunk : {std::size_t{4093}, std::size_t{9} << 20}) {
        auto out = decode_file(ArchiveFormat::Lz4, {dir / "big.lz4"}, chunk);
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(*out == plain);
    }
    // The input is not a TAR, so as above only the size is compared.
    auto tar_kind = decode_file(ArchiveFormat::TarLz4, {dir / "big.lz4"});
    ASSERT_TRUE(tar_kind) << tar_kind.error().text;
    EXPECT_EQ(tar_kind->size(), plain.size());

    // Legacy and normal frames in any order, and empty input of each.
    auto first = testing::pseudo_random_bytes(200000, 1, true);
    auto second = testing::pseudo_random_bytes(150000, 2, true);
    auto both = first;
    both.insert(both.end(), second.begin(), second.end());
    const auto legacy_a = read_bytes(compress(dir, legacy, "la", first));
    const auto legacy_b = read_bytes(compress(dir, legacy, "lb", second));
    const auto frame_a = read_bytes(compress(dir, kCodecs[5], "fa", first));
    const auto frame_b = read_bytes(compress(dir, kCodecs[5], "fb", second));
    // Compresses empty input; the resulting bytes are used twice in one join below and must add
    // nothing to the output.
    const auto legacy_empty = read_bytes(compress(dir, legacy, "le", {}));
    // Concatenates the parts in the order given.
    const auto join = [](std::vector<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // These 11 bytes sit between two legacy parts in one case below and must contribute no output.
    const std::vector<std::uint8_t> skippable{0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'x', 'y', 'z'};
    // Every arrangement must decode to exactly first followed by second, 350000 bytes, whatever
    // the order of legacy and normal frames.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> joined{
        {"legacy, legacy", join({legacy_a, legacy_b})},
        {"legacy, frame", join({legacy_a, frame_b})},
        {"frame, legacy", join({frame_a, legacy_b})},
        {"legacy, skippable, legacy", join({legacy_a, skippable, legacy_b})},
        {"empty legacy, legacy, empty legacy, frame", join({legacy_empty, legacy_a, legacy_empty, frame_b})},
    };
    for (const auto& [what, bytes] : joined) {
        SCOPED_TRACE(what);
        write_file(dir / "joined", bytes);
        auto out = decode_file(ArchiveFormat::Lz4, {dir / "joined"});
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(*out == both);
    }

    // Damage that can be told. The first block's size is at 4, its data
    // from 8.
    const std::size_t block = packed[4] | packed[5] << 8 | packed[6] << 16 | std::size_t{packed[7]} << 24;
    // Data begins at 8, so the second block's 4-byte size field starts at 8 + block.
    const std::size_t second_size = 8 + block;
    // Guarantees that the second size field and some bytes after it exist, so each cut below lands
    // where its name says.
    ASSERT_LT(second_size + 4, packed.size());
    const auto cut = [&](std::size_t n) {
        return std::vector<std::uint8_t>(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n));
    };
    // Returns a copy with the first block's size field overwritten little-endian, leaving its data
    // unchanged.
    const auto with_size = [&](std::uint32_t size) {
        auto bytes = packed;
        for (int i = 0; i < 4; ++i) bytes[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
        return bytes;
    };
    // Each case pairs damaged bytes with the IoErrorKind the decoder must report; every case must
    // also map to Corrupt.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        IoErrorKind kind;
    };
    // cut(second_size + 2) keeps two of the four size bytes. A size of block + 1 takes one byte of
    // the next size field as data, and block - 1 leaves one data byte over. 9u << 20 is 9 MiB.
    // Three trailing bytes are too few to read another magic, which is why they give UnexpectedEof
    // rather than InvalidData.
    const Case cases[] = {
        {"cut inside the first block", cut(8 + block / 2), IoErrorKind::UnexpectedEof},
        {"cut inside the last block", cut(packed.size() - 1), IoErrorKind::UnexpectedEof},
        {"cut inside a block size", cut(second_size + 2), IoErrorKind::UnexpectedEof},
        {"a size over the limit", with_size(9u << 20), IoErrorKind::InvalidData},
        {"a size one byte long", with_size(static_cast<std::uint32_t>(block + 1)), IoErrorKind::InvalidData},
        {"a size one byte short", with_size(static_cast<std::uint32_t>(block - 1)), IoErrorKind::InvalidData},
        {"three bytes behind the frame", join({packed, {1, 2, 3}}), IoErrorKind::UnexpectedEof},
        {"an unknown magic behind the frame", join({packed, {0x11, 0x22, 0x33, 0x44, 0x55}}), IoErrorKind::InvalidData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "bad.lz4", c.bytes);
        auto out = decode_file(ArchiveFormat::Lz4, {dir / "bad.lz4"});
        ASSERT_FALSE(out) << "damage went unnoticed";
        EXPECT_EQ(out.error().kind, c.kind) << out.error().text;
        EXPECT_EQ(ArchiveError::from_io(out.error()).kind(), ArchiveError::Kind::Corrupt) << out.error().text;
    }
}

// A legacy block is decoded into room for what its packed bytes can give,
// not for the largest block: runs of one byte, which LZ4 packs tightest,
// must still fit, from a tiny file to a whole 8 MiB block and one past it.
TEST(StreamDecoders, Lz4LegacyBlocksPackedAsTightlyAsLz4CanDecodeWhole) {
    VARMO_REQUIRE_TOOL("lz4");
    const Codec legacy{"lz4", "lz4 -q -l -c", ".lz4", ArchiveFormat::Lz4};
    TempDir dir;
    // 8 MiB + 1 makes the compressor emit a whole 8 MiB block and then a second block of one byte.
    for (std::size_t size : {std::size_t{1}, std::size_t{39}, std::size_t{5000}, std::size_t{8} << 20,
                             (std::size_t{8} << 20) + 1}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> plain(size, 'a');
        plain.front() = 'x';
        // The returned path is ignored and rebuilt as "run.lz4"; each size overwrites the previous
        // file.
        compress(dir, legacy, "run", plain);
        auto out = decode_file(ArchiveFormat::Lz4, {dir / "run.lz4"});
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(*out == plain);
    }
}

TEST(StreamDecoders, GzipTrailerMismatchesNameTheFieldThatIsWrong) {
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    // kCodecs[0] is gzip. `two` repeats this one member twice, so the second member's trailer ends
    // the file.
    const auto member = read_bytes(compress(dir, kCodecs[0], "g", testing::pseudo_random_bytes(5000, 9, true)));
    std::vector<std::uint8_t> two = member;
    two.insert(two.end(), member.begin(), member.end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // gzip ends each member with a 4-byte CRC-32 followed by a 4-byte size. Counting back from
        // the end, 8 is the CRC's first byte, 4 is the size's low byte and 1 is its high byte. In
        // `two`, 3 falls in the second member's size, and member.size() + 4 reaches the first
        // member's size low byte.
        std::size_t flip;  // offset from the end of the bytes
        ArchiveError::Kind kind;
        const char* text;
    };
    // A CRC mismatch must be classed as Checksum and a size mismatch as Corrupt, each with its
    // exact text, including when the bad member is followed by a good one.
    const Case cases[] = {
        {"stored CRC-32", member, 8, ArchiveError::Kind::Checksum, "gzip CRC-32 mismatch"},
        {"stored size", member, 4, ArchiveError::Kind::Corrupt, "gzip size mismatch"},
        {"stored size, high byte", member, 1, ArchiveError::Kind::Corrupt, "gzip size mismatch"},
        {"second member's size", two, 3, ArchiveError::Kind::Corrupt, "gzip size mismatch"},
        {"first member's size", two, member.size() + 4, ArchiveError::Kind::Corrupt, "gzip size mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.bytes;
        // XOR 0x01 flips only the lowest bit, so the trailer is still the right length and only
        // its value is wrong.
        bytes[bytes.size() - c.flip] ^= 0x01;
        write_file(dir / "bad.gz", bytes);
        // Read sizes of 1, 7 and 1 MiB must all produce the same error, whichever way the trailer
        // bytes are split across reads.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            auto out = decode_file(ArchiveFormat::Gz, {dir / "bad.gz"}, chunk);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().text, c.text);
            EXPECT_EQ(ArchiveError::from_io(out.error()).kind(), c.kind) << out.error().text;
        }
    }
}

TEST(StreamDecoders, RefusesFormatsThatAreNotStreams) {
    TempDir dir;
    // One file serves all seven formats, and its contents play no part: the refusal must come from
    // the format alone.
    write_file(dir / "f", "PK\x03\x04");
    for (ArchiveFormat f : {ArchiveFormat::Zip, ArchiveFormat::SevenZip, ArchiveFormat::Rar, ArchiveFormat::Egg,
                            ArchiveFormat::Alz, ArchiveFormat::Cab, ArchiveFormat::Iso}) {
        // open_stream_decoder is called directly rather than through decode_file, so the error
        // text arrives without the "open failed: " prefix.
        auto dec = open_stream_decoder(f, source_of({dir / "f"}));
        ASSERT_FALSE(dec);
        EXPECT_EQ(dec.error().kind(), ArchiveError::Kind::Io);
        EXPECT_EQ(dec.error().io_error().kind, IoErrorKind::Other);
        EXPECT_EQ(dec.error().io_error().text, "not a stream format");
    }
}

TEST(StreamDecoders, LzmaHeaderIsCheckedWhenOpening) {
    TempDir dir;
    // props 0x5D, 64 KiB dictionary, unknown size, range decoder 00 ...
    const std::string good_head("\x5D\x00\x00\x01\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00", 18);
    struct Case {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {good_head.substr(0, 12), "failed to fill whole buffer"},
        {good_head.substr(0, 15), "failed to fill whole buffer"},
        {"\xE1" + good_head.substr(1), "invalid props byte"},
        {good_head.substr(0, 1) + std::string("\xF1\xFF\xFF\xFF", 4) + good_head.substr(5), "dict size too large"},
        {good_head.substr(0, 13) + "\x01" + good_head.substr(14), "range decoder first byte is not zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        write_file(dir / "x.lzma", c.bytes);
        auto dec = open_stream_decoder(ArchiveFormat::Lzma, source_of({dir / "x.lzma"}));
        ASSERT_FALSE(dec);
        // Every bad header must be refused while opening, as Corrupt and with its exact reason
        // text.
        EXPECT_EQ(dec.error().kind(), ArchiveError::Kind::Corrupt);
        EXPECT_EQ(dec.error().text(), c.reason);
    }
    // A well-formed header opens; the missing data shows on reading.
    write_file(dir / "x.lzma", good_head);
    auto dec = open_stream_decoder(ArchiveFormat::Lzma, source_of({dir / "x.lzma"}));
    ASSERT_TRUE(dec);
    std::uint8_t buf[16];
    EXPECT_FALSE((*dec)->read(buf));
}

TEST(StreamDecoders, LzmaWithAHugeDictionaryButFewBytesDecodes) {
    VARMO_REQUIRE_TOOL("lzma");
    TempDir dir;
    auto plain = testing::pseudo_random_bytes(10000, 4, true);
    auto file = compress(dir, kCodecs[3], "small", plain);
    // Known size, dictionary raised to 3.75 GiB: decoding must not need it.
    auto bytes = read_bytes(file);
    // Writes plain.size() little-endian into bytes 5..12; 10000 is 0x2710, so bytes 5 and 6 become
    // 0x10 and 0x27 and the rest become zero.
    for (int i = 0; i < 8; ++i) bytes[5 + i] = static_cast<std::uint8_t>(plain.size() >> (8 * i));
    // Bytes 1..4 hold the dictionary size little-endian, so a top byte of 0xF0 gives 0xF0000000 =
    // 4026531840 bytes.
    bytes[1] = 0x00; bytes[2] = 0x00; bytes[3] = 0x00; bytes[4] = 0xF0;
    write_file(file, bytes);
    auto out = decode_file(ArchiveFormat::Lzma, {file});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(*out == plain);
}

TEST(StreamDecoders, EmptyAndForeignInput) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "text", "this is not compressed at all, just text\n");
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.tool);
        // Needs no program, since the input is made here; every codec must reject plain text.
        auto foreign = decode_file(c.format, {dir / "text"});
        EXPECT_FALSE(foreign);
    }
    // An empty input holds no frame: zstd and lz4 give an empty stream, the
    // formats that need a header report the cut.
    EXPECT_TRUE(decode_file(ArchiveFormat::Zst, {dir / "empty"}));
    // Only the read fails here, because decode_file would have turned an open failure into
    // IoErrorKind::Other rather than UnexpectedEof.
    auto gz = decode_file(ArchiveFormat::Gz, {dir / "empty"});
    ASSERT_FALSE(gz);
    EXPECT_EQ(gz.error().kind, IoErrorKind::UnexpectedEof);
}

// ---------------------------------------------------------------------------
// open_stream_reader
// ---------------------------------------------------------------------------

const char* const kTwoTarsScript = R"(
import io, sys, tarfile
def one(name, data):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT) as t:
        info = tarfile.TarInfo(name); info.size = len(data); info.mtime = 1700000000
        t.addfile(info, io.BytesIO(data))
    return buf.getvalue()
open(sys.argv[1], 'wb').write(one('first.txt', b'one\n') + b'\0' * 4096 + one('second.txt', b'two two\n'))
)";

// The script writes two complete TAR streams with 4096 zero bytes between them; the reader must
// step over the zeros and go on to the second stream.
TEST(StreamReader, ZeroBlocksBetweenTarStreamsAreSkipped) {
    VARMO_REQUIRE_TOOL("python3");
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    write_file(dir / "make.py", kTwoTarsScript);
    // Runs in the temporary directory. -k keeps two.tar for the plain TAR check at the end, and -n
    // leaves the name and time out of the gzip header.
    auto r = run_command("python3 make.py two.tar && gzip -k -n two.tar", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;

    DetectedArchive a{dir / "two.tar.gz", {dir / "two.tar.gz"}, 0, false, ArchiveFormat::TarGz};
    auto tar = open_stream_reader(a);
    ASSERT_TRUE(tar) << tar.error().message();
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (;;) {
        auto e = tar->next_entry();
        ASSERT_TRUE(e) << e.error().text;
        // A successful result with no value marks the end of the archive.
        if (!e->has_value()) break;
        names.push_back((*e)->path);
        std::string content;
        // Each entry's data is read before the next header is asked for.
        ASSERT_TRUE(tar->data().read_to_string(content));
        contents.push_back(content);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"first.txt", "second.txt"}));
    EXPECT_EQ(contents, (std::vector<std::string>{"one\n", "two two\n"}));

    // Without skipping, the first zero block ends the archive.
    auto src = open_source(a);
    ASSERT_TRUE(src);
    auto dec = open_stream_decoder(ArchiveFormat::TarGz, std::move(*src));
    ASSERT_TRUE(dec);
    TarReader plain(std::move(*dec));
    auto e1 = plain.next_entry();
    ASSERT_TRUE(e1 && e1->has_value());
    auto e2 = plain.next_entry();
    ASSERT_TRUE(e2);
    EXPECT_FALSE(e2->has_value());

    // Plain TAR passes through the buffer unchanged.
    DetectedArchive t{dir / "two.tar", {dir / "two.tar"}, 0, false, ArchiveFormat::Tar};
    auto tar2 = open_stream_reader(t);
    ASSERT_TRUE(tar2);
    int count = 0;
    // The loop also stops on an error result, which would leave count below 2.
    while (auto e = tar2->next_entry()) {
        if (!e->has_value()) break;
        ++count;
    }
    EXPECT_EQ(count, 2);
}

TEST(StreamReader, ErrorsOfOpeningArePassedOn) {
    TempDir dir;
    DetectedArchive gone{dir / "gone.tar.xz", {dir / "gone.tar.xz"}, 0, false, ArchiveFormat::TarXz};
    // A missing file must come back as MissingVolume rather than a generic I/O error.
    auto r = open_stream_reader(gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ArchiveError::Kind::MissingVolume);

    write_file(dir / "a.zip", "PK\x05\x06");
    DetectedArchive zip{dir / "a.zip", {dir / "a.zip"}, 0, false, ArchiveFormat::Zip};
    auto z = open_stream_reader(zip);
    ASSERT_FALSE(z);
    // The refusal text from open_stream_decoder must reach the caller unchanged.
    EXPECT_EQ(z.error().io_error().text, "not a stream format");
}

}  // namespace
}  // namespace varmo
