// RLE8 and RLE4 decoding: code streams fed through the raw road (the file
// holds only the stream) and through bitmap files, rows recorded byte for
// byte as the filter delivers them.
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

// ---------------------------------------------------------------------------
// Record-level load: the test fills the load record itself and records each
// delivered row (its first `keep` bytes) and flags.

struct Load {
  int32_t format = FMT_RAW_RLE8;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bpp = 8;
  int32_t bufferSize = 65536;
  int32_t keep = 0;  // bytes of each row to record
};

struct Result {
  int32_t status = 0;
  Delivered delivered;
  uint64_t reads = 0;
};

Result LoadStream(const Bytes& file, const Load& load) {
  Result out;
  dt::TempFile tmp(file);
  const std::u16string name = tmp.Path16();
  dibkit::Bitmap bitmap;
  EXPECT_STATUS(V_InitBitmap(bitmap.handle(), sizeof(_BITMAPHANDLE), load.width, load.height, load.bpp), SUCCESS);
  bitmap.handle()->ColorsUsed = load.bpp <= 8 ? 1 << load.bpp : 0;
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
  ld.pBitmap = bitmap.handle();
  ld.pfnRowCallback = RecordRow;
  out.delivered.keep = load.keep;
  ld.pUserData = &out.delivered;
  ld.nReadBufferSize = load.bufferSize;
  ld.pFileInfo = &info;
  ld.pLoadOptions = &options;
  dibkit::ledger::Reset();
  out.status = fltLoadBMP(&ld);
  out.reads = dibkit::ledger::Calls(dibkit::FaultKind::kRead);
  return out;
}

Bytes Row(std::initializer_list<uint8_t> bytes, size_t stride) {
  Bytes r(bytes);
  r.resize(stride, 0);
  return r;
}

Bytes Repeat(const Bytes& unit, size_t times) {
  Bytes out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

class Rle : public dt::LedgerTest {};

// ---------------------------------------------------------------------------
// Code streams, one table for both decoders. Width and height are the raw
// bitmap's; every row is recorded over its full stride.

struct StreamCase {
  const char* name;
  int32_t format;  // FMT_RAW_RLE8 or FMT_RAW_RLE4
  int32_t bpp;
  int32_t width;
  int32_t height;
  Bytes stream;
  std::vector<Bytes> rows;  // every delivered row, stride bytes
};

std::vector<StreamCase> StreamCases() {
  const int32_t r8 = FMT_RAW_RLE8, r4 = FMT_RAW_RLE4;
  return {
      {"rle8_encoded_run", r8, 8, 4, 1, {0x03, 0x41, 0x00, 0x00}, {Row({0x41, 0x41, 0x41, 0x00}, 4)}},
      {"rle8_literal_passes_pad", r8, 8, 4, 2,
       {0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x02, 0x09, 0x00, 0x01},
       {Row({1, 2, 3}, 4), Row({9, 9}, 4)}},
      {"rle8_even_literal_has_no_pad", r8, 8, 4, 2,
       {0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x01, 0x05, 0x00, 0x01},
       {Row({1, 2, 3, 4}, 4), Row({5}, 4)}},
      {"rle8_untouched_pixels_are_zero", r8, 8, 8, 1, {0x02, 0x07, 0x00, 0x00}, {Row({7, 7}, 8)}},
      {"rle8_run_clipped_at_row_end", r8, 8, 8, 2,
       // delta to x 6, run of 10 keeps only bytes 6 and 7; the next pair is
       // still read as a code of the same row (stores nothing past the row).
       {0x00, 0x02, 0x06, 0x00, 0x0A, 0x55, 0x01, 0x77, 0x00, 0x00, 0x01, 0x66, 0x00, 0x01},
       {Row({0, 0, 0, 0, 0, 0, 0x55, 0x55}, 8), Row({0x66}, 8)}},
      {"rle8_literal_clipped_rest_read_as_codes", r8, 8, 4, 2,
       // literal of 6 at x 0 in a 4-byte row: 4 bytes are read and stored,
       // the run's last two bytes (00 01) are then read as end of bitmap.
       {0x00, 0x06, 1, 2, 3, 4, 0x00, 0x01, 0x02, 0x08, 0x00, 0x01},
       {Row({1, 2, 3, 4}, 4), Row({}, 4)}},
      {"rle8_end_of_bitmap_empties_later_rows", r8, 8, 4, 3,
       {0x01, 0x11, 0x00, 0x01, 0x02, 0x22, 0x00, 0x00},
       {Row({0x11}, 4), Row({}, 4), Row({}, 4)}},
      {"rle8_delta_dy0_moves_in_row", r8, 8, 8, 1,
       {0x01, 0x01, 0x00, 0x02, 0x05, 0x00, 0x01, 0x02, 0x00, 0x00},
       {Row({1, 0, 0, 0, 0, 0, 2}, 8)}},
      {"rle8_delta_dy2_gives_one_empty_row", r8, 8, 8, 4,
       {0x01, 0x01, 0x00, 0x02, 0x03, 0x02, 0x01, 0x09, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x01},
       {Row({1}, 8), Row({}, 8), Row({0, 0, 0, 0, 9}, 8), Row({0x0A}, 8)}},
      {"rle8_delta_dy1_no_empty_row", r8, 8, 8, 2,
       {0x02, 0x01, 0x00, 0x02, 0x03, 0x01, 0x01, 0x09, 0x00, 0x01},
       {Row({1, 1}, 8), Row({0, 0, 0, 0, 0, 9}, 8)}},
      {"rle8_delta_past_row_stores_nothing_more", r8, 8, 4, 1,
       {0x00, 0x02, 0x09, 0x00, 0x02, 0x05, 0x00, 0x00}, {Row({}, 4)}},
      {"rle8_data_ends_mid_row", r8, 8, 4, 3, {0x01, 0x03, 0x01}, {Row({3}, 4), Row({}, 4), Row({}, 4)}},
      {"rle8_no_end_codes_at_all", r8, 8, 4, 2, {}, {Row({}, 4), Row({}, 4)}},
      {"rle8_end_code_right_after_last_row", r8, 8, 4, 1, {0x01, 0x05, 0x00, 0x00, 0x00, 0x01},
       {Row({5}, 4)}},
      {"rle4_encoded_run_alternates_nibbles", r4, 4, 8, 1, {0x05, 0x12, 0x00, 0x00},
       {Row({0x12, 0x12, 0x10}, 4)}},
      {"rle4_literal", r4, 4, 8, 1, {0x00, 0x03, 0x12, 0x30, 0x00, 0x00}, {Row({0x12, 0x30}, 4)}},
      {"rle4_literal_odd_bytes_padded", r4, 4, 8, 2,
       // 5 pixels are 3 bytes, padded to 4.
       {0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x02, 0x77, 0x00, 0x01},
       {Row({0x12, 0x34, 0x50}, 4), Row({0x77}, 4)}},
      {"rle4_run_from_odd_x", r4, 4, 8, 1,
       // one pixel, then a run of 4 of 0xAB from x 1: A B A B.
       {0x01, 0x90, 0x04, 0xAB, 0x00, 0x00}, {Row({0x9A, 0xBA, 0xB0}, 4)}},
      {"rle4_literal_from_odd_x", r4, 4, 8, 1,
       {0x01, 0x90, 0x00, 0x03, 0x12, 0x30, 0x00, 0x00}, {Row({0x91, 0x23}, 4)}},
      {"rle4_run_clipped_at_row_end", r4, 4, 8, 2,
       // stride 4 holds 8 pixels; delta to pixel 6, run of 9 fills 6 and 7.
       {0x00, 0x02, 0x06, 0x00, 0x09, 0xCD, 0x00, 0x00, 0x01, 0x10, 0x00, 0x01},
       {Row({0, 0, 0, 0xCD}, 4), Row({0x10}, 4)}},
      {"rle4_literal_clipped_rest_read_as_codes", r4, 4, 8, 2,
       // delta to pixel 4, literal of 6: pixels 4 to 7 take two bytes, the
       // run's third byte and its pad (00 01) then read as end of bitmap.
       {0x00, 0x02, 0x04, 0x00, 0x00, 0x06, 0x12, 0x34, 0x00, 0x01, 0x01, 0x40, 0x00, 0x01},
       {Row({0, 0, 0x12, 0x34}, 4), Row({}, 4)}},
      {"rle4_delta_and_end_of_bitmap", r4, 4, 8, 3,
       {0x02, 0x11, 0x00, 0x02, 0x01, 0x01, 0x01, 0x20, 0x00, 0x01},
       {Row({0x11}, 4), Row({0x00, 0x02}, 4), Row({}, 4)}},
      {"rle4_data_ends_mid_row", r4, 4, 8, 2, {0x03, 0x45}, {Row({0x45, 0x40}, 4), Row({}, 4)}},
      // Compression 1 at 24 bits is decoded as RLE8 over the 24-bit stride.
      {"rle8_over_24bit_stride", r8, 24, 2, 1, {0x07, 0xAB, 0x00, 0x00},
       {Row({0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}, 8)}},
      // The raw RLE4 id at 8 bits decodes RLE8: the depth decides.
      {"rle4_id_at_8_bits_is_rle8", r4, 8, 4, 1, {0x03, 0x12, 0x00, 0x00}, {Row({0x12, 0x12, 0x12}, 4)}},
  };
}

TEST_F(Rle, CodeStreams) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    Load load;
    load.format = c.format;
    load.width = c.width;
    load.height = c.height;
    load.bpp = c.bpp;
    load.keep = static_cast<int32_t>(c.rows[0].size());
    // Even buffer sizes all see the pad bytes where the stream has them.
    for (int32_t size : {2, 4, 64, 65536}) {
      SCOPED_TRACE(size);
      load.bufferSize = size;
      Result r = LoadStream(c.stream, load);
      EXPECT_STATUS(r.status, SUCCESS);
      EXPECT_EQ(r.delivered.rows, c.rows);
      ASSERT_EQ(r.delivered.flags.size(), c.rows.size());
      for (size_t i = 0; i < c.rows.size(); ++i) {
        uint32_t want = ROWCB_BASE | (i == 0 ? uint32_t{ROWCB_FIRST} : 0u) |
                        (i + 1 == c.rows.size() ? uint32_t{ROWCB_LAST} : 0u);
        EXPECT_EQ(r.delivered.flags[i], want) << "row " << i;
      }
      EXPECT_TRUE(dt::LedgerBalanced());
    }
  }
}

// The pad after a literal run is found by the parity of the position in the
// read buffer. With an odd buffer size that parity is no longer the file
// offset's once the buffer was refilled, and the pad byte is read as a code.
TEST_F(Rle, PadByteFollowsBufferPosition) {
  // Row 0: literal 01 02 03, pad, end of line. Row 1: run of two 09, end of
  // bitmap.
  const Bytes stream = {0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x02, 0x09, 0x00, 0x01};
  const Bytes row0 = Row({1, 2, 3}, 4);
  struct Case {
    int32_t bufferSize;
    Bytes row1;
  };
  const Case kCases[] = {
      {65536, Row({9, 9}, 4)},
      {7, Row({9, 9}, 4)},   // the literal ends inside the first fill: pad passed
      // The literal ends at the end of a fill: the pad is read as the first
      // byte of a code, 00 00 ends row 0 there, and row 1 starts at the
      // second byte of the real end of line: 00 02 09 00 is a delta past the
      // row, the run 01 takes the file's end as its value.
      {3, Row({}, 4)},
      {1, Row({}, 4)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bufferSize);
    Load load;
    load.width = 4;
    load.height = 2;
    load.keep = 4;
    load.bufferSize = c.bufferSize;
    Result r = LoadStream(stream, load);
    EXPECT_STATUS(r.status, SUCCESS);
    ASSERT_EQ(r.delivered.rows.size(), 2u);
    EXPECT_EQ(r.delivered.rows[0], row0);
    EXPECT_EQ(r.delivered.rows[1], c.row1);
  }
}

// Every byte goes through the one buffer and refills are seamless: streams
// decode alike whatever the buffer's size. Without literal runs that holds
// for every size, odd ones and 1 included; with literal runs for every even
// size (an odd size moves the parity that finds the pad bytes).
TEST_F(Rle, RefillsAreSeamless) {
  ByteBuilder runs, literals;
  for (int r = 0; r < 40; ++r) {
    runs.U8(3 + r % 5).U8(r);
    if (r % 7 == 3) runs.U8(0).U8(2).U8(2).U8(0);  // delta in the row
    if (r % 11 == 5) runs.U8(0).U8(2).U8(1).U8(2);  // delta over a row
    runs.U8(1 + r % 3).U8(0x80 + r).U8(0).U8(0);
    literals.U8(3 + r % 5).U8(r);
    literals.U8(0).U8(3 + r % 4);                    // odd and even literals
    for (int i = 0; i < 3 + r % 4; ++i) literals.U8(0x40 + i);
    if ((3 + r % 4) % 2 == 1) literals.U8(0);        // pad
    literals.U8(0).U8(0);
  }
  runs.U8(0).U8(1);
  literals.U8(0).U8(1);
  struct Case {
    const char* name;
    const Bytes* stream;
    std::vector<int32_t> sizes;
  };
  const Case kCases[] = {
      {"runs_and_deltas", &runs.Build(), {1, 2, 3, 5, 7, 11, 13, 255, 4096}},
      {"literals", &literals.Build(), {2, 4, 6, 10, 98, 1024}},
  };
  for (const Case& c : kCases) {
    for (int32_t format : {FMT_RAW_RLE8, FMT_RAW_RLE4}) {
      SCOPED_TRACE(std::string(c.name) + (format == FMT_RAW_RLE8 ? " rle8" : " rle4"));
      Load load;
      load.format = format;
      load.bpp = format == FMT_RAW_RLE8 ? 8 : 4;
      load.width = 16;
      load.height = 40;
      load.keep = format == FMT_RAW_RLE8 ? 16 : 8;
      load.bufferSize = 65536;
      Result want = LoadStream(*c.stream, load);
      ASSERT_STATUS(want.status, SUCCESS);
      ASSERT_EQ(want.delivered.rows.size(), 40u);
      for (int32_t size : c.sizes) {
        SCOPED_TRACE(size);
        load.bufferSize = size;
        Result r = LoadStream(*c.stream, load);
        EXPECT_STATUS(r.status, SUCCESS);
        EXPECT_EQ(r.delivered.rows, want.delivered.rows);
      }
    }
  }
  // The literal rows hold what the stream says (one spot check per kind).
  Load load;
  load.width = 16;
  load.height = 40;
  load.keep = 16;
  Result r = LoadStream(literals.Build(), load);
  ASSERT_EQ(r.delivered.rows.size(), 40u);
  EXPECT_EQ(r.delivered.rows[1], Row({1, 1, 1, 1, 0x40, 0x41, 0x42, 0x43}, 16));
}

// After the end-of-bitmap code nothing more is read: with a 1-byte buffer
// every byte taken is one read.
TEST_F(Rle, NothingReadAfterEndOfBitmap) {
  Load load;
  load.width = 4;
  load.height = 5;
  load.keep = 4;
  load.bufferSize = 1;
  Result r = LoadStream({0x01, 0x11, 0x00, 0x01, 0x05, 0x22, 0x00, 0x00}, load);
  EXPECT_STATUS(r.status, SUCCESS);
  EXPECT_EQ(r.reads, 4u);
  ASSERT_EQ(r.delivered.rows.size(), 5u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(r.delivered.rows[i], Row({}, 4));
}

// Data that ends early reads as end-of-line codes: each later row costs the
// two reads of its two zero bytes, and nothing fails.
TEST_F(Rle, EarlyEndGivesEmptyRows) {
  Load load;
  load.width = 4;
  load.height = 4;
  load.keep = 4;
  load.bufferSize = 65536;
  Result r = LoadStream({0x02, 0x33}, load);
  EXPECT_STATUS(r.status, SUCCESS);
  ASSERT_EQ(r.delivered.rows.size(), 4u);
  EXPECT_EQ(r.delivered.rows[0], Row({0x33, 0x33}, 4));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(r.delivered.rows[i], Row({}, 4));
  // One fill, then one failed read for each zero byte taken after the end.
  EXPECT_EQ(r.reads, 1u + 2u + 3u * 2u);
}

// Millions of deltas in one row push x far past the row (about 2^31 with
// the repeat below, where a 32-bit position would wrap negative); nothing
// may be stored outside the row, and the next row, started by a delta from
// there, stores nothing either.
TEST_F(Rle, ManyDeltasNeverLeaveTheRow) {
  const size_t kRepeats = 8'500'000;  // 8.5 M × 255 > 2^31
  Bytes stream = Repeat({0x00, 0x02, 0xFF, 0x00}, kRepeats);
  // A run and a literal at the far x, then a delta onto the next row from
  // there, then a run in that row.
  const Bytes tail = {0x04, 0xAA, 0x00, 0x04, 1, 2, 3, 4, 0x00, 0x02, 0xFF, 0x01,
                      0x03, 0xBB, 0x00, 0x00, 0x02, 0xCC, 0x00, 0x01};
  stream.insert(stream.end(), tail.begin(), tail.end());
  for (int32_t format : {FMT_RAW_RLE8, FMT_RAW_RLE4}) {
    SCOPED_TRACE(format);
    Load load;
    load.format = format;
    load.bpp = format == FMT_RAW_RLE8 ? 8 : 4;
    load.width = 8;
    load.height = 3;
    load.keep = format == FMT_RAW_RLE8 ? 8 : 4;
    Result r = LoadStream(stream, load);
    EXPECT_STATUS(r.status, SUCCESS);
    ASSERT_EQ(r.delivered.rows.size(), 3u);
    const Bytes empty(static_cast<size_t>(load.keep), 0);
    EXPECT_EQ(r.delivered.rows[0], empty);
    EXPECT_EQ(r.delivered.rows[1], empty);
    const Bytes last = format == FMT_RAW_RLE8 ? Row({0xCC, 0xCC}, 8) : Row({0xCC}, 4);
    EXPECT_EQ(r.delivered.rows[2], last);
  }
}

// ---------------------------------------------------------------------------
// Through bitmap files: the compression field and the depth choose the
// decoder, and RLE rows carry no ROWCB_RAW.

struct FileCase {
  const char* name;
  uint16_t bpp;
  uint32_t compression;
  int32_t width;
  Bytes stream;
  Bytes row;  // the one row, `row.size()` bytes recorded
  uint32_t flags;
};

Bytes OneRowFile(uint16_t bpp, uint32_t compression, int32_t width, const Bytes& stream) {
  ByteBuilder b;
  const int entries = bpp <= 8 ? 1 << bpp : 0;
  b.FileHeader(14 + 40 + 4 * entries).Info40(width, 1, bpp, compression).Palette4(entries);
  b.Raw(stream).Finish();
  return b.Build();
}

TEST_F(Rle, CompressionAndDepthChooseTheDecoder) {
  const FileCase kCases[] = {
      {"rle8", 8, 1, 4, {0x02, 0x07, 0x00, 0x01}, Row({7, 7}, 4), 15},
      {"rle4", 4, 2, 8, {0x03, 0x56, 0x00, 0x01}, Row({0x56, 0x50}, 4), 15},
      // Any non-zero compression at 8 and 4 bits decodes as RLE.
      {"compression3_at_8_bits_is_rle8", 8, 3, 4, {0x02, 0x07, 0x00, 0x01}, Row({7, 7}, 4), 15},
      {"compression1_at_4_bits_is_rle4", 4, 1, 8, {0x03, 0x56, 0x00, 0x01}, Row({0x56, 0x50}, 4), 15},
      {"compression7_at_8_bits_is_rle8", 8, 7, 4, {0x02, 0x07, 0x00, 0x01}, Row({7, 7}, 4), 15},
      {"compression1_at_24_bits_is_rle8", 24, 1, 2, {0x05, 0x09, 0x00, 0x01}, Row({9, 9, 9, 9, 9}, 8), 15},
      {"compression2_at_1_bit_is_rle4", 1, 2, 32, {0x03, 0x56, 0x00, 0x01}, Row({0x56, 0x50}, 4), 15},
  };
  for (const FileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    dt::TempFile tmp(OneRowFile(c.bpp, c.compression, c.width, c.stream));
    const std::u16string name = tmp.Path16();
    {
      dibkit::Bitmap bitmap;
      ASSERT_STATUS(V_InitBitmap(bitmap.handle(), sizeof(_BITMAPHANDLE), c.width, 1, c.bpp), SUCCESS);
      _FILEINFO info{};
      info.Format = FMT_BMP_RLE;
      _FILEOPTIONS options{};
      _LOADDISPATCH ld;
      std::memset(&ld, 0, sizeof ld);
      ld.pszFileName = name.c_str();
      ld.pBitmap = bitmap.handle();
      ld.pfnRowCallback = RecordRow;
      Delivered d;
      d.keep = static_cast<int32_t>(c.row.size());
      ld.pUserData = &d;
      ld.nReadBufferSize = 65536;
      ld.pFileInfo = &info;
      ld.pLoadOptions = &options;
      EXPECT_STATUS(fltLoadBMP(&ld), SUCCESS);
      ASSERT_EQ(d.rows.size(), 1u);
      EXPECT_EQ(d.rows[0], c.row);
      EXPECT_EQ(d.flags[0], c.flags);
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// RLE rows ignore a band: every row is delivered, indexes from 0.
TEST_F(Rle, BandIsIgnored) {
  ByteBuilder b;
  b.FileHeader(14 + 40 + 1024).Info40(4, 6, 8, 1).Palette4(256);
  for (int r = 0; r < 6; ++r) b.U8(1).U8(r + 1).U8(0).U8(0);
  b.U8(0).U8(1).Finish();
  dibkit::LoadOptions options;
  options.useBand = true;
  options.bandTop = 1;
  options.bandRows = 2;
  dibkit::Bitmap bitmap;
  dibkit::LoadReport report;
  dt::TempFile tmp(b.Build());
  ASSERT_STATUS(dibkit::Load(tmp.Path(), options, &bitmap, &report), SUCCESS);
  ASSERT_EQ(report.rows.size(), 6u);
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(report.rows[r].first, r);
    EXPECT_EQ(bitmap.Row(r)[0], r + 1) << "row " << r;
  }
  EXPECT_EQ(report.rows[0].second, ROWCB_BASE | ROWCB_FIRST);
  EXPECT_EQ(report.rows[5].second, ROWCB_BASE | ROWCB_LAST);
}

}  // namespace
