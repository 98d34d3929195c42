// Alpha and transparency of icons and cursors as other programs draw them:
// a bitmap that knows whether its alpha is real (a fully transparent picture
// stays transparent on every road), black under every pixel that an AND mask
// makes transparent, the alpha of 32-bit rows from a region, and the 32-bit
// bitmap images of the host's SAVE_ICON32. Fixtures are built in code; an
// independent reader (Pillow) checks the written files where it is installed.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Pillow.h"
#include "Saving.h"
#include "Support.h"
#include "dibkit/png.h"

namespace {

using dibkit::Bitmap;
using dt::Bytes;
using dt::PillowPython;
using dt::PillowRgba;

// A top-down 32-bit PNG of w x h pixels, every pixel (r, g, b, a).
Bytes FlatPng(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> rgba;
  for (int32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {r, g, b, a});
  std::vector<uint8_t> png;
  EXPECT_TRUE(dibkit::EncodePngRgba(rgba.data(), w, h, &png));
  return png;
}

std::vector<uint8_t> Alphas(const Bitmap& b) {
  dibkit::Rgba rgba;
  EXPECT_STATUS(dibkit::ToRgba(b, &rgba), SUCCESS);
  std::vector<uint8_t> a;
  for (size_t i = 3; i < rgba.pixels.size(); i += 4) a.push_back(rgba.pixels[i]);
  return a;
}

int RunCommand(const std::vector<std::string>& args) {
  std::string cmd = DIBKIT_BINARY_DIR "/bin/dibkit";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One bitmap image of a one-image icon or cursor file as written: its
// entry's fields, header depth, palette, rows (file order: bottom row first)
// and AND-mask bits.
struct IconImage {
  uint16_t planes = 0, bitCount = 0;
  uint32_t bytes = 0;
  int32_t width = 0, height = 0, bpp = 0;
  std::vector<tagRGBQUAD> palette;
  std::vector<Bytes> rows;
  std::vector<Bytes> mask;
  bool Transparent(int32_t x, int32_t i) const { return (mask[i][x / 8] >> (7 - x % 8)) & 1; }
  // The colour bits of pixel x of file row i: palette index or B, G, R(, A).
  uint32_t Index(int32_t x, int32_t i) const {
    const Bytes& r = rows[i];
    if (bpp == 8) return r[x];
    if (bpp == 4) return (r[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    return (r[x / 8] >> (7 - x % 8)) & 1;
  }
};

IconImage ParseImage(const Bytes& f) {
  IconImage im;
  im.planes = dt::Get16(f, 10);
  im.bitCount = dt::Get16(f, 12);
  im.bytes = dt::Get32(f, 14);
  size_t at = dt::Get32(f, 18);
  im.width = static_cast<int32_t>(dt::Get32(f, at + 4));
  im.height = static_cast<int32_t>(dt::Get32(f, at + 8)) / 2;
  im.bpp = dt::Get16(f, at + 14);
  at += 40;
  if (im.bpp <= 8) {
    for (int i = 0; i < (1 << im.bpp); ++i, at += 4) {
      im.palette.push_back(tagRGBQUAD{f[at], f[at + 1], f[at + 2], f[at + 3]});
    }
  }
  const size_t stride = static_cast<size_t>((im.width * im.bpp + 31) / 32 * 4);
  const size_t maskStride = static_cast<size_t>((im.width + 31) / 32 * 4);
  for (int32_t i = 0; i < im.height; ++i, at += stride) {
    im.rows.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(at),
                         f.begin() + static_cast<std::ptrdiff_t>(at + stride));
  }
  for (int32_t i = 0; i < im.height; ++i, at += maskStride) {
    im.mask.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(at),
                         f.begin() + static_cast<std::ptrdiff_t>(at + maskStride));
  }
  EXPECT_EQ(at, f.size());
  return im;
}

// ---------------------------------------------------------------------------
// A bitmap knows whether its alpha is real.

TEST(RealAlpha, ABitmapKnowsWhetherItsFourthBytesAreAlpha) {
  const std::vector<uint8_t> opaque(12, 255), clear(12, 0);
  {  // A PNG with alpha, all of it 0: its alpha is real.
    dt::TempFile png(FlatPng(4, 3, 200, 0, 0, 0), "clear.png");
    Bitmap b;
    ASSERT_STATUS(dibkit::ReadPng(png.Path(), &b), SUCCESS);
    EXPECT_EQ(b.BitsPerPixel(), 32);
    EXPECT_TRUE(b.HasAlpha());
    EXPECT_TRUE(b.TakesAlpha());
    EXPECT_EQ(Alphas(b), clear);
  }
  {  // The same picture built in code falls back to "0 everywhere is opaque"
     // until the API is told it has alpha.
    Bitmap b;
    ASSERT_STATUS(dibkit::CreateBitmap(4, 3, 32, &b), SUCCESS);
    EXPECT_FALSE(b.HasAlpha());
    EXPECT_FALSE(b.TakesAlpha());
    EXPECT_EQ(Alphas(b), opaque);
    b.SetHasAlpha(true);
    EXPECT_TRUE(b.HasAlpha());
    EXPECT_EQ(Alphas(b), clear);
    b.SetHasAlpha(false);
    EXPECT_EQ(Alphas(b), opaque);
  }
  {  // An RGB PNG read at 32 bits has no alpha of its own: 255 everywhere.
    std::vector<uint8_t> rgb(4 * 3 * 3, 90), png;
    ASSERT_TRUE(dibkit::EncodePng(rgb.data(), 4, 3, 2 /* RGB */, 8, nullptr, 0, nullptr, 0, 0, 0,
                                  &png));
    dt::TempFile file(png, "rgb.png");
    Bitmap b;
    ASSERT_STATUS(dibkit::ReadPng(file.Path(), &b, 32), SUCCESS);
    EXPECT_FALSE(b.HasAlpha());
    EXPECT_EQ(Alphas(b), opaque);
  }
  {  // A palette PNG whose one entry is transparent by tRNS.
    const uint8_t index[4 * 3] = {};
    const uint8_t palette[3] = {10, 20, 30};
    const uint8_t trns[1] = {0};
    std::vector<uint8_t> png;
    ASSERT_TRUE(dibkit::EncodePng(index, 4, 3, 3 /* palette */, 8, palette, 1, trns, 1, 0, 0, &png));
    dt::TempFile file(png, "trns.png");
    Bitmap b;
    ASSERT_STATUS(dibkit::ReadPng(file.Path(), &b), SUCCESS);
    EXPECT_TRUE(b.HasAlpha());
    EXPECT_EQ(Alphas(b), clear);
  }
  {  // A 32-bit BMP file whose fourth bytes are 0: opaque, as such files mean.
    dt::ByteBuilder bmp;
    bmp.FileHeader(54).Info40(2, 1, 32).Raw({1, 2, 3, 0, 4, 5, 6, 0});
    dt::TempFile file(bmp.Finish().Build(), "x32.bmp");
    Bitmap b;
    dibkit::LoadReport report;
    ASSERT_STATUS(dibkit::Load(file.Path(), {}, &b, &report), SUCCESS);
    EXPECT_FALSE(b.HasAlpha());
    EXPECT_EQ(Alphas(b), (std::vector<uint8_t>{255, 255}));
  }
  {  // A PNG image of an icon, fully transparent: its alpha is real.
    Bitmap b;
    dt::TempFile png(FlatPng(4, 3, 200, 0, 0, 0), "clear.png");
    ASSERT_STATUS(dibkit::ReadPng(png.Path(), &b), SUCCESS);
    dt::TempFile ico;
    dibkit::SaveOptions o;
    o.format = FMT_ICO_PNG;
    o.bitsPerPixel = 32;
    ASSERT_STATUS(dibkit::Save(b, ico.Path(), o), SUCCESS);
    Bitmap back;
    dibkit::LoadReport report;
    ASSERT_STATUS(dibkit::Load(ico.Path(), {}, &back, &report), SUCCESS);
    EXPECT_TRUE(back.HasAlpha());
    EXPECT_EQ(Alphas(back), clear);
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

// A fully transparent picture (the blank cursor) stays fully transparent in
// every icon and cursor layout, through the library and through the command.
TEST(RealAlpha, AFullyTransparentPictureStaysTransparent) {
  dt::TempFile png(FlatPng(16, 16, 200, 0, 0, 0), "clear.png");
  struct Target {
    const char* name;
    int32_t format;
    int32_t bpp;
  } const kTargets[] = {
      {"ico1", FMT_ICO, 1},   {"ico4", FMT_ICO, 4},   {"ico8", FMT_ICO, 8},
      {"ico24", FMT_ICO, 24}, {"ico32", FMT_ICO, 32}, {"cur1", FMT_CUR, 1},
      {"cur8", FMT_CUR, 8},   {"cur24", FMT_CUR, 24}, {"cur32", FMT_CUR, 32},
      {"ico_png32", FMT_ICO_PNG, 32},
  };
  const std::vector<uint8_t> clear(256, 0);
  const std::string python = PillowPython();
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.name);
    Bitmap b;
    ASSERT_STATUS(dibkit::ReadPng(png.Path(), &b), SUCCESS);
    // The AND mask of a bitmap image comes from the region, made from the
    // alpha (as the command does).
    ASSERT_STATUS(b.SetRegionFromAlpha(), SUCCESS);
    EXPECT_TRUE(b.HasRegion());
    dt::TempFile out;
    dibkit::SaveOptions o;
    o.format = t.format;
    o.bitsPerPixel = t.bpp;
    o.icon32 = t.bpp == 32 && t.format != FMT_ICO_PNG;
    ASSERT_STATUS(dibkit::Save(b, out.Path(), o), SUCCESS);
    Bitmap back;
    dibkit::LoadReport report;
    ASSERT_STATUS(dibkit::Load(out.Path(), {}, &back, &report), SUCCESS);
    EXPECT_EQ(Alphas(back), clear);
    // The command, as a user would run it.
    const std::string viaCommand = out.Path() + (t.format == FMT_CUR ? ".cur" : ".ico");
    const char* format = t.format == FMT_ICO_PNG ? "ico-png" : (t.format == FMT_CUR ? "cur" : "ico");
    ASSERT_EQ(RunCommand({"convert", png.Path(), viaCommand, "--format", format, "--bpp",
                          std::to_string(t.bpp)}),
              0);
    Bitmap cmd;
    ASSERT_STATUS(dibkit::Load(viaCommand, {}, &cmd, &report), SUCCESS);
    EXPECT_EQ(Alphas(cmd), clear);
    // Pillow draws a cursor's colours but not its mask.
    if (!python.empty() && t.format != FMT_CUR) {
      std::vector<uint8_t> theirs;
      ASSERT_TRUE(PillowRgba(python, viaCommand, &theirs));
      ASSERT_EQ(theirs.size(), 256u * 4);
      for (size_t i = 3; i < theirs.size(); i += 4) ASSERT_EQ(theirs[i], 0) << "pixel " << i / 4;
    }
    std::remove(viaCommand.c_str());
  }
  {  // `dibkit icon`, bitmap and PNG-compressed.
    for (const bool pngImages : {false, true}) {
      SCOPED_TRACE(pngImages ? "icon --png" : "icon");
      dt::TempFile dir;
      const std::string out = dir.Path() + ".ico";
      std::vector<std::string> args = {"icon", out, png.Path()};
      if (pngImages) args.push_back("--png");
      ASSERT_EQ(RunCommand(args), 0);
      Bitmap back;
      dibkit::LoadReport report;
      ASSERT_STATUS(dibkit::Load(out, {}, &back, &report), SUCCESS);
      EXPECT_EQ(Alphas(back), clear);
      std::remove(out.c_str());
    }
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

// ---------------------------------------------------------------------------
// Black under the mask.

// A source of `bpp` bits, 13 x 5, with a region that leaves about a third of
// the pixels outside; its palette (up to 8 bits) is `palette`, its pixels
// cycle through the palette or through bright colours.
Bitmap MaskedSource(int32_t bpp, const std::vector<tagRGBQUAD>& palette, bool ownAlpha) {
  const int32_t w = 13, h = 5;
  Bitmap b;
  EXPECT_STATUS(dibkit::CreateBitmap(w, h, bpp, &b), SUCCESS);
  if (!palette.empty()) {
    EXPECT_STATUS(b.SetPalette(palette.data(), static_cast<int32_t>(palette.size())), SUCCESS);
  }
  const size_t maskStride = (w + 31) / 32 * 4;
  std::vector<uint8_t> mask(maskStride * h, 0);
  for (int32_t r = 0; r < h; ++r) {
    uint8_t* row = b.MutableRow(r);
    for (int32_t x = 0; x < w; ++x) {
      const int id = (x * 5 + r * 3) % (palette.empty() ? 7 : static_cast<int>(palette.size()));
      if (bpp == 1) row[x / 8] |= static_cast<uint8_t>(id << (7 - x % 8));
      else if (bpp == 4) row[x / 2] |= static_cast<uint8_t>(id << (x % 2 ? 0 : 4));
      else if (bpp == 8) row[x] = static_cast<uint8_t>(id);
      else {
        uint8_t* px = row + x * (bpp / 8);
        px[0] = static_cast<uint8_t>(40 + 30 * id);
        px[1] = static_cast<uint8_t>(250 - 20 * id);
        px[2] = 255;
        if (bpp == 32) px[3] = ownAlpha ? static_cast<uint8_t>((x + r) % 3 == 0 ? 0 : 100 + x) : 0;
      }
      const bool inside = (x + 2 * r) % 3 != 0;
      if (inside) mask[r * maskStride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  EXPECT_STATUS(b.SetRegionFromMask(mask), SUCCESS);
  return b;
}

std::vector<tagRGBQUAD> Palette(std::initializer_list<uint32_t> rgb) {
  std::vector<tagRGBQUAD> p;
  for (uint32_t c : rgb)
    p.push_back(tagRGBQUAD{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                           static_cast<uint8_t>(c >> 16), 0});
  return p;
}

// Every bitmap icon and cursor image written has black wherever its AND mask
// is 1 (all colour bits 0 above 8 bits; a black palette entry at 1, 4 and 8
// bits), and its opaque pixels keep their colour where the depth holds it.
TEST(IconMask, BlackUnderEveryTransparentPixel) {
  std::vector<tagRGBQUAD> full256;  // 256 colours, none black
  for (int i = 0; i < 256; ++i) {
    full256.push_back(tagRGBQUAD{static_cast<uint8_t>(i), 200, static_cast<uint8_t>(255 - i), 0});
  }
  struct Source {
    const char* name;
    int32_t bpp;
    std::vector<tagRGBQUAD> palette;
    bool ownAlpha;
  };
  const Source kSources[] = {
      {"rgb24", 24, {}, false},
      {"bgra32_zero_alpha", 32, {}, false},
      {"bgra32_own_alpha", 32, {}, true},
      {"pal4_with_black", 4, Palette({0xFF0000, 0x00FF00, 0x000000, 0x0000FF, 0xFFFF00}), false},
      {"pal1_no_black", 1, Palette({0xFFFFFF, 0xFF0000}), false},
      {"pal8_full_no_black", 8, full256, false},
      {"pal4_room_no_black", 4, Palette({0xFFFFFF, 0xFF0000, 0x00FF00}), false},
  };
  const std::string python = PillowPython();
  for (const Source& src : kSources) {
    for (const int32_t format : {FMT_ICO, FMT_CUR}) {
      for (const int32_t bpp : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE(std::string(src.name) + (format == FMT_ICO ? " ico " : " cur ") +
                     std::to_string(bpp));
        Bitmap b = MaskedSource(src.bpp, src.palette, src.ownAlpha);
        dibkit::Rgba want;
        ASSERT_STATUS(dibkit::ToRgba(b, &want), SUCCESS);
        dt::TempFile out;
        dibkit::SaveOptions o;
        o.format = format;
        o.bitsPerPixel = bpp;
        o.icon32 = bpp == 32;
        ASSERT_STATUS(dibkit::Save(b, out.Path(), o), SUCCESS);
        const IconImage im = ParseImage(out.Read());
        ASSERT_EQ(im.bpp, bpp);
        // The mask is the source's transparency: its region, or at 32 bits
        // the alpha the export takes (a region included where it has none).
        const auto clearAt = [&](int32_t x, int32_t i) {
          const int32_t y = im.height - 1 - i;  // file rows run bottom up
          return bpp == 32 ? want.pixels[(static_cast<size_t>(y) * im.width + x) * 4 + 3] == 0
                           : !b.InRegion(x, i);
        };
        // Opaque colours stay exact where the depth holds them and black.
        std::set<uint32_t> opaqueColours;
        for (int32_t i = 0; i < im.height; ++i) {
          for (int32_t x = 0; x < im.width; ++x) {
            const uint8_t* w = &want.pixels[(static_cast<size_t>(im.height - 1 - i) * im.width + x) * 4];
            if (!clearAt(x, i)) opaqueColours.insert(uint32_t{w[0]} << 16 | w[1] << 8 | w[2]);
          }
        }
        const bool exact = bpp > 8 || opaqueColours.size() + 1 <= (size_t{1} << bpp);
        int transparent = 0;
        for (int32_t i = 0; i < im.height; ++i) {
          const int32_t y = im.height - 1 - i;
          for (int32_t x = 0; x < im.width; ++x) {
            const uint8_t* w = &want.pixels[(static_cast<size_t>(y) * im.width + x) * 4];
            uint8_t colour[3];
            if (bpp <= 8) {
              const tagRGBQUAD& e = im.palette[im.Index(x, i)];
              colour[0] = e.rgbRed, colour[1] = e.rgbGreen, colour[2] = e.rgbBlue;
            } else {
              const uint8_t* px = &im.rows[i][static_cast<size_t>(x) * (bpp / 8)];
              colour[0] = px[2], colour[1] = px[1], colour[2] = px[0];
              if (bpp == 32 && im.Transparent(x, i)) {
                ASSERT_EQ(px[3], 0);
              }
            }
            ASSERT_EQ(im.Transparent(x, i), clearAt(x, i)) << "x " << x << " row " << i;
            if (im.Transparent(x, i)) {
              ++transparent;
              ASSERT_EQ(colour[0] | colour[1] | colour[2], 0) << "x " << x << " row " << i;
            } else if (exact) {
              ASSERT_EQ(colour[0], w[0]) << "x " << x << " row " << i;
              ASSERT_EQ(colour[1], w[1]) << "x " << x << " row " << i;
              ASSERT_EQ(colour[2], w[2]) << "x " << x << " row " << i;
            }
          }
        }
        EXPECT_GT(transparent, 0);
        // Another reader draws the same: black wherever it sees alpha 0.
        if (!python.empty() && format == FMT_ICO) {
          std::vector<uint8_t> theirs;
          ASSERT_TRUE(PillowRgba(python, out.Path(), &theirs));
          for (size_t k = 0; k < theirs.size(); k += 4) {
            if (theirs[k + 3] == 0) {
              ASSERT_EQ(theirs[k] | theirs[k + 1] | theirs[k + 2], 0) << k / 4;
            }
          }
        }
      }
    }
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

// The same rule on the insert road, into an icon that already has images.
TEST(IconMask, InsertedImagesAreBlackUnderTheirMaskToo) {
  for (const int32_t bpp : {4, 24, 32}) {
    SCOPED_TRACE(bpp);
    Bitmap first = MaskedSource(24, {}, false);
    dt::TempFile out;
    dibkit::SaveOptions o;
    o.format = FMT_ICO;
    o.bitsPerPixel = 24;
    ASSERT_STATUS(dibkit::Save(first, out.Path(), o), SUCCESS);
    const size_t before = out.Read().size();
    Bitmap second = MaskedSource(24, {}, false);
    o.bitsPerPixel = bpp;
    o.icon32 = bpp == 32;
    o.optionFlags = OPT_INSERT_PAGE;
    o.page = -1;
    ASSERT_STATUS(dibkit::Save(second, out.Path(), o), SUCCESS);
    const Bytes f = out.Read();
    ASSERT_EQ(dt::Get16(f, 4), 2);
    // Page 2's data lies behind the first image (16 bytes further on).
    const size_t at = dt::Get32(f, 6 + 16 + 12);
    EXPECT_EQ(at, before + 16);
    EXPECT_EQ(dt::Get16(f, 6 + 16 + 4), bpp == 32 ? 1 : 0);   // planes
    EXPECT_EQ(dt::Get16(f, 6 + 16 + 6), bpp == 32 ? 32 : 0);  // bit count
    // Rebuild a one-image file of page 2 and read it as the save writes.
    Bytes one(f.begin(), f.begin() + 6);
    one[4] = 1;
    Bytes entry(f.begin() + 22, f.begin() + 38);
    entry[12] = 22, entry[13] = entry[14] = entry[15] = 0;
    one.insert(one.end(), entry.begin(), entry.end());
    one.insert(one.end(), f.begin() + static_cast<std::ptrdiff_t>(at), f.end());
    const IconImage im = ParseImage(one);
    int transparent = 0;
    for (int32_t i = 0; i < im.height; ++i) {
      for (int32_t x = 0; x < im.width; ++x) {
        if (!im.Transparent(x, i)) continue;
        ++transparent;
        if (bpp <= 8) {
          const tagRGBQUAD& e = im.palette[im.Index(x, i)];
          ASSERT_EQ(e.rgbRed | e.rgbGreen | e.rgbBlue, 0);
        } else {
          for (int k = 0; k < bpp / 8; ++k) ASSERT_EQ(im.rows[i][x * (bpp / 8) + k], 0);
        }
      }
    }
    EXPECT_GT(transparent, 0);
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

// ---------------------------------------------------------------------------
// Alpha of 32-bit rows from a region.

// A masked picture saved as a 32-bit bitmap: alpha 0 outside its region and
// 255 inside, unless it has alpha of its own.
TEST(RegionAlpha, A32BitSaveOfAMaskedPictureCarriesTheMask) {
  struct Case {
    const char* name;
    int32_t bpp;
    bool ownAlpha;
  } const kCases[] = {{"rgb24", 24, false}, {"bgra32_zero_alpha", 32, false},
                      {"bgra32_own_alpha", 32, true}, {"pal4", 4, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bitmap b = MaskedSource(c.bpp, c.bpp <= 8 ? Palette({0x102030, 0x405060, 0x708090}) : std::vector<tagRGBQUAD>{},
                            c.ownAlpha);
    dt::TempFile out;
    dibkit::SaveOptions o;
    o.format = FMT_BMP;
    o.bitsPerPixel = 32;
    ASSERT_STATUS(dibkit::Save(b, out.Path(), o), SUCCESS);
    const Bytes f = out.Read();
    const int32_t w = b.Width(), h = b.Height();
    for (int32_t r = 0; r < h; ++r) {  // storage row r is file row r (bottom-up)
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t got = f[54 + static_cast<size_t>(r) * w * 4 + x * 4 + 3];
        const uint8_t want = c.ownAlpha ? b.Row(r)[x * 4 + 3] : (b.InRegion(x, r) ? 255 : 0);
        ASSERT_EQ(got, want) << "x " << x << " row " << r;
      }
    }
  }
  {  // Without a region and without alpha a 32-bit picture keeps its bytes.
    Bitmap b;
    ASSERT_STATUS(dibkit::CreateBitmap(3, 1, 32, &b), SUCCESS);
    b.MutableRow(0)[0] = 7;
    dt::TempFile out;
    dibkit::SaveOptions o;
    o.format = FMT_BMP;
    o.bitsPerPixel = 32;
    ASSERT_STATUS(dibkit::Save(b, out.Path(), o), SUCCESS);
    const Bytes f = out.Read();
    EXPECT_EQ(Bytes(f.begin() + 54, f.end()), (Bytes{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

// ---------------------------------------------------------------------------
// 32-bit bitmap images behind SAVE_ICON32.

// Without the host's flag icons and cursors refuse 32 bits and the record is
// unchanged; with it both take them.
TEST(Icon32, TheFlagAloneOpens32BitBitmapImages) {
  for (const int32_t format : {FMT_ICO, FMT_CUR}) {
    const Bitmap b = MaskedSource(32, {}, true);
    for (const bool flag : {false, true}) {
      SCOPED_TRACE(std::to_string(format) + (flag ? " with the flag" : " without"));
      dt::TempFile out;
      dibkit::SaveOptions o;
      o.format = format;
      o.bitsPerPixel = 32;
      o.icon32 = flag;
      dibkit::SaveReport report;
      const int32_t st = dibkit::Save(b, out.Path(), o, &report);
      if (!flag) {
        EXPECT_STATUS(st, ERR_BPP);
        EXPECT_EQ(report.flags, 0u);
        EXPECT_EQ(report.format, format);
        continue;
      }
      ASSERT_STATUS(st, SUCCESS);
      EXPECT_EQ(report.flags, SAVE_ICON32 | SAVE_BGR);
      const Bytes f = out.Read();
      EXPECT_EQ(dt::Get16(f, 2), format == FMT_CUR ? 2 : 1);
      const IconImage im = ParseImage(f);
      EXPECT_EQ(f[6], 13);
      EXPECT_EQ(f[7], 5);
      EXPECT_EQ(f[8], 0);  // colour count
      // An icon names its plane and depth; a cursor's fields are its hot spot.
      EXPECT_EQ(im.planes, format == FMT_ICO ? 1 : 0);
      EXPECT_EQ(im.bitCount, format == FMT_ICO ? 32 : 0);
      EXPECT_EQ(im.bytes, 40u + (13 * 4 + 4) * 5);
      EXPECT_EQ(f.size(), 22u + im.bytes);
      EXPECT_EQ(dt::Get32(f, 22 + 20), (13u * 4 + 4) * 5);  // image size
      // The rows are the source's, blue-green-red-alpha, black where the
      // alpha is 0, which is where the mask is 1.
      for (int32_t i = 0; i < 5; ++i) {
        const uint8_t* src = b.Row(i);  // bottom-up storage: file row i
        for (int32_t x = 0; x < 13; ++x) {
          const uint8_t* px = &im.rows[i][x * 4];
          const bool clear = src[x * 4 + 3] == 0;
          ASSERT_EQ(im.Transparent(x, i), clear) << "x " << x << " row " << i;
          if (clear) {
            ASSERT_EQ(px[0] | px[1] | px[2] | px[3], 0);
          } else {
            ASSERT_EQ(std::memcmp(px, src + x * 4, 4), 0) << "x " << x << " row " << i;
          }
        }
      }
      // It loads back as a 32-bit picture with the same alpha.
      Bitmap back;
      dibkit::LoadReport load;
      ASSERT_STATUS(dibkit::Load(out.Path(), {}, &back, &load), SUCCESS);
      EXPECT_EQ(back.BitsPerPixel(), 32);
      dibkit::Rgba a, c;
      ASSERT_STATUS(dibkit::ToRgba(b, &a), SUCCESS);
      ASSERT_STATUS(dibkit::ToRgba(back, &c), SUCCESS);
      for (size_t k = 3; k < a.pixels.size(); k += 4) ASSERT_EQ(a.pixels[k], c.pixels[k]) << k / 4;
    }
  }
  {  // A picture without alpha: opaque inside its region, clear outside.
    Bitmap rgb = MaskedSource(24, {}, false);
    dt::TempFile out;
    dibkit::SaveOptions o;
    o.format = FMT_ICO;
    o.bitsPerPixel = 32;
    o.icon32 = true;
    ASSERT_STATUS(dibkit::Save(rgb, out.Path(), o), SUCCESS);
    const IconImage im = ParseImage(out.Read());
    for (int32_t i = 0; i < 5; ++i) {
      for (int32_t x = 0; x < 13; ++x) {
        ASSERT_EQ(im.rows[i][x * 4 + 3], rgb.InRegion(x, i) ? 255 : 0);
        ASSERT_EQ(im.Transparent(x, i), !rgb.InRegion(x, i));
      }
    }
  }
  {  // The command sets the flag for ico and cur at 32 bits.
    dt::TempFile png(FlatPng(5, 4, 10, 20, 30, 128), "half.png");
    const std::string out = png.Path() + ".ico";
    ASSERT_EQ(RunCommand({"convert", png.Path(), out, "--format", "ico", "--bpp", "32"}), 0);
    const IconImage im = ParseImage(dt::ReadFile(out));
    EXPECT_EQ(im.bpp, 32);
    EXPECT_EQ(im.rows[0][3], 128);
    std::remove(out.c_str());
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

}  // namespace
