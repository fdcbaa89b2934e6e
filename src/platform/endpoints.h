#pragma once
// Base addresses of outside services that tests replace with loopback fakes.
#include <string>

namespace qvn {

struct Endpoints {
    std::string ollama = "http://127.0.0.1:11434";
};

} // namespace qvn
