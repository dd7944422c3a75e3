// Tests of archive detection and volume sets: sets made by 7zz -v, zip -s
// and split, plus small crafted files for RAR, ALZ and EGG names (only their
// signatures are read here).
#include "varmo/detect.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Each head is built with an explicit length of 8 because the literals hold NUL bytes, where the
// const char* constructor alone would stop; the tests write these heads as whole file contents.
const std::string kRarHead("Rar!\x1A\x07\x01\x00", 8);
const std::string kAlzHead("ALZ\x01\x0A\x00\x00\x00", 8);
const std::string kEggHead("EGGA\x00\x01\x00\x00", 8);

// Keeps only the last path component, so comparisons ignore the temporary directory and check the
// order in which detection lists the volumes.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// Joins the name to the temporary directory and detects from that one file; the result carries the
// whole set when one is found, whichever member was named.
Result<DetectedArchive> detect(const TempDir& dir, const std::string& name) { return detect_archive(dir / name); }

// A failed ASSERT_EQ here only returns from this helper, not from the calling test. The command
// and its combined output are printed when it fails.
void run_ok(const std::string& cmd, const TempDir& dir) {
    auto r = run_command(cmd, dir.path());
    ASSERT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
}

TEST(DetectArchive, NumberedVolumesMadeBy7zz) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "payload.bin", testing::pseudo_random_bytes(50000, 3));
    run_ok("7zz a -bd -mx0 -v20k Data.7z payload.bin", dir);
    for (const char* given : {"Data.7z.001", "Data.7z.002"}) {
        SCOPED_TRACE(given);
        auto a = detect(dir, given);
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(names_of(a->volumes), (std::vector<std::string>{"Data.7z.001", "Data.7z.002", "Data.7z.003"}));
        EXPECT_EQ(a->path.filename(), "Data.7z.001");
        // joined is true for these plain numbered pieces and for split zip, but false for the RAR,
        // ALZ and EGG sets below.
        EXPECT_TRUE(a->joined);
        EXPECT_EQ(a->format, ArchiveFormat::SevenZip);
        EXPECT_EQ(a->data_offset, 0u);
    }
}

TEST(DetectArchive, NumberedVolumesWithAGapMissAVolumeAndMayStartAt000) {
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("split");
    TempDir dir;
    write_file(dir / "payload.bin", testing::pseudo_random_bytes(5000, 4));
    // The stored zip is a little over 5000 bytes, so split -b 1500 with three-digit suffixes from
    // 1 makes a.001 to a.004. Deleting a.003 leaves a gap between two present parts.
    run_ok("zip -q -0 x.zip payload.bin && split -b 1500 -a 3 --numeric-suffixes=1 x.zip a. && rm a.003", dir);
    ASSERT_TRUE(fs::exists(dir / "a.004"));
    // Whichever part is named, the gap is reported by the missing name.
    for (const char* given : {"a.001", "a.002", "a.004"}) {
        SCOPED_TRACE(given);
        auto a = detect(dir, given);
        // Naming a.001 or a.002, before the gap, fails too, so detection does not stop at the
        // first absent number while a higher one exists.
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind(), ArchiveError::Kind::MissingVolume);
        EXPECT_EQ(a.error().code(), "missing-volume");
        // text() holds the missing volume's path; only its file name is compared because the
        // directory is temporary.
        EXPECT_EQ(fs::path(a.error().text()).filename(), "a.003");
    }
    // The set ends at its last number: nothing above it, nothing missing.
    fs::remove(dir / "a.004");
    // With a.004 gone, no part exists above the last present one, so the set is a.001 and a.002
    // and no error is raised.
    auto a = detect(dir, "a.002");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(names_of(a->volumes), (std::vector<std::string>{"a.001", "a.002"}));
    EXPECT_EQ(a->format, ArchiveFormat::Zip);
    // A lone numbered file is read alone, whatever its number.
    TempDir lone;
    // c.007 holds the whole x.zip, so its content sniffs as an archive by itself.
    fs::copy_file(dir / "x.zip", lone / "c.007");
    auto c7 = detect(lone, "c.007");
    ASSERT_TRUE(c7) << c7.error().message();
    EXPECT_EQ(names_of(c7->volumes), (std::vector<std::string>{"c.007"}));

    TempDir only;
    fs::copy_file(dir / "x.zip", only / "b.000");
    auto b = detect(only, "b.000");
    ASSERT_TRUE(b);
    EXPECT_EQ(names_of(b->volumes), (std::vector<std::string>{"b.000"}));
    // b.002 is empty and cannot be sniffed alone. The result is the set headed by b.000, with no
    // missing-volume error for the absent b.001.
    write_file(only / "b.002", "");
    b = detect(only, "b.002");
    ASSERT_TRUE(b);
    EXPECT_EQ(names_of(b->volumes), (std::vector<std::string>{"b.000", "b.002"}));
    EXPECT_EQ(b->path.filename(), "b.000");

    // The stem names the content: a split tar.gz whose data cannot be
    // decoded is judged by "backup.tar.gz".
    TempDir tgz;
    // The explicit length keeps the bytes after the embedded NUL in the file.
    write_file(tgz / "backup.tar.gz.001", std::string("\x1F\x8B\x08\x00garbage-garbage", 18));
    auto c = detect(tgz, "backup.tar.gz.001");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, ArchiveFormat::TarGz);
}

TEST(DetectArchive, SplitZipMadeByZip) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    write_file(dir / "payload.bin", testing::pseudo_random_bytes(150000, 5));
    // zip -s 64k splits the roughly 150000-byte stored archive into x.z01, x.z02 and a final
    // x.zip. Whichever part is named, the .zip is listed last and is the set's path.
    run_ok("zip -q -0 -s 64k x.zip payload.bin", dir);
    ASSERT_TRUE(fs::exists(dir / "x.z02"));
    ASSERT_FALSE(fs::exists(dir / "x.z03"));
    for (const char* given : {"x.zip", "x.z01", "x.z02"}) {
        SCOPED_TRACE(given);
        auto a = detect(dir, given);
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(names_of(a->volumes), (std::vector<std::string>{"x.z01", "x.z02", "x.zip"}));
        EXPECT_EQ(a->path.filename(), "x.zip");
        EXPECT_TRUE(a->joined);
        EXPECT_EQ(a->format, ArchiveFormat::Zip);
        EXPECT_EQ(a->data_offset, 0u);
    }

    // Without the .zip the set ends at the last numbered part.
    fs::rename(dir / "x.zip", dir / "x.zip.moved");
    auto a = detect(dir, "x.z02");
    ASSERT_TRUE(a);
    EXPECT_EQ(names_of(a->volumes), (std::vector<std::string>{"x.z01", "x.z02"}));
    EXPECT_EQ(a->path.filename(), "x.z02");

    // A .zip without .z01 is sniffed as a single file.
    TempDir single;
    // one.zip is built in its own folder from the payload in dir. The path is quoted for the
    // shell, since a temporary path may hold spaces or other special characters.
    run_ok("zip -q -0 one.zip " + testing::shell_quote((dir / "payload.bin").string()), single);
    auto s = detect(single, "one.zip");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->joined);
    EXPECT_EQ(names_of(s->volumes), (std::vector<std::string>{"one.zip"}));
}

TEST(DetectArchive, CandidateNamesMatchUpToAsciiCaseWhenUnique) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    write_file(dir / "payload.bin", testing::pseudo_random_bytes(100000, 6));
    // Stored 100000 bytes at 64k make data.z01 and data.zip. Renaming both to upper case means the
    // sibling name is found only when names are compared without regard to ASCII case.
    run_ok("zip -q -0 -s 64k data.zip payload.bin && mv data.z01 DATA.Z01 && mv data.zip DATA.ZIP", dir);
    auto a = detect(dir, "DATA.ZIP");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(names_of(a->volumes), (std::vector<std::string>{"DATA.Z01", "DATA.ZIP"}));  // names on disk
    EXPECT_EQ(a->path.filename(), "DATA.ZIP");
    EXPECT_EQ(a->format, ArchiveFormat::Zip);

    // Two files that differ only in case: neither is taken for DATA.z01,
    // so DATA.ZIP is read alone.
    fs::copy_file(dir / "DATA.Z01", dir / "data.Z01");
    // (The last part of a split set does not start with a signature, so
    // alone it is not recognised.)
    auto b = detect(dir, "DATA.ZIP");
    // Both outcomes pass because it is left open whether the tail part sniffs as Zip by itself. A
    // joined set would fail either way.
    if (b) {
        EXPECT_EQ(names_of(b->volumes), (std::vector<std::string>{"DATA.ZIP"}));
        EXPECT_FALSE(b->joined);
    } else {
        EXPECT_EQ(b.error().kind(), ArchiveError::Kind::UnsupportedFormat);
    }
}

TEST(DetectArchive, RarVolumeNames) {
    TempDir dir;
    // {:02} pads the number to two digits, so the names run from Movie.part01.rar to
    // Movie.part12.rar.
    for (int n = 1; n <= 12; ++n) write_file(dir / fmt::format("Movie.part{:02}.rar", n), kRarHead);
    for (const char* given : {"Movie.part01.rar", "Movie.part07.rar"}) {
        SCOPED_TRACE(given);
        auto a = detect(dir, given);
        ASSERT_TRUE(a) << a.error().message();
        // The width of the part number is kept: part 10 is Movie.part10.rar.
        ASSERT_EQ(a->volumes.size(), 12u);
        // Index 9 is the tenth volume, which checks that numbers past 9 keep the same two-digit
        // width.
        EXPECT_EQ(a->volumes[9].filename(), "Movie.part10.rar");
        EXPECT_EQ(a->path.filename(), "Movie.part01.rar");
        // RAR sets, unlike the split sets above, are reported with joined false.
        EXPECT_FALSE(a->joined);
        EXPECT_EQ(a->format, ArchiveFormat::Rar);
    }

    // Upper-case endings follow the same rules.
    TempDir upper;
    write_file(upper / "x.PART1.RAR", kRarHead);
    write_file(upper / "x.PART2.RAR", kRarHead);
    auto u = detect(upper, "x.PART2.RAR");
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(names_of(u->volumes), (std::vector<std::string>{"x.PART1.RAR", "x.PART2.RAR"}));

    TempDir w1;
    // Unpadded numbers: part1 to part3, with a width of one digit.
    for (int n = 1; n <= 3; ++n) write_file(w1 / fmt::format("s.part{}.rar", n), kRarHead);
    auto s = detect(w1, "s.part2.rar");
    ASSERT_TRUE(s);
    EXPECT_EQ(names_of(s->volumes), (std::vector<std::string>{"s.part1.rar", "s.part2.rar", "s.part3.rar"}));

    // The first volume missing: no set; the file is read alone.
    TempDir gap;
    write_file(gap / "x.part2.rar", kRarHead);
    auto g = detect(gap, "x.part2.rar");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->format, ArchiveFormat::Rar);
    EXPECT_EQ(names_of(g->volumes), (std::vector<std::string>{"x.part2.rar"}));

    TempDir old;
    write_file(old / "old.rar", kRarHead);
    // Old-style names: only old.rar carries the head, and old.r00 to old.r05 hold plain text.
    // Naming any .rNN gives the .rar first, then the .rNN files in numeric order.
    for (int n = 0; n <= 5; ++n) write_file(old / fmt::format("old.r{:02}", n), "rest");
    auto o = detect(old, "old.r03");
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->path.filename(), "old.rar");
    EXPECT_EQ(names_of(o->volumes),
              (std::vector<std::string>{"old.rar", "old.r00", "old.r01", "old.r02", "old.r03", "old.r04", "old.r05"}));
    EXPECT_FALSE(o->joined);

    // A ".rar" whose content is not RAR leaves the RAR scheme.
    TempDir fake;
    // 22 bytes, a four-byte head followed by 18 NULs, are expected to sniff as Zip. The z.r00
    // beside the file is then ignored, so the set holds only z.rar.
    write_file(fake / "z.rar", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    write_file(fake / "z.r00", "x");
    auto f = detect(fake, "z.rar");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->format, ArchiveFormat::Zip);
    EXPECT_EQ(names_of(f->volumes), (std::vector<std::string>{"z.rar"}));
}

TEST(DetectArchive, FindRarVolumesAlone) {
    TempDir dir;
    write_file(dir / "a.rar", kRarHead);
    write_file(dir / "a.r00", "");
    // find_rar_volumes gets a path and its file name. It yields nothing for a name outside the RAR
    // scheme, for a .rNN with no .rar beside it, and for an empty path. Otherwise it yields the
    // set with the .rar first.
    EXPECT_FALSE(find_rar_volumes(dir / "a.zip", "a.zip"));
    EXPECT_FALSE(find_rar_volumes(dir / "b.r00", "b.r00"));  // no b.rar
    auto set = find_rar_volumes(dir / "a.r00", "a.r00");
    ASSERT_TRUE(set);
    EXPECT_EQ(names_of(set->volumes), (std::vector<std::string>{"a.rar", "a.r00"}));
    EXPECT_FALSE(find_rar_volumes(fs::path(), ""));
}

TEST(DetectArchive, AlzAndEggVolumeNames) {
    TempDir dir;
    write_file(dir / "pics.alz", kAlzHead);
    // pics.a00 follows pics.alz. Naming either file gives the .alz as path and first volume.
    write_file(dir / "pics.a00", "more");
    for (const char* given : {"pics.alz", "pics.a00"}) {
        auto a = detect(dir, given);
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(names_of(a->volumes), (std::vector<std::string>{"pics.alz", "pics.a00"}));
        EXPECT_EQ(a->path.filename(), "pics.alz");
        EXPECT_FALSE(a->joined);
        EXPECT_EQ(a->format, ArchiveFormat::Alz);
    }
    TempDir lone;
    write_file(lone / "pics.alz", kAlzHead);
    auto l = detect(lone, "pics.alz");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->format, ArchiveFormat::Alz);
    EXPECT_EQ(l->volumes.size(), 1u);

    TempDir egg;
    // Unlike the RAR and ALZ sets, an EGG set keeps the given name as path. Its volumes are still
    // listed from vol1.
    for (int n = 1; n <= 3; ++n) write_file(egg / fmt::format("Doc.vol{}.egg", n), kEggHead);
    for (const char* given : {"Doc.vol1.egg", "Doc.vol2.egg"}) {
        auto a = detect(egg, given);
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->format, ArchiveFormat::Egg);
        EXPECT_EQ(a->path.filename(), given);
        EXPECT_EQ(names_of(a->volumes), (std::vector<std::string>{"Doc.vol1.egg", "Doc.vol2.egg", "Doc.vol3.egg"}));
        EXPECT_FALSE(a->joined);
    }
}

TEST(DetectArchive, ALaterPartNamedWithoutItsSetNamesTheMissingPart) {
    // Each folder: the files present, the one named, and the part reported.
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::string given;
        std::string missing;
    };
    // Each case leaves a gap before the named part: pics.a01 without pics.a00, pics.a00 without
    // pics.alz, x.z02 without x.z01, and .002 and .003 without .001. The earliest absent part is
    // reported, even when the named file has a valid head.
    const std::vector<Case> cases{
        {{{"pics.alz", kAlzHead}, {"pics.a01", "more"}}, "pics.alz", "pics.a00"},
        {{{"pics.alz", kAlzHead}, {"pics.a01", "more"}}, "pics.a01", "pics.a00"},
        {{{"pics.a00", "more"}}, "pics.a00", "pics.alz"},
        {{{"x.z02", "middle of a deflate stream"}}, "x.z02", "x.z01"},
        {{{"Data.7z.002", "middle of a 7z set"}, {"Data.7z.003", "end"}}, "Data.7z.003", "Data.7z.001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        TempDir dir;
        for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
        auto a = detect(dir, c.given);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind(), ArchiveError::Kind::MissingVolume);
        EXPECT_EQ(fs::path(a.error().text()).filename(), c.missing);
    }
}

TEST(DetectArchive, MissingPathAndUnknownContent) {
    TempDir dir;
    auto missing = dir / "nothing.zip";
    // An absent file is reported through the error's I/O side with code not-found, not as an
    // unsupported format.
    auto a = detect_archive(missing);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code(), "not-found");
    EXPECT_EQ(a.error().io_error().text, missing.string() + " not found");

    write_file(dir / "notes.txt", "just some text");
    // Plain text with a .txt name has neither a known head nor a volume name, so it is
    // unsupported.
    auto b = detect(dir, "notes.txt");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), ArchiveError::Kind::UnsupportedFormat);
}

TEST(LowercaseFileName, LowersAsciiOnlyAndReplacesInvalidBytes) {
    // Takes only the last path component and lowers ASCII letters. Non-ASCII letters such as Ä are
    // left unchanged. The byte \xFF, invalid in UTF-8, becomes U+FFFD, whose UTF-8 form is EF BF
    // BD. A path ending in a slash has an empty file name.
    EXPECT_EQ(lowercase_file_name("Dir/DATA.Z01"), "data.z01");
    EXPECT_EQ(lowercase_file_name("ÄRGER.ZIP"), "Ärger.zip");
    EXPECT_EQ(lowercase_file_name(fs::path(std::string("A\xFF.RAR"))), "a\xEF\xBF\xBD.rar");
    EXPECT_EQ(lowercase_file_name("dir/"), "");
    EXPECT_EQ(lowercase_file_name(""), "");
}

}  // namespace
}  // namespace varmo

namespace varmo {
namespace {

// Real RAR, ALZ and EGG archives of the shared corpus, read in place.
TEST(DetectArchive, SharedCorpusArchives) {
    VARMO_REQUIRE_FIXTURES(corpus);
    // Naming part03 of the rar5 set leads back to part01 as path, as with the crafted sets.
    auto rar = detect_archive(corpus / "rar5" / "test_read_format_rar5_multiarchive.part03.rar");
    ASSERT_TRUE(rar) << rar.error().message();
    EXPECT_EQ(rar->format, ArchiveFormat::Rar);
    EXPECT_EQ(rar->path.filename(), "test_read_format_rar5_multiarchive.part01.rar");
    EXPECT_EQ(rar->volumes.size(), 8u);
    EXPECT_FALSE(rar->joined);

    // The unpadded part1 naming is found the same way from its first part.
    auto rar4 = detect_archive(corpus / "rar" / "test_rar_multivolume_single_file.part1.rar");
    ASSERT_TRUE(rar4);
    EXPECT_EQ(rar4->format, ArchiveFormat::Rar);
    EXPECT_EQ(rar4->volumes.size(), 3u);

    auto alz = detect_archive(corpus / "alz" / "alkegi_store.alz");
    ASSERT_TRUE(alz);
    EXPECT_EQ(alz->format, ArchiveFormat::Alz);
    EXPECT_EQ(alz->volumes.size(), 1u);

    // For the EGG sample only the format is checked.
    auto egg = detect_archive(corpus / "egg" / "eggdotnet_globalcomment.egg");
    ASSERT_TRUE(egg);
    EXPECT_EQ(egg->format, ArchiveFormat::Egg);
}

}  // namespace
}  // namespace varmo
