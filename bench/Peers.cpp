/*
 * Wraps FreeImage and stb_image so that callers see only plain types and a void pointer for a
 * bitmap. The load functions decode a file, drop the result and report failure through the error
 * string. For saving, FreeImageBitmap builds the bitmap, FreeImageSave writes it, as often as
 * wanted, and FreeImageFree must release it.
 */
#include "Peers.h"

#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <stb/stb_image.h>

#include <cstring>

namespace peers {

void Start() { FreeImage_Initialise(FALSE); }
void Stop() { FreeImage_DeInitialise(); }

bool FreeImageLoad(const char* path, std::string* error) {
  FIBITMAP* dib = FreeImage_Load(FIF_BMP, path, BMP_DEFAULT);
  if (!dib) {
    *error = "FreeImage_Load failed";
    return false;
  }
  // Uses the pixel pointer, so that the compiler cannot treat the result as unused.
  benchmark::DoNotOptimize(FreeImage_GetBits(dib));
  FreeImage_Unload(dib);
  return true;
}

bool StbLoad(const char* path, std::string* error) {
  int w = 0, h = 0, c = 0;
  // The last 0 keeps the file's own channel count.
  stbi_uc* p = stbi_load(path, &w, &h, &c, 0);
  if (!p) {
    *error = std::string("stbi_load: ") + stbi_failure_reason();
    return false;
  }
  benchmark::DoNotOptimize(p);
  stbi_image_free(p);
  return true;
}

void* FreeImageBitmap(int width, int height, int bpp, const uint8_t* rows, int stride,
                      const uint8_t* palette, int colours) {
  FIBITMAP* dib = FreeImage_Allocate(width, height, bpp);
  if (!dib) return nullptr;
  const unsigned pitch = FreeImage_GetPitch(dib);
  // The smaller of the two row lengths, so that the copy overruns neither side.
  const unsigned copy = pitch < static_cast<unsigned>(stride) ? pitch : static_cast<unsigned>(stride);
  for (int y = 0; y < height; ++y) {  // scan line 0 is the bottom row, as ours
    memcpy(FreeImage_GetScanLine(dib, y), rows + static_cast<size_t>(y) * stride, copy);
  }
  // Null for bitmaps without a palette, in which case `palette` is never read.
  if (RGBQUAD* pal = FreeImage_GetPalette(dib)) {
    const int n = colours < static_cast<int>(FreeImage_GetColorsUsed(dib)) ? colours
                                                                          : static_cast<int>(FreeImage_GetColorsUsed(dib));
    memcpy(pal, palette, static_cast<size_t>(n) * 4);
  }
  return dib;
}

void FreeImageFree(void* bitmap) { FreeImage_Unload(static_cast<FIBITMAP*>(bitmap)); }

bool FreeImageSave(void* bitmap, const char* path, bool rle, std::string* error) {
  // The bitmap stays the caller's, whether the save succeeds or fails.
  if (!FreeImage_Save(FIF_BMP, static_cast<FIBITMAP*>(bitmap), path, rle ? BMP_SAVE_RLE : BMP_DEFAULT)) {
    *error = "FreeImage_Save failed";
    return false;
  }
  return true;
}

}  // namespace peers
