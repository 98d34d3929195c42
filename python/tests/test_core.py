"""dibkit's Python package over the C library: queries, loads, saves, page
edits and their refusals."""

import os

import pytest

import dibkit
from conftest import sample

RGB24_TOP = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]


@pytest.mark.parametrize("name, fmt, size, bits, pages", [
    ("rgb24.bmp", "bmp", (4, 3), 24, 1),
    ("pal8.rle", "bmp-rle", (6, 3), 8, 1),
    ("os2_core.bmp", "os2-1", None, None, 1),
    ("icon.ico", "ico", (16, 16), 4, 2),
    ("icon_png.ico", "ico-png", (16, 16), 8, 2),
    ("pointer.cur", "cur", (16, 16), 1, 1),
])
def test_info(name, fmt, size, bits, pages):
    i = dibkit.info(sample(name))
    assert i.format_name == fmt
    if size is not None:
        assert i.size == size and i.bits_per_pixel == bits
    assert i.page == 1 and i.page_count == pages == dibkit.page_count(sample(name))


def test_pages_tell_png_images_and_hot_spots():
    p = dibkit.pages(sample("icon_png.ico"))
    assert [(x.page, x.bits_per_pixel, x.png) for x in p] == [(1, 8, False), (2, 32, True)]
    assert p[1].compression == "PNG"
    (cursor,) = dibkit.pages(sample("pointer.cur"))
    assert cursor.hotspot == (1, 1)
    assert dibkit.info(sample("icon.ico")).hotspot is None


def test_load_gives_rows_top_first_palette_mask_and_hot_spot():
    im = dibkit.load(sample("rgb24.bmp"))
    assert (im.width, im.height, im.depth, im.bytes_per_line) == (4, 3, 24, 12)
    assert im.order == dibkit.ORDER_BGR and im.palette == [] and im.mask is None
    top = im.rows[0]
    assert [(top[x * 3 + 2], top[x * 3 + 1], top[x * 3]) for x in range(4)] == RGB24_TOP
    assert im.resolution == (72, 72) and im.format == dibkit.FORMAT_BMP
    rgba = im.to_rgba()
    assert [tuple(rgba[i:i + 3]) for i in range(0, 16, 4)] == RGB24_TOP

    pal = dibkit.load(sample("pal8.rle"))
    assert pal.depth == 8 and 0 < len(pal.palette) <= 256
    cursor = dibkit.load(sample("pointer.cur"))
    assert cursor.hotspot == (1, 1) and cursor.palette == [(0, 0, 0), (255, 255, 255)]
    assert cursor.mask is not None and len(cursor.mask) == 16 * 16
    assert set(cursor.mask) <= {0, 1}

    second = dibkit.load(sample("icon.ico"), page=2)
    assert (second.page, second.page_count, second.size, second.depth) == (2, 2, (8, 8), 32)


def test_load_of_bytes_is_the_load_of_the_file():
    for name in ("rgb24.bmp", "icon_png.ico", "pal4_rle4.bmp", "pointer.cur"):
        with open(sample(name), "rb") as f:
            data = f.read()
        assert dibkit.load(data).to_rgba() == dibkit.load(sample(name)).to_rgba()
        assert dibkit.load(bytearray(data)).to_rgba() == dibkit.load(memoryview(data)).to_rgba()


def test_numpy_array():
    numpy = pytest.importorskip("numpy")
    im = dibkit.load(sample("rgb24.bmp"))
    a = im.array
    assert a.shape == (3, 4, 4) and a.dtype == numpy.uint8
    assert [tuple(a[0, x, :3]) for x in range(4)] == RGB24_TOP
    assert im.raw_array.shape == (3, 12)


@pytest.mark.parametrize("call, name", [
    (lambda w: dibkit.load(str(w / "missing.bmp")), "ERR_OPEN"),
    (lambda w: dibkit.info(sample("make_samples.py")), "ERR_FORMAT"),
    (lambda w: dibkit.load(open(sample("rgb24.bmp"), "rb").read()[:70]), "ERR_READ"),
    (lambda w: dibkit.load(b"BM not really"), "ERR_FORMAT"),
    (lambda w: dibkit.load(sample("rgb24.bmp"), max_pixels=11), "ERR_MEMORY"),
    (lambda w: dibkit.Image.new(4, 4, 3), "ERR_BPP"),
    (lambda w: dibkit.save(dibkit.load(sample("rgb24.bmp")), str(w / "x.bmp"), bits=2), "ERR_BPP"),
    (lambda w: dibkit.save(dibkit.load(sample("rgb24.bmp")), str(w / "x.tiff")), "ERR_UNSUPPORTED"),
    (lambda w: dibkit.save(dibkit.load(sample("rgb24.bmp")), str(w / "x.bmp"), page="append"),
     "ERR_ARGUMENT"),
    (lambda w: dibkit.save(dibkit.load(sample("rgb24.bmp")), str(w / "x.ico"), page="sideways"),
     "ERR_ARGUMENT"),
    (lambda w: dibkit.save(dibkit.load(sample("rgb24.bmp")), str(w / "x.cur"), hotspot=(4, 0)),
     "ERR_ARGUMENT"),
    (lambda w: dibkit.delete_page(sample("pointer.cur"), 1), "ERR_LAST_PAGE"),
    (lambda w: dibkit.format_from_name("tiff"), "ERR_ARGUMENT"),
])
def test_errors_raise_with_status_and_name(work, call, name):
    with pytest.raises(dibkit.Error) as raised:
        call(work)
    e = raised.value
    assert e.name == name and dibkit.status_name(e.status) == name
    assert "(%s, %d)" % (name, e.status) in str(e)


def test_error_names_the_file(work):
    missing = str(work / "missing.ico")
    with pytest.raises(dibkit.Error) as raised:
        dibkit.info(missing)
    assert raised.value.path == missing and str(raised.value).startswith(missing + ": ")


@pytest.mark.parametrize("fmt, bits, want_fmt, want_bits", [
    ("bmp", None, "bmp", 24),
    ("bmp", 8, "bmp", 8),
    ("bmp", 32, "bmp", 32),
    ("bmp-rle", 8, "bmp-rle", 8),
    ("os2-2", 24, "os2-2", 24),
    ("ico", None, "ico", 24),
    ("cur", 8, "cur", 8),
])
def test_saves_read_back_as_they_were(work, fmt, bits, want_fmt, want_bits):
    src = dibkit.load(sample("rgb24.bmp"))
    out = str(work / "out.bin")
    dibkit.save(src, out, format=fmt, bits=bits)
    i = dibkit.info(out)
    assert (i.format_name, i.bits_per_pixel) == (want_fmt, want_bits)
    assert dibkit.load(out).to_rgba() == src.to_rgba()
    assert dibkit.save_bytes(src, fmt, bits=bits) == open(out, "rb").read()
    assert os.listdir(work) == ["out.bin"]


def test_refused_save_leaves_the_file_as_it_was(work):
    out = work / "keep.bmp"
    out.write_bytes(b"old bytes")
    with pytest.raises(dibkit.Error):
        dibkit.save(dibkit.load(sample("rgb24.bmp")), str(out), bits=2)
    assert out.read_bytes() == b"old bytes" and os.listdir(work) == ["keep.bmp"]


def test_icon_edits_and_hot_spots(work):
    big = dibkit.load(sample("icon.ico"), page=1)    # 16 x 16
    small = dibkit.load(sample("icon.ico"), page=2)  # 8 x 8
    ico = str(work / "set.ico")
    dibkit.save(big, ico)
    dibkit.save(small, ico, page="append")
    dibkit.save(small, ico, page=("insert", 1))
    assert [p.width for p in dibkit.pages(ico)] == [8, 16, 8]
    dibkit.save(big, ico, page=("replace", 3))
    assert [p.width for p in dibkit.pages(ico)] == [8, 16, 16]
    dibkit.delete_page(ico, 1)
    dibkit.delete_page(ico, 2, in_place=True)
    assert [p.width for p in dibkit.pages(ico)] == [16]

    cur = str(work / "set.cur")
    dibkit.save(big, cur, hotspot=(5, 7))
    dibkit.save(small, cur, page="append", hotspot=(2, 3))
    assert [p.hotspot for p in dibkit.pages(cur)] == [(5, 7), (2, 3)]
    assert dibkit.load(cur, page=2).hotspot == (2, 3)
    assert sorted(os.listdir(work)) == ["set.cur", "set.ico"]


def test_pictures_built_here():
    rgba = bytes([10, 20, 30, 0, 40, 50, 60, 255, 70, 80, 90, 128, 1, 2, 3, 255])
    im = dibkit.Image.from_rgba(rgba, 2, 2)
    assert im.depth == 32 and im.to_rgba() == rgba and im.mask == bytes([0, 1, 1, 1])
    pal = dibkit.Image.from_indices(bytes([0, 1, 2, 3, 3, 2]), 3, 2,
                                    [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)],
                                    bits_per_pixel=2)
    assert pal.palette == [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]
    out = pal.to_rgba()
    assert [tuple(out[i:i + 3]) for i in range(0, 24, 4)] == [
        (0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 0, 255), (0, 255, 0)]
    pal.mask = bytes([1, 0, 1, 1, 1, 0])
    assert pal.mask == bytes([1, 0, 1, 1, 1, 0]) and pal.to_rgba()[7] == 0
    pal.mask = None
    assert pal.mask is None


def test_version():
    assert dibkit.version().count(".") == 2


def test_icon_sets_as_the_command_builds_them(work):
    out = str(work / "app.ico")
    dibkit.build_icon(out, [sample("icon256.png")], sizes="favicon", png=True)
    assert [(p.size, p.png) for p in dibkit.pages(out)] == [
        ((16, 16), True), ((32, 32), True), ((48, 48), True)]
    # Pictures of any kind; each size at each depth.
    small = dibkit.load(sample("icon.ico"), page=1)
    dibkit.build_icon(out, [small, sample("icon32.png")], sizes=[16, (32, 32)], depths=[8, 24])
    assert [(p.width, p.bits_per_pixel) for p in dibkit.pages(out)] == [
        (16, 8), (16, 24), (32, 8), (32, 24)]
    data = dibkit.build_icon_bytes([small, sample("icon32.png")], sizes=[16, 32], depths=[8, 24])
    assert data == open(out, "rb").read()
    # A cursor from its name, the hot spot scaled from the largest image.
    cur = str(work / "pointer.cur")
    dibkit.build_icon(cur, [sample("icon32.png")], sizes=[16, 32], depths=[24], hotspot=(8, 4))
    assert [p.hotspot for p in dibkit.pages(cur)] == [(4, 2), (8, 4)]
    with pytest.raises(dibkit.Error) as raised:
        dibkit.build_icon(str(work / "x.ico"), [small], sizes="sixteen")
    assert raised.value.name == "ERR_ARGUMENT"
    with pytest.raises(dibkit.Error) as raised:
        dibkit.build_icon(str(work / "y.ico"), [small], sizes=[64], depths=[24])
    assert raised.value.name == "ERR_SIZE"
    assert sorted(os.listdir(work)) == ["app.ico", "pointer.cur"]


def test_checker():
    assert [f for f in dibkit.check(sample("rgb24.bmp")) if f.level != "info"] == []
    # An icon entry that claims more bytes than the file holds.
    bad = bytes([0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0, 1, 0, 0, 22, 0, 0, 0])
    findings = dibkit.check(bad)
    assert any(f.level == "error" for f in findings)
    assert all(f.code and f.what for f in findings)
    with pytest.raises(dibkit.Error) as raised:
        dibkit.check(sample("make_samples.py"))
    assert raised.value.name == "ERR_FORMAT"
