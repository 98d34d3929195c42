// The host's C++ API: names, bitmap export, regions, and the set-up that a
// query and a load get from it (pixel limit, bands, raw geometry).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"
#include "dibkit/png.h"

namespace {

using dibkit::Bitmap;
using dibkit::FaultKind;
using dt::ByteBuilder;
using dt::Bytes;

class HostApi : public dt::LedgerTest {};

// ---------------------------------------------------------------------------
// Names

TEST_F(HostApi, StatusNamesAndSentences) {
  struct Case {
    int32_t status;
    const char* name;
  };
  const Case kCases[] = {
      {SUCCESS, "SUCCESS"},         {FAILURE, "FAILURE"},
      {ERR_MEMORY, "ERR_MEMORY"},   {ERR_SEEK, "ERR_SEEK"},
      {ERR_WRITE, "ERR_WRITE"},     {ERR_READ, "ERR_READ"},
      {ERR_FORMAT, "ERR_FORMAT"},   {ERR_OPEN, "ERR_OPEN"},
      {ERR_SIZE, "ERR_SIZE"},       {ERR_CREATE, "ERR_CREATE"},
      {ERR_UNSUPPORTED, "ERR_UNSUPPORTED"}, {ERR_BPP, "ERR_BPP"},
      {ERR_NO_PAGE, "ERR_NO_PAGE"}, {ERR_LAST_PAGE, "ERR_LAST_PAGE"},
      // Values that are no status code: a callback's own, passed through.
      {2, "OTHER"},                 {-2, "OTHER"},
      {-1000, "OTHER"},             {INT32_MIN, "OTHER"},
  };
  std::vector<std::string> texts;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(dibkit::StatusName(c.status), c.name);
    const char* text = dibkit::StatusText(c.status);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 5u);
    if (std::string(c.name) != "OTHER") texts.push_back(text);
  }
  // Every status has a sentence of its own.
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]);
  }
  EXPECT_STREQ(dibkit::StatusText(ERR_FORMAT), "not a bitmap, icon or cursor file");
  EXPECT_STREQ(dibkit::StatusText(ERR_READ), "the file ends early or cannot be read");
  EXPECT_STREQ(dibkit::StatusText(ERR_OPEN), "cannot open the file");
}

TEST_F(HostApi, FormatNamesRoundTrip) {
  struct Case {
    int32_t id;
    const char* name;
  };
  const Case kCases[] = {
      {6, "bmp"},   {84, "bmp-rle"}, {14, "os2-1"},   {74, "os2-2"},
      {91, "ico"},  {92, "cur"},     {321, "ico-png"}, {75, "png"},
      {156, "raw"}, {157, "raw-rle4"}, {158, "raw-rle8"}, {159, "raw-bitfields"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(dibkit::FormatName(c.id), nullptr);
    EXPECT_STREQ(dibkit::FormatName(c.id), c.name);
    int32_t id = -1;
    ASSERT_TRUE(dibkit::ParseFormat(c.name, &id));
    EXPECT_EQ(id, c.id);
    id = -1;
    ASSERT_TRUE(dibkit::ParseFormat(std::to_string(c.id), &id));
    EXPECT_EQ(id, c.id);
  }
  for (int32_t id : {0, 1, 5, 7, 155, 160, 320, -6}) EXPECT_EQ(dibkit::FormatName(id), nullptr) << id;
}

TEST_F(HostApi, ParseFormatTakesAnyDecimalIdAndNothingElse) {
  struct Good {
    const char* text;
    int32_t id;
  };
  // Any id goes through unchanged: the filter decides what it accepts.
  const Good kGood[] = {{"0", 0}, {"-5", -5}, {"+7", 7}, {"999", 999},
                        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}};
  for (const Good& g : kGood) {
    int32_t id = 12345;
    EXPECT_TRUE(dibkit::ParseFormat(g.text, &id)) << g.text;
    EXPECT_EQ(id, g.id) << g.text;
  }
  for (const char* bad : {"", "-", "+", "BMP", "bmp ", " bmp", "6x", "0x06", "2147483648",
                          "-2147483649", "99999999999999999999", "1.5"}) {
    int32_t id = 12345;
    EXPECT_FALSE(dibkit::ParseFormat(bad, &id)) << '"' << bad << '"';
    EXPECT_EQ(id, 12345) << bad;
  }
}

TEST_F(HostApi, ToUtf16) {
  EXPECT_EQ(dibkit::ToUtf16("photo.bmp"), u"photo.bmp");
  EXPECT_EQ(dibkit::ToUtf16(""), u"");
  EXPECT_EQ(dibkit::ToUtf16("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(dibkit::ToUtf16("\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(dibkit::ToUtf16("\xF0\x9F\x96\xBC"), u"\U0001F5BC");  // surrogate pair
  // Each byte of a malformed sequence becomes U+DC00 + byte and never
  // swallows what follows.
  auto u16 = [](std::initializer_list<char16_t> units) { return std::u16string(units); };
  EXPECT_EQ(dibkit::ToUtf16("a\xFF" "b"), u16({u'a', 0xDCFF, u'b'}));
  EXPECT_EQ(dibkit::ToUtf16("a\xC3"), u16({u'a', 0xDCC3}));
  EXPECT_EQ(dibkit::ToUtf16("\xE2\x82" "x"), u16({0xDCE2, 0xDC82, u'x'}));
  EXPECT_EQ(dibkit::ToUtf16("\xC0\xAF"), u16({0xDCC0, 0xDCAF}));              // overlong '/'
  EXPECT_EQ(dibkit::ToUtf16("\xED\xA0\x80"), u16({0xDCED, 0xDCA0, 0xDC80}));  // a lone surrogate
}

// A file whose name is not UTF-8 (Latin-1 here) is found again by the host.
TEST_F(HostApi, NamesThatAreNotUtf8StillOpen) {
  ByteBuilder bmp;
  bmp.FileHeader(14 + 40).Info40(1, 1, 24).Fill(4).Finish();
  dt::TempFile f(bmp.Build(), "caf\xE9.bmp");
  _FILEINFO info{};
  int32_t page = 0;
  EXPECT_STATUS(dibkit::Info(f.Path(), 1, &info, &page), SUCCESS);
  EXPECT_EQ(info.Width, 1);
  EXPECT_TRUE(dt::LedgerBalanced());
}

// ---------------------------------------------------------------------------
// Bitmaps made here with the kernel's functions

// Sets up *b with the kernel and stores `rows` (storage order) into it.
void MakeBitmap(Bitmap* b, int32_t w, int32_t h, int32_t bpp, int32_t order, int32_t view,
                const std::vector<Bytes>& rows, const std::vector<tagRGBQUAD>& palette = {}) {
  _BITMAPHANDLE* r = b->handle();
  ASSERT_STATUS(V_InitBitmap(r, sizeof(_BITMAPHANDLE), w, h, bpp), SUCCESS);
  r->Order = order;
  r->ViewPerspective = view;
  r->ColorsUsed = bpp <= 8 ? (1 << bpp) : 0;
  ASSERT_STATUS(V_AllocateBitmap(r, 1), SUCCESS);
  if (!palette.empty()) {
    V_SetBitmapNewPalette(r, palette.data(), static_cast<int32_t>(palette.size()));
  }
  ASSERT_EQ(rows.size(), static_cast<size_t>(h));
  for (int32_t i = 0; i < h; ++i) {
    Bytes row = rows[i];
    row.resize(static_cast<size_t>(r->BytesPerLine), 0);
    V_PutBitmapRow(r, row.data(), i, static_cast<uint32_t>(r->BytesPerLine));
  }
}

tagRGBQUAD Quad(uint8_t b, uint8_t g, uint8_t r) { return tagRGBQUAD{b, g, r, 0}; }

struct Px {
  uint8_t r, g, b, a;
};

std::vector<Px> Pixels(const dibkit::Rgba& img) {
  std::vector<Px> out;
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    out.push_back({img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]});
  }
  return out;
}

std::string Show(const std::vector<Px>& px) {
  std::string s;
  char buf[32];
  for (const Px& p : px) {
    std::snprintf(buf, sizeof buf, "(%d,%d,%d,%d)", p.r, p.g, p.b, p.a);
    s += buf;
  }
  return s;
}

// Palette whose entry i is blue i, green 2i, red 3i (mod 256): every index
// gives a colour of its own.
std::vector<tagRGBQUAD> RampPalette(int n) {
  std::vector<tagRGBQUAD> p;
  for (int i = 0; i < n; ++i) {
    p.push_back(Quad(static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(3 * i)));
  }
  return p;
}

Px RampPx(int i) {
  return {static_cast<uint8_t>(3 * i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(i), 255};
}

struct RgbaCase {
  const char* name;
  int32_t width;
  int32_t bpp;
  int32_t order;
  std::vector<tagRGBQUAD> palette;
  Bytes top;      // the top row of the picture
  Bytes bottom;   // the bottom row
  std::vector<Px> want;  // top row first, then the bottom row
};

// Each depth and order, in both view perspectives: the export always starts
// with the picture's top row.
TEST_F(HostApi, ToRgbaEveryDepthAndOrder) {
  const std::vector<RgbaCase> kCases = {
      {"1bit", 3, 1, ORDER_RGB, {Quad(1, 2, 3), Quad(200, 150, 100)},
       {0xA0}, {0x40},  // top 1 0 1, bottom 0 1 0
       {{100, 150, 200, 255}, {3, 2, 1, 255}, {100, 150, 200, 255},
        {3, 2, 1, 255}, {100, 150, 200, 255}, {3, 2, 1, 255}}},
      {"2bit", 3, 2, ORDER_RGB, RampPalette(4),
       {0x1B}, {0xE4},  // top 0 1 2, bottom 3 2 1
       {RampPx(0), RampPx(1), RampPx(2), RampPx(3), RampPx(2), RampPx(1)}},
      {"4bit", 3, 4, ORDER_RGB, RampPalette(16),
       {0x0F, 0x70}, {0xA5, 0x30},
       {RampPx(0), RampPx(15), RampPx(7), RampPx(10), RampPx(5), RampPx(3)}},
      {"8bit", 3, 8, ORDER_RGB, RampPalette(256),
       {0, 85, 255}, {17, 1, 200},
       {RampPx(0), RampPx(85), RampPx(255), RampPx(17), RampPx(1), RampPx(200)}},
      // 5-5-5: 0x7FFF white, 0x7C00 red, 0x0001 the least blue; 5 to 8 bits by
      // repeating the high bits (1 -> 8, 0x1F -> 255, 0x10 -> 132).
      {"16bit_555", 3, 16, ORDER_BGR, {},
       {0xFF, 0x7F, 0x00, 0x7C, 0x01, 0x00}, {0x00, 0x02, 0x10, 0x00, 0x00, 0x00},
       {{255, 255, 255, 255}, {255, 0, 0, 255}, {0, 0, 8, 255},
        {0, 132, 0, 255}, {0, 0, 132, 255}, {0, 0, 0, 255}}},
      // 5-6-5: 0xFFFF white, 0x07E0 green, 0x0020 the least green (1 -> 4).
      {"16bit_565", 3, 16, ORDER_RGB565, {},
       {0xFF, 0xFF, 0xE0, 0x07, 0x20, 0x00}, {0x00, 0xF8, 0x1F, 0x00, 0x00, 0x04},
       {{255, 255, 255, 255}, {0, 255, 0, 255}, {0, 4, 0, 255},
        {255, 0, 0, 255}, {0, 0, 255, 255}, {0, 130, 0, 255}}},
      {"24bit_bgr", 2, 24, ORDER_BGR, {},
       {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12},
       {{3, 2, 1, 255}, {6, 5, 4, 255}, {9, 8, 7, 255}, {12, 11, 10, 255}}},
      {"24bit_rgb", 2, 24, ORDER_RGB, {},
       {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12},
       {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}, {10, 11, 12, 255}}},
      // A fourth byte that is zero everywhere means opaque.
      {"32bit_no_alpha", 2, 32, ORDER_BGR, {},
       {1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 10, 11, 12, 0},
       {{3, 2, 1, 255}, {6, 5, 4, 255}, {9, 8, 7, 255}, {12, 11, 10, 255}}},
      // One non-zero fourth byte anywhere makes every fourth byte alpha.
      {"32bit_alpha", 2, 32, ORDER_BGR, {},
       {1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 10, 11, 12, 1},
       {{3, 2, 1, 0}, {6, 5, 4, 0}, {9, 8, 7, 0}, {12, 11, 10, 1}}},
      {"32bit_rgb", 2, 32, ORDER_RGB, {},
       {1, 2, 3, 128, 4, 5, 6, 255}, {7, 8, 9, 0, 10, 11, 12, 64},
       {{1, 2, 3, 128}, {4, 5, 6, 255}, {7, 8, 9, 0}, {10, 11, 12, 64}}},
  };
  for (const RgbaCase& c : kCases) {
    for (int32_t view : {VIEW_TOP_DOWN, VIEW_BOTTOM_UP}) {
      SCOPED_TRACE(std::string(c.name) + (view == VIEW_TOP_DOWN ? " top-down" : " bottom-up"));
      Bitmap b;
      std::vector<Bytes> rows = view == VIEW_TOP_DOWN ? std::vector<Bytes>{c.top, c.bottom}
                                                      : std::vector<Bytes>{c.bottom, c.top};
      MakeBitmap(&b, c.width, 2, c.bpp, c.order, view, rows, c.palette);
      dibkit::Rgba img;
      ASSERT_STATUS(dibkit::ToRgba(b, &img), SUCCESS);
      EXPECT_EQ(img.width, c.width);
      EXPECT_EQ(img.height, 2);
      EXPECT_EQ(Show(Pixels(img)), Show(c.want));
    }
  }
}

// Indexes past ColorsUsed take the palette storage's entries, which are zero
// past what was set: black, never a read outside the 256 entries.
TEST_F(HostApi, ToRgbaIndexPastTheColoursUsed) {
  Bitmap b;
  MakeBitmap(&b, 3, 1, 8, ORDER_RGB, VIEW_TOP_DOWN, {{1, 2, 255}}, {Quad(10, 20, 30), Quad(1, 2, 3)});
  b.handle()->ColorsUsed = 2;
  dibkit::Rgba img;
  ASSERT_STATUS(dibkit::ToRgba(b, &img), SUCCESS);
  EXPECT_EQ(Show(Pixels(img)), Show({{3, 2, 1, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}));
}

TEST_F(HostApi, ToRgbaRefusesWhatItCannotShow) {
  {
    Bitmap empty;  // never set up
    dibkit::Rgba img;
    EXPECT_NE(dibkit::ToRgba(empty, &img), SUCCESS);
    EXPECT_TRUE(img.pixels.empty());
  }
  {
    Bitmap noPixels;
    ASSERT_STATUS(V_InitBitmap(noPixels.handle(), sizeof(_BITMAPHANDLE), 4, 4, 8), SUCCESS);
    dibkit::Rgba img;
    EXPECT_STATUS(dibkit::ToRgba(noPixels, &img), FAILURE);
  }
  {
    Bitmap zero;  // 0 x 3 holds no pixels and exports as an empty image
    ASSERT_STATUS(V_InitBitmap(zero.handle(), sizeof(_BITMAPHANDLE), 0, 3, 24), SUCCESS);
    dibkit::Rgba img;
    EXPECT_STATUS(dibkit::ToRgba(zero, &img), SUCCESS);
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(img.height, 3);
    EXPECT_TRUE(img.pixels.empty());
  }
}

// ---------------------------------------------------------------------------
// Regions

// Sets b's region from an AND mask (bit 0 = inside), rows in storage order.
void SetRegionFromAndMask(Bitmap* b, const std::vector<Bytes>& andRows) {
  _BITMAPHANDLE mask{};
  ASSERT_STATUS(V_InitBitmap(&mask, sizeof mask, b->Width(), b->Height(), 1), SUCCESS);
  ASSERT_STATUS(V_AllocateBitmap(&mask, 1), SUCCESS);
  for (size_t r = 0; r < andRows.size(); ++r) {
    Bytes row = andRows[r];
    row.resize(static_cast<size_t>(mask.BytesPerLine), 0);
    V_PutBitmapRow(&mask, row.data(), static_cast<int32_t>(r), static_cast<uint32_t>(mask.BytesPerLine));
  }
  EXPECT_STATUS(V_SetBitmapRgnFromMask(b->handle(), nullptr, &mask, 6), SUCCESS);
  V_FreeBitmap(&mask);
}

// Width 33 puts the picture's edge inside the second mask word: the mask the
// API gives back is the AND mask inverted, with every padding bit 0.
TEST_F(HostApi, RegionMaskIsTheAndMaskInvertedWithoutPadding) {
  for (int32_t view : {VIEW_BOTTOM_UP, VIEW_TOP_DOWN}) {
    SCOPED_TRACE(view);
    Bitmap b;
    std::vector<Bytes> rows(2, Bytes(33, 7));
    MakeBitmap(&b, 33, 2, 8, ORDER_RGB, view, rows, RampPalette(256));
    EXPECT_FALSE(b.HasRegion());
    EXPECT_TRUE(b.RegionMask().empty());
    EXPECT_TRUE(b.InRegion(0, 0));
    // Storage row 0: only pixel 0 outside; storage row 1: pixels 1 and 32 outside.
    SetRegionFromAndMask(&b, {{0x80, 0x00, 0x00, 0x00, 0x00}, {0x40, 0x00, 0x00, 0x00, 0x80}});
    ASSERT_TRUE(b.HasRegion());
    const Bytes want = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00,
                        0xBF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(b.RegionMask(), want);
    EXPECT_FALSE(b.InRegion(0, 0));
    EXPECT_TRUE(b.InRegion(1, 0));
    EXPECT_TRUE(b.InRegion(32, 0));
    EXPECT_TRUE(b.InRegion(0, 1));
    EXPECT_FALSE(b.InRegion(1, 1));
    EXPECT_FALSE(b.InRegion(32, 1));
    // Outside the bitmap nothing is inside.
    EXPECT_FALSE(b.InRegion(33, 0));
    EXPECT_FALSE(b.InRegion(-1, 0));
    EXPECT_FALSE(b.InRegion(0, 2));

    // The export makes exactly the pixels outside the region transparent,
    // in picture order.
    dibkit::Rgba img;
    ASSERT_STATUS(dibkit::ToRgba(b, &img), SUCCESS);
    const int topStorage = view == VIEW_TOP_DOWN ? 0 : 1;
    for (int y = 0; y < 2; ++y) {
      const int r = y == 0 ? topStorage : 1 - topStorage;
      for (int x = 0; x < 33; ++x) {
        const bool inside = b.InRegion(x, r);
        const uint8_t alpha = img.pixels[(static_cast<size_t>(y) * 33 + x) * 4 + 3];
        EXPECT_EQ(alpha, inside ? 255 : 0) << "x " << x << " y " << y;
        EXPECT_EQ(img.pixels[(static_cast<size_t>(y) * 33 + x) * 4], 21);  // colour kept
      }
    }
  }
}

// When the kernel cannot make the mask, the export says so and keeps nothing.
TEST_F(HostApi, RegionMaskFailureIsReported) {
  Bitmap b;
  MakeBitmap(&b, 4, 1, 8, ORDER_RGB, VIEW_BOTTOM_UP, {{1, 2, 3, 4}}, RampPalette(256));
  SetRegionFromAndMask(&b, {{0x50}});
  {
    dibkit::ScopedFault fault(FaultKind::kCreateMaskFromRgn, 1, -1234);
    std::vector<uint8_t> mask{1, 2, 3};
    EXPECT_STATUS(b.GetRegionMask(&mask), -1234);
    EXPECT_TRUE(mask.empty());
    EXPECT_TRUE(dibkit::faults::Fired());
  }
  {
    dibkit::ScopedFault fault(FaultKind::kCreateMaskFromRgn, 1, -1234);
    dibkit::Rgba img;
    EXPECT_STATUS(dibkit::ToRgba(b, &img), -1234);
    EXPECT_TRUE(img.pixels.empty());
  }
  std::vector<uint8_t> mask;
  EXPECT_STATUS(b.GetRegionMask(&mask), SUCCESS);
  EXPECT_EQ(mask, (Bytes{0xA0, 0, 0, 0}));
}

TEST_F(HostApi, BitmapMovesItsRecord) {
  Bitmap a;
  MakeBitmap(&a, 2, 2, 24, ORDER_BGR, VIEW_BOTTOM_UP, {Bytes(6, 1), Bytes(6, 2)});
  _BITMAPHANDLE* record = a.handle();
  Bitmap b(std::move(a));
  EXPECT_EQ(b.handle(), record);
  EXPECT_EQ(b.Row(1)[0], 2);
  EXPECT_EQ(b.Row(2), nullptr);
  EXPECT_EQ(b.Row(-1), nullptr);
  Bitmap c;
  MakeBitmap(&c, 1, 1, 8, ORDER_RGB, VIEW_BOTTOM_UP, {Bytes(1, 0)});
  c = std::move(b);  // c's old bitmap goes with b
  EXPECT_EQ(c.handle(), record);
  EXPECT_EQ(c.Width(), 2);
  EXPECT_EQ(c.BytesPerLine(), 8);
}

// ---------------------------------------------------------------------------
// Queries and loads

// A bottom-up 8-bit 3 x 2 file with a full palette (entry i = i, i, i).
ByteBuilder Small8(int32_t height = 2, int32_t xppm = 3780, int32_t yppm = 2835) {
  ByteBuilder b;
  b.FileHeader(14 + 40 + 1024).Info40(3, height, 8, 0, 0, xppm, yppm).Palette4(256);
  const int32_t rows = height < 0 ? -height : height;
  for (int32_t r = 0; r < rows; ++r) b.Raw({static_cast<uint8_t>(10 * r + 1), static_cast<uint8_t>(10 * r + 2), static_cast<uint8_t>(10 * r + 3), 0});
  return b.Finish();
}

// A 24-bit file `h` rows high, row r filled with the value r + 1.
ByteBuilder Rows24(int32_t w, int32_t h) {
  ByteBuilder b;
  const int32_t rows = h < 0 ? -h : h;
  const uint32_t stride = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
  b.FileHeader(54).Info40(w, h, 24);
  for (int32_t r = 0; r < rows; ++r) b.Fill(stride, static_cast<uint8_t>(r + 1));
  return b.Finish();
}

TEST_F(HostApi, InfoOpensQueriesAndCloses) {
  dt::TempFile f(Small8().Build(), "a.bmp");
  _FILEINFO info;
  int32_t page = -99;
  dibkit::ledger::Reset();
  ASSERT_STATUS(dibkit::Info(f.Path(), 1, &info, &page), SUCCESS);
  EXPECT_EQ(info.StructSize, sizeof(_FILEINFO));
  EXPECT_EQ(info.Format, FMT_BMP);
  EXPECT_EQ(info.Width, 3);
  EXPECT_EQ(info.Height, 2);
  EXPECT_EQ(info.BitsPerPixel, 8);
  EXPECT_EQ(page, 1);
  EXPECT_EQ(dibkit::ledger::Opens(), 1u);
  EXPECT_EQ(dibkit::ledger::Closes(), 1u);

  EXPECT_STATUS(dibkit::Info(f.Path() + ".missing", 1, &info, &page), ERR_OPEN);
  {
    dibkit::ScopedFault fault(FaultKind::kOpen, 1);
    EXPECT_STATUS(dibkit::Info(f.Path(), 1, &info, &page), ERR_OPEN);
  }
  dt::TempFile junk(Bytes{'X', 'Y', 0, 0, 0, 0, 0, 0}, "junk.bmp");
  EXPECT_STATUS(dibkit::Info(junk.Path(), 1, &info, &page), ERR_FORMAT);
}

TEST_F(HostApi, LoadSetsUpTheBitmapFromTheQuery) {
  dt::TempFile f(Small8().Build(), "a.bmp");
  Bitmap b;
  dibkit::LoadReport report;
  dibkit::LoadOptions options;
  ASSERT_STATUS(dibkit::Load(f.Path(), options, &b, &report), SUCCESS);
  EXPECT_EQ(report.stage, "load");
  EXPECT_STATUS(report.status, SUCCESS);
  EXPECT_EQ(report.info.Format, FMT_BMP);
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.Height(), 2);
  EXPECT_EQ(b.BitsPerPixel(), 8);
  EXPECT_EQ(b.BytesPerLine(), 4);
  EXPECT_EQ(b.ColorsUsed(), 256);
  EXPECT_EQ(b.ViewPerspective(), VIEW_BOTTOM_UP);
  EXPECT_EQ(b.Order(), ORDER_RGB);
  EXPECT_EQ(b.XResolution(), 96);
  EXPECT_EQ(b.YResolution(), 72);
  EXPECT_FALSE(b.HasRegion());
  ASSERT_NE(b.Palette(), nullptr);
  EXPECT_EQ(b.Palette()[200].rgbRed, 200);
  EXPECT_EQ(b.Palette()[200].rgbReserved, 0);
  ASSERT_NE(b.Row(1), nullptr);
  EXPECT_EQ(b.Row(0)[0], 1);
  EXPECT_EQ(b.Row(1)[2], 13);
  const std::vector<std::pair<int32_t, uint32_t>> wantRows = {
      {0, ROWCB_BASE | ROWCB_FIRST | ROWCB_RAW}, {1, ROWCB_BASE | ROWCB_LAST | ROWCB_RAW}};
  EXPECT_EQ(report.rows, wantRows);

  dibkit::Rgba img;
  ASSERT_STATUS(dibkit::ToRgba(b, &img), SUCCESS);
  EXPECT_EQ(Show(Pixels(img)), Show({{11, 11, 11, 255}, {12, 12, 12, 255}, {13, 13, 13, 255},
                                     {1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}}));
}

TEST_F(HostApi, LoadTopDownAndBitFields) {
  {
    dt::TempFile f(Rows24(2, -3).Build(), "td.bmp");
    Bitmap b;
    ASSERT_STATUS(dibkit::Load(f.Path(), {}, &b, nullptr), SUCCESS);
    EXPECT_EQ(b.ViewPerspective(), VIEW_TOP_DOWN);
    EXPECT_EQ(b.Order(), ORDER_BGR);
    EXPECT_EQ(b.ColorsUsed(), 0);
    EXPECT_EQ(b.Row(0)[0], 1);
    EXPECT_EQ(b.Row(2)[5], 3);
  }
  {
    ByteBuilder bb;
    bb.FileHeader(14 + 40 + 12).Info40(2, 1, 16, 3).U32(0xF800).U32(0x07E0).U32(0x001F);
    bb.Raw({0x00, 0xF8, 0x1F, 0x00}).Finish();
    dt::TempFile f(bb.Build(), "565.bmp");
    Bitmap b;
    dibkit::LoadReport report;
    ASSERT_STATUS(dibkit::Load(f.Path(), {}, &b, &report), SUCCESS);
    EXPECT_EQ(b.Order(), ORDER_RGB565);
    EXPECT_EQ(report.masks[0], 0xF800u);
    EXPECT_EQ(report.masks[1], 0x07E0u);
    EXPECT_EQ(report.masks[2], 0x001Fu);
    dibkit::Rgba img;
    ASSERT_STATUS(dibkit::ToRgba(b, &img), SUCCESS);
    EXPECT_EQ(Show(Pixels(img)), Show({{255, 0, 0, 255}, {0, 0, 255, 255}}));
  }
}

// The bitmap each kind of file gets, from its query.
TEST_F(HostApi, SetupPerKindOfFile) {
  ByteBuilder core;
  core.FileHeader(14 + 12 + 6).Core12(3, 2, 1).Raw({0, 0, 0, 255, 255, 255});
  core.Raw({0xA0, 0, 0, 0, 0x40, 0, 0, 0}).Finish();
  ByteBuilder rle;
  rle.FileHeader(14 + 40 + 1024).Info40(2, 2, 8, 1, 0, 0, 3780).Palette4(256);
  rle.Raw({2, 5, 0, 0, 2, 7, 0, 1}).Finish();
  ByteBuilder deep;
  deep.FileHeader(54).Info40(1, -1, 32).Raw({1, 2, 3, 4}).Finish();
  // 0 pixels wide: rows of 0 bytes, every one delivered and taken.
  ByteBuilder empty;
  empty.FileHeader(54).Info40(0, 3, 24).Finish();
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t format, width, height, bpp, colors, view, order, xres, yres;
    std::vector<std::pair<int32_t, uint32_t>> rows;
  };
  const Case kCases[] = {
      {"os2_core_1bit", core.Build(), FMT_OS2_1, 3, 2, 1, 2, VIEW_BOTTOM_UP, ORDER_RGB, 0, 0,
       {{0, 3 | 4 | 32}, {1, 3 | 8 | 32}}},
      {"rle8", rle.Build(), FMT_BMP_RLE, 2, 2, 8, 256, VIEW_BOTTOM_UP, ORDER_RGB, 0, 96,
       {{0, 3 | 4}, {1, 3 | 8}}},
      {"top_down_32bit", deep.Build(), FMT_BMP, 1, 1, 32, 0, VIEW_TOP_DOWN, ORDER_BGR, 0, 0,
       {{0, 3 | 4 | 8 | 32}}},
      {"zero_width_24bit", empty.Build(), FMT_BMP, 0, 3, 24, 0, VIEW_BOTTOM_UP, ORDER_BGR, 0, 0,
       {{0, 3 | 4 | 32}, {1, 3 | 32}, {2, 3 | 8 | 32}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dt::TempFile f(c.bytes, "kind.bmp");
    Bitmap b;
    dibkit::LoadReport report;
    ASSERT_STATUS(dibkit::Load(f.Path(), {}, &b, &report), SUCCESS);
    EXPECT_EQ(report.info.Format, c.format);
    EXPECT_EQ(b.Width(), c.width);
    EXPECT_EQ(b.Height(), c.height);
    EXPECT_EQ(b.BitsPerPixel(), c.bpp);
    EXPECT_EQ(b.ColorsUsed(), c.colors);
    EXPECT_EQ(b.ViewPerspective(), c.view);
    EXPECT_EQ(b.Order(), c.order);
    EXPECT_EQ(b.XResolution(), c.xres);
    EXPECT_EQ(b.YResolution(), c.yres);
    EXPECT_EQ(report.rows, c.rows);
  }
  // A band inside an RLE picture is ignored: every row arrives, in its place.
  dt::TempFile f(rle.Build(), "rle.bmp");
  dibkit::LoadOptions band;
  band.useBand = true;
  band.bandTop = 0;
  band.bandRows = 1;
  Bitmap b;
  dibkit::LoadReport report;
  ASSERT_STATUS(dibkit::Load(f.Path(), band, &b, &report), SUCCESS);
  EXPECT_EQ(report.rows.size(), 2u);
  EXPECT_EQ(b.Row(0)[1], 5);
  EXPECT_EQ(b.Row(1)[1], 7);
}

TEST_F(HostApi, LoadStagesAndStatuses) {
  dt::TempFile f(Small8().Build(), "a.bmp");
  {
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::Load(f.Path() + ".missing", {}, &b, &report), ERR_OPEN);
    EXPECT_EQ(report.stage, "open");
    EXPECT_FALSE(b.HasPixels());
  }
  {
    dt::TempFile junk(Bytes{'X', 'Y', 0, 0, 0, 0, 0, 0}, "junk.bmp");
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::Load(junk.Path(), {}, &b, &report), ERR_FORMAT);
    EXPECT_EQ(report.stage, "info");
    EXPECT_STATUS(report.status, ERR_FORMAT);
  }
  {
    // The observer's status ends the load; the rows it saw are reported.
    dibkit::LoadOptions options;
    options.rowObserver = [](int32_t index, uint32_t) { return index == 0 ? SUCCESS : -1000; };
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::Load(f.Path(), options, &b, &report), -1000);
    EXPECT_EQ(report.stage, "load");
    EXPECT_EQ(report.rows.size(), 2u);
    EXPECT_TRUE(b.HasPixels());
  }
  {
    // A throwing observer stops the load cleanly and its exception comes out.
    dibkit::LoadOptions options;
    options.rowObserver = [](int32_t, uint32_t) -> int32_t { throw std::runtime_error("stop"); };
    Bitmap b;
    EXPECT_THROW(dibkit::Load(f.Path(), options, &b, nullptr), std::runtime_error);
  }
  {
    // Pixel data ending inside row 1 of 3 fails without tolerance.
    ByteBuilder cut = Small8(3);
    cut.Truncate(14 + 40 + 1024 + 6);
    dt::TempFile shortFile(cut.Build(), "short.bmp");
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::Load(shortFile.Path(), {}, &b, &report), ERR_READ);
    dibkit::LoadOptions tolerant;
    tolerant.tolerateShortRead = true;
    EXPECT_STATUS(dibkit::Load(shortFile.Path(), tolerant, &b, &report), SUCCESS);
    EXPECT_EQ(report.rows.size(), 3u);
  }
}

// The pixel limit stops a request before any pixel memory is taken: a tiny
// file that claims 20000 x 20000 pixels never reaches V_AllocateBitmap.
TEST_F(HostApi, PixelLimitRefusesBeforePixelMemory) {
  ByteBuilder huge;
  huge.FileHeader(14 + 40 + 1024).Info40(20000, 20000, 8).Palette4(256).Fill(64).Finish();
  dt::TempFile f(huge.Build(), "huge.bmp");
  dt::TempFile small(Small8().Build(), "small.bmp");
  // No rows, but one row of 0x30000000 pixels would still be a 3 GB row
  // buffer in the filter: the row counts against the limit.
  ByteBuilder flat;
  flat.FileHeader(14 + 40 + 8).Info40(0x30000000, 0, 1).Palette4(2).Finish();
  dt::TempFile wide(flat.Build(), "wide.bmp");
  struct Case {
    const char* name;
    const std::string* path;
    uint64_t maxPixels;
    int32_t status;
  };
  const Case kCases[] = {
      {"default_limit", &f.Path(), dibkit::kDefaultMaxPixels, ERR_MEMORY},
      {"limit_one_below", &small.Path(), 5, ERR_MEMORY},
      {"limit_zero", &small.Path(), 0, ERR_MEMORY},
      {"limit_exact", &small.Path(), 6, SUCCESS},
      {"zero_rows_wide_row", &wide.Path(), dibkit::kDefaultMaxPixels, ERR_MEMORY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dibkit::ledger::Reset();
    dibkit::LoadOptions options;
    options.maxPixels = c.maxPixels;
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::Load(*c.path, options, &b, &report), c.status);
    if (c.status == SUCCESS) continue;
    EXPECT_EQ(report.stage, "setup");
    EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kAllocateBitmap), 0u);
    EXPECT_FALSE(b.HasPixels());
    EXPECT_TRUE(report.rows.empty());
  }
}

struct BandCase {
  const char* name;
  int32_t height;  // of the file: negative is top-down
  int32_t start, top, rows;
  int32_t status;
  std::vector<int32_t> storageRows;  // storage rows the band fills, in order
};

// A band inside the picture is delivered into the rows it covers; one that
// reaches outside is refused at setup, before pixel memory, because the
// pump would deliver rows the sink would have to place outside the bitmap.
TEST_F(HostApi, BandsInsideLoadAndBandsOutsideAreRefused) {
  const BandCase kCases[] = {
      // Bottom-up, height 5: the first file row is 5 - rows - top.
      {"bu_top1_rows2", 5, 0, 1, 2, SUCCESS, {2, 3}},
      {"bu_whole", 5, 0, 0, 5, SUCCESS, {0, 1, 2, 3, 4}},
      {"bu_empty", 5, 0, 2, 0, SUCCESS, {}},
      {"bu_top_edge", 5, 0, 4, 1, SUCCESS, {0}},
      {"bu_rows_past", 5, 0, 0, 6, ERR_FORMAT, {}},
      {"bu_top_past", 5, 0, 5, 1, ERR_FORMAT, {}},
      {"bu_top_negative", 5, 0, -1, 2, ERR_FORMAT, {}},
      {"bu_rows_negative", 5, 0, 0, -1, ERR_FORMAT, {}},
      {"bu_wraps_32_bits", 5, 0, INT32_MIN, INT32_MAX, ERR_FORMAT, {}},
      // Top-down: the first file row is the band's start.
      {"td_start2_rows3", -5, 2, 0, 3, SUCCESS, {2, 3, 4}},
      {"td_start0", -5, 0, 99, 1, SUCCESS, {0}},
      {"td_past_end", -5, 3, 0, 3, ERR_FORMAT, {}},
      {"td_start_negative", -5, -1, 0, 2, ERR_FORMAT, {}},
      {"td_wraps_32_bits", -5, INT32_MAX, 0, 2, ERR_FORMAT, {}},
  };
  for (const BandCase& c : kCases) {
    SCOPED_TRACE(c.name);
    dt::TempFile f(Rows24(1, c.height).Build(), "band.bmp");
    dibkit::ledger::Reset();
    dibkit::LoadOptions options;
    options.useBand = true;
    options.bandStart = c.start;
    options.bandTop = c.top;
    options.bandRows = c.rows;
    Bitmap b;
    dibkit::LoadReport report;
    ASSERT_STATUS(dibkit::Load(f.Path(), options, &b, &report), c.status);
    if (c.status != SUCCESS) {
      EXPECT_EQ(report.stage, "setup");
      EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kAllocateBitmap), 0u);
      continue;
    }
    // The bitmap holds the whole picture; band rows land at their file rows
    // and the rest stays zero.
    ASSERT_EQ(b.Height(), 5);
    ASSERT_EQ(report.rows.size(), c.storageRows.size());
    for (int32_t r = 0; r < 5; ++r) {
      bool inBand = false;
      for (int32_t s : c.storageRows) inBand = inBand || s == r;
      EXPECT_EQ(b.Row(r)[0], inBand ? r + 1 : 0) << "storage row " << r;
    }
  }
}

// ---------------------------------------------------------------------------
// Raw data

TEST_F(HostApi, RawSetupFromTheCallersGeometry) {
  struct Case {
    const char* name;
    int32_t format;
    int32_t bpp;
    bool masks;
    uint32_t m[3];
    int32_t order;
    int32_t colors;
  };
  const Case kCases[] = {
      {"8bit", FMT_RAW, 8, false, {0, 0, 0}, ORDER_RGB, 256},
      {"4bit", FMT_RAW, 4, false, {0, 0, 0}, ORDER_RGB, 16},
      {"24bit", FMT_RAW, 24, false, {0, 0, 0}, ORDER_BGR, 0},
      {"16bit_565", FMT_RAW_BITFIELDS, 16, true, {0xF800, 0x07E0, 0x001F}, ORDER_RGB565, 0},
      {"16bit_555", FMT_RAW_BITFIELDS, 16, true, {0x7C00, 0x03E0, 0x001F}, ORDER_BGR, 0},
      {"16bit_no_masks", FMT_RAW, 16, false, {0xF800, 0x07E0, 0x001F}, ORDER_BGR, 0},
  };
  const Bytes data(64, 0x11);
  dt::TempFile f(data, "raw.bin");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dibkit::RawOptions options;
    options.format = c.format;
    options.width = 2;
    options.height = 2;
    options.bitsPerPixel = c.bpp;
    options.hasMasks = c.masks;
    for (int i = 0; i < 3; ++i) options.masks[i] = c.m[i];
    Bitmap b;
    dibkit::LoadReport report;
    ASSERT_STATUS(dibkit::LoadRaw(f.Path(), options, &b, &report), SUCCESS);
    EXPECT_EQ(report.info.Format, c.format);
    EXPECT_EQ(b.ViewPerspective(), VIEW_BOTTOM_UP);
    EXPECT_EQ(b.Order(), c.order);
    EXPECT_EQ(b.ColorsUsed(), c.colors);
    EXPECT_EQ(b.XResolution(), 0);
    EXPECT_EQ(b.YResolution(), 0);
    EXPECT_EQ(report.rows.size(), 2u);
  }
}

TEST_F(HostApi, RawPaletteOffsetAndRefusals) {
  // 4 bytes to skip, then two rows of 2 pixels padded to 4 bytes.
  Bytes data = {0xEE, 0xEE, 0xEE, 0xEE, 0, 1, 0xEE, 0xEE, 0, 2, 0xEE, 0xEE};
  dt::TempFile f(data, "raw.bin");
  dibkit::RawOptions options;
  options.width = 2;
  options.height = 2;
  options.bitsPerPixel = 8;
  options.useOffset = true;
  options.offset = 4;
  options.hasPalette = true;
  options.palette[1] = Quad(10, 20, 30);
  options.palette[2] = Quad(40, 50, 60);
  {
    Bitmap b;
    ASSERT_STATUS(dibkit::LoadRaw(f.Path(), options, &b, nullptr), SUCCESS);
    dibkit::Rgba img;
    ASSERT_STATUS(dibkit::ToRgba(b, &img), SUCCESS);
    // Bottom-up: the second row stored (0, 2) is the picture's top row;
    // entries the caller did not give are black.
    EXPECT_EQ(Show(Pixels(img)), Show({{0, 0, 0, 255}, {60, 50, 40, 255},
                                       {0, 0, 0, 255}, {30, 20, 10, 255}}));
  }
  struct Bad {
    const char* name;
    int32_t format, width, height, bpp;
    int32_t status;
  };
  const Bad kBad[] = {
      {"not_a_raw_format", FMT_BMP, 2, 2, 8, ERR_UNSUPPORTED},
      {"negative_width", FMT_RAW, -2, 2, 8, ERR_FORMAT},
      {"negative_height", FMT_RAW, 2, -2, 8, ERR_FORMAT},
      {"zero_bpp", FMT_RAW, 2, 2, 0, ERR_BPP},
      {"bpp_64", FMT_RAW, 2, 2, 64, ERR_BPP},
  };
  for (const Bad& c : kBad) {
    SCOPED_TRACE(c.name);
    dibkit::RawOptions bad = options;
    bad.format = c.format;
    bad.width = c.width;
    bad.height = c.height;
    bad.bitsPerPixel = c.bpp;
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::LoadRaw(f.Path(), bad, &b, &report), c.status);
    EXPECT_EQ(report.stage, "setup");
    EXPECT_FALSE(b.HasPixels());
  }
  // 2 bits load like the other palette depths; depths the kernel has no
  // bitmap layout for are refused at setup, never handed to the filter.
  {
    // Rows of 2 pixels: stored row 0 holds indexes 1 0, row 1 indexes 2 1.
    dt::TempFile twoBits(Bytes{0xEE, 0xEE, 0xEE, 0xEE, 0x40, 0, 0, 0, 0x90, 0, 0, 0}, "raw2.bin");
    dibkit::RawOptions two = options;
    two.bitsPerPixel = 2;
    Bitmap b;
    ASSERT_STATUS(dibkit::LoadRaw(twoBits.Path(), two, &b, nullptr), SUCCESS);
    EXPECT_EQ(b.ColorsUsed(), 4);
    dibkit::Rgba img;
    ASSERT_STATUS(dibkit::ToRgba(b, &img), SUCCESS);
    EXPECT_EQ(Show(Pixels(img)), Show({{60, 50, 40, 255}, {30, 20, 10, 255},
                                       {30, 20, 10, 255}, {0, 0, 0, 255}}));
  }
  for (int32_t bpp : {3, 7, 12, 31}) {
    SCOPED_TRACE(bpp);
    dibkit::RawOptions odd = options;
    odd.bitsPerPixel = bpp;
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::LoadRaw(f.Path(), odd, &b, &report), ERR_BPP);
    EXPECT_EQ(report.stage, "setup");
    EXPECT_FALSE(b.HasPixels());
  }
}

// ---------------------------------------------------------------------------
// PNG files

dibkit::Rgba Gradient(int32_t w, int32_t h, bool alpha) {
  dibkit::Rgba img;
  img.width = w;
  img.height = h;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      img.pixels.push_back(static_cast<uint8_t>(40 * x));
      img.pixels.push_back(static_cast<uint8_t>(60 * y));
      img.pixels.push_back(static_cast<uint8_t>(x + y));
      img.pixels.push_back(alpha ? static_cast<uint8_t>(255 - 50 * x) : 255);
    }
  }
  return img;
}

// Written RGBA comes back unchanged through an independent decode, and
// through ReadPng as a top-down bitmap that exports to the same pixels.
TEST_F(HostApi, PngWriteAndReadBack) {
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "alpha" : "opaque");
    const dibkit::Rgba img = Gradient(5, 3, alpha);
    dt::TempFile out;
    ASSERT_STATUS(dibkit::WritePng(out.Path(), img), SUCCESS);
    const Bytes png = out.Read();
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(dibkit::DecodePngRgba(png.data(), png.size(), &w, &h, &rgba));
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(rgba, img.pixels);

    Bitmap b;
    ASSERT_STATUS(dibkit::ReadPng(out.Path(), &b), SUCCESS);
    EXPECT_EQ(b.Width(), 5);
    EXPECT_EQ(b.Height(), 3);
    EXPECT_EQ(b.ViewPerspective(), VIEW_TOP_DOWN);
    dibkit::Rgba back;
    ASSERT_STATUS(dibkit::ToRgba(b, &back), SUCCESS);
    EXPECT_EQ(back.width, 5);
    EXPECT_EQ(back.height, 3);
    EXPECT_EQ(back.pixels, img.pixels);
  }
}

TEST_F(HostApi, PngStatuses) {
  dt::TempFile dir;
  dibkit::Rgba img = Gradient(2, 2, false);
  dibkit::Rgba wrong = img;
  wrong.pixels.pop_back();
  EXPECT_STATUS(dibkit::WritePng(dir.Path(), wrong), FAILURE);
  dibkit::Rgba empty;
  EXPECT_STATUS(dibkit::WritePng(dir.Path(), empty), FAILURE);
  EXPECT_STATUS(dibkit::WritePng(dir.Path() + "/no/such/folder/x.png", img), ERR_CREATE);

  Bitmap b;
  EXPECT_STATUS(dibkit::ReadPng(dir.Path() + ".missing", &b), ERR_OPEN);
  dt::TempFile junk(Small8().Build(), "not.png");
  EXPECT_NE(dibkit::ReadPng(junk.Path(), &b), SUCCESS);
  EXPECT_FALSE(b.HasPixels());
  ASSERT_STATUS(dibkit::WritePng(dir.Path(), img), SUCCESS);
  {
    dibkit::ScopedFault fault(FaultKind::kLoadFromMemory, 1, -1000);
    EXPECT_STATUS(dibkit::ReadPng(dir.Path(), &b), -1000);
  }
  // A stream cut at every length gives a status and takes nothing with it;
  // once every pixel is in, the decoder may stop before the image data's
  // 4-byte CRC and the 12-byte IEND chunk, so only those may be missing.
  const Bytes whole = dir.Read();
  for (size_t n = 0; n < whole.size(); ++n) {
    dt::TempFile cut(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)), "cut.png");
    {
      Bitmap c;
      const int32_t st = dibkit::ReadPng(cut.Path(), &c);
      if (n + 16 < whole.size()) {
        EXPECT_NE(st, SUCCESS) << n;
      }
    }
    EXPECT_TRUE(dt::LedgerBalanced()) << n;
  }
}

// ---------------------------------------------------------------------------
// Icons

// One 24-bit 3 x 2 icon image: stored rows of BGR triples 1..9 and 10..18,
// then one AND-mask row per stored row.
Bytes Icon24(const Bytes& andRow0, const Bytes& andRow1) {
  ByteBuilder b;
  b.U16(0).U16(1).U16(1);                                  // directory: icon, 1 image
  b.U8(3).U8(2).U8(0).U8(0).U16(1).U16(24).U32(40 + 24 + 8).U32(6 + 16);
  b.Info40(3, 4, 24);                                      // height counts the mask
  b.Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0});
  b.Raw({10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0});
  for (const Bytes* row : {&andRow0, &andRow1}) {
    Bytes r = *row;
    r.resize(4, 0);
    b.Raw(r);
  }
  return b.Build();
}

// The AND mask becomes the bitmap's region (bit 0 inside), and the export
// makes the pixels outside it transparent.
TEST_F(HostApi, IconMaskBecomesRegionAndTransparency) {
  dt::TempFile f(Icon24({0x40}, {0xA0}), "a.ico");
  Bitmap b;
  dibkit::LoadReport report;
  ASSERT_STATUS(dibkit::Load(f.Path(), {}, &b, &report), SUCCESS);
  EXPECT_EQ(report.info.Format, FMT_ICO);
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.Height(), 2);
  EXPECT_EQ(b.BitsPerPixel(), 24);
  ASSERT_TRUE(b.HasRegion());
  EXPECT_EQ(b.RegionMask(), (Bytes{0xA0, 0, 0, 0, 0x40, 0, 0, 0}));
  dibkit::Rgba img;
  ASSERT_STATUS(dibkit::ToRgba(b, &img), SUCCESS);
  EXPECT_EQ(Show(Pixels(img)), Show({{12, 11, 10, 0}, {15, 14, 13, 255}, {18, 17, 16, 0},
                                     {3, 2, 1, 255}, {6, 5, 4, 0}, {9, 8, 7, 255}}));
}

// A PNG-compressed image goes through the host's decoder and comes out as
// it went in; its rows carry no ROWCB_RAW.
TEST_F(HostApi, PngIconLoadsThroughTheHostDecoder) {
  const dibkit::Rgba img = Gradient(4, 3, true);
  std::vector<uint8_t> png;
  ASSERT_TRUE(dibkit::EncodePngRgba(img.pixels.data(), 4, 3, &png));
  ByteBuilder b;
  b.U16(0).U16(1).U16(1);
  b.U8(4).U8(3).U8(0).U8(0).U16(1).U16(32).U32(static_cast<uint32_t>(png.size())).U32(6 + 16);
  b.Raw(png);
  dt::TempFile f(b.Build(), "png.ico");
  Bitmap bitmap;
  dibkit::LoadReport report;
  ASSERT_STATUS(dibkit::Load(f.Path(), {}, &bitmap, &report), SUCCESS);
  EXPECT_EQ(report.info.Format, FMT_ICO_PNG);
  EXPECT_EQ(bitmap.ViewPerspective(), VIEW_TOP_DOWN);
  const std::vector<std::pair<int32_t, uint32_t>> wantRows = {
      {0, ROWCB_BASE | ROWCB_FIRST}, {1, ROWCB_BASE}, {2, ROWCB_BASE | ROWCB_LAST}};
  EXPECT_EQ(report.rows, wantRows);
  dibkit::Rgba back;
  ASSERT_STATUS(dibkit::ToRgba(bitmap, &back), SUCCESS);
  EXPECT_EQ(back.pixels, img.pixels);
}

// An entry whose bit count lies sets the target up at a depth the decoder
// does not produce: rows of different lengths on the two sides must still
// stay inside both (checked by the sanitizer builds) and give a status.
TEST_F(HostApi, PngIconWithALyingBitCount) {
  const uint8_t greyRows[] = {0xA0, 0x50, 0xF0};  // 4 x 3 pixels of 1 bit
  std::vector<uint8_t> png;
  ASSERT_TRUE(dibkit::EncodePng(greyRows, 4, 3, 0, 1, nullptr, 0, nullptr, 0, 0, 0, &png));
  for (uint16_t claimed : {16, 24, 32, 8, 4, 1}) {
    SCOPED_TRACE(claimed);
    ByteBuilder b;
    b.U16(0).U16(1).U16(1);
    b.U8(4).U8(3).U8(0).U8(0).U16(1).U16(claimed).U32(static_cast<uint32_t>(png.size())).U32(22);
    b.Raw(png);
    dt::TempFile f(b.Build(), "lie.ico");
    {
      Bitmap bitmap;
      dibkit::LoadReport report;
      const int32_t st = dibkit::Load(f.Path(), {}, &bitmap, &report);
      EXPECT_EQ(report.status, st);
      if (st == SUCCESS) {
        EXPECT_EQ(report.rows.size(), 3u);
        dibkit::Rgba img;
        EXPECT_STATUS(dibkit::ToRgba(bitmap, &img), SUCCESS);
      }
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// A fault at each kernel call and callback of a load, n = 1, 2, ... until it
// no longer fires, on each road: a status, and nothing left behind.
TEST_F(HostApi, FaultSweepOverLoads) {
  const dibkit::Rgba picture = Gradient(2, 2, true);
  std::vector<uint8_t> png;
  ASSERT_TRUE(dibkit::EncodePngRgba(picture.pixels.data(), 2, 2, &png));
  ByteBuilder pngIcon;
  pngIcon.U16(0).U16(1).U16(1);
  pngIcon.U8(2).U8(2).U8(0).U8(0).U16(1).U16(32).U32(static_cast<uint32_t>(png.size())).U32(22);
  pngIcon.Raw(png);
  struct Fixture {
    const char* name;
    Bytes bytes;
    bool raw;
  };
  const Fixture kFixtures[] = {
      {"bmp", Small8().Build(), false},
      {"icon", Icon24({0x40}, {0xA0}), false},
      {"png_icon", pngIcon.Build(), false},
      {"raw", Bytes(16, 3), true},
  };
  const FaultKind kKinds[] = {
      FaultKind::kAlloc,          FaultKind::kOpen,         FaultKind::kRead,
      FaultKind::kSeek,           FaultKind::kInitBitmap,   FaultKind::kAllocateBitmap,
      FaultKind::kAccessBitmap,   FaultKind::kReleaseBitmap, FaultKind::kSetRgnFromMask,
      FaultKind::kRowCallback,    FaultKind::kLoadFromMemory, FaultKind::kInfoFromMemory};
  // Reads and seeks may fail without failing the load (a short last row, a
  // seek whose result the filter does not look at); these calls may not.
  auto mustFail = [](FaultKind k) { return k != FaultKind::kRead && k != FaultKind::kSeek; };
  std::vector<uint64_t> fires(static_cast<size_t>(FaultKind::kCount), 0);
  for (const Fixture& fx : kFixtures) {
    dt::TempFile f(fx.bytes, "sweep.bin");
    for (FaultKind kind : kKinds) {
      for (uint64_t n = 1; n < 200; ++n) {
        SCOPED_TRACE(std::string(fx.name) + " " + dibkit::FaultKindName(kind) + " #" +
                     std::to_string(n));
        dibkit::faults::Arm(kind, n, -1000);
        int32_t st;
        {
          Bitmap b;
          dibkit::LoadReport report;
          if (fx.raw) {
            dibkit::RawOptions options;
            options.width = 3;
            options.height = 2;
            options.bitsPerPixel = 8;
            st = dibkit::LoadRaw(f.Path(), options, &b, &report);
          } else {
            st = dibkit::Load(f.Path(), {}, &b, &report);
          }
          EXPECT_EQ(report.status, st);
        }
        const bool fired = dibkit::faults::Fired();
        dibkit::faults::Disarm();
        EXPECT_TRUE(dt::LedgerBalanced());
        if (!fired) {
          EXPECT_STATUS(st, SUCCESS);
          break;
        }
        ++fires[static_cast<size_t>(kind)];
        if (mustFail(kind)) {
          EXPECT_NE(st, SUCCESS);
        }
      }
    }
  }
  // Every kind is reached by some load.
  for (FaultKind kind : kKinds) {
    EXPECT_GT(fires[static_cast<size_t>(kind)], 0u) << dibkit::FaultKindName(kind);
  }
}

// Loads of different files on several threads each get their own answer.
TEST_F(HostApi, ConcurrentLoads) {
  std::vector<std::unique_ptr<dt::TempFile>> files;
  for (int i = 0; i < 8; ++i) files.push_back(std::make_unique<dt::TempFile>(Rows24(i + 1, i + 2).Build(), "c.bmp"));
  std::vector<int> ok(files.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        Bitmap b;
        dibkit::LoadReport report;
        if (dibkit::Load(files[i]->Path(), {}, &b, &report) != SUCCESS) return;
        dibkit::Rgba img;
        if (dibkit::ToRgba(b, &img) != SUCCESS) return;
        const int w = static_cast<int>(i) + 1, h = static_cast<int>(i) + 2;
        if (img.width != w || img.height != h || report.rows.size() != static_cast<size_t>(h)) return;
        // Top picture row is the last stored one, filled with h.
        if (img.pixels[0] != h || img.pixels.back() != 255) return;
      }
      ok[i] = 1;
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < ok.size(); ++i) EXPECT_EQ(ok[i], 1) << "file " << i;
}

}  // namespace
