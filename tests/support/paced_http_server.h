#pragma once
// A loopback HTTP server (cpp-httplib on 127.0.0.1:0) that answers one method and path with a
// body sent in scripted pieces: each piece after its own pause, optionally only once the test
// lets it go, and the connection optionally cut before the end. It stands in for a local model
// server streaming `/api/pull` lines, or for a download host that is slow, stalls or breaks.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvn::testing {

struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0}; // before the piece is sent
    bool wait_for_release = false;      // the piece waits until release() is called
};

struct PacedScript {
    int status = 200;
    std::string content_type = "application/x-ndjson";
    std::vector<Piece> pieces;
    bool content_length = false; // send a Content-Length of all the pieces (else chunked)
    bool cut = false;            // drop the connection after the last piece instead of ending
};

class PacedHttpServer {
public:
    PacedHttpServer(std::string method, std::string path, PacedScript script)
        : script_(std::move(script)) {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mu_);
                bodies_.push_back(request.body);
                content_types_.push_back(request.get_header_value("Content-Type"));
            }
            response.status = script_.status;
            if (script_.status >= 400) {
                response.set_content("{\"error\":\"refused\"}", "application/json");
                return;
            }
            std::size_t total = 0;
            for (const auto& piece : script_.pieces) total += piece.bytes.size();
            // A body cut short promises one byte more than it sends.
            if (script_.cut) ++total;
            auto next = std::make_shared<std::size_t>(0);
            auto provider = [this, next](std::size_t /*offset*/, httplib::DataSink& sink) {
                return send_next(*next, sink);
            };
            if (script_.content_length) {
                response.set_content_provider(total, script_.content_type,
                                              [this, next](std::size_t, std::size_t, httplib::DataSink& sink) {
                                                  return send_next(*next, sink);
                                              });
            } else {
                response.set_chunked_content_provider(script_.content_type, provider);
            }
        };
        // One request per connection, so that stopping never waits for an idle kept-alive one.
        server_.set_keep_alive_max_count(1);
        if (method == "POST") {
            server_.Post(path, handler);
        } else {
            server_.Get(path, handler);
        }
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Stopping a server whose loop has not started yet would leave the loop waiting forever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PacedHttpServer() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
            stopping_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // How many pieces went out so far.
    std::size_t sent() const { return sent_.load(); }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mu_);
        return bodies_;
    }
    std::vector<std::string> content_types() const {
        std::lock_guard lock(mu_);
        return content_types_;
    }

private:
    bool send_next(std::size_t& next, httplib::DataSink& sink) {
        if (next >= script_.pieces.size()) {
            if (script_.cut) return false;
            sink.done();
            return true;
        }
        const Piece& piece = script_.pieces[next++];
        {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, piece.pause, [&] { return stopping_; });
            if (piece.wait_for_release) cv_.wait(lock, [&] { return released_; });
            if (stopping_) return false;
        }
        if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) return false;
        ++sent_;
        return true;
    }

    PacedScript script_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    bool stopping_ = false;
    std::atomic<std::size_t> sent_{0};
    std::vector<std::string> bodies_;
    std::vector<std::string> content_types_;
};

} // namespace qvn::testing
