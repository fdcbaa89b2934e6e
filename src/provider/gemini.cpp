#include "provider/gemini.h"

namespace qvn {

AnswerOutcome ask_gemini(const AppHandle&, const LaunchSpec&, std::span<const std::uint8_t>, std::string_view,
                         std::optional<std::string_view>) {
    return AnswerError::SomethingWentWrong;
}

} // namespace qvn
