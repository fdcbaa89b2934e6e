"""The Linux tray backend against a fake StatusNotifierWatcher on the private session bus."""
import json

import pytest
from gi.repository import GLib
from PIL import Image

import probe

ITEM_PATH = "/StatusNotifierItem"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

MENU = [
    {"kind": "item", "id": "settings", "text": "⚙️  Settings"},
    {"kind": "separator"},
    {"kind": "submenu", "text": "🔄  Answer Mode", "children": [
        {"kind": "check", "id": "mode:letter-only", "text": "Letter Only", "checked": True},
        {"kind": "check", "id": "mode:choice", "text": "Choice"},
    ]},
    {"kind": "separator"},
    {"kind": "item", "id": "history", "text": "📜  History", "enabled": False},
    {"kind": "item", "id": "snake", "text": "snake_case"},
    {"kind": "item", "id": "quit", "text": "❌  Quit"},
]


@pytest.fixture
def bus():
    return probe.session_bus()


@pytest.fixture
def tray_probe():
    p = probe.Probe()
    yield p
    p.stop()


def registered_item(watcher, tray_probe):
    assert tray_probe.cmd("tray " + json.dumps(MENU)) == "tray ok"
    record = watcher.wait_for(lambda r: r["event"] == "registered")
    # The menu is there by the time the item registers: a host asks for it at once.
    menu = watcher.wait_for(lambda r: r["event"] == "menu at registration")
    assert menu["error"] is None, menu["error"]
    assert probe.wait_until(lambda: tray_probe.cmd("host") == "host sni")
    return record["service"]


def layout(bus, service):
    revision, root = probe.call(bus, service, "/MenuBar", MENU_IFACE, "GetLayout",
                                GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return root


def entries(node):
    """(id, label, properties, children) of each child of a layout node."""
    out = []
    for child in node[2]:
        ident, props, children = child
        out.append((ident, props.get("label"), props, children))
    return out


def png_as_argb(name):
    image = Image.open(probe.HERE.parent.parent / "icons" / f"{name}.png").convert("RGBA")
    argb = bytearray()
    for r, g, b, a in image.getdata():
        argb += bytes((a, r, g, b))
    return image.size, bytes(argb)


def test_item_shows_icon_and_tooltip_and_reports_a_left_click(bus, watcher, tray_probe):
    service = registered_item(watcher, tray_probe)
    assert service == tray_probe.cmd("busname").split(" ", 1)[1]

    (width, height, pixels), = probe.get_property(bus, service, ITEM_PATH, ITEM_IFACE, "IconPixmap")
    assert (width, height) == (64, 64)
    assert bytes(pixels) == png_as_argb("tray-idle")[1]
    assert probe.get_property(bus, service, ITEM_PATH, ITEM_IFACE, "ItemIsMenu") is False
    assert probe.get_property(bus, service, ITEM_PATH, ITEM_IFACE, "Menu") == "/MenuBar"

    assert tray_probe.cmd("tooltip QVN | Ready") == "ok"
    icon_name, icon_pixmaps, title, description = probe.get_property(bus, service, ITEM_PATH, ITEM_IFACE, "ToolTip")
    assert title == "QVN | Ready"
    watcher.wait_for(lambda r: r["event"] == "signal" and r["name"] == "NewToolTip")

    assert tray_probe.cmd("image tray-done") == "ok"
    watcher.wait_for(lambda r: r["event"] == "signal" and r["name"] == "NewIcon")
    (_, _, pixels), = probe.get_property(bus, service, ITEM_PATH, ITEM_IFACE, "IconPixmap")
    assert bytes(pixels) == png_as_argb("tray-done")[1]

    probe.call(bus, service, ITEM_PATH, ITEM_IFACE, "Activate", GLib.Variant("(ii)", (10, 10)))
    tray_probe.wait_event("activate")


def test_menu_layout_carries_texts_ticks_and_disabled_items_and_reports_choices(bus, watcher, tray_probe):
    service = registered_item(watcher, tray_probe)
    top = entries(layout(bus, service))
    labels = [label for _, label, _, _ in top]
    assert labels == ["⚙️  Settings", None, "🔄  Answer Mode", None, "📜  History", "snake__case", "❌  Quit"]
    assert top[1][2]["type"] == "separator" and top[3][2]["type"] == "separator"
    history = top[4][2]
    assert history.get("enabled") is False
    assert top[0][2].get("enabled", True) is True

    submenu = top[2]
    assert submenu[2].get("children-display") == "submenu"
    modes = entries((0, {}, submenu[3]))
    assert [(label, props.get("toggle-type"), props.get("toggle-state")) for _, label, props, _ in modes] == [
        ("Letter Only", "checkmark", 1), ("Choice", "checkmark", 0)]

    def click(ident):
        probe.call(bus, service, "/MenuBar", MENU_IFACE, "Event",
                   GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)))

    click(top[4][0])  # the disabled item: nothing is reported
    click(modes[1][0])
    tray_probe.wait_event("menu-item mode:choice")
    click(top[0][0])
    tray_probe.wait_event("menu-item settings")
    assert tray_probe.quiet_events() == []

    # A new menu replaces the old one: the tick moves, and setting it reports nothing.
    moved = json.loads(json.dumps(MENU))
    moved[2]["children"][0]["checked"] = False
    moved[2]["children"][1]["checked"] = True
    assert tray_probe.cmd("menu " + json.dumps(moved)) == "ok"
    new_top = entries(layout(bus, service))
    modes = entries((0, {}, new_top[2][3]))
    assert [props.get("toggle-state") for _, _, props, _ in modes] == [0, 1]
    assert tray_probe.quiet_events() == []

    # Each item keeps its id, so a click on the menu a host still shows reaches the same item.
    assert [ident for ident, *_ in new_top] == [ident for ident, *_ in top]
    click(top[0][0])
    tray_probe.wait_event("menu-item settings")


def test_falls_back_to_a_status_icon_without_watcher_and_moves_when_one_comes_and_goes(tray_probe):
    assert tray_probe.cmd("tray " + json.dumps(MENU)) == "tray ok"
    assert tray_probe.cmd("host") == "host status-icon"
    # Building and replacing the GTK menu with ticked items must not choose them.
    assert tray_probe.cmd("menu " + json.dumps(MENU)) == "ok"
    assert tray_probe.cmd("tooltip QVN | Ready") == "ok"
    assert tray_probe.quiet_events() == []

    watcher = probe.BusFake("watcher")
    try:
        watcher.wait_for(lambda r: r["event"] == "registered")
        assert probe.wait_until(lambda: tray_probe.cmd("host") == "host sni")
    finally:
        watcher.stop()
    assert probe.wait_until(lambda: tray_probe.cmd("host") == "host status-icon")


def test_removed_icon_leaves_the_bus(bus, watcher, tray_probe):
    service = registered_item(watcher, tray_probe)
    assert tray_probe.cmd("remove") == "ok"
    assert tray_probe.cmd("host") == "host none"
    owners = probe.call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                        None, "(as)")[0]
    assert service not in owners
