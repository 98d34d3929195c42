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

struct ConvertArgs {
  std::string in;
  std::string out;
  int32_t page = 1;
  SaveArgs save;
};

int RunConvert(const Common& common, const ConvertArgs& args) {
  int32_t format = args.save.format;
  if (!args.save.hasFormat && !FormatFromExtension(args.out, &format)) {
    std::fprintf(stderr,
                 "dibkit: %s: cannot tell the format from the name (known endings: .png, .bmp, "
                 ".dib, .rle, .ico, .cur); give --format NAME\n",
                 args.out.c_str());
    return kExitUsage;
  }
  Bitmap bitmap;
  std::string stage;
  std::string words;
  int32_t st = LoadSource(common, args.in, args.page, false, &bitmap, &stage, &words);
  // An icon or cursor image shows transparency through its AND mask: a
  // source with alpha and no region of its own (a PNG) gets one from it.
  if (st == SUCCESS && WritesMask(format) && !bitmap.HasRegion() &&
      AlphaOf(bitmap) != AlphaUse::kNone) {
    st = RegionFromAlpha(&bitmap);
    stage = "setup";
  }
  if (st != SUCCESS) {
    if (common.json) {
      Json j = Head(st);
      j["stage"] = stage;
      PrintJson(j);
    }
    ReportError(args.in, st, "", words);
    return kExitStatus;
  }
  const ConvertReport r = SaveOutput(bitmap, args.out, format, args.save);
  if (common.json) PrintJson(ConvertJson(r));
  if (r.status != SUCCESS) ReportSaveError(args.out, r);
  return ExitFor(r.status);
}

}  // namespace

Command AddConvertCommand(CLI::App& app, Common& common) {
  struct Parsed {
    std::vector<std::string> files;
    ConvertArgs convert;
    BatchArgs batch;
  };
  auto p = std::make_shared<Parsed>();
  CLI::App* sub = app.add_subcommand(
      "convert",
      "load IN (any file the filter reads, or PNG) and save it as OUT through the filter (or as\n"
      "PNG through the host); with --out-dir, convert every IN (a folder stands for the files\n"
      "in it) into DIR as DIR/<name>.<extension of --to>\n"
      "  dibkit convert IN OUT [OPTIONS]\n"
      "  dibkit convert IN... --out-dir DIR --to NAME [--bpp N] [--jobs N] [--force]\n"
      "                 [--all-pages] [--json]");
  sub->add_option("FILES", p->files, "IN OUT; with --out-dir, the inputs IN...")
      ->required()->type_name("");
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
                                      "add the image to an existing icon or cursor (OPT_INSERT_PAGE)");
  CLI::Option* replace = sub->add_flag("--replace", p->convert.save.replace,
                                       "replace an image of an existing icon or cursor (OPT_REPLACE_PAGE)");
  CLI::Option* toPage = sub->add_option("--to-page", p->convert.save.toPage,
                                        "page of OUT for --insert or --replace: the save options' PageNumber\n"
                                        "(default 0)")
                            ->transform(Int32())->type_name("N");
  CLI::Option* saveInsert =
      sub->add_flag("--save-insert", p->convert.save.saveInsert, "set SAVE_INSERT in the save flags");

  // A batch.
  CLI::Option* outDir = sub->add_option("--out-dir", p->batch.outDir,
                                        "batch: write every input's output into DIR (made when missing)")
                            ->type_name("DIR");
  CLI::Option* to = sub->add_option("--to", p->batch.format,
                                    "batch: the output format, a name of a format written")
                        ->transform(WrittenFormatId())->type_name("NAME");
  CLI::Option* jobs = sub->add_option("--jobs", p->batch.jobs,
                                      "batch: conversions at a time (default: the number of cores)")
                          ->transform(Decimal(1, INT32_MAX, "a decimal number from 1 up"))
                          ->type_name("N");
  CLI::Option* force =
      sub->add_flag("--force", p->batch.force, "batch: replace outputs that exist (default: keep them)");
  CLI::Option* allPages =
      sub->add_flag("--all-pages", p->batch.allPages,
                    "batch: every page of an icon or cursor, as DIR/<name>.<page>.<extension>");

  outDir->needs(to);
  for (CLI::Option* single : {page, format, insert, replace, toPage, saveInsert}) {
    single->excludes(outDir);
  }
  for (CLI::Option* batchOnly : {to, jobs, force, allPages}) batchOnly->needs(outDir);

  return {sub, [&common, p, bpp, format, outDir] {
            const bool hasBpp = bpp->count() > 0;
            if (outDir->count() > 0) {
              p->batch.inputs = p->files;
              p->batch.hasBpp = hasBpp;
              p->batch.bitsPerPixel = p->convert.save.bitsPerPixel;
              return RunBatch(common, p->batch);
            }
            if (p->files.size() != 2) {
              return UsageError("convert", "give IN and OUT, or inputs with --out-dir DIR --to NAME");
            }
            p->convert.in = p->files[0];
            p->convert.out = p->files[1];
            p->convert.save.hasFormat = format->count() > 0;
            p->convert.save.hasBpp = hasBpp;
            return RunConvert(common, p->convert);
          }};
}

}  // namespace dibkit::tool
