// Loading a command's input and saving its output, as convert, batch, icon
// and raw share them. Internal to the command.
#ifndef DIBKIT_TOOL_SAVING_H
#define DIBKIT_TOOL_SAVING_H

#include <cstdint>
#include <string>
#include <vector>

#include "Commands.h"
#include "Report.h"

namespace dibkit::tool {

// What a save asks for: the save record's fields and the save options.
struct SaveArgs {
  bool hasFormat = false;     // --format given (else OUT's extension decides)
  int32_t format = 0;
  bool hasBpp = false;
  int32_t bitsPerPixel = 0;
  bool insert = false;        // OPT_INSERT_PAGE
  bool replace = false;       // OPT_REPLACE_PAGE
  int32_t toPage = 0;         // the save options' PageNumber
  bool saveInsert = false;    // SAVE_INSERT
  bool hasHotspot = false;    // a cursor's hot spot for the image written
  int32_t hotspot[2] = {0, 0};
};

// ---------------------------------------------------------------------------
// Loading and saving (Saving.cpp).

// Page `page` of IN: a PNG through the host's codec, anything else through
// the filter. With `pngAsRgba` a PNG becomes a 32-bit bitmap of its R, G, B
// and A whatever its own kind (a palette with transparency keeps it).
// *stage receives where it stopped: open, setup, info or load; *words (when
// given) what LoadWords says of a refusal. With `largestSide` a picture
// whose header gives a side above it is refused with ERR_SIZE before it is
// decoded; a picture above --max-pixels is refused from its header too
// (ERR_MEMORY at stage setup).
int32_t LoadSource(const Common& common, const std::string& path, int32_t page, bool pngAsRgba,
                   Bitmap* bitmap, std::string* stage, std::string* words = nullptr,
                   int32_t largestSide = 0);

// How a 32-bit bitmap uses its fourth byte: not at all (0 everywhere, or no
// fourth byte), only fully clear or fully opaque (0 or 255), or partly.
enum class AlphaUse { kNone, kOnOff, kPartial };
AlphaUse AlphaOf(const Bitmap& bitmap);
// The region from the fourth byte: every pixel whose alpha is not 0.
int32_t RegionFromAlpha(Bitmap* bitmap);

// Without --bpp: the source's depth when the format takes it, else the
// smallest allowed depth above it, else the largest allowed.
int32_t DefaultDepth(int32_t format, int32_t source);
// "ico allows 1, 4, 8 or 24 bits per pixel and at most 255 x 255 pixels"
std::string AllowedText(int32_t format);

// What one save did, for the report.
struct ConvertReport {
  int32_t status = SUCCESS;
  int32_t format = 0;       // the save record's nFormat after the save
  uint32_t flags = 0;       // and its uFlags
  int32_t bitsPerPixel = 0;
  bool written = false;
  uint64_t fileSize = 0;
  bool kept = false;        // an existing output was kept (batch without --force)
  std::string problem;      // the safe road's words for a refusal
};

// Saves `bitmap` as OUT: PNG through the host's encoder, anything else
// through the filter with the save record and options that `args` asks
// for. OUT is written under a temporary name beside it and renamed into
// place once whole; with --insert, --replace or --to-page into an existing
// OUT the filter edits a copy of it, which replaces OUT only once the edit
// succeeded. With `keepExisting` an OUT that exists is never replaced. A
// hot spot asked for is written into the entry of the image the save wrote
// (the one it inserted or replaced in an edit) before OUT is replaced.
ConvertReport SaveOutput(const Bitmap& bitmap, const std::string& out, int32_t format,
                         const SaveArgs& args, bool keepExisting = false);
// status, status_name, stage, format, flags, bits_per_pixel, file_size.
Json ConvertJson(const ConvertReport& r);
// The error line, and for ERR_BPP or ERR_SIZE from the filter a line naming
// what the format allows (or, with `oneLine`, that text inside the line).
void ReportSaveError(const std::string& out, const ConvertReport& r, bool oneLine = false);
// True for the formats whose images carry an AND mask (icon and cursor
// bitmaps): a source with alpha and no region of its own gets its region
// from the alpha first, so the mask shows the transparency.
bool WritesMask(int32_t format);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_SAVING_H
