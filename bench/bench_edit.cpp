// In-place icon edits: inserting an image in front of the first one (every
// byte behind the directory's first entry moves 16 bytes on) and deleting
// the first one (everything behind its entry moves 16 bytes back), on an
// icon of 200 images and about 10 MB, each beside a floor in the same run.
//
//   floor/insert   move the tail 16 bytes on with pread and pwrite in 64 KiB
//                  chunks, back to front, and write the new image's bytes at
//                  the end: the bytes an insert has to read and write;
//   dibkit/insert  dibkit::Save with FMT_ICO, OPT_INSERT_PAGE and page 1 of
//                  a 32x32 8-bit picture;
//   floor/delete   move the tail 16 bytes back in 64 KiB chunks, front to
//                  back, and end the file 16 bytes earlier;
//   dibkit/delete  dibkit::DeletePage(page 1).
// Both are the filter's own edits in place; beside them the safe road that
// Save and DeletePage take by default (safe/insert, safe/delete: a copy
// under the edit lock, edited, compacted, flushed and renamed) against
// floor/copy, a plain copy of the file flushed and renamed over it.
// Every iteration starts from the same file: it is restored from a pristine
// copy with the timer paused. MB/s are of the moved tail; x_floor is our
// time divided by the floor's. Before timing, one edit of each kind is
// checked by loading the edited file back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Images.h"
#include "dibkit/dibkit.h"

namespace {

using namespace benchimg;
constexpr size_t kChunk = 64 * 1024;
constexpr int kImages = 200;
constexpr int kSide = 128;
constexpr uint32_t kEntry = 16;
constexpr uint32_t kDirectory = 6;

std::string gPristine;
std::string gWork;
uint64_t gFileBytes = 0;
uint64_t gNewImageBytes = 0;  // what an insert appends
dibkit::Bitmap gInsert;       // the picture an insert puts in front

// An icon of kImages 24-bit images of kSide x kSide, each with its AND mask.
Bytes MakeIcon() {
  const uint32_t xorBytes = static_cast<uint32_t>(Stride(24, kSide)) * kSide;
  const uint32_t andBytes = static_cast<uint32_t>(Stride(1, kSide)) * kSide;
  const uint32_t imageBytes = 40 + xorBytes + andBytes;
  Writer w;
  w.U16(0); w.U16(1); w.U16(kImages);
  uint32_t offset = kDirectory + kEntry * kImages;
  for (int i = 0; i < kImages; ++i) {
    w.U8(0x80); w.U8(0x80); w.U8(0); w.U8(0); w.U16(1); w.U16(24);
    w.U32(imageBytes); w.U32(offset);
    offset += imageBytes;
  }
  Field field(kSide, kSide * kImages, 5);
  for (int i = 0; i < kImages; ++i) {
    InfoHeader(&w, kSide, 2 * kSide, 24, 0, xorBytes + andBytes, 0);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const int v = field.At(x, i * kSide + y);
        w.U8(v); w.U8((v + i) & 0xFF); w.U8((255 - v) & 0xFF);
      }
    }
    for (uint32_t k = 0; k < andBytes; ++k) w.U8(k % 16 == 0 ? 0xF0 : 0);
  }
  return w.b;
}

// Copies the pristine icon over the work file.
bool Restore() {
  const int in = open(gPristine.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(gWork.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  bool ok = in >= 0 && out >= 0;
  static Bytes buf(1 << 20);
  off_t at = 0;
  while (ok) {
    const ssize_t n = pread(in, buf.data(), buf.size(), at);
    if (n <= 0) { ok = n == 0; break; }
    ok = pwrite(out, buf.data(), static_cast<size_t>(n), at) == n;
    at += n;
  }
  ok = ok && ftruncate(out, at) == 0;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

// Moves [from, end) to start at `to` in 64 KiB chunks, back to front when
// moving on (so that no chunk overwrites bytes not yet read).
bool MoveTail(int fd, uint64_t from, uint64_t to, uint64_t end) {
  static Bytes buf(kChunk);
  if (to > from) {
    for (uint64_t hi = end; hi > from;) {
      const uint64_t lo = hi - from > kChunk ? hi - kChunk : from;
      const size_t n = static_cast<size_t>(hi - lo);
      if (pread(fd, buf.data(), n, static_cast<off_t>(lo)) != static_cast<ssize_t>(n)) return false;
      if (pwrite(fd, buf.data(), n, static_cast<off_t>(lo + (to - from))) != static_cast<ssize_t>(n)) return false;
      hi = lo;
    }
    return true;
  }
  for (uint64_t lo = from; lo < end;) {
    const size_t n = static_cast<size_t>(end - lo > kChunk ? kChunk : end - lo);
    if (pread(fd, buf.data(), n, static_cast<off_t>(lo)) != static_cast<ssize_t>(n)) return false;
    if (pwrite(fd, buf.data(), n, static_cast<off_t>(lo - (from - to))) != static_cast<ssize_t>(n)) return false;
    lo += n;
  }
  return true;
}

bool FloorInsert() {
  const int fd = open(gWork.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  static Bytes image;
  if (image.size() != gNewImageBytes) image.assign(gNewImageBytes, 7);
  bool ok = MoveTail(fd, kDirectory, kDirectory + kEntry, gFileBytes);
  ok = ok && pwrite(fd, image.data(), image.size(), static_cast<off_t>(gFileBytes + kEntry)) ==
                 static_cast<ssize_t>(image.size());
  ok = close(fd) == 0 && ok;
  return ok;
}

bool FloorDelete() {
  const int fd = open(gWork.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = MoveTail(fd, kDirectory + kEntry, kDirectory, gFileBytes);
  ok = ok && ftruncate(fd, static_cast<off_t>(gFileBytes - kEntry)) == 0;
  ok = close(fd) == 0 && ok;
  return ok;
}

int32_t DibkitInsert() {
  dibkit::SaveOptions o;
  o.format = FMT_ICO;
  o.bitsPerPixel = 8;
  o.optionFlags = OPT_INSERT_PAGE;
  o.page = 1;
  // The filter's own edit, as the peers edit: in place.
  o.inPlace = true;
  return dibkit::Save(gInsert, gWork, o);
}

int32_t DibkitDelete() {
  dibkit::WriteOptions o;
  o.inPlace = true;
  return dibkit::DeletePage(gWork, 1, o);
}

// The safe road's edits: a copy beside the file under the edit lock, the
// filter's edit on it, the compaction, a flush and the rename.
int32_t SafeInsert() {
  dibkit::SaveOptions o;
  o.format = FMT_ICO;
  o.bitsPerPixel = 8;
  o.optionFlags = OPT_INSERT_PAGE;
  o.page = 1;
  return dibkit::Save(gInsert, gWork, o);
}

int32_t SafeDelete() { return dibkit::DeletePage(gWork, 1); }

// What any edit that replaces a file whole must do at least: read it, write
// it whole beside itself, flush it and rename it over the original.
bool FloorCopy() {
  const std::string copy = gWork + ".copy";
  const int in = open(gWork.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = in >= 0 && out >= 0;
  static Bytes buffer(kChunk);
  for (ssize_t n; ok && (n = read(in, buffer.data(), buffer.size())) > 0;) {
    ok = write(out, buffer.data(), static_cast<size_t>(n)) == n;
  }
  ok = ok && fsync(out) == 0;
  if (in >= 0) close(in);
  if (out >= 0) ok = close(out) == 0 && ok;
  return ok && rename(copy.c_str(), gWork.c_str()) == 0;
}

// Loads page `page` of `path`; false when it does not load.
bool LoadPage(const std::string& path, int32_t page, dibkit::Bitmap* out) {
  dibkit::LoadOptions options;
  options.page = page;
  dibkit::LoadReport report;
  return dibkit::Load(path, options, out, &report) == SUCCESS;
}

bool SamePixels(const dibkit::Bitmap& a, const dibkit::Bitmap& b) {
  if (a.Height() != b.Height() || a.BytesPerLine() != b.BytesPerLine()) return false;
  for (int r = 0; r < a.Height(); ++r) {
    if (memcmp(a.Row(r), b.Row(r), a.BytesPerLine()) != 0) return false;
  }
  return true;
}

int32_t Pages(const std::string& path) {
  _FILEINFO info{};
  int32_t optionsPage = 0;
  return dibkit::Info(path, 1, &info, &optionsPage) == SUCCESS ? info.TotalPages : -1;
}

// One edit of each kind, loaded back: after the insert, page 2 is the old
// page 1 and the last page the old last one; after the delete, page 1 is
// the old page 2.
bool Check() {
  dibkit::Bitmap first, second, last;
  if (!LoadPage(gPristine, 1, &first) || !LoadPage(gPristine, 2, &second) ||
      !LoadPage(gPristine, kImages, &last)) {
    fprintf(stderr, "bench: our load refuses the icon\n");
    return false;
  }
  bool ok = true;
  if (!Restore()) return false;
  const int32_t st = DibkitInsert();
  dibkit::Bitmap moved, end;
  if (st != SUCCESS) {
    fprintf(stderr, "bench: insert gives %s\n", dibkit::StatusName(st));
    ok = false;
  } else if (Pages(gWork) != kImages + 1 || !LoadPage(gWork, 2, &moved) || !SamePixels(moved, first) ||
             !LoadPage(gWork, kImages + 1, &end) || !SamePixels(end, last)) {
    fprintf(stderr, "bench: the file after the insert does not hold the old pages behind the new one\n");
    ok = false;
  }
  if (!Restore()) return false;
  const int32_t dt = DibkitDelete();
  dibkit::Bitmap now;
  if (dt != SUCCESS) {
    fprintf(stderr, "bench: delete gives %s\n", dibkit::StatusName(dt));
    ok = false;
  } else if (Pages(gWork) != kImages - 1 || !LoadPage(gWork, 1, &now) || !SamePixels(now, second)) {
    fprintf(stderr, "bench: the file after the delete does not start with the old page 2\n");
    ok = false;
  }
  // The floors must leave files of the same length as our edits.
  if (!Restore() || !FloorInsert() || !Restore() || !FloorDelete()) ok = false;
  return ok;
}

// ---------------------------------------------------------------------------

std::map<std::string, double> gSeconds;
uint64_t gTailBytes = 0;

template <typename Body>
void Measure(benchmark::State& state, const std::string& name, Body body) {
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!Restore()) {
      state.SkipWithError("cannot restore the icon");
      return;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError("the edit failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double each = seconds / static_cast<double>(state.iterations());
  gSeconds[name] = each;
  state.counters["MB/s"] = gTailBytes / 1e6 / each;
  state.counters["ms"] = each * 1e3;
  const std::string floorName = "floor/" + name.substr(name.find('/') + 1);
  if (name.rfind("dibkit/", 0) == 0 && gSeconds.count(floorName)) {
    state.counters["x_floor"] = each / gSeconds[floorName];
  }
}

void PrintTable() {
  printf("\n| edit | file MB | moved MB | floor ms | dibkit ms | ÷ floor | target |\n|---|---|---|---|---|---|---|\n");
  for (const char* edit : {"insert", "delete"}) {
    const std::string f = std::string("floor/") + edit, d = std::string("dibkit/") + edit;
    if (!gSeconds.count(d)) continue;
    const double x = gSeconds.count(f) ? gSeconds[d] / gSeconds[f] : 0;
    printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s |\n", edit, gFileBytes / 1e6, gTailBytes / 1e6,
           gSeconds.count(f) ? gSeconds[f] * 1e3 : 0.0, gSeconds[d] * 1e3, x,
           x > 0 && x <= 2.0 ? "met" : "MISSED");
  }
  printf("\ntarget: each edit within 2x its floor\n");
  // The safe road against a whole copy, flushed and renamed.
  if (gSeconds.count("floor/copy")) {
    printf("\n| safe edit | floor/copy ms | dibkit ms | ÷ floor |\n|---|---|---|---|\n");
    for (const char* edit : {"insert", "delete"}) {
      const std::string d = std::string("safe/") + edit;
      if (!gSeconds.count(d)) continue;
      printf("| %s | %.2f | %.2f | %.2f |\n", edit, gSeconds["floor/copy"] * 1e3, gSeconds[d] * 1e3,
             gSeconds[d] / gSeconds["floor/copy"]);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dibkit-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("bench: mkdtemp");
    return 1;
  }
  gPristine = dir + "/pristine.ico";
  gWork = dir + "/work.ico";
  const Bytes icon = MakeIcon();
  if (!WriteFile(gPristine, icon, {})) {
    fprintf(stderr, "bench: cannot write %s\n", gPristine.c_str());
    return 1;
  }
  gFileBytes = icon.size();
  gTailBytes = gFileBytes - kDirectory;
  if (dibkit::CreateBitmap(32, 32, 8, &gInsert) != SUCCESS) return 1;
  for (int r = 0; r < 32; ++r) memset(gInsert.MutableRow(r), r * 7, 32);
  // What the insert appends: header, palette, pixels and AND mask.
  gNewImageBytes = 40 + 1024 + 32 * 32 + 32 * 4;
  const bool ok = Check();
  if (!ok) fprintf(stderr, "bench: an edit failed its check above; its numbers mean little\n");

  benchmark::RegisterBenchmark("floor/insert", [](benchmark::State& s) { Measure(s, "floor/insert", FloorInsert); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dibkit/insert", [](benchmark::State& s) {
    Measure(s, "dibkit/insert", [] { return DibkitInsert() == SUCCESS; });
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("floor/delete", [](benchmark::State& s) { Measure(s, "floor/delete", FloorDelete); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dibkit/delete", [](benchmark::State& s) {
    Measure(s, "dibkit/delete", [] { return DibkitDelete() == SUCCESS; });
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("floor/copy", [](benchmark::State& s) { Measure(s, "floor/copy", FloorCopy); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("safe/insert", [](benchmark::State& s) {
    Measure(s, "safe/insert", [] { return SafeInsert() == SUCCESS; });
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("safe/delete", [](benchmark::State& s) {
    Measure(s, "safe/delete", [] { return SafeDelete() == SUCCESS; });
  })->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
