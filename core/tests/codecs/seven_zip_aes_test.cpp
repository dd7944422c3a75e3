// seven_zip_aes_test.cpp - the 7z AES-256 coder.
//
// 7zz writes archives with an uncompressed header (-mhc=off) whose only
// folder is AES followed by Copy (or LZMA, in the corpus archive); a short
// test-only header walk finds the packed stream, the AES properties and the
// sizes, and the test decrypts with our key derivation and CBC reader.
// Encryption is checked by re-encrypting 7zz's plaintext under the same key
// and IV, which must give 7zz's ciphertext back.

#include "codecs/seven_zip_aes.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include "codec_test_support.h"
#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using codec_testing::bytes_reader;
using codec_testing::drain;

// Holds what split_aes_archive takes from the header: the packed bytes fed to AES, each coder's
// properties, and the two unpack sizes in coder order. decrypt cuts its block-aligned output down
// to aes_size.
struct AesFolder {
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> aes_props;
    std::uint64_t aes_size = 0;                // decrypted (unpadded) size
    std::vector<std::uint8_t> next_id;         // the coder after AES
    std::vector<std::uint8_t> next_props;
    std::uint64_t final_size = 0;
};

// One folder: AES (coder 0, fed by the only packed stream), then one coder.
bool split_aes_archive(const std::vector<std::uint8_t>& a, AesFolder& out) {
    // Walks the uncompressed 7z header, using the standard property IDs: header, main streams,
    // pack info, pack sizes, end, unpack info, folder. Any other layout returns false, so the
    // archive must hold one folder of exactly two coders fed by one packed stream.
    codec_testing::SevenZipHeaderCursor c(a);
    auto byte = [&] { return c.byte(); };
    auto number = [&] { return c.number(); };
    if (byte() != 0x01 || byte() != 0x04 || byte() != 0x06) return false;
    const auto pack_pos = number();
    if (number() != 1 || byte() != 0x09) return false;
    const auto pack_size = number();
    if (byte() != 0x00 || byte() != 0x07 || byte() != 0x0B || number() != 1 || byte() != 0 || number() != 2)
        return false;
    std::vector<std::uint8_t> ids[2], props[2];
    // Each coder's flag byte keeps the ID length in its low nibble and marks properties with 0x20.
    // 0x10 marks a coder with several streams, which would add stream counts this walk does not
    // read.
    for (int c = 0; c < 2; ++c) {
        const std::uint8_t flags = byte();
        if (flags & 0x10) return false;
        for (int i = 0; i < (flags & 0x0F); ++i) ids[c].push_back(byte());
        if (flags & 0x20) {
            const auto n = number();
            for (std::uint64_t i = 0; i < n; ++i) props[c].push_back(byte());
        }
    }
    // The first coder must carry the 7z AES-256 method ID. The second can be any coder, which lets
    // the same walk accept Copy and LZMA folders.
    if (ids[0] != std::vector<std::uint8_t>{0x06, 0xF1, 0x07, 0x01}) return false;
    if (number() != 1 || number() != 0) return false;  // coder 1's input <- coder 0's output
    if (byte() != 0x0C) return false;
    // Unpack sizes come in coder order: AES output first, then the second coder's output, which is
    // the folder's final size.
    out.aes_size = number();
    out.final_size = number();
    out.aes_props = props[0];
    out.next_id = ids[1];
    out.next_props = props[1];
    // pack_pos counts from the end of the fixed signature header, so that header's size is added
    // to find the stream's start.
    out.packed.assign(a.begin() + static_cast<std::ptrdiff_t>(codec_testing::SevenZipHeaderCursor::kSignatureHeaderSize + pack_pos),
                      a.begin() + static_cast<std::ptrdiff_t>(codec_testing::SevenZipHeaderCursor::kSignatureHeaderSize + pack_pos + pack_size));
    return true;
}

// Decrypts the whole packed stream, with step bounding how much each inner read returns and with
// 1000-byte output reads. CBC output is always whole blocks, so the padding past aes_size is cut
// off.
std::vector<std::uint8_t> decrypt(const AesFolder& f, const std::string& password, std::size_t step = SIZE_MAX) {
    auto props = parse_seven_zip_aes_props(f.aes_props);
    EXPECT_TRUE(props.has_value());
    auto key = derive_seven_zip_aes_key(seven_zip_password(password), *props);
    EXPECT_TRUE(key.has_value());
    auto reader = SevenZipAesReader::open(bytes_reader(f.packed, step), *key, props->iv);
    EXPECT_TRUE(reader.has_value());
    auto d = drain(**reader, 1000);
    EXPECT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(d.bytes.size() % kSevenZipAesBlockSize, 0u);
    EXPECT_GE(d.bytes.size(), f.aes_size);
    d.bytes.resize(std::min<std::size_t>(d.bytes.size(), f.aes_size));
    return d.bytes;
}

TEST(SevenZipAes, DecryptsWhat7zzWrites) {
    VARMO_REQUIRE_TOOL("7zz");
    testing::TempDir dir;
    // The sizes cover an empty file, part of one block, exactly two AES blocks, and a large input
    // whose last block is partial.
    for (std::size_t size : {std::size_t{0}, std::size_t{27}, std::size_t{32}, std::size_t{100003}}) {
        SCOPED_TRACE(size);
        const auto data = testing::pseudo_random_bytes(size, static_cast<std::uint32_t>(size) + 1);
        testing::write_file(dir / "f.bin", data);
        const auto r = testing::run_command("rm -f a.7z && 7zz a -t7z -mhc=off -p'Seven pass' -m0=Copy a.7z f.bin",
                                            dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        if (size == 0) continue;  // an empty file has no folder
        AesFolder f;
        ASSERT_TRUE(split_aes_archive(testing::read_bytes(dir / "a.7z"), f));
        ASSERT_EQ(f.next_id, std::vector<std::uint8_t>{0x00});
        ASSERT_EQ(f.aes_size, size);
        EXPECT_EQ(decrypt(f, "Seven pass", 7), data);
        // Changing one letter still decrypts without error, because the coder has no integrity
        // check, but it gives different bytes.
        EXPECT_NE(decrypt(f, "Seven pasS"), data);

        // Our encrypter, given 7zz's key and IV, gives 7zz's ciphertext.
        auto props = parse_seven_zip_aes_props(f.aes_props);
        ASSERT_TRUE(props.has_value());
        // Encoding the parsed properties must rebuild 7zz's property bytes exactly.
        EXPECT_EQ(encode_seven_zip_aes_props(*props), f.aes_props);
        auto key = derive_seven_zip_aes_key(seven_zip_password("Seven pass"), *props);
        ASSERT_TRUE(key.has_value());
        std::vector<std::uint8_t> ours;
        VectorWriter out(ours);
        auto w = SevenZipAesEncryptWriter::create(out, *key, props->iv);
        ASSERT_TRUE(w.has_value());
        // Writing in 1001-byte pieces makes the writer carry partial blocks across calls. The
        // min() shortens the last piece.
        for (std::size_t at = 0; at < data.size(); at += 1001)
            ASSERT_TRUE((*w)->write_all(std::span(data).subspan(at, std::min<std::size_t>(1001, data.size() - at))));
        ASSERT_TRUE((*w)->finish());
        EXPECT_EQ((*w)->written(), ours.size());
        ASSERT_EQ(ours.size(), f.packed.size());
        // Whole blocks match; the padding of the last block is the writer's choice.
        const std::size_t whole = data.size() / kSevenZipAesBlockSize * kSevenZipAesBlockSize;
        EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(whole), f.packed.begin()));
    }
}

TEST(SevenZipAes, DecryptsTheCorpusArchive) {
    CODEC_REQUIRE_FIXTURES(fx);
    AesFolder f;
    ASSERT_TRUE(split_aes_archive(testing::read_bytes(fx / "7z" / "test_read_format_7zip_encryption.7z"), f));
    // The corpus folder is AES followed by LZMA, so the decrypted bytes are a raw LZMA stream.
    ASSERT_EQ(f.next_id, (std::vector<std::uint8_t>{0x03, 0x01, 0x01}));  // LZMA
    const auto lzma_data = decrypt(f, "12345678");
    ASSERT_EQ(lzma_data.size(), f.aes_size);

    // LZMA through liblzma: lc/lp/pb byte and dictionary size.
    ASSERT_EQ(f.next_props.size(), 5u);
    lzma_options_lzma opt{};
    // The first property byte packs (pb*5+lp)*9+lc; for example, 93 gives lc 3, lp 0 and pb 2.
    const unsigned d = f.next_props[0];
    opt.lc = d % 9;
    opt.lp = (d / 9) % 5;
    opt.pb = d / 45;
    // The next four bytes are the little-endian dictionary size.
    opt.dict_size = codec_testing::le32(f.next_props, 1);
    // 7z stores LZMA with no stream header, so liblzma's raw LZMA1 decoder is used, with a filter
    // list ended by LZMA_VLI_UNKNOWN.
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_raw_decoder(&strm, filters), LZMA_OK);
    // Output is sized to the folder's final size and decoded in one call. LZMA_OK is accepted
    // because a stream with no end marker stops when the output fills, and avail_out of 0 confirms
    // that all of it was produced.
    std::vector<std::uint8_t> plain(f.final_size);
    strm.next_in = lzma_data.data();
    strm.avail_in = lzma_data.size();
    strm.next_out = plain.data();
    strm.avail_out = plain.size();
    const auto ret = lzma_code(&strm, LZMA_RUN);
    lzma_end(&strm);
    EXPECT_TRUE(ret == LZMA_OK || ret == LZMA_STREAM_END);
    EXPECT_EQ(strm.avail_out, 0u);
    EXPECT_EQ(codec_testing::crc32_of(plain), 0x7E3265A8u);
}

TEST(SevenZipAes, PropertiesRoundTripAndAreChecked) {
    SevenZipAesProps p;
    p.cycles_power = 19;
    p.salt = {1, 2, 3};
    p.iv = std::vector<std::uint8_t>(16, 9);
    const auto bytes = encode_seven_zip_aes_props(p);
    // Two header bytes, then the 3 salt bytes, then the 16 IV bytes.
    EXPECT_EQ(bytes.size(), 2u + 3 + 16);
    auto back = parse_seven_zip_aes_props(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->cycles_power, 19u);
    EXPECT_EQ(back->salt, p.salt);
    EXPECT_EQ(back->iv, p.iv);

    const std::vector<std::vector<std::uint8_t>> malformed = {
        {},                    // empty
        {0x13, 0x00},          // no salt or IV, yet a second byte
        {0x53},                // IV flag without the size byte
        {0x53, 0x0F, 1, 2},    // IV of 16 announced, 2 given
    };
    for (const auto& m : malformed) {
        auto r = parse_seven_zip_aes_props(m);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is(ArchiveError::Kind::Corrupt));
        EXPECT_EQ(r.error().text(), "invalid 7z AES properties");
    }
    // 2^40 rounds would hang the reader: refused before any hashing.
    auto huge = parse_seven_zip_aes_props(std::vector<std::uint8_t>{40});
    ASSERT_FALSE(huge.has_value());
    EXPECT_TRUE(huge.error().is(ArchiveError::Kind::UnsupportedMethod));
    EXPECT_EQ(huge.error().text(), "7z AES with 2^40 key rounds");
}

TEST(SevenZipAes, RandomPropertiesDifferEveryTime) {
    auto a = random_seven_zip_aes_props(8);
    auto b = random_seven_zip_aes_props(8);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->salt.size(), 16u);
    EXPECT_EQ(a->iv.size(), 16u);
    EXPECT_NE(a->salt, b->salt);
    EXPECT_NE(a->iv, b->iv);
    const auto bytes = encode_seven_zip_aes_props(*a);
    // 34 is 2 header bytes plus 16 salt bytes and 16 IV bytes. The second byte holds each size
    // minus one, one per nibble.
    EXPECT_EQ(bytes.size(), 34u);
    EXPECT_EQ(bytes[0], 0xC8);  // salt and IV present, 2^8 rounds
    EXPECT_EQ(bytes[1], 0xFF);  // 16 and 16
}

TEST(SevenZipAes, RawKeyFormAndPasswordEncoding) {
    // Cycle count 0x3F: salt then password, zero-padded, no hashing.
    SevenZipAesProps p;
    // This cycle value skips hashing. The key is the salt followed by the password's UTF-16LE
    // bytes, zero-filled to the key length, so 'b' lands at index 4.
    p.cycles_power = kSevenZipAesRawKeyCycles;
    p.salt = {0xAA, 0xBB};
    auto key = derive_seven_zip_aes_key(seven_zip_password("ab"), p);
    ASSERT_TRUE(key.has_value());
    SevenZipAesKey want{};
    want[0] = 0xAA;
    want[1] = 0xBB;
    want[2] = 'a';
    want[4] = 'b';
    EXPECT_EQ(*key, want);

    // Passwords are turned from UTF-8 into UTF-16LE: U+00E9 gives E9 00, a code point above U+FFFF
    // gives a little-endian surrogate pair, and an invalid byte gives U+FFFD, written FD FF.
    EXPECT_EQ(seven_zip_password("a\xC3\xA9\xF0\x9F\x98\x80"),
              (std::vector<std::uint8_t>{'a', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(seven_zip_password("\xFF"), (std::vector<std::uint8_t>{0xFD, 0xFF}));
}

TEST(SevenZipAes, RoundTripsAndRejectsPartialBlocks) {
    SevenZipAesKey key{};
    key.fill(7);
    const std::vector<std::uint8_t> iv = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto data = testing::pseudo_random_bytes(70001, 5);
    std::vector<std::uint8_t> packed;
    VectorWriter out(packed);
    auto w = SevenZipAesEncryptWriter::create(out, key, iv);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->write_all(data));
    ASSERT_TRUE((*w)->finish());
    // A second finish must fail rather than write more padding.
    EXPECT_FALSE((*w)->finish().has_value());
    // 70001 bytes are padded up to 4376 whole blocks, which is 70016 bytes.
    EXPECT_EQ(packed.size(), 70016u);

    // A step of 333 and reads of 17 bytes are both out of step with the block size, to test the
    // reader's buffering.
    auto r = SevenZipAesReader::open(bytes_reader(packed, 333), key, iv);
    ASSERT_TRUE(r.has_value());
    auto d = drain(**r, 17);
    ASSERT_FALSE(d.error);
    d.bytes.resize(data.size());
    EXPECT_EQ(d.bytes, data);

    // Dropping one byte leaves 70015 bytes, which is not a whole number of blocks, so draining
    // must fail with InvalidData.
    packed.pop_back();
    auto cut = SevenZipAesReader::open(bytes_reader(packed), key, iv);
    ASSERT_TRUE(cut.has_value());
    auto c = drain(**cut, 4096);
    ASSERT_TRUE(c.error.has_value());
    EXPECT_EQ(c.error->kind, IoErrorKind::InvalidData);
    EXPECT_EQ(c.error->text, "7z AES data is not a whole number of blocks");
}

}  // namespace
}  // namespace varmo::codecs
