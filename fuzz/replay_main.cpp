// Runs a fuzz target without libFuzzer over saved inputs: every regular file
// named on the command line or found below a named folder, each in the
// variants the target chooses. Files and folders named after --as-is are
// whole inputs (a kept crash or a regression), run once exactly as they are.
// Any fault aborts, as under the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Replay(const std::filesystem::path& path, bool asIs, size_t* inputs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  fz::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (asIs) {
    LLVMFuzzerTestOneInput(file.data(), file.size());
    ++*inputs;
    return true;
  }
  for (const fz::Bytes& input : fz::ReplayVariants(file)) {
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++*inputs;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 0, inputs = 0;
  bool ok = true;
  bool asIs = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--as-is") {
      asIs = true;
      continue;
    }
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> paths;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) paths.push_back(entry.path());
      }
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths) {
        ok = Replay(p, asIs, &inputs) && ok;
        ++files;
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      ok = Replay(arg, asIs, &inputs) && ok;
      ++files;
    } else {
      fprintf(stderr, "replay: %s is neither a file nor a folder; skipped\n", argv[i]);
    }
  }
  printf("replay: %zu files, %zu inputs\n", files, inputs);
  return ok ? 0 : 1;
}
