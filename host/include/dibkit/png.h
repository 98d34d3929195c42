// The host's own PNG codec (libpng) and the movable global blocks in which
// the save-to-memory callback hands out a PNG stream.
#ifndef DIBKIT_PNG_H
#define DIBKIT_PNG_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BmpHost.h"

namespace dibkit {

// Encodes `height` rows, top row first, each exactly as libpng lays out a row
// of `colorType` (PNG_COLOR_TYPE_*) at `bitDepth`. paletteRgb holds
// paletteCount R,G,B triples (palette images only); trnsAlpha, when given,
// trnsCount alpha values of the palette entries. xDpi > 0 writes a pHYs
// chunk (dots per inch converted to pixels per metre; yDpi <= 0 takes
// xDpi). `interlace` writes Adam7. False on bad arguments or when libpng
// refuses; *out then is empty.
bool EncodePng(const uint8_t* rows, int32_t width, int32_t height, int colorType, int bitDepth,
               const uint8_t* paletteRgb, int paletteCount, const uint8_t* trnsAlpha,
               int trnsCount, int32_t xDpi, int32_t yDpi, std::vector<uint8_t>* out,
               bool interlace = false);

// Encodes 8-bit R,G,B,A pixels, top row first, width × 4 bytes a row.
bool EncodePngRgba(const uint8_t* rgba, int32_t width, int32_t height, std::vector<uint8_t>* out);

// A host bitmap as a PNG stream. bitsPerPixel 0: at the picture's own depth
// (palette pictures of 1, 2, 4 and 8 bits as palette streams of that bit
// depth with their palette and indexes, grey ramps as grey streams, 16 and
// 24 bits as RGB, 32 bits as RGB or, with alpha, RGBA). 1, 4, 8, 24 or 32:
// at that depth through the save conversion. Transparency (the bitmap's
// alpha where the RGBA export takes it, else its region) is kept at every
// depth: transparent copies of the colours of transparent pixels behind a
// palette stream's palette, made transparent by tRNS (the bit depth grows
// when the palette needs the room), else RGBA.
// Statuses: SUCCESS, ERR_BPP, ERR_FORMAT (a record that cannot hold its
// rows), ERR_UNSUPPORTED (no pixels a side), FAILURE (no pixel memory),
// ERR_MEMORY.
int32_t EncodeBitmapPng(const _BITMAPHANDLE* bitmap, int32_t bitsPerPixel,
                        std::vector<uint8_t>* out);

// Decodes any PNG stream to 8-bit R,G,B,A, top row first. False for a bad or
// truncated stream, or one of more than 2^28 pixels.
bool DecodePngRgba(const uint8_t* data, size_t size, int32_t* w, int32_t* h,
                   std::vector<uint8_t>* rgba);

}  // namespace dibkit

extern "C" {
// A new movable block of `size` zero bytes (GlobalLock gives its bytes;
// V_GlobalFree or V_OsFreeHandle release it); null when memory is short.
// Tracked in the ledger as a global block.
V_EXPORT void* dibkit_GlobalAlloc(uint64_t size);
// The size a block was made with; 0 for an unknown handle.
V_EXPORT uint64_t dibkit_GlobalSize(void* hMem);
// Locks a block holds now; -1 for an unknown handle.
V_EXPORT int32_t dibkit_GlobalLockCount(void* hMem);
}

#endif  // DIBKIT_PNG_H
