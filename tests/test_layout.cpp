// The layout computations every reader and writer shares: file depths, the
// two stride forms and where they stop agreeing, the resolution conversions
// with their wrapping, and the PNG signatures.
//
// The filter library exports only its entry points, so the computations are
// compiled into this test from their own source.
#include "BmpLayout.cpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Support.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

class Layout : public dt::LedgerTest {};

TEST_F(Layout, FileDepths) {
  for (int32_t b = -1; b <= 64; ++b) {
    const bool want = b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32;
    EXPECT_EQ(bmp::IsFileDepth(b), want) << "bits per pixel " << b;
  }
  EXPECT_FALSE(bmp::IsFileDepth(kMin));
  EXPECT_FALSE(bmp::IsFileDepth(kMax));
}

struct StrideCase {
  int32_t bpp;
  int32_t width;
  int32_t rowStride;    // per-depth form
  uint32_t shiftStride;
};

TEST_F(Layout, StridesAtEveryDepth) {
  const StrideCase kCases[] = {
      {1, 0, 0, 0},      {1, 1, 4, 4},      {1, 32, 4, 4},     {1, 33, 8, 8},
      {1, 9, 4, 4},      {2, 1, 4, 4},      {2, 16, 4, 4},     {2, 17, 8, 8},
      {4, 1, 4, 4},      {4, 8, 4, 4},      {4, 9, 8, 8},      {8, 3, 4, 4},
      {8, 4, 4, 4},      {8, 5, 8, 8},      {16, 1, 4, 4},     {16, 2, 4, 4},
      {16, 3, 8, 8},     {24, 1, 4, 4},     {24, 2, 8, 8},     {24, 4, 12, 12},
      {24, 5, 16, 16},   {32, 1, 4, 4},     {32, 7, 28, 28},
      // Unknown depths have no per-depth stride.
      {0, 10, 0, 0},     {3, 10, 0, 4},     {48, 10, 0, 60},
  };
  EXPECT_EQ(bmp::RowStride(-8, 10), 0);
  for (const StrideCase& c : kCases) {
    EXPECT_EQ(bmp::RowStride(c.bpp, c.width), c.rowStride) << c.bpp << " bits, width " << c.width;
    EXPECT_EQ(bmp::ShiftStride(static_cast<uint32_t>(c.bpp), static_cast<uint32_t>(c.width)),
              c.shiftStride)
        << c.bpp << " bits, width " << c.width;
  }
}

// Both forms agree wherever bits × width + 31 fits in 32 bits: small widths,
// and the widths right at the limit of each depth.
TEST_F(Layout, StrideFormsAgreeWhereverTheBitsFit) {
  const int32_t kDepths[] = {1, 2, 4, 8, 16, 24, 32};
  for (int32_t b : kDepths) {
    for (int32_t w = 0; w <= 300; ++w) {
      ASSERT_EQ(uint32_t(bmp::RowStride(b, w)), bmp::ShiftStride(b, w)) << b << " bits, width " << w;
    }
    const int64_t limit = std::min<int64_t>((int64_t{0xFFFFFFFF} - 31) / b, kMax);
    for (int64_t w = limit - 3; w <= limit; ++w) {
      ASSERT_TRUE(bmp::StrideFits(b, int32_t(w))) << b << " bits, width " << w;
      ASSERT_EQ(uint32_t(bmp::RowStride(b, int32_t(w))), bmp::ShiftStride(b, uint32_t(w)))
          << b << " bits, width " << w;
      ASSERT_EQ(uint64_t(bmp::ShiftStride(b, uint32_t(w))), (uint64_t(b) * uint64_t(w) + 31) / 32 * 4);
    }
  }
}

struct FitCase {
  int32_t bpp;
  int32_t width;
  bool fits;
};

TEST_F(Layout, StrideFitsRefusesWidthsWhoseBitsLeave32Bits) {
  const FitCase kCases[] = {
      {32, 134217727, true},   // 32 × w + 31 = 0xFFFFFFFF
      {32, 134217728, false},  // one more pixel wraps
      {24, 178956969, true},
      {24, 178956970, false},
      {16, 268435454, true},
      {16, 268435455, false},
      {8, 536870908, true},
      {8, 536870909, false},
      {4, 1073741816, true},
      {4, 1073741817, false},
      {1, kMax, true},         // every non-negative width fits at 1 bit
      {0, kMax, true},
      {1, -1, false},          // a negative width describes no picture
      {24, kMin, false},
      {-1, 10, false},
  };
  for (const FitCase& c : kCases) {
    EXPECT_EQ(bmp::StrideFits(c.bpp, c.width), c.fits) << c.bpp << " bits, width " << c.width;
  }
  // Where it refuses, the shift form has wrapped: the reason for refusing.
  EXPECT_EQ(bmp::ShiftStride(32, 134217728), 0u);
  EXPECT_EQ(bmp::ShiftStride(24, 178956970), 0u);
}

TEST_F(Layout, RowStrideNeverOverflowsOnExtremeWidths) {
  // Computed without signed overflow (UBSan would stop here otherwise); at
  // 1 bit the widest width still fits.
  EXPECT_EQ(bmp::RowStride(1, kMax), 268435456);
  EXPECT_EQ(bmp::ShiftStride(1, uint32_t(kMax)), 268435456u);
  for (int32_t b : {1, 2, 4, 8, 16, 24, 32}) {
    (void)bmp::RowStride(b, kMax);
    (void)bmp::RowStride(b, kMin);
  }
}

struct PpmCase {
  int32_t ppm;
  int32_t dpi;
};

TEST_F(Layout, PixelsPerMetreToDotsPerInch) {
  const PpmCase kCases[] = {
      {0, 0},        {1, 0},         {2834, 72},     {2835, 72},   {3780, 96},
      {11811, 300},  {23622, 600},   {-2835, -71},   {-1, 0},
      // ppm × 254 + 5000 leaves the signed range and wraps; the quotient of the
      // wrapped value truncates toward zero.
      {8454660, -214747}, {8454661, -214747}, {kMax, 0}, {kMin, 0},
  };
  for (const PpmCase& c : kCases) EXPECT_EQ(bmp::PpmToDpi(c.ppm), c.dpi) << "ppm " << c.ppm;
}

TEST_F(Layout, DotsPerInchToPixelsPerMetre) {
  const struct { uint32_t dpi; uint32_t ppm; } kCases[] = {
      {0, 0}, {72, 2835}, {96, 3780}, {300, 11811}, {600, 23622}, {214747, 8454606},
      {429497, 11},                 // dpi × 10000 wraps in 32 bits
      {0xFFFFFFFFu, 16909281},
  };
  for (const auto& c : kCases) EXPECT_EQ(bmp::DpiToPpm(c.dpi), c.ppm) << "dpi " << c.dpi;
}

TEST_F(Layout, ResolutionsSurviveAWriteAndReadUpTo214747Dpi) {
  for (uint32_t dpi = 0; dpi <= 214747; ++dpi) {
    ASSERT_EQ(bmp::PpmToDpi(int32_t(bmp::DpiToPpm(dpi))), int32_t(dpi)) << "dpi " << dpi;
  }
  // From here the reader's signed product wraps.
  EXPECT_EQ(bmp::PpmToDpi(int32_t(bmp::DpiToPpm(214748))), -214748);
}

TEST_F(Layout, PngSignatures) {
  const uint8_t kStandard[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const uint8_t kAlternate[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x0D, 0x05};
  EXPECT_EQ(bmp::IsPngSignature(kStandard), 1);
  EXPECT_EQ(bmp::IsPngSignature(kAlternate), 1);
  // Any byte changed in either signature is no signature.
  for (const uint8_t* sig : {kStandard, kAlternate}) {
    for (int i = 0; i < 8; ++i) {
      uint8_t probe[8];
      std::copy(sig, sig + 8, probe);
      probe[i] ^= 0x01;
      EXPECT_EQ(bmp::IsPngSignature(probe), 0) << "byte " << i;
    }
  }
  const uint8_t kMixed[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x05};
  const uint8_t kZeros[8] = {};
  const uint8_t kBitmapStart[8] = {0x28, 0, 0, 0, 0x20, 0, 0, 0};
  EXPECT_EQ(bmp::IsPngSignature(kMixed), 0);
  EXPECT_EQ(bmp::IsPngSignature(kZeros), 0);
  EXPECT_EQ(bmp::IsPngSignature(kBitmapStart), 0);
  EXPECT_TRUE(dt::LedgerBalanced());
}

}  // namespace
