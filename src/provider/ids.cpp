/*
 * Maps each ProviderId to its id text, display label and command-line tool name through switches,
 * and maps text back to an id by walking kProviderOrder.
 */
#include "provider/ids.h"

namespace qvn {

std::string_view provider_id_text(ProviderId id) {
    switch (id) {
    case ProviderId::claude: return "claude";
    case ProviderId::chatgpt: return "chatgpt";
    case ProviderId::gemini: return "gemini";
    case ProviderId::ollama: return "ollama";
    }
    // Reached only for a value outside the four enumerators, since each case returns; the caller
    // then gets an empty text.
    return "";
}

std::string_view provider_label(ProviderId id) {
    switch (id) {
    case ProviderId::claude: return "Claude";
    case ProviderId::chatgpt: return "ChatGPT";
    case ProviderId::gemini: return "Gemini";
    case ProviderId::ollama: return "Ollama";
    }
    return "";
}

std::optional<ProviderId> provider_from_text(std::string_view text) {
    for (ProviderId id : kProviderOrder) {
        // The match is exact and case-sensitive, so "Claude" finds nothing and gives none.
        if (provider_id_text(id) == text) return id;
    }
    return std::nullopt;
}

std::optional<std::string_view> provider_tool_name(ProviderId id) {
    switch (id) {
    case ProviderId::claude: return "claude";
    case ProviderId::chatgpt: return "codex";
    case ProviderId::gemini: return "agy";
    case ProviderId::ollama: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace qvn
