// `dibkit check`: the host's checker on each file named. One line per
// finding: the file, the level, the code, what is wrong and what to do; with
// --json one JSON object per finding, one a line. Exit 0 when no file has an
// error or a warning, 1 when one has, 2 when a file cannot be read (or is no
// bitmap, icon or cursor), whatever the others gave.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Input.h"
#include "Report.h"
#include "dibkit/icons.h"

namespace dibkit::tool {

namespace {

struct CheckArgs {
  std::vector<std::string> files;
};

int RunCheck(const Common& common, const CheckArgs& args) {
  bool failed = false;
  std::vector<std::string> folders;
  const std::vector<std::string> files = ExpandFolders(args.files, &folders);
  bool unreadable = !folders.empty();
  for (const std::string& folder : folders) ReportError(folder, ERR_OPEN, "the folder: ");
  for (const std::string& file : files) {
    std::vector<Finding> findings;
    // Standard input and pipes are read into memory first.
    Input in;
    int32_t st = in.Open(common, file);
    if (st == SUCCESS) st = CheckFile(in.path(), &findings);
    if (st != SUCCESS) {
      unreadable = true;
      if (common.json) {
        Json j;
        j["file"] = file;
        j["status"] = st;
        j["status_name"] = StatusName(st);
        std::cout << JsonLine(j) << '\n';
      }
      ReportError(file, st, "", in.words());
      continue;
    }
    failed = failed || CheckFailed(findings);
    for (const Finding& f : findings) {
      const std::string what =
          f.image > 0 ? "image " + std::to_string(f.image) + ": " + f.what : f.what;
      if (common.json) {
        Json j;
        j["file"] = file;
        j["level"] = CheckLevelName(f.level);
        j["code"] = f.code;
        if (f.image > 0) j["image"] = f.image;
        j["what"] = f.what;
        j["todo"] = f.todo;
        std::cout << JsonLine(j) << '\n';
      } else {
        std::cout << Printable(file) << ": " << CheckLevelName(f.level) << ' ' << f.code << ": " << what
                  << "; " << f.todo << '\n';
      }
    }
    if (!common.json && findings.empty()) std::cout << Printable(file) << ": no findings\n";
  }
  std::cout.flush();
  if (unreadable) return kExitUsage;
  return failed ? kExitStatus : kExitOk;
}

}  // namespace

Command AddCheckCommand(CLI::App& app, Common& common) {
  auto args = std::make_shared<CheckArgs>();
  CLI::App* sub = app.add_subcommand(
      "check",
      "look for what makes other programs refuse a bitmap, icon or cursor or draw it wrong:\n"
      "one line per finding (file, level, code, what is wrong, what to do)");
  sub->add_option("FILE", args->files,
                  "files to check (a folder stands for the files in it; - for standard input)")
      ->required()->type_name("");
  sub->add_flag("--json", common.json, "one JSON object per finding, one a line");
  sub->footer(
      "Levels: error (other programs refuse the file or draw it wrong), warning (programs\n"
      "disagree or complain), info (worth knowing).\n"
      "Codes: error: entry-size, entry-bpp, entry-bytes, entry-256, no-images, overlap, outside,\n"
      "mask-missing, mask-short, mask-colour; warning: unreferenced, bitmap-256, png-not-rgba,\n"
      "file-size, image-size, pixel-offset, palette-count, rle4-odd-row, hotspot-outside;\n"
      "info: sizes-missing, alpha-byte.\n"
      "Exit 0 when no error or warning is found, 1 when one is, 2 when a file cannot be read\n"
      "or is no bitmap, icon or cursor.");
  return {sub, [&common, args] { return RunCheck(common, *args); }};
}

}  // namespace dibkit::tool
