// `dibkit info` and `dibkit pages`: the information query on a file, and on
// every page of an icon or cursor.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "Problems.h"
#include "Report.h"
#include "dibkit/icons.h"

namespace dibkit::tool {

namespace {

// The hot spot of page `page` (from 1) of a cursor, from its directory
// entry; false for a file that is no cursor or has no such page.
bool CursorHotspot(const IconDirectory& dir, int32_t page, int32_t xy[2]) {
  if (dir.type != 2 || page < 1 || static_cast<size_t>(page) > dir.entries.size()) return false;
  xy[0] = dir.entries[static_cast<size_t>(page) - 1].planes;
  xy[1] = dir.entries[static_cast<size_t>(page) - 1].bitCount;
  return true;
}

struct InfoArgs {
  std::string file;
  int32_t page = 1;
};

int RunInfo(const Common& common, const InfoArgs& args) {
  _FILEINFO info{};
  int32_t optionsPage = args.page;
  InfoWritten w;
  const int32_t st = Info(args.file, args.page, &info, &optionsPage, &w);
  // The query is handed an open file and never opens one: ERR_OPEN is the
  // host's open.
  const bool opened = st != ERR_OPEN;
  IconDirectory dir;
  int32_t hotspot[2] = {0, 0};
  const bool cursor = st == SUCCESS && ReadIconDirectory(args.file, &dir) == SUCCESS &&
                      CursorHotspot(dir, info.PageNumber > 0 ? info.PageNumber : args.page, hotspot);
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
    if (cursor) j["hotspot"] = {hotspot[0], hotspot[1]};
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
    if (cursor) std::cout << "  hot spot:     " << hotspot[0] << "," << hotspot[1] << '\n';
  }
  if (st != SUCCESS) ReportError(args.file, st, "", QueryWords(st, args.file, args.page, info, w));
  return ExitFor(st);
}

struct PageResult {
  int32_t page = 0;
  int32_t status = SUCCESS;
  _FILEINFO info{};
  InfoWritten written;
};

bool IsPngPage(const _FILEINFO& info) {
  // Every page of an icon that holds a PNG-compressed or 256-pixel image
  // reports FMT_ICO_PNG; only a PNG stream's own answer names "PNG".
  return info.Format == FMT_ICO_PNG && CompressionText(info) == "PNG";
}

int RunPages(const Common& common, const std::string& file) {
  std::vector<PageResult> pages;
  PageResult first;
  first.page = 1;
  int32_t optionsPage = 0;
  first.status = Info(file, 1, &first.info, &optionsPage, &first.written);
  // A bitmap file holds one image; a container says how many.
  const int32_t count = first.info.TotalPages > 0 ? first.info.TotalPages : 1;
  pages.push_back(first);
  for (int32_t p = 2; p <= count && first.status != ERR_OPEN; ++p) {
    PageResult r;
    r.page = p;
    r.status = Info(file, p, &r.info, &optionsPage, &r.written);
    pages.push_back(r);
  }

  IconDirectory dir;
  if (first.status == SUCCESS) (void)ReadIconDirectory(file, &dir);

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
      const InfoWritten& w = r.written;
      if (w.format) {
        o["format"] = Value(r.info.Format);
        o["format_name"] = FormatNameJson(r.info.Format);
      }
      if (w.width) o["width"] = Value(r.info.Width);
      if (w.height) o["height"] = Value(r.info.Height);
      if (w.bitsPerPixel) o["bits_per_pixel"] = Value(r.info.BitsPerPixel);
      if (w.format) o["png"] = IsPngPage(r.info);
      int32_t xy[2];
      if (CursorHotspot(dir, r.page, xy)) o["hotspot"] = {xy[0], xy[1]};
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
                  << (IsPngPage(r.info) ? "PNG" : "bitmap");
        int32_t xy[2];
        if (CursorHotspot(dir, r.page, xy)) std::cout << ", hot spot " << xy[0] << "," << xy[1];
        std::cout << '\n';
      } else {
        const std::string words = QueryWords(r.status, file, r.page, r.info, r.written);
        std::cout << "refused: " << (words.empty() ? StatusText(r.status) : words) << " ("
                  << StatusName(r.status) << ", " << r.status << ")\n";
      }
    }
  }
  if (failed != nullptr) {
    ReportError(file, failed->status,
                failed->status == ERR_OPEN ? "" : "page " + std::to_string(failed->page) + ": ",
                QueryWords(failed->status, file, failed->page, failed->info, failed->written));
    return kExitStatus;
  }
  return kExitOk;
}

}  // namespace

Command AddInfoCommand(CLI::App& app, Common& common) {
  auto args = std::make_shared<InfoArgs>();
  CLI::App* sub = app.add_subcommand(
      "info", "the information query: format, size, depth, compression, orientation, colour\n"
              "order, resolution, pages");
  sub->add_option("FILE", args->file, "file to describe")->required()->type_name("");
  sub->add_option("--page", args->page, "page (image) of an icon or cursor (default 1)")
      ->transform(Int32())->type_name("N");
  sub->add_flag("--json", common.json, "print the report as JSON");
  return {sub, [&common, args] { return RunInfo(common, *args); }};
}

Command AddPagesCommand(CLI::App& app, Common& common) {
  auto file = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand(
      "pages", "one line per image of an icon or cursor (a bitmap file has one): page, format,\n"
               "size, depth, PNG or bitmap, and a cursor's hot spot");
  sub->add_option("FILE", *file, "file to list")->required()->type_name("");
  sub->add_flag("--json", common.json, "print the list as a JSON array");
  return {sub, [&common, file] { return RunPages(common, *file); }};
}

}  // namespace dibkit::tool
