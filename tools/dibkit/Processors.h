// How many processors this process may use: its CPU affinity, capped by the
// cgroup v2 CPU quota of its group and of each group above it. The parsing
// takes the files' text and the cgroup tree's root as arguments, so that it
// can be tried without the machine's own cgroups.
#ifndef DIBKIT_TOOL_PROCESSORS_H
#define DIBKIT_TOOL_PROCESSORS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace dibkit::tool {

// The processors a cgroup v2 cpu.max allows: "QUOTA PERIOD" (microseconds
// each, whole numbers) gives QUOTA / PERIOD rounded up; "max PERIOD" (no
// quota), a quota or period of 0, and anything else give 0 (no limit).
int64_t CpuMaxProcessors(std::string_view cpuMax);

// The smallest quota (in processors, 0 for none) of the cgroup v2 group
// that `procCgroup` (the text of /proc/self/cgroup: its "0::/path" line)
// names and of every group above it up to the root, each read from
// `root`/path/cpu.max. A group without a readable cpu.max has no quota.
int64_t GroupQuotaProcessors(const std::string& root, std::string_view procCgroup);

// The text of a small file ("" when it cannot be read).
std::string ReadSmallFile(const std::string& path);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_PROCESSORS_H
