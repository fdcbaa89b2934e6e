// Preference, hotkey, answer-mode and provider commands.
#include "commands/bodies.h"

#include "app_context.h"
#include "lib.h"

namespace qvn::commands {

// Commands whose behaviour is not built yet answer kNoBody, so the page gets
// "Command {} not found" exactly as for an unknown name.

Outcome app_info(const AppHandle& app) {
    nlohmann::ordered_json info;
    info["name"] = kProductName;
    info["shortName"] = kShortName;
    info["tagline"] = kTagline;
    info["version"] = QVN_VERSION;
    info["platform"] = "linux";
    info["cornerRadius"] = corner_radius(*app);
    info["dev"] = false;
    return CommandReply{std::move(info)};
}

Outcome hotkeys(const AppHandle& /*app*/) { return kNoBody; }

Outcome set_hotkey(const AppHandle& /*app*/, const std::string& /*id*/, const ComboInput& /*combo*/) { return kNoBody; }

Outcome reset_hotkey(const AppHandle& /*app*/, const std::string& /*id*/) { return kNoBody; }

Outcome capture_hotkeys(const AppHandle& /*app*/, bool /*active*/) { return kNoBody; }

Outcome answer_modes(const AppHandle& /*app*/) { return kNoBody; }

Outcome set_answer_mode(const AppHandle& /*app*/, const std::string& /*id*/) { return kNoBody; }

Outcome providers(const AppHandle& /*app*/) { return kNoBody; }

Outcome select_provider(const AppHandle& /*app*/, const std::string& /*id*/) { return kNoBody; }

Outcome select_variant(const AppHandle& /*app*/, const std::string& /*id*/, const std::optional<std::string>& /*slug*/) { return kNoBody; }

Outcome discover_models(const AppHandle& /*app*/) { return kNoBody; }

Outcome rescan_providers(const AppHandle& /*app*/) { return kNoBody; }

Outcome preferences(const AppHandle& /*app*/) { return kNoBody; }

Outcome set_preference(const AppHandle& /*app*/, const std::string& /*key*/, bool /*value*/) { return kNoBody; }

} // namespace qvn::commands
