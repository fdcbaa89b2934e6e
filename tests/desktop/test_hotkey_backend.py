"""The X11 hotkey grabber on the private display, pressed with xdotool (XTEST)."""
import subprocess

import pytest

import probe


def press(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)


@pytest.fixture
def grabber():
    p = probe.Probe()
    yield p
    p.cmd("ungrab")
    p.stop()


def test_a_grabbed_combination_is_reported_once_per_press_whatever_the_lock_keys(grabber):
    assert grabber.cmd("grab ctrl Enter") == "grab registered"
    assert grabber.cmd("grab ctrl+alt+shift+meta KeyM") == "grab registered"

    press("ctrl+Return")
    grabber.wait_event("hotkey ctrl Enter")
    press("ctrl+alt+shift+super+m")
    grabber.wait_event("hotkey ctrl+alt+shift+meta KeyM")

    press("Num_Lock")
    press("Caps_Lock")
    try:
        press("ctrl+Return")
        grabber.wait_event("hotkey ctrl Enter")
    finally:
        press("Num_Lock")
        press("Caps_Lock")

    # Other modifiers with the same key are not the combination.
    press("ctrl+shift+Return")
    press("Return")
    assert grabber.quiet_events() == []


def test_a_combination_another_client_holds_is_reported_as_held(grabber):
    holder = probe.Probe()
    try:
        assert holder.cmd("grab ctrl+shift KeyQ") == "grab registered"
        assert grabber.cmd("grab ctrl+shift KeyQ") == "grab held"
        press("ctrl+shift+q")
        holder.wait_event("hotkey ctrl+shift KeyQ")
        assert grabber.quiet_events() == []
    finally:
        holder.cmd("ungrab")
        holder.stop()
    assert grabber.cmd("grab ctrl+shift KeyQ") == "grab registered"
    # Holding it already, a second registration of the same combination is refused.
    assert grabber.cmd("grab ctrl+shift KeyQ") == "grab held"


def test_keys_without_a_code_here_fail_and_ungrab_releases_everything(grabber):
    assert grabber.cmd("grab ctrl Fn") == "grab failed"
    assert grabber.cmd("grab ctrl NoSuchKey") == "grab failed"
    assert grabber.cmd("grab alt F5") == "grab registered"
    assert grabber.cmd("ungrab") == "ok"
    press("alt+F5")
    assert grabber.quiet_events() == []
    other = probe.Probe()
    try:
        assert other.cmd("grab alt F5") == "grab registered"
    finally:
        other.cmd("ungrab")
        other.stop()


def test_keys_are_bound_by_position_not_by_the_layout(grabber):
    subprocess.run(["setxkbmap", "de"], check=True)
    try:
        # On a German layout the key in the Z position types "y".
        assert grabber.cmd("grab ctrl KeyZ") == "grab registered"
        press("ctrl+y")
        grabber.wait_event("hotkey ctrl KeyZ")
    finally:
        subprocess.run(["setxkbmap", "us"], check=True)
