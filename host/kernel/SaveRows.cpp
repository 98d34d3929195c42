// The host's save conversion: the pfnStartRows, pfnGetRow and pfnStopRows a
// toolkit places in a save record, and the same conversion for the host's own
// PNG encoder.
//
// A conversion is one block that holds the row bitmap (its first member, so
// the pointer handed out is the block's), the palette record, and owners of
// the row buffer and the lookup tables. Live conversions sit in a registry,
// so a row or stop call with a pointer the host never handed out is refused
// rather than trusted. Every block is noted in the ledger as storage of the
// row bitmap: a save that never calls pfnStopRows shows up as a leak.
//
// What the rows become is decided once, at the start: a plain copy where the
// layouts agree (the common case, and the one that must cost no more than the
// bytes), an index map for palette to palette, and otherwise a decode to
// blue, green, red, alpha and an encode to the target layout. Palettes for
// targets of 8 bits or fewer follow one rule: the source's own palette when
// the colours the pixels use fit, else exactly the colours of the picture
// when there are few enough of them, else a palette made for the picture by
// median cut and refined by two rounds of k-means, with nearest-colour
// mapping behind a cache.
//
// Alpha at 32 bits follows the host's alpha rule (Pixels.h): the source's
// own where the RGBA export takes it, else 0 outside the source's region and
// 255 inside. The conversion for icon and cursor images (dibkit_StartIconRows)
// also delivers black wherever the AND mask will make a pixel transparent
// (outside the region; at 32 bits, alpha 0), so that a screen drawn with the
// mask and then the colour rows stays as it was there: every bit 0 above 8
// bits, and at 8 bits or fewer the palette's first black entry, or black
// added to the palette (appended where there is room, else the palette is
// made again for the opaque pixels with one entry left for black).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "Copy.h"
#include "Kernel.h"
#include "Pixels.h"
#include "dibkit/dibkit.h"

namespace dibkit::kernel {

namespace {

constexpr uint32_t kPaletteHead = 8;
constexpr uint32_t kPaletteRecordBytes = kPaletteHead + 256 * sizeof(tagRGBQUAD);
constexpr uint32_t kRecordMagic = 0x53524B44;  // "DKRS", the head's first word

bool SourceDepth(int32_t bpp) {
  switch (bpp) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
  }
}

bool TargetDepth(int32_t bpp) {
  switch (bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
  }
}

uint64_t UsedBytes(int32_t width, int32_t bpp) {
  return (static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp) + 7) / 8;
}

// Into a row that was zeroed first.
inline void PackIndex(uint8_t* row, uint32_t x, int32_t bpp, uint32_t v) {
  switch (bpp) {
    case 8: row[x] = static_cast<uint8_t>(v); break;
    case 4: row[x >> 1] |= static_cast<uint8_t>((v & 0x0F) << ((x & 1) ? 0 : 4)); break;
    default: row[x >> 3] |= static_cast<uint8_t>((v & 1) << (7 - (x & 7))); break;
  }
}

inline uint32_t Key(uint8_t r, uint8_t g, uint8_t b) {
  return (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
}

// A colour with its weight, for palette making: sums over the pixels it
// stands for, so that means stay exact.
struct Weighted {
  uint64_t n;
  uint64_t sum[3];  // red, green, blue
  double Mean(int c) const { return static_cast<double>(sum[c]) / static_cast<double>(n); }
};

struct Box {
  uint32_t begin;
  uint32_t end;
  double error;  // total squared error around the box's mean
  int axis;      // channel of largest spread
};

Box MakeBox(const Weighted* items, uint32_t begin, uint32_t end) {
  Box box{begin, end, 0.0, 0};
  double n = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
  for (uint32_t i = begin; i < end; ++i) {
    const double w = static_cast<double>(items[i].n);
    n += w;
    for (int c = 0; c < 3; ++c) {
      const double m = items[i].Mean(c);
      s[c] += w * m;
      q[c] += w * m * m;
    }
  }
  double best = -1;
  for (int c = 0; c < 3; ++c) {
    const double e = n > 0 ? q[c] - s[c] * s[c] / n : 0;
    box.error += e;
    if (e > best) {
      best = e;
      box.axis = c;
    }
  }
  return box;
}

tagRGBQUAD MeanColour(const uint64_t n, const double* s) {
  auto ch = [&](int c) {
    const double v = std::floor(s[c] / static_cast<double>(n) + 0.5);
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  };
  return tagRGBQUAD{ch(2), ch(1), ch(0), 0};
}

inline int32_t Distance(const tagRGBQUAD& p, int r, int g, int b) {
  const int dr = p.rgbRed - r, dg = p.rgbGreen - g, db = p.rgbBlue - b;
  return dr * dr + dg * dg + db * db;
}

int BruteNearest(const tagRGBQUAD* pal, int count, int r, int g, int b) {
  int best = 0;
  int32_t bestD = INT32_MAX;
  for (int i = 0; i < count; ++i) {
    const int32_t d = Distance(pal[i], r, g, b);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// Median cut over `count` weighted colours (reordered in place) into at most
// `want` palette entries, then two rounds of k-means over the same colours.
// Returns the number of entries made. `scratch` holds `count` ints.
int MakePalette(Weighted* items, uint32_t count, int want, tagRGBQUAD* out, int* scratch) {
  Box boxes[256];
  int nBoxes = 0;
  if (count == 0) return 0;
  boxes[nBoxes++] = MakeBox(items, 0, count);
  while (nBoxes < want) {
    int pick = -1;
    for (int i = 0; i < nBoxes; ++i) {
      if (boxes[i].end - boxes[i].begin < 2) continue;
      if (pick < 0 || boxes[i].error > boxes[pick].error) pick = i;
    }
    if (pick < 0) break;
    const Box box = boxes[pick];
    const int axis = box.axis;
    // Stable: colours with equal means keep their order, so the split and so
    // the palette are the same whichever standard library sorts them.
    std::stable_sort(items + box.begin, items + box.end,
                     [axis](const Weighted& a, const Weighted& b) {
                       return a.Mean(axis) < b.Mean(axis);
                     });
    uint64_t total = 0;
    for (uint32_t i = box.begin; i < box.end; ++i) total += items[i].n;
    uint64_t run = 0;
    uint32_t split = box.begin + 1;
    for (uint32_t i = box.begin; i + 1 < box.end; ++i) {
      run += items[i].n;
      split = i + 1;
      if (run * 2 >= total) break;
    }
    boxes[pick] = MakeBox(items, box.begin, split);
    boxes[nBoxes++] = MakeBox(items, split, box.end);
  }
  for (int i = 0; i < nBoxes; ++i) {
    uint64_t n = 0;
    double s[3] = {0, 0, 0};
    for (uint32_t k = boxes[i].begin; k < boxes[i].end; ++k) {
      n += items[k].n;
      for (int c = 0; c < 3; ++c) s[c] += static_cast<double>(items[k].sum[c]);
    }
    out[i] = MeanColour(n, s);
  }
  // k-means: every colour goes to its nearest entry, every entry moves to the
  // mean of its colours (an entry left without colours stays).
  for (int round = 0; round < 2; ++round) {
    for (uint32_t k = 0; k < count; ++k) {
      scratch[k] = BruteNearest(out, nBoxes, static_cast<int>(items[k].Mean(0) + 0.5),
                                static_cast<int>(items[k].Mean(1) + 0.5),
                                static_cast<int>(items[k].Mean(2) + 0.5));
    }
    uint64_t n[256] = {};
    double s[256][3] = {};
    for (uint32_t k = 0; k < count; ++k) {
      n[scratch[k]] += items[k].n;
      for (int c = 0; c < 3; ++c) s[scratch[k]][c] += static_cast<double>(items[k].sum[c]);
    }
    for (int i = 0; i < nBoxes; ++i)
      if (n[i] > 0) out[i] = MeanColour(n[i], s[i]);
  }
  return nBoxes;
}

// Nearest palette entry by squared distance, exact, searched outward from
// the entry closest in green and cut off once green alone is farther than
// the best so far. A direct-mapped cache in front of it serves repeated
// colours.
struct Nearest {
  struct Sorted {
    uint8_t r, g, b, index;
  };
  struct Slot {
    uint32_t key;  // colour | 1 << 24 when filled
    uint32_t index;
  };
  static constexpr uint32_t kCacheSlots = 1u << 16;
  Sorted sorted[256];
  int count = 0;
  Slot* cache = nullptr;  // kCacheSlots, owned by the conversion

  void Build(const tagRGBQUAD* pal, int n) {
    count = n;
    for (int i = 0; i < n; ++i)
      sorted[i] = Sorted{pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue, static_cast<uint8_t>(i)};
    std::sort(sorted, sorted + n, [](const Sorted& a, const Sorted& b) { return a.g < b.g; });
  }

  uint32_t Search(int r, int g, int b) const {
    int lo = 0, hi = count;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (sorted[mid].g < g) lo = mid + 1;
      else hi = mid;
    }
    int32_t bestD = INT32_MAX;
    uint32_t best = 0;
    int up = lo, down = lo - 1;
    while (up < count || down >= 0) {
      if (up < count) {
        const Sorted& e = sorted[up];
        const int dg = e.g - g;
        if (dg * dg > bestD) {
          up = count;
        } else {
          const int dr = e.r - r, db = e.b - b;
          const int32_t d = dr * dr + dg * dg + db * db;
          if (d < bestD || (d == bestD && e.index < best)) {
            bestD = d;
            best = e.index;
          }
          ++up;
        }
      }
      if (down >= 0) {
        const Sorted& e = sorted[down];
        const int dg = e.g - g;
        if (dg * dg > bestD) {
          down = -1;
        } else {
          const int dr = e.r - r, db = e.b - b;
          const int32_t d = dr * dr + dg * dg + db * db;
          if (d < bestD || (d == bestD && e.index < best)) {
            bestD = d;
            best = e.index;
          }
          --down;
        }
      }
    }
    return best;
  }

  uint32_t Find(uint8_t r, uint8_t g, uint8_t b) {
    const uint32_t key = Key(r, g, b) | (1u << 24);
    Slot& s = cache[(key * 2654435761u) >> 16];
    if (s.key == key) return s.index;
    s.key = key;
    s.index = Search(r, g, b);
    return s.index;
  }
};

// The exact colours of a picture with few of them, and their indexes.
struct ExactSet {
  static constexpr uint32_t kSlots = 1024;  // a quarter full at 256 colours
  uint32_t key[kSlots];                     // colour | 1 << 24 when filled
  uint16_t index[kSlots];
  int count = 0;
  int limit = 0;
  bool overflow = false;

  // Adds the colour when it is new; false once more than `limit` are seen.
  bool Add(uint32_t colour, tagRGBQUAD* palette) {
    const uint32_t k = colour | (1u << 24);
    uint32_t at = (k * 2654435761u) >> 22;
    while (key[at] != 0) {
      if (key[at] == k) return true;
      at = (at + 1) & (kSlots - 1);
    }
    if (count >= limit) {
      overflow = true;
      return false;
    }
    key[at] = k;
    index[at] = static_cast<uint16_t>(count);
    palette[count] = tagRGBQUAD{static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                                static_cast<uint8_t>(colour >> 16), 0};
    ++count;
    return true;
  }
  // -1 for a colour not in the set.
  int Find(uint32_t colour) const {
    const uint32_t k = colour | (1u << 24);
    uint32_t at = (k * 2654435761u) >> 22;
    while (key[at] != 0) {
      if (key[at] == k) return index[at];
      at = (at + 1) & (kSlots - 1);
    }
    return -1;
  }
};

enum class Road {
  kCopy,      // same layout: the source row as it is
  kIndexMap,  // palette to palette through indexMap
  kEncode,    // decode to B,G,R,A, then encode (direct targets)
  kExact,     // decode, then the exact colour's index
  kNearest,   // decode, then the nearest entry of a made palette
};

}  // namespace

struct RowConversion {
  _BITMAPHANDLE rowBitmap;  // first: *ppRowBitmap is the block's address
  uint8_t paletteRecord[kPaletteRecordBytes];
  // The source as it was at the start; rows are refused once it changed.
  const _BITMAPHANDLE* source;
  int32_t width;
  int32_t height;
  int32_t srcBpp;
  int32_t srcStride;
  const uint8_t* srcPixels;
  uint64_t srcPixelBytes;
  bool src565;
  bool srcRgb;  // 24 or 32 bits with red first
  int32_t dstBpp;
  bool dst565;
  Road road;
  int colours;  // meaningful palette entries (targets of 8 bits or fewer)
  tagRGBQUAD srcPalette[256];
  uint8_t indexMap[256];
  uint8_t* rowBuffer;
  uint64_t rowBufferBytes;
  int64_t lastRow;  // the row asked for last, for the copy's prefetch
  uint8_t* bgra;  // one decoded row, width × 4
  ExactSet* exact;
  Nearest nearest;  // its cache is a block of its own
  PixelLayout layout;  // the source's pixels, for decoding
  // Alpha and transparency.
  bool icon;         // an icon or cursor image: black under the AND mask
  bool alphaTaken;   // the source's fourth bytes are its alpha
  bool region;       // the source has a region the host holds
  bool fixAlpha;     // 32-bit rows whose alpha the rule sets after the colours
  uint8_t* inside;   // one row of the region, width bytes (region only)
  uint32_t black;    // icon rows at 8 bits or fewer: the index of black
};

namespace {

// Tracked blocks of a conversion: storage of its row bitmap in the ledger.
void* TakeBlock(RowConversion* owner, uint64_t bytes) {
  if (bytes > (uint64_t{1} << 40) || !FitsMemory(bytes)) return nullptr;
  void* p = std::calloc(bytes == 0 ? 1 : static_cast<size_t>(bytes), 1);
  if (p) NoteBitmapStorage(p, BitmapStorage::kPixels, owner ? &owner->rowBitmap : p, bytes, 0);
  return p;
}

void GiveBlock(void* p) {
  if (p && TakeBitmapStorage(p, BitmapStorage::kPixels, nullptr)) std::free(p);
}

struct Registry {
  std::mutex mu;
  std::unordered_set<const RowConversion*> live;
  // Counts every change of `live`, under `mu`: a thread that found a
  // conversion live when the count stood at n knows it still is while the
  // count stands at n.
  std::atomic<uint64_t> changes{0};
};

Registry& Live() {
  static Registry* r = new Registry;  // kernel calls may run at exit
  return *r;
}

// The conversion this thread found live last, and the registry's change
// count then: a save asks for the same conversion once a row, and a repeat
// needs no lock while nothing registered or ended since.
__attribute__((tls_model("initial-exec"))) thread_local const RowConversion* t_lastLive = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_lastChanges = 0;

bool Register(const RowConversion* c) {
  Registry& r = Live();
  std::lock_guard<std::mutex> lock(r.mu);
  try {
    r.live.insert(c);
  } catch (...) {
    return false;
  }
  r.changes.fetch_add(1, std::memory_order_release);
  return true;
}

RowConversion* FindLive(const void* p) {
  Registry& r = Live();
  const RowConversion* c = static_cast<const RowConversion*>(p);
  if (c != nullptr && c == t_lastLive &&
      r.changes.load(std::memory_order_acquire) == t_lastChanges) {
    return const_cast<RowConversion*>(c);
  }
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.live.count(c)) return nullptr;
  t_lastLive = c;
  t_lastChanges = r.changes.load(std::memory_order_relaxed);
  return const_cast<RowConversion*>(c);
}

bool Unregister(const RowConversion* c) {
  Registry& r = Live();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.live.erase(c) == 0) return false;
  r.changes.fetch_add(1, std::memory_order_release);
  return true;
}

void Release(RowConversion* c) {
  if (!c) return;
  GiveBlock(c->inside);
  GiveBlock(c->rowBuffer);
  GiveBlock(c->bgra);
  GiveBlock(c->exact);
  GiveBlock(c->nearest.cache);
  GiveBlock(c);
}

const uint8_t* SourceRow(const RowConversion* c, int32_t row) {
  return c->srcPixels + static_cast<uint64_t>(row) * static_cast<uint64_t>(c->srcStride);
}

// Source storage row to B,G,R,A (Pixels.h): alpha 255 except the fourth
// byte of 32-bit pixels.
void Decode(const RowConversion* c, const uint8_t* src, uint8_t* out) {
  DecodeBgra(c->layout, src, out);
}

// B,G,R,A to a direct target row (16, 24 or 32 bits).
void EncodeDirect(const RowConversion* c, const uint8_t* in, uint8_t* out) {
  const uint32_t w = static_cast<uint32_t>(c->width);
  if (w == 0) return;  // no columns: the rows may have no memory
  switch (c->dstBpp) {
    case 16:
      for (uint32_t x = 0; x < w; ++x, in += 4, out += 2) {
        const uint32_t b = Reduce5(in[0]);
        const uint32_t r = Reduce5(in[2]);
        const uint32_t p = c->dst565 ? (r << 11) | (Reduce6(in[1]) << 5) | b
                                     : (r << 10) | (Reduce5(in[1]) << 5) | b;
        out[0] = static_cast<uint8_t>(p);
        out[1] = static_cast<uint8_t>(p >> 8);
      }
      return;
    case 24:
      for (uint32_t x = 0; x < w; ++x, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
      return;
    default:
      std::memcpy(out, in, static_cast<size_t>(w) * 4);
      return;
  }
}

// Into a row whose pixel x may hold another index already.
inline void SetIndex(uint8_t* row, uint32_t x, int32_t bpp, uint32_t v) {
  switch (bpp) {
    case 8: row[x] = static_cast<uint8_t>(v); break;
    case 4: {
      const uint32_t shift = (x & 1) ? 0 : 4;
      row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & ~(0x0Fu << shift)) | ((v & 0x0F) << shift));
      break;
    }
    default: {
      const uint32_t shift = 7 - (x & 7);
      row[x >> 3] = static_cast<uint8_t>((row[x >> 3] & ~(1u << shift)) | ((v & 1) << shift));
      break;
    }
  }
}

// What the alpha rule and the AND mask do to a converted row: 32-bit rows
// get alpha from the region where the source's own is not taken, and icon
// rows get black where the mask makes them transparent.
void Finish(RowConversion* c, int32_t row, uint8_t* out) {
  const uint32_t w = static_cast<uint32_t>(c->width);
  const bool hasInside = c->region && RegionRow(c->source, row, c->inside);
  if (c->fixAlpha) {
    for (uint32_t x = 0; x < w; ++x) out[4 * x + 3] = hasInside && !c->inside[x] ? 0 : 255;
  }
  if (!c->icon) return;
  switch (c->dstBpp) {
    case 32:
      // The mask comes from the alpha: transparent where it is 0.
      for (uint32_t x = 0; x < w; ++x) {
        if (out[4 * x + 3] == 0) std::memset(out + 4 * x, 0, 4);
      }
      return;
    case 24:
    case 16: {
      if (!hasInside) return;
      const uint32_t step = static_cast<uint32_t>(c->dstBpp / 8);
      for (uint32_t x = 0; x < w; ++x) {
        if (!c->inside[x]) std::memset(out + step * x, 0, step);
      }
      return;
    }
    default:
      if (!hasInside) return;
      for (uint32_t x = 0; x < w; ++x) {
        if (!c->inside[x]) SetIndex(out, x, c->dstBpp, c->black);
      }
      return;
  }
}

void ConvertColours(RowConversion* c, int32_t row, uint8_t* out);

void Convert(RowConversion* c, int32_t row, uint8_t* out) {
  ConvertColours(c, row, out);
  if (c->rowBitmap.BytesPerLine != 0 && (c->fixAlpha || c->icon)) Finish(c, row, out);
}

void ConvertColours(RowConversion* c, int32_t row, uint8_t* out) {
  const uint64_t stride = static_cast<uint64_t>(c->rowBitmap.BytesPerLine);
  // A picture 0 pixels wide has rows of no bytes and may have no pixel
  // memory at all: there is nothing to copy from or to.
  if (stride == 0) return;
  const uint8_t* src = SourceRow(c, row);
  if (c->road == Road::kCopy) {
    // The bitmap is read from memory row by row, and the processor's own
    // prefetch stops at the end of each page: ask for the row the next call
    // will want (the one beyond this in the direction the rows go) while this
    // one is copied.
    const int64_t next = 2 * static_cast<int64_t>(row) - c->lastRow;
    c->lastRow = row;
    if (next >= 0 && next < c->height) {
      const uint8_t* ahead = SourceRow(c, static_cast<int32_t>(next));
      for (uint64_t at = 0; at < stride; at += 64) __builtin_prefetch(ahead + at);
    }
    CopyBytes(out, src, static_cast<size_t>(stride));
    return;
  }
  std::memset(out, 0, static_cast<size_t>(stride));
  const uint32_t w = static_cast<uint32_t>(c->width);
  if (c->road == Road::kIndexMap) {
    for (uint32_t x = 0; x < w; ++x)
      PackIndex(out, x, c->dstBpp, c->indexMap[UnpackIndex(src, x, c->srcBpp)]);
    return;
  }
  Decode(c, src, c->bgra);
  const uint8_t* px = c->bgra;
  switch (c->road) {
    case Road::kEncode:
      EncodeDirect(c, px, out);
      return;
    case Road::kExact:
      for (uint32_t x = 0; x < w; ++x, px += 4) {
        const int i = c->exact->Find(Key(px[2], px[1], px[0]));
        PackIndex(out, x, c->dstBpp,
                  i >= 0 ? static_cast<uint32_t>(i) : c->nearest.Find(px[2], px[1], px[0]));
      }
      return;
    default: {
      uint32_t lastKey = 0xFFFFFFFFu, lastIndex = 0;
      for (uint32_t x = 0; x < w; ++x, px += 4) {
        const uint32_t key = Key(px[2], px[1], px[0]);
        if (key != lastKey) {
          lastKey = key;
          lastIndex = c->nearest.Find(px[2], px[1], px[0]);
        }
        PackIndex(out, x, c->dstBpp, lastIndex);
      }
      return;
    }
  }
}

tagRGBQUAD* RecordPalette(RowConversion* c) {
  return reinterpret_cast<tagRGBQUAD*>(c->paletteRecord + kPaletteHead);
}

// Palette targets from a paletted source: keep the indexes where they fit,
// else the used colours, else a palette made from them.
int32_t PlanFromPalette(RowConversion* c) {
  tagRGBQUAD* pal = RecordPalette(c);
  const int srcEntries = 1 << c->srcBpp;
  const int dstEntries = 1 << c->dstBpp;
  for (int i = 0; i < 256; ++i) c->indexMap[i] = static_cast<uint8_t>(i & (dstEntries - 1));
  int highest = srcEntries - 1;
  uint64_t counts[256] = {};
  if (c->srcBpp > c->dstBpp) {
    highest = -1;
    for (int32_t r = 0; r < c->height; ++r) {
      const uint8_t* row = SourceRow(c, r);
      for (uint32_t x = 0; x < static_cast<uint32_t>(c->width); ++x)
        ++counts[UnpackIndex(row, x, c->srcBpp)];
    }
    for (int i = 0; i < srcEntries; ++i)
      if (counts[i]) highest = i;
  }
  if (highest < dstEntries) {
    const int keep = std::min(srcEntries, dstEntries);
    std::memcpy(pal, c->srcPalette, static_cast<size_t>(keep) * sizeof(tagRGBQUAD));
    c->colours = keep;
    c->road = c->srcBpp == c->dstBpp ? Road::kCopy : Road::kIndexMap;
    return SUCCESS;
  }
  c->road = Road::kIndexMap;
  // The distinct colours the pixels use, in index order.
  int distinct = 0;
  bool fits = true;
  for (int i = 0; i < srcEntries && fits; ++i) {
    if (!counts[i]) continue;
    const tagRGBQUAD& e = c->srcPalette[i];
    int at = 0;
    while (at < distinct && !(pal[at].rgbRed == e.rgbRed && pal[at].rgbGreen == e.rgbGreen &&
                              pal[at].rgbBlue == e.rgbBlue))
      ++at;
    if (at == distinct) {
      if (distinct == dstEntries) {
        fits = false;
        break;
      }
      pal[distinct++] = tagRGBQUAD{e.rgbBlue, e.rgbGreen, e.rgbRed, 0};
    }
    c->indexMap[i] = static_cast<uint8_t>(at);
  }
  if (fits) {
    c->colours = distinct;
    return SUCCESS;
  }
  Weighted items[256];
  int scratch[256];
  uint32_t n = 0;
  for (int i = 0; i < srcEntries; ++i) {
    if (!counts[i]) continue;
    const tagRGBQUAD& e = c->srcPalette[i];
    items[n++] = Weighted{counts[i],
                          {counts[i] * e.rgbRed, counts[i] * e.rgbGreen, counts[i] * e.rgbBlue}};
  }
  std::memset(pal, 0, 256 * sizeof(tagRGBQUAD));
  c->colours = MakePalette(items, n, dstEntries, pal, scratch);
  for (int i = 0; i < 256; ++i) {
    const tagRGBQUAD& e = c->srcPalette[i];
    c->indexMap[i] =
        static_cast<uint8_t>(BruteNearest(pal, c->colours, e.rgbRed, e.rgbGreen, e.rgbBlue));
  }
  return SUCCESS;
}

// Palette targets from a 16, 24 or 32-bit source: one pass over the picture
// gathers its distinct colours (up to the target's count) and a histogram of
// 5-5-5 cells for the case of more.
//
// `dstEntries` is the palette's size; `opaqueOnly` leaves out the pixels
// outside the source's region (an icon image's transparent pixels, which
// are delivered black whatever their colour). A second plan reuses the
// blocks of a first.
int32_t PlanFromDirect(RowConversion* c, int dstEntries, bool opaqueOnly) {
  tagRGBQUAD* pal = RecordPalette(c);
  if (!c->exact) c->exact = static_cast<ExactSet*>(TakeBlock(c, sizeof(ExactSet)));
  else std::memset(static_cast<void*>(c->exact), 0, sizeof(ExactSet));
  if (!c->nearest.cache) {
    c->nearest.cache = static_cast<Nearest::Slot*>(
        TakeBlock(c, uint64_t{Nearest::kCacheSlots} * sizeof(Nearest::Slot)));
  } else {
    std::memset(c->nearest.cache, 0, uint64_t{Nearest::kCacheSlots} * sizeof(Nearest::Slot));
  }
  Weighted* cells = static_cast<Weighted*>(std::calloc(32768, sizeof(Weighted)));
  int* scratch = static_cast<int*>(std::calloc(32768, sizeof(int)));
  if (!c->exact || !c->nearest.cache || !cells || !scratch) {
    std::free(cells);
    std::free(scratch);
    return ERR_MEMORY;
  }
  c->exact->limit = dstEntries;
  std::memset(pal, 0, 256 * sizeof(tagRGBQUAD));
  uint32_t last = 0xFFFFFFFFu;
  for (int32_t r = 0; r < c->height; ++r) {
    Decode(c, SourceRow(c, r), c->bgra);
    const bool skip = opaqueOnly && c->inside && RegionRow(c->source, r, c->inside);
    const uint8_t* px = c->bgra;
    for (int32_t x = 0; x < c->width; ++x, px += 4) {
      if (skip && !c->inside[x]) continue;
      const uint32_t key = Key(px[2], px[1], px[0]);
      if (key != last && !c->exact->overflow) c->exact->Add(key, pal);
      last = key;
      Weighted& cell = cells[((px[2] >> 3) << 10) | ((px[1] >> 3) << 5) | (px[0] >> 3)];
      ++cell.n;
      cell.sum[0] += px[2];
      cell.sum[1] += px[1];
      cell.sum[2] += px[0];
    }
  }
  if (!c->exact->overflow) {
    c->road = Road::kExact;
    c->colours = c->exact->count;
  } else {
    c->road = Road::kNearest;
    uint32_t n = 0;
    for (uint32_t i = 0; i < 32768; ++i)
      if (cells[i].n) cells[n++] = cells[i];
    std::memset(pal, 0, 256 * sizeof(tagRGBQUAD));
    c->colours = MakePalette(cells, n, dstEntries, pal, scratch);
  }
  std::free(cells);
  std::free(scratch);
  // Colours missing from the exact set (the source changed) still find a home.
  c->nearest.Build(pal, c->colours > 0 ? c->colours : 1);
  return SUCCESS;
}

// Icon rows of 8 bits or fewer: the index that the pixels outside the
// region get, black. The palette's first black entry; else black appended
// where the palette has room; else a palette made again for the opaque
// pixels alone with one entry fewer, and black behind it.
int32_t PlanBlack(RowConversion* c) {
  tagRGBQUAD* pal = RecordPalette(c);
  const int entries = 1 << c->dstBpp;
  for (int i = 0; i < c->colours; ++i) {
    if (pal[i].rgbRed == 0 && pal[i].rgbGreen == 0 && pal[i].rgbBlue == 0) {
      c->black = static_cast<uint32_t>(i);
      return SUCCESS;
    }
  }
  if (c->colours >= entries) {
    if (!c->bgra) {
      c->bgra = static_cast<uint8_t*>(TakeBlock(c, static_cast<uint64_t>(c->width) * 4));
      if (!c->bgra) return ERR_MEMORY;
    }
    const int32_t st = PlanFromDirect(c, entries - 1, true);
    if (st != SUCCESS) return st;
  }
  pal[c->colours] = tagRGBQUAD{0, 0, 0, 0};
  c->black = static_cast<uint32_t>(c->colours);
  ++c->colours;
  if (c->road == Road::kExact || c->road == Road::kNearest) c->nearest.Build(pal, c->colours);
  return SUCCESS;
}

}  // namespace

int32_t StartConversion(const _BITMAPHANDLE* src, int32_t bpp, uint32_t flags, bool icon,
                        RowConversion** out) {
  *out = nullptr;
  if (!src) return ERR_FORMAT;
  if (!TargetDepth(bpp) || !SourceDepth(src->BitsPerPixel)) return ERR_BPP;
  if (src->Width < 0 || src->Height < 0 || src->BytesPerLine < 0) return ERR_FORMAT;
  const uint64_t used = UsedBytes(src->Width, src->BitsPerPixel);
  const bool empty = src->Width == 0 || src->Height == 0;
  if (!empty) {
    if (static_cast<uint64_t>(src->BytesPerLine) < used) return ERR_FORMAT;
    if (!src->pPixels) return FAILURE;
    if (src->uPixelBytes / static_cast<uint64_t>(src->Height) <
        static_cast<uint64_t>(src->BytesPerLine))
      return ERR_FORMAT;
  }
  RowConversion* c = static_cast<RowConversion*>(TakeBlock(nullptr, sizeof(RowConversion)));
  if (!c) return ERR_MEMORY;
  int32_t st = InitRecord(&c->rowBitmap, src->Width, src->Height, bpp);
  if (st != SUCCESS) {
    GiveBlock(c);
    return st == ERR_FORMAT ? ERR_MEMORY : st;  // a row too long to describe
  }
  // Blocks taken later name the row bitmap as their owner; so does this one.
  TakeBitmapStorage(c, BitmapStorage::kPixels, nullptr);
  NoteBitmapStorage(c, BitmapStorage::kPixels, &c->rowBitmap, sizeof(RowConversion), 0);

  c->source = src;
  c->width = src->Width;
  c->height = src->Height;
  c->srcBpp = src->BitsPerPixel;
  c->srcStride = src->BytesPerLine;
  c->srcPixels = src->pPixels;
  c->srcPixelBytes = src->uPixelBytes;
  c->src565 = src->BitsPerPixel == 16 && src->Order == ORDER_RGB565;
  c->srcRgb = src->BitsPerPixel >= 24 && src->Order == ORDER_RGB;
  c->dstBpp = bpp;
  c->dst565 = bpp == 16 && (flags & SAVE_565) != 0;
  c->lastRow = INT64_MIN / 4;  // no direction yet
  if (src->BitsPerPixel <= 8 && src->Palette)
    std::memcpy(c->srcPalette, src->Palette, sizeof c->srcPalette);
  c->layout = LayoutOf(src);
  c->layout.palette = c->srcPalette;
  c->icon = icon;
  c->alphaTaken = AlphaTaken(src);
  c->region = src->pRegion != nullptr;
  // A 32-bit source whose fourth bytes are no alpha and that has no region
  // keeps them as they are in a plain save (a 32-bit file saved again stays
  // byte for byte); an icon image needs them opaque, its mask comes from them.
  c->fixAlpha = bpp == 32 && !c->alphaTaken && (c->region || (icon && c->srcBpp == 32));

  _BITMAPHANDLE& rb = c->rowBitmap;
  rb.XResolution = src->XResolution;
  rb.YResolution = src->YResolution;
  rb.ViewPerspective = src->ViewPerspective;
  rb.Order = c->dst565 ? ORDER_RGB565 : (bpp > 8 ? ORDER_BGR : ORDER_RGB);
  rb.ColorsUsed = bpp <= 8 ? 1 << bpp : 0;
  rb.Palette = RecordPalette(c);
  std::memcpy(c->paletteRecord, &kRecordMagic, 4);

  // The buffer also carries the mask rows of icons, 1 bit a pixel.
  const uint64_t maskStride = (static_cast<uint64_t>(src->Width) + 31) / 32 * 4;
  c->rowBufferBytes = std::max<uint64_t>(static_cast<uint64_t>(rb.BytesPerLine), maskStride);
  c->rowBuffer = static_cast<uint8_t*>(TakeBlock(c, c->rowBufferBytes));
  if (!c->rowBuffer) st = ERR_MEMORY;
  if (st == SUCCESS && c->region && (c->fixAlpha || icon)) {
    c->inside = static_cast<uint8_t*>(TakeBlock(c, static_cast<uint64_t>(src->Width)));
    if (!c->inside) st = ERR_MEMORY;
  }

  // Layouts that agree are copied; everything else is decided here.
  const bool sameDirect = bpp == c->srcBpp && bpp > 8 && !c->srcRgb && c->src565 == c->dst565;
  if (st == SUCCESS && sameDirect) {
    c->road = Road::kCopy;
  } else if (st == SUCCESS) {
    const bool needsRow = !(c->srcBpp <= 8 && bpp <= 8);
    if (needsRow) {
      c->bgra = static_cast<uint8_t*>(TakeBlock(c, static_cast<uint64_t>(src->Width) * 4));
      if (!c->bgra) st = ERR_MEMORY;
    }
    if (st == SUCCESS) {
      if (bpp > 8) c->road = Road::kEncode;
      else if (c->srcBpp <= 8) st = PlanFromPalette(c);
      else st = PlanFromDirect(c, 1 << bpp, false);
    }
  }
  if (st == SUCCESS && icon && bpp <= 8 && c->region) st = PlanBlack(c);
  uint32_t colours = static_cast<uint32_t>(c->colours);
  std::memcpy(c->paletteRecord + 4, &colours, 4);
  if (st == SUCCESS && !Register(c)) st = ERR_MEMORY;
  if (st != SUCCESS) {
    Release(c);
    return st;
  }
  *out = c;
  return SUCCESS;
}

int32_t ConvertRow(RowConversion* c, const _BITMAPHANDLE* src, int32_t row, uint8_t* out) {
  if (!c || !out) return ERR_FORMAT;
  if (src != c->source || src->Width != c->width || src->Height != c->height ||
      src->BitsPerPixel != c->srcBpp || src->BytesPerLine != c->srcStride ||
      src->pPixels != c->srcPixels || src->uPixelBytes != c->srcPixelBytes)
    return ERR_FORMAT;
  if (row < 0 || row >= c->height) return ERR_FORMAT;
  Convert(c, row, out);
  return SUCCESS;
}

void StopConversion(RowConversion* c) {
  if (c && Unregister(c)) Release(c);
}

_BITMAPHANDLE* ConversionBitmap(RowConversion* c) { return &c->rowBitmap; }
uint8_t* ConversionBuffer(RowConversion* c) { return c->rowBuffer; }
const tagRGBQUAD* ConversionPalette(RowConversion* c, int* colours) {
  *colours = c->colours;
  return RecordPalette(c);
}

}  // namespace dibkit::kernel

namespace k = dibkit::kernel;

extern "C" {

// The start of a save conversion, plain or for an icon or cursor image.
static int32_t StartRowsFor(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap,
                            int32_t nBitsPerPixel, uint32_t* puFlags, uint8_t** ppRowBuffer,
                            int32_t nLines, uint8_t** ppPaletteRecord, bool icon) {
  if (ppRowBitmap) *ppRowBitmap = nullptr;
  if (ppRowBuffer) *ppRowBuffer = nullptr;
  if (ppPaletteRecord) *ppPaletteRecord = nullptr;
  if (k::FaultHits(dibkit::FaultKind::kStartRows)) return k::FaultStatus();
  if (!ppRowBitmap || !ppRowBuffer || !ppPaletteRecord || !puFlags || nLines != 1)
    return ERR_FORMAT;
  k::RowConversion* c = nullptr;
  const int32_t st = k::StartConversion(pBitmap, nBitsPerPixel, *puFlags, icon, &c);
  if (st != SUCCESS) return st;
  *ppRowBitmap = &c->rowBitmap;
  *ppRowBuffer = c->rowBuffer;
  *ppPaletteRecord = c->paletteRecord;
  return SUCCESS;
}

// Hands out the conversion of pBitmap's rows to nBitsPerPixel (1, 4, 8, 16,
// 24 or 32; 16 bits are 5-6-5 when *puFlags has SAVE_565, else 5-5-5). Returns
// exactly SUCCESS with the row bitmap, the row buffer (room for a row and
// for a 1-bit mask row) and the palette record (an 8-byte head of the host's,
// then 256 entries, zero beyond the palette) in place, or a status below 1
// with all three null and nothing held: ERR_FORMAT for a null argument, a
// record that cannot hold its rows, or nLines other than 1; ERR_BPP for a
// depth either side has no layout for; FAILURE for a source without pixel
// memory; ERR_MEMORY when memory is short or a row is too long to describe;
// the fault plan's status (kStartRows). *puFlags is left as it is.
int32_t dibkit_StartRows(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap,
                         int32_t nBitsPerPixel, uint32_t* puFlags, uint8_t** ppRowBuffer,
                         int32_t nLines, void* pCallbackData1, void* pCallbackData2,
                         uint8_t** ppPaletteRecord) {
  (void)pCallbackData1;
  (void)pCallbackData2;
  return StartRowsFor(pBitmap, ppRowBitmap, nBitsPerPixel, puFlags, ppRowBuffer, nLines,
                      ppPaletteRecord, false);
}

// As dibkit_StartRows, for the rows of an icon or cursor image: every pixel
// the AND mask makes transparent is delivered black (outside the region; at
// 32 bits, where the delivered alpha is 0), at 8 bits or fewer through the
// palette's first black entry or black added to the palette.
int32_t dibkit_StartIconRows(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap,
                             int32_t nBitsPerPixel, uint32_t* puFlags, uint8_t** ppRowBuffer,
                             int32_t nLines, void* pCallbackData1, void* pCallbackData2,
                             uint8_t** ppPaletteRecord) {
  (void)pCallbackData1;
  (void)pCallbackData2;
  return StartRowsFor(pBitmap, ppRowBitmap, nBitsPerPixel, puFlags, ppRowBuffer, nLines,
                      ppPaletteRecord, true);
}

// Fills the row buffer with source storage row nRow in the row bitmap's
// layout, BytesPerLine bytes. ERR_FORMAT for a row bitmap, buffer or palette
// record that is not the one handed out, a source that is not the one the
// conversion started from or has changed since, a row outside the picture,
// or nLines other than 1; the fault plan's status (kGetRow). uFlags is not
// read: the layout was fixed at the start.
int32_t dibkit_GetRow(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE* pRowBitmap, uint8_t* pRowBuffer,
                      int32_t nRow, int32_t nLines, uint32_t uFlags, void* pCallbackData1,
                      void* pCallbackData2, uint8_t* pPaletteRecord) {
  (void)uFlags;
  (void)pCallbackData1;
  (void)pCallbackData2;
  if (k::FaultHits(dibkit::FaultKind::kGetRow)) return k::FaultStatus();
  k::RowConversion* c = k::FindLive(pRowBitmap);
  if (!c || pRowBuffer != c->rowBuffer || pPaletteRecord != c->paletteRecord || nLines != 1)
    return ERR_FORMAT;
  return k::ConvertRow(c, pBitmap, nRow, pRowBuffer);
}

// Releases what dibkit_StartRows handed out and nulls the three pointers;
// harmless with null pointers (a start that failed) or with a row bitmap
// the host does not know. Returns SUCCESS.
int32_t dibkit_StopRows(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE** ppRowBitmap, uint32_t* puFlags,
                        uint8_t** ppRowBuffer, uint8_t** ppPaletteRecord) {
  (void)pBitmap;
  (void)puFlags;
  if (ppRowBitmap) {
    k::StopConversion(k::FindLive(*ppRowBitmap));
    *ppRowBitmap = nullptr;
  }
  if (ppRowBuffer) *ppRowBuffer = nullptr;
  if (ppPaletteRecord) *ppPaletteRecord = nullptr;
  return SUCCESS;
}

}  // extern "C"
