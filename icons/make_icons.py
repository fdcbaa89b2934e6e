#!/usr/bin/python3
"""Draws the tray icons (64 x 64 RGBA PNGs) into this folder.

tray-idle.png        purple tile with soft corners, a white ring around a white dot
tray-busy-00..11.png the ring as an open arc, turned 30 degrees further in each frame
tray-done.png        green tile with a white check mark
tray-error.png       red tile with a white cross

Each picture is drawn four times larger and scaled down, which smooths the edges.
Run: /usr/bin/python3 icons/make_icons.py  (Debian's python3 with python3-pil)
"""
import math
from pathlib import Path

from PIL import Image, ImageDraw

SIZE = 64
SCALE = 4
PURPLE = (109, 74, 255, 255)
GREEN = (34, 165, 91, 255)
RED = (217, 58, 58, 255)
WHITE = (255, 255, 255, 255)
OUT = Path(__file__).resolve().parent


def s(v):
    return round(v * SCALE)


def tile(colour):
    img = Image.new("RGBA", (s(SIZE), s(SIZE)), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    draw.rounded_rectangle((s(2), s(2), s(SIZE - 2) - 1, s(SIZE - 2) - 1), radius=s(14), fill=colour)
    return img, draw


RING_BOX = (s(32 - 18), s(32 - 18), s(32 + 18), s(32 + 18))
RING_WIDTH = s(5)


def dot(draw):
    r = 6
    draw.ellipse((s(32 - r), s(32 - r), s(32 + r), s(32 + r)), fill=WHITE)


def finish(img, name):
    img.resize((SIZE, SIZE), Image.LANCZOS).save(OUT / name, optimize=True)


def idle():
    img, draw = tile(PURPLE)
    draw.ellipse(RING_BOX, outline=WHITE, width=RING_WIDTH)
    dot(draw)
    finish(img, "tray-idle.png")


def busy(frame):
    img, draw = tile(PURPLE)
    start = -90 + frame * 30
    draw.arc(RING_BOX, start=start, end=start + 270, fill=WHITE, width=RING_WIDTH)
    # Round caps on both ends of the arc.
    mid = 18 - 5 / 2
    for angle in (start, start + 270):
        x = 32 + mid * math.cos(math.radians(angle))
        y = 32 + mid * math.sin(math.radians(angle))
        r = 5 / 2
        draw.ellipse((s(x - r), s(y - r), s(x + r), s(y + r)), fill=WHITE)
    dot(draw)
    finish(img, f"tray-busy-{frame:02d}.png")


def done():
    img, draw = tile(GREEN)
    points = [(s(18), s(33)), (s(28), s(43)), (s(46), s(22))]
    draw.line(points, fill=WHITE, width=s(7), joint="curve")
    for x, y in (points[0], points[-1]):
        r = s(7) / 2
        draw.ellipse((x - r, y - r, x + r, y + r), fill=WHITE)
    finish(img, "tray-done.png")


def error():
    img, draw = tile(RED)
    for a, b in (((21, 21), (43, 43)), ((43, 21), (21, 43))):
        draw.line((s(a[0]), s(a[1]), s(b[0]), s(b[1])), fill=WHITE, width=s(7))
        for x, y in (a, b):
            r = 7 / 2
            draw.ellipse((s(x - r), s(y - r), s(x + r), s(y + r)), fill=WHITE)
    finish(img, "tray-error.png")


if __name__ == "__main__":
    idle()
    for i in range(12):
        busy(i)
    done()
    error()
