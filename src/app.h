#pragma once
// The application handle: one App per run, shared by every thread through AppHandle (a
// shared_ptr, cheap to copy). It owns the managed state objects and the platform seams; worker
// threads keep a copy of the handle for as long as they run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account.h"
#include "affiliate.h"
#include "fallback.h"
#include "feedback.h"
#include "ollama.h"
#include "platform/app_dirs.h"
#include "platform/browser.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/hotkeys.h"
#include "platform/limits.h"
#include "platform/machine_id.h"
#include "platform/notifier.h"
#include "platform/random.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "provider/registry.h"
#include "sealed.h"
#include "setup.h"
#include "state.h"
#include "tray.h"
#include "update.h"
#include "window_memory.h"

namespace qvn {

struct App {
    // Platform seams.
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Sleeper> sleeper;
    std::shared_ptr<Random> random;
    std::shared_ptr<MachineId> machine_id;
    AppDirs dirs;
    Limits limits;
    Endpoints endpoints;
    // The application shell: windows, events to the pages, the main-thread queue, exit.
    std::shared_ptr<Shell> shell;
    // The tray icon, the global hotkeys and the notifications (main thread only). Without one
    // of them that part of the desktop is simply absent.
    std::shared_ptr<Tray> tray;
    std::shared_ptr<HotkeyGrabber> hotkeys;
    std::shared_ptr<Notifier> notifier;
    // The command line, the program path first (a start at login carries "--startup").
    std::vector<std::string> arguments;
    // The body of the thread an answer-hotkey press starts; empty: `run_answer_worker`.
    std::function<void(const AppHandle&)> answer_worker;
    // The desktop side of the window capture (the X11 backend in the program).
    std::shared_ptr<WindowCapture> capture;
    // The user's web browser (the desktop's default handler in the program); none: no browser.
    std::shared_ptr<Browser> browser;

    // True while this run owns the instance.lock file it wrote; every exit path swaps it back
    // to false and deletes the file when it was true, so the file is deleted at most once.
    std::atomic<bool> lock_written{false};

    // Managed state objects.
    AppState state;
    TrayController tray_controller;
    Setup setup;
    Updates updates;

    // The window module's run-wide records (first-show repaints, details reveal time).
    WindowMemory windows;

    // The sealed build-time entries (tests put their own tables here).
    SealedStore sealed = builtin_sealed_store();

    // `cornerRadius` as the setup hook recorded it; read and set through lib.h.
    std::atomic<std::uint32_t> corner_radius{~std::uint32_t{0}};

    // The answer engine's state: the scanned providers, the local Ollama server, the offline
    // mark.
    Registry registry;
    Ollama ollama;
    Fallback fallback;

    // The signed-in session and the account operations' state.
    Account account;
    // The referral standing, and the feedback's state.
    Affiliate affiliate;
    Feedback feedback;
};

using AppHandle = std::shared_ptr<App>;

} // namespace qvn
