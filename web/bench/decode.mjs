// Time to decode a 4096 x 4096 24-bit BMP: the module's load() under Node,
// with its RGBA export and the copy out of WebAssembly memory and without
// them (pixels: false, what `dibkit load` does), beside the native
// `dibkit load` of the same file (a process each run, so its start is
// counted). Medians of RUNS runs; the file is written to a temporary folder.
//
//   node web/bench/decode.mjs [path/to/native/dibkit] [RUNS]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import * as dibkit from '../index.js';

const SIDE = 4096;
const native = process.argv[2];
const runs = Number(process.argv[3] ?? 7);

function bmp24(side) {
  const stride = side * 3;
  const offset = 54;
  const b = new Uint8Array(offset + stride * side);
  const v = new DataView(b.buffer);
  b[0] = 0x42; b[1] = 0x4d;
  v.setUint32(2, b.length, true); v.setUint32(10, offset, true); v.setUint32(14, 40, true);
  v.setInt32(18, side, true); v.setInt32(22, side, true); v.setUint16(26, 1, true);
  v.setUint16(28, 24, true); v.setUint32(34, stride * side, true);
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const at = offset + y * stride + x * 3;
      b[at] = x & 255; b[at + 1] = y & 255; b[at + 2] = (x ^ y) & 255;
    }
  }
  return b;
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const dir = mkdtempSync(join(tmpdir(), 'dibkit-bench-'));
try {
  const file = join(dir, 'big.bmp');
  writeFileSync(file, bmp24(SIDE));
  const bytes = readFileSync(file);
  dibkit.load(bytes, { maxPixels: SIDE * SIDE });  // warm: memory grown, code compiled
  const wasm = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    const p = dibkit.load(bytes, { maxPixels: SIDE * SIDE });
    wasm.push(performance.now() - t);
    if (p.width !== SIDE) throw new Error('wrong width');
  }
  console.log(`wasm load() in Node ${process.version}: median ${median(wasm).toFixed(1)} ms ` +
    `(${wasm.map((t) => t.toFixed(0)).join(' ')})`);
  const decode = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    dibkit.load(bytes, { maxPixels: SIDE * SIDE, pixels: false });
    decode.push(performance.now() - t);
  }
  console.log(`wasm load(, {pixels: false}) (decode only): median ${median(decode).toFixed(1)} ms ` +
    `(${decode.map((t) => t.toFixed(0)).join(' ')})`);
  if (native) {
    const nat = [];
    for (let i = 0; i < runs; i++) {
      const t = performance.now();
      execFileSync(native, ['load', file], { stdio: 'ignore' });
      nat.push(performance.now() - t);
    }
    console.log(`native dibkit load: median ${median(nat).toFixed(1)} ms ` +
      `(${nat.map((t) => t.toFixed(0)).join(' ')}); decode-only ratio ` +
      `${(median(decode) / median(nat)).toFixed(2)}, load() ratio ${(median(wasm) / median(nat)).toFixed(2)}`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
