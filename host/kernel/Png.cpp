// PNG streams in memory through libpng: the information and load callbacks
// of a load record, and the host's encoder and RGBA decoder.
//
// libpng reports errors by longjmp. Every function below that calls setjmp
// keeps only trivially destructible locals and calls nothing that owns C++
// objects across a libpng call; the C++ work (bitmap set-up, vectors) happens
// in the callers, between two such frames. Reads come from a bounded memory
// reader that raises a libpng error instead of reading past the buffer.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "Kernel.h"
#include "Pixels.h"
#include "dibkit/dibkit.h"
#include "dibkit/png.h"

namespace {

namespace k = dibkit::kernel;

constexpr uint64_t kMaxPngPixels = uint64_t{1} << 28;

struct MemReader {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
};

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Some icon writers store PNG images behind a signature whose last two bytes
// are 0D 05; the rest of the stream is an ordinary PNG.
constexpr uint8_t kIconPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x0D, 0x05};

bool HasPngSignature(const uint8_t* data, uint64_t size) {
  return data && size >= 8 &&
         (std::memcmp(data, kPngSignature, 8) == 0 || std::memcmp(data, kIconPngSignature, 8) == 0);
}

// libpng sees the standard signature whichever of the two the stream has.
void ReadFromMemory(png_structp png, png_bytep out, size_t len) {
  MemReader* r = static_cast<MemReader*>(png_get_io_ptr(png));
  if (r->pos > r->size || len > r->size - r->pos) png_error(png, "stream cut short");
  std::memcpy(out, r->data + r->pos, len);
  for (uint64_t i = r->pos; i < 8 && i < r->pos + len; ++i) out[i - r->pos] = kPngSignature[i];
  r->pos += len;
}

void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// What the stream's header chunks say.
struct Header {
  uint32_t width;
  uint32_t height;
  int colorType;
  int bitDepth;
  int interlace;
  bool hasTrns;
  int paletteCount;
  png_color palette[256];
  uint32_t xppm;
  uint32_t yppm;
  bool phys;  // pHYs in metres
};

// Creates a reader over the buffer with the host's limits: any size libpng
// can describe (the callers apply the pixel limit themselves).
png_structp NewReader() {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (!png) return nullptr;
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  return png;
}

void FillHeader(png_structp png, png_infop info, Header* h) {
  h->width = png_get_image_width(png, info);
  h->height = png_get_image_height(png, info);
  h->colorType = png_get_color_type(png, info);
  h->bitDepth = png_get_bit_depth(png, info);
  h->interlace = png_get_interlace_type(png, info);
  h->hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  h->paletteCount = 0;
  png_colorp pal = nullptr;
  int n = 0;
  if (png_get_PLTE(png, info, &pal, &n) && pal && n > 0) {
    if (n > 256) n = 256;
    std::memcpy(h->palette, pal, static_cast<size_t>(n) * sizeof(png_color));
    h->paletteCount = n;
  }
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  h->phys = false;
  h->xppm = h->yppm = 0;
  if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER) {
    h->phys = true;
    h->xppm = x;
    h->yppm = y;
  }
}

// Parses the chunks before the image data. False on a bad or cut stream.
bool ReadHeader(const uint8_t* data, uint64_t size, Header* out) {
  if (!HasPngSignature(data, size)) return false;
  png_structp png = NewReader();
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  MemReader reader{data, size, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, ReadFromMemory);
  png_read_info(png, info);
  FillHeader(png, info, out);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// True when `size` bytes cannot hold the picture the header claims: deflate
// expands at most 1032 times, so a tiny stream claiming a large picture is
// refused before a single pixel byte is allocated.
bool TooShortForPicture(const Header& h, uint64_t size) {
  int channels = h.colorType == PNG_COLOR_TYPE_RGB         ? 3
                 : h.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                 : h.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                            : 1;
  uint64_t rowBytes = (uint64_t{h.width} * static_cast<uint64_t>(channels * h.bitDepth) + 7) / 8;
  // Interlaced passes only add filter bytes, so the plain layout is a floor.
  uint64_t raw = uint64_t{h.height} * (rowBytes + 1);
  return raw / 1032 > size;
}

bool HasAlpha(const Header& h) {
  return (h.colorType & PNG_COLOR_MASK_ALPHA) != 0 || h.hasTrns;
}

// The stream's own depth: 1, 4 or 8 for palette and grey streams (2-bit
// samples widen to 4, 16-bit grey narrows to 8), 24 for colour, 32 wherever
// there is alpha (an alpha channel or a tRNS chunk).
int32_t OwnDepth(const Header& h) {
  if (HasAlpha(h)) return 32;
  if (h.colorType == PNG_COLOR_TYPE_RGB) return 24;
  if (h.bitDepth == 1) return 1;
  if (h.bitDepth <= 4) return 4;
  return 8;
}

int32_t Dpi(uint32_t ppm) {
  return static_cast<int32_t>((static_cast<uint64_t>(ppm) * 254 + 5000) / 10000);
}

// How the load turns stream pixels into bitmap pixels.
enum class Road {
  kDirect,     // 24 or 32 bits: libpng writes B,G,R(,A) straight into the rows
  kIndices,    // palette stream kept as is: indices packed into 1, 4 or 8 bits
  kGrey,       // grey stream kept: grey values are indices of a grey palette
  kQuantize,   // anything else at 8 bits or fewer: nearest fixed-palette colour
};

struct Plan {
  Road road;
  int32_t bpp;
  int greyBits;  // kGrey: bits of a grey sample after narrowing 16 to 8
};

Plan Choose(const Header& h, int32_t requested) {
  Plan p{Road::kDirect, OwnDepth(h), 0};
  if (requested == 1 || requested == 4 || requested == 8 || requested == 24 || requested == 32)
    p.bpp = requested;
  if (p.bpp > 8) return p;
  if (h.colorType == PNG_COLOR_TYPE_PALETTE) {
    if (h.paletteCount <= (1 << p.bpp)) p.road = Road::kIndices;
    else p.road = Road::kQuantize;
    return p;
  }
  if ((h.colorType & PNG_COLOR_MASK_COLOR) == 0) {
    int bits = h.bitDepth > 8 ? 8 : h.bitDepth;
    if (bits <= p.bpp) {
      p.road = Road::kGrey;
      p.greyBits = bits;
      return p;
    }
  }
  p.road = Road::kQuantize;
  return p;
}

// Stores value v (fewer than 2^bpp) as pixel x of a packed row.
inline void PutPacked(uint8_t* row, uint32_t x, int32_t bpp, uint8_t v) {
  if (bpp == 8) {
    row[x] = v;
  } else if (bpp == 4) {
    uint8_t& b = row[x / 2];
    b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (v & 0x0F))
                : static_cast<uint8_t>((b & 0x0F) | (v << 4));
  } else {
    uint8_t& b = row[x / 8];
    uint8_t bit = static_cast<uint8_t>(0x80u >> (x & 7));
    b = v ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
  }
}

// Nearest entry of `count` palette entries by squared RGB distance.
struct Nearest {
  const tagRGBQUAD* pal;
  int count;
  uint32_t lastKey = 0xFFFFFFFFu;
  uint8_t lastIndex = 0;
  uint8_t Find(uint8_t r, uint8_t g, uint8_t b) {
    uint32_t key = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
    if (key == lastKey) return lastIndex;
    int best = 0;
    int bestD = 1 << 30;
    for (int i = 0; i < count; ++i) {
      int dr = pal[i].rgbRed - r, dg = pal[i].rgbGreen - g, db = pal[i].rgbBlue - b;
      int d = dr * dr + dg * dg + db * db;
      if (d < bestD) {
        bestD = d;
        best = i;
        if (d == 0) break;
      }
    }
    lastKey = key;
    lastIndex = static_cast<uint8_t>(best);
    return lastIndex;
  }
};

// Everything the decoding frame needs, plain data only.
struct DecodeJob {
  const uint8_t* data;
  uint64_t size;
  Plan plan;
  // Target rows: `rows` with `stride` bytes each, row 0 the top row.
  uint8_t* rows;
  uint64_t stride;
  uint32_t width;
  uint32_t height;
  // Staging for the roads that convert: one row, or the whole image when the
  // stream is interlaced; `stageRow` bytes a row.
  uint8_t* stage;
  uint64_t stageRow;
  const tagRGBQUAD* palette;  // kQuantize: the fixed palette
  int paletteCount;
};

// Converts one staged row into target row y.
void ConvertRow(DecodeJob* job, const uint8_t* in, uint32_t y, Nearest* nearest) {
  uint8_t* out = job->rows + static_cast<uint64_t>(y) * job->stride;
  int32_t bpp = job->plan.bpp;
  uint32_t w = job->width;
  switch (job->plan.road) {
    case Road::kIndices:
    case Road::kGrey: {
      uint8_t limit = static_cast<uint8_t>((1u << bpp) - 1);
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t v = in[x];
        PutPacked(out, x, bpp, v > limit ? 0 : v);
      }
      break;
    }
    case Road::kQuantize:
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* px = in + uint64_t{x} * 4;
        PutPacked(out, x, bpp, nearest->Find(px[0], px[1], px[2]));
      }
      break;
    case Road::kDirect:
      break;
  }
}

// Sets up libpng's transformations for the plan; returns the bytes libpng
// will produce a row.
uint64_t Transform(png_structp png, png_infop info, const Header& h, const Plan& plan) {
  png_set_scale_16(png);
  switch (plan.road) {
    case Road::kDirect:
      png_set_expand(png);  // palette to RGB, low-bit grey to 8, tRNS to alpha
      if ((h.colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
      if (plan.bpp == 32) {
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
      } else {
        png_set_strip_alpha(png);
      }
      png_set_bgr(png);
      break;
    case Road::kIndices:
    case Road::kGrey:
      png_set_packing(png);  // one sample a byte, values unscaled
      if (h.colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
      break;
    case Road::kQuantize:
      png_set_expand(png);
      if ((h.colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
      png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
      break;
  }
  int passes = png_set_interlace_handling(png);
  (void)passes;
  png_read_update_info(png, info);
  return png_get_rowbytes(png, info);
}

// Decodes the stream into job->rows. False on a bad or cut stream, or when
// libpng's rows would not fit the target's.
bool Decode(DecodeJob* job) {
  png_structp png = NewReader();
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  MemReader reader{job->data, job->size, 0};
  Nearest nearest{job->palette, job->paletteCount};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, ReadFromMemory);
  png_read_info(png, info);
  Header h;
  FillHeader(png, info, &h);
  if (h.width != job->width || h.height != job->height) png_error(png, "header changed");
  uint64_t rowBytes = Transform(png, info, h, job->plan);
  int passes = h.interlace == PNG_INTERLACE_NONE ? 1 : 7;
  if (job->plan.road == Road::kDirect) {
    if (rowBytes > job->stride) png_error(png, "row wider than the bitmap");
    for (int pass = 0; pass < passes; ++pass)
      for (uint32_t y = 0; y < job->height; ++y)
        png_read_row(png, job->rows + uint64_t{y} * job->stride, nullptr);
  } else {
    if (rowBytes > job->stageRow) png_error(png, "row wider than the staging");
    if (passes == 1) {
      for (uint32_t y = 0; y < job->height; ++y) {
        png_read_row(png, job->stage, nullptr);
        ConvertRow(job, job->stage, y, &nearest);
      }
    } else {
      for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < job->height; ++y)
          png_read_row(png, job->stage + uint64_t{y} * job->stageRow, nullptr);
      for (uint32_t y = 0; y < job->height; ++y)
        ConvertRow(job, job->stage + uint64_t{y} * job->stageRow, y, &nearest);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Growable output of the encoder, plain data so it can live in a setjmp frame.
struct MemWriter {
  uint8_t* data;
  size_t size;
  size_t cap;
};

void WriteToMemory(png_structp png, png_bytep in, size_t len) {
  MemWriter* w = static_cast<MemWriter*>(png_get_io_ptr(png));
  if (len > w->cap - w->size) {
    size_t cap = w->cap ? w->cap : 4096;
    while (cap - w->size < len) {
      if (cap > (SIZE_MAX >> 1)) png_error(png, "too large");
      cap *= 2;
    }
    uint8_t* p = static_cast<uint8_t*>(std::realloc(w->data, cap));
    if (!p) png_error(png, "out of memory");
    w->data = p;
    w->cap = cap;
  }
  std::memcpy(w->data + w->size, in, len);
  w->size += len;
}

void FlushMemory(png_structp) {}

struct EncodeJob {
  const uint8_t* rows;
  uint32_t width;
  uint32_t height;
  uint64_t rowBytes;
  int colorType;
  int bitDepth;
  png_color palette[256];
  int paletteCount;
  png_byte trns[256];
  int trnsCount;
  bool interlace;
  uint32_t xppm;
  uint32_t yppm;
  MemWriter out;
};

bool Encode(EncodeJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &job->out, WriteToMemory, FlushMemory);
  png_set_IHDR(png, info, job->width, job->height, job->bitDepth, job->colorType,
               job->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // libpng's defaults (zlib level 6, every row filter tried on every row) make
  // encoding cost as much as all the rest of a conversion. Level 3 with the
  // Paeth filter for colour and grey rows of whole bytes gives files within a
  // few per cent of the defaults' on photographs in about a third of the time;
  // palette and packed rows keep libpng's choice of filter.
  png_set_compression_level(png, 3);
  if (job->colorType != PNG_COLOR_TYPE_PALETTE && job->bitDepth >= 8) {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  }
  if (job->paletteCount > 0) png_set_PLTE(png, info, job->palette, job->paletteCount);
  if (job->trnsCount > 0) png_set_tRNS(png, info, job->trns, job->trnsCount, nullptr);
  if (job->xppm > 0) png_set_pHYs(png, info, job->xppm, job->yppm, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < job->height; ++y)
      png_write_row(png, const_cast<png_bytep>(job->rows + uint64_t{y} * job->rowBytes));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

uint32_t Ppm(int32_t dpi) {
  if (dpi <= 0) return 0;
  return static_cast<uint32_t>((static_cast<uint64_t>(dpi) * 10000 + 127) / 254);
}

}  // namespace

namespace dibkit {

bool EncodePng(const uint8_t* rows, int32_t width, int32_t height, int colorType, int bitDepth,
               const uint8_t* paletteRgb, int paletteCount, const uint8_t* trnsAlpha,
               int trnsCount, int32_t xDpi, int32_t yDpi, std::vector<uint8_t>* out,
               bool interlace) {
  if (!out) return false;
  out->clear();
  if (!rows || width <= 0 || height <= 0) return false;
  int channels;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_PALETTE: channels = 1; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: return false;
  }
  bool depthOk = false;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      depthOk = bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
      break;
    case PNG_COLOR_TYPE_PALETTE:
      depthOk = bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
      break;
    default:
      depthOk = bitDepth == 8 || bitDepth == 16;
  }
  if (!depthOk) return false;
  if (colorType == PNG_COLOR_TYPE_PALETTE &&
      (!paletteRgb || paletteCount < 1 || paletteCount > 256 || paletteCount > (1 << bitDepth)))
    return false;
  if (trnsCount < 0 || trnsCount > 256 || (trnsCount > 0 && !trnsAlpha)) return false;
  if (trnsCount > 0 && colorType != PNG_COLOR_TYPE_PALETTE) return false;
  // Rows come as the caller's buffer; their total must be addressable.
  if ((static_cast<uint64_t>(width) * channels * bitDepth + 7) / 8 * static_cast<uint64_t>(height) >
      (uint64_t{1} << 40))
    return false;
  EncodeJob* job = static_cast<EncodeJob*>(std::calloc(1, sizeof(EncodeJob)));
  if (!job) return false;
  job->rows = rows;
  job->width = static_cast<uint32_t>(width);
  job->height = static_cast<uint32_t>(height);
  job->rowBytes = (static_cast<uint64_t>(width) * channels * bitDepth + 7) / 8;
  job->colorType = colorType;
  job->bitDepth = bitDepth;
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < paletteCount; ++i)
      job->palette[i] = png_color{paletteRgb[3 * i], paletteRgb[3 * i + 1], paletteRgb[3 * i + 2]};
    job->paletteCount = paletteCount;
    if (trnsCount > paletteCount) trnsCount = paletteCount;
    if (trnsCount > 0) std::memcpy(job->trns, trnsAlpha, static_cast<size_t>(trnsCount));
    job->trnsCount = trnsCount;
  }
  job->interlace = interlace;
  job->xppm = Ppm(xDpi);
  job->yppm = Ppm(yDpi > 0 ? yDpi : xDpi);
  bool ok = Encode(job);
  if (ok) out->assign(job->out.data, job->out.data + job->out.size);
  std::free(job->out.data);
  std::free(job);
  return ok;
}

bool EncodePngRgba(const uint8_t* rgba, int32_t width, int32_t height, std::vector<uint8_t>* out) {
  return EncodePng(rgba, width, height, PNG_COLOR_TYPE_RGB_ALPHA, 8, nullptr, 0, nullptr, 0, 0, 0,
                   out);
}

bool DecodePngRgba(const uint8_t* data, size_t size, int32_t* w, int32_t* h,
                   std::vector<uint8_t>* rgba) {
  if (rgba) rgba->clear();
  if (!w || !h || !rgba) return false;
  Header hdr;
  if (!ReadHeader(data, size, &hdr)) return false;
  uint64_t pixels = uint64_t{hdr.width} * hdr.height;
  if (pixels > kMaxPngPixels || TooShortForPicture(hdr, size)) return false;
  rgba->assign(static_cast<size_t>(pixels * 4), 0);
  // 32-bit direct road writes B,G,R,A; swap back to R,G,B,A afterwards.
  DecodeJob job{};
  job.data = data;
  job.size = size;
  job.plan = Plan{Road::kDirect, 32, 0};
  job.rows = rgba->data();
  job.stride = uint64_t{hdr.width} * 4;
  job.width = hdr.width;
  job.height = hdr.height;
  if (!Decode(&job)) {
    rgba->clear();
    return false;
  }
  for (size_t i = 0; i + 3 < rgba->size(); i += 4) std::swap((*rgba)[i], (*rgba)[i + 2]);
  *w = static_cast<int32_t>(hdr.width);
  *h = static_cast<int32_t>(hdr.height);
  return true;
}

}  // namespace dibkit

extern "C" {

// Information on a PNG stream of uBufferSize bytes: FMT_PNG, the size, the
// stream's own depth, VIEW_TOP_DOWN, ORDER_BGR, dots per inch from pHYs (0
// without it), "PNG", and the memory the decoded bitmap takes. ERR_FORMAT
// for a bad or cut stream; never reads past the buffer.
int32_t dibkit_InfoFromMemory(uint8_t* pBuffer, _FILEINFO* pFileInfo, uint32_t uStructSize,
                              uint64_t uBufferSize, int32_t nFlags, _FILEOPTIONS* pOptions) {
  (void)nFlags;
  (void)pOptions;
  if (k::FaultHits(dibkit::FaultKind::kInfoFromMemory)) return k::FaultStatus();
  if (!pFileInfo || uStructSize < sizeof(_FILEINFO)) return ERR_FORMAT;
  Header h;
  if (!ReadHeader(pBuffer, uBufferSize, &h)) return ERR_FORMAT;
  if (h.width > INT32_MAX || h.height > INT32_MAX) return ERR_FORMAT;
  int32_t bpp = OwnDepth(h);
  uint64_t stride = (uint64_t{h.width} * static_cast<uint64_t>(bpp) + 31) / 32 * 4;
  pFileInfo->Format = FMT_PNG;
  pFileInfo->Width = static_cast<int32_t>(h.width);
  pFileInfo->Height = static_cast<int32_t>(h.height);
  pFileInfo->BitsPerPixel = bpp;
  pFileInfo->SizeMem = stride * h.height;
  static constexpr char16_t kName[] = u"PNG";
  std::memset(pFileInfo->Compression, 0, sizeof pFileInfo->Compression);
  std::memcpy(pFileInfo->Compression, kName, sizeof kName);
  pFileInfo->ViewPerspective = VIEW_TOP_DOWN;
  pFileInfo->Order = ORDER_BGR;
  pFileInfo->XResolution = h.phys ? Dpi(h.xppm) : 0;
  pFileInfo->YResolution = h.phys ? Dpi(h.yppm) : 0;
  return SUCCESS;
}

// Decodes a PNG stream into the caller's record, which it sets up itself:
// the requested depth when it is 1, 4, 8, 24 or 32, else the stream's own
// (the depth the information callback reports). Palette streams whose
// palette fits keep it, grey streams get a grey palette; 24 bits are B,G,R
// and 32 bits B,G,R,A (255 where the stream has no alpha). Content that does
// not fit a requested depth of 8 bits or fewer is mapped to the nearest
// colour of the host's fixed palette of that depth (alpha dropped). Rows are
// top-down, Order ORDER_BGR. ERR_FORMAT for a bad or cut stream (or one too
// short to hold the picture it claims), ERR_MEMORY for more than 2^28 pixels
// or memory short; on failure the record holds nothing.
int32_t dibkit_LoadFromMemory(uint8_t* pBuffer, _BITMAPHANDLE* pBitmap, uint32_t uStructSize,
                              int32_t nBitsPerPixel, int32_t nOrder, uint64_t uBufferSize,
                              _FILEOPTIONS* pOptions, _FILEINFO* pFileInfo) {
  (void)nOrder;
  (void)pOptions;
  (void)pFileInfo;
  if (k::FaultHits(dibkit::FaultKind::kLoadFromMemory)) return k::FaultStatus();
  if (!pBitmap || uStructSize != sizeof(_BITMAPHANDLE)) return ERR_FORMAT;
  Header h;
  if (!ReadHeader(pBuffer, uBufferSize, &h)) return ERR_FORMAT;
  if (h.width > INT32_MAX || h.height > INT32_MAX) return ERR_FORMAT;
  uint64_t pixels = uint64_t{h.width} * h.height;
  if (pixels > kMaxPngPixels) return ERR_MEMORY;
  if (TooShortForPicture(h, uBufferSize)) return ERR_FORMAT;
  Plan plan = Choose(h, nBitsPerPixel);
  uint64_t stride = (uint64_t{h.width} * static_cast<uint64_t>(plan.bpp) + 31) / 32 * 4;
  if (stride * h.height > static_cast<uint64_t>(INT32_MAX)) return ERR_MEMORY;

  int32_t st = k::InitRecord(pBitmap, static_cast<int32_t>(h.width),
                             static_cast<int32_t>(h.height), plan.bpp);
  if (st != SUCCESS) return st;
  st = k::AllocatePixels(pBitmap);
  if (st != SUCCESS) {
    k::ReleaseStorage(pBitmap);
    return st;
  }
  tagRGBQUAD pal[256];
  std::memset(pal, 0, sizeof pal);
  int colors = 0;
  switch (plan.road) {
    case Road::kIndices:
      for (int i = 0; i < h.paletteCount; ++i)
        pal[i] = tagRGBQUAD{h.palette[i].blue, h.palette[i].green, h.palette[i].red, 0};
      colors = h.paletteCount;
      break;
    case Road::kGrey: {
      int levels = 1 << plan.greyBits;
      for (int i = 0; i < levels; ++i) {
        uint8_t v = static_cast<uint8_t>(i * 255 / (levels - 1));
        pal[i] = tagRGBQUAD{v, v, v, 0};
      }
      colors = levels;
      break;
    }
    case Road::kQuantize:
      k::FixedPalette(pal, plan.bpp);
      colors = 1 << plan.bpp;
      break;
    case Road::kDirect:
      break;
  }
  if (colors > 0) {
    st = k::SetPalette(pBitmap, pal, colors);
    if (st != SUCCESS) {
      k::ReleaseStorage(pBitmap);
      return st;
    }
  }
  pBitmap->ColorsUsed = colors;
  // Alpha of the stream's own, transparent pixels included, is alpha even
  // where it is 0 everywhere.
  k::MarkAlpha(pBitmap, plan.bpp == 32 && HasAlpha(h));
  pBitmap->ViewPerspective = VIEW_TOP_DOWN;
  pBitmap->Order = ORDER_BGR;
  pBitmap->XResolution = h.phys ? Dpi(h.xppm) : 0;
  pBitmap->YResolution = h.phys ? Dpi(h.yppm) : 0;

  // Staging: a row of one byte a sample (indices, grey) or four (RGBA), the
  // whole image for an interlaced stream.
  uint8_t* stage = nullptr;
  uint64_t stageRow = 0;
  if (plan.road != Road::kDirect && h.width > 0 && h.height > 0) {
    stageRow = uint64_t{h.width} * (plan.road == Road::kQuantize ? 4 : 1);
    uint64_t rows = h.interlace == PNG_INTERLACE_NONE ? 1 : h.height;
    stage = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(stageRow * rows)));
    if (!stage) {
      k::ReleaseStorage(pBitmap);
      return ERR_MEMORY;
    }
  }
  DecodeJob job{};
  job.data = pBuffer;
  job.size = uBufferSize;
  job.plan = plan;
  job.rows = pBitmap->pPixels;
  job.stride = static_cast<uint64_t>(pBitmap->BytesPerLine);
  job.width = h.width;
  job.height = h.height;
  job.stage = stage;
  job.stageRow = stageRow;
  job.palette = pal;
  job.paletteCount = colors;
  bool ok = h.width == 0 || h.height == 0 || Decode(&job);
  std::free(stage);
  if (!ok) {
    k::ReleaseStorage(pBitmap);
    return ERR_FORMAT;
  }
  return SUCCESS;
}

}  // extern "C"
