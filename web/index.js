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
const FMT = { PNG: 75, ICO: 91, CUR: 92, ICO_PNG: 321 };
const ERR_UNSUPPORTED = -16;
const ERR_FORMAT = -9;
const ERR_SIZE = -11;
const ERR_NO_PAGE = -310;
// Values of dibkit_c.h.
const PAGE_REPLACE = 2;
const SAVE_AS_CONVERT = 2;
const ICON_KIND_PNG = 1;
const ICON_KIND_BITMAP = 2;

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

// The C interface takes the pixel limit as a 64-bit count.
function limitOf(limit) {
  return BigInt(Math.floor(limit));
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

function isPixels(image) {
  return image != null && !(image instanceof Uint8Array) && !ArrayBuffer.isView(image) &&
    !(image instanceof ArrayBuffer) && image.rgba !== undefined;
}

// The RGBA bytes of pixels given as a picture, checked against its size.
function pixelsOf(image, what) {
  const { width, height } = image;
  const rgba = bytesOf(image.rgba, `${what}.rgba`);
  if (!(width > 0 && height > 0) || rgba.length !== width * height * 4) {
    throw new DibkitError(ERR_FORMAT, `${what}: rgba must hold width x height x 4 bytes`);
  }
  return rgba;
}

// Bytes copied into the module's memory for the duration of fn(pointer).
function inMemory(bytes, fn) {
  const p = core._malloc(Math.max(1, bytes.length));
  try {
    core.HEAPU8.set(bytes, p);
    return fn(p);
  } finally {
    core._free(p);
  }
}

// A buffer the C interface allocated (*data, *size): copied out and released.
function takeBuffer(fn) {
  const slots = core._malloc(8);
  try {
    core.HEAPU32[slots >> 2] = 0;
    core.HEAPU32[(slots >> 2) + 1] = 0;
    const st = fn(slots, slots + 4);
    const data = core.HEAPU32[slots >> 2];
    const size = core.HEAPU32[(slots >> 2) + 1];
    try {
      return [st, st === 1 ? core.HEAPU8.slice(data, data + size) : null];
    } finally {
      core._dibkit_free(data);
    }
  } finally {
    core._free(slots);
  }
}

// Load options of the C interface for fn(options): the page, the pixel
// limit, and PNG files through the host's PNG codec at `pngBits` (0: the
// stream's own depth).
function withLoadOptions({ page, limit, pngBits }, fn) {
  const options = core._dibkit_load_options_new();
  if (options === 0) throw new DibkitError(-1, 'load options');
  try {
    ensure(core._dibkit_load_options_set_page(options, page | 0), 'load options');
    ensure(core._dibkit_load_options_set_max_pixels(options, limitOf(limit)), 'load options');
    ensure(core._dibkit_load_options_set_png(options, 1, pngBits), 'load options');
    return fn(options);
  } finally {
    core._dibkit_load_options_free(options);
  }
}

// fn(image) with the picture of a source as an image handle of the C
// interface, released afterwards. A source is a file's bytes (page `page`;
// a PNG has one) or pixels, which are read as the command reads a PNG
// file: written as one and read back. `what` names the source in the
// errors of its pixels, `loading` the call in the errors of its load.
function withImage(source, what, loading, { page = 1, limit, pngBits }, fn) {
  let image = 0;
  if (isPixels(source)) {
    const rgba = pixelsOf(source, what);
    const [st, png] = inMemory(rgba, (p) => {
      const [ms, made] = madeImage((slot) => core._dibkit_image_new_rgba(p, source.width,
        source.height, 0, slot));
      if (ms !== 1) return [ms, null];
      const options = core._dibkit_save_options_new();
      try {
        core._dibkit_save_options_set_format(options, FMT.PNG);
        return takeBuffer((data, size) => core._dibkit_save_memory(made, options, data, size));
      } finally {
        core._dibkit_save_options_free(options);
        core._dibkit_image_free(made);
      }
    });
    ensure(st, what);
    const [ls, loaded] = withLoadOptions({ page: 1, limit, pngBits }, (options) =>
      inMemory(png, (p) => madeImage((slot) => core._dibkit_load_memory(p, png.length, options, slot))));
    ensure(ls, loading);
    image = loaded;
  } else {
    const data = bytesOf(source, what);
    const [st, loaded] = asFile(data, what, (path) =>
      withLoadOptions({ page: isPngBytes(data) ? 1 : page, limit, pngBits }, (options) =>
        madeImage((slot) => core._dibkit_load(path, options, slot))));
    ensure(st, loading);
    image = loaded;
  }
  try {
    return fn(image);
  } finally {
    core._dibkit_image_free(image);
  }
}

// [status, image] of a call that makes an image; the image is released
// here when the status is not SUCCESS.
function madeImage(fn) {
  const [st, image] = made(fn);
  if (st !== 1) {
    core._dibkit_image_free(image);
    return [st, 0];
  }
  return [st, image];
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
  // A PNG file through the host's own PNG codec, at the stream's depth.
  const [st, loaded] = asFile(data, 'bytes', (path) =>
    withLoadOptions({ page: isPngBytes(data) ? 1 : page, limit, pngBits: 0 }, (options) =>
      madeImage((slot) => core._dibkit_load(path, options, slot))));
  ensure(st, 'load');
  try {
    return pictureOf(loaded, pixels);
  } finally {
    core._dibkit_image_free(loaded);
  }
}

function pictureOf(image, pixels) {
  const depth = core._dibkit_image_bits_per_pixel(image);
  const colours = depth <= 8 ? core._dibkit_image_colors_used(image) : 0;
  let palette = null;
  if (colours > 0) {
    const q = core._malloc(colours * 4);
    try {
      ensure(core._dibkit_image_get_palette(image, q, colours * 4), 'load');
      palette = [];
      for (let i = 0; i < colours && i < 256; i++) {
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
}

// Save options of the C interface for fn(options).
function withSaveOptions(fn) {
  const options = core._dibkit_save_options_new();
  if (options === 0) throw new DibkitError(-1, 'save options');
  try {
    return fn(options);
  } finally {
    core._dibkit_save_options_free(options);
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
  return withImage(image, 'image', 'save', { page, limit, pngBits: 0 }, (source) => {
    // An icon or cursor image shows transparency through its AND mask: a
    // source with alpha and no mask of its own gets one from it, as the
    // command gives it.
    if ((id === FMT.ICO || id === FMT.CUR) && core._dibkit_image_has_mask(source) === 0) {
      ensure(core._dibkit_image_set_mask_from_alpha(source), 'save');
    }
    const [st, bytes] = withSaveOptions((options) => {
      ensure(core._dibkit_save_options_set_format(options, id), 'save');
      ensure(core._dibkit_save_options_set_bits_per_pixel(options, bpp > 0 ? bpp | 0 : 0), 'save');
      ensure(core._dibkit_save_options_set_flags(options, SAVE_AS_CONVERT), 'save');
      return takeBuffer((data, size) => core._dibkit_save_memory(source, options, data, size));
    });
    ensure(st, 'save');
    return bytes;
  });
}

/**
 * An icon (or with `cursor: true` or `hotspot` a cursor) of pictures, as
 * `dibkit icon` makes it with the host's icon-set builder. Each source is a
 * file (bytes; its first image) or pixels ({width, height, rgba}). `sizes`
 * (a list, 'favicon' or 'windows') makes those sizes from the sources;
 * `png` makes every image PNG-compressed; `bpp` (a depth or a list) sets
 * the images' depths; `kinds` ({16: 'bitmap', 256: 'png'}) sets the kind of
 * the images of a size; `hotspot` [x, y] is a cursor's hot spot (for its
 * largest image).
 */
export function icon(images, { sizes, png = false, bpp, kinds, hotspot, cursor, upscale = false,
  maxPixels } = {}) {
  if (!Array.isArray(images) || images.length === 0) {
    throw new TypeError('icon() takes a non-empty array of images');
  }
  const limit = maxPixelsOf({ maxPixels });
  const isCursor = cursor ?? hotspot !== undefined;
  const sizeList = sizes === undefined ? [] : sizesOf(sizes);
  const depths = bpp === undefined || bpp === 0 ? [] : Array.isArray(bpp) ? bpp : [bpp];
  const pairs = kindPairs(kinds);
  const pictures = [];
  try {
    images.forEach((im, i) => pictures.push(pictureHandle(im, `image ${i + 1}`, limit)));
    return withIconOptions((options) => {
      ensure(core._dibkit_icon_options_set_cursor(options, isCursor ? 1 : 0), 'icon');
      for (const s of sizeList) {
        // The sides an icon image may have; the builder says which of
        // them no picture is large enough for, or a cursor cannot have.
        if (!(s >= 1 && s <= 256)) throw new DibkitError(ERR_SIZE, `icon: a size of ${s} is outside 1 to 256`);
      }
      inMemory(int32Bytes(sizeList), (p) =>
        ensure(core._dibkit_icon_options_set_sizes(options, p, sizeList.length), 'icon: sizes'));
      inMemory(int32Bytes(depths.map((d) => d | 0)), (p) =>
        ensure(core._dibkit_icon_options_set_depths(options, p, depths.length), 'icon'));
      ensure(core._dibkit_icon_options_set_upscale(options, upscale ? 1 : 0), 'icon');
      ensure(core._dibkit_icon_options_set_png(options, png ? 1 : 0), 'icon');
      if (hotspot) {
        // A coordinate the directory cannot hold lies outside every image:
        // the builder says so (after its other checks) of the largest one.
        const field = (v) => (v < 0 || v > 65535 ? 65535 : v);
        ensure(core._dibkit_icon_options_set_hotspot(options, field(hotspot[0] | 0),
          field(hotspot[1] | 0)), 'icon');
      }
      for (const [side, kind] of pairs) {
        // No image of the set has a side outside these.
        if (side >= 1 && side <= 256) ensure(core._dibkit_icon_options_set_kind(options, side, kind), 'icon');
      }
      ensure(core._dibkit_icon_options_set_max_pixels(options, limitOf(limit)), 'icon');
      return buildIcon(pictures, options);
    });
  } finally {
    for (const p of pictures) core._dibkit_image_free(p);
  }
}

// A picture of an icon set as an image handle: pixels as they are, a file's
// first image as the command reads its inputs (a PNG as RGBA whatever its
// own kind).
function pictureHandle(im, what, limit) {
  if (isPixels(im)) {
    const rgba = pixelsOf(im, what);
    const [st, image] = inMemory(rgba, (p) =>
      madeImage((slot) => core._dibkit_image_new_rgba(p, im.width, im.height, 0, slot)));
    ensure(st, what);
    return image;
  }
  const data = bytesOf(im, what);
  const [st, image] = asFile(data, what, (path) =>
    withLoadOptions({ page: 1, limit, pngBits: 32 }, (options) =>
      madeImage((slot) => core._dibkit_load(path, options, slot))));
  ensure(st, what);
  if (core._dibkit_image_width(image) === 0 || core._dibkit_image_height(image) === 0) {
    core._dibkit_image_free(image);
    throw new DibkitError(ERR_SIZE, what);
  }
  return image;
}

function withIconOptions(fn) {
  const options = core._dibkit_icon_options_new();
  if (options === 0) throw new DibkitError(-1, 'icon options');
  try {
    return fn(options);
  } finally {
    core._dibkit_icon_options_free(options);
  }
}

function int32Bytes(list) {
  return new Uint8Array(Int32Array.from(list).buffer);
}

// The set built into memory, or a DibkitError that says what the builder
// refused.
function buildIcon(pictures, options) {
  const report = core._dibkit_icon_report_new();
  if (report === 0) throw new DibkitError(-1, 'icon');
  try {
    const list = core._malloc(Math.max(1, pictures.length) * 4);
    let st;
    let bytes;
    try {
      core.HEAPU32.set(pictures, list >> 2);
      [st, bytes] = takeBuffer((data, size) =>
        core._dibkit_icon_build_memory_ex(list, pictures.length, options, data, size, report));
    } finally {
      core._free(list);
    }
    if (st !== 1) {
      let what = 'icon';
      const size = core._dibkit_icon_report_size(report);
      const image = core._dibkit_icon_report_image(report);
      if (core._dibkit_icon_report_hotspot_outside(report)) {
        what = 'icon: the hot spot lies outside the largest image';
      } else if (size > 0) {
        what = `icon: no source is ${size} pixels or larger (upscale: true scales up)`;
      } else if (image > 0) {
        what = `icon: image ${image}`;
      }
      throw new DibkitError(st, what);
    }
    return bytes;
  } finally {
    core._dibkit_icon_report_free(report);
  }
}

// [side, kind] pairs of the C interface's icon kinds.
function kindPairs(kinds) {
  const pairs = [];
  for (const [side, kind] of Object.entries(kinds ?? {})) {
    if (kind !== 'png' && kind !== 'bitmap' && kind !== 'auto') {
      throw new TypeError(`kinds: "${kind}" is none of png, bitmap, auto`);
    }
    if (kind !== 'auto') pairs.push([Number(side) | 0, kind === 'png' ? ICON_KIND_PNG : ICON_KIND_BITMAP]);
  }
  return pairs;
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

/**
 * What makes other programs refuse the file or draw it wrong: one finding
 * each, {level: 'error' | 'warning' | 'info', code, message, advice, image}
 * (image: the icon image it is about, 0 for the file). None for a sound file.
 */
export function check(bytes) {
  return asFile(bytes, 'bytes', (path) => {
    const [st, findings] = made((slot) => core._dibkit_check(path, slot));
    try {
      ensure(st, 'check');
      const list = [];
      const count = core._dibkit_findings_count(findings);
      for (let i = 0; i < count; i++) {
        list.push({
          level: core.UTF8ToString(core._dibkit_finding_level(findings, i)),
          code: core.UTF8ToString(core._dibkit_finding_code(findings, i)),
          message: core.UTF8ToString(core._dibkit_finding_what(findings, i)),
          advice: core.UTF8ToString(core._dibkit_finding_todo(findings, i)),
          image: core._dibkit_finding_image(findings, i),
        });
      }
      return list;
    } finally {
      core._dibkit_findings_free(findings);
    }
  });
}

// How a picture's alpha is used: none (the export takes no alpha), on-off
// (every alpha 0 or 255, a fully transparent picture included) or partial.
function alphaOf(image) {
  if (core._dibkit_image_has_alpha(image) === 0) return 'none';
  const width = core._dibkit_image_width(image);
  const height = core._dibkit_image_height(image);
  for (let y = 0; y < height; y++) {
    const row = core._dibkit_image_row(image, y);
    if (row === 0) continue;
    for (let x = 0; x < width; x++) {
      const a = core.HEAPU8[row + x * 4 + 3];
      if (a !== 0 && a !== 255) return 'partial';
    }
  }
  return 'on-off';
}

/**
 * The icon or cursor with image `page` (1-based) replaced by `image` (a
 * file's bytes or pixels), made as icon() made an image of each source
 * before the icon-set builder: a 24-bit bitmap image with its mask for
 * on-off alpha, a 32-bit PNG-compressed image for partial alpha, a side
 * above 255 or `png` (a cursor holds bitmap images only).
 */
export function replacePage(bytes, page, image, { png = false, bpp = 0, maxPixels } = {}) {
  const limit = maxPixelsOf({ maxPixels });
  const cursor = info(bytes).format === FMT.CUR;
  return withFiles(1, ([fileName], [filePath]) => {
    FS.writeFile(fileName, bytesOf(bytes, 'bytes'));
    if (isPixels(image)) pixelsOf(image, 'image');
    if ((page | 0) < 1) throw new DibkitError(ERR_NO_PAGE, 'replacePage');
    return withImage(image, 'image', 'replacePage', { page: 1, limit, pngBits: 32 }, (source) => {
      const alpha = alphaOf(source);
      if (alpha !== 'none') ensure(core._dibkit_image_set_mask_from_alpha(source), 'replacePage');
      const bigSide = core._dibkit_image_width(source) > 255 || core._dibkit_image_height(source) > 255;
      const wants32 = bpp > 0 ? bpp === 32 : alpha === 'partial';
      const asPng = !cursor && (png || bigSide || wants32);
      const format = cursor ? FMT.CUR : asPng ? FMT.ICO_PNG : FMT.ICO;
      const bits = bpp > 0 ? bpp | 0 : asPng ? 32 : 24;
      withSaveOptions((options) => {
        ensure(core._dibkit_save_options_set_format(options, format), 'replacePage');
        ensure(core._dibkit_save_options_set_bits_per_pixel(options, bits), 'replacePage');
        ensure(core._dibkit_save_options_set_page(options, PAGE_REPLACE, page | 0), 'replacePage');
        ensure(core._dibkit_save(source, filePath, options), 'replacePage');
      });
      return FS.readFile(fileName);
    });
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
 * asked, as `dibkit icon --sizes` does) and check (the checker). Both are
 * the C interface's, which every build of the module carries.
 */
export const features = Object.freeze({ iconSets: true, check: true });
