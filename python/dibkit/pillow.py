"""A Pillow plugin: `import dibkit.pillow` makes Pillow read and write BMP,
DIB, ICO and CUR through dibkit.

Reading: Image.open() of a bitmap (BMP, RLE, OS/2 bitmap or bitmap array),
a packed DIB (a bitmap without its file header, as clipboards hold it), an
icon or a cursor decodes through dibkit. Palette pictures without a mask
are mode "P"; everything else is "RGB", or "RGBA" where the picture has
transparency (its own alpha, an icon's AND mask). Every image of an icon or
cursor is a frame (n_frames, seek, tell); the first frame shown is the
largest image, as Pillow's own icon plugin shows it, and setting `im.size`
to one of `im.info["sizes"]` (a set of (width, height), as Pillow lists
them) shows that size. A cursor's hot spot is `im.info["hotspot"]`.

Writing: im.save("x.ico", sizes=[(16, 16), (32, 32)]) builds an icon of those
sizes (default, as Pillow's: those of 16, 24, 32, 48, 64, 128, 256 up to the
picture's own; never larger); im.save("x.cur", hotspot=(x, y)) a cursor of
the picture's own size (or of sizes=[...]);
im.save("x.bmp", bits=8, compression="rle") a bitmap (bits 1, 4, 8, 16, 24,
32; compression "rle" for RLE4 or RLE8, at 8 bits unless bits=4).
"""

import io
import struct

from PIL import BmpImagePlugin, CurImagePlugin, IcoImagePlugin, Image, ImageFile, ImagePalette

import dibkit

# Pillow's own classes, for callers (and tests) that want them.
PILLOW_OWN = {
    "BMP": BmpImagePlugin.BmpImageFile,
    "DIB": BmpImagePlugin.DibImageFile,
    "ICO": IcoImagePlugin.IcoImageFile,
    "CUR": CurImagePlugin.CurImageFile,
}

DEFAULT_ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def _accept_bmp(prefix):
    return prefix[:2] in (b"BM", b"BA")


def _accept_dib(prefix):
    return len(prefix) >= 4 and struct.unpack_from("<I", prefix)[0] in (12, 40, 52, 56, 64, 108, 124)


def _accept_ico(prefix):
    return prefix[:4] == b"\0\0\1\0"


def _accept_cur(prefix):
    return prefix[:4] == b"\0\0\2\0"


def _largest_page(pages):
    best, key = 1, None
    for p in pages:
        k = (p.width * p.height, p.bits_per_pixel)
        if key is None or k > key:
            best, key = p.page, k
    return best


class DibkitImageFile(ImageFile.ImageFile):
    """An image that dibkit decodes."""

    format = "BMP"
    format_description = "Windows bitmap (dibkit)"
    _close_exclusive_fp_after_loading = False

    def _read_data(self):
        return self.fp.read()

    def _open(self):
        self._dk_data = self._read_data()
        try:
            self._dk_pages = dibkit.pages(self._dk_data)
        except dibkit.Error as e:
            if e.status == dibkit.ERR_FORMAT:
                raise SyntaxError(str(e)) from e
            raise OSError(str(e)) from e
        self.n_frames = len(self._dk_pages)
        self.is_animated = False
        sizes = {p.size for p in self._dk_pages}
        if self.format in ("ICO", "CUR"):
            self.info["sizes"] = sizes
        first = _largest_page(self._dk_pages) if self.n_frames > 1 else 1
        self._dk_show(first)

    # Decodes `page` and sets the mode, size and palette for it.
    def _dk_show(self, page):
        try:
            image = dibkit.load(self._dk_data, page=page)
        except dibkit.Error as e:
            raise OSError(str(e)) from e
        self._dk_page = page
        self._size = image.size
        self.tile = []
        self.palette = None
        self.info.pop("transparency", None)
        bits = image.bits_per_pixel
        if image.hotspot is not None:
            self.info["hotspot"] = image.hotspot
        else:
            self.info.pop("hotspot", None)
        dpi = image.resolution
        if dpi[0] and dpi[1]:
            self.info["dpi"] = dpi
        if bits <= 8 and image.mask is None:
            self.mode = "P"
            palette = image.palette
            palette += [(0, 0, 0)] * ((1 << bits) - len(palette))
            self.palette = ImagePalette.raw("RGB", b"".join(bytes(e) for e in palette))
            rawmode = {1: "P;1", 2: "P;2", 4: "P;4", 8: "P"}[bits]
            self._dk_pixels = (b"".join(image.rows), rawmode, image.bytes_per_line)
        else:
            rgba = image.to_rgba()
            alpha = any(rgba[i] != 255 for i in range(3, len(rgba), 4))
            self.mode = "RGBA" if alpha else "RGB"
            self._dk_pixels = (rgba, "RGBA" if alpha else "RGBX", image.width * 4)
        self.im = None

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        self._dk_show(frame + 1)

    def tell(self):
        return self._dk_page - 1

    @property
    def size(self):
        return self._size

    @size.setter
    def size(self, value):
        value = tuple(value)
        if value == self._size:
            return
        same = [p for p in self._dk_pages if p.size == value]
        if not same:
            raise ValueError("This is not one of the allowed sizes of this image")
        self._dk_show(max(same, key=lambda p: p.bits_per_pixel).page)

    def load(self):
        if self.im is None and getattr(self, "_dk_pixels", None) is not None:
            data, rawmode, stride = self._dk_pixels
            self.im = Image.core.new(self.mode, self._size)
            decoder = Image._getdecoder(self.mode, "raw", (rawmode, stride, 1))
            decoder.setimage(self.im)
            status = decoder.decode(data)[1]
            if status < 0:
                raise OSError("dibkit: the decoded pixels could not be handed to Pillow (%d)"
                              % status)
            if self.palette is not None:
                self.palette.dirty = 1
        return Image.Image.load(self)

    def load_seek(self, pos):
        pass


class DibkitBmpImageFile(DibkitImageFile):
    format = "BMP"
    format_description = "Windows bitmap (dibkit)"


class DibkitDibImageFile(DibkitImageFile):
    format = "DIB"
    format_description = "Windows bitmap without a file header (dibkit)"


class DibkitIcoImageFile(DibkitImageFile):
    format = "ICO"
    format_description = "Windows icon (dibkit)"


class DibkitCurImageFile(DibkitImageFile):
    format = "CUR"
    format_description = "Windows cursor (dibkit)"


# ---------------------------------------------------------------------------
# Writing.

def _to_dibkit(im):
    """A dibkit image of a Pillow image: palette pictures keep their
    palette, everything else goes as RGBA."""
    if im.mode in ("1", "L", "P") and not (im.mode == "P" and "transparency" in im.info):
        if im.mode == "1":
            src = im.convert("L").point(lambda v: 1 if v else 0)
            palette = [(0, 0, 0), (255, 255, 255)]
        elif im.mode == "L":
            src = im
            palette = [(v, v, v) for v in range(256)]
        else:
            src = im
            raw = im.getpalette("RGB") or []
            palette = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)] or [(0, 0, 0)]
        image = dibkit.Image.from_indices(src.tobytes(), im.width, im.height, palette[:256])
    else:
        rgba = im.convert("RGBA")
        image = dibkit.Image.from_rgba(rgba.tobytes(), im.width, im.height)
    dpi = im.encoderinfo.get("dpi") if hasattr(im, "encoderinfo") else None
    if dpi:
        image.resolution = (int(round(dpi[0])), int(round(dpi[1])))
    return image


def _write(fp, data):
    fp.write(data)
    if hasattr(fp, "flush"):
        fp.flush()


def _save_bmp(im, fp, filename):
    info = im.encoderinfo
    compression = info.get("compression")
    bits = info.get("bits")
    if compression in (None, "", "none", "raw", 0):
        fmt = dibkit.FORMAT_BMP
    elif str(compression).lower() in ("rle", "rle4", "rle8", "1", "2"):
        fmt = dibkit.FORMAT_BMP_RLE
        if bits is None:
            bits = 4 if str(compression).lower() in ("rle4", "2") else 8
    else:
        raise ValueError("compression %r: dibkit writes none or 'rle'" % (compression,))
    if bits is None and fmt == dibkit.FORMAT_BMP:
        # The depth that holds the picture, as Pillow's own writer picks it.
        bits = {"1": 1, "L": 8, "P": 8, "RGBA": 32}.get(im.mode, 24)
        if im.mode == "P" and "transparency" in im.info:
            bits = 32
    try:
        _write(fp, dibkit.save_bytes(_to_dibkit(im), fmt, bits=bits))
    except dibkit.Error as e:
        raise OSError(str(e)) from e


def _save_dib(im, fp, filename):
    """A packed DIB: the bitmap without its 14-byte file header."""
    buffer = io.BytesIO()
    _save_bmp(im, buffer, filename)
    _write(fp, buffer.getvalue()[14:])


def _save_icon_set(im, fp, cursor):
    """An icon or cursor of `sizes` made by dibkit's icon-set builder (scaled
    down on premultiplied alpha, a non-square picture centred on a
    transparent square). As Pillow's own writer does, sizes larger than the
    picture are left out; without sizes an icon gets those of 16, 24, 32, 48,
    64, 128 and 256 up to the picture's own, a cursor the picture's own."""
    info = im.encoderinfo
    sizes = info.get("sizes")
    hotspot = info.get("hotspot")
    src = im.convert("RGBA")
    side = max(src.size)
    largest = 255 if cursor else 256
    top = min(side, largest)
    if sizes is None:
        wanted = [top] if cursor else [s for s in DEFAULT_ICON_SIZES if s <= top]
    else:
        wanted = sorted({int(s[0]) if isinstance(s, (tuple, list)) else int(s) for s in sizes})
        wanted = [s for s in wanted if s <= top]
    wanted = wanted or [top]
    picture = dibkit.Image.from_rgba(src.tobytes(), src.width, src.height)
    try:
        try:
            data = dibkit.build_icon_bytes([picture], sizes=wanted, hotspot=hotspot,
                                           cursor=cursor)
        except dibkit.Error as e:
            # A library that writes no 32-bit bitmap icon images: PNG images
            # keep an icon's alpha, a cursor's mask keeps its shape.
            if e.status != dibkit.ERR_BPP:
                raise
            data = dibkit.build_icon_bytes([picture], sizes=wanted, hotspot=hotspot,
                                           cursor=cursor, png=not cursor,
                                           depths=[24] if cursor else None)
    except dibkit.Error as e:
        raise OSError(str(e)) from e
    _write(fp, data)


def _save_ico(im, fp, filename):
    _save_icon_set(im, fp, cursor=False)


def _save_cur(im, fp, filename):
    _save_icon_set(im, fp, cursor=True)


def register():
    """Puts dibkit in place of Pillow's own BMP, DIB, ICO and CUR plugins
    (done on import)."""
    Image.register_open("BMP", DibkitBmpImageFile, _accept_bmp)
    Image.register_open("DIB", DibkitDibImageFile, _accept_dib)
    Image.register_open("ICO", DibkitIcoImageFile, _accept_ico)
    Image.register_open("CUR", DibkitCurImageFile, _accept_cur)
    Image.register_save("BMP", _save_bmp)
    Image.register_save("DIB", _save_dib)
    Image.register_save("ICO", _save_ico)
    Image.register_save("CUR", _save_cur)
    Image.register_extension("BMP", ".bmp")
    Image.register_extension("DIB", ".dib")
    Image.register_extension("ICO", ".ico")
    Image.register_extension("CUR", ".cur")
    Image.register_mime("BMP", "image/bmp")
    Image.register_mime("ICO", "image/x-icon")


register()
