// The row pump: flags, bands on bottom-up and top-down files, short reads
// with and without tolerance, the 16-bit conversion, read-buffer sizes and
// the row widths it refuses. Loads are driven at record level, with a
// callback that records every row as it is delivered.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using dt::ByteBuilder;
using dt::Bytes;
using dt::Delivered;
using dt::RecordRow;

struct Load {
  int32_t format = FMT_BMP;  // pFileInfo->Format
  int32_t width = 0;         // target bitmap
  int32_t height = 0;
  int32_t bpp = 8;
  int32_t view = VIEW_BOTTOM_UP;  // the target's view before the load
  int32_t bufferSize = 65536;
  bool band = false;
  int32_t bandStart = 0;
  int32_t bandTop = 0;
  int32_t bandRows = 0;
  uint32_t optionFlags = 0;
  uint32_t rawFlags = 0;
  uint32_t masks[3] = {0, 0, 0};
  int32_t keep = 0;  // bytes of each delivered row to record
};

struct Result {
  int32_t status = 0;
  Delivered delivered;
  uint64_t reads = 0;
  uint64_t seeks = 0;
  int32_t order = 0;
};

Result LoadPath(const std::string& path, const Load& load) {
  Result out;
  const std::u16string name = dibkit::ToUtf16(path);
  {
    dibkit::Bitmap bitmap;
    // The host may refuse to set up an absurd target; the filter only reads
    // the record's fields, so they are set whatever it says.
    (void)V_InitBitmap(bitmap.handle(), sizeof(_BITMAPHANDLE), load.width, load.height, load.bpp);
    bitmap.handle()->Width = load.width;
    bitmap.handle()->Height = load.height;
    bitmap.handle()->BitsPerPixel = load.bpp;
    bitmap.handle()->ViewPerspective = load.view;
    bitmap.handle()->Order = 2;  // none of 0, 1, 7: the file's order is set
    _FILEINFO info;
    std::memset(&info, 0, sizeof info);
    info.Format = load.format;
    _FILEOPTIONS options;
    std::memset(&options, 0, sizeof options);
    options.Flags = load.optionFlags;
    options.PageNumber = 1;
    _LOADDISPATCH ld;
    std::memset(&ld, 0, sizeof ld);
    ld.uStructSize = sizeof ld;
    ld.pszFileName = name.c_str();
    ld.pBitmap = bitmap.handle();
    ld.pfnRowCallback = RecordRow;
    out.delivered.keep = load.keep;
    ld.pUserData = &out.delivered;
    ld.nReadBufferSize = load.bufferSize;
    ld.bUseBand = load.band ? 1 : 0;
    ld.nBandStart = load.bandStart;
    ld.nBandTop = load.bandTop;
    ld.nBandRows = load.bandRows;
    ld.pFileInfo = &info;
    ld.uRawFlags = load.rawFlags;
    ld.uRedMask = load.masks[0];
    ld.uGreenMask = load.masks[1];
    ld.uBlueMask = load.masks[2];
    ld.pLoadOptions = &options;
    dibkit::ledger::Reset();
    out.status = fltLoadBMP(&ld);
    out.reads = dibkit::ledger::Calls(dibkit::FaultKind::kRead);
    out.seeks = dibkit::ledger::Calls(dibkit::FaultKind::kSeek);
    out.order = bitmap.handle()->Order;
  }
  EXPECT_TRUE(dt::LedgerBalanced());
  return out;
}

Result LoadBytes(const Bytes& file, const Load& load) {
  dt::TempFile tmp(file);
  return LoadPath(tmp.Path(), load);
}

// An 8-bit Windows bitmap whose row r is filled with the byte r + 1 (the
// row's last byte is 0xF0 + r so that row boundaries show).
Bytes Rows8(int32_t width, int32_t height, int32_t storedHeight) {
  ByteBuilder b;
  b.FileHeader(14 + 40 + 1024).Info40(width, storedHeight, 8).Palette4(256);
  const int32_t stride = (width + 3) & ~3;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t x = 0; x < stride; ++x) b.U8(x == stride - 1 ? 0xF0 + r : r + 1);
  }
  return b.Finish().Build();
}

Bytes RowOf8(int32_t r, int32_t stride) {
  Bytes row(static_cast<size_t>(stride), static_cast<uint8_t>(r + 1));
  row.back() = static_cast<uint8_t>(0xF0 + r);
  return row;
}

class Rows : public dt::LedgerTest {};

// ---------------------------------------------------------------------------
// Flags and row order

TEST_F(Rows, OneRowFlags) {
  Load load;
  load.width = 4;
  load.height = 1;
  load.keep = 4;
  Result r = LoadBytes(Rows8(4, 1, 1), load);
  EXPECT_STATUS(r.status, SUCCESS);
  ASSERT_EQ(r.delivered.flags.size(), 1u);
  EXPECT_EQ(r.delivered.flags[0], 47u);  // base, first, last, raw
}

TEST_F(Rows, HeightZeroDeliversNothing) {
  Load load;
  load.width = 4;
  load.height = 0;
  load.keep = 4;
  Result r = LoadBytes(Rows8(4, 0, 0), load);
  EXPECT_STATUS(r.status, SUCCESS);
  EXPECT_TRUE(r.delivered.rows.empty());
}

TEST_F(Rows, EveryRowInFileOrder) {
  for (int32_t stored : {5, -5}) {
    SCOPED_TRACE(stored);
    Load load;
    load.width = 6;
    load.height = 5;
    load.keep = 8;
    Result r = LoadBytes(Rows8(6, 5, stored), load);
    EXPECT_STATUS(r.status, SUCCESS);
    ASSERT_EQ(r.delivered.rows.size(), 5u);
    for (int32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(r.delivered.indexes[i], i);
      EXPECT_EQ(r.delivered.rows[i], RowOf8(i, 8));
      uint32_t want = ROWCB_BASE | ROWCB_RAW;
      if (i == 0) want |= ROWCB_FIRST;
      if (i == 4) want |= ROWCB_LAST;
      EXPECT_EQ(r.delivered.flags[i], want);
    }
  }
}

// Every byte goes through the one read buffer, whatever its size.
TEST_F(Rows, AnyReadBufferSize) {
  const Bytes file = Rows8(7, 9, 9);
  for (int32_t size : {1, 2, 3, 5, 7, 8, 13, 64, 1000, 65536}) {
    SCOPED_TRACE(size);
    Load load;
    load.width = 7;
    load.height = 9;
    load.keep = 8;
    load.bufferSize = size;
    Result r = LoadBytes(file, load);
    EXPECT_STATUS(r.status, SUCCESS);
    ASSERT_EQ(r.delivered.rows.size(), 9u);
    for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(r.delivered.rows[i], RowOf8(i, 8)) << "row " << i;
  }
}

TEST_F(Rows, ReadBufferSizesThatCannotBeAllocated) {
  Load load;
  load.width = 4;
  load.height = 2;
  load.keep = 4;
  load.bufferSize = -1;
  EXPECT_STATUS(LoadBytes(Rows8(4, 2, 2), load).status, ERR_MEMORY);
  // A buffer of 0 bytes reads nothing: the first of two rows comes short.
  load.bufferSize = 0;
  EXPECT_STATUS(LoadBytes(Rows8(4, 2, 2), load).status, ERR_READ);
}

// ---------------------------------------------------------------------------
// Bands

struct BandCase {
  const char* name;
  int32_t storedHeight;  // negative: top-down file
  int32_t start, top, rows;
  int32_t firstFileRow;  // the file row delivered as row 0
  bool first;            // ROWCB_FIRST on row 0
};

TEST_F(Rows, Bands) {
  const BandCase kCases[] = {
      // Bottom-up: the band's top row counted from the top of the picture.
      {"bottom_up_top10_rows20", 100, 0, 10, 20, 70, false},
      {"bottom_up_band_at_bottom", 100, 0, 97, 3, 0, true},
      {"top_down_start0", -100, 0, 0, 4, 0, true},
      {"top_down_start5_rows3", -100, 5, 0, 3, 5, false},
      {"top_down_ignores_top", -100, 7, 50, 2, 7, false},
  };
  for (const BandCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Load load;
    load.width = 4;
    load.height = 100;
    load.keep = 4;
    load.band = true;
    load.bandStart = c.start;
    load.bandTop = c.top;
    load.bandRows = c.rows;
    Result r = LoadBytes(Rows8(4, 100, c.storedHeight), load);
    EXPECT_STATUS(r.status, SUCCESS);
    ASSERT_EQ(r.delivered.rows.size(), static_cast<size_t>(c.rows));
    for (int32_t i = 0; i < c.rows; ++i) {
      EXPECT_EQ(r.delivered.indexes[i], i);
      EXPECT_EQ(r.delivered.rows[i], RowOf8(c.firstFileRow + i, 4)) << "row " << i;
      uint32_t want = ROWCB_BASE | ROWCB_RAW;
      if (i == 0 && c.first) want |= ROWCB_FIRST;
      if (i == c.rows - 1) want |= ROWCB_LAST;
      EXPECT_EQ(r.delivered.flags[i], want) << "row " << i;
    }
    // The seek to 0, the one back to the header, the one that learns the
    // position, and one skip when the band does not start at row 0.
    EXPECT_EQ(r.seeks, c.firstFileRow == 0 ? 3u : 4u);
  }
}

// Data that no row reader decodes (compression 4 at 24 bits) is refused
// with a band as without one, once the header is read: a band of blank rows
// would pass for the file's.
TEST_F(Rows, BandOnRowsThatCannotBeReadIsRefused) {
  ByteBuilder b;
  b.FileHeader(54).Info40(2, 10, 24, 4).Fill(80, 0xAB).Finish();
  Load load;
  load.width = 2;
  load.height = 10;
  load.bpp = 24;
  load.keep = 8;
  load.band = true;
  load.bandTop = 2;
  load.bandRows = 3;
  Result r = LoadBytes(b.Build(), load);
  EXPECT_STATUS(r.status, ERR_FORMAT);
  EXPECT_TRUE(r.delivered.rows.empty());
  // Headers only: the refusal comes before the pixel bytes.
  EXPECT_EQ(r.reads, 4u);
}

// The skip to a band's first row is stride × row bytes, beyond 2^31 here:
// the rows must come from their own place in a (sparse) file of 2.6 GB.
TEST_F(Rows, BandSkipBeyondTwoGigabytes) {
  const int32_t width = 16384;         // 32 bits: stride 65536
  const int64_t stride = 65536;
  const int32_t firstRow = 40000;      // 40000 × 65536 > 2^31
  dt::TempFile tmp;
  {
    const int fd = ::open(tmp.Path().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Bytes rows(static_cast<size_t>(2 * stride));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i < size_t(stride) ? 0x11 : 0x22);
    const off_t at = static_cast<off_t>(stride * firstRow);
    ASSERT_EQ(::pwrite(fd, rows.data(), rows.size(), at), static_cast<ssize_t>(rows.size()));
    ::close(fd);
  }
  Load load;
  load.format = FMT_RAW;
  load.width = width;
  load.height = 65536;
  load.bpp = 32;
  load.view = VIEW_TOP_DOWN;
  load.band = true;
  load.bandStart = firstRow;
  load.bandRows = 2;
  load.keep = 16;
  Result r = LoadPath(tmp.Path(), load);
  EXPECT_STATUS(r.status, SUCCESS);
  ASSERT_EQ(r.delivered.rows.size(), 2u);
  EXPECT_EQ(r.delivered.rows[0], Bytes(16, 0x11));
  EXPECT_EQ(r.delivered.rows[1], Bytes(16, 0x22));
}

// ---------------------------------------------------------------------------
// Short reads

TEST_F(Rows, ShortReads) {
  // 4 rows of 4 bytes; rows r hold r + 1 with 0xF0 + r last.
  const Bytes full = Rows8(4, 4, 4);
  const size_t pixels = 14 + 40 + 1024;
  struct Case {
    const char* name;
    size_t cut;  // file length
    bool tolerate;
    int32_t status;
    std::vector<Bytes> rows;
  };
  const Bytes r0 = RowOf8(0, 4), r1 = RowOf8(1, 4), r2 = RowOf8(2, 4);
  // Row 3 cut after 2 bytes: its first two bytes, then what row 2 left.
  const Bytes r3cut = {4, 4, 3, 0xF2};
  // Row 1 cut after 1 byte: one byte of row 1, then row 0's rest.
  const Bytes r1cut = {2, 1, 1, 0xF0};
  const Case kCases[] = {
      {"ends_in_last_row", pixels + 14, false, SUCCESS, {r0, r1, r2, r3cut}},
      {"ends_in_earlier_row", pixels + 5, false, ERR_READ, {r0}},
      {"ends_in_earlier_row_tolerated", pixels + 5, true, SUCCESS, {r0, r1cut, r1cut, r1cut}},
      {"no_pixels_at_all_tolerated", pixels, true, SUCCESS, {Bytes(4, 0), Bytes(4, 0), Bytes(4, 0), Bytes(4, 0)}},
      {"no_pixels_at_all", pixels, false, ERR_READ, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes file(full.begin(), full.begin() + static_cast<long>(c.cut));
    for (int32_t size : {65536, 3}) {
      SCOPED_TRACE(size);
      Load load;
      load.width = 4;
      load.height = 4;
      load.keep = 4;
      load.bufferSize = size;
      load.optionFlags = c.tolerate ? OPT_TOLERATE_SHORT_READ : 0u;
      Result r = LoadBytes(file, load);
      EXPECT_STATUS(r.status, c.status);
      EXPECT_EQ(r.delivered.rows, c.rows);
    }
  }
}

// A band's last row is the last row to deliver: a short read there is no
// failure, one before it is.
TEST_F(Rows, ShortReadInsideABand) {
  const Bytes full = Rows8(4, 10, -10);
  const size_t pixels = 14 + 40 + 1024;
  Load load;
  load.width = 4;
  load.height = 10;
  load.keep = 4;
  load.view = VIEW_TOP_DOWN;
  load.band = true;
  load.bandStart = 2;
  load.bandRows = 3;
  // File rows 2 to 4; row 4 cut after one byte.
  Bytes cutInLast(full.begin(), full.begin() + static_cast<long>(pixels + 4 * 4 + 1));
  Result r = LoadBytes(cutInLast, load);
  EXPECT_STATUS(r.status, SUCCESS);
  ASSERT_EQ(r.delivered.rows.size(), 3u);
  EXPECT_EQ(r.delivered.rows[2], (Bytes{5, 4, 4, 0xF3}));
  Bytes cutInSecond(full.begin(), full.begin() + static_cast<long>(pixels + 3 * 4 + 1));
  EXPECT_STATUS(LoadBytes(cutInSecond, load).status, ERR_READ);
}

// ---------------------------------------------------------------------------
// 16-bit conversion to 5-5-5

struct ConvertCase {
  const char* name;
  uint32_t masks[3];
  uint16_t in;
  uint16_t out;
};

TEST_F(Rows, SixteenBitMasksConvertTo555) {
  const ConvertCase kCases[] = {
      {"444_white", {0x0F00, 0x00F0, 0x000F}, 0x0FFF, 0x7BDE},
      {"444_red", {0x0F00, 0x00F0, 0x000F}, 0x0F00, 0x7800},
      {"565_with_6bit_blue", {0xF800, 0x07C0, 0x003F}, 0xFFFF, 0x7FFF},
      {"6bit_blue_keeps_top_five", {0xF800, 0x07C0, 0x003F}, 0x0021, 0x0010},
      {"swapped_565", {0x001F, 0x07E0, 0xF800}, 0xF800, 0x001F},
      {"zero_masks_give_black", {0, 0, 0}, 0xFFFF, 0x0000},
      {"one_bit_channels", {0x4, 0x2, 0x1}, 0x0007, 0x4210},
      {"wide_red_mask", {0xFFFF, 0, 0}, 0x8001, 0x4000},
      // Bits 11 and 9: the shift counts the clear bits below bit 11 (10), so bit
      // 9 falls off and bit 11 becomes the top of a 2-bit value.
      {"gapped_mask", {0x0A00, 0, 0}, 0x0A00, 0x4000},
      {"masks_above_16_bits", {0xFFFF0000u, 0x0000FF00u, 0x000000FFu}, 0xFFFF, 0x03FF},
  };
  for (const ConvertCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // 21 pixels wide: the stride of 44 holds 21 pixels and one pad pixel,
    // and the pad pixel is converted too. 22 pixels take the eight-at-a-time
    // road twice and the one-at-a-time road for the rest.
    ByteBuilder b;
    b.FileHeader(14 + 40 + 12).Info40(21, 2, 16, 3).U32(c.masks[0]).U32(c.masks[1]).U32(c.masks[2]);
    for (int i = 0; i < 2 * 22; ++i) b.U16(c.in);
    b.Finish();
    Load load;
    load.width = 21;
    load.height = 2;
    load.bpp = 16;
    load.keep = 44;
    Result r = LoadBytes(b.Build(), load);
    EXPECT_STATUS(r.status, SUCCESS);
    EXPECT_EQ(r.order, ORDER_BGR);
    ASSERT_EQ(r.delivered.rows.size(), 2u);
    auto px = [](const Bytes& row, int i) { return static_cast<uint16_t>(row[2 * i] | (row[2 * i + 1] << 8)); };
    for (int row = 0; row < 2; ++row) {
      for (int i = 0; i < 22; ++i) {
        EXPECT_EQ(px(r.delivered.rows[row], i), c.out) << "row " << row << " pixel " << i;
      }
    }
  }
}

// 5-5-5 and 5-6-5 masks leave the pixels alone; 5-6-5 sets ORDER_RGB565.
TEST_F(Rows, StandardSixteenBitMasksAreKept) {
  struct Case {
    uint32_t masks[3];
    int32_t order;
  };
  const Case kCases[] = {
      {{0x7C00, 0x03E0, 0x001F}, ORDER_BGR},
      {{0xF800, 0x07E0, 0x001F}, ORDER_RGB565},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.order);
    ByteBuilder b;
    b.FileHeader(14 + 40 + 12).Info40(2, 1, 16, 3).U32(c.masks[0]).U32(c.masks[1]).U32(c.masks[2]);
    b.U16(0xFFFF).U16(0x1234).Finish();
    Load load;
    load.width = 2;
    load.height = 1;
    load.bpp = 16;
    load.keep = 4;
    Result r = LoadBytes(b.Build(), load);
    EXPECT_STATUS(r.status, SUCCESS);
    EXPECT_EQ(r.order, c.order);
    ASSERT_EQ(r.delivered.rows.size(), 1u);
    EXPECT_EQ(r.delivered.rows[0], (Bytes{0xFF, 0xFF, 0x34, 0x12}));
  }
}

// The raw road converts with the caller's masks when RAW_MASKS says so.
TEST_F(Rows, RawMasksConvert) {
  const Bytes data = {0xFF, 0x0F, 0x00, 0x00};
  for (bool withMasks : {true, false}) {
    SCOPED_TRACE(withMasks);
    Load load;
    load.format = FMT_RAW_BITFIELDS;
    load.width = 2;
    load.height = 1;
    load.bpp = 16;
    load.keep = 4;
    load.rawFlags = withMasks ? RAW_MASKS : 0u;
    load.masks[0] = 0x0F00;
    load.masks[1] = 0x00F0;
    load.masks[2] = 0x000F;
    Result r = LoadBytes(data, load);
    EXPECT_STATUS(r.status, SUCCESS);
    ASSERT_EQ(r.delivered.rows.size(), 1u);
    EXPECT_EQ(r.delivered.rows[0], withMasks ? (Bytes{0xDE, 0x7B, 0, 0}) : data);
  }
}

// ---------------------------------------------------------------------------
// Row widths

// A target bitmap wider than the file's header gives the pump its width
// plus 4: the stride then takes more bytes per row than the file's rows
// hold, and rows come out of step with the file. Callers rely on it.
TEST_F(Rows, WiderTargetReadsWidthPlusFour) {
  // Header width 2 (stride 4), target width 3: row width 7, stride 8.
  Load load;
  load.width = 3;
  load.height = 2;
  load.keep = 8;
  Result r = LoadBytes(Rows8(2, 4, 4), load);
  // The header's height (4) counts; every "row" is two file rows.
  EXPECT_STATUS(r.status, ERR_READ);
  ASSERT_EQ(r.delivered.rows.size(), 2u);
  // File rows 0 and 1 as one 8-byte row: 1 1 1 F0, 2 2 2 F1.
  const Bytes want = {0x01, 0x01, 0x01, 0xF0, 0x02, 0x02, 0x02, 0xF1};
  ASSERT_EQ(RowOf8(0, 4), Bytes(want.begin(), want.begin() + 4));
  EXPECT_EQ(r.delivered.rows[0], want);
}

// Row widths whose buffers would leave 32 bits are refused before anything
// is allocated, on both roads; the test takes the width the pump is given.
TEST_F(Rows, RowWidthsThatOverflowAreRefused) {
  struct Case {
    const char* name;
    int32_t format;
    int32_t width;  // target
    int32_t bpp;
    Bytes file;
  };
  const Case kCases[] = {
      // (0x40000000 + 4) × 4 wraps to 16 in 32 bits.
      {"header_target_width_plus_4", FMT_BMP, 0x40000000, 8, Rows8(4, 0, 0)},
      {"header_target_stride", FMT_BMP, 0x20000000, 8, Rows8(4, 0, 0)},
      {"raw_row_buffer", FMT_RAW, 0x40000000, 1, Bytes(16, 0)},
      {"raw_stride", FMT_RAW, 0x08000000, 32, Bytes(16, 0)},
      {"raw_negative_width", FMT_RAW, -4, 8, Bytes(16, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Load load;
    load.format = c.format;
    load.width = c.width;
    load.height = 0;
    load.bpp = c.bpp;
    load.keep = 0;
    Result r = LoadBytes(c.file, load);
    EXPECT_STATUS(r.status, ERR_FORMAT);
    EXPECT_TRUE(r.delivered.rows.empty());
  }
}

}  // namespace
