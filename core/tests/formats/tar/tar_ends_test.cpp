// Where a TAR archive ends, and what its entries are, on archives GNU tar
// makes: bytes after the end-of-archive blocks (random, zeros, the rest of a
// larger archive written over), zero padding after a compressed stream,
// concatenated archives, real damage that stays damage, entries of a type
// the reader does not know, the records writers define under type bytes of
// their own, and parts of files from other volumes. The listing, the test
// and extraction (with one writer and with several) must agree on every
// case.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <cinttypes>
#include <cstdio>

#include "extract/extract_fixtures.h"
#include "formats/tar/tar_branch.h"
#include "varmo/catalog.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using testing::compress_file;
using testing::detected;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::tree_contents;
using testing::write_file;

constexpr std::size_t kBlock = 512;

std::string bytes_of(std::size_t n, std::uint32_t seed) {
    auto b = testing::pseudo_random_bytes(n, seed);
    return {b.begin(), b.end()};
}

// A GNU tar archive of `files` (name -> content), made in `dir`.
fs::path gnu_tar(const fs::path& dir, const std::string& name, const std::map<std::string, std::string>& files,
                 const std::string& flags = "--format=gnu") {
    const fs::path src = dir / (name + ".src");
    std::string names;
    for (const auto& [file, content] : files) {
        write_file(src / file, content);
        names += " " + shell_quote(file);
    }
    const fs::path out = dir / name;
    auto r = run_command(fmt::format("tar {} -cf {} -C {}{}", flags, shell_quote(out.string()),
                                     shell_quote(src.string()), names));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return out;
}

// The archive `tar` with the header at `header` given the type byte `type`
// and its checksum made right again.
std::string retyped(std::string tar, std::size_t header, char type) {
    constexpr std::size_t kTypeAt = 156;
    constexpr std::size_t kChecksumAt = 148;
    constexpr std::size_t kChecksumLength = 8;
    tar[header + kTypeAt] = type;
    std::fill_n(tar.begin() + static_cast<std::ptrdiff_t>(header + kChecksumAt), kChecksumLength, ' ');
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(tar[header + i]);
    const std::string field = fmt::format("{:06o}", sum);
    std::copy(field.begin(), field.end(), tar.begin() + static_cast<std::ptrdiff_t>(header + kChecksumAt));
    tar[header + kChecksumAt + 6] = '\0';
    return tar;
}

// What the three commands made of one archive.
struct Seen {
    std::vector<std::string> listed;
    std::vector<std::string> warnings;
    std::optional<std::string> comment;
    std::vector<std::optional<std::int64_t>> listed_times;
    bool truncated = false;
    bool ends_whole = false;
    std::vector<Issue> test_issues;
    std::uint64_t test_files = 0;
    std::map<unsigned, std::map<std::string, std::string>> extracted;  // by writer count
    std::map<unsigned, std::vector<Issue>> extract_issues;
};

Seen read_every_way(const fs::path& archive, ArchiveFormat format) {
    Seen seen;
    const DetectedArchive d = detected(archive, format);
    auto catalog = build_catalog(d, OpenOptions{});
    EXPECT_TRUE(catalog) << catalog.error().message();
    if (catalog) {
        for (const CatalogEntry& e : catalog->entries) {
            seen.listed.push_back(e.path + (e.is_dir ? "/" : ""));
            seen.listed_times.push_back(e.modified);
        }
        seen.warnings = catalog->warnings;
        seen.comment = catalog->comment;
        seen.truncated = catalog->truncated;
        seen.ends_whole = catalog->ends_whole;
    }
    auto tested = test_archive(d, OpenOptions{}, ProgressContext::create());
    EXPECT_TRUE(tested) << tested.error().message();
    if (tested) {
        seen.test_issues = tested->issues;
        seen.test_files = tested->files;
    }
    for (unsigned threads : {1u, 4u}) {
        const fs::path out = archive.parent_path() / fmt::format("{}-out-{}", archive.filename().string(), threads);
        ExtractOptions options;
        options.destination = out;
        options.copy_zone_identifier = false;
        options.threads = threads;
        auto report = extract_opened_archive(d, options, ProgressContext::create());
        EXPECT_TRUE(report) << report.error().message();
        if (report) seen.extract_issues[threads] = report->issues;
        seen.extracted[threads] = tree_contents(out);
    }
    return seen;
}

std::string issues_text(const std::vector<Issue>& issues) {
    std::string out;
    for (const Issue& i : issues) out += fmt::format("[{}] {}: {}\n", i.code, i.path, i.message);
    return out;
}

void expect_clean(const Seen& seen, const std::map<std::string, std::string>& files) {
    std::vector<std::string> names;
    for (const auto& [name, content] : files) names.push_back(name);
    EXPECT_EQ(seen.listed, names);
    EXPECT_TRUE(seen.warnings.empty()) << seen.warnings.front();
    EXPECT_FALSE(seen.truncated);
    EXPECT_TRUE(seen.test_issues.empty()) << issues_text(seen.test_issues);
    EXPECT_EQ(seen.test_files, files.size());
    for (const auto& [threads, tree] : seen.extracted) {
        SCOPED_TRACE(fmt::format("{} writers", threads));
        EXPECT_EQ(tree, files);
        EXPECT_TRUE(seen.extract_issues.at(threads).empty()) << issues_text(seen.extract_issues.at(threads));
    }
}

const std::map<std::string, std::string> kFiles{{"a.txt", "alpha\n"}, {"b.bin", bytes_of(3000, 1)}};

// ---------------------------------------------------------------------------
// Bytes after the end-of-archive blocks
// ---------------------------------------------------------------------------

// Bytes after the two zero blocks that end an archive are no part of it
// unless they start another archive: GNU tar, bsdtar and 7-Zip read such
// files cleanly, and so must the listing, the test and extraction. Inside a
// compressed stream too.
TEST(TarEnds, BytesAfterTheEndBlocksAreNoPartOfTheArchive) {
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    const std::string tar = read_file(gnu_tar(dir.path(), "a.tar", kFiles));
    // A larger archive, one big file, which the small one was written over:
    // what is left of it after the small one's end is the middle of its data.
    const std::string larger = read_file(gnu_tar(dir.path(), "big.tar", {{"big.bin", bytes_of(40000, 2)}}));
    ASSERT_GT(larger.size(), tar.size());
    struct Case {
        const char* label;
        std::string bytes;
        bool gzip = false;
    };
    const Case cases[] = {
        {"random bytes", tar + bytes_of(3000, 3)},
        {"random bytes, not a whole block", tar + bytes_of(100, 4)},
        {"zero bytes, not whole blocks", tar + std::string(3000, '\0')},
        {"the rest of a larger archive written over", tar + larger.substr(tar.size())},
        {"random bytes inside a gzip stream", tar + bytes_of(5000, 5), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path plain = dir / fmt::format("{}.tar", &c - cases);
        write_file(plain, c.bytes);
        fs::path archive = plain;
        if (c.gzip) {
            archive = dir / fmt::format("{}.tar.gz", &c - cases);
            compress_file(plain, archive, ArchiveFormat::TarGz);
        }
        expect_clean(read_every_way(archive, c.gzip ? ArchiveFormat::TarGz : ArchiveFormat::Tar), kFiles);
    }
}

// What follows the end blocks and starts with a sound header is another
// archive, read on (cat a.tar b.tar; tar -A joins them without the blocks);
// damage before the end blocks stays damage.
TEST(TarEnds, ConcatenatedArchivesAreReadAndRealDamageStaysDamage) {
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    const fs::path a = gnu_tar(dir.path(), "a.tar", kFiles);
    const std::map<std::string, std::string> more{{"c.txt", "gamma\n"}, {"d.txt", "delta\n"}};
    const fs::path b = gnu_tar(dir.path(), "b.tar", more);
    std::map<std::string, std::string> all = kFiles;
    all.insert(more.begin(), more.end());

    write_file(dir / "cat.tar", read_file(a) + read_file(b));
    expect_clean(read_every_way(dir / "cat.tar", ArchiveFormat::Tar), all);
    // The same after trailing bytes of its own.
    write_file(dir / "cat-tail.tar", read_file(a) + read_file(b) + bytes_of(1000, 6));
    expect_clean(read_every_way(dir / "cat-tail.tar", ArchiveFormat::Tar), all);
    fs::copy_file(a, dir / "joined.tar");
    auto r = run_command(fmt::format("tar -A -f {} {}", shell_quote((dir / "joined.tar").string()),
                                     shell_quote(b.string())));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    expect_clean(read_every_way(dir / "joined.tar", ArchiveFormat::Tar), all);

    // Damage: what is said, and the files before it.
    const std::string tar = read_file(a);
    std::string header_zeroed = tar;  // a lone zero block, then data where a header must be
    std::fill_n(header_zeroed.begin(), kBlock, '\0');
    std::string header_flipped = tar;
    header_flipped[kBlock * 2 + 20] ^= 0x55;  // inside b.bin's name
    struct Case {
        const char* label;
        std::string bytes;
        std::vector<std::string> files;  // written
        std::string said;    // by the test and extraction
        std::string warned;  // by the listing
        bool gzip_tail = false;  // the damage is after the gzip stream
    };
    const Case cases[] = {
        {"a header zeroed", header_zeroed, {}, "damaged TAR header at offset 512", "damaged TAR header at offset 512"},
        {"a damaged header before the end blocks", header_flipped, {"a.txt"}, "damaged TAR header at offset 1024",
         "damaged TAR header at offset 1024"},
        {"cut inside the data", tar.substr(0, kBlock * 4), {"a.txt"}, "entry cut off: 512 of 3000 bytes",
         "unexpected end of data"},
        {"bytes after a gzip stream that are no member", tar, {"a.txt", "b.bin"}, "invalid gzip header",
         "invalid gzip header", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path plain = dir / fmt::format("damaged-{}.tar", &c - cases);
        write_file(plain, c.bytes);
        fs::path archive = plain;
        if (c.gzip_tail) {
            archive = dir / fmt::format("damaged-{}.tar.gz", &c - cases);
            compress_file(plain, archive, ArchiveFormat::TarGz);
            write_file(archive, read_file(archive) + std::string(100, '\0') + "garbage" + std::string(100, '\0'));
        }
        const Seen seen = read_every_way(archive, c.gzip_tail ? ArchiveFormat::TarGz : ArchiveFormat::Tar);
        EXPECT_TRUE(seen.truncated);
        ASSERT_EQ(seen.warnings.size(), 1u);
        EXPECT_NE(seen.warnings[0].find(c.warned), std::string::npos) << seen.warnings[0];
        ASSERT_EQ(seen.test_issues.size(), 1u);
        EXPECT_NE(seen.test_issues[0].message.find(c.said), std::string::npos) << issues_text(seen.test_issues);
        for (const auto& [threads, tree] : seen.extracted) {
            SCOPED_TRACE(fmt::format("{} writers", threads));
            std::vector<std::string> written;
            for (const auto& [name, content] : tree) written.push_back(name);
            EXPECT_EQ(written, c.files);
            const auto& issues = seen.extract_issues.at(threads);
            ASSERT_EQ(issues.size(), 1u) << issues_text(issues);
            EXPECT_NE(issues[0].message.find(c.said), std::string::npos) << issues_text(issues);
        }
    }
}

// Tape and block devices leave zero padding after a compressed TAR (or a
// single stream): no damage, as gzip, GNU tar, bsdtar and python read it.
TEST(TarEnds, ZeroPaddingAfterACompressedStreamIsNoDamage) {
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    const fs::path tar = gnu_tar(dir.path(), "a.tar", kFiles);
    const std::string content = read_file(dir / "a.tar.src" / "b.bin");
    struct Kind {
        ArchiveFormat tar;
        ArchiveFormat single;
        const char* tool;
    };
    const Kind kinds[] = {{ArchiveFormat::TarGz, ArchiveFormat::Gz, "gzip"},
                          {ArchiveFormat::TarBz2, ArchiveFormat::Bz2, "bzip2"},
                          {ArchiveFormat::TarXz, ArchiveFormat::Xz, "xz"}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.tool);
        if (!testing::have_tool(kind.tool)) continue;
        const fs::path archive = dir / fmt::format("a.{}.tar", kind.tool);
        compress_file(tar, archive, kind.tar);
        write_file(archive, read_file(archive) + std::string(10240, '\0'));
        expect_clean(read_every_way(archive, kind.tar), kFiles);

        const fs::path single = dir / fmt::format("b.bin.{}", kind.tool);
        compress_file(dir / "a.tar.src" / "b.bin", single, kind.single);
        write_file(single, read_file(single) + std::string(4096, '\0'));
        auto tested = test_archive(detected(single, kind.single), OpenOptions{}, ProgressContext::create());
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty()) << issues_text(tested->issues);
        EXPECT_EQ(tested->bytes, content.size());
    }
}

// ---------------------------------------------------------------------------
// Entries of a type the reader does not know
// ---------------------------------------------------------------------------

// POSIX has a reader take an entry of an unknown type as a regular file, and
// GNU tar and bsdtar extract it so: listed, tested and written as a file,
// with every writer count, never left out.
TEST(TarEnds, AnEntryOfAnUnknownTypeIsARegularFile) {
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    const std::string tar = read_file(gnu_tar(dir.path(), "a.tar", kFiles));
    // b.bin's header is the second block after a.txt's one data block.
    const std::size_t header = 2 * kBlock;
    ASSERT_EQ(tar.substr(header, 5), "b.bin");
    // Type bytes no writer defines ('A' is Solaris's ACL record).
    for (const char type : {'9', 'Q', 'Z'}) {
        SCOPED_TRACE(std::string("type ") + type);
        const fs::path archive = dir / fmt::format("type-{}.tar", type);
        write_file(archive, retyped(tar, header, type));
        auto r = run_command(fmt::format("tar -tvf {}", shell_quote(archive.string())));
        ASSERT_EQ(r.exit_code, 0) << "GNU tar must read the patched archive: " << r.output;
        const Seen seen = read_every_way(archive, ArchiveFormat::Tar);
        EXPECT_EQ(seen.listed, (std::vector<std::string>{"a.txt", "b.bin"}));
        EXPECT_TRUE(seen.warnings.empty());
        EXPECT_TRUE(seen.test_issues.empty()) << issues_text(seen.test_issues);
        for (const auto& [threads, tree] : seen.extracted) {
            SCOPED_TRACE(fmt::format("{} writers", threads));
            EXPECT_EQ(tree, kFiles);
            EXPECT_TRUE(seen.extract_issues.at(threads).empty()) << issues_text(seen.extract_issues.at(threads));
        }
    }
}

// GNU tar's incremental archives store a folder as type 'D' with the list of
// its names as data: a folder, and the files in it.
TEST(TarEnds, AnIncrementalArchiveFolderIsAFolder) {
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    write_file(dir / "src" / "d" / "x.txt", "inside\n");
    auto r = run_command(fmt::format("tar --format=gnu -g {} -cf {} -C {} d", shell_quote((dir / "snar").string()),
                                     shell_quote((dir / "inc.tar").string()), shell_quote((dir / "src").string())));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_EQ(read_file(dir / "inc.tar")[156], 'D');
    const Seen seen = read_every_way(dir / "inc.tar", ArchiveFormat::Tar);
    EXPECT_EQ(seen.listed, (std::vector<std::string>{"d/", "d/x.txt"}));
    EXPECT_TRUE(seen.test_issues.empty()) << issues_text(seen.test_issues);
    for (const auto& [threads, tree] : seen.extracted) {
        EXPECT_EQ(tree, (std::map<std::string, std::string>{{"d/", ""}, {"d/x.txt", "inside\n"}}));
        EXPECT_TRUE(seen.extract_issues.at(threads).empty()) << issues_text(seen.extract_issues.at(threads));
    }
}

// ---------------------------------------------------------------------------
// Types writers define as records, and parts of files from other volumes
// ---------------------------------------------------------------------------

// GNU tar's volume label, its old name lists, Solaris's ACL and extended
// attribute records hold no file, whatever their size: no entry is listed,
// tested or written for them, and the files around them are read whole. The
// label GNU tar writes (tar -V) is the archive's comment.
TEST(TarEnds, TypesWritersDefineAsRecordsAreNeverFiles) {
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    const std::string tar = read_file(gnu_tar(dir.path(), "a.tar", kFiles));
    const std::size_t header = 2 * kBlock;  // b.bin's
    ASSERT_EQ(tar.substr(header, 5), "b.bin");
    const std::map<std::string, std::string> only_a{{"a.txt", "alpha\n"}};
    struct Case {
        std::string archive;
        ArchiveFormat format;
        std::map<std::string, std::string> files;
        std::optional<std::string> comment;
    };
    std::vector<Case> cases;
    for (const char type : {'A', 'E', 'N', 'V'}) {
        const std::string name = fmt::format("b-as-{}.tar", type);
        write_file(dir / name, retyped(tar, header, type));
        // A label is the header's name.
        cases.push_back({name, ArchiveFormat::Tar, only_a,
                         type == 'V' ? std::optional<std::string>("b.bin") : std::nullopt});
    }
    gnu_tar(dir.path(), "label.tar", kFiles, "--format=gnu -V 'Backup of May'");
    compress_file(dir / "label.tar", dir / "label.tar.gz", ArchiveFormat::TarGz);
    cases.push_back({"label.tar", ArchiveFormat::Tar, kFiles, "Backup of May"});
    cases.push_back({"label.tar.gz", ArchiveFormat::TarGz, kFiles, "Backup of May"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const Seen seen = read_every_way(dir / c.archive, c.format);
        expect_clean(seen, c.files);
        EXPECT_EQ(seen.comment, c.comment);
    }
}

// Solaris tar's extended header ('X') holds PAX records under another type
// byte: applied to the entry after it as a PAX header is, never a file of
// its own. Python's own test archive holds one; a PAX archive python writes
// reads the same with its headers retyped.
TEST(TarEnds, ASolarisExtendedHeaderIsReadAsAPaxOne) {
    VARMO_REQUIRE_TOOL("python3");
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    const std::string long_name = std::string(120, 'n') + ".txt";
    write_file(dir / "make.py", fmt::format(R"(import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    for name, data, mtime in (("{}", b"long\n", 1234567890.5), ("short.txt", b"short\n", 1000000000.25)):
        info = tarfile.TarInfo(name)
        info.size, info.mtime = len(data), mtime
        t.addfile(info, io.BytesIO(data))
)",
                                            long_name));
    auto r = run_command(fmt::format("python3 {} {}", shell_quote((dir / "make.py").string()),
                                     shell_quote((dir / "pax.tar").string())));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string solaris = read_file(dir / "pax.tar");
    std::size_t retyped_headers = 0;
    for (std::size_t at = 0; at + kBlock <= solaris.size(); at += kBlock) {
        if (solaris[at + 156] != 'x' || solaris.compare(at + 257, 5, "ustar") != 0) continue;
        solaris = retyped(solaris, at, 'X');
        ++retyped_headers;
    }
    ASSERT_EQ(retyped_headers, 2u);
    write_file(dir / "solaris.tar", solaris);
    compress_file(dir / "solaris.tar", dir / "solaris.tar.gz", ArchiveFormat::TarGz);
    const Seen pax = read_every_way(dir / "pax.tar", ArchiveFormat::Tar);
    const std::map<std::string, std::string> files{{long_name, "long\n"}, {"short.txt", "short\n"}};
    expect_clean(pax, files);
    const std::vector<std::optional<std::int64_t>> times{1234567890, 1000000000};
    EXPECT_EQ(pax.listed_times, times);
    for (const auto& [name, format] : {std::pair{"solaris.tar", ArchiveFormat::Tar},
                                       std::pair{"solaris.tar.gz", ArchiveFormat::TarGz}}) {
        SCOPED_TRACE(name);
        const Seen seen = read_every_way(dir / name, format);
        expect_clean(seen, files);
        EXPECT_EQ(seen.listed_times, times);
    }

    // Python's test archive: its member after the Solaris header, under its
    // own name and time, and no header made a file.
    const fs::path testtar = "/usr/lib/python3.11/test/testtar.tar";
    if (!fs::exists(testtar)) GTEST_SKIP() << "python's test archive is missing (libpython3.11-testsuite)";
    fs::copy_file(testtar, dir / "testtar.tar");
    const std::string suntar = "misc/regtype-suntar";
    {
        const Seen seen = read_every_way(dir / "testtar.tar", ArchiveFormat::Tar);
        EXPECT_EQ(std::count(seen.listed.begin(), seen.listed.end(), suntar), 1);
        for (std::size_t i = 0; i < seen.listed.size(); ++i) {
            EXPECT_EQ(seen.listed[i].find("PaxHeader"), std::string::npos) << seen.listed[i];
            if (seen.listed[i] == suntar) {
                EXPECT_EQ(seen.listed_times[i], 1041808783);
            }
        }
        for (const Issue& issue : seen.test_issues) EXPECT_NE(issue.path, suntar) << issue.message;
        for (const auto& [threads, tree] : seen.extracted) {
            SCOPED_TRACE(fmt::format("{} writers", threads));
            ASSERT_TRUE(tree.contains(suntar));
            EXPECT_EQ(tree.at(suntar).size(), 7011u);
            EXPECT_EQ(tree.at(suntar), tree.at("ustar/regtype"));
            for (const auto& [name, content] : tree) EXPECT_EQ(name.find("PaxHeader"), std::string::npos) << name;
        }
    }
}

// The volumes after the first of a GNU multi-volume set start with the rest
// of a file the volume before holds the start of. Read alone, that part is
// a fragment: listed with a warning, a damaged entry of the test and of
// extraction with where it starts in the whole file, and never written
// under the file's name as if it were the file (GNU tar says "Cannot extract
// -- file is continued from another volume").
TEST(TarEnds, APartOfAFileFromAnotherVolumeIsSaidAndNeverWritten) {
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("gzip");
    TempDir dir;
    const std::size_t whole = 228890;
    const std::map<std::string, std::string> files{{"a.txt", "alpha\n"}, {"b.bin", bytes_of(whole, 7)}};
    gnu_tar(dir.path(), "set", files);  // the inputs, in set.src
    struct Case {
        std::string archive;
        ArchiveFormat format;
        std::string listed;  // the part, as listed
        bool cut;            // the part goes on into the next volume, cut here
    };
    // The GNU form: the parts are 'M' entries under the file's name. (The
    // POSIX form stores them as files of their own names, under
    // "GNUFileParts/", which no reader takes for the whole file.)
    auto r = run_command("tar --format=gnu -c -M -L 100 -f v1.tar -f ../v2.tar -f ../v3.tar a.txt b.bin",
                         dir / "set.src");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    compress_file(dir / "v3.tar", dir / "v3.tar.gz", ArchiveFormat::TarGz);
    const std::vector<Case> cases{{"v3.tar", ArchiveFormat::Tar, "b.bin", false},
                                  {"v3.tar.gz", ArchiveFormat::TarGz, "b.bin", false},
                                  {"v2.tar", ArchiveFormat::Tar, "b.bin", true}};
    // The bytes the part holds and where they start, from the words that
    // say it; nothing when they are not there.
    const auto said = [](const std::string& text) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        const std::string before = "continued from another volume: only ";
        const std::size_t at = text.find(before);
        if (at == std::string::npos) return std::nullopt;
        std::uint64_t bytes = 0, offset = 0;
        if (std::sscanf(text.c_str() + at + before.size(), "%" SCNu64 " bytes of it, from offset %" SCNu64 " on",
                        &bytes, &offset) != 2)
            return std::nullopt;
        return std::pair{bytes, offset};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const Seen seen = read_every_way(dir / c.archive, c.format);
        EXPECT_EQ(seen.listed, std::vector<std::string>{c.listed});
        EXPECT_TRUE(seen.truncated);
        // The last volume ends whole: it is not said to be cut short.
        EXPECT_EQ(seen.ends_whole, !c.cut);
        ASSERT_FALSE(seen.warnings.empty());
        EXPECT_NE(seen.warnings[0].find(fmt::format("the file \"{}\" is continued from another volume", c.listed)),
                  std::string::npos)
            << seen.warnings[0];
        const auto part = said(seen.warnings[0]);
        ASSERT_TRUE(part) << seen.warnings[0];
        // The last part ends where the whole file does.
        if (!c.cut) {
            EXPECT_EQ(part->first + part->second, whole);
        }
        EXPECT_EQ(seen.test_files, 0u);
        ASSERT_FALSE(seen.test_issues.empty());
        if (!c.cut) {
            ASSERT_EQ(seen.test_issues.size(), 1u) << issues_text(seen.test_issues);
            EXPECT_EQ(seen.test_issues[0].path, c.listed);
            EXPECT_EQ(seen.test_issues[0].code, "corrupt");
            EXPECT_EQ(said(seen.test_issues[0].message), part) << seen.test_issues[0].message;
        }
        for (const auto& [threads, tree] : seen.extracted) {
            SCOPED_TRACE(fmt::format("{} writers", threads));
            EXPECT_TRUE(tree.empty()) << tree.begin()->first;
            const std::vector<Issue>& issues = seen.extract_issues.at(threads);
            ASSERT_FALSE(issues.empty());
            EXPECT_EQ(issues[0].path, c.listed);
            EXPECT_EQ(issues[0].code, "corrupt");
            EXPECT_EQ(said(issues[0].message), part) << issues[0].message;
            if (!c.cut) {
                EXPECT_EQ(issues.size(), 1u) << issues_text(issues);
            }
        }
    }
}

}  // namespace
}  // namespace varmo
