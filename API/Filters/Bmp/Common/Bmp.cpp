// The filter's four entry points. Each does its whole job inside the call and
// keeps nothing between calls: whatever a call fills in (the display dispatch
// table included) lives on its own stack, so calls on different records may
// run on different threads at once.
#include "Bmp.h"

extern "C" {

V_EXPORT int32_t fltInfoBMP(_INFODISPATCH* pDispatch) { return bmp::InfoQuery(pDispatch); }

V_EXPORT int32_t fltLoadBMP(_LOADDISPATCH* pDispatch) { return bmp::LoadFile(pDispatch); }

V_EXPORT int32_t fltSaveBMP(_SAVEDISPATCH* pDispatch) { return bmp::SaveFile(pDispatch); }

V_EXPORT int32_t fltDeletePageBMP(_DELETEPAGEDISPATCH* pDispatch) {
  return bmp::DeletePage(pDispatch);
}

}  // extern "C"
