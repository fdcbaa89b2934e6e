/*
 * Reads the backend's referral standing strictly into a Standing or NotJoined, keeps it in the
 * Affiliate object under its lock together with the time it was read, and turns it into the
 * account view and that view's JSON. refresh_affiliate decides whether a fetch is due and hands
 * fetch_standing to an account thread. That thread refreshes the session, asks for the standing
 * with the access token, and stores a readable reply only while the session still holds that
 * token, then emits the account. pitch_referral reads the same standing through the view to decide
 * whether the referral notice is shown. site_url opens the sealed "site" entry and applies
 * site_url_from's https-or-loopback rule.
 */
#include "affiliate.h"

#include <limits>

#include "account.h"
#include "account/endpoints.h"
#include "app.h"
#include "json_util.h"
#include "notification.h"
#include "sealed.h"
#include "state.h"
#include "window.h"

namespace qvn {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A count or amount: a JSON integer within the signed 64-bit range. nlohmann keeps a number
// written with a fraction or an exponent as a floating-point value, and one beyond the unsigned
// 64-bit range too, so those fail the integer test.
bool read_count(const json& object, const char* key, std::int64_t& out) {
    auto it = object.find(key);
    // A missing key is accepted and leaves `out` untouched, so the field keeps its default of 0
    // from Standing.
    if (it == object.end()) return true;
    // nlohmann stores a non-negative integer as unsigned; anything above INT64_MAX, e.g.
    // 9223372036854775808, is refused here rather than wrapping to a negative count.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    // Negative integers arrive here and already fit the signed range.
    if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
        return true;
    }
    // Text, booleans, null, arrays, objects and floating-point values all refuse the key; null is
    // not treated as absent for counts.
    return false;
}

} // namespace

std::optional<Standing> read_standing(const json& object) {
    if (!object.is_object()) return std::nullopt;
    Standing s;
    auto code = object.find("code");
    // The code is the one required key; without it the whole standing is unreadable.
    if (code == object.end() || !code->is_string()) return std::nullopt;
    s.code = code->get<std::string>();
    // joinedAt may be absent or null, both leaving it none; any other non-text value refuses the
    // standing.
    if (auto it = object.find("joinedAt"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        s.joined_at = it->get<std::string>();
    }
    // Each key is paired with its field so every count passes the same read_count test; the first
    // failure refuses the whole standing.
    const std::pair<const char*, std::int64_t*> counts[] = {
        {"clicks", &s.clicks},           {"signups", &s.signups},       {"conversions", &s.conversions},
        {"pendingCents", &s.pending_cents}, {"paidCents", &s.paid_cents}, {"earnedCents", &s.earned_cents},
        {"minimumCents", &s.minimum_cents},
    };
    for (const auto& [key, out] : counts) {
        if (!read_count(object, key, *out)) return std::nullopt;
    }
    if (auto it = object.find("canWithdraw"); it != object.end()) {
        if (!it->is_boolean()) return std::nullopt;
        s.can_withdraw = it->get<bool>();
    }
    // Only null or absence counts as no payout: any other value, even false or 0, sets
    // open_payout, and its content is never read.
    if (auto it = object.find("openPayout"); it != object.end() && !it->is_null()) s.open_payout = true;
    return s;
}

std::optional<StandingReply> read_standing_reply(const json& reply) {
    // Null is a readable answer meaning not joined, distinct from an unreadable reply, which gives
    // none.
    if (reply.is_null()) return StandingReply{NotJoined{}};
    if (!reply.is_object()) return std::nullopt;
    auto standing = read_standing(reply);
    if (!standing) return std::nullopt;
    return StandingReply{std::move(*standing)};
}

std::optional<StandingReply> read_standing_reply_text(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return std::nullopt;
    return read_standing_reply(*value);
}

// ---- the state object -------------------------------------------------------------------------

std::optional<StandingReply> Affiliate::standing() const {
    std::lock_guard lock(mu_);
    return standing_;
}

bool Affiliate::fetch_due(std::uint64_t now, std::uint64_t gap_seconds) const {
    std::lock_guard lock(mu_);
    // Nothing stored means due whatever the time, which covers the first fetch and the first one
    // after clear().
    if (!standing_) return true;
    // If the clock went back, e.g. last 1000 and now 900, the elapsed time is 0, so with a gap of
    // 300 no fetch is due until now reaches 1300.
    const std::uint64_t since = now > last_refresh_ ? now - last_refresh_ : 0;
    return since >= gap_seconds;
}

void Affiliate::store(StandingReply reply, std::uint64_t now) {
    std::lock_guard lock(mu_);
    standing_ = std::move(reply);
    last_refresh_ = now;
}

void Affiliate::clear() {
    std::lock_guard lock(mu_);
    standing_.reset();
    last_refresh_ = 0;
}

// ---- the view ---------------------------------------------------------------------------------

AffiliateView affiliate_view_of(const std::optional<StandingReply>& standing) {
    AffiliateView v;
    // Never fetched: known and joined stay false and every count stays 0.
    if (!standing) return v;
    v.known = true;
    const auto* s = std::get_if<Standing>(&*standing);
    // NotJoined: known is true but joined stays false.
    if (!s) return v;
    v.joined = true;
    v.code = s->code;
    v.joined_at = s->joined_at;
    v.clicks = s->clicks;
    v.signups = s->signups;
    v.conversions = s->conversions;
    v.pending_cents = s->pending_cents;
    v.paid_cents = s->paid_cents;
    v.earned_cents = s->earned_cents;
    v.minimum_cents = s->minimum_cents;
    v.can_withdraw = s->can_withdraw;
    v.awaiting_payout = s->open_payout;
    return v;
}

AffiliateView build_affiliate_view(const AppHandle& app) { return affiliate_view_of(app->affiliate.standing()); }

ordered_json affiliate_view_json(const AffiliateView& v) {
    // Absent texts become JSON null so every key is present in every view.
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); };
    ordered_json j = ordered_json::object();
    j["known"] = v.known;
    j["joined"] = v.joined;
    j["code"] = text_or_null(v.code);
    j["joinedAt"] = text_or_null(v.joined_at);
    j["clicks"] = v.clicks;
    j["signups"] = v.signups;
    j["conversions"] = v.conversions;
    j["pendingCents"] = v.pending_cents;
    j["paidCents"] = v.paid_cents;
    j["earnedCents"] = v.earned_cents;
    j["minimumCents"] = v.minimum_cents;
    j["canWithdraw"] = v.can_withdraw;
    j["awaitingPayout"] = v.awaiting_payout;
    return j;
}

// ---- fetching ---------------------------------------------------------------------------------

void refresh_affiliate(const AppHandle& app) {
    if (!backend_config(app->sealed)) return;
    if (!app->affiliate.fetch_due(unix_now_or_zero(*app->clock), kStandingRefreshGap)) return;
    // The lambda holds its own copy of the shared AppHandle, keeping the App alive for the thread.
    start_account_thread([app] { fetch_standing(app); });
}

void fetch_standing(const AppHandle& app) {
    // A returned message means the session could not be made usable; the fetch stops silently.
    if (ensure_fresh_session(app)) return;
    // Copied after the refresh so the request below uses the refreshed access token.
    auto session = copy_session(app);
    if (!session) return;
    auto reply = backend_request(app, session->access_token, standing_path(), json::object());
    if (!reply) return;
    auto standing = read_standing_reply(reply.value());
    if (!standing) return;
    // The time is taken after the reply arrives, so the refresh gap counts from then.
    const std::uint64_t now = unix_now_or_zero(*app->clock);
    // Stored only while the session still holds the token this fetch was made with: a sign-out
    // (which forgets the standing after it has dropped the session) or a newer sign-in must not
    // get this reply back.
    const bool stored = while_session_holds(app, session->access_token, [&] {
        app->affiliate.store(std::move(*standing), now);
    });
    // Only a stored reply emits, so a dropped one leaves the account view untouched.
    if (stored) emit_account(app);
}

void reset_affiliate_standing(const AppHandle& app) { app->affiliate.clear(); }

// ---- the referral notice ----------------------------------------------------------------------

std::string referral_notice_text(NudgeKind) {
    // The only kind: after the first answer. The amount is written from its two parts.
    constexpr unsigned kSharePercent = 15;
    constexpr unsigned kDollars = 4;
    constexpr unsigned kCents = 48;
    // Pads the cents to two digits: 48 gives "48", so the amount reads "$4.48"; a value of 5 would
    // give "05".
    const std::string cents = (kCents < 10 ? "0" : "") + std::to_string(kCents);
    const std::string amount = "$" + std::to_string(kDollars) + "." + cents;
    return "That is the whole app. If you send it to somebody, you keep " + std::to_string(kSharePercent) +
           "% of what they pay \u2014 " + amount + " a month, each.";
}

void pitch_referral(const AppHandle& app, NudgeKind kind) {
    // The wait comes first so every check below sees the state after the delay.
    app->sleeper->sleep_for(app->limits.nudge.delay);
    if (!backend_config(app->sealed)) return;
    if (!signed_in_user_id(app)) return;
    const AffiliateView view = build_affiliate_view(app);
    // An unknown standing (never fetched) also returns, so the notice needs a reply that says not
    // joined.
    if (!view.known || view.joined) return;
    if (!app->state.is_setup_done()) return;
    if (app->state.answer_busy.load()) return;
    // The duration is truncated to whole seconds: 9.9 s gives 9 and skips, 10.5 s gives 10 and
    // passes; no previous answer gives none and passes.
    if (auto since = app->state.time_since_last_answer(*app->clock);
        since && std::chrono::duration_cast<std::chrono::seconds>(*since).count() < 10) {
        return;
    }
    if (any_window_visible(app)) return;
    // Claimed last, after every check, so a notice that is not shown does not use up the nudge.
    if (!app->state.try_claim_nudge()) return;

    auto pitched = app->state.pitched_times();
    pitched[nudge_kind_text(kind)] = unix_now_or_zero(*app->clock);
    app->state.store_pitched_times(std::move(pitched));
    // The notice time is saved before the notice goes out.
    save_settings(app);

    ToastRequest request;
    request.action = ToastAction::Page;
    request.page = "earnings";
    request.button = "Show me";
    request.body = referral_notice_text(kind);
    notify(app, std::move(request));
}

// ---- website addresses ------------------------------------------------------------------------

std::optional<std::string> site_url_from(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    constexpr std::string_view kSecure = "https://";
    constexpr std::string_view kLoopback = "http://127.0.0.1";
    bool accepted = base.starts_with(kSecure);
    if (!accepted && base.starts_with(kLoopback)) {
        // The loopback host itself, optionally with a port: "http://127.0.0.1.example" names
        // another host, which is never reached over plain http.
        const std::string_view rest = base.substr(kLoopback.size());
        accepted = rest.empty() || rest.front() == ':' || rest.front() == '/';
    }
    if (!accepted) return std::nullopt;
    std::string url(base);
    // The path is appended as given; no slash is added or checked.
    url.append(path);
    return url;
}

std::optional<std::string> site_url(const AppHandle& app, std::string_view path) {
    // The opened entry wipes itself when it goes out of scope, on every path.
    std::optional<SecureBuffer> text = open_sealed_entry(app->sealed, SealedTableId::configuration, "site");
    if (!text) return std::nullopt;
    std::optional<std::string_view> url;
    // `url` views into the opened buffer, which lives until site_url_from has copied it; a later
    // "url" line replaces an earlier one.
    for (const auto& [name, value] : parse_env_lines(text->view())) {
        if (name == "url") url = value;
    }
    if (!url) return std::nullopt;
    return site_url_from(*url, path);
}

} // namespace qvn
