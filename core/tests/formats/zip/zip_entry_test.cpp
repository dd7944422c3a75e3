// Tests of ZIP entry decoding and verification: archives from 7zz and
// python3 zipfile, Zstandard and XZ entries written here, the shared corpus,
// and entries whose sizes, CRC-32, headers or data are wrong or cut off.
#include "formats/zip/zip_entry.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <thread>

#include "codecs/zip_aes.h"
#include "codecs/zip_crypto.h"
#include "formats/zip/zip_records.h"
#include "varmo/testing/support.h"
#include "zip_test_support.h"

namespace varmo {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace ziptest;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One entry of an archive made here: the packed bytes as they go in the file.
struct Item {
    std::string name;
    // ZIP compression method ID written into both the local and central headers.
    std::uint16_t method = 0;
    Bytes packed;
    // CRC-32 of the unpacked data, not of the packed bytes.
    std::uint32_t crc = 0;
    // Uncompressed size, 32 bits wide because build_zip writes no Zip64 records.
    std::uint32_t size = 0;
};

Item stored_item(std::string name, const Bytes& data) {
    return {std::move(name), kZipMethodStored, data, crc_of(data), static_cast<std::uint32_t>(data.size())};
}

Item deflated_item(std::string name, const Bytes& data) {
    // The compressor at level 6 produces raw DEFLATE with no zlib wrapper, which is what ZIP
    // method 8 stores.
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    Bytes packed(libdeflate_deflate_compress_bound(c, data.size()));
    // The buffer is sized by the worst-case bound, then shrunk to the bytes actually produced.
    packed.resize(libdeflate_deflate_compress(c, data.data(), data.size(), packed.data(), packed.size()));
    libdeflate_free_compressor(c);
    return {std::move(name), kZipMethodDeflate, packed, crc_of(data), static_cast<std::uint32_t>(data.size())};
}

Item zstd_item(std::string name, const Bytes& data) {
    Bytes packed(ZSTD_compressBound(data.size()));
    // Zstandard level 3. A failed compress is recorded as a test failure before the size is used.
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    packed.resize(n);
    return {std::move(name), kZipMethodZstd, packed, crc_of(data), static_cast<std::uint32_t>(data.size())};
}

Item xz_item(std::string name, const Bytes& data) {
    Bytes packed(lzma_stream_buffer_bound(data.size()));
    std::size_t pos = 0;
    // XZ preset 6 with a CRC-64 check. pos starts at 0 and ends as the number of bytes written.
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), packed.data(), &pos,
                                      packed.size()),
              LZMA_OK);
    packed.resize(pos);
    return {std::move(name), kZipMethodXz, packed, crc_of(data), static_cast<std::uint32_t>(data.size())};
}

// A plain ZIP (no Zip64) holding the items.
Bytes build_zip(const std::vector<Item>& items) {
    Bytes out;
    std::vector<std::uint32_t> offsets;
    for (const Item& it : items) {
        // Records where each local header starts; the central directory entry points back to it.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        // ZIP local file header signature.
        put32(out, 0x04034B50);
        // Version needed to extract (20), then general-purpose flags of 0, so there is no data
        // descriptor and no encryption.
        put16(out, 20);
        put16(out, 0);
        put16(out, it.method);
        // DOS time and date fields. The same pair is repeated in the central directory entry.
        put16(out, 0);
        put16(out, 0x21);
        put32(out, it.crc);
        put32(out, static_cast<std::uint32_t>(it.packed.size()));
        put32(out, it.size);
        put16(out, static_cast<std::uint32_t>(it.name.size()));
        // No extra field, so the data starts 30 + name-length bytes after the header.
        put16(out, 0);
        out.insert(out.end(), it.name.begin(), it.name.end());
        out.insert(out.end(), it.packed.begin(), it.packed.end());
    }
    // Offset where the central directory starts, stored in the end record.
    const std::size_t cd = out.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        // Central directory file header signature, then version made by and version needed.
        put32(out, 0x02014B50);
        put16(out, 0x031E);
        put16(out, 20);
        put16(out, 0);
        put16(out, it.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, it.crc);
        put32(out, static_cast<std::uint32_t>(it.packed.size()));
        put32(out, it.size);
        put16(out, static_cast<std::uint32_t>(it.name.size()));
        put32(out, 0);  // extra and comment lengths
        put32(out, 0);  // disk, internal attributes
        // External file attributes are zero.
        put32(out, 0);
        put32(out, offsets[i]);
        out.insert(out.end(), it.name.begin(), it.name.end());
    }
    const std::size_t cd_size = out.size() - cd;
    // End of central directory signature, followed by both disk numbers as zero in one 32-bit
    // write.
    put32(out, 0x06054B50);
    put32(out, 0);
    // Entry count on this disk, then the total count. They are equal for a single-disk archive.
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(cd_size));
    put32(out, static_cast<std::uint32_t>(cd));
    // Archive comment length 0, so the end record is the last 22 bytes of the file.
    put16(out, 0);
    return out;
}

// Opens a one-volume source. On failure it records a test failure and returns an empty reader so
// the caller can continue.
SourceReader source_of(const fs::path& p) {
    auto src = VolumeSet::open({p});
    EXPECT_TRUE(src) << p;
    return src ? *src : SourceReader{};
}

// Reads a stream to its end through an odd-sized buffer, as the jobs do,
// turning its I/O error into an archive error.
Result<Bytes> drain(Reader& r) {
    Bytes out;
    Bytes buf(100003);
    for (;;) {
        auto n = r.read(buf);
        // A failed read ends the drain with the error converted. Data already read is discarded.
        if (!n) return ArchiveError::from_io(n.error());
        // A zero-length read marks the end of the stream and returns everything gathered.
        if (*n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// Goes through open_entry_reader, which builds the whole verified stream. Any error from opening
// is returned before reading.
Result<Bytes> stream_entry(const SourceReader& source, const ZipEntry& entry) {
    VARMO_TRY_ASSIGN(std::unique_ptr<EntryVerifier> r, open_entry_reader(source, entry));
    return drain(*r);
}

// Any method, as the container path will call it: packed data, the method's
// decoder, the verifier.
Result<Bytes> decode_any_method(const SourceReader& source, const ZipEntry& entry) {
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> packed, open_entry_packed_data(source, entry));
    VARMO_TRY_ASSIGN(std::unique_ptr<Reader> decoder, make_entry_decoder(entry.method, entry, std::move(packed)));
    // The verifier checks the declared uncompressed size and CRC-32 against what the decoder
    // yields.
    EntryVerifier verifier(entry.name, std::move(decoder), entry.uncompressed_size, entry.crc32);
    return drain(verifier);
}

// Checks both the kind and the bare text(). Tests can therefore tell apart messages such as "name"
// and "name: CRC mismatch" that share a kind.
void expect_error(const Result<Bytes>& r, ArchiveError::Kind kind, const std::string& text, const char* where) {
    ASSERT_FALSE(r) << where << ": expected " << text;
    EXPECT_EQ(r.error().kind(), kind) << where << ": " << r.error().message();
    // Each failure is labelled with where, so the path under test shows in the output.
    EXPECT_EQ(r.error().text(), text) << where;
}

std::string python_script(std::string body) {
    return "import zipfile, random\n" + std::move(body);
}

// The full check of one good entry: both paths where they apply, byte-exact,
// and a flipped CRC-32 gives Checksum on each.
void expect_entry_decodes(const Opened& z, const std::string& name, const Bytes& expect, std::uint16_t method) {
    SCOPED_TRACE(name);
    const ZipEntry& e = z.entry(name);
    EXPECT_EQ(e.method, method);
    EXPECT_EQ(e.uncompressed_size, expect.size());
    auto streamed = stream_entry(z.source, e);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(*streamed == expect);

    ZipEntry flipped = e;
    // A single bit flip in the expected CRC-32 must turn a good decode into a Checksum error.
    flipped.crc32 ^= 0x00800000;
    auto bad = stream_entry(z.source, flipped);
    // The streamed path reports "name: CRC mismatch". The in-memory path below reports just the
    // name.
    expect_error(bad, ArchiveError::Kind::Checksum, name + ": CRC mismatch", "streamed, flipped CRC");

    // Only stored and DEFLATE entries have an in-memory decoder. Every other method is expected to
    // choose streaming.
    if (method == kZipMethodStored || method == kZipMethodDeflate) {
        EXPECT_EQ(choose_zip_decode_path(e), ZipDecodePath::InMemory);
        auto whole = decode_entry_in_memory(z.source, e);
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_TRUE(*whole == expect);
        expect_error(decode_entry_in_memory(z.source, flipped), ArchiveError::Kind::Checksum, name,
                     "in memory, flipped CRC");
    } else {
        EXPECT_EQ(choose_zip_decode_path(e), ZipDecodePath::Streaming);
    }
}

// ---------------------------------------------------------------------------
// Archives made by real programs
// ---------------------------------------------------------------------------

TEST(ZipEntryDecode, PythonZipfileMethods) {
    TempDir dir;
    testing::write_file(dir / "make.py", python_script(R"(
random.seed(7)
text = ''.join(random.choice(['alpha ', 'beta ', 'gamma\n', 'delta ']) for _ in range(120000)).encode()
noise = bytes(random.getrandbits(8) for _ in range(300000))
with zipfile.ZipFile('p.zip', 'w') as z:
    z.writestr('stored.bin', noise, compress_type=zipfile.ZIP_STORED)
    z.writestr('deflated.txt', text, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('bzip2.txt', text, compress_type=zipfile.ZIP_BZIP2)
    z.writestr('lzma.txt', text, compress_type=zipfile.ZIP_LZMA)
    z.writestr('empty.txt', b'', compress_type=zipfile.ZIP_DEFLATED)
open('text', 'wb').write(text)
open('noise', 'wb').write(noise)
)"));
    auto made = testing::run_command("python3 make.py", dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const Bytes text = testing::read_bytes(dir / "text");
    const Bytes noise = testing::read_bytes(dir / "noise");
    const Opened z = open_zip(dir / "p.zip");
    // The script wrote five entries: stored, deflated, bzip2, lzma and empty.
    ASSERT_EQ(z.catalog.entries.size(), 5u);

    expect_entry_decodes(z, "stored.bin", noise, kZipMethodStored);
    expect_entry_decodes(z, "deflated.txt", text, kZipMethodDeflate);
    expect_entry_decodes(z, "bzip2.txt", text, kZipMethodBzip2);
    expect_entry_decodes(z, "empty.txt", {}, kZipMethodDeflate);

    // LZMA is not a streamed method: the container path takes it, and the
    // method's decoder (end marker, flag bit 1) gives the exact bytes.
    const ZipEntry& lzma = z.entry("lzma.txt");
    EXPECT_EQ(lzma.method, kZipMethodLzma);
    // Flag bit 1 is set on the LZMA entry, marking that its stream ends with an end marker.
    EXPECT_NE(lzma.flags & 0x0002, 0);
    EXPECT_EQ(choose_zip_decode_path(lzma), ZipDecodePath::Container);
    auto refused = stream_entry(z.source, lzma);
    // open_entry_reader refuses method 14 outright, so LZMA can only be read through
    // decode_any_method.
    expect_error(refused, ArchiveError::Kind::UnsupportedMethod, "ZIP method 14", "open_entry_reader");
    auto decoded = decode_any_method(z.source, lzma);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(*decoded == text);
}

TEST(ZipEntryDecode, SevenZipDeflate64FarMatchesAndBzip2) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    // A random block repeated at a distance of 48 KiB: only matches farther
    // back than plain DEFLATE's 32 KiB window can compress it.
    const Bytes block = testing::pseudo_random_bytes(48 * 1024, 11);
    // Four copies of the 48 KiB random block, 192 KiB in all.
    Bytes far;
    for (int i = 0; i < 4; ++i) far.insert(far.end(), block.begin(), block.end());
    const Bytes text = testing::pseudo_random_bytes(700000, 12, true);
    testing::write_file(dir / "far.bin", far);
    testing::write_file(dir / "text.txt", text);
    // 7zz is made to use Deflate64 at its highest level, which gives it a 64 KiB window.
    auto a = testing::run_command("7zz a -tzip -mm=Deflate64 -mx9 -bso0 -bsp0 d64.zip far.bin text.txt", dir.path());
    ASSERT_EQ(a.exit_code, 0) << a.output;
    // Both files are also packed as bzip2, in reverse order, so entry offsets differ from the
    // Deflate64 archive.
    auto b = testing::run_command("7zz a -tzip -mm=BZip2 -bso0 -bsp0 bz.zip text.txt far.bin", dir.path());
    ASSERT_EQ(b.exit_code, 0) << b.output;

    const Opened d64 = open_zip(dir / "d64.zip");
    expect_entry_decodes(d64, "far.bin", far, kZipMethodDeflate64);
    expect_entry_decodes(d64, "text.txt", text, kZipMethodDeflate64);
    // Random data does not compress on its own. Packing below two blocks (96 KiB) therefore means
    // later copies were encoded as matches 48 KiB back.
    EXPECT_LT(d64.entry("far.bin").compressed_size, 2 * block.size()) << "7zz used no far matches";

    const Opened bz = open_zip(dir / "bz.zip");
    expect_entry_decodes(bz, "text.txt", text, kZipMethodBzip2);
    expect_entry_decodes(bz, "far.bin", far, kZipMethodBzip2);
}

TEST(ZipEntryDecode, SevenZipLzmaWithEndMarker) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    const Bytes text = testing::pseudo_random_bytes(300000, 21, true);
    testing::write_file(dir / "t.txt", text);
    auto r = testing::run_command("7zz a -tzip -mm=LZMA -bso0 -bsp0 l.zip t.txt", dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const Opened z = open_zip(dir / "l.zip");
    // 7zz's LZMA entry is decoded through the container chain, since the streamed reader refuses
    // LZMA.
    auto decoded = decode_any_method(z.source, z.entry("t.txt"));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(*decoded == text);
}

// ---------------------------------------------------------------------------
// Zstandard (93) and XZ (95) entries written here
// ---------------------------------------------------------------------------

TEST(ZipEntryDecode, ZstdAndXzEntries) {
    TempDir dir;
    const Bytes text = testing::pseudo_random_bytes(900000, 31, true);
    const Bytes small = bytes_of("a short entry");
    // Each method gets a large entry, a short one and an empty one, so frame handling is covered
    // for all three sizes.
    testing::write_file(dir / "m.zip", build_zip({zstd_item("z.txt", text), xz_item("x.txt", text),
                                                  zstd_item("zs", small), xz_item("xs", small),
                                                  zstd_item("z0", {}), xz_item("x0", {})}));
    const Opened z = open_zip(dir / "m.zip");
    expect_entry_decodes(z, "z.txt", text, kZipMethodZstd);
    expect_entry_decodes(z, "x.txt", text, kZipMethodXz);
    expect_entry_decodes(z, "zs", small, kZipMethodZstd);
    expect_entry_decodes(z, "xs", small, kZipMethodXz);
    expect_entry_decodes(z, "z0", {}, kZipMethodZstd);
    expect_entry_decodes(z, "x0", {}, kZipMethodXz);
}

// ---------------------------------------------------------------------------
// The shared corpus
// ---------------------------------------------------------------------------

TEST(ZipEntryDecode, SharedCorpus) {
    // The macro provides the fixtures directory.
    VARMO_REQUIRE_FIXTURES(fixtures);
    const fs::path zip = fixtures / "zip";

    // file2 (a data descriptor entry) carries a deliberately wrong CRC-32.
    const Opened basic = open_zip(zip / "test_read_format_zip.zip");
    // file1 decodes and matches the known size and CRC-32 on both paths.
    auto file1 = decode_entry_in_memory(basic.source, basic.entry("file1"));
    ASSERT_TRUE(file1) << file1.error().message();
    EXPECT_EQ(file1->size(), 18u);
    EXPECT_EQ(crc_of(*file1), 0x3D66373Au);
    // The in-memory error text is just the entry name. The streamed one below adds ": CRC
    // mismatch".
    expect_error(decode_entry_in_memory(basic.source, basic.entry("file2")), ArchiveError::Kind::Checksum, "file2",
                 "in memory");
    expect_error(stream_entry(basic.source, basic.entry("file2")), ArchiveError::Kind::Checksum,
                 "file2: CRC mismatch", "streamed");
    auto file1_streamed = stream_entry(basic.source, basic.entry("file1"));
    ASSERT_TRUE(file1_streamed);
    // Both paths must give identical bytes for the good entry.
    EXPECT_TRUE(*file1_streamed == *file1);

    struct Case {
        const char* file;
        const char* entry;
        std::uint16_t method;
        std::uint32_t crc;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"test_read_format_zip_zstd.zipx", "vimrc", kZipMethodZstd, 0xBA8E3BAA, 912},
        {"test_read_format_zip_bzip2.zipx", "vimrc", kZipMethodBzip2, 0xBA8E3BAA, 912},
        {"test_read_format_zip_lzma.zipx", "vimrc", kZipMethodLzma, 0xBA8E3BAA, 912},
        {"test_read_format_zip_xz_multi.zipx", "bash.bashrc", kZipMethodXz, 0xF751B8C9, 2245},
        {"test_read_format_zip_xz_multi.zipx", "pacman.conf", kZipMethodXz, 0xB20B7F88, 2566},
        {"test_read_format_zip_xz_multi.zipx", "profile", kZipMethodXz, 0x2329F054, 6601},
        {"test_read_format_zip_zip64a.zip", "-", kZipMethodDeflate, 0xFB32C645, 6},
    };
    // Checks each fixture entry's method, decoded size and CRC-32 against known values.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.entry);
        const Opened z = open_zip(zip / c.file);
        const ZipEntry& e = z.entry(c.entry);
        EXPECT_EQ(e.method, c.method);
        // LZMA entries take the container chain because open_entry_reader refuses method 14. Every
        // other case is streamed.
        auto data = c.method == kZipMethodLzma ? decode_any_method(z.source, e) : stream_entry(z.source, e);
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(data->size(), c.size);
        EXPECT_EQ(crc_of(*data), c.crc);
    }
}

// A cipher between the packed data and the decompressor: the chain the
// password path builds from the same parts.
TEST(ZipEntryDecode, CipherStageSlotsInBeforeTheDecoder) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    // Password shared by the traditional-encryption fixtures.
    const Bytes password = bytes_of("12345678");

    const Opened crypto = open_zip(fixtures / "zip" / "test_read_format_zip_traditional_encryption_data.zip");
    for (const char* name : {"bar.txt", "foo.txt"}) {
        SCOPED_TRACE(name);
        const ZipEntry& e = crypto.entry(name);
        auto packed = open_entry_packed_data(crypto.source, e);
        ASSERT_TRUE(packed);
        auto clear = codecs::ZipCryptoReader::open(std::move(*packed), password,
                                                    zip::zip_crypto_check_byte(e.flags, e.crc32, e.dos_time));
        ASSERT_TRUE(clear) << clear.error().message();
        // The decrypted stream replaces the packed reader as the decoder's input. Everything past
        // the cipher is the same chain as for a clear entry.
        auto decoder = make_entry_decoder(e.method, e, std::unique_ptr<Reader>(std::move(*clear)));
        ASSERT_TRUE(decoder);
        EntryVerifier verifier(e.name, std::move(*decoder), e.uncompressed_size, e.crc32);
        auto data = drain(verifier);
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(data->size(), 495u);
    }

    // WinZip AES (AE-2: no CRC-32; the authentication code is the end check).
    const Opened aes = open_zip(fixtures / "zip" / "test_read_format_zip_winzip_aes256.zip");
    const ZipEntry& e = aes.entry("README");
    ASSERT_TRUE(e.aes);
    ASSERT_GE(e.extra.size(), 11u);
    // The first two extra bytes, read little-endian, must be the AES extra field's header ID.
    ASSERT_EQ(e.extra[0] | (e.extra[1] << 8), 0x9901);
    // In the AES extra field, the key strength byte sits at offset 8, after the ID, size, version
    // and vendor fields. That is why at least 11 bytes are required.
    const auto strength = codecs::aes_strength_from_field(e.extra[8]);
    ASSERT_TRUE(strength);
    for (bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "damaged" : "intact");
        ZipEntry shown = e;
        SourceReader source = aes.source;
        TempDir dir;
        if (damage) {
            Bytes file = testing::read_bytes(fixtures / "zip" / "test_read_format_zip_winzip_aes256.zip");
            // Gives the offset where the entry's data starts, after the local header.
            auto data_offset = read_local_header(aes.source, e);
            ASSERT_TRUE(data_offset);
            // Flips the entry's last packed byte, which lies inside the authentication code, so
            // decryption works but the end check fails.
            file[static_cast<std::size_t>(*data_offset + e.compressed_size - 1)] ^= 1;  // in the code
            testing::write_file(dir / "d.zip", file);
            // The damaged copy is read with the intact archive's entry, so offsets and sizes still
            // match.
            source = source_of(dir / "d.zip");
        }
        auto packed = open_entry_packed_data(source, shown);
        ASSERT_TRUE(packed);
        auto clear = codecs::ZipAesReader::open(std::move(*packed), bytes_of("password"), *strength);
        ASSERT_TRUE(clear) << clear.error().message();
        // The raw pointer is taken before ownership moves into the decoder. The end check calls
        // finish on it after the data is drained.
        codecs::ZipAesReader* cipher = clear->get();
        // AES entries store their real compression method in aes_method. The outer method field
        // only marks AES.
        auto decoder = make_entry_decoder(e.aes_method, e, std::unique_ptr<Reader>(std::move(*clear)));
        ASSERT_TRUE(decoder);
        EntryVerifier verifier(e.name, std::move(*decoder), e.uncompressed_size, e.crc32);
        // AE-2 entries carry no CRC-32, so the verifier relies on the authentication check alone.
        verifier.skip_crc_check();
        verifier.set_end_check([cipher] { return cipher->finish(); });
        auto data = drain(verifier);
        if (damage) {
            ASSERT_FALSE(data);
            // A bad authentication code is reported as a Checksum error.
            EXPECT_EQ(data.error().kind(), ArchiveError::Kind::Checksum) << data.error().message();
        } else {
            ASSERT_TRUE(data) << data.error().message();
            EXPECT_EQ(data->size(), 6818u);
            EXPECT_EQ(crc_of(*data), 0x864D90BBu);
        }
    }
}

// ---------------------------------------------------------------------------
// Declared sizes that disagree with the data
// ---------------------------------------------------------------------------

TEST(ZipEntryVerify, StoredSizeCases) {
    TempDir dir;
    const Bytes data = bytes_of("0123456789");
    testing::write_file(dir / "s.zip", build_zip({stored_item("s.txt", data)}));
    const Opened z = open_zip(dir / "s.zip");
    const ZipEntry& good = z.entry("s.txt");

    // Compressed size below the size: the data ends early.
    ZipEntry shorter = good;
    // The declared packed size (6) is below the uncompressed size (10), so stored data runs out
    // early.
    shorter.compressed_size = 6;
    expect_error(decode_entry_in_memory(z.source, shorter), ArchiveError::Kind::Corrupt, "s.txt: size mismatch",
                 "in memory, short");
    expect_error(stream_entry(z.source, shorter), ArchiveError::Kind::Corrupt,
                 "s.txt: size mismatch (6 of 10 bytes)", "streamed, short");

    // Compressed size above the size: in memory a mismatch; streamed, cut at
    // the declared size and judged by the CRC-32 of what was kept.
    ZipEntry longer = good;
    // The uncompressed size is declared as 6, with the CRC-32 of those 6 bytes, while 10 packed
    // bytes remain.
    longer.uncompressed_size = 6;
    longer.crc32 = crc_of(std::span(data).first(6));
    // The in-memory path requires stored packed and unpacked sizes to match, so 10 versus 6 is
    // corrupt.
    expect_error(decode_entry_in_memory(z.source, longer), ArchiveError::Kind::Corrupt, "s.txt: size mismatch",
                 "in memory, long");
    auto cut = stream_entry(z.source, longer);
    ASSERT_TRUE(cut) << cut.error().message();
    // Streaming stops at the declared 6 bytes, and the CRC-32 of "012345" passes.
    EXPECT_TRUE(*cut == bytes_of("012345"));
    // Restoring the CRC-32 of all 10 bytes shows the cut data is judged by its own CRC.
    longer.crc32 = good.crc32;
    expect_error(stream_entry(z.source, longer), ArchiveError::Kind::Checksum, "s.txt: CRC mismatch",
                 "streamed, long, whole CRC");
}

TEST(ZipEntryVerify, DeflatedSizeCases) {
    TempDir dir;
    const Bytes data = testing::pseudo_random_bytes(1000, 5, true);
    // The two bytes form a DEFLATE stream holding no data, with declared size 0 and CRC-32 0.
    Item empty{"empty", kZipMethodDeflate, {0x03, 0x00}, 0, 0};
    testing::write_file(dir / "d.zip", build_zip({deflated_item("d.txt", data), empty}));
    const Opened z = open_zip(dir / "d.zip");

    // Two bytes of DEFLATE, size 0, CRC-32 0.
    const ZipEntry& e0 = z.entry("empty");
    EXPECT_EQ(e0.compressed_size, 2u);
    auto empty_mem = decode_entry_in_memory(z.source, e0);
    ASSERT_TRUE(empty_mem) << empty_mem.error().message();
    EXPECT_TRUE(empty_mem->empty());
    auto empty_streamed = stream_entry(z.source, e0);
    ASSERT_TRUE(empty_streamed) << empty_streamed.error().message();
    EXPECT_TRUE(empty_streamed->empty());

    // Inflates to more than declared.
    ZipEntry smaller = z.entry("d.txt");
    // Declares 600 bytes while the stream inflates to 1000. The CRC-32 is of the first 600.
    smaller.uncompressed_size = 600;
    smaller.crc32 = crc_of(std::span(data).first(600));
    // The in-memory path rejects output beyond the declared size.
    expect_error(decode_entry_in_memory(z.source, smaller), ArchiveError::Kind::Corrupt, "d.txt: more data than the declared size",
                 "in memory, too much data");
    auto kept = stream_entry(z.source, smaller);
    ASSERT_TRUE(kept) << kept.error().message();
    // The streamed path stops at the declared size, and the kept 600 bytes pass their CRC-32.
    EXPECT_TRUE(*kept == Bytes(data.begin(), data.begin() + 600));

    // The decoder ends before the declared size.
    ZipEntry larger = z.entry("d.txt");
    // Declares 1500 bytes while the stream ends at 1000, so both paths report corrupt data.
    larger.uncompressed_size = 1500;
    expect_error(decode_entry_in_memory(z.source, larger), ArchiveError::Kind::Corrupt, "d.txt: size mismatch",
                 "in memory, too little data");
    expect_error(stream_entry(z.source, larger), ArchiveError::Kind::Corrupt,
                 "d.txt: size mismatch (1000 of 1500 bytes)", "streamed, too little data");
}

TEST(ZipEntryVerify, VerifierReadsNothingPastTheDeclaredSizeAndRunsItsEndCheckOnce) {
    const Bytes data = bytes_of("abcdefgh");
    // Wraps a span reader and adds up every byte count requested from it, to show how far the
    // verifier reads.
    struct Counting final : Reader {
        SpanReader inner;
        std::size_t asked = 0;
        explicit Counting(std::span<const std::uint8_t> d) : inner(d) {}
        IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
            asked += buf.size();
            return inner.read(buf);
        }
    };
    auto counting = std::make_unique<Counting>(data);
    Counting* seen = counting.get();
    // Declares 5 of the 8 bytes, with the CRC-32 of those 5.
    EntryVerifier v("v", std::move(counting), 5, crc_of(std::span(data).first(5)));
    int checks = 0;
    // The end check counts its calls and always fails, so both its running and its error can be
    // observed.
    v.set_end_check([&checks]() -> IoResult<void> {
        ++checks;
        return IoError::make(IoErrorKind::InvalidData, "authentication failed");
    });
    std::uint8_t buf[64];
    auto n = v.read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    // The 64-byte buffer is trimmed to the declared 5 bytes before the inner read.
    EXPECT_EQ(seen->asked, 5u);
    // Both reads after the data return the end check's error. The second repeats the stored
    // failure rather than running the check again.
    for (int i = 0; i < 2; ++i) {
        auto end = v.read(buf);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text, "authentication failed");
    }
    EXPECT_EQ(checks, 1);
    // The inner reader is never asked for more, not even to confirm its end.
    EXPECT_EQ(seen->asked, 5u);

    // Without the CRC-32 in the judgement a wrong value passes.
    EntryVerifier no_crc("n", std::make_unique<SpanReader>(data), data.size(), 0x12345678);
    no_crc.skip_crc_check();
    auto all = drain(no_crc);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_TRUE(*all == data);
    // An empty buffer reads zero bytes without error after the stream has finished.
    auto empty_read = no_crc.read(std::span<std::uint8_t>());
    ASSERT_TRUE(empty_read);
    EXPECT_EQ(*empty_read, 0u);
}

// ---------------------------------------------------------------------------
// Local headers, cut and damaged data
// ---------------------------------------------------------------------------

TEST(ZipEntryDecode, LocalHeaderMissingOrBad) {
    TempDir dir;
    testing::write_file(dir / "s.zip", build_zip({stored_item("a.txt", bytes_of("hello")), stored_item("b", {})}));
    const Opened z = open_zip(dir / "s.zip");
    const ZipEntry& good = z.entry("a.txt");
    auto offset = read_local_header(z.source, good);
    ASSERT_TRUE(offset);
    // The data offset is the 30-byte fixed header plus the 5-byte name "a.txt". There is no extra
    // field.
    EXPECT_EQ(*offset, 30u + 5u);

    ZipEntry past = good;
    past.local_header_offset = z.source.length() + 100;
    ZipEntry at_end = good;
    // Ten bytes before the end leaves too few for the 30-byte fixed header.
    at_end.local_header_offset = z.source.length() - 10;  // fewer than 30 bytes left
    ZipEntry huge = good;
    // Adding the header length to this offset would wrap a 64-bit value. It must be reported as
    // missing, not read.
    huge.local_header_offset = UINT64_MAX - 3;
    ZipEntry shifted = good;
    // Offset 1 is inside the file but does not start with a local header signature, so the header
    // is bad rather than missing.
    shifted.local_header_offset = 1;
    for (const ZipEntry* e : {&past, &at_end, &huge}) {
        for (auto r : {decode_entry_in_memory(z.source, *e), stream_entry(z.source, *e)})
            expect_error(r, ArchiveError::Kind::Corrupt, "a.txt: local header missing", "missing");
    }
    for (auto r : {decode_entry_in_memory(z.source, shifted), stream_entry(z.source, shifted)})
        expect_error(r, ArchiveError::Kind::Corrupt, "a.txt: bad local header", "bad");

    // The header is checked before the method: an unknown method behind a
    // missing header reports the header.
    past.method = 98;
    expect_error(stream_entry(z.source, past), ArchiveError::Kind::Corrupt, "a.txt: local header missing",
                 "missing before method");
    ZipEntry ppmd = good;
    // With a readable header, method 98 reaches the method check and is unsupported.
    ppmd.method = 98;
    expect_error(stream_entry(z.source, ppmd), ArchiveError::Kind::UnsupportedMethod, "ZIP method 98", "ppmd");
}

TEST(ZipEntryDecode, CutAndDamagedData) {
    TempDir dir;
    const Bytes text = testing::pseudo_random_bytes(400000, 41, true);
    const std::vector<Item> items = {stored_item("stored", text), deflated_item("deflate", text),
                                     zstd_item("zstd", text), xz_item("xz", text)};
    const Bytes whole = build_zip(items);
    testing::write_file(dir / "w.zip", whole);
    const Opened z = open_zip(dir / "w.zip");

    // The archive cut in the middle of each entry's data (the catalog is
    // the intact one's, as a recovered or stale catalog would give).
    for (const ZipEntry& e : z.catalog.entries) {
        SCOPED_TRACE(e.name);
        auto data_offset = read_local_header(z.source, e);
        ASSERT_TRUE(data_offset);
        // The file is cut halfway through this entry's packed data.
        const std::size_t cut_at = static_cast<std::size_t>(*data_offset + e.compressed_size / 2);
        testing::write_file(dir / "cut.zip", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut_at)));
        // The intact catalog entry is read against the cut file.
        const SourceReader cut = source_of(dir / "cut.zip");
        // Only stored and DEFLATE have an in-memory decoder. It reports the cut with a fixed text.
        if (e.method == kZipMethodStored || e.method == kZipMethodDeflate)
            expect_error(decode_entry_in_memory(cut, e), ArchiveError::Kind::Corrupt, e.name + ": data is cut off",
                         "in memory");
        auto r = stream_entry(cut, e);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ArchiveError::Kind::Corrupt) << r.error().message();
    }

    // Damage in the middle of each entry's data: an error, never success.
    for (const ZipEntry& e : z.catalog.entries) {
        SCOPED_TRACE(e.name);
        Bytes damaged = whole;
        auto data_offset = read_local_header(z.source, e);
        ASSERT_TRUE(data_offset);
        // Sixteen bytes starting a third of the way into the packed data are XORed.
        for (std::size_t i = 0; i < 16; ++i) damaged[static_cast<std::size_t>(*data_offset + e.compressed_size / 3 + i)] ^= 0x5A;
        testing::write_file(dir / "bad.zip", damaged);
        const SourceReader bad = source_of(dir / "bad.zip");
        auto r = stream_entry(bad, e);
        ASSERT_FALSE(r);
        // Stored data can only be caught by its CRC-32 (Checksum). Compressed data may also fail
        // to decode (Corrupt).
        EXPECT_TRUE(r.error().is(ArchiveError::Kind::Corrupt) || r.error().is(ArchiveError::Kind::Checksum))
            << r.error().message();
        if (e.method == kZipMethodStored || e.method == kZipMethodDeflate) {
            auto m = decode_entry_in_memory(bad, e);
            ASSERT_FALSE(m);
            EXPECT_TRUE(m.error().is(ArchiveError::Kind::Corrupt) || m.error().is(ArchiveError::Kind::Checksum))
                << m.error().message();
        }
    }

    // DEFLATE data that libdeflate rejects outright.
    Item junk{"junk", kZipMethodDeflate, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 10};
    testing::write_file(dir / "j.zip", build_zip({junk}));
    const Opened j = open_zip(dir / "j.zip");
    expect_error(decode_entry_in_memory(j.source, j.entry("junk")), ArchiveError::Kind::Corrupt, "junk: invalid deflate data",
                 "in memory");
    auto junk_streamed = stream_entry(j.source, j.entry("junk"));
    ASSERT_FALSE(junk_streamed);
    EXPECT_EQ(junk_streamed.error().kind(), ArchiveError::Kind::Corrupt);
}

TEST(ZipEntryDecode, LzmaHeaderAndBzip2EndChecks) {
    TempDir dir;
    testing::write_file(dir / "make.py", python_script(R"(
with zipfile.ZipFile('l.zip', 'w') as z:
    z.writestr('l.txt', b'lzma entry ' * 500, compress_type=zipfile.ZIP_LZMA)
    z.writestr('b.txt', b'bzip2 entry ' * 500, compress_type=zipfile.ZIP_BZIP2)
)"));
    ASSERT_EQ(testing::run_command("python3 make.py", dir.path()).exit_code, 0);
    const Opened z = open_zip(dir / "l.zip");
    ASSERT_EQ(z.catalog.entries.size(), 2u);

    // A bzip2 stream cut short by its compressed size.
    ZipEntry bz = z.entry("b.txt");
    // Halving the packed size cuts the bzip2 stream before its end.
    bz.compressed_size /= 2;
    auto cut = stream_entry(z.source, bz);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ArchiveError::Kind::Corrupt);
    auto raw = open_entry_reader(z.source, bz);
    ASSERT_TRUE(raw);
    Bytes sink(1 << 16);
    IoError last;
    // Every read before the error must return data. A zero-length read would mean the cut stream
    // passed as complete.
    for (;;) {
        auto n = (*raw)->read(sink);
        if (!n) {
            last = n.error();
            break;
        }
        ASSERT_NE(*n, 0u) << "a cut bzip2 stream passed";
    }
    EXPECT_EQ(last.kind, IoErrorKind::UnexpectedEof);
    // The final error is UnexpectedEof with the decoder's own text.
    EXPECT_EQ(last.text, "decompression not finished but EOF reached");

    // An LZMA header shorter than its nine bytes, and a bad properties size.
    ZipEntry lz = z.entry("l.txt");
    // Five packed bytes are fewer than the nine-byte LZMA header, so the decoder must fail as
    // corrupt.
    lz.compressed_size = 5;
    auto short_head = decode_any_method(z.source, lz);
    ASSERT_FALSE(short_head);
    EXPECT_EQ(short_head.error().kind(), ArchiveError::Kind::Corrupt);

    Bytes file = testing::read_bytes(dir / "l.zip");
    auto data_offset = read_local_header(z.source, z.entry("l.txt"));
    ASSERT_TRUE(data_offset);
    // Byte 2 of the LZMA header holds the properties size. Setting it to 9 must be rejected with
    // that value in the message.
    file[static_cast<std::size_t>(*data_offset + 2)] = 9;  // properties size
    testing::write_file(dir / "p.zip", file);
    // The intact entry is read against the modified file, so only the header byte differs.
    auto bad_props = decode_any_method(source_of(dir / "p.zip"), z.entry("l.txt"));
    ASSERT_FALSE(bad_props);
    EXPECT_EQ(bad_props.error().text(), "bad LZMA properties size 9");
}

// ---------------------------------------------------------------------------
// Limits of the in-memory path, and threads
// ---------------------------------------------------------------------------

TEST(ZipEntryDecode, DecoderChoiceFollowsTheLimits) {
    ZipEntry e;
    e.method = kZipMethodStored;
    // The uncompressed limit is inclusive: equal to it stays in memory, one byte over streams.
    e.uncompressed_size = kInMemoryMaxUncompressed;
    e.compressed_size = kInMemoryMaxUncompressed;
    EXPECT_EQ(choose_zip_decode_path(e), ZipDecodePath::InMemory);
    e.uncompressed_size = kInMemoryMaxUncompressed + 1;
    EXPECT_EQ(choose_zip_decode_path(e), ZipDecodePath::Streaming);
    e.method = kZipMethodDeflate;
    e.uncompressed_size = 10;
    // Exceeding the compressed limit alone is enough to stream, even when the uncompressed size is
    // small.
    e.compressed_size = kInMemoryMaxCompressed + 1;
    EXPECT_EQ(choose_zip_decode_path(e), ZipDecodePath::Streaming);
    e.compressed_size = 10;
    // Flag bit 0 marks encryption. Encrypted entries go to the container path whatever their size.
    e.flags = 1;  // encrypted
    EXPECT_EQ(choose_zip_decode_path(e), ZipDecodePath::Container);
    e.flags = 0;
    for (std::uint16_t m : {kZipMethodDeflate64, kZipMethodBzip2, kZipMethodZstd, kZipMethodXz})
        EXPECT_EQ((e.method = m, choose_zip_decode_path(e)), ZipDecodePath::Streaming) << m;
    // LZMA and methods 98 and 99 have no streamed decoder and go to the container path.
    for (std::uint16_t m : {kZipMethodLzma, std::uint16_t{98}, std::uint16_t{99}})
        EXPECT_EQ((e.method = m, choose_zip_decode_path(e)), ZipDecodePath::Container) << m;
}

TEST(ZipEntryDecode, EntryAboveTheInMemoryLimitIsStreamed) {
    // 96 MiB + 1 zero bytes, deflated here in pieces.
    const std::uint64_t size = kInMemoryMaxUncompressed + 1;
    z_stream zs{};
    // Negative window bits give raw DEFLATE with no zlib header or trailer, as ZIP stores it.
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const Bytes zeros(1 << 20, 0);
    Bytes packed;
    Bytes out(1 << 16);
    std::uint32_t crc = 0;
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        left -= n;
        // The CRC-32 is built up piece by piece, each call continuing from the previous value.
        crc = libdeflate_crc32(crc, zeros.data(), n);
        zs.next_in = const_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(n);
        // Only the last piece asks deflate to finish the stream.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, flush);
            packed.insert(packed.end(), out.begin(), out.end() - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);

    TempDir dir;
    testing::write_file(dir / "big.zip",
                        build_zip({Item{"big", kZipMethodDeflate, packed, crc, static_cast<std::uint32_t>(size)}}));
    const Opened z = open_zip(dir / "big.zip");
    const ZipEntry& e = z.entry("big");
    EXPECT_EQ(choose_zip_decode_path(e), ZipDecodePath::Streaming);
    // Calling the in-memory decoder directly on an entry above its limit is refused, not
    // attempted.
    expect_error(decode_entry_in_memory(z.source, e), ArchiveError::Kind::Corrupt,
                 "big: entry too large for one-shot decode", "in memory");

    auto reader = open_entry_reader(z.source, e);
    ASSERT_TRUE(reader);
    // A half-MiB buffer makes the verifier deliver the entry over many reads.
    Bytes buf(1 << 19);
    std::uint64_t total = 0;
    bool all_zero = true;
    for (;;) {
        auto n = (*reader)->read(buf);
        ASSERT_TRUE(n) << n.error().text;
        if (*n == 0) break;
        total += *n;
        all_zero = all_zero && std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n),
                                           [](std::uint8_t b) { return b == 0; });
    }
    // All declared bytes arrive and every one is zero. The verifier's CRC-32 check passed at the
    // end of the stream.
    EXPECT_EQ(total, size);
    EXPECT_TRUE(all_zero);
}

TEST(ZipEntryDecode, InMemoryDecodesRunOnManyThreads) {
    TempDir dir;
    std::vector<Item> items;
    std::vector<Bytes> contents;
    for (std::uint32_t i = 0; i < 8; ++i) {
        contents.push_back(testing::pseudo_random_bytes(50000 + i * 1000, 100 + i, true));
        items.push_back(deflated_item("e" + std::to_string(i), contents.back()));
    }
    testing::write_file(dir / "t.zip", build_zip(items));
    const Opened z = open_zip(dir / "t.zip");
    // Each thread counts only into its own slot, so no counter is shared between threads.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // Four threads repeatedly decode all eight entries from the one shared source and compare
        // each against its content.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < contents.size(); ++i) {
                    auto r = decode_entry_in_memory(z.source, z.catalog.entries[i]);
                    if (!r || *r != contents[i]) ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace varmo
