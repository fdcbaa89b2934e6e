// Writes the records the page tests feed to their mock bridge, as one JSON object on standard
// output. Records come from the program's own writers (and, where a command body is built, from
// the command itself on a test application), so the pages and the core cannot disagree on keys.
// A record whose writer is not in the core yet is written by hand below, marked "hand-written",
// and replaced by the real writer once it lands.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app_context.h"
#include "commands/bodies.h"
#include "hotkey.h"
#include "ollama.h"
#include "progress_job.h"
#include "setup/snapshot.h"
#include "support/test_app.h"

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

// ---- hand-written until their writers land in the core --------------------------------------

// hand-written: the affiliate view inside the account view.
json affiliate(bool joined, const std::string& code) {
    json a;
    a["known"] = true;
    a["joined"] = joined;
    a["code"] = joined ? json(code) : json(nullptr);
    a["joinedAt"] = joined ? json("2026-01-03T10:00:00Z") : json(nullptr);
    a["clicks"] = joined ? 42 : 0;
    a["signups"] = joined ? 7 : 0;
    a["conversions"] = joined ? 3 : 0;
    a["pendingCents"] = joined ? 1250 : 0;
    a["paidCents"] = joined ? 5000 : 0;
    a["earnedCents"] = joined ? 6250 : 0;
    a["minimumCents"] = 2000;
    a["canWithdraw"] = false;
    a["awaitingPayout"] = false;
    return a;
}

// hand-written: the account view.
json account(bool signed_in, bool hostile) {
    json a;
    a["available"] = true;
    a["signedIn"] = signed_in;
    a["busy"] = false;
    a["phase"] = nullptr;
    a["trouble"] = hostile ? json(kHostile) : json(nullptr);
    a["notice"] = hostile ? json(kHostile) : json(nullptr);
    a["email"] = signed_in ? json(hostile ? kHostile : "ada@example.com") : json(nullptr);
    a["name"] = signed_in ? json(hostile ? kHostile : "Ada Lovelace") : json(nullptr);
    a["avatar"] = signed_in ? json("https://example.invalid/ada.png") : json(nullptr);
    a["loaded"] = signed_in;
    a["affiliate"] = signed_in ? affiliate(true, hostile ? kHostile : "ADA42") : affiliate(false, "");
    if (!signed_in) a["affiliate"]["known"] = false;
    return a;
}

// hand-written: the feedback view.
json feedback(bool hostile, std::optional<int> draft) {
    json f;
    f["available"] = true;
    f["signedIn"] = true;
    f["sending"] = false;
    f["sent"] = false;
    f["trouble"] = hostile ? json(kHostile) : json(nullptr);
    f["draftRating"] = draft ? json(*draft) : json(nullptr);
    f["categories"] = json::array({{{"id", "compliment"}, {"label", "Compliment"}},
                                   {{"id", "bug"}, {"label", "Issue/Bug"}},
                                   {{"id", "feature_request"}, {"label", "Idea/Feature Request"}},
                                   {{"id", "other"}, {"label", "Others"}}});
    return f;
}

// hand-written: the update status.
json updates(bool hostile, const std::string& state) {
    json u;
    u["configured"] = true;
    u["auto"] = true;
    u["state"] = state;
    u["current"] = QVN_VERSION;
    const bool offered = state == "ready" || state == "downloading";
    u["available"] = offered ? json(hostile ? kHostile : "4.2.0") : json(nullptr);
    u["notes"] = offered ? (hostile ? kHostile : "Faster answers.\nA clearer settings window.") : "";
    u["checkedAt"] = 1781000000;
    u["trouble"] = state == "failed" ? json(hostile ? kHostile : "The update could not be checked. Try again later.") : json(nullptr);
    u["job"] = state == "downloading" ? qvn::job_json(ProgressJob{"update", "4.2.0", "Downloading…", "12 MB of 40 MB", 30})
                                      : json(nullptr);
    u["busy"] = state == "downloading";
    return u;
}

// hand-written: the answer detail.
json answer_detail(bool hostile, bool with_rejected) {
    json d;
    d["headline"] = hostile ? kHostile : "C) Saturn";
    d["explanation"] = json::array({hostile ? kHostile : "Saturn has 146 confirmed moons, more than any other planet.",
                                    "Jupiter comes second with 95."});
    d["rejected"] = json::array();
    if (with_rejected) {
        d["rejected"].push_back({{"label", hostile ? kHostile : "A) Jupiter"}, {"note", hostile ? kHostile : "it has fewer confirmed moons."}});
        d["rejected"].push_back({{"label", "B) Mars"}, {"note", "only two small moons."}});
        d["rejected"].push_back({{"label", "D) Venus"}, {"note", ""}});
    }
    return d;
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
    r["updates"] = updates(false, "current");
    r["updates.ready"] = updates(false, "ready");
    r["updates.downloading"] = updates(false, "downloading");
    r["updates.hostile"] = updates(true, "ready");
    r["updates.failed_hostile"] = updates(true, "failed");
    r["answer_detail"] = answer_detail(false, true);
    r["answer_detail.plain"] = answer_detail(false, false);
    r["answer_detail.hostile"] = answer_detail(true, true);
    std::puts(qvn::compact_json_text(out).c_str());
    return 0;
}
