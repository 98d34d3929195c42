#!/usr/bin/python3
# Writes the reference renderings of the corpus' icons and cursors with an
# independent reader (Pillow), one PNG per image in directory order:
# <file>.<page>.png, RGBA, top row first. Run once by hand; the test suite
# only reads the PNGs. Usage: make_refs.py CORPUS_REALWORLD_DIR OUT_DIR [SHEET.png]
import io
import os
import struct
import sys

from PIL import IcoImagePlugin, Image

FILES = [
    "pillow.ico", "python.ico", "hopper.ico", "hopper_mask.ico", "black_and_white.ico",
    "hopper_draw.ico", "hopper_unexpected.ico", "deerstalker.cur", "mask_1.cur", "mask_L.cur",
]


def as_icon(data):
    """The reader takes icons only and trusts the entry's size and bit count;
    cursors carry the hot spot there and some entries understate the size, so
    hand it an icon whose entries say what the image headers say."""
    b = bytearray(data)
    count = struct.unpack_from("<H", b, 4)[0]
    if struct.unpack_from("<H", b, 2)[0] == 2:
        struct.pack_into("<H", b, 2, 1)
        for i in range(count):
            e = 6 + 16 * i
            offset = struct.unpack_from("<I", b, e + 12)[0]
            if b[offset:offset + 4] != b"\x89PNG":
                bpp = struct.unpack_from("<H", b, offset + 14)[0]
                struct.pack_into("<H", b, e + 6, bpp)
                if count == 1:
                    struct.pack_into("<I", b, e + 8, len(b) - offset)
    return bytes(b)


def main():
    src, out = sys.argv[1], sys.argv[2]
    sheet_path = sys.argv[3] if len(sys.argv) > 3 else None
    os.makedirs(out, exist_ok=True)
    made = []
    for name in FILES:
        data = as_icon(open(os.path.join(src, name), "rb").read())
        ico = IcoImagePlugin.IcoFile(io.BytesIO(data))
        count = struct.unpack_from("<H", data, 4)[0]
        for page in range(1, count + 1):
            offset = struct.unpack_from("<I", data, 6 + 16 * (page - 1) + 12)[0]
            # The reader sorts its entries; find this page's by its offset.
            idx = [i for i, e in enumerate(ico.entry) if e["offset"] == offset][0]
            im = ico.frame(idx).convert("RGBA")
            path = os.path.join(out, "%s.%d.png" % (name, page))
            im.save(path, optimize=True)
            made.append(im)
            print(path, im.size, os.path.getsize(path))
    if sheet_path:
        scale = 4
        tiles = [m.resize((m.width * scale, m.height * scale), Image.NEAREST) if m.width <= 64 else m
                 for m in made]
        w = sum(t.width + 8 for t in tiles)
        h = max(t.height for t in tiles)
        sheet = Image.new("RGBA", (w, h), (255, 0, 255, 255))
        checker = Image.new("RGBA", (w, h))
        for y in range(h):
            for x in range(w):
                checker.putpixel((x, y), (200, 200, 200, 255) if (x // 8 + y // 8) % 2 else (120, 120, 120, 255))
        sheet = checker
        x = 0
        for t in tiles:
            sheet.alpha_composite(t, (x, 0))
            x += t.width + 8
        sheet.save(sheet_path)


main()
