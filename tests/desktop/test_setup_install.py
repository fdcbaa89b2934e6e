"""Installing the Antigravity tool through the setup commands in the real program: a page command
(through the test hooks of qvn_with_fakes) calls install_provider, a loopback release feed serves a
real .tar.gz whose `antigravity` member runs fake_ai as agy, the tool lands on engine/bin/agy and
the Gemini provider card shows it installed."""
import hashlib
import io
import json
import os
import stat
import tarfile

import pytest

import account_fakes
import desk
from test_account import Hooks


def archive_with(tool):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        for name, text, mode in (("README.md", "Antigravity\n", 0o644), ("antigravity", tool, 0o755)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(text.encode()), mode
            tar.addfile(info, io.BytesIO(text.encode()))
    return data.getvalue()


@pytest.fixture
def feed_and_tool():
    tool = f"#!/bin/sh\nQVN_FAKE_AI_TOOL=agy exec '{os.path.abspath(os.environ['QVN_FAKE_AI'])}' \"$@\"\n"
    archive = archive_with(tool)
    feed = desk.FileHost()  # the release feed: the manifest of the Linux build and the archive it names
    feed.files["/feed/manifests/linux_amd64.json"] = json.dumps({
        "url": f"{feed.base}/builds/agy-linux-amd64.tar.gz",
        "sha512": hashlib.sha512(archive).hexdigest().upper() + "\n", "version": "1.4.2"}).encode()
    feed.files["/builds/agy-linux-amd64.tar.gz"] = archive
    yield feed, tool
    feed.stop()


@pytest.fixture
def program():
    procs = []

    def start(home, hooks, **env):
        return desk.start_and_wait(procs, account_fakes.QVN_WITH_FAKES, home, "--startup", **hooks.env(), **env)

    yield start
    for proc in procs:
        desk.stop(proc)


def gemini_card(cards):
    return next(card for card in cards if card["id"] == "gemini")


def test_gemini_installs_from_the_release_feed_and_its_card_shows_it(home, notifications, feed_and_tool, program):
    feed, tool = feed_and_tool
    home.roaming.mkdir(parents=True)
    (home.roaming / "settings.json").write_text(json.dumps({"setupDone": True, "startAtLogin": False}))
    # agy lists no model: installed, not signed in.
    scenario = home.root / "scenario.json"
    scenario.write_text(json.dumps({"tools": {"agy": {"steps": []}}}))
    hooks = Hooks(home.root / "hooks")
    program(home, hooks, PATH="/usr/bin:/bin", QVN_RELEASE_FEED=f"{feed.base}/feed", NO_AT_BRIDGE=1,
            QVN_FAKE_AI_SCENARIO=scenario, QVN_FAKE_AI_LOG=home.root / "fake_ai.log")

    before = hooks.command("wizard")
    assert before["job"] is None
    assert gemini_card(before["providers"])["installed"] is False

    assert hooks.command("install_provider", {"id": "gemini"}) is None
    event = hooks.wait_event("qvn://providers", lambda cards: gemini_card(cards)["status"] != "missing", timeout=60)
    assert event is not None, hooks.events("qvn://setup")[-1:]
    card = gemini_card(event["payload"])
    assert card["status"] == "signed-out" and card["statusNote"] == "Installed, but not connected"
    assert card["action"] == "connect"

    agy = home.local / "engine" / "bin" / "agy"
    assert agy.read_text() == tool
    assert stat.S_IMODE(agy.stat().st_mode) == 0o755
    assert not (home.local / "engine" / "staging").exists()
    assert feed.requests == ["/feed/manifests/linux_amd64.json", "/builds/agy-linux-amd64.tar.gz"]

    after = hooks.command("wizard")
    gemini = gemini_card(after["providers"])
    assert gemini["installed"] is True and gemini["trouble"] is None
    assert after["job"] is None and after["busy"] is False
    assert gemini_card(hooks.command("providers"))["status"] == "signed-out"
