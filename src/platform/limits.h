#pragma once
// Every time limit and size cap of the program in one place, so tests can shrink them.
// Each module keeps its own values in a nested struct; the defaults are the real ones.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qvn {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Limits {
    // The single-instance exchange between a second start and the running instance.
    struct Instance {
        milliseconds exchange{1500};      // connect, send and receive, each
        std::size_t request_max = 64;     // bytes the listener reads from one peer
        milliseconds accept_retry{50};    // pause after a failed accept, so it never spins
        milliseconds startup_notice{700}; // a start by hand until the settings window and notice
    } instance;

    // Cleaning an AI's reply.
    struct Reply {
        std::size_t max_answer_chars = 4000; // Unicode scalar values; a longer reply is no answer
    } reply;

    // Window rules.
    struct Window {
        milliseconds deferred_show{1200};  // a page-load event until the fall-back show
        milliseconds repaint_delay{220};   // the first show until the one-pixel resize
        milliseconds repaint_hold{48};     // the one-pixel resize until the size goes back
        milliseconds details_grace{300};   // focus losses of details within this after its first reveal are ignored
    } window;

    // The child-process runner.
    struct Proc {
        // How often a running child is looked at (its end is noticed at once; a cancel or the
        // time limit within this interval).
        milliseconds poll_interval{50};
        // How long the outputs are awaited after the child ended or was stopped.
        milliseconds collection{3000};
    } proc;

    // The HTTP agents (http.h). Request time limits are the callers' own.
    struct Http {
        std::size_t header_cap = 64 * 1024;   // all header lines of one reply
        std::size_t buffer_size = 128 * 1024; // read and write buffers
        long max_redirects = 10;
        seconds idle_keep{15};                // how long an idle connection is kept for reuse
        std::size_t max_idle = 10;            // idle connections kept in all
        std::size_t max_idle_per_host = 3;
        milliseconds continue_wait{1000};     // wait for a server's "100 Continue"
    } http;

    // The tray's status timers.
    struct Tray {
        milliseconds busy_frame{80};         // one frame of the busy animation
        milliseconds back_to_idle{1600};     // a Done or Error status until the idle picture
        milliseconds promotion_delay{3000};  // start-up until the icon is promoted
    } tray;

    // The picture of the window in front.
    struct Capture {
        std::uint32_t min_frame_side = 64;    // a narrower or lower visible frame holds no question
        std::uint32_t max_long_side = 1600;   // pictures are scaled down until their long side fits
    } capture;
    // The AI command-line tools: answer runs, sign-in probes, model lists and version reads.
    struct Provider {
        milliseconds probe{seconds(10)};  // auth/login status, --version, --help, debug models
        milliseconds agy_models{seconds(25)};
        milliseconds claude_answer{seconds(60)};
        milliseconds codex_answer{seconds(60)};
        milliseconds agy_answer{seconds(120)};
    } provider;

    // The local Ollama server (client limits, the start) and the answer it gives.
    struct Ollama {
        milliseconds version_probe{1500};  // /api/version, also each check of the start wait
        milliseconds tags{seconds(20)};    // /api/tags
        milliseconds show{seconds(20)};    // /api/show, per model
        milliseconds generate{seconds(300)}; // /api/generate (a local model may load slowly)
        milliseconds start_wait{seconds(45)}; // how long a started server may take to answer
        milliseconds start_poll{500};      // pause between checks while it starts
        std::size_t get_body_cap = 10 * 1024 * 1024;  // bytes of a GET reply body
        std::size_t post_body_cap = 16 * 1024 * 1024; // bytes of a POST reply body
        // A model download (/api/pull): the whole stream, the least time between two shown
        // progress lines, the longest line.
        milliseconds pull{seconds(3600)};
        milliseconds pull_show_gap{200};
        std::size_t pull_line_cap = 1024 * 1024;
        // The server installer: the whole archive download, the bytes between two progress
        // records, and the least speed (bytes a second, over the period) before a stalled
        // download is given up.
        milliseconds install_download{seconds(3600)};
        std::uint64_t install_progress_step = 1024 * 1024;
        long install_low_speed_bytes = 1024;
        seconds install_low_speed_period{60};
    } ollama;

    // Offline answers: the backend probe and the back-online watcher.
    struct Fallback {
        milliseconds probe{seconds(8)};    // the whole probe request
        milliseconds watch_interval{seconds(60)}; // between the watcher's probes
    } fallback;

    // The program's own update: the manifest, the installer download, the scheduler.
    struct Update {
        milliseconds manifest{seconds(20)};          // the whole manifest request
        std::size_t manifest_cap = 10 * 1024 * 1024;  // bytes of the manifest
        milliseconds installer{seconds(3600)};       // the whole installer request, body included
        std::uint64_t installer_cap = 419'430'400;    // bytes of the installer, declared or received
        std::size_t read_size = 256 * 1024;           // one read of the installer's body
        std::uint64_t progress_step = 1024 * 1024;    // bytes between two progress records
        milliseconds first_check{seconds(25)};       // scheduler start until its first check
        milliseconds check_wake{seconds(900)};       // between the scheduler's later looks
        std::uint64_t check_age = 86'400;             // seconds since the last check before another
    } update;
    // The account backend, the session and the browser sign-in.
    struct Account {
        milliseconds request{seconds(15)};      // data and function calls, refresh, logout
        std::size_t reply_cap = 10 * 1024 * 1024; // bytes of any backend reply body
        seconds refresh_margin{60};             // a token this close to expiring is refreshed
        milliseconds code_exchange{seconds(30)}; // the sign-in's code for tokens
        milliseconds browser_wait{seconds(300)}; // the user's time in the browser
        milliseconds accept_poll{150};          // pause between looks for a browser connection
        milliseconds receive_limit{5000};       // one loopback connection's request
        std::size_t request_read = 4096;        // bytes read of that request, in one read
        milliseconds handoff_wait{seconds(20)}; // the listener stays for the website's hand-off
    } account;

    // The setup jobs.
    struct Setup {
        milliseconds cancel_poll{200};     // how often the cancel watcher looks at the flag
        // A tool's sign-in: one polling turn, the least gap between two sign-in probes while
        // the login command runs, how long an ended command waits for a good probe, the limit.
        milliseconds sign_in_poll{200};
        milliseconds sign_in_probe_gap{seconds(3)};
        milliseconds sign_in_grace{600};
        milliseconds sign_in_limit{seconds(300)};
    } setup;

    // Installing the AI tools: the npm runs and the Antigravity download.
    struct Install {
        milliseconds npm_run{seconds(1200)};     // one npm install
        milliseconds npm_progress_gap{250};      // least time between two published file counts
        milliseconds npm_lock_poll{200};         // waiting for another npm run: the cancel is seen this often
        std::size_t manifest_cap = 1024 * 1024;  // bytes of the release feed's reply
        milliseconds download{seconds(1800)};    // the whole archive download
        // A download slower than this for the whole period is given up (a stalled server).
        long low_speed_bytes = 1024;
        seconds low_speed_period{60};
        std::uint64_t download_cap = 512ull * 1024 * 1024; // bytes; exactly this much is allowed
        std::uint64_t progress_step = 1024 * 1024;         // bytes between two progress reports
    } install;

    // The referral notice and the rating prompt.
    struct Nudge {
        milliseconds delay{seconds(45)};   // from the trigger until the conditions are checked
    } nudge;
};

} // namespace qvn
