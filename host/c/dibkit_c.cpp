// The C interface over the host's C++ API. Every entry point catches what
// the C++ side may throw (a short allocation most of all) and turns it into
// a status: nothing unwinds into a C caller.
#include "dibkit/dibkit_c.h"

#include <unistd.h>  // access(): not included through another header everywhere (emscripten)

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "CFiles.h"
#include "dibkit/dibkit.h"
#include "dibkit/icons.h"
#include "dibkit/png.h"

#ifndef DIBKIT_VERSION_STRING
#error "the build defines DIBKIT_VERSION_STRING and its parts"
#endif

// The C names are the host's values: a change on either side breaks the
// build, not a caller.
constexpr bool Same(int32_t a, int32_t b) { return a == b; }
// Both sides pass through int32_t, so they are compared as plain numbers whatever type each is
// declared with. DIBKIT_ERR_ARGUMENT is not in the list: it is a status of the C interface alone,
// and the name and text functions below answer it before they ask the host.
static_assert(Same(DIBKIT_SUCCESS, SUCCESS));
static_assert(Same(DIBKIT_FAILURE, FAILURE));
static_assert(Same(DIBKIT_ERR_MEMORY, ERR_MEMORY));
static_assert(Same(DIBKIT_ERR_SEEK, ERR_SEEK));
static_assert(Same(DIBKIT_ERR_WRITE, ERR_WRITE));
static_assert(Same(DIBKIT_ERR_READ, ERR_READ));
static_assert(Same(DIBKIT_ERR_FORMAT, ERR_FORMAT));
static_assert(Same(DIBKIT_ERR_OPEN, ERR_OPEN));
static_assert(Same(DIBKIT_ERR_SIZE, ERR_SIZE));
static_assert(Same(DIBKIT_ERR_CREATE, ERR_CREATE));
static_assert(Same(DIBKIT_ERR_UNSUPPORTED, ERR_UNSUPPORTED));
static_assert(Same(DIBKIT_ERR_BPP, ERR_BPP));
static_assert(Same(DIBKIT_ERR_NO_PAGE, ERR_NO_PAGE));
static_assert(Same(DIBKIT_ERR_LAST_PAGE, ERR_LAST_PAGE));
static_assert(Same(DIBKIT_FORMAT_BMP, FMT_BMP));
static_assert(Same(DIBKIT_FORMAT_OS2_1, FMT_OS2_1));
static_assert(Same(DIBKIT_FORMAT_OS2_2, FMT_OS2_2));
static_assert(Same(DIBKIT_FORMAT_PNG, FMT_PNG));
static_assert(Same(DIBKIT_FORMAT_BMP_RLE, FMT_BMP_RLE));
static_assert(Same(DIBKIT_FORMAT_ICO, FMT_ICO));
static_assert(Same(DIBKIT_FORMAT_CUR, FMT_CUR));
static_assert(Same(DIBKIT_FORMAT_ICO_PNG, FMT_ICO_PNG));
static_assert(Same(DIBKIT_FORMAT_RAW, FMT_RAW));
static_assert(Same(DIBKIT_FORMAT_RAW_BITFIELDS, FMT_RAW_BITFIELDS));
static_assert(Same(DIBKIT_ORDER_RGB, ORDER_RGB));
static_assert(Same(DIBKIT_ORDER_BGR, ORDER_BGR));
static_assert(Same(DIBKIT_ORDER_RGB565, ORDER_RGB565));

using dibkit::c::CursorHotspot;
using dibkit::c::MemoryFile;

// What one information call found. The compression name is kept as a converted string so that its
// getter can return a pointer that stays good until the object is freed.
struct dibkit_info {
  _FILEINFO fi;
  std::string compression;
  CursorHotspot hotspot;
};

// A picture with what is known of its origin. Loading fills in format, page and page count; an
// image made from nothing or from RGBA pixels keeps them at 0, and its hot spot stays not valid.
struct dibkit_image {
  dibkit::Bitmap bitmap;
  int32_t format = 0;
  int32_t page = 0;
  int32_t pageCount = 0;
  CursorHotspot hotspot;
};

// The PNG road is off unless asked for, and pngBits counts only on that road. The nested options
// go to the codec as they are, though the PNG road also reads their page and pixel limit.
struct dibkit_load_options {
  dibkit::LoadOptions options;
  bool png = false;      // PNG files through the host's codec
  int32_t pngBits = 0;   // at their own depth (0) or this one
};

// Zeros stand for choices left open: format 0 is taken from the path's extension, and bitsPerPixel
// 0 is chosen from the image's depth when the save is planned. A null options pointer at save time
// means an object with these defaults.
struct dibkit_save_options {
  int32_t format = 0;
  int32_t bitsPerPixel = 0;
  int32_t mode = DIBKIT_PAGE_NEW;
  int32_t page = 0;
  bool hasHotspot = false;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  uint32_t flags = 0;
};

struct dibkit_icon_options {
  dibkit::IconSetOptions options;
  // Three states: 1 and 0 are the caller's explicit choice of cursor or icon, and -1 lets the
  // path's extension decide when the set is built.
  int32_t cursor = -1;  // -1: from the path
  std::map<int32_t, int32_t> kinds;  // side -> DIBKIT_ICON_KIND_PNG or _BITMAP
  uint64_t maxPixels = dibkit::kDefaultMaxPixels;
};

struct dibkit_icon_report {
  dibkit::IconSetReport report;
};

struct dibkit_findings {
  std::vector<dibkit::Finding> list;
};

namespace {

// Runs `body`, turning an escaping exception into a status.
template <typename Body>
int32_t Guard(Body body) noexcept {
  // The body runs inside a noexcept function, so an exception that got past the handlers would end
  // the process. The catch-all therefore stands last, and running out of memory is told apart
  // before it.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return DIBKIT_ERR_MEMORY;
  } catch (...) {
    return DIBKIT_FAILURE;
  }
}

// The name ends at the first zero unit or at the end of the array, so a name that fills the whole
// array needs no terminator.
std::string CompressionText(const _FILEINFO& fi) {
  std::string out;
  for (uint16_t c : fi.Compression) {
    if (c == 0) break;
    // The codec names its compressions in ASCII; anything else is shown as
    // '?' rather than guessed at.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// Storage row of picture row y (0 the top row); -1 outside.
int32_t StorageRow(const dibkit::Bitmap& b, int32_t y) {
  if (y < 0 || y >= b.Height()) return -1;
  // The rows of a bottom-up image are stored last first: at height 10, picture row 0 is storage
  // row 9 and row 9 is storage row 0. The mapping is its own inverse, so reading and writing can
  // share it.
  return b.ViewPerspective() == VIEW_BOTTOM_UP ? b.Height() - 1 - y : y;
}

// The formats an ordinary save accepts. The raw formats fall to the default, and PlanSave refuses
// them unless the save runs as the command's convert.
bool Writes(int32_t format) {
  switch (format) {
    case FMT_BMP: case FMT_BMP_RLE: case FMT_OS2_1: case FMT_OS2_2:
    case FMT_ICO: case FMT_CUR: case FMT_ICO_PNG: case FMT_PNG:
      return true;
    default:
      return false;
  }
}

bool IsIconFormat(int32_t format) {
  return format == FMT_ICO || format == FMT_CUR || format == FMT_ICO_PNG;
}

// The depths a format writes, smallest first: the filter's own answer, but
// run-length bitmaps at 4 and 8 bits only (the filter writes any other
// depth uncompressed) and PNG files through the host's encoder at 32.
std::vector<int32_t> AllowedDepths(int32_t format) {
  if (format == FMT_PNG) return {32};
  if (format == FMT_BMP_RLE) return {4, 8};
  // Icons and cursors at 32 bits are 32-bit bitmap images through the
  // host's flag for them, as the command writes them.
  const bool icon = format == FMT_ICO || format == FMT_CUR;
  std::vector<int32_t> depths = dibkit::SaveLimitsOf(format, icon ? SAVE_ICON32 : 0u).depths;
  // DefaultDepth takes the first depth that is large enough, which is the smallest such depth only
  // in ascending order.
  std::sort(depths.begin(), depths.end());
  return depths;
}

// The image's depth when the format writes it, else the smallest written
// above it, else the largest, as the command chooses.
int32_t DefaultDepth(int32_t format, int32_t source) {
  // For run-length bitmaps, with 4 and 8 allowed, a 1-bit image gets 4, an 8-bit image stays at 8
  // and a 24-bit image falls back to 8. If no depth is listed, the image's own depth is kept.
  const std::vector<int32_t> allowed = AllowedDepths(format);
  if (allowed.empty()) return source;
  for (int32_t d : allowed) {
    if (d >= source) return d;
  }
  return allowed.back();
}

// Runs `body` on a name the codec reads `path` by: the path itself, or for
// a packed DIB a memory file of it as a bitmap file.
template <typename Body>
int32_t OnReadable(const std::string& path, Body body) {
  std::vector<uint8_t> bitmap;
  int32_t st = SUCCESS;
  // False with SUCCESS means an ordinary file, or one that could not be read, and the body gets
  // the original path to find out. False with another status ends the call here without running
  // the body.
  if (!dibkit::c::PackedDibAsBitmap(path, &bitmap, &st)) return st == SUCCESS ? body(path) : st;
  MemoryFile file;
  st = file.Open(bitmap.data(), bitmap.size());
  // The memory file lives only until this function returns, so the body must finish with the name
  // it is given and not keep it.
  return st == SUCCESS ? body(file.path()) : st;
}

int32_t InfoOf(const std::string& path, int32_t page, dibkit_info** out) {
  *out = nullptr;
  dibkit_info* info = new dibkit_info();
  int32_t optionsPage = 0;
  // The codec fills the object in place, so the object has to exist before the call and is deleted
  // again on a bad status. The caller's pointer is set only once everything is filled in.
  const int32_t st = dibkit::Info(path, page, &info->fi, &optionsPage);
  if (st != SUCCESS) {
    delete info;
    return st;
  }
  info->compression = CompressionText(info->fi);
  // The hot spot is looked up under the page number the codec reported, not the one the caller
  // asked for, so it belongs to the image described.
  if (info->fi.Format == FMT_CUR) info->hotspot = dibkit::c::ReadHotspot(path, info->fi.PageNumber);
  *out = info;
  return SUCCESS;
}

// True when the file at `path` starts with the PNG signature; the first 24
// bytes (the signature and the header's size) into *head where it has them.
bool PngHead(const std::string& path, std::vector<uint8_t>* head) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // The 24 bytes are the 8-byte signature, the first chunk's 4-byte length and 4-byte type, then
  // width and height at 4 bytes each. The buffer is cut to what was read, so a true answer
  // promises 8 bytes but not 24.
  head->assign(24, 0);
  const size_t n = std::fread(head->data(), 1, head->size(), f);
  std::fclose(f);
  head->resize(n);
  return n >= sizeof kSignature && std::memcmp(head->data(), kSignature, sizeof kSignature) == 0;
}

// A PNG file through the host's codec, its size from the header held to the
// pixel limit before any pixel memory is taken.
int32_t LoadPngOf(const std::string& path, const std::vector<uint8_t>& head,
                  const dibkit_load_options& options, dibkit_image** out) {
  // A PNG file counts as a single page, so only a request above 1 is turned down; a smaller number
  // means that one picture.
  if (options.options.page > 1) return ERR_NO_PAGE;
  if (head.size() >= 24) {
    const auto be32 = [&](size_t at) {
      return (uint32_t{head[at]} << 24) | (uint32_t{head[at + 1]} << 16) |
             (uint32_t{head[at + 2]} << 8) | uint32_t{head[at + 3]};
    };
    // Width stands at byte 16 and height at byte 20, high byte first. The product is taken in 64
    // bits: 65536 by 65536 is 2^32, which would wrap to 0 in 32 bits and pass the limit. A header
    // cut short skips this test and is left to the PNG reader.
    if (uint64_t{be32(16)} * uint64_t{be32(20)} > options.options.maxPixels) return ERR_MEMORY;
  }
  dibkit_image* image = new dibkit_image();
  const int32_t st = dibkit::ReadPng(path, &image->bitmap, options.pngBits);
  if (st != SUCCESS) {
    delete image;
    return st;
  }
  image->format = FMT_PNG;
  image->page = 1;
  image->pageCount = 1;
  *out = image;
  return SUCCESS;
}

int32_t LoadOf(const std::string& path, const dibkit_load_options* options, dibkit_image** out) {
  *out = nullptr;
  // The signature decides, not the extension. A file without it goes on to the codec below even
  // with the PNG option on, so one set of options serves mixed files.
  if (options != nullptr && options->png) {
    std::vector<uint8_t> head;
    if (PngHead(path, &head)) return LoadPngOf(path, head, *options, out);
  }
  dibkit_image* image = new dibkit_image();
  dibkit::LoadReport report;
  const dibkit::LoadOptions defaults;
  const int32_t st = dibkit::Load(path, options ? options->options : defaults, &image->bitmap,
                                  &report);
  if (st != SUCCESS) {
    delete image;
    return st;
  }
  image->format = report.info.Format;
  // A page number or count that the codec left at 0 is reported as 1, so a loaded image always
  // names a page from 1 up. The hot spot lookup below relies on that, since it refuses pages under
  // 1.
  image->page = report.info.PageNumber > 0 ? report.info.PageNumber : 1;
  image->pageCount = report.info.TotalPages > 0 ? report.info.TotalPages : 1;
  if (image->format == FMT_CUR) image->hotspot = dibkit::c::ReadHotspot(path, image->page);
  *out = image;
  return SUCCESS;
}

// What a save writes, resolved from its options and the path.
struct SavePlan {
  // PlanSave fills this in before any file is touched, so a bad argument leaves the target as it
  // was. SaveTo reads the format, the codec options and asConvert; SaveImage uses inPlace and edit
  // to pick the way to the target.
  int32_t format = 0;
  dibkit::SaveOptions options;
  bool inPlace = false;
  bool edit = false;
  bool asConvert = false;  // DIBKIT_SAVE_AS_CONVERT
};

// The default depth as the command's convert chooses it: from the codec's
// own list for the format (a PNG is written at the picture's depth).
int32_t ConvertDepth(int32_t format, int32_t source) {
  // Unlike DefaultDepth, this bypasses AllowedDepths: the special lists for PNG and run-length
  // bitmaps do not apply, and the codec's list is used in the order it comes. The first depth at
  // or above the source wins, else the last one listed.
  const bool icon = format == FMT_ICO || format == FMT_CUR;
  const std::vector<int32_t> allowed =
      dibkit::SaveLimitsOf(format, icon ? SAVE_ICON32 : 0u).depths;
  if (allowed.empty()) return source;
  for (int32_t d : allowed) {
    if (d >= source) return d;
  }
  return allowed.back();
}

int32_t PlanSave(const dibkit_image* image, const char* path, const dibkit_save_options* o,
                 SavePlan* plan) {
  const dibkit_save_options defaults;
  if (o == nullptr) o = &defaults;
  plan->format = o->format;
  plan->asConvert = (o->flags & DIBKIT_SAVE_AS_CONVERT) != 0;
  // Only an open format needs the path. A save to memory has no path, which is why its entry point
  // insists on a format before it calls this.
  if (plan->format == 0) {
    if (path == nullptr) return DIBKIT_ERR_ARGUMENT;
    const int32_t st = dibkit_format_from_path(path, &plan->format);
    if (st != SUCCESS) return st;
  }
  // The command hands the codec any format id and lets it answer.
  if (!plan->asConvert && !Writes(plan->format)) return DIBKIT_ERR_UNSUPPORTED;
  plan->edit = o->mode != DIBKIT_PAGE_NEW;
  // Inserting, replacing and appending need a file that can hold several images, and of the
  // formats here only icons and cursors do.
  if (plan->edit && !IsIconFormat(plan->format)) return DIBKIT_ERR_ARGUMENT;
  if (o->hasHotspot) {
    if (plan->format != FMT_CUR) return DIBKIT_ERR_ARGUMENT;
    // The hot spot must be a pixel of the image: for a width of 32, x may be 31 but not 32.
    // Negative values were already refused when the option was set.
    if (o->hotspotX >= image->bitmap.Width() || o->hotspotY >= image->bitmap.Height()) {
      return DIBKIT_ERR_ARGUMENT;
    }
  }
  plan->inPlace = (o->flags & DIBKIT_EDIT_IN_PLACE) != 0;
  dibkit::SaveOptions& so = plan->options;
  so.format = plan->format;
  const int32_t source = image->bitmap.BitsPerPixel();
  // A depth the caller gave is passed on as it is; only 0 asks for a choice, by the command's rule
  // or by this interface's own.
  so.bitsPerPixel = o->bitsPerPixel != 0 ? o->bitsPerPixel
                    : plan->asConvert    ? ConvertDepth(plan->format, source)
                                         : DefaultDepth(plan->format, source);
  // At 32 bits, icons and cursors need the host's flag in addition to the depth. The depth lists
  // above are asked for with the matching SAVE_ICON32, so a chosen 32 and this flag go together.
  so.icon32 = so.bitsPerPixel == 32 && (plan->format == FMT_ICO || plan->format == FMT_CUR);
  switch (o->mode) {
    case DIBKIT_PAGE_INSERT:
      so.optionFlags = OPT_INSERT_PAGE;
      so.page = o->page;
      break;
    case DIBKIT_PAGE_REPLACE:
      so.optionFlags = OPT_REPLACE_PAGE;
      so.page = o->page;
      break;
    case DIBKIT_PAGE_APPEND:
      // The insert road puts an image asked for at page -1 behind the last.
      so.optionFlags = OPT_INSERT_PAGE;
      so.page = -1;
      break;
    default:
      break;
  }
  return SUCCESS;
}

// Saves the planned image to `path` itself, in place: through the filter, or
// as a PNG through the host's encoder. `path` is the target (in place), the
// safe road's file beside it, or a memory file of the call's own.
int32_t SaveTo(const dibkit::Bitmap& bitmap, const std::string& path, const SavePlan& plan) {
  dibkit::WriteOptions inPlace;
  // The name must keep meaning the same file. A memory file is read back through its open
  // descriptor, which would still show the old contents if the save put a new file under the name.
  inPlace.inPlace = true;
  if (plan.format == FMT_PNG && plan.asConvert) return dibkit::WritePng(path, bitmap, inPlace);
  // An ordinary PNG save goes through RGBA pixels, while the convert variant above hands the
  // bitmap itself to the encoder, so that one must be tested first.
  if (plan.format == FMT_PNG) {
    dibkit::Rgba rgba;
    const int32_t st = dibkit::ToRgba(bitmap, &rgba);
    if (st != SUCCESS) return st;
    return dibkit::WritePng(path, rgba, inPlace);
  }
  dibkit::SaveOptions options = plan.options;
  options.inPlace = true;
  return dibkit::Save(bitmap, path, options);
}

// The directory entry the saved image went to: the page the edit named
// (clamped to the images there are after it), the last for an append, the
// only one of a new file.
int32_t SavedEntry(const std::string& path, const dibkit_save_options& o) {
  // The count is taken after the save, so it includes a new page. With 3 images in the file, an
  // edit at page 9 gives 3 and an append gives 3. If the count cannot be read, 1 is assumed.
  int32_t count = 0;
  if (dibkit_page_count(path.c_str(), &count) != SUCCESS || count < 1) count = 1;
  if (o.mode == DIBKIT_PAGE_APPEND) return count;
  if (o.mode == DIBKIT_PAGE_NEW || o.page < 1) return 1;
  return o.page > count ? count : o.page;
}

int32_t SaveImage(const dibkit_image* image, const char* path, const dibkit_save_options* o) {
  SavePlan plan;
  int32_t st = PlanSave(image, path, o, &plan);
  if (st != SUCCESS) return st;
  const std::string target(path);
  // A null options pointer has no hot spot, so wherever this is true *o may be read.
  const bool hotspot = o != nullptr && o->hasHotspot;
  if (plan.inPlace) {
    st = SaveTo(image->bitmap, target, plan);
    if (st == SUCCESS && hotspot) {
      // The hot spot follows the image, because its directory entry exists only after the save.
      // WriteHotspot counts entries from 0 and SavedEntry from 1, hence the minus 1.
      st = dibkit::WriteHotspot(target, SavedEntry(target, *o) - 1, o->hotspotX, o->hotspotY);
    }
    return st;
  }
  // The host's safe road: a new file, or for an edit a copy under the edit
  // lock, made beside the target, compacted, flushed and renamed over it.
  dibkit::WriteOptions road;
  // All three settings are for edits only. A save as a new file leaves them off, since it neither
  // starts from the old contents nor needs an icon to be there.
  road.edit = plan.edit;
  road.requireIcon = plan.edit;
  road.compactIcon = plan.edit;
  // An edit names an icon or cursor that exists.
  if (plan.edit && ::access(target.c_str(), F_OK) != 0) return ERR_OPEN;
  dibkit::SafeWrite file(target, road);
  st = file.Begin();
  if (st != SUCCESS) return st;
  // Until Commit, everything goes to the file beside the target, and the entry is looked up there
  // too: the target does not have the new page yet. Each failure returns before Commit, so the
  // target is not replaced.
  st = SaveTo(image->bitmap, file.path(), plan);
  if (st == SUCCESS && hotspot) {
    st = dibkit::WriteHotspot(file.path(), SavedEntry(file.path(), *o) - 1, o->hotspotX,
                              o->hotspotY);
  }
  if (st != SUCCESS) return st;
  return file.Commit();
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Version and names.

const char* dibkit_version(void) { return DIBKIT_VERSION_STRING; }

int32_t dibkit_version_number(void) {
  // Two decimal digits each for minor and patch: 1.2.3 becomes 10203. The numbers sort in version
  // order as long as both stay below 100.
  return DIBKIT_VERSION_MAJOR * 10000 + DIBKIT_VERSION_MINOR * 100 + DIBKIT_VERSION_PATCH;
}

int32_t dibkit_abi_version(void) { return DIBKIT_C_ABI_VERSION; }

const char* dibkit_status_name(int32_t status) {
  // The host's table does not have this status and would answer "OTHER", so it is caught first.
  if (status == DIBKIT_ERR_ARGUMENT) return "ERR_ARGUMENT";
  return dibkit::StatusName(status);
}

const char* dibkit_status_text(int32_t status) {
  if (status == DIBKIT_ERR_ARGUMENT) {
    return "an argument is missing or out of range (a NULL pointer, a short buffer, a bad value)";
  }
  return dibkit::StatusText(status);
}

// A number the table does not have gives a null pointer, unlike the status functions, which have a
// text for unknown values.
const char* dibkit_format_name(int32_t format) { return dibkit::FormatName(format); }

int32_t dibkit_format_from_name(const char* name, int32_t* format) {
  if (name == nullptr || format == nullptr) return DIBKIT_ERR_ARGUMENT;
  // Turning the name into a std::string can throw, so even this lookup runs under Guard. Names
  // such as "bmp-rle" and decimal numbers are both accepted, and *format is left alone when the
  // text is neither.
  return Guard([&]() -> int32_t { return dibkit::ParseFormat(name, format) ? int32_t{SUCCESS} : int32_t{DIBKIT_ERR_ARGUMENT}; });
}

int32_t dibkit_format_from_path(const char* path, int32_t* format) {
  if (path == nullptr || format == nullptr) return DIBKIT_ERR_ARGUMENT;
  const char* slash = std::strrchr(path, '/');
  const char* dot = std::strrchr(path, '.');
  // A dot before the last slash belongs to a folder: "icons.d/start" has no extension.
  if (dot == nullptr || (slash != nullptr && dot < slash)) return DIBKIT_ERR_UNSUPPORTED;
  char ext[8] = {};
  const size_t n = std::strlen(dot + 1);
  // The array starts as zeros and holds at most 7 characters, so the copy below is always
  // terminated. A longer extension could match no entry of the table.
  if (n == 0 || n >= sizeof ext) return DIBKIT_ERR_UNSUPPORTED;
  for (size_t i = 0; i < n; ++i) {
    // tolower is defined only for values an unsigned char can hold, and a plain char may be
    // negative for bytes above 127. With this, "photo.BMP" is looked up as "bmp".
    ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(dot[1 + i])));
  }
  struct Entry {
    const char* ext;
    int32_t format;
  };
  static const Entry kExtensions[] = {
      {"png", FMT_PNG}, {"bmp", FMT_BMP}, {"dib", FMT_BMP}, {"rle", FMT_BMP_RLE},
      {"ico", FMT_ICO}, {"cur", FMT_CUR},
  };
  for (const Entry& e : kExtensions) {
    if (std::strcmp(ext, e.ext) == 0) {
      *format = e.format;
      return SUCCESS;
    }
  }
  return DIBKIT_ERR_UNSUPPORTED;
}

uint64_t dibkit_default_max_pixels(void) { return dibkit::kDefaultMaxPixels; }

// ---------------------------------------------------------------------------
// Information.

int32_t dibkit_info_read(const char* path, int32_t page, dibkit_info** out) {
  // The result is cleared before any check, so after a failure the caller holds a null pointer
  // that can be passed to the free function. The other calls that return an object do the same.
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    return OnReadable(path, [&](const std::string& p) { return InfoOf(p, page, out); });
  });
}

int32_t dibkit_info_read_memory(const void* data, size_t size, int32_t page, dibkit_info** out) {
  if (out != nullptr) *out = nullptr;
  // A null pointer is accepted with size 0 and stands for an empty file, which is then judged like
  // any other file.
  if ((data == nullptr && size > 0) || out == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    MemoryFile file;
    const int32_t st = file.Open(data, size);
    if (st != SUCCESS) return st;
    // If the bytes turn out to be a packed DIB, OnReadable makes a second memory file with the
    // file header added. Both exist until the body has returned.
    return OnReadable(file.path(), [&](const std::string& p) { return InfoOf(p, page, out); });
  });
}

void dibkit_info_free(dibkit_info* info) { delete info; }

// The getters accept a null object and answer 0, so a caller that did not check the read call gets
// zeros instead of a crash.
int32_t dibkit_info_format(const dibkit_info* info) { return info ? info->fi.Format : 0; }
int32_t dibkit_info_width(const dibkit_info* info) { return info ? info->fi.Width : 0; }
int32_t dibkit_info_height(const dibkit_info* info) { return info ? info->fi.Height : 0; }
int32_t dibkit_info_bits_per_pixel(const dibkit_info* info) {
  return info ? info->fi.BitsPerPixel : 0;
}
int32_t dibkit_info_page(const dibkit_info* info) {
  if (info == nullptr) return 0;
  return info->fi.PageNumber > 0 ? info->fi.PageNumber : 1;
}
int32_t dibkit_info_page_count(const dibkit_info* info) {
  if (info == nullptr) return 0;
  return info->fi.TotalPages > 0 ? info->fi.TotalPages : 1;
}
int32_t dibkit_info_x_resolution(const dibkit_info* info) {
  return info ? info->fi.XResolution : 0;
}
int32_t dibkit_info_y_resolution(const dibkit_info* info) {
  return info ? info->fi.YResolution : 0;
}
uint64_t dibkit_info_size_mem(const dibkit_info* info) { return info ? info->fi.SizeMem : 0; }
// The text belongs to the info object and ends with it. A null object gives an empty string, so
// the result can always be printed.
const char* dibkit_info_compression(const dibkit_info* info) {
  return info ? info->compression.c_str() : "";
}
int32_t dibkit_info_is_png(const dibkit_info* info) {
  // Every page of an icon that holds a PNG-compressed image reports the
  // icon-with-PNG format; only a PNG stream names its compression "PNG".
  return info && info->fi.Format == FMT_ICO_PNG && info->compression == "PNG" ? 1 : 0;
}
int32_t dibkit_info_has_hotspot(const dibkit_info* info) {
  return info && info->hotspot.valid ? 1 : 0;
}
int32_t dibkit_info_hotspot_x(const dibkit_info* info) { return info ? info->hotspot.x : 0; }
int32_t dibkit_info_hotspot_y(const dibkit_info* info) { return info ? info->hotspot.y : 0; }

int32_t dibkit_page_count(const char* path, int32_t* count) {
  if (count != nullptr) *count = 0;
  if (path == nullptr || count == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    return OnReadable(path, [&](const std::string& p) {
      _FILEINFO fi;
      int32_t optionsPage = 0;
      // The count comes with the information on page 1, so that page has to be readable. On
      // failure *count keeps the 0 set above; on success it is at least 1.
      const int32_t st = dibkit::Info(p, 1, &fi, &optionsPage);
      if (st == SUCCESS) *count = fi.TotalPages > 0 ? fi.TotalPages : 1;
      return st;
    });
  });
}

// ---------------------------------------------------------------------------
// Loading.

dibkit_load_options* dibkit_load_options_new(void) {
  // There is no Guard here because there is no status to return: the nothrow form reports a lack
  // of memory as a null pointer.
  return new (std::nothrow) dibkit_load_options();
}

void dibkit_load_options_free(dibkit_load_options* options) { delete options; }

int32_t dibkit_load_options_set_page(dibkit_load_options* options, int32_t page) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  options->options.page = page;
  return SUCCESS;
}

int32_t dibkit_load_options_set_max_pixels(dibkit_load_options* options, uint64_t max_pixels) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  // 0 brings the default limit back; it does not mean no limit.
  options->options.maxPixels = max_pixels != 0 ? max_pixels : dibkit::kDefaultMaxPixels;
  return SUCCESS;
}

int32_t dibkit_load_options_set_read_buffer_size(dibkit_load_options* options, int32_t bytes) {
  if (options == nullptr || bytes < 1) return DIBKIT_ERR_ARGUMENT;
  options->options.readBufferSize = bytes;
  return SUCCESS;
}

int32_t dibkit_load_options_set_tolerate_short_read(dibkit_load_options* options, int32_t on) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  options->options.tolerateShortRead = on != 0;
  return SUCCESS;
}

int32_t dibkit_load_options_set_png(dibkit_load_options* options, int32_t on,
                                    int32_t bits_per_pixel) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  // The depth is checked before either field changes, and also when the option is being turned
  // off, so a refused call leaves the earlier setting whole. 0 keeps the file's own depth.
  switch (bits_per_pixel) {
    case 0: case 1: case 4: case 8: case 24: case 32:
      break;
    default:
      return DIBKIT_ERR_BPP;
  }
  options->png = on != 0;
  options->pngBits = bits_per_pixel;
  return SUCCESS;
}

int32_t dibkit_load(const char* path, const dibkit_load_options* options, dibkit_image** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    // The options are read during the call and not kept, so the caller may change or free them
    // afterwards. Null is allowed here and means the defaults.
    return OnReadable(path, [&](const std::string& p) { return LoadOf(p, options, out); });
  });
}

int32_t dibkit_load_memory(const void* data, size_t size, const dibkit_load_options* options,
                           dibkit_image** out) {
  if (out != nullptr) *out = nullptr;
  if ((data == nullptr && size > 0) || out == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    MemoryFile file;
    int32_t st = file.Open(data, size);
    if (st != SUCCESS) return st;
    return OnReadable(file.path(),
                      [&](const std::string& p) { return LoadOf(p, options, out); });
  });
}

// ---------------------------------------------------------------------------
// Images.

int32_t dibkit_image_new(int32_t width, int32_t height, int32_t bits_per_pixel,
                         dibkit_image** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || width < 0 || height < 0) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    dibkit_image* image = new dibkit_image();
    // Images above 8 bits are created in BGR order, those with 8 bits and fewer in RGB order. They
    // are stored top-down, so picture rows and storage rows have the same numbers.
    const int32_t order = bits_per_pixel > 8 ? ORDER_BGR : ORDER_RGB;
    const int32_t st =
        dibkit::CreateBitmap(width, height, bits_per_pixel, &image->bitmap, order, VIEW_TOP_DOWN);
    if (st != SUCCESS) {
      delete image;
      return st;
    }
    *out = image;
    return SUCCESS;
  });
}

int32_t dibkit_image_new_rgba(const uint8_t* rgba, int32_t width, int32_t height, size_t stride,
                              dibkit_image** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || width < 0 || height < 0) return DIBKIT_ERR_ARGUMENT;
  // For a width of 3 a row has 12 bytes. A stride of 0 becomes 12, a stride of 16 skips 4 bytes
  // after each row, and 8 is refused because the rows would overlap. A null pixel pointer passes
  // only for an image without pixels.
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  if (stride == 0) stride = rowBytes;
  if (stride < rowBytes || (rgba == nullptr && width > 0 && height > 0)) {
    return DIBKIT_ERR_ARGUMENT;
  }
  return Guard([&]() -> int32_t {
    dibkit_image* image = nullptr;
    int32_t st = dibkit_image_new(width, height, 32, &image);
    if (st != SUCCESS) return st;
    bool partial = false;
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* from = rgba + stride * static_cast<size_t>(y);
      // The plain row number is right here without StorageRow, because dibkit_image_new has just
      // made the image top-down.
      uint8_t* to = image->bitmap.MutableRow(y);
      for (int32_t x = 0; x < width; ++x, from += 4, to += 4) {
        // The image was created in BGR order, so red and blue change places and alpha stays
        // fourth: 10 20 30 255 is stored as 30 20 10 255.
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
        to[3] = from[3];
        partial = partial || from[3] != 255;
      }
    }
    // Fully opaque pictures get no mask. Otherwise each pixel with an alpha other than 0 belongs
    // to it: alphas 0, 1 and 255 give 0, 1 and 1. The partial transparency itself stays in the
    // fourth bytes.
    if (partial) {
      std::vector<uint8_t> mask(static_cast<size_t>(width) * static_cast<size_t>(height));
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = rgba + stride * static_cast<size_t>(y);
        for (int32_t x = 0; x < width; ++x) {
          mask[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
              from[static_cast<size_t>(x) * 4 + 3] != 0 ? 1 : 0;
        }
      }
      // The mask is packed by the public setter, which also takes one byte per pixel from the top
      // row down. This image has not reached the caller yet, so a failure must delete it here.
      st = dibkit_image_set_mask(image, mask.data(), mask.size());
      if (st != SUCCESS) {
        delete image;
        return st;
      }
    }
    // The fourth bytes are alpha, also where they are 0 everywhere.
    image->bitmap.SetHasAlpha(true);
    *out = image;
    return SUCCESS;
  });
}

void dibkit_image_free(dibkit_image* image) { delete image; }

int32_t dibkit_image_width(const dibkit_image* image) {
  return image ? image->bitmap.Width() : 0;
}
int32_t dibkit_image_height(const dibkit_image* image) {
  return image ? image->bitmap.Height() : 0;
}
int32_t dibkit_image_bits_per_pixel(const dibkit_image* image) {
  return image ? image->bitmap.BitsPerPixel() : 0;
}
int32_t dibkit_image_bytes_per_line(const dibkit_image* image) {
  return image ? image->bitmap.BytesPerLine() : 0;
}
int32_t dibkit_image_order(const dibkit_image* image) {
  return image ? image->bitmap.Order() : 0;
}
int32_t dibkit_image_colors_used(const dibkit_image* image) {
  return image ? image->bitmap.ColorsUsed() : 0;
}
int32_t dibkit_image_x_resolution(const dibkit_image* image) {
  return image ? image->bitmap.XResolution() : 0;
}
int32_t dibkit_image_y_resolution(const dibkit_image* image) {
  return image ? image->bitmap.YResolution() : 0;
}
int32_t dibkit_image_set_resolution(dibkit_image* image, int32_t x_dpi, int32_t y_dpi) {
  if (image == nullptr || x_dpi < 0 || y_dpi < 0) return DIBKIT_ERR_ARGUMENT;
  image->bitmap.SetResolution(x_dpi, y_dpi);
  return SUCCESS;
}
// 0 for an image that was not loaded from a file; the same holds for page and page count.
int32_t dibkit_image_format(const dibkit_image* image) { return image ? image->format : 0; }
int32_t dibkit_image_page(const dibkit_image* image) { return image ? image->page : 0; }
int32_t dibkit_image_page_count(const dibkit_image* image) {
  return image ? image->pageCount : 0;
}
int32_t dibkit_image_has_hotspot(const dibkit_image* image) {
  return image && image->hotspot.valid ? 1 : 0;
}
int32_t dibkit_image_hotspot_x(const dibkit_image* image) {
  return image ? image->hotspot.x : 0;
}
int32_t dibkit_image_hotspot_y(const dibkit_image* image) {
  return image ? image->hotspot.y : 0;
}

const uint8_t* dibkit_image_row(const dibkit_image* image, int32_t y) {
  if (image == nullptr) return nullptr;
  // Callers count rows from the top whichever way the image is stored. They must step from row to
  // row by calling this again, not by adding the line size, because in a bottom-up image the next
  // picture row is the storage row before.
  const int32_t r = StorageRow(image->bitmap, y);
  return r < 0 ? nullptr : image->bitmap.Row(r);
}

uint8_t* dibkit_image_mutable_row(dibkit_image* image, int32_t y) {
  if (image == nullptr) return nullptr;
  const int32_t r = StorageRow(image->bitmap, y);
  return r < 0 ? nullptr : image->bitmap.MutableRow(r);
}

int32_t dibkit_image_get_palette(const dibkit_image* image, uint8_t* out, size_t size) {
  if (image == nullptr) return DIBKIT_ERR_ARGUMENT;
  const int32_t count = image->bitmap.ColorsUsed();
  // Four bytes for each colour: 16 colours need 64. An image without colours succeeds and writes
  // nothing, even with a null buffer, so callers can ask first for the count and then for the
  // entries.
  const size_t need = count > 0 ? static_cast<size_t>(count) * 4 : 0;
  if (need == 0) return SUCCESS;
  if (out == nullptr || size < need || image->bitmap.Palette() == nullptr) {
    return DIBKIT_ERR_ARGUMENT;
  }
  std::memcpy(out, image->bitmap.Palette(), need);
  return SUCCESS;
}

int32_t dibkit_image_set_palette(dibkit_image* image, const uint8_t* entries, int32_t count) {
  if (image == nullptr || count < 0 || count > 256 || (entries == nullptr && count > 0)) {
    return DIBKIT_ERR_ARGUMENT;
  }
  return Guard([&]() -> int32_t {
    // The entries go through a zeroed table of the largest size allowed, so the caller's bytes
    // need no particular alignment. They are copied in the order they have in tagRGBQUAD, without
    // swapping colours.
    tagRGBQUAD palette[256] = {};
    if (count > 0) std::memcpy(palette, entries, static_cast<size_t>(count) * 4);
    return image->bitmap.SetPalette(palette, count);
  });
}

int32_t dibkit_image_has_alpha(const dibkit_image* image) {
  return image && image->bitmap.TakesAlpha() ? 1 : 0;
}

int32_t dibkit_image_set_has_alpha(dibkit_image* image, int32_t on) {
  if (image == nullptr) return DIBKIT_ERR_ARGUMENT;
  // Only 32-bit pixels have a fourth byte to hold alpha. Turning the flag off is allowed at any
  // depth.
  if (on != 0 && image->bitmap.BitsPerPixel() != 32) return DIBKIT_ERR_BPP;
  image->bitmap.SetHasAlpha(on != 0);
  return SUCCESS;
}

int32_t dibkit_image_has_mask(const dibkit_image* image) {
  return image && image->bitmap.HasRegion() ? 1 : 0;
}

int32_t dibkit_image_get_mask(const dibkit_image* image, uint8_t* out, size_t size) {
  if (image == nullptr || out == nullptr) return DIBKIT_ERR_ARGUMENT;
  const dibkit::Bitmap& b = image->bitmap;
  const size_t w = static_cast<size_t>(b.Width());
  const size_t h = static_cast<size_t>(b.Height());
  // The size must match exactly, one byte per pixel: a 32 by 32 image takes 1024. A larger buffer
  // is refused as well.
  if (size != w * h) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    std::vector<uint8_t> bits;
    const int32_t st = b.GetRegionMask(&bits);
    if (st != SUCCESS) return st;
    // No mask bits means that nothing is masked out, so each pixel is reported as inside.
    if (bits.empty()) {
      std::memset(out, 1, size);
      return SUCCESS;
    }
    // Mask rows are padded to whole 32-bit words: a width of 33 gives (33 + 31) / 32 * 4 = 8
    // bytes, a width of 32 gives 4.
    const size_t stride = (w + 31) / 32 * 4;
    for (size_t y = 0; y < h; ++y) {
      const uint8_t* row = bits.data() + stride * static_cast<size_t>(StorageRow(b, static_cast<int32_t>(y)));
      for (size_t x = 0; x < w; ++x) {
        // The leftmost pixel is the highest bit. For x = 10 the bit is in byte 1, shifted right by
        // 7 - 2 = 5.
        out[y * w + x] = (row[x / 8] >> (7 - x % 8)) & 1;
      }
    }
    return SUCCESS;
  });
}

int32_t dibkit_image_set_mask(dibkit_image* image, const uint8_t* mask, size_t size) {
  if (image == nullptr) return DIBKIT_ERR_ARGUMENT;
  dibkit::Bitmap& b = image->bitmap;
  const size_t w = static_cast<size_t>(b.Width());
  const size_t h = static_cast<size_t>(b.Height());
  if (mask != nullptr && size != w * h) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    // A null mask is passed on as an empty one, and the size is not looked at then.
    if (mask == nullptr) return b.SetRegionFromMask({});
    const size_t stride = (w + 31) / 32 * 4;
    std::vector<uint8_t> bits(stride * h, 0);
    for (size_t y = 0; y < h; ++y) {
      // Mask rows are kept in the image's storage order while the caller's run from the top, so
      // they are mapped as pixel rows are. The padding bits stay 0 from the vector's fill, and any
      // value other than 0 sets its bit.
      uint8_t* row = bits.data() + stride * static_cast<size_t>(StorageRow(b, static_cast<int32_t>(y)));
      for (size_t x = 0; x < w; ++x) {
        if (mask[y * w + x] != 0) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
      }
    }
    return b.SetRegionFromMask(bits);
  });
}

int32_t dibkit_image_set_mask_from_alpha(dibkit_image* image) {
  if (image == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t { return image->bitmap.SetRegionFromAlpha(); });
}

size_t dibkit_image_rgba_size(const dibkit_image* image) {
  if (image == nullptr) return 0;
  // Each side is widened before multiplying, so the product is formed in size_t and not in
  // int32_t. A 100 by 50 image gives 20000.
  return static_cast<size_t>(image->bitmap.Width()) * static_cast<size_t>(image->bitmap.Height()) * 4;
}

int32_t dibkit_image_to_rgba(const dibkit_image* image, uint8_t* out, size_t size) {
  if (image == nullptr || out == nullptr || size < dibkit_image_rgba_size(image)) {
    return DIBKIT_ERR_ARGUMENT;
  }
  return Guard([&]() -> int32_t {
    dibkit::Rgba rgba;
    const int32_t st = dibkit::ToRgba(image->bitmap, &rgba);
    if (st != SUCCESS) return st;
    // The converted size is checked again before the copy, so the copy is bound by what ToRgba
    // really produced and not only by the size worked out from the image. A buffer larger than
    // needed is fine; its tail is left as it was.
    if (rgba.pixels.size() > size) return DIBKIT_ERR_ARGUMENT;
    if (!rgba.pixels.empty()) std::memcpy(out, rgba.pixels.data(), rgba.pixels.size());
    return SUCCESS;
  });
}

// ---------------------------------------------------------------------------
// Saving.

dibkit_save_options* dibkit_save_options_new(void) {
  return new (std::nothrow) dibkit_save_options();
}

void dibkit_save_options_free(dibkit_save_options* options) { delete options; }

int32_t dibkit_save_options_set_format(dibkit_save_options* options, int32_t format) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  options->format = format;
  return SUCCESS;
}

int32_t dibkit_save_options_set_bits_per_pixel(dibkit_save_options* options,
                                               int32_t bits_per_pixel) {
  if (options == nullptr || bits_per_pixel < 0) return DIBKIT_ERR_ARGUMENT;
  options->bitsPerPixel = bits_per_pixel;
  return SUCCESS;
}

int32_t dibkit_save_options_set_page(dibkit_save_options* options, int32_t mode, int32_t page) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  // New and append have no use for a page number, so it is stored as 0. Insert and replace count
  // from 1. A refused call returns before either field is set, so mode and page always fit
  // together.
  switch (mode) {
    case DIBKIT_PAGE_NEW: case DIBKIT_PAGE_APPEND:
      page = 0;
      break;
    case DIBKIT_PAGE_INSERT: case DIBKIT_PAGE_REPLACE:
      if (page < 1) return DIBKIT_ERR_ARGUMENT;
      break;
    default:
      return DIBKIT_ERR_ARGUMENT;
  }
  options->mode = mode;
  options->page = page;
  return SUCCESS;
}

int32_t dibkit_save_options_set_hotspot(dibkit_save_options* options, int32_t x, int32_t y) {
  // The directory of a cursor file keeps each coordinate in 16 bits, hence 65535. Whether the
  // point lies inside the image is tested at save time, when the image is known.
  if (options == nullptr || x < 0 || y < 0 || x > 65535 || y > 65535) return DIBKIT_ERR_ARGUMENT;
  options->hasHotspot = true;
  options->hotspotX = x;
  options->hotspotY = y;
  return SUCCESS;
}

int32_t dibkit_save_options_set_flags(dibkit_save_options* options, uint32_t flags) {
  // Unknown bits are refused instead of ignored, so a caller learns that a flag has no effect in
  // this build. Each call replaces the whole set of flags.
  constexpr uint32_t kKnown = DIBKIT_EDIT_IN_PLACE | DIBKIT_SAVE_AS_CONVERT;
  if (options == nullptr || (flags & ~kKnown) != 0) {
    return DIBKIT_ERR_ARGUMENT;
  }
  options->flags = flags;
  return SUCCESS;
}

int32_t dibkit_save(const dibkit_image* image, const char* path,
                    const dibkit_save_options* options) {
  if (image == nullptr || path == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t { return SaveImage(image, path, options); });
}

int32_t dibkit_save_memory(const dibkit_image* image, const dibkit_save_options* options,
                           uint8_t** data, size_t* size) {
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  // Without a path there is no extension to take the format from and no existing file to edit, so
  // the format must be named and the mode must be new. For the same reason null options, accepted
  // by dibkit_save, are refused here.
  if (image == nullptr || options == nullptr || data == nullptr || size == nullptr ||
      options->format == 0 || options->mode != DIBKIT_PAGE_NEW) {
    return DIBKIT_ERR_ARGUMENT;
  }
  return Guard([&]() -> int32_t {
    SavePlan plan;
    int32_t st = PlanSave(image, nullptr, options, &plan);
    if (st != SUCCESS) return st;
    MemoryFile file;
    st = file.Open(nullptr, 0);
    if (st != SUCCESS) return st;
    // The memory file is the call's own: the codec writes it directly.
    st = SaveTo(image->bitmap, file.path(), plan);
    if (st == SUCCESS && options->hasHotspot) {
      // A new file holds one image, so its entry is always index 0.
      st = dibkit::WriteHotspot(file.path(), 0, options->hotspotX, options->hotspotY);
    }
    if (st != SUCCESS) return st;
    std::vector<uint8_t> bytes;
    st = file.ReadAll(&bytes);
    if (st != SUCCESS) return st;
    // malloc may answer a request for 0 bytes with a null pointer, which would look like a lack of
    // memory, so at least 1 byte is asked for. The caller owns the block and gives it back through
    // dibkit_free, which calls the matching free.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (block == nullptr) return DIBKIT_ERR_MEMORY;
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *data = block;
    *size = bytes.size();
    return SUCCESS;
  });
}

void dibkit_free(void* data) { std::free(data); }

int32_t dibkit_delete_page(const char* path, int32_t page, uint32_t flags) {
  // Only the in-place flag makes sense for a deletion; the convert flag, which a save accepts, is
  // refused here.
  if (path == nullptr || (flags & ~static_cast<uint32_t>(DIBKIT_EDIT_IN_PLACE)) != 0) {
    return DIBKIT_ERR_ARGUMENT;
  }
  return Guard([&]() -> int32_t {
    // The host's safe road unless the caller asks for the codec's own edit.
    dibkit::WriteOptions road;
    road.inPlace = (flags & DIBKIT_EDIT_IN_PLACE) != 0;
    // On the road through a second file, a missing target is reported as ERR_OPEN before that work
    // starts. An edit in place skips the test and returns whatever DeletePage answers.
    if (!road.inPlace && ::access(path, F_OK) != 0) return ERR_OPEN;
    return dibkit::DeletePage(path, page, road);
  });
}

// ---------------------------------------------------------------------------
// Icon sets.

dibkit_icon_options* dibkit_icon_options_new(void) {
  return new (std::nothrow) dibkit_icon_options();
}

void dibkit_icon_options_free(dibkit_icon_options* options) { delete options; }

int32_t dibkit_icon_options_set_cursor(dibkit_icon_options* options, int32_t on) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  // Any call, also one with 0, ends the state in which the path's extension decides.
  options->cursor = on != 0 ? 1 : 0;
  return SUCCESS;
}

int32_t dibkit_icon_options_set_sizes(dibkit_icon_options* options, const int32_t* sizes,
                                      int32_t count) {
  if (options == nullptr || count < 0 || (sizes == nullptr && count > 0)) {
    return DIBKIT_ERR_ARGUMENT;
  }
  return Guard([&]() -> int32_t {
    // The caller's array is copied, checked and only then moved into the options, so a refused
    // list leaves the earlier one in force. In 16, 32, 16 the third value is found equal to the
    // first and the call fails. A count of 0 stores an empty list.
    std::vector<int32_t> list(sizes, sizes + count);
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] < 1 || list[i] > dibkit::kLargestIconSide) return DIBKIT_ERR_ARGUMENT;
      for (size_t j = 0; j < i; ++j) {
        if (list[j] == list[i]) return DIBKIT_ERR_ARGUMENT;
      }
    }
    options->options.sizes = std::move(list);
    return SUCCESS;
  });
}

int32_t dibkit_icon_options_set_sizes_text(dibkit_icon_options* options, const char* text) {
  if (options == nullptr || text == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    std::vector<int32_t> sizes;
    // The text is parsed into a list of its own, so text that cannot be parsed does not disturb
    // the sizes already set.
    if (!dibkit::ParseIconSizes(text, &sizes)) return DIBKIT_ERR_ARGUMENT;
    options->options.sizes = std::move(sizes);
    return SUCCESS;
  });
}

int32_t dibkit_icon_options_set_depths(dibkit_icon_options* options, const int32_t* depths,
                                       int32_t count) {
  if (options == nullptr || count < 0 || (depths == nullptr && count > 0)) {
    return DIBKIT_ERR_ARGUMENT;
  }
  return Guard([&]() -> int32_t {
    // The depths are copied without a check of their values here; only the pointer and the count
    // are tested.
    options->options.depths.assign(depths, depths + count);
    return SUCCESS;
  });
}

int32_t dibkit_icon_options_set_upscale(dibkit_icon_options* options, int32_t on) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  options->options.upscale = on != 0;
  return SUCCESS;
}

int32_t dibkit_icon_options_set_png(dibkit_icon_options* options, int32_t on) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  options->options.png = on != 0;
  return SUCCESS;
}

int32_t dibkit_icon_options_set_hotspot(dibkit_icon_options* options, int32_t x, int32_t y) {
  // Unlike in a save, the point is not compared with any image at build time in this interface;
  // the report has a field that tells when it fell outside.
  if (options == nullptr || x < 0 || y < 0 || x > 65535 || y > 65535) return DIBKIT_ERR_ARGUMENT;
  options->options.hasHotspot = true;
  options->options.hotspot[0] = x;
  options->options.hotspot[1] = y;
  return SUCCESS;
}

int32_t dibkit_icon_options_set_kind(dibkit_icon_options* options, int32_t side, int32_t kind) {
  if (options == nullptr || side < 1 || side > dibkit::kLargestIconSide) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    // Automatic is stored as no entry at all, so ApplyKinds needs to look only at sides that were
    // asked for. A second call for the same side replaces the first, and an unknown kind changes
    // nothing.
    switch (kind) {
      case DIBKIT_ICON_KIND_AUTO:
        options->kinds.erase(side);
        return SUCCESS;
      case DIBKIT_ICON_KIND_PNG: case DIBKIT_ICON_KIND_BITMAP:
        options->kinds[side] = kind;
        return SUCCESS;
      default:
        return DIBKIT_ERR_ARGUMENT;
    }
  });
}

int32_t dibkit_icon_options_set_max_pixels(dibkit_icon_options* options, uint64_t max_pixels) {
  if (options == nullptr) return DIBKIT_ERR_ARGUMENT;
  options->maxPixels = max_pixels != 0 ? max_pixels : dibkit::kDefaultMaxPixels;
  return SUCCESS;
}

dibkit_icon_report* dibkit_icon_report_new(void) {
  return new (std::nothrow) dibkit_icon_report();
}

void dibkit_icon_report_free(dibkit_icon_report* report) { delete report; }

int32_t dibkit_icon_report_image(const dibkit_icon_report* report) {
  return report ? report->report.image : 0;
}
int32_t dibkit_icon_report_picture(const dibkit_icon_report* report) {
  // Without a report the answer is -1, not the 0 the neighbouring getters give.
  return report ? report->report.source : -1;
}
int32_t dibkit_icon_report_size(const dibkit_icon_report* report) {
  return report ? report->report.size : 0;
}
int32_t dibkit_icon_report_hotspot_outside(const dibkit_icon_report* report) {
  return report && report->report.hotspotOutside ? 1 : 0;
}

}  // extern "C"

namespace {

// The pictures of an icon set, as RGBA, and the set's options for `path`
// (nullptr: into memory).
int32_t IconSetInput(const dibkit_image* const* pictures, int32_t count,
                     const dibkit_icon_options* o, const char* path,
                     std::vector<dibkit::Rgba>* rgba, dibkit::IconSetOptions* options) {
  if (pictures == nullptr || count < 1) return DIBKIT_ERR_ARGUMENT;
  const dibkit_icon_options defaults;
  if (o == nullptr) o = &defaults;
  *options = o->options;
  // An explicit choice beats the extension, so a set may be built as a cursor under any name. Left
  // open, it is a cursor only when the path ends in the cursor extension; a set built into memory
  // has no path and becomes an icon.
  if (o->cursor >= 0) {
    options->cursor = o->cursor == 1;
  } else {
    int32_t format = 0;
    options->cursor = path != nullptr && dibkit_format_from_path(path, &format) == SUCCESS &&
                      format == FMT_CUR;
  }
  // The converted pictures keep the positions of the caller's array, so an index into one is good
  // for the other. One null entry fails the whole call.
  rgba->resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    if (pictures[i] == nullptr) return DIBKIT_ERR_ARGUMENT;
    const int32_t st = dibkit::ToRgba(pictures[i]->bitmap, &(*rgba)[static_cast<size_t>(i)]);
    if (st != SUCCESS) return st;
  }
  return SUCCESS;
}

// Every image of a size the options name takes the kind asked for it.
void ApplyKinds(const std::map<int32_t, int32_t>& kinds, std::vector<dibkit::IconImage>* images) {
  for (dibkit::IconImage& image : *images) {
    // The width of the planned image is the key, so all images of that size are changed together,
    // whatever depth they were planned at. Sizes without an entry keep what the plan gave them.
    const auto kind = kinds.find(image.picture.width);
    if (kind == kinds.end()) continue;
    if (kind->second == DIBKIT_ICON_KIND_PNG) {
      image.format = FMT_ICO_PNG;
      image.bitsPerPixel = 32;
    } else if (image.format == FMT_ICO_PNG && image.picture.width < dibkit::kLargestIconSide) {
      // Reached when a bitmap was asked for and the plan chose PNG. An image already planned as a
      // bitmap keeps its depth, and one of the largest side stays a PNG even when a bitmap was
      // asked for.
      image.format = FMT_ICO;
      image.bitsPerPixel = 32;
    }
  }
}

// The images of the set the options describe, ready to write.
int32_t PlanImages(const dibkit_image* const* pictures, int32_t count,
                   const dibkit_icon_options* o, const char* path,
                   std::vector<dibkit::IconImage>* images, dibkit::IconSetReport* report) {
  *report = dibkit::IconSetReport();
  std::vector<dibkit::Rgba> rgba;
  dibkit::IconSetOptions set;
  int32_t st = IconSetInput(pictures, count, o, path, &rgba, &set);
  if (st != SUCCESS) {
    // The planner did not run, so the status has to be put in the report here.
    report->status = st;
    return st;
  }
  st = dibkit::PlanIconSet(rgba, set, images, report);
  if (st != SUCCESS) return st;
  // The kinds are applied after planning, because the sizes are known only then. They are skipped
  // for cursors, since both outcomes would turn an image into an icon format.
  if (o != nullptr && !set.cursor) ApplyKinds(o->kinds, images);
  return SUCCESS;
}

// The limit is kept beside the set's options, not in them, so it has to be passed to the writer
// separately; null options mean the default.
uint64_t SetMaxPixels(const dibkit_icon_options* o) {
  return o != nullptr ? o->maxPixels : dibkit::kDefaultMaxPixels;
}

}  // namespace

extern "C" {

int32_t dibkit_icon_build_ex(const dibkit_image* const* pictures, int32_t count,
                             const dibkit_icon_options* options, const char* path,
                             dibkit_icon_report* report) {
  // A caller without interest in the report gets a local one, so the code below can fill in r
  // without testing for null.
  dibkit_icon_report local;
  dibkit::IconSetReport& r = (report != nullptr ? report : &local)->report;
  // Clears what an earlier build left in a report that is used again.
  r = dibkit::IconSetReport();
  if (path == nullptr) {
    r.status = DIBKIT_ERR_ARGUMENT;
    return DIBKIT_ERR_ARGUMENT;
  }
  const int32_t st = Guard([&]() -> int32_t {
    std::vector<dibkit::IconImage> images;
    int32_t s = PlanImages(pictures, count, options, path, &images, &r);
    if (s != SUCCESS) return s;
    // A new file on the host's safe road, built in place on its file beside
    // the target.
    dibkit::SafeWrite file(path);
    s = file.Begin();
    if (s != SUCCESS) return s;
    // The set is written to the file beside the target, and only a complete one is committed. A
    // failed build returns without Commit.
    s = dibkit::WriteIconSet(images, file.path(), &r, SetMaxPixels(options));
    return s == SUCCESS ? file.Commit() : s;
  });
  // Set once more after Guard, because an exception would have left the body before it could
  // record a status. The report and the return value therefore always agree.
  r.status = st;
  return st;
}

int32_t dibkit_icon_build(const dibkit_image* const* pictures, int32_t count,
                          const dibkit_icon_options* options, const char* path) {
  return dibkit_icon_build_ex(pictures, count, options, path, nullptr);
}

int32_t dibkit_icon_build_memory_ex(const dibkit_image* const* pictures, int32_t count,
                                    const dibkit_icon_options* options, uint8_t** data,
                                    size_t* size, dibkit_icon_report* report) {
  dibkit_icon_report local;
  dibkit::IconSetReport& r = (report != nullptr ? report : &local)->report;
  r = dibkit::IconSetReport();
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  if (data == nullptr || size == nullptr) {
    r.status = DIBKIT_ERR_ARGUMENT;
    return DIBKIT_ERR_ARGUMENT;
  }
  const int32_t st = Guard([&]() -> int32_t {
    std::vector<dibkit::IconImage> images;
    // The null path tells the planner that there is no extension to go by, so an undecided set
    // becomes an icon.
    int32_t s = PlanImages(pictures, count, options, nullptr, &images, &r);
    if (s != SUCCESS) return s;
    // The memory file is the call's own: the set is written in it directly.
    MemoryFile file;
    s = file.Open(nullptr, 0);
    if (s != SUCCESS) return s;
    s = dibkit::WriteIconSet(images, file.path(), &r, SetMaxPixels(options));
    if (s != SUCCESS) return s;
    std::vector<uint8_t> bytes;
    // WriteIconSet wrote by name; the bytes are read back through the memory file's own
    // descriptor. The two results are set only after the copy, so each failure leaves the caller
    // with a null pointer and size 0.
    s = file.ReadAll(&bytes);
    if (s != SUCCESS) return s;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (block == nullptr) return DIBKIT_ERR_MEMORY;
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *data = block;
    *size = bytes.size();
    return SUCCESS;
  });
  r.status = st;
  return st;
}

int32_t dibkit_icon_build_memory(const dibkit_image* const* pictures, int32_t count,
                                 const dibkit_icon_options* options, uint8_t** data,
                                 size_t* size) {
  return dibkit_icon_build_memory_ex(pictures, count, options, data, size, nullptr);
}

// ---------------------------------------------------------------------------
// The checker.

int32_t dibkit_check(const char* path, dibkit_findings** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    dibkit_findings* f = new dibkit_findings();
    const int32_t st = dibkit::CheckFile(path, &f->list);
    // The list is handed over only when the check itself could run; otherwise what was gathered is
    // dropped with the object.
    if (st != SUCCESS) {
      delete f;
      return st;
    }
    *out = f;
    return SUCCESS;
  });
}

int32_t dibkit_check_memory(const void* data, size_t size, dibkit_findings** out) {
  if (out != nullptr) *out = nullptr;
  if ((data == nullptr && size > 0) || out == nullptr) return DIBKIT_ERR_ARGUMENT;
  return Guard([&]() -> int32_t {
    dibkit_findings* f = new dibkit_findings();
    // The bytes are checked where they lie, without a memory file, so the caller's block only has
    // to stay unchanged during the call.
    const int32_t st = dibkit::CheckBytes(static_cast<const uint8_t*>(data), size, &f->list);
    if (st != SUCCESS) {
      delete f;
      return st;
    }
    *out = f;
    return SUCCESS;
  });
}

void dibkit_findings_free(dibkit_findings* findings) { delete findings; }

int32_t dibkit_findings_count(const dibkit_findings* findings) {
  return findings ? static_cast<int32_t>(findings->list.size()) : 0;
}

int32_t dibkit_findings_failed(const dibkit_findings* findings) {
  // Whether the findings amount to a failure is for the host's rule to say, not the count: a list
  // with entries need not mean a failed file. A null list answers 0.
  return findings && dibkit::CheckFailed(findings->list) ? 1 : 0;
}

}  // extern "C"

namespace {

// The one place where an index is checked, shared by the getters below. Indices run from 0 to the
// count minus 1; anything else, or a null list, gives a null pointer. The pointer goes into the
// list and is good until the findings are freed.
const dibkit::Finding* FindingAt(const dibkit_findings* findings, int32_t index) {
  if (findings == nullptr || index < 0 || static_cast<size_t>(index) >= findings->list.size()) {
    return nullptr;
  }
  return &findings->list[static_cast<size_t>(index)];
}

}  // namespace

extern "C" {

const char* dibkit_finding_level(const dibkit_findings* findings, int32_t index) {
  const dibkit::Finding* f = FindingAt(findings, index);
  return f ? dibkit::CheckLevelName(f->level) : nullptr;
}

const char* dibkit_finding_code(const dibkit_findings* findings, int32_t index) {
  const dibkit::Finding* f = FindingAt(findings, index);
  // The text is owned by the findings object, so a caller that needs it longer must copy it before
  // freeing them.
  return f ? f->code.c_str() : nullptr;
}

const char* dibkit_finding_what(const dibkit_findings* findings, int32_t index) {
  const dibkit::Finding* f = FindingAt(findings, index);
  return f ? f->what.c_str() : nullptr;
}

const char* dibkit_finding_todo(const dibkit_findings* findings, int32_t index) {
  const dibkit::Finding* f = FindingAt(findings, index);
  return f ? f->todo.c_str() : nullptr;
}

int32_t dibkit_finding_image(const dibkit_findings* findings, int32_t index) {
  const dibkit::Finding* f = FindingAt(findings, index);
  // An index outside the list gives 0 here, as a number has no null to signal it; compare the
  // index with the count first where that matters.
  return f ? f->image : 0;
}

}  // extern "C"
