// support.h - helpers shared by the test binaries of every module.
//
// Temporary folders that remove themselves, small file helpers, running the
// real archivers that make fixtures, and the read-only shared fixture corpus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varmo::testing {

// A fresh folder under the system temporary directory, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Writes bytes (creating parent folders).
void write_file(const std::filesystem::path& p, std::string_view bytes);
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
std::string read_file(const std::filesystem::path& p);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);
// The names in a folder (not below it), sorted.
std::vector<std::string> files_in(const std::filesystem::path& dir);

// Makes the special files a folder may hold, named "pipe" (a FIFO), "sock"
// (a socket, left bound to nobody) and, only when the test runs as root,
// "zero" (a character device like /dev/zero); returns the names made.
std::vector<std::string> make_special_files(const std::filesystem::path& dir);

// Deterministic pseudo-random bytes (compressible when `text` is set).
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t n, std::uint32_t seed, bool text = false);

struct CommandResult {
    int exit_code = -1;
    std::string output;  // stdout and stderr together
};

// Runs a shell command line in `cwd` (empty: current folder).
CommandResult run_command(const std::string& command, const std::filesystem::path& cwd = {});

// Quotes a path or argument for the shell.
std::string shell_quote(std::string_view s);

// Whether a program is on PATH.
bool have_tool(std::string_view name);

// The bytes this process has read so far through read calls of every kind
// (rchar of /proc/self/io), for tests that check a reader reads what it
// needs and not the whole archive.
std::uint64_t bytes_read_by_process();

// The shared fixture corpus (../shared/fixtures), or empty when absent.
std::filesystem::path shared_fixtures();

// Sets TZ (and tzset) for the lifetime of the object, then restores it, so a
// test can read local times under a zone with daylight-saving changes.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_old_ = false;
    std::string old_;
};

}  // namespace varmo::testing

// Skips the current test when a tool is missing.
#define VARMO_REQUIRE_TOOL(name)                                                 \
    do {                                                                         \
        if (!::varmo::testing::have_tool(name)) GTEST_SKIP() << "needs " name;   \
    } while (0)

// Skips the current test when the shared fixture corpus is absent; yields its path.
#define VARMO_REQUIRE_FIXTURES(var)                                                        \
    const std::filesystem::path var = ::varmo::testing::shared_fixtures();                 \
    if (var.empty()) GTEST_SKIP() << "the shared fixture corpus ../shared/fixtures is absent"
