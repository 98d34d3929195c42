// RLE decoders: rebuild one plain row per call from the RLE8 or RLE4 code
// stream in the pump's read buffer. The stream does not break at rows by
// itself (end of bitmap and deltas reach past the current row), so the state
// of one load (_RLEDATA) carries across calls. Bad streams never fail: runs
// are clipped to the row, data that ends early reads as end-of-line codes.
#include <string.h>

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

// Copies n stream bytes into dest, as many at a time as the buffer holds.
inline void TakeBytes(ByteSource& src, uint8_t* dest, int32_t n) {
  while (n > 0) {
    int32_t avail = src.Available();
    if (avail <= 0) {
      *dest++ = src.Next();
      --n;
      continue;
    }
    if (avail > n) avail = n;
    memcpy(dest, src.Here(), static_cast<size_t>(avail));
    src.Advance(avail);
    dest += avail;
    n -= avail;
  }
}

// The codes behind a 0 other than literal runs, alike for both depths:
// 0 0 ends the row, 0 1 the bitmap, and 0 2 dx dy moves on in this row
// (dy 0) or to a later one, which then starts at x + dx.
enum class Escape { kGoOn, kRowDone };
inline Escape TakeEscape(uint8_t c, ByteSource& src, _RLEDATA* rle, int32_t* x, int32_t limit) {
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

// Steps shared by both decoders before any code is read. Returns false when
// the row stays empty (end of bitmap seen, or a delta's pending rows).
inline bool BeginRow(uint8_t* row, int32_t stride, _RLEDATA* rle, int32_t limit, int32_t* x) {
  memset(row, 0, static_cast<size_t>(stride));
  if (rle->bEndOfBitmap == 1) return false;
  if (rle->nPendingRows != 0) {
    --rle->nPendingRows;
    return false;
  }
  *x = rle->nStartX < 0 ? 0 : Saturate(rle->nStartX, limit);
  rle->nStartX = 0;
  return true;
}

}  // namespace

// RLE8: x is the byte index. Fills the row's stride bytes (untouched pixels
// 0) and returns the stride.
int32_t DecodeRle8Row(uint8_t* row, V_HFILE file, int32_t stride, ReadState* rs, _RLEDATA* rle) {
  if (stride < 0) stride = 0;
  const int32_t limit = stride;
  int32_t x = 0;
  if (!BeginRow(row, stride, rle, limit, &x)) return stride;
  ByteSource src(file, rs);
  for (;;) {
    const uint8_t a = src.Next();
    if (a != 0) {
      const uint8_t v = src.Next();
      const int32_t n = Clip(x, a, limit);
      memset(row + x, v, static_cast<size_t>(n));
      x += n;
      continue;
    }
    const uint8_t c = src.Next();
    if (c <= 2) {
      if (TakeEscape(c, src, rle, &x, limit) == Escape::kRowDone) break;
      continue;
    }
    const int32_t n = Clip(x, c, limit);
    TakeBytes(src, row + x, n);
    x += n;
    src.SkipPad();
  }
  src.Sync();
  return stride;
}

// RLE4: x is the pixel index, the byte x / 2, the left pixel in the high
// nibble. A pixel at an odd x lands in a low nibble that is still 0 (x only
// grows within a row and the row starts cleared), so it is or-ed in.
int32_t DecodeRle4Row(uint8_t* row, V_HFILE file, int32_t stride, ReadState* rs, _RLEDATA* rle) {
  if (stride < 0) stride = 0;
  const int64_t pixels = static_cast<int64_t>(stride) * 2;
  const int32_t limit = pixels < 0x7FFFFFFF ? static_cast<int32_t>(pixels) : 0x7FFFFFFF;
  int32_t x = 0;
  if (!BeginRow(row, stride, rle, limit, &x)) return stride;
  ByteSource src(file, rs);
  for (;;) {
    const uint8_t a = src.Next();
    if (a != 0) {
      // Encoded run: high nibble, low nibble, high, ... of v.
      const uint8_t v = src.Next();
      int32_t n = Clip(x, a, limit);
      if (n == 0) continue;
      uint8_t pair = v;  // the byte two pixels make when the run is aligned
      if ((x & 1) != 0) {
        row[x >> 1] |= static_cast<uint8_t>(v >> 4);
        ++x;
        --n;
        pair = static_cast<uint8_t>((v << 4) | (v >> 4));
      }
      const int32_t bytes = n >> 1;
      memset(row + (x >> 1), pair, static_cast<size_t>(bytes));
      x += 2 * bytes;
      if ((n & 1) != 0) {
        row[x >> 1] = static_cast<uint8_t>(pair & 0xF0);
        ++x;
      }
      continue;
    }
    const uint8_t c = src.Next();
    if (c <= 2) {
      if (TakeEscape(c, src, rle, &x, limit) == Escape::kRowDone) break;
      continue;
    }
    // Literal run: only the pixels that fit are read, one byte per two.
    int32_t n = Clip(x, c, limit);
    if ((x & 1) == 0) {
      TakeBytes(src, row + (x >> 1), n >> 1);
      x += n & ~1;
      if ((n & 1) != 0) {
        row[x >> 1] = static_cast<uint8_t>(src.Next() & 0xF0);
        ++x;
      }
    } else {
      // Each stream byte straddles two row bytes.
      while (n > 0) {
        const uint8_t b = src.Next();
        row[x >> 1] |= static_cast<uint8_t>(b >> 4);
        ++x;
        --n;
        if (n == 0) break;
        row[x >> 1] = static_cast<uint8_t>(b << 4);
        ++x;
        --n;
      }
    }
    src.SkipPad();
  }
  src.Sync();
  return stride;
}

}  // namespace bmp
