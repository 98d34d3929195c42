// The command's default --jobs: the cgroup v2 CPU quota read from cpu.max
// text, and the quotas of a group and the groups above it read from a
// cgroup tree built in a folder, not the machine's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "Command.h"
#include "Processors.h"

namespace {

using dibkit::tool::CpuMaxProcessors;
using dibkit::tool::GroupQuotaProcessors;

TEST(CliJobs, CpuMaxTextGivesItsProcessors) {
  struct Case {
    const char* text;
    int64_t processors;
  };
  const Case kCases[] = {
      {"max 100000\n", 0},          // no quota
      {"200000 100000\n", 2},
      {"50000 100000\n", 1},        // half a processor still runs one job
      {"150000 100000\n", 2},       // rounded up
      {"100000 100000", 1},         // no newline
      {"  300000\t100000  \n", 3},  // blanks around the words
      {"1 1000000\n", 1},
      {"18446744073709551615 1\n", INT64_MAX},
      // Junk: no limit.
      {"", 0},
      {"\n", 0},
      {"junk\n", 0},
      {"max\n", 0},
      {"200000\n", 0},
      {"200000 0\n", 0},
      {"0 100000\n", 0},
      {"-200000 100000\n", 0},
      {"+200000 100000\n", 0},
      {"200000 -100000\n", 0},
      {"12abc 100000\n", 0},
      {"200000 100000x\n", 0},
      {"200000 100000 7\n", 0},
      {"MAX 100000\n", 0},
      {"99999999999999999999999 100000\n", 0},  // past 64 bits
      {"200000 99999999999999999999999\n", 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CpuMaxProcessors(c.text), c.processors) << '"' << c.text << '"';
  }
}

// A tree of groups: /a allows 4 processors, /a/b has no quota ("max"),
// /a/b/c allows 2 (1.5 rounded up), /j holds junk, /x has no cpu.max.
TEST(CliJobs, GroupQuotaIsTheLowestOnTheWayToTheRoot) {
  dt::Folder root("dibkit-cgroup");
  std::filesystem::create_directories(root.Path("a/b/c"));
  std::filesystem::create_directories(root.Path("j"));
  std::filesystem::create_directories(root.Path("x"));
  const auto text = [](const char* s) { return dt::Bytes(s, s + std::char_traits<char>::length(s)); };
  root.Write("a/cpu.max", text("400000 100000\n"));
  root.Write("a/b/cpu.max", text("max 100000\n"));
  root.Write("a/b/c/cpu.max", text("150000 100000\n"));
  root.Write("j/cpu.max", text("no quota here\n"));
  struct Case {
    const char* procCgroup;
    int64_t processors;
  };
  const Case kCases[] = {
      {"0::/a/b/c\n", 2},
      {"0::/a/b/c/\n", 2},
      {"0::/a/b\n", 4},  // its own "max", the 4 above it
      {"0::/a\n", 4},
      {"0::/\n", 0},     // the root has no cpu.max
      {"0::/x\n", 0},    // missing file
      {"0::/j\n", 0},    // junk
      {"0::/nothing/here\n", 0},
      {"12:cpu,cpuacct:/a\n", 0},  // a v1 line names no v2 group
      {"12:cpu,cpuacct:/a\n0::/a/b/c\n", 2},
      {"", 0},
      {"0::/a/b/c", 2},  // no newline
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(GroupQuotaProcessors(root.Path(), c.procCgroup), c.processors) << '"' << c.procCgroup << '"';
  }
  EXPECT_EQ(GroupQuotaProcessors(root.Path("missing"), "0::/a\n"), 0);
  EXPECT_EQ(dibkit::tool::ReadSmallFile(root.Path("x/cpu.max")), "");
}

}  // namespace
