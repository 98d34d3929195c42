/*
 * Loads or walks a BMP's pixel data with as little work as the data flow allows. Load opens the
 * file and sends it to Plain, which gathers raw rows, or to Rle, which decodes them; both build a
 * row in the row buffer before copying it to the bitmap. Reader keeps a sliding window of the
 * file, and FollowCodes takes one code at a time from it and hands it to a Decode, which stores
 * pixels, or to a Walker, which only counts them.
 */
#include "Least.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace least {
namespace {

typedef uint8_t Block __attribute__((vector_size(16)));

// Writes whole 16-byte blocks, so n = 17 touches 32 bytes. The target needs up to 15 spare bytes,
// which the row buffer's slack gives at its end.
inline void Fill(uint8_t* to, uint8_t v, unsigned n) {
  const Block b = Block{} + v;
  for (unsigned i = 0; i < n; i += 16) memcpy(to + i, &b, 16);
}

// Overshoots as Fill does, and on the reading side too, so the source needs the same spare room.
inline void Copy(uint8_t* to, const uint8_t* from, unsigned n) {
  for (unsigned i = 0; i < n; i += 16) memcpy(to + i, from + i, 16);
}

class Reader {
 public:
  Reader(int fd, uint64_t at, uint8_t* buffer) : fd_(fd), at_(at), b_(buffer) {}
  // Makes at least `need` bytes readable at p() unless the file ends first.
  bool Ensure(size_t need) {
    // True at the end of the file as well, so the caller must still check left().
    if (have_ - p_ >= need || eof_) return true;
    // Moves the unread rest to the front, where it may overlap itself. The rest is shorter than
    // `need`, so rest and new stretch fit the buffer while `need` is within kSlack. Pointers taken
    // from p() before this are stale.
    memmove(b_, b_ + p_, have_ - p_);
    have_ -= p_;
    p_ = 0;
    const ssize_t n = pread(fd_, b_ + have_, kReadBytes, static_cast<off_t>(at_));
    if (n < 0) return false;
    if (n == 0) eof_ = true;
    at_ += static_cast<uint64_t>(n);
    have_ += static_cast<size_t>(n);
    return true;
  }
  const uint8_t* p() const { return b_ + p_; }
  size_t left() const { return have_ - p_; }
  void Skip(size_t n) { p_ += n; }

 private:
  int fd_;
  uint64_t at_;
  uint8_t* b_;
  size_t have_ = 0, p_ = 0;
  bool eof_ = false;
};

bool Plain(int fd, const Job& job, uint8_t* buffer, uint8_t* row, uint8_t* bitmap) {
  uint64_t at = job.dataOffset;
  size_t have = 0, p = 0;
  const size_t stride = static_cast<size_t>(job.stride);
  for (int y = 0; y < job.height; ++y) {
    size_t got = 0;
    while (got < stride) {
      // A row may straddle two reads: with a stride of 12000, a full 65536-byte stretch holds five
      // rows and 5536 bytes of the sixth, whose other 6464 come after the refill.
      if (p == have) {
        const ssize_t n = pread(fd, buffer, kReadBytes, static_cast<off_t>(at));
        if (n <= 0) return false;
        at += static_cast<uint64_t>(n);
        have = static_cast<size_t>(n);
        p = 0;
      }
      const size_t take = std::min(stride - got, have - p);
      memcpy(row + got, buffer + p, take);
      got += take;
      p += take;
    }
    memcpy(bitmap + static_cast<size_t>(y) * stride, row, stride);
  }
  return true;
}

// Follows the RLE8 or RLE4 codes of the bench's files (runs, literals, ends
// of line and the end of the bitmap; no deltas) and hands each to `on`:
// on.Run(count, value), on.Literal(bytes, count) and on.EndOfLine(); the
// last returns false to stop. True once the end of the bitmap is read and
// on.Done() agrees.
template <typename On>
bool FollowCodes(Reader& in, bool four, On& on) {
  for (;;) {
    // The longest code is 2 + 255 bytes and a pad, 258 in all, so one call covers any code.
    if (!in.Ensure(260)) return false;
    if (in.left() < 2) return false;
    const uint8_t* c = in.p();
    const unsigned count = c[0], v = c[1];
    if (count != 0) {
      in.Skip(2);
      on.Run(count, v);
      continue;
    }
    if (v == 0 || v == 1) {  // end of line, end of bitmap
      in.Skip(2);
      // The end of the bitmap also closes the last row. Decode refuses a separate end of line
      // before it, as that would count one row too many.
      if (!on.EndOfLine()) return false;
      if (v == 1) return on.Done();
      continue;
    }
    if (v == 2) return false;  // the bench's files hold no deltas
    // Five RLE4 pixels take 3 bytes and a pad, so 6 are skipped with the code's own two.
    const unsigned bytes = four ? (v + 1) / 2 : v;
    on.Literal(c + 2, v);
    in.Skip(2 + bytes + (bytes & 1));
  }
}

// Rebuilds each row in the row buffer and copies it into the bitmap.
struct Decode {
  const Job& job;
  uint8_t* row;
  uint8_t* bitmap;
  bool four;
  unsigned x = 0;  // in pixels
  int y = 0;

  void Run(unsigned count, unsigned v) {
    if (!four) {
      Fill(row + x, static_cast<uint8_t>(v), count);
    } else {
      unsigned n = count, value = v, at = x;
      // At an odd pixel the run starts in a low half and the value's halves swap for the rest. x =
      // 3, count 4, value 0x12: row[1] gets 1 in its low half, then 0x21 fills from row[2].
      if (at & 1) {
        row[at >> 1] = static_cast<uint8_t>((row[at >> 1] & 0xF0) | (value >> 4));
        value = ((value << 4) | (value >> 4)) & 0xFF;
        ++at;
        --n;
      }
      if (n) Fill(row + (at >> 1), static_cast<uint8_t>(value), (n + 1) / 2);
    }
    x += count;
  }
  void Literal(const uint8_t* s, unsigned v) {
    if (!four) {
      Copy(row + x, s, v);
    } else if ((x & 1) == 0) {
      Copy(row + (x >> 1), s, (v + 1) / 2);
    } else {
      // Shifts the literal by half a byte. x = 3, four pixels 0x12 0x34: d[0] takes the 1, d[1] is
      // 0x23 and d[2] starts with 4; its low half comes from the byte behind the literal and lies
      // past its last pixel.
      uint8_t* d = row + (x >> 1);
      d[0] = static_cast<uint8_t>((d[0] & 0xF0) | (s[0] >> 4));
      const unsigned last = ((x + v - 1) >> 1) - (x >> 1);
      for (unsigned i = 1; i <= last; ++i) d[i] = static_cast<uint8_t>((s[i - 1] << 4) | (s[i] >> 4));
    }
    x += v;
  }
  bool EndOfLine() {
    // Checked before the copy, so that no row lands behind the bitmap's last.
    if (y >= job.height) return false;
    memcpy(bitmap + static_cast<size_t>(y) * static_cast<size_t>(job.stride), row, static_cast<size_t>(job.stride));
    ++y;
    x = 0;
    return true;
  }
  bool Done() const { return y == job.height; }
};

// Moves along the rows and stores nothing.
struct Walker {
  // Not set back at line ends, so it becomes the sum over all rows.
  uint64_t x = 0;
  void Run(unsigned count, unsigned) { x += count; }
  void Literal(const uint8_t*, unsigned v) { x += v; }
  bool EndOfLine() { return true; }
  bool Done() const { return true; }
};

bool Rle(int fd, const Job& job, uint8_t* buffer, uint8_t* row, uint8_t* bitmap) {
  Reader in(fd, job.dataOffset, buffer);
  Decode on{job, row, bitmap, job.compression == 2};
  return FollowCodes(in, job.compression == 2, on);
}

bool WalkCodes(int fd, const Job& job, uint8_t* buffer, uint64_t* pixels) {
  Reader in(fd, job.dataOffset, buffer);
  Walker on;
  // *pixels stays untouched on failure.
  if (!FollowCodes(in, job.compression == 2, on)) return false;
  *pixels = on.x;
  return true;
}

}  // namespace

// For RLE jobs only: any compression but 2 is followed as RLE8.
bool Walk(const Job& job, uint8_t* readBuffer, uint64_t* pixels) {
  const int fd = open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = WalkCodes(fd, job, readBuffer, pixels);
  close(fd);
  return ok;
}

bool Load(const Job& job, uint8_t* readBuffer, uint8_t* row, uint8_t* bitmap) {
  const int fd = open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = job.compression == 1 || job.compression == 2 ? Rle(fd, job, readBuffer, row, bitmap)
                                                               : Plain(fd, job, readBuffer, row, bitmap);
  close(fd);
  return ok;
}

}  // namespace least
