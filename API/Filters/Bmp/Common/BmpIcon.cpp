// Icon image loading (placeholder until icons land).
#include "Bmp.h"
namespace bmp {
int32_t ReadIconImage(_LOADDISPATCH*, V_HFILE, HeaderSummary*, bool* loadedPng) { *loadedPng = false; return ERR_FORMAT; }
int32_t ReadIconMask(V_HFILE, _BITMAPHANDLE*, ReadState*) { return ERR_FORMAT; }
}  // namespace bmp
