/*
 * Builds the one stream-JSON input line that carries a PNG as Base64 beside the prompt, runs the
 * Claude tool with it, and reads the tool's JSON event lines into a ToolReading. ask_claude takes
 * its arguments from commands::claude_answer and sends the line on standard input. It maps a
 * failed start to NotInstalled and hands a finished run to judge_tool_run.
 */
#include "provider/claude.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "provider.h"
#include "provider/commands.h"

namespace qvn {

namespace {

// Standard Base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes) {
    // Each 3 input bytes give 4 characters, rounded up: 5 bytes give 4*((5+2)/3) = 8 characters
    // with padding.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (!bytes.empty()) {
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
        // The text is cut to the count EVP_EncodeBlock reports; an empty input skips the call and
        // gives an empty text.
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

// A member that is absent or null gives none; one of the wrong type makes the line unreadable.
template <typename T>
bool optional_member(const nlohmann::json& obj, const char* key, std::optional<T>& value) {
    auto it = obj.find(key);
    // Returning true with the value left unset lets an absent or null member stand as none.
    if (it == obj.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_string()) return false;
    }
    value = it->template get<T>();
    return true;
}

} // namespace

std::string claude_input_line(std::span<const std::uint8_t> png, std::string_view media_type,
                              std::string_view prompt) {
    std::string data = base64(png);
    std::string line;
    // Room for the worst escaping, so the buffer never moves and leaves a copy behind.
    line.reserve(data.size() + 6 * prompt.size() + 256);
    // The fixed parts need no escaping; only media_type and the prompt go through
    // append_json_string.
    line += R"({"message":{"content":[{"source":{"data":")";
    line += data;
    line += R"(","media_type":)";
    append_json_string(line, media_type);
    line += R"(,"type":"base64"},"type":"image"},{"text":)";
    append_json_string(line, prompt);
    line += R"(,"type":"text"}],"role":"user"},"type":"user"})";
    line += '\n';
    // The Base64 copy of the picture is wiped once it is inside the line.
    wipe_text(data);
    return line;
}

ToolReading read_claude_output(std::string_view out) {
    ToolReading reading;
    for_each_output_line(out, [&](std::string_view line) {
        auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        // Lines that are not JSON objects, or lack a string type, are skipped.
        if (!event.is_object()) return;
        auto type = event.find("type");
        if (type == event.end() || !type->is_string()) return;
        std::optional<std::string> subtype, result;
        std::optional<bool> is_error;
        // A subtype, result or is_error of the wrong type drops the whole line, even on lines
        // whose type is not "result".
        if (!optional_member(event, "subtype", subtype) || !optional_member(event, "result", result) ||
            !optional_member(event, "is_error", is_error)) {
            return;
        }
        if (*type != "result" || !result) return;
        // A result counts as the answer when is_error is not true and the subtype is absent or
        // "success". A later good result replaces an earlier one, while failed results pile up in
        // error_text.
        if (is_error != true && (!subtype || *subtype == "success")) {
            reading.answer = std::move(*result);
        } else {
            reading.error_text += *result;
        }
    });
    return reading;
}

AnswerOutcome ask_claude(const AppHandle& app, const LaunchSpec& launch, const Capture& capture,
                         std::string_view prompt, std::optional<std::string_view> model) {
    ChildRequest request = provider_command(launch);
    for (auto& arg : commands::claude_answer(model)) request.args.push_back(std::move(arg));
    // The runner wipes its standard input once written.
    request.stdin = claude_input_line(capture.png.bytes(), capture.media_type, prompt);
    request.timeout = app->limits.provider.claude_answer;
    request.cwd = work_dir(app);
    auto result = run_child(*app, std::move(request));
    if (auto* error = std::get_if<ChildError>(&result)) {
        // Only a failed start means the tool is missing; any other child error is a general
        // failure.
        return *error == ChildError::StartFailed ? AnswerError::NotInstalled : AnswerError::SomethingWentWrong;
    }
    const auto& output = std::get<ChildOutput>(result);
    return judge_tool_run(read_claude_output(output.stdout), output);
}

} // namespace qvn
