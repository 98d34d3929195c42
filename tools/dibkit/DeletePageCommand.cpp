// `dibkit delete-page`: removes one image of an icon or cursor file, on a
// copy that replaces the file once the page is gone (the host's safe road).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "Report.h"

namespace dibkit::tool {

namespace {

struct DeletePageArgs {
  std::string file;
  int32_t page = 0;
};

int RunDeletePage(const Common& common, const DeletePageArgs& args) {
  // An edit on the host's safe road: a copy, edited and renamed over FILE.
  WriteReport written;
  const int32_t st = DeletePage(args.file, args.page, WriteOptions{}, &written);

  // The count after the call, from the directory as it is now: the query
  // of a page may fail where the directory is sound.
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
    std::cout << Printable(args.file) << ": page " << args.page << " deleted";
    if (counted) std::cout << ", " << pages << (pages == 1 ? " page" : " pages") << " left";
    std::cout << '\n';
  }
  if (st != SUCCESS) ReportError(args.file, st, "", written.problem);
  return ExitFor(st);
}

}  // namespace

Command AddDeletePageCommand(CLI::App& app, Common& common) {
  auto args = std::make_shared<DeletePageArgs>();
  CLI::App* sub = app.add_subcommand(
      "delete-page", "remove image N from an icon or cursor file (its data goes with it; the\n"
                     "only image is never removed)");
  sub->add_option("FILE", args->file, "icon or cursor file")->required()->type_name("");
  sub->add_option("N", args->page, "page to remove")->required()->transform(Int32())->type_name("");
  sub->add_flag("--json", common.json, "print the report as JSON");
  return {sub, [&common, args] { return RunDeletePage(common, *args); }};
}

}  // namespace dibkit::tool
