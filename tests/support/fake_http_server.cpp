/*
 * Runs a test HTTP server on cpp-httplib in which every method and path goes to Impl::answer. That
 * method records the request, then picks the answer: a script for the exact method and path, else
 * a handler for it, else the "*" script, else a 404. It then applies the chosen delay, dropped
 * connection, plain body or generated streamed body. Scripts, handlers, recorded requests and the
 * stopping flag share one mutex. One condition variable wakes both wait_for_requests and sleeping
 * delays, so the destructor can cut delays short. The constructor returns only once the accept
 * loop on the background thread is running.
 */
#include "support/fake_http_server.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qvn::testing {

namespace {

// The server's socket of the connection from `remote_port`, found among the process's open
// files (httplib does not hand it to handlers); -1 when it is not there.
int connection_socket(int local_port, int remote_port) {
    std::error_code ec;
    // Passing `ec` makes an unreadable directory end the loop with no entries instead of throwing,
    // so the result is then -1.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            // Entries whose names are not numbers are skipped.
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // getsockname fails on descriptors that are not sockets, and getpeername fails on the
        // listening socket, so only connected IPv4 sockets reach the port check.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.ss_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        // Every accepted connection shares the local port, so the client's port tells them apart:
        // with local 40000 and peer 51234, only that one connection matches.
        if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == local_port &&
            ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == remote_port) {
            return fd;
        }
    }
    return -1;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned char keeps std::tolower defined for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Streamed bodies go out at most 64 KiB per provider call.
constexpr std::size_t kStreamPiece = 64 * 1024;

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Headers are searched in the order received, so the first of repeated headers wins.
    for (const auto& [key, value] : headers) {
        if (same_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

FakeResponse FakeResponse::text(std::string body, int status) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

FakeResponse FakeResponse::json(std::string body, int status) {
    FakeResponse response = text(std::move(body), status);
    response.content_type = "application/json";
    return response;
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
    FakeResponse response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

char stream_byte(std::size_t index) {
    // Index 27 gives 'b' (27 % 26 = 1), so tests can recompute any byte from its offset.
    return static_cast<char>('a' + index % 26);
}

struct FakeHttpServer::Impl {
    httplib::Server server;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    // Keyed by (method, path); the path "*" is the fallback for paths with neither script nor
    // handler.
    std::map<std::pair<std::string, std::string>, std::deque<FakeResponse>> scripts;
    std::map<std::pair<std::string, std::string>, FakeHttpServer::Handler> handlers;
    std::vector<RecordedRequest> requests;

    std::optional<FakeResponse> next_response(const std::string& method, const std::string& path,
                                              const RecordedRequest& record) {
        std::unique_lock guard(mutex);
        auto found = scripts.find({method, path});
        if (found == scripts.end()) {
            if (auto handler = handlers.find({method, path}); handler != handlers.end()) {
                auto run = handler->second;
                // The handler runs without the mutex, so it may call on(), requests() or other
                // locking methods without deadlocking.
                guard.unlock();
                return run(record);
            }
        }
        if (found == scripts.end()) found = scripts.find({method, "*"});
        if (found == scripts.end() || found->second.empty()) return std::nullopt;
        FakeResponse response = found->second.front();
        // A deque is popped only while more than one entry is left, so the last answer repeats:
        // [A, B] answers A, B, B, B.
        if (found->second.size() > 1) found->second.pop_front();
        return response;
    }

    // Sleeps for `delay` unless the server stops first; false when it stops.
    bool wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate, so this is true when the time ran out and false when
        // stopping was set first.
        return !changed.wait_for(lock, delay, [&] { return stopping; });
    }

    bool is_stopping() {
        std::lock_guard guard(mutex);
        return stopping;
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        // req.path has no query, so the raw query is cut from the target after the first '?'.
        if (const auto mark = req.target.find('?'); mark != std::string::npos) record.query = req.target.substr(mark + 1);
        for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
        record.body = req.body;
        record.remote_port = req.remote_port;
        {
            // The request is recorded before an answer is chosen, so 404s and dropped connections
            // also count for wait_for_requests.
            std::lock_guard guard(mutex);
            requests.push_back(record);
        }
        changed.notify_all();

        std::optional<FakeResponse> script = next_response(req.method, req.path, record);
        if (!script) {
            res.status = 404;
            res.set_content("no script for " + req.method + " " + req.path, "text/plain");
            return;
        }
        // When the server stops during the delay, the handler returns at once and leaves `res` as
        // it stands.
        if (script->delay.count() > 0 && !wait(script->delay)) return;
        if (script->close_without_answer) {
            // The client sees the connection end without a reply; the server's own write of
            // the response then fails quietly.
            const int fd = connection_socket(req.local_port, req.remote_port);
            // shutdown ends both directions but leaves the descriptor itself to httplib, which
            // still closes it.
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            return;
        }
        res.status = script->status;
        for (const auto& [name, value] : script->headers) res.set_header(name.c_str(), value);
        if (script->stream_size == 0) {
            // Content is set only for a non-empty body or an explicit content type.
            if (!script->body.empty() || !script->content_type.empty()) {
                res.set_content(script->body, script->content_type.c_str());
            }
            return;
        }
        // The provider runs after answer() returns and `script` is gone, so every field it needs
        // is copied into the lambda.
        const std::size_t size = script->stream_size;
        const std::optional<std::size_t> stop_after = script->stream_stop_after;
        const std::size_t pause_after = script->stream_pause_after;
        const auto pause = script->stream_pause;
        // The flag is shared because the lambda is copied into the chunked wrapper and called
        // again for each piece, and the pause must happen only once.
        auto paused = std::make_shared<bool>(false);
        auto piece = [this, size, stop_after, pause_after, pause, paused](std::size_t offset, httplib::DataSink& sink) {
            if (is_stopping()) return false;
            // With stream_stop_after 0, the body breaks off right after the headers.
            if (stop_after && offset >= *stop_after) return false; // the connection breaks off
            if (pause_after > 0 && offset >= pause_after && !*paused) {
                *paused = true;
                if (!wait(pause)) return false;
            }
            // Each piece is clipped so it never crosses the stop or pause point: size 100000 and
            // pause_after 70000 give 65536, then 4464, then a pause and 30000.
            std::size_t length = std::min(kStreamPiece, size - offset);
            if (stop_after && *stop_after > offset) length = std::min(length, *stop_after - offset);
            if (pause_after > offset) length = std::min(length, pause_after - offset);
            std::string bytes(length, '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = stream_byte(offset + i);
            return sink.write(bytes.data(), bytes.size());
        };
        if (script->stream_chunked) {
            // No length is sent on the chunked path, so the wrapper itself ends the body once the
            // offset reaches `size`.
            res.set_chunked_content_provider(script->content_type.c_str(),
                                             [piece, size](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= size) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return piece(offset, sink);
                                             });
        } else {
            // httplib keeps asking for data until the offset reaches the Content-Length `size`.
            res.set_content_provider(size, script->content_type.c_str(),
                                     [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return piece(offset, sink);
                                     });
        }
    }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the test
    // The raw Impl pointer stays valid because the destructor joins the thread before impl_ is
    // destroyed.
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->answer(req, res); };
    // The ".*" pattern sends every path to answer(), so unscripted requests get this server's 404
    // text rather than httplib's.
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Patch(".*", handler);
    impl_->server.Delete(".*", handler);
    impl_->server.Options(".*", handler);
    // Idle kept-alive connections are closed after 2 seconds.
    impl_->server.set_keep_alive_timeout(2);
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    // bind_to_any_port returns -1 when binding fails.
    if (port_ <= 0) throw std::runtime_error("fake HTTP server: no free port on 127.0.0.1");
    thread_ = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so a server stopped right away would hang.
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard guard(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeResponse response) {
    on_sequence(method, path, {std::move(response)});
}

void FakeHttpServer::on_sequence(const std::string& method, const std::string& path,
                                 std::vector<FakeResponse> responses) {
    std::lock_guard guard(impl_->mutex);
    // Replacing the deque also restarts the sequence from its first answer.
    impl_->scripts[{method, path}] = std::deque<FakeResponse>(responses.begin(), responses.end());
}

void FakeHttpServer::on_handler(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard guard(impl_->mutex);
    impl_->handlers[{method, path}] = std::move(handler);
}

void FakeHttpServer::clear_script(const std::string& method, const std::string& path) {
    std::lock_guard guard(impl_->mutex);
    // Only scripts are removed, so a handler for the same path answers again.
    impl_->scripts.erase({method, path});
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->requests;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The count includes every request since the last clear_requests, not only new ones.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void FakeHttpServer::clear_requests() {
    std::lock_guard guard(impl_->mutex);
    impl_->requests.clear();
}

} // namespace qvn::testing
