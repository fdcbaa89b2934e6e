#pragma once
// The two blocking routines through which every data and function call reaches the account
// backend, and the errors they report. Both read the backend address and key from the sealed
// `backend` entry on every call (no entry: nothing is sent) and go through the shared HTTP agent
// with a 15 s limit and a 10 MiB reply cap. Redirects are followed only within the backend's
// own origin, so the key and the token never reach another host. Worker threads only.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "http.h"
#include "secure_buffer.h"

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;
struct Session;
struct BackendConfig;

enum class BackendError : std::uint8_t {
    Offline = 0,       // the request did not get through
    SignedOut = 1,     // the token was refused
    NotConfigured = 2, // no backend in this build
    Rejected = 3,      // the sign-in's code exchange was refused
    Unreachable = 4,   // anything else
};

// The fixed message shown for a kind.
std::string backend_error_message(BackendError kind);

// The failure of a function call: a short machine code and the text to show.
struct RpcError {
    std::string code;
    std::string message;
    bool operator==(const RpcError&) const = default;
};

RpcError rpc_error_from(BackendError kind);

template <class T>
using BackendResult = Expected<T, BackendError>;
using RpcResult = Expected<nlohmann::json, RpcError>;

// POSTs `body` to the data path (the part after the data prefix) with the access token; the
// reply's JSON value, or an error (an error status fails: 401 SignedOut, others Unreachable).
BackendResult<nlohmann::json> backend_request(const AppHandle& app, std::string_view access_token,
                                              std::string_view path, const nlohmann::json& body);

// POSTs `body` to the named backend function with the session's access token; the reply's
// JSON value (null when empty or not JSON) for a 2xx status, else an RpcError: "signed_out" for
// 401, otherwise the reply's own `error` and `message` texts where it has them.
RpcResult call_backend_rpc(const AppHandle& app, const Session& session, std::string_view function,
                           const nlohmann::json& body);

// Transport failures (the request did not get through) are Offline; `status_kind` says what an
// error status is; everything else is Unreachable.
BackendError classify_http_error(const HttpError& error, BackendError (*status_kind)(long status));

// One request to the backend as every routine here sends it: redirects only within the
// backend's origin, the reply capped at the account limit.
HttpResult<HttpResponse> send_to_backend(const AppHandle& app, HttpRequest request, TimeLimit limit);

// Compact JSON with invalid UTF-8 replaced; objects come out in their own key order (byte order
// for nlohmann::json).
std::string compact_json(const nlohmann::json& value);
// The same text written straight into wiped storage, for bodies and records that hold tokens: no
// buffer on the way is freed with the text in it.
SecureBuffer compact_json_wiped(const nlohmann::json& value);
// compact_json_wiped of the value, added at the end of `out`: for records written member by member.
void append_compact_json_wiped(SecureBuffer& out, const nlohmann::json& value);

// Overwrites every string value inside the value with zeros, at any depth: for replies and
// bodies that held tokens. Object keys stay as they are: they name the fields (the secrets are
// values), and the map holds them const.
void wipe_json(nlohmann::json& value) noexcept;

} // namespace qvn
