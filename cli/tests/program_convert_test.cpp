// End-to-end tests of `convert`: ZIP archives made by 7zz and Info-ZIP
// converted to every writable format and read back byte-exact by other
// tools; names kept as stored and links listed as left out; damaged,
// unsafe, junk and duplicate entries; option errors and an
// existing destination; a wrong password without a terminal. No temporary
// folder may survive any of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// Relative path -> "d" or the file's bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Keys are paths relative to `root` in generic form; folders map to "d" and files to "f:" plus
    // their bytes, so an empty file ("f:") never equals a folder. For example, src/doc/readme.txt
    // becomes "doc/readme.txt" → "f:read me\n".
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).generic_string()] = e.is_directory() ? "d" : "f:" + read_file(e.path());
    return out;
}

// Looks only at the direct entries of `dir`, not below them, and counts any entry whose name
// starts with ".varmo-convert-", file or folder; rfind(..., 0) == 0 is a starts-with test.
bool has_temp_folder(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".varmo-convert-", 0) == 0) return true;
    return false;
}

// `args` is taken by value so that "convert" can be put in front without touching the caller's
// vector; the run gets no extra environment, only `cwd`.
ProgramResult convert(const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "convert");
    ProgramOptions options;
    options.cwd = cwd;
    return run_varmo(args, options);
}

TEST(ProgramConvert, ZipsFromTwoToolsBecomeEveryFormatByteExact) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("zip");
    VARMO_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    write_file(dir / "src" / "doc" / "readme.txt", "read me\n");
    write_file(dir / "src" / "doc" / "empty.txt", "");
    // A non-ASCII name and 300000 pseudo-random bytes, so that both name handling and a large
    // binary body are checked.
    write_file(dir / "src" / "doc" / "\xED\x95\x9C.bin", varmo::testing::pseudo_random_bytes(300000, 3));
    fs::create_directories(dir / "src" / "doc" / "nothing");
    // Taken from src/, so it includes "doc" and "doc/nothing"; both ZIPs store "doc" itself, which
    // makes an unpacked tree directly comparable.
    const auto expected = tree(dir / "src");
    ASSERT_EQ(run_command("7zz a -bd -tzip ../7zz.zip doc >/dev/null && zip -qr ../infozip.zip doc", dir / "src")
                  .exit_code,
              0);

    struct Target {
        const char* ext;
        const char* unpack;  // run in the output folder with the archive's name appended
    };
    const Target targets[] = {
        {"tar", "bsdtar -xf"},     {"tar.gz", "bsdtar -xf"},  {"tar.bz2", "bsdtar -xf"},
        {"tar.xz", "bsdtar -xf"},  {"tar.zst", "bsdtar -xf"}, {"tar.lz4", "bsdtar -xf"},
        {"zip", "unzip -q"},       {"7z", "7zz x -bd"},
    };
    // Each source goes to every target; out/ is removed before each pair, so a leftover from the
    // previous target can neither satisfy nor spoil a check.
    for (const char* source : {"7zz.zip", "infozip.zip"}) {
        for (const auto& t : targets) {
            SCOPED_TRACE(std::string(source) + " -> " + t.ext);
            const fs::path out = dir / "out";
            fs::remove_all(out);
            const std::string name = std::string("conv.") + t.ext;
            const auto r = convert(dir.path(), {source, "out/" + name});
            if (r.exit_code == 1 && r.err.find("cannot be created") != std::string::npos) continue;  // no writer yet
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // Three files: readme.txt, empty.txt and the binary; the empty folder "nothing" is not
            // counted among them.
            EXPECT_NE(r.err.find("Converted " + std::string(source) + " -> out/" + name + "  (3 files, "),
                      std::string::npos)
                << r.err;
            fs::create_directories(out / "x");
            // The archive is written to out/ and unpacked in out/x, hence the "../" before its
            // name.
            const auto unpacked = run_command(std::string(t.unpack) + " ../" + name + " >/dev/null", out / "x");
            ASSERT_EQ(unpacked.exit_code, 0) << unpacked.output;
            EXPECT_EQ(tree(out / "x"), expected);
            EXPECT_FALSE(has_temp_folder(out));
        }
    }
}

// A Python bytes literal of `text`, every byte escaped.
std::string python_bytes(const std::string& text) {
    // Escaping every byte as \xNN lets any name pass through the shell and Python source
    // unchanged; for example, "A" becomes b'\x41'. The caller's .decode() turns it back into a str
    // as UTF-8.
    std::string out = "b'";
    for (const char c : text) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    return out + "'";
}

// Python's zipfile writes any entry name it is given; `flag` False clears
// the UTF-8 flag afterwards, as tools that write names without it do. "link"
// is a Unix symbolic link.
std::string python_zip(const std::string& out, const std::vector<std::string>& names, bool flag) {
    // Each entry's contents are its own name. The "link" entry's contents are its target, README.
    // `out` is placed between single quotes in the Python source, so it must not contain a quote.
    std::string script = "import struct, zipfile\n"
                         "z = zipfile.ZipFile('" + out + "', 'w')\n"
                         "for n in [";
    for (const std::string& n : names) script += python_bytes(n) + ".decode(), ";
    script += "]:\n"
              "    z.writestr(n, n)\n"
              "i = zipfile.ZipInfo('link')\n"
              "i.create_system = 3\n"
              "i.external_attr = 0o120777 << 16\n"
              "z.writestr(i, 'README')\n"
              "z.close()\n";
    // Clears the flag bit in every local header (flags 6 bytes in) and every central-directory
    // header (8 bytes in), searching onward from 4 bytes past each match.
    if (!flag)
        script += "b = bytearray(open('" + out + "', 'rb').read())\n"
                  "for sig, at in ((b'PK\\x03\\x04', 6), (b'PK\\x01\\x02', 8)):\n"
                  "    i = b.find(sig)\n"
                  "    while i >= 0:\n"
                  "        f = struct.unpack_from('<H', b, i + at)[0] & ~0x800\n"
                  "        struct.pack_into('<H', b, i + at, f)\n"
                  "        i = b.find(sig, i + 4)\n"
                  "open('" + out + "', 'wb').write(b)\n";
    return "python3 -c " + shell_quote(script);
}

TEST(ProgramConvert, NamesComeOverAsStoredAndWhatCannotIsListed) {
    // These four are required; the disc-image tools are optional per source and checked below.
    for (const char* tool : {"tar", "7zz", "python3", "zstd"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    const std::string nfc = "caf\xC3\xA9.txt";
    const std::string nfd = "cafe\xCC\x81.txt";
    // "README" and "readme" differ only in case, and nfc and nfd are two byte-different spellings,
    // so a converter that folds case or normalizes names would merge a pair and fail the name
    // check.
    const std::set<std::string> both = {"README", "readme", nfc, nfd};
    std::set<std::string> with_backslash = both;
    with_backslash.insert("back\\slash.txt");
    // Disc tools without Rock Ridge write '_' for the backslash themselves.
    std::set<std::string> with_underscore = both;
    with_underscore.insert("back_slash.txt");

    struct Source {
        const char* archive;
        const char* tool;             // skipped without it
        std::string make;             // run in "src"
        std::set<std::string> names;  // as the source stores them, besides the link
        bool link;
        std::vector<const char*> targets;
    };
    // Every target from one source; the others, about reading, to one each.
    const std::vector<const char*> all = {"out.zip", "out.7z", "out.tar.gz", "out.tar.zst"};
    // ZIP and RAR readers take a backslash for a folder separator: their
    // sources are made before the name with one is there.
    const std::string rar_writer = std::string("python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); "
                                               "import rar5_writer; rar5_writer.write(\".\", \"../in.rar\")' ") +
                                   shell_quote(VARMO_BENCH_DIR);
    // Link is false for the RAR source and for the Joliet and UDF images, so no "link" skip is
    // expected from them.
    const std::vector<Source> before_backslash = {
        {"flag.zip", "python3", python_zip("../flag.zip", {"README", "readme", nfc, nfd}, true), both, true,
         {"out.tar.gz"}},
        {"noflag.zip", "python3", python_zip("../noflag.zip", {"README", "readme", nfc, nfd}, false), both, true,
         {"out.7z"}},
        {"7zz.zip", "7zz", "7zz a -bd -tzip -snl ../7zz.zip . >/dev/null", both, true, {"out.tar.zst"}},
        {"in.rar", "python3", rar_writer, both, false, {"out.zip"}},
    };
    const std::vector<Source> after_backslash = {
        {"in.tar.gz", "tar", "tar czf ../in.tar.gz .", with_backslash, true, all},
        {"rr.iso", "genisoimage", "genisoimage -quiet -R -J -o ../rr.iso .", with_backslash, true, {"out.zip"}},
        {"xorriso.iso", "xorriso", "xorriso -as mkisofs -quiet -R -J -o ../xorriso.iso .", with_backslash, true,
         {"out.7z"}},
        {"joliet.iso", "genisoimage", "genisoimage -quiet -J -input-charset utf-8 -o ../joliet.iso . 2>/dev/null",
         with_underscore, false, {"out.tar.gz"}},
        {"udf.iso", "genisoimage", "genisoimage -quiet -udf -input-charset utf-8 -o ../udf.iso . 2>/dev/null",
         with_underscore, false, {"out.zip"}},
    };
    for (const std::string& name : both) write_file(dir / "src" / name, name);
    fs::create_symlink("README", dir / "src" / "link");
    std::vector<Source> sources;
    // The backslash file is written once, between the two groups, so that only the later sources
    // store it.
    for (const auto* group : {&before_backslash, &after_backslash}) {
        if (group == &after_backslash) write_file(dir / "src" / "back\\slash.txt", "back\\slash.txt");
        for (const Source& s : *group) {
            // A source whose tool is missing is dropped without a skip or a failure.
            if (!varmo::testing::have_tool(s.tool)) continue;
            ASSERT_EQ(run_command(s.make, dir / "src").exit_code, 0) << s.archive;
            sources.push_back(s);
        }
    }

    for (const Source& source : sources) {
        for (const char* target : source.targets) {
            SCOPED_TRACE(std::string(source.archive) + " -> " + target);
            // The same target name is reused across sources; without this, an existing file would
            // make the run pick "out (2).…" instead.
            fs::remove(dir / target);
            std::set<std::string> expected = source.names;
            std::map<std::string, std::string> want_skipped;
            if (source.link) want_skipped["link"] = "link";
            // erase returns 1 only for sources that stored the name. For example, in.tar.gz →
            // out.zip expects skipped {link, back\slash.txt} and stored names {README, readme,
            // nfc, nfd}.
            if (std::string(target) == "out.zip" && expected.erase("back\\slash.txt")) {
                // ZIP readers take a backslash for a folder separator.
                want_skipped["back\\slash.txt"] = "unsupported-name";
            }
            const auto r = convert(dir.path(), {source.archive, target, "--json"});
            // Any skipped item makes the run exit 2 and report "ok" false, although the archive is
            // still written.
            EXPECT_EQ(r.exit_code, want_skipped.empty() ? 0 : 2) << r.err;
            const auto doc = nlohmann::json::parse(r.out);
            EXPECT_EQ(doc["ok"], want_skipped.empty());
            std::map<std::string, std::string> skipped;
            for (const auto& issue : doc["report"]["skipped"]) skipped[issue["path"]] = issue["code"];
            EXPECT_EQ(skipped, want_skipped) << r.out;
            EXPECT_EQ(stored_names(dir.path(), target), expected);
        }
    }
    EXPECT_FALSE(has_temp_folder(dir.path()));
}

TEST(ProgramConvert, DamagedUnsafeJunkAndDuplicateEntriesAreReportedOrHandled) {
    VARMO_REQUIRE_TOOL("python3");
    VARMO_REQUIRE_TOOL("bsdtar");
    TempDir dir;
    // Stored entries, so that one byte of "bad.txt" can be flipped; python
    // writes the duplicate and the unsafe name that zip tools refuse.
    ASSERT_EQ(run_command("python3 -c " + shell_quote("import zipfile, warnings\n"
                                                     "warnings.simplefilter('ignore')\n"
                                                     "z = zipfile.ZipFile('in.zip', 'w')\n"
                                                     "z.writestr('good.txt', 'good')\n"
                                                     "z.writestr('bad.txt', 'BROKEN-CONTENT')\n"
                                                     "z.writestr('../evil.txt', 'evil')\n"
                                                     "z.writestr('__MACOSX/._good.txt', 'junk')\n"
                                                     "z.writestr('Thumbs.db', 'junk')\n"
                                                     "z.writestr('twin.txt', 'first')\n"
                                                     "z.writestr('twin.txt', 'second')\n"
                                                     "z.close()\n"
                                                     "b = bytearray(open('in.zip', 'rb').read())\n"
                                                     "i = b.index(b'BROKEN-CONTENT')\n"
                                                     "b[i] ^= 1\n"
                                                     "open('in.zip', 'wb').write(b)\n"),
                          dir.path())
                  .exit_code,
              0);

    // The stored data of "bad.txt" had one bit flipped after writing, so its checksum no longer
    // matches.
    auto r = convert(dir.path(), {"in.zip", "out.tar"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // Three files come through: good.txt and both twin.txt entries; the two junk entries are
    // dropped without being reported.
    EXPECT_NE(r.err.find("Converted in.zip -> out.tar  (3 files, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  skipped [checksum] bad.txt: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  skipped [unsafe-path] ../evil.txt: entry path escapes the archive; left out\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Thumbs"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("MACOSX"), std::string::npos) << r.err;

    fs::create_directories(dir / "x");
    ASSERT_EQ(run_command("bsdtar -xf ../out.tar", dir / "x").exit_code, 0);
    // The first duplicate keeps its name and the second gets " (2)" before its extension.
    std::map<std::string, std::string> want{
        {"good.txt", "f:good"}, {"twin.txt", "f:first"}, {"twin (2).txt", "f:second"}};
    EXPECT_EQ(tree(dir / "x"), want);

    // The same in JSON: "ok" false, the items in the report.
    r = convert(dir.path(), {"in.zip", "out2.tar", "--json"});
    EXPECT_EQ(r.exit_code, 2);
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["ok"], false);
    // Exactly two items, in the order their entries appear in the source.
    ASSERT_EQ(doc["report"]["skipped"].size(), 2u);
    EXPECT_EQ(doc["report"]["skipped"][0]["code"], "checksum");
    EXPECT_EQ(doc["report"]["skipped"][1]["code"], "unsafe-path");
    EXPECT_FALSE(has_temp_folder(dir.path()));
}

TEST(ProgramConvert, OptionErrorsAndAnExistingDestinationTouchNothing) {
    VARMO_REQUIRE_TOOL("zip");
    TempDir dir;
    write_file(dir / "a.txt", "a");
    ASSERT_EQ(run_command("zip -q in.zip a.txt", dir.path()).exit_code, 0);

    // The .rar extension gives no writable format, so the run exits 1.
    auto r = convert(dir.path(), {"in.zip", "sub/x.rar"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot infer the output format"), std::string::npos) << r.err;
    r = convert(dir.path(), {"in.zip", "sub/x.tar", "--level", "fastest"});
    EXPECT_EQ(r.exit_code, 1);
    // Neither refused run created the destination's folder.
    EXPECT_FALSE(fs::exists(dir / "sub"));

    write_file(dir / "x.tar", "someone else's");
    // Without --overwrite an existing destination is never replaced: the run succeeds under "x
    // (2).tar", its one file being a.txt.
    r = convert(dir.path(), {"in.zip", "x.tar"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("-> x (2).tar  (1 files, "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "x.tar"), "someone else's");
    // With --overwrite the same name is replaced.
    r = convert(dir.path(), {"in.zip", "x.tar", "--overwrite"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_file(dir / "x.tar"), "someone else's");
    EXPECT_FALSE(has_temp_folder(dir.path()));
}

TEST(ProgramConvert, AWrongPasswordWithoutATerminalExits3AndLeavesNothing) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    write_file(dir / "f.txt", "secret\n");
    // An AES-encrypted ZIP whose password is "right".
    ASSERT_EQ(run_command("7zz a -bd -tzip -mem=AES256 -pright enc.zip f.txt >/dev/null", dir.path()).exit_code, 0);

    auto r = convert(dir.path(), {"enc.zip", "out/x.tar", "--password", "wrong"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    // The given password must not appear followed by a newline in the error output.
    EXPECT_EQ(r.err.find("wrong\n"), std::string::npos) << "the password was printed";
    // fs::is_empty throws on a missing path, so this also requires out/ to exist, left empty by
    // the failed run.
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    r = convert(dir.path(), {"enc.zip", "out/x.tar", "--password", "right"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    fs::create_directories(dir / "x");
    ASSERT_EQ(run_command("tar -xf ../out/x.tar", dir / "x").exit_code, 0);
    EXPECT_EQ(read_file(dir / "x" / "f.txt"), "secret\n");

    // To 7z under a new password with encrypted names: the listing needs it.
    r = convert(dir.path(), {"enc.zip", "out/n.7z", "--password", "right", "--new-password", "new", "--encrypt-names"});
    // The rest needs a 7z writer; without one the test is skipped, not failed.
    if (r.exit_code == 1 && r.err.find("cannot be created") != std::string::npos) GTEST_SKIP() << "no 7z writer yet";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With the names encrypted, even listing fails under a wrong password.
    EXPECT_NE(run_command("7zz l -pwrong out/n.7z", dir.path()).exit_code, 0);
    ASSERT_EQ(run_command("7zz x -bd -pnew -oy out/n.7z >/dev/null", dir.path()).exit_code, 0);
    EXPECT_EQ(read_file(dir / "y" / "f.txt"), "secret\n");
    // Looks in out/, where the converted archives were written.
    EXPECT_FALSE(has_temp_folder(dir / "out"));
}

}  // namespace
}  // namespace varmo::cli::testing
