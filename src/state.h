#pragma once
// AppState: the program's main state object. It holds the AIs that can answer and the selected
// one, every user choice that survives a restart (carried by settings.json), the last answer,
// the hotkey bindings with their registration flags, and the flags that keep answers and nudges
// from overlapping. One lock guards the fields; each accessor holds it once, for one copy or
// replacement, and getters return copies. The last-answer instant has a lock of its own; the
// answer-busy and nudged-this-run flags are atomics outside both locks.
//
// settings.json lives in the roaming folder. It is read once at start-up (`load_settings`) and
// written whole by `save_settings` after every change of a stored value.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer_mode.h"
#include "hotkey.h"
#include "platform/clock.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// One AI that can answer now: a provider id ("claude", "chatgpt", "gemini", "ollama") and its label.
struct ConnectedAi {
    std::string id;
    std::string label;
    friend bool operator==(const ConnectedAi&, const ConnectedAi&) = default;
};

// The model chosen for one AI: `slug` is passed to the AI, `label` is shown.
struct StoredChoice {
    std::string slug;
    std::string label;
    friend bool operator==(const StoredChoice&, const StoredChoice&) = default;
};

// std::map orders std::string keys by their bytes, the order in which the file writes them.
using VariantMap = std::map<std::string, StoredChoice>;
using PitchedMap = std::map<std::string, std::uint64_t>;

// How loading settings.json went.
enum class SettingsLoad : std::uint8_t {
    NoPath,   // no roaming folder: nothing read, nothing will be saved
    Missing,  // no file, or it cannot be read: defaults stay
    Rejected, // the file is invalid: defaults stay, it is kept as settings.json.bad at the next save
    Applied,  // every key present was applied
};

class AppState {
public:
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // --- connected AIs and the selection ---------------------------------------------------
    std::vector<ConnectedAi> connected_ais() const;
    // Replaces the list after a scan: the selected AI is kept when it is still in the list,
    // otherwise the first AI of the list (or none) becomes selected.
    void replace_connected_ais(std::vector<ConnectedAi> list);
    // The connected AI whose id equals the selected AI; none also when it is not in the list.
    std::optional<ConnectedAi> selected_ai_label() const;
    // The first connected AI with this id becomes the selected and the preferred AI; none (and
    // no change) when no connected AI has it.
    std::optional<ConnectedAi> select_ready_model(std::string_view id);
    // The switch hotkey: the AI after the selected one (wrapping), or the first when none is
    // selected or the selected one is gone, becomes selected and preferred. None when the list
    // is empty.
    std::optional<ConnectedAi> select_next_ai();
    std::optional<std::string> preferred_ai() const;
    void store_preferred_ai(std::optional<std::string> id);

    // --- answers ----------------------------------------------------------------------------
    std::optional<std::string> tray_answer() const;
    void store_tray_answer(std::optional<std::string> text);
    std::optional<std::string> last_answer_text() const;
    void store_last_answer(std::optional<std::string> text);
    std::uint64_t answers_delivered() const;
    void store_answers_delivered(std::uint64_t count);
    // Adds one (staying at the largest value instead of wrapping) and returns the new count.
    std::uint64_t count_answer_delivered();
    // Elapsed time since the last shown answer of this run; none before the first. A clock
    // reading earlier than the stored one gives zero.
    std::optional<std::chrono::nanoseconds> time_since_last_answer(const Clock& clock) const;
    void mark_answer_shown(const Clock& clock);

    // --- models -----------------------------------------------------------------------------
    std::optional<StoredChoice> chosen_variant(std::string_view ai_id) const;
    void store_chosen_variant(const std::string& ai_id, StoredChoice choice);
    // Removes the AI's stored choice; nothing happens when it has none.
    void forget_chosen_variant(const std::string& ai_id);
    VariantMap variants() const;
    void store_variants(VariantMap variants);

    // --- choices ----------------------------------------------------------------------------
    AnswerMode current_answer_mode() const;
    void store_answer_mode(AnswerMode mode);
    Bindings hotkey_bindings() const;
    void store_hotkey_bindings(const Bindings& bindings);
    HotkeyFlags hotkeys_registered() const;
    void store_hotkeys_registered(HotkeyFlags flags);
    bool auto_update_on() const;
    void store_auto_update(bool on);
    bool ollama_fallback_on() const;
    void store_ollama_fallback(bool on);
    bool start_at_login_on() const;
    void store_start_at_login(bool on);
    bool is_setup_done() const;
    void store_setup_done(bool done);
    bool slow_ai_mentioned() const;
    void store_slow_ai_mentioned(bool mentioned);
    // Sets slowAiMentioned and returns the value it had, in one step, so the hint shows once.
    bool mark_slow_ai_mentioned();

    // --- times (Unix seconds, 0 = not yet / never) ---------------------------------------------
    std::uint64_t first_run_at() const;
    void store_first_run_at(std::uint64_t unix_seconds);
    std::uint64_t last_feedback_prompt() const;
    void set_last_feedback_prompt(std::uint64_t unix_seconds);
    std::uint64_t last_feedback_rating() const;
    void store_last_feedback_rating(std::uint64_t unix_seconds);
    PitchedMap pitched_times() const;
    void store_pitched_times(PitchedMap pitched);

    // --- flags outside the locks --------------------------------------------------------------
    // Taken by the answer hotkey (false -> true), cleared by the answer worker when it ends.
    std::atomic<bool> answer_busy{false};
    // Taken once per run by the referral notice or the rating prompt; never cleared.
    std::atomic<bool> nudged_this_run{false};
    bool try_begin_answer();
    void end_answer();
    bool try_claim_nudge();

private:
    friend bool save_settings(const AppHandle& app);
    friend SettingsLoad load_settings(const AppHandle& app);

    mutable std::mutex mu_;
    std::vector<ConnectedAi> connected_;
    std::optional<std::string> selected_;
    std::optional<std::string> preferred_;
    std::optional<std::string> tray_answer_;
    std::optional<std::string> last_answer_;
    VariantMap variants_;
    std::uint64_t answers_delivered_ = 0;
    std::uint64_t first_run_at_ = 0;
    std::uint64_t last_feedback_prompt_ = 0;
    std::uint64_t last_feedback_rating_ = 0;
    PitchedMap pitched_;
    Bindings bindings_ = default_bindings();
    HotkeyFlags registered_;
    bool auto_update_ = true;
    bool ollama_fallback_ = true;
    bool start_at_login_ = true;
    bool setup_done_ = false;
    bool slow_ai_mentioned_ = false;
    AnswerMode answer_mode_ = AnswerMode::LetterOnly;

    mutable std::mutex instant_mu_;
    std::optional<MonoTime> last_answer_at_;

    // Saves run one at a time, from reading the values to renaming the file, so the file always
    // ends up holding the newest values.
    std::mutex save_mu_;
    // A rejected settings.json found at start-up is still to be kept as settings.json.bad
    // before a save replaces it (guarded by save_mu_).
    bool keep_rejected_copy_ = false;
};

// ---- settings.json ----------------------------------------------------------------------------

// The content of settings.json. Every key is optional when read; absent or null stays empty.
struct Settings {
    std::optional<AnswerMode> answer_mode;
    std::optional<Bindings> hotkeys;
    std::optional<std::string> model;
    std::optional<VariantMap> variants;
    std::optional<bool> auto_update;
    std::optional<bool> ollama_fallback;
    std::optional<bool> start_at_login;
    std::optional<std::uint64_t> update_checked_at;
    std::optional<bool> setup_done;
    std::optional<bool> slow_ai_mentioned;
    std::optional<std::uint64_t> answers_delivered;
    std::optional<std::uint64_t> first_run_at;
    std::optional<std::uint64_t> last_feedback_prompt;
    std::optional<std::uint64_t> last_feedback_rating;
    std::optional<PitchedMap> pitched;
};

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kRejectedSettingsFileName = "settings.json.bad";

// The strict reader: the bytes must be valid UTF-8 (a leading byte-order mark is skipped) and
// hold one JSON object; a repeated key, a value of the wrong type or an invalid value, or
// anything but white space after the object refuses the whole file (none). Unknown keys are
// skipped; null counts as absent.
std::optional<Settings> parse_settings(std::string_view bytes);

// The file text: all fifteen keys in their fixed order, two spaces of indentation, no newline
// after the final brace. Empty fields are written as their defaults (`model` and
// `updateCheckedAt` as null).
std::string settings_text(const Settings& settings);

// <roaming folder>/settings.json, or none when there is no roaming folder.
std::optional<std::filesystem::path> settings_path(const AppHandle& app);

// Reads settings.json once at start-up and applies each key present to AppState (the last
// update check to `Updates`, only when it is not in the future).
SettingsLoad load_settings(const AppHandle& app);

// Writes settings.json whole from AppState and the update state (temporary file, fsync, rename,
// mode 0600 in a 0700 folder). Returns whether the file was written; a failure leaves the old file
// and the next save tries again.
bool save_settings(const AppHandle& app);

} // namespace qvn
