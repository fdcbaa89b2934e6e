#pragma once
// Every command line that the program gives the three AI command-line tools, in one place: the
// arguments that follow a tool's LaunchSpec (program and leading arguments). Time limits live in Limits::Provider.
//
//   claude  auth status                      sign-in probe
//   claude  --help                           model aliases
//   claude  -p ... --system-prompt ""        answer run (JSON line with the picture on stdin)
//   claude  auth login                       sign-in (a code may follow on stdin)
//   codex   login status                     sign-in probe
//   codex   login                            sign-in
//   codex   debug models                     model catalogue
//   codex   exec --json ... -i FILE [-m M] - answer run (prompt on stdin)
//   agy     models                           sign-in probe and model list
//   agy     --input-format ... --print=      answer run (JSON line on stdin)
//   each    --version                        version read
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::commands {

using Args = std::vector<std::string>;

// A model slug that may safely follow a model option: not empty, not starting with "-" (it
// would be read as an option) and without control characters. Anything else gives none.
std::optional<std::string> safe_model_slug(std::optional<std::string_view> slug);

Args claude_auth_status();
Args claude_auth_login();
Args claude_help();
// The 17 answer-run arguments; an unusable or missing model gives "opus".
Args claude_answer(std::optional<std::string_view> model);

Args codex_login_status();
Args codex_login();
Args codex_debug_models();
// `picture` is the temporary picture file; "-m" and the model only for a usable model.
Args codex_answer(const std::string& picture, std::optional<std::string_view> model);

Args agy_models();
Args agy_answer(std::optional<std::string_view> model);

Args tool_version();

} // namespace qvn::commands
