#pragma once
// Reading the JSON-lines output of the AI tools, and writing JSON strings for their input.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "answer_worker.h"
#include "proc.h"
#include "secure_buffer.h" // wipe_text

namespace qvn {

// What an answer run's output lines gave: the answer (the last good one wins) and the error
// texts of failed results, joined without separator.
struct ToolReading {
    std::optional<std::string> answer;
    std::string error_text;
};

// The outcome of an answer run, judged by its output lines, never by its exit code: the answer;
// else the collected error text classified; else 12 when the tool was stopped at its time limit;
// else its standard error classified.
AnswerOutcome judge_tool_run(const ToolReading& reading, const ChildOutput& output);

// Calls `on_line` for each line of the output (cut at line feeds, trimmed of white space at both
// ends, empty lines skipped).
void for_each_output_line(std::string_view out, const std::function<void(std::string_view)>& on_line);

// Appends the text as a JSON string (quotes included), escaped as a compact JSON writer does;
// ill-formed UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

} // namespace qvn
