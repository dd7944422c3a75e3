// End-to-end tests of `edit`: ZIP archives of Info-ZIP, 7zz and varmo itself
// rewritten, and 7z and TAR-family archives of 7zz, GNU tar, bsdtar, tarfile
// and lz4 repacked, each read back by those programs; every refusal leaves
// the archive byte-identical; leftovers of an earlier run; and the archive
// path holding the old bytes or a complete new archive whatever happens (a
// full disk, Ctrl-C, a kill at any instant).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/platform/owned_temp.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varmo::testing::pseudo_random_bytes;
using varmo::testing::read_file;
using varmo::testing::files_in;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// An edit that must be refused: its exit code and a part of standard error.
struct RefusedEdit {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
};

// Runs each refused edit in `dir`; every file there stays byte-identical.
void expect_refused_leaving_files(const fs::path& dir, const std::vector<RefusedEdit>& cases) {
    std::map<std::string, std::string> before;
    for (const auto& f : files_in(dir))
        if (fs::is_regular_file(dir / f)) before[f] = read_file(dir / f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
        auto r = run_varmo(c.args, {{}, dir});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    std::map<std::string, std::string> after;
    for (const auto& f : files_in(dir))
        if (fs::is_regular_file(dir / f)) after[f] = read_file(dir / f);
    EXPECT_EQ(after, before);
}

// The names an archive lists, through python's reader.
std::string zip_names(const fs::path& zip) {
    return run_command("python3 -c 'import sys,zipfile; print(\" \".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' " +
                       shell_quote(zip.string()))
        .output;
}

void make_tree(const fs::path& root) {
    write_file(root / "docs" / "a.txt", "docs a\n");
    write_file(root / "docs2" / "a.txt", "docs2 a\n");
    write_file(root / "Docs.txt", "capital\n");
    write_file(root / "x.txt", "x\n");
    write_file(root / "y.txt", "y\n");
    write_file(root / "keep.bin", pseudo_random_bytes(20000, 1));
}

TEST(ProgramEdit, ArchivesOfOtherProgramsStayReadableAfterAnEdit) {
    for (const char* tool : {"7zz", "zip", "unzip", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    struct Source {
        const char* name;
        std::string make;  // run in the tree, writing ../{name}
        std::vector<std::string> edit_extra;
        std::string check;     // {} the archive
        std::string extract;   // {} the archive, into ./x
    };
    const std::vector<Source> sources = {
        {"infozip.zip", "echo 'a comment' | zip -q -r -z ../infozip.zip .", {}, "unzip -tq {}", "unzip -q {} -d x"},
        // New files beside encrypted entries take the password (WinZip AES,
        // which Info-ZIP cannot read: 7zz checks it).
        {"crypto.zip", "zip -q -r -P Secret ../crypto.zip .", {"-p", "Secret"},
         "7zz t -bd -pSecret {} >/dev/null", "7zz x -bd -y -pSecret -ox {} >/dev/null"},
        {"aes.zip", "7zz a -bd -tzip -pSecret -mem=AES256 ../aes.zip . >/dev/null", {"-p", "Secret"},
         "7zz t -bd -pSecret {} >/dev/null", "7zz x -bd -y -pSecret -ox {} >/dev/null"},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        make_tree(dir / "tree");
        ASSERT_EQ(run_command(s.make, dir / "tree").exit_code, 0);
        write_file(dir / "new" / "n1.txt", "new one\n");
        write_file(dir / "new" / "big.bin", pseudo_random_bytes(9 * kMiB, 2, true));

        std::vector<std::string> args = {"edit", s.name,   "--add",    "new",   "--into", "/added/",
                                         "--delete", "docs", "--rename", "x.txt", "z.txt", "--rename",
                                         "docs2",  "d2", "--json"};
        args.insert(args.end(), s.edit_extra.begin(), s.edit_extra.end());
        auto r = run_varmo(args, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["ok"], true);
        ASSERT_EQ(doc["ops"].size(), 4u);
        EXPECT_EQ(doc["ops"][0]["op"], "add");
        EXPECT_EQ(doc["ops"][0]["into"], "added");
        EXPECT_EQ(doc["ops"][1]["paths"][0], "docs");
        EXPECT_EQ(doc["ops"][2]["to"], "z.txt");
        EXPECT_EQ(doc["ops"][3]["from"], "docs2");
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{s.name, "new", "tree"}));

        std::string check = s.check;
        check.replace(check.find("{}"), 2, s.name);
        auto checked = run_command(check, dir.path());
        EXPECT_EQ(checked.exit_code, 0) << checked.output;
        EXPECT_EQ(zip_names(dir / s.name),
                  "Docs.txt added/new/ added/new/big.bin added/new/n1.txt d2/ d2/a.txt keep.bin y.txt z.txt\n");
        std::string extract = s.extract;
        extract.replace(extract.find("{}"), 2, s.name);
        ASSERT_EQ(run_command(extract, dir.path()).exit_code, 0);
        EXPECT_EQ(read_file(dir / "x" / "added" / "new" / "big.bin"), read_file(dir / "new" / "big.bin"));
        EXPECT_EQ(read_file(dir / "x" / "z.txt"), "x\n");
        EXPECT_EQ(read_file(dir / "x" / "d2" / "a.txt"), "docs2 a\n");
        EXPECT_EQ(read_file(dir / "x" / "keep.bin"), read_file(dir / "tree" / "keep.bin"));
    }
}

TEST(ProgramEdit, RefusalsLeaveTheArchiveByteIdentical) {
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_command("zip -q -r ../a.zip . && 7zz a -bd -tzip -v10k ../v.zip . >/dev/null && "
                          "7zz a -bd ../s.7z . >/dev/null && gzip -c x.txt > ../x.gz && "
                          "{ head -c 3000 /dev/urandom; cat ../a.zip; } > ../stub.zip && cp ../a.zip ../short.zip",
                          dir / "tree")
                  .exit_code,
              0);
    // An end record that promises more entries than the directory holds.
    ASSERT_EQ(run_command("python3 -c 'import sys; d=bytearray(open(\"short.zip\",\"rb\").read()); "
                          "e=d.rfind(b\"PK\\x05\\x06\"); d[e+8:e+12]=(40).to_bytes(2,\"little\")*2; "
                          "open(\"short.zip\",\"wb\").write(d)'",
                          dir.path())
                  .exit_code,
              0);
    write_file(dir / "add.txt", "added\n");
    write_file(dir / "x2" / "x.txt", "another x\n");

    const std::vector<RefusedEdit> cases = {
        {{"edit", "v.zip.001", "--delete", "x.txt"}, 1, "this format cannot be created or edited"},
        {{"edit", "stub.zip", "--delete", "x.txt"}, 1, "this format cannot be created or edited"},
        {{"edit", "x.gz", "--delete", "x.txt"}, 1, "this format cannot be created or edited"},
        {{"edit", "a.zip", "--rename", "x.txt", "../../x.txt"}, 1, "../../x.txt: entry path escapes the archive"},
        {{"edit", "a.zip", "--add", "add.txt", "--into", "\\.."}, 1, "entry path escapes the archive"},
        {{"edit", "a.zip", "--rename", "x.txt", "C:/x.txt"}, 1, "entry path escapes the archive"},
        {{"edit", "a.zip", "--rename", "x.txt", "/"}, 1, "not an entry name"},
        {{"edit", "a.zip", "--rename", "x.txt", "y.txt"}, 1, "an entry named y.txt already exists"},
        {{"edit", "a.zip", "--add", "x2/x.txt", "--rename", "y.txt", "x.txt"}, 1, "an entry named x.txt already exists"},
        {{"edit", "a.zip", "--rename", "x.txt", "q", "--rename", "y.txt", "q"}, 1, "an entry named q already exists"},
        {{"edit", "a.zip", "--rename", "nothing.txt", "q"}, 1, "entry not found: nothing.txt"},
        {{"edit", "a.zip", "--rename", "docs", "docs2"}, 1, "an entry named docs2"},
        {{"edit", "short.zip", "--delete", "x.txt"}, 2, "the archive is incomplete; repair it before editing"},
        {{"edit", "a.zip", "--add", "add.txt", "--level", "fastest"}, 1, "invalid level: fastest"},
    };
    expect_refused_leaving_files(dir.path(), cases);
}

// The extracted tree of an archive, by 7zz or bsdtar, as path -> content
// ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& dir, const std::string& extract) {
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    EXPECT_EQ(run_command(extract, dir).exit_code, 0) << extract;
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(out))
        tree[e.path().lexically_relative(out).generic_string()] = e.is_directory() ? "/" : read_file(e.path());
    fs::remove_all(out);
    return tree;
}

TEST(ProgramEdit, TarAnd7zArchivesAreRepackedInTheirFormat) {
    for (const char* tool : {"7zz", "bsdtar", "tar", "python3", "xz", "zstd", "lz4"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    struct Source {
        const char* name;
        std::string make;  // run in the tree, writing ../{name}
        std::string extract;  // {} the archive, into ./out
        std::vector<std::string> extra;
    };
    const std::vector<Source> sources = {
        {"gnu.tar.gz", "tar czf ../gnu.tar.gz docs docs2 x.txt y.txt keep.bin", "bsdtar -xf {} -C out", {}},
        {"py.tar", "python3 -c 'import tarfile; t=tarfile.open(\"../py.tar\",\"w\"); [t.add(n) for n in "
                   "(\"docs\",\"docs2\",\"x.txt\",\"y.txt\",\"keep.bin\")]'",
         "bsdtar -xf {} -C out", {}},
        {"bz.tar.bz2", "bsdtar -cjf ../bz.tar.bz2 docs docs2 x.txt y.txt keep.bin", "bsdtar -xf {} -C out", {}},
        {"gnu.tar.xz", "tar cJf ../gnu.tar.xz docs docs2 x.txt y.txt keep.bin", "bsdtar -xf {} -C out", {}},
        {"gnu.tar.zst", "tar --zstd -cf ../gnu.tar.zst docs docs2 x.txt y.txt keep.bin", "tar --zstd -xf {} -C out", {}},
        {"lz.tar.lz4", "tar cf - docs docs2 x.txt y.txt keep.bin | lz4 -q > ../lz.tar.lz4",
         "lz4 -dc {} | tar xf - -C out", {}},
        {"s.7z", "7zz a -bd ../s.7z docs docs2 x.txt y.txt keep.bin >/dev/null", "7zz x -bd -y -oout {} >/dev/null", {}},
        {"e.7z", "7zz a -bd -pSecret -mhe ../e.7z docs docs2 x.txt y.txt keep.bin >/dev/null",
         "7zz x -bd -y -pSecret -oout {} >/dev/null", {"-p", "Secret"}},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        make_tree(dir / "tree");
        ASSERT_EQ(run_command(s.make, dir / "tree").exit_code, 0);
        write_file(dir / "new" / "n1.txt", "new one\n");
        write_file(dir / "new" / "big.bin", pseudo_random_bytes(300000, 2, true));
        const std::string format_before = run_command("file -b " + std::string(s.name) + " | cut -d, -f1 | cut -d' ' -f1-3", dir.path()).output;
        std::vector<std::string> args = {"edit", s.name, "--add", "new", "--into", "added", "--delete", "docs",
                                         "--rename", "x.txt", "z.txt", "--rename", "docs2", "d2/sub"};
        args.insert(args.end(), s.extra.begin(), s.extra.end());
        auto r = run_varmo(args, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> only_these = {s.name, "new", "tree"};
        std::sort(only_these.begin(), only_these.end());
        EXPECT_EQ(files_in(dir.path()), only_these);
        EXPECT_EQ(run_command("file -b " + std::string(s.name) + " | cut -d, -f1 | cut -d' ' -f1-3", dir.path()).output, format_before);
        std::string extract = s.extract;
        extract.replace(extract.find("{}"), 2, s.name);
        const std::map<std::string, std::string> expected = {
            {"added", "/"}, {"added/new", "/"}, {"added/new/big.bin", read_file(dir / "new" / "big.bin")},
            {"added/new/n1.txt", "new one\n"}, {"d2", "/"}, {"d2/sub", "/"}, {"d2/sub/a.txt", "docs2 a\n"},
            {"keep.bin", read_file(dir / "tree" / "keep.bin")}, {"y.txt", "y\n"}, {"z.txt", "x\n"}};
        EXPECT_EQ(tree_of(dir.path(), extract), expected);
        if (!s.extra.empty()) {  // names stay encrypted
            EXPECT_NE(run_command("7zz l -pwrong " + std::string(s.name), dir.path()).exit_code, 0);
        }

        // Added then deleted leaves nothing; deleting everything leaves a valid empty archive.
        r = run_varmo({"edit", s.name, "--add", "new/n1.txt", "--delete", "n1.txt"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, s.extra.empty() ? 0 : 3) << r.err;
        if (!s.extra.empty()) continue;
        EXPECT_EQ(tree_of(dir.path(), extract).count("n1.txt"), 0u);
        r = run_varmo({"edit", s.name, "--delete", "added", "d2", "keep.bin", "y.txt", "z.txt"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(tree_of(dir.path(), extract).empty());
        EXPECT_EQ(files_in(dir.path()), only_these);

        // The emptied archive reads back as an empty one of its format,
        // with nothing to do for x and t, and takes new entries.
        auto listed = run_varmo({"l", s.name, "--json"}, {{}, dir.path()});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        const auto catalog = nlohmann::json::parse(listed.out);
        EXPECT_TRUE(catalog["entries"].empty()) << listed.out;
        EXPECT_TRUE(catalog["warnings"].empty()) << listed.out;
        for (const char* command : {"t", "x"}) {
            r = run_varmo({command, s.name, "--json"}, {{}, dir.path()});
            EXPECT_EQ(r.exit_code, 0) << command << ": " << r.out << r.err;
        }
        EXPECT_EQ(files_in(dir.path()), only_these);
        r = run_varmo({"edit", s.name, "--add", "new/n1.txt"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(tree_of(dir.path(), extract), (std::map<std::string, std::string>{{"n1.txt", "new one\n"}}));
        EXPECT_EQ(nlohmann::json::parse(run_varmo({"l", s.name, "--json"}, {{}, dir.path()}).out)["format"],
                  catalog["format"]);
    }
}

TEST(ProgramEdit, EmptyTarArchivesAreToldFromZeroFilledStreamsByTheirNames) {
    for (const char* tool : {"bsdtar", "gzip", "xz"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    // Empty archives of bsdtar and of `a` with everything excluded; zero
    // bytes compressed under a name without ".tar".
    ASSERT_EQ(run_command("bsdtar -czf bsd.tgz -T /dev/null && bsdtar -cf bsd.tar -T /dev/null && "
                          "head -c 10240 /dev/zero | gzip > z.gz && head -c 10240 /dev/zero | xz > z.xz && "
                          "head -c 10240 /dev/zero > zeros.bin && echo x > x.txt",
                          dir.path())
                  .exit_code,
              0);
    for (const char* name : {"made.tar", "made.tar.gz", "made.tar.xz"}) {
        auto r = run_varmo({"a", name, "x.txt", "--exclude", "x.txt"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const std::map<std::string, std::string> empty_tars = {{"bsd.tgz", "tar-gz"},        {"bsd.tar", "tar"},
                                                           {"made.tar", "tar"},           {"made.tar.gz", "tar-gz"},
                                                           {"made.tar.xz", "tar-xz"}};
    for (const auto& [name, format] : empty_tars) {
        SCOPED_TRACE(name);
        auto r = run_varmo({"l", name, "--json"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto catalog = nlohmann::json::parse(r.out);
        EXPECT_EQ(catalog["format"], format);
        EXPECT_TRUE(catalog["entries"].empty());
    }
    for (const auto& [name, format] : std::map<std::string, std::string>{{"z.gz", "gz"}, {"z.xz", "xz"}}) {
        SCOPED_TRACE(name);
        auto r = run_varmo({"l", name, "--json"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto catalog = nlohmann::json::parse(r.out);
        EXPECT_EQ(catalog["format"], format);
        ASSERT_EQ(catalog["entries"].size(), 1u);
        if (format == "gz") {
            EXPECT_EQ(catalog["entries"][0]["size"], 10240);  // gzip's trailer says so
        }
    }
    EXPECT_EQ(run_varmo({"l", "zeros.bin"}, {{}, dir.path()}).exit_code, 1);
}

// Bytes after the end blocks of a GNU tar (random bytes, zero padding after
// its gzip stream) are no part of it: the edit reads every entry and writes
// a sound archive without them, as GNU tar reads it.
TEST(ProgramEdit, BytesAfterATarArchiveEndDoNotStopAnEdit) {
    for (const char* tool : {"tar", "gzip"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    ASSERT_EQ(run_command("echo alpha > a.txt && echo beta > b.txt && tar --format=gnu -cf plain.tar a.txt b.txt && "
                          "gzip -c plain.tar > padded.tar.gz && head -c 4096 /dev/zero >> padded.tar.gz && "
                          "head -c 3000 /dev/urandom >> plain.tar",
                          dir.path())
                  .exit_code,
              0);
    for (const char* name : {"plain.tar", "padded.tar.gz"}) {
        SCOPED_TRACE(name);
        auto r = run_varmo({"edit", name, "--rename", "a.txt", "z.txt", "-q"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto listed = run_command(std::string("tar -tf ") + name, dir.path());
        EXPECT_EQ(listed.exit_code, 0) << listed.output;
        EXPECT_EQ(listed.output, "z.txt\nb.txt\n");
    }
}

TEST(ProgramEdit, RepackRefusalsLeaveTheArchiveByteIdenticalAndNoWorkArea) {
    for (const char* tool : {"7zz", "tar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_command("tar czf ../a.tar.gz . && 7zz a -bd -pSecret -mhe ../e.7z . >/dev/null && "
                          "ln -s x.txt link && tar cf ../link.tar . && rm link",
                          dir / "tree")
                  .exit_code,
              0);
    const std::vector<RefusedEdit> cases = {
        {{"edit", "a.tar.gz", "--rename", "x.txt", "y.txt"}, 1, "an entry named y.txt already exists"},
        {{"edit", "a.tar.gz", "--rename", "nothing.txt", "q"}, 1, "nothing.txt"},
        {{"edit", "a.tar.gz", "--delete", "../x"}, 1, "entry path escapes the archive"},
        {{"edit", "a.tar.gz", "--delete", "C:/x"}, 1, "entry path escapes the archive"},
        {{"edit", "e.7z", "--delete", "x.txt"}, 3, "password"},
        {{"edit", "link.tar", "--delete", "x.txt"}, 1, "the archive contains links; editing it would drop them"},
    };
    expect_refused_leaving_files(dir.path(), cases);
    for (const auto& f : files_in(dir.path())) EXPECT_FALSE(f.starts_with(".varmo-")) << f;

    // Adding the archive's own folder ends, and never archives the work area.
    ASSERT_EQ(run_command("mkdir d && cp a.tar.gz d/", dir.path()).exit_code, 0);
    auto r = run_varmo({"edit", "d/a.tar.gz", "--add", "d"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string names = run_command("tar tzf d/a.tar.gz", dir.path()).output;
    EXPECT_EQ(names.find(".varmo-"), std::string::npos) << names;
    EXPECT_NE(names.find("d/a.tar.gz"), std::string::npos) << names;
    EXPECT_EQ(files_in(dir / "d"), (std::vector<std::string>{"a.tar.gz"}));
}

// A TAR-family archive holding a symbolic or a hard link, and a 7z holding
// a symbolic link (with or without a password), are not edited, whatever
// the edit: exit 1 with the reason, the archive byte-identical, no work
// area left. A ZIP's link is copied as stored.
TEST(ProgramEdit, TarAnd7zArchivesHoldingLinksAreRefusedWhole) {
    for (const char* tool : {"7zz", "tar", "zip", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    write_file(dir / "tree" / "x.txt", "x\n");
    write_file(dir / "n.txt", "n\n");
    ASSERT_EQ(run_command("ln -s x.txt sl && ln x.txt hl && tar cf ../sym.tar x.txt sl && tar cf ../hard.tar x.txt hl "
                          "&& tar czf ../hard.tar.gz x.txt hl && 7zz a -bd -snl ../sym.7z x.txt sl >/dev/null && "
                          "7zz a -bd -snl -mhe -ppw ../psym.7z x.txt sl >/dev/null && zip -q -y ../sym.zip x.txt sl",
                          dir / "tree")
                  .exit_code,
              0);
    constexpr std::string_view kLinks = "the archive contains links; editing it would drop them";
    std::vector<RefusedEdit> cases;
    for (const char* archive : {"sym.tar", "hard.tar", "hard.tar.gz", "sym.7z", "psym.7z"}) {
        const std::vector<std::string> password =
            std::string_view(archive) == "psym.7z" ? std::vector<std::string>{"-p", "pw"} : std::vector<std::string>{};
        for (std::vector<std::string> args : {std::vector<std::string>{"edit", archive, "--add", "n.txt"},
                                              std::vector<std::string>{"edit", archive, "--delete", "x.txt"},
                                              std::vector<std::string>{"edit", archive, "--rename", "x.txt", "y.txt"}}) {
            args.insert(args.end(), password.begin(), password.end());
            cases.push_back({args, 1, std::string(kLinks)});
        }
    }
    expect_refused_leaving_files(dir.path(), cases);
    for (const auto& f : files_in(dir.path())) EXPECT_FALSE(f.starts_with(".varmo-")) << f;

    auto r = run_varmo({"edit", "sym.zip", "--add", "n.txt"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto link = run_command("python3 -c 'import zipfile,stat; z=zipfile.ZipFile(\"sym.zip\"); "
                                  "i=z.getinfo(\"sl\"); print(stat.S_ISLNK(i.external_attr >> 16), z.read(i).decode())'",
                                  dir.path());
    EXPECT_EQ(link.output, "True x.txt\n");
    EXPECT_EQ(zip_names(dir / "sym.zip"), "n.txt sl x.txt\n");
}

TEST(ProgramEdit, ARepackKeepsEveryNameItsWorkFolderHolds) {
    for (const char* tool : {"7zz", "bsdtar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    write_file(dir / "src" / "README", "upper\n");
    write_file(dir / "src" / "readme", "lower\n");
    write_file(dir / "src" / "d" / "Aa.txt", "Aa\n");
    write_file(dir / "src" / "d" / "aa.txt", "aa\n");
    write_file(dir / "new.txt", "new\n");
    ASSERT_EQ(run_command("bsdtar -czf ../c.tar.gz README readme d && 7zz a -bd ../c.7z README readme d >/dev/null",
                          dir / "src")
                  .exit_code,
              0);
    const std::map<std::string, std::string> expected = {{"README", "upper\n"}, {"d", "/"},
                                                         {"d/Aa.txt", "Aa\n"},  {"d/aa.txt", "aa\n"},
                                                         {"new.txt", "new\n"},  {"readme", "lower\n"}};
    for (const auto& [name, extract] : std::map<std::string, std::string>{
             {"c.tar.gz", "bsdtar -xf c.tar.gz -C out"}, {"c.7z", "7zz x -bd -y -oout c.7z >/dev/null"}}) {
        SCOPED_TRACE(name);
        auto r = run_varmo({"edit", name, "--add", "new.txt"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(tree_of(dir.path(), extract), expected);
    }

    // A name no file of the work folder can carry (a component over 255
    // bytes) is refused, never shortened.
    ASSERT_EQ(run_command("python3 -c 'import tarfile,io\n"
                          "t=tarfile.open(\"long.tar\",\"w\",format=tarfile.PAX_FORMAT)\n"
                          "for n in (\"a\"*300+\".txt\", \"ok.txt\"):\n"
                          "  i=tarfile.TarInfo(n); i.size=2; t.addfile(i, io.BytesIO(b\"hi\"))\n"
                          "t.close()'",
                          dir.path())
                  .exit_code,
              0);
    expect_refused_leaving_files(dir.path(), {{{"edit", "long.tar", "--add", "new.txt"}, 1, "cannot be kept exactly"}});
}

TEST(ProgramEdit, ARepackKeepsNamesWithABackslashAndNfdSpellingsByteForByte) {
    for (const char* tool : {"7zz", "tar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    // As macOS writes it: decomposed; beside it the composed spelling.
    const std::string nfd = "cafe\xCC\x81.txt";
    const std::string nfc = "caf\xC3\xA9.txt";
    for (const std::string name : {"back\\slash.txt", nfd.c_str(), nfc.c_str(), "README"})
        write_file(dir / "src" / name, name);
    write_file(dir / "new.txt", "new\n");
    ASSERT_EQ(run_command("tar czf ../g.tar.gz . && 7zz a -bd ../s.7z . >/dev/null && "
                          "7zz a -bd -tzip ../z.zip . >/dev/null",
                          dir / "src")
                  .exit_code,
              0);
    for (const char* archive : {"g.tar.gz", "s.7z", "z.zip"}) {
        SCOPED_TRACE(archive);
        std::set<std::string> expected = stored_names(dir.path(), archive);
        ASSERT_EQ(expected, (std::set<std::string>{"back\\slash.txt", nfd, nfc, "README"}));
        auto r = run_varmo({"edit", archive, "--add", "new.txt"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        expected.insert("new.txt");
        EXPECT_EQ(stored_names(dir.path(), archive), expected);
    }
}

// An added name that differs from an entry's only in letter case or
// Unicode form is a name of its own: every edit stores both as spelt.
TEST(ProgramEdit, AddedLookalikeNamesAreStoredAsSpeltBesideTheEntries) {
    for (const char* tool : {"7zz", "tar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    const std::string nfd = "cafe\xCC\x81.txt";
    const std::string nfc = "caf\xC3\xA9.txt";
    write_file(dir / "src" / "README", "upper");
    write_file(dir / "src" / nfc, "composed");
    write_file(dir / "add" / "readme", "lower");
    write_file(dir / "add" / nfd, "decomposed");
    ASSERT_EQ(run_command("tar czf ../g.tar.gz * && 7zz a -bd ../s.7z * >/dev/null && 7zz a -bd -tzip ../z.zip * >/dev/null",
                          dir / "src")
                  .exit_code,
              0);
    for (const char* archive : {"z.zip", "s.7z", "g.tar.gz"}) {
        SCOPED_TRACE(archive);
        auto r = run_varmo({"edit", archive, "--add", "add/readme", "add/" + nfd}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(stored_names(dir.path(), archive), (std::set<std::string>{"README", "readme", nfc, nfd}));
    }
    // Added again, the same spelling replaces its entry.
    write_file(dir / "add" / "readme", "lower again");
    auto r = run_varmo({"edit", "z.zip", "--add", "add/readme"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(stored_names(dir.path(), "z.zip"), (std::set<std::string>{"README", "readme", nfc, nfd}));
    EXPECT_EQ(run_command("python3 -c 'import zipfile; print(zipfile.ZipFile(\"z.zip\").read(\"readme\").decode())'",
                          dir.path())
                  .output,
              "lower again\n");
}

TEST(ProgramEdit, AWrongPasswordStopsAZipEditBeforeAnythingIsWritten) {
    for (const char* tool : {"7zz", "zip"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    write_file(dir / "src" / "a.txt", "small\n");
    write_file(dir / "src" / "b.bin", pseudo_random_bytes(40000, 3));
    write_file(dir / "add.txt", "added\n");
    ASSERT_EQ(run_command("zip -q -P Right ../info.zip a.txt b.bin && "
                          "7zz a -bd -tzip -pRight -mem=AES256 ../aes.zip a.txt b.bin >/dev/null && "
                          "7zz a -bd -tzip -pRight -mem=ZipCrypto ../crypto.zip a.txt b.bin >/dev/null",
                          dir / "src")
                  .exit_code,
              0);
    const char* archives[] = {"info.zip", "aes.zip", "crypto.zip"};
    std::vector<RefusedEdit> cases;
    for (const char* name : archives) {
        cases.push_back({{"edit", name, "--add", "add.txt", "-p", "WRONG"}, 3, "wrong password"});
        // Only the entry that stays is asked.
        cases.push_back({{"edit", name, "--delete", "a.txt", "--add", "add.txt", "-p", "WRONG"}, 3, "wrong password"});
    }
    expect_refused_leaving_files(dir.path(), cases);
    for (const auto& f : files_in(dir.path())) EXPECT_FALSE(f.ends_with(".varmo-edit")) << f;

    for (const char* name : archives) {
        SCOPED_TRACE(name);
        auto r = run_varmo({"edit", name, "--add", "add.txt", "-p", "Right"}, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto tested = run_command(
            fmt::format("7zz t -bd -pRight {0} && 7zz x -bd -y -pRight -oout_{0} {0}", name), dir.path());
        EXPECT_EQ(tested.exit_code, 0) << tested.output;
        EXPECT_EQ(read_file(dir / fmt::format("out_{}", name) / "add.txt"), "added\n");
        EXPECT_EQ(read_file(dir / fmt::format("out_{}", name) / "b.bin"), read_file(dir / "src" / "b.bin"));
        // With every encrypted entry deleted there is nothing to ask.
        r = run_varmo({"edit", name, "--delete", "a.txt", "b.bin", "add.txt", "--add", "add.txt", "-p", "Other"},
                      {{}, dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

// A folder the repack cannot walk is left out as `a` leaves it out: named
// under "skipped" in the walker's words, exit 2, the rest added.
TEST(ProgramEdit, AFolderTheRepackCannotWalkIsSkippedInTheWalkersWords) {
    VARMO_REQUIRE_TOOL("tar");
    // Root reads every folder: as root the program runs as nobody, on files
    // made nobody's, so that mode 000 holds.
    const bool root = ::geteuid() == 0;
    if (root && !varmo::testing::have_tool("setpriv")) GTEST_SKIP() << "root without setpriv reads every folder";
    const std::string prefix = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    TempDir dir;
    write_file(dir / "x.txt", "x\n");
    write_file(dir / "src" / "locked" / "y.txt", "y\n");
    write_file(dir / "src" / "z.txt", "z\n");
    ASSERT_EQ(run_command("tar czf a.tar.gz x.txt && chmod 000 src/locked", dir.path()).exit_code, 0);
    if (root) {
        ASSERT_EQ(run_command("chown -R 65534:65534 . && chmod 755 .", dir.path()).exit_code, 0);
    }
    auto r = run_command(prefix + shell_quote(program_arguments({})[0]) + " edit a.tar.gz --add src --json 2>/dev/null",
                         dir.path());
    run_command("chmod 755 src/locked", dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.output;
    const auto doc = nlohmann::json::parse(r.output);
    ASSERT_EQ(doc["skipped"].size(), 1u) << r.output;
    EXPECT_EQ(doc["skipped"][0]["path"], "src/locked") << r.output;
    EXPECT_EQ(doc["skipped"][0]["code"], "permission-denied") << r.output;
    EXPECT_EQ(doc["skipped"][0]["message"].get<std::string>().rfind("IO error for operation on src/locked: ", 0), 0u)
        << r.output;
    EXPECT_EQ(run_command("tar tzf a.tar.gz | sort", dir.path()).output, "src/\nsrc/locked/\nsrc/z.txt\nx.txt\n");
    for (const auto& f : files_in(dir.path())) EXPECT_FALSE(f.starts_with(".varmo-")) << f;
}

TEST(ProgramEdit, AddedSpecialFilesAreLeftOutUnopenedAndReportedInEveryStrategy) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_TOOL("timeout");
    TempDir dir;
    write_file(dir / "base.txt", "base\n");
    write_file(dir / "in" / "a.txt", "alpha\n");
    const std::vector<std::string> specials = varmo::testing::make_special_files(dir / "in");
    std::vector<std::string> want_skipped{"/dev/zero"};
    for (const auto& name : specials) want_skipped.push_back("in/" + name);
    std::sort(want_skipped.begin(), want_skipped.end());

    for (const char* archive : {"x.zip", "x.7z", "x.tar.gz"}) {
        SCOPED_TRACE(archive);
        ASSERT_EQ(run_varmo({"a", archive, "base.txt"}, {{}, dir.path()}).exit_code, 0);
        // Bounded from outside: a run that blocks on a FIFO is killed, not waited for.
        auto r = run_command("timeout -s KILL 60 " + shell_quote(VARMO_CLI_PROGRAM) + " edit " + archive +
                                 " --add in /dev/zero --json 2>/dev/null",
                             dir.path());
        ASSERT_EQ(r.exit_code, 2) << r.output;
        const auto doc = nlohmann::json::parse(r.output);
        EXPECT_EQ(doc["ok"], false);
        std::vector<std::string> skipped;
        for (const auto& issue : doc["skipped"]) {
            skipped.push_back(issue["path"]);
            EXPECT_EQ(issue["code"], "io");
            EXPECT_NE(issue["message"].get<std::string>().find("not a regular file or folder"), std::string::npos);
        }
        std::sort(skipped.begin(), skipped.end());
        EXPECT_EQ(skipped, want_skipped);

        auto t = run_command(std::string("7zz t -bd ") + archive, dir.path());
        EXPECT_EQ(t.exit_code, 0) << t.output;
        std::set<std::string> names;
        for (std::string name : stored_names(dir.path(), archive)) {
            if (name.ends_with('/')) name.pop_back();
            names.insert(name);
        }
        EXPECT_EQ(names, (std::set<std::string>{"base.txt", "in", "in/a.txt"}));
        for (const auto& f : files_in(dir.path())) EXPECT_FALSE(f.starts_with(".varmo-")) << f;
    }
}

// Files of the user under the names of an edit's temporaries carry no proof
// that an edit made them: they stay, and are archived like any other file.
// (What a killed edit left, with its proof, is removed by the next edit:
// program_edit_lock_test.cpp.)
TEST(ProgramEdit, UsersFilesUnderTemporaryNamesStay) {
    TempDir dir;
    make_tree(dir / "w" / "tree");
    ASSERT_EQ(run_command("zip -q -r ../a.zip .", dir / "w" / "tree").exit_code, 0);
    write_file(dir / "w" / "a.zip.varmo-edit", "a user's file");
    write_file(dir / "w" / "a.zip.varmo-bak", "an old backup of the user's");
    fs::permissions(dir / "w" / "a.zip", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto r = run_varmo({"edit", "w/a.zip", "--add", "w/tree/x.txt", "w", "--into", "more"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Updated w/a.zip\n");
    EXPECT_EQ(files_in(dir / "w"), (std::vector<std::string>{"a.zip", "a.zip.varmo-bak", "a.zip.varmo-edit", "tree"}));
    EXPECT_EQ(read_file(dir / "w" / "a.zip.varmo-edit"), "a user's file");
    EXPECT_EQ(read_file(dir / "w" / "a.zip.varmo-bak"), "an old backup of the user's");
    const std::string names = zip_names(dir / "w" / "a.zip");
    EXPECT_NE(names.find("more/x.txt"), std::string::npos) << names;
    EXPECT_NE(names.find("more/w/tree/keep.bin"), std::string::npos) << names;
    EXPECT_NE(names.find("more/w/a.zip.varmo-edit"), std::string::npos) << names;
    EXPECT_EQ(names.find("varmo-own"), std::string::npos) << names;
    EXPECT_EQ(names.find(".1.varmo-edit"), std::string::npos) << names;
    // The new archive has the old one's permissions.
    EXPECT_EQ(fs::status(dir / "w" / "a.zip").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(ProgramEdit, CtrlCAndAFullDiskLeaveTheArchiveAsItWas) {
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_command("zip -q -r ../a.zip .", dir / "tree").exit_code, 0);
    const std::string old_bytes = read_file(dir / "a.zip");
    { std::ofstream(dir / "zeros.bin"); }
    fs::resize_file(dir / "zeros.bin", 2048 * kMiB);  // sparse: long to compress, nothing on disk

    auto r = run_varmo_with({"edit", "a.zip", "--add", "zeros.bin"}, {{}, dir.path()}, [&](int pid) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(dir / "a.zip.varmo-edit") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_EQ(read_file(dir / "a.zip"), old_bytes);
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"a.zip", "tree", "zeros.bin"}));

    if (run_command("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt'").exit_code != 0)
        GTEST_SKIP() << "no user namespaces with tmpfs mounts here";
    write_file(dir / "random.bin", pseudo_random_bytes(2 * kMiB, 3));
    fs::create_directories(dir / "mnt");
    auto full = run_command("unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs mnt && cp a.zip mnt/ && " +
                                std::string(VARMO_CLI_PROGRAM) +
                                " edit mnt/a.zip --add random.bin --json > result.json; echo \"rc=$?\"; "
                                "ls -A mnt; cmp mnt/a.zip a.zip && echo same'",
                            dir.path());
    EXPECT_EQ(full.output, "rc=1\na.zip\nsame\n");
    auto doc = nlohmann::json::parse(read_file(dir / "result.json"));
    EXPECT_EQ(doc["error"]["code"], "disk-full") << doc.dump();
}

TEST(ProgramEdit, AFullDiskDuringARepackLeavesTheArchiveAndNoWorkArea) {
    VARMO_REQUIRE_TOOL("tar");
    if (run_command("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt'").exit_code != 0)
        GTEST_SKIP() << "no user namespaces with tmpfs mounts here";
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_command("tar czf ../a.tar.gz .", dir / "tree").exit_code, 0);
    write_file(dir / "random.bin", pseudo_random_bytes(2 * kMiB, 3));
    fs::create_directories(dir / "mnt");
    auto full = run_command("unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs mnt && cp a.tar.gz mnt/ && " +
                                std::string(VARMO_CLI_PROGRAM) +
                                " edit mnt/a.tar.gz --add random.bin --json > result.json; echo \"rc=$?\"; "
                                "ls -A mnt; cmp mnt/a.tar.gz a.tar.gz && echo same'",
                            dir.path());
    EXPECT_EQ(full.output, "rc=1\na.tar.gz\nsame\n");
    auto doc = nlohmann::json::parse(read_file(dir / "result.json"));
    EXPECT_EQ(doc["ok"], false) << doc.dump();
    EXPECT_EQ(doc["error"]["code"], "disk-full") << doc.dump();
}

TEST(ProgramEdit, AKillAtAnyInstantLeavesTheOldOrTheCompleteNewArchive) {
    VARMO_REQUIRE_TOOL("unzip");
    TempDir dir;
    make_tree(dir / "tree");
    write_file(dir / "tree" / "bulk.bin", pseudo_random_bytes(6 * kMiB, 4));
    ASSERT_EQ(run_command("zip -q -r ../a.zip .", dir / "tree").exit_code, 0);
    const std::string old_bytes = read_file(dir / "a.zip");
    write_file(dir / "more.bin", pseudo_random_bytes(12 * kMiB, 5, true));

    int old_seen = 0;
    for (auto delay : {0ms, 20ms, 60ms, 150ms, 400ms, 1000ms, 3000ms}) {
        SCOPED_TRACE(delay.count());
        write_file(dir / "a.zip", old_bytes);
        run_varmo_with({"edit", "a.zip", "--add", "more.bin", "--delete", "x.txt"}, {{}, dir.path()}, [&](int pid) {
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
        });
        const std::string now = read_file(dir / "a.zip");
        if (now == old_bytes) {
            ++old_seen;
            continue;
        }
        auto t = run_command("unzip -tq a.zip", dir.path());
        EXPECT_EQ(t.exit_code, 0) << t.output;
        const std::string names = zip_names(dir / "a.zip");
        EXPECT_NE(names.find("more.bin"), std::string::npos) << names;
        EXPECT_EQ(names.find("x.txt"), std::string::npos) << names;
    }
    EXPECT_GT(old_seen, 0);
    // A leftover of a killed run does not stop the next edit.
    write_file(dir / "a.zip", old_bytes);
    auto r = run_varmo({"edit", "a.zip", "--delete", "x.txt"}, {{}, dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "a.zip.varmo-edit"));
}

// The names in a folder, none when it cannot be read (a work area may go
// away while it is looked at).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

std::vector<std::string> work_areas_in(const fs::path& dir) {
    std::vector<std::string> areas = names_in(dir);
    std::erase_if(areas, [](const std::string& n) { return !n.starts_with(".varmo-repack-"); });
    std::sort(areas.begin(), areas.end());
    return areas;
}

// Moments of a repack a signal is sent at, seen from outside: the work area
// made, the new archive begun, its first bytes written.
struct RepackMoment {
    const char* name;
    std::function<bool(const fs::path& area)> reached;
};
const std::vector<RepackMoment> kRepackMoments = {
    {"work area made", [](const fs::path&) { return true; }},
    {"creating", [](const fs::path& area) { return names_in(area).size() > 2; }},  // its proof, root, out
    {"writing",
     [](const fs::path& area) {
         for (const std::string& name : names_in(area)) {
             std::error_code ec;
             if (name.starts_with("out.") && fs::file_size(area / name, ec) > 0 && !ec) return true;
         }
         return false;
     }},
};

// Sends `signal` once the repack of an archive in `dir` reaches `moment`;
// the work areas `earlier` (left by killed runs) are not its own.
void signal_at(int pid, int signal, const fs::path& dir, const RepackMoment& moment,
               const std::vector<std::string>& earlier = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto reached = [&] {
        for (const std::string& area : work_areas_in(dir))
            if (!std::binary_search(earlier.begin(), earlier.end(), area) && moment.reached(dir / area)) return true;
        return false;
    };
    while (!reached() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    kill(pid, signal);
}

// A tar.gz from GNU tar whose repack takes a good second, and the edit run
// on it: an added file and a deleted one.
struct RepackWork {
    std::string old_bytes;
    std::vector<std::string> edit = {"edit", "w/a.tar.gz", "--add", "more.bin", "--delete", "x.txt"};

    explicit RepackWork(const fs::path& dir) {
        make_tree(dir / "tree");
        write_file(dir / "tree" / "bulk.txt", pseudo_random_bytes(12 * kMiB, 6, true));
        fs::create_directories(dir / "w");
        EXPECT_EQ(run_command("tar czf ../w/a.tar.gz .", dir / "tree").exit_code, 0);
        old_bytes = read_file(dir / "w" / "a.tar.gz");
        write_file(dir / "more.bin", pseudo_random_bytes(4 * kMiB, 7));
    }
};

TEST(ProgramEdit, CtrlCDuringARepackLeavesTheArchiveAndNoWorkArea) {
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    const RepackWork work(dir.path());
    for (const RepackMoment& moment : kRepackMoments) {
        SCOPED_TRACE(moment.name);
        auto r = run_varmo_with(work.edit, {{}, dir.path()},
                                [&](int pid) { signal_at(pid, SIGINT, dir / "w", moment); });
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_EQ(read_file(dir / "w" / "a.tar.gz"), work.old_bytes);
        EXPECT_EQ(files_in(dir / "w"), (std::vector<std::string>{"a.tar.gz"}));
    }
}

TEST(ProgramEdit, AKillDuringARepackLeavesTheOldOrTheCompleteNewArchive) {
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    const RepackWork work(dir.path());
    const fs::path archive = dir / "w" / "a.tar.gz";
    int old_seen = 0;
    const auto check = [&] {
        if (read_file(archive) == work.old_bytes) {
            ++old_seen;
            return;
        }
        auto t = run_varmo({"t", archive.string()}, {});
        EXPECT_EQ(t.exit_code, 0) << t.err;
        const std::string names = run_command("tar tzf w/a.tar.gz", dir.path()).output;
        EXPECT_NE(names.find("more.bin"), std::string::npos) << names;
        EXPECT_EQ(names.find("x.txt"), std::string::npos) << names;
        write_file(archive, work.old_bytes);
    };
    for (const RepackMoment& moment : kRepackMoments) {
        SCOPED_TRACE(moment.name);
        const auto earlier = work_areas_in(dir / "w");
        run_varmo_with(work.edit, {{}, dir.path()},
                       [&](int pid) { signal_at(pid, SIGKILL, dir / "w", moment, earlier); });
        check();
    }
    for (auto delay : {0ms, 30ms, 100ms, 200ms, 300ms, 450ms, 650ms, 1000ms}) {
        SCOPED_TRACE(delay.count());
        run_varmo_with(work.edit, {{}, dir.path()}, [&](int pid) {
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
        });
        check();
    }
    EXPECT_GT(old_seen, 0);
    // A kill in the moment between a work area's folder and its proof
    // leaves a folder that nothing proves ours, so no run removes it; it
    // holds nothing of the archive (at most a proof not yet written). It is
    // the user's to remove, and the runs below start without it.
    for (const std::string& area : work_areas_in(dir / "w")) {
        const fs::path path = dir / "w" / area;
        if (varmo::platform::is_owned_temp(path)) continue;
        for (const std::string& inner : names_in(path)) EXPECT_EQ(inner, ".varmo-own") << area;
        fs::remove_all(path);
    }
    // A kill leaves its work area behind (each edit above removed those of
    // the kills before it); the next edit works all the same and never
    // archives it, even when it adds its folder (and then leaves it, as it
    // leaves everything it was given); the edit after that removes it.
    run_varmo_with(work.edit, {{}, dir.path()},
                   [&](int pid) { signal_at(pid, SIGKILL, dir / "w", kRepackMoments[1], work_areas_in(dir / "w")); });
    check();
    const auto left = work_areas_in(dir / "w");
    EXPECT_GE(left.size(), 1u);
    auto r = run_varmo({"edit", "w/a.tar.gz", "--add", "w", "--delete", "x.txt"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string names = run_command("tar tzf w/a.tar.gz", dir.path()).output;
    EXPECT_NE(names.find("w/a.tar.gz"), std::string::npos) << names;
    EXPECT_EQ(names.find(".varmo-"), std::string::npos) << names;
    EXPECT_EQ(work_areas_in(dir / "w"), left);
    r = run_varmo({"edit", "w/a.tar.gz", "--delete", "w"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(work_areas_in(dir / "w"), std::vector<std::string>{});
}

// A second Ctrl-C ends the program at once; the work area of its edit,
// which may hold the whole unpacked archive, is removed on the way out
// when it is small, and named for the user otherwise, and a named one is
// removed by the next edit there. Both presses (SIGINT and SIGTERM, which
// are never merged into one) come once the new archive is begun, with the
// extracted tree in place.
TEST(ProgramEdit, ASecondCtrlCRemovesTheWorkAreaOrNamesIt) {
    VARMO_REQUIRE_TOOL("tar");
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    const RepackWork work(dir.path());
    run_tool_ok("7zz a -bd -bso0 ../w/a.7z .", dir / "tree");
    // More files than a quick removal takes.
    fs::create_directories(dir / "many");
    for (int i = 0; i < 5000; ++i) std::ofstream(dir / "many" / ("f" + std::to_string(i)));
    fs::copy_file(dir / "tree" / "bulk.txt", dir / "many" / "bulk.txt");
    run_tool_ok("7zz a -bd -bso0 ../w/many.7z .", dir / "many");
    struct Case {
        std::vector<std::string> edit;
        bool small;
    };
    const Case cases[] = {
        {work.edit, true},
        {{"edit", "w/a.7z", "--add", "more.bin", "--delete", "x.txt"}, true},
        {{"edit", "w/many.7z", "--add", "more.bin", "--delete", "f0"}, false},
    };
    constexpr std::string_view kLeft = "The work folder was left behind; the next edit or conversion in its folder removes it: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit[1]);
        const std::string old_bytes = read_file(dir / c.edit[1]);
        auto r = run_varmo_with(c.edit, {{}, dir.path()}, [&](int pid) {
            signal_at(pid, SIGINT, dir / "w", kRepackMoments[2]);
            kill(pid, SIGTERM);
        });
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.err.find("(press again to quit now)\n"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir / c.edit[1]), old_bytes);
        // What is left is named, and nothing else. (The edit's own clean-up,
        // set off by the first press, may have emptied part of a large tree
        // before the second came, and the rest is then quick; or go on
        // emptying one named as large until the end.)
        const std::vector<std::string> left = work_areas_in(dir / "w");
        std::vector<std::string> named;
        for (std::size_t at = r.err.find(kLeft); at != std::string::npos; at = r.err.find(kLeft, at + 1)) {
            const std::size_t start = at + kLeft.size() + 2;  // after "w/"
            named.push_back(r.err.substr(start, r.err.find('\n', start) - start));
        }
        EXPECT_EQ(named, left) << r.err;
        if (c.small) {
            EXPECT_EQ(left, std::vector<std::string>{});
        }
        for (const std::string& area : left) EXPECT_TRUE(fs::is_directory(dir / "w" / area));
        if (!left.empty()) {
            const auto next = run_varmo({"edit", c.edit[1], "--delete", "f1"}, {{}, dir.path()});
            EXPECT_EQ(next.exit_code, 0) << next.err;
        }
        EXPECT_EQ(work_areas_in(dir / "w"), std::vector<std::string>{});
    }
}

// The work area of an edit that is still running (here, stopped) is not
// another edit's to remove, even in the same folder.
TEST(ProgramEdit, AnotherRunningEditKeepsItsWorkArea) {
    VARMO_REQUIRE_TOOL("tar");
    TempDir dir;
    const RepackWork work(dir.path());
    fs::copy_file(dir / "w" / "a.tar.gz", dir / "w" / "b.tar.gz");
    std::vector<std::string> stopped_area;
    auto r = run_varmo_with(work.edit, {{}, dir.path()}, [&](int pid) {
        signal_at(pid, SIGSTOP, dir / "w", kRepackMoments[1]);
        stopped_area = work_areas_in(dir / "w");
        auto other = run_varmo({"edit", "w/b.tar.gz", "--delete", "x.txt"}, {{}, dir.path()});
        EXPECT_EQ(other.exit_code, 0) << other.err;
        EXPECT_EQ(work_areas_in(dir / "w"), stopped_area);
        kill(pid, SIGCONT);
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(stopped_area.size(), 1u);
    EXPECT_EQ(files_in(dir / "w"), (std::vector<std::string>{"a.tar.gz", "b.tar.gz"}));
}

}  // namespace
}  // namespace varmo::cli::testing
