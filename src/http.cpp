#include "http.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include <curl/curl.h>

namespace qvn {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// scheme://host:port of an address, or empty when it does not parse.
std::string origin_of(const char* url) {
    std::string origin;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        origin = std::string(scheme) + "://" + host + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return origin;
}

enum class Abort { none, headers_too_large, body_too_large, stopped, timed_out, redirect_refused };

// A redirect's Location resolved against the address that sent it, or none when it does not
// parse.
std::optional<std::string> resolve_location(CURL* easy, const std::string& location) {
    char* base = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &base) != CURLE_OK || base == nullptr) return std::nullopt;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return std::nullopt;
    std::optional<std::string> resolved;
    char* text = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, base, 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        resolved = std::string(text);
    }
    curl_free(text);
    curl_url_cleanup(parsed);
    return resolved;
}

// What the libcurl callbacks of one request share.
struct Transfer {
    CURL* easy = nullptr;
    std::size_t header_cap = 0;
    std::size_t body_limit = 0;
    const HttpChunkSink* sink = nullptr; // streaming, else the body goes to `body`
    const HttpRequest* request = nullptr;
    std::string body;
    HttpHeaders headers;
    std::size_t header_bytes = 0;
    std::uint64_t received = 0;
    std::optional<SteadyTime> deadline;
    Abort abort = Abort::none;
    bool answered = false; // the final reply's headers came with a 2xx status

    // libcurl checks its own time limit only between bursts of reads, so a reader slower than
    // the network could run far past it; the callbacks check it as well.
    bool past_deadline() {
        if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
        abort = Abort::timed_out;
        return true;
    }
};

// The blank line after one reply's headers: checks a redirect's target, hands a final reply's
// headers to the request's callback. False stops the transfer.
bool end_of_headers(Transfer& transfer) {
    const HttpRequest& request = *transfer.request;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400 && request.redirect_allowed) {
        if (const auto location = transfer.headers.get("location")) {
            const auto target = resolve_location(transfer.easy, *location);
            if (!target || !request.redirect_allowed(*target)) {
                transfer.abort = Abort::redirect_refused;
                return false;
            }
        }
    }
    if (status < 200 || status >= 300) return true;
    transfer.answered = true;
    if (request.on_headers && !request.on_headers(transfer.headers)) {
        transfer.abort = Abort::stopped;
        return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // Each reply (a "100 Continue", a redirect, a proxy's CONNECT answer, the final one) starts
    // with its status line; only the last reply's headers are kept and counted.
    if (line.starts_with("HTTP/")) {
        transfer.headers.lines.clear();
        transfer.header_bytes = 0;
    }
    transfer.header_bytes += length;
    if (transfer.header_bytes > transfer.header_cap) {
        transfer.abort = Abort::headers_too_large;
        return 0;
    }
    if (line == "\r\n" || line == "\n") return end_of_headers(transfer) ? length : 0;
    if (!line.starts_with("HTTP/")) {
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            transfer.headers.lines.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                                std::string(trim_blanks(line.substr(colon + 1))));
        }
    }
    return length;
}

// Room for `size` bytes in the text; a buffer it outgrows is overwritten before it is freed (a
// reply may carry tokens).
void reserve_wiped(std::string& text, std::size_t size) {
    if (size <= text.capacity()) return;
    std::string grown;
    grown.reserve(std::max(size, 2 * text.capacity()));
    grown.append(text);
    wipe_text(text);
    text = std::move(grown);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer.past_deadline()) return 0;
    transfer.received += length;
    if (transfer.sink != nullptr) {
        HttpProgress progress{transfer.received, std::nullopt};
        curl_off_t total = -1;
        if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0) {
            progress.total = static_cast<std::uint64_t>(total);
        }
        if (!(*transfer.sink)(std::string_view(data, length), progress)) {
            transfer.abort = Abort::stopped;
            return 0;
        }
        return length;
    }
    if (transfer.body.size() + length > transfer.body_limit) {
        transfer.abort = Abort::body_too_large;
        return 0;
    }
    reserve_wiped(transfer.body, transfer.body.size() + length);
    transfer.body.append(data, length);
    return length;
}

// Called by libcurl at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->past_deadline() ? 1 : 0;
}

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST: return HttpErrorKind::unknown_host;
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::connection_failed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return HttpErrorKind::io;
    case CURLE_HTTP_RETURNED_ERROR: return HttpErrorKind::status;
    default: return HttpErrorKind::other;
    }
}

// The header lines handed to libcurl, which keeps a copy of each: the lines hold keys and
// tokens, so each is put together in wiped storage and its copy overwritten before the list is
// freed.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* node = head_; node != nullptr; node = node->next) {
            OPENSSL_cleanse(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(head_);
    }

    // One line from its parts, as libcurl reads it ("Name: value", "Name;" for an empty value,
    // "Name:" to leave out a header libcurl would add).
    void add(std::initializer_list<std::string_view> parts) {
        std::size_t size = 1;
        for (const std::string_view part : parts) size += part.size();
        SecureBuffer line;
        line.reserve(size);
        for (const std::string_view part : parts) line.append(part);
        line.append(std::string_view("\0", 1));
        if (curl_slist* grown = curl_slist_append(head_, reinterpret_cast<const char*>(line.data()))) head_ = grown;
    }

    curl_slist* get() const { return head_; }

private:
    curl_slist* head_ = nullptr;
};

} // namespace

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libcurl runs with CURLOPT_NOSIGNAL; a peer that closes mid-write must not end us.
        std::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

bool HttpError::is_transport() const {
    return kind == HttpErrorKind::io || kind == HttpErrorKind::timed_out || kind == HttpErrorKind::unknown_host ||
           kind == HttpErrorKind::connection_failed;
}

HttpHeaders& HttpHeaders::operator=(const HttpHeaders& other) {
    if (this != &other) {
        wipe();
        lines = other.lines;
    }
    return *this;
}

HttpHeaders& HttpHeaders::operator=(HttpHeaders&& other) noexcept {
    if (this != &other) {
        wipe();
        lines = std::move(other.lines);
    }
    return *this;
}

void HttpHeaders::wipe() noexcept {
    for (auto& [name, value] : lines) {
        wipe_text(name);
        wipe_text(value);
    }
    lines.clear();
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [key, value] : lines) {
        if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

HttpRequest HttpRequest::post(std::string url, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    return request;
}

HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
    headers.lines.emplace_back(name, value);
    return *this;
}

HttpRequest& HttpRequest::bearer(std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    std::string& value = headers.lines.emplace_back("Authorization", std::string()).second;
    value.reserve(scheme.size() + token.size()); // one buffer: growing would free a copy unwiped
    value.append(scheme).append(token);
    return *this;
}

ProxySettings proxy_from_environment(const std::function<const char*(const char*)>& lookup) {
    auto read = [&](const char* name) -> std::string {
        const char* value = lookup(name);
        return value != nullptr ? std::string(value) : std::string();
    };
    ProxySettings settings;
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        settings.proxy = read(name);
        if (!settings.proxy.empty()) break;
    }
    if (settings.proxy.empty()) return settings;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        settings.no_proxy = read(name);
        if (!settings.no_proxy.empty()) break;
    }
    return settings;
}

// libcurl handles with their idle connections, kept for reuse. A handle is lent to one request
// at a time, so no connection is ever touched by two threads (libcurl does not support sharing
// a connection cache between concurrent threads); each handle keeps at most one idle connection,
// to the origin it last talked to. DNS answers and TLS sessions are shared through `share`.
struct HttpAgent::Pool {
    struct Idle {
        CURL* easy;
        std::string origin;
        SteadyTime since;
    };

    explicit Pool(const Limits::Http& limits) : limits(limits) {
        share = curl_share_init();
        if (share != nullptr) {
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }

    ~Pool() {
        for (const Idle& handle : idle) curl_easy_cleanup(handle.easy);
        if (share != nullptr) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }

    // Moves handles idle for too long out of the list (the caller closes them unlocked).
    void take_expired(SteadyTime now, std::vector<CURL*>& closing) {
        std::erase_if(idle, [&](const Idle& handle) {
            if (now - handle.since < limits.idle_keep) return false;
            closing.push_back(handle.easy);
            return true;
        });
    }

    CURL* acquire(const std::string& origin) {
        std::vector<CURL*> closing;
        CURL* found = nullptr;
        {
            std::lock_guard guard(mutex);
            take_expired(std::chrono::steady_clock::now(), closing);
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if (!origin.empty() && it->origin == origin) {
                    found = it->easy;
                    idle.erase(std::next(it).base());
                    break;
                }
            }
        }
        for (CURL* easy : closing) curl_easy_cleanup(easy);
        return found != nullptr ? found : curl_easy_init();
    }

    void release(CURL* easy, std::string origin) {
        std::vector<CURL*> closing;
        if (origin.empty() || limits.max_idle == 0) {
            closing.push_back(easy);
        } else {
            std::lock_guard guard(mutex);
            const auto now = std::chrono::steady_clock::now();
            take_expired(now, closing);
            const auto same = std::count_if(idle.begin(), idle.end(), [&](const Idle& h) { return h.origin == origin; });
            if (static_cast<std::size_t>(same) >= limits.max_idle_per_host) {
                closing.push_back(easy);
            } else {
                idle.push_back(Idle{easy, std::move(origin), now});
                while (idle.size() > limits.max_idle) { // the oldest go first
                    closing.push_back(idle.front().easy);
                    idle.erase(idle.begin());
                }
            }
        }
        for (CURL* handle : closing) curl_easy_cleanup(handle);
    }

    Limits::Http limits;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex mutex;
    std::vector<Idle> idle;
};

HttpAgent::HttpAgent(Options options) : options_(std::move(options)) {
    http_global_init();
    pool_ = std::make_unique<Pool>(options_.limits);
}

HttpAgent::~HttpAgent() = default;

HttpResult<HttpResponse> HttpAgent::fetch(const HttpRequest& request, TimeLimit limit, std::size_t body_limit) {
    if (!request.same_origin_redirects) return perform(request, limit, body_limit, nullptr);
    // The redirects are followed here rather than by libcurl, which would send every header to
    // whichever host a redirect names.
    const std::string origin = origin_of(request.url.c_str());
    const auto start = std::chrono::steady_clock::now();
    // The request is copied only once a redirect changes where (and how) it goes on.
    std::optional<HttpRequest> redirected;
    const HttpRequest* hop = &request;
    for (long hops = 0;; ++hops) {
        TimeLimit left = limit;
        if (limit.value()) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (hops > 0 && spent >= *limit.value()) {
                return HttpError{HttpErrorKind::timed_out, 0,
                                 "timed out after " + std::to_string(limit.value()->count()) + " milliseconds"};
            }
            left = TimeLimit(*limit.value() - std::min(spent, *limit.value()));
        }
        auto result = perform(*hop, left, body_limit, nullptr, true);
        if (!result || result->redirect_url.empty()) return result;
        if (hops >= options_.limits.max_redirects) return HttpError{HttpErrorKind::other, 0, "too many redirects"};
        if (origin.empty() || origin_of(result->redirect_url.c_str()) != origin) {
            return HttpError{HttpErrorKind::other, 0, "redirect to another origin refused"};
        }
        if (!redirected) {
            redirected.emplace(request);
            hop = &*redirected;
        }
        // As libcurl does: a 303, and a 301 or 302 after a POST, continue as a GET.
        const long status = result->status;
        if (status == 303 || ((status == 301 || status == 302) && redirected->method == "POST")) {
            if (redirected->method != "HEAD") redirected->method = "GET";
            wipe_text(redirected->body);
        }
        redirected->url = result->redirect_url;
    }
}

HttpResult<HttpResponse> HttpAgent::stream(const HttpRequest& request, TimeLimit limit, const HttpChunkSink& sink) {
    return perform(request, limit, 0, &sink);
}

HttpResult<HttpResponse> HttpAgent::perform(const HttpRequest& request, TimeLimit limit, std::size_t body_limit,
                                            const HttpChunkSink* sink, bool hold_redirects) {
    CURL* easy = pool_->acquire(origin_of(request.url.c_str()));
    if (easy == nullptr) return HttpError{HttpErrorKind::other, 0, "could not start a request"};
    const Limits::Http& limits = options_.limits;

    Transfer transfer;
    transfer.easy = easy;
    transfer.header_cap = limits.header_cap;
    transfer.body_limit = body_limit;
    transfer.sink = sink;
    transfer.request = &request;
    if (limit.value()) transfer.deadline = std::chrono::steady_clock::now() + *limit.value();

    HeaderList headers;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers.lines) {
        has_content_type = has_content_type || equals_ignoring_ascii_case(name, "content-type");
        if (value.empty()) {
            headers.add({name, ";"});
        } else {
            headers.add({name, ": ", value});
        }
    }

    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (pool_->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, hold_redirects ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, limits.max_redirects);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(limits.buffer_size));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(limits.buffer_size));
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(limits.idle_keep.count()));
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(limits.continue_wait.count()));
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, request.error_status_fails ? 1L : 0L);
    // libcurl reads 0 as "no limit": a limit of 0 ms becomes the shortest real one.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     limit.value() ? std::max(1L, static_cast<long>(limit.value()->count())) : 0L);
    // Set on every request (0 = off), since the handle is lent again to later requests.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, request.low_speed ? request.low_speed->bytes_per_second : 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     request.low_speed ? std::max(1L, static_cast<long>(request.low_speed->period.count())) : 0L);
    // Always set explicitly: an empty proxy also stops libcurl from reading the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, options_.proxy.no_proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        if (!has_content_type) headers.add({"Content-Type:"}); // no made-up form type
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    // A proxy's answer to CONNECT is no reply of the server's: keep it from the headers read.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string redirect_url;
    if (hold_redirects && code == CURLE_OK && status >= 300 && status < 400) {
        char* target = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) redirect_url = target;
    }
    std::string origin;
    if (code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR) {
        char* last_url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &last_url) == CURLE_OK && last_url != nullptr) {
            origin = origin_of(last_url);
        }
    }
    // Drop every pointer into this call's memory before the handle goes back to the pool.
    curl_easy_reset(easy);
    pool_->release(easy, std::move(origin));

    auto failure = [&]() -> std::optional<HttpError> {
        switch (transfer.abort) {
        case Abort::headers_too_large:
            return HttpError{HttpErrorKind::other, 0,
                             "reply headers larger than " + std::to_string(limits.header_cap) + " bytes"};
        case Abort::body_too_large:
            return HttpError{HttpErrorKind::other, 0, "reply body larger than " + std::to_string(body_limit) + " bytes"};
        case Abort::stopped: return HttpError{HttpErrorKind::stopped, 0, "stopped while reading the reply"};
        case Abort::redirect_refused: return HttpError{HttpErrorKind::other, 0, "redirect to an address not allowed"};
        case Abort::timed_out:
            return HttpError{HttpErrorKind::timed_out, 0,
                             "timed out after " + std::to_string(limit.value()->count()) + " milliseconds"};
        case Abort::none: break;
        }
        if (code == CURLE_HTTP_RETURNED_ERROR) {
            return HttpError{HttpErrorKind::status, status, "http status: " + std::to_string(status)};
        }
        if (code != CURLE_OK) {
            return HttpError{kind_of(code), 0, error_text[0] != '\0' ? error_text : curl_easy_strerror(code)};
        }
        return std::nullopt;
    }();
    if (failure) {
        failure->answered = transfer.answered;
        return std::move(*failure);
    }
    return HttpResponse{status, std::move(transfer.headers), std::move(transfer.body), std::move(redirect_url)};
}

HttpAgent::Options shared_agent_options() {
    HttpAgent::Options options;
    options.proxy = proxy_from_environment();
    return options;
}

HttpAgent::Options direct_agent_options() {
    return HttpAgent::Options{};
}

HttpAgent& http_agent() {
    // Never destroyed: workers may still use it while the program exits.
    static HttpAgent* const agent = new HttpAgent(shared_agent_options());
    return *agent;
}

} // namespace qvn
