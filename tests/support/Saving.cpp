/*
 * Saves pictures while counting the callbacks the save makes, and builds the random pictures,
 * masks and icon files to save. The counted save swaps its own callbacks into the prepared record;
 * each one counts and then forwards to the host's, so the save still does its real work. The
 * counters are reached through thread-local pointers set just before the save and reset after it,
 * so they count callbacks made on the calling thread. The remaining helpers delete a page and read
 * an icon file's directory.
 */
#include "Saving.h"

#include <cstring>

#include "dibkit/ledger.h"
#include "dibkit/seam.h"

namespace dt {

namespace {

// The save in progress on this thread; the stop callback is given no
// callback data, so the counters are reached through it.
thread_local RowCalls* t_calls = nullptr;
// The start callback dibkit::Save would place (the icon conversion for icon
// and cursor images), wrapped by the counting one.
thread_local pfnSTARTROWS t_start = dibkit_StartRows;

int32_t CountStart(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** rowBitmap, int32_t bpp, uint32_t* flags,
                   uint8_t** rowBuffer, int32_t lines, void* data1, void* data2,
                   uint8_t** palette) {
  if (t_calls != nullptr) ++t_calls->starts;
  return t_start(bitmap, rowBitmap, bpp, flags, rowBuffer, lines, data1, data2, palette);
}

int32_t CountGetRow(_BITMAPHANDLE* bitmap, _BITMAPHANDLE* rowBitmap, uint8_t* rowBuffer,
                    int32_t row, int32_t lines, uint32_t flags, void* data1, void* data2,
                    uint8_t* palette) {
  if (t_calls != nullptr) ++t_calls->rows;
  return dibkit_GetRow(bitmap, rowBitmap, rowBuffer, row, lines, flags, data1, data2, palette);
}

int32_t CountStop(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** rowBitmap, uint32_t* flags,
                  uint8_t** rowBuffer, uint8_t** palette) {
  if (t_calls != nullptr) {
    ++t_calls->stops;
    // Taken before the host's stop callback runs, so the counts show what the ledger still lists
    // on entry to it.
    const dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
    t_calls->filesAtStop = s.files.size();
    t_calls->allocationsAtStop = s.allocations.size();
  }
  return dibkit_StopRows(bitmap, rowBitmap, flags, rowBuffer, palette);
}

int32_t CountEncode(void** memory, _BITMAPHANDLE* bitmap, int32_t format, int32_t bpp,
                    int32_t quality, uint64_t* size, _FILEOPTIONS* options) {
  if (t_calls != nullptr) ++t_calls->encodes;
  return dibkit_SaveToMemory(memory, bitmap, format, bpp, quality, size, options);
}

}  // namespace

int32_t SaveCounted(const dibkit::Bitmap& bitmap, const std::string& path,
                    const dibkit::SaveOptions& options, RowCalls* calls,
                    dibkit::SaveReport* report) {
  // Stands in when the caller wants no counts, so the code below needs no null checks.
  RowCalls local;
  if (calls == nullptr) calls = &local;
  *calls = RowCalls();
  // The record as dibkit::Save fills it, with counting callbacks around the
  // host's own.
  dibkit::seam::SaveRecord record;
  dibkit::seam::PrepareSave(bitmap, path, options, &record);
  _SAVEDISPATCH& d = record.dispatch;
  // The host's own start callback (the icon conversion for icon images).
  t_start = d.pfnStartRows;
  // Must follow the copy into `t_start`: in the other order CountStart would forward to itself
  // without end.
  d.pfnStartRows = CountStart;
  d.pfnStopRows = CountStop;
  d.pfnGetRow = CountGetRow;
  d.pfnSaveToMemory = CountEncode;
  t_calls = calls;
  const int32_t status = fltSaveBMP(&d);
  // Cleared so that a later callback on this thread cannot write to counters the caller has since
  // destroyed.
  t_calls = nullptr;
  t_start = dibkit_StartRows;
  if (report != nullptr) {
    report->status = status;
    // Read back from the record after the call, so any change the save made to these fields is
    // reported, whether or not it succeeded.
    report->format = d.nFormat;
    report->flags = d.uFlags;
  }
  return status;
}

int32_t DeletePageOf(const std::string& path, int32_t page) {
  const std::u16string name = dibkit::ToUtf16(path);
  _DELETEPAGEDISPATCH d;
  // Every field not set below reaches the call as zero.
  std::memset(&d, 0, sizeof d);
  d.uStructSize = sizeof d;
  // Only the pointer is stored, so `name` has to live until the call returns.
  d.pszFileName = name.c_str();
  d.nPage = page;
  return fltDeletePageBMP(&d);
}

dibkit::Bitmap RandomPicture(int32_t width, int32_t height, int32_t bpp, std::mt19937* rng,
                             int32_t order, int32_t view, int32_t colours) {
  dibkit::Bitmap b;
  if (dibkit::CreateBitmap(width, height, bpp, &b, order, view) != SUCCESS) return b;
  std::uniform_int_distribution<int> byte(0, 255);
  if (bpp <= 8) {
    const int32_t full = int32_t{1} << bpp;
    // Zero, a negative or too large a count means the full palette: at 4 bits, 5 stays 5 but 300
    // becomes 16.
    const int32_t n = colours <= 0 || colours > full ? full : colours;
    std::vector<tagRGBQUAD> palette(static_cast<size_t>(n));
    for (tagRGBQUAD& q : palette) {
      q.rgbBlue = static_cast<uint8_t>(byte(*rng));
      q.rgbGreen = static_cast<uint8_t>(byte(*rng));
      q.rgbRed = static_cast<uint8_t>(byte(*rng));
      q.rgbReserved = 0;
    }
    b.SetPalette(palette.data(), n);
    // Indices stop at n - 1, so no pixel refers past the palette set above.
    std::uniform_int_distribution<int> index(0, n - 1);
    for (int32_t r = 0; r < height; ++r) {
      uint8_t* row = b.MutableRow(r);
      // Pixels are ORed in below, so the row has to start at zero; this also gives the padding a
      // fixed value.
      std::memset(row, 0, static_cast<size_t>(b.BytesPerLine()));
      for (int32_t x = 0; x < width; ++x) {
        const uint32_t v = static_cast<uint32_t>(index(*rng));
        const int32_t bit = x * bpp;
        // The leftmost pixel takes the highest bits. At 4 bits, x = 1 starts at bit 4 and shifts
        // by 0, into the low half of byte 0; at 1 bit, x = 10 shifts by 5 in byte 1.
        const int shift = 8 - bpp - (bit & 7);
        row[bit >> 3] = static_cast<uint8_t>(row[bit >> 3] | (v << shift));
      }
    }
    return b;
  }
  // Bytes that hold pixels, rounded up: 5 pixels of 24 bits use 15. Row padding beyond them stays
  // zero.
  const int32_t used = (width * bpp + 7) / 8;
  for (int32_t r = 0; r < height; ++r) {
    uint8_t* row = b.MutableRow(r);
    std::memset(row, 0, static_cast<size_t>(b.BytesPerLine()));
    for (int32_t i = 0; i < used; ++i) row[i] = static_cast<uint8_t>(byte(*rng));
    // 16-bit pixels use 15 or 16 bits; keep the unused top bit of 5-5-5 at 0.
    if (bpp == 16 && order != ORDER_RGB565) {
      // The high byte of each little-endian pixel is the odd one, so its top bit is the one
      // cleared.
      for (int32_t x = 0; x < width; ++x) row[2 * x + 1] &= 0x7F;
    }
  }
  return b;
}

std::vector<uint8_t> RandomMask(int32_t width, int32_t height, std::mt19937* rng) {
  // Rows are padded to 4 bytes: a width of 33 takes 8.
  const size_t stride = (static_cast<size_t>(width) + 31) / 32 * 4;
  std::vector<uint8_t> mask(stride * static_cast<size_t>(height), 0);
  std::bernoulli_distribution in(0.5);
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t x = 0; x < width; ++x) {
      // The leftmost pixel is the top bit, so x = 10 sets 0x20 in byte 1 of its row.
      if (in(*rng)) mask[static_cast<size_t>(r) * stride + static_cast<size_t>(x) / 8] |=
                        static_cast<uint8_t>(0x80u >> (x & 7));
    }
  }
  return mask;
}

Bytes SmallIconFile(int pages, bool cursor, bool withPng) {
  TempFile file;
  // The seed comes from the arguments alone, so equal arguments draw the same pictures; 3 pages
  // with a PNG and no cursor give 23.
  std::mt19937 rng(static_cast<uint32_t>(pages * 7 + (cursor ? 1 : 0) + (withPng ? 2 : 0)));
  const int32_t depths[] = {8, 4, 24, 1};
  for (int i = 0; i < pages; ++i) {
    // Only the last page can be PNG, and never in a cursor file.
    const bool png = withPng && !cursor && i == pages - 1;
    const int32_t bpp = png ? 32 : depths[i % 4];
    // Each page is one pixel wider and taller than the last, starting at 3 by 2. Pages saved at 24
    // or 32 bits still start from an 8-bit picture, so the save has to convert them.
    dibkit::Bitmap picture = RandomPicture(3 + i, 2 + i, bpp == 1 ? 1 : (bpp == 4 ? 4 : 8), &rng);
    picture.SetRegionFromMask(RandomMask(3 + i, 2 + i, &rng));
    dibkit::SaveOptions options;
    options.format = png ? FMT_ICO_PNG : (cursor ? FMT_CUR : FMT_ICO);
    options.bitsPerPixel = bpp;
    options.page = i + 1;  // above 1: appended
    // A failed page gives up the whole file; callers see empty bytes.
    if (dibkit::Save(picture, file.Path(), options) != SUCCESS) return {};
  }
  return file.Read();
}

uint16_t Get16(const Bytes& b, size_t at) {
  // Little-endian: bytes 34 12 give 0x1234. at() throws when the offset runs past the end, so a
  // truncated file cannot be read out of bounds.
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}

uint32_t PageCount(const Bytes& icon) { return icon.size() >= 6 ? Get16(icon, 4) : 0; }

// The length the file has with no gaps or leftover bytes: a 6-byte header, 16 bytes per directory
// entry and the image sizes, each stored at offset 8 of its entry. Two images of 100 and 200 bytes
// give 6 + 32 + 300 = 338.
size_t CompactLength(const Bytes& icon) {
  size_t n = 6 + 16 * PageCount(icon);
  for (uint32_t i = 0; i < PageCount(icon); ++i) n += Get32(icon, 6 + 16 * i + 8);
  return n;
}

}  // namespace dt
