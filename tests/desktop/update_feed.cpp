// The update feed for the desktop test: a cpp-httplib server on 127.0.0.1 that serves the files
// of one folder by name and logs each request's path, one line each, until SIGTERM.
//   update_feed <port> <folder> <log file>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

namespace {
httplib::Server* running = nullptr;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_feed <port> <folder> <log file>\n");
        return 2;
    }
    const int port = std::stoi(argv[1]);
    const std::string folder = argv[2];
    std::ofstream log(argv[3], std::ios::app);
    std::mutex log_mu;
    httplib::Server server;
    server.Get(R"(/([A-Za-z0-9._-]+))", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(log_mu);
            log << req.path << std::endl;
        }
        std::ifstream in(folder + "/" + req.matches[1].str(), std::ios::binary);
        if (!in) {
            res.status = 404;
            return;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        res.set_content(bytes.str(), "application/octet-stream");
    });
    running = &server;
    std::signal(SIGTERM, [](int) { running->stop(); });
    std::signal(SIGPIPE, SIG_IGN);
    // The fixed port is bound again soon after another test's server on it closed. Its closed
    // connections wait out TIME_WAIT, and httplib's own option (SO_REUSEPORT) does not get past
    // them; SO_REUSEADDR does, and it is what every other server on these ports sets.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server.bind_to_port("127.0.0.1", port)) {
        std::fprintf(stderr, "update_feed: port %d is taken\n", port);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
