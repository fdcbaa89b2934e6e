#pragma once
// Child processes, as the operating system gives them. Two ways to start a program:
//  - spawn_group_child: the child leads a new process group, its standard streams are pipes to
//    this process, and nothing else of this process reaches it (every other descriptor is
//    closed, SIGPIPE and the signal mask are back to their defaults). The caller watches it and
//    finally ends the whole group, which also ends whatever the child started and left running.
//  - start_detached: the program runs on its own, in a new session with its streams on
//    /dev/null, and outlives this process; nothing is kept of it and no zombie is left. It can
//    run a ProgramImage instead of a file, so that what runs is exactly what was checked.
// The POSIX implementation is in posix/process.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn {

// Wakes every pipe operation of one child at once, so that no thread stays blocked on a pipe
// that a process outside the group still holds open after the run is over.
class PipeRelease;

// One end of a pipe to a child, owned by this process and closed on destruction. Safe to use
// from one thread at a time.
class PipeEnd {
public:
    PipeEnd() = default;
    PipeEnd(int fd, std::shared_ptr<PipeRelease> release);
    ~PipeEnd();
    PipeEnd(PipeEnd&& other) noexcept;
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Blocks until bytes arrive and returns how many were put into the buffer; 0 at the end of
    // the stream, on an error, and once the pipes were released.
    std::size_t read_some(std::span<char> buffer);
    // Writes every byte, retrying interrupted and partial writes. False when it stopped early:
    // the reading side has gone (this never raises SIGPIPE), another error, or a release.
    bool write_all(std::string_view bytes);
    void close();

private:
    int fd_ = -1;
    std::shared_ptr<PipeRelease> release_;
};

// A checked program held by a descriptor, from which it is started (open_program_image). Where
// the system lets in-memory files run it is a copy of the bytes read, sealed against every change;
// elsewhere it is the file itself, opened once. Its descriptor is above the standard streams and
// closed on exec; the object closes it when it goes.
class ProgramImage {
public:
    ~ProgramImage();
    ProgramImage(ProgramImage&& other) noexcept;
    ProgramImage& operator=(ProgramImage&& other) noexcept;
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;

    int fd() const { return fd_; }
    // A sealed in-memory copy: nothing can change what runs. Otherwise the opened file, which a
    // file renamed over its path cannot change, but a rewrite of that same file in place can.
    bool sealed() const { return sealed_; }
    // Starts with "#!": its interpreter opens it as /dev/fd/N, so its descriptor must stay open
    // in the started program.
    bool script() const { return script_; }

private:
    ProgramImage(int fd, bool sealed, bool script) : fd_(fd), sealed_(sealed), script_(script) {}
    friend std::optional<ProgramImage> open_program_image(const std::filesystem::path& path, std::uint64_t size_cap,
                                                          const std::function<void(std::string_view)>& piece);
    int fd_ = -1;
    bool sealed_ = false;
    bool script_ = false;
};

// Opens the regular file at `path` once (a link in its place is not followed) and makes the image
// that will run. A file larger than `size_cap` bytes is refused from its size, before a byte is
// read. The file is copied into an in-memory file, which is sealed and then read back whole,
// each piece handed to `piece`, so that what `piece` saw is exactly what runs. Where no runnable
// in-memory file can be made, the opened file itself is read whole through its descriptor instead.
// None when the file cannot be opened, is no regular file, is over the cap or cannot be read.
std::optional<ProgramImage> open_program_image(const std::filesystem::path& path, std::uint64_t size_cap,
                                               const std::function<void(std::string_view)>& piece);

struct SpawnSpec {
    // The file to run: an absolute path (the caller has located it).
    std::filesystem::path file;
    // When set, this is run instead of `file`, which then only names it. A script is run by its
    // interpreter as /dev/fd/N (argv[0] is then replaced by that name), so its descriptor is left
    // open in the script; any other program does not get it. Used by start_detached only.
    const ProgramImage* program = nullptr;
    // The argument vector, argv[0] first.
    std::vector<std::string> argv;
    // The child's whole environment, each entry "NAME=value".
    std::vector<std::string> environment;
    // The child's working folder; none keeps this process's.
    std::optional<std::filesystem::path> cwd;
    // Have the kernel kill the child when the thread that starts it ends. Only for a thread that
    // outlives the child (one that waits for it), since the kernel watches the thread, not the
    // process. Used by spawn_group_child only.
    bool die_with_thread = false;
};

enum class SpawnFailure {
    not_found,          // no such file (or a folder on the way is missing)
    not_executable,     // no permission to run it, not a program, or a folder
    bad_working_folder, // the working folder cannot be entered
    invalid_text,       // a path, argument or variable holds a NUL byte
    no_pipes,           // the pipes for the standard streams could not be made
    other,              // any other refusal of the system
};

// How the leader of a child's process group stands.
struct ChildStatus {
    enum class State {
        running,
        exited,  // ended by itself; code is its exit code
        killed,  // ended by a signal; code is the signal number
        unknown, // the system could not tell
    };
    State state = State::unknown;
    int code = 0;
};

// A child that leads its own process group. The leader is reaped only by end_group, after the
// whole group was killed, so its process id (and with it the group id) cannot be given to
// another process while a kill may still be sent to it. The destructor calls end_group.
class GroupChild {
public:
    GroupChild(int pid, int pidfd, PipeEnd in, PipeEnd out, PipeEnd err,
               std::shared_ptr<PipeRelease> release);
    ~GroupChild();
    GroupChild(GroupChild&& other) noexcept;
    GroupChild& operator=(GroupChild&& other) noexcept;
    GroupChild(const GroupChild&) = delete;
    GroupChild& operator=(const GroupChild&) = delete;

    int pid() const { return pid_; }
    // The child's standard streams, each taken once (later calls give an invalid end).
    PipeEnd take_stdin();
    PipeEnd take_stdout();
    PipeEnd take_stderr();

    // Whether the leader has ended; does not block and does not reap it.
    ChildStatus status() const;
    // Blocks until the leader ends or the limit passes, whichever comes first.
    void wait_for_end(std::chrono::milliseconds limit) const;
    // Blocks until the leader has ended (without reaping it).
    void wait_until_ended() const;
    // Sends SIGKILL to the leader alone; the rest of its group lives on until end_group.
    void kill_leader() const;
    // Sends SIGKILL to every process still in the group, reaps the leader and releases every
    // pipe operation still waiting. Idempotent.
    void end_group();

private:
    int pid_ = -1;
    int pidfd_ = -1;
    PipeEnd in_, out_, err_;
    std::shared_ptr<PipeRelease> release_;
};

// Starts spec.file as the leader of a new process group with its three standard streams on new
// pipes. Fails without leaving any process behind.
std::variant<GroupChild, SpawnFailure> spawn_group_child(const SpawnSpec& spec);

// Starts spec.file, or spec.program, detached (double fork and a new session, standard streams on
// /dev/null, the signal mask and SIGPIPE at their defaults, no other descriptor than a script's
// own). True once the program is running; false when it could not be started. Keeps
// nothing of it and leaves no zombie.
bool start_detached(const SpawnSpec& spec);

// A regular file that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// This process's environment, each entry "NAME=value", in its order.
std::vector<std::string> inherited_environment();

} // namespace qvn
