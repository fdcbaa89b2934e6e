"""The X11 window capture on a real X server: which window is taken, its frame and its pixels."""
import os
import select
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from PIL import Image

import desk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pattern_window  # noqa: E402

PROBE = os.environ.get("QVN_CAPTURE_PROBE", "build/tests/desktop/capture_probe")


class Windows:
    """Pattern windows started for one test, all ended when it ends."""

    def __init__(self):
        self.procs = []

    def open(self, width, height, x=100, y=100, *flags):
        proc = subprocess.Popen([sys.executable, str(HERE / "pattern_window.py"), str(width), str(height),
                                 str(x), str(y), *flags], stdout=subprocess.PIPE, text=True,
                                start_new_session=True, env=dict(os.environ, NO_AT_BRIDGE="1"))
        self.procs.append(proc)
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        line = proc.stdout.readline() if ready else ""
        assert line.startswith("xid "), f"pattern window did not start: {line!r}"
        return int(line.split()[1])

    def close(self):
        for proc in self.procs:
            desk.stop(proc)


@pytest.fixture
def windows():
    w = Windows()
    yield w
    w.close()


@pytest.fixture
def out_png():
    with tempfile.TemporaryDirectory(prefix="qvn-capture-") as tmp:
        yield Path(tmp) / "capture.png"


def xprop(window, prop):
    out = subprocess.run(["xprop", "-id", str(window), prop], capture_output=True, text=True).stdout
    if "=" not in out:
        return None
    return [int(v.strip(), 0) for v in out.split("=", 1)[1].split(",")]


def active_window():
    out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True).stdout
    try:
        return int(out.split("#", 1)[1].split(",")[0].strip(), 16)
    except (IndexError, ValueError):
        return None


def activate(xid):
    subprocess.run(["xdotool", "windowactivate", "--sync", str(xid)], check=False, timeout=20)
    assert desk.wait_for(lambda: active_window() == xid, timeout=20), "window did not become active"


def capture(out_png, *args, env=None):
    result = subprocess.run([PROBE, str(out_png), *args], capture_output=True, text=True, timeout=60,
                            env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def assert_shows_pattern(image, left, top, width, height):
    """The image holds the pattern window's content at (left, top), pixel for pixel."""
    px = image.load()
    for y in range(height):
        for x in range(width):
            got = px[left + x, top + y]
            want = pattern_window.expected_pixel(x, y, width, height)
            assert got == want, f"pixel {x},{y} of the content is {got}, not {want}"


def test_undecorated_window_is_captured_pixel_for_pixel(windows, out_png):
    xid = windows.open(320, 200, 200, 150)
    activate(xid)
    assert capture(out_png) == ["ok", "320", "200"]
    image = Image.open(out_png)
    assert image.mode == "RGB" and image.size == (320, 200)
    assert_shows_pattern(image, 0, 0, 320, 200)


@pytest.mark.parametrize("mode", ["shared memory", "no shared memory"])
def test_repeated_captures_with_one_backend_give_the_same_pixels(windows, out_png, mode):
    # The kept connection and the kept (wiped) grab memory serve press after press; a large
    # window goes through the scaling too.
    flags = ["--no-shm"] if mode == "no shared memory" else []
    xid = windows.open(320, 200, 200, 150)
    activate(xid)
    assert capture(out_png, "--times", "3", *flags) == ["ok", "320", "200"]
    assert_shows_pattern(Image.open(out_png), 0, 0, 320, 200)
    big = windows.open(1800, 900, 0, 0)
    activate(big)
    assert capture(out_png, "--times", "2", *flags) == ["ok", "1600", "800"]
    assert Image.open(out_png).getpixel((400, 200)) == pattern_window.TOP_LEFT


def test_decorated_window_is_captured_with_its_frame(windows, out_png):
    xid = windows.open(300, 180, 240, 200, "decorated")
    activate(xid)
    extents = desk.wait_for(lambda: xprop(xid, "_NET_FRAME_EXTENTS"), timeout=10)
    assert extents and extents[2] > 0, "the window manager gave no title bar"
    left, right, top, bottom = extents
    status, width, height = capture(out_png)
    assert status == "ok"
    assert (int(width), int(height)) == (300 + left + right, 180 + top + bottom)
    assert_shows_pattern(Image.open(out_png), left, top, 300, 180)


def test_toolkit_frame_extents_cut_off_the_invisible_borders(windows, out_png):
    # Set as GTK sets them on a client-side decorated window with shadows: left, right, top, bottom.
    xid = windows.open(320, 200, 200, 150)
    subprocess.run(["xprop", "-id", str(xid), "-f", "_GTK_FRAME_EXTENTS", "32c", "-set",
                    "_GTK_FRAME_EXTENTS", "10, 20, 30, 40"], check=True, timeout=20)
    activate(xid)
    assert capture(out_png) == ["ok", "290", "130"]
    px = Image.open(out_png).load()
    for y in range(130):
        for x in range(290):
            assert px[x, y] == pattern_window.expected_pixel(x + 10, y + 30, 320, 200), f"pixel {x},{y}"


def test_large_window_is_scaled_to_a_long_side_of_1600(windows, out_png):
    xid = windows.open(1800, 900, 0, 0)
    activate(xid)
    assert capture(out_png) == ["ok", "1600", "800"]
    image = Image.open(out_png).convert("RGB")
    assert image.size == (1600, 800)
    # Flat areas stay exactly their colour through the Lanczos filter.
    assert image.getpixel((400, 200)) == pattern_window.TOP_LEFT
    assert image.getpixel((1200, 600)) == pattern_window.BOTTOM_RIGHT


def test_our_own_windows_are_refused(windows, out_png):
    # By process id: the probe shows a window of its own and captures it.
    result = subprocess.run([PROBE, "--own-window", str(out_png)], capture_output=True, text=True, timeout=60)
    assert result.stdout.split() == ["error", "0"], result.stdout + result.stderr
    # By a window id the shell registered.
    xid = windows.open(320, 200, 200, 150)
    activate(xid)
    assert capture(out_png, "--own", str(xid)) == ["error", "0"]
    assert not out_png.exists()


def test_minimised_or_missing_window_gives_nothing_to_read(windows, out_png):
    xid = windows.open(320, 200, 200, 150)
    activate(xid)
    subprocess.run(["xdotool", "windowminimize", "--sync", str(xid)], check=False, timeout=20)
    assert capture(out_png) == ["error", "1"]


def test_unreachable_display_is_a_read_failure_not_a_crash(out_png):
    env = dict(os.environ, DISPLAY=":987")
    assert capture(out_png, env=env) == ["error", "2"]


@pytest.fixture
def compositor():
    proc = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    probe = lambda: subprocess.run([PROBE, "--composited"], capture_output=True, text=True).stdout.strip()
    try:
        assert desk.wait_for(lambda: probe() == "yes", timeout=20), "xcompmgr did not start"
        yield proc
    finally:
        desk.stop(proc)


def test_composited_window_is_read_from_its_own_pixmap_even_when_covered(windows, out_png, compositor):
    xid = windows.open(320, 200, 200, 150)
    # A window kept above covers the middle of the target.
    windows.open(120, 80, 300, 210, "above", "solid")
    activate(xid)
    assert capture(out_png) == ["ok", "320", "200"]
    assert_shows_pattern(Image.open(out_png), 0, 0, 320, 200)
