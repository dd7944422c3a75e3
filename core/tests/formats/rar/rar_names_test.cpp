// RAR entries whose names or header fields only the layer reads: repeated,
// empty and long names, an unknown host system, a time record of unusual
// flags. Every entry comes out whole by each way of extracting, and the test
// passes; names the destination cannot hold are repaired and reported.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "formats/rar/rar_branch.h"
#include "formats/rar/rar_test_writer.h"
#include "names/names.h"
#include "varmo/catalog.h"
#include "varmo/detect.h"
#include "varmo/extract/engine.h"
#include "varmo/extract/test_archive.h"
#include "varmo/testing/support.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;
using namespace rartest;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The destination and options decide the way extract_rar takes; these make
// each one happen (the parallel way also needs 64 files or more).
enum class Way { Bulk, Sequential, Parallel };

const char* way_text(Way way) {
    return way == Way::Bulk ? "bulk" : way == Way::Sequential ? "sequential" : "parallel";
}

Result<ExtractReport> extract(const fs::path& archive, const fs::path& dest, Way way, ExtractOptions options = {}) {
    auto detected = detect_archive(archive);
    if (!detected) return std::move(detected).error();
    options.destination = dest;
    options.copy_zone_identifier = false;
    if (options.threads == 0) options.threads = way == Way::Parallel ? 8 : 1;
    if (way == Way::Sequential && !fs::exists(dest)) write_file(dest / "keep.txt", "kept");
    return extract_opened_archive(*detected, options, std::make_shared<ProgressContext>(), {});
}

Result<TestReport> test_path(const fs::path& archive) {
    auto detected = detect_archive(archive);
    if (!detected) return std::move(detected).error();
    return test_archive(*detected, OpenOptions{}, std::make_shared<ProgressContext>());
}

// The files below a folder, path -> bytes, without the sequential way's mark.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = read_file(it->path());
    out.erase("keep.txt");
    return out;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// Files after the ones a case is about, enough for the parallel way.
constexpr int kPadding = 64;
std::string pad_name(int i) { return fmt::format("pad/p{:02}.txt", i); }
std::string pad_data(int i) { return fmt::format("padding {}", i); }

void add_padding(std::map<std::string, std::string>& want) {
    for (int i = 0; i < kPadding; ++i) want[pad_name(i)] = pad_data(i);
}

std::string rar4_padded(std::vector<File4> files, bool padded) {
    if (padded)
        for (int i = 0; i < kPadding; ++i) files.push_back({pad_name(i), pad_data(i)});
    return rar4(files);
}

std::string rar5_padded(std::vector<File5> files, bool padded) {
    if (padded)
        for (int i = 0; i < kPadding; ++i) files.push_back({pad_name(i), pad_data(i)});
    return rar5(files);
}

// ---- Repeated names ------------------------------------------------------------

// Seventy entries of one name, each with its own content: each is an entry
// of its own, numbered apart by the planning, whichever way and decoder
// reads them.
TEST(RarNames, RepeatedNamesAreSeparateEntries) {
    constexpr int kCount = 70;
    TempDir dir;
    std::vector<File4> files4;
    std::vector<File5> files5;
    std::map<std::string, std::string> want;
    for (int i = 0; i < kCount; ++i) {
        const std::string data = fmt::format("content {}\n", i);
        File4 f{"same.txt", data};
        if (i > 0) f.flags = 0x10;  // solid: only the solid archive's main header marks it
        files4.push_back(f);
        files5.push_back({"same.txt", data});
        want[i == 0 ? "same.txt" : fmt::format("same ({}).txt", i + 1)] = data;
    }
    write_file(dir / "same4.rar", rar4(files4));
    write_file(dir / "solid4.rar", rar4(files4, true));
    write_file(dir / "same5.rar", rar5(files5));

    struct Case {
        const char* archive;
        Way way;
        unsigned threads;
        bool unarr;  // every plain RAR 4 entry through unarr
    };
    const Case cases[] = {
        {"same4.rar", Way::Bulk, 1, false},         {"same4.rar", Way::Sequential, 1, false},
        {"same4.rar", Way::Parallel, 8, false},     {"same4.rar", Way::Parallel, 2, false},
        {"solid4.rar", Way::Bulk, 1, false},        {"solid4.rar", Way::Sequential, 8, false},
        {"solid4.rar", Way::Bulk, 1, true},         {"same5.rar", Way::Parallel, 8, false},
        {"same5.rar", Way::Sequential, 1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} threads {} unarr {}", c.archive, way_text(c.way), c.threads, c.unarr));
        std::optional<ScopedEnv> unarr;
        if (c.unarr) unarr.emplace("VARMO_RAR_UNARR_ALL", "1");
        ExtractOptions options;
        options.threads = c.threads;
        const fs::path out = dir / fmt::format("out{}", n++);
        auto report = extract(dir / c.archive, out, c.way, options);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->issues.empty()) << report->issues[0].path << ": " << report->issues[0].message;
        EXPECT_EQ(report->files, std::uint64_t{kCount});
        EXPECT_EQ(files_below(out), want);

        auto tested = test_path(dir / c.archive);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        EXPECT_EQ(tested->files, std::uint64_t{kCount});
    }

    // The policy decides only about a file that was there before: the first
    // entry replaces it, the others are numbered apart as always.
    ExtractOptions overwrite;
    overwrite.overwrite = OverwritePolicy::Overwrite;
    const fs::path held = dir / "held";
    write_file(held / "same.txt", "old");
    auto report = extract(dir / "same4.rar", held, Way::Sequential, overwrite);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
    EXPECT_EQ(files_below(held), want);
}

// ---- Empty names ---------------------------------------------------------------

// An entry without a name, or with one that comes to nothing, is written
// under a made-up one that the report lists as repaired; a RAR 4 entry
// whose Unicode name is empty keeps its plain name. Its neighbours are
// untouched.
TEST(RarNames, EntriesWithoutANameAreWrittenUnderAMadeUpOne) {
    TempDir dir;
    File4 unicode_empty{std::string("x\0", 2), "no unicode name"};
    unicode_empty.flags = 0x200;
    struct Case {
        std::string label;
        std::function<std::string(bool padded)> build;
        std::string name;  // what it is listed and written as
        std::string data;
        std::vector<std::string> fixed;
    };
    std::vector<Case> cases = {
        {"rar4", [](bool p) { return rar4_padded({{"", "no name 4"}, {"after.txt", "after"}}, p); }, kUnnamedEntry,
         "no name 4", {kUnnamedEntry}},
        {"rar4 unicode", [&](bool p) { return rar4_padded({unicode_empty, {"after.txt", "after"}}, p); }, "x",
         "no unicode name", {}},
        {"rar5", [](bool p) { return rar5_padded({{"", "no name 5"}, {"after.txt", "after"}}, p); }, kUnnamedEntry,
         "no name 5", {kUnnamedEntry}},
    };
    for (const std::string odd : {"/", "\\", ".", "./"}) {
        cases.push_back({"rar4 named " + odd,
                         [odd](bool p) { return rar4_padded({{odd, "odd 4"}, {"after.txt", "after"}}, p); },
                         kUnnamedEntry, "odd 4", {kUnnamedEntry}});
        cases.push_back({"rar5 named " + odd,
                         [odd](bool p) { return rar5_padded({{odd, "odd 5"}, {"after.txt", "after"}}, p); },
                         kUnnamedEntry, "odd 5", {kUnnamedEntry}});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(dir / "a.rar", c.build(false));
        write_file(dir / "padded.rar", c.build(true));
        auto listed = list_archive(dir / "a.rar", {});
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->entries.size(), 2u);
        EXPECT_EQ(listed->entries[0].path, c.name);
        auto tested = test_path(dir / "a.rar");
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        EXPECT_EQ(tested->files, 2u);

        for (Way way : {Way::Bulk, Way::Sequential, Way::Parallel}) {
            SCOPED_TRACE(way_text(way));
            const bool padded = way == Way::Parallel;
            const fs::path out = dir / fmt::format("out{}", n++);
            auto report = extract(dir / (padded ? "padded.rar" : "a.rar"), out, way);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->issues.empty()) << report->issues[0].path << ": " << report->issues[0].message;
            EXPECT_EQ(report->fixed_names, c.fixed);
            std::map<std::string, std::string> want{{c.name, c.data}, {"after.txt", "after"}};
            if (padded) add_padding(want);
            EXPECT_EQ(files_below(out), want);
        }
    }
}

// ---- Names as stored -------------------------------------------------------------

// A conversion names its files as the archive spells the names, so two
// spellings of one name (NFC and NFD, as macOS writes them) stay two files
// under their own bytes by every way; a plain extraction still writes NFC
// and numbers the second apart.
TEST(RarNames, AConversionKeepsEachSpellingByEachWay) {
    TempDir dir;
    const std::string nfc = "caf\xC3\xA9.txt";
    const std::string nfd = "cafe\xCC\x81.txt";
    const std::string nfd_dir = "d/cafe\xCC\x81";
    // RAR 4 keeps such names as RAR writes them: a plain name, a NUL and
    // the Unicode form, here every unit in full (a high byte, then a flag
    // byte of four "full unit" operations before each four units).
    auto unicode4 = [](const std::string& plain, const std::u16string& name, const std::string& data) {
        std::string encoded = plain + '\0' + '\0';
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (i % 4 == 0) encoded += '\xAA';
            le(encoded, name[i], 2);
        }
        File4 f{encoded, data};
        f.flags = 0x200;
        return f;
    };
    auto rar4_files = [&](bool padded) {
        return rar4_padded({unicode4("caf?.txt", u"caf\u00e9.txt", "nfc"),
                            unicode4("cafe?.txt", u"cafe\u0301.txt", "nfd"),
                            unicode4("d\\cafe?\\in.txt", u"d\\cafe\u0301\\in.txt", "in")},
                           padded);
    };
    auto rar5_files = [&](bool padded) {
        File5 folder{nfd_dir, ""};
        folder.dir = true;
        return rar5_padded({{nfc, "nfc"}, folder, {nfd, "nfd"}, {nfd_dir + "/in.txt", "in"}}, padded);
    };
    write_file(dir / "a4.rar", rar4_files(false));
    write_file(dir / "p4.rar", rar4_files(true));
    write_file(dir / "a5.rar", rar5_files(false));
    write_file(dir / "p5.rar", rar5_files(true));

    struct Case {
        const char* archive;
        Way way;
        unsigned threads;
    };
    const Case cases[] = {
        {"a4.rar", Way::Bulk, 1},     {"a4.rar", Way::Sequential, 1}, {"p4.rar", Way::Parallel, 8},
        {"p4.rar", Way::Parallel, 2}, {"a5.rar", Way::Bulk, 1},       {"a5.rar", Way::Sequential, 4},
        {"p5.rar", Way::Parallel, 8}, {"p5.rar", Way::Parallel, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} threads {}", c.archive, way_text(c.way), c.threads));
        const bool padded = c.way == Way::Parallel;
        for (const bool conversion : {true, false}) {
            SCOPED_TRACE(conversion ? "conversion" : "extraction");
            const fs::path out = dir / fmt::format("out{}", n++);
            ExtractOptions options = conversion ? ExtractOptions::for_conversion(out) : ExtractOptions{};
            options.threads = c.threads;
            auto report = extract(dir / c.archive, out, c.way, options);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->issues.empty()) << report->issues[0].path << ": " << report->issues[0].message;
            EXPECT_TRUE(report->fixed_names.empty());
            std::map<std::string, std::string> want;
            if (conversion) {
                want = {{nfc, "nfc"}, {nfd, "nfd"}, {nfd_dir + "/in.txt", "in"}};
                EXPECT_EQ(report->renamed, 0u);
            } else {
                want = {{nfc, "nfc"}, {"caf\xC3\xA9 (2).txt", "nfd"}, {"d/caf\xC3\xA9/in.txt", "in"}};
            }
            if (padded) add_padding(want);
            EXPECT_EQ(files_below(out), want);
        }
    }
}

// ---- Long names ------------------------------------------------------------------

// RAR 5 names are read whole however long; a path the destination holds
// is written as it is, a component over 255 bytes is cut and reported.
TEST(RarNames, LongRar5NamesAreReadWhole) {
    TempDir dir;
    std::string deep;
    for (int i = 0; i < 21; ++i) deep += fmt::format("{:02}", i) + std::string(97, 'a' + i % 26) + "/";
    deep += "end.txt";
    ASSERT_GT(deep.size(), 2100u);
    std::string hangul;
    for (int i = 0; i < 700; ++i) hangul += "\xed\x95\x9c";  // U+D55C
    struct Case {
        std::string name;
        bool cut;
    };
    int n = 0;
    for (const Case& c : {Case{deep, false}, Case{hangul, true}}) {
        SCOPED_TRACE(c.name.size());
        write_file(dir / "a.rar", rar5_padded({{c.name, "long one"}, {"after.txt", "after"}}, false));
        write_file(dir / "padded.rar", rar5_padded({{c.name, "long one"}, {"after.txt", "after"}}, true));
        auto listed = list_archive(dir / "a.rar", {});
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->entries.size(), 2u);
        EXPECT_EQ(listed->entries[0].path, c.name);
        auto tested = test_path(dir / "a.rar");
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());

        for (Way way : {Way::Bulk, Way::Sequential, Way::Parallel}) {
            SCOPED_TRACE(way_text(way));
            const bool padded = way == Way::Parallel;
            const fs::path out = dir / fmt::format("out{}", n++);
            auto report = extract(dir / (padded ? "padded.rar" : "a.rar"), out, way);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->issues.empty()) << report->issues[0].path << ": " << report->issues[0].message;
            auto got = files_below(out);
            EXPECT_EQ(got["after.txt"], "after");
            if (c.cut) {
                EXPECT_EQ(report->fixed_names, std::vector<std::string>{c.name});
                EXPECT_EQ(got.count(c.name), 0u);
                const auto it = std::find_if(got.begin(), got.end(), [](const auto& kv) { return kv.second == "long one"; });
                ASSERT_NE(it, got.end());
                EXPECT_LE(it->first.size(), 255u);
            } else {
                EXPECT_TRUE(report->fixed_names.empty());
                EXPECT_EQ(got[c.name], "long one");
            }
            EXPECT_EQ(got.size(), padded ? 2u + kPadding : 2u);
        }
    }
}

// ---- Fields the layer reads itself ------------------------------------------------

// A host system no one knows means no attributes, and a time record is read
// as far as its flags say: neither costs an entry its data.
TEST(RarNames, UnknownHostAndOddTimeRecordKeepTheData) {
    TempDir dir;
    File4 foreign{"a.txt", "from an unknown host"};
    foreign.host_os = 0x83;
    write_file(dir / "host.rar", rar4({foreign, {"b.txt", "bbb"}, {"c.txt", "ccc"}}));
    File5 timed{"a.txt", "odd time record"};
    timed.extra = time5(0x12, {1600000000, 5});  // a Windows time where a Unix time with nanoseconds was written
    write_file(dir / "time.rar", rar5({timed, {"b.txt", "bbb"}}));
    const std::map<std::string, std::map<std::string, std::string>> want = {
        {"host.rar", {{"a.txt", "from an unknown host"}, {"b.txt", "bbb"}, {"c.txt", "ccc"}}},
        {"time.rar", {{"a.txt", "odd time record"}, {"b.txt", "bbb"}}},
    };
    int n = 0;
    for (const auto& [archive, files] : want) {
        SCOPED_TRACE(archive);
        auto tested = test_path(dir / archive);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_TRUE(tested->issues.empty());
        EXPECT_EQ(tested->files, files.size());
        for (Way way : {Way::Bulk, Way::Sequential}) {
            SCOPED_TRACE(way_text(way));
            const fs::path out = dir / fmt::format("out{}", n++);
            auto report = extract(dir / archive, out, way);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->issues.empty()) << report->issues[0].path << ": " << report->issues[0].message;
            EXPECT_EQ(files_below(out), files);
        }
    }
}

}  // namespace
}  // namespace varmo
