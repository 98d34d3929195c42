// The peers' loads and FreeImage's writer, each behind a plain function: FreeImage's header
// declares Windows names (tagRGBQUAD, ...) that our host header declares too,
// so the two never meet in one translation unit.
#ifndef DIBKIT_BENCH_PEERS_H
#define DIBKIT_BENCH_PEERS_H

#include <cstdint>
#include <string>

namespace peers {
void Start();
void Stop();
// Load the file and free the result; false with a reason when it fails.
bool FreeImageLoad(const char* path, std::string* error);
bool StbLoad(const char* path, std::string* error);

// A FreeImage bitmap for its writer, built from rows in storage order
// (bottom row first, `stride` bytes apart) and, up to 8 bits, a palette of
// `colours` entries (blue, green, red, reserved). nullptr when FreeImage
// cannot allocate it.
void* FreeImageBitmap(int width, int height, int bpp, const uint8_t* rows, int stride,
                      const uint8_t* palette, int colours);
void FreeImageFree(void* bitmap);
// FreeImage_Save as a BMP, with BMP_SAVE_RLE when `rle`.
bool FreeImageSave(void* bitmap, const char* path, bool rle, std::string* error);
}  // namespace peers

#endif  // DIBKIT_BENCH_PEERS_H
