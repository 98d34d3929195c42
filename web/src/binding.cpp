// The WebAssembly module's own exports beside the C interface's: what the
// JavaScript face (index.js) needs and the C interface leaves to it (PNG
// sources, saves and icons made as the command makes them, icon sets, the
// checker). Files reach the host through emscripten's in-memory file system:
// the face writes the caller's bytes to a file of its own, calls one of
// these with its path, and reads what was written back. Every call that
// reports more than a status leaves a JSON text for dibkit_web_text().
//
// The rules that make a file out of a picture are the command's, so that
// the module's saves and icons are the bytes `dibkit convert` and
// `dibkit icon` write for the same inputs and options.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dibkit/dibkit.h"
#include "dibkit/png.h"
// The host's icon-set builder and checker, where the host has them.
#if __has_include("dibkit/icons.h")
#include "dibkit/icons.h"
#define DIBKIT_WEB_ICON_SETS 1
#endif

namespace {

using dibkit::Bitmap;

// The host marks bitmaps whose fourth bytes are alpha (a PNG with an alpha
// channel, a 32-bit icon image) and writes 32-bit bitmap icon images behind
// a save flag where it has them; the command's rules follow what the host
// has, and so do these. Detected on the host's own types.
template <typename B>
constexpr bool kAlphaMarks = requires(B& b, const B& c) {
  c.TakesAlpha();
  b.SetRegionFromAlpha();
};
template <typename O>
constexpr bool kIcon32 = requires(O& o) { o.icon32 = true; };
constexpr uint32_t kSaveIcon32 = 0x20000000;  // the host's flag for 32-bit icon images

// A PNG as a bitmap: at `bits` (32: RGBA with its alpha marked) where the
// host's reader takes a depth, else at the stream's own depth.
template <typename B>
int32_t ReadPngAt(const std::string& path, B* bitmap, int32_t bits) {
  if constexpr (requires { dibkit::ReadPng(path, bitmap, bits); }) {
    return dibkit::ReadPng(path, bitmap, bits);
  } else {
    (void)bits;
    return dibkit::ReadPng(path, bitmap);
  }
}

// A bitmap as a PNG: at its own depth where the host's encoder takes a
// bitmap, else as 8-bit RGBA.
template <typename B>
int32_t WritePngOf(const std::string& path, const B& bitmap) {
  if constexpr (requires { dibkit::WritePng(path, bitmap); }) {
    return dibkit::WritePng(path, bitmap);
  } else {
    dibkit::Rgba rgba;
    const int32_t st = dibkit::ToRgba(bitmap, &rgba);
    return st == SUCCESS ? dibkit::WritePng(path, rgba) : st;
  }
}

template <typename O>
void SetIcon32(O* options, bool on) {
  if constexpr (kIcon32<O>) options->icon32 = on;
  else (void)options, (void)on;
}

// The last JSON text and the last picture handed out; one call at a time
// (the module has no threads).
std::string g_text;
dibkit::Rgba g_rgba;

// A small JSON writer: objects and arrays of numbers, strings and booleans.
class Json {
 public:
  Json& Open(char c) { Sep(); out_ += c; first_ = true; return *this; }
  Json& Close(char c) { out_ += c; first_ = false; return *this; }
  Json& Key(const char* k) { Sep(); Str(k); out_ += ':'; first_ = true; return *this; }
  Json& Num(int64_t v) { Sep(); out_ += std::to_string(v); return *this; }
  Json& Bool(bool v) { Sep(); out_ += v ? "true" : "false"; return *this; }
  Json& Text(const std::string& s) { Sep(); Str(s.c_str()); return *this; }
  Json& Field(const char* k, int64_t v) { return Key(k).Num(v); }
  Json& Field(const char* k, const std::string& v) { return Key(k).Text(v); }
  Json& Flag(const char* k, bool v) { return Key(k).Bool(v); }
  const std::string& str() const { return out_; }

 private:
  void Sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void Str(const char* s) {
    out_ += '"';
    for (; *s; ++s) {
      const unsigned char c = static_cast<unsigned char>(*s);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out_ += buf;
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
  }
  std::string out_;
  bool first_ = true;
};

void Status(Json& j, int32_t st) {
  j.Field("status", st).Field("status_name", std::string(dibkit::StatusName(st)));
}

bool IsPng(const std::string& path) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t head[8] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0;
}

bool ReadAll(const std::string& path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// The PNG's size from its header; false when it is too short to say.
bool PngSize(const std::vector<uint8_t>& data, uint64_t* pixels) {
  if (data.size() < 24) return false;
  auto be32 = [&](size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
           (uint32_t{data[at + 2]} << 8) | uint32_t{data[at + 3]};
  };
  *pixels = uint64_t{be32(16)} * be32(20);
  return true;
}

// A PNG as a 32-bit top-down bitmap of blue, green, red and alpha.
int32_t ReadPngRgba(const std::string& path, uint64_t maxPixels, Bitmap* bitmap) {
  std::vector<uint8_t> data;
  if (!ReadAll(path, &data)) return ERR_OPEN;
  uint64_t pixels = 0;
  if (PngSize(data, &pixels) && pixels > maxPixels) return ERR_MEMORY;
  int32_t w = 0;
  int32_t h = 0;
  std::vector<uint8_t> rgba;
  if (!dibkit::DecodePngRgba(data.data(), data.size(), &w, &h, &rgba)) return ERR_FORMAT;
  int32_t st = dibkit::CreateBitmap(w, h, 32, bitmap, ORDER_BGR, VIEW_TOP_DOWN, maxPixels);
  if (st != SUCCESS) return st;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = bitmap->MutableRow(y);
    const uint8_t* from = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    for (int32_t x = 0; x < w; ++x, from += 4, row += 4) {
      row[0] = from[2];
      row[1] = from[1];
      row[2] = from[0];
      row[3] = from[3];
    }
  }
  return SUCCESS;
}

// Page `page` of a file: a PNG through the host's codec (as RGBA with
// `pngAsRgba`, else at its own depth), anything else through the filter.
int32_t LoadSource(const std::string& path, int32_t page, bool pngAsRgba, uint64_t maxPixels,
                   Bitmap* bitmap, _FILEINFO* info) {
  if (info) *info = _FILEINFO{};
  if (IsPng(path)) {
    if (pngAsRgba) {
      if constexpr (kAlphaMarks<Bitmap>) {
        std::vector<uint8_t> data;
        if (!ReadAll(path, &data)) return ERR_OPEN;
        uint64_t pixels = 0;
        if (PngSize(data, &pixels) && pixels > maxPixels) return ERR_MEMORY;
        return ReadPngAt(path, bitmap, 32);
      }
      return ReadPngRgba(path, maxPixels, bitmap);
    }
    std::vector<uint8_t> data;
    if (!ReadAll(path, &data)) return ERR_OPEN;
    uint64_t pixels = 0;
    if (PngSize(data, &pixels) && pixels > maxPixels) return ERR_MEMORY;
    const int32_t st = dibkit::ReadPng(path, bitmap);
    if (st == SUCCESS && info) info->Format = FMT_PNG;
    return st;
  }
  dibkit::LoadOptions options;
  options.page = page;
  options.maxPixels = maxPixels;
  dibkit::LoadReport report;
  const int32_t st = dibkit::Load(path, options, bitmap, &report);
  if (info) *info = report.info;
  return st;
}

enum class AlphaUse { kNone, kOnOff, kPartial };

template <typename B>
AlphaUse AlphaOfT(const B& bitmap) {
  if constexpr (kAlphaMarks<B>) {
    // The host's rule says whether there is alpha; alpha that is real but
    // 0 everywhere (a fully transparent picture) is on-off alpha too.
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
  if (!bitmap.HasPixels() || bitmap.BitsPerPixel() != 32) return AlphaUse::kNone;
  bool any = false;
  for (int32_t r = 0; r < bitmap.Height(); ++r) {
    const uint8_t* row = bitmap.Row(r);
    if (row == nullptr) continue;
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      const uint8_t a = row[static_cast<size_t>(x) * 4 + 3];
      if (a != 0 && a != 255) return AlphaUse::kPartial;
      any = any || a != 0;
    }
  }
  return any ? AlphaUse::kOnOff : AlphaUse::kNone;
}

AlphaUse AlphaOf(const Bitmap& bitmap) { return AlphaOfT(bitmap); }

// The region from the fourth byte: every pixel whose alpha is not 0.
template <typename B>
int32_t RegionFromAlphaT(B* bitmap) {
  if constexpr (kAlphaMarks<B>) return bitmap->SetRegionFromAlpha();
  if (bitmap->BitsPerPixel() != 32 || !bitmap->HasPixels()) return SUCCESS;
  const int32_t w = bitmap->Width();
  const int32_t h = bitmap->Height();
  const size_t stride = (static_cast<size_t>(w) + 31) / 32 * 4;
  std::vector<uint8_t> mask(stride * static_cast<size_t>(h), 0);
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* row = bitmap->Row(r);
    if (row == nullptr) continue;
    uint8_t* bits = mask.data() + stride * static_cast<size_t>(r);
    for (int32_t x = 0; x < w; ++x) {
      if (row[static_cast<size_t>(x) * 4 + 3] != 0)
        bits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return bitmap->SetRegionFromMask(mask);
}

int32_t RegionFromAlpha(Bitmap* bitmap) { return RegionFromAlphaT(bitmap); }

// Icons and cursors at 32 bits are 32-bit bitmap images where the host
// writes them.
bool Icon32Format(int32_t format) {
  return kIcon32<dibkit::SaveOptions> && (format == FMT_ICO || format == FMT_CUR);
}

// Without a depth asked: the source's when the format takes it, else the
// smallest allowed above it, else the largest allowed, of the depths the
// filter's save takes (asked of it, as the command asks).
int32_t DefaultDepth(int32_t format, int32_t source) {
  const std::vector<int32_t> allowed =
      dibkit::SaveLimitsOf(format, Icon32Format(format) ? kSaveIcon32 : 0u).depths;
  if (allowed.empty()) return source;
  for (int32_t d : allowed) {
    if (d >= source) return d;
  }
  return allowed.back();
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* dibkit_web_text() { return g_text.c_str(); }

// Loads page `page` (a PNG at its own depth) and, with `rgba`, keeps its
// RGBA pixels for dibkit_web_rgba; the JSON text holds the bitmap's
// geometry, depth and palette.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_load(const char* path, int32_t page, double maxPixels,
                                             int32_t rgba) {
  g_rgba = dibkit::Rgba();
  Bitmap bitmap;
  _FILEINFO info{};
  int32_t st = LoadSource(path, page, false, static_cast<uint64_t>(maxPixels), &bitmap, &info);
  if (st == SUCCESS && rgba) st = dibkit::ToRgba(bitmap, &g_rgba);
  Json j;
  j.Open('{');
  Status(j, st);
  if (st == SUCCESS) {
    j.Field("format", info.Format);
    j.Field("width", bitmap.Width()).Field("height", bitmap.Height());
    j.Field("bits_per_pixel", bitmap.BitsPerPixel());
    j.Field("x_resolution", bitmap.XResolution()).Field("y_resolution", bitmap.YResolution());
    j.Key("palette").Open('[');
    const tagRGBQUAD* pal = bitmap.Palette();
    const int32_t colours = bitmap.BitsPerPixel() <= 8 && pal ? bitmap.ColorsUsed() : 0;
    for (int32_t i = 0; i < colours && i < 256; ++i) {
      j.Open('[').Num(pal[i].rgbRed).Num(pal[i].rgbGreen).Num(pal[i].rgbBlue).Close(']');
    }
    j.Close(']');
  }
  j.Close('}');
  g_text = j.str();
  return st;
}

EMSCRIPTEN_KEEPALIVE const uint8_t* dibkit_web_rgba() { return g_rgba.pixels.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t dibkit_web_rgba_size() {
  return static_cast<uint32_t>(g_rgba.pixels.size());
}
EMSCRIPTEN_KEEPALIVE void dibkit_web_rgba_free() { g_rgba = dibkit::Rgba(); }

// RGBA pixels, top row first, as a PNG file at `out`.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_write_png(const char* out, const uint8_t* rgba,
                                                  int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return ERR_FORMAT;
  dibkit::Rgba image;
  image.width = width;
  image.height = height;
  image.pixels.assign(rgba, rgba + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  return dibkit::WritePng(out, image);
}

// Page `page` of `in` saved as `out` in `format` at `bpp` (0: the default
// depth for the format), as `dibkit convert` does: a PNG at its own depth,
// and for icon and cursor images a mask from the alpha. `format` FMT_PNG
// writes a PNG through the host's encoder.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_convert(const char* in, int32_t page, const char* out,
                                                int32_t format, int32_t bpp, double maxPixels) {
  Bitmap bitmap;
  int32_t st = LoadSource(in, page, false, static_cast<uint64_t>(maxPixels), &bitmap, nullptr);
  if (st != SUCCESS) return st;
  if (format == FMT_PNG) return WritePngOf(out, bitmap);
  if ((format == FMT_ICO || format == FMT_CUR) && !bitmap.HasRegion() &&
      AlphaOf(bitmap) != AlphaUse::kNone) {
    st = RegionFromAlpha(&bitmap);
    if (st != SUCCESS) return st;
  }
  dibkit::SaveOptions options;
  options.format = format;
  options.bitsPerPixel = bpp > 0 ? bpp : DefaultDepth(format, bitmap.BitsPerPixel());
  SetIcon32(&options, Icon32Format(format) && options.bitsPerPixel == 32);
  std::remove(out);
  return dibkit::Save(bitmap, out, options);
}

// Appends one image (the first page of `in`) to the icon or cursor `out`,
// made new when `first`, as `dibkit icon` does for each of its inputs:
// without a depth asked, a 24-bit bitmap image whose mask carries on/off
// alpha, a 32-bit PNG-compressed image for partial alpha, a side above 255
// or `png`; a cursor holds bitmap images only.
int32_t IconImage(const char* in, const char* out, int32_t cursor, uint32_t optionFlags,
                  int32_t page, int32_t png, int32_t bpp, double maxPixels) {
  Bitmap bitmap;
  int32_t st = LoadSource(in, 1, true, static_cast<uint64_t>(maxPixels), &bitmap, nullptr);
  const AlphaUse alpha = st == SUCCESS ? AlphaOf(bitmap) : AlphaUse::kNone;
  if (st == SUCCESS && alpha != AlphaUse::kNone) st = RegionFromAlpha(&bitmap);
  if (st != SUCCESS) return st;
  const bool bigSide = bitmap.Width() > 255 || bitmap.Height() > 255;
  const bool wants32 = bpp > 0 ? bpp == 32 : alpha == AlphaUse::kPartial;
  const bool asPng = !cursor && (png || bigSide || wants32);
  dibkit::SaveOptions options;
  options.format = cursor ? FMT_CUR : asPng ? FMT_ICO_PNG : FMT_ICO;
  options.bitsPerPixel = bpp > 0 ? bpp : asPng ? 32 : 24;
  options.optionFlags = optionFlags;
  options.page = page;
  if (optionFlags == 0) std::remove(out);
  return dibkit::Save(bitmap, out, options);
}

EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_icon_add(const char* in, const char* out, int32_t cursor,
                                                 int32_t first, int32_t png, int32_t bpp,
                                                 double maxPixels) {
  // Every image after the first is appended behind the ones there.
  return first ? IconImage(in, out, cursor, 0, 0, png, bpp, maxPixels)
               : IconImage(in, out, cursor, OPT_INSERT_PAGE, -1, png, bpp, maxPixels);
}

// Replaces image `page` (1-based) of the icon or cursor `out` in place by
// the first image of `in`, made as dibkit_web_icon_add makes an image.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_icon_replace(const char* in, const char* out,
                                                     int32_t cursor, int32_t page, int32_t png,
                                                     int32_t bpp, double maxPixels) {
  if (page < 1) return ERR_NO_PAGE;
  return IconImage(in, out, cursor, OPT_REPLACE_PAGE, page, png, bpp, maxPixels);
}

// Every directory entry's hot spot fields of the cursor `path`.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_set_hotspot(const char* path, int32_t x, int32_t y) {
  std::FILE* f = std::fopen(path, "r+b");
  if (f == nullptr) return ERR_OPEN;
  uint8_t header[6];
  int32_t status = SUCCESS;
  if (std::fread(header, 1, sizeof header, f) != sizeof header) status = ERR_READ;
  const int count = header[4] | (header[5] << 8);
  const uint8_t fields[4] = {static_cast<uint8_t>(x & 0xFF), static_cast<uint8_t>((x >> 8) & 0xFF),
                             static_cast<uint8_t>(y & 0xFF), static_cast<uint8_t>((y >> 8) & 0xFF)};
  for (int i = 0; status == SUCCESS && i < count; ++i) {
    if (std::fseek(f, 6 + 16 * i + 4, SEEK_SET) != 0 ||
        std::fwrite(fields, 1, sizeof fields, f) != sizeof fields) {
      status = ERR_WRITE;
    }
  }
  if (std::fclose(f) != 0 && status == SUCCESS) status = ERR_WRITE;
  return status;
}

#ifdef DIBKIT_WEB_ICON_SETS

// The pictures of the next icon set, in the order given.
std::vector<dibkit::Rgba> g_pictures;

// 1 when the host's builder writes its default set (32-bit bitmap images
// below 256 need the filter's support for them): tried once on a picture of
// one pixel, in the in-memory file system.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_icon_sets_work() {
  static int32_t works = -1;
  if (works < 0) {
    dibkit::Rgba one;
    one.width = 1;
    one.height = 1;
    one.pixels = {1, 2, 3, 255};
    const char* path = "/dibkit-icon-set-probe";
    works = dibkit::BuildIconSet({one}, dibkit::IconSetOptions{}, path) == SUCCESS ? 1 : 0;
    std::remove(path);
  }
  return works;
}

EMSCRIPTEN_KEEPALIVE void dibkit_web_pictures_clear() { g_pictures.clear(); }

// The first image of the file `in` as a picture of the set, as `dibkit icon`
// reads its inputs (a PNG as RGBA whatever its own kind).
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_picture_add(const char* in, double maxPixels) {
  Bitmap bitmap;
  int32_t st = LoadSource(in, 1, true, static_cast<uint64_t>(maxPixels), &bitmap, nullptr);
  dibkit::Rgba picture;
  if (st == SUCCESS) st = dibkit::ToRgba(bitmap, &picture);
  if (st == SUCCESS && (picture.width == 0 || picture.height == 0)) st = ERR_SIZE;
  if (st == SUCCESS) g_pictures.push_back(std::move(picture));
  return st;
}

// RGBA pixels, top row first, as a picture of the set.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_picture_add_rgba(const uint8_t* rgba, int32_t width,
                                                         int32_t height) {
  if (width <= 0 || height <= 0) return ERR_SIZE;
  dibkit::Rgba picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.assign(rgba, rgba + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  g_pictures.push_back(std::move(picture));
  return SUCCESS;
}

// The set of the pictures added, as `dibkit icon` builds it, written to
// `out`: `sizes` and `depths` hold nSizes and nDepths values (none: the
// builder's defaults). `kinds` holds nKinds pairs (side, kind): kind 1
// makes that side's images PNG-compressed, 2 bitmap images. The JSON text
// holds the builder's report.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_icon_build(const char* out, int32_t cursor,
                                                   const int32_t* sizes, int32_t nSizes,
                                                   int32_t upscale, int32_t png,
                                                   const int32_t* depths, int32_t nDepths,
                                                   const int32_t* kinds, int32_t nKinds,
                                                   int32_t hasHotspot, int32_t x, int32_t y,
                                                   double maxPixels) {
  dibkit::IconSetOptions options;
  options.cursor = cursor != 0;
  options.sizes.assign(sizes, sizes + nSizes);
  options.upscale = upscale != 0;
  options.png = png != 0;
  options.depths.assign(depths, depths + nDepths);
  options.hasHotspot = hasHotspot != 0;
  options.hotspot[0] = x;
  options.hotspot[1] = y;
  std::vector<dibkit::IconImage> images;
  dibkit::IconSetReport report;
  int32_t st = dibkit::PlanIconSet(g_pictures, options, &images, &report);
  if (st == SUCCESS && !options.cursor) {
    for (dibkit::IconImage& image : images) {
      for (int32_t k = 0; k < nKinds; ++k) {
        if (kinds[2 * k] != image.picture.width) continue;
        if (kinds[2 * k + 1] == 1) {
          image.format = FMT_ICO_PNG;
          image.bitsPerPixel = 32;
        } else if (kinds[2 * k + 1] == 2 && image.format == FMT_ICO_PNG &&
                   image.picture.width < dibkit::kLargestIconSide) {
          image.format = FMT_ICO;
          image.bitsPerPixel = 32;
        }
      }
    }
  }
  if (st == SUCCESS) {
    std::remove(out);
    st = dibkit::WriteIconSet(images, out, &report, static_cast<uint64_t>(maxPixels));
  }
  g_pictures.clear();
  Json j;
  j.Open('{');
  Status(j, st);
  j.Field("image", report.image).Field("source", report.source).Field("size", report.size);
  j.Flag("hotspot_outside", report.hotspotOutside);
  j.Key("images").Open('[');
  for (const dibkit::IconImage& image : images) {
    j.Open('{').Field("width", image.picture.width).Field("height", image.picture.height);
    j.Field("source", image.source).Flag("scaled", image.scaled);
    j.Field("format", image.format).Field("bits_per_pixel", image.bitsPerPixel).Close('}');
  }
  j.Close(']');
  j.Close('}');
  g_text = j.str();
  return st;
}

// What the checker finds in the file `path`: the JSON text holds them.
EMSCRIPTEN_KEEPALIVE int32_t dibkit_web_check(const char* path) {
  std::vector<dibkit::Finding> findings;
  const int32_t st = dibkit::CheckFile(path, &findings);
  Json j;
  j.Open('[');
  for (const dibkit::Finding& f : findings) {
    j.Open('{').Field("level", std::string(dibkit::CheckLevelName(f.level)));
    j.Field("code", f.code).Field("what", f.what).Field("todo", f.todo).Field("image", f.image);
    j.Close('}');
  }
  j.Close(']');
  g_text = j.str();
  return st;
}

#endif  // DIBKIT_WEB_ICON_SETS

}  // extern "C"
