// args.h - the command line of varmo-cli: the argument records of the seven
// subcommands and the parser that fills them.
//
// The parser is CLI11; where CLI11's defaults differ from what varmo-cli
// promises its users, the definition bends it: every parser error and a
// missing subcommand end with exit code 2, help and version with 0 on
// standard output, a non-repeatable option given twice is an error, thread
// counts are plain decimal numbers, the global -q is accepted before or after
// the subcommand name, and options that take several values keep taking them
// even when a positional argument would then be missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace varmo::cli {

// `x`
struct ExtractArgs {
    std::vector<std::filesystem::path> archives;
    std::optional<std::filesystem::path> output;
    std::optional<std::string> password;
    std::optional<std::string> encoding;
    bool smart = false;
    bool overwrite = false;
    bool skip = false;
    bool rename = false;
    bool newer = false;
    std::vector<std::string> only;
    bool keep_junk = false;
    std::uint64_t threads = 0;
    bool json = false;
};

// `a`
struct CreateArgs {
    std::filesystem::path dest;
    std::vector<std::filesystem::path> inputs;
    std::optional<std::string> format;
    std::string level = "normal";
    std::optional<std::string> password;
    bool encrypt_names = false;
    bool no_solid = false;
    std::optional<std::string> split;
    std::vector<std::string> exclude;
    bool recompress = false;
    std::uint64_t threads = 0;
    bool overwrite = false;
    bool json = false;
};

// `l`
struct ListArgs {
    std::filesystem::path archive;
    std::optional<std::string> password;
    std::optional<std::string> encoding;
    bool json = false;
};

// `t`: the same arguments as `l`.
struct TestArgs {
    std::filesystem::path archive;
    std::optional<std::string> password;
    std::optional<std::string> encoding;
    bool json = false;
};

// `info`
struct InfoArgs {
    std::filesystem::path archive;
    std::optional<std::string> password;
    bool json = false;
};

// `edit`
struct EditArgs {
    std::filesystem::path archive;
    std::vector<std::filesystem::path> add;
    std::string into;  // empty: the archive root
    std::vector<std::string> delete_;
    std::vector<std::string> rename;  // FROM, TO, FROM, TO ...
    std::optional<std::string> password;
    std::optional<std::string> encoding;
    std::string level = "normal";
    bool json = false;
};

// `convert`
struct ConvertArgs {
    std::filesystem::path src;
    std::filesystem::path dest;
    std::optional<std::string> format;
    std::string level = "normal";
    std::optional<std::string> password;
    std::optional<std::string> new_password;
    bool encrypt_names = false;
    std::optional<std::string> encoding;
    std::optional<std::string> split;
    std::uint64_t threads = 0;
    bool overwrite = false;
    bool json = false;
};

// The chosen subcommand with its record, in declaration order.
struct Commands {
    struct Extract { ExtractArgs args; };
    struct Create { CreateArgs args; };
    struct List { ListArgs args; };
    struct Test { TestArgs args; };
    struct Info { InfoArgs args; };
    struct Edit { EditArgs args; };
    struct Convert { ConvertArgs args; };
    using Variant = std::variant<Extract, Create, List, Test, Info, Edit, Convert>;

    Variant value;
};

// The whole parse result.
struct Cli {
    bool quiet = false;
    Commands command;
};

// What the parser decided when it did not produce a Cli: the texts it wants
// printed and the exit code to end with (0 for help and version, 2 for
// usage errors).
struct ParserExit {
    std::string out;  // for standard output
    std::string err;  // for standard error
    int exit_code = 0;
};

// Parses the arguments after the program name.
std::variant<Cli, ParserExit> parse_command_line(const std::vector<std::string>& args);

// The program's version, as --version prints it.
inline constexpr const char* kVersion = "2.0.0";

// The help text of the top-level command (as `--help` prints it).
std::string top_level_help();

// Parses a thread count: an optional '+', then decimal digits only, at most
// the 64-bit maximum; nothing for anything else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace varmo::cli
