#pragma once
// Hooks of the program built for the desktop tests, switched on by QVN_TEST_HOOKS=<folder>:
//   events.jsonl    every event sent to the pages, one JSON line each: {"event", "target", "payload"}
//   commands.jsonl  the test appends page commands, one JSON line each: {"id", "name", "args"};
//                   each runs on the main thread as a page's call would
//   replies.jsonl   one line per command: {"id", "reply"} or {"id", "error"}
//   calls.jsonl     every command a page called, one JSON line each: {"window", "name", "args"}
// QVN_TEST_NUDGE_DELAY_MS shortens the wait of the referral notice and the rating prompt.
#include "app.h"

namespace qvn::testing {

// Call before `run`: wraps the application's shell so the events are recorded too.
void install_test_hooks(const AppHandle& app);

} // namespace qvn::testing
