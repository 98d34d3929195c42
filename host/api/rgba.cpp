// Export of a host bitmap to 8-bit RGBA for display and PNG files.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibkit {

namespace {

bool Supported(int32_t bpp) {
  switch (bpp) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
  }
}

// Bytes a row of `width` pixels needs at `bpp`, 64-bit.
uint64_t RowBytes(int32_t width, int32_t bpp) {
  return (static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp) + 7) / 8;
}

}  // namespace

// Reads the rows in place, top row first: the storage row of picture row y
// is y for a top-down bitmap and Height - 1 - y otherwise. Statuses:
// SUCCESS, ERR_BPP (a depth without a pixel layout here), FAILURE (no pixel
// memory, or a record whose stride or size cannot hold its rows), ERR_MEMORY
// (the RGBA image cannot be held), or the kernel's status for the region.
int32_t ToRgba(const Bitmap& bitmap, Rgba* out) {
  *out = Rgba();
  const _BITMAPHANDLE* hp = bitmap.handle();
  if (hp == nullptr) return FAILURE;
  const _BITMAPHANDLE& h = *hp;
  if (h.Width < 0 || h.Height < 0) return ERR_FORMAT;
  if (!Supported(h.BitsPerPixel)) return ERR_BPP;
  const uint64_t pixels = static_cast<uint64_t>(h.Width) * static_cast<uint64_t>(h.Height);
  if (pixels == 0) {
    out->width = h.Width;
    out->height = h.Height;
    return SUCCESS;
  }
  if (!bitmap.HasPixels() || h.BytesPerLine < 0) return FAILURE;
  const uint64_t stride = static_cast<uint64_t>(h.BytesPerLine);
  const uint64_t used = RowBytes(h.Width, h.BitsPerPixel);
  if (stride < used || h.uPixelBytes / static_cast<uint64_t>(h.Height) < stride) return FAILURE;
  if (pixels > SIZE_MAX / 4) return ERR_MEMORY;

  std::vector<uint8_t> mask;
  const int32_t st = bitmap.GetRegionMask(&mask);
  if (st != SUCCESS) return st;

  // The host's alpha rule: a bitmap that has alpha keeps it, all 0
  // included; another 32-bit bitmap's fourth byte is alpha only when some
  // pixel has it non-zero (most 32-bit files leave it 0 and mean opaque).
  const bool useAlpha = bitmap.TakesAlpha();

  out->pixels.assign(static_cast<size_t>(pixels) * 4, 0);
  out->width = h.Width;
  out->height = h.Height;
  const uint64_t maskStride = (static_cast<uint64_t>(h.Width) + 31) / 32 * 4;
  for (int32_t y = 0; y < h.Height; ++y) {
    const int32_t r = h.ViewPerspective == VIEW_TOP_DOWN ? y : h.Height - 1 - y;
    uint8_t* dst = out->pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(h.Width) * 4;
    dibkit_DecodeRowRgba(hp, h.pPixels + stride * static_cast<uint64_t>(r), useAlpha ? 1 : 0, dst);
    // A 32-bit bitmap's own alpha wins over its region: an icon's AND mask
    // is for readers that cannot show alpha.
    if (!mask.empty() && !useAlpha) {
      const uint8_t* bits = mask.data() + maskStride * static_cast<uint64_t>(r);
      for (int32_t x = 0; x < h.Width; ++x) {
        if (((bits[x / 8] >> (7 - x % 8)) & 1) == 0) dst[static_cast<size_t>(x) * 4 + 3] = 0;
      }
    }
  }
  return SUCCESS;
}

}  // namespace dibkit
