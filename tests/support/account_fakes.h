#pragma once
// The account backend, the website and the browser, wired into a test App: the sealed `backend`
// and `site` entries point at the loopback fakes and the App's browser is a scripted one.
// Declare it before the App holder (TestApp, DesktopApp) so the fakes and the sealed tables
// outlive every worker thread of the App.
#include <memory>
#include <string>
#include <utility>

#include "account.h"
#include "app.h"
#include "support/fake_backend.h"
#include "support/scripted_browser.h"
#include "support/sealed_fixture.h"

namespace qvn::testing {

struct AccountFakes {
    FakeBackend backend;
    FakeWebsite website;
    std::shared_ptr<ScriptedBrowser> browser = std::make_shared<ScriptedBrowser>();
    std::unique_ptr<TestSealedStore> sealed;

    // Gives the App the fakes: with_backend false leaves the `backend` entry out (accounts
    // unavailable), with_site false the `site` entry.
    void attach(const AppHandle& app, bool with_backend = true, bool with_site = true) {
        EntryTexts entries;
        if (with_backend) entries.emplace_back("backend", backend.entry_text());
        if (with_site) entries.emplace_back("site", website.entry_text());
        sealed = std::make_unique<TestSealedStore>(entries, test_prompts());
        app->sealed = sealed->store();
        app->browser = browser;
    }

    // Signs the App in without a browser: live tokens from the fake, expiring `expires_in`
    // seconds after the App's clock reads now.
    Session sign_in(const AppHandle& app, std::int64_t expires_in = 3600) {
        const FakeTokens tokens = backend.issue_tokens();
        Session session;
        session.user_id = "user-1";
        session.email = "ada@example.com";
        session.name = "Ada Lovelace";
        session.access_token = tokens.access_token;
        session.refresh_token = tokens.refresh_token;
        session.expires_at = app->clock->unix_seconds() + expires_in;
        set_session(app, session);
        return session;
    }
};

} // namespace qvn::testing
