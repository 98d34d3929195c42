// Saving through the filter's entry points, set up the way a toolkit would:
// a save record with the host's row conversion and PNG encoder, and page
// deletion; and building a bitmap in code to save.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Compact.h"
#include "SetUp.h"
#include "dibkit/dibkit.h"
#include "dibkit/seam.h"

namespace dibkit {

// Sets up the record (through the kernel, as a load's bitmap is), allocates
// zeroed pixels and gives paletted bitmaps the fixed palette. On failure
// *out holds nothing.
int32_t CreateBitmap(int32_t width, int32_t height, int32_t bitsPerPixel, Bitmap* out,
                     int32_t order, int32_t viewPerspective, uint64_t maxPixels) {
  *out = Bitmap();
  if (width < 0 || height < 0) return ERR_FORMAT;
  switch (bitsPerPixel) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
    default: return ERR_BPP;
  }
  Bitmap bitmap;
  _BITMAPHANDLE* h = bitmap.handle();
  const detail::Setup setup{width, height, bitsPerPixel, order, viewPerspective, 0, 0};
  int32_t st = detail::SetUpRecord(h, setup, maxPixels);
  if (st == SUCCESS) st = V_AllocateBitmap(h, 1);
  if (st == SUCCESS && bitsPerPixel <= 8) {
    tagRGBQUAD palette[256] = {};
    st = V_GetFixedPalette(palette, bitsPerPixel);
    if (st == SUCCESS) st = V_SetBitmapNewPalette(h, palette, int32_t{1} << bitsPerPixel);
  }
  if (st != SUCCESS) return st;
  *out = std::move(bitmap);
  return SUCCESS;
}

uint8_t* Bitmap::MutableRow(int32_t r) { return const_cast<uint8_t*>(Row(r)); }

int32_t Bitmap::SetPalette(const tagRGBQUAD* palette, int32_t count) {
  if (h_ == nullptr) return ERR_FORMAT;
  if (palette == nullptr || count < 0) count = 0;
  if (count > 256) count = 256;
  const int32_t st = V_SetBitmapNewPalette(h_, palette, count);
  if (st == SUCCESS) h_->ColorsUsed = count;
  return st;
}

void Bitmap::SetResolution(int32_t xDpi, int32_t yDpi) {
  if (h_ == nullptr) return;
  h_->XResolution = xDpi;
  h_->YResolution = yDpi;
}

// The kernel takes an AND mask (bit 0 inside) in a 1-bit bitmap of its own,
// one row per storage row: the API's mask (bit 1 inside) inverted.
int32_t Bitmap::SetRegionFromMask(const std::vector<uint8_t>& mask) {
  if (h_ == nullptr || h_->Width < 0 || h_->Height < 0) return ERR_FORMAT;
  if (mask.empty()) {
    dibkit_RemoveRegion(h_);
    return SUCCESS;
  }
  const uint64_t stride = (static_cast<uint64_t>(h_->Width) + 31) / 32 * 4;
  if (mask.size() != stride * static_cast<uint64_t>(h_->Height)) return ERR_FORMAT;
  _BITMAPHANDLE andMask{};
  int32_t st = V_InitBitmap(&andMask, sizeof andMask, h_->Width, h_->Height, 1);
  if (st == SUCCESS) st = V_AllocateBitmap(&andMask, 1);
  if (st == SUCCESS && andMask.uPixelBytes == mask.size()) {
    for (size_t i = 0; i < mask.size(); ++i)
      andMask.pPixels[i] = static_cast<uint8_t>(~mask[i]);
    st = V_SetBitmapRgnFromMask(h_, nullptr, &andMask, 6);
  } else if (st == SUCCESS) {
    st = FAILURE;  // the kernel's stride is not the API's
  }
  V_FreeBitmap(&andMask);
  return st;
}

bool Bitmap::HasAlpha() const { return h_ != nullptr && dibkit_BitmapAlphaMarked(h_) != 0; }

void Bitmap::SetHasAlpha(bool alpha) {
  if (h_ != nullptr) dibkit_SetBitmapAlpha(h_, alpha ? 1 : 0);
}

bool Bitmap::TakesAlpha() const { return h_ != nullptr && dibkit_BitmapAlphaTaken(h_) != 0; }

int32_t Bitmap::SetRegionFromAlpha() {
  if (!TakesAlpha()) return SUCCESS;
  const int32_t w = h_->Width;
  const int32_t h = h_->Height;
  const size_t stride = (static_cast<size_t>(w) + 31) / 32 * 4;
  std::vector<uint8_t> mask(stride * static_cast<size_t>(h), 0);
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* row = Row(r);
    if (row == nullptr) return FAILURE;
    uint8_t* bits = mask.data() + stride * static_cast<size_t>(r);
    for (int32_t x = 0; x < w; ++x) {
      if (row[static_cast<size_t>(x) * 4 + 3] != 0) bits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  // A picture without pixels has no region to hold.
  if (mask.empty()) return SUCCESS;
  return SetRegionFromMask(mask);
}

namespace seam {

void PrepareSave(const Bitmap& bitmap, const std::string& path, const SaveOptions& options,
                 SaveRecord* record) {
  record->name = ToUtf16(path);
  std::memset(&record->options, 0, sizeof record->options);
  record->options.uStructSize = sizeof record->options;
  record->options.Flags = options.optionFlags;
  record->options.PageNumber = options.page;
  _SAVEDISPATCH& dispatch = record->dispatch;
  std::memset(&dispatch, 0, sizeof dispatch);
  dispatch.uStructSize = sizeof dispatch;
  dispatch.pszFileName = record->name.c_str();
  // The filter takes a mutable record; the host's callbacks only read it.
  dispatch.pBitmap = const_cast<_BITMAPHANDLE*>(bitmap.handle());
  dispatch.nBitsPerPixel = options.bitsPerPixel;
  dispatch.nFormat = options.format;
  dispatch.uFlags = options.flags | (options.icon32 ? SAVE_ICON32 : 0u);
  dispatch.pSaveOptions = &record->options;
  // Icon and cursor images get black under their AND mask.
  const bool icon = options.format == FMT_ICO || options.format == FMT_CUR;
  dispatch.pfnStartRows = icon ? dibkit_StartIconRows : dibkit_StartRows;
  dispatch.pfnStopRows = dibkit_StopRows;
  dispatch.pfnGetRow = dibkit_GetRow;
  dispatch.pfnSaveToMemory = dibkit_SaveToMemory;
}

}  // namespace seam

namespace {

bool IsIconFormat(int32_t format) {
  return format == FMT_ICO || format == FMT_CUR || format == FMT_ICO_PNG;
}

// The filter's save of `bitmap` into `path`, in place.
int32_t FilterSave(const Bitmap& bitmap, const std::string& path, const SaveOptions& options,
                   SaveReport* report) {
  seam::SaveRecord record;
  seam::PrepareSave(bitmap, path, options, &record);
  const int32_t st = fltSaveBMP(&record.dispatch);
  if (report != nullptr) {
    report->status = st;
    report->format = record.dispatch.nFormat;
    report->flags = record.dispatch.uFlags;
  }
  return st;
}

int32_t FilterDelete(const std::string& path, int32_t page) {
  const std::u16string name = ToUtf16(path);
  _DELETEPAGEDISPATCH dispatch;
  std::memset(&dispatch, 0, sizeof dispatch);
  dispatch.uStructSize = sizeof dispatch;
  dispatch.pszFileName = name.c_str();
  dispatch.nPage = page;
  return fltDeletePageBMP(&dispatch);
}

}  // namespace

int32_t Save(const Bitmap& bitmap, const std::string& path, const SaveOptions& options,
             SaveReport* report) {
  SaveReport local;
  SaveReport* r = report != nullptr ? report : &local;
  *r = SaveReport();
  if (bitmap.handle() == nullptr) return ERR_FORMAT;
  if (options.inPlace) return FilterSave(bitmap, path, options, r);
  const bool pageBits = (options.optionFlags & (OPT_INSERT_PAGE | OPT_REPLACE_PAGE)) != 0;
  if (pageBits && !IsIconFormat(options.format)) {
    // The filter would write a new file of that format over the one to edit.
    r->status = ERR_UNSUPPORTED;
    r->format = options.format;
    r->flags = options.flags;
    r->problem = "an insertion or replacement needs an icon format (ico, cur or ico-png)";
    return r->status;
  }
  WriteOptions w;
  w.edit = IsIconFormat(options.format) && (pageBits || options.page > 1);
  w.requireIcon = w.edit;
  w.compactIcon = w.edit;
  w.keepExisting = options.keepExisting;
  SafeWrite file(path, w);
  int32_t st = file.Begin();
  r->kept = file.report().kept;
  if (st == SUCCESS && !r->kept) st = FilterSave(bitmap, file.path(), options, r);
  // A file that is no icon is refused as such, whatever the filter made of
  // it, unless the filter refused the request itself.
  if (file.report().notIcon && st != ERR_BPP && st != ERR_SIZE && st != ERR_UNSUPPORTED) {
    r->status = ERR_FORMAT;
    r->problem = detail::NotIconWords(path);
    return r->status;
  }
  if (st == SUCCESS && !r->kept) {
    st = file.Commit();
    r->kept = file.report().kept;
  }
  r->status = st;
  r->problem = file.report().problem;
  return st;
}

int32_t DeletePage(const std::string& path, int32_t page, const WriteOptions& options,
                   WriteReport* report) {
  if (report != nullptr) *report = WriteReport();
  if (options.inPlace) return FilterDelete(path, page);
  WriteOptions w;
  w.edit = true;
  w.requireIcon = true;
  w.compactIcon = true;
  w.mustExist = true;
  SafeWrite file(path, w);
  int32_t st = file.Begin();
  if (st == SUCCESS) st = FilterDelete(file.path(), page);
  if (file.report().notIcon) {
    if (report != nullptr) report->problem = detail::NotIconWords(path);
    return ERR_FORMAT;
  }
  if (st == SUCCESS) st = file.Commit();
  if (report != nullptr) *report = file.report();
  return st;
}

}  // namespace dibkit
