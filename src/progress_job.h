#pragma once
// ProgressJob: the progress of one long task (a tool install or sign-in, the Ollama install or
// start, a model download, the program's own update), as the pages show it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn {

struct ProgressJob {
    // "engine" (AI tool install), "sign-in" (AI tool sign-in), "install" (Ollama install and
    // start), "download" (model download), "update" (the program's own update).
    std::string kind;
    std::string target;  // what is worked on, e.g. a provider label
    std::string phase;   // the step now running
    std::string size;    // how much is done, worded by the writer; may be empty
    std::optional<std::uint8_t> percent; // 0..100 when known
    bool operator==(const ProgressJob&) const = default;
};

// The job as the pages read it: null, or {kind, target, phase, size, percent} in this order with
// percent a number or null.
nlohmann::ordered_json job_json(const std::optional<ProgressJob>& job);

// Compact JSON text of a record; invalid UTF-8 in its strings is replaced, never thrown on.
std::string compact_json_text(const nlohmann::ordered_json& value);

} // namespace qvn
