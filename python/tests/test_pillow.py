"""The Pillow plugin: Image.open() through dibkit gives `dibkit convert`'s
pictures for every page of the corpus; what it writes opens in Pillow's own
plugins where those read such files right; an icon round trip keeps every
size and its alpha."""

import io
import os

import pytest
from PIL import Image

import dibkit
import dibkit.pillow
from conftest import COMMAND, convert, family_files, sample

OWN = dibkit.pillow.PILLOW_OWN


def own_open(kind, path):
    """A file through Pillow's own plugin for `kind`, whatever is registered."""
    return OWN[kind](path)


def rgba(im):
    return im.convert("RGBA").tobytes()


def reference(path, page, work):
    """`dibkit convert`'s picture of a page as RGBA bytes and size, or None
    when it refuses the page."""
    out = str(work / ("ref-%d.png" % page))
    if convert(path, out, page).returncode != 0:
        return None
    with own_open_png(out) as im:
        return im.convert("RGBA").tobytes(), im.size


def own_open_png(path):
    return Image.open(path, formats=["PNG"])


FILES = family_files()


def test_the_corpus_is_there():
    assert len(FILES) > 100 and COMMAND and os.path.exists(COMMAND)


@pytest.mark.parametrize("path", FILES, ids=lambda p: os.path.basename(p))
def test_every_page_opens_as_dibkit_converts_it(path, work):
    refusal = None
    try:
        im = Image.open(path)
    except Exception as e:  # noqa: BLE001 - any refusal is compared below
        im, refusal = None, e
    if path.lower().endswith(".dib"):
        # A packed DIB: its colours are also those of Pillow's own DIB plugin
        # (which takes no alpha from 32-bit pixels).
        assert refusal is None, refusal
        assert im.format == "DIB"
        assert im.convert("RGB").tobytes() == own_open("DIB", path).convert("RGB").tobytes()
    first = reference(path, 1, work)
    if refusal is not None:
        assert first is None, "dibkit convert reads it but the plugin refused: %s" % refusal
        return
    with im:
        assert im.format in ("BMP", "DIB", "ICO", "CUR")
        count = dibkit.page_count(path)
        assert im.n_frames == count
        if im.format in ("ICO", "CUR"):
            assert im.info["sizes"] == {p.size for p in dibkit.pages(path)}
        for frame in range(count):
            im.seek(frame)
            assert im.tell() == frame
            want = reference(path, frame + 1, work)
            if want is None:
                with pytest.raises(OSError):
                    im.load()
                continue
            assert im.size == want[1]
            assert rgba(im) == want[0], "page %d differs from dibkit convert's" % (frame + 1)
        with pytest.raises(EOFError):
            im.seek(count)


@pytest.mark.parametrize("name", ["pillow.ico", "python.ico", "hopper.ico", "hopper_256x256.ico"])
def test_sizes_are_listed_and_chosen_as_pillow_does(name):
    path = next(f for f in FILES if f.endswith(os.sep + name))
    ours = Image.open(path)
    theirs = own_open("ICO", path)
    assert ours.info["sizes"] == theirs.info["sizes"]
    assert ours.size == theirs.size  # the largest first
    for size in sorted(theirs.info["sizes"]):
        ours.size = size
        assert ours.size == size and ours.convert("RGBA").size == size
    with pytest.raises(ValueError):
        ours.size = (3, 3)


def test_palette_pictures_stay_palette_pictures():
    im = Image.open(sample("pal8.rle"))
    assert im.mode == "P"
    assert rgba(im) == dibkit.load(sample("pal8.rle")).to_rgba()
    cursor = Image.open(sample("pointer.cur"))
    assert cursor.mode == "RGBA" and cursor.info["hotspot"] == (1, 1)


@pytest.mark.parametrize("options, fmt, bits", [
    ({}, "bmp", 24),
    ({"bits": 8}, "bmp", 8),
    ({"bits": 4}, "bmp", 4),
    ({"bits": 1}, "bmp", 1),
    ({"bits": 32}, "bmp", 32),
    ({"compression": "rle"}, "bmp-rle", 8),
    ({"compression": "rle", "bits": 4}, "bmp-rle", 4),
])
def test_bitmaps_written_open_in_pillows_own_plugin(work, options, fmt, bits):
    src = Image.open(sample("icon16.png")).convert("RGB")
    out = str(work / "out.bmp")
    src.save(out, **options)
    i = dibkit.info(out)
    assert (i.format_name, i.bits_per_pixel) == (fmt, bits)
    mine = Image.open(out)
    assert mine.format == "BMP"
    assert rgba(own_open("BMP", out)) == rgba(mine)
    if bits >= 24:
        assert rgba(mine) == rgba(src)


def test_packed_dib_written_opens_in_pillows_own_plugin(work):
    src = Image.open(sample("icon16.png")).convert("RGB")
    out = str(work / "out.dib")
    src.save(out)
    assert open(out, "rb").read(2) != b"BM"
    assert rgba(own_open("DIB", out)) == rgba(src) == rgba(Image.open(out))


def test_icon_round_trip_keeps_every_size_and_its_alpha(work):
    src = Image.open(sample("icon256.png")).convert("RGBA")
    assert src.getextrema()[3][0] < 255  # the source has transparency
    sizes = [(16, 16), (24, 24), (32, 32), (48, 48), (256, 256)]
    out = str(work / "set.ico")
    src.save(out, sizes=sizes)
    back = Image.open(out)
    assert back.info["sizes"] == set(sizes)
    theirs = own_open("ICO", out)
    for size in sizes:
        back.size = size
        got = back.convert("RGBA")
        assert got.mode == "RGBA" and got.size == size
        alpha = got.getchannel("A")
        # The alpha of the scaled picture is kept: close to the source's
        # scaled alpha, exact at the source's own size.
        want = src.resize(size, Image.Resampling.LANCZOS).getchannel("A")
        diff = sum(abs(a - b) for a, b in zip(alpha.getdata(), want.getdata())) / (size[0] * size[1])
        assert diff < 8, "size %s: alpha off by %.1f on average" % (size, diff)
        if size == src.size:
            assert alpha.tobytes() == src.getchannel("A").tobytes()
        # Pillow's own icon plugin reads the same picture.
        theirs.size = size
        assert rgba(theirs) == got.tobytes()


def test_cursor_with_hot_spot(work):
    src = Image.open(sample("icon32.png")).convert("RGBA")
    out = str(work / "pointer.cur")
    src.save(out, hotspot=(3, 2))
    (page,) = dibkit.pages(out)
    assert page.format_name == "cur" and page.size == (32, 32) and page.hotspot == (3, 2)
    back = Image.open(out)
    assert back.format == "CUR" and back.info["hotspot"] == (3, 2)
    # The shape survives as the AND mask: clear exactly where alpha was 0.
    assert [a == 0 for a in back.getchannel("A").getdata()] == \
        [a == 0 for a in src.getchannel("A").getdata()]
    # Pillow's own cursor plugin ignores the AND mask: its colours must be
    # ours where the cursor is opaque.
    theirs = own_open("CUR", out).convert("RGBA").tobytes()
    mine = back.convert("RGBA").tobytes()
    assert all(theirs[i:i + 3] == mine[i:i + 3] for i in range(0, len(mine), 4) if mine[i + 3])


def test_save_to_a_file_object_and_refusals(work):
    src = Image.open(sample("icon16.png"))
    buffer = io.BytesIO()
    src.save(buffer, format="ICO", sizes=[(16, 16)])
    assert dibkit.info(buffer.getvalue()).format_name in ("ico", "ico-png")
    with pytest.raises(OSError):
        src.convert("RGB").save(str(work / "x.bmp"), bits=3)
    with pytest.raises(ValueError):
        src.save(str(work / "y.bmp"), compression="jpeg")
    assert os.listdir(work) == []
