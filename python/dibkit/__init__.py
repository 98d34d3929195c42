"""dibkit from Python: Windows bitmaps (BMP, RLE, OS/2), icons and cursors.

A thin layer over dibkit's C library (libdibkit_c.so.1, found as
dibkit._native explains) through ctypes, so installing needs no compiler:

    import dibkit
    info = dibkit.info("app.ico", page=2)       # what the file says, no decoding
    image = dibkit.load("app.ico", page=2)      # the pixels
    image.width, image.height, image.depth, image.palette, image.rows
    image.to_rgba()                             # 8-bit RGBA bytes, top row first
    image.array                                 # the same as a numpy array (numpy optional)
    dibkit.save(image, "copy.bmp", bits=8)
    dibkit.save(image, "app.ico", page="append")
    dibkit.delete_page("app.ico", 1)
    dibkit.build_icon("app.ico", ["logo.png"], sizes="favicon")
    dibkit.check("app.ico")                      # [Finding, ...]

Every failure raises dibkit.Error, which carries the status (an int), its
name ("ERR_FORMAT", ...) and a sentence. Paths may be str, bytes or
os.PathLike; anywhere a file is read, bytes-like data may stand for it.
"""

import ctypes
import os

from ._native import lib

__all__ = [
    "Error", "Info", "Image", "info", "pages", "page_count", "load", "save", "save_bytes",
    "delete_page", "build_icon", "build_icon_bytes", "check", "Finding", "version", "status_name", "status_text", "format_name", "format_from_name",
    "format_from_path", "DEFAULT_MAX_PIXELS",
]

# Statuses.
SUCCESS = 1
FAILURE = 0
ERR_MEMORY = -1
ERR_SEEK = -4
ERR_WRITE = -5
ERR_READ = -7
ERR_FORMAT = -9
ERR_OPEN = -10
ERR_SIZE = -11
ERR_CREATE = -14
ERR_UNSUPPORTED = -16
ERR_BPP = -27
ERR_NO_PAGE = -310
ERR_LAST_PAGE = -311
ERR_ARGUMENT = -1000

# Formats.
FORMAT_BMP = 6
FORMAT_OS2_1 = 14
FORMAT_OS2_2 = 74
FORMAT_PNG = 75
FORMAT_BMP_RLE = 84
FORMAT_ICO = 91
FORMAT_CUR = 92
FORMAT_RAW = 156
FORMAT_RAW_RLE4 = 157
FORMAT_RAW_RLE8 = 158
FORMAT_RAW_BITFIELDS = 159
FORMAT_ICO_PNG = 321

# Colour orders of 16-, 24- and 32-bit pixels.
ORDER_RGB = 0
ORDER_BGR = 1
ORDER_RGB565 = 7

_PAGE_MODES = {"new": 0, "insert": 1, "replace": 2, "append": 3}
_EDIT_IN_PLACE = 1


def _text(b):
    return b.decode("utf-8", "replace") if b is not None else None


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _text(lib().version())


def status_name(status):
    """"SUCCESS", "ERR_FORMAT", ...; "OTHER" for a value that is no status."""
    return _text(lib().status_name(status))


def status_text(status):
    return _text(lib().status_text(status))


def format_name(fmt):
    """"bmp", "ico", ...; None for an id that names no format."""
    return _text(lib().format_name(fmt))


class Error(Exception):
    """A call of dibkit that did not succeed.

    status: the status (an int); name: its name ("ERR_FORMAT"); text: a
    sentence; path: the file it was about, when there is one."""

    def __init__(self, status, what=None, path=None):
        self.status = status
        self.name = status_name(status)
        self.text = status_text(status)
        self.path = path
        head = "%s: " % path if path is not None else ""
        if what:
            head += what + ": "
        super().__init__("%s%s (%s, %d)" % (head, self.text, self.name, status))


def _check(status, what=None, path=None):
    if status != SUCCESS:
        raise Error(status, what, path)


def format_from_name(name):
    """A format id from a name ("bmp-rle") or a decimal id."""
    out = ctypes.c_int32(0)
    _check(lib().format_from_name(name.encode(), ctypes.byref(out)), "format %r" % (name,))
    return out.value


def format_from_path(path):
    """The format a file name's extension names (.png .bmp .dib .rle .ico .cur)."""
    out = ctypes.c_int32(0)
    p = os.fsencode(path)
    _check(lib().format_from_path(p, ctypes.byref(out)), "cannot tell the format from the name",
           os.fsdecode(p))
    return out.value


def _is_data(source):
    return isinstance(source, (bytes, bytearray, memoryview))


def _buffer(data):
    """A ctypes view of bytes-like data (copied once when read-only)."""
    mv = memoryview(data).cast("B")
    if mv.readonly:
        buf = (ctypes.c_uint8 * len(mv)).from_buffer_copy(mv)
    else:
        buf = (ctypes.c_uint8 * len(mv)).from_buffer(mv)
    return buf, len(mv)


class Info:
    """What the information query says of one page of a file."""

    __slots__ = ("format", "width", "height", "bits_per_pixel", "page", "page_count",
                 "x_resolution", "y_resolution", "size_mem", "compression", "png", "hotspot")

    def __init__(self, handle):
        L = lib()
        self.format = L.info_format(handle)
        self.width = L.info_width(handle)
        self.height = L.info_height(handle)
        self.bits_per_pixel = L.info_bits_per_pixel(handle)
        self.page = L.info_page(handle)
        self.page_count = L.info_page_count(handle)
        self.x_resolution = L.info_x_resolution(handle)
        self.y_resolution = L.info_y_resolution(handle)
        self.size_mem = L.info_size_mem(handle)
        self.compression = _text(L.info_compression(handle))
        self.png = bool(L.info_is_png(handle))
        self.hotspot = ((L.info_hotspot_x(handle), L.info_hotspot_y(handle))
                        if L.info_has_hotspot(handle) else None)

    @property
    def format_name(self):
        return format_name(self.format)

    @property
    def size(self):
        return (self.width, self.height)

    def __repr__(self):
        return ("dibkit.Info(%s, %dx%d, %d bits, page %d of %d%s%s)"
                % (self.format_name, self.width, self.height, self.bits_per_pixel, self.page,
                   self.page_count, ", PNG" if self.png else "",
                   ", hot spot %d,%d" % self.hotspot if self.hotspot else ""))


def info(source, page=1):
    """The information query on one page of a file (a path or bytes)."""
    handle = ctypes.c_void_p()
    L = lib()
    if _is_data(source):
        buf, n = _buffer(source)
        st = L.info_read_memory(buf, n, page, ctypes.byref(handle))
        path = None
    else:
        p = os.fsencode(source)
        st = L.info_read(p, page, ctypes.byref(handle))
        path = os.fsdecode(p)
    _check(st, "page %d" % page if page != 1 else None, path)
    try:
        return Info(handle)
    finally:
        L.info_free(handle)


def page_count(source):
    """The images of an icon or cursor; 1 for a bitmap."""
    return info(source, 1).page_count


def pages(source):
    """The information query on every page: a list of Info, page 1 first."""
    first = info(source, 1)
    return [first] + [info(source, p) for p in range(2, first.page_count + 1)]


class Image:
    """A decoded picture (or one made here) held by the C library.

    Rows count from the top. Pixels are as the file holds them: palette
    indices up to 8 bits (most significant bits first), 16-bit 5-5-5 or
    5-6-5 (order ORDER_RGB565), 24 and 32 bits blue, green, red (, fourth
    byte) in ORDER_BGR. to_rgba() and array give every picture as RGBA."""

    def __init__(self, handle):
        self._h = ctypes.c_void_p(handle) if not isinstance(handle, ctypes.c_void_p) else handle

    def __del__(self):
        h = getattr(self, "_h", None)
        if h is not None and h.value:
            lib().image_free(h)
            self._h = None

    # -- construction ------------------------------------------------------
    @classmethod
    def new(cls, width, height, bits_per_pixel, palette=None):
        """Zeroed pixels at 1, 2, 4, 8, 16, 24 or 32 bits; `palette` a list of
        (red, green, blue) for 8 bits and fewer."""
        handle = ctypes.c_void_p()
        _check(lib().image_new(width, height, bits_per_pixel, ctypes.byref(handle)))
        image = cls(handle)
        if palette is not None:
            image.palette = palette
        return image

    @classmethod
    def from_rgba(cls, data, width, height, stride=0):
        """A 32-bit picture from 8-bit red, green, blue, alpha bytes, top row
        first; where some alpha is below 255, the mask is clear where alpha
        is 0 (so formats without alpha keep the shape)."""
        buf, n = _buffer(data)
        row = stride or width * 4
        if width < 0 or height < 0 or n < row * max(height - 1, 0) + width * 4 * (height > 0):
            raise Error(ERR_ARGUMENT, "%d bytes for a %dx%d picture" % (n, width, height))
        handle = ctypes.c_void_p()
        _check(lib().image_new_rgba(buf, width, height, stride, ctypes.byref(handle)))
        return cls(handle)

    @classmethod
    def from_indices(cls, data, width, height, palette, bits_per_pixel=8):
        """A palette picture from one byte per pixel (an index), top row
        first, and its palette of (red, green, blue)."""
        if len(data) < width * height:
            raise Error(ERR_ARGUMENT, "%d bytes for a %dx%d picture" % (len(data), width, height))
        image = cls.new(width, height, bits_per_pixel, palette)
        per_byte = 8 // bits_per_pixel
        mv = memoryview(bytes(data))
        for y in range(height):
            src = mv[y * width:(y + 1) * width]
            if bits_per_pixel == 8:
                packed = bytes(src)
            else:
                packed = bytearray((width + per_byte - 1) // per_byte)
                for x, v in enumerate(src):
                    packed[x // per_byte] |= (v & ((1 << bits_per_pixel) - 1)) << (
                        8 - bits_per_pixel * (x % per_byte + 1))
            image.set_row(y, packed)
        return image

    # -- geometry ----------------------------------------------------------
    @property
    def width(self):
        return lib().image_width(self._h)

    @property
    def height(self):
        return lib().image_height(self._h)

    @property
    def size(self):
        return (self.width, self.height)

    @property
    def bits_per_pixel(self):
        return lib().image_bits_per_pixel(self._h)

    depth = bits_per_pixel

    @property
    def bytes_per_line(self):
        return lib().image_bytes_per_line(self._h)

    @property
    def order(self):
        return lib().image_order(self._h)

    @property
    def resolution(self):
        """(x, y) in dots per inch."""
        return (lib().image_x_resolution(self._h), lib().image_y_resolution(self._h))

    @resolution.setter
    def resolution(self, dpi):
        _check(lib().image_set_resolution(self._h, int(dpi[0]), int(dpi[1])))

    # -- where it came from ------------------------------------------------
    @property
    def format(self):
        """The file's format id; 0 for a picture made here."""
        return lib().image_format(self._h)

    @property
    def page(self):
        return lib().image_page(self._h)

    @property
    def page_count(self):
        return lib().image_page_count(self._h)

    @property
    def hotspot(self):
        """A cursor page's hot spot (x, y); None otherwise."""
        L = lib()
        if not L.image_has_hotspot(self._h):
            return None
        return (L.image_hotspot_x(self._h), L.image_hotspot_y(self._h))

    # -- pixels ------------------------------------------------------------
    def row(self, y):
        """Row y (0 the top row) as bytes, bytes_per_line long."""
        p = lib().image_row(self._h, y)
        if not p:
            raise IndexError("row %d outside 0..%d" % (y, self.height - 1))
        return ctypes.string_at(p, self.bytes_per_line)

    @property
    def rows(self):
        """Every row, top first, as bytes."""
        return [self.row(y) for y in range(self.height)]

    def set_row(self, y, data):
        p = lib().image_mutable_row(self._h, y)
        if not p:
            raise IndexError("row %d outside 0..%d" % (y, self.height - 1))
        n = min(len(data), self.bytes_per_line)
        ctypes.memmove(p, bytes(data[:n]), n)

    @property
    def palette(self):
        """The palette as a list of (red, green, blue); [] above 8 bits."""
        n = lib().image_colors_used(self._h)
        if n <= 0:
            return []
        buf = (ctypes.c_uint8 * (n * 4))()
        _check(lib().image_get_palette(self._h, buf, len(buf)))
        b = bytes(buf)
        return [(b[i + 2], b[i + 1], b[i]) for i in range(0, len(b), 4)]

    @palette.setter
    def palette(self, entries):
        entries = list(entries)
        raw = bytearray()
        for e in entries:
            raw += bytes((e[2], e[1], e[0], 0))
        buf = (ctypes.c_uint8 * max(len(raw), 1)).from_buffer_copy(bytes(raw) or b"\0")
        _check(lib().image_set_palette(self._h, buf, len(entries)))

    @property
    def mask(self):
        """One byte a pixel, top row first: 1 inside the shape, 0 where the
        AND mask (or region) makes it transparent; None without a mask."""
        if not lib().image_has_mask(self._h):
            return None
        n = self.width * self.height
        buf = (ctypes.c_uint8 * max(n, 1))()
        _check(lib().image_get_mask(self._h, buf, n))
        return bytes(buf)[:n]

    @mask.setter
    def mask(self, data):
        if data is None:
            _check(lib().image_set_mask(self._h, None, 0))
            return
        buf, n = _buffer(bytes(data))
        _check(lib().image_set_mask(self._h, buf, n))

    def to_rgba(self):
        """8-bit red, green, blue, alpha bytes, top row first."""
        n = lib().image_rgba_size(self._h)
        buf = (ctypes.c_uint8 * max(n, 1))()
        _check(lib().image_to_rgba(self._h, buf, n))
        return bytes(buf)[:n]

    @property
    def array(self):
        """The picture as a numpy array of shape (height, width, 4), RGBA."""
        import numpy

        return numpy.frombuffer(self.to_rgba(), dtype=numpy.uint8).reshape(
            self.height, self.width, 4)

    @property
    def raw_array(self):
        """The stored rows as a numpy array of shape (height, bytes_per_line)."""
        import numpy

        return numpy.frombuffer(b"".join(self.rows), dtype=numpy.uint8).reshape(
            self.height, self.bytes_per_line)

    def save(self, path, **options):
        """dibkit.save(self, path, ...)."""
        save(self, path, **options)

    def __repr__(self):
        return "dibkit.Image(%dx%d, %d bits)" % (self.width, self.height, self.bits_per_pixel)


def load(source, page=1, max_pixels=None, tolerate_short_read=False, read_buffer_size=None):
    """Decodes one page of a bitmap, icon or cursor (a path or bytes)."""
    L = lib()
    options = L.load_options_new()
    if not options:
        raise MemoryError("dibkit: no memory for load options")
    try:
        _check(L.load_options_set_page(options, page))
        if max_pixels is not None:
            _check(L.load_options_set_max_pixels(options, max_pixels))
        if tolerate_short_read:
            _check(L.load_options_set_tolerate_short_read(options, 1))
        if read_buffer_size is not None:
            _check(L.load_options_set_read_buffer_size(options, read_buffer_size))
        handle = ctypes.c_void_p()
        if _is_data(source):
            buf, n = _buffer(source)
            st = L.load_memory(buf, n, options, ctypes.byref(handle))
            path = None
        else:
            p = os.fsencode(source)
            st = L.load(p, options, ctypes.byref(handle))
            path = os.fsdecode(p)
        _check(st, "page %d" % page if page != 1 else None, path)
        return Image(handle)
    finally:
        L.load_options_free(options)


def _format_id(fmt):
    if fmt is None:
        return 0
    if isinstance(fmt, int):
        return fmt
    return format_from_name(str(fmt).lower())


def _save_options(format=None, bits=None, page=None, hotspot=None, in_place=False):
    """A save options handle; `page` is "new" (default), "append", or
    ("insert", N) / ("replace", N)."""
    L = lib()
    options = L.save_options_new()
    if not options:
        raise MemoryError("dibkit: no memory for save options")
    try:
        _check(L.save_options_set_format(options, _format_id(format)), "format %r" % (format,))
        if bits is not None:
            _check(L.save_options_set_bits_per_pixel(options, int(bits)), "bits %r" % (bits,))
        mode, number = "new", 0
        if isinstance(page, str):
            mode = page
        elif page is not None:
            mode, number = page
        if mode not in _PAGE_MODES:
            raise Error(ERR_ARGUMENT, "page %r (new, append, (insert, N) or (replace, N))"
                        % (page,))
        _check(L.save_options_set_page(options, _PAGE_MODES[mode], int(number)),
               "page %r" % (page,))
        if hotspot is not None:
            _check(L.save_options_set_hotspot(options, int(hotspot[0]), int(hotspot[1])),
                   "hot spot %r" % (hotspot,))
        if in_place:
            _check(L.save_options_set_flags(options, _EDIT_IN_PLACE))
        return options
    except BaseException:
        L.save_options_free(options)
        raise


def save(image, path, format=None, bits=None, page=None, hotspot=None, in_place=False):
    """Saves `image` to `path`.

    format: an id or name ("bmp", "bmp-rle", "os2-1", "os2-2", "ico", "cur",
    "ico-png", "png"); by default the extension's. bits: the depth; by
    default the image's where the format writes it, else the next the format
    writes. page: "new" (a new file; the default), "append" (behind the last
    image of an existing icon or cursor), ("insert", N) or ("replace", N).
    hotspot: (x, y) of a cursor's image. The file is written beside the
    target and renamed into place unless in_place."""
    L = lib()
    options = _save_options(format, bits, page, hotspot, in_place)
    try:
        p = os.fsencode(path)
        _check(L.save(image._h, p, options), None, os.fsdecode(p))
    finally:
        L.save_options_free(options)


def save_bytes(image, format, bits=None, hotspot=None):
    """The bytes of a new file of `image` in `format` (as for save)."""
    L = lib()
    options = _save_options(format, bits, None, hotspot, False)
    try:
        data = ctypes.c_void_p()
        size = ctypes.c_size_t(0)
        _check(L.save_memory(image._h, options, ctypes.byref(data), ctypes.byref(size)))
        try:
            return ctypes.string_at(data, size.value)
        finally:
            L.free(data)
    finally:
        L.save_options_free(options)


def delete_page(path, page, in_place=False):
    """Removes image `page` (from 1) of an icon or cursor file."""
    p = os.fsencode(path)
    _check(lib().delete_page(p, page, _EDIT_IN_PLACE if in_place else 0), "page %d" % page,
           os.fsdecode(p))


def _picture(source):
    """A dibkit.Image of a picture: a dibkit.Image, a Pillow image, or a file
    (a bitmap, icon or cursor through dibkit; anything else, a PNG say,
    through Pillow when it is installed)."""
    if isinstance(source, Image):
        return source
    if hasattr(source, "convert") and hasattr(source, "tobytes"):
        rgba = source.convert("RGBA")
        return Image.from_rgba(rgba.tobytes(), rgba.width, rgba.height)
    try:
        return load(source)
    except Error as e:
        if e.status != ERR_FORMAT or _is_data(source):
            raise
        try:
            from PIL import Image as PilImage
        except ImportError:
            raise e from None
        with PilImage.open(source) as im:
            return _picture(im)


def _icon_options(sizes, depths, png, upscale, hotspot, cursor):
    L = lib()
    if L.icon_options_new is None:
        raise Error(ERR_UNSUPPORTED, "this dibkit library builds no icon sets")
    options = L.icon_options_new()
    if not options:
        raise MemoryError("dibkit: no memory for icon options")
    try:
        if cursor is not None:
            _check(L.icon_options_set_cursor(options, 1 if cursor else 0))
        if isinstance(sizes, str):
            _check(L.icon_options_set_sizes_text(options, sizes.encode()), "sizes %r" % (sizes,))
        elif sizes:
            sides = [int(s[0]) if isinstance(s, (tuple, list)) else int(s) for s in sizes]
            arr = (ctypes.c_int32 * len(sides))(*sides)
            _check(L.icon_options_set_sizes(options, arr, len(sides)), "sizes %r" % (sizes,))
        if depths:
            arr = (ctypes.c_int32 * len(depths))(*[int(d) for d in depths])
            _check(L.icon_options_set_depths(options, arr, len(depths)), "depths %r" % (depths,))
        if png:
            _check(L.icon_options_set_png(options, 1))
        if upscale:
            _check(L.icon_options_set_upscale(options, 1))
        if hotspot is not None:
            _check(L.icon_options_set_hotspot(options, int(hotspot[0]), int(hotspot[1])),
                   "hot spot %r" % (hotspot,))
        return options
    except BaseException:
        L.icon_options_free(options)
        raise


def _pictures_array(pictures):
    images = [_picture(p) for p in pictures]
    arr = (ctypes.c_void_p * max(len(images), 1))(*[im._h.value for im in images])
    return images, arr


def build_icon(path, pictures, sizes=None, depths=None, png=False, upscale=False, hotspot=None,
               cursor=None):
    """A new icon (or cursor: a path ending in .cur, or cursor=True) from
    pictures, as `dibkit icon` builds it.

    pictures: dibkit.Image, Pillow images or files. sizes: sides (or (w, h)
    pairs) to make, "favicon", or None for one image per picture as it is.
    depths: each size at each depth (1, 4, 8, 24, 32); png: every image
    PNG-compressed; upscale: sizes larger than every picture; hotspot: a
    cursor's, for its largest image."""
    L = lib()
    options = _icon_options(sizes, depths, png, upscale, hotspot, cursor)
    try:
        images, arr = _pictures_array(pictures)
        p = os.fsencode(path)
        _check(L.icon_build(arr, len(images), options, p), None, os.fsdecode(p))
    finally:
        L.icon_options_free(options)


def build_icon_bytes(pictures, sizes=None, depths=None, png=False, upscale=False, hotspot=None,
                     cursor=False):
    """The bytes of the icon (or cursor) build_icon would write."""
    L = lib()
    options = _icon_options(sizes, depths, png, upscale, hotspot, cursor)
    try:
        images, arr = _pictures_array(pictures)
        data = ctypes.c_void_p()
        size = ctypes.c_size_t(0)
        _check(L.icon_build_memory(arr, len(images), options, ctypes.byref(data),
                                   ctypes.byref(size)))
        try:
            return ctypes.string_at(data, size.value)
        finally:
            L.free(data)
    finally:
        L.icon_options_free(options)


class Finding:
    """One finding of the checker: level ("error", "warning", "info"), code,
    what is wrong, what to do, and the icon image (from 1; 0 for the file)."""

    __slots__ = ("level", "code", "what", "todo", "image")

    def __init__(self, level, code, what, todo, image):
        self.level, self.code, self.what, self.todo, self.image = level, code, what, todo, image

    def __repr__(self):
        where = " (image %d)" % self.image if self.image else ""
        return "%s %s%s: %s" % (self.level, self.code, where, self.what)


def check(source):
    """What makes other programs refuse a bitmap, icon or cursor or draw it
    wrong, as `dibkit check` says: a list of Finding (empty for a sound file)."""
    L = lib()
    if L.check is None:
        raise Error(ERR_UNSUPPORTED, "this dibkit library has no checker")
    handle = ctypes.c_void_p()
    if _is_data(source):
        buf, n = _buffer(source)
        _check(L.check_memory(buf, n, ctypes.byref(handle)))
    else:
        p = os.fsencode(source)
        _check(L.check(p, ctypes.byref(handle)), None, os.fsdecode(p))
    try:
        return [Finding(_text(L.finding_level(handle, i)), _text(L.finding_code(handle, i)),
                        _text(L.finding_what(handle, i)), _text(L.finding_todo(handle, i)),
                        L.finding_image(handle, i))
                for i in range(L.findings_count(handle))]
    finally:
        L.findings_free(handle)


def __getattr__(name):
    if name == "DEFAULT_MAX_PIXELS":
        return lib().default_max_pixels()
    raise AttributeError(name)
