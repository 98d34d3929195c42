// Whole saves through the C++ API: dibkit::Save writes a file through the
// filter with the host's conversion and PNG encoder, dibkit::Load reads it
// back, and the picture, palette, resolution and region survive wherever the
// format keeps them. An independent reader (Pillow) decodes a sample of the
// written files to the same pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Pillow.h"
#include "Support.h"
#include "dibkit/dibkit.h"
#include "dibkit/icons.h"
#include "dibkit/ledger.h"

namespace {

using dibkit::Bitmap;
using dt::LedgerBalanced;
using dt::PillowPython;
using dt::PillowRgba;

struct Rgb {
  uint8_t r, g, b;
};

// Every file dibkit writes passes its own check: no error, no warning. A
// PNG-compressed icon image asked for below 32 bits is written as asked, at
// that depth, and draws the one warning that Windows wants RGBA.
void ExpectPassesCheck(const std::string& path, const dibkit::SaveOptions& options) {
  std::vector<dibkit::Finding> findings;
  ASSERT_STATUS(dibkit::CheckFile(path, &findings), SUCCESS);
  const bool pngBelow32 = options.format == FMT_ICO_PNG && options.bitsPerPixel < 32;
  for (const dibkit::Finding& f : findings) {
    if (pngBelow32 && f.code == "png-not-rgba") continue;
    EXPECT_EQ(f.level, dibkit::CheckLevel::kInfo) << f.code << " (image " << f.image << "): " << f.what;
  }
}

// 256 distinct colours that stay distinct and exact in 5 bits a channel.
Rgb TableColour(int i) {
  auto e5 = [](int v) { return static_cast<uint8_t>((v * 255 + 15) / 31); };
  return Rgb{e5((i & 7) * 4), e5(((i >> 3) & 7) * 4), e5((i >> 6) * 10)};
}

int ColourId(int32_t x, int32_t r, int n) { return (x * 7 + r * 13 + (x * r) % 3) % n; }

void PutIndex(uint8_t* row, int32_t x, int32_t bpp, uint32_t v) {
  const int32_t perByte = 8 / bpp;
  row[x / perByte] = static_cast<uint8_t>(row[x / perByte] | (v << (8 - bpp * (x % perByte + 1))));
}

// A picture of n table colours at any depth (paletted sources use the table
// as their palette); 32-bit pixels carry a fourth byte when asked.
Bitmap MakePicture(int32_t bpp, int32_t order, int32_t view, int32_t w, int32_t h, int n,
                   bool fourthByte) {
  Bitmap b;
  EXPECT_STATUS(dibkit::CreateBitmap(w, h, bpp, &b, order, view), SUCCESS);
  if (bpp <= 8) {
    tagRGBQUAD pal[256] = {};
    for (int i = 0; i < (1 << bpp); ++i) {
      const Rgb c = TableColour(i);
      pal[i] = tagRGBQUAD{c.b, c.g, c.r, 0};
    }
    EXPECT_STATUS(b.SetPalette(pal, 1 << bpp), SUCCESS);
  }
  for (int32_t r = 0; r < h; ++r) {
    uint8_t* row = b.MutableRow(r);
    for (int32_t x = 0; x < w; ++x) {
      const int id = ColourId(x, r, n);
      const Rgb c = TableColour(id);
      if (bpp <= 8) {
        PutIndex(row, x, bpp, static_cast<uint32_t>(id));
      } else if (bpp == 16) {
        const uint32_t p = order == ORDER_RGB565
                               ? ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3)
                               : ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3);
        row[2 * x] = static_cast<uint8_t>(p);
        row[2 * x + 1] = static_cast<uint8_t>(p >> 8);
      } else {
        uint8_t* px = row + x * (bpp / 8);
        px[0] = c.b;
        px[1] = c.g;
        px[2] = c.r;
        if (bpp == 32) px[3] = fourthByte ? static_cast<uint8_t>(x * 17 + r * 5 + 1) : 0;
      }
    }
  }
  return b;
}

// A region with holes in every row but the first, bit 1 inside.
std::vector<uint8_t> RegionOf(int32_t w, int32_t h) {
  const size_t stride = static_cast<size_t>((w + 31) / 32 * 4);
  std::vector<uint8_t> mask(stride * static_cast<size_t>(h), 0);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t x = 0; x < w; ++x)
      if (r == 0 || (x + 3 * r) % 7 != 0) mask[r * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  return mask;
}

std::string Hex(const std::vector<uint8_t>& v) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

struct Case {
  int32_t format;
  int32_t bpp;
  int32_t width;
  int32_t height;
};

bool KeepsResolution(int32_t format) {
  return format == FMT_BMP || format == FMT_BMP_RLE || format == FMT_OS2_2;
}
bool IsIcon(int32_t format) {
  return format == FMT_ICO || format == FMT_CUR || format == FMT_ICO_PNG;
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  auto add = [&](int32_t format, std::initializer_list<int32_t> depths, int32_t big) {
    for (int32_t bpp : depths) {
      cases.push_back({format, bpp, 13, 7});
      cases.push_back({format, bpp, 1, 1});
      if (big > 0) cases.push_back({format, bpp, big, big});
    }
  };
  add(FMT_BMP, {1, 4, 8, 16, 24, 32}, 0);
  add(FMT_BMP_RLE, {4, 8}, 0);
  add(FMT_OS2_1, {1, 4, 8, 24}, 0);
  add(FMT_OS2_2, {1, 4, 8, 24}, 0);
  add(FMT_ICO, {1, 4, 8, 24}, 255);
  add(FMT_CUR, {1, 4, 8, 24}, 255);
  add(FMT_ICO_PNG, {1, 4, 8, 24, 32}, 256);
  return cases;
}

std::string CaseName(const Case& c) {
  return std::string(dibkit::FormatName(c.format)) + " " + std::to_string(c.bpp) + " bits " +
         std::to_string(c.width) + "x" + std::to_string(c.height);
}

class SaveRoundTrip : public dt::LedgerTest {};

// Each format and depth the filter writes, from a source of the same depth
// (paletted sources keep their palette and so their indexes), in both view
// perspectives; icons carry a region.
TEST_F(SaveRoundTrip, EveryFormatAndDepth) {
  for (const Case& c : AllCases()) {
    for (int32_t view : {VIEW_BOTTOM_UP, VIEW_TOP_DOWN}) {
      SCOPED_TRACE(CaseName(c) + " view " + std::to_string(view));
      const int n = c.bpp <= 8 ? 1 << c.bpp : 256;
      // A 32-bit picture keeps its fourth byte only where a file has room for
      // it; icons with a region get alpha from it instead.
      const bool fourthByte = c.bpp == 32 && c.format == FMT_BMP;
      Bitmap src = MakePicture(c.bpp, c.bpp > 8 ? ORDER_BGR : ORDER_RGB, view, c.width, c.height,
                               n, fourthByte);
      src.SetResolution(300, 150);
      const std::vector<uint8_t> region = RegionOf(c.width, c.height);
      if (IsIcon(c.format)) {
        ASSERT_STATUS(src.SetRegionFromMask(region), SUCCESS);
      }

      dt::TempFile file;
      dibkit::SaveOptions options;
      options.format = c.format;
      options.bitsPerPixel = c.bpp;
      dibkit::SaveReport report;
      ASSERT_STATUS(dibkit::Save(src, file.Path(), options, &report), SUCCESS);
      ExpectPassesCheck(file.Path(), options);
      EXPECT_STATUS(report.status, SUCCESS);
      EXPECT_EQ(report.format, c.format);
      EXPECT_EQ(report.flags, c.bpp > 8 ? static_cast<uint32_t>(SAVE_BGR) : 0u);

      Bitmap back;
      dibkit::LoadReport load;
      ASSERT_STATUS(dibkit::Load(file.Path(), dibkit::LoadOptions{}, &back, &load), SUCCESS);
      EXPECT_EQ(load.info.Format, c.format);
      EXPECT_EQ(back.Width(), c.width);
      EXPECT_EQ(back.Height(), c.height);
      // A PNG image keeps the holes of its region as alpha: it comes back at
      // 32 bits.
      bool holes = false;
      for (int32_t r = 0; r < c.height; ++r)
        for (int32_t x = 0; x < c.width; ++x)
          holes = holes || ((region[r * (region.size() / c.height) + x / 8] >> (7 - x % 8)) & 1) == 0;
      EXPECT_EQ(back.BitsPerPixel(), c.format == FMT_ICO_PNG && holes ? 32 : c.bpp);
      if (KeepsResolution(c.format)) {
        EXPECT_EQ(back.XResolution(), 300);
        EXPECT_EQ(back.YResolution(), 150);
      }
      if (c.bpp <= 8 && back.BitsPerPixel() == c.bpp) {
        EXPECT_EQ(std::memcmp(back.Palette(), src.Palette(), (size_t{1} << c.bpp) * 4), 0);
      }
      dibkit::Rgba want, have;
      ASSERT_STATUS(dibkit::ToRgba(src, &want), SUCCESS);
      ASSERT_STATUS(dibkit::ToRgba(back, &have), SUCCESS);
      ASSERT_EQ(have.pixels.size(), want.pixels.size());
      // A bitmap icon image is black wherever its AND mask makes it
      // transparent (the table's colour 0, black, is in every palette).
      const bool masked = c.format == FMT_ICO || c.format == FMT_CUR;
      for (size_t i = 0; i < want.pixels.size(); i += 4) {
        static const uint8_t kBlack[3] = {0, 0, 0};
        const uint8_t* expect = masked && want.pixels[i + 3] == 0 ? kBlack : &want.pixels[i];
        ASSERT_EQ(std::memcmp(&have.pixels[i], expect, 3), 0)
            << "pixel " << i / 4 % c.width << ", " << i / 4 / c.width;
      }
      if (c.format == FMT_ICO || c.format == FMT_CUR) {
        // The AND mask carries the region both ways, storage row for row.
        ASSERT_TRUE(back.HasRegion());
        const int32_t height = c.height;
        const size_t stride = region.size() / static_cast<size_t>(height);
        std::vector<uint8_t> expect(region.size());
        for (int32_t r = 0; r < height; ++r) {
          const int32_t from = back.ViewPerspective() == view ? r : height - 1 - r;
          std::memcpy(&expect[r * stride], &region[from * stride], stride);
        }
        EXPECT_EQ(Hex(back.RegionMask()), Hex(expect));
      }
      if (c.format == FMT_ICO_PNG) {
        // The PNG image's alpha is the region, at every depth.
        for (size_t i = 0; i < want.pixels.size(); i += 4)
          ASSERT_EQ(have.pixels[i + 3], want.pixels[i + 3]) << "alpha of pixel " << i / 4;
      }
      if (fourthByte && back.ViewPerspective() == src.ViewPerspective()) {
        for (int32_t r = 0; r < c.height; ++r)
          ASSERT_EQ(std::memcmp(back.Row(r), src.Row(r), static_cast<size_t>(src.BytesPerLine())), 0);
      }
    }
  }
  EXPECT_TRUE(LedgerBalanced());
}

// Depths other than the source's: the conversion's palette (exact for few
// colours) and 16-bit layouts, 5-6-5 from a 5-6-5 source as bit-fields.
TEST_F(SaveRoundTrip, ConvertedDepths) {
  struct Conv {
    const char* name;
    int32_t srcBpp;
    int32_t srcOrder;
    int32_t format;
    int32_t bpp;
    int n;
    uint32_t flags;  // what the save adds
  } const kCases[] = {
      {"rgb24_to_pal1", 24, ORDER_BGR, FMT_BMP, 1, 2, 0},
      {"rgb24_to_pal4_rle", 24, ORDER_BGR, FMT_BMP_RLE, 4, 16, 0},
      {"rgb24_to_pal8_os2", 24, ORDER_BGR, FMT_OS2_2, 8, 256, 0},
      {"pal8_to_24", 8, ORDER_RGB, FMT_BMP, 24, 256, SAVE_BGR},
      {"rgb24_to_555", 24, ORDER_BGR, FMT_BMP, 16, 256, SAVE_BGR},
      {"rgb565_to_565", 16, ORDER_RGB565, FMT_BMP, 16, 256, SAVE_565},
      {"rgb565_to_24", 16, ORDER_RGB565, FMT_BMP, 24, 256, SAVE_565},
      {"rgb555_to_icon8", 16, ORDER_BGR, FMT_ICO, 8, 200, 0},
      {"pal4_to_ico_png_32", 4, ORDER_RGB, FMT_ICO_PNG, 32, 16, SAVE_BGR},
      {"bgra32_to_24", 32, ORDER_BGR, FMT_BMP, 24, 256, SAVE_BGR},
  };
  for (const Conv& c : kCases) {
    SCOPED_TRACE(c.name);
    Bitmap src = MakePicture(c.srcBpp, c.srcOrder, VIEW_BOTTOM_UP, 29, 9, c.n, false);
    dt::TempFile file;
    dibkit::SaveOptions options;
    options.format = c.format;
    options.bitsPerPixel = c.bpp;
    dibkit::SaveReport report;
    ASSERT_STATUS(dibkit::Save(src, file.Path(), options, &report), SUCCESS);
    ExpectPassesCheck(file.Path(), options);
    EXPECT_EQ(report.flags, c.flags);
    Bitmap back;
    dibkit::LoadReport load;
    ASSERT_STATUS(dibkit::Load(file.Path(), dibkit::LoadOptions{}, &back, &load), SUCCESS);
    EXPECT_EQ(back.BitsPerPixel(), c.bpp);
    if (c.bpp == 16) {
      EXPECT_EQ(back.Order(), c.srcOrder == ORDER_RGB565 ? ORDER_RGB565 : ORDER_BGR);
    }
    dibkit::Rgba want, have;
    ASSERT_STATUS(dibkit::ToRgba(src, &want), SUCCESS);
    ASSERT_STATUS(dibkit::ToRgba(back, &have), SUCCESS);
    ASSERT_EQ(have.pixels.size(), want.pixels.size());
    for (size_t i = 0; i < want.pixels.size(); i += 4)
      ASSERT_EQ(std::memcmp(&have.pixels[i], &want.pixels[i], 3), 0) << "pixel " << i / 4;
  }
  EXPECT_TRUE(LedgerBalanced());
}

// A save the filter refuses or cannot finish reports the filter's status and
// leaves nothing held; page deletion goes through the filter too.
TEST_F(SaveRoundTrip, RefusalsAndPageDeletion) {
  Bitmap src = MakePicture(24, ORDER_BGR, VIEW_BOTTOM_UP, 8, 8, 16, false);
  dt::TempFile file;
  dibkit::SaveOptions options;
  options.format = FMT_BMP;
  options.bitsPerPixel = 2;
  EXPECT_STATUS(dibkit::Save(src, file.Path(), options), ERR_BPP);
  options.format = FMT_RAW;
  options.bitsPerPixel = 8;
  EXPECT_STATUS(dibkit::Save(src, file.Path(), options), ERR_UNSUPPORTED);
  options.format = FMT_BMP;
  options.bitsPerPixel = 24;
  EXPECT_STATUS(dibkit::Save(src, file.Path() + ".d/none.bmp", options), ERR_CREATE);
  {
    dibkit::ScopedFault fault(dibkit::FaultKind::kGetRow, 3, -71);
    EXPECT_STATUS(dibkit::Save(src, file.Path(), options), -71);
  }
  {
    dibkit::ScopedFault fault(dibkit::FaultKind::kSaveToMemory, 1, -72);
    options.format = FMT_ICO_PNG;
    EXPECT_STATUS(dibkit::Save(src, file.Path(), options), -72);
  }
  // Two images, then the first removed: the second is what is left.
  options.format = FMT_ICO;
  options.bitsPerPixel = 8;
  ASSERT_STATUS(dibkit::Save(src, file.Path(), options), SUCCESS);
  Bitmap small = MakePicture(4, ORDER_RGB, VIEW_BOTTOM_UP, 5, 3, 16, false);
  options.bitsPerPixel = 4;
  options.optionFlags = OPT_INSERT_PAGE;
  options.page = 2;
  ASSERT_STATUS(dibkit::Save(small, file.Path(), options), SUCCESS);
  ExpectPassesCheck(file.Path(), options);
  _FILEINFO info{};
  int32_t page = 0;
  ASSERT_STATUS(dibkit::Info(file.Path(), 1, &info, &page), SUCCESS);
  EXPECT_EQ(info.TotalPages, 2);
  EXPECT_STATUS(dibkit::DeletePage(file.Path(), 3), ERR_NO_PAGE);
  ASSERT_STATUS(dibkit::DeletePage(file.Path(), 1), SUCCESS);
  ASSERT_STATUS(dibkit::Info(file.Path(), 1, &info, &page), SUCCESS);
  EXPECT_EQ(info.TotalPages, 1);
  EXPECT_EQ(info.Width, 5);
  EXPECT_EQ(info.BitsPerPixel, 4);
  EXPECT_STATUS(dibkit::DeletePage(file.Path(), 1), ERR_LAST_PAGE);
  src = Bitmap();
  small = Bitmap();
  EXPECT_TRUE(LedgerBalanced());
}

// Another reader sees the same picture in a sample of what the filter
// writes: every format, palette and direct depths, RLE, bit-fields, icons
// with their masks.
TEST_F(SaveRoundTrip, AnotherReaderAgrees) {
  const std::string python = PillowPython();
  if (python.empty()) GTEST_SKIP() << "python3 with PIL (python3-pil) is not installed";
  struct Sample {
    int32_t format;
    int32_t srcBpp;
    int32_t srcOrder;
    int32_t bpp;
    bool region;
  } const kSamples[] = {
      {FMT_BMP, 1, ORDER_RGB, 1, false},          {FMT_BMP, 4, ORDER_RGB, 4, false},
      {FMT_BMP, 8, ORDER_RGB, 8, false},          {FMT_BMP, 16, ORDER_BGR, 16, false},
      {FMT_BMP, 16, ORDER_RGB565, 16, false},     {FMT_BMP, 24, ORDER_BGR, 24, false},
      {FMT_BMP, 32, ORDER_BGR, 32, false},        {FMT_BMP_RLE, 4, ORDER_RGB, 4, false},
      {FMT_BMP_RLE, 8, ORDER_RGB, 8, false},      {FMT_OS2_1, 8, ORDER_RGB, 8, false},
      {FMT_OS2_1, 24, ORDER_BGR, 24, false},      {FMT_OS2_2, 4, ORDER_RGB, 4, false},
      {FMT_ICO, 8, ORDER_RGB, 8, true},           {FMT_ICO, 24, ORDER_BGR, 24, true},
      {FMT_CUR, 4, ORDER_RGB, 4, true},           {FMT_ICO_PNG, 24, ORDER_BGR, 32, true},
      {FMT_ICO_PNG, 8, ORDER_RGB, 8, false},
  };
  const int32_t h = 6;
  for (const Sample& s : kSamples) {
    // Odd widths throughout; RLE4 also at 1 and 3 pixels, where a code
    // that counted the low half of the last byte would put a pixel past the
    // row for another reader to place.
    const bool rle4 = s.format == FMT_BMP_RLE && s.bpp == 4;
    for (const int32_t w : rle4 ? std::vector<int32_t>{1, 3, 19} : std::vector<int32_t>{19}) {
      SCOPED_TRACE(std::string(dibkit::FormatName(s.format)) + " " + std::to_string(s.bpp) +
                   " bits from " + std::to_string(s.srcBpp) + " order " +
                   std::to_string(s.srcOrder) + ", width " + std::to_string(w));
      const int n = s.srcBpp <= 8 ? 1 << s.srcBpp : 256;
      Bitmap src = MakePicture(s.srcBpp, s.srcOrder, VIEW_BOTTOM_UP, w, h, n, false);
      if (s.region) {
        ASSERT_STATUS(src.SetRegionFromMask(RegionOf(w, h)), SUCCESS);
      }
      dt::TempFile file;
      dibkit::SaveOptions options;
      options.format = s.format;
      options.bitsPerPixel = s.bpp;
      ASSERT_STATUS(dibkit::Save(src, file.Path(), options), SUCCESS);
      ExpectPassesCheck(file.Path(), options);
      std::vector<uint8_t> theirs;
      ASSERT_TRUE(PillowRgba(python, file.Path(), &theirs)) << "Pillow cannot read the file";
      dibkit::Rgba ours;
      ASSERT_STATUS(dibkit::ToRgba(src, &ours), SUCCESS);
      ASSERT_EQ(theirs.size(), ours.pixels.size());
      for (size_t i = 0; i < theirs.size(); i += 4) {
        const size_t x = i / 4 % w, y = i / 4 / w;
        // Transparent pixels may show any colour; opaque ones must agree.
        // 5-bit channels: Pillow widens them by shifting, we by rounding,
        // which differ by at most 7.
        const int tolerance = s.bpp == 16 ? 7 : 0;
        if (ours.pixels[i + 3] != 0) {
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_LE(std::abs(theirs[i + ch] - ours.pixels[i + ch]), tolerance)
                << "x " << x << " y " << y << " channel " << ch << ": theirs "
                << int{theirs[i + ch]} << ", ours " << int{ours.pixels[i + ch]};
        }
        // Pillow reads a cursor's colours but not its mask.
        if (s.region && s.format != FMT_CUR) {
          ASSERT_EQ(theirs[i + 3], ours.pixels[i + 3]) << "alpha x " << x << " y " << y;
        }
      }
    }
  }
  EXPECT_TRUE(LedgerBalanced());
}

// Saves on several threads at once share nothing: each thread's files are
// byte for byte what the same saves write alone (made palettes included).
TEST_F(SaveRoundTrip, ConcurrentSavesMatchSerialOnes) {
  struct Job {
    int32_t format;
    int32_t srcBpp;
    int32_t bpp;
  } const kJobs[] = {{FMT_BMP, 24, 8}, {FMT_ICO_PNG, 24, 32}, {FMT_BMP_RLE, 24, 4},
                     {FMT_ICO, 8, 4},  {FMT_BMP, 16, 24},     {FMT_OS2_2, 32, 1}};
  constexpr size_t kCount = sizeof kJobs / sizeof kJobs[0];
  std::vector<Bitmap> pictures;
  std::vector<std::unique_ptr<dt::TempFile>> serial, parallel;
  for (size_t i = 0; i < kCount; ++i) {
    pictures.push_back(MakePicture(kJobs[i].srcBpp, ORDER_BGR, VIEW_BOTTOM_UP,
                                   static_cast<int32_t>(40 + 3 * i), 30, 256, false));
    serial.push_back(std::make_unique<dt::TempFile>());
    parallel.push_back(std::make_unique<dt::TempFile>());
    dibkit::SaveOptions o;
    o.format = kJobs[i].format;
    o.bitsPerPixel = kJobs[i].bpp;
    ASSERT_STATUS(dibkit::Save(pictures[i], serial[i]->Path(), o), SUCCESS);
    ExpectPassesCheck(serial[i]->Path(), o);
  }
  std::vector<int32_t> status(kCount, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      dibkit::SaveOptions o;
      o.format = kJobs[i].format;
      o.bitsPerPixel = kJobs[i].bpp;
      for (int k = 0; k < 5 && status[i] != ERR_WRITE; ++k) {
        status[i] = dibkit::Save(pictures[i], parallel[i]->Path(), o);
        if (status[i] == SUCCESS && parallel[i]->Read() != serial[i]->Read()) status[i] = ERR_WRITE;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < kCount; ++i) EXPECT_STATUS(status[i], SUCCESS) << "job " << i;
}

}  // namespace
