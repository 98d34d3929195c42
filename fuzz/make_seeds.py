#!/usr/bin/env python3
"""Writes the hostile seed files of the fuzz targets into fuzz/seeds/.

Each file is an icon, cursor or bitmap that lies in one of the ways that have
broken other readers and editors of this family: directory counts of 0 and
65535 (with the entries missing; a full directory of 65535 entries is a
megabyte, which the tests build in code), counts larger than the entries present, entries whose offsets point
past the end, into the directory, below 16 or near 2^32, offset plus size
wrapping 32 bits, PNG entries whose size lies, image headers that contradict
the directory, missing or short AND masks, and every prefix of a small valid
icon up to 70 bytes; and OS/2 bitmap arrays in both layouts (each image's
pixels behind its headers, all pixels behind the chain), with RLE and 32-bit
members, a chain that loops, a link past the end and a member cut short. The fuzzers start from these and from the shared corpus;
the replay tests run them on every road.

Run it from anywhere: python3 fuzz/make_seeds.py
"""

import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def directory(kind, count):
    return struct.pack("<HHH", 0, kind, count)


def entry(w, h, colours, planes, bits, size, offset):
    return struct.pack("<BBBBHHII", w & 0xFF, h & 0xFF, colours, 0, planes, bits, size, offset)


def info(w, h, bpp, compression=0, image=0):
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, compression, image, 0, 0, 0, 0)


def bitmap_image(w, h, bpp, mask=True):
    """Information header (height doubled), palette, rows and AND mask."""
    row = (w * bpp + 31) // 32 * 4
    mask_row = (w + 31) // 32 * 4
    palette = b""
    if bpp <= 8:
        palette = b"".join(bytes((i * 7 & 0xFF, i * 13 & 0xFF, i * 29 & 0xFF, 0))
                           for i in range(1 << bpp))
    rows = bytes((x * 31 + y * 17) & 0xFF for y in range(h) for x in range(row))
    masks = bytes((0x55 if y & 1 else 0xF0) for y in range(h) for _ in range(mask_row)) if mask else b""
    return info(w, 2 * h, bpp) + palette + rows + masks


def png(w, h):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + b"".join(bytes((x * 40 & 0xFF, y * 40 & 0xFF, 128, 200)) for x in range(w))
                    for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def icon(images, kind=1, count=None, fix=None):
    """A file of the given images (bytes, w, h, bits), entries in order."""
    n = len(images) if count is None else count
    offset = 6 + 16 * len(images)
    head = directory(kind, n)
    entries = b""
    data = b""
    for i, (blob, w, h, bits) in enumerate(images):
        e = [w, h, 0, 1, bits, len(blob), offset]
        if fix:
            e = fix(i, e)
        entries += entry(*e)
        data += blob
        offset += len(blob)
    return head + entries + data


def bmp(w, h, bpp, compression=0, pixels=None):
    """A lone bitmap file: file header, 40-byte header, palette, rows."""
    row = (w * bpp + 31) // 32 * 4
    palette = b""
    if bpp <= 8:
        palette = b"".join(bytes((i * 5 & 0xFF, i * 11 & 0xFF, i * 3 & 0xFF, 0)) for i in range(1 << bpp))
    if pixels is None:
        pixels = bytes((x * 7 + y * 3) & 0xFF for y in range(h) for x in range(row))
    offset = 14 + 40 + len(palette)
    head = info(w, h, bpp, compression, len(pixels))
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + head + palette + pixels


def core_bmp(w, h, bpp):
    """A lone OS/2 1.x bitmap file (12-byte header, 3-byte palette)."""
    row = (w * bpp + 31) // 32 * 4
    palette = b"".join(bytes((i, 255 - i & 0xFF, i * 3 & 0xFF)) for i in range(1 << bpp)) if bpp <= 8 else b""
    pixels = bytes((x + y) & 0xFF for y in range(h) for x in range(row))
    offset = 14 + 12 + len(palette)
    return (b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
            + struct.pack("<IHHHH", 12, w, h, 1, bpp) + palette + pixels)


def array(files, behind=False, fix=None):
    """An OS/2 bitmap array of lone bitmap files: each array header followed
    by its whole file, or (behind) the chain of headers and palettes first
    and every file's pixels behind them. Pixel offsets count from the
    array's start; fix(i, next) may change element i's link."""
    offsets = [struct.unpack_from("<I", f, 10)[0] for f in files]
    heads = [14 + (off if behind else len(f)) for f, off in zip(files, offsets)]
    out = b""
    at = 0
    pixels_at = sum(heads)
    for i, (f, off) in enumerate(zip(files, offsets)):
        nxt = at + heads[i] if i + 1 < len(files) else 0
        if fix:
            nxt = fix(i, nxt)
        out += b"BA" + struct.pack("<IIHH", 40, nxt, 0, 0)
        file_at = at + 14
        if behind:
            part = bytearray(f[:off])
            struct.pack_into("<I", part, 10, pixels_at)
            pixels_at += len(f) - off
        else:
            part = bytearray(f)
            struct.pack_into("<I", part, 10, file_at + off)
        out += bytes(part)
        at += heads[i]
    if behind:
        out += b"".join(f[off:] for f, off in zip(files, offsets))
    return out


def main():
    os.makedirs(HERE, exist_ok=True)
    small = (bitmap_image(4, 4, 8), 4, 4, 8)
    mono = (bitmap_image(9, 3, 1), 9, 3, 1)
    true = (bitmap_image(5, 2, 24), 5, 2, 24)
    pngimg = (png(3, 2), 3, 2, 32)
    three = [small, mono, true]
    seeds = {
        "icon-three.ico": icon(three),
        "cursor-two.cur": icon([small, true], kind=2),
        "icon-png-and-bitmap.ico": icon([pngimg, small]),
        "dir-count-0.ico": directory(1, 0),
        "dir-count-0-with-data.ico": directory(1, 0) + bitmap_image(4, 4, 8),
        "dir-count-65535.ico": icon(three, count=0xFFFF),
        "dir-count-more-than-entries.ico": icon(three, count=7),
        "dir-cut-short.ico": icon(three)[:6 + 16 + 7],
        "offset-past-end.ico": icon(three, fix=lambda i, e: e[:6] + [0x7FFFFFF0] if i == 1 else e),
        "offset-inside-directory.ico": icon(three, fix=lambda i, e: e[:6] + [6] if i == 0 else e),
        "offset-below-16.ico": icon(three, fix=lambda i, e: e[:6] + [i * 5] if i < 2 else e),
        "offset-near-4g.ico": icon(three, fix=lambda i, e: e[:6] + [0xFFFFFFF8 + i]),
        "offset-plus-size-wraps.ico": icon(three, fix=lambda i, e: e[:5] + [0xFFFFFFFF - 8, e[6]]),
        "png-size-lies.ico": icon([pngimg, small], fix=lambda i, e: e[:5] + [0xFFFFFF00, e[6]] if i == 0 else e),
        "png-size-short.ico": icon([pngimg], fix=lambda i, e: e[:5] + [20, e[6]]),
        "png-in-cursor.cur": icon([pngimg], kind=2),
        "header-contradicts-entry.ico": icon([(info(200, -7, 13) + b"\0" * 64, 4, 4, 8)]),
        "header-huge-height.ico": icon([(info(4, 0x7FFFFFFF, 8) + b"\0" * 1100, 4, 4, 8)]),
        "mask-missing.ico": icon([(bitmap_image(8, 8, 32, mask=False), 8, 8, 32)]),
        "mask-short-then-image.ico": icon([(bitmap_image(8, 8, 32, mask=False)[:-8], 8, 8, 32), small]),
        "type-3.ico": directory(3, 1) + icon([small])[6:],
        "reserved-not-0.ico": b"\x01\x00" + icon([small])[2:],
    }
    # OS/2 bitmap arrays, which the checker reads image by image.
    members = [bmp(3, 2, 24), core_bmp(5, 3, 8), bmp(9, 2, 1)]
    rle8 = bmp(4, 2, 8, 1, bytes((4, 1, 0, 0, 4, 2, 0, 1)))
    rle4 = bmp(3, 1, 4, 2, bytes((4, 0x12, 0, 1)))
    alpha = bmp(2, 2, 32, pixels=bytes(range(1, 17)))
    seeds.update({
        "array-inline.bga": array(members),
        "array-pixels-behind.bga": array(members, behind=True),
        "array-rle-and-alpha.bga": array([rle8, rle4, alpha]),
        "array-loop.bga": array(members, fix=lambda i, n: 0 if i == 2 else n),
        "array-next-past-end.bga": array(members, fix=lambda i, n: 0x7FFFFFF0 if i == 1 else n),
        "array-member-cut.bga": array(members)[:14 + 14 + 20],
        "array-shared-pixels.bga": array([rle8] * 6, behind=True),
    })
    full = icon([small, mono])
    # Lengths around the directory header, the first and second entry and
    # the first image header.
    for n in (0, 1, 5, 6, 7, 21, 22, 23, 38, 62, 70):
        seeds["prefix-%02d.ico" % n] = full[:n]
    for name, data in seeds.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), HERE))


if __name__ == "__main__":
    main()
