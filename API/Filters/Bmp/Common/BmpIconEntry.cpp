// The two records every icon and cursor image is described by: its 16-byte
// directory entry and, for a bitmap image, its 40-byte information header.
// The save driver's new files and the insert writer's added images both
// take them from here, field by field, so that the two roads cannot differ.
#include "Bmp.h"

namespace bmp {

namespace {

constexpr uint32_t kInfoHeaderSize = 40;

bool Paletted(int32_t bpp) { return bpp == 1 || bpp == 4 || bpp == 8; }

}  // namespace

uint32_t MaskRowBytes(uint32_t width) { return ((width + 31u) >> 3) & ~3u; }

uint32_t EntryColours(int32_t bpp) { return bpp >= 1 && bpp < 8 ? uint32_t{1} << bpp : 0; }

void PutIconEntry(uint8_t* out, const IconEntry& e) {
  out[0] = static_cast<uint8_t>(e.width);   // 256 is written as 0
  out[1] = static_cast<uint8_t>(e.height);
  out[2] = static_cast<uint8_t>(e.colours);
  out[3] = 0;                               // reserved
  Put16(out + 4, static_cast<uint16_t>(e.planes));
  Put16(out + 6, static_cast<uint16_t>(e.bitCount));
  Put32(out + 8, e.bytes);
  Put32(out + 12, e.offset);
}

uint32_t BitmapImageSize(const IconImageShape& s) {
  return (MaskRowBytes(s.width) + s.rowBytes) * s.height;
}

// The palette or nothing behind the header: 2^bpp entries up to 8 bits.
// The three 5-6-5 masks of 16-bit rows are not counted, as the directory
// has never counted them.
IconEntry BitmapImageEntry(const IconImageShape& s, uint32_t saveFlags, bool cursor,
                           uint32_t offset) {
  const int32_t bpp = s.bpp;
  IconEntry e;
  e.width = s.width;
  e.height = s.height;
  e.colours = EntryColours(s.rowBits);
  // A 32-bit image of the host's extension names its planes and depth, as
  // Windows writes them; the filter's own bitmap images leave both 0, and a
  // cursor's two fields are its hot spot, 0, 0.
  if (!cursor && bpp == 32 && (saveFlags & SAVE_ICON32) != 0) {
    e.planes = 1;
    e.bitCount = 32;
  }
  const uint32_t palette = Paletted(bpp) ? 4u << bpp : 0;
  e.bytes = kInfoHeaderSize + palette + BitmapImageSize(s);
  e.offset = offset;
  return e;
}

IconEntry PngImageEntry(const _BITMAPHANDLE* source, int32_t bpp, uint32_t streamSize,
                        uint32_t offset) {
  IconEntry e;
  e.width = static_cast<uint32_t>(source->Width);
  e.height = static_cast<uint32_t>(source->Height);
  e.colours = EntryColours(bpp);
  e.planes = 0;
  e.bitCount = static_cast<uint32_t>(bpp);
  e.bytes = streamSize;
  e.offset = offset;
  return e;
}

// Height counts the image rows and the AND-mask rows; no resolutions.
void PutIconImageHeader(uint8_t* out, const IconImageShape& s) {
  Put32(out, kInfoHeaderSize);                                    // header size
  Put32(out + 4, s.width);                                        // width
  Put32(out + 8, s.height * 2);                                   // height, image and mask
  Put16(out + 12, 1);                                             // planes
  Put16(out + 14, static_cast<uint16_t>(s.bpp));                  // bit count
  Put32(out + 16, s.is565 ? 3 : 0);                               // compression
  Put32(out + 20, BitmapImageSize(s));                            // image size
  Put32(out + 24, 0);                                             // horizontal resolution
  Put32(out + 28, 0);                                             // vertical resolution
  Put32(out + 32, 0);                                             // colours used
  Put32(out + 36, 0);                                             // important colours
}

}  // namespace bmp
