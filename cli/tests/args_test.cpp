// Parsing of the command line into the argument records, and the usage
// errors that must end with exit code 2.
#include "args.h"

#include <gtest/gtest.h>

namespace varmo::cli {
namespace {

// Takes the vector by value so that each test can pass a brace list; the result is either the
// parsed Cli or a ParserExit carrying the exit code and the output and error texts.
std::variant<Cli, ParserExit> parse(std::vector<std::string> args) { return parse_command_line(args); }

// Returns the args record of the subcommand named by Variant. On a usage error or another
// subcommand, it records a non-fatal failure and hands back a value-initialized record, so the
// test goes on and its later checks compare against defaults instead of dereferencing null.
template <class Variant>
auto parsed_args(std::vector<std::string> args) {
    auto result = parse(args);
    const Cli* cli = std::get_if<Cli>(&result);
    if (cli == nullptr) {
        ADD_FAILURE() << "usage error: " << std::get<ParserExit>(result).err;
        return decltype(Variant::args){};
    }
    const auto* variant = std::get_if<Variant>(&cli->command.value);
    EXPECT_NE(variant, nullptr);
    return variant ? variant->args : decltype(Variant::args){};
}

// Returns -1 when parsing succeeded, so a test that expects a usage error's code 2 fails instead
// of passing.
int exit_code_of(std::vector<std::string> args) {
    auto result = parse(args);
    if (std::holds_alternative<Cli>(result)) return -1;
    return std::get<ParserExit>(result).exit_code;
}

TEST(Args, ExtractDefaultsAndValues) {
    // With only an archive given, every option keeps its default: the optionals are unset, the
    // flags are false and threads is 0.
    auto plain = parsed_args<Commands::Extract>({"x", "a.zip"});
    ASSERT_EQ(plain.archives.size(), 1u);
    EXPECT_EQ(plain.archives[0], "a.zip");
    EXPECT_FALSE(plain.output || plain.password || plain.encoding);
    EXPECT_TRUE(plain.only.empty());
    EXPECT_EQ(plain.threads, 0u);
    EXPECT_FALSE(plain.smart || plain.overwrite || plain.skip || plain.rename || plain.newer || plain.keep_junk ||
                 plain.json);

    // Archives and options interleave. -o takes exactly one value, so b.zip after out is a second
    // archive, and +8 is read as 8 because a leading plus sign is allowed.
    auto full = parsed_args<Commands::Extract>({"x", "a.zip", "-o", "out", "b.zip", "-p", "pw", "--encoding",
                                                "euc-kr", "--smart", "--newer", "--keep-junk", "--threads", "+8",
                                                "--json"});
    EXPECT_EQ(full.archives, (std::vector<std::filesystem::path>{"a.zip", "b.zip"}));
    EXPECT_EQ(full.output, std::filesystem::path("out"));
    EXPECT_EQ(full.password, "pw");
    EXPECT_EQ(full.encoding, "euc-kr");
    EXPECT_TRUE(full.smart && full.newer && full.keep_junk && full.json);
    EXPECT_EQ(full.threads, 8u);
}

TEST(Args, OnlyIsGreedyAndRepeatable) {
    // --only takes every value up to the next option, even the archive.
    EXPECT_EQ(exit_code_of({"x", "--only", "e1", "e2", "a.zip"}), 2);
    auto after = parsed_args<Commands::Extract>({"x", "a.zip", "--only", "e1", "e2"});
    EXPECT_EQ(after.only, (std::vector<std::string>{"e1", "e2"}));
    // --json ends the first --only list and the second --only appends to it, giving e1 e2 e3, with
    // a.zip still the only archive.
    auto twice = parsed_args<Commands::Extract>({"x", "a.zip", "--only", "e1", "--json", "--only", "e2", "e3"});
    EXPECT_EQ(twice.only, (std::vector<std::string>{"e1", "e2", "e3"}));
    EXPECT_EQ(twice.archives.size(), 1u);
}

TEST(Args, CreateRecord) {
    // The first positional is the destination and the rest are inputs; level stays the text
    // normal, not a parsed level.
    auto plain = parsed_args<Commands::Create>({"a", "out.zip", "in1", "in2"});
    EXPECT_EQ(plain.dest, "out.zip");
    EXPECT_EQ(plain.inputs, (std::vector<std::filesystem::path>{"in1", "in2"}));
    EXPECT_EQ(plain.level, "normal");
    EXPECT_EQ(plain.threads, 0u);
    EXPECT_FALSE(plain.format || plain.password || plain.split);

    // --exclude takes exactly one value; the next word is an input again.
    auto excl = parsed_args<Commands::Create>({"a", "out.zip", "in1", "--exclude", "*.tmp", "in2", "--exclude",
                                               ".git", "-l", "max", "--format", "tar.gz", "--split", "100m"});
    EXPECT_EQ(excl.exclude, (std::vector<std::string>{"*.tmp", ".git"}));
    EXPECT_EQ(excl.inputs, (std::vector<std::filesystem::path>{"in1", "in2"}));
    EXPECT_EQ(excl.level, "max");
    EXPECT_EQ(excl.format, "tar.gz");
    EXPECT_EQ(excl.split, "100m");
}

TEST(Args, ListTestInfoRecords) {
    auto list = parsed_args<Commands::List>({"l", "a.zip", "-p", "x", "--encoding", "cp949", "--json"});
    EXPECT_EQ(list.archive, "a.zip");
    EXPECT_EQ(list.password, "x");
    EXPECT_EQ(list.encoding, "cp949");
    EXPECT_TRUE(list.json);
    auto test = parsed_args<Commands::Test>({"t", "--json", "b.7z"});
    EXPECT_EQ(test.archive, "b.7z");
    EXPECT_TRUE(test.json);
    EXPECT_FALSE(test.password);
    auto info = parsed_args<Commands::Info>({"info", "c.rar", "-p", "pw"});
    EXPECT_EQ(info.archive, "c.rar");
    EXPECT_EQ(info.password, "pw");
}

TEST(Args, EditRecord) {
    // A repeated --add appends to one list, and --into defaults to the empty string rather than to
    // an unset value.
    auto add = parsed_args<Commands::Edit>({"edit", "a.zip", "--add", "f1", "f2", "--add", "f3"});
    EXPECT_EQ(add.add, (std::vector<std::filesystem::path>{"f1", "f2", "f3"}));
    EXPECT_EQ(add.into, "");
    EXPECT_EQ(add.level, "normal");
    // Rename values stay flat in the order given; a lone value with no partner is a usage error,
    // as in the cases below.
    auto rename = parsed_args<Commands::Edit>({"edit", "a.zip", "--rename", "a", "b", "--rename", "c", "d"});
    EXPECT_EQ(rename.rename, (std::vector<std::string>{"a", "b", "c", "d"}));
    // --delete and --rename can be combined, and each list ends at the next option.
    auto both = parsed_args<Commands::Edit>({"edit", "a.zip", "--delete", "x", "y", "--rename", "p", "q"});
    EXPECT_EQ(both.delete_, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(both.rename, (std::vector<std::string>{"p", "q"}));
    auto into = parsed_args<Commands::Edit>({"edit", "a.zip", "--add", "f", "--into", "docs"});
    EXPECT_EQ(into.into, "docs");
}

TEST(Args, ConvertDefaults) {
    auto c = parsed_args<Commands::Convert>({"convert", "a.zip", "b.7z"});
    EXPECT_EQ(c.src, "a.zip");
    EXPECT_EQ(c.dest, "b.7z");
    EXPECT_EQ(c.level, "normal");
    EXPECT_EQ(c.threads, 0u);
    EXPECT_FALSE(c.format || c.password || c.new_password || c.encoding || c.split);
    EXPECT_FALSE(c.encrypt_names || c.overwrite || c.json);
}

TEST(Args, QuietBeforeOrAfterTheSubcommand) {
    // -q and --quiet are accepted before the subcommand, between it and its archive, and after the
    // archive.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-q", "x", "a.zip"}, {"x", "a.zip", "--quiet"}, {"x", "-q", "a.zip"}, {"--quiet", "t", "a.zip"}}) {
        auto result = parse(args);
        ASSERT_TRUE(std::holds_alternative<Cli>(result)) << args[0];
        EXPECT_TRUE(std::get<Cli>(result).quiet);
    }
    // Without either flag, quiet stays false.
    auto loud = parse({"x", "a.zip"});
    ASSERT_TRUE(std::holds_alternative<Cli>(loud));
    EXPECT_FALSE(std::get<Cli>(loud).quiet);
}

TEST(Args, UsageErrorsExitWithTwo) {
    // Each case must fail with code 2: conflicting flags, a repeated single-valued option, a
    // --threads value that parse_unsigned_decimal rejects, a missing positional or rename partner,
    // an extra archive for l, an option the subcommand does not take, an unknown subcommand, and
    // -q with nothing after it.
    const std::vector<std::vector<std::string>> cases = {
        {"x", "a", "--skip", "--newer"},
        {"x", "a", "--overwrite", "--skip"},
        {"x", "a", "--rename", "--newer"},
        {"l", "a", "--json", "--json"},
        {"t", "a", "-p", "1", "-p", "2"},
        {"x", "a", "--threads", "-1"},
        {"x", "a", "--threads", "0x10"},
        {"x", "a", "--threads", "010a"},
        {"x", "a", "--threads", " 4"},
        {"x", "a", "--threads", "18446744073709551616"},
        {"x", "a", "--threads", "4", "--threads", "5"},
        {"x"},
        {"x", "a", "-l", "max"},
        {"a", "out.zip"},
        {"a", "out.zip", "in", "-o", "x"},
        {"info", "a", "--encoding", "cp949"},
        {"l", "a", "-l", "max"},
        {"l", "a", "b"},
        {"l", "--version"},
        {"edit", "a.zip"},
        {"edit", "a.zip", "--into", "docs", "--delete", "x"},
        {"edit", "a.zip", "--rename", "a"},
        {"convert", "a.zip"},
        {"nosuch", "a"},
        {"-q"},
        {"x", "a", "-p", "\xff"},
    };
    for (const auto& args : cases) {
        std::string line;
        // Joins the arguments into one line so that a failing case names itself in the assertion
        // message.
        for (const auto& a : args) line += a + " ";
        auto result = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParserExit>(result)) << line;
        const auto& exit = std::get<ParserExit>(result);
        EXPECT_EQ(exit.exit_code, 2) << line;
        // A usage error must write only to the error text and leave the output text empty.
        EXPECT_TRUE(exit.out.empty()) << line;
        EXPECT_FALSE(exit.err.empty()) << line;
    }
}

TEST(Args, HelpAndVersionGoToStdoutWithZero) {
    // Help and version requests, including help before a subcommand name, end with 0 and write
    // only to the output text.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"x", "--help"}, {"help"}, {"help", "convert"}, {"--version"}, {"-V"}}) {
        auto result = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParserExit>(result)) << args[0];
        const auto& exit = std::get<ParserExit>(result);
        EXPECT_EQ(exit.exit_code, 0) << args[0];
        EXPECT_FALSE(exit.out.empty()) << args[0];
        EXPECT_TRUE(exit.err.empty()) << args[0];
    }
    EXPECT_EQ(std::get<ParserExit>(parse({"--version"})).out, "2.0.0\n");
    // help x and x --help must give the same text, and that text must list the extract option
    // --keep-junk.
    auto sub_help = std::get<ParserExit>(parse({"help", "x"})).out;
    EXPECT_NE(sub_help.find("--keep-junk"), std::string::npos);
    EXPECT_EQ(sub_help, std::get<ParserExit>(parse({"x", "--help"})).out);
}

TEST(Args, NoArgumentsIsHelpAsUsageError) {
    // An empty command line is not a help request: it prints the top-level help to the error text
    // and exits 2, and that help lists the exit codes.
    auto exit = std::get<ParserExit>(parse({}));
    EXPECT_EQ(exit.exit_code, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_EQ(exit.err, top_level_help());
    EXPECT_NE(exit.err.find("Exit codes: 0 ok, 1 error"), std::string::npos);
}

TEST(Args, UnsignedDecimal) {
    // Accepts a leading plus and the full uint64 range. One past UINT64_MAX, an empty string, a
    // bare or doubled sign, a minus, hex, an exponent and surrounding spaces are all rejected.
    EXPECT_EQ(parse_unsigned_decimal("0"), 0u);
    EXPECT_EQ(parse_unsigned_decimal("+4"), 4u);
    EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "0x10", "1e3", " 1", "1 ", "++1", "18446744073709551616"})
        EXPECT_FALSE(parse_unsigned_decimal(bad)) << bad;
}

}  // namespace
}  // namespace varmo::cli
