// End-to-end tests of archives other programs write in ways of their own:
// Info-ZIP's Zip64 ZIP written to a pipe (a directory offset of all ones and
// no Zip64 end record) and GNU tar's incremental archives (folders stored
// as dumpdir entries that carry data), listed, tested, extracted and edited,
// and read back by those programs; the refusal of an edit of an archive a
// test finds damaged, which leaves it byte-identical; GNU tar's volume
// labels and multi-volume parts, and Solaris extended headers through every
// command.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varmo::testing::files_in;
using varmo::testing::pseudo_random_bytes;
using varmo::testing::read_file;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::write_file;

// The tree below `root` as path -> content ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root))
        tree[e.path().lexically_relative(root).generic_string()] = e.is_directory() ? "/" : read_file(e.path());
    return tree;
}

// What `varmo-cli x` makes of an archive in `dir`.
std::map<std::string, std::string> extracted(const fs::path& dir, const std::string& archive) {
    const fs::path out = dir / "x-out";
    fs::remove_all(out);
    const auto r = run_varmo({"x", archive, "-o", out.string()}, {{}, dir});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto tree = tree_of(out);
    fs::remove_all(out);
    return tree;
}

// The entries `varmo-cli l --json` lists, as path -> whether a folder.
std::map<std::string, bool> listed(const fs::path& dir, const std::string& archive) {
    const auto r = run_varmo({"l", "--json", archive}, {{}, dir});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, bool> entries;
    if (r.exit_code != 0) return entries;
    const json doc = json::parse(r.out);
    for (const json& e : doc["entries"]) {
        const std::string path = e["path"];
        // Only the archive's root folder ("./") comes to no name.
        if (path.empty()) {
            EXPECT_TRUE(e["isDir"].get<bool>()) << r.out;
        }
        EXPECT_TRUE(entries.emplace(path, e["isDir"].get<bool>()).second) << path;
    }
    return entries;
}

// An edit refused with `exit_code` and `err` in its message; every file of
// `dir` stays byte-identical and nothing is left beside the archive.
void expect_refused(const fs::path& dir, const std::vector<std::string>& args, int exit_code, const std::string& err) {
    SCOPED_TRACE(args[1]);
    std::map<std::string, std::string> before;
    for (const auto& f : files_in(dir))
        if (fs::is_regular_file(dir / f)) before[f] = read_file(dir / f);
    const auto r = run_varmo(args, {{}, dir});
    EXPECT_EQ(r.exit_code, exit_code) << r.err;
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    std::map<std::string, std::string> after;
    for (const auto& f : files_in(dir))
        if (fs::is_regular_file(dir / f)) after[f] = read_file(dir / f);
    EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------------------
// Info-ZIP: Zip64 to a pipe
// ---------------------------------------------------------------------------

TEST(ProgramEditForeign, InfoZipZip64ToAPipeIsReadAndEditedIntoASoundArchive) {
    for (const char* tool : {"zip", "unzip", "7zz", "bsdtar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    write_file(dir / "in" / "a.txt", "alpha\n");
    write_file(dir / "in" / "sub" / "b.bin", pseudo_random_bytes(70000, 5));
    write_file(dir / "c.txt", "added\n");
    // Output to a pipe: the offsets are not known to fit when the directory
    // is written, so it is marked "in the Zip64 record", which never comes.
    ASSERT_EQ(run_command("zip -q -fz - a.txt sub/b.bin | cat > ../pipe.zip", dir / "in").exit_code, 0);
    const std::string original = read_file(dir / "pipe.zip");
    ASSERT_GT(original.size(), 22u);
    ASSERT_EQ(original.substr(original.size() - 6, 4), std::string(4, '\xFF')) << "the fixture lost its fault";
    ASSERT_EQ(original.find("PK\x06\x06"), std::string::npos);

    const std::map<std::string, std::string> tree = tree_of(dir / "in");
    EXPECT_EQ(listed(dir.path(), "pipe.zip"), (std::map<std::string, bool>{{"a.txt", false}, {"sub/b.bin", false}}));
    const auto tested = run_varmo({"t", "pipe.zip"}, {{}, dir.path()});
    EXPECT_EQ(tested.exit_code, 0) << tested.err;
    std::map<std::string, std::string> files = tree;
    EXPECT_EQ(extracted(dir.path(), "pipe.zip"), files);

    const auto edited = run_varmo({"edit", "pipe.zip", "--add", "c.txt"}, {{}, dir.path()});
    ASSERT_EQ(edited.exit_code, 0) << edited.err;
    const std::string now = read_file(dir / "pipe.zip");
    // The kept entries (local header, data, descriptor) as they were, where
    // they were: everything in front of the old directory.
    const std::size_t directory_size = static_cast<unsigned char>(original[original.size() - 10]) |
                                       (static_cast<unsigned char>(original[original.size() - 9]) << 8);
    const std::size_t kept = original.size() - 22 - directory_size;
    EXPECT_EQ(now.substr(0, kept), original.substr(0, kept));

    const auto retested = run_varmo({"t", "pipe.zip"}, {{}, dir.path()});
    EXPECT_EQ(retested.exit_code, 0) << retested.err;
    files["c.txt"] = "added\n";
    EXPECT_EQ(extracted(dir.path(), "pipe.zip"), files);
    EXPECT_EQ(run_command("unzip -tq pipe.zip", dir.path()).exit_code, 0);
    const auto seven = run_command("7zz t pipe.zip", dir.path());
    EXPECT_EQ(seven.exit_code, 0) << seven.output;
    EXPECT_EQ(seven.output.find("Warning"), std::string::npos) << seven.output;
    EXPECT_EQ(seven.output.find("Error"), std::string::npos) << seven.output;
    // A streaming reader, which reads local headers and descriptors only.
    const auto streamed = run_command("bsdtar -xOf - sub/b.bin < pipe.zip | cmp - in/sub/b.bin", dir.path());
    EXPECT_EQ(streamed.exit_code, 0) << streamed.output;
}

// ---------------------------------------------------------------------------
// Archives a test calls damaged
// ---------------------------------------------------------------------------

// Two directory records that point at one local header; a TAR with a bad
// second header; a TAR folder by its name that declares data; a 7z with a
// damaged block. Each is refused by an edit, as `t` refuses it, and stays.
TEST(ProgramEditForeign, AnArchiveATestCallsDamagedIsRefusedWithTheDamageSaid) {
    for (const char* tool : {"zip", "7zz", "tar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    write_file(dir / "in" / "a.txt", "alpha\n");
    write_file(dir / "in" / "b.txt", "bravo\n");
    write_file(dir / "in" / "big.bin", pseudo_random_bytes(50000, 9, true));
    write_file(dir / "c.txt", "added\n");
    ASSERT_EQ(run_command("zip -q ../z.zip a.txt b.txt && tar cf ../t.tar a.txt b.txt big.bin && "
                          "7zz a -bd ../s.7z a.txt b.txt big.bin >/dev/null",
                          dir / "in")
                  .exit_code,
              0);
    const std::string damage = R"(import struct, tarfile, io
z = bytearray(open("z.zip", "rb").read())
cd = z.rfind(b"PK\x01\x02")  # the second record now names the first entry's header
z[cd + 42:cd + 46] = struct.pack("<I", 0)
open("overlap.zip", "wb").write(z)
t = bytearray(open("t.tar", "rb").read())
t[1024 + 148:1024 + 156] = b"0000000\0"  # a wrong checksum
open("bad.tar", "wb").write(t)
with tarfile.open("olddir.tar", "w", format=tarfile.USTAR_FORMAT) as o:
    i = tarfile.TarInfo("old/"); i.type = tarfile.REGTYPE; i.size = 5
    o.addfile(i, io.BytesIO(b"12345"))
    i = tarfile.TarInfo("old/x.txt"); i.size = 2
    o.addfile(i, io.BytesIO(b"x\n"))
s = bytearray(open("s.7z", "rb").read())
s[40] ^= 0xFF  # inside the packed data
open("bad.7z", "wb").write(s)
)";
    write_file(dir / "damage.py", damage);
    ASSERT_EQ(run_command("python3 damage.py && rm damage.py z.zip t.tar s.7z", dir.path()).exit_code, 0);

    struct Case {
        const char* archive;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"overlap.zip", "the archive has overlapping entries (possible zip bomb); repair it before editing"},
        {"bad.tar", "damaged TAR header at offset 1024"},
        {"olddir.tar", "the folder \"old\" (a name ending in '/') declares 5 bytes of data"},
        {"bad.7z", "the archive has damaged or unsafe entries; repair it before editing ("},
    };
    for (const Case& c : cases) {
        const auto t = run_varmo({"t", c.archive}, {{}, dir.path()});
        EXPECT_EQ(t.exit_code, 2) << c.archive << "\n" << t.out << t.err;
        expect_refused(dir.path(), {"edit", c.archive, "--add", "c.txt"}, 2, c.err);
    }
    for (const auto& f : files_in(dir.path())) EXPECT_EQ(f.find(".varmo-"), std::string::npos) << f;
}

// ---------------------------------------------------------------------------
// GNU incremental archives
// ---------------------------------------------------------------------------

// Every record of a TAR by its own walk over the blocks (python's tarfile
// misreads GNU incremental headers): for each entry, by name, its type, the
// hash of its header block and records as stored, of its header without
// the name and checksum fields, and of its data.
constexpr const char* kRawTar = R"(import hashlib, json, sys
d = open(sys.argv[1], "rb").read()
def num(f):
    if f[0] & 0x80: return int.from_bytes(f[1:], "big")
    f = f.split(b"\0")[0].strip()
    return int(f, 8) if f else 0
out, pos, start, long_name = {}, 0, 0, None
h = lambda b: hashlib.sha256(b).hexdigest()
while pos + 512 <= len(d):
    head = d[pos:pos + 512]
    if head == bytes(512):
        pos += 512; start = pos; continue
    size = num(head[124:136]); typ = chr(head[156]); end = pos + 512 + (size + 511) // 512 * 512
    if typ == "L":
        long_name = d[pos + 512:pos + 512 + size].split(b"\0")[0]; pos = end; continue
    name = (long_name or head[:100].split(b"\0")[0]).decode("utf-8", "replace")
    bare = head[100:148] + head[156:]
    out[name] = {"type": typ, "record": h(d[start:end]), "header": h(bare), "data": h(d[pos + 512:pos + 512 + size]),
                 "size": size}
    long_name = None; pos = end; start = pos
print(json.dumps(out, sort_keys=True))
)";

json raw_tar(const fs::path& dir, const std::string& archive) {
    const auto r = run_command("python3 raw.py " + shell_quote(archive), dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.exit_code == 0 ? json::parse(r.output) : json::object();
}

// GNU tar's own verbose listing of an incremental archive: with -vv it
// prints every dumpdir's stored names under its folder.
std::string gnu_incremental_listing(const fs::path& dir, const std::string& archive) {
    const auto r = run_command("tar --list --incremental -vv -f " + shell_quote(archive), dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
}

// dir/ (a top folder), ./ members, a second level, and a gzip one.
void make_incremental(const fs::path& root) {
    write_file(root / "dir" / "a.txt", "one\n");
    write_file(root / "dir" / "sub" / "b.txt", "two\n");
    write_file(root / "dir" / "gone.txt", "gone\n");
    write_file(root / "raw.py", kRawTar);
    write_file(root / "new.txt", "new\n");
    ASSERT_EQ(run_command("tar --listed-incremental=s0 -cf inc.tar dir && "
                          "tar --listed-incremental=s0.gz -czf inc.tar.gz dir && "
                          "(cd dir && tar --listed-incremental=../sdot -cf ../dot.tar .) && "
                          "cp s0 s1 && rm dir/gone.txt && echo three > dir/c.txt && "
                          "tar --listed-incremental=s1 -cf inc2.tar dir && "
                          "(cd dir && tar --listed-incremental=../sdot -cf ../dot2.tar ./)",
                          root)
                  .exit_code,
              0);
    ASSERT_EQ(run_command("rm -r dir s0 s0.gz s1 sdot", root).exit_code, 0);
}

TEST(ProgramEditForeign, GnuIncrementalDumpdirsAreFoldersInListTestAndExtract) {
    for (const char* tool : {"tar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    make_incremental(dir.path());
    const std::map<std::string, std::string> full = {
        {"dir", "/"}, {"dir/a.txt", "one\n"}, {"dir/gone.txt", "gone\n"}, {"dir/sub", "/"}, {"dir/sub/b.txt", "two\n"}};
    struct Case {
        const char* archive;
        std::map<std::string, bool> entries;
        std::map<std::string, std::string> tree;
    };
    std::map<std::string, std::string> dotted = full;
    dotted.erase("dir");
    std::map<std::string, std::string> below;
    for (const auto& [k, v] : dotted) below[k.substr(4)] = v;
    const std::vector<Case> cases = {
        {"inc.tar",
         {{"dir", true}, {"dir/sub", true}, {"dir/a.txt", false}, {"dir/gone.txt", false}, {"dir/sub/b.txt", false}},
         full},
        {"inc.tar.gz",
         {{"dir", true}, {"dir/sub", true}, {"dir/a.txt", false}, {"dir/gone.txt", false}, {"dir/sub/b.txt", false}},
         full},
        {"dot.tar", {{"sub", true}, {"a.txt", false}, {"gone.txt", false}, {"sub/b.txt", false}}, below},
        // The second level holds the folders (their dumpdirs say what stays)
        // and the new file only.
        {"inc2.tar", {{"dir", true}, {"dir/sub", true}, {"dir/c.txt", false}},
         {{"dir", "/"}, {"dir/sub", "/"}, {"dir/c.txt", "three\n"}}},
        {"dot2.tar", {{"sub", true}, {"c.txt", false}}, {{"sub", "/"}, {"c.txt", "three\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        std::map<std::string, bool> entries = listed(dir.path(), c.archive);
        entries.erase("");  // the root folder of the ./ archives
        EXPECT_EQ(entries, c.entries);
        std::size_t files = 0, folders = 0;
        for (const auto& [name, is_dir] : c.entries) ++(is_dir ? folders : files);
        const auto text = run_varmo({"l", c.archive}, {{}, dir.path()});
        EXPECT_NE(text.out.find(fmt::format("{} files, ", files)), std::string::npos) << text.out;
        const auto t = run_varmo({"t", "--json", c.archive}, {{}, dir.path()});
        EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
        if (t.exit_code == 0) {
            EXPECT_EQ(json::parse(t.out)["report"]["files"], files) << t.out;
        }
        EXPECT_EQ(extracted(dir.path(), c.archive), c.tree);
    }
}

TEST(ProgramEditForeign, AnEditOfAGnuIncrementalArchiveCopiesEveryOtherEntryAsStored) {
    for (const char* tool : {"tar", "bsdtar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    make_incremental(dir.path());

    struct Case {
        const char* archive;
        std::vector<std::string> ops;
        std::set<std::string> removed;                // raw names no longer there
        std::map<std::string, std::string> renamed;   // raw old name -> raw new name
        std::set<std::string> added;                  // raw names of new entries
        std::map<std::string, std::string> tree;      // what `x` gives afterwards
    };
    const std::vector<Case> cases = {
        {"inc.tar",
         {"--add", "new.txt", "--into", "dir", "--delete", "dir/a.txt", "--rename", "dir/sub", "dir/moved"},
         {"dir/a.txt"},
         {{"dir/sub/", "dir/moved/"}, {"dir/sub/b.txt", "dir/moved/b.txt"}},
         {"dir/new.txt"},
         {{"dir", "/"}, {"dir/gone.txt", "gone\n"}, {"dir/moved", "/"}, {"dir/moved/b.txt", "two\n"},
          {"dir/new.txt", "new\n"}}},
        {"dot.tar",
         {"--add", "new.txt", "--delete", "sub"},
         {"./sub/", "./sub/b.txt"},
         {},
         {"new.txt"},
         {{"a.txt", "one\n"}, {"gone.txt", "gone\n"}, {"new.txt", "new\n"}}},
        {"inc2.tar",
         {"--rename", "dir/c.txt", "dir/d.txt"},
         {},
         {{"dir/c.txt", "dir/d.txt"}},
         {},
         {{"dir", "/"}, {"dir/sub", "/"}, {"dir/d.txt", "three\n"}}},
        {"inc.tar.gz", {"--delete", "dir/gone.txt"}, {"dir/gone.txt"}, {}, {},
         {{"dir", "/"}, {"dir/a.txt", "one\n"}, {"dir/sub", "/"}, {"dir/sub/b.txt", "two\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string original = std::string("orig-") + c.archive;
        fs::copy_file(dir / c.archive, dir / original);
        const bool gz = std::string(c.archive).ends_with(".gz");
        const auto plain = [&](const std::string& name) {
            if (!gz) return name;
            EXPECT_EQ(run_command("gzip -dc " + shell_quote(name) + " > " + shell_quote(name + ".raw"), dir.path())
                          .exit_code,
                      0);
            return name + ".raw";
        };
        const json before = raw_tar(dir.path(), plain(original));
        const std::string listing_before = gnu_incremental_listing(dir.path(), original);

        std::vector<std::string> args = {"edit", c.archive};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        const auto r = run_varmo(args, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;

        const json after = raw_tar(dir.path(), plain(c.archive));
        for (const auto& [name, entry] : before.items()) {
            SCOPED_TRACE(name);
            if (c.removed.count(name) != 0) {
                EXPECT_FALSE(after.contains(name));
            } else if (const auto to = c.renamed.find(name); to != c.renamed.end()) {
                ASSERT_TRUE(after.contains(to->second));
                const json& moved = after[to->second];
                EXPECT_EQ(moved["type"], entry["type"]);
                EXPECT_EQ(moved["header"], entry["header"]);  // every field but the name
                EXPECT_EQ(moved["data"], entry["data"]);      // a dumpdir's too
            } else {
                ASSERT_TRUE(after.contains(name));
                EXPECT_EQ(after[name]["record"], entry["record"]);  // byte for byte
            }
        }
        std::set<std::string> added;
        for (const auto& [name, entry] : after.items())
            if (!before.contains(name) && std::none_of(c.renamed.begin(), c.renamed.end(),
                                                       [&](const auto& m) { return m.second == name; }))
                added.insert(name);
        EXPECT_EQ(added, c.added);

        // GNU tar still reads the dumpdirs it wrote: the top folder, kept by
        // every edit here, lists the names it listed before.
        const std::string listing_after = gnu_incremental_listing(dir.path(), c.archive);
        EXPECT_NE(listing_after.find(listing_before.substr(0, listing_before.find("\n\n"))), std::string::npos)
            << listing_before << "\n----\n" << listing_after;
        EXPECT_EQ(run_command("tar -tvf " + shell_quote(c.archive) + " >/dev/null", dir.path()).exit_code, 0);
        EXPECT_EQ(run_command("bsdtar -tvf " + shell_quote(c.archive) + " >/dev/null", dir.path()).exit_code, 0);
        const auto t = run_varmo({"t", c.archive}, {{}, dir.path()});
        EXPECT_EQ(t.exit_code, 0) << t.err;
        EXPECT_EQ(extracted(dir.path(), c.archive), c.tree);
    }
}

// A refusal names an entry a listing shows: never an empty example, also
// for an archive whose root folder is a dumpdir.
TEST(ProgramEditForeign, RefusalsOfAnIncrementalArchiveNameARealEntry) {
    for (const char* tool : {"tar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    make_incremental(dir.path());
    // A second ./a.txt appended: extraction would number one of the two.
    write_file(dir / "twice" / "a.txt", "again\n");
    ASSERT_EQ(run_command("tar -rf ../dot.tar ./a.txt", dir / "twice").exit_code, 0);
    expect_refused(dir.path(), {"edit", "dot.tar", "--add", "new.txt"}, 1,
                   "the archive has names that cannot be kept exactly (such as a.txt)");
    const auto r = run_varmo({"edit", "dot.tar", "--delete", "gone.txt"}, {{}, dir.path()});
    EXPECT_EQ(r.err.find("(such as )"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// GNU and Solaris records: volume labels, extended headers, volume parts
// ---------------------------------------------------------------------------

// GNU tar's volume label is no entry of `l` (the listing's count is what
// `x` writes) but the archive's comment; the last volume of a GNU
// multi-volume set read alone holds the end of a file, which `t` and `x`
// say (exit 2) and `x` never writes under the file's name, with one thread
// and with many, plain and compressed.
TEST(ProgramEditForeign, GnuVolumeLabelsAreNoEntriesAndAPartOfAFileIsSaid) {
    for (const char* tool : {"tar", "gzip"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    write_file(dir / "src" / "a.txt", "alpha\n");
    const std::vector<std::uint8_t> big = pseudo_random_bytes(228890, 11);
    write_file(dir / "src" / "b.bin", std::string(big.begin(), big.end()));
    const fs::path src = dir / "src";
    ASSERT_EQ(run_command("tar -c -V LABEL -f ../label.tar a.txt b.bin", src).exit_code, 0);
    ASSERT_EQ(run_command("tar -c -M -L 100 -f v1.tar -f ../v2.tar -f ../v3.tar a.txt b.bin", src).exit_code, 0);
    ASSERT_EQ(run_command("gzip -k label.tar v3.tar", dir.path()).exit_code, 0);

    for (const std::string archive : {"label.tar", "label.tar.gz"}) {
        SCOPED_TRACE(archive);
        const std::map<std::string, bool> entries = listed(dir.path(), archive);
        EXPECT_EQ(entries, (std::map<std::string, bool>{{"a.txt", false}, {"b.bin", false}}));
        const auto text = run_varmo({"l", archive}, {{}, dir.path()});
        EXPECT_NE(text.out.find("2 files, "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("LABEL"), std::string::npos) << text.out;  // the comment
        const auto doc = json::parse(run_varmo({"l", "--json", archive}, {{}, dir.path()}).out);
        EXPECT_EQ(doc["comment"], "LABEL");
        const auto t = run_varmo({"t", "--json", archive}, {{}, dir.path()});
        EXPECT_EQ(t.exit_code, 0) << t.err;
        EXPECT_EQ(json::parse(t.out)["report"]["files"], 2) << t.out;
        for (const char* threads : {"1", "4"}) {
            if (archive.ends_with(".gz") && std::string_view(threads) != "1") continue;  // one way is enough
            const fs::path out = dir / "out";
            fs::remove_all(out);
            const auto x = run_varmo({"x", archive, "-o", out.string(), "--threads", threads}, {{}, dir.path()});
            EXPECT_EQ(x.exit_code, 0) << x.err;
            EXPECT_EQ(tree_of(out), (std::map<std::string, std::string>{
                                        {"a.txt", "alpha\n"}, {"b.bin", std::string(big.begin(), big.end())}}));
        }
    }

    const std::string said = "b.bin: the archive is damaged: the file is continued from another volume: only ";
    for (const std::string archive : {"v3.tar", "v3.tar.gz", "v2.tar"}) {
        SCOPED_TRACE(archive);
        const auto l = run_varmo({"l", archive}, {{}, dir.path()});
        EXPECT_EQ(l.exit_code, 2) << l.err;
        EXPECT_NE((l.out + l.err).find("the file \"b.bin\" is continued from another volume"), std::string::npos)
            << l.out << l.err;
        const auto t = run_varmo({"t", archive}, {{}, dir.path()});
        EXPECT_EQ(t.exit_code, 2) << t.err;
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(threads);
            if (archive != "v3.tar" && std::string_view(threads) != "1") continue;  // one way is enough
            const fs::path out = dir / "out";
            fs::remove_all(out);
            const auto x = run_varmo({"x", archive, "-o", out.string(), "--threads", threads}, {{}, dir.path()});
            EXPECT_EQ(x.exit_code, 2) << x.err;
            EXPECT_NE(x.err.find(said), std::string::npos) << x.err;
            EXPECT_FALSE(fs::exists(out / "b.bin"));
        }
        if (archive != "v2.tar") {
            EXPECT_NE(t.err.find(said), std::string::npos) << t.err;
        }
    }
    // Korean: the same exit, the part named.
    const auto ko = run_varmo({"x", "v3.tar", "-o", "out-ko"}, {{{"VARMO_LANG", "ko"}}, dir.path()});
    EXPECT_EQ(ko.exit_code, 2) << ko.err;
    EXPECT_NE(ko.err.find("b.bin"), std::string::npos) << ko.err;
    EXPECT_FALSE(fs::exists(dir / "out-ko" / "b.bin"));
}

// A Solaris extended header ('X') is read as a PAX one by `l`, `t` and `x`,
// and an edit or a conversion keeps it what it is: the record of the entry
// after it, never an entry of its own.
TEST(ProgramEditForeign, ASolarisExtendedHeaderStaysARecordThroughEditAndConvert) {
    for (const char* tool : {"tar", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    const std::string long_name = "d/" + std::string(120, 'n') + ".txt";
    write_file(dir / "make.py", fmt::format(R"(import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    for name, data in (("{}", b"long\n"), ("short.txt", b"short\n"), ("keep.txt", b"keep\n")):
        info = tarfile.TarInfo(name)
        info.size, info.mtime = len(data), 1234567890.5
        t.addfile(info, io.BytesIO(data))
)",
                                            long_name));
    ASSERT_EQ(run_command("python3 make.py pax.tar", dir.path()).exit_code, 0);
    std::string bytes = read_file(dir / "pax.tar");
    int retyped = 0;
    for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
        if (bytes[at + 156] != 'x' || bytes.compare(at + 257, 5, "ustar") != 0) continue;
        bytes[at + 156] = 'X';
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 148), 8, ' ');
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(bytes[at + i]);
        const std::string field = fmt::format("{:06o}", sum) + std::string(1, '\0');
        bytes.replace(at + 148, field.size(), field);
        ++retyped;
    }
    ASSERT_EQ(retyped, 3);
    write_file(dir / "sun.tar", bytes);
    const std::map<std::string, std::string> whole = {
        {"d", "/"}, {long_name, "long\n"}, {"short.txt", "short\n"}, {"keep.txt", "keep\n"}};
    EXPECT_EQ(listed(dir.path(), "sun.tar"),
              (std::map<std::string, bool>{{long_name, false}, {"short.txt", false}, {"keep.txt", false}}));
    EXPECT_EQ(run_varmo({"t", "sun.tar"}, {{}, dir.path()}).exit_code, 0);
    EXPECT_EQ(extracted(dir.path(), "sun.tar"), whole);

    const auto edit = run_varmo({"edit", "sun.tar", "--delete", "short.txt"}, {{}, dir.path()});
    ASSERT_EQ(edit.exit_code, 0) << edit.err;
    EXPECT_EQ(listed(dir.path(), "sun.tar"), (std::map<std::string, bool>{{long_name, false}, {"keep.txt", false}}));
    // GNU tar reads the records it kept as it read them before.
    const auto gnu = run_command("tar -tf sun.tar", dir.path());
    EXPECT_EQ(gnu.exit_code, 0) << gnu.output;
    EXPECT_EQ(gnu.output, long_name + "\nkeep.txt\n");

    const auto converted = run_varmo({"convert", "sun.tar", "sun.zip"}, {{}, dir.path()});
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    std::map<std::string, bool> zip_entries = listed(dir.path(), "sun.zip");
    zip_entries.erase("d");
    EXPECT_EQ(zip_entries, (std::map<std::string, bool>{{long_name, false}, {"keep.txt", false}}));
}

}  // namespace
}  // namespace varmo::cli::testing
