// Compiled by the wasm stage with `tsc --noEmit --strict` against the
// package's declarations: what a TypeScript user writes must type-check,
// and misuse must not.
import * as dibkit from 'dibkit';
import { DibkitError, type Picture, type Page } from 'dibkit';

const bytes = new Uint8Array(0);
const info: dibkit.Info = dibkit.info(bytes, { page: 1 });
const n: number = info.pages + info.width + info.bitsPerPixel;
const list: Page[] = dibkit.pages(bytes.buffer);
const pic: Picture = dibkit.load(bytes, { page: 2, maxPixels: 1 << 20 });
const rgba: Uint8Array = pic.rgba;
const bare = dibkit.load(bytes, { pixels: false });
const none: null = bare.rgba;
const saved: Uint8Array = dibkit.save(pic, { format: 'ico', bpp: 24 });
const again: Uint8Array = dibkit.save(bytes, { format: 75 });
const ico: Uint8Array = dibkit.icon([bytes, pic], { sizes: 'favicon', kinds: { 16: 'bitmap' }, bpp: [32, 8] });
const scales: boolean = dibkit.features.iconSets && dibkit.features.check;
const cur: Uint8Array = dibkit.icon([pic], { hotspot: [1, 2] });
const fewer: Uint8Array = dibkit.deletePage(ico, 1);
const other: Uint8Array = dibkit.replacePage(ico, 1, pic, { png: true });
try {
  dibkit.check(ico);
} catch (e) {
  if (e instanceof DibkitError) {
    const s: number = e.status;
    const name: string = e.statusName + e.code;
    void s; void name;
  }
}
const max: number = dibkit.DEFAULT_MAX_PIXELS + dibkit.memoryBytes() + dibkit.formats.bmp;
void [n, list, rgba, none, saved, again, ico, cur, fewer, other, max, scales];

// @ts-expect-error: not a format name
dibkit.save(pic, { format: 'tiff' });
// @ts-expect-error: bytes, not a string
dibkit.info('app.ico');
