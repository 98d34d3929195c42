// Saving a new file: the request check, the host's row conversion, the
// header writer for every layout the filter writes, the RLE8 and RLE4 row
// encoders, and the size corrections of RLE files. The AND mask of icons and
// cursors comes from BmpMask.cpp, their directory entry and image header
// from BmpIconEntry.cpp. Icon saves that touch an existing file or need a PNG-compressed
// image are handed to the icon writers (BmpIconWrite.cpp).
//
// Every header, palette, row, RLE code and mask row is a write call of its
// own: the host buffers writes, so the filter holds no more than the one row
// the host's conversion lends it (the RLE encoders queue a few hundred of a
// row's calls in a fixed array on the stack, each holding a code's two bytes
// or pointing into that row).
#include "Bmp.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bmp {

namespace {

// The file layouts the header writer knows.
enum SaveKind : int32_t {
  kKindBmp = 1,
  kKindOs2v1 = 2,
  kKindOs2v2 = 3,
  kKindBmpRle = 4,
  kKindCursor = 5,
  kKindIcon = 6,
};

SaveKind KindOf(int32_t format) {
  switch (format) {
    case FMT_BMP: return kKindBmp;
    case FMT_OS2_1: return kKindOs2v1;
    case FMT_BMP_RLE: return kKindBmpRle;
    case FMT_CUR: return kKindCursor;
    case FMT_ICO: return kKindIcon;
    default: return kKindOs2v2;
  }
}

bool IsRawFormat(int32_t format) { return format >= FMT_RAW && format <= FMT_RAW_BITFIELDS; }

// The depths each format takes; icons and cursors take 32 bits only under
// the host's SAVE_ICON32.
bool DepthAllowed(int32_t format, int32_t bpp, uint32_t flags) {
  switch (format) {
    case FMT_BMP: return IsFileDepth(bpp);
    case FMT_ICO_PNG: return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32;
    case FMT_ICO:
    case FMT_CUR:
      if (bpp == 32 && (flags & SAVE_ICON32) != 0) return true;
      return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24;
    default: return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24;
  }
}

// The largest side of an image a format holds; 0 for no limit of its own.
int32_t LargestSide(int32_t format) {
  switch (format) {
    case FMT_ICO: case FMT_CUR: return 255;
    case FMT_ICO_PNG: return 256;
    case FMT_OS2_1: return 65535;  // the core header holds 16-bit sizes
    default: return 0;
  }
}

// True when every size the headers of this save hold fits their 32-bit
// fields: the row, the image (with the AND mask for icons and cursors) and
// the whole file with the largest headers and palette in front. Worked in 64
// bits so that no size wraps on the way.
bool SizesFit(int32_t bpp, int32_t width, int32_t height) {
  if (width < 0 || height < 0 || !StrideFits(bpp, width)) return false;
  const uint64_t row = ((static_cast<uint64_t>(bpp) * static_cast<uint64_t>(width) + 31) >> 3) & ~uint64_t{3};
  const uint64_t mask = ((static_cast<uint64_t>(width) + 31) >> 3) & ~uint64_t{3};
  const uint64_t image = (row + mask) * static_cast<uint64_t>(height);
  const uint64_t headers = 78 + 4 * 256;
  return image + headers <= 0xFFFFFFFFull;
}

// Little-endian header fields, built in a local buffer and written whole.
class FieldWriter {
 public:
  explicit FieldWriter(uint8_t* buf) : p_(buf) {}
  FieldWriter& U8(uint32_t v) { *p_++ = static_cast<uint8_t>(v); return *this; }
  FieldWriter& U16(uint32_t v) { Put16(p_, static_cast<uint16_t>(v)); p_ += 2; return *this; }
  FieldWriter& U32(uint32_t v) { Put32(p_, v); p_ += 4; return *this; }
  FieldWriter& Zeros(uint32_t n) { V_MemorySet(p_, 0, n); p_ += n; return *this; }

 private:
  uint8_t* p_;
};

constexpr uint32_t kMasks565[3] = {0xF800, 0x07E0, 0x001F};

[[nodiscard]] bool WriteMasks565(V_HFILE file) {
  uint8_t buf[12];
  FieldWriter(buf).U32(kMasks565[0]).U32(kMasks565[1]).U32(kMasks565[2]);
  return WriteAll(file, buf, sizeof buf);
}

// The palette entries of the host's palette record, behind its 8-byte head.
const uint8_t* PaletteEntries(const uint8_t* record) { return record + 8; }

// The 14-byte file header of the three "BM" layouts.
[[nodiscard]] bool WriteFileHeader(V_HFILE file, uint32_t fileSize, uint32_t pixelOffset) {
  uint8_t buf[14];
  FieldWriter(buf).U16(kWordBM).U32(fileSize).U16(0).U16(0).U32(pixelOffset);
  return WriteAll(file, buf, sizeof buf);
}

// A palette of n 4-byte entries in one write.
[[nodiscard]] bool WritePalette4(V_HFILE file, const uint8_t* paletteRecord, uint32_t n) {
  return WriteAll(file, PaletteEntries(paletteRecord), 4 * n);
}

}  // namespace

// Header writer: everything in front of the pixel rows of a new file, for
// the layout `kind`. Values come from the row bitmap (the rows as the host
// delivers them) and the bits per pixel asked for. SUCCESS, or ERR_WRITE at
// the first short write.
int32_t WriteHeaders(V_HFILE file, const _BITMAPHANDLE* rows, int32_t bpp, int32_t kind,
                     const uint8_t* paletteRecord, uint32_t saveFlags) {
  const bool is565 = rows->Order == ORDER_RGB565;
  // Entries between the header and the pixels: the palette, or the three
  // 5-6-5 masks.
  uint32_t n = 0;
  if (bpp <= 8) {
    n = uint32_t{1} << (bpp & 31);
  } else if (is565) {
    n = 3;
  }
  const uint32_t width = static_cast<uint32_t>(rows->Width);
  const uint32_t height = static_cast<uint32_t>(rows->Height);
  const uint32_t stride = static_cast<uint32_t>(rows->BytesPerLine);
  const uint32_t maskRow = ((width + 31u) >> 3) & ~3u;
  const bool iconKind = kind == kKindCursor || kind == kKindIcon;
  const uint32_t image = iconKind ? (maskRow + stride) * height : stride * height;
  const uint32_t xPpm = DpiToPpm(static_cast<uint32_t>(rows->XResolution));
  const uint32_t yPpm = DpiToPpm(static_cast<uint32_t>(rows->YResolution));
  const bool paletted = bpp == 1 || bpp == 4 || bpp == 8;
  uint8_t buf[64];

  switch (kind) {
    case kKindBmp:
    case kKindBmpRle: {
      if (!WriteFileHeader(file, 54 + 4 * n + image, 54 + 4 * n)) return ERR_WRITE;
      uint32_t compression = 0;
      if (is565) {
        compression = 3;
      } else if (kind == kKindBmpRle) {
        compression = bpp == 8 ? 1 : 2;
      }
      FieldWriter(buf).U32(40).U32(width).U32(height).U16(1).U16(static_cast<uint32_t>(bpp))
          .U32(compression).U32(image).U32(xPpm).U32(yPpm).U32(0).U32(0);
      if (!WriteAll(file, buf, 40)) return ERR_WRITE;
      if (is565 && !WriteMasks565(file)) return ERR_WRITE;
      if (paletted && !WritePalette4(file, paletteRecord, n)) return ERR_WRITE;
      return SUCCESS;
    }
    case kKindOs2v1: {
      if (!WriteFileHeader(file, 26 + 3 * n + image, 26 + 3 * n)) return ERR_WRITE;
      FieldWriter(buf).U32(12).U16(width).U16(height).U16(1).U16(static_cast<uint32_t>(bpp));
      if (!WriteAll(file, buf, 12)) return ERR_WRITE;
      if (paletted) {
        const uint8_t* entries = PaletteEntries(paletteRecord);
        for (uint32_t i = 0; i < n; ++i) {
          if (!WriteAll(file, entries + 4 * i, 3)) return ERR_WRITE;
        }
      }
      return SUCCESS;
    }
    case kKindCursor:
    case kKindIcon: {
      FieldWriter(buf).U16(0).U16(kind == kKindCursor ? kTypeCursor : kTypeIcon).U16(1);
      if (!WriteAll(file, buf, kDirectoryHeaderSize)) return ERR_WRITE;
      const IconImageShape shape{width, height, stride, rows->BitsPerPixel, bpp, is565};
      PutIconEntry(buf, BitmapImageEntry(shape, saveFlags, kind == kKindCursor,
                                         kDirectoryHeaderSize + kEntrySize));
      if (!WriteAll(file, buf, kEntrySize)) return ERR_WRITE;
      PutIconImageHeader(buf, shape);
      if (!WriteAll(file, buf, 40)) return ERR_WRITE;
      if (is565 && !WriteMasks565(file)) return ERR_WRITE;
      if (paletted && !WritePalette4(file, paletteRecord, n)) return ERR_WRITE;
      return SUCCESS;
    }
    default: {  // OS/2 2.x, the full 64-byte header
      if (!WriteFileHeader(file, 78 + 4 * n + image, 78 + 4 * n)) return ERR_WRITE;
      FieldWriter(buf).U32(64).U32(width).U32(height).U16(1).U16(static_cast<uint32_t>(bpp))
          .U32(0).U32(image).U32(xPpm).U32(yPpm).Zeros(32);
      if (!WriteAll(file, buf, 64)) return ERR_WRITE;
      if (paletted && !WritePalette4(file, paletteRecord, n)) return ERR_WRITE;
      return SUCCESS;
    }
  }
}

// ---------------------------------------------------------------------------
// RLE encoders. Each row is encoded in one pass; no code refers to another
// row and no delta codes are made.
//
// The codes of a photograph come a few pixels apart and the choice between
// them follows the content, so a processor cannot foresee it. The encoder
// therefore finds where repeats start and end from bit masks of equal
// neighbours, 64 positions a word, and queues each code's write call in a
// small array, branch-free for the common literal lengths; the queued calls
// go to the file, in their order, when the array fills and at the end of the
// row. A queued call holds its code's two bytes or points into the row.

namespace {

[[nodiscard]] bool WriteCode(V_HFILE file, uint32_t first, uint32_t second) {
  const uint8_t code[2] = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
  return WriteAll(file, code, 2);
}

// The two code sets differ only in their limits. RLE8: a repeat is four or
// more equal bytes; literal stretches of three or more go in absolute blocks
// of up to 254 bytes, one or two left over as single-pixel runs. RLE4 works on
// whole bytes, two pixels each, and counts pixels in its codes: two equal
// bytes start a repeat; literal stretches of two or more bytes go in absolute
// blocks of up to 127 bytes, a single one as a two-pixel run.
struct RleLimits {
  uint32_t repeatFrom;  // equal bytes that start a repeat (2 or 4)
  uint32_t blockFrom;   // literal bytes that make an absolute block
  uint32_t blockMost;   // bytes in one absolute block
  uint32_t runMost;     // bytes in one repeat code
  uint32_t pixelsPerByte;
};
constexpr RleLimits kRle8Limits = {4, 3, 254, 255, 1};
constexpr RleLimits kRle4Limits = {2, 2, 127, 127, 2};

// Bit i: row[from + i] equals row[from + i + 1], both inside the row.
#if defined(__SSE2__)
// The 16 bits for positions from..from + 15, which read up to from + 16.
inline uint64_t EqualToNext16(const uint8_t* p) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
}
#endif

// The word that holds the row's last byte or lies past it (without SSE2,
// every word).
__attribute__((noinline)) uint64_t EqualToNextNearEnd(const uint8_t* row, uint32_t end,
                                                      uint32_t from) {
  if (from >= end) return 0;
  const uint32_t pairs = end - from - 1 < 64 ? end - from - 1 : 64;
  uint64_t bits = 0;
  uint32_t i = 0;
#if defined(__SSE2__)
  if (pairs >= 16) {
    for (; i + 16 <= pairs; i += 16) bits |= EqualToNext16(row + from + i) << i;
    // The last 16 pairs, over some already found.
    return bits | EqualToNext16(row + from + pairs - 16) << (pairs - 16);
  }
#endif
  for (; i < pairs; ++i) bits |= uint64_t{row[from + i] == row[from + i + 1]} << i;
  return bits;
}

inline uint64_t EqualToNext(const uint8_t* row, uint32_t end, uint32_t from) {
#if defined(__SSE2__)
  if (from < end && end - from > 64) {
    return EqualToNext16(row + from) | EqualToNext16(row + from + 16) << 16 |
           EqualToNext16(row + from + 32) << 32 | EqualToNext16(row + from + 48) << 48;
  }
#endif
  return EqualToNextNearEnd(row, end, from);
}

// Repeats are found from words of equal-to-next bits, 64 positions each. A
// repeat starts where `repeatFrom` equal bytes begin that the byte before
// does not equal; it ends after the first byte that its next does not equal
// (the last byte of the row equals no next).
template <uint32_t repeatFrom>
inline uint64_t StartsOf(uint64_t here, uint64_t next, uint64_t before) {
  uint64_t same = here;  // bit i: repeatFrom bytes from i on are equal
  if constexpr (repeatFrom == 4) same &= (here >> 1 | next << 63) & (here >> 2 | next << 62);
  return same & ~(here << 1 | before >> 63);
}

template <uint32_t repeatFrom>
inline bool RepeatsAt(const uint8_t* p) {
  bool same = p[1] == p[0];
  if constexpr (repeatFrom == 4) same = same && p[2] == p[0] && p[3] == p[0];
  return same;
}

// The first position from `at` on whose byte is not row[at], or the end.
inline uint32_t EndOfValue(const uint8_t* row, uint32_t end, uint32_t at) {
  const uint8_t v = row[at];
#if defined(__SSE2__)
  const __m128i value = _mm_set1_epi8(static_cast<char>(v));
  while (end - at >= 64) {
    const uint8_t* p = row + at;
    const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), value);
    const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), value);
    const __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), value);
    const __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), value);
    if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d))) != 0xFFFF) {
      const uint64_t same = uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(a))} |
                            uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(b))} << 16 |
                            uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(c))} << 32 |
                            uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(d))} << 48;
      return at + static_cast<uint32_t>(__builtin_ctzll(~same));
    }
    at += 64;
  }
#endif
  while (at < end && row[at] == v) ++at;
  return at;
}

// One write call waiting: its bytes, and a word that holds their count in
// its low 32 bits and a code's two bytes in the others, which the entry then
// points at (so an entry is filled with two stores).
struct QueuedWrite {
  const uint8_t* bytes;
  uint64_t word;
  static constexpr bool kLittle = std::endian::native == std::endian::little;
  uint32_t count() const { return static_cast<uint32_t>(word); }
  const uint8_t* code() const { return reinterpret_cast<const uint8_t*>(&word) + (kLittle ? 4 : 0); }
};

// The queue flushes once this many entries wait. Below it before a step of
// the encoder, the step adds at most four entries (a block, its bytes and
// pad, a repeat) and writes at most five slots (the candidate entries of a
// literal stretch), well inside the slack.
constexpr uint32_t kFlushAt = 240;
constexpr uint32_t kQueueSize = kFlushAt + 8;
constexpr uint8_t kPad = 0;

// Writes the queued calls in order; stops at the first that fails.
__attribute__((noinline)) bool WriteQueued(V_HFILE file, const QueuedWrite* from,
                                           const QueuedWrite* to) {
  for (; from < to; ++from) {
    if (!WriteAll(file, from->bytes, from->count())) return false;
  }
  return true;
}

// Each Put fills the entry at e and gives the entry after the last it adds.
inline QueuedWrite* PutCode(QueuedWrite* e, uint32_t first, uint32_t second) {
  const uint64_t a = first & 0xFF, b = second & 0xFF;
  e->bytes = e->code();
  e->word = 2 | (QueuedWrite::kLittle ? (a << 32 | b << 40) : (a << 56 | b << 48));
  return e + 1;
}

inline QueuedWrite* PutBytes(QueuedWrite* e, const uint8_t* bytes, uint32_t n) {
  e->bytes = bytes;
  e->word = n;
  return e + 1;
}

// An absolute block: the escape and its count, the bytes, and a pad byte
// that keeps the next code on a 16-bit boundary when the byte count is odd.
inline QueuedWrite* PutBlock(QueuedWrite* e, const uint8_t* bytes, uint32_t n, uint32_t countInCode) {
  e = PutBytes(PutCode(e, 0, countInCode), bytes, n);
  PutBytes(e, &kPad, 1);
  return e + (n & 1);
}

// The literal stretch of n bytes (at most one block's) in front of a repeat:
// one absolute block, or single-pixel runs below the block's least. Every
// candidate entry is filled and only those that apply are kept, so that no
// branch depends on n. The bytes are read whatever n is: a repeat follows
// them in the row.
template <const RleLimits& limits>
inline QueuedWrite* PutLiteralBeforeRepeat(QueuedWrite* e, const uint8_t* bytes, uint32_t n) {
  static_assert(limits.blockFrom <= 3, "two single runs at most");
  constexpr uint32_t perByte = limits.pixelsPerByte;
  const uint32_t block = n >= limits.blockFrom;
  PutCode(e, 0, n * perByte);
  e += block;
  PutBytes(e, bytes, n);
  e += block;
  PutBytes(e, &kPad, 1);
  e += block & n;
  PutCode(e, perByte, bytes[0]);
  e += n != 0 && block == 0;
  if constexpr (limits.blockFrom == 3) {
    PutCode(e, perByte, bytes[1]);
    e += n == 2;
  }
  return e;
}

// The limits are template arguments so that each encoder is compiled with its
// own constants.
//
// `count` bytes hold the row; `tail` is 1 when the last of them holds one
// pixel only (an RLE4 row of odd width): the code that covers that byte then
// counts one pixel less, so that the row describes exactly its width and no
// reader has a pixel past its end to place. A repeat simply counts one less;
// an absolute block that would end the row gives its last byte to a run of
// one pixel instead, since some readers (Pillow among them) take an odd
// absolute count's bytes as count / 2 and lose the last pixel.
template <const RleLimits& limits>
int32_t EncodeRleRow(V_HFILE file, const uint8_t* row, int32_t count, uint32_t tail) {
  const uint32_t end = count > 0 ? static_cast<uint32_t>(count) : 0;
  constexpr uint32_t perByte = limits.pixelsPerByte;
  QueuedWrite queue[kQueueSize];
  QueuedWrite* e = queue;
  // Makes room for the next step.
  const auto room = [&]() {
    if (e < queue + kFlushAt) return true;
    const QueuedWrite* full = e;
    e = queue;
    return WriteQueued(file, queue, full);
  };
  constexpr uint32_t repeatFrom = limits.repeatFrom;
  // Queues the repeat of row[start] up to runEnd.
  const auto repeat = [&](uint32_t start, uint32_t runEnd) {
    const uint8_t value = row[start];
    uint32_t left = runEnd - start;
    for (; left > limits.runMost; left -= limits.runMost) {
      e = PutCode(e, limits.runMost * perByte, value);
      if (!room()) return false;
    }
    e = PutCode(e, left * perByte - (runEnd == end ? tail : 0), value);
    return true;
  };
  // The starts of a word are taken lowest first, each cleared as it is
  // taken, so that finding the next one does not wait for the end of the
  // run before it.
  uint32_t at = 0;
  while (at < end) {
    // Here the words are looked at afresh: at the row's start and behind a
    // run that filled a word, where the next stretch of a flat picture often
    // starts at once and is taken without them.
    if (end - at >= repeatFrom && RepeatsAt<repeatFrom>(row + at)) {
      if (!room()) return ERR_WRITE;
      const uint32_t runEnd = EndOfValue(row, end, at);
      if (!repeat(at, runEnd)) return ERR_WRITE;
      at = runEnd;
      continue;
    }
    uint32_t base = at & ~uint32_t{63};
    uint64_t here = EqualToNext(row, end, base);
    uint64_t next = EqualToNext(row, end, base + 64);
    // No repeat starts at `at` that the byte before continues: the words
    // before are not needed.
    uint64_t starts = StartsOf<repeatFrom>(here, next, 0) & (~uint64_t{0} << (at - base));
    bool restart = false;
    while (!restart) {
      while (starts == 0) {
        if (base + 64 >= end) goto rowEnd;
        base += 64;
        const uint64_t before = here;
        here = next;
        next = EqualToNext(row, end, base + 64);
        starts = StartsOf<repeatFrom>(here, next, before);
      }
      if (!room()) return ERR_WRITE;
      const uint32_t start = base + static_cast<uint32_t>(__builtin_ctzll(starts));
      starts &= starts - 1;
      uint32_t literal = start - at;
      for (; literal > limits.blockMost; literal -= limits.blockMost, at += limits.blockMost) {
        e = PutBlock(e, row + at, limits.blockMost, limits.blockMost * perByte);
        if (!room()) return ERR_WRITE;
      }
      e = PutLiteralBeforeRepeat<limits>(e, row + at, literal);
      const uint64_t stop = ~here & (~uint64_t{0} << (start - base));
      uint32_t runEnd;
      if (stop != 0) {
        runEnd = base + static_cast<uint32_t>(__builtin_ctzll(stop)) + 1;
      } else if (next != ~uint64_t{0}) {
        // The run ends in the next word. No repeat starts in it before that
        // end, since every byte of a run equals the one before it.
        base += 64;
        const uint64_t before = here;
        here = next;
        next = EqualToNext(row, end, base + 64);
        starts = StartsOf<repeatFrom>(here, next, before);
        runEnd = base + static_cast<uint32_t>(__builtin_ctzll(~here)) + 1;
      } else {
        // It fills the next word too: compared with its value from there on.
        runEnd = EndOfValue(row, end, base + 128);
        restart = true;
      }
      if (!repeat(start, runEnd)) return ERR_WRITE;
      at = runEnd;
    }
  }
rowEnd:
  // The literal stretch that ends the row.
  uint32_t literal = end - at;
  while (literal >= limits.blockFrom) {
    if (!room()) return ERR_WRITE;
    uint32_t n = literal < limits.blockMost ? literal : limits.blockMost;
    if (tail != 0 && at + n == end) {
      --n;  // the last byte goes out as a run of one pixel below
      e = n >= limits.blockFrom ? PutBlock(e, row + at, n, n * perByte) : PutCode(e, perByte, row[at]);
      at += n;
      literal -= n;
      break;
    }
    e = PutBlock(e, row + at, n, n * perByte);
    at += n;
    literal -= n;
  }
  for (; literal > 0; --literal, ++at) {
    if (!room()) return ERR_WRITE;
    e = PutCode(e, perByte - (at + 1 == end ? tail : 0), row[at]);
  }
  e = PutCode(e, 0, 0);
  return WriteQueued(file, queue, e) ? SUCCESS : ERR_WRITE;
}

}  // namespace

int32_t EncodeRle8Row(V_HFILE file, const uint8_t* row, int32_t width) {
  return EncodeRleRow<kRle8Limits>(file, row, width, 0);
}

// Two pixels a byte, high half first: an odd width leaves the last byte's
// low half outside the row.
int32_t EncodeRle4Row(V_HFILE file, const uint8_t* row, int32_t width) {
  if (width <= 0) return EncodeRleRow<kRle4Limits>(file, row, 0, 0);
  const int32_t bytes = static_cast<int32_t>((static_cast<int64_t>(width) + 1) / 2);
  return EncodeRleRow<kRle4Limits>(file, row, bytes, static_cast<uint32_t>(width) & 1);
}

// ---------------------------------------------------------------------------
// The save driver.

namespace {

// Releases in the order the save took: file, mask, conversion.
struct SaveCall {
  explicit SaveCall(_SAVEDISPATCH* d) : rows(d) {}
  RowConversion rows;
  _BITMAPHANDLE* mask = nullptr;
  HostFile file;
  ~SaveCall() { (void)End(SUCCESS); }
  int32_t End(int32_t status) {
    file.Close();
    ReleaseMask(mask);
    mask = nullptr;
    rows.Stop();
    return status;
  }
};

// The size fields of an RLE file once its rows are written: the file size at
// byte 2 and the image size at byte 34, which the header writer gave for
// uncompressed rows. *length receives the file's length.
[[nodiscard]] int32_t CorrectRleSizes(V_HFILE file, int32_t bpp, int64_t* length) {
  const int64_t end = V_RedirectedSeek(file, 0, 1);
  if (end < 0) return ERR_WRITE;
  // The file header has no room for a longer file.
  if (end > int64_t{0xFFFFFFFF}) return ERR_SIZE;
  const uint32_t written = static_cast<uint32_t>(end);
  uint8_t field[4];
  if (!SeekTo(file, 2)) return ERR_WRITE;
  Put32(field, written);
  if (!WriteAll(file, field, 4)) return ERR_WRITE;
  if (!SeekTo(file, 34)) return ERR_WRITE;
  Put32(field, written - 54 - (4u << (bpp & 31)));
  if (!WriteAll(file, field, 4)) return ERR_WRITE;
  *length = end;
  return SUCCESS;
}

}  // namespace

// fltSaveBMP: one bitmap as a new file of the format asked for, or into an
// existing icon or cursor file. Checks the request before anything is taken;
// rewrites nFormat (RLE at a depth RLE cannot hold) and sets SAVE_565 or
// SAVE_BGR in uFlags. Statuses: SUCCESS, ERR_UNSUPPORTED, ERR_BPP, ERR_SIZE,
// ERR_MEMORY, ERR_CREATE, ERR_WRITE, an icon writer's, or a callback's.
int32_t SaveFile(_SAVEDISPATCH* d) {
  _DISDISPATCH display;
  V_MemorySet(&display, 0, sizeof display);
  (void)V_GetDisDispatch(&display);

  _BITMAPHANDLE* source = d->pBitmap;
  const int32_t bpp = d->nBitsPerPixel;
  if (IsRawFormat(d->nFormat)) return ERR_UNSUPPORTED;
  if (!DepthAllowed(d->nFormat, bpp, d->uFlags)) return ERR_BPP;
  const int32_t side = LargestSide(d->nFormat);
  if (side > 0 && (source->Width > side || source->Height > side)) return ERR_SIZE;
  if (!SizesFit(bpp, source->Width, source->Height)) return ERR_SIZE;

  if (d->nFormat == FMT_BMP_RLE && bpp != 4 && bpp != 8) d->nFormat = FMT_BMP;
  if (source->Order == ORDER_RGB565) {
    d->uFlags |= SAVE_565;
  } else if (bpp > 8) {
    d->uFlags |= SAVE_BGR;
  }
  const SaveKind kind = KindOf(d->nFormat);

  if (d->nFormat == FMT_ICO || d->nFormat == FMT_CUR || d->nFormat == FMT_ICO_PNG) {
    const _FILEOPTIONS* options = d->pSaveOptions;
    const bool insert = options != nullptr &&
                        ((options->Flags & (OPT_INSERT_PAGE | OPT_REPLACE_PAGE)) != 0 ||
                         options->PageNumber > 1);
    if (insert) {
      const int32_t status = InsertIntoIcon(d);
      if (status != ERR_CREATE) return status;
    }
    if (d->nFormat == FMT_ICO_PNG) return WriteNewPngIcon(d);
  }

  // A 32-bit image's AND mask comes from the alpha of its rows; every other
  // image's from the host's mask of the source's region.
  const bool alphaMask = Icon32(d);
  AlphaMask fromAlpha;
  if (alphaMask && !fromAlpha.Begin(source->Width, source->Height)) return ERR_SIZE;
  SaveCall call(d);
  int32_t status = call.rows.Start();
  if (status < 1) return call.End(status);
  if (!alphaMask) {
    call.mask = MakeMask(source);
    if (call.mask == nullptr) return call.End(ERR_MEMORY);
  }
  if (call.file.Open(d->pszFileName, kOpenCreate, kModeCreate, ERR_CREATE) != SUCCESS) {
    return call.End(ERR_CREATE);
  }
  const V_HFILE file = call.file.get();
  _BITMAPHANDLE* rows = call.rows.rowBitmap();
  uint8_t* buffer = call.rows.rowBuffer();
  if (WriteHeaders(file, rows, bpp, kind, call.rows.palette(), d->uFlags) != SUCCESS) {
    return call.End(ERR_WRITE);
  }

  // The file's first row is the picture's bottom row.
  const int32_t height = source->Height;
  const bool upward = source->ViewPerspective == VIEW_BOTTOM_UP;
  const int32_t rleWidth = rows->Width;
  const uint32_t rowBytes = static_cast<uint32_t>(rows->BytesPerLine);
  for (int32_t i = 0; i < height; ++i) {
    const int32_t index = upward ? i : height - 1 - i;
    status = call.rows.GetRow(index);
    if (status != SUCCESS) return call.End(status);
    if (kind == kKindBmpRle) {
      status = bpp == 8 ? EncodeRle8Row(file, buffer, rleWidth)
                        : EncodeRle4Row(file, buffer, rleWidth);
      if (status != SUCCESS) return call.End(status);
    } else if (!WriteAll(file, buffer, rowBytes)) {
      return call.End(ERR_WRITE);
    }
    if (alphaMask) fromAlpha.TakeRow(i, buffer, rowBytes);
  }
  if (status != SUCCESS) return call.End(status);

  if (kind == kKindBmpRle) {
    if (!WriteCode(file, 0, 1)) return call.End(ERR_WRITE);
    int64_t length = 0;
    status = CorrectRleSizes(file, bpp, &length);
    if (status != SUCCESS) return call.End(status);
    // Back to the end, where the file must end.
    if (!SeekTo(file, length)) return call.End(ERR_WRITE);
  } else if (kind == kKindCursor || kind == kKindIcon) {
    for (int32_t i = 0; i < height; ++i) {
      const int32_t index = upward ? i : height - 1 - i;
      status = alphaMask ? fromAlpha.WriteRow(file, i) : WriteMaskRow(file, call.mask, buffer, index);
      if (status != SUCCESS) return call.End(ERR_WRITE);
    }
  }
  // The file was opened without truncation: end it where this save ended, so
  // no tail of an older, longer file stays behind. The 0-byte write also
  // flushes what the host still buffers and reports a failed flush.
  return call.End(EndFileHere(file));
}

}  // namespace bmp
