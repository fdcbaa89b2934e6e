#include "proc.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "app.h"
#include "text.h"

namespace qvn {

namespace {

using SteadyClock = std::chrono::steady_clock;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kReadChunk = 8192;

// The value of the last pair named PATH, when the pairs set one.
std::optional<std::string> path_from_pairs(const EnvPairs& env) {
    std::optional<std::string> found;
    for (const auto& [name, value] : env) {
        if (name == "PATH") found = value;
    }
    return found;
}

// The absolute folders of a PATH text, in order; empty and relative entries are skipped (they
// would depend on whatever folder this process happens to be in).
std::vector<std::filesystem::path> absolute_folders(std::string_view path_text) {
    std::vector<std::filesystem::path> out;
    std::size_t start = 0;
    while (start <= path_text.size()) {
        const auto end = std::min(path_text.find(':', start), path_text.size());
        const auto entry = path_text.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
        start = end + 1;
    }
    return out;
}

bool is_bare_name(const std::filesystem::path& program) {
    return program.native().find('/') == std::string::npos;
}

bool valid_variable(const std::string& name, const std::string& value) {
    return !name.empty() && name.find('=') == std::string::npos &&
           name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

// This process's environment with the request's pairs applied, or none when a pair cannot be
// passed (an empty name, or one holding '=' or a NUL byte).
std::optional<std::vector<std::string>> child_environment(const EnvPairs& pairs) {
    auto environment = inherited_environment();
    for (const auto& [name, value] : pairs) {
        if (!valid_variable(name, value)) return std::nullopt;
        const std::string prefix = name + "=";
        std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
        environment.push_back(prefix + value);
    }
    return environment;
}

// The start of the request, or none when it cannot be started as asked.
std::optional<SpawnSpec> spawn_spec(const App& app, const ChildRequest& request) {
    const char* process_path = std::getenv("PATH");
    auto file = locate_program(request.program, request.env, app.dirs.program_dir,
                               process_path ? process_path : "");
    if (!file) return std::nullopt;
    auto environment = child_environment(request.env);
    if (!environment) return std::nullopt;

    SpawnSpec spec;
    // argv[0] is the program as it was asked for, unless it is relative to this process's folder,
    // which the child (in its own working folder) could not follow.
    const bool relative_with_folder = !is_bare_name(request.program) && request.program.is_relative();
    spec.argv.reserve(request.args.size() + 1);
    spec.argv.push_back(relative_with_folder ? file->string() : request.program.string());
    spec.argv.insert(spec.argv.end(), request.args.begin(), request.args.end());
    spec.file = std::move(*file);
    spec.environment = std::move(*environment);
    spec.cwd = request.cwd;
    // The calling thread waits for the child and ends its group before it returns.
    spec.die_with_thread = true;
    return spec;
}

void wipe(std::string& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
    bytes.shrink_to_fit();
}

} // namespace

// ---- output lines ------------------------------------------------------------------------------

std::string output_line_text(std::string_view line_bytes) {
    return std::string(trim_white_space_end(decode_utf8_lossy(line_bytes)));
}

// ---- lookup -------------------------------------------------------------------------------------

std::optional<std::filesystem::path> locate_program(const std::filesystem::path& program,
                                                    const EnvPairs& env,
                                                    const std::filesystem::path& program_dir,
                                                    std::string_view process_path) {
    if (program.empty()) return std::nullopt;
    if (!is_bare_name(program)) {
        if (program.is_absolute()) return program;
        std::error_code ec;
        auto here = std::filesystem::current_path(ec);
        if (ec) return std::nullopt;
        return here / program;
    }
    if (program == "." || program == "..") return std::nullopt;

    std::vector<std::filesystem::path> folders;
    if (auto from_pairs = path_from_pairs(env)) folders = absolute_folders(*from_pairs);
    if (program_dir.is_absolute()) folders.push_back(program_dir);
    for (auto& folder : absolute_folders(process_path)) folders.push_back(std::move(folder));

    for (const auto& folder : folders) {
        auto candidate = folder / program;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// ---- channel and line sink ----------------------------------------------------------------------

void OutputChannel::send(StreamMessage message) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        queue_.push_back(std::move(message));
    }
    cv_.notify_one();
}

std::optional<StreamMessage> OutputChannel::receive_until(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
    StreamMessage message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

void OutputChannel::close() {
    std::deque<StreamMessage> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
}

void LineSink::deliver(const std::string& line) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        ++calls_in_progress_;
    }
    // Called without the lock, so the two readers may be in the callback at the same time.
    callback_(line);
    {
        std::lock_guard lock(mu_);
        --calls_in_progress_;
    }
    idle_.notify_all();
}

void LineSink::close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.wait(lock, [&] { return calls_in_progress_ == 0; });
}

// ---- reader and writer threads ------------------------------------------------------------------

void read_child_output(PipeEnd pipe, std::shared_ptr<OutputChannel> sender, StreamFlag stream,
                       std::shared_ptr<LineSink> on_line) {
    std::string all;
    std::size_t line_start = 0; // where the current line began
    std::size_t scanned = 0;    // up to where no line feed has been found
    std::array<char, kReadChunk> buffer;
    for (;;) {
        const std::size_t n = pipe.read_some(buffer);
        if (n == 0) break;
        all.append(buffer.data(), n);
        if (!on_line) continue;
        for (;;) {
            const auto feed = all.find('\n', scanned);
            if (feed == std::string::npos) {
                scanned = all.size();
                break;
            }
            on_line->deliver(output_line_text(std::string_view(all).substr(line_start, feed - line_start)));
            line_start = scanned = feed + 1;
        }
    }
    if (on_line && line_start < all.size())
        on_line->deliver(output_line_text(std::string_view(all).substr(line_start)));
    sender->send({stream, std::move(all)});
    pipe.close();
}

std::thread spawn_stdout_reader(PipeEnd pipe, std::shared_ptr<OutputChannel> sender,
                                std::shared_ptr<LineSink> on_line) {
    return std::thread(read_child_output, std::move(pipe), std::move(sender), StreamFlag::stdout_stream,
                       std::move(on_line));
}

std::thread spawn_stderr_reader(PipeEnd pipe, std::shared_ptr<OutputChannel> sender,
                                std::shared_ptr<LineSink> on_line) {
    return std::thread(read_child_output, std::move(pipe), std::move(sender), StreamFlag::stderr_stream,
                       std::move(on_line));
}

void write_child_stdin(PipeEnd pipe, std::string bytes) {
    if (!bytes.empty()) pipe.write_all(bytes); // a failure (the child stopped reading) is ignored
    pipe.close();
    // The input may hold a prompt: it does not stay behind in freed memory.
    wipe(bytes);
}

// ---- the run ------------------------------------------------------------------------------------

std::variant<GroupChild, ChildError> start_child(const App& app, const ChildRequest& request) {
    auto spec = spawn_spec(app, request);
    if (!spec) return ChildError::StartFailed;
    auto spawned = spawn_group_child(*spec);
    if (auto* failure = std::get_if<SpawnFailure>(&spawned))
        return *failure == SpawnFailure::no_pipes ? ChildError::Failed : ChildError::StartFailed;
    return std::move(std::get<GroupChild>(spawned));
}

ChildResult run_child(const App& app, ChildRequest request) {
    const Limits::Proc& limits = app.limits.proc;

    auto spawned = start_child(app, request);
    if (auto* failure = std::get_if<ChildError>(&spawned)) {
        wipe(request.stdin);
        return *failure;
    }
    GroupChild& child = std::get<GroupChild>(spawned);
    PipeEnd in = child.take_stdin();
    PipeEnd out = child.take_stdout();
    PipeEnd err = child.take_stderr();
    if (!in.valid() || !out.valid() || !err.valid()) {
        wipe(request.stdin);
        return ChildError::Failed; // the group ends with `child`
    }

    auto channel = std::make_shared<OutputChannel>();
    auto lines = request.on_line ? std::make_shared<LineSink>(std::move(request.on_line)) : nullptr;
    try {
        std::thread(write_child_stdin, std::move(in), std::move(request.stdin)).detach();
        spawn_stdout_reader(std::move(out), channel, lines).detach();
        spawn_stderr_reader(std::move(err), channel, lines).detach();
    } catch (const std::system_error&) {
        // No thread to be had: stop the child; threads already started see their pipe close.
        child.end_group();
        if (lines) lines->close();
        channel->close();
        return ChildError::Failed;
    }

    std::optional<std::int32_t> exit_code;
    bool timed_out = false;
    const auto start = SteadyClock::now();
    for (;;) {
        const ChildStatus status = child.status();
        if (status.state == ChildStatus::State::exited) {
            exit_code = status.code;
            break;
        }
        // Ended by a signal, or the state cannot be learnt: no exit code. The child is not
        // stopped here; the end of the group below takes care of whatever is left.
        if (status.state != ChildStatus::State::running) break;
        if (request.cancel && request.cancel->load()) {
            // A cancelled run is given up whole: the group ends now, not after the collection
            // time that a process left holding an output could otherwise take.
            child.end_group();
            break;
        }
        const auto elapsed = SteadyClock::now() - start;
        if (elapsed >= request.timeout) {
            child.kill_leader();
            child.wait_until_ended();
            timed_out = true;
            break;
        }
        // Wake at once when the child ends, else after one polling interval (or at the time
        // limit, when that comes first).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.timeout - elapsed);
        child.wait_for_end(std::min(limits.poll_interval, left));
    }

    // The readers finish when every process that holds the write ends has closed them; one left
    // running by the child may hold them past the collection time, and then that stream is empty.
    std::string out_bytes;
    std::string err_bytes;
    const auto deadline = SteadyClock::now() + limits.collection;
    for (int received = 0; received < 2; ++received) {
        auto message = channel->receive_until(deadline);
        if (!message) break;
        (message->stream == StreamFlag::stdout_stream ? out_bytes : err_bytes) = std::move(message->bytes);
    }
    channel->close();
    // Kill everything left in the group, reap the leader, release readers still blocked on a pipe
    // that a process outside the group holds, and make sure on_line is not called any more.
    child.end_group();
    if (lines) lines->close();

    ChildOutput output;
    output.stdout = decode_utf8_lossy(out_bytes);
    output.stderr = decode_utf8_lossy(err_bytes);
    output.exit_code = exit_code;
    output.timed_out = timed_out;
    return output;
}

} // namespace qvn
