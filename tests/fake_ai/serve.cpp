#include "serve.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

using nlohmann::json;

int serve_ollama(const json& spec, const std::function<void(json)>& log) {
    const int port = spec.at("port").get<int>();
    const std::string version = spec.value("version", "0.12.3");
    const json tags = spec.value("tags", json{{"models", json::array()}});
    const json show = spec.value("show", json::object());
    const json generate = spec.value("generate", json{{"response", "A"}});
    const auto max = std::chrono::milliseconds(spec.value("max_ms", 60000));

    httplib::Server server;
    std::mutex log_mu;
    auto record = [&](const httplib::Request& request) {
        std::lock_guard lock(log_mu);
        log({{"event", "request"}, {"method", request.method}, {"path", request.path}, {"body", request.body}});
    };
    auto answer = [&](const json& body) {
        return [&, text = body.dump()](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content(text, "application/json");
        };
    };
    server.Get("/api/version", answer(json{{"version", version}}));
    server.Get("/api/tags", answer(tags));
    server.Post("/api/show", answer(show));
    server.Post("/api/generate", answer(generate));
    // The fixed port is bound again soon after another test's server on it closed. Its closed
    // connections wait out TIME_WAIT, and httplib's own option (SO_REUSEPORT) does not get past
    // them; SO_REUSEADDR does, and it is what every other server on these ports sets.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server.bind_to_port("127.0.0.1", port)) {
        log({{"event", "serve_failed"}, {"port", port}});
        return 1;
    }
    log({{"event", "serving"}, {"port", port}});

    // Ends by itself after max_ms, so a test that forgets it leaves nothing running for long.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread stopper([&] {
        std::unique_lock lock(mu);
        cv.wait_for(lock, max, [&] { return done; });
        server.stop();
    });
    server.listen_after_bind();
    {
        std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_all();
    stopper.join();
    return 0;
}
