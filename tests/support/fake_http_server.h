#pragma once
// A scripted HTTP server on 127.0.0.1 at a free port, answering from a background thread, for
// tests of anything that talks HTTP (the backend, the website, Ollama, the update feed). Each
// method + path gets a scripted answer (status, headers, body, a delay, a dropped connection or
// a large streamed body); every request is recorded for assertions. With the path "*" it also
// stands in for a forward proxy: a proxied request arrives with the absolute address as its path.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qvn::testing {

struct RecordedRequest {
    std::string method;
    std::string path;  // as sent, without the query; an absolute address when proxied
    std::string query; // the raw text after "?", empty when there is none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = 0; // the client's port: the same for requests on one kept-alive connection

    // The first value of that header (names compare without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "text/plain";
    std::chrono::milliseconds delay{0}; // wait this long before answering
    bool close_without_answer = false;  // drop the connection instead of answering
    std::size_t stream_size = 0;        // > 0: send stream_byte(0..stream_size-1) in pieces instead of body
    bool stream_chunked = false;        // stream without Content-Length (chunked transfer)
    // A streamed body breaks off after this many bytes (0: right after the headers).
    std::optional<std::size_t> stream_stop_after;
    std::size_t stream_pause_after = 0; // > 0: a streamed body pauses once after this many bytes
    std::chrono::milliseconds stream_pause{0};

    static FakeResponse text(std::string body, int status = 200);
    static FakeResponse json(std::string body, int status = 200);
    static FakeResponse redirect(std::string location, int status = 302);
};

// Byte `index` of a streamed body (a repeating pattern tests can check).
char stream_byte(std::size_t index);

class FakeHttpServer {
public:
    FakeHttpServer(); // listening when constructed
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Answers `method` requests for `path` ("*": any path without a script of its own) with
    // `response`, replacing an earlier script. Unscripted requests get 404.
    void on(const std::string& method, const std::string& path, FakeResponse response);
    // Successive requests get these answers in turn; the last one then repeats.
    void on_sequence(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);

    // Answers `method` requests for exactly `path` with what `handler` makes of each request
    // (it runs on the server's thread). A script set with on() for the same path wins.
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;
    void on_handler(const std::string& method, const std::string& path, Handler handler);
    // Drops the script set with on() for that path (a handler shows again).
    void clear_script(const std::string& method, const std::string& path);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests were recorded; false when the time ran out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void clear_requests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace qvn::testing
