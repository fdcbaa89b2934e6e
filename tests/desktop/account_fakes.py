"""The account fakes for desktop tests: the fake backend and website as a process, the scripted
browser registered as the desktop's default web browser, and the program built to use them."""
import json
import os
import subprocess
from pathlib import Path

import desk

QVN_WITH_FAKES = os.environ.get("QVN_WITH_FAKES", "build/tests/desktop/qvn_with_fakes")
FAKE_SERVICES = os.environ.get("QVN_FAKE_SERVICES", "build/tests/desktop/fake_services")
SCRIPTED_BROWSER = os.environ.get("QVN_SCRIPTED_BROWSER", "build/tests/desktop/scripted_browser")


class FakeServices:
    """fake_services: the account backend and the website on loopback ports."""

    def __init__(self):
        self.proc = subprocess.Popen([FAKE_SERVICES], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, start_new_session=True)
        hello = json.loads(self.proc.stdout.readline())
        self.backend = hello["backend"]
        self.key = hello["key"]
        self.site = hello["site"]

    def _ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def requests(self):
        """Every request the backend got, in order: dicts of method, path, query, headers, body."""
        return self._ask("requests")

    def site_requests(self):
        return self._ask("site_requests")

    def set_referral(self, code=None):
        """The referral code that /connect hands back (None: none)."""
        return self._ask("referral" + (f" {code}" if code else ""))

    def script(self, endpoint, status, body=""):
        """Fixed answers for an endpoint (authorize, pkce_token, refresh_token, logout, snapshot,
        standing, feedback_data, referral_function, feedback_function, probe)."""
        return self._ask(f"script {endpoint} {status} {body}")

    def env(self, with_site=True):
        """The environment that points qvn_with_fakes at these fakes."""
        env = {"QVN_TEST_BACKEND_URL": self.backend, "QVN_TEST_BACKEND_KEY": self.key}
        if with_site:
            env["QVN_TEST_SITE_URL"] = self.site
        return env

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(5)
            except Exception:
                self.proc.kill()
                self.proc.wait()


def install_scripted_browser(home):
    """Makes the scripted browser the default handler of http and https in the user's home (as
    GIO and xdg-open read it); returns the file it logs each walk to, one JSON line per walk
    ({opened, chain, status, body}). Pass QVN_BROWSER_LOG=<that file> in the program's env."""
    apps = Path(home.data) / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "qvn-scripted-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Scripted Browser\n"
        f"Exec={SCRIPTED_BROWSER} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
        "NoDisplay=true\n")
    (Path(home.config) / "mimeapps.list").write_text(
        "[Default Applications]\n"
        "x-scheme-handler/http=qvn-scripted-browser.desktop\n"
        "x-scheme-handler/https=qvn-scripted-browser.desktop\n")
    return Path(home.root) / "browser.log"


def browser_walks(log):
    return desk.json_lines(log)
