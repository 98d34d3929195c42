// The checker of the host API: one small crafted file per finding, each found
// with its code and level (and nothing worse beside it); sound files give no
// error or warning; every bundled sample passes; hostile bytes never make it
// read outside the buffer.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Checking.h"
#include "Support.h"
#include "dibkit/icons.h"

namespace {

using dibkit::CheckLevel;
using dt::Check;
using dt::Describe;
using dibkit::Finding;
using dt::ByteBuilder;
using dt::Bytes;

// A PNG stream of signature, IHDR and IEND: all the checker reads of it.
Bytes PngStream(uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t colorType = 6) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  b.insert(b.end(), {depth, colorType, 0, 0, 0, 0, 0, 0, 0});  // ..., CRC
  b.insert(b.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return b;
}

// A bitmap icon image: 40-byte header (height doubled), palette, colour rows
// (every pixel `colour`, given as its bytes), AND mask rows (`andRow` each).
Bytes BitmapImage(int32_t w, int32_t h, uint16_t bpp, const Bytes& pixel, uint8_t andByte,
                  int paletteEntries = 0) {
  ByteBuilder b;
  b.Info40(w, 2 * h, bpp);
  for (int i = 0; i < paletteEntries; ++i) b.U32(i == 0 ? 0 : 0x00FFFFFFu);
  const size_t stride = (static_cast<size_t>(w) * bpp + 31) / 32 * 4;
  for (int32_t y = 0; y < h; ++y) {
    Bytes row(stride, 0);
    if (bpp >= 8) {
      for (int32_t x = 0; x < w; ++x) {
        for (size_t k = 0; k < pixel.size(); ++k) row[static_cast<size_t>(x) * pixel.size() + k] = pixel[k];
      }
    } else {
      std::fill(row.begin(), row.begin() + static_cast<long>((static_cast<size_t>(w) * bpp + 7) / 8), pixel[0]);
    }
    b.Raw(row);
  }
  const size_t andStride = (static_cast<size_t>(w) + 31) / 32 * 4;
  for (int32_t y = 0; y < h; ++y) b.Fill(andStride, andByte);
  return b.Build();
}

struct Image {
  Bytes data;
  uint8_t w;
  uint8_t h;
  uint16_t planes;    // hot spot x for a cursor
  uint16_t bitCount;  // hot spot y for a cursor
};

// An icon (type 1) or cursor (2) of the images, packed behind the directory.
Bytes IconFile(const std::vector<Image>& images, uint16_t type = 1) {
  ByteBuilder b;
  b.U16(0).U16(type).U16(static_cast<uint32_t>(images.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (const Image& i : images) {
    b.U8(i.w).U8(i.h).U8(0).U8(0).U16(i.planes).U16(i.bitCount);
    b.U32(static_cast<uint32_t>(i.data.size())).U32(offset);
    offset += static_cast<uint32_t>(i.data.size());
  }
  for (const Image& i : images) b.Raw(i.data);
  return b.Build();
}

const Bytes kRed24 = {0, 0, 0xFF};

// A sound 2 x 2 24-bit icon image: opaque red.
Image Red2() { return {BitmapImage(2, 2, 24, kRed24, 0x00), 2, 2, 1, 24}; }

// An icon with every usual size, all sound.
Bytes SoundIcon() {
  std::vector<Image> images;
  for (uint8_t side : {16, 32, 48}) images.push_back({BitmapImage(side, side, 32, {0, 0, 0xFF, 0xFF}, 0), side, side, 1, 32});
  images.push_back({PngStream(256, 256), 0, 0, 1, 32});
  return IconFile(images);
}

// A 2 x 2 24-bit BMP file, sound.
ByteBuilder Bmp24() {
  ByteBuilder b;
  b.FileHeader(54).Info40(2, 2, 24);
  b.Put32(14 + 20, 16);  // biSizeImage
  b.Fill(16, 0x40);
  b.Finish();
  return b;
}


class CheckTest : public dt::LedgerTest {};

TEST_F(CheckTest, SoundFilesHaveNoErrorOrWarning) {
  for (const Bytes& bytes : {SoundIcon(), Bmp24().Build(), IconFile({Red2()})}) {
    int32_t st = 0;
    const std::vector<Finding> findings = Check(bytes, &st);
    EXPECT_STATUS(st, SUCCESS);
    EXPECT_FALSE(dibkit::CheckFailed(findings)) << Describe(findings);
  }
  EXPECT_EQ(Check(SoundIcon()).size(), 0u) << Describe(Check(SoundIcon()));
}

// One crafted file per finding: the finding is there with its level, and
// every other finding of the file is one the case allows.
TEST_F(CheckTest, EachFindingIsFoundWithItsCode) {
  struct Case {
    const char* code;
    CheckLevel level;
    Bytes bytes;
    int32_t image;
    std::vector<std::string> also = {};  // other findings the same fault brings
  };
  std::vector<Case> cases;
  {
    Image i = Red2();
    i.w = 3;
    cases.push_back({"entry-size", CheckLevel::kError, IconFile({i}), 1});
  }
  {
    Image i = Red2();
    i.bitCount = 8;
    cases.push_back({"entry-bpp", CheckLevel::kError, IconFile({i}), 1});
  }
  {
    Image i = Red2();
    i.data.resize(i.data.size() + 6, 0);  // the entry claims 6 bytes the image never uses
    cases.push_back({"entry-bytes", CheckLevel::kError, IconFile({i}), 1});
  }
  cases.push_back({"entry-256", CheckLevel::kError, IconFile({{PngStream(256, 256), 255, 0, 1, 32}}), 1});
  cases.push_back({"no-images", CheckLevel::kError, ByteBuilder().U16(0).U16(1).U16(0).Build(), 0});
  {
    Bytes two = IconFile({Red2(), Red2()});
    // The second entry points at the first image.
    ByteBuilder b;
    b.Raw(two).Put32(6 + 16 + 12, 6 + 32);
    cases.push_back({"overlap", CheckLevel::kError, b.Build(), 2, {"unreferenced"}});
  }
  cases.push_back({"outside", CheckLevel::kError, ByteBuilder().Raw(IconFile({Red2()})).Truncate(60).Build(), 1});
  {
    Image i = Red2();
    i.data.resize(40 + 16);
    cases.push_back({"mask-missing", CheckLevel::kError, IconFile({i}), 1});
  }
  {
    Image i = Red2();
    i.data.resize(40 + 16 + 4);
    cases.push_back({"mask-short", CheckLevel::kError, IconFile({i}), 1});
  }
  cases.push_back({"mask-colour", CheckLevel::kError, IconFile({{BitmapImage(2, 2, 24, kRed24, 0xC0), 2, 2, 1, 24}}), 1});
  // At 4 bits: index 1 (white) under a clear mask; index 0 is black and fine.
  cases.push_back({"mask-colour", CheckLevel::kError, IconFile({{BitmapImage(2, 2, 4, {0x11}, 0xC0, 16), 2, 2, 1, 4}}), 1});
  cases.push_back({"unreferenced", CheckLevel::kWarning, ByteBuilder().Raw(IconFile({Red2()})).Fill(9).Build(), 0});
  cases.push_back({"bitmap-256", CheckLevel::kWarning, IconFile({{BitmapImage(256, 1, 24, kRed24, 0), 0, 1, 1, 24}}), 1});
  cases.push_back({"png-not-rgba", CheckLevel::kWarning, IconFile({{PngStream(16, 16, 8, 2), 16, 16, 1, 24}}), 1});
  cases.push_back({"file-size", CheckLevel::kWarning, Bmp24().Put32(2, 99).Build(), 0});
  cases.push_back({"image-size", CheckLevel::kWarning, Bmp24().Put32(14 + 20, 20).Build(), 0});
  {
    ByteBuilder b;  // two bytes between the headers and the pixels
    b.FileHeader(56).Info40(2, 2, 24).Fill(2).Fill(16, 0x40).Finish();
    cases.push_back({"pixel-offset", CheckLevel::kWarning, b.Build(), 0});
  }
  {
    ByteBuilder b;  // 1 bit per pixel, 5 colours counted
    b.FileHeader(14 + 40 + 8).Info40(2, 2, 1, 0, 5).Fill(8).Fill(8).Finish();
    cases.push_back({"palette-count", CheckLevel::kWarning, b.Build(), 0});
  }
  {
    ByteBuilder b;  // 3 pixels wide, one run of 4 pixels in its row
    b.FileHeader(14 + 40 + 64).Info40(3, 1, 4, 2).Palette4(16);
    b.Raw({4, 0x12, 0, 1});
    b.Put32(14 + 20, 4).Finish();
    cases.push_back({"rle4-odd-row", CheckLevel::kWarning, b.Build(), 0});
  }
  {
    Image i = Red2();
    i.planes = 5;  // x
    i.bitCount = 0;
    cases.push_back({"hotspot-outside", CheckLevel::kWarning, IconFile({i}, 2), 1});
  }
  cases.push_back({"sizes-missing", CheckLevel::kInfo, IconFile({Red2()}), 0});
  {
    ByteBuilder b;
    b.FileHeader(54).Info40(1, 1, 32).Raw({1, 2, 3, 0x80}).Finish();
    b.Put32(14 + 20, 4);
    cases.push_back({"alpha-byte", CheckLevel::kInfo, b.Build(), 0});
  }
  cases.push_back({"alpha-byte", CheckLevel::kInfo,
                   IconFile({{BitmapImage(2, 2, 32, {0, 0, 0xFF, 0}, 0), 2, 2, 1, 32}}), 1});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    int32_t st = 0;
    const std::vector<Finding> findings = Check(c.bytes, &st);
    EXPECT_STATUS(st, SUCCESS);
    const auto found = std::find_if(findings.begin(), findings.end(), [&](const Finding& f) {
      return f.code == c.code;
    });
    ASSERT_NE(found, findings.end()) << Describe(findings);
    EXPECT_EQ(found->level, c.level);
    EXPECT_EQ(found->image, c.image);
    EXPECT_FALSE(found->what.empty());
    EXPECT_FALSE(found->todo.empty());
    // No other error or warning than what the same fault brings.
    for (const Finding& f : findings) {
      if (f.code == c.code || f.level == CheckLevel::kInfo) continue;
      EXPECT_NE(std::find(c.also.begin(), c.also.end(), f.code), c.also.end())
          << "also " << f.code << ": " << f.what;
    }
  }
}

TEST_F(CheckTest, WhatIsNoBitmapIconOrCursorIsRefused) {
  for (const Bytes& bytes : {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes{0, 0, 3, 0, 1, 0},
                             PngStream(16, 16)}) {
    int32_t st = 0;
    EXPECT_TRUE(Check(bytes, &st).empty());
    EXPECT_STATUS(st, ERR_FORMAT);
  }
  std::vector<Finding> findings;
  EXPECT_STATUS(dibkit::CheckFile("/nonexistent/x.ico", &findings), ERR_OPEN);
  EXPECT_STATUS(dibkit::CheckFile(DIBKIT_SOURCE_DIR "/samples", &findings), ERR_OPEN);
}

// Every bundled sample passes: no error, no warning.
TEST_F(CheckTest, EveryBundledSamplePasses) {
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DIBKIT_SOURCE_DIR "/samples")) {
    if (!entry.is_regular_file()) continue;
    std::vector<Finding> findings;
    const int32_t st = dibkit::CheckFile(entry.path().string(), &findings);
    if (st == ERR_FORMAT) continue;  // a PNG source picture
    SCOPED_TRACE(entry.path().string());
    EXPECT_STATUS(st, SUCCESS);
    EXPECT_FALSE(dibkit::CheckFailed(findings)) << Describe(findings);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Every prefix of sound files and a sweep of single-byte changes over their
// headers: a defined answer each time, never a read outside (ASan watches).
TEST_F(CheckTest, CutAndChangedFilesGiveDefinedAnswers) {
  for (const Bytes& sound : {SoundIcon(), Bmp24().Build(), IconFile({Red2()}, 2)}) {
    for (size_t n = 0; n <= sound.size(); ++n) {
      const Bytes cut(sound.begin(), sound.begin() + static_cast<long>(n));
      int32_t st = 0;
      (void)Check(cut, &st);
      EXPECT_TRUE(st == SUCCESS || st == ERR_FORMAT) << n;
    }
    for (size_t at = 0; at < std::min<size_t>(sound.size(), 120); ++at) {
      for (uint8_t v : {uint8_t{0}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        Bytes changed = sound;
        changed[at] = v;
        int32_t st = 0;
        (void)Check(changed, &st);
        EXPECT_TRUE(st == SUCCESS || st == ERR_FORMAT) << at;
      }
    }
  }
}

}  // namespace
