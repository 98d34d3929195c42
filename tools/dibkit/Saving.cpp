// Loading a command's input and saving its output. Every output goes through
// the host's safe road (a new file or an edited copy beside OUT, renamed
// over it once whole); the command never has the filter write OUT itself.
#include "Saving.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Input.h"
#include "Problems.h"
#include "dibkit/icons.h"
#include "dibkit/png.h"

namespace dibkit::tool {

namespace {

// The PNG's size from its header, for the pixel limit; false when the file
// is too short to say (the decoder then gives the status).
bool PngSize(const std::vector<uint8_t>& head, uint32_t* w, uint32_t* h) {
  if (head.size() < 24) return false;
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(head[at]) << 24) | (static_cast<uint32_t>(head[at + 1]) << 16) |
           (static_cast<uint32_t>(head[at + 2]) << 8) | static_cast<uint32_t>(head[at + 3]);
  };
  *w = be32(16);
  *h = be32(20);
  return true;
}

// A PNG as a 32-bit top-down bitmap of blue, green, red and alpha; the
// bitmap has alpha when the stream has (transparent pixels included).
int32_t ReadPngRgba(const std::string& path, Bitmap* bitmap) {
  return ReadPng(path, bitmap, 32);
}

// The command writes icons and cursors at 32 bits as 32-bit bitmap images,
// through the host's flag.
bool Icon32Format(int32_t format) { return format == FMT_ICO || format == FMT_CUR; }

// What the filter's save takes for a format, with the flags the command's
// saves carry, asked once per format.
const SaveLimits& LimitsOf(int32_t format) {
  static std::mutex lock;
  static std::map<int32_t, SaveLimits> known;
  std::lock_guard<std::mutex> hold(lock);
  auto it = known.find(format);
  if (it == known.end()) {
    it = known.emplace(format, SaveLimitsOf(format, Icon32Format(format) ? SAVE_ICON32 : 0u)).first;
  }
  return it->second;
}

// The bits a pixel of a PNG stream holds, from its header: samples a pixel
// times the bit depth (palette and grey streams their bit depth, RGB 24,
// RGBA 32); 0 when the header is not there.
int32_t PngBits(const std::vector<uint8_t>& head) {
  if (head.size() < 26) return 0;
  const int32_t depth = head[24];
  switch (head[25]) {
    case 0: case 3: return depth;
    case 2: return 3 * depth;
    case 4: return 2 * depth;
    case 6: return 4 * depth;
    default: return 0;
  }
}

// A PNG through the host's encoder, at the picture's own depth.
int32_t SavePng(const Bitmap& bitmap, const std::string& out, bool keepExisting,
                ConvertReport* report) {
  std::vector<uint8_t> png;
  int32_t st = EncodePng(bitmap, &png);
  if (st != SUCCESS) return st;
  report->bitsPerPixel = PngBits(png);
  WriteOptions options;
  options.keepExisting = keepExisting;
  WriteReport written;
  st = WritePngStream(out, png, options, &written);
  report->kept = written.kept;
  report->problem = written.problem;
  if (st != SUCCESS || report->kept) return st;
  report->written = true;
  if (!FileSize(out, &report->fileSize)) return ERR_READ;
  return SUCCESS;
}

// Standard output takes the file as the save writes it: made whole in
// memory (the filter seeks in what it writes), then copied out.
int32_t WriteSavedHotspot(const std::string& path, bool edit, const SaveArgs& args);

void SaveToStdout(const Bitmap& bitmap, int32_t format, const SaveArgs& args, ConvertReport* r) {
  const int fd = ::memfd_create("dibkit-output", MFD_CLOEXEC);
  if (fd < 0) {
    r->status = ERR_MEMORY;
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (format == FMT_PNG) {
    std::vector<uint8_t> png;
    r->status = EncodePng(bitmap, &png);
    r->bitsPerPixel = PngBits(png);
    // The memory file is this save's own: written in place.
    WriteOptions inPlace;
    inPlace.inPlace = true;
    if (r->status == SUCCESS) r->status = WritePngStream(path, png, inPlace);
  } else {
    SaveOptions options;
    options.inPlace = true;
    options.format = format;
    options.bitsPerPixel = r->bitsPerPixel;
    options.flags = r->flags;
    options.icon32 = Icon32Format(format) && r->bitsPerPixel == 32;
    SaveReport saved;
    r->status = Save(bitmap, path, options, &saved);
    r->format = saved.format;
    r->flags = saved.flags;
    if (r->status == SUCCESS && args.hasHotspot) r->status = WriteSavedHotspot(path, false, args);
  }
  std::vector<uint8_t> buffer(1 << 16);
  uint64_t at = 0;
  while (r->status == SUCCESS) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r->status = ERR_READ;
    if (n <= 0) break;
    if (!WriteStdout(buffer.data(), static_cast<size_t>(n))) r->status = ERR_WRITE;
    at += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (r->status == SUCCESS) {
    r->written = true;
    r->fileSize = at;
  }
}

// The page (from 1) a save wrote into a file of `count` images after it,
// as the filter places it: a new file holds it alone; an insertion goes in
// front of page PageNumber (behind the last for -1 or past the count, in
// front of the first for 0), a replacement replaces that page (the last for
// -1 or past the count, the first for 0); PageNumber above 1 without either
// flag appends.
int32_t SavedPage(bool edit, const SaveArgs& args, int32_t count) {
  if (!edit) return 1;
  bool insert = args.insert || args.saveInsert;
  int32_t q = args.toPage;
  if (!insert && !args.replace && args.toPage > 1) {
    insert = true;
    q = -1;
  }
  const int32_t before = insert ? count - 1 : count;
  if (q == -1 || q > before) q = insert ? before + 1 : before;
  return std::max(q, 1);
}

int32_t WriteSavedHotspot(const std::string& path, bool edit, const SaveArgs& args) {
  IconDirectory dir;
  int32_t st = ReadIconDirectory(path, &dir);
  if (st != SUCCESS) return st;
  const int32_t page = SavedPage(edit, args, static_cast<int32_t>(dir.entries.size()));
  return WriteHotspot(path, page - 1, args.hotspot[0], args.hotspot[1]);
}

// The host's Save with one step more before the rename: the hot spot of the
// image the save wrote. The same road as Save's: an insertion or
// replacement edits a copy of the file under its lock, written compact;
// anything else is a new file.
int32_t SaveWithHotspot(const Bitmap& bitmap, const std::string& out, SaveOptions options,
                        const SaveArgs& args, SaveReport* saved) {
  const bool icon = options.format == FMT_ICO || options.format == FMT_CUR ||
                    options.format == FMT_ICO_PNG;
  WriteOptions w;
  w.edit = icon && ((options.optionFlags & (OPT_INSERT_PAGE | OPT_REPLACE_PAGE)) != 0 || options.page > 1);
  w.requireIcon = w.edit;
  w.compactIcon = w.edit;
  w.keepExisting = options.keepExisting;
  SafeWrite file(out, w);
  int32_t st = file.Begin();
  saved->kept = file.report().kept;
  if (st == SUCCESS && !saved->kept) {
    options.inPlace = true;
    st = Save(bitmap, file.path(), options, saved);
    if (file.report().notIcon && st != ERR_BPP && st != ERR_SIZE && st != ERR_UNSUPPORTED) {
      saved->status = ERR_FORMAT;
      saved->problem = Printable(out) + " is no icon or cursor file";
      return ERR_FORMAT;
    }
    if (st == SUCCESS) st = WriteSavedHotspot(file.path(), w.edit, args);
    if (st == SUCCESS) {
      st = file.Commit();
      saved->kept = file.report().kept;
    }
  }
  saved->status = st;
  if (saved->problem.empty()) saved->problem = file.report().problem;
  return st;
}

}  // namespace

int32_t LoadSource(const Common& common, const std::string& path, int32_t page, bool pngAsRgba,
                   Bitmap* bitmap, std::string* stage, std::string* words, int32_t largestSide) {
  if (words != nullptr) words->clear();
  Input in;
  int32_t st = in.Open(common, path);
  if (st != SUCCESS) {
    *stage = "open";
    if (words != nullptr) *words = in.words();
    return st;
  }
  // A size past the target's limit is refused from the header, before any
  // pixel memory is taken.
  const auto tooLarge = [&](int64_t w, int64_t h) {
    if (largestSide <= 0 || (std::llabs(w) <= largestSide && std::llabs(h) <= largestSide)) return false;
    *stage = "setup";
    if (words != nullptr) {
      *words = std::to_string(std::llabs(w)) + " x " + std::to_string(std::llabs(h)) +
               " pixels is larger than the " + std::to_string(largestSide) + " x " +
               std::to_string(largestSide) + " an image of it may be";
    }
    return true;
  };
  if (in.kind() != Input::Kind::kPng) {
    if (largestSide > 0) {
      _FILEINFO info{};
      int32_t optionsPage = page;
      if (Info(in.path(), page, &info, &optionsPage) == SUCCESS &&
          tooLarge(static_cast<int64_t>(info.Width), static_cast<int64_t>(info.Height))) {
        return ERR_SIZE;
      }
    }
    LoadOptions options;
    options.page = page;
    options.maxPixels = common.maxPixels;
    LoadReport report;
    st = LoadInput(in, options, bitmap, &report);
    *stage = report.stage;
    if (words != nullptr) *words = LoadWords(st, in.path(), page, false, report);
    return st;
  }
  std::vector<uint8_t> head;
  (void)ReadHead(in.path(), 24, &head);
  uint32_t w = 0;
  uint32_t h = 0;
  const bool sized = PngSize(head, &w, &h);
  if (sized && tooLarge(w, h)) return ERR_SIZE;
  if (sized && uint64_t{w} * uint64_t{h} > common.maxPixels) {
    *stage = "setup";
    if (words != nullptr) *words = PixelLimitWords(w, h);
    return ERR_MEMORY;
  }
  st = pngAsRgba ? ReadPngRgba(in.path(), bitmap) : ReadPng(in.path(), bitmap);
  *stage = st == ERR_OPEN ? "open" : "load";
  if (st != SUCCESS && st != ERR_OPEN && st != ERR_MEMORY && words != nullptr) {
    *words = PngWords(in.path(), true);
  }
  return st;
}

// The host's alpha rule decides whether there is alpha; a picture whose
// alpha is real but 0 everywhere (fully transparent) is on-off alpha too.
AlphaUse AlphaOf(const Bitmap& bitmap) {
  if (!bitmap.HasPixels() || !bitmap.TakesAlpha()) return AlphaUse::kNone;
  for (int32_t r = 0; r < bitmap.Height(); ++r) {
    const uint8_t* row = bitmap.Row(r);
    if (row == nullptr) continue;
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      const uint8_t a = row[static_cast<size_t>(x) * 4 + 3];
      if (a != 0 && a != 255) return AlphaUse::kPartial;
    }
  }
  return AlphaUse::kOnOff;
}

int32_t RegionFromAlpha(Bitmap* bitmap) { return bitmap->SetRegionFromAlpha(); }

bool WritesMask(int32_t format) { return format == FMT_ICO || format == FMT_CUR; }

int32_t DefaultDepth(int32_t format, int32_t source) {
  const std::vector<int32_t>& allowed = LimitsOf(format).depths;
  if (allowed.empty()) return source;
  for (int32_t d : allowed) {
    if (d >= source) return d;
  }
  return allowed.back();
}

std::string AllowedText(int32_t format) {
  const std::vector<int32_t>& allowed = LimitsOf(format).depths;
  const char* name = FormatName(format);
  std::string text = name ? name : "format " + std::to_string(format);
  if (allowed.empty()) return text + " is never written";
  text += " allows ";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) text += i + 1 == allowed.size() ? " or " : ", ";
    text += std::to_string(allowed[i]);
  }
  text += " bits per pixel";
  const int32_t side = LimitsOf(format).largestSide;
  if (side > 0) {
    text += " and at most " + std::to_string(side) + " x " + std::to_string(side) + " pixels";
  }
  return text;
}

ConvertReport SaveOutput(const Bitmap& bitmap, const std::string& out, int32_t format,
                         const SaveArgs& args, bool keepExisting) {
  ConvertReport r;
  r.format = format;
  r.flags = args.saveInsert ? SAVE_INSERT : 0u;
  r.bitsPerPixel = args.hasBpp ? args.bitsPerPixel : DefaultDepth(format, bitmap.BitsPerPixel());
  if (out == "-") {
    SaveToStdout(bitmap, format, args, &r);
    return r;
  }
  if (format == FMT_PNG) {
    r.status = SavePng(bitmap, out, keepExisting, &r);
    return r;
  }
  SaveOptions options;
  options.format = format;
  options.bitsPerPixel = r.bitsPerPixel;
  options.flags = r.flags;
  options.optionFlags = (args.insert ? OPT_INSERT_PAGE : 0u) | (args.replace ? OPT_REPLACE_PAGE : 0u);
  options.page = args.toPage;
  // Icons and cursors at 32 bits: 32-bit bitmap images with alpha.
  options.icon32 = Icon32Format(format) && r.bitsPerPixel == 32;
  options.keepExisting = keepExisting;
  SaveReport saved;
  if (args.hasHotspot) {
    r.status = SaveWithHotspot(bitmap, out, options, args, &saved);
  } else {
    r.status = Save(bitmap, out, options, &saved);
  }
  r.format = saved.format;
  r.flags = saved.flags;
  r.kept = saved.kept;
  r.problem = saved.problem;
  if (r.status != SUCCESS || r.kept) return r;
  r.written = true;
  if (!FileSize(out, &r.fileSize)) r.status = ERR_READ;
  return r;
}

Json ConvertJson(const ConvertReport& r) {
  Json j = Head(r.status);
  j["stage"] = "save";
  j["format"] = r.format;
  j["flags"] = r.flags;
  j["bits_per_pixel"] = r.bitsPerPixel;
  if (r.written) j["file_size"] = r.fileSize;
  return j;
}

// The filter's refusal of a request is followed by what the format allows;
// the host's PNG writer takes every bitmap it can export, so a PNG gets no
// such line.
void ReportSaveError(const std::string& out, const ConvertReport& r, bool oneLine) {
  const bool allowed = r.format != FMT_PNG && (r.status == ERR_BPP || r.status == ERR_SIZE);
  if (!r.problem.empty()) {
    ReportError(out, r.status, "", r.problem);
    return;
  }
  if (allowed && oneLine) {
    ReportError(out, r.status, AllowedText(r.format) + ": ");
    return;
  }
  ReportError(out, r.status);
  if (allowed) std::fprintf(stderr, "dibkit: %s\n", AllowedText(r.format).c_str());
}

}  // namespace dibkit::tool
