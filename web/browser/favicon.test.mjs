// The favicon maker page in headless Chromium: the page loads, PNGs are
// given to its file input, the icon it offers for download has the sizes
// asked and the bytes of the native `dibkit icon` for the same inputs, an
// opened icon can lose a page; a screenshot is kept for a person to look at.
//
//   node web/browser/favicon.test.mjs --browser PATH --puppeteer DIR
//        --samples DIR --out DIR [--native DIBKIT]
//
// DIR of --puppeteer holds node_modules/puppeteer-core. The page is served
// from web/ on a loopback port of this process. Prints "N passed, N failed".
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { extname, join, normalize, dirname, resolve } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
for (const k of ['browser', 'puppeteer', 'samples', 'out']) {
  if (!args[k]) { console.error(`favicon.test.mjs: --${k} is missing`); process.exit(2); }
  if (k !== 'browser') args[k] = resolve(args[k]);
}
// Without a native build the byte comparison is left out, and said so.
const nativeCommand = args.native && existsSync(args.native) ? resolve(args.native) : null;
const webRoot = join(dirname(fileURLToPath(import.meta.url)), '..');
const puppeteer = createRequire(join(args.puppeteer, 'package.json'))('puppeteer-core');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.css': 'text/css', '.wasm': 'application/wasm', '.png': 'image/png' };

function serve() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    const file = join(webRoot, path);
    if (!file.startsWith(webRoot) || !existsSync(file)) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Widths and heights of an icon's directory entries (0 stands for 256).
function entries(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const n = v.getUint16(4, true);
  return Array.from({ length: n }, (_, i) => [bytes[6 + 16 * i] || 256, bytes[7 + 16 * i] || 256]);
}

let passed = 0;
let failed = 0;
async function step(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).split('\n').join('\n  ')}`);
  }
}
function assert(cond, text) { if (!cond) throw new Error(text); }

const server = await serve();
const origin = `http://127.0.0.1:${server.address().port}`;
const downloads = mkdtempSync(join(tmpdir(), 'dibkit-downloads-'));
const work = mkdtempSync(join(tmpdir(), 'dibkit-browser-'));
mkdirSync(args.out, { recursive: true });
const messages = [];
let browser;
try {
  browser = await puppeteer.launch({
    executablePath: args.browser,
    headless: true,
    // As root Chromium runs only without its sandbox.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  const page = await browser.newPage();
  page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => messages.push(`page error: ${e.message}`));
  await page.setViewport({ width: 1100, height: 900 });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

  await step('the page loads its module', async () => {
    await page.goto(`${origin}/page/index.html`, { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
  });

  const inputs = ['icon16.png', 'icon32.png', 'icon48.png'].map((n) => join(args.samples, n));
  let offered = null;
  let scaledSet = null;
  await step('PNGs given to the page make an icon of the sizes asked', async () => {
    const input = await page.$('#sources');
    await input.uploadFile(...inputs);
    await page.waitForFunction(() => document.querySelectorAll('#source-list li').length === 3 &&
      !document.getElementById('build').disabled, { timeout: 10000 });
    await page.select('#preset', 'favicon');
    await page.click('#build');
    await page.waitForSelector('#download[href^="blob:"]', { timeout: 10000 });
    await page.click('#download');
    const deadline = Date.now() + 15000;
    let file;
    while (Date.now() < deadline) {
      file = readdirSync(downloads).find((f) => f.endsWith('.ico'));
      if (file) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert(file, 'no .ico was downloaded');
    offered = readFileSync(join(downloads, file));
    assert(JSON.stringify(entries(offered)) === JSON.stringify([[16, 16], [32, 32], [48, 48]]),
      `sizes ${JSON.stringify(entries(offered))}`);
  });

  const icoPath = join(work, 'made.ico');
  // The same bytes only where both build icons the same way: with the
  // host's icon-set builder (the command then takes --sizes) or both without.
  const nativeScales = nativeCommand !== null &&
    execFileSync(nativeCommand, ['icon', '--help']).toString().includes('--sizes');
  const pageScales = await page.evaluate(async () => (await import('/index.js')).features.iconSets);
  if (nativeCommand && nativeScales !== pageScales) {
    console.log('# skipped: the byte comparisons with the native dibkit icon (the native command ' +
      `${nativeScales ? 'scales' : 'does not scale'} icon sets, the module does the other)`);
  } else if (nativeCommand) {
    await step('the download has the bytes of the native dibkit icon', async () => {
      assert(offered, 'nothing was offered');
      execFileSync(nativeCommand, ['icon', icoPath, ...inputs], { stdio: 'ignore' });
      const want = readFileSync(icoPath);
      assert(Buffer.compare(want, offered) === 0,
        `${offered.length} bytes offered, native ${want.length}; first difference at ` +
        `${[...want].findIndex((b, i) => b !== offered[i])}`);
    });
  } else {
    console.log('# skipped: the byte comparison with the native dibkit icon (no --native build)');
  }
  if (offered) writeFileSync(icoPath, offered);

  await step('every page is drawn on light and dark, at its size and enlarged', async () => {
    const counts = await page.$$eval('#pages .page', (all) => all.map((p) => p.querySelectorAll('canvas').length));
    assert(JSON.stringify(counts) === '[4,4,4]', `canvases ${JSON.stringify(counts)}`);
  });

  await step('one large PNG gives every size of the Windows preset', async () => {
    await page.evaluate(() => {
      let b;
      while ((b = document.querySelector('#source-list button'))) b.click();
    });
    await page.$eval('#sources', (el) => { el.value = ''; });
    const input = await page.$('#sources');
    await input.uploadFile(join(args.samples, 'icon256.png'));
    await page.waitForFunction(() => document.querySelectorAll('#source-list li').length === 1, { timeout: 10000 });
    await page.select('#preset', 'windows');
    await page.click('#build');
    await page.waitForFunction(() => /7 images/.test(document.getElementById('status').textContent), { timeout: 10000 });
    const bytes = await page.evaluate(async () => Array.from(new Uint8Array(
      await (await fetch(document.getElementById('download').href)).arrayBuffer())));
    const sides = entries(Uint8Array.from(bytes)).map(([w]) => w);
    assert(JSON.stringify(sides) === '[16,24,32,48,64,128,256]', `sizes ${sides}`);
    scaledSet = Uint8Array.from(bytes);
  });

  // Where the codec scales (the page then leaves the sizes to it), the set
  // is the native `dibkit icon --sizes` of the same picture.
  const scales = pageScales;
  if (nativeCommand && scales && nativeScales) {
    await step('the scaled set has the bytes of the native dibkit icon --sizes', async () => {
      assert(scaledSet, 'nothing was made');
      const out = join(work, 'sizes.ico');
      execFileSync(nativeCommand, ['icon', out, join(args.samples, 'icon256.png'), '--sizes',
        '16,24,32,48,64,128,256', '--upscale'], { stdio: 'ignore' });
      assert(Buffer.compare(readFileSync(out), Buffer.from(scaledSet)) === 0, 'the sets differ');
    });
  } else {
    console.log('# skipped: the scaled set against the native dibkit icon --sizes ' +
      `(${!scales ? 'this build does not scale; the page did' : !nativeCommand ? 'no --native build' : 'the native command does not scale'})`);
  }

  await step('the page shows its screenshot-worthy state', async () => {
    await page.screenshot({ path: join(args.out, 'favicon-page.png'), fullPage: true });
  });

  await step('an opened icon loses the page deleted', async () => {
    const input = await page.$('#open');
    await input.uploadFile(icoPath);
    await page.waitForFunction(() => document.querySelectorAll('#open-pages .page').length === 3, { timeout: 10000 });
    await page.evaluate(() => document.querySelector('#open-pages .page .tools button').click());
    await page.waitForFunction(() => document.querySelectorAll('#open-pages .page').length === 2, { timeout: 10000 });
    const bytes = await page.evaluate(async () => Array.from(new Uint8Array(
      await (await fetch(document.getElementById('open-download').href)).arrayBuffer())));
    const sides = entries(Uint8Array.from(bytes)).map(([w]) => w);
    assert(JSON.stringify(sides) === '[32,48]', `sizes ${sides}`);
    await page.screenshot({ path: join(args.out, 'favicon-page-inspect.png'), fullPage: true });
  });

  await step('the page reported no errors', async () => {
    const errors = messages.filter((m) => /^(error|page error)/.test(m));
    assert(errors.length === 0, errors.join('\n'));
  });
} catch (e) {
  failed++;
  console.log(`not ok - the browser run\n  ${e?.stack ?? e}`);
} finally {
  if (browser) await browser.close();
  server.close();
  rmSync(downloads, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
if (messages.length) console.log(`# page console:\n# ${messages.join('\n# ')}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
