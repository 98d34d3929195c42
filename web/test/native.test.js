// Byte for byte with the native build: for every bundled sample, the
// module's save and icon outputs are the files the native `dibkit convert`
// and `dibkit icon` write for the same inputs and options. Runs where the
// repository's samples and a native build are found (test/support.js),
// and says so where they are not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as dibkit from '../index.js';
import { native } from './support.js';

const found = native();
const skip = found ? false : 'no samples and native dibkit command beside the package ' +
  '(DIBKIT_SAMPLES, DIBKIT_NATIVE)';

function nativeRun(args) {
  try {
    execFileSync(found.command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    return null;
  } catch (e) {
    return e.stderr.toString();
  }
}

const SAVES = [
  ['bmp', 0], ['bmp', 1], ['bmp', 4], ['bmp', 8], ['bmp', 16], ['bmp', 24], ['bmp', 32],
  ['bmp-rle', 4], ['bmp-rle', 8], ['os2-1', 24], ['os2-2', 8], ['ico', 4], ['ico', 24],
  ['cur', 8], ['ico-png', 32], ['png', 0],
];

test('save equals dibkit convert for every sample, format and depth', { skip }, () => {
  const work = mkdtempSync(join(tmpdir(), 'dibkit-web-'));
  try {
    let compared = 0;
    const files = readdirSync(found.samples).filter((f) => /\.(bmp|rle|ico|cur|png)$/.test(f));
    assert.ok(files.length > 5);
    for (const f of files) {
      const input = readFileSync(join(found.samples, f));
      for (const [format, bpp] of SAVES) {
        const out = join(work, `${f}.${format}.${bpp}`);
        const args = ['convert', join(found.samples, f), out, '--format', format];
        if (bpp) args.push('--bpp', String(bpp));
        const refused = nativeRun(args);
        let mine = null;
        let error = null;
        try { mine = dibkit.save(input, { format, bpp }); } catch (e) { error = e; }
        if (refused !== null) {
          assert.ok(error instanceof dibkit.DibkitError,
            `${f} as ${format}/${bpp}: native refused (${refused.trim()}), the module did not`);
          assert.ok(refused.includes(error.statusName), `${f} as ${format}/${bpp}: ${refused} vs ${error.message}`);
          continue;
        }
        assert.equal(error, null, `${f} as ${format}/${bpp}: ${error?.message}`);
        assert.ok(Buffer.from(mine).equals(readFileSync(out)), `${f} as ${format}/${bpp} differs`);
        compared++;
      }
    }
    assert.ok(compared > 50, `only ${compared} outputs compared`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

// The native command builds icons with the host's icon-set builder when it
// takes --sizes; the module does when its build has the builder. Only the
// same road gives the same bytes.
function nativeScales() {
  return execFileSync(found.command, ['icon', '--help']).toString().includes('--sizes');
}

test('icon equals dibkit icon for the sample pictures', { skip }, (t) => {
  if (nativeScales() !== dibkit.features.iconSets) {
    t.skip(`the native command ${nativeScales() ? 'scales' : 'does not scale'} icon sets and the ` +
      'module does the other: their icons are not meant to agree');
    return;
  }
  const work = mkdtempSync(join(tmpdir(), 'dibkit-web-'));
  try {
    const s = (n) => join(found.samples, n);
    const cases = [
      { inputs: ['icon16.png', 'icon32.png', 'icon48.png', 'icon256.png'], args: [], opts: {} },
      { inputs: ['icon16.png', 'icon32.png'], args: ['--png'], opts: { png: true } },
      { inputs: ['icon32.png', 'icon48.png'], args: ['--bpp', '8'], opts: { bpp: 8 } },
      { inputs: ['rgb24.bmp', 'pal8_topdown.bmp'], args: [], opts: {} },
      { inputs: ['icon32.png'], args: ['--hotspot', '5,9'], opts: { hotspot: [5, 9] }, cur: true },
    ];
    if (dibkit.features.iconSets) {
      cases.push(
        { inputs: ['icon256.png'], args: [], opts: {} },
        { inputs: ['icon256.png'], args: ['--sizes', 'favicon'], opts: { sizes: 'favicon' } },
        { inputs: ['icon48.png', 'icon256.png'], args: ['--sizes', '16,24,64'], opts: { sizes: [16, 24, 64] } },
        { inputs: ['icon32.png'], args: ['--sizes', '48', '--upscale'], opts: { sizes: [48], upscale: true } },
        { inputs: ['icon48.png'], args: ['--bpp', '32,8,4'], opts: { bpp: [32, 8, 4] } },
        { inputs: ['icon48.png'], args: ['--sizes', '16,32', '--hotspot', '10,20'],
          opts: { sizes: [16, 32], hotspot: [10, 20] }, cur: true },
      );
    }
    for (const c of cases) {
      const out = join(work, c.cur ? 'x.cur' : 'x.ico');
      const refused = nativeRun(['icon', out, ...c.inputs.map(s), ...c.args]);
      assert.equal(refused, null, refused);
      const mine = dibkit.icon(c.inputs.map((n) => readFileSync(s(n))), c.opts);
      assert.ok(Buffer.from(mine).equals(readFileSync(out)), `${c.inputs} ${c.args} differs`);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('deletePage equals dibkit delete-page', { skip }, () => {
  const work = mkdtempSync(join(tmpdir(), 'dibkit-web-'));
  try {
    for (const f of ['icon.ico', 'icon_png.ico']) {
      const input = readFileSync(join(found.samples, f));
      const out = join(work, f);
      execFileSync('cp', [join(found.samples, f), out]);
      assert.equal(nativeRun(['delete-page', out, '1']), null);
      assert.ok(Buffer.from(dibkit.deletePage(input, 1)).equals(readFileSync(out)), f);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('check finds what dibkit check finds', { skip }, (t) => {
  if (!dibkit.features.check) {
    t.skip('this build has no checker');
    return;
  }
  if (!/\bcheck\b/.test(execFileSync(found.command, ['--help']).toString())) {
    t.skip('the native command has no check');
    return;
  }
  const files = readdirSync(found.samples).filter((f) => /\.(bmp|rle|ico|cur)$/.test(f));
  for (const f of files) {
    const path = join(found.samples, f);
    let out;
    try {
      out = execFileSync(found.command, ['check', '--json', path]).toString();
    } catch (e) {
      out = e.stdout.toString();  // exit 1: findings of error or warning level
    }
    const want = out.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l))
      .filter((j) => j.code !== undefined).map((j) => `${j.level} ${j.code}`);
    const have = dibkit.check(readFileSync(path)).map((x) => `${x.level} ${x.code}`);
    assert.deepEqual(have, want, f);
  }
});

test('replacePage equals dibkit convert --replace', { skip }, () => {
  const work = mkdtempSync(join(tmpdir(), 'dibkit-web-'));
  try {
    const cases = [
      { file: 'icon.ico', page: 1, source: 'icon16.png', opts: { bpp: 24 }, args: ['--format', 'ico', '--bpp', '24'] },
      { file: 'icon.ico', page: 2, source: 'icon32.png', opts: { png: true }, args: ['--format', 'ico-png', '--bpp', '32'] },
      { file: 'icon_png.ico', page: 1, source: 'rgb24.bmp', opts: {}, args: ['--format', 'ico', '--bpp', '24'] },
      { file: 'icon_png.ico', page: 2, source: 'icon256.png', opts: {}, args: ['--format', 'ico-png', '--bpp', '32'] },
      { file: 'pointer.cur', page: 1, source: 'icon16.png', opts: { bpp: 8 }, args: ['--format', 'cur', '--bpp', '8'] },
    ];
    for (const c of cases) {
      const out = join(work, c.file);
      execFileSync('cp', [join(found.samples, c.file), out]);
      const refused = nativeRun(['convert', join(found.samples, c.source), out, ...c.args,
        '--replace', '--to-page', String(c.page)]);
      assert.equal(refused, null, refused);
      const mine = dibkit.replacePage(readFileSync(join(found.samples, c.file)), c.page,
        readFileSync(join(found.samples, c.source)), c.opts);
      assert.ok(Buffer.from(mine).equals(readFileSync(out)), `${c.file} page ${c.page} by ${c.source} differs`);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
