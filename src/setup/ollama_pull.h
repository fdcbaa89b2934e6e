#pragma once
// Downloading a model into the local Ollama server: `/api/pull` streamed line by line into the
// Ollama state's progress record (kind "download"), shown at most every
// limits.ollama.pull_show_gap, cancellable, with its failure as the state's trouble text. Also
// the size text of a download ("12 MB of 40 MB"), which the server installer uses too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"

namespace qvn {

// The worker body of `download_ollama_model`; the name is used exactly as the page sent it.
// Does nothing at all while another Ollama job holds the state. Ends with a provider rescan.
void pull_ollama_model(const AppHandle& app, const std::string& name);

// "" when total is 0; else "<done> of <total>", each part in whole KB (at least 1) below 1 MiB,
// whole MB below 1 GiB, else GB with one decimal (powers of 1024, ties to even); a done of 0 is
// "0 MB".
std::string size_text(std::uint64_t done, std::uint64_t total);

// One line of the pull stream. Absent keys: empty status, 0 bytes, no error.
struct PullEvent {
    std::string status;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    bool error = false; // an `error` key holding text (the empty text too)
};

// A line as a PullEvent: a JSON object whose `status` is text, `completed` and `total` unsigned
// integers and `error` text or null when present; none for anything else.
std::optional<PullEvent> read_pull_event(std::string_view line);

// The phase shown for a status (lower-cased first): shorter than 7 bytes "Working…"; "pulling
// manifest…" "Starting…"; "pulling…" "Downloading…"; "verifying…" "Checking…"; "writing…" or
// "removing…" "Finishing…"; "success…" "Done"; else "Working…".
std::string pull_phase(std::string_view status);

// The record's target: the catalogue label of a suggested model's exact name, else model_label.
std::string pull_target(std::string_view name);

// The progress of one pull, line by line, on the application's clock: the error test, then the
// throttle, then the record and the page. Used by pull_ollama_model; tests drive it directly.
class PullProgress {
public:
    PullProgress(AppHandle app, std::string target);
    // False when the line carries an error: the pull has failed.
    bool line(std::string_view text);

private:
    AppHandle app_;
    std::string target_;
    MonoTime last_shown_;
};

inline constexpr std::string_view kPullNoStart = "The download would not start. Check your internet connection.";
inline constexpr std::string_view kPullBroken = "The download stopped part way. Try again.";
inline constexpr std::string_view kPullRefused = "That download could not be finished. Try another one.";

} // namespace qvn
