// The host's records, callbacks, constants and kernel functions as the bitmap
// filter sees them. This is the only host header the filter includes, and the
// reference host implements exactly these declarations. It has a folder of
// its own, on the include paths of both sides; the filter's other headers are
// on no path but the filter's. Every record that crosses the line between
// filter and host is byte-packed and its size and the offsets both sides rely
// on are pinned by static_asserts below, so a change to either side that would
// shift a field breaks the build, not a file.
#ifndef DIBKIT_BMPHOST_H
#define DIBKIT_BMPHOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define V_EXPORT __declspec(dllexport)
#else
#define V_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Format ids (values of _FILEINFO.Format and _SAVEDISPATCH.nFormat).
enum {
  FMT_BMP = 6,
  FMT_OS2_1 = 14,
  FMT_OS2_2 = 74,
  FMT_PNG = 75,
  FMT_BMP_RLE = 84,
  FMT_ICO = 91,
  FMT_CUR = 92,
  FMT_RAW = 156,
  FMT_RAW_RLE4 = 157,
  FMT_RAW_RLE8 = 158,
  FMT_RAW_BITFIELDS = 159,
  FMT_ICO_PNG = 321,
};

// Status codes. Any other value is a host function's or callback's own
// status, passed through unchanged.
enum {
  SUCCESS = 1,
  FAILURE = 0,
  ERR_MEMORY = -1,
  ERR_SEEK = -4,
  ERR_WRITE = -5,
  ERR_READ = -7,
  ERR_FORMAT = -9,
  ERR_OPEN = -10,
  ERR_SIZE = -11,
  ERR_CREATE = -14,
  ERR_UNSUPPORTED = -16,
  ERR_BPP = -27,
  ERR_NO_PAGE = -310,
  ERR_LAST_PAGE = -311,
};

// Row-callback flags.
enum : uint32_t {
  ROWCB_BASE = 3,
  ROWCB_FIRST = 4,
  ROWCB_LAST = 8,
  ROWCB_RAW = 32,
};

// Save flags (_SAVEDISPATCH.uFlags).
enum : uint32_t {
  SAVE_INSERT = 4,
  SAVE_BGR = 0x1000,
  SAVE_565 = 0x1000000,
  // The host's own extension, never set by a toolkit that does not know it:
  // FMT_ICO and FMT_CUR accept 32 bits per pixel and write 32-bit bitmap
  // images, the layout Windows uses for icons with alpha: a 40-byte header
  // with bit count 32, blue-green-red-alpha rows as the host's conversion
  // delivers them, and an AND mask made from their alpha (bit 1 where the
  // alpha is 0). An icon's entry then names 1 plane and 32 bits (a cursor's
  // two fields stay its hot spot, 0, 0). Without the flag both formats refuse
  // 32 bits with ERR_BPP. The filter passes the flag on to the row callbacks
  // like every other bit and changes nothing else for it.
  SAVE_ICON32 = 0x20000000,
};

// File option flags (_FILEOPTIONS.Flags).
enum : uint32_t {
  OPT_REPLACE_PAGE = 0x400,
  OPT_INSERT_PAGE = 0x800,
  OPT_TOLERATE_SHORT_READ = 0x10000,
};

// View perspectives.
enum {
  VIEW_TOP_DOWN = 1,
  VIEW_BOTTOM_UP = 4,
};

// Colour orders.
enum {
  ORDER_RGB = 0,
  ORDER_BGR = 1,
  ORDER_RGB565 = 7,
};

// Raw-load flags (_LOADDISPATCH.uRawFlags).
enum : uint32_t {
  RAW_PALETTE = 0x1000,
  RAW_MASKS = 0x2000,
};

// _BITMAPHANDLE.Flags bits.
enum : uint32_t {
  BITMAP_ALLOCATED = 1,
};

// _FILEINFO.Flags values the filter sets for the host's own readers.
enum : uint32_t {
  FILEINFO_LOAD_FROM_MEMORY = 0x1000,
};

// The path every tracked allocation and free names.
#define BMP_TRACKED_PATH "API/Filters/Bmp/Common/Bmp"

// A file handle of the host; -1 marks a failed open.
typedef int64_t V_HFILE;
#define V_HFILE_INVALID ((V_HFILE)-1)

#pragma pack(push, 1)

// One palette entry: blue, green, red, reserved.
typedef struct tagRGBQUAD {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
} tagRGBQUAD;

// _BITMAPHANDLE.Flags as a bit-field record of 32 bits.
typedef struct _BitFlags {
  uint32_t Allocated : 1;
  uint32_t Reserved : 31;
} _BitFlags;

// A host bitmap. The filter reads and writes the listed fields only; the
// fields behind them are the host's (pixel memory, palette storage, region,
// row access count).
typedef struct _BITMAPHANDLE {
  uint32_t uStructSize;           // host: sizeof(_BITMAPHANDLE) once set up
  int32_t Width;
  int32_t Height;
  int32_t BitsPerPixel;
  int32_t BytesPerLine;
  _BitFlags Flags;
  int32_t ColorsUsed;
  tagRGBQUAD* Palette;            // host-owned storage of 256 entries
  int32_t ViewPerspective;
  int32_t Order;
  int32_t XResolution;
  int32_t YResolution;
  // --- host-only fields ---
  uint8_t* pPixels;               // Height rows of BytesPerLine bytes, storage order
  uint64_t uPixelBytes;           // size of pPixels
  void* pRegion;                  // host region object, null when the bitmap has none
  int32_t nAccessCount;           // V_IntAccessBitmap nesting
  uint32_t uHostMagic;            // marks a record the host has set up
  uint64_t uHostSerial;           // host bookkeeping
  uint8_t HostReserved[176];
  uint32_t uHostFlags;            // host bookkeeping (whether the fourth bytes are alpha)
} _BITMAPHANDLE;

// What a file holds.
typedef struct _FILEINFO {
  uint32_t StructSize;
  int32_t Format;
  int32_t Width;
  int32_t Height;
  int32_t BitsPerPixel;
  uint64_t SizeMem;
  uint16_t Compression[20];       // UTF-16, NUL-terminated
  int32_t ViewPerspective;
  int32_t Order;
  int32_t PageNumber;
  int32_t TotalPages;
  int32_t XResolution;
  int32_t YResolution;
  uint32_t Flags;
  uint8_t HostReserved[2116];
} _FILEINFO;

typedef struct _FILEOPTIONS {
  uint32_t uStructSize;
  uint32_t Flags;
  int32_t PageNumber;
  uint8_t HostReserved[20];
} _FILEOPTIONS;

// The display dispatch table that V_GetDisDispatch fills. The filter never
// reads it; it lives in the call so concurrent calls share nothing.
typedef struct _DISDISPATCH {
  uint32_t uStructSize;
  uint32_t uFlags;
  void* pfn[14];
} _DISDISPATCH;

// ---------------------------------------------------------------------------
// Callbacks the host places in dispatch records.
typedef int32_t (*pfnROWCALLBACK)(_FILEINFO* pFileInfo, _BITMAPHANDLE* pBitmap,
                                  uint8_t* pRow, uint32_t uFlags, int32_t nRow,
                                  int32_t nLines, void* pUserData);
typedef int32_t (*pfnLOADFROMMEMORY)(uint8_t* pBuffer, _BITMAPHANDLE* pBitmap,
                                     uint32_t uStructSize, int32_t nBitsPerPixel,
                                     int32_t nOrder, uint64_t uBufferSize,
                                     _FILEOPTIONS* pOptions, _FILEINFO* pFileInfo);
typedef int32_t (*pfnINFOFROMMEMORY)(uint8_t* pBuffer, _FILEINFO* pFileInfo,
                                     uint32_t uStructSize, uint64_t uBufferSize,
                                     int32_t nFlags, _FILEOPTIONS* pOptions);
typedef int32_t (*pfnSTARTROWS)(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap,
                                int32_t nBitsPerPixel, uint32_t* puFlags,
                                uint8_t** ppRowBuffer, int32_t nLines,
                                void* pCallbackData1, void* pCallbackData2,
                                uint8_t** ppPaletteRecord);
typedef int32_t (*pfnGETROW)(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE* pRowBitmap,
                             uint8_t* pRowBuffer, int32_t nRow, int32_t nLines,
                             uint32_t uFlags, void* pCallbackData1,
                             void* pCallbackData2, uint8_t* pPaletteRecord);
typedef int32_t (*pfnSTOPROWS)(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap,
                               uint32_t* puFlags, uint8_t** ppRowBuffer,
                               uint8_t** ppPaletteRecord);
typedef int32_t (*pfnSAVETOMEMORY)(void** phMem, _BITMAPHANDLE* pBitmap, int32_t nFormat,
                                   int32_t nBitsPerPixel, int32_t nQuality,
                                   uint64_t* puSize, _FILEOPTIONS* pOptions);

// ---------------------------------------------------------------------------
// Dispatch records, one per entry point.
typedef struct _LOADDISPATCH {
  uint32_t uStructSize;
  const char16_t* pszFileName;
  _BITMAPHANDLE* pBitmap;
  pfnROWCALLBACK pfnRowCallback;
  void* pUserData;
  int32_t nReadBufferSize;
  int32_t bUseBand;
  int32_t nBandStart;
  int32_t nBandTop;
  int32_t nBandRows;
  _FILEINFO* pFileInfo;
  int32_t bUseOffset;
  uint64_t nOffset;
  uint32_t uRawFlags;
  tagRGBQUAD Palette[256];
  uint32_t uRedMask;
  uint32_t uGreenMask;
  uint32_t uBlueMask;
  _FILEOPTIONS* pLoadOptions;
  pfnLOADFROMMEMORY pfnLoadFromMemory;
  uint8_t HostReserved[32];
} _LOADDISPATCH;

typedef struct _INFODISPATCH {
  uint32_t uStructSize;
  V_HFILE hFile;
  _FILEINFO* pFileInfo;
  _FILEOPTIONS* pLoadOptions;
  pfnINFOFROMMEMORY pfnInfoFromMemory;
  uint8_t HostReserved[32];
} _INFODISPATCH;

typedef struct _SAVEDISPATCH {
  uint32_t uStructSize;
  const char16_t* pszFileName;
  _BITMAPHANDLE* pBitmap;
  int32_t nBitsPerPixel;
  int32_t nFormat;
  uint32_t uFlags;
  void* pCallbackData1;
  void* pCallbackData2;
  _FILEOPTIONS* pSaveOptions;
  pfnSTARTROWS pfnStartRows;
  pfnSTOPROWS pfnStopRows;
  pfnGETROW pfnGetRow;
  pfnSAVETOMEMORY pfnSaveToMemory;
  uint8_t HostReserved[32];
} _SAVEDISPATCH;

typedef struct _DELETEPAGEDISPATCH {
  uint32_t uStructSize;
  const char16_t* pszFileName;
  int32_t nPage;
  uint8_t HostReserved[32];
} _DELETEPAGEDISPATCH;

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Host kernel functions. The filter reaches files, memory and bitmaps only
// through these.
V_HFILE V_RedirectedOpen(const char16_t* pszName, int32_t nFlags, int32_t nMode);
int32_t V_RedirectedRead(V_HFILE hFile, void* pBuffer, uint32_t uCount);
int32_t V_RedirectedWrite(V_HFILE hFile, const void* pBuffer, uint32_t uCount);
int64_t V_RedirectedSeek(V_HFILE hFile, int64_t nOffset, int32_t nOrigin);
int32_t V_RedirectedClose(V_HFILE hFile);

void* V_LocalAlloc(uint32_t uCount, uint32_t uSize, int32_t nLine, const char* pszFile);
void V_LocalFree(void* p, int32_t nLine, const char* pszFile);
int32_t V_ResourceAdd(int32_t nType, void* hMem, int32_t nLine, const char* pszFile);
int32_t V_GlobalFree(void* hMem, int32_t nLine, const char* pszFile);
int32_t V_OsFreeHandle(void* hMem, int32_t nLine, const char* pszFile);
void* GlobalLock(void* hMem);
int32_t GlobalUnlock(void* hMem);

void* V_MemorySet(void* p, int32_t nValue, size_t uCount);
void* V_MemoryCopy(void* pDest, const void* pSrc, size_t uCount);
int32_t V_MemoryCompare(const void* a, const void* b, size_t uCount);

int32_t V_InitBitmap(_BITMAPHANDLE* pBitmap, uint32_t uStructSize, int32_t nWidth,
                     int32_t nHeight, int32_t nBitsPerPixel);
int32_t V_AllocateBitmap(_BITMAPHANDLE* pBitmap, int32_t nMemoryType);
void V_FreeBitmap(_BITMAPHANDLE* pBitmap);
int32_t V_GetFixedPalette(tagRGBQUAD* pPalette, int32_t nBitsPerPixel);
int32_t V_SetBitmapNewPalette(_BITMAPHANDLE* pBitmap, const tagRGBQUAD* pPalette,
                              int32_t nCount);
int32_t V_IntAccessBitmap(_BITMAPHANDLE* pBitmap, int32_t nMode);
int32_t V_IntReleaseBitmap(_BITMAPHANDLE* pBitmap, int32_t nMode, int32_t nStatus);
int32_t V_GetBitmapRow(_BITMAPHANDLE* pBitmap, uint8_t* pBuffer, int32_t nRow,
                       uint32_t uBytes);
int32_t V_PutBitmapRow(_BITMAPHANDLE* pBitmap, const uint8_t* pBuffer, int32_t nRow,
                       uint32_t uBytes);
int32_t V_CreateMaskFromBitmapRgn(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE* pMask,
                                  uint32_t uStructSize);
int32_t V_SetBitmapRgnFromMask(_BITMAPHANDLE* pBitmap, void* pXForm, _BITMAPHANDLE* pMask,
                               int32_t nCombineMode);
int32_t V_GetDisDispatch(_DISDISPATCH* pTable);

// ---------------------------------------------------------------------------
// The filter's four entry points.
V_EXPORT int32_t fltInfoBMP(_INFODISPATCH* pDispatch);
V_EXPORT int32_t fltLoadBMP(_LOADDISPATCH* pDispatch);
V_EXPORT int32_t fltSaveBMP(_SAVEDISPATCH* pDispatch);
V_EXPORT int32_t fltDeletePageBMP(_DELETEPAGEDISPATCH* pDispatch);

#ifdef __cplusplus
}  // extern "C"

// Sizes and offsets both sides rely on. The records are byte-packed, so each
// offset is a sum of the fields before it: the pointers among them count
// 8 bytes on 64-bit targets and 4 on 32-bit ones (WebAssembly), and nothing
// else in a record changes with the target.
#define V_PTR_BYTES (sizeof(void*))
static_assert(V_PTR_BYTES == 8 || V_PTR_BYTES == 4, "records assume 32- or 64-bit pointers");
static_assert(sizeof(tagRGBQUAD) == 4);
static_assert(sizeof(_BitFlags) == 4);
static_assert(sizeof(_BITMAPHANDLE) == 248 + 3 * V_PTR_BYTES);  // 272 on 64-bit, 260 on 32-bit
static_assert(sizeof(_FILEINFO) == 2212);
static_assert(offsetof(_BITMAPHANDLE, Width) == 4);
static_assert(offsetof(_BITMAPHANDLE, Height) == 8);
static_assert(offsetof(_BITMAPHANDLE, BitsPerPixel) == 12);
static_assert(offsetof(_BITMAPHANDLE, BytesPerLine) == 16);
static_assert(offsetof(_BITMAPHANDLE, Flags) == 20);
static_assert(offsetof(_BITMAPHANDLE, ColorsUsed) == 24);
static_assert(offsetof(_BITMAPHANDLE, Palette) == 28);
static_assert(offsetof(_BITMAPHANDLE, ViewPerspective) == 28 + V_PTR_BYTES);
static_assert(offsetof(_BITMAPHANDLE, Order) == 32 + V_PTR_BYTES);
static_assert(offsetof(_BITMAPHANDLE, XResolution) == 36 + V_PTR_BYTES);
static_assert(offsetof(_BITMAPHANDLE, YResolution) == 40 + V_PTR_BYTES);
static_assert(offsetof(_BITMAPHANDLE, HostReserved) == 68 + 3 * V_PTR_BYTES);
static_assert(offsetof(_FILEINFO, Format) == 4);
static_assert(offsetof(_FILEINFO, SizeMem) == 20);
static_assert(offsetof(_FILEINFO, Compression) == 28);
static_assert(offsetof(_FILEINFO, ViewPerspective) == 68);
static_assert(offsetof(_FILEINFO, Flags) == 92);
static_assert(offsetof(_FILEOPTIONS, Flags) == 4);
static_assert(offsetof(_FILEOPTIONS, PageNumber) == 8);
static_assert(offsetof(_LOADDISPATCH, pszFileName) == 4);
static_assert(offsetof(_LOADDISPATCH, nReadBufferSize) == 4 + 4 * V_PTR_BYTES);
static_assert(offsetof(_LOADDISPATCH, pFileInfo) == 24 + 4 * V_PTR_BYTES);
static_assert(offsetof(_LOADDISPATCH, Palette) == 40 + 5 * V_PTR_BYTES);
static_assert(offsetof(_LOADDISPATCH, uRedMask) == 1064 + 5 * V_PTR_BYTES);
static_assert(offsetof(_LOADDISPATCH, pLoadOptions) == 1076 + 5 * V_PTR_BYTES);
static_assert(sizeof(_LOADDISPATCH) == 1108 + 7 * V_PTR_BYTES);
static_assert(offsetof(_INFODISPATCH, hFile) == 4);
static_assert(offsetof(_INFODISPATCH, pfnInfoFromMemory) == 12 + 2 * V_PTR_BYTES);
static_assert(offsetof(_SAVEDISPATCH, pfnSaveToMemory) == 16 + 8 * V_PTR_BYTES);
static_assert(offsetof(_DELETEPAGEDISPATCH, nPage) == 4 + V_PTR_BYTES);
#undef V_PTR_BYTES
#endif

#endif  // DIBKIT_BMPHOST_H
