// Writes the records the page tests feed to their mock bridge, as one JSON object on standard
// output. Records come from the program's own writers (and, where a command body is built, from
// the command itself on a test application), so the pages and the core cannot disagree on keys.
// The account, feedback, update and answer-detail records are the answers of their commands on a
// test application put in the state each record shows.
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "account.h"
#include "account/snapshot.h"
#include "affiliate.h"
#include "app_context.h"
#include "commands/bodies.h"
#include "feedback.h"
#include "hotkey.h"
#include "ollama.h"
#include "progress_job.h"
#include "setup/snapshot.h"
#include "support/sealed_fixture.h"
#include "support/test_app.h"
#include "update.h"
#include "update/status.h"

namespace {

using qvn::ProgressJob;
using qvn::ProviderCard;
using json = nlohmann::ordered_json;

// Every outside text a record can carry is tried with this, to show that pages insert it as text.
const std::string kHostile = "<img src=x onerror=\"window.__pwned=1\">&amp;<b>bold</b>";

// The answer of a command body on the test application, or `fallback` when the body is not
// built yet (it answers "not found" in the program as well).
json from_body(const qvn::commands::Outcome& outcome, json fallback) {
    if (!outcome) return fallback;
    if (const auto* value = std::get_if<json>(&*outcome)) return *value;
    return fallback;
}

json hotkeys(bool answer_registered, bool rebound) {
    qvn::Bindings b = qvn::default_bindings();
    if (rebound) {
        b.answer.shift = true;
        b.answer.key = *qvn::key_index("KeyQ");
    }
    auto list = qvn::hotkey_list(b, qvn::HotkeyFlags{answer_registered, true});
    return json::parse(qvn::hotkeys_json(list));
}

ProviderCard card(std::string id, std::string label, std::string status, std::string note) {
    ProviderCard c;
    c.id = id;
    c.label = label;
    c.provider_label = label;
    c.status = std::move(status);
    c.status_note = std::move(note);
    c.scanned = true;
    if (c.id == "claude") c.blurb = "Best answers. Uses your Claude plan.";
    if (c.id == "chatgpt") c.blurb = "Recommended. Uses your ChatGPT plan.";
    if (c.id == "gemini") c.blurb = "Uses your Google account.";
    if (c.id == "ollama") {
        c.blurb = "Runs on this computer. Works with no internet.";
        c.has_own_panel = true;
    }
    return c;
}

json providers(bool hostile, bool working) {
    auto claude = card("claude", "Claude Opus", "connected", "Connected");
    claude.selectable = true;
    claude.selected = true;
    claude.provider_label = "Claude";
    claude.variants = {{"opus", "Claude Opus", "Most capable"}, {"sonnet", "Claude Sonnet", "Faster"}};
    claude.variant = "opus";
    claude.discovered = true;
    claude.version = "2.0.1";
    auto chatgpt = card("chatgpt", "ChatGPT", "signed-out", "Installed, but not connected");
    chatgpt.action = "connect";
    chatgpt.variants = {{"gpt-5", "GPT-5", ""}};
    chatgpt.variant = "gpt-5";
    auto gemini = card("gemini", "Gemini", "missing", "Not installed");
    gemini.action = "install";
    auto ollama = card("ollama", "Ollama", "signed-out", "Running — no model chosen yet");
    ollama.needs_model = true;
    ollama.action = "setup";
    if (working) {
        for (auto* c : {&claude, &chatgpt, &gemini, &ollama}) c->busy = true;
        chatgpt.doing = "signing-in";
        chatgpt.action.reset();
        chatgpt.job = ProgressJob{"sign-in", "ChatGPT", "Waiting for your browser…", "", std::nullopt};
        chatgpt.page = "https://example.invalid/device";
        chatgpt.wants_code = true;
        gemini.status = "error";
        gemini.status_note = "The download was cut off. Check your connection and try again.";
    }
    if (hostile) {
        claude.label = kHostile;
        claude.provider_label = kHostile;
        claude.blurb = kHostile;
        claude.status_note = kHostile;
        claude.variants = {{"opus", kHostile, kHostile}};
        gemini.status = "error";
        gemini.status_note = kHostile;
    }
    return qvn::provider_cards_value({claude, chatgpt, gemini, ollama});
}

json ollama(bool hostile, bool running) {
    qvn::OllamaPage p;
    if (running) {
        p.status = "running";
        p.status_note = "Running";
        p.version = "0.5.7";
        p.models = {{"llava:7b", "Llava (7b)", "4.7 GB", true, true}, {"qwen2:1.5b", "Qwen2 (1.5b)", "0.9 GB", false, false}};
        p.suggestions = {qvn::kSuggestedModels[0], qvn::kSuggestedModels[1]};
        p.job = ProgressJob{"download", "Moondream", "Downloading…", "512 MB of 1.7 GB", 30};
        p.can_fallback = true;
        p.fallback = true;
    } else {
        p.status = "missing";
        p.status_note = "Not installed";
    }
    if (hostile) {
        p.version = kHostile;
        p.models = {{kHostile, kHostile, kHostile, true, true}};
        p.trouble = kHostile;
        p.job = ProgressJob{"download", kHostile, kHostile, kHostile, std::nullopt};
    }
    return qvn::ollama_page_value(p);
}

json snapshot(bool hostile, bool working) {
    qvn::SetupSnapshot s;
    s.providers = {{"chatgpt", "ChatGPT", "Recommended. Uses your ChatGPT plan.", true, true, false, "", std::nullopt},
                   {"claude", "Claude", "Best answers. Uses your Claude plan.", false, false, false, "", std::nullopt},
                   {"gemini", "Gemini", "Uses your Google account.", false, false, false, "", std::nullopt}};
    s.can_install = true;
    s.hotkeys = hotkeys(true, false);
    if (working) {
        s.providers[0].doing = "signing-in";
        s.busy = true;
        s.job = ProgressJob{"sign-in", "ChatGPT", "Waiting for your browser…", "", std::nullopt};
        s.page = "https://example.invalid/device";
        s.wants_code = true;
        s.providers[2].trouble = "The download was cut off. Check your connection and try again.";
    }
    if (hostile) {
        s.providers[1].name = kHostile;
        s.providers[1].blurb = kHostile;
        s.providers[1].trouble = kHostile;
        s.model = kHostile;
        s.job = ProgressJob{"engine", kHostile, kHostile, kHostile, 40};
        s.providers[1].doing = "installing";
        s.busy = true;
    }
    return qvn::setup_snapshot_value(s);
}

// ---- records built by the command bodies on a test application in the state they show ----------

// A test application with a backend, a website and an update feed configured, so the views say
// "available" and "configured" as in the released program.
struct Bench {
    // Declared before the application, so the sealed tables outlive it.
    qvn::testing::TestSealedStore sealed{
        qvn::testing::EntryTexts{{"backend", "url=https://backend.example.invalid\nkey=fixture-key"},
                                 {"site", "url=https://example.invalid"},
                                 {"update", "feed=https://example.invalid/latest.json\nkey=fixture-key"}},
        qvn::testing::test_prompts()};
    qvn::testing::TestApp t;
    Bench() { t.app->sealed = sealed.store(); }
};

json answer_of(const qvn::commands::Outcome& outcome) {
    if (!outcome) throw std::runtime_error("a command body is missing");
    if (const auto* value = std::get_if<json>(&*outcome)) return *value;
    throw std::runtime_error("a command body failed");
}

void sign_in(const qvn::AppHandle& app, bool hostile) {
    qvn::Session s;
    s.user_id = "u-1";
    s.email = hostile ? kHostile : "ada@example.com";
    s.name = hostile ? kHostile : "Ada Lovelace";
    s.avatar = "https://example.invalid/ada.png";
    s.access_token = "access";
    s.refresh_token = "refresh";
    s.expires_at = 1'781'003'600;
    qvn::set_session(app, s);
    qvn::Snapshot snapshot;
    snapshot.user.email = s.email;
    snapshot.user.full_name = s.name;
    snapshot.user.avatar_url = s.avatar;
    app->account.snapshot.set(snapshot);
}

// The account view: signed in with the details loaded and a referral standing, or signed out.
json account(bool signed_in, bool hostile) {
    Bench b;
    const auto& app = b.t.app;
    if (signed_in) {
        sign_in(app, hostile);
        qvn::Standing standing;
        standing.code = hostile ? kHostile : "ADA42";
        standing.joined_at = "2026-01-03T10:00:00Z";
        standing.clicks = 42;
        standing.signups = 7;
        standing.conversions = 3;
        standing.pending_cents = 1250;
        standing.paid_cents = 5000;
        standing.earned_cents = 6250;
        standing.minimum_cents = 2000;
        app->affiliate.store(standing, 1'781'000'000);
    }
    if (hostile) {
        app->account.trouble.set(kHostile);
        app->account.notice.set(kHostile);
    }
    return answer_of(qvn::commands::account(app));
}

// The feedback view of a signed-in user, with a rating carried over from the prompt or not.
json feedback(bool hostile, std::optional<std::uint8_t> draft) {
    Bench b;
    const auto& app = b.t.app;
    sign_in(app, false);
    if (draft) qvn::feedback_state(app).set_draft_rating(*draft);
    if (hostile) qvn::feedback_state(app).set_notice({kHostile, false});
    return answer_of(qvn::commands::feedback(app));
}

// The update status in one of its states.
json updates(bool hostile, qvn::UpdateState state) {
    Bench b;
    auto& u = b.t.app->updates;
    u.set_update_checked_at(1'781'000'000);
    const bool offered = state == qvn::UpdateState::ready || state == qvn::UpdateState::downloading;
    if (offered) {
        u.set_available(hostile ? kHostile : "4.2.0", hostile ? kHostile : "Faster answers.\nA clearer settings window.");
    }
    std::optional<std::string> trouble;
    if (state == qvn::UpdateState::failed) trouble = hostile ? kHostile : qvn::update_text::kNoCheck;
    u.set_state(state, trouble);
    if (state == qvn::UpdateState::downloading) {
        u.busy = true;
        u.set_job(ProgressJob{"update", "4.2.0", "Downloading\u2026", "12 MB of 40 MB", 30});
    }
    return answer_of(qvn::commands::updates(b.t.app));
}

// The answer detail, read by the details command from a detailed answer as the AI writes one.
json answer_detail(bool hostile, bool with_rejected) {
    Bench b;
    std::string text = std::string(hostile ? kHostile : "The correct answer is C) Saturn") + "\n\n" +
                       (hostile ? kHostile : "Saturn has 146 confirmed moons, more than any other planet.") +
                       "\n\nJupiter comes second with 95.\n";
    if (with_rejected) {
        text += "\n**Why the others are wrong:**\n";
        text += hostile ? std::string("- ") + kHostile + " \u2014 " + kHostile + "\n"
                        : "- A) Jupiter \u2014 it has fewer confirmed moons.\n";
        text += "- B) Mars: only two small moons.\n- D) Venus\n";
    }
    b.t.app->state.store_last_answer(text);
    return answer_of(qvn::commands::answer_detail(b.t.app));
}

} // namespace

int main() {
    qvn::testing::TestApp t;
    json out;
    out["csp"] = qvn::content_security_policy();
    out["hostile"] = kHostile;
    json& r = out["records"];
    r["app_info"] = from_body(qvn::commands::app_info(t.app), json::object());
    r["hotkeys"] = hotkeys(true, false);
    r["hotkeys.rebound"] = hotkeys(true, true);
    r["hotkeys.held"] = hotkeys(false, false);
    r["answer_modes"] = from_body(qvn::commands::answer_modes(t.app), json::array());
    r["preferences"] = from_body(qvn::commands::preferences(t.app), json::object());
    r["providers"] = providers(false, false);
    r["providers.working"] = providers(false, true);
    r["providers.hostile"] = providers(true, false);
    r["ollama"] = ollama(false, true);
    r["ollama.missing"] = ollama(false, false);
    r["ollama.hostile"] = ollama(true, true);
    r["wizard"] = snapshot(false, false);
    r["wizard.working"] = snapshot(false, true);
    r["wizard.hostile"] = snapshot(true, false);
    r["account"] = account(true, false);
    r["account.signed_out"] = account(false, false);
    r["account.hostile"] = account(true, true);
    r["feedback"] = feedback(false, std::nullopt);
    r["feedback.draft"] = feedback(false, 4);
    r["feedback.hostile"] = feedback(true, std::nullopt);
    r["updates"] = updates(false, qvn::UpdateState::current);
    r["updates.ready"] = updates(false, qvn::UpdateState::ready);
    r["updates.downloading"] = updates(false, qvn::UpdateState::downloading);
    r["updates.hostile"] = updates(true, qvn::UpdateState::ready);
    r["updates.failed_hostile"] = updates(true, qvn::UpdateState::failed);
    r["answer_detail"] = answer_detail(false, true);
    r["answer_detail.plain"] = answer_detail(false, false);
    r["answer_detail.hostile"] = answer_detail(true, true);
    std::puts(qvn::compact_json_text(out).c_str());
    return 0;
}
