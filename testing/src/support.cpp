// support.cpp - test helpers.
#include "varmo/testing/support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varmo::testing {

TempDir::TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so tmpl becomes the created folder's path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "varmo-unit-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads keep the destructor from throwing; a failure only leaves the folder
    // behind.
    std::error_code ec;
    // Tests may leave read-only files behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are added, not replaced. Each entry is visited before the iterator descends
        // into it, so an unreadable subfolder is fixed before it is entered.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open makes the write a no-op and sets the stream's failure state, so this one check
    // covers both the open and the write.
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    write_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::string s = read_file(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // Only the entries' own names are listed, not their paths; a missing folder throws.
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> make_special_files(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> made;
    // The FIFO is only created and never opened here.
    if (::mkfifo((dir / "pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    made.push_back("pipe");

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock = (dir / "sock").native();
    // sun_path must also hold the terminating NUL. The address was zero-filled, so copying only
    // the characters leaves it terminated.
    if (sock.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
    std::copy(sock.begin(), sock.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // The descriptor is closed at once, so the socket file stays behind with nothing listening on
    // it.
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("cannot bind a socket");
    made.push_back("sock");

    // /dev/zero's numbers: reading it never ends.
    constexpr unsigned kMemMajor = 1;
    constexpr unsigned kZeroMinor = 5;
    // Only root may make device nodes. A failing mknod is skipped without error, so the returned
    // list tells the test whether "zero" exists.
    if (::geteuid() == 0 && ::mknod((dir / "zero").c_str(), S_IFCHR | 0644, makedev(kMemMajor, kZeroMinor)) == 0)
        made.push_back("zero");
    // Sorted the same way as files_in, giving "pipe", "sock", "zero".
    std::sort(made.begin(), made.end());
    return made;
}

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t n, std::uint32_t seed, bool text) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    static constexpr std::string_view kWords[] = {"archive ", "varmo ", "deflate ", "volume ", "entry ",
                                                  "stream\n", "block ",   "header ",  "data ",   "name "};
    if (!text) {
        // Each byte is the low 8 bits of one draw, so the same seed gives the same bytes.
        for (auto& b : out) b = static_cast<std::uint8_t>(rng());
        return out;
    }
    std::size_t i = 0;
    // Whole words are drawn until n bytes are filled, and the last word is cut. For example, with
    // n = 10 and "archive " drawn first, 8 bytes come from it and 2 from the next word.
    while (i < n) {
        std::string_view w = kWords[rng() % std::size(kWords)];
        for (char c : w) {
            if (i == n) break;
            out[i++] = static_cast<std::uint8_t>(c);
        }
    }
    return out;
}

CommandResult run_command(const std::string& command, const std::filesystem::path& cwd) {
    // The cd runs in the same subshell as the command, so the test process's own folder never
    // changes.
    std::string full = cwd.empty() ? command : "cd " + shell_quote(cwd.string()) + " && " + command;
    // The parentheses make 2>&1 apply to the whole chain, so a failing cd is reported in the
    // output too.
    full = "(" + full + ") 2>&1";
    CommandResult r;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    int status = ::pclose(pipe);
    // A command ended by a signal reports -1, just like a popen failure.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot appear inside single quotes. Each one closes the quote, adds an
        // escaped quote and reopens it, so it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool have_tool(std::string_view name) {
    return run_command("command -v " + shell_quote(name) + " >/dev/null").exit_code == 0;
}

std::uint64_t bytes_read_by_process() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // Reads key/value pairs until "rchar:". It yields 0 when the file or the key is absent.
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

std::filesystem::path shared_fixtures() {
#ifdef VARMO_SHARED_FIXTURES
    std::filesystem::path p = VARMO_SHARED_FIXTURES;
    std::error_code ec;
    // The folder only counts when it holds MANIFEST.tsv; weakly_canonical resolves the relative
    // parts. Without the macro the result is always empty.
    if (std::filesystem::exists(p / "MANIFEST.tsv", ec)) return std::filesystem::weakly_canonical(p, ec);
#endif
    return {};
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    // Whether TZ was set at all is remembered, so the destructor can tell an unset TZ from one
    // with a value.
    if (const char* old = std::getenv("TZ")) {
        had_old_ = true;
        old_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // tzset runs again after restoring, so the local-time functions pick the old zone back up.
    if (had_old_)
        ::setenv("TZ", old_.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace varmo::testing
