// `dibkit delete-page`: removes one image of an icon or cursor file, on a
// copy that replaces the file once the page is gone.
#include <iostream>
#include <memory>
#include <string>

#include "Commands.h"
#include "Files.h"
#include "Options.h"
#include "Report.h"

namespace dibkit::tool {

namespace {

struct DeletePageArgs {
  std::string file;
  int32_t page = 0;
};

int RunDeletePage(const Common& common, const DeletePageArgs& args) {
  int32_t st = SUCCESS;
  if (!IsRegularFile(args.file) || !CanOpenReadWrite(args.file)) {
    // The filter's own open refuses it before anything changes.
    st = DeletePage(args.file, args.page);
  } else {
    // The filter edits in place; it edits a copy here, which replaces the
    // file only once the page is gone.
    TempFileBeside copy(args.file);
    st = copy.CreateAsCopy();
    if (st == SUCCESS) st = DeletePage(copy.path(), args.page);
    if (st == SUCCESS) st = copy.Commit(true);
  }

  // The count after the call, as the query sees the file now.
  _FILEINFO info{};
  int32_t optionsPage = 0;
  const bool counted = Info(args.file, 1, &info, &optionsPage) == SUCCESS;
  const int32_t pages = info.TotalPages > 0 ? info.TotalPages : 1;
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
  if (st != SUCCESS) ReportError(args.file, st);
  return ExitFor(st);
}

}  // namespace

Command AddDeletePageCommand(CLI::App& app, Common& common) {
  auto args = std::make_shared<DeletePageArgs>();
  CLI::App* sub = app.add_subcommand(
      "delete-page", "remove image N from an icon or cursor file (its data stays in the file,\n"
                     "unreferenced; the only image is never removed)");
  sub->add_option("FILE", args->file, "icon or cursor file")->required()->type_name("");
  sub->add_option("N", args->page, "page to remove")->required()->transform(Int32())->type_name("");
  sub->add_flag("--json", common.json, "print the report as JSON");
  return {sub, [&common, args] { return RunDeletePage(common, *args); }};
}

}  // namespace dibkit::tool
