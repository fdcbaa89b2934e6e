"""Installing the Antigravity tool through the setup commands in the real shell: a page calls
install_provider, a loopback release feed serves a real .tar.gz whose `antigravity` member runs
fake_ai as agy, the tool lands on engine/bin/agy and the Gemini provider card shows it installed."""
import hashlib
import http.server
import io
import json
import os
import stat
import tarfile
import threading

import pytest

from harness import Harness


def archive_with(tool):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        for name, text, mode in (("README.md", "Antigravity\n", 0o644), ("antigravity", tool, 0o755)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(text.encode()), mode
            tar.addfile(info, io.BytesIO(text.encode()))
    return data.getvalue()


class ReleaseFeed(http.server.ThreadingHTTPServer):
    """The manifest of the Linux build and the archive it names; requests recorded."""

    def __init__(self, archive):
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                if self.path == "/feed/manifests/linux_amd64.json":
                    body = json.dumps({"url": f"{server.base}/builds/agy-linux-amd64.tar.gz",
                                       "sha512": hashlib.sha512(archive).hexdigest().upper() + "\n",
                                       "version": "1.4.2"}).encode()
                elif self.path == "/builds/agy-linux-amd64.tar.gz":
                    body = archive
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        server = self
        super().__init__(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, daemon=True).start()


@pytest.fixture
def harness_with_feed(home):
    tool = f"#!/bin/sh\nQVN_FAKE_AI_TOOL=agy exec '{os.path.abspath(os.environ['QVN_FAKE_AI'])}' \"$@\"\n"
    feed = ReleaseFeed(archive_with(tool))
    # agy lists no model: installed, not signed in.
    scenario = home.root / "scenario.json"
    scenario.write_text(json.dumps({"tools": {"agy": {"steps": []}}}))
    h = Harness(home, PATH="/usr/bin:/bin", QVN_RELEASE_FEED=f"{feed.base}/feed",
                QVN_FAKE_AI_SCENARIO=scenario, QVN_FAKE_AI_LOG=home.root / "fake_ai.log")
    yield h, feed, tool
    h.stop()
    feed.shutdown()
    feed.server_close()


def invoke(h, number, command, args=None):
    h.request("emit_to", label="wizard", event="qvn://test-invoke",
              payload={"id": number, "command": command, "args": args or {}})
    return h.wait_line(lambda l: isinstance(l.get("report"), dict) and l["report"].get("step") == "invoked"
                       and l["report"].get("id") == number)["report"]


def gemini_card(line):
    report = line.get("report")
    if not isinstance(report, dict) or report.get("step") != "providers":
        return None
    return next(card for card in report["cards"] if card["id"] == "gemini")


def test_gemini_installs_from_the_release_feed_and_its_card_shows_it(home, harness_with_feed):
    h, feed, tool = harness_with_feed
    assert h.request("create", label="wizard", visible=True) is True
    assert h.report("wizard", "listen")["ok"]

    before = invoke(h, 1, "wizard")
    assert before["ok"] and before["value"]["job"] is None
    assert next(p for p in before["value"]["providers"] if p["id"] == "gemini")["installed"] is False

    assert invoke(h, 2, "install_provider", {"id": "gemini"}) == {
        "page": "wizard", "step": "invoked", "id": 2, "command": "install_provider", "ok": True, "value": None}
    line = h.wait_line(lambda l: (gemini_card(l) or {}).get("status") not in (None, "missing"), timeout=60)
    card = gemini_card(line)
    assert card["status"] == "signed-out" and card["statusNote"] == "Installed, but not connected"
    assert card["action"] == "connect"

    agy = home.local / "engine" / "bin" / "agy"
    assert agy.read_text() == tool
    assert stat.S_IMODE(agy.stat().st_mode) == 0o755
    assert not (home.local / "engine" / "staging").exists()
    assert feed.requests == ["/feed/manifests/linux_amd64.json", "/builds/agy-linux-amd64.tar.gz"]

    after = invoke(h, 3, "wizard")["value"]
    gemini = next(p for p in after["providers"] if p["id"] == "gemini")
    assert gemini["installed"] is True and gemini["trouble"] is None
    assert after["job"] is None and after["busy"] is False
