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
    "Not built yet: saving through the filter. `convert` and `raw` write PNG files only; any\n"
    "other output format (bmp, dib, rle, ico, cur, or --format) gives ERR_UNSUPPORTED (-16),\n"
    "as the filter's save does for now, exits 1 and leaves OUT as it was. `delete-page` gives\n"
    "the filter's ERR_UNSUPPORTED and changes nothing.\n"
    "\n"
    "--max-pixels N, before or after the command, sets the host's pixel limit for any command.\n"
    "Any status other than SUCCESS prints `dibkit: FILE: <what went wrong> (NAME, N)` on stderr\n"
    "and exits 1; with --json the JSON report (with \"stage\": open, info, setup, load or save)\n"
    "is printed on stdout as well. Usage errors exit 2. Numbers are decimal; masks also take\n"
    "0x hexadecimal; negative numbers may be given as their own argument (--page -5).\n"
    "Format names: bmp (6), bmp-rle (84), os2-1 (14), os2-2 (74), ico (91), cur (92),\n"
    "ico-png (321), png (75), and for reading only raw, raw-rle4, raw-rle8, raw-bitfields\n"
    "(156 to 159).";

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
  std::string convertPage, convertFormat, convertBpp, convertToPage;
  CLI::App* convertCmd = app.add_subcommand(
      "convert", "load IN (any file the filter reads, or PNG) and save it as OUT; only PNG\n"
                 "output is built yet");
  convertCmd->add_option("IN", convert.in, "file to load")->required()->type_name("");
  convertCmd->add_option("OUT", convert.out, "file to write")->required()->type_name("");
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
  convertCmd->add_flag("--insert", convert.save.insert, "add the image to an existing icon or cursor");
  convertCmd->add_flag("--replace", convert.save.replace,
                       "replace an image of an existing icon or cursor");
  convertCmd->add_option("--to-page", convertToPage, "page of OUT for --insert or --replace (default 0)")
      ->check(kInt32)->type_name("N");
  convertCmd->add_flag("--save-insert", convert.save.saveInsert, "set SAVE_INSERT in the save flags");
  convertCmd->add_flag("--json", common.json, "print the report as JSON");

  // raw
  tool::RawArgs raw;
  std::string rawFormat, rawWidth, rawHeight, rawBpp, rawOffset, rawMasks;
  LoadText rawText;
  CLI::App* rawCmd = app.add_subcommand(
      "raw", "load headerless DIB pixel data with the geometry given; reports like load and,\n"
             "with OUT, saves like convert (only PNG output is built yet)");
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
      "delete-page", "remove image N from an icon or cursor file (not built yet: the filter\n"
                     "answers ERR_UNSUPPORTED)");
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
                   "dibkit: %s; the commands are info, load, convert, raw, pages and "
                   "delete-page\n",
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
