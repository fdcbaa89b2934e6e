// fake_ai: one test program that plays the AI command-line tools (claude, codex, agy, ollama)
// from a scenario, and logs how it was started so that tests can check exactly what it was given.
//
// Which tool it plays: $QVN_FAKE_AI_TOOL, else the file name of argv[0], so a link or a copy
// named `claude`, `codex`, `agy` or `ollama` plays that tool.
//
// The scenario: $QVN_FAKE_AI_SCENARIO names a JSON file, or holds the JSON itself when it starts
// with '{'. Without it the program logs its start and exits 0.
//
//   {
//     "log": "/path/to/log.jsonl",          where to log ($QVN_FAKE_AI_LOG wins); no log without
//     "tools": {
//       "claude": {
//         "rules": [                         the first rule whose "when" holds gives the steps
//           {"when": {"prefix": ["auth", "status"]}, "steps": [ ... ]}
//         ],
//         "steps": [ ... ]                   when no rule holds
//       },
//       "codex": { ... }, "agy": { ... }, "ollama": { ... }
//     },
//     "steps": [ ... ]                       when the tool has no section or none of it applies
//   }
//
// "when" (every condition given must hold; the arguments are argv[1..]):
//   "args": [..]       the arguments are exactly these
//   "prefix": [..]     the arguments begin with these
//   "contains": [..]   each of these is one of the arguments
//   "env": {"NAME": "value" | null}   the variable has this value (null: is not set)
//   "exists": "/path"  a file is there (a step "touch" of an earlier run may have made it)
//   "cwd": "/path"     the program runs in this folder
//
// Steps run in order; each is an object with one key:
//   {"stdout": "text"}, {"stderr": "text"}       write the text exactly (no line feed is added)
//   {"stdout_hex": "41ff0d0a"}, {"stderr_hex": ..} write raw bytes (invalid UTF-8, CR LF, ...)
//   {"stdout_fill": N}                           write N bytes: lines of 63 'x' and a line feed
//   {"echo_args": "stdout" | "stderr"}           write the arguments joined by blanks, and a line feed
//   {"stdin": "all" | "line" | "none"}           read standard input to its end, one line (up to and
//                                                with its line feed), or not at all; logged
//   {"echo_stdin": "stdout" | "stderr"}          write back everything read from standard input
//   {"close": "stdin" | "stdout" | "stderr"}     close one of the streams
//   {"sleep_ms": N}
//   {"touch": "/path"}                           create the file (empty) when it is not there
//   {"hang": true}                               sleep until killed
//   {"exit": N}                                  exit at once with code N (after the last step: 0)
//   {"signal": N}                                die by signal N
//   {"spawn": {"detached": false, "hold": ["stdout"], "steps": [..]}}
//        start a grandchild that logs its own start (role "grandchild") and runs the steps
//        (default: hang). Not detached: it stays in this process group and keeps the standard
//        streams named in "hold" (default all three), the others go to /dev/null. Detached: double
//        fork and a new session, all three streams on /dev/null. The step returns once the
//        grandchild has logged its start, and logs {"event": "spawned", "child": its pid}.
//   {"arg_file": {"after": "-i", "link": "/path"}}
//        look at the file named by the argument that follows "-i": logs {"event": "arg_file",
//        "path", "exists", "mode" (octal text), "size", "hex"}; with "link", also makes a hard link
//        to it there, so a test can read what the file held after its owner removed it
//   {"agy_answer": {"response": ..}}             answer as `agy` does when the picture named in the
//                                                prompt read so far is there (see agy.h)
//   {"serve": {..}}                              play `ollama serve`: a small HTTP server on
//                                                127.0.0.1 (see serve.h); exits when it ends
//
// The log: one JSON object per line, appended with a single write per record:
//   {"event": "start", "role": "main" | "grandchild", "tool", "pid", "ppid", "pgid", "sid",
//    "argv": [..], "cwd", "fds": [open descriptors], "stdio": [what 0, 1 and 2 lead to], "env": {..},
//    "sigpipe": "default" | "ignored" | "handled", "signals_blocked": bool,
//    "mono_ns": the CLOCK_MONOTONIC reading when the record was made}
//   {"event": "stdin", "pid", "mode", "text" (invalid UTF-8 replaced), "hex" (exact), "eof"}
//   {"event": "spawned", "pid", "child", "detached"}
//   {"event": "exit", "pid", "code", "mono_ns"}
// A scenario error (unreadable JSON, an unknown step) goes to standard error with exit code 90.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agy.h"
#include "serve.h"

extern char** environ;

namespace {

using nlohmann::json;

constexpr int kScenarioError = 90;

struct Context {
    std::string tool;
    std::string role = "main";
    std::vector<std::string> argv;
    std::string log_path;
    std::string stdin_read;
};

[[noreturn]] void scenario_error(const std::string& message) {
    const std::string text = "fake_ai: " + message + "\n";
    [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
    std::_Exit(kScenarioError);
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void log_record(const Context& ctx, json record) {
    if (ctx.log_path.empty()) return;
    record["pid"] = ::getpid();
    const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const int fd = ::open(ctx.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

[[noreturn]] void finish(const Context& ctx, int code) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    log_record(ctx, {{"event", "exit"},
                     {"code", code},
                     {"mono_ns", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec}});
    std::_Exit(code);
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) scenario_error("odd hex text: " + hex);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        char* end = nullptr;
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) scenario_error("bad hex text: " + hex);
        out += static_cast<char>(value);
    }
    return out;
}

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

json environment_object() {
    json env = json::object();
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    return env;
}

std::string sigpipe_disposition() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return "unknown";
    if (current.sa_handler == SIG_DFL) return "default";
    if (current.sa_handler == SIG_IGN) return "ignored";
    return "handled";
}

bool any_signal_blocked() {
    sigset_t mask;
    sigemptyset(&mask);
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int sig = 1; sig < 32; ++sig) {
        if (sigismember(&mask, sig) == 1) return true;
    }
    return false;
}

// What a standard stream leads to: "/dev/null", "pipe:[1234]", ... or "" when it is closed.
std::string stream_target(int fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// fds is taken first thing, before this program opens anything of its own.
void log_start(const Context& ctx, const std::vector<int>& fds) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long started_ns = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
    char cwd[4096];
    const char* here = ::getcwd(cwd, sizeof cwd);
    log_record(ctx, {{"event", "start"},
                     {"role", ctx.role},
                     {"tool", ctx.tool},
                     {"ppid", ::getppid()},
                     {"pgid", ::getpgrp()},
                     {"sid", ::getsid(0)},
                     {"argv", ctx.argv},
                     {"cwd", here ? here : ""},
                     {"fds", fds},
                     {"stdio", {stream_target(0), stream_target(1), stream_target(2)}},
                     {"env", environment_object()},
                     {"sigpipe", sigpipe_disposition()},
                     {"signals_blocked", any_signal_blocked()},
                     {"mono_ns", started_ns}});
}

json load_scenario() {
    const char* source = std::getenv("QVN_FAKE_AI_SCENARIO");
    if (!source || !*source) return json::object();
    std::string text = source;
    if (text.front() != '{') {
        std::ifstream in(text, std::ios::binary);
        if (!in) scenario_error("cannot read scenario " + text);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    json scenario = json::parse(text, nullptr, false);
    if (!scenario.is_object()) scenario_error("the scenario is not a JSON object");
    return scenario;
}

std::vector<std::string> string_list(const json& value, const char* what) {
    if (!value.is_array()) scenario_error(std::string(what) + " must be a list of texts");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) scenario_error(std::string(what) + " must be a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool rule_holds(const json& when, const std::vector<std::string>& args) {
    if (!when.is_object()) scenario_error("\"when\" must be an object");
    for (const auto& [key, value] : when.items()) {
        if (key == "args") {
            if (string_list(value, "args") != args) return false;
        } else if (key == "prefix") {
            const auto prefix = string_list(value, "prefix");
            if (prefix.size() > args.size() || !std::equal(prefix.begin(), prefix.end(), args.begin()))
                return false;
        } else if (key == "contains") {
            for (const auto& wanted : string_list(value, "contains")) {
                if (std::find(args.begin(), args.end(), wanted) == args.end()) return false;
            }
        } else if (key == "env") {
            for (const auto& [name, expected] : value.items()) {
                const char* actual = std::getenv(name.c_str());
                if (expected.is_null() ? actual != nullptr : (!actual || expected != actual)) return false;
            }
        } else if (key == "cwd") {
            char here[4096];
            if (!::getcwd(here, sizeof here) || value.get<std::string>() != here) return false;
        } else if (key == "exists") {
            struct stat st {};
            if (::stat(value.get<std::string>().c_str(), &st) != 0) return false;
        } else {
            scenario_error("unknown condition \"" + key + "\"");
        }
    }
    return true;
}

json choose_steps(const json& scenario, const Context& ctx) {
    const std::vector<std::string> args(ctx.argv.begin() + (ctx.argv.empty() ? 0 : 1), ctx.argv.end());
    if (scenario.contains("tools") && scenario["tools"].contains(ctx.tool)) {
        const json& section = scenario["tools"][ctx.tool];
        if (section.contains("rules")) {
            for (const auto& rule : section["rules"]) {
                if (rule_holds(rule.value("when", json::object()), args)) return rule.value("steps", json::array());
            }
        }
        if (section.contains("steps")) return section["steps"];
    }
    return scenario.value("steps", json::array());
}

int stream_fd(const json& name) {
    if (name == "stdin") return 0;
    if (name == "stdout") return 1;
    if (name == "stderr") return 2;
    scenario_error("unknown stream " + name.dump());
}

void read_stdin(Context& ctx, const std::string& mode) {
    if (mode == "none") return;
    if (mode != "all" && mode != "line") scenario_error("unknown stdin mode " + mode);
    std::string got;
    bool eof = false;
    char buffer[8192];
    for (;;) {
        const std::size_t want = mode == "line" ? 1 : sizeof buffer;
        const ssize_t n = ::read(0, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof = true;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
        if (mode == "line" && buffer[0] == '\n') break;
    }
    ctx.stdin_read += got;
    log_record(ctx, {{"event", "stdin"}, {"mode", mode}, {"text", got}, {"hex", to_hex(got)}, {"eof", eof}});
}

std::string fill_text(std::size_t count) {
    std::string out(count, 'x');
    for (std::size_t i = 63; i < count; i += 64) out[i] = '\n';
    return out;
}

void run_steps(Context& ctx, const json& steps);

// The "arg_file" step: logs the file that an option names, and links it when asked.
void look_at_arg_file(const Context& ctx, const json& spec) {
    if (!spec.is_object() || !spec.contains("after")) scenario_error("\"arg_file\" needs \"after\"");
    const std::string option = spec["after"].get<std::string>();
    const auto it = std::find(ctx.argv.begin() + 1, ctx.argv.end(), option);
    if (it == ctx.argv.end() || it + 1 == ctx.argv.end()) {
        log_record(ctx, {{"event", "arg_file"}, {"path", nullptr}, {"exists", false}});
        return;
    }
    const std::string path = *(it + 1);
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    json record = {{"event", "arg_file"}, {"path", path}, {"exists", exists}};
    if (exists) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        record["mode"] = mode;
        record["regular"] = S_ISREG(st.st_mode);
        record["size"] = bytes.size();
        record["hex"] = to_hex(bytes);
        if (spec.contains("link")) record["linked"] = ::link(path.c_str(), spec["link"].get<std::string>().c_str()) == 0;
    }
    log_record(ctx, record);
}

// Starts the grandchild of a "spawn" step and waits until it has logged its start.
void spawn_grandchild(Context& ctx, const json& spec) {
    if (!spec.is_object()) scenario_error("\"spawn\" must be an object");
    const bool detached = spec.value("detached", false);
    const json steps = spec.value("steps", json::array({{{"hang", true}}}));
    std::vector<int> held = {0, 1, 2};
    if (spec.contains("hold")) {
        held.clear();
        for (const auto& name : spec["hold"]) held.push_back(stream_fd(name));
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) scenario_error("no pipe for the grandchild");

    const pid_t first = ::fork();
    if (first < 0) scenario_error("cannot fork");
    if (first == 0) {
        ::close(ready[0]);
        if (detached) {
            ::setsid();
            const pid_t second = ::fork();
            if (second != 0) std::_Exit(second < 0 ? 1 : 0);
        }
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd) {
            if (detached || std::find(held.begin(), held.end(), fd) == held.end()) ::dup2(null, fd);
        }
        ctx.role = "grandchild";
        log_start(ctx, open_descriptors());
        const pid_t me = ::getpid();
        write_all(ready[1], std::string(reinterpret_cast<const char*>(&me), sizeof me));
        ::close(ready[1]);
        run_steps(ctx, steps);
        finish(ctx, 0);
    }
    ::close(ready[1]);
    pid_t child = first;
    if (detached) {
        while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t reported = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &reported, sizeof reported);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n == sizeof reported) child = reported;
    log_record(ctx, {{"event", "spawned"}, {"child", child}, {"detached", detached}});
}

void run_step(Context& ctx, const json& step) {
    if (!step.is_object() || step.size() != 1) scenario_error("a step is an object with one key: " + step.dump());
    const std::string key = step.begin().key();
    const json& value = step.begin().value();
    if (key == "stdout" || key == "stderr") {
        write_all(key == "stdout" ? 1 : 2, value.get<std::string>());
    } else if (key == "stdout_hex" || key == "stderr_hex") {
        write_all(key == "stdout_hex" ? 1 : 2, from_hex(value.get<std::string>()));
    } else if (key == "stdout_fill") {
        write_all(1, fill_text(value.get<std::size_t>()));
    } else if (key == "echo_args") {
        std::string line;
        for (std::size_t i = 1; i < ctx.argv.size(); ++i) line += (i > 1 ? " " : "") + ctx.argv[i];
        write_all(stream_fd(value), line + "\n");
    } else if (key == "stdin") {
        read_stdin(ctx, value.get<std::string>());
    } else if (key == "echo_stdin") {
        write_all(stream_fd(value), ctx.stdin_read);
    } else if (key == "close") {
        ::close(stream_fd(value));
    } else if (key == "sleep_ms") {
        ::usleep(static_cast<useconds_t>(value.get<long>()) * 1000);
    } else if (key == "touch") {
        const int fd = ::open(value.get<std::string>().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    } else if (key == "hang") {
        for (;;) ::pause();
    } else if (key == "exit") {
        finish(ctx, value.get<int>());
    } else if (key == "signal") {
        const int sig = value.get<int>();
        log_record(ctx, {{"event", "exit"}, {"signal", sig}});
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        std::_Exit(1);
    } else if (key == "spawn") {
        spawn_grandchild(ctx, value);
    } else if (key == "arg_file") {
        look_at_arg_file(ctx, value);
    } else if (key == "agy_answer") {
        write_all(1, agy_answer_line(ctx.stdin_read, value, [&](json record) { log_record(ctx, std::move(record)); }));
    } else if (key == "serve") {
        finish(ctx, serve_ollama(value, [&](json record) { log_record(ctx, std::move(record)); }));
    } else {
        scenario_error("unknown step \"" + key + "\"");
    }
}

void run_steps(Context& ctx, const json& steps) {
    if (!steps.is_array()) scenario_error("\"steps\" must be a list");
    for (const auto& step : steps) {
        try {
            run_step(ctx, step);
        } catch (const json::exception& e) {
            scenario_error("bad step " + step.dump() + ": " + e.what());
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<int> fds = open_descriptors();
    Context ctx;
    ctx.argv.assign(argv, argv + argc);
    if (const char* tool = std::getenv("QVN_FAKE_AI_TOOL"); tool && *tool) {
        ctx.tool = tool;
    } else if (argc > 0) {
        const std::string name = argv[0];
        const auto slash = name.rfind('/');
        ctx.tool = slash == std::string::npos ? name : name.substr(slash + 1);
    }

    const json scenario = load_scenario();
    if (const char* log = std::getenv("QVN_FAKE_AI_LOG"); log && *log) {
        ctx.log_path = log;
    } else if (scenario.contains("log") && scenario["log"].is_string()) {
        ctx.log_path = scenario["log"].get<std::string>();
    }
    log_start(ctx, fds);
    run_steps(ctx, choose_steps(scenario, ctx));
    finish(ctx, 0);
}
