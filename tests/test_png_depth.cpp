// PNG output of the host: files at the picture's own depth (palette, grey,
// RGB, RGBA only with alpha or a region) that read back as the same pixels,
// and the PNG images of icons keeping their transparency at every depth.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Saving.h"
#include "Support.h"
#include "dibkit/png.h"

namespace {

using dibkit::Bitmap;
using dt::Bytes;

constexpr int kGrey = 0, kRgb = 2, kPalette = 3, kRgba = 6;

bool HasChunk(const Bytes& png, const char* type) {
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t len = static_cast<uint32_t>(png[at]) << 24 | png[at + 1] << 16 |
                         png[at + 2] << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], type, 4) == 0) return true;
    at += 12 + static_cast<size_t>(len);
  }
  return false;
}

void PutIndex(uint8_t* row, int32_t x, int32_t bpp, uint32_t v) {
  const int32_t bit = x * bpp;
  row[bit / 8] |= static_cast<uint8_t>(v << (8 - bpp - bit % 8));
}

// A w x h picture at `bpp`: up to 8 bits with `palette` (its size is
// ColorsUsed) and pixel indexes cycling through it; above 8 bits colours
// from the position. `alpha`: the 32-bit fourth bytes (0: none), with
// SetHasAlpha when `mark`. `region`: every third pixel outside.
Bitmap Picture(int32_t bpp, const std::vector<tagRGBQUAD>& palette, int32_t order, int alpha,
               bool mark, bool region) {
  const int32_t w = 11, h = 4;
  Bitmap b;
  EXPECT_STATUS(dibkit::CreateBitmap(w, h, bpp, &b, order), SUCCESS);
  if (!palette.empty()) {
    EXPECT_STATUS(b.SetPalette(palette.data(), static_cast<int32_t>(palette.size())), SUCCESS);
  }
  for (int32_t r = 0; r < h; ++r) {
    uint8_t* row = b.MutableRow(r);
    for (int32_t x = 0; x < w; ++x) {
      if (bpp <= 8) {
        PutIndex(row, x, bpp, static_cast<uint32_t>((x * 3 + r) % static_cast<int>(palette.size())));
      } else if (bpp == 16) {
        const uint32_t p = static_cast<uint32_t>(x * 2977 + r * 6151) & 0x7FFF;
        row[2 * x] = static_cast<uint8_t>(p);
        row[2 * x + 1] = static_cast<uint8_t>(p >> 8);
      } else {
        uint8_t* px = row + x * (bpp / 8);
        px[0] = static_cast<uint8_t>(x * 23);
        px[1] = static_cast<uint8_t>(r * 60);
        px[2] = static_cast<uint8_t>(200 - x * 9);
        if (bpp == 32) px[3] = alpha == 0 ? 0 : static_cast<uint8_t>(alpha == 1 ? 0 : x * 20 + r);
      }
    }
  }
  if (mark) b.SetHasAlpha(true);
  if (region) {
    std::vector<uint8_t> mask(4 * h, 0);
    for (int32_t r = 0; r < h; ++r)
      for (int32_t x = 0; x < w; ++x)
        if ((x + r) % 3 != 0) mask[r * 4 + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    EXPECT_STATUS(b.SetRegionFromMask(mask), SUCCESS);
  }
  return b;
}

std::vector<tagRGBQUAD> Colours(int n, bool grey) {
  std::vector<tagRGBQUAD> p;
  for (int i = 0; i < n; ++i) {
    const uint8_t v = static_cast<uint8_t>(n == 1 ? 0 : i * 255 / (n - 1));
    p.push_back(grey ? tagRGBQUAD{v, v, v, 0}
                     : tagRGBQUAD{static_cast<uint8_t>(i * 7 + 1), static_cast<uint8_t>(255 - i),
                                  static_cast<uint8_t>(i * 13 + 40), 0});
  }
  return p;
}

// The table of sources: the PNG colour type and bit depth each gives, and
// the depth it reads back at; reading back gives the same pixels.
TEST(PngDepth, EachPictureAtItsOwnDepthAndBack) {
  struct Case {
    const char* name;
    int32_t bpp;
    std::vector<tagRGBQUAD> palette;
    int32_t order;
    int alpha;  // 32 bits: 0 none, 1 all 0, 2 varied
    bool mark;
    bool region;
    int colorType;
    int bitDepth;
    bool trns;
    int32_t backBpp;
  };
  const Case kCases[] = {
      {"pal1", 1, Colours(2, false), ORDER_RGB, 0, false, false, kPalette, 1, false, 1},
      {"pal1_black_white", 1, Colours(2, true), ORDER_RGB, 0, false, false, kGrey, 1, false, 1},
      {"pal2", 2, Colours(4, false), ORDER_RGB, 0, false, false, kPalette, 2, false, 4},
      {"pal4", 4, Colours(11, false), ORDER_RGB, 0, false, false, kPalette, 4, false, 4},
      {"pal8", 8, Colours(200, false), ORDER_RGB, 0, false, false, kPalette, 8, false, 8},
      {"grey4", 4, Colours(16, true), ORDER_RGB, 0, false, false, kGrey, 4, false, 4},
      {"grey8", 8, Colours(256, true), ORDER_RGB, 0, false, false, kGrey, 8, false, 8},
      {"rgb555", 16, {}, ORDER_BGR, 0, false, false, kRgb, 8, false, 24},
      {"rgb565", 16, {}, ORDER_RGB565, 0, false, false, kRgb, 8, false, 24},
      {"rgb24", 24, {}, ORDER_BGR, 0, false, false, kRgb, 8, false, 24},
      {"rgb24_red_first", 24, {}, ORDER_RGB, 0, false, false, kRgb, 8, false, 24},
      {"bgra32_opaque", 32, {}, ORDER_BGR, 0, false, false, kRgb, 8, false, 24},
      {"bgra32_alpha", 32, {}, ORDER_BGR, 2, false, false, kRgba, 8, false, 32},
      {"bgra32_marked_clear", 32, {}, ORDER_BGR, 1, true, false, kRgba, 8, false, 32},
      {"pal4_region", 4, Colours(5, false), ORDER_RGB, 0, false, true, kPalette, 4, true, 32},
      {"pal1_region", 1, Colours(2, false), ORDER_RGB, 0, false, true, kPalette, 2, true, 32},
      {"grey8_region", 8, Colours(256, true), ORDER_RGB, 0, false, true, kPalette, 8, true, 32},
      {"rgb24_region", 24, {}, ORDER_BGR, 0, false, true, kRgba, 8, false, 32},
      {"bgra32_alpha_region", 32, {}, ORDER_BGR, 2, false, true, kRgba, 8, false, 32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      Bitmap src = Picture(c.bpp, c.palette, c.order, c.alpha, c.mark, c.region);
      src.SetResolution(300, 300);
      std::vector<uint8_t> png;
      ASSERT_STATUS(dibkit::EncodePng(src, &png), SUCCESS);
      ASSERT_GE(png.size(), 33u);
      EXPECT_EQ(png[25], c.colorType);
      EXPECT_EQ(png[24], c.bitDepth);
      EXPECT_EQ(HasChunk(png, "tRNS"), c.trns);
      EXPECT_TRUE(HasChunk(png, "pHYs"));
      dt::TempFile file(png, "out.png");
      Bitmap back;
      ASSERT_STATUS(dibkit::ReadPng(file.Path(), &back), SUCCESS);
      EXPECT_EQ(back.BitsPerPixel(), c.backBpp);
      EXPECT_EQ(back.XResolution(), 300);
      if (c.backBpp <= 8 && c.bpp <= 8) {
        // The palette and every index as they were.
        for (int32_t y = 0; y < src.Height(); ++y) {
          const int32_t rs = src.Height() - 1 - y;  // bottom-up source, top-down PNG
          for (int32_t x = 0; x < src.Width(); ++x) {
            const int32_t sb = x * c.bpp, bb = x * back.BitsPerPixel();
            const uint32_t si = (src.Row(rs)[sb / 8] >> (8 - c.bpp - sb % 8)) & ((1u << c.bpp) - 1);
            const uint32_t bi = (back.Row(y)[bb / 8] >> (8 - back.BitsPerPixel() - bb % 8)) &
                                ((1u << back.BitsPerPixel()) - 1);
            ASSERT_EQ(si, bi) << "x " << x << " y " << y;
          }
        }
      }
      dibkit::Rgba want, have;
      ASSERT_STATUS(dibkit::ToRgba(src, &want), SUCCESS);
      ASSERT_STATUS(dibkit::ToRgba(back, &have), SUCCESS);
      ASSERT_EQ(want.pixels.size(), have.pixels.size());
      for (size_t i = 0; i < want.pixels.size(); i += 4) {
        ASSERT_EQ(have.pixels[i + 3], want.pixels[i + 3]) << "alpha of pixel " << i / 4;
        // Every colour is kept, a transparent pixel's too.
        ASSERT_EQ(std::memcmp(&have.pixels[i], &want.pixels[i], 3), 0) << "pixel " << i / 4;
      }
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// A 1-bit bitmap converted to PNG by the command and back stays 1-bit, with
// its palette; the command reports the PNG's depth.
TEST(PngDepth, TheCommandKeepsAOneBitPicture) {
  dt::ByteBuilder bmp;
  bmp.FileHeader(14 + 40 + 8).Info40(10, 2, 1).Raw({0, 0, 0, 0, 0x20, 0x40, 0xF0, 0});
  bmp.Raw({0xA5, 0x40, 0, 0, 0x5A, 0x80, 0, 0});
  dt::TempFile in(bmp.Finish().Build(), "one.bmp");
  const std::string png = in.Path() + ".png", again = in.Path() + ".back.bmp";
  const std::string tool = DIBKIT_BINARY_DIR "/bin/dibkit";
  const std::string json = in.Path() + ".json";
  ASSERT_EQ(std::system(("'" + tool + "' convert '" + in.Path() + "' '" + png + "' --json >'" +
                         json + "'").c_str()),
            0);
  const Bytes report = dt::ReadFile(json);
  const std::string text(report.begin(), report.end());
  EXPECT_NE(text.find("\"bits_per_pixel\": 1,"), std::string::npos) << text;
  ASSERT_EQ(std::system(("'" + tool + "' convert '" + png + "' '" + again + "'").c_str()), 0);
  const Bytes a = in.Read(), b = dt::ReadFile(again);
  ASSERT_GE(b.size(), 62u);
  EXPECT_EQ(dt::Get16(b, 28), 1);  // bit count
  // Palette and pixels as they were.
  EXPECT_EQ(Bytes(b.begin() + 54, b.end()), Bytes(a.begin() + 54, a.end()));
  std::remove(png.c_str());
  std::remove(again.c_str());
  std::remove(json.c_str());
}

// The PNG images of icons keep the picture's transparency at every depth:
// a transparent palette entry at 1, 4 and 8 bits, RGBA at 24 and 32.
TEST(PngDepth, IconPngImagesKeepTransparencyAtEveryDepth) {
  struct Source {
    const char* name;
    int32_t bpp;
    int alpha;
    bool mark;
    bool region;
  } const kSources[] = {
      {"rgb24_region", 24, 0, false, true},
      {"bgra32_alpha", 32, 2, false, false},
      {"bgra32_marked_clear", 32, 1, true, false},
  };
  for (const Source& s : kSources) {
    for (const int32_t bpp : {1, 4, 8, 24, 32}) {
      SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(bpp));
      {
        Bitmap src = Picture(s.bpp, {}, ORDER_BGR, s.alpha, s.mark, s.region);
        void* h = nullptr;
        uint64_t size = 0;
        ASSERT_STATUS(dibkit_SaveToMemory(&h, src.handle(), FMT_PNG, bpp, 0, &size, nullptr),
                      SUCCESS);
        std::vector<uint8_t> png(static_cast<const uint8_t*>(GlobalLock(h)),
                                 static_cast<const uint8_t*>(GlobalLock(h)) + size);
        GlobalUnlock(h);
        GlobalUnlock(h);
        V_GlobalFree(h, __LINE__, "tests/test_png_depth");
        int32_t w = 0, hh = 0;
        std::vector<uint8_t> rgba;
        ASSERT_TRUE(dibkit::DecodePngRgba(png.data(), png.size(), &w, &hh, &rgba));
        dibkit::Rgba want;
        ASSERT_STATUS(dibkit::ToRgba(src, &want), SUCCESS);
        ASSERT_EQ(rgba.size(), want.pixels.size());
        for (size_t i = 3; i < rgba.size(); i += 4) {
          // Palette images hold alpha 0 and opaque; deeper ones every value.
          const uint8_t expect = bpp <= 8 && want.pixels[i] != 0 ? 255 : want.pixels[i];
          ASSERT_EQ(rgba[i], expect) << "pixel " << i / 4;
        }
        if (bpp <= 8) {
          EXPECT_EQ(png[25], kPalette);
          EXPECT_TRUE(HasChunk(png, "tRNS"));
        } else {
          EXPECT_EQ(png[25], kRgba);
        }
      }
      EXPECT_TRUE(dt::LedgerBalanced());
    }
  }
  // An opaque picture's PNG image is as it was: palette, or RGB at 24.
  {
    Bitmap src = Picture(24, {}, ORDER_BGR, 0, false, false);
    for (const int32_t bpp : {4, 24}) {
      void* h = nullptr;
      uint64_t size = 0;
      ASSERT_STATUS(dibkit_SaveToMemory(&h, src.handle(), FMT_PNG, bpp, 0, &size, nullptr), SUCCESS);
      const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(h));
      EXPECT_EQ(p[25], bpp == 4 ? kPalette : kRgb);
      EXPECT_EQ(p[24], bpp == 4 ? 4 : 8);
      EXPECT_FALSE(HasChunk(std::vector<uint8_t>(p, p + size), "tRNS"));
      GlobalUnlock(h);
      V_GlobalFree(h, __LINE__, "tests/test_png_depth");
    }
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

// `dibkit icon` with a 256-pixel source at every depth asked: the PNG image
// keeps the source's transparency.
TEST(PngDepth, IconCommandsLargePageKeepsTransparency) {
  std::vector<uint8_t> rgba(256 * 256 * 4);
  for (size_t i = 0; i < 256 * 256; ++i) {
    rgba[4 * i] = static_cast<uint8_t>(i);
    rgba[4 * i + 1] = static_cast<uint8_t>(i >> 8);
    rgba[4 * i + 2] = 90;
    rgba[4 * i + 3] = (i / 256 + i % 256) % 4 == 0 ? 0 : 255;
  }
  std::vector<uint8_t> png;
  ASSERT_TRUE(dibkit::EncodePngRgba(rgba.data(), 256, 256, &png));
  dt::TempFile in(png, "big.png");
  const std::string tool = DIBKIT_BINARY_DIR "/bin/dibkit";
  for (const char* bpp : {"1", "4", "8", "24"}) {
    SCOPED_TRACE(bpp);
    const std::string out = in.Path() + "." + bpp + ".ico";
    const int rc = std::system(
        ("'" + tool + "' icon '" + out + "' '" + in.Path() + "' --bpp " + bpp + " >/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
    {
      Bitmap back;
      dibkit::LoadReport report;
      ASSERT_STATUS(dibkit::Load(out, {}, &back, &report), SUCCESS);
      dibkit::Rgba have;
      ASSERT_STATUS(dibkit::ToRgba(back, &have), SUCCESS);
      ASSERT_EQ(have.pixels.size(), rgba.size());
      for (size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ(have.pixels[i], rgba[i]) << i / 4;
    }
    std::remove(out.c_str());
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

}  // namespace
