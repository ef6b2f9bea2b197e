#!/usr/bin/env python3
"""Draws the status and notification icons as small RGBA PNGs (standard library only).

    python3 make_icons.py     writes the PNGs beside this script
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4  # supersampling per axis, for smooth edges


def write_png(path, size, pixel):
    """pixel(x, y) -> (r, g, b, a) in 0..1 for a point in the unit square."""
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # filter: none
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = pixel((x + (sx + 0.5) / SAMPLES) / size,
                                       (y + (sy + 0.5) / SAMPLES) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0, 0, 0]
            rows.extend(int(round(c * 255)) for c in rgb)
            rows.append(int(round(alpha * 255)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


CLEAR = (0, 0, 0, 0)
WHITE = (1, 1, 1, 1)


def disc(colour, mark=None):
    def pixel(x, y):
        d = math.hypot(x - 0.5, y - 0.5)
        if d > 0.44:
            return CLEAR
        if mark and mark(x, y):
            return WHITE
        return colour
    return pixel


def exclamation(x, y):
    bar = abs(x - 0.5) < 0.06 and 0.22 < y < 0.6
    dot = math.hypot(x - 0.5, y - 0.73) < 0.07
    return bar or dot


def tick(x, y):
    def near(ax, ay, bx, by):
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
        return math.hypot(x - (ax + t * vx), y - (ay + t * vy)) < 0.06
    return near(0.28, 0.52, 0.44, 0.68) or near(0.44, 0.68, 0.73, 0.34)


def hourglass(x, y):
    amber = (0.95, 0.65, 0.1, 1)
    frame = (0.35, 0.25, 0.1, 1)
    if 0.18 < y < 0.24 or 0.76 < y < 0.82:
        return frame if 0.22 < x < 0.78 else CLEAR
    if 0.24 <= y <= 0.76:
        half = 0.04 + 0.26 * abs(y - 0.5) / 0.26
        if abs(x - 0.5) < half:
            return amber
        if abs(x - 0.5) < half + 0.05:
            return frame
    return CLEAR


def wave(x, y):
    # An EEG trace across the disc.
    trace = 0.5 + 0.12 * math.sin(x * 4 * math.pi) * math.sin(x * math.pi)
    return abs(y - trace) < 0.035 and 0.14 < x < 0.86


ICONS = {
    "status_idle.png": (22, disc((0.55, 0.57, 0.6, 1))),
    "exclamation_red.png": (22, disc((0.85, 0.15, 0.15, 1), exclamation)),
    "status_connected.png": (22, disc((0.2, 0.7, 0.3, 1), tick)),
    "hourglass.png": (22, hourglass),
    "icon.png": (64, disc((0.15, 0.35, 0.75, 1), wave)),
}

if __name__ == "__main__":
    for name, (size, pixel) in ICONS.items():
        write_png(os.path.join(HERE, name), size, pixel)
