#pragma once
// The referral standing (the user's referral code, the counts and amounts the backend reports),
// its view in the account record, the one-time referral notice after the first answer, and the
// website addresses the program opens or copies.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;
enum class NudgeKind : std::uint8_t;

// The standing of a user who has joined the referral programme, as the backend reports it.
struct Standing {
    std::string code;
    std::optional<std::string> joined_at;
    std::int64_t clicks = 0;
    std::int64_t signups = 0;
    std::int64_t conversions = 0;
    std::int64_t pending_cents = 0;
    std::int64_t paid_cents = 0;
    std::int64_t earned_cents = 0;
    std::int64_t minimum_cents = 0;
    bool can_withdraw = false;
    // Whether the backend sent an open payout (any JSON value; null counts as none). Only its
    // presence is used, and keeping the value itself would copy an arbitrarily deep reply (a
    // recursive copy) every time the standing is read.
    bool open_payout = false;
    bool operator==(const Standing&) const = default;
};

// The backend's answer "this user has not joined".
struct NotJoined {
    bool operator==(const NotJoined&) const = default;
};
using StandingReply = std::variant<NotJoined, Standing>;

// A standing reply object read strictly: `code` must be a text; counts and amounts are JSON
// integers within the signed 64-bit range (a fraction or exponent refuses them); a value of the
// wrong type refuses the reply. Other keys are ignored. None when unreadable.
std::optional<Standing> read_standing(const nlohmann::json& object);
// A whole reply: JSON null is NotJoined, an object a Standing; anything else, an unreadable
// object, a key given twice or text that is not one JSON value gives none.
std::optional<StandingReply> read_standing_reply(const nlohmann::json& reply);
std::optional<StandingReply> read_standing_reply_text(std::string_view text);

// Managed state object: the standing (none until a reply was read, and again after sign-out) and
// when it was last read (Unix seconds), under one lock.
class Affiliate {
public:
    Affiliate() = default;
    Affiliate(const Affiliate&) = delete;
    Affiliate& operator=(const Affiliate&) = delete;

    std::optional<StandingReply> standing() const;
    // True when a fetch is due: nothing read yet, or the last read is `gap_seconds` or more before
    // `now` (a last read in the future counts as just now).
    bool fetch_due(std::uint64_t now, std::uint64_t gap_seconds) const;
    void store(StandingReply reply, std::uint64_t now);
    // Back to nothing read (sign-out).
    void clear();

private:
    mutable std::mutex mu_;
    std::optional<StandingReply> standing_;
    std::uint64_t last_refresh_ = 0;
};

// The referral part of the account view.
struct AffiliateView {
    bool known = false;
    bool joined = false;
    std::optional<std::string> code;
    std::optional<std::string> joined_at;
    std::int64_t clicks = 0;
    std::int64_t signups = 0;
    std::int64_t conversions = 0;
    std::int64_t pending_cents = 0;
    std::int64_t paid_cents = 0;
    std::int64_t earned_cents = 0;
    std::int64_t minimum_cents = 0;
    bool can_withdraw = false;
    bool awaiting_payout = false;
    bool operator==(const AffiliateView&) const = default;
};

AffiliateView affiliate_view_of(const std::optional<StandingReply>& standing);
AffiliateView build_affiliate_view(const AppHandle& app);
// Keys in their fixed order: known, joined, code, joinedAt, clicks, signups, conversions,
// pendingCents, paidCents, earnedCents, minimumCents, canWithdraw, awaitingPayout.
nlohmann::ordered_json affiliate_view_json(const AffiliateView& view);

inline constexpr std::uint64_t kStandingRefreshGap = 300;  // seconds between standing fetches

// Starts `fetch_standing` on a thread of its own when a backend is configured and a fetch is due;
// returns at once. Two fetches may run at once: the later reply wins.
void refresh_affiliate(const AppHandle& app);

// The body of that thread: refreshes the session, asks the backend for the standing and stores a
// readable reply (then emits the account view). Every failure is silent and changes nothing. A
// reply that arrives after a sign-out, or after another sign-in, is dropped.
void fetch_standing(const AppHandle& app);

// Forgets the standing (as at start); the sign-out calls it.
void reset_affiliate_standing(const AppHandle& app);

// The referral notice's text for a kind.
std::string referral_notice_text(NudgeKind kind);

// The body of the referral notice's thread: waits the nudge delay, then shows the notice when a
// backend exists, someone is signed in who has not joined, setup is done, no answer runs or ran
// in the last 10 seconds, no window is in view, and the once-per-run nudge is still free; it then
// records the time of the notice in `pitched` and saves the settings.
void pitch_referral(const AppHandle& app, NudgeKind kind);

// The website address for a path ("/affiliate", "/r/CODE" ...): the `url` of the sealed entry
// "site" without trailing slashes, accepted only as an https address or a plain one on
// 127.0.0.1, followed directly by the path. None without a usable address.
std::optional<std::string> site_url(const AppHandle& app, std::string_view path);
// The same rule on a given base address (for tests and for callers that hold the entry).
std::optional<std::string> site_url_from(std::string_view base, std::string_view path);

} // namespace qvn
