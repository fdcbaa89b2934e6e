"""The real shell: pages from the embedded map, the command bridge, the security policy, the
per-window grants, events and window operations."""
import subprocess

import pytest

import desk
from harness import Harness


@pytest.fixture
def harness():
    home = desk.UserHome()
    h = Harness(home)
    yield h
    h.stop()
    home.cleanup()


def test_page_runs_its_module_script_and_the_bridge_answers(harness):
    loaded = harness.report("main", "loaded")
    # The page's module script runs; its inline script is blocked by the policy, its inline
    # style is not.
    assert loaded["inlineRan"] is False
    assert loaded["styledWidth"] == 37

    info = harness.report("main", "app_info")
    assert info["ok"] is True
    assert info["value"] == {"name": "Quorvane", "shortName": "QVN",
                             "tagline": info["value"]["tagline"], "version": "4.1.6",
                             "platform": "linux", "cornerRadius": 0, "dev": False}

    echo = harness.report("main", "echo")
    assert echo["value"] == {"list": [1, "two", None], "text": "é \"q\""}

    for step, text in [("fail", "It failed on purpose"),
                       ("unknown", "Command no_such_command not found"),
                       ("bad_args", "invalid args `value` for command `set_preference`: "
                                    "invalid type: string \"yes\", expected a boolean")]:
        rejected = harness.report("main", step)
        assert (rejected["ok"], rejected["type"], rejected["value"]) == (False, "string", text), step

    # `main` exists from the start and stays hidden until someone shows it.
    assert harness.request("exists", label="main") is True
    assert harness.request("is_visible", label="main") is False
    assert harness.request("show", label="main") is True
    assert harness.request("is_visible", label="main") is True
    harness.settle(1.0)
    desk.screenshot("shell-main")

    # It can be resized, but not below its minimum size.
    assert harness.request("set_size", label="main", width=1000, height=700) is True
    assert desk.wait_for(lambda: harness.request("inner_size", label="main") == [1000, 700])
    assert harness.request("set_size", label="main", width=500, height=400) is True
    assert desk.wait_for(lambda: harness.request("inner_size", label="main") != [1000, 700])
    assert harness.request("inner_size", label="main") == [780, 560]


def test_rating_card_may_drag_and_call_commands_but_nothing_else_of_the_shell(harness):
    harness.report("main", "done")
    assert harness.request("create", label="prompt", visible=True) is True
    assert harness.report("prompt", "drag")["ok"] is True
    assert harness.report("prompt", "echo")["ok"] is True
    for step in ["listen", "query", "minimize", "close"]:
        refused = harness.report("prompt", step)
        assert refused["ok"] is False and refused["type"] == "string", step
    harness.report("prompt", "done")
    # The refused close left the window alone.
    assert harness.request("exists", label="prompt") is True
    assert harness.request("is_visible", label="prompt") is True
    desk.screenshot("shell-prompt")


def test_the_rating_cards_outer_size_is_its_size_hidden_and_while_it_maps(harness):
    # The card is placed from its outer size before it shows and again right after: a frame read
    # while the window maps (1x1) put it off the screen.
    harness.report("main", "done")
    assert harness.request("create", label="prompt", visible=False) is True
    assert harness.request("outer_size", label="prompt") == [372, 148]
    assert harness.request("show", label="prompt") is True
    assert harness.request("outer_size", label="prompt") == [372, 148]


def test_details_page_may_not_minimise_or_hide(harness):
    assert harness.request("create", label="details", visible=True) is True
    assert harness.report("details", "minimize")["ok"] is False
    assert harness.report("details", "hide")["ok"] is False
    assert harness.report("details", "listen")["ok"] is True
    harness.report("details", "done")
    assert harness.request("is_visible", label="details") is True
    desk.screenshot("shell-details")

    # The user cannot resize it, but the program sizes it exactly, below and above its first size.
    # The size reads back at once, before the window system has answered the resize (the first-show
    # repaint reads it to grow the window by a pixel and give it back).
    found = desk.wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Detailed Answer"],
                                                 capture_output=True, text=True).stdout.split(), timeout=30)
    assert found, "the details window is not on the screen"
    window = found[0]

    def x_size():
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                                  text=True).stdout
        values = dict(line.split("=", 1) for line in geometry.splitlines() if "=" in line)
        return [int(values["WIDTH"]), int(values["HEIGHT"])]

    for height in [369, 620, 148]:
        assert harness.request("set_size", label="details", width=460, height=height) is True
        assert harness.request("inner_size", label="details") == [460, height]
        assert desk.wait_for(lambda: x_size() == [460, height]), (height, x_size())
        assert harness.request("inner_size", label="details") == [460, height]


def test_events_reach_every_window_or_only_the_named_one(harness):
    for label in ["wizard", "details", "prompt"]:
        assert harness.request("create", label=label, visible=True) is True
    for page in ["main", "wizard", "details", "prompt"]:
        harness.report(page, "done")
    desk.screenshot("shell-wizard")

    harness.request("emit", event="qvn://test", payload={"n": 1, "text": "</script>\u2028"})
    for page in ["main", "wizard", "details"]:
        got = harness.report(page, "event")
        assert got["payload"] == {"n": 1, "text": "</script>\u2028"}
        assert got["event"] == "qvn://test"

    harness.request("emit_to", label="details", event="qvn://test", payload=None)
    harness.wait_line(lambda l: isinstance(l.get("report"), dict) and l["report"].get("step") == "event"
                      and l["report"]["page"] == "details" and l["report"]["payload"] is None)
    harness.settle(1.0)
    events = [(l["report"]["page"], l["report"]["payload"]) for l in harness.reports("event")]
    assert sorted(events, key=str) == sorted([("main", {"n": 1, "text": "</script>\u2028"}),
                                              ("wizard", {"n": 1, "text": "</script>\u2028"}),
                                              ("details", {"n": 1, "text": "</script>\u2028"}),
                                              ("details", None)], key=str)


def test_navigation_away_from_the_app_and_new_windows_are_refused(harness):
    harness.report("main", "done")
    harness.request("emit_to", label="main", event="qvn://leave", payload=None)
    after = harness.report("main", "after_leaving")
    assert after["href"] == "qvn://app/index.html"
    assert after["opened"] is False


def test_close_requests_destroy_and_the_exit_rules(harness):
    harness.report("main", "done")
    assert harness.request("create", label="wizard", visible=True) is True
    assert harness.request("create", label="wizard") is False  # one window per label

    harness.request("prevent_close", label="main")
    assert harness.request("close", label="main") is True
    harness.wait_line(lambda l: l.get("window_event") == "close_requested" and l["window"] == "main")
    assert harness.request("exists", label="main") is True

    assert harness.request("close", label="wizard") is True
    harness.wait_line(lambda l: l.get("window_event") == "destroyed" and l["window"] == "wizard")
    assert harness.request("exists", label="wizard") is False
    assert harness.request("show", label="wizard") is False

    # The last window going away asks for an exit without a code, which the handler refuses.
    assert harness.request("destroy", label="main") is True
    harness.wait_line(lambda l: l.get("run_event") == "exit_requested")
    assert harness.proc.poll() is None
    harness.send("exit", code=7)
    harness.wait_line(lambda l: l.get("exit_code") == 7)
    assert harness.proc.wait(10) == 7


def test_the_programs_own_pages_answer_app_info():
    home = desk.UserHome()
    h = Harness(home, "--app-pages")
    try:
        h.wait_line(lambda l: l.get("command") == "app_info" and l["window"] == "main")
        for label in ["wizard", "details", "prompt"]:
            assert h.request("create", label=label, visible=True) is True
            h.wait_line(lambda l, label=label: l.get("command") == "app_info" and l["window"] == label)
        h.request("show", label="main")
        h.settle(1.0)
        desk.screenshot("app-pages")
    finally:
        h.stop()
        home.cleanup()


def test_main_window_of_the_program_is_created_hidden():
    home = desk.UserHome()
    try:
        proc = desk.start_qvn(home)
        # The web process starts when `main` loads its page.
        assert desk.wait_for(lambda: subprocess.run(["pgrep", "-f", "-P", str(proc.pid), "WebKitWebProcess"],
                                                    capture_output=True).returncode == 0, timeout=30)
        visible = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvane$"],
                                 capture_output=True, text=True)
        assert visible.stdout.strip() == ""
        # Pages are drawn without GL compositing, so the program itself maps no GL driver (on
        # this GPU-less display that would be Mesa's software renderer and LLVM).
        assert desk.gl_drivers_mapped(proc.pid) == []
        assert desk.stop(proc) == 0
    finally:
        home.cleanup()


def web_processes(pid):
    out = subprocess.run(["pgrep", "-f", "-P", str(pid), "WebKitWebProcess"], capture_output=True, text=True)
    return out.stdout.split()


def test_hidden_window_gives_up_its_web_process_and_loads_again_before_it_shows():
    home = desk.UserHome()
    h = Harness(home, QVN_UNLOAD_HIDDEN_MS=1500)
    try:
        # The page ran, so it had a web process; `main` is hidden from the start, so that process
        # ends, on a loaded machine maybe before the page got through its steps: its first report
        # is all there is to wait for.
        h.report("main", "loaded")
        assert desk.wait_for(lambda: not web_processes(h.proc.pid), timeout=30)
        assert len(h.reports("loaded")) == 1
        # An event for a page that is gone is dropped (the page asks again when it loads).
        h.request("emit", event="qvn://test", payload="while gone")
        # A show loads the page again and waits for it; an event sent meanwhile reaches the
        # loaded page, after its load.
        h.request("show", label="main")
        # A new web process takes far longer to load the page than this round trip.
        assert h.request("is_visible", label="main") is False
        h.request("emit", event="qvn://test", payload="after the show")
        h.wait_line(lambda l: isinstance(l.get("report"), dict) and l["report"].get("step") == "event"
                    and l["report"]["payload"] == "after the show")
        assert web_processes(h.proc.pid)
        assert len(h.reports("loaded")) == 2
        assert desk.wait_for(lambda: h.request("is_visible", label="main") is True, timeout=10)
        assert [l["report"]["payload"] for l in h.reports("event")] == ["after the show"]
        h.settle(0.5)
        desk.screenshot("shell-main-woken")

        # Hidden again, it gives its process up again; a focus request wakes it as a show does.
        assert h.request("hide", label="main") is True
        assert desk.wait_for(lambda: not web_processes(h.proc.pid), timeout=30)
        assert h.request("focus", label="main") is True
        h.wait_line(lambda l: isinstance(l.get("report"), dict) and l["report"].get("step") == "done"
                    and len(h.reports("loaded")) == 3)
        assert desk.wait_for(lambda: h.request("is_visible", label="main") is True, timeout=10)
    finally:
        h.stop()
        home.cleanup()
