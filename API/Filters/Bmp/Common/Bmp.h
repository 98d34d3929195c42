// Internal interfaces between the layers of the bitmap filter: on-disk layout
// helpers, the header summary that the icon reader hands to the load driver,
// the read-buffer state shared by every reader of one load, and the calls one
// layer makes into another. Nothing here is visible outside the filter.
#ifndef DIBKIT_BMP_H
#define DIBKIT_BMP_H

#include <stdint.h>

#include "BmpHost.h"

namespace bmp {

inline constexpr const char* kTrackedPath = BMP_TRACKED_PATH;

// ---------------------------------------------------------------------------
// Little-endian field access over untrusted bytes (never a struct overlay).
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(Get32(p)); }
inline void Put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16); p[3] = static_cast<uint8_t>(v >> 24);
}

// One tracked block of the host's memory, freed on every road out.
class HostBlock {
 public:
  HostBlock() = default;
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  ~HostBlock() { Free(); }
  [[nodiscard]] int32_t Alloc(uint32_t count, uint32_t size, int line) {
    ptr_ = static_cast<uint8_t*>(V_LocalAlloc(count, size, line, kTrackedPath));
    return ptr_ ? SUCCESS : ERR_MEMORY;
  }
  void Free() {
    if (ptr_) {
      V_LocalFree(ptr_, __LINE__, kTrackedPath);
      ptr_ = nullptr;
    }
  }
  uint8_t* get() const { return ptr_; }

 private:
  uint8_t* ptr_ = nullptr;
};

// Open flags and modes of the C runtime that the host's open takes.
inline constexpr int32_t kOpenRead = 0;           // read only
inline constexpr int32_t kOpenReadWrite = 2;      // read and write, existing file
inline constexpr int32_t kOpenCreate = 0x102;     // read and write, created when missing
inline constexpr int32_t kModeRead = 0x100;
inline constexpr int32_t kModeCreate = 0x80;

// The open file of one call, closed on every road out.
class HostFile {
 public:
  HostFile() = default;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  ~HostFile() { Close(); }
  // `onFail` is what a failed open means to the caller.
  [[nodiscard]] int32_t Open(const char16_t* name, int32_t flags, int32_t mode, int32_t onFail) {
    handle_ = V_RedirectedOpen(name, flags, mode);
    return handle_ == V_HFILE_INVALID ? onFail : SUCCESS;
  }
  void Close() {
    if (handle_ != V_HFILE_INVALID) {
      (void)V_RedirectedClose(handle_);
      handle_ = V_HFILE_INVALID;
    }
  }
  V_HFILE get() const { return handle_; }

 private:
  V_HFILE handle_ = V_HFILE_INVALID;
};

// True when all n bytes went out.
[[nodiscard]] inline bool WriteAll(V_HFILE file, const void* buf, uint32_t n) {
  return V_RedirectedWrite(file, buf, n) == static_cast<int32_t>(n);
}
// True when the seek from the start landed on `position`. A seek that does
// not land would have the next read or write take or overwrite the bytes of
// some other structure, so every position the filter reads or writes at is
// checked.
[[nodiscard]] inline bool SeekTo(V_HFILE file, int64_t position) {
  return V_RedirectedSeek(file, position, 0) == position;
}

// Ends the file at the current position with the host's 0-byte write, which
// also flushes what the host still buffers: SUCCESS, or ERR_WRITE when the
// flush or the truncation failed.
[[nodiscard]] inline int32_t EndFileHere(V_HFILE file) {
  const uint8_t none = 0;
  return V_RedirectedWrite(file, &none, 0) == 0 ? SUCCESS : ERR_WRITE;
}

// Icon and cursor directories: a 6-byte header (reserved, type, count) and
// 16-byte entries behind it.
inline constexpr uint32_t kDirectoryHeaderSize = 6;
inline constexpr uint32_t kEntrySize = 16;
inline constexpr uint16_t kTypeIcon = 1;
inline constexpr uint16_t kTypeCursor = 2;

inline constexpr uint16_t kWordBM = 0x4D42;  // "BM"
inline constexpr uint16_t kWordBA = 0x4142;  // "BA"

// Layout computations shared by the query, the load and the writers
// (BmpLayout.cpp).

// True for 1, 4, 8, 16, 24 and 32.
bool IsFileDepth(int32_t bitsPerPixel);
// True when bits × width + 31 fits in 32 bits and width is not negative, so
// that both stride computations agree and no size derived from them wraps.
bool StrideFits(int32_t bitsPerPixel, int32_t width);
// The row reader's per-depth stride in signed 32-bit arithmetic; 0 for a depth
// it does not know. Callers check StrideFits first.
int32_t RowStride(int32_t bitsPerPixel, int32_t width);
// ((bits × width + 31) >> 3) & ~3 in unsigned 32-bit arithmetic.
uint32_t ShiftStride(uint32_t bitsPerPixel, uint32_t width);
// (ppm × 254 + 5000) / 10000, wrapping in signed 32 bits.
int32_t PpmToDpi(int32_t ppm);
// (dpi × 10000 + 127) / 254, wrapping in unsigned 32 bits.
uint32_t DpiToPpm(uint32_t dpi);
// 1 when the 8 bytes are either PNG signature, else 0 (V_MemoryCompare).
int32_t IsPngSignature(const uint8_t* bytes8);

// ---------------------------------------------------------------------------
// Header summary: what the header road gathers before it calls the pump. The
// icon reader fills one for a bitmap image.
enum HeaderKind : int32_t { kHeaderCore = 0, kHeaderInfo = 1, kHeaderOs2 = 2 };

struct HeaderSummary {
  uint16_t firstWord = 0;
  HeaderKind kind = kHeaderInfo;
  uint32_t headerSize = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bitsPerPixel = 0;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  int32_t xPpm = 0;
  int32_t yPpm = 0;
  int32_t pixelOffset = 0;
  // Icon images with compression 3 above 8 bits carry 12 mask bytes between
  // the header and the rows; the icon reader counts them here so the rows are
  // read from behind the masks.
  uint32_t maskBytes = 0;
};

// ---------------------------------------------------------------------------
// Read-buffer state of one load, shared by the plain-row reader, the RLE
// decoders and the icon mask step.
struct ReadState {
  uint8_t* buffer = nullptr;
  int32_t capacity = 0;
  int32_t valid = 0;
  int32_t position = 0;
};

// RLE state carried across the rows of one load.
struct _RLEDATA {
  int32_t bEndOfBitmap;
  int32_t nStartX;
  int32_t nPendingRows;
  int32_t nReserved[5];
};

// Buffered reader: copies up to n bytes and returns how many came (BmpRows.cpp).
int32_t ReadBuffered(V_HFILE file, uint8_t* dest, int32_t n, ReadState* rs);
// Next-byte reader: one byte, 0 once the data has ended (BmpRows.cpp).
uint8_t ReadNextByte(V_HFILE file, ReadState* rs);

// RLE decoders: fill one row of `stride` bytes and return the stride (BmpRle.cpp).
// `room` is the size of the row buffer: with kRowSlack bytes or more behind
// the row, the decoders store whole 16-byte blocks that may reach into them.
inline constexpr int32_t kRowSlack = 64;
int32_t DecodeRle8Row(uint8_t* row, V_HFILE file, int32_t stride, int64_t room, ReadState* rs,
                      _RLEDATA* rle);
int32_t DecodeRle4Row(uint8_t* row, V_HFILE file, int32_t stride, int64_t room, ReadState* rs,
                      _RLEDATA* rle);

// Row pump inputs settled by the load driver.
struct PumpArgs {
  int32_t rowWidth = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  uint32_t compression = 0;
  int32_t convert16 = 0;
  uint16_t firstWord = 0;
};

// Row pump (BmpRows.cpp): reads, decodes and delivers every row; calls the
// icon mask step before the last row when firstWord is 0.
int32_t RunRowPump(_LOADDISPATCH* ld, V_HFILE file, const PumpArgs& args);
// True when a row of rowWidth pixels at this depth gives the pump a stride
// and a row buffer (rowWidth × 4 bytes) that fit 32 bits (BmpRows.cpp). Both
// load roads refuse other widths with ERR_FORMAT before allocating.
bool PumpRowFits(int32_t bitsPerPixel, int64_t rowWidth);

// Icon layer (BmpIcon.cpp).
// Icon image reader: with the file at 0, either ends the load (returns a
// status other than SUCCESS, or SUCCESS with *loadedPng set after a PNG image
// was delivered) or fills *summary with the file right behind the 40-byte
// header and returns SUCCESS.
int32_t ReadIconImage(_LOADDISPATCH* ld, V_HFILE file, HeaderSummary* summary,
                      bool* loadedPng);
// Mask step: reads the AND mask through rs and sets the target's region. A
// 32-bit image (bitsPerPixel, the file's) may come without one.
int32_t ReadIconMask(V_HFILE file, _BITMAPHANDLE* target, ReadState* rs, int32_t bitsPerPixel);

// The host's row conversion of one save: pfnStartRows hands out the row
// bitmap, the row buffer and the palette record; pfnStopRows takes them back,
// exactly once after every start, whatever the start answered.
class RowConversion {
 public:
  explicit RowConversion(_SAVEDISPATCH* d) : d_(d) {}
  RowConversion(const RowConversion&) = delete;
  RowConversion& operator=(const RowConversion&) = delete;
  ~RowConversion() { Stop(); }
  // The start callback's result: 1 or more is success.
  [[nodiscard]] int32_t Start() {
    started_ = true;
    return d_->pfnStartRows(d_->pBitmap, &rowBitmap_, d_->nBitsPerPixel, &d_->uFlags,
                            &rowBuffer_, 1, d_->pCallbackData1, d_->pCallbackData2,
                            &palette_);
  }
  [[nodiscard]] int32_t GetRow(int32_t index) {
    return d_->pfnGetRow(d_->pBitmap, rowBitmap_, rowBuffer_, index, 1, d_->uFlags,
                         d_->pCallbackData1, d_->pCallbackData2, palette_);
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    (void)d_->pfnStopRows(d_->pBitmap, &rowBitmap_, &d_->uFlags, &rowBuffer_, &palette_);
  }
  _BITMAPHANDLE* rowBitmap() const { return rowBitmap_; }
  uint8_t* rowBuffer() const { return rowBuffer_; }
  const uint8_t* palette() const { return palette_; }

 private:
  _SAVEDISPATCH* d_;
  bool started_ = false;
  _BITMAPHANDLE* rowBitmap_ = nullptr;
  uint8_t* rowBuffer_ = nullptr;
  uint8_t* palette_ = nullptr;
};

// Saving (BmpSave.cpp).
// Header writer: headers and palette of a new file of layout `kind` (1 BMP,
// 2 OS/2 1.x, 3 OS/2 2.x, 4 BMP RLE, 5 cursor, 6 icon).
// saveFlags is the save record's uFlags (SAVE_ICON32 names a 32-bit icon
// image's planes and depth in its entry).
int32_t WriteHeaders(V_HFILE file, const _BITMAPHANDLE* rows, int32_t bpp, int32_t kind,
                     const uint8_t* paletteRecord, uint32_t saveFlags);
// Row encoders: a row of `width` pixels and its end-of-line code.
int32_t EncodeRle8Row(V_HFILE file, const uint8_t* row, int32_t width);
int32_t EncodeRle4Row(V_HFILE file, const uint8_t* row, int32_t width);

// The largest side of a bitmap image in an icon or cursor.
inline constexpr int32_t kLargestBitmapSide = 255;

// Icon and cursor records (BmpIconEntry.cpp): the directory entry and a
// bitmap image's 40-byte information header, each written from named fields.
struct IconEntry {
  uint32_t width = 0;     // pixels; the entry holds the low 8 bits (256 as 0)
  uint32_t height = 0;
  uint32_t colours = 0;   // colour count
  uint32_t planes = 0;    // a cursor's hot spot x
  uint32_t bitCount = 0;  // a cursor's hot spot y
  uint32_t bytes = 0;     // size of the image data
  uint32_t offset = 0;    // where the image data starts
};
// What a bitmap image's records are made from: its geometry, the bits per
// pixel of its delivered rows (rowBits) and of the save (bpp), their length,
// and whether they are 5-6-5.
struct IconImageShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowBytes = 0;
  int32_t rowBits = 0;
  int32_t bpp = 0;
  bool is565 = false;
};
// ((width + 31) >> 3) with the two lowest bits cleared: an AND-mask row.
uint32_t MaskRowBytes(uint32_t width);
// An entry's colour count: 2^bpp below 8 bits, else 0.
uint32_t EntryColours(int32_t bpp);
void PutIconEntry(uint8_t* out16, const IconEntry& entry);
// (AND-mask row + image row) × height.
uint32_t BitmapImageSize(const IconImageShape& shape);
// The entry of a bitmap image, and of a PNG-compressed one.
IconEntry BitmapImageEntry(const IconImageShape& shape, uint32_t saveFlags, bool cursor,
                           uint32_t offset);
IconEntry PngImageEntry(const _BITMAPHANDLE* source, int32_t bpp, uint32_t streamSize,
                        uint32_t offset);
void PutIconImageHeader(uint8_t* out40, const IconImageShape& shape);

// Icon mask bitmaps (BmpMask.cpp): the host's mask of the source's region,
// open for row access (null on failure); its release (null does nothing);
// the complement of a mask row in place.
_BITMAPHANDLE* MakeMask(_BITMAPHANDLE* source);
void ReleaseMask(_BITMAPHANDLE* mask);
void InvertRow(uint8_t* bytes, uint32_t count);
// Fetches mask row `index` into `buffer`, inverts it and writes it.
int32_t WriteMaskRow(V_HFILE file, _BITMAPHANDLE* mask, uint8_t* buffer, int32_t index);
// The AND mask of a 32-bit image made from the alpha of its rows as they
// are delivered (bit 1 where alpha is 0), held whole: an image of at most
// 255 × 255 pixels needs 8160 bytes, so no allocation is made for it.
class AlphaMask {
 public:
  // False for a size that no bitmap image can have.
  [[nodiscard]] bool Begin(int32_t width, int32_t height);
  // Row i in file order: blue-green-red-alpha pixels, rowBytes bytes.
  void TakeRow(int32_t i, const uint8_t* bgra, uint32_t rowBytes);
  [[nodiscard]] int32_t WriteRow(V_HFILE file, int32_t i) const;

 private:
  uint32_t width_ = 0;
  uint32_t rowBytes_ = 0;
  uint8_t bits_[32 * kLargestBitmapSide] = {};
};
// True for a save that writes 32-bit bitmap images into icons and cursors.
inline bool Icon32(const _SAVEDISPATCH* d) {
  return d->nBitsPerPixel == 32 && (d->uFlags & SAVE_ICON32) != 0 &&
         (d->nFormat == FMT_ICO || d->nFormat == FMT_CUR);
}

// Icon and cursor writing (BmpIconWrite.cpp).
// A new icon file with one PNG-compressed image.
int32_t WriteNewPngIcon(_SAVEDISPATCH* d);
// One image into an existing icon or cursor file; ERR_CREATE when there is no
// file to add to (missing or empty), so that the save writes a new one.
int32_t InsertIntoIcon(_SAVEDISPATCH* d);
// Moves the bytes from `from` to the end of the file to `to`, ending the file
// behind them when they move toward its start.
int32_t MoveBlock(V_HFILE file, uint32_t from, uint32_t to);

// Entry-point bodies (BmpInfo.cpp, BmpLoad.cpp, BmpSave.cpp, BmpIconWrite.cpp).
int32_t SaveFile(_SAVEDISPATCH* d);
int32_t DeletePage(_DELETEPAGEDISPATCH* d);
int32_t InfoQuery(_INFODISPATCH* d);
int32_t LoadFile(_LOADDISPATCH* d);

}  // namespace bmp

#endif  // DIBKIT_BMP_H
