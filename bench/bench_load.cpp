// Load throughput: our load beside two floors and two peers, on large images
// that the benchmark writes once into a temporary folder.
//
// For every image, in this order and in the same run:
//   floor_a   read the file from the page cache in 64 KiB chunks and copy the
//             decoded number of bytes into memory that is already touched;
//   floor_b   the same, copying into freshly mapped memory, as a new bitmap is;
//   floor_b_thp  floor_b with the mapping asking for transparent huge pages;
//   freeimage FreeImage_Load (keeps the file's depth, as our bitmaps do);
//   stb       stbi_load, where it decodes the file (it expands to 8-bit channels);
//   dibkit    dibkit::Load with the default 64 KiB read buffer;
//   least     the least a load that keeps the row pump's data flow does
//             (Least.h), into fresh memory on transparent huge pages;
//   paired    floor_b_thp and dibkit in turns; then floor_b_thp and least,
//             and least and dibkit, the same way.
// MB/s are of decoded bytes (the bitmap's stride × height) for every
// contender, so they compare as times. peak_MB is the growth of the process's
// resident set while the benchmark ran. The dibkit rows carry the ratios of
// its time to floor_b's and to FreeImage's; a table with the targets follows
// the benchmark output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
#include "Least.h"
#include "Paired.h"
#include "Peers.h"
#include "dibkit/dibkit.h"

namespace {

using namespace benchimg;  // content, header writers and RLE coders shared with the save bench
constexpr size_t kChunk = 64 * 1024;

// ---------------------------------------------------------------------------
// Images.

enum class Kind { kPlain, kRle8, kRle4 };

struct Image {
  std::string name;
  int width = 0;
  int height = 0;
  int bpp = 0;
  Kind kind = Kind::kPlain;
  bool compressedTarget = false;  // RLE
  std::string path;
  uint64_t fileBytes = 0;
  uint64_t decodedBytes = 0;
  double target = 1.1;  // dibkit's time at most this many times floor_b_thp's
  uint64_t dataOffset = 0;  // where the pixel data starts
  int compression = 0;
  bool converted = false;   // the load converts the pixels (no rows to compare)
};

// Writes one image; `expected` receives the rows as a bitmap must hold them
// (file order, stride bytes each) for the check after the first load, or
// stays empty where the load converts the pixels.
Image MakePlain(const std::string& dir, const std::string& name, int w, int h, int bpp,
                uint32_t compression, const uint32_t* masks, Bytes* expected) {
  Image img{name, w, h, bpp, Kind::kPlain, false, dir + "/" + name + ".bmp", 0, 0};
  const int stride = Stride(bpp, w);
  Bytes px(static_cast<size_t>(stride) * h, 0);
  Field f(w, h, 7);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = px.data() + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const int v = f.At(x, y);
      switch (bpp) {
        case 1: if (v > 128) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); break;
        case 4: row[x >> 1] |= static_cast<uint8_t>((x & 1) ? (v >> 4) : (v & 0xF0)); break;
        case 8: row[x] = static_cast<uint8_t>(v); break;
        case 16: {
          const uint32_t r = v, g = (v * 3 + x) & 0xFF, b = (255 - v + y) & 0xFF;
          uint32_t p;
          if (!masks) p = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
          else if (masks[0] == 0xF800) p = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
          else p = (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4);
          row[2 * x] = static_cast<uint8_t>(p);
          row[2 * x + 1] = static_cast<uint8_t>(p >> 8);
          break;
        }
        default: {
          const int n = bpp / 8;
          row[n * x] = static_cast<uint8_t>(v);
          row[n * x + 1] = static_cast<uint8_t>((v * 3 + x) & 0xFF);
          row[n * x + 2] = static_cast<uint8_t>((255 - v + y) & 0xFF);
          if (n == 4) row[n * x + 3] = 0;
        }
      }
    }
  }
  const int palette = bpp <= 8 ? 1 << bpp : 0;
  const uint32_t headerBytes = 40 + (masks ? 12 : 0);
  Writer hw;
  FileHeader(&hw, headerBytes, palette, static_cast<uint32_t>(px.size()));
  InfoHeader(&hw, w, h, bpp, compression, static_cast<uint32_t>(px.size()), 0);
  if (masks) { hw.U32(masks[0]); hw.U32(masks[1]); hw.U32(masks[2]); }
  GreyPalette(&hw, palette);
  WriteFile(img.path, hw.b, px);
  img.fileBytes = hw.b.size() + px.size();
  img.decodedBytes = px.size();
  img.dataOffset = hw.b.size();
  img.compression = static_cast<int>(compression);
  const bool converted = masks && masks[0] != 0xF800 && masks[0] != 0x7C00;
  if (converted) img.target = 1.5;
  img.converted = converted;
  if (!converted) *expected = std::move(px);
  return img;
}

Image MakeRle(const std::string& dir, const std::string& name, int w, int h, int bpp, bool flat,
              Bytes* expected) {
  Image img{name, w, h, bpp, bpp == 8 ? Kind::kRle8 : Kind::kRle4, true,
            dir + "/" + name + ".bmp", 0, 0};
  const int stride = Stride(bpp, w);
  Bytes rows(static_cast<size_t>(stride) * h, 0);
  Bytes code;
  code.reserve(static_cast<size_t>(w) * h / 2);
  Bytes idx(w);
  Field f(w, h, 11);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int v = flat ? Flat(x, y) : f.At(x, y);
      idx[x] = static_cast<uint8_t>(bpp == 8 ? (v & ~3) : (v >> 4));
    }
    uint8_t* row = rows.data() + static_cast<size_t>(y) * stride;
    if (bpp == 8) {
      memcpy(row, idx.data(), w);
      Rle8Row(idx.data(), w, &code);
    } else {
      for (int x = 0; x < w; ++x) row[x >> 1] |= static_cast<uint8_t>((x & 1) ? idx[x] : idx[x] << 4);
      Rle4Row(idx.data(), w, &code);
    }
    code.push_back(0);
    code.push_back(y + 1 == h ? 1 : 0);  // end of line, end of bitmap after the last
  }
  const int palette = 1 << bpp;
  Writer hw;
  FileHeader(&hw, 40, palette, static_cast<uint32_t>(code.size()));
  InfoHeader(&hw, w, h, bpp, bpp == 8 ? 1 : 2, static_cast<uint32_t>(code.size()), 0);
  GreyPalette(&hw, palette);
  WriteFile(img.path, hw.b, code);
  img.fileBytes = hw.b.size() + code.size();
  img.decodedBytes = rows.size();
  img.dataOffset = hw.b.size();
  img.compression = bpp == 8 ? 1 : 2;
  img.target = flat ? 1.2 : 2.0;
  *expected = std::move(rows);
  return img;
}

// Loads once with our load and compares every row with what was written.
bool Check(const Image& img, const Bytes& expected) {
  dibkit::Bitmap bitmap;
  dibkit::LoadReport report;
  dibkit::LoadOptions options;
  const int32_t st = dibkit::Load(img.path, options, &bitmap, &report);
  if (st != SUCCESS) {
    fprintf(stderr, "bench: %s: our load gives %s (%d)\n", img.name.c_str(), dibkit::StatusName(st), st);
    return false;
  }
  if (expected.empty()) return true;
  const int stride = Stride(img.bpp, img.width);
  if (bitmap.BytesPerLine() != stride || bitmap.Height() != img.height) {
    fprintf(stderr, "bench: %s: bitmap of stride %d height %d\n", img.name.c_str(),
            bitmap.BytesPerLine(), bitmap.Height());
    return false;
  }
  for (int r = 0; r < img.height; ++r) {
    if (memcmp(bitmap.Row(r), expected.data() + static_cast<size_t>(r) * stride, stride) != 0) {
      fprintf(stderr, "bench: %s: row %d differs from the rows written\n", img.name.c_str(), r);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Measurements.

struct Result {
  double seconds = 0;  // per load
  double peakMB = 0;
  bool ran = false;
  std::string note;
};
std::map<std::string, std::map<std::string, Result>> gResults;

// Reads the file in 64 KiB chunks; copies `decoded` bytes from the chunks
// into dest. Returns false when the file cannot be read.
bool ReadAndCopy(const Image& img, uint8_t* chunk, uint8_t* dest) {
  const int fd = open(img.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t copied = 0;
  ssize_t n;
  while ((n = read(fd, chunk, kChunk)) > 0) {
    const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), img.decodedBytes - copied);
    memcpy(dest + copied, chunk, take);
    copied += take;
  }
  close(fd);
  // A compressed file decodes to more bytes than it has: copy the rest from
  // the chunk buffer, as a decoder writes rows from its row buffer.
  while (copied < img.decodedBytes) {
    const uint64_t take = std::min<uint64_t>(kChunk, img.decodedBytes - copied);
    memcpy(dest + copied, chunk, take);
    copied += take;
  }
  return n == 0;
}

template <typename Body>
void Measure(benchmark::State& state, const Image& img, const char* who, Body body) {
  PeakMemory peak;
  peak.Reset();
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!body(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!error.empty()) {
    gResults[img.name][who].note = error;
    return;
  }
  Result& r = gResults[img.name][who];
  r.seconds = seconds / static_cast<double>(state.iterations());
  r.peakMB = peak.GrowthMB();
  r.ran = true;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.decodedBytes));
  state.counters["MB/s"] = img.decodedBytes / 1e6 / r.seconds;
  state.counters["peak_MB"] = r.peakMB;
}

void FloorA(benchmark::State& state, const Image& img) {
  static Bytes touched;
  if (touched.size() < img.decodedBytes) touched.assign(img.decodedBytes, 1);
  Bytes chunk(kChunk);
  Measure(state, img, "floor_a", [&](std::string* error) {
    if (!ReadAndCopy(img, chunk.data(), touched.data())) { *error = "read failed"; return false; }
    benchmark::DoNotOptimize(touched.data());
    return true;
  });
}

void FloorB(benchmark::State& state, const Image& img) {
  Bytes chunk(kChunk);
  Measure(state, img, "floor_b", [&](std::string* error) {
    void* p = mmap(nullptr, img.decodedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) { *error = "mmap failed"; return false; }
    const bool ok = ReadAndCopy(img, chunk.data(), static_cast<uint8_t*>(p));
    benchmark::DoNotOptimize(p);
    munmap(p, img.decodedBytes);
    if (!ok) *error = "read failed";
    return ok;
  });
}

// Floor (b) once more with the fresh mapping asking for transparent huge
// pages, as the host does for large bitmaps: how far a load is from the
// floor its own allocation allows.
// Runs fill(p) on `bytes` of fresh memory that asks for transparent huge
// pages, then unmaps it.
template <typename Fill>
bool OnHugePages(uint64_t bytes, std::string* error, Fill fill) {
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  const uint64_t len = (bytes + kHuge - 1) / kHuge * kHuge;
  void* raw = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) { *error = "mmap failed"; return false; }
  uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) / kHuge * kHuge);
#ifdef MADV_HUGEPAGE
  madvise(p, len, MADV_HUGEPAGE);
#endif
  const bool ok = fill(p);
  benchmark::DoNotOptimize(p);
  munmap(raw, len + kHuge);
  if (!ok) *error = "read failed";
  return ok;
}

bool FloorBHugeOnce(const Image& img, uint8_t* chunk, std::string* error) {
  return OnHugePages(img.decodedBytes, error, [&](uint8_t* p) { return ReadAndCopy(img, chunk, p); });
}

least::Job LeastJob(const Image& img) {
  least::Job job;
  job.path = img.path;
  job.dataOffset = img.dataOffset;
  job.bpp = img.bpp;
  job.compression = img.compression;
  job.stride = Stride(img.bpp, img.width);
  job.height = img.height;
  return job;
}

// The least's buffers, kept across loads as a decoder's would be per load
// at no cost worth counting.
struct LeastBuffers {
  Bytes read, row;
  explicit LeastBuffers(const Image& img)
      : read(least::kReadBytes + least::kSlack), row(static_cast<size_t>(Stride(img.bpp, img.width)) + least::kSlack) {}
};

bool LeastOnce(const Image& img, const least::Job& job, LeastBuffers* b, std::string* error) {
  return OnHugePages(img.decodedBytes, error,
                     [&](uint8_t* p) { return least::Load(job, b->read.data(), b->row.data(), p); });
}

// The least once into ordinary memory, compared with the rows written, so
// that its figures are of a decoder that gives the right rows.
bool CheckLeast(const Image& img, const Bytes& expected) {
  if (expected.empty()) return true;
  LeastBuffers b(img);
  Bytes bitmap(img.decodedBytes);
  if (!least::Load(LeastJob(img), b.read.data(), b.row.data(), bitmap.data()) || bitmap != expected) {
    fprintf(stderr, "bench: %s: the least load does not give the rows written\n", img.name.c_str());
    return false;
  }
  return true;
}

void FloorBHuge(benchmark::State& state, const Image& img) {
  Bytes chunk(kChunk);
  Measure(state, img, "floor_b_thp", [&](std::string* error) { return FloorBHugeOnce(img, chunk.data(), error); });
}

// The code walk of an RLE file (Least.h), checked to cover every pixel.
bool WalkOnce(const Image& img, const least::Job& job, LeastBuffers* b, std::string* error) {
  uint64_t pixels = 0;
  if (!least::Walk(job, b->read.data(), &pixels) ||
      pixels != static_cast<uint64_t>(img.width) * static_cast<uint64_t>(img.height)) {
    *error = "the code walk does not cover the bitmap";
    return false;
  }
  benchmark::DoNotOptimize(pixels);
  return true;
}

void RunLeast(benchmark::State& state, const Image& img) {
  LeastBuffers b(img);
  const least::Job job = LeastJob(img);
  Measure(state, img, "least", [&](std::string* error) { return LeastOnce(img, job, &b, error); });
}

void RunFreeImage(benchmark::State& state, const Image& img) {
  Measure(state, img, "freeimage", [&](std::string* error) { return peers::FreeImageLoad(img.path.c_str(), error); });
}

void RunStb(benchmark::State& state, const Image& img) {
  Measure(state, img, "stb", [&](std::string* error) { return peers::StbLoad(img.path.c_str(), error); });
}

bool DibkitOnce(const Image& img, std::string* error) {
  dibkit::LoadOptions options;
  options.maxPixels = uint64_t{1} << 28;
  dibkit::Bitmap bitmap;
  dibkit::LoadReport report;
  const int32_t st = dibkit::Load(img.path, options, &bitmap, &report);
  if (st != SUCCESS) { *error = std::string("dibkit::Load: ") + dibkit::StatusName(st); return false; }
  benchmark::DoNotOptimize(bitmap.Row(0));
  return true;
}

void RunDibkit(benchmark::State& state, const Image& img) {
  Measure(state, img, "dibkit", [&](std::string* error) { return DibkitOnce(img, error); });
  const auto& all = gResults[img.name];
  const Result& ours = all.at("dibkit");
  if (!ours.ran) return;
  auto ratio = [&](const char* who) {
    auto it = all.find(who);
    return it != all.end() && it->second.ran ? ours.seconds / it->second.seconds : 0.0;
  };
  state.counters["x_floor_b"] = ratio("floor_b");
  state.counters["x_floor_b_thp"] = ratio("floor_b_thp");
  state.counters["x_freeimage"] = ratio("freeimage");
}

// ---------------------------------------------------------------------------

// Floor (b) THP and our load in turns (Paired.h).
std::map<std::string, double> gPaired;
std::map<std::string, double> gPairedSpread;  // quartiles' distance, as a fraction of the median

using PairFigure = benchpair::Figure;
using benchpair::Pair;

void RunPaired(benchmark::State& state, const Image& img) {
  Bytes chunk(kChunk);
  PairFigure f;
  if (!Pair(state, [&](std::string* e) { return FloorBHugeOnce(img, chunk.data(), e); },
            [&](std::string* e) { return DibkitOnce(img, e); }, &f))
    return;
  gPaired[img.name] = f.median;
  gPairedSpread[img.name] = f.spread;
  state.counters["x_floor_b_thp"] = f.median;
}

// The least against the floor, and our load against the least.
std::map<std::string, PairFigure> gLeastOverFloor, gOverLeast;

void RunPairedLeast(benchmark::State& state, const Image& img) {
  Bytes chunk(kChunk);
  LeastBuffers b(img);
  const least::Job job = LeastJob(img);
  PairFigure f;
  if (!Pair(state, [&](std::string* e) { return FloorBHugeOnce(img, chunk.data(), e); },
            [&](std::string* e) { return LeastOnce(img, job, &b, e); }, &f))
    return;
  gLeastOverFloor[img.name] = f;
  state.counters["x_floor_b_thp"] = f.median;
}

std::map<std::string, PairFigure> gWalkOverFloor;

void RunPairedWalk(benchmark::State& state, const Image& img) {
  Bytes chunk(kChunk);
  LeastBuffers b(img);
  const least::Job job = LeastJob(img);
  PairFigure f;
  if (!Pair(state, [&](std::string* e) { return FloorBHugeOnce(img, chunk.data(), e); },
            [&](std::string* e) { return WalkOnce(img, job, &b, e); }, &f))
    return;
  gWalkOverFloor[img.name] = f;
  state.counters["x_floor_b_thp"] = f.median;
}

void RunPairedOverLeast(benchmark::State& state, const Image& img) {
  LeastBuffers b(img);
  const least::Job job = LeastJob(img);
  PairFigure f;
  if (!Pair(state, [&](std::string* e) { return LeastOnce(img, job, &b, e); },
            [&](std::string* e) { return DibkitOnce(img, e); }, &f))
    return;
  gOverLeast[img.name] = f;
  state.counters["x_least"] = f.median;
}

// The memory a load may take: the bitmap, the read buffer and one row (the
// row buffer, width × 4 bytes and the decoders' slack).
double BoundMB(const Image& img) {
  return (img.decodedBytes + kChunk + static_cast<uint64_t>(img.width) * 4 + 64) / 1e6;
}

void PrintTable(const std::vector<Image>& images) {
  printf("\n| image | file MB | decoded MB | floor (a) MB/s | floor (b) MB/s | floor (b) THP MB/s | FreeImage MB/s | stb MB/s | dibkit MB/s | dibkit ms | dibkit peak MB | peak bound MB | ÷ floor (b) THP | ± | target | ÷ FreeImage | met | least ÷ floor (b) THP | ± | dibkit ÷ least | ± | walk ÷ floor (b) THP | ± |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Image& img : images) {
    if (gResults.find(img.name) == gResults.end()) continue;  // filtered out
    auto& all = gResults[img.name];
    auto mbps = [&](const char* who) -> std::string {
      const Result& r = all[who];
      if (!r.ran) return r.note.empty() ? "–" : "fails";
      char buf[32];
      snprintf(buf, sizeof buf, "%.0f", img.decodedBytes / 1e6 / r.seconds);
      return buf;
    };
    const Result& ours = all["dibkit"];
    const Result& ft = all["floor_b_thp"];
    const Result& fi = all["freeimage"];
    std::string met = "–";
    double xt = 0, xf = 0;
    if (ours.ran) {
      xt = ft.ran ? ours.seconds / ft.seconds : 0;
      if (gPaired.count(img.name)) xt = gPaired[img.name];
      xf = fi.ran ? ours.seconds / fi.seconds : 0;
      const bool inTime = ft.ran && xt <= img.target;
      const bool inMemory = ours.peakMB <= BoundMB(img) + 0.05;  // the high-water mark counts pages
      met = inTime && inMemory ? "met" : (inMemory ? "MISSED (time)" : "MISSED (memory)");
    }
    char spread[16] = "–";
    if (gPairedSpread.count(img.name)) snprintf(spread, sizeof spread, "%.0f %%", 50 * gPairedSpread[img.name]);
    auto pair = [&](const std::map<std::string, PairFigure>& m) -> std::string {
      auto it = m.find(img.name);
      if (it == m.end()) return "– | –";
      char buf[48];
      snprintf(buf, sizeof buf, "%.2f | %.0f %%", it->second.median, 50 * it->second.spread);
      return buf;
    };
    printf("| %s | %.1f | %.1f | %s | %s | %s | %s | %s | %s | %.1f | %.2f | %.2f | %.2f | %s | %.1f | %.2f | %s | %s | %s | %s |\n",
           img.name.c_str(), img.fileBytes / 1e6, img.decodedBytes / 1e6, mbps("floor_a").c_str(),
           mbps("floor_b").c_str(), mbps("floor_b_thp").c_str(), mbps("freeimage").c_str(), mbps("stb").c_str(),
           mbps("dibkit").c_str(), ours.seconds * 1e3, ours.peakMB, BoundMB(img), xt, spread, img.target, xf,
           met.c_str(), pair(gLeastOverFloor).c_str(), pair(gOverLeast).c_str(),
           pair(gWalkOverFloor).c_str());
  }
  printf("\n÷ floor (b) THP: the median of the paired runs' ratios (floor and load in turns), ± half the distance of their quartiles\n");
  printf("least: the least a load that keeps the row pump's data flow does (reads in 64 KiB stretches, each row made in a row buffer and copied into the bitmap, nothing checked); not run where the load converts\n");
  printf("walk: the codes of an RLE file read and followed as the least does, no pixel stored\n");
  printf("targets: time within the row's factor of floor (b) THP (uncompressed 1.1, converted 16-bit 1.5, RLE photo 2, RLE flat 1.2); peak within the bitmap, the read buffer and one row\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Keep every large block a fresh mapping, for the peers as for us, so
  // that no contender gets pages a previous iteration already touched.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  peers::Start();

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dibkit-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("bench: mkdtemp");
    return 1;
  }
  fprintf(stderr, "bench: writing images into %s\n", dir.c_str());

  static const uint32_t k565[3] = {0xF800, 0x07E0, 0x001F};
  static const uint32_t k555[3] = {0x7C00, 0x03E0, 0x001F};
  static const uint32_t k444[3] = {0x0F00, 0x00F0, 0x000F};
  struct ImageKind { const char* name; int w, h, bpp; uint32_t compression; const uint32_t* masks; int rle; bool flat; };
  const ImageKind kinds[] = {
      {"bpp1_8192", 8192, 8192, 1, 0, nullptr, 0, false},
      {"bpp4", 4096, 4096, 4, 0, nullptr, 0, false},
      {"bpp8", 4096, 4096, 8, 0, nullptr, 0, false},
      {"bpp16_555", 4096, 4096, 16, 0, nullptr, 0, false},
      {"bpp16_555_bitfields", 4096, 4096, 16, 3, k555, 0, false},
      {"bpp16_565", 4096, 4096, 16, 3, k565, 0, false},
      {"bpp16_444_converted", 4096, 4096, 16, 3, k444, 0, false},
      {"bpp24", 4096, 4096, 24, 0, nullptr, 0, false},
      {"bpp32", 4096, 4096, 32, 0, nullptr, 0, false},
      {"rle8_photo", 4096, 4096, 8, 1, nullptr, 8, false},
      {"rle8_flat", 4096, 4096, 8, 1, nullptr, 8, true},
      {"rle4_photo", 4096, 4096, 4, 2, nullptr, 4, false},
      {"rle4_flat", 4096, 4096, 4, 2, nullptr, 4, true},
  };
  std::vector<Image> images;
  bool ok = true;
  for (const ImageKind& s : kinds) {
    Bytes expected;
    Image img = s.rle ? MakeRle(dir, s.name, s.w, s.h, s.rle, s.flat, &expected)
                      : MakePlain(dir, s.name, s.w, s.h, s.bpp, s.compression, s.masks, &expected);
    if (!Check(img, expected)) ok = false;
    if (!CheckLeast(img, expected)) ok = false;
    images.push_back(img);
  }
  if (!ok) fprintf(stderr, "bench: our load failed a check above; its numbers mean little\n");

  for (const Image& img : images) {
    benchmark::RegisterBenchmark(("floor_a/" + img.name).c_str(), FloorA, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("floor_b/" + img.name).c_str(), FloorB, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("floor_b_thp/" + img.name).c_str(), FloorBHuge, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("freeimage/" + img.name).c_str(), RunFreeImage, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("stb/" + img.name).c_str(), RunStb, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("dibkit/" + img.name).c_str(), RunDibkit, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("paired/" + img.name).c_str(), RunPaired, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    if (img.converted) continue;  // the least does not convert
    benchmark::RegisterBenchmark(("least/" + img.name).c_str(), RunLeast, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("paired_least/" + img.name).c_str(), RunPairedLeast, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("paired_over_least/" + img.name).c_str(), RunPairedOverLeast, img)->UseRealTime()->Unit(benchmark::kMillisecond);
    if (img.kind == Kind::kPlain) continue;
    benchmark::RegisterBenchmark(("paired_walk/" + img.name).c_str(), RunPairedWalk, img)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable(images);

  peers::Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
