// The host's one reading of a bitmap's pixels and its alpha rule (Pixels.h),
// and the exports through which the C++ API reaches them.
#include "Pixels.h"

#include <cstring>

#include "dibkit/dibkit.h"

namespace dibkit::kernel {

// Turns one storage row of a bitmap record into four bytes a pixel, and settles whether the fourth
// byte of 32-bit pixels counts as alpha. LayoutOf reads the record's fields into a PixelLayout,
// and DecodeBgra works from that alone, so one layout can serve many rows. The alpha side is
// separate: MarkAlpha and AlphaMarked share one bit of uHostFlags, which AlphaTaken consults
// before it scans pixels. The exports wrap these functions for the C++ API.
PixelLayout LayoutOf(const _BITMAPHANDLE* b) {
  PixelLayout l;
  // A negative width becomes 0 here, since DecodeBgra casts it to unsigned and would otherwise
  // loop over a huge count.
  l.width = b->Width > 0 ? b->Width : 0;
  l.bpp = b->BitsPerPixel;
  l.is565 = b->BitsPerPixel == 16 && b->Order == ORDER_RGB565;
  l.redFirst = b->BitsPerPixel >= 24 && b->Order == ORDER_RGB;
  l.palette = b->BitsPerPixel <= 8 ? b->Palette : nullptr;
  return l;
}

void DecodeBgra(const PixelLayout& layout, const uint8_t* src, uint8_t* out) {
  const uint32_t w = static_cast<uint32_t>(layout.width);
  // A picture of no columns may have no pixel memory at all (null rows).
  if (w == 0) return;
  switch (layout.bpp) {
    case 16:
      for (uint32_t x = 0; x < w; ++x, src += 2, out += 4) {
        // The word is stored low byte first: bytes 00 F8 give 0xF800, which as 5-6-5 is red 31,
        // expanded to 255, with green and blue 0.
        const uint32_t p = uint32_t{src[0]} | (uint32_t{src[1]} << 8);
        if (layout.is565) {
          out[2] = Expand5((p >> 11) & 0x1F);
          out[1] = Expand6((p >> 5) & 0x3F);
        } else {
          out[2] = Expand5((p >> 10) & 0x1F);
          out[1] = Expand5((p >> 5) & 0x1F);
        }
        out[0] = Expand5(p & 0x1F);
        out[3] = 255;
      }
      return;
    case 24:
      for (uint32_t x = 0; x < w; ++x, src += 3, out += 4) {
        out[0] = layout.redFirst ? src[2] : src[0];
        out[1] = src[1];
        out[2] = layout.redFirst ? src[0] : src[2];
        out[3] = 255;
      }
      return;
    case 32:
      if (!layout.redFirst) {
        std::memcpy(out, src, static_cast<size_t>(w) * 4);
        return;
      }
      for (uint32_t x = 0; x < w; ++x, src += 4, out += 4) {
        out[0] = src[2];
        out[1] = src[1];
        out[2] = src[0];
        out[3] = src[3];
      }
      return;
    default: {
      static const tagRGBQUAD kBlack{0, 0, 0, 0};
      // src stays at the start of the row because UnpackIndex finds the byte from x: at 4 bits,
      // pixel 3 is the low half of src[1].
      for (uint32_t x = 0; x < w; ++x, out += 4) {
        // The palette storage holds 256 entries, zero past what was set, so
        // any index of 8 bits or fewer has an entry.
        const tagRGBQUAD& e =
            layout.palette ? layout.palette[UnpackIndex(src, x, layout.bpp)] : kBlack;
        out[0] = e.rgbBlue;
        out[1] = e.rgbGreen;
        out[2] = e.rgbRed;
        out[3] = 255;
      }
      return;
    }
  }
}

bool AlphaMarked(const _BITMAPHANDLE* b) { return b && (b->uHostFlags & kHostAlpha) != 0; }

void MarkAlpha(_BITMAPHANDLE* b, bool alpha) {
  if (!b) return;
  if (alpha) b->uHostFlags |= kHostAlpha;
  else b->uHostFlags &= ~kHostAlpha;
}

bool AlphaTaken(const _BITMAPHANDLE* b) {
  if (!b || b->BitsPerPixel != 32) return false;
  if (AlphaMarked(b)) return true;
  if (!b->pPixels || b->Width <= 0 || b->Height <= 0 || b->BytesPerLine < 0) return false;
  const uint64_t stride = static_cast<uint64_t>(b->BytesPerLine);
  // Dividing the storage size by the height avoids a product that could overflow: with 10 rows of
  // 400 bytes, 3999 bytes give 399 and are refused.
  if (stride < static_cast<uint64_t>(b->Width) * 4 ||
      b->uPixelBytes / static_cast<uint64_t>(b->Height) < stride)
    return false;
  for (int32_t r = 0; r < b->Height; ++r) {
    const uint8_t* row = b->pPixels + stride * static_cast<uint64_t>(r);
    for (int32_t x = 0; x < b->Width; ++x)
      if (row[static_cast<size_t>(x) * 4 + 3] != 0) return true;
  }
  return false;
}

}  // namespace dibkit::kernel

namespace k = dibkit::kernel;

extern "C" {

void dibkit_SetBitmapAlpha(_BITMAPHANDLE* pBitmap, int32_t bAlpha) {
  k::MarkAlpha(pBitmap, bAlpha != 0);
}

int32_t dibkit_BitmapAlphaMarked(const _BITMAPHANDLE* pBitmap) {
  return k::AlphaMarked(pBitmap) ? 1 : 0;
}

int32_t dibkit_BitmapAlphaTaken(const _BITMAPHANDLE* pBitmap) {
  return k::AlphaTaken(pBitmap) ? 1 : 0;
}

// pRgba must hold 4 bytes for each pixel of the width. The caller passes bAlpha because the alpha
// rule looks at the whole bitmap, which one row cannot answer.
void dibkit_DecodeRowRgba(const _BITMAPHANDLE* pBitmap, const uint8_t* pRow, int32_t bAlpha,
                          uint8_t* pRgba) {
  if (!pBitmap || !pRow || !pRgba) return;
  const k::PixelLayout layout = k::LayoutOf(pBitmap);
  k::DecodeBgra(layout, pRow, pRgba);
  const uint32_t w = static_cast<uint32_t>(layout.width);
  for (uint32_t x = 0; x < w; ++x, pRgba += 4) {
    const uint8_t b = pRgba[0];
    pRgba[0] = pRgba[2];
    pRgba[2] = b;
    if (!bAlpha) pRgba[3] = 255;
  }
}

}  // extern "C"
