// The program as built for the desktop tests of the account: the real program in every way,
// except that its sealed `backend` and `site` entries point where the test says (the loopback
// fakes of fake_services):
//   QVN_TEST_BACKEND_URL  the backend's base address (unset: no backend, as in a build without one)
//   QVN_TEST_BACKEND_KEY  its API key (default: the fake's)
//   QVN_TEST_SITE_URL     the website's base address (unset: no website)
//   QVN_TEST_UPDATE_FEED  the update manifest's address (unset: no update configuration)
//   QVN_TEST_UPDATE_KEY   the minisign public key (one line of Base64) its installers are signed with
//   QVN_RELEASE_FEED      the Antigravity release feed's base address (unset: the program's own)
// The prompt texts stay the program's own. Built with QVN_TEST_BUILT_IN_CONFIGURATION, it keeps
// the configuration sealed into it at build time instead (qvn_ollama_test: the Ollama download
// pinned to a loopback host).
#include <cstdlib>
#include <memory>

#include "http.h"
#include "lib.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/linux_app.h"
#include "support/fake_backend.h"
#include "support/sealed_fixture.h"
#include "test_hooks.h"

int main(int argc, char** argv) {
    qvn::http_global_init();
    auto app = qvn::linux_desktop::make_linux_app(argc, argv);

    if (const char* feed = std::getenv("QVN_RELEASE_FEED"); feed && *feed) app->endpoints.release_feed = feed;

#ifndef QVN_TEST_BUILT_IN_CONFIGURATION
    qvn::testing::EntryTexts entries;
    if (const char* backend = std::getenv("QVN_TEST_BACKEND_URL"); backend && *backend) {
        const char* key = std::getenv("QVN_TEST_BACKEND_KEY");
        entries.emplace_back("backend", std::string("url=") + backend + "\nkey=" +
                                            (key && *key ? key : qvn::testing::FakeBackend::kApiKey) + "\n");
    }
    if (const char* site = std::getenv("QVN_TEST_SITE_URL"); site && *site) {
        entries.emplace_back("site", std::string("url=") + site + "\n");
    }
    if (const char* feed = std::getenv("QVN_TEST_UPDATE_FEED"); feed && *feed) {
        const char* key = std::getenv("QVN_TEST_UPDATE_KEY");
        entries.emplace_back("update", std::string("feed=") + feed + "\nkey=" + (key ? key : "") + "\n");
    }
    // Lives for the whole run: worker threads read it until the process ends.
    static auto* store = new qvn::testing::TestSealedStore(entries, qvn::testing::test_prompts());
    app->sealed.configuration = store->store().configuration;
#endif
    qvn::testing::install_test_hooks(app);
    qvn::run(app, qvn::linux_desktop::attach_desktop_services);
}
