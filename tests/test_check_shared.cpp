// The checker on files whose images all point at the same bytes: icon
// directories of thousands of entries naming one image, bitmap arrays whose
// images share one RLE stream. Each such file costs the checker no more than
// a few readings of it; the first images' findings are there, the walks of
// the others are left out.
#include <cstddef>
#include <cstdint>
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

class CheckShared : public dt::LedgerTest {};

size_t CountCode(const std::vector<Finding>& findings, const std::string& code) {
  size_t n = 0;
  for (const Finding& f : findings) n += f.code == code ? 1 : 0;
  return n;
}

// An icon of `entries` entries that all name `image`, stored once behind
// the directory.
Bytes SharedIcon(size_t entries, const Bytes& image, uint8_t side, uint16_t bpp) {
  ByteBuilder b;
  b.U16(0).U16(1).U16(static_cast<uint32_t>(entries));
  const uint32_t offset = static_cast<uint32_t>(6 + 16 * entries);
  for (size_t i = 0; i < entries; ++i) {
    b.U8(side).U8(side).U8(0).U8(0).U16(1).U16(bpp).U32(static_cast<uint32_t>(image.size())).U32(offset);
  }
  return b.Raw(image).Build();
}

// 4000 entries naming one 256 x 256 32-bit bitmap whose AND mask hides
// colour everywhere: the mask is compared with the colour rows for the
// first images only, not 4000 times over (a quarter of a billion pixels).
TEST_F(CheckShared, IconEntriesSharingOneBitmapAreNotReadOverAndOver) {
  constexpr int32_t kSide = 256;
  ByteBuilder image;
  image.Info40(kSide, 2 * kSide, 32);
  for (int32_t i = 0; i < kSide * kSide; ++i) image.U8(0x10).U8(0x20).U8(0x30).U8(0);
  image.Fill(static_cast<size_t>(kSide) * kSide / 8, 0xFF);
  int32_t st = 0;
  const std::vector<Finding> one = Check(SharedIcon(1, image.Build(), 0, 32), &st);
  EXPECT_STATUS(st, SUCCESS);
  ASSERT_EQ(CountCode(one, "mask-colour"), 1u) << Describe(one);

  const std::vector<Finding> findings = Check(SharedIcon(4000, image.Build(), 0, 32), &st);
  EXPECT_STATUS(st, SUCCESS);
  ASSERT_FALSE(findings.empty());
  const size_t under = CountCode(findings, "mask-colour");
  EXPECT_GE(under, 1u);
  // Two readings of the file (64 KiB of directory, 264 KiB of image) cover
  // two walks of the image.
  EXPECT_LE(under, 2u) << under << " walks of the one image";
  // What costs nothing is still said of every entry.
  EXPECT_EQ(CountCode(findings, "bitmap-256"), 4000u);
}

// 4000 entries naming one PNG stream of 20000 empty chunks and no end: the
// chunks are walked for the first images only, not 4000 times over.
TEST_F(CheckShared, IconEntriesSharingOnePngStreamAreNotWalkedOverAndOver) {
  ByteBuilder png;
  png.Raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  png.Raw({0, 0, 0, 13}).Ascii("IHDR").Raw({0, 0, 0, 16, 0, 0, 0, 16, 8, 6, 0, 0, 0}).U32(0);
  for (int i = 0; i < 20000; ++i) png.U32(0).Ascii("tEXt").U32(0);
  int32_t st = 0;
  const std::vector<Finding> one = Check(SharedIcon(1, png.Build(), 16, 32), &st);
  EXPECT_STATUS(st, SUCCESS);
  ASSERT_EQ(CountCode(one, "entry-bytes"), 1u) << Describe(one);

  const std::vector<Finding> findings = Check(SharedIcon(4000, png.Build(), 16, 32), &st);
  EXPECT_STATUS(st, SUCCESS);
  const size_t walked = CountCode(findings, "entry-bytes");
  EXPECT_GE(walked, 1u);
  // 64 KiB of directory and 240 KiB of stream: two readings cover two walks.
  EXPECT_LE(walked, 2u) << walked << " walks of the one stream";
}

// 40000 images of a bitmap array sharing one RLE8 stream of 2.5 MB that
// never ends: once the walks have read the file twice over, the stream is
// left alone. (A walk that ran out of budget used to leave the budget
// untouched, so every further image read it again up to what was left:
// tens of billions of steps for this file.)
TEST_F(CheckShared, ArrayImagesSharingOneRleStreamAreNotReadOverAndOver) {
  constexpr size_t kImages = 40000;
  constexpr size_t kElement = 14 + 14 + 40 + 4;
  constexpr size_t kStream = 2500000;
  const uint32_t pixels = static_cast<uint32_t>(kElement * kImages);
  ByteBuilder b;
  for (size_t i = 0; i < kImages; ++i) {
    const size_t next = i + 1 < kImages ? (i + 1) * kElement : 0;
    b.Ascii("BA").U32(40).U32(static_cast<uint32_t>(next)).U16(0).U16(0);
    b.FileHeader(pixels).Info40(16, 16, 8, 1, 1).Palette4(1);
  }
  for (size_t i = 0; i < kStream / 2; ++i) b.U8(1).U8(0);
  int32_t st = 0;
  const std::vector<Finding> findings = Check(b.Build(), &st);
  EXPECT_STATUS(st, SUCCESS);
  // Twice the file's 5.38 MB covers four walks of the 2.5 MB stream, each
  // finding it runs off the end; the rest are left out.
  ASSERT_EQ(CountCode(findings, "outside"), 4u) << Describe(findings).substr(0, 2000);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(findings[i].image, static_cast<int32_t>(i + 1));
}

}  // namespace
