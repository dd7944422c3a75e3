// foreign_formats.h - archives another program makes and reads back, for
// end-to-end tests of what varmo writes into them.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "varmo/testing/support.h"

namespace varmo::cli::testing {

inline constexpr const char* kForeignPassword = "pw";

// A format as another program writes and reads it. In the commands: {a} the
// archive, {pw} the password option (empty without one), {f} the files, {o}
// the output folder; `make` runs in the source folder with the archive one
// folder up, `extract` in the archive's folder.
struct ForeignFormat {
    std::string name;  // the archive's extension or its whole file name, as the test names archives
    std::string make;
    std::string extract;
    bool password = false;
};

inline std::string password_option(const ForeignFormat& format) {
    return format.password ? fmt::format("-p{}", kForeignPassword) : "";
}

// varmo's arguments with the password added when the format has one.
inline std::vector<std::string> with_password(const ForeignFormat& format, std::vector<std::string> args) {
    if (format.password) args.insert(args.end(), {"-p", kForeignPassword});
    return args;
}

// The other program packs `files` of `src` into `archive` one folder up.
inline void make_foreign_archive(const ForeignFormat& format, const std::string& archive,
                                 const std::filesystem::path& src, const std::string& files) {
    const std::string command =
        fmt::format(fmt::runtime(format.make), fmt::arg("a", varmo::testing::shell_quote(archive)),
                    fmt::arg("pw", password_option(format)), fmt::arg("f", files));
    ASSERT_EQ(varmo::testing::run_command(command, src).exit_code, 0) << command;
}

// The archive's files as the other program extracts them: path -> content.
inline std::map<std::string, std::string> foreign_contents(const std::filesystem::path& dir, const std::string& archive,
                                                           const ForeignFormat& format) {
    namespace fs = std::filesystem;
    const fs::path out = dir / "out";
    fs::remove_all(out);
    const auto r = varmo::testing::run_command(
        fmt::format(fmt::runtime(format.extract), fmt::arg("a", varmo::testing::shell_quote(archive)),
                    fmt::arg("pw", password_option(format)), fmt::arg("o", "out")),
        dir);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) files[e.path().lexically_relative(out).generic_string()] = varmo::testing::read_file(e.path());
    fs::remove_all(out);
    return files;
}

}  // namespace varmo::cli::testing
