#pragma once
// The Codex tool as an answering AI: the picture travels as a temporary file named on the command
// line, the prompt on standard input.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "answer_worker.h"
#include "app.h"
#include "provider/tool_output.h"
#include "setup/locator.h"

namespace qvn {

// The agent_message items are the answer (the last wins); failed turns and error lines add to
// the error text.
ToolReading read_codex_output(std::string_view out);

// Runs the tool with the picture as a temporary file (wiped and removed on every way out) and
// the prompt on standard input. No model means no "-m".
AnswerOutcome ask_codex(const AppHandle& app, const LaunchSpec& launch, std::span<const std::uint8_t> png,
                        std::string_view prompt, std::optional<std::string_view> model);

} // namespace qvn
