// Layout computations shared by every reader and writer of the filter: the
// depths a file may carry, the two forms of the row stride, the resolution
// conversions and the test for a PNG-compressed icon image. All of them are
// pure functions of their arguments; none keeps state.
#include "Bmp.h"

namespace bmp {

namespace {

// The two signatures a PNG-compressed icon image may begin with. Real files
// carry the standard one; some writers produced the second (0D 05 in place of
// 1A 0A), and readers accept both alike.
constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kPngSignatureAlt[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x0D, 0x05};

// Rounds a non-negative byte count down to a multiple of 4 after adding the
// three bytes that make it round up.
constexpr int64_t RoundTo4(int64_t bytes) { return (bytes + 3) & ~int64_t{3}; }

}  // namespace

// True for the depths a bitmap file may carry: 1, 4, 8, 16, 24 and 32.
bool IsFileDepth(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32:
      return true;
    default:
      return false;
  }
}

// True when the width is not negative and bits × width + 31 stays within 32
// bits. Only then do the per-depth stride and the shift stride agree, and only
// then does a size derived from the stride mean what it says; headers outside
// this range are refused by every reader.
bool StrideFits(int32_t bitsPerPixel, int32_t width) {
  if (bitsPerPixel < 0 || width < 0) return false;
  const uint64_t bits = static_cast<uint64_t>(bitsPerPixel) * static_cast<uint64_t>(width);
  return bits + 31 <= 0xFFFFFFFFull;
}

// The row reader's stride: per depth, the bytes of the row rounded up to a
// multiple of 4; 0 for a depth the reader does not know. 2 bits is known
// although no file header may carry it: headerless raw data takes its depth
// from the caller. Worked in 64 bits so that no width can overflow on the way; for every
// width that StrideFits accepts the value is that of the 32-bit signed form.
int32_t RowStride(int32_t bitsPerPixel, int32_t width) {
  const int64_t w = width;
  int64_t stride = 0;
  switch (bitsPerPixel) {
    case 1: stride = RoundTo4((w + 7) / 8); break;
    case 2: stride = RoundTo4((w + 3) / 4); break;
    case 4: stride = RoundTo4((w + 1) / 2); break;
    case 8: stride = RoundTo4(w); break;
    case 16: stride = RoundTo4(2 * w); break;
    case 24: stride = RoundTo4(3 * w); break;
    case 32: stride = 4 * w; break;
    default: stride = 0; break;
  }
  return static_cast<int32_t>(stride);
}

// The stride as the size computations of the query and the icon writers take
// it: the bits rounded up to whole 32-bit words, in wrapping unsigned 32-bit
// arithmetic.
uint32_t ShiftStride(uint32_t bitsPerPixel, uint32_t width) {
  return ((bitsPerPixel * width + 31u) >> 3) & ~3u;
}

// Pixels per metre to dots per inch, rounded to nearest. The product and sum
// wrap in signed 32 bits as files written by other tools expect; they are
// taken in unsigned arithmetic (where wrapping is defined) and converted back,
// which gives the same bits. The quotient truncates toward zero.
int32_t PpmToDpi(int32_t ppm) {
  const uint32_t scaled = static_cast<uint32_t>(ppm) * 254u + 5000u;
  return static_cast<int32_t>(scaled) / 10000;
}

// Dots per inch to pixels per metre, rounded to nearest, wrapping in unsigned
// 32 bits.
uint32_t DpiToPpm(uint32_t dpi) { return (dpi * 10000u + 127u) / 254u; }

// 1 when the 8 bytes are either PNG signature, else 0.
int32_t IsPngSignature(const uint8_t* bytes8) {
  if (V_MemoryCompare(bytes8, kPngSignature, sizeof kPngSignature) == 0) return 1;
  if (V_MemoryCompare(bytes8, kPngSignatureAlt, sizeof kPngSignatureAlt) == 0) return 1;
  return 0;
}

}  // namespace bmp
