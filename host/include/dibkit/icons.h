// Icon sets and the checker of the host's C++ API.
//
// Icon sets: pictures (RGBA, as ToRgba or a PNG decoder gives them) become the
// images of one icon or cursor: each size asked for is made from the smallest
// picture at least that large (its longer side), scaled down on premultiplied
// alpha to fit the square and centred on it, so that a non-square picture
// has fully transparent margins. The pages are
// then written through the filter's save and insert roads, and a cursor's hot
// spot, given for the largest image, is scaled for each of the others.
//
// The checker reads a bitmap, icon or cursor file as bytes (no decoding
// through the filter) and lists what makes other programs refuse it or draw
// it wrong.
#ifndef DIBKIT_ICONS_H
#define DIBKIT_ICONS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibkit {

// ---------------------------------------------------------------------------
// Pictures.

// Scales `in` to width x height with a Catmull-Rom filter on premultiplied
// alpha (edges clamped, channel values taken as they are stored). Pixels that
// come out with alpha 0 are 0 in every channel. Scaling to the same size
// copies. ERR_FORMAT for an empty picture, a size below 1 or pixels that do
// not match the size; ERR_MEMORY when memory is short.
int32_t ResizeRgba(const Rgba& in, int32_t width, int32_t height, Rgba* out);

// `in` centred on a transparent square whose side is its longer side (the
// odd pixel of the margin goes right and down); a square picture is copied.
// ERR_FORMAT for pixels that do not match the size.
int32_t SquareRgba(const Rgba& in, Rgba* out);
// `in` centred the same way on a transparent square of `side` pixels.
// ERR_FORMAT for pixels that do not match the size, or a side smaller than
// the picture.
int32_t CentreRgba(const Rgba& in, int32_t side, Rgba* out);

// A 32-bit top-down bitmap of the picture (blue, green, red, alpha), its
// fourth bytes marked as real alpha, and a region of the pixels whose alpha
// is not 0 (so that an icon's AND mask shows the transparency). ERR_FORMAT
// for pixels that do not match the size; the statuses of CreateBitmap.
int32_t BitmapFromRgba(const Rgba& in, Bitmap* out, uint64_t maxPixels = kDefaultMaxPixels);

// ---------------------------------------------------------------------------
// Icon sets.

// The sizes made from one picture larger than 256 when none are asked for,
// and the favicon set.
inline constexpr std::array<int32_t, 7> kDefaultIconSizes = {16, 24, 32, 48, 64, 128, 256};
inline constexpr std::array<int32_t, 3> kFaviconSizes = {16, 32, 48};
// The largest side of an icon image, and of a cursor image (bitmaps only).
inline constexpr int32_t kLargestIconSide = 256;
inline constexpr int32_t kLargestCursorSide = 255;
// The largest side of a picture the builder takes: enough for any icon (a
// 1024- or 4096-pixel logo), and a bound on the memory a set may take
// (a picture is held as RGBA, squared and scaled).
inline constexpr int32_t kLargestIconSource = 4096;

// "favicon", or sides from 1 to 256 separated by commas ("16,32,48"), each
// once; false for anything else.
bool ParseIconSizes(const std::string& text, std::vector<int32_t>* sizes);
// A list of depths separated by commas ("32,8,4"), each 1, 4, 8, 24 or 32,
// each once; false for anything else.
bool ParseIconDepths(const std::string& text, std::vector<int32_t>* depths);

struct IconSetOptions {
  bool cursor = false;          // a cursor (.cur): bitmap images only, sides up to 255
  // Sizes to make. Empty: one image per picture as it is, except that one
  // picture larger than 256 makes kDefaultIconSizes (for a cursor those up
  // to 255).
  std::vector<int32_t> sizes;
  bool upscale = false;         // a size larger than every picture is made from the largest
  bool png = false;             // every image PNG-compressed (not for a cursor)
  // Depths: each size at each depth, in the order given. Empty: 32-bit
  // bitmap images below 256 and a PNG-compressed image at 256.
  std::vector<int32_t> depths;
  bool hasHotspot = false;      // a cursor's hot spot, for the largest image
  int32_t hotspot[2] = {0, 0};
};

// One image of the set, ready to save.
struct IconImage {
  Rgba picture;
  int32_t source = 0;          // index of the picture it was made from
  bool scaled = false;         // resized (or centred) from that picture
  int32_t format = FMT_ICO;    // FMT_ICO, FMT_ICO_PNG or FMT_CUR
  int32_t bitsPerPixel = 32;
  int32_t hotspot[2] = {0, 0}; // cursors only
};

// What went wrong in an icon set, for the caller's message.
struct IconSetReport {
  int32_t status = 0;
  int32_t image = 0;           // the image (from 1) a save refused; 0 for none
  int32_t source = -1;         // the picture a refusal is about; -1 for none
  int32_t size = 0;            // the size that no picture is large enough for
  bool hotspotOutside = false; // the hot spot lies outside the largest image
  SaveReport save;             // the refused save's record
};

// Chooses pictures and sizes, resizes, centres and scales the hot spot.
// Statuses: SUCCESS; ERR_FORMAT (no pictures, pixels that do not match a
// picture's size, a hot spot for an icon or outside the largest image:
// report->hotspotOutside); ERR_SIZE (a picture with a side above
// kLargestIconSource: report->source; a size outside 1..256, or 256 for a
// cursor; no picture as large as a size asked and no upscaling: report->size
// names it; without sizes, a picture larger than the format holds:
// report->source); ERR_BPP (a depth other than 1, 4, 8, 24, 32, or PNG
// images for a cursor); ERR_MEMORY.
int32_t PlanIconSet(const std::vector<Rgba>& pictures, const IconSetOptions& options,
                    std::vector<IconImage>* images, IconSetReport* report = nullptr);

// Writes the images as a new icon or cursor at `path` through the filter:
// the first with its save, every next one appended through its insert road
// (32-bit bitmap images through the host's save flag for them), then the
// cursor's hot spots into the directory. `path` is written in place; the
// caller makes it beside the target and renames it (the command does).
int32_t WriteIconSet(const std::vector<IconImage>& images, const std::string& path,
                     IconSetReport* report = nullptr, uint64_t maxPixels = kDefaultMaxPixels);

// PlanIconSet, then WriteIconSet.
int32_t BuildIconSet(const std::vector<Rgba>& pictures, const IconSetOptions& options,
                     const std::string& path, IconSetReport* report = nullptr);
// The same into memory, for callers without files of their own (bindings):
// the set is written to a private temporary file (in TMPDIR, else /tmp),
// read back into *out and removed. ERR_CREATE when no temporary file can be
// made, ERR_READ when it cannot be read back.
int32_t BuildIconSetBytes(const std::vector<Rgba>& pictures, const IconSetOptions& options,
                          std::vector<uint8_t>* out, IconSetReport* report = nullptr);

// ---------------------------------------------------------------------------
// Icon directories.

struct IconEntry {
  int32_t width = 0;           // 0 in the file stands for 256
  int32_t height = 0;
  int32_t colors = 0;
  int32_t planes = 0;          // a cursor's hot spot x
  int32_t bitCount = 0;        // a cursor's hot spot y
  uint32_t bytes = 0;
  uint32_t offset = 0;
};

struct IconDirectory {
  int32_t type = 0;            // 1 icon, 2 cursor
  std::vector<IconEntry> entries;
};

// The directory of an icon or cursor in memory, or of a file. ERR_FORMAT
// when the bytes are no icon or cursor directory (or its entries go past
// the end); ReadIconDirectory also ERR_OPEN, ERR_READ.
int32_t ParseIconDirectory(const uint8_t* data, size_t size, IconDirectory* out);
int32_t ReadIconDirectory(const std::string& path, IconDirectory* out);

// Writes entry `index`'s (from 0) hot spot fields of the cursor at `path`,
// in place. ERR_FORMAT for no cursor or no such entry, ERR_OPEN, ERR_WRITE.
int32_t WriteHotspot(const std::string& path, int32_t index, int32_t x, int32_t y);

// ---------------------------------------------------------------------------
// The checker.

enum class CheckLevel { kError, kWarning, kInfo };
// "error", "warning", "info".
const char* CheckLevelName(CheckLevel level);

// One finding: what is wrong and what to do about it. `image` is the icon
// image or the bitmap of an OS/2 bitmap array (from 1) it is about, 0 for
// the file as a whole.
struct Finding {
  CheckLevel level = CheckLevel::kInfo;
  std::string code;
  std::string what;
  std::string todo;
  int32_t image = 0;
};

// Codes, by level.
// error:   entry-size, entry-bpp, entry-bytes, entry-256, overlap, outside,
//          mask-missing, mask-short, mask-colour
// warning: unreferenced, bitmap-256, png-not-rgba, file-size, image-size,
//          pixel-offset, palette-count, rle4-odd-row, hotspot-outside
// info:    sizes-missing, alpha-byte
//
// Checks a bitmap (BMP, OS/2 bitmap, each bitmap of an OS/2 bitmap array),
// icon or cursor in memory. SUCCESS with
// the findings (none for a sound file); ERR_FORMAT when the bytes are none of
// those kinds (nothing to check). Never reads outside the buffer.
int32_t CheckBytes(const uint8_t* data, size_t size, std::vector<Finding>* findings);
// The same for a file: also ERR_OPEN (missing, a folder), ERR_READ.
int32_t CheckFile(const std::string& path, std::vector<Finding>* findings);
// True when a finding is an error or a warning.
bool CheckFailed(const std::vector<Finding>& findings);

}  // namespace dibkit

#endif  // DIBKIT_ICONS_H
