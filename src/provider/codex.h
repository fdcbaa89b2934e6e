#pragma once
// The Codex tool as an answering AI: the picture travels as a temporary file named on the command
// line, the prompt on standard input.
#include <string_view>

#include "provider/tool_output.h"

namespace qvn {

// The agent_message items are the answer (the last wins); failed turns and error lines add to
// the error text.
ToolReading read_codex_output(std::string_view out);

} // namespace qvn
