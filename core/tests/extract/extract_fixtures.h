// extract_fixtures.h - archives for the extraction and test suites, made at
// test time by real programs: TAR streams by python3's tarfile (any entry
// type, hostile names included), compressed by the command-line compressors,
// and helpers to read back what an extraction left on disk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varmo/archive_format.h"
#include "varmo/testing/support.h"

namespace varmo::testing {

// One TAR entry as python's tarfile writes it.
struct TarSpec {
    TarSpec(std::string name, std::string data = {}, char type = '0', std::string link = {},
            std::int64_t mtime = 1600000000)
        : name(std::move(name)), data(std::move(data)), type(type), link(std::move(link)), mtime(mtime) {}
    std::string name;
    std::string data;          // regular files
    char type = '0';           // a tarfile type byte: '0', '1', '2', '3', '5', '6', ...
    std::string link;          // link target of '1' and '2'
    std::int64_t mtime = 1600000000;
};

inline std::string fmt_hex(unsigned char c) {
    constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[c >> 4], kDigits[c & 0xF]};
}

// Writes a TAR with python's tarfile (GNU format, so long names work).
inline void make_tar(const std::filesystem::path& out, const std::vector<TarSpec>& entries) {
    const std::filesystem::path work = out.parent_path() / (out.filename().string() + ".src");
    std::filesystem::create_directories(work);
    std::string script =
        "import tarfile, sys\n"
        "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
        "def add(name, type, link, mtime, src):\n"
        "    i = tarfile.TarInfo(name)\n"
        "    i.type = type\n"
        "    i.linkname = link\n"
        "    i.mtime = mtime\n"
        "    i.mode = 0o755 if type == tarfile.DIRTYPE else 0o644\n"
        "    if src is None:\n"
        "        t.addfile(i)\n"
        "    else:\n"
        "        with open(src, 'rb') as f:\n"
        "            data = f.read()\n"
        "        i.size = len(data)\n"
        "        import io\n"
        "        t.addfile(i, io.BytesIO(data))\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TarSpec& e = entries[i];
        std::string src = "None";
        if (e.type == '0') {
            const std::filesystem::path p = work / std::to_string(i);
            write_file(p, e.data);
            src = "r'" + p.string() + "'";
        }
        std::string name_hex;
        for (unsigned char c : e.name) name_hex += fmt_hex(c);
        std::string link_hex;
        for (unsigned char c : e.link) link_hex += fmt_hex(c);
        script += "add(bytes.fromhex('" + name_hex + "').decode('utf-8', 'surrogateescape'), b'" +
                  std::string(1, e.type) + "', bytes.fromhex('" + link_hex +
                  "').decode('utf-8', 'surrogateescape'), " + std::to_string(e.mtime) + ", " + src + ")\n";
    }
    script += "t.close()\n";
    write_file(work / "make.py", script);
    auto r = run_command("python3 " + shell_quote((work / "make.py").string()) + " " + shell_quote(out.string()));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::filesystem::remove_all(work);
}

// The command that compresses stdin to stdout for a stream kind.
inline std::string compressor_command(ArchiveFormat f) {
    switch (f) {
        case ArchiveFormat::Gz:
        case ArchiveFormat::TarGz: return "gzip -c -n";
        case ArchiveFormat::Bz2:
        case ArchiveFormat::TarBz2: return "bzip2 -c";
        case ArchiveFormat::Xz:
        case ArchiveFormat::TarXz: return "xz -c";
        case ArchiveFormat::Zst:
        case ArchiveFormat::TarZst: return "zstd -q -c";
        case ArchiveFormat::Lz4:
        case ArchiveFormat::TarLz4: return "lz4 -q -c";
        case ArchiveFormat::Lzma: return "xz --format=lzma -c";
        default: return "cat";
    }
}

// Compresses `in` into `out` with the real tool of the kind.
inline void compress_file(const std::filesystem::path& in, const std::filesystem::path& out, ArchiveFormat f) {
    auto r = run_command(compressor_command(f) + " < " + shell_quote(in.string()) + " > " + shell_quote(out.string()));
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// The detected form of a single archive file.
inline DetectedArchive detected(const std::filesystem::path& p, ArchiveFormat f) {
    return DetectedArchive{p, {p}, 0, false, f};
}

// Every regular file below `root` by its relative path ('/' separators),
// with its content; folders as "<path>/" with an empty content.
inline std::map<std::string, std::string> tree_contents(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string rel = std::filesystem::relative(e.path(), root).generic_string();
        if (e.is_symlink()) {
            out[rel + "@"] = "";
        } else if (e.is_directory()) {
            out[rel + "/"] = "";
        } else {
            out[rel] = read_file(e.path());
        }
    }
    return out;
}

inline std::int64_t mtime_of(const std::filesystem::path& p) {
    const auto t = std::filesystem::last_write_time(p);
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
        .count();
}

}  // namespace varmo::testing
