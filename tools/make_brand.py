#!/usr/bin/python3
"""Draws the QUENLOR brand artwork: ui/brand.png (525 x 350 RGB) and ui/brand.ico.

A dark field with a gold medallion: a ring with a Q's tail, notched like a coin's edge, around a
wolf's head. Drawn with PIL primitives only, four times larger and then reduced for smooth edges;
the output is the same on every run.

Run from anywhere with Debian's python3-pil:  /usr/bin/python3 tools/make_brand.py
"""

import io
import math
import struct
import sys
from pathlib import Path

from PIL import Image, ImageDraw

FIELD = (0x17, 0x15, 0x13)
GOLD = (0xC5, 0xA0, 0x59)
GOLD_DIM = (0x7A, 0x63, 0x38)
SCALE = 4  # drawing is done at this multiple of the final size, then reduced

ROOT = Path(__file__).resolve().parent.parent
ICON_SIZES = [(16, 11), (32, 21), (48, 32), (128, 86)]


def _poly(draw, cx, cy, r, points, fill):
    draw.polygon([(cx + x * r, cy + y * r) for x, y in points], fill=fill)


def _mirror(points):
    return [(-x, y) for x, y in points]


def _ring(draw, cx, cy, outer, inner, fill, field):
    draw.ellipse((cx - outer, cy - outer, cx + outer, cy + outer), fill=fill)
    draw.ellipse((cx - inner, cy - inner, cx + inner, cy + inner), fill=field)


def draw_emblem(draw, cx, cy, r, field, detail=True):
    """The medallion centred on (cx, cy) with outer radius r. Without detail (the small icons) it
    keeps only the shapes that survive a few pixels: the ring, the tail and the head's outline."""
    # The Q's tail: a bar leaving the ring towards the lower right, drawn first so the ring's
    # dark inside cuts it off cleanly.
    angle = math.radians(45)
    ux, uy = math.cos(angle), math.sin(angle)
    px, py = -uy, ux
    half = 0.085 if detail else 0.13
    start, end = 0.62, 1.24
    tail = [
        (ux * start + px * half, uy * start + py * half),
        (ux * end + px * half * 0.6, uy * end + py * half * 0.6),
        (ux * end - px * half * 0.6, uy * end - py * half * 0.6),
        (ux * start - px * half, uy * start - py * half),
    ]
    _poly(draw, cx, cy, r, tail, GOLD)

    ring_inner = 0.84 if detail else 0.76
    _ring(draw, cx, cy, r, r * ring_inner, GOLD, field)
    if detail:
        # A thin inner ring and a coin edge of small diamonds between the two rings.
        _ring(draw, cx, cy, r * 0.79, r * 0.765, GOLD_DIM, field)
        for i in range(24):
            a = math.radians(i * 15 + 7.5)
            mx, my = math.cos(a) * 0.92, math.sin(a) * 0.92
            tx, ty = -math.sin(a) * 0.028, math.cos(a) * 0.028
            rx, ry = math.cos(a) * 0.045, math.sin(a) * 0.045
            _poly(draw, cx, cy, r, [(mx - rx, my - ry), (mx + tx, my + ty), (mx + rx, my + ry), (mx - tx, my - ty)],
                  field)
        # The tail over the rings again, so it reads as one stroke crossing the edge.
        _poly(draw, cx, cy, r, [(ux * 0.8 + px * half, uy * 0.8 + py * half),
                                (ux * end + px * half * 0.6, uy * end + py * half * 0.6),
                                (ux * end - px * half * 0.6, uy * end - py * half * 0.6),
                                (ux * 0.8 - px * half, uy * 0.8 - py * half)], GOLD)

    # The wolf's head, in units of the ring's radius, pointing down.
    k = 0.74 if detail else 0.7
    half_head = [(0.0, -0.40), (0.24, -0.33), (0.52, -0.76), (0.60, -0.12), (0.50, 0.18),
                 (0.34, 0.34), (0.18, 0.56), (0.0, 0.70)]
    head = half_head + _mirror(half_head[1:-1])[::-1]
    _poly(draw, cx, cy, r * k, head, GOLD)
    if not detail:
        return
    ear = [(0.46, -0.60), (0.30, -0.36), (0.48, -0.26)]
    eye = [(0.36, -0.04), (0.10, 0.04), (0.30, 0.08)]
    cheek = [(0.56, -0.02), (0.44, 0.14), (0.30, 0.22), (0.46, 0.08)]
    for shape in (ear, eye, cheek):
        _poly(draw, cx, cy, r * k, shape, field)
        _poly(draw, cx, cy, r * k, _mirror(shape), field)
    # Brow ridge down the muzzle and the nose.
    _poly(draw, cx, cy, r * k, [(0.0, -0.30), (0.05, -0.10), (0.0, 0.40), (-0.05, -0.10)], field)
    _poly(draw, cx, cy, r * k, [(-0.10, 0.48), (0.10, 0.48), (0.0, 0.62)], field)


def brand_image():
    w, h = 525 * SCALE, 350 * SCALE
    img = Image.new("RGB", (w, h), FIELD)
    draw = ImageDraw.Draw(img)
    cx, cy, r = w / 2, h / 2, 128 * SCALE
    # A faint halo behind the medallion: concentric discs a little lighter than the field.
    for i in range(12, 0, -1):
        t = i / 12
        shade = tuple(round(f + (g - f) * 0.06 * (1 - t)) for f, g in zip(FIELD, GOLD))
        rr = r * (1.0 + 0.35 * t)
        draw.ellipse((cx - rr, cy - rr, cx + rr, cy + rr), fill=shade)
    draw_emblem(draw, cx, cy, r, FIELD)
    # Rules to either side, ending in small diamonds.
    line_half = 1.2 * SCALE
    for side in (-1, 1):
        x0 = cx + side * (r * 1.2)
        x1 = cx + side * (w / 2 - 34 * SCALE)
        draw.rectangle((min(x0, x1), cy - line_half, max(x0, x1), cy + line_half), fill=GOLD_DIM)
        d = 6 * SCALE
        draw.polygon([(x1 - d, cy), (x1, cy - d), (x1 + d, cy), (x1, cy + d)], fill=GOLD)
    return img.resize((525, 350), Image.LANCZOS)


def icon_image(width, height):
    w, h = width * SCALE, height * SCALE
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    radius = max(1, round(min(w, h) * 0.16))
    draw.rounded_rectangle((0, 0, w - 1, h - 1), radius=radius, fill=FIELD + (255,))
    r = h * 0.44
    draw_emblem(draw, w / 2, h / 2, r, FIELD + (255,), detail=width >= 48)
    return img.resize((width, height), Image.LANCZOS)


def png_bytes(img):
    out = io.BytesIO()
    img.save(out, format="PNG", optimize=False)
    return out.getvalue()


def ico_bytes(images):
    """An ICO holding each image as PNG data. PIL's own ICO writer only makes square icons."""
    blobs = [png_bytes(img) for img in images]
    header = struct.pack("<HHH", 0, 1, len(images))  # reserved, type 1 = icon, count
    offset = len(header) + 16 * len(images)
    entries = b""
    for img, blob in zip(images, blobs):
        w, h = img.size
        # Width and height are one byte each; 0 stands for 256.
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return header + entries + b"".join(blobs)


def main():
    ui = ROOT / "ui"
    (ui / "brand.png").write_bytes(png_bytes(brand_image()))
    (ui / "brand.ico").write_bytes(ico_bytes([icon_image(w, h) for w, h in ICON_SIZES]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
