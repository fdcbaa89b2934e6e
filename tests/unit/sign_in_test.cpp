// The pieces of a tool sign-in that need no process: the address caught from a line, the code
// handed to the running sign-in, the page the first address sets.
#include <gtest/gtest.h>

#include "setup/sign_in.h"
#include "support/test_app.h"

namespace qvn {
namespace {

TEST(SignInAddress, CutAtWhiteSpaceFromTheFirstHttps) {
    struct Case {
        std::string line;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases = {
        {"Open https://claude.example/oauth?code=1 to sign in", "https://claude.example/oauth?code=1"},
        {"https://a.example/x", "https://a.example/x"},
        {"go:https://a.example/x\tthen", "https://a.example/x"},
        // U+3000 (ideographic space) and U+00A0 are Unicode white space too.
        {"https://a.example/x\u3000more", "https://a.example/x"},
        {"https://a.example/x\u00a0more", "https://a.example/x"},
        {"two https://first.example and https://second.example", "https://first.example"},
        {"plain http://a.example/x", std::nullopt},
        {"HTTPS://A.EXAMPLE/x", std::nullopt},
        {"https:// alone", std::nullopt},
        {"ends with https://", std::nullopt},
        {"", std::nullopt},
    };
    // The line is streamed on failure so an empty or whitespace-bearing case stays identifiable.
    for (const auto& c : cases) EXPECT_EQ(sign_in_address(c.line), c.address) << c.line;
}

// The 8-byte scheme plus 4 MiB of 'x' is all taken as the address; only the 5 bytes of " tail" are
// left out. The test checks the length only, so a scan that is not linear would show up as run
// time, not as a failure.
TEST(SignInAddress, LongLineStaysLinear) {
    std::string line(4 * 1024 * 1024, 'x');
    line.insert(0, "https://");
    line += " tail";
    auto address = sign_in_address(line);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->size(), line.size() - 5);
}

TEST(SignInPage, FirstAddressWinsAndIsEmitted) {
    testing::TestApp t;
    catch_sign_in_page(t.app, "no address here");
    EXPECT_EQ(pending_sign_in_url(t.app->setup), std::nullopt);
    EXPECT_TRUE(t.shell->events().empty());

    catch_sign_in_page(t.app, "Visit https://first.example/a now");
    catch_sign_in_page(t.app, "or https://second.example/b");
    EXPECT_EQ(pending_sign_in_url(t.app->setup), "https://first.example/a");
    int setup_events = 0;
    for (const auto& e : t.shell->events()) setup_events += e.name == "qvn://setup";
    EXPECT_EQ(setup_events, 1);
}

// The code is trimmed of surrounding white space, U+3000 included, and inner spaces stay. It is
// refused when empty after trimming or when it spans lines, whether by LF, CRLF or U+2028.
TEST(SignInCode, TrimmedOneLineCodesReachTheChannel) {
    qvn::Setup setup;
    auto channel = std::make_shared<CodeChannel>();
    setup.set_code_sender(channel);

    struct Case {
        std::string typed;
        bool accepted;
        std::string delivered;
    };
    const std::vector<Case> cases = {
        {"  ABCD-1234 \n", true, "ABCD-1234"},
        {"\u3000code\u3000", true, "code"},
        {"two words", true, "two words"},
        {"", false, ""},
        {" \t\n ", false, ""},
        {"first\nsecond", false, ""},
        {"first\r\nsecond", false, ""},
        {"first\u2028second", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send_sign_in_code(setup, c.typed), c.accepted) << c.typed;
        // The channel is drained on every case, so a refused case cannot see a code left over from
        // an earlier accepted one.
        auto got = channel->try_receive();
        if (c.accepted) {
            EXPECT_EQ(got, c.delivered) << c.typed;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.typed;
        }
    }
}

// Three ways of having no running sign-in: no sender was ever set, the receiving end was closed,
// or the job ended and the setup dropped the sender.
TEST(SignInCode, RefusedWithoutARunningSignIn) {
    qvn::Setup setup;
    EXPECT_FALSE(send_sign_in_code(setup, "1234"));

    // The sign-in stopped reading (it closed its end) before the Setup dropped the channel.
    auto channel = std::make_shared<CodeChannel>();
    setup.set_code_sender(channel);
    channel->close();
    EXPECT_FALSE(send_sign_in_code(setup, "1234"));

    // And after end_setup_job dropped it.
    setup.set_code_sender(std::make_shared<CodeChannel>());
    // end_setup_job acts on a job claimed for the same provider, so the claim must come first.
    ASSERT_TRUE(claim_setup(setup, ProviderId::claude));
    end_setup_job(setup, ProviderId::claude, SetupDone{});
    EXPECT_FALSE(send_sign_in_code(setup, "1234"));
}

TEST(SignInPhases, Texts) {
    // Exact user-facing phase texts, each naming the provider and ending in a single ellipsis
    // character.
    EXPECT_EQ(sign_in_opening_phase("Claude"), "Opening your browser for Claude…");
    EXPECT_EQ(sign_in_waiting_phase("ChatGPT"), "Finish signing in to ChatGPT in your browser…");
    EXPECT_EQ(sign_in_finishing_phase("Gemini"), "Finishing Gemini sign-in…");
}

// While a different provider holds the setup, run_provider_sign_in returns without claiming it,
// starting a job or emitting any event.
TEST(SignInRun, OtherJobHoldsTheSetup) {
    testing::TestApp t;
    ASSERT_TRUE(claim_setup(t.app->setup, ProviderId::gemini));
    run_provider_sign_in(t.app, ProviderId::claude);
    EXPECT_EQ(setup_target(t.app->setup), ProviderId::gemini);
    EXPECT_EQ(setup_job(t.app->setup), std::nullopt);
    EXPECT_TRUE(t.shell->events().empty());
}

} // namespace
} // namespace qvn
