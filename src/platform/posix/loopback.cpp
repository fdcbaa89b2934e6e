#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace qvn {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

} // namespace

LoopbackConnection::~LoopbackConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackConnection::set_timeouts(std::chrono::milliseconds limit) {
    // A zero or negative limit becomes 1 ms, since a zero timeval would mean no limit at all; 2500
    // ms gives 2 s and 500000 µs.
    const auto ms = limit.count() > 0 ? limit.count() : 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    const bool rcv = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    // Both options are attempted even when the first fails; the result is true only when both
    // took.
    const bool snd = ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    return rcv && snd;
}

bool LoopbackConnection::send_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that returns zero counts as failure rather than being retried, so the loop cannot
        // spin.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> LoopbackConnection::receive_once(std::size_t max) {
    std::string buf(max, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // Zero bytes means the peer closed its side; the buffer then shrinks to empty, which
        // callers tell apart from none.
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
}

std::optional<std::string> LoopbackConnection::receive_exact(std::size_t count) {
    std::string buf(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd_, buf.data() + done, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // An end of stream before `count` bytes arrive counts as failure, and the bytes already
        // received are dropped.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return buf;
}

bool LoopbackConnection::peer_is_inet() const {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    return peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
}

bool LoopbackConnection::set_blocking(bool blocking) {
    return qvn::set_blocking(fd_, blocking);
}

bool LoopbackConnection::set_receive_timeout(std::chrono::milliseconds limit) {
    const auto ms = limit.count() > 0 ? limit.count() : 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

std::unique_ptr<LoopbackConnection> connect_loopback(std::uint16_t port,
                                                     std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // The wrapper owns the socket from here, so every early return below closes it.
    auto conn = std::make_unique<LoopbackConnection>(fd);
    const auto addr = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return nullptr;
        pollfd pfd{fd, POLLOUT, 0};
        int ready;
        do {
            // A negative limit gives poll an endless wait, and zero returns at once.
            ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return nullptr;
        int error = 0;
        socklen_t len = sizeof error;
        // Being writable is not success by itself: SO_ERROR holds the outcome of the pending
        // connect, for example ECONNREFUSED when nothing listens on the port.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return nullptr;
    }
    // Later sends and receives rely on blocking mode with socket time limits, not on polling.
    if (!set_blocking(fd, true)) return nullptr;
    return conn;
}

std::shared_ptr<LoopbackListener> LoopbackListener::open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Port 0 lets the system pick a free port; getsockname then reads back which one it chose.
    const auto addr = loopback_address(0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<LoopbackListener>(fd, ntohs(bound.sin_port));
}

std::shared_ptr<LoopbackListener> LoopbackListener::open_nonblocking(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // A port whose earlier connections still linger in TIME_WAIT can be taken again; one that
    // another socket listens on still cannot.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto addr = loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        !set_blocking(fd, false)) {
        ::close(fd);
        return nullptr;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    const std::uint16_t actual =
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : 0;
    return std::make_shared<LoopbackListener>(fd, actual);
}

LoopbackListener::Polled LoopbackListener::try_accept() {
    Polled out;
    int fd;
    do {
        fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        out.connection = std::make_unique<LoopbackConnection>(fd);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
        out.failed = true;
    }
    return out;
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

LoopbackListener::Accepted LoopbackListener::accept() {
    Accepted out;
    if (down_.load()) {
        out.closed = true;
        return out;
    }
    int fd;
    do {
        fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !down_.load());
    // A connection accepted at the same moment as shut_down is closed and not handed out, so the
    // caller sees only `closed`.
    if (down_.load()) {
        if (fd >= 0) ::close(fd);
        out.closed = true;
        return out;
    }
    // A failed accept returns neither a connection nor `closed`.
    if (fd >= 0) out.connection = std::make_unique<LoopbackConnection>(fd);
    return out;
}

void LoopbackListener::shut_down() {
    // The flag is set before the shutdown call so that an accept woken by it finds down_ set and
    // reports closed.
    down_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
}

} // namespace qvn
