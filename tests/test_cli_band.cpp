// `--band` of the command on packed DIB data, stored bottom-up and top-down:
// the band's rows are the whole load's rows at the band's place, a band
// names its rows the way the file stores them (START for top-down files,
// TOP for bottom-up ones), and a packed DIB bands exactly like the same
// pixels behind a file header.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Command.h"
#include "Support.h"

namespace {

using dt::Bytes;
using Json = nlohmann::ordered_json;

constexpr int32_t kWidth = 2;
constexpr int32_t kHeight = 7;

struct Kind {
  const char* name;
  uint16_t bitsPerPixel;
  uint32_t compression;  // 0 plain, 3 bit-fields (5-6-5)
};

// Storage row s holds bytes 16 s + c + 1: every row its own, none zero.
Bytes Rows(const Kind& kind) {
  const size_t stride = (static_cast<size_t>(kind.bitsPerPixel) * kWidth + 31) / 32 * 4;
  Bytes rows;
  for (int32_t s = 0; s < kHeight; ++s) {
    for (size_t c = 0; c < stride; ++c) rows.push_back(static_cast<uint8_t>(16 * s + c + 1));
  }
  return rows;
}

// The information header (and the masks of a bit-field file) of a picture
// stored top-down when `topDown`.
dt::ByteBuilder& Header(dt::ByteBuilder& b, const Kind& kind, bool topDown) {
  b.Info40(kWidth, topDown ? -kHeight : kHeight, kind.bitsPerPixel, kind.compression);
  if (kind.compression == 3) b.U32(0xF800).U32(0x07E0).U32(0x001F);
  return b;
}

Bytes PackedDib(const Kind& kind, bool topDown) {
  dt::ByteBuilder b;
  return Header(b, kind, topDown).Raw(Rows(kind)).Build();
}

Bytes BitmapFile(const Kind& kind, bool topDown) {
  dt::ByteBuilder b;
  b.FileHeader(14 + 40 + (kind.compression == 3 ? 12 : 0));
  return Header(b, kind, topDown).Raw(Rows(kind)).Finish().Build();
}

// The whole load's rows, then for bands at the top, in the middle and at
// the end of the picture, in both orientations: the band's rows hold the
// whole load's bytes, every other row is untouched (zero), the rows are
// delivered as 0 .. ROWS - 1, and only a band that starts at the file's first
// row carries its first-row flag. The option the file does not use holds
// the same number, so reading the wrong one shows as other rows. The same
// band of the same pixels behind a file header gives the same bytes.
TEST(CliBand, PackedDibBandsAreTheWholeLoadsRows) {
  const Kind kKinds[] = {{"24-bit", 24, 0}, {"16-bit bit-fields", 16, 3}};
  struct Band {
    const char* where;
    int32_t top;  // the band's top row, counted from the top of the picture
    int32_t rows;
  };
  const Band kBands[] = {{"top", 0, 3}, {"middle", 3, 2}, {"end", 5, 2}, {"whole", 0, kHeight}};
  dt::Folder dir("dibkit-band");
  for (const Kind& kind : kKinds) {
    for (const bool topDown : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (topDown ? ", top-down" : ", bottom-up"));
      const std::string dib = dir.Write("p.dib", PackedDib(kind, topDown));
      const std::string bmp = dir.Write("p.bmp", BitmapFile(kind, topDown));
      const dt::Result whole = dt::Dibkit({"load", dib, "--json", "--pixels", dir.Path("whole.px")});
      ASSERT_EQ(whole.code, 0) << whole.err;
      const Json info = whole.json()["bitmap"];
      EXPECT_EQ(info["view_perspective"], topDown ? VIEW_TOP_DOWN : VIEW_BOTTOM_UP);
      const Bytes all = dt::ReadFile(dir.Path("whole.px"));
      const size_t stride = info["bytes_per_line"].get<size_t>();
      ASSERT_EQ(all.size(), stride * kHeight);
      // The whole load keeps the file's storage order.
      ASSERT_EQ(all, Rows(kind));

      for (const Band& band : kBands) {
        SCOPED_TRACE(band.where);
        const int32_t firstStored = topDown ? band.top : kHeight - band.top - band.rows;
        const std::string bandArg = std::to_string(band.top) + "," + std::to_string(band.top) + "," +
                                 std::to_string(band.rows);
        const dt::Result r = dt::Dibkit(
            {"load", dib, "--band", bandArg, "--json", "--rows", "--pixels", dir.Path("band.px")});
        ASSERT_EQ(r.code, 0) << r.err;
        const Bytes got = dt::ReadFile(dir.Path("band.px"));
        ASSERT_EQ(got.size(), all.size());
        for (int32_t s = 0; s < kHeight; ++s) {
          const auto at = static_cast<std::ptrdiff_t>(stride * static_cast<size_t>(s));
          const Bytes row(got.begin() + at, got.begin() + at + static_cast<std::ptrdiff_t>(stride));
          const bool inBand = s >= firstStored && s < firstStored + band.rows;
          const Bytes want = inBand ? Bytes(all.begin() + at, all.begin() + at + static_cast<std::ptrdiff_t>(stride))
                                    : Bytes(stride, 0);
          EXPECT_EQ(row, want) << "storage row " << s << (inBand ? " (in the band)" : "");
        }
        const Json rows = r.json()["rows"];
        ASSERT_EQ(rows.size(), static_cast<size_t>(band.rows));
        for (int32_t i = 0; i < band.rows; ++i) {
          const uint32_t flags = rows[static_cast<size_t>(i)][1].get<uint32_t>();
          EXPECT_EQ(rows[static_cast<size_t>(i)][0], i);
          EXPECT_EQ((flags & ROWCB_FIRST) != 0, i == 0 && firstStored == 0) << "row " << i;
        }

        const dt::Result file = dt::Dibkit({"load", bmp, "--band", bandArg, "--pixels", dir.Path("file.px")});
        ASSERT_EQ(file.code, 0) << file.err;
        EXPECT_EQ(dt::ReadFile(dir.Path("file.px")), got) << "the same pixels behind a file header";
      }
    }
  }
}

// A band that reaches outside the picture is refused for either orientation,
// reckoned the way the file stores its rows.
TEST(CliBand, PackedDibBandOutsideThePictureIsRefused) {
  const Kind kind{"24-bit", 24, 0};
  dt::Folder dir("dibkit-band");
  for (const bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    const std::string dib = dir.Write("p.dib", PackedDib(kind, topDown));
    // START 6 with 2 rows ends past a top-down picture; TOP 0 keeps a
    // bottom-up one inside. TOP 6 with 2 rows starts above a bottom-up one.
    const dt::Result startPast = dt::Dibkit({"load", dib, "--band", "6,0,2"});
    EXPECT_EQ(startPast.code, topDown ? 1 : 0) << startPast.err;
    const dt::Result topPast = dt::Dibkit({"load", dib, "--band", "0,6,2"});
    EXPECT_EQ(topPast.code, topDown ? 0 : 1) << topPast.err;
    const dt::Result refused = topDown ? startPast : topPast;
    EXPECT_NE(refused.err.find("the band reaches outside the picture"), std::string::npos)
        << refused.err;
  }
}

}  // namespace
