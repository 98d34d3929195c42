// The host's bitmaps and regions (host/kernel/Bitmaps.cpp): set-up and its
// refusals, pixel memory and rows, empty and large bitmaps, palettes new and
// fixed, the display dispatch, and regions to masks and back. Every case ends
// with the ledger balanced.
#include <cstring>
#include <string>
#include <vector>

#include "KernelTest.h"
#include "Support.h"

namespace {

using namespace kernel_test;
using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::Bytes;

// ---------------------------------------------------------------------------
// Bitmaps

TEST_F(Kernel, InitBitmapSetsUpGeometryAndRefusesWhatDoesNotFit) {
  // Expected status and stride for one geometry. The stride is compared only when V_InitBitmap
  // succeeds, so the 0 in a refused row is never looked at.
  struct Case {
    const char* name;
    int32_t w, h, bpp;
    int32_t status;
    int32_t stride;
  };
  // Strides are the row's bits rounded up to whole 32-bit units: 33 pixels at 1 bpp take 64 bits,
  // so 8 bytes, and 5 pixels at 24 bpp take 120 bits, so 16 bytes. 0x1FFFFFFF pixels at 32 bpp
  // give 0x7FFFFFFC, the largest multiple of 4 an int32_t holds. In size_past_address_space the
  // stride of 2^30 still fits, and it is the product with 2^20 rows, 2^50 bytes, that gets
  // refused.
  const Case kCases[] = {
      {"1bpp_3", 3, 2, 1, SUCCESS, 4},
      {"1bpp_33", 33, 1, 1, SUCCESS, 8},
      {"4bpp_9", 9, 1, 4, SUCCESS, 8},
      {"8bpp_5", 5, 3, 8, SUCCESS, 8},
      {"16bpp_3", 3, 1, 16, SUCCESS, 8},
      {"24bpp_5", 5, 1, 24, SUCCESS, 16},
      {"32bpp_3", 3, 1, 32, SUCCESS, 12},
      {"width_0", 0, 5, 8, SUCCESS, 0},
      {"height_0", 7, 0, 24, SUCCESS, 24},
      {"negative_width", -1, 1, 8, ERR_FORMAT, 0},
      {"negative_height", 1, -1, 8, ERR_FORMAT, 0},
      {"height_int_min", 1, INT32_MIN, 8, ERR_FORMAT, 0},
      {"stride_past_int32", 0x7FFFFFFF, 1, 32, ERR_FORMAT, 0},
      {"stride_just_fits", 0x1FFFFFFF, 0, 32, SUCCESS, 0x7FFFFFFC},
      {"size_past_address_space", 0x40000000, 0x100000, 8, ERR_FORMAT, 0},
      {"depth_3", 4, 4, 3, ERR_BPP, 0},
      {"depth_0", 4, 4, 0, ERR_BPP, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    _BITMAPHANDLE* b = static_cast<_BITMAPHANDLE*>(V_LocalAlloc(1, sizeof(_BITMAPHANDLE), __LINE__, kPath));
    ASSERT_NE(b, nullptr);
    // Garbage instead of zeros, so that a field V_InitBitmap forgets to set fails the checks
    // below. It also leaves a non-null pPixels in the record, which V_InitBitmap must not take for
    // pixels it has to release.
    std::memset(b, 0xCD, sizeof *b);
    int32_t st = V_InitBitmap(b, sizeof(_BITMAPHANDLE), c.w, c.h, c.bpp);
    EXPECT_STATUS(st, c.status);
    if (st == SUCCESS) {
      EXPECT_EQ(b->uStructSize, sizeof(_BITMAPHANDLE));
      EXPECT_EQ(b->Width, c.w);
      EXPECT_EQ(b->Height, c.h);
      EXPECT_EQ(b->BitsPerPixel, c.bpp);
      EXPECT_EQ(b->BytesPerLine, c.stride);
      EXPECT_EQ(b->ViewPerspective, VIEW_BOTTOM_UP);
      EXPECT_EQ(b->Order, c.bpp > 8 ? ORDER_BGR : ORDER_RGB);
      // The unary plus hands EXPECT_EQ a temporary value. The macro takes its arguments by
      // reference and would otherwise bind to the field inside the record itself.
      EXPECT_EQ(+b->Palette, nullptr);
      EXPECT_EQ(+b->pPixels, nullptr);
      EXPECT_EQ(+b->pRegion, nullptr);
      EXPECT_EQ(b->Flags.Allocated, 0u);
      EXPECT_EQ(b->ColorsUsed, 0);
    }
    // Nothing was allocated: the record can go without V_FreeBitmap.
    V_LocalFree(b, __LINE__, kPath);
    EXPECT_TRUE(dt::LedgerBalanced());
  }
  Bmp b;
  // The size argument has to match the record: 100 is refused with the same status as a null
  // record.
  EXPECT_STATUS(V_InitBitmap(b.get(), 100, 1, 1, 8), ERR_FORMAT);
  EXPECT_STATUS(V_InitBitmap(nullptr, sizeof(_BITMAPHANDLE), 1, 1, 8), ERR_FORMAT);
}

TEST_F(Kernel, AllocateGivesZeroedPixelsAndRowsStayInside) {
  Bmp b;
  // 5 pixels at 8 bpp round up to a stride of 8, so 3 rows make the 24 bytes checked below.
  ASSERT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 5, 3, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(b.get(), 1), SUCCESS);
  EXPECT_EQ(b->Flags.Allocated, 1u);
  ASSERT_NE(+b->pPixels, nullptr);
  EXPECT_EQ(+b->uPixelBytes, 24u);
  EXPECT_EQ(Bytes(b->pPixels, b->pPixels + 24), Bytes(24, 0));

  const uint8_t row[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // More bytes than a row: only the row's 8 are taken.
  EXPECT_EQ(V_PutBitmapRow(b.get(), row, 1, 12), SUCCESS);
  // A short write changes only the bytes it brings: the last 5 of row 2 must stay 0.
  EXPECT_EQ(V_PutBitmapRow(b.get(), row, 2, 3), SUCCESS);
  Bytes expect(24, 0);
  // Row 1 starts at byte 8 and row 2 at byte 16; row 0 was never written and stays 0.
  std::memcpy(&expect[8], row, 8);
  std::memcpy(&expect[16], row, 3);
  EXPECT_EQ(Bytes(b->pPixels, b->pPixels + 24), expect);
  uint8_t out[12];
  // The 0xEE filler shows where V_GetBitmapRow stops: asked for 12 bytes, it may write only the 8
  // of the stride.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(V_GetBitmapRow(b.get(), out, 1, 12), SUCCESS);
  EXPECT_EQ(Bytes(out, out + 12), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE}));
  // -1 and 3 lie just outside rows 0 to 2. The two extremes would overflow a 32-bit row times
  // stride if that were computed before the range check.
  for (int32_t r : {-1, 3, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(r);
    EXPECT_STATUS(V_PutBitmapRow(b.get(), row, r, 8), ERR_FORMAT);
    EXPECT_STATUS(V_GetBitmapRow(b.get(), out, r, 8), ERR_FORMAT);
  }
  // Compared again after the refusals, to show that a refused put wrote nothing.
  EXPECT_EQ(Bytes(b->pPixels, b->pPixels + 24), expect);
  EXPECT_STATUS(V_GetBitmapRow(b.get(), nullptr, 0, 8), ERR_FORMAT);

  // Access nests; a release hands back the status it was given.
  EXPECT_EQ(V_IntAccessBitmap(b.get(), 0), SUCCESS);
  EXPECT_EQ(V_IntAccessBitmap(b.get(), 0), SUCCESS);
  // Two accesses need two releases; the count must be back at 0 after the second one.
  EXPECT_EQ(b->nAccessCount, 2);
  EXPECT_STATUS(V_IntReleaseBitmap(b.get(), 1, ERR_READ), ERR_READ);
  EXPECT_EQ(V_IntReleaseBitmap(b.get(), 1, SUCCESS), SUCCESS);
  EXPECT_EQ(b->nAccessCount, 0);
  // The count is already 0 here, and the status still comes back unchanged, even a value that is
  // not one of the named codes.
  EXPECT_EQ(V_IntReleaseBitmap(b.get(), 1, -1000), -1000);

  V_FreeBitmap(b.get());
  EXPECT_EQ(b->Flags.Allocated, 0u);
  EXPECT_EQ(+b->pPixels, nullptr);
  V_FreeBitmap(b.get());  // twice is harmless
  // Row 0 was readable before the free; without pixels it is refused.
  EXPECT_STATUS(V_GetBitmapRow(b.get(), out, 0, 8), ERR_FORMAT);
  EXPECT_TRUE(dt::LedgerBalanced());
}

TEST_F(Kernel, EmptyAndLargeBitmaps) {
  for (auto [w, h] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{0, 0}}) {
    Bmp b;
    ASSERT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), w, h, 24), SUCCESS);
    // Zero bytes of pixels still count as an allocation: the call succeeds and sets Allocated, so
    // callers need no special case for empty bitmaps.
    ASSERT_EQ(V_AllocateBitmap(b.get(), 1), SUCCESS);
    EXPECT_EQ(b->Flags.Allocated, 1u);
    EXPECT_EQ(+b->uPixelBytes, 0u);
    uint8_t row[4] = {};
    // Rows of 0 bytes inside a bitmap 0 pixels wide are taken; rows of a
    // bitmap 0 rows high land outside it.
    EXPECT_STATUS(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE, 0, 1, nullptr),
                  h > 0 ? SUCCESS : ERR_FORMAT);
    // Row h is the first one past the end, for example row 4 of a bitmap 4 high. It is refused
    // even when a row has 0 bytes, so the check has to look at the row number and not just at the
    // byte offset.
    EXPECT_STATUS(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE, h, 1, nullptr), ERR_FORMAT);
  }
  // Large enough for the mapped road of pixel memory.
  Bmp big;
  ASSERT_EQ(V_InitBitmap(big.get(), sizeof(_BITMAPHANDLE), 4096, 1024, 32), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(big.get(), 1), SUCCESS);
  ASSERT_EQ(+big->uPixelBytes, 4096u * 1024 * 4);
  uint64_t sum = 0;
  // Sampling keeps the loop short over 16 MiB. A step of 4093 is just under 4096, so no 4096-byte
  // stretch is skipped, and the offset within it keeps shifting.
  for (uint64_t i = 0; i < big->uPixelBytes; i += 4093) sum += big->pPixels[i];
  EXPECT_EQ(sum, 0u);
  // Marks the last byte, so that old contents surviving the second V_AllocateBitmap would show up
  // as a 7.
  big->pPixels[big->uPixelBytes - 1] = 7;
  // Allocating again replaces the memory instead of leaking it.
  ASSERT_EQ(V_AllocateBitmap(big.get(), 1), SUCCESS);
  EXPECT_EQ(+big->pPixels[big->uPixelBytes - 1], 0);
  EXPECT_EQ(dibkit::ledger::Snapshot().bitmaps.size(), 1u);
  // Re-initialising a record that holds pixels releases them.
  ASSERT_EQ(V_InitBitmap(big.get(), sizeof(_BITMAPHANDLE), 2, 2, 8), SUCCESS);
  // big is still in scope, but its record no longer owns pixels, so nothing may be outstanding.
  EXPECT_TRUE(dt::LedgerBalanced());
  // A copy of a record cannot free the original's memory twice.
  Bmp orig;
  ASSERT_EQ(V_InitBitmap(orig.get(), sizeof(_BITMAPHANDLE), 2, 2, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(orig.get(), 1), SUCCESS);
  // A plain struct copy: both records now carry the same pPixels and the Allocated flag, though
  // there is only one block of memory behind them.
  _BITMAPHANDLE copy = orig.b;
  ASSERT_EQ(V_InitBitmap(&copy, sizeof(_BITMAPHANDLE), 1, 1, 8), SUCCESS);  // leaves orig's pixels alone
  V_FreeBitmap(orig.get());
  _BITMAPHANDLE stale = copy;
  // Points the record at a local variable, memory the host never handed out. V_FreeBitmap has to
  // notice this and log it instead of freeing the address.
  stale.pPixels = reinterpret_cast<uint8_t*>(&sum);
  V_FreeBitmap(&stale);
  // Exactly one error in total, so neither re-initialising the copy nor freeing orig may have
  // logged one.
  EXPECT_EQ(dibkit::ledger::Snapshot().errors.size(), 1u);
  // Drops the error provoked on purpose, which would otherwise remain in the ledger when the case
  // ends.
  dibkit::ledger::Reset();
}

TEST_F(Kernel, NewPaletteCopiesClampsAndLeavesColorsUsed) {
  Bmp b;
  ASSERT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 2, 2, 8), SUCCESS);
  // An arbitrary marker: setting a palette must not touch the count, whatever number of entries is
  // passed.
  b->ColorsUsed = 77;
  std::vector<tagRGBQUAD> pal(300);
  // Values wrap at 256, so entry 255 is 255, 0, 1. The 300 entries are more than the 256 a palette
  // holds, for the clamping check below.
  for (int i = 0; i < 300; ++i) pal[i] = tagRGBQUAD{uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), 9};
  ASSERT_EQ(V_SetBitmapNewPalette(b.get(), pal.data(), 3), SUCCESS);
  ASSERT_NE(+b->Palette, nullptr);
  EXPECT_NE(+b->Palette, pal.data());
  EXPECT_EQ(b->ColorsUsed, 77);
  EXPECT_EQ(std::memcmp(b->Palette, pal.data(), 3 * 4), 0);
  // The store has 256 entries however few are passed, and those after the copied ones must be 0,
  // so a pixel value without a colour of its own still reads valid memory.
  for (int i = 3; i < 256; ++i) EXPECT_EQ(+b->Palette[i].rgbBlue | b->Palette[i].rgbRed, 0) << i;
  tagRGBQUAD* store = b->Palette;
  ASSERT_EQ(V_SetBitmapNewPalette(b.get(), pal.data(), 300), SUCCESS);
  // The second call must reuse the store from the first one instead of allocating another.
  EXPECT_EQ(+b->Palette, store);
  EXPECT_EQ(std::memcmp(b->Palette, pal.data(), 256 * 4), 0);
  // Its own palette handed back, shorter: the first entries stay.
  ASSERT_EQ(V_SetBitmapNewPalette(b.get(), b->Palette, 2), SUCCESS);
  // Source and destination are the same memory here. Clearing the store before copying would wipe
  // the two entries that have to survive.
  EXPECT_EQ(std::memcmp(b->Palette, pal.data(), 2 * 4), 0);
  // Entry 2 had green 3 from the previous call, so a 0 shows that the tail was cleared again.
  EXPECT_EQ(+b->Palette[2].rgbGreen, 0);
  // A negative count acts like 0: nothing is copied and the old entries are cleared.
  ASSERT_EQ(V_SetBitmapNewPalette(b.get(), pal.data(), -5), SUCCESS);
  EXPECT_EQ(+b->Palette[0].rgbGreen, 0);
  V_FreeBitmap(b.get());
  // The bitmap never had pixels allocated, yet V_FreeBitmap must still release its palette.
  EXPECT_EQ(+b->Palette, nullptr);
}

TEST_F(Kernel, FixedPalettes) {
  tagRGBQUAD p[256];
  // Gives an entry as red, green, blue, reserved, while tagRGBQUAD stores blue first. A vector
  // lets one failure print the whole colour.
  auto rgb = [&](int i) {
    return std::vector<int>{p[i].rgbRed, p[i].rgbGreen, p[i].rgbBlue, p[i].rgbReserved};
  };
  ASSERT_EQ(V_GetFixedPalette(p, 1), SUCCESS);
  EXPECT_EQ(rgb(0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(rgb(1), (std::vector<int>{255, 255, 255, 0}));
  ASSERT_EQ(V_GetFixedPalette(p, 2), SUCCESS);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rgb(i), (std::vector<int>{85 * i, 85 * i, 85 * i, 0}));
  ASSERT_EQ(V_GetFixedPalette(p, 4), SUCCESS);
  EXPECT_EQ(rgb(0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(rgb(1), (std::vector<int>{128, 0, 0, 0}));
  EXPECT_EQ(rgb(7), (std::vector<int>{192, 192, 192, 0}));
  EXPECT_EQ(rgb(8), (std::vector<int>{128, 128, 128, 0}));
  EXPECT_EQ(rgb(12), (std::vector<int>{0, 0, 255, 0}));
  EXPECT_EQ(rgb(15), (std::vector<int>{255, 255, 255, 0}));
  ASSERT_EQ(V_GetFixedPalette(p, 8), SUCCESS);
  // Entries 0 to 215 are a 6 × 6 × 6 colour cube in steps of 51, with blue changing fastest: index
  // = 36 × red + 6 × green + blue. So 1 is the first blue step, 36 the first red step, and 215 =
  // 180 + 30 + 5 is white.
  EXPECT_EQ(rgb(0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(rgb(1), (std::vector<int>{0, 0, 51, 0}));
  EXPECT_EQ(rgb(36), (std::vector<int>{51, 0, 0, 0}));
  EXPECT_EQ(rgb(215), (std::vector<int>{255, 255, 255, 0}));
  EXPECT_EQ(rgb(216), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(rgb(255), (std::vector<int>{255, 255, 255, 0}));
  // From 216 on comes a ramp of 40 greys, which must rise strictly from 0 to 255 without repeating
  // a value.
  for (int i = 217; i < 256; ++i) {
    EXPECT_EQ(p[i].rgbRed, p[i].rgbGreen);
    EXPECT_GT(p[i].rgbRed, p[i - 1].rgbRed);
  }
  // Depths between the fixed ones: 2^bpp zeros; outside 1 to 8: nothing.
  std::memset(p, 0x5A, sizeof p);
  ASSERT_EQ(V_GetFixedPalette(p, 3), SUCCESS);
  EXPECT_EQ(rgb(7), (std::vector<int>{0, 0, 0, 0}));
  // 3 bpp covers 2^3 = 8 entries, so entry 8 must still hold the filler.
  EXPECT_EQ(p[8].rgbRed, 0x5A);
  // Filled afresh, so that the last check can tell whether a refused depth wrote anything.
  std::memset(p, 0x5A, sizeof p);
  EXPECT_STATUS(V_GetFixedPalette(p, 24), ERR_BPP);
  EXPECT_STATUS(V_GetFixedPalette(p, 0), ERR_BPP);
  EXPECT_EQ(p[0].rgbRed, 0x5A);
}

TEST_F(Kernel, DisplayDispatchIsFilledPerCall) {
  _DISDISPATCH d;
  // The size field starts as garbage too, so the check below shows that the callee fills it in and
  // the caller need not set it first.
  std::memset(&d, 0xAB, sizeof d);
  EXPECT_EQ(V_GetDisDispatch(&d), SUCCESS);
  EXPECT_EQ(d.uStructSize, sizeof d);
  EXPECT_STATUS(V_GetDisDispatch(nullptr), ERR_FORMAT);
}

// ---------------------------------------------------------------------------
// Regions

// A 1-bit host bitmap whose storage rows are `rows` (each at least
// (w + 7) / 8 bytes; the rest of the stride stays 0).
void MakeMask(_BITMAPHANDLE* m, int32_t w, const std::vector<Bytes>& rows, int32_t view) {
  // A failing ASSERT in a helper returns only from the helper; the calling test goes on with
  // whatever state the mask is in.
  ASSERT_EQ(V_InitBitmap(m, sizeof(_BITMAPHANDLE), w, int32_t(rows.size()), 1), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(m, 1), SUCCESS);
  // Has to follow V_InitBitmap, which resets the view to VIEW_BOTTOM_UP. The rows are put by
  // storage index, so the view does not move them.
  m->ViewPerspective = view;
  for (size_t r = 0; r < rows.size(); ++r)
    ASSERT_EQ(V_PutBitmapRow(m, rows[r].data(), int32_t(r), uint32_t(rows[r].size())), SUCCESS);
}

// The leftmost pixel is the highest bit of its byte: x = 10 is read from byte 1, shifted right by
// 5.
bool Bit(const uint8_t* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

TEST_F(Kernel, RegionFromMaskAndMaskFromRegionRoundTrip) {
  struct Case {
    const char* name;
    int32_t width;
    int32_t bitmapView;
    int32_t maskView;
  };
  // The widths cover a row with padding (13 of 32 bits), one that fills its unit exactly (32), and
  // one that spills a single pixel into a second unit (33). The last two cases give mask and
  // bitmap opposite views.
  const Case kCases[] = {
      {"w13_bottom_up", 13, VIEW_BOTTOM_UP, VIEW_BOTTOM_UP},
      {"w13_top_down", 13, VIEW_TOP_DOWN, VIEW_TOP_DOWN},
      {"w32_mask_top_bitmap_bottom", 32, VIEW_BOTTOM_UP, VIEW_TOP_DOWN},
      {"w33_mask_bottom_bitmap_top", 33, VIEW_TOP_DOWN, VIEW_BOTTOM_UP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int32_t h = 5;
    Bmp bmp;
    ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), c.width, h, 32), SUCCESS);
    ASSERT_EQ(V_AllocateBitmap(bmp.get(), 1), SUCCESS);
    bmp->ViewPerspective = c.bitmapView;
    // An AND mask: bit 0 is inside. A different pattern on each row.
    std::vector<Bytes> andRows;
    // r × 5 modulo 7 is 0, 5, 3, 1, 6 for the five rows, so no two share a pattern, and a swapped
    // or flipped row cannot pass unnoticed. In row 0, pixel 0 gives 0 and is set (outside), while
    // pixel 1 gives 3 and stays clear (inside).
    for (int r = 0; r < h; ++r) {
      Bytes row((c.width + 31) / 32 * 4, 0);
      for (int x = 0; x < c.width; ++x)
        if ((x * 3 + r * 5) % 7 < 3) row[x / 8] |= uint8_t(0x80 >> (x % 8));
      andRows.push_back(row);
    }
    Bmp andMask;
    MakeMask(andMask.get(), c.width, andRows, c.maskView);
    ASSERT_EQ(V_SetBitmapRgnFromMask(bmp.get(), nullptr, andMask.get(), 6), SUCCESS);
    ASSERT_NE(+bmp->pRegion, nullptr);

    Bmp made;
    std::memset(made.get(), 0x77, sizeof made.b);  // the caller's record may hold anything
    ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), made.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
    EXPECT_EQ(made->Width, c.width);
    EXPECT_EQ(made->Height, h);
    EXPECT_EQ(made->BitsPerPixel, 1);
    EXPECT_EQ(made->ViewPerspective, c.bitmapView);
    EXPECT_EQ(made->ColorsUsed, 2);
    ASSERT_NE(+made->Palette, nullptr);
    EXPECT_EQ(+made->Palette[1].rgbRed, 255);
    for (int r = 0; r < h; ++r) {
      const uint8_t* row = made->pPixels + r * made->BytesPerLine;
      for (int x = 0; x < made->BytesPerLine * 8; ++x) {
        // The made mask has the opposite sense of the AND mask: 1 is inside. Padding bits past the
        // width must be 1. Rows are compared by storage index even where the views differ, so a
        // mask is not flipped to suit the bitmap's view.
        bool want = x >= c.width ? true : !Bit(andRows[r].data(), x);
        ASSERT_EQ(Bit(row, x), want) << "row " << r << " x " << x;
      }
    }
    // Inverting the made mask gives the AND mask back on every pixel.
    Bmp again;
    // V_SetBitmapRgnFromMask wants 0 for inside, so the made mask must be inverted before it can
    // go back in. This turns the padding to 0 as well, which is why the last comparison stops at
    // the width.
    for (int r = 0; r < h; ++r) {
      uint8_t* row = made->pPixels + r * made->BytesPerLine;
      for (int i = 0; i < made->BytesPerLine; ++i) row[i] = uint8_t(~row[i]);
    }
    ASSERT_EQ(V_SetBitmapRgnFromMask(bmp.get(), nullptr, made.get(), 6), SUCCESS);
    ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), again.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(Bit(again->pPixels + r * again->BytesPerLine, x), !Bit(andRows[r].data(), x));
  }
}

TEST_F(Kernel, MaskWithoutRegionIsAllOnesAndShortMasksLeavePixelsOutside) {
  Bmp bmp;
  // Pixels are never allocated for this bitmap: setting a region and making a mask from it need
  // only its geometry.
  ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), 10, 3, 8), SUCCESS);
  Bmp m;
  ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), m.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
  EXPECT_EQ(m->ViewPerspective, VIEW_BOTTOM_UP);
  // 10 pixels at 1 bpp take a stride of 4, so 3 rows are 12 bytes, with the padding bits set as
  // well.
  EXPECT_EQ(Bytes(m->pPixels, m->pPixels + m->uPixelBytes), Bytes(12, 0xFF));

  // A mask 4 wide and 2 high, all zeros (all inside) over a 10 × 3 bitmap.
  Bmp small;
  // The stride bits after pixel 3 are 0 too, which would read as inside. The result must still end
  // at x = 4, so the mask's width decides and not its stored bits.
  MakeMask(small.get(), 4, {Bytes{0x00}, Bytes{0x00}}, VIEW_BOTTOM_UP);
  ASSERT_EQ(V_SetBitmapRgnFromMask(bmp.get(), nullptr, small.get(), 6), SUCCESS);
  Bmp made;
  ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), made.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ(Bit(made->pPixels + r * made->BytesPerLine, x), r < 2 && x < 4) << r << "," << x;

  // Refusals leave the region as it was.
  void* region = bmp->pRegion;
  // The refusals differ in one thing each: a mask of 8 bpp, a last argument of 5 instead of 6, and
  // a 1-bit mask without pixels. Only the second returns ERR_UNSUPPORTED.
  Bmp deep;
  ASSERT_EQ(V_InitBitmap(deep.get(), sizeof(_BITMAPHANDLE), 10, 3, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(deep.get(), 1), SUCCESS);
  EXPECT_STATUS(V_SetBitmapRgnFromMask(bmp.get(), nullptr, deep.get(), 6), ERR_FORMAT);
  EXPECT_STATUS(V_SetBitmapRgnFromMask(bmp.get(), nullptr, small.get(), 5), ERR_UNSUPPORTED);
  Bmp unallocated;
  ASSERT_EQ(V_InitBitmap(unallocated.get(), sizeof(_BITMAPHANDLE), 10, 3, 1), SUCCESS);
  EXPECT_STATUS(V_SetBitmapRgnFromMask(bmp.get(), nullptr, unallocated.get(), 6), ERR_FORMAT);
  EXPECT_EQ(+bmp->pRegion, region);
  EXPECT_STATUS(V_CreateMaskFromBitmapRgn(bmp.get(), made.get(), 100), ERR_FORMAT);
  V_FreeBitmap(bmp.get());
  // The region goes with the bitmap even though no pixels were ever allocated.
  EXPECT_EQ(+bmp->pRegion, nullptr);
}

}  // namespace
