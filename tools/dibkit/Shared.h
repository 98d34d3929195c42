// What the sub-commands share: the report helpers (JSON, the one error
// line), loading a command's input and saving its output. Internal to the
// command.
#ifndef DIBKIT_TOOL_SHARED_H
#define DIBKIT_TOOL_SHARED_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Commands.h"

namespace dibkit::tool {

using Json = nlohmann::ordered_json;

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// ---------------------------------------------------------------------------
// Reports (Commands.cpp).

// Pretty-printed, one value on stdout; bytes that are no UTF-8 replaced.
void PrintJson(const Json& j);
// The one line on stderr for a status other than SUCCESS:
// "dibkit: FILE: PREFIX<what went wrong> (NAME, N)", the words when given,
// else the status's own text.
void ReportError(const std::string& file, int32_t status, const std::string& prefix = "",
                 const std::string& words = "");
int ExitFor(int32_t status);
// {"status": N, "status_name": NAME}
Json Head(int32_t status);
Json FormatNameJson(int32_t format);
// "bmp (6)", "format (999)"
std::string FormatLabel(int32_t format);
std::string CompressionText(const _FILEINFO& info);
// "1 bit per pixel", "24 bits per pixel"
std::string Depth(int32_t bitsPerPixel);
bool FileSize(const std::string& path, uint64_t* size);
// Up to `max` bytes from the start of a file: ERR_OPEN (also for a folder),
// ERR_READ.
int32_t ReadHead(const std::string& path, size_t max, std::vector<uint8_t>* out);
dibkit::LoadOptions MakeLoadOptions(const Common& common, const LoadArgs& args);
// A page of an icon that is a PNG stream.
bool IsPngPage(const _FILEINFO& info);
// Words for a load's ERR_FORMAT that say what is wrong with a bitmap dibkit
// does not read; empty for any other status or a file that is no bitmap.
std::string LoadWords(int32_t status, const std::string& path, int32_t page,
                      const LoadReport& report);

// ---------------------------------------------------------------------------
// Loading and saving (Saving.cpp).

// Page `page` of IN: a PNG through the host's codec, anything else through
// the filter. With `pngAsRgba` a PNG becomes a 32-bit bitmap of its R, G, B
// and A whatever its own kind (a palette with transparency keeps it).
// *stage receives where it stopped: open, setup, info or load; *words (when
// given) what LoadWords says of a refusal.
int32_t LoadSource(const Common& common, const std::string& path, int32_t page, bool pngAsRgba,
                   Bitmap* bitmap, std::string* stage, std::string* words = nullptr);

// How a 32-bit bitmap uses its fourth byte: not at all (0 everywhere, or no
// fourth byte), only fully clear or fully opaque (0 or 255), or partly.
enum class AlphaUse { kNone, kOnOff, kPartial };
AlphaUse AlphaOf(const Bitmap& bitmap);
// The region from the fourth byte: every pixel whose alpha is not 0.
int32_t RegionFromAlpha(Bitmap* bitmap);

// The depths the filter's save accepts for a format, as its request check
// does; empty for the raw ids, which it never writes.
std::vector<int32_t> AllowedDepths(int32_t format);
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
// succeeded. With `keepExisting` an OUT that exists is never replaced.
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

#endif  // DIBKIT_TOOL_SHARED_H
