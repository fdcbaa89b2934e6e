/*
 * Streams a model pull from the local Ollama server's /api/pull and turns each newline-ended JSON
 * line into a throttled progress record. pull_ollama_model claims the Ollama state's busy flag and
 * posts the request. Its sink splits body chunks into lines, keeping an unfinished tail in
 * `pending`, and hands each line to take_line. take_line checks cancel, length and UTF-8, then
 * passes the line to PullProgress. PullProgress parses it with read_pull_event, fails on an error
 * line, and otherwise updates the job from pull_phase, size_text and percent_of at most once per
 * pull_show_gap. Every way out clears the job and both flags, sets trouble only on failure, and
 * rescans providers.
 */
#include "setup/ollama_pull.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "http.h"
#include "ollama.h"
#include "progress_job.h"
#include "provider.h"
#include "text.h"

namespace qvn {

namespace {

using nlohmann::json;

std::string ascii_lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// None when total is 0, so the record carries no percentage. Done is capped at total, so a server
// that overshoots gives 100. The 128-bit product keeps done*100 from overflowing for any 64-bit
// size. Example: 30 of 40 gives 3000 / 40 = 75.
std::optional<std::uint8_t> percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return std::nullopt;
    const auto part = static_cast<unsigned __int128>(std::min(done, total)) * 100 / total;
    return static_cast<std::uint8_t>(part);
}

ProgressJob download_job(std::string target, std::string phase, std::string size, std::optional<std::uint8_t> percent) {
    return ProgressJob{"download", std::move(target), std::move(phase), std::move(size), percent};
}

enum class PullEnd { done, cancelled, failed };

} // namespace

// A done of 0 is written as "0 MB" rather than going through model_size_text, so the start reads
// "0 MB of 1.2 GB".
std::string size_text(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return "";
    return (done == 0 ? std::string("0 MB") : model_size_text(done)) + " of " + model_size_text(total);
}

std::optional<PullEvent> read_pull_event(std::string_view line) {
    // Parsing never throws; malformed text yields a discarded value, which fails the object test
    // below.
    const json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    PullEvent event;
    // Unknown keys are ignored. A known key of the wrong type rejects the whole line instead of
    // counting as absent.
    for (const auto& [key, member] : value.items()) {
        if (key == "status") {
            if (!member.is_string()) return std::nullopt;
            event.status = member.get<std::string>();
        } else if (key == "completed" || key == "total") {
            // Negative or fractional byte counts are not unsigned integers, so such a line is
            // rejected.
            if (!member.is_number_unsigned()) return std::nullopt;
            (key == "completed" ? event.completed : event.total) = member.get<std::uint64_t>();
        } else if (key == "error") {
            // Only text marks an error; a null error is the same as no error key.
            if (member.is_string()) {
                event.error = true;
            } else if (!member.is_null()) {
                return std::nullopt;
            }
        }
    }
    return event;
}

std::string pull_phase(std::string_view status) {
    // Shorter statuses never reach the prefix tests. "success" is exactly 7 bytes and still maps
    // to Done.
    if (status.size() < 7) return "Working…";
    const std::string lower = ascii_lower_copy(status);
    // Must come before the plain "pulling" test, which would also match it.
    if (lower.starts_with("pulling manifest")) return "Starting…";
    if (lower.starts_with("pulling")) return "Downloading…";
    if (lower.starts_with("verifying")) return "Checking…";
    if (lower.starts_with("writing") || lower.starts_with("removing")) return "Finishing…";
    if (lower.starts_with("success")) return "Done";
    return "Working…";
}

std::string pull_target(std::string_view name) {
    // Exact, case-sensitive match against the catalogue; anything else gets the generic label.
    for (const auto& suggested : kSuggestedModels) {
        if (suggested.name == name) return std::string(suggested.label);
    }
    return model_label(name);
}

PullProgress::PullProgress(AppHandle app, std::string target)
    : app_(std::move(app)), target_(std::move(target)),
      // So that the first readable line is always shown.
      last_shown_(app_->clock->now() - std::chrono::seconds(1)) {}

bool PullProgress::line(std::string_view text) {
    const auto event = read_pull_event(text);
    if (!event) return true; // blank, plain text or wrong types: skipped
    if (event->error) return false;
    const MonoTime now = app_->clock->now();
    // The error test runs before the throttle, so an error line is never skipped. Lines inside the
    // gap are dropped, not queued.
    if (now - last_shown_ < app_->limits.ollama.pull_show_gap) return true;
    last_shown_ = now;
    set_ollama_job(ollama_state(app_), download_job(target_, pull_phase(event->status),
                                                    size_text(event->completed, event->total),
                                                    percent_of(event->completed, event->total)));
    emit_ollama_page(app_);
    return true;
}

void pull_ollama_model(const AppHandle& app, const std::string& name) {
    Ollama& ollama = ollama_state(app);
    bool expected = false;
    // Only one Ollama job at a time. A losing call returns without touching cancel, trouble or the
    // job.
    if (!ollama.busy.compare_exchange_strong(expected, true)) return;
    // A cancel left over from an earlier job must not stop this pull at once.
    ollama.cancel.store(false);
    set_ollama_trouble(ollama, std::nullopt);

    const std::string target = pull_target(name);
    set_ollama_job(ollama, download_job(target, "Starting…", "", std::nullopt));
    emit_ollama_page(app);

    std::string body = "{\"model\":";
    // The name is JSON-encoded compactly; invalid UTF-8 is replaced instead of throwing.
    body += json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    body += ",\"stream\":true}";
    auto request = HttpRequest::post(app->endpoints.ollama + "/api/pull", std::move(body));
    request.header("content-type", "application/json");

    const Limits::Ollama& limits = app->limits.ollama;
    PullProgress progress(app, target);
    std::string pending; // the start of a line whose line feed has not come yet
    std::optional<PullEnd> end;
    // Points only at the constexpr failure texts, which live for the whole program.
    std::string_view failure;
    auto fail = [&](std::string_view message) {
        end = PullEnd::failed;
        failure = message;
        return false;
    };

    // One read: a complete line; false ends the pull.
    auto take_line = [&](std::string_view line) {
        // Accepts CRLF line endings.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (ollama.cancel.load()) {
            end = PullEnd::cancelled;
            return false;
        }
        // A line this long is no progress line: the stream counts as broken.
        if (line.size() > limits.pull_line_cap || !is_valid_utf8(line)) return fail(kPullBroken);
        if (!progress.line(line)) return fail(kPullRefused);
        return true;
    };

    auto sink = [&](std::string_view chunk, const HttpProgress&) {
        std::size_t start = 0;
        // A piece that ends a line begun in an earlier chunk is appended to `pending` first.
        // Example: chunks "a\nb" then "c\n" give the lines "a" and "bc".
        for (auto feed = chunk.find('\n'); feed != std::string_view::npos; feed = chunk.find('\n', start)) {
            const auto piece = chunk.substr(start, feed - start);
            start = feed + 1;
            bool go_on;
            if (pending.empty()) {
                go_on = take_line(piece);
            } else {
                pending.append(piece);
                go_on = take_line(pending);
                pending.clear();
            }
            if (!go_on) return false;
        }
        // The text after the last line feed waits for the next chunk or the end of the body.
        pending.append(chunk.substr(start));
        // Nor is a line that grows past the limit before its line feed comes: stop reading it.
        if (pending.size() > limits.pull_line_cap) {
            // A cancel is checked first, so an oversized line during a cancel counts as cancelled,
            // not broken.
            if (ollama.cancel.load()) {
                end = PullEnd::cancelled;
                return false;
            }
            return fail(kPullBroken);
        }
        return true;
    };

    // The sink returning false stops the stream; `end` is already set in that case.
    auto result = init_ollama_agent().stream(request, limits.pull, sink);
    // When `end` is set, the sink decided the outcome and the stream's own result is ignored.
    if (!end) {
        if (result.ok()) {
            // The end of the body; a last line without its line feed is read first.
            if (pending.empty() || take_line(pending)) end = PullEnd::done;
        } else if (ollama.cancel.load()) {
            // A stream error after a cancel is reported as cancelled, not as a failure.
            end = PullEnd::cancelled;
        } else {
            // Without an answer the request itself failed (no server, an error status); with
            // one, the stream broke.
            fail(result.error().answered ? kPullBroken : kPullNoStart);
        }
    }

    // A cancel leaves no trouble text, because the trouble was cleared when the pull began.
    if (end == PullEnd::failed) set_ollama_trouble(ollama, std::string(failure));
    set_ollama_job(ollama, std::nullopt);
    ollama.cancel.store(false);
    // Busy is released last, so a pull that claims it next finds the job cleared and cancel false.
    ollama.busy.store(false);
    rescan_providers(app);
}

} // namespace qvn
