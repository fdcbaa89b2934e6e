#pragma once
// A virtual clock and a sleeper tied to it. With auto_advance the sleeper moves the clock forward
// and returns at once (single-threaded tests); without it a sleeping thread waits until the test
// advances the clock past its deadline (timer threads under test control).
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace qvn::fakes {

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t unix_start = 1'750'000'000) : unix_(unix_start) {}

    std::int64_t unix_seconds() const override {
        std::lock_guard lock(mu_);
        return unix_ + std::chrono::duration_cast<std::chrono::seconds>(mono_).count();
    }
    std::uint64_t unix_nanos() const override {
        std::lock_guard lock(mu_);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(unix_) + mono_).count();
        return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    }
    MonoTime now() const override {
        std::lock_guard lock(mu_);
        return MonoTime(std::chrono::duration_cast<MonoTime::duration>(mono_));
    }
    void advance(std::chrono::milliseconds d) {
        {
            std::lock_guard lock(mu_);
            mono_ += d;
        }
        cv_.notify_all();
    }
    void set_unix(std::int64_t s) {
        std::lock_guard lock(mu_);
        unix_ = s - std::chrono::duration_cast<std::chrono::seconds>(mono_).count();
    }
    // Blocks until the monotonic time reaches the deadline.
    void wait_until(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.wait(lock, [&] { return mono_ >= deadline; });
        --waiting_;
    }
    // How many threads wait in wait_until (so a test can advance once they all sleep).
    int waiting() const {
        std::lock_guard lock(mu_);
        return waiting_;
    }
    std::chrono::milliseconds elapsed() const {
        std::lock_guard lock(mu_);
        return mono_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::int64_t unix_;
    std::chrono::milliseconds mono_{0};
    int waiting_ = 0;
};

class FakeSleeper final : public Sleeper {
public:
    explicit FakeSleeper(FakeClock& clock, bool auto_advance = true)
        : clock_(clock), auto_advance_(auto_advance) {}
    void sleep_for(std::chrono::milliseconds d) override {
        if (auto_advance_) {
            clock_.advance(d);
        } else {
            clock_.wait_until(clock_.elapsed() + d);
        }
    }

private:
    FakeClock& clock_;
    bool auto_advance_;
};

} // namespace qvn::fakes
