// Helpers for the tests that save and edit through the host's real row
// conversion and PNG encoder: a save with counting callbacks (so a test can
// see that every start of the conversion has its stop, and that the stop
// comes last), pictures built in code, and small icon files made by saving.
#ifndef DIBKIT_TEST_SAVING_H
#define DIBKIT_TEST_SAVING_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Support.h"

namespace dt {

// What the counting callbacks saw during one save.
struct RowCalls {
  int starts = 0;
  int stops = 0;
  int rows = 0;
  int encodes = 0;
  // Files and tracked allocations still open when pfnStopRows came; the stop
  // is the last thing a save does, so both must be 0.
  size_t filesAtStop = 0;
  size_t allocationsAtStop = 0;
  bool Paired() const { return starts == stops; }
};

// fltSaveBMP on `bitmap` with the host's dibkit_StartRows, dibkit_GetRow,
// dibkit_StopRows and dibkit_SaveToMemory wrapped in counting callbacks.
// `options` as dibkit::Save takes them. *report (optional) gets the record's
// format and flags afterwards.
int32_t SaveCounted(const dibkit::Bitmap& bitmap, const std::string& path,
                    const dibkit::SaveOptions& options, RowCalls* calls,
                    dibkit::SaveReport* report = nullptr);

// fltDeletePageBMP on `path`.
int32_t DeletePageOf(const std::string& path, int32_t page);

// A picture of `width` x `height` at `bpp` (1, 4, 8, 16, 24, 32) made with
// dibkit::CreateBitmap: every pixel byte from `rng`; up to 8 bits a palette
// of `colours` entries (0: 2^bpp) of random colours, and pixel indexes below
// that count. `order` and `view` as CreateBitmap takes them.
dibkit::Bitmap RandomPicture(int32_t width, int32_t height, int32_t bpp, std::mt19937* rng,
                             int32_t order = ORDER_BGR, int32_t view = VIEW_BOTTOM_UP,
                             int32_t colours = 0);
// A region of roughly half the pixels, from `rng` (the mask shape
// Bitmap::SetRegionFromMask takes).
std::vector<uint8_t> RandomMask(int32_t width, int32_t height, std::mt19937* rng);

// A small icon (type 1) or cursor (type 2) file of `pages` bitmap images
// (sizes 3x2, 4x3, 5x4, ...; depths 8, 4, 24, 1 in turn), made by saving.
Bytes SmallIconFile(int pages, bool cursor = false, bool withPng = false);

// Little-endian fields of a byte vector.
uint16_t Get16(const Bytes& b, size_t at);
uint32_t Get32(const Bytes& b, size_t at);

// The image count of an icon or cursor file's directory (0 when the file
// is too short to hold one).
uint32_t PageCount(const Bytes& icon);
// The length an icon has when it holds nothing but its directory and the
// images the directory names.
size_t CompactLength(const Bytes& icon);

}  // namespace dt

#endif  // DIBKIT_TEST_SAVING_H
