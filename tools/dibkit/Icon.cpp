// `dibkit icon`: an icon or cursor of one image per source in one call, and
// `icon --extract`: every page of one as a PNG file. The file is built by
// the filter alone, on a temporary file beside OUT: the first image as a new
// file through its save, every next one appended through its insert road;
// the command only writes a cursor's hot spot into the finished directory.
//
// What an image becomes, without --bpp: an icon's bitmap images hold at most
// 24 bits and a 1-bit AND mask, the filter's 32-bit images are PNG streams.
// So a source whose alpha is only fully clear or fully opaque (or that has
// none) becomes a 24-bit bitmap image whose mask carries that alpha exactly;
// a source with partial alpha becomes a 32-bit PNG-compressed image, which
// keeps it; a side of 256 (or --png) always gives a PNG-compressed image. A
// cursor holds bitmap images only: partial alpha there becomes the mask's
// clear (alpha 0) or opaque (any other alpha).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "Report.h"
#include "Saving.h"

namespace dibkit::tool {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kLargestBitmapSide = 255;
constexpr long kDirectoryHeader = 6;
constexpr long kEntrySize = 16;

// Every entry's two 16-bit fields that a cursor uses for its hot spot.
int32_t WriteHotspots(const std::string& path, uint16_t x, uint16_t y) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return ERR_OPEN;
  uint8_t header[kDirectoryHeader];
  int32_t status = SUCCESS;
  if (std::fread(header, 1, sizeof header, f) != sizeof header) status = ERR_READ;
  const int count = header[4] | (header[5] << 8);
  const uint8_t fields[4] = {static_cast<uint8_t>(x & 0xFF), static_cast<uint8_t>(x >> 8),
                             static_cast<uint8_t>(y & 0xFF), static_cast<uint8_t>(y >> 8)};
  for (int i = 0; status == SUCCESS && i < count; ++i) {
    if (std::fseek(f, kDirectoryHeader + kEntrySize * i + 4, SEEK_SET) != 0 ||
        std::fwrite(fields, 1, sizeof fields, f) != sizeof fields) {
      status = ERR_WRITE;
    }
  }
  if (std::fclose(f) != 0 && status == SUCCESS) status = ERR_WRITE;
  return status;
}

std::string Kind(bool png, int32_t bpp) {
  return std::string(png ? "PNG-compressed" : "bitmap") + " at " + Depth(bpp);
}

// `icon OUT IN...` builds an icon or cursor; `icon --extract FILE DIR`
// writes its pages as PNG files.
struct IconArgs {
  std::string out;
  std::vector<std::string> inputs;
  bool png = false;                 // every image PNG-compressed
  bool hasBpp = false;
  int32_t bitsPerPixel = 0;
  bool hasHotspot = false;
  std::array<uint16_t, 2> hotspot{0, 0};  // x, y
};

struct ExtractArgs {
  std::string file;
  std::string dir;
  bool force = false;  // replace pages written before
};

int RunIcon(const Common& common, const IconArgs& args) {
  int32_t outFormat = FMT_ICO;
  const bool cursor = FormatFromExtension(args.out, &outFormat) && outFormat == FMT_CUR;
  // Standard output takes the finished file: it is built in the temporary
  // folder and copied out; the listing then goes to stderr. A file is a new
  // file on the safe road, built by the filter in place on its temporary
  // file and renamed over OUT once whole.
  const bool toStdout = args.out == "-";
  if (toStdout) ReportsToStderr();
  SafeWrite temp(toStdout ? TemporaryFolder() + "/dibkit-icon-" + std::to_string(::getpid()) : args.out);
  int32_t st = temp.Begin();
  if (st != SUCCESS) {
    ReportError(args.out, st, "", temp.report().problem);
    return kExitStatus;
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < args.inputs.size(); ++i) {
    const std::string& in = args.inputs[i];
    Bitmap bitmap;
    std::string stage;
    std::string words;
    // An icon image is at most 256 pixels a side: a larger source is refused
    // from its header, before it is decoded.
    st = LoadSource(common, in, 1, true, &bitmap, &stage, &words, 256);
    const AlphaUse alpha = st == SUCCESS ? AlphaOf(bitmap) : AlphaUse::kNone;
    // The AND mask comes from the alpha: clear where alpha is 0.
    if (st == SUCCESS && alpha != AlphaUse::kNone) st = RegionFromAlpha(&bitmap);
    if (st != SUCCESS) {
      ReportError(in, st, "", words);
      return kExitStatus;
    }
    const bool bigSide = bitmap.Width() > kLargestBitmapSide || bitmap.Height() > kLargestBitmapSide;
    const bool wants32 = args.hasBpp ? args.bitsPerPixel == 32 : alpha == AlphaUse::kPartial;
    const bool png = !cursor && (args.png || bigSide || wants32);
    SaveOptions options;
    options.inPlace = true;
    options.format = cursor ? FMT_CUR : png ? FMT_ICO_PNG : FMT_ICO;
    options.bitsPerPixel = args.hasBpp ? args.bitsPerPixel : png ? 32 : 24;
    if (i > 0) {
      // Appended behind the images already there.
      options.optionFlags = OPT_INSERT_PAGE;
      options.page = -1;
    }
    SaveReport saved;
    st = Save(bitmap, temp.path(), options, &saved);
    if (st != SUCCESS) {
      ReportError(args.out, st, "image " + std::to_string(i + 1) + " (" + in + "): ");
      if (st == ERR_BPP || st == ERR_SIZE) {
        std::fprintf(stderr, "dibkit: %s\n", AllowedText(saved.format).c_str());
      }
      return kExitStatus;
    }
    lines.push_back("page " + std::to_string(i + 1) + ": " + Printable(in) + ", " +
                    std::to_string(bitmap.Width()) + " x " + std::to_string(bitmap.Height()) +
                    ", " + Kind(png, options.bitsPerPixel));
  }
  if (cursor && args.hasHotspot) {
    st = WriteHotspots(temp.path(), args.hotspot[0], args.hotspot[1]);
    if (st != SUCCESS) {
      ReportError(args.out, st, "the hot spot: ");
      return kExitStatus;
    }
  }
  if (toStdout) {
    uint64_t size = 0;
    st = CopyToStdout(temp.path(), &size);
  } else {
    st = temp.Commit();
  }
  if (st != SUCCESS) {
    ReportError(args.out, st, "", temp.report().problem);
    return kExitStatus;
  }
  std::cout << Printable(args.out) << ": " << args.inputs.size()
            << (args.inputs.size() == 1 ? " image" : " images") << '\n';
  for (const std::string& line : lines) std::cout << "  " << line << '\n';
  return kExitOk;
}

int RunExtract(const Common& common, const ExtractArgs& args) {
  _FILEINFO info{};
  int32_t optionsPage = 0;
  int32_t st = Info(args.file, 1, &info, &optionsPage);
  if (st != SUCCESS) {
    ReportError(args.file, st);
    return kExitStatus;
  }
  std::error_code ec;
  fs::create_directories(args.dir, ec);
  if (!fs::is_directory(args.dir, ec)) {
    ReportError(args.dir, ERR_CREATE, "the output folder: ");
    return kExitStatus;
  }
  const int32_t pages = info.TotalPages > 0 ? info.TotalPages : 1;
  const std::string stem = args.dir + "/" + Stem(args.file);
  int failed = 0;
  for (int32_t p = 1; p <= pages; ++p) {
    Bitmap bitmap;
    std::string stage;
    std::string words;
    st = LoadSource(common, args.file, p, false, &bitmap, &stage, &words);
    if (st != SUCCESS) {
      ReportError(args.file, st, "page " + std::to_string(p) + ": ", words);
      ++failed;
      continue;
    }
    const std::string out = stem + "." + std::to_string(p) + ".png";
    const ConvertReport r = SaveOutput(bitmap, out, FMT_PNG, SaveArgs{}, !args.force);
    if (r.status != SUCCESS) {
      ReportSaveError(out, r);
      ++failed;
      continue;
    }
    if (r.kept) {
      std::cout.flush();
      std::fprintf(stderr, "dibkit: %s: kept: the file exists (--force replaces it)\n",
                   Printable(out).c_str());
      continue;
    }
    std::cout << Printable(out) << '\n';
  }
  return failed > 0 ? kExitStatus : kExitOk;
}

}  // namespace

Command AddIconCommand(CLI::App& app, Common& common) {
  struct Parsed {
    std::vector<std::string> files;
    IconArgs icon;
    bool extract = false;
    bool force = false;
  };
  auto p = std::make_shared<Parsed>();
  CLI::App* sub = app.add_subcommand(
      "icon",
      "build an icon (OUT.ico) or cursor (OUT.cur) of one image per IN, in the order given;\n"
      "with --extract, write every page of FILE as DIR/<name>.<page>.png\n"
      "  dibkit icon OUT IN... [--png] [--bpp N] [--hotspot X,Y]   (OUT - : standard output)\n"
      "  dibkit icon --extract FILE DIR [--force]\n"
      "OUT is replaced when it exists; --extract keeps the files that exist unless --force.");
  sub->add_option("FILES", p->files, "OUT IN...; with --extract, FILE DIR")
      ->required()->type_name("");
  sub->footer(
      "Without --bpp each source keeps its alpha: one with only clear and opaque pixels (or\n"
      "none) becomes a 24-bit bitmap image whose AND mask is clear where alpha is 0; one with\n"
      "partial alpha becomes a 32-bit PNG-compressed image, as does a side of 256 (the largest\n"
      "an icon holds) and every image with --png. --bpp 32 asks for PNG-compressed images, as\n"
      "bitmap images hold at most 24 bits. A cursor holds bitmap images only, at most 255\n"
      "pixels a side; partial alpha becomes its mask (clear where alpha is 0).");
  CLI::Option* png =
      sub->add_flag("--png", p->icon.png, "make every image PNG-compressed (not for cursors)");
  CLI::Option* bpp = sub->add_option("--bpp", p->icon.bitsPerPixel, "bits per pixel of every image")
                         ->transform(Int32())->type_name("N");
  CLI::Option* hotspot =
      sub->add_option("--hotspot", p->icon.hotspot,
                      "a cursor's hot spot, written into every entry (default 0,0)")
          ->delimiter(',')
          ->transform(Decimal(0, 65535, "a decimal number from 0 to 65535"))
          ->type_name("X,Y");
  CLI::Option* extract =
      sub->add_flag("--extract", p->extract,
                    "write FILE's pages as PNG files into DIR (pages that exist there are kept)");
  sub->add_flag("--force", p->force, "with --extract: replace the PNG files that exist")
      ->needs(extract);
  for (CLI::Option* o : {png, bpp, hotspot}) o->excludes(extract);

  return {sub, [&common, p, bpp, hotspot] {
            if (p->extract) {
              if (p->files.size() != 2) return UsageError("icon", "--extract takes FILE and DIR");
              return RunExtract(common, ExtractArgs{p->files[0], p->files[1], p->force});
            }
            if (p->files.size() < 2) return UsageError("icon", "give OUT and at least one IN");
            IconArgs& icon = p->icon;
            icon.out = p->files[0];
            icon.inputs.assign(p->files.begin() + 1, p->files.end());
            int32_t kind = 0;
            const bool cursor = FormatFromExtension(icon.out, &kind) && kind == FMT_CUR;
            icon.hasHotspot = hotspot->count() > 0;
            if (icon.hasHotspot && !cursor) {
              return UsageError("icon", "--hotspot is for a cursor: name OUT *.cur");
            }
            if (cursor && icon.png) {
              return UsageError("icon", "a cursor holds bitmap images only: --png is for icons");
            }
            icon.hasBpp = bpp->count() > 0;
            return RunIcon(common, icon);
          }};
}

}  // namespace dibkit::tool
