// Large masks made from a bitmap's region: every save makes one, and large
// ones share a file of ones in memory, copied page by page where written.
// Each mask must read as ones wherever its region does not say otherwise,
// stay its own when another mask or the caller writes, and be released
// with the bitmap.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Support.h"

namespace {

using dt::Bytes;

struct Bmp {
  alignas(8) _BITMAPHANDLE b{};
  ~Bmp() { V_FreeBitmap(&b); }
  _BITMAPHANDLE* operator->() { return &b; }
  _BITMAPHANDLE* get() { return &b; }
};

bool Bit(const uint8_t* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

bool AllOnes(const _BITMAPHANDLE* m) {
  for (uint64_t i = 0; i < m->uPixelBytes; ++i)
    if (m->pPixels[i] != 0xFF) return false;
  return true;
}

class MaskOnes : public dt::LedgerTest {};

TEST_F(MaskOnes, LargeMasksWithoutRegionAreOnesAndEachIsItsOwn) {
  // From 1000 × 700 (88 KiB of mask) to 3000 × 2000 (750 KiB): the shared
  // file grows between them.
  for (const int32_t w : {1000, 3000}) {
    const int32_t h = w == 1000 ? 700 : 2000;
    SCOPED_TRACE(w);
    Bmp bmp;
    ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), w, h, 8), SUCCESS);
    Bmp first;
    ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), first.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
    EXPECT_EQ(+first->BytesPerLine, (w + 31) / 32 * 4);
    EXPECT_EQ(uint64_t{first->uPixelBytes}, uint64_t(first->BytesPerLine) * h);
    EXPECT_TRUE(AllOnes(first.get()));
    // Writes into one mask reach no other, made before or after.
    Bmp second;
    ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), second.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
    std::memset(first->pPixels, 0, first->uPixelBytes / 2);
    first->pPixels[first->uPixelBytes - 1] = 0x12;
    EXPECT_TRUE(AllOnes(second.get()));
    Bmp third;
    ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), third.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
    EXPECT_TRUE(AllOnes(third.get()));
    EXPECT_EQ(+first->pPixels[first->uPixelBytes - 1], 0x12);
    EXPECT_EQ(+first->pPixels[0], 0);
    // A record made into a mask again gives up its old pixels.
    ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), first.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
    EXPECT_TRUE(AllOnes(first.get()));
  }
}

TEST_F(MaskOnes, LargeMaskOfARegionClearsThePixelsOutside) {
  const int32_t w = 1100, h = 600;
  Bmp bmp;
  ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), w, h, 24), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(bmp.get(), 1), SUCCESS);
  // An AND mask (bit 0 inside) with a pattern that differs by row, and rows
  // near the end that are wholly inside or wholly outside.
  Bmp andMask;
  ASSERT_EQ(V_InitBitmap(andMask.get(), sizeof(_BITMAPHANDLE), w, h, 1), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(andMask.get(), 1), SUCCESS);
  std::vector<Bytes> rows;
  for (int r = 0; r < h; ++r) {
    Bytes row(static_cast<size_t>(andMask->BytesPerLine), 0);
    for (int x = 0; x < w; ++x) {
      const bool outside = r == h - 1 ? true : (r == h - 2 ? false : (x * 7 + r * 3) % 11 < 4);
      if (outside) row[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    ASSERT_EQ(V_PutBitmapRow(andMask.get(), row.data(), r, uint32_t(row.size())), SUCCESS);
    rows.push_back(row);
  }
  ASSERT_EQ(V_SetBitmapRgnFromMask(bmp.get(), nullptr, andMask.get(), 6), SUCCESS);
  Bmp made;
  ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), made.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = made->pPixels + uint64_t(r) * made->BytesPerLine;
    for (int x = 0; x < made->BytesPerLine * 8; ++x) {
      const bool want = x >= w ? true : !Bit(rows[r].data(), x);
      ASSERT_EQ(Bit(row, x), want) << "row " << r << " x " << x;
    }
  }
  // The region's mask shares nothing with a mask of every pixel made next.
  dibkit_RemoveRegion(bmp.get());
  Bmp plain;
  ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), plain.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
  EXPECT_TRUE(AllOnes(plain.get()));
}

}  // namespace
