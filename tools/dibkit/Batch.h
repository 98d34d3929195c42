// `convert IN... --out-dir DIR --to NAME`: many inputs, one folder of
// outputs, several conversions at a time.
#ifndef DIBKIT_TOOL_BATCH_H
#define DIBKIT_TOOL_BATCH_H

#include <array>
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
  int32_t jobs = 0;                 // 0: the processors this process may use
  bool force = false;               // replace existing outputs
  bool allPages = false;            // every page of an icon or cursor
  std::string filesFrom;            // more inputs, named in this file ("-": standard input)
  bool nulSeparated = false;        // its names end with NUL, not a newline
  bool hasShard = false;
  std::array<int32_t, 2> shard{1, 1};  // K, N: this run converts the K-th of N parts
};

// The processors this process may use: its CPU affinity, and at most the
// cgroup v2 CPU quota of its group and the groups above it; at least 1.
int32_t UsableProcessors();

// Part k (1-based) of n equal parts of `count` sorted items: [*first, *end).
void ShardRange(size_t count, int32_t k, int32_t n, size_t* first, size_t* end);

int RunBatch(const Common& common, const BatchArgs& args);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_BATCH_H
