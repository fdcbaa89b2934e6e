/*
 * Supplies the POSIX random source, the machine id and the application folders. Random bytes come
 * from getrandom, and whatever it leaves unfilled is read from /dev/urandom through read_all_from.
 * The machine id is the trimmed text of the first of two files that holds any non-blank text. The
 * folders come from XDG variables or HOME, and the program's own path from the /proc/self/exe
 * link.
 */
#include "platform/posix/system.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvn::posix {

namespace {

// Loops until the span is full, retrying on EINTR; an end of file (0) or any other error returns
// false, since the span can then no longer be filled.
bool read_all_from(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> trimmed_file_text(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text made only of whitespace counts as no id, so the second file is tried.
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    // For " ab\n", first is 1 and last is 2, so the substring is "ab".
    return text.substr(first, last - first + 1);
}

// An absolute XDG folder from the variable, else home + fallback; none without a home.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / fallback;
}

} // namespace

bool SystemRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // Breaks rather than returns, so that a failed or empty result falls back to /dev/urandom
        // for just the unfilled tail, out.subspan(done).
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done == out.size()) return true;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_all_from(fd, out.subspan(done));
    ::close(fd);
    return ok;
}

std::optional<std::string> SystemMachineId::get() const {
    if (auto id = trimmed_file_text("/etc/machine-id")) return id;
    return trimmed_file_text("/var/lib/dbus/machine-id");
}

AppDirs app_dirs_from_environment() {
    AppDirs dirs;
    if (auto base = xdg_folder("XDG_CONFIG_HOME", ".config")) dirs.roaming = *base / kAppIdentifier;
    if (auto base = xdg_folder("XDG_DATA_HOME", ".local/share")) dirs.local = *base / kAppIdentifier;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the current folder stands in for program_dir.
    dirs.program_dir = ec ? std::filesystem::current_path(ec) : exe.parent_path();
    if (!ec) dirs.program_path = exe;
    return dirs;
}

} // namespace qvn::posix
