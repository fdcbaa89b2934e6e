"""Pillow's side of the capture benchmark: resizes a raw RGB frame with Lanczos and saves it as
PNG, once per line read from stdin, and answers each with the seconds that took.

Usage: pillow_resize.py FRAME WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT COMPRESS_LEVEL
"""
import io
import sys
import time

from PIL import Image


def main():
    path, w, h, ow, oh, level = sys.argv[1], *map(int, sys.argv[2:7])
    with open(path, "rb") as f:
        frame = Image.frombytes("RGB", (w, h), f.read())
    resample = getattr(Image, "Resampling", Image).LANCZOS
    print("ready", flush=True)
    for _ in sys.stdin:
        start = time.perf_counter()
        out = frame.resize((ow, oh), resample)
        buf = io.BytesIO()
        out.save(buf, "PNG", compress_level=level)
        elapsed = time.perf_counter() - start
        print(f"{elapsed:.9f} {buf.tell()}", flush=True)


if __name__ == "__main__":
    main()
