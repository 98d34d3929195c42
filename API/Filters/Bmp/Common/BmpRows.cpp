// Row pump (placeholder until the load lands).
#include "Bmp.h"
namespace bmp {
int32_t ReadBuffered(V_HFILE, uint8_t*, int32_t, ReadState*) { return 0; }
uint8_t ReadNextByte(V_HFILE, ReadState*) { return 0; }
int32_t RunRowPump(_LOADDISPATCH*, V_HFILE, const PumpArgs&) { return ERR_FORMAT; }
}  // namespace bmp
