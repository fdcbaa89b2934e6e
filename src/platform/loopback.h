#pragma once
// TCP on the loopback interface (127.0.0.1): the small socket layer behind the single-instance
// exchange. Connections and listeners own their socket and close it when destroyed. Sends never
// raise SIGPIPE. The POSIX implementation lives in platform/posix/loopback.cpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

class LoopbackConnection {
public:
    explicit LoopbackConnection(int fd) : fd_(fd) {}
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // Receive and send time limits for every later call; false when they could not be set.
    bool set_timeouts(std::chrono::milliseconds limit);
    // Sends every byte; false on an error or a time-out.
    bool send_all(std::string_view bytes);
    // One receive of at most `max` bytes: the bytes (empty at the end of the stream), or none on
    // an error or a time-out.
    std::optional<std::string> receive_once(std::size_t max);
    // Exactly `count` bytes, or none when the stream ends first, fails or times out.
    std::optional<std::string> receive_exact(std::size_t count);
    // True when the peer's address is IPv4 or IPv6.
    bool peer_is_inet() const;
    // Blocking or non-blocking mode, and the receive time limit alone; false when not set.
    bool set_blocking(bool blocking);
    bool set_receive_timeout(std::chrono::milliseconds limit);

private:
    int fd_;
};

// Connects to 127.0.0.1:port within the time limit; none on refusal, error or time-out.
std::unique_ptr<LoopbackConnection> connect_loopback(std::uint16_t port,
                                                     std::chrono::milliseconds limit);

class LoopbackListener {
public:
    // Listens on 127.0.0.1 with a port that the system picks; none when that fails.
    static std::shared_ptr<LoopbackListener> open();
    // Listens on 127.0.0.1 at this port in non-blocking mode (poll with try_accept); none when
    // the port cannot be bound or the socket not switched. port() is 0 when the bound port
    // could not be read back.
    static std::shared_ptr<LoopbackListener> open_nonblocking(std::uint16_t port);
    explicit LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }

    struct Accepted {
        std::unique_ptr<LoopbackConnection> connection; // none when this accept failed
        bool closed = false;                            // the listener was shut down
    };
    // Waits for the next connection.
    Accepted accept();

    // For a non-blocking listener: a waiting connection, none waiting, or a failed accept.
    struct Polled {
        std::unique_ptr<LoopbackConnection> connection;
        bool failed = false; // no connection and none will come (not merely none waiting)
    };
    Polled try_accept();
    // Wakes a waiting accept and makes every later one report `closed`. The program's listener
    // runs for the whole process; this exists so tests can end theirs.
    void shut_down();

private:
    int fd_;
    std::uint16_t port_;
    std::atomic<bool> down_{false};
};

} // namespace qvn
