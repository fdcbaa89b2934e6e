/*
 * Holds helpers shared by the tool providers. judge_tool_run picks an outcome from what the output
 * lines gave, and for_each_output_line feeds trimmed, non-empty lines to a callback.
 * append_json_string writes a JSON string literal and checks each non-ASCII sequence with
 * utf8_sequence_length.
 */
#include "provider/tool_output.h"

#include "reply.h"
#include "text.h"

namespace qvn {

AnswerOutcome judge_tool_run(const ToolReading& reading, const ChildOutput& output) {
    // The order matters: an answer wins even when error texts were also collected, and collected
    // error text wins over a timeout.
    if (reading.answer) return *reading.answer;
    if (!reading.error_text.empty()) return classify_ai_error(reading.error_text);
    if (output.timed_out) return AnswerError::TookTooLong;
    // Standard error is consulted only when the lines gave nothing and the run did not hit its
    // limit.
    return classify_ai_error(output.stderr);
}

void for_each_output_line(std::string_view out, const std::function<void(std::string_view)>& on_line) {
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = trim_white_space(out.substr(start, end - start));
        // For the last unterminated line, end equals the size, so start passes the size and the
        // loop stops.
        start = end + 1;
        if (!line.empty()) on_line(line);
    }
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // Lead bytes 0x80 to 0xc1 are continuation bytes or overlong two-byte starts, so they get
    // length 0.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    // The size check also rejects a sequence cut off at the end of the text.
    if (len == 0 || c > 0xf4 || s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xc0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if (c == 0xe0 && b(1) < 0xa0) return 0;
    if (c == 0xed && b(1) > 0x9f) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) > 0x8f) return 0;
    return len;
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t len = utf8_sequence_length(text.substr(i));
            if (len == 0) {
                // Only the lead byte is replaced and skipped, and the next byte is examined
                // afresh, so "\xC3(" gives U+FFFD then "(".
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

} // namespace qvn
