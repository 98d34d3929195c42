/*
 * Turns a folder of image files into sorted, tab-separated text lines that can be compared between
 * runs. ManifestLines takes the paths from CorpusFiles and passes each to FileLines, which queries
 * page 1 to learn how many pages to walk. Each page is then queried and loaded separately, and
 * both outcomes go on its line with a hash of the loaded pixels, palette and mask. Failures are
 * recorded as status names instead of stopping the run.
 */
#include "ManifestLines.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "dibkit/dibkit.h"

namespace dibkit::manifest {
namespace {

// The 64-bit FNV prime, 2^40 + 0x1b3. It belongs with kFnvOffset in the header; changing either
// changes the hashes.
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

bool Skipped(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The case is folded so that "A.PNG" is skipped like "a.png". The parameter is unsigned char
  // because tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".png" || ext == ".tsv" || ext == ".md";
}

// The formats whose files are walked page by page; any other file gets a single line.
bool IsIconFormat(int32_t format) {
  return format == FMT_ICO || format == FMT_CUR || format == FMT_ICO_PNG;
}

// Pixel rows in storage order, the meaningful palette entries, then the
// region mask. The pixel memory is zeroed by the host, so row padding hashes
// the same on every run.
uint64_t BitmapHash(const Bitmap& bitmap) {
  // Width, height and depth are not hashed, as the line has columns for them.
  uint64_t hash = kFnvOffset;
  const int32_t stride = bitmap.BytesPerLine();
  if (stride > 0) {
    for (int32_t r = 0; r < bitmap.Height(); ++r) {
      const uint8_t* row = bitmap.Row(r);
      if (row != nullptr) hash = Fnv1a(hash, row, static_cast<size_t>(stride));
    }
  }
  const tagRGBQUAD* palette = bitmap.Palette();
  // Bounds the count to what a palette can hold, whatever the bitmap reports: -1 becomes 0 and 300
  // becomes 256.
  const int32_t colors = std::clamp(bitmap.ColorsUsed(), 0, 256);
  for (int32_t i = 0; palette != nullptr && i < colors; ++i) {
    // Copied out byte by byte so that the hash depends on this order and not on the struct's
    // layout.
    const uint8_t entry[4] = {palette[i].rgbBlue, palette[i].rgbGreen, palette[i].rgbRed,
                              palette[i].rgbReserved};
    hash = Fnv1a(hash, entry, sizeof entry);
  }
  // Without mask bytes Fnv1a returns the hash unchanged and never touches the pointer.
  const std::vector<uint8_t> mask = bitmap.RegionMask();
  return Fnv1a(hash, mask.data(), mask.size());
}

std::string Line(const std::string& corpusDir, const std::string& relative, int32_t page) {
  const std::string path = corpusDir + "/" + relative;
  // Zeroed, so the columns have defined values even when the query fails.
  _FILEINFO info{};
  int32_t optionsPage = 0;
  const int32_t queried = Info(path, page, &info, &optionsPage);

  LoadOptions options;
  options.page = page;
  Bitmap bitmap;
  LoadReport report;
  const int32_t loaded = Load(path, options, &bitmap, &report);

  // Sixteen hex digits and the terminator. The "-" stays when the load fails, and no hash can look
  // like it.
  char hash[17] = "-";
  if (loaded == SUCCESS) {
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(BitmapHash(bitmap)));
  }
  // The order of the fields below must match ColumnHeader: the path and thirteen more, fourteen
  // columns in all.
  std::string line = relative;
  const auto field = [&line](const std::string& value) { line += '\t'; line += value; };
  const auto number = [&field](int64_t value) { field(std::to_string(value)); };
  number(page);
  field(StatusName(queried));
  number(info.Format);
  number(info.Width);
  number(info.Height);
  number(info.BitsPerPixel);
  field(StatusName(loaded));
  number(bitmap.BytesPerLine());
  number(bitmap.ColorsUsed());
  number(bitmap.Order());
  number(bitmap.ViewPerspective());
  number(bitmap.HasRegion() ? 1 : 0);
  field(hash);
  return line;
}

}  // namespace

// The xor comes before the multiplication, which is what makes this FNV-1a rather than FNV-1. The
// product wraps modulo 2^64. Hashing data in pieces gives the same result as in one go; from
// kFnvOffset the single byte "a" gives af63dc4c8601ec8c.
uint64_t Fnv1a(uint64_t hash, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

const char* RegenerateComment() {
  return "# From the source folder: BUILD/bin/dibkit_manifest ../shared/corpus > "
         "tests/data/corpus_manifest.tsv (review the diff before committing)";
}

const char* ColumnHeader() {
  return "path\tpage\tquery\tformat\twidth\theight\tbpp\tload\tbytes_per_line\tcolors_used\t"
         "order\tview_perspective\thas_region\thash";
}

std::vector<std::string> CorpusFiles(const std::string& corpusDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  const fs::path root(corpusDir);
  if (!fs::is_directory(root, ec)) return files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Only files are tested by extension, so a folder named "x.png" is still entered.
    if (!it->is_regular_file(ec) || Skipped(it->path())) continue;
    files.push_back(it->path().lexically_relative(root).generic_string());
  }
  // Byte order, not the locale's, so every machine lists the same sequence.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> FileLines(const std::string& corpusDir, const std::string& relative) {
  _FILEINFO info{};
  int32_t optionsPage = 0;
  const int32_t st = Info(corpusDir + "/" + relative, 1, &info, &optionsPage);
  int32_t pages = 1;
  if (st == SUCCESS && IsIconFormat(info.Format)) {
    // At least one line and at most kMaxPages: a count of 0 gives 1, a count of 5000 gives 64.
    pages = std::clamp(info.TotalPages, 1, kMaxPages);
  }
  std::vector<std::string> lines;
  // Pages count from 1. A file whose query failed still gets its page 1 line, which records the
  // failure.
  for (int32_t page = 1; page <= pages; ++page) lines.push_back(Line(corpusDir, relative, page));
  return lines;
}

std::vector<std::string> ManifestLines(const std::string& corpusDir) {
  std::vector<std::string> lines = {RegenerateComment(), ColumnHeader()};
  for (const std::string& relative : CorpusFiles(corpusDir)) {
    // The vector is a temporary that lives until the loop ends, so its strings can be moved out
    // instead of copied.
    for (std::string& line : FileLines(corpusDir, relative)) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace dibkit::manifest
