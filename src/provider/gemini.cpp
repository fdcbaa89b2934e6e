/*
 * Runs the Gemini tool on a picture and a prompt. The PNG goes to a temporary file, and its path
 * is put into an attached-prompt template taken from the sealed prompt table. The result is sent
 * as one stream-JSON line. The output is read line by line for result events, with strict checks
 * on the members read and on repeats of them. ask_gemini then turns the reading, the error text or
 * a timeout into an AnswerOutcome.
 */
#include "provider/gemini.h"

#include <nlohmann/json.hpp>

#include "json_util.h"
#include "proc.h"
#include "provider.h"
#include "provider/commands.h"
#include "provider/temp_picture.h"
#include "provider/tool_output.h"
#include "reply.h"
#include "sealed.h"
#include "setup/locator.h"
#include "text.h"

namespace qvn {

using nlohmann::json;

std::optional<std::string> gemini_full_prompt(std::string_view attached, const std::filesystem::path& picture,
                                              std::string_view prompt) {
    static constexpr std::string_view placeholder = "{image}";
    const auto at = attached.find(placeholder);
    // A template without "{image}" gives none, which ask_gemini reports as a failure; only the
    // first placeholder is replaced.
    if (at == std::string_view::npos) return std::nullopt;
    std::string path = decode_utf8_lossy(picture.native());
    std::string full;
    // Reserved once, so the text never moves and leaves no copy of the prompt behind.
    full.reserve(attached.size() + path.size() + 2 + prompt.size());
    full += attached.substr(0, at);
    full += path;
    full += attached.substr(at + placeholder.size());
    full += "\n\n";
    // For example, template "See {image}.", path "/t/a.png" and prompt "Q" give "See
    // /t/a.png.\n\nQ".
    full += prompt;
    return full;
}

std::string agy_input_line(std::string_view full_prompt) {
    std::string line;
    // Room for the worst escaping, so the buffer never moves.
    line.reserve(6 * full_prompt.size() + 96);
    line += R"({"event":"user","message":{"content":[{"text":)";
    append_json_string(line, full_prompt);
    line += R"(,"type":"text"}],"role":"user"}})";
    line += '\n';
    return line;
}

namespace {

// A text member: absent or null reads as empty; another type makes the line unreadable.
bool text_member(const json& object, const char* key, std::string& value) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    value = it->get<std::string>();
    return true;
}

// What one result event carries; denied keeps only the count of denied actions, not the actions
// themselves.
struct ResultBody {
    std::string response;
    std::string status;
    std::string error;
    std::size_t denied = 0;
};

// The result of one line: none when the line is no event; an event without a result has an
// empty optional inside.
std::optional<std::optional<ResultBody>> read_result_line(std::string_view line, bool& is_result_event) {
    // A member read here that is given twice makes the line unreadable; others may repeat.
    auto parsed = parse_json_watching_keys(line, [](const JsonPath& path, const std::string& key) {
        if (path.empty()) return key == "event" || key == "result";
        if (path.size() == 1 && path[0] == "result")
            return key == "response" || key == "status" || key == "error" || key == "denied_actions";
        if (path.size() == 3 && path[0] == "result" && path[1] == "denied_actions") return key == "action";
        return false;
    });
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& event = *parsed;
    auto kind = event.find("event");
    if (kind == event.end() || !kind->is_string()) return std::nullopt;
    // Set for every event line, so the caller can skip non-result events even when they carry a
    // result member.
    is_result_event = kind->get_ref<const std::string&>() == "result";
    auto result = event.find("result");
    // An event with no result, or a null one, is still an event and gives an empty inner optional.
    if (result == event.end() || result->is_null()) return std::optional<ResultBody>();
    if (!result->is_object()) return std::nullopt;
    ResultBody body;
    if (!text_member(*result, "response", body.response) || !text_member(*result, "status", body.status) ||
        !text_member(*result, "error", body.error)) {
        return std::nullopt;
    }
    // Each denied entry must be an object with a string action, or the line is unreadable; only
    // the count is kept.
    if (auto denied = result->find("denied_actions"); denied != result->end() && !denied->is_null()) {
        if (!denied->is_array()) return std::nullopt;
        for (const auto& entry : *denied) {
            if (!entry.is_object()) return std::nullopt;
            auto action = entry.find("action");
            if (action == entry.end() || !action->is_string()) return std::nullopt;
        }
        body.denied = denied->size();
    }
    return std::optional<ResultBody>(std::move(body));
}

} // namespace

AgyReading read_agy_output(std::string_view out) {
    AgyReading reading;
    std::size_t start = 0;
    // Reading stops once a refusal is seen; later lines are not read.
    while (start < out.size() && !reading.refused) {
        auto end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        const std::string_view line = trim_white_space(out.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        bool is_result = false;
        auto result = read_result_line(line, is_result);
        // Unreadable lines, non-result events and results without a body are all skipped.
        if (!result || !is_result || !*result) continue;
        const ResultBody& body = **result;
        const bool blank_response = trim_white_space(body.response).empty();
        // Error text is gathered from every result, even one that also carries an answer.
        if (!body.error.empty()) reading.error_text += body.error;
        // A refusal needs both denied actions and a blank response; denied actions with a real
        // response do not refuse.
        if (body.denied > 0 && blank_response) {
            // The tool was refused what it needed: whatever came before does not count.
            reading.refused = true;
            reading.answer.reset();
            break;
        }
        // Only a SUCCESS status with a non-blank response sets the answer, and a later such result
        // replaces it.
        if (body.status == "SUCCESS" && !blank_response) reading.answer = body.response;
    }
    return reading;
}

AnswerOutcome ask_gemini(const AppHandle& app, const LaunchSpec& launch, std::span<const std::uint8_t> png,
                         std::string_view prompt, std::optional<std::string_view> model) {
    // Unlike the Codex run, the file gets a .png ending; its path is later written into the prompt
    // text.
    auto picture = write_temp_picture(app, png, ".png");
    if (!picture) return AnswerError::SomethingWentWrong;
    TempPictureGuard guard(std::move(*picture));

    std::optional<std::string> full;
    {
        auto attached = open_sealed_entry(app->sealed, SealedTableId::prompts, "attached");
        if (!attached) return AnswerError::SomethingWentWrong;
        full = gemini_full_prompt(attached->view(), guard.picture().path, prompt);
    }
    if (!full) return AnswerError::SomethingWentWrong;

    ChildRequest request = provider_command(launch);
    for (auto& arg : commands::agy_answer(model)) request.args.push_back(std::move(arg));
    request.stdin = agy_input_line(*full);
    // The full prompt holds the user's prompt and the picture path, so it is wiped once copied
    // into the input line.
    wipe_text(*full);
    request.timeout = app->limits.provider.agy_answer;
    request.cwd = work_dir(app);
    auto result = run_child(*app, std::move(request));
    if (auto* error = std::get_if<ChildError>(&result)) {
        return *error == ChildError::StartFailed ? AnswerError::NotInstalled : AnswerError::SomethingWentWrong;
    }
    const auto& output = std::get<ChildOutput>(result);
    auto reading = read_agy_output(output.stdout);
    // Outcome order: a refusal first, then an answer, then error text from the results, then a
    // timeout, and last a classification of the error stream.
    if (reading.refused) return AnswerError::SomethingWentWrong;
    if (reading.answer) return std::move(*reading.answer);
    if (!reading.error_text.empty()) return classify_ai_error(reading.error_text);
    if (output.timed_out) return AnswerError::TookTooLong;
    return classify_ai_error(output.stderr);
}

} // namespace qvn
