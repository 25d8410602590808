#!/usr/bin/python3
"""Draws the companion addons' icons, addons/VI-Divav/icon.tga and addons/VA-Dodov/icon.tga.

    /usr/bin/python3 tools/make-addon-icons.py

Each is a 32 x 32 uncompressed true-colour TGA with alpha (image type 2, 32 bits per pixel,
bottom-left origin), the form the game reads for an addon list icon. Only the standard library
is used and the output is the same on every run. The icons are committed; only redrawing them
needs this script.

VI-Divav: a blue disc bearing a light sheet with text lines (the character sheet it records).
VA-Dodov: an amber disc bearing a dark stopwatch hand (the level timer).
"""

import math
import os
import struct

SIZE = 32


def disc_icon(rim, fill, mark):
    """Rows of (b, g, r, a) pixels, top row first."""
    rows = []
    centre = (SIZE - 1) / 2
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            d = math.hypot(x - centre, y - centre)
            if d > 15.5:
                pixel = (0, 0, 0, 0)
            elif d > 13.5:
                pixel = rim
            else:
                pixel = mark(x, y) or fill
            row.append(pixel)
        rows.append(row)
    return rows


def sheet(x, y):
    if 9 <= x <= 22 and 7 <= y <= 24:
        if y in (11, 14, 17, 20) and 11 <= x <= (20 if y != 20 else 17):
            return (80, 60, 40, 255)
        return (235, 235, 230, 255)
    return None


def stopwatch(x, y):
    centre = (SIZE - 1) / 2
    d = math.hypot(x - centre, y - centre)
    if d <= 1.5:
        return (30, 30, 30, 255)
    # The hand points to one o'clock, from the centre outwards.
    angle = math.radians(-60)
    ux, uy = math.cos(angle), math.sin(angle)
    along = (x - centre) * ux + (y - centre) * uy
    across = abs(-(x - centre) * uy + (y - centre) * ux)
    if 0 <= along <= 10 and across <= 1.0:
        return (30, 30, 30, 255)
    if 11.5 <= d <= 12.5 and (y - centre) < -8:
        return (30, 30, 30, 255)
    return None


def tga(rows):
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, SIZE, SIZE, 32, 8)
    body = bytearray()
    for row in reversed(rows):  # bottom-left origin
        for b, g, r, a in row:
            body += bytes((b, g, r, a))
    return header + bytes(body)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "addons")
    icons = {
        "VI-Divav": disc_icon((120, 60, 20, 255), (200, 130, 50, 255), sheet),
        "VA-Dodov": disc_icon((20, 90, 160, 255), (40, 170, 240, 255), stopwatch),
    }
    for name, rows in icons.items():
        with open(os.path.join(root, name, "icon.tga"), "wb") as f:
            f.write(tga(rows))


if __name__ == "__main__":
    main()
