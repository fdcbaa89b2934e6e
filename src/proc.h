#pragma once
// The child-process runner: every outside program that the program runs to completion (the AI
// tools, their probes and model lists, installs and version checks) goes through run_child.
// It starts the program in a process group of its own with the three standard streams on pipes,
// feeds its standard input from memory, collects both outputs whole, hands every output line to
// an optional callback as it arrives, stops the program at its time limit or when a cancel flag
// is raised, and ends every process of the group before it returns.
//
// Threads of one run: the caller's (which polls the child), a standard-input writer and one
// reader per output stream. The helper threads are detached; they end when their pipe closes,
// at the latest when run_child ends the group.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/process.h"

namespace qvn {

struct App;

// Receives one output line, without its line feed and trailing white space, as valid UTF-8.
using LineCallback = std::function<void(const std::string& line)>;

struct ChildRequest {
    // A path (a relative one is taken from this process's current folder), or a bare name that
    // is looked up as locate_program describes.
    std::filesystem::path program;
    // The arguments, in order; empty texts reach the child as empty arguments.
    std::vector<std::string> args;
    // Written to the child's standard input, which is then closed (at once when empty).
    std::string stdin;
    // Variables set on top of this process's environment; a pair replaces an inherited variable
    // of the same name, and a later pair an earlier one.
    std::vector<std::pair<std::string, std::string>> env;
    // The child's working folder; none keeps this process's.
    std::optional<std::filesystem::path> cwd;
    std::chrono::nanoseconds timeout = std::chrono::seconds(60);
    // Called for every line of both outputs. Both reader threads call it, possibly at the same
    // time, so it must be safe to call concurrently; it is never called after run_child returns.
    LineCallback on_line;
    // Raised by another thread to stop the run.
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct ChildOutput {
    // Everything written to each stream, as UTF-8 with every invalid sequence replaced by
    // U+FFFD; empty when the stream was not closed within the collection time.
    std::string stdout;
    std::string stderr;
    // The exit code when the child ended by itself; none when the runner stopped it, a signal
    // ended it, or its state could not be learnt.
    std::optional<std::int32_t> exit_code;
    // True only when the runner stopped the child because its time limit passed.
    bool timed_out = false;
};

enum class ChildError : std::uint8_t {
    StartFailed = 0, // the program could not be started (not found, not executable, bad folder)
    Failed = 1,      // the run could not be set up or supervised (no pipes, no threads)
};

using ChildResult = std::variant<ChildOutput, ChildError>;

// Runs the request to its end and blocks the calling thread meanwhile: until the child ended or
// was stopped, then until both outputs were collected (at most app.limits.proc.collection more).
// Uses app.limits.proc and app.dirs.program_dir. Never call it on the main thread.
ChildResult run_child(const App& app, ChildRequest request);

// The first step of run_child alone, for callers that supervise a child of their own: starts
// the request's program with its arguments, environment pairs and working folder as the leader
// of a new process group with its three standard streams on pipes. The request's input, time
// limit, cancel flag and line callback play no part. The caller's thread must outlive the child
// (the kernel ends the child with it), and the caller ends the group when done.
std::variant<GroupChild, ChildError> start_child(const App& app, const ChildRequest& request);

// Where a program is found. A name with a folder is taken as it stands (made absolute against
// the current folder). A bare name is looked for, in this order, in the folders of the PATH that
// the request's env pairs set (when they set one), in the program folder, then in the folders of
// this process's PATH (process_path); empty and relative PATH entries are skipped, and only a
// regular file that may be executed counts. None when nothing is found.
std::optional<std::filesystem::path> locate_program(
    const std::filesystem::path& program, const std::vector<std::pair<std::string, std::string>>& env,
    const std::filesystem::path& program_dir, std::string_view process_path);

// ---- the pieces of a run, also used by callers that supervise a child of their own -------------

// The text of one output line: decoded with decode_utf8_lossy (text.h), trailing white space (every Unicode White_Space
// character, so also a carriage return) removed.
std::string output_line_text(std::string_view line_bytes);

// Which stream a reader reads: 1 standard output, 0 standard error.
enum class StreamFlag : std::uint8_t { stderr_stream = 0, stdout_stream = 1 };

// The final message of a pipe reader: its stream and every byte read from it.
struct StreamMessage {
    StreamFlag stream;
    std::string bytes;
};

// The channel on which the pipe readers send their final messages: many senders, one receiver.
// Once the receiver closes it, later messages are dropped.
class OutputChannel {
public:
    void send(StreamMessage message);
    // The next message, or none when the deadline passes first.
    std::optional<StreamMessage> receive_until(std::chrono::steady_clock::time_point deadline);
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<StreamMessage> queue_;
    bool closed_ = false;
};

// The line callback of one run, shared by both readers. Once closed it calls the callback no
// more; close waits for a call in progress.
class LineSink {
public:
    explicit LineSink(LineCallback callback) : callback_(std::move(callback)) {}
    void deliver(const std::string& line);
    void close();

private:
    LineCallback callback_;
    std::mutex mu_;
    std::condition_variable idle_;
    int calls_in_progress_ = 0;
    bool closed_ = false;
};

// The body of a pipe-reader thread: reads the stream 8 KiB at a time to its end, hands every
// complete line (and a last one without a line feed) to on_line when there is one, then sends the
// whole stream on the channel and closes the pipe.
void read_child_output(PipeEnd pipe, std::shared_ptr<OutputChannel> sender, StreamFlag stream,
                       std::shared_ptr<LineSink> on_line);

// Start a pipe-reader thread for standard output (flag 1) or standard error (flag 0). The caller
// detaches the returned thread. Throw std::system_error when no thread can be started.
std::thread spawn_stdout_reader(PipeEnd pipe, std::shared_ptr<OutputChannel> sender,
                                std::shared_ptr<LineSink> on_line);
std::thread spawn_stderr_reader(PipeEnd pipe, std::shared_ptr<OutputChannel> sender,
                                std::shared_ptr<LineSink> on_line);

// The body of the standard-input writer thread: writes all bytes, ignoring any write error (the
// child may end without reading), then closes the pipe so the child sees the end of its input.
void write_child_stdin(PipeEnd pipe, std::string bytes);

} // namespace qvn
