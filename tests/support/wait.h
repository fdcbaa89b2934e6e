#pragma once
// Waits in real time for a condition that another thread makes true. The limit is generous:
// it only bounds a failing test, it is never what a test asserts on.
#include <chrono>
#include <thread>

namespace qvn::testing {

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace qvn::testing
