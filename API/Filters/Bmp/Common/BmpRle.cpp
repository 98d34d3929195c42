// RLE decoders (placeholder until the load lands).
#include "Bmp.h"
namespace bmp {
int32_t DecodeRle8Row(uint8_t*, V_HFILE, int32_t stride, ReadState*, _RLEDATA*) { return stride; }
int32_t DecodeRle4Row(uint8_t*, V_HFILE, int32_t stride, ReadState*, _RLEDATA*) { return stride; }
}  // namespace bmp
