// Dispatch records for callers that drive the filter's entry points
// themselves, as a managed binding or its tests do: C functions that prepare a
// record for each of the four operations the way the host would (file name,
// options, the host's callbacks, a bitmap set up from a query), read back what
// a call left in it, and release it. A prepared record belongs to the host
// until it is released; the caller only passes its address on.
//
// Every function takes UTF-8 paths and returns a status (SUCCESS or the
// status of the step that failed). A record is handed out only with SUCCESS,
// except where a function says otherwise; releasing a null or unknown
// address does nothing.
#ifndef DIBKIT_RECORDS_H
#define DIBKIT_RECORDS_H

#include <stdint.h>

#include "BmpHost.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Information query. The file is opened for reading by the host (ERR_OPEN
// when it cannot be) and stays open until the record is released; the record
// points at a zeroed _FILEINFO, options with PageNumber nPage and the host's
// dibkit_InfoFromMemory. A null path gives a record without a file (hFile -1),
// which the query cannot read.
V_EXPORT int32_t dibkit_PrepareInfo(const char* pszPath, int32_t nPage,
                                    _INFODISPATCH** ppRecord);
V_EXPORT void dibkit_ReleaseInfo(_INFODISPATCH* pRecord);

// ---------------------------------------------------------------------------
// Load. dibkit_PrepareLoad runs the information query on the file and sets up
// the target bitmap from it (geometry, depth, order, view perspective,
// resolutions, ColorsUsed 2^bpp up to 8 bits; more pixels than the host's
// default limit give ERR_MEMORY); the query's status is returned when it
// fails. dibkit_PrepareLoadBitmap skips the query and sets up a bitmap of the
// geometry given (zeroed file information), so that a load can be tried on a
// file the query would refuse or with a depth the load refuses. Either way the
// record carries the name in UTF-16, the file information, load options of
// its own with PageNumber nPage, the read buffer size, the host's row sink
// (dibkit_RowSink, no band) and dibkit_LoadFromMemory.
V_EXPORT int32_t dibkit_PrepareLoad(const char* pszPath, int32_t nPage, int32_t nReadBufferSize,
                                    _LOADDISPATCH** ppRecord);
V_EXPORT int32_t dibkit_PrepareLoadBitmap(const char* pszPath, int32_t nPage,
                                          int32_t nReadBufferSize, int32_t nWidth,
                                          int32_t nHeight, int32_t nBitsPerPixel,
                                          _LOADDISPATCH** ppRecord);
// Makes the row sink answer nStatus for the row with delivery index nRow
// (after storing it), so that a callback status can be seen coming back.
// Returns ERR_FORMAT for an address that is no prepared load record.
V_EXPORT int32_t dibkit_LoadFailAtRow(_LOADDISPATCH* pRecord, int32_t nRow, int32_t nStatus);
V_EXPORT void dibkit_ReleaseLoad(_LOADDISPATCH* pRecord);

// ---------------------------------------------------------------------------
// Save. The source bitmap is made by the host: nWidth × nHeight at
// nSourceBits (1, 4, 8, 16, 24 or 32) with the host's fixed palette and a
// pattern that differs from row to row, so that a written file shows whether
// the rows went out. The record asks for nFormat at nBitsPerPixel with
// uFlags, no save options flags and PageNumber nPage, and carries the host's
// row conversion (dibkit_StartRows, dibkit_GetRow, dibkit_StopRows) and PNG
// encoder (dibkit_SaveToMemory), as Save in the C++ API does.
V_EXPORT int32_t dibkit_PrepareSave(const char* pszPath, int32_t nWidth, int32_t nHeight,
                                    int32_t nSourceBits, int32_t nFormat, int32_t nBitsPerPixel,
                                    uint32_t uFlags, int32_t nPage, _SAVEDISPATCH** ppRecord);
V_EXPORT void dibkit_ReleaseSave(_SAVEDISPATCH* pRecord);

// ---------------------------------------------------------------------------
// Page deletion: the name in UTF-16 and the page number.
V_EXPORT int32_t dibkit_PrepareDeletePage(const char* pszPath, int32_t nPage,
                                          _DELETEPAGEDISPATCH** ppRecord);
V_EXPORT void dibkit_ReleaseDeletePage(_DELETEPAGEDISPATCH* pRecord);

// ---------------------------------------------------------------------------
// Reading results. The summaries are plain, naturally aligned structures so
// that a binding can declare them field for field.

// A _FILEINFO's fields, and the options' PageNumber after the call.
typedef struct dibkit_InfoSummary {
  uint64_t SizeMem;
  int32_t Format;
  int32_t Width;
  int32_t Height;
  int32_t BitsPerPixel;
  int32_t ViewPerspective;
  int32_t Order;
  int32_t PageNumber;
  int32_t TotalPages;
  int32_t XResolution;
  int32_t YResolution;
  uint32_t Flags;
  int32_t OptionsPageNumber;
  uint16_t Compression[20];
} dibkit_InfoSummary;

// What a load left: the file information's Format, the record's masks, the
// target bitmap, and what the row sink saw.
typedef struct dibkit_LoadSummary {
  uint64_t PixelHash;       // FNV-1a over the bitmap's pixel memory, storage order
  uint64_t PaletteHash;     // FNV-1a over the ColorsUsed palette entries (at most 256)
  int32_t Format;
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  int32_t Width;
  int32_t Height;
  int32_t BitsPerPixel;
  int32_t BytesPerLine;
  int32_t ColorsUsed;
  int32_t Order;
  int32_t ViewPerspective;
  int32_t XResolution;
  int32_t YResolution;
  int32_t HasRegion;
  int32_t RowsDelivered;    // rows the sink stored
  uint32_t FlagsSeen;       // the row flags of every delivered row, ORed
  int32_t LastRowIndex;     // index of the last row delivered, -1 for none
  uint32_t LastRowFlags;
} dibkit_LoadSummary;

// The save record's fields that the save may change.
typedef struct dibkit_SaveSummary {
  int32_t Format;
  int32_t BitsPerPixel;
  uint32_t Flags;
} dibkit_SaveSummary;

V_EXPORT int32_t dibkit_InfoResult(const _INFODISPATCH* pRecord, dibkit_InfoSummary* pOut);
V_EXPORT int32_t dibkit_LoadResult(const _LOADDISPATCH* pRecord, dibkit_LoadSummary* pOut);
V_EXPORT int32_t dibkit_SaveResult(const _SAVEDISPATCH* pRecord, dibkit_SaveSummary* pOut);

// ---------------------------------------------------------------------------
// The host's test seam for callers without the C++ API.

// "SUCCESS", "ERR_FORMAT", ..., "OTHER"; a static string.
V_EXPORT const char* dibkit_StatusName(int32_t nStatus);
// Forgets call counts and recorded errors (the ledger's Reset).
V_EXPORT void dibkit_LedgerReset(void);
// 1 when nothing is allocated, open or held by a bitmap and no misuse was
// recorded, else 0. The description (what is left) is copied into pszText,
// NUL-terminated and cut to nSize bytes, when pszText is not null.
V_EXPORT int32_t dibkit_LedgerBalanced(char* pszText, int32_t nSize);
// Arms the fault plan: the n-th call of the kind named as FaultKindName
// spells it fails, with nStatus for the kinds that return one. ERR_FORMAT for
// an unknown name.
V_EXPORT int32_t dibkit_ArmFault(const char* pszKind, uint64_t n, int32_t nStatus);
V_EXPORT void dibkit_DisarmFault(void);
// 1 when the armed fault has fired since it was armed.
V_EXPORT int32_t dibkit_FaultFired(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // DIBKIT_RECORDS_H
