// What the filter's save takes for a format, asked of the filter itself so
// that no caller keeps a copy of its rules: each depth and size is tried on a
// bitmap record without pixels, with a row conversion and a PNG encoder that
// end the save with a status of their own before anything is opened or
// taken. A refusal of the request (ERR_BPP, ERR_SIZE, ERR_UNSUPPORTED) comes
// before either callback; any other answer means the request passed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibkit {

namespace {

// No status code has this value: the callbacks' answer that ends a probe.
constexpr int32_t kProbeStop = -7919;

int32_t StopAtStart(_BITMAPHANDLE*, _BITMAPHANDLE**, int32_t, uint32_t*, uint8_t**, int32_t,
                    void*, void*, uint8_t**) {
  return kProbeStop;
}

int32_t StopAtRow(_BITMAPHANDLE*, _BITMAPHANDLE*, uint8_t*, int32_t, int32_t, uint32_t, void*,
                  void*, uint8_t*) {
  return kProbeStop;
}

int32_t StopRows(_BITMAPHANDLE*, _BITMAPHANDLE**, uint32_t*, uint8_t**, uint8_t**) {
  return SUCCESS;
}

int32_t StopAtEncode(void**, _BITMAPHANDLE*, int32_t, int32_t, int32_t, uint64_t*,
                     _FILEOPTIONS*) {
  return kProbeStop;
}

// True when the filter's save takes `format` at `bpp` for a picture of
// width × height.
bool Takes(int32_t format, uint32_t flags, int32_t bpp, int32_t width, int32_t height) {
  _BITMAPHANDLE source;
  std::memset(&source, 0, sizeof source);
  source.uStructSize = sizeof source;
  source.Width = width;
  source.Height = height;
  source.BitsPerPixel = 24;
  source.Order = ORDER_BGR;
  source.ViewPerspective = VIEW_BOTTOM_UP;
  _FILEOPTIONS options;
  std::memset(&options, 0, sizeof options);
  options.uStructSize = sizeof options;
  // A name no file can have: were a request to get past every check, its
  // open would still fail.
  const char16_t name[] = u"";
  _SAVEDISPATCH dispatch;
  std::memset(&dispatch, 0, sizeof dispatch);
  dispatch.uStructSize = sizeof dispatch;
  dispatch.pszFileName = name;
  dispatch.pBitmap = &source;
  dispatch.nBitsPerPixel = bpp;
  dispatch.nFormat = format;
  dispatch.uFlags = flags;
  dispatch.pSaveOptions = &options;
  dispatch.pfnStartRows = StopAtStart;
  dispatch.pfnGetRow = StopAtRow;
  dispatch.pfnStopRows = StopRows;
  dispatch.pfnSaveToMemory = StopAtEncode;
  const int32_t st = fltSaveBMP(&dispatch);
  return st != ERR_BPP && st != ERR_SIZE && st != ERR_UNSUPPORTED;
}

// The largest n in 1 .. 2^31 - 1 for which takes(n) holds, given takes(1);
// 0 when every n is taken. Limits are sides of a square a format holds, so
// the answer is monotone.
template <typename Takes>
int32_t Largest(Takes takes) {
  constexpr int32_t kMax = INT32_MAX;
  if (takes(kMax)) return 0;
  int64_t good = 1;
  int64_t bad = kMax;
  while (bad - good > 1) {
    const int64_t mid = good + (bad - good) / 2;
    if (takes(static_cast<int32_t>(mid))) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return static_cast<int32_t>(good);
}

}  // namespace

SaveLimits SaveLimitsOf(int32_t format, uint32_t flags) {
  SaveLimits limits;
  for (const int32_t bpp : {1, 2, 4, 8, 16, 24, 32}) {
    if (Takes(format, flags, bpp, 1, 1)) limits.depths.push_back(bpp);
  }
  if (limits.depths.empty()) return limits;
  // At the smallest depth the rows of a wide picture fit their fields
  // longest, so what stops a wider one is the format's own side.
  const int32_t bpp = limits.depths.front();
  const int32_t width = Largest([&](int32_t n) { return Takes(format, flags, bpp, n, 1); });
  const int32_t height = Largest([&](int32_t n) { return Takes(format, flags, bpp, 1, n); });
  // A side limited by the headers' 32-bit sizes alone is no side of the
  // format's own: only a side far below them counts.
  constexpr int32_t kHeaderBound = 1 << 24;
  const int32_t side = width == 0 ? height : height == 0 ? width : std::min(width, height);
  limits.largestSide = side > 0 && side < kHeaderBound ? side : 0;
  return limits;
}

}  // namespace dibkit
