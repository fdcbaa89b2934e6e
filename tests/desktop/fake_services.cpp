// The fake account backend and website as a process of their own, for the desktop tests (the
// Python side drives it). On start it prints one JSON line:
//   {"backend": "http://127.0.0.1:N", "key": "...", "site": "http://127.0.0.1:M"}
// then reads commands, one per line, and answers each with one JSON line:
//   requests                 every request the backend got: [{method, path, query, headers, body}]
//   site_requests            the same for the website
//   referral <code>          /connect hands this code back (no argument: none)
//   script <endpoint> <status> [body]   fixed answers for an endpoint (names as BackendEndpoint)
//   quit                     (or the end of its input) ends it
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_backend.h"

using qvn::testing::BackendEndpoint;

namespace {

nlohmann::json dump(const std::vector<qvn::testing::RecordedRequest>& requests) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : r.headers) headers[name] = value;
        out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers},
                       {"body", r.body}});
    }
    return out;
}

const std::map<std::string, BackendEndpoint> kEndpoints = {
    {"authorize", BackendEndpoint::authorize},
    {"pkce_token", BackendEndpoint::pkce_token},
    {"refresh_token", BackendEndpoint::refresh_token},
    {"logout", BackendEndpoint::logout},
    {"snapshot", BackendEndpoint::snapshot},
    {"standing", BackendEndpoint::standing},
    {"feedback_data", BackendEndpoint::feedback_data},
    {"referral_function", BackendEndpoint::referral_function},
    {"feedback_function", BackendEndpoint::feedback_function},
    {"probe", BackendEndpoint::probe},
};

} // namespace

int main() {
    qvn::testing::FakeBackend backend;
    qvn::testing::FakeWebsite website;
    std::cout << nlohmann::json{{"backend", backend.url()},
                                {"key", qvn::testing::FakeBackend::kApiKey},
                                {"site", website.url()}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit") break;
        nlohmann::json answer = true;
        if (command == "requests") {
            answer = dump(backend.requests());
        } else if (command == "site_requests") {
            answer = dump(website.requests());
        } else if (command == "referral") {
            std::string code;
            words >> code;
            website.set_referral_code(code.empty() ? std::nullopt : std::optional<std::string>(code));
        } else if (command == "script") {
            std::string name;
            int status = 200;
            words >> name >> status;
            std::string body;
            std::getline(words >> std::ws, body);
            auto found = kEndpoints.find(name);
            if (found == kEndpoints.end()) {
                answer = false;
            } else {
                backend.script(found->second, qvn::testing::FakeResponse::json(body, status));
            }
        } else {
            answer = false;
        }
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
