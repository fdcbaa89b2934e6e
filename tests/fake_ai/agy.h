#pragma once
// The "agy_answer" step of fake_ai: plays one answer run of the Antigravity tool.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

// Reads the input line that the run got on standard input (`input`), finds the picture path in
// its prompt text (the first word ending in ".png") and checks the file: it must be a regular
// file that starts with the PNG signature. Logs {"event": "picture", "path", "exists", "png",
// "mode"} and returns the output line: a "result" with status "SUCCESS" and the step's
// "response" when the picture is there, else one with the error "no picture at <path>".
//   {"agy_answer": {"response": "B) Mars"}}
std::string agy_answer_line(const std::string& input, const nlohmann::json& spec,
                            const std::function<void(nlohmann::json)>& log);
