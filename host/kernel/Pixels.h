// The host's one reading of a bitmap's pixels: palette indexes, 5-5-5 and
// 5-6-5 words, blue-green-red and red-green-blue bytes, and the rule that
// says when the fourth byte of a 32-bit pixel is alpha. The RGBA export, the
// save conversion, the PNG encoder and the command all go through it, so
// that a picture means the same thing on every road out of the host.
#ifndef DIBKIT_HOST_KERNEL_PIXELS_H
#define DIBKIT_HOST_KERNEL_PIXELS_H

#include <cstdint>

#include "BmpHost.h"

namespace dibkit::kernel {

// Bits of _BITMAPHANDLE.uHostFlags.
inline constexpr uint32_t kHostAlpha = 1;  // the fourth bytes are alpha, all 0 included

// Channel scaling, rounding both ways so that 5 or 6 bits survive a trip
// through 8 exactly (bit replication is off by one for a few values).
inline uint8_t Expand5(uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }
inline uint8_t Expand6(uint32_t v) { return static_cast<uint8_t>((v * 255 + 31) / 63); }
inline uint32_t Reduce5(uint32_t v) { return (v * 31 + 127) / 255; }
inline uint32_t Reduce6(uint32_t v) { return (v * 63 + 127) / 255; }

// Pixel x of a packed row of 1, 2, 4 or 8 bits, high bits first.
inline uint32_t UnpackIndex(const uint8_t* row, uint32_t x, int32_t bpp) {
  switch (bpp) {
    case 8: return row[x];
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
    case 2: return (row[x >> 2] >> (6 - 2 * (x & 3))) & 0x03;
    default: return (row[x >> 3] >> (7 - (x & 7))) & 0x01;
  }
}

// How the pixels of one bitmap are laid out, taken from its record once.
struct PixelLayout {
  int32_t width = 0;
  int32_t bpp = 0;
  bool is565 = false;    // 16 bits: 5-6-5 (else 5-5-5)
  bool redFirst = false; // 24 and 32 bits: red, green, blue (else blue first)
  const tagRGBQUAD* palette = nullptr;  // up to 8 bits: 256 entries, or null (black)
};
PixelLayout LayoutOf(const _BITMAPHANDLE* b);

// One storage row to blue, green, red, alpha, 4 bytes a pixel: palette
// colours, 16-bit words scaled by rounding, red-first orders turned round.
// Alpha is the fourth byte of 32-bit pixels and 255 at every other depth;
// whether that fourth byte means anything is AlphaTaken's to say.
void DecodeBgra(const PixelLayout& layout, const uint8_t* src, uint8_t* out);

// True when the bitmap was marked as one whose fourth bytes are alpha (a
// PNG decoded with alpha, a PNG image of an icon, a bitmap the API was told
// about). The mark goes with the record's set-up: a new set-up clears it.
bool AlphaMarked(const _BITMAPHANDLE* b);
void MarkAlpha(_BITMAPHANDLE* b, bool alpha);
// The alpha rule: the fourth bytes of a 32-bit bitmap are its alpha when it
// was marked so, or else when some pixel's fourth byte is not 0 (a 32-bit
// BMP file often leaves that byte 0 and means opaque). False at every other
// depth and for a record without readable pixels.
bool AlphaTaken(const _BITMAPHANDLE* b);

}  // namespace dibkit::kernel

#endif  // DIBKIT_HOST_KERNEL_PIXELS_H
