// Scaling and squaring pictures for icon sets.
//
// The resampler is stb_image_resize (Debian's libstb-dev): a separable
// filter with a choice of kernels, premultiplied-alpha weighting done
// inside, no dependencies, and one allocation per call that we route through
// operator new so that a failure is ERR_MEMORY and never an abort. The
// kernel is Catmull-Rom: it interpolates (a flat area stays exactly its
// colour and a one-pixel line keeps its contrast longer than under
// Mitchell's smoothing, which matters at 16 and 24 pixels), and its support
// of 2 source pixels a side, widened by the scale, averages every source
// pixel when a 1024-pixel logo becomes 16. Channel values are filtered as
// they are stored (no sRGB linearisation), as Pillow, ImageMagick's default
// and the desktop's icon loaders do, so that a set made here matches what
// other tools make from the same picture.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "dibkit/icons.h"

namespace {

void* ResizeAlloc(size_t size) { return ::operator new(size, std::nothrow); }
void ResizeFree(void* p) { ::operator delete(p); }

}  // namespace

#define STBIR_MALLOC(size, context) ((void)(context), ResizeAlloc(size))
#define STBIR_FREE(ptr, context) ((void)(context), ResizeFree(ptr))
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wconversion"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#endif
#include <stb_image_resize.h>
#pragma GCC diagnostic pop

namespace dibkit {

namespace {

bool Matches(const Rgba& in) {
  if (in.width < 0 || in.height < 0) return false;
  return in.pixels.size() ==
         static_cast<uint64_t>(in.width) * static_cast<uint64_t>(in.height) * 4;
}

}  // namespace

int32_t ResizeRgba(const Rgba& in, int32_t width, int32_t height, Rgba* out) {
  *out = Rgba();
  if (!Matches(in) || in.width == 0 || in.height == 0 || width < 1 || height < 1) {
    return ERR_FORMAT;
  }
  const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  // stb takes ints for sizes and strides.
  if (static_cast<uint64_t>(in.width) * 4 > INT32_MAX || static_cast<uint64_t>(width) * 4 > INT32_MAX) {
    return ERR_MEMORY;
  }
  Rgba result;
  try {
    result.pixels.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  result.width = width;
  result.height = height;
  if (width == in.width && height == in.height) {
    result.pixels = in.pixels;
  } else {
    const int ok = stbir_resize_uint8_generic(
        in.pixels.data(), in.width, in.height, in.width * 4, result.pixels.data(), width, height,
        width * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR,
        nullptr);
    if (ok == 0) return ERR_MEMORY;
  }
  // What lies under alpha 0 is no colour: keep it out of the files.
  for (size_t i = 0; i < result.pixels.size(); i += 4) {
    if (result.pixels[i + 3] == 0) std::memset(&result.pixels[i], 0, 4);
  }
  *out = std::move(result);
  return SUCCESS;
}

int32_t SquareRgba(const Rgba& in, Rgba* out) {
  return CentreRgba(in, std::max(in.width, in.height), out);
}

int32_t CentreRgba(const Rgba& in, int32_t side, Rgba* out) {
  *out = Rgba();
  if (!Matches(in) || side < in.width || side < in.height) return ERR_FORMAT;
  Rgba result;
  result.width = side;
  result.height = side;
  try {
    result.pixels.assign(static_cast<size_t>(side) * static_cast<size_t>(side) * 4, 0);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  const int32_t left = (side - in.width) / 2;
  const int32_t top = (side - in.height) / 2;
  const size_t rowBytes = static_cast<size_t>(in.width) * 4;
  for (int32_t y = 0; y < in.height; ++y) {
    const uint8_t* from = in.pixels.data() + static_cast<size_t>(y) * rowBytes;
    uint8_t* to = result.pixels.data() +
                  (static_cast<size_t>(top + y) * static_cast<size_t>(side) + static_cast<size_t>(left)) * 4;
    if (rowBytes != 0) std::memcpy(to, from, rowBytes);
  }
  *out = std::move(result);
  return SUCCESS;
}

}  // namespace dibkit
