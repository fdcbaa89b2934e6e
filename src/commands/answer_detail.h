#pragma once
// The details window's reading of a detailed answer: the headline, the paragraphs of the
// explanation, and the wrong options below the line "Why the others are wrong:" with the reason
// each is wrong. Pure functions; the texts are copies.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn {

struct RejectedOption {
    std::string label;
    std::string note;  // empty when the line had no separator
    bool operator==(const RejectedOption&) const = default;
};

struct AnswerDetail {
    std::string headline;
    std::vector<std::string> explanation;
    std::vector<RejectedOption> rejected;
    bool operator==(const AnswerDetail&) const = default;
};

inline constexpr std::string_view kRejectedMarker = "Why the others are wrong:";

// The line as the marker is recognised: trimmed, without leading and trailing spaces, "#" and
// "*", then without trailing ":".
std::string_view strip_heading_marks(std::string_view line);

// Walks the lines below the marker and gives one wrong option per line that holds text after
// its list marks.
class RejectedOptions {
public:
    explicit RejectedOptions(std::vector<std::string_view> lines) : lines_(std::move(lines)) {}
    std::optional<RejectedOption> next_rejected_option();

private:
    std::vector<std::string_view> lines_;
    std::size_t at_ = 0;
};

// The whole reading of an answer text.
AnswerDetail parse_answer_detail(std::string_view text);

// {headline, explanation, rejected: [{label, note}]}.
nlohmann::ordered_json answer_detail_value(const AnswerDetail& detail);

// The details window's inner height for the height its page measured: 220 to 620.
double clamp_details_height(double height);
inline constexpr double kDetailsWidth = 460;

} // namespace qvn
