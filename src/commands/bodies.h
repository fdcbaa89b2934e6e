#pragma once
// The bodies of the page commands, one module per command family. The bridge has read and
// checked each command's arguments before it calls the body. A body answers a JSON value or an
// error text; kNoBody means the command is not built yet, and the page then gets the same
// "Command {} not found" as for an unknown name.
#include <cstdint>
#include <optional>
#include <string>

#include "app.h"
#include "commands/bridge.h"
#include "platform/shell.h"

namespace qvn::commands {

using Outcome = std::optional<CommandReply>;
inline constexpr std::nullopt_t kNoBody = std::nullopt;

// Preferences, hotkeys, answer modes and providers (app_commands.cpp).
Outcome app_info(const AppHandle& app);
Outcome hotkeys(const AppHandle& app);
Outcome set_hotkey(const AppHandle& app, const std::string& id, const ComboInput& combo);
Outcome reset_hotkey(const AppHandle& app, const std::string& id);
// `window` is the calling window's label.
Outcome capture_hotkeys(const AppHandle& app, bool active, const std::string& window);
Outcome answer_modes(const AppHandle& app);
Outcome set_answer_mode(const AppHandle& app, const std::string& id);
Outcome providers(const AppHandle& app);
Outcome select_provider(const AppHandle& app, const std::string& id);
Outcome select_variant(const AppHandle& app, const std::string& id,
                       const std::optional<std::string>& slug);
Outcome discover_models(const AppHandle& app);
Outcome rescan_providers(const AppHandle& app);
Outcome preferences(const AppHandle& app);
Outcome set_preference(const AppHandle& app, const std::string& key, bool value);

// Setup (setup_commands.cpp).
Outcome wizard(const AppHandle& app);
Outcome install_provider(const AppHandle& app, const std::string& id);
Outcome authorize(const AppHandle& app, const std::string& id);
Outcome send_sign_in_code(const AppHandle& app, const std::string& code);
Outcome open_sign_in_page(const AppHandle& app);
Outcome cancel_setup(const AppHandle& app);
Outcome finish_setup(const AppHandle& app);
Outcome open_setup(const AppHandle& app);
Outcome open_test_quiz(const AppHandle& app);
Outcome wizard_ready(const AppHandle& app);

// Local model (ollama_commands.cpp).
Outcome ollama_panel(const AppHandle& app);
Outcome install_ollama(const AppHandle& app);
Outcome start_ollama(const AppHandle& app);
Outcome download_ollama_model(const AppHandle& app, const std::string& name);
Outcome cancel_ollama_job(const AppHandle& app);

// Updates (update_commands.cpp).
Outcome updates(const AppHandle& app);
Outcome check_for_updates(const AppHandle& app);
Outcome install_update(const AppHandle& app);

// Account, referral and feedback (account_commands.cpp).
Outcome account(const AppHandle& app);
Outcome sign_in(const AppHandle& app);
Outcome cancel_sign_in(const AppHandle& app);
Outcome sign_out(const AppHandle& app);
Outcome refresh_account(const AppHandle& app);
Outcome check_affiliate(const AppHandle& app);
Outcome copy_referral_link(const AppHandle& app);
Outcome open_affiliate_page(const AppHandle& app);
Outcome open_affiliate_dashboard(const AppHandle& app);
Outcome feedback(const AppHandle& app);
Outcome submit_feedback(const AppHandle& app, std::uint8_t rating,
                        const std::optional<std::string>& category,
                        const std::optional<std::string>& message);
Outcome take_feedback_draft(const AppHandle& app);
Outcome dismiss_feedback_notice(const AppHandle& app);
Outcome expand_feedback(const AppHandle& app, std::optional<std::uint8_t> rating);
Outcome rate_from_prompt(const AppHandle& app, std::uint8_t rating);
Outcome dismiss_feedback_prompt(const AppHandle& app);
Outcome prompt_ready(const AppHandle& app);
Outcome open_settings(const AppHandle& app, const std::optional<std::string>& section);

// Answer details (detail_commands.cpp).
Outcome answer_detail(const AppHandle& app);
Outcome copy_answer(const AppHandle& app);
Outcome fit_details(const AppHandle& app, double height);

} // namespace qvn::commands
