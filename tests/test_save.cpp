// The filter's save of new files, driven through fltSaveBMP with a row
// conversion of the test's own, so that every byte the filter writes can be
// predicted: the request checks and record changes, the headers of every
// layout, the RLE codes, the row order, the AND mask, the size corrections,
// ending the file, and the release of everything on every road out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Support.h"
#include "Sweep.h"

namespace {

using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::Bytes;

// The conversion the save asks for its rows: hands out a row bitmap of the
// geometry given, a row buffer and a palette record, and delivers row i as
// rows[i]. It records what the filter asked and what was still held when the
// conversion was stopped.
struct FakeRows {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bpp = 8;
  int32_t order = ORDER_RGB;
  int32_t stride = 0;
  int32_t xDpi = 0;
  int32_t yDpi = 0;
  std::vector<Bytes> rows;
  uint8_t palette[8 + 1024] = {};
  int32_t startStatus = SUCCESS;
  int32_t failAtRow = -1;
  int32_t rowStatus = -1000;

  int starts = 0;
  int stops = 0;
  std::vector<int32_t> fetched;
  uint32_t flagsSeen = 0;
  size_t filesAtStop = 0;
  size_t allocationsAtStop = 0;

  _BITMAPHANDLE rowBitmap{};
  Bytes buffer;
};

int32_t FakeStart(_BITMAPHANDLE*, _BITMAPHANDLE** rowBitmap, int32_t, uint32_t* flags,
                  uint8_t** rowBuffer, int32_t lines, void* data1, void*, uint8_t** palette) {
  auto* f = static_cast<FakeRows*>(data1);
  ++f->starts;
  EXPECT_EQ(lines, 1);
  f->flagsSeen = *flags;
  if (f->startStatus < 1) return f->startStatus;
  f->rowBitmap = _BITMAPHANDLE{};
  f->rowBitmap.Width = f->width;
  f->rowBitmap.Height = f->height;
  f->rowBitmap.BitsPerPixel = f->bpp;
  f->rowBitmap.BytesPerLine = f->stride;
  f->rowBitmap.Order = f->order;
  f->rowBitmap.XResolution = f->xDpi;
  f->rowBitmap.YResolution = f->yDpi;
  f->buffer.assign(static_cast<size_t>(f->stride) + 64, 0xCD);
  *rowBitmap = &f->rowBitmap;
  *rowBuffer = f->buffer.data();
  *palette = f->palette;
  return f->startStatus;
}

int32_t FakeGetRow(_BITMAPHANDLE*, _BITMAPHANDLE* rowBitmap, uint8_t* buffer, int32_t row,
                   int32_t lines, uint32_t, void* data1, void*, uint8_t* palette) {
  auto* f = static_cast<FakeRows*>(data1);
  EXPECT_EQ(rowBitmap, &f->rowBitmap);
  EXPECT_EQ(palette, f->palette);
  EXPECT_EQ(lines, 1);
  f->fetched.push_back(row);
  if (row == f->failAtRow) return f->rowStatus;
  const Bytes& bytes = f->rows.at(static_cast<size_t>(row));
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return SUCCESS;
}

// The stop callback is not given the callback data: it reaches the fake of
// the save that runs now.
FakeRows* g_active = nullptr;

int32_t FakeStop(_BITMAPHANDLE*, _BITMAPHANDLE** rowBitmap, uint32_t*, uint8_t** rowBuffer,
                 uint8_t** palette) {
  FakeRows* f = g_active;
  if (f != nullptr) {
    ++f->stops;
    const dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
    f->filesAtStop = s.files.size();
    f->allocationsAtStop = s.allocations.size();
  }
  *rowBitmap = nullptr;
  *rowBuffer = nullptr;
  *palette = nullptr;
  return SUCCESS;
}

// One save: a source bitmap record (set up by the kernel, no pixels), the
// fake conversion and the save record.
struct Save {
  _BITMAPHANDLE source{};
  FakeRows rows;
  _FILEOPTIONS options{};
  _SAVEDISPATCH d{};
  std::u16string name;

  Save(const std::string& path, int32_t format, int32_t bpp, int32_t width, int32_t height,
       int32_t stride) {
    source.Width = width;
    source.Height = height;
    source.BitsPerPixel = bpp;
    source.ViewPerspective = VIEW_BOTTOM_UP;
    source.Order = bpp > 8 ? ORDER_BGR : ORDER_RGB;
    rows.width = width;
    rows.height = height;
    rows.bpp = bpp;
    rows.order = source.Order;
    rows.stride = stride;
    for (int32_t r = 0; r < height; ++r) {
      Bytes row(static_cast<size_t>(stride));
      for (int32_t i = 0; i < stride; ++i) row[static_cast<size_t>(i)] = static_cast<uint8_t>(r * 16 + i);
      rows.rows.push_back(row);
    }
    for (int i = 0; i < 256; ++i) {
      rows.palette[8 + 4 * i] = static_cast<uint8_t>(i);
      rows.palette[8 + 4 * i + 1] = static_cast<uint8_t>(255 - i);
      rows.palette[8 + 4 * i + 2] = static_cast<uint8_t>(i ^ 0x5A);
      rows.palette[8 + 4 * i + 3] = 0;
    }
    options.uStructSize = sizeof options;
    name = dibkit::ToUtf16(path);
    d.uStructSize = sizeof d;
    d.pszFileName = name.c_str();
    d.pBitmap = &source;
    d.nBitsPerPixel = bpp;
    d.nFormat = format;
    d.pCallbackData1 = &rows;
    d.pSaveOptions = &options;
    d.pfnStartRows = FakeStart;
    d.pfnGetRow = FakeGetRow;
    d.pfnStopRows = FakeStop;
  }
  int32_t Run() {
    rows.fetched.clear();
    g_active = &rows;
    const int32_t status = fltSaveBMP(&d);
    g_active = nullptr;
    return status;
  }
  // Sets the rows from their bytes (all the same length, the stride).
  void SetRows(const std::vector<Bytes>& r) {
    rows.rows = r;
    source.Height = rows.height = static_cast<int32_t>(r.size());
  }
};

class SaveTest : public dt::LedgerTest {
 protected:
  std::string Fresh(const std::string& name) { return dir_.Path() + "." + name; }
  dt::TempFile dir_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

uint32_t At32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// ---------------------------------------------------------------------------
// The request check and the record changes

TEST_F(SaveTest, RequestChecksInTheirOrderAndTheRecordChanges) {
  struct Case {
    const char* name;
    int32_t format;
    int32_t bpp;
    int32_t width;
    int32_t height;
    int32_t order;
    int32_t status;
    int32_t formatAfter;
    uint32_t flagsAfter;
  };
  const Case kCases[] = {
      {"bmp_1", FMT_BMP, 1, 8, 2, ORDER_RGB, SUCCESS, FMT_BMP, 0},
      {"bmp_16_555", FMT_BMP, 16, 4, 2, ORDER_BGR, SUCCESS, FMT_BMP, SAVE_BGR},
      {"bmp_16_565", FMT_BMP, 16, 4, 2, ORDER_RGB565, SUCCESS, FMT_BMP, SAVE_565},
      {"bmp_32", FMT_BMP, 32, 4, 2, ORDER_BGR, SUCCESS, FMT_BMP, SAVE_BGR},
      {"bmp_2_bits", FMT_BMP, 2, 4, 2, ORDER_RGB, ERR_BPP, FMT_BMP, 0},
      {"rle_8", FMT_BMP_RLE, 8, 4, 2, ORDER_RGB, SUCCESS, FMT_BMP_RLE, 0},
      {"rle_4", FMT_BMP_RLE, 4, 4, 2, ORDER_RGB, SUCCESS, FMT_BMP_RLE, 0},
      {"rle_1_is_bmp", FMT_BMP_RLE, 1, 8, 2, ORDER_RGB, SUCCESS, FMT_BMP, 0},
      {"rle_24_is_bmp", FMT_BMP_RLE, 24, 4, 2, ORDER_BGR, SUCCESS, FMT_BMP, SAVE_BGR},
      {"rle_16_refused", FMT_BMP_RLE, 16, 4, 2, ORDER_BGR, ERR_BPP, FMT_BMP_RLE, 0},
      {"rle_32_refused", FMT_BMP_RLE, 32, 4, 2, ORDER_BGR, ERR_BPP, FMT_BMP_RLE, 0},
      {"os2_1_16_refused", FMT_OS2_1, 16, 4, 2, ORDER_BGR, ERR_BPP, FMT_OS2_1, 0},
      {"os2_2_32_refused", FMT_OS2_2, 32, 4, 2, ORDER_BGR, ERR_BPP, FMT_OS2_2, 0},
      {"unknown_id_is_os2_2", 1234, 8, 4, 2, ORDER_RGB, SUCCESS, 1234, 0},
      {"unknown_id_16_refused", 1234, 16, 4, 2, ORDER_BGR, ERR_BPP, 1234, 0},
      {"ico_255", FMT_ICO, 8, 255, 255, ORDER_RGB, SUCCESS, FMT_ICO, 0},
      {"ico_256_wide", FMT_ICO, 8, 256, 1, ORDER_RGB, ERR_SIZE, FMT_ICO, 0},
      {"cur_256_high", FMT_CUR, 8, 1, 256, ORDER_RGB, ERR_SIZE, FMT_CUR, 0},
      {"ico_32_refused", FMT_ICO, 32, 16, 16, ORDER_BGR, ERR_BPP, FMT_ICO, 0},
      {"ico_bpp_before_size", FMT_ICO, 32, 300, 300, ORDER_BGR, ERR_BPP, FMT_ICO, 0},
      {"ico_png_257", FMT_ICO_PNG, 32, 257, 1, ORDER_BGR, ERR_SIZE, FMT_ICO_PNG, 0},
      {"ico_png_16_refused", FMT_ICO_PNG, 16, 1, 1, ORDER_BGR, ERR_BPP, FMT_ICO_PNG, 0},
      {"raw", FMT_RAW, 8, 4, 2, ORDER_RGB, ERR_UNSUPPORTED, FMT_RAW, 0},
      {"raw_rle4_any_depth", FMT_RAW_RLE4, 3, 4, 2, ORDER_RGB, ERR_UNSUPPORTED, FMT_RAW_RLE4, 0},
      {"raw_rle8", FMT_RAW_RLE8, 8, 4, 2, ORDER_RGB, ERR_UNSUPPORTED, FMT_RAW_RLE8, 0},
      {"raw_bitfields", FMT_RAW_BITFIELDS, 16, 4, 2, ORDER_RGB565, ERR_UNSUPPORTED,
       FMT_RAW_BITFIELDS, 0},
      {"negative_width", FMT_BMP, 8, -4, 2, ORDER_RGB, ERR_SIZE, FMT_BMP, 0},
      {"negative_height", FMT_BMP, 8, 4, -2, ORDER_RGB, ERR_SIZE, FMT_BMP, 0},
      {"row_beyond_32_bits", FMT_BMP, 32, 0x40000000, 1, ORDER_BGR, ERR_SIZE, FMT_BMP, 0},
      {"image_beyond_32_bits", FMT_BMP, 24, 40000, 40000, ORDER_BGR, ERR_SIZE, FMT_BMP, 0},
      {"os2_1_65535", FMT_OS2_1, 1, 65535, 1, ORDER_RGB, SUCCESS, FMT_OS2_1, 0},
      {"os2_1_65536", FMT_OS2_1, 1, 65536, 1, ORDER_RGB, ERR_SIZE, FMT_OS2_1, 0},
      {"os2_1_bpp_before_size", FMT_OS2_1, 16, 65536, 1, ORDER_RGB, ERR_BPP, FMT_OS2_1, 0},
      {"bmp_height_0", FMT_BMP, 8, 4, 0, ORDER_RGB, SUCCESS, FMT_BMP, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fresh(c.name);
    const bool small = c.status == SUCCESS;
    const int32_t stride = small ? ((c.bpp * c.width + 31) / 32) * 4 : 4;
    Save s(path, c.format, c.bpp, c.width, small ? c.height : 0, stride);
    s.source.Width = c.width;
    s.source.Height = c.height;
    s.source.Order = c.order;
    s.rows.order = c.order == ORDER_RGB565 ? ORDER_RGB565 : s.rows.order;
    EXPECT_STATUS(s.Run(), c.status);
    EXPECT_EQ(s.d.nFormat, c.formatAfter);
    EXPECT_EQ(s.d.uFlags, c.flagsAfter);
    // A refused request takes nothing and creates no file.
    EXPECT_EQ(Exists(path), small);
    EXPECT_EQ(s.rows.starts, small ? 1 : 0);
    EXPECT_EQ(s.rows.stops, s.rows.starts);
    if (small) {
      EXPECT_EQ(s.rows.flagsSeen, c.flagsAfter);
    }
  }
}

// ---------------------------------------------------------------------------
// Headers

// The headers of each layout, byte for byte.
TEST_F(SaveTest, HeadersOfEveryLayout) {
  struct Case {
    const char* name;
    int32_t format;
    int32_t bpp;
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t order;
    int32_t dpi;
    Bytes want;  // every byte in front of the rows
  };
  auto palette4 = [](dt::ByteBuilder& b, int n) {
    for (int i = 0; i < n; ++i) b.U8(i).U8(255 - i).U8(i ^ 0x5A).U8(0);
  };
  std::vector<Case> cases;
  {
    dt::ByteBuilder b;
    b.Ascii("BM").U32(6078).U32(0).U32(1078);
    b.U32(40).I32(100).I32(50).U16(1).U16(8).U32(0).U32(5000).U32(2835).U32(2835).U32(0).U32(0);
    palette4(b, 256);
    cases.push_back({"bmp_8_100x50", FMT_BMP, 8, 100, 50, 100, ORDER_RGB, 72, b.Build()});
  }
  {
    dt::ByteBuilder b;
    b.Ascii("BM").U32(54 + 12 * 3).U32(0).U32(54);
    b.U32(40).I32(3).I32(3).U16(1).U16(24).U32(0).U32(36).U32(3780).U32(3780).U32(0).U32(0);
    cases.push_back({"bmp_24", FMT_BMP, 24, 3, 3, 12, ORDER_BGR, 96, b.Build()});
  }
  {
    dt::ByteBuilder b;
    b.Ascii("BM").U32(66 + 8 * 2).U32(0).U32(66);
    b.U32(40).I32(4).I32(2).U16(1).U16(16).U32(3).U32(16).U32(11811).U32(11811).U32(0).U32(0);
    b.U32(0xF800).U32(0x07E0).U32(0x001F);
    cases.push_back({"bmp_565", FMT_BMP, 16, 4, 2, 8, ORDER_RGB565, 300, b.Build()});
  }
  {
    dt::ByteBuilder b;
    b.Ascii("BM").U32(74 + 4 * 2).U32(0).U32(74);
    b.U32(12).U16(5).U16(2).U16(1).U16(4);
    for (int i = 0; i < 16; ++i) b.U8(i).U8(255 - i).U8(i ^ 0x5A);
    cases.push_back({"os2_1_4", FMT_OS2_1, 4, 5, 2, 4, ORDER_RGB, 72, b.Build()});
  }
  {
    dt::ByteBuilder b;
    b.Ascii("BM").U32(1102 + 4 * 2).U32(0).U32(1102);
    b.U32(64).I32(3).I32(2).U16(1).U16(8).U32(0).U32(8).U32(2835).U32(2835).Fill(32);
    palette4(b, 256);
    cases.push_back({"os2_2_8", FMT_OS2_2, 8, 3, 2, 4, ORDER_RGB, 72, b.Build()});
  }
  {
    dt::ByteBuilder b;
    b.U16(0).U16(1).U16(1);
    b.U8(32).U8(32).U8(16).U8(0).U16(0).U16(0).U32(744).U32(22);
    b.U32(40).I32(32).I32(64).U16(1).U16(4).U32(0).U32(640).U32(0).U32(0).U32(0).U32(0);
    palette4(b, 16);
    cases.push_back({"ico_4_32x32", FMT_ICO, 4, 32, 32, 16, ORDER_RGB, 72, b.Build()});
  }
  {
    dt::ByteBuilder b;
    b.U16(0).U16(2).U16(1);
    b.U8(3).U8(2).U8(0).U8(0).U16(0).U16(0).U32(40 + (4 + 12) * 2).U32(22);
    b.U32(40).I32(3).I32(4).U16(1).U16(24).U32(0).U32(32).U32(0).U32(0).U32(0).U32(0);
    cases.push_back({"cur_24", FMT_CUR, 24, 3, 2, 12, ORDER_BGR, 96, b.Build()});
  }
  {
    dt::ByteBuilder b;
    b.U16(0).U16(1).U16(1);
    b.U8(8).U8(1).U8(2).U8(0).U16(0).U16(0).U32(40 + 8 + 8).U32(22);
    b.U32(40).I32(8).I32(2).U16(1).U16(1).U32(0).U32(8).U32(0).U32(0).U32(0).U32(0);
    palette4(b, 2);
    cases.push_back({"ico_1", FMT_ICO, 1, 8, 1, 4, ORDER_RGB, 0, b.Build()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fresh(c.name);
    Save s(path, c.format, c.bpp, c.width, c.height, c.stride);
    s.source.Order = c.order;
    s.rows.order = c.order;
    s.rows.xDpi = s.rows.yDpi = c.dpi;
    ASSERT_STATUS(s.Run(), SUCCESS);
    const Bytes file = dt::ReadFile(path);
    ASSERT_GE(file.size(), c.want.size());
    EXPECT_EQ(Slice(file, 0, c.want.size()), c.want);
    // Behind the headers: the rows, then for icons and cursors the mask.
    const bool icon = c.format == FMT_ICO || c.format == FMT_CUR;
    const size_t maskRow = static_cast<size_t>((c.width + 31) / 32 * 4);
    EXPECT_EQ(file.size(), c.want.size() + static_cast<size_t>(c.height) *
                                               (static_cast<size_t>(c.stride) + (icon ? maskRow : 0)));
  }
}

// Rows go out in file order: bottom row first. A bottom-up source is fetched
// from index 0 up, any other from the last index down; each row is written
// as delivered, BytesPerLine long.
TEST_F(SaveTest, RowOrderFollowsTheViewPerspective) {
  for (int32_t view : {int32_t{VIEW_BOTTOM_UP}, int32_t{VIEW_TOP_DOWN}, int32_t{0}}) {
    SCOPED_TRACE(view);
    const std::string path = Fresh("order" + std::to_string(view));
    Save s(path, FMT_BMP, 8, 4, 3, 4);
    s.source.ViewPerspective = view;
    ASSERT_STATUS(s.Run(), SUCCESS);
    const std::vector<int32_t> want =
        view == VIEW_BOTTOM_UP ? std::vector<int32_t>{0, 1, 2} : std::vector<int32_t>{2, 1, 0};
    EXPECT_EQ(s.rows.fetched, want);
    const Bytes file = dt::ReadFile(path);
    ASSERT_EQ(file.size(), 1078u + 12u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Slice(file, 1078 + 4 * i, 4), s.rows.rows[static_cast<size_t>(want[i])]);
    }
  }
}

// An icon's AND mask is the complement of the host's mask rows, written in
// the rows' order behind them.
TEST_F(SaveTest, IconMaskRowsAreTheInvertedRegionMask) {
  const std::string path = Fresh("mask.ico");
  Save s(path, FMT_ICO, 8, 24, 2, 24);
  ASSERT_EQ(V_InitBitmap(&s.source, sizeof s.source, 24, 2, 8), SUCCESS);
  s.source.ViewPerspective = VIEW_BOTTOM_UP;
  // The region: mask row 0 inside at 00 FF 0F, row 1 everywhere inside.
  _BITMAPHANDLE andMask{};
  ASSERT_EQ(V_InitBitmap(&andMask, sizeof andMask, 24, 2, 1), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(&andMask, 1), SUCCESS);
  const uint8_t andRows[2][4] = {{0xFF, 0x00, 0xF0, 0x00}, {0x00, 0x00, 0x00, 0x00}};
  for (int r = 0; r < 2; ++r) V_PutBitmapRow(&andMask, andRows[r], r, 4);
  ASSERT_EQ(V_SetBitmapRgnFromMask(&s.source, nullptr, &andMask, 6), SUCCESS);
  V_FreeBitmap(&andMask);
  ASSERT_STATUS(s.Run(), SUCCESS);
  V_FreeBitmap(&s.source);
  const Bytes file = dt::ReadFile(path);
  const size_t rowsAt = 22 + 40 + 1024;
  ASSERT_EQ(file.size(), rowsAt + 2 * 24 + 2 * 4);
  // The padding bits of the host's mask are set, so they come out as 0.
  EXPECT_EQ(Slice(file, rowsAt + 48, 4), (Bytes{0xFF, 0x00, 0xF0, 0x00}));
  EXPECT_EQ(Slice(file, rowsAt + 52, 4), (Bytes{0x00, 0x00, 0x00, 0x00}));
}

// ---------------------------------------------------------------------------
// RLE codes

struct RleCase {
  const char* name;
  Bytes row;
  Bytes codes;  // the row's codes without its end-of-line code
};

Bytes Repeat(size_t n, uint8_t v) { return Bytes(n, v); }
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Saves one row of `bpp` bits whose bytes are `row` and returns the codes
// behind the headers; checks the two corrected size fields.
Bytes EncodeOneRow(const std::string& path, int32_t bpp, const Bytes& row) {
  const int32_t width = bpp == 8 ? static_cast<int32_t>(row.size()) : 2 * static_cast<int32_t>(row.size());
  const int32_t stride = static_cast<int32_t>((row.size() + 3) / 4 * 4);
  Save s(path, FMT_BMP_RLE, bpp, width, 1, stride);
  Bytes padded = row;
  padded.resize(static_cast<size_t>(stride), 0xEE);  // padding is never encoded
  s.SetRows({padded});
  EXPECT_STATUS(s.Run(), SUCCESS);
  const Bytes file = dt::ReadFile(path);
  const size_t headers = bpp == 8 ? 1078 : 118;
  if (file.size() < headers + 4) return {};
  EXPECT_EQ(At32(file, 2), file.size());
  EXPECT_EQ(At32(file, 34), file.size() - headers);
  EXPECT_EQ(At32(file, 30), bpp == 8 ? 1u : 2u);
  EXPECT_EQ(Slice(file, file.size() - 4, 4), (Bytes{0, 0, 0, 1}));
  return Slice(file, headers, file.size() - headers - 2);
}

TEST_F(SaveTest, Rle8Codes) {
  const RleCase kCases[] = {
      {"empty", {}, {}},
      {"four_equal", {0x41, 0x41, 0x41, 0x41}, {0x04, 0x41}},
      {"three_equal_then_other", {0x41, 0x41, 0x41, 0x42}, {0x00, 0x04, 0x41, 0x41, 0x41, 0x42}},
      {"three_literals_padded", {0x41, 0x41, 0x41}, {0x00, 0x03, 0x41, 0x41, 0x41, 0x00}},
      {"two_literals", {0x41, 0x42}, {0x01, 0x41, 0x01, 0x42}},
      {"literals_then_repeat", {0x41, 0x42, 0x43, 0x44, 0x44, 0x44, 0x44},
       {0x00, 0x03, 0x41, 0x42, 0x43, 0x00, 0x04, 0x44}},
      {"three_equal_stay_literal", {0x41, 0x42, 0x43, 0x44, 0x44, 0x44},
       {0x00, 0x06, 0x41, 0x42, 0x43, 0x44, 0x44, 0x44}},
      {"single_around_repeat", {0x41, 0x42, 0x42, 0x42, 0x42, 0x42, 0x43},
       {0x01, 0x41, 0x05, 0x42, 0x01, 0x43}},
      {"300_equal", Repeat(300, 0x7A), {0xFF, 0x7A, 0x2D, 0x7A}},
      {"255_different", Counting(255), Cat({{0x00, 0xFE}, Counting(254), {0x01, 0xFE}})},
      {"257_different", Counting(257),
       Cat({{0x00, 0xFE}, Counting(254), {0x00, 0x03, 0xFE, 0xFF, 0x00, 0x00}})},
  };
  for (const RleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeOneRow(Fresh(std::string("rle8_") + c.name), 8, c.row),
              Cat({c.codes, {0x00, 0x00}}));
  }
}

TEST_F(SaveTest, Rle4Codes) {
  const RleCase kCases[] = {
      {"pair_repeat", {0x12, 0x12}, {0x04, 0x12}},
      {"two_literals", {0x12, 0x34}, {0x00, 0x04, 0x12, 0x34}},
      {"single", {0x12}, {0x02, 0x12}},
      {"three_literals_padded", {0x12, 0x34, 0x56}, {0x00, 0x06, 0x12, 0x34, 0x56, 0x00}},
      {"repeat_between", {0x12, 0x34, 0x34, 0x56}, {0x02, 0x12, 0x04, 0x34, 0x02, 0x56}},
      {"200_equal", Repeat(200, 0x11), {0xFE, 0x11, 0x92, 0x11}},
      {"128_different", Counting(128),
       Cat({{0x00, 0xFE}, Counting(127), {0x00}, {0x02, 0x7F}})},
  };
  for (const RleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeOneRow(Fresh(std::string("rle4_") + c.name), 4, c.row),
              Cat({c.codes, {0x00, 0x00}}));
  }
}

// A repeat's length is found 16 or 64 bytes at a time: repeats of lengths
// around those steps, behind lead-ins that put them at every distance from
// the steps and with or without a byte behind them (the row's end ends the
// scan), each come out as the longest runs the code set allows.
TEST_F(SaveTest, RepeatsAcrossTheScanStepsComeOutWhole) {
  const size_t kLeads[] = {0, 1, 2, 3, 5, 15, 16, 17, 63, 64, 65};
  std::vector<size_t> lengths;
  for (size_t n : {1, 14, 30, 62, 126, 190, 253})
    for (size_t d = 0; d <= 6; ++d) lengths.push_back(n + d);
  lengths.push_back(300);
  const uint8_t kValue = 0xAA, kBehind = 0x55;
  for (const int32_t bpp : {8, 4}) {
    // RLE8: four equal bytes make a repeat, literals of three or more an
    // absolute block, runs of up to 255 pixels. RLE4 works on whole bytes:
    // two make a repeat, two or more literal bytes a block, runs up to 127
    // bytes (254 pixels).
    const size_t repeatFrom = bpp == 8 ? 4 : 2, blockFrom = bpp == 8 ? 3 : 2;
    const size_t runMost = bpp == 8 ? 255 : 127, perByte = bpp == 8 ? 1 : 2;
    for (const size_t lead : kLeads) {
      for (const size_t n : lengths) {
        if (n < repeatFrom) continue;
        for (const bool behind : {true, false}) {
          SCOPED_TRACE(::testing::Message() << bpp << " bits, lead " << lead << ", repeat " << n
                                            << (behind ? ", a byte behind" : ", to the end"));
          Bytes row;
          for (size_t i = 0; i < lead; ++i) row.push_back(static_cast<uint8_t>(0x10 + i));
          row.insert(row.end(), n, kValue);
          if (behind) row.push_back(kBehind);
          Bytes want;
          if (lead >= blockFrom) {
            want = Cat({{0x00, static_cast<uint8_t>(lead * perByte)}, Slice(row, 0, lead)});
            if (lead & 1) want.push_back(0x00);
          } else {
            for (size_t i = 0; i < lead; ++i) want.insert(want.end(), {static_cast<uint8_t>(perByte), row[i]});
          }
          for (size_t left = n; left > 0;) {
            const size_t take = left < runMost ? left : runMost;
            want.insert(want.end(), {static_cast<uint8_t>(take * perByte), kValue});
            left -= take;
          }
          if (behind) want.insert(want.end(), {static_cast<uint8_t>(perByte), kBehind});
          want.insert(want.end(), {0x00, 0x00});
          ASSERT_EQ(EncodeOneRow(Fresh("steps.bmp"), bpp, row), want);
        }
      }
    }
  }
}

// A row of a photograph makes hundreds of codes. Stretches of every kind in
// turn (single bytes, literal blocks with and without a pad, repeats of every
// length up to past one code's most), each kind's codes known, over rows long
// enough for many hundred write calls; then every one of those calls failed
// in turn: the save reports a write failure, and no write follows the one
// that failed.
TEST_F(SaveTest, LongRleRowsComeOutWholeAndStopAtAFailedWrite) {
  for (const int32_t bpp : {8, 4}) {
    const size_t repeatFrom = bpp == 8 ? 4 : 2, blockFrom = bpp == 8 ? 3 : 2;
    const size_t runMost = bpp == 8 ? 255 : 127, perByte = bpp == 8 ? 1 : 2;
    Bytes row, want;
    uint8_t next = 1;  // every stretch's bytes differ from their neighbours'
    const auto fresh = [&] {
      next = static_cast<uint8_t>(next % 250 + 1);
      return next;
    };
    for (size_t i = 0; row.size() < 10000; ++i) {
      const size_t literal = i % 7;  // 0 to 6 bytes in front of each repeat
      const size_t start = row.size();
      for (size_t k = 0; k < literal; ++k) row.push_back(fresh());
      if (literal >= blockFrom) {
        want.insert(want.end(), {0x00, static_cast<uint8_t>(literal * perByte)});
        want.insert(want.end(), row.begin() + static_cast<ptrdiff_t>(start), row.end());
        if (literal & 1) want.push_back(0x00);
      } else {
        for (size_t k = start; k < row.size(); ++k) want.insert(want.end(), {static_cast<uint8_t>(perByte), row[k]});
      }
      const size_t repeat = i % 11 == 10 ? runMost + 1 + i % 5 : repeatFrom + i % 13;
      const uint8_t value = fresh();
      row.insert(row.end(), repeat, value);
      for (size_t left = repeat; left > 0;) {
        const size_t take = left < runMost ? left : runMost;
        want.insert(want.end(), {static_cast<uint8_t>(take * perByte), value});
        left -= take;
      }
    }
    want.insert(want.end(), {0x00, 0x00});
    SCOPED_TRACE(::testing::Message() << bpp << " bits");
    const std::string path = Fresh("long_row.bmp");
    ASSERT_EQ(EncodeOneRow(path, bpp, row), want);

    const int32_t width = static_cast<int32_t>(row.size() * perByte);
    const int32_t stride = static_cast<int32_t>((row.size() + 3) / 4 * 4);
    Bytes padded = row;
    padded.resize(static_cast<size_t>(stride), 0xEE);
    dt::Sweep sweep;
    sweep.name = bpp == 8 ? "long rle8 row" : "long rle4 row";
    sweep.kinds = {FaultKind::kWrite};
    sweep.path = path;
    sweep.prepare = [&] { std::remove(path.c_str()); };
    sweep.run = [&] {
      Save s(path, FMT_BMP_RLE, bpp, width, 1, stride);
      s.SetRows({padded});
      return s.Run();
    };
    sweep.allowed = [](const dt::SweepPoint&, const dt::SweepRun&) { return std::set<int32_t>{ERR_WRITE}; };
    sweep.extra = [](const dt::SweepPoint& p, const dt::SweepRun& run, const dt::SweepRun&) {
      EXPECT_EQ(run.writes, p.n);
    };
    const dt::SweepTotals done = dt::RunSweep(sweep);
    ASSERT_TRUE(done.cleanRan);
    EXPECT_GT(done.points, 750u);
  }
}

// An RLE4 row of odd width describes exactly its width: the code that
// covers the row's last byte counts one pixel less (its low half lies
// outside the row). A repeat counts one less; an absolute block that would
// end the row leaves its last byte to a run of one pixel, which every reader
// places right. Every other code is as for even widths.
TEST_F(SaveTest, Rle4OddWidthRowsDescribeExactlyTheirWidth) {
  const struct {
    const char* name;
    int32_t width;
    Bytes row;
    Bytes codes;
  } kCases[] = {
      {"one_pixel", 1, {0x10}, {0x01, 0x10}},
      {"literal_of_two_bytes", 3, {0x12, 0x3F}, {0x02, 0x12, 0x01, 0x3F}},
      {"literal_of_three_bytes", 5, {0x12, 0x34, 0x50}, {0x00, 0x04, 0x12, 0x34, 0x01, 0x50}},
      {"literal_of_four_bytes_padded", 7, {0x12, 0x34, 0x56, 0x70},
       {0x00, 0x06, 0x12, 0x34, 0x56, 0x00, 0x01, 0x70}},
      {"repeat_at_the_end", 5, {0x12, 0x34, 0x34}, {0x02, 0x12, 0x03, 0x34}},
      {"single_after_repeat", 5, {0x11, 0x11, 0x20}, {0x04, 0x11, 0x01, 0x20}},
      {"whole_row_one_repeat", 3, {0x11, 0x11}, {0x03, 0x11}},
      {"long_repeat_split", 255, Repeat(128, 0x11), {0xFE, 0x11, 0x01, 0x11}},
      {"long_literal_split", 257, Counting(129),
       Cat({{0x00, 0xFE}, Counting(127), {0x00}, {0x02, 0x7F, 0x01, 0x80}})},
      {"literal_then_repeat", 7, {0x12, 0x34, 0x56, 0x56}, {0x00, 0x04, 0x12, 0x34, 0x03, 0x56}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fresh(std::string("odd_") + c.name);
    const int32_t stride = static_cast<int32_t>((c.row.size() + 3) / 4 * 4);
    Save s(path, FMT_BMP_RLE, 4, c.width, 1, stride);
    Bytes padded = c.row;
    padded.resize(static_cast<size_t>(stride), 0xEE);  // padding is never encoded
    s.SetRows({padded});
    ASSERT_STATUS(s.Run(), SUCCESS);
    const Bytes file = dt::ReadFile(path);
    ASSERT_GE(file.size(), 118u + 4u);
    EXPECT_EQ(Slice(file, 118, file.size() - 118), Cat({c.codes, {0x00, 0x00, 0x00, 0x01}}));
    EXPECT_EQ(At32(file, 2), file.size());
  }
}

// A picture of no rows gives headers only; RLE adds its end-of-bitmap code
// and the corrected sizes.
TEST_F(SaveTest, HeightZeroWritesHeadersOnly) {
  const struct {
    int32_t format;
    int32_t bpp;
    size_t size;
  } kCases[] = {{FMT_BMP, 24, 54}, {FMT_BMP_RLE, 8, 1080}, {FMT_ICO, 4, 22 + 40 + 64},
                {FMT_OS2_1, 1, 32}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    const std::string path = Fresh("empty" + std::to_string(c.format));
    Save s(path, c.format, c.bpp, 5, 0, 16);
    ASSERT_STATUS(s.Run(), SUCCESS);
    const Bytes file = dt::ReadFile(path);
    EXPECT_EQ(file.size(), c.size);
    if (c.format == FMT_BMP_RLE) {
      EXPECT_EQ(At32(file, 2), 1080u);
      EXPECT_EQ(At32(file, 34), 2u);
    }
  }
}

// ---------------------------------------------------------------------------
// Ending the file

// The save opens without truncating: a new file over a longer old one ends
// where the new one does, in every format.
TEST_F(SaveTest, SavingOverALongerFileEndsTheFile) {
  const struct {
    int32_t format;
    int32_t bpp;
  } kCases[] = {{FMT_BMP, 8}, {FMT_BMP_RLE, 8}, {FMT_BMP_RLE, 4}, {FMT_OS2_1, 24},
                {FMT_OS2_2, 4}, {FMT_ICO, 8}, {FMT_CUR, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.bpp));
    const std::string fresh = Fresh("fresh");
    const std::string over = Fresh("over");
    std::remove(fresh.c_str());
    {
      Save s(fresh, c.format, c.bpp, 8, 3, 8);
      ASSERT_STATUS(s.Run(), SUCCESS);
    }
    WriteBytes(over, Bytes(5000, 0xAB));
    Save s(over, c.format, c.bpp, 8, 3, 8);
    ASSERT_STATUS(s.Run(), SUCCESS);
    EXPECT_EQ(dt::ReadFile(over), dt::ReadFile(fresh));
    std::remove(over.c_str());
  }
}

// Where the last 0-byte write fails (the host could not flush or truncate),
// the save says so.
TEST_F(SaveTest, FailedEndOfFileIsAWriteFailure) {
  for (int32_t format : {FMT_BMP, FMT_BMP_RLE, FMT_ICO}) {
    SCOPED_TRACE(format);
    const std::string path = Fresh("end");
    uint64_t writes = 0;
    {
      Save s(path, format, 8, 4, 2, 4);
      dibkit::ledger::Reset();
      ASSERT_STATUS(s.Run(), SUCCESS);
      writes = dibkit::ledger::Calls(FaultKind::kWrite);
    }
    Save s(path, format, 8, 4, 2, 4);
    ScopedFault fault(FaultKind::kWrite, writes);
    EXPECT_STATUS(s.Run(), ERR_WRITE);
    EXPECT_TRUE(dibkit::faults::Fired());
    EXPECT_EQ(s.rows.stops, 1);
  }
}

// ---------------------------------------------------------------------------
// Every road out

// The release order: file closed and mask released before the conversion
// stops, which happens exactly once and last.
TEST_F(SaveTest, ConversionStopsLastAndOnce) {
  const std::string path = Fresh("last");
  Save s(path, FMT_ICO, 8, 4, 2, 4);
  ASSERT_STATUS(s.Run(), SUCCESS);
  EXPECT_EQ(s.rows.starts, 1);
  EXPECT_EQ(s.rows.stops, 1);
  EXPECT_EQ(s.rows.filesAtStop, 0u);
  EXPECT_EQ(s.rows.allocationsAtStop, 0u);
}

// The conversion's own failures: a start below 1 creates no file; a row the
// host cannot deliver ends the save with its status. Either way the
// conversion stops once.
TEST_F(SaveTest, CallbackStatusesComeBackUnchanged) {
  for (int32_t status : {0, -1, -1000, -27}) {
    SCOPED_TRACE(status);
    const std::string path = Fresh("start");
    Save s(path, FMT_BMP, 8, 4, 2, 4);
    s.rows.startStatus = status;
    EXPECT_EQ(s.Run(), status);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(s.rows.starts, 1);
    EXPECT_EQ(s.rows.stops, 1);
  }
  for (int32_t format : {FMT_BMP, FMT_BMP_RLE, FMT_ICO}) {
    for (int32_t row : {0, 2}) {
      SCOPED_TRACE(std::to_string(format) + " row " + std::to_string(row));
      const std::string path = Fresh("row");
      Save s(path, format, 8, 4, 3, 4);
      s.rows.failAtRow = row;
      s.rows.rowStatus = 0;
      EXPECT_EQ(s.Run(), 0);
      EXPECT_EQ(s.rows.stops, 1);
      EXPECT_EQ(s.rows.filesAtStop, 0u);
    }
  }
  // A start that answers more than 1 is a success, and with no rows to
  // replace it that answer is the save's.
  const std::string path = Fresh("two");
  Save s(path, FMT_BMP, 8, 4, 0, 4);
  s.rows.startStatus = 2;
  EXPECT_EQ(s.Run(), 2);
  EXPECT_EQ(s.rows.stops, 1);
}

// Every host call the save makes, failed in turn: the status the failure
// means, the conversion stopped once, nothing left allocated or open.
TEST_F(SaveTest, FaultSweepOverEveryKindOfFile) {
  struct Kind {
    const char* name;
    int32_t format;
    int32_t bpp;
  };
  const Kind kKinds[] = {{"bmp8", FMT_BMP, 8},   {"bmp24", FMT_BMP, 24},  {"rle8", FMT_BMP_RLE, 8},
                         {"rle4", FMT_BMP_RLE, 4}, {"os2_1", FMT_OS2_1, 4}, {"os2_2", FMT_OS2_2, 1},
                         {"ico", FMT_ICO, 8},     {"cur", FMT_CUR, 24}};
  struct Fault {
    FaultKind kind;
    int32_t status;  // what the save must answer; SUCCESS where the result is ignored
  };
  const Fault kFaults[] = {{FaultKind::kAlloc, ERR_MEMORY},
                           {FaultKind::kCreateMaskFromRgn, ERR_MEMORY},
                           {FaultKind::kAccessBitmap, ERR_MEMORY},
                           {FaultKind::kReleaseBitmap, SUCCESS},
                           {FaultKind::kOpen, ERR_CREATE},
                           {FaultKind::kWrite, ERR_WRITE},
                           {FaultKind::kSeek, ERR_WRITE}};
  std::vector<FaultKind> kinds;
  for (const Fault& f : kFaults) kinds.push_back(f.kind);
  auto want = [&](FaultKind kind) -> int32_t {
    for (const Fault& f : kFaults) {
      if (f.kind == kind) return f.status;
    }
    return FAILURE;
  };
  uint64_t tried = 0;
  for (const Kind& k : kKinds) {
    const std::string path = Fresh(k.name);
    const int32_t stride = k.bpp == 24 ? 36 : 12;
    FakeRows rows;  // the conversion of the last run
    dt::Sweep sweep;
    sweep.name = k.name;
    sweep.kinds = kinds;
    sweep.path = path;
    sweep.prepare = [&] { std::remove(path.c_str()); };
    sweep.run = [&] {
      Save s(path, k.format, k.bpp, 12, 3, stride);
      const int32_t status = s.Run();
      rows = s.rows;
      return status;
    };
    sweep.allowed = [&](const dt::SweepPoint& p, const dt::SweepRun&) {
      return std::set<int32_t>{want(p.kind)};
    };
    // Nothing is created before the mask is made and the file opens.
    sweep.mustLeaveFile = [](const dt::SweepPoint& p, const dt::SweepRun&) {
      return p.kind != FaultKind::kWrite && p.kind != FaultKind::kSeek &&
             p.kind != FaultKind::kReleaseBitmap;
    };
    sweep.extra = [&](const dt::SweepPoint&, const dt::SweepRun&, const dt::SweepRun&) {
      EXPECT_EQ(rows.starts, 1);
      EXPECT_EQ(rows.stops, 1);
    };
    const dt::SweepTotals done = dt::RunSweep(sweep);
    EXPECT_TRUE(done.cleanRan) << k.name;
    tried += done.points;
  }
  EXPECT_GT(tried, 100u);
}

}  // namespace
