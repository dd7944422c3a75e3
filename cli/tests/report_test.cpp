// Exit codes by error, the JSON printer's form and key order, and the JSON
// forms of errors and issues.
#include "report.h"

#include <gtest/gtest.h>

namespace varmo::cli {
namespace {

// Checks how the CLI reports outcomes: which exit code each archive error kind maps to, how
// json_text prints a document, and the JSON forms of errors, issues and path lists. json_text
// indents by two spaces. It sorts the keys of a plain json object by byte, keeps the insertion
// order of an ordered_json, and replaces invalid UTF-8 with U+FFFD instead of failing. The exit
// codes fall into groups: 1 for input, setup and resource failures, 2 for damage (an unexpected
// end of file included), 3 for a missing or wrong password, and 4 for cancelling.
TEST(Report, ExitCodeForEveryErrorKind) {
    struct Case {
        ArchiveError error;
        ExitCode code;
    };
    const Case cases[] = {
        {ArchiveError::io(IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")), 2},
        {ArchiveError::io(IoError::from_errno(EACCES)), 1},
        {ArchiveError::io(IoError::from_errno(ENOENT)), 1},
        {ArchiveError::unsupported_format(), 1},
        {ArchiveError::unsupported_method("m"), 1},
        {ArchiveError::password_required(), 3},
        {ArchiveError::wrong_password(), 3},
        {ArchiveError::corrupt("c"), 2},
        {ArchiveError::checksum("c"), 2},
        {ArchiveError::missing_volume("v"), 1},
        {ArchiveError::not_found("n"), 1},
        {ArchiveError::too_large(1), 1},
        {ArchiveError::disk_full(2, 1), 1},
        {ArchiveError::read_only_format(), 1},
        {ArchiveError::cancelled(), 4},
        {ArchiveError::other("o"), 1},
    };
    // The error's message is streamed so that a failing case says which error it was.
    for (const auto& c : cases) EXPECT_EQ(exit_code_for_error(c.error), c.code) << c.error.message();
}

TEST(Report, JsonTextForm) {
    nlohmann::json doc = {
        {"b", 1}, {"a", nullptr}, {"B", true}, {"\xC3\xA9", "x"}, {"empty", nlohmann::json::object()},
        {"list", nlohmann::json::array()}, {"s", "tab\there\nnew \"q\" \\ \x01 \x7F 한글"},
    };
    auto text = json_text(doc);
    // json_text returns an optional-like result, so it is asserted before it is dereferenced.
    ASSERT_TRUE(text);
    // Keys in byte order: upper case before lower case, non-ASCII last.
    EXPECT_EQ(*text,
              "{\n"
              "  \"B\": true,\n"
              "  \"a\": null,\n"
              "  \"b\": 1,\n"
              "  \"empty\": {},\n"
              "  \"list\": [],\n"
              "  \"s\": \"tab\\there\\nnew \\\"q\\\" \\\\ \\u0001 \x7F 한글\",\n"
              "  \"\xC3\xA9\": \"x\"\n"
              "}");
}

TEST(Report, OrderedJsonKeepsItsOrder) {
    // With ordered_json, "path", "format" and "entries" stay in insertion order; a byte sort would
    // put "entries" first.
    nlohmann::ordered_json doc;
    doc["path"] = "a.zip";
    doc["format"] = "zip";
    doc["entries"] = nlohmann::ordered_json::array({{{"index", 0}, {"path", "x"}}});
    auto text = json_text(doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"path\": \"a.zip\",\n  \"format\": \"zip\",\n  \"entries\": [\n    {\n      \"index\": 0,\n"
              "      \"path\": \"x\"\n    }\n  ]\n}");
}

TEST(Report, InvalidUtf8NeverStopsTheDocument) {
    // Built through the helpers, or put in raw: either way a document results.
    EXPECT_EQ(json_text_value("a\xff"), "a\xEF\xBF\xBD");
    // The invalid byte goes into the document raw, without the helpers, so json_text itself must
    // do the replacement.
    nlohmann::json raw = {{"name", std::string("b\xfe")}};
    auto text = json_text(raw);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"name\": \"b\xEF\xBF\xBD\"\n}");
    // Paths holding invalid bytes are converted the same way as the strings above.
    auto paths = json_path_list({"ok.zip", std::filesystem::path("x\xff.z01")});
    EXPECT_EQ(paths, nlohmann::json({"ok.zip", "x\xEF\xBF\xBD.z01"}));
}

TEST(Report, ErrorAndIssueForms) {
    // json_error turns the error's kind into "code" and its full message into "message".
    auto error = json_error(ArchiveError::checksum("a.txt"));
    EXPECT_EQ(error, nlohmann::json({{"code", "checksum"}, {"message", "checksum mismatch in a.txt"}}));
    auto issue = json_issue("dir/a.txt", "checksum", "checksum mismatch in dir/a.txt");
    // The issue's keys come out sorted: code, then message, then path.
    EXPECT_EQ(*json_text(issue),
              "{\n  \"code\": \"checksum\",\n  \"message\": \"checksum mismatch in dir/a.txt\",\n"
              "  \"path\": \"dir/a.txt\"\n}");
    EXPECT_EQ(json_format_name(ArchiveFormat::TarZst), "tar-zst");
    EXPECT_EQ(json_string_list({"w1", "w2"}), nlohmann::json({"w1", "w2"}));
}

}  // namespace
}  // namespace varmo::cli
