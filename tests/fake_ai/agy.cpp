/*
 * Answers an agy run that was started with one input line: it takes the text of that line's first
 * message part, checks the picture it names, and builds a result line, SUCCESS or ERROR.
 */
#include "agy.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>

using nlohmann::json;

std::string agy_answer_line(const std::string& input, const json& spec, const std::function<void(json)>& log) {
    std::string text;
    // Only the first line counts, and bad JSON gives no object, so the text stays empty.
    const json line = json::parse(input.substr(0, input.find('\n')), nullptr, false);
    if (line.is_object() && line.contains("message")) {
        const json& content = line["message"].value("content", json::array());
        if (!content.empty() && content[0].contains("text")) text = content[0]["text"].get<std::string>();
    }
    std::smatch match;
    std::string path;
    // The path must start with '/' and ends at the first ".png", so "see /tmp/q.png now" gives
    // "/tmp/q.png".
    if (std::regex_search(text, match, std::regex(R"((/[^\s"]*?\.png))"))) path = match[1];

    struct stat info {};
    const bool exists = !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    char head[8] = {};
    if (exists) std::ifstream(path, std::ios::binary).read(head, sizeof head);
    // A file shorter than eight bytes keeps zeros in head and fails.
    const bool png = exists && std::string(head, 8) == std::string("\x89PNG\r\n\x1a\n", 8);
    // Only the permission bits are logged, and 0 when no file was found.
    log({{"event", "picture"}, {"path", path}, {"exists", exists}, {"png", png}, {"mode", exists ? info.st_mode & 0777 : 0}});

    json result;
    if (png) {
        result = {{"status", "SUCCESS"}, {"response", spec.value("response", "A")}};
    } else {
        result = {{"status", "ERROR"}, {"error", "no picture at " + path}};
    }
    return json{{"event", "result"}, {"result", result}}.dump() + "\n";
}
