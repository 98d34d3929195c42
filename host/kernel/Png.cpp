// PNG streams in memory through libpng: the information and load callbacks
// of a load record, and the host's encoder and RGBA decoder.
#include "Kernel.h"
#include "dibkit/dibkit.h"
#include "dibkit/png.h"

namespace dibkit {

bool EncodePng(const uint8_t*, int32_t, int32_t, int, int, const uint8_t*, int, const uint8_t*,
               int, int32_t, int32_t, std::vector<uint8_t>* out) {
  if (out) out->clear();
  return false;
}

bool EncodePngRgba(const uint8_t*, int32_t, int32_t, std::vector<uint8_t>* out) {
  if (out) out->clear();
  return false;
}

bool DecodePngRgba(const uint8_t*, size_t, int32_t*, int32_t*, std::vector<uint8_t>* rgba) {
  if (rgba) rgba->clear();
  return false;
}

}  // namespace dibkit

extern "C" {

int32_t dibkit_InfoFromMemory(uint8_t*, _FILEINFO*, uint32_t, uint64_t, int32_t, _FILEOPTIONS*) {
  if (dibkit::kernel::FaultHits(dibkit::FaultKind::kInfoFromMemory))
    return dibkit::kernel::FaultStatus();
  return ERR_FORMAT;
}

int32_t dibkit_LoadFromMemory(uint8_t*, _BITMAPHANDLE*, uint32_t, int32_t, int32_t, uint64_t,
                              _FILEOPTIONS*, _FILEINFO*) {
  if (dibkit::kernel::FaultHits(dibkit::FaultKind::kLoadFromMemory))
    return dibkit::kernel::FaultStatus();
  return ERR_FORMAT;
}

}  // extern "C"
