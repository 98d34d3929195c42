// The C interface's later calls on every road out: PNG loads, the mask from
// the alpha, saves by the command's convert rules and icon sets with kinds,
// a pixel limit and a report. Each host call that can fail fails in turn
// while one C call runs; the call must then give a status other than
// SUCCESS (or get over it), hand out nothing, and release everything it
// took (the ledger balances).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Support.h"
#include "Sweep.h"
#include "dibkit/dibkit_c.h"

namespace {

class CAdditions : public dt::LedgerTest {};

std::string Sample(const char* name) { return std::string(DIBKIT_SOURCE_DIR) + "/samples/" + name; }

void ExpectSweepRan(dt::Sweep& sweep) {
  const dt::SweepTotals done = dt::RunSweep(sweep);
  EXPECT_TRUE(done.cleanRan) << sweep.name;
  EXPECT_GT(done.points, 0u) << sweep.name;
}

// A load with PNG files through the host's codec, its RGBA export and (for
// an image with alpha) the mask from it.
int32_t LoadPng(const std::string& path, int32_t bits) {
  dibkit_load_options* options = dibkit_load_options_new();
  if (options == nullptr) return DIBKIT_ERR_MEMORY;
  int32_t st = dibkit_load_options_set_png(options, 1, bits);
  dibkit_image* image = nullptr;
  if (st == DIBKIT_SUCCESS) st = dibkit_load(path.c_str(), options, &image);
  dibkit_load_options_free(options);
  if (st != DIBKIT_SUCCESS) {
    EXPECT_EQ(image, nullptr);
    return st;
  }
  std::vector<uint8_t> rgba(dibkit_image_rgba_size(image));
  st = dibkit_image_to_rgba(image, rgba.data(), rgba.size());
  if (st == DIBKIT_SUCCESS) st = dibkit_image_set_mask_from_alpha(image);
  dibkit_image_free(image);
  return st;
}

TEST_F(CAdditions, PngLoadsReleaseEverything) {
  for (const int32_t bits : {0, 8, 32}) {
    dt::Sweep sweep;
    sweep.name = "icon32.png at " + std::to_string(bits);
    sweep.run = [&] { return LoadPng(Sample("icon32.png"), bits); };
    ExpectSweepRan(sweep);
  }
}

// A save into memory by the convert rules of the sample icon's first image.
int32_t SaveAsConvert(int32_t format) {
  dibkit_image* image = nullptr;
  int32_t st = dibkit_load(Sample("icon.ico").c_str(), nullptr, &image);
  if (st != DIBKIT_SUCCESS) return st;
  dibkit_save_options* options = dibkit_save_options_new();
  st = options == nullptr ? DIBKIT_ERR_MEMORY : dibkit_save_options_set_format(options, format);
  if (st == DIBKIT_SUCCESS) st = dibkit_save_options_set_flags(options, DIBKIT_SAVE_AS_CONVERT);
  uint8_t* data = nullptr;
  size_t size = 0;
  if (st == DIBKIT_SUCCESS) st = dibkit_save_memory(image, options, &data, &size);
  if (st != DIBKIT_SUCCESS) {
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
  }
  dibkit_free(data);
  dibkit_save_options_free(options);
  dibkit_image_free(image);
  return st;
}

TEST_F(CAdditions, SavesAsConvertReleaseEverything) {
  for (const int32_t format : {DIBKIT_FORMAT_PNG, DIBKIT_FORMAT_BMP_RLE, DIBKIT_FORMAT_CUR}) {
    dt::Sweep sweep;
    sweep.name = dibkit_format_name(format);
    sweep.run = [&] { return SaveAsConvert(format); };
    ExpectSweepRan(sweep);
  }
}

// An icon set of a PNG picture into memory, with kinds, a limit and a
// report.
int32_t IconWithKinds(bool png) {
  dibkit_load_options* load = dibkit_load_options_new();
  if (load == nullptr) return DIBKIT_ERR_MEMORY;
  dibkit_load_options_set_png(load, 1, 32);
  dibkit_image* picture = nullptr;
  int32_t st = dibkit_load(Sample("icon48.png").c_str(), load, &picture);
  dibkit_load_options_free(load);
  if (st != DIBKIT_SUCCESS) return st;
  dibkit_icon_options* options = dibkit_icon_options_new();
  dibkit_icon_report* report = dibkit_icon_report_new();
  if (options == nullptr || report == nullptr) st = DIBKIT_ERR_MEMORY;
  if (st == DIBKIT_SUCCESS) st = dibkit_icon_options_set_sizes_text(options, "16,32");
  if (st == DIBKIT_SUCCESS) st = dibkit_icon_options_set_png(options, png ? 1 : 0);
  if (st == DIBKIT_SUCCESS) {
    st = dibkit_icon_options_set_kind(options, 32, png ? DIBKIT_ICON_KIND_BITMAP : DIBKIT_ICON_KIND_PNG);
  }
  if (st == DIBKIT_SUCCESS) st = dibkit_icon_options_set_max_pixels(options, 4096);
  uint8_t* data = nullptr;
  size_t size = 0;
  const dibkit_image* pictures[] = {picture};
  if (st == DIBKIT_SUCCESS) st = dibkit_icon_build_memory_ex(pictures, 1, options, &data, &size, report);
  if (st != DIBKIT_SUCCESS) {
    EXPECT_EQ(data, nullptr);
  }
  dibkit_free(data);
  dibkit_icon_report_free(report);
  dibkit_icon_options_free(options);
  dibkit_image_free(picture);
  return st;
}

TEST_F(CAdditions, IconSetsWithKindsReleaseEverything) {
  for (const bool png : {false, true}) {
    dt::Sweep sweep;
    sweep.name = png ? "png with a bitmap size" : "bitmaps with a png size";
    sweep.run = [&] { return IconWithKinds(png); };
    ExpectSweepRan(sweep);
  }
}

}  // namespace
