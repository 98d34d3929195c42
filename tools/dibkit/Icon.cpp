// `dibkit icon`: an icon or cursor from pictures in one call, and
// `icon --extract`: every page of one as a PNG file. The host's icon-set
// builder chooses the picture for each size, scales and centres it and
// writes the pages through the filter's save and insert roads, on a
// temporary file beside OUT that replaces OUT once whole.
//
// What an image becomes: below 256 a 32-bit bitmap image (alpha, and the AND
// mask made from it: clear where alpha is 0), at 256 a PNG-compressed 32-bit
// image; --png makes every image PNG-compressed; --bpp LIST writes each size
// at each depth listed (palettes from the host's quantiser, masks from the
// alpha). A cursor holds bitmap images only, at most 255 pixels a side.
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
#include "dibkit/icons.h"

namespace dibkit::tool {

namespace {

namespace fs = std::filesystem;

std::string Kind(const IconImage& image) {
  return std::string(image.format == FMT_ICO_PNG ? "PNG-compressed" : "bitmap") + " at " +
         Depth(image.bitsPerPixel);
}

// `icon OUT IN...` builds an icon or cursor; `icon --extract FILE DIR`
// writes its pages as PNG files.
struct IconArgs {
  std::string out;
  std::vector<std::string> inputs;
  bool png = false;                 // every image PNG-compressed
  std::vector<int32_t> depths;      // --bpp LIST; empty: the default kinds
  std::vector<int32_t> sizes;       // --sizes LIST; empty: one per input (or the default set)
  bool upscale = false;
  bool hasHotspot = false;
  std::array<int32_t, 2> hotspot{0, 0};  // x, y, for the largest image
};

struct ExtractArgs {
  std::string file;
  std::string dir;
  bool force = false;  // replace pages written before
};

std::string Size(int32_t w, int32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

int RunIcon(const Common& common, const IconArgs& args) {
  IconSetOptions options;
  int32_t outFormat = FMT_ICO;
  options.cursor = FormatFromExtension(args.out, &outFormat) && outFormat == FMT_CUR;
  options.sizes = args.sizes;
  options.upscale = args.upscale;
  options.png = args.png;
  options.depths = args.depths;
  options.hasHotspot = args.hasHotspot;
  options.hotspot[0] = args.hotspot[0];
  options.hotspot[1] = args.hotspot[1];
  const int32_t format = options.cursor ? FMT_CUR : FMT_ICO;

  std::vector<Rgba> pictures;
  for (const std::string& in : args.inputs) {
    Bitmap bitmap;
    std::string stage;
    std::string words;
    // A picture larger than the builder takes is refused from its header,
    // before it is decoded.
    int32_t st = LoadSource(common, in, 1, true, &bitmap, &stage, &words, kLargestIconSource);
    Rgba picture;
    if (st == SUCCESS) st = ToRgba(bitmap, &picture);
    if (st == SUCCESS && (picture.width == 0 || picture.height == 0)) {
      st = ERR_SIZE;
      words = "a picture of no pixels makes no icon image";
    }
    if (st != SUCCESS) {
      ReportError(in, st, "", words);
      return kExitStatus;
    }
    pictures.push_back(std::move(picture));
  }

  std::vector<IconImage> images;
  IconSetReport report;
  int32_t st = PlanIconSet(pictures, options, &images, &report);
  if (report.hotspotOutside) {
    int32_t w = 0;
    int32_t h = 0;
    std::vector<IconImage> unspotted;
    IconSetOptions plain = options;
    plain.hasHotspot = false;
    if (PlanIconSet(pictures, plain, &unspotted) == SUCCESS) {
      for (const IconImage& i : unspotted) {
        if (i.picture.width * i.picture.height > w * h) {
          w = i.picture.width;
          h = i.picture.height;
        }
      }
    }
    return UsageError("icon", "the hot spot " + std::to_string(args.hotspot[0]) + "," +
                                  std::to_string(args.hotspot[1]) + " lies outside the largest image (" +
                                  Size(w, h) + ")");
  }
  if (st != SUCCESS) {
    if (st == ERR_SIZE && report.size > 0) {
      ReportError(args.out, st, "",
                  "no input is " + std::to_string(report.size) +
                      " pixels or larger; give a larger one, or --upscale to scale up");
    } else if (st == ERR_SIZE && report.source >= 0) {
      const Rgba& p = pictures[static_cast<size_t>(report.source)];
      ReportError(args.inputs[static_cast<size_t>(report.source)], st, "",
                  std::max(p.width, p.height) > kLargestIconSource
                      ? "a picture of " + Size(p.width, p.height) + " is larger than icon sets are made from (" +
                            std::to_string(kLargestIconSource) + " pixels a side)"
                      : "a picture of " + Size(p.width, p.height) + " is larger than " +
                            (options.cursor ? "a cursor image (255 x 255)" : "an icon image (256 x 256)") +
                            "; give --sizes to scale it down");
    } else if (st == ERR_SIZE) {
      ReportError(args.out, st, "", "a cursor image is at most 255 pixels a side");
    } else {
      ReportError(args.out, st);
      if (st == ERR_BPP) std::fprintf(stderr, "dibkit: %s\n", AllowedText(format).c_str());
    }
    return kExitStatus;
  }

  // Standard output takes the finished file: it is built in the temporary
  // folder and copied out; the listing then goes to stderr. A file is a new
  // file on the safe road, built by the filter in place on its temporary
  // file and renamed over OUT once whole.
  const bool toStdout = args.out == "-";
  if (toStdout) ReportsToStderr();
  SafeWrite temp(toStdout ? TemporaryFolder() + "/dibkit-icon-" + std::to_string(::getpid()) : args.out);
  st = temp.Begin();
  if (st != SUCCESS) {
    ReportError(args.out, st, "", temp.report().problem);
    return kExitStatus;
  }
  st = WriteIconSet(images, temp.path(), &report, common.maxPixels);
  if (st != SUCCESS) {
    if (report.image > 0) {
      const size_t source = static_cast<size_t>(std::max(report.source, 0));
      ReportError(args.out, st, "image " + std::to_string(report.image) + " (" + args.inputs[source] + "): ");
      if (st == ERR_BPP || st == ERR_SIZE) {
        std::fprintf(stderr, "dibkit: %s\n", AllowedText(report.save.format).c_str());
      }
    } else {
      ReportError(args.out, st);
    }
    return kExitStatus;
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
  std::cout << Printable(args.out) << ": " << images.size() << (images.size() == 1 ? " image" : " images") << '\n';
  for (size_t i = 0; i < images.size(); ++i) {
    const IconImage& image = images[i];
    std::cout << "  page " << i + 1 << ": " << Printable(args.inputs[static_cast<size_t>(image.source)]) << ", "
              << Size(image.picture.width, image.picture.height) << (image.scaled ? " (scaled)" : "")
              << ", " << Kind(image);
    if (options.cursor) std::cout << ", hot spot " << image.hotspot[0] << "," << image.hotspot[1];
    std::cout << '\n';
  }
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

// A list of decimal numbers separated by commas, for CLI11: each piece a
// number from `min` to `max`.
static CLI::Validator NumberList(int32_t min, int32_t max, const std::string& what) {
  return CLI::Validator(
      [min, max, what](std::string& text) {
        size_t at = 0;
        while (true) {
          const size_t comma = text.find(',', at);
          const std::string piece = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
          bool ok = !piece.empty() && piece.size() <= 10;
          int64_t v = 0;
          for (char c : piece) {
            ok = ok && c >= '0' && c <= '9';
            if (ok) v = v * 10 + (c - '0');
          }
          if (!ok || v < min || v > max) return "'" + text + "' is not " + what;
          if (comma == std::string::npos) return std::string();
          at = comma + 1;
        }
      },
      "", "");
}

Command AddIconCommand(CLI::App& app, Common& common) {
  struct Parsed {
    std::vector<std::string> files;
    IconArgs icon;
    std::string sizes;
    std::string depths;
    std::vector<int32_t> hotspot;
    bool extract = false;
    bool force = false;
  };
  auto p = std::make_shared<Parsed>();
  CLI::App* sub = app.add_subcommand(
      "icon",
      "build an icon (OUT.ico) or cursor (OUT.cur) from pictures: one image per IN in the order\n"
      "given, or with --sizes one image per size; with --extract, write every page of FILE as\n"
      "DIR/<name>.<page>.png\n"
      "  dibkit icon OUT IN... [--sizes LIST|favicon] [--upscale] [--png] [--bpp LIST]\n"
      "                        [--hotspot X,Y]   (OUT - : standard output)\n"
      "  dibkit icon --extract FILE DIR [--force]\n"
      "OUT is replaced when it exists; --extract keeps the files that exist unless --force.");
  sub->add_option("FILES", p->files, "OUT IN...; with --extract, FILE DIR")
      ->required()->type_name("");
  sub->footer(
      "Every image below 256 pixels is a 32-bit bitmap image (its alpha, and the AND mask made\n"
      "from it: clear where alpha is 0), what Windows and browsers draw best; 256 is a\n"
      "PNG-compressed 32-bit image. --png makes every image PNG-compressed; --bpp LIST writes\n"
      "each size at each depth listed (1, 4, 8, 24, 32), palettes made by the host's quantiser,\n"
      "masks from the alpha.\n"
      "--sizes makes each size from the smallest IN at least that large, scaled down with a\n"
      "Catmull-Rom filter on premultiplied alpha (never up without --upscale); a picture that is\n"
      "not square is centred on a transparent square. One IN larger than 256 without --sizes\n"
      "gives 16, 24, 32, 48, 64, 128 and 256; --sizes favicon gives 16, 32 and 48.\n"
      "A cursor holds bitmap images only, at most 255 pixels a side; --hotspot is given for\n"
      "its largest image and scaled for the others, and must lie inside the image.");
  CLI::Option* sizes =
      sub->add_option("--sizes", p->sizes, "sides to make, from 1 to 256, or favicon (16,32,48)")
          ->check(CLI::Validator(
              [](std::string& text) {
                std::vector<int32_t> list;
                return ParseIconSizes(text, &list)
                           ? std::string()
                           : "'" + text + "' is not a list of different sides from 1 to 256, or favicon";
              },
              "", ""))
          ->type_name("LIST");
  CLI::Option* upscale =
      sub->add_flag("--upscale", p->icon.upscale, "with --sizes: scale the largest IN up to sizes larger than it");
  CLI::Option* png =
      sub->add_flag("--png", p->icon.png, "make every image PNG-compressed (not for cursors)");
  CLI::Option* bpp =
      sub->add_option("--bpp", p->depths, "bits per pixel: each size at each depth listed (32,8,4)")
          ->check(NumberList(0, INT32_MAX, "a list of depths such as 32,8,4"))
          ->type_name("LIST");
  CLI::Option* hotspot =
      sub->add_option("--hotspot", p->hotspot,
                      "a cursor's hot spot, for its largest image (default 0,0)")
          ->delimiter(',')
          ->expected(2)
          ->transform(Decimal(0, 65535, "a decimal number from 0 to 65535"))
          ->type_name("X,Y");
  CLI::Option* extract =
      sub->add_flag("--extract", p->extract,
                    "write FILE's pages as PNG files into DIR (pages that exist there are kept)");
  sub->add_flag("--force", p->force, "with --extract: replace the PNG files that exist")
      ->needs(extract);
  for (CLI::Option* o : {png, bpp, hotspot, sizes, upscale}) o->excludes(extract);
  upscale->needs(sizes);

  return {sub, [&common, p, bpp, hotspot, sizes] {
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
            if (icon.hasHotspot) icon.hotspot = {p->hotspot[0], p->hotspot[1]};
            if (cursor && icon.png) {
              return UsageError("icon", "a cursor holds bitmap images only: --png is for icons");
            }
            if (sizes->count() > 0) (void)ParseIconSizes(p->sizes, &icon.sizes);
            if (bpp->count() > 0) {
              // Any number list: a depth the images cannot take is the
              // builder's refusal, reported with what the format allows.
              std::string text = p->depths;
              size_t at = 0;
              while (true) {
                const size_t comma = text.find(',', at);
                icon.depths.push_back(std::stoi(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
                if (comma == std::string::npos) break;
                at = comma + 1;
              }
            }
            return RunIcon(common, icon);
          }};
}

}  // namespace dibkit::tool
