/*
 * Turns the names of a command line into inputs that can be opened by path and read more than
 * once. ExpandFolders replaces folders by their files; Input::Open then resolves one name, copies
 * a stream into an anonymous memory file and looks at the first bytes for a PNG signature or a
 * packed DIB header. A parsed header stays in the Input, where LoadInput makes a raw load of it
 * and PackedDibInfo an answer to the query. Open must come first, and the Input must live as long
 * as its path is used.
 */
#include "Input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Report.h"

namespace dibkit::tool {

namespace {

// The largest palette a header may claim before its pixels: more entries
// than any depth uses are skipped, not read, but a claim past this is no
// packed DIB.
constexpr uint32_t kMostPaletteEntries = 65536;

int32_t Dpi(int32_t ppm) {
  if (ppm <= 0) return 0;
  return static_cast<int32_t>((static_cast<int64_t>(ppm) * 254 + 5000) / 10000);
}

}  // namespace

// Reads are bounded by count, the bytes at hand, while the pixel offset is checked against size,
// the whole file. *out is written only on success.
bool ReadPackedDib(const uint8_t* b, size_t count, uint64_t size, PackedDib* out) {
  if (count < 40) return false;
  const uint32_t headerSize = Le32(b);
  if (headerSize != 40 && headerSize != 108 && headerSize != 124) return false;
  if (count < headerSize || size < headerSize) return false;
  const int32_t width = static_cast<int32_t>(Le32(b + 4));
  const int32_t height = static_cast<int32_t>(Le32(b + 8));
  const uint16_t planes = Le16(b + 12);
  const uint16_t bpp = Le16(b + 14);
  const uint32_t compression = Le32(b + 16);
  const uint32_t colorsUsed = Le32(b + 32);
  // INT32_MIN is refused because the height is negated further down, and its positive counterpart
  // does not fit in 32 bits.
  if (planes != 1 || width <= 0 || height == 0 || height == INT32_MIN) return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  if (colorsUsed > kMostPaletteEntries) return false;

  PackedDib dib;
  dib.headerSize = headerSize;
  dib.compression = compression;
  dib.topDown = height < 0;
  dib.xDpi = Dpi(static_cast<int32_t>(Le32(b + 24)));
  dib.yDpi = Dpi(static_cast<int32_t>(Le32(b + 28)));
  RawOptions& raw = dib.raw;
  raw.width = width;
  raw.height = height < 0 ? -height : height;
  raw.bitsPerPixel = bpp;
  switch (compression) {
    case 0: raw.format = FMT_RAW; break;
    case 1: if (bpp != 8) return false; raw.format = FMT_RAW_RLE8; break;
    case 2: if (bpp != 4) return false; raw.format = FMT_RAW_RLE4; break;
    case 3: if (bpp != 16 && bpp != 32) return false; raw.format = FMT_RAW_BITFIELDS; break;
    default: return false;  // JPEG, PNG or alpha bit-fields: no raw road reads them
  }
  // Run-length data is stored bottom-up only.
  if (dib.topDown && compression != 0 && compression != 3) return false;

  uint64_t offset = headerSize;
  if (compression == 3) {
    // The 40-byte header is followed by the three masks; the longer headers
    // hold them at the same place inside.
    if (headerSize == 40) offset += 12;
    // The masks occupy bytes 40 to 51, beyond what a 40-byte header has been checked for so far.
    if (count < 52) return false;
    raw.hasMasks = true;
    for (int i = 0; i < 3; ++i) raw.masks[i] = Le32(b + 40 + 4 * i);
    // At 32 bits the raw road reads blue, green, red bytes: other masks
    // would give other colours under this picture's name.
    if (bpp == 32 && (raw.masks[0] != 0x00FF0000 || raw.masks[1] != 0x0000FF00 ||
                      raw.masks[2] != 0x000000FF)) {
      return false;
    }
  }
  // Up to 8 bits a count of zero means a full palette, so 4 bits give 16 entries. Above that, zero
  // means none.
  const uint32_t entries = bpp <= 8 ? (colorsUsed != 0 ? colorsUsed : 1u << bpp) : colorsUsed;
  if (bpp <= 8) {
    raw.hasPalette = true;
    // Only as many entries are kept as the depth can address, but the offset below skips all
    // claimed: 20 entries at 4 bits store 16 and skip 80 bytes.
    const uint32_t used = std::min<uint32_t>(entries, 1u << bpp);
    for (uint32_t i = 0; i < used; ++i) {
      const uint64_t at = offset + 4 * uint64_t{i};
      if (at + 4 > count) return false;
      tagRGBQUAD& e = raw.palette[i];
      e.rgbBlue = b[at];
      e.rgbGreen = b[at + 1];
      e.rgbRed = b[at + 2];
      e.rgbReserved = 0;
    }
  }
  offset += 4 * uint64_t{entries};
  if (offset > size) return false;
  raw.useOffset = true;
  raw.offset = offset;
  *out = dib;
  return true;
}

std::vector<std::string> ExpandFolders(const std::vector<std::string>& names,
                                       std::vector<std::string>* unreadable) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& name : names) {
    std::error_code ec;
    // A name that does not exist is no directory either, so it passes through and fails later,
    // when it is opened.
    if (name == "-" || !fs::is_directory(name, ec)) {
      files.push_back(name);
      continue;
    }
    std::vector<std::string> inFolder;
    // Stepping with increment(ec) ends the loop on an error instead of throwing. The separate
    // typeError lets one odd entry be skipped without failing the whole folder.
    for (fs::directory_iterator it(name, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (it->is_regular_file(typeError)) inFolder.push_back(it->path().string());
    }
    // A listing that broke off is dropped entirely; no partial set of files is passed on.
    if (ec) {
      unreadable->push_back(name);
      continue;
    }
    // Directory iteration has no defined order, so sorting makes the reports repeatable.
    std::sort(inFolder.begin(), inFolder.end());
    files.insert(files.end(), inFolder.begin(), inFolder.end());
  }
  return files;
}

Input::~Input() {
  if (fd_ >= 0) ::close(fd_);
}

int32_t Input::Open(const Common& common, const std::string& name) {
  name_ = name;
  path_ = name;
  struct stat st {};
  const bool stdinStream = name == "-";
  bool stream = stdinStream;
  // If stat fails, the name is treated as a plain file and its open reports the error. Folders are
  // left to that open too.
  if (!stdinStream && ::stat(name.c_str(), &st) == 0) {
    stream = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  }
  if (stream) {
    // A stream: its bytes into memory, at most the limit.
    const int in = stdinStream ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return SUCCESS;  // the host's own open reports it
    fd_ = ::memfd_create("dibkit-input", MFD_CLOEXEC);
    int32_t status = fd_ < 0 ? ERR_MEMORY : SUCCESS;
    if (fd_ < 0) words_ = "no memory for a copy of the stream";
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t total = 0;
    while (status == SUCCESS) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = ERR_READ;
        words_ = "reading the stream failed";
      }
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
      // Checked before writing, so the copy never grows past the limit; a stream of exactly the
      // limit is accepted.
      if (total > common.maxInputBytes) {
        status = ERR_MEMORY;
        words_ = "the stream holds more than " + std::to_string(common.maxInputBytes) +
                 " bytes, the limit for a stream read into memory (--max-input-bytes)";
      } else if (!WriteAll(fd_, buffer.data(), static_cast<size_t>(n))) {
        status = ERR_MEMORY;
        words_ = "no memory for a copy of the stream";
      }
    }
    // Closed before the status is looked at, so failures release it too. Standard input is not
    // ours to close.
    if (!stdinStream) ::close(in);
    if (status != SUCCESS) return status;
    // Opening this path starts again at offset 0, which the pipe itself could not offer. It is
    // valid only until the destructor closes fd_.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  std::vector<uint8_t> head;
  // The longest header, the masks behind a short one and a full palette.
  constexpr size_t kHeadBytes = 124 + 12 + 256 * 4;
  if (ReadHead(path_, kHeadBytes, &head) != SUCCESS) return SUCCESS;
  uint64_t size = 0;
  if (!FileSize(path_, &size)) return SUCCESS;
  if (head.size() >= 8 && std::memcmp(head.data(), kPngSignature, 8) == 0) {
    kind_ = Kind::kPng;
  } else if (ReadPackedDib(head.data(), head.size(), size, &dib_)) {
    kind_ = Kind::kPackedDib;
  }
  return SUCCESS;
}

int32_t LoadInput(const Input& in, const LoadOptions& options, Bitmap* bitmap,
                  LoadReport* report) {
  if (in.kind() != Input::Kind::kPackedDib) return Load(in.path(), options, bitmap, report);
  RawOptions raw = in.dib().raw;
  // Assigns only the LoadOptions part, so the geometry, palette and masks taken from the header
  // survive.
  static_cast<LoadOptions&>(raw) = options;
  // The orientation goes in before the load: a band's rows are counted by it.
  raw.topDown = in.dib().topDown;
  const int32_t st = LoadRaw(in.path(), raw, bitmap, report);
  // Does not look at st: a bitmap that was set up before the load failed gets its resolution as
  // well.
  if (_BITMAPHANDLE* h = bitmap->handle(); h != nullptr && h->uStructSize != 0) {
    // The raw road's bitmap has no resolution: the header says better.
    h->XResolution = in.dib().xDpi;
    h->YResolution = in.dib().yDpi;
  }
  PackedDibInfo(in.dib(), &report->info);
  return st;
}

void PackedDibInfo(const PackedDib& dib, _FILEINFO* info) {
  // Fields not set below stay zero, among them the page count.
  std::memset(info, 0, sizeof *info);
  info->StructSize = sizeof *info;
  const RawOptions& raw = dib.raw;
  info->Format = raw.format;
  info->Width = raw.width;
  info->Height = raw.height;
  info->BitsPerPixel = raw.bitsPerPixel;
  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4 words, 16
  // bytes. For run-length data this is the unpacked size.
  const uint64_t stride =
      (static_cast<uint64_t>(raw.bitsPerPixel) * static_cast<uint64_t>(raw.width) + 31) / 32 * 4;
  info->SizeMem = stride * static_cast<uint64_t>(raw.height);
  if (raw.format == FMT_RAW_RLE4 || raw.format == FMT_RAW_RLE8) {
    const char16_t kRunLength[] = u"Run Length";
    std::memcpy(info->Compression, kRunLength, sizeof kRunLength);
  }
  info->ViewPerspective = dib.topDown ? VIEW_TOP_DOWN : VIEW_BOTTOM_UP;
  // Only 16-bit data with exactly these masks is called RGB565; other 16-bit data falls to
  // ORDER_BGR.
  const bool masks565 = raw.hasMasks && raw.masks[0] == 0xF800 && raw.masks[1] == 0x07E0 &&
                        raw.masks[2] == 0x001F;
  info->Order = raw.bitsPerPixel == 16 && masks565 ? ORDER_RGB565
                : raw.bitsPerPixel > 8            ? ORDER_BGR
                                                  : ORDER_RGB;
  info->XResolution = dib.xDpi;
  info->YResolution = dib.yDpi;
}

}  // namespace dibkit::tool
