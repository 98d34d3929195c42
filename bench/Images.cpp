/*
 * Makes synthetic pictures and the pieces of the BMP files that hold them. Field and Flat give a
 * value of 0 to 255 for a pixel, and the row coders append the RLE codes of a row of indices to a
 * byte vector. The header and palette writers append their fields in call order, file header
 * first, and WriteFile puts header and pixels on disk one behind the other. PeakMemory stands
 * apart: it reads the process's own memory figures from Linux's /proc.
 */
#include "Images.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cmath>
#include <fstream>

namespace benchimg {

// Rounds the row's bits up to whole 32-bit words: 5 pixels of 8 bits are 40 bits, (40 + 31) / 32 =
// 2 words, 8 bytes.
int Stride(int bpp, int width) { return ((width * bpp + 31) / 32) * 4; }

Field::Field(int w, int h, uint32_t seed) : sx_(w), sy_(h), state_(seed) {
  for (int x = 0; x < w; ++x) sx_[x] = static_cast<int>(60 * std::sin(x / 211.0) + 12 * std::sin(x / 37.0));
  for (int y = 0; y < h; ++y) sy_[y] = static_cast<int>(50 * std::cos(y / 173.0) + 10 * std::sin(y / 29.0));
}

int Field::At(int x, int y) {
  int v = 128 + sx_[x] + sy_[y] + Grain();
  // The waves reach about ±72 and ±60, so with the grain the sum can just leave 0..255 at both
  // ends.
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

int Field::Grain() {  // mostly 0, sometimes ±1..3
  state_ = state_ * 1664525u + 1013904223u;
  uint32_t r = state_ >> 24;
  // 40 of the top byte's 256 values come to the modulo: 217 % 7 = 0 gives -3.
  return r < 216 ? 0 : static_cast<int>(r % 7) - 3;
}

int Flat(int x, int y) { return ((x / 512) * 7 + (y / 512) * 3) & 0xFF; }

void FileHeader(Writer* w, uint32_t headerBytes, uint32_t paletteEntries, uint32_t pixelBytes) {
  // With a 40-byte info header and 256 colours the pixels start at 14 + 40 + 1024 = 1078.
  const uint32_t offset = 14 + headerBytes + paletteEntries * 4;
  w->U8('B'); w->U8('M');
  w->U32(offset + pixelBytes);
  w->U32(0);
  w->U32(offset);
}

void InfoHeader(Writer* w, int width, int height, int bpp, uint32_t compression,
                uint32_t imageBytes, uint32_t colours) {
  w->U32(40); w->U32(width); w->U32(height); w->U16(1); w->U16(bpp);
  w->U32(compression); w->U32(imageBytes); w->U32(2835); w->U32(2835);
  w->U32(colours); w->U32(0);
}

void GreyPalette(Writer* w, int entries) {
  for (int i = 0; i < entries; ++i) {
    // A single entry would divide by zero. With 16 entries, i = 1 gives v = 17 and the bytes 17,
    // 238, 51, 0.
    const uint32_t v = entries == 1 ? 0 : static_cast<uint32_t>(i * 255 / (entries - 1));
    w->U8(v); w->U8(255 - v); w->U8((v * 3) & 0xFF); w->U8(0);
  }
}

void Rle8Row(const uint8_t* px, int n, Bytes* out) {
  int i = 0;
  while (i < n) {
    int run = 1;
    while (i + run < n && run < 255 && px[i + run] == px[i]) ++run;
    if (run >= 3 || n - i < 3) {
      out->push_back(static_cast<uint8_t>(run));
      out->push_back(px[i]);
      i += run;
      continue;
    }
    // A literal stretch up to the next run of three.
    int lit = 0;
    while (i + lit < n && lit < 255) {
      if (i + lit + 2 < n && px[i + lit] == px[i + lit + 1] && px[i + lit] == px[i + lit + 2]) break;
      ++lit;
    }
    if (lit < 3) {  // too short for a literal: code it as runs of one or two
      // Codes one pixel and looks again, since 0, 1 and 2 behind a zero byte mean end of line, end
      // of bitmap and delta. So 5 5 7 7 7 becomes 1 5, 1 5, 3 7.
      out->push_back(static_cast<uint8_t>(1));
      out->push_back(px[i]);
      i += 1;
      continue;
    }
    out->push_back(0);
    out->push_back(static_cast<uint8_t>(lit));
    out->insert(out->end(), px + i, px + i + lit);
    // Literal blocks fill whole 16-bit words; the count leaves the pad out.
    if (lit & 1) out->push_back(0);
    i += lit;
  }
}

void Rle4Row(const uint8_t* px, int n, Bytes* out) {
  int i = 0;
  while (i < n) {
    int run = 1;
    while (i + run < n && run < 255 && px[i + run] == px[i]) ++run;
    if (run >= 3 || n - i < 3) {
      out->push_back(static_cast<uint8_t>(run));
      // Both halves carry the index, which must stay below 16 or it would spill into the upper
      // half.
      out->push_back(static_cast<uint8_t>(px[i] << 4 | px[i]));
      i += run;
      continue;
    }
    int lit = 0;
    while (i + lit < n && lit < 255) {
      if (i + lit + 2 < n && px[i + lit] == px[i + lit + 1] && px[i + lit] == px[i + lit + 2]) break;
      ++lit;
    }
    if (lit < 3) {
      out->push_back(1);
      out->push_back(static_cast<uint8_t>(px[i] << 4));
      i += 1;
      continue;
    }
    out->push_back(0);
    out->push_back(static_cast<uint8_t>(lit));
    // Five pixels take three bytes, the last one's low half 0, and the pad makes four.
    const int bytes = (lit + 1) / 2;
    for (int k = 0; k < bytes; ++k) {
      const uint8_t hi = px[i + 2 * k];
      const uint8_t lo = 2 * k + 1 < lit ? px[i + 2 * k + 1] : 0;
      out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    if (bytes & 1) out->push_back(0);
    i += lit;
  }
}

bool WriteFile(const std::string& path, const Bytes& header, const Bytes& pixels) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

long PeakMemory::Field(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  const size_t n = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, n) == 0) {
      // atol skips the blanks before the number and stops at the unit behind it.
      v = atol(line + n);
      break;
    }
  }
  fclose(f);
  return v;
}

void PeakMemory::Reset() {
  // Writing 5 lowers the kernel's peak to the present resident size, so it must come before the
  // base is read.
  if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", f);
    fclose(f);
  }
  baseKiB = Field("VmRSS:");
}

double PeakMemory::GrowthMB() const { return (Field("VmHWM:") - baseKiB) * 1024.0 / 1e6; }

}  // namespace benchimg
