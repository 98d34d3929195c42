// Type declarations of dibkit's JavaScript face (index.js).

/** Largest picture a call sets up unless it says otherwise, in pixels (2^25). */
export const DEFAULT_MAX_PIXELS: number;

/** Format names and their ids. */
export const formats: Readonly<Record<FormatName, number>>;
/** Named size sets of icon(): favicon (16, 32, 48) and windows (16 to 256). */
export const sizePresets: Readonly<Record<'favicon' | 'windows', readonly number[]>>;

export type FormatName =
  | 'bmp' | 'os2-1' | 'os2-2' | 'png' | 'bmp-rle' | 'ico' | 'cur'
  | 'raw' | 'raw-rle4' | 'raw-rle8' | 'raw-bitfields' | 'ico-png';

/** Bytes of a file: a Uint8Array, an ArrayBuffer or any typed array over one. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/** A picture as pixels: R, G, B, A bytes, top row first. */
export interface Pixels {
  width: number;
  height: number;
  rgba: Uint8Array | Uint8ClampedArray;
}

/** A status other than SUCCESS. */
export class DibkitError extends Error {
  readonly name: 'DibkitError';
  /** The status code: -9 for ERR_FORMAT, ... */
  readonly status: number;
  /** Its name: "ERR_FORMAT", ... */
  readonly statusName: string;
  /** The same name, as Node's errors carry it. */
  readonly code: string;
}

export interface Info {
  format: number;
  formatName: string;
  width: number;
  height: number;
  bitsPerPixel: number;
  sizeMem: number;
  compression: string;
  /** The page the query answered for (1-based). */
  page: number;
  /** Images in the file (1 for a bitmap). */
  pages: number;
  xResolution: number;
  yResolution: number;
  /** True for a PNG-compressed icon image. */
  png: boolean;
  /** A cursor image's hot spot [x, y]. */
  hotspot?: [number, number];
}

export interface Page {
  page: number;
  status: number;
  statusName: string;
  format: number;
  formatName: string;
  width: number;
  height: number;
  bitsPerPixel: number;
  /** True for a PNG-compressed icon image. */
  png: boolean;
  /** A cursor image's hot spot [x, y]. */
  hotspot?: [number, number];
}

export interface Picture extends Pixels {
  rgba: Uint8Array;
  /** The file's own bits per pixel. */
  depth: number;
  /** The file's palette as [red, green, blue] entries, or null above 8 bits. */
  palette: Array<[number, number, number]> | null;
  format: number;
  xResolution: number;
  yResolution: number;
}

export interface Limits {
  /** Largest picture set up, in pixels (default DEFAULT_MAX_PIXELS). */
  maxPixels?: number;
}

export function statusName(status: number): string;
export function statusText(status: number): string;
/** The codec's version, "MAJOR.MINOR.PATCH". */
export function version(): string;

export function info(bytes: Bytes, options?: { page?: number }): Info;
export function pages(bytes: Bytes): Page[];
export function load(bytes: Bytes, options?: { page?: number; pixels?: true } & Limits): Picture;
/** With pixels: false the page is decoded but no RGBA is made. */
export function load(bytes: Bytes, options: { page?: number; pixels: false } & Limits):
  Omit<Picture, 'rgba'> & { rgba: null };

export interface SaveOptions extends Limits {
  /** Default 'bmp'. */
  format?: FormatName | number;
  /** Bits per pixel; default: the source's where the format has it. */
  bpp?: number;
  /** The image of a source icon or cursor to save (1-based). */
  page?: number;
}
/** A file of the format asked, from a file's bytes or from pixels. */
export function save(image: Bytes | Pixels, options?: SaveOptions): Uint8Array;

export interface IconOptions extends Limits {
  /**
   * Sizes to make (pixels a side, 1 to 256, each once), or a preset name:
   * each is scaled from the smallest source at least as large.
   */
  sizes?: number[] | 'favicon' | 'windows' | string;
  /** A size larger than every source is scaled up from the largest. */
  upscale?: boolean;
  /** Every image PNG-compressed. */
  png?: boolean;
  /** The images' depth, or each size at each depth listed. */
  bpp?: number | number[];
  /** The kind of the images of a size: {16: 'bitmap', 256: 'png'}. */
  kinds?: Record<number, 'png' | 'bitmap' | 'auto'>;
  /** A cursor's hot spot [x, y] (for its largest image); makes a cursor. */
  hotspot?: [number, number];
  /** A cursor (.cur) instead of an icon. */
  cursor?: boolean;
}
/** An icon or cursor of the pictures given, as `dibkit icon` makes it. */
export function icon(images: Array<Bytes | Pixels>, options?: IconOptions): Uint8Array;

/** What this build holds (both true in every build of the module). */
export const features: Readonly<{
  /** icon() scales pictures to the sizes asked. */
  iconSets: boolean;
  /** check() is there. */
  check: boolean;
}>;

/**
 * The icon or cursor with image `page` (1-based) replaced by `image`: a
 * bitmap image (24 bits unless `bpp` says, its mask from on/off alpha), or a
 * 32-bit PNG-compressed one for soft alpha, a side above 255 or `png` (not in
 * a cursor).
 */
export function replacePage(bytes: Bytes, page: number, image: Bytes | Pixels,
  options?: { png?: boolean; bpp?: number } & Limits): Uint8Array;

export interface Finding {
  level: 'error' | 'warning' | 'info';
  code: string;
  message: string;
  advice: string;
  /** The icon image it is about (from 1), 0 for the file. */
  image: number;
}
/** What makes other programs draw the file wrong or refuse it. */
export function check(bytes: Bytes): Finding[];

/** The file without image `page` (1-based) of an icon or cursor. */
export function deletePage(bytes: Bytes, page: number): Uint8Array;

/** Bytes of WebAssembly memory the module holds now (it grows, never shrinks). */
export function memoryBytes(): number;
