// `dibkit info` and `dibkit pages`: the information query on a file, and on
// every page of an icon or cursor.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Input.h"
#include "Options.h"
#include "Problems.h"
#include "Report.h"
#include "dibkit/icons.h"

namespace dibkit::tool {

namespace {

// The hot spot of page `page` (from 1) of a cursor, from its directory
// entry; false for a file that is no cursor or has no such page.
bool CursorHotspot(const IconDirectory& dir, int32_t page, int32_t xy[2]) {
  // Testing page against 1 before the cast keeps zero and negative numbers away from the
  // subtraction below. Page 1 is entry 0, and the last valid page equals the number of entries.
  if (dir.type != 2 || page < 1 || static_cast<size_t>(page) > dir.entries.size()) return false;
  // In a cursor's directory entry the two 16-bit fields that an icon uses for planes and bit count
  // hold the hot spot's x and y instead.
  xy[0] = dir.entries[static_cast<size_t>(page) - 1].planes;
  xy[1] = dir.entries[static_cast<size_t>(page) - 1].bitCount;
  return true;
}

// The parser fills this before RunInfo sees it. The one page number applies to every file named,
// also to those that a folder expands to.
struct InfoArgs {
  std::vector<std::string> files;
  int32_t page = 1;
};

// How one file's report is printed: as the only one (pretty JSON, text
// without a name on every line) or as one of several (JSON Lines, every text
// line starting with the file's name).
struct Printer {
  // Held by reference, so the Common must outlive the Printer. RunInfo and RunPages build theirs
  // on the stack and use it only until they return.
  const Common& common;
  bool many;
  // Text: the lines after the first start with the name when there are
  // several files, else with nothing (the first line names the file).
  std::string Lead(const std::string& file) const { return many ? Printable(file) + ": " : ""; }
  void Print(const Json& j) const {
    if (many) {
      std::cout << JsonLine(j) << '\n';
    } else {
      PrintJson(j);
    }
  }
};

// The query on one file (a packed DIB described from its header) and its
// report; the file's status.
int32_t InfoOne(const Printer& out, const std::string& file, int32_t page) {
  _FILEINFO info{};
  // Starts as the page asked for, because a packed DIB never passes through Info and still has
  // options_page_number printed.
  int32_t optionsPage = page;
  InfoWritten w;
  Input in;
  int32_t st = in.Open(out.common, file);
  // Separates the two failure stages of the JSON report: "open" when the input could not be had,
  // "info" when the query refused it.
  bool opened = st == SUCCESS;
  std::string words = in.words();
  if (st == SUCCESS && in.kind() == Input::Kind::kPackedDib) {
    // Open has already parsed the header, so the answer is computed from it without calling Info,
    // and w keeps its default value.
    PackedDibInfo(in.dib(), &info);
  } else if (st == SUCCESS) {
    st = Info(in.path(), page, &info, &optionsPage, &w);
    // The query is handed an open file and never opens one: ERR_OPEN is
    // the host's open.
    opened = st != ERR_OPEN;
    // The order matters: words found for a PNG stream stay, since the next line asks QueryWords
    // only when there are none yet.
    if (st == ERR_FORMAT && in.kind() == Input::Kind::kPng) words = PngWords(in.path(), false);
    if (words.empty()) words = QueryWords(st, in.path(), page, info, w);
  } else {
    // The query never ran, so no field counts as written, and the JSON below leaves out every
    // value guarded by a flag in w.
    w = InfoWritten::None();
  }
  IconDirectory dir;
  int32_t hotspot[2] = {0, 0};
  // The conditions build on each other: the directory is read only after a successful query, and
  // the hot spot is looked up only in a directory that was read. The page number the query
  // reported wins over the one asked for when it is above zero.
  const bool cursor = st == SUCCESS && in.kind() != Input::Kind::kPackedDib &&
                      ReadIconDirectory(in.path(), &dir) == SUCCESS &&
                      CursorHotspot(dir, info.PageNumber > 0 ? info.PageNumber : page, hotspot);
  if (out.common.json) {
    Json j = Head(st);
    if (st != SUCCESS) j["stage"] = opened ? "info" : "open";
    // Each value is printed only when its flag says the query wrote it. A query that fails halfway
    // can therefore still report what it had found, and an unwritten zero is not mistaken for an
    // answer.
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
    // Depends on the file having been opened, not on success, so a refused query reports it too.
    if (opened) j["options_page_number"] = optionsPage;
    if (cursor) j["hotspot"] = {hotspot[0], hotspot[1]};
    j["file"] = file;
    // A failed file still gets its JSON object here, besides the error report at the end of the
    // function.
    out.Print(j);
  } else if (st == SUCCESS) {
    const std::string lead = out.Lead(file);
    const std::string compression = CompressionText(info);
    std::cout << Printable(file) << ": " << FormatLabel(info.Format);
    if (in.kind() == Input::Kind::kPackedDib) {
      std::cout << ", a packed DIB (a " << in.dib().headerSize
                << "-byte information header, no file header), read as raw data";
    } else if (const std::string header = HeaderWords(in.path(), page); !header.empty()) {
      std::cout << ", " << header;
    }
    std::cout << '\n';
    std::cout << lead << "  size:         " << info.Width << " x " << info.Height << " pixels\n";
    std::cout << lead << "  depth:        " << Depth(info.BitsPerPixel) << '\n';
    std::cout << lead << "  compression:  " << (compression.empty() ? "none named" : compression)
              << '\n';
    std::cout << lead << "  orientation:  " << ViewText(info.ViewPerspective) << '\n';
    std::cout << lead << "  colour order: " << OrderText(info.Order) << '\n';
    std::cout << lead << "  resolution:   " << info.XResolution << " x " << info.YResolution
              << " dots per inch\n";
    // Zero means that the answer carries no page count, as for a packed DIB, whose information is
    // zeroed and never given one. It is shown as a single page.
    if (info.TotalPages > 0) {
      std::cout << lead << "  pages:        page " << info.PageNumber << " of " << info.TotalPages
                << '\n';
    } else {
      std::cout << lead << "  pages:        1\n";
    }
    std::cout << lead << "  memory:       " << info.SizeMem << " bytes\n";
    if (cursor) std::cout << lead << "  hot spot:     " << hotspot[0] << "," << hotspot[1] << '\n';
  }
  // In text mode this is all that a failed file produces, because the block above prints only on
  // success.
  if (st != SUCCESS) ReportError(file, st, "", words);
  return st;
}

// Reports the folders that could not be listed first, then the files in order. A failure is only
// remembered, so the remaining inputs are still handled and the exit code tells at the end.
int RunInfo(const Common& common, const InfoArgs& args) {
  std::vector<std::string> unreadable;
  const std::vector<std::string> files = ExpandFolders(args.files, &unreadable);
  // Unreadable folders count as well: one good file beside one such folder makes 2, so both
  // reports take the one-line form. A single folder holding one file makes 1 and is printed like a
  // file named directly.
  const Printer out{common, files.size() + unreadable.size() > 1};
  bool failed = false;
  for (const std::string& folder : unreadable) {
    failed = true;
    if (common.json) {
      Json j = Head(ERR_OPEN);
      j["stage"] = "open";
      j["file"] = folder;
      out.Print(j);
    }
    ReportError(folder, ERR_OPEN, "the folder: ");
  }
  for (const std::string& file : files) {
    if (InfoOne(out, file, args.page) != SUCCESS) failed = true;
  }
  return failed ? kExitStatus : kExitOk;
}

// One page's answer with its own status, so a refused page keeps its place in the list between
// good ones.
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

// Every page of one file and its report; the file's status (the first
// failure's).
int32_t PagesOne(const Printer& out, const std::string& file) {
  // All pages are queried before anything is printed. Page 1 supplies the count, and the list and
  // the closing error report are then both made from this vector.
  std::vector<PageResult> pages;
  Input in;
  const int32_t opened = in.Open(out.common, file);
  PageResult first;
  first.page = 1;
  // Info wants somewhere to put this value, but the page list does not print it.
  int32_t optionsPage = 0;
  if (opened != SUCCESS) {
    first.status = opened;
    first.written = InfoWritten::None();
  } else if (in.kind() == Input::Kind::kPackedDib) {
    PackedDibInfo(in.dib(), &first.info);
  } else {
    first.status = Info(in.path(), 1, &first.info, &optionsPage, &first.written);
  }
  // False when the input could not be opened, by Open or by the first query. Then page 1 stays the
  // only entry, no further page is asked for, and the stage is "open".
  const bool reached = opened == SUCCESS && first.status != ERR_OPEN;
  // A bitmap file holds one image; a container says how many.
  const int32_t count = first.info.TotalPages > 0 ? first.info.TotalPages : 1;
  // Page 1 goes in whatever its status, so the list is never empty.
  pages.push_back(first);
  // With a count of 3 this asks for pages 2 and 3. A refused page does not end the loop, as later
  // pages may still be readable.
  for (int32_t p = 2; p <= count && reached; ++p) {
    PageResult r;
    r.page = p;
    r.status = Info(in.path(), p, &r.info, &optionsPage, &r.written);
    pages.push_back(r);
  }
  // Gives the reason for one failed page: the words from Open if the file was never reached, the
  // PNG explanation for a refused PNG stream, else what the query's status and fields tell. Called
  // only for results whose status is not SUCCESS.
  const auto words = [&](const PageResult& r) {
    if (!reached) return in.words();
    if (r.status == ERR_FORMAT && in.kind() == Input::Kind::kPng) return PngWords(in.path(), false);
    return QueryWords(r.status, in.path(), r.page, r.info, r.written);
  };

  // Read once for all pages. If the read is skipped the directory has no entries, and
  // CursorHotspot then answers false for every page.
  IconDirectory dir;
  if (first.status == SUCCESS && in.kind() != Input::Kind::kPackedDib) {
    (void)ReadIconDirectory(in.path(), &dir);
  }

  // Points into the vector, which is safe to do only now that nothing more is appended: growth
  // would move the elements.
  const PageResult* failed = nullptr;
  for (const PageResult& r : pages) {
    if (r.status != SUCCESS && failed == nullptr) failed = &r;
  }
  if (out.common.json) {
    Json list = Json::array();
    for (const PageResult& r : pages) {
      Json o;
      o["page"] = r.page;
      o["status"] = r.status;
      o["status_name"] = StatusName(r.status);
      if (r.status != SUCCESS) o["stage"] = reached ? "info" : "open";
      const InfoWritten& w = r.written;
      if (w.format) {
        o["format"] = Value(r.info.Format);
        o["format_name"] = FormatNameJson(r.info.Format);
      }
      if (w.width) o["width"] = Value(r.info.Width);
      if (w.height) o["height"] = Value(r.info.Height);
      if (w.bitsPerPixel) o["bits_per_pixel"] = Value(r.info.BitsPerPixel);
      // Tied to the format flag because IsPngPage judges by the Format field.
      if (w.format) o["png"] = IsPngPage(r.info);
      int32_t xy[2];
      if (CursorHotspot(dir, r.page, xy)) o["hotspot"] = {xy[0], xy[1]};
      list.push_back(o);
    }
    // With several files the array alone would not tell which file it belongs to, so it is wrapped
    // in an object with the name.
    if (out.many) {
      Json j;
      j["file"] = file;
      j["pages"] = list;
      out.Print(j);
    } else {
      PrintJson(list);
    }
  } else {
    const std::string lead = out.Lead(file);
    for (const PageResult& r : pages) {
      // The flag holds for the whole file, so an unopened file prints no page lines and leaves
      // only the error report below.
      if (!reached) continue;
      std::cout << lead << "page " << r.page << ": ";
      if (r.status == SUCCESS) {
        std::cout << FormatLabel(r.info.Format) << ", " << r.info.Width << " x " << r.info.Height
                  << ", " << Depth(r.info.BitsPerPixel) << ", "
                  << (IsPngPage(r.info) ? "PNG" : "bitmap");
        int32_t xy[2];
        if (CursorHotspot(dir, r.page, xy)) std::cout << ", hot spot " << xy[0] << "," << xy[1];
        std::cout << '\n';
      } else {
        // The status's general text stands in when no more exact reason is known.
        const std::string w = words(r);
        std::cout << "refused: " << (w.empty() ? StatusText(r.status) : w) << " ("
                  << StatusName(r.status) << ", " << r.status << ")\n";
      }
    }
  }
  // Only the first refused page is reported here and decides the file's status. The later ones
  // show up in the list above.
  if (failed != nullptr) {
    ReportError(file, failed->status,
                reached ? "page " + std::to_string(failed->page) + ": " : "", words(*failed));
    return failed->status;
  }
  return SUCCESS;
}

// Runs like RunInfo, with the same rule for the one-line form, but hands each file to PagesOne.
int RunPages(const Common& common, const std::vector<std::string>& names) {
  std::vector<std::string> unreadable;
  const std::vector<std::string> files = ExpandFolders(names, &unreadable);
  const Printer out{common, files.size() + unreadable.size() > 1};
  bool failed = false;
  for (const std::string& folder : unreadable) {
    failed = true;
    if (common.json) {
      // An unreadable folder has no pages to list, so its object carries status and stage at the
      // top level in place of "pages".
      Json j;
      j["file"] = folder;
      j["status"] = ERR_OPEN;
      j["status_name"] = StatusName(ERR_OPEN);
      j["stage"] = "open";
      out.Print(j);
    }
    ReportError(folder, ERR_OPEN, "the folder: ");
  }
  for (const std::string& file : files) {
    if (PagesOne(out, file) != SUCCESS) failed = true;
  }
  return failed ? kExitStatus : kExitOk;
}

}  // namespace

// The options write straight into *args while the command line is parsed, and the returned
// function reads it later. The shared pointer captured by that function keeps the storage alive in
// between; common is captured by reference and must outlive the command.
Command AddInfoCommand(CLI::App& app, Common& common) {
  auto args = std::make_shared<InfoArgs>();
  CLI::App* sub = app.add_subcommand(
      "info", "the information query: format, size, depth, compression, orientation, colour\n"
              "order, resolution, pages; a failed file is one line on stderr and never stops\n"
              "the others (exit 1 when any failed)");
  sub->add_option("FILE", args->files,
                  "files to describe (- for standard input; a folder stands for the files in\n"
                  "it); with several, every text line starts with the file's name and --json\n"
                  "prints one object a line")
      ->required()->type_name("");
  sub->add_option("--page", args->page, "page (image) of an icon or cursor (default 1)")
      ->transform(Int32())->type_name("N");
  sub->add_flag("--json", common.json, "print the report as JSON");
  return {sub, [&common, args] { return RunInfo(common, *args); }};
}

Command AddPagesCommand(CLI::App& app, Common& common) {
  // Shared for the same reason as in AddInfoCommand: the option and the returned function both use
  // this vector after this function has ended.
  auto files = std::make_shared<std::vector<std::string>>();
  CLI::App* sub = app.add_subcommand(
      "pages", "one line per image of an icon or cursor (a bitmap file has one): page, format,\n"
               "size, depth, PNG or bitmap, and a cursor's hot spot");
  sub->add_option("FILE", *files,
                  "files to list (- for standard input; a folder stands for the files in it);\n"
                  "with several, every text line starts with the file's name")
      ->required()->type_name("");
  sub->add_flag("--json", common.json,
                "print the list as a JSON array (several files: one object a line, with\n"
                "\"file\" and \"pages\")");
  return {sub, [&common, files] { return RunPages(common, *files); }};
}

}  // namespace dibkit::tool
