// Account, referral and feedback commands.
#include "commands/bodies.h"

namespace qvn::commands {

// Commands whose behaviour is not built yet answer kNoBody, so the page gets
// "Command {} not found" exactly as for an unknown name.

Outcome account(const AppHandle& /*app*/) { return kNoBody; }

Outcome sign_in(const AppHandle& /*app*/) { return kNoBody; }

Outcome cancel_sign_in(const AppHandle& /*app*/) { return kNoBody; }

Outcome sign_out(const AppHandle& /*app*/) { return kNoBody; }

Outcome refresh_account(const AppHandle& /*app*/) { return kNoBody; }

Outcome check_affiliate(const AppHandle& /*app*/) { return kNoBody; }

Outcome copy_referral_link(const AppHandle& /*app*/) { return kNoBody; }

Outcome open_affiliate_page(const AppHandle& /*app*/) { return kNoBody; }

Outcome open_affiliate_dashboard(const AppHandle& /*app*/) { return kNoBody; }

Outcome feedback(const AppHandle& /*app*/) { return kNoBody; }

Outcome submit_feedback(const AppHandle& /*app*/, std::uint8_t /*rating*/, const std::optional<std::string>& /*category*/, const std::optional<std::string>& /*message*/) { return kNoBody; }

Outcome take_feedback_draft(const AppHandle& /*app*/) { return kNoBody; }

Outcome dismiss_feedback_notice(const AppHandle& /*app*/) { return kNoBody; }

Outcome expand_feedback(const AppHandle& /*app*/, std::optional<std::uint8_t> /*rating*/) { return kNoBody; }

Outcome rate_from_prompt(const AppHandle& /*app*/, std::uint8_t /*rating*/) { return kNoBody; }

Outcome dismiss_feedback_prompt(const AppHandle& /*app*/) { return kNoBody; }

Outcome prompt_ready(const AppHandle& /*app*/) { return kNoBody; }

Outcome open_settings(const AppHandle& /*app*/, const std::optional<std::string>& /*section*/) { return kNoBody; }

} // namespace qvn::commands
