// Damaged RAR archives whose damage must never pass or be misnamed: data
// under a password the archive's check value proved, data under RAR 3/4 AES
// (which no check can prove), passwords no other entry proves, what failed
// before a wrong password, a wanted entry after a failed one of a solid
// stream, header flags that are damage by themselves, RAR 1.5-2.x archives
// cut anywhere, stored link targets, a test that goes on after a failed
// entry, the report of a walk that ends in a damaged header, and hard links
// without a file to copy.
// Each is run by the test and by every way of extracting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "formats/rar/rar_branch.h"
#include "formats/rar/rar_extract.h"
#include "formats/rar/rar_sample_archives.h"
#include "formats/rar/rar_test_writer.h"
#include "varmo/catalog.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using namespace rartest;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---- Running ---------------------------------------------------------------------

// How an extraction is made to take each way: threads 1 into an empty
// folder is the one library walk (or entry by entry when encrypted), a
// folder that holds something is entry by entry, more threads are workers
// where the archive allows them.
struct Way {
    const char* label;
    unsigned threads;
    bool occupied;
};
constexpr Way kEveryWay[] = {{"one walk", 1, false}, {"entry by entry", 1, true}, {"2 threads", 2, false},
                             {"8 threads", 8, false}};

struct Outcome {
    Result<ExtractReport> result = ArchiveError::other("not run");
    std::optional<ExtractReport> stopped;  // what was done when it ended in an error
    std::map<std::string, std::string> files;
};

Outcome extract_way(const fs::path& archive, const fs::path& dest, const Way& way,
                    std::optional<std::string> password = {}) {
    Outcome out;
    auto detected = detect_archive(archive);
    if (!detected) {
        out.result = std::move(detected).error();
        return out;
    }
    ExtractOptions options;
    options.destination = dest;
    options.copy_zone_identifier = false;
    options.threads = way.threads;
    options.password = std::move(password);
    options.on_stopped = [&out](ExtractReport report) { out.stopped = std::move(report); };
    if (way.occupied) write_file(dest / "keep.txt", "kept");
    out.result = extract_opened_archive(*detected, options, std::make_shared<ProgressContext>());
    if (fs::exists(dest))
        for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file() && it->path().filename() != "keep.txt")
                out.files[fs::relative(it->path(), dest).generic_string()] = read_file(it->path());
    return out;
}

Result<TestReport> test_path(const fs::path& p, std::optional<std::string> password = {}) {
    auto detected = detect_archive(p);
    if (!detected) return std::move(detected).error();
    return test_archive(*detected, OpenOptions{std::move(password), {}}, std::make_shared<ProgressContext>());
}

// A test and, when it ends in an error, the report of what it found before.
struct Tested {
    Result<TestReport> result = ArchiveError::other("not run");
    std::optional<TestReport> stopped;
};

Tested test_stopping(const fs::path& p, std::optional<std::string> password = {}) {
    Tested out;
    auto detected = detect_archive(p);
    if (!detected) {
        out.result = std::move(detected).error();
        return out;
    }
    OpenOptions options{std::move(password), {}};
    options.on_test_stopped = [&out](const TestReport& report) { out.stopped = report; };
    out.result = test_archive(*detected, options, std::make_shared<ProgressContext>());
    return out;
}

std::string issues_text(const std::vector<Issue>& issues) {
    std::string out;
    for (const Issue& i : issues) out += fmt::format("[{}] {}: {}\n", i.code, i.path, i.message);
    return out;
}

// ---- Where the data lies ---------------------------------------------------------

std::uint64_t read_vint(const std::string& b, std::size_t& at) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; at < b.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(b[at++]);
        v |= std::uint64_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80)) break;
    }
    return v;
}

std::size_t le16_at(const std::string& b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<std::size_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}

struct Block {
    std::size_t start = 0, data = 0, data_size = 0;
};

// The blocks of an archive with plain headers (RAR 5 or RAR 1.5-4.x), each
// with where its header starts and where its data lies.
std::vector<Block> blocks_of(const std::string& b) {
    std::vector<Block> out;
    if (b.rfind(kSig5, 0) == 0) {
        std::size_t at = kSig5.size();
        while (at + 5 < b.size()) {
            Block k;
            k.start = at;
            std::size_t p = at + 4;
            const std::uint64_t size = read_vint(b, p);
            const std::size_t end = p + static_cast<std::size_t>(size);
            read_vint(b, p);  // type
            const std::uint64_t flags = read_vint(b, p);
            if (flags & 1) read_vint(b, p);
            if (flags & 2) k.data_size = static_cast<std::size_t>(read_vint(b, p));
            k.data = end;
            out.push_back(k);
            at = end + k.data_size;
        }
    } else {
        std::size_t at = kSig4.size();
        while (at + 7 <= b.size()) {
            Block k;
            k.start = at;
            const std::size_t size = le16_at(b, at + 5);
            const auto type = static_cast<unsigned char>(b[at + 2]);
            if ((le16_at(b, at + 3) & 0x8000) || type == 0x74)
                k.data_size = le16_at(b, at + 7) | (le16_at(b, at + 9) << 16);
            k.data = at + size;
            out.push_back(k);
            at = k.data + k.data_size;
        }
    }
    return out;
}

// The data of the n-th file header (0x74 or RAR 5 type 2), counting from 0.
Block file_block(const std::string& b, std::size_t n) {
    std::size_t seen = 0;
    for (const Block& k : blocks_of(b)) {
        std::size_t p = k.start + 4;
        const bool rar5 = b.rfind(kSig5, 0) == 0;
        bool file = false;
        if (rar5) {
            read_vint(b, p);
            file = read_vint(b, p) == 2;
        } else {
            file = static_cast<unsigned char>(b[k.start + 2]) == 0x74;
        }
        if (file && seen++ == n) return k;
    }
    ADD_FAILURE() << "no file block " << n;
    return {};
}

std::string flipped(std::string bytes, std::size_t at) {
    bytes.at(at) = static_cast<char>(bytes[at] ^ 0x5A);
    return bytes;
}

// The n-th RAR 4 file header with the flag bits of `mask` set to `value`,
// its header CRC made to match again.
std::string with_rar4_flags(std::string bytes, std::size_t n, std::uint16_t mask, std::uint16_t value) {
    const Block k = file_block(bytes, n);
    const auto flags = static_cast<std::uint16_t>((le16_at(bytes, k.start + 3) & ~mask) | value);
    bytes[k.start + 3] = static_cast<char>(flags & 0xFF);
    bytes[k.start + 4] = static_cast<char>(flags >> 8);
    const std::size_t size = le16_at(bytes, k.start + 5);
    std::string crc;
    le(crc, crc_of(bytes.substr(k.start + 2, size - 2)) & 0xFFFF, 2);
    bytes.replace(k.start, 2, crc);
    return bytes;
}

// The n-th RAR 5 file header with a byte of its password check value
// changed (so the check no longer passes its own checksum and cannot be
// used), its header CRC made to match again.
std::string with_unusable_check5(std::string bytes, std::size_t n) {
    const Block k = file_block(bytes, n);
    std::size_t p = k.start + 4;
    read_vint(bytes, p);  // header size
    read_vint(bytes, p);  // type
    const std::uint64_t flags = read_vint(bytes, p);
    const std::size_t extra = (flags & 1) ? static_cast<std::size_t>(read_vint(bytes, p)) : 0;
    std::size_t at = k.data - extra;
    while (at < k.data) {
        const std::size_t size = static_cast<std::size_t>(read_vint(bytes, at));
        std::size_t r = at;
        if (read_vint(bytes, r) == 1) {  // the encryption record
            read_vint(bytes, r);         // version
            read_vint(bytes, r);         // flags
            bytes = flipped(bytes, r + 1 + 16 + 16);  // after the rounds, the salt and the IV
            std::string crc;
            le(crc, crc_of(bytes.substr(k.start + 4, k.data - k.start - 4)), 4);
            bytes.replace(k.start, 4, crc);
            return bytes;
        }
        at += size;
    }
    ADD_FAILURE() << "no encryption record in file header " << n;
    return bytes;
}

// ---- A password the check value proved ---------------------------------------------

// RAR 5 proves a password by its check value before any data is read: data
// that then fails is that entry's damage (an issue, the other entries
// written), in the test and by every way of extracting. A wrong password is
// still told at once, as a wrong password and nothing else.
TEST(RarDamage, DataUnderAPasswordTheCheckValueProvedIsDamage) {
    TempDir dir;
    std::map<std::string, std::string> want;
    for (bool mac : {false, true}) {
        Crypt5 c;
        c.password = "pw";
        c.mac = mac;
        std::vector<File5> files;
        for (int i = 0; i < 70; ++i) {
            const std::string name = fmt::format("f{:02}.txt", i), data = fmt::format("secret number {} of 70", i);
            files.push_back(encrypted5(name, data, c));
            if (!mac) want[name] = data;
        }
        const std::string whole = rar5(files);
        const Block damaged = file_block(whole, 5);
        const fs::path archive = dir / fmt::format("enc{}.rar", mac ? "mac" : "");
        write_file(archive, flipped(whole, damaged.data + 3));
        want.erase("f05.txt");
        SCOPED_TRACE(archive.filename().string());

        auto tested = test_path(archive, "pw");
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 69u);
        ASSERT_EQ(tested->issues.size(), 1u) << issues_text(tested->issues);
        EXPECT_EQ(tested->issues[0].path, "f05.txt");
        EXPECT_EQ(tested->issues[0].code, "checksum");
        for (const Way& way : kEveryWay) {
            SCOPED_TRACE(way.label);
            Outcome x = extract_way(archive, dir / fmt::format("out-{}-{}", mac, way.label), way, "pw");
            ASSERT_TRUE(x.result) << x.result.error().message();
            ASSERT_EQ(x.result->issues.size(), 1u) << issues_text(x.result->issues);
            EXPECT_EQ(x.result->issues[0].path, "f05.txt");
            EXPECT_EQ(x.result->issues[0].code, "checksum");
            EXPECT_EQ(x.result->files, 69u);
            if (!mac) {
                EXPECT_EQ(x.files, want);
            }
        }
        auto wrong = test_path(archive, "not it");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().code(), "wrong-password");
        EXPECT_FALSE(wrong.error().is_unproven_password());
    }
}

// The same in archives RAR wrote: a byte of a.txt's ciphertext in the solid
// one (the rest of the stream cannot be decoded past it), of b.txt's in the
// one whose d.txt has another password (proven wrong by its own check).
TEST(RarDamage, RealArchivesWithAProvenPasswordAndDamagedData) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    const std::string solid = read_file(fixtures / "rar5/test_read_format_rar5_solid_encrypted.rar");
    const std::string mixed = read_file(fixtures / "rar5/test_read_format_rar5_encrypted.rar");
    write_file(dir / "solid.rar", flipped(solid, file_block(solid, 0).data + 5));
    write_file(dir / "mixed.rar", flipped(mixed, file_block(mixed, 1).data + 5));

    // The stream cannot be decoded past a.txt: the test says which entries
    // it could not reach, as extraction does.
    auto solid_test = test_path(dir / "solid.rar", "password");
    ASSERT_TRUE(solid_test) << solid_test.error().message();
    ASSERT_EQ(solid_test->issues.size(), 4u) << issues_text(solid_test->issues);
    EXPECT_EQ(solid_test->issues[0].path, "a.txt");
    EXPECT_EQ(solid_test->issues[0].code, "checksum");
    EXPECT_EQ(solid_test->issues[3].path, "d.txt");
    EXPECT_EQ(solid_test->issues[3].message, kRarSolidUntestedText);
    auto mixed_test = test_path(dir / "mixed.rar", "password");
    ASSERT_FALSE(mixed_test);  // d.txt
    EXPECT_EQ(mixed_test.error().code(), "wrong-password");
    EXPECT_FALSE(mixed_test.error().is_unproven_password());
    for (const Way& way : kEveryWay) {
        SCOPED_TRACE(way.label);
        Outcome s = extract_way(dir / "solid.rar", dir / fmt::format("s-{}", way.label), way, "password");
        ASSERT_TRUE(s.result) << s.result.error().message();
        ASSERT_FALSE(s.result->issues.empty());
        EXPECT_EQ(s.result->issues[0].path, "a.txt");
        EXPECT_EQ(s.result->issues[0].code, "checksum");
        Outcome m = extract_way(dir / "mixed.rar", dir / fmt::format("m-{}", way.label), way, "password");
        ASSERT_FALSE(m.result);
        EXPECT_EQ(m.result.error().code(), "wrong-password");
        ASSERT_TRUE(m.stopped);
        ASSERT_EQ(m.stopped->issues.size(), 1u) << issues_text(m.stopped->issues);
        EXPECT_EQ(m.stopped->issues[0].path, "b.txt");
        EXPECT_EQ(m.stopped->issues[0].code, "checksum");
        EXPECT_EQ(m.files, (std::map<std::string, std::string>{{"a.txt", "This is from a.txt"},
                                                               {"c.txt", "This is from c.txt"}}));
    }
}

// RAR 3/4 AES has no check value: data that does not decrypt may be a wrong
// password or damage, and the message says both (still a password error).
TEST(RarDamage, Rar4AesFailuresSayBothCauses) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    const std::string plain = read_file(fixtures / "rar/test_read_format_rar4_encrypted.rar");
    const std::string solid = read_file(fixtures / "rar/test_read_format_rar4_solid_encrypted.rar");
    write_file(dir / "plain.rar", flipped(plain, file_block(plain, 1).data + 3));  // b.txt
    write_file(dir / "solid.rar", flipped(solid, file_block(solid, 0).data + 3));  // a.txt
    struct Case {
        const char* archive;
        const char* password;
    };
    for (const Case& c : {Case{"plain.rar", "password"}, Case{"solid.rar", "password"},
                          Case{"solid.rar", "wrong"}}) {
        SCOPED_TRACE(fmt::format("{} -p {}", c.archive, c.password));
        auto tested = test_path(dir / c.archive, c.password);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().code(), "wrong-password");
        EXPECT_TRUE(tested.error().is_unproven_password());
        EXPECT_EQ(tested.error().message(), "wrong password, or the data is damaged");
        for (const Way& way : kEveryWay) {
            SCOPED_TRACE(way.label);
            Outcome x = extract_way(dir / c.archive, dir / fmt::format("{}-{}-{}", c.archive, c.password, way.label),
                                    way, c.password);
            ASSERT_FALSE(x.result);
            EXPECT_TRUE(x.result.error().is_unproven_password()) << x.result.error().message();
        }
    }
}

// Without encrypted headers every encrypted entry has its own salt and may
// have its own password: b.txt decoding proves nothing for d.txt (another
// password), whether nothing can check d.txt's password (RAR 3/4) or its
// check value is unusable (RAR 5). d.txt's failure is a wrong password or
// damage, for the test and every way of extracting, which keep what came
// before it.
TEST(RarDamage, AnEntryThatDecodedProvesNoOtherEntrysPassword) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    write_file(dir / "rar4.rar", read_file(fixtures / "rar/test_read_format_rar4_encrypted.rar"));
    write_file(dir / "rar5.rar",
               with_unusable_check5(read_file(fixtures / "rar5/test_read_format_rar5_encrypted.rar"), 3));
    const std::map<std::string, std::string> before{
        {"a.txt", "This is from a.txt"}, {"b.txt", "This is from b.txt"}, {"c.txt", "This is from c.txt"}};
    for (const char* archive : {"rar4.rar", "rar5.rar"}) {
        SCOPED_TRACE(archive);
        Tested t = test_stopping(dir / archive, "password");
        ASSERT_FALSE(t.result);
        EXPECT_EQ(t.result.error().code(), "wrong-password");
        EXPECT_TRUE(t.result.error().is_unproven_password()) << t.result.error().message();
        ASSERT_TRUE(t.stopped);
        EXPECT_EQ(t.stopped->files, 3u);
        for (const Way& way : kEveryWay) {
            SCOPED_TRACE(way.label);
            Outcome x = extract_way(dir / archive, dir / fmt::format("{}-{}", archive, way.label), way, "password");
            ASSERT_FALSE(x.result);
            EXPECT_TRUE(x.result.error().is_unproven_password()) << x.result.error().message();
            EXPECT_EQ(x.files, before);
        }
    }
}

// A test that ends in a wrong password names the entries that failed before
// it, as extraction does: b.txt's damage under its proven password (RAR 5),
// a.txt's plain damage before d.txt's unproven password (RAR 4).
TEST(RarDamage, ATestEndingInAWrongPasswordNamesWhatFailedBefore) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    const std::string rar5 = read_file(fixtures / "rar5/test_read_format_rar5_encrypted.rar");
    const std::string rar4 = read_file(fixtures / "rar/test_read_format_rar4_encrypted.rar");
    write_file(dir / "rar5.rar", flipped(rar5, file_block(rar5, 1).data + 5));  // b.txt
    write_file(dir / "rar4.rar", flipped(rar4, file_block(rar4, 0).data + 5));  // a.txt
    struct Case {
        const char* archive;
        const char* failed;
        bool unproven;
    };
    for (const Case& c : {Case{"rar5.rar", "b.txt", false}, Case{"rar4.rar", "a.txt", true}}) {
        SCOPED_TRACE(c.archive);
        Tested t = test_stopping(dir / c.archive, "password");
        ASSERT_FALSE(t.result);
        EXPECT_EQ(t.result.error().code(), "wrong-password");
        EXPECT_EQ(t.result.error().is_unproven_password(), c.unproven);
        ASSERT_TRUE(t.stopped);
        ASSERT_EQ(t.stopped->issues.size(), 1u) << issues_text(t.stopped->issues);
        EXPECT_EQ(t.stopped->issues[0].path, c.failed);
        EXPECT_EQ(t.stopped->issues[0].code, "checksum");
        for (const Way& way : kEveryWay) {
            SCOPED_TRACE(way.label);
            Outcome x = extract_way(dir / c.archive, dir / fmt::format("{}-{}", c.archive, way.label), way, "password");
            ASSERT_FALSE(x.result);
            ASSERT_TRUE(x.stopped);
            EXPECT_EQ(issues_text(x.stopped->issues), issues_text(t.stopped->issues));
        }
    }
}

// ---- Solid streams -------------------------------------------------------------------

// `--only` an entry after a damaged one of a solid stream: what the whole
// run says of it (an earlier entry of the stream failed), not a checksum
// mismatch of its own; an entry before the damage still comes out whole.
TEST(RarDamage, OnlyAnEntryAfterAFailedOneOfASolidStream) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    const std::string plain = read_file(fixtures / "rar5/test_read_format_rar5_solid.rar");
    const std::string encrypted = read_file(fixtures / "rar5/test_read_format_rar5_solid_encrypted.rar");
    write_file(dir / "plain.rar", flipped(plain, file_block(plain, 1).data + 10));              // test1.bin
    write_file(dir / "encrypted.rar", flipped(encrypted, file_block(encrypted, 0).data + 5));  // a.txt
    struct Case {
        const char* archive;
        std::optional<std::string> password;
        const char* after;
        const char* before;
    };
    for (const Case& c : {Case{"plain.rar", std::nullopt, "test3.bin", "test.bin"},
                          Case{"encrypted.rar", "password", "d.txt", nullptr}}) {
        SCOPED_TRACE(c.archive);
        for (const Way& way : kEveryWay) {
            SCOPED_TRACE(way.label);
            auto only = [&](const char* name) {
                const fs::path dest = dir / fmt::format("{}-{}-{}", c.archive, name, way.label);
                if (way.occupied) write_file(dest / "keep.txt", "kept");
                auto detected = detect_archive(dir / c.archive);
                EXPECT_TRUE(detected);
                ExtractOptions options;
                options.destination = dest;
                options.copy_zone_identifier = false;
                options.threads = way.threads;
                options.password = c.password;
                options.only = std::vector<std::string>{name};
                auto result = extract_opened_archive(*detected, options, std::make_shared<ProgressContext>());
                EXPECT_TRUE(result) << result.error().message();
                return std::make_pair(result ? *result : ExtractReport{}, fs::exists(dest / name));
            };
            const auto [after, written] = only(c.after);
            ASSERT_EQ(after.issues.size(), 1u) << issues_text(after.issues);
            EXPECT_EQ(after.issues[0].path, c.after);
            EXPECT_EQ(after.issues[0].message, kRarSolidLeftText);
            EXPECT_FALSE(written);
            if (c.before) {
                const auto [report, whole] = only(c.before);
                EXPECT_TRUE(report.issues.empty()) << issues_text(report.issues);
                EXPECT_TRUE(whole);
            }
        }
    }
}

// ---- Header flags that are damage by themselves -----------------------------------

// RAR 4 file flags changed (the header CRC made to match): a file that is
// called a folder while it holds data, or an entry split before or after
// in an archive of one volume, is that entry's damage, told alike by the
// test and every way of extracting; the other entries test and come out.
TEST(RarDamage, Rar4FlagsThatAreDamageByThemselves) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    const std::string bytes = read_file(fixtures / "rar/test_read_format_rar.rar");
    struct Case {
        std::size_t file;
        std::uint16_t mask, value;
        const char* name;
        const char* message;
        std::map<std::string, std::string> written;
    };
    const char* kText = "test text document\r\n";
    const char* kFolder = "the archive is damaged: a folder entry that holds data";
    const char* kSplit = "the archive is damaged: an entry split across volumes in an archive of one volume";
    const Case cases[] = {
        {0, 0xE0, 0xE0, "test.txt", kFolder, {{"testdir/test.txt", kText}}},
        {0, 0x03, 0x01, "test.txt", kSplit, {{"testdir/test.txt", kText}}},
        {0, 0x03, 0x02, "test.txt", kSplit, {{"testdir/test.txt", kText}}},
        {2, 0x03, 0x03, "testdir/test.txt", kSplit, {{"test.txt", kText}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} flags {:#x} of {:#x}", c.name, c.value, c.mask));
        const fs::path archive = dir / fmt::format("a{}.rar", n++);
        write_file(archive, with_rar4_flags(bytes, c.file, c.mask, c.value));
        auto tested = test_path(archive);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 2u);
        ASSERT_EQ(tested->issues.size(), 1u) << issues_text(tested->issues);
        EXPECT_EQ(tested->issues[0].path, c.name);
        EXPECT_EQ(tested->issues[0].code, "corrupt");
        EXPECT_EQ(tested->issues[0].message, c.message);
        for (const Way& way : kEveryWay) {
            SCOPED_TRACE(way.label);
            Outcome x = extract_way(archive, dir / fmt::format("out{}-{}", n, way.label), way);
            ASSERT_TRUE(x.result) << x.result.error().message();
            EXPECT_EQ(issues_text(x.result->issues), issues_text(tested->issues));
            EXPECT_EQ(x.files, c.written);
        }
    }
}

// The folder entry "testdir" with its folder bits cleared (the header CRC
// made to match) is an empty file whose name is the folder this run makes
// for "testdir/test.txt": its data is sound, so the test passes it and
// every way of extracting writes it under a numbered name.
TEST(RarDamage, Rar4FolderTurnedFileOfAFolderTheRunMakesComesOutNumbered) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    const fs::path archive = dir / "a.rar";
    write_file(archive, with_rar4_flags(read_file(fixtures / "rar/test_read_format_rar.rar"), 3, 0xE0, 0));
    auto tested = test_path(archive);
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_TRUE(tested->issues.empty()) << issues_text(tested->issues);
    const char* kText = "test text document\r\n";
    const std::map<std::string, std::string> want{
        {"test.txt", kText}, {"testdir/test.txt", kText}, {"testdir (2)", ""}};
    for (const Way& way : kEveryWay) {
        SCOPED_TRACE(way.label);
        Outcome x = extract_way(archive, dir / way.label, way);
        ASSERT_TRUE(x.result) << x.result.error().message();
        EXPECT_TRUE(x.result->issues.empty()) << issues_text(x.result->issues);
        EXPECT_EQ(x.files, want);
        EXPECT_EQ(x.result->renamed, 1u);
    }
}

// ---- RAR 1.5-2.x cut anywhere ------------------------------------------------------

// RAR 1.5-2.x wrote no end-of-archive record, so the walk must see a cut
// itself: inside a block header (a few of its bytes present, or a header
// that is there in part) or inside data. No such cut lists clean, tests
// clean or extracts clean, by any way. (A cut exactly between two blocks
// leaves a whole archive of fewer entries: nothing can tell it.) Every
// header byte is a cut; data is cut at every 16th byte.
TEST(RarDamage, OldArchivesCutAtEveryHeaderByteAreNeverWhole) {
    TempDir dir;
    int n = 0;
    for (const std::string_view sample : {kRar20, kRar20TwoFiles}) {
        const std::string whole(sample);
        // Extracted too where the walk sees the fewest bytes: the first
        // bytes of a header, and the end of data.
        std::vector<std::pair<std::size_t, bool>> cuts;
        for (const Block& k : blocks_of(whole)) {
            for (std::size_t at = k.start + 1; at <= k.data && at < whole.size(); ++at)
                cuts.emplace_back(at, at <= k.start + 7);
            for (std::size_t at = k.data + 16; at < k.data + k.data_size; at += 16) cuts.emplace_back(at, false);
            if (k.data_size > 0) cuts.emplace_back(k.data + k.data_size - 1, true);
        }
        ASSERT_GT(cuts.size(), 60u);
        for (const auto& [cut, extract] : cuts) {
            SCOPED_TRACE(fmt::format("sample {} bytes, cut at {}", whole.size(), cut));
            const fs::path archive = dir / fmt::format("cut{}.rar", n++);
            write_file(archive, whole.substr(0, cut));
            if (auto listed = list_archive(archive, {})) {
                EXPECT_TRUE(listed->truncated);
            }
            auto tested = test_path(archive);
            EXPECT_TRUE(!tested || !tested->issues.empty()) << "tests clean";
            if (!extract) continue;
            for (const Way& way : {kEveryWay[0], kEveryWay[1]}) {
                SCOPED_TRACE(way.label);
                Outcome x = extract_way(archive, dir / fmt::format("out{}", n++), way);
                EXPECT_TRUE(!x.result || !x.result->issues.empty()) << "extracts clean";
            }
        }
    }
}

// ---- Stored link targets ------------------------------------------------------------

// A RAR 4 symbolic link keeps its target as data under the entry's CRC: a
// changed byte there fails the test and is an issue of the link whichever
// way extracts (which never makes the link); everything else comes out.
TEST(RarDamage, ALinkTargetStoredAsDataIsChecked) {
    TempDir dir;
    std::vector<File4> files;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 70; ++i) {
        files.push_back({fmt::format("f{:02}.txt", i), fmt::format("content {}", i)});
        want[files.back().name] = files.back().data;
    }
    File4 link{"link", "f01.txt"};
    link.host_os = 3;          // Unix
    link.attributes = 0xA1FF;  // a symbolic link, rwx for all
    files.insert(files.begin() + 3, link);
    const std::string whole = rar4(files);
    write_file(dir / "good.rar", whole);
    write_file(dir / "bad.rar", flipped(whole, file_block(whole, 3).data + 2));

    auto good = test_path(dir / "good.rar");
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_TRUE(good->issues.empty()) << issues_text(good->issues);
    auto bad = test_path(dir / "bad.rar");
    ASSERT_TRUE(bad) << bad.error().message();
    ASSERT_EQ(bad->issues.size(), 1u) << issues_text(bad->issues);
    EXPECT_EQ(bad->issues[0].path, "link");
    EXPECT_EQ(bad->issues[0].code, "checksum");
    for (const Way& way : kEveryWay) {
        SCOPED_TRACE(way.label);
        Outcome x = extract_way(dir / "bad.rar", dir / fmt::format("out-{}", way.label), way);
        ASSERT_TRUE(x.result) << x.result.error().message();
        ASSERT_EQ(x.result->issues.size(), 1u) << issues_text(x.result->issues);
        EXPECT_EQ(x.result->issues[0].path, "link");
        EXPECT_EQ(x.result->issues[0].code, "checksum");
        EXPECT_EQ(x.files, want);
        Outcome ok = extract_way(dir / "good.rar", dir / fmt::format("good-{}", way.label), way);
        ASSERT_TRUE(ok.result) << ok.result.error().message();
        EXPECT_TRUE(ok.result->issues.empty()) << issues_text(ok.result->issues);
    }
}

TEST(RarDamage, ALinkTargetOfARealArchiveIsChecked) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    const std::string bytes = read_file(fixtures / "rar/test_read_format_rar_unicode.rar");
    // The symbolic link's target, stored as its data: the fifth file header.
    const Block link = file_block(bytes, 4);
    ASSERT_EQ(bytes.substr(link.data, 6), "\xE6\xBC\xA2\xE5\xAD\x97");  // 漢字
    const std::size_t at = link.data;
    write_file(dir / "a.rar", flipped(bytes, at + 1));
    auto tested = test_path(dir / "a.rar");
    ASSERT_TRUE(tested) << tested.error().message();
    ASSERT_EQ(tested->issues.size(), 1u) << issues_text(tested->issues);
    EXPECT_EQ(tested->issues[0].code, "checksum");
    EXPECT_NE(tested->issues[0].path.find("ファイル"), std::string::npos) << tested->issues[0].path;
    for (const Way& way : {kEveryWay[0], kEveryWay[1]}) {
        SCOPED_TRACE(way.label);
        Outcome x = extract_way(dir / "a.rar", dir / fmt::format("out-{}", way.label), way);
        ASSERT_TRUE(x.result) << x.result.error().message();
        ASSERT_EQ(x.result->issues.size(), 1u) << issues_text(x.result->issues);
        EXPECT_EQ(x.result->issues[0].path, tested->issues[0].path);
        EXPECT_EQ(x.files.size(), 3u);
    }
}

// ---- The test goes on -----------------------------------------------------------------

// A damaged entry of a non-solid archive ends neither the test nor any
// way of extracting: the other six files are tested and written.
TEST(RarDamage, TestGoesOnAfterADamagedEntryAsExtractionDoes) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    std::string bytes = read_file(fixtures / "rar5/test_read_format_rar5_win32.rar");
    const Block test2 = file_block(bytes, 3);  // after testdir, test.bin, test1.bin
    for (std::size_t k = 0; k < 8; ++k) bytes[test2.data + test2.data_size / 2 + k] = '\x55';
    write_file(dir / "a.rar", bytes);
    auto tested = test_path(dir / "a.rar");
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 6u);
    ASSERT_EQ(tested->issues.size(), 1u) << issues_text(tested->issues);
    EXPECT_EQ(tested->issues[0].path, "test2.bin");
    for (const Way& way : {kEveryWay[0], kEveryWay[1]}) {
        SCOPED_TRACE(way.label);
        Outcome x = extract_way(dir / "a.rar", dir / fmt::format("out-{}", way.label), way);
        ASSERT_TRUE(x.result) << x.result.error().message();
        EXPECT_EQ(x.result->files, 6u);
        ASSERT_EQ(x.result->issues.size(), 1u) << issues_text(x.result->issues);
        EXPECT_EQ(x.result->issues[0].path, "test2.bin");
        EXPECT_EQ(x.result->issues[0].code, tested->issues[0].code);
    }
}

// ---- What was written is counted ---------------------------------------------------

// A walk that ends in a damaged header ends the extraction with that error;
// the report that comes with it counts every file written before it, by
// every way.
TEST(RarDamage, AWalkEndingInADamagedHeaderReportsWhatWasWritten) {
    TempDir dir;
    std::vector<File5> files;
    std::uint64_t bytes_before = 0;
    for (int i = 0; i < 70; ++i) {
        files.push_back({fmt::format("f{:02}.txt", i), fmt::format("content number {}", i)});
        if (i < 65) bytes_before += files.back().data.size();
    }
    const std::string whole = rar5(files);
    write_file(dir / "a.rar", flipped(whole, file_block(whole, 65).start + 9));
    for (const Way& way : kEveryWay) {
        SCOPED_TRACE(way.label);
        Outcome x = extract_way(dir / "a.rar", dir / fmt::format("out-{}", way.label), way);
        EXPECT_EQ(x.files.size(), 65u);
        std::uint64_t files_reported = 0, bytes_reported = 0;
        if (x.result) {
            EXPECT_FALSE(x.result->issues.empty());
            files_reported = x.result->files;
            bytes_reported = x.result->bytes;
        } else {
            ASSERT_TRUE(x.stopped) << x.result.error().message();
            files_reported = x.stopped->files;
            bytes_reported = x.stopped->bytes;
        }
        EXPECT_EQ(files_reported, 65u);
        EXPECT_EQ(bytes_reported, bytes_before);
    }
}

// ---- Hard links without a file to copy ----------------------------------------------

// A RAR 5 hard link to a folder, or to a name no earlier file bears: the
// test and every way of extracting say so in words, as the link's damage.
TEST(RarDamage, HardLinksToAFolderOrToNothingAreDamageInWords) {
    TempDir dir;
    std::vector<File5> files{{"dir", "", true}, {"a.txt", "alpha"}};
    File5 to_dir{"to-dir", ""};
    to_dir.extra = redirect5(4, "dir");
    File5 to_nothing{"to-nothing", ""};
    to_nothing.extra = redirect5(4, "gone.txt");
    File5 to_file{"to-file", ""};
    to_file.size_override = 5;
    to_file.extra = redirect5(4, "a.txt");
    files.push_back(to_dir);
    files.push_back(to_nothing);
    files.push_back(to_file);
    write_file(dir / "a.rar", rar5(files));
    const std::map<std::string, std::string> expected{{"to-dir", "the archive is damaged: a hard link to the folder dir"},
                                                      {"to-nothing", "the archive is damaged: a link to gone.txt, which "
                                                                     "is no earlier file of the archive"}};
    auto said = [](const std::vector<Issue>& issues) {
        std::map<std::string, std::string> out;
        for (const Issue& i : issues) {
            EXPECT_EQ(i.code, "corrupt") << i.path;
            out[i.path] = i.message;
        }
        return out;
    };
    auto tested = test_path(dir / "a.rar");
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(said(tested->issues), expected);
    for (const Way& way : {kEveryWay[0], kEveryWay[1]}) {
        SCOPED_TRACE(way.label);
        Outcome x = extract_way(dir / "a.rar", dir / fmt::format("out-{}", way.label), way);
        ASSERT_TRUE(x.result) << x.result.error().message();
        EXPECT_EQ(said(x.result->issues), expected);
        EXPECT_EQ(x.files, (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"to-file", "alpha"}}));
    }
}

// ---- Headers of a type no reader knows -----------------------------------------------

// The n-th RAR 5 file header with `patch` applied to its bytes (the header
// from its size on; `fields` is where the file's own fields begin) and its
// CRC made right again.
template <class Patch>
std::string with_file_header5(std::string bytes, std::size_t n, Patch patch) {
    const Block k = file_block(bytes, n);
    std::size_t p = k.start + 4;
    read_vint(bytes, p);  // header size
    const std::size_t type_at = p;
    read_vint(bytes, p);  // type
    const std::uint64_t flags = read_vint(bytes, p);
    if (flags & 1) read_vint(bytes, p);
    if (flags & 2) read_vint(bytes, p);
    patch(bytes, type_at, p);
    const std::uint32_t crc = crc_of(bytes.substr(k.start + 4, k.data - k.start - 4));
    for (int i = 0; i < 4; ++i) bytes[k.start + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
    return bytes;
}

std::string with_type5(std::string bytes, std::size_t n, unsigned char type) {
    return with_file_header5(std::move(bytes), n,
                             [&](std::string& b, std::size_t type_at, std::size_t) { b[type_at] = static_cast<char>(type); });
}

// A one-byte size field set to `size` (below 128).
std::string with_size5(std::string bytes, std::size_t n, unsigned char size) {
    return with_file_header5(std::move(bytes), n, [&](std::string& b, std::size_t, std::size_t fields) {
        read_vint(b, fields);  // file flags
        EXPECT_EQ(static_cast<unsigned char>(b[fields]) & 0x80, 0) << "a one-byte size";
        b[fields] = static_cast<char>(size);
    });
}

// The n-th RAR 4 file header (0x74) retyped, its CRC made right again.
std::string with_type4(std::string bytes, std::size_t n, unsigned char type) {
    const Block k = file_block(bytes, n);
    bytes[k.start + 2] = static_cast<char>(type);
    const std::uint32_t crc = crc_of(bytes.substr(k.start + 2, k.data - k.start - 2));
    bytes[k.start] = static_cast<char>(crc & 0xFF);
    bytes[k.start + 1] = static_cast<char>((crc >> 8) & 0xFF);
    return bytes;
}

constexpr unsigned char kMainType5 = 1;
constexpr unsigned char kMainType4 = 0x73;

// A header of a type no reader here knows, with a sound CRC, may be what held
// a file, and so may a second main archive header (a volume has one): the
// listing warns (and the archive is not whole), the test and every way of
// extracting give an issue, and the entries around it are read.
TEST(RarDamage, AHeaderOfAnUnknownTypeIsSaid) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    write_file(dir / "one.rar",
               with_type5(read_file(fixtures / "rar5/test_read_format_rar5_blake2.rar"), 0, 9));
    std::vector<File5> files;
    for (int i = 0; i < 70; ++i) files.push_back({fmt::format("f{:02}.txt", i), fmt::format("content {}", i)});
    write_file(dir / "many.rar", with_type5(rar5(files), 30, 0x41));
    // A file header retyped as a main header: the archive's only file, the
    // folder before seven files, one file of many, a RAR 4 file.
    write_file(dir / "one-main.rar",
               with_type5(read_file(fixtures / "rar5/test_read_format_rar5_blake2.rar"), 0, kMainType5));
    write_file(dir / "win32-main.rar",
               with_type5(read_file(fixtures / "rar5/test_read_format_rar5_win32.rar"), 0, kMainType5));
    write_file(dir / "many-main.rar", with_type5(rar5(files), 30, kMainType5));
    write_file(dir / "rar4-main.rar",
               with_type4(read_file(fixtures / "rar/test_read_format_rar_windows.rar"), 0, kMainType4));
    struct Case {
        const char* archive;
        std::size_t listed;
        std::size_t files;
        const char* said;
    };
    for (const Case& c : {Case{"one.rar", 0, 0, "a RAR header of unknown type 9 at offset 24"},
                          Case{"many.rar", 69, 69, "a RAR header of unknown type 65 at offset"},
                          Case{"one-main.rar", 0, 0, "a second RAR main archive header at offset 24, passed over"},
                          Case{"win32-main.rar", 7, 7, "a second RAR main archive header at offset"},
                          Case{"many-main.rar", 69, 69, "a second RAR main archive header at offset"},
                          Case{"rar4-main.rar", 4, 2, "a second RAR main archive header at offset 20, passed over"}}) {
        SCOPED_TRACE(c.archive);
        auto detected = detect_archive(dir / c.archive);
        ASSERT_TRUE(detected) << detected.error().message();
        auto catalog = build_catalog(*detected, OpenOptions{});
        ASSERT_TRUE(catalog) << catalog.error().message();
        EXPECT_EQ(catalog->entries.size(), c.listed);
        EXPECT_TRUE(catalog->truncated);
        ASSERT_EQ(catalog->warnings.size(), 1u);
        EXPECT_NE(catalog->warnings[0].find(c.said), std::string::npos) << catalog->warnings[0];
        auto tested = test_path(dir / c.archive);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, c.files);
        ASSERT_EQ(tested->issues.size(), 1u) << issues_text(tested->issues);
        EXPECT_EQ(tested->issues[0].path, "");
        EXPECT_NE(tested->issues[0].message.find(c.said), std::string::npos) << issues_text(tested->issues);
        for (const Way& way : kEveryWay) {
            SCOPED_TRACE(way.label);
            Outcome x = extract_way(dir / c.archive, dir / fmt::format("out-{}-{}", c.archive, way.label), way);
            ASSERT_TRUE(x.result) << x.result.error().message();
            EXPECT_EQ(x.files.size(), c.files);
            ASSERT_EQ(x.result->issues.size(), 1u) << issues_text(x.result->issues);
            EXPECT_EQ(x.result->issues[0].code, tested->issues[0].code);
            EXPECT_EQ(x.result->issues[0].message, tested->issues[0].message);
        }
    }
}

// ---- A hard link of another size than its source ----------------------------------

// The copy a hard link makes could never be what the link declares when the
// sizes differ: the test and every way of extracting say so in the same
// words, and write no copy.
TEST(RarDamage, AHardLinkOfAnotherSizeThanItsSourceIsDamageAlike) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    TempDir dir;
    // The real archive's hard link (its second file) declares 20 bytes of a
    // 13-byte file.
    write_file(dir / "real.rar", with_size5(read_file(fixtures / "rar5/test_read_format_rar5_unicode.rar"), 1, 20));
    std::vector<File5> files;
    for (int i = 0; i < 70; ++i) files.push_back({fmt::format("f{:02}.txt", i), fmt::format("content {:02}", i)});
    File5 link{"link.txt", ""};
    link.size_override = 3;
    link.extra = redirect5(4, "f07.txt");
    files.push_back(link);
    write_file(dir / "many.rar", rar5(files));
    struct Case {
        const char* archive;
        const char* link;
        const char* said;
        std::size_t written;
    };
    const std::string hard = "\xE2\x92\xBD\xE2\x93\x90\xE2\x93\xA1\xE2\x93\x93 \xE2\x93\x81\xE2\x93\x98\xE2\x93\x9D\xE2\x93\x9A.txt";
    const std::string waving = "\xF0\x9F\x91\x8B\xF0\x9F\x8C\x8E.txt";
    const std::string real_said = fmt::format("the archive is damaged: a link to {} declares 20 bytes, but {} holds 13",
                                              waving, waving);
    for (const Case& c :
         {Case{"real.rar", hard.c_str(), real_said.c_str(), 1},
          Case{"many.rar", "link.txt", "the archive is damaged: a link to f07.txt declares 3 bytes, but f07.txt holds 10",
               70}}) {
        SCOPED_TRACE(c.archive);
        auto tested = test_path(dir / c.archive);
        ASSERT_TRUE(tested) << tested.error().message();
        ASSERT_EQ(tested->issues.size(), 1u) << issues_text(tested->issues);
        EXPECT_EQ(tested->issues[0].path, c.link);
        EXPECT_EQ(tested->issues[0].code, "corrupt");
        EXPECT_EQ(tested->issues[0].message, c.said);
        for (const Way& way : kEveryWay) {
            SCOPED_TRACE(way.label);
            Outcome x = extract_way(dir / c.archive, dir / fmt::format("out-{}-{}", c.archive, way.label), way);
            ASSERT_TRUE(x.result) << x.result.error().message();
            ASSERT_EQ(x.result->issues.size(), 1u) << issues_text(x.result->issues);
            EXPECT_EQ(x.result->issues[0].path, c.link);
            EXPECT_EQ(x.result->issues[0].code, "corrupt");
            EXPECT_EQ(x.result->issues[0].message, c.said);
            EXPECT_EQ(x.files.size(), c.written);
            EXPECT_FALSE(x.files.contains(c.link));
        }
    }
}

}  // namespace
}  // namespace varmo
