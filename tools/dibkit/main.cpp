// The dibkit command: what a person uses to look into and convert files of
// the Windows bitmap family, and what scripts use with --json. The command
// line is parsed by CLI11 into typed options (Options.h holds the number
// rules: "010" is ten, "0x10" is refused where only decimals are meant, and a
// negative number given as its own argument, "--page -5", is a value); each
// sub-command declares its options beside the code that runs it. Usage
// errors exit 2; a status other than SUCCESS exits 1.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "Report.h"

namespace {

namespace tool = dibkit::tool;

constexpr const char* kDescription =
    "dibkit: describe, load and convert Windows bitmaps, OS/2 bitmaps and bitmap arrays, icons,\n"
    "cursors and headerless DIB data, through the bitmap filter and its reference host.";

// The sizes, format numbers and exit codes are typed out here rather than built from the constants
// the code uses, so a change to one of those needs the same change in this text.
constexpr const char* kFooter =
    "--max-pixels N, before or after the command, sets the host's pixel limit for any command.\n"
    "- stands for standard input (read into memory, at most --max-input-bytes, its kind told\n"
    "from its bytes) and, where a command writes a file, for standard output (the format then\n"
    "from --to or --format, and the report on stderr).\n"
    "Any status other than SUCCESS prints `dibkit: FILE: <what went wrong> (NAME, N)` on stderr\n"
    "and exits 1; with --json the JSON report (with \"stage\": open, info, setup, load or save)\n"
    "is printed on stdout as well. Usage errors exit 2. Numbers are decimal; masks also take\n"
    "0x hexadecimal; negative numbers may be given as their own argument (--page -5).\n"
    "Format names: bmp (6), bmp-rle (84), os2-1 (14), os2-2 (74), ico (91), cur (92),\n"
    "ico-png (321), png (75), and for reading only raw, raw-rle4, raw-rle8, raw-bitfields\n"
    "(156 to 159).\n"
    "\n"
    "Regular files are never written in place: an output is made under a temporary name beside\n"
    "it, flushed and renamed once whole, keeping the old file's mode, owner, group, extended\n"
    "attributes and ACLs; an edit (convert --insert/--replace/--to-page, delete-page) works on a\n"
    "copy under a lock, so concurrent edits all take effect, and leaves no data of removed\n"
    "images behind. A device or FIFO receives the bytes; a symbolic link stays a link (the file\n"
    "it names is written). Refused, unchanged: a file you could not write (FILE is read-only),\n"
    "one with a second hard link, an edit of a file that is no icon or cursor.\n"
    "One named OUT is replaced when it exists, as cp does; a batch and icon --extract keep\n"
    "the outputs that exist unless --force.\n"
    "\n"
    "Examples:\n"
    "  dibkit convert photo.png photo.bmp --bpp 8\n"
    "  dibkit convert pictures/ --out-dir png/ --to png\n"
    "  cat photo.bmp | dibkit convert - - --to png > photo.png\n"
    "  dibkit info pictures/ --json\n"
    "  dibkit icon app.ico app-16.png app-32.png app-48.png app-256.png\n"
    "  dibkit icon app.ico logo-1024.png\n"
    "  dibkit check app.ico\n"
    "  dibkit icon --extract app.ico pages/";

// Builds the parser, parses the arguments and runs the one command chosen, returning the process's
// exit code. Only CLI11's parse errors are handled here; whatever a command throws goes on to
// main.
int Run(int argc, char** argv) {
  CLI::App app{kDescription, "dibkit"};
  // Exactly one command: none at all makes the parse throw a RequiredError, which the handler
  // below rewords.
  app.require_subcommand(1);
  // Lets a command hand an option it does not know up to the app, which is what makes --max-pixels
  // work after the command too. CLI11 copies this setting into a subcommand when it is created, so
  // it has to come before the Add calls.
  app.fallthrough();
  app.footer(kFooter);

  // Filled in by the parse and by the default worked out after it, both later than the Add calls.
  // A command must therefore read these values when it runs, not while it is being added.
  tool::Common common;
  // The default, 268435456, is 16384 x 16384 pixels, or 1 GiB at four bytes per pixel.
  app.add_option("--max-pixels", common.maxPixels,
                 "largest bitmap the host sets up, in pixels (default 268435456); larger\n"
                 "images are refused with ERR_MEMORY before pixel memory is taken")
      ->transform(tool::Uint64())->type_name("N");
  // The option is kept because its count tells after the parse whether the user gave it; the
  // stored value alone could not tell.
  CLI::Option* maxInput =
      app.add_option("--max-input-bytes", common.maxInputBytes,
                     "most bytes of standard input or a pipe read into memory (default: 4 bytes\n"
                     "per pixel of the pixel limit, plus 1 MiB); more are refused with ERR_MEMORY")
          ->transform(tool::Uint64())->type_name("N");

  // Every command has to be declared before the parse, or its name would be refused as unknown.
  // Each entry pairs the CLI11 subcommand with the function that runs it.
  const tool::Command commands[] = {
      tool::AddInfoCommand(app, common),    tool::AddLoadCommand(app, common),
      tool::AddConvertCommand(app, common), tool::AddIconCommand(app, common),
      tool::AddRawCommand(app, common),     tool::AddPagesCommand(app, common),
      tool::AddDeletePageCommand(app, common), tool::AddCheckCommand(app, common),
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as a ParseError too, with the exit code for success; app.exit prints
    // the help text and returns 0.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // Before any command is chosen CLI11 only says that one is required;
    // name the word it could not place instead.
    const std::vector<std::string> left = app.remaining();
    // A command that misses one of its own required options raises RequiredError as well, so the
    // test for no chosen command keeps that case out and leaves it CLI11's message.
    const bool noCommand = app.get_subcommands().empty() && e.get_name() == "RequiredError";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "--foo" is called an unknown option, "foo" an unknown command.
    if (noCommand && !left.empty() && left.front().rfind("-", 0) == 0) {
      std::fprintf(stderr, "dibkit: unknown option '%s'\n", left.front().c_str());
    } else if (noCommand) {
      const std::string what = left.empty() ? std::string("a command is required")
                                            : "unknown command '" + left.front() + "'";
      std::fprintf(stderr,
                   "dibkit: %s; the commands are info, load, convert, raw, pages, "
                   "delete-page, icon and check\n",
                   what.c_str());
    } else {
      std::fprintf(stderr, "dibkit: %s\n", e.what());
    }
    std::fprintf(stderr, "Run 'dibkit --help' for usage.\n");
    return tool::kExitUsage;
  }

  // Has to wait for the parse, since the default follows the final pixel limit. By the rule in the
  // help text, 268435456 pixels give 4 x 268435456 + 1048576 = 1074790400 bytes.
  if (maxInput->count() == 0) {
    common.maxInputBytes = tool::Common::DefaultMaxInputBytes(common.maxPixels);
  }
  // At most one command can have been parsed, so the first match is the one to run.
  for (const tool::Command& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  // The parse has already refused a line without a command, so this only gives the function a
  // value on its last path.
  return tool::kExitUsage;
}

}  // namespace

// Turns what escapes Run into one line on stderr and exit code kExitStatus, so that no exception
// ends the process without a message.
int main(int argc, char** argv) {
  // Comes before Run so that it is in place before any command starts writing.
  dibkit::InstallSignalCleanup();
  try {
    const int code = Run(argc, argv);
    std::cout.flush();
    return code;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must stay first; it reports memory
    // running out under the same status name and number as a refusal with ERR_MEMORY.
    std::fprintf(stderr, "dibkit: %s (%s, %d)\n", dibkit::StatusText(ERR_MEMORY),
                 dibkit::StatusName(ERR_MEMORY), ERR_MEMORY);
    return tool::kExitStatus;
  } catch (const std::exception& e) {
    // Besides what a command throws, this receives CLI11's construction errors, such as an option
    // name declared twice, because Run catches parse errors only.
    std::fprintf(stderr, "dibkit: %s\n", e.what());
    return tool::kExitStatus;
  }
}
