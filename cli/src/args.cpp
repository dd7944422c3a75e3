// args.cpp - the command-line definition on CLI11 and the reading of its
// result into the argument records.
//
// CLI11 binds options to variables; each subcommand gets a small binding
// object that owns those variables and turns them into its record after a
// successful parse. Positional arguments are declared optional to CLI11 and
// checked here afterwards: CLI11 stops a many-valued option such as --only
// short of a required positional, which would silently change what a
// command line means; here the option takes every value up to the next
// option and a missing positional is a usage error.
#include "args.h"

#include <CLI/CLI.hpp>

#include <limits>
#include <memory>
#include <sstream>

#include "varmo/archive_format.h"
#include "varmo/platform/text.h"

namespace varmo::cli {

namespace {

constexpr const char* kAbout = "Varmo (바모) archive manager — command line";
constexpr const char* kFooter =
    "Exit codes: 0 ok, 1 error, 2 integrity/partial failure, 3 wrong/missing password, 4 cancelled";
constexpr const char* kFormatHelp =
    "zip | 7z | tar | tar.gz | tar.bz2 | tar.xz | tar.zst | tar.lz4 (default: from the destination's extension)";
constexpr const char* kLevelHelp = "store | fast | normal | max | 0-22";
// Every parser error, a missing subcommand and the bare invocation end with this code.
constexpr int kUsageExitCode = 2;

// Text arguments must be valid UTF-8; paths are taken as they are.
const CLI::Validator& utf8_text() {
    // Built once on first use and shared by every option that checks it. By CLI11's convention an
    // empty returned string accepts the value and any other string is the error message.
    static const CLI::Validator validator(
        [](std::string& value) {
            return platform::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
        },
        "", "UTF8");
    return validator;
}

const CLI::Validator& unsigned_decimal() {
    // Delegates to parse_unsigned_decimal, so "8" and "+8" pass while "-1", "0x10", "" and values
    // above the 64-bit maximum are rejected during parsing.
    static const CLI::Validator validator(
        [](std::string& value) {
            return parse_unsigned_decimal(value) ? std::string()
                                                 : "invalid value '" + value + "': expected an unsigned number";
        },
        "", "UNSIGNED");
    return validator;
}

// A flag that, like every non-repeatable argument, may be given once.
CLI::Option* add_once_flag(CLI::App* app, const std::string& name, bool& target, const std::string& help = {}) {
    // MultiOptionPolicy::Throw turns a second occurrence, such as "--json --json", into a parse
    // error instead of CLI11's default of keeping one value.
    return app->add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// An --encoding label that names no encoding is a usage error, not a
// silent fallback to guessing. The check is the readers' own lookup.
const CLI::Validator& known_encoding() {
    // Runs during parsing, so an unknown label comes back as a ParserExit with the usage exit code
    // before any command is dispatched.
    static const CLI::Validator validator(
        [](std::string& value) {
            return is_known_name_encoding(value) ? std::string() : "unknown encoding '" + value + "'";
        },
        "", "ENCODING");
    return validator;
}

// Returns the option so that callers can chain further checks or keep the pointer and later ask
// count() whether it was given.
CLI::Option* add_text(CLI::App* app, const std::string& name, std::string& target, const std::string& type_name,
                      const std::string& help = {}) {
    return app->add_option(name, target, help)
        ->type_name(type_name)
        ->check(utf8_text())
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* add_threads(CLI::App* app, std::string& target) {
    // The value stays text so that the validator sees exactly what was typed. capture_default_str
    // shows the bound default, "0", in the help line, and threads_of converts the text after
    // parsing.
    return app->add_option("--threads", target)
        ->type_name("THREADS")
        ->check(unsigned_decimal())
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::optional<std::string> optional_of(const CLI::Option* option, const std::string& value) {
    // Counting occurrences tells "not given" apart from "given empty": "-p ''" yields an empty
    // password, not nullopt.
    if (option->count() == 0) return std::nullopt;
    return value;
}

std::uint64_t threads_of(const std::string& text) {
    // The validator has accepted the text, so it parses.
    return parse_unsigned_decimal(text).value_or(0);
}

void require_positional(bool present, const std::string& value_name) {
    // Thrown inside Definition::parse's try block, so a missing positional takes the same path as
    // CLI11's own errors: app_.exit formats the message and the exit code is the usage one.
    if (!present) throw CLI::RequiredError(value_name);
}

std::vector<std::filesystem::path> paths_of(const std::vector<std::string>& texts) {
    // An empty list gives an empty vector. Each string becomes a path as it is, with no
    // normalisation.
    return {texts.begin(), texts.end()};
}

// Help lines show an option's value name and default only; CLI11 would also
// list the options it excludes or needs inside the name column.
class HelpFormatter : public CLI::Formatter {
public:
    // Builds the text printed after an option's names. Flags (type size 0) and positionals get
    // nothing, and other options get " TYPE", then "=default" when a default was captured, then "
    // ..." when the option takes an unbounded list. For example, --threads shows " THREADS=0" and
    // --only shows " ONLY ...".
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_type_size() == 0 || opt->get_positional()) return {};
        std::string out = " " + opt->get_type_name();
        if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
        return out;
    }
};

// Every subcommand: its App, its own -q (read together with the top-level
// one), and its record.
struct SubcommandBinding {
    // Points to a subcommand owned by the top-level App, so a binding is only usable while that
    // App lives.
    CLI::App* app = nullptr;
    // Set by the subcommand's own -q. Definition::parse ORs it with the top-level flag, which is
    // how -q works on either side of the subcommand name.
    bool quiet = false;

    virtual ~SubcommandBinding() = default;
    // Called only after a successful parse, and only for the subcommand CLI11 marked as parsed. It
    // may throw CLI::ParseError subclasses for the checks CLI11 was not asked to make.
    virtual Commands::Variant read() const = 0;

    void add_quiet() { add_once_flag(app, "-q,--quiet", quiet, "No progress line"); }
};

struct ExtractBinding final : SubcommandBinding {
    std::vector<std::string> archives;
    std::string output, password, encoding, threads = "0";
    bool smart = false, overwrite = false, skip = false, rename = false, newer = false, keep_junk = false,
         json = false;
    std::vector<std::string> only;
    // Kept so that read() can use count() to tell a given option from one left at its default.
    CLI::Option *output_opt = nullptr, *password_opt = nullptr, *encoding_opt = nullptr;

    explicit ExtractBinding(CLI::App& top) {
        app = top.add_subcommand("x", "Extract archives");
        // Declared without required(); read() checks for it afterwards.
        app->add_option("ARCHIVES", archives)->type_name("ARCHIVES");
        output_opt = app->add_option("-o,--output", output, "Destination folder (default: current folder)")
                         ->type_name("OUTPUT")
                         ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        password_opt = add_text(app, "-p,--password", password, "PASSWORD");
        encoding_opt = add_text(app, "--encoding", encoding, "ENCODING",
                                "Legacy name encoding (euc-kr, shift_jis, gbk, ibm437, ...)")->check(known_encoding());
        add_once_flag(app, "--smart", smart,
                      "Extract into the archive's folder, or a new folder named after the archive when it has "
                      "several top-level items");
        // The group `conflict`: at most one overwrite policy.
        CLI::Option* conflict[] = {
            add_once_flag(app, "--overwrite", overwrite),
            add_once_flag(app, "--skip", skip),
            add_once_flag(app, "--rename", rename, "Rename new files when the target exists (default)"),
            add_once_flag(app, "--newer", newer, "Overwrite only if the archived file is newer"),
        };
        // Each of the four options excludes the other three (12 excludes calls), so any two of
        // them together is a parse error, while none at all leaves every flag false.
        for (CLI::Option* a : conflict)
            for (CLI::Option* b : conflict)
                if (a != b) a->excludes(b);
        // allow_extra_args lets one --only take every following value up to the next option, and
        // TakeAll joins the values of repeated --only. So "x --only a b c.zip" puts c.zip into
        // only and leaves ARCHIVES empty, which read() reports as a usage error.
        app->add_option("--only", only, "Extract only these entries (a folder selects everything under it)")
            ->type_name("ONLY")
            ->check(utf8_text())
            ->allow_extra_args()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        add_once_flag(app, "--keep-junk", keep_junk, "Also extract __MACOSX, .DS_Store, Thumbs.db, desktop.ini");
        add_threads(app, threads);
        add_once_flag(app, "--json", json, "Print the report as JSON on stdout");
        add_quiet();
    }

    Commands::Variant read() const override {
        require_positional(!archives.empty(), "ARCHIVES");
        ExtractArgs args;
        args.archives = paths_of(archives);
        // Left as nullopt unless -o was given; the command decides what an absent destination
        // means.
        if (output_opt->count() > 0) args.output = std::filesystem::path(output);
        args.password = optional_of(password_opt, password);
        args.encoding = optional_of(encoding_opt, encoding);
        args.smart = smart;
        args.overwrite = overwrite;
        args.skip = skip;
        args.rename = rename;
        args.newer = newer;
        args.only = only;
        args.keep_junk = keep_junk;
        // The text has already passed unsigned_decimal, so the conversion yields the typed number.
        args.threads = threads_of(threads);
        args.json = json;
        return Commands::Extract{std::move(args)};
    }
};

struct CreateBinding final : SubcommandBinding {
    std::string dest;
    std::vector<std::string> inputs;
    std::string format, level = "normal", password, split, threads = "0";
    bool encrypt_names = false, no_solid = false, recompress = false, overwrite = false, json = false;
    std::vector<std::string> exclude;
    CLI::Option *dest_opt = nullptr, *format_opt = nullptr, *password_opt = nullptr, *split_opt = nullptr;

    explicit CreateBinding(CLI::App& top) {
        app = top.add_subcommand("a", "Create an archive");
        // CLI11 fills positionals in declaration order: the first word goes to this single-valued
        // DEST, and all the rest go to INPUTS.
        dest_opt = app->add_option("DEST", dest)->type_name("DEST");
        app->add_option("INPUTS", inputs)->type_name("INPUTS");
        format_opt = add_text(app, "--format", format, "FORMAT", kFormatHelp);
        // The default "normal" is captured for the help line and is also what read() passes on
        // when -l is absent.
        add_text(app, "-l,--level", level, "LEVEL", kLevelHelp)->capture_default_str();
        password_opt = add_text(app, "-p,--password", password, "PASSWORD");
        add_once_flag(app, "--encrypt-names", encrypt_names, "7z: encrypt file names too");
        add_once_flag(app, "--no-solid", no_solid, "7z: non-solid");
        split_opt = add_text(app, "--split", split, "SPLIT", "Split into volumes (e.g. 100m, 1g, 650000)");
        // Unlike --only, each --exclude takes exactly one value and no extras, so in "--exclude a
        // b" the b falls to INPUTS. Repeat the option to exclude more, and TakeAll collects every
        // occurrence.
        app->add_option("--exclude", exclude, "Leave out matching paths (repeatable): node_modules, *.tmp, .git")
            ->type_name("EXCLUDE")
            ->check(utf8_text())
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        add_once_flag(app, "--recompress", recompress,
                      "Recompress already-compressed files (jpg, mp4, zip...) instead of storing them");
        add_threads(app, threads);
        add_once_flag(app, "--overwrite", overwrite, "Replace the destination if it exists");
        add_once_flag(app, "--json", json);
        add_quiet();
    }

    Commands::Variant read() const override {
        // DEST is single-valued, so its presence is read from count(). INPUTS is a list, so its
        // presence is read from emptiness.
        require_positional(dest_opt->count() > 0, "DEST");
        require_positional(!inputs.empty(), "INPUTS");
        CreateArgs args;
        args.dest = dest;
        args.inputs = paths_of(inputs);
        args.format = optional_of(format_opt, format);
        args.level = level;
        args.password = optional_of(password_opt, password);
        args.encrypt_names = encrypt_names;
        args.no_solid = no_solid;
        args.split = optional_of(split_opt, split);
        args.exclude = exclude;
        args.recompress = recompress;
        args.threads = threads_of(threads);
        args.overwrite = overwrite;
        args.json = json;
        return Commands::Create{std::move(args)};
    }
};

// `l` and `t` share their arguments.
template <class Args, class Variant>
struct ListLikeBinding final : SubcommandBinding {
    std::string archive, password, encoding;
    bool json = false;
    CLI::Option *archive_opt = nullptr, *password_opt = nullptr, *encoding_opt = nullptr;

    // Args is the record type to fill and Variant is the matching Commands alternative; `l` and
    // `t` differ only in name and about text.
    ListLikeBinding(CLI::App& top, const char* name, const char* about) {
        app = top.add_subcommand(name, about);
        archive_opt = app->add_option("ARCHIVE", archive)->type_name("ARCHIVE");
        password_opt = add_text(app, "-p,--password", password, "PASSWORD");
        encoding_opt = add_text(app, "--encoding", encoding, "ENCODING")->check(known_encoding());
        add_once_flag(app, "--json", json);
        add_quiet();
    }

    Commands::Variant read() const override {
        require_positional(archive_opt->count() > 0, "ARCHIVE");
        Args args;
        args.archive = archive;
        args.password = optional_of(password_opt, password);
        args.encoding = optional_of(encoding_opt, encoding);
        args.json = json;
        // Aggregate-initialises the Commands alternative, whose only member is the record.
        return Variant{std::move(args)};
    }
};

// The same shape as ListLikeBinding, but with no --encoding option.
struct InfoBinding final : SubcommandBinding {
    std::string archive, password;
    bool json = false;
    CLI::Option *archive_opt = nullptr, *password_opt = nullptr;

    explicit InfoBinding(CLI::App& top) {
        app = top.add_subcommand("info", "Show the detected format and a summary");
        archive_opt = app->add_option("ARCHIVE", archive)->type_name("ARCHIVE");
        password_opt = add_text(app, "-p,--password", password, "PASSWORD");
        add_once_flag(app, "--json", json);
        add_quiet();
    }

    Commands::Variant read() const override {
        require_positional(archive_opt->count() > 0, "ARCHIVE");
        InfoArgs args;
        args.archive = archive;
        args.password = optional_of(password_opt, password);
        args.json = json;
        return Commands::Info{std::move(args)};
    }
};

struct EditBinding final : SubcommandBinding {
    std::vector<std::string> add, delete_, rename;
    std::string archive, into, password, encoding, level = "normal";
    bool json = false;
    CLI::Option *archive_opt = nullptr, *add_opt = nullptr, *delete_opt = nullptr, *rename_opt = nullptr, *password_opt = nullptr,
                *encoding_opt = nullptr;

    explicit EditBinding(CLI::App& top) {
        app = top.add_subcommand("edit", "Add, delete or rename entries in an existing archive");
        archive_opt = app->add_option("ARCHIVE", archive)->type_name("ARCHIVE");
        add_opt = app->add_option("--add", add, "Files or folders to add")
                      ->type_name("ADD")
                      ->allow_extra_args()
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        CLI::Option* into_opt =
            add_text(app, "--into", into, "INTO", "Archive folder to add into (default: root)");
        // needs() makes --into without --add a parse error.
        into_opt->needs(add_opt);
        // Like --only, one --delete takes every value up to the next option, so "edit --delete a b
        // c.zip" swallows the archive name and read() then reports ARCHIVE missing.
        delete_opt = app->add_option("--delete", delete_, "Entries to delete (a folder deletes everything under it)")
                         ->type_name("DELETE")
                         ->check(utf8_text())
                         ->allow_extra_args()
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // expected(2) with TakeAll flattens every pair into one vector, so "--rename a b --rename
        // c d" gives a, b, c, d.
        rename_opt = app->add_option("--rename", rename, "Rename an entry: --rename FROM TO")
                         ->type_name("FROM TO")
                         ->check(utf8_text())
                         ->expected(2)
                         ->allow_extra_args(false)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        password_opt = add_text(app, "-p,--password", password, "PASSWORD");
        encoding_opt = add_text(app, "--encoding", encoding, "ENCODING")->check(known_encoding());
        add_text(app, "-l,--level", level, "LEVEL")->capture_default_str();
        add_once_flag(app, "--json", json);
        add_quiet();
    }

    Commands::Variant read() const override {
        require_positional(archive_opt->count() > 0, "ARCHIVE");
        // The group `op`: at least one of --add, --delete and --rename.
        if (add_opt->count() + delete_opt->count() + rename_opt->count() == 0) {
            throw CLI::RequiredError("At least one of --add, --delete or --rename");
        }
        // CLI11 lets a last --rename end after one value.
        if (rename.size() % 2 != 0) throw CLI::ArgumentMismatch("--rename takes two values: --rename FROM TO");
        EditArgs args;
        args.archive = archive;
        args.add = paths_of(add);
        args.into = into;
        args.delete_ = delete_;
        args.rename = rename;
        args.password = optional_of(password_opt, password);
        args.encoding = optional_of(encoding_opt, encoding);
        args.level = level;
        args.json = json;
        return Commands::Edit{std::move(args)};
    }
};

struct ConvertBinding final : SubcommandBinding {
    std::string src, dest, format, level = "normal", password, new_password, encoding, split, threads = "0";
    bool encrypt_names = false, overwrite = false, json = false;
    CLI::Option *src_opt = nullptr, *dest_opt = nullptr, *format_opt = nullptr, *password_opt = nullptr,
                *new_password_opt = nullptr, *encoding_opt = nullptr,
                *split_opt = nullptr;

    explicit ConvertBinding(CLI::App& top) {
        app = top.add_subcommand("convert", "Convert an archive into another format");
        // Both positionals are single-valued, so the first word is SRC and the second is DEST.
        src_opt = app->add_option("SRC", src)->type_name("SRC");
        dest_opt = app->add_option("DEST", dest)->type_name("DEST");
        format_opt = add_text(app, "--format", format, "FORMAT");
        add_text(app, "-l,--level", level, "LEVEL")->capture_default_str();
        password_opt = add_text(app, "-p,--password", password, "PASSWORD", "Password of the source archive");
        new_password_opt = add_text(app, "--new-password", new_password, "NEW_PASSWORD",
                                    "Encrypt the new archive with this password");
        add_once_flag(app, "--encrypt-names", encrypt_names);
        encoding_opt = add_text(app, "--encoding", encoding, "ENCODING")->check(known_encoding());
        split_opt = add_text(app, "--split", split, "SPLIT");
        add_threads(app, threads);
        add_once_flag(app, "--overwrite", overwrite);
        add_once_flag(app, "--json", json);
        add_quiet();
    }

    Commands::Variant read() const override {
        require_positional(src_opt->count() > 0, "SRC");
        require_positional(dest_opt->count() > 0, "DEST");
        ConvertArgs args;
        args.src = src;
        args.dest = dest;
        args.format = optional_of(format_opt, format);
        args.level = level;
        args.password = optional_of(password_opt, password);
        args.new_password = optional_of(new_password_opt, new_password);
        args.encrypt_names = encrypt_names;
        args.encoding = optional_of(encoding_opt, encoding);
        args.split = optional_of(split_opt, split);
        args.threads = threads_of(threads);
        args.overwrite = overwrite;
        args.json = json;
        return Commands::Convert{std::move(args)};
    }
};

// The whole definition: the top-level command, the seven subcommands in
// declaration order, and the help subcommand.
class Definition {
public:
    // Each Definition binds fresh variables to a fresh App, so every call of parse_command_line or
    // top_level_help starts from the defaults.
    Definition() : app_(kAbout, "varmo-cli") {
        app_.formatter(std::make_shared<HelpFormatter>());
        app_.footer(kFooter);
        // --version raises CLI::CallForVersion, which parse() counts as a successful exit with
        // code 0.
        app_.set_version_flag("-V,--version", kVersion);
        // A positive count makes CLI11 require exactly that many subcommands, and help counts as
        // one.
        app_.require_subcommand(1);
        // The top-level -q, bound before the subcommands are added and read in parse().
        add_once_flag(&app_, "-q,--quiet", quiet_, "No progress line");

        bindings_.push_back(std::make_unique<ExtractBinding>(app_));
        bindings_.push_back(std::make_unique<CreateBinding>(app_));
        bindings_.push_back(
            std::make_unique<ListLikeBinding<ListArgs, Commands::List>>(app_, "l", "List the contents of an archive"));
        bindings_.push_back(std::make_unique<ListLikeBinding<TestArgs, Commands::Test>>(
            app_, "t", "Test archive integrity (exit code 2 on failure)"));
        bindings_.push_back(std::make_unique<InfoBinding>(app_));
        bindings_.push_back(std::make_unique<EditBinding>(app_));
        bindings_.push_back(std::make_unique<ConvertBinding>(app_));

        help_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand");
        // A list, so that "help a b" parses and help_exit can reject it with its own message.
        help_->add_option("SUBCOMMAND", help_topic_)->type_name("SUBCOMMAND");
    }

    CLI::App& app() { return app_; }

    std::variant<Cli, ParserExit> parse(const std::vector<std::string>& args) {
        if (args.empty()) {
            // Invoked bare: the help, as a usage error.
            return ParserExit{{}, app_.help(), kUsageExitCode};
        }
        try {
            // CLI11 takes the arguments in reverse order.
            std::vector<std::string> reversed(args.rbegin(), args.rend());
            app_.parse(reversed);
            // Help is answered before any record is read, so "help x" never runs
            // ExtractBinding::read().
            if (help_->parsed()) return help_exit();
            // Bindings are checked in declaration order and the first parsed one produces the Cli.
            // Its read() may throw, and that error goes to the handler below.
            for (const auto& binding : bindings_) {
                if (!binding->app->parsed()) continue;
                Cli cli;
                cli.command.value = binding->read();
                cli.quiet = quiet_ || binding->quiet;
                return cli;
            }
            // A parse that selected neither help nor any binding ends as a usage error through the
            // same handler.
            throw CLI::RequiredError::Subcommand(1);
        } catch (const CLI::ParseError& e) {
            std::ostringstream out, err;
            // app_.exit writes help and version text to out and error messages to err; here they
            // are captured rather than printed, so the caller decides where they go.
            app_.exit(e, out, err);
            // Only the help and version requests count as success; every other ParseError gets the
            // usage code.
            bool ok = dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr ||
                      dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr ||
                      dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr;
            return ParserExit{out.str(), err.str(), ok ? 0 : kUsageExitCode};
        }
    }

private:
    // With no topic it prints the top-level help with code 0, and with two or more names it gives
    // a usage error. A name matching a binding gives that subcommand's help. Any other name is
    // unrecognized, and that includes "help" itself, since help is not among the bindings.
    ParserExit help_exit() {
        if (help_topic_.empty()) return ParserExit{app_.help(), {}, 0};
        if (help_topic_.size() > 1) {
            return ParserExit{{}, "help takes one subcommand name\nRun with --help for more information.\n",
                              kUsageExitCode};
        }
        for (const auto& binding : bindings_) {
            // The program name is passed as the prefix for the subcommand's usage line.
            if (binding->app->get_name() == help_topic_.front()) return ParserExit{binding->app->help(app_.get_name()), {}, 0};
        }
        return ParserExit{{},
                          "the subcommand '" + help_topic_.front() +
                              "' wasn't recognized\nRun with --help for more information.\n",
                          kUsageExitCode};
    }

    CLI::App app_;
    bool quiet_ = false;
    // Declared after app_, so the bindings are destroyed before the App that owns their
    // subcommands.
    std::vector<std::unique_ptr<SubcommandBinding>> bindings_;
    CLI::App* help_ = nullptr;
    std::vector<std::string> help_topic_;
};

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    // The '+' is stripped before the emptiness check, so "+" alone is rejected. Leading zeros are
    // accepted, so "007" gives 7.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t kBase = 10;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // This rejects a digit that would pass the maximum. Before the last digit of
        // 18446744073709551615 the value is 1844674407370955161, and (max−5)/10 equals that, so it
        // is accepted. With a final 6, (max−6)/10 is 1844674407370955160, which is smaller, so it
        // is rejected.
        if (value > (kMax - digit) / kBase) return std::nullopt;
        value = value * kBase + digit;
    }
    return value;
}

std::variant<Cli, ParserExit> parse_command_line(const std::vector<std::string>& args) {
    try {
        // Parse errors are already turned into a ParserExit inside Definition::parse. The catch
        // below sees only errors thrown while building the definition.
        Definition definition;
        auto result = definition.parse(args);
        if (auto* exit = std::get_if<ParserExit>(&result)) {
            // CLI11's help ends without a line break after the footer.
            for (std::string* text : {&exit->out, &exit->err})
                if (!text->empty() && text->back() != '\n') text->push_back('\n');
        }
        return result;
    } catch (const CLI::Error& e) {
        // Only a broken definition gets here; say so rather than crash.
        return ParserExit{{}, std::string("command-line definition: ") + e.what() + "\n", kUsageExitCode};
    }
}

// Builds a throwaway Definition only to render the help. It adds the trailing line break that
// parse_command_line also adds.
std::string top_level_help() {
    Definition definition;
    std::string help = definition.app().help();
    if (!help.empty() && help.back() != '\n') help.push_back('\n');
    return help;
}

}  // namespace varmo::cli
