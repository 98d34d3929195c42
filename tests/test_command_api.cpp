// What the host API tells the dibkit command so that the command needs no
// copy of the filter's rules and no call of its entry points: which fields a
// query wrote, and which depths and sizes a format's save takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Support.h"
#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"

namespace {

using dt::Bytes;

class CommandApi : public dt::LedgerTest {};

// The limits come from the filter's own request check: every format it
// writes, and none it does not.
TEST_F(CommandApi, SaveLimitsAreTheFiltersOwn) {
  struct Case {
    const char* name;
    int32_t format;
    std::vector<int32_t> depths;
    int32_t side;
  };
  const Case kCases[] = {
      {"bmp", FMT_BMP, {1, 4, 8, 16, 24, 32}, 0},
      {"bmp_rle", FMT_BMP_RLE, {1, 4, 8, 24}, 0},
      {"os2_1", FMT_OS2_1, {1, 4, 8, 24}, 65535},
      {"os2_2", FMT_OS2_2, {1, 4, 8, 24}, 0},
      {"ico", FMT_ICO, {1, 4, 8, 24}, 255},
      {"cur", FMT_CUR, {1, 4, 8, 24}, 255},
      {"ico_png", FMT_ICO_PNG, {1, 4, 8, 24, 32}, 256},
      {"raw", FMT_RAW, {}, 0},
      {"raw_bitfields", FMT_RAW_BITFIELDS, {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const dibkit::SaveLimits limits = dibkit::SaveLimitsOf(c.format);
    EXPECT_EQ(limits.depths, c.depths);
    EXPECT_EQ(limits.largestSide, c.side);
  }
}

// A save the limits allow is not refused for its request, and one past them
// is: the limits and the save agree at their edges.
TEST_F(CommandApi, SaveLimitsMatchTheSave) {
  dt::TempFile out;
  for (const int32_t format : {FMT_ICO, FMT_OS2_1}) {
    const dibkit::SaveLimits limits = dibkit::SaveLimitsOf(format);
    ASSERT_GT(limits.largestSide, 0);
    for (const int32_t side : {limits.largestSide, limits.largestSide + 1}) {
      if (format == FMT_OS2_1 && side > limits.largestSide) continue;  // too large to make cheaply
      dibkit::Bitmap bitmap;
      ASSERT_EQ(dibkit::CreateBitmap(side, 1, 1, &bitmap), SUCCESS);
      dibkit::SaveOptions options;
      options.format = format;
      options.bitsPerPixel = limits.depths.front();
      const int32_t st = dibkit::Save(bitmap, out.Path(), options);
      EXPECT_EQ(st == ERR_SIZE, side > limits.largestSide) << format << " " << side;
    }
  }
}

// Which fields a query wrote: all after SUCCESS, none when the file cannot
// be opened, and after a refusal exactly those it wrote.
TEST_F(CommandApi, InfoReportsTheFieldsTheQueryWrote) {
  _FILEINFO info{};
  int32_t optionsPage = 0;
  dibkit::InfoWritten w;

  dt::TempFile good(dt::ByteBuilder().FileHeader(14 + 40).Info40(1, 1, 24).U32(0).Finish().Build(),
                    "good.bmp");
  ASSERT_EQ(dibkit::Info(good.Path(), 1, &info, &optionsPage, &w), SUCCESS);
  EXPECT_TRUE(w.format && w.width && w.height && w.bitsPerPixel && w.sizeMem && w.compression &&
              w.viewPerspective && w.order && w.pageNumber && w.totalPages && w.xResolution &&
              w.yResolution);

  ASSERT_EQ(dibkit::Info(good.Path() + ".missing", 1, &info, &optionsPage, &w), ERR_OPEN);
  EXPECT_FALSE(w.format || w.width || w.height || w.bitsPerPixel || w.sizeMem || w.compression ||
               w.viewPerspective || w.order || w.pageNumber || w.totalPages || w.xResolution ||
               w.yResolution);

  // Two bytes that are no bitmap: the query writes nothing it would report.
  dt::TempFile junk(Bytes{'x', 'y'}, "junk.bin");
  ASSERT_EQ(dibkit::Info(junk.Path(), 1, &info, &optionsPage, &w), ERR_FORMAT);
  EXPECT_FALSE(w.width || w.height || w.bitsPerPixel);

  // The load's report says the same of its query.
  dibkit::Bitmap bitmap;
  dibkit::LoadReport report;
  ASSERT_EQ(dibkit::Load(junk.Path(), dibkit::LoadOptions{}, &bitmap, &report), ERR_FORMAT);
  EXPECT_EQ(report.stage, "info");
  EXPECT_FALSE(report.written.width || report.written.height || report.written.bitsPerPixel);
}

}  // namespace
