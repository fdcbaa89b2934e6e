/*
 * Tests the affiliate code end to end. `read_standing_reply_text` turns reply text into one of
 * three results: no value when the text is unreadable, `NotJoined`, or a filled `Standing`.
 * `affiliate_view_of` maps that optional reply to a view, and `affiliate_view_json` writes the
 * view in a fixed key order. `Affiliate` keeps the last stored reply and its time, and decides
 * when the next fetch is due. `site_url_from` joins a base and a path only for https or the
 * loopback host, and `referral_notice_text` gives a fixed notice text.
 */
#include <gtest/gtest.h>

#include <string>

#include "affiliate.h"

namespace qvn {
namespace {

using nlohmann::json;

// Each row checks only which of the three outcomes the reader gives; field values are checked in
// the next test. The rows pin the rules down: code must be a string (the empty string is allowed),
// and counts must be integers within the signed 64-bit range, with no fraction and no exponent. A
// repeated key or a second top-level value makes the whole reply unreadable.
TEST(StandingReader, ReadsJoinedNotJoinedAndRefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        std::string text;
        // Unreadable means the reader returned an empty optional; the other two name the variant
        // alternative it must hold.
        enum { Unreadable, NotJoinedReply, Joined } expect;
    };
    const Case cases[] = {
        {"null: not joined", "null", Case::NotJoinedReply},
        {"null with white space", " null\n", Case::NotJoinedReply},
        {"code alone", R"({"code":"ABC"})", Case::Joined},
        {"empty code", R"({"code":""})", Case::Joined},
        {"extra keys ignored", R"({"code":"ABC","extra":[1,2,{"x":1.5}]})", Case::Joined},
        {"largest count", R"({"code":"A","clicks":9223372036854775807})", Case::Joined},
        {"smallest count", R"({"code":"A","paidCents":-9223372036854775808})", Case::Joined},
        {"joinedAt null", R"({"code":"A","joinedAt":null})", Case::Joined},
        {"no code", R"({"clicks":1})", Case::Unreadable},
        {"code null", R"({"code":null})", Case::Unreadable},
        {"code a number", R"({"code":12})", Case::Unreadable},
        {"count with a fraction", R"({"code":"A","clicks":1.0})", Case::Unreadable},
        {"count with an exponent", R"({"code":"A","signups":1e2})", Case::Unreadable},
        {"count above the range", R"({"code":"A","conversions":9223372036854775808})", Case::Unreadable},
        {"count below the range", R"({"code":"A","earnedCents":-9223372036854775809})", Case::Unreadable},
        {"count far above the range", R"({"code":"A","minimumCents":123456789012345678901234})", Case::Unreadable},
        {"count as text", R"({"code":"A","pendingCents":"5"})", Case::Unreadable},
        {"count null", R"({"code":"A","clicks":null})", Case::Unreadable},
        {"canWithdraw as text", R"({"code":"A","canWithdraw":"true"})", Case::Unreadable},
        {"joinedAt a number", R"({"code":"A","joinedAt":5})", Case::Unreadable},
        {"repeated key", R"({"code":"A","code":"B"})", Case::Unreadable},
        {"repeated count", R"({"code":"A","clicks":1,"clicks":2})", Case::Unreadable},
        {"a list", R"([{"code":"A"}])", Case::Unreadable},
        {"a text", R"("A")", Case::Unreadable},
        {"false", "false", Case::Unreadable},
        {"empty", "", Case::Unreadable},
        {"two values", R"({"code":"A"} {})", Case::Unreadable},
    };
    for (const auto& c : cases) {
        // All rows run in one loop, so the case name is attached to every failure to tell them
        // apart.
        SCOPED_TRACE(c.name);
        const auto reply = read_standing_reply_text(c.text);
        switch (c.expect) {
        case Case::Unreadable: EXPECT_FALSE(reply.has_value()); break;
        case Case::NotJoinedReply:
            // An ASSERT failure returns from the whole test, so the dereference below never runs
            // on an empty optional.
            ASSERT_TRUE(reply.has_value());
            EXPECT_TRUE(std::holds_alternative<NotJoined>(*reply));
            break;
        case Case::Joined:
            ASSERT_TRUE(reply.has_value());
            EXPECT_TRUE(std::holds_alternative<Standing>(*reply));
            break;
        }
    }
}

// The full reply sets every field to a non-default value. The bare reply shows that missing keys
// leave exactly what a default `Standing` holds, with only code set.
TEST(StandingReader, FillsEveryFieldAndDefaultsTheMissingOnes) {
    auto full = read_standing_reply_text(R"({"code":"QX7","joinedAt":"2026-01-02T03:04:05Z","clicks":10,
        "signups":4,"conversions":2,"pendingCents":448,"paidCents":896,"earnedCents":1344,"minimumCents":2000,
        "canWithdraw":true,"openPayout":{"id":7}})");
    ASSERT_TRUE(full && std::holds_alternative<Standing>(*full));
    const Standing& s = std::get<Standing>(*full);
    EXPECT_EQ(s.code, "QX7");
    EXPECT_EQ(s.joined_at, "2026-01-02T03:04:05Z");
    EXPECT_EQ(s.clicks, 10);
    EXPECT_EQ(s.signups, 4);
    EXPECT_EQ(s.conversions, 2);
    EXPECT_EQ(s.pending_cents, 448);
    EXPECT_EQ(s.paid_cents, 896);
    EXPECT_EQ(s.earned_cents, 1344);
    EXPECT_EQ(s.minimum_cents, 2000);
    EXPECT_TRUE(s.can_withdraw);
    // Only the truth of `open_payout` is checked; the contents of the object behind it are not
    // read back.
    EXPECT_TRUE(s.open_payout);

    auto bare = read_standing_reply_text(R"({"code":"Z"})");
    ASSERT_TRUE(bare && std::holds_alternative<Standing>(*bare));
    // Compares whole records, so a missing key that produced any non-default field would fail
    // here.
    EXPECT_EQ(std::get<Standing>(*bare), Standing{.code = "Z"});
}

// Any value other than null counts as an open payout, even JSON values that look false: 0, "",
// false and []. Only null or an absent key do not count.
TEST(StandingReader, OpenPayoutCountsWhenPresentAndNotNull) {
    struct Case {
        const char* payout;  // nullptr: key absent
        bool awaiting;
    };
    const Case cases[] = {{"{}", true}, {"0", true}, {"\"\"", true}, {"false", true}, {"[]", true},
                          {"null", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payout ? c.payout : "absent");
        std::string text = R"({"code":"A")";
        // For example, this builds {"code":"A","openPayout":0}, or just {"code":"A"} when the row
        // holds nullptr.
        if (c.payout) text += std::string(R"(,"openPayout":)") + c.payout;
        text += "}";
        auto reply = read_standing_reply_text(text);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(affiliate_view_of(reply).awaiting_payout, c.awaiting);
    }
}

// 100000 nested brackets under openPayout must still be read, and the outer list still counts as
// an open payout.
TEST(StandingReader, LargeAndDeeplyNestedRepliesAreReadInOnePass) {
    // A deeply nested value under a key the reader keeps as it is.
    constexpr int kDepth = 100'000;
    std::string deep = R"({"code":"A","openPayout":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
    auto reply = read_standing_reply_text(deep);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(affiliate_view_of(reply).awaiting_payout);

    // Many ignored keys: still one pass, and a repeat far down is still seen.
    std::string wide = R"({"code":"A")";
    // Adds 200000 distinct keys, k0 to k199999. Repeating k7 at the very end must still be
    // refused, so every key seen anywhere in the object is remembered.
    for (int i = 0; i < 200'000; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    EXPECT_TRUE(read_standing_reply_text(wide + "}").has_value());
    EXPECT_FALSE(read_standing_reply_text(wide + R"(,"k7":1})").has_value());
}

// The check compares `dump()` text, so both key order and spelling are fixed. An empty optional
// gives known false. `NotJoined` gives known true and joined false. Both give null code and
// joinedAt and zero counts.
TEST(AffiliateViewJson, IsWrittenByteForByteInItsKeyOrder) {
    EXPECT_EQ(affiliate_view_json(affiliate_view_of(std::nullopt)).dump(),
              R"({"known":false,"joined":false,"code":null,"joinedAt":null,"clicks":0,"signups":0,)"
              R"("conversions":0,"pendingCents":0,"paidCents":0,"earnedCents":0,"minimumCents":0,)"
              R"("canWithdraw":false,"awaitingPayout":false})");
    EXPECT_EQ(affiliate_view_json(affiliate_view_of(StandingReply{NotJoined{}})).dump(),
              R"({"known":true,"joined":false,"code":null,"joinedAt":null,"clicks":0,"signups":0,)"
              R"("conversions":0,"pendingCents":0,"paidCents":0,"earnedCents":0,"minimumCents":0,)"
              R"("canWithdraw":false,"awaitingPayout":false})");
    // A negative paidCents of -1 passes through unchanged, and openPayout 0 still becomes
    // awaitingPayout true.
    auto joined = read_standing_reply_text(R"({"code":"QX7","joinedAt":"2026-01-02","clicks":10,"signups":4,)"
                                           R"("conversions":2,"pendingCents":448,"paidCents":-1,)"
                                           R"("earnedCents":1344,"minimumCents":2000,"canWithdraw":true,)"
                                           R"("openPayout":0})");
    EXPECT_EQ(affiliate_view_json(affiliate_view_of(joined)).dump(),
              R"({"known":true,"joined":true,"code":"QX7","joinedAt":"2026-01-02","clicks":10,"signups":4,)"
              R"("conversions":2,"pendingCents":448,"paidCents":-1,"earnedCents":1344,"minimumCents":2000,)"
              R"("canWithdraw":true,"awaitingPayout":true})");
}

// The reply is stored at 1000 with a gap of 300: the next fetch is due at 1300 but not at 1299. A
// now earlier than the stored time, such as 10, is not due. `clear()` empties the standing, so a
// fetch is due again at once.
TEST(AffiliateState, FetchIsDueWhileEmptyAndThen300SecondsApart) {
    Affiliate a;
    EXPECT_TRUE(a.fetch_due(1000, kStandingRefreshGap));
    a.store(NotJoined{}, 1000);
    EXPECT_FALSE(a.fetch_due(1000, kStandingRefreshGap));
    EXPECT_FALSE(a.fetch_due(1299, kStandingRefreshGap));
    EXPECT_TRUE(a.fetch_due(1300, kStandingRefreshGap));
    EXPECT_FALSE(a.fetch_due(10, kStandingRefreshGap)) << "a last read in the future counts as just now";
    a.clear();
    EXPECT_FALSE(a.standing().has_value());
    EXPECT_TRUE(a.fetch_due(1000, kStandingRefreshGap));
}

TEST(SiteUrl, AcceptsHttpsAndTheLoopbackHostOnly) {
    struct Case {
        const char* base;
        const char* path;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"https://quorvane.example", "/affiliate", "https://quorvane.example/affiliate"},
        {"https://quorvane.example///", "/quiz", "https://quorvane.example/quiz"},
        {"http://127.0.0.1:8123/", "/r/AB", "http://127.0.0.1:8123/r/AB"},
        {"http://127.0.0.1:8123///", "/affiliate/dashboard", "http://127.0.0.1:8123/affiliate/dashboard"},
        {"http://127.0.0.1", "/connect", "http://127.0.0.1/connect"},
        {"http://127.0.0.1/site/", "/r/x y", "http://127.0.0.1/site/r/x y"},
        {"http://quorvane.example", "/quiz", std::nullopt},
        {"http://localhost:8123", "/quiz", std::nullopt},
        {"http://127.0.0.1.example.com", "/quiz", std::nullopt},
        {"http://127.0.0.10", "/quiz", std::nullopt},
        {"ftp://127.0.0.1", "/quiz", std::nullopt},
        {"HTTPS://quorvane.example", "/quiz", std::nullopt},
        {"", "/quiz", std::nullopt},
        {"///", "/quiz", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(site_url_from(c.base, c.path), c.url);
    }
}

// The 15% share and the $4.48 monthly amount are literal parts of the expected text.
TEST(ReferralNotice, TextNamesTheShareAndTheMonthlyAmount) {
    EXPECT_EQ(referral_notice_text(NudgeKind{0}),
              "That is the whole app. If you send it to somebody, you keep 15% of what they pay \u2014 $4.48 a "
              "month, each.");
}

} // namespace
} // namespace qvn
