/*
 * Builds the argument lists for every call the program makes to the three AI tools. Each list is
 * returned as a fresh vector, to be appended after a LaunchSpec's leading arguments. Model names
 * from outside pass through safe_model_slug before they are placed after a model option.
 */
#include "provider/commands.h"

#include <algorithm>

namespace qvn::commands {

std::optional<std::string> safe_model_slug(std::optional<std::string_view> slug) {
    // For example, "-x" or an empty slug gives none; bytes of 0x80 and above pass, so non-ASCII
    // UTF-8 names are kept.
    if (!slug || slug->empty() || slug->front() == '-') return std::nullopt;
    bool has_control = std::any_of(slug->begin(), slug->end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Rejects the C0 control bytes and DEL, such as the line feed in "m\n".
        return u < 0x20 || u == 0x7f;
    });
    if (has_control) return std::nullopt;
    return std::string(*slug);
}

Args claude_auth_status() { return {"auth", "status"}; }

Args claude_auth_login() { return {"auth", "login"}; }

Args claude_help() { return {"--help"}; }

Args claude_answer(std::optional<std::string_view> model) {
    // A rejected or missing model falls back to "opus", so the run always names a model.
    std::string slug = safe_model_slug(model).value_or("opus");
    // Each empty string is an argument of its own, giving --tools, --setting-sources and
    // --system-prompt an empty value.
    return {"-p",
            "--input-format", "stream-json",
            "--output-format", "stream-json",
            "--verbose",
            "--model", slug,
            "--tools", "",
            "--strict-mcp-config",
            "--disable-slash-commands",
            "--setting-sources", "",
            "--no-session-persistence",
            "--system-prompt", ""};
}

Args codex_login_status() { return {"login", "status"}; }

Args codex_login() { return {"login"}; }

Args codex_debug_models() { return {"debug", "models"}; }

Args codex_answer(const std::string& picture, std::optional<std::string_view> model) {
    Args args{"exec",
              "--json",
              "-c", "model_reasoning_effort=\"none\"",
              "--ephemeral",
              "--skip-git-repo-check",
              "-s", "read-only",
              "-i", picture};
    // The model comes after the picture and before the closing "-", which stays last.
    if (auto slug = safe_model_slug(model)) {
        args.push_back("-m");
        args.push_back(*slug);
    }
    args.push_back("-");
    return args;
}

Args agy_models() { return {"models"}; }

Args agy_answer(std::optional<std::string_view> model) {
    Args args{"--input-format", "stream-json",
              "--output-format", "stream-json",
              "--sandbox",
              "--dangerously-skip-permissions",
              "--disable-slash-commands"};
    // Without a usable model, no --model option is passed at all.
    if (auto slug = safe_model_slug(model)) {
        args.push_back("--model");
        args.push_back(*slug);
    }
    // "--print=" stays last, after the optional model.
    args.push_back("--print=");
    return args;
}

Args tool_version() { return {"--version"}; }

} // namespace qvn::commands
