// Icon mask bitmaps: the 1-bit AND mask behind every bitmap image of an icon
// or cursor. The host turns the source's region into a mask bitmap; its rows,
// inverted, are the file's AND mask. A 32-bit image made under the host's
// SAVE_ICON32 takes its mask from the alpha of its own rows instead. The save
// driver and the insert writer both write masks through this file alone.
#include "Bmp.h"

namespace bmp {

// The host's 1-bit mask of the source's region, open for row access; null
// when any step fails, with everything taken released.
_BITMAPHANDLE* MakeMask(_BITMAPHANDLE* source) {
  auto* mask =
      static_cast<_BITMAPHANDLE*>(V_LocalAlloc(1, sizeof(_BITMAPHANDLE), __LINE__, kTrackedPath));
  if (mask == nullptr) return nullptr;
  if (V_CreateMaskFromBitmapRgn(source, mask, sizeof(_BITMAPHANDLE)) != SUCCESS) {
    V_LocalFree(mask, __LINE__, kTrackedPath);
    return nullptr;
  }
  if (V_IntAccessBitmap(mask, 0) != SUCCESS) {
    V_FreeBitmap(mask);
    V_LocalFree(mask, __LINE__, kTrackedPath);
    return nullptr;
  }
  return mask;
}

void ReleaseMask(_BITMAPHANDLE* mask) {
  if (mask == nullptr) return;
  (void)V_IntReleaseBitmap(mask, 1, 1);
  V_FreeBitmap(mask);
  V_LocalFree(mask, __LINE__, kTrackedPath);
}

// The file's AND mask is the complement of the host's mask rows.
void InvertRow(uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

int32_t WriteMaskRow(V_HFILE file, _BITMAPHANDLE* mask, uint8_t* buffer, int32_t index) {
  const uint32_t bytes = static_cast<uint32_t>(mask->BytesPerLine);
  (void)V_GetBitmapRow(mask, buffer, index, bytes);
  InvertRow(buffer, bytes);
  return WriteAll(file, buffer, bytes) ? SUCCESS : ERR_WRITE;
}

bool AlphaMask::Begin(int32_t width, int32_t height) {
  if (width < 0 || height < 0 || width > kLargestBitmapSide || height > kLargestBitmapSide) {
    return false;
  }
  width_ = static_cast<uint32_t>(width);
  rowBytes_ = MaskRowBytes(width_);
  V_MemorySet(bits_, 0, static_cast<size_t>(rowBytes_) * static_cast<uint32_t>(height));
  return true;
}

// Bit 1 (transparent) where the alpha is 0; the padding bits stay 0. Only
// the pixels the delivered row holds are read.
void AlphaMask::TakeRow(int32_t i, const uint8_t* bgra, uint32_t rowBytes) {
  uint8_t* bits = bits_ + static_cast<size_t>(rowBytes_) * static_cast<uint32_t>(i);
  const uint32_t pixels = rowBytes / 4 < width_ ? rowBytes / 4 : width_;
  for (uint32_t x = 0; x < pixels; ++x) {
    if (bgra[4 * x + 3] == 0) bits[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
  }
}

int32_t AlphaMask::WriteRow(V_HFILE file, int32_t i) const {
  const uint8_t* bits = bits_ + static_cast<size_t>(rowBytes_) * static_cast<uint32_t>(i);
  return WriteAll(file, bits, rowBytes_) ? SUCCESS : ERR_WRITE;
}

}  // namespace bmp
