#pragma once
// The answer worker: one press of the answer hotkey becomes a shown answer or the fixed message
// of its failure. It runs on a thread of its own, one answer at a time (AppState's answer-busy
// flag, taken by the hotkey handler and cleared here on every path).
//
// The road: the selected AI, the sign-in gate, the capture, the prompt from the sealed prompt
// texts, the offline short-cut, the provider run, failures and the offline branch, the clean-up
// of the reply, the answer text for the mode, then the showing (AppState, the details window, the
// tray, the notification) and the counters.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "reply.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// The raw reply of a provider run, or the kind of its failure.
using AnswerOutcome = std::variant<std::string, AnswerError>;

struct SwitchHotkeyText {
    std::string hotkey;                 // the switch hotkey's key names joined by " + "
    std::optional<std::string> label;   // the selected AI's label
};

// The body of the thread that one answer-hotkey press starts: `run_answer`.
void run_answer_worker(const AppHandle& app);

// The whole answer; every outcome ends in a notification, a tray status and the clearing of the
// answer-busy flag.
void run_answer(const AppHandle& app);

SwitchHotkeyText switch_hotkey_text(const AppHandle& app);

// True when the selected AI is Ollama.
bool ollama_selected(const AppHandle& app);

} // namespace qvn
