"""The libnotify backend against a fake notification server on the private session bus."""
import json

import pytest
from gi.repository import GLib

import probe


@pytest.fixture
def notifier():
    p = probe.Probe()
    yield p
    p.stop()


def notify(p, **fields):
    reply = p.cmd("notify " + json.dumps(fields))
    assert reply.startswith("notify ") and reply != "notify failed", reply
    return int(reply.split()[1])


def invoke(nid, action):
    probe.call(probe.session_bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
               "org.qvn.test.Control", "Invoke", GLib.Variant("(us)", (nid, action)))


def test_button_and_body_click_reach_their_handlers():
    server = probe.BusFake("notifications")
    p = probe.Probe()
    try:
        nid = notify(p, summary="QVN", body="Pick <b> & go", detail="A third line", long=True, button="Show me",
                     on_button=True, on_click=True)
        shown = server.wait_for(lambda r: r["event"] == "notify")
        assert shown["id"] == nid
        assert shown["summary"] == "QVN"
        assert shown["body"] == "Pick &lt;b&gt; &amp; go\nA third line"
        assert shown["actions"] == ["qvn:act", "Show me", "default", "Show me"]
        assert shown["hints"]["desktop-entry"] == "com.quorvane.app"
        assert shown["app_name"] == "QVN"
        assert shown["expire_timeout"] == 25000

        invoke(nid, "qvn:act")
        p.wait_event(f"notify-button {nid}")

        second = notify(p, body="Answer: B", on_click=True)
        invoke(second, "default")
        p.wait_event(f"notify-click {second}")
        assert p.quiet_events() == []
    finally:
        p.stop()
        server.stop()


def test_plain_servers_get_the_text_as_it_is_and_actions_only_with_handlers():
    server = probe.BusFake("notifications", "--plain")
    p = probe.Probe()
    try:
        notify(p, summary="QVN", body="a < b & c", button="Sign In")
        shown = server.wait_for(lambda r: r["event"] == "notify")
        assert shown["body"] == "a < b & c"
        assert shown["actions"] == []  # a button without a handler is not shown
        assert shown["expire_timeout"] == 7000

        nid = notify(p, body="Closing")
        assert p.cmd(f"close {nid}") == "ok"
        server.wait_for(lambda r: r["event"] == "close" and r["id"] == nid)
    finally:
        p.stop()
        server.stop()


def test_without_a_server_showing_fails_quietly(notifier):
    assert notifier.cmd("notify " + json.dumps({"body": "nobody listens"}), timeout=60) == "notify failed"
