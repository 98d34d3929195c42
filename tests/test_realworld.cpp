// Icons and cursors that other people made, read in place from the shared
// corpus: every one loads or is refused with its status, and every page of
// the multi-size icons looks as an independent reader shows it (reference
// PNGs under tests/data/realworld, made once; see the README there).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Support.h"
#include "dibkit/png.h"

namespace {

using dt::Bytes;

struct PageCase {
  const char* file;
  int32_t page;
  int32_t format;  // the file information's Format after the load
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
  bool png;        // a PNG-compressed image: no region
};

// Every page of every icon and cursor of the corpus that loads.
const PageCase kPages[] = {
    {"pillow.ico", 1, FMT_ICO_PNG, 256, 256, 32, true},
    {"pillow.ico", 2, FMT_ICO_PNG, 48, 48, 32, false},
    {"pillow.ico", 3, FMT_ICO_PNG, 32, 32, 32, false},
    {"pillow.ico", 4, FMT_ICO_PNG, 24, 24, 32, false},
    {"pillow.ico", 5, FMT_ICO_PNG, 16, 16, 32, false},
    {"python.ico", 1, FMT_ICO, 16, 16, 32, false},
    {"python.ico", 2, FMT_ICO, 32, 32, 32, false},
    {"python.ico", 3, FMT_ICO, 48, 48, 32, false},
    {"hopper.ico", 1, FMT_ICO, 16, 16, 8, false},
    {"hopper_unexpected.ico", 1, FMT_ICO, 16, 16, 8, false},
    {"hopper_mask.ico", 1, FMT_ICO, 16, 16, 1, false},
    {"black_and_white.ico", 1, FMT_ICO, 16, 16, 1, false},
    {"hopper_draw.ico", 1, FMT_ICO_PNG, 16, 16, 32, true},
    {"deerstalker.cur", 1, FMT_CUR, 32, 32, 32, false},
    {"mask_1.cur", 1, FMT_CUR, 1, 4, 1, false},
    {"mask_L.cur", 1, FMT_CUR, 1, 4, 8, false},
    {"hopper_256x256.ico", 1, FMT_ICO_PNG, 256, 256, 24, false},
};

std::string Corpus(const std::string& name) { return dt::CorpusPath("realworld/" + name); }

std::string Reference(const PageCase& c) {
  return std::string(DIBKIT_SOURCE_DIR) + "/tests/data/realworld/" + c.file + "." +
         std::to_string(c.page) + ".png";
}

bool HasReference(const PageCase& c) {
  return !dt::ReadFile(Reference(c)).empty();
}

// Same size, the same alpha everywhere, the same colour wherever a pixel
// shows. Reports the first difference and how many there are.
::testing::AssertionResult SameAsReference(const dibkit::Rgba& have, const std::string& path) {
  const Bytes png = dt::ReadFile(path);
  int32_t w = 0, h = 0;
  std::vector<uint8_t> want;
  if (!dibkit::DecodePngRgba(png.data(), png.size(), &w, &h, &want)) {
    return ::testing::AssertionFailure() << "cannot read " << path;
  }
  if (w != have.width || h != have.height) {
    return ::testing::AssertionFailure() << "size " << have.width << "x" << have.height
                                         << ", reference " << w << "x" << h;
  }
  int64_t differ = 0;
  std::string first;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const size_t i = (static_cast<size_t>(y) * w + x) * 4;
      const uint8_t* a = have.pixels.data() + i;
      const uint8_t* b = want.data() + i;
      const bool same = a[3] == b[3] && (a[3] == 0 || std::memcmp(a, b, 3) == 0);
      if (!same && differ++ == 0) {
        first = "at " + std::to_string(x) + "," + std::to_string(y) + ": have " +
                std::to_string(a[0]) + " " + std::to_string(a[1]) + " " + std::to_string(a[2]) +
                " " + std::to_string(a[3]) + ", want " + std::to_string(b[0]) + " " +
                std::to_string(b[1]) + " " + std::to_string(b[2]) + " " + std::to_string(b[3]);
      }
    }
  }
  if (differ != 0) return ::testing::AssertionFailure() << differ << " pixels differ, first " << first;
  return ::testing::AssertionSuccess();
}

TEST(RealWorldIcons, EveryPageLoadsAndLooksAsAnotherReaderShowsIt) {
  for (const PageCase& c : kPages) {
    // Odd read-buffer sizes make the AND mask start in the middle of a fill.
    for (const int32_t buffer : {65536, 1, 13}) {
      SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.page) + " buffer " +
                   std::to_string(buffer));
      {
        dibkit::LoadOptions options;
        options.page = c.page;
        options.readBufferSize = buffer;
        dibkit::Bitmap bitmap;
        dibkit::LoadReport report;
        const int32_t st = dibkit::Load(Corpus(c.file), options, &bitmap, &report);
        ASSERT_STATUS(st, SUCCESS) << report.stage;
        EXPECT_EQ(report.info.Format, c.format);
        EXPECT_EQ(bitmap.Width(), c.width);
        EXPECT_EQ(bitmap.Height(), c.height);
        EXPECT_EQ(bitmap.BitsPerPixel(), c.bitsPerPixel);
        EXPECT_EQ(bitmap.HasRegion(), !c.png);
        ASSERT_EQ(report.rows.size(), static_cast<size_t>(c.height));
        EXPECT_NE(report.rows.back().second & ROWCB_LAST, 0u);

        dibkit::Rgba rgba;
        ASSERT_STATUS(dibkit::ToRgba(bitmap, &rgba), SUCCESS);
        if (HasReference(c)) {
          EXPECT_TRUE(SameAsReference(rgba, Reference(c)));
        } else {
          // A photo without transparency: every pixel shows.
          for (size_t i = 3; i < rgba.pixels.size(); i += 4) ASSERT_EQ(rgba.pixels[i], 255) << i / 4;
        }
      }
      EXPECT_TRUE(dt::LedgerBalanced());
    }
  }
}

// The references cover every page of the multi-size icons.
TEST(RealWorldIcons, MultiSizeIconsHaveAReferenceForEveryPage) {
  for (const char* file : {"pillow.ico", "python.ico"}) {
    _FILEINFO info;
    int32_t optionsPage = 0;
    ASSERT_STATUS(dibkit::Info(Corpus(file), 1, &info, &optionsPage), SUCCESS);
    ASSERT_GT(info.TotalPages, 1);
    for (int32_t page = 1; page <= info.TotalPages; ++page) {
      const auto it = std::find_if(std::begin(kPages), std::end(kPages), [&](const PageCase& c) {
        return file == std::string(c.file) && c.page == page;
      });
      ASSERT_NE(it, std::end(kPages)) << file << " page " << page;
      EXPECT_TRUE(HasReference(*it)) << file << " page " << page;
    }
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

// Page numbers outside the directory load the first or the last image.
TEST(RealWorldIcons, PagesOutsideTheDirectory) {
  struct Case {
    int32_t page;
    int32_t width;
  } const kCases[] = {{0, 16}, {-3, 16}, {4, 48}, {1000, 48}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.page);
    {
      dibkit::LoadOptions options;
      options.page = c.page;
      dibkit::Bitmap bitmap;
      dibkit::LoadReport report;
      ASSERT_STATUS(dibkit::Load(Corpus("python.ico"), options, &bitmap, &report), SUCCESS);
      EXPECT_EQ(bitmap.Width(), c.width);
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// Records only; the rows land nowhere.
int32_t CountRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t*, uint32_t, int32_t, int32_t, void* user) {
  ++*static_cast<int*>(user);
  return SUCCESS;
}

// A load at record level into a target of the given size, whatever the file
// claims.
int32_t LoadInto(const std::string& path, int32_t width, int32_t height, int32_t bpp, int* rows) {
  int32_t st = 0;
  const std::u16string name = dibkit::ToUtf16(path);
  {
    dibkit::Bitmap bitmap;
    EXPECT_STATUS(V_InitBitmap(bitmap.handle(), sizeof(_BITMAPHANDLE), width, height, bpp), SUCCESS);
    _FILEINFO info;
    std::memset(&info, 0, sizeof info);
    info.Format = FMT_ICO;
    _FILEOPTIONS options;
    std::memset(&options, 0, sizeof options);
    options.PageNumber = 1;
    _LOADDISPATCH ld;
    std::memset(&ld, 0, sizeof ld);
    ld.uStructSize = sizeof ld;
    ld.pszFileName = name.c_str();
    ld.pBitmap = bitmap.handle();
    ld.pfnRowCallback = CountRow;
    ld.pUserData = rows;
    ld.nReadBufferSize = 65536;
    ld.pFileInfo = &info;
    ld.pLoadOptions = &options;
    ld.pfnLoadFromMemory = dibkit_LoadFromMemory;
    dibkit::ledger::Reset();
    st = fltLoadBMP(&ld);
    EXPECT_LT(dibkit::ledger::Snapshot().peakBytes, uint64_t{1} << 20);
  }
  EXPECT_TRUE(dt::LedgerBalanced());
  return st;
}

// The files that do not load, and why.
TEST(RealWorldIcons, RefusedFiles) {
  // A 16-pixel entry over an image header of 65535 × 65535 in 198 bytes:
  // the host will not set up a bitmap of 2^31 pixels...
  {
    dibkit::Bitmap bitmap;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::Load(Corpus("decompression_bomb.ico"), dibkit::LoadOptions{}, &bitmap,
                               &report),
                  ERR_MEMORY);
    EXPECT_EQ(report.stage, "setup");
  }
  EXPECT_TRUE(dt::LedgerBalanced());
  // ...and into the 16 × 16 bitmap the entry names, the rows the header
  // claims are not in the file: the first row comes short.
  int rows = 0;
  EXPECT_STATUS(LoadInto(Corpus("decompression_bomb.ico"), 16, 16, 1, &rows), ERR_READ);
  EXPECT_EQ(rows, 0);

  // A cursor directory of no images is no container.
  {
    dibkit::Bitmap bitmap;
    dibkit::LoadReport report;
    EXPECT_STATUS(dibkit::Load(Corpus("no_cursors.cur"), dibkit::LoadOptions{}, &bitmap, &report),
                  ERR_FORMAT);
    EXPECT_EQ(report.stage, "info");
  }
  EXPECT_TRUE(dt::LedgerBalanced());
  rows = 0;
  EXPECT_STATUS(LoadInto(Corpus("no_cursors.cur"), 1, 1, 8, &rows), ERR_FORMAT);
  EXPECT_EQ(rows, 0);
}

// Every icon and cursor of the corpus is one of the cases above, so a file
// added there is not silently passed over.
TEST(RealWorldIcons, EveryIconAndCursorIsCovered) {
  const std::vector<std::string> refused = {"decompression_bomb.ico", "no_cursors.cur"};
  for (const std::string& path : dt::CorpusFiles("realworld")) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
    if (ext != ".ico" && ext != ".cur") continue;
    const bool listed =
        std::any_of(std::begin(kPages), std::end(kPages), [&](const PageCase& c) { return name == c.file; }) ||
        std::find(refused.begin(), refused.end(), name) != refused.end();
    EXPECT_TRUE(listed) << name;
  }
}

}  // namespace
