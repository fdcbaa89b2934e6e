// What the child-process runner costs on top of starting and waiting for a program by hand:
// run_child of /bin/true against posix_spawn + waitpid of the same program, measured in turns
// within one benchmark so that both see the same machine load. Counters: the mean time of each
// (microseconds) and their ratio. A second benchmark measures how soon a raised cancel flag ends
// a run.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "proc.h"
#include "support/test_app.h"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

double micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void spawn_and_wait(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_RunChildOverheadTrue(benchmark::State& state) {
    qvn::testing::TestApp t;
    SteadyClock::duration runner{}, bare{};
    std::int64_t failures = 0;
    for (auto _ : state) {
        const auto a = SteadyClock::now();
        qvn::ChildRequest request;
        request.program = "/bin/true";
        const auto result = qvn::run_child(*t.app, std::move(request));
        const auto b = SteadyClock::now();
        spawn_and_wait("/bin/true");
        const auto c = SteadyClock::now();
        runner += b - a;
        bare += c - b;
        const auto* out = std::get_if<qvn::ChildOutput>(&result);
        if (!out || out->exit_code != 0) ++failures;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["run_child_us"] = micros(runner) / n;
    state.counters["posix_spawn_us"] = micros(bare) / n;
    state.counters["ratio"] = micros(runner) / std::max(micros(bare), 1e-9);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_RunChildOverheadTrue)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// From raising the cancel flag of a running `sleep` to run_child's return.
void BM_CancelLatency(benchmark::State& state) {
    qvn::testing::TestApp t;
    SteadyClock::duration total{};
    for (auto _ : state) {
        qvn::ChildRequest request;
        request.program = "/bin/sh";
        request.args = {"-c", "echo ready; exec sleep 30"};
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        request.cancel = cancel;
        std::promise<void> ready;
        std::once_flag once;
        request.on_line = [&](const std::string&) { std::call_once(once, [&] { ready.set_value(); }); };
        SteadyClock::time_point raised;
        std::thread canceller([&] {
            ready.get_future().wait();
            raised = SteadyClock::now();
            cancel->store(true);
        });
        qvn::run_child(*t.app, std::move(request));
        total += SteadyClock::now() - raised;
        canceller.join();
    }
    state.counters["cancel_ms"] = micros(total) / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
