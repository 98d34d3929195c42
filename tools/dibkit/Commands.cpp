// The sub-commands. Each runs the host's calls, then reports: readable text
// or, with --json, one JSON object (an array for `pages`) on stdout, and for
// any status other than SUCCESS one line on stderr that names the file, the
// problem in words and the status as (NAME, N). A failed call still reports
// what it wrote before it stopped, and where it stopped ("stage").
#include "Commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Problems.h"
#include "Shared.h"
#include "dibkit/records.h"

namespace dibkit::tool {

// A field of a packed host record, copied out: JSON takes its values by
// reference, and a reference to a packed field may be misaligned.
template <typename T>
T Value(T field) {
  return field;
}

// Indented two spaces a level as nlohmann's dump(2) writes it, except that
// each entry of a "palette" array stays one compact array on its own line: a
// 256-colour palette would otherwise take over 1,500 lines. File bytes (a
// compression name) may hold anything: never let a byte that is no UTF-8
// stop the report.
void DumpJson(const Json& j, int indent, bool compactEntries, std::string* out) {
  const auto scalar = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::string inner(static_cast<size_t>(indent + 2), ' ');
  if (j.is_object() && !j.empty()) {
    *out += "{\n";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) *out += ",\n";
      first = false;
      *out += inner + scalar(Json(key)) + ": ";
      DumpJson(value, indent + 2, key == "palette", out);
    }
    *out += "\n" + std::string(static_cast<size_t>(indent), ' ') + "}";
  } else if (j.is_array() && !j.empty()) {
    *out += "[\n";
    bool first = true;
    for (const Json& value : j) {
      if (!first) *out += ",\n";
      first = false;
      *out += inner;
      if (compactEntries) {
        *out += scalar(value);
      } else {
        DumpJson(value, indent + 2, false, out);
      }
    }
    *out += "\n" + std::string(static_cast<size_t>(indent), ' ') + "]";
  } else {
    *out += scalar(j);
  }
}

void PrintJson(const Json& j) {
  std::string text;
  DumpJson(j, 0, false, &text);
  std::cout << text << '\n';
}

// The one line on stderr for a status other than SUCCESS; `words` say what
// went wrong when the status's own text would not.
void ReportError(const std::string& file, int32_t status, const std::string& prefix,
                 const std::string& words) {
  std::cout.flush();
  std::fprintf(stderr, "dibkit: %s: %s%s (%s, %d)\n", file.c_str(), prefix.c_str(),
               words.empty() ? StatusText(status) : words.c_str(), StatusName(status),
               static_cast<int>(status));
}

int ExitFor(int32_t status) { return status == SUCCESS ? kExitOk : kExitStatus; }

Json Head(int32_t status) {
  Json j;
  j["status"] = status;
  j["status_name"] = StatusName(status);
  return j;
}

Json FormatNameJson(int32_t format) {
  const char* name = FormatName(format);
  return name ? Json(name) : Json(nullptr);
}

std::string FormatLabel(int32_t format) {
  const char* name = FormatName(format);
  return (name ? std::string(name) : std::string("format")) + " (" + std::to_string(format) + ")";
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTF-16 compression name, up to its NUL or the end of its 20 places; a
// lone surrogate becomes U+FFFD.
std::string CompressionText(const _FILEINFO& info) {
  constexpr size_t kPlaces = sizeof info.Compression / sizeof info.Compression[0];
  std::string out;
  for (size_t i = 0; i < kPlaces; ++i) {
    uint32_t c = info.Compression[i];
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < kPlaces) {
      const uint32_t low = info.Compression[i + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendUtf8(&out, c);
  }
  return out;
}

std::string ViewText(int32_t view) {
  switch (view) {
    case VIEW_TOP_DOWN: return "top-down";
    case VIEW_BOTTOM_UP: return "bottom-up";
    default: return "unknown (" + std::to_string(view) + ")";
  }
}

std::string OrderText(int32_t order) {
  switch (order) {
    case ORDER_RGB: return "RGB";
    case ORDER_BGR: return "BGR";
    case ORDER_RGB565: return "RGB 5-6-5";
    default: return "unknown (" + std::to_string(order) + ")";
  }
}

std::string Depth(int32_t bitsPerPixel) {
  return std::to_string(bitsPerPixel) + (bitsPerPixel == 1 ? " bit per pixel" : " bits per pixel");
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Reads up to `max` bytes from the start of a file. ERR_OPEN when it cannot
// be opened or is a folder (as the host's own open answers), ERR_READ when
// reading fails.
int32_t ReadHead(const std::string& path, size_t max, std::vector<uint8_t>* out) {
  out->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ERR_OPEN;
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return ERR_OPEN;
  }
  out->assign(max, 0);
  const size_t got = std::fread(out->data(), 1, max, f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  out->resize(got);
  return failed ? ERR_READ : SUCCESS;
}

dibkit::LoadOptions MakeLoadOptions(const Common& common, const LoadArgs& args) {
  dibkit::LoadOptions o;
  o.page = args.page;
  o.readBufferSize = args.bufferSize;
  o.useBand = args.useBand;
  o.bandStart = args.band[0];
  o.bandTop = args.band[1];
  o.bandRows = args.band[2];
  o.tolerateShortRead = args.tolerateShortRead;
  o.maxPixels = common.maxPixels;
  return o;
}

bool IsPngPage(const _FILEINFO& info) {
  // Every page of an icon that holds a PNG-compressed or 256-pixel image
  // reports FMT_ICO_PNG; only a PNG stream's own answer names "PNG".
  return info.Format == FMT_ICO_PNG && CompressionText(info) == "PNG";
}

namespace {

// ---------------------------------------------------------------------------
// What a failed query wrote. The report's record was zeroed before the
// query; the query runs once more into a record filled with a pattern, and a
// field counts as written when either run left it changed. The query's
// writes depend on the file and the page only, so both runs write the same
// fields with the same values, and a field the query never touched stays out
// of the report instead of showing a zero that the file never said.

struct InfoWrites {
  bool format = true;
  bool width = true;
  bool height = true;
  bool bitsPerPixel = true;
  bool sizeMem = true;
  bool compression = true;
  bool viewPerspective = true;
  bool order = true;
  bool pageNumber = true;
  bool totalPages = true;
  bool xResolution = true;
  bool yResolution = true;
};

constexpr uint8_t kInfoFill = 0xA5;

// Every field counts as written when the second query cannot run.
InfoWrites FindInfoWrites(const std::string& path, int32_t page, const _FILEINFO& zeroed) {
  InfoWrites w;
  _INFODISPATCH* record = nullptr;
  if (dibkit_PrepareInfo(path.c_str(), page, &record) != SUCCESS || record == nullptr) {
    dibkit_ReleaseInfo(record);
    return w;
  }
  _FILEINFO* filled = record->pFileInfo;
  std::memset(filled, kInfoFill, sizeof *filled);
  filled->StructSize = sizeof(_FILEINFO);
  (void)fltInfoBMP(record);
  const auto* z = reinterpret_cast<const uint8_t*>(&zeroed);
  const auto* f = reinterpret_cast<const uint8_t*>(filled);
  const auto changed = [&](size_t offset, size_t size) {
    for (size_t i = offset; i < offset + size; ++i) {
      if (z[i] != 0 || f[i] != kInfoFill) return true;
    }
    return false;
  };
  w.format = changed(offsetof(_FILEINFO, Format), sizeof(int32_t));
  w.width = changed(offsetof(_FILEINFO, Width), sizeof(int32_t));
  w.height = changed(offsetof(_FILEINFO, Height), sizeof(int32_t));
  w.bitsPerPixel = changed(offsetof(_FILEINFO, BitsPerPixel), sizeof(int32_t));
  w.sizeMem = changed(offsetof(_FILEINFO, SizeMem), sizeof(uint64_t));
  w.compression = changed(offsetof(_FILEINFO, Compression), sizeof zeroed.Compression);
  w.viewPerspective = changed(offsetof(_FILEINFO, ViewPerspective), sizeof(int32_t));
  w.order = changed(offsetof(_FILEINFO, Order), sizeof(int32_t));
  w.pageNumber = changed(offsetof(_FILEINFO, PageNumber), sizeof(int32_t));
  w.totalPages = changed(offsetof(_FILEINFO, TotalPages), sizeof(int32_t));
  w.xResolution = changed(offsetof(_FILEINFO, XResolution), sizeof(int32_t));
  w.yResolution = changed(offsetof(_FILEINFO, YResolution), sizeof(int32_t));
  dibkit_ReleaseInfo(record);
  return w;
}

// The writes of a query with this status: all fields after SUCCESS, none
// when the file could not be opened, else what the second look finds.
InfoWrites WritesFor(int32_t status, const std::string& path, int32_t page,
                     const _FILEINFO& info) {
  if (status == SUCCESS) return InfoWrites{};
  if (status == ERR_OPEN) {
    return InfoWrites{false, false, false, false, false, false,
                      false, false, false, false, false, false};
  }
  return FindInfoWrites(path, page, info);
}

// Words for an ERR_FORMAT of the query on `path`; empty for any other
// status, and when the file is simply not one dibkit knows.
std::string QueryRefusal(int32_t status, const std::string& path, int32_t page,
                         const _FILEINFO& info, const InfoWrites& w) {
  if (status != ERR_FORMAT) return "";
  return DescribeRefusal(path, page, false,
                         QueryFields{&info, w.format, w.width, w.height, w.bitsPerPixel});
}

// The same for a load, by where it stopped: the query, the host's set-up
// (a band outside the picture, a negative size) or the filter's load after
// a query that described the file.
std::string LoadRefusal(int32_t status, const std::string& path, int32_t page, bool band,
                        const std::string& stage, const _FILEINFO& info, const InfoWrites& w) {
  if (status != ERR_FORMAT) return "";
  if (stage == "info") return QueryRefusal(status, path, page, info, w);
  if (stage == "setup") return DescribeSetupRefusal(band);
  if (stage == "load") return DescribeRefusal(path, page, true, QueryFields{&info, true, true, true, true});
  return "";
}

// ---------------------------------------------------------------------------
// Output files.

// Writes `size` bytes in pieces from `next` until it returns false.
// ERR_CREATE when the file cannot be created, ERR_WRITE when a write or the
// close fails.
// Through the host's safe road: a new file renamed over OUT once whole.
template <typename Next>
int32_t WriteFile(const std::string& path, Next next, std::string* problem) {
  SafeWrite file(path);
  int32_t st = file.Begin();
  std::FILE* f = st == SUCCESS ? std::fopen(file.path().c_str(), "wb") : nullptr;
  if (st == SUCCESS && f == nullptr) st = ERR_CREATE;
  if (st == SUCCESS) {
    bool ok = true;
    const uint8_t* data = nullptr;
    size_t size = 0;
    while (ok && next(&data, &size)) {
      if (size != 0 && std::fwrite(data, 1, size, f) != size) ok = false;
    }
    if (std::fclose(f) != 0) ok = false;
    st = ok ? file.Commit() : ERR_WRITE;
  }
  *problem = file.report().problem;
  return st;
}

// The bitmap's rows in storage order, BytesPerLine bytes each.
int32_t WritePixels(const std::string& path, const Bitmap& bitmap, std::string* problem) {
  int32_t row = 0;
  const int32_t height = bitmap.HasPixels() ? bitmap.Height() : 0;
  const size_t stride = static_cast<size_t>(std::max(bitmap.BytesPerLine(), 0));
  return WriteFile(path, [&](const uint8_t** data, size_t* size) {
    if (row >= height) return false;
    *data = bitmap.Row(row++);
    *size = *data ? stride : 0;
    return *data != nullptr;
  }, problem);
}

int32_t WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                   std::string* problem) {
  bool done = false;
  return WriteFile(path, [&](const uint8_t** data, size_t* size) {
    if (done) return false;
    done = true;
    *data = bytes.data();
    *size = bytes.size();
    return true;
  }, problem);
}

// ---------------------------------------------------------------------------
// Load reports.

bool BitmapSetUp(const Bitmap& bitmap) {
  return bitmap.handle() != nullptr && bitmap.handle()->uStructSize != 0;
}

Json BitmapJson(const Bitmap& bitmap) {
  Json b;
  b["width"] = bitmap.Width();
  b["height"] = bitmap.Height();
  b["bits_per_pixel"] = bitmap.BitsPerPixel();
  b["bytes_per_line"] = bitmap.BytesPerLine();
  b["order"] = bitmap.Order();
  b["view_perspective"] = bitmap.ViewPerspective();
  b["colors_used"] = bitmap.ColorsUsed();
  b["x_resolution"] = bitmap.XResolution();
  b["y_resolution"] = bitmap.YResolution();
  // The palette storage holds 256 entries whatever ColorsUsed claims.
  Json palette = Json::array();
  const tagRGBQUAD* entries = bitmap.Palette();
  const int32_t count = std::clamp(bitmap.ColorsUsed(), 0, 256);
  for (int32_t i = 0; entries != nullptr && i < count; ++i) {
    const tagRGBQUAD& e = entries[i];
    palette.push_back({e.rgbBlue, e.rgbGreen, e.rgbRed, e.rgbReserved});
  }
  b["palette"] = palette;
  b["has_region"] = bitmap.HasRegion();
  return b;
}

// What a load wrote, by how far it came: the file information's Format once
// the query ran, the bitmap once it was set up, masks and rows once the load
// ran.
Json LoadJson(int32_t status, const LoadReport& report, const Bitmap& bitmap, bool withRows,
              const InfoWrites& writes) {
  Json j = Head(status);
  if (status != SUCCESS) j["stage"] = report.stage;
  if (report.stage == "open") return j;
  if (writes.format) j["format"] = Value(report.info.Format);
  const bool loaded = report.stage == "load";
  if (loaded) j["masks"] = {report.masks[0], report.masks[1], report.masks[2]};
  if (BitmapSetUp(bitmap)) j["bitmap"] = BitmapJson(bitmap);
  if (loaded && withRows) {
    Json rows = Json::array();
    for (const auto& [index, flags] : report.rows) rows.push_back({index, flags});
    j["rows"] = rows;
  }
  return j;
}

void PrintLoadText(const std::string& file, const LoadReport& report, const Bitmap& bitmap,
                   bool withRows) {
  std::cout << file << ": " << FormatLabel(report.info.Format) << '\n';
  std::cout << "  size:         " << bitmap.Width() << " x " << bitmap.Height() << " pixels, "
            << Depth(bitmap.BitsPerPixel()) << ", " << bitmap.BytesPerLine()
            << " bytes per line\n";
  std::cout << "  colour order: " << OrderText(bitmap.Order()) << '\n';
  std::cout << "  orientation:  " << ViewText(bitmap.ViewPerspective()) << '\n';
  std::cout << "  colours used: " << bitmap.ColorsUsed() << '\n';
  std::cout << "  resolution:   " << bitmap.XResolution() << " x " << bitmap.YResolution()
            << " dots per inch\n";
  std::cout << "  masks:        " << Hex32(report.masks[0]) << ' ' << Hex32(report.masks[1]) << ' '
            << Hex32(report.masks[2]) << '\n';
  std::cout << "  region:       " << (bitmap.HasRegion() ? "yes" : "no") << '\n';
  std::cout << "  rows:         " << report.rows.size() << " delivered\n";
  if (withRows) {
    for (const auto& [index, flags] : report.rows) {
      std::cout << "    row " << index << " flags 0x" << std::hex << flags << std::dec << '\n';
    }
  }
}

// --pixels and --region, written from whatever pixel memory the bitmap has,
// also after a failed load (the rows delivered before the failure are
// there). *failedPath names the file of a failure.
int32_t WriteLoadOutputs(const LoadArgs& args, const Bitmap& bitmap, std::string* failedPath,
                         std::string* problem) {
  // A picture of no pixels has no pixel memory, yet a script that asked for
  // OUT expects it to exist: it gets an empty file.
  const bool noPixels =
      BitmapSetUp(bitmap) && (bitmap.Width() == 0 || bitmap.Height() == 0);
  if (!bitmap.HasPixels() && !noPixels) return SUCCESS;
  if (!args.pixelsPath.empty()) {
    const int32_t st = WritePixels(args.pixelsPath, bitmap, problem);
    if (st != SUCCESS) {
      *failedPath = args.pixelsPath;
      return st;
    }
  }
  if (!args.regionPath.empty() && bitmap.HasRegion()) {
    // The mask of a region of no pixels has no bytes; the kernel makes no
    // mask bitmap of that size.
    std::vector<uint8_t> mask;
    int32_t st = noPixels ? SUCCESS : bitmap.GetRegionMask(&mask);
    if (st == SUCCESS) st = WriteBytes(args.regionPath, mask, problem);
    if (st != SUCCESS) {
      *failedPath = args.regionPath;
      return st;
    }
  }
  return SUCCESS;
}

// After a load: writes --pixels and --region and builds the report. A load
// that succeeded but whose output could not be written takes the output's
// status, with stage "save" and *failedPath naming that file; otherwise the
// load's status stands and *failedPath is left naming the input.
int32_t FinishLoad(int32_t status, const LoadArgs& args, const LoadReport& report,
                   const Bitmap& bitmap, const InfoWrites& writes, Json* j,
                   std::string* failedPath, std::string* problem) {
  std::string outputPath;
  const int32_t outputs = WriteLoadOutputs(args, bitmap, &outputPath, problem);
  if (status == SUCCESS && outputs != SUCCESS) {
    *j = LoadJson(outputs, report, bitmap, args.rows, writes);
    (*j)["stage"] = "save";
    *failedPath = outputPath;
    return outputs;
  }
  *j = LoadJson(status, report, bitmap, args.rows, writes);
  return status;
}

int32_t ReadPalette(const std::string& path, std::array<tagRGBQUAD, 256>* palette) {
  std::vector<uint8_t> bytes;
  const int32_t st = ReadHead(path, sizeof(tagRGBQUAD) * 256, &bytes);
  if (st != SUCCESS) return st;
  // A short file leaves the other entries zero.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    tagRGBQUAD& e = (*palette)[i / 4];
    e.rgbBlue = bytes[i];
    e.rgbGreen = bytes[i + 1];
    e.rgbRed = bytes[i + 2];
    e.rgbReserved = bytes[i + 3];
  }
  return SUCCESS;
}

struct PageResult {
  int32_t page = 0;
  int32_t status = SUCCESS;
  _FILEINFO info{};
};

}  // namespace

std::string LoadWords(int32_t status, const std::string& path, int32_t page,
                      const LoadReport& report) {
  const InfoWrites writes =
      report.stage == "info" ? WritesFor(status, path, page, report.info) : InfoWrites{};
  return LoadRefusal(status, path, page, false, report.stage, report.info, writes);
}

bool FormatFromExtension(const std::string& path, int32_t* format) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Entry {
    const char* ext;
    int32_t format;
  };
  static constexpr Entry kExtensions[] = {
      {"png", FMT_PNG}, {"bmp", FMT_BMP}, {"dib", FMT_BMP}, {"rle", FMT_BMP_RLE},
      {"ico", FMT_ICO}, {"cur", FMT_CUR},
  };
  for (const Entry& e : kExtensions) {
    if (ext == e.ext) {
      *format = e.format;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

int RunInfo(const Common& common, const InfoArgs& args) {
  _FILEINFO info{};
  int32_t optionsPage = args.page;
  const int32_t st = Info(args.file, args.page, &info, &optionsPage);
  // The query is handed an open file and never opens one: ERR_OPEN is the
  // host's open.
  const bool opened = st != ERR_OPEN;
  const InfoWrites w = WritesFor(st, args.file, args.page, info);
  if (common.json) {
    Json j = Head(st);
    if (st != SUCCESS) j["stage"] = opened ? "info" : "open";
    if (w.format) {
      j["format"] = Value(info.Format);
      j["format_name"] = FormatNameJson(info.Format);
    }
    if (w.width) j["width"] = Value(info.Width);
    if (w.height) j["height"] = Value(info.Height);
    if (w.bitsPerPixel) j["bits_per_pixel"] = Value(info.BitsPerPixel);
    if (w.sizeMem) j["size_mem"] = Value(info.SizeMem);
    if (w.compression) j["compression"] = CompressionText(info);
    if (w.viewPerspective) j["view_perspective"] = Value(info.ViewPerspective);
    if (w.order) j["order"] = Value(info.Order);
    if (w.pageNumber) j["page_number"] = Value(info.PageNumber);
    if (w.totalPages) j["total_pages"] = Value(info.TotalPages);
    if (w.xResolution) j["x_resolution"] = Value(info.XResolution);
    if (w.yResolution) j["y_resolution"] = Value(info.YResolution);
    if (opened) j["options_page_number"] = optionsPage;
    PrintJson(j);
  } else if (st == SUCCESS) {
    const std::string compression = CompressionText(info);
    std::cout << args.file << ": " << FormatLabel(info.Format) << '\n';
    std::cout << "  size:         " << info.Width << " x " << info.Height << " pixels\n";
    std::cout << "  depth:        " << Depth(info.BitsPerPixel) << '\n';
    std::cout << "  compression:  " << (compression.empty() ? "none named" : compression) << '\n';
    std::cout << "  orientation:  " << ViewText(info.ViewPerspective) << '\n';
    std::cout << "  colour order: " << OrderText(info.Order) << '\n';
    std::cout << "  resolution:   " << info.XResolution << " x " << info.YResolution
              << " dots per inch\n";
    if (info.TotalPages > 0) {
      std::cout << "  pages:        page " << info.PageNumber << " of " << info.TotalPages << '\n';
    } else {
      std::cout << "  pages:        1\n";
    }
    std::cout << "  memory:       " << info.SizeMem << " bytes\n";
  }
  if (st != SUCCESS) ReportError(args.file, st, "", QueryRefusal(st, args.file, args.page, info, w));
  return ExitFor(st);
}

int RunLoad(const Common& common, const LoadCommandArgs& args) {
  Bitmap bitmap;
  LoadReport report;
  int32_t st = Load(args.file, MakeLoadOptions(common, args.load), &bitmap, &report);
  // A query that failed may have left the format unwritten.
  const InfoWrites writes = report.stage == "info"
                                ? WritesFor(st, args.file, args.load.page, report.info)
                                : InfoWrites{};
  std::string failedPath = args.file;
  Json j;
  std::string problem;
  st = FinishLoad(st, args.load, report, bitmap, writes, &j, &failedPath, &problem);
  if (common.json) {
    PrintJson(j);
  } else if (st == SUCCESS) {
    PrintLoadText(args.file, report, bitmap, args.load.rows);
  }
  if (st != SUCCESS) {
    const std::string words =
        failedPath == args.file ? LoadRefusal(st, args.file, args.load.page, args.load.useBand,
                                              report.stage, report.info, writes)
                                : problem;
    ReportError(failedPath, st, "", words);
  }
  return ExitFor(st);
}

int RunConvert(const Common& common, const ConvertArgs& args) {
  int32_t format = args.save.format;
  if (!args.save.hasFormat && !FormatFromExtension(args.out, &format)) {
    std::fprintf(stderr,
                 "dibkit: %s: cannot tell the format from the name (known endings: .png, .bmp, "
                 ".dib, .rle, .ico, .cur); give --format NAME\n",
                 args.out.c_str());
    return kExitUsage;
  }
  Bitmap bitmap;
  std::string stage;
  std::string words;
  int32_t st = LoadSource(common, args.in, args.page, false, &bitmap, &stage, &words);
  // An icon or cursor image shows transparency through its AND mask: a
  // source with alpha and no region of its own (a PNG) gets one from it.
  if (st == SUCCESS && WritesMask(format) && !bitmap.HasRegion() &&
      AlphaOf(bitmap) != AlphaUse::kNone) {
    st = RegionFromAlpha(&bitmap);
    stage = "setup";
  }
  if (st != SUCCESS) {
    if (common.json) {
      Json j = Head(st);
      j["stage"] = stage;
      PrintJson(j);
    }
    ReportError(args.in, st, "", words);
    return kExitStatus;
  }
  const ConvertReport r = SaveOutput(bitmap, args.out, format, args.save);
  if (common.json) PrintJson(ConvertJson(r));
  if (r.status != SUCCESS) ReportSaveError(args.out, r);
  return ExitFor(r.status);
}

int RunRaw(const Common& common, const RawArgs& args) {
  int32_t outFormat = 0;
  if (!args.out.empty() && !FormatFromExtension(args.out, &outFormat)) {
    std::fprintf(stderr,
                 "dibkit: %s: cannot tell the format from the name (known endings: .png, .bmp, "
                 ".dib, .rle, .ico, .cur)\n",
                 args.out.c_str());
    return kExitUsage;
  }
  RawOptions o;
  static_cast<LoadOptions&>(o) = MakeLoadOptions(common, args.load);
  o.format = args.format;
  o.width = args.width;
  o.height = args.height;
  o.bitsPerPixel = args.bitsPerPixel;
  o.useOffset = args.useOffset;
  o.offset = args.offset;
  o.hasMasks = args.hasMasks;
  for (int i = 0; i < 3; ++i) o.masks[i] = args.masks[i];
  if (!args.palettePath.empty()) {
    o.hasPalette = true;
    const int32_t st = ReadPalette(args.palettePath, &o.palette);
    if (st != SUCCESS) {
      if (common.json) {
        Json j = Head(st);
        j["stage"] = "open";
        PrintJson(j);
      }
      ReportError(args.palettePath, st);
      return kExitStatus;
    }
  }

  Bitmap bitmap;
  LoadReport report;
  int32_t st = LoadRaw(args.in, o, &bitmap, &report);
  std::string failedPath = args.in;
  Json j;
  std::string problem;
  st = FinishLoad(st, args.load, report, bitmap, InfoWrites{}, &j, &failedPath, &problem);
  // With OUT the load's report gains the save's fields under "save"; a
  // failed save makes the whole report's status and stage its own.
  bool saveFailed = false;
  ConvertReport saved;
  if (st == SUCCESS && !args.out.empty()) {
    saved = SaveOutput(bitmap, args.out, outFormat, SaveArgs{});
    const Json full = ConvertJson(saved);
    Json s;
    for (const auto& [key, value] : full.items()) {
      if (key != "status" && key != "status_name" && key != "stage") s[key] = value;
    }
    if (saved.status != SUCCESS) {
      st = saved.status;
      saveFailed = true;
      Json top = Head(st);
      top["stage"] = "save";
      for (const auto& [key, value] : j.items()) {
        if (key != "status" && key != "status_name") top[key] = value;
      }
      j = top;
    }
    j["save"] = s;
  }
  if (common.json) {
    PrintJson(j);
  } else if (st == SUCCESS) {
    PrintLoadText(args.in, report, bitmap, args.load.rows);
  }
  if (saveFailed) {
    ReportSaveError(args.out, saved);
  } else if (st != SUCCESS) {
    // Headerless data is no bitmap file: its ERR_FORMAT is the geometry's.
    const std::string words =
        st == ERR_FORMAT && failedPath == args.in
            ? DescribeRawRefusal(args.width, args.height, args.bitsPerPixel, args.load.useBand)
            : failedPath == args.in ? "" : problem;
    ReportError(failedPath, st, "", words);
  }
  return ExitFor(st);
}

int RunPages(const Common& common, const PagesArgs& args) {
  std::vector<PageResult> pages;
  PageResult first;
  first.page = 1;
  int32_t optionsPage = 0;
  first.status = Info(args.file, 1, &first.info, &optionsPage);
  // A bitmap file holds one image; a container says how many.
  const int32_t count = first.info.TotalPages > 0 ? first.info.TotalPages : 1;
  pages.push_back(first);
  for (int32_t p = 2; p <= count && first.status != ERR_OPEN; ++p) {
    PageResult r;
    r.page = p;
    r.status = Info(args.file, p, &r.info, &optionsPage);
    pages.push_back(r);
  }

  const PageResult* failed = nullptr;
  for (const PageResult& r : pages) {
    if (r.status != SUCCESS && failed == nullptr) failed = &r;
  }
  if (common.json) {
    Json list = Json::array();
    for (const PageResult& r : pages) {
      Json o;
      o["page"] = r.page;
      o["status"] = r.status;
      o["status_name"] = StatusName(r.status);
      const bool opened = r.status != ERR_OPEN;
      if (r.status != SUCCESS) o["stage"] = opened ? "info" : "open";
      const InfoWrites w = WritesFor(r.status, args.file, r.page, r.info);
      if (w.format) {
        o["format"] = Value(r.info.Format);
        o["format_name"] = FormatNameJson(r.info.Format);
      }
      if (w.width) o["width"] = Value(r.info.Width);
      if (w.height) o["height"] = Value(r.info.Height);
      if (w.bitsPerPixel) o["bits_per_pixel"] = Value(r.info.BitsPerPixel);
      if (w.format) o["png"] = IsPngPage(r.info);
      list.push_back(o);
    }
    PrintJson(list);
  } else {
    for (const PageResult& r : pages) {
      if (r.status == ERR_OPEN) continue;
      std::cout << "page " << r.page << ": ";
      if (r.status == SUCCESS) {
        std::cout << FormatLabel(r.info.Format) << ", " << r.info.Width << " x " << r.info.Height
                  << ", " << Depth(r.info.BitsPerPixel) << ", "
                  << (IsPngPage(r.info) ? "PNG" : "bitmap") << '\n';
      } else {
        const std::string words =
            QueryRefusal(r.status, args.file, r.page, r.info, WritesFor(r.status, args.file, r.page, r.info));
        std::cout << "refused: " << (words.empty() ? StatusText(r.status) : words) << " ("
                  << StatusName(r.status) << ", " << r.status << ")\n";
      }
    }
  }
  if (failed != nullptr) {
    ReportError(args.file, failed->status,
                failed->status == ERR_OPEN ? "" : "page " + std::to_string(failed->page) + ": ",
                QueryRefusal(failed->status, args.file, failed->page, failed->info,
                             WritesFor(failed->status, args.file, failed->page, failed->info)));
    return kExitStatus;
  }
  return kExitOk;
}

int RunDeletePage(const Common& common, const DeletePageArgs& args) {
  // An edit on the host's safe road: a copy, edited and renamed over FILE.
  WriteReport written;
  const int32_t st = DeletePage(args.file, args.page, WriteOptions{}, &written);

  // The count after the call, from the directory as it is now.
  std::vector<uint8_t> head;
  const bool counted = ReadHead(args.file, 6, &head) == SUCCESS && head.size() == 6 &&
                       head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) &&
                       head[3] == 0;
  const int32_t pages = counted ? head[4] | (head[5] << 8) : 0;
  if (common.json) {
    Json j = Head(st);
    if (st != SUCCESS) j["stage"] = "save";
    if (counted) j["pages"] = pages;
    PrintJson(j);
  } else if (st == SUCCESS) {
    std::cout << args.file << ": page " << args.page << " deleted";
    if (counted) std::cout << ", " << pages << (pages == 1 ? " page" : " pages") << " left";
    std::cout << '\n';
  }
  if (st != SUCCESS) ReportError(args.file, st, "", written.problem);
  return ExitFor(st);
}

}  // namespace dibkit::tool
