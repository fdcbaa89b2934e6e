#pragma once
// The four answer modes, stored as one byte, with their ids as written in settings.json, the
// tray menu and the page commands.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn {

enum class AnswerMode : std::uint8_t { LetterOnly = 0, Choice = 1, Short = 2, Detailed = 3 };

inline constexpr std::array<AnswerMode, 4> kAnswerModes = {
    AnswerMode::LetterOnly, AnswerMode::Choice, AnswerMode::Short, AnswerMode::Detailed};

constexpr std::string_view answer_mode_id(AnswerMode mode) {
    switch (mode) {
    case AnswerMode::LetterOnly: return "letter-only";
    case AnswerMode::Choice: return "choice";
    case AnswerMode::Short: return "short";
    case AnswerMode::Detailed: return "detailed";
    }
    return "letter-only";
}

// The mode with exactly this id (case counts), or none.
constexpr std::optional<AnswerMode> answer_mode_from_id(std::string_view id) {
    for (auto mode : kAnswerModes) {
        if (answer_mode_id(mode) == id) return mode;
    }
    return std::nullopt;
}

} // namespace qvn
