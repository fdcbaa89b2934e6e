#pragma once
// Every time limit and size cap of the program in one place, so tests can shrink them.
// Each module keeps its own values in a nested struct; the defaults are the real ones.
#include <chrono>
#include <cstddef>

namespace qvn {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Limits {
};

} // namespace qvn
