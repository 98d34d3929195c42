// Queries and loads through the filter's entry points, set up the way a
// toolkit would: the host opens the file for the query, sets up a bitmap from
// what the query found, and hands the load a record with its own row sink.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "SetUp.h"
#include "dibkit/dibkit.h"

namespace dibkit {

namespace detail {

int32_t SetUpRecord(_BITMAPHANDLE* h, const Setup& setup, uint64_t maxPixels) {
  if (setup.width < 0 || setup.height < 0) return ERR_FORMAT;
  // The pump's row buffer holds 4 bytes a pixel; the sink copies a bitmap
  // row out of it, so deeper pixels would be read past its end.
  if (setup.bitsPerPixel < 1 || setup.bitsPerPixel > 32) return ERR_BPP;
  const int32_t st =
      V_InitBitmap(h, sizeof(_BITMAPHANDLE), setup.width, setup.height, setup.bitsPerPixel);
  if (st != SUCCESS) return st;
  h->Order = setup.order;
  h->ViewPerspective = setup.viewPerspective;
  h->XResolution = setup.xResolution;
  h->YResolution = setup.yResolution;
  h->ColorsUsed = setup.bitsPerPixel <= 8 ? int32_t{1} << setup.bitsPerPixel : 0;  // 1 to 8 bits here
  // A picture 0 rows high still makes the filter hold one row of its width,
  // so a row counts against the limit even when there are no rows; one 0
  // pixels wide still has every row delivered, so each row counts as a pixel.
  const uint64_t rows = setup.height > 0 ? static_cast<uint64_t>(setup.height) : 1;
  const uint64_t columns = setup.width > 0 ? static_cast<uint64_t>(setup.width) : 1;
  return columns * rows > maxPixels ? ERR_MEMORY : SUCCESS;
}

}  // namespace detail

namespace {

constexpr uint32_t kFileInfoSize = sizeof(_FILEINFO);
// Read-only open, as every reader of the family opens its file.
constexpr int32_t kOpenReadFlags = 0;
constexpr int32_t kOpenReadMode = 0x100;

// A file information record of `fill` bytes but for its size.
_FILEINFO FilledFileInfo(uint8_t fill) {
  _FILEINFO info;
  std::memset(&info, fill, sizeof info);
  info.StructSize = kFileInfoSize;
  return info;
}

_FILEINFO ZeroedFileInfo() { return FilledFileInfo(0); }

// The pattern of the second look at a failed query.
constexpr uint8_t kInfoFill = 0xA5;

_FILEOPTIONS MakeOptions(uint32_t flags, int32_t page) {
  _FILEOPTIONS options;
  std::memset(&options, 0, sizeof options);
  options.uStructSize = sizeof(_FILEOPTIONS);
  options.Flags = flags;
  options.PageNumber = page;
  return options;
}

// The query on an open path. *opened tells whether the host could open the
// file; the query itself never opens or closes.
int32_t RunInfo(const std::u16string& name, int32_t page, _FILEINFO* info,
                int32_t* optionsPage, bool* opened, uint8_t fill = 0) {
  *info = FilledFileInfo(fill);
  _FILEOPTIONS options = MakeOptions(0, page);
  *optionsPage = options.PageNumber;
  const V_HFILE file = V_RedirectedOpen(name.c_str(), kOpenReadFlags, kOpenReadMode);
  *opened = file != V_HFILE_INVALID;
  if (!*opened) return ERR_OPEN;
  _INFODISPATCH dispatch;
  std::memset(&dispatch, 0, sizeof dispatch);
  dispatch.uStructSize = sizeof dispatch;
  dispatch.hFile = file;
  dispatch.pFileInfo = info;
  dispatch.pLoadOptions = &options;
  dispatch.pfnInfoFromMemory = dibkit_InfoFromMemory;
  const int32_t st = fltInfoBMP(&dispatch);
  (void)V_RedirectedClose(file);
  *optionsPage = options.PageNumber;
  return st;
}

// Which fields the query that gave `status` on `zeroed` wrote: see
// InfoWritten. Every field counts as written when the second query cannot
// open the file.
InfoWritten WrittenBy(int32_t status, bool opened, const std::u16string& name, int32_t page,
                      const _FILEINFO& zeroed) {
  if (status == SUCCESS) return InfoWritten{};
  if (!opened) return InfoWritten::None();
  _FILEINFO filled;
  int32_t optionsPage = 0;
  bool openedAgain = false;
  (void)RunInfo(name, page, &filled, &optionsPage, &openedAgain, kInfoFill);
  if (!openedAgain) return InfoWritten{};
  const auto* z = reinterpret_cast<const uint8_t*>(&zeroed);
  const auto* f = reinterpret_cast<const uint8_t*>(&filled);
  const auto changed = [&](size_t offset, size_t size) {
    for (size_t i = offset; i < offset + size; ++i) {
      if (z[i] != 0 || f[i] != kInfoFill) return true;
    }
    return false;
  };
  InfoWritten w;
  w.format = changed(offsetof(_FILEINFO, Format), sizeof(int32_t));
  w.width = changed(offsetof(_FILEINFO, Width), sizeof(int32_t));
  w.height = changed(offsetof(_FILEINFO, Height), sizeof(int32_t));
  w.bitsPerPixel = changed(offsetof(_FILEINFO, BitsPerPixel), sizeof(int32_t));
  w.sizeMem = changed(offsetof(_FILEINFO, SizeMem), sizeof(uint64_t));
  w.compression = changed(offsetof(_FILEINFO, Compression), sizeof zeroed.Compression);
  w.viewPerspective = changed(offsetof(_FILEINFO, ViewPerspective), sizeof(int32_t));
  w.order = changed(offsetof(_FILEINFO, Order), sizeof(int32_t));
  w.pageNumber = changed(offsetof(_FILEINFO, PageNumber), sizeof(int32_t));
  w.totalPages = changed(offsetof(_FILEINFO, TotalPages), sizeof(int32_t));
  w.xResolution = changed(offsetof(_FILEINFO, XResolution), sizeof(int32_t));
  w.yResolution = changed(offsetof(_FILEINFO, YResolution), sizeof(int32_t));
  return w;
}

using detail::Setup;

// The file row at which the pump starts a band (it computes it the same way
// from the bitmap's view perspective), and whether the band stays inside the
// picture. The pump does not test the band itself, and a band outside the
// picture would have the sink place rows outside the bitmap.
bool BandInside(const LoadOptions& options, const Setup& setup, int32_t* firstRow) {
  const int64_t height = setup.height;
  const int64_t rows = options.bandRows;
  const int64_t first = setup.viewPerspective == VIEW_BOTTOM_UP
                            ? height - rows - int64_t{options.bandTop}
                            : int64_t{options.bandStart};
  if (rows < 0 || first < 0 || first + rows > height) return false;
  *firstRow = static_cast<int32_t>(first);
  return true;
}

// Sets up *bitmap as the load will find it: the record first (no pixel
// memory), then the pixel limit and the band, and only then the pixels, so a
// refused request never takes pixel memory. Statuses: those of SetUpRecord,
// and ERR_FORMAT for a band outside the picture.
int32_t SetUpBitmap(const Setup& setup, const LoadOptions& options, Bitmap* bitmap,
                    int32_t* bandFirstRow) {
  _BITMAPHANDLE* h = bitmap->handle();
  const int32_t st = detail::SetUpRecord(h, setup, options.maxPixels);
  if (st != SUCCESS) return st;
  *bandFirstRow = 0;
  if (options.useBand && !BandInside(options, setup, bandFirstRow)) return ERR_FORMAT;
  return V_AllocateBitmap(h, 1);
}

// What the row observer needs; lives on the stack of one load.
struct RowWatch {
  LoadReport* report;
  const LoadOptions* options;
  std::exception_ptr error;
  bool logged = false;  // the sink keeps the rows in its log
};

// The sink's observer: records the row unless the sink keeps the log, then
// asks the caller's observer. Nothing may unwind through the filter, so a
// throw is kept and raised again once the load has released everything.
int32_t ObserveRow(void* data, int32_t index, uint32_t flags) {
  RowWatch* watch = static_cast<RowWatch*>(data);
  try {
    if (!watch->logged) watch->report->rows.emplace_back(index, flags);
    if (watch->options->rowObserver) return watch->options->rowObserver(index, flags);
    return SUCCESS;
  } catch (...) {
    watch->error = std::current_exception();
    return FAILURE;
  }
}

// The sink logs the report's rows straight into it, made as long as the rows
// the load may deliver: the sink stores each row index at most once and only
// inside the bitmap, so the bitmap's height bounds them. Taller bitmaps (a
// file may claim a height its data never fills) keep the observer's road, so
// that a load never sets out more than this for rows it may never see.
constexpr int32_t kLoggedRows = 1 << 16;

bool LogRowsInReport(const Bitmap& bitmap, LoadReport* report) {
  const int32_t height = bitmap.Height();
  if (height <= 0 || height > kLoggedRows) return false;
  try {
    report->rows.resize(static_cast<size_t>(height));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Raw geometry of a load without headers, or none: the extra fields of the
// load record for the raw road.
struct RawFields {
  bool raw = false;
  bool useOffset = false;
  uint64_t offset = 0;
  uint32_t rawFlags = 0;
  const tagRGBQUAD* palette = nullptr;
  uint32_t masks[3] = {0, 0, 0};
};

// Runs fltLoadBMP on a set-up bitmap and fills the report's rows and masks.
int32_t RunLoad(const std::u16string& name, const LoadOptions& options, int32_t bandFirstRow,
                const RawFields& raw, _FILEINFO* info, Bitmap* bitmap, LoadReport* report) {
  _FILEOPTIONS loadOptions =
      MakeOptions(options.tolerateShortRead ? OPT_TOLERATE_SHORT_READ : 0u, options.page);
  RowWatch watch{report, &options, nullptr};
  dibkit_SinkContext sink{};
  sink.bUseBand = options.useBand ? 1 : 0;
  sink.nBandFirstRow = bandFirstRow;
  // The report's rows go into the sink's log, a store a row; the observer
  // is called only for a caller's own. Where the log is not kept the
  // observer records them, a call a row.
  if (LogRowsInReport(*bitmap, report)) {
    sink.pRowLog = report->rows.data();
    sink.nRowLogCapacity = static_cast<int64_t>(report->rows.size());
    watch.logged = true;
  }
  if (!watch.logged || options.rowObserver) {
    sink.pfnObserver = ObserveRow;
    sink.pObserverData = &watch;
  }

  // The record is large (a 256-entry palette); zero it whole so that no
  // field the filter might read is left undefined.
  _LOADDISPATCH dispatch;
  std::memset(&dispatch, 0, sizeof dispatch);
  dispatch.uStructSize = sizeof dispatch;
  dispatch.pszFileName = name.c_str();
  dispatch.pBitmap = bitmap->handle();
  dispatch.pfnRowCallback = dibkit_RowSink;
  dispatch.pUserData = &sink;
  dispatch.nReadBufferSize = options.readBufferSize;
  dispatch.bUseBand = options.useBand ? 1 : 0;
  dispatch.nBandStart = options.bandStart;
  dispatch.nBandTop = options.bandTop;
  dispatch.nBandRows = options.bandRows;
  dispatch.pFileInfo = info;
  dispatch.pLoadOptions = &loadOptions;
  dispatch.pfnLoadFromMemory = dibkit_LoadFromMemory;
  if (raw.raw) {
    dispatch.bUseOffset = raw.useOffset ? 1 : 0;
    dispatch.nOffset = raw.offset;
    dispatch.uRawFlags = raw.rawFlags;
    if (raw.palette != nullptr) std::memcpy(dispatch.Palette, raw.palette, sizeof dispatch.Palette);
    dispatch.uRedMask = raw.masks[0];
    dispatch.uGreenMask = raw.masks[1];
    dispatch.uBlueMask = raw.masks[2];
  }
  const int32_t st = fltLoadBMP(&dispatch);
  if (watch.logged) report->rows.resize(static_cast<size_t>(sink.nRowLogCount));
  report->masks[0] = dispatch.uRedMask;
  report->masks[1] = dispatch.uGreenMask;
  report->masks[2] = dispatch.uBlueMask;
  if (watch.error) std::rethrow_exception(watch.error);
  return st;
}

int32_t Finish(LoadReport* report, int32_t status, const char* stage, const _FILEINFO& info) {
  report->status = status;
  report->stage = stage;
  report->info = info;
  return status;
}

}  // namespace

InfoWritten InfoWritten::None() {
  InfoWritten w;
  w.format = w.width = w.height = w.bitsPerPixel = w.sizeMem = w.compression = false;
  w.viewPerspective = w.order = w.pageNumber = w.totalPages = false;
  w.xResolution = w.yResolution = false;
  return w;
}

int32_t Info(const std::string& path, int32_t page, _FILEINFO* info, int32_t* optionsPage) {
  return Info(path, page, info, optionsPage, nullptr);
}

int32_t Info(const std::string& path, int32_t page, _FILEINFO* info, int32_t* optionsPage,
             InfoWritten* written) {
  _FILEINFO local;
  int32_t localPage = 0;
  bool opened = false;
  if (info == nullptr) info = &local;
  const std::u16string name = ToUtf16(path);
  const int32_t st =
      RunInfo(name, page, info, optionsPage ? optionsPage : &localPage, &opened);
  if (written != nullptr) *written = WrittenBy(st, opened, name, page, *info);
  return st;
}

int32_t Load(const std::string& path, const LoadOptions& options, Bitmap* out,
             LoadReport* report) {
  Bitmap localBitmap;
  LoadReport localReport;
  Bitmap* bitmap = out ? out : &localBitmap;
  if (report == nullptr) report = &localReport;
  *bitmap = Bitmap();
  *report = LoadReport();

  const std::u16string name = ToUtf16(path);
  _FILEINFO info;
  int32_t optionsPage = 0;
  bool opened = false;
  int32_t st = RunInfo(name, options.page, &info, &optionsPage, &opened);
  if (!opened) {
    report->written = InfoWritten::None();
    return Finish(report, st, "open", info);
  }
  if (st != SUCCESS) {
    report->written = WrittenBy(st, opened, name, options.page, info);
    return Finish(report, st, "info", info);
  }

  Setup setup;
  setup.width = info.Width;
  setup.height = info.Height;
  setup.bitsPerPixel = info.BitsPerPixel;
  setup.order = info.Order;
  setup.viewPerspective = info.ViewPerspective;
  setup.xResolution = info.XResolution;
  setup.yResolution = info.YResolution;
  int32_t bandFirstRow = 0;
  st = SetUpBitmap(setup, options, bitmap, &bandFirstRow);
  if (st != SUCCESS) return Finish(report, st, "setup", info);

  st = RunLoad(name, options, bandFirstRow, RawFields{}, &info, bitmap, report);
  // A PNG image of an icon held at 32 bits carries the stream's alpha (or
  // 255 where the stream has none): alpha, also where it is 0 everywhere.
  // A 32-bit bitmap image keeps the fallback rule, so that its AND mask
  // decides where its fourth bytes are all 0, as Windows draws it.
  if (st == SUCCESS && info.Format == FMT_ICO_PNG && bitmap->BitsPerPixel() == 32) {
    bitmap->SetHasAlpha(true);
  }
  return Finish(report, st, "load", info);
}

int32_t LoadRaw(const std::string& path, const RawOptions& options, Bitmap* out,
                LoadReport* report) {
  Bitmap localBitmap;
  LoadReport localReport;
  Bitmap* bitmap = out ? out : &localBitmap;
  if (report == nullptr) report = &localReport;
  *bitmap = Bitmap();
  *report = LoadReport();

  _FILEINFO info = ZeroedFileInfo();
  info.Format = options.format;
  info.Width = options.width;
  info.Height = options.height;
  info.BitsPerPixel = options.bitsPerPixel;
  // The pump places a band by the bitmap's view perspective, so the
  // orientation must be right before the load, not only after it.
  const int32_t view = options.topDown ? VIEW_TOP_DOWN : VIEW_BOTTOM_UP;
  info.ViewPerspective = view;
  // Only the four raw ids send the filter down its road without headers;
  // any other id would have it read headers the caller says are not there.
  if (options.format < FMT_RAW || options.format > FMT_RAW_BITFIELDS) {
    return Finish(report, ERR_UNSUPPORTED, "setup", info);
  }

  Setup setup;
  setup.width = options.width;
  setup.height = options.height;
  setup.bitsPerPixel = options.bitsPerPixel;
  setup.viewPerspective = view;
  const bool masks565 = options.hasMasks && options.masks[0] == 0xF800 &&
                        options.masks[1] == 0x07E0 && options.masks[2] == 0x001F;
  if (options.bitsPerPixel == 16 && masks565) {
    setup.order = ORDER_RGB565;
  } else {
    setup.order = options.bitsPerPixel > 8 ? ORDER_BGR : ORDER_RGB;
  }
  info.Order = setup.order;

  int32_t bandFirstRow = 0;
  int32_t st = SetUpBitmap(setup, options, bitmap, &bandFirstRow);
  if (st != SUCCESS) return Finish(report, st, "setup", info);

  RawFields raw;
  raw.raw = true;
  raw.useOffset = options.useOffset;
  raw.offset = options.offset;
  if (options.hasPalette) raw.rawFlags |= RAW_PALETTE;
  if (options.hasMasks) raw.rawFlags |= RAW_MASKS;
  raw.palette = options.palette.data();
  raw.masks[0] = options.masks[0];
  raw.masks[1] = options.masks[1];
  raw.masks[2] = options.masks[2];
  st = RunLoad(ToUtf16(path), options, bandFirstRow, raw, &info, bitmap, report);
  return Finish(report, st, "load", info);
}

}  // namespace dibkit
