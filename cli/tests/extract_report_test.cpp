// The options `x` hands to extraction and the two forms of its report.
#include <gtest/gtest.h>

#include "cmd_extract.h"
#include "report.h"

namespace varmo::cli {
namespace {

// Checks how extract_options_for turns parsed ExtractArgs into extraction options: a bare argument
// set gives the defaults, each field that is set is carried over, and the overwrite, skip and
// newer flags each pick one policy.
TEST(ExtractCommand, OptionsFromArguments) {
    ExtractArgs plain;
    plain.archives = {"a.zip"};
    auto o = extract_options_for(plain);
    // With no output folder given, the destination is the current folder.
    EXPECT_EQ(o.destination, ".");
    EXPECT_FALSE(o.password || o.encoding || o.only || o.strip_prefix);
    EXPECT_EQ(o.threads, 0u);
    // Keeping times, copying the zone identifier and skipping junk are all on unless an argument
    // turns them off.
    EXPECT_TRUE(o.keep_times && o.copy_zone_identifier && o.skip_junk);
    // With none of the overwrite, skip or newer flags set, the policy is Rename.
    EXPECT_EQ(o.overwrite, OverwritePolicy::Rename);
    // No ask callback is set, so this bare set never asks what to do with an existing file.
    EXPECT_FALSE(static_cast<bool>(o.ask));

    // Copying plain keeps its archive list, so only the fields set below differ from the defaults.
    ExtractArgs full = plain;
    full.output = "out";
    full.password = "pw";
    full.encoding = "euc-kr";
    full.only = {"docs", "a.txt"};
    // Setting keep_junk is what turns skip_junk off in the options.
    full.keep_junk = true;
    full.threads = 6;
    // Newer alone, with overwrite and skip still false, selects the Newer policy.
    full.newer = true;
    auto f = extract_options_for(full);
    EXPECT_EQ(f.destination, "out");
    EXPECT_EQ(f.password, "pw");
    EXPECT_EQ(f.encoding, "euc-kr");
    EXPECT_EQ(f.only, (std::vector<std::string>{"docs", "a.txt"}));
    EXPECT_FALSE(f.skip_junk);
    EXPECT_EQ(f.threads, 6u);
    EXPECT_EQ(f.overwrite, OverwritePolicy::Newer);

    ExtractArgs huge = plain;
    huge.threads = UINT64_MAX;  // saturates instead of wrapping to a small count
    EXPECT_EQ(extract_options_for(huge).threads, UINT_MAX);
    // Each case sets just one of overwrite or skip, with newer left false from plain, and names
    // the one policy that flag must choose.
    for (auto [overwrite, skip, policy] : {std::tuple{true, false, OverwritePolicy::Overwrite},
                                           std::tuple{false, true, OverwritePolicy::Skip}}) {
        ExtractArgs a = plain;
        a.overwrite = overwrite;
        a.skip = skip;
        EXPECT_EQ(extract_options_for(a).overwrite, policy);
    }
}

// A report with fixed counts for the summary tests; its 10 ms shows as 0.01s in the text form.
ExtractReport sample_report() {
    ExtractReport r;
    r.dest = "/abs/out";
    r.files = 2;
    r.dirs = 1;
    r.bytes = 12;
    r.elapsed_ms = 10;
    return r;
}

TEST(ExtractCommand, SummaryText) {
    auto r = sample_report();
    EXPECT_EQ(extract_summary_text("a.zip", r), "Extracted a.zip -> /abs/out  (2 files, 1 folders, 12 B, 0.01s)\n");
    // With no issues and no refused paths, the report counts as clean.
    EXPECT_TRUE(extract_report_is_clean(r));
    r.skipped_links = {"docs/latest"};
    EXPECT_TRUE(extract_report_is_clean(r));  // links are never made: saying so is no failure

    // Each nonzero count or non-empty list adds one indented line after the headline, in the order
    // the expected text shows, and an issue is written with its code in brackets before its path.
    r.skipped = 1;
    r.renamed = 3;
    r.fixed_names = {"a_b.txt"};
    r.unsafe_paths = {"../x"};
    r.issues = {Issue{"p.bin", "checksum", "checksum mismatch in p.bin"}};
    EXPECT_EQ(extract_summary_text("a.zip", r),
              "Extracted a.zip -> /abs/out  (2 files, 1 folders, 12 B, 0.01s)\n"
              "  1 skipped\n"
              "  3 renamed to avoid overwriting\n"
              "  fixed invalid name: a_b.txt\n"
              "  REFUSED unsafe path: ../x\n"
              "  link not made: docs/latest\n"
              "  [checksum] p.bin: checksum mismatch in p.bin\n");
    EXPECT_FALSE(extract_report_is_clean(r));
    r.issues.clear();
    // Clearing the issues still leaves the refused path in unsafe_paths, which alone keeps the
    // report from being clean.
    EXPECT_FALSE(extract_report_is_clean(r));  // a refused path alone is a partial failure
}

// The JSON form uses camelCase keys in alphabetical order, writes empty lists as [] rather than
// leaving them out, and writes each renamed path as a two-element array of the name in the archive
// and the path written; json_text gives an optional, which must hold text here.
TEST(ExtractCommand, ReportJson) {
    auto r = sample_report();
    r.renamed = 1;
    r.renamed_paths = {RenamedPath{"a.txt", "/abs/out/a (2).txt"}};
    r.skipped_links = {"link"};
    r.issues = {Issue{"p", "corrupt", "the archive is damaged: x"}};
    auto text = json_text(extract_report_json(r));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"bytes\": 12,\n"
              "  \"dest\": \"/abs/out\",\n"
              "  \"dirs\": 1,\n"
              "  \"elapsedMs\": 10,\n"
              "  \"files\": 2,\n"
              "  \"fixedNames\": [],\n"
              "  \"issues\": [\n"
              "    {\n"
              "      \"code\": \"corrupt\",\n"
              "      \"message\": \"the archive is damaged: x\",\n"
              "      \"path\": \"p\"\n"
              "    }\n"
              "  ],\n"
              "  \"renamed\": 1,\n"
              "  \"renamedPaths\": [\n"
              "    [\n"
              "      \"a.txt\",\n"
              "      \"/abs/out/a (2).txt\"\n"
              "    ]\n"
              "  ],\n"
              "  \"skipped\": 0,\n"
              "  \"skippedLinks\": [\n"
              "    \"link\"\n"
              "  ],\n"
              "  \"unsafePaths\": []\n"
              "}");
}

}  // namespace
}  // namespace varmo::cli
