/*
 * Real time sources on std::chrono: Unix readings come from system_clock, elapsed-time readings
 * from steady_clock, and the sleeper blocks the calling thread.
 */
#include "platform/clock.h"

#include <thread>

namespace qvn {

std::int64_t SystemClock::unix_seconds() const {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t SystemClock::unix_nanos() const {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0 rather than wrapped to
    // a huge unsigned value.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

MonoTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemSleeper::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

std::uint64_t unix_now_or_zero(const Clock& clock) {
    const auto s = clock.unix_seconds();
    // Same clamp, applied to any Clock, including a virtual one.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

} // namespace qvn
