#pragma once
// From an AI's raw reply to the texts the user reads, and from a tool's error text to one of the
// fixed failure kinds. All functions are pure and run on the caller's thread. "Trim" removes
// Unicode White_Space; lengths are counted in Unicode scalar values unless bytes are named.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "answer_mode.h"
#include "platform/limits.h"

namespace qvn {

// The outcome of a failed answer, one byte; each kind has one fixed message.
enum class AnswerError : std::uint8_t {
    OwnWindow = 0,          // the window in front is one of ours
    NothingToRead = 1,      // no window, minimised, out of range, or too small
    UnreadableWindow = 2,   // the window could not be captured or encoded
    NoAiConnected = 4,
    NotConnected = 5,       // {label}
    NotInstalled = 6,       // {label}
    NeedsUpdate = 7,        // {label}
    RateLimited = 8,        // {label}, {switch hotkey}
    NoInternet = 9,
    OllamaNotRunning = 10,
    NotEnoughMemory = 11,
    TookTooLong = 12,       // {switch hotkey}
    SignInRequired = 13,
    SomethingWentWrong = 17, // {switch hotkey}
};

// The message with its "{}" placeholders.
std::string_view answer_error_template(AnswerError kind);

// Stands for the AI's label in a message when no AI is selected.
inline constexpr std::string_view kNoAiLabel = "Your AI";

// The message with its placeholders filled: the selected AI's label (kNoAiLabel when there is
// none) and the switch hotkey's text, each where the message takes it.
std::string answer_error_message(AnswerError kind, const std::optional<std::string>& label,
                                 std::string_view switch_hotkey);

// The answer text inside a raw reply: trimmed, out of a code fence (dropping the fence's first
// line, such as a language tag), without surrounding double quotes. None when nothing is left
// or it is longer than max_chars.
std::optional<std::string> clean_reply(std::string_view raw,
                                       std::size_t max_chars = Limits::Reply{}.max_answer_chars);

// Removes one leading phrase such as "the correct answer is" (ASCII case ignored) and the
// blanks (spaces and tabs), hyphens and colons after it. When no phrase leaves text behind, the
// text is returned unchanged.
std::string strip_answer_prefix(std::string_view text);

// The failure kind named by the words of a tool's error text: NeedsUpdate, NotEnoughMemory,
// RateLimited, NotConnected, NoInternet (groups tried in that order), else SomethingWentWrong.
AnswerError classify_ai_error(std::string_view error_text);

// What a successful answer shows.
struct AnswerShown {
    std::string text;                  // the toast's answer
    std::string excerpt;               // the tray tooltip's answer
    std::optional<std::string> detail; // the whole reply, in the detailed mode only
};

AnswerShown answer_text_for_mode(std::string_view cleaned_reply, AnswerMode mode);

// The first line (lines end at line feeds) that is not empty after trimming, trimmed; empty
// when there is none.
std::string first_reply_line(std::string_view text);

// A line such as "C) Saturn" cut down to its option: one ASCII letter, ASCII digits, or a roman
// numeral of i, v and x in one case; any other line is returned whole.
std::string letter_only_answer(std::string_view line);

// At most 48 characters: a longer text becomes its first 47, less trailing white space, and "…".
std::string shorten_for_tooltip(std::string_view text);

} // namespace qvn
