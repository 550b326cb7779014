#!/usr/bin/env python3
"""Draws the emblem: a round near-black disc with a light psi, transparent outside.

Writes emblem.png (512 by 512, 8-bit RGBA) beside this script, or to the path given;
with --size N, an N by N drawing of the same emblem (the desktop's icons).
Plain Python: shapes are signed distances, and the edge coverage comes from the
distance, so there is no need for an imaging library.
"""
import argparse
import math
import os
import struct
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


def shade(px, py, soft):
    """Colour and alpha at a point of the 512 drawing; edges blend over `soft` units."""
    r = math.hypot(px - C, py - C)
    alpha = coverage((r - RADIUS) / soft)
    if alpha == 0.0:
        return None, 0.0
    # Near black, a little lighter up and to the left, like light on a bead.
    glow = max(0.0, 1.0 - math.hypot(px - 200, py - 180) / 300.0)
    base = mix((6, 7, 9), (30, 33, 40), glow * glow)
    rim = coverage((abs(r - 238.0) - 1.5) / soft) * 0.35
    color = mix(base, RIM, rim)
    color = mix(color, FIGURE, coverage(figure(px, py) / soft) * 0.92)
    return color, alpha


def pixel(x, y):
    color, alpha = shade(x + 0.5, y + 0.5, 1.0)
    if alpha == 0.0:
        return (0, 0, 0, 0)
    return tuple(int(round(v)) for v in color) + (int(round(alpha * 255)),)


def small_pixel(x, y, size):
    # A smaller icon averages a grid of samples per pixel, weighted by their alpha, so
    # thin strokes fade rather than flicker in and out.
    k = min(8, math.ceil(SIZE / size))
    step = SIZE / size / k
    total = [0.0, 0.0, 0.0]
    weight = 0.0
    for j in range(k):
        for i in range(k):
            color, alpha = shade((x * k + i + 0.5) * step, (y * k + j + 0.5) * step, step)
            if alpha:
                total = [t + v * alpha for t, v in zip(total, color)]
                weight += alpha
    if weight == 0.0:
        return (0, 0, 0, 0)
    alpha = weight / (k * k)
    return tuple(int(round(t / weight)) for t in total) + (int(round(alpha * 255)),)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description="Draws the emblem as a PNG.")
    parser.add_argument("out", nargs="?", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "emblem.png"))
    parser.add_argument("--size", type=int, default=SIZE, help="pixels a side, 16 to 512")
    args = parser.parse_args()
    if not 16 <= args.size <= SIZE:
        parser.error("the size is from 16 to 512")
    out, size = args.out, args.size
    if size == SIZE:
        rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    else:
        rows = [[small_pixel(x, y, size) for x in range(size)] for y in range(size)]
    with open(out, "wb") as f:
        f.write(png(rows))


if __name__ == "__main__":
    main()
