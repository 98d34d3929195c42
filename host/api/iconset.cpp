// Icon sets from pictures: choosing the picture for each size, resizing,
// centring, the hot spot of each image, and writing the pages through the
// filter. Also the icon directory as bytes, for the hot spots.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dibkit/icons.h"

namespace dibkit {

namespace {

// Three little-endian 16-bit fields: a reserved zero, the type (1 icon, 2 cursor) and the number
// of entries.
constexpr size_t kDirectoryHeader = 6;
constexpr size_t kEntrySize = 16;

// Both readers build the value byte by byte, so neither the alignment of the data nor the byte
// order of the host matters.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The signs are tested first, because the casts below would turn a negative side into a huge
// number. A picture with a zero side and no pixels passes; callers that can't use one test for it
// themselves.
bool Matches(const Rgba& in) {
  return in.width >= 0 && in.height >= 0 &&
         in.pixels.size() == static_cast<uint64_t>(in.width) * static_cast<uint64_t>(in.height) * 4;
}

// Numbers separated by commas, each from lo to hi and each once.
bool ParseList(const std::string& text, int32_t lo, int32_t hi, std::vector<int32_t>* out) {
  // Collected locally, so that `*out` keeps its old content when a later piece is refused.
  std::vector<int32_t> values;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    const std::string piece = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Refuses an empty text, doubled commas and a trailing comma, whose last piece is empty. At
    // most four digits keep v at 9999 or below, so the sum can't overflow.
    if (piece.empty() || piece.size() > 4) return false;
    int32_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi || std::find(values.begin(), values.end(), v) != values.end()) return false;
    values.push_back(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  *out = values;
  return true;
}

int32_t Side(const Rgba& p) { return std::max(p.width, p.height); }

// The pixel of a side-`to` image that holds the point at pixel (v) of a
// side-`from` image: the pixel centres scaled, so every pixel stays inside.
int32_t ScaleCoordinate(int32_t v, int32_t from, int32_t to) {
  // With equal sides the point must stay exactly where it was given; a `from` of 0 would divide by
  // zero below.
  if (from <= 0 || from == to) return v;
  // The centre of pixel v lies at (2v + 1) / 2. Pixel 31 of 32 scaled to 16 gives 63 * 16 / 64 =
  // 15, the last pixel; pixel 10 of 32 scaled to 48 gives 21 * 48 / 64 = 15.
  const int64_t scaled = ((2 * static_cast<int64_t>(v) + 1) * to) / (2 * static_cast<int64_t>(from));
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  return static_cast<int32_t>(std::clamp<int64_t>(scaled, 0, std::max(to - 1, 0)));
}

// The format and depth of one image: bitmap images below 256 (32-bit by
// default), PNG-compressed at 256 or when asked; a cursor's are bitmaps.
void Kind(const IconSetOptions& o, int32_t side, int32_t depth, IconImage* image) {
  // The cursor test comes first, so a cursor stays a bitmap whatever its side.
  image->bitsPerPixel = depth;
  if (o.cursor) {
    image->format = FMT_CUR;
  } else if (o.png || side >= kLargestIconSide) {
    image->format = FMT_ICO_PNG;
  } else {
    image->format = FMT_ICO;
  }
}

// Touches the status only: details such as the source or size that a caller stored in the report
// before stay in place.
void SetReport(IconSetReport* report, int32_t status) {
  if (report != nullptr) report->status = status;
}

}  // namespace

// The word must be the whole text; mixed with numbers, as in "favicon,16", it fails in ParseList
// as a piece that is too long.
bool ParseIconSizes(const std::string& text, std::vector<int32_t>* sizes) {
  if (text == "favicon") {
    sizes->assign(kFaviconSizes.begin(), kFaviconSizes.end());
    return true;
  }
  return ParseList(text, 1, kLargestIconSide, sizes);
}

bool ParseIconDepths(const std::string& text, std::vector<int32_t>* depths) {
  std::vector<int32_t> values;
  // The range is only a first sieve; the loop then admits just the five depths. `*depths` is
  // assigned once all have passed.
  if (!ParseList(text, 1, 32, &values)) return false;
  for (int32_t d : values) {
    if (d != 1 && d != 4 && d != 8 && d != 24 && d != 32) return false;
  }
  *depths = values;
  return true;
}

// Turns RGBA rows into a 32-bit bitmap and derives a one-bit region mask from the alpha on the
// way. `*out` is emptied first and filled last, so a failure leaves it empty.
int32_t BitmapFromRgba(const Rgba& in, Bitmap* out, uint64_t maxPixels) {
  *out = Bitmap();
  if (!Matches(in)) return ERR_FORMAT;
  Bitmap bitmap;
  int32_t st = CreateBitmap(in.width, in.height, 32, &bitmap, ORDER_BGR, VIEW_TOP_DOWN, maxPixels);
  if (st != SUCCESS) return st;
  // One bit for each pixel, rows padded to 32 bits: a width of 32 takes 4 bytes, a width of 33
  // takes 8.
  const size_t stride = (static_cast<size_t>(in.width) + 31) / 32 * 4;
  std::vector<uint8_t> mask;
  try {
    mask.assign(stride * static_cast<size_t>(in.height), 0);
  } catch (const std::bad_alloc&) {
    return ERR_MEMORY;
  }
  for (int32_t y = 0; y < in.height; ++y) {
    uint8_t* row = bitmap.MutableRow(y);
    const uint8_t* from = in.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(in.width) * 4;
    uint8_t* bits = mask.data() + stride * static_cast<size_t>(y);
    for (int32_t x = 0; x < in.width; ++x, from += 4, row += 4) {
      row[0] = from[2];
      row[1] = from[1];
      row[2] = from[0];
      row[3] = from[3];
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Any alpha above 0
      // counts as inside, so faint edge pixels belong to the region too.
      if (from[3] != 0) bits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  // The fourth bytes are alpha, also where all of them are 0.
  bitmap.SetHasAlpha(true);
  if (in.width > 0 && in.height > 0) {
    st = bitmap.SetRegionFromMask(mask);
    if (st != SUCCESS) return st;
  }
  *out = std::move(bitmap);
  return SUCCESS;
}

// Checks the input, then either fits pictures to the sizes or takes them as they are, and places
// the hot spots last, when the final dimensions are known. Nothing is written to disk here.
int32_t PlanIconSet(const std::vector<Rgba>& pictures, const IconSetOptions& options,
                    std::vector<IconImage>* images, IconSetReport* report) {
  images->clear();
  if (report != nullptr) *report = IconSetReport();
  // Every refusal goes through here, so the caller gets an empty list instead of half a plan.
  // Details are put in the report before the call.
  const auto fail = [&](int32_t status) {
    images->clear();
    SetReport(report, status);
    return status;
  };
  if (pictures.empty()) return fail(ERR_FORMAT);
  for (size_t i = 0; i < pictures.size(); ++i) {
    // Empty pictures are refused here because the longer side is a divisor further down.
    if (!Matches(pictures[i]) || pictures[i].width == 0 || pictures[i].height == 0) {
      if (report != nullptr) report->source = static_cast<int32_t>(i);
      return fail(ERR_FORMAT);
    }
    if (Side(pictures[i]) > kLargestIconSource) {
      if (report != nullptr) report->source = static_cast<int32_t>(i);
      return fail(ERR_SIZE);
    }
  }
  if (options.cursor && options.png) return fail(ERR_BPP);
  if (!options.cursor && options.hasHotspot) return fail(ERR_FORMAT);
  std::vector<int32_t> depths = options.depths;
  if (depths.empty()) depths.push_back(32);
  for (int32_t d : depths) {
    if (d != 1 && d != 4 && d != 8 && d != 24 && d != 32) return fail(ERR_BPP);
  }
  const int32_t largestSide = options.cursor ? kLargestCursorSide : kLargestIconSide;

  std::vector<int32_t> sizes = options.sizes;
  // Without requested sizes, only a single picture too large for an icon is resized; several
  // pictures are each taken at their own size.
  const bool resizing = !sizes.empty() || (pictures.size() == 1 && Side(pictures[0]) > kLargestIconSide);
  if (sizes.empty() && resizing) {
    for (int32_t s : kDefaultIconSizes) {
      if (s <= largestSide) sizes.push_back(s);
    }
  }
  try {
    if (resizing) {
      // All sizes are checked before the first resize, so a bad last one costs no work.
      for (int32_t s : sizes) {
        if (s < 1 || s > largestSide) {
          if (report != nullptr) report->size = s;
          return fail(ERR_SIZE);
        }
      }
      // The smallest picture at least as large as each size; the largest
      // when none is and upscaling is allowed.
      for (int32_t s : sizes) {
        int32_t chosen = -1;
        for (size_t i = 0; i < pictures.size(); ++i) {
          // For size 48 and pictures of 32, 64 and 256 this picks 64, which loses the least
          // detail. The strict comparison keeps the first of equally large pictures.
          if (Side(pictures[i]) >= s && (chosen < 0 || Side(pictures[i]) < Side(pictures[chosen]))) {
            chosen = static_cast<int32_t>(i);
          }
        }
        if (chosen < 0) {
          if (!options.upscale) {
            if (report != nullptr) report->size = s;
            return fail(ERR_SIZE);
          }
          for (size_t i = 0; i < pictures.size(); ++i) {
            if (chosen < 0 || Side(pictures[i]) > Side(pictures[chosen])) chosen = static_cast<int32_t>(i);
          }
        }
        // Scaled to fit the square, then centred on it: the margins stay
        // fully clear, with no filter reaching into them.
        const Rgba& picture = pictures[static_cast<size_t>(chosen)];
        const int32_t side = Side(picture);
        // Rounds to the nearest pixel, and the longer side comes out as exactly s. For 300x100 at
        // 16: (4800 + 150) / 300 = 16 and (1600 + 150) / 300 = 5. The lower bound of 1 keeps very
        // thin pictures from vanishing: 1000x10 at 16 would give a height of 0.
        const auto fit = [&](int32_t v) {
          return static_cast<int32_t>(std::max<int64_t>(1, (static_cast<int64_t>(v) * s + side / 2) / side));
        };
        Rgba fitted;
        int32_t st = ResizeRgba(picture, fit(picture.width), fit(picture.height), &fitted);
        Rgba scaled;
        if (st == SUCCESS) st = CentreRgba(fitted, s, &scaled);
        if (st != SUCCESS) return fail(st);
        // Depths vary fastest: sizes 16,32 with depths 8,32 give 16/8, 16/32, 32/8, 32/32.
        // WriteIconSet keeps this order in the file.
        for (int32_t d : depths) {
          IconImage image;
          image.picture = scaled;
          image.source = chosen;
          // Tells of resampling only: a 48x32 picture centred on a 48 square keeps its pixels and
          // isn't marked.
          image.scaled = fitted.width != picture.width || fitted.height != picture.height;
          Kind(options, s, d, &image);
          images->push_back(std::move(image));
        }
      }
    } else {
      for (size_t i = 0; i < pictures.size(); ++i) {
        // The pictures keep their shape here and needn't be square, so both sides are tested.
        if (pictures[i].width > largestSide || pictures[i].height > largestSide) {
          if (report != nullptr) report->source = static_cast<int32_t>(i);
          return fail(ERR_SIZE);
        }
        for (int32_t d : depths) {
          IconImage image;
          image.picture = pictures[i];
          image.source = static_cast<int32_t>(i);
          Kind(options, Side(pictures[i]), d, &image);
          images->push_back(std::move(image));
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(ERR_MEMORY);
  }

  if (options.cursor && options.hasHotspot) {
    // Given for the largest image, scaled for every other.
    const IconImage* largest = &images->front();
    for (const IconImage& image : *images) {
      // The strict comparison lets the first of equally large images, such as the depths of one
      // size, set the scale.
      if (image.picture.width * image.picture.height > largest->picture.width * largest->picture.height) {
        largest = &image;
      }
    }
    const int32_t w = largest->picture.width;
    const int32_t h = largest->picture.height;
    if (options.hotspot[0] < 0 || options.hotspot[1] < 0 || options.hotspot[0] >= w ||
        options.hotspot[1] >= h) {
      if (report != nullptr) report->hotspotOutside = true;
      return fail(ERR_FORMAT);
    }
    for (IconImage& image : *images) {
      // Each axis has its own ratio. For images as large as the reference the point comes back
      // unchanged.
      image.hotspot[0] = ScaleCoordinate(options.hotspot[0], w, image.picture.width);
      image.hotspot[1] = ScaleCoordinate(options.hotspot[1], h, image.picture.height);
    }
  }
  SetReport(report, SUCCESS);
  return SUCCESS;
}

// Saves the images one by one into the same file, the first starting it and the others added
// behind, and then patches the cursor hot spots into the finished directory. A failure returns at
// once without removing the file; that is left to the caller.
int32_t WriteIconSet(const std::vector<IconImage>& images, const std::string& path,
                     IconSetReport* report, uint64_t maxPixels) {
  if (report != nullptr) *report = IconSetReport();
  if (images.empty()) {
    SetReport(report, ERR_FORMAT);
    return ERR_FORMAT;
  }
  for (size_t i = 0; i < images.size(); ++i) {
    const IconImage& image = images[i];
    Bitmap bitmap;
    // A failure here skips the save and is reported by the same block below, with `saved` as it
    // was constructed.
    int32_t st = BitmapFromRgba(image.picture, &bitmap, maxPixels);
    SaveOptions options;
    options.format = image.format;
    options.bitsPerPixel = image.bitsPerPixel;
    // `path` is the caller's file to build (a temporary one beside the
    // target): written in place, not a file of its own on the safe road.
    options.inPlace = true;
    // 32-bit bitmap images through the host's flag for them.
    options.icon32 = image.format != FMT_ICO_PNG && image.bitsPerPixel == 32;
    if (i > 0) {
      // Behind the images already there.
      options.optionFlags = OPT_INSERT_PAGE;
      options.page = -1;
    }
    SaveReport saved;
    if (st == SUCCESS) st = Save(bitmap, path, options, &saved);
    if (st != SUCCESS) {
      if (report != nullptr) {
        report->status = st;
        // Counted from 1, while `source` is an index from 0 into the pictures.
        report->image = static_cast<int32_t>(i) + 1;
        report->source = image.source;
        report->save = saved;
      }
      return st;
    }
  }
  // The first image speaks for all, since a plan gives every image of a cursor the same format.
  // The hot spots wait until all images are in, because index i must already have its directory
  // entry.
  if (images.front().format == FMT_CUR) {
    for (size_t i = 0; i < images.size(); ++i) {
      const int32_t st = WriteHotspot(path, static_cast<int32_t>(i), images[i].hotspot[0],
                                      images[i].hotspot[1]);
      if (st != SUCCESS) {
        SetReport(report, st);
        return st;
      }
    }
  }
  SetReport(report, SUCCESS);
  return SUCCESS;
}

int32_t BuildIconSet(const std::vector<Rgba>& pictures, const IconSetOptions& options,
                     const std::string& path, IconSetReport* report) {
  std::vector<IconImage> images;
  const int32_t st = PlanIconSet(pictures, options, &images, report);
  if (st != SUCCESS) return st;
  return WriteIconSet(images, path, report);
}

// WriteIconSet needs a path, so the set is built in a temporary file and read back. `*out` holds
// bytes only on success.
int32_t BuildIconSetBytes(const std::vector<Rgba>& pictures, const IconSetOptions& options,
                          std::vector<uint8_t>* out, IconSetReport* report) {
  out->clear();
  std::vector<IconImage> images;
  int32_t st = PlanIconSet(pictures, options, &images, report);
  if (st != SUCCESS) return st;
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dibkit-icon-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // Creates the file as well as the name, so no other process can be given the same one. The
  // descriptor isn't needed, as the writer opens by path.
  const int fd = ::mkstemp(buffer.data());
  if (fd < 0) {
    SetReport(report, ERR_CREATE);
    return ERR_CREATE;
  }
  ::close(fd);
  const std::string path(buffer.data());
  st = WriteIconSet(images, path, report);
  if (st == SUCCESS) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    st = f == nullptr ? ERR_READ : SUCCESS;
    uint8_t chunk[65536];
    size_t got = 0;
    while (f != nullptr && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      out->insert(out->end(), chunk, chunk + got);
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (f != nullptr && std::ferror(f) != 0) st = ERR_READ;
    if (f != nullptr) std::fclose(f);
    if (st != SUCCESS) {
      out->clear();
      SetReport(report, st);
    }
  }
  // Reached after a failed write or read too, so the temporary file doesn't stay behind.
  std::remove(path.c_str());
  return st;
}

// Reads the directory alone. The offsets and byte counts of the entries are copied without
// comparing them with `size`, so whoever follows them has to check their range.
int32_t ParseIconDirectory(const uint8_t* data, size_t size, IconDirectory* out) {
  *out = IconDirectory();
  if (data == nullptr || size < kDirectoryHeader) return ERR_FORMAT;
  const uint16_t reserved = Le16(data);
  const uint16_t type = Le16(data + 2);
  const uint16_t count = Le16(data + 4);
  if (reserved != 0 || (type != 1 && type != 2)) return ERR_FORMAT;
  // Two entries need 6 + 32 = 38 bytes. The count has 16 bits, so the product stays near one
  // megabyte at most and can't overflow.
  if (size < kDirectoryHeader + kEntrySize * count) return ERR_FORMAT;
  IconDirectory dir;
  dir.type = type;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = data + kDirectoryHeader + kEntrySize * i;
    IconEntry entry;
    // One byte can't hold 256, so the format stores it as 0.
    entry.width = e[0] == 0 ? 256 : e[0];
    entry.height = e[1] == 0 ? 256 : e[1];
    entry.colors = e[2];
    // In a cursor these two fields hold the hot spot instead, x here and y in bitCount;
    // WriteHotspot writes the same four bytes.
    entry.planes = Le16(e + 4);
    entry.bitCount = Le16(e + 6);
    entry.bytes = Le32(e + 8);
    entry.offset = Le32(e + 12);
    dir.entries.push_back(entry);
  }
  *out = std::move(dir);
  return SUCCESS;
}

int32_t ReadIconDirectory(const std::string& path, IconDirectory* out) {
  *out = IconDirectory();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ERR_OPEN;
  struct stat st;
  // Opening a directory for reading can succeed on POSIX systems, so it is ruled out here and
  // reported as a failed open.
  if (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return ERR_OPEN;
  }
  uint8_t head[kDirectoryHeader];
  if (std::fread(head, 1, sizeof head, f) != sizeof head) {
    // Taken before fclose, after which the stream can't be asked any more.
    const bool error = std::ferror(f) != 0;
    std::fclose(f);
    return error ? ERR_READ : ERR_FORMAT;
  }
  std::vector<uint8_t> bytes(head, head + sizeof head);
  const size_t count = Le16(head + 4);
  bytes.resize(kDirectoryHeader + kEntrySize * count);
  const size_t want = kEntrySize * count;
  const size_t got = std::fread(bytes.data() + kDirectoryHeader, 1, want, f);
  const bool error = std::ferror(f) != 0;
  std::fclose(f);
  if (error) return ERR_READ;
  // Cut to what was really read, so that the size check in ParseIconDirectory refuses a file that
  // ends inside its directory.
  bytes.resize(kDirectoryHeader + got);
  return ParseIconDirectory(bytes.data(), bytes.size(), out);
}

int32_t WriteHotspot(const std::string& path, int32_t index, int32_t x, int32_t y) {
  if (x < 0 || x > 0xFFFF || y < 0 || y > 0xFFFF) return ERR_FORMAT;
  IconDirectory dir;
  int32_t status = ReadIconDirectory(path, &dir);
  if (status != SUCCESS) return status;
  // Only in a cursor do these bytes hold a hot spot; in an icon the write would overwrite planes
  // and depth.
  if (dir.type != 2 || index < 0 || static_cast<size_t>(index) >= dir.entries.size()) return ERR_FORMAT;
  // This mode changes bytes in place; "wb" would empty the file first.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return ERR_OPEN;
  const uint8_t fields[4] = {static_cast<uint8_t>(x & 0xFF), static_cast<uint8_t>(x >> 8),
                             static_cast<uint8_t>(y & 0xFF), static_cast<uint8_t>(y >> 8)};
  // Bytes 4 to 7 of the entry: index 1 gives 6 + 16 + 4 = 26.
  const long at = static_cast<long>(kDirectoryHeader + kEntrySize * static_cast<size_t>(index) + 4);
  if (std::fseek(f, at, SEEK_SET) != 0 || std::fwrite(fields, 1, sizeof fields, f) != sizeof fields) {
    status = ERR_WRITE;
  }
  // Buffered bytes may reach the file only on closing, so a failure here counts as a failed write.
  if (std::fclose(f) != 0 && status == SUCCESS) status = ERR_WRITE;
  return status;
}

}  // namespace dibkit
