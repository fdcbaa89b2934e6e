"""A GTK window that shows a known picture, for the capture tests.

Usage: pattern_window.py WIDTH HEIGHT X Y [decorated] [above] [headerbar] [solid]
Prints "xid N" once the picture is on screen, then runs until it is killed.
"""
import sys

# Quadrant colours and a marker square: exact 8-bit values in a 24-bit visual.
TOP_LEFT, TOP_RIGHT = (200, 30, 40), (20, 160, 60)
BOTTOM_LEFT, BOTTOM_RIGHT = (30, 60, 190), (240, 220, 10)
MARKER, MARKER_BOX = (255, 255, 255), (17, 23, 10, 10)  # x, y, w, h
SOLID = (250, 0, 250)


def expected_pixel(x, y, width, height):
    """The colour the window shows at (x, y) of its content."""
    mx, my, mw, mh = MARKER_BOX
    if mx <= x < mx + mw and my <= y < my + mh:
        return MARKER
    left, top = x < width // 2, y < height // 2
    if top:
        return TOP_LEFT if left else TOP_RIGHT
    return BOTTOM_LEFT if left else BOTTOM_RIGHT


def main():
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import GdkX11, GLib, Gtk  # noqa: F401

    width, height, x, y = map(int, sys.argv[1:5])
    flags = set(sys.argv[5:])
    win = Gtk.Window(title="qvn pattern")
    win.set_decorated("decorated" in flags or "headerbar" in flags)
    if "headerbar" in flags:
        bar = Gtk.HeaderBar(title="qvn pattern")
        bar.set_show_close_button(True)
        win.set_titlebar(bar)
    win.set_resizable(False)
    win.set_keep_above("above" in flags)
    win.move(x, y)

    area = Gtk.DrawingArea()
    area.set_size_request(width, height)
    announced = []

    def fill(cr, colour, rect):
        cr.set_source_rgb(*(c / 255 for c in colour))
        cr.rectangle(*rect)
        cr.fill()

    def draw(_widget, cr):
        if "solid" in flags:
            fill(cr, SOLID, (0, 0, width, height))
        else:
            hw, hh = width // 2, height // 2
            fill(cr, TOP_LEFT, (0, 0, hw, hh))
            fill(cr, TOP_RIGHT, (hw, 0, width - hw, hh))
            fill(cr, BOTTOM_LEFT, (0, hh, hw, height - hh))
            fill(cr, BOTTOM_RIGHT, (hw, hh, width - hw, height - hh))
            fill(cr, MARKER, MARKER_BOX)
        if not announced:
            announced.append(True)
            # Announce once this frame has reached the screen.
            GLib.timeout_add(50, lambda: print("xid", win.get_window().get_xid(), flush=True) and False)
        return False

    area.connect("draw", draw)
    win.add(area)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
