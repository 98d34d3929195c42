// Layout computations shared by every reader and writer (placeholder).
#include "Bmp.h"
namespace bmp {
bool IsFileDepth(int32_t b) { return b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32; }
bool StrideFits(int32_t b, int32_t w) { return w >= 0 && b >= 0 && uint64_t(b) * uint64_t(w) + 31 <= 0xFFFFFFFFull; }
int32_t RowStride(int32_t b, int32_t w) { return b > 0 ? int32_t(((uint64_t(b) * uint64_t(w) + 31) / 32) * 4) : 0; }
uint32_t ShiftStride(uint32_t b, uint32_t w) { return ((b * w + 31) >> 3) & ~3u; }
int32_t PpmToDpi(int32_t ppm) { return int32_t(uint32_t(ppm) * 254u + 5000u) / 10000; }
uint32_t DpiToPpm(uint32_t dpi) { return (dpi * 10000u + 127u) / 254u; }
int32_t IsPngSignature(const uint8_t* s) {
  static constexpr uint8_t a[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr uint8_t b[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x0D, 0x05};
  return (V_MemoryCompare(s, a, 8) == 0 || V_MemoryCompare(s, b, 8) == 0) ? 1 : 0;
}
}  // namespace bmp
