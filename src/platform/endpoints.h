#pragma once
// Base addresses of outside services that tests replace with loopback fakes.
#include <string>

namespace qvn {

struct Endpoints {
    std::string ollama = "http://127.0.0.1:11434";
    // The Antigravity release feed (no trailing "/"); "/manifests/<platform>.json" names the
    // current build.
    std::string release_feed = QVN_RELEASE_FEED;
};

} // namespace qvn
