// End-to-end tests of names that keep U+FFFD once decoded, on archives
// python3's zipfile and tarfile make with raw name bytes: a ZIP name without
// the UTF-8 flag and a GNU TAR name read in a code page that has no
// character for one of their bytes. `l` warns of each such name (text in English and Korean, and JSON),
// `t` and `x` report it as an issue of its entry (exit 2) and `x` still
// writes the file; the same archives read in a code page that decodes
// every byte are clean. A name that holds U+FFFD because its writer stored
// that character validly is whole, in every format; one whose UTF-8 or
// UTF-16 is broken is not.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kSaid = "the name holds bytes that could not be decoded, shown as U+FFFD";

// raw.zip and raw.tar hold "ok.txt" and a name whose bytes are
// 'a' 0x81 ' ' 'b' ".txt" (no UTF-8 flag), a lead byte that Shift_JIS and
// gb18030 cannot pair with a space. The odd entry holds "odd\n".
void make_archives(const fs::path& dir) {
    const std::string script =
        "import io, tarfile, zipfile\n"
        "def zip_with(path, name):\n"
        "    holder = 'P' * len(name)\n"
        "    with zipfile.ZipFile(path, 'w') as z:\n"
        "        z.writestr('ok.txt', 'ok\\n')\n"
        "        i = zipfile.ZipInfo(holder)\n"
        "        z.writestr(i, 'odd\\n')\n"
        "    b = open(path, 'rb').read().replace(holder.encode(), name)\n"
        "    open(path, 'wb').write(b)\n"
        "zip_with('raw.zip', b'a\\x81 b.txt')\n"
        "with tarfile.open('raw.tar', 'w', format=tarfile.GNU_FORMAT, encoding='latin-1') as t:\n"
        "    for n, d in (('ok.txt', b'ok\\n'), ('a\\x81 b.txt', b'odd\\n')):\n"
        "        i = tarfile.TarInfo(n); i.size = len(d); t.addfile(i, io.BytesIO(d))\n";
    auto made = run_command("python3 -c " + shell_quote(script), dir);
    ASSERT_EQ(made.exit_code, 0) << made.output;
}

struct Case {
    const char* archive;
    std::optional<std::string> encoding;
    bool undecodable;
};

const Case kCases[] = {
    {"raw.zip", "shift_jis", true}, {"raw.zip", "gb18030", true}, {"raw.zip", "cp437", false},
    {"raw.tar", "shift_jis", true}, {"raw.tar", "cp437", false},
};

std::vector<std::string> args_of(std::vector<std::string> args, const Case& c) {
    if (c.encoding) args.insert(args.end(), {"--encoding", *c.encoding});
    return args;
}

TEST(UndecodableNamesProgram, ListWarnsTestAndExtractSayItOfTheEntry) {
    VARMO_REQUIRE_TOOL("python3");
    TempDir dir;
    make_archives(dir.path());
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("{} {}", c.archive, c.encoding.value_or("(detected)")));

        // The odd entry's name as the listing reads it.
        auto listed = run_varmo(args_of({"l", c.archive, "--json"}, c), {{}, dir.path()});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        const auto catalog = nlohmann::json::parse(listed.out);
        std::string odd;
        for (const auto& e : catalog["entries"])
            if (e["path"] != "ok.txt") odd = e["path"].get<std::string>();
        ASSERT_FALSE(odd.empty()) << listed.out;
        EXPECT_EQ(odd.find(kReplacement) != std::string::npos, c.undecodable) << odd;
        const std::string warning = fmt::format("{}: {}", odd, kSaid);
        if (c.undecodable) {
            EXPECT_EQ(catalog["warnings"], nlohmann::json::array({warning})) << listed.out;
        } else {
            EXPECT_EQ(catalog["warnings"], nlohmann::json::array()) << listed.out;
        }
        for (const auto& [lang, label] : {std::pair{"en", "warning"}, std::pair{"ko", "경고"}}) {
            auto text = run_varmo(args_of({"l", c.archive}, c), {{{"VARMO_LANG", lang}}, dir.path()});
            EXPECT_EQ(text.exit_code, 0) << text.err;
            EXPECT_EQ(text.out.find(fmt::format("{}: {}\n", label, warning)) != std::string::npos, c.undecodable)
                << text.out;
        }

        auto tested = run_varmo(args_of({"t", c.archive}, c), {{}, dir.path()});
        EXPECT_EQ(tested.exit_code, c.undecodable ? 2 : 0) << tested.err;
        EXPECT_EQ(tested.err.find(fmt::format("[undecodable-name] {}: {}", odd, kSaid)) != std::string::npos,
                  c.undecodable)
            << tested.err;
        auto tested_json = run_varmo(args_of({"t", c.archive, "--json"}, c), {{}, dir.path()});
        const auto test_doc = nlohmann::json::parse(tested_json.out);
        EXPECT_EQ(test_doc["ok"], !c.undecodable) << tested_json.out;
        EXPECT_EQ(test_doc["report"]["files"], 2) << tested_json.out;

        const std::string out = fmt::format("out-{}-{}", c.archive, c.encoding.value_or("detected"));
        auto extracted = run_varmo(args_of({"x", c.archive, "-o", out, "--json"}, c), {{}, dir.path()});
        EXPECT_EQ(extracted.exit_code, c.undecodable ? 2 : 0) << extracted.out << extracted.err;
        const auto report = nlohmann::json::parse(extracted.out)["results"][0]["report"];
        const nlohmann::json issue{{"code", "undecodable-name"}, {"message", kSaid}, {"path", odd}};
        EXPECT_EQ(report["issues"], c.undecodable ? nlohmann::json::array({issue}) : nlohmann::json::array())
            << extracted.out;
        EXPECT_EQ(test_doc["report"]["issues"], report["issues"]) << tested_json.out;
        // The file is written all the same, under the name as it reads.
        EXPECT_EQ(report["files"], 2) << extracted.out;
        EXPECT_EQ(read_file(dir / out / odd), "odd\n");
        EXPECT_EQ(read_file(dir / out / "ok.txt"), "ok\n");
    }
}

// Archives that store U+FFFD validly (python3's zipfile and tarfile, 7zz
// from a file so named) and archives whose name decoding has to put it in:
// invalid UTF-8 under ZIP's UTF-8 flag (zipfile's "bé.txt" with two bytes
// changed), a lone UTF-16 surrogate in a 7z name (7zz's archive with one
// unit of its name changed, its header checksums mended).
void make_stored_and_broken(const fs::path& dir) {
    const std::string fffd = "a\xEF\xBF\xBD.txt";
    varmo::testing::write_file(dir / "src" / fffd, "fffd\n");
    varmo::testing::write_file(dir / "src" / "aXb.txt", "lone\n");
    const std::string script =
        "import io, struct, tarfile, zipfile, zlib\n"
        "with zipfile.ZipFile('stored.zip', 'w') as z:\n"
        "    z.writestr('a\\ufffd.txt', 'fffd\\n')\n"
        "with tarfile.open('stored.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
        "    i = tarfile.TarInfo('a\\ufffd.txt'); i.size = 5; t.addfile(i, io.BytesIO(b'fffd\\n'))\n"
        "with zipfile.ZipFile('broken.zip', 'w') as z:\n"
        "    z.writestr('b\\u00e9.txt', 'fffd\\n')\n"
        "b = open('broken.zip', 'rb').read().replace('b\\u00e9.txt'.encode(), b'b\\xff\\xfe.txt')\n"
        "open('broken.zip', 'wb').write(b)\n"
        "b = bytearray(open('lone.7z', 'rb').read())\n"
        "at = b.index('aXb.txt'.encode('utf-16-le'), 32)\n"
        "b[at + 2:at + 4] = b'\\x00\\xd8'\n"
        "offset, size = struct.unpack_from('<QQ', b, 12)\n"
        "struct.pack_into('<I', b, 28, zlib.crc32(b[32 + offset:32 + offset + size]))\n"
        "struct.pack_into('<I', b, 8, zlib.crc32(b[12:32]))\n"
        "open('lone.7z', 'wb').write(b)\n";
    auto made = run_command("export LC_ALL=C.UTF-8 && cd src && 7zz a -bso0 -mhc=off -mx=0 ../stored.7z " +
                                shell_quote(fffd) + " && 7zz a -bso0 -mhc=off -mx=0 ../lone.7z aXb.txt && cd .. && " +
                                "python3 -c " + shell_quote(script),
                            dir);
    ASSERT_EQ(made.exit_code, 0) << made.output;
}

TEST(UndecodableNamesProgram, AStoredReplacementCharacterIsNoLossABrokenNameIs) {
    VARMO_REQUIRE_TOOL("python3");
    VARMO_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_stored_and_broken(dir.path());
    const struct {
        const char* archive;
        const char* name;  // as listed and written
        const char* data;
        bool undecodable;
    } cases[] = {
        {"stored.zip", "a\xEF\xBF\xBD.txt", "fffd\n", false},
        {"stored.tar", "a\xEF\xBF\xBD.txt", "fffd\n", false},
        {"stored.7z", "a\xEF\xBF\xBD.txt", "fffd\n", false},
        {"broken.zip", "b\xEF\xBF\xBD\xEF\xBF\xBD.txt", "fffd\n", true},
        {"lone.7z", "a\xEF\xBF\xBD" "b.txt", "lone\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string warning = fmt::format("{}: {}", c.name, kSaid);
        auto listed = run_varmo({"l", c.archive, "--json"}, {{}, dir.path()});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        const auto catalog = nlohmann::json::parse(listed.out);
        ASSERT_EQ(catalog["entries"].size(), 1u) << listed.out;
        EXPECT_EQ(catalog["entries"][0]["path"], c.name);
        EXPECT_EQ(catalog["warnings"], c.undecodable ? nlohmann::json::array({warning}) : nlohmann::json::array())
            << listed.out;
        auto text = run_varmo({"l", c.archive}, {{}, dir.path()});
        EXPECT_EQ(text.out.find("warning: " + warning) != std::string::npos, c.undecodable) << text.out;

        const nlohmann::json issues =
            c.undecodable
                ? nlohmann::json::array({{{"code", "undecodable-name"}, {"message", kSaid}, {"path", c.name}}})
                : nlohmann::json::array();
        auto tested = run_varmo({"t", c.archive, "--json"}, {{}, dir.path()});
        EXPECT_EQ(tested.exit_code, c.undecodable ? 2 : 0) << tested.out << tested.err;
        EXPECT_EQ(nlohmann::json::parse(tested.out)["report"]["issues"], issues) << tested.out;
        for (const char* threads : {"1", "4"}) {
            const std::string out = fmt::format("out-{}-{}", c.archive, threads);
            auto extracted = run_varmo({"x", c.archive, "-o", out, "--threads", threads, "--json"}, {{}, dir.path()});
            EXPECT_EQ(extracted.exit_code, c.undecodable ? 2 : 0) << extracted.out << extracted.err;
            EXPECT_EQ(nlohmann::json::parse(extracted.out)["results"][0]["report"]["issues"], issues)
                << extracted.out;
            EXPECT_EQ(read_file(dir / out / c.name), c.data);
        }
    }
}

}  // namespace
}  // namespace varmo::cli::testing
