#!/usr/bin/env python3
"""Draws the emblem: a round near-black disc with a light psi, transparent outside.

Writes emblem.png (512 by 512, 8-bit RGBA) beside this script, or to the path given.
Plain Python: shapes are signed distances, and the edge coverage comes from the
distance, so there is no need for an imaging library.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 512
C = SIZE / 2
RADIUS = 250.0

FIGURE = (238, 241, 251)  # chalk
RIM = (232, 176, 75)  # amber, faint


def capsule(px, py, ax, ay, bx, by, half):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - half


def lower_arc(px, py, cx, cy, r, half):
    # The half of a ring below its centre; the arms carry the rest.
    if py < cy:
        return min(math.hypot(px - cx + r, py - cy), math.hypot(px - cx - r, py - cy)) - half
    return abs(math.hypot(px - cx, py - cy) - r) - half


def figure(px, py):
    d = capsule(px, py, 256, 118, 256, 392, 13)  # stem
    d = min(d, lower_arc(px, py, 256, 232, 92, 12))  # cup
    d = min(d, capsule(px, py, 164, 232, 164, 150, 12))  # left arm
    d = min(d, capsule(px, py, 348, 232, 348, 150, 12))  # right arm
    d = min(d, capsule(px, py, 150, 146, 170, 146, 6))  # serifs
    d = min(d, capsule(px, py, 342, 146, 362, 146, 6))
    d = min(d, capsule(px, py, 224, 396, 288, 396, 7))  # foot
    d = min(d, capsule(px, py, 242, 112, 270, 112, 6))
    return d


def coverage(d):
    return max(0.0, min(1.0, 0.5 - d))


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    r = math.hypot(px - C, py - C)
    alpha = coverage(r - RADIUS)
    if alpha == 0.0:
        return (0, 0, 0, 0)
    # Near black, a little lighter up and to the left, like light on a bead.
    glow = max(0.0, 1.0 - math.hypot(px - 200, py - 180) / 300.0)
    base = mix((6, 7, 9), (30, 33, 40), glow * glow)
    rim = coverage(abs(r - 238.0) - 1.5) * 0.35
    color = mix(base, RIM, rim)
    color = mix(color, FIGURE, coverage(figure(px, py)) * 0.92)
    return tuple(int(round(v)) for v in color) + (int(round(alpha * 255)),)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "emblem.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(rows))


if __name__ == "__main__":
    main()
