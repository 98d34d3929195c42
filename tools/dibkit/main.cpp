// The dibkit command: what a person uses to look into and convert files of
// the Windows bitmap family, and what scripts use with --json. The command
// line is parsed by CLI11; every number is taken as text and read by our own
// decimal parser, so that "010" is ten, "0x10" is refused where only decimals
// are meant, and a negative number given as its own argument ("--page -5")
// is a value. Usage errors exit 2; a status other than SUCCESS exits 1.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "Commands.h"
#include "Numbers.h"

namespace {

namespace tool = dibkit::tool;

constexpr const char* kDescription =
    "dibkit: describe, load and convert Windows bitmaps, OS/2 bitmaps and bitmap arrays, icons,\n"
    "cursors and headerless DIB data, through the bitmap filter and its reference host.";

constexpr const char* kFooter =
    "--max-pixels N, before or after the command, sets the host's pixel limit for any command.\n"
    "Any status other than SUCCESS prints `dibkit: FILE: <what went wrong> (NAME, N)` on stderr\n"
    "and exits 1; with --json the JSON report (with \"stage\": open, info, setup, load or save)\n"
    "is printed on stdout as well. Usage errors exit 2. Numbers are decimal; masks also take\n"
    "0x hexadecimal; negative numbers may be given as their own argument (--page -5).\n"
    "Format names: bmp (6), bmp-rle (84), os2-1 (14), os2-2 (74), ico (91), cur (92),\n"
    "ico-png (321), png (75), and for reading only raw, raw-rle4, raw-rle8, raw-bitfields\n"
    "(156 to 159).\n"
    "\n"
    "Files are never written in place: an output is made under a temporary name beside it and\n"
    "renamed once whole, and an edit (convert --insert/--replace/--to-page into an existing\n"
    "file, delete-page) works on a copy that replaces the file only when the edit succeeded.\n"
    "\n"
    "Examples:\n"
    "  dibkit convert photo.png photo.bmp --bpp 8\n"
    "  dibkit convert pictures/ --out-dir png/ --to png\n"
    "  dibkit icon app.ico app-16.png app-32.png app-48.png app-256.png\n"
    "  dibkit icon --extract app.ico pages/";

// A validator that accepts what `parse` reads whole.
template <typename T>
CLI::Validator NumberCheck(bool (*parse)(const std::string&, T*), const std::string& what) {
  return CLI::Validator(
      [parse, what](std::string& text) {
        T value{};
        return parse(text, &value) ? std::string() : "'" + text + "' is not " + what;
      },
      "", "");
}

bool ParseBandText(const std::string& text, int32_t* unused) {
  int32_t band[3];
  (void)unused;
  return tool::ParseBand(text, band);
}

bool ParseMasksText(const std::string& text, uint32_t* unused) {
  uint32_t masks[3];
  (void)unused;
  return tool::ParseMasks(text, masks);
}

bool ParseFormatText(const std::string& text, int32_t* format) {
  return dibkit::ParseFormat(text, format);
}

// A format that a batch writes: a name or id with an output extension.
bool ParseOutputFormatText(const std::string& text, int32_t* format) {
  return dibkit::ParseFormat(text, format) && tool::ExtensionOf(*format) != nullptr;
}

// "X,Y": two 16-bit hot spot coordinates.
bool ParseHotspot(const std::string& text, uint16_t out[2]) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  int32_t x = 0;
  int32_t y = 0;
  if (!tool::ParseInt32(text.substr(0, comma), &x) || !tool::ParseInt32(text.substr(comma + 1), &y)) {
    return false;
  }
  if (x < 0 || x > 65535 || y < 0 || y > 65535) return false;
  out[0] = static_cast<uint16_t>(x);
  out[1] = static_cast<uint16_t>(y);
  return true;
}

bool ParseHotspotText(const std::string& text, int32_t* unused) {
  uint16_t xy[2];
  (void)unused;
  return ParseHotspot(text, xy);
}

bool ParseJobsText(const std::string& text, int32_t* jobs) {
  return tool::ParseInt32(text, jobs) && *jobs > 0;
}

const CLI::Validator kInt32 =
    NumberCheck<int32_t>(tool::ParseInt32, "a decimal number from -2147483648 to 2147483647");
const CLI::Validator kUint64 =
    NumberCheck<uint64_t>(tool::ParseUint64, "a decimal number from 0 to 18446744073709551615");
const CLI::Validator kBand =
    NumberCheck<int32_t>(ParseBandText, "START,TOP,ROWS (three decimal 32-bit numbers)");
const CLI::Validator kMasks = NumberCheck<uint32_t>(
    ParseMasksText, "R,G,B (three 32-bit masks, decimal or 0x hexadecimal)");
const CLI::Validator kFormat =
    NumberCheck<int32_t>(ParseFormatText, "a format name or a decimal format id");
const CLI::Validator kOutputFormat = NumberCheck<int32_t>(
    ParseOutputFormatText,
    "a format dibkit writes: bmp, bmp-rle, os2-1, os2-2, ico, cur, ico-png or png");
const CLI::Validator kHotspot =
    NumberCheck<int32_t>(ParseHotspotText, "X,Y (two decimal numbers from 0 to 65535)");
const CLI::Validator kJobs = NumberCheck<int32_t>(ParseJobsText, "a decimal number from 1 up");

int32_t Int32(const std::string& text, int32_t fallback) {
  int32_t v = fallback;
  if (!text.empty()) (void)tool::ParseInt32(text, &v);
  return v;
}

// The load options that `load` and `raw` share, as text until parsed.
struct LoadText {
  std::string bufferSize;
  std::string band;
  std::string pixels;
  std::string region;
  bool tolerate = false;
  bool rows = false;
};

void AddLoadOptions(CLI::App* sub, LoadText* t, bool* json) {
  sub->add_option("--buffer-size", t->bufferSize, "read buffer size in bytes (default 65536)")
      ->check(kInt32)->type_name("N");
  sub->add_option("--band", t->band,
                  "load only a band of ROWS rows: START is its first row (top-down files), TOP\n"
                  "the rows above it (bottom-up files); the bitmap still holds the whole picture")
      ->check(kBand)->type_name("START,TOP,ROWS");
  sub->add_flag("--tolerate-short-read", t->tolerate,
                "a file that ends inside the pixel data loads what is there");
  sub->add_flag("--json", *json, "print the report as JSON");
  sub->add_flag("--rows", t->rows, "report every delivered row: [index, flags]");
  sub->add_option("--pixels", t->pixels,
                  "write the bitmap's rows in storage order, BytesPerLine bytes each, to OUT")
      ->type_name("OUT");
  sub->add_option("--region", t->region,
                  "write the region as a 1-bit mask (bit 1 inside, padding 0, 4-byte stride) to\n"
                  "OUT; nothing is written when the bitmap has no region")
      ->type_name("OUT");
}

void FillLoad(const LoadText& t, tool::LoadArgs* load) {
  load->bufferSize = Int32(t.bufferSize, dibkit::kDefaultReadBufferSize);
  if (!t.band.empty()) {
    load->useBand = true;
    (void)tool::ParseBand(t.band, load->band);
  }
  load->tolerateShortRead = t.tolerate;
  load->rows = t.rows;
  load->pixelsPath = t.pixels;
  load->regionPath = t.region;
}

int Run(int argc, char** argv) {
  CLI::App app{kDescription, "dibkit"};
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(kFooter);

  tool::Common common;
  std::string maxPixels;
  app.add_option("--max-pixels", maxPixels,
                 "largest bitmap the host sets up, in pixels (default 268435456); larger\n"
                 "images are refused with ERR_MEMORY before pixel memory is taken")
      ->check(kUint64)->type_name("N");

  // info
  tool::InfoArgs info;
  std::string infoPage;
  CLI::App* infoCmd = app.add_subcommand(
      "info", "the information query: format, size, depth, compression, orientation, colour\n"
              "order, resolution, pages");
  infoCmd->add_option("FILE", info.file, "file to describe")->required()->type_name("");
  infoCmd->add_option("--page", infoPage, "page (image) of an icon or cursor (default 1)")
      ->check(kInt32)->type_name("N");
  infoCmd->add_flag("--json", common.json, "print the report as JSON");

  // load
  tool::LoadCommandArgs load;
  std::string loadPage;
  LoadText loadText;
  CLI::App* loadCmd = app.add_subcommand(
      "load", "query, set up a bitmap from the query and load: reports the bitmap");
  loadCmd->add_option("FILE", load.file, "file to load")->required()->type_name("");
  loadCmd->add_option("--page", loadPage, "page (image) of an icon or cursor (default 1)")
      ->check(kInt32)->type_name("N");
  AddLoadOptions(loadCmd, &loadText, &common.json);

  // convert
  tool::ConvertArgs convert;
  std::vector<std::string> convertFiles;
  std::string convertPage, convertFormat, convertBpp, convertToPage;
  std::string batchOutDir, batchTo, batchJobs;
  tool::BatchArgs batch;
  CLI::App* convertCmd = app.add_subcommand(
      "convert",
      "load IN (any file the filter reads, or PNG) and save it as OUT through the filter (or as\n"
      "PNG through the host); with --out-dir, convert every IN (a folder stands for the files\n"
      "in it) into DIR as DIR/<name>.<extension of --to>\n"
      "  dibkit convert IN OUT [OPTIONS]\n"
      "  dibkit convert IN... --out-dir DIR --to NAME [--bpp N] [--jobs N] [--force]\n"
      "                 [--all-pages] [--json]");
  convertCmd->add_option("FILES", convertFiles, "IN OUT; with --out-dir, the inputs IN...")
      ->required()->type_name("");
  convertCmd->add_option("--page", convertPage, "page (image) of IN (default 1)")->check(kInt32)->type_name("N");
  convertCmd->add_option("--format", convertFormat,
                         "format of OUT, a name or numeric id passed to the filter unchanged\n"
                         "(default: from OUT's extension: png, bmp, dib, rle, ico, cur)")
      ->check(kFormat)->type_name("NAME");
  convertCmd->add_option("--bpp", convertBpp,
                         "bits per pixel of OUT (default: IN's when the format allows it, else\n"
                         "the smallest allowed above it, else the largest); PNG output is\n"
                         "always 8-bit RGBA")
      ->check(kInt32)->type_name("N");
  convertCmd->add_flag("--insert", convert.save.insert,
                       "add the image to an existing icon or cursor (OPT_INSERT_PAGE)");
  convertCmd->add_flag("--replace", convert.save.replace,
                       "replace an image of an existing icon or cursor (OPT_REPLACE_PAGE)");
  convertCmd->add_option("--to-page", convertToPage,
                         "page of OUT for --insert or --replace: the save options' PageNumber\n"
                         "(default 0)")
      ->check(kInt32)->type_name("N");
  convertCmd->add_flag("--save-insert", convert.save.saveInsert, "set SAVE_INSERT in the save flags");
  convertCmd->add_option("--out-dir", batchOutDir,
                         "batch: write every input's output into DIR (made when missing)")
      ->type_name("DIR");
  convertCmd->add_option("--to", batchTo, "batch: the output format, a name of a format written")
      ->check(kOutputFormat)->type_name("NAME");
  convertCmd->add_option("--jobs", batchJobs,
                         "batch: conversions at a time (default: the number of cores)")
      ->check(kJobs)->type_name("N");
  convertCmd->add_flag("--force", batch.force, "batch: replace outputs that exist (default: keep them)");
  convertCmd->add_flag("--all-pages", batch.allPages,
                       "batch: every page of an icon or cursor, as DIR/<name>.<page>.<extension>");
  convertCmd->add_flag("--json", common.json,
                       "print the report as JSON (batch: one object per output, one a line)");

  // icon
  std::vector<std::string> iconFiles;
  std::string iconBpp, iconHotspot;
  tool::IconArgs icon;
  bool iconExtract = false;
  CLI::App* iconCmd = app.add_subcommand(
      "icon",
      "build an icon (OUT.ico) or cursor (OUT.cur) of one image per IN, in the order given;\n"
      "with --extract, write every page of FILE as DIR/<name>.<page>.png\n"
      "  dibkit icon OUT IN... [--png] [--bpp N] [--hotspot X,Y]\n"
      "  dibkit icon --extract FILE DIR");
  iconCmd->add_option("FILES", iconFiles, "OUT IN...; with --extract, FILE DIR")
      ->required()->type_name("");
  iconCmd->footer(
      "Without --bpp each source keeps its alpha: one with only clear and opaque pixels (or\n"
      "none) becomes a 24-bit bitmap image whose AND mask is clear where alpha is 0; one with\n"
      "partial alpha becomes a 32-bit PNG-compressed image, as does a side of 256 (the largest\n"
      "an icon holds) and every image with --png. --bpp 32 asks for PNG-compressed images, as\n"
      "bitmap images hold at most 24 bits. A cursor holds bitmap images only, at most 255\n"
      "pixels a side; partial alpha becomes its mask (clear where alpha is 0).");
  iconCmd->add_flag("--png", icon.png, "make every image PNG-compressed (not for cursors)");
  iconCmd->add_option("--bpp", iconBpp, "bits per pixel of every image")->check(kInt32)->type_name("N");
  iconCmd->add_option("--hotspot", iconHotspot,
                      "a cursor's hot spot, written into every entry (default 0,0)")
      ->check(kHotspot)->type_name("X,Y");
  iconCmd->add_flag("--extract", iconExtract, "write FILE's pages as PNG files into DIR");

  // raw
  tool::RawArgs raw;
  std::string rawFormat, rawWidth, rawHeight, rawBpp, rawOffset, rawMasks;
  LoadText rawText;
  CLI::App* rawCmd = app.add_subcommand(
      "raw", "load headerless DIB pixel data with the geometry given; reports like load and,\n"
             "with OUT, saves like convert");
  rawCmd->add_option("IN", raw.in, "file of pixel data")->required()->type_name("");
  rawCmd->add_option("OUT", raw.out, "file to write; its extension names the format")->type_name("");
  rawCmd->add_option("--width", rawWidth, "width in pixels")->required()->check(kInt32)->type_name("N");
  rawCmd->add_option("--height", rawHeight, "height in pixels")->required()->check(kInt32)->type_name("N");
  rawCmd->add_option("--bpp", rawBpp, "bits per pixel")->required()->check(kInt32)->type_name("N");
  rawCmd->add_option("--format", rawFormat,
                     "kind of the data: raw (default), raw-rle4, raw-rle8, raw-bitfields")
      ->check(kFormat)->type_name("NAME");
  rawCmd->add_option("--offset", rawOffset, "byte offset of the pixel data in IN (sets bUseOffset)")->check(kUint64)->type_name("N");
  rawCmd->add_option("--palette", raw.palettePath,
                     "file of 4-byte blue, green, red, reserved entries (sets RAW_PALETTE; a\n"
                     "short file leaves the other entries zero)")
      ->type_name("FILE");
  rawCmd->add_option("--masks", rawMasks,
                     "bit-field masks R,G,B, each decimal or 0x hexadecimal (sets RAW_MASKS)")->check(kMasks)->type_name("R,G,B");
  AddLoadOptions(rawCmd, &rawText, &common.json);

  // pages
  tool::PagesArgs pages;
  CLI::App* pagesCmd = app.add_subcommand(
      "pages", "one line per image of an icon or cursor (a bitmap file has one): page, format,\n"
               "size, depth, PNG or bitmap");
  pagesCmd->add_option("FILE", pages.file, "file to list")->required()->type_name("");
  pagesCmd->add_flag("--json", common.json, "print the list as a JSON array");

  // delete-page
  tool::DeletePageArgs del;
  std::string delPage;
  CLI::App* delCmd = app.add_subcommand(
      "delete-page", "remove image N from an icon or cursor file (its data stays in the file,\n"
                     "unreferenced; the only image is never removed)");
  delCmd->add_option("FILE", del.file, "icon or cursor file")->required()->type_name("");
  delCmd->add_option("N", delPage, "page to remove")->required()->check(kInt32)->type_name("");
  delCmd->add_flag("--json", common.json, "print the report as JSON");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // Before any command is chosen CLI11 only says that one is required;
    // name the word it could not place instead.
    const std::vector<std::string> left = app.remaining();
    const bool noCommand = app.get_subcommands().empty() && e.get_name() == "RequiredError";
    if (noCommand && !left.empty() && left.front().rfind("-", 0) == 0) {
      std::fprintf(stderr, "dibkit: unknown option '%s'\n", left.front().c_str());
    } else if (noCommand) {
      const std::string what = left.empty() ? std::string("a command is required")
                                            : "unknown command '" + left.front() + "'";
      std::fprintf(stderr,
                   "dibkit: %s; the commands are info, load, convert, raw, pages, "
                   "delete-page and icon\n",
                   what.c_str());
    } else {
      std::fprintf(stderr, "dibkit: %s\n", e.what());
    }
    std::fprintf(stderr, "Run 'dibkit --help' for usage.\n");
    return tool::kExitUsage;
  }

  if (!maxPixels.empty()) (void)tool::ParseUint64(maxPixels, &common.maxPixels);

  if (*infoCmd) {
    info.page = Int32(infoPage, 1);
    return tool::RunInfo(common, info);
  }
  if (*loadCmd) {
    load.load.page = Int32(loadPage, 1);
    FillLoad(loadText, &load.load);
    return tool::RunLoad(common, load);
  }
  if (*convertCmd) {
    const auto usage = [](const char* what) {
      std::fprintf(stderr, "dibkit: convert: %s\nRun 'dibkit convert --help' for usage.\n", what);
      return tool::kExitUsage;
    };
    if (!batchOutDir.empty()) {
      if (batchTo.empty()) return usage("--out-dir needs --to NAME, the output format");
      if (!convertFormat.empty() || !convertPage.empty() || !convertToPage.empty() ||
          convert.save.insert || convert.save.replace || convert.save.saveInsert) {
        return usage("--format, --page, --insert, --replace, --to-page and --save-insert are "
                     "for one conversion; a batch takes --to");
      }
      batch.inputs = convertFiles;
      batch.outDir = batchOutDir;
      (void)dibkit::ParseFormat(batchTo, &batch.format);
      if (!convertBpp.empty()) {
        batch.hasBpp = true;
        batch.bitsPerPixel = Int32(convertBpp, 0);
      }
      batch.jobs = Int32(batchJobs, 0);
      return tool::RunBatch(common, batch);
    }
    if (!batchTo.empty() || !batchJobs.empty() || batch.force || batch.allPages) {
      return usage("--to, --jobs, --force and --all-pages are for a batch: give --out-dir DIR");
    }
    if (convertFiles.size() != 2) {
      return usage("give IN and OUT, or inputs with --out-dir DIR --to NAME");
    }
    convert.in = convertFiles[0];
    convert.out = convertFiles[1];
    convert.page = Int32(convertPage, 1);
    if (!convertFormat.empty()) {
      convert.save.hasFormat = dibkit::ParseFormat(convertFormat, &convert.save.format);
    }
    if (!convertBpp.empty()) {
      convert.save.hasBpp = true;
      convert.save.bitsPerPixel = Int32(convertBpp, 0);
    }
    convert.save.toPage = Int32(convertToPage, 0);
    return tool::RunConvert(common, convert);
  }
  if (*iconCmd) {
    const auto usage = [](const char* what) {
      std::fprintf(stderr, "dibkit: icon: %s\nRun 'dibkit icon --help' for usage.\n", what);
      return tool::kExitUsage;
    };
    if (iconExtract) {
      if (icon.png || !iconBpp.empty() || !iconHotspot.empty()) {
        return usage("--extract takes no --png, --bpp or --hotspot");
      }
      if (iconFiles.size() != 2) return usage("--extract takes FILE and DIR");
      tool::ExtractArgs extract{iconFiles[0], iconFiles[1]};
      return tool::RunExtract(common, extract);
    }
    if (iconFiles.size() < 2) return usage("give OUT and at least one IN");
    icon.out = iconFiles[0];
    icon.inputs.assign(iconFiles.begin() + 1, iconFiles.end());
    int32_t kind = 0;
    const bool cursor = tool::FormatFromExtension(icon.out, &kind) && kind == FMT_CUR;
    if (!iconHotspot.empty()) {
      if (!cursor) return usage("--hotspot is for a cursor: name OUT *.cur");
      icon.hasHotspot = ParseHotspot(iconHotspot, icon.hotspot);
    }
    if (cursor && icon.png) return usage("a cursor holds bitmap images only: --png is for icons");
    if (!iconBpp.empty()) {
      icon.hasBpp = true;
      icon.bitsPerPixel = Int32(iconBpp, 0);
    }
    return tool::RunIcon(common, icon);
  }
  if (*rawCmd) {
    raw.width = Int32(rawWidth, 0);
    raw.height = Int32(rawHeight, 0);
    raw.bitsPerPixel = Int32(rawBpp, 0);
    if (!rawFormat.empty()) (void)dibkit::ParseFormat(rawFormat, &raw.format);
    if (!rawOffset.empty()) {
      raw.useOffset = true;
      (void)tool::ParseUint64(rawOffset, &raw.offset);
    }
    if (!rawMasks.empty()) raw.hasMasks = tool::ParseMasks(rawMasks, raw.masks);
    FillLoad(rawText, &raw.load);
    return tool::RunRaw(common, raw);
  }
  if (*pagesCmd) return tool::RunPages(common, pages);
  if (*delCmd) {
    del.page = Int32(delPage, 0);
    return tool::RunDeletePage(common, del);
  }
  return tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  dibkit::InstallSignalCleanup();
  try {
    const int code = Run(argc, argv);
    std::cout.flush();
    return code;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "dibkit: %s (%s, %d)\n", dibkit::StatusText(ERR_MEMORY),
                 dibkit::StatusName(ERR_MEMORY), ERR_MEMORY);
    return tool::kExitStatus;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dibkit: %s\n", e.what());
    return tool::kExitStatus;
  }
}
