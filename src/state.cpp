/*
 * Loads and saves the program's state: AppState's accessors, the strict settings.json reader and
 * the fixed-order writer. Each accessor locks `mu_` once, except the last-answer instant, which
 * uses `instant_mu_`, and the busy and nudge flags, which are atomics. `load_settings` parses the
 * file with `parse_settings`, which calls `read_key` for each key, and copies every present value
 * into AppState, or marks the file for keeping as `settings.json.bad` when it is refused.
 * `save_settings` collects the values back from AppState into a `Settings`, turns them into text
 * with `settings_text` and writes the file under `save_mu_`, first keeping a refused file when one
 * is pending.
 */
#include "state.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app.h"
#include "json_util.h"
#include "platform/app_dirs.h"
#include "platform/files.h"
#include "text.h"

namespace qvn {

// ---- AppState ----------------------------------------------------------------------------------

std::vector<ConnectedAi> AppState::connected_ais() const {
    std::lock_guard lock(mu_);
    return connected_;
}

void AppState::replace_connected_ais(std::vector<ConnectedAi> list) {
    std::lock_guard lock(mu_);
    // Whether the current selection survives the new list; stays false when nothing is selected,
    // so the fallback below runs.
    bool keep = false;
    if (selected_) {
        for (const auto& ai : list) keep = keep || ai.id == *selected_;
    }
    if (!keep) {
        // Example: selected "gemini", new list [claude, chatgpt] gives "claude"; an empty list
        // clears the selection. `preferred_` is left untouched here.
        selected_ = list.empty() ? std::nullopt : std::optional<std::string>(list.front().id);
    }
    connected_ = std::move(list);
}

std::optional<ConnectedAi> AppState::selected_ai_label() const {
    std::lock_guard lock(mu_);
    if (!selected_) return std::nullopt;
    // Looks the id up in the current list, so a selected id that is no longer connected gives none
    // rather than a stale label.
    for (const auto& ai : connected_) {
        if (ai.id == *selected_) return ai;
    }
    return std::nullopt;
}

std::optional<ConnectedAi> AppState::select_ready_model(std::string_view id) {
    std::lock_guard lock(mu_);
    // Only an id present in `connected_` is accepted; the loop returns at the first match.
    for (const auto& ai : connected_) {
        if (ai.id == id) {
            selected_ = ai.id;
            preferred_ = ai.id;
            return ai;
        }
    }
    return std::nullopt;
}

std::optional<ConnectedAi> AppState::select_next_ai() {
    std::lock_guard lock(mu_);
    if (connected_.empty()) return std::nullopt;
    // Index 0 is the fallback both when nothing is selected and when the selected id is not found
    // in the list.
    std::size_t next = 0;
    if (selected_) {
        for (std::size_t i = 0; i < connected_.size(); ++i) {
            if (connected_[i].id == *selected_) {
                // Example: [claude, chatgpt, ollama] with ollama selected: i = 2, (2 + 1) % 3 = 0,
                // so claude comes next.
                next = (i + 1) % connected_.size();
                break;
            }
        }
    }
    selected_ = connected_[next].id;
    // The switch also changes the preferred AI, which `save_settings` writes as "model".
    preferred_ = connected_[next].id;
    return connected_[next];
}

std::optional<std::string> AppState::preferred_ai() const {
    std::lock_guard lock(mu_);
    return preferred_;
}

void AppState::store_preferred_ai(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    preferred_ = std::move(id);
}

std::optional<std::string> AppState::tray_answer() const {
    std::lock_guard lock(mu_);
    return tray_answer_;
}

void AppState::store_tray_answer(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    tray_answer_ = std::move(text);
}

std::optional<std::string> AppState::last_answer_text() const {
    std::lock_guard lock(mu_);
    return last_answer_;
}

void AppState::store_last_answer(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    last_answer_ = std::move(text);
}

std::uint64_t AppState::answers_delivered() const {
    std::lock_guard lock(mu_);
    return answers_delivered_;
}

void AppState::store_answers_delivered(std::uint64_t count) {
    std::lock_guard lock(mu_);
    answers_delivered_ = count;
}

std::uint64_t AppState::count_answer_delivered() {
    std::lock_guard lock(mu_);
    // Saturates at the largest uint64 instead of wrapping to zero.
    if (answers_delivered_ < std::numeric_limits<std::uint64_t>::max()) ++answers_delivered_;
    return answers_delivered_;
}

std::optional<std::chrono::nanoseconds> AppState::time_since_last_answer(const Clock& clock) const {
    // The clock is read before the lock is taken, so `instant_mu_` is held only for the
    // comparison.
    const MonoTime now = clock.now();
    std::lock_guard lock(instant_mu_);
    if (!last_answer_at_) return std::nullopt;
    // A stored instant later than `now` gives zero instead of a negative duration.
    if (now < *last_answer_at_) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_answer_at_);
}

void AppState::mark_answer_shown(const Clock& clock) {
    const MonoTime now = clock.now();
    std::lock_guard lock(instant_mu_);
    last_answer_at_ = now;
}

std::optional<StoredChoice> AppState::chosen_variant(std::string_view ai_id) const {
    std::lock_guard lock(mu_);
    const auto it = variants_.find(std::string(ai_id));
    if (it == variants_.end()) return std::nullopt;
    return it->second;
}

void AppState::store_chosen_variant(const std::string& ai_id, StoredChoice choice) {
    std::lock_guard lock(mu_);
    variants_[ai_id] = std::move(choice);
}

void AppState::forget_chosen_variant(const std::string& ai_id) {
    std::lock_guard lock(mu_);
    variants_.erase(ai_id);
}

VariantMap AppState::variants() const {
    std::lock_guard lock(mu_);
    return variants_;
}

void AppState::store_variants(VariantMap variants) {
    std::lock_guard lock(mu_);
    variants_ = std::move(variants);
}

AnswerMode AppState::current_answer_mode() const {
    std::lock_guard lock(mu_);
    return answer_mode_;
}

void AppState::store_answer_mode(AnswerMode mode) {
    std::lock_guard lock(mu_);
    answer_mode_ = mode;
}

Bindings AppState::hotkey_bindings() const {
    std::lock_guard lock(mu_);
    return bindings_;
}

void AppState::store_hotkey_bindings(const Bindings& bindings) {
    std::lock_guard lock(mu_);
    bindings_ = bindings;
}

HotkeyFlags AppState::hotkeys_registered() const {
    std::lock_guard lock(mu_);
    return registered_;
}

void AppState::store_hotkeys_registered(HotkeyFlags flags) {
    std::lock_guard lock(mu_);
    registered_ = flags;
}

bool AppState::auto_update_on() const {
    std::lock_guard lock(mu_);
    return auto_update_;
}

void AppState::store_auto_update(bool on) {
    std::lock_guard lock(mu_);
    auto_update_ = on;
}

bool AppState::ollama_fallback_on() const {
    std::lock_guard lock(mu_);
    return ollama_fallback_;
}

void AppState::store_ollama_fallback(bool on) {
    std::lock_guard lock(mu_);
    ollama_fallback_ = on;
}

bool AppState::start_at_login_on() const {
    std::lock_guard lock(mu_);
    return start_at_login_;
}

void AppState::store_start_at_login(bool on) {
    std::lock_guard lock(mu_);
    start_at_login_ = on;
}

bool AppState::is_setup_done() const {
    std::lock_guard lock(mu_);
    return setup_done_;
}

void AppState::store_setup_done(bool done) {
    std::lock_guard lock(mu_);
    setup_done_ = done;
}

bool AppState::slow_ai_mentioned() const {
    std::lock_guard lock(mu_);
    return slow_ai_mentioned_;
}

void AppState::store_slow_ai_mentioned(bool mentioned) {
    std::lock_guard lock(mu_);
    slow_ai_mentioned_ = mentioned;
}

bool AppState::mark_slow_ai_mentioned() {
    std::lock_guard lock(mu_);
    // Returns the old value, so only the first caller sees false and shows the hint; later callers
    // see true.
    return std::exchange(slow_ai_mentioned_, true);
}

std::uint64_t AppState::first_run_at() const {
    std::lock_guard lock(mu_);
    return first_run_at_;
}

void AppState::store_first_run_at(std::uint64_t unix_seconds) {
    std::lock_guard lock(mu_);
    first_run_at_ = unix_seconds;
}

std::uint64_t AppState::last_feedback_prompt() const {
    std::lock_guard lock(mu_);
    return last_feedback_prompt_;
}

void AppState::set_last_feedback_prompt(std::uint64_t unix_seconds) {
    std::lock_guard lock(mu_);
    last_feedback_prompt_ = unix_seconds;
}

std::uint64_t AppState::last_feedback_rating() const {
    std::lock_guard lock(mu_);
    return last_feedback_rating_;
}

void AppState::store_last_feedback_rating(std::uint64_t unix_seconds) {
    std::lock_guard lock(mu_);
    last_feedback_rating_ = unix_seconds;
}

PitchedMap AppState::pitched_times() const {
    std::lock_guard lock(mu_);
    return pitched_;
}

void AppState::store_pitched_times(PitchedMap pitched) {
    std::lock_guard lock(mu_);
    pitched_ = std::move(pitched);
}

bool AppState::try_begin_answer() {
    bool expected = false;
    // Succeeds only for the caller that flips false to true; a second answer hotkey press while
    // one runs gets false.
    return answer_busy.compare_exchange_strong(expected, true);
}

// Clears the flag unconditionally, whether or not it was set.
void AppState::end_answer() { answer_busy.exchange(false); }

bool AppState::try_claim_nudge() {
    bool expected = false;
    // Same compare-and-swap as `try_begin_answer`, but nothing clears it, so it succeeds at most
    // once per run.
    return nudged_this_run.compare_exchange_strong(expected, true);
}

// ---- reading settings.json --------------------------------------------------------------------

namespace {

using nlohmann::json;

std::optional<std::uint64_t> read_unsigned(const json& value) {
    // Only non-negative integers pass: 5 is read, while -5 and 5.0 give none and so refuse the
    // file.
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<bool> read_bool(const json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<Bindings> read_bindings(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto answer = value.find("answer");
    const auto switch_model = value.find("switchModel");
    // Both combos are required; an object holding only one of them refuses the whole "hotkeys"
    // value.
    if (answer == value.end() || switch_model == value.end()) return std::nullopt;
    const auto answer_combo = read_combo_input(*answer);
    const auto switch_combo = read_combo_input(*switch_model);
    // `read_combo_input` reports success through `ok()`; `combo` is dereferenced only after both
    // checks pass.
    if (!answer_combo.ok() || !switch_combo.ok()) return std::nullopt;
    return Bindings{*answer_combo.combo, *switch_combo.combo};
}

// A chosen model: {"slug", "label"} (both required texts) or a plain text used as both.
std::optional<StoredChoice> read_stored_choice(const json& value) {
    // Plain-text form: "x" becomes slug "x" and label "x".
    if (value.is_string()) {
        const auto& slug = value.get_ref<const std::string&>();
        return StoredChoice{slug, slug};
    }
    if (!value.is_object()) return std::nullopt;
    const auto slug = value.find("slug");
    const auto label = value.find("label");
    // Both keys must exist and be strings; extra keys in the object are ignored.
    if (slug == value.end() || label == value.end() || !slug->is_string() || !label->is_string()) {
        return std::nullopt;
    }
    return StoredChoice{slug->get<std::string>(), label->get<std::string>()};
}

std::optional<VariantMap> read_variants(const json& value) {
    if (!value.is_object()) return std::nullopt;
    VariantMap out;
    for (const auto& [id, choice] : value.items()) {
        auto read = read_stored_choice(choice);
        // One unreadable entry refuses the whole map, and with it the file.
        if (!read) return std::nullopt;
        out.emplace(id, std::move(*read));
    }
    return out;
}

std::optional<PitchedMap> read_pitched(const json& value) {
    if (!value.is_object()) return std::nullopt;
    PitchedMap out;
    for (const auto& [kind, at] : value.items()) {
        auto read = read_unsigned(at);
        // Same all-or-nothing rule as the variants: one value that is not an unsigned integer
        // refuses the map.
        if (!read) return std::nullopt;
        out.emplace(kind, *read);
    }
    return out;
}

// Reads one key into its field; false when the value makes the file invalid. Unknown keys are
// accepted and left alone.
bool read_key(Settings& s, const std::string& key, const json& value) {
    // Stores the reader's result in the field and reports whether it held a value, so a failed
    // read both leaves the field empty and refuses the file.
    auto take = [](auto& field, auto read) {
        field = std::move(read);
        return field.has_value();
    };
    if (key == "answerMode") {
        if (!value.is_string()) return false;
        // A string that `answer_mode_from_id` does not recognise yields none, which refuses the
        // file.
        return take(s.answer_mode, answer_mode_from_id(value.get_ref<const std::string&>()));
    }
    if (key == "hotkeys") return take(s.hotkeys, read_bindings(value));
    if (key == "model") {
        if (!value.is_string()) return false;
        // Any string is accepted as the model; it is not checked against the provider ids here.
        s.model = value.get<std::string>();
        return true;
    }
    if (key == "variants") return take(s.variants, read_variants(value));
    if (key == "autoUpdate") return take(s.auto_update, read_bool(value));
    if (key == "ollamaFallback") return take(s.ollama_fallback, read_bool(value));
    if (key == "startAtLogin") return take(s.start_at_login, read_bool(value));
    if (key == "updateCheckedAt") return take(s.update_checked_at, read_unsigned(value));
    if (key == "setupDone") return take(s.setup_done, read_bool(value));
    if (key == "slowAiMentioned") return take(s.slow_ai_mentioned, read_bool(value));
    if (key == "answersDelivered") return take(s.answers_delivered, read_unsigned(value));
    if (key == "firstRunAt") return take(s.first_run_at, read_unsigned(value));
    if (key == "lastFeedbackPrompt") return take(s.last_feedback_prompt, read_unsigned(value));
    if (key == "lastFeedbackRating") return take(s.last_feedback_rating, read_unsigned(value));
    if (key == "pitched") return take(s.pitched, read_pitched(value));
    // Unknown keys are neither stored nor rejected.
    return true;
}

} // namespace

std::optional<Settings> parse_settings(std::string_view bytes) {
    // Validity is checked on the raw bytes, before the byte-order mark is removed.
    if (!is_valid_utf8(bytes)) return std::nullopt;
    // The mark is three bytes, so `size() > 2` guarantees there are enough bytes to remove.
    if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    const auto doc = parse_json_strict(bytes);
    // Bytes that fail to parse, and any top-level value that is not an object (an array, a
    // number), both give none.
    if (!doc || !doc->is_object()) return std::nullopt;
    Settings settings;
    for (const auto& [key, value] : doc->items()) {
        // Null counts as absent, so `"model": null`, which `settings_text` itself writes, reads
        // back as an empty field.
        if (value.is_null()) continue;
        if (!read_key(settings, key, value)) return std::nullopt;
    }
    return settings;
}

// ---- writing settings.json --------------------------------------------------------------------

std::string settings_text(const Settings& s) {
    using nlohmann::ordered_json;
    // Missing bindings are written as the defaults, so the file always holds both combos.
    const auto bindings = s.hotkeys.value_or(default_bindings());

    ordered_json hotkeys = ordered_json::object();
    hotkeys["answer"] = combo_input_json(bindings.answer);
    hotkeys["switchModel"] = combo_input_json(bindings.switch_model);

    ordered_json variants = ordered_json::object();
    // VariantMap iterates in key order, so variants appear sorted by id.
    for (const auto& [id, choice] : s.variants.value_or(VariantMap{})) {
        ordered_json entry = ordered_json::object();
        entry["slug"] = choice.slug;
        entry["label"] = choice.label;
        variants[id] = std::move(entry);
    }

    ordered_json pitched = ordered_json::object();
    for (const auto& [kind, at] : s.pitched.value_or(PitchedMap{})) pitched[kind] = at;

    ordered_json out = ordered_json::object();
    // Each `value_or` default here matches the initial value of the corresponding AppState field.
    out["answerMode"] = std::string(answer_mode_id(s.answer_mode.value_or(AnswerMode::LetterOnly)));
    out["hotkeys"] = std::move(hotkeys);
    // An empty model or update time is written as null rather than omitted, keeping the key order
    // fixed.
    out["model"] = s.model ? ordered_json(*s.model) : ordered_json(nullptr);
    out["variants"] = std::move(variants);
    out["autoUpdate"] = s.auto_update.value_or(true);
    out["ollamaFallback"] = s.ollama_fallback.value_or(true);
    out["startAtLogin"] = s.start_at_login.value_or(true);
    out["updateCheckedAt"] = s.update_checked_at ? ordered_json(*s.update_checked_at) : ordered_json(nullptr);
    out["setupDone"] = s.setup_done.value_or(false);
    out["slowAiMentioned"] = s.slow_ai_mentioned.value_or(false);
    out["answersDelivered"] = s.answers_delivered.value_or(0);
    out["firstRunAt"] = s.first_run_at.value_or(0);
    out["lastFeedbackPrompt"] = s.last_feedback_prompt.value_or(0);
    out["lastFeedbackRating"] = s.last_feedback_rating.value_or(0);
    out["pitched"] = std::move(pitched);
    // Texts that are not valid UTF-8 are written with U+FFFD rather than failing the save.
    return out.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<std::filesystem::path> settings_path(const AppHandle& app) {
    // Gives none when `roaming_file` does, which `load_settings` reports as NoPath.
    return app->dirs.roaming_file(kSettingsFileName);
}

SettingsLoad load_settings(const AppHandle& app) {
    const auto path = settings_path(app);
    // Without a path nothing is read, and `save_settings` returns false for the same reason.
    if (!path) return SettingsLoad::NoPath;
    const auto bytes = read_file_bytes(*path);
    // An unreadable file is treated the same as an absent one: AppState keeps its defaults.
    if (!bytes) return SettingsLoad::Missing;
    const auto settings = parse_settings(*bytes);
    AppState& state = app->state;
    // A refused file applies nothing; every value keeps its default.
    if (!settings) {
        std::lock_guard saving(state.save_mu_);
        // Set under `save_mu_`, the lock `save_settings` holds while it reads this flag.
        state.keep_rejected_copy_ = true;
        return SettingsLoad::Rejected;
    }
    const Settings& s = *settings;
    // Only keys present in the file overwrite AppState; an absent key leaves the in-memory default
    // in place.
    if (s.answer_mode) state.store_answer_mode(*s.answer_mode);
    if (s.hotkeys) state.store_hotkey_bindings(*s.hotkeys);
    // The stored model becomes the preferred AI; the selection itself is chosen later by
    // `replace_connected_ais` or the select calls.
    if (s.model) state.store_preferred_ai(s.model);
    if (s.variants) state.store_variants(*s.variants);
    if (s.auto_update) state.store_auto_update(*s.auto_update);
    if (s.ollama_fallback) state.store_ollama_fallback(*s.ollama_fallback);
    if (s.start_at_login) state.store_start_at_login(*s.start_at_login);
    // A check time later than now is dropped, so the value stays unset until the next real check.
    if (s.update_checked_at && *s.update_checked_at <= unix_now_or_zero(*app->clock)) {
        app->updates.set_update_checked_at(*s.update_checked_at);
    }
    if (s.setup_done) state.store_setup_done(*s.setup_done);
    if (s.slow_ai_mentioned) state.store_slow_ai_mentioned(*s.slow_ai_mentioned);
    if (s.answers_delivered) state.store_answers_delivered(*s.answers_delivered);
    if (s.first_run_at) state.store_first_run_at(*s.first_run_at);
    if (s.last_feedback_prompt) state.set_last_feedback_prompt(*s.last_feedback_prompt);
    if (s.last_feedback_rating) state.store_last_feedback_rating(*s.last_feedback_rating);
    if (s.pitched) state.store_pitched_times(*s.pitched);
    return SettingsLoad::Applied;
}

bool save_settings(const AppHandle& app) {
    const auto path = settings_path(app);
    if (!path) return false;
    AppState& state = app->state;
    // Held from collecting the values to the final write, so two saves cannot interleave their
    // files.
    std::lock_guard saving(state.save_mu_);

    // Each getter takes `mu_` on its own; `save_mu_` only orders saves against one another.
    Settings s;
    s.answer_mode = state.current_answer_mode();
    s.hotkeys = state.hotkey_bindings();
    s.model = state.preferred_ai();
    s.variants = state.variants();
    s.auto_update = state.auto_update_on();
    s.ollama_fallback = state.ollama_fallback_on();
    s.start_at_login = state.start_at_login_on();
    // The update time comes from `Updates`, not AppState, matching where `load_settings` puts it.
    s.update_checked_at = app->updates.update_checked_at();
    s.setup_done = state.is_setup_done();
    s.slow_ai_mentioned = state.slow_ai_mentioned();
    s.answers_delivered = state.answers_delivered();
    s.first_run_at = state.first_run_at();
    s.last_feedback_prompt = state.last_feedback_prompt();
    s.last_feedback_rating = state.last_feedback_rating();
    s.pitched = state.pitched_times();
    const std::string text = settings_text(s);

    // The parent folder must exist before either the kept copy or the new file is written.
    if (!ensure_private_dir(path->parent_path())) return false;
    if (state.keep_rejected_copy_) {
        // The file refused at start-up may be a hand edit: keep it before replacing it. When it
        // cannot be kept, do not replace it either; the next save tries again.
        if (const auto rejected = read_file_bytes(*path)) {
            if (write_file_whole(path->parent_path() / kRejectedSettingsFileName, *rejected)) return false;
        }
        // Cleared once the copy has been written, and also when the old file cannot be read, since
        // there is then nothing to keep.
        state.keep_rejected_copy_ = false;
    }
    // Whether the save succeeded depends only on this final write.
    return !write_file_whole(*path, text);
}

} // namespace qvn
