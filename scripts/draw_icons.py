#!/usr/bin/env python3
"""Draws the app's icons into assets/icon/: the four tray icons (multi-size .ico) and
the app logo (app_icon.png); and the Windows program's icon resource into
src/host/windows/resources/kivo_vpn.ico (the logo as one 256 x 256 PNG). Standard library
only; run it again after changing a shape. With a folder argument everything goes there.

Shapes are polygons in a unit square, filled with the nonzero rule by a scanline
rasteriser with exact horizontal and 16-fold vertical coverage, so every size is drawn
from the shapes themselves instead of being scaled down from a big picture.
"""

import math
import os
import struct
import sys
import zlib

ICO_SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
LOGO_SIZE = 512
SUBROWS = 16


# ---- shapes (unit square, y down) ------------------------------------------------------

def cubic(p0, p1, p2, p3, n=40):
    pts = []
    for i in range(1, n + 1):
        t = i / n
        u = 1 - t
        pts.append((u ** 3 * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t ** 3 * p3[0],
                    u ** 3 * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t ** 3 * p3[1]))
    return pts


def shield(cx=0.5, top=0.05, bottom=0.96, half=0.40):
    """A shield: a shallow peak at the top, straight sides, a rounded point at the bottom."""
    l, r = cx - half, cx + half
    shoulder = top + 0.11
    side_end = top + 0.42
    right = [(cx, top)]
    right += cubic((cx, top), (cx + half * 0.45, top + 0.07), (r - 0.06, shoulder - 0.02), (r, shoulder), 20)
    right += [(r, side_end)]
    right += cubic((r, side_end), (r, side_end + 0.28), (cx + half * 0.45, bottom - 0.08), (cx, bottom))
    left = [(2 * cx - x, y) for (x, y) in reversed(right[1:-1])]
    return right + left


def chevron(cx, top, bottom, half, w):
    """The brand's V: two arms of horizontal thickness w meeting in a point."""
    xl, xr = cx - half, cx + half
    slope = (bottom - top) / (cx - xl)
    return [(xl, top), (xl + w, top), (cx, bottom - slope * w), (xr - w, top), (xr, top), (cx, bottom)]


def circle(cx, cy, r, n=48):
    return [(cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)) for i in range(n)]


def rounded_rect(x0, y0, x1, y1, radius, n=12):
    pts = []
    corners = [(x1 - radius, y0 + radius, -90), (x1 - radius, y1 - radius, 0),
               (x0 + radius, y1 - radius, 90), (x0 + radius, y0 + radius, 180)]
    for cx, cy, start in corners:
        for i in range(n + 1):
            a = math.radians(start + 90 * i / n)
            pts.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
    return pts


def transform(poly, scale=1.0, dx=0.0, dy=0.0, about=(0.5, 0.5)):
    ax, ay = about
    return [(ax + (x - ax) * scale + dx, ay + (y - ay) * scale + dy) for (x, y) in poly]


# ---- rasteriser --------------------------------------------------------------------------

class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]  # premultiplied RGBA

    def coverage(self, polys):
        n = self.size
        edges = []
        for poly in polys:
            pts = [(x * n, y * n) for (x, y) in poly]
            for i in range(len(pts)):
                x0, y0 = pts[i]
                x1, y1 = pts[(i + 1) % len(pts)]
                if y0 == y1:
                    continue
                d = 1 if y1 > y0 else -1
                if y0 > y1:
                    x0, y0, x1, y1 = x1, y1, x0, y0
                edges.append((y0, y1, x0, (x1 - x0) / (y1 - y0), d))
        cov = [0.0] * (n * n)
        for row in range(n * SUBROWS):
            y = (row + 0.5) / SUBROWS
            xs = sorted((ex + (y - ey0) * slope, d) for (ey0, ey1, ex, slope, d) in edges if ey0 <= y < ey1)
            base = (row // SUBROWS) * n
            wind = 0
            start = 0.0
            for x, d in xs:
                if wind != 0:
                    self._span(cov, base, start, x)
                wind += d
                start = x
        return cov

    def _span(self, cov, base, a, b):
        n = self.size
        a = max(0.0, min(float(n), a))
        b = max(0.0, min(float(n), b))
        if b <= a:
            return
        w = 1.0 / SUBROWS
        ia, ib = int(a), int(b)
        if ia == ib:
            cov[base + ia] += (b - a) * w
            return
        cov[base + ia] += (ia + 1 - a) * w
        for i in range(ia + 1, min(ib, n)):
            cov[base + i] += w
        if ib < n:
            cov[base + ib] += (b - ib) * w

    def fill(self, polys, paint, opacity=1.0):
        """paint(u, v) -> (r, g, b) in 0..1 at the pixel centre in unit coordinates."""
        n = self.size
        cov = self.coverage(polys)
        for i, c in enumerate(cov):
            if c <= 0.0:
                continue
            a = min(c, 1.0) * opacity
            r, g, b = paint(((i % n) + 0.5) / n, ((i // n) + 0.5) / n)
            p = self.px[i]
            k = 1.0 - a
            p[0] = r * a + p[0] * k
            p[1] = g * a + p[1] * k
            p[2] = b * a + p[2] * k
            p[3] = a + p[3] * k

    def rgba(self):
        out = bytearray()
        for r, g, b, a in self.px:
            if a <= 0.0:
                out += b"\0\0\0\0"
                continue
            out += bytes(min(255, int(round(c / a * 255))) for c in (r, g, b))
            out.append(min(255, int(round(a * 255))))
        return bytes(out)


def hex_rgb(h):
    return tuple(int(h[i:i + 2], 16) / 255 for i in (1, 3, 5))


def vertical(top, bottom, y0=0.0, y1=1.0):
    t, b = hex_rgb(top), hex_rgb(bottom)

    def paint(u, v):
        k = max(0.0, min(1.0, (v - y0) / (y1 - y0)))
        return tuple(t[i] + (b[i] - t[i]) * k for i in range(3))
    return paint


def diagonal(start, end):
    s, e = hex_rgb(start), hex_rgb(end)

    def paint(u, v):
        k = max(0.0, min(1.0, (u + v) / 2))
        return tuple(s[i] + (e[i] - s[i]) * k for i in range(3))
    return paint


def solid(h):
    c = hex_rgb(h)
    return lambda u, v: c


# ---- pictures ----------------------------------------------------------------------------

TRAY = {
    # name: (gradient top, gradient bottom, rim, glyph)
    "tray_icon": ("#9AA3B2", "#5B6475", "#434A57", "v"),
    "tray_icon_connecting": ("#FFC53D", "#E08A00", "#A86400", "dots"),
    "tray_icon_connected": ("#3BE27A", "#12A150", "#0B7A3B", "v"),
    "tray_icon_error": ("#FF6B6B", "#D42A2A", "#9E1B1B", "bang"),
}


def glyph(kind, size):
    # Thicker strokes where a pixel is a big part of the picture.
    bold = 1.0 + max(0.0, (32 - size) / 32) * 0.45
    if kind == "v":
        return [chevron(0.5, 0.33, 0.74, 0.22, 0.105 * bold)]
    if kind == "dots":
        r = 0.065 * min(bold, 1.25)
        return [circle(0.5 + dx, 0.50, r) for dx in (-0.18, 0.0, 0.18)]
    if kind == "bang":
        w = 0.058 * bold
        return [rounded_rect(0.5 - w, 0.25, 0.5 + w, 0.58, w * 0.9), circle(0.5, 0.72, w * 1.15)]
    raise ValueError(kind)


def draw_tray(name, size):
    top, bottom, rim, kind = TRAY[name]
    c = Canvas(size)
    outline = shield()
    c.fill([outline], solid(rim))
    # An inset of about a pixel keeps a darker rim that shows on light and dark task bars.
    inset = 1.0 - min(0.10, 2.0 / size)
    inner = transform(outline, inset, dy=-0.005, about=(0.5, 0.45))
    c.fill([inner], vertical(top, bottom, 0.05, 0.95))
    c.fill(glyph(kind, size), solid("#FFFFFF"))
    return c


def draw_logo(size):
    c = Canvas(size)
    c.fill([rounded_rect(0.02, 0.02, 0.98, 0.98, 0.22)], diagonal("#2B2670", "#6A2BD9"))
    # A soft shadow under the shield.
    body = transform(shield(), 0.78, dy=0.01)
    for k, a in ((1.06, 0.06), (1.04, 0.08), (1.02, 0.10)):
        c.fill([transform(body, k, dy=0.03, about=(0.5, 0.5))], solid("#120C33"), a)
    c.fill([body], vertical("#FFB547", "#FF4D2E", 0.12, 0.88))
    # A light sheen over the shield's upper left half.
    sheen = [p for p in body if p[0] <= 0.5]
    c.fill([sheen], solid("#FFFFFF"), 0.10)
    c.fill([transform(chevron(0.5, 0.33, 0.74, 0.22, 0.105), 0.78, dy=0.01)], solid("#FFFFFF"))
    return c


# ---- files -------------------------------------------------------------------------------

def png(size, rgba):
    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rgba):
    """A 32-bit BMP entry: BGRA rows bottom-up, then the 1-bit mask (set where transparent)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            rows += bytes((b, g, r, a))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(size)):
        line = bytearray(stride)
        for x in range(size):
            if rgba[(y * size + x) * 4 + 3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(rows) + bytes(mask)


def ico(images):
    """images: [(size, rgba)]; PNG for 256 (as Windows expects), BMP below."""
    payloads = [png(s, px) if s >= 256 else dib(s, px) for s, px in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (s, _), data in zip(images, payloads):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(payloads)


def main():
    repo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "assets", "icon")
    program_out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "src", "host", "windows", "resources")
    os.makedirs(out, exist_ok=True)
    os.makedirs(program_out, exist_ok=True)
    for name in TRAY:
        images = [(s, draw_tray(name, s).rgba()) for s in ICO_SIZES]
        with open(os.path.join(out, name + ".ico"), "wb") as f:
            f.write(ico(images))
        print("wrote", name + ".ico")
    with open(os.path.join(out, "app_icon.png"), "wb") as f:
        f.write(png(LOGO_SIZE, draw_logo(LOGO_SIZE).rgba()))
    print("wrote app_icon.png")
    with open(os.path.join(program_out, "kivo_vpn.ico"), "wb") as f:
        f.write(ico([(256, draw_logo(256).rgba())]))
    print("wrote kivo_vpn.ico")


if __name__ == "__main__":
    main()
