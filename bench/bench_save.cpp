// Save throughput: our save beside a floor and FreeImage's BMP writer, on
// large bitmaps built in memory once.
//
// For every picture, in this order and in the same run:
//   floor      write as many bytes as our save writes into our save's file,
//              in 64 KiB writes from memory that is already touched: open
//              without truncating, end the file behind the last byte, close,
//              as our save does;
//   freeimage  FreeImage_Save as a BMP (BMP_SAVE_RLE for the RLE pictures)
//              into a file of its own;
//   dibkit     dibkit::Save (the host's row conversion and the filter);
//   paired     dibkit in turns with the floor (uncompressed) or FreeImage (RLE);
//   threaded   paired again, last, while the process has a second thread (the
//              host's write call then takes its file's lock);
//   least      the least a save that keeps the save's data flow does
//              (LeastSave.h), into a file of its own; paired_least times it
//              in turns with what the target compares our save to, and
//              paired_over_least with our save.
// MB/s are of the bitmap's bytes (stride × height) for every contender, so
// they compare as times. The dibkit rows carry the ratios of its time to the
// floor's and to FreeImage's; a table with the targets follows the benchmark
// output. Before timing, every saved file is loaded back with our load and
// compared row by row with the bitmap.
//
// FreeImage has no RLE4 writer: its row on an RLE4 picture is its RLE8 save
// of the same indices held at 8 bits, the nearest thing it does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Images.h"
#include "LeastSave.h"
#include "Paired.h"
#include "Peers.h"
#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"

namespace {

using namespace benchimg;  // content shared with the load bench
constexpr size_t kChunk = 64 * 1024;

struct Picture {
  std::string name;
  int width = 0;
  int height = 0;
  int bpp = 0;      // of the bitmap and of the file
  bool rle = false;
  bool flat = false;
  dibkit::Bitmap* bitmap = nullptr;
  void* freeimage = nullptr;  // the same pixels in a FreeImage bitmap
  std::string ours;           // our save's file, which the floor writes too
  std::string theirs;         // FreeImage's file
  uint64_t bitmapBytes = 0;
  uint64_t fileBytes = 0;      // of our save
  uint64_t writeCalls = 0;     // V_RedirectedWrite calls of one save
  std::string leastPath;       // the least save's file
  uint64_t leastCalls = 0;     // its gathering calls
  bool hasLeast = false;       // uncompressed and RLE8 pictures
};

leastsave::Job LeastJob(const Picture& pic) {
  leastsave::Job job;
  job.path = pic.leastPath;
  job.stride = pic.bitmap->BytesPerLine();
  job.width = pic.width;
  job.rle8 = pic.rle;
  for (int y = 0; y < pic.height; ++y) job.rows.push_back(pic.bitmap->Row(y));
  // Our file's headers and palette, as they are: the least writes the same
  // kind of file.
  const int fd = open(pic.ours.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t head[14] = {};
  if (fd >= 0 && pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
    const uint32_t offBits = head[10] | head[11] << 8 | head[12] << 16 | static_cast<uint32_t>(head[13]) << 24;
    job.header.resize(offBits < 65536 ? offBits : 0);
    if (pread(fd, job.header.data(), job.header.size(), 0) != static_cast<ssize_t>(job.header.size())) job.header.clear();
  }
  if (fd >= 0) close(fd);
  return job;
}

// The palette of every picture: the load bench's ramp.
std::vector<tagRGBQUAD> Palette(int bpp) {
  Writer w;
  GreyPalette(&w, 1 << bpp);
  std::vector<tagRGBQUAD> p(size_t{1} << bpp);
  memcpy(p.data(), w.b.data(), w.b.size());
  return p;
}

// Fills the bitmap: storage row 0 is the bottom row, as in a file.
bool Fill(Picture* pic) {
  dibkit::Bitmap* b = pic->bitmap;
  if (dibkit::CreateBitmap(pic->width, pic->height, pic->bpp, b) != SUCCESS) return false;
  Field field(pic->width, pic->height, pic->bpp == 24 ? 7 : 11);
  for (int y = 0; y < pic->height; ++y) {
    uint8_t* row = b->MutableRow(y);
    for (int x = 0; x < pic->width; ++x) {
      const int v = pic->flat ? Flat(x, y) : field.At(x, y);
      switch (pic->bpp) {
        case 24:
          row[3 * x] = static_cast<uint8_t>(v);
          row[3 * x + 1] = static_cast<uint8_t>(pic->flat ? v * 3 : v * 3 + x);
          row[3 * x + 2] = static_cast<uint8_t>(pic->flat ? 255 - v : 255 - v + y);
          break;
        case 8:  // quantised for RLE: runs where the field is smooth
          row[x] = static_cast<uint8_t>(pic->rle ? (v & ~3) : v);
          break;
        case 4:
          if (x & 1) row[x >> 1] |= static_cast<uint8_t>(v >> 4);
          else row[x >> 1] = static_cast<uint8_t>(v & 0xF0);
          break;
      }
    }
  }
  if (pic->bpp <= 8) {
    const std::vector<tagRGBQUAD> pal = Palette(pic->bpp);
    b->SetPalette(pal.data(), static_cast<int32_t>(pal.size()));
  }
  pic->bitmapBytes = static_cast<uint64_t>(b->BytesPerLine()) * pic->height;
  return true;
}

// The same pixels for FreeImage; an RLE4 picture as 8-bit indices.
void* TheirBitmap(const Picture& pic) {
  const dibkit::Bitmap& b = *pic.bitmap;
  const int stride = b.BytesPerLine();
  Bytes rows(static_cast<size_t>(stride) * pic.height);
  for (int y = 0; y < pic.height; ++y) memcpy(&rows[static_cast<size_t>(y) * stride], b.Row(y), stride);
  if (pic.bpp == 4 && pic.rle) {
    const int wide = Stride(8, pic.width);
    Bytes eight(static_cast<size_t>(wide) * pic.height);
    for (int y = 0; y < pic.height; ++y) {
      for (int x = 0; x < pic.width; ++x) {
        const uint8_t packed = rows[static_cast<size_t>(y) * stride + (x >> 1)];
        eight[static_cast<size_t>(y) * wide + x] = static_cast<uint8_t>((x & 1) ? packed & 15 : packed >> 4);
      }
    }
    const std::vector<tagRGBQUAD> pal = Palette(4);
    return peers::FreeImageBitmap(pic.width, pic.height, 8, eight.data(), wide,
                                  reinterpret_cast<const uint8_t*>(pal.data()), 16);
  }
  const std::vector<tagRGBQUAD> pal = pic.bpp <= 8 ? Palette(pic.bpp) : std::vector<tagRGBQUAD>();
  return peers::FreeImageBitmap(pic.width, pic.height, pic.bpp, rows.data(), stride,
                                reinterpret_cast<const uint8_t*>(pal.data()), static_cast<int>(pal.size()));
}

dibkit::SaveOptions OptionsOf(const Picture& pic) {
  dibkit::SaveOptions o;
  o.format = pic.rle ? FMT_BMP_RLE : FMT_BMP;
  o.bitsPerPixel = pic.bpp;
  // The filter's save, as the peers save: straight into the file.
  o.inPlace = true;
  return o;
}

uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

// Saves once, loads the file back and compares every row with the bitmap.
bool Check(Picture* pic) {
  const uint64_t before = dibkit::ledger::Calls(dibkit::FaultKind::kWrite);
  const int32_t st = dibkit::Save(*pic->bitmap, pic->ours, OptionsOf(*pic));
  pic->writeCalls = dibkit::ledger::Calls(dibkit::FaultKind::kWrite) - before;
  if (st != SUCCESS) {
    fprintf(stderr, "bench: %s: our save gives %s (%d)\n", pic->name.c_str(), dibkit::StatusName(st), st);
    return false;
  }
  pic->fileBytes = FileSize(pic->ours);
  dibkit::Bitmap back;
  dibkit::LoadReport report;
  const int32_t lt = dibkit::Load(pic->ours, dibkit::LoadOptions{}, &back, &report);
  if (lt != SUCCESS) {
    fprintf(stderr, "bench: %s: our load of the saved file gives %s\n", pic->name.c_str(), dibkit::StatusName(lt));
    return false;
  }
  const dibkit::Bitmap& b = *pic->bitmap;
  if (back.BitsPerPixel() != pic->bpp || back.Width() != pic->width || back.Height() != pic->height) {
    fprintf(stderr, "bench: %s: the saved file loads as %dx%d at %d bits\n", pic->name.c_str(), back.Width(),
            back.Height(), back.BitsPerPixel());
    return false;
  }
  for (int r = 0; r < pic->height; ++r) {
    if (memcmp(back.Row(r), b.Row(r), b.BytesPerLine()) != 0) {
      fprintf(stderr, "bench: %s: row %d of the saved file differs from the bitmap\n", pic->name.c_str(), r);
      return false;
    }
  }
  if (pic->bpp <= 8 && memcmp(back.Palette(), b.Palette(), (size_t{4} << pic->bpp)) != 0) {
    fprintf(stderr, "bench: %s: the saved palette differs\n", pic->name.c_str());
    return false;
  }
  return true;
}

// Saves once with the least and loads that file back with our load: its
// figures are of a save that writes the right rows.
bool CheckLeast(Picture* pic) {
  const leastsave::Job job = LeastJob(*pic);
  if (job.header.empty() || !leastsave::Save(job, &pic->leastCalls)) {
    fprintf(stderr, "bench: %s: the least save fails\n", pic->name.c_str());
    return false;
  }
  dibkit::Bitmap back;
  dibkit::LoadReport report;
  if (dibkit::Load(pic->leastPath, dibkit::LoadOptions{}, &back, &report) != SUCCESS ||
      back.Height() != pic->height || back.BytesPerLine() != pic->bitmap->BytesPerLine()) {
    fprintf(stderr, "bench: %s: the least save's file does not load\n", pic->name.c_str());
    return false;
  }
  for (int r = 0; r < pic->height; ++r) {
    if (memcmp(back.Row(r), pic->bitmap->Row(r), pic->bitmap->BytesPerLine()) != 0) {
      fprintf(stderr, "bench: %s: row %d of the least save's file differs\n", pic->name.c_str(), r);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Measurements.

struct Result {
  double seconds = 0;  // per save
  double peakMB = 0;   // growth of the resident set
  bool ran = false;
  std::string note;
};
std::map<std::string, std::map<std::string, Result>> gResults;

template <typename Body>
void Measure(benchmark::State& state, const Picture& pic, const char* who, Body body) {
  std::string error;
  PeakMemory peak;
  peak.Reset();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!body(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!error.empty()) {
    gResults[pic.name][who].note = error;
    return;
  }
  Result& r = gResults[pic.name][who];
  r.seconds = seconds / static_cast<double>(state.iterations());
  r.peakMB = peak.GrowthMB();
  r.ran = true;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pic.bitmapBytes));
  state.counters["MB/s"] = pic.bitmapBytes / 1e6 / r.seconds;
  state.counters["peak_MB"] = r.peakMB;
}

bool FloorOnce(const Picture& pic, std::string* error) {
  static Bytes touched;
  if (touched.size() < pic.fileBytes) touched.assign(pic.fileBytes, 1);
  const int fd = open(pic.ours.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) { *error = "open failed"; return false; }
  bool ok = true;
  for (uint64_t done = 0; ok && done < pic.fileBytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, pic.fileBytes - done));
    ok = write(fd, touched.data() + done, n) == static_cast<ssize_t>(n);
    done += n;
  }
  ok = ok && ftruncate(fd, static_cast<off_t>(pic.fileBytes)) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) *error = "write failed";
  return ok;
}

bool FreeImageOnce(const Picture& pic, std::string* error) {
  return peers::FreeImageSave(pic.freeimage, pic.theirs.c_str(), pic.rle, error);
}

bool DibkitOnce(const Picture& pic, std::string* error) {
  const int32_t st = dibkit::Save(*pic.bitmap, pic.ours, OptionsOf(pic));
  if (st != SUCCESS) { *error = std::string("dibkit::Save: ") + dibkit::StatusName(st); return false; }
  return true;
}

bool LeastOnce(const leastsave::Job& job, std::string* error) {
  uint64_t calls = 0;
  if (!leastsave::Save(job, &calls)) { *error = "the least save fails"; return false; }
  return true;
}

void RunFloor(benchmark::State& state, const Picture& pic) {
  Measure(state, pic, "floor", [&](std::string* error) { return FloorOnce(pic, error); });
}

void RunFreeImage(benchmark::State& state, const Picture& pic) {
  Measure(state, pic, "freeimage", [&](std::string* error) { return FreeImageOnce(pic, error); });
}

// Our save in turns with what its target compares it to (the floor for
// uncompressed pictures, FreeImage for RLE), each timed on its own, the
// order swapped every iteration, so that both meet the same moments of a
// shared machine. The ratio is the median of the iterations' ratios.
std::map<std::string, double> gPaired;
std::map<std::string, double> gPairedSpread;  // quartiles' distance, as a fraction of the median
// The same, timed while the process has a second thread (see RunThreaded).
std::map<std::string, double> gThreaded;
std::map<std::string, double> gThreadedSpread;

void PairedInto(benchmark::State& state, const Picture& pic, std::map<std::string, double>* paired,
                std::map<std::string, double>* spread) {
  benchpair::Figure f;
  if (!benchpair::Pair(state,
                       [&](std::string* e) { return pic.rle ? FreeImageOnce(pic, e) : FloorOnce(pic, e); },
                       [&](std::string* e) { return DibkitOnce(pic, e); }, &f))
    return;
  state.counters["other_ms"] = f.firstSeconds * 1e3;
  state.counters["ours_ms"] = f.secondSeconds * 1e3;
  (*paired)[pic.name] = f.median;
  (*spread)[pic.name] = f.spread;
  state.counters[pic.rle ? "x_freeimage" : "x_floor"] = f.median;
}

void RunPaired(benchmark::State& state, const Picture& pic) {
  PairedInto(state, pic, &gPaired, &gPairedSpread);
}

// The figures of one pair into the maps the table reads.
template <typename First, typename Second>
void PairTwo(benchmark::State& state, First first, Second second, const std::string& name,
             std::map<std::string, double>* paired, std::map<std::string, double>* spread) {
  benchpair::Figure f;
  if (!benchpair::Pair(state, first, second, &f)) return;
  (*paired)[name] = f.median;
  (*spread)[name] = f.spread;
  state.counters["ratio"] = f.median;
}

// The least against what the target compares our save to, and our save
// against the least.
std::map<std::string, double> gLeastOverReference, gLeastOverReferenceSpread;
std::map<std::string, double> gOverLeast, gOverLeastSpread;

void RunLeast(benchmark::State& state, const Picture& pic) {
  const leastsave::Job job = LeastJob(pic);
  Measure(state, pic, "least", [&](std::string* error) { return LeastOnce(job, error); });
}

void RunPairedLeast(benchmark::State& state, const Picture& pic) {
  const leastsave::Job job = LeastJob(pic);
  PairTwo(state,
          [&](std::string* e) { return pic.rle ? FreeImageOnce(pic, e) : FloorOnce(pic, e); },
          [&](std::string* e) { return LeastOnce(job, e); }, pic.name, &gLeastOverReference,
          &gLeastOverReferenceSpread);
}

void RunPairedOverLeast(benchmark::State& state, const Picture& pic) {
  const leastsave::Job job = LeastJob(pic);
  PairTwo(state, [&](std::string* e) { return LeastOnce(job, e); },
          [&](std::string* e) { return DibkitOnce(pic, e); }, pic.name, &gOverLeast, &gOverLeastSpread);
}

// A second thread that waits, idle, until the program ends. Once a process
// has had a second thread the C library says so for good, and the host's
// write call then takes its file's lock (a process with one thread needs
// none): rows timed after this are those of a saving process with threads,
// such as a batch conversion or a toolkit's worker. Registered last, so that
// every other row runs with one thread.
struct Sleeper {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
  void Start() {
    if (thread.joinable()) return;
    thread = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return done; });
    });
  }
  void Stop() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
    thread.join();
  }
};
Sleeper gSleeper;

void RunThreaded(benchmark::State& state, const Picture& pic) {
  gSleeper.Start();
  PairedInto(state, pic, &gThreaded, &gThreadedSpread);
}

void RunDibkit(benchmark::State& state, const Picture& pic) {
  Measure(state, pic, "dibkit", [&](std::string* error) { return DibkitOnce(pic, error); });
  const auto& all = gResults[pic.name];
  const Result& ours = all.at("dibkit");
  if (!ours.ran) return;
  auto ratio = [&](const char* who) {
    auto it = all.find(who);
    return it != all.end() && it->second.ran ? ours.seconds / it->second.seconds : 0.0;
  };
  state.counters["x_floor"] = ratio("floor");
  state.counters["x_freeimage"] = ratio("freeimage");
}

// ---------------------------------------------------------------------------

// The memory a save may take beside the bitmap it saves: one row, the
// 1-bit mask bitmap and the host's 64 KiB write window.
double BoundMB(const Picture& pic) {
  const uint64_t row = static_cast<uint64_t>(Stride(pic.bpp, pic.width));
  const uint64_t mask = static_cast<uint64_t>(Stride(1, pic.width)) * static_cast<uint64_t>(pic.height);
  return (row + mask + kChunk) / 1e6;
}

void PrintTable(const std::vector<Picture>& pictures) {
  printf("\n| picture | bitmap MB | our file MB | FreeImage file MB | floor MB/s | FreeImage MB/s | dibkit MB/s | dibkit ms | write calls | dibkit peak MB | peak bound MB | ÷ floor | ÷ FreeImage | ± | target | met | least write calls | least ÷ the target's reference | ± | dibkit ÷ least | ± |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Picture& pic : pictures) {
    if (gResults.find(pic.name) == gResults.end()) continue;  // filtered out
    auto& all = gResults[pic.name];
    auto mbps = [&](const char* who) -> std::string {
      const Result& r = all[who];
      if (!r.ran) return r.note.empty() ? "–" : "fails";
      char buf[32];
      snprintf(buf, sizeof buf, "%.0f", pic.bitmapBytes / 1e6 / r.seconds);
      return buf;
    };
    const Result& ours = all["dibkit"];
    const Result& fl = all["floor"];
    const Result& fi = all["freeimage"];
    std::string met = "–";
    const char* target = pic.rle ? (pic.flat ? "0.3 x FreeImage" : "0.5 x FreeImage") : "1.1 x floor";
    double xb = 0, xf = 0;
    if (ours.ran) {
      xb = fl.ran ? ours.seconds / fl.seconds : 0;
      xf = fi.ran ? ours.seconds / fi.seconds : 0;
      if (gPaired.count(pic.name)) (pic.rle ? xf : xb) = gPaired[pic.name];
      bool inTime;
      if (pic.rle) inTime = xf > 0 && xf <= (pic.flat ? 0.3 : 0.5);
      else inTime = xb > 0 && xb <= 1.1;
      const bool inMemory = ours.peakMB <= BoundMB(pic) + 0.05;  // the high-water mark counts pages
      met = inTime && inMemory ? "met" : (inMemory ? "MISSED (time)" : "MISSED (memory)");
    }
    char spread[16] = "–";
    if (gPairedSpread.count(pic.name)) snprintf(spread, sizeof spread, "%.0f %%", 50 * gPairedSpread[pic.name]);
    auto pair = [&](const std::map<std::string, double>& m, const std::map<std::string, double>& sp) -> std::string {
      auto it = m.find(pic.name);
      if (it == m.end()) return "– | –";
      char buf[48];
      snprintf(buf, sizeof buf, "%.2f | %.0f %%", it->second, sp.count(pic.name) ? 50 * sp.at(pic.name) : 0.0);
      return buf;
    };
    char leastCalls[24] = "–";
    if (pic.hasLeast) snprintf(leastCalls, sizeof leastCalls, "%llu", static_cast<unsigned long long>(pic.leastCalls));
    printf("| %s | %.1f | %.2f | %.2f | %s | %s | %s | %.1f | %llu | %.2f | %.2f | %.2f | %.2f | %s | %s | %s | %s | %s | %s |\n",
           pic.name.c_str(), pic.bitmapBytes / 1e6, pic.fileBytes / 1e6, FileSize(pic.theirs) / 1e6,
           mbps("floor").c_str(), mbps("freeimage").c_str(), mbps("dibkit").c_str(), ours.seconds * 1e3,
           static_cast<unsigned long long>(pic.writeCalls), ours.peakMB, BoundMB(pic), xb, xf, spread, target,
           met.c_str(), leastCalls, pair(gLeastOverReference, gLeastOverReferenceSpread).c_str(),
           pair(gOverLeast, gOverLeastSpread).c_str());
  }
  if (!gThreaded.empty()) {
    printf("\n| picture | ratio the target names, one thread | ± | with a second thread in the process | ± | target |\n");
    printf("|---|---|---|---|---|---|\n");
    for (const Picture& pic : pictures) {
      if (!gThreaded.count(pic.name)) continue;
      const char* what = pic.rle ? "÷ FreeImage" : "÷ floor";
      const char* target = pic.rle ? (pic.flat ? "0.3 x FreeImage" : "0.5 x FreeImage") : "1.1 x floor";
      char one[48] = "–", oneSpread[16] = "–", two[48], twoSpread[16] = "–";
      if (gPaired.count(pic.name)) snprintf(one, sizeof one, "%s %.2f", what, gPaired[pic.name]);
      if (gPairedSpread.count(pic.name)) snprintf(oneSpread, sizeof oneSpread, "%.0f %%", 50 * gPairedSpread[pic.name]);
      snprintf(two, sizeof two, "%s %.2f", what, gThreaded[pic.name]);
      if (gThreadedSpread.count(pic.name)) snprintf(twoSpread, sizeof twoSpread, "%.0f %%", 50 * gThreadedSpread[pic.name]);
      printf("| %s | %s | %s | %s | %s | %s |\n", pic.name.c_str(), one, oneSpread, two, twoSpread, target);
    }
  }
  printf("\nthe ratio a target names (÷ floor uncompressed, ÷ FreeImage RLE) is the median of the paired runs' ratios (the two in turns), ± half the distance of their quartiles\n");
  printf("least: the least a save that keeps the save's data flow does (each row copied into a row buffer, every header, row and code its own call into a 64 KiB write window; a plain greedy RLE8 coder); its reference is the floor (uncompressed) or FreeImage (RLE)\n");
  printf("targets: uncompressed within 1.1x the floor; RLE photo at most 0.5x and flat at most 0.3x FreeImage's time; peak within one row, the mask bitmap and the write window beside the bitmap\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Pictures that no benchmark of the filter names are not built: building
  // all of them takes seconds.
  std::string filter = ".";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--benchmark_filter=", 19) == 0) filter = argv[i] + 19;
  }
  const std::regex wanted(filter);
  benchmark::Initialize(&argc, argv);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the load bench: large blocks fresh
  peers::Start();

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dibkit-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("bench: mkdtemp");
    return 1;
  }
  fprintf(stderr, "bench: writing files into %s\n", dir.c_str());

  struct Kind { const char* name; int bpp; bool rle, flat; };
  const Kind kinds[] = {
      {"bpp24_photo", 24, false, false}, {"bpp24_flat", 24, false, true},
      {"bpp8_photo", 8, false, false},   {"bpp8_flat", 8, false, true},
      {"rle8_photo", 8, true, false},    {"rle8_flat", 8, true, true},
      {"rle4_photo", 4, true, false},    {"rle4_flat", 4, true, true},
  };
  std::vector<dibkit::Bitmap> bitmaps(std::size(kinds));
  std::vector<Picture> pictures;
  bool ok = true;
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const Kind& k = kinds[i];
    bool named = false;
    for (const char* who : {"floor/", "freeimage/", "dibkit/", "paired/", "threaded/", "least/", "paired_least/", "paired_over_least/"}) {
      named = named || std::regex_search(std::string(who) + k.name, wanted);
    }
    if (!named) continue;
    Picture pic;
    pic.name = k.name;
    pic.width = 4096;
    pic.height = 4096;
    pic.bpp = k.bpp;
    pic.rle = k.rle;
    pic.flat = k.flat;
    pic.bitmap = &bitmaps[i];
    pic.ours = dir + "/" + pic.name + ".dibkit.bmp";
    pic.theirs = dir + "/" + pic.name + ".freeimage.bmp";
    if (!Fill(&pic)) {
      fprintf(stderr, "bench: %s: cannot build the bitmap\n", k.name);
      return 1;
    }
    pic.freeimage = TheirBitmap(pic);
    if (!pic.freeimage) {
      fprintf(stderr, "bench: %s: FreeImage cannot allocate the bitmap\n", k.name);
      return 1;
    }
    if (!Check(&pic)) ok = false;
    pic.leastPath = dir + "/" + pic.name + ".least.bmp";
    pic.hasLeast = !pic.rle || pic.bpp == 8;
    if (pic.hasLeast && !CheckLeast(&pic)) ok = false;
    pictures.push_back(pic);
  }
  if (!ok) fprintf(stderr, "bench: our save failed a check above; its numbers mean little\n");

  for (const Picture& pic : pictures) {
    benchmark::RegisterBenchmark(("floor/" + pic.name).c_str(), RunFloor, pic)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("freeimage/" + pic.name).c_str(), RunFreeImage, pic)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("dibkit/" + pic.name).c_str(), RunDibkit, pic)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("paired/" + pic.name).c_str(), RunPaired, pic)->UseRealTime()->Unit(benchmark::kMillisecond);
    if (!pic.hasLeast) continue;
    benchmark::RegisterBenchmark(("least/" + pic.name).c_str(), RunLeast, pic)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("paired_least/" + pic.name).c_str(), RunPairedLeast, pic)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("paired_over_least/" + pic.name).c_str(), RunPairedOverLeast, pic)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  for (const Picture& pic : pictures) {
    benchmark::RegisterBenchmark(("threaded/" + pic.name).c_str(), RunThreaded, pic)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gSleeper.Stop();
  PrintTable(pictures);

  for (Picture& pic : pictures) peers::FreeImageFree(pic.freeimage);
  peers::Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
