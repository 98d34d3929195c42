// Load driver (placeholder until the load lands).
#include "Bmp.h"
namespace bmp {
int32_t LoadFile(_LOADDISPATCH* d) { (void)d; return ERR_FORMAT; }
}  // namespace bmp
