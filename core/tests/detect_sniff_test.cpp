// Tests of format sniffing: signatures, the compressed-TAR test through the
// real compressors, ISO 9660, the TAR checksum test and archives behind a
// program stub.
#include "varmo/detect.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Copies the bytes from read_bytes into a std::string byte for byte, embedded NULs included, so
// compressed output can be joined to a stub or passed to sniff_bytes.
std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Writes the bytes to a file always called "f" in a fresh temporary folder and sniffs it through a
// VolumeSet, so only `name` is the name the sniffer is given.
Result<SniffedFormat> sniff_bytes(const std::string& bytes, const std::string& name) {
    TempDir dir;
    write_file(dir / "f", bytes);
    auto src = VolumeSet::open({dir / "f"});
    // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_TRUE(src);
    return sniff_format(*src, name);
}

// The offset defaults to 0, where the archive data starts at the file's first byte; the stub cases
// pass the offset where the embedded archive begins.
void expect_format(const std::string& bytes, const std::string& name, ArchiveFormat want, std::uint64_t offset = 0) {
    auto r = sniff_bytes(bytes, name);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->format, want) << name << " gave " << format_key(r->format);
    EXPECT_EQ(r->data_offset, offset) << name;
}

// Requires the UnsupportedFormat kind, not merely any error; the message reads r->format only when
// the assertion fails, that is when r holds a value.
void expect_unsupported(const std::string& bytes, const std::string& name) {
    auto r = sniff_bytes(bytes, name);
    ASSERT_FALSE(r) << name << " gave " << format_key(r->format);
    EXPECT_EQ(r.error().kind(), ArchiveError::Kind::UnsupportedFormat) << name;
}

TEST(SniffFormat, SignaturesAtTheStart) {
    struct Case {
        std::string head;
        ArchiveFormat format;
    } cases[] = {
        {std::string("PK\x03\x04", 4), ArchiveFormat::Zip},
        {std::string("PK\x05\x06", 4), ArchiveFormat::Zip},
        {std::string("PK\x07\x08", 4), ArchiveFormat::Zip},
        {std::string("PK00PK\x03\x04", 8), ArchiveFormat::Zip},
        {std::string("7z\xBC\xAF\x27\x1C", 6), ArchiveFormat::SevenZip},
        {std::string("Rar!\x1A\x07\x00", 7), ArchiveFormat::Rar},
        {std::string("Rar!\x1A\x07\x01\x00", 8), ArchiveFormat::Rar},
        {"EGGA", ArchiveFormat::Egg},
        {std::string("ALZ\x01", 4), ArchiveFormat::Alz},
        {std::string("MSCF\0\0\0\0", 8), ArchiveFormat::Cab},
        {std::string("\x1F\x8B", 2), ArchiveFormat::Gz},
    };
    // Each signature is followed by 100 'q' bytes and named "file.bin", so the format comes from
    // the signature alone, neither from a short length nor from the name.
    for (const auto& c : cases) expect_format(c.head + std::string(100, 'q'), "file.bin", c.format);
    expect_format(std::string("\x1F\x8B", 2), "x.gz", ArchiveFormat::Gz);  // only the two signature bytes

    expect_unsupported("", "empty");
    expect_unsupported("P", "one");
    // "MSCF" followed by a nonzero byte is refused even under a .cab name, where the accepted case
    // has four zero bytes there.
    expect_unsupported(std::string("MSCF\x01\0\0\0", 8) + std::string(100, '\0'), "x.cab");
    // A three-byte prefix of the four-byte signature is no Zip, and the ".zip" name does not make
    // it one.
    expect_unsupported(std::string("PK\x03", 3), "x.zip");
}

TEST(SniffFormat, CompressedTarIsToldFromAPlainStreamByItsFirstBlock) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // Makes a one-file TAR (a.txt holding "hello") and 3000 'x' bytes, so each compressor yields
    // one stream that decodes to a TAR and one that does not.
    auto r = run_command(
        "python3 -c \"import tarfile,io; t=tarfile.open('t.tar','w'); i=tarfile.TarInfo('a.txt'); i.size=5;"
        " t.addfile(i, io.BytesIO(b'hello')); t.close()\" && head -c 3000 /dev/zero | tr '\\0' 'x' > plain.txt",
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    struct Tool {
        const char* name;
        const char* cmd;
        ArchiveFormat stream;
    } tools[] = {
        {"gzip", "gzip -c", ArchiveFormat::Gz},   {"bzip2", "bzip2 -c", ArchiveFormat::Bz2},
        {"xz", "xz -c", ArchiveFormat::Xz},       {"zstd", "zstd -q -c", ArchiveFormat::Zst},
        {"lz4", "lz4 -q -c", ArchiveFormat::Lz4}, {"lz4", "lz4 -q -l -c", ArchiveFormat::Lz4},  // legacy frame
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.cmd);
        // A compressor that is not installed skips its rows instead of failing; "lz4" appears
        // twice, once for the legacy frame.
        if (!testing::have_tool(t.name)) continue;
        // Maps the stream format to its compressed-TAR format; each stream listed here has one, so
        // the result is dereferenced directly.
        auto tar_kind = *tar_of_stream(t.stream);
        // The same command compresses the TAR, the plain text and the three bytes "abc".
        ASSERT_EQ(run_command(fmt::format("{0} < t.tar > t.z && {0} < plain.txt > p.z && printf abc | {0} > s.z", t.cmd),
                              dir.path())
                      .exit_code,
                  0);
        auto tarz = str(read_bytes(dir / "t.z"));
        auto plainz = str(read_bytes(dir / "p.z"));
        auto shortz = str(read_bytes(dir / "s.z"));
        // The content decides whatever the name says.
        expect_format(tarz, "data.gz", tar_kind);
        expect_format(tarz, "backup.tar.gz", tar_kind);
        // Plain text under a TAR name stays the bare stream.
        expect_format(plainz, "backup.tar.gz", t.stream);
        expect_format(plainz, "x.tgz", t.stream);
        // Fewer than 512 decoded bytes: the stream kind.
        expect_format(shortz, "short.tar.gz", t.stream);
    }

    // A damaged stream that cannot be decoded: the name decides.
    const std::string damaged("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\xFF\xFF\xFF\xFF garbage", 19);
    // A gzip header followed by undecodable bytes: ".tgz" and ".tar.gz" give TarGz, ".gz" gives
    // Gz.
    expect_format(damaged, "backup.tgz", ArchiveFormat::TarGz);
    expect_format(damaged, "backup.tar.gz", ArchiveFormat::TarGz);
    expect_format(damaged, "backup.gz", ArchiveFormat::Gz);
    // The name fallback also works for bzip2 data, not only for gzip.
    expect_format(std::string("BZh9garbage", 11), "x.tbz2", ArchiveFormat::TarBz2);
}

// An emptied TAR archive is its end blocks alone: zero bytes, which only
// the name tells from zero-filled data.
TEST(SniffFormat, EndBlocksAloneAreAnEmptyTarWhenTheNameSaysTar) {
    // 1024 bytes are two 512-byte end blocks; 10240 are twenty of them.
    const std::string end_blocks(1024, '\0');
    const std::string record(10240, '\0');
    const std::string big(1536 * 1024, '\0');  // beyond what is read
    expect_format(end_blocks, "e.tar", ArchiveFormat::Tar);
    expect_format(record, "backup.tar", ArchiveFormat::Tar);
    expect_format(big, "e.tar", ArchiveFormat::Tar);
    // Without a TAR name, zero bytes are not an archive at all.
    expect_unsupported(record, "zeros.bin");
    // The name must end in ".tar"; ".tar" earlier in the name does not count.
    expect_unsupported(record, "e.tar.bin");
    expect_unsupported(std::string(512, '\0'), "e.tar");         // one block is no end
    expect_unsupported(std::string(1500, '\0'), "e.tar");        // not whole blocks
    expect_unsupported(std::string(8192, '\0') + "data", "e.tar");  // something follows

    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    // zeros holds 10240 zero bytes, short holds 700, which are not whole blocks, and tail holds
    // two end blocks followed by "data" and a newline.
    ASSERT_EQ(run_command("head -c 10240 /dev/zero > zeros && head -c 700 /dev/zero > short && "
                          "{ head -c 1024 /dev/zero; echo data; } > tail",
                          dir.path())
                  .exit_code,
              0);
    struct Tool {
        const char* name;
        const char* cmd;
        ArchiveFormat stream;
        const char* tar_name;
    } tools[] = {
        {"gzip", "gzip -c", ArchiveFormat::Gz, "e.tgz"},        {"bzip2", "bzip2 -c", ArchiveFormat::Bz2, "e.tar.bz2"},
        {"xz", "xz -c", ArchiveFormat::Xz, "e.txz"},            {"zstd", "zstd -q -c", ArchiveFormat::Zst, "e.tar.zst"},
        {"lz4", "lz4 -q -c", ArchiveFormat::Lz4, "e.tar.lz4"}, {"lz4", "lz4 -q -l -c", ArchiveFormat::Lz4, "e.tar.lz4"},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.cmd);
        if (!testing::have_tool(t.name)) continue;
        ASSERT_EQ(run_command(fmt::format("for f in zeros short tail; do {} < $f > $f.z; done", t.cmd), dir.path())
                      .exit_code,
                  0);
        const auto tar_kind = *tar_of_stream(t.stream);
        const std::string zeros = str(read_bytes(dir / "zeros.z"));
        // Compressed end blocks give the TAR kind only under the TAR name; under "z.gz" or
        // "zeros.bin" they give the stream kind.
        expect_format(zeros, t.tar_name, tar_kind);
        expect_format(zeros, "z.gz", t.stream);
        expect_format(zeros, "zeros.bin", t.stream);
        // Uneven or trailing data stays the stream kind even under the TAR name, by the same rule
        // as uncompressed input.
        expect_format(str(read_bytes(dir / "short.z")), t.tar_name, t.stream);
        expect_format(str(read_bytes(dir / "tail.z")), t.tar_name, t.stream);
    }
}

TEST(SniffFormat, DiscImageNeedsItsIdentifierInsideTheFile) {
    std::string image(40000, '\0');
    // 32769 is 16 sectors of 2048 bytes plus one, where ISO 9660 puts its "CD001" identifier after
    // the descriptor's type byte.
    image.replace(32769, 5, "CD001");
    expect_format(image, "disc.iso", ArchiveFormat::Iso);
    // 32774 = 32769 + 5: nothing follows the identifier and the image is refused; one more byte,
    // and it is accepted.
    image.resize(32774);  // the identifier ends exactly at the end of the file
    expect_unsupported(image, "disc.iso");
    image.resize(32775);
    expect_format(image, "disc.iso", ArchiveFormat::Iso);
    // A UDF image without ISO 9660 descriptors, under any name.
    image.replace(32769, 5, "BEA01");
    // Named ".img", not ".iso", and still found by content.
    expect_format(image, "disc.img", ArchiveFormat::Iso);
}

// Builds one 512-byte block with 'a' at byte 0 and a space at byte 156, whose byte sum, with the
// checksum field at 148..155 counted as eight spaces, equals target_sum; only then is the given
// field written.
std::array<std::uint8_t, kTarBlockSize> old_style_header(const std::string& checksum_field, unsigned target_sum) {
    std::array<std::uint8_t, kTarBlockSize> b{};
    b[0] = 'a';
    b[156] = ' ';
    // Filler outside the checksum field brings the byte sum to the target.
    unsigned sum = 0;
    // Start: 'a' (97) + ' ' (32) + 8 × 0x20 (256) = 385.
    for (std::size_t i = 0; i < b.size(); ++i) sum += (i >= 148 && i < 156) ? 0x20 : b[i];
    // Filler of at most 255 per byte from byte 1 on; for 5349 the missing 4964 are 19 bytes of 255
    // (4845) and one of 119, in bytes 1 to 20.
    for (std::size_t i = 1; sum < target_sum; ++i) {
        unsigned add = std::min(0xFFu, target_sum - sum);
        b[i] = static_cast<std::uint8_t>(add);
        sum += add;
    }
    std::copy(checksum_field.begin(), checksum_field.end(), b.begin() + 148);
    return b;
}

TEST(SniffFormat, TarHeaderChecksum) {
    // "0012345" NUL: octal 12345 = 5349.
    auto good = old_style_header(std::string("0012345\0", 8), 5349);
    EXPECT_TRUE(is_tar_header(good));
    std::string file(good.begin(), good.end());
    file += std::string(1024, '\0');
    // The header and two end blocks, named "old.bin", carry no "ustar" magic, so the checksum test
    // alone makes this a TAR.
    expect_format(file, "old.bin", ArchiveFormat::Tar);

    struct Case {
        std::string field;
        bool ok;
    } cases[] = {
        {std::string("+012345\0", 8), true},
        {std::string("\t12345\0\0", 8), true},  // white space other than a space is trimmed
        {std::string("  12345\0", 8), true},    // leading spaces, as old writers padded it
        {std::string("0012346\0", 8), false},
        {std::string("-12345\0\0", 8), false},
        {std::string("0012385\0", 8), false},
        {std::string("\0\0\0\0\0\0\0\0", 8), false},
        {std::string("+\0\0\0\0\0\0\0", 8), false},
    };
    for (const auto& c : cases) {
        auto b = old_style_header(c.field, 5349);
        EXPECT_EQ(is_tar_header(b), c.ok) << c.field;
    }
    auto no_name = good;
    no_name[0] = 0;
    EXPECT_FALSE(is_tar_header(no_name));

    // "ustar" at 257 is enough for the sniffing test.
    std::string ustar(1024, '\0');
    ustar.replace(257, 5, "ustar");
    // The block has no name and no checksum, and the name "u.bin" adds nothing.
    expect_format(ustar, "u.bin", ArchiveFormat::Tar);
}

TEST(SniffFormat, LzmaAloneNeedsItsNameAndAPlausibleHeader) {
    std::string lzma("\x5D\x00\x00\x01\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 13);
    expect_format(lzma, "x.lzma", ArchiveFormat::Lzma);
    // The same bytes without the ".lzma" name are refused, as are 12 bytes under it and a changed
    // first byte.
    expect_unsupported(lzma, "x.bin");
    expect_unsupported(lzma.substr(0, 12), "x.lzma");
    lzma[0] = '\xE1';
    expect_unsupported(lzma, "x.lzma");
}

TEST(SniffFormat, ArchivesBehindAProgramStub) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    write_file(dir / "payload.txt", std::string(5000, 'p'));
    ASSERT_EQ(run_command("7zz a -bd p.7z payload.txt >/dev/null && zip -q p.zip payload.txt", dir.path()).exit_code, 0);
    // A 200000-byte stub that starts with "MZ".
    std::string stub = "MZ" + std::string(200000 - 2, '\x90');

    // The 7z archive is reported where it starts, right after the stub; the Zip appended the same
    // way is reported at offset 0.
    expect_format(stub + str(read_bytes(dir / "p.7z")), "setup.exe", ArchiveFormat::SevenZip, 200000);
    expect_format(stub + str(read_bytes(dir / "p.zip")), "setup.exe", ArchiveFormat::Zip, 0);

    // A signature in the first 1024 bytes belongs to the stub.
    std::string early = "MZ" + std::string(2000, '\0');
    early.replace(500, 6, std::string("7z\xBC\xAF\x27\x1C", 6));
    expect_unsupported(early, "setup.exe");

    // Across the boundary of the first 1 MiB window.
    std::string wide = "MZ" + std::string(1048576 + 100, '\0');
    wide.replace(1048576 - 3, 6, std::string("Rar!\x1A\x07", 6));
    // A signature straddling the 1 MiB mark is found at its true offset, 1048573, so it is not
    // lost across the window edge.
    expect_format(wide, "setup.exe", ArchiveFormat::Rar, 1048576 - 3);
}

TEST(SniffFormat, ScanStopsAt64MiBButTheZipTailIsStillSeen) {
    TempDir dir;
    // A sparse 70 MiB program with a 7z signature at 70 MiB.
    constexpr std::uint64_t kAt = 70ull << 20;
    {
        std::FILE* f = std::fopen((dir / "big.exe").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("MZ", f);
        std::fseek(f, static_cast<long>(kAt), SEEK_SET);
        std::fwrite("7z\xBC\xAF\x27\x1C padding", 1, 14, f);
        std::fclose(f);
    }
    auto src = VolumeSet::open({dir / "big.exe"});
    ASSERT_TRUE(src);
    auto r = sniff_format(*src, "big.exe");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ArchiveError::Kind::UnsupportedFormat);

    {
        std::FILE* f = std::fopen((dir / "big.exe").c_str(), "ab");
        ASSERT_TRUE(f);
        // Appends a 22-byte end record, its 4 signature bytes and 18 zero bytes; the tail check
        // finds the Zip at offset 0 even past the scan limit.
        std::fwrite("PK\x05\x06", 1, 4, f);
        std::fwrite(std::string(18, '\0').data(), 1, 18, f);
        std::fclose(f);
    }
    auto src2 = VolumeSet::open({dir / "big.exe"});
    ASSERT_TRUE(src2);
    auto z = sniff_format(*src2, "big.exe");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->format, ArchiveFormat::Zip);
    EXPECT_EQ(z->data_offset, 0u);
}

TEST(SniffFormat, LeavesTheSourcePositionAlone) {
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    ASSERT_EQ(run_command("printf hello | gzip > h.gz", dir.path()).exit_code, 0);
    auto src = VolumeSet::open({dir / "h.gz"});
    ASSERT_TRUE(src);
    // The sniffer must restore the position: it is 3 before the call and 3 after.
    ASSERT_TRUE(src->seek(SeekFrom::start(3)));
    auto r = sniff_format(*src, "h.gz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->format, ArchiveFormat::Gz);
    EXPECT_EQ(src->stream_position(), 3u);
}

TEST(DetectArchive, SniffingThroughDetection) {
    TempDir dir;
    std::string image(40000, '\0');
    image.replace(32769, 5, "CD001");
    write_file(dir / "disc.bin", image);
    // Named ".bin", the image is still found by its identifier.
    auto a = detect_archive(dir / "disc.bin");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->format, ArchiveFormat::Iso);

    const std::string damaged("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\xFF\xFF\xFF\xFF garbage", 19);
    write_file(dir / "backup.tgz", damaged);
    write_file(dir / "backup.gz", damaged);
    auto t = detect_archive(dir / "backup.tgz");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->format, ArchiveFormat::TarGz);
    auto g = detect_archive(dir / "backup.gz");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->format, ArchiveFormat::Gz);
    // A single file is reported under the path given and is not joined.
    EXPECT_EQ(g->path, dir / "backup.gz");
    EXPECT_FALSE(g->joined);
}

}  // namespace
}  // namespace varmo
