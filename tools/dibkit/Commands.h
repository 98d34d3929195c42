// The dibkit command's sub-commands. Each is declared in a function of its
// own beside the code that runs it: the function adds the sub-command and
// its typed options to the command line and returns how to run it once the
// line is parsed. A run prints its report and returns the exit code: 0 when
// every call gave SUCCESS, 1 for any other status, 2 for a usage error that
// CLI11 cannot see (one that depends on a file's name).
#ifndef DIBKIT_TOOL_COMMANDS_H
#define DIBKIT_TOOL_COMMANDS_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>

#include "dibkit/dibkit.h"

namespace dibkit::tool {

// What every sub-command shares: set by the whole command's options and by
// each sub-command's --json.
struct Common {
  bool json = false;
  uint64_t maxPixels = kDefaultMaxPixels;
  // The most bytes of a stream (standard input, a pipe) read into memory;
  // by default what a picture at the pixel limit takes at 32 bits, plus room
  // for headers and palette.
  uint64_t maxInputBytes = DefaultMaxInputBytes(kDefaultMaxPixels);
  static uint64_t DefaultMaxInputBytes(uint64_t maxPixels) {
    constexpr uint64_t kRoom = uint64_t{1} << 20;
    return maxPixels > (UINT64_MAX - kRoom) / 4 ? UINT64_MAX : maxPixels * 4 + kRoom;
  }
};

struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

Command AddInfoCommand(CLI::App& app, Common& common);
Command AddPagesCommand(CLI::App& app, Common& common);
Command AddLoadCommand(CLI::App& app, Common& common);
Command AddRawCommand(CLI::App& app, Common& common);
Command AddConvertCommand(CLI::App& app, Common& common);
Command AddIconCommand(CLI::App& app, Common& common);
Command AddDeletePageCommand(CLI::App& app, Common& common);
Command AddCheckCommand(CLI::App& app, Common& common);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_COMMANDS_H
