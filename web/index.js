// dibkit for JavaScript: Windows bitmaps (BMP, RLE, OS/2, headerless DIB),
// icons and cursors read, written and edited by dibkit's codec compiled to
// WebAssembly. One ES module for Node and browsers; every call takes and
// gives bytes (Uint8Array) and throws a DibkitError on a status other than
// SUCCESS. Nothing leaves the process or the page.
import createDibkitCore from './dist/dibkit-core.js';

// Largest picture a call sets up, in pixels, unless the call says otherwise:
// 2^25 (for example 8192 x 4096) keeps a browser tab's memory in bounds
// (a 32-bit bitmap of that size and its RGBA copy take 256 MiB); WebAssembly
// memory, once grown, is never given back.
export const DEFAULT_MAX_PIXELS = 2 ** 25;

const FORMATS = {
  bmp: 6, 'os2-1': 14, 'os2-2': 74, png: 75, 'bmp-rle': 84, ico: 91, cur: 92,
  raw: 156, 'raw-rle4': 157, 'raw-rle8': 158, 'raw-bitfields': 159, 'ico-png': 321,
};
const FMT = { PNG: 75, ICO: 91, CUR: 92 };
const ERR_UNSUPPORTED = -16;
const ERR_FORMAT = -9;

const isNode = typeof process === 'object' && process.versions != null &&
  process.versions.node != null && typeof window === 'undefined';

async function loadCore() {
  const options = {};
  if (isNode) {
    // The glue reads its .wasm with fetch() wherever fetch exists, which
    // fails on a file path under Node; and its Node branch expects
    // CommonJS's require and __dirname. Give it the bytes and those names.
    const { readFile } = await import('node:fs/promises');
    const { createRequire } = await import('node:module');
    const { fileURLToPath } = await import('node:url');
    const { dirname } = await import('node:path');
    const url = new URL('./dist/dibkit-core.wasm', import.meta.url);
    globalThis.require ??= createRequire(import.meta.url);
    globalThis.__dirname ??= dirname(fileURLToPath(url));
    options.wasmBinary = await readFile(url);
  }
  return createDibkitCore(options);
}

const core = await loadCore();
const FS = core.FS;
let serial = 0;

/** An error from the codec: `status` is its status code, `statusName` its name. */
export class DibkitError extends Error {
  constructor(status, message) {
    const name = statusName(status);
    super(`${message ? message + ': ' : ''}${statusText(status)} (${name}, ${status})`);
    this.name = 'DibkitError';
    this.status = status;
    this.statusName = name;
    this.code = name;
  }
}

/** "SUCCESS", "ERR_FORMAT", ...; "OTHER" for a value that is no status. */
export function statusName(status) {
  return core.UTF8ToString(core._dibkit_status_name(status | 0));
}

/** A sentence for a person: "not a bitmap, icon or cursor file", ... */
export function statusText(status) {
  return core.UTF8ToString(core._dibkit_status_text(status | 0));
}

/** The codec's version, "MAJOR.MINOR.PATCH". */
export function version() {
  return core.UTF8ToString(core._dibkit_version());
}

// ---------------------------------------------------------------------------
// The C interface (dibkit/dibkit_c.h), called as C is called: the bytes as a
// file of the in-memory file system (one copy: the codec reads it as it
// reads any file), handles through an out slot, each released.

// fn(path) with the bytes as a file for the call.
function asFile(bytes, what, fn) {
  const data = bytesOf(bytes, what);
  return withFiles(1, ([name], [path]) => {
    FS.writeFile(name, data);
    return fn(path);
  });
}

// [status, handle] of a call that writes a handle through its last argument.
function made(fn) {
  const slot = core._malloc(4);
  try {
    core.HEAP32[slot >> 2] = 0;
    const st = fn(slot);
    return [st, core.HEAPU32[slot >> 2]];
  } finally {
    core._free(slot);
  }
}

function infoOf(h) {
  const format = core._dibkit_info_format(h);
  const name = core._dibkit_format_name(format);
  const result = {
    format,
    formatName: name ? core.UTF8ToString(name) : '',
    width: core._dibkit_info_width(h),
    height: core._dibkit_info_height(h),
    bitsPerPixel: core._dibkit_info_bits_per_pixel(h),
    sizeMem: Number(core._dibkit_info_size_mem(h)),
    compression: core.UTF8ToString(core._dibkit_info_compression(h)),
    page: core._dibkit_info_page(h),
    pages: core._dibkit_info_page_count(h),
    xResolution: core._dibkit_info_x_resolution(h),
    yResolution: core._dibkit_info_y_resolution(h),
    png: core._dibkit_info_is_png(h) === 1,
  };
  if (core._dibkit_info_has_hotspot(h)) {
    result.hotspot = [core._dibkit_info_hotspot_x(h), core._dibkit_info_hotspot_y(h)];
  }
  return result;
}

function infoAt(path, page) {
  const [st, h] = made((slot) => core._dibkit_info_read(path, page | 0, slot));
  try {
    return [st, st === 1 ? infoOf(h) : null];
  } finally {
    core._dibkit_info_free(h);
  }
}

function ensure(status, what) {
  if (status !== 1) throw new DibkitError(status, what);
}

function cstring(text) {
  const bytes = new TextEncoder().encode(text + '\0');
  const p = core._malloc(bytes.length);
  core.HEAPU8.set(bytes, p);
  return p;
}

// Runs fn(paths) with C strings of fresh file names; removes the files and
// frees the strings whatever happens.
function withFiles(count, fn) {
  const names = [];
  const ptrs = [];
  for (let i = 0; i < count; i++) {
    names.push(`/dibkit-${++serial}`);
    ptrs.push(cstring(names[i]));
  }
  try {
    return fn(names, ptrs);
  } finally {
    for (const n of names) {
      try { FS.unlink(n); } catch { /* never written */ }
    }
    for (const p of ptrs) core._free(p);
  }
}

function bytesOf(data, what) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError(`${what} must be a Uint8Array, an ArrayBuffer or a typed array`);
}

function text() {
  return JSON.parse(core.UTF8ToString(core._dibkit_web_text()));
}

function formatId(format, fallback) {
  if (format === undefined || format === null) return fallback;
  if (typeof format === 'number') return format | 0;
  const id = FORMATS[String(format).toLowerCase()];
  if (id === undefined) throw new DibkitError(ERR_UNSUPPORTED, `unknown format "${format}"`);
  return id;
}

function maxPixelsOf(options) {
  const m = options?.maxPixels ?? DEFAULT_MAX_PIXELS;
  if (!(m > 0)) throw new RangeError('maxPixels must be a positive number');
  return m;
}

// An input file: the caller's bytes, or a picture given as pixels (written
// as a PNG first, which every call reads as the command reads a PNG file).
function writeInput(name, image, what) {
  if (image && !(image instanceof Uint8Array) && !ArrayBuffer.isView(image) &&
      !(image instanceof ArrayBuffer) && image.rgba !== undefined) {
    const { width, height } = image;
    const rgba = bytesOf(image.rgba, `${what}.rgba`);
    if (!(width > 0 && height > 0) || rgba.length !== width * height * 4) {
      throw new DibkitError(ERR_FORMAT, `${what}: rgba must hold width x height x 4 bytes`);
    }
    const p = core._malloc(rgba.length);
    try {
      core.HEAPU8.set(rgba, p);
      const np = cstring(name);
      try {
        ensure(core._dibkit_web_write_png(np, p, width, height), what);
      } finally {
        core._free(np);
      }
    } finally {
      core._free(p);
    }
    return;
  }
  FS.writeFile(name, bytesOf(image, what));
}

/** The information query of a bitmap, icon or cursor file (page 1 unless asked). */
export function info(bytes, { page = 1 } = {}) {
  return asFile(bytes, 'bytes', (path) => {
    const [st, result] = infoAt(path, page);
    ensure(st, 'info');
    return result;
  });
}

/** One entry for each image of an icon or cursor (a bitmap file has one). */
export function pages(bytes) {
  return asFile(bytes, 'bytes', (path) => {
    const [st, first] = infoAt(path, 1);
    ensure(st, 'pages');
    const list = [];
    for (let page = 1; page <= first.pages; page++) {
      const [ps, i] = page === 1 ? [st, first] : infoAt(path, page);
      const entry = { page, status: ps, statusName: statusName(ps) };
      if (ps === 1) {
        Object.assign(entry, { format: i.format, formatName: i.formatName, width: i.width,
          height: i.height, bitsPerPixel: i.bitsPerPixel, png: i.png });
        if (i.hotspot) entry.hotspot = i.hotspot;
      }
      list.push(entry);
    }
    return list;
  });
}

function isPngBytes(b) {
  return b.length >= 8 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47 &&
    b[4] === 0x0d && b[5] === 0x0a && b[6] === 0x1a && b[7] === 0x0a;
}

/**
 * Decodes one page (a bitmap, icon or cursor file, or a PNG) to RGBA pixels,
 * top row first, with the file's own depth and palette. With `pixels:
 * false` the page is decoded (and refused as it would be) but no RGBA is
 * made: `rgba` is null.
 */
export function load(bytes, { page = 1, maxPixels, pixels = true } = {}) {
  const limit = maxPixelsOf({ maxPixels });
  const data = bytesOf(bytes, 'bytes');
  if (!isPngBytes(data)) return loadC(data, page, limit, pixels);
  // A PNG file: through the host's own PNG codec, at the stream's depth.
  return withFiles(1, ([name], [path]) => {
    FS.writeFile(name, bytesOf(bytes, 'bytes'));
    const st = core._dibkit_web_load(path, page | 0, limit, pixels ? 1 : 0);
    try {
      const j = text();
      ensure(st, 'load');
      let rgba = null;
      if (pixels) {
        const size = core._dibkit_web_rgba_size();
        const at = core._dibkit_web_rgba();
        rgba = core.HEAPU8.slice(at, at + size);
      }
      return {
        width: j.width,
        height: j.height,
        rgba,
        depth: j.bits_per_pixel,
        palette: j.palette.length ? j.palette : null,
        format: j.format,
        xResolution: j.x_resolution,
        yResolution: j.y_resolution,
      };
    } finally {
      core._dibkit_web_rgba_free();
    }
  });
}

function loadC(data, page, limit, pixels) {
  const options = core._dibkit_load_options_new();
  try {
    core._dibkit_load_options_set_page(options, page | 0);
    core._dibkit_load_options_set_max_pixels(options, BigInt(Math.floor(limit)));
    return asFile(data, 'bytes', (path) => {
      const [st, image] = made((slot) => core._dibkit_load(path, options, slot));
      try {
        ensure(st, 'load');
        const depth = core._dibkit_image_bits_per_pixel(image);
        const colours = depth <= 8 ? core._dibkit_image_colors_used(image) : 0;
        let palette = null;
        if (colours > 0) {
          const q = core._malloc(colours * 4);
          try {
            ensure(core._dibkit_image_get_palette(image, q, colours * 4), 'load');
            palette = [];
            for (let i = 0; i < colours; i++) {
              const e = q + i * 4;
              palette.push([core.HEAPU8[e + 2], core.HEAPU8[e + 1], core.HEAPU8[e]]);
            }
          } finally {
            core._free(q);
          }
        }
        let rgba = null;
        if (pixels) {
          const size = core._dibkit_image_rgba_size(image);
          const q = core._malloc(Math.max(1, size));
          try {
            ensure(core._dibkit_image_to_rgba(image, q, size), 'load');
            rgba = core.HEAPU8.slice(q, q + size);
          } finally {
            core._free(q);
          }
        }
        return {
          width: core._dibkit_image_width(image),
          height: core._dibkit_image_height(image),
          rgba,
          depth,
          palette,
          format: core._dibkit_image_format(image),
          xResolution: core._dibkit_image_x_resolution(image),
          yResolution: core._dibkit_image_y_resolution(image),
        };
      } finally {
        core._dibkit_image_free(image);
      }
    });
  } finally {
    core._dibkit_load_options_free(options);
  }
}

/**
 * Saves a picture as a file of `format` ('bmp', 'bmp-rle', 'os2-1', 'os2-2',
 * 'ico', 'cur', 'ico-png', 'png' or a format id) at `bpp` bits per pixel
 * (default: the source's depth where the format has it). `image` is a file
 * (bytes: BMP, ICO, CUR, PNG, ...; `page` picks its image) or pixels
 * ({width, height, rgba}).
 */
export function save(image, { format = 'bmp', bpp = 0, page = 1, maxPixels } = {}) {
  const id = formatId(format, 6);
  const limit = maxPixelsOf({ maxPixels });
  return withFiles(2, ([inName, outName], [inPath, outPath]) => {
    writeInput(inName, image, 'image');
    ensure(core._dibkit_web_convert(inPath, page | 0, outPath, id, bpp | 0, limit), 'save');
    return FS.readFile(outName);
  });
}

/**
 * An icon (or with `cursor: true` or `hotspot` a cursor) of pictures, as
 * `dibkit icon` makes it. Each source is a file (bytes; its first image) or
 * pixels ({width, height, rgba}). `sizes` (a list, 'favicon' or 'windows')
 * makes those sizes from the sources; `png` makes every image
 * PNG-compressed; `bpp` (a depth or a list) sets the images' depths;
 * `kinds` ({16: 'bitmap', 256: 'png'}) sets the kind of the images of a
 * size; `hotspot` [x, y] is a cursor's hot spot (for its largest image).
 */
export function icon(images, options = {}) {
  if (!Array.isArray(images) || images.length === 0) {
    throw new TypeError('icon() takes a non-empty array of images');
  }
  return features.iconSets ? iconSet(images, options) : iconEach(images, options);
}

function kindPairs(kinds) {
  const pairs = [];
  for (const [side, kind] of Object.entries(kinds ?? {})) {
    if (kind !== 'png' && kind !== 'bitmap' && kind !== 'auto') {
      throw new TypeError(`kinds: "${kind}" is none of png, bitmap, auto`);
    }
    if (kind !== 'auto') pairs.push(Number(side) | 0, kind === 'png' ? 1 : 2);
  }
  return pairs;
}

function ints(list) {
  const p = core._malloc(Math.max(1, list.length) * 4);
  core.HEAP32.set(list, p >> 2);
  return p;
}

// Through the host's icon-set builder: sizes made by scaling, one call.
function iconSet(images, { sizes, png = false, bpp, kinds, hotspot, cursor, upscale = false,
  maxPixels } = {}) {
  const limit = maxPixelsOf({ maxPixels });
  const isCursor = cursor ?? hotspot !== undefined;
  const sizeList = sizes === undefined ? [] : sizesOf(sizes);
  const depths = bpp === undefined || bpp === 0 ? [] : Array.isArray(bpp) ? bpp : [bpp];
  const pairs = kindPairs(kinds);
  return withFiles(images.length + 1, (names, paths) => {
    core._dibkit_web_pictures_clear();
    images.forEach((im, i) => {
      if (im && im.rgba !== undefined) {
        const rgba = bytesOf(im.rgba, `image ${i + 1}.rgba`);
        if (!(im.width > 0 && im.height > 0) || rgba.length !== im.width * im.height * 4) {
          throw new DibkitError(ERR_FORMAT, `image ${i + 1}: rgba must hold width x height x 4 bytes`);
        }
        const p = core._malloc(rgba.length);
        try {
          core.HEAPU8.set(rgba, p);
          ensure(core._dibkit_web_picture_add_rgba(p, im.width, im.height), `image ${i + 1}`);
        } finally {
          core._free(p);
        }
      } else {
        FS.writeFile(names[i], bytesOf(im, `image ${i + 1}`));
        ensure(core._dibkit_web_picture_add(paths[i], limit), `image ${i + 1}`);
      }
    });
    const s = ints(sizeList);
    const d = ints(depths);
    const k = ints(pairs);
    try {
      const st = core._dibkit_web_icon_build(paths[images.length], isCursor ? 1 : 0, s,
        sizeList.length, upscale ? 1 : 0, png ? 1 : 0, d, depths.length, k, pairs.length / 2,
        hotspot ? 1 : 0, hotspot ? hotspot[0] | 0 : 0, hotspot ? hotspot[1] | 0 : 0, limit);
      const report = text();
      if (st !== 1) {
        let what = 'icon';
        if (report.hotspot_outside) what = 'icon: the hot spot lies outside the largest image';
        else if (report.size > 0) what = `icon: no source is ${report.size} pixels or larger (upscale: true scales up)`;
        else if (report.image > 0) what = `icon: image ${report.image}`;
        throw new DibkitError(st, what);
      }
      return FS.readFile(names[images.length]);
    } finally {
      core._dibkit_web_pictures_clear();
      core._free(s);
      core._free(d);
      core._free(k);
    }
  });
}

// Without the builder: one image per source, the command's rules of old.
function iconEach(images, { sizes, png = false, bpp = 0, kinds, hotspot, cursor, maxPixels } = {}) {
  const limit = maxPixelsOf({ maxPixels });
  const isCursor = cursor ?? hotspot !== undefined;
  if (Array.isArray(bpp)) {
    if (bpp.length > 1) throw new DibkitError(ERR_UNSUPPORTED, 'icon: one depth only in this build');
    bpp = bpp[0] ?? 0;
  }
  let chosen = images;
  if (sizes !== undefined) {
    chosen = sizesOf(sizes).map((side) => {
      const found = images.find((im) => sideOf(im) === side);
      if (found === undefined) {
        throw new DibkitError(ERR_UNSUPPORTED,
          `icon: no source of ${side} x ${side} (this build does not scale pictures)`);
      }
      return found;
    });
  }
  const pairs = kindPairs(kinds);
  const kindOf = (im) => {
    const side = sideOf(im);
    for (let i = 0; i < pairs.length; i += 2) if (pairs[i] === side) return pairs[i + 1];
    return 0;
  };
  return withFiles(chosen.length + 1, (names, paths) => {
    const outName = names[chosen.length];
    const outPath = paths[chosen.length];
    chosen.forEach((im, i) => {
      const kind = kindOf(im);
      writeInput(names[i], im, `image ${i + 1}`);
      ensure(core._dibkit_web_icon_add(paths[i], outPath, isCursor ? 1 : 0, i === 0 ? 1 : 0,
        (png || kind === 1) ? 1 : 0, kind === 2 && !bpp ? 24 : bpp | 0, limit), `image ${i + 1}`);
    });
    if (isCursor && hotspot !== undefined) {
      const [x, y] = hotspot;
      ensure(core._dibkit_web_set_hotspot(outPath, x | 0, y | 0), 'the hot spot');
    }
    return FS.readFile(outName);
  });
}

const PRESETS = { favicon: [16, 32, 48], windows: [16, 24, 32, 48, 64, 128, 256] };

function sizesOf(sizes) {
  if (typeof sizes === 'string') {
    const preset = PRESETS[sizes];
    if (preset) return preset;
    return sizes.split(',').map((s) => parseInt(s, 10));
  }
  return Array.from(sizes, (s) => s | 0);
}

function sideOf(image) {
  if (image && image.rgba !== undefined) return image.width === image.height ? image.width : -1;
  try {
    const p = load(image, { maxPixels: 1 << 20 });
    return p.width === p.height ? p.width : -1;
  } catch {
    return -1;
  }
}

/**
 * What makes other programs refuse the file or draw it wrong: one finding
 * each, {level: 'error' | 'warning' | 'info', code, message, advice, image}
 * (image: the icon image it is about, 0 for the file). None for a sound file.
 */
export function check(bytes) {
  const data = bytesOf(bytes, 'bytes');
  if (!core._dibkit_web_check) throw new DibkitError(ERR_UNSUPPORTED, 'check is not in this build');
  return withFiles(1, ([name], [path]) => {
    FS.writeFile(name, data);
    const st = core._dibkit_web_check(path);
    const list = text();
    ensure(st, 'check');
    return list.map((f) => ({ level: f.level, code: f.code, message: f.what, advice: f.todo, image: f.image }));
  });
}

/**
 * The icon or cursor with image `page` (1-based) replaced by `image` (a
 * file's bytes or pixels), made as icon() makes an image.
 */
export function replacePage(bytes, page, image, { png = false, bpp = 0, maxPixels } = {}) {
  const limit = maxPixelsOf({ maxPixels });
  const cursor = info(bytes).format === FMT.CUR;
  return withFiles(2, ([fileName, inName], [filePath, inPath]) => {
    FS.writeFile(fileName, bytesOf(bytes, 'bytes'));
    writeInput(inName, image, 'image');
    ensure(core._dibkit_web_icon_replace(inPath, filePath, cursor ? 1 : 0, page | 0, png ? 1 : 0,
      bpp | 0, limit), 'replacePage');
    return FS.readFile(fileName);
  });
}

/** The file without image `page` (1-based) of an icon or cursor. */
export function deletePage(bytes, page) {
  return withFiles(1, ([name], [path]) => {
    FS.writeFile(name, bytesOf(bytes, 'bytes'));
    ensure(core._dibkit_delete_page(path, page | 0, 0), 'deletePage');
    return FS.readFile(name);
  });
}

export const formats = Object.freeze({ ...FORMATS });
export const sizePresets = Object.freeze({ ...PRESETS });

/** Bytes of WebAssembly memory the module holds now (it grows, never shrinks). */
export function memoryBytes() {
  return core.HEAPU8.length;
}

/**
 * What this build holds: iconSets (icon() scales pictures to the sizes
 * asked, as `dibkit icon --sizes` does) and check (the checker).
 */
export const features = Object.freeze({
  iconSets: typeof core._dibkit_web_icon_sets_work === 'function' &&
    core._dibkit_web_icon_sets_work() === 1,
  check: typeof core._dibkit_web_check === 'function',
});
