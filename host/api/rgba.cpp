// Export of a host bitmap to 8-bit RGBA for display and PNG files.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibkit {

namespace {

// 5 or 6 bits to 8 by repeating the high bits below, so that the largest
// value becomes 255 and 0 stays 0.
// Channels scale to 8 bits by rounding v × 255 / max, which is what careful
// readers show (bit replication is off by one for a few values).
inline uint8_t Expand5(uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }
inline uint8_t Expand6(uint32_t v) { return static_cast<uint8_t>((v * 255 + 31) / 63); }

// Bytes a row of `width` pixels needs at `bpp`, 64-bit.
uint64_t RowBytes(int32_t width, int32_t bpp) {
  return (static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp) + 7) / 8;
}

bool Supported(int32_t bpp) {
  switch (bpp) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
  }
}

// One storage row to RGBA, alpha 255 except at 32 bits with useAlpha.
void ConvertRow(const _BITMAPHANDLE& h, const uint8_t* src, bool useAlpha, uint8_t* dst) {
  const int32_t width = h.Width;
  const int32_t bpp = h.BitsPerPixel;
  if (bpp <= 8) {
    static const tagRGBQUAD kBlack{0, 0, 0, 0};
    const uint32_t perByte = 8 / static_cast<uint32_t>(bpp);
    const uint32_t valueMask = (1u << bpp) - 1;
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t ux = static_cast<uint32_t>(x);
      const uint32_t shift = 8 - static_cast<uint32_t>(bpp) * (ux % perByte + 1);
      const uint32_t index = (src[ux / perByte] >> shift) & valueMask;
      // The palette storage holds 256 entries, zero past what was set, so any
      // index of 8 bits or fewer has an entry.
      const tagRGBQUAD& e = h.Palette ? h.Palette[index] : kBlack;
      dst[0] = e.rgbRed;
      dst[1] = e.rgbGreen;
      dst[2] = e.rgbBlue;
      dst[3] = 255;
      dst += 4;
    }
    return;
  }
  if (bpp == 16) {
    const bool is565 = h.Order == ORDER_RGB565;
    for (int32_t x = 0; x < width; ++x, src += 2, dst += 4) {
      const uint32_t p = static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8);
      if (is565) {
        dst[0] = Expand5((p >> 11) & 0x1F);
        dst[1] = Expand6((p >> 5) & 0x3F);
      } else {
        dst[0] = Expand5((p >> 10) & 0x1F);
        dst[1] = Expand5((p >> 5) & 0x1F);
      }
      dst[2] = Expand5(p & 0x1F);
      dst[3] = 255;
    }
    return;
  }
  const bool redFirst = h.Order == ORDER_RGB;
  const int32_t step = bpp / 8;
  for (int32_t x = 0; x < width; ++x, src += step, dst += 4) {
    dst[0] = redFirst ? src[0] : src[2];
    dst[1] = src[1];
    dst[2] = redFirst ? src[2] : src[0];
    dst[3] = (bpp == 32 && useAlpha) ? src[3] : 255;
  }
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

  // The fourth byte is alpha only when some pixel has it non-zero: most
  // 32-bit files leave it 0 and mean opaque.
  bool useAlpha = false;
  if (h.BitsPerPixel == 32) {
    for (int32_t r = 0; r < h.Height && !useAlpha; ++r) {
      const uint8_t* row = h.pPixels + stride * static_cast<uint64_t>(r);
      for (int32_t x = 0; x < h.Width; ++x) {
        if (row[static_cast<size_t>(x) * 4 + 3] != 0) {
          useAlpha = true;
          break;
        }
      }
    }
  }

  out->pixels.assign(static_cast<size_t>(pixels) * 4, 0);
  out->width = h.Width;
  out->height = h.Height;
  const uint64_t maskStride = (static_cast<uint64_t>(h.Width) + 31) / 32 * 4;
  for (int32_t y = 0; y < h.Height; ++y) {
    const int32_t r = h.ViewPerspective == VIEW_TOP_DOWN ? y : h.Height - 1 - y;
    uint8_t* dst = out->pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(h.Width) * 4;
    ConvertRow(h, h.pPixels + stride * static_cast<uint64_t>(r), useAlpha, dst);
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
