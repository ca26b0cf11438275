#!/usr/bin/env python3
"""Draws the effect's icon: three nested frames growing from the centre, the
outermost brightest, on a dark rounded tile. Writes icon.svg and a 128x128
icon.png (antialiased by 4x4 supersampling) beside this script. Standard
library only; run it again after changing a shape below."""
import math
import os
import struct
import zlib

SIZE = 128
TILE = (0x1e, 0x25, 0x30)           # background tile
ACCENT = (0xff, 0x8a, 0x3d)         # frames
FRAMES = [(0.22, 0.45), (0.36, 0.72), (0.50, 1.0)]  # half-size, opacity
STROKE = 0.045                       # frame line width, in tile units
TILE_RADIUS = 0.18


def rounded_box(px, py, half, radius):
    """Signed distance to a centred rounded square (unit tile coordinates)."""
    qx, qy = abs(px) - half + radius, abs(py) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def colour_at(x, y):
    """Straight RGBA at a point of the tile, coordinates 0..1."""
    px, py = x - 0.5, y - 0.5
    if rounded_box(px, py, 0.5, TILE_RADIUS) > 0:
        return (0, 0, 0, 0.0)
    r, g, b = TILE
    for half, opacity in FRAMES:
        d = abs(rounded_box(px, py, half * 0.84, 0.06 * half / 0.5))
        if d < STROKE / 2:
            r = r + (ACCENT[0] - r) * opacity
            g = g + (ACCENT[1] - g) * opacity
            b = b + (ACCENT[2] - b) * opacity
    return (r, g, b, 1.0)


def write_png(path):
    rows = []
    n = 4
    for j in range(SIZE):
        row = bytearray([0])
        for i in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(n):
                for si in range(n):
                    r, g, b, a = colour_at((i + (si + 0.5) / n) / SIZE,
                                           (j + (sj + 0.5) / n) / SIZE)
                    acc = [acc[0] + r * a, acc[1] + g * a, acc[2] + b * a,
                           acc[3] + a]
            alpha = acc[3] / (n * n)
            rgb = [c / acc[3] if acc[3] else 0 for c in acc[:3]]
            row += bytes([round(c) for c in rgb] + [round(alpha * 255)])
        rows.append(bytes(row))
    def chunk(kind, data):
        body = kind + data
        return (struct.pack(">I", len(data)) + body +
                struct.pack(">I", zlib.crc32(body) & 0xffffffff))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) +
                chunk(b"IEND", b""))


def write_svg(path):
    hexc = lambda c: "#%02x%02x%02x" % c
    s = SIZE
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{s}" '
             f'height="{s}" viewBox="0 0 {s} {s}">',
             f'  <rect width="{s}" height="{s}" rx="{TILE_RADIUS * s:g}" '
             f'fill="{hexc(TILE)}"/>']
    for half, opacity in FRAMES:
        side = 2 * half * 0.84 * s
        corner = 0.06 * half / 0.5 * s
        parts.append(
            f'  <rect x="{(s - side) / 2:g}" y="{(s - side) / 2:g}" '
            f'width="{side:g}" height="{side:g}" rx="{corner:g}" fill="none" '
            f'stroke="{hexc(ACCENT)}" stroke-opacity="{opacity:g}" '
            f'stroke-width="{STROKE * s:g}"/>')
    parts.append("</svg>\n")
    with open(path, "w") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    write_svg(os.path.join(here, "icon.svg"))
    write_png(os.path.join(here, "icon.png"))
