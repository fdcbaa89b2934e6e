"""Reads a window of the program through AT-SPI, as a screen reader would, and prints what it
found as JSON (null while the window's page is not in the tree yet).

It runs as a process of its own: libatspi ends its process outright (g_error) when it cannot
reach the accessibility bus, which must cost the test one reading, not its run."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def accessible_text(node):
    if "Text" not in node.get_interfaces():
        return ""
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def read_details(title):
    """The headline, the explanation's paragraphs, the heading over the wrong options and, from the
    list under it, each option's lines, in the window named `title`. None while that window's page
    is not in the tree with its heading yet."""
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    frames = [app.get_child_at_index(i) for app in apps if app is not None and app.get_name() == "qvn"
              for i in range(app.get_child_count())]
    frame = next((f for f in frames if f is not None and f.get_name() == title), None)
    if frame is None:
        return None
    nodes, stack = [], [frame]
    while stack and len(nodes) < 5000:
        node = stack.pop()
        if node is None:
            continue
        nodes.append(node)
        stack.extend(reversed([node.get_child_at_index(i) for i in range(node.get_child_count())]))
    roles = [n.get_role() for n in nodes]
    heads = [i for i, r in enumerate(roles) if r == Atspi.Role.HEADING]
    if not heads:
        return None
    after = nodes[heads[0] + 1:]
    lists = [n for n in after if n.get_role() == Atspi.Role.LIST][:1]
    items = [lists[0].get_child_at_index(i) for i in range(lists[0].get_child_count())] if lists else []
    return {
        "headline": [accessible_text(n) for n in nodes if n.get_role() == Atspi.Role.SECTION][:1],
        "paragraphs": [accessible_text(n) for n in nodes if n.get_role() == Atspi.Role.PARAGRAPH],
        "heading": accessible_text(nodes[heads[0]]).lower(),
        "rejected": [[line for line in accessible_text(item).splitlines() if line.strip()] for item in items],
    }


if __name__ == "__main__":
    try:
        found = read_details(sys.argv[1])
    except GLib.Error:  # a node went away while it was read
        found = None
    print(json.dumps(found))
