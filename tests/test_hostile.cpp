// Hostile input across every road that exists: headers that lie about their
// size, depth, compression, colours and masks; pictures far larger than their
// files; RLE streams that run, jump and end where they should not; icon
// directories and images that contradict each other; raw data with a
// geometry beyond the data. Each case asks for a defined status, nothing left
// allocated or open, memory bounded by a row plus the read buffer, and no
// byte of output that the load did not put there or zero.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using dibkit::FaultKind;
using dt::ByteBuilder;
using dt::Bytes;

// The filter's own memory for a load is a read buffer (64 KiB by default)
// and a row or two; a query holds less. Anything past this took memory from
// a field it should not trust.
constexpr uint64_t kQueryBytes = 64 * 1024;
constexpr uint64_t kLoadBytesBeyondRows = 64 * 1024 + 4096;

bool KnownStatus(int32_t status) { return std::string(dibkit::StatusName(status)) != "OTHER"; }

struct HostRun {
  int32_t infoStatus = 0;
  uint64_t infoPeak = 0;
  _FILEINFO info{};
  int32_t status = 0;
  std::string stage;
  uint64_t loadPeak = 0;
  uint64_t bitmapAllocations = 0;
  size_t rowsDelivered = 0;
  dibkit::Bitmap bitmap;
  dibkit::Rgba rgba;
  int32_t rgbaStatus = 0;
};

// Query, then load through the host's API, recording what each took.
void RunHost(const Bytes& file, const dibkit::LoadOptions& options, HostRun* run) {
  dt::TempFile f(file, "hostile.bin");
  dibkit::ledger::Reset();
  int32_t page = 0;
  run->infoStatus = dibkit::Info(f.Path(), options.page, &run->info, &page);
  run->infoPeak = dibkit::ledger::Snapshot().peakBytes;
  dibkit::ledger::Reset();
  dibkit::LoadReport report;
  run->status = dibkit::Load(f.Path(), options, &run->bitmap, &report);
  run->stage = report.stage;
  run->loadPeak = dibkit::ledger::Snapshot().peakBytes;
  run->bitmapAllocations = dibkit::ledger::Calls(FaultKind::kAllocateBitmap);
  run->rowsDelivered = report.rows.size();
  if (run->status == SUCCESS && run->bitmap.HasPixels()) {
    run->rgbaStatus = dibkit::ToRgba(run->bitmap, &run->rgba);
  }
}

void RunHost(const Bytes& file, HostRun* run) { RunHost(file, dibkit::LoadOptions{}, run); }

// Gives the bitmap back to the host, then checks that nothing is left.
::testing::AssertionResult Released(dibkit::Bitmap* bitmap) {
  *bitmap = dibkit::Bitmap();
  return dt::LedgerBalanced();
}
::testing::AssertionResult Released(HostRun* run) { return Released(&run->bitmap); }

// Row-sized bound for a bitmap of this width and depth (the pump's row is the
// bitmap's width + 4 pixels, and the 16-bit converter may hold a second row).
uint64_t RowBound(int64_t width, int64_t bpp) {
  const int64_t w = width < 0 ? 0 : width + 4;
  const int64_t bits = bpp < 8 ? 8 : bpp;
  return static_cast<uint64_t>(2 * ((w * bits + 31) / 32) * 4);
}

void ExpectBounded(const HostRun& run, int64_t width, int64_t bpp) {
  EXPECT_TRUE(KnownStatus(run.infoStatus)) << run.infoStatus;
  EXPECT_TRUE(KnownStatus(run.status)) << run.status;
  EXPECT_LE(run.infoPeak, kQueryBytes);
  EXPECT_LE(run.loadPeak, kLoadBytesBeyondRows + RowBound(width, bpp));
  if (run.status == SUCCESS && run.bitmap.HasPixels()) {
    EXPECT_TRUE(run.rgbaStatus == SUCCESS || run.rgbaStatus == ERR_BPP) << run.rgbaStatus;
    if (run.rgbaStatus == SUCCESS) {
      EXPECT_EQ(run.rgba.pixels.size(),
                static_cast<size_t>(run.rgba.width) * static_cast<size_t>(run.rgba.height) * 4);
    }
  }
}

// A "BM" file with a 40-byte header, a full palette up to 8 bits, 3 masks
// behind the header (read only with bit-fields) and `pixels` bytes of data.
Bytes Bm(int32_t w, int32_t h, uint16_t bpp, uint32_t compression = 0, uint32_t colorsUsed = 0,
         size_t pixels = 64, uint8_t fill = 0x5A) {
  const int entries = bpp <= 8 && bpp > 0 ? 1 << bpp : 0;
  ByteBuilder b;
  b.FileHeader(14 + 40 + 12 + 4 * entries).Info40(w, h, bpp, compression, colorsUsed);
  b.U32(0x7C00).U32(0x03E0).U32(0x001F);
  b.Palette4(entries).Fill(pixels, fill).Finish();
  return b.Build();
}

// Record-level load with a callback that copies each delivered row whole.
struct Delivered {
  int32_t line = 0;
  std::vector<Bytes> rows;
};

int32_t CopyRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t, int32_t,
                void* user) {
  Delivered* d = static_cast<Delivered*>(user);
  d->rows.emplace_back(row, row + d->line);
  return SUCCESS;
}

struct RecordLoad {
  int32_t format = FMT_BMP;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bpp = 8;
  int32_t bufferSize = 65536;
  uint32_t optionFlags = 0;
};

int32_t LoadRecord(const Bytes& file, const RecordLoad& r, Delivered* d, uint64_t* peak) {
  dt::TempFile f(file, "record.bin");
  const std::u16string name = f.Path16();
  dibkit::Bitmap bitmap;
  _BITMAPHANDLE* h = bitmap.handle();
  (void)V_InitBitmap(h, sizeof(_BITMAPHANDLE), r.width, r.height, r.bpp);
  h->ColorsUsed = r.bpp <= 8 ? 1 << r.bpp : 0;
  _FILEINFO info;
  std::memset(&info, 0, sizeof info);
  info.Format = r.format;
  info.Flags = r.optionFlags;
  _FILEOPTIONS options;
  std::memset(&options, 0, sizeof options);
  options.PageNumber = 1;
  options.Flags = r.optionFlags;
  _LOADDISPATCH ld;
  std::memset(&ld, 0, sizeof ld);
  ld.uStructSize = sizeof ld;
  ld.pszFileName = name.c_str();
  ld.pBitmap = h;
  ld.pfnRowCallback = CopyRow;
  ld.pUserData = d;
  ld.nReadBufferSize = r.bufferSize;
  ld.pFileInfo = &info;
  ld.pLoadOptions = &options;
  ld.pfnLoadFromMemory = dibkit_LoadFromMemory;
  d->line = h->BytesPerLine;
  dibkit::ledger::Reset();
  const int32_t status = fltLoadBMP(&ld);
  if (peak) *peak = dibkit::ledger::Snapshot().peakBytes;
  return status;
}

// ---------------------------------------------------------------------------
// Headers

// Every depth with every compression from 0 to 13: a defined status from the
// query and the load, memory bounded by a row, and a picture the export can
// walk when the load succeeds. A depth no file may carry is refused by the
// query whatever the compression; the file depths load every row with any
// compression but bit-fields at 24 bits, bit-fields at 32 bits other than
// 8-8-8 (the masks behind the header here are 5-5-5), and compressions above
// 3 at 1, 16, 24 and 32 bits, which no row reader decodes. The query
// describes those headers all the same.
TEST(HostileHeaders, EveryDepthWithEveryCompression) {
  const uint16_t kDepths[] = {0, 1, 2, 3, 4, 5, 8, 15, 16, 24, 32, 33, 48, 64, 0xFFFF};
  for (uint16_t bpp : kDepths) {
    const bool fileDepth = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    for (uint32_t compression = 0; compression <= 13; ++compression) {
      SCOPED_TRACE(testing::Message() << "bpp " << bpp << " compression " << compression);
      HostRun run;
      RunHost(Bm(5, 3, bpp, compression), &run);
      ExpectBounded(run, 5, bpp);
      if (!fileDepth) {
        EXPECT_STATUS(run.infoStatus, ERR_FORMAT);
        EXPECT_STATUS(run.status, ERR_FORMAT);
      } else if ((compression == 3 && bpp >= 24) || (compression > 3 && bpp != 4 && bpp != 8)) {
        EXPECT_STATUS(run.infoStatus, SUCCESS);
        EXPECT_STATUS(run.status, ERR_FORMAT);
        EXPECT_EQ(run.rowsDelivered, 0u);
      } else {
        EXPECT_STATUS(run.status, SUCCESS);
        EXPECT_EQ(run.rowsDelivered, 3u);
      }
      EXPECT_TRUE(Released(&run));
    }
  }
  struct Known {
    uint16_t bpp;
    uint32_t compression;
    int32_t status;
  } const kKnown[] = {
      {8, 0, SUCCESS},  {8, 1, SUCCESS},  {4, 2, SUCCESS},  {16, 3, SUCCESS},
      {24, 1, SUCCESS}, {24, 4, ERR_FORMAT}, {24, 3, ERR_FORMAT}, {0, 0, ERR_FORMAT},
      {3, 0, ERR_FORMAT}, {64, 0, ERR_FORMAT}, {32, 6, ERR_FORMAT}, {16, 5, ERR_FORMAT},
      {1, 4, ERR_FORMAT}, {8, 4, SUCCESS},      {4, 6, SUCCESS},
  };
  for (const Known& k : kKnown) {
    SCOPED_TRACE(testing::Message() << "bpp " << k.bpp << " compression " << k.compression);
    HostRun run;
    RunHost(Bm(5, 3, k.bpp, k.compression), &run);
    EXPECT_STATUS(run.status, k.status);
    EXPECT_TRUE(Released(&run));
  }
}

// The same for the planes field and for core headers of every depth.
TEST(HostileHeaders, PlanesAndCoreDepths) {
  for (uint16_t planes : {0, 2, 0xFFFF}) {
    SCOPED_TRACE(testing::Message() << "planes " << planes);
    Bytes f = Bm(5, 3, 8);
    f[14 + 12] = static_cast<uint8_t>(planes);
    f[14 + 13] = static_cast<uint8_t>(planes >> 8);
    HostRun run;
    RunHost(f, &run);
    ExpectBounded(run, 5, 8);
    EXPECT_TRUE(Released(&run));
  }
  for (uint16_t bpp : {0, 1, 2, 4, 8, 16, 24, 32, 0xFFFF}) {
    SCOPED_TRACE(testing::Message() << "core bpp " << bpp);
    ByteBuilder b;
    b.FileHeader(14 + 12 + 768).Core12(5, 3, bpp).Fill(768 + 64, 0x33).Finish();
    HostRun run;
    RunHost(b.Build(), &run);
    ExpectBounded(run, 5, bpp);
    EXPECT_TRUE(Released(&run));
  }
}

// Header sizes that are odd, short, huge or longer than the file: a status,
// no copy past the header buffer, no skip or allocation by the size.
TEST(HostileHeaders, HeaderSizes) {
  const uint32_t kSizes[] = {0,  1,  11, 12, 13, 15,  16,  17,   39,         40,         41,
                             52, 56, 63, 64, 65, 108, 124, 125, 4096, 0x7FFFFFFF, 0x80000000,
                             0xFFFFFFF0, 0xFFFFFFFF};
  for (uint32_t size : kSizes) {
    for (bool longFile : {false, true}) {
      SCOPED_TRACE(testing::Message() << "header size " << size << (longFile ? " long" : " short"));
      ByteBuilder b;
      b.FileHeader(14 + 40 + 1024).U32(size).I32(4).I32(2).U16(1).U16(8).U32(0).U32(0);
      b.I32(2835).I32(2835).U32(0).U32(0);
      if (longFile) b.Fill(1024 + 200, 0x11);
      b.Finish();
      HostRun run;
      RunHost(b.Build(), &run);
      ExpectBounded(run, 4, 8);
      EXPECT_TRUE(Released(&run));
    }
  }
}

// Zero width or height: no division by zero anywhere, and the query reports
// either. A height of 0 loads with no rows; a width of 0 loads every row
// into a bitmap that holds no pixels.
TEST(HostileHeaders, ZeroWidthOrHeight) {
  struct Case {
    const char* name;
    Bytes file;
    size_t rows;
  } const kCases[] = {
      {"w0_8bit", Bm(0, 3, 8), 3},
      {"h0_8bit", Bm(5, 0, 8), 0},
      {"w0_h0", Bm(0, 0, 8), 0},
      {"h0_rle8", Bm(5, 0, 8, 1), 0},
      {"w0_rle8", Bm(0, 3, 8, 1), 3},
      {"w0_rle4", Bm(0, 3, 4, 2), 3},
      {"w0_16bit_masks", Bm(0, 3, 16, 3), 3},
      {"h0_16bit_masks", Bm(5, 0, 16, 3), 0},
      {"w0_1bit", Bm(0, 3, 1), 3},
      {"h0_24bit", Bm(5, 0, 24), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRun run;
    RunHost(c.file, &run);
    ExpectBounded(run, 5, 24);
    EXPECT_STATUS(run.infoStatus, SUCCESS);
    EXPECT_STATUS(run.status, SUCCESS);
    EXPECT_EQ(run.rowsDelivered, c.rows);
    EXPECT_TRUE(Released(&run));
  }
}

// Negative widths and a height of INT32_MIN are refused by the query and by
// the load, before any pixel memory.
TEST(HostileHeaders, NegativeWidthAndMostNegativeHeight) {
  struct Case {
    const char* name;
    Bytes file;
  } const kCases[] = {
      {"width_minus_1", Bm(-1, 2, 8)},
      {"width_int32_min", Bm(INT32_MIN, 2, 8)},
      {"height_int32_min", Bm(4, INT32_MIN, 8)},
      {"height_int32_min_rle8", Bm(4, INT32_MIN, 8, 1)},
      {"width_minus_1_top_down", Bm(-1, -2, 24)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRun run;
    RunHost(c.file, &run);
    EXPECT_STATUS(run.infoStatus, ERR_FORMAT);
    EXPECT_STATUS(run.status, ERR_FORMAT);
    EXPECT_EQ(run.bitmapAllocations, 0u);
    EXPECT_LE(run.loadPeak, kQueryBytes);
    EXPECT_TRUE(Released(&run));
  }
}

// ---------------------------------------------------------------------------
// Sizes

// Tiny files that claim huge pictures: the query takes no large memory, and
// the host's pixel limit refuses the load before any pixel memory.
TEST(HostileSizes, HugePictureInATinyFile) {
  ByteBuilder core;
  core.FileHeader(14 + 12).Core12(0xFFFF, 0xFFFF, 24).Fill(16).Finish();
  ByteBuilder array;
  array.Ascii("BA").U32(0).U32(0).U32(0).Raw(Bm(20000, 20000, 8, 1));
  // An icon whose directory says 16 x 16 and whose image header says
  // 20000 x 20000 (height counts image and mask rows).
  ByteBuilder icon;
  icon.U16(0).U16(1).U16(1).U8(16).U8(16).U8(0).U8(0).U16(1).U16(24).U32(40 + 16).U32(22);
  icon.Info40(20000, 40000, 24).Fill(16);
  struct Case {
    const char* name;
    Bytes file;
  } const kCases[] = {
      {"bm8", Bm(20000, 20000, 8)},
      {"rle8", Bm(20000, 20000, 8, 1, 0, 2)},
      {"rle4", Bm(20000, 20000, 4, 2, 0, 2)},
      {"bm24_top_down", Bm(20000, -20000, 24)},
      {"bm32_bitfields", Bm(20000, 20000, 32, 3)},
      {"one_row_of_int32_max_pixels", Bm(INT32_MAX, 1, 1)},
      {"int32_max_rows_of_no_pixels", Bm(0, INT32_MAX, 8)},
      {"core_65535_square", core.Build()},
      {"array", array.Build()},
      {"icon_image_header", icon.Build()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRun run;
    RunHost(c.file, &run);
    EXPECT_STATUS(run.infoStatus, SUCCESS);
    EXPECT_LE(run.infoPeak, kQueryBytes);
    EXPECT_STATUS(run.status, ERR_MEMORY);
    EXPECT_EQ(run.stage, "setup");
    EXPECT_EQ(run.bitmapAllocations, 0u);
    EXPECT_EQ(run.rowsDelivered, 0u);
    EXPECT_LE(run.loadPeak, kQueryBytes);
    EXPECT_TRUE(Released(&run));
  }
}

// The narrowest width at each depth whose bits + 31 leave 32 bits is refused
// by query and load alike; one pixel narrower the query reports it and the
// pixel limit refuses it.
TEST(HostileSizes, StrideOverflowAtEveryDepth) {
  for (uint16_t bpp : {4, 8, 16, 24, 32}) {
    SCOPED_TRACE(testing::Message() << "bpp " << bpp);
    const uint64_t first = (uint64_t{1} << 32) - 31;
    const int32_t overflow = static_cast<int32_t>((first + bpp - 1) / bpp);
    for (uint32_t compression : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "compression " << compression);
      HostRun over;
      RunHost(Bm(overflow, 1, bpp, compression), &over);
      EXPECT_STATUS(over.infoStatus, ERR_FORMAT);
      EXPECT_STATUS(over.status, ERR_FORMAT);
      EXPECT_EQ(over.bitmapAllocations, 0u);
      EXPECT_TRUE(Released(&over));
    }
    dibkit::LoadOptions limited;
    limited.maxPixels = 1 << 20;
    HostRun fits;
    RunHost(Bm(overflow - 1, 1, bpp), limited, &fits);
    EXPECT_STATUS(fits.infoStatus, SUCCESS);
    EXPECT_STATUS(fits.status, ERR_MEMORY);
    EXPECT_EQ(fits.bitmapAllocations, 0u);
    EXPECT_TRUE(Released(&fits));
  }
}

// Size fields the load does not need are not trusted: a file size, an image
// size or a colour count of gigabytes takes no memory and changes nothing.
TEST(HostileSizes, LyingSizeAndColourFields) {
  auto patched = [](Bytes f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return f;
  };
  const Bytes good = Bm(5, 3, 8, 0, 0, 24, 7);
  struct Case {
    const char* name;
    Bytes file;
    int32_t colors;  // the bitmap's ColorsUsed after the load
  } const kCases[] = {
      {"file_size_4g", patched(good, 2, 0xFFFFFFFF), 256},
      {"file_size_0", patched(good, 2, 0), 256},
      {"image_size_4g", patched(good, 14 + 20, 0xFFFFFFFF), 256},
      {"colours_used_257", patched(good, 14 + 32, 257), 256},
      {"colours_used_305m", patched(good, 14 + 32, 305000000), 256},
      {"colours_used_4g", patched(good, 14 + 32, 0xFFFFFFFF), 256},
      {"colours_important_4g", patched(good, 14 + 36, 0xFFFFFFFF), 256},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRun run;
    RunHost(c.file, &run);
    ExpectBounded(run, 5, 8);
    EXPECT_STATUS(run.status, SUCCESS);
    EXPECT_EQ(run.bitmap.ColorsUsed(), c.colors);
    EXPECT_EQ(run.rowsDelivered, 3u);
    EXPECT_TRUE(Released(&run));
  }
  // A colour count beyond 2^bpp at 1 and 4 bits reads no more than 2^bpp
  // entries either; the pixels follow the offset, not the count.
  for (uint16_t bpp : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "bpp " << bpp);
    HostRun run;
    RunHost(Bm(5, 3, bpp, 0, 0xFFFFFFFF, 24), &run);
    ExpectBounded(run, 5, bpp);
    EXPECT_LE(run.bitmap.ColorsUsed(), 1 << bpp);
    EXPECT_TRUE(Released(&run));
  }
}

// Indices past a short palette show zeroed entries; nothing past 256 is read.
TEST(HostileSizes, PixelIndexBeyondThePalette) {
  ByteBuilder b;
  b.FileHeader(14 + 40 + 8).Info40(4, 1, 8, 0, 2).U8(10).U8(20).U8(30).U8(0).U8(40).U8(50).U8(60).U8(0);
  b.Raw({0, 1, 2, 255}).Finish();
  HostRun run;
  RunHost(b.Build(), &run);
  ASSERT_STATUS(run.status, SUCCESS);
  ASSERT_STATUS(run.rgbaStatus, SUCCESS);
  const Bytes want = {30, 20, 10, 255, 60, 50, 40, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  EXPECT_EQ(run.rgba.pixels, want);
  EXPECT_TRUE(Released(&run));
}

// ---------------------------------------------------------------------------
// Bit-field masks

// Masks of 0, all ones, overlapping, gapped, a single top bit or wider than a
// channel: defined results, no shift of 32 or more (the sanitizer build
// catches one), for 16-bit files and for the raw road.
TEST(HostileMasks, OddMasks) {
  struct Masks {
    const char* name;
    uint32_t r, g, b;
  } const kMasks[] = {
      {"zero", 0, 0, 0},
      {"all_ones", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {"overlapping", 0xFF00, 0x0FF0, 0x00FF},
      {"gapped", 0xA000, 0x0505, 0x0050},
      {"top_bit", 0x80000000, 0x80000000, 0x80000000},
      {"high_half", 0xFFFF0000, 0xFF000000, 0x00FF0000},
      {"wide_red", 0xFFFF, 0, 0},
      {"one_bit_each", 0x8000, 0x0001, 0x0100},
  };
  for (const Masks& m : kMasks) {
    for (uint16_t bpp : {16, 32}) {
      SCOPED_TRACE(testing::Message() << m.name << " bpp " << bpp);
      ByteBuilder b;
      b.FileHeader(14 + 40 + 12).Info40(5, 3, bpp, 3).U32(m.r).U32(m.g).U32(m.b);
      b.Fill(64, 0xA5).Finish();
      HostRun run;
      RunHost(b.Build(), &run);
      ExpectBounded(run, 5, bpp);
      EXPECT_TRUE(Released(&run));
    }
    SCOPED_TRACE(testing::Message() << m.name << " raw");
    dt::TempFile f(ByteBuilder().Fill(64, 0xC3).Build(), "raw.bin");
    dibkit::RawOptions o;
    o.format = FMT_RAW_BITFIELDS;
    o.width = 5;
    o.height = 3;
    o.bitsPerPixel = 16;
    o.hasMasks = true;
    o.masks[0] = m.r;
    o.masks[1] = m.g;
    o.masks[2] = m.b;
    dibkit::Bitmap bitmap;
    dibkit::LoadReport report;
    const int32_t status = dibkit::LoadRaw(f.Path(), o, &bitmap, &report);
    EXPECT_TRUE(KnownStatus(status)) << status;
    if (status == SUCCESS) {
      dibkit::Rgba rgba;
      EXPECT_STATUS(dibkit::ToRgba(bitmap, &rgba), SUCCESS);
    }
    EXPECT_TRUE(Released(&bitmap));
  }
}

// ---------------------------------------------------------------------------
// RLE

// An RLE file stored top row first: decoded like any other (rows in stream
// order), reported top-down, nothing stored past a row.
TEST(HostileRle, NegativeHeight) {
  for (uint16_t bpp : {8, 4}) {
    SCOPED_TRACE(testing::Message() << "bpp " << bpp);
    const uint32_t compression = bpp == 8 ? 1 : 2;
    const int entries = 1 << bpp;
    ByteBuilder b;
    b.FileHeader(14 + 40 + 4 * entries).Info40(4, -2, bpp, compression).Palette4(entries);
    b.Raw({0x02, 0x03, 0x00, 0x00, 0x09, 0x01, 0x00, 0x01}).Finish();
    HostRun run;
    RunHost(b.Build(), &run);
    ExpectBounded(run, 4, bpp);
    if (run.status == SUCCESS) {
      EXPECT_EQ(run.bitmap.ViewPerspective(), VIEW_TOP_DOWN);
      EXPECT_EQ(run.rowsDelivered, 2u);
      ASSERT_EQ(run.bitmap.Height(), 2);
      if (bpp == 8) {
        EXPECT_EQ(Bytes(run.bitmap.Row(0), run.bitmap.Row(0) + 4), (Bytes{3, 3, 0, 0}));
        EXPECT_EQ(Bytes(run.bitmap.Row(1), run.bitmap.Row(1) + 4), (Bytes{1, 1, 1, 1}));
      } else {
        // A run of 2 of 0x03 is the pixels 0, 3; a run of 9 of 0x01 is
        // clipped at the 8 pixels of the stride.
        EXPECT_EQ(Bytes(run.bitmap.Row(0), run.bitmap.Row(0) + 4), (Bytes{0x03, 0, 0, 0}));
        EXPECT_EQ(Bytes(run.bitmap.Row(1), run.bitmap.Row(1) + 4), (Bytes{1, 1, 1, 1}));
      }
    }
    EXPECT_TRUE(Released(&run));
  }
}

// Deltas with a large dy and runs past the row and the image: every row the
// picture has is delivered once, each exactly its stride, nothing beyond.
TEST(HostileRle, DeltasAndRunsPastTheImage) {
  struct Case {
    const char* name;
    uint16_t bpp;
    Bytes stream;
  } const kCases[] = {
      {"dy_255_from_row_0", 8, {0x01, 0x07, 0x00, 0x02, 0x00, 0xFF, 0x01, 0x08, 0x00, 0x00}},
      {"dx_255_dy_255", 8, {0x00, 0x02, 0xFF, 0xFF, 0x05, 0x09, 0x00, 0x01}},
      {"run_255_then_literal_255", 8,
       ByteBuilder().Raw({0xFF, 0x11, 0x00, 0xFF}).Fill(256, 0x22).Raw({0x00, 0x01}).Build()},
      {"rle4_run_255_then_delta", 4, {0xFF, 0x12, 0x00, 0x02, 0xFF, 0x01, 0x03, 0x45, 0x00, 0x01}},
      {"rle4_literal_255", 4, ByteBuilder().Raw({0x00, 0xFF}).Fill(128, 0x67).Raw({0x00, 0x01}).Build()},
      {"only_end_of_lines", 8, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int entries = 1 << c.bpp;
    ByteBuilder b;
    b.FileHeader(14 + 40 + 4 * entries).Info40(3, 3, c.bpp, c.bpp == 8 ? 1 : 2).Palette4(entries);
    b.Raw(c.stream).Finish();
    HostRun run;
    RunHost(b.Build(), &run);
    ExpectBounded(run, 3, c.bpp);
    EXPECT_STATUS(run.status, SUCCESS);
    EXPECT_EQ(run.rowsDelivered, 3u);
    EXPECT_TRUE(Released(&run));
  }
}

// A 2-byte RLE stream behind a header claiming 2^28 rows: the host's pixel
// limit refuses it before any memory; under a smaller limit a picture of
// many rows loads in time linear in its rows (empty rows after the end), and
// a flood of deltas in a tall picture is bounded the same way.
TEST(HostileRle, TimeBombs) {
  {
    HostRun run;
    RunHost(Bm(2, 1 << 28, 8, 1, 0, 2, 0), &run);
    EXPECT_STATUS(run.infoStatus, SUCCESS);
    EXPECT_STATUS(run.status, ERR_MEMORY);
    EXPECT_EQ(run.stage, "setup");
    EXPECT_EQ(run.bitmapAllocations, 0u);
    EXPECT_TRUE(Released(&run));
  }
  dibkit::LoadOptions limited;
  limited.maxPixels = 1 << 16;
  {
    HostRun run;
    RunHost(Bm(1, 1 << 28, 8, 1, 0, 2, 0), limited, &run);
    EXPECT_STATUS(run.status, ERR_MEMORY);
    EXPECT_EQ(run.bitmapAllocations, 0u);
    EXPECT_TRUE(Released(&run));
  }
  {
    // A picture 0 pixels wide still delivers every row: each row counts as
    // one pixel against the limit, or a header claiming 2^31 rows of nothing
    // would run for hours. Plain and RLE, through the header road and raw.
    for (uint32_t compression : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "zero width, compression " << compression);
      HostRun run;
      RunHost(Bm(0, 1 << 20, compression == 3 ? 16 : 8, compression, 0, 2, 0), limited, &run);
      EXPECT_STATUS(run.infoStatus, SUCCESS);
      EXPECT_STATUS(run.status, ERR_MEMORY);
      EXPECT_EQ(run.stage, "setup");
      EXPECT_EQ(run.rowsDelivered, 0u);
      EXPECT_TRUE(Released(&run));
    }
    for (int32_t format : {FMT_RAW, FMT_RAW_RLE8}) {
      SCOPED_TRACE(testing::Message() << "zero width raw, format " << format);
      dt::TempFile f(Bytes{0x00, 0x01}, "raw.bin");
      dibkit::RawOptions o;
      o.maxPixels = limited.maxPixels;
      o.format = format;
      o.width = 0;
      o.height = 1 << 20;
      o.bitsPerPixel = 8;
      dibkit::Bitmap bitmap;
      dibkit::LoadReport report;
      EXPECT_STATUS(dibkit::LoadRaw(f.Path(), o, &bitmap, &report), ERR_MEMORY);
      EXPECT_EQ(report.stage, "setup");
      EXPECT_TRUE(report.rows.empty());
      EXPECT_TRUE(Released(&bitmap));
    }
  }
  {
    // Within the limit: 2^16 rows, every one delivered, all but the first
    // empty.
    HostRun run;
    ByteBuilder b;
    b.FileHeader(14 + 40 + 1024).Info40(1, 1 << 16, 8, 1).Palette4(256).Raw({0x01, 0x42}).Finish();
    RunHost(b.Build(), limited, &run);
    ASSERT_STATUS(run.status, SUCCESS);
    EXPECT_EQ(run.rowsDelivered, size_t{1} << 16);
    EXPECT_LE(run.loadPeak, kLoadBytesBeyondRows + RowBound(1, 8));
    EXPECT_TRUE(Released(&run));
  }
  {
    // A flood of deltas (dy 255 each) over 2^16 rows, then more deltas
    // than the picture has rows.
    ByteBuilder b;
    b.FileHeader(14 + 40 + 1024).Info40(1, 1 << 16, 8, 1).Palette4(256);
    for (int i = 0; i < 1000; ++i) b.Raw({0x00, 0x02, 0xFF, 0xFF});
    b.Finish();
    HostRun run;
    RunHost(b.Build(), limited, &run);
    EXPECT_STATUS(run.status, SUCCESS);
    EXPECT_EQ(run.rowsDelivered, size_t{1} << 16);
    EXPECT_TRUE(Released(&run));
  }
}

// ---------------------------------------------------------------------------
// Icons and cursors

struct IconEntry {
  uint8_t w = 16, h = 16;
  uint16_t bits = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

Bytes IconFile(uint16_t count, const std::vector<IconEntry>& entries, const Bytes& tail) {
  ByteBuilder b;
  b.U16(0).U16(1).U16(count);
  for (const IconEntry& e : entries) {
    b.U8(e.w).U8(e.h).U8(0).U8(0).U16(1).U16(e.bits).U32(e.size).U32(e.offset);
  }
  b.Raw(tail);
  return b.Build();
}

// A 4 x 4 24-bit icon image: header (height doubled), rows, AND mask.
Bytes IconImage(int32_t w = 4, int32_t h = 8, uint16_t bpp = 24) {
  ByteBuilder b;
  b.Info40(w, h, bpp).Fill(4 * 12, 0x44).Fill(4 * 4, 0);
  return b.Build();
}

TEST(HostileIcons, DirectoriesAndEntries) {
  const Bytes image = IconImage();
  const uint32_t n = static_cast<uint32_t>(image.size());
  struct Case {
    const char* name;
    Bytes file;
    int32_t page;
    int32_t status;
  } const kCases[] = {
      // Directories that claim more entries than they hold.
      {"count_65535_one_entry", IconFile(0xFFFF, {{16, 16, 0, n, 22}}, image), 1, ERR_READ},
      {"count_65535_last_page", IconFile(0xFFFF, {{16, 16, 0, n, 22}}, image), 65535, ERR_READ},
      {"count_2_one_entry", IconFile(2, {{16, 16, 0, n, 22}}, image), 2, ERR_READ},
      // Image offsets into the directory (its bytes are no image header),
      // past the end, and where offset + header + palette wraps 2^32.
      {"offset_inside_directory", IconFile(1, {{16, 16, 0, n, 6}}, image), 1, FAILURE},
      {"offset_0", IconFile(1, {{16, 16, 0, n, 0}}, image), 1, FAILURE},
      {"offset_past_end", IconFile(1, {{16, 16, 0, n, 0x10000}}, image), 1, ERR_READ},
      {"offset_wraps_with_header", IconFile(1, {{16, 16, 0, n, 0xFFFFFFFF - 39}}, image), 1, ERR_READ},
      {"offset_wraps_with_palette", IconFile(1, {{16, 16, 0, n, 0xFFFFFFFF - 100}}, image), 1, ERR_READ},
      {"offset_4g_minus_1", IconFile(1, {{16, 16, 0, n, 0xFFFFFFFF}}, image), 1, ERR_READ},
      // A bitmap image's size field and the directory's size are not used.
      {"size_4g", IconFile(1, {{16, 16, 0, 0xFFFFFFFF, 22}}, image), 1, SUCCESS},
      {"size_0", IconFile(1, {{16, 16, 0, 0, 22}}, image), 1, SUCCESS},
      {"width_0_entries_256", IconFile(1, {{0, 0, 0, n, 22}}, image), 1, SUCCESS},
      // Pages out of range are clamped.
      {"page_0", IconFile(1, {{16, 16, 0, n, 22}}, image), 0, SUCCESS},
      {"page_minus_5", IconFile(1, {{16, 16, 0, n, 22}}, image), -5, SUCCESS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dibkit::LoadOptions options;
    options.page = c.page;
    HostRun run;
    RunHost(c.file, options, &run);
    ExpectBounded(run, 4, 24);
    EXPECT_STATUS(run.status, c.status);
    EXPECT_EQ(run.rowsDelivered, c.status == SUCCESS ? 4u : 0u);
    EXPECT_TRUE(Released(&run));
  }
}

// Image headers that contradict the directory, claim huge heights or
// illegal depths, or lack their mask: the same checks as a bitmap header,
// and no row or mask row outside the target.
TEST(HostileIcons, ImageHeaders) {
  auto one = [](const Bytes& image, uint16_t bits = 0) {
    return IconFile(1, {{16, 16, bits, static_cast<uint32_t>(image.size()), 22}}, image);
  };
  const Bytes good = IconImage();
  Bytes noMask(good.begin(), good.end() - 16);
  Bytes halfMask(good.begin(), good.end() - 8);
  struct Case {
    const char* name;
    Bytes file;
    int32_t status;
  } const kCases[] = {
      {"good", one(good), SUCCESS},
      {"directory_says_32_bits", one(good, 32), SUCCESS},
      {"odd_stored_height", one(IconImage(4, 7)), SUCCESS},
      {"stored_height_1", one(IconImage(4, 1)), SUCCESS},
      {"stored_height_0", one(IconImage(4, 0)), SUCCESS},
      {"stored_height_negative", one(IconImage(4, -8)), SUCCESS},
      // Halved, it is a picture of 2^30 rows stored top row first.
      {"stored_height_int32_min", one(IconImage(4, INT32_MIN)), ERR_MEMORY},
      {"height_huge", one(IconImage(4, 0x7FFFFFFE)), ERR_MEMORY},
      {"width_huge", one(IconImage(0x7FFFFFF0, 8)), ERR_FORMAT},
      {"width_negative", one(IconImage(-4, 8)), ERR_FORMAT},
      {"depth_7", one(IconImage(4, 8, 7)), ERR_FORMAT},
      {"depth_0", one(IconImage(4, 8, 0)), ERR_FORMAT},
      {"depth_64", one(IconImage(4, 8, 64)), ERR_FORMAT},
      // A short mask fails the load with the status of the mask bitmap's
      // release, after every row but the last went out.
      {"mask_missing", one(noMask), ERR_READ},
      {"mask_half", one(halfMask), ERR_READ},
      {"header_size_huge",
       one(ByteBuilder().U32(0xFFFFFFFF).Raw(Bytes(good.begin() + 4, good.end())).Build()), FAILURE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRun run;
    RunHost(c.file, &run);
    ExpectBounded(run, 4, 24);
    EXPECT_STATUS(run.status, c.status);
    if (run.status == SUCCESS) {
      EXPECT_EQ(static_cast<int32_t>(run.rowsDelivered), run.bitmap.Height());
    } else if (run.status == ERR_READ) {
      EXPECT_EQ(static_cast<int32_t>(run.rowsDelivered), run.info.Height - 1);
    } else {
      EXPECT_EQ(run.rowsDelivered, 0u);
    }
    EXPECT_TRUE(Released(&run));
  }
}

// CRC-32 of a PNG chunk's type and data.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A PNG icon entry whose stream's header claims side x side pixels over the
// data of a 2 x 2 picture: the query reports the claim, the host's limit or
// the decoder refuses it, and nothing takes memory by the claim beyond the
// target bitmap the host agreed to.
TEST(HostileIcons, PngStreamClaimingAHugePicture) {
  Bytes png;
  {
    dt::TempFile f;
    dibkit::Rgba img;
    img.width = 2;
    img.height = 2;
    img.pixels.assign(16, 0x80);
    ASSERT_STATUS(dibkit::WritePng(f.Path(), img), SUCCESS);
    png = f.Read();
  }
  ASSERT_GT(png.size(), 33u);
  struct Case {
    const char* name;
    uint32_t side;
    int32_t status;
  } const kCases[] = {
      {"beyond_the_pixel_limit", 20000, ERR_MEMORY},
      {"within_the_limit_not_in_the_stream", 4096, ERR_FORMAT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes stream = png;
    for (int i = 0; i < 4; ++i) {
      stream[16 + i] = static_cast<uint8_t>(c.side >> (24 - 8 * i));
      stream[20 + i] = static_cast<uint8_t>(c.side >> (24 - 8 * i));
    }
    const uint32_t crc = Crc32(&stream[12], 17);
    for (int i = 0; i < 4; ++i) stream[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    const Bytes file =
        IconFile(1, {{0, 0, 32, static_cast<uint32_t>(stream.size()), 22}}, stream);
    HostRun run;
    RunHost(file, &run);
    EXPECT_STATUS(run.infoStatus, SUCCESS);
    EXPECT_EQ(run.info.Width, static_cast<int32_t>(c.side));
    EXPECT_LE(run.infoPeak, kQueryBytes + file.size());
    EXPECT_STATUS(run.status, c.status);
    EXPECT_LE(run.loadPeak, kQueryBytes + file.size());
    EXPECT_EQ(run.rowsDelivered, 0u);
    EXPECT_TRUE(Released(&run));
  }
}

// ---------------------------------------------------------------------------
// Raw data

TEST(HostileRaw, GeometryAndOffsetBeyondTheData) {
  const Bytes data = ByteBuilder().Fill(10, 0x66).Build();
  struct Case {
    const char* name;
    int32_t format, width, height, bpp;
    bool tolerate;
    bool useOffset;
    uint64_t offset;
    int32_t status;
  } const kCases[] = {
      {"huge_geometry", FMT_RAW, 20000, 20000, 8, false, false, 0, ERR_MEMORY},
      {"huge_geometry_rle8", FMT_RAW_RLE8, 20000, 20000, 8, false, false, 0, ERR_MEMORY},
      {"huge_width_one_row", FMT_RAW, 0x7FFFFFF0, 1, 1, false, false, 0, ERR_MEMORY},
      {"stride_overflow", FMT_RAW, 0x40000000, 1, 32, false, false, 0, ERR_FORMAT},
      {"more_rows_than_data", FMT_RAW, 8, 8, 8, false, false, 0, ERR_READ},
      {"more_rows_than_data_tolerated", FMT_RAW, 8, 8, 8, true, false, 0, SUCCESS},
      {"offset_past_end", FMT_RAW, 2, 2, 8, false, true, 1000, ERR_READ},
      {"offset_beyond_2g", FMT_RAW, 2, 2, 8, false, true, uint64_t{1} << 40, 0},
      {"offset_minus_1", FMT_RAW, 2, 2, 8, false, true, ~uint64_t{0}, 0},
      {"rle4_short_stream", FMT_RAW_RLE4, 64, 64, 4, false, false, 0, SUCCESS},
      {"negative_height", FMT_RAW, 2, -2, 8, false, false, 0, 0},
      {"zero_width", FMT_RAW, 0, 2, 8, false, false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dt::TempFile f(data, "raw.bin");
    dibkit::RawOptions o;
    o.format = c.format;
    o.width = c.width;
    o.height = c.height;
    o.bitsPerPixel = c.bpp;
    o.tolerateShortRead = c.tolerate;
    o.useOffset = c.useOffset;
    o.offset = c.offset;
    dibkit::Bitmap bitmap;
    dibkit::LoadReport report;
    dibkit::ledger::Reset();
    const int32_t status = dibkit::LoadRaw(f.Path(), o, &bitmap, &report);
    EXPECT_TRUE(KnownStatus(status)) << status;
    if (c.status != 0) {
      EXPECT_STATUS(status, c.status);
    }
    if (report.stage == "setup") {
      EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kAllocateBitmap), 0u);
    }
    if (c.status == ERR_MEMORY) {
      EXPECT_EQ(report.stage, "setup");
    }
    EXPECT_LE(dibkit::ledger::Snapshot().peakBytes,
              kLoadBytesBeyondRows + RowBound(c.width > 64 ? 64 : c.width, c.bpp));
    EXPECT_TRUE(Released(&bitmap));
  }
}

// ---------------------------------------------------------------------------
// No uninitialised byte in any output

// Compression 4 at 24 bits reads no pixel data: the rows delivered are
// zeros over their whole stride, at record level and in the host's bitmap,
// with a band or without; the stride's padding of every row read is what the
// file holds, never leftovers from elsewhere.
// A compression that no row reader decodes (JPEG or PNG data in a bitmap,
// alpha bit-fields) would give a blank picture for the file's: the load
// refuses it before any row, with or without a band, while the query still
// describes the header.
TEST(HostileOutput, CompressionThatReadsNothingIsRefusedBeforeAnyRow) {
  struct Case {
    const char* name;
    uint16_t bpp;
    uint32_t compression;
  } const kCases[] = {
      {"jpeg_24", 24, 4}, {"png_32", 32, 5}, {"alpha_bitfields_32", 32, 6},
      {"odd_16", 16, 9},  {"odd_1", 1, 0x80000000u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteBuilder b;
    b.FileHeader(14 + 40 + (c.bpp == 1 ? 8 : 0)).Info40(5, 4, c.bpp, c.compression);
    if (c.bpp == 1) b.Palette4(2);
    b.Fill(256, 0xEE).Finish();
    const Bytes file = b.Build();
    {
      Delivered d;
      RecordLoad r;
      r.width = 5;
      r.height = 4;
      r.bpp = c.bpp;
      EXPECT_STATUS(LoadRecord(file, r, &d, nullptr), ERR_FORMAT);
      EXPECT_TRUE(d.rows.empty());
      EXPECT_TRUE(dt::LedgerBalanced());
    }
    for (bool band : {false, true}) {
      SCOPED_TRACE(band ? "band" : "whole");
      dibkit::LoadOptions options;
      options.useBand = band;
      options.bandTop = 1;
      options.bandRows = 2;
      HostRun run;
      RunHost(file, options, &run);
      EXPECT_STATUS(run.infoStatus, SUCCESS);
      EXPECT_STATUS(run.status, ERR_FORMAT);
      EXPECT_EQ(run.rowsDelivered, 0u);
      EXPECT_TRUE(Released(&run));
    }
  }
}

// A first row cut short (tolerated) and RLE rows after an early end: the
// bytes the file did not give are zeros, not whatever the buffers held.
TEST(HostileOutput, BytesNotInTheFileAreZero) {
  {
    ByteBuilder b;
    b.FileHeader(14 + 40 + 1024).Info40(8, 1, 8).Palette4(256).Raw({1, 2, 3}).Finish();
    Delivered d;
    RecordLoad r;
    r.width = 8;
    r.height = 1;
    r.optionFlags = OPT_TOLERATE_SHORT_READ;
    const int32_t status = LoadRecord(b.Build(), r, &d, nullptr);
    EXPECT_TRUE(KnownStatus(status));
    if (status == SUCCESS) {
      ASSERT_EQ(d.rows.size(), 1u);
      EXPECT_EQ(Bytes(d.rows[0].begin() + 3, d.rows[0].end()), Bytes(d.rows[0].size() - 3, 0));
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
  for (uint16_t bpp : {8, 4}) {
    SCOPED_TRACE(testing::Message() << "rle bpp " << bpp);
    const int entries = 1 << bpp;
    ByteBuilder b;
    b.FileHeader(14 + 40 + 4 * entries).Info40(6, 3, bpp, bpp == 8 ? 1 : 2).Palette4(entries);
    b.Raw({0x06, 0x77}).Finish();
    Delivered d;
    RecordLoad r;
    r.width = 6;
    r.height = 3;
    r.bpp = bpp;
    ASSERT_STATUS(LoadRecord(b.Build(), r, &d, nullptr), SUCCESS);
    ASSERT_EQ(d.rows.size(), 3u);
    const size_t used = bpp == 8 ? 6 : 3;
    EXPECT_EQ(Bytes(d.rows[0].begin() + used, d.rows[0].end()), Bytes(d.rows[0].size() - used, 0));
    EXPECT_EQ(d.rows[1], Bytes(d.rows[1].size(), 0));
    EXPECT_EQ(d.rows[2], Bytes(d.rows[2].size(), 0));
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

}  // namespace
