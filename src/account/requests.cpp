/*
 * Sends the account backend's data and function calls and turns their failures into the errors and
 * messages shown to the user. backend_request and call_backend_rpc each read the sealed config,
 * build a POST with the apikey and bearer token, and send it through send_to_backend; the reply
 * body is parsed strictly and then wiped. backend_request lets the agent fail error statuses and
 * sorts them with classify_http_error. call_backend_rpc reads the status itself so it can pass on
 * the reply's own error texts. The JSON helpers write compact text into a plain string or into
 * SecureBuffer storage, and wipe_json zeroes string values in place.
 */
#include "account/requests.h"

#include <openssl/crypto.h>

#include "account.h"
#include "account/endpoints.h"
#include "app.h"
#include "json_util.h"
#include "sealed.h"

namespace qvn {

// The return after the switch covers a value outside the enumerators, such as one cast from a raw
// byte, which no case matches.
std::string backend_error_message(BackendError kind) {
    switch (kind) {
    case BackendError::Offline: return "No internet connection. Try again once you are back online.";
    case BackendError::SignedOut: return "You have been signed out. Sign in again to continue.";
    case BackendError::NotConfigured: return "Accounts are not available in this build.";
    case BackendError::Rejected: return "Sign-in did not complete. Try again.";
    case BackendError::Unreachable: return "Could not reach your account. Try again in a moment.";
    }
    return "Could not reach your account. Try again in a moment.";
}

// Rejected and Unreachable share the code "refused" but keep their own messages.
RpcError rpc_error_from(BackendError kind) {
    switch (kind) {
    case BackendError::Offline: return {"offline", backend_error_message(kind)};
    case BackendError::SignedOut: return {"signed_out", backend_error_message(kind)};
    case BackendError::NotConfigured: return {"not_configured", backend_error_message(kind)};
    case BackendError::Rejected:
    case BackendError::Unreachable: return {"refused", backend_error_message(kind)};
    }
    return {"refused", backend_error_message(BackendError::Unreachable)};
}

// A null status_kind sends every status error to Unreachable, as does any error kind that is
// neither transport nor status.
BackendError classify_http_error(const HttpError& error, BackendError (*status_kind)(long status)) {
    if (error.is_transport()) return BackendError::Offline;
    if (error.kind == HttpErrorKind::status && status_kind != nullptr) return status_kind(error.status);
    return BackendError::Unreachable;
}

HttpResult<HttpResponse> send_to_backend(const AppHandle& app, HttpRequest request, TimeLimit limit) {
    // This is set on every request here, so a redirect cannot carry the apikey header or bearer
    // token to another origin.
    request.same_origin_redirects = true;
    return http_agent().fetch(request, limit, app->limits.account.reply_cap);
}

std::string compact_json(const nlohmann::json& value) {
    // Indent -1 gives the single-line form, and the replace handler substitutes invalid UTF-8
    // instead of throwing, so a body built from lossy text still serialises.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Where nlohmann's writer puts the text: wiped storage instead of a std::string that frees each
// buffer it outgrows.
class WipedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit WipedOutput(SecureBuffer& out) : out_(out) {}
    // Each character or run goes straight into the SecureBuffer; this adapter keeps no buffer of
    // its own.
    void write_character(char c) override { out_.append(std::string_view(&c, 1)); }
    void write_characters(const char* s, std::size_t length) override { out_.append(std::string_view(s, length)); }

private:
    SecureBuffer& out_;
};

} // namespace

void append_compact_json_wiped(SecureBuffer& out, const nlohmann::json& value) {
    using Writer = nlohmann::detail::serializer<nlohmann::json>;
    // The writer escapes each text in a buffer of its own: it lives in wiped memory as well.
    const auto writer = std::allocate_shared<Writer>(WipingAllocator<Writer>(), std::make_shared<WipedOutput>(out),
                                                     ' ', nlohmann::detail::error_handler_t::replace);
    // The flags turn off pretty printing and ensure_ascii, so UTF-8 is written as is, with indent
    // step 0.
    writer->dump(value, false, false, 0);
}

SecureBuffer compact_json_wiped(const nlohmann::json& value) {
    SecureBuffer out;
    append_compact_json_wiped(out, value);
    return out;
}

void wipe_json(nlohmann::json& value) noexcept {
    // A list of what is left to visit rather than recursion: a reply may nest deeper than a
    // worker's stack would take.
    std::vector<nlohmann::json*> left{&value};
    while (!left.empty()) {
        nlohmann::json& item = *left.back();
        left.pop_back();
        if (item.is_string()) {
            // get_ref returns the stored string itself, so the wipe overwrites the text inside the
            // value rather than a copy.
            wipe_text(item.get_ref<std::string&>());
        } else if (item.is_array()) {
            for (auto& element : item.get_ref<nlohmann::json::array_t&>()) left.push_back(&element);
        } else if (item.is_object()) {
            // Keys are not visited; only member values are queued.
            for (auto& [key, member] : item.get_ref<nlohmann::json::object_t&>()) left.push_back(&member);
        }
    }
}

namespace {

BackendError data_status_kind(long status) {
    // Only 401 maps to SignedOut; a 403 or a 500, for example, becomes Unreachable.
    return status == 401 ? BackendError::SignedOut : BackendError::Unreachable;
}

// A reply that gives a key twice in one object is not read: which of the two a reader would
// take is anybody's guess (the referral standing, for one, must refuse it).
std::optional<nlohmann::json> parse_reply(std::string& body) {
    auto value = parse_json_strict(body);
    // The raw body is zeroed whether or not parsing succeeded, so a token in the reply text does
    // not outlive this call.
    OPENSSL_cleanse(body.data(), body.size());
    return value;
}

} // namespace

BackendResult<nlohmann::json> backend_request(const AppHandle& app, std::string_view access_token,
                                              std::string_view path, const nlohmann::json& body) {
    const auto config = backend_config(app->sealed);
    if (!config) return BackendError::NotConfigured;
    auto request = HttpRequest::post(data_url(*config, path), compact_json(body));
    request.header("apikey", config->key);
    request.header("Content-Type", "application/json");
    request.bearer(access_token);
    auto reply = send_to_backend(app, std::move(request), TimeLimit(app->limits.account.request));
    // Error statuses arrive here as failures. Transport failures become Offline, 401 becomes
    // SignedOut, and everything else becomes Unreachable.
    if (!reply) return classify_http_error(reply.error(), data_status_kind);
    // A redirect that was not followed is a reply this routine cannot use.
    if (reply->status >= 300 && reply->status < 400) return BackendError::Unreachable;
    auto value = parse_reply(reply->body);
    if (!value) return BackendError::Unreachable;
    return std::move(*value);
}

RpcResult call_backend_rpc(const AppHandle& app, const Session& session, std::string_view function,
                           const nlohmann::json& body) {
    const auto config = backend_config(app->sealed);
    if (!config) return rpc_error_from(BackendError::NotConfigured);
    auto request = HttpRequest::post(function_url(*config, function), compact_json(body));
    request.header("apikey", config->key);
    request.bearer(session.access_token);
    request.header("Content-Type", "application/json");
    // Error statuses come back as replies rather than failures, so the status and body can be read
    // below.
    request.error_status_fails = false;
    auto reply = send_to_backend(app, std::move(request), TimeLimit(app->limits.account.request));
    if (!reply) {
        return reply.error().is_transport() ? rpc_error_from(BackendError::Offline)
                                            : rpc_error_from(BackendError::Unreachable);
    }
    // A body that is empty or fails strict parsing, including one with a duplicate key, becomes
    // null; the body is wiped either way.
    nlohmann::json value = parse_reply(reply->body).value_or(nullptr);
    const long status = reply->status;
    // A 204 with no body, for example, returns null as a success.
    if (status >= 200 && status <= 299) return value;
    if (status == 401) return rpc_error_from(BackendError::SignedOut);
    // This is the default for any other status, such as a 500 with a plain text body. The reply's
    // "error" code and "message" text each replace their part only when present as strings.
    RpcError error{"refused", backend_error_message(BackendError::Unreachable)};
    if (value.is_object()) {
        if (auto code = value.find("error"); code != value.end() && code->is_string()) error.code = code->get<std::string>();
        if (auto text = value.find("message"); text != value.end() && text->is_string()) {
            error.message = text->get<std::string>();
        }
    }
    return error;
}

} // namespace qvn
