#pragma once
// The sign-ins of the AI command-line tools. A sign-in runs the tool's own login command as a
// hidden child in a process group of its own, catches the first https address the tool prints
// (the wizard shows it; `open_sign_in_page` opens it), passes each code typed in the wizard to
// the tool's standard input as one line, and probes the tool's sign-in state until it reports
// the user signed in, the command gives up, the user cancels or the time limit passes. It
// reports only through the Setup record (job, page, wants-code, the provider's trouble text).
//
//   claude  auth login   wants a code   probe: claude auth status says logged in
//   codex   login        no code        probe: codex login status says logged in
//   agy     models       wants a code   probe: agy models lists a model
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "provider/ids.h"
#include "setup.h"

namespace qvn {

// The worker body of the `authorize` command for claude, chatgpt or gemini (any other provider
// returns at once). Returns nothing; when another install or sign-in holds the Setup it does
// nothing at all. Ends with end_setup_job, a provider rescan and emit_setup; the login command
// and every process it started are ended on every way out.
void run_provider_sign_in(const AppHandle& app, ProviderId id);

// The line callback of the login command (both output streams): stores the line's first https
// address as the Setup's sign-in page while none is stored, and emits the setup snapshot.
void catch_sign_in_page(const AppHandle& app, const std::string& line);

// The sign-in address of one output line: from the first "https://" (exact case) up to, not
// including, the first Unicode white space; none when there is no such text or it is
// "https://" alone.
std::optional<std::string> sign_in_address(std::string_view line);

// Hands a code typed in the wizard to the running sign-in, without waiting: the code trimmed of
// Unicode white space at both ends. False, and nothing sent, when nothing remains, when the
// trimmed code still holds a line break (a tool reads one line; the rest would be typed into its
// next prompt), when no sign-in is running, or when the sign-in has stopped reading.
bool send_sign_in_code(Setup& setup, std::string_view typed);

// The sign-in page address of the running sign-in (declared with the Setup record):
//   std::optional<std::string> pending_sign_in_url(const Setup& setup);

// The phase texts of a sign-in, filled with the provider's label.
std::string sign_in_opening_phase(std::string_view label);   // "Opening your browser for {}…"
std::string sign_in_waiting_phase(std::string_view label);   // "Finish signing in to {} in your browser…"
std::string sign_in_finishing_phase(std::string_view label); // "Finishing {} sign-in…"

// The failure texts.
inline constexpr std::string_view kSignInNoStart = "QVN could not start the sign-in. Try again.";
inline constexpr std::string_view kSignInUnfinished = "That sign-in did not finish. Try again.";
inline constexpr std::string_view kSignInTimedOut = "The sign-in timed out. Try again.";

} // namespace qvn
