// The reference host's C++ API: what an application, the dibkit command, the
// tests and the benchmarks include. It hides the dispatch records: a call
// opens, queries, sets up a bitmap and runs the filter, and reports a status.
//
// Three of the records that BmpHost.h declares are part of this API on
// purpose, with its constants (statuses, format ids, flags, colour orders):
//   _FILEINFO     the query's answer (Info, LoadReport::info), every field as
//                 the filter fills it; a copy of the API's own would have to
//                 follow each field the filter adds, and callers print them;
//   _BITMAPHANDLE through Bitmap::handle(), for callers that hand a host
//                 bitmap to the filter, the kernel or the host's C callbacks
//                 themselves (records.h, bindings, tests, fuzzers); loading,
//                 saving and reading pixels never need it;
//   tagRGBQUAD    a palette entry.
#ifndef DIBKIT_DIBKIT_H
#define DIBKIT_DIBKIT_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BmpHost.h"

namespace dibkit {

inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;
inline constexpr int32_t kDefaultReadBufferSize = 65536;

// "SUCCESS", "ERR_FORMAT", ... ; "OTHER" for a value that is no status code.
const char* StatusName(int32_t status);
// A sentence for a person: "not a bitmap, icon or cursor file", ...
const char* StatusText(int32_t status);
// "bmp", "bmp-rle", "os2-1", "os2-2", "ico", "cur", "ico-png", "png", "raw",
// "raw-rle4", "raw-rle8", "raw-bitfields"; nullptr for any other id.
const char* FormatName(int32_t format);
// Name or decimal id to a format id; false when it is neither.
bool ParseFormat(const std::string& text, int32_t* format);

// A host bitmap: owns its record, pixels, palette and region. Move-only.
class Bitmap {
 public:
  Bitmap();
  ~Bitmap();
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  _BITMAPHANDLE* handle() { return h_; }
  const _BITMAPHANDLE* handle() const { return h_; }
  bool HasPixels() const;

  int32_t Width() const;
  int32_t Height() const;
  int32_t BitsPerPixel() const;
  int32_t BytesPerLine() const;
  int32_t ColorsUsed() const;
  int32_t Order() const;
  int32_t ViewPerspective() const;
  int32_t XResolution() const;
  int32_t YResolution() const;
  // Storage row r (row 0 is the first row stored); nullptr out of range.
  const uint8_t* Row(int32_t r) const;
  // The 256-entry palette (ColorsUsed entries are meaningful).
  const tagRGBQUAD* Palette() const;

  bool HasRegion() const;
  // The region as a 1-bit mask, bit 1 inside, padding bits 0, one row per
  // storage row, 4-byte-aligned stride; empty when there is no region.
  std::vector<uint8_t> RegionMask() const;
  // The same mask with the kernel's status: SUCCESS (an empty mask without a
  // region), or the status of V_CreateMaskFromBitmapRgn when it fails.
  int32_t GetRegionMask(std::vector<uint8_t>* mask) const;
  // True when the pixel at column x of storage row r is inside the region
  // (always true without a region; false outside the bitmap). Each call asks
  // the kernel for the whole mask: use GetRegionMask for many pixels.
  bool InRegion(int32_t x, int32_t r) const;

  // Building a bitmap in code (a picture to save, a test's source). Storage
  // row r of the pixels, BytesPerLine bytes; nullptr out of range.
  uint8_t* MutableRow(int32_t r);
  // Copies `count` entries (clamped to 0..256) and sets ColorsUsed to it.
  int32_t SetPalette(const tagRGBQUAD* palette, int32_t count);
  void SetResolution(int32_t xDpi, int32_t yDpi);
  // The region from a 1-bit mask in the shape RegionMask gives (bit 1
  // inside, one row per storage row, ((Width + 31) / 32) * 4 bytes a row);
  // an empty mask removes the region. ERR_FORMAT for a mask of another size.
  int32_t SetRegionFromMask(const std::vector<uint8_t>& mask);

  // Whether the fourth bytes of this bitmap's 32-bit pixels are alpha. A
  // bitmap marked so keeps its alpha in the export, the save conversion and
  // the PNG encoder even where it is 0 everywhere (a picture that is fully
  // transparent), and its region is then ignored. Marked: a PNG decoded
  // with an alpha channel or transparency, a PNG image of an icon loaded at
  // 32 bits, and a bitmap this was set on. Unmarked 32-bit bitmaps (a
  // 32-bit BMP file, whose fourth byte is often unused, or a bitmap built in
  // code) fall back to the rule "alpha when not 0 everywhere". A new set-up
  // of the record clears the mark.
  bool HasAlpha() const;
  void SetHasAlpha(bool alpha);
  // True when the export takes the fourth bytes as alpha: 32 bits, and
  // marked or not 0 everywhere.
  bool TakesAlpha() const;
  // The region from the alpha the export takes: inside where alpha is above
  // 0. Changes nothing (SUCCESS) when the export takes no alpha.
  int32_t SetRegionFromAlpha();

 private:
  _BITMAPHANDLE* h_;
};

// Options of a load of a file with headers (bitmap, icon, cursor).
struct LoadOptions {
  int32_t page = 1;
  int32_t readBufferSize = kDefaultReadBufferSize;
  bool useBand = false;
  int32_t bandStart = 0;
  int32_t bandTop = 0;
  int32_t bandRows = 0;
  bool tolerateShortRead = false;
  uint64_t maxPixels = kDefaultMaxPixels;
  // Called for every row delivered, after it is stored; a result other than
  // SUCCESS ends the load with that status.
  std::function<int32_t(int32_t index, uint32_t flags)> rowObserver;
};

// Options of a load of headerless pixel data.
struct RawOptions : LoadOptions {
  int32_t format = FMT_RAW;  // FMT_RAW .. FMT_RAW_BITFIELDS
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  bool useOffset = false;
  uint64_t offset = 0;
  bool hasPalette = false;
  std::array<tagRGBQUAD, 256> palette{};  // entries not given stay zero
  bool hasMasks = false;
  uint32_t masks[3] = {0, 0, 0};          // red, green, blue
  // The first row stored is the top row of the picture (a packed DIB with a
  // negative height). The bitmap is then VIEW_TOP_DOWN, and a band is
  // placed by bandStart (file rows from the top) instead of bandTop.
  bool topDown = false;
};

// Which fields of the file information a query wrote. After SUCCESS every
// field counts as written, after ERR_OPEN (no query ran) none; after any
// other status the host asks the query once more into a record filled with a
// pattern, and a field counts as written when either run changed it (the
// query's writes depend on the file and the page only). A field the query
// never touched thus stays out of a report instead of showing a zero that
// the file never said.
struct InfoWritten {
  bool format = true;
  bool width = true;
  bool height = true;
  bool bitsPerPixel = true;
  bool sizeMem = true;
  bool compression = true;
  bool viewPerspective = true;
  bool order = true;
  bool pageNumber = true;
  bool totalPages = true;
  bool xResolution = true;
  bool yResolution = true;
  static InfoWritten None();
};

// What a load reports beside the bitmap.
struct LoadReport {
  int32_t status = 0;
  std::string stage;        // "open", "info", "setup" or "load": where it stopped
  _FILEINFO info{};          // the file information after the load
  InfoWritten written;       // the fields of `info` the query wrote (all after it succeeded)
  uint32_t masks[3] = {0, 0, 0};  // the load record's masks after the load
  std::vector<std::pair<int32_t, uint32_t>> rows;  // [index, flags] in delivery order
};

// The information query on `path` with load options PageNumber `page`, into
// a zeroed _FILEINFO. *optionsPage receives the options' PageNumber after the
// call. Returns the query's status, or ERR_OPEN when the host cannot open it.
int32_t Info(const std::string& path, int32_t page, _FILEINFO* info, int32_t* optionsPage);
// The same, and *written receives which fields the query wrote.
int32_t Info(const std::string& path, int32_t page, _FILEINFO* info, int32_t* optionsPage,
             InfoWritten* written);

// Query, set up a bitmap from the query, then load. *out receives the bitmap
// whatever the status. Set-up refuses, before any pixel memory: more than
// maxPixels pixels (ERR_MEMORY); a band that reaches outside the picture
// (ERR_FORMAT), its first row computed as the load does (bottom-up: height -
// bandRows - bandTop, else bandStart); a negative size (ERR_FORMAT); a depth
// the kernel or the load's row cannot hold (ERR_BPP). A row observer that
// throws stops the load; the exception comes out once all is released.
int32_t Load(const std::string& path, const LoadOptions& options, Bitmap* out,
             LoadReport* report);
// The same for headerless data with the caller's geometry. A format other
// than FMT_RAW .. FMT_RAW_BITFIELDS is refused with ERR_UNSUPPORTED at
// set-up. A file that cannot be opened is reported at stage "load" (the
// filter opens it; there is no query).
int32_t LoadRaw(const std::string& path, const RawOptions& options, Bitmap* out,
                LoadReport* report);

// A new bitmap with zeroed pixels: `width` x `height` at `bitsPerPixel` (1,
// 2, 4, 8, 16, 24 or 32), the given colour order and view perspective,
// ColorsUsed 2^bpp up to 8 bits with the host's fixed palette, resolutions 0.
// ERR_FORMAT for a negative size, ERR_BPP for another depth, ERR_MEMORY over
// maxPixels or when memory is short.
int32_t CreateBitmap(int32_t width, int32_t height, int32_t bitsPerPixel, Bitmap* out,
                     int32_t order = ORDER_BGR, int32_t viewPerspective = VIEW_BOTTOM_UP,
                     uint64_t maxPixels = kDefaultMaxPixels);

// ---------------------------------------------------------------------------
// Writing files: the safe road.
//
// Every writer of the host (Save, DeletePage, WritePng, and any caller of
// SafeWrite) reaches its file this way unless it asks to write in place:
// - A new content is made under a temporary name beside the target,
//   ".NAME.dibkit-XXXXXX", flushed to disk and renamed over the target once
//   whole; the folder is flushed after. A failure, a full disk or a kill
//   leaves the target as it was: byte for byte the old file or the new one.
// - An edit (an insertion, a replacement, a page deletion) works on a copy
//   of the target, made under an advisory lock (flock) on the target that
//   is held until the rename: edits of one file from any number of threads
//   and processes take effect one after another. A plain replacement takes
//   the same lock for its rename, so it never lands inside an edit.
// - The new file gets the target's mode, owner and group (as far as the
//   process may set them) and its extended attributes, ACLs included.
// - An edited icon or cursor is written compact: directory, then the images
//   it names, nothing else; the data of a deleted or replaced image is gone.
// - Nothing that is not a regular file is replaced. A device or FIFO gets
//   the bytes written to it (they are made in memory first, since the
//   filter seeks); an edit of one is refused. A symbolic link stays a link:
//   its target is written, or, when it dangles, created when its folder
//   exists (otherwise refused).
// - Refused before anything is written, with words in the report: a target
//   the process may not write ("FILE is read-only"; decided as access(2)
//   decides it for the effective user, so a privileged user is refused only
//   on a read-only file system or an immutable file); a regular file with
//   more than one name (a rename would leave the other names the old
//   content); an edit of a file that is not an icon or cursor (a missing or
//   empty file is a new file).
// - A temporary file is locked by its writer while it lives. One left by a
//   killed process is removed by the next write beside the same target;
//   InstallSignalCleanup makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the
//   process's own first.
// In place (inPlace) the filter gets the target's own name, as a toolkit
// calls it: no copy, no lock, no compaction, no refusal of the road's own.

// How a write reaches its target.
struct WriteOptions {
  bool inPlace = false;       // write or edit the target itself (the filter's way)
  bool edit = false;          // start from a copy of the target, under the edit lock
  bool requireIcon = false;   // edit: refuse a non-empty target that is no icon or cursor
  bool compactIcon = false;   // edit: rewrite the result without unreferenced bytes
  bool keepExisting = false;  // never replace a target that exists (WriteReport::kept)
  bool mustExist = false;     // edit: refuse a target that does not exist
};

// What the road itself said, beside the status.
struct WriteReport {
  std::string problem;  // words for a refusal or failure of the road; empty otherwise
  bool kept = false;    // keepExisting found the target there: nothing was written
  bool notIcon = false; // an edit that needs an icon or cursor found another file
};

// One write of one target through the safe road:
//   SafeWrite w(target, options);
//   int32_t st = w.Begin();               // refusals, the lock, the copy
//   if (st == SUCCESS) st = write(w.path());  // a new file, or the copy to edit
//   if (st == SUCCESS) st = w.Commit();   // flush, keep metadata, rename
// Without Commit the destructor removes the temporary file and releases the
// lock; the target is untouched. With keepExisting, Begin ends with SUCCESS
// and report().kept when the target exists: write nothing then. An edit
// with requireIcon of a file that is no icon or cursor is refused by Commit
// (ERR_FORMAT), so that the writer's own refusal of its request comes
// first; report().notIcon says so from Begin on. Statuses of Begin: SUCCESS; ERR_CREATE for
// a target that cannot be written (read-only, a folder, several names, a
// link into a missing folder, no room for a file beside it); ERR_OPEN or
// ERR_READ when an edit cannot read the target; ERR_FORMAT for an edit of a
// file that is no icon or cursor; ERR_UNSUPPORTED for an edit of something
// that is not a regular file; ERR_WRITE when the copy cannot be written. Of
// Commit: SUCCESS; ERR_WRITE when flushing or copying out fails; ERR_CREATE
// when the rename fails. One object is used by one thread.
class SafeWrite {
 public:
  explicit SafeWrite(std::string target, const WriteOptions& options = {});
  ~SafeWrite();
  SafeWrite(const SafeWrite&) = delete;
  SafeWrite& operator=(const SafeWrite&) = delete;

  int32_t Begin();
  // The file to write or edit: the temporary file, a memory file for a
  // device or FIFO ("/proc/self/fd/N"), or the target itself in place.
  const std::string& path() const;
  int32_t Commit();
  // The file the road writes: the target, or the file its link names.
  const std::string& target() const;
  const WriteReport& report() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove this process's temporary
// files before it ends as the signal would end it. Call once, before any
// thread starts; a program with handlers of its own does not call it.
void InstallSignalCleanup();

// What a save asks for: the save record's nFormat, nBitsPerPixel and uFlags,
// the save options' Flags (OPT_INSERT_PAGE, OPT_REPLACE_PAGE) and
// PageNumber, and how the file is reached.
struct SaveOptions {
  int32_t format = FMT_BMP;
  int32_t bitsPerPixel = 24;
  uint32_t flags = 0;
  uint32_t optionFlags = 0;
  int32_t page = 0;
  bool inPlace = false;       // the filter writes `path` itself (no safe road)
  bool keepExisting = false;  // never replace an existing `path` (SaveReport::kept)
  // FMT_ICO and FMT_CUR at 32 bits as 32-bit bitmap images (blue, green,
  // red, alpha, and the AND mask made from the alpha): sets the host's
  // SAVE_ICON32 in the save record. Without it the filter refuses 32 bits
  // for those formats with ERR_BPP.
  bool icon32 = false;
};

// What the save left in its record: nFormat and uFlags after the call (the
// filter may rewrite the one and set SAVE_BGR or SAVE_565 in the other),
// and what the safe road said.
struct SaveReport {
  int32_t status = 0;
  int32_t format = 0;
  uint32_t flags = 0;
  std::string problem;  // the road's words for a refusal (WriteReport::problem)
  bool kept = false;
};

// Saves `bitmap` through the filter (fltSaveBMP) with the host's row
// conversion (any source depth to the depth asked for, an optimised palette
// when the source's colours do not fit) and its PNG encoder, through the
// safe road: a save that puts an image into an existing icon or cursor (an
// icon format with OPT_INSERT_PAGE, OPT_REPLACE_PAGE or a page above 1) is
// an edit of it; any other save makes a new file. On the safe road
// OPT_INSERT_PAGE or OPT_REPLACE_PAGE with a format that is no icon format
// is refused (ERR_UNSUPPORTED), since the filter would replace the file
// whole. A PNG (FMT_PNG) is not the filter's: use WritePng.
int32_t Save(const Bitmap& bitmap, const std::string& path, const SaveOptions& options,
             SaveReport* report = nullptr);
// What the filter's save takes for a format: the depths it accepts (of 1,
// 2, 4, 8, 16, 24 and 32, ascending) and the largest width and height it
// holds (0 for no limit of the format's own; every save still needs its
// sizes to fit the headers' 32-bit fields). Asked of the filter itself: its
// save checks a request before it takes anything, so each depth and size is
// tried on a bitmap record without pixels whose row conversion ends the
// save at once. With `flags` the save record's uFlags are those of a real
// save (a host flag may widen what a format takes). Formats the filter never
// writes (the raw ids, any unknown id) give no depths.
struct SaveLimits {
  std::vector<int32_t> depths;
  int32_t largestSide = 0;
};
SaveLimits SaveLimitsOf(int32_t format, uint32_t flags = 0);

// Removes image `page` of an icon or cursor file (fltDeletePageBMP), as an
// edit on the safe road (options.inPlace: on the file itself). On the safe
// road a missing file is ERR_CREATE and one that is no icon or cursor
// ERR_FORMAT, unchanged.
int32_t DeletePage(const std::string& path, int32_t page, const WriteOptions& options = {},
                   WriteReport* report = nullptr);

// Decoded pixels for display: top row first, 4 bytes a pixel (R, G, B, A).
struct Rgba {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};
// Palette expansion, 5-5-5 and 5-6-5, BGR. The fourth byte of 32-bit pixels is
// alpha when the bitmap has alpha (HasAlpha) or the byte is not zero
// everywhere, and the region is then ignored (an icon's own alpha wins over
// its AND mask); otherwise pixels outside a region are transparent and all
// others opaque. Pixels of alpha 0 keep their colour. ERR_BPP for a depth other than 1, 2, 4, 8, 16, 24, 32;
// FAILURE for a bitmap without pixel memory.
int32_t ToRgba(const Bitmap& bitmap, Rgba* out);
// PNG files through the host's own codec (libpng). WritePng: FAILURE when the
// pixel count does not match the size or the size is 0; ERR_CREATE, ERR_WRITE.
// ReadPng decodes at the stream's own depth, or at bitsPerPixel when that is
// 1, 4, 8, 24 or 32 (at 32 the bitmap has alpha when the stream has an alpha
// channel or transparency); ERR_OPEN, ERR_READ or the decoder's status.
// WritePng writes through the safe road (options.inPlace, keepExisting
// and the report as for SafeWrite).
int32_t WritePng(const std::string& path, const Rgba& image, const WriteOptions& options = {},
                 WriteReport* report = nullptr);
// A bitmap as a PNG at its own depth: palette pictures of 1, 2, 4 and 8
// bits as palette PNGs of that bit depth (palette and indexes kept; the
// pixels outside a region take transparent copies of their colours behind
// the palette, marked by tRNS, the bit depth grown when the palette needs
// the room), grey pictures (a palette that is the grey ramp of its depth) as
// grey PNGs, opaque 16, 24 and 32-bit pictures as RGB, RGBA only with alpha
// (TakesAlpha, some pixel not opaque) or a region. Read back with ReadPng, a
// picture gives the same pixels (RGBA), and an opaque palette or grey
// picture its depth (2 bits come back as 4). pHYs from the resolutions.
// Statuses: SUCCESS, ERR_BPP, ERR_FORMAT, ERR_UNSUPPORTED (a picture of no
// pixels), FAILURE (no pixel memory), ERR_MEMORY; WritePng also the safe
// road's (ERR_CREATE, ERR_WRITE, ...).
int32_t EncodePng(const Bitmap& bitmap, std::vector<uint8_t>* out);
int32_t WritePng(const std::string& path, const Bitmap& bitmap, const WriteOptions& options = {},
                 WriteReport* report = nullptr);
// An encoded stream (EncodePng's) to `path` the way WritePng writes it.
int32_t WritePngStream(const std::string& path, const std::vector<uint8_t>& png,
                       const WriteOptions& options = {}, WriteReport* report = nullptr);
int32_t ReadPng(const std::string& path, Bitmap* out, int32_t bitsPerPixel = 0);

// UTF-8 path to the NUL-terminated UTF-16 name the filter is given.
std::u16string ToUtf16(const std::string& utf8);

}  // namespace dibkit

// Callbacks the host places in dispatch records, exported for tests and
// bindings that fill records themselves.
extern "C" {
// pUserData of the host's row sink.
struct dibkit_SinkContext {
  int32_t bUseBand;       // the load's band is in force
  int32_t nBandFirstRow;  // file row of the band's first delivered row
  // Optional observer; a result other than SUCCESS becomes the sink's result.
  int32_t (*pfnObserver)(void* pData, int32_t nIndex, uint32_t uFlags);
  void* pObserverData;
  // Optional log of the rows stored, [index, flags] in delivery order (as
  // LoadReport::rows holds them), each written before the observer sees the
  // row: nRowLogCount entries so far of nRowLogCapacity. A row that finds
  // the log full is refused with ERR_MEMORY, nothing stored. A list kept
  // here costs a row a store instead of a call.
  std::pair<int32_t, uint32_t>* pRowLog;
  int64_t nRowLogCapacity;
  int64_t nRowLogCount;
};
V_EXPORT int32_t dibkit_RowSink(_FILEINFO* pFileInfo, _BITMAPHANDLE* pBitmap, uint8_t* pRow,
                                uint32_t uFlags, int32_t nRow, int32_t nLines, void* pUserData);
V_EXPORT int32_t dibkit_InfoFromMemory(uint8_t* pBuffer, _FILEINFO* pFileInfo,
                                       uint32_t uStructSize, uint64_t uBufferSize,
                                       int32_t nFlags, _FILEOPTIONS* pOptions);
V_EXPORT int32_t dibkit_LoadFromMemory(uint8_t* pBuffer, _BITMAPHANDLE* pBitmap,
                                       uint32_t uStructSize, int32_t nBitsPerPixel,
                                       int32_t nOrder, uint64_t uBufferSize,
                                       _FILEOPTIONS* pOptions, _FILEINFO* pFileInfo);
// The save conversion: pfnStartRows returns exactly SUCCESS and hands out a
// row bitmap, a row buffer and a palette record (8-byte head, 256 entries),
// which pfnStopRows releases (and nulls). pfnGetRow fills the buffer with
// source row nRow converted to the row bitmap's layout. At 32 bits the alpha
// is the source's where the RGBA export takes it, else 0 outside the
// source's region and 255 inside (a 32-bit source without alpha or region
// keeps its fourth bytes). pCallbackData1 and pCallbackData2 are not used.
V_EXPORT int32_t dibkit_StartRows(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap,
                                  int32_t nBitsPerPixel, uint32_t* puFlags,
                                  uint8_t** ppRowBuffer, int32_t nLines, void* pCallbackData1,
                                  void* pCallbackData2, uint8_t** ppPaletteRecord);
// The same conversion for the rows of an icon or cursor image: every pixel
// the AND mask makes transparent (outside the region; at 32 bits, alpha 0)
// is delivered black, all bits 0 above 8 bits, and at 8 bits or fewer the
// palette's first black entry, or black added to the palette (made again for
// the opaque pixels when it is full). The host's Save places it in the save
// record for FMT_ICO and FMT_CUR; dibkit_GetRow and dibkit_StopRows serve it.
V_EXPORT int32_t dibkit_StartIconRows(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap,
                                      int32_t nBitsPerPixel, uint32_t* puFlags,
                                      uint8_t** ppRowBuffer, int32_t nLines,
                                      void* pCallbackData1, void* pCallbackData2,
                                      uint8_t** ppPaletteRecord);
V_EXPORT int32_t dibkit_GetRow(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE* pRowBitmap,
                               uint8_t* pRowBuffer, int32_t nRow, int32_t nLines,
                               uint32_t uFlags, void* pCallbackData1, void* pCallbackData2,
                               uint8_t* pPaletteRecord);
V_EXPORT int32_t dibkit_StopRows(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap,
                                 uint32_t* puFlags, uint8_t** ppRowBuffer,
                                 uint8_t** ppPaletteRecord);
// The alpha mark of a bitmap (Bitmap::HasAlpha), and the export's alpha rule
// (Bitmap::TakesAlpha): 1 or 0.
V_EXPORT void dibkit_SetBitmapAlpha(_BITMAPHANDLE* pBitmap, int32_t bAlpha);
V_EXPORT int32_t dibkit_BitmapAlphaMarked(const _BITMAPHANDLE* pBitmap);
V_EXPORT int32_t dibkit_BitmapAlphaTaken(const _BITMAPHANDLE* pBitmap);
// One storage row of pBitmap (Width pixels at its depth and order) to R, G,
// B, A, 4 bytes a pixel; alpha the fourth byte of 32-bit pixels when bAlpha,
// else 255. The caller checks the row and the output's length.
V_EXPORT void dibkit_DecodeRowRgba(const _BITMAPHANDLE* pBitmap, const uint8_t* pRow,
                                   int32_t bAlpha, uint8_t* pRgba);
// Drops a bitmap's region (the way back from V_SetBitmapRgnFromMask): the
// bitmap then has none. A bitmap without one is left alone.
V_EXPORT void dibkit_RemoveRegion(_BITMAPHANDLE* pBitmap);
// pfnSaveToMemory: the bitmap as a PNG stream (nFormat FMT_PNG) in a new
// global block (dibkit_GlobalAlloc) of *puSize bytes.
V_EXPORT int32_t dibkit_SaveToMemory(void** phMem, _BITMAPHANDLE* pBitmap, int32_t nFormat,
                                     int32_t nBitsPerPixel, int32_t nQuality, uint64_t* puSize,
                                     _FILEOPTIONS* pOptions);
}

#endif  // DIBKIT_DIBKIT_H
