#pragma once
// The update status the pages see, the setters the check and the install report through, the
// update configuration from the sealed entry "update", and the rule every update address passes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sealed.h"
#include "update.h"

namespace qvn {

// The version this program is.
inline constexpr std::string_view kRunningVersion = QVN_VERSION;

// The fixed trouble texts of a check and an install.
namespace update_text {
inline constexpr const char* kOffline = "No internet connection. QVN will look again later.";
inline constexpr const char* kNoCheck = "QVN could not check for updates just now.";
inline constexpr const char* kUnreadable = "QVN could not read the update it was offered.";
inline constexpr const char* kNotForThisComputer = "There is an update, but not for this computer yet.";
inline constexpr const char* kNowhereToSave = "There is nowhere on this computer to save the update.";
inline constexpr const char* kNoDownload = "The update would not download. QVN will try again later.";
inline constexpr const char* kTooLarge = "The update was larger than QVN expected, so it was not downloaded.";
inline constexpr const char* kStopped = "The update stopped downloading part way. QVN will try again.";
inline constexpr const char* kUnsafe = "The update did not pass its safety check, so QVN did not install it.";
inline constexpr const char* kNotSaved = "The update could not be saved to this computer.";
inline constexpr const char* kWouldNotInstall =
    "The last update would not install, so QVN is still on this version.";
} // namespace update_text

// "unknown", "checking", "current", "downloading", "ready", "failed".
std::string_view update_state_text(UpdateState state);

// The page snapshot; the JSON keys follow the member order.
struct UpdateStatus {
    bool configured = false;
    bool auto_update = true;
    UpdateState state = UpdateState::unknown;
    std::string current{kRunningVersion};
    std::optional<std::string> available;
    std::string notes;
    std::optional<std::uint64_t> checked_at;
    std::optional<std::string> trouble;
    std::optional<ProgressJob> job;
    bool busy = false;
};

UpdateStatus update_status(const AppHandle& app);
// {"configured","auto","state","current","available","notes","checkedAt","trouble","job","busy"}.
nlohmann::ordered_json update_status_record(const UpdateStatus& status);
// The record as compact JSON text.
std::string update_status_json(const UpdateStatus& status);

// The setters: no event, except set_update_progress, which sends the status.
void set_update_state(const AppHandle& app, UpdateState state, std::optional<std::string> trouble);
void set_update_available(const AppHandle& app, std::optional<std::string> version, std::string notes);
void set_update_checked_at(const AppHandle& app, std::uint64_t unix_seconds);
void set_update_progress(const AppHandle& app, std::optional<ProgressJob> job);

struct UpdateConfig {
    std::string feed; // the manifest's address
    std::string key;  // the minisign public key, one line of Base64
};

// From the sealed entry "update" (keys feed and key, the last line of a key wins); none when the
// entry is missing, either value is empty or the feed address is not allowed.
std::optional<UpdateConfig> update_config(const SealedStore& store);

// Whether an update address may be fetched: "https://" and at least one more character, or
// "http://" to 127.0.0.1, localhost or [::1]; never an address whose authority holds "@" (the
// host after it is where a connection would go). Exact and case-sensitive.
bool is_allowed_update_url(std::string_view url);

} // namespace qvn
