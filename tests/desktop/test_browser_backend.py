"""The desktop's default browser as the program opens addresses with it: the scripted browser
registered for http and https in a throwaway home walks the fake website's pages."""
import desk
import probe
from account_fakes import FakeServices, browser_walks, install_scripted_browser


def test_web_addresses_open_in_the_default_browser(home):
    services = FakeServices()
    log = install_scripted_browser(home)
    p = probe.Probe(env=home.env(QVN_BROWSER_LOG=log))
    try:
        services.set_referral("FRIEND")
        assert p.cmd("browse " + services.site + "/quiz") == "browse ok"
        assert p.cmd("browse " + services.site + "/connect?p=1") == "browse ok"
        walks = desk.wait_for(lambda: len(browser_walks(log)) >= 2 and browser_walks(log), timeout=20)
        assert walks, "the browser was not started"
        by_address = {w["opened"]: w for w in walks}
        assert by_address[services.site + "/quiz"]["status"] == 200
        # /connect hands the browser on to the sign-in's hand-off address.
        chain = by_address[services.site + "/connect?p=1"]["chain"]
        assert chain[1] == "http://127.0.0.1:1/handoff?code=FRIEND"
        paths = [r["path"] for r in services.site_requests()]
        assert "/quiz" in paths and "/connect" in paths
        # Only web addresses are opened.
        assert p.cmd("browse file:///etc/hostname") == "browse refused"
        assert p.cmd("browse mailto:someone@example.com") == "browse refused"
    finally:
        p.stop()
        services.stop()
