#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace qvn {

// How to start a program: the program file and the arguments that go before the caller's own.
struct LaunchSpec {
    std::filesystem::path program;
    std::vector<std::string> leading_args;
    bool operator==(const LaunchSpec&) const = default;
};

} // namespace qvn
