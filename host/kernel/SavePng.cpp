// The host's pfnSaveToMemory: a bitmap as a PNG stream in a movable global
// block, for the PNG-compressed images of icon files.
//
// The pixels come through the same conversion the save rows take, so a PNG
// image at 1, 4 or 8 bits gets the palette a bitmap image of that depth
// would get. At 32 bits the alpha is the RGBA export's: a 32-bit source whose
// fourth bytes are not all 0 gives them (its region is ignored), any other
// source is opaque and transparent outside its region. At 24 bits and below
// there is no alpha and a region is not written: a palette image whose
// picture leaves no entry free could not say it, and one rule for all keeps
// the depth the caller asked for.
#include <png.h>

#include <cstring>
#include <vector>

#include "Kernel.h"
#include "dibkit/dibkit.h"
#include "dibkit/png.h"

namespace k = dibkit::kernel;

namespace {

// True when some 32-bit pixel has a fourth byte other than 0.
bool HasAlpha(const _BITMAPHANDLE* b) {
  if (b->BitsPerPixel != 32) return false;
  const uint64_t stride = static_cast<uint64_t>(b->BytesPerLine);
  for (int32_t r = 0; r < b->Height; ++r) {
    const uint8_t* row = b->pPixels + stride * static_cast<uint64_t>(r);
    for (int32_t x = 0; x < b->Width; ++x)
      if (row[static_cast<size_t>(x) * 4 + 3] != 0) return true;
  }
  return false;
}

// The PNG rows, top row first, into `rows`; the palette into `palette`
// (R, G, B triples). Statuses of the conversion.
int32_t BuildRows(const _BITMAPHANDLE* b, int32_t bpp, std::vector<uint8_t>* rows,
                  uint64_t* rowBytes, std::vector<uint8_t>* palette) {
  k::RowConversion* c = nullptr;
  int32_t st = k::StartConversion(b, bpp, 0, &c);
  if (st != SUCCESS) return st;
  // Ended on every road out, a vector that cannot grow included.
  struct Owner {
    k::RowConversion* c;
    ~Owner() { k::StopConversion(c); }
  } owner{c};
  const uint32_t w = static_cast<uint32_t>(b->Width);
  // Palette rows are packed as the conversion packs them; RGB and RGBA rows
  // are 3 and 4 bytes a pixel: bpp bits a pixel either way.
  const uint64_t rb = (uint64_t{w} * static_cast<uint64_t>(bpp) + 7) / 8;
  *rowBytes = rb;
  if (!k::FitsMemory(rb * static_cast<uint64_t>(b->Height))) return ERR_MEMORY;
  rows->assign(static_cast<size_t>(rb * static_cast<uint64_t>(b->Height)), 0);
  const bool alpha = bpp == 32 && HasAlpha(b);
  std::vector<uint8_t> inside(bpp == 32 && !alpha ? w : 0);
  uint8_t* buffer = k::ConversionBuffer(c);
  for (int32_t y = 0; y < b->Height && st == SUCCESS; ++y) {
    const int32_t r = b->ViewPerspective == VIEW_TOP_DOWN ? y : b->Height - 1 - y;
    st = k::ConvertRow(c, b, r, buffer);
    if (st != SUCCESS) break;
    uint8_t* out = rows->data() + rb * static_cast<uint64_t>(y);
    if (bpp <= 8) {
      std::memcpy(out, buffer, static_cast<size_t>(rb));
    } else {
      const uint32_t step = static_cast<uint32_t>(bpp / 8);
      const bool region = !inside.empty() && k::RegionRow(b, r, inside.data());
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* px = buffer + uint64_t{x} * step;
        uint8_t* o = out + uint64_t{x} * step;
        o[0] = px[2];
        o[1] = px[1];
        o[2] = px[0];
        if (step == 4) o[3] = alpha ? px[3] : (region && !inside[x] ? 0 : 255);
      }
    }
  }
  if (st == SUCCESS && bpp <= 8) {
    int colours = 0;
    const tagRGBQUAD* pal = k::ConversionPalette(c, &colours);
    if (colours < 1) colours = 1;
    palette->resize(static_cast<size_t>(colours) * 3);
    for (int i = 0; i < colours; ++i) {
      (*palette)[3 * i] = pal[i].rgbRed;
      (*palette)[3 * i + 1] = pal[i].rgbGreen;
      (*palette)[3 * i + 2] = pal[i].rgbBlue;
    }
  }
  return st;
}

int32_t Encode(void** phMem, const _BITMAPHANDLE* b, int32_t bpp, uint64_t* puSize) {
  std::vector<uint8_t> rows;
  std::vector<uint8_t> palette;
  uint64_t rowBytes = 0;
  int32_t st = BuildRows(b, bpp, &rows, &rowBytes, &palette);
  if (st != SUCCESS) return st;
  const int colorType = bpp <= 8 ? PNG_COLOR_TYPE_PALETTE
                                 : (bpp == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA);
  const int bitDepth = bpp <= 8 ? bpp : 8;
  std::vector<uint8_t> png;
  if (!dibkit::EncodePng(rows.data(), b->Width, b->Height, colorType, bitDepth,
                         palette.empty() ? nullptr : palette.data(),
                         static_cast<int>(palette.size() / 3), nullptr, 0, b->XResolution,
                         b->YResolution, &png))
    return ERR_MEMORY;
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

}  // namespace

extern "C" {

// Encodes pBitmap as a PNG stream (nFormat FMT_PNG) at nBitsPerPixel: 1, 4
// or 8 (a palette image through the save conversion's palette rule), 24
// (RGB) or 32 (RGBA, alpha as the RGBA export gives it); pHYs from the
// bitmap's resolutions when they are set. On SUCCESS *phMem is a new global
// block of *puSize bytes that the caller releases; on any other status both
// are null and 0 and nothing is held. Statuses: ERR_FORMAT (a null argument
// or a record that cannot hold its rows), ERR_UNSUPPORTED (another format,
// or a picture without pixels, which PNG cannot hold), ERR_BPP (another
// depth, or a source depth without a layout), FAILURE (no pixel memory),
// ERR_MEMORY, or the fault plan's (kSaveToMemory). nQuality and pOptions are
// not used.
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
  try {
    return Encode(phMem, pBitmap, nBitsPerPixel, puSize);
  } catch (...) {
    // Nothing may unwind into the filter; a vector that could not grow is
    // memory that is short.
    return ERR_MEMORY;
  }
}

}  // extern "C"
