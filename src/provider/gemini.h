#pragma once
// The Antigravity tool (`agy`) as an answering AI: the picture goes to the tool as a temporary
// PNG file whose path is written into the prompt, the prompt as one JSON line on standard input,
// and the answer comes back in the tool's JSON-lines output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "answer_worker.h"
#include "app.h"
#include "setup/launch_spec.h"

namespace qvn {

// The prompt that the tool gets: the "attached" text with its first "{image}" replaced by the
// picture's path (bytes that are not UTF-8 become U+FFFD), two line feeds, then the answer
// prompt. None when the text has no "{image}".
std::optional<std::string> gemini_full_prompt(std::string_view attached, const std::filesystem::path& picture,
                                              std::string_view prompt);

// The input line (with its line feed): {"event":"user","message":{"content":[{"text":..,
// "type":"text"}],"role":"user"}}.
std::string agy_input_line(std::string_view full_prompt);

// What the "result" lines of an output gave.
struct AgyReading {
    std::optional<std::string> answer; // the response of the last line with status "SUCCESS"
    std::string error_text;            // the error texts, joined without separator
    bool refused = false;              // a line with denied actions and a blank response
};

// Reads the output lines in order. A line counts only when it is one JSON object with a text
// `event` (and nothing after it); "result" lines with a result are acted upon. A line with denied
// actions and a blank response ends the reading at once (refused).
AgyReading read_agy_output(std::string_view out);

// Runs the tool once with the picture and the prompt: the raw reply or the failure kind. No
// model means no model argument.
AnswerOutcome ask_gemini(const AppHandle& app, const LaunchSpec& launch, std::span<const std::uint8_t> png,
                         std::string_view prompt, std::optional<std::string_view> model);

} // namespace qvn
