// Picture content and file pieces that the benchmarks share: the "photo"
// field and the "flat" blocks, the RLE coders that made the load bench's
// files, and little-endian header writers.
#ifndef DIBKIT_BENCH_IMAGES_H
#define DIBKIT_BENCH_IMAGES_H

#include <cstdint>
#include <string>
#include <vector>

namespace benchimg {

using Bytes = std::vector<uint8_t>;

// The 4-byte-aligned stride of a row.
int Stride(int bpp, int width);

struct Writer {
  Bytes b;
  void U8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
  void U16(uint32_t v) { U8(v); U8(v >> 8); }
  void U32(uint32_t v) { U16(v); U16(v >> 16); }
};

// A smooth field with some grain, as a photograph quantised to few colours
// looks to a run-length coder: short runs mixed with literal stretches.
// At() draws the grain from a sequence: call it in row order.
class Field {
 public:
  Field(int w, int h, uint32_t seed);
  int At(int x, int y);  // 0..255

 private:
  int Grain();
  std::vector<int> sx_, sy_;
  uint32_t state_;
};

// Flat content: large blocks of one colour, 0..255.
int Flat(int x, int y);

void FileHeader(Writer* w, uint32_t headerBytes, uint32_t paletteEntries, uint32_t pixelBytes);
void InfoHeader(Writer* w, int width, int height, int bpp, uint32_t compression,
                uint32_t imageBytes, uint32_t colours);
// `entries` colours: an even ramp with the other channels mixed in.
void GreyPalette(Writer* w, int entries);

// RLE8 of one row of indices (no end code).
void Rle8Row(const uint8_t* px, int n, Bytes* out);
// RLE4 of one row of 4-bit indices, one index per byte (no end code).
void Rle4Row(const uint8_t* px, int n, Bytes* out);

bool WriteFile(const std::string& path, const Bytes& header, const Bytes& pixels);

// Peak resident set since the last Reset, where the kernel lets us reset
// the high-water mark.
struct PeakMemory {
  long baseKiB = 0;
  static long Field(const char* key);
  void Reset();
  double GrowthMB() const;
};

}  // namespace benchimg

#endif  // DIBKIT_BENCH_IMAGES_H
