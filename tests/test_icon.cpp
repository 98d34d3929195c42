// Loading icon and cursor images: the page a load picks, the directory and
// image headers it refuses, where the rows of a bitmap image start, PNG
// images through the host's in-memory decoder (both signatures, cursors,
// flags, colour counts, decoded bitmaps that do not fit the target), entries
// that lie about their size or offset, the AND mask as the target's region,
// and every host failure along the way. Loads run at record level with the
// host's row sink behind a recording callback, and through dibkit::Load.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Support.h"
#include "dibkit/png.h"

namespace {

using dt::ByteBuilder;
using dt::Bytes;
using dibkit::FaultKind;

// libpng's colour types, as EncodePng takes them.
constexpr int kPngPalette = 3;
constexpr int kPngRgba = 6;

constexpr uint8_t kAltSignatureTail[2] = {0x0D, 0x05};

uint32_t MaskStride(int32_t width) { return (static_cast<uint32_t>(width) + 31) / 32 * 4; }
uint32_t Stride(int32_t bpp, int32_t width) {
  return (static_cast<uint32_t>(bpp) * static_cast<uint32_t>(width) + 31) / 32 * 4;
}

// ---------------------------------------------------------------------------
// Fixtures.

// A bitmap image as an icon stores it: 40-byte header (height doubled),
// palette or bit-field masks, rows, AND mask.
struct BitmapImage {
  int32_t width = 4;
  int32_t height = 2;
  uint16_t bpp = 8;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  bool topDown = false;
  std::optional<int32_t> storedHeight;  // the header's height field, when not 2 × height
  int32_t xPpm = 0;
  int32_t yPpm = 0;
  uint32_t masks[3] = {0xFF0000, 0xFF00, 0xFF};  // behind the header for compression 3 above 8 bits
  uint8_t seed = 0x10;                           // first pixel byte of row 0
  // True where the AND mask has bit 1 (outside the region).
  std::function<bool(int32_t x, int32_t r)> outside = [](int32_t x, int32_t r) {
    return ((x * 3 + r * 5) % 7) < 3;
  };
  Bytes rleRows;  // compressed rows, used instead of plain rows when not empty

  int32_t PaletteEntries() const {
    uint32_t n = bpp <= 8 ? 1u << bpp : 0u;
    if (colorsUsed != 0 && colorsUsed < n) n = colorsUsed;
    return static_cast<int32_t>(n);
  }
  // File row r as the rows are stored (pixel bytes and padding alike).
  Bytes Row(int32_t r) const {
    Bytes row(Stride(bpp, width));
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(seed + r * 16 + i * 3);
    return row;
  }
  Bytes MaskRow(int32_t r) const {
    Bytes row(MaskStride(width), 0);
    for (int32_t x = 0; x < width; ++x) {
      if (outside(x, r)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return row;
  }
  Bytes Build() const {
    ByteBuilder b;
    const int32_t stored = storedHeight ? *storedHeight : (topDown ? -2 : 2) * height;
    b.Info40(width, stored, bpp, compression, colorsUsed, xPpm, yPpm);
    for (int32_t i = 0; i < PaletteEntries(); ++i) b.U8(i).U8(2 * i).U8(3 * i).U8(0x55);
    if (bpp > 8 && compression == 3) b.U32(masks[0]).U32(masks[1]).U32(masks[2]);
    if (!rleRows.empty()) {
      b.Raw(rleRows);
    } else {
      for (int32_t r = 0; r < height; ++r) b.Raw(Row(r));
    }
    for (int32_t r = 0; r < height; ++r) b.Raw(MaskRow(r));
    return b.Build();
  }
};

// One image of a container: what the entry points to, and the entry.
struct Entry {
  explicit Entry(Bytes d, uint8_t colors = 0, uint16_t bits = 0,
                 std::optional<uint32_t> sizeField = std::nullopt,
                 std::optional<uint32_t> offsetField = std::nullopt)
      : data(std::move(d)), colorCount(colors), bitCount(bits), size(sizeField), offset(offsetField) {}
  Bytes data;
  uint8_t colorCount = 0;
  uint16_t bitCount = 0;
  std::optional<uint32_t> size;    // the entry's size field, when not the data's length
  std::optional<uint32_t> offset;  // the entry's offset field, when not where the data lies
};

// Directory, entries, then the images in entry order.
Bytes Container(uint16_t type, const std::vector<Entry>& entries, uint16_t reserved = 0,
                std::optional<uint16_t> count = std::nullopt) {
  ByteBuilder b;
  b.U16(reserved).U16(type).U16(count ? *count : static_cast<uint32_t>(entries.size()));
  uint32_t at = 6 + 16 * static_cast<uint32_t>(entries.size());
  for (const Entry& e : entries) {
    b.U8(16).U8(16).U8(e.colorCount).U8(0).U16(1).U16(e.bitCount);
    b.U32(e.size ? *e.size : static_cast<uint32_t>(e.data.size()));
    b.U32(e.offset ? *e.offset : at);
    at += static_cast<uint32_t>(e.data.size());
  }
  for (const Entry& e : entries) b.Raw(e.data);
  return b.Build();
}

Bytes Icon(const std::vector<Entry>& entries) { return Container(1, entries); }
Bytes OneIcon(const BitmapImage& image) { return Icon({Entry{image.Build()}}); }

// RGBA pixels, top row first, whose value tells row and column apart.
Bytes RgbaPixels(int32_t width, int32_t height) {
  Bytes px;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      px.push_back(static_cast<uint8_t>(10 + x * 7));
      px.push_back(static_cast<uint8_t>(20 + y * 11));
      px.push_back(static_cast<uint8_t>(30 + x + y));
      px.push_back(static_cast<uint8_t>((x + y) % 3 == 0 ? 0 : 200 + x));
    }
  }
  return px;
}

Bytes RgbaPng(int32_t width, int32_t height, int32_t dpi = 0) {
  const Bytes px = RgbaPixels(width, height);
  Bytes out;
  EXPECT_TRUE(dibkit::EncodePng(px.data(), width, height, kPngRgba, 8, nullptr, 0, nullptr, 0,
                                dpi, dpi, &out));
  return out;
}

// The decoder's row y of RgbaPixels: blue, green, red, alpha.
Bytes BgraRow(int32_t width, int32_t y) {
  const Bytes px = RgbaPixels(width, y + 1);
  Bytes row;
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t* p = px.data() + (static_cast<size_t>(y) * width + x) * 4;
    row.insert(row.end(), {p[2], p[1], p[0], p[3]});
  }
  return row;
}

// A palette stream of `colors` entries at `depth` bits, index (x + y) % colors.
Bytes PalettePng(int32_t width, int32_t height, int depth, int colors) {
  Bytes rgb;
  for (int i = 0; i < colors; ++i) rgb.insert(rgb.end(), {uint8_t(40 * i), uint8_t(255 - 30 * i), uint8_t(7 * i)});
  const int perByte = 8 / depth;
  const size_t rowBytes = (static_cast<size_t>(width) + perByte - 1) / perByte;
  Bytes rows(rowBytes * height, 0);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int v = (x + y) % colors;
      rows[y * rowBytes + x / perByte] |= static_cast<uint8_t>(v << (8 - depth * (x % perByte + 1)));
    }
  }
  Bytes out;
  EXPECT_TRUE(dibkit::EncodePng(rows.data(), width, height, kPngPalette, depth, rgb.data(), colors,
                                nullptr, 0, 0, 0, &out));
  return out;
}

Bytes WithAltSignature(Bytes png) {
  png[6] = kAltSignatureTail[0];
  png[7] = kAltSignatureTail[1];
  return png;
}

// ---------------------------------------------------------------------------
// Record-level loads.

struct Target {
  int32_t width = 4;
  int32_t height = 2;
  int32_t bpp = 8;
  int32_t order = 2;  // none of 0, 1, 7: the bitmap receives the file's order
  int32_t xResolution = 55;
  int32_t yResolution = 66;
  int32_t colorsUsed = -1;  // -1: 2^bpp up to 8 bits, else 0
  // Palette entries handed to the bitmap before the load, to see whether the
  // load hands over another.
  std::vector<tagRGBQUAD> palette;
};

Target TargetFor(const BitmapImage& image) {
  Target t;
  t.width = image.width;
  t.height = image.height;
  t.bpp = image.bpp;
  return t;
}

struct Fault {
  FaultKind kind;
  uint64_t n;
  int32_t status = -1000;
};

struct LoadSetup {
  Target target;
  int32_t page = 1;
  int32_t bufferSize = 65536;
  int32_t infoFormat = FMT_ICO;  // what the query would have put into Format
  pfnLOADFROMMEMORY decoder = dibkit_LoadFromMemory;
  std::optional<Fault> fault;
};

struct LoadRun {
  int32_t status = 0;
  bool fired = false;
  std::vector<int32_t> indexes;
  std::vector<uint32_t> flags;
  std::vector<Bytes> rows;         // each delivered row, the target's BytesPerLine bytes
  std::vector<bool> regionAtRow;   // whether the target had a region when the row came
  _FILEINFO info{};
  int32_t optionsPage = 0;
  uint32_t masks[3] = {0, 0, 0};
  int32_t colorsUsed = 0;
  int32_t xResolution = 0;
  int32_t yResolution = 0;
  int32_t view = 0;
  int32_t order = 0;
  std::vector<tagRGBQUAD> palette;  // the target's 256 entries
  bool hasRegion = false;
  Bytes region;                     // dibkit::Bitmap::RegionMask(): bit 1 inside
  std::vector<Bytes> stored;        // the target's storage rows after the load
  uint64_t allocs = 0;
  uint64_t decodes = 0;
  uint64_t peakBytes = 0;
};

struct Watch {
  dibkit_SinkContext sink{};
  LoadRun* run = nullptr;
};

// Records the row, then hands it to the host's row sink.
int32_t RecordRow(_FILEINFO* info, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t flags,
                  int32_t index, int32_t lines, void* user) {
  Watch* w = static_cast<Watch*>(user);
  EXPECT_EQ(lines, 1);
  w->run->indexes.push_back(index);
  w->run->flags.push_back(flags);
  const int32_t line = bitmap->BytesPerLine > 0 ? bitmap->BytesPerLine : 0;
  w->run->rows.emplace_back(row, row + line);
  w->run->regionAtRow.push_back(bitmap->pRegion != nullptr);
  return dibkit_RowSink(info, bitmap, row, flags, index, lines, &w->sink);
}

LoadRun LoadAt(const std::string& path, const LoadSetup& s) {
  LoadRun out;
  const std::u16string name = dibkit::ToUtf16(path);
  {
    dibkit::Bitmap bitmap;
    _BITMAPHANDLE* h = bitmap.handle();
    EXPECT_STATUS(V_InitBitmap(h, sizeof(_BITMAPHANDLE), s.target.width, s.target.height, s.target.bpp), SUCCESS);
    h->Order = s.target.order;
    h->XResolution = s.target.xResolution;
    h->YResolution = s.target.yResolution;
    h->ColorsUsed = s.target.colorsUsed >= 0 ? s.target.colorsUsed
                                             : (s.target.bpp <= 8 ? 1 << s.target.bpp : 0);
    EXPECT_STATUS(V_AllocateBitmap(h, 1), SUCCESS);
    if (!s.target.palette.empty()) {
      (void)V_SetBitmapNewPalette(h, s.target.palette.data(),
                                  static_cast<int32_t>(s.target.palette.size()));
    }
    _FILEINFO info;
    std::memset(&info, 0, sizeof info);
    info.Format = s.infoFormat;
    _FILEOPTIONS options;
    std::memset(&options, 0, sizeof options);
    options.PageNumber = s.page;
    Watch watch;
    watch.run = &out;
    _LOADDISPATCH ld;
    std::memset(&ld, 0, sizeof ld);
    ld.uStructSize = sizeof ld;
    ld.pszFileName = name.c_str();
    ld.pBitmap = h;
    ld.pfnRowCallback = RecordRow;
    ld.pUserData = &watch;
    ld.nReadBufferSize = s.bufferSize;
    ld.pFileInfo = &info;
    ld.pLoadOptions = &options;
    ld.pfnLoadFromMemory = s.decoder;

    dibkit::ledger::Reset();
    if (s.fault) dibkit::faults::Arm(s.fault->kind, s.fault->n, s.fault->status);
    out.status = fltLoadBMP(&ld);
    out.fired = dibkit::faults::Fired();
    dibkit::faults::Disarm();
    out.allocs = dibkit::ledger::Calls(FaultKind::kAlloc);
    out.decodes = dibkit::ledger::Calls(FaultKind::kLoadFromMemory);
    out.peakBytes = dibkit::ledger::Snapshot().peakBytes;
    EXPECT_EQ(dibkit::ledger::Opens(), dibkit::ledger::Closes());

    out.info = info;
    out.optionsPage = options.PageNumber;
    out.masks[0] = ld.uRedMask;
    out.masks[1] = ld.uGreenMask;
    out.masks[2] = ld.uBlueMask;
    out.colorsUsed = h->ColorsUsed;
    out.xResolution = h->XResolution;
    out.yResolution = h->YResolution;
    out.view = h->ViewPerspective;
    out.order = h->Order;
    if (h->Palette) out.palette.assign(h->Palette, h->Palette + 256);
    out.hasRegion = bitmap.HasRegion();
    out.region = bitmap.RegionMask();
    for (int32_t r = 0; r < h->Height; ++r) {
      const uint8_t* row = bitmap.Row(r);
      out.stored.emplace_back(row, row + h->BytesPerLine);
    }
  }
  EXPECT_TRUE(dt::LedgerBalanced());
  return out;
}

LoadRun LoadBytes(const Bytes& file, const LoadSetup& s) {
  dt::TempFile tmp(file);
  return LoadAt(tmp.Path(), s);
}

// The region the host should hold for an image: bit 1 inside (AND bit 0),
// padding bits 0, storage row r from the file's mask row r.
Bytes ExpectedRegion(const BitmapImage& image) {
  Bytes out;
  for (int32_t r = 0; r < image.height; ++r) {
    Bytes row = image.MaskRow(r);
    for (int32_t i = 0; i < static_cast<int32_t>(row.size()); ++i) row[i] = static_cast<uint8_t>(~row[i]);
    for (int32_t x = image.width; x < static_cast<int32_t>(row.size()) * 8; ++x) {
      row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
    s += ' ';
  }
  return s;
}

// Every row of a bitmap image delivered as stored, in order, with the flags
// of uncompressed rows, the mask read into the region before the last row.
void ExpectBitmapImageLoaded(const BitmapImage& image, const LoadRun& run) {
  ASSERT_STATUS(run.status, SUCCESS);
  ASSERT_EQ(run.rows.size(), static_cast<size_t>(image.height));
  for (int32_t r = 0; r < image.height; ++r) {
    EXPECT_EQ(run.indexes[r], r);
    uint32_t want = ROWCB_BASE | ROWCB_RAW;
    if (r == 0) want |= ROWCB_FIRST;
    if (r == image.height - 1) want |= ROWCB_LAST;
    EXPECT_EQ(run.flags[r], want) << "row " << r;
    if (image.rleRows.empty()) {
      EXPECT_EQ(Hex(run.rows[r]), Hex(image.Row(r))) << "row " << r;
    }
    // The region is set before the last row goes out, not before.
    EXPECT_EQ(run.regionAtRow[r], r == image.height - 1) << "row " << r;
  }
  EXPECT_TRUE(run.hasRegion);
  EXPECT_EQ(Hex(run.region), Hex(ExpectedRegion(image)));
}

// ---------------------------------------------------------------------------
// Page choice.

TEST(IconPages, PageNumberPicksTheImageAndIsNotWrittenBack) {
  std::vector<Entry> entries;
  std::vector<BitmapImage> images(3);
  for (int i = 0; i < 3; ++i) {
    images[i].seed = static_cast<uint8_t>(0x40 * (i + 1));
    entries.push_back(Entry{images[i].Build()});
  }
  const Bytes file = Icon(entries);
  struct Case {
    const char* name;
    int32_t page;
    int image;  // 0-based
  } const kCases[] = {
      {"page_1", 1, 0},      {"page_2", 2, 1},           {"page_3_last", 3, 2},
      {"page_0_first", 0, 0}, {"negative_first", -5, 0}, {"past_count_last", 7, 2},
      {"int_min_first", INT32_MIN, 0}, {"int_max_last", INT32_MAX, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoadSetup s;
    s.page = c.page;
    s.target = TargetFor(images[c.image]);
    const LoadRun run = LoadBytes(file, s);
    ExpectBitmapImageLoaded(images[c.image], run);
    EXPECT_EQ(run.optionsPage, c.page);
  }
}

// ---------------------------------------------------------------------------
// Directories, entries and image headers that are refused.

TEST(IconRefusals, DirectoryEntryAndHeaderFaults) {
  BitmapImage good;
  const Bytes image = good.Build();
  const Bytes png = RgbaPng(4, 2);
  Bytes header108 = image;
  header108[0] = 108;
  Bytes header12 = image;
  header12[0] = 12;
  struct Case {
    const char* name;
    Bytes file;
    int32_t want;
    int32_t page = 1;
  } const kCases[] = {
      {"count_0", Container(1, {Entry{image}}, 0, 0), ERR_FORMAT},
      {"type_3", Container(3, {Entry{image}}), ERR_FORMAT},
      {"type_0", Container(0, {Entry{image}}), ERR_FORMAT},
      {"reserved_1", Container(1, {Entry{image}}, 1), ERR_FORMAT},
      {"reserved_0x100", Container(1, {Entry{image}}, 0x100), ERR_FORMAT},
      {"directory_cut", ByteBuilder().U16(0).U16(1).Build(), ERR_FORMAT},
      {"entry_cut", ByteBuilder().Raw(Icon({Entry{image}})).Truncate(6 + 10).Build(), ERR_FORMAT},
      {"second_entry_cut",
       ByteBuilder().Raw(Icon({Entry{image}, Entry{image}})).Truncate(6 + 16 + 15).Build(),
       ERR_FORMAT, 2},
      {"signature_cut", Icon({Entry{Bytes{0x28, 0, 0, 0}}}), ERR_READ},
      {"offset_past_end", Icon({Entry{image, 0, 0, std::nullopt, 0x7FFFFFF0u}}), ERR_READ},
      {"offset_near_4g", Icon({Entry{image, 0, 0, std::nullopt, 0xFFFFFFF8u}}), ERR_READ},
      {"header_size_108", Icon({Entry{header108}}), ERR_FORMAT},
      {"header_size_12", Icon({Entry{header12}}), ERR_FORMAT},
      {"header_cut", Icon({Entry{Bytes(image.begin(), image.begin() + 20)}}), ERR_FORMAT},
      {"png_cut_in_stream", Icon({Entry{Bytes(png.begin(), png.end() - 5), 0, 32, static_cast<uint32_t>(png.size())}}),
       ERR_READ},
      {"png_garbage", Icon({Entry{ByteBuilder().Raw(Bytes(png.begin(), png.begin() + 8)).Fill(40, 7).Build()}}),
       ERR_FORMAT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoadSetup s;
    s.page = c.page;
    const LoadRun run = LoadBytes(c.file, s);
    EXPECT_STATUS(run.status, c.want);
    EXPECT_TRUE(run.rows.empty());
    EXPECT_FALSE(run.hasRegion);
  }
}

// A PNG entry's size and offset are claims: nothing is allocated for a
// stream that is not all in the file, and the decoder is never asked.
TEST(IconRefusals, PngEntryClaimingMoreThanTheFileHolds) {
  const Bytes png = RgbaPng(4, 2);
  const uint32_t n = static_cast<uint32_t>(png.size());
  struct Case {
    const char* name;
    Entry entry;
  } const kCases[] = {
      {"one_byte_past_end", Entry{png, 0, 32, n + 1}},
      {"gigabytes", Entry{png, 0, 32, 0xFFFFFF00u}},
      {"offset_plus_size_wraps_32_bits", Entry{png, 0, 32, 0xFFFFFFF0u}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoadSetup s;
    s.target.bpp = 32;
    const LoadRun run = LoadBytes(Icon({c.entry}), s);
    EXPECT_STATUS(run.status, ERR_READ);
    EXPECT_EQ(run.allocs, 0u);
    EXPECT_EQ(run.decodes, 0u);
    EXPECT_LT(run.peakBytes, 4096u);
    EXPECT_TRUE(run.rows.empty());
  }
  // The whole stream up to the last byte of the file is fine.
  LoadSetup s;
  s.target.bpp = 32;
  const LoadRun run = LoadBytes(Icon({Entry{png, 0, 32, n}}), s);
  EXPECT_STATUS(run.status, SUCCESS);
}

// ---------------------------------------------------------------------------
// Bitmap images: where the rows start, what the target receives.

TEST(IconBitmapImages, RowsStartBehindWhatTheHeaderCounts) {
  struct Case {
    const char* name;
    BitmapImage image;
    int32_t wantView;
    int32_t wantColors;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto edit, int32_t view, int32_t colors) {
    BitmapImage image;
    edit(image);
    cases.push_back(Case{name, image, view, colors});
  };
  // Rows at entry offset + 1064, + 104 and + 40 respectively.
  add("8bpp_colors_used_0", [](BitmapImage& i) { i.bpp = 8; }, VIEW_BOTTOM_UP, 256);
  add("8bpp_colors_used_16", [](BitmapImage& i) { i.bpp = 8; i.colorsUsed = 16; }, VIEW_BOTTOM_UP, 256);
  add("24bpp_colors_used_16", [](BitmapImage& i) { i.bpp = 24; i.colorsUsed = 16; }, VIEW_BOTTOM_UP, 0);
  add("8bpp_colors_used_300", [](BitmapImage& i) { i.bpp = 8; i.colorsUsed = 300; }, VIEW_BOTTOM_UP, 256);
  add("4bpp", [](BitmapImage& i) { i.bpp = 4; i.width = 5; }, VIEW_BOTTOM_UP, 16);
  add("1bpp_colors_used_1", [](BitmapImage& i) { i.bpp = 1; i.width = 9; i.colorsUsed = 1; }, VIEW_BOTTOM_UP, 2);
  add("16bpp", [](BitmapImage& i) { i.bpp = 16; i.width = 3; }, VIEW_BOTTOM_UP, 0);
  add("32bpp", [](BitmapImage& i) { i.bpp = 32; i.height = 3; }, VIEW_BOTTOM_UP, 0);
  // Bit-field images carry 12 mask bytes between header and rows.
  add("32bpp_bitfields", [](BitmapImage& i) { i.bpp = 32; i.compression = 3; }, VIEW_BOTTOM_UP, 0);
  add("16bpp_bitfields_565", [](BitmapImage& i) {
        i.bpp = 16; i.compression = 3; i.masks[0] = 0xF800; i.masks[1] = 0x07E0; i.masks[2] = 0x001F;
      }, VIEW_BOTTOM_UP, 0);
  add("16bpp_bitfields_555", [](BitmapImage& i) {
        i.bpp = 16; i.compression = 3; i.masks[0] = 0x7C00; i.masks[1] = 0x03E0; i.masks[2] = 0x001F;
      }, VIEW_BOTTOM_UP, 0);
  add("top_down", [](BitmapImage& i) { i.topDown = true; i.height = 3; }, VIEW_TOP_DOWN, 256);
  // A stored height of -63 is 31 rows, top row first.
  add("stored_height_minus_63", [](BitmapImage& i) {
        i.bpp = 1; i.width = 3; i.height = 31; i.storedHeight = -63;
      }, VIEW_TOP_DOWN, 2);
  add("stored_height_odd", [](BitmapImage& i) { i.height = 2; i.storedHeight = 5; }, VIEW_BOTTOM_UP, 256);
  add("width_1", [](BitmapImage& i) { i.width = 1; i.height = 4; }, VIEW_BOTTOM_UP, 256);

  for (const int32_t buffer : {65536, 1, 7}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " buffer " + std::to_string(buffer));
      LoadSetup s;
      s.bufferSize = buffer;
      s.target = TargetFor(c.image);
      const LoadRun run = LoadBytes(OneIcon(c.image), s);
      ExpectBitmapImageLoaded(c.image, run);
      EXPECT_EQ(run.view, c.wantView);
      EXPECT_EQ(run.colorsUsed, c.wantColors);
      EXPECT_EQ(run.info.Format, FMT_ICO);  // the bitmap road leaves the file information alone
      for (int32_t i = 0; i < c.image.PaletteEntries(); ++i) {
        EXPECT_EQ(run.palette[i].rgbBlue, static_cast<uint8_t>(i));
        EXPECT_EQ(run.palette[i].rgbGreen, static_cast<uint8_t>(2 * i));
        EXPECT_EQ(run.palette[i].rgbRed, static_cast<uint8_t>(3 * i));
        EXPECT_EQ(run.palette[i].rgbReserved, 0);
      }
      if (c.image.compression == 3) {
        EXPECT_EQ(run.masks[0], c.image.masks[0]);
        EXPECT_EQ(run.masks[1], c.image.masks[1]);
        EXPECT_EQ(run.masks[2], c.image.masks[2]);
      }
    }
  }
}

// Images that lie beyond 2 GB in a (sparse) file: the pixel-data offset is
// a 32-bit value the driver matches against where it stands behind the
// palette or masks, so the rows come from their own place, also where the
// sum wraps past 4 GB.
TEST(IconBitmapImages, ImageBeyondTwoGigabytes) {
  struct Case {
    const char* name;
    uint32_t offset;
    uint16_t bpp;
    uint32_t compression;
  } const kCases[] = {
      {"8bpp_at_2g", 0x80000000u, 8, 0},
      {"32bpp_bitfields_across_2g", 0x7FFFFFE0u, 32, 3},
      {"8bpp_sum_wraps_past_4g", 0xFFFFFE00u, 8, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    image.bpp = c.bpp;
    image.compression = c.compression;
    const Bytes data = image.Build();
    const Bytes head = Icon({Entry{data, 0, 0, std::nullopt, c.offset}});
    dt::TempFile tmp;
    {
      const int fd = ::open(tmp.Path().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, head.data(), 6 + 16, 0), 6 + 16);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(c.offset)),
                static_cast<ssize_t>(data.size()));
      ::close(fd);
    }
    LoadSetup s;
    s.target = TargetFor(image);
    ExpectBitmapImageLoaded(image, LoadAt(tmp.Path(), s));
  }
}

TEST(IconBitmapImages, OrderAndResolutionOfTheImage) {
  struct Case {
    const char* name;
    BitmapImage image;
    int32_t requestedOrder;
    int32_t wantOrder;
    int32_t wantX;
    int32_t wantY;
  };
  BitmapImage rgb565;
  rgb565.bpp = 16;
  rgb565.compression = 3;
  rgb565.masks[0] = 0xF800;
  rgb565.masks[1] = 0x07E0;
  rgb565.masks[2] = 0x001F;
  BitmapImage res;
  res.xPpm = 0;
  res.yPpm = 3780;
  BitmapImage both;
  both.bpp = 24;
  both.xPpm = 2835;
  both.yPpm = 11811;
  const Case kCases[] = {
      {"565_file_order", rgb565, 2, ORDER_RGB565, 55, 66},
      {"565_requested_bgr_kept", rgb565, ORDER_BGR, ORDER_BGR, 55, 66},
      {"8bpp_x_0_keeps_x", res, 2, ORDER_RGB, 55, 96},
      {"24bpp_both", both, 2, ORDER_BGR, 72, 300},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoadSetup s;
    s.target = TargetFor(c.image);
    s.target.order = c.requestedOrder;
    const LoadRun run = LoadBytes(OneIcon(c.image), s);
    ExpectBitmapImageLoaded(c.image, run);
    EXPECT_EQ(run.order, c.wantOrder);
    EXPECT_EQ(run.xResolution, c.wantX);
    EXPECT_EQ(run.yResolution, c.wantY);
  }
}

// An RLE8 image: the mask follows the end of the compressed rows.
TEST(IconBitmapImages, Rle8ImageThenMask) {
  BitmapImage image;
  image.width = 4;
  image.height = 2;
  image.compression = 1;
  image.rleRows = {4, 0x21, 0, 0, 2, 0x22, 2, 0x23, 0, 1};
  for (const int32_t buffer : {65536, 1, 3}) {
    SCOPED_TRACE(buffer);
    LoadSetup s;
    s.bufferSize = buffer;
    s.target = TargetFor(image);
    const LoadRun run = LoadBytes(OneIcon(image), s);
    ASSERT_STATUS(run.status, SUCCESS);
    ASSERT_EQ(run.rows.size(), 2u);
    EXPECT_EQ(Hex(run.rows[0]), Hex({0x21, 0x21, 0x21, 0x21}));
    EXPECT_EQ(Hex(run.rows[1]), Hex({0x22, 0x22, 0x23, 0x23}));
    EXPECT_EQ(run.flags[0], ROWCB_BASE | ROWCB_FIRST);
    EXPECT_EQ(run.flags[1], ROWCB_BASE | ROWCB_LAST);
    EXPECT_EQ(Hex(run.region), Hex(ExpectedRegion(image)));
  }
}

// A compression no row reader decodes, at a depth where the value decides,
// is refused before any row and before the mask, as in a bitmap file; at 4
// and 8 bits every compression is run-length.
TEST(IconBitmapImages, CompressionThatReadsNothingIsRefused) {
  struct Case {
    const char* name;
    uint16_t bpp;
    uint32_t compression;
    int32_t status;
  } const kCases[] = {
      {"alpha_bitfields_32", 32, 6, ERR_FORMAT}, {"png_32", 32, 5, ERR_FORMAT},
      {"jpeg_24", 24, 4, ERR_FORMAT},            {"odd_16", 16, 7, ERR_FORMAT},
      {"odd_1", 1, 4, ERR_FORMAT},               {"odd_8_is_rle8", 8, 6, SUCCESS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    image.bpp = c.bpp;
    image.compression = c.compression;
    if (c.bpp == 8) image.rleRows = {4, 0x21, 0, 0, 4, 0x22, 0, 1};
    LoadSetup s;
    s.target = TargetFor(image);
    const LoadRun run = LoadBytes(OneIcon(image), s);
    EXPECT_STATUS(run.status, c.status);
    if (c.status != SUCCESS) {
      EXPECT_TRUE(run.rows.empty());
      EXPECT_FALSE(run.hasRegion);
    }
  }
}

// ---------------------------------------------------------------------------
// The AND mask.

TEST(IconMask, MaskRowLengthFollowsTheTargetWidth) {
  struct Case {
    const char* name;
    int32_t width;
    uint16_t bpp;
    uint32_t maskRowBytes;
  } const kCases[] = {
      {"width_32_1bpp", 32, 1, 4}, {"width_33_1bpp", 33, 1, 8},
      {"width_32_24bpp", 32, 24, 4}, {"width_33_8bpp", 33, 8, 8},
      {"width_31_4bpp", 31, 4, 4}, {"width_64_32bpp", 64, 32, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    image.width = c.width;
    image.height = 3;
    image.bpp = c.bpp;
    image.outside = [](int32_t x, int32_t r) { return x == r || x == 31 || x == 32 || (x + r) % 5 == 0; };
    ASSERT_EQ(image.MaskRow(0).size(), c.maskRowBytes);
    const Bytes file = OneIcon(image);
    LoadSetup s;
    s.target = TargetFor(image);
    ExpectBitmapImageLoaded(image, LoadBytes(file, s));
    // One mask byte fewer in the file and the mask comes short: the load
    // fails before the last row, but a 32-bit image has its alpha and loads
    // whole, without a region.
    const LoadRun cut = LoadBytes(ByteBuilder().Raw(file).Truncate(file.size() - 1).Build(), s);
    if (c.bpp == 32) {
      EXPECT_STATUS(cut.status, SUCCESS);
      EXPECT_EQ(cut.rows.size(), 3u);
      EXPECT_FALSE(cut.hasRegion);
    } else {
      EXPECT_STATUS(cut.status, ERR_READ);
      EXPECT_EQ(cut.rows.size(), 2u);
    }
  }
}

// The file ends inside the AND mask: the load ends with what the release of
// the mask bitmap said, and the last row never goes out.
TEST(IconMask, FileEndingInsideTheMask) {
  BitmapImage image;
  image.width = 40;  // 8 mask bytes a row
  image.height = 3;
  const Bytes file = OneIcon(image);
  for (const size_t cut : {size_t{1}, size_t{5}, size_t{8}, size_t{17}, size_t{24}}) {
    for (const int32_t buffer : {65536, 1, 5}) {
      SCOPED_TRACE("cut " + std::to_string(cut) + " buffer " + std::to_string(buffer));
      const Bytes shorter = ByteBuilder().Raw(file).Truncate(file.size() - cut).Build();
      LoadSetup s;
      s.bufferSize = buffer;
      s.target = TargetFor(image);
      const LoadRun run = LoadBytes(shorter, s);
      // The reference host's release passes the status it is given on.
      EXPECT_STATUS(run.status, ERR_READ);
      ASSERT_EQ(run.rows.size(), 2u);
      for (uint32_t f : run.flags) EXPECT_EQ(f & ROWCB_LAST, 0u);
      EXPECT_FALSE(run.hasRegion);

      // A release that says something else is what the load returns.
      s.fault = Fault{FaultKind::kReleaseBitmap, 1, -1234};
      const LoadRun released = LoadBytes(shorter, s);
      EXPECT_TRUE(released.fired);
      EXPECT_STATUS(released.status, -1234);
      EXPECT_EQ(released.rows.size(), 2u);
    }
  }
}

// Behind an image whose mask is missing lies the next image: its bytes are
// read as the mask, as the layout says; nothing is read out of place.
TEST(IconMask, MissingMaskReadsTheNextImage) {
  BitmapImage first;
  first.width = 32;
  first.height = 2;
  first.bpp = 32;
  Bytes data = first.Build();
  data.resize(data.size() - 2 * 4);  // no mask
  BitmapImage second;
  second.width = 32;
  second.height = 2;
  const Bytes file = Icon({Entry{data}, Entry{second.Build()}});
  LoadSetup s;
  s.target = TargetFor(first);
  const LoadRun run = LoadBytes(file, s);
  ASSERT_STATUS(run.status, SUCCESS);
  EXPECT_EQ(run.rows.size(), 2u);
  // The "mask" is the start of the second image's header: 40, 0, 0, 0, then
  // its width 32, 0, 0, 0; bit 0 inside.
  const Bytes want = {0xD7, 0xFF, 0xFF, 0xFF, 0xDF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Hex(run.region), Hex(want));
}

// Some tools write no AND mask behind a 32-bit image, whose alpha says what
// the mask would: such an image loads whole, without a region. At every
// other depth a missing mask is a short file.
TEST(IconMask, MissingMaskAt32BitsLoadsWithoutRegion) {
  for (const uint16_t bpp : {32, 24, 8, 1}) {
    SCOPED_TRACE(bpp);
    BitmapImage image;
    image.width = 5;
    image.height = 3;
    image.bpp = bpp;
    Bytes data = image.Build();
    data.resize(data.size() - 3 * MaskStride(5));
    LoadSetup s;
    s.target = TargetFor(image);
    const LoadRun run = LoadBytes(Icon({Entry{data}}), s);
    if (bpp == 32) {
      ASSERT_STATUS(run.status, SUCCESS);
      ASSERT_EQ(run.rows.size(), 3u);
      for (int32_t r = 0; r < 3; ++r) EXPECT_EQ(Hex(run.rows[r]), Hex(image.Row(r)));
      EXPECT_EQ(run.flags[2] & ROWCB_LAST, ROWCB_LAST);
      EXPECT_FALSE(run.hasRegion);
    } else {
      EXPECT_STATUS(run.status, ERR_READ);
      EXPECT_EQ(run.rows.size(), 2u);
      EXPECT_FALSE(run.hasRegion);
    }
  }
}

// ---------------------------------------------------------------------------
// PNG images.

// What the decoder was handed, for the spy below.
struct DecoderCall {
  int calls = 0;
  uint32_t structSize = 0;
  int32_t bitsPerPixel = -1;
  int32_t order = -1;
  uint64_t size = 0;
  bool optionsNull = false;
  int32_t formatAtCall = 0;
  uint32_t flagsAtCall = 0;
  Bytes stream;
  int32_t answer = 0;  // 0: decode; other values are returned as they are
};
DecoderCall g_decoder;

// Records its arguments, then has the host decode. The host's decoder reads
// the standard signature only, so the other one is put back first.
int32_t SpyDecoder(uint8_t* buffer, _BITMAPHANDLE* bitmap, uint32_t structSize, int32_t bpp,
                   int32_t order, uint64_t size, _FILEOPTIONS* options, _FILEINFO* info) {
  DecoderCall& d = g_decoder;
  ++d.calls;
  d.structSize = structSize;
  d.bitsPerPixel = bpp;
  d.order = order;
  d.size = size;
  d.optionsNull = options == nullptr;
  d.formatAtCall = info ? info->Format : 0;
  d.flagsAtCall = info ? info->Flags : 0;
  d.stream.assign(buffer, buffer + size);
  if (d.answer != 0) return d.answer;
  Bytes copy = d.stream;
  if (copy.size() >= 8 && copy[6] == kAltSignatureTail[0] && copy[7] == kAltSignatureTail[1]) {
    copy[6] = 0x1A;
    copy[7] = 0x0A;
  }
  return dibkit_LoadFromMemory(copy.data(), bitmap, structSize, bpp, order, copy.size(), options,
                               info);
}

LoadSetup PngSetup(int32_t width, int32_t height, int32_t bpp = 32) {
  LoadSetup s;
  s.target.width = width;
  s.target.height = height;
  s.target.bpp = bpp;
  s.decoder = SpyDecoder;
  g_decoder = DecoderCall{};
  return s;
}

void ExpectRgbaRows(const LoadRun& run, int32_t width, int32_t rows) {
  ASSERT_EQ(run.rows.size(), static_cast<size_t>(rows));
  for (int32_t i = 0; i < rows; ++i) {
    EXPECT_EQ(run.indexes[i], i);
    EXPECT_EQ(Hex(run.rows[i]), Hex(BgraRow(width, i))) << "row " << i;
  }
}

TEST(IconPng, BothSignaturesIconsAndCursors) {
  const Bytes png = RgbaPng(5, 3, 96);
  struct Case {
    const char* name;
    uint16_t type;
    Bytes stream;
    uint16_t bitCount;
  } const kCases[] = {
      {"icon_standard_signature", 1, png, 32},
      {"icon_other_signature", 1, WithAltSignature(png), 32},
      {"cursor_standard_signature", 2, png, 0},
      {"cursor_other_signature", 2, WithAltSignature(png), 0},
      {"icon_bit_count_0", 1, png, 0},
      {"icon_bit_count_24", 1, png, 24},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes file =
        ByteBuilder().Raw(Container(c.type, {Entry{c.stream, 0, c.bitCount}})).Fill(9, 0xAB).Build();
    LoadSetup s = PngSetup(5, 3, c.bitCount == 24 ? 24 : 32);
    s.infoFormat = c.type == 2 ? FMT_CUR : FMT_ICO_PNG;
    const LoadRun run = LoadBytes(file, s);
    ASSERT_STATUS(run.status, SUCCESS);
    EXPECT_EQ(g_decoder.calls, 1);
    EXPECT_EQ(g_decoder.structSize, sizeof(_BITMAPHANDLE));
    EXPECT_EQ(g_decoder.bitsPerPixel, c.bitCount);
    EXPECT_EQ(g_decoder.order, 1);
    EXPECT_EQ(g_decoder.size, c.stream.size());
    EXPECT_TRUE(g_decoder.optionsNull);
    EXPECT_EQ(g_decoder.formatAtCall, FMT_PNG);
    EXPECT_EQ(g_decoder.flagsAtCall, 0x1000u);
    EXPECT_EQ(Hex(g_decoder.stream), Hex(c.stream));
    EXPECT_EQ(run.info.Format, FMT_ICO_PNG);
    EXPECT_EQ(run.info.Flags, 0x1000u);
    EXPECT_EQ(run.view, VIEW_TOP_DOWN);
    EXPECT_EQ(run.order, ORDER_BGR);
    EXPECT_EQ(run.xResolution, 96);
    EXPECT_EQ(run.yResolution, 96);
    EXPECT_FALSE(run.hasRegion);  // no AND mask is read for a PNG image
    if (c.bitCount != 24) ExpectRgbaRows(run, 5, 3);
  }
}

TEST(IconPng, FlagsOfTheDeliveredRows) {
  for (const int32_t height : {1, 2, 32}) {
    SCOPED_TRACE(height);
    const LoadRun run = LoadBytes(Icon({Entry{RgbaPng(3, height), 0, 32}}), PngSetup(3, height));
    ASSERT_STATUS(run.status, SUCCESS);
    ExpectRgbaRows(run, 3, height);
    for (int32_t i = 0; i < height; ++i) {
      uint32_t want = ROWCB_BASE;
      if (i == 0) want |= ROWCB_FIRST;
      if (i == height - 1) want |= ROWCB_LAST;
      EXPECT_EQ(run.flags[i], want) << "row " << i;
    }
    if (height == 1) { EXPECT_EQ(run.flags[0], 15u); }
  }
}

TEST(IconPng, ColorsUsedComesFromTheEntry) {
  const std::vector<tagRGBQUAD> marker = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  struct Case {
    const char* name;
    Bytes stream;
    int32_t width;
    uint8_t colorCount;
    uint16_t bitCount;
    int32_t targetBpp;
    int32_t wantColors;
    int paletteColors;  // entries of the stream's palette that reach the target; 0: none
  } const kCases[] = {
      {"4bpp_entry_16_stream_5", PalettePng(6, 2, 4, 5), 6, 16, 4, 4, 16, 5},
      {"8bpp_entry_0_stream_7", PalettePng(6, 2, 8, 7), 6, 0, 8, 8, 0, 7},
      {"1bpp_entry_2", PalettePng(9, 2, 1, 2), 9, 2, 1, 1, 2, 2},
      {"32bpp_entry_0", RgbaPng(6, 2), 6, 0, 32, 32, 0, 0},
      {"32bpp_entry_16", RgbaPng(6, 2), 6, 16, 32, 32, 16, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoadSetup s = PngSetup(c.width, 2, c.targetBpp);
    s.target.colorsUsed = 77;
    s.target.palette = marker;
    const LoadRun run = LoadBytes(Icon({Entry{c.stream, c.colorCount, c.bitCount}}), s);
    ASSERT_STATUS(run.status, SUCCESS);
    EXPECT_EQ(run.colorsUsed, c.wantColors);
    ASSERT_EQ(run.palette.size(), 256u);
    if (c.paletteColors == 0) {
      for (size_t i = 0; i < marker.size(); ++i) EXPECT_EQ(run.palette[i].rgbRed, marker[i].rgbRed);
    } else {
      for (int i = 0; i < c.paletteColors; ++i) {
        EXPECT_EQ(run.palette[i].rgbRed, static_cast<uint8_t>(40 * i));
        EXPECT_EQ(run.palette[i].rgbGreen, static_cast<uint8_t>(255 - 30 * i));
        EXPECT_EQ(run.palette[i].rgbBlue, static_cast<uint8_t>(7 * i));
      }
    }
  }
}

TEST(IconPng, DecoderFailureEndsTheLoad) {
  LoadSetup s = PngSetup(4, 2);
  s.target.colorsUsed = 33;
  g_decoder.answer = -77;
  const LoadRun run = LoadBytes(Icon({Entry{RgbaPng(4, 2), 9, 32}}), s);
  EXPECT_STATUS(run.status, -77);
  EXPECT_EQ(run.info.Format, FMT_ICO_PNG);
  EXPECT_EQ(run.info.Flags, 0x1000u);
  EXPECT_EQ(run.colorsUsed, 33);  // the target is not touched
  EXPECT_EQ(run.xResolution, 55);
  EXPECT_TRUE(run.rows.empty());

  // A record without a decoder gets a status, not a crash.
  LoadSetup none = PngSetup(4, 2);
  none.decoder = nullptr;
  const LoadRun without = LoadBytes(Icon({Entry{RgbaPng(4, 2), 0, 32}}), none);
  EXPECT_STATUS(without.status, ERR_UNSUPPORTED);
  EXPECT_TRUE(without.rows.empty());
}

// The decoded bitmap need not fit the target the host set up: rows end with
// the target's last row, and each row the sink copies out is all there.
TEST(IconPng, DecodedBitmapOfAnotherSize) {
  struct Case {
    const char* name;
    int32_t pngWidth, pngHeight;
    int32_t targetWidth, targetHeight;
    int32_t wantRows;
  } const kCases[] = {
      {"taller_than_target", 4, 8, 4, 3, 3},
      {"shorter_than_target", 4, 2, 4, 5, 2},
      {"narrower_than_target", 2, 3, 9, 3, 3},
      {"wider_than_target", 9, 3, 2, 3, 3},
      {"target_of_no_rows", 4, 3, 4, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const LoadRun run = LoadBytes(Icon({Entry{RgbaPng(c.pngWidth, c.pngHeight), 0, 32}}),
                              PngSetup(c.targetWidth, c.targetHeight));
    ASSERT_STATUS(run.status, SUCCESS);
    ASSERT_EQ(run.rows.size(), static_cast<size_t>(c.wantRows));
    for (int32_t i = 0; i < c.wantRows; ++i) {
      uint32_t want = ROWCB_BASE;
      if (i == 0) want |= ROWCB_FIRST;
      if (i == c.wantRows - 1) want |= ROWCB_LAST;
      EXPECT_EQ(run.flags[i], want);
      Bytes decoded = BgraRow(c.pngWidth, i);
      decoded.resize(static_cast<size_t>(c.targetWidth) * 4, 0);  // zeros behind a short row
      EXPECT_EQ(Hex(run.rows[i]), Hex(decoded)) << "row " << i;
      EXPECT_EQ(Hex(run.stored[i]), Hex(decoded)) << "row " << i;
    }
  }
}

// An entry whose bit count says 16 over a 1-bit stream: the host sets up a
// 16-bit target from the query and the decoder gives 1-bit rows, four times
// shorter than the rows the sink copies.
TEST(IconPng, EntryBitCountThatLiesThroughTheHost) {
  const Bytes png = PalettePng(16, 4, 1, 2);
  dt::TempFile tmp(Icon({Entry{png, 2, 16}}));
  dibkit::Bitmap bitmap;
  dibkit::LoadReport report;
  dibkit::LoadOptions options;
  const int32_t st = dibkit::Load(tmp.Path(), options, &bitmap, &report);
  ASSERT_STATUS(st, SUCCESS) << report.stage;
  EXPECT_EQ(bitmap.BitsPerPixel(), 16);
  EXPECT_EQ(report.info.Format, FMT_ICO_PNG);
  ASSERT_EQ(report.rows.size(), 4u);
  for (int32_t r = 0; r < 4; ++r) {
    const uint8_t* row = bitmap.Row(r);
    // Index (x + r) % 2, one bit a pixel, then zeros to the 32-byte row.
    const uint8_t want = r % 2 == 0 ? 0x55 : 0xAA;
    EXPECT_EQ(row[0], want);
    EXPECT_EQ(row[1], want);
    for (int i = 4; i < bitmap.BytesPerLine(); ++i) EXPECT_EQ(row[i], 0) << "row " << r << " byte " << i;
  }
  bitmap = dibkit::Bitmap();
  EXPECT_TRUE(dt::LedgerBalanced());
}

// An entry that says 8 bits in front of an RGBA stream (some tools write
// that): the query reports the stream's 32 bits, the load asks the decoder
// for the target's depth, and the picture keeps its colours and alpha.
TEST(IconPng, EntryBitCountBelowTheStreamKeepsItsAlpha) {
  for (const uint16_t bits : {1, 4, 8, 24}) {
    SCOPED_TRACE(bits);
    const Bytes file = Icon({Entry{RgbaPng(5, 3), 0, bits}});
    dt::TempFile tmp(file);
    {
      dibkit::Bitmap bitmap;
      dibkit::LoadReport report;
      ASSERT_STATUS(dibkit::Load(tmp.Path(), dibkit::LoadOptions{}, &bitmap, &report), SUCCESS)
          << report.stage;
      EXPECT_EQ(bitmap.BitsPerPixel(), 32);
      dibkit::Rgba rgba;
      ASSERT_STATUS(dibkit::ToRgba(bitmap, &rgba), SUCCESS);
      EXPECT_EQ(Hex(rgba.pixels), Hex(RgbaPixels(5, 3)));
    }
    EXPECT_TRUE(dt::LedgerBalanced());

    // At record level: the decoder is asked for the target's depth.
    const LoadRun run = LoadBytes(file, PngSetup(5, 3, 32));
    ASSERT_STATUS(run.status, SUCCESS);
    EXPECT_EQ(g_decoder.bitsPerPixel, 32);
    ExpectRgbaRows(run, 5, 3);
  }
}

// ---------------------------------------------------------------------------
// Through the host's API: the region of a loaded icon is its AND mask.

TEST(IconHost, RegionIsTheAndMask) {
  struct Case {
    const char* name;
    int32_t width, height;
    uint16_t bpp;
    bool topDown;
  } const kCases[] = {
      {"8bpp_bottom_up", 16, 16, 8, false}, {"8bpp_top_down", 16, 16, 8, true},
      {"32bpp_33_wide", 33, 5, 32, false},  {"1bpp_7_wide", 7, 9, 1, false},
      {"4bpp_top_down_odd", 13, 3, 4, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BitmapImage image;
    image.width = c.width;
    image.height = c.height;
    image.bpp = c.bpp;
    image.topDown = c.topDown;
    image.outside = [](int32_t x, int32_t r) { return (x < 3) || (r == 1) || ((x ^ r) & 4); };
    dt::TempFile tmp(OneIcon(image));
    {
      dibkit::Bitmap bitmap;
      dibkit::LoadReport report;
      ASSERT_STATUS(dibkit::Load(tmp.Path(), dibkit::LoadOptions{}, &bitmap, &report), SUCCESS);
      EXPECT_EQ(bitmap.ViewPerspective(), c.topDown ? VIEW_TOP_DOWN : VIEW_BOTTOM_UP);
      ASSERT_TRUE(bitmap.HasRegion());
      EXPECT_EQ(Hex(bitmap.RegionMask()), Hex(ExpectedRegion(image)));
      std::vector<uint8_t> mask;
      ASSERT_STATUS(bitmap.GetRegionMask(&mask), SUCCESS);
      for (int32_t r = 0; r < c.height; ++r) {
        for (int32_t x = 0; x < c.width; ++x) {
          const bool inside = (mask[r * MaskStride(c.width) + x / 8] >> (7 - x % 8)) & 1;
          ASSERT_EQ(inside, !image.outside(x, r)) << "x " << x << " row " << r;
        }
      }
      EXPECT_EQ(bitmap.InRegion(0, 0), !image.outside(0, 0));
      EXPECT_EQ(bitmap.InRegion(c.width - 1, c.height - 1), !image.outside(c.width - 1, c.height - 1));
      // The export makes every pixel outside transparent; a 32-bit image's
      // own alpha (its fourth bytes are not 0 here) wins over the mask.
      dibkit::Rgba rgba;
      ASSERT_STATUS(dibkit::ToRgba(bitmap, &rgba), SUCCESS);
      for (int32_t y = 0; y < c.height; ++y) {
        const int32_t r = c.topDown ? y : c.height - 1 - y;
        for (int32_t x = 0; x < c.width; ++x) {
          const uint8_t alpha = rgba.pixels[(static_cast<size_t>(y) * c.width + x) * 4 + 3];
          if (c.bpp == 32) {
            ASSERT_EQ(alpha, image.Row(r)[static_cast<size_t>(x) * 4 + 3]) << "x " << x << " y " << y;
          } else if (image.outside(x, r)) {
            ASSERT_EQ(alpha, 0) << "x " << x << " y " << y;
          }
        }
      }
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// A 32-bit icon image with alpha 128 and an AND mask of all ones (every
// pixel "outside", as tools write for images whose alpha is what counts):
// the export takes the alpha and ignores the region, which the bitmap keeps
// as the mask set it. With a fourth byte of 0 everywhere the mask decides.
TEST(IconHost, AlphaOfA32BitImageWinsOverItsMask) {
  const auto image32 = [](uint8_t alpha, uint8_t maskByte) {
    ByteBuilder b;
    b.Info40(3, 2 * 2, 32);
    for (int32_t r = 0; r < 2; ++r) {
      for (int32_t x = 0; x < 3; ++x) b.U8(10 + x).U8(20 + r).U8(30).U8(alpha);
    }
    for (int32_t r = 0; r < 2; ++r) b.U8(maskByte).U8(maskByte).U8(0).U8(0);
    return b.Build();
  };
  struct Case {
    const char* name;
    uint8_t alpha;
    uint8_t maskByte;
    uint8_t wantAlpha;
  } const kCases[] = {
      {"alpha_128_mask_all_outside", 128, 0xFF, 128},
      {"alpha_128_mask_all_inside", 128, 0x00, 128},
      {"alpha_0_mask_all_outside", 0, 0xFF, 0},
      {"alpha_0_mask_all_inside", 0, 0x00, 255},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dt::TempFile tmp(Icon({Entry{image32(c.alpha, c.maskByte), 0, 32}}));
    {
      dibkit::Bitmap bitmap;
      dibkit::LoadReport report;
      ASSERT_STATUS(dibkit::Load(tmp.Path(), dibkit::LoadOptions{}, &bitmap, &report), SUCCESS);
      ASSERT_TRUE(bitmap.HasRegion());
      EXPECT_EQ(bitmap.InRegion(0, 0), c.maskByte == 0);
      dibkit::Rgba rgba;
      ASSERT_STATUS(dibkit::ToRgba(bitmap, &rgba), SUCCESS);
      ASSERT_EQ(rgba.pixels.size(), 3u * 2u * 4u);
      for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rgba.pixels[i * 4 + 3], c.wantAlpha) << "pixel " << i;
        EXPECT_EQ(rgba.pixels[i * 4], 30) << "pixel " << i;  // the colour stays
      }
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// ---------------------------------------------------------------------------
// Every host failure along an icon load.

struct SweepCase {
  const char* name;
  Bytes file;
  LoadSetup setup;
  // Status wanted when the n-th call of a kind fails, n = 1, 2, ...; the
  // call after the last listed must not exist.
  std::vector<std::pair<FaultKind, std::vector<int32_t>>> want;
};

TEST(IconFaults, EveryFailureGivesItsStatusAndReleasesEverything) {
  constexpr int32_t F = -1000;  // the status a failing host call or callback returns
  BitmapImage bmp8;
  bmp8.height = 3;
  BitmapImage bmp32;
  bmp32.bpp = 32;
  bmp32.width = 5;
  bmp32.height = 2;
  LoadSetup bmp8Setup;
  bmp8Setup.target = TargetFor(bmp8);
  LoadSetup bmp32Setup;
  bmp32Setup.target = TargetFor(bmp32);
  bmp32Setup.page = 2;
  LoadSetup pngSetup;
  pngSetup.target.width = 4;
  pngSetup.target.height = 3;
  pngSetup.target.bpp = 32;

  const std::vector<SweepCase> cases = {
      {"bitmap_8bpp", OneIcon(bmp8), bmp8Setup,
       {
           {FaultKind::kAlloc, {ERR_MEMORY, ERR_MEMORY, ERR_MEMORY, ERR_MEMORY}},
           {FaultKind::kOpen, {ERR_OPEN}},
           // first word, directory, entry, signature, header, palette, rows
           {FaultKind::kRead, {ERR_FORMAT, ERR_FORMAT, ERR_FORMAT, ERR_READ, ERR_FORMAT, ERR_READ, ERR_READ}},
           // back to 0 (not looked at: the directory then reads from byte 2),
           // entry, image, header, and the driver learning its position
           // (not looked at: it seeks to the rows instead)
           {FaultKind::kSeek, {ERR_FORMAT, ERR_SEEK, ERR_SEEK, ERR_SEEK, SUCCESS}},
           {FaultKind::kInitBitmap, {F}},
           {FaultKind::kAllocateBitmap, {F}},
           {FaultKind::kAccessBitmap, {ERR_MEMORY}},
           {FaultKind::kReleaseBitmap, {F}},
           {FaultKind::kSetRgnFromMask, {F}},
           {FaultKind::kRowCallback, {F, F, F}},
           {FaultKind::kLoadFromMemory, {}},
       }},
      {"bitmap_32bpp_page_2",
       Icon({Entry{RgbaPng(2, 2), 0, 32}, Entry{bmp32.Build()}}), bmp32Setup,
       {
           {FaultKind::kAlloc, {ERR_MEMORY, ERR_MEMORY, ERR_MEMORY, ERR_MEMORY}},
           {FaultKind::kRead, {ERR_FORMAT, ERR_FORMAT, ERR_FORMAT, ERR_READ, ERR_FORMAT, ERR_READ}},
           {FaultKind::kSeek, {ERR_FORMAT, ERR_SEEK, ERR_SEEK, ERR_SEEK, SUCCESS}},
           {FaultKind::kInitBitmap, {F}},
           {FaultKind::kAllocateBitmap, {F}},
           {FaultKind::kAccessBitmap, {ERR_MEMORY}},
           {FaultKind::kReleaseBitmap, {F}},
           {FaultKind::kSetRgnFromMask, {F}},
           {FaultKind::kRowCallback, {F, F}},
           {FaultKind::kLoadFromMemory, {}},
       }},
      {"png_icon", Icon({Entry{RgbaPng(4, 3), 0, 32}}), pngSetup,
       {
           {FaultKind::kAlloc, {ERR_MEMORY, ERR_MEMORY}},
           {FaultKind::kOpen, {ERR_OPEN}},
           {FaultKind::kRead, {ERR_FORMAT, ERR_FORMAT, ERR_FORMAT, ERR_READ, ERR_READ}},
           // back to 0, entry, image, file length, stream
           {FaultKind::kSeek, {ERR_FORMAT, ERR_SEEK, ERR_SEEK, ERR_READ, ERR_SEEK}},
           {FaultKind::kInitBitmap, {}},
           {FaultKind::kAllocateBitmap, {}},
           {FaultKind::kAccessBitmap, {}},
           {FaultKind::kReleaseBitmap, {}},
           {FaultKind::kSetRgnFromMask, {}},
           {FaultKind::kRowCallback, {F, F, F}},
           {FaultKind::kLoadFromMemory, {F}},
       }},
      {"png_cursor", Container(2, {Entry{RgbaPng(4, 3), 0, 0}}), pngSetup,
       {
           {FaultKind::kAlloc, {ERR_MEMORY, ERR_MEMORY}},
           {FaultKind::kRowCallback, {F, F, F}},
           {FaultKind::kLoadFromMemory, {F}},
       }},
  };

  for (const SweepCase& c : cases) {
    for (const auto& [kind, want] : c.want) {
      std::vector<int32_t> have;
      for (uint64_t n = 1; n <= want.size() + 1; ++n) {
        SCOPED_TRACE(std::string(c.name) + " " + dibkit::FaultKindName(kind) + " n=" + std::to_string(n));
        LoadSetup s = c.setup;
        s.fault = Fault{kind, n, F};
        const LoadRun run = LoadBytes(c.file, s);  // checks the ledger and open files
        if (!run.fired) break;
        have.push_back(run.status);
        if (run.status == SUCCESS) { EXPECT_EQ(run.rows.size(), static_cast<size_t>(s.target.height)); }
        if (kind == FaultKind::kLoadFromMemory) { EXPECT_EQ(run.info.Format, FMT_ICO_PNG); }
      }
      std::vector<std::string> haveNames, wantNames;
      for (int32_t v : have) haveNames.push_back(dt::Status(v));
      for (int32_t v : want) wantNames.push_back(dt::Status(v));
      EXPECT_EQ(haveNames, wantNames) << c.name << " " << dibkit::FaultKindName(kind);
    }
  }
}

}  // namespace
