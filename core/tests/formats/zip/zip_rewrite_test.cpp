// Tests of the ZIP rewrite behind the edit command: what the operations do
// to names, and rewrite_zip_entries on archives made by 7zz (AES-256),
// Info-ZIP (ZipCrypto with descriptors, a link, a comment) and python
// (Zip64 records): kept entries keep their bytes, times and host; other
// programs accept the result; failures end the call and leave the source
// as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codecs/zip_crypto.h"
#include "write/edit_ops.h"
#include "formats/zip/zip_entry.h"
#include "formats/zip/zip_records.h"
#include "formats/zip/zip_rewrite.h"
#include "formats/zip/zip_writer.h"
#include "varmo/edit.h"
#include "varmo/testing/support.h"
#include "zip_test_support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using namespace ziptest;
using testing::pseudo_random_bytes;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t kOldTime = 1500000000;  // 2017, an odd second

TEST(EditOps, RemovalsAndRenamesFollowFoldersButNotLookalikes) {
    const std::vector<EditOp> ops = {EditDelete{{"docs", "\\gone\\"}}, EditReplace{"r.txt", "/tmp/r"},
                                     EditRename{"a", "b"}, EditRename{"b/x", "c/./y"}, EditRename{"/Up/", "down"}};
    struct Case {
        const char* name;
        bool removed;
        const char* renamed;  // nullptr: unchanged
    };
    const Case cases[] = {
        {"docs", true, nullptr},     {"docs/a", true, nullptr},   {"docs2/a", false, nullptr},
        {"Docs", false, nullptr},    {"gone/x", true, nullptr},   {"r.txt", true, nullptr},
        {"r.txt2", false, nullptr},  {"a", false, "b"},           {"a/x", false, "c/y"},
        {"a/xy", false, "b/xy"},     {"ab", false, nullptr},      {"Up/z", false, "down/z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_removed_by_ops(c.name, ops), c.removed) << c.name;
        auto r = apply_renames(c.name, ops);
        if (c.renamed == nullptr) {
            EXPECT_FALSE(r) << c.name;
        } else {
            EXPECT_EQ(r.value_or("(none)"), c.renamed) << c.name;
        }
    }
    EXPECT_EQ(edit_entry_path("/x//y/./"), "x/y");
    EXPECT_EQ(edit_entry_path("\\"), "");
}

Result<void> rewrite_into(const Opened& src, const fs::path& out, const std::vector<EditOp>& ops,
                          const std::vector<InputItem>& inputs, std::optional<std::string> password) {
    std::set<std::string> replaced;
    for (const auto& i : inputs) replaced.insert(i.archive_name);
    auto file = platform::File::create(out);
    EXPECT_TRUE(file);
    ZipWriter<platform::File> writer(std::move(*file));
    ProgressContext progress;
    std::optional<std::span<const std::uint8_t>> pw;
    if (password) pw = std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size());
    const ZipRewrite rw{src.catalog, writer, progress, ops, replaced, src.source, inputs, 6, pw, nullptr};
    VARMO_TRY(rewrite_zip_entries(rw));
    auto finished = std::move(writer).finish();
    if (!finished) return ArchiveError::io(finished.error());
    auto sink = std::move(*finished).into_inner();
    if (!sink) return ArchiveError::io(sink.error());
    return {};
}

Opened open_with_password(const fs::path& p, std::optional<std::string> password) {
    auto src = VolumeSet::open({p});
    EXPECT_TRUE(src);
    auto c = read_zip_central_directory(*src, OpenOptions{password, {}});
    EXPECT_TRUE(c) << c.error().message();
    return {*src, std::move(*c)};
}

std::vector<std::uint8_t> packed_bytes(const Opened& z, const ZipEntry& e) {
    auto at = read_local_header(z.source, e);
    EXPECT_TRUE(at);
    auto bytes = z.source.read_exact_at(*at, e.compressed_size);
    EXPECT_TRUE(bytes);
    return *bytes;
}

bool has_high_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

InputItem new_file(const fs::path& p, std::string name) {
    InputItem i;
    i.source_path = p;
    i.archive_name = std::move(name);
    i.size = fs::file_size(p);
    i.mtime = 1700000000;
    return i;
}

// The tree every source archive is made from; times are set to kOldTime.
void make_tree(const fs::path& root) {
    write_file(root / "dir" / "f1.txt", std::string(3000, 'f'));
    write_file(root / "dir" / "sub" / "f2.txt", pseudo_random_bytes(2000, 1, true));
    write_file(root / "한글.txt", "hangul\n");
    write_file(root / "del.txt", "to be deleted\n");
    write_file(root / "keep.bin", pseudo_random_bytes(5000, 2));
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_symlink())
            fs::last_write_time(e.path(), std::chrono::file_clock::from_sys(
                                              std::chrono::sys_seconds(std::chrono::seconds(kOldTime))));
}

TEST(ZipRewrite, KeptEntriesStayByteForByteAndToolsAcceptTheResult) {
    for (const char* tool : {"7zz", "zip", "unzip", "python3"})
        if (!testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    struct Source {
        const char* name;
        std::string make;                     // run in the tree
        std::optional<std::string> password;      // of the archive
        std::optional<std::string> new_password;  // of the new entries (WinZip AES)
        std::vector<std::string> checks;          // {} is the rewritten archive
    };
    const std::vector<Source> sources = {
        {"7zz-aes.zip", "7zz a -bd -tzip -mx=5 -pSecret -mem=AES256 ../7zz-aes.zip . >/dev/null", "Secret",
         "Secret", {"7zz t -bd -pSecret {} >/dev/null"}},
        {"infozip.zip", "ln -s keep.bin lnk && echo 'the comment' | zip -q -y -r -z -P Secret ../infozip.zip .",
         // Info-ZIP reads no WinZip AES: the new entries stay plain here.
         "Secret", std::nullopt, {"unzip -tq -P Secret {}", "7zz t -bd -pSecret {} >/dev/null"}},
        {"python64.zip",
         "python3 -c 'import os,zipfile\n"
         "with zipfile.ZipFile(\"../python64.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
         "  for d, _, fs in sorted(os.walk(\".\")):\n"
         "    for f in sorted(fs):\n"
         "      p = os.path.join(d, f)[2:]\n"
         "      i = zipfile.ZipInfo.from_file(p)\n"
         "      i.compress_type = zipfile.ZIP_DEFLATED\n"
         "      with open(p, \"rb\") as s, z.open(i, \"w\", force_zip64=True) as o: o.write(s.read())\n'",
         std::nullopt, std::nullopt,
         {"python3 -c 'import sys,zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' {}"}},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        make_tree(dir / "tree");
        auto made = run_command(s.make, dir / "tree");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        write_file(dir / "small.txt", "a small new file\n");
        write_file(dir / "big.bin", pseudo_random_bytes(9 << 20, 3, true));
        const fs::path src_path = dir / s.name;
        const std::string src_bytes = read_file(src_path);

        const Opened src = open_with_password(src_path, s.password);
        const std::vector<EditOp> ops = {EditDelete{{"del.txt"}}, EditRename{"dir", "moved"},
                                         EditRename{"한글.txt", "새 이름.txt"}};
        const std::vector<InputItem> inputs = {new_file(dir / "small.txt", "new/small.txt"),
                                               new_file(dir / "big.bin", "big.bin")};
        const fs::path out = dir / "out.zip";
        auto r = rewrite_into(src, out, ops, inputs, s.new_password);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(read_file(src_path), src_bytes);

        for (std::string check : s.checks) {
            check.replace(check.find("{}"), 2, shell_quote(out.string()));
            auto checked = run_command(check);
            EXPECT_EQ(checked.exit_code, 0) << check << "\n" << checked.output;
        }

        const Opened after = open_with_password(out, s.password);
        EXPECT_EQ(after.catalog.comment, src.catalog.comment);
        std::set<std::string> names;
        for (const auto& e : after.catalog.entries) names.insert(e.name);
        EXPECT_EQ(names.count("del.txt"), 0u);
        EXPECT_EQ(names.count("dir/f1.txt"), 0u);
        EXPECT_EQ(names.count("moved/sub/f2.txt"), 1u);
        EXPECT_EQ(names.count("새 이름.txt"), 1u);
        EXPECT_EQ(names.count("new/small.txt"), 1u);
        EXPECT_EQ(names.count("big.bin"), 1u);
        // Kept entries come first, in the old order, each as it was.
        std::size_t k = 0;
        for (const ZipEntry& old : src.catalog.entries) {
            if (old.name == "del.txt") continue;
            ASSERT_LT(k, after.catalog.entries.size());
            const ZipEntry& now = after.catalog.entries[k++];
            SCOPED_TRACE(old.name + " -> " + now.name);
            EXPECT_EQ(packed_bytes(after, now), packed_bytes(src, old));
            EXPECT_EQ(now.crc32, old.crc32);
            EXPECT_EQ(now.method, old.method);
            EXPECT_EQ(now.modified, old.modified);
            EXPECT_EQ(now.external_attributes, old.external_attributes);
            EXPECT_EQ(now.version_made_by, old.version_made_by);
            EXPECT_EQ(now.flags & zip::kFlagEncrypted, old.flags & zip::kFlagEncrypted);
            // A new name says by its flag whether it is UTF-8; others keep theirs.
            const auto utf8 = static_cast<std::uint16_t>(now.flags & zip::kFlagUtf8);
            if (now.raw_name == old.raw_name) {
                EXPECT_EQ(utf8, old.flags & zip::kFlagUtf8);
            } else {
                EXPECT_EQ(utf8, has_high_byte(now.raw_name) ? zip::kFlagUtf8 : 0);
            }
        }
        EXPECT_EQ(after.catalog.entries.size(), k + 2);
    }
}

TEST(ZipRewrite, InfoZipKeepsLinksAndExactTimesThroughAnEdit) {
    for (const char* tool : {"zip", "unzip"})
        if (!testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_command("ln -s keep.bin lnk && zip -q -y -r ../plain.zip .", dir / "tree").exit_code, 0);
    const Opened src = open_with_password(dir / "plain.zip", std::nullopt);
    ASSERT_TRUE(rewrite_into(src, dir / "out.zip", {EditRename{"dir/", "d/"}}, {}, std::nullopt));
    ASSERT_EQ(run_command("unzip -q out.zip -d x", dir.path()).exit_code, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "x" / "lnk"));
    EXPECT_EQ(fs::read_symlink(dir / "x" / "lnk"), "keep.bin");
    const auto t = fs::last_write_time(dir / "x" / "d" / "sub" / "f2.txt");
    EXPECT_EQ(std::chrono::file_clock::to_sys(t).time_since_epoch() / std::chrono::seconds(1), kOldTime);
    // The folder entry keeps its '/'; ASCII names carry no UTF-8 flag.
    const Opened after = open_with_password(dir / "out.zip", std::nullopt);
    bool saw_folder = false;
    for (const auto& e : after.catalog.entries) {
        if (e.raw_name == "d/") saw_folder = true;
        if (!has_high_byte(e.raw_name)) {
            EXPECT_EQ(e.flags & zip::kFlagUtf8, 0) << e.raw_name;
        }
    }
    EXPECT_TRUE(saw_folder);
}

TEST(ZipRewrite, FailuresEndTheCallAndLeaveTheSource) {
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_command("python3 -c 'import zipfile; z=zipfile.ZipFile(\"../s.zip\",\"w\"); "
                          "z.write(\"keep.bin\"); z.write(\"del.txt\"); z.close()'",
                          dir / "tree")
                  .exit_code,
              0);
    const fs::path src_path = dir / "s.zip";
    const std::string bytes = read_file(src_path);
    {
        // An unreadable new file: its own I/O error.
        const Opened src = open_with_password(src_path, std::nullopt);
        InputItem gone;
        gone.source_path = dir / "missing.txt";
        gone.archive_name = "missing.txt";
        gone.size = 5;
        auto r = rewrite_into(src, dir / "o1.zip", {}, {gone}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "not-found") << r.error().message();
    }
    {
        // The first entry's data claims to run past the end of the file.
        Opened src = open_with_password(src_path, std::nullopt);
        src.catalog.entries[0].compressed_size = bytes.size();
        auto r = rewrite_into(src, dir / "o2.zip", {}, {}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "I/O error: unexpected end of archive");
    }
    EXPECT_EQ(read_file(src_path), bytes);
}

// New entries take the password given; the kept ones must already have it.
// ZipCrypto's check byte lets 1 wrong password in 256 through, so the
// smallest kept entry is decrypted whole before anything is written.
TEST(ZipRewrite, APasswordIsCheckedOnAKeptEntryBeforeAnythingIsWritten) {
    for (const char* tool : {"7zz", "zip"})
        if (!testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_command("zip -q -r -P Right ../info.zip . && "
                          "7zz a -bd -tzip -pRight -mem=AES256 ../aes.zip . >/dev/null",
                          dir / "tree")
                  .exit_code,
              0);
    write_file(dir / "small.txt", "new\n");
    const std::vector<InputItem> inputs = {new_file(dir / "small.txt", "small.txt")};

    // A wrong password whose check byte fits the entry the check decrypts.
    const Opened info = open_with_password(dir / "info.zip", std::nullopt);
    const ZipEntry* smallest = nullptr;
    for (const ZipEntry& e : info.catalog.entries)
        if (!e.is_dir && e.uncompressed_size != 0 &&
            (smallest == nullptr || e.compressed_size < smallest->compressed_size))
            smallest = &e;
    ASSERT_NE(smallest, nullptr);
    const auto header = packed_bytes(info, *smallest);
    const std::uint8_t check = zip::zip_crypto_check_byte(smallest->flags, smallest->crc32, smallest->dos_time);
    std::string lucky;
    for (int n = 0; lucky.empty() && n < 100000; ++n) {
        const std::string candidate = "wrong" + std::to_string(n);
        codecs::ZipCryptoCipher cipher(
            std::span(reinterpret_cast<const std::uint8_t*>(candidate.data()), candidate.size()));
        std::array<std::uint8_t, codecs::kZipCryptoHeaderSize> head{};
        std::copy_n(header.begin(), head.size(), head.begin());
        cipher.decrypt(head);
        if (head.back() == check) lucky = candidate;
    }
    ASSERT_FALSE(lucky.empty());

    struct Case {
        const char* archive;
        std::string password;
        std::vector<EditOp> ops;
        bool ok;
    } cases[] = {
        {"info.zip", "WRONG", {}, false},
        {"info.zip", lucky, {}, false},
        {"info.zip", "Right", {}, true},
        {"aes.zip", "WRONG", {}, false},
        {"aes.zip", "Right", {}, true},
        // No encrypted entry stays: nothing to check against.
        {"info.zip", "Other", {EditDelete{{"dir", "한글.txt", "del.txt", "keep.bin"}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + c.password);
        const std::string before = read_file(dir / c.archive);
        const Opened src = open_with_password(dir / c.archive, std::nullopt);
        const fs::path out = dir / "out.zip";
        auto r = rewrite_into(src, out, c.ops, inputs, c.password);
        EXPECT_EQ(read_file(dir / c.archive), before);
        if (c.ok) {
            EXPECT_TRUE(r) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ArchiveError::Kind::WrongPassword);
        EXPECT_EQ(fs::file_size(out), 0u);  // nothing was written
    }
}

// ---------------------------------------------------------------------------
// The records of an edited archive against the old one's
// ---------------------------------------------------------------------------

std::uint32_t le(std::string_view b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
    return v;
}

// One entry as the file holds it.
struct RawEntry {
    std::string central;  // fixed part, name, extra, comment
    std::string local;    // fixed part, name, extra
    std::string rest;     // data, and what follows up to the next record (a data descriptor)
};

// Every entry's records, found through the end record alone (the archives
// here need no Zip64 end records).
std::vector<RawEntry> raw_entries(const fs::path& zip) {
    const std::string f = read_file(zip);
    const std::size_t end = f.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(end, std::string::npos);
    const std::size_t cd = le(f, end + 16, 4);
    std::vector<RawEntry> entries;
    std::vector<std::size_t> offsets;
    for (std::size_t at = cd; at < cd + le(f, end + 12, 4);) {
        EXPECT_EQ(le(f, at, 4), 0x02014b50u);
        const std::size_t size = 46 + le(f, at + 28, 2) + le(f, at + 30, 2) + le(f, at + 32, 2);
        entries.push_back({f.substr(at, size), {}, {}});
        offsets.push_back(le(f, at + 42, 4));
        at += size;
    }
    std::vector<std::size_t> starts = offsets;
    starts.push_back(cd);
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = offsets[i];
        EXPECT_EQ(le(f, at, 4), 0x04034b50u);
        const std::size_t size = 30 + le(f, at + 26, 2) + le(f, at + 28, 2);
        entries[i].local = f.substr(at, size);
        const std::size_t next = *std::upper_bound(starts.begin(), starts.end(), at);
        entries[i].rest = f.substr(at + size, next - at - size);
    }
    return entries;
}

// A header taken apart: the fixed part with the UTF-8 flag, both lengths
// and the offset blanked; the name; each extra field; the comment.
struct HeaderParts {
    std::string fixed;
    std::string name;
    std::vector<std::string> extra;
    std::string comment;
    bool utf8 = false;
};

HeaderParts parts_of(const std::string& h, bool central) {
    const std::size_t fixed = central ? 46 : 30, flags = central ? 8 : 6, lengths = central ? 28 : 26;
    const std::size_t n = le(h, lengths, 2), m = le(h, lengths + 2, 2);
    HeaderParts p;
    p.fixed = h.substr(0, fixed);
    p.utf8 = (le(h, flags, 2) & 0x0800) != 0;
    p.fixed[flags + 1] = static_cast<char>(p.fixed[flags + 1] & ~0x08);
    p.fixed.replace(lengths, 4, 4, '\0');
    if (central) p.fixed.replace(42, 4, 4, '\0');
    p.name = h.substr(fixed, n);
    for (std::size_t at = fixed + n; at < fixed + n + m;) {
        const std::size_t size = 4 + le(h, at + 2, 2);
        p.extra.push_back(h.substr(at, size));
        at += size;
    }
    p.comment = h.substr(fixed + n + m);
    return p;
}

std::string central_name(const RawEntry& e) { return parts_of(e.central, true).name; }

// An edit (add, delete, rename) of archives that python's zipfile and
// Info-ZIP made, compared record by record: every entry that stays keeps
// its local header, data, data descriptor and central header byte for byte
// (entry comments, extra fields such as Info-ZIP's UT with its access time,
// version needed of bzip2 and LZMA, the text attribute), only the offset
// moving; a renamed entry changes its name, a Unicode path field that
// spells the old name goes, and the UTF-8 flag fits the new name.
TEST(ZipRewrite, AnEditKeepsEveryRecordOfTheEntriesItDoesNotTouch) {
    for (const char* tool : {"python3", "zip", "unzip"})
        if (!testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    // Writes to the path in argv[1], or to a pipe (data descriptors) for "-".
    const std::string python_maker =
        "import struct, sys, zipfile, zlib\n"
        "out = sys.stdout.buffer if sys.argv[1] == '-' else open(sys.argv[1], 'wb')\n"
        "with zipfile.ZipFile(out, 'w') as z:\n"
        "  z.comment = b'the archive comment'\n"
        "  def add(name, data, method, comment=b'', extra=b'', text=0):\n"
        "    i = zipfile.ZipInfo(name, (2017, 7, 14, 2, 40, 0))\n"
        "    i.compress_type, i.comment, i.extra, i.internal_attr = method, comment, extra, text\n"
        "    z.writestr(i, data)\n"
        "  add('c.txt', b'commented text\\n' * 50, zipfile.ZIP_DEFLATED, b'an entry comment', text=1)\n"
        "  add('bz.txt', b'bzip2 ' * 500, zipfile.ZIP_BZIP2)\n"
        "  add('lz.txt', b'lzma ' * 500, zipfile.ZIP_LZMA, b'lzma comment')\n"
        "  u = '오래된.txt'.encode()\n"
        "  up = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(b'old.txt')) + u\n"
        "  add('old.txt', b'old\\n', zipfile.ZIP_STORED, b'renamed', up + b'\\x99\\x99\\x02\\x00ab')\n"
        "  add('del.txt', b'gone\\n', zipfile.ZIP_DEFLATED)\n";
    struct Source {
        const char* name;
        std::string make;  // run in a folder holding a.txt, b.txt and r.bin
        std::vector<EditOp> ops;
        std::map<std::string, std::string> renamed;  // stored name before, after
        std::vector<std::string> checks;              // {} is the edited archive
    };
    // Info-ZIP's unzip reads no LZMA.
    const std::vector<std::string> python_checks = {"python3 -m zipfile -t {}"};
    const std::vector<std::string> infozip_checks = {"unzip -tq {}", "python3 -m zipfile -t {}"};
    const std::vector<Source> sources = {
        {"python.zip", "python3 ../mk.py ../python.zip",
         {EditDelete{{"del.txt"}}, EditRename{"오래된.txt", "새 이름.txt"}, EditRename{"c.txt", "d/c.txt"}},
         {{"old.txt", "새 이름.txt"}, {"c.txt", "d/c.txt"}},
         python_checks},
        {"python-pipe.zip", "python3 ../mk.py - | cat > ../python-pipe.zip",
         {EditDelete{{"bz.txt"}}, EditRename{"오래된.txt", "plain.txt"}},
         {{"old.txt", "plain.txt"}},
         python_checks},
        {"infozip.zip",
         "printf 'comment a\\ncomment b\\ncomment c\\n' | zip -q -c ../infozip.zip a.txt b.txt r.bin && "
         "echo 'the archive comment' | zip -q -z ../infozip.zip && printf 'from a pipe\\n' | zip -q ../infozip.zip -",
         {EditDelete{{"r.bin"}}, EditRename{"a.txt", "ä.txt"}},
         {{"a.txt", "ä.txt"}},
         infozip_checks},
        {"infozip-pipe.zip", "zip -q - a.txt b.txt r.bin | cat > ../infozip-pipe.zip",
         {EditDelete{{"b.txt"}}, EditRename{"r.bin", "bin/r.bin"}},
         {{"r.bin", "bin/r.bin"}},
         infozip_checks},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        write_file(dir / "mk.py", python_maker);
        write_file(dir / "tree" / "a.txt", "a text file\nwith two lines\n");
        write_file(dir / "tree" / "b.txt", std::string(3000, 'b') + "\n");
        write_file(dir / "tree" / "r.bin", pseudo_random_bytes(3000, 4));
        auto made = run_command(s.make, dir / "tree");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        write_file(dir / "added.txt", "added by the edit\n");
        const fs::path archive = dir / s.name;
        const std::vector<RawEntry> before = raw_entries(archive);

        std::vector<EditOp> ops = {EditAdd{{dir / "added.txt"}, ""}};
        ops.insert(ops.end(), s.ops.begin(), s.ops.end());
        ProgressContext progress;
        auto edited = edit_archive(archive, ops, EditOptions{}, progress);
        ASSERT_TRUE(edited) << edited.error().message();
        for (std::string command : s.checks) {
            command.replace(command.find("{}"), 2, shell_quote(archive.string()));
            auto checked = run_command(command);
            EXPECT_EQ(checked.exit_code, 0) << command << "\n" << checked.output;
        }

        const std::vector<RawEntry> after = raw_entries(archive);
        ASSERT_EQ(after.size(), before.size());  // one deleted, one added
        EXPECT_EQ(central_name(after.back()), "added.txt");
        std::size_t k = 0;
        for (const RawEntry& old : before) {
            const std::string name = central_name(old);
            if (is_removed_by_ops(name, s.ops)) continue;
            const RawEntry& now = after[k++];
            SCOPED_TRACE(name);
            EXPECT_EQ(now.rest, old.rest);  // data and descriptor
            const auto renamed = s.renamed.find(name);
            if (renamed == s.renamed.end()) {
                EXPECT_EQ(now.local, old.local);
                EXPECT_EQ(now.central.substr(46), old.central.substr(46));
                EXPECT_EQ(now.central.substr(0, 42), old.central.substr(0, 42));
                continue;
            }
            for (const bool central : {false, true}) {
                const HeaderParts was = parts_of(central ? old.central : old.local, central);
                const HeaderParts is = parts_of(central ? now.central : now.local, central);
                EXPECT_EQ(is.name, renamed->second);
                EXPECT_EQ(is.fixed, was.fixed);
                EXPECT_EQ(is.comment, was.comment);
                EXPECT_EQ(is.utf8, was.utf8 || has_high_byte(renamed->second));
                std::vector<std::string> kept = was.extra;
                std::erase_if(kept, [](const std::string& f) { return f.starts_with("\x75\x70"); });
                EXPECT_EQ(is.extra, kept);
            }
        }
    }
}

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string le64_text(std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// A kept entry's central header moved to a new offset: the offset goes where
// the header keeps it, and one beyond 32 bits gets a Zip64 place.
TEST(ZipRewrite, AMovedCentralHeaderChangesOnlyWhereItKeepsTheOffset) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    ASSERT_EQ(run_command("python3 -c 'import zipfile\n"
                          "with zipfile.ZipFile(\"p.zip\", \"w\") as z:\n"
                          "  i = zipfile.ZipInfo(\"c.txt\")\n"
                          "  i.comment = b\"an entry comment\"\n"
                          "  i.extra = b\"\\x99\\x99\\x02\\x00ab\"\n"
                          "  z.writestr(i, b\"text\")'",
                          dir.path())
                  .exit_code,
              0);
    const std::string python = raw_entries(dir / "p.zip").at(0).central;
    // Records whose sizes or offset already need Zip64, as the writer makes them.
    ZipWriterEntry big;
    big.name = "big.bin";
    big.compressed_size = std::uint64_t{5} << 30;
    big.uncompressed_size = std::uint64_t{6} << 30;
    const std::string sizes64 = as_text(zip_central_header(big));
    big.compressed_size = big.uncompressed_size = 10;
    big.local_header_offset = std::uint64_t{5} << 30;
    const std::string offset64 = as_text(zip_central_header(big));

    constexpr std::uint64_t kFar = std::uint64_t{7} << 30;
    const std::string zip64_tag("\x01\x00", 2);
    struct Case {
        const char* what;
        const std::string& record;
        std::uint64_t offset;
        std::string offset_field;           // the 32-bit field afterwards
        std::string zip64;                  // the Zip64 field afterwards ("" none)
        std::uint16_t version_needed;       // 0: as it was
    };
    const Case cases[] = {
        {"small offset", python, 1234, std::string("\xd2\x04\x00\x00", 4), "", 0},
        {"far offset", python, kFar, std::string(4, '\xff'), zip64_tag + std::string("\x08\x00", 2) + le64_text(kFar), 45},
        {"far offset after Zip64 sizes", sizes64, kFar, std::string(4, '\xff'),
         zip64_tag + std::string("\x18\x00", 2) + le64_text(std::uint64_t{6} << 30) +
             le64_text(std::uint64_t{5} << 30) + le64_text(kFar),
         0},
        {"offset kept in Zip64", offset64, 100, std::string(4, '\xff'),
         zip64_tag + std::string("\x08\x00", 2) + le64_text(100), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto record = std::span(reinterpret_cast<const std::uint8_t*>(c.record.data()), c.record.size());
        auto moved = zip_central_record_at(record, c.offset, "x");
        ASSERT_TRUE(moved) << moved.error().message();
        const std::string now = as_text(*moved);
        EXPECT_EQ(now.substr(42, 4), c.offset_field);
        const HeaderParts was = parts_of(c.record, true), is = parts_of(now, true);
        EXPECT_EQ(is.name, was.name);
        EXPECT_EQ(is.comment, was.comment);
        // Apart from version needed, the fixed part stays.
        std::string fixed = was.fixed;
        if (c.version_needed != 0) fixed.replace(6, 2, std::string{static_cast<char>(c.version_needed), '\0'});
        EXPECT_EQ(is.fixed, fixed);
        // The other extra fields stay as they were.
        std::vector<std::string> others = was.extra, now_others = is.extra;
        std::erase_if(others, [&](const std::string& f) { return f.starts_with(zip64_tag); });
        std::erase_if(now_others, [&](const std::string& f) { return f.starts_with(zip64_tag); });
        EXPECT_EQ(now_others, others);
        const auto z64 = std::find_if(is.extra.begin(), is.extra.end(),
                                      [&](const std::string& f) { return f.starts_with(zip64_tag); });
        EXPECT_EQ(z64 == is.extra.end() ? std::string() : *z64, c.zip64);
    }
}

// The output of a rewrite that cancels the operation at its first write,
// as a Ctrl-C would in the middle of a copy, and counts what it was given.
class CancellingSink final : public Writer {
public:
    CancellingSink(const ProgressContext& progress, std::uint64_t& received)
        : progress_(&progress), received_(&received) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        progress_->cancel();
        *received_ += buf.size();
        return buf.size();
    }

private:
    const ProgressContext* progress_;
    std::uint64_t* received_;
};

// A kept entry far larger than one copy piece: a cancellation ends its copy
// within a piece or a buffer, not at its end.
TEST(ZipRewrite, ACancellationEndsTheCopyOfALargeKeptEntryWithinAPiece) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    constexpr std::uint64_t kBig = std::uint64_t{24} << 20;
    ASSERT_EQ(run_command(fmt::format("python3 -c 'import zipfile\n"
                                      "with zipfile.ZipFile(\"big.zip\", \"w\") as z:\n"
                                      "  z.writestr(\"big.bin\", bytes({}))\n"
                                      "  z.writestr(\"small.txt\", b\"small\")'",
                                      kBig),
                          dir.path())
                  .exit_code,
              0);
    const Opened src = open_with_password(dir / "big.zip", std::nullopt);
    ProgressContext progress;
    std::uint64_t received = 0;
    ZipWriter<CancellingSink> writer(CancellingSink(progress, received));
    const std::set<std::string> replaced;
    const ZipRewrite rw{src.catalog, writer, progress, {}, replaced, src.source, {}, 6, std::nullopt, nullptr};
    const auto r = rewrite_zip_entries(rw);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ArchiveError::Kind::Cancelled)) << r.error().message();
    // The sink sees the first buffer when it fills; one more piece may follow.
    EXPECT_LE(received, kOutputBufferSize + (std::uint64_t{2} << 20));

    // Through the edit: a cancelled edit leaves the archive and nothing else.
    const std::string before = read_file(dir / "big.zip");
    ProgressContext cancelled;
    cancelled.cancel();
    const std::vector<EditOp> ops = {EditDelete{{"small.txt"}}};
    const auto edited = edit_archive(dir / "big.zip", ops, EditOptions{}, cancelled);
    ASSERT_FALSE(edited);
    EXPECT_TRUE(edited.error().is(ArchiveError::Kind::Cancelled)) << edited.error().message();
    EXPECT_EQ(read_file(dir / "big.zip"), before);
    EXPECT_EQ(testing::files_in(dir.path()), (std::vector<std::string>{"big.zip"}));
}

// A Ctrl-C that comes once the new copy is written is still honoured: the
// archive stays as it was and nothing is left beside it. Seen through an
// archive with nothing to copy, whose edit first looks at the cancel flag
// when the copy is complete, and through the swap that every format's edit
// ends with: cancelled before its rename, nothing moves.
TEST(ZipRewrite, ACancellationAfterTheCopyIsWrittenLeavesTheArchive) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    ASSERT_EQ(run_command("python3 -c 'import zipfile\n"
                          "with zipfile.ZipFile(\"empty.zip\", \"w\") as z: z.comment = b\"nothing inside\"'",
                          dir.path())
                  .exit_code,
              0);
    const std::string empty = read_file(dir / "empty.zip");
    ProgressContext cancelled;
    cancelled.cancel();
    const auto edited = edit_archive(dir / "empty.zip", {}, EditOptions{}, cancelled);
    ASSERT_FALSE(edited);
    EXPECT_TRUE(edited.error().is(ArchiveError::Kind::Cancelled)) << edited.error().message();
    EXPECT_EQ(read_file(dir / "empty.zip"), empty);
    EXPECT_EQ(testing::files_in(dir.path()), (std::vector<std::string>{"empty.zip"}));

    write_file(dir / "new.zip", "the new archive");
    const auto swapped = swap_in_with_backup(dir / "new.zip", dir / "empty.zip", cancelled);
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().is(ArchiveError::Kind::Cancelled));
    EXPECT_EQ(read_file(dir / "empty.zip"), empty);
    // The new file is its caller's to remove; no backup stays.
    EXPECT_EQ(testing::files_in(dir.path()), (std::vector<std::string>{"empty.zip", "new.zip"}));
    ProgressContext running;
    ASSERT_TRUE(swap_in_with_backup(dir / "new.zip", dir / "empty.zip", running));
    EXPECT_EQ(read_file(dir / "empty.zip"), "the new archive");
    EXPECT_EQ(testing::files_in(dir.path()), (std::vector<std::string>{"empty.zip"}));
}

}  // namespace
}  // namespace varmo
