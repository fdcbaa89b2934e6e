#pragma once
// The four AI providers, their id texts, labels and command-line tool names.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn {

enum class ProviderId : std::uint8_t { claude = 0, chatgpt = 1, gemini = 2, ollama = 3 };

// Every walk over the providers goes in this order.
inline constexpr std::array<ProviderId, 4> kProviderOrder{
    ProviderId::claude, ProviderId::chatgpt, ProviderId::gemini, ProviderId::ollama};

// "claude", "chatgpt", "gemini", "ollama".
std::string_view provider_id_text(ProviderId id);
// "Claude", "ChatGPT", "Gemini", "Ollama".
std::string_view provider_label(ProviderId id);
std::optional<ProviderId> provider_from_text(std::string_view text);
// The command-line tool of a provider: "claude", "codex", "agy"; none for ollama.
std::optional<std::string_view> provider_tool_name(ProviderId id);

} // namespace qvn
