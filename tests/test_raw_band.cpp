// Headerless rows stored top-down through the host API: a RawOptions with
// topDown gives a top-down bitmap, and its band is placed by bandStart, as a
// file with headers and a negative height places it; without topDown the
// raw road stays bottom-up, its band placed by bandTop.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using dt::Bytes;

class RawBand : public dt::LedgerTest {};

constexpr int32_t kWidth = 3;
constexpr int32_t kHeight = 6;
constexpr size_t kStride = 12;  // 3 pixels of 24 bits, padded to 4 bytes

Bytes Rows() {
  Bytes rows;
  for (int32_t s = 0; s < kHeight; ++s) {
    for (size_t c = 0; c < kStride; ++c) rows.push_back(static_cast<uint8_t>(16 * s + c + 1));
  }
  return rows;
}

Bytes StorageRows(const dibkit::Bitmap& b) {
  Bytes all;
  for (int32_t s = 0; s < b.Height(); ++s) {
    const uint8_t* row = b.Row(s);
    if (row == nullptr) return {};
    all.insert(all.end(), row, row + kStride);
  }
  return all;
}

// For each orientation and band, the raw load holds the same rows as the
// load of those rows behind headers, with the same orientation and the
// same rows delivered. Both band fields hold the same number, so the field
// the orientation does not use changes nothing.
TEST_F(RawBand, TopDownRowsBandLikeAFileWithHeaders) {
  const dt::TempFile raw(Rows(), "p.raw");
  struct Band {
    int32_t at;
    int32_t rows;
  };
  for (const bool topDown : {false, true}) {
    dt::ByteBuilder header;
    header.FileHeader(54).Info40(kWidth, topDown ? -kHeight : kHeight, 24).Raw(Rows()).Finish();
    const dt::TempFile file(header.Build(), "p.bmp");
    for (const Band band : {Band{0, 2}, Band{2, 3}, Band{4, 2}}) {
      SCOPED_TRACE(std::string(topDown ? "top-down" : "bottom-up") + ", band at " +
                   std::to_string(band.at));
      dibkit::LoadOptions o;
      o.useBand = true;
      o.bandStart = band.at;
      o.bandTop = band.at;
      o.bandRows = band.rows;
      dibkit::Bitmap want;
      dibkit::LoadReport wantReport;
      ASSERT_STATUS(dibkit::Load(file.Path(), o, &want, &wantReport), SUCCESS);

      dibkit::RawOptions r;
      static_cast<dibkit::LoadOptions&>(r) = o;
      r.width = kWidth;
      r.height = kHeight;
      r.bitsPerPixel = 24;
      r.topDown = topDown;
      dibkit::Bitmap have;
      dibkit::LoadReport haveReport;
      ASSERT_STATUS(dibkit::LoadRaw(raw.Path(), r, &have, &haveReport), SUCCESS);

      EXPECT_EQ(have.ViewPerspective(), topDown ? VIEW_TOP_DOWN : VIEW_BOTTOM_UP);
      EXPECT_EQ(haveReport.info.ViewPerspective, have.ViewPerspective());
      EXPECT_EQ(StorageRows(have), StorageRows(want));
      EXPECT_EQ(haveReport.rows, wantReport.rows);
      // The band's first stored row holds the file's row of that number.
      const int32_t first = topDown ? band.at : kHeight - band.at - band.rows;
      const uint8_t* row = have.Row(first);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row[0], static_cast<uint8_t>(16 * first + 1));
    }
  }
}

// A top-down band that reaches past the picture's last row is refused at
// set-up, before any pixel memory is taken, as for a file with headers.
TEST_F(RawBand, TopDownBandPastTheEndIsRefused) {
  const dt::TempFile raw(Rows(), "p.raw");
  dibkit::RawOptions r;
  r.width = kWidth;
  r.height = kHeight;
  r.bitsPerPixel = 24;
  r.topDown = true;
  r.useBand = true;
  r.bandStart = kHeight - 1;
  r.bandTop = 0;
  r.bandRows = 2;
  dibkit::Bitmap b;
  dibkit::LoadReport report;
  EXPECT_STATUS(dibkit::LoadRaw(raw.Path(), r, &b, &report), ERR_FORMAT);
  EXPECT_EQ(report.stage, "setup");
  EXPECT_FALSE(b.HasPixels());
}

}  // namespace
