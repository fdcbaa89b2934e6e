#pragma once
// The Antigravity tool as an answering AI.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "answer_worker.h"
#include "app.h"
#include "setup/launch_spec.h"

namespace qvn {

// Runs the tool with the picture as a temporary file named in the prompt.
// Seam: the Antigravity run is not built yet; until then it ends as kind 17.
AnswerOutcome ask_gemini(const AppHandle& app, const LaunchSpec& launch, std::span<const std::uint8_t> png,
                         std::string_view prompt, std::optional<std::string_view> model);

} // namespace qvn
