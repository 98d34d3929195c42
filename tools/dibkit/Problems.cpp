// Words for ERR_FORMAT. Everything here is read-only: the file is opened
// again to look at a few header bytes (the compression value and the
// bit-field masks, which the query does not report), and any byte that
// cannot be read only makes the words less specific.
#include "Problems.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Report.h"

namespace dibkit::tool {

namespace {

// A field of `b`, 0 where `b` ends before it.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? Le16(b.data() + at) : 0;
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? Le32(b.data() + at) : 0;
}

// Up to n bytes at an offset; fewer (or none) where the file ends.
std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t n) {
  std::vector<uint8_t> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  if (offset <= 0x7FFFFFFF && std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0) {
    out.resize(n);
    out.resize(std::fread(out.data(), 1, n, f));
  }
  std::fclose(f);
  return out;
}

enum class Kind { kUnknown, kBitmap, kIcon, kCursor, kPackedDib };

// What the header says beyond the query's fields.
struct Header {
  Kind kind = Kind::kUnknown;
  uint16_t imageCount = 0;     // containers
  bool png = false;            // the chosen container image is a PNG stream
  bool known = false;          // headerSize and compression were read
  uint32_t headerSize = 0;
  uint32_t compression = 0;
  bool hasMasks = false;       // the three masks behind the 40 header bytes were read
  uint32_t masks[3] = {0, 0, 0};
};

// Reads the bitmap header at `at` of `bytes` (the file from `base` on) and
// the masks 40 bytes into it, where the load takes them from.
void ReadBitmapHeader(const std::vector<uint8_t>& bytes, size_t at, Header* h) {
  if (at + 20 > bytes.size()) return;
  h->headerSize = Get32(bytes, at);
  if (h->headerSize < 16) {
    h->known = h->headerSize == 12;  // the core header has no compression
    return;
  }
  h->compression = h->headerSize >= 20 ? Get32(bytes, at + 16) : 0;
  h->known = true;
  if (at + 52 <= bytes.size()) {
    h->hasMasks = true;
    for (int i = 0; i < 3; ++i) h->masks[i] = Get32(bytes, at + 40 + 4 * static_cast<size_t>(i));
  }
}

Header Peek(const std::string& path, int32_t page) {
  Header h;
  const std::vector<uint8_t> head = ReadAt(path, 0, 96);
  if (head.size() < 2) return h;
  const uint16_t first = Get16(head, 0);
  if (first == 0x4D42) {  // "BM"
    h.kind = Kind::kBitmap;
    ReadBitmapHeader(head, 14, &h);
  } else if (first == 0x4142 && Get16(head, 14) == 0x4D42) {  // "BA" then "BM"
    h.kind = Kind::kBitmap;
    ReadBitmapHeader(head, 28, &h);
  } else if (first == 0 && head.size() >= 6 && (Get16(head, 2) == 1 || Get16(head, 2) == 2)) {
    h.kind = Get16(head, 2) == 1 ? Kind::kIcon : Kind::kCursor;
    h.imageCount = Get16(head, 4);
    if (h.imageCount == 0) return h;
    int32_t p = page < 1 ? 1 : page;
    if (p > h.imageCount) p = h.imageCount;
    const std::vector<uint8_t> entry = ReadAt(path, 6 + 16 * static_cast<uint64_t>(p - 1), 16);
    if (entry.size() < 16) return h;
    const std::vector<uint8_t> image = ReadAt(path, Get32(entry, 12), 52);
    static const uint8_t kPng[4] = {0x89, 'P', 'N', 'G'};
    h.png = image.size() >= 4 && image[0] == kPng[0] && image[1] == kPng[1] && image[2] == kPng[2] &&
            image[3] == kPng[3];
    if (!h.png) ReadBitmapHeader(image, 0, &h);
  } else {
    // The clipboard's and resources' form: the bitmap header with no file
    // header in front.
    const uint32_t size = Get32(head, 0);
    if (size == 12 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 ||
        size == 124) {
      h.kind = Kind::kPackedDib;
    }
  }
  return h;
}

std::string Noun(Kind kind) {
  switch (kind) {
    case Kind::kIcon: return "an icon image";
    case Kind::kCursor: return "a cursor image";
    default: return "a bitmap";
  }
}

bool IsFileDepth(int32_t bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// bits × width + 31 within 32 bits, as the codec requires of every row.
bool RowsFit(int32_t bitsPerPixel, int32_t width) {
  return width >= 0 && bitsPerPixel >= 0 &&
         static_cast<uint64_t>(bitsPerPixel) * static_cast<uint64_t>(width) + 31 <= 0xFFFFFFFFu;
}

// The windows headers (40 bytes and the longer ones that keep its layout)
// give 4 and 5 to JPEG and PNG streams; OS/2's own 2.x headers give 4 to
// RLE24.
std::string CompressionName(uint32_t c, uint32_t headerSize) {
  const bool windows = headerSize == 40 || headerSize == 52 || headerSize == 56 ||
                       headerSize == 108 || headerSize == 124;
  std::string name = "compression " + std::to_string(c);
  switch (c) {
    case 4: return name + (windows ? " (JPEG)" : " (RLE24)");
    case 5: return name + (windows ? " (PNG)" : "");
    case 6: return name + " (alpha bit-fields)";
    default: return name;
  }
}

}  // namespace

std::string DescribeRefusal(const std::string& path, int32_t page, bool queryOk,
                            const QueryFields& fields) {
  const Header h = Peek(path, page);
  const std::string noun = Noun(h.kind);
  const _FILEINFO empty{};
  const _FILEINFO& info = fields.info != nullptr ? *fields.info : empty;
  const int32_t bpp = info.BitsPerPixel;
  const int32_t width = info.Width;
  if (!queryOk) {
    if (h.kind == Kind::kPackedDib) {
      return "a bitmap without its 14-byte file header (a packed DIB, as the clipboard holds it), "
             "which dibkit reads only as raw data (dibkit raw)";
    }
    if ((h.kind == Kind::kIcon || h.kind == Kind::kCursor) && h.imageCount == 0) {
      return h.kind == Kind::kIcon ? "an icon file without images" : "a cursor file without images";
    }
    if (h.kind == Kind::kCursor && h.png) {
      return "a cursor whose image is PNG-compressed, which dibkit does not read";
    }
    if (fields.bitsPerPixel && !IsFileDepth(bpp)) {
      // JPEG and PNG streams in a bitmap say 0 bits per pixel.
      const std::string with =
          h.known && h.compression > 3 ? " with " + CompressionName(h.compression, h.headerSize) : "";
      return noun + " of " + Depth(bpp) + with + ", which dibkit does not read";
    }
    if (fields.width && width < 0) {
      return noun + " of negative width (" + std::to_string(width) + ")";
    }
    if (fields.width && fields.bitsPerPixel && !RowsFit(bpp, width)) {
      return noun + " " + std::to_string(width) + " pixels wide at " + Depth(bpp) +
             ", whose rows are too long to read";
    }
    if (fields.height && info.Height == INT32_MIN) {
      return noun + " of height " + std::to_string(info.Height) + ", which dibkit does not read";
    }
    if (h.kind == Kind::kBitmap && h.headerSize < 12 && h.headerSize != 0) {
      return "a bitmap whose header size (" + std::to_string(h.headerSize) + ") is too small";
    }
    return "";
  }
  if (!h.known) return "";
  if (bpp != 4 && bpp != 8 && h.compression > 3) {
    return noun + " of " + Depth(bpp) + " with " + CompressionName(h.compression, h.headerSize) +
           ", which dibkit does not read";
  }
  if (bpp > 8 && bpp != 16 && h.compression == 3) {
    if (bpp == 32 && h.hasMasks) {
      return noun + " of 32 bits per pixel whose bit-field masks (red " + Hex32(h.masks[0]) +
             ", green " + Hex32(h.masks[1]) + ", blue " + Hex32(h.masks[2]) +
             ") are not the 8-8-8 layout dibkit reads";
    }
    return noun + " of " + Depth(bpp) + " with bit-field masks, which dibkit does not read";
  }
  return "";
}

std::string DescribeRawRefusal(int32_t width, int32_t height, int32_t bitsPerPixel, bool band) {
  if (width < 0 || height < 0) {
    return "a picture of negative size (" + std::to_string(width) + " x " + std::to_string(height) + ")";
  }
  if (!RowsFit(bitsPerPixel, width) || width > 0x3FFFFFFF) {
    return "rows of " + std::to_string(width) + " pixels at " + Depth(bitsPerPixel) +
           " are too long to read";
  }
  if (band) return "the band reaches outside the picture";
  return "pixel data that dibkit cannot read with this geometry";
}

std::string DescribeSetupRefusal(bool band) {
  return band ? "the band reaches outside the picture" : "a picture of negative size";
}

std::string PngWords(const std::string& path, bool pngRead) {
  // Walk the chunks: 4-byte length, type, data, CRC, up to IEND.
  constexpr size_t kMostRead = size_t{64} << 20;
  uint64_t size = 0;
  if (!FileSize(path, &size)) return "";
  const std::vector<uint8_t> all = ReadAt(path, 0, static_cast<size_t>(std::min<uint64_t>(size, kMostRead)));
  size_t at = 8;
  bool ended = false;
  while (at + 8 <= all.size()) {
    const uint32_t length = static_cast<uint32_t>(all[at]) << 24 | static_cast<uint32_t>(all[at + 1]) << 16 |
                            static_cast<uint32_t>(all[at + 2]) << 8 | all[at + 3];
    const bool iend = all[at + 4] == 'I' && all[at + 5] == 'E' && all[at + 6] == 'N' && all[at + 7] == 'D';
    if (length > all.size() - at - 8 || all.size() - at - 8 - length < 4) break;
    at += 12 + size_t{length};
    if (iend) {
      ended = true;
      break;
    }
  }
  // A stream longer than what was read is not judged cut short.
  if (!ended && size <= kMostRead) {
    return "a PNG file cut short: it ends after " + std::to_string(all.size()) +
           " bytes, inside its chunks";
  }
  if (pngRead) return "a PNG stream that the PNG reader refused";
  return "a PNG file, not of the bitmap family; dibkit convert reads it";
}

std::string HeaderWords(const std::string& path, int32_t page) {
  const Header h = Peek(path, page);
  if (h.kind != Kind::kBitmap) return "";
  if (h.headerSize == 108) return "a Windows bitmap with a 108-byte (version 4) information header";
  if (h.headerSize == 124) return "a Windows bitmap with a 124-byte (version 5) information header";
  return "";
}

std::string QueryWords(int32_t status, const std::string& path, int32_t page,
                       const _FILEINFO& info, const InfoWritten& w) {
  if (status != ERR_FORMAT) return "";
  return DescribeRefusal(path, page, false,
                         QueryFields{&info, w.format, w.width, w.height, w.bitsPerPixel});
}

std::string PixelLimitWords(int64_t width, int64_t height) {
  return std::to_string(width < 0 ? -width : width) + " x " + std::to_string(height < 0 ? -height : height) +
         " pixels is more than the pixel limit (--max-pixels N raises it)";
}

std::string LoadWords(int32_t status, const std::string& path, int32_t page, bool band,
                      const LoadReport& report) {
  if (status == ERR_MEMORY && report.stage == "setup") {
    return PixelLimitWords(static_cast<int64_t>(report.info.Width), static_cast<int64_t>(report.info.Height));
  }
  if (status != ERR_FORMAT) return "";
  if (report.stage == "info") return QueryWords(status, path, page, report.info, report.written);
  if (report.stage == "setup") return DescribeSetupRefusal(band);
  if (report.stage == "load") {
    return DescribeRefusal(path, page, true, QueryFields{&report.info, true, true, true, true});
  }
  return "";
}

}  // namespace dibkit::tool
