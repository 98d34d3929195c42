// Information query (placeholder until the query lands).
#include "Bmp.h"
namespace bmp {
int32_t InfoQuery(_INFODISPATCH* d) { (void)d; return ERR_FORMAT; }
}  // namespace bmp
