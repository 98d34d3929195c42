// The host's quick roads for the rows of loads and saves: the row sink's log
// of the rows it stored (what a load reports, without a call a row), the
// write window's copies from buffers at every distance from it, and the save
// conversion found again without its registry's lock.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support.h"

namespace {

using dibkit::Bitmap;
using dibkit::FaultKind;
using dt::ByteBuilder;
using dt::Bytes;

class CopyPaths : public dt::LedgerTest {};

using Rows = std::vector<std::pair<int32_t, uint32_t>>;

// ---------------------------------------------------------------------------
// The sink's log

struct Watch {
  const dibkit_SinkContext* ctx = nullptr;
  std::vector<int64_t> loggedWhenSeen;  // the log's count as the observer saw each row
  int32_t answer = SUCCESS;
};

int32_t See(void* data, int32_t, uint32_t) {
  Watch* w = static_cast<Watch*>(data);
  w->loggedWhenSeen.push_back(w->ctx->nRowLogCount);
  return w->answer;
}

TEST_F(CopyPaths, SinkLogsStoredRowsInOrderBeforeTheObserver) {
  Bitmap b;
  ASSERT_STATUS(dibkit::CreateBitmap(4, 3, 8, &b), SUCCESS);
  std::pair<int32_t, uint32_t> log[2] = {};
  Watch watch;
  dibkit_SinkContext ctx{0, 0, See, &watch, log, 2, 0};
  watch.ctx = &ctx;
  uint8_t row[4] = {1, 2, 3, 4};
  _BITMAPHANDLE* h = b.handle();

  EXPECT_STATUS(dibkit_RowSink(nullptr, h, row, ROWCB_BASE | ROWCB_FIRST, 2, 1, &ctx), SUCCESS);
  // Refused rows are neither stored nor logged nor observed.
  EXPECT_STATUS(dibkit_RowSink(nullptr, h, row, ROWCB_BASE, 3, 1, &ctx), ERR_FORMAT);
  {
    dibkit::ScopedFault fault(FaultKind::kRowCallback, 1, -1234);
    EXPECT_STATUS(dibkit_RowSink(nullptr, h, row, ROWCB_BASE, 1, 1, &ctx), -1234);
  }
  row[0] = 9;
  EXPECT_STATUS(dibkit_RowSink(nullptr, h, row, ROWCB_BASE | ROWCB_LAST, 0, 1, &ctx), SUCCESS);
  ASSERT_EQ(ctx.nRowLogCount, 2);
  EXPECT_EQ(log[0], (std::pair<int32_t, uint32_t>{2, ROWCB_BASE | ROWCB_FIRST}));
  EXPECT_EQ(log[1], (std::pair<int32_t, uint32_t>{0, ROWCB_BASE | ROWCB_LAST}));
  // The observer sees each row once it is in the log.
  EXPECT_EQ(watch.loggedWhenSeen, (std::vector<int64_t>{1, 2}));

  // A full log refuses the row before anything is stored.
  row[0] = 77;
  EXPECT_STATUS(dibkit_RowSink(nullptr, h, row, ROWCB_BASE, 1, 1, &ctx), ERR_MEMORY);
  EXPECT_EQ(b.Row(1)[0], 0);
  EXPECT_EQ(ctx.nRowLogCount, 2);
  EXPECT_EQ(watch.loggedWhenSeen.size(), 2u);
  // So does a count that lies outside the log.
  ctx.nRowLogCount = -1;
  EXPECT_STATUS(dibkit_RowSink(nullptr, h, row, ROWCB_BASE, 1, 1, &ctx), ERR_MEMORY);
  EXPECT_EQ(b.Row(1)[0], 0);

  // The observer's answer still ends the load, the row logged.
  ctx.nRowLogCount = 0;
  watch.answer = -1000;
  EXPECT_EQ(dibkit_RowSink(nullptr, h, row, ROWCB_BASE, 1, 1, &ctx), -1000);
  EXPECT_EQ(ctx.nRowLogCount, 1);
  EXPECT_EQ(b.Row(1)[0], 77);
}

// ---------------------------------------------------------------------------
// What a load reports

// An 8-bit file, `w` wide and `h` high (negative: top-down), row r all r + 1.
Bytes Plain8(int32_t w, int32_t h) {
  ByteBuilder b;
  const int32_t rows = h < 0 ? -h : h;
  const uint32_t stride = (static_cast<uint32_t>(w) + 3) & ~3u;
  b.FileHeader(14 + 40 + 1024).Info40(w, h, 8).Palette4(256);
  for (int32_t r = 0; r < rows; ++r) b.Fill(stride, static_cast<uint8_t>(r + 1));
  return b.Finish().Build();
}

// The same rows in RLE8: one run a row, end of line, end of bitmap.
Bytes Rle8(int32_t w, int32_t h) {
  ByteBuilder b;
  b.FileHeader(14 + 40 + 1024).Info40(w, h, 8, 1).Palette4(256);
  for (int32_t r = 0; r < h; ++r) b.Raw({static_cast<uint8_t>(w), static_cast<uint8_t>(r + 1), 0, 0});
  b.Raw({0, 1});
  return b.Finish().Build();
}

// The rows a load delivers are reported the same whether or not the caller
// watches them, and the caller's observer sees exactly those rows.
TEST_F(CopyPaths, LoadReportsTheRowsAnObserverSees) {
  struct Case {
    const char* name;
    Bytes file;
    bool band;
    int32_t bandTop;
    int32_t bandRows;
    size_t rows;
  };
  const Case kCases[] = {
      {"plain", Plain8(5, 7), false, 0, 0, 7},
      {"top_down", Plain8(5, -7), false, 0, 0, 7},
      {"band", Plain8(5, 9), true, 2, 3, 3},
      {"rle_ignores_band", Rle8(5, 6), true, 1, 2, 6},
      {"one_row", Plain8(1, 1), false, 0, 0, 1},
      {"taller_than_the_log", Plain8(1, 70000), false, 0, 0, 70000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dt::TempFile f(c.file, "rows.bmp");
    dibkit::LoadOptions options;
    options.useBand = c.band;
    options.bandTop = c.bandTop;
    options.bandStart = c.bandTop;
    options.bandRows = c.bandRows;
    Bitmap plain;
    dibkit::LoadReport unwatched;
    ASSERT_STATUS(dibkit::Load(f.Path(), options, &plain, &unwatched), SUCCESS);
    ASSERT_EQ(unwatched.rows.size(), c.rows);
    EXPECT_EQ(unwatched.rows.front().first, 0);
    EXPECT_NE(unwatched.rows.back().second & ROWCB_LAST, 0u);
    for (size_t i = 0; i < unwatched.rows.size(); ++i)
      EXPECT_EQ(unwatched.rows[i].first, static_cast<int32_t>(i));

    Rows seen;
    options.rowObserver = [&seen](int32_t index, uint32_t flags) {
      seen.emplace_back(index, flags);
      return SUCCESS;
    };
    Bitmap watchedBitmap;
    dibkit::LoadReport watched;
    ASSERT_STATUS(dibkit::Load(f.Path(), options, &watchedBitmap, &watched), SUCCESS);
    EXPECT_EQ(watched.rows, unwatched.rows);
    EXPECT_EQ(seen, unwatched.rows);
    for (int32_t r = 0; r < plain.Height(); ++r)
      EXPECT_EQ(std::memcmp(plain.Row(r), watchedBitmap.Row(r), plain.BytesPerLine()), 0) << r;
  }
}

// An observer that stops the load, by its status or by throwing, leaves the
// rows up to and with the one it stopped at in the report.
TEST_F(CopyPaths, StoppedLoadReportsTheRowsUpToTheStop) {
  dt::TempFile f(Plain8(3, 5), "stop.bmp");
  {
    dibkit::LoadOptions options;
    options.rowObserver = [](int32_t index, uint32_t) { return index == 2 ? -1000 : SUCCESS; };
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_EQ(dibkit::Load(f.Path(), options, &b, &report), -1000);
    ASSERT_EQ(report.rows.size(), 3u);
    EXPECT_EQ(report.rows.back().first, 2);
  }
  {
    dibkit::LoadOptions options;
    options.rowObserver = [](int32_t index, uint32_t) -> int32_t {
      if (index == 1) throw std::runtime_error("stop");
      return SUCCESS;
    };
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_THROW(dibkit::Load(f.Path(), options, &b, &report), std::runtime_error);
    EXPECT_EQ(report.rows.size(), 2u);
  }
  {
    // A row callback that fails is no row delivered.
    dibkit::ScopedFault fault(FaultKind::kRowCallback, 4, -77);
    Bitmap b;
    dibkit::LoadReport report;
    EXPECT_EQ(dibkit::Load(f.Path(), {}, &b, &report), -77);
    EXPECT_EQ(report.rows.size(), 3u);
  }
}

// ---------------------------------------------------------------------------
// The write window's copies

// Rows written from every distance to the window (mod 4096), of lengths
// around the sizes where the copy changes its way, come back byte for byte.
TEST_F(CopyPaths, WritesFromEveryDistanceComeBackExactly) {
  dt::TempFile out;
  std::vector<uint8_t> source(3 * 4096 + 8192);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  const std::u16string name = out.Path16();
  V_HFILE h = V_RedirectedOpen(name.c_str(), 0x102, 0x80);
  ASSERT_NE(h, V_HFILE_INVALID);
  Bytes expected;
  const size_t lengths[] = {1023, 1024, 1025, 1100, 4096, 4097, 5000, 12288};
  size_t k = 0;
  for (size_t from = 0; from < 4096; from += 7, ++k) {
    const size_t n = lengths[k % (sizeof lengths / sizeof lengths[0])];
    const uint8_t* p = source.data() + from;
    ASSERT_EQ(V_RedirectedWrite(h, p, static_cast<uint32_t>(n)), static_cast<int32_t>(n));
    expected.insert(expected.end(), p, p + n);
  }
  EXPECT_EQ(V_RedirectedWrite(h, nullptr, 0), 0);
  V_RedirectedClose(h);
  EXPECT_EQ(out.Read(), expected);
}

// ---------------------------------------------------------------------------
// Save conversions found again

int32_t GetRow(_BITMAPHANDLE* src, _BITMAPHANDLE* rowBitmap, uint8_t* buffer, uint8_t* record,
               int32_t row) {
  return dibkit_GetRow(src, rowBitmap, buffer, row, 1, 0, nullptr, nullptr, record);
}

Bitmap Source24(int32_t w, int32_t h, uint8_t seed) {
  Bitmap b;
  EXPECT_STATUS(dibkit::CreateBitmap(w, h, 24, &b), SUCCESS);
  for (int32_t r = 0; r < h; ++r) {
    uint8_t* p = b.MutableRow(r);
    for (int32_t i = 0; i < b.BytesPerLine(); ++i) p[i] = static_cast<uint8_t>(seed + 3 * r + i);
  }
  return b;
}

// A conversion that ended is refused from then on, also by the thread that
// asked for its rows a moment before; one that starts in its place serves.
TEST_F(CopyPaths, EndedConversionIsRefusedAfterRows) {
  Bitmap src = Source24(6, 3, 5);
  _BITMAPHANDLE* rowBitmap = nullptr;
  uint8_t* buffer = nullptr;
  uint8_t* record = nullptr;
  uint32_t flags = SAVE_BGR;
  ASSERT_STATUS(dibkit_StartRows(src.handle(), &rowBitmap, 24, &flags, &buffer, 1, nullptr, nullptr,
                                 &record),
                SUCCESS);
  for (int32_t r = 0; r < 3; ++r) {
    ASSERT_STATUS(GetRow(src.handle(), rowBitmap, buffer, record, r), SUCCESS);
    EXPECT_EQ(std::memcmp(buffer, src.Row(r), src.BytesPerLine()), 0);
  }
  _BITMAPHANDLE* stale = rowBitmap;
  uint8_t* staleBuffer = buffer;
  uint8_t* staleRecord = record;
  dibkit_StopRows(src.handle(), &rowBitmap, &flags, &buffer, &record);
  EXPECT_STATUS(GetRow(src.handle(), stale, staleBuffer, staleRecord, 0), ERR_FORMAT);

  ASSERT_STATUS(dibkit_StartRows(src.handle(), &rowBitmap, 24, &flags, &buffer, 1, nullptr, nullptr,
                                 &record),
                SUCCESS);
  EXPECT_STATUS(GetRow(src.handle(), rowBitmap, buffer, record, 2), SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, src.Row(2), src.BytesPerLine()), 0);
  dibkit_StopRows(src.handle(), &rowBitmap, &flags, &buffer, &record);
}

// Threads that convert at the same time, each its own bitmap and taking
// turns with starts and stops, get their own rows.
TEST_F(CopyPaths, ConcurrentConversionsGetTheirOwnRows) {
  constexpr int kThreads = 4;
  std::vector<Bitmap> sources;
  for (int t = 0; t < kThreads; ++t) sources.push_back(Source24(40, 16, static_cast<uint8_t>(40 * t)));
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bitmap& src = sources[static_cast<size_t>(t)];
      for (int round = 0; round < 50; ++round) {
        _BITMAPHANDLE* rowBitmap = nullptr;
        uint8_t* buffer = nullptr;
        uint8_t* record = nullptr;
        uint32_t flags = SAVE_BGR;
        if (dibkit_StartRows(src.handle(), &rowBitmap, 24, &flags, &buffer, 1, nullptr, nullptr,
                             &record) != SUCCESS) {
          ++wrong[static_cast<size_t>(t)];
          continue;
        }
        for (int32_t r = 0; r < src.Height(); ++r) {
          if (GetRow(src.handle(), rowBitmap, buffer, record, r) != SUCCESS ||
              std::memcmp(buffer, src.Row(r), src.BytesPerLine()) != 0)
            ++wrong[static_cast<size_t>(t)];
        }
        dibkit_StopRows(src.handle(), &rowBitmap, &flags, &buffer, &record);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
