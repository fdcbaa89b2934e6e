#pragma once
// Threads with a chosen stack size (std::thread cannot set one).
#include <cstddef>
#include <functional>

namespace qvn {

inline constexpr std::size_t kWorkerStackSize = 2u << 20;   // command workers
inline constexpr std::size_t kContextStackSize = 8u << 20;  // the application context build

// Starts the body on a new detached thread with the given stack size; nobody joins it.
// False when the system cannot create the thread (the body is then not run).
bool spawn_detached(std::function<void()> body, std::size_t stack_size);

// Runs the body on a new thread with the given stack size and waits for it to end.
// False when the thread cannot be created.
bool run_on_thread_and_wait(std::function<void()> body, std::size_t stack_size);

} // namespace qvn
