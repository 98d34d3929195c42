// The host's side of saving, called directly: the row conversion
// (dibkit_StartRows, dibkit_GetRow, dibkit_StopRows), the PNG encoder into a
// global block (dibkit_SaveToMemory), and building a bitmap in code
// (CreateBitmap, SetPalette, SetRegionFromMask). Expected colours come from
// ToRgba of the source, a reader of its own, and from the layouts written
// out here; nothing is compared with the conversion's own helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Support.h"
#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"
#include "dibkit/png.h"

namespace {

using dibkit::Bitmap;
using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::LedgerBalanced;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// 256 distinct colours that stay distinct in 5 bits a channel.
Rgb TableColour(int i) {
  return Rgb{static_cast<uint8_t>((i & 7) * 36), static_cast<uint8_t>(((i >> 3) & 7) * 36),
             static_cast<uint8_t>((i >> 6) * 85)};
}

int ColourId(int32_t x, int32_t r, int n) { return (x * 7 + r * 13) % n; }

uint8_t AlphaAt(int32_t x, int32_t r) { return static_cast<uint8_t>(x * 19 + r * 3 + 1); }

void PutIndex(uint8_t* row, int32_t x, int32_t bpp, uint32_t v) {
  const int32_t perByte = 8 / bpp;
  const int32_t shift = 8 - bpp * (x % perByte + 1);
  row[x / perByte] = static_cast<uint8_t>(row[x / perByte] | (v << shift));
}

uint32_t GetIndex(const uint8_t* row, int32_t x, int32_t bpp) {
  const int32_t perByte = 8 / bpp;
  const int32_t shift = 8 - bpp * (x % perByte + 1);
  return (row[x / perByte] >> shift) & ((1u << bpp) - 1);
}

tagRGBQUAD Quad(const Rgb& c) { return tagRGBQUAD{c.b, c.g, c.r, 0}; }

// A source whose storage row r, column x shows colour ColourId(x, r, n) of
// the table; 32-bit sources carry AlphaAt in the fourth byte when asked.
Bitmap MakeSource(int32_t bpp, int32_t order, int32_t view, int32_t w, int32_t h, int n,
                  bool alpha = false) {
  Bitmap b;
  EXPECT_STATUS(dibkit::CreateBitmap(w, h, bpp, &b, order, view), SUCCESS);
  if (bpp <= 8) {
    tagRGBQUAD pal[256] = {};
    for (int i = 0; i < (1 << bpp); ++i) pal[i] = Quad(TableColour(i));
    EXPECT_STATUS(b.SetPalette(pal, 1 << bpp), SUCCESS);
  }
  for (int32_t r = 0; r < h; ++r) {
    uint8_t* row = b.MutableRow(r);
    for (int32_t x = 0; x < w; ++x) {
      const int id = ColourId(x, r, n);
      const Rgb c = TableColour(id);
      switch (bpp) {
        case 16: {
          const uint32_t p = order == ORDER_RGB565
                                 ? ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3)
                                 : ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3);
          row[2 * x] = static_cast<uint8_t>(p);
          row[2 * x + 1] = static_cast<uint8_t>(p >> 8);
          break;
        }
        case 24:
        case 32: {
          uint8_t* px = row + x * (bpp / 8);
          px[0] = order == ORDER_RGB ? c.r : c.b;
          px[1] = c.g;
          px[2] = order == ORDER_RGB ? c.b : c.r;
          if (bpp == 32) px[3] = alpha ? AlphaAt(x, r) : 0;
          break;
        }
        default:
          PutIndex(row, x, bpp, static_cast<uint32_t>(id));
      }
    }
  }
  return b;
}

// Colour of every pixel by storage row, from ToRgba (which reads pictures
// top row first).
std::vector<std::vector<Rgb>> StorageColours(const Bitmap& b) {
  dibkit::Rgba rgba;
  EXPECT_STATUS(dibkit::ToRgba(b, &rgba), SUCCESS);
  std::vector<std::vector<Rgb>> out(static_cast<size_t>(b.Height()));
  for (int32_t r = 0; r < b.Height(); ++r) {
    const int32_t y = b.ViewPerspective() == VIEW_TOP_DOWN ? r : b.Height() - 1 - r;
    for (int32_t x = 0; x < b.Width(); ++x) {
      const uint8_t* p = rgba.pixels.data() + (static_cast<size_t>(y) * b.Width() + x) * 4;
      out[r].push_back(Rgb{p[0], p[1], p[2]});
    }
  }
  return out;
}

uint8_t E5(uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }
uint8_t E6(uint32_t v) { return static_cast<uint8_t>((v * 255 + 31) / 63); }
uint32_t R5(uint32_t v) { return (v * 31 + 127) / 255; }
uint32_t R6(uint32_t v) { return (v * 63 + 127) / 255; }

// One conversion, stopped on every road out.
struct Rows {
  _BITMAPHANDLE* src;
  _BITMAPHANDLE* rowBitmap = nullptr;
  uint8_t* buffer = nullptr;
  uint8_t* record = nullptr;
  uint32_t flags;
  int32_t status;
  Rows(_BITMAPHANDLE* source, int32_t bpp, uint32_t f = 0) : src(source), flags(f) {
    status = dibkit_StartRows(src, &rowBitmap, bpp, &flags, &buffer, 1, nullptr, nullptr, &record);
  }
  ~Rows() { Stop(); }
  void Stop() { (void)dibkit_StopRows(src, &rowBitmap, &flags, &buffer, &record); }
  int32_t Get(int32_t row) {
    return dibkit_GetRow(src, rowBitmap, buffer, row, 1, flags, nullptr, nullptr, record);
  }
  const tagRGBQUAD* Palette() const { return reinterpret_cast<const tagRGBQUAD*>(record + 8); }
  Rgb Colour(int32_t x) const {
    const int32_t bpp = rowBitmap->BitsPerPixel;
    if (bpp <= 8) {
      const tagRGBQUAD& e = Palette()[GetIndex(buffer, x, bpp)];
      return Rgb{e.rgbRed, e.rgbGreen, e.rgbBlue};
    }
    if (bpp == 16) {
      const uint32_t p = buffer[2 * x] | (uint32_t{buffer[2 * x + 1]} << 8);
      if (rowBitmap->Order == ORDER_RGB565) return Rgb{E5(p >> 11), E6((p >> 5) & 63), E5(p & 31)};
      return Rgb{E5((p >> 10) & 31), E5((p >> 5) & 31), E5(p & 31)};
    }
    const uint8_t* px = buffer + x * (bpp / 8);
    return Rgb{px[2], px[1], px[0]};
  }
};

// What the host holds now: a case compares it before and after, while the
// bitmaps it made itself are still alive.
size_t Held() {
  const dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  EXPECT_TRUE(s.errors.empty()) << s.Describe();
  return s.allocations.size() + s.bitmaps.size() + s.globals.size() + s.files.size();
}

std::string Text(const Rgb& c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

struct SourceKind {
  const char* name;
  int32_t bpp;
  int32_t order;
};

const SourceKind kSources[] = {
    {"pal1", 1, ORDER_RGB},   {"pal2", 2, ORDER_RGB},       {"pal4", 4, ORDER_RGB},
    {"pal8", 8, ORDER_RGB},   {"rgb555", 16, ORDER_BGR},    {"rgb565", 16, ORDER_RGB565},
    {"bgr24", 24, ORDER_BGR}, {"rgb24", 24, ORDER_RGB},     {"bgra32", 32, ORDER_BGR},
};
const int32_t kTargets[] = {1, 4, 8, 16, 24, 32};

class SaveRows : public dt::LedgerTest {};

// Every source depth to every target depth, in both view perspectives and
// with 5-6-5 asked for or not: the pixels come back right, the row bitmap
// says what the rows are, padding is zero and so is the palette beyond the
// target's entries.
TEST_F(SaveRows, EverySourceToEveryTarget) {
  const int32_t w = 37, h = 11;
  for (const SourceKind& s : kSources) {
    for (int32_t bpp : kTargets) {
      for (int32_t view : {VIEW_BOTTOM_UP, VIEW_TOP_DOWN}) {
        for (uint32_t flags : {0u, static_cast<uint32_t>(SAVE_565), static_cast<uint32_t>(SAVE_BGR)}) {
          if (flags != 0 && bpp != 16 && !(flags == SAVE_BGR && bpp > 8)) continue;
          SCOPED_TRACE(std::string(s.name) + " to " + std::to_string(bpp) + " view " +
                       std::to_string(view) + " flags " + std::to_string(flags));
          const int n = std::min(bpp <= 8 ? 1 << bpp : 256, s.bpp <= 8 ? 1 << s.bpp : 256);
          Bitmap src = MakeSource(s.bpp, s.order, view, w, h, n, s.bpp == 32);
          src.SetResolution(300, 150);
          const auto want = StorageColours(src);
          const size_t before = Held();
          {
            Rows rows(src.handle(), bpp, flags);
            ASSERT_STATUS(rows.status, SUCCESS);
            EXPECT_EQ(rows.flags, flags);  // the flags are the filter's
            const _BITMAPHANDLE& rb = *rows.rowBitmap;
            EXPECT_EQ(rb.Width, w);
            EXPECT_EQ(rb.Height, h);
            EXPECT_EQ(rb.BitsPerPixel, bpp);
            EXPECT_EQ(rb.BytesPerLine, (w * bpp + 31) / 32 * 4);
            EXPECT_EQ(rb.XResolution, 300);
            EXPECT_EQ(rb.YResolution, 150);
            const bool is565 = bpp == 16 && flags == SAVE_565;
            EXPECT_EQ(rb.Order, is565 ? ORDER_RGB565 : (bpp > 8 ? ORDER_BGR : ORDER_RGB));
            for (int i = bpp <= 8 ? 1 << bpp : 0; i < 256; ++i) {
              const tagRGBQUAD& e = rows.Palette()[i];
              ASSERT_EQ(e.rgbRed | e.rgbGreen | e.rgbBlue | e.rgbReserved, 0) << "entry " << i;
            }
            const int32_t used = (w * bpp + 7) / 8;
            for (int32_t r = 0; r < h; ++r) {
              ASSERT_STATUS(rows.Get(r), SUCCESS);
              for (int32_t x = 0; x < w; ++x) {
                Rgb expect = want[r][x];
                if (bpp == 16) {
                  expect = Rgb{E5(R5(expect.r)), is565 ? E6(R6(expect.g)) : E5(R5(expect.g)),
                               E5(R5(expect.b))};
                }
                ASSERT_EQ(Text(rows.Colour(x)), Text(expect)) << "row " << r << " x " << x;
                if (bpp == 32) {
                  const uint8_t a = rows.buffer[x * 4 + 3];
                  ASSERT_EQ(a, s.bpp == 32 ? AlphaAt(x, r) : 255) << "alpha at " << x;
                }
              }
              if (bpp < 8 && (w * bpp) % 8 != 0) {
                const uint8_t tail = static_cast<uint8_t>(0xFFu >> ((w * bpp) % 8));
                EXPECT_EQ(rows.buffer[used - 1] & tail, 0);
              }
              for (int32_t i = used; i < rb.BytesPerLine; ++i) ASSERT_EQ(rows.buffer[i], 0);
            }
          }
          ASSERT_EQ(Held(), before);
        }
      }
    }
  }
}

// The same layout is the source's bytes; a paletted source keeps its palette
// and its indexes wherever they fit.
TEST_F(SaveRows, PaletteAndBytesPassThrough) {
  struct Case {
    const char* name;
    int32_t srcBpp;
    int32_t dstBpp;
    int n;              // colours the pixels use (ids 0 .. n-1)
  } const kCases[] = {
      {"pal8_to_8", 8, 8, 256}, {"pal4_to_8", 4, 8, 16}, {"pal1_to_4", 1, 4, 2},
      {"pal8_low_indexes_to_4", 8, 4, 16}, {"pal4_low_indexes_to_1", 4, 1, 2},
      {"bgr24_to_24", 24, 24, 256}, {"bgra32_to_32", 32, 32, 256},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bitmap src = MakeSource(c.srcBpp, c.srcBpp > 8 ? ORDER_BGR : ORDER_RGB, VIEW_BOTTOM_UP, 21, 5,
                            c.n, true);
    Rows rows(src.handle(), c.dstBpp);
    ASSERT_STATUS(rows.status, SUCCESS);
    if (c.dstBpp <= 8) {
      const int keep = 1 << std::min(c.srcBpp, c.dstBpp);
      for (int i = 0; i < keep; ++i)
        ASSERT_EQ(std::memcmp(&rows.Palette()[i], &src.Palette()[i], 4), 0) << "entry " << i;
    }
    for (int32_t r = 0; r < 5; ++r) {
      ASSERT_STATUS(rows.Get(r), SUCCESS);
      for (int32_t x = 0; x < 21; ++x) {
        if (c.srcBpp == c.dstBpp) break;
        ASSERT_EQ(GetIndex(rows.buffer, x, c.dstBpp), GetIndex(src.Row(r), x, c.srcBpp));
      }
      if (c.srcBpp == c.dstBpp) {
        ASSERT_EQ(std::memcmp(rows.buffer, src.Row(r), static_cast<size_t>(src.BytesPerLine())), 0);
      }
    }
  }
  EXPECT_TRUE(LedgerBalanced());
}

// Pictures with few colours get exactly those colours, never a fixed
// palette: a 24-bit picture of 5 colours and an 8-bit one whose used entries
// lie above 16 (and repeat a colour).
TEST_F(SaveRows, FewColoursGetExactlyThoseColours) {
  {
    Bitmap src = MakeSource(24, ORDER_BGR, VIEW_BOTTOM_UP, 19, 7, 5);
    Rows rows(src.handle(), 8);
    ASSERT_STATUS(rows.status, SUCCESS);
    std::vector<bool> seen(5, false);
    for (int i = 0; i < 5; ++i) {
      const tagRGBQUAD& e = rows.Palette()[i];
      int found = -1;
      for (int k = 0; k < 5; ++k)
        if (Quad(TableColour(k)).rgbRed == e.rgbRed && Quad(TableColour(k)).rgbGreen == e.rgbGreen &&
            Quad(TableColour(k)).rgbBlue == e.rgbBlue)
          found = k;
      ASSERT_GE(found, 0) << "entry " << i << " is no colour of the picture";
      seen[found] = true;
    }
    for (int i = 5; i < 256; ++i) ASSERT_EQ(std::memcmp(&rows.Palette()[i], "\0\0\0\0", 4), 0);
    for (bool s : seen) EXPECT_TRUE(s);
  }
  {
    Bitmap src;
    ASSERT_STATUS(dibkit::CreateBitmap(9, 3, 8, &src), SUCCESS);
    tagRGBQUAD pal[256] = {};
    for (int i = 0; i < 256; ++i) pal[i] = Quad(TableColour(i));
    pal[203] = pal[200];  // one colour twice
    ASSERT_STATUS(src.SetPalette(pal, 256), SUCCESS);
    for (int32_t r = 0; r < 3; ++r)
      for (int32_t x = 0; x < 9; ++x) src.MutableRow(r)[x] = static_cast<uint8_t>(200 + (x + r) % 9);
    Rows rows(src.handle(), 4);
    ASSERT_STATUS(rows.status, SUCCESS);
    const auto want = StorageColours(src);
    for (int32_t r = 0; r < 3; ++r) {
      ASSERT_STATUS(rows.Get(r), SUCCESS);
      for (int32_t x = 0; x < 9; ++x) ASSERT_EQ(Text(rows.Colour(x)), Text(want[r][x]));
    }
    for (int i = 8; i < 256; ++i) ASSERT_EQ(std::memcmp(&rows.Palette()[i], "\0\0\0\0", 4), 0);
  }
  EXPECT_TRUE(LedgerBalanced());
}

// Many colours get a palette made for the picture: a smooth gradient keeps a
// small mean error at 8 and 4 bits, and 1 bit splits it into two useful
// colours. The bounds are several times what a fixed palette manages.
TEST_F(SaveRows, MadePaletteStaysCloseToThePicture) {
  const int32_t w = 256, h = 64;
  Bitmap src;
  ASSERT_STATUS(dibkit::CreateBitmap(w, h, 24, &src), SUCCESS);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* px = src.MutableRow(r) + x * 3;
      px[0] = static_cast<uint8_t>(255 - x);  // blue
      px[1] = static_cast<uint8_t>(r * 4);    // green
      px[2] = static_cast<uint8_t>(x);        // red
    }
  struct Bound {
    int32_t bpp;
    double meanError;  // per channel
  } const kBounds[] = {{8, 5.0}, {4, 20.0}, {1, 80.0}};  // a fixed palette: 12, 40, 90
  for (const Bound& b : kBounds) {
    SCOPED_TRACE(b.bpp);
    Rows rows(src.handle(), b.bpp);
    ASSERT_STATUS(rows.status, SUCCESS);
    double total = 0;
    for (int32_t r = 0; r < h; ++r) {
      ASSERT_STATUS(rows.Get(r), SUCCESS);
      for (int32_t x = 0; x < w; ++x) {
        const Rgb c = rows.Colour(x);
        const uint8_t* px = src.Row(r) + x * 3;
        total += std::abs(c.r - px[2]) + std::abs(c.g - px[1]) + std::abs(c.b - px[0]);
      }
    }
    EXPECT_LT(total / (3.0 * w * h), b.meanError);
  }
  src = Bitmap();
  EXPECT_TRUE(LedgerBalanced());
}

// Requests the conversion refuses: a status below 1, all three pointers
// null, nothing held.
TEST_F(SaveRows, BadRequestsHoldNothing) {
  Bitmap good = MakeSource(8, ORDER_RGB, VIEW_BOTTOM_UP, 5, 3, 16);
  _BITMAPHANDLE noPixels{};
  ASSERT_STATUS(V_InitBitmap(&noPixels, sizeof noPixels, 5, 3, 24), SUCCESS);
  _BITMAPHANDLE deep{};
  ASSERT_STATUS(V_InitBitmap(&deep, sizeof deep, 5, 3, 48), SUCCESS);
  ASSERT_STATUS(V_AllocateBitmap(&deep, 1), SUCCESS);
  // A row 2^31 - 1 pixels wide at 32 bits is longer than a record can say;
  // the record only claims its pixels, which are never read.
  uint8_t one = 0;
  _BITMAPHANDLE wide{};
  wide.Width = INT32_MAX;
  wide.Height = 1;
  wide.BitsPerPixel = 1;
  wide.BytesPerLine = 1 << 28;
  wide.pPixels = &one;
  wide.uPixelBytes = uint64_t{1} << 28;
  _BITMAPHANDLE shortStride = *good.handle();
  shortStride.BytesPerLine = 4;  // 5 pixels at 8 bits need 5
  struct Case {
    const char* name;
    _BITMAPHANDLE* src;
    int32_t bpp;
    int32_t lines;
    bool nullFlags;
    int32_t want;
  } const kCases[] = {
      {"depth_0", good.handle(), 0, 1, false, ERR_BPP},
      {"depth_2", good.handle(), 2, 1, false, ERR_BPP},
      {"depth_7", good.handle(), 7, 1, false, ERR_BPP},
      {"depth_48", good.handle(), 48, 1, false, ERR_BPP},
      {"source_of_48_bits", &deep, 24, 1, false, ERR_BPP},
      {"source_without_pixels", &noPixels, 24, 1, false, FAILURE},
      {"stride_too_short", &shortStride, 8, 1, false, ERR_FORMAT},
      {"row_too_long", &wide, 32, 1, false, ERR_MEMORY},
      {"null_source", nullptr, 24, 1, false, ERR_FORMAT},
      {"two_lines", good.handle(), 24, 2, false, ERR_FORMAT},
      {"null_flags", good.handle(), 24, 1, true, ERR_FORMAT},
  };
  const size_t before = Held();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    _BITMAPHANDLE* rowBitmap = reinterpret_cast<_BITMAPHANDLE*>(&one);
    uint8_t* buffer = &one;
    uint8_t* record = &one;
    uint32_t flags = 0;
    EXPECT_STATUS(dibkit_StartRows(c.src, &rowBitmap, c.bpp, c.nullFlags ? nullptr : &flags,
                                   &buffer, c.lines, nullptr, nullptr, &record),
                  c.want);
    EXPECT_EQ(rowBitmap, nullptr);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(record, nullptr);
    EXPECT_STATUS(dibkit_StopRows(c.src, &rowBitmap, &flags, &buffer, &record), SUCCESS);
    EXPECT_EQ(Held(), before);
  }
  V_FreeBitmap(&deep);
  V_FreeBitmap(&noPixels);
  good = Bitmap();
  EXPECT_TRUE(LedgerBalanced());
}

// A picture without rows or columns converts (a file of headers only).
TEST_F(SaveRows, EmptyPicturesConvert) {
  for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 4}, std::pair{4, 0}}) {
    Bitmap src;
    ASSERT_STATUS(dibkit::CreateBitmap(w, h, 8, &src), SUCCESS);
    Rows rows(src.handle(), 4);
    ASSERT_STATUS(rows.status, SUCCESS);
    EXPECT_EQ(rows.rowBitmap->Width, w);
    EXPECT_EQ(rows.rowBitmap->Height, h);
    EXPECT_NE(rows.buffer, nullptr);
    if (h > 0) {
      EXPECT_STATUS(rows.Get(0), SUCCESS);
    }
  }
  EXPECT_TRUE(LedgerBalanced());
}

// Row calls with anything but what the start handed out are refused.
TEST_F(SaveRows, RowsOutsideOrForeignAreRefused) {
  Bitmap src = MakeSource(24, ORDER_BGR, VIEW_BOTTOM_UP, 6, 4, 16);
  Bitmap other = MakeSource(24, ORDER_BGR, VIEW_BOTTOM_UP, 6, 4, 16);
  Rows rows(src.handle(), 8);
  ASSERT_STATUS(rows.status, SUCCESS);
  uint8_t scratch[64] = {};
  _BITMAPHANDLE stranger = *rows.rowBitmap;
  EXPECT_STATUS(rows.Get(-1), ERR_FORMAT);
  EXPECT_STATUS(rows.Get(4), ERR_FORMAT);
  EXPECT_STATUS(dibkit_GetRow(other.handle(), rows.rowBitmap, rows.buffer, 0, 1, 0, nullptr,
                              nullptr, rows.record),
                ERR_FORMAT);
  EXPECT_STATUS(dibkit_GetRow(src.handle(), &stranger, rows.buffer, 0, 1, 0, nullptr, nullptr,
                              rows.record),
                ERR_FORMAT);
  EXPECT_STATUS(dibkit_GetRow(src.handle(), rows.rowBitmap, scratch, 0, 1, 0, nullptr, nullptr,
                              rows.record),
                ERR_FORMAT);
  EXPECT_STATUS(dibkit_GetRow(src.handle(), rows.rowBitmap, rows.buffer, 0, 2, 0, nullptr,
                              nullptr, rows.record),
                ERR_FORMAT);
  EXPECT_STATUS(dibkit_GetRow(src.handle(), nullptr, rows.buffer, 0, 1, 0, nullptr, nullptr,
                              rows.record),
                ERR_FORMAT);
  // A source that changed since the start (new pixel memory) is refused too.
  Bitmap replaced = MakeSource(24, ORDER_BGR, VIEW_BOTTOM_UP, 6, 4, 16);
  std::swap(*src.handle(), *replaced.handle());
  EXPECT_STATUS(rows.Get(0), ERR_FORMAT);
  std::swap(*src.handle(), *replaced.handle());
  EXPECT_STATUS(rows.Get(0), SUCCESS);
}

// What the start hands out is held until the stop: a save that forgets the
// stop shows as a leak. The stop nulls the pointers and can be repeated.
TEST_F(SaveRows, StopReleasesEverything) {
  for (int32_t bpp : {1, 8, 16, 32}) {
    Bitmap src = MakeSource(24, ORDER_BGR, VIEW_BOTTOM_UP, 300, 20, 256);
    const size_t before = Held();
    Rows rows(src.handle(), bpp);
    ASSERT_STATUS(rows.status, SUCCESS);
    // At least the conversion's block and the row buffer.
    EXPECT_GE(Held(), before + 2) << dibkit::ledger::Snapshot().Describe();
    rows.Stop();
    EXPECT_EQ(Held(), before);
    EXPECT_EQ(rows.rowBitmap, nullptr);
    EXPECT_EQ(rows.buffer, nullptr);
    EXPECT_EQ(rows.record, nullptr);
    rows.Stop();
    src = Bitmap();
    EXPECT_TRUE(LedgerBalanced());
  }
}

// The fault plan: the n-th start or row call answers the armed status, and
// a start that fails holds nothing.
TEST_F(SaveRows, FaultPlanReachesStartAndRows) {
  Bitmap src = MakeSource(24, ORDER_BGR, VIEW_BOTTOM_UP, 6, 4, 16);
  {
    ScopedFault fault(FaultKind::kStartRows, 1, -77);
    Rows rows(src.handle(), 8);
    EXPECT_STATUS(rows.status, -77);
    EXPECT_EQ(rows.rowBitmap, nullptr);
    EXPECT_TRUE(dibkit::faults::Fired());
  }
  {
    ScopedFault fault(FaultKind::kGetRow, 2, -78);
    Rows rows(src.handle(), 8);
    ASSERT_STATUS(rows.status, SUCCESS);
    EXPECT_STATUS(rows.Get(0), SUCCESS);
    EXPECT_STATUS(rows.Get(1), -78);
    EXPECT_STATUS(rows.Get(2), SUCCESS);
  }
  src = Bitmap();
  EXPECT_TRUE(LedgerBalanced());
}

// The PNG stream of a block, released.
std::vector<uint8_t> TakeBlock(void* h, uint64_t size) {
  std::vector<uint8_t> out;
  const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(h));
  EXPECT_NE(p, nullptr);
  if (p) out.assign(p, p + size);
  GlobalUnlock(h);
  EXPECT_STATUS(V_GlobalFree(h, __LINE__, "test"), SUCCESS);
  return out;
}

class SaveToMemory : public dt::LedgerTest {};

// Every depth the encoder writes decodes back through the host's PNG reader
// to the same picture: palette images at their own depth, RGB, and RGBA with
// the region as transparency (or a 32-bit source's own alpha, its region
// ignored); resolutions through pHYs. Transparency survives at every depth:
// a palette image's transparent copies of its colours and a 24-bit image's
// alpha come back as a 32-bit picture with alpha and every colour.
TEST_F(SaveToMemory, RoundTripsThroughThePngReader) {
  struct Case {
    const char* name;
    int32_t srcBpp;
    int32_t bpp;
    int n;
    bool region;
    bool alpha;
  } const kCases[] = {
      {"pal1", 1, 1, 2, false, false},       {"pal4_to_4", 4, 4, 16, true, false},
      {"rgb24_to_8", 24, 8, 200, true, false}, {"pal8_to_8", 8, 8, 256, false, false},
      {"rgb24_to_1", 24, 1, 2, false, false},  {"rgb24", 24, 24, 256, true, false},
      {"rgb555_to_24", 16, 24, 256, false, false},
      {"rgb24_to_32_region", 24, 32, 256, true, false},
      {"pal8_to_32_region", 8, 32, 256, true, false},
      {"bgra32_own_alpha", 32, 32, 256, true, true},
      {"bgra32_zero_alpha_region", 32, 32, 256, true, false},
  };
  dt::TempFile file;
  for (const Case& c : kCases) {
    for (int32_t view : {VIEW_BOTTOM_UP, VIEW_TOP_DOWN}) {
      SCOPED_TRACE(std::string(c.name) + " view " + std::to_string(view));
      const int32_t w = 23, h = 9;
      Bitmap src = MakeSource(c.srcBpp, c.srcBpp > 8 ? ORDER_BGR : ORDER_RGB, view, w, h, c.n,
                              c.alpha);
      src.SetResolution(96, 72);
      if (c.region) {
        std::vector<uint8_t> mask(static_cast<size_t>(4 * h), 0);
        for (int32_t r = 0; r < h; ++r)
          for (int32_t x = 0; x < w; ++x)
            if ((x + 2 * r) % 5 != 0) mask[r * 4 + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        ASSERT_STATUS(src.SetRegionFromMask(mask), SUCCESS);
      }
      const size_t before = Held();
      void* hMem = nullptr;
      uint64_t size = 0;
      ASSERT_STATUS(dibkit_SaveToMemory(&hMem, src.handle(), FMT_PNG, c.bpp, 0, &size, nullptr),
                    SUCCESS);
      ASSERT_NE(hMem, nullptr);
      EXPECT_EQ(dibkit_GlobalSize(hMem), size);
      const std::vector<uint8_t> png = TakeBlock(hMem, size);
      EXPECT_EQ(Held(), before);
      {
        std::FILE* f = std::fopen(file.Path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), f), png.size());
        std::fclose(f);
      }
      Bitmap back;
      ASSERT_STATUS(dibkit::ReadPng(file.Path(), &back), SUCCESS);
      EXPECT_EQ(back.BitsPerPixel(), c.region ? 32 : c.bpp);
      EXPECT_EQ(back.XResolution(), 96);
      EXPECT_EQ(back.YResolution(), 72);
      if (c.bpp <= 8 && !c.region) {
        EXPECT_LE(back.ColorsUsed(), 1 << c.bpp);
      }
      dibkit::Rgba want, have;
      ASSERT_STATUS(dibkit::ToRgba(src, &want), SUCCESS);
      ASSERT_STATUS(dibkit::ToRgba(back, &have), SUCCESS);
      ASSERT_EQ(have.pixels.size(), want.pixels.size());
      for (size_t i = 0; i < want.pixels.size(); i += 4) {
        const size_t x = i / 4 % w, y = i / 4 / w;
        // A 32-bit source's own alpha (its region ignored), else opaque
        // inside the region and clear outside it, at every depth.
        const int32_t r = view == VIEW_TOP_DOWN ? static_cast<int32_t>(y) : h - 1 - static_cast<int32_t>(y);
        uint8_t alpha = 255;
        if (c.bpp == 32 && c.alpha) alpha = AlphaAt(static_cast<int32_t>(x), r);
        else if (c.region && !src.InRegion(static_cast<int32_t>(x), r)) alpha = 0;
        ASSERT_EQ(have.pixels[i + 3], alpha) << "x " << x << " y " << y;
        ASSERT_EQ(std::memcmp(&have.pixels[i], &want.pixels[i], 3), 0) << "x " << x << " y " << y;
      }
    }
  }
  EXPECT_TRUE(LedgerBalanced());
}

TEST_F(SaveToMemory, RefusalsHoldNothing) {
  Bitmap src = MakeSource(24, ORDER_BGR, VIEW_BOTTOM_UP, 4, 4, 16);
  Bitmap empty;
  ASSERT_STATUS(dibkit::CreateBitmap(0, 3, 24, &empty), SUCCESS);
  _BITMAPHANDLE noPixels{};
  ASSERT_STATUS(V_InitBitmap(&noPixels, sizeof noPixels, 5, 3, 24), SUCCESS);
  struct Case {
    const char* name;
    _BITMAPHANDLE* bitmap;
    int32_t format;
    int32_t bpp;
    int32_t want;
  } const kCases[] = {
      {"bmp_format", src.handle(), FMT_BMP, 24, ERR_UNSUPPORTED},
      {"depth_16", src.handle(), FMT_PNG, 16, ERR_BPP},
      {"depth_2", src.handle(), FMT_PNG, 2, ERR_BPP},
      {"no_columns", empty.handle(), FMT_PNG, 24, ERR_UNSUPPORTED},
      {"no_pixels", &noPixels, FMT_PNG, 24, FAILURE},
      {"null_bitmap", nullptr, FMT_PNG, 24, ERR_FORMAT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    void* hMem = &hMem;
    uint64_t size = 99;
    EXPECT_STATUS(dibkit_SaveToMemory(&hMem, c.bitmap, c.format, c.bpp, 0, &size, nullptr), c.want);
    EXPECT_EQ(hMem, nullptr);
    EXPECT_EQ(size, 0u);
  }
  {
    ScopedFault fault(FaultKind::kSaveToMemory, 1, -79);
    void* hMem = nullptr;
    uint64_t size = 0;
    EXPECT_STATUS(dibkit_SaveToMemory(&hMem, src.handle(), FMT_PNG, 24, 0, &size, nullptr), -79);
    EXPECT_EQ(hMem, nullptr);
  }
  // The encoder's own conversion is not the caller's: no start or row call
  // is counted for the fault plan.
  dibkit::ledger::Reset();
  void* hMem = nullptr;
  uint64_t size = 0;
  ASSERT_STATUS(dibkit_SaveToMemory(&hMem, src.handle(), FMT_PNG, 8, 0, &size, nullptr), SUCCESS);
  EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kStartRows), 0u);
  EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kGetRow), 0u);
  EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kGlobalLock), 0u);
  (void)TakeBlock(hMem, size);
  V_FreeBitmap(&noPixels);
  src = Bitmap();
  empty = Bitmap();
  EXPECT_TRUE(LedgerBalanced());
}

class CreateBitmap : public dt::LedgerTest {};

// A bitmap built in code: geometry, fixed palette, zero pixels; refusals
// leave nothing.
TEST_F(CreateBitmap, SetsUpWhatItSays) {
  for (int32_t bpp : {1, 2, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(bpp);
    Bitmap b;
    ASSERT_STATUS(dibkit::CreateBitmap(13, 7, bpp, &b, bpp == 16 ? ORDER_RGB565 : ORDER_BGR,
                                       VIEW_TOP_DOWN),
                  SUCCESS);
    EXPECT_EQ(b.Width(), 13);
    EXPECT_EQ(b.Height(), 7);
    EXPECT_EQ(b.BitsPerPixel(), bpp);
    EXPECT_EQ(b.BytesPerLine(), (13 * bpp + 31) / 32 * 4);
    EXPECT_EQ(b.ViewPerspective(), VIEW_TOP_DOWN);
    EXPECT_EQ(b.Order(), bpp == 16 ? ORDER_RGB565 : ORDER_BGR);
    EXPECT_EQ(b.XResolution(), 0);
    EXPECT_FALSE(b.HasRegion());
    EXPECT_EQ(b.ColorsUsed(), bpp <= 8 ? 1 << bpp : 0);
    if (bpp <= 8) {
      tagRGBQUAD fixed[256] = {};
      ASSERT_STATUS(V_GetFixedPalette(fixed, bpp), SUCCESS);
      EXPECT_EQ(std::memcmp(b.Palette(), fixed, (size_t{1} << bpp) * 4), 0);
    }
    for (int32_t r = 0; r < 7; ++r)
      for (int32_t i = 0; i < b.BytesPerLine(); ++i) ASSERT_EQ(b.Row(r)[i], 0);
    EXPECT_EQ(b.MutableRow(7), nullptr);
    EXPECT_EQ(b.MutableRow(-1), nullptr);
    b.SetResolution(120, 60);
    EXPECT_EQ(b.XResolution(), 120);
    EXPECT_EQ(b.YResolution(), 60);
    const tagRGBQUAD two[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
    EXPECT_STATUS(b.SetPalette(two, 2), SUCCESS);
    EXPECT_EQ(b.ColorsUsed(), 2);
    EXPECT_EQ(b.Palette()[1].rgbRed, 6);
    EXPECT_EQ(b.Palette()[2].rgbRed, 0);
    tagRGBQUAD full[256] = {};
    full[255].rgbRed = 9;
    EXPECT_STATUS(b.SetPalette(full, 999), SUCCESS);  // clamped: 256 entries are read
    EXPECT_EQ(b.ColorsUsed(), 256);
    EXPECT_EQ(b.Palette()[255].rgbRed, 9);
  }
  struct Refusal {
    const char* name;
    int32_t w, h, bpp;
    uint64_t maxPixels;
    int32_t want;
  } const kRefusals[] = {
      {"negative_width", -1, 4, 8, dibkit::kDefaultMaxPixels, ERR_FORMAT},
      {"negative_height", 4, -1, 8, dibkit::kDefaultMaxPixels, ERR_FORMAT},
      {"depth_3", 4, 4, 3, dibkit::kDefaultMaxPixels, ERR_BPP},
      {"depth_48", 4, 4, 48, dibkit::kDefaultMaxPixels, ERR_BPP},
      {"over_the_limit", 100, 100, 8, 9999, ERR_MEMORY},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    Bitmap b = MakeSource(8, ORDER_RGB, VIEW_BOTTOM_UP, 2, 2, 4);
    EXPECT_STATUS(dibkit::CreateBitmap(r.w, r.h, r.bpp, &b, ORDER_BGR, VIEW_BOTTOM_UP, r.maxPixels),
                  r.want);
    EXPECT_FALSE(b.HasPixels());
    EXPECT_TRUE(LedgerBalanced());
  }
  {
    ScopedFault fault(FaultKind::kAllocateBitmap, 1);
    Bitmap b;
    EXPECT_STATUS(dibkit::CreateBitmap(4, 4, 8, &b), -1000);
    EXPECT_FALSE(b.HasPixels());
  }
  EXPECT_TRUE(LedgerBalanced());
}

// A region set from a mask comes back as the same mask, in either view
// perspective; an empty mask removes it; a mask of another size is refused.
TEST_F(CreateBitmap, RegionFromMaskRoundTrips) {
  for (int32_t view : {VIEW_BOTTOM_UP, VIEW_TOP_DOWN}) {
    for (int32_t w : {1, 13, 32, 33}) {
      SCOPED_TRACE(std::to_string(w) + " view " + std::to_string(view));
      const int32_t h = 5;
      Bitmap b;
      ASSERT_STATUS(dibkit::CreateBitmap(w, h, 24, &b, ORDER_BGR, view), SUCCESS);
      const size_t stride = static_cast<size_t>((w + 31) / 32 * 4);
      std::vector<uint8_t> mask(stride * h, 0);
      for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < w; ++x)
          if ((x * 3 + r) % 4 != 1) mask[r * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      ASSERT_STATUS(b.SetRegionFromMask(mask), SUCCESS);
      EXPECT_TRUE(b.HasRegion());
      EXPECT_EQ(b.RegionMask(), mask);
      EXPECT_EQ(b.InRegion(1 % w, 0), (3 * (1 % w)) % 4 != 1);
      std::vector<uint8_t> wrong(mask.size() + 1, 0);
      EXPECT_STATUS(b.SetRegionFromMask(wrong), ERR_FORMAT);
      EXPECT_EQ(b.RegionMask(), mask);  // unchanged
      ASSERT_STATUS(b.SetRegionFromMask({}), SUCCESS);
      EXPECT_FALSE(b.HasRegion());
      EXPECT_TRUE(b.RegionMask().empty());
      ASSERT_STATUS(b.SetRegionFromMask({}), SUCCESS);
      {
        ScopedFault fault(FaultKind::kSetRgnFromMask, 1, -80);
        EXPECT_STATUS(b.SetRegionFromMask(mask), -80);
        EXPECT_FALSE(b.HasRegion());
      }
    }
  }
  EXPECT_TRUE(LedgerBalanced());
}

}  // namespace
