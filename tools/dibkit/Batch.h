// `convert IN... --out-dir DIR --to NAME`: many inputs, one folder of
// outputs, several conversions at a time.
#ifndef DIBKIT_TOOL_BATCH_H
#define DIBKIT_TOOL_BATCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "Commands.h"

namespace dibkit::tool {

struct BatchArgs {
  std::vector<std::string> inputs;  // files, or folders standing for the files in them
  std::string outDir;
  int32_t format = 0;               // --to
  bool hasBpp = false;
  int32_t bitsPerPixel = 0;
  int32_t jobs = 0;                 // 0: the number of cores
  bool force = false;               // replace existing outputs
  bool allPages = false;            // every page of an icon or cursor
};

int RunBatch(const Common& common, const BatchArgs& args);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_BATCH_H
