#!/usr/bin/env python3
"""Writes the project's small sample bitmaps into this folder.

Every file is built here byte by byte with the standard library only, so the
samples are the project's own: Windows bitmaps of every depth and compression,
OS/2 bitmaps (1.x and 2.x headers) and a bitmap array, icons (bitmap images
and a PNG-compressed one) and a cursor. Each picture is a few pixels of
distinct colours, so a converted PNG shows at once whether rows, columns or
colour channels came out in the wrong place.

Run it from anywhere: python3 samples/make_samples.py
"""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# A palette of 16 distinct colours as (red, green, blue).
COLOURS = [
    (0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 255, 0),
    (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255),
    (128, 0, 0), (0, 128, 0), (0, 0, 128), (128, 128, 0),
    (0, 128, 128), (128, 0, 128), (192, 192, 192), (128, 128, 128),
]


def stride(width, bpp):
    return (width * bpp + 31) // 32 * 4


def quads(colours):
    """Palette entries of 4 bytes: blue, green, red, reserved."""
    return b"".join(bytes((b, g, r, 0)) for r, g, b in colours)


def pack_row(indices, bpp, width):
    """A row of palette indices at 1, 4 or 8 bits, padded to the stride."""
    out = bytearray(stride(width, bpp))
    per_byte = 8 // bpp
    for x, v in enumerate(indices):
        shift = 8 - bpp * (x % per_byte + 1)
        out[x // per_byte] |= v << shift
    return bytes(out)


def file_header(size, pixel_offset):
    return b"BM" + struct.pack("<IHHI", size, 0, 0, pixel_offset)


def info_header(width, height, bpp, compression=0, image_size=0, ppm=0, colours_used=0):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, compression, image_size,
                       ppm, ppm, colours_used, 0)


def bmp(header, palette, pixels):
    """A "BM" file: file header, bitmap header, palette or masks, pixels."""
    offset = 14 + len(header) + len(palette)
    return file_header(offset + len(pixels), offset) + header + palette + pixels


def rgb24():
    # 4 x 3, bottom-up, 72 dpi. Top row: red, green, blue, white; middle:
    # black, yellow, cyan, magenta; bottom: four greys.
    rows_top_first = [
        [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)],
        [(0, 0, 0), (255, 255, 0), (0, 255, 255), (255, 0, 255)],
        [(32, 32, 32), (96, 96, 96), (160, 160, 160), (224, 224, 224)],
    ]
    pixels = b""
    for row in reversed(rows_top_first):
        data = b"".join(bytes((b, g, r)) for r, g, b in row)
        pixels += data + bytes(stride(4, 24) - len(data))
    return bmp(info_header(4, 3, 24, ppm=2835), b"", pixels)


def pal8_topdown():
    # 5 x 4 (odd width: each row padded to 8 bytes), top-down, six colours.
    rows = [[(x + y) % 6 for x in range(5)] for y in range(4)]
    pixels = b"".join(pack_row(r, 8, 5) for r in rows)
    return bmp(info_header(5, -4, 8, colours_used=6, ppm=3780), quads(COLOURS[:6]), pixels)


def pal1():
    # 9 x 3, a checkerboard of black and white.
    rows = [[(x + y) % 2 for x in range(9)] for y in range(3)]
    pixels = b"".join(pack_row(r, 1, 9) for r in rows)
    return bmp(info_header(9, 3, 1), quads(COLOURS[:2]), pixels)


def pal4_rle4():
    # 8 x 4 RLE4: encoded runs, an absolute run with its pad byte, and a delta.
    stream = bytes([
        8, 0x23,                        # bottom row: 2 3 2 3 2 3 2 3
        0, 0,
        0, 5, 0x45, 0x67, 0x80, 0,      # absolute run of 5: 4 5 6 7 8, padded
        3, 0x99,                        # then 9 9 9
        0, 0,
        0, 2, 4, 0,                     # delta: 4 right in the same row: 0-3 stay 0
        4, 0xAB,                        # A B A B in columns 4-7
        0, 0,
        8, 0xCC,                        # top row: all 12
        0, 1,                           # end of bitmap
    ])
    header = info_header(8, 4, 4, compression=2, image_size=len(stream))
    return bmp(header, quads(COLOURS), stream)


def rle8():
    # 6 x 3 RLE8; the file ends with the end-of-bitmap code.
    stream = bytes([
        6, 1,                           # bottom row: white
        0, 0,
        2, 2, 0, 3, 3, 4, 5, 0, 1, 6,   # 2 2, absolute 3 4 5 (padded), 6
        0, 0,
        3, 7, 3, 8,                     # top row: 7 7 7 8 8 8
        0, 1,
    ])
    header = info_header(6, 3, 8, compression=1, image_size=len(stream), colours_used=9)
    return bmp(header, quads(COLOURS[:9]), stream)


def rgb16_565():
    # 4 x 2 with 5-6-5 bit-field masks.
    def p565(r, g, b):
        return struct.pack("<H", ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3))
    rows_top_first = [
        [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)],
        [(0, 0, 0), (255, 255, 0), (0, 255, 255), (255, 0, 255)],
    ]
    pixels = b"".join(b"".join(p565(*c) for c in row) for row in reversed(rows_top_first))
    masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
    return bmp(info_header(4, 2, 16, compression=3), masks, pixels)


def rgb32():
    # 3 x 2, 32 bits with the fourth byte 0 everywhere (no alpha).
    rows_top_first = [
        [(255, 0, 0), (0, 255, 0), (0, 0, 255)],
        [(255, 255, 0), (0, 255, 255), (255, 0, 255)],
    ]
    pixels = b"".join(b"".join(bytes((b, g, r, 0)) for r, g, b in row)
                      for row in reversed(rows_top_first))
    return bmp(info_header(3, 2, 32), b"", pixels)


def os2_core():
    # OS/2 1.x: 12-byte core header, 4 bits, 3-byte palette entries, 4 x 4.
    header = struct.pack("<IHHHH", 12, 4, 4, 1, 4)
    palette = b"".join(bytes((b, g, r)) for r, g, b in COLOURS)
    rows = [[(x + 4 * y) % 16 for x in range(4)] for y in range(4)]
    pixels = b"".join(pack_row(r, 4, 4) for r in rows)
    return bmp(header, palette, pixels)


def os2_v2():
    # OS/2 2.x: 64-byte header, 4 bits, 2^4 palette entries stored, 3 x 2.
    header = struct.pack("<IiiHHIIiiII", 64, 3, 2, 1, 4, 0, 0, 2835, 2835, 0, 0)
    header += bytes(64 - len(header))
    palette = quads(COLOURS)
    rows = [[1, 2, 3], [4, 5, 6]]
    pixels = b"".join(pack_row(r, 4, 3) for r in rows)
    return bmp(header, palette, pixels)


def bitmap_array():
    # An OS/2 bitmap array whose only element is a 1-bit 12-byte-header
    # bitmap. The element's pixel offset counts from the start of the file.
    header = struct.pack("<IHHHH", 12, 8, 2, 1, 1)
    palette = bytes((0, 0, 255, 255, 255, 0))          # red, cyan (B, G, R)
    pixels = pack_row([0, 1, 0, 1, 1, 0, 1, 0], 1, 8) + pack_row([1] * 8, 1, 8)
    offset = 14 + 14 + len(header) + len(palette)
    element = file_header(offset - 14 + len(pixels), offset) + header + palette + pixels
    array = b"BA" + struct.pack("<IIHH", 14, 0, 640, 480)
    return array + element


def icon_bitmap_image(width, height, bpp, colours, and_rows):
    """An icon image: 40-byte header (height doubled), palette, rows, mask."""
    # A palette shorter than 2^bpp says how long it is in "colours used".
    used = len(colours) if bpp <= 8 and len(colours) < 2 ** bpp else 0
    header = info_header(width, 2 * height, bpp, colours_used=used)
    if bpp <= 8:
        # Black (entry 0) wherever the mask is 1: Windows XORs the colour
        # rows onto the screen there.
        palette = quads(colours)
        pixels = b"".join(pack_row([0 if and_rows[y][x] else (x + y) % len(colours)
                                    for x in range(width)], bpp, width)
                          for y in range(height))
    else:
        palette = b""
        pixels = b""
        for y in range(height):
            row = b""
            for x in range(width):
                r, g, b = COLOURS[(x + y) % 16]
                alpha = 255 if (x + y) % 3 else 128
                row += bytes((b, g, r, alpha))
            pixels += row
    mask = b"".join(pack_row(r, 1, width) for r in and_rows)
    return header + palette + pixels + mask


def png_stream(width, height):
    """An RGBA PNG: a diagonal ramp with a transparent corner."""
    raw = b""
    for y in range(height):
        raw += b"\0"
        for x in range(width):
            alpha = 0 if x + y < 3 else 255
            raw += bytes((16 * x, 16 * y, 128, alpha))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def container(kind, images):
    """An icon (kind 1) or cursor (2): directory, entries, image data.

    images: (width, height, colour count, field4, field6, data)."""
    out = struct.pack("<HHH", 0, kind, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for width, height, colours, f4, f6, data in images:
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, colours, 0, f4, f6,
                               len(data), offset)
        offset += len(data)
    return out + entries + b"".join(img[5] for img in images)


def icon():
    # Two bitmap images: 16 x 16 at 4 bits with a ring of transparent pixels
    # in the mask, and 8 x 8 at 32 bits with alpha.
    ring = [[1 if x in (0, 15) or y in (0, 15) else 0 for x in range(16)] for y in range(16)]
    img4 = icon_bitmap_image(16, 16, 4, COLOURS, ring)
    img32 = icon_bitmap_image(8, 8, 32, None, [[0] * 8 for _ in range(8)])
    return container(1, [(16, 16, 16, 1, 4, img4), (8, 8, 0, 1, 32, img32)])


def icon_png():
    # A 16 x 16 bitmap image at 8 bits and a PNG-compressed 16 x 16 image.
    img8 = icon_bitmap_image(16, 16, 8, COLOURS, [[0] * 16 for _ in range(16)])
    png = png_stream(16, 16)
    return container(1, [(16, 16, 0, 1, 8, img8), (16, 16, 0, 1, 32, png)])


def cursor():
    # A 16 x 16 one-bit arrow-ish cursor with its hot spot at (1, 1); the
    # mask is opaque on and below the diagonal.
    header = info_header(16, 32, 1)
    palette = quads(COLOURS[:2])
    shape = [[1 if x <= y else 0 for x in range(16)] for y in range(16)]
    # Rows are stored bottom row first.
    pixels = b"".join(pack_row(r, 1, 16) for r in reversed(shape))
    mask = b"".join(pack_row([0 if v else 1 for v in r], 1, 16) for r in reversed(shape))
    return container(2, [(16, 16, 2, 1, 1, header + palette + pixels + mask)])


SAMPLES = {
    "rgb24.bmp": rgb24,
    "pal8_topdown.bmp": pal8_topdown,
    "pal1.bmp": pal1,
    "pal4_rle4.bmp": pal4_rle4,
    "pal8.rle": rle8,
    "rgb16_565.bmp": rgb16_565,
    "rgb32.bmp": rgb32,
    "os2_core.bmp": os2_core,
    "os2_v2.bmp": os2_v2,
    "array.bmp": bitmap_array,
    "icon.ico": icon,
    "icon_png.ico": icon_png,
    "pointer.cur": cursor,
}


def main():
    for name, make in SAMPLES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
