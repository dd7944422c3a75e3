// zip_cipher_test.cpp - ZipCrypto and WinZip AES, both directions.
//
// Decryption is tested on archives written by 7zz (AES-128, -192, -256 and
// ZipCrypto), Info-ZIP (ZipCrypto with a data descriptor, so the check byte
// comes from the time) and the shared corpus; the raw entry data is found by
// the test-only ZIP walk and decompressed with our own DEFLATE decoder.
// Encryption is judged by a real tool: archives assembled here from our
// encryptors' output must pass `7zz t`.

#include <gtest/gtest.h>

#include <string>

#include "codec_test_support.h"
#include "codecs/deflate64.h"
#include "codecs/zip_aes.h"
#include "codecs/zip_crypto.h"
#include "formats/zip/zip_records.h"
#include "varmo/testing/support.h"

namespace varmo::codecs {
namespace {

using codec_testing::BorrowedReader;
using codec_testing::bytes_reader;
using codec_testing::crc32_of;
using codec_testing::drain;
using codec_testing::Drained;
using codec_testing::RawZipEntry;

// ZIP method numbers as the local and central headers carry them. 99 marks a WinZip AES entry: the
// real method sits in the AES extra field, which the walk exposes as aes_method.
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodAes = 99;
// General-purpose flag bits. Bit 0 marks encryption. Bit 3 moves sizes and CRC into a data
// descriptor after the data, which also changes where the ZipCrypto check byte comes from.
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;

// Borrows the string's storage without copying, so the span is valid only while the string lives.
// Every call here uses it within the same full expression or with a named string.
std::span<const std::uint8_t> pw(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decompresses what a decrypting reader yields.
Drained inflate_or_copy(Reader& plain, std::uint16_t method) {
    // Stored entries come out as decrypted. Any other method is expected to be DEFLATE; a mismatch
    // records a failure but still tries to inflate.
    if (method == kMethodStored) return drain(plain, 4096);
    EXPECT_EQ(method, kMethodDeflate);
    // BorrowedReader wraps the decrypting reader without owning it. The caller keeps that reader
    // and can still call finish() and authenticated() on it after inflating.
    Deflate64Reader inflater(std::make_unique<BorrowedReader>(plain), InflateVariant::Deflate);
    return drain(inflater, 4096);
}

// Decrypts and decodes one WinZip AES entry and checks its authentication
// code; returns the plaintext or fails the test.
std::vector<std::uint8_t> decode_aes_entry(const RawZipEntry& e, const std::string& password) {
    EXPECT_TRUE(e.aes);
    EXPECT_EQ(e.method, kMethodAes);
    EXPECT_TRUE(e.flags & kFlagEncrypted);
    // Maps the extra field's strength byte (1, 2 or 3) to AesStrength. Any other value yields
    // nothing, and the entry is failed before any decryption.
    auto strength = aes_strength_from_field(e.aes_strength);
    if (!strength) {
        ADD_FAILURE() << "bad strength " << int(e.aes_strength);
        return {};
    }
    // open reads the salt and the two-byte password verifier, so a wrong password can already fail
    // here.
    auto opened = ZipAesReader::open(bytes_reader(e.data, 1000), pw(password), *strength);
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        return {};
    }
    auto& reader = **opened;
    // The inner method from the AES extra field, not the header's method of 99, decides between
    // copying and inflating.
    auto d = inflate_or_copy(reader, e.aes_method);
    EXPECT_FALSE(d.error) << d.error->text;
    // Draining alone does not prove integrity. finish() checks the trailing authentication code,
    // and only then should authenticated() turn true.
    auto fin = reader.finish();
    EXPECT_TRUE(fin.has_value()) << (fin ? "" : fin.error().text);
    EXPECT_TRUE(reader.authenticated());
    EXPECT_EQ(d.bytes.size(), e.uncompressed_size);
    // Only AE-1 keeps the plaintext CRC-32. AE-2 entries store 0 there, as the archive built
    // further down does, and rely on the authentication code alone.
    if (e.aes_version == 1) {
        EXPECT_EQ(crc32_of(d.bytes), e.crc32);
    }
    return d.bytes;
}

std::vector<std::uint8_t> decode_zip_crypto_entry(const RawZipEntry& e, const std::string& password) {
    EXPECT_TRUE(e.flags & kFlagEncrypted);
    // The check byte the 12-byte header must end with is either the CRC's high byte or the time's,
    // depending on the data-descriptor flag.
    auto opened = ZipCryptoReader::open(bytes_reader(e.data, 777), pw(password),
                                        zip::zip_crypto_check_byte(e.flags, e.crc32, e.dos_time));
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        return {};
    }
    auto d = inflate_or_copy(**opened, e.method);
    EXPECT_FALSE(d.error) << d.error->text;
    // ZipCrypto has no authentication code, so the CRC-32 of the decoded bytes is the only
    // integrity check.
    EXPECT_EQ(crc32_of(d.bytes), e.crc32);
    return d.bytes;
}

// ---------------------------------------------------------------------------
// Archives written by 7zz and Info-ZIP
// ---------------------------------------------------------------------------

struct Tree {
    // Scratch directory holding the input files and the archive each make() call builds.
    testing::TempDir dir;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    // Each name is stored with a leading space, so the list can be appended right after "out.zip"
    // on a command line.
    std::string names;
    Tree() {
        // A large file, a 5000-byte one, three bytes and an empty file. Together they cover
        // multi-block ciphertext, a ciphertext shorter than an AES block, and an entry that is
        // header and trailer only.
        files.emplace_back("text.txt", testing::pseudo_random_bytes(100000, 21, true));
        files.emplace_back("random.bin", testing::pseudo_random_bytes(5000, 22));
        files.emplace_back("small.txt", std::vector<std::uint8_t>{'h', 'i', '!'});
        files.emplace_back("empty.txt", std::vector<std::uint8_t>{});
        for (const auto& [name, data] : files) {
            testing::write_file(dir / name, data);
            names += " " + name;
        }
    }
    std::vector<RawZipEntry> make(const std::string& args) const {
        // The old archive is removed first. Otherwise a second make() on the same Tree would add
        // entries to it instead of writing a fresh one. The command runs inside dir, so the names
        // are relative.
        const auto r = testing::run_command("rm -f out.zip && " + args + " out.zip" + names, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return codec_testing::walk_zip(testing::read_bytes(dir / "out.zip"));
    }
};

TEST(ZipAes, DecryptsEveryKeyStrengthWrittenBy7zz) {
    VARMO_REQUIRE_TOOL("7zz");
    Tree tree;
    // Three strengths times two levels. -mx=0 stores and -mx=5 deflates, so both branches of
    // inflate_or_copy run under each strength.
    for (const std::string mem : {"AES128", "AES192", "AES256"}) {
        for (const std::string level : {"-mx=5", "-mx=0"}) {
            SCOPED_TRACE(mem + " " + level);
            const auto entries = tree.make("7zz a -tzip -p'pass word 1' -mem=" + mem + " " + level);
            ASSERT_EQ(entries.size(), tree.files.size());
            for (const auto& [name, data] : tree.files) {
                SCOPED_TRACE(name);
                const auto* e = codec_testing::find_entry(entries, name);
                ASSERT_NE(e, nullptr);
                // The extra field encodes AES-128, -192 and -256 as 1, 2 and 3.
                EXPECT_EQ(e->aes_strength, mem == "AES128" ? 1 : mem == "AES192" ? 2 : 3);
                if (data.empty()) {
                    // An empty file encrypts to salt, verifier and authentication code only. For
                    // AES-128 that is 8 + 2 + 10 = 20 bytes; for AES-256 it is 16 + 2 + 10 = 28.
                    EXPECT_EQ(e->data.size(), zip_aes_overhead(*aes_strength_from_field(e->aes_strength)));
                }
                EXPECT_EQ(decode_aes_entry(*e, "pass word 1"), data);
            }
        }
    }
}

TEST(ZipAes, WrongPasswordNeverYieldsData) {
    VARMO_REQUIRE_TOOL("7zz");
    Tree tree;
    const auto entries = tree.make("7zz a -tzip -pright -mem=AES256");
    const auto* e = codec_testing::find_entry(entries, "text.txt");
    ASSERT_NE(e, nullptr);
    // Near misses: wrong case, a trailing space, empty, and the password doubled.
    for (const std::string wrong : {"wrong", "Right", "right ", "", "rightright"}) {
        SCOPED_TRACE(wrong);
        auto opened = ZipAesReader::open(bytes_reader(e->data), pw(wrong), AesStrength::Aes256);
        // Either the two-byte verifier already rejects the password, or it passed by chance and
        // the authentication code has to catch it.
        if (!opened) {
            EXPECT_TRUE(opened.error().is(ArchiveError::Kind::WrongPassword));
            continue;
        }
        // One wrong password in 65536 passes the verifier; the code catches it.
        auto fin = (*opened)->finish();
        ASSERT_FALSE(fin.has_value());
        EXPECT_TRUE(ArchiveError::from_io(fin.error()).is(ArchiveError::Kind::Checksum));
    }
}

TEST(ZipAes, DamageIsReportedAsChecksumOrCutOff) {
    VARMO_REQUIRE_TOOL("7zz");
    Tree tree;
    const auto entries = tree.make("7zz a -tzip -psecret -mem=AES128 -mx=0");
    const auto* e = codec_testing::find_entry(entries, "random.bin");
    ASSERT_NE(e, nullptr);
    // For AES-128 the ciphertext starts after an 8-byte salt and the 2-byte verifier, at offset
    // 10.
    const std::size_t head = zip_aes_salt_size(AesStrength::Aes128) + kZipAesVerifierSize;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
    };
    std::vector<Case> damaged;
    // Each case copies the entry data and toggles bit 0x40 of one byte.
    auto flip = [&](std::size_t at) {
        auto d = e->data;
        d[at] ^= 0x40;
        return d;
    };
    // random.bin is stored (-mx=0), so its 5000 bytes become 5020: 10 of header, 5000 of
    // ciphertext, 10 of code. The damaged offsets are 1244, 5009 (the last ciphertext byte) and
    // 5017 (inside the code).
    damaged.push_back({"ciphertext byte", flip(head + 1234)});
    damaged.push_back({"last ciphertext byte", flip(e->data.size() - kZipAesMacSize - 1)});
    damaged.push_back({"authentication code", flip(e->data.size() - 3)});
    // Cutting 100 bytes still leaves more than header plus code. The reader then takes the last 10
    // remaining bytes as the code, so this also surfaces as a checksum error, not as cut-off data.
    damaged.push_back({"data cut short", std::vector<std::uint8_t>(e->data.begin(), e->data.end() - 100)});
    for (auto& c : damaged) {
        SCOPED_TRACE(c.name);
        auto opened = ZipAesReader::open(bytes_reader(std::move(c.data)), pw("secret"), AesStrength::Aes128);
        ASSERT_TRUE(opened.has_value());
        // Every kind of damage must show up while draining, not only at finish(). It comes as
        // InvalidData that maps to ArchiveError's Checksum kind.
        auto d = drain(**opened, 1000);
        ASSERT_TRUE(d.error.has_value());
        EXPECT_EQ(d.error->kind, IoErrorKind::InvalidData);
        EXPECT_TRUE(ArchiveError::from_io(*d.error).is(ArchiveError::Kind::Checksum)) << d.error->text;
        EXPECT_FALSE((*opened)->authenticated());
        // Sticky.
        EXPECT_FALSE((*opened)->finish().has_value());
    }

    // Shorter than the authentication code after the verifier.
    std::vector<std::uint8_t> tiny(e->data.begin(), e->data.begin() + static_cast<std::ptrdiff_t>(head + 4));
    auto opened = ZipAesReader::open(bytes_reader(tiny), pw("secret"), AesStrength::Aes128);
    ASSERT_TRUE(opened.has_value());
    auto fin = (*opened)->finish();
    ASSERT_FALSE(fin.has_value());
    EXPECT_EQ(fin.error().text, "WinZip AES data is cut off");

    // Shorter than salt and verifier.
    std::vector<std::uint8_t> no_header(e->data.begin(), e->data.begin() + 5);
    auto bad = ZipAesReader::open(bytes_reader(no_header), pw("secret"), AesStrength::Aes128);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is(ArchiveError::Kind::Corrupt));
    EXPECT_EQ(bad.error().text(), "encrypted data is cut off");
}

TEST(ZipCrypto, DecryptsArchivesWrittenBy7zzAndInfoZip) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("zip");
    Tree tree;
    // 7zz takes only ASCII passwords for ZIP; Info-ZIP uses the bytes given.
    struct Maker {
        std::string command;
        std::string password;
        bool data_descriptor;  // the check byte then comes from the time
    };
    // 7zz deflated, 7zz stored, and Info-ZIP with a non-ASCII password passed as its UTF-8 bytes.
    // Only Info-ZIP writes data descriptors here, so both sources of the check byte are exercised.
    for (const auto& m : {Maker{"7zz a -tzip -p'k3y !' -mem=ZipCrypto", "k3y !", false},
                          Maker{"7zz a -tzip -p'k3y !' -mem=ZipCrypto -mx=0", "k3y !", false},
                          Maker{"zip -q -P 'k3y ü'", "k3y ü", true}}) {
        SCOPED_TRACE(m.command);
        const auto entries = tree.make(m.command);
        ASSERT_EQ(entries.size(), tree.files.size());
        for (const auto& [name, data] : tree.files) {
            SCOPED_TRACE(name);
            const auto* e = codec_testing::find_entry(entries, name);
            ASSERT_NE(e, nullptr);
            // Pins which source of the check byte the entry uses, so a change in a tool's output
            // cannot silently skip the time-based path.
            EXPECT_EQ((e->flags & kFlagDataDescriptor) != 0, m.data_descriptor);
            EXPECT_EQ(decode_zip_crypto_entry(*e, m.password), data);
        }
    }
}

TEST(ZipCrypto, WrongPasswordNeverYieldsData) {
    VARMO_REQUIRE_TOOL("7zz");
    Tree tree;
    const auto entries = tree.make("7zz a -tzip -pright -mem=ZipCrypto");
    const auto* e = codec_testing::find_entry(entries, "text.txt");
    ASSERT_NE(e, nullptr);
    int rejected_by_header = 0;
    // Forty wrong passwords. With one in 256 passing the check byte, about 0.16 are expected to
    // get through, so requiring 30 rejections leaves wide slack.
    for (int i = 0; i < 40; ++i) {
        const std::string wrong = "wrong" + std::to_string(i);
        auto opened = ZipCryptoReader::open(bytes_reader(e->data), pw(wrong), zip::zip_crypto_check_byte(e->flags, e->crc32, e->dos_time));
        if (!opened) {
            EXPECT_TRUE(opened.error().is(ArchiveError::Kind::WrongPassword));
            ++rejected_by_header;
            continue;
        }
        // One wrong password in 256 passes the check byte: the data is
        // garbage then, and the CRC-32 (the container's check) catches it.
        auto d = inflate_or_copy(**opened, e->method);
        // Garbage either breaks the DEFLATE stream or inflates to bytes whose CRC-32 differs.
        // Either outcome counts as caught.
        EXPECT_TRUE(d.error.has_value() || crc32_of(d.bytes) != e->crc32);
    }
    EXPECT_GE(rejected_by_header, 30);

    // Eleven bytes is one short of the 12-byte encryption header, so open fails before the check
    // byte of 0 is ever compared.
    std::vector<std::uint8_t> cut(e->data.begin(), e->data.begin() + 11);
    auto bad = ZipCryptoReader::open(bytes_reader(cut), pw("right"), 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "encrypted data is cut off");
}

TEST(ZipCrypto, CheckByteComesFromTheTimeWithADataDescriptor) {
    // Flags 0x0001 have no descriptor bit, so the check byte is the CRC's high byte, 0xA1. Flags
    // 0x0009 add bit 3, so it becomes the DOS time's high byte, 0x5E.
    EXPECT_EQ(zip::zip_crypto_check_byte(0x0001, 0xA1B2C3D4, 0x5E6F), 0xA1);
    EXPECT_EQ(zip::zip_crypto_check_byte(0x0009, 0xA1B2C3D4, 0x5E6F), 0x5E);
}

// ---------------------------------------------------------------------------
// The shared corpus
// ---------------------------------------------------------------------------

TEST(ZipCiphers, DecryptTheSharedCorpus) {
    CODEC_REQUIRE_FIXTURES(fx);
    // All three archives hold the same 6818-byte README, so one CRC serves for all.
    constexpr std::uint32_t kReadmeCrc = 0x864D90BB;
    for (const std::string file : {"winzip_aes128", "winzip_aes256", "winzip_aes256_stored"}) {
        SCOPED_TRACE(file);
        const auto entries = codec_testing::walk_zip(testing::read_bytes(fx / "zip" / ("test_read_format_zip_" + file + ".zip")));
        const auto* e = codec_testing::find_entry(entries, "README");
        ASSERT_NE(e, nullptr);
        const auto data = decode_aes_entry(*e, "password");
        EXPECT_EQ(data.size(), 6818u);
        EXPECT_EQ(crc32_of(data), kReadmeCrc);

        // With fixed archive data the verifier outcome for this password is fixed too. Expecting
        // WrongPassword outright is therefore stable here, unlike the chance pass allowed for
        // above.
        auto wrong = ZipAesReader::open(bytes_reader(e->data), pw("not_the_password"), *aes_strength_from_field(e->aes_strength));
        ASSERT_FALSE(wrong.has_value());
        EXPECT_TRUE(wrong.error().is(ArchiveError::Kind::WrongPassword));
    }

    // LZMA and zstd inside AES-256: every entry, over 1.4 MB, authenticates.
    for (const std::string file : {"winzip_aes256_large_lzma", "winzip_aes256_large_zstd"}) {
        SCOPED_TRACE(file);
        const auto entries = codec_testing::walk_zip(testing::read_bytes(fx / "zip" / ("test_read_format_zip_" + file + ".zip")));
        ASSERT_EQ(entries.size(), 4u);
        for (const auto& e : entries) {
            SCOPED_TRACE(e.name);
            // The entries are drained raw: LZMA and zstd stay compressed. Only authentication and
            // the size are checked, and the output must be the data minus 28 bytes of AES-256
            // overhead.
            auto opened = ZipAesReader::open(bytes_reader(e.data, 65536), pw("password"), AesStrength::Aes256);
            ASSERT_TRUE(opened.has_value()) << opened.error().message();
            auto d = drain(**opened, 65536);
            ASSERT_FALSE(d.error) << d.error->text;
            EXPECT_TRUE((*opened)->authenticated());
            EXPECT_EQ(d.bytes.size() + zip_aes_overhead(AesStrength::Aes256), e.data.size());
        }
    }

    // Two entries with data descriptors, so their check bytes come from the time.
    const auto entries = codec_testing::walk_zip(
        testing::read_bytes(fx / "zip" / "test_read_format_zip_traditional_encryption_data.zip"));
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& [name, crc] : {std::pair<std::string, std::uint32_t>{"bar.txt", 0xA4D8FD47}, {"foo.txt", 0xB493C7EB}}) {
        SCOPED_TRACE(name);
        const auto* e = codec_testing::find_entry(entries, name);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->flags & kFlagDataDescriptor);
        const auto data = decode_zip_crypto_entry(*e, "12345678");
        EXPECT_EQ(data.size(), 495u);
        EXPECT_EQ(crc32_of(data), crc);
    }
}

// ---------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------

TEST(ZipAes, EncryptionIsIndependentOfHowTheDataIsSplit) {
    const auto data = testing::pseudo_random_bytes(100, 31);
    // A fixed salt makes both encryptors derive the same keys, so their outputs can be compared
    // byte for byte.
    const std::vector<std::uint8_t> salt(16, 0x5A);
    auto one = ZipAesEncryptor::create_with_salt(pw("pw"), AesStrength::Aes256, salt);
    auto two = ZipAesEncryptor::create_with_salt(pw("pw"), AesStrength::Aes256, salt);
    ASSERT_TRUE(one && two);
    auto a = data;
    ASSERT_TRUE(one->encrypt(a));
    auto b = data;
    // Seven bytes, then the other 93. Mid-block splits must continue the same keystream position.
    ASSERT_TRUE(two->encrypt(std::span(b).first(7)));
    ASSERT_TRUE(two->encrypt(std::span(b).subspan(7)));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, data);
    // finish() yields the authentication code. A second call must fail, so the code cannot be
    // taken twice from one stream.
    EXPECT_EQ(one->finish().value(), two->finish().value());
    EXPECT_FALSE(one->finish().has_value());  // once only
    // The header is the salt followed by the two verifier bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(one->header().begin(), one->header().end() - 2), salt);
}

TEST(ZipAes, EveryEncryptorDrawsItsOwnSalt) {
    // The default strength gives an 18-byte header, a 16-byte salt plus verifier, which is
    // AES-256. Fresh salts make both the headers and the ciphertexts of equal zeros differ.
    auto one = ZipAesEncryptor::create(pw("same"));
    auto two = ZipAesEncryptor::create(pw("same"));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->header().size(), 18u);
    EXPECT_FALSE(std::equal(one->header().begin(), one->header().end(), two->header().begin()));
    std::vector<std::uint8_t> a(64, 0), b(64, 0);
    ASSERT_TRUE(one->encrypt(a));
    ASSERT_TRUE(two->encrypt(b));
    EXPECT_NE(a, b);
}

TEST(ZipAes, WriterRoundTripsThroughTheReaderForEveryStrength) {
    for (auto strength : {AesStrength::Aes128, AesStrength::Aes192, AesStrength::Aes256}) {
        // Sizes around the 16-byte AES block, an empty entry and a large one. Writing in 3001-byte
        // pieces makes pieces straddle block edges. For size 0 the loop does not run, yet finish()
        // still emits header and code.
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{1025},
                                 std::size_t{200000}}) {
            SCOPED_TRACE(std::to_string(int(strength)) + " size " + std::to_string(size));
            const auto data = testing::pseudo_random_bytes(size, static_cast<std::uint32_t>(size));
            std::vector<std::uint8_t> packed;
            VectorWriter out(packed);
            auto enc = ZipAesEncryptor::create(pw("round trip"), strength);
            ASSERT_TRUE(enc);
            ZipAesEncryptWriter w(out, std::move(*enc));
            for (std::size_t at = 0; at < size; at += 3001)
                ASSERT_TRUE(w.write_all(std::span(data).subspan(at, std::min<std::size_t>(3001, size - at))));
            ASSERT_TRUE(w.finish());
            // written() counts everything sent to the sink, header and code included.
            EXPECT_EQ(w.written(), packed.size());
            EXPECT_EQ(packed.size(), size + zip_aes_overhead(strength));

            auto reader = ZipAesReader::open(bytes_reader(packed, 999), pw("round trip"), strength);
            ASSERT_TRUE(reader.has_value());
            auto d = drain(**reader, 512);
            ASSERT_FALSE(d.error) << d.error->text;
            EXPECT_EQ(d.bytes, data);
            EXPECT_TRUE((*reader)->authenticated());
        }
    }
}

TEST(ZipCrypto, WriterRoundTripsThroughTheReader) {
    const auto data = testing::pseudo_random_bytes(10000, 41, true);
    std::vector<std::uint8_t> packed;
    VectorWriter out(packed);
    // Any check byte works, as long as the reader is opened with the same one.
    auto enc = ZipCryptoEncryptor::create(pw("zc"), 0x77);
    ASSERT_TRUE(enc);
    ZipCryptoWriter w(out, std::move(*enc));
    ASSERT_TRUE(w.write_all(data));
    ASSERT_TRUE(w.finish());
    // ZipCrypto adds only its 12-byte header and no trailer.
    EXPECT_EQ(packed.size(), data.size() + kZipCryptoHeaderSize);
    EXPECT_EQ(w.written(), packed.size());
    auto reader = ZipCryptoReader::open(bytes_reader(packed, 333), pw("zc"), 0x77);
    ASSERT_TRUE(reader.has_value());
    auto d = drain(**reader, 100);
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.bytes, data);
}

// Our encryptors' output, put into an archive here, must satisfy 7zz.
TEST(ZipCiphers, ArchivesFromOurEncryptorsPass7zzTest) {
    VARMO_REQUIRE_TOOL("7zz");
    const std::string password = "Interop pass";
    codec_testing::ZipBuilder zip;
    // WinZip AES extra field: ID 0x9901, a data size of 7 (version 2 bytes + "AE" 2 + strength 1 +
    // method 2), then those fields.
    auto aes_extra = [](std::uint16_t version, AesStrength s, std::uint16_t method) {
        std::vector<std::uint8_t> x;
        codec_testing::ZipBuilder::put16(x, 0x9901);
        codec_testing::ZipBuilder::put16(x, 7);
        codec_testing::ZipBuilder::put16(x, version);
        x.push_back('A');
        x.push_back('E');
        x.push_back(static_cast<std::uint8_t>(s));
        codec_testing::ZipBuilder::put16(x, method);
        return x;
    };
    std::vector<std::vector<std::uint8_t>> contents;
    // AE-2 with AES-256 over 70000 bytes, AE-1 with AES-128 over 33 bytes, and AE-2 with AES-192
    // over nothing, so 7zz checks both versions and an empty entry.
    for (auto [name, strength, version, size] :
         {std::tuple{"ae2-256.bin", AesStrength::Aes256, 2, 70000}, std::tuple{"ae1-128.bin", AesStrength::Aes128, 1, 33},
          std::tuple{"ae2-192.bin", AesStrength::Aes192, 2, 0}}) {
        const auto data = testing::pseudo_random_bytes(static_cast<std::size_t>(size), 51);
        std::vector<std::uint8_t> packed;
        VectorWriter out(packed);
        auto enc = ZipAesEncryptor::create(pw(password), strength);
        ASSERT_TRUE(enc);
        ZipAesEncryptWriter w(out, std::move(*enc));
        ASSERT_TRUE(w.write_all(data));
        ASSERT_TRUE(w.finish());
        codec_testing::ZipBuilder::Entry e;
        e.name = name;
        e.flags = kFlagEncrypted;
        e.method = kMethodAes;
        // AE-1 requires the plaintext CRC. For AE-2 the CRC field is 0 and the authentication code
        // stands in.
        e.crc32 = version == 1 ? crc32_of(data) : 0;
        e.uncompressed_size = static_cast<std::uint32_t>(data.size());
        // The data was never compressed, so the inner method in the extra field is stored.
        e.extra = aes_extra(static_cast<std::uint16_t>(version), strength, kMethodStored);
        e.data = std::move(packed);
        zip.add(std::move(e));
    }
    {
        const auto data = testing::pseudo_random_bytes(5000, 52, true);
        codec_testing::ZipBuilder::Entry e;
        e.name = "zipcrypto.txt";
        e.flags = kFlagEncrypted;
        e.method = kMethodStored;
        e.crc32 = crc32_of(data);
        e.uncompressed_size = static_cast<std::uint32_t>(data.size());
        VectorWriter out(e.data);
        // The check byte is computed from the same flags, CRC and dos_time the builder will write
        // for this entry. Otherwise 7zz would reject the password.
        auto enc = ZipCryptoEncryptor::create(pw(password), zip::zip_crypto_check_byte(e.flags, e.crc32, e.dos_time));
        ASSERT_TRUE(enc);
        ZipCryptoWriter w(out, std::move(*enc));
        ASSERT_TRUE(w.write_all(data));
        ASSERT_TRUE(w.finish());
        zip.add(std::move(e));
    }
    testing::TempDir dir;
    testing::write_file(dir / "ours.zip", zip.finish());
    // 7zz t decrypts and verifies every entry with the password. Both a zero exit and its success
    // line are required.
    const auto ok = testing::run_command("7zz t -p'" + password + "' ours.zip", dir.path());
    EXPECT_EQ(ok.exit_code, 0) << ok.output;
    EXPECT_NE(ok.output.find("Everything is Ok"), std::string::npos) << ok.output;
    // Under a wrong password 7zz must fail, which shows the entries are really encrypted under the
    // right one.
    const auto bad = testing::run_command("7zz t -pWrong ours.zip", dir.path());
    EXPECT_NE(bad.exit_code, 0) << bad.output;
}

}  // namespace
}  // namespace varmo::codecs
