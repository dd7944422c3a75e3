// Tests of the option values of `a` and of its reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "create_values.h"

namespace varmo::cli {
namespace {

TEST(ResolveOutputFormat, FromTheOptionOrTheDestinationsEnding) {
    struct Case {
        std::optional<std::string> format;
        const char* dest;
        std::optional<ArchiveFormat> expected;
    };
    // Without --format, the ending of the destination decides, ignoring case, a trailing slash or
    // a trailing /. part. A path ending in .. names no file, and .gz alone is not an output
    // format, so both give no format.
    const Case cases[] = {
        {std::nullopt, "out.tar.gz", ArchiveFormat::TarGz}, {std::nullopt, "OUT.TGZ", ArchiveFormat::TarGz},
        {std::nullopt, ".7z", ArchiveFormat::SevenZip},     {std::nullopt, "d/a.zip", ArchiveFormat::Zip},
        {std::nullopt, "out.tbz2", ArchiveFormat::TarBz2},  {std::nullopt, "x.tar.lz4", ArchiveFormat::TarLz4},
        {std::nullopt, "dir/x.tar/", ArchiveFormat::Tar},   {std::nullopt, "x.tzst/.", ArchiveFormat::TarZst},
        {std::nullopt, "out.gz", std::nullopt},             {std::nullopt, "out", std::nullopt},
        {std::nullopt, "a.zip/..", std::nullopt},           {std::nullopt, "/", std::nullopt},
        {"..TGZ", "out", ArchiveFormat::TarGz},             {"zip", "out.7z", ArchiveFormat::Zip},
        {"tar-zst", "o", ArchiveFormat::TarZst},            {"TBZ", "o", ArchiveFormat::TarBz2},
        {" zip", "o.zip", std::nullopt},                    {"gz", "o.zip", std::nullopt},
    };
    // With --format, the option wins over the ending: case and leading dots are ignored and
    // tar-zst works as tar.zst, but a leading space is not trimmed.
    for (const auto& c : cases) {
        auto r = resolve_output_format(c.format, c.dest);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.dest << " " << c.format.value_or("-");
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.dest;
        }
    }
    // The error quotes the value as given, hence the two spaces before zip, and it lists the
    // accepted names.
    EXPECT_EQ(resolve_output_format(std::string(" zip"), "o").error(),
              "unsupported output format:  zip (zip|7z|tar|tar.gz|tar.bz2|tar.xz|tar.zst|tar.lz4)");
    EXPECT_EQ(resolve_output_format(std::nullopt, "out.gz").error(),
              "cannot infer the output format from the file name; pass --format");
}

TEST(ParseLevel, NamesAndNumbersUpTo22) {
    using K = CompressionLevel::Kind;
    struct Case {
        const char* text;
        std::optional<CompressionLevel> expected;
    };
    // Names ignore case and have aliases (none for store, ultra and best for max), each with value
    // 0. Digits give Custom from 0 to 22, allowing a plus sign and leading zeros. 4294967301 is
    // 2^32 + 5, so it checks that a large number is rejected rather than wrapped to 5.
    const Case cases[] = {
        {"store", CompressionLevel{K::Store, 0}}, {"NONE", CompressionLevel{K::Store, 0}},
        {"fast", CompressionLevel{K::Fast, 0}},   {"Normal", CompressionLevel{K::Normal, 0}},
        {"MAX", CompressionLevel{K::Max, 0}},     {"Ultra", CompressionLevel{K::Max, 0}},
        {"best", CompressionLevel{K::Max, 0}},    {"0", CompressionLevel{K::Custom, 0}},
        {"9", CompressionLevel{K::Custom, 9}},    {"+5", CompressionLevel{K::Custom, 5}},
        {"007", CompressionLevel{K::Custom, 7}},  {"22", CompressionLevel{K::Custom, 22}},
        {"23", std::nullopt},                     {"-1", std::nullopt},
        {"+", std::nullopt},                      {" 5", std::nullopt},
        {"4294967301", std::nullopt},             {"5x", std::nullopt},
        {"", std::nullopt},                       {"++5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_level(c.text);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.text;
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.text;
        }
    }
    EXPECT_EQ(parse_level("23").error(), "invalid level: 23 (store|fast|normal|max|0-22)");
}

TEST(ParseSplitSize, NumbersUnitsAndLimits) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    // Units are binary: 100m is 100 * 1048576 = 104857600 and 1.5G is 1.5 * 2^30 = 1610612736.
    // Fractions round down, so 0.3k = 307.2 becomes 307, and 0.3 becomes 0, which is accepted
    // though a literal 0 is not. Overflow such as 1e30, 1e400 or inf saturates at the uint64
    // maximum, while 1e-400 fails.
    const Case cases[] = {
        {"100m", 104857600},      {"100M", 104857600}, {"100MB", 104857600}, {"100mib", 104857600},
        {"1.5G", 1610612736},     {"650000", 650000},  {" 10 MiB ", 10485760}, {"0.3k", 307},
        {"0.5k", 512},            {"2e3", 2000},       {"10 m", 10485760},   {"1e30", kMax},
        {"inf", kMax},            {"+1k", 1024},       {".5k", 512},         {"5.k", 5120},
        {"1t", 1099511627776},    {"0.3", 0},          {"1e400", kMax},      {"1e-400", std::nullopt},
        {"0", std::nullopt},      {"-1m", std::nullopt}, {"kb", std::nullopt}, {"5x", std::nullopt},
        {"0x10", std::nullopt},   {"nan", std::nullopt}, {"", std::nullopt},  {"1.2.3", std::nullopt},
        {"1e", std::nullopt},     {"\u3000" "4k\u00a0", 4096},
    };
    // Whitespace around the text and before the unit is skipped, including the ideographic and
    // no-break spaces of the last case.
    for (const auto& c : cases) {
        auto r = parse_split_size(c.text);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.text;
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.text;
        }
    }
    // Errors echo the text untrimmed, so 5x shows with its leading space.
    EXPECT_EQ(parse_split_size("0").error(), "invalid size: 0");
    EXPECT_EQ(parse_split_size(" 5x").error(), "invalid size:  5x");
}

TEST(CreateReportText, SummaryVolumesAndSkippedInputs) {
    CreateReport report;
    report.path = "out.zip";
    report.volumes = {"out.zip"};
    report.files = 3;
    report.dirs = 1;
    report.bytes_in = 2048;
    report.bytes_out = 512;
    report.elapsed_ms = 1234;
    // 2048 bytes print as 2.0 KB, the ratio is 512 / 2048 = 25.0%, and 1234 ms prints as 1.23s.
    EXPECT_EQ(create_summary_text(report), "Created out.zip  (3 files, 1 folders, 2.0 KB -> 512 B, 25.0%, 1.23s)\n");

    report.volumes = {"o.zip.001", "o.zip.002"};
    // With zero bytes in, the ratio prints as 0.0%. Two volumes add a count line, and each skipped
    // issue gets a line of its own.
    report.bytes_in = 0;
    report.skipped = {Issue{"in/x", "io", "I/O error: busy"},
                      Issue{"b/a.txt", "renamed", "archived as \"a (2).txt\": an earlier entry has the name \"a.txt\""}};
    // A renamed input was archived: it has a heading of its own.
    EXPECT_EQ(create_summary_text(report),
              "Created out.zip  (3 files, 1 folders, 0 B -> 512 B, 0.0%, 1.23s)\n  2 volumes\n"
              "  skipped [io] in/x: I/O error: busy\n"
              "  renamed b/a.txt: archived as \"a (2).txt\": an earlier entry has the name \"a.txt\"\n");

    // A path that is not valid UTF-8 is still written to the JSON, with the invalid byte replaced
    // rather than failing, and the report has eight top-level keys.
    report.path = "bad\xff.zip";
    const auto json = create_report_json(report);
    EXPECT_EQ(json["path"], "bad\xef\xbf\xbd.zip");
    EXPECT_EQ(json["volumes"].size(), 2u);
    EXPECT_EQ(json["skipped"][0]["code"], "io");
    EXPECT_EQ(json["bytesOut"], 512);
    EXPECT_EQ(json.size(), 8u);
}

}  // namespace
}  // namespace varmo::cli
