// Listing and testing RAR archives: the shared corpus against its expected
// listings, and archives built here for damage, volume sets and what the
// decoder cannot read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "formats/rar/rar_branch.h"
#include "formats/rar/rar_test_writer.h"
#include "varmo/catalog.h"
#include "varmo/detect.h"
#include "varmo/extract/test_archive.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

using namespace rartest;
using testing::write_file;

// Runs detection before testing, so a file that is not recognised as an archive fails with the
// detection error and test_archive is never called. Each call gets a fresh ProgressContext, and
// the password goes in as OpenOptions' first member.
Result<TestReport> test_path(const std::filesystem::path& p, std::optional<std::string> password = {}) {
    auto detected = detect_archive(p);
    if (!detected) return std::move(detected).error();
    return test_archive(*detected, OpenOptions{password, {}}, std::make_shared<ProgressContext>());
}

// Formats a CRC as eight upper-case hex digits to match the expected files, e.g. 0x1A2B becomes
// "00001A2B"; nine bytes leave room for the terminator.
std::string hex(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// ---- The shared corpus -------------------------------------------------------

TEST(RarRead, CorpusListsAsExpected) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    const char* kArchives[] = {
        "rar/test_read_format_rar.rar", "rar/test_read_format_rar_unicode.rar", "rar/test_read_format_rar_filter.rar",
        "rar/test_rar_multivolume_single_file.part1.rar", "rar/test_read_format_rar4_encrypted.rar",
        "rar/test_read_format_rar4_solid_encrypted.rar", "rar/test_read_format_rar_windows.rar",
        "rar5/test_read_format_rar5_solid.rar", "rar5/test_read_format_rar5_multiarchive.part01.rar",
        "rar5/test_read_format_rar5_win32.rar", "rar5/test_read_format_rar5_unicode.rar",
        "rar5/test_read_format_rar5_symlink.rar", "rar5/test_read_format_rar5_encrypted.rar",
    };
    for (const char* name : kArchives) {
        SCOPED_TRACE(name);
        // Each corpus archive must list without error and with no warnings before its expected
        // listing is compared.
        auto catalog = list_archive(fixtures / name, {});
        ASSERT_TRUE(catalog) << catalog.error().message();
        EXPECT_TRUE(catalog->warnings.empty());
        // The expected listing sits in fixtures/expected under the archive's file name plus
        // ".entries.tsv". Each line holds path, type, size and CRC, separated by tabs.
        std::ifstream tsv(fixtures / "expected" / (std::filesystem::path(name).filename().string() + ".entries.tsv"));
        std::string line;
        std::size_t expected = 0;
        while (std::getline(tsv, line)) {
            // Blank lines and lines starting with '#' are skipped, so they do not count toward the
            // expected total.
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string path, type, size, crc;
            std::getline(fields, path, '\t');
            std::getline(fields, type, '\t');
            std::getline(fields, size, '\t');
            std::getline(fields, crc, '\t');
            // Expected directory paths may end in '/', but catalog paths are compared without it.
            if (!path.empty() && path.back() == '/') path.pop_back();
            ++expected;
            // Entries are matched by path, not by position, so the catalog's order does not matter
            // here; with duplicate paths only the first is checked.
            const auto found = std::find_if(catalog->entries.begin(), catalog->entries.end(),
                                            [&](const CatalogEntry& e) { return e.path == path; });
            ASSERT_NE(found, catalog->entries.end()) << path;
            const std::optional<CatalogEntry> it = *found;
            EXPECT_EQ(it->is_dir, type == "d") << path;
            EXPECT_EQ(it->encrypted, type == "f(enc)") << path;
            EXPECT_EQ(it->size, std::stoull(size)) << path;
            // CRCs are compared only for plain files with an eight-character CRC column that are
            // not encrypted. A missing catalog CRC compares as "00000000".
            if (type[0] == 'f' && crc.size() == 8 && !it->encrypted) {
                EXPECT_EQ(hex(it->crc.value_or(0)), crc) << path;
            }
        }
        // Equal counts plus one match per expected line means the catalog cannot hold entries
        // beyond those listed.
        EXPECT_EQ(catalog->entries.size(), expected);
    }
}

TEST(RarRead, CorpusTests) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    struct Case {
        const char* name;
        std::uint64_t files;
        const char* issue;  // nullptr: passes
    };
    const Case kCases[] = {
        {"rar/test_read_format_rar.rar", 3, nullptr},
        {"rar/test_read_format_rar_filter.rar", 1, nullptr},
        {"rar/test_rar_multivolume_single_file.part1.rar", 1, nullptr},
        {"rar5/test_read_format_rar5_solid.rar", 7, nullptr},
        {"rar5/test_read_format_rar5_multiarchive.part01.rar", 2, nullptr},
        {"rar5/test_read_format_rar5_win32.rar", 7, nullptr},
    };
    for (const Case& c : kCases) {
        // Each archive is tested with no password and with one it does not need; the expected
        // counts and issues are the same both ways.
        for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("x")}) {
            SCOPED_TRACE(c.name);
            auto report = test_path(fixtures / c.name, password);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(report->files, c.files);
            // A case with an issue code expects exactly one issue, carrying that code; otherwise
            // none.
            if (c.issue) {
                ASSERT_EQ(report->issues.size(), 1u);
                EXPECT_EQ(report->issues[0].code, c.issue);
            } else {
                EXPECT_TRUE(report->issues.empty());
            }
        }
    }
}

// ---- Archives built here -----------------------------------------------------

std::vector<File5> three_files() {
    // A file, a directory entry and a file inside it. The 3000 bytes of 'b' give the third entry a
    // CRC that differs from the first's.
    return {{"a.txt", "alpha alpha"}, {"dir", "", true}, {"dir/b.txt", std::string(3000, 'b')}};
}

TEST(RarRead, BuiltArchivesListAndTest) {
    testing::TempDir dir;
    write_file(dir / "five.rar", rar5(three_files()));
    // The backslash in this RAR 4 name is checked below to list as a forward slash.
    write_file(dir / "four.rar", rar4({{"a.txt", "alpha"}, {"sub\\b.txt", "beta beta"}}));
    auto five = list_archive(dir / "five.rar", {});
    ASSERT_TRUE(five) << five.error().message();
    ASSERT_EQ(five->entries.size(), 3u);
    EXPECT_EQ(five->entries[2].path, "dir/b.txt");
    // The listed CRC is the zlib CRC-32 of the stored data, as file5_header writes it.
    EXPECT_EQ(five->entries[2].crc, crc_of(std::string(3000, 'b')));
    EXPECT_EQ(five->entries[0].method, "Store");
    EXPECT_TRUE(five->entries[1].is_dir);
    // file5_header writes no CRC field for directories and sets no CRC flag, so the listing has
    // none.
    EXPECT_FALSE(five->entries[1].crc);
    EXPECT_EQ(five->entries[0].packed, 0u);
    EXPECT_FALSE(five->truncated);
    auto four = list_archive(dir / "four.rar", {});
    ASSERT_TRUE(four);
    ASSERT_EQ(four->entries.size(), 2u);
    EXPECT_EQ(four->entries[1].path, "sub/b.txt");
    for (const char* name : {"five.rar", "four.rar"}) {
        auto report = test_path(dir / name);
        ASSERT_TRUE(report) << name;
        EXPECT_TRUE(report->issues.empty()) << name;
    }
}

TEST(RarRead, DamageGivesPriorEntriesAndOneWarning) {
    testing::TempDir dir;
    // A valid start: the signature, the main header and one good entry. Every damage case follows
    // it, so a.txt must still be listed.
    const std::string head = kSig5 + main5() + file5({"a.txt", "first"}, "first");
    // The rebuilt fields follow file5_header: flags 0x6 (time and CRC present), unpacked size 1,
    // attributes 0x20, zero time, zero CRC, comp_info 0, host 0 and a five-byte name.
    std::string huge = file5({"b.txt", "x"}, "x");
    // Data size 2^62: rebuild the block with that size and no data.
    huge = block5(2, 0, vint(0x6) + vint(1) + vint(0x20) + std::string(4, '\0') + std::string(4, '\0') + vint(0) +
                            vint(0) + vint(5) + "b.txt",
                  std::uint64_t{1} << 62, true);
    std::string bad_crc = file5({"b.txt", "second"}, "second");
    // Flipping a byte of the header's leading CRC-32 makes the stored checksum disagree with the
    // header bytes.
    bad_crc[0] ^= 0x55;
    // Four CRC bytes followed by a header-size vint of zero.
    std::string zero_size = std::string(4, '\0') + std::string(1, '\0');
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The RAR 4 case ends with seven zero bytes after a good entry: a block whose CRC, type, flags
    // and size fields are all zero.
    const Case kCases[] = {
        {"huge.rar", head + huge + end5()},
        {"badcrc.rar", head + bad_crc + end5()},
        {"zero.rar", head + zero_size + end5()},
        {"zero4.rar", kSig4 + block4(0x73, 0, std::string(6, '\0')) + file4({"a.txt", "first"}) + std::string(7, '\0')},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        // A password must not change the outcome. The test error checked below must not be
        // reported as a wrong password.
        for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
            auto catalog = list_archive(dir / c.name, OpenOptions{password, {}});
            ASSERT_TRUE(catalog) << catalog.error().message();
            ASSERT_EQ(catalog->entries.size(), 1u);
            EXPECT_EQ(catalog->entries[0].path, "a.txt");
            EXPECT_EQ(catalog->warnings.size(), 1u);
            EXPECT_TRUE(catalog->truncated);
            // A damaged header is named by where it stands.
            if (std::string(c.name) == "badcrc.rar") {
                EXPECT_EQ(catalog->warnings[0], "checksum mismatch in the RAR header after a.txt");
            }
            auto report = test_path(dir / c.name, password);
            // Listing returns the entries before the damage with a warning, but testing fails as a
            // whole rather than reporting an issue.
            ASSERT_FALSE(report);  // the header read fails: the test's error
            EXPECT_NE(report.error().code(), "wrong-password");
        }
    }
}

// A damaged first file header of a real archive: a changed type byte (to
// an unknown type, to an old type whose CRC RAR 2.x left unset, to another
// known type) or a changed byte elsewhere in it. Its CRC says so before its
// type decides anything: never a clean listing or test without the entry.
TEST(RarRead, DamagedFileHeaderOfARealArchive) {
    VARMO_REQUIRE_FIXTURES(fixtures);
    testing::TempDir dir;
    const std::string bytes = testing::read_file(fixtures / "rar/test_read_format_rar.rar");
    // 0x14 is 20: the 7-byte RAR 4 signature plus a 13-byte main header (seven fixed bytes and six
    // field bytes, as block4 lays it out).
    constexpr std::size_t kFirstFileHeader = 0x14;  // after the signature and the main header
    // block4 puts a two-byte CRC before the type byte, so offset 2 is the type. 0x74 is the
    // file-header type that file4 writes.
    ASSERT_EQ(static_cast<unsigned char>(bytes[kFirstFileHeader + 2]), 0x74);
    struct Case {
        const char* name;
        std::size_t at;
        unsigned char value;
    };
    // Per file4's layout, offset 11 is the first byte of the unpacked size (fields start at 7,
    // after four bytes of packed size). Offset 33 is the second byte of the name, which starts at
    // 32.
    const Case kCases[] = {
        {"unknown_type.rar", kFirstFileHeader + 2, 0x00}, {"old_av_type.rar", kFirstFileHeader + 2, 0x76},
        {"sign_type.rar", kFirstFileHeader + 2, 0x79},    {"service_type.rar", kFirstFileHeader + 2, 0x7A},
        {"name_byte.rar", kFirstFileHeader + 33, 'X'},    {"size_byte.rar", kFirstFileHeader + 11, 0x7F},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string patched = bytes;
        patched[c.at] = static_cast<char>(c.value);
        // Guards against a patch that writes the value already there, which would leave the
        // archive undamaged.
        ASSERT_NE(patched, bytes);
        write_file(dir / c.name, patched);
        auto catalog = list_archive(dir / c.name, {});
        ASSERT_TRUE(catalog) << catalog.error().message();
        EXPECT_TRUE(catalog->entries.empty());
        EXPECT_TRUE(catalog->truncated);
        ASSERT_EQ(catalog->warnings.size(), 1u);
        // Each patch, whatever field it hits, yields the same checksum message, since the CRC is
        // checked before the type is used.
        EXPECT_EQ(catalog->warnings[0], "checksum mismatch in the first RAR entry header");
        auto report = test_path(dir / c.name);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), "checksum");
        EXPECT_EQ(report.error().message(), "checksum mismatch in the first RAR entry header");
    }
}

// What the format says of a block of a type it does not know: with a good
// CRC it is passed over by its declared sizes (data included).
TEST(RarRead, UnknownBlockWithAGoodCrcIsPassedOver) {
    testing::TempDir dir;
    std::string fields;
    le(fields, 5, 4);  // ADD_SIZE: five bytes of data follow the header
    // With flag 0x8000 the four field bytes hold the size of data after the header, so the reader
    // must skip the five '?' bytes to find b.txt.
    const std::string unknown = block4(0x7F, 0x8000, fields) + "?????";
    // The last block, type 0x7B with no fields, is the same end block that rar4 writes.
    write_file(dir / "unknown.rar", kSig4 + block4(0x73, 0, std::string(6, '\0')) + file4({"a.txt", "first"}) +
                                        unknown + file4({"b.txt", "second"}) + block4(0x7B, 0, ""));
    auto catalog = list_archive(dir / "unknown.rar", {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    ASSERT_EQ(catalog->entries.size(), 2u);
    EXPECT_EQ(catalog->entries[1].path, "b.txt");
    // Skipping a well-formed unknown block is silent: no warning, and both files test clean.
    EXPECT_TRUE(catalog->warnings.empty());
    auto report = test_path(dir / "unknown.rar");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->files, 2u);
    EXPECT_TRUE(report->issues.empty());
}

TEST(RarRead, TrailingBytesAndDamagedData) {
    testing::TempDir dir;
    // Bytes after the end record still list every entry, with one incomplete-archive warning.
    write_file(dir / "tail.rar", rar5(three_files()) + "junk");
    auto catalog = list_archive(dir / "tail.rar", {});
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->entries.size(), 3u);
    ASSERT_EQ(catalog->warnings.size(), 1u);
    EXPECT_EQ(catalog->warnings[0], kRarIncompleteWarning);

    std::string bytes = rar5({{"a.txt", "one"}, {"b.txt", "two two"}, {"c.txt", "three"}});
    // Only the stored data of b.txt is changed. Header CRCs cover headers alone, so listing is
    // unaffected and only the data CRC fails.
    bytes[bytes.find("two two")] = 'X';
    write_file(dir / "damaged.rar", bytes);
    auto report = test_path(dir / "damaged.rar");
    ASSERT_TRUE(report);
    // files counts a.txt and c.txt; b.txt appears only as an issue, with its path and the
    // "checksum" code.
    EXPECT_EQ(report->files, 2u);  // the test goes on to c.txt
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].path, "b.txt");
    EXPECT_EQ(report->issues[0].code, "checksum");
}

TEST(RarRead, VolumeSets) {
    testing::TempDir dir;
    const File5 big{"big.bin", std::string(10000, 'v') + "end"};
    // 10003 bytes in pieces of 4000 give (10003 + 3999) / 4000 = 3 volumes, holding 4000, 4000 and
    // 2003 bytes.
    const std::vector<std::string> parts = rar5_volumes(big, 4000);
    ASSERT_EQ(parts.size(), 3u);
    // Volumes are written as set.part1.rar onward, numbered from 1. Empty strings are skipped,
    // which leaves a numbered gap in the set.
    auto write_set = [&](const std::string& folder, std::vector<std::string> v) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!v[i].empty()) write_file(dir / folder / ("set.part" + std::to_string(i + 1) + ".rar"), v[i]);
        return dir / folder / "set.part1.rar";
    };
    const auto whole = write_set("whole", parts);
    auto catalog = list_archive(whole, {});
    ASSERT_TRUE(catalog) << catalog.error().message();
    ASSERT_EQ(catalog->entries.size(), 1u);
    EXPECT_EQ(catalog->entries[0].size, big.data.size());
    EXPECT_TRUE(catalog->warnings.empty());
    auto report = test_path(whole);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->files, 1u);
    EXPECT_TRUE(report->issues.empty());

    // A missing last volume that the end record promises, a missing middle
    // one, and two volumes swapped.
    // Each names the volume that is not there to be read.
    for (auto [folder, set, missing] :
         {std::tuple{"nolast", std::vector{parts[0], parts[1], std::string()}, "set.part3.rar"},
          std::tuple{"swapped", std::vector{parts[0], parts[2], parts[1]}, "set.part2.rar"}}) {
        SCOPED_TRACE(folder);
        const auto first = write_set(folder, set);
        auto listed = list_archive(first, {});
        // Listing may fail outright. If it succeeds, it must list no entry and give one warning
        // naming the volume that cannot be read.
        if (listed) {
            EXPECT_TRUE(listed->entries.empty());
            ASSERT_EQ(listed->warnings.size(), 1u);
            EXPECT_NE(listed->warnings[0].find(missing), std::string::npos) << listed->warnings[0];
        }
        auto tested = test_path(first);
        // Testing must fail with "missing-volume" in both cases, including the swap, where every
        // file is present.
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().code(), "missing-volume");
    }
}

TEST(RarRead, WhatTheDecoderCannotReadIsUnsupported) {
    testing::TempDir dir;
    File5 large{"large.bin", "data"};
    // Per the writer, comp_info 0 means stored with no dictionary; here the method and dictionary
    // fields are set to values the decoder rejects.
    large.comp_info = (3u << 7) | (10u << 10);  // normal method, 128 MiB dictionary
    write_file(dir / "dict.rar", rar5({large}));
    write_file(dir / "old.rar", rar4({{"old.txt", "data", 0x33, 20}}));
    // RAR 1.5-2.x data goes to unarr, which finds this "data" is no such
    // stream: damage, not an unsupported method.
    for (auto [name, code] : {std::pair{"dict.rar", "unsupported-method"}, std::pair{"old.rar", "checksum"}}) {
        SCOPED_TRACE(name);
        auto catalog = list_archive(dir / name, {});
        ASSERT_TRUE(catalog);
        EXPECT_EQ(catalog->entries.size(), 1u);
        auto report = test_path(dir / name);
        // Both archives list their one entry. The trouble appears only when testing, as a single
        // issue rather than a failed test.
        ASSERT_TRUE(report);
        ASSERT_EQ(report->issues.size(), 1u);
        EXPECT_EQ(report->issues[0].code, code);
    }
}

TEST(RarRead, ErrorMapping) {
    struct Case {
        int result;
        RarStage stage;
        bool password;
        const char* code;
    };
    // The same result number maps differently by stage and by whether a password was given: 12
    // becomes wrong-password only with one, and 15 is not-found at Open but missing-volume later.
    const Case kCases[] = {
        {12, RarStage::Process, false, "checksum"},     {12, RarStage::Process, true, "wrong-password"},
        {13, RarStage::Read, false, "corrupt"},         {15, RarStage::Open, false, "not-found"},
        {15, RarStage::Read, false, "missing-volume"},  {15, RarStage::Process, false, "missing-volume"},
        {22, RarStage::Read, false, "password-required"}, {24, RarStage::Process, false, "wrong-password"},
        {25, RarStage::Process, false, "unsupported-method"}, {90, RarStage::Process, true, "unsupported-method"},
        {77, RarStage::Process, false, "corrupt"},
    };
    // Only the mapped error code is checked; the message is not.
    for (const Case& c : kCases)
        EXPECT_EQ(rar_error_to_archive_error(make_rar_error(c.result, c.stage), c.password).code(), c.code) << c.result;
    // A number with no name shows in debug text as "Unmapped(n)" and maps to "corrupt", as the 77
    // case above requires.
    EXPECT_EQ(make_rar_error(77, RarStage::Read).debug_text(), "Unmapped(77)");
    EXPECT_EQ(make_rar_error(10, RarStage::Read).debug_text(), "EndArchive");
}

}  // namespace
}  // namespace varmo
