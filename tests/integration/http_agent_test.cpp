/*
 * Exercises HttpAgent end to end against FakeHttpServer instances on loopback. Each test registers
 * canned FakeResponse replies with on() and sends HttpRequest values through fetch, which returns
 * the whole body under a byte cap, or through stream, which hands pieces to a sink along with
 * HttpProgress. It then checks both the returned result or HttpError and what the server recorded
 * in requests(). The error checks separate kind, status, is_transport() and answered, which pins
 * which failures count as transport failures and whether a reply had begun. Most agents come from
 * direct_agent_options(); the proxy tests swap in ProxySettings or the environment-read
 * shared_agent_options().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http.h"
#include "support/fake_http_server.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;

// Body cap of 1 MiB (1 << 20 = 1048576 bytes), passed to each fetch whose test is not about the
// cap itself; it is far above any canned reply here.
constexpr std::size_t kCap = 1 << 20;

HttpAgent::Options options_with_proxy(std::string proxy, std::string no_proxy = "") {
    HttpAgent::Options options = direct_agent_options();
    options.proxy = ProxySettings{std::move(proxy), std::move(no_proxy)};
    return options;
}

// Checks that fetch passes the method, query, custom headers and body through unchanged, and that
// reply headers are found by name regardless of case.
TEST(HttpAgent, GetAndPostCarryHeadersAndBodies) {
    FakeHttpServer server;
    FakeResponse reply = FakeResponse::json(R"({"ok":true})");
    reply.headers.emplace_back("X-Answer", "42");
    server.on("GET", "/data", reply);
    server.on("POST", "/rpc", FakeResponse::json(R"({"posted":1})", 201));
    HttpAgent agent(direct_agent_options());

    // The query stays on the URL; the server records it apart from the path, as the checks below
    // show.
    auto got = agent.fetch(HttpRequest::get(server.url("/data?a=1&b=two")), 10s, kCap);
    ASSERT_TRUE(got) << got.error().description;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, R"({"ok":true})");
    EXPECT_EQ(got->headers.get("x-answer"), "42"); // names without regard to case
    // The reply never set a content type by hand; FakeResponse::json adds it, and the agent
    // exposes it under the lower-case name.
    EXPECT_EQ(got->headers.get("content-type"), "application/json");

    // Each header() returns the request, so the calls chain; the server records every one of them,
    // Authorization included.
    auto posted = agent.fetch(HttpRequest::post(server.url("/rpc"), R"({"p":1})")
                                  .header("apikey", "key-1")
                                  .header("Content-Type", "application/json")
                                  .header("Authorization", "Bearer tok"),
                              10s, kCap);
    ASSERT_TRUE(posted) << posted.error().description;
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, R"({"posted":1})");

    // A POST without a content type does not get libcurl's made-up form type.
    ASSERT_TRUE(agent.fetch(HttpRequest::post(server.url("/rpc"), ""), 10s, kCap));

    // Three requests, in arrival order: the GET, the keyed POST and the empty POST.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/data");
    EXPECT_EQ(requests[0].query, "a=1&b=two");
    // The agent sets User-Agent itself; no request here names one.
    EXPECT_EQ(requests[0].header("User-Agent"), "QVN");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"p":1})");
    EXPECT_EQ(requests[1].header("apikey"), "key-1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[2].body, "");
    // The empty body still sends Content-Length 0, while Content-Type is absent rather than empty.
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
    EXPECT_FALSE(requests[2].header("Content-Type"));
}

// For each listed status of 400 and up, fetch fails with kind status unless the request turns
// error_status_fails off; a status below 400 comes back as a reply.
TEST(HttpAgent, ErrorStatusesCarryTheStatus) {
    FakeHttpServer server;
    HttpAgent agent(direct_agent_options());
    for (int status : {400, 401, 403, 404, 429, 500, 503}) {
        SCOPED_TRACE(status);
        // One path per status, for example /s429, so each round gets its own route.
        const std::string path = "/s" + std::to_string(status);
        server.on("POST", path, FakeResponse::json(R"({"error":"too_much"})", status));

        auto failed = agent.fetch(HttpRequest::post(server.url(path), "{}"), 10s, kCap);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, HttpErrorKind::status);
        EXPECT_EQ(failed.error().status, status);
        // The description is built from the number: 429 gives "http status: 429".
        EXPECT_EQ(failed.error().description, "http status: " + std::to_string(status));
        // A status error is not a transport error, because the server did answer.
        EXPECT_FALSE(failed.error().is_transport());

        // A caller that reads error replies gets the status and the body.
        HttpRequest reading = HttpRequest::post(server.url(path), "{}");
        // With error_status_fails off, the same 4xx or 5xx reply is a success that carries its
        // status and body.
        reading.error_status_fails = false;
        auto read = agent.fetch(reading, 10s, kCap);
        ASSERT_TRUE(read) << read.error().description;
        EXPECT_EQ(read->status, status);
        EXPECT_EQ(read->body, R"({"error":"too_much"})");
    }
    // Below 400 is a reply.
    server.on("GET", "/304", FakeResponse::text("", 304));
    auto not_modified = agent.fetch(HttpRequest::get(server.url("/304")), 10s, kCap);
    ASSERT_TRUE(not_modified);
    EXPECT_EQ(not_modified->status, 304);
}

// The routes /hop0 to /hop11 form a chain of 11 redirects. Starting at /hop1 needs 10 redirects
// and succeeds; starting at /hop0 needs 11 and fails.
TEST(HttpAgent, FollowsAtMostTenRedirects) {
    FakeHttpServer server;
    for (int i = 0; i < 11; ++i) {
        server.on("GET", "/hop" + std::to_string(i), FakeResponse::redirect("/hop" + std::to_string(i + 1)));
    }
    server.on("GET", "/hop11", FakeResponse::text("arrived"));
    HttpAgent agent(direct_agent_options());

    auto ten = agent.fetch(HttpRequest::get(server.url("/hop1")), 10s, kCap); // 10 redirects to hop11
    ASSERT_TRUE(ten) << ten.error().description;
    EXPECT_EQ(ten->body, "arrived");
    // Ten redirects mean eleven requests, /hop1 through /hop11.
    EXPECT_EQ(server.requests().size(), 11u);

    // Clears the record so that the next count covers only the /hop0 chain.
    server.clear_requests();
    auto eleven = agent.fetch(HttpRequest::get(server.url("/hop0")), 10s, kCap);
    ASSERT_FALSE(eleven);
    // Too many redirects is reported as kind other, not as a transport kind.
    EXPECT_EQ(eleven.error().kind, HttpErrorKind::other);
    EXPECT_EQ(server.requests().size(), 11u); // the 11th redirect is not followed
}

// Redirect targets and starting URLs with any of the schemes listed here are refused with kind
// other, while a 303 after a POST is still followed.
TEST(HttpAgent, RedirectsOnlyToHttpAndHttps) {
    FakeHttpServer server;
    HttpAgent agent(direct_agent_options());
    for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x", "dict://127.0.0.1/x"}) {
        SCOPED_TRACE(target);
        server.on("GET", "/away", FakeResponse::redirect(target));
        auto got = agent.fetch(HttpRequest::get(server.url("/away")), 10s, kCap);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, HttpErrorKind::other);
    }
    // Nor may a request start on another scheme.
    auto direct = agent.fetch(HttpRequest::get("file:///etc/passwd"), 10s, kCap);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, HttpErrorKind::other);
    // A POST answered with 303 goes on as a GET.
    server.on("POST", "/form", FakeResponse::redirect("/done", 303));
    server.on("GET", "/done", FakeResponse::text("done"));
    // The POST with body "x" gets a 303, and the agent ends with a GET to /done, whose body is
    // returned.
    auto after_post = agent.fetch(HttpRequest::post(server.url("/form"), "x"), 10s, kCap);
    ASSERT_TRUE(after_post) << after_post.error().description;
    EXPECT_EQ(after_post->body, "done");
}

// Redirects within the origin are followed by the agent itself; the request's key and token go
// with each hop, and a 303 (or a 301 or 302 after a POST) goes on as a GET without the body.
TEST(HttpAgent, SameOriginRedirectsKeepTheHeadersAndFollowTheMethodRules) {
    FakeHttpServer server;
    for (int status : {301, 302, 303, 307, 308}) {
        server.on("POST", "/moved" + std::to_string(status), FakeResponse::redirect("/to", status));
    }
    server.on("POST", "/to", FakeResponse::text("posted"));
    server.on("GET", "/to", FakeResponse::text("got"));
    HttpAgent agent(direct_agent_options());
    const std::string body = R"({"refresh_token":"r-1"})";
    // Expected method and body at /to for each status: 301, 302 and 303 turn the POST into a GET
    // with an empty body, while 307 and 308 repeat the POST with the same body.
    const std::vector<std::tuple<int, const char*, std::string>> table = {
        {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", body}, {308, "POST", body},
    };
    for (const auto& [status, method, sent_body] : table) {
        SCOPED_TRACE(status);
        auto request = HttpRequest::post(server.url("/moved" + std::to_string(status)), body);
        // bearer("token-1") is checked below as the header "Authorization: Bearer token-1".
        request.header("apikey", "key-1").bearer("token-1");
        // Set on each request; every redirect here points to /to on the same server.
        request.same_origin_redirects = true;
        auto got = agent.fetch(request, 10s, kCap);
        ASSERT_TRUE(got) << got.error().description;
        EXPECT_EQ(got->body, std::string(method) == "GET" ? "got" : "posted");
        // back() is the last recorded request, the hop that reached /to; nothing clears the record
        // between rounds.
        const auto arrived = server.requests().back();
        EXPECT_EQ(arrived.path, "/to");
        EXPECT_EQ(arrived.method, method);
        EXPECT_EQ(arrived.body, sent_body);
        EXPECT_EQ(arrived.header("apikey"), "key-1");
        EXPECT_EQ(arrived.header("Authorization"), "Bearer token-1");
    }
}

// The time limit given to fetch or stream bounds the whole exchange, covering both the wait for
// headers and the reading of the body.
TEST(HttpAgent, TimeLimitCoversTheWholeRequest) {
    FakeHttpServer server;
    FakeResponse slow = FakeResponse::text("late");
    // A 5 s delay against a 300 ms limit. The 4 s bound on took shows that the agent did not wait
    // out the delay.
    slow.delay = 5s;
    server.on("GET", "/slow", slow);
    HttpAgent agent(direct_agent_options());

    const auto start = std::chrono::steady_clock::now();
    auto got = agent.fetch(HttpRequest::get(server.url("/slow")), 300ms, kCap);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpErrorKind::timed_out);
    EXPECT_TRUE(got.error().is_transport());
    EXPECT_LT(took, 4s);

    // A body that outlasts the limit ends as a time-out too, after some of it arrived.
    FakeResponse big;
    // 200 MiB (200 << 20 bytes), far more than 500 ms lets through when the sink sleeps 20 ms per
    // piece.
    big.stream_size = std::size_t{200} << 20;
    server.on("GET", "/big", big);
    std::uint64_t received = 0;
    // stream hands each piece to the sink with a running byte count; returning true asks for more.
    auto streamed = agent.stream(HttpRequest::get(server.url("/big")), 500ms, [&](std::string_view, const HttpProgress& p) {
        received = p.received;
        std::this_thread::sleep_for(20ms); // a slow reader
        return true;
    });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, HttpErrorKind::timed_out);
    // received above zero shows that the time-out struck mid-body, not before the answer.
    EXPECT_GT(received, 0u);
}

// The cap is inclusive: a 1000-byte body fits a cap of 1000 and fails at 999. A chunked body has
// no length to check up front, so its cap has to be enforced while reading.
TEST(HttpAgent, BodySizeCap) {
    FakeHttpServer server;
    server.on("GET", "/k", FakeResponse::text(std::string(1000, 'x')));
    FakeResponse chunked;
    chunked.stream_size = 300 * 1024;
    chunked.stream_chunked = true; // no Content-Length to go by
    server.on("GET", "/chunked", chunked);
    HttpAgent agent(direct_agent_options());

    auto exact = agent.fetch(HttpRequest::get(server.url("/k")), 10s, 1000);
    ASSERT_TRUE(exact) << exact.error().description;
    EXPECT_EQ(exact->body.size(), 1000u);

    // The chunked case sends 300 KiB (307200 bytes) against a 200 KiB cap (204800 bytes).
    for (auto [path, cap] : {std::pair{"/k", std::size_t{999}}, std::pair{"/chunked", std::size_t{200 * 1024}}}) {
        SCOPED_TRACE(path);
        auto over = agent.fetch(HttpRequest::get(server.url(path)), 10s, cap);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, HttpErrorKind::other);
        // Going over the cap is kind other and not a transport error.
        EXPECT_FALSE(over.error().is_transport());
    }
}

// Reply headers of about 70 KB fail and about 60 KB pass, which brackets 64 KiB (65536 bytes) as
// the header limit.
TEST(HttpAgent, ReplyHeadersCappedAt64KiB) {
    FakeHttpServer server;
    auto with_headers = [](int count) {
        FakeResponse response = FakeResponse::text("body");
        for (int i = 0; i < count; ++i) response.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
        return response;
    };
    server.on("GET", "/many", with_headers(70)); // about 70 KB of headers
    server.on("GET", "/some", with_headers(60)); // about 60 KB
    HttpAgent agent(direct_agent_options());

    auto many = agent.fetch(HttpRequest::get(server.url("/many")), 10s, kCap);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().kind, HttpErrorKind::other);

    auto some = agent.fetch(HttpRequest::get(server.url("/some")), 10s, kCap);
    ASSERT_TRUE(some) << some.error().description;
    // The last filler header arrives whole, so nothing below the limit is cut short.
    EXPECT_EQ(some->headers.get("x-filler-59"), std::string(1000, 'h'));
}

// Maps each way a request can fail to an HttpErrorKind, and uses answered to tell failures before
// a reply from failures after one began.
TEST(HttpAgent, TransportFailuresHaveTheirKinds) {
    HttpAgent agent(direct_agent_options());
    // The block takes a port from a server that is destroyed before the request, and the request
    // is expected to be refused.
    int closed_port = 0;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    auto refused = agent.fetch(HttpRequest::get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), 10s, kCap);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::connection_failed);
    EXPECT_TRUE(refused.error().is_transport());
    EXPECT_FALSE(refused.error().answered);

    FakeHttpServer server;
    // close_without_answer drops the connection without any reply, which gives kind io with
    // answered false.
    FakeResponse hang_up;
    hang_up.close_without_answer = true;
    server.on("GET", "/drop", hang_up);
    auto dropped = agent.fetch(HttpRequest::get(server.url("/drop")), 10s, kCap);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, HttpErrorKind::io);
    EXPECT_TRUE(dropped.error().is_transport());
    EXPECT_FALSE(dropped.error().answered);

    // An answer whose body breaks at once: the request got through, its body did not.
    FakeResponse cut_off;
    // stream_stop_after = 0 sends the status and headers for a 1000-byte body, then ends with no
    // body bytes; answered is true because the headers arrived.
    cut_off.stream_size = 1000;
    cut_off.stream_stop_after = 0;
    server.on("GET", "/cut", cut_off);
    auto cut = agent.fetch(HttpRequest::get(server.url("/cut")), 10s, kCap);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is_transport());
    EXPECT_TRUE(cut.error().answered);

    auto malformed = agent.fetch(HttpRequest::get("http://[::1"), 10s, kCap);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind, HttpErrorKind::other);
}

// stream delivers a 5 MiB + 7 body in more than one piece, in order, with progress; total is known
// only when Content-Length is sent.
TEST(HttpAgent, StreamsLargeBodiesInPiecesWithProgress) {
    FakeHttpServer server;
    FakeResponse sized;
    // 5 * 1024 * 1024 + 7 = 5242887 bytes.
    sized.stream_size = 5 * 1024 * 1024 + 7;
    server.on("GET", "/file", sized);
    FakeResponse chunked = sized;
    chunked.stream_chunked = true;
    server.on("GET", "/chunked", chunked);
    HttpAgent agent(direct_agent_options());

    for (const std::string path : {"/file", "/chunked"}) {
        SCOPED_TRACE(path);
        std::size_t pieces = 0;
        std::uint64_t seen = 0;
        bool pattern_ok = true;
        std::optional<std::uint64_t> total;
        auto done = agent.stream(HttpRequest::get(server.url(path)), 30s, [&](std::string_view chunk, const HttpProgress& p) {
            for (std::size_t i = 0; i < chunk.size() && pattern_ok; ++i) {
                // testing::stream_byte(n) gives the expected byte at offset n, so comparing
                // against seen + i checks order across piece boundaries. The loop stops at the
                // first mismatch.
                pattern_ok = chunk[i] == testing::stream_byte(seen + i);
            }
            seen += chunk.size();
            ++pieces;
            // received is cumulative and equals the bytes the sink has seen so far, this piece
            // included.
            EXPECT_EQ(p.received, seen);
            total = p.total;
            return true;
        });
        ASSERT_TRUE(done) << done.error().description;
        EXPECT_EQ(done->status, 200);
        // stream leaves body empty because every byte went to the sink.
        EXPECT_TRUE(done->body.empty());
        EXPECT_EQ(seen, sized.stream_size);
        EXPECT_TRUE(pattern_ok);
        EXPECT_GT(pieces, 1u);
        if (path == "/file") {
            EXPECT_EQ(total, sized.stream_size);
            EXPECT_EQ(done->headers.get("content-length"), std::to_string(sized.stream_size));
        } else {
            // A chunked reply has no Content-Length, so total stays empty.
            EXPECT_FALSE(total);
        }
    }

    // The sink stops the stream.
    std::size_t calls = 0;
    // Returning false on the first call ends the stream with kind stopped; answered is true
    // because a reply was being read.
    auto stopped = agent.stream(HttpRequest::get(server.url("/file")), 30s, [&](std::string_view, const HttpProgress&) {
        ++calls;
        return false;
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::stopped);
    EXPECT_TRUE(stopped.error().answered);
    // Exactly one call: after a false, the sink is not called again.
    EXPECT_EQ(calls, 1u);

    // An error status fails before any of its body reaches the sink.
    server.on("GET", "/missing", FakeResponse::text("not here", 404));
    bool sink_called = false;
    // For a 404, stream fails with the status before any of the body reaches the sink. Unlike a
    // stopped body, answered stays false.
    auto missing = agent.stream(HttpRequest::get(server.url("/missing")), 30s, [&](std::string_view, const HttpProgress&) {
        sink_called = true;
        return true;
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_FALSE(missing.error().answered);
    EXPECT_FALSE(sink_called);
}

// With a proxy set, requests go to it in absolute form, while hosts listed in no_proxy are reached
// directly.
TEST(HttpAgent, GoesThroughTheProxyExceptForNoProxyHosts) {
    FakeHttpServer proxy;
    proxy.on("GET", "*", FakeResponse::text("via proxy"));
    FakeHttpServer target;
    target.on("GET", "/direct", FakeResponse::text("direct"));

    HttpAgent proxied(options_with_proxy(proxy.url()));
    auto via = proxied.fetch(HttpRequest::get("http://upstream.example.test:8123/path?q=1"), 10s, kCap);
    ASSERT_TRUE(via) << via.error().description;
    EXPECT_EQ(via->body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Through the proxy, the request line carries the absolute URL, recorded as the path without
    // its query, and Host names the origin.
    EXPECT_EQ(proxy.requests()[0].path, "http://upstream.example.test:8123/path");
    EXPECT_EQ(proxy.requests()[0].header("Host"), "upstream.example.test:8123");

    HttpAgent bypassing(options_with_proxy(proxy.url(), "example.org,127.0.0.1"));
    auto direct = bypassing.fetch(HttpRequest::get(target.url("/direct")), 10s, kCap);
    ASSERT_TRUE(direct) << direct.error().description;
    EXPECT_EQ(direct->body, "direct");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(target.requests().size(), 1u);
}

// shared_agent_options() takes its proxy from the environment variables, while the direct options
// set a proxy that keeps libcurl from reading them.
TEST(HttpAgent, SharedSettingsReadTheEnvironmentAndTheDirectAgentIgnoresIt) {
    FakeHttpServer proxy;
    proxy.on("GET", "*", FakeResponse::text("via proxy"));
    FakeHttpServer target;
    target.on("GET", "/x", FakeResponse::text("direct"));

    // All eight variables are cleared first, so the surrounding environment cannot change the
    // outcome.
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "NO_PROXY", "no_proxy"}) {
        ::unsetenv(name);
    }
    // libcurl would follow http_proxy by itself if an agent left its proxy unset.
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1); // earlier in the order: this one wins

    // Only the value is checked; no agent is built from these options while HTTPS_PROXY points at
    // port 9.
    EXPECT_EQ(shared_agent_options().proxy.proxy, "http://127.0.0.1:9");
    // The direct agent reaches the target even though http_proxy names the fake proxy.
    HttpAgent direct(direct_agent_options());
    auto got = direct.fetch(HttpRequest::get(target.url("/x")), 10s, kCap);
    ASSERT_TRUE(got) << got.error().description;
    EXPECT_EQ(got->body, "direct");

    ::unsetenv("HTTPS_PROXY");
    // With HTTPS_PROXY gone, http_proxy applies and the shared agent goes through the fake proxy.
    // The target's count of one is the direct agent's earlier request.
    HttpAgent shared(shared_agent_options());
    auto proxied = shared.fetch(HttpRequest::get(target.url("/x")), 10s, kCap);
    ASSERT_TRUE(proxied) << proxied.error().description;
    EXPECT_EQ(proxied->body, "via proxy");
    EXPECT_EQ(target.requests().size(), 1u);
    ::unsetenv("http_proxy");
}

// Two fetches in a row share one connection, and 8 threads doing 10 fetches each (80 in all)
// through one agent all succeed.
TEST(HttpAgent, ReusesConnectionsAndServesManyThreads) {
    FakeHttpServer server;
    server.on("GET", "/n", FakeResponse::text("n"));
    HttpAgent agent(direct_agent_options());

    ASSERT_TRUE(agent.fetch(HttpRequest::get(server.url("/n")), 10s, kCap));
    ASSERT_TRUE(agent.fetch(HttpRequest::get(server.url("/n")), 10s, kCap));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port); // one kept-alive connection

    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto got = agent.fetch(HttpRequest::get(server.url("/n")), 20s, kCap);
                // good is atomic because all eight threads increment it.
                if (got && got->body == "n") ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 80);
}

// http_agent() gives the same instance to eight threads that call it at once, with the same user
// agent the GET test saw.
TEST(HttpAgent, SharedAgentIsCreatedOnce) {
    std::vector<HttpAgent*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot i, so the vector needs no lock, and join orders the
    // writes before the checks.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &http_agent(); });
    for (auto& thread : threads) thread.join();
    for (HttpAgent* agent : seen) EXPECT_EQ(agent, seen[0]);
    EXPECT_EQ(seen[0]->options().user_agent, "QVN");
}

} // namespace
} // namespace qvn
