// `dibkit convert`: one input saved as OUT, or with --out-dir a batch of
// inputs into a folder (Batch.cpp).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Options.h"
#include "Problems.h"
#include "Report.h"
#include "Saving.h"

namespace dibkit::tool {

namespace {

// Binds the options of `convert` to one shared Parsed object and returns a lambda to call once
// CLI11 has filled it. CLI11 refuses the clashes that can be told from the options alone; the
// lambda checks what depends on values or names, then takes one of two paths. With --out-dir it
// completes BatchArgs and calls RunBatch. Otherwise it settles the format and edit flags in
// ConvertArgs and calls RunConvert, which loads the picture, may derive a mask region, and passes
// it to SaveOutput.
struct ConvertArgs {
  std::string in;
  std::string out;
  int32_t page = 1;
  SaveArgs save;
  // Kept apart from save.toPage because 0 is both the default and a valid argument: the value
  // alone cannot tell `--to-page 0` from no option.
  bool toPageGiven = false;
};

// Settles the format first, since the edit check and the mask step both depend on it. Usage errors
// that need no picture return before the load; only the hot spot check has to wait for the
// picture's size.
int RunConvert(const Common& common, const ConvertArgs& args) {
  int32_t format = args.save.format;
  if (args.out == "-" && !args.save.hasFormat) {
    return UsageError("convert", "standard output (-) has no name to tell the format: give --to NAME "
                                 "or --format NAME");
  }
  // The name is looked up only when no format was given, so an explicit one wins over the ending:
  // `--format cur` with OUT a.ico stays FMT_CUR.
  if (!args.save.hasFormat && !FormatFromExtension(args.out, &format)) {
    std::fprintf(stderr,
                 "dibkit: %s: cannot tell the format from the name (known endings: .png, .bmp, "
                 ".dib, .rle, .ico, .cur); give --format NAME\n",
                 Printable(args.out).c_str());
    return kExitUsage;
  }
  if (args.out == "-") {
    if (args.save.insert || args.save.replace || args.save.toPage != 0) {
      return UsageError("convert", "--insert, --replace and --to-page edit a file: standard output "
                                   "(-) is none");
    }
    // Standard output carries the picture: the report goes to stderr.
    ReportsToStderr();
  }
  // An edit of a file of another format would replace it whole: refused
  // before anything is read or written.
  const bool edit = args.save.insert || args.save.replace || args.toPageGiven;
  // --to-page counts as an edit even without --insert or --replace, so `convert a.bmp b.png
  // --to-page 0` is refused here too.
  if (edit && format != FMT_ICO && format != FMT_CUR && format != FMT_ICO_PNG) {
    return UsageError("convert", "--insert, --replace and --to-page put an image into an icon or "
                                 "cursor: they need the format ico, cur or ico-png, not " +
                                     FormatLabel(format));
  }
  Bitmap bitmap;
  std::string stage;
  std::string words;
  int32_t st = LoadSource(common, args.in, args.page, false, &bitmap, &stage, &words);
  // An icon or cursor image shows transparency through its AND mask: a
  // source with alpha and no region of its own (a PNG) gets one from it.
  if (st == SUCCESS && WritesMask(format) && !bitmap.HasRegion() &&
      AlphaOf(bitmap) != AlphaUse::kNone) {
    // The result replaces st, so a failure here takes the same error path as a failed load, with
    // "setup" as its stage. On success stage is not read again.
    st = RegionFromAlpha(&bitmap);
    stage = "setup";
  }
  if (st != SUCCESS) {
    // With --json a failure is reported twice, as an object carrying the stage and as the plain
    // message; the exit code is the same either way.
    if (common.json) {
      Json j = Head(st);
      j["stage"] = stage;
      PrintJson(j);
    }
    ReportError(args.in, st, "", words);
    return kExitStatus;
  }
  // The image is saved whole: its hot spot must lie inside it.
  if (args.save.hasHotspot &&
      (args.save.hotspot[0] >= bitmap.Width() || args.save.hotspot[1] >= bitmap.Height())) {
    return UsageError("convert", "the hot spot " + std::to_string(args.save.hotspot[0]) + "," +
                                     std::to_string(args.save.hotspot[1]) + " lies outside the " +
                                     std::to_string(bitmap.Width()) + " x " +
                                     std::to_string(bitmap.Height()) + " image");
  }
  const ConvertReport r = SaveOutput(bitmap, args.out, format, args.save);
  if (common.json) PrintJson(ConvertJson(r));
  if (r.status != SUCCESS) ReportSaveError(args.out, r);
  return ExitFor(r.status);
}

}  // namespace

// Call before the command line is parsed; the returned run reads the parsed values and must come
// after. The order of the add calls is free, but needs() and excludes() take the option pointers
// and so follow them.
Command AddConvertCommand(CLI::App& app, Common& common) {
  struct Parsed {
    std::vector<std::string> files;
    ConvertArgs convert;
    BatchArgs batch;
    bool append = false;
    std::vector<int32_t> hotspot;
  };
  // CLI11 keeps references to these fields and writes to them while parsing, after this function
  // has returned, so they cannot be locals. The lambda's copy of the pointer keeps them alive: the
  // returned Command must be kept until parsing and the run are over.
  auto p = std::make_shared<Parsed>();
  CLI::App* sub = app.add_subcommand(
      "convert",
      "load IN (any file the filter reads, or PNG) and save it as OUT through the filter (or as\n"
      "PNG through the host); with --out-dir, convert every IN (a folder stands for the files\n"
      "in it) into DIR as DIR/<name>.<extension of --to>\n"
      "  dibkit convert IN OUT [OPTIONS]\n"
      "  dibkit convert IN... --out-dir DIR --to NAME [--bpp N] [--jobs N] [--force]\n"
      "                 [--all-pages] [--json] [--files-from FILE [-0]] [--shard K/N]\n"
      "One OUT that exists is replaced whole (as cp does); a batch keeps every output that\n"
      "exists unless --force. OUT - writes to standard output (give --to or --format; the\n"
      "report then goes to stderr).");
  sub->add_option("FILES", p->files,
                  "IN OUT (- for standard input or output); with --out-dir, the inputs IN...")
      ->type_name("");
  // Serves both paths: the value lands in the single conversion's SaveArgs, and the lambda copies
  // it over for a batch.
  CLI::Option* bpp = sub->add_option("--bpp", p->convert.save.bitsPerPixel,
                                     "bits per pixel of OUT (default: IN's when the format allows it, else\n"
                                     "the smallest allowed above it, else the largest); PNG output is\n"
                                     "always 8-bit RGBA")
                         ->transform(Int32())->type_name("N");
  sub->add_flag("--json", common.json,
                "print the report as JSON (batch: one object per output, one a line)");

  // One conversion.
  CLI::Option* page = sub->add_option("--page", p->convert.page, "page (image) of IN (default 1)")
                          ->transform(Int32())->type_name("N");
  CLI::Option* format =
      sub->add_option("--format", p->convert.save.format,
                      "format of OUT, a name or numeric id passed to the filter unchanged\n"
                      "(default: from OUT's extension: png, bmp, dib, rle, ico, cur)")
          ->transform(FormatId())->type_name("NAME");
  CLI::Option* insert = sub->add_flag("--insert", p->convert.save.insert,
                                      "add the image to an existing icon or cursor (OPT_INSERT_PAGE), in\n"
                                      "front of page --to-page (without it: in front of the first page);\n"
                                      "with --replace and --to-page for ico, cur and ico-png only");
  // Has a flag of its own instead of setting save.insert directly, because it also fixes the page;
  // the lambda turns it into an insert at page -1.
  CLI::Option* append = sub->add_flag("--append", p->append,
                                      "add the image to an existing icon or cursor behind the last page\n"
                                      "(OPT_INSERT_PAGE with PageNumber -1); a new OUT holds it alone");
  CLI::Option* replace = sub->add_flag("--replace", p->convert.save.replace,
                                       "replace an image of an existing icon or cursor (OPT_REPLACE_PAGE):\n"
                                       "page --to-page (without it: the first page)");
  CLI::Option* toPage = sub->add_option("--to-page", p->convert.save.toPage,
                                        "page of OUT for --insert or --replace: the save options' PageNumber\n"
                                        "(default 0; -1 or past the last page: behind it)")
                            ->transform(Int32())->type_name("N");
  // The delimiter splits `3,4` into two values and the range check applies to each. expected(2) is
  // what lets the lambda index both without testing the size.
  CLI::Option* hotspot =
      sub->add_option("--hotspot", p->hotspot,
                      "a cursor's hot spot X,Y for the image written, inside it (default 0,0)")
          ->delimiter(',')
          ->expected(2)
          ->transform(Decimal(0, 65535, "a decimal number from 0 to 65535"))
          ->type_name("X,Y");
  // --append sets the page itself and would overwrite the one given here.
  append->excludes(toPage);
  append->excludes(replace);
  CLI::Option* saveInsert =
      sub->add_flag("--save-insert", p->convert.save.saveInsert, "set SAVE_INSERT in the save flags");

  // A batch.
  CLI::Option* outDir = sub->add_option("--out-dir", p->batch.outDir,
                                        "batch: write every input's output into DIR (made when missing)")
                            ->type_name("DIR");
  // Stored in the batch's format even when OUT is standard output; the lambda copies it to the
  // save options in that case.
  CLI::Option* to = sub->add_option("--to", p->batch.format,
                                    "the output format, a name of a format written: a batch needs it, and\n"
                                    "so does OUT - (standard output) without --format")
                        ->transform(WrittenFormatId())->type_name("NAME");
  CLI::Option* jobs = sub->add_option("--jobs", p->batch.jobs,
                                      "batch: conversions at a time (default: the processors this\n"
                                      "process may use: its CPU affinity and cgroup CPU quota)")
                          ->transform(Decimal(1, INT32_MAX, "a decimal number from 1 up"))
                          ->type_name("N");
  CLI::Option* force =
      sub->add_flag("--force", p->batch.force, "batch: replace outputs that exist (default: keep them)");
  CLI::Option* allPages =
      sub->add_flag("--all-pages", p->batch.allPages,
                    "batch: every page of an icon or cursor, as DIR/<name>.<page>.<extension>");

  CLI::Option* filesFrom =
      sub->add_option("--files-from", p->batch.filesFrom,
                      "batch: more inputs, one name a line in FILE (- for standard input)")
          ->type_name("FILE");
  CLI::Option* nul = sub->add_flag("-0,--null", p->batch.nulSeparated,
                                   "batch: the names of --files-from end with NUL, as find -print0\n"
                                   "writes them");
  // The range check sees K and N one at a time, so K <= N is left to the lambda.
  CLI::Option* shard =
      sub->add_option("--shard", p->batch.shard,
                      "batch: convert only the K-th of N equal parts of the sorted inputs, so\n"
                      "that N runs (on one machine or many) share a list")
          ->delimiter('/')
          ->transform(Decimal(1, INT32_MAX, "a decimal number from 1 up"))
          ->type_name("K/N");

  // The dependency runs one way: --out-dir demands --to, while --to alone stays legal for standard
  // output.
  outDir->needs(to);
  to->excludes(format);
  // excludes() works in both directions, so these are refused whichever side comes first on the
  // command line.
  for (CLI::Option* single : {page, insert, append, replace, toPage, saveInsert, hotspot}) {
    single->excludes(outDir);
  }
  format->excludes(outDir);
  for (CLI::Option* batchOnly : {jobs, force, allPages, filesFrom, shard}) batchOnly->needs(outDir);
  // --files-from needs --out-dir in turn, which ties --null to a batch as well.
  nul->needs(filesFrom);

  // common is held by reference and must outlive the returned Command. The option pointers belong
  // to the sub-command and are captured for count(), which tells a given option from a default
  // value.
  return {sub, [&common, p, bpp, format, to, outDir, shard, toPage, hotspot] {
            const bool hasBpp = bpp->count() > 0;
            if (outDir->count() > 0) {
              if (p->files.empty() && p->batch.filesFrom.empty()) {
                return UsageError("convert", "give the inputs IN... or --files-from FILE");
              }
              // `--shard 5/4` passes the parser and is stopped here; 4/4, the last part, is
              // accepted.
              if (shard->count() > 0 && p->batch.shard[0] > p->batch.shard[1]) {
                return UsageError("convert", "--shard K/N takes K from 1 to N");
              }
              p->batch.hasShard = shard->count() > 0;
              p->batch.inputs = p->files;
              p->batch.hasBpp = hasBpp;
              p->batch.bitsPerPixel = p->convert.save.bitsPerPixel;
              return RunBatch(common, p->batch);
            }
            // FILES takes a list of any length, so the parser cannot insist on exactly two names.
            if (p->files.size() != 2) {
              return UsageError("convert", "give IN and OUT, or inputs with --out-dir DIR --to NAME");
            }
            p->convert.in = p->files[0];
            p->convert.out = p->files[1];
            if (to->count() > 0 && p->convert.out != "-") {
              return UsageError("convert", "--to names the format of a batch (--out-dir DIR) or of "
                                           "standard output (-); one OUT takes --format NAME");
            }
            p->convert.save.hasFormat = format->count() > 0 || to->count() > 0;
            // Cannot overwrite a --format value, since the two options exclude each other.
            if (to->count() > 0) p->convert.save.format = p->batch.format;
            p->convert.save.hasBpp = hasBpp;
            p->convert.toPageGiven = toPage->count() > 0;
            SaveArgs& save = p->convert.save;
            int32_t outFormat = save.format;
            // Works on a local copy, used only for the --append and --hotspot checks below. The
            // result is ignored because RunConvert looks the name up again and reports an ending
            // it does not know.
            if (!save.hasFormat) (void)FormatFromExtension(p->convert.out, &outFormat);
            const bool icon = outFormat == FMT_ICO || outFormat == FMT_CUR || outFormat == FMT_ICO_PNG;
            if (p->append) {
              if (!icon) return UsageError("convert", "--append is for an icon or cursor OUT");
              // Setting insert also brings --append under RunConvert's edit rules, among them the
              // refusal of standard output.
              save.insert = true;
              save.toPage = -1;
            }
            if (hotspot->count() > 0) {
              // Narrower than the check for --append: an icon is refused here, as only FMT_CUR
              // takes a hot spot.
              if (outFormat != FMT_CUR) {
                return UsageError("convert", "--hotspot is for a cursor: name OUT *.cur or give --format cur");
              }
              save.hasHotspot = true;
              save.hotspot[0] = p->hotspot[0];
              save.hotspot[1] = p->hotspot[1];
            }
            return RunConvert(common, p->convert);
          }};
}

}  // namespace dibkit::tool
