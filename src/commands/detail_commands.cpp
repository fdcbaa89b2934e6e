// Answer-detail commands, and the reading of a detailed answer they show.
#include "commands/bodies.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "commands/answer_detail.h"
#include "reply.h"
#include "text.h"
#include "window.h"

namespace qvn {

namespace {

// Folds only A to Z to lower case, so every other byte, each byte of a multi-byte character
// included, must match exactly; different lengths fail at once.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_heading_mark(char c) { return c == ' ' || c == '#' || c == '*'; }

// The lines of the text, split at each line feed; a carriage return right before it belongs to
// the line ending.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A carriage return is dropped only when a line feed follows it, so a lone carriage return
        // at the very end of the text stays on the last line.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// "-", "*", en dash, em dash and bullet, in any mix.
std::string_view drop_list_marks(std::string_view text) {
    static constexpr std::array<std::string_view, 5> kMarks = {"-", "*", "\u2013", "\u2014", "\u2022"};
    for (;;) {
        bool dropped = false;
        for (auto mark : kMarks) {
            if (text.starts_with(mark)) {
                text.remove_prefix(mark.size());
                dropped = true;
                break;
            }
        }
        if (!dropped) return text;
    }
}

bool is_marker_line(std::string_view line) {
    // The marker is stripped the same way once, on first use, so the match ignores heading marks,
    // trailing colons and ASCII case on both sides; a blank line never counts as the marker.
    static const std::string_view marker = strip_heading_marks(kRejectedMarker);
    return !trim_white_space(line).empty() && equal_ignoring_ascii_case(strip_heading_marks(line), marker);
}

} // namespace

// Example: "**Rejected:**" loses its leading stars, then its trailing stars, and only then its
// colon, giving "Rejected"; a colon inside the marks is reached only after the marks are gone.
std::string_view strip_heading_marks(std::string_view line) {
    line = trim_white_space(line);
    while (!line.empty() && is_heading_mark(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_heading_mark(line.back())) line.remove_suffix(1);
    while (!line.empty() && line.back() == ':') line.remove_suffix(1);
    return line;
}

// Each call consumes lines from at_ onward until one is not blank, so repeated calls walk the
// remaining lines once; none is returned after the last.
std::optional<RejectedOption> RejectedOptions::next_rejected_option() {
    // Tried in this order; the first one found anywhere in the line splits it.
    static constexpr std::array<std::string_view, 4> kSeparators = {" \u2014 ", " \u2013 ", " - ", ": "};
    while (at_ < lines_.size()) {
        std::string_view text = trim_white_space(drop_list_marks(trim_white_space(lines_[at_++])));
        if (text.empty()) continue;
        for (auto separator : kSeparators) {
            // Only the first occurrence splits, so "A - b - c" gives label "A" and note "b - c".
            const std::size_t at = text.find(separator);
            if (at == std::string_view::npos) continue;
            return RejectedOption{std::string(trim_white_space(text.substr(0, at))),
                                  std::string(trim_white_space(text.substr(at + separator.size())))};
        }
        // A line without any separator becomes a label with an empty note.
        return RejectedOption{std::string(text), ""};
    }
    return std::nullopt;
}

AnswerDetail parse_answer_detail(std::string_view text) {
    const auto lines = split_lines(trim_white_space(text));
    // With no marker line, marker stays at the end, so every line feeds the headline and
    // explanation and rejected stays empty.
    std::size_t marker = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_marker_line(lines[i])) {
            marker = i;
            break;
        }
    }

    AnswerDetail detail;
    std::size_t i = 0;
    for (; i < marker; ++i) {
        const auto line = trim_white_space(lines[i]);
        if (!line.empty()) {
            detail.headline = strip_answer_prefix(line);
            // The break skips the loop's own increment, so without this the headline line would
            // also open the first paragraph.
            ++i;
            break;
        }
    }
    std::string paragraph;
    for (; i < marker; ++i) {
        const auto line = trim_white_space(lines[i]);
        if (line.empty()) {
            if (!paragraph.empty()) detail.explanation.push_back(std::move(paragraph));
            // The moved-from string is cleared so the next paragraph starts empty.
            paragraph.clear();
            continue;
        }
        if (!paragraph.empty()) paragraph += ' ';
        paragraph += line;
    }
    // The text was trimmed, so the last paragraph has no blank line after it and is flushed here.
    if (!paragraph.empty()) detail.explanation.push_back(std::move(paragraph));

    if (marker < lines.size()) {
        // The lines are views into text; each option copies its strings out, so the returned
        // detail does not refer to text.
        RejectedOptions tail({lines.begin() + static_cast<std::ptrdiff_t>(marker) + 1, lines.end()});
        while (auto option = tail.next_rejected_option()) detail.rejected.push_back(std::move(*option));
    }
    return detail;
}

nlohmann::ordered_json answer_detail_value(const AnswerDetail& detail) {
    nlohmann::ordered_json out;
    out["headline"] = detail.headline;
    out["explanation"] = detail.explanation;
    // An explicit empty array makes "rejected" read [] when nothing was rejected; a default value
    // would be null.
    auto rejected = nlohmann::ordered_json::array();
    for (const auto& option : detail.rejected) {
        nlohmann::ordered_json row;
        row["label"] = option.label;
        row["note"] = option.note;
        rejected.push_back(std::move(row));
    }
    out["rejected"] = std::move(rejected);
    return out;
}

// Keeps heights within 220 to 620: 100 gives 220, 900 gives 620, 400 stays 400.
double clamp_details_height(double height) { return std::min(620.0, std::max(220.0, height)); }

} // namespace qvn

namespace qvn::commands {

Outcome answer_detail(const AppHandle& app) {
    const auto text = app->state.last_answer_text();
    if (!text) return CommandReply{nullptr};
    return CommandReply{answer_detail_value(parse_answer_detail(*text))};
}

Outcome copy_answer(const AppHandle& app) {
    const auto text = app->state.last_answer_text();
    if (!text) return CommandReply{false};
    return CommandReply{app->shell->set_clipboard_text(*text)};
}

// Answers null whether or not the details window exists; without it nothing is resized or shown.
Outcome fit_details(const AppHandle& app, double height) {
    auto& shell = *app->shell;
    if (!shell.window_exists(kDetailsWindow)) return CommandReply{nullptr};
    // A height that is not finite leaves the size as it is; the window is shown either way.
    if (std::isfinite(height)) {
        shell.set_inner_size(kDetailsWindow, LogicalSize{kDetailsWidth, clamp_details_height(height)});
    }
    // The resize comes first, so the window is revealed at its fitted height.
    reveal_details(app);
    return CommandReply{nullptr};
}

} // namespace qvn::commands
