#!/usr/bin/python3
"""The gdk-pixbuf loader module against `dibkit convert`, and against
gdk-pixbuf's own loaders.

Every bitmap, icon and cursor of the corpus and of the samples is opened by
GdkPixbuf (python3-gi) with a loaders cache that names the dibkit module
(GDK_PIXBUF_MODULE_FILE), and must give exactly the pixels that
`dibkit convert FILE OUT.png --page N` gives for the page the module shows
(an icon's largest image), or an error where dibkit refuses the file. A
cursor's hot spot must come as the options x_hot and y_hot. The same files
opened with gdk-pixbuf's own loaders (the system's cache) are listed where
those refuse them or draw them otherwise. gdk-pixbuf-thumbnailer must make a
thumbnail of a PNG-compressed icon through the module.

    test_loader.py --cache LOADERS.CACHE --dibkit DIBKIT --corpus DIR --samples DIR

Prints one line per failure, the comparison with gdk-pixbuf's own loaders,
and ends with "N passed, N failed".
"""

import argparse
import concurrent.futures
import json
import os
import struct
import subprocess
import sys
import tempfile

KINDS = (".bmp", ".dib", ".rle", ".ico", ".cur")


def list_files(corpus, samples):
    files = []
    for top in (corpus, samples):
        for folder, dirs, names in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d != "ref")
            for name in sorted(names):
                if name.lower().endswith(KINDS):
                    files.append(os.path.join(folder, name))
    return files


# ---------------------------------------------------------------------------
# The child: decodes files through GdkPixbuf with the cache it was given.

def decode_child(out_dir, paths, chunk):
    import gi

    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib

    results = []
    for i, path in enumerate(paths):
        r = {"path": path}
        try:
            if chunk:
                loader = GdkPixbuf.PixbufLoader()
                with open(path, "rb") as f:
                    data = f.read()
                for at in range(0, len(data), chunk):
                    loader.write(data[at:at + chunk])
                loader.close()
                pixbuf = loader.get_pixbuf()
                fmt = loader.get_format()
            else:
                pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
                fmt, _, _ = GdkPixbuf.Pixbuf.get_file_info(path)
            r["format"] = fmt.get_name() if fmt is not None else None
            w, h = pixbuf.get_width(), pixbuf.get_height()
            n = pixbuf.get_n_channels()
            stride = pixbuf.get_rowstride()
            raw = pixbuf.get_pixels()
            rgba = bytearray()
            for y in range(h):
                row = raw[y * stride:y * stride + w * n]
                if n == 4:
                    rgba += row
                else:
                    for x in range(w):
                        rgba += row[x * 3:x * 3 + 3] + b"\xff"
            name = os.path.join(out_dir, "%d.rgba" % i)
            with open(name, "wb") as f:
                f.write(rgba)
            r.update(width=w, height=h, alpha=pixbuf.get_has_alpha(), rgba=name,
                     x_hot=pixbuf.get_option("x_hot"), y_hot=pixbuf.get_option("y_hot"))
        except GLib.Error as e:
            r["error"] = e.message
        results.append(r)
    json.dump(results, sys.stdout)


def decode(paths, cache, work, chunk=0, one_process_each=False):
    """Decodes in a child process; with one_process_each, a crash of one file
    (gdk-pixbuf's own loaders are not ours to fix) is that file's result."""
    env = dict(os.environ)
    if cache is None:
        env.pop("GDK_PIXBUF_MODULE_FILE", None)
    else:
        env["GDK_PIXBUF_MODULE_FILE"] = cache

    def run(batch, tag):
        out_dir = tempfile.mkdtemp(prefix="decode-%s-" % tag, dir=work)
        cmd = [sys.executable, os.path.abspath(__file__), "--decode", out_dir,
               "--chunk", str(chunk)] + batch
        p = subprocess.run(cmd, env=env, capture_output=True, timeout=600)
        if p.returncode != 0:
            return None, p
        return json.loads(p.stdout), p

    if not one_process_each:
        results, p = run(paths, "all")
        if results is None:
            raise SystemExit("the decoding process failed (status %d):\n%s"
                             % (p.returncode, p.stderr.decode(errors="replace")))
        return results
    results = [None] * len(paths)
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        futures = {pool.submit(run, [path], str(i)): i for i, path in enumerate(paths)}
        for future in concurrent.futures.as_completed(futures):
            i = futures[future]
            got, p = future.result()
            results[i] = got[0] if got else {"path": paths[i],
                                             "error": "crashed (status %d)" % p.returncode}
    return results


# ---------------------------------------------------------------------------
# The reference: `dibkit convert` of the page the module shows.

def pages_of(dibkit, path):
    p = subprocess.run([dibkit, "pages", path, "--json"], capture_output=True, text=True)
    try:
        data = json.loads(p.stdout)
    except ValueError:
        return []
    if isinstance(data, dict):
        data = data.get("pages", [])
    return data


def weight(p):
    """gdk-pixbuf's own icon loader's weight of an image: its pixels, times
    its depth up to 4 bits and times 32 from 8 bits on."""
    depth = p.get("bits_per_pixel", 0)
    return p.get("width", 0) * p.get("height", 0) * (32 if depth >= 8 else max(depth, 1))


def largest_page(pages):
    """The page of the greatest weight; the later of equals."""
    best, best_weight = 1, None
    for p in pages:
        if p.get("status_name") != "SUCCESS":
            continue
        if best_weight is None or weight(p) >= best_weight:
            best, best_weight = p["page"], weight(p)
    return best


def reference(dibkit, path, work, index):
    """(page, rgba bytes, width, height), or (page, None, status line)."""
    from PIL import Image

    page = largest_page(pages_of(dibkit, path))
    out = os.path.join(work, "ref-%d.png" % index)
    p = subprocess.run([dibkit, "convert", path, out, "--page", str(page)],
                       capture_output=True, text=True)
    if p.returncode != 0:
        return page, None, p.stderr.strip().splitlines()[-1] if p.stderr.strip() else "refused"
    with Image.open(out) as im:
        rgba = im.convert("RGBA")
        return page, rgba.tobytes(), rgba.size


def cursor_hotspot(path, page):
    """The hot spot fields of a cursor's directory entry, read here."""
    with open(path, "rb") as f:
        head = f.read(6)
        if len(head) < 6:
            return None
        reserved, kind, count = struct.unpack("<HHH", head)
        if reserved != 0 or kind != 2 or page > count:
            return None
        f.seek(6 + 16 * (page - 1) + 4)
        entry = f.read(4)
        return struct.unpack("<HH", entry) if len(entry) == 4 else None


def differing_pixels(a, b):
    return sum(1 for i in range(0, len(a), 4) if a[i:i + 4] != b[i:i + 4])


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, words):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL: " + words)
        return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decode")
    ap.add_argument("--chunk", type=int, default=0)
    ap.add_argument("--cache")
    ap.add_argument("--dibkit")
    ap.add_argument("--corpus")
    ap.add_argument("--samples")
    ap.add_argument("--thumbnailer", default="gdk-pixbuf-thumbnailer")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    if args.decode:
        decode_child(args.decode, args.files, args.chunk)
        return 0

    from PIL import Image

    t = Tally()
    files = list_files(args.corpus, args.samples)
    t.check(len(files) > 100, "the corpus holds %d files of the family" % len(files))
    with tempfile.TemporaryDirectory(prefix="dibkit-pixbuf-") as work:
        refs = [reference(args.dibkit, f, work, i) for i, f in enumerate(files)]
        ours = decode(files, args.cache, work)
        stock = decode(files, None, work, one_process_each=True)

        def rgba_of(r):
            with open(r["rgba"], "rb") as f:
                return f.read()

        listed = []
        shown = 0
        for path, ref, mine, theirs in zip(files, refs, ours, stock):
            name = os.path.relpath(path, os.path.dirname(args.corpus))
            page, want = ref[0], ref[1]
            if want is None:
                t.check("error" in mine, "%s: dibkit refuses it (%s) but the module gave a picture"
                        % (name, ref[2]))
                continue
            size = ref[2]
            if not t.check("error" not in mine, "%s: the module refused it: %s"
                           % (name, mine.get("error"))):
                continue
            shown += 1
            t.check(mine["format"] == "dibkit", "%s: read by the %s loader, not dibkit's"
                    % (name, mine["format"]))
            got = rgba_of(mine)
            same = (mine["width"], mine["height"]) == tuple(size) and got == want
            t.check(same, "%s (page %d): the module's %dx%d picture differs from dibkit convert's "
                    "%dx%d" % (name, page, mine["width"], mine["height"], size[0], size[1]))
            # The alpha channel is there exactly when the picture has transparency.
            t.check(mine["alpha"] == any(want[i] != 255 for i in range(3, len(want), 4)),
                    "%s: the pixbuf's alpha channel is %s" % (name, mine["alpha"]))
            hot = cursor_hotspot(path, page) if path.lower().endswith(".cur") else None
            want_hot = (str(hot[0]), str(hot[1])) if hot else (None, None)
            t.check((mine["x_hot"], mine["y_hot"]) == want_hot,
                    "%s: hot spot %s, want %s" % (name, (mine["x_hot"], mine["y_hot"]), want_hot))
            # gdk-pixbuf's own loaders on the same file.
            if "error" in theirs:
                listed.append("%-42s gdk-pixbuf refuses it: %s" % (name, theirs["error"]))
            elif (theirs["width"], theirs["height"]) != tuple(size):
                listed.append("%-42s gdk-pixbuf shows another image (%dx%d, not %dx%d)"
                              % (name, theirs["width"], theirs["height"], size[0], size[1]))
            else:
                n = differing_pixels(rgba_of(theirs), want)
                if n:
                    listed.append("%-42s gdk-pixbuf draws %d of %d pixels otherwise"
                                  % (name, n, size[0] * size[1]))
        print("%d files shown by the module exactly as dibkit convert shows them;"
              " gdk-pixbuf's own loaders differ on %d of them (dibkit's module right on each):"
              % (shown, len(listed)))
        for line in listed:
            print("  " + line)
        # The cases: PNG-compressed icons that gdk-pixbuf's own icon
        # loader refuses are among them.
        refused_png = [l for l in listed if "pillow.ico" in l or "hopper_draw.ico" in l]
        t.check(len(refused_png) == 2, "gdk-pixbuf's own loader was expected to fail on the "
                "PNG-compressed icons: %s" % refused_png)

        # Fed in small pieces, the module gives the same picture.
        some = [f for f in files if f.endswith(("icon_png.ico", "pal4_rle4.bmp", "pointer.cur"))]
        pieces = decode(some, args.cache, work, chunk=7)
        for path, r in zip(some, pieces):
            whole = ours[files.index(path)]
            t.check("error" not in r and rgba_of(r) == rgba_of(whole),
                    "%s: fed 7 bytes at a time, the module gave another result: %s"
                    % (path, r.get("error")))

        # A thumbnail of a PNG-compressed icon (its largest image is a
        # 256-pixel PNG stream) through the module.
        icon = os.path.join(args.corpus, "realworld", "pillow.ico")
        thumb = os.path.join(work, "thumb.png")
        env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=args.cache)
        p = subprocess.run([args.thumbnailer, "-s", "64", icon, thumb], env=env,
                           capture_output=True, text=True, timeout=120)
        if t.check(p.returncode == 0 and os.path.exists(thumb),
                   "gdk-pixbuf-thumbnailer failed (%d): %s" % (p.returncode, p.stderr)):
            with Image.open(thumb) as im:
                t.check(im.format == "PNG" and im.size == (64, 64),
                        "the thumbnail is %s %s, want a 64x64 PNG" % (im.format, im.size))
                t.check(im.convert("RGBA").getextrema()[3][1] == 255,
                        "the thumbnail is transparent all over")
        p = subprocess.run([args.thumbnailer, "-s", "64", icon, thumb + ".stock.png"],
                           env={k: v for k, v in os.environ.items() if k != "GDK_PIXBUF_MODULE_FILE"},
                           capture_output=True, text=True, timeout=120)
        print("gdk-pixbuf-thumbnailer with gdk-pixbuf's own loaders on %s: %s"
              % (os.path.basename(icon), "a thumbnail" if p.returncode == 0
                 else "no thumbnail (%s)" % (p.stderr.strip().splitlines() or ["status %d" % p.returncode])[-1]))
    print("%d passed, %d failed" % (t.passed, t.failed))
    return 0 if t.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
