/*
 * Runs a std::function on a new pthread with a chosen stack size, either detached or joined before
 * returning. start moves the body to the heap and hands that copy to the new thread, whose
 * thread_main deletes it after running it. If pthread_create fails, start deletes it itself.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>

namespace qvn {
namespace {

void* thread_main(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

bool start(std::function<void()> body, std::size_t stack_size, pthread_t* out) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // A stack size the system refuses fails the start before any heap copy or thread exists.
    bool ok = pthread_attr_setstacksize(&attr, stack_size) == 0;
    if (ok) {
        auto* heap_body = new std::function<void()>(std::move(body));
        ok = pthread_create(out, &attr, thread_main, heap_body) == 0;
        if (!ok) delete heap_body;
    }
    pthread_attr_destroy(&attr);
    return ok;
}

} // namespace

bool spawn_detached(std::function<void()> body, std::size_t stack_size) {
    pthread_t thread;
    if (!start(std::move(body), stack_size, &thread)) return false;
    pthread_detach(thread);
    return true;
}

bool run_on_thread_and_wait(std::function<void()> body, std::size_t stack_size) {
    pthread_t thread;
    if (!start(std::move(body), stack_size, &thread)) return false;
    pthread_join(thread, nullptr);
    return true;
}

} // namespace qvn
