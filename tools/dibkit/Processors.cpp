#include "Processors.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace dibkit::tool {

namespace {

constexpr std::string_view kSpace = " \t\n";

// The next word of `text` from *at, skipping blanks before it.
std::string_view NextWord(std::string_view text, size_t* at) {
  const size_t from = text.find_first_not_of(kSpace, *at);
  if (from == std::string_view::npos) {
    *at = text.size();
    return {};
  }
  const size_t to = std::min(text.find_first_of(kSpace, from), text.size());
  *at = to;
  return text.substr(from, to - from);
}

// A whole decimal number that fits 64 bits, digits only.
bool Whole(std::string_view word, uint64_t* value) {
  if (word.empty()) return false;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return error == std::errc() && end == word.data() + word.size();
}

}  // namespace

int64_t CpuMaxProcessors(std::string_view cpuMax) {
  size_t at = 0;
  const std::string_view quotaWord = NextWord(cpuMax, &at);
  const std::string_view periodWord = NextWord(cpuMax, &at);
  uint64_t period = 0;
  uint64_t quota = 0;
  if (!NextWord(cpuMax, &at).empty() || !Whole(periodWord, &period) || period == 0) return 0;
  if (quotaWord == "max" || !Whole(quotaWord, &quota) || quota == 0) return 0;
  const uint64_t processors = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<int64_t>(std::min<uint64_t>(processors, INT64_MAX));
}

int64_t GroupQuotaProcessors(const std::string& root, std::string_view procCgroup) {
  int64_t lowest = 0;
  size_t at = 0;
  while (at < procCgroup.size()) {
    size_t end = procCgroup.find('\n', at);
    if (end == std::string_view::npos) end = procCgroup.size();
    std::string_view line = procCgroup.substr(at, end - at);
    at = end + 1;
    // cgroup v2 is hierarchy 0 with no controllers named; v1 lines name theirs.
    if (line.substr(0, 3) != "0::") continue;
    std::string group(line.substr(3));
    while (!group.empty() && group.back() == '/') group.pop_back();
    for (;;) {
      const int64_t quota = CpuMaxProcessors(ReadSmallFile(root + group + "/cpu.max"));
      if (quota > 0) lowest = lowest == 0 ? quota : std::min(lowest, quota);
      if (group.empty()) break;
      const size_t slash = group.find_last_of('/');
      group.resize(slash == std::string::npos ? 0 : slash);
    }
  }
  return lowest;
}

std::string ReadSmallFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::string text;
  char chunk[4096];
  size_t got = 0;
  // Files of the kernel's pseudo file systems are short; a longer one is
  // no file of theirs.
  while (text.size() < 65536 && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
  std::fclose(f);
  return text;
}

}  // namespace dibkit::tool
