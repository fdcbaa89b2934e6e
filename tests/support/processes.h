#pragma once
// Checks that a test left no process behind. The test process becomes a child subreaper, so that
// everything its children start and abandon is re-parented to it and can be seen and reaped.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qvn::testing {

inline void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Reaps every ended child; true once this process has no child left at all (live or zombie),
// waiting up to `limit` for stragglers to die and be re-parented.
inline bool no_children_left(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whether the process runs (a zombie counts as ended).
inline bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits up to `limit` for the process to end.
inline bool process_ends(int pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether this system lets an in-memory file run: not where vm.memfd_noexec is 2 (set for this
// process's pid namespace; the suite runs once more in such a namespace).
inline bool memory_files_may_run() {
    std::ifstream setting("/proc/sys/vm/memfd_noexec");
    int level = 0;
    return !(setting >> level) || level < 2;
}

} // namespace qvn::testing
