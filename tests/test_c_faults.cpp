// The C interface on every road out: each host call that can fail (memory,
// files, bitmaps, callbacks) fails in turn while one C call runs. The call
// must then release everything it took (the ledger balances; the sanitizer
// and memcheck builds see the interface's own memory), and a save, page
// deletion or icon set that fails must leave its target as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Support.h"
#include "Sweep.h"
#include "dibkit/dibkit_c.h"

namespace {

class CFaults : public dt::LedgerTest {};

std::string Sample(const char* name) { return std::string(DIBKIT_SOURCE_DIR) + "/samples/" + name; }

std::string Scratch(const char* name) {
  return ::testing::TempDir() + "dibkit-c-faults-" + std::to_string(::getpid()) + "-" + name;
}

// A load and its RGBA export; a status other than SUCCESS leaves no image.
int32_t LoadAndExport(const std::string& path, int32_t page) {
  dibkit_load_options* options = dibkit_load_options_new();
  dibkit_load_options_set_page(options, page);
  dibkit_image* image = nullptr;
  int32_t st = dibkit_load(path.c_str(), options, &image);
  dibkit_load_options_free(options);
  if (st != DIBKIT_SUCCESS) {
    EXPECT_EQ(image, nullptr);
    return st;
  }
  std::vector<uint8_t> rgba(dibkit_image_rgba_size(image));
  st = dibkit_image_to_rgba(image, rgba.data(), rgba.size());
  dibkit_image_free(image);
  return st;
}

// A failed run gives another status than SUCCESS, or SUCCESS where the
// failure is one the host gets over; either way a file it wrote is whole.
void RunFileSweep(const std::string& name, const std::string& path, const dt::Bytes& original,
                  const std::function<int32_t()>& run) {
  dt::Sweep sweep;
  sweep.name = name;
  sweep.path = path;
  sweep.prepare = [&] {
    std::remove(path.c_str());
    if (!original.empty()) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(original.data(), 1, original.size(), f);
      std::fclose(f);
    }
  };
  sweep.run = run;
  sweep.mustLeaveFile = [](const dt::SweepPoint&, const dt::SweepRun& r) {
    return r.status != DIBKIT_SUCCESS;
  };
  sweep.extra = [&](const dt::SweepPoint&, const dt::SweepRun& r, const dt::SweepRun&) {
    if (r.status == DIBKIT_SUCCESS) {
      int32_t pages = 0;
      EXPECT_EQ(dibkit_page_count(path.c_str(), &pages), DIBKIT_SUCCESS);
    }
  };
  const dt::SweepTotals done = dt::RunSweep(sweep);
  EXPECT_TRUE(done.cleanRan);
  EXPECT_GT(done.points, 0u);
  std::remove(path.c_str());
}

TEST_F(CFaults, LoadsReleaseEverything) {
  struct Case {
    const char* file;
    int32_t page;
  };
  for (const Case& c : {Case{"icon_png.ico", 2}, Case{"icon.ico", 1}, Case{"pal4_rle4.bmp", 1},
                        Case{"pointer.cur", 1}}) {
    dt::Sweep sweep;
    sweep.name = c.file;
    sweep.run = [&] { return LoadAndExport(Sample(c.file), c.page); };
    const dt::SweepTotals done = dt::RunSweep(sweep);
    EXPECT_TRUE(done.cleanRan);
    EXPECT_GT(done.points, 0u) << c.file;
  }
}

// Runs `call` on the two images of the sample icon (16 x 16 and 8 x 8),
// loaded in the run so that each run holds and releases its own.
int32_t WithImages(const std::function<int32_t(dibkit_image*, dibkit_image*)>& call) {
  dibkit_image* big = nullptr;
  dibkit_image* small = nullptr;
  int32_t st = dibkit_load(Sample("icon.ico").c_str(), nullptr, &big);
  if (st == DIBKIT_SUCCESS) {
    dibkit_load_options* options = dibkit_load_options_new();
    dibkit_load_options_set_page(options, 2);
    st = dibkit_load(Sample("icon.ico").c_str(), options, &small);
    dibkit_load_options_free(options);
  }
  if (st == DIBKIT_SUCCESS) st = call(big, small);
  dibkit_image_free(big);
  dibkit_image_free(small);
  return st;
}

TEST_F(CFaults, SavesAndEditsLeaveTheTargetOrReplaceItWhole) {
  const dt::Bytes icon = dt::ReadFile(Sample("icon.ico"));
  const dt::Bytes bitmap = dt::ReadFile(Sample("rgb24.bmp"));
  const std::string over = Scratch("over.bmp");
  const std::string append = Scratch("append.ico");
  const std::string cursor = Scratch("new.cur");
  const std::string del = Scratch("delete.ico");
  const std::string set = Scratch("set.ico");

  RunFileSweep("save over a bitmap", over, bitmap, [&] {
    return WithImages([&](dibkit_image* big, dibkit_image*) {
      return dibkit_save(big, over.c_str(), nullptr);
    });
  });
  RunFileSweep("append to an icon", append, icon, [&] {
    return WithImages([&](dibkit_image*, dibkit_image* small) {
      dibkit_save_options* options = dibkit_save_options_new();
      dibkit_save_options_set_page(options, DIBKIT_PAGE_APPEND, 0);
      const int32_t st = dibkit_save(small, append.c_str(), options);
      dibkit_save_options_free(options);
      return st;
    });
  });
  RunFileSweep("a cursor with its hot spot", cursor, bitmap, [&] {
    return WithImages([&](dibkit_image*, dibkit_image* small) {
      dibkit_save_options* options = dibkit_save_options_new();
      dibkit_save_options_set_hotspot(options, 3, 4);
      const int32_t st = dibkit_save(small, cursor.c_str(), options);
      dibkit_save_options_free(options);
      return st;
    });
  });
  RunFileSweep("delete a page", del, icon,
               [&] { return dibkit_delete_page(del.c_str(), 1, 0); });
  RunFileSweep("an icon set", set, icon, [&] {
    return WithImages([&](dibkit_image* big, dibkit_image* small) {
      const dibkit_image* pictures[] = {small, big};
      dibkit_icon_options* options = dibkit_icon_options_new();
      const int32_t depths[] = {24, 8};
      dibkit_icon_options_set_depths(options, depths, 2);
      const int32_t st = dibkit_icon_build(pictures, 2, options, set.c_str());
      dibkit_icon_options_free(options);
      return st;
    });
  });
}

TEST_F(CFaults, SavesToMemoryReleaseEverything) {
  for (const int32_t format : {DIBKIT_FORMAT_BMP_RLE, DIBKIT_FORMAT_ICO, DIBKIT_FORMAT_PNG}) {
    dt::Sweep sweep;
    sweep.name = dibkit_format_name(format);
    sweep.run = [&] {
      return WithImages([&](dibkit_image* big, dibkit_image*) {
        dibkit_save_options* options = dibkit_save_options_new();
        dibkit_save_options_set_format(options, format);
        uint8_t* data = nullptr;
        size_t size = 0;
        const int32_t st = dibkit_save_memory(big, options, &data, &size);
        if (st != DIBKIT_SUCCESS) {
          EXPECT_EQ(data, nullptr);
        }
        dibkit_free(data);
        dibkit_save_options_free(options);
        return st;
      });
    };
    const dt::SweepTotals done = dt::RunSweep(sweep);
    EXPECT_TRUE(done.cleanRan);
  }
}

}  // namespace
