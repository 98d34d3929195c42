// The host's row sink (host/kernel/RowSink.cpp): where band rows land, and
// rows that would land outside the bitmap refused. Every case ends with the
// ledger balanced.
#include <cstring>
#include <vector>

#include "KernelTest.h"
#include "Support.h"

namespace {

using namespace kernel_test;
using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::Bytes;

// ---------------------------------------------------------------------------
// Row sink

struct Observed {
  std::vector<std::pair<int32_t, uint32_t>> rows;
  int32_t answer = SUCCESS;
};

int32_t Observe(void* data, int32_t index, uint32_t flags) {
  Observed* o = static_cast<Observed*>(data);
  o->rows.push_back({index, flags});
  return o->answer;
}

TEST_F(Kernel, RowSinkPlacesBandRowsAndRefusesRowsOutside) {
  Bmp b;
  ASSERT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 4, 6, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(b.get(), 1), SUCCESS);
  Observed seen;
  dibkit_SinkContext ctx{1, 2, Observe, &seen, nullptr, 0, 0};
  uint8_t row[4] = {0x11, 0x22, 0x33, 0x44};
  struct Case {
    const char* name;
    int32_t index;
    uint32_t flags;
    int32_t status;
    int32_t storedAt;  // -1: nothing stored
  };
  const Case kCases[] = {
      {"raw_band_row_0", 0, ROWCB_BASE | ROWCB_RAW | ROWCB_FIRST, SUCCESS, 2},
      {"raw_band_row_3", 3, ROWCB_BASE | ROWCB_RAW | ROWCB_LAST, SUCCESS, 5},
      {"raw_band_past_end", 4, ROWCB_BASE | ROWCB_RAW, ERR_FORMAT, -1},
      {"rle_row_ignores_band", 0, ROWCB_BASE, SUCCESS, 0},
      {"rle_row_5", 5, ROWCB_BASE, SUCCESS, 5},
      {"rle_row_6", 6, ROWCB_BASE, ERR_FORMAT, -1},
      {"negative_index", -1, ROWCB_BASE, ERR_FORMAT, -1},
      {"huge_index", INT32_MAX, ROWCB_BASE | ROWCB_RAW, ERR_FORMAT, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::memset(b->pPixels, 0, b->uPixelBytes);
    seen.rows.clear();
    EXPECT_STATUS(dibkit_RowSink(nullptr, b.get(), row, c.flags, c.index, 1, &ctx), c.status);
    for (int r = 0; r < 6; ++r)
      EXPECT_EQ(+b->pPixels[r * 4 + 3], r == c.storedAt ? 0x44 : 0) << r;
    if (c.status == SUCCESS) {
      ASSERT_EQ(seen.rows.size(), 1u);
      EXPECT_EQ(seen.rows[0], (std::pair<int32_t, uint32_t>{c.index, c.flags}));
    } else {
      EXPECT_TRUE(seen.rows.empty());
    }
  }
  // Without a band, or without a context, index i is storage row i.
  dibkit_SinkContext noBand{0, 2, nullptr, nullptr, nullptr, 0, 0};
  EXPECT_EQ(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE | ROWCB_RAW, 1, 1, &noBand), SUCCESS);
  EXPECT_EQ(+b->pPixels[4], 0x11);
  EXPECT_EQ(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE | ROWCB_RAW, 4, 1, nullptr), SUCCESS);
  EXPECT_EQ(+b->pPixels[16], 0x11);
  // The observer's answer ends the load.
  seen.answer = -1000;
  EXPECT_EQ(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE, 0, 1, &ctx), -1000);
  // A bitmap without pixels takes no rows.
  Bmp bare;
  ASSERT_EQ(V_InitBitmap(bare.get(), sizeof(_BITMAPHANDLE), 4, 6, 8), SUCCESS);
  EXPECT_STATUS(dibkit_RowSink(nullptr, bare.get(), row, ROWCB_BASE, 0, 1, nullptr), ERR_FORMAT);
}

}  // namespace
