// End-to-end tests of what an edit leaves alone: TAR archives made by
// python's tarfile (modes with set-id and sticky bits, owners, a time before
// 1970, PAX sub-second times, long names in PAX and GNU form) and 7z
// archives made by 7zz (Unix modes, times to 100 ns, Hidden, System and
// read-only folders), edited and compared entry by entry, before and after,
// by those programs' own readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "varmo/testing/support.h"

namespace varmo::cli::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varmo::testing::run_command;
using varmo::testing::shell_quote;
using varmo::testing::TempDir;
using varmo::testing::read_file;
using varmo::testing::write_file;

// A TAR whose entries carry what a work folder cannot hold, its root folder
// ("./") among them. argv: the path and "pax" or "gnu".
constexpr const char* kMakeTar = R"(import io, sys, tarfile
path, form = sys.argv[1], sys.argv[2]
mode = "w:gz" if path.endswith(".gz") else "w:xz" if path.endswith(".xz") else "w"
fmt = tarfile.PAX_FORMAT if form == "pax" else tarfile.GNU_FORMAT
def add(t, name, data=None, **fields):
    i = tarfile.TarInfo(name)
    for k, v in fields.items(): setattr(i, k, v)
    if data is None:
        i.type = tarfile.DIRTYPE
        t.addfile(i)
    else:
        i.size = len(data)
        t.addfile(i, io.BytesIO(data))
with tarfile.open(path, mode, format=fmt) as t:
    add(t, ".", mode=0o750, uid=5, mtime=1500000000)
    add(t, "bin", mode=0o755, mtime=1600000000)
    add(t, "bin/run.sh", b"#!/bin/sh\necho hi\n", mode=0o4755, uid=1000, gid=100, uname="alice", gname="staff",
        mtime=1234567890.25)
    add(t, "shared", mode=0o2750, uid=0, gid=50, uname="root", gname="proj", mtime=1500000000)
    add(t, "tmp", mode=0o1777, mtime=1500000001)
    add(t, "tool", b"\x7fELF" + bytes(3000), mode=0o755, uid=3, gid=4, mtime=1500000002.75)
    add(t, "secret.txt", b"secret\n", mode=0o400, uname="carol", mtime=1500000003)
    add(t, "old.txt", b"from 1950\n", mode=0o644, mtime=-631152000)
    add(t, "deep/" + "l" * 120 + ".txt", b"long\n", mode=0o640, uid=7, gid=8, uname="u", gname="g",
        mtime=1400000000.125)
    add(t, "gone.txt", b"gone\n", mtime=1500000004)
    add(t, "before.txt", b"renamed\n", mode=0o600, uid=42, gid=43, uname="bob", gname="bobs", mtime=1300000000.5)
    # Entries extraction makes no file of.
    add(t, "dev", mode=0o755, mtime=1500000005)
    for name, kind in (("dev/null", tarfile.CHRTYPE), ("dev/pipe", tarfile.FIFOTYPE)):
        i = tarfile.TarInfo(name)
        i.type, i.mode, i.devmajor, i.devminor, i.mtime = kind, 0o666, 1, 3, 1500000006
        t.addfile(i)
)";

// Every member of a TAR as python reads it, by name: its header fields, its
// PAX records but "path", its data's hash, and whether its stored bytes
// (header blocks, records, data and padding) appear unchanged in the TAR
// named by argv[2], when one is given.
constexpr const char* kDumpTar = R"(import gzip, hashlib, json, lzma, sys, tarfile
def raw(path):
    data = open(path, "rb").read()
    return gzip.decompress(data) if path.endswith(".gz") else lzma.decompress(data) if path.endswith(".xz") else data
other = raw(sys.argv[2]) if len(sys.argv) > 2 else b""
mine = raw(sys.argv[1])
out = {}
with tarfile.open(sys.argv[1]) as t:
    for m in t.getmembers():
        d = {k: getattr(m, k) for k in ("mode", "uid", "gid", "uname", "gname", "size", "linkname", "devmajor",
                                        "devminor")}
        d["type"] = m.type.decode("latin-1")
        d["mtime"] = repr(m.mtime)
        d["pax"] = {k: v for k, v in m.pax_headers.items() if k != "path"}
        d["data"] = hashlib.sha256(t.extractfile(m).read()).hexdigest() if m.isfile() else ""
        end = m.offset_data + (m.size + 511) // 512 * 512
        d["bytes_kept"] = bool(other) and mine[m.offset:end] in other
        out[m.name] = d
print(json.dumps(out, sort_keys=True))
)";

json tar_members(const fs::path& dir, const std::string& archive, const std::string& other = {}) {
    const auto r = run_command("python3 dump.py " + shell_quote(archive) + (other.empty() ? "" : " " + shell_quote(other)),
                               dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.exit_code == 0 ? json::parse(r.output) : json::object();
}

// `7zz l -slt` records by path: what 7-Zip itself reads of each entry.
std::map<std::string, std::map<std::string, std::string>> sevenz_records(const fs::path& dir,
                                                                         const std::string& archive,
                                                                         const std::string& password = {}) {
    const auto r =
        run_command("7zz l -slt -bd " + (password.empty() ? std::string() : "-p" + password + " ") + shell_quote(archive),
                    dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::map<std::string, std::map<std::string, std::string>> records;
    std::string path;
    bool in_entries = false;
    std::size_t at = 0;
    while (at < r.output.size()) {
        std::size_t end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("----------")) in_entries = true;
        if (!in_entries) continue;
        const std::size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (key == "Path") {
            path = value;
            continue;
        }
        // Where the entry lies in the new archive is the writer's business;
        // a time left undefined (as the new entries' creation times make
        // the others') is none.
        if (key != "Packed Size" && key != "Block" && key != "Method" && !value.empty() && !path.empty())
            records[path][key] = value;
    }
    return records;
}

TEST(ProgramEditKeeps, TarEntriesTheEditLeavesAloneKeepEveryHeaderField) {
    VARMO_REQUIRE_TOOL("python3");
    struct Case {
        const char* archive;
        const char* form;
    };
    // The compressed TARs share one path: gz and xz stand for all of them.
    for (const Case& c : {Case{"p.tar", "pax"}, Case{"p.tar.gz", "pax"}, Case{"g.tar", "gnu"}, Case{"g.tar.xz", "gnu"}}) {
        SCOPED_TRACE(c.archive);
        TempDir dir;
        write_file(dir / "make.py", kMakeTar);
        write_file(dir / "dump.py", kDumpTar);
        ASSERT_EQ(run_command(std::string("python3 make.py ") + c.archive + " " + c.form, dir.path()).exit_code, 0);
        ASSERT_EQ(run_command(std::string("cp ") + c.archive + " before-" + c.archive, dir.path()).exit_code, 0);
        write_file(dir / "newdir" / "n.txt", "new\n");
        ASSERT_EQ(run_command("touch -d '2001-09-09 01:46:40' newdir", dir.path()).exit_code, 0);

        const std::string long_name = "deep/" + std::string(120, 'l') + ".txt";
        const std::string longer = "renamed/" + std::string(110, 'r') + ".txt";
        auto r = run_varmo({"edit", c.archive, "--add", "newdir", "--delete", "gone.txt", "--rename", "before.txt",
                            longer, "--rename", long_name, "short.txt", "--rename", "bin", "tools/bin", "--rename",
                            "dev", "devices"},
                           {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;

        const json before = tar_members(dir.path(), std::string("before-") + c.archive, c.archive);
        const json after = tar_members(dir.path(), c.archive);
        const std::map<std::string, std::string> renamed = {{"before.txt", longer},
                                                            {long_name, "short.txt"},
                                                            {"bin", "tools/bin"},
                                                            {"bin/run.sh", "tools/bin/run.sh"},
                                                            {"dev", "devices"},
                                                            {"dev/null", "devices/null"},
                                                            {"dev/pipe", "devices/pipe"}};
        for (const auto& [name, fields] : before.items()) {
            SCOPED_TRACE(name);
            if (name == "gone.txt") {
                EXPECT_FALSE(after.contains(name));
                continue;
            }
            const auto moved = renamed.find(name);
            const std::string now = moved == renamed.end() ? name : moved->second;
            ASSERT_TRUE(after.contains(now)) << after.dump();
            json expected = fields, got = after[now];
            expected.erase("bytes_kept");
            got.erase("bytes_kept");
            EXPECT_EQ(got, expected);
            // Untouched entries are the very bytes they were.
            if (moved == renamed.end()) {
                EXPECT_TRUE(fields["bytes_kept"].get<bool>());
            }
        }
        // The added folder has its own time; no folder the archive only
        // implied ("deep") and nothing else appeared.
        ASSERT_TRUE(after.contains("newdir"));
        EXPECT_EQ(after["newdir"]["mtime"], "1000000000");
        EXPECT_TRUE(after.contains("newdir/n.txt"));
        EXPECT_FALSE(after.contains("deep"));
        // Less gone.txt; more newdir, newdir/n.txt and the folders the
        // renames made: tools and renamed.
        EXPECT_EQ(after.size(), before.size() - 1 + 4) << after.dump();
        // Read back whole by us too.
        EXPECT_EQ(run_varmo({"t", c.archive}, {{}, dir.path()}).exit_code, 0);
    }
}

// Devices and FIFOs are entries like any other to an edit, though
// extraction makes no file of them: deleted, renamed, and their names
// refused as targets of a rename. Archives of python's tarfile and of GNU
// tar and bsdtar (a tree with FIFOs).
TEST(ProgramEditKeeps, TarDevicesAndFifosAreDeletedAndRenamedLikeOtherEntries) {
    VARMO_REQUIRE_TOOL("python3");
    struct Archive {
        const char* name;
        std::string make;  // run in the test's folder
        const char* tool;
    };
    const std::string tree = "mkdir -p t/dev && echo secret > t/secret.txt && mkfifo t/dev/pipe t/dev/null && ";
    const Archive archives[] = {
        {"p.tar", "python3 make.py p.tar pax", "python3"},
        {"g.tar.gz", "python3 make.py g.tar.gz gnu", "python3"},
        {"gnu.tar.xz", tree + "tar -C t -cJf gnu.tar.xz secret.txt dev", "tar"},
        {"bsd.tar", tree + "bsdtar -C t -cf bsd.tar secret.txt dev", "bsdtar"},
    };
    struct Edit {
        std::vector<std::string> args;
        std::map<std::string, std::string> moved;  // old name -> new name; "" for gone
    };
    const std::vector<Edit> edits = {
        {{"--delete", "dev/pipe"}, {{"dev/pipe", ""}}},
        {{"--rename", "dev/null", "dev/null2"}, {{"dev/null", "dev/null2"}}},
        {{"--delete", "dev/null", "--rename", "dev/pipe", "dev/null"}, {{"dev/null", ""}, {"dev/pipe", "dev/null"}}},
    };
    for (const Archive& a : archives) {
        if (!varmo::testing::have_tool(a.tool)) continue;
        TempDir dir;
        write_file(dir / "make.py", kMakeTar);
        write_file(dir / "dump.py", kDumpTar);
        ASSERT_EQ(run_command(a.make, dir.path()).exit_code, 0) << a.name;
        const std::string pristine = std::string("pristine-") + a.name;
        ASSERT_EQ(run_command(std::string("cp ") + a.name + " " + pristine, dir.path()).exit_code, 0);
        const json before = tar_members(dir.path(), pristine);
        ASSERT_TRUE(before.contains("dev/pipe") && before.contains("dev/null")) << before.dump();
        for (const Edit& e : edits) {
            SCOPED_TRACE(std::string(a.name) + " " + e.args.front() + " " + e.args[1]);
            ASSERT_EQ(run_command("cp " + pristine + " " + a.name, dir.path()).exit_code, 0);
            std::vector<std::string> args = {"edit", a.name};
            args.insert(args.end(), e.args.begin(), e.args.end());
            const auto r = run_varmo(args, {{}, dir.path()});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            const json after = tar_members(dir.path(), a.name, pristine);
            std::size_t expected_count = 0;
            for (const auto& [name, fields] : before.items()) {
                const auto moved = e.moved.find(name);
                const std::string now = moved == e.moved.end() ? name : moved->second;
                if (now.empty()) continue;
                ++expected_count;
                ASSERT_TRUE(after.contains(now)) << now << " in " << after.dump();
                json expected = fields, got = after[now];
                expected.erase("bytes_kept");
                got.erase("bytes_kept");
                EXPECT_EQ(got, expected) << now;
                // Every entry the edit did not rename is the very bytes it was.
                if (moved == e.moved.end()) {
                    EXPECT_TRUE(after[now]["bytes_kept"].get<bool>()) << now;
                }
            }
            EXPECT_EQ(after.size(), expected_count) << after.dump();
        }
        // Renaming onto a device's or a FIFO's name is refused as onto any
        // name, and so is naming one that is not there; the archive stays.
        ASSERT_EQ(run_command("cp " + pristine + " " + a.name, dir.path()).exit_code, 0);
        const std::string kept = read_file(dir / a.name);
        const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
            {{"--rename", "secret.txt", "dev/null"}, "an entry named dev/null already exists"},
            {{"--rename", "dev/pipe", "dev/null"}, "an entry named dev/null already exists"},
            {{"--delete", "dev/fifo"}, "dev/fifo"},
        };
        for (const auto& [edit, message] : refused) {
            std::vector<std::string> args = {"edit", a.name};
            args.insert(args.end(), edit.begin(), edit.end());
            const auto r = run_varmo(args, {{}, dir.path()});
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
            EXPECT_EQ(read_file(dir / a.name), kept);
        }
    }
}

TEST(ProgramEditKeeps, SevenZEntriesTheEditLeavesAloneKeepTheirAttributesAndTimes) {
    VARMO_REQUIRE_TOOL("7zz");
    struct Case {
        const char* archive;
        std::string password;  // the encrypted archive takes the other writer
        std::string switches;  // creation and access times stored too
    };
    for (const Case& c : {Case{"u.7z", "", ""}, Case{"e.7z", "Secret", ""}, Case{"t.7z", "", " -mtc=on -mta=on"},
                          Case{"te.7z", "Secret", " -mtc=on -mta=on"}}) {
        SCOPED_TRACE(c.archive);
        TempDir dir;
        write_file(dir / "t" / "run.sh", "#!/bin/sh\n");
        write_file(dir / "t" / "ro.txt", "read only\n");
        write_file(dir / "t" / "sub" / "a.txt", "a\n");
        write_file(dir / "t" / "gone.txt", "gone\n");
        write_file(dir / "t" / "before.txt", "renamed\n");
        write_file(dir / "newdir" / "n.txt", "new\n");
        ASSERT_EQ(run_command("chmod 4755 t/run.sh && chmod 0400 t/ro.txt && chmod 0750 t/sub && "
                              "touch -d '2005-06-07 08:09:10.123456789' t/run.sh t/ro.txt t/sub/a.txt t/before.txt && "
                              "touch -d '2004-01-01 00:00:00.5' t/sub && touch -d '2001-09-09 01:46:40.25' newdir && "
                              // Ahead of every other time: no read moves it.
                              "touch -a -d '2099-01-02 03:04:05.6789012' t/sub/a.txt t/before.txt newdir/n.txt",
                              dir.path())
                      .exit_code,
                  0);
        const std::string password = c.password.empty() ? "" : " -p" + c.password + " -mhe";
        ASSERT_EQ(run_command("cd t && 7zz a -bd" + password + c.switches + " ../" + c.archive + " . >/dev/null",
                              dir.path())
                      .exit_code,
                  0);
        const auto before = sevenz_records(dir.path(), c.archive, c.password);
        std::vector<std::string> args = {"edit", c.archive, "--add", "newdir", "--delete", "gone.txt",
                                         "--rename", "before.txt", "sub/after.txt"};
        if (!c.password.empty()) args.insert(args.end(), {"-p", c.password});
        auto r = run_varmo(args, {{}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto after = sevenz_records(dir.path(), c.archive, c.password);

        for (const auto& [path, fields] : before) {
            SCOPED_TRACE(path);
            if (path == "gone.txt") {
                EXPECT_EQ(after.count(path), 0u);
                continue;
            }
            const std::string now = path == "before.txt" ? "sub/after.txt" : path;
            ASSERT_EQ(after.count(now), 1u);
            EXPECT_EQ(after.at(now), fields);
        }
        ASSERT_EQ(before.count("run.sh"), 1u);
        EXPECT_EQ(before.at("run.sh").at("Attributes"), "A -rwsr-xr-x");
        ASSERT_EQ(after.count("newdir"), 1u);
        EXPECT_EQ(after.at("newdir").at("Modified"), "2001-09-09 01:46:40.2500000");
        EXPECT_EQ(after.size(), before.size() + 1);  // gone.txt; newdir, newdir/n.txt
        // An added file gets what creation gives it: its source's access
        // time (not its copy's in the work folder) where a password takes
        // the writer that stores one, none otherwise.
        ASSERT_EQ(after.count("newdir/n.txt"), 1u);
        const auto& added = after.at("newdir/n.txt");
        if (c.password.empty()) {
            EXPECT_EQ(added.count("Accessed"), 0u);
        } else {
            ASSERT_EQ(added.count("Accessed"), 1u);
            EXPECT_EQ(added.at("Accessed"), "2099-01-02 03:04:05.6789012");
        }
        if (!c.switches.empty()) {
            ASSERT_EQ(before.count("sub/a.txt"), 1u);
            EXPECT_EQ(before.at("sub/a.txt").at("Accessed"), "2099-01-02 03:04:05.6789012");
            EXPECT_EQ(before.at("sub/a.txt").count("Created"), 1u);
            EXPECT_EQ(after.at("sub/after.txt").at("Accessed"), "2099-01-02 03:04:05.6789012");
        }
    }
}

TEST(ProgramEditKeeps, HiddenSystemAndReadOnlyEntriesOfA7zKeepTheirAttributes) {
    VARMO_REQUIRE_TOOL("7zz");
    VARMO_REQUIRE_FIXTURES(fixtures);
    const fs::path fixture = fixtures / "7z" / "test_read_format_7zip_win_attrib.7z";
    TempDir dir;
    fs::copy_file(fixture, dir / "w.7z");
    write_file(dir / "new.txt", "new\n");
    const auto before = sevenz_records(dir.path(), "w.7z");
    auto r = run_varmo({"edit", "w.7z", "--add", "new.txt"}, {{}, dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto after = sevenz_records(dir.path(), "w.7z");
    ASSERT_EQ(before.count("hidden_dir"), 1u);
    EXPECT_EQ(before.at("hidden_dir").at("Attributes"), "HD");
    for (const auto& [path, fields] : before) {
        SCOPED_TRACE(path);
        ASSERT_EQ(after.count(path), 1u);
        EXPECT_EQ(after.at(path), fields);
    }
    EXPECT_EQ(after.size(), before.size() + 1);
}

TEST(ProgramEditKeeps, AnAddedFolderKeepsItsOwnTimeInEveryStrategy) {
    for (const char* tool : {"7zz", "python3"})
        if (!varmo::testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    struct Case {
        const char* archive;
        std::string make;
        std::string folder_time;  // printed by another program's reader
    };
    const Case cases[] = {
        {"a.zip", "python3 -c 'import zipfile; zipfile.ZipFile(\"a.zip\", \"w\").writestr(\"k.txt\", \"k\")'",
         "python3 -c 'import zipfile; print(zipfile.ZipFile(\"a.zip\").getinfo(\"newdir/\").date_time)'"},
        {"a.7z", "7zz a -bd a.7z k.txt >/dev/null", "7zz l -slt a.7z | sed -n \"/^Path = newdir$/,/^$/p\" | grep -a ^Modified"},
        {"a.tar.gz", "python3 -c 'import tarfile; t = tarfile.open(\"a.tar.gz\", \"w:gz\"); t.add(\"k.txt\"); t.close()'",
         "python3 -c 'import tarfile; print(tarfile.open(\"a.tar.gz\").getmember(\"newdir\").mtime)'"},
    };
    const std::map<std::string, std::string> expected = {{"a.zip", "(2001, 9, 9, 1, 46, 40)\n"},
                                                         {"a.7z", "Modified = 2001-09-09 01:46:40.0000000\n"},
                                                         {"a.tar.gz", "1000000000\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        TempDir dir;
        write_file(dir / "k.txt", "k");
        write_file(dir / "newdir" / "n.txt", "new\n");
        ASSERT_EQ(run_command(c.make, dir.path()).exit_code, 0);
        ASSERT_EQ(run_command("TZ=UTC touch -d '2001-09-09 01:46:40' newdir", dir.path()).exit_code, 0);
        // A ZIP keeps local times: one zone for the edit and the reader.
        const auto r = run_varmo({"edit", c.archive, "--add", "newdir"}, {{{"TZ", "UTC"}}, dir.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(run_command("TZ=UTC " + c.folder_time, dir.path()).output, expected.at(c.archive));
    }
}

}  // namespace
}  // namespace varmo::cli::testing
