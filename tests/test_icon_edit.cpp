// Editing icon and cursor files in place, driven through fltSaveBMP and
// fltDeletePageBMP with a row conversion and a PNG encoder of the test's own,
// so that every byte the filter writes can be predicted: where a new image
// goes (insert, replace, append), the entry and header values of each kind of
// image, the move of the file's tail in both directions, page deletion, a new
// icon holding one PNG image, every file the editors must refuse untouched,
// and every host and callback failure on every road out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Support.h"
#include "Sweep.h"
#include "dibkit/png.h"

namespace {

using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::ByteBuilder;
using dt::Bytes;

constexpr int32_t kFaultStatus = -1000;  // what an armed fault makes a callback return

uint32_t Stride(int32_t bpp, int32_t width) {
  return (static_cast<uint32_t>(bpp) * static_cast<uint32_t>(width) + 31) / 32 * 4;
}
uint32_t MaskStride(int32_t width) { return Stride(1, width); }
uint32_t PaletteEntries(int32_t bpp) { return bpp <= 8 ? 1u << bpp : 0u; }

uint32_t At16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t At32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
Bytes Slice(const Bytes& b, size_t from, size_t n) {
  if (from > b.size()) return {};
  if (n > b.size() - from) n = b.size() - from;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Bytes that repeat at no short period, so a misplaced chunk shows.
Bytes Noise(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// Icon files built in code.

// One 16-byte directory entry.
struct Entry {
  uint8_t width = 0, height = 0, colours = 0, reserved = 0;
  uint16_t planes = 0, bitCount = 0;
  uint32_t size = 0, offset = 0;
  bool operator==(const Entry&) const = default;
  Bytes Build() const {
    ByteBuilder b;
    b.U8(width).U8(height).U8(colours).U8(reserved).U16(planes).U16(bitCount).U32(size).U32(offset);
    return b.Build();
  }
  static Entry Parse(const Bytes& file, size_t at) {
    Entry e;
    e.width = file[at];
    e.height = file[at + 1];
    e.colours = file[at + 2];
    e.reserved = file[at + 3];
    e.planes = static_cast<uint16_t>(At16(file, at + 4));
    e.bitCount = static_cast<uint16_t>(At16(file, at + 6));
    e.size = At32(file, at + 8);
    e.offset = At32(file, at + 12);
    return e;
  }
};
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << int{e.width} << "x" << int{e.height} << " colours " << int{e.colours} << " planes "
      << e.planes << " bits " << e.bitCount << " size " << e.size << " offset " << e.offset << "}";
}

size_t SlotAt(int32_t entry) { return 6 + 16 * static_cast<size_t>(entry - 1); }
uint32_t CountOf(const Bytes& file) { return At16(file, 4); }
std::vector<Entry> EntriesOf(const Bytes& file) {
  std::vector<Entry> out;
  for (uint32_t i = 1; i <= CountOf(file) && SlotAt(i) + 16 <= file.size(); ++i) {
    out.push_back(Entry::Parse(file, SlotAt(static_cast<int32_t>(i))));
  }
  return out;
}

// A small bitmap image as icons store it: a 4-bit picture, header height
// doubled, 16 palette entries, rows, AND mask; `seed` makes each one differ.
Bytes StoredImage(int32_t width, int32_t height, uint8_t seed) {
  ByteBuilder b;
  b.Info40(width, 2 * height, 4);
  for (int i = 0; i < 16; ++i) b.U8(seed + i).U8(2 * i).U8(255 - i).U8(0);
  for (int32_t r = 0; r < height; ++r) {
    for (uint32_t i = 0; i < Stride(4, width); ++i) b.U8(seed * 3 + r * 16 + i);
  }
  for (int32_t r = 0; r < height; ++r) {
    for (uint32_t i = 0; i < MaskStride(width); ++i) b.U8(i == 0 ? (0xA5 ^ (seed + r)) & 0xF0 : 0);
  }
  return b.Build();
}

// Directory, entries and images in entry order.
Bytes Container(uint16_t type, const std::vector<Bytes>& images, uint16_t reserved = 0) {
  ByteBuilder b;
  b.U16(reserved).U16(type).U16(static_cast<uint32_t>(images.size()));
  uint32_t at = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    Entry e;
    e.width = static_cast<uint8_t>(3 + i);
    e.height = 2;
    e.colours = 16;
    e.planes = 1;
    e.bitCount = 4;
    e.size = static_cast<uint32_t>(images[i].size());
    e.offset = at;
    b.Raw(e.Build());
    at += e.size;
  }
  for (const Bytes& image : images) b.Raw(image);
  return b.Build();
}
// `count` different images, image i of width 3 + i.
Bytes IconOf(int count, uint16_t type = 1) {
  std::vector<Bytes> images;
  for (int i = 0; i < count; ++i)
    images.push_back(StoredImage(3 + i, 2, static_cast<uint8_t>(0x10 * (i + 1))));
  return Container(type, images);
}

// ---------------------------------------------------------------------------
// The source bitmap: 32 bits, a pattern that tells row and column apart in
// every channel, alpha never 0, and a region given by an AND mask.

bool Outside(int32_t x, int32_t r) { return ((x * 3 + r * 5) % 7) < 3; }

class Source {
 public:
  Source(int32_t width, int32_t height, int32_t view = VIEW_BOTTOM_UP) {
    EXPECT_EQ(V_InitBitmap(&b_, sizeof b_, width, height, 32), SUCCESS);
    EXPECT_EQ(V_AllocateBitmap(&b_, 1), SUCCESS);
    b_.ViewPerspective = view;
    for (int32_t r = 0; r < height; ++r) {
      uint8_t* row = b_.pPixels + static_cast<size_t>(r) * b_.BytesPerLine;
      for (int32_t x = 0; x < width; ++x) {
        row[4 * x] = static_cast<uint8_t>(10 + x * 7);
        row[4 * x + 1] = static_cast<uint8_t>(20 + r * 11);
        row[4 * x + 2] = static_cast<uint8_t>(30 + x + r);
        row[4 * x + 3] = static_cast<uint8_t>(1 + (x * 5 + r) % 250);
      }
    }
    _BITMAPHANDLE mask{};
    EXPECT_EQ(V_InitBitmap(&mask, sizeof mask, width, height, 1), SUCCESS);
    EXPECT_EQ(V_AllocateBitmap(&mask, 1), SUCCESS);
    for (int32_t r = 0; r < height; ++r) {
      const Bytes bits = AndRow(r);
      std::memcpy(mask.pPixels + static_cast<size_t>(r) * mask.BytesPerLine, bits.data(),
                  bits.size());
    }
    EXPECT_EQ(V_SetBitmapRgnFromMask(&b_, nullptr, &mask, 6), SUCCESS);
    V_FreeBitmap(&mask);
  }
  ~Source() { V_FreeBitmap(&b_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  _BITMAPHANDLE* get() { return &b_; }

  // Storage row r of the AND mask a file holds: bit 1 outside the region,
  // padding bits 0.
  Bytes AndRow(int32_t r) const {
    Bytes row(MaskStride(b_.Width), 0);
    for (int32_t x = 0; x < b_.Width; ++x) {
      if (Outside(x, r)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return row;
  }
  // The picture's row y (0 at the top), blue, green, red, alpha.
  Bytes TopRowBgra(int32_t y) const {
    const int32_t r = b_.ViewPerspective == VIEW_BOTTOM_UP ? b_.Height - 1 - y : y;
    const uint8_t* p = b_.pPixels + static_cast<size_t>(r) * b_.BytesPerLine;
    return Bytes(p, p + 4 * static_cast<size_t>(b_.Width));
  }

 private:
  _BITMAPHANDLE b_{};
};

// ---------------------------------------------------------------------------
// The host's side of a save, played by the test: a row conversion that
// delivers known bytes (row index i, byte j: seed + 37 i + 11 j) and a PNG
// encoder of the source's pixels. Both count what the filter asks. The
// callbacks without callback data reach the fake of the call running now.

struct Fake {
  int32_t startStatus = SUCCESS;
  int32_t failAtRow = -1;
  int32_t rowStatus = -55;
  int32_t saveStatus = SUCCESS;
  uint8_t seed = 0x31;

  int starts = 0;
  int stops = 0;
  int saves = 0;
  std::vector<int32_t> fetched;
  void* block = nullptr;  // the last block handed out
  Bytes stream;           // its bytes

  _BITMAPHANDLE rowBitmap{};
  std::unique_ptr<uint8_t[]> buffer;  // exactly one row: an overrun shows under ASan
  uint8_t palette[8 + 1024] = {};

  Fake() {
    std::memset(palette, 0xEE, 8);  // the head, which the filter never copies
    for (int i = 0; i < 256; ++i) {
      palette[8 + 4 * i] = static_cast<uint8_t>(i * 3);
      palette[8 + 4 * i + 1] = static_cast<uint8_t>(255 - i);
      palette[8 + 4 * i + 2] = static_cast<uint8_t>(i ^ 0x5A);
      palette[8 + 4 * i + 3] = 0;
    }
  }
  Bytes Row(int32_t bpp, int32_t width, int32_t index) const {
    Bytes row(Stride(bpp, width));
    for (size_t j = 0; j < row.size(); ++j)
      row[j] = static_cast<uint8_t>(seed + 37 * index + 11 * j);
    return row;
  }
  Bytes PaletteBytes(int32_t bpp) const {
    return Bytes(palette + 8, palette + 8 + 4 * PaletteEntries(bpp));
  }
};

Fake* g_fake = nullptr;

int32_t FakeStart(_BITMAPHANDLE* source, _BITMAPHANDLE** rowBitmap, int32_t bpp, uint32_t*,
                  uint8_t** rowBuffer, int32_t lines, void* data1, void*, uint8_t** palette) {
  Fake* f = g_fake;
  EXPECT_EQ(data1, f);
  EXPECT_EQ(lines, 1);
  ++f->starts;
  int32_t status = 0;
  if (dibkit::faults::Hit(FaultKind::kStartRows, &status)) return status;
  if (f->startStatus < 1) return f->startStatus;
  f->rowBitmap = _BITMAPHANDLE{};
  f->rowBitmap.Width = source->Width;
  f->rowBitmap.Height = source->Height;
  f->rowBitmap.BitsPerPixel = bpp;
  f->rowBitmap.BytesPerLine = static_cast<int32_t>(Stride(bpp, source->Width));
  f->rowBitmap.Order = bpp > 8 ? ORDER_BGR : ORDER_RGB;
  f->buffer.reset(new uint8_t[f->rowBitmap.BytesPerLine]);
  *rowBitmap = &f->rowBitmap;
  *rowBuffer = f->buffer.get();
  *palette = f->palette;
  return f->startStatus;
}

int32_t FakeGetRow(_BITMAPHANDLE* source, _BITMAPHANDLE* rowBitmap, uint8_t* buffer, int32_t row,
                   int32_t lines, uint32_t, void* data1, void*, uint8_t* palette) {
  Fake* f = g_fake;
  EXPECT_EQ(data1, f);
  EXPECT_EQ(rowBitmap, &f->rowBitmap);
  EXPECT_EQ(buffer, f->buffer.get());
  EXPECT_EQ(palette, f->palette);
  EXPECT_EQ(lines, 1);
  f->fetched.push_back(row);
  int32_t status = 0;
  if (dibkit::faults::Hit(FaultKind::kGetRow, &status)) return status;
  if (row == f->failAtRow) return f->rowStatus;
  const Bytes bytes = f->Row(rowBitmap->BitsPerPixel, source->Width, row);
  std::memcpy(buffer, bytes.data(), bytes.size());
  return SUCCESS;
}

int32_t FakeStop(_BITMAPHANDLE*, _BITMAPHANDLE** rowBitmap, uint32_t*, uint8_t** rowBuffer,
                 uint8_t** palette) {
  Fake* f = g_fake;
  ++f->stops;
  f->buffer.reset();
  *rowBitmap = nullptr;
  *rowBuffer = nullptr;
  *palette = nullptr;
  return SUCCESS;
}

// The source's pixels, top row first, as RGBA with their own alpha. The
// fake fills the block through GlobalLock, so a GlobalLock fault can land on
// the fake too: it then fails as an encoder short of memory would.
int32_t FakeSaveToMemory(void** handle, _BITMAPHANDLE* source, int32_t format, int32_t,
                         int32_t quality, uint64_t* size, _FILEOPTIONS* options) {
  Fake* f = g_fake;
  ++f->saves;
  EXPECT_EQ(format, FMT_PNG);
  EXPECT_EQ(quality, 0);
  EXPECT_EQ(options, nullptr);
  *handle = nullptr;
  *size = 0;
  int32_t status = 0;
  if (dibkit::faults::Hit(FaultKind::kSaveToMemory, &status)) return status;
  if (f->saveStatus != SUCCESS) return f->saveStatus;
  Bytes rgba;
  for (int32_t y = 0; y < source->Height; ++y) {
    const int32_t r = source->ViewPerspective == VIEW_BOTTOM_UP ? source->Height - 1 - y : y;
    const uint8_t* p = source->pPixels + static_cast<size_t>(r) * source->BytesPerLine;
    for (int32_t x = 0; x < source->Width; ++x) {
      rgba.insert(rgba.end(), {p[4 * x + 2], p[4 * x + 1], p[4 * x], p[4 * x + 3]});
    }
  }
  Bytes png;
  EXPECT_TRUE(dibkit::EncodePngRgba(rgba.data(), source->Width, source->Height, &png));
  void* block = dibkit_GlobalAlloc(png.size());
  if (block == nullptr) return ERR_MEMORY;
  void* bytes = GlobalLock(block);
  if (bytes == nullptr) {
    V_GlobalFree(block, __LINE__, "test");
    return ERR_MEMORY;
  }
  std::memcpy(bytes, png.data(), png.size());
  GlobalUnlock(block);
  f->block = block;
  f->stream = png;
  *handle = block;
  *size = png.size();
  return SUCCESS;
}

// What a save asks for.
struct Edit {
  int32_t format = FMT_ICO;
  int32_t bpp = 8;
  uint32_t flags = 0;        // uFlags (SAVE_INSERT)
  uint32_t optionFlags = 0;  // OPT_INSERT_PAGE, OPT_REPLACE_PAGE
  int32_t page = 0;
};

int32_t RunSave(const std::string& path, Source* source, Fake* fake, const Edit& e) {
  const std::u16string name = dibkit::ToUtf16(path);
  _FILEOPTIONS options{};
  options.uStructSize = sizeof options;
  options.Flags = e.optionFlags;
  options.PageNumber = e.page;
  _SAVEDISPATCH d{};
  d.uStructSize = sizeof d;
  d.pszFileName = name.c_str();
  d.pBitmap = source->get();
  d.nBitsPerPixel = e.bpp;
  d.nFormat = e.format;
  d.uFlags = e.flags;
  d.pCallbackData1 = fake;
  d.pSaveOptions = &options;
  d.pfnStartRows = FakeStart;
  d.pfnGetRow = FakeGetRow;
  d.pfnStopRows = FakeStop;
  d.pfnSaveToMemory = FakeSaveToMemory;
  g_fake = fake;
  const int32_t status = fltSaveBMP(&d);
  g_fake = nullptr;
  return status;
}

int32_t RunDelete(const std::string& path, int32_t page) {
  const std::u16string name = dibkit::ToUtf16(path);
  _DELETEPAGEDISPATCH d{};
  d.uStructSize = sizeof d;
  d.pszFileName = name.c_str();
  d.nPage = page;
  return fltDeletePageBMP(&d);
}

// The bitmap image the insert writer appends for this source and fake:
// information header, palette, the rows in fetch order, the AND mask rows.
Bytes ExpectedBitmapImage(const Source& source, const _BITMAPHANDLE& s, const Fake& fake,
                          int32_t bpp) {
  const uint32_t imageSize =
      (MaskStride(s.Width) + Stride(bpp, s.Width)) * static_cast<uint32_t>(s.Height);
  ByteBuilder b;
  b.U32(40).I32(s.Width).I32(2 * s.Height).U16(1).U16(bpp).U32(0).U32(imageSize).Fill(16);
  b.Raw(fake.PaletteBytes(bpp));
  const bool upward = s.ViewPerspective == VIEW_BOTTOM_UP;
  for (int32_t i = 0; i < s.Height; ++i)
    b.Raw(fake.Row(bpp, s.Width, upward ? i : s.Height - 1 - i));
  for (int32_t i = 0; i < s.Height; ++i) b.Raw(source.AndRow(upward ? i : s.Height - 1 - i));
  return b.Build();
}

// The entry the writer makes for the image it appends at `offset`.
Entry ExpectedEntry(const _BITMAPHANDLE& s, const Edit& e, uint32_t size, uint32_t offset) {
  Entry want;
  want.width = static_cast<uint8_t>(s.Width);
  want.height = static_cast<uint8_t>(s.Height);
  want.colours = e.bpp < 8 ? static_cast<uint8_t>(1u << e.bpp) : 0;
  want.bitCount = e.format == FMT_ICO_PNG ? static_cast<uint16_t>(e.bpp) : 0;
  want.size = size;
  want.offset = offset;
  return want;
}

// A page of a file as the host loads it.
struct Page {
  int32_t status = 0;
  int32_t width = 0, height = 0, bpp = 0;
  std::vector<Bytes> rows;
  Bytes region;
  std::vector<uint32_t> palette;
  bool operator==(const Page&) const = default;
};
void PrintTo(const Page& p, std::ostream* os) {
  *os << dt::Status(p.status) << " " << p.width << "x" << p.height << "@" << p.bpp;
}
Page LoadPage(const std::string& path, int32_t page) {
  Page p;
  dibkit::Bitmap b;
  dibkit::LoadOptions o;
  o.page = page;
  dibkit::LoadReport report;
  p.status = dibkit::Load(path, o, &b, &report);
  if (p.status != SUCCESS) return p;
  p.width = b.Width();
  p.height = b.Height();
  p.bpp = b.BitsPerPixel();
  for (int32_t r = 0; r < b.Height(); ++r)
    p.rows.emplace_back(b.Row(r), b.Row(r) + b.BytesPerLine());
  p.region = b.RegionMask();
  for (int32_t i = 0; i < b.ColorsUsed(); ++i) {
    const tagRGBQUAD& q = b.Palette()[i];
    p.palette.push_back(q.rgbBlue | (q.rgbGreen << 8) | (q.rgbRed << 16));
  }
  return p;
}
std::vector<Page> LoadPages(const std::string& path, uint32_t count) {
  std::vector<Page> pages;
  for (uint32_t i = 1; i <= count; ++i) pages.push_back(LoadPage(path, static_cast<int32_t>(i)));
  return pages;
}
// A page as a one-image file of this type holding `image` under `entry`
// loads it.
Page LoadAlone(uint16_t type, Entry entry, const Bytes& image) {
  entry.offset = 22;
  ByteBuilder b;
  b.U16(0).U16(type).U16(1).Raw(entry.Build()).Raw(image);
  dt::TempFile t(b.Build(), "alone.ico");
  return LoadPage(t.Path(), 1);
}

class IconEdit : public dt::LedgerTest {
 protected:
  std::string Fresh(const std::string& name) { return dir_.Path() + "." + name; }
  dt::TempFile dir_;
};

// The ledger balanced but for the pixels and region of the sources still
// alive (two entries each): what a call leaves behind shows at once.
::testing::AssertionResult BalancedBesides(size_t sources) {
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  const size_t bitmaps = s.bitmaps.size();
  s.bitmaps.clear();
  if (s.Balanced() && bitmaps == 2 * sources) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << bitmaps << " bitmap storage entries, " << 2 * sources << " of the sources:\n"
         << s.Describe();
}

// Released: the host no longer knows the block (a block left locked or held
// would still count).
void ExpectReleased(const Fake& fake) {
  if (fake.block != nullptr) {
    EXPECT_EQ(dibkit_GlobalLockCount(fake.block), -1);
  }
  EXPECT_EQ(fake.stops, fake.starts);
}

// ---------------------------------------------------------------------------
// Where the image goes

// Each row of the position rule through the save driver: the mode and slot
// the options give, then every byte of the result: the directory count,
// every entry (the old ones with their offsets raised by 16 when an entry was
// inserted), the moved tail, the appended image, the length, and every page
// loading as the image it should be.
TEST_F(IconEdit, PositionRuleInsertReplaceAppend) {
  struct Case {
    const char* name;
    uint16_t type;
    int count;
    Edit edit;
    bool insert;   // wanted mode
    int32_t slot;  // wanted entry
  };
  const Case kCases[] = {
      {"both_bits_insert", 1, 3, {FMT_ICO, 4, 0, OPT_INSERT_PAGE | OPT_REPLACE_PAGE, 2}, true, 2},
      {"no_bit_page_2_of_5_appends", 1, 5, {FMT_ICO, 8, 0, 0, 2}, true, 6},
      {"save_insert_page_2_of_5_inserts", 1, 5, {FMT_ICO, 8, SAVE_INSERT, 0, 2}, true, 2},
      {"save_insert_beats_replace", 1, 2, {FMT_ICO, 1, SAVE_INSERT, OPT_REPLACE_PAGE, 1}, true, 1},
      {"insert_page_1_of_2", 1, 2, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, 1}, true, 1},
      {"insert_page_0_is_1", 1, 2, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, 0}, true, 1},
      {"insert_page_minus_1_appends", 1, 3, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, -1}, true, 4},
      {"insert_page_past_count_appends", 1, 3, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, 7}, true, 4},
      {"insert_page_count_plus_1_appends", 1, 3, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, 4}, true, 4},
      {"insert_page_minus_5_is_1", 1, 3, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, -5}, true, 1},
      {"replace_2_of_3", 1, 3, {FMT_ICO, 4, 0, OPT_REPLACE_PAGE, 2}, false, 2},
      {"replace_9_of_3_is_3", 1, 3, {FMT_ICO, 4, 0, OPT_REPLACE_PAGE, 9}, false, 3},
      {"replace_0_is_1", 1, 3, {FMT_ICO, 4, 0, OPT_REPLACE_PAGE, 0}, false, 1},
      {"replace_minus_5_is_1", 1, 3, {FMT_ICO, 4, 0, OPT_REPLACE_PAGE, -5}, false, 1},
      {"cursor_keeps_its_type", 2, 2, {FMT_CUR, 4, 0, OPT_INSERT_PAGE, 2}, true, 2},
      {"icon_image_into_cursor", 2, 2, {FMT_ICO, 24, 0, OPT_REPLACE_PAGE, 1}, false, 1},
      {"cursor_image_into_icon", 1, 2, {FMT_CUR, 8, 0, OPT_INSERT_PAGE, 1}, true, 1},
      {"png_insert_2_of_3", 1, 3, {FMT_ICO_PNG, 32, 0, OPT_INSERT_PAGE, 2}, true, 2},
      {"png_no_bit_appends", 1, 2, {FMT_ICO_PNG, 32, 0, 0, 5}, true, 3},
      {"png_replace_1", 1, 2, {FMT_ICO_PNG, 24, 0, OPT_REPLACE_PAGE, 1}, false, 1},
      {"empty_directory_insert", 1, 0, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, 3}, true, 1},
      // No entry to replace: the first slot is written, the count stays 0.
      {"empty_directory_replace", 1, 0, {FMT_ICO, 4, 0, OPT_REPLACE_PAGE, 3}, false, 1},
      {"empty_directory_png_replace", 1, 0, {FMT_ICO_PNG, 32, 0, OPT_REPLACE_PAGE, 0}, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes old = IconOf(c.count, c.type);
    const std::vector<Entry> oldEntries = EntriesOf(old);
    dt::TempFile file(old, "edit.ico");
    const std::vector<Page> oldPages = LoadPages(file.Path(), static_cast<uint32_t>(c.count));
    Source source(5, 3);
    Fake fake;
    ASSERT_STATUS(RunSave(file.Path(), &source, &fake, c.edit), SUCCESS);
    ExpectReleased(fake);
    const Bytes now = file.Read();

    const bool png = c.edit.format == FMT_ICO_PNG;
    const Bytes image =
        png ? fake.stream : ExpectedBitmapImage(source, *source.get(), fake, c.edit.bpp);
    EXPECT_EQ(fake.starts, png ? 0 : 1);
    EXPECT_EQ(fake.saves, png ? 1 : 0);
    const uint32_t n = static_cast<uint32_t>(c.count);
    const size_t oldDir = 6 + 16 * n;
    const size_t newDir = c.insert ? oldDir + 16 : oldDir;
    // An image appended behind a directory with no entries starts behind the
    // entry just written.
    const size_t imageAt = std::max(old.size() + (c.insert ? 16 : 0), SlotAt(c.slot) + 16);
    const Entry added = ExpectedEntry(*source.get(), c.edit, static_cast<uint32_t>(image.size()),
                                      static_cast<uint32_t>(imageAt));

    EXPECT_EQ(Slice(now, 0, 4), Slice(old, 0, 4));  // reserved and type kept
    EXPECT_EQ(CountOf(now), c.insert ? n + 1 : n);
    std::vector<Entry> wantEntries;
    for (uint32_t i = 0; i < n; ++i) {
      Entry e = oldEntries[i];
      if (c.insert) e.offset += 16;
      wantEntries.push_back(e);
    }
    if (c.insert) {
      wantEntries.insert(wantEntries.begin() + (c.slot - 1), added);
    } else if (n > 0) {
      wantEntries[static_cast<size_t>(c.slot - 1)] = added;
    }
    EXPECT_EQ(EntriesOf(now), wantEntries);
    if (n == 0 && !c.insert) {
      EXPECT_EQ(Entry::Parse(now, 6), added);
    }
    // The image data behind the directory, moved by 16 bytes when an entry
    // came in, is otherwise untouched: a replaced image's bytes stay.
    EXPECT_EQ(Slice(now, newDir, old.size() - oldDir), Slice(old, oldDir, old.size() - oldDir));
    EXPECT_EQ(Slice(now, imageAt, image.size()), image);
    EXPECT_EQ(now.size(), imageAt + image.size());

    if (CountOf(now) == 0) continue;
    const std::vector<Page> pages = LoadPages(file.Path(), CountOf(now));
    for (uint32_t j = 1; j <= CountOf(now); ++j) {
      SCOPED_TRACE("page " + std::to_string(j));
      const int32_t page = static_cast<int32_t>(j);
      if (page == c.slot) {
        const Page alone = LoadAlone(c.type, added, image);
        EXPECT_EQ(alone.status, SUCCESS);
        EXPECT_EQ(pages[j - 1], alone);
      } else {
        const int32_t was = c.insert && page > c.slot ? page - 1 : page;
        EXPECT_EQ(pages[j - 1], oldPages[static_cast<size_t>(was - 1)]);
      }
    }
  }
}

// The entry and information header of each kind of image, field by field;
// the bytes behind them as the conversion and the mask gave them.
TEST_F(IconEdit, EntryValuesOfEachKindOfImage) {
  struct Case {
    const char* name;
    uint16_t type;
    int32_t format;
    int32_t width, height, bpp, view;
    uint8_t colours;
    uint16_t bitCount;
    uint32_t size;       // 0: the PNG stream's length
    uint32_t imageSize;  // information header (bitmaps)
  };
  const Case kCases[] = {
      {"bmp_32x32_4_bits", 1, FMT_ICO, 32, 32, 4, VIEW_BOTTOM_UP, 16, 0, 744, 640},
      {"bmp_16x16_24_bits_no_palette", 1, FMT_ICO, 16, 16, 24, VIEW_BOTTOM_UP, 0, 0, 872, 832},
      {"bmp_9x5_1_bit", 1, FMT_ICO, 9, 5, 1, VIEW_BOTTOM_UP, 2, 0, 40 + 8 + 8 * 5, 40},
      {"bmp_5x3_8_bits", 1, FMT_ICO, 5, 3, 8, VIEW_BOTTOM_UP, 0, 0, 40 + 1024 + 12 * 3, 36},
      {"bmp_255_wide", 1, FMT_ICO, 255, 2, 1, VIEW_BOTTOM_UP, 2, 0, 40 + 8 + 64 * 2, 128},
      {"top_down_source_from_its_last_row", 1, FMT_ICO, 6, 4, 8, VIEW_TOP_DOWN, 0, 0,
       40 + 1024 + 12 * 4, 48},
      // The planes and bit-count fields of a cursor are its hot spot: 0, 0.
      {"cursor_32x32_4_bits", 2, FMT_CUR, 32, 32, 4, VIEW_BOTTOM_UP, 16, 0, 744, 640},
      {"png_256_at_32_bits", 1, FMT_ICO_PNG, 256, 256, 32, VIEW_BOTTOM_UP, 0, 32, 0, 0},
      {"png_16_at_4_bits", 1, FMT_ICO_PNG, 16, 16, 4, VIEW_BOTTOM_UP, 16, 4, 0, 0},
      {"png_7x3_at_1_bit", 1, FMT_ICO_PNG, 7, 3, 1, VIEW_BOTTOM_UP, 2, 1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes old = IconOf(1, c.type);
    dt::TempFile file(old, "entry.ico");
    Source source(c.width, c.height, c.view);
    Fake fake;
    const Edit edit{c.format, c.bpp, 0, OPT_INSERT_PAGE, 2};
    ASSERT_STATUS(RunSave(file.Path(), &source, &fake, edit), SUCCESS);
    ExpectReleased(fake);
    const Bytes now = file.Read();
    ASSERT_EQ(CountOf(now), 2u);
    EXPECT_EQ(At16(now, 2), c.type);
    const Entry e = Entry::Parse(now, 22);
    const uint32_t at = static_cast<uint32_t>(old.size() + 16);
    const bool png = c.format == FMT_ICO_PNG;
    EXPECT_EQ(e.width, static_cast<uint8_t>(c.width));
    EXPECT_EQ(e.height, static_cast<uint8_t>(c.height));
    EXPECT_EQ(e.colours, c.colours);
    EXPECT_EQ(e.reserved, 0);
    EXPECT_EQ(e.planes, 0);
    EXPECT_EQ(e.bitCount, c.bitCount);
    EXPECT_EQ(e.size, png ? fake.stream.size() : c.size);
    EXPECT_EQ(e.offset, at);
    EXPECT_EQ(now.size(), at + e.size);
    if (png) {
      EXPECT_EQ(Slice(now, at, e.size), fake.stream);
      continue;
    }
    EXPECT_EQ(At32(now, at), 40u);
    EXPECT_EQ(At32(now, at + 4), static_cast<uint32_t>(c.width));
    EXPECT_EQ(At32(now, at + 8), static_cast<uint32_t>(2 * c.height));
    EXPECT_EQ(At16(now, at + 12), 1u);
    EXPECT_EQ(At16(now, at + 14), static_cast<uint32_t>(c.bpp));
    EXPECT_EQ(At32(now, at + 16), 0u);
    EXPECT_EQ(At32(now, at + 20), c.imageSize);
    EXPECT_EQ(Slice(now, at + 24, 16), Bytes(16, 0));
    // Rows follow the palette (none above 8 bits) directly.
    EXPECT_EQ(Slice(now, at + 40 + 4 * PaletteEntries(c.bpp), Stride(c.bpp, c.width)),
              fake.Row(c.bpp, c.width, c.view == VIEW_BOTTOM_UP ? 0 : c.height - 1));
    EXPECT_EQ(Slice(now, at, e.size), ExpectedBitmapImage(source, *source.get(), fake, c.bpp));
    std::vector<int32_t> order;
    for (int32_t i = 0; i < c.height; ++i)
      order.push_back(c.view == VIEW_BOTTOM_UP ? i : c.height - 1 - i);
    EXPECT_EQ(fake.fetched, order);
  }
}

// A file the writers cannot add to safely is left byte for byte as it was,
// and nothing of the image is made for a directory that is refused.
TEST_F(IconEdit, InsertRefusalsLeaveTheFileUnchanged) {
  Bytes full;  // 65535 entries, the most the count can say
  {
    ByteBuilder b;
    b.U16(0).U16(1).U16(0xFFFF);
    full = b.Build();
    full.resize(6 + 16 * size_t{0xFFFF}, 0);
  }
  ByteBuilder beyond;  // three entries claimed, the third cut short
  beyond.Raw(IconOf(3)).Truncate(6 + 16 * 3 - 1);
  ByteBuilder bmp;
  bmp.FileHeader(54).Info40(1, 1, 24).U32(0).Finish();
  struct Case {
    const char* name;
    Bytes file;
    Edit edit;
    int32_t startStatus, saveStatus;
    int32_t status;
    bool directoryRefused;  // refused before the image is made
  };
  const Edit ins{FMT_ICO, 4, 0, OPT_INSERT_PAGE, 1};
  const Edit png{FMT_ICO_PNG, 32, 0, OPT_INSERT_PAGE, 1};
  const Case kCases[] = {
      {"reserved_not_0", Container(1, {StoredImage(3, 2, 1)}, 1), ins, 1, 1, ERR_FORMAT, true},
      {"type_0", Container(0, {StoredImage(3, 2, 1)}), ins, 1, 1, ERR_FORMAT, true},
      {"type_3", Container(3, {StoredImage(3, 2, 1)}), png, 1, 1, ERR_FORMAT, true},
      {"bitmap_file", bmp.Build(), ins, 1, 1, ERR_FORMAT, true},
      {"five_bytes", {0, 0, 1, 0, 1}, png, 1, 1, ERR_FORMAT, true},
      {"directory_beyond_the_file", beyond.Build(), ins, 1, 1, ERR_FORMAT, true},
      {"png_into_cursor", IconOf(2, 2), png, 1, 1, ERR_FORMAT, true},
      {"png_replace_in_cursor",
       IconOf(2, 2),
       {FMT_ICO_PNG, 32, 0, OPT_REPLACE_PAGE, 1},
       1,
       1,
       ERR_FORMAT,
       true},
      {"count_would_wrap", full, ins, 1, 1, ERR_FORMAT, true},
      {"count_would_wrap_append", full, {FMT_ICO_PNG, 32, 0, 0, 2}, 1, 1, ERR_FORMAT, true},
      {"start_rows_fails", IconOf(2), ins, FAILURE, 1, FAILURE, false},
      {"start_rows_own_status",
       IconOf(2),
       {FMT_CUR, 8, 0, OPT_REPLACE_PAGE, 2},
       -77,
       1,
       -77,
       false},
      {"encoder_fails", IconOf(2), png, 1, -66, -66, false},
      {"encoder_fails_on_replace",
       IconOf(2),
       {FMT_ICO_PNG, 24, 0, OPT_REPLACE_PAGE, 2},
       1,
       FAILURE,
       FAILURE,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dt::TempFile file(c.file, "refuse.ico");
    Source source(4, 2);
    Fake fake;
    fake.startStatus = c.startStatus;
    fake.saveStatus = c.saveStatus;
    dibkit::ledger::Reset();
    EXPECT_STATUS(RunSave(file.Path(), &source, &fake, c.edit), c.status);
    EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kWrite), 0u);
    EXPECT_TRUE(file.Read() == c.file);
    ExpectReleased(fake);
    if (c.directoryRefused) {
      EXPECT_EQ(fake.starts + fake.saves, 0);
    }
    EXPECT_TRUE(BalancedBesides(1));
  }
  // Replacing needs no new entry: a full directory takes one.
  dt::TempFile file(full, "full.ico");
  Source source(4, 2);
  Fake fake;
  EXPECT_STATUS(RunSave(file.Path(), &source, &fake, {FMT_ICO, 4, 0, OPT_REPLACE_PAGE, 70000}),
                SUCCESS);
  const Bytes now = file.Read();
  EXPECT_EQ(CountOf(now), 0xFFFFu);
  EXPECT_EQ(Entry::Parse(now, SlotAt(0xFFFF)).offset, full.size());
}

// No file, or an empty one, to add to: the save writes a new file with the
// one image. A start that is a success above 1 is a success.
TEST_F(IconEdit, MissingOrEmptyFileGetsANewOne) {
  struct Case {
    const char* name;
    bool exists;
    Edit edit;
    int32_t startStatus;
    uint16_t type;
  };
  const Case kCases[] = {
      {"missing_bitmap", false, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, 1}, 1, 1},
      {"empty_bitmap", true, {FMT_ICO, 8, 0, OPT_REPLACE_PAGE, 2}, 1, 1},
      {"empty_cursor", true, {FMT_CUR, 1, 0, 0, 3}, 2, 2},
      {"missing_png", false, {FMT_ICO_PNG, 32, 0, 0, 2}, 1, 1},
      {"empty_png", true, {FMT_ICO_PNG, 32, 0, OPT_INSERT_PAGE, 0}, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fresh(c.name);
    if (c.exists) WriteBytes(path, {});
    Source source(5, 3);
    Fake fake;
    fake.startStatus = c.startStatus;
    ASSERT_STATUS(RunSave(path, &source, &fake, c.edit), SUCCESS);
    ExpectReleased(fake);
    const Bytes now = dt::ReadFile(path);
    ASSERT_GE(now.size(), 22u);
    EXPECT_EQ(At16(now, 0), 0u);
    EXPECT_EQ(At16(now, 2), c.type);
    EXPECT_EQ(CountOf(now), 1u);
    const Entry e = Entry::Parse(now, 6);
    EXPECT_EQ(e.offset, 22u);
    EXPECT_EQ(now.size(), 22u + e.size);
    const bool png = c.edit.format == FMT_ICO_PNG;
    const Bytes image =
        png ? fake.stream : ExpectedBitmapImage(source, *source.get(), fake, c.edit.bpp);
    const Page page = LoadPage(path, 1);
    EXPECT_EQ(page.status, SUCCESS);
    EXPECT_EQ(page, LoadAlone(c.type,
                              ExpectedEntry(*source.get(), c.edit,
                                            static_cast<uint32_t>(image.size()), 22),
                              image));
    ::unlink(path.c_str());
  }
}

// Every length of a three-image file from 0 to 70 bytes: a file too short
// for its directory is refused unchanged by both editors; an empty one gets
// a new image; from 54 bytes on the directory fits and both edit it.
TEST_F(IconEdit, FileCutAtEveryLength) {
  const Bytes whole = IconOf(3);
  const size_t dir = 6 + 16 * 3;
  for (size_t len = 0; len <= 70; ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes cut = Slice(whole, 0, len);
    const std::string path = Fresh("cut");
    Source source(4, 2);
    {
      WriteBytes(path, cut);
      Fake fake;
      const int32_t status = RunSave(path, &source, &fake, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, 1});
      ExpectReleased(fake);
      const Bytes now = dt::ReadFile(path);
      if (len == 0) {
        EXPECT_STATUS(status, SUCCESS);
        EXPECT_EQ(CountOf(now), 1u);
      } else if (len < dir) {
        EXPECT_STATUS(status, ERR_FORMAT);
        EXPECT_TRUE(now == cut);
      } else {
        EXPECT_STATUS(status, SUCCESS);
        EXPECT_EQ(CountOf(now), 4u);
      }
    }
    for (const int32_t page : {2, 9}) {
      WriteBytes(path, cut);
      const int32_t status = RunDelete(path, page);
      const Bytes now = dt::ReadFile(path);
      if (len < 6) {
        EXPECT_STATUS(status, ERR_FORMAT);
      } else if (page == 9) {
        EXPECT_STATUS(status, ERR_NO_PAGE);
      } else if (len < dir) {
        EXPECT_STATUS(status, ERR_FORMAT);
      } else {
        EXPECT_STATUS(status, SUCCESS);
        EXPECT_EQ(now.size(), len - 16);
        EXPECT_EQ(CountOf(now), 2u);
        continue;
      }
      EXPECT_TRUE(now == cut);
    }
    EXPECT_TRUE(BalancedBesides(1));
  }
}

// ---------------------------------------------------------------------------
// The block mover

// Inserting in front of a 2600-byte tail: 16 bytes are appended, then the
// tail moves from the back in chunks of 1024, 1024 and 552. Failing the n-th
// read stops the move there and shows how far it got: nothing moved, the last
// 1024 bytes moved, the last 2048 moved.
TEST_F(IconEdit, ForwardMoveRunsFromTheBackInChunks) {
  ByteBuilder b;
  b.U16(0).U16(1).U16(1).U8(4).U8(4).U8(0).U8(0).U16(1).U16(4).U32(2584).U32(22);
  b.Raw(Noise(2584, 7));
  const Bytes old = b.Build();
  const size_t len = old.size();
  ASSERT_EQ(len - 6, 2600u);
  const Edit edit{FMT_ICO, 1, 0, OPT_INSERT_PAGE, 1};
  dt::TempFile file(old, "move.ico");
  Source source(2, 2);
  uint64_t reads = 0;
  {
    Fake fake;
    dibkit::ledger::Reset();
    ASSERT_STATUS(RunSave(file.Path(), &source, &fake, edit), SUCCESS);
    reads = dibkit::ledger::Calls(FaultKind::kRead);
    const Bytes now = file.Read();
    EXPECT_EQ(Slice(now, 38, len - 22), Slice(old, 22, len - 22));
    EXPECT_EQ(Entry::Parse(now, 22).offset, 22u + 16u);
  }
  // The directory, its entries (checked before anything moves), three
  // chunks, the old entry, the count.
  EXPECT_EQ(reads, 1u + 1u + 3u + 1u + 1u);
  const Bytes zeros(16, 0);
  struct Step {
    uint64_t failedRead;
    Bytes want;
  };
  const Step kSteps[] = {
      {3, Cat({old, zeros})},
      {4, Cat({Slice(old, 0, len - 1008), Slice(old, len - 1024, 1024)})},
      {5, Cat({Slice(old, 0, len - 2032), Slice(old, len - 2048, 2048)})},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE("read " + std::to_string(s.failedRead));
    WriteBytes(file.Path(), old);
    Fake fake;
    {
      ScopedFault fault(FaultKind::kRead, s.failedRead);
      EXPECT_STATUS(RunSave(file.Path(), &source, &fake, edit), ERR_READ);
    }
    ExpectReleased(fake);
    EXPECT_TRUE(file.Read() == s.want);
  }
}

// Deletion moves everything behind the removed entry 16 bytes toward the
// start through the 1024-byte buffer: tails shorter than, equal to and
// longer than one or two chunks. The file ends exactly 16 bytes shorter.
TEST_F(IconEdit, BackwardMoveEndsTheFile16BytesShorter) {
  struct Case {
    const char* name;
    int count;
    int32_t page;
    size_t data;  // bytes of image data behind the directory
  };
  const Case kCases[] = {
      {"no_image_data", 2, 1, 0},        {"tail_1000", 2, 1, 984},    {"tail_1024", 2, 1, 1008},
      {"tail_1025", 2, 1, 1009},         {"tail_2048", 2, 2, 2048},   {"tail_2600", 2, 1, 2584},
      {"last_of_7_tail_900", 7, 7, 900}, {"middle_of_4", 4, 2, 3000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteBuilder b;
    b.U16(0).U16(2).U16(static_cast<uint32_t>(c.count));
    const uint32_t dir = 6 + 16 * static_cast<uint32_t>(c.count);
    for (int i = 0; i < c.count; ++i) {
      b.U8(i).U8(i).U8(0).U8(0).U16(1 + i).U16(2 + i).U32(static_cast<uint32_t>(c.data / c.count));
      b.U32(dir + static_cast<uint32_t>(c.data / c.count * i));
    }
    b.Raw(Noise(c.data, static_cast<uint32_t>(c.data)));
    const Bytes old = b.Build();
    dt::TempFile file(old, "del.cur");
    ASSERT_STATUS(RunDelete(file.Path(), c.page), SUCCESS);
    const Bytes now = file.Read();
    ByteBuilder want;
    want.U16(0).U16(2).U16(static_cast<uint32_t>(c.count - 1));
    for (int i = 1; i <= c.count; ++i) {
      if (i == c.page) continue;
      Entry e = Entry::Parse(old, SlotAt(i));
      e.offset -= 16;
      want.Raw(e.Build());
    }
    want.Raw(Slice(old, dir, c.data));
    EXPECT_EQ(now.size(), old.size() - 16);
    EXPECT_TRUE(now == want.Build());
  }
}

// A read or write that fails inside the move ends the deletion with its
// status and leaves the file at its length, every byte not yet moved still
// in it: ending the file there would cut off all the images behind.
TEST_F(IconEdit, FailedBackwardMoveDoesNotCutTheFile) {
  ByteBuilder b;
  b.U16(0).U16(1).U16(2);
  b.Raw(Entry{4, 4, 0, 0, 1, 4, 1300, 38}.Build()).Raw(Entry{4, 4, 0, 0, 1, 4, 1300, 1338}.Build());
  b.Raw(Noise(2600, 3));
  const Bytes old = b.Build();
  const size_t len = old.size();
  dt::TempFile file(old, "cut.ico");
  struct Case {
    FaultKind kind;
    uint64_t n;
    int32_t status;
    size_t moved;  // bytes already moved from 22 to 6
  };
  // Reads: the directory, its entries, then the chunks. Writes: the chunks.
  const Case kCases[] = {
      {FaultKind::kRead, 3, ERR_READ, 0},      {FaultKind::kRead, 4, ERR_READ, 1024},
      {FaultKind::kRead, 5, ERR_READ, 2048},   {FaultKind::kWrite, 1, ERR_WRITE, 0},
      {FaultKind::kWrite, 2, ERR_WRITE, 1024}, {FaultKind::kWrite, 3, ERR_WRITE, 2048},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(dibkit::FaultKindName(c.kind)) + " " + std::to_string(c.n));
    WriteBytes(file.Path(), old);
    {
      ScopedFault fault(c.kind, c.n);
      EXPECT_STATUS(RunDelete(file.Path(), 1), c.status);
    }
    const Bytes now = file.Read();
    EXPECT_EQ(now.size(), len);
    EXPECT_TRUE(now ==
                Cat({Slice(old, 0, 6), Slice(old, 22, c.moved), Slice(old, 6 + c.moved, len)}));
  }
}

// ---------------------------------------------------------------------------
// Page deletion

TEST_F(IconEdit, DeletionRefusalsLeaveTheFileUnchanged) {
  ByteBuilder empty;
  empty.U16(0).U16(1).U16(0);
  ByteBuilder beyond;
  beyond.Raw(IconOf(3)).Truncate(6 + 16 * 3 - 1);
  ByteBuilder bmp;
  bmp.FileHeader(54).Info40(1, 1, 24).U32(0).Finish();
  struct Case {
    const char* name;
    std::optional<Bytes> file;  // none: no file
    int32_t page;
    int32_t status;
  };
  const Case kCases[] = {
      {"only_image", IconOf(1), 1, ERR_LAST_PAGE},
      {"only_cursor_image", IconOf(1, 2), 1, ERR_LAST_PAGE},
      {"page_2_of_1", IconOf(1), 2, ERR_NO_PAGE},
      {"page_0", IconOf(3), 0, ERR_NO_PAGE},
      {"page_minus_1", IconOf(3), -1, ERR_NO_PAGE},
      {"page_4_of_3", IconOf(3), 4, ERR_NO_PAGE},
      {"count_0_page_1", empty.Build(), 1, ERR_NO_PAGE},
      {"count_0_page_0", empty.Build(), 0, ERR_NO_PAGE},
      {"missing_file", std::nullopt, 1, ERR_CREATE},
      {"reserved_not_0", Container(1, {StoredImage(3, 2, 1), StoredImage(3, 2, 2)}, 1), 1,
       ERR_FORMAT},
      {"type_0", Container(0, {StoredImage(3, 2, 1), StoredImage(3, 2, 2)}), 1, ERR_FORMAT},
      {"type_3", Container(3, {StoredImage(3, 2, 1), StoredImage(3, 2, 2)}), 2, ERR_FORMAT},
      {"bitmap_file", bmp.Build(), 1, ERR_FORMAT},
      {"directory_beyond_the_file", beyond.Build(), 2, ERR_FORMAT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fresh(c.name);
    if (c.file) WriteBytes(path, *c.file);
    dibkit::ledger::Reset();
    EXPECT_STATUS(RunDelete(path, c.page), c.status);
    EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kWrite), 0u);
    if (c.file) {
      EXPECT_TRUE(dt::ReadFile(path) == *c.file);
    } else {
      EXPECT_FALSE(Exists(path));
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// Removing page 2 of three and the last of two: the other entries close up
// with offsets 16 lower, the file is 16 bytes shorter, the removed image's
// bytes stay 16 bytes earlier, and the pages left load as before.
TEST_F(IconEdit, DeletionClosesUpTheDirectory) {
  struct Case {
    const char* name;
    int count;
    int32_t page;
  };
  const Case kCases[] = {{"middle_of_3", 3, 2}, {"last_of_2", 2, 2}, {"first_of_3", 3, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes old = IconOf(c.count);
    dt::TempFile file(old, "three.ico");
    const std::vector<Page> before = LoadPages(file.Path(), static_cast<uint32_t>(c.count));
    const std::vector<Entry> oldEntries = EntriesOf(old);
    ASSERT_STATUS(RunDelete(file.Path(), c.page), SUCCESS);
    const Bytes now = file.Read();
    EXPECT_EQ(now.size(), old.size() - 16);
    EXPECT_EQ(CountOf(now), static_cast<uint32_t>(c.count - 1));
    std::vector<Entry> want;
    for (int i = 1; i <= c.count; ++i) {
      if (i == c.page) continue;
      Entry e = oldEntries[static_cast<size_t>(i - 1)];
      e.offset -= 16;
      want.push_back(e);
    }
    EXPECT_EQ(EntriesOf(now), want);
    const Entry removed = oldEntries[static_cast<size_t>(c.page - 1)];
    EXPECT_EQ(Slice(now, removed.offset - 16, removed.size),
              Slice(old, removed.offset, removed.size));
    const std::vector<Page> after = LoadPages(file.Path(), CountOf(now));
    for (int i = 1, j = 0; i <= c.count; ++i) {
      if (i == c.page) continue;
      EXPECT_EQ(after[static_cast<size_t>(j)].status, SUCCESS);
      EXPECT_EQ(after[static_cast<size_t>(j++)], before[static_cast<size_t>(i - 1)])
          << "old page " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// A new icon with one PNG image

// 256 by 256 at 32 bits: width and height bytes 0, bit count 32, the stream
// at 22, the file 22 bytes longer than the stream, and the page loading as
// the source's pixels with their alpha. Over an older, longer file the new
// one ends behind its stream.
TEST_F(IconEdit, NewPngIconOf256At32Bits) {
  Source source(256, 256);
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "over a longer file" : "new file");
    const std::string path = Fresh(over ? "over" : "new");
    if (over) WriteBytes(path, Noise(300000, 1));
    Fake fake;
    ASSERT_STATUS(RunSave(path, &source, &fake, {FMT_ICO_PNG, 32, 0, 0, 1}), SUCCESS);
    ExpectReleased(fake);
    const Bytes now = dt::ReadFile(path);
    EXPECT_EQ(Slice(now, 0, 6), (Bytes{0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(Entry::Parse(now, 6),
              (Entry{0, 0, 0, 0, 0, 32, static_cast<uint32_t>(fake.stream.size()), 22}));
    EXPECT_EQ(now.size(), 22 + fake.stream.size());
    EXPECT_TRUE(Slice(now, 22, fake.stream.size()) == fake.stream);

    dibkit::Bitmap loaded;
    dibkit::LoadReport report;
    ASSERT_STATUS(dibkit::Load(path, dibkit::LoadOptions{}, &loaded, &report), SUCCESS);
    EXPECT_EQ(report.info.Format, FMT_ICO_PNG);
    ASSERT_EQ(loaded.Width(), 256);
    ASSERT_EQ(loaded.Height(), 256);
    ASSERT_EQ(loaded.BitsPerPixel(), 32);
    for (int32_t y = 0; y < 256; ++y) {
      const int32_t r = loaded.ViewPerspective() == VIEW_TOP_DOWN ? y : 255 - y;
      const uint8_t* row = loaded.Row(r);
      if (Bytes(row, row + 1024) != source.TopRowBgra(y)) {
        ADD_FAILURE() << "row " << y << " differs";
        break;
      }
    }
  }
}

// The stream is made and locked before the file is opened: an encoder that
// fails or a block that cannot be locked creates no file and leaves an
// existing one as it was.
TEST_F(IconEdit, NewPngIconFailuresBeforeTheFile) {
  struct Case {
    const char* name;
    int32_t saveStatus;
    uint64_t failedLock;  // 0: none; the fake's own lock is the first
    int32_t status;
  };
  const Case kCases[] = {
      {"encoder_fails", -66, 0, -66},
      {"encoder_failure_status_0", FAILURE, 0, FAILURE},
      {"lock_fails", SUCCESS, 2, ERR_MEMORY},
  };
  Source source(8, 8);
  const Bytes existing = IconOf(2);
  for (const Case& c : kCases) {
    for (const bool exists : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (exists ? " over a file" : " no file"));
      const std::string path = Fresh(c.name);
      ::unlink(path.c_str());
      if (exists) WriteBytes(path, existing);
      Fake fake;
      fake.saveStatus = c.saveStatus;
      std::optional<ScopedFault> fault;
      if (c.failedLock != 0) fault.emplace(FaultKind::kGlobalLock, c.failedLock);
      EXPECT_STATUS(RunSave(path, &source, &fake, {FMT_ICO_PNG, 32, 0, 0, 0}), c.status);
      fault.reset();
      ExpectReleased(fake);
      EXPECT_EQ(Exists(path), exists);
      if (exists) {
        EXPECT_TRUE(dt::ReadFile(path) == existing);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Every failure on every road out

// For each edit and each kind of host call it makes (and each callback of the
// fakes, which fail through the same plan), the calls of a clean run are
// counted and failed one at a time. Every failure gives its status, releases
// everything (files, memory, the PNG block, the mask bitmap, the
// conversion), and a failure before the first write leaves the file as it
// was. Failures that must come before any write (preparing the image,
// reading the directory) are checked to do so.
TEST_F(IconEdit, FaultSweepOverEveryEdit) {
  enum Road { kInsertWriter, kNewPngIcon, kDelete };
  struct Op {
    const char* name;
    Road road;
    Edit edit;
    bool fileExists;
  };
  const Op kOps[] = {
      {"insert_bitmap", kInsertWriter, {FMT_ICO, 4, 0, OPT_INSERT_PAGE, 2}, true},
      {"replace_bitmap", kInsertWriter, {FMT_ICO, 8, 0, OPT_REPLACE_PAGE, 2}, true},
      {"append_bitmap", kInsertWriter, {FMT_CUR, 24, 0, 0, 5}, true},
      {"insert_png", kInsertWriter, {FMT_ICO_PNG, 32, 0, OPT_INSERT_PAGE, 1}, true},
      {"replace_png", kInsertWriter, {FMT_ICO_PNG, 32, 0, OPT_REPLACE_PAGE, 3}, true},
      {"append_png", kInsertWriter, {FMT_ICO_PNG, 32, SAVE_INSERT, 0, 9}, true},
      {"new_png_icon", kNewPngIcon, {FMT_ICO_PNG, 32, 0, 0, 0}, false},
      {"new_png_icon_over_a_file", kNewPngIcon, {FMT_ICO_PNG, 32, 0, 0, 1}, true},
      {"delete", kDelete, {}, true},
  };
  const FaultKind kKinds[] = {
      FaultKind::kAlloc,
      FaultKind::kOpen,
      FaultKind::kRead,
      FaultKind::kWrite,
      FaultKind::kSeek,
      FaultKind::kGlobalLock,
      FaultKind::kCreateMaskFromRgn,
      FaultKind::kAccessBitmap,
      FaultKind::kReleaseBitmap,
      FaultKind::kStartRows,
      FaultKind::kGetRow,
      FaultKind::kSaveToMemory,
  };
  const Bytes original = IconOf(3);
  Source source(7, 3);
  for (const Op& op : kOps) {
    const std::string path = Fresh(op.name);
    // Edits that move the image data (insertions and deletions) read the
    // entries once more, to check their offsets, before anything changes.
    const uint64_t checks =
        op.road == kDelete || (op.road == kInsertWriter && (op.edit.optionFlags & OPT_REPLACE_PAGE) == 0)
            ? 2
            : 1;
    // The status each failure stands for, and whether it must come before
    // any write.
    struct Want {
      int32_t status = ERR_WRITE;
      bool beforeWriting = false;
    };
    auto want = [&](const dt::SweepPoint& p) {
      Want w;
      switch (p.kind) {
        case FaultKind::kAlloc:
        case FaultKind::kCreateMaskFromRgn:
        case FaultKind::kAccessBitmap:
        case FaultKind::kGlobalLock:
          w = {ERR_MEMORY, true};
          break;
        case FaultKind::kStartRows:
        case FaultKind::kSaveToMemory:
          w = {kFaultStatus, true};
          break;
        case FaultKind::kGetRow:
          w = {kFaultStatus, false};
          break;
        case FaultKind::kReleaseBitmap:
          w = {SUCCESS, false};  // the release's status is not the save's
          break;
        case FaultKind::kOpen:
          // An existing file the insert writer cannot open is taken for
          // none: the save writes a new file of the one image.
          w = {op.road == kInsertWriter ? SUCCESS : ERR_CREATE, op.road != kInsertWriter};
          break;
        case FaultKind::kRead:
          w = {ERR_READ, p.n <= checks};  // the directory (and its entries)
          break;
        case FaultKind::kSeek:
          // The first seek learns the file's length, the next one reaches
          // the entries to check, before anything moves.
          w = {op.road == kNewPngIcon ? ERR_WRITE : p.n <= checks ? ERR_READ : ERR_WRITE,
               op.road != kNewPngIcon && p.n <= checks};
          break;
        case FaultKind::kWrite:
        default:
          break;
      }
      return w;
    };
    Fake fake;  // the fakes of the last run
    dt::Sweep sweep;
    sweep.name = op.name;
    sweep.kinds.assign(std::begin(kKinds), std::end(kKinds));
    sweep.faultStatus = kFaultStatus;
    sweep.path = path;
    sweep.prepare = [&] {
      ::unlink(path.c_str());
      if (op.fileExists) WriteBytes(path, original);
    };
    sweep.run = [&] {
      fake = Fake();
      return op.road == kDelete ? RunDelete(path, 2) : RunSave(path, &source, &fake, op.edit);
    };
    sweep.balanced = [] { return BalancedBesides(1); };
    sweep.allowed = [&](const dt::SweepPoint& p, const dt::SweepRun&) {
      return std::set<int32_t>{want(p).status};
    };
    // A failure before the first write leaves the file as it was.
    sweep.mustLeaveFile = [](const dt::SweepPoint&, const dt::SweepRun& r) {
      return r.status != SUCCESS && r.writes == 0;
    };
    sweep.extra = [&](const dt::SweepPoint& p, const dt::SweepRun& r, const dt::SweepRun& clean) {
      ExpectReleased(fake);
      if (want(p).beforeWriting) {
        EXPECT_EQ(r.writes, 0u);
      }
      if (p.kind == FaultKind::kReleaseBitmap) {
        EXPECT_TRUE(r.after == clean.after);
      }
      if (p.kind == FaultKind::kOpen && op.road == kInsertWriter) {
        EXPECT_EQ(CountOf(r.after), 1u);
      }
    };
    const dt::SweepTotals done = dt::RunSweep(sweep);
    EXPECT_TRUE(done.cleanRan) << op.name;
    EXPECT_GT(done.points, 0u) << op.name;
  }
}

// A row the conversion cannot deliver ends the insertion with the
// conversion's status, at whichever row it fails; the conversion is stopped
// once and nothing stays held.
TEST_F(IconEdit, RowFailureAtEveryRow) {
  const Bytes original = IconOf(2);
  dt::TempFile file(original, "rows.ico");
  Source source(5, 4);
  for (int32_t row = 0; row < 4; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    WriteBytes(file.Path(), original);
    Fake fake;
    fake.failAtRow = row;
    EXPECT_STATUS(RunSave(file.Path(), &source, &fake, {FMT_ICO, 8, 0, OPT_REPLACE_PAGE, 1}), -55);
    EXPECT_EQ(fake.starts, 1);
    EXPECT_EQ(fake.stops, 1);
    EXPECT_EQ(fake.fetched.size(), static_cast<size_t>(row + 1));
    EXPECT_TRUE(BalancedBesides(1));
  }
}

}  // namespace
