#!/usr/bin/env python3
"""Writes the project's PNG sources for a multi-size icon into this folder.

icon16.png, icon32.png and icon48.png: a disc on a clear ground, each pixel
fully opaque or fully clear (alpha 255 or 0), as small icon images are
drawn; icon256.png: the same disc with a soft edge of partial alpha. Inside
the disc the colour runs from red (left) to blue (right) and gains green
from top to bottom, so a converted page shows at once whether rows, columns
or channels moved. Built with the standard library only (zlib for the PNG
streams), so the images are the project's own.

Run it from anywhere: python3 samples/make_icon_sources.py
"""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_rgba(width, height, pixels):
    """An 8-bit RGBA PNG of `pixels`, rows of (r, g, b, a) top row first."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter type none
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def disc(side, soft):
    centre = (side - 1) / 2.0
    radius = side * 0.45
    rows = []
    for y in range(side):
        row = []
        for x in range(side):
            d = ((x - centre) ** 2 + (y - centre) ** 2) ** 0.5
            if soft:
                # A one-pixel ramp at the edge: partial alpha.
                a = max(0.0, min(1.0, radius - d + 0.5))
                alpha = int(round(a * 255))
            else:
                alpha = 255 if d <= radius else 0
            red = 255 - x * 255 // (side - 1)
            blue = x * 255 // (side - 1)
            green = y * 255 // (side - 1)
            # Clear pixels hold black, as most editors store them.
            row.append((red, green, blue, alpha) if alpha else (0, 0, 0, 0))
        rows.append(row)
    return rows


def main():
    for side in (16, 32, 48, 256):
        data = png_rgba(side, side, disc(side, soft=side == 256))
        with open(os.path.join(HERE, "icon%d.png" % side), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
