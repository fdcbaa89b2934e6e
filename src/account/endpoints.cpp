/*
 * Builds every backend address by appending a path to the configured base URL. The data and
 * function prefixes, the probe path and the named paths and functions are rebuilt from hidden
 * texts by reveal_text on each call, so none of them is held in a long-lived string.
 */
#include "account/endpoints.h"

#include "account/sign_in.h"
#include "hidden_texts.h"
#include "sealed.h"

namespace qvn {

std::string authorize_url(const BackendConfig& config, std::string_view redirect, std::string_view challenge) {
    // The redirect and the challenge are percent-encoded so that characters such as ':' and '/' in
    // the loopback redirect stay inside their own query value.
    return config.url + "/auth/v1/authorize?provider=google&redirect_to=" + percent_encode(redirect) +
           "&code_challenge=" + percent_encode(challenge) + "&code_challenge_method=s256";
}

std::string auth_url(const BackendConfig& config, std::string_view path) { return config.url + std::string(path); }

std::string data_url(const BackendConfig& config, std::string_view path) {
    return config.url + reveal_text(hidden::kDataPrefix) + std::string(path);
}

std::string function_url(const BackendConfig& config, std::string_view name) {
    return config.url + reveal_text(hidden::kFunctionPrefix) + std::string(name);
}

std::string probe_url(const BackendConfig& config) { return config.url + reveal_text(hidden::kProbePath); }

std::string snapshot_path() { return reveal_text(hidden::kSnapshotPath); }
std::string standing_path() { return reveal_text(hidden::kStandingPath); }
std::string feedback_path() { return reveal_text(hidden::kFeedbackPath); }
std::string referral_function() { return reveal_text(hidden::kReferralFunction); }
std::string feedback_function() { return reveal_text(hidden::kFeedbackFunction); }

} // namespace qvn
