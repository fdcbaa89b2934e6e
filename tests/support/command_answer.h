#pragma once
// A page command called through the router as a page would call it.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "app.h"
#include "commands/bridge.h"

namespace qvn::testing {

// What the command answered: its JSON value, or "error: " and the error's text. A command with no
// body fails the test and answers "no body".
inline nlohmann::ordered_json command_answer(const AppHandle& app, const std::string& name,
                                             nlohmann::json args = nlohmann::json::object(),
                                             const std::string& window = "main") {
    auto reply = dispatch_command(app, CommandCall{name, std::move(args), window});
    if (!reply) {
        ADD_FAILURE() << name << " has no body";
        return "no body";
    }
    if (auto* error = std::get_if<CommandError>(&*reply)) return "error: " + error->message;
    return std::get<nlohmann::ordered_json>(*reply);
}

} // namespace qvn::testing
