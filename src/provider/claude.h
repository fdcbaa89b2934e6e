#pragma once
// The Claude Code tool as an answering AI: the picture travels inside the one JSON input line.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "answer_worker.h"
#include "app.h"
#include "capture.h"
#include "provider/tool_output.h"
#include "setup/locator.h"

namespace qvn {

// The input line (with its line feed): the picture as Base64 and the prompt, members of every
// object in byte order. The caller wipes it after the run.
std::string claude_input_line(std::span<const std::uint8_t> png, std::string_view media_type,
                              std::string_view prompt);

// The "result" lines of the output: a good result is the answer, a failed one adds to the error text.
ToolReading read_claude_output(std::string_view out);

// Runs the tool with the capture and the prompt: the raw reply, or the failure kind (6 when the
// tool cannot be started, 12 when it gave nothing before its time limit). No model means "opus".
AnswerOutcome ask_claude(const AppHandle& app, const LaunchSpec& launch, const Capture& capture,
                         std::string_view prompt, std::optional<std::string_view> model);

} // namespace qvn
