// The host's PNG encoder for bitmaps: pfnSaveToMemory (a bitmap as a PNG
// stream in a movable global block, for the PNG-compressed images of icon
// files) and the PNG files of the C++ API.
//
// Transparency is the host's alpha rule (Pixels.h): a bitmap's own alpha
// where the RGBA export takes it, else transparent outside its region. It is
// kept at every depth: at 32 bits in the alpha channel; at 24 bits, where
// there is some, the stream becomes RGBA; at 1, 4 and 8 bits transparent
// pixels (alpha 0; any other alpha counts as opaque, as an AND mask has it)
// take transparent copies of their colours behind the palette, made
// transparent by a tRNS chunk, and the stream's bit depth grows (1, 2, 4, 8)
// when the palette needs the room; one that would need more than 256
// entries becomes RGBA.
//
// At the requested depth of an icon's PNG image the pixels come through the
// same conversion as the save rows, so a PNG image at 1, 4 or 8 bits gets
// the palette a bitmap image of that depth would get. At the picture's own
// depth (the API's PNG files) palette pictures keep their palette and
// indexes, grey ones (a palette that is the grey ramp of its depth) become
// grey streams, opaque ones RGB, and only alpha or a region gives RGBA.
#include <png.h>

#include <cstring>
#include <vector>

#include "Kernel.h"
#include "Pixels.h"
#include "dibkit/dibkit.h"
#include "dibkit/png.h"

namespace k = dibkit::kernel;

namespace {

int32_t StorageRow(const _BITMAPHANDLE* b, int32_t y) {
  return b->ViewPerspective == VIEW_TOP_DOWN ? y : b->Height - 1 - y;
}

const uint8_t* RowOf(const _BITMAPHANDLE* b, int32_t r) {
  return b->pPixels + static_cast<uint64_t>(b->BytesPerLine) * static_cast<uint64_t>(r);
}

// The alpha of every pixel by the host's rule, top row first; `any` when some
// pixel is not opaque, `partial` when some alpha lies between 0 and 255.
struct Transparency {
  std::vector<uint8_t> alpha;
  bool any = false;
  bool partial = false;
};

void Measure(const _BITMAPHANDLE* b, Transparency* t) {
  const uint32_t w = static_cast<uint32_t>(b->Width);
  const uint32_t h = static_cast<uint32_t>(b->Height);
  t->alpha.assign(static_cast<size_t>(w) * h, 255);
  const bool taken = k::AlphaTaken(b);
  std::vector<uint8_t> inside(taken ? 0 : w);
  for (uint32_t y = 0; y < h; ++y) {
    const int32_t r = StorageRow(b, static_cast<int32_t>(y));
    uint8_t* a = t->alpha.data() + static_cast<size_t>(y) * w;
    if (taken) {
      const uint8_t* row = RowOf(b, r);
      for (uint32_t x = 0; x < w; ++x) a[x] = row[4 * x + 3];
    } else if (k::RegionRow(b, r, inside.data())) {
      for (uint32_t x = 0; x < w; ++x) a[x] = inside[x] ? 255 : 0;
    }
  }
  for (uint8_t v : t->alpha) {
    if (v != 255) t->any = true;
    if (v != 0 && v != 255) t->partial = true;
  }
}

// A stream's pieces before libpng sees them.
struct Stream {
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  std::vector<uint8_t> rows;     // top row first, as libpng lays them out
  std::vector<uint8_t> palette;  // R, G, B triples
  std::vector<uint8_t> trns;     // alpha of the first palette entries
};

void PutSample(uint8_t* row, uint32_t x, int depth, uint32_t v) {
  switch (depth) {
    case 8: row[x] = static_cast<uint8_t>(v); break;
    case 4: row[x >> 1] |= static_cast<uint8_t>((v & 15) << ((x & 1) ? 0 : 4)); break;
    case 2: row[x >> 2] |= static_cast<uint8_t>((v & 3) << (6 - 2 * (x & 3))); break;
    default: row[x >> 3] |= static_cast<uint8_t>((v & 1) << (7 - (x & 7))); break;
  }
}

uint64_t RowBytes(uint32_t w, int colorType, int depth) {
  const int channels = colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
  return (uint64_t{w} * static_cast<uint64_t>(channels * depth) + 7) / 8;
}

// RGB or RGBA rows from B, G, R, A rows of w pixels (`bgra`, top row first).
void FromBgra(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, const Transparency* t,
              Stream* s) {
  s->colorType = t ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  s->bitDepth = 8;
  const uint32_t step = t ? 4 : 3;
  s->rows.assign(static_cast<size_t>(w) * h * step, 0);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    uint8_t* o = s->rows.data() + i * step;
    o[0] = bgra[4 * i + 2];
    o[1] = bgra[4 * i + 1];
    o[2] = bgra[4 * i];
    if (t) o[3] = t->alpha[i];
  }
}

// Palette rows from one index a pixel (`index`, top row first) and `colours`
// R, G, B entries. Transparent pixels (alpha 0) take a transparent copy of
// their colour, one entry for each colour that has such pixels, behind the
// palette: the picture keeps every colour, a transparent one's included.
// False when the palette has no room for them.
bool FromIndexes(const std::vector<uint8_t>& index, uint32_t w, uint32_t h,
                 const std::vector<uint8_t>& paletteRgb, int minDepth, const Transparency* t,
                 Stream* s) {
  const int colours = static_cast<int>(paletteRgb.size() / 3);
  int clearOf[256];
  for (int& c : clearOf) c = -1;
  int entries = colours;
  s->palette = paletteRgb;
  for (size_t i = 0; t && i < index.size(); ++i) {
    if (t->alpha[i] != 0 || clearOf[index[i]] >= 0) continue;
    if (entries == 256) return false;
    clearOf[index[i]] = entries++;
    const uint8_t* e = &paletteRgb[3 * static_cast<size_t>(index[i])];
    s->palette.insert(s->palette.end(), e, e + 3);
  }
  int depth = minDepth;
  while ((1 << depth) < entries) depth *= 2;
  s->colorType = PNG_COLOR_TYPE_PALETTE;
  s->bitDepth = depth;
  if (entries > colours) {
    s->trns.assign(static_cast<size_t>(entries), 0);
    std::memset(s->trns.data(), 255, static_cast<size_t>(colours));
  }
  const uint64_t rb = RowBytes(w, PNG_COLOR_TYPE_PALETTE, depth);
  s->rows.assign(static_cast<size_t>(rb * h), 0);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* out = s->rows.data() + rb * y;
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const bool clear = t && t->alpha[i] == 0;
      PutSample(out, x, depth, clear ? static_cast<uint32_t>(clearOf[index[i]]) : index[i]);
    }
  }
  return true;
}

// B, G, R, A rows from one index a pixel (`index`, top row first) and R, G, B
// palette entries, for a palette picture whose transparency needs RGBA. The
// alpha bytes stay 0: FromBgra takes alpha from the picture's transparency.
std::vector<uint8_t> BgraOfIndexes(const std::vector<uint8_t>& index,
                                   const std::vector<uint8_t>& paletteRgb) {
  std::vector<uint8_t> bgra(index.size() * 4);
  for (size_t i = 0; i < index.size(); ++i) {
    const uint8_t* e = &paletteRgb[3 * static_cast<size_t>(index[i])];
    bgra[4 * i] = e[2];
    bgra[4 * i + 1] = e[1];
    bgra[4 * i + 2] = e[0];
  }
  return bgra;
}

// The picture through the save conversion at `bpp`: B, G, R, A rows (16, 24
// and 32 bits, alpha as the conversion delivers it) or one index a pixel and
// the palette (8 bits or fewer), top row first.
int32_t Converted(const _BITMAPHANDLE* b, int32_t bpp, std::vector<uint8_t>* pixels,
                  std::vector<uint8_t>* paletteRgb) {
  k::RowConversion* c = nullptr;
  int32_t st = k::StartConversion(b, bpp, 0, false, &c);
  if (st != SUCCESS) return st;
  // Ended on every road out, a vector that cannot grow included.
  struct Owner {
    k::RowConversion* c;
    ~Owner() { k::StopConversion(c); }
  } owner{c};
  const uint32_t w = static_cast<uint32_t>(b->Width);
  const uint32_t h = static_cast<uint32_t>(b->Height);
  const uint32_t step = bpp <= 8 ? 1 : 4;
  pixels->assign(static_cast<size_t>(w) * h * step, 0);
  uint8_t* buffer = k::ConversionBuffer(c);
  for (uint32_t y = 0; y < h; ++y) {
    const int32_t r = StorageRow(b, static_cast<int32_t>(y));
    st = k::ConvertRow(c, b, r, buffer);
    if (st != SUCCESS) return st;
    uint8_t* out = pixels->data() + static_cast<size_t>(y) * w * step;
    for (uint32_t x = 0; x < w; ++x) {
      if (bpp <= 8) {
        out[x] = static_cast<uint8_t>(k::UnpackIndex(buffer, x, bpp));
      } else {
        const uint8_t* px = buffer + uint64_t{x} * static_cast<uint32_t>(bpp / 8);
        out[4 * x] = px[0];
        out[4 * x + 1] = px[1];
        out[4 * x + 2] = px[2];
        out[4 * x + 3] = 255;
      }
    }
  }
  if (bpp <= 8) {
    int colours = 0;
    const tagRGBQUAD* pal = k::ConversionPalette(c, &colours);
    if (colours < 1) colours = 1;
    paletteRgb->resize(static_cast<size_t>(colours) * 3);
    for (int i = 0; i < colours; ++i) {
      (*paletteRgb)[3 * i] = pal[i].rgbRed;
      (*paletteRgb)[3 * i + 1] = pal[i].rgbGreen;
      (*paletteRgb)[3 * i + 2] = pal[i].rgbBlue;
    }
  }
  return SUCCESS;
}

// At a depth asked for: 1, 4 or 8 (palette), 24 (RGB, RGBA where there is
// transparency) or 32 (RGBA).
int32_t PlanAtDepth(const _BITMAPHANDLE* b, int32_t bpp, Stream* s) {
  Transparency t;
  Measure(b, &t);
  std::vector<uint8_t> pixels, paletteRgb;
  const int32_t direct = bpp <= 8 ? bpp : 24;
  int32_t st = Converted(b, direct, &pixels, &paletteRgb);
  if (st != SUCCESS) return st;
  const uint32_t w = static_cast<uint32_t>(b->Width);
  const uint32_t h = static_cast<uint32_t>(b->Height);
  if (bpp > 8) {
    FromBgra(pixels, w, h, bpp == 32 || t.any ? &t : nullptr, s);
    return SUCCESS;
  }
  // A palette image holds alpha 0 or opaque, as an AND mask does.
  t.any = false;
  for (uint8_t& a : t.alpha) {
    a = a == 0 ? 0 : 255;
    t.any = t.any || a == 0;
  }
  if (FromIndexes(pixels, w, h, paletteRgb, bpp, t.any ? &t : nullptr, s)) return SUCCESS;
  // A full palette and transparency: the palette's colours with alpha.
  FromBgra(BgraOfIndexes(pixels, paletteRgb), w, h, &t, s);
  return SUCCESS;
}

// True when the first 2^bpp entries are the grey ramp of that depth, the
// levels a grey stream of that bit depth stands for.
bool GreyRamp(const tagRGBQUAD* palette, int32_t bpp) {
  if (!palette || bpp > 8) return false;
  const int n = 1 << bpp;
  for (int i = 0; i < n; ++i) {
    const int v = i * 255 / (n - 1);
    if (palette[i].rgbRed != v || palette[i].rgbGreen != v || palette[i].rgbBlue != v) return false;
  }
  return true;
}

// At the picture's own depth.
int32_t PlanOwnDepth(const _BITMAPHANDLE* b, Stream* s) {
  Transparency t;
  Measure(b, &t);
  const uint32_t w = static_cast<uint32_t>(b->Width);
  const uint32_t h = static_cast<uint32_t>(b->Height);
  const int32_t bpp = b->BitsPerPixel;
  if (bpp <= 8) {
    std::vector<uint8_t> index(static_cast<size_t>(w) * h);
    uint32_t highest = 0;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = RowOf(b, StorageRow(b, static_cast<int32_t>(y)));
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t v = k::UnpackIndex(row, x, bpp);
        index[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
        if (v > highest) highest = v;
      }
    }
    if (!t.any && GreyRamp(b->Palette, bpp)) {
      s->colorType = PNG_COLOR_TYPE_GRAY;
      s->bitDepth = bpp;
      const uint64_t rb = RowBytes(w, PNG_COLOR_TYPE_GRAY, bpp);
      s->rows.assign(static_cast<size_t>(rb * h), 0);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          PutSample(s->rows.data() + rb * y, x, bpp, index[static_cast<size_t>(y) * w + x]);
      return SUCCESS;
    }
    // The palette as far as the pixels reach: entries behind the highest
    // index used would only make the file longer.
    const uint32_t colours = highest + 1;
    std::vector<uint8_t> paletteRgb(static_cast<size_t>(colours) * 3, 0);
    for (uint32_t i = 0; i < colours && b->Palette; ++i) {
      paletteRgb[3 * i] = b->Palette[i].rgbRed;
      paletteRgb[3 * i + 1] = b->Palette[i].rgbGreen;
      paletteRgb[3 * i + 2] = b->Palette[i].rgbBlue;
    }
    if (FromIndexes(index, w, h, paletteRgb, bpp, t.any ? &t : nullptr, s)) return SUCCESS;
    FromBgra(BgraOfIndexes(index, paletteRgb), w, h, &t, s);
    return SUCCESS;
  }
  // 16, 24 and 32 bits: the export's colours, RGB or RGBA.
  const k::PixelLayout layout = k::LayoutOf(b);
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    k::DecodeBgra(layout, RowOf(b, StorageRow(b, static_cast<int32_t>(y))),
                  bgra.data() + static_cast<size_t>(y) * w * 4);
  }
  FromBgra(bgra, w, h, t.any ? &t : nullptr, s);
  return SUCCESS;
}

int32_t Checked(const _BITMAPHANDLE* b) {
  if (!b) return ERR_FORMAT;
  if (b->Width <= 0 || b->Height <= 0) {
    return b->Width < 0 || b->Height < 0 ? ERR_FORMAT : ERR_UNSUPPORTED;
  }
  switch (b->BitsPerPixel) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
    default: return ERR_BPP;
  }
  // In the order the save conversion checks them, so both give one answer.
  const uint64_t used = (static_cast<uint64_t>(b->Width) * static_cast<uint64_t>(b->BitsPerPixel) + 7) / 8;
  if (b->BytesPerLine < 0 || static_cast<uint64_t>(b->BytesPerLine) < used) return ERR_FORMAT;
  if (!b->pPixels) return FAILURE;
  if (b->uPixelBytes / static_cast<uint64_t>(b->Height) < static_cast<uint64_t>(b->BytesPerLine))
    return ERR_FORMAT;
  return SUCCESS;
}

int32_t Encode(const _BITMAPHANDLE* b, int32_t bpp, std::vector<uint8_t>* png) {
  // The largest buffer taken on the way: 4 bytes a pixel.
  if (!k::FitsMemory(static_cast<uint64_t>(b->Width) * static_cast<uint64_t>(b->Height) * 4)) {
    return ERR_MEMORY;
  }
  Stream s;
  const int32_t st = bpp == 0 ? PlanOwnDepth(b, &s) : PlanAtDepth(b, bpp, &s);
  if (st != SUCCESS) return st;
  if (!dibkit::EncodePng(s.rows.data(), b->Width, b->Height, s.colorType, s.bitDepth,
                         s.palette.empty() ? nullptr : s.palette.data(),
                         static_cast<int>(s.palette.size() / 3),
                         s.trns.empty() ? nullptr : s.trns.data(), static_cast<int>(s.trns.size()),
                         b->XResolution, b->YResolution, png))
    return ERR_MEMORY;
  return SUCCESS;
}

}  // namespace

namespace dibkit {

int32_t EncodeBitmapPng(const _BITMAPHANDLE* bitmap, int32_t bitsPerPixel,
                        std::vector<uint8_t>* out) {
  if (!out) return ERR_FORMAT;
  out->clear();
  switch (bitsPerPixel) {
    case 0: case 1: case 4: case 8: case 24: case 32: break;
    default: return ERR_BPP;
  }
  int32_t st = Checked(bitmap);
  if (st != SUCCESS) return st;
  try {
    st = Encode(bitmap, bitsPerPixel, out);
  } catch (...) {
    // Nothing may unwind into a caller of the C callbacks; a vector that
    // could not grow is memory that is short.
    st = ERR_MEMORY;
  }
  if (st != SUCCESS) out->clear();
  return st;
}

}  // namespace dibkit

extern "C" {

// Encodes pBitmap as a PNG stream (nFormat FMT_PNG) at nBitsPerPixel: 1, 4
// or 8 (a palette image through the save conversion's palette rule, with
// transparent copies of colours where the picture has transparency), 24 (RGB, RGBA where
// there is transparency) or 32 (RGBA, alpha as the RGBA export gives it);
// pHYs from the bitmap's resolutions when they are set. On SUCCESS *phMem is
// a new global block of *puSize bytes that the caller releases; on any other
// status both are null and 0 and nothing is held. Statuses: ERR_FORMAT (a
// null argument or a record that cannot hold its rows), ERR_UNSUPPORTED
// (another format, or a picture without pixels, which PNG cannot hold),
// ERR_BPP (another depth, or a source depth without a layout), FAILURE (no
// pixel memory), ERR_MEMORY, or the fault plan's (kSaveToMemory). nQuality
// and pOptions are not used.
int32_t dibkit_SaveToMemory(void** phMem, _BITMAPHANDLE* pBitmap, int32_t nFormat,
                            int32_t nBitsPerPixel, int32_t nQuality, uint64_t* puSize,
                            _FILEOPTIONS* pOptions) {
  (void)nQuality;
  (void)pOptions;
  if (phMem) *phMem = nullptr;
  if (puSize) *puSize = 0;
  if (k::FaultHits(dibkit::FaultKind::kSaveToMemory)) return k::FaultStatus();
  if (!phMem || !puSize || !pBitmap) return ERR_FORMAT;
  if (nFormat != FMT_PNG) return ERR_UNSUPPORTED;
  switch (nBitsPerPixel) {
    case 1: case 4: case 8: case 24: case 32: break;
    default: return ERR_BPP;
  }
  if (pBitmap->Width <= 0 || pBitmap->Height <= 0) {
    return pBitmap->Width < 0 || pBitmap->Height < 0 ? ERR_FORMAT : ERR_UNSUPPORTED;
  }
  std::vector<uint8_t> png;
  int32_t st;
  try {
    st = dibkit::EncodeBitmapPng(pBitmap, nBitsPerPixel, &png);
  } catch (...) {
    st = ERR_MEMORY;
  }
  if (st != SUCCESS) return st;
  void* h = dibkit_GlobalAlloc(png.size());
  uint8_t* bytes = h ? k::GlobalBytes(h) : nullptr;
  if (!bytes) {
    if (h) (void)V_GlobalFree(h, __LINE__, "host/kernel/SavePng");
    return ERR_MEMORY;
  }
  std::memcpy(bytes, png.data(), png.size());
  *phMem = h;
  *puSize = png.size();
  return SUCCESS;
}

}  // extern "C"
