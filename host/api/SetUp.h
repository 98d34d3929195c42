// How the host sets up the bitmap a load gets, shared by the C++ API and the
// record preparation for bindings.
#ifndef DIBKIT_HOST_API_SETUP_H
#define DIBKIT_HOST_API_SETUP_H

#include <cstdint>

#include "BmpHost.h"

namespace dibkit::detail {

// Geometry and description of the bitmap a load gets.
struct Setup {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  int32_t order = ORDER_RGB;
  int32_t viewPerspective = VIEW_BOTTOM_UP;
  int32_t xResolution = 0;
  int32_t yResolution = 0;
};

// Sets up the record (no pixel memory yet) with the setup's fields and
// ColorsUsed 2^bpp up to 8 bits, then applies the pixel limit. Statuses:
// SUCCESS, ERR_FORMAT (negative size), ERR_BPP (a depth no row of the pump
// can hold), ERR_MEMORY (over the limit) or the kernel's.
int32_t SetUpRecord(_BITMAPHANDLE* h, const Setup& setup, uint64_t maxPixels);

}  // namespace dibkit::detail

#endif  // DIBKIT_HOST_API_SETUP_H
