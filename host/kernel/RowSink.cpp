// The host's row sink: the pfnRowCallback a toolkit places in a load record.
#include <cstring>

#include "Copy.h"
#include "Kernel.h"
#include "dibkit/dibkit.h"

extern "C" {

// Stores one delivered row, BytesPerLine bytes, in the bitmap: row index i
// goes to storage row i, moved down by the band's first row when the load's
// band is in force and the row is raw (RLE rows are delivered for the whole
// picture). A row that would land outside the bitmap, or outside its pixel
// memory, is refused with ERR_FORMAT and nothing is written; a bitmap 0
// pixels wide takes its rows of 0 bytes. Then the
// row goes into the context's log, when it keeps one (a full log refuses
// the row with ERR_MEMORY before anything is stored), and the observer, when
// there is one, sees the row; its status other than SUCCESS becomes the
// sink's.
int32_t dibkit_RowSink(_FILEINFO* pFileInfo, _BITMAPHANDLE* pBitmap, uint8_t* pRow,
                       uint32_t uFlags, int32_t nRow, int32_t nLines, void* pUserData) {
  (void)pFileInfo;
  (void)nLines;  // always 1: the row buffer holds one row
  if (dibkit::kernel::FaultHits(dibkit::FaultKind::kRowCallback))
    return dibkit::kernel::FaultStatus();
  dibkit_SinkContext* ctx = static_cast<dibkit_SinkContext*>(pUserData);
  if (!pBitmap || !pRow || pBitmap->BytesPerLine < 0) return ERR_FORMAT;
  int64_t target = nRow;
  if (ctx && ctx->bUseBand && (uFlags & ROWCB_RAW)) target += ctx->nBandFirstRow;
  if (target < 0 || target >= pBitmap->Height) return ERR_FORMAT;
  uint64_t stride = static_cast<uint64_t>(pBitmap->BytesPerLine);
  // Rows of a bitmap 0 pixels wide hold nothing and need no pixel memory.
  if (!pBitmap->pPixels && stride > 0) return ERR_FORMAT;
  uint64_t start = static_cast<uint64_t>(target) * stride;
  if (start > pBitmap->uPixelBytes || stride > pBitmap->uPixelBytes - start) return ERR_FORMAT;
  if (ctx && ctx->pRowLog && !(ctx->nRowLogCount >= 0 && ctx->nRowLogCount < ctx->nRowLogCapacity))
    return ERR_MEMORY;
  if (stride) dibkit::kernel::CopyRowBytes(pBitmap->pPixels + start, pRow, static_cast<size_t>(stride));
  if (ctx && ctx->pRowLog) ctx->pRowLog[ctx->nRowLogCount++] = {nRow, uFlags};
  if (ctx && ctx->pfnObserver) {
    int32_t st = ctx->pfnObserver(ctx->pObserverData, nRow, uFlags);
    if (st != SUCCESS) return st;
  }
  return SUCCESS;
}

}  // extern "C"
