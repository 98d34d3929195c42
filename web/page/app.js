// The favicon maker: pictures in, an icon or cursor out, all in this page
// through dibkit's WebAssembly codec. Nothing is sent anywhere.
import * as dibkit from '../index.js';

const ALL_SIZES = [16, 24, 32, 48, 64, 128, 256];
const $ = (id) => document.getElementById(id);

const state = {
  sources: [],     // {name, picture, bytes (the file, when it is a one-image file)}
  hotspot: null,   // [x, y] in the largest image's pixels
  made: null,      // the last icon's bytes
  opened: null,    // {name, bytes} of the file being inspected
};

// ---------------------------------------------------------------------------
// Sources

async function addFiles(files) {
  for (const file of files) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    try {
      const count = isPng(bytes) ? 1 : dibkit.info(bytes).pages;
      for (let page = 1; page <= count; page++) {
        const picture = dibkit.load(bytes, { page });
        // A file of one image is given to the codec as it is, so that the
        // icon is the one `dibkit icon` makes of the same file.
        state.sources.push({ name: count > 1 ? `${file.name} #${page}` : file.name, picture,
          bytes: count === 1 ? bytes : null });
      }
      say('status', '');
    } catch (e) {
      say('status', `${file.name}: ${e.message}`, true);
    }
  }
  showSources();
  $('build').disabled = state.sources.length === 0;
}

function isPng(b) {
  return b.length > 8 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47;
}

function showSources() {
  const list = $('source-list');
  list.replaceChildren();
  state.sources.forEach((s, i) => {
    const li = document.createElement('li');
    li.append(canvasOf(s.picture, Math.min(1, 48 / Math.max(s.picture.width, s.picture.height))));
    li.append(`${s.name}: ${s.picture.width} × ${s.picture.height}, ${s.picture.depth} bits`);
    const drop = document.createElement('button');
    drop.textContent = 'remove';
    drop.onclick = () => { state.sources.splice(i, 1); showSources(); };
    li.append(drop);
    list.append(li);
  });
}

// ---------------------------------------------------------------------------
// Sizes and kinds

function showSizes() {
  const preset = $('preset').value;
  const chosen = preset === 'custom' ? null : dibkit.sizePresets[preset];
  const box = $('sizes');
  const kept = new Map([...box.querySelectorAll('input[type=checkbox]')]
    .map((c) => [Number(c.value), c.checked]));
  box.replaceChildren();
  for (const side of ALL_SIZES) {
    const label = document.createElement('label');
    const check = document.createElement('input');
    check.type = 'checkbox';
    check.value = String(side);
    check.checked = chosen ? chosen.includes(side) : (kept.get(side) ?? false);
    check.onchange = () => { $('preset').value = 'custom'; };
    const kind = document.createElement('select');
    kind.dataset.side = String(side);
    for (const [value, text] of [['auto', 'auto'], ['bitmap', 'bitmap'], ['png', 'PNG']]) {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = text;
      kind.append(o);
    }
    label.append(check, ` ${side} `, kind);
    box.append(label);
  }
}

function chosenSizes() {
  return [...$('sizes').querySelectorAll('input[type=checkbox]')]
    .filter((c) => c.checked).map((c) => Number(c.value));
}

function kindOf(side) {
  return $('sizes').querySelector(`select[data-side="${side}"]`).value;
}

// The source for a size: one of exactly that size (as it is), else the
// smallest larger one (else the largest) scaled in the page, centred on a
// transparent square when it is not square.
function sourceFor(side) {
  const square = state.sources.filter((s) => s.picture.width === s.picture.height);
  const exact = square.find((s) => s.picture.width === side);
  if (exact) return { source: exact.bytes ?? exact.picture, scaled: false };
  const bySide = [...state.sources].sort((a, b) => side0(a) - side0(b));
  const from = bySide.find((s) => side0(s) >= side) ?? bySide[bySide.length - 1];
  return { source: scale(from.picture, side), scaled: true };
}

function side0(s) { return Math.max(s.picture.width, s.picture.height); }

function scale(picture, side) {
  const src = canvasOf(picture, 1);
  const c = document.createElement('canvas');
  c.width = c.height = side;
  const g = c.getContext('2d');
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = 'high';
  const k = side / Math.max(picture.width, picture.height);
  const w = Math.round(picture.width * k);
  const h = Math.round(picture.height * k);
  g.drawImage(src, Math.floor((side - w) / 2), Math.floor((side - h) / 2), w, h);
  const data = g.getImageData(0, 0, side, side);
  return { width: side, height: side, rgba: new Uint8Array(data.data.buffer) };
}

// ---------------------------------------------------------------------------
// Making the icon

function build() {
  const sizes = chosenSizes().sort((a, b) => a - b);
  if (sizes.length === 0) { say('status', 'Choose at least one size.', true); return; }
  const cursor = document.querySelector('input[name=kind]:checked').value === 'cur';
  try {
    const kinds = {};
    for (const side of sizes) kinds[side] = kindOf(side);
    const options = { kinds };
    if (cursor) {
      options.cursor = true;
      if (state.hotspot) options.hotspot = state.hotspot;
    }
    let images;
    let scaled = [];
    if (dibkit.features.iconSets) {
      // The codec makes every size from the sources, as `dibkit icon
      // --sizes` does: the same file for the same pictures.
      images = state.sources.map((s) => s.bytes ?? s.picture);
      options.sizes = sizes;
      options.upscale = true;
    } else {
      images = sizes.map((side) => {
        const { source, scaled: s } = sourceFor(side);
        if (s) scaled.push(side);
        return source;
      });
    }
    state.made = dibkit.icon(images, options);
    const name = cursor ? 'cursor.cur' : 'favicon.ico';
    const link = $('download');
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(new Blob([state.made],
      { type: cursor ? 'application/octet-stream' : 'image/x-icon' }));
    link.download = name;
    link.textContent = `Download ${name} (${state.made.length} bytes)`;
    $('result').hidden = false;
    showPages($('pages'), state.made, null);
    showFindings(state.made);
    setPageIcon(state.made);
    const count = dibkit.pages(state.made).length;
    say('status', `${count} image${count > 1 ? 's' : ''}` +
      (scaled.length ? `; scaled in the page: ${scaled.join(', ')}` : ''));
  } catch (e) {
    say('status', e.message, true);
  }
}

function setPageIcon(bytes) {
  let link = document.querySelector('link[rel=icon]');
  if (!link) {
    link = document.createElement('link');
    link.rel = 'icon';
    document.head.append(link);
  }
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'image/x-icon' }));
}

function showFindings(bytes) {
  const list = $('findings');
  list.replaceChildren();
  let findings;
  try {
    findings = dibkit.check(bytes);
  } catch (e) {
    const li = document.createElement('li');
    li.textContent = e.statusName === 'ERR_UNSUPPORTED' ? 'The checker is not in this build.' : e.message;
    list.append(li);
    return;
  }
  if (findings.length === 0) {
    const li = document.createElement('li');
    li.textContent = 'No problems found.';
    list.append(li);
  }
  for (const f of findings) {
    const li = document.createElement('li');
    li.className = f.level;
    li.textContent = `${f.level} ${f.code}: ${f.message}${f.advice ? ` (${f.advice})` : ''}`;
    list.append(li);
  }
}

// ---------------------------------------------------------------------------
// Pages drawn on light and dark, at their size and enlarged

function canvasOf(picture, zoom) {
  const c = document.createElement('canvas');
  c.width = picture.width;
  c.height = picture.height;
  const data = new ImageData(new Uint8ClampedArray(picture.rgba), picture.width, picture.height);
  c.getContext('2d').putImageData(data, 0, 0);
  if (zoom !== 1) {
    c.style.width = `${Math.round(picture.width * zoom)}px`;
    c.style.height = `${Math.round(picture.height * zoom)}px`;
  }
  return c;
}

function showPages(box, bytes, edit) {
  box.replaceChildren();
  const list = dibkit.pages(bytes);
  const largest = Math.max(...list.map((p) => p.width));
  for (const p of list) {
    const div = document.createElement('div');
    div.className = 'page';
    const h = document.createElement('h4');
    h.textContent = `${p.page}: ${p.width} × ${p.height}, ${p.bitsPerPixel} bits, ${p.png ? 'PNG' : 'bitmap'}`;
    div.append(h);
    const views = document.createElement('div');
    views.className = 'views';
    let picture;
    try {
      picture = dibkit.load(bytes, { page: p.page });
    } catch (e) {
      views.append(e.message);
    }
    if (picture) {
      const zoom = Math.max(1, Math.floor(128 / Math.max(p.width, p.height)));
      for (const bg of ['light', 'dark']) {
        for (const z of zoom > 1 ? [1, zoom] : [1]) {
          const frame = document.createElement('div');
          frame.className = bg;
          const c = canvasOf(picture, z);
          if (!edit && z === zoom && p.width === largest) pickHotspot(c, z);
          frame.append(c);
          views.append(frame);
        }
      }
    }
    div.append(views);
    if (edit) div.append(edit(p));
    box.append(div);
  }
}

function pickHotspot(canvas, zoom) {
  if (document.querySelector('input[name=kind]:checked').value !== 'cur') return;
  canvas.classList.add('hotspot');
  canvas.onclick = (ev) => {
    const r = canvas.getBoundingClientRect();
    state.hotspot = [Math.floor((ev.clientX - r.left) / zoom), Math.floor((ev.clientY - r.top) / zoom)];
    $('hotspot-text').textContent = `hot spot ${state.hotspot[0]}, ${state.hotspot[1]}`;
    build();
  };
}

// ---------------------------------------------------------------------------
// Inspecting and editing an existing file

async function openFile(file) {
  state.opened = { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
  showOpened();
}

function showOpened() {
  const { name, bytes } = state.opened;
  try {
    const i = dibkit.info(bytes);
    say('open-status', `${name}: ${i.formatName}, ${i.pages} page${i.pages > 1 ? 's' : ''}`);
    const editable = i.formatName === 'ico' || i.formatName === 'cur' || i.formatName === 'ico-png';
    showPages($('open-pages'), bytes, editable ? editTools : null);
  } catch (e) {
    say('open-status', `${name}: ${e.message}`, true);
    $('open-pages').replaceChildren();
  }
}

function editTools(p) {
  const tools = document.createElement('div');
  tools.className = 'tools';
  const del = document.createElement('button');
  del.textContent = 'Delete';
  del.onclick = () => edited(() => dibkit.deletePage(state.opened.bytes, p.page));
  const rep = document.createElement('button');
  rep.textContent = 'Replace…';
  rep.onclick = () => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.png,.bmp,.ico,image/png,image/bmp';
    input.onchange = async () => {
      const picture = new Uint8Array(await input.files[0].arrayBuffer());
      edited(() => dibkit.replacePage(state.opened.bytes, p.page, picture));
    };
    input.click();
  };
  tools.append(del, rep);
  return tools;
}

function edited(fn) {
  try {
    state.opened.bytes = fn();
    const link = $('open-download');
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(new Blob([state.opened.bytes]));
    link.download = state.opened.name;
    link.hidden = false;
    showOpened();
  } catch (e) {
    say('open-status', e.message, true);
  }
}

// ---------------------------------------------------------------------------

function say(id, text, error = false) {
  const el = $(id);
  el.textContent = text;
  el.classList.toggle('error', error);
}

function wireDrop(zone, onFiles) {
  zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('over'); });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    onFiles([...e.dataTransfer.files]);
  });
}

$('sources').onchange = (e) => addFiles([...e.target.files]);
wireDrop($('drop'), addFiles);
$('open').onchange = (e) => e.target.files[0] && openFile(e.target.files[0]);
$('preset').onchange = showSizes;
$('build').onclick = build;
for (const r of document.querySelectorAll('input[name=kind]')) {
  r.onchange = () => { state.hotspot = null; $('hotspot-text').textContent = ''; if (state.made) build(); };
}
showSizes();
document.body.dataset.ready = 'true';
