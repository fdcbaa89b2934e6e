#pragma once
// HTTP agents on libcurl. One shared agent (http_agent) carries every request to outside
// services; a second one without any proxy is built from direct_agent_options() for loopback
// servers. An agent may be used from any number of threads at once: each request runs on a
// libcurl handle of its own, and idle connections are kept in a small pool for reuse (DNS
// answers and TLS sessions are shared too).
//
// Every request takes its time limit as a required argument; it covers connecting, sending and
// reading the whole body. Redirects are followed (at most 10, only to http and https). A reply
// status of 400 or more is an error carrying the status, unless the request asks to read it.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "expected.h"
#include "platform/limits.h"
#include "secure_buffer.h"

namespace qvn {

// curl_global_init and SIGPIPE ignored, once; call it first in main, before any thread. Agents
// call it too, for programs (tests) that did not.
void http_global_init();

enum class HttpErrorKind {
    io,                // the connection broke, or closed without a reply
    timed_out,         // the request's time limit passed
    unknown_host,      // the host name does not resolve
    connection_failed, // nothing accepted the connection
    status,            // a reply status of 400 or more
    stopped,           // the caller's chunk callback asked to stop
    other,             // redirects, schemes, proxy, TLS, protocol, size caps, bad addresses
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::other;
    long status = 0;         // the reply status, for kind status
    std::string description; // "http status: 404" for a status; else what went wrong
    // The final reply's headers had come with a status of 200 to 299: the request got through,
    // and reading its body failed.
    bool answered = false;

    // The request did not get through: i/o failure, time-out, unknown host, failed connection.
    bool is_transport() const;
};

// A request's time limit; none() waits without limit.
class TimeLimit {
public:
    template <class Rep, class Period>
    TimeLimit(std::chrono::duration<Rep, Period> limit)
        : limit_(std::chrono::duration_cast<std::chrono::milliseconds>(limit)) {}
    static TimeLimit none() { return TimeLimit(); }
    std::optional<std::chrono::milliseconds> value() const { return limit_; }

private:
    TimeLimit() = default;
    std::optional<std::chrono::milliseconds> limit_;
};

// Header lines in the order they came; names compare without regard to ASCII case. A request's
// lines carry keys and tokens, so no line is left behind unwiped: the texts are overwritten when
// the headers are destroyed or assigned over, and the list's old storage when it grows.
struct HttpHeaders {
    using Line = std::pair<std::string, std::string>;
    std::vector<Line, WipingAllocator<Line>> lines;

    HttpHeaders() = default;
    HttpHeaders(const HttpHeaders&) = default;
    HttpHeaders(HttpHeaders&&) noexcept = default;
    HttpHeaders& operator=(const HttpHeaders& other);
    HttpHeaders& operator=(HttpHeaders&& other) noexcept;
    ~HttpHeaders() { wipe(); }

    // The first value of that name.
    std::optional<std::string> get(std::string_view name) const;
    // Overwrites every name and value and leaves no lines.
    void wipe() noexcept;
};

// A request's body and header texts are overwritten when it is destroyed (copies too), so keys,
// tokens and prompts do not stay behind in freed memory. Built once and sent: not assignable.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // When set, a redirect is followed only to an address it allows (given as resolved against
    // the address that redirected); another target ends the request (kind other) before anything
    // is sent there.
    std::function<bool(const std::string& url)> redirect_allowed;
    // When set, called with the final reply's headers (a status of 200 to 299) before any of
    // its body is read; false ends the request there (kind stopped).
    std::function<bool(const HttpHeaders& headers)> on_headers;
    HttpHeaders headers; // sent in this order
    std::string body;    // sent with POST and other methods that carry a body
    // False: a status of 400 or more is a reply like any other, with its body read.
    bool error_status_fails = true;
    // True: redirects are followed only within the request's origin (scheme, host and port), so
    // its headers (keys, tokens) never travel to another host; a redirect elsewhere fails (kind
    // other) without anything sent there. For fetch only.
    bool same_origin_redirects = false;
    // Ends the request (kind timed_out) once fewer than bytes_per_second arrive per second on
    // average over a whole period, so a stalled server cannot hold it until its time limit.
    struct LowSpeed {
        long bytes_per_second = 1;
        std::chrono::seconds period{30};
    };
    std::optional<LowSpeed> low_speed;

    HttpRequest() = default;
    HttpRequest(const HttpRequest&) = default;
    HttpRequest(HttpRequest&&) noexcept = default;
    HttpRequest& operator=(const HttpRequest&) = delete;
    HttpRequest& operator=(HttpRequest&&) = delete;
    ~HttpRequest() { wipe_text(body); }

    static HttpRequest get(std::string url);
    static HttpRequest post(std::string url, std::string body);
    // Adds a line, its texts made in place in the list (no temporary copy of the value).
    HttpRequest& header(std::string_view name, std::string_view value);
    // Adds "Authorization: Bearer <token>", the value put together in place.
    HttpRequest& bearer(std::string_view token);
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers; // of the final reply, after redirects
    std::string body;    // empty for a streamed request
    // Internal to fetch with same_origin_redirects: where a redirect reply pointed.
    std::string redirect_url;
};

struct HttpProgress {
    std::uint64_t received = 0;         // body bytes so far, this chunk included
    std::optional<std::uint64_t> total; // from Content-Length, when the reply has one
};

// Gets each piece of a streamed body; returns false to stop the request (kind stopped).
using HttpChunkSink = std::function<bool(std::string_view chunk, const HttpProgress& progress)>;

// A reply, or why there is none.
template <class T>
using HttpResult = Expected<T, HttpError>;

// Which proxy an agent uses for every request; an empty proxy means direct connections.
struct ProxySettings {
    std::string proxy;    // as libcurl reads it: [scheme://]host[:port]
    std::string no_proxy; // comma-separated hosts reached directly
};

// The proxy from the first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy that is set and not empty; the exceptions from NO_PROXY, else no_proxy.
// `lookup` reads one variable (getenv by default; tests pass their own).
ProxySettings proxy_from_environment(
    const std::function<const char*(const char*)>& lookup = [](const char* name) { return std::getenv(name); });

class HttpAgent {
public:
    struct Options {
        ProxySettings proxy;
        std::string user_agent = "QVN";
        Limits::Http limits;
    };

    explicit HttpAgent(Options options);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Sends the request and reads the whole body; a body longer than body_limit bytes fails
    // (kind other).
    HttpResult<HttpResponse> fetch(const HttpRequest& request, TimeLimit limit, std::size_t body_limit);

    // Sends the request and hands the body to `sink` piece by piece as it arrives. The result
    // holds the status and headers; a broken connection or the time limit ends the stream as
    // an error.
    HttpResult<HttpResponse> stream(const HttpRequest& request, TimeLimit limit, const HttpChunkSink& sink);

    const Options& options() const { return options_; }

private:
    struct Pool;
    HttpResult<HttpResponse> perform(const HttpRequest& request, TimeLimit limit, std::size_t body_limit,
                                     const HttpChunkSink* sink, bool hold_redirects = false);

    Options options_;
    std::unique_ptr<Pool> pool_;
};

// The shared agent: proxies from the environment as it was at the first call.
HttpAgent::Options shared_agent_options();
// The same settings without any proxy (for servers on the loopback interface).
HttpAgent::Options direct_agent_options();

// The shared agent, created on first use from any thread; it lives until the program ends.
HttpAgent& http_agent();

} // namespace qvn
