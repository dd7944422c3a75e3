// rar_extract_all.cpp - RARExtractAll: every entry into one folder, in one
// walk, with a message per entry.
//
// Outputs are reached from the destination folder with openat, one folder at
// a time and never through a symbolic link, and files are created
// exclusively: whatever an archive names or a planner answers, nothing is
// written outside the destination and no file that exists is touched. A
// file that cannot be completed is removed, so what is left is whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "rar_handle.h"

namespace varmo::rarlib {
namespace {

// Room for the planner's answer, in wide units: a path of many 255-byte
// components.
constexpr std::size_t kPlanUnits = 32768;

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Splits a relative path at '/'; false when a component is empty, "." or
// "..", or there is none.
bool split_relative(const std::string& rel, std::vector<std::string>& out) {
    out.clear();
    std::size_t at = 0;
    while (at <= rel.size()) {
        const std::size_t slash = rel.find('/', at);
        const std::size_t end = slash == std::string::npos ? rel.size() : slash;
        std::string c = rel.substr(at, end - at);
        if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string::npos) return false;
        out.push_back(std::move(c));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return !out.empty();
}

// The entry's own name as a relative path: '\' and '/' separate, leading
// separators and "." pieces are dropped; a ".." piece refuses the name.
bool default_path(const Entry& e, std::string& rel) {
    std::string name;
    for (char32_t c : e.name) append_utf8_raw(name, c == U'\\' ? U'/' : c);
    rel.clear();
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t slash = name.find('/', at);
        const std::size_t end = slash == std::string::npos ? name.size() : slash;
        const std::string c = name.substr(at, end - at);
        if (c == "..") return false;
        if (!c.empty() && c != ".") {
            if (!rel.empty()) rel += '/';
            rel += c;
        }
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return !rel.empty();
}

// Opens the first `count` components below `base` as folders, making those
// that are missing; a symbolic link (or anything but a folder) in the way
// fails with errno set.
Fd open_folders(int base, const std::vector<std::string>& components, std::size_t count) {
    Fd current(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < count && current.get() >= 0; ++i) {
        if (::mkdirat(current.get(), components[i].c_str(), 0777) != 0 && errno != EEXIST) return Fd();
        current = Fd(::openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

// Writes one entry at `components` below `base`. ERAR code or
// kStoppedByCaller.
int write_entry(Handle& h, int base, const Entry& e, const std::vector<std::string>& components,
                const std::string& full_path) {
    Fd parent = open_folders(base, components, components.size() - 1);
    if (parent.get() < 0) {
        h.last_os_error = errno;
        return ERAR_ECREATE;
    }
    const char* last = components.back().c_str();
    if (e.is_dir()) {
        if (::mkdirat(parent.get(), last, 0777) == 0) return 0;
        const int made = errno;
        struct stat st{};
        if (made == EEXIST && ::fstatat(parent.get(), last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return 0;
        h.last_os_error = made;
        return ERAR_ECREATE;
    }
    const int fd = ::openat(parent.get(), last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        h.last_os_error = errno;
        return ERAR_ECREATE;
    }
    int r = is_hard_copy(e) ? copy_written(h, e, fd) : decode_entry(h, e, fd);
    if (r == 0) set_file_time(fd, e);
    if (::close(fd) != 0 && r == 0) {
        h.last_os_error = errno;
        r = ERAR_EWRITE;
    }
    if (r != 0) {
        (void)::unlinkat(parent.get(), last, 0);
        return r;
    }
    h.written[e.name] = full_path;
    return 0;
}

int extract_all(Handle& h, const std::string& dest) {
    h.last_os_error = 0;
    h.unsupported.clear();
    h.awaiting_process = false;
    h.current.reset();
    Fd base(::open(dest.empty() ? "." : dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) {
        h.last_os_error = errno;
        return ERAR_ECREATE;
    }
    const std::string prefix = dest.empty() || dest.back() == '/' ? dest : dest + "/";
    std::vector<wchar_t> plan(kPlanUnits);
    std::vector<std::string> components;
    for (;;) {
        Entry e;
        const int read = read_next(h, e);
        if (read == ERAR_END_ARCHIVE) return 0;
        if (read != 0) return read;
        h.password_checked = false;
        if (is_symlink(e)) {
            // Never made, and no messages unless its stored target fails
            // its check.
            const int r = check_link_target(h, e);
            if (r == kStoppedByCaller) return 0;
            if (r == 0) continue;
            std::vector<wchar_t> name(e.name.size() + 1);
            u32_to_wide(e.name, name.data(), name.size());
            const int answer = call(h, UCM_ENTRYFAILED, reinterpret_cast<intptr_t>(name.data()), static_cast<intptr_t>(r));
            return answer == -1 ? 0 : r;
        }

        std::vector<wchar_t> name(e.name.size() + 1);
        u32_to_wide(e.name, name.data(), name.size());
        std::string rel;
        if (h.planner) {
            plan[0] = 0;
            const int answer = h.planner(h.planner_user, name.data(), e.is_dir() ? 1 : 0, e.unpacked_size,
                                         plan.data(), plan.size());
            if (answer == RAR_PLAN_STOP) return 0;
            if (answer != RAR_PLAN_WRITE) continue;
            plan.back() = 0;
            rel = wide_to_bytes(plan.data());
        } else if (!default_path(e, rel)) {
            continue;
        }

        const auto p1 = reinterpret_cast<intptr_t>(name.data());
        if (call(h, UCM_ENTRYSTART, p1, static_cast<intptr_t>(e.unpacked_size)) == -1) return 0;
        int r = split_relative(rel, components) ? write_entry(h, base.get(), e, components, prefix + rel)
                                                : ERAR_ECREATE;
        if (r == kStoppedByCaller) return 0;
        if (r == 0) {
            if (call(h, UCM_ENTRYDONE, p1, 0) == -1) return 0;
            continue;
        }
        const int answer = call(h, UCM_ENTRYFAILED, p1, static_cast<intptr_t>(r));
        return answer == -1 ? 0 : r;
    }
}

}  // namespace
}  // namespace varmo::rarlib

extern "C" int RARExtractAll(void* handle, const wchar_t* dest_path) {
    if (!handle) return ERAR_UNKNOWN;
    auto& h = *static_cast<varmo::rarlib::Handle*>(handle);
    try {
        return varmo::rarlib::extract_all(h, varmo::rarlib::wide_to_bytes(dest_path));
    } catch (const std::bad_alloc&) {
        return ERAR_NO_MEMORY;
    } catch (...) {
        return ERAR_UNKNOWN;
    }
}
