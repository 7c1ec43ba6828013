#!/usr/bin/python3
"""Writes the reference outputs of Pillow's bilinear resize that the resize tests compare with.

Run once with Debian's interpreter (it has PIL):  /usr/bin/python3 tools/make_resize_fixtures.py
The inputs are not stored: each is a pseudo-random RGB pattern that the C++ test rebuilds with
the same formula (test_pattern below), so only the small resized outputs are committed.
"""
import os
import sys

import numpy as np
from PIL import Image

# (source width, height) -> (target width, height)
CASES = [
    ((1920, 3), (640, 3)),
    ((301, 157), (64, 40)),
    ((13, 7), (50, 30)),
    ((1, 1), (640, 640)),
    ((97, 20), (40, 45)),
]


def test_pattern(width, height):
    """Sample (x, y, c) = ((x * 73856093) ^ (y * 19349663) ^ (c * 83492791)) & 255."""
    x = np.arange(width, dtype=np.int64)[None, :, None]
    y = np.arange(height, dtype=np.int64)[:, None, None]
    c = np.arange(3, dtype=np.int64)[None, None, :]
    return (((x * 73856093) ^ (y * 19349663) ^ (c * 83492791)) & 255).astype(np.uint8)


def main():
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "resize")
    os.makedirs(out_dir, exist_ok=True)
    for (sw, sh), (tw, th) in CASES:
        src = Image.fromarray(test_pattern(sw, sh), "RGB")
        dst = src.resize((tw, th), Image.BILINEAR)
        name = f"{sw}x{sh}_to_{tw}x{th}.png"
        dst.save(os.path.join(out_dir, name))
        print(name, file=sys.stderr)


if __name__ == "__main__":
    main()
