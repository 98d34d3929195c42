// The checker's comparison of an icon image's colour with its AND mask at
// every paletted depth from 1 to 8 bits, the unusual ones (3, 5, 6, 7) too:
// there pixels lie across two bytes, and each must be read whole.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Checking.h"
#include "Support.h"
#include "dibkit/icons.h"

namespace {

using dibkit::Finding;
using dt::ByteBuilder;
using dt::Bytes;
using dt::Check;
using dt::Describe;

class CheckIconDepths : public dt::LedgerTest {};

// An icon of one image `width` x 1 at `bpp` bits whose pixels are `index`
// (x) and whose AND mask makes every pixel transparent. Palette entry 0 is
// black, every other entry is not.
Bytes MaskedIcon(int32_t width, uint16_t bpp, const std::function<uint32_t(int32_t)>& index) {
  const size_t stride = (static_cast<size_t>(width) * bpp + 31) / 32 * 4;
  Bytes row(stride, 0);
  for (int32_t x = 0; x < width; ++x) {
    const uint32_t v = index(x);
    for (uint16_t k = 0; k < bpp; ++k) {
      const size_t bit = static_cast<size_t>(x) * bpp + k;  // from the row's first bit
      if ((v >> (bpp - 1 - k)) & 1) row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (0x80 >> (bit % 8)));
    }
  }
  ByteBuilder image;
  image.Info40(width, 2, bpp);
  for (uint32_t i = 0; i < (1u << bpp); ++i) image.U8(i == 0 ? 0 : 0x40).U8(0).U8(0).U8(0);
  image.Raw(row).Fill((static_cast<size_t>(width) + 31) / 32 * 4, 0xFF);
  const Bytes& img = image.Build();
  ByteBuilder b;
  b.U16(0).U16(1).U16(1);
  b.U8(static_cast<uint32_t>(width)).U8(1).U8(0).U8(0).U16(1).U16(bpp).U32(static_cast<uint32_t>(img.size())).U32(22);
  return b.Raw(img).Build();
}

size_t UnderMask(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.code == "mask-colour") return std::stoul(f.what);  // "N pixels the AND mask ..."
  }
  return 0;
}

// 13 pixels: with every pixel coloured, all 13 show under the mask; with
// every other one black, 6; with only the pixels that lie across two bytes
// coloured (none at 1, 2, 4 and 8 bits), exactly those.
TEST_F(CheckIconDepths, ColourUnderTheMaskIsCountedAtEveryDepth) {
  constexpr int32_t kWidth = 13;
  for (uint16_t bpp = 1; bpp <= 8; ++bpp) {
    SCOPED_TRACE("bits per pixel " + std::to_string(bpp));
    const uint32_t top = (1u << bpp) - 1;
    const auto across = [bpp](int32_t x) { return (static_cast<uint32_t>(x) * bpp) % 8 + bpp > 8; };
    size_t acrossCount = 0;
    for (int32_t x = 0; x < kWidth; ++x) acrossCount += across(x) ? 1 : 0;
    struct Case {
      std::function<uint32_t(int32_t)> index;
      size_t under;
    };
    const Case cases[] = {
        {[top](int32_t) { return top; }, 13},
        {[top](int32_t x) { return x % 2 == 0 ? 0u : top; }, 6},
        {[top, across](int32_t x) { return across(x) ? top : 0u; }, acrossCount},
        {[top](int32_t x) { return 1 + static_cast<uint32_t>(x) % top; }, 13},  // every colour but black
    };
    for (const Case& c : cases) {
      int32_t st = 0;
      const std::vector<Finding> f = Check(MaskedIcon(kWidth, bpp, c.index), &st);
      EXPECT_STATUS(st, SUCCESS);
      EXPECT_EQ(UnderMask(f), c.under) << Describe(f);
    }
  }
}

}  // namespace
