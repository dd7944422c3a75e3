// Tests of the ZIP password path: archives encrypted by Info-ZIP, 7zz (AES
// of every strength and ZipCrypto) and bsdtar, the shared corpus (WinZip AES
// with LZMA and zstd, strong encryption), a ZipCrypto archive keyed by the
// EUC-KR bytes of a Hangul password (encrypted here with our own encryptor),
// damaged entries and the candidate and confirmation rules.
#include "formats/zip/zip_password.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <libdeflate.h>

#include <atomic>
#include <map>
#include <thread>

#include "codecs/zip_crypto.h"
#include "formats/zip/zip_records.h"
#include "varmo/testing/support.h"
#include "zip_test_support.h"
#include "formats/zip/zip_entry.h"

namespace varmo {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace ziptest;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Reads an entry through the password path and collects its bytes.
Result<Bytes> read_all(ZipReadContext& context, const ZipEntry& entry) {
    // The callback may run more than once, so the bytes are collected into a single buffer that
    // each run clears first.
    Bytes out;
    auto r = read_entry_with_password(context, entry, [&out](Reader& reader) -> Result<void> {
        // Each candidate password reads the entry anew, as extraction
        // rewrites its output: a candidate that passed the check byte and
        // failed on the data leaves nothing behind.
        out.clear();
        std::vector<std::uint8_t> buf(70001);
        for (;;) {
            // An I/O error is turned into an ArchiveError with from_io. A read of zero bytes ends
            // the entry and returns success.
            auto n = reader.read(buf);
            if (!n) return ArchiveError::from_io(std::move(n).error());
            if (*n == 0) return {};
            // Only the first *n bytes of the buffer are new; the rest may hold data from an
            // earlier, longer read.
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    });
    // Errors from the password path pass through unchanged, so callers can compare their kind,
    // such as WrongPassword or PasswordRequired.
    if (!r) return std::move(r).error();
    return out;
}

// The context gets the whole entry list as well as the password and source. The damaged-entry
// tests show it reading other entries to confirm a password.
ZipReadContext context_for(const Opened& z, std::optional<std::string> password) {
    return ZipReadContext(std::move(password), z.source, z.catalog.entries);
}

// The files every tool-made archive holds.
std::map<std::string, Bytes> sample_files() {
    // The set holds a compressible text, incompressible noise, a three-byte file and an empty
    // file. The empty file is the case where tools may skip encryption.
    return {
        {"text.txt", testing::pseudo_random_bytes(60000, 7, true)},
        {"noise.bin", testing::pseudo_random_bytes(20000, 8)},
        {"small.txt", Bytes{'h', 'i', '\n'}},
        {"empty.txt", Bytes{}},
    };
}

void write_samples(const fs::path& dir, const std::map<std::string, Bytes>& files) {
    for (const auto& [name, data] : files) testing::write_file(dir / name, data);
    // The empty folder adds a directory entry, which the tool-case loop skips through is_dir.
    fs::create_directories(dir / "folder");
}

// A success maps to Kind::Other, so it can never equal the WrongPassword or PasswordRequired kinds
// the tests expect.
ArchiveError::Kind kind_of(const Result<Bytes>& r) { return r ? ArchiveError::Kind::Other : r.error().kind(); }

// ---------------------------------------------------------------------------
// Archives made by real programs
// ---------------------------------------------------------------------------

struct ToolCase {
    const char* label;
    const char* tool;
    // label names the case in SCOPED_TRACE. tool is the program that have_tool must find before
    // command runs.
    const char* command;  // run in the folder of the samples, writes ../out.zip
};

TEST(ZipPassword, ToolMadeArchivesRightWrongAndMissingPassword) {
    const std::string password = "s3cret pass";
    const ToolCase cases[] = {
        {"Info-ZIP ZipCrypto", "zip", "zip -q -r -P 's3cret pass' ../out.zip ."},
        {"Info-ZIP ZipCrypto stored", "zip", "zip -q -0 -r -P 's3cret pass' ../out.zip ."},
        {"7zz ZipCrypto", "7zz", "7zz a -bd -tzip '-ps3cret pass' -mem=ZipCrypto ../out.zip . >/dev/null"},
        {"7zz AES128", "7zz", "7zz a -bd -tzip '-ps3cret pass' -mem=AES128 ../out.zip . >/dev/null"},
        {"7zz AES192", "7zz", "7zz a -bd -tzip '-ps3cret pass' -mem=AES192 ../out.zip . >/dev/null"},
        {"7zz AES256", "7zz", "7zz a -bd -tzip '-ps3cret pass' -mem=AES256 ../out.zip . >/dev/null"},
        {"7zz AES256 LZMA", "7zz",
         "7zz a -bd -tzip '-ps3cret pass' -mem=AES256 -mm=LZMA ../out.zip . >/dev/null"},
        {"7zz AES256 bzip2", "7zz",
         "7zz a -bd -tzip '-ps3cret pass' -mem=AES256 -mm=BZip2 ../out.zip . >/dev/null"},
        {"7zz ZipCrypto Deflate64", "7zz",
         "7zz a -bd -tzip '-ps3cret pass' -mem=ZipCrypto -mm=Deflate64 ../out.zip . >/dev/null"},
        {"7zz AES256 PPMd", "7zz",
         "7zz a -bd -tzip '-ps3cret pass' -mem=AES256 -mm=PPMd ../out.zip . >/dev/null"},
        {"7zz ZipCrypto PPMd", "7zz",
         "7zz a -bd -tzip '-ps3cret pass' -mem=ZipCrypto -mm=PPMd -mx=9 ../out.zip . >/dev/null"},
        {"bsdtar AES256", "bsdtar",
         "bsdtar --format zip --options zip:encryption=aes256 --passphrase 's3cret pass' -cf ../out.zip ."},
        {"bsdtar ZipCrypto", "bsdtar",
         "bsdtar --format zip --options zip:encryption=zipcrypt --passphrase 's3cret pass' -cf ../out.zip ."},
    };
    const auto files = sample_files();
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A missing tool is recorded as a failure rather than a skip, so this matrix cannot
        // quietly pass with fewer cases.
        if (!testing::have_tool(c.tool)) {
            ADD_FAILURE() << "needs " << c.tool;
            continue;
        }
        TempDir dir;
        write_samples(dir / "in", files);
        // The command runs inside dir/in, so the archive holds relative names and lands at
        // dir/out.zip.
        auto made = testing::run_command(c.command, dir / "in");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const Opened z = open_zip(dir / "out.zip");
        std::size_t checked = 0;

        // There are three contexts on one archive: the right password, the same one with its last
        // character dropped, and none at all.
        ZipReadContext right = context_for(z, password);
        ZipReadContext wrong = context_for(z, std::string("s3cret pas"));
        ZipReadContext none = context_for(z, std::nullopt);
        for (const ZipEntry& e : z.catalog.entries) {
            if (e.is_dir) continue;
            SCOPED_TRACE(e.name);
            // This takes the base name after the last slash. With no slash, rfind gives npos, and
            // npos + 1 wraps to 0, so the whole name is kept.
            const std::string base = e.name.substr(e.name.rfind('/') + 1);
            const auto want = files.find(base);
            // Every file entry must be one of the samples, so a tool adding a stray file fails
            // here.
            ASSERT_NE(want, files.end());
            auto got = read_all(right, e);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, want->second);
            ++checked;
            // Bit 0 of the general-purpose flags marks an encrypted entry. Only such entries can
            // tell a wrong or missing password apart.
            if ((e.flags & 1) == 0) continue;  // a tool may leave an empty file unencrypted
            EXPECT_EQ(kind_of(read_all(wrong, e)), ArchiveError::Kind::WrongPassword);
            EXPECT_EQ(kind_of(read_all(none, e)), ArchiveError::Kind::PasswordRequired);
        }
        // Every sample must have been read and matched once. A folder-only archive, or a tool that
        // drops a file, gives a smaller count.
        EXPECT_EQ(checked, files.size());
        // After successful reads the context remembers the password that worked. A context whose
        // password never opened anything remembers none.
        EXPECT_EQ(right.working_password(), password);
        EXPECT_FALSE(wrong.working_password());
    }
}

// An unencrypted LZMA entry goes through the container reader with or
// without a password in the options.
TEST(ZipPassword, UnencryptedLzmaEntryIgnoresThePassword) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    const Bytes data = testing::pseudo_random_bytes(100000, 3, true);
    testing::write_file(dir / "in" / "data.txt", data);
    auto made = testing::run_command("7zz a -bd -tzip -mm=LZMA ../out.zip data.txt >/dev/null", dir / "in");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const Opened z = open_zip(dir / "out.zip");
    const ZipEntry& e = z.entry("data.txt");
    // 7zz must really have written LZMA; otherwise the container-path check below would test a
    // different method.
    ASSERT_EQ(e.method, kZipMethodLzma);
    EXPECT_EQ(choose_zip_decode_path(e), ZipDecodePath::Container);
    for (std::optional<std::string> password : {std::optional<std::string>{}, std::optional<std::string>{"pw"}}) {
        ZipReadContext context = context_for(z, password);
        auto got = read_all(context, e);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, data);
        // The entry needs no password, so none is remembered, even when "pw" was supplied.
        EXPECT_FALSE(context.working_password());
    }
}

// A wrong ZipCrypto key passes the one-byte check once in 256 tries and then
// decrypts to garbage; when the garbage names a PPMd restoration method the
// decoder refuses, that is still a wrong password, not an unsupported method.
TEST(ZipPassword, WrongZipCryptoKeyBeforeAPpmdHeaderIsAWrongPassword) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    testing::write_file(dir / "in" / "a.txt", testing::pseudo_random_bytes(5000, 41, true));
    testing::write_file(dir / "in" / "b.txt", testing::pseudo_random_bytes(6000, 42, true));
    auto made = testing::run_command("7zz a -bd -tzip -pright -mem=ZipCrypto -mm=PPMd ../out.zip a.txt b.txt >/dev/null",
                                     dir / "in");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const Opened z = open_zip(dir / "out.zip");
    const ZipEntry& a = z.entry("a.txt");
    // The entry must really be PPMd, or the search below would aim at the wrong decoder.
    ASSERT_EQ(a.method, kZipMethodPpmd);

    // The data offset is found by parsing the local header by hand. It has 30 fixed bytes, then
    // the name and extra field, whose little-endian lengths sit at offsets 26 and 28.
    const Bytes archive = testing::read_bytes(dir / "out.zip");
    const std::size_t local = a.local_header_offset;
    const std::size_t data = local + 30 + (archive[local + 26] | (archive[local + 27] << 8)) +
                             (archive[local + 28] | (archive[local + 29] << 8));
    // The reader compares the last decrypted header byte against this check byte, worked out from
    // the flags, CRC-32 and DOS time.
    const std::uint8_t check = zip::zip_crypto_check_byte(a.flags, a.crc32, a.dos_time);
    std::string wrong;
    // The loop looks for a key that passes the check byte (1 in 256) and whose decrypted byte
    // right after the second data byte has 2 in its high four bits (1 in 16). That is about 1 in
    // 4096, so 200000 tries expect around 49 hits.
    for (int i = 0; i < 200000 && wrong.empty(); ++i) {
        const std::string candidate = "wrong" + std::to_string(i);
        // A fresh copy of the encrypted header plus two data bytes is taken on each try, because
        // decrypt works in place.
        Bytes head(archive.begin() + static_cast<std::ptrdiff_t>(data),
                   archive.begin() + static_cast<std::ptrdiff_t>(data + codecs::kZipCryptoHeaderSize + 2));
        // A new cipher is keyed with each candidate's bytes, so no state carries over from the
        // last try.
        codecs::ZipCryptoCipher cipher(std::span(reinterpret_cast<const std::uint8_t*>(candidate.data()), candidate.size()));
        cipher.decrypt(head);
        if (head[codecs::kZipCryptoHeaderSize - 1] == check && (head[codecs::kZipCryptoHeaderSize + 1] >> 4) == 2)
            wrong = candidate;
    }
    ASSERT_FALSE(wrong.empty());

    ZipReadContext context = context_for(z, wrong);
    auto got = read_all(context, a);
    ASSERT_FALSE(got);
    // The decoder's refusal of the garbage header must come out as a wrong password, not
    // UnsupportedMethod.
    EXPECT_EQ(got.error().kind(), ArchiveError::Kind::WrongPassword) << got.error().message();
    // A key that passed only the check byte and then failed must not be remembered.
    EXPECT_FALSE(context.working_password());

    ZipReadContext right = context_for(z, std::string("right"));
    auto ok = read_all(right, a);
    ASSERT_TRUE(ok) << ok.error().message();
    // The right password still decodes a.txt to its generated content, which proves the archive
    // itself is sound.
    EXPECT_EQ(*ok, testing::pseudo_random_bytes(5000, 41, true));
}

// ---------------------------------------------------------------------------
// The shared corpus
// ---------------------------------------------------------------------------

TEST(ZipPassword, SharedCorpus) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    struct Case {
        const char* file;
        const char* password;
        const char* wrong;
        std::vector<std::pair<const char*, std::uint32_t>> entries;  // name, CRC-32
    };
    // Each case has a wrong password beside the right one; for the traditional archive it is the
    // right one minus its last character. Entries are checked by CRC-32 because the fixture
    // contents are not regenerated here.
    const Case cases[] = {
        {"test_read_format_zip_traditional_encryption_data.zip", "12345678", "1234567",
         {{"bar.txt", 0xA4D8FD47}, {"foo.txt", 0xB493C7EB}}},
        {"test_read_format_zip_winzip_aes128.zip", "password", "not_the_password", {{"README", 0x864D90BB}}},
        {"test_read_format_zip_winzip_aes256.zip", "password", "not_the_password", {{"README", 0x864D90BB}}},
        {"test_read_format_zip_winzip_aes256_stored.zip", "password", "not_the_password", {{"README", 0x864D90BB}}},
        {"test_read_format_zip_winzip_aes256_large_lzma.zip", "password", "not_the_password",
         {{"Makefile", 0x86A7E7C3}, {"NEWS", 0xB2F13B5E}, {"README", 0x864D90BB}, {"config.h", 0xF4D29B4D}}},
        {"test_read_format_zip_winzip_aes256_large_zstd.zip", "password", "not_the_password",
         {{"Makefile", 0x86A7E7C3}, {"NEWS", 0xB2F13B5E}, {"README", 0x864D90BB}, {"config.h", 0xF4D29B4D}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Opened z = open_zip(fixtures / "zip" / c.file);
        ZipReadContext right = context_for(z, std::string(c.password));
        ZipReadContext wrong = context_for(z, std::string(c.wrong));
        ZipReadContext none = context_for(z, std::nullopt);
        for (const auto& [name, crc] : c.entries) {
            SCOPED_TRACE(name);
            const ZipEntry& e = z.entry(name);
            auto got = read_all(right, e);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(crc_of(*got), crc);
            // The decoded length must also match the declared uncompressed size, which the CRC
            // alone would not prove.
            EXPECT_EQ(got->size(), e.uncompressed_size);
            EXPECT_EQ(kind_of(read_all(wrong, e)), ArchiveError::Kind::WrongPassword);
            EXPECT_EQ(kind_of(read_all(none, e)), ArchiveError::Kind::PasswordRequired);
        }
    }
}

TEST(ZipPassword, SharedCorpusMethodsAndStrongEncryption) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    {
        const Opened z = open_zip(fixtures / "zip" / "test_read_format_zip_lzma.zipx");
        ZipReadContext context = context_for(z, std::nullopt);
        // This unencrypted LZMA .zipx entry must read with no password at all.
        auto got = read_all(context, z.entry("vimrc"));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(crc_of(*got), 0xBA8E3BAAu);
    }
    {
        // PPMd variant I from another encoder than 7zz.
        const Opened z = open_zip(fixtures / "zip" / "test_read_format_zip_ppmd8.zipx");
        // A password is supplied for an unencrypted PPMd entry. Reading must ignore it and must
        // not remember it.
        ZipReadContext context = context_for(z, std::string("ignored"));
        auto got = read_all(context, z.entry("vimrc"));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->size(), 912u);
        EXPECT_EQ(crc_of(*got), 0xBA8E3BAAu);
        EXPECT_FALSE(context.working_password());
    }
    {
        const Opened z = open_zip(fixtures / "zip" / "test_read_format_zip_encryption_partially.zip");
        ZipReadContext context = context_for(z, std::string("12345678"));
        auto plain = read_all(context, z.entry("bar.txt"));
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_EQ(crc_of(*plain), 0xA1992AE8u);
        // foo.txt uses strong encryption, which the reader reports as UnsupportedMethod, not as a
        // password problem.
        auto strong = read_all(context, z.entry("foo.txt"));
        ASSERT_FALSE(strong);
        EXPECT_EQ(strong.error().kind(), ArchiveError::Kind::UnsupportedMethod) << strong.error().message();
        // Neither read may leave the supplied password remembered.
        EXPECT_FALSE(context.working_password());
    }
}

// ---------------------------------------------------------------------------
// Candidates and the EUC-KR password
// ---------------------------------------------------------------------------

const std::string kHangulPassword = "\xEC\x95\x94\xED\x98\xB8";  // U+C554 U+D638
// These are the bytes expected as the second candidate for kHangulPassword. build_zipcrypto_zip
// below keys a whole archive with them.
const std::string kHangulPasswordEucKr = "\xBE\xCF\xC8\xA3";

TEST(ZipPassword, Candidates) {
    // An ASCII password gives just itself, and an empty password gives one empty candidate, not an
    // empty list.
    EXPECT_EQ(zip_password_candidates("plain ascii"), std::vector<std::string>{"plain ascii"});
    EXPECT_EQ(zip_password_candidates(""), std::vector<std::string>{""});
    // The original bytes come first and the EUC-KR form second, so a password that works as typed
    // is tried first.
    EXPECT_EQ(zip_password_candidates(kHangulPassword),
              (std::vector<std::string>{kHangulPassword, kHangulPasswordEucKr}));
    // A character EUC-KR cannot encode drops the second candidate.
    EXPECT_EQ(zip_password_candidates(kHangulPassword + "\xF0\x9F\x98\x80").size(), 1u);
    // This two-byte character has no EUC-KR form, so only the original candidate remains.
    EXPECT_EQ(zip_password_candidates("\xC4\x82").size(), 1u);  // U+0102
}

// A ZIP of stored ZipCrypto entries encrypted here with `key` (any bytes).
Bytes build_zipcrypto_zip(const std::vector<std::pair<std::string, Bytes>>& items, std::string_view key) {
    // The time and date are fixed, and the same time feeds the check byte. The local and central
    // records must then agree with what the encryptor was given.
    constexpr std::uint16_t kDosTime = 0x6000;
    constexpr std::uint16_t kDosDate = 0x5A21;
    Bytes out;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> packed_sizes;
    const std::span<const std::uint8_t> key_bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    for (const auto& [name, data] : items) {
        const std::uint32_t crc = crc_of(data);
        // The check byte comes from flags 1 (encrypted), the data's CRC-32 and kDosTime, as the
        // reader works it out from the parsed entry.
        auto enc = codecs::ZipCryptoEncryptor::create(key_bytes, zip::zip_crypto_check_byte(1, crc, kDosTime));
        EXPECT_TRUE(enc);
        // The stored packed data is the encryption header followed by the encrypted body. Its
        // length is the compressed size written in both records.
        Bytes packed(enc->header().begin(), enc->header().end());
        Bytes body = data;
        enc->encrypt(body);
        packed.insert(packed.end(), body.begin(), body.end());
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        packed_sizes.push_back(static_cast<std::uint32_t>(packed.size()));
        // The local header holds, in order: signature, version needed 20, flags 1 (encrypted),
        // method 0 (stored), time, date, CRC-32, compressed and uncompressed size, and name and
        // extra lengths. The name and packed data follow.
        put32(out, 0x04034B50);
        put16(out, 20);
        put16(out, 1);
        put16(out, 0);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(packed.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), packed.begin(), packed.end());
    }
    // The central directory starts here; this offset and its size go into the end record.
    const std::size_t cd = out.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [name, data] = items[i];
        // The central record holds: signature, version made by, version needed, flags, method,
        // time, date, CRC-32, both sizes, then name, extra and comment lengths, disk number,
        // internal and external attributes, and the local header offset, followed by the name.
        put32(out, 0x02014B50);
        put16(out, 0x031E);
        put16(out, 20);
        put16(out, 1);
        put16(out, 0);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc_of(data));
        put32(out, packed_sizes[i]);
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0x81A40000);
        // This points back at the offset where the matching local header was written in the first
        // loop.
        put32(out, offsets[i]);
        out.insert(out.end(), name.begin(), name.end());
    }
    const std::size_t cd_size = out.size() - cd;
    // The end record holds the signature, two zero disk numbers, the entry count on this disk and
    // in total, the directory size and offset, and an empty comment.
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(cd_size));
    put32(out, static_cast<std::uint32_t>(cd));
    put16(out, 0);
    return out;
}

// An empty ZipCrypto entry has only its check byte to vouch for a key, and
// about one wrong key in 256 passes it: such a key is neither taken nor
// remembered while another encrypted entry can refute it.
TEST(ZipPassword, AWrongKeyPassingAnEmptyEntrysCheckByteIsRefused) {
    // A missing zip skips this test, unlike the tool matrix, which records a failure.
    if (!testing::have_tool("zip")) GTEST_SKIP() << "needs zip";
    TempDir dir;
    testing::write_file(dir / "in" / "empty.txt", Bytes{});
    testing::write_file(dir / "in" / "small.txt", Bytes{'h', 'i', '\n'});
    auto made = testing::run_command("zip -q -P s3cret ../out.zip empty.txt small.txt", dir / "in");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const Opened z = open_zip(dir / "out.zip");
    const ZipEntry& empty = z.entry("empty.txt");
    ASSERT_NE(empty.flags & 1, 0);
    // A context given only the empty entry has no other encrypted entry to refute a key with.
    const std::vector<ZipEntry> alone{empty};

    int passed = 0;
    // At 1 in 256, the 4096 tries expect about 16 keys that pass; the loop stops after 3.
    for (int i = 0; i < 4096 && passed < 3; ++i) {
        const std::string key = "wrong-" + std::to_string(i);
        // Alone, the empty entry cannot tell such a key from the right one.
        ZipReadContext only(key, z.source, alone);
        // A key the empty entry's check byte rejects says nothing here, so it is skipped.
        if (!read_all(only, empty)) continue;
        ++passed;
        // With both entries known, small.txt can refute the key. The same read must then fail and
        // remember nothing.
        ZipReadContext both = context_for(z, key);
        EXPECT_EQ(kind_of(read_all(both, empty)), ArchiveError::Kind::WrongPassword) << key;
        EXPECT_FALSE(both.working_password()) << key;
    }
    EXPECT_GT(passed, 0);

    // The right key opens the empty entry and is remembered, even though the empty entry alone
    // could not tell it from a wrong one.
    ZipReadContext right = context_for(z, std::string("s3cret"));
    EXPECT_TRUE(read_all(right, empty));
    EXPECT_EQ(right.working_password(), std::string("s3cret"));
}

TEST(ZipPassword, HangulPasswordMatchesEucKrArchiveAndIsRemembered) {
    const std::vector<std::pair<std::string, Bytes>> items = {
        {"one.txt", testing::pseudo_random_bytes(3000, 1, true)},
        {"two.txt", testing::pseudo_random_bytes(5000, 2, true)},
    };
    TempDir dir;
    // The archive is keyed with the EUC-KR bytes, but opened below with the UTF-8 password. It can
    // only open through the second candidate.
    testing::write_file(dir / "k.zip", build_zipcrypto_zip(items, kHangulPasswordEucKr));
    const Opened z = open_zip(dir / "k.zip");

    ZipReadContext context = context_for(z, kHangulPassword);
    for (const auto& [name, data] : items) {
        SCOPED_TRACE(name);
        auto got = read_all(context, z.entry(name));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, data);
        // From the first entry on, the remembered password is the EUC-KR candidate, not the
        // password as given.
        EXPECT_EQ(context.working_password(), kHangulPasswordEucKr);
    }

    // Once remembered, the working password is the only one tried: a context
    // whose remembered value is wrong fails even though its password is right.
    ZipReadContext stale = context_for(z, kHangulPassword);
    // (The entry's salt is random, so about one wrong key in 256 passes the
    // one-byte check and fails on the CRC instead.)
    stale.set_working_password("other");
    // The read must fail even though the context's own password is right, which shows the
    // remembered value takes precedence.
    const auto stale_kind = kind_of(read_all(stale, z.entry("two.txt")));
    EXPECT_TRUE(stale_kind == ArchiveError::Kind::WrongPassword || stale_kind == ArchiveError::Kind::Checksum)
        << static_cast<int>(stale_kind);

    // The UTF-8 bytes alone do not open it.
    ZipReadContext no_hangul = context_for(z, std::string(kHangulPassword) + "\xF0\x9F\x98\x80");
    // The extra character has no EUC-KR form, so only the UTF-8 bytes are tried, and they do not
    // match the key.
    EXPECT_EQ(kind_of(read_all(no_hangul, z.entry("one.txt"))), ArchiveError::Kind::WrongPassword);
}

// ---------------------------------------------------------------------------
// Damaged entries and the ZipCrypto confirmation
// ---------------------------------------------------------------------------

// Flips one byte in the middle of the named entry's data (past any cipher
// header) and returns the archive re-read from `path`.
Opened damage_entry(const fs::path& original, const fs::path& path, std::string_view name) {
    const Opened z = open_zip(original);
    const ZipEntry& e = z.entry(name);
    // read_local_header gives the offset of the entry's data, past the local header's name and
    // extra field.
    auto data_offset = read_local_header(z.source, e);
    EXPECT_TRUE(data_offset);
    Bytes file = testing::read_bytes(original);
    // XOR with 0x20 flips one bit halfway into the entry's compressed data. at() throws if the
    // offset falls outside the file.
    file.at(static_cast<std::size_t>(*data_offset + e.compressed_size / 2)) ^= 0x20;
    testing::write_file(path, file);
    return open_zip(path);
}

TEST(ZipPassword, DamagedZipCryptoEntryIsConfirmedOnAnother) {
    VARMO_REQUIRE_TOOL("zip");
    // "-0" stores and "-6" deflates, so the damage reaches both a raw and a compressed decoder.
    for (const char* level : {"-0", "-6"}) {
        SCOPED_TRACE(level);
        TempDir dir;
        testing::write_file(dir / "in" / "a.txt", testing::pseudo_random_bytes(4000, 11, true));
        testing::write_file(dir / "in" / "b.txt", testing::pseudo_random_bytes(9000, 12, true));
        testing::write_file(dir / "in" / "c.txt", Bytes{});  // empty: never a witness
        auto made = testing::run_command(std::string("zip -q ") + level + " -P pw ../two.zip a.txt b.txt c.txt",
                                         dir / "in");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        // one.zip lacks a.txt. It holds b.txt, which is damaged below, and the empty c.txt, which
        // cannot confirm anything.
        made = testing::run_command(std::string("zip -q ") + level + " -P pw ../one.zip b.txt c.txt", dir / "in");
        ASSERT_EQ(made.exit_code, 0) << made.output;

        // Two files, one damaged: the other confirms the password.
        const Opened two = damage_entry(dir / "two.zip", dir / "two-bad.zip", "b.txt");
        ZipReadContext context = context_for(two, std::string("pw"));
        // The damaged b.txt fails, but a.txt in the same archive confirms pw. The error is damage,
        // and the password is still remembered.
        auto got = read_all(context, two.entry("b.txt"));
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(ArchiveError::Kind::Corrupt) || got.error().is(ArchiveError::Kind::Checksum))
            << got.error().message();
        EXPECT_EQ(context.working_password(), "pw");
        auto good = read_all(context, two.entry("a.txt"));
        // The confirmed password then opens the undamaged a.txt.
        EXPECT_TRUE(good) << good.error().message();

        // A single non-empty file: its check byte passed, nothing can
        // confirm the password, so it may be wrong or the data damaged.
        const Opened one = damage_entry(dir / "one.zip", dir / "one-bad.zip", "b.txt");
        ZipReadContext alone = context_for(one, std::string("pw"));
        auto lone = read_all(alone, one.entry("b.txt"));
        ASSERT_FALSE(lone);
        // With no other entry to confirm it, the failure is reported as a wrong password with a
        // message naming both possibilities.
        EXPECT_EQ(lone.error().kind(), ArchiveError::Kind::WrongPassword);
        EXPECT_EQ(lone.error().message(), "wrong password, or the data is damaged");
        EXPECT_FALSE(alone.working_password());

        // A wrong password fails the check bytes: that is proven wrong.
        ZipReadContext wrong = context_for(two, std::string("nope"));
        auto refused = read_all(wrong, two.entry("a.txt"));
        ASSERT_FALSE(refused);
        // A check-byte mismatch is proof, so the message drops the mention of damage.
        EXPECT_EQ(refused.error().message(), "wrong password");
    }
}

// The AES verifier lets 1 wrong password in 65536 through, so damaged data
// proves nothing by itself: damage once another entry decodes whole with the
// password, else both possibilities; a verifier mismatch is a wrong password.
TEST(ZipPassword, DamagedAesEntryIsDamageOnlyWhenAnotherEntryProvesThePassword) {
    VARMO_REQUIRE_TOOL("7zz");
    // Copy keeps the flipped byte raw, while Deflate makes the damaged stream fail inside the
    // decoder.
    for (const char* method : {"-mm=Copy", "-mm=Deflate"}) {
        SCOPED_TRACE(method);
        TempDir dir;
        testing::write_file(dir / "in" / "a.txt", testing::pseudo_random_bytes(20000, 21, true));
        testing::write_file(dir / "in" / "b.txt", testing::pseudo_random_bytes(3000, 22, true));
        for (const char* set : {"one a.txt", "two a.txt b.txt"}) {
            // The first three characters name the archive, and set + 4 skips the name and its
            // space. For example, "two a.txt b.txt" writes two.zip holding a.txt and b.txt.
            const std::string name(set, 3);
            auto made = testing::run_command(fmt::format("7zz a -bd -tzip -ppw -mem=AES256 {} ../{}.zip {} >/dev/null",
                                                         method, name, set + 4),
                                             dir / "in");
            ASSERT_EQ(made.exit_code, 0) << made.output;
        }
        const Opened two = damage_entry(dir / "two.zip", dir / "two-bad.zip", "a.txt");
        ZipReadContext context = context_for(two, std::string("pw"));
        auto got = read_all(context, two.entry("a.txt"));
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(ArchiveError::Kind::Corrupt) || got.error().is(ArchiveError::Kind::Checksum))
            << got.error().message();
        // b.txt decodes whole with pw, which proves the password, so the failure on a.txt counts
        // as damage.
        EXPECT_EQ(context.working_password(), "pw");

        const Opened one = damage_entry(dir / "one.zip", dir / "one-bad.zip", "a.txt");
        ZipReadContext alone = context_for(one, std::string("pw"));
        auto lone = read_all(alone, one.entry("a.txt"));
        ASSERT_FALSE(lone);
        EXPECT_EQ(lone.error().kind(), ArchiveError::Kind::WrongPassword);
        EXPECT_EQ(lone.error().message(), "wrong password, or the data is damaged");

        // A wrong password fails the AES verifier in all but about 1 in 65536 cases, and is
        // reported as plainly wrong.
        ZipReadContext wrong = context_for(one, std::string("nope"));
        auto refused = read_all(wrong, one.entry("a.txt"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "wrong password");
    }
}

// ---------------------------------------------------------------------------
// WinZip AES vendor version 2: no CRC-32
// ---------------------------------------------------------------------------

// Writes a 32-bit little-endian value into a file image.
void poke32(Bytes& file, std::size_t at, std::uint32_t v) {
    // The bytes are written low byte first. at() throws if any of the four lies past the end of
    // the image.
    for (int i = 0; i < 4; ++i) file.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}

// The offset of the central-directory record of `name`.
std::size_t central_record_of(const Bytes& file, std::string_view name) {
    // The scan checks every offset for a central-record signature followed by the name at offset
    // 46, where the fixed 46-byte record ends. It returns the first match.
    for (std::size_t at = 0; at + 46 + name.size() <= file.size(); ++at) {
        // 'P', 'K', 1, 2 are the bytes of the little-endian central-directory signature
        // 0x02014B50.
        if (file[at] != 'P' || file[at + 1] != 'K' || file[at + 2] != 1 || file[at + 3] != 2) continue;
        if (std::string_view(reinterpret_cast<const char*>(&file[at + 46]), name.size()) == name) return at;
    }
    ADD_FAILURE() << "no central record of " << name;
    // When nothing matches, the failure is recorded and 0 is returned, so the caller then writes
    // at the start of the file.
    return 0;
}

// An AE-2 entry has only its decoder's end and its local header to check
// the declared size against: a size changed in the central directory alone
// disagrees with the local header; one changed in both no longer meets the
// end of the data, smaller or larger. (Our own writer's AE-2 entries are
// checked end to end by the command-line tests.)
TEST(ZipPassword, Ae2EntryMustEndAtItsDeclaredSizeAndAgreeWithItsLocalHeader) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    // This length appears again in the expected "31725 of 40000 bytes" message.
    const Bytes text = testing::pseudo_random_bytes(31725, 31, true);
    testing::write_file(dir / "in" / "a.txt", text);
    const std::vector<std::pair<std::string, std::string>> makers{
        {"deflate", "7zz a -bd -tzip -ppw -mem=AES256 ../deflate.zip a.txt >/dev/null"},
        {"copy", "7zz a -bd -tzip -ppw -mem=AES256 -mm=Copy ../copy.zip a.txt >/dev/null"},
    };
    for (const auto& [maker, command] : makers) {
        SCOPED_TRACE(maker);
        auto made = testing::run_command(command, dir / "in");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const fs::path original = dir / (maker + ".zip");
        const Opened z = open_zip(original);
        const ZipEntry& e = z.entry("a.txt");
        // The entry must carry AES data, or the size checks below would go through another path.
        ASSERT_TRUE(e.aes);
        ZipReadContext context = context_for(z, std::string("pw"));
        auto whole = read_all(context, e);
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_EQ(*whole, text);

        struct Case {
            const char* what;
            std::uint32_t size;
            bool local_too;
            const char* text;
        };
        for (const Case& c : {Case{"central only", 128, false,
                                   "a.txt: the local header and the central directory give different sizes"},
                              Case{"both smaller", 128, true, "a.txt: more data than the declared size"},
                              Case{"both larger", 40000, true, "a.txt: size mismatch (31725 of 40000 bytes)"}}) {
            SCOPED_TRACE(c.what);
            Bytes file = testing::read_bytes(original);
            // Offset 24 in a central record is the uncompressed size: 4 signature bytes, six
            // 2-byte fields, the CRC-32, then the compressed size at 20.
            poke32(file, central_record_of(file, "a.txt") + 24, c.size);
            // Offset 22 in a local header is the uncompressed size: 4 signature bytes, five 2-byte
            // fields, the CRC-32, then the compressed size at 18.
            if (c.local_too) poke32(file, static_cast<std::size_t>(e.local_header_offset) + 22, c.size);
            // Each case gets its own file name. For deflate, central only gives deflate-128.zip,
            // both smaller gives deflate-129.zip, and both larger gives deflate-40001.zip.
            const fs::path bad = dir / fmt::format("{}-{}.zip", maker, c.size + (c.local_too ? 1 : 0));
            testing::write_file(bad, file);
            const Opened damaged = open_zip(bad);
            ZipReadContext ctx = context_for(damaged, std::string("pw"));
            auto got = read_all(ctx, damaged.entry("a.txt"));
            ASSERT_FALSE(got);
            // Every mismatch is Corrupt with an exact text; none is treated as a password failure.
            EXPECT_EQ(got.error().kind(), ArchiveError::Kind::Corrupt) << got.error().message();
            EXPECT_EQ(got.error().text(), c.text);
        }
    }
}

// ---------------------------------------------------------------------------
// Errors before the container reader
// ---------------------------------------------------------------------------

TEST(ZipPassword, NoPasswordFailsBeforeAnyRead) {
    ZipEntry e;
    e.name = "secret.txt";
    e.flags = 1;
    e.local_header_offset = 1u << 20;  // nothing there: any read would fail differently
    const std::vector<ZipEntry> entries{e};
    // An empty SourceReader has no data. The password check must come first, or the read would
    // fail with another kind.
    ZipReadContext context(std::nullopt, SourceReader{}, entries);
    // This callback never runs; the error must arrive before any reader exists.
    auto r = read_entry_with_password(context, e, [](Reader&) -> Result<void> { return {}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ArchiveError::Kind::PasswordRequired);
}

TEST(ZipPassword, DataCutOffAndBadLocalHeader) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    testing::write_file(dir / "in" / "a.txt", testing::pseudo_random_bytes(3000, 5, true));
    auto made = testing::run_command("zip -q -P pw ../a.zip a.txt", dir / "in");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const Opened z = open_zip(dir / "a.zip");
    const ZipEntry& real = z.entry("a.txt");
    bool called = false;
    const ZipEntryCallback callback = [&called](Reader&) -> Result<void> {
        called = true;
        return {};
    };
    // The sizes are the whole archive length, which cannot fit after the header, plus two values
    // near UINT64_MAX. Added to the data offset, the near-maximum values would wrap, yet all three
    // must read as cut off.
    for (std::uint64_t size : {z.source.length(), std::uint64_t{UINT64_MAX}, UINT64_MAX - 20}) {
        ZipEntry e = real;
        e.compressed_size = size;
        // This calls the container path directly with password "pw", bypassing the candidate logic
        // of read_entry_with_password.
        auto r = read_entry_via_container_reader(z.source, e, "pw", callback);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ArchiveError::Kind::Corrupt);
        EXPECT_EQ(r.error().text(), "a.txt: data is cut off");
    }
    ZipEntry moved = real;
    // Moving the local header offset one byte misses the header's signature, which the reader
    // reports as a bad local header.
    moved.local_header_offset += 1;
    auto r = read_entry_via_container_reader(z.source, moved, "pw", callback);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "a.txt: bad local header");
    // None of the four failures may reach the callback.
    EXPECT_FALSE(called);

    // The clone copies the entry with its raw name as name, its local header moved to offset 0,
    // and the same compressed size and flags. The second value is the data offset.
    auto cloned = clone_entry_with_data_offset(z.source, real);
    ASSERT_TRUE(cloned);
    EXPECT_EQ(cloned->first.name, real.raw_name);
    EXPECT_EQ(cloned->first.local_header_offset, 0u);
    EXPECT_EQ(cloned->first.compressed_size, real.compressed_size);
    EXPECT_EQ(cloned->first.flags, real.flags);
    const Bytes file = testing::read_bytes(dir / "a.zip");
    const std::size_t lho = static_cast<std::size_t>(real.local_header_offset);
    const std::size_t name_len = file.at(lho + 26) | (file.at(lho + 27) << 8);
    const std::size_t extra_len = file.at(lho + 28) | (file.at(lho + 29) << 8);
    // The data offset must equal 30 fixed bytes plus the name and extra lengths, counted from the
    // local header.
    EXPECT_EQ(cloned->second, lho + 30 + name_len + extra_len);
}

TEST(ZipPassword, ContainerErrorMapping) {
    using K = ZipContainerError::Kind;
    // The helper builds a container error with a kind, optional text and a compression method
    // number.
    auto make = [](K kind, std::string text = {}, std::uint16_t method = 0) {
        ZipContainerError e;
        e.kind = kind;
        e.text = std::move(text);
        e.method = method;
        return e;
    };
    ZipContainerError io = make(K::Io);
    io.io = IoError::make(IoErrorKind::PermissionDenied, "denied");
    // An Io container error keeps its IoError, so the "denied" text reaches the ArchiveError.
    const ArchiveError from_io = container_error_to_archive_error(io);
    EXPECT_EQ(from_io.kind(), ArchiveError::Kind::Io);
    EXPECT_EQ(from_io.io_error().text, "denied");
    // Only this exact Unsupported text becomes PasswordRequired; any other Unsupported text
    // becomes an unsupported method carrying that text.
    EXPECT_EQ(container_error_to_archive_error(make(K::Unsupported, "Password required to decrypt file")).kind(),
              ArchiveError::Kind::PasswordRequired);
    EXPECT_EQ(container_error_to_archive_error(make(K::Unsupported, "other")),
              ArchiveError::unsupported_method("other"));
    // FileNotFound becomes not_found with an empty name.
    EXPECT_EQ(container_error_to_archive_error(make(K::FileNotFound)), ArchiveError::not_found(""));
    EXPECT_EQ(container_error_to_archive_error(make(K::InvalidPassword)).kind(), ArchiveError::Kind::WrongPassword);
    // InvalidArchive text is prefixed with "invalid Zip archive: " and reported as corrupt.
    EXPECT_EQ(container_error_to_archive_error(make(K::InvalidArchive, "bad")),
              ArchiveError::corrupt("invalid Zip archive: bad"));
    // An unsupported compression method is reported as damage, with the method number appended.
    EXPECT_EQ(container_error_to_archive_error(make(K::UnsupportedCompressionMethod, {}, 14)).message(),
              "the archive is damaged: compression method not supported: 14");
}

// ---------------------------------------------------------------------------
// Many workers, one context
// ---------------------------------------------------------------------------

TEST(ZipPassword, WorkersShareOneContext) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    const Opened z = open_zip(fixtures / "zip" / "test_read_format_zip_winzip_aes256_large_zstd.zip");
    // One context is shared by four threads, each reading every entry, so the remembered password
    // is read and set concurrently.
    ZipReadContext context = context_for(z, std::string("password"));
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (const ZipEntry& e : z.catalog.entries) {
                auto got = read_all(context, e);
                // A read counts only if it succeeds and yields exactly the declared uncompressed
                // size.
                if (got && got->size() == e.uncompressed_size) good.fetch_add(1);
            }
        });
    }
    for (auto& w : workers) w.join();
    // No read in any thread may fail, so the count must be 4 times the number of entries.
    EXPECT_EQ(good.load(), 4 * static_cast<int>(z.catalog.entries.size()));
    // After the concurrent reads, the remembered password is still the right one.
    EXPECT_EQ(context.working_password(), "password");
}

}  // namespace
}  // namespace varmo
