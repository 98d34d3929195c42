// The package's face on fixtures made in code: every call's main road, its
// errors, and the limits that keep a page's memory in bounds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as dibkit from '../index.js';
import { bmp, pixels } from './support.js';

const GREY4 = [[0, 0, 0], [85, 85, 85], [170, 170, 170], [255, 255, 255]];

function status(fn, want) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof dibkit.DibkitError, `a DibkitError, not ${e}`);
    assert.equal(e.statusName, want);
    assert.equal(e.code, want);
    assert.equal(typeof e.status, 'number');
    assert.equal(dibkit.statusName(e.status), want);
    return true;
  });
}

test('info and pages describe a bitmap', () => {
  const file = bmp({ width: 3, height: 2, bpp: 8, palette: GREY4, rows: [[0, 1, 2], [3, 2, 1]] });
  const i = dibkit.info(file);
  assert.equal(i.formatName, 'bmp');
  assert.equal(i.format, dibkit.formats.bmp);
  assert.deepEqual([i.width, i.height, i.bitsPerPixel, i.pages], [3, 2, 8, 1]);
  const p = dibkit.pages(file);
  assert.equal(p.length, 1);
  assert.deepEqual([p[0].page, p[0].width, p[0].png, p[0].statusName], [1, 3, false, 'SUCCESS']);
  // ArrayBuffers and other views are bytes too.
  assert.equal(dibkit.info(file.buffer).width, 3);
  assert.equal(dibkit.info(new DataView(file.buffer)).height, 2);
});

test('load gives RGBA top row first, with the file own depth and palette', () => {
  const cases = [
    { bpp: 8, palette: GREY4, rows: [[0, 1, 2], [3, 2, 1]] },
    { bpp: 4, palette: GREY4, rows: [[0, 1, 2], [3, 2, 1]] },
    { bpp: 24, rows: [[[255, 0, 0], [0, 255, 0], [0, 0, 255]], [[1, 2, 3], [4, 5, 6], [7, 8, 9]]] },
  ];
  for (const c of cases) {
    const file = bmp({ width: 3, height: 2, ...c });
    const pic = dibkit.load(file);
    assert.equal(pic.width, 3);
    assert.equal(pic.height, 2);
    assert.equal(pic.depth, c.bpp);
    assert.ok(pic.rgba instanceof Uint8Array);
    assert.equal(pic.rgba.length, 3 * 2 * 4);
    for (let y = 0; y < 2; y++) {
      for (let x = 0; x < 3; x++) {
        const want = c.bpp <= 8 ? c.palette[c.rows[y][x]] : c.rows[y][x];
        const at = (y * 3 + x) * 4;
        assert.deepEqual([...pic.rgba.subarray(at, at + 4)], [...want, 255], `${c.bpp} bits, ${x},${y}`);
      }
    }
    if (c.bpp <= 8) assert.deepEqual(pic.palette.slice(0, 4), GREY4);
    else assert.equal(pic.palette, null);
  }
});

test('bad input gives a DibkitError carrying the status and its name', () => {
  status(() => dibkit.info(new Uint8Array([1, 2, 3])), 'ERR_FORMAT');
  status(() => dibkit.load(new Uint8Array(0)), 'ERR_READ');
  const file = bmp({ width: 2, height: 2, bpp: 8, palette: GREY4, rows: [[0, 1], [2, 3]] });
  status(() => dibkit.load(file.subarray(0, 60)), 'ERR_READ');
  status(() => dibkit.deletePage(file, 1), 'ERR_FORMAT');
  status(() => dibkit.save(file, { format: 'ico', bpp: 16 }), 'ERR_BPP');
  assert.throws(() => dibkit.save(file, { format: 'tiff' }), dibkit.DibkitError);
  assert.throws(() => dibkit.info('not bytes'), TypeError);
  const e = (() => { try { dibkit.info(new Uint8Array(4)); } catch (x) { return x; } })();
  assert.equal(e.name, 'DibkitError');
  assert.equal(e.status, -9);
  assert.match(e.message, /ERR_FORMAT, -9/);
});

test('the default pixel limit refuses a tiny file that claims a huge picture', () => {
  // 54 bytes: a header of 16000 x 16000 at 32 bits and no pixels.
  const v = new DataView(new ArrayBuffer(54));
  const b = new Uint8Array(v.buffer);
  b[0] = 0x42; b[1] = 0x4d;
  v.setUint32(2, 54, true); v.setUint32(10, 54, true); v.setUint32(14, 40, true);
  v.setInt32(18, 16000, true); v.setInt32(22, 16000, true);
  v.setUint16(26, 1, true); v.setUint16(28, 32, true);
  const before = dibkit.memoryBytes();
  status(() => dibkit.load(b), 'ERR_MEMORY');
  assert.ok(dibkit.memoryBytes() - before < 16 * 2 ** 20,
    `memory grew from ${before} to ${dibkit.memoryBytes()}`);
  assert.ok(dibkit.DEFAULT_MAX_PIXELS < 16000 * 16000);
  // A caller who wants more says so; then the load reaches the missing rows.
  status(() => dibkit.load(b, { maxPixels: 1 }), 'ERR_MEMORY');
  assert.throws(() => dibkit.load(b, { maxPixels: 0 }), RangeError);
});

test('save writes each format and the pixels come back', () => {
  const pic = pixels(5, 4, (x, y) => [x * 50, y * 60, (x + y) * 20, 255]);
  for (const [format, bpp] of [['bmp', 24], ['bmp', 32], ['os2-2', 24], ['ico', 24], ['png', 0],
    ['bmp-rle', 8], ['ico-png', 32]]) {
    const file = dibkit.save(pic, { format, bpp });
    const back = dibkit.load(file);
    assert.equal(back.width, 5, format);
    assert.equal(back.height, 4, format);
    if (format !== 'bmp-rle') assert.deepEqual([...back.rgba], [...pic.rgba], `${format} ${bpp}`);
  }
  // A file's bytes are a source as well, at their own depth by default.
  const file = bmp({ width: 3, height: 2, bpp: 8, palette: GREY4, rows: [[0, 1, 2], [3, 2, 1]] });
  const again = dibkit.save(file, { format: 'bmp' });
  assert.equal(dibkit.info(again).bitsPerPixel, 8);
  assert.deepEqual([...dibkit.load(again).rgba], [...dibkit.load(file).rgba]);
  status(() => dibkit.save({ width: 2, height: 2, rgba: new Uint8Array(3) }), 'ERR_FORMAT');
});

test('icon makes one image per source; a hot spot makes a cursor', () => {
  const red = (side) => pixels(side, side, (x, y) => [200, 0, 0, (x + y) % 3 ? 255 : 0]);
  const soft = pixels(32, 32, (x) => [0, 0, 200, x * 8]);
  const ico = dibkit.icon([red(16), soft, red(48)]);
  const p = dibkit.pages(ico);
  assert.deepEqual(p.map((x) => x.width), [16, 32, 48]);
  if (dibkit.features.iconSets) {
    // Below 256: 32-bit bitmap images, alpha kept.
    assert.deepEqual(p.map((x) => [x.png, x.bitsPerPixel]), [[false, 32], [false, 32], [false, 32]]);
  } else {
    // On/off alpha: a bitmap image with a mask; partial alpha: PNG-compressed.
    assert.deepEqual(p.map((x) => x.png), [false, true, false]);
  }
  const first = dibkit.load(ico, { page: 1 });
  assert.equal(first.rgba[3], 0);
  assert.equal(first.rgba[7], 255);
  const second = dibkit.load(ico, { page: 2 });
  assert.deepEqual([...second.rgba.subarray(4 * 5, 4 * 5 + 4)], [0, 0, 200, 40]);

  const all = dibkit.icon([red(16), red(32)], { png: true });
  assert.deepEqual(dibkit.pages(all).map((x) => x.png), [true, true]);
  const eight = dibkit.icon([red(16)], { bpp: 8 });
  assert.equal(dibkit.pages(eight)[0].bitsPerPixel, 8);
  const kinds = dibkit.icon([red(16), red(32)], { kinds: { 32: 'png' } });
  assert.deepEqual(dibkit.pages(kinds).map((x) => x.png), [false, true]);
  assert.throws(() => dibkit.icon([red(16)], { kinds: { 16: 'jpeg' } }), TypeError);

  const cur = dibkit.icon([red(32)], { hotspot: [3, 7] });
  assert.equal(dibkit.info(cur).formatName, 'cur');
  const v = new DataView(cur.buffer, cur.byteOffset);
  assert.deepEqual([v.getUint16(2, true), v.getUint16(10, true), v.getUint16(12, true)], [2, 3, 7]);

  // Sizes: from the sources of those sizes, or (with the builder) scaled.
  const fav = dibkit.icon([red(48), red(16), red(32)], { sizes: 'favicon' });
  assert.deepEqual(dibkit.pages(fav).map((x) => x.width), [16, 32, 48]);
  if (dibkit.features.iconSets) {
    const set = dibkit.icon([red(64)], { sizes: [16, 24] });
    assert.deepEqual(dibkit.pages(set).map((x) => x.width), [16, 24]);
    status(() => dibkit.icon([red(16)], { sizes: [24] }), 'ERR_SIZE');
    assert.equal(dibkit.pages(dibkit.icon([red(16)], { sizes: [24], upscale: true }))[0].width, 24);
    const depths = dibkit.icon([red(16)], { bpp: [32, 8] });
    assert.deepEqual(dibkit.pages(depths).map((x) => x.bitsPerPixel), [32, 8]);
    // A non-square picture is centred on a transparent square.
    const wide = dibkit.load(dibkit.icon([pixels(20, 10, () => [9, 9, 9, 255])], { sizes: [20] }));
    assert.equal(wide.height, 20);
    assert.equal(wide.rgba[3], 0);
    assert.equal(wide.rgba[(10 * 20 + 10) * 4 + 3], 255);
  } else {
    status(() => dibkit.icon([red(16)], { sizes: [24] }), 'ERR_UNSUPPORTED');
  }
  assert.throws(() => dibkit.icon([]), TypeError);
});

test('check lists what other programs stumble on, where the build has it', () => {
  const ico = dibkit.icon([pixels(16, 16, () => [1, 2, 3, 255])]);
  if (!dibkit.features.check) {
    status(() => dibkit.check(ico), 'ERR_UNSUPPORTED');
    return;
  }
  const findings = dibkit.check(ico);
  assert.ok(findings.every((f) => f.level === 'info'), JSON.stringify(findings));
  // An entry that claims another size than its image: an error.
  const bad = Uint8Array.from(ico);
  bad[6] = 20;
  const found = dibkit.check(bad);
  assert.ok(found.some((f) => f.level === 'error' && f.code === 'entry-size' && f.image === 1),
    JSON.stringify(found));
  for (const f of found) {
    assert.equal(typeof f.message, 'string');
    assert.equal(typeof f.advice, 'string');
  }
  status(() => dibkit.check(new Uint8Array([1, 2, 3])), 'ERR_FORMAT');
});

test('deletePage removes one image and keeps the others', () => {
  const a = pixels(16, 16, () => [255, 0, 0, 255]);
  const b = pixels(32, 32, () => [0, 255, 0, 255]);
  const ico = dibkit.icon([a, b]);
  const left = dibkit.deletePage(ico, 1);
  const p = dibkit.pages(left);
  assert.deepEqual(p.map((x) => x.width), [32]);
  assert.deepEqual([...dibkit.load(left).rgba.subarray(0, 4)], [0, 255, 0, 255]);
  status(() => dibkit.deletePage(left, 1), 'ERR_LAST_PAGE');
  status(() => dibkit.deletePage(ico, 9), 'ERR_NO_PAGE');
});

test('repeated calls leave no memory behind', () => {
  const pic = pixels(64, 64, (x, y) => [x, y, 0, 255]);
  dibkit.save(pic, { format: 'bmp' });
  const before = dibkit.memoryBytes();
  for (let i = 0; i < 50; i++) {
    const f = dibkit.save(pic, { format: 'ico' });
    dibkit.load(f);
    dibkit.pages(f);
    try { dibkit.info(new Uint8Array(10)); } catch { /* refused */ }
  }
  assert.equal(dibkit.memoryBytes(), before);
});
