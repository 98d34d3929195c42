// Fixtures made in code for the package's tests, and where the optional
// native comparison finds the repository's samples and command.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

// A bottom-up BMP with a 40-byte header: `rows` top row first, each an
// array of pixel values (palette indices up to 8 bits, [r, g, b] at 24).
export function bmp({ width, height, bpp, palette = [], rows, xppm = 0 }) {
  const stride = Math.ceil((width * bpp) / 32) * 4;
  const paletteBytes = palette.length * 4;
  const offset = 14 + 40 + paletteBytes;
  const size = offset + stride * height;
  const b = new Uint8Array(size);
  const v = new DataView(b.buffer);
  b[0] = 0x42; b[1] = 0x4d;
  v.setUint32(2, size, true);
  v.setUint32(10, offset, true);
  v.setUint32(14, 40, true);
  v.setInt32(18, width, true);
  v.setInt32(22, height, true);
  v.setUint16(26, 1, true);
  v.setUint16(28, bpp, true);
  v.setUint32(34, stride * height, true);
  v.setInt32(38, xppm, true);
  v.setInt32(42, xppm, true);
  v.setUint32(46, palette.length, true);
  palette.forEach(([r, g, bl], i) => {
    b[54 + i * 4] = bl; b[55 + i * 4] = g; b[56 + i * 4] = r;
  });
  for (let y = 0; y < height; y++) {
    const at = offset + (height - 1 - y) * stride;
    for (let x = 0; x < width; x++) {
      const p = rows[y][x];
      if (bpp === 24) {
        b[at + 3 * x] = p[2]; b[at + 3 * x + 1] = p[1]; b[at + 3 * x + 2] = p[0];
      } else if (bpp === 8) {
        b[at + x] = p;
      } else if (bpp === 4) {
        b[at + (x >> 1)] |= (p & 15) << ((x & 1) ? 0 : 4);
      } else if (bpp === 1) {
        b[at + (x >> 3)] |= (p & 1) << (7 - (x & 7));
      }
    }
  }
  return b;
}

// A picture as pixels: every pixel from fn(x, y) -> [r, g, b, a].
export function pixels(width, height, fn) {
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rgba.set(fn(x, y), (y * width + x) * 4);
  }
  return { width, height, rgba };
}

// The repository's samples and native command, when the tests run beside
// them: DIBKIT_SAMPLES and DIBKIT_NATIVE, else found from the source tree
// this file lies in. Null when there are none (an installed package).
export function native() {
  const here = dirname(fileURLToPath(import.meta.url));
  const root = join(here, '..', '..');
  const samples = process.env.DIBKIT_SAMPLES ?? join(root, 'samples');
  const command = process.env.DIBKIT_NATIVE ?? join(root, 'build', 'main', 'bin', 'dibkit');
  if (!existsSync(join(samples, 'rgb24.bmp')) || !existsSync(command)) return null;
  return { samples, command };
}
