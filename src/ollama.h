#pragma once
// The program's side of the local Ollama server: the `Ollama` state that the pages, the scan,
// the answer and the setup share; an HTTP client of its own (loopback, no proxy); the status
// check with the installed models and which of them can see pictures; finding and starting the
// server program and waiting for it; the panel record of the offline-answers section; and the
// answer request itself (`/api/generate`).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer_worker.h"
#include "http.h"
#include "progress_job.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

enum class OllamaStatus : std::uint8_t {
    missing = 0, // the server does not answer and its program cannot be found
    stopped = 1, // the server does not answer, its program is found
    running = 2, // the server answers /api/version
};

// One installed model.
struct OllamaModel {
    std::string name;  // as the server lists it, tag included ("llama3.2-vision:latest")
    std::string label; // model_label of the name
    std::string size;  // for people, possibly empty
    bool vision = false;
    bool operator==(const OllamaModel&) const = default;
};

// The result of the last status check; the three are always replaced together.
struct OllamaSnapshot {
    std::vector<OllamaModel> models;      // display order
    std::optional<std::string> version;
    std::optional<OllamaStatus> status;   // none: not asked yet
};

// Managed state object for the whole run. Each member has its own lock, held only while it is
// copied or replaced, never during a request; the flags are atomic.
class Ollama {
public:
    OllamaSnapshot snapshot() const;
    void replace_status(OllamaSnapshot snapshot);
    std::optional<ProgressJob> job() const;
    void set_job(std::optional<ProgressJob> job);
    std::optional<std::string> trouble() const;
    void set_trouble(std::optional<std::string> trouble);

    // A download, install or start holds the object (claimed false -> true): one at a time.
    std::atomic<bool> busy{false};
    // Raised by the page to stop the running download or install.
    std::atomic<bool> cancel{false};

private:
    mutable std::mutex status_mu_;
    OllamaSnapshot status_;
    mutable std::mutex job_mu_;
    std::optional<ProgressJob> job_;
    mutable std::mutex trouble_mu_;
    std::optional<std::string> trouble_;
};

Ollama& ollama_state(const AppHandle& app);
OllamaSnapshot ollama_snapshot(const Ollama& ollama);
void set_ollama_job(Ollama& ollama, std::optional<ProgressJob> job);
void set_ollama_trouble(Ollama& ollama, std::optional<std::string> trouble);

// ---- the client ----------------------------------------------------------------------------

// The agent for the local server: the HTTP client's defaults, user agent "QVN", no proxy at
// all. Built once, on the first request, then shared by every thread.
HttpAgent& init_ollama_agent();

// A reply of the server, or why there is none.
struct OllamaReply {
    std::optional<std::string> body; // the reply body, on success
    HttpError error;                 // the failure, when there is no body
    // The body of a reply with an error status (400 and above) when it could be read; empty
    // otherwise. The server explains its refusals there.
    std::string error_body;
    bool ok() const { return body.has_value(); }
};

// GET of the base address and the path, within the time limit; the body is at most
// limits.ollama.get_body_cap bytes, invalid UTF-8 replaced by U+FFFD. A status of 400 or more
// is a failure.
OllamaReply ollama_get(const App& app, std::string_view path, std::chrono::nanoseconds limit);

// POST of the JSON text (content-type application/json) within the time limit; the body is at
// most limits.ollama.post_body_cap bytes and must be valid UTF-8. A status of 400 or more is a
// failure (its readable body kept in error_body).
OllamaReply ollama_post_json(const App& app, std::string_view path, std::string_view json_body,
                             std::chrono::nanoseconds limit);

// The server's version, or none when it does not answer within limits.ollama.version_probe.
std::optional<std::string> ollama_version(const App& app);

// The server program: `ollama` on the PATH, else ~/.local/bin/ollama, else the copy that the
// setup installs under <local>/ollama/bin/ollama; only an executable regular file counts.
std::optional<std::filesystem::path> find_ollama_exe(const App& app);

// Asks the server for its version, its models and which of them can see pictures; stores the
// result in the Ollama state and returns the status.
OllamaStatus refresh_ollama_status(const AppHandle& app);

// Starts the server program with "serve", detached (its own session, standard streams on
// /dev/null, nothing kept of it): it keeps running after this program ends. Nothing happens
// when the program is not found; a failed start is ignored (the wait that follows fails).
void spawn_ollama_serve(const App& app);

// True when the server answered within limits.ollama.start_wait, asking every
// limits.ollama.start_poll.
bool wait_for_ollama(const App& app);

// ---- readers and texts (pure) ----------------------------------------------------------------

// The display label: the words of the name's base (before the first ':') between '-' with their
// first character upper-cased (full Unicode mapping), joined by blanks, and " (tag)" unless the
// tag is "latest" (also when there is no tag). "llama3.2-vision:11b" -> "Llama3.2 Vision (11b)".
std::string model_label(std::string_view name);

// The size for people: "" for 0, whole KB (at least 1) below 1 MiB, whole MB below 1 GiB, GB
// with one decimal above; powers of 1024, rounded to the nearest shown value, ties to even.
std::string model_size_text(std::uint64_t bytes);

// `/api/version`: the `version` text, or none when the body is not such a reply.
std::optional<std::string> read_version_reply(std::string_view body);

struct OllamaTag {
    std::string name;
    std::uint64_t size = 0;
};
// `/api/tags`: the listed models, or none when the body cannot be read.
std::optional<std::vector<OllamaTag>> read_tags_reply(std::string_view body);

// `/api/show`: whether the model can see pictures ("vision" among its capabilities, a
// model_info member named with ".vision.", or the family clip, llava, mllama or qwen2vl).
// False when the body cannot be read.
bool show_reply_has_vision(std::string_view body);

// Models that can see pictures first, then the others; each group by label, byte by byte;
// equals keep their order.
void sort_models(std::vector<OllamaModel>& models);

// ---- the panel record --------------------------------------------------------------------------

struct SuggestedModel {
    std::string_view name;
    std::string_view label;
    std::string_view note;
    std::string_view size;
};

inline constexpr std::array<SuggestedModel, 2> kSuggestedModels{{
    {"moondream", "Moondream", "Smallest and fastest. Could not read a quiz page in testing.", "~1.7 GB"},
    {"llama3.2-vision", "Llama 3.2 Vision",
     "Much bigger, and far better at reading text. Needs a strong computer.", "~7.8 GB"},
}};

struct OllamaPageModel {
    std::string name;
    std::string label;
    std::string size;
    bool vision = false;
    bool selected = false;
};

struct OllamaPage {
    std::string status;      // "asking", "missing", "stopped", "running"
    std::string status_note;
    std::optional<std::string> version;
    std::vector<OllamaPageModel> models;
    std::vector<SuggestedModel> suggestions;
    std::optional<ProgressJob> job;
    std::optional<std::string> trouble;
    bool blind = false;
    bool can_install = true;
    bool can_start = true;
    bool can_fallback = false;
    bool fallback = false;
};

OllamaPage build_ollama_page(const AppHandle& app);
nlohmann::ordered_json ollama_page_value(const OllamaPage& page);
std::string ollama_page_json(const OllamaPage& page);
// Builds the page and emits it as "qvn://ollama" to every window; a failed emit is ignored.
void emit_ollama_page(const AppHandle& app);

// ---- the answer ----------------------------------------------------------------------------------

// The `/api/generate` body: {"images":[base64],"model":..,"options":{"temperature":0},
// "prompt":..,"stream":false}, compact. The caller wipes it after use.
std::string generate_body(std::span<const std::uint8_t> png, std::string_view prompt, std::string_view model);
// The bytes `generate_body` reserves: enough for any prompt and model, however they escape.
std::size_t generate_body_room(std::size_t png_size, std::size_t prompt_size, std::size_t model_size);

// The outcome of a `/api/generate` reply body: its `error` classified, a blank `response` kind
// 17, else the response unchanged; an unreadable body kind 17.
AnswerOutcome read_generate_reply(std::string_view body);

// The outcome of a failed `/api/generate` request: no connection kind 10, the time limit kind
// 12; a refusal by status is classified by the `error` text of its body when it has one, else
// by "http status: N"; anything else by the failure's description.
AnswerError generate_failure_kind(const OllamaReply& reply);

// Asks the local model about the picture. No model: kind 4 at once, no request.
AnswerOutcome ask_ollama(const AppHandle& app, std::span<const std::uint8_t> png, std::string_view prompt,
                         std::optional<std::string_view> model);

} // namespace qvn
