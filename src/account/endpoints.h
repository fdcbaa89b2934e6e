#pragma once
// Every address of the account backend in one place. The data and function prefixes, the data
// paths and the function names are hidden short texts, rebuilt at each use.
//
//   authorize   base + /auth/v1/authorize?...          opened in the browser
//   pkce token  base + /auth/v1/token?grant_type=pkce   POST, apikey
//   refresh     base + /auth/v1/token?grant_type=refresh_token
//   logout      base + /auth/v1/logout                 POST, apikey, Authorization
//   data        base + data prefix + snapshot, standing or feedback path (backend_request)
//   functions   base + function prefix + referral or feedback function (call_backend_rpc)
//   probe       base + probe path                      GET, apikey
#include <string>
#include <string_view>

namespace qvn {

struct BackendConfig;

inline constexpr std::string_view kPkceTokenPath = "/auth/v1/token?grant_type=pkce";
inline constexpr std::string_view kRefreshTokenPath = "/auth/v1/token?grant_type=refresh_token";
inline constexpr std::string_view kLogoutPath = "/auth/v1/logout";

// base + "/auth/v1/authorize?provider=google&redirect_to=" + the encoded redirect address +
// "&code_challenge=" + the encoded challenge + "&code_challenge_method=s256".
std::string authorize_url(const BackendConfig& config, std::string_view redirect, std::string_view challenge);
// base + an auth path above.
std::string auth_url(const BackendConfig& config, std::string_view path);
// base + data prefix + path.
std::string data_url(const BackendConfig& config, std::string_view path);
// base + function prefix + name.
std::string function_url(const BackendConfig& config, std::string_view name);
// base + probe path.
std::string probe_url(const BackendConfig& config);

// The hidden texts the callers pass to backend_request and call_backend_rpc.
std::string snapshot_path();
std::string standing_path();
std::string feedback_path();
std::string referral_function();
std::string feedback_function();

} // namespace qvn
