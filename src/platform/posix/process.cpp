#include "platform/process.h"
#include "platform/posix/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

extern char** environ;

namespace qvn {

class PipeRelease {
public:
    PipeRelease() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PipeRelease() {
        if (fd_ >= 0) ::close(fd_);
    }
    PipeRelease(const PipeRelease&) = delete;
    PipeRelease& operator=(const PipeRelease&) = delete;

    // Once raised the eventfd stays readable (nobody reads it), so every poller wakes.
    void raise() {
        raised_.store(true);
        if (fd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
        }
    }
    bool raised() const { return raised_.load(); }
    int fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> raised_{false};
};

namespace {

// Blocks SIGPIPE on the calling thread for the lifetime of the guard. A write to a pipe whose
// reader has gone then fails with EPIPE and leaves a pending SIGPIPE, which the guard takes
// away again before the mask is restored. This keeps the process safe whether or not its
// SIGPIPE is ignored, without changing any process-wide setting.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_);
    }
    ~SigpipeGuard() {
        if (raised_ && !already_pending_) {
            const timespec no_wait{0, 0};
            while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    void note_broken_pipe() { raised_ = true; }

private:
    sigset_t pipe_only_{};
    sigset_t saved_{};
    bool already_pending_ = false;
    bool raised_ = false;
};

// Waits until fd is ready for `events` (or has hung up); false when the release was raised or
// polling failed.
bool wait_ready(int fd, short events, const PipeRelease* release) {
    pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (release && release->fd() >= 0) {
        fds[1].fd = release->fd();
        count = 2;
    }
    for (;;) {
        if (release && release->raised()) return false;
        const int n = ::poll(fds, count, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (count == 2 && fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The close-on-exec descriptor moved above the standard streams when it is one of them (-1 when
// that fails), so that putting a child's streams onto 0, 1 and 2 can never overwrite it.
int above_standard_streams(int fd) {
    if (fd < 0 || fd >= 3) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// A close-on-exec pipe whose two ends are both above the standard streams.
bool make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) fds[i] = above_standard_streams(fds[i]);
    if (fds[0] < 0 || fds[1] < 0) {
        close_fd(fds[0]);
        close_fd(fds[1]);
        return false;
    }
    return true;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// MFD_EXEC (Linux 6.3, not in older headers): an in-memory file that may be executed even where
// the system makes them non-executable by default. Older kernels refuse the flag.
constexpr unsigned kMemfdExec = 0x0010U;

// An empty in-memory file that can be sealed, close-on-exec and above the standard streams.
int make_sealable_memory_file(const std::string& name) {
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create(name.c_str(), flags | kMemfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), flags);
    return above_standard_streams(fd);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Closes every descriptor from `first` on, except `keep` and `also_keep` (-1 for none).
void close_descriptors_from(int first, int keep, int also_keep = -1) {
    const auto close_span = [](unsigned lo, unsigned hi) {
        if (lo > hi) return;
        if (::close_range(lo, hi, 0) == 0) return;
        // Kernels before 5.9: close one by one up to the descriptor limit.
        rlimit lim{};
        unsigned top = 65536;
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
            top = static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur, 1u << 20));
        for (unsigned fd = lo; fd < top && fd <= hi; ++fd) ::close(static_cast<int>(fd));
    };
    const int kept[2] = {std::min(keep, also_keep), std::max(keep, also_keep)};
    int from = first;
    for (const int fd : kept) {
        if (fd < from) continue;
        if (fd > from) close_span(static_cast<unsigned>(from), static_cast<unsigned>(fd) - 1);
        from = fd + 1;
    }
    close_span(static_cast<unsigned>(from), UINT_MAX);
}

// The C strings of one start, made before any fork: a child between fork and exec may not
// allocate.
struct ExecStrings {
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* file = nullptr;
    const char* cwd = nullptr;
};

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::optional<ExecStrings> exec_strings(const SpawnSpec& spec) {
    if (spec.file.empty() || holds_nul(spec.file.native())) return std::nullopt;
    if (spec.cwd && holds_nul(spec.cwd->native())) return std::nullopt;
    ExecStrings out;
    out.file = spec.file.c_str();
    out.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    if (spec.argv.empty()) {
        out.argv.push_back(const_cast<char*>(out.file));
    }
    for (const auto& arg : spec.argv) {
        if (holds_nul(arg)) return std::nullopt;
        out.argv.push_back(const_cast<char*>(arg.c_str()));
    }
    out.argv.push_back(nullptr);
    for (const auto& entry : spec.environment) {
        if (holds_nul(entry)) return std::nullopt;
        out.envp.push_back(const_cast<char*>(entry.c_str()));
    }
    out.envp.push_back(nullptr);
    return out;
}

// Signals back to their defaults in a new child: SIGPIPE always (this process may ignore it and
// an ignored signal stays ignored across exec), and every signal that has a handler here, since
// a handler that ran in a vfork child would run on the parent's memory. All signals are blocked
// while this runs.
void reset_signals_in_child() {
    struct sigaction to_default {};
    to_default.sa_handler = SIG_DFL;
    sigemptyset(&to_default.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                             (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (sig == SIGPIPE || handled) ::sigaction(sig, &to_default, nullptr);
    }
}

void unblock_all_signals() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Where a vfork child reports why it could not exec; it shares the parent's memory.
enum class ChildStage : int { none = 0, setup, cwd, exec };
struct ChildReport {
    ChildStage stage;
    int error;
};

struct GroupPlan {
    const ExecStrings* strings;
    int stdio[3];
    bool die_with_thread;
    pid_t parent;
};

[[noreturn]] void fail_in_child(volatile ChildReport* report, ChildStage stage, int error) {
    report->stage = stage;
    report->error = error;
    ::_exit(127);
}

// Runs in the vfork child, on the parent's memory: only system calls, no allocation, no
// exception, and never a return.
[[noreturn]] void exec_group_child(const GroupPlan& plan, volatile ChildReport* report) {
    reset_signals_in_child();
    if (::setpgid(0, 0) != 0) fail_in_child(report, ChildStage::setup, errno);
    if (plan.die_with_thread) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report, ChildStage::setup, errno);
        // The parent may have died before the request took hold.
        if (::getppid() != plan.parent) fail_in_child(report, ChildStage::setup, ESRCH);
    }
    if (plan.strings->cwd && ::chdir(plan.strings->cwd) != 0)
        fail_in_child(report, ChildStage::cwd, errno);
    for (int target = 0; target < 3; ++target) {
        if (::dup2(plan.stdio[target], target) < 0 || ::fcntl(target, F_SETFD, 0) != 0)
            fail_in_child(report, ChildStage::setup, errno);
    }
    close_descriptors_from(3, -1);
    unblock_all_signals();
    ::execve(plan.strings->file, plan.strings->argv.data(), plan.strings->envp.data());
    fail_in_child(report, ChildStage::exec, errno);
}

SpawnFailure failure_of(ChildStage stage, int error) {
    if (stage == ChildStage::cwd) return SpawnFailure::bad_working_folder;
    if (stage != ChildStage::exec) return SpawnFailure::other;
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return SpawnFailure::not_found;
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
        return SpawnFailure::not_executable;
    default:
        return SpawnFailure::other;
    }
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

// ---- PipeEnd ------------------------------------------------------------------------------------

PipeEnd::PipeEnd(int fd, std::shared_ptr<PipeRelease> release) : fd_(fd), release_(std::move(release)) {}

PipeEnd::~PipeEnd() { close(); }

PipeEnd::PipeEnd(PipeEnd&& other) noexcept : fd_(other.fd_), release_(std::move(other.release_)) {
    other.fd_ = -1;
}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        release_ = std::move(other.release_);
        other.fd_ = -1;
    }
    return *this;
}

void PipeEnd::close() { close_fd(fd_); }

std::size_t PipeEnd::read_some(std::span<char> buffer) {
    if (fd_ < 0 || buffer.empty()) return 0;
    for (;;) {
        if (release_ && release_->raised()) return 0;
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        if (!wait_ready(fd_, POLLIN, release_.get())) return 0;
    }
}

bool PipeEnd::write_all(std::string_view bytes) {
    if (fd_ < 0) return false;
    SigpipeGuard guard;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (release_ && release_->raised()) return false;
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd_, POLLOUT, release_.get())) return false;
            continue;
        }
        if (n < 0 && errno == EPIPE) guard.note_broken_pipe();
        return false;
    }
    return true;
}

// ---- GroupChild ---------------------------------------------------------------------------------

GroupChild::GroupChild(int pid, int pidfd, PipeEnd in, PipeEnd out, PipeEnd err,
                       std::shared_ptr<PipeRelease> release)
    : pid_(pid), pidfd_(pidfd), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)),
      release_(std::move(release)) {}

GroupChild::~GroupChild() { end_group(); }

GroupChild::GroupChild(GroupChild&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), in_(std::move(other.in_)), out_(std::move(other.out_)),
      err_(std::move(other.err_)), release_(std::move(other.release_)) {
    other.pid_ = -1;
    other.pidfd_ = -1;
}

GroupChild& GroupChild::operator=(GroupChild&& other) noexcept {
    if (this != &other) {
        end_group();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        release_ = std::move(other.release_);
        other.pid_ = -1;
        other.pidfd_ = -1;
    }
    return *this;
}

PipeEnd GroupChild::take_stdin() { return std::move(in_); }
PipeEnd GroupChild::take_stdout() { return std::move(out_); }
PipeEnd GroupChild::take_stderr() { return std::move(err_); }

ChildStatus GroupChild::status() const {
    if (pid_ <= 0) return {};
    siginfo_t info{};
    int r;
    do {
        info.si_pid = 0;
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return {};
    if (info.si_pid == 0) return {ChildStatus::State::running, 0};
    if (info.si_code == CLD_EXITED) return {ChildStatus::State::exited, info.si_status};
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        return {ChildStatus::State::killed, info.si_status};
    return {};
}

void GroupChild::wait_for_end(std::chrono::milliseconds limit) const {
    if (limit.count() <= 0) return;
    if (pidfd_ >= 0) {
        pollfd fd{pidfd_, POLLIN, 0};
        const auto ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), INT_MAX));
        ::poll(&fd, 1, ms); // an interruption only shortens this wait; the caller looks again
        return;
    }
    std::this_thread::sleep_for(limit);
}

void GroupChild::wait_until_ended() const {
    if (pid_ <= 0) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

void GroupChild::kill_leader() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void GroupChild::end_group() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        reap(pid_);
        pid_ = -1;
    }
    close_fd(pidfd_);
    in_.close();
    out_.close();
    err_.close();
    if (release_) release_->raise();
}

// ---- starting -----------------------------------------------------------------------------------

std::variant<GroupChild, SpawnFailure> spawn_group_child(const SpawnSpec& spec) {
    const auto strings = exec_strings(spec);
    if (!strings) return SpawnFailure::invalid_text;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return SpawnFailure::no_pipes;
    }

    const GroupPlan plan{&*strings, {in[0], out[1], err[1]}, spec.die_with_thread, ::getpid()};
    volatile ChildReport report{ChildStage::none, 0};

    // vfork: the parent thread sleeps until the child has called exec (or died), and the child
    // runs on this thread's memory, so starting costs the same however large this process is.
    // Every signal is blocked meanwhile so that no handler of this process runs in the child.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::vfork();
    if (pid == 0) exec_group_child(plan, &report);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (pid < 0 || report.stage != ChildStage::none) {
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        if (pid < 0) return SpawnFailure::other;
        reap(pid);
        return failure_of(report.stage, report.error);
    }
    for (int fd : {in[1], out[0], err[0]}) set_nonblocking(fd);
    auto release = std::make_shared<PipeRelease>();
    return GroupChild(pid, open_pidfd(pid), PipeEnd(in[1], release), PipeEnd(out[0], release),
                      PipeEnd(err[0], release), release);
}

bool start_detached(const SpawnSpec& spec) {
    const auto strings = exec_strings(spec);
    if (!strings) return false;
    const int program = spec.program ? spec.program->fd() : -1;
    if (spec.program && program < 3) return false;
    const bool program_stays_open = spec.program && spec.program->script();
    // The started program reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (!make_pipe(report)) return false;

    const pid_t middle = ::fork();
    if (middle == 0) {
        // Only async-signal-safe calls from here on: other threads may hold locks.
        ::setsid();
        const pid_t pid = ::fork();
        if (pid != 0) {
            if (pid < 0) {
                const int error = errno;
                [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        int error = 0;
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) error = errno;
        // With a standard stream of this process closed, /dev/null may itself land on it, and
        // dup2 onto itself keeps close-on-exec: each stream is made to stay open explicitly.
        for (int target = 0; error == 0 && target < 3; ++target) {
            if (::dup2(null, target) < 0 || ::fcntl(target, F_SETFD, 0) != 0) error = errno;
        }
        if (error == 0 && strings->cwd && ::chdir(strings->cwd) != 0) error = errno;
        if (error == 0) {
            struct sigaction to_default {};
            to_default.sa_handler = SIG_DFL;
            sigemptyset(&to_default.sa_mask);
            ::sigaction(SIGPIPE, &to_default, nullptr);
            close_descriptors_from(3, report[1], program);
            unblock_all_signals();
            if (program < 0) {
                ::execve(strings->file, strings->argv.data(), strings->envp.data());
            } else if (!program_stays_open || ::fcntl(program, F_SETFD, 0) == 0) {
                // A script's interpreter opens /dev/fd/N, so its descriptor must outlive the exec;
                // any other program is loaded by the kernel and does not get it.
                ::fexecve(program, strings->argv.data(), strings->envp.data());
            }
            error = errno;
        }
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    close_fd(report[1]);
    if (middle < 0) {
        close_fd(report[0]);
        return false;
    }
    reap(middle);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close_fd(report[0]);
    return got == 0;
}

// ---- program images ----------------------------------------------------------------------------

ProgramImage::~ProgramImage() { close_fd(fd_); }

ProgramImage::ProgramImage(ProgramImage&& other) noexcept
    : fd_(other.fd_), sealed_(other.sealed_), script_(other.script_) {
    other.fd_ = -1;
}

ProgramImage& ProgramImage::operator=(ProgramImage&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        sealed_ = other.sealed_;
        script_ = other.script_;
        other.fd_ = -1;
    }
    return *this;
}

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// Reads `fd` whole from its start, whatever its offset, handing each piece to `piece`; false when
// a read fails, `piece` refuses one, or more than `size_cap` bytes come.
bool read_from_start(int fd, std::uint64_t size_cap, std::vector<char>& buffer,
                     const std::function<bool(std::string_view)>& piece) {
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        total += static_cast<std::uint64_t>(n);
        if (total > size_cap || !piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    }
}

// A sealed in-memory copy of `source` with the given permission bits, or -1 where the system
// refuses runnable in-memory files (vm.memfd_noexec) or the copy cannot be made whole.
int sealed_memory_copy(int source, const std::string& name, mode_t mode, std::uint64_t size_cap,
                       std::vector<char>& buffer) {
    int copy = make_sealable_memory_file(name);
    if (copy < 0) return -1;
    constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    const auto append = [&](std::string_view piece) { return !posix::write_all(copy, piece); };
    if (::fchmod(copy, mode) != 0 || !read_from_start(source, size_cap, buffer, append) ||
        ::fcntl(copy, F_ADD_SEALS, kSeals) != 0)
        close_fd(copy);
    return copy;
}

} // namespace

std::optional<ProgramImage> open_program_image(const std::filesystem::path& path, std::uint64_t size_cap,
                                               const std::function<void(std::string_view)>& piece) {
    // O_NONBLOCK keeps a fifo put in the file's place from blocking the open.
    int source = above_standard_streams(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (source < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > size_cap) {
        close_fd(source);
        return std::nullopt;
    }
    std::vector<char> buffer(kCopyBuffer);
    // Memory file names are limited to 249 bytes; the name only shows in /proc.
    int image = sealed_memory_copy(source, path.filename().string().substr(0, 200), st.st_mode & 0777, size_cap, buffer);
    const bool sealed = image >= 0;
    if (sealed) {
        close_fd(source);
    } else {
        // No in-memory file may run here (or it could not be filled): the opened file itself is
        // checked and run, so a file renamed over the path still changes nothing.
        image = source;
    }
    // What is handed on is read back from the image itself, after it was sealed.
    std::string head; // its first two bytes: "#!" for a script
    const auto hand_on = [&](std::string_view bytes) {
        if (head.size() < 2) head += bytes.substr(0, 2 - head.size());
        piece(bytes);
        return true;
    };
    if (!read_from_start(image, size_cap, buffer, hand_on)) {
        close_fd(image);
        return std::nullopt;
    }
    return ProgramImage(image, sealed, head == "#!");
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<std::string> inherited_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

} // namespace qvn
