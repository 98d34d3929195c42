// RLE decoders: rebuild one plain row per call from the RLE8 or RLE4 code
// stream in the pump's read buffer. The stream does not break at rows by
// itself (end of bitmap and deltas reach past the current row), so the state
// of one load (_RLEDATA) carries across calls. Bad streams never fail: runs
// are clipped to the row, data that ends early reads as end-of-line codes.
//
// On x86-64 this file is compiled twice: as itself, and by BmpRleAvx2.cpp
// for processors with AVX2, where a block's fill is one 32-byte splat and one
// store instead of a splat of four instructions and two stores. The entry
// points of the first copy call the second where the processor has AVX2.
// Everything else here has internal linkage, so the copies share nothing.
#include <string.h>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(DIBKIT_RLE_AVX2_COPY)
#define DIBKIT_RLE_ROWS(name) name##Avx2
#else
#define DIBKIT_RLE_ROWS(name) name##Here
#endif

#include "Bmp.h"

namespace bmp {

namespace {

// The read buffer seen by one decoder call. The common case, a byte already
// in the buffer, stays inline; everything else goes through the shared
// next-byte reader so that refills happen exactly as for every other reader
// of the load. Sync() writes the position back and must run before return.
class ByteSource {
 public:
  ByteSource(V_HFILE file, ReadState* rs)
      : file_(file), rs_(rs), buf_(rs->buffer), pos_(rs->position), valid_(rs->valid) {}
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  uint8_t Next() {
    if (pos_ < valid_) [[likely]] return buf_[pos_++];
    return Refill();
  }
  // Bytes that can be taken without a refill (may be negative).
  int32_t Available() const { return valid_ - pos_; }
  const uint8_t* Here() const { return buf_ + pos_; }
  void Advance(int32_t n) { pos_ += n; }
  // Literal runs are padded to an even number of bytes; the pad is passed
  // over by the parity of the buffer position. At the end of a fill the next
  // take refills anyway, so only a position inside the fill moves.
  void SkipPad() {
    if ((pos_ & 1) != 0 && pos_ < valid_) ++pos_;
  }
  void Sync() { rs_->position = pos_; }
  // The stores of this road are exact: the row may have no slack.
  void Fill(uint8_t* to, uint8_t v, int32_t n) { memset(to, v, static_cast<size_t>(n)); }
  // n > 0 pixels of RLE4 stream bytes into row bytes from `to`, the first
  // pixel at an odd x: each stream byte straddles two row bytes.
  void TakeShifted(uint8_t* to, int32_t n) {
    for (int32_t j = 0; n > 0; ++j) {
      const uint8_t b = Next();
      to[j] = static_cast<uint8_t>((to[j] & 0xF0) | (b >> 4));
      if (--n == 0) break;
      to[j + 1] = static_cast<uint8_t>(b << 4);
      --n;
    }
  }
  // Copies n stream bytes into `to`, as many at a time as the buffer holds.
  void Take(uint8_t* to, int32_t n) {
    while (n > 0) {
      int32_t avail = Available();
      if (avail <= 0) {
        *to++ = Next();
        --n;
        continue;
      }
      if (avail > n) avail = n;
      memcpy(to, Here(), static_cast<size_t>(avail));
      Advance(avail);
      to += avail;
      n -= avail;
    }
  }
  // The position in the buffer's current fill.
  int32_t Position() const { return pos_; }

 private:
  [[gnu::noinline]] uint8_t Refill() {
    rs_->position = pos_;
    const uint8_t b = ReadNextByte(file_, rs_);
    pos_ = rs_->position;
    valid_ = rs_->valid;
    return b;
  }

  V_HFILE file_;
  ReadState* rs_;
  const uint8_t* buf_;
  int32_t pos_;
  int32_t valid_;
};

// x positions are held at `limit` (the first position outside the row) or
// below: once past the row nothing more is stored in it, so a larger x means
// the same, and no number of deltas can make it wrap.
inline int32_t Saturate(int64_t x, int32_t limit) {
  return x < limit ? static_cast<int32_t>(x) : limit;
}

// Count of a run of n that still fits the row from x.
inline int32_t Clip(int32_t x, int32_t n, int32_t limit) {
  if (x >= limit) return 0;
  return n > limit - x ? limit - x : n;
}

// The codes behind a 0 other than literal runs, alike for both depths:
// 0 0 ends the row, 0 1 the bitmap, and 0 2 dx dy moves on in this row
// (dy 0) or to a later one, which then starts at x + dx.
enum class Escape { kGoOn, kRowDone };
template <class In>
inline Escape TakeEscape(uint8_t c, In& src, _RLEDATA* rle, int32_t* x, int32_t limit) {
  if (c == 0) return Escape::kRowDone;
  if (c == 1) {
    rle->bEndOfBitmap = 1;
    return Escape::kRowDone;
  }
  const uint8_t dx = src.Next();
  const uint8_t dy = src.Next();
  if (dy == 0) {
    *x = Saturate(static_cast<int64_t>(*x) + dx, limit);
    return Escape::kGoOn;
  }
  rle->nStartX = Saturate(static_cast<int64_t>(*x) + dx, limit);
  rle->nPendingRows = dy - 1;
  return Escape::kRowDone;
}

// Clears the row bytes of pixels [from, to) that a code passes over, on the
// wide road. For RLE4 (shift 1) a pixel at an odd `from` is the low nibble of
// a byte whose high nibble is stored and whose low nibble may hold anything
// (see DecodeRle4Row): that nibble is cleared, then the bytes from
// (from + 1) / 2 on. `to` is at most the row's pixels.
inline void ClearSpan(uint8_t* row, int32_t from, int32_t to, int32_t shift) {
  if (shift != 0 && (from & 1) != 0 && to > from) row[from >> 1] &= 0xF0;
  const int64_t lo = (static_cast<int64_t>(from) + shift) >> shift;
  const int64_t hi = (static_cast<int64_t>(to) + shift) >> shift;
  if (hi > lo) memset(row + lo, 0, static_cast<size_t>(hi - lo));
}

// TakeEscape, and on the wide road (a row given) the clearing of the pixels
// it passes over: up to where a delta in this row moves x, or up to the end.
template <class In>
inline Escape TakeEscapeOnRow(uint8_t c, In& src, _RLEDATA* rle, int32_t* x, int32_t limit,
                              uint8_t* row, int32_t shift) {
  const int32_t from = *x;
  const Escape e = TakeEscape(c, src, rle, x, limit);
  if (row != nullptr) ClearSpan(row, from, e == Escape::kGoOn ? *x : limit, shift);
  return e;
}

// Steps shared by both decoders before any code is read. Returns false when
// the row stays empty (end of bitmap seen, or a delta's pending rows). The
// row is cleared first, except on the wide road (`wide`), which clears only
// the bytes that no code stores (ClearSpan) and so touches every byte once.
inline bool BeginRow(uint8_t* row, int32_t stride, _RLEDATA* rle, int32_t limit, int32_t* x,
                     bool wide, int32_t shift) {
  if (!wide || rle->bEndOfBitmap == 1 || rle->nPendingRows != 0)
    memset(row, 0, static_cast<size_t>(stride));
  if (rle->bEndOfBitmap == 1) return false;
  if (rle->nPendingRows != 0) {
    --rle->nPendingRows;
    return false;
  }
  *x = rle->nStartX < 0 ? 0 : Saturate(rle->nStartX, limit);
  rle->nStartX = 0;
  if (wide) ClearSpan(row, 0, *x, shift);  // a delta's start passes over these
  return true;
}

// Wide stores. On the wide road the row is not cleared in advance: every
// byte in front of x holds whatever it held (the last row, or the blocks
// below), and the codes that pass over pixels without storing them (a delta,
// the end of the row) clear those bytes (ClearSpan), so that pixels no code
// touches are 0 and every byte of the row is written about once. The fast
// roads write whole 32-byte blocks: a run of n bytes becomes ceil(n / 32)
// stores of its value, a literal run ceil(n / 32) copies, so the last block
// reaches up to 31 bytes past the run's end (one block is stored also for a
// run clipped to nothing), in front of x, into the kRowSlack bytes behind
// the row at most. Most codes of a photograph are shorter than a block, so
// their store takes no branch.
constexpr int32_t kBlock = 32;
static_assert(kRowSlack >= kBlock + 1, "the row buffer's slack holds a block");

// One block of a single value, held in registers: a fill is a splat and its
// stores, with no block on the stack for each store to read back.
#if defined(__AVX2__)
struct Splat {
  __m256i v;
};
inline Splat SplatOf(uint8_t v) { return {_mm256_set1_epi8(static_cast<char>(v))}; }
inline void StoreBlock(uint8_t* to, Splat s) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), s.v);
}
#elif defined(__SSE2__)
struct Splat {
  __m128i v;
};
inline Splat SplatOf(uint8_t v) { return {_mm_set1_epi8(static_cast<char>(v))}; }
inline void StoreBlock(uint8_t* to, Splat s) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), s.v);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), s.v);
}
#else
struct Splat {
  uint64_t v;
};
inline Splat SplatOf(uint8_t v) { return {v * 0x0101010101010101ull}; }
inline void StoreBlock(uint8_t* to, Splat s) {
  for (int i = 0; i < kBlock; i += 8) memcpy(to + i, &s.v, 8);
}
#endif

inline void FillBlocks(uint8_t* to, uint8_t v, int32_t n) {
  const Splat block = SplatOf(v);
  int32_t i = 0;
  do {
    StoreBlock(to + i, block);
    i += kBlock;
  } while (i < n);
}

inline void CopyBlocks(uint8_t* to, const uint8_t* from, int32_t n) {
  int32_t i = 0;
  do {
    memcpy(to + i, from + i, kBlock);
    i += kBlock;
  } while (i < n);
}

// Codes whose longest form (an escape, a count, 255 literal bytes rounded up
// to whole blocks, a pad, or a delta's four bytes) lies in the read buffer
// take the fast road.
constexpr int32_t kFastBytes = 2 + 256 + 1;

// Row bytes [to, to + out) of pixels that start at an odd x, from stream
// bytes at `from`: row byte k is the low nibble of stream byte k - 1 over the
// high nibble of stream byte k, 16 at a time (the first byte's high nibble is
// the caller's to set).
inline void ShiftBlocks(uint8_t* to, const uint8_t* from, int32_t out) {
  int32_t i = 0;
  do {
    uint8_t hi[16];
    uint8_t lo[16];
    uint8_t block[16];
    memcpy(hi, from + i - 1, 16);
    memcpy(lo, from + i, 16);
    for (int k = 0; k < 16; ++k) block[k] = static_cast<uint8_t>((hi[k] << 4) | (lo[k] >> 4));
    memcpy(to + i, block, 16);
    i += 16;
  } while (i < out);
}

// The fast road's reader: the codes in the read buffer from p, where each
// one's longest form lies, with whole-block stores (the row has its slack).
struct BlockReader {
  const uint8_t* p;
  const uint8_t* buffer;  // the start of the fill: the pad follows its parity
  uint8_t Next() { return *p++; }
  void Fill(uint8_t* to, uint8_t v, int32_t n) { FillBlocks(to, v, n); }
  void Take(uint8_t* to, int32_t n) {
    CopyBlocks(to, p, n);
    p += n;
  }
  // n > 0 pixels of RLE4 stream bytes into row bytes from `to`, the first
  // pixel at an odd x: the low nibble of *to.
  void TakeShifted(uint8_t* to, int32_t n) {
    const uint8_t first = static_cast<uint8_t>((*to & 0xF0) | (p[0] >> 4));
    const int32_t out = (n + 2) >> 1;  // row bytes the pixels reach
    ShiftBlocks(to, p, out);
    to[0] = first;
    // With n even the last pixel is a high nibble: its low one is 0.
    if ((n & 1) == 0) to[out - 1] = static_cast<uint8_t>(p[out - 2] << 4);
    p += (n + 1) >> 1;
  }
  void SkipPad() { p += (p - buffer) & 1; }
};

// One RLE8 code, clipped to the row: the careful road's every code (`in` a
// ByteSource) and the fast road's near the row's end and for the escapes
// (`in` a BlockReader). Pixels a code passes over are cleared on the wide
// road; true when the row ended.
template <class In>
[[gnu::always_inline]] inline bool TakeRle8Code(In& in, uint8_t* row, int32_t* x, int32_t limit,
                                                _RLEDATA* rle, bool wide) {
  const uint8_t a = in.Next();
  if (a != 0) {
    const uint8_t v = in.Next();
    const int32_t n = Clip(*x, a, limit);
    in.Fill(row + *x, v, n);
    *x += n;
    return false;
  }
  const uint8_t c = in.Next();
  if (c <= 2) return TakeEscapeOnRow(c, in, rle, x, limit, wide ? row : nullptr, 0) == Escape::kRowDone;
  // A literal run: only the bytes that fit are read, then the pad.
  const int32_t n = Clip(*x, c, limit);
  in.Take(row + *x, n);
  *x += n;
  in.SkipPad();
  return false;
}

// The fast road: decodes RLE8 codes from p while each one's longest form
// lies before `stop` (the read buffer's valid bytes less kFastBytes), with
// p and x in registers. Returns the position of the first code it left, and
// sets *ended when the row ended there.
inline const uint8_t* FastRle8(uint8_t* row, const uint8_t* p, const uint8_t* stop,
                               const uint8_t* buffer, int32_t* xio, int32_t limit,
                               _RLEDATA* rle, bool* ended) {
  int32_t x = *xio;
  // A run or literal moves x by 255 at most: while x is that far from the
  // row's end, no code needs a clip.
  const int32_t easy = limit - 255;
  while (p < stop) {
    const uint8_t a = p[0];
    const uint8_t c = p[1];
    if (x <= easy) {
      if (a != 0) {
        // One block, or all eight a run can need: no branch on the length.
        const Splat block = SplatOf(c);
        StoreBlock(row + x, block);
        if (a > kBlock) {
          for (int32_t i = kBlock; i < 256; i += kBlock) StoreBlock(row + x + i, block);
        }
        x += a;
        p += 2;
        continue;
      }
      if (c > 2) {
        CopyBlocks(row + x, p + 2, c);
        x += c;
        p += 2 + c;
        p += (p - buffer) & 1;
        continue;
      }
    }
    BlockReader in{p, buffer};
    const bool done = TakeRle8Code(in, row, &x, limit, rle, true);
    p = in.p;
    if (done) {
      *ended = true;
      break;
    }
  }
  *xio = x;
  return p;
}

}  // namespace

// RLE8: x is the byte index. Fills the row's stride bytes (untouched pixels
// 0) and returns the stride. `room` is the size of the row buffer; with at
// least kRowSlack bytes behind the row, codes whose bytes are all in the read
// buffer are decoded with whole-block stores.
int32_t DIBKIT_RLE_ROWS(DecodeRle8Row)(uint8_t* row, V_HFILE file, int32_t stride, int64_t room,
                                       ReadState* rs, _RLEDATA* rle) {
  if (stride < 0) stride = 0;
  const int32_t limit = stride;
  int32_t x = 0;
  const bool wide = room - stride >= kRowSlack;
  if (!BeginRow(row, stride, rle, limit, &x, wide, 0)) return stride;
  ByteSource src(file, rs);
  for (;;) {
    if (wide && src.Available() > kFastBytes) {
      bool done = false;
      const uint8_t* here = src.Here();
      const uint8_t* next = FastRle8(row, here, here + (src.Available() - kFastBytes),
                                     src.Here() - src.Position(), &x, limit, rle, &done);
      src.Advance(static_cast<int32_t>(next - here));
      if (done) break;
    }
    if (TakeRle8Code(src, row, &x, limit, rle, wide)) break;
  }
  src.Sync();
  return stride;
}

namespace {

// One RLE4 code, clipped to the row, as TakeRle8Code: x counts pixels, the
// byte x / 2, the left pixel in the high nibble.
template <class In>
[[gnu::always_inline]] inline bool TakeRle4Code(In& in, uint8_t* row, int32_t* xio, int32_t limit,
                                                _RLEDATA* rle, bool wide) {
  int32_t x = *xio;
  bool ended = false;
  const uint8_t a = in.Next();
  if (a != 0) {
    // Encoded run: high nibble, low nibble, high, ... of v.
    const uint8_t v = in.Next();
    int32_t n = Clip(x, a, limit);
    if (n > 0) {
      uint8_t pair = v;  // the byte two pixels make when the run is aligned
      if ((x & 1) != 0) {
        row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0xF0) | (v >> 4));
        ++x;
        --n;
        pair = static_cast<uint8_t>((v << 4) | (v >> 4));
      }
      // x is even: n / 2 whole bytes, then a lone high nibble.
      in.Fill(row + (x >> 1), pair, n >> 1);
      x += n & ~1;
      if ((n & 1) != 0) {
        row[x >> 1] = static_cast<uint8_t>(pair & 0xF0);
        ++x;
      }
    }
  } else {
    const uint8_t c = in.Next();
    if (c <= 2) {
      ended = TakeEscapeOnRow(c, in, rle, &x, limit, wide ? row : nullptr, 1) == Escape::kRowDone;
    } else {
      // Literal run: only the pixels that fit are read, one byte per two.
      const int32_t n = Clip(x, c, limit);
      if ((x & 1) == 0) {
        in.Take(row + (x >> 1), n >> 1);
        x += n & ~1;
        if ((n & 1) != 0) {
          row[x >> 1] = static_cast<uint8_t>(in.Next() & 0xF0);
          ++x;
        }
      } else if (n > 0) {
        in.TakeShifted(row + (x >> 1), n);
        x += n;
      }
      in.SkipPad();
    }
  }
  *xio = x;
  return ended;
}

// The fast road of RLE4, as FastRle8: x counts pixels, and the wide stores
// reach only bytes from (x + 1) / 2 on (see DecodeRle4Row).
inline const uint8_t* FastRle4(uint8_t* row, const uint8_t* p, const uint8_t* stop,
                               const uint8_t* buffer, int32_t* xio, int32_t limit,
                               _RLEDATA* rle, bool* done) {
  int32_t x = *xio;
  // As in FastRle8, no code needs a clip while x is 255 pixels from the end.
  // There the codes take no branch on the parity of x: `high` holds the
  // pixel in front of x in a high nibble (what the byte at an odd x keeps),
  // so the first byte of a code is made in a register, not read back from
  // the store of the code before it.
  const int32_t easy = limit - 255;
  uint8_t high = (x & 1) != 0 ? static_cast<uint8_t>(row[x >> 1] & 0xF0) : 0;
  while (p < stop) {
    const uint8_t a = p[0];
    const uint8_t c = p[1];
    if (x <= easy) {
      uint8_t* const to = row + (x >> 1);
      const bool odd = (x & 1) != 0;
      if (a != 0) {
        // From an odd x the row's bytes pair the run's pixels the other way
        // round; two blocks hold 128 pixels, most runs of a photograph.
        // Masks, not branches: the parity of x is a coin toss in a photograph.
        const uint8_t m = static_cast<uint8_t>(-(x & 1));  // 0xFF at an odd x
        const uint8_t swapped = static_cast<uint8_t>((c << 4) | (c >> 4));
        const uint8_t pair = static_cast<uint8_t>(c ^ ((c ^ swapped) & m));
        const uint8_t first = static_cast<uint8_t>(c ^ ((c ^ (high | (c >> 4))) & m));
        const Splat block = SplatOf(pair);
        StoreBlock(to, block);
        StoreBlock(to + kBlock, block);
        const int32_t bytes = ((x & 1) + a + 1) >> 1;
        if (bytes > 2 * kBlock) {
          StoreBlock(to + 2 * kBlock, block);
          StoreBlock(to + 3 * kBlock, block);
        }
        *to = first;
        high = (a & 1) != 0 ? static_cast<uint8_t>(c & 0xF0) : static_cast<uint8_t>(c << 4);
        x += a;
        p += 2;
        continue;
      }
      if (c > 2) {
        const uint8_t* from = p + 2;
        const int32_t bytes = (c + 1) >> 1;  // stream bytes of the pixels
        if (!odd) {
          CopyBlocks(to, from, bytes);  // a lone last pixel's low half is free
        } else {
          ShiftBlocks(to, from, (c + 2) >> 1);
          *to = static_cast<uint8_t>(high | (from[0] >> 4));
        }
        const uint8_t last = from[(c - 1) >> 1];  // holds the last pixel
        high = (c & 1) != 0 ? static_cast<uint8_t>(last & 0xF0) : static_cast<uint8_t>(last << 4);
        x += c;
        p += 2 + bytes;
        p += (p - buffer) & 1;
        continue;
      }
    }
    BlockReader in{p, buffer};
    const bool ended = TakeRle4Code(in, row, &x, limit, rle, true);
    p = in.p;
    if (ended) {
      *done = true;
      break;
    }
    high = (x & 1) != 0 ? static_cast<uint8_t>(row[x >> 1] & 0xF0) : 0;
  }
  *xio = x;
  return p;
}

}  // namespace

// RLE4: x is the pixel index, the byte x / 2, the left pixel in the high
// nibble. A pixel at an odd x goes into the low nibble of a byte whose high
// nibble is already the pixel in front of it; the low nibble is masked off
// first, since on the wide road it may hold what a block store left there
// (a run or literal that ends at an odd x stores whole bytes, as every byte
// from x on is free), and the codes that pass over pixels clear it.
int32_t DIBKIT_RLE_ROWS(DecodeRle4Row)(uint8_t* row, V_HFILE file, int32_t stride, int64_t room,
                                       ReadState* rs, _RLEDATA* rle) {
  if (stride < 0) stride = 0;
  const int64_t pixels = static_cast<int64_t>(stride) * 2;
  const int32_t limit = pixels < 0x7FFFFFFF ? static_cast<int32_t>(pixels) : 0x7FFFFFFF;
  int32_t x = 0;
  const bool wide = room - stride >= kRowSlack;
  if (!BeginRow(row, stride, rle, limit, &x, wide, 1)) return stride;
  ByteSource src(file, rs);
  for (;;) {
    if (wide && src.Available() > kFastBytes) {
      bool done = false;
      const uint8_t* here = src.Here();
      const uint8_t* next = FastRle4(row, here, here + (src.Available() - kFastBytes),
                                     src.Here() - src.Position(), &x, limit, rle, &done);
      src.Advance(static_cast<int32_t>(next - here));
      if (done) break;
    }
    if (TakeRle4Code(src, row, &x, limit, rle, wide)) break;
  }
  src.Sync();
  return stride;
}

#if !defined(DIBKIT_RLE_AVX2_COPY)
#if defined(DIBKIT_RLE_AVX2)
int32_t DecodeRle8RowAvx2(uint8_t* row, V_HFILE file, int32_t stride, int64_t room, ReadState* rs,
                          _RLEDATA* rle);
int32_t DecodeRle4RowAvx2(uint8_t* row, V_HFILE file, int32_t stride, int64_t room, ReadState* rs,
                          _RLEDATA* rle);
#endif

int32_t DecodeRle8Row(uint8_t* row, V_HFILE file, int32_t stride, int64_t room, ReadState* rs,
                      _RLEDATA* rle) {
#if defined(DIBKIT_RLE_AVX2)
  if (__builtin_cpu_supports("avx2")) return DecodeRle8RowAvx2(row, file, stride, room, rs, rle);
#endif
  return DecodeRle8RowHere(row, file, stride, room, rs, rle);
}

int32_t DecodeRle4Row(uint8_t* row, V_HFILE file, int32_t stride, int64_t room, ReadState* rs,
                      _RLEDATA* rle) {
#if defined(DIBKIT_RLE_AVX2)
  if (__builtin_cpu_supports("avx2")) return DecodeRle4RowAvx2(row, file, stride, room, rs, rle);
#endif
  return DecodeRle4RowHere(row, file, stride, room, rs, rle);
}
#endif

}  // namespace bmp
