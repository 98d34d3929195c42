// The host's buffered write on the path the filter's RLE writer takes: one
// V_RedirectedWrite call per 2-byte code. Rows, in the same run:
//   floor      the same 2-byte appends into a 64 KiB buffer of the bench's
//              own, flushed with write(2) when full: what any buffered
//              writer costs at least;
//   dibkit     V_RedirectedWrite(h, code, 2) on a file the host opened;
//   dibkit/threads:N  N threads at once, each on its own file: the calls
//              must not serialise on anything the files share.
// Every 4 MiB the writer seeks back to the start (one V_RedirectedSeek, or
// lseek for the floor), so the file stays small and in the page cache; that
// cost is in the figures, spread over 2 Mi calls. per_call is the time of
// one call on one thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dibkit/dibkit.h"

namespace {

constexpr size_t kBuffer = 64 * 1024;
constexpr uint64_t kRewindEvery = (uint64_t{4} << 20) / 2;  // calls per 4 MiB

std::string gDir;
std::atomic<int> gSerial{0};

std::string NewPath() { return gDir + "/w" + std::to_string(gSerial.fetch_add(1)) + ".bin"; }

// Seconds per call on one thread (Time is per call of all threads together
// when several run).
void PerCall(benchmark::State& state) {
  state.counters["per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert | benchmark::Counter::kAvgThreads);
}

void Floor(benchmark::State& state) {
  const std::string path = NewPath();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> buf(kBuffer);
  size_t used = 0;
  uint8_t code[2] = {3, 7};
  uint64_t calls = 0;
  bool ok = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(code);
    if (used + 2 > kBuffer) {
      ok &= write(fd, buf.data(), used) == static_cast<ssize_t>(used);
      used = 0;
    }
    memcpy(buf.data() + used, code, 2);
    used += 2;
    if (++calls % kRewindEvery == 0) lseek(fd, 0, SEEK_SET);
  }
  close(fd);
  unlink(path.c_str());
  if (!ok) state.SkipWithError("write failed");
  PerCall(state);
}

void Dibkit(benchmark::State& state) {
  const std::string path = NewPath();
  const std::u16string name = dibkit::ToUtf16(path);
  const V_HFILE h = V_RedirectedOpen(name.c_str(), 0x102, 0x80);
  if (h == V_HFILE_INVALID) {
    state.SkipWithError("V_RedirectedOpen failed");
    return;
  }
  uint8_t code[2] = {3, 7};
  uint64_t calls = 0;
  bool ok = true;
  for (auto _ : state) {
    ok &= V_RedirectedWrite(h, code, 2) == 2;
    if (++calls % kRewindEvery == 0) ok &= V_RedirectedSeek(h, 0, 0) == 0;
  }
  ok &= V_RedirectedWrite(h, nullptr, 0) == 0;
  V_RedirectedClose(h);
  unlink(path.c_str());
  if (!ok) state.SkipWithError("a write failed");
  PerCall(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = getenv("TMPDIR");
  gDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dibkit-bench-XXXXXX";
  if (!mkdtemp(gDir.data())) {
    perror("bench: mkdtemp");
    return 1;
  }
  benchmark::RegisterBenchmark("write2/floor", Floor)->UseRealTime();
  benchmark::RegisterBenchmark("write2/dibkit", Dibkit)->UseRealTime();
  benchmark::RegisterBenchmark("write2/dibkit", Dibkit)->UseRealTime()->Threads(4);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
  return 0;
}
