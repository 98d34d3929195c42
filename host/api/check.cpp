// The checker: reads a bitmap, icon or cursor as bytes and lists what makes
// other programs refuse it or draw it wrong. It decodes nothing through the
// filter: every field is read from the buffer with its bounds checked, so a
// file the filter refuses can still be described.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dibkit/icons.h"

namespace dibkit {

namespace {

// Turns a buffer of file bytes into a list of findings. CheckFile loads a file and passes it to
// CheckBytes, which makes one Checker for the buffer; Run looks at the leading bytes and hands
// over to the bitmap, bitmap array or icon walk. Each walk computes where the parts of an image
// must lie, compares that with what the headers claim, and reports through Add, which looks up the
// level and the advice. The status only says whether the bytes were recognised: a file cut short
// still returns SUCCESS, with a finding. All walks share the buffer, the output list and one scan
// budget.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kDirectoryHeader = 6;
// An entry holds width and height in bytes 0 and 1, two 16-bit fields at 4 and 6 whose meaning
// differs between icons and cursors, the image's length at 8 and its offset at 12.
constexpr size_t kEntrySize = 16;
constexpr size_t kFileHeader = 14;
// Sides that Windows and the desktops look for in an icon.
constexpr int32_t kUsualSizes[] = {16, 32, 48, 256};
// The largest file the checker reads (it holds the file in memory).
constexpr uint64_t kLargestChecked = uint64_t{1} << 31;

// Ties a finding's code to its severity and its remedy, so the walks pass only the code and the
// words about the file at hand.
struct Advice {
  const char* code;
  CheckLevel level;
  const char* todo;
};

// Add finds its row here by comparing the code's text. A new code used in a walk needs a row as
// well, or its finding keeps the default level and advice.
constexpr Advice kAdvice[] = {
    {"entry-size", CheckLevel::kError, "write the image's own width and height in its directory entry"},
    {"entry-bpp", CheckLevel::kError, "write the image's own bit count in its directory entry"},
    {"entry-bytes", CheckLevel::kError, "write the image's own length in its directory entry"},
    {"entry-256", CheckLevel::kError, "write a side of 256 as 0 in the directory entry"},
    {"no-images", CheckLevel::kError, "give the file at least one image"},
    {"overlap", CheckLevel::kError, "give every image bytes of its own, behind the directory"},
    {"outside", CheckLevel::kError, "the file is cut short: write it again from its source"},
    {"mask-missing", CheckLevel::kError, "write the AND mask behind the colour rows"},
    {"mask-short", CheckLevel::kError, "write the whole AND mask behind the colour rows"},
    {"mask-colour", CheckLevel::kError, "make every pixel black where the AND mask is 1"},
    {"unreferenced", CheckLevel::kWarning, "write the file again without the unused bytes"},
    {"bitmap-256", CheckLevel::kWarning, "store a 256-pixel image PNG-compressed"},
    {"png-not-rgba", CheckLevel::kWarning, "store the PNG image as 8-bit RGBA (colour type 6)"},
    {"file-size", CheckLevel::kWarning, "write the file's own length in the file header"},
    {"image-size", CheckLevel::kWarning, "write the pixel data's own length in the header"},
    {"pixel-offset", CheckLevel::kWarning, "put the pixels right behind the headers and palette, and the offset to them in the file header"},
    {"palette-count", CheckLevel::kWarning, "write the palette's own number of colours in the header"},
    {"rle4-odd-row", CheckLevel::kWarning, "encode each row as exactly its width of pixels"},
    {"hotspot-outside", CheckLevel::kWarning, "give the cursor a hot spot inside its image"},
    {"sizes-missing", CheckLevel::kInfo, "add images of the sizes missing"},
    {"alpha-byte", CheckLevel::kInfo, "save with a header whose alpha mask says what the fourth byte is (or set it to 0)"},
};

// The readers put values together byte by byte, so neither the alignment of the field nor the byte
// order of the machine matters. They check no bounds: the caller must have done so.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Bytes in one row, rounded up to a multiple of 4. Five pixels at 4 bits are 20 bits: (20 + 31) /
// 32 = 1, times 4 gives 4 bytes. With a 32-bit width and a 16-bit depth the product stays within
// 64 bits.
uint64_t Stride(uint64_t width, uint64_t bpp) { return (width * bpp + 31) / 32 * 4; }

std::string Num(uint64_t v) { return std::to_string(v); }

// Works on borrowed memory: the buffer and the findings list must outlive the object. The budget
// is used up as the walks go on, so one object serves one run.
class Checker {
 public:
  Checker(const uint8_t* data, size_t size, std::vector<Finding>* out)
      : d_(data), n_(size), out_(out), scanBudget_(2 * static_cast<uint64_t>(size)) {}

  // Each test checks the length before it reads, so an empty buffer falls through to ERR_FORMAT.
  // Image number 0 in a finding means the file as a whole; numbered images start at 1.
  int32_t Run() {
    if (n_ >= 2 && d_[0] == 'B' && d_[1] == 'M') return Bitmap(0, 0);
    if (n_ >= 2 && d_[0] == 'B' && d_[1] == 'A') return Array();
    if (n_ >= kDirectoryHeader && Le16(d_) == 0 && (Le16(d_ + 2) == 1 || Le16(d_ + 2) == 2)) {
      return Icon();
    }
    return ERR_FORMAT;
  }

 private:
  void Add(const char* code, int32_t image, const std::string& what) {
    Finding f;
    f.code = code;
    f.what = what;
    f.image = image;
    for (const Advice& a : kAdvice) {
      if (std::strcmp(a.code, code) == 0) {
        f.level = a.level;
        f.todo = a.todo;
      }
    }
    out_->push_back(std::move(f));
  }

  // Compares by subtraction, after making sure that `at` is within the file, so huge values from a
  // header cannot wrap. With 100 bytes, 20 bytes from byte 90 fail because 20 > 10; zero bytes at
  // byte 100 pass.
  bool Has(uint64_t at, uint64_t len) const { return at <= n_ && len <= n_ - at; }

  // The images of a bitmap array, and the entries of an icon's directory,
  // may all point at the same bytes: the walks over pixel bytes and PNG
  // chunks share a budget of twice the file's size (more than any file
  // whose images have bytes of their own needs), so that such a file cannot
  // make the checker read it over and over. A walk the budget does not
  // cover is left out, with no finding; one cut short by it has still cost
  // what it read, so it leaves nothing of the budget for the walks after
  // it.
  bool Spend(uint64_t bytes) {
    // All or nothing: a refused request leaves the budget as it was, so a later, smaller scan may
    // still run.
    if (bytes > scanBudget_) return false;
    scanBudget_ -= bytes;
    return true;
  }

  // ------------------------------------------------------------------------
  // Bitmap files.

  struct Header {
    uint32_t size = 0;
    int64_t width = 0;
    int64_t height = 0;  // signed: negative for top-down rows
    uint32_t bpp = 0;
    uint32_t compression = 0;
    uint32_t sizeImage = 0;
    uint32_t colorsUsed = 0;
    uint32_t alphaMask = 0;
    bool hasAlphaMask = false;
  };

  // The information header at `at`, bounds checked by the caller.
  Header ReadHeader(uint64_t at) const {
    Header h;
    const uint8_t* p = d_ + at;
    h.size = Le32(p);
    // The 12-byte header has unsigned 16-bit sides and ends after the bit count. The later fields
    // keep their zeroes, since reading them here would take palette bytes for header fields.
    if (h.size == 12) {
      h.width = Le16(p + 4);
      h.height = Le16(p + 6);
      h.bpp = Le16(p + 10);
      return h;
    }
    // The sides are signed 32-bit values kept in 64 bits, so that negating the lowest possible
    // height later cannot overflow.
    h.width = static_cast<int32_t>(Le32(p + 4));
    h.height = static_cast<int32_t>(Le32(p + 8));
    h.bpp = Le16(p + 14);
    // Each optional field is read only when the header reaches its last byte: compression occupies
    // bytes 16 to 19 and so needs a size of 20. In a shorter header the field stays 0.
    if (h.size >= 20) h.compression = Le32(p + 16);
    if (h.size >= 24) h.sizeImage = Le32(p + 20);
    if (h.size >= 36) h.colorsUsed = Le32(p + 32);
    // OS/2 2.x headers (16 or 64 bytes) share the first fields; their
    // compression 3 is Huffman, 4 RLE24: no bit-field masks follow them.
    if (h.size == 16 || h.size == 64) {
      // Moves the two OS/2 codes to 103 and 104, out of the way of the Windows meanings of 3 and
      // 4. Bitmap then stops before it computes a pixel length for them.
      if (h.compression == 3 || h.compression == 4) h.compression = 100 + h.compression;
    }
    if (h.size >= 56) {
      h.hasAlphaMask = true;
      h.alphaMask = Le32(p + 52);
    }
    return h;
  }

  // Besides 12, the smallest size accepted is 16, which covers the bytes up to 15 that ReadHeader
  // reads without a further test.
  static bool KnownHeaderSize(uint32_t size) {
    switch (size) {
      case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124: return true;
      default: return size > 16 && size <= 64;  // OS/2 2.x headers may be cut short
    }
  }

  // A bitmap whose file header starts at byte `base`: the whole file (base
  // 0, image 0) or image `image` of a bitmap array. The pixel offset counts
  // from the start of the file either way. Inside an array the file
  // header's size field holds the size of the headers, and the pixels of
  // all images may lie behind all the headers: an image there is not asked
  // for the file's size, only for pixels that start behind its palette.
  int32_t Bitmap(uint64_t base, int32_t image) {
    const bool member = image > 0;
    // The extra 4 bytes are the information header's size field, which has to be readable before
    // the header's own extent can be checked.
    if (!Has(base, kFileHeader + 4)) {
      Add("outside", image, "the file ends inside its headers (" + Num(n_) + " bytes)");
      return SUCCESS;
    }
    const uint32_t fileSize = Le32(d_ + base + 2);
    const uint32_t offset = Le32(d_ + base + 10);
    const uint32_t headerSize = Le32(d_ + base + kFileHeader);
    // An unknown header is the one case here that ends in an error status; CheckBytes then drops
    // the findings made so far, also when this bitmap is a member of an array.
    if (!KnownHeaderSize(headerSize)) return ERR_FORMAT;
    if (!Has(base + kFileHeader, headerSize)) {
      Add("outside", image, "the file ends inside its " + Num(headerSize) + "-byte information header");
      return SUCCESS;
    }
    if (!member && fileSize != n_) {
      Add("file-size", 0, "the file header gives its size as " + Num(fileSize) + " bytes; it has " + Num(n_));
    }
    const Header h = ReadHeader(base + kFileHeader);
    if (h.width <= 0 || h.height == 0 || h.bpp == 0) return SUCCESS;  // nothing drawn either way
    // Palette entries are 3 bytes behind a 12-byte header and 4 bytes behind the others.
    const uint64_t entrySize = h.size == 12 ? 3 : 4;
    uint64_t masks = 0;
    // Only behind a 40-byte header do the masks stand on their own, three or four of 4 bytes each,
    // and push the palette back. Larger headers contain them.
    if (h.size == 40 && h.compression == 3) masks = 12;
    if (h.size == 40 && h.compression == 6) masks = 16;
    uint64_t colors = h.colorsUsed;
    // At 8 bits or fewer a count of 0 means a full palette, and a count above the maximum is
    // reported and then cut to it, so the positions below stay sensible: at 4 bits, 0 becomes 16.
    // At higher depths the count is taken as it stands, since a palette there is optional.
    if (h.bpp <= 8) {
      const uint64_t most = uint64_t{1} << h.bpp;
      if (colors > most) {
        Add("palette-count", image, "the header counts " + Num(colors) + " palette colours; " +
                                    Num(h.bpp) + " bits per pixel hold at most " + Num(most));
        colors = most;
      }
      if (colors == 0) colors = most;
    }
    const uint64_t paletteAt = base + kFileHeader + h.size + masks;
    // For a lone 8-bit bitmap with a 40-byte header and a count of 0: the palette is at 14 + 40 =
    // 54, and the pixels are expected at 54 + 256 * 4 = 1078.
    const uint64_t expected = paletteAt + colors * entrySize;
    // Compressions 4 and 5 are embedded JPEG and PNG streams, which this comparison leaves alone.
    if ((member ? offset < expected : offset != expected) && h.compression != 4 && h.compression != 5) {
      Add("pixel-offset", image, "the pixels start at byte " + Num(offset) + "; the headers and palette end at " +
                                 Num(expected));
    }
    // Names the likely cause when the palette runs into the pixels. With the palette at 54, pixels
    // at 454 and a count of 256, only (454 - 54) / 4 = 100 colours fit. The last condition keeps
    // the subtraction from wrapping.
    if (offset < expected && h.bpp <= 8 && h.colorsUsed > 0 && offset >= paletteAt) {
      Add("palette-count", image, "the header counts " + Num(h.colorsUsed) + " palette colours; only " +
                                  Num((offset - paletteAt) / entrySize) + " fit before the pixels");
    }
    // From here on the offset is at most the file's length, which the subtractions from n_ below
    // and in CheckRle rely on.
    if (offset > n_) {
      Add("outside", image, "the pixels start at byte " + Num(offset) + ", past the file's end (" + Num(n_) + ")");
      return SUCCESS;
    }
    const uint64_t width = static_cast<uint64_t>(h.width);
    const uint64_t rows = static_cast<uint64_t>(h.height < 0 ? -h.height : h.height);
    // Run-length codes are walked only at the depth they belong to; any other pairing returns just
    // below without a finding about its pixel data.
    const bool rle = (h.compression == 1 && h.bpp == 8) || (h.compression == 2 && h.bpp == 4);
    if (rle) {
      CheckRle(offset, width, rows, h, image);
      return SUCCESS;
    }
    if (h.compression != 0 && h.compression != 3 && h.compression != 6) return SUCCESS;
    const uint64_t stride = Stride(width, h.bpp);
    // A header can claim sides whose product does not fit in 64 bits. Dividing first catches that
    // before the multiplication could wrap to a small, believable length.
    if (rows != 0 && stride > UINT64_MAX / rows) return SUCCESS;
    const uint64_t need = stride * rows;
    // A length of 0 is accepted for these layouts, as it can be worked out from the sides;
    // CheckRle has no such exception.
    if (h.sizeImage != 0 && h.sizeImage != need) {
      Add("image-size", image, "the header gives the pixel data as " + Num(h.sizeImage) + " bytes; " +
                               Num(width) + " x " + Num(rows) + " at " + Num(h.bpp) +
                               " bits per pixel take " + Num(need));
    }
    if (!Has(offset, need)) {
      Add("outside", image, "the pixel data needs " + Num(need) + " bytes from byte " + Num(offset) +
                            "; the file ends " + Num(n_ - offset) + " bytes after it");
      return SUCCESS;
    }
    // Spend comes last so that the budget is charged only when the scan is really wanted. The full
    // length is charged even though the scan stops at the first byte other than 0.
    if (h.bpp == 32 && (h.compression == 0 || (h.hasAlphaMask ? h.alphaMask == 0 : true)) && Spend(need)) {
      bool any = false;
      for (uint64_t r = 0; r < rows && !any; ++r) {
        const uint8_t* row = d_ + offset + stride * r;
        for (uint64_t x = 0; x < width; ++x) {
          if (row[x * 4 + 3] != 0) {
            any = true;
            break;
          }
        }
      }
      if (any) {
        Add("alpha-byte", image, "a 32-bit bitmap with no alpha mask has fourth bytes other than 0: some "
                             "readers show them as alpha, others ignore them");
      }
    }
    return SUCCESS;
  }

  // Walks the RLE codes: the stream's length for the image-size field, rows
  // that describe more pixels than the width, a stream that runs off the
  // file.
  void CheckRle(uint64_t offset, uint64_t width, uint64_t rows, const Header& h, int32_t image) {
    const bool four = h.bpp == 4;
    uint64_t at = offset;
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t longRows = 0;
    bool rowTooLong = false;
    bool ended = false;
    // The stream's length is unknown until it has been walked, so the walk measures itself against
    // the budget at each code and pays for the whole distance at the end.
    const uint64_t allowed = scanBudget_;
    while (at + 2 <= n_) {
      if (at - offset > allowed) {
        scanBudget_ = 0;
        return;
      }
      const uint8_t a = d_[at];
      const uint8_t b = d_[at + 1];
      at += 2;
      // A first byte other than 0 is a run of that many pixels, at 4 bits as at 8, with the second
      // byte giving the colour.
      if (a != 0) {
        x += a;
        if (x > width) rowTooLong = true;
        continue;
      }
      // Second byte 0 ends the row and 1 ends the bitmap. An overlong row is counted here, once,
      // however many of its codes went past the width.
      if (b == 0 || b == 1) {
        if (rowTooLong) ++longRows;
        rowTooLong = false;
        x = 0;
        ++y;
        if (b == 1) {
          ended = true;
          break;
        }
        continue;
      }
      // Code 2 moves the position by two further bytes, right and along the rows, and draws
      // nothing, so the width is not tested here.
      if (b == 2) {
        if (at + 2 > n_) break;
        x += d_[at];
        y += d_[at + 1];
        at += 2;
        continue;
      }
      // From 3 up, b pixels follow literally, padded to an even number of bytes. For b = 5, 4-bit
      // data takes 3 bytes padded to 4, and 8-bit data takes 5 padded to 6.
      const uint64_t bytes = four ? (b + 1u) / 2 : b;
      const uint64_t padded = (bytes + 1) / 2 * 2;
      if (at + padded > n_) {
        // The pixels run past the end: the position is set beyond the file and `ended` stays
        // false, which leads to the finding below. The charge is cut back to the file's end.
        at = n_ + 1;
        break;
      }
      at += padded;
      x += b;
      if (x > width) rowTooLong = true;
    }
    (void)rows;
    if (!Spend(std::min<uint64_t>(at, n_) - offset)) {
      scanBudget_ = 0;
      return;
    }
    if (!ended) {
      Add("outside", image, "the RLE pixel data runs to the file's end without its end-of-bitmap code");
      return;
    }
    if (rowTooLong) ++longRows;
    const uint64_t length = at - offset;
    if (h.sizeImage != length) {
      Add("image-size", image, "the header gives the RLE data as " + Num(h.sizeImage) + " bytes; its codes take " +
                               Num(length));
    }
    // Overlong rows are reported for 4-bit data only; at 8 bits they are counted but give no
    // finding.
    if (four && longRows > 0) {
      Add("rle4-odd-row", image, Num(longRows) + (longRows == 1 ? " row describes" : " rows describe") +
                                 " pixels past the row's " + Num(width) +
                                 " (readers put them in the next row, or drop them)");
    }
  }

  // OS/2 bitmap arrays: a chain of headers, each with a bitmap file header
  // behind it. Each bitmap ("BM") is checked as a lone bitmap is, its
  // findings naming it by its place in the chain (from 1); the icons and
  // pointers an array may also hold are not looked at.
  int32_t Array() {
    uint64_t at = 0;
    int guard = 0;
    for (int32_t image = 1;; ++image) {
      if (!Has(at, 14)) {
        Add("outside", image, "the bitmap array's header at byte " + Num(at) + " lies past the file's end");
        return SUCCESS;
      }
      if (d_[at] != 'B' || d_[at + 1] != 'A') {
        Add("outside", image, "the bitmap array's chain points at byte " + Num(at) + ", where no array header is");
        return SUCCESS;
      }
      const uint64_t member = at + 14;
      if (Has(member, 2) && d_[member] == 'B' && d_[member + 1] == 'M') {
        const int32_t st = Bitmap(member, image);
        if (st != SUCCESS) return st;
      } else if (!Has(member, 2)) {
        Add("outside", image, "the file ends inside the image's file header");
      }
      // The link counts from the start of the file, and 0 ends the chain. Each link must point
      // further on than the header that holds it, so the walk cannot circle; the guard also limits
      // the number of links.
      const uint32_t next = Le32(d_ + at + 6);
      if (next == 0) return SUCCESS;
      if (next <= at || ++guard > 65536) {
        Add("overlap", 0, "the bitmap array's chain goes back to byte " + Num(next));
        return SUCCESS;
      }
      at = next;
    }
  }

  // ------------------------------------------------------------------------
  // Icons and cursors.

  struct Range {
    // Half open: `to` is the first byte behind the image. It is cut to the file's length, so an
    // image that starts past the end has `to` below `from`.
    uint64_t from;
    uint64_t to;
    int32_t image;
  };

  int32_t Icon() {
    const bool cursor = Le16(d_ + 2) == 2;
    const uint64_t count = Le16(d_ + 4);
    // Three images give 6 + 16 * 3 = 54, the first byte an image may use.
    const uint64_t directoryEnd = kDirectoryHeader + kEntrySize * count;
    if (count == 0) {
      Add("no-images", 0, std::string("the ") + (cursor ? "cursor" : "icon") + "'s directory lists no images");
      return SUCCESS;
    }
    if (!Has(0, directoryEnd)) {
      Add("outside", 0, "the directory of " + Num(count) + " entries ends past the file's end");
      return SUCCESS;
    }
    std::vector<Range> ranges;
    std::vector<int32_t> sides;
    for (uint64_t i = 0; i < count; ++i) {
      const int32_t image = static_cast<int32_t>(i) + 1;
      const uint8_t* e = d_ + kDirectoryHeader + kEntrySize * i;
      const uint32_t bytes = Le32(e + 8);
      const uint32_t offset = Le32(e + 12);
      // Added in 64 bits, because two 32-bit fields can sum to more than 32 bits hold and would
      // then seem to lie inside the file.
      const uint64_t end = uint64_t{offset} + bytes;
      if (offset < directoryEnd) {
        Add("overlap", image, "the image starts at byte " + Num(offset) + ", inside the directory (which ends at " +
                                  Num(directoryEnd) + ")");
      }
      if (end > n_) {
        Add("outside", image, "the image's " + Num(bytes) + " bytes from byte " + Num(offset) +
                                  " end past the file's end (" + Num(n_) + ")");
      }
      ranges.push_back({offset, std::min<uint64_t>(end, n_), image});
      int32_t side = 0;
      // Image subtracts the offset from the file's length, so it is called only for an offset
      // inside the file. Otherwise the side stays 0, which matches none of the usual sizes.
      if (offset < n_) side = Image(cursor, image, e, offset, bytes);
      sides.push_back(side);
    }
    // Images that share bytes.
    std::vector<Range> sorted = ranges;
    // Equal starts are ordered by image number, so when two entries name the same bytes the later
    // one is reported as sharing with the earlier.
    std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) {
      return a.from != b.from ? a.from < b.from : a.image < b.image;
    });
    // Comparing with the furthest end so far, not with the previous image, finds overlaps across
    // neighbours: with 54-500, 100-200 and 300-400, the third shares bytes with the first although
    // it clears the second.
    uint64_t reach = 0;
    int32_t reacher = 0;
    for (const Range& r : sorted) {
      if (r.to > r.from && r.from < reach) {
        Add("overlap", r.image, "the image shares bytes with image " + Num(static_cast<uint64_t>(reacher)));
      }
      if (r.to > reach) {
        reach = r.to;
        reacher = r.image;
      }
    }
    // Bytes no image and not the directory takes.
    uint64_t covered = directoryEnd;
    // Adds up the gaps between what is covered and the next start. With a directory ending at 22,
    // one image at 40-100 and a file of 120 bytes, that is 18 + 20 = 38. `covered` never passes
    // the file's end, so the subtractions cannot wrap.
    uint64_t unused = 0;
    for (const Range& r : sorted) {
      if (r.from > covered) unused += std::min<uint64_t>(r.from, n_) - covered;
      covered = std::max(covered, std::min<uint64_t>(r.to, n_));
    }
    if (n_ > covered) unused += n_ - covered;
    if (unused > 0) {
      Add("unreferenced", 0, Num(unused) + (unused == 1 ? " byte" : " bytes") +
                                 " of the file belong to no image (old image data stays readable there)");
    }
    if (!cursor) {
      std::string missing;
      for (int32_t s : kUsualSizes) {
        if (std::find(sides.begin(), sides.end(), s) == sides.end()) {
          missing += (missing.empty() ? "" : ", ") + Num(static_cast<uint64_t>(s));
        }
      }
      if (!missing.empty()) {
        Add("sizes-missing", 0, "no image of " + missing + " pixels (Windows and the desktops look for 16, 32, 48 and 256)");
      }
    }
    return SUCCESS;
  }

  // Compares an entry's side (0 standing for 256) with the image's.
  void EntrySide(int32_t image, const char* what, uint8_t entryByte, uint64_t imageSide) {
    // A byte cannot hold 256, so 0 stands for it. An entry of 255 for a side of 256 gets the
    // finding about writing 0; an entry of 0 for a side of 48 gets the general one.
    const uint64_t entry = entryByte == 0 ? 256 : entryByte;
    if (imageSide == 256 && entryByte != 0) {
      Add("entry-256", image, std::string("the entry gives the ") + what + " as " + Num(entryByte) +
                                  "; a side of 256 is written as 0");
    } else if (entry != imageSide) {
      Add("entry-size", image, std::string("the entry gives the ") + what + " as " + Num(entry) +
                                   "; the image's is " + Num(imageSide));
    }
  }

  void Hotspot(int32_t image, const uint8_t* e, uint64_t width, uint64_t height) {
    // In a cursor's entry these two fields hold the hot spot. In an icon the second is the bit
    // count, which is why Image compares the bit count for icons only.
    const uint16_t x = Le16(e + 4);
    const uint16_t y = Le16(e + 6);
    if (x >= width || y >= height) {
      Add("hotspot-outside", image, "the hot spot " + Num(x) + "," + Num(y) + " lies outside the " + Num(width) +
                                        " x " + Num(height) + " image");
    }
  }

  // One image; returns its side (width) for the usual-sizes check, 0 when
  // it cannot be read.
  int32_t Image(bool cursor, int32_t image, const uint8_t* e, uint64_t offset, uint64_t bytes) {
    // `bytes` is what the entry claims and `avail` is what the file really holds of it. Reads are
    // bounded by `avail`, while findings about the entry compare `bytes`.
    const uint64_t avail = std::min<uint64_t>(bytes, n_ - offset);
    const uint8_t* p = d_ + offset;
    if (avail >= 8 && std::memcmp(p, kPngSignature, 8) == 0) return PngImage(cursor, image, e, offset, bytes);
    if (avail < 40) {
      if (bytes < 40) Add("entry-bytes", image, "the entry gives the image " + Num(bytes) + " bytes, less than its header");
      return 0;
    }
    const uint32_t headerSize = Le32(p);
    if (headerSize < 40 || headerSize > avail) return 0;
    const int64_t w = static_cast<int32_t>(Le32(p + 4));
    const int64_t h2 = static_cast<int32_t>(Le32(p + 8));
    const uint32_t bpp = Le16(p + 14);
    const uint32_t compression = Le32(p + 16);
    const uint32_t colorsUsed = Le32(p + 32);
    // Past this line the sides are positive and the depth is 1 to 32, which keeps the shifts below
    // in range and the computed lengths within 64 bits.
    if (w <= 0 || h2 <= 0 || bpp == 0 || bpp > 32 || (compression != 0 && compression != 3)) return 0;
    const uint64_t width = static_cast<uint64_t>(w);
    // The stored height counts the colour rows and the mask rows together: a 32 x 32 image stores
    // 64.
    const uint64_t height = static_cast<uint64_t>(h2) / 2;
    EntrySide(image, "width", e[0], width);
    EntrySide(image, "height", e[1], height);
    const uint16_t entryBpp = Le16(e + 6);
    if (!cursor && entryBpp != 0 && entryBpp != bpp) {
      Add("entry-bpp", image, "the entry gives " + Num(entryBpp) + " bits per pixel; the image has " + Num(bpp));
    }
    if (cursor) Hotspot(image, e, width, height);
    if (width >= 256 || height >= 256) {
      Add("bitmap-256", image, "a bitmap image of " + Num(width) + " x " + Num(height) +
                                   " pixels (Explorer shows such images blank)");
    }
    uint64_t colors = 0;
    if (bpp <= 8) colors = colorsUsed != 0 && colorsUsed < (1u << bpp) ? colorsUsed : (1u << bpp);
    const uint64_t masks = compression == 3 && headerSize == 40 ? 12 : 0;
    const uint64_t paletteAt = headerSize + masks;
    // For 32 x 32 at 4 bits with a full palette: palette at 40, colour rows at 40 + 16 * 4 = 104,
    // mask at 104 + 16 * 32 = 616, and the end at 616 + 4 * 32 = 744.
    const uint64_t xorAt = paletteAt + colors * 4;
    const uint64_t xorBytes = Stride(width, bpp) * height;
    const uint64_t andAt = xorAt + xorBytes;
    const uint64_t andStride = Stride(width, 1);
    const uint64_t andBytes = andStride * height;
    const uint64_t expected = andAt + andBytes;
    // The cases go up with the entry's length. In the 744-byte example 616 means no mask, 700
    // means 84 of its 128 mask bytes, 744 gives no finding, and 800 is too long.
    if (bytes < andAt) {
      Add("entry-bytes", image, "the entry gives the image " + Num(bytes) + " bytes; its header, palette and colour rows take " +
                                    Num(andAt));
    } else if (bytes == andAt) {
      Add("mask-missing", image, "the image has no AND mask: its " + Num(bytes) + " bytes end with the colour rows");
    } else if (bytes < expected) {
      Add("mask-short", image, "the AND mask has " + Num(bytes - andAt) + " of its " + Num(andBytes) + " bytes");
    } else if (bytes > expected) {
      Add("entry-bytes", image, "the entry gives the image " + Num(bytes) + " bytes; it takes " + Num(expected));
    }
    const int32_t side = static_cast<int32_t>(std::min<uint64_t>(width, 65535));
    // The pixel walk needs the colour rows and the mask complete inside the file. If they are not,
    // or the budget is too low, the side is still returned for the usual-sizes check.
    if (avail < andAt + andBytes || !Spend(andAt + andBytes - xorAt)) return side;
    // Colour under the mask, and 32-bit images whose fourth bytes are all 0.
    uint64_t under = 0;
    bool anyAlpha = false;
    bool anyOpaque = false;
    const uint64_t xorStride = Stride(width, bpp);
    for (uint64_t r = 0; r < height; ++r) {
      const uint8_t* row = p + xorAt + xorStride * r;
      const uint8_t* bits = p + andAt + andStride * r;
      for (uint64_t x = 0; x < width; ++x) {
        // The leftmost pixel is the highest bit of its byte, and 1 means transparent. Both planes
        // store their rows in the same order, so one row number serves both.
        const bool clear = (bits[x / 8] >> (7 - x % 8)) & 1;
        if (bpp == 32 && row[x * 4 + 3] != 0) anyAlpha = true;
        if (!clear) {
          anyOpaque = true;
          continue;
        }
        bool black = true;
        if (bpp <= 8) {
          // Depths such as 3 or 5 bits put some pixels across two bytes;
          // those bytes are inside the row, which holds width x bpp bits.
          const uint64_t bit = x * bpp;
          // The index is cut from a 16-bit window. At 3 bits, pixel 2 starts at bit 6, so 6 + 3 >
          // 8 brings in the second byte, and a shift by 16 - 3 - 6 = 7 leaves the index lowest.
          // Reading that byte only when needed keeps the last pixel inside its row.
          const uint64_t shift = bit % 8;
          uint32_t word = static_cast<uint32_t>(row[bit / 8]) << 8;
          if (shift + bpp > 8) word |= row[bit / 8 + 1];
          const uint32_t index = (word >> (16 - bpp - shift)) & ((1u << bpp) - 1);
          // An index beyond the palette has no colour to look up and counts as black.
          if (index < colors) {
            const uint8_t* entry = p + paletteAt + index * 4;
            black = entry[0] == 0 && entry[1] == 0 && entry[2] == 0;
          }
        } else {
          const uint64_t from = x * bpp / 8;
          for (uint64_t k = 0; k < bpp / 8; ++k) black = black && row[from + k] == 0;
        }
        if (!black) ++under;
      }
    }
    if (under > 0) {
      Add("mask-colour", image, Num(under) + (under == 1 ? " pixel" : " pixels") +
                                    " the AND mask makes transparent " + (under == 1 ? "has" : "have") +
                                    " a colour other than black (Windows XORs it onto the screen)");
    }
    // An image whose mask hides every pixel is left out, as it has no opaque pixel that could be
    // lost.
    if (bpp == 32 && !anyAlpha && anyOpaque) {
      Add("alpha-byte", image, "a 32-bit image whose fourth bytes are all 0: readers that take them as alpha "
                               "show it fully transparent, others draw it through its AND mask");
    }
    return side;
  }

  int32_t PngImage(bool cursor, int32_t image, const uint8_t* e, uint64_t offset, uint64_t bytes) {
    const uint64_t avail = std::min<uint64_t>(bytes, n_ - offset);
    const uint8_t* p = d_ + offset;
    // The smallest start of a PNG stream is 33 bytes: 8 of signature, then the IHDR chunk with 4
    // of length, 4 of type, 13 of data and 4 of checksum.
    if (avail < 33 || Be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) {
      Add("entry-bytes", image, "the PNG image ends before its header (IHDR)");
      return 0;
    }
    const uint64_t width = Be32(p + 16);
    const uint64_t height = Be32(p + 20);
    const uint32_t depth = p[24];
    const uint32_t colorType = p[25];
    EntrySide(image, "width", e[0], width);
    EntrySide(image, "height", e[1], height);
    // The entry's bit count is not compared here: readers take a PNG
    // image's depth from its own header, and writers put anything from 0
    // to 32 in the entry.
    if (cursor) Hotspot(image, e, width, height);
    if (colorType != 6 || depth != 8) {
      Add("png-not-rgba", image, "the PNG image is of colour type " + Num(colorType) + " at " + Num(depth) +
                                     " bits (Windows draws only 8-bit RGBA PNG images reliably)");
    }
    // A PNG side can be larger than int32_t holds, so it is capped before the conversion.
    const int32_t side = static_cast<int32_t>(std::min<uint64_t>(width, 65535));
    // The stream's own length: its chunks up to IEND.
    uint64_t at = 8;
    bool ended = false;
    const uint64_t allowed = scanBudget_;
    while (at + 12 <= avail) {
      if (at > allowed) {
        scanBudget_ = 0;
        return side;
      }
      const uint64_t length = Be32(p + at);
      const bool iend = std::memcmp(p + at + 4, "IEND", 4) == 0;
      // Each chunk has 12 bytes around its data: length, type and checksum. The sum is kept in 64
      // bits, so a huge length only moves the position past the end and stops the loop.
      at += 12 + length;
      if (iend) {
        ended = true;
        break;
      }
    }
    scanBudget_ -= std::min<uint64_t>({at, avail, scanBudget_});
    // Also true when the IEND chunk itself claims to reach past the available bytes. Otherwise the
    // lengths are compared: a stream of 1000 bytes in an entry of 1010 gives the finding below.
    if (!ended || at > avail) {
      Add("entry-bytes", image, "the PNG stream goes on past the entry's " + Num(bytes) + " bytes");
    } else if (at != bytes) {
      Add("entry-bytes", image, "the entry gives the image " + Num(bytes) + " bytes; its PNG stream takes " + Num(at));
    }
    return side;
  }

  const uint8_t* d_;
  size_t n_;
  std::vector<Finding>* out_;
  uint64_t scanBudget_;
};

}  // namespace

const char* CheckLevelName(CheckLevel level) {
  switch (level) {
    case CheckLevel::kError: return "error";
    case CheckLevel::kWarning: return "warning";
    default: return "info";
  }
}

int32_t CheckBytes(const uint8_t* data, size_t size, std::vector<Finding>* findings) {
  findings->clear();
  // A null pointer is accepted with a size of 0 and then ends as ERR_FORMAT, because Run tests the
  // length before it reads.
  if (data == nullptr && size != 0) return ERR_FORMAT;
  try {
    Checker checker(data, size, findings);
    const int32_t st = checker.Run();
    // With an error status the list is empty, so a caller never sees findings from a walk that
    // gave up halfway.
    if (st != SUCCESS) findings->clear();
    return st;
  } catch (const std::bad_alloc&) {
    findings->clear();
    return ERR_MEMORY;
  }
}

int32_t CheckFile(const std::string& path, std::vector<Finding>* findings) {
  findings->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ERR_OPEN;
  struct stat st;
  // On some systems fopen opens a folder for reading without complaint, so the type is asked for
  // here and a folder is reported as ERR_OPEN.
  if (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return ERR_OPEN;
  }
  // The checker holds the file whole; beyond this it is not the tool.
  if (static_cast<uint64_t>(st.st_size) > kLargestChecked) {
    std::fclose(f);
    return ERR_MEMORY;
  }
  std::vector<uint8_t> bytes;
  bool failed = false;
  try {
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      bytes.insert(bytes.end(), chunk, chunk + got);
      // The size asked for above may not hold, as for a pipe or a file that is still growing, so
      // the limit is tested again while reading.
      if (bytes.size() > kLargestChecked) break;
    }
    // fread returns 0 both at the end of the file and on an error; only the stream's error flag
    // tells them apart, and it must be read before the file is closed.
    failed = std::ferror(f) != 0;
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    return ERR_MEMORY;
  }
  std::fclose(f);
  if (failed) return ERR_READ;
  return CheckBytes(bytes.data(), bytes.size(), findings);
}

// Errors and warnings fail a file, while notes at the info level, such as missing icon sizes, do
// not. An empty list passes.
bool CheckFailed(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.level != CheckLevel::kInfo) return true;
  }
  return false;
}

}  // namespace dibkit
