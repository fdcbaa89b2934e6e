#pragma once
// Time as the program sees it: wall-clock Unix seconds for what is stored in files, and a
// monotonic clock for durations. Injected so tests can run on a virtual clock.
#include <chrono>
#include <cstdint>

namespace qvn {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970; negative when the system clock is set before 1970.
    virtual std::int64_t unix_seconds() const = 0;
    // Nanoseconds since 1970; 0 when the system clock is set before 1970.
    virtual std::uint64_t unix_nanos() const = 0;
    // Monotonic reading for measuring elapsed time.
    virtual MonoTime now() const = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real clock and sleeper (no OS headers needed: <chrono> and <thread> suffice).
class SystemClock final : public Clock {
public:
    std::int64_t unix_seconds() const override;
    std::uint64_t unix_nanos() const override;
    MonoTime now() const override;
};

class SystemSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::milliseconds duration) override;
};

// Unix seconds clamped to 0 when the clock is before 1970, as the stored times expect.
std::uint64_t unix_now_or_zero(const Clock& clock);

} // namespace qvn
