#!/usr/bin/env python3
"""Draws the web client's raster icons (PNG) and favicon (ICO).

Standard library only: shapes are described in a 24x24 design grid, covered
by supersampling and written as RGBA PNG with zlib. The ICO holds PNG images.

Run from anywhere:  python3 assets/tools/draw_icons.py
"""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'html', 'assets', 'img')

ACCENT = (91, 91, 214)
VIOLET = (138, 79, 216)
INK = (74, 79, 102)
RED = (214, 69, 69)
WHITE = (255, 255, 255)


# --- shapes: each is inside(x, y) -> bool in design units -------------------

def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, w):
    lo, hi = (r - w / 2) ** 2, (r + w / 2) ** 2
    return lambda x, y: lo <= (x - cx) ** 2 + (y - cy) ** 2 <= hi


def segment(x0, y0, x1, y1, w):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy or 1e-9

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx - x, y0 + t * dy - y
        return px * px + py * py <= (w / 2) ** 2
    return inside


def rrect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def rrect_outline(x0, y0, x1, y1, r, w):
    outer = rrect(x0 - w / 2, y0 - w / 2, x1 + w / 2, y1 + w / 2, r + w / 2)
    inner = rrect(x0 + w / 2, y0 + w / 2, x1 - w / 2, y1 - w / 2, max(r - w / 2, 0))
    return lambda x, y: outer(x, y) and not inner(x, y)


def polygon(points):
    def inside(x, y):
        hit = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


# --- canvas -------------------------------------------------------------------

class Canvas:
    def __init__(self, size, design=24.0, samples=4):
        self.size = size
        self.scale = design / size
        self.samples = samples
        self.px = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]

    def fill(self, shape, color, alpha=1.0):
        """color is an (r, g, b) tuple or a function (x, y) -> (r, g, b)."""
        n = self.samples
        offsets = [(i + 0.5) / n for i in range(n)]
        for py in range(self.size):
            for px in range(self.size):
                hits = 0
                for oy in offsets:
                    for ox in offsets:
                        if shape((px + ox) * self.scale, (py + oy) * self.scale):
                            hits += 1
                if not hits:
                    continue
                a = alpha * hits / (n * n)
                x, y = (px + 0.5) * self.scale, (py + 0.5) * self.scale
                r, g, b = color(x, y) if callable(color) else color
                self.blend(px, py, r, g, b, a)

    def blend(self, px, py, r, g, b, a):
        br, bg, bb, ba = self.px[py][px]
        out = a + ba * (1 - a)
        if out <= 0:
            return
        mix = lambda s, d: (s * a + d * ba * (1 - a)) / out
        self.px[py][px] = (mix(r, br), mix(g, bg), mix(b, bb), out)

    def png(self):
        raw = bytearray()
        for row in self.px:
            raw.append(0)
            for r, g, b, a in row:
                raw += bytes((round(r), round(g), round(b), round(a * 255)))
        def chunk(kind, data):
            body = kind + data
            return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)
        header = struct.pack('>IIBBBBB', self.size, self.size, 8, 6, 0, 0, 0)
        return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b'')


# --- icons ----------------------------------------------------------------------

def person(cx=10.0):
    head = circle(cx, 8, 4)
    body = minus(circle(cx, 23, 9), lambda x, y: y > 21)
    return union(head, body)


def add_peer(c):
    c.fill(person(), INK)
    c.fill(circle(18.5, 17.5, 5.5), ACCENT)
    c.fill(union(segment(18.5, 14.8, 18.5, 20.2, 2), segment(15.8, 17.5, 21.2, 17.5, 2)), WHITE)


def remove_peer(c):
    c.fill(person(), INK)
    c.fill(circle(18.5, 17.5, 5.5), RED)
    c.fill(segment(15.8, 17.5, 21.2, 17.5, 2), WHITE)


def close(c):
    c.fill(union(segment(6, 6, 18, 18, 2.6), segment(18, 6, 6, 18, 2.6)), INK)


def copy_to_clipboard(c):
    c.fill(rrect_outline(4, 4, 14, 15, 2.5, 2), INK)
    c.fill(rrect(8.5, 8.5, 20.5, 20.5, 3), WHITE)
    c.fill(rrect_outline(9.5, 9.5, 19.5, 19.5, 2.5, 2), ACCENT)


def no_connection(c):
    arcs = []
    for r in (4.5, 9, 13.5):
        arc = ring(12, 20, r, 2.2)
        arcs.append(lambda x, y, a=arc: a(x, y) and y < 20 - abs(x - 12) * 0.6)
    c.fill(union(*arcs, circle(12, 19, 1.8)), WHITE)
    c.fill(segment(4, 4, 20, 20, 2.4), (255, 120, 120))


def gradient(x, y):
    t = max(0.0, min(1.0, (x + y) / 48))
    return tuple(a + (b - a) * t for a, b in zip((109, 109, 240), VIOLET))


def logo(c):
    # Same picture as mervo_logo.svg, in the 96-unit grid scaled to 24.
    s = 0.25
    c.fill(rrect(4 * s, 4 * s, 92 * s, 92 * s, 24 * s), gradient)
    bubble = union(rrect(18 * s, 24 * s, 78 * s, 66 * s, 8 * s),
                   polygon([(30 * s, 64 * s), (44 * s, 64 * s), (30 * s, 77 * s)]))
    c.fill(bubble, WHITE)
    w = 6 * s
    m = union(segment(33 * s, 56 * s, 33 * s, 36 * s, w), segment(33 * s, 36 * s, 48 * s, 49 * s, w),
              segment(48 * s, 49 * s, 63 * s, 36 * s, w), segment(63 * s, 36 * s, 63 * s, 56 * s, w))
    c.fill(m, (109, 95, 230))


def draw(fn, size, samples=4):
    c = Canvas(size, samples=samples)
    fn(c)
    return c.png()


def ico(images):
    """ICO container holding PNG images: [(size, png bytes)]."""
    head = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b'', b''
    for size, png in images:
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return head + entries + data


def main():
    os.makedirs(OUT, exist_ok=True)
    icons = {
        'add_peer.png': (add_peer, 48),
        'remove_peer.png': (remove_peer, 48),
        'close.png': (close, 48),
        'copy_to_clipboard.png': (copy_to_clipboard, 48),
        'no_connection.png': (no_connection, 48),
        'mervo_logo.png': (logo, 192),
    }
    for name, (fn, size) in icons.items():
        with open(os.path.join(OUT, name), 'wb') as f:
            f.write(draw(fn, size, 3 if size > 64 else 4))
    with open(os.path.join(OUT, 'favicon.ico'), 'wb') as f:
        f.write(ico([(s, draw(logo, s)) for s in (16, 32, 48)]))


if __name__ == '__main__':
    main()
