// The load driver: every header kind and depth, palettes of every length
// rule, bit-field masks, colour orders, resolutions, view perspectives, the
// refusals and their statuses, the raw road, a fault sweep over
// representative loads, and loads on several threads at once.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"

namespace {

using dibkit::FaultKind;
using dt::ByteBuilder;
using dt::Bytes;
using dt::Delivered;
using dt::RecordRow;

// ---------------------------------------------------------------------------
// Record-level load. The target is set up as the host would from the query;
// rows are recorded by a callback of the test, or stored by the host's own
// row sink into allocated pixels (fault sweeps, so that the sink's faults
// fire too).

constexpr int32_t kUnsetResolution = 11;  // what the target holds before the load

struct Load {
  int32_t format = FMT_BMP;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bpp = 8;
  int32_t order = 2;  // none of 0, 1 and 7: the file's order is set
  int32_t colorsUsed = -1;  // -1: 2^bpp up to 8 bits, else 0
  int32_t bufferSize = 65536;
  int32_t keep = 0;
  bool sink = false;  // the host's row sink into allocated pixels
  // Raw road.
  int32_t useOffset = 0;
  uint64_t offset = 0;
  uint32_t rawFlags = 0;
  std::vector<tagRGBQUAD> palette;
  uint32_t masks[3] = {0, 0, 0};
};

struct Result {
  int32_t status = 0;
  Delivered delivered;
  int32_t colorsUsed = 0;
  std::vector<tagRGBQUAD> palette;  // the bitmap's 256 entries
  int32_t view = 0;
  int32_t order = 0;
  int32_t xRes = 0;
  int32_t yRes = 0;
  uint32_t masks[3] = {0, 0, 0};
  std::vector<Bytes> stored;  // sink: the bitmap's rows
  uint64_t opens = 0;
};

Result LoadPath(const std::string& path, const Load& load) {
  Result out;
  const std::u16string name = dibkit::ToUtf16(path);
  dibkit::Bitmap bitmap;
  _BITMAPHANDLE* h = bitmap.handle();
  (void)V_InitBitmap(h, sizeof(_BITMAPHANDLE), load.width, load.height, load.bpp);
  h->Width = load.width;
  h->Height = load.height;
  h->BitsPerPixel = load.bpp;
  h->Order = load.order;
  h->XResolution = kUnsetResolution;
  h->YResolution = kUnsetResolution;
  h->ColorsUsed = load.colorsUsed >= 0 ? load.colorsUsed
                  : (load.bpp >= 1 && load.bpp <= 8 ? 1 << load.bpp : 0);
  if (load.sink) {
    EXPECT_STATUS(V_AllocateBitmap(h, 1), SUCCESS);
  }
  _FILEINFO info;
  std::memset(&info, 0, sizeof info);
  info.Format = load.format;
  _FILEOPTIONS options;
  std::memset(&options, 0, sizeof options);
  options.PageNumber = 1;
  _LOADDISPATCH ld;
  std::memset(&ld, 0, sizeof ld);
  ld.uStructSize = sizeof ld;
  ld.pszFileName = name.c_str();
  ld.pBitmap = h;
  out.delivered.keep = load.keep;
  if (load.sink) {
    ld.pfnRowCallback = dibkit_RowSink;
    ld.pUserData = nullptr;
  } else {
    ld.pfnRowCallback = RecordRow;
    ld.pUserData = &out.delivered;
  }
  ld.nReadBufferSize = load.bufferSize;
  ld.pFileInfo = &info;
  ld.bUseOffset = load.useOffset;
  ld.nOffset = load.offset;
  ld.uRawFlags = load.rawFlags;
  for (size_t i = 0; i < load.palette.size() && i < 256; ++i) ld.Palette[i] = load.palette[i];
  ld.uRedMask = load.masks[0];
  ld.uGreenMask = load.masks[1];
  ld.uBlueMask = load.masks[2];
  ld.pLoadOptions = &options;
  ld.pfnLoadFromMemory = dibkit_LoadFromMemory;
  const uint64_t opensBefore = dibkit::ledger::Opens();
  out.status = fltLoadBMP(&ld);
  out.opens = dibkit::ledger::Opens() - opensBefore;
  out.colorsUsed = h->ColorsUsed;
  if (h->Palette != nullptr) out.palette.assign(h->Palette, h->Palette + 256);
  out.view = h->ViewPerspective;
  out.order = h->Order;
  out.xRes = h->XResolution;
  out.yRes = h->YResolution;
  out.masks[0] = ld.uRedMask;
  out.masks[1] = ld.uGreenMask;
  out.masks[2] = ld.uBlueMask;
  if (load.sink) {
    for (int32_t r = 0; r < bitmap.Height(); ++r) {
      const uint8_t* row = bitmap.Row(r);
      if (row) out.stored.emplace_back(row, row + bitmap.BytesPerLine());
    }
  }
  return out;
}

Result LoadBytes(const Bytes& file, const Load& load) {
  dt::TempFile tmp(file);
  return LoadPath(tmp.Path(), load);
}

bool SameEntry(const tagRGBQUAD& a, const tagRGBQUAD& b) {
  return a.rgbBlue == b.rgbBlue && a.rgbGreen == b.rgbGreen && a.rgbRed == b.rgbRed &&
         a.rgbReserved == b.rgbReserved;
}

tagRGBQUAD Entry(uint8_t b, uint8_t g, uint8_t r) { return tagRGBQUAD{b, g, r, 0}; }

// ---------------------------------------------------------------------------
// Fixtures

// OS/2 2.x header (and the longer Windows headers) of `size` bytes: the
// fields at their offsets as far as the size reaches.
ByteBuilder& Os2Header(ByteBuilder& b, uint32_t size, int32_t w, int32_t h, uint16_t bpp,
                       uint32_t compression = 0, int32_t xppm = 0, int32_t yppm = 0,
                       uint32_t colorsUsed = 0) {
  ByteBuilder full;
  full.U32(size).I32(w).I32(h).U16(1).U16(bpp).U32(compression).U32(0).I32(xppm).I32(yppm);
  full.U32(colorsUsed).U32(0);
  full.Fill(size > full.Size() ? size - full.Size() : 0);
  Bytes bytes = full.Build();
  bytes.resize(size);
  return b.Raw(bytes);
}

// 3-byte core palette, entry i = (i, 2i, 3i).
ByteBuilder& Palette3(ByteBuilder& b, int n) {
  for (int i = 0; i < n; ++i) b.U8(i).U8(2 * i).U8(3 * i);
  return b;
}

Bytes RowBytes(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

class LoadDriver : public dt::LedgerTest {};

// ---------------------------------------------------------------------------
// Successful loads of every header kind

struct KindCase {
  const char* name;
  Bytes file;
  Load load;
  std::vector<Bytes> rows;           // every delivered row, load.keep bytes
  int32_t colorsUsed;
  std::vector<tagRGBQUAD> palette;  // expected leading entries; the rest up to colorsUsed zero
  int32_t view;
  int32_t order;
  int32_t xRes, yRes;
  uint32_t masks[3];
};

Load Target(int32_t w, int32_t h, int32_t bpp, int32_t keep, int32_t format = FMT_BMP) {
  Load l;
  l.format = format;
  l.width = w;
  l.height = h;
  l.bpp = bpp;
  l.keep = keep;
  return l;
}

std::vector<tagRGBQUAD> Grey4(int n) {  // what ByteBuilder::Palette4 writes, reserved forced 0
  std::vector<tagRGBQUAD> p;
  for (int i = 0; i < n; ++i) p.push_back(Entry(i, i, i));
  return p;
}

std::vector<tagRGBQUAD> Core3(int n) {
  std::vector<tagRGBQUAD> p;
  for (int i = 0; i < n; ++i) p.push_back(Entry(i, 2 * i, 3 * i));
  return p;
}

std::vector<KindCase> KindCases() {
  std::vector<KindCase> cases;
  const int32_t U = kUnsetResolution;
  {
    ByteBuilder b;
    b.FileHeader(14 + 40 + 8).Info40(9, 2, 1, 0, 0, 2835, 3780).Palette4(2);
    b.Raw({0xAA, 0x80, 0, 0, 0x55, 0x00, 0, 0}).Finish();
    cases.push_back({"info40_1bit", b.Build(), Target(9, 2, 1, 4),
                     {RowBytes({0xAA, 0x80, 0, 0}), RowBytes({0x55, 0, 0, 0})}, 2, Grey4(2),
                     VIEW_BOTTOM_UP, ORDER_RGB, 72, 96, {0, 0, 0}});
  }
  {
    ByteBuilder b;
    b.FileHeader(14 + 40 + 64).Info40(3, 1, 4, 0, 0, 0, 3780).Palette4(16).Raw({0x12, 0x30, 0, 0}).Finish();
    cases.push_back({"info40_4bit_x_resolution_0_left_alone", b.Build(), Target(3, 1, 4, 4),
                     {RowBytes({0x12, 0x30, 0, 0})}, 16, Grey4(16), VIEW_BOTTOM_UP, ORDER_RGB, U, 96, {0, 0, 0}});
  }
  {
    // 16 colours stored: 16 entries read, the bitmap gets 256, 240 black.
    ByteBuilder b;
    b.FileHeader(14 + 40 + 64).Info40(2, -2, 8, 0, 16).Palette4(16).Raw({1, 2, 0, 0, 3, 4, 0, 0}).Finish();
    cases.push_back({"info40_8bit_16_colours_top_down", b.Build(), Target(2, 2, 8, 4),
                     {RowBytes({1, 2, 0, 0}), RowBytes({3, 4, 0, 0})}, 256, Grey4(16), VIEW_TOP_DOWN,
                     ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    // A colour count above 2^bpp reads 2^bpp entries.
    ByteBuilder b;
    b.FileHeader(14 + 40 + 8).Info40(1, 1, 1, 0, 300).Palette4(2).Raw({0x80, 0, 0, 0}).Finish();
    cases.push_back({"info40_colours_used_above_2_to_bpp", b.Build(), Target(1, 1, 1, 4),
                     {RowBytes({0x80, 0, 0, 0})}, 2, Grey4(2), VIEW_BOTTOM_UP, ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    ByteBuilder b;
    b.FileHeader(54).Info40(1, 1, 16).Raw({0x1F, 0x7C, 0, 0}).Finish();
    cases.push_back({"info40_16bit", b.Build(), Target(1, 1, 16, 4), {RowBytes({0x1F, 0x7C, 0, 0})},
                     0, {}, VIEW_BOTTOM_UP, ORDER_BGR, U, U, {0, 0, 0}});
  }
  {
    ByteBuilder b;
    b.FileHeader(54).Info40(1, 2, 24).Raw({1, 2, 3, 0, 4, 5, 6, 0}).Finish();
    cases.push_back({"info40_24bit", b.Build(), Target(1, 2, 24, 4),
                     {RowBytes({1, 2, 3, 0}), RowBytes({4, 5, 6, 0})}, 0, {}, VIEW_BOTTOM_UP, ORDER_BGR,
                     U, U, {0, 0, 0}});
  }
  {
    ByteBuilder b;
    b.FileHeader(66).Info40(1, 1, 32, 3).U32(0xFF0000).U32(0xFF00).U32(0xFF).Raw({1, 2, 3, 4}).Finish();
    cases.push_back({"info40_32bit_888_masks", b.Build(), Target(1, 1, 32, 4), {RowBytes({1, 2, 3, 4})},
                     0, {}, VIEW_BOTTOM_UP, ORDER_BGR, U, U, {0xFF0000, 0xFF00, 0xFF}});
  }
  {
    // Core header: unsigned height, 3-byte palette, no resolution.
    ByteBuilder b;
    b.FileHeader(14 + 12 + 48).Core12(3, 2, 4);
    Palette3(b, 16).Raw({0x12, 0x30, 0, 0, 0x45, 0x60, 0, 0}).Finish();
    cases.push_back({"core12_4bit", b.Build(), Target(3, 2, 4, 4),
                     {RowBytes({0x12, 0x30, 0, 0}), RowBytes({0x45, 0x60, 0, 0})}, 16, Core3(16),
                     VIEW_BOTTOM_UP, ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    ByteBuilder b;
    b.FileHeader(14 + 12 + 768).Core12(1, 1, 8);
    Palette3(b, 256).Raw({7, 0, 0, 0}).Finish();
    cases.push_back({"core12_8bit", b.Build(), Target(1, 1, 8, 4), {RowBytes({7, 0, 0, 0})}, 256,
                     Core3(256), VIEW_BOTTOM_UP, ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    ByteBuilder b;
    b.FileHeader(26).Core12(1, 1, 24).Raw({9, 8, 7, 0}).Finish();
    cases.push_back({"core12_24bit", b.Build(), Target(1, 1, 24, 4), {RowBytes({9, 8, 7, 0})}, 0, {},
                     VIEW_BOTTOM_UP, ORDER_BGR, U, U, {0, 0, 0}});
  }
  {
    // 16-byte OS/2 header: no compression field, no resolution; the
    // palette (always 2^bpp entries of 4 bytes) follows at once.
    ByteBuilder b;
    b.FileHeader(14 + 16 + 8);
    Os2Header(b, 16, 2, 1, 1).Palette4(2).Raw({0xC0, 0, 0, 0}).Finish();
    cases.push_back({"os2_16_bytes", b.Build(), Target(2, 1, 1, 4, FMT_OS2_2), {RowBytes({0xC0, 0, 0, 0})},
                     2, Grey4(2), VIEW_BOTTOM_UP, ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    // 20 bytes: compression read (RLE8 here), resolution not.
    ByteBuilder b;
    b.FileHeader(14 + 20 + 1024);
    Os2Header(b, 20, 2, 1, 8, 1).Palette4(256).Raw({0x02, 0x05, 0x00, 0x01}).Finish();
    cases.push_back({"os2_20_bytes_rle8", b.Build(), Target(2, 1, 8, 4, FMT_OS2_2), {RowBytes({5, 5, 0, 0})},
                     256, Grey4(256), VIEW_BOTTOM_UP, ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    // 64 bytes with colours used 16: all 256 entries read; resolutions set,
    // a 0 included.
    ByteBuilder b;
    b.FileHeader(14 + 64 + 1024);
    Os2Header(b, 64, 1, 1, 8, 0, 0, 11811, 16).Palette4(256).Raw({200, 0, 0, 0}).Finish();
    cases.push_back({"os2_64_bytes_reads_every_entry", b.Build(), Target(1, 1, 8, 4, FMT_OS2_2),
                     {RowBytes({200, 0, 0, 0})}, 256, Grey4(256), VIEW_BOTTOM_UP, ORDER_RGB, 0, 300, {0, 0, 0}});
  }
  {
    // A 108-byte header is read in its first 64 bytes, the rest skipped.
    ByteBuilder b;
    b.FileHeader(14 + 108 + 8);
    Os2Header(b, 108, 1, 1, 1, 0, 3780, 2835).Palette4(2).Raw({0x80, 0, 0, 0}).Finish();
    cases.push_back({"v4_108_bytes_as_os2", b.Build(), Target(1, 1, 1, 4, FMT_OS2_2),
                     {RowBytes({0x80, 0, 0, 0})}, 2, Grey4(2), VIEW_BOTTOM_UP, ORDER_RGB, 96, 72, {0, 0, 0}});
  }
  {
    // 124-byte header with 5-6-5 masks at header bytes 40 to 51, as the
    // query calls it FMT_OS2_2.
    ByteBuilder b;
    b.FileHeader(14 + 124);
    Os2Header(b, 124, 1, 1, 16, 3);
    b.Put32(14 + 40, 0xF800).Put32(14 + 44, 0x07E0).Put32(14 + 48, 0x001F);
    b.Raw({0x34, 0x12, 0, 0}).Finish();
    cases.push_back({"v5_124_bytes_565_masks_inside", b.Build(), Target(1, 1, 16, 4, FMT_OS2_2),
                     {RowBytes({0x34, 0x12, 0, 0})}, 0, {}, VIEW_BOTTOM_UP, ORDER_RGB565, 0, 0,
                     {0xF800, 0x07E0, 0x001F}});
  }
  {
    // The same kind of header under another format id: the masks are read
    // right behind the header (here 4-4-4, converted), not inside it.
    ByteBuilder b;
    b.FileHeader(14 + 108 + 12);
    Os2Header(b, 108, 1, 1, 16, 3);
    b.Put32(14 + 40, 0xF800).Put32(14 + 44, 0x07E0).Put32(14 + 48, 0x001F);
    b.U32(0x0F00).U32(0x00F0).U32(0x000F).Raw({0xFF, 0x0F, 0, 0}).Finish();
    cases.push_back({"v4_masks_behind_header_when_not_os2", b.Build(), Target(1, 1, 16, 4, FMT_BMP),
                     {RowBytes({0xDE, 0x7B, 0, 0})}, 0, {}, VIEW_BOTTOM_UP, ORDER_BGR, 0, 0,
                     {0x0F00, 0x00F0, 0x000F}});
  }
  {
    // Bitmap array: the first element, its header at file byte 28.
    ByteBuilder b;
    b.Ascii("BA").U32(40).U32(0).U16(0).U16(0);
    b.FileHeader(14 + 14 + 40 + 8).Info40(1, 1, 1).Palette4(2).Raw({0x80, 0, 0, 0});
    cases.push_back({"bitmap_array_info40", b.Build(), Target(1, 1, 1, 4), {RowBytes({0x80, 0, 0, 0})},
                     2, Grey4(2), VIEW_BOTTOM_UP, ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    ByteBuilder b;
    b.Ascii("BA").U32(26).U32(0).U16(0).U16(0);
    b.FileHeader(14 + 14 + 12 + 6).Core12(1, 1, 1);
    Palette3(b, 2).Raw({0x80, 0, 0, 0});
    cases.push_back({"bitmap_array_core12", b.Build(), Target(1, 1, 1, 4), {RowBytes({0x80, 0, 0, 0})},
                     2, Core3(2), VIEW_BOTTOM_UP, ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    // The pixel offset is honoured: a gap after the palette is skipped.
    ByteBuilder b;
    b.FileHeader(14 + 40 + 8 + 6).Info40(1, 1, 1).Palette4(2).Fill(6, 0xEE).Raw({0x80, 0, 0, 0}).Finish();
    cases.push_back({"gap_before_pixels", b.Build(), Target(1, 1, 1, 4), {RowBytes({0x80, 0, 0, 0})}, 2,
                     Grey4(2), VIEW_BOTTOM_UP, ORDER_RGB, U, U, {0, 0, 0}});
  }
  {
    // Requested orders 0, 1 and 7 are set back as they were.
    ByteBuilder b;
    b.FileHeader(54).Info40(1, 1, 24).Raw({1, 2, 3, 0}).Finish();
    for (int32_t order : {ORDER_RGB, ORDER_BGR, ORDER_RGB565}) {
      Load l = Target(1, 1, 24, 4);
      l.order = order;
      cases.push_back({"requested_order_kept", b.Build(), l, {RowBytes({1, 2, 3, 0})}, 0, {},
                       VIEW_BOTTOM_UP, order, U, U, {0, 0, 0}});
    }
  }
  return cases;
}

TEST_F(LoadDriver, HeaderKinds) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    Result r = LoadBytes(c.file, c.load);
    EXPECT_STATUS(r.status, SUCCESS);
    EXPECT_EQ(r.delivered.rows, c.rows);
    EXPECT_EQ(r.colorsUsed, c.colorsUsed);
    // The host keeps palette storage only for bitmaps of 8 bits or fewer.
    if (c.colorsUsed > 0) {
      ASSERT_EQ(r.palette.size(), 256u);
    }
    for (int32_t i = 0; i < c.colorsUsed; ++i) {
      const tagRGBQUAD want = i < static_cast<int32_t>(c.palette.size()) ? c.palette[i] : Entry(0, 0, 0);
      EXPECT_TRUE(SameEntry(r.palette[i], want)) << "palette entry " << i;
    }
    EXPECT_EQ(r.view, c.view);
    EXPECT_EQ(r.order, c.order);
    EXPECT_EQ(r.xRes, c.xRes);
    EXPECT_EQ(r.yRes, c.yRes);
    EXPECT_EQ(r.masks[0], c.masks[0]);
    EXPECT_EQ(r.masks[1], c.masks[1]);
    EXPECT_EQ(r.masks[2], c.masks[2]);
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// A depth the target cannot hold is refused before the file is opened.
TEST_F(LoadDriver, TargetDepthRefusedBeforeOpen) {
  ByteBuilder b;
  b.FileHeader(54).Info40(1, 1, 24).Raw({1, 2, 3, 0}).Finish();
  for (int32_t bpp : {0, 2, 12, 64, -8}) {
    SCOPED_TRACE(bpp);
    Result r = LoadBytes(b.Build(), Target(1, 1, bpp, 4));
    EXPECT_STATUS(r.status, ERR_BPP);
    EXPECT_EQ(r.opens, 0u);
  }
}

TEST_F(LoadDriver, MissingFileIsErrOpen) {
  dt::TempFile dir;  // a path with no file behind it
  Result r = LoadPath(dir.Path(), Target(1, 1, 8, 4));
  EXPECT_STATUS(r.status, ERR_OPEN);
}

// ---------------------------------------------------------------------------
// Refusals

struct ErrorCase {
  const char* name;
  Bytes file;
  Load load;
  int32_t status;
};

Bytes Info8(int32_t w, int32_t h, uint32_t compression = 0) {
  ByteBuilder b;
  b.FileHeader(14 + 40 + 1024).Info40(w, h, 8, compression).Palette4(256).Fill(8, 1).Finish();
  return b.Build();
}

std::vector<ErrorCase> ErrorCases() {
  std::vector<ErrorCase> cases;
  const Load t8 = Target(4, 2, 8, 4);
  cases.push_back({"first_word_unknown", ByteBuilder().Ascii("XY").Fill(60).Build(), t8, ERR_FORMAT});
  cases.push_back({"first_word_short", ByteBuilder().U8('B').Build(), t8, ERR_FORMAT});
  cases.push_back({"empty_file", Bytes{}, t8, ERR_FORMAT});
  cases.push_back({"array_header_short", ByteBuilder().Ascii("BA").Fill(6).Build(), t8, ERR_FORMAT});
  {
    ByteBuilder b;
    b.Ascii("BA").Fill(12).Ascii("XX").Fill(60);
    cases.push_back({"array_element_not_bm", b.Build(), t8, ERR_FORMAT});
  }
  cases.push_back({"file_header_short", ByteBuilder().Ascii("BM").Fill(8).Build(), t8, ERR_FORMAT});
  cases.push_back({"header_start_short", ByteBuilder().FileHeader(54).U32(40).U32(4).Build(), t8, ERR_FORMAT});
  {
    Bytes f = Info8(4, 2);
    f.resize(14 + 30);
    cases.push_back({"info40_short", f, t8, ERR_FORMAT});
  }
  for (uint32_t size : {0u, 5u, 11u, 13u, 14u, 15u}) {
    ByteBuilder b;
    b.FileHeader(100).U32(size).I32(4).I32(2).U16(1).U16(8).Fill(100);
    cases.push_back({"header_size_too_small", b.Build(), t8, ERR_FORMAT});
  }
  {
    ByteBuilder b;
    b.FileHeader(100);
    Os2Header(b, 64, 4, 2, 8);
    Bytes f = b.Build();
    f.resize(14 + 50);
    cases.push_back({"os2_header_short", f, Target(4, 2, 8, 4, FMT_OS2_2), ERR_FORMAT});
  }
  for (uint16_t bpp : {0, 2, 3, 7, 64}) {
    ByteBuilder b;
    b.FileHeader(54).Info40(4, 2, bpp).Fill(64);
    cases.push_back({"file_depth_not_accepted", b.Build(), t8, ERR_FORMAT});
  }
  {
    ByteBuilder b;
    b.FileHeader(14 + 12 + 6).Core12(4, 2, 7).Fill(64);
    cases.push_back({"core_depth_not_accepted", b.Build(), t8, ERR_FORMAT});
  }
  cases.push_back({"negative_width", Info8(-4, 2), t8, ERR_FORMAT});
  cases.push_back({"height_int32_min", Info8(4, INT32_MIN), t8, ERR_FORMAT});
  {
    // 32 × 0x08000000 + 31 leaves 32 bits.
    ByteBuilder b;
    b.FileHeader(54).Info40(0x08000000, 1, 32).Fill(16);
    cases.push_back({"stride_leaves_32_bits", b.Build(), Target(0x08000000, 1, 32, 0), ERR_FORMAT});
  }
  {
    Bytes f = Info8(4, 2);
    f.resize(14 + 40 + 100);
    cases.push_back({"info_palette_short", f, t8, ERR_READ});
  }
  {
    ByteBuilder b;
    b.FileHeader(14 + 12 + 48).Core12(3, 2, 4);
    Palette3(b, 10);
    cases.push_back({"core_palette_short", b.Build(), Target(3, 2, 4, 4), ERR_READ});
  }
  {
    ByteBuilder b;
    b.FileHeader(14 + 64 + 1024);
    Os2Header(b, 64, 1, 1, 8).Palette4(100);
    cases.push_back({"os2_palette_short", b.Build(), Target(1, 1, 8, 4, FMT_OS2_2), ERR_READ});
  }
  {
    ByteBuilder b;
    b.FileHeader(66).Info40(1, 1, 16, 3).U32(0xF800).U32(0x07E0);
    cases.push_back({"masks_short", b.Build(), Target(1, 1, 16, 4), ERR_READ});
  }
  {
    // FMT_OS2_2: the header bytes behind the masks (124 − 52, at most 24)
    // must be there too.
    ByteBuilder b;
    b.FileHeader(138);
    Os2Header(b, 124, 1, 1, 16, 3);
    Bytes f = b.Build();
    f.resize(14 + 52 + 14);  // the header's first 64 bytes, 14 of the 24 behind the masks
    cases.push_back({"bytes_behind_masks_short", f, Target(1, 1, 16, 4, FMT_OS2_2), ERR_READ});
  }
  {
    ByteBuilder b;
    b.FileHeader(66).Info40(1, 1, 24, 3).U32(0xFF0000).U32(0xFF00).U32(0xFF).Fill(4);
    cases.push_back({"bitfields_at_24_bits", b.Build(), Target(1, 1, 24, 4), ERR_FORMAT});
  }
  {
    ByteBuilder b;
    b.FileHeader(66).Info40(1, 1, 32, 3).U32(0xFF0000).U32(0xFF00).U32(0xFE).Fill(4);
    cases.push_back({"bitfields_32_not_888", b.Build(), Target(1, 1, 32, 4), ERR_FORMAT});
  }
  {
    ByteBuilder b;
    b.FileHeader(0xFFFFFFF0u).Info40(4, 2, 8).Palette4(256).Fill(8);
    cases.push_back({"pixel_offset_negative", b.Build(), t8, ERR_SEEK});
  }
  {
    // Offset -1: the failed seek returns -1 as well, which must not count as
    // landing there.
    ByteBuilder b;
    b.FileHeader(0xFFFFFFFFu).Info40(4, 2, 8).Palette4(256).Fill(8);
    cases.push_back({"pixel_offset_minus_one", b.Build(), t8, ERR_SEEK});
  }
  {
    // An offset past the end of the file lands; the rows then come short.
    ByteBuilder b;
    b.FileHeader(100000).Info40(4, 2, 8).Palette4(256).Fill(8);
    cases.push_back({"pixel_offset_past_end", b.Build(), t8, ERR_READ});
  }
  {
    // A header size that makes the skip reach far: it lands past the end.
    ByteBuilder b;
    b.FileHeader(54);
    Os2Header(b, 64, 1, 2, 8);
    b.Put32(14, 0x7FFFFFF0u).Fill(64);
    cases.push_back({"huge_header_size", b.Build(), Target(1, 2, 8, 4, FMT_OS2_2), ERR_READ});
  }
  return cases;
}

TEST_F(LoadDriver, Refusals) {
  for (const ErrorCase& c : ErrorCases()) {
    SCOPED_TRACE(c.name);
    Result r = LoadBytes(c.file, c.load);
    EXPECT_STATUS(r.status, c.status);
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// What reached the bitmap before a later failure stays: the palette goes
// to the bitmap before the rows come short.
TEST_F(LoadDriver, WritesBeforeAFailureStay) {
  ByteBuilder b;
  b.FileHeader(14 + 40 + 8).Info40(1, 3, 1, 0, 0, 3780, 3780).Palette4(2).Raw({0x80, 0, 0, 0});
  Result r = LoadBytes(b.Build(), Target(1, 3, 1, 4));
  EXPECT_STATUS(r.status, ERR_READ);
  EXPECT_EQ(r.colorsUsed, 2);
  EXPECT_TRUE(SameEntry(r.palette[1], Entry(1, 1, 1)));
  EXPECT_EQ(r.xRes, 96);
}

// ---------------------------------------------------------------------------
// Raw road

std::vector<tagRGBQUAD> CallerPalette() {
  std::vector<tagRGBQUAD> p(256);
  for (int i = 0; i < 256; ++i) p[i] = tagRGBQUAD{static_cast<uint8_t>(255 - i), 1, 2, 3};
  return p;
}

TEST_F(LoadDriver, RawPaletteAndColourCount) {
  struct Case {
    const char* name;
    int32_t bpp;
    bool callerPalette;
    int32_t colorsUsed;
    int32_t entriesGiven;  // entries the bitmap received
  };
  const Case kCases[] = {
      {"caller_palette", 8, true, 256, 256},
      {"caller_palette_short_count", 4, true, 16, 16},
      {"fixed_palette_1bit", 1, false, 2, 2},
      {"count_above_256_clamped", 8, true, 1000, 256},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Load l = Target(4, 1, c.bpp, 4, FMT_RAW);
    l.colorsUsed = c.colorsUsed;
    if (c.callerPalette) {
      l.rawFlags = RAW_PALETTE;
      l.palette = CallerPalette();
    }
    Result r = LoadBytes(Bytes{0x12, 0x34, 0x56, 0x78}, l);
    EXPECT_STATUS(r.status, SUCCESS);
    ASSERT_EQ(r.delivered.rows.size(), 1u);
    EXPECT_EQ(r.delivered.rows[0], (Bytes{0x12, 0x34, 0x56, 0x78}));
    // The raw road writes only the palette.
    EXPECT_EQ(r.colorsUsed, c.colorsUsed);
    EXPECT_EQ(r.order, 2);
    EXPECT_EQ(r.xRes, kUnsetResolution);
    ASSERT_EQ(r.palette.size(), 256u);
    if (c.callerPalette) {
      const std::vector<tagRGBQUAD> p = CallerPalette();
      EXPECT_TRUE(SameEntry(r.palette[0], p[0]));
      EXPECT_TRUE(SameEntry(r.palette[c.entriesGiven - 1], p[c.entriesGiven - 1]));
    } else {
      EXPECT_TRUE(SameEntry(r.palette[0], Entry(0, 0, 0)));
      EXPECT_TRUE(SameEntry(r.palette[1], Entry(255, 255, 255)));
    }
  }
}

TEST_F(LoadDriver, RawOffsetAndDepths) {
  const Bytes data = {0xEE, 0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    int32_t format;
    int32_t bpp;
    int32_t width;
    int32_t useOffset;
    uint64_t offset;
    int32_t status;
    Bytes row;  // row 0
  };
  const Case kCases[] = {
      {"offset_used", FMT_RAW, 8, 4, 1, 3, SUCCESS, {1, 2, 3, 4}},
      {"offset_ignored_without_flag", FMT_RAW, 8, 4, 0, 3, SUCCESS, {0xEE, 0xEE, 0xEE, 1}},
      {"two_bits_per_pixel", FMT_RAW, 2, 16, 1, 3, SUCCESS, {1, 2, 3, 4}},
      // A depth without a stride reads nothing: the row is the untouched buffer.
      {"depth_without_stride", FMT_RAW, 12, 4, 1, 3, SUCCESS, {}},
      {"offset_beyond_int64", FMT_RAW, 8, 4, 1, 0x8000000000000000ull, ERR_SEEK, {}},
      // 01 02 then 03 04 fill the row; 05 06 and 07 08 are clipped away.
      {"rle8", FMT_RAW_RLE8, 8, 4, 1, 3, SUCCESS, {2, 4, 4, 4}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Load l = Target(c.width, 1, c.bpp, static_cast<int32_t>(c.row.size()), c.format);
    l.useOffset = c.useOffset;
    l.offset = c.offset;
    Result r = LoadBytes(data, l);
    EXPECT_STATUS(r.status, c.status);
    if (c.status == SUCCESS) {
      ASSERT_EQ(r.delivered.rows.size(), 1u);
      EXPECT_EQ(r.delivered.rows[0], c.row);
      EXPECT_EQ(r.delivered.flags[0], c.format == FMT_RAW_RLE8 ? 15u : 47u);
    }
  }
}

// The palette reaches the bitmap before the open; a missing file still
// leaves it there.
TEST_F(LoadDriver, RawPaletteGivenBeforeOpen) {
  dt::TempFile dir;
  Load l = Target(4, 1, 8, 4, FMT_RAW);
  l.rawFlags = RAW_PALETTE;
  l.palette = CallerPalette();
  Result r = LoadPath(dir.Path(), l);
  EXPECT_STATUS(r.status, ERR_OPEN);
  EXPECT_TRUE(SameEntry(r.palette[7], CallerPalette()[7]));
}

// ---------------------------------------------------------------------------
// Fault sweep: fail the n-th call of each kind until the fault no longer
// fires; every run gives the status its step names and leaves nothing
// allocated or open.

struct SweepFixture {
  const char* name;
  Bytes file;
  Load load;
  // Status of the run whose n-th call of the kind fails, n = 1, 2, ...; the
  // sweep also checks that the fault stops firing after the last entry.
  std::vector<int32_t> allocs, opens, reads, seeks, rows;
};

constexpr int32_t kCallbackFault = -1000;

std::vector<SweepFixture> SweepFixtures() {
  std::vector<SweepFixture> f;
  const int32_t F = ERR_FORMAT, R = ERR_READ, M = ERR_MEMORY, S = ERR_SEEK, O = ERR_OPEN, K = SUCCESS;
  const int32_t C = kCallbackFault;
  {
    ByteBuilder b;
    b.FileHeader(14 + 40 + 8).Info40(3, 2, 1).Palette4(2).Raw({0x80, 0, 0, 0, 0x40, 0, 0, 0}).Finish();
    Load l = Target(3, 2, 1, 4);
    l.sink = true;
    // Reads: first word, file header, 12 header bytes, whole header, palette,
    // pixels. Seeks: to 0 (not looked at: the file header is then read from
    // byte 2 and is no "BM"), back to the header, the position (a failure
    // there only makes the load seek to the pixels).
    f.push_back({"info40", b.Build(), l, {M, M}, {O}, {F, F, F, F, R, R}, {F, S, K}, {C, C}});
  }
  {
    ByteBuilder b;
    b.FileHeader(14 + 12 + 6).Core12(3, 2, 1);
    Palette3(b, 2).Raw({0x80, 0, 0, 0, 0x40, 0, 0, 0}).Finish();
    Load l = Target(3, 2, 1, 4, FMT_OS2_1);
    l.sink = true;
    f.push_back({"core12", b.Build(), l, {M, M, M}, {O}, {F, F, F, R, R}, {F, K}, {C, C}});
  }
  {
    ByteBuilder b;
    b.FileHeader(14 + 124);
    Os2Header(b, 124, 1, 2, 16, 3);
    b.Put32(14 + 40, 0x0F00).Put32(14 + 44, 0x00F0).Put32(14 + 48, 0x000F);
    b.Raw({1, 2, 0, 0, 3, 4, 0, 0}).Finish();
    Load l = Target(1, 2, 16, 4, FMT_OS2_2);
    l.sink = true;
    // Reads: as above, then the header's first 64 bytes, the masks, the 24
    // header bytes behind them, the pixels. Seeks: to 0, back to the header,
    // over the header's last 60 bytes, to the masks (not looked at: the
    // masks are then read from the pixels, which are too short for them),
    // the position (a failure makes the load seek anyway), to the pixels.
    f.push_back({"os2_124_masks", b.Build(), l, {M, M}, {O}, {F, F, F, F, R, R, R}, {F, S, F, R, K, S}, {C, C}});
  }
  {
    ByteBuilder b;
    b.FileHeader(14 + 40 + 1024).Info40(4, 2, 8, 1).Palette4(256);
    b.Raw({0x02, 0x07, 0x00, 0x00, 0x01, 0x09, 0x00, 0x01}).Finish();
    Load l = Target(4, 2, 8, 4, FMT_BMP_RLE);
    l.sink = true;
    // A failed read in the stream reads as a zero byte; RLE never fails.
    f.push_back({"rle8", b.Build(), l, {M, M}, {O}, {F, F, F, F, R, K}, {F, S, K}, {C, C}});
  }
  {
    Load l = Target(4, 2, 8, 4, FMT_RAW);
    l.sink = true;
    l.useOffset = 1;
    l.offset = 2;
    l.rawFlags = RAW_PALETTE;
    l.palette = CallerPalette();
    f.push_back({"raw", Bytes{0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, l, {M, M}, {O}, {R}, {S}, {C, C}});
  }
  return f;
}

TEST_F(LoadDriver, FaultSweep) {
  struct Kind {
    FaultKind kind;
    const char* name;
    std::vector<int32_t> SweepFixture::*want;
  };
  const Kind kKinds[] = {
      {FaultKind::kAlloc, "alloc", &SweepFixture::allocs},
      {FaultKind::kOpen, "open", &SweepFixture::opens},
      {FaultKind::kRead, "read", &SweepFixture::reads},
      {FaultKind::kSeek, "seek", &SweepFixture::seeks},
      {FaultKind::kRowCallback, "row callback", &SweepFixture::rows},
  };
  for (const SweepFixture& fx : SweepFixtures()) {
    SCOPED_TRACE(fx.name);
    dt::TempFile tmp(fx.file);
    // Unfaulted, every fixture loads.
    ASSERT_STATUS(LoadPath(tmp.Path(), fx.load).status, SUCCESS);
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(k.name);
      const std::vector<int32_t>& want = fx.*(k.want);
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        Result r;
        bool fired;
        {
          dibkit::ScopedFault fault(k.kind, n, kCallbackFault);
          r = LoadPath(tmp.Path(), fx.load);
          fired = dibkit::faults::Fired();
        }
        EXPECT_TRUE(dt::LedgerBalanced());
        if (!fired) {
          EXPECT_EQ(n, want.size() + 1) << "the fault stopped firing after " << (n - 1) << " calls";
          EXPECT_STATUS(r.status, SUCCESS);
          break;
        }
        ASSERT_LE(n, want.size()) << "more calls of this kind than expected";
        EXPECT_STATUS(r.status, want[n - 1]);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Several loads at once, each of a different file, through the host's API.

TEST_F(LoadDriver, ConcurrentLoads) {
  struct Job {
    Bytes file;
    int32_t bpp;
    int32_t width, height;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) {
    const int32_t w = 17 + 5 * i, h = 9 + 3 * i;
    const uint16_t bpp = i % 3 == 0 ? 8 : (i % 3 == 1 ? 24 : 4);
    const int entries = bpp <= 8 ? 1 << bpp : 0;
    const int32_t stride = ((bpp * w + 31) / 32) * 4;
    ByteBuilder b;
    b.FileHeader(14 + 40 + 4 * entries).Info40(w, i % 2 ? -h : h, bpp).Palette4(entries);
    for (int32_t r = 0; r < h; ++r)
      for (int32_t x = 0; x < stride; ++x) b.U8(static_cast<uint8_t>(i * 31 + r * 7 + x));
    jobs.push_back({b.Finish().Build(), bpp, w, h});
  }
  std::vector<std::unique_ptr<dt::TempFile>> files;
  for (const Job& j : jobs) files.push_back(std::make_unique<dt::TempFile>(j.file));
  std::vector<int> failures(jobs.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        dibkit::LoadOptions options;
        options.readBufferSize = 7 + static_cast<int32_t>(i) * 100;
        dibkit::Bitmap bitmap;
        if (dibkit::Load(files[i]->Path(), options, &bitmap, nullptr) != SUCCESS) {
          ++failures[i];
          continue;
        }
        const Job& j = jobs[i];
        const int32_t stride = ((j.bpp * j.width + 31) / 32) * 4;
        const size_t pixels = 14 + 40 + 4 * (j.bpp <= 8 ? 1 << j.bpp : 0);
        for (int32_t r = 0; r < j.height; ++r) {
          const uint8_t* row = bitmap.Row(r);
          if (row == nullptr || std::memcmp(row, j.file.data() + pixels + size_t(r) * stride, stride) != 0)
            ++failures[i];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(failures[i], 0) << "job " << i;
}

}  // namespace
