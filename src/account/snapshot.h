#pragma once
// The account details and the account view.
#include <memory>
#include <optional>
#include <string>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// Fetches the account details into the Account record; none on success, else the message.
// Seam: the account details come with the account view; until then nothing is fetched.
std::optional<std::string> fetch_snapshot(const AppHandle& app);

// Sends the account view to the pages ("qvn://account").
// Seam: comes with the account view; until then nothing is sent.
void emit_account(const AppHandle& app);

// The body of the start-up account refresh thread (refresh the session, load the details).
// Seam: comes with the account view; until then it has nothing to refresh.
void refresh_account_at_start(const AppHandle& app);

} // namespace qvn
