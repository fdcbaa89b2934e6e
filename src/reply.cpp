/*
 * Turns an AI's raw reply into the texts the user reads, and turns a tool's error text into a
 * failure kind with its filled message. A reply goes through clean_reply and then
 * answer_text_for_mode. That step takes the first non-empty line and strips a leading answer
 * phrase. It can cut the line down to the option marker, and it shortens a copy for the tooltip.
 * An error goes through classify_ai_error, which matches the lower-cased text against the
 * error_groups table. answer_error_message then fills the "{}" slots of answer_error_template from
 * left to right. The only shared data are the two read-only phrase tables.
 */
#include "reply.h"

#include <array>
#include <vector>

#include "text.h"

namespace qvn {

namespace {

// One failure kind and the phrases that select it. The phrases are searched for in text
// lower-cased by to_lower_full, so a phrase written with an upper-case letter could never match.
struct ErrorGroup {
    AnswerError kind;
    std::vector<std::string_view> phrases;
};

// Tried group by group, each group's phrases in order; the first phrase found decides. The
// sign-in group comes before the network group so that "auth timed out" is a sign-in failure.
const std::array<ErrorGroup, 5>& error_groups() {
    // Initialised once on the first call and returned by reference, so the vectors are not rebuilt
    // for each error. Within the order of the groups, a text holding "too many requests" and
    // "timed out" is RateLimited, because that group is tried first.
    static const std::array<ErrorGroup, 5> groups = {{
        {AnswerError::NeedsUpdate,
         {"requires a newer version", "please upgrade", "upgrade to the latest", "unsupported version",
          "is not supported when using"}},
        {AnswerError::NotEnoughMemory, {"more system memory", "out of memory", "insufficient memory"}},
        {AnswerError::RateLimited,
         {"rate limit", "rate_limit", "quota", "usage limit", "too many requests", "429"}},
        {AnswerError::NotConnected,
         {"not logged in", "not authenticated", "unauthorized", "authentication", "invalid api key",
          "please run", "401", "403", "no valid auth", "auth timed out", "starting login",
          "no credit information"}},
        {AnswerError::NoInternet,
         {"network", "offline", "dns", "getaddrinfo", "enotfound", "econnrefused", "connection refused",
          "connection reset", "could not connect", "failed to connect", "unable to connect",
          "connectionrefused", "connectionreset", "connectiontimeout", "timed out"}},
    }};
    return groups;
}

// Leading phrases of an answer line, tried in order (lower-case ASCII).
constexpr std::array<std::string_view, 6> kAnswerPhrases = {
    "the correct answer is", "the correct answer:", "the answer is", "correct answer:", "answer:", "answer -",
};

// Folds only A to Z. Bytes of multi-byte UTF-8 characters are left as they are, so they never
// equal a byte of an ASCII phrase.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower_phrase` must already be lower case. The size check first keeps
// text[i] in range.
bool starts_with_ascii_folded(std::string_view text, std::string_view lower_phrase) {
    if (text.size() < lower_phrase.size()) return false;
    for (std::size_t i = 0; i < lower_phrase.size(); ++i) {
        if (ascii_lower(text[i]) != lower_phrase[i]) return false;
    }
    return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Also true for an empty text, because find_first_not_of finds nothing. letter_only_answer rules
// out an empty head before is_option_marker runs.
bool all_of(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

// The option marker before the separator: one ASCII letter, ASCII digits, or a roman numeral
// made of i, v and x all in one case.
bool is_option_marker(std::string_view head) {
    // A single letter passes in either case. Longer runs of letters pass only as one-case roman
    // numerals: "iv" and "XII" pass, "Ab" and "Iv" do not. Digit runs of any length pass here, but
    // the caller caps the head at 4 characters.
    if (head.size() == 1 && is_ascii_letter(head[0])) return true;
    if (all_of(head, "0123456789")) return true;
    return all_of(head, "ivx") || all_of(head, "IVX");
}

} // namespace

// Each case returns a string literal, so the view stays valid for the program's life. The count
// and order of "{}" in each text must match the args that answer_error_message builds for that
// kind.
std::string_view answer_error_template(AnswerError kind) {
    switch (kind) {
    case AnswerError::OwnWindow: return "Click your quiz window first, then press the hotkey again.";
    case AnswerError::NothingToRead: return "Nothing to read on screen. Open your quiz and try again.";
    case AnswerError::UnreadableWindow: return "Could not read that window. Try again, or click it first.";
    case AnswerError::NoAiConnected: return "No AI connected yet. Open Settings to set one up.";
    case AnswerError::NotConnected: return "{} is not connected. Open Settings to set up.";
    case AnswerError::NotInstalled: return "{} is not installed. Open Settings to set up.";
    case AnswerError::NeedsUpdate: return "{} needs an update. Open Settings to update it.";
    case AnswerError::RateLimited: return "{} rate limit reached. Press {} to switch AI.";
    case AnswerError::NoInternet: return "No internet connection. Open Settings to turn on Offline Answers.";
    case AnswerError::OllamaNotRunning: return "Ollama is not running. Start Ollama and try again.";
    case AnswerError::NotEnoughMemory:
        return "Not enough free memory for that one. Open Settings and pick a smaller one.";
    case AnswerError::TookTooLong: return "That took too long. Try again or switch AI ({}).";
    case AnswerError::SignInRequired: return "Please sign in to get answers!";
    case AnswerError::SomethingWentWrong: return "Something went wrong. Try again or switch AI ({}).";
    }
    // Reached only for a one-byte value that is not a listed enumerator, such as 3 cast in. It
    // gives the SomethingWentWrong text.
    return "Something went wrong. Try again or switch AI ({}).";
}

// Example: RateLimited with label "Gemini" and hotkey "F9" gives args {"Gemini", "F9"} and the
// result "Gemini rate limit reached. Press F9 to switch AI."
std::string answer_error_message(AnswerError kind, const std::optional<std::string>& label,
                                 std::string_view switch_hotkey) {
    const std::string_view label_text = label ? std::string_view(*label) : kNoAiLabel;
    std::vector<std::string_view> args;
    switch (kind) {
    case AnswerError::NotConnected:
    case AnswerError::NotInstalled:
    case AnswerError::NeedsUpdate: args = {label_text}; break;
    case AnswerError::RateLimited: args = {label_text, switch_hotkey}; break;
    case AnswerError::TookTooLong:
    case AnswerError::SomethingWentWrong: args = {switch_hotkey}; break;
    default: break;
    }
    const std::string_view tmpl = answer_error_template(kind);
    std::string out;
    std::size_t from = 0;
    // With fewer "{}" than args, the loop stops and the extra args are dropped. With more "{}"
    // than args, the unfilled ones are copied as they stand.
    for (const auto arg : args) {
        const auto at = tmpl.find("{}", from);
        if (at == std::string_view::npos) break;
        out.append(tmpl.substr(from, at - from));
        out.append(arg);
        // The +2 steps past the two characters of "{}" before the next search.
        from = at + 2;
    }
    out.append(tmpl.substr(from));
    return out;
}

// Example: "  ```json\n\"B) Mars\"\n```  " is trimmed, the fence body "json\n\"B) Mars\"\n" loses
// its first line, and the rest is trimmed to "\"B) Mars\"". Stripping the quotes gives "B) Mars".
std::optional<std::string> clean_reply(std::string_view raw, std::size_t max_chars) {
    std::string_view t = trim_white_space(raw);
    if (t.starts_with("```")) {
        const std::string_view rest = t.substr(3);
        // rfind takes the last closing fence, so any backticks inside the body stay in it. A text
        // that opens with ``` and never closes one keeps its backticks, because t is left
        // unchanged.
        const auto close = rest.rfind("```");
        if (close != std::string_view::npos) {
            const std::string_view body = rest.substr(0, close);
            // A fence on a single line, such as ```B```, has no line feed, so its whole body "B"
            // is kept.
            const auto line_end = body.find('\n');
            // The fence's first line is its language tag (for example "json").
            t = line_end == std::string_view::npos ? body : body.substr(line_end + 1);
        }
    }
    t = trim_white_space(t);
    while (t.starts_with('"')) t.remove_prefix(1);
    while (t.ends_with('"')) t.remove_suffix(1);
    t = trim_white_space(t);
    // A reply made only of quotes or blanks becomes empty and gives none. A reply of exactly
    // max_chars scalars passes, and one more scalar fails.
    if (t.empty() || count_scalars(t) > max_chars) return std::nullopt;
    return std::string(t);
}

// The first phrase that matches and leaves text behind wins. "Answer:" with nothing after it falls
// through to the later phrases, and then to the unchanged text. Example: "The answer is - C"
// leaves " - C", and skipping the blanks and hyphen gives "C".
std::string strip_answer_prefix(std::string_view text) {
    for (const auto phrase : kAnswerPhrases) {
        if (!starts_with_ascii_folded(text, phrase)) continue;
        std::string_view rest = text.substr(phrase.size());
        // Blanks are spaces and tabs; any other white space is left to the trim.
        const auto kept = rest.find_first_not_of(" \t-:");
        // npos means only blanks, hyphens and colons followed the phrase, so nothing is left.
        rest = kept == std::string_view::npos ? std::string_view() : rest.substr(kept);
        rest = trim_white_space(rest);
        if (!rest.empty()) return std::string(rest);
    }
    return std::string(text);
}

// Lower-cases the text once, then looks for each phrase as a plain substring anywhere in it.
// Example: "Error: Too Many Requests" matches no phrase of the first two groups, then matches "too
// many requests" and gives RateLimited. An empty text gives SomethingWentWrong.
AnswerError classify_ai_error(std::string_view error_text) {
    const std::string lower = to_lower_full(error_text);
    for (const auto& group : error_groups()) {
        for (const auto phrase : group.phrases) {
            if (lower.find(phrase) != std::string::npos) return group.kind;
        }
    }
    return AnswerError::SomethingWentWrong;
}

// Splits only at '\n'. A '\r' before it is White_Space and goes with the trim, so CRLF text gives
// the same result. Example: "\n  \nB) Mars\nMars is red" gives "B) Mars".
std::string first_reply_line(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim_white_space(text.substr(0, end));
        if (!line.empty()) return std::string(line);
        // The last line has no feed, and substr(0, npos) has already taken all of it.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

// Example: "C) Saturn" has head "C" and rest "Saturn", so it gives "C". "3.14" is kept whole
// because "14" has no letter. "Note: C) x" is kept whole because its rest holds ')'. "A, B) both"
// is kept whole because the head "A, B" is not a marker.
std::string letter_only_answer(std::string_view line) {
    const auto separator = line.find_first_of(").:");
    if (separator == std::string_view::npos) return std::string(line);
    const std::string_view head = trim_white_space(line.substr(0, separator));
    const std::string_view rest = trim_white_space(line.substr(separator + 1));
    const bool cuttable = !rest.empty() && rest.find_first_of(",):") == std::string_view::npos &&
                          has_alphabetic(rest) && !head.empty() && head.size() <= 4;
    if (cuttable && is_option_marker(head)) return std::string(head);
    return std::string(line);
}

std::string shorten_for_tooltip(std::string_view text) {
    constexpr std::size_t kMaxChars = 48;
    // Counting and cutting by scalar values keeps each multi-byte character whole. The ellipsis
    // U+2026 is one scalar but three bytes.
    if (count_scalars(text) <= kMaxChars) return std::string(text);
    std::string out(trim_white_space_end(first_scalars(text, kMaxChars - 1)));
    out += "\u2026";
    return out;
}

// Every mode starts from the same headline. The excerpt is taken from the shown text, so in
// Detailed mode the tooltip gets the headline, not the detail. Example: "The answer is B)
// Mars\nMars is red." in LetterOnly gives headline "B) Mars", then text "B" and excerpt "B".
AnswerShown answer_text_for_mode(std::string_view cleaned_reply, AnswerMode mode) {
    const std::string_view t = trim_white_space(cleaned_reply);
    const std::string headline = strip_answer_prefix(first_reply_line(t));
    AnswerShown shown;
    switch (mode) {
    case AnswerMode::LetterOnly: shown.text = letter_only_answer(headline); break;
    case AnswerMode::Choice:
    case AnswerMode::Short: shown.text = headline; break;
    case AnswerMode::Detailed:
        shown.text = headline;
        shown.detail = std::string(t);
        break;
    }
    shown.excerpt = shorten_for_tooltip(shown.text);
    return shown;
}

} // namespace qvn
