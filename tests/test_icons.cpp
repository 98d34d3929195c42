// The icon-set builder of the host API: resizing on premultiplied alpha,
// centring, which picture each size comes from, the default and favicon
// sets, depths, hot spots given for the largest image and scaled, and the
// written file: its pages as asked, its hot spots, and its own check passed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Pillow.h"
#include "Support.h"
#include "dibkit/icons.h"
#include "dibkit/png.h"

namespace {

using dibkit::IconImage;
using dibkit::IconSetOptions;
using dibkit::Rgba;

Rgba Flat(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Rgba p;
  p.width = w;
  p.height = h;
  for (int32_t i = 0; i < w * h; ++i) p.pixels.insert(p.pixels.end(), {r, g, b, a});
  return p;
}

const uint8_t* At(const Rgba& p, int32_t x, int32_t y) {
  return p.pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 4;
}

std::vector<int32_t> Sides(const std::vector<IconImage>& images) {
  std::vector<int32_t> s;
  for (const IconImage& i : images) s.push_back(i.picture.width);
  return s;
}

class IconsTest : public dt::LedgerTest {};

TEST_F(IconsTest, ResizeKeepsFlatColourAndWeightsByAlpha) {
  Rgba out;
  // A flat colour stays exactly that colour.
  ASSERT_STATUS(dibkit::ResizeRgba(Flat(64, 64, 10, 200, 30, 255), 16, 16, &out), SUCCESS);
  EXPECT_EQ(out.width, 16);
  EXPECT_EQ(out.pixels, Flat(16, 16, 10, 200, 30, 255).pixels);
  // Opaque red beside clear green: premultiplied, the green (alpha 0) adds
  // no colour; straight averaging would make it yellow.
  Rgba two;
  two.width = 2;
  two.height = 1;
  two.pixels = {255, 0, 0, 255, 0, 255, 0, 0};
  ASSERT_STATUS(dibkit::ResizeRgba(two, 1, 1, &out), SUCCESS);
  EXPECT_EQ(out.pixels[0], 255);
  EXPECT_EQ(out.pixels[1], 0);
  EXPECT_NEAR(out.pixels[3], 128, 2);
  // Fully clear stays fully clear, colour 0 under it.
  ASSERT_STATUS(dibkit::ResizeRgba(Flat(40, 40, 9, 9, 9, 0), 7, 7, &out), SUCCESS);
  EXPECT_EQ(out.pixels, Flat(7, 7, 0, 0, 0, 0).pixels);
  // Refusals.
  for (const auto& [w, h] : {std::pair{0, 4}, std::pair{4, -1}}) {
    EXPECT_STATUS(dibkit::ResizeRgba(Flat(4, 4, 0, 0, 0, 255), w, h, &out), ERR_FORMAT);
  }
  Rgba bad = Flat(4, 4, 0, 0, 0, 255);
  bad.pixels.pop_back();
  EXPECT_STATUS(dibkit::ResizeRgba(bad, 2, 2, &out), ERR_FORMAT);
  EXPECT_STATUS(dibkit::ResizeRgba(Rgba{}, 2, 2, &out), ERR_FORMAT);
}

TEST_F(IconsTest, NonSquarePictureIsCentredOnATransparentSquare) {
  Rgba square;
  ASSERT_STATUS(dibkit::SquareRgba(Flat(20, 10, 1, 2, 3, 255), &square), SUCCESS);
  ASSERT_EQ(square.width, 20);
  ASSERT_EQ(square.height, 20);
  for (int32_t y = 0; y < 20; ++y) {
    const bool inside = y >= 5 && y < 15;
    EXPECT_EQ(At(square, 0, y)[3], inside ? 255 : 0) << y;
    EXPECT_EQ(At(square, 19, y)[3], inside ? 255 : 0) << y;
  }
  ASSERT_STATUS(dibkit::SquareRgba(Flat(3, 6, 1, 2, 3, 255), &square), SUCCESS);
  ASSERT_EQ(square.width, 6);
  EXPECT_EQ(At(square, 0, 0)[3], 0);
  EXPECT_EQ(At(square, 1, 0)[3], 255);  // margins 1 left, 2 right
  EXPECT_EQ(At(square, 3, 0)[3], 255);
  EXPECT_EQ(At(square, 4, 0)[3], 0);
  EXPECT_STATUS(dibkit::CentreRgba(Flat(3, 6, 1, 2, 3, 255), 5, &square), ERR_FORMAT);
  // In a set: scaled to fit (20 x 10 to 16 x 8), then centred, so the
  // margins are fully clear and the picture's rows fully opaque.
  IconSetOptions o;
  o.sizes = {16};
  std::vector<IconImage> images;
  ASSERT_STATUS(dibkit::PlanIconSet({Flat(20, 10, 1, 2, 3, 255)}, o, &images), SUCCESS);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(images[0].scaled);
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      ASSERT_EQ(At(images[0].picture, x, y)[3], y >= 4 && y < 12 ? 255 : 0) << x << "," << y;
    }
  }
}

TEST_F(IconsTest, SizeListsAndDepthLists) {
  std::vector<int32_t> v;
  EXPECT_TRUE(dibkit::ParseIconSizes("favicon", &v));
  EXPECT_EQ(v, (std::vector<int32_t>{16, 32, 48}));
  EXPECT_TRUE(dibkit::ParseIconSizes("256,16,24", &v));
  EXPECT_EQ(v, (std::vector<int32_t>{256, 16, 24}));
  for (const char* bad : {"", "0", "257", "16,,32", "16,16", "-16", "16,", "x", "1234567"}) {
    EXPECT_FALSE(dibkit::ParseIconSizes(bad, &v)) << bad;
  }
  EXPECT_TRUE(dibkit::ParseIconDepths("32,8,4", &v));
  EXPECT_EQ(v, (std::vector<int32_t>{32, 8, 4}));
  for (const char* bad : {"", "16", "2", "8,8", "32,"}) EXPECT_FALSE(dibkit::ParseIconDepths(bad, &v)) << bad;
}

TEST_F(IconsTest, PlanChoosesPicturesSizesAndKinds) {
  std::vector<IconImage> images;
  dibkit::IconSetReport report;
  {  // One picture over 256: the default set, bitmaps below 256, PNG at 256.
    ASSERT_STATUS(dibkit::PlanIconSet({Flat(300, 300, 1, 2, 3, 255)}, {}, &images), SUCCESS);
    EXPECT_EQ(Sides(images), (std::vector<int32_t>{16, 24, 32, 48, 64, 128, 256}));
    for (const IconImage& i : images) {
      EXPECT_EQ(i.format, i.picture.width == 256 ? FMT_ICO_PNG : FMT_ICO);
      EXPECT_EQ(i.bitsPerPixel, 32);
      EXPECT_TRUE(i.scaled);
    }
    IconSetOptions cursor;
    cursor.cursor = true;
    ASSERT_STATUS(dibkit::PlanIconSet({Flat(300, 300, 1, 2, 3, 255)}, cursor, &images), SUCCESS);
    EXPECT_EQ(Sides(images), (std::vector<int32_t>{16, 24, 32, 48, 64, 128}));
  }
  {  // Each size from the smallest picture at least as large.
    IconSetOptions o;
    o.sizes = {16, 32, 48};
    ASSERT_STATUS(dibkit::PlanIconSet({Flat(300, 300, 0, 0, 0, 255), Flat(32, 32, 0, 0, 0, 255)}, o, &images), SUCCESS);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].source, 1);
    EXPECT_EQ(images[1].source, 1);
    EXPECT_FALSE(images[1].scaled);
    EXPECT_EQ(images[2].source, 0);
    // Never up without upscaling; with it, from the largest.
    o.sizes = {64};
    EXPECT_STATUS(dibkit::PlanIconSet({Flat(32, 32, 0, 0, 0, 255)}, o, &images, &report), ERR_SIZE);
    EXPECT_EQ(report.size, 64);
    EXPECT_TRUE(images.empty());
    o.upscale = true;
    ASSERT_STATUS(dibkit::PlanIconSet({Flat(32, 32, 0, 0, 0, 255), Flat(8, 8, 0, 0, 0, 255)}, o, &images), SUCCESS);
    EXPECT_EQ(Sides(images), (std::vector<int32_t>{64}));
    EXPECT_EQ(images[0].source, 0);
  }
  {  // Each size at each depth; --png; without sizes one image per picture.
    IconSetOptions o;
    o.sizes = {16, 256};
    o.depths = {32, 8, 4};
    ASSERT_STATUS(dibkit::PlanIconSet({Flat(512, 512, 0, 0, 0, 255)}, o, &images), SUCCESS);
    ASSERT_EQ(images.size(), 6u);
    const int32_t want[][3] = {{16, 32, FMT_ICO}, {16, 8, FMT_ICO}, {16, 4, FMT_ICO},
                               {256, 32, FMT_ICO_PNG}, {256, 8, FMT_ICO_PNG}, {256, 4, FMT_ICO_PNG}};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(images[i].picture.width, want[i][0]);
      EXPECT_EQ(images[i].bitsPerPixel, want[i][1]);
      EXPECT_EQ(images[i].format, want[i][2]);
    }
    IconSetOptions png;
    png.png = true;
    ASSERT_STATUS(dibkit::PlanIconSet({Flat(16, 16, 0, 0, 0, 255), Flat(20, 10, 0, 0, 0, 255)}, png, &images), SUCCESS);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].picture.width, 20);  // as it is
    EXPECT_EQ(images[1].picture.height, 10);
    EXPECT_EQ(images[1].format, FMT_ICO_PNG);
  }
  // Refusals.
  IconSetOptions depth16;
  depth16.depths = {16};
  EXPECT_STATUS(dibkit::PlanIconSet({Flat(16, 16, 0, 0, 0, 255)}, depth16, &images), ERR_BPP);
  EXPECT_STATUS(dibkit::PlanIconSet({}, {}, &images), ERR_FORMAT);
  EXPECT_STATUS(dibkit::PlanIconSet({Flat(4097, 1, 0, 0, 0, 255)}, {}, &images, &report), ERR_SIZE);
  EXPECT_EQ(report.source, 0);
  EXPECT_STATUS(dibkit::PlanIconSet({Flat(300, 300, 0, 0, 0, 255), Flat(16, 16, 0, 0, 0, 255)}, {}, &images, &report),
                ERR_SIZE);
  EXPECT_EQ(report.source, 0);
  IconSetOptions cursorPng;
  cursorPng.cursor = true;
  cursorPng.png = true;
  EXPECT_STATUS(dibkit::PlanIconSet({Flat(16, 16, 0, 0, 0, 255)}, cursorPng, &images), ERR_BPP);
  IconSetOptions cursor256;
  cursor256.cursor = true;
  cursor256.sizes = {256};
  EXPECT_STATUS(dibkit::PlanIconSet({Flat(256, 256, 0, 0, 0, 255)}, cursor256, &images), ERR_SIZE);
}

TEST_F(IconsTest, HotspotIsGivenForTheLargestAndScaled) {
  std::vector<IconImage> images;
  IconSetOptions o;
  o.cursor = true;
  o.sizes = {16, 32, 64};
  o.hasHotspot = true;
  o.hotspot[0] = 32;
  o.hotspot[1] = 63;
  ASSERT_STATUS(dibkit::PlanIconSet({Flat(64, 64, 0, 0, 0, 255)}, o, &images), SUCCESS);
  const int32_t want[][2] = {{8, 15}, {16, 31}, {32, 63}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(images[i].hotspot[0], want[i][0]) << i;
    EXPECT_EQ(images[i].hotspot[1], want[i][1]) << i;
  }
  dibkit::IconSetReport report;
  for (const auto& [x, y] : {std::pair{64, 0}, std::pair{0, 64}, std::pair{-1, 0}}) {
    o.hotspot[0] = x;
    o.hotspot[1] = y;
    EXPECT_STATUS(dibkit::PlanIconSet({Flat(64, 64, 0, 0, 0, 255)}, o, &images, &report), ERR_FORMAT);
    EXPECT_TRUE(report.hotspotOutside);
  }
  IconSetOptions icon;
  icon.hasHotspot = true;
  EXPECT_STATUS(dibkit::PlanIconSet({Flat(16, 16, 0, 0, 0, 255)}, icon, &images), ERR_FORMAT);
}

// The written file: pages as asked (the query sees each), hot spots in the
// directory, and its own check passed.
TEST_F(IconsTest, WrittenSetsHaveTheirPagesAndPassTheCheck) {
  Rgba logo = Flat(300, 200, 200, 40, 40, 255);
  for (int32_t x = 0; x < 300; ++x) {
    for (int32_t y = 0; y < 200; ++y) {
      uint8_t* p = logo.pixels.data() + (static_cast<size_t>(y) * 300 + static_cast<size_t>(x)) * 4;
      p[3] = static_cast<uint8_t>((x + y) % 256);  // partial alpha everywhere
    }
  }
  struct Case {
    const char* name;
    IconSetOptions options;
    std::vector<std::pair<int32_t, int32_t>> pages;  // side, bits per pixel
  };
  IconSetOptions defaults;
  IconSetOptions depths;
  depths.sizes = {16, 256};
  depths.depths = {32, 8, 4};
  IconSetOptions cursor;
  cursor.cursor = true;
  cursor.sizes = {32, 16};
  cursor.hasHotspot = true;
  cursor.hotspot[0] = 31;
  cursor.hotspot[1] = 2;
  const Case kCases[] = {
      {"defaults", defaults, {{16, 32}, {24, 32}, {32, 32}, {48, 32}, {64, 32}, {128, 32}, {256, 32}}},
      // A 256-pixel page at 8 or 4 bits is a palette PNG with a transparent
      // entry, which the query (as other readers) reports as 32 bits.
      {"depths", depths, {{16, 32}, {16, 8}, {16, 4}, {256, 32}, {256, 32}, {256, 32}}},
      {"cursor", cursor, {{32, 32}, {16, 32}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dt::TempFile file;
    dibkit::IconSetReport report;
    ASSERT_STATUS(dibkit::BuildIconSet({logo}, c.options, file.Path(), &report), SUCCESS)
        << "image " << report.image;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      _FILEINFO info{};
      int32_t optionsPage = 0;
      ASSERT_STATUS(dibkit::Info(file.Path(), static_cast<int32_t>(i) + 1, &info, &optionsPage), SUCCESS);
      EXPECT_EQ(info.TotalPages, static_cast<int32_t>(c.pages.size()));
      EXPECT_EQ(info.Width, c.pages[i].first) << i;
      EXPECT_EQ(info.BitsPerPixel, c.pages[i].second) << i;
    }
    std::vector<dibkit::Finding> findings;
    ASSERT_STATUS(dibkit::CheckFile(file.Path(), &findings), SUCCESS);
    for (const dibkit::Finding& f : findings) {
      // PNG pages below 32 bits were asked for; Windows prefers RGBA.
      if (f.code == "png-not-rgba" && !c.options.depths.empty()) continue;
      EXPECT_EQ(f.level, dibkit::CheckLevel::kInfo) << f.code << ": " << f.what;
    }
    if (c.options.cursor) {
      dibkit::IconDirectory dir;
      ASSERT_STATUS(dibkit::ReadIconDirectory(file.Path(), &dir), SUCCESS);
      ASSERT_EQ(dir.entries.size(), 2u);
      EXPECT_EQ(dir.entries[0].planes, 31);
      EXPECT_EQ(dir.entries[0].bitCount, 2);
      EXPECT_EQ(dir.entries[1].planes, 15);
      EXPECT_EQ(dir.entries[1].bitCount, 1);
    }
  }
}

}  // namespace

namespace {

// A 1024-pixel logo with soft edges and gradients, and Pillow's LANCZOS
// downscale of it on premultiplied alpha (mode RGBa) at every default size.
constexpr const char* kReferenceScript =
    "import sys\n"
    "from PIL import Image, ImageDraw, ImageFilter\n"
    "out = sys.argv[1]\n"
    "n = 1024\n"
    "r = Image.linear_gradient('L').resize((n, n))\n"
    "g = Image.radial_gradient('L').resize((n, n))\n"
    "b = Image.linear_gradient('L').rotate(90).resize((n, n))\n"
    "a = Image.new('L', (n, n), 0)\n"
    "d = ImageDraw.Draw(a)\n"
    "d.ellipse((112, 112, 912, 912), fill=255)\n"
    "d.rectangle((0, 480, 1023, 544), fill=200)\n"
    "a = a.filter(ImageFilter.GaussianBlur(10))\n"
    "logo = Image.merge('RGBA', (r, g, b, a))\n"
    "logo.save(out + '/logo1024.png')\n"
    "for s in (16, 24, 32, 48, 64, 128, 256):\n"
    "    ref = logo.convert('RGBa').resize((s, s), Image.LANCZOS).convert('RGBA')\n"
    "    ref.save(out + '/ref%d.png' % s)\n";

bool ReadRgba(const std::string& path, Rgba* out) {
  const dt::Bytes bytes = dt::ReadFile(path);
  return dibkit::DecodePngRgba(bytes.data(), bytes.size(), &out->width, &out->height, &out->pixels);
}

}  // namespace

// Each page of the default set is within a small error of Pillow's LANCZOS
// downscale on premultiplied alpha: compared as premultiplied values (a
// colour under little alpha counts little), the mean difference per channel
// stays under 2 levels of 255 and no single value is off by more than 16.
// Measured: mean 1.54 and worst 12 at 16 pixels, falling to 0.09 and 2 at
// 256 (Catmull-Rom and Lanczos-3 differ a little at sharp edges; Mitchell
// is twice as far off: 3.15 and 22 at 16 pixels).
TEST_F(IconsTest, DefaultSetAgreesWithPillowLanczos) {
  const std::string python = dt::DebianPillow();
  if (python.empty()) GTEST_SKIP() << "python3 with Pillow (python3-pil) is not installed";
  dt::TempFile dirFile;
  const std::string dir = dirFile.Path() + ".d";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string script = dir + "/ref.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kReferenceScript, f);
    std::fclose(f);
  }
  ASSERT_EQ(std::system((python + " '" + script + "' '" + dir + "'").c_str()), 0);
  Rgba logo;
  ASSERT_TRUE(ReadRgba(dir + "/logo1024.png", &logo));
  std::vector<IconImage> images;
  ASSERT_STATUS(dibkit::PlanIconSet({logo}, {}, &images), SUCCESS);
  ASSERT_EQ(images.size(), 7u);
  for (const IconImage& image : images) {
    const int32_t side = image.picture.width;
    SCOPED_TRACE(side);
    Rgba ref;
    ASSERT_TRUE(ReadRgba(dir + "/ref" + std::to_string(side) + ".png", &ref));
    ASSERT_EQ(ref.width, side);
    ASSERT_EQ(ref.pixels.size(), image.picture.pixels.size());
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < ref.pixels.size(); i += 4) {
      for (size_t c = 0; c < 4; ++c) {
        const auto pre = [&](const Rgba& p) {
          return c == 3 ? p.pixels[i + 3] : p.pixels[i + c] * p.pixels[i + 3] / 255;
        };
        const int diff = std::abs(pre(image.picture) - pre(ref));
        sum += diff;
        worst = std::max(worst, diff);
      }
    }
    const double mean = sum / static_cast<double>(ref.pixels.size());
    EXPECT_LT(mean, 2.0);
    EXPECT_LE(worst, 16);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Every failing host call on the way to a written set: a status other than
// SUCCESS (or SUCCESS where the filter ignores the call), and everything
// released on every road out.
TEST_F(IconsTest, EveryFailingCallWhileWritingReleasesEverything) {
  IconSetOptions o;
  o.sizes = {16, 256};
  o.depths = {24, 8};
  o.upscale = true;
  std::vector<IconImage> images;
  ASSERT_STATUS(dibkit::PlanIconSet({Flat(40, 30, 9, 80, 200, 128)}, o, &images), SUCCESS);
  int sweeps = 0;
  for (int k = 0; k < static_cast<int>(dibkit::FaultKind::kCount); ++k) {
    const auto kind = static_cast<dibkit::FaultKind>(k);
    for (uint64_t n = 1; n < 2000; ++n) {
      dt::TempFile file;
      int32_t st = 0;
      bool fired = false;
      {
        dibkit::ScopedFault fault(kind, n, -1000);
        st = dibkit::WriteIconSet(images, file.Path());
        fired = dibkit::faults::Fired();
      }
      ASSERT_TRUE(dt::LedgerBalanced()) << dibkit::FaultKindName(kind) << " " << n;
      if (!fired) {
        EXPECT_STATUS(st, SUCCESS);
        break;
      }
      ++sweeps;
    }
  }
  EXPECT_GT(sweeps, 10);
}
