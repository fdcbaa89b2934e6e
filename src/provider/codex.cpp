/*
 * Runs the Codex tool on a picture and a prompt and reads its JSON event stream into a
 * ToolReading. ask_codex writes the PNG to a temporary file that a TempPictureGuard holds for the
 * whole run, and names that file in the arguments from commands::codex_answer. It sends the prompt
 * on standard input and passes the parsed output to judge_tool_run. read_codex_output checks the
 * shape of every known member before it acts on the line's type.
 */
#include "provider/codex.h"

#include <nlohmann/json.hpp>

#include "provider.h"
#include "provider/commands.h"
#include "provider/temp_picture.h"

namespace qvn {

namespace {

using nlohmann::json;

// The member when present and not null.
const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    // Null is treated as absent, so callers handle both in one case.
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// A text member that is absent or null reads as the empty text; another type fails.
bool text_or_empty(const json& obj, const char* key, std::string& value) {
    const json* m = member(obj, key);
    if (!m) return true;
    if (!m->is_string()) return false;
    value = m->get<std::string>();
    return true;
}

} // namespace

ToolReading read_codex_output(std::string_view out) {
    ToolReading reading;
    for_each_output_line(out, [&](std::string_view line) {
        auto event = json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!event.is_object()) return;
        const json* type = member(event, "type");
        if (!type || !type->is_string()) return;

        // Read every known member first: a line with one of the wrong shape is not an event.
        std::optional<std::string> item_type;
        std::string item_text, error_message;
        std::optional<std::string> message;
        bool has_error = false;
        if (const json* item = member(event, "item")) {
            // A present item must be an object with a string type and a text that is a string or
            // missing; anything else drops the line.
            if (!item->is_object()) return;
            const json* t = member(*item, "type");
            if (!t || !t->is_string()) return;
            item_type = t->get<std::string>();
            if (!text_or_empty(*item, "text", item_text)) return;
        }
        if (const json* error = member(event, "error")) {
            // error must be an object. has_error is set even when its message is missing, so a
            // turn.failed line then appends the empty text.
            if (!error->is_object() || !text_or_empty(*error, "message", error_message)) return;
            has_error = true;
        }
        if (const json* m = member(event, "message")) {
            if (!m->is_string()) return;
            message = m->get<std::string>();
        }

        if (*type == "item.completed") {
            // Only agent_message items count, and each one replaces the last, so the final message
            // is the answer. With no item, item_type has no value and never matches.
            if (item_type == "agent_message") reading.answer = std::move(item_text);
        } else if (*type == "turn.failed") {
            if (has_error) reading.error_text += error_message;
        } else if (*type == "error") {
            // An "error" line without a message adds nothing.
            if (message) reading.error_text += *message;
        }
    });
    return reading;
}

AnswerOutcome ask_codex(const AppHandle& app, const LaunchSpec& launch, std::span<const std::uint8_t> png,
                        std::string_view prompt, std::optional<std::string_view> model) {
    // An empty suffix is passed here. If the picture cannot be written, the run ends before the
    // tool is started.
    auto picture = write_temp_picture(app, png, "");
    if (!picture) return AnswerError::SomethingWentWrong;
    // The guard lives until the function returns, so the file exists for the whole run and each
    // return path passes through the guard.
    TempPictureGuard guard(std::move(*picture));

    ChildRequest request = provider_command(launch);
    for (auto& arg : commands::codex_answer(guard.picture().path.string(), model)) {
        request.args.push_back(std::move(arg));
    }
    // The prompt goes on standard input, read by the tool through the closing "-" argument.
    request.stdin.assign(prompt);
    request.timeout = app->limits.provider.codex_answer;
    request.cwd = work_dir(app);
    auto result = run_child(*app, std::move(request));
    if (auto* error = std::get_if<ChildError>(&result)) {
        // Only a failed start means the tool is missing; any other child error is a general
        // failure.
        return *error == ChildError::StartFailed ? AnswerError::NotInstalled : AnswerError::SomethingWentWrong;
    }
    const auto& output = std::get<ChildOutput>(result);
    return judge_tool_run(read_codex_output(output.stdout), output);
}

} // namespace qvn
