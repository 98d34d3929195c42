// `dibkit load` and `dibkit raw`: the query, a bitmap set up from it and the
// load (or the load of headerless data with the geometry given), reported
// with the bitmap, its masks and its rows; --pixels and --region write what
// the bitmap holds, and raw's OUT saves it like convert.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Input.h"
#include "Options.h"
#include "Problems.h"
#include "Report.h"
#include "Saving.h"

namespace dibkit::tool {

namespace {

// What the load and raw commands share.
struct LoadArgs {
  int32_t page = 1;
  int32_t bufferSize = kDefaultReadBufferSize;
  bool useBand = false;
  std::array<int32_t, 3> band{0, 0, 0};  // start, top, rows
  bool tolerateShortRead = false;
  bool rows = false;
  std::string pixelsPath;  // empty: not asked for
  std::string regionPath;
};

struct LoadCommandArgs {
  std::string file;
  LoadArgs load;
};

struct RawArgs {
  std::string in;
  std::string out;  // empty: report only
  bool hasOutFormat = false;  // --to: OUT's format (else its extension's)
  int32_t outFormat = 0;
  int32_t format = FMT_RAW;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  bool useOffset = false;
  uint64_t offset = 0;
  std::string palettePath;
  bool hasMasks = false;
  std::array<uint32_t, 3> masks{0, 0, 0};
  LoadArgs load;
};

LoadOptions MakeLoadOptions(const Common& common, const LoadArgs& args) {
  LoadOptions o;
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

// ---------------------------------------------------------------------------
// Output files.

// Writes `size` bytes in pieces from `next` until it returns false, through
// the host's safe road: a new file renamed over OUT once whole. ERR_CREATE
// when the file cannot be created (*problem says why when the road knows),
// ERR_WRITE when a write or the close fails.
template <typename Next>
int32_t WriteFile(const std::string& path, Next next, std::string* problem) {
  if (path == "-") {
    bool ok = true;
    const uint8_t* data = nullptr;
    size_t size = 0;
    while (ok && next(&data, &size)) ok = WriteStdout(data, size);
    return ok ? SUCCESS : ERR_WRITE;
  }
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
Json LoadJson(int32_t status, const LoadReport& report, const Bitmap& bitmap, bool withRows) {
  Json j = Head(status);
  if (status != SUCCESS) j["stage"] = report.stage;
  if (report.stage == "open") return j;
  if (report.written.format) j["format"] = Value(report.info.Format);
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
  std::cout << Printable(file) << ": " << FormatLabel(report.info.Format) << '\n';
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
                   const Bitmap& bitmap, Json* j, std::string* failedPath,
                   std::string* problem) {
  std::string outputPath;
  const int32_t outputs = WriteLoadOutputs(args, bitmap, &outputPath, problem);
  if (status == SUCCESS && outputs != SUCCESS) {
    *j = LoadJson(outputs, report, bitmap, args.rows);
    (*j)["stage"] = "save";
    *failedPath = outputPath;
    return outputs;
  }
  *j = LoadJson(status, report, bitmap, args.rows);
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

// Standard output as --pixels or --region OUT carries the bytes; the
// report then goes to stderr. Only one of them can be it.
bool SendReportsAside(const LoadArgs& args) {
  const bool pixels = args.pixelsPath == "-";
  const bool region = args.regionPath == "-";
  if (pixels && region) return false;
  if (pixels || region) ReportsToStderr();
  return true;
}

int RunLoad(const Common& common, const LoadCommandArgs& args) {
  if (!SendReportsAside(args.load)) {
    return UsageError("load", "only one of --pixels and --region can be standard output (-)");
  }
  Bitmap bitmap;
  LoadReport report;
  Input in;
  int32_t st = in.Open(common, args.file);
  if (st != SUCCESS) {
    if (common.json) {
      Json j = Head(st);
      j["stage"] = "open";
      PrintJson(j);
    }
    ReportError(args.file, st, "", in.words());
    return kExitStatus;
  }
  st = LoadInput(in, MakeLoadOptions(common, args.load), &bitmap, &report);
  std::string failedPath = args.file;
  Json j;
  std::string problem;
  st = FinishLoad(st, args.load, report, bitmap, &j, &failedPath, &problem);
  if (common.json) {
    PrintJson(j);
  } else if (st == SUCCESS) {
    PrintLoadText(args.file, report, bitmap, args.load.rows);
  }
  if (st != SUCCESS) {
    const std::string words =
        failedPath == args.file
            ? (in.kind() == Input::Kind::kPng && st == ERR_FORMAT
                   ? PngWords(in.path(), false)
                   : LoadWords(st, in.path(), args.load.page, args.load.useBand, report))
            : problem;
    ReportError(failedPath, st, "", words);
  }
  return ExitFor(st);
}

int RunRaw(const Common& common, const RawArgs& args) {
  if (!SendReportsAside(args.load)) {
    return UsageError("raw", "only one of --pixels and --region can be standard output (-)");
  }
  int32_t outFormat = args.outFormat;
  if (args.out == "-" && !args.hasOutFormat) {
    return UsageError("raw", "standard output (-) has no name to tell the format: give --to NAME");
  }
  if (!args.out.empty() && !args.hasOutFormat && !FormatFromExtension(args.out, &outFormat)) {
    std::fprintf(stderr,
                 "dibkit: %s: cannot tell the format from the name (known endings: .png, .bmp, "
                 ".dib, .rle, .ico, .cur); give --to NAME\n",
                 Printable(args.out).c_str());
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
  Input in;
  int32_t st = in.Open(common, args.in);
  if (st != SUCCESS) {
    if (common.json) {
      Json j = Head(st);
      j["stage"] = "open";
      PrintJson(j);
    }
    ReportError(args.in, st, "", in.words());
    return kExitStatus;
  }
  st = LoadRaw(in.path(), o, &bitmap, &report);
  std::string failedPath = args.in;
  Json j;
  std::string problem;
  st = FinishLoad(st, args.load, report, bitmap, &j, &failedPath, &problem);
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


// The options load and raw share; *band is the --band option, whose count
// says whether a band was asked for.
void AddLoadOptions(CLI::App* sub, LoadArgs* a, bool* json, CLI::Option** band) {
  sub->add_option("--buffer-size", a->bufferSize, "read buffer size in bytes (default 65536)")
      ->transform(Int32())->type_name("N");
  *band = sub->add_option("--band", a->band,
                          "load only a band of ROWS rows: START is its first row (top-down files), TOP\n"
                          "the rows above it (bottom-up files); the bitmap still holds the whole picture")
              ->delimiter(',')->transform(Int32())->type_name("START,TOP,ROWS");
  sub->add_flag("--tolerate-short-read", a->tolerateShortRead,
                "a file that ends inside the pixel data loads what is there");
  sub->add_flag("--json", *json, "print the report as JSON");
  sub->add_flag("--rows", a->rows, "report every delivered row: [index, flags]");
  sub->add_option("--pixels", a->pixelsPath,
                  "write the bitmap's rows in storage order, BytesPerLine bytes each, to OUT (-:\n"
                  "standard output, and the report to stderr); OUT is replaced when it exists")
      ->type_name("OUT");
  sub->add_option("--region", a->regionPath,
                  "write the region as a 1-bit mask (bit 1 inside, padding 0, 4-byte stride) to\n"
                  "OUT; nothing is written when the bitmap has no region")
      ->type_name("OUT");
}

}  // namespace

Command AddLoadCommand(CLI::App& app, Common& common) {
  auto args = std::make_shared<LoadCommandArgs>();
  CLI::App* sub = app.add_subcommand(
      "load", "query, set up a bitmap from the query and load: reports the bitmap");
  sub->add_option("FILE", args->file,
                  "file to load (- for standard input; a packed DIB is read through the raw\n"
                  "road with its header's geometry)")
      ->required()->type_name("");
  sub->add_option("--page", args->load.page, "page (image) of an icon or cursor (default 1)")
      ->transform(Int32())->type_name("N");
  CLI::Option* band = nullptr;
  AddLoadOptions(sub, &args->load, &common.json, &band);
  return {sub, [&common, args, band] {
            args->load.useBand = band->count() > 0;
            return RunLoad(common, *args);
          }};
}

Command AddRawCommand(CLI::App& app, Common& common) {
  auto args = std::make_shared<RawArgs>();
  CLI::App* sub = app.add_subcommand(
      "raw", "load headerless DIB pixel data with the geometry given; reports like load and,\n"
             "with OUT, saves like convert");
  sub->add_option("IN", args->in, "file of pixel data")->required()->type_name("");
  sub->add_option("OUT", args->out,
                  "file to write, replaced when it exists (- for standard output); its extension\n"
                  "names the format unless --to does")
      ->type_name("");
  CLI::Option* to = sub->add_option("--to", args->outFormat, "format of OUT, a name of a format written")
                        ->transform(WrittenFormatId())->type_name("NAME");
  sub->add_option("--width", args->width, "width in pixels")
      ->required()->transform(Int32())->type_name("N");
  sub->add_option("--height", args->height, "height in pixels")
      ->required()->transform(Int32())->type_name("N");
  sub->add_option("--bpp", args->bitsPerPixel, "bits per pixel")
      ->required()->transform(Int32())->type_name("N");
  sub->add_option("--format", args->format,
                  "kind of the data: raw (default), raw-rle4, raw-rle8, raw-bitfields")
      ->transform(FormatId())->type_name("NAME");
  CLI::Option* offset =
      sub->add_option("--offset", args->offset, "byte offset of the pixel data in IN (sets bUseOffset)")
          ->transform(Uint64())->type_name("N");
  sub->add_option("--palette", args->palettePath,
                  "file of 4-byte blue, green, red, reserved entries (sets RAW_PALETTE; a\n"
                  "short file leaves the other entries zero)")
      ->type_name("FILE");
  CLI::Option* masks =
      sub->add_option("--masks", args->masks,
                      "bit-field masks R,G,B, each decimal or 0x hexadecimal (sets RAW_MASKS)")
          ->delimiter(',')->transform(Mask())->type_name("R,G,B");
  CLI::Option* band = nullptr;
  AddLoadOptions(sub, &args->load, &common.json, &band);
  return {sub, [&common, args, band, offset, masks, to] {
            args->hasOutFormat = to->count() > 0;
            if (args->out == "-" && args->load.pixelsPath == "-") {
              return UsageError("raw", "OUT and --pixels cannot both be standard output (-)");
            }
            if (args->out == "-") ReportsToStderr();
            args->load.useBand = band->count() > 0;
            args->useOffset = offset->count() > 0;
            args->hasMasks = masks->count() > 0;
            return RunRaw(common, *args);
          }};
}

}  // namespace dibkit::tool
