// Row pump: the second half of every load of pixel rows. It reads the pixel
// data through one read buffer, has the RLE decoders rebuild compressed rows,
// converts 16-bit pixels with unusual masks to 5-5-5, restricts plain rows to
// a band when asked, and hands each row to the host's row callback in file
// order. The buffered and next-byte readers here are also what the RLE
// decoders and the icon mask step read through.
#include <string.h>

#include "Bmp.h"

namespace bmp {

namespace {

enum class RowDecoder { kPlain, kRle8, kRle4, kNone };

// Compression 0 is always plain. Any other compression at 8 or 4 bits means
// RLE8 or RLE4 whatever its value says (real files carry odd values there);
// at other depths the value decides, and an unknown one reads nothing.
RowDecoder ChooseDecoder(uint32_t compression, int32_t bitsPerPixel) {
  if (compression == 0) return RowDecoder::kPlain;
  if (bitsPerPixel == 8) return RowDecoder::kRle8;
  if (bitsPerPixel == 4) return RowDecoder::kRle4;
  switch (compression) {
    case 1: return RowDecoder::kRle8;
    case 2: return RowDecoder::kRle4;
    case 3: return RowDecoder::kPlain;
    default: return RowDecoder::kNone;
  }
}

// Per-channel state of the 16-bit conversion, derived once per load. The
// channel's value is ((p & mask) >> shift), placed with its top bit on the
// top bit of its 5-bit field and cut to that field. That is one mask and one
// net shift: the bits the first shift drops are cleared from the mask
// instead, so the value moves left by `left` or right by `right` (one of them
// 0) in a single step. A net right shift of 16 or more leaves nothing of a
// 16-bit pixel, and only the mask's low 16 bits can match one.
struct Convert16 {
  uint16_t mask[3];
  uint16_t left[3];
  uint16_t right[3];
};

int32_t CountBits(uint32_t v) {
  int32_t n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

// The shift count is the number of clear bits below the mask's highest set
// bit (for a contiguous mask, the position of its lowest bit); the width is
// the number of set bits. The value then has at most `width` bits, so placed
// under the field's top bit it stays within 16 bits.
void DeriveConvert16(const _LOADDISPATCH* ld, Convert16* c) {
  const uint32_t masks[3] = {ld->uRedMask, ld->uGreenMask, ld->uBlueMask};
  constexpr int32_t kFieldTop[3] = {15, 10, 5};  // one past the field's top bit
  for (int i = 0; i < 3; ++i) {
    const uint32_t m = masks[i];
    const int32_t width = CountBits(m);
    int32_t top = 0;  // one past the highest set bit
    for (uint32_t v = m; v != 0; v >>= 1) ++top;
    const int32_t shift = top - width;
    const int32_t place = kFieldTop[i] - width;  // left (> 0) or right (< 0) after the shift
    const int32_t net = place - shift;           // one step: > 0 left, < 0 right
    uint32_t kept = shift < 32 ? m & ~((1u << shift) - 1u) & 0xFFFFu : 0u;
    if (net <= -16) kept = 0;
    c->mask[i] = static_cast<uint16_t>(kept);
    c->left[i] = static_cast<uint16_t>(net > 0 && kept != 0 ? net : 0);
    c->right[i] = static_cast<uint16_t>(net < 0 && kept != 0 ? -net : 0);
  }
}

inline uint16_t Convert16Pixel(const Convert16& c, uint16_t p) {
  const uint32_t red = (static_cast<uint32_t>(p & c.mask[0]) << c.left[0]) >> c.right[0];
  const uint32_t green = (static_cast<uint32_t>(p & c.mask[1]) << c.left[1]) >> c.right[1];
  const uint32_t blue = (static_cast<uint32_t>(p & c.mask[2]) << c.left[2]) >> c.right[2];
  return static_cast<uint16_t>((red & 0x7C00u) | (green & 0x03E0u) | (blue & 0x001Fu));
}

// Rewrites stride / 2 little-endian pixels from `from` into the row (the
// same bytes or others), padding included, in 5-5-5 layout; bit 15 ends up
// 0. Sixteen pixels at a time on 16-bit vector lanes where the compiler
// offers them and the bytes are in host order.
inline __attribute__((always_inline)) void ConvertPixels16(const Convert16& c, uint8_t* row,
                                                           const uint8_t* from, int32_t stride) {
  const int32_t pixels = stride / 2;
  int32_t i = 0;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  typedef uint16_t Lanes __attribute__((vector_size(32)));
  constexpr int kLanes = 16;
  const Lanes zero = {};
  const Lanes m0 = zero + c.mask[0];
  const Lanes m1 = zero + c.mask[1];
  const Lanes m2 = zero + c.mask[2];
  const int l0 = c.left[0], l1 = c.left[1], l2 = c.left[2];
  const int r0 = c.right[0], r1 = c.right[1], r2 = c.right[2];
  const Lanes fr = zero + static_cast<uint16_t>(0x7C00);
  const Lanes fg = zero + static_cast<uint16_t>(0x03E0);
  const Lanes fb = zero + static_cast<uint16_t>(0x001F);
  for (; i + kLanes <= pixels; i += kLanes) {
    Lanes p;
    memcpy(&p, from + 2 * i, sizeof p);
    const Lanes red = (((p & m0) << l0) >> r0) & fr;
    const Lanes green = (((p & m1) << l1) >> r1) & fg;
    const Lanes blue = (((p & m2) << l2) >> r2) & fb;
    const Lanes out = red | green | blue;
    memcpy(row + 2 * i, &out, sizeof out);
  }
#endif
  for (; i < pixels; ++i) {
    uint8_t* q = row + 2 * i;
    const uint8_t* f = from + 2 * i;
    const uint16_t out = Convert16Pixel(c, static_cast<uint16_t>(f[0] | (f[1] << 8)));
    q[0] = static_cast<uint8_t>(out);
    q[1] = static_cast<uint8_t>(out >> 8);
  }
}

// On x86-64 a second copy uses 32-byte registers where the processor has
// them (the default copy moves 16 bytes at a time); chosen at the call, not
// by the loader, so that nothing runs before the program's own start.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DIBKIT_CONVERT16_WIDE 1
__attribute__((target("avx2"))) void ConvertRow16Wide(const Convert16& c, uint8_t* row,
                                                      const uint8_t* from, int32_t stride) {
  ConvertPixels16(c, row, from, stride);
}
#endif

void ConvertRow16(const Convert16& c, uint8_t* row, const uint8_t* from, int32_t stride) {
#ifdef DIBKIT_CONVERT16_WIDE
  if (__builtin_cpu_supports("avx2")) {
    ConvertRow16Wide(c, row, from, stride);
    return;
  }
#endif
  ConvertPixels16(c, row, from, stride);
}

// Copies a plain row out of the read buffer into the row buffer. Rows under
// 4 KiB go in 32-byte moves on x86-64 with AVX2: with a call a row, a short
// loop of its own takes them about 5 % faster than the C library's copy
// (measured on whole loads of 1 KiB rows); from 4 KiB on the C library's
// string move is as fast or faster.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DIBKIT_COPY_ROW_WIDE 1
__attribute__((target("avx2"))) void CopyRowWide(uint8_t* to, const uint8_t* from, size_t n) {
  typedef uint8_t Block __attribute__((vector_size(32)));
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    Block a, b, c, d;
    memcpy(&a, from + i, 32);
    memcpy(&b, from + i + 32, 32);
    memcpy(&c, from + i + 64, 32);
    memcpy(&d, from + i + 96, 32);
    memcpy(to + i, &a, 32);
    memcpy(to + i + 32, &b, 32);
    memcpy(to + i + 64, &c, 32);
    memcpy(to + i + 96, &d, 32);
  }
  memcpy(to + i, from + i, n - i);
}
#endif

inline void CopyRow(uint8_t* to, const uint8_t* from, size_t n) {
#ifdef DIBKIT_COPY_ROW_WIDE
  if (n >= 256 && n < 4096 && __builtin_cpu_supports("avx2")) {
    CopyRowWide(to, from, n);
    return;
  }
#endif
  memcpy(to, from, n);
}

// Refills the read buffer with one read of up to its capacity. A host that
// claims more than was asked is held to the buffer's size.
inline int32_t Fill(V_HFILE file, ReadState* rs) {
  int32_t got = V_RedirectedRead(file, rs->buffer, static_cast<uint32_t>(rs->capacity));
  if (got > rs->capacity) got = rs->capacity;
  rs->valid = got;
  return got;
}

}  // namespace

// The row width the pump is given sizes its row buffer (width × 4 bytes) and
// its stride; both must stay within 32 bits, and a negative width describes
// no row at all.
bool PumpRowFits(int32_t bitsPerPixel, int64_t rowWidth) {
  if (rowWidth < 0 || rowWidth > 0x3FFFFFFF) return false;
  switch (bitsPerPixel) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32:
      return StrideFits(bitsPerPixel, static_cast<int32_t>(rowWidth));
    default:
      return true;  // the stride is 0: nothing is read per row
  }
}

// Copies up to n bytes of the file into dest through the read buffer and
// returns how many came. Refills the buffer whenever it is used up; a refill
// that brings nothing ends the copy (and the next call tries again).
int32_t ReadBuffered(V_HFILE file, uint8_t* dest, int32_t n, ReadState* rs) {
  if (n <= 0) return 0;
  int32_t remaining = n;
  while (remaining > 0) {
    if (rs->position >= rs->valid) {
      rs->position = 0;
      if (Fill(file, rs) <= 0) break;
    }
    int32_t take = rs->valid - rs->position;
    if (take > remaining) take = remaining;
    memcpy(dest, rs->buffer + rs->position, static_cast<size_t>(take));
    rs->position += take;
    dest += take;
    remaining -= take;
  }
  return n - remaining;
}

// One byte of the file through the read buffer; 0 once the data has ended,
// with the position left where it was so that the next call tries a read
// again.
uint8_t ReadNextByte(V_HFILE file, ReadState* rs) {
  if (rs->position < rs->valid) return rs->buffer[rs->position++];
  if (Fill(file, rs) <= 0) return 0;
  rs->position = 1;
  return rs->buffer[0];
}

// Reads, decodes and delivers the rows of one image. Owns the row buffer and
// the read buffer for the call and frees both on every road out; the file
// stays open. Statuses: SUCCESS, ERR_FORMAT (a row width whose buffers would
// not fit 32 bits), ERR_MEMORY, ERR_READ (a plain row short before the last
// row without tolerance), the mask step's status, or the row callback's.
int32_t RunRowPump(_LOADDISPATCH* ld, V_HFILE file, const PumpArgs& args) {
  if (!PumpRowFits(args.bitsPerPixel, args.rowWidth)) return ERR_FORMAT;
  const int32_t stride = RowStride(args.bitsPerPixel, args.rowWidth);

  // The row buffer, with room behind it for the RLE decoders' wide stores
  // where that still fits 32 bits.
  const uint64_t rowBytes = static_cast<uint64_t>(args.rowWidth) * 4u;
  const uint64_t room = rowBytes + kRowSlack <= UINT32_MAX ? rowBytes + kRowSlack : rowBytes;
  HostBlock rowBlock;
  int32_t status = rowBlock.Alloc(static_cast<uint32_t>(room), 1, __LINE__);
  if (status != SUCCESS) return status;
  // A negative size cannot be allocated; asking the host for it as an
  // unsigned count would be a request for gigabytes.
  if (ld->nReadBufferSize < 0) return ERR_MEMORY;
  HostBlock readBlock;
  status = readBlock.Alloc(static_cast<uint32_t>(ld->nReadBufferSize), 1, __LINE__);
  if (status != SUCCESS) return status;

  uint8_t* const row = rowBlock.get();
  ReadState rs;
  rs.buffer = readBlock.get();
  rs.capacity = ld->nReadBufferSize;
  rs.valid = rs.capacity;
  // Past the valid bytes so that the first take fills the buffer. One past
  // the capacity, except where that would leave int32.
  rs.position = rs.capacity < 0x7FFFFFFF ? rs.capacity + 1 : rs.capacity;
  _RLEDATA rle;
  memset(&rle, 0, sizeof rle);
  const RowDecoder decoder = ChooseDecoder(args.compression, args.bitsPerPixel);
  const bool plainOrNone = decoder == RowDecoder::kPlain || decoder == RowDecoder::kNone;

  // Rows are numbered in file order; a band (plain data only: compressed rows
  // cannot be skipped without decoding them) is turned into file rows. Worked
  // in 64 bits: the band's fields are the caller's and may lie anywhere.
  int64_t firstRow = 0;
  int64_t endRow = args.height;
  if (ld->bUseBand != 0 && plainOrNone) {
    if (ld->pBitmap->ViewPerspective == VIEW_BOTTOM_UP) {
      firstRow = static_cast<int64_t>(args.height) - ld->nBandRows - ld->nBandTop;
    } else {
      firstRow = ld->nBandStart;
    }
    endRow = firstRow + ld->nBandRows;
    if (firstRow != 0) {
      (void)V_RedirectedSeek(file, static_cast<int64_t>(stride) * firstRow, 1);
    }
  }

  const bool tolerate =
      ld->pLoadOptions != nullptr && (ld->pLoadOptions->Flags & OPT_TOLERATE_SHORT_READ) != 0;
  const bool convert = args.convert16 != 0 && decoder == RowDecoder::kPlain;
  Convert16 conv{};
  if (convert) DeriveConvert16(ld, &conv);
  const uint32_t rawFlag = plainOrNone ? ROWCB_RAW : 0u;
  const int64_t lastFileRow = static_cast<int64_t>(args.height) - 1;

  status = SUCCESS;
  for (int64_t r = firstRow; r < endRow; ++r) {
    switch (decoder) {
      case RowDecoder::kPlain: {
        int32_t got;
        if (stride <= rs.valid - rs.position) {
          // The whole row is in the buffer: one copy, converted on the way
          // where the pixels need it.
          const uint8_t* from = rs.buffer + rs.position;
          if (convert) ConvertRow16(conv, row, from, stride);
          else CopyRow(row, from, static_cast<size_t>(stride));
          rs.position += stride;
          break;
        }
        got = ReadBuffered(file, row, stride, &rs);
        if (got < stride && r < endRow - 1 && !tolerate) return ERR_READ;
        if (convert) ConvertRow16(conv, row, row, stride);
        break;
      }
      case RowDecoder::kRle8:
        (void)DecodeRle8Row(row, file, stride, static_cast<int64_t>(room), &rs, &rle);
        break;
      case RowDecoder::kRle4:
        (void)DecodeRle4Row(row, file, stride, static_cast<int64_t>(room), &rs, &rle);
        break;
      case RowDecoder::kNone:
        break;  // the row goes out as the buffer holds it
    }
    if (r == lastFileRow && args.firstWord == 0) {
      status = ReadIconMask(file, ld->pBitmap, &rs, args.bitsPerPixel);
      if (status != SUCCESS) return status;
    }
    uint32_t flags = ROWCB_BASE | rawFlag;
    if (r == 0) flags |= ROWCB_FIRST;
    if (r == endRow - 1) flags |= ROWCB_LAST;
    status = ld->pfnRowCallback(ld->pFileInfo, ld->pBitmap, row, flags,
                                static_cast<int32_t>(r - firstRow), 1, ld->pUserData);
    if (status != SUCCESS) break;
  }
  readBlock.Free();
  rowBlock.Free();
  return status;
}

}  // namespace bmp
