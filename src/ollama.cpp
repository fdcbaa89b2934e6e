/*
 * Talks to a local Ollama server over HTTP and turns what it reports into the settings panel's
 * record and into answers. Status, the progress job and the trouble text each sit in Ollama behind
 * a mutex of their own, so readers get copies. `refresh_ollama_status` probes /api/version, then
 * /api/tags, then /api/show for each model, and replaces the snapshot in one step.
 * `build_ollama_page` reads that snapshot, and `emit_ollama_page` sends it to the shell as JSON.
 * `ask_ollama` posts a non-streaming /api/generate body with the picture in Base64 and wipes the
 * request and reply texts afterwards.
 */
#include "ollama.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "app.h"
#include "platform/process.h"
#include "provider/tool_output.h"
#include "reply.h"
#include "setup/locator.h"
#include "text.h"

namespace qvn {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- state -------------------------------------------------------------------------------------

OllamaSnapshot Ollama::snapshot() const {
    // The copy is taken under the lock, so a reader never sees a snapshot that `replace_status` is
    // halfway through writing.
    std::lock_guard lock(status_mu_);
    return status_;
}

void Ollama::replace_status(OllamaSnapshot snapshot) {
    std::lock_guard lock(status_mu_);
    status_ = std::move(snapshot);
}

std::optional<ProgressJob> Ollama::job() const {
    std::lock_guard lock(job_mu_);
    return job_;
}

void Ollama::set_job(std::optional<ProgressJob> job) {
    std::lock_guard lock(job_mu_);
    job_ = std::move(job);
}

std::optional<std::string> Ollama::trouble() const {
    std::lock_guard lock(trouble_mu_);
    return trouble_;
}

void Ollama::set_trouble(std::optional<std::string> trouble) {
    std::lock_guard lock(trouble_mu_);
    trouble_ = std::move(trouble);
}

Ollama& ollama_state(const AppHandle& app) { return app->ollama; }
OllamaSnapshot ollama_snapshot(const Ollama& ollama) { return ollama.snapshot(); }
void set_ollama_job(Ollama& ollama, std::optional<ProgressJob> job) { ollama.set_job(std::move(job)); }
void set_ollama_trouble(Ollama& ollama, std::optional<std::string> trouble) { ollama.set_trouble(std::move(trouble)); }

// ---- the client ----------------------------------------------------------------------------------

HttpAgent& init_ollama_agent() {
    // The server is on the loopback interface: no proxy may stand between.
    static HttpAgent agent(direct_agent_options());
    // This is a function-local static, built once on the first call; C++ makes that initialisation
    // thread-safe. Every request in this file shares it.
    return agent;
}

namespace {

// The path is appended as given; no separator is added or removed.
std::string address(const App& app, std::string_view path) {
    std::string url = app.endpoints.ollama;
    url += path;
    return url;
}

// Builds a reply that carries only the error, plus the server's text when one is passed; the body
// stays empty.
OllamaReply failed(HttpError error, std::string error_body = {}) {
    OllamaReply reply;
    reply.error = std::move(error);
    reply.error_body = std::move(error_body);
    return reply;
}

} // namespace

// Unlike the POST, an error status is left to the agent's own handling, and bad UTF-8 does not
// fail the call: the body is decoded lossily, within `get_body_cap`.
OllamaReply ollama_get(const App& app, std::string_view path, std::chrono::nanoseconds limit) {
    auto request = HttpRequest::get(address(app, path));
    auto result = init_ollama_agent().fetch(request, TimeLimit(limit), app.limits.ollama.get_body_cap);
    if (!result) return failed(result.error());
    OllamaReply reply;
    reply.body = decode_utf8_lossy(result->body);
    return reply;
}

OllamaReply ollama_post_json(const App& app, std::string_view path, std::string_view json_body,
                             std::chrono::nanoseconds limit) {
    auto request = HttpRequest::post(address(app, path), std::string(json_body));
    request.header("content-type", "application/json");
    // Error statuses are read too: the server says in their body why it refused.
    request.error_status_fails = false;
    auto result = init_ollama_agent().fetch(request, TimeLimit(limit), app.limits.ollama.post_body_cap);
    // The request held the prompt and picture. It is wiped as soon as the fetch ends, whether the
    // fetch succeeded or not.
    wipe_text(request.body);
    if (!result) return failed(result.error());
    // UTF-8 is tested before the status. An error status still wins, but its body is passed on
    // only when it is valid UTF-8.
    const bool utf8 = is_valid_utf8(result->body);
    if (result->status >= 400) {
        HttpError error;
        error.kind = HttpErrorKind::status;
        error.status = result->status;
        error.description = "http status: " + std::to_string(result->status);
        return failed(std::move(error), utf8 ? std::move(result->body) : std::string());
    }
    if (!utf8) {
        HttpError error;
        error.kind = HttpErrorKind::other;
        error.description = "the reply is not valid UTF-8";
        return failed(std::move(error));
    }
    OllamaReply reply;
    reply.body = std::move(result->body);
    return reply;
}

// Any failure gives nullopt: no server, a timeout, unparsable JSON, or a version that is missing
// or not a string. Both the status refresh and the start wait read nullopt as "not answering".
std::optional<std::string> ollama_version(const App& app) {
    auto reply = ollama_get(app, "/api/version", app.limits.ollama.version_probe);
    if (!reply.ok()) return std::nullopt;
    return read_version_reply(*reply.body);
}

// The search order is PATH, then ~/.local/bin, then ollama/bin under the app's local folder. An
// unset or empty HOME skips the second place.
std::optional<std::filesystem::path> find_ollama_exe(const App& app) {
    if (auto found = which_in_path("ollama")) return found;
    if (const char* home = std::getenv("HOME"); home && *home) {
        auto path = std::filesystem::path(home) / ".local/bin/ollama";
        if (is_executable_file(path)) return path;
    }
    if (app.dirs.local) {
        auto path = *app.dirs.local / "ollama/bin/ollama";
        if (is_executable_file(path)) return path;
    }
    return std::nullopt;
}

OllamaStatus refresh_ollama_status(const AppHandle& app) {
    OllamaSnapshot result;
    result.version = ollama_version(*app);
    const bool found = find_ollama_exe(*app).has_value();
    // No version reply with an executable found gives stopped, and with none found gives missing.
    // A version reply gives running whatever the search found.
    if (!result.version) {
        result.status = found ? OllamaStatus::stopped : OllamaStatus::missing;
    } else {
        result.status = OllamaStatus::running;
        auto tags_reply = ollama_get(*app, "/api/tags", app->limits.ollama.tags);
        std::optional<std::vector<OllamaTag>> tags;
        // A failed or malformed tags reply leaves the model list empty while the status stays
        // running.
        if (tags_reply.ok()) tags = read_tags_reply(*tags_reply.body);
        if (tags) {
            for (const auto& tag : *tags) {
                std::string body = "{\"model\":";
                append_json_string(body, tag.name);
                body += '}';
                // Makes one /api/show per model, in sequence. Example: tag "llava:7b" sends
                // {"model":"llava:7b"}. A failed show only marks that model as without vision.
                auto show = ollama_post_json(*app, "/api/show", body, app->limits.ollama.show);
                OllamaModel model;
                model.name = tag.name;
                model.label = model_label(tag.name);
                model.size = model_size_text(tag.size);
                model.vision = show.ok() && show_reply_has_vision(*show.body);
                result.models.push_back(std::move(model));
            }
            sort_models(result.models);
        }
    }
    // The status is read before `result` is moved into the shared state.
    const OllamaStatus status = *result.status;
    ollama_state(app).replace_status(std::move(result));
    return status;
}

// Does nothing when no executable is found. The start's result is discarded; `wait_for_ollama`
// polls separately for the server to answer.
void spawn_ollama_serve(const App& app) {
    auto program = find_ollama_exe(app);
    if (!program) return;
    SpawnSpec spec;
    spec.file = *program;
    spec.argv = {program->string(), "serve"};
    spec.environment = inherited_environment();
    (void)start_detached(spec);
}

// Probes /api/version every `start_poll` until it answers or `start_wait` has passed on the app's
// clock. The deadline is checked before each probe, so a probe begun just before it can still
// succeed.
bool wait_for_ollama(const App& app) {
    const auto deadline = app.clock->now() + app.limits.ollama.start_wait;
    for (;;) {
        if (app.clock->now() > deadline) return false;
        if (ollama_version(app)) return true;
        app.sleeper->sleep_for(app.limits.ollama.start_poll);
    }
}

// ---- readers and texts ---------------------------------------------------------------------------

namespace {

// The first Unicode character upper-cased by the full mapping (which may give several).
std::string upper_first(std::string_view word) {
    // `U8_NEXT` moves `i` past the first code point and sets `c` negative on ill-formed bytes. The
    // root-locale full mapping can lengthen the text, as "ß" becomes "SS"; "llama3" becomes
    // "Llama3".
    if (word.empty()) return {};
    std::int32_t i = 0;
    UChar32 c = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
    U8_NEXT(s, i, static_cast<std::int32_t>(word.size()), c);
    if (c < 0) return std::string(word); // ill-formed bytes stay as they are
    std::string out;
    icu::UnicodeString(c).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    out.append(word.substr(static_cast<std::size_t>(i)));
    return out;
}

// q + r/d rounded to the nearest whole number, ties to even.
unsigned __int128 round_half_even(unsigned __int128 numerator, unsigned __int128 denominator) {
    // Example: 1536/1024 gives q 1 and r 512, an exact tie with q odd, so the result is 2.
    // 2560/1024 gives q 2 and r 512, a tie with q even, so it stays 2.
    unsigned __int128 q = numerator / denominator;
    const unsigned __int128 r = numerator % denominator;
    if (2 * r > denominator || (2 * r == denominator && (q & 1) != 0)) ++q;
    return q;
}

// Digits are built by hand, since `std::to_string` has no overload for `unsigned __int128`.
std::string decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

// The member, or null when absent.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

} // namespace

// Each dash-separated piece gets its first letter upper-cased, and the tag is appended unless it
// is "latest". Example: "llama3.2-vision:11b" gives "Llama3.2 Vision (11b)", and "qwen2" gives
// "Qwen2". An empty piece still adds its space, so "a--b" gives "A  B".
std::string model_label(std::string_view name) {
    const auto colon = name.find(':');
    const std::string_view base = name.substr(0, colon);
    const std::string_view tag = colon == std::string_view::npos ? std::string_view("latest") : name.substr(colon + 1);
    std::string label;
    std::size_t start = 0;
    for (;;) {
        const auto dash = base.find('-', start);
        if (start > 0) label += ' ';
        label += upper_first(base.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (tag != "latest") {
        label += " (";
        label += tag;
        label += ')';
    }
    return label;
}

// The `__int128` keeps `bytes * 10` from overflowing near the top of `uint64`. Examples: 0 gives
// "", 500 rounds to 0 and is raised to "1 KB", and 4,700,000,000 gives 43.77 tenths, rounded to
// 44, shown as "4.4 GB".
std::string model_size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    if (bytes == 0) return "";
    if (bytes < mib) return decimal(std::max<unsigned __int128>(1, round_half_even(bytes, kib))) + " KB";
    if (bytes < gib) return decimal(round_half_even(bytes, mib)) + " MB";
    const auto tenths = round_half_even(static_cast<unsigned __int128>(bytes) * 10, gib);
    return decimal(tenths / 10) + "." + decimal(tenths % 10) + " GB";
}

// With exceptions off, a parse failure yields a discarded value, which is not an object, so bad
// JSON gives nullopt.
std::optional<std::string> read_version_reply(std::string_view body) {
    auto value = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    auto version = value.find("version");
    if (version == value.end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

// Absent or null "models" gives an empty list. The whole reply is rejected by any item that is not
// an object with a string "name", or by a "size" that is not an unsigned number. An item without
// "size" keeps the tag's default.
std::optional<std::vector<OllamaTag>> read_tags_reply(std::string_view body) {
    auto value = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    std::vector<OllamaTag> tags;
    const json* models = member(value, "models");
    if (!models) return tags;
    if (!models->is_array()) return std::nullopt;
    for (const auto& item : *models) {
        if (!item.is_object()) return std::nullopt;
        const json* name = member(item, "name");
        if (!name || !name->is_string()) return std::nullopt;
        OllamaTag tag;
        tag.name = name->get<std::string>();
        if (const json* size = member(item, "size")) {
            if (!size->is_number_unsigned()) return std::nullopt;
            tag.size = size->get<std::uint64_t>();
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

bool show_reply_has_vision(std::string_view body) {
    auto value = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return false;
    // Members that are absent or null count as empty; one of the wrong shape makes the reply
    // unreadable.
    const json* capabilities = member(value, "capabilities");
    const json* model_info = member(value, "model_info");
    const json* details = member(value, "details");
    const json* families = nullptr;
    if (capabilities && !capabilities->is_array()) return false;
    if (model_info && !model_info->is_object()) return false;
    if (details) {
        if (!details->is_object()) return false;
        families = member(*details, "families");
        if (families && !families->is_array()) return false;
    }
    // Any one of three signs is enough: a "vision" capability, a `model_info` key containing
    // ".vision.", or one of the listed families in details.
    if (capabilities) {
        for (const auto& capability : *capabilities) {
            if (capability.is_string() && capability.get_ref<const std::string&>() == "vision") return true;
        }
    }
    if (model_info) {
        for (const auto& item : model_info->items()) {
            if (item.key().find(".vision.") != std::string::npos) return true;
        }
    }
    if (families) {
        for (const auto& family : *families) {
            if (!family.is_string()) continue;
            const auto& text = family.get_ref<const std::string&>();
            if (text == "clip" || text == "llava" || text == "mllama" || text == "qwen2vl") return true;
        }
    }
    return false;
}

// Vision models come first, then the rest by label in byte order. The sort is stable, so equal
// labels keep the tags reply's order.
void sort_models(std::vector<OllamaModel>& models) {
    std::stable_sort(models.begin(), models.end(), [](const OllamaModel& a, const OllamaModel& b) {
        if (a.vision != b.vision) return a.vision;
        return a.label < b.label;
    });
}

// ---- the panel record ----------------------------------------------------------------------------

namespace {

std::string_view base_name(std::string_view name) { return name.substr(0, name.find(':')); }

} // namespace

OllamaPage build_ollama_page(const AppHandle& app) {
    const auto status = ollama_state(app).snapshot();
    const auto chosen = app->state.chosen_variant("ollama");
    OllamaPage page;
    // An empty status means no refresh has finished yet, which the panel shows as asking.
    if (!status.status) {
        page.status = "asking";
        page.status_note = "Looking\u2026";
    } else {
        switch (*status.status) {
        case OllamaStatus::missing:
            page.status = "missing";
            page.status_note = "Not installed";
            break;
        case OllamaStatus::stopped:
            page.status = "stopped";
            page.status_note = "Installed, but not running";
            break;
        case OllamaStatus::running:
            page.status = "running";
            page.status_note = "Running";
            break;
        }
    }
    page.version = status.version;
    for (const auto& model : status.models) {
        page.models.push_back(
            OllamaPageModel{model.name, model.label, model.size, model.vision, chosen && model.name == chosen->slug});
    }
    // Comparing the optional with a value is false while it is empty. `blind` and the suggestions
    // are filled only for a running server, and a suggestion is dropped when any installed model
    // has the same name before the colon.
    if (status.status == OllamaStatus::running) {
        page.blind = std::none_of(status.models.begin(), status.models.end(),
                                  [](const OllamaModel& model) { return model.vision; });
        for (const auto& suggestion : kSuggestedModels) {
            const bool installed = std::any_of(status.models.begin(), status.models.end(), [&](const OllamaModel& m) {
                return base_name(m.name) == suggestion.name;
            });
            if (!installed) page.suggestions.push_back(suggestion);
        }
    }
    page.job = ollama_state(app).job();
    page.trouble = ollama_state(app).trouble();
    // `can_install` and `can_start` are not set here and keep their defaults.
    page.can_fallback = chosen.has_value();
    page.fallback = app->state.ollama_fallback_on();
    return page;
}

// Keys keep insertion order; an absent version or trouble becomes JSON null.
ordered_json ollama_page_value(const OllamaPage& page) {
    ordered_json out = ordered_json::object();
    out["status"] = page.status;
    out["statusNote"] = page.status_note;
    out["version"] = page.version ? ordered_json(*page.version) : ordered_json(nullptr);
    ordered_json models = ordered_json::array();
    for (const auto& model : page.models) {
        ordered_json entry = ordered_json::object();
        entry["name"] = model.name;
        entry["label"] = model.label;
        entry["size"] = model.size;
        entry["vision"] = model.vision;
        entry["selected"] = model.selected;
        models.push_back(std::move(entry));
    }
    out["models"] = std::move(models);
    ordered_json suggestions = ordered_json::array();
    for (const auto& suggestion : page.suggestions) {
        ordered_json entry = ordered_json::object();
        entry["name"] = suggestion.name;
        entry["label"] = suggestion.label;
        entry["note"] = suggestion.note;
        entry["size"] = suggestion.size;
        suggestions.push_back(std::move(entry));
    }
    out["suggestions"] = std::move(suggestions);
    out["job"] = job_json(page.job);
    out["trouble"] = page.trouble ? ordered_json(*page.trouble) : ordered_json(nullptr);
    out["blind"] = page.blind;
    out["canInstall"] = page.can_install;
    out["canStart"] = page.can_start;
    out["canFallback"] = page.can_fallback;
    out["fallback"] = page.fallback;
    return out;
}

std::string ollama_page_json(const OllamaPage& page) { return compact_json_text(ollama_page_value(page)); }

void emit_ollama_page(const AppHandle& app) {
    if (!app->shell) return;
    app->shell->emit("qvn://ollama", ollama_page_value(build_ollama_page(app)));
}

// ---- the answer ------------------------------------------------------------------------------------

namespace {

// Standard Base64 with "=" padding and no line breaks.
std::string base64(std::span<const std::uint8_t> bytes) {
    // Sized to 4·⌈n/3⌉, which is what `EVP_EncodeBlock` returns. Example: 5 bytes gives 8
    // characters. Empty input skips the call and stays empty.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (!bytes.empty()) {
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace

// Example: a 1000-byte PNG, a 50-byte prompt and a 10-byte model give 1336 + 360 + 96 = 1792.
std::size_t generate_body_room(std::size_t png_size, std::size_t prompt_size, std::size_t model_size) {
    // Base64 of the picture, the worst escaping of the texts (a control character becomes six
    // bytes), and the fixed members.
    return 4 * ((png_size + 2) / 3) + 6 * (prompt_size + model_size) + 96;
}

std::string generate_body(std::span<const std::uint8_t> png, std::string_view prompt, std::string_view model) {
    std::string picture = base64(png);
    std::string body;
    // Room for the worst case, so the buffer never moves and leaves an unwiped copy behind.
    body.reserve(generate_body_room(png.size(), prompt.size(), model.size()));
    body += "{\"images\":[\"";
    body += picture;
    body += "\"],\"model\":";
    append_json_string(body, model);
    body += ",\"options\":{\"temperature\":0},\"prompt\":";
    append_json_string(body, prompt);
    body += ",\"stream\":false}";
    // The picture text is no longer needed once it is copied into `body`, so it is wiped.
    wipe_text(picture);
    return body;
}

// A "response" that is null or not a string fails. A string "error" is classified even when a
// response is present. A response that is blank after trimming also fails.
AnswerOutcome read_generate_reply(std::string_view body) {
    auto value = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return AnswerError::SomethingWentWrong;
    std::string response;
    if (auto it = value.find("response"); it != value.end()) {
        if (!it->is_string()) return AnswerError::SomethingWentWrong; // null included
        response = it->get<std::string>();
    }
    if (const json* error = member(value, "error")) {
        if (!error->is_string()) return AnswerError::SomethingWentWrong;
        return classify_ai_error(error->get_ref<const std::string&>());
    }
    if (trim_white_space(response).empty()) return AnswerError::SomethingWentWrong;
    return response;
}

// Transport failures read as a server that is not running, and a timeout as TookTooLong. Any other
// kind is classified from its description.
AnswerError generate_failure_kind(const OllamaReply& reply) {
    switch (reply.error.kind) {
    case HttpErrorKind::io:
    case HttpErrorKind::unknown_host:
    case HttpErrorKind::connection_failed: return AnswerError::OllamaNotRunning;
    case HttpErrorKind::timed_out: return AnswerError::TookTooLong;
    case HttpErrorKind::status: {
        // The server names the trouble in its body ("model requires more system memory ..."),
        // which says more than the bare status.
        auto value = json::parse(reply.error_body, nullptr, /*allow_exceptions=*/false);
        if (value.is_object()) {
            if (const json* error = member(value, "error"); error && error->is_string())
                return classify_ai_error(error->get_ref<const std::string&>());
        }
        return classify_ai_error("http status: " + std::to_string(reply.error.status));
    }
    default: return classify_ai_error(reply.error.description);
    }
}

AnswerOutcome ask_ollama(const AppHandle& app, std::span<const std::uint8_t> png, std::string_view prompt,
                         std::optional<std::string_view> model) {
    // Without a model the server is not contacted at all.
    if (!model) return AnswerError::NoAiConnected;
    std::string body = generate_body(png, prompt, *model);
    auto reply = ollama_post_json(*app, "/api/generate", body, app->limits.ollama.generate);
    wipe_text(body);
    if (!reply.ok()) return generate_failure_kind(reply);
    auto outcome = read_generate_reply(*reply.body);
    // The reply text is wiped once parsed; `outcome` keeps its own string.
    wipe_text(*reply.body);
    return outcome;
}

} // namespace qvn
