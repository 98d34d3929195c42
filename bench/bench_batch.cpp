// Batch conversion beside one process per file: the same small files
// converted by one `dibkit convert DIR --out-dir OUT --to NAME --jobs N` and
// by `xargs -P N` running `dibkit convert IN OUT` once per file, N the cores.
//
// The program makes its inputs first, in a temporary folder and through the
// host's own save (dibkit::Save): files of 1 to 64 KiB of every kind the
// filter writes (bitmaps at each depth, RLE, both OS/2 versions, icons and
// cursors, PNG-compressed icon images, icons of several images). Then, for
// each target (png and bmp) and each round, it times both ways into empty
// output folders, in alternating order so that neither always runs on a
// warmer machine; it also takes the CPU time (user and system) of each way,
// which a busy machine disturbs less than the wall time. Outside the timing
// it checks that both ways succeeded for every file and wrote the very same
// bytes, and that every output reads back at its input's size. The table at
// the end gives the median of the rounds.
//
//   bench_batch [--files N] [--jobs N] [--rounds N] [--dibkit PATH] [--keep]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dibkit/dibkit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMinBytes = 1024;
constexpr uint64_t kMaxBytes = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_batch: %s\n", what.c_str());
  std::exit(1);
}

// A small deterministic generator: the same files on every run.
class Random {
 public:
  explicit Random(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<uint32_t>(s_ >> 16);
  }
  double Unit() { return (Next() & 0xFFFFFF) / double(0x1000000); }
  int Range(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1)); }

 private:
  uint64_t s_;
};

// ---------------------------------------------------------------------------
// The inputs.

enum class Alpha { kNone, kOnOff, kPartial };

struct Kind {
  const char* name;
  int32_t format;
  int32_t bpp;    // depth of the file's image(s)
  Alpha alpha;    // what the source picture carries
  bool icon;      // square sides up to 255 (256 for PNG-compressed images)
  int pages;      // images in the file (icons only)
  const char* ext;
};

// Every kind the filter writes, about equally often.
const Kind kKinds[] = {
    {"bmp-1", FMT_BMP, 1, Alpha::kNone, false, 1, "bmp"},
    {"bmp-4", FMT_BMP, 4, Alpha::kNone, false, 1, "bmp"},
    {"bmp-8", FMT_BMP, 8, Alpha::kNone, false, 1, "bmp"},
    {"bmp-16", FMT_BMP, 16, Alpha::kNone, false, 1, "bmp"},
    {"bmp-24", FMT_BMP, 24, Alpha::kNone, false, 1, "bmp"},
    {"bmp-32", FMT_BMP, 32, Alpha::kPartial, false, 1, "bmp"},
    {"rle-4", FMT_BMP_RLE, 4, Alpha::kNone, false, 1, "bmp"},
    {"rle-8", FMT_BMP_RLE, 8, Alpha::kNone, false, 1, "bmp"},
    {"os2-1-8", FMT_OS2_1, 8, Alpha::kNone, false, 1, "bmp"},
    {"os2-1-24", FMT_OS2_1, 24, Alpha::kNone, false, 1, "bmp"},
    {"os2-2-4", FMT_OS2_2, 4, Alpha::kNone, false, 1, "bmp"},
    {"os2-2-24", FMT_OS2_2, 24, Alpha::kNone, false, 1, "bmp"},
    {"ico-4", FMT_ICO, 4, Alpha::kOnOff, true, 1, "ico"},
    {"ico-8", FMT_ICO, 8, Alpha::kOnOff, true, 1, "ico"},
    {"ico-24", FMT_ICO, 24, Alpha::kOnOff, true, 1, "ico"},
    {"ico-24x3", FMT_ICO, 24, Alpha::kOnOff, true, 3, "ico"},
    {"ico-png", FMT_ICO_PNG, 32, Alpha::kPartial, true, 1, "ico"},
    {"cur-8", FMT_CUR, 8, Alpha::kOnOff, true, 1, "cur"},
    {"cur-24", FMT_CUR, 24, Alpha::kOnOff, true, 1, "cur"},
};

// A picture as icons and screenshots have it ("flat": a few shapes in
// plain colours, long runs) or as photographs ("photo": smooth colour with
// grain), so that the RLE and PNG coders see both.
void Paint(dibkit::Bitmap* b, Alpha alpha, bool photo, Random* rnd) {
  const int w = b->Width();
  const int h = b->Height();
  const int bytes = b->BitsPerPixel() / 8;
  const double fx = 2.0 + rnd->Unit() * 6.0;
  const double fy = 2.0 + rnd->Unit() * 6.0;
  uint8_t flat[4][3];
  for (auto& c : flat) {
    for (auto& v : c) v = static_cast<uint8_t>(rnd->Next());
  }
  const double cx = w / 2.0;
  const double cy = h / 2.0;
  const double radius = std::min(w, h) * 0.45;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->MutableRow(y);
    for (int x = 0; x < w; ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * bytes;
      const double u = double(x) / w;
      const double v = double(y) / h;
      if (photo) {
        const int grain = static_cast<int>(rnd->Next() % 9) - 4;
        p[0] = static_cast<uint8_t>(std::clamp(int(128 + 100 * std::sin(u * fx)) + grain, 0, 255));
        p[1] = static_cast<uint8_t>(std::clamp(int(128 + 100 * std::cos(v * fy)) + grain, 0, 255));
        p[2] = static_cast<uint8_t>(std::clamp(int(255 * (u + v) / 2) + grain, 0, 255));
      } else {
        const int shape = ((x * 4 / std::max(w, 1)) + (y * 3 / std::max(h, 1))) % 4;
        std::memcpy(p, flat[shape], 3);
      }
      if (bytes == 4) {
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        int a = 255;
        if (alpha == Alpha::kOnOff) a = d <= radius ? 255 : 0;
        if (alpha == Alpha::kPartial) a = std::clamp(int((radius - d) * 24 + 128), 0, 255);
        p[3] = static_cast<uint8_t>(a);
      }
    }
  }
  if (alpha == Alpha::kOnOff) {
    // An icon's AND mask: the picture's clear pixels outside.
    const size_t stride = (static_cast<size_t>(w) + 31) / 32 * 4;
    std::vector<uint8_t> mask(stride * static_cast<size_t>(h), 0);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = b->Row(y);
      for (int x = 0; x < w; ++x) {
        if (row[static_cast<size_t>(x) * 4 + 3] != 0) mask[stride * y + x / 8] |= uint8_t(0x80 >> (x % 8));
      }
    }
    if (b->SetRegionFromMask(mask) != SUCCESS) Die("cannot set a region");
  }
}

uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

// One image of `kind` at w x h saved into `path` (appended as its next page
// when `page` > 0).
void SaveImage(const Kind& kind, int w, int h, bool photo, int page, const std::string& path,
               Random* rnd) {
  dibkit::Bitmap b;
  const int32_t srcBpp = kind.alpha == Alpha::kNone ? 24 : 32;
  int32_t st = dibkit::CreateBitmap(w, h, srcBpp, &b);
  if (st != SUCCESS) Die("cannot create a bitmap: " + std::string(dibkit::StatusName(st)));
  Paint(&b, kind.alpha, photo, rnd);
  dibkit::SaveOptions options;
  options.format = kind.format;
  options.bitsPerPixel = kind.bpp;
  if (page > 0) {
    options.optionFlags = OPT_INSERT_PAGE;
    options.page = -1;
  }
  options.inPlace = true;  // building the inputs: the road is not what is measured
  st = dibkit::Save(b, path, options);
  if (st != SUCCESS) {
    Die("cannot save " + path + " (" + kind.name + ", " + std::to_string(w) + "x" +
        std::to_string(h) + "): " + dibkit::StatusName(st));
  }
}

struct Input {
  std::string path;
  std::string stem;
  const Kind* kind;
  int32_t width;   // of page 1
  int32_t height;
  uint64_t bytes;
};

// A file of `kind` between kMinBytes and kMaxBytes: sizes drawn so that the
// files spread over the whole range (evenly on a log scale), then corrected
// from the size the first try gave.
Input MakeInput(const std::string& folder, int index, const Kind& kind, Random* rnd) {
  char stem[64];
  std::snprintf(stem, sizeof stem, "f%04d_%s", index, kind.name);
  const std::string path = folder + "/" + stem + "." + kind.ext;
  const double target = kMinBytes * 1.25 * std::pow(2.0, rnd->Unit() * 5.6);  // 1.25..60 KiB
  const bool photo = rnd->Next() % 2 == 0;
  double perPixel = kind.bpp / 8.0 + (kind.icon && kind.format != FMT_ICO_PNG ? 0.125 : 0.0);
  if (kind.format == FMT_BMP_RLE) perPixel *= photo ? 1.2 : 0.1;
  if (kind.format == FMT_ICO_PNG) perPixel = photo ? 3.0 : 0.3;
  const double aspect = kind.icon ? 1.0 : 0.5 + rnd->Unit() * 1.5;
  const int maxSide = !kind.icon ? 2048 : kind.format == FMT_ICO_PNG ? 256 : 255;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Icons of several images: sides s, s/2, s/4 (at least 16).
    const double shares = kind.pages == 1 ? 1.0 : 1.0 + 0.25 + 0.0625;
    const double area = target / perPixel / shares;
    int w = std::clamp(static_cast<int>(std::sqrt(area * aspect)), 16, maxSide);
    int h = std::clamp(static_cast<int>(area / w), 16, kind.icon ? maxSide : 4096);
    if (kind.icon) h = w;
    std::error_code ec;
    fs::remove(path, ec);
    for (int p = 0; p < kind.pages; ++p) {
      const int side = std::max(16, w >> (2 * p));
      SaveImage(kind, kind.icon ? side : w, kind.icon ? side : h, photo, p, path, rnd);
    }
    const uint64_t got = SizeOf(path);
    if (got >= kMinBytes && got <= kMaxBytes) {
      return {path, stem, &kind, w, h, got};
    }
    perPixel *= static_cast<double>(got) / target;
  }
  Die("cannot make a file of " + std::string(kind.name) + " between 1 and 64 KiB");
}

// ---------------------------------------------------------------------------
// Running the command.

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system, the process's and its children's
  int exitStatus = -1;
};

// argv[0] is the program; stdout goes to /dev/null, stderr to `errFile`.
Run Spawn(const std::vector<std::string>& args, const std::string& errFile) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Run r;
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    Die("cannot start " + args[0]);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reports the child's times with those of the children it waited
  // for: xargs's count every conversion it ran.
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  r.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  posix_spawn_file_actions_destroy(&actions);
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void EmptyFolder(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) Die("cannot make " + folder);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both ways wrote one output per input, the same bytes, and each reads back
// at its input's size.
void Check(const std::vector<Input>& inputs, const std::string& target, const std::string& batchDir,
           const std::string& xargsDir) {
  for (const Input& in : inputs) {
    const std::string name = in.stem + "." + target;
    const std::string a = batchDir + "/" + name;
    const std::string b = xargsDir + "/" + name;
    const std::vector<uint8_t> bytesA = ReadBytes(a);
    if (bytesA.empty()) Die("the batch wrote no " + a);
    if (bytesA != ReadBytes(b)) Die(a + " and " + b + " differ");
    int32_t w = 0;
    int32_t h = 0;
    if (target == "png") {
      dibkit::Bitmap back;
      if (dibkit::ReadPng(a, &back) != SUCCESS) Die("cannot read " + a);
      w = back.Width();
      h = back.Height();
    } else {
      _FILEINFO info{};
      int32_t optionsPage = 0;
      if (dibkit::Info(a, 1, &info, &optionsPage) != SUCCESS) Die("cannot query " + a);
      w = info.Width;
      h = info.Height;
    }
    if (w != in.width || std::abs(h) != in.height) Die(a + " is not of its input's size");
  }
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(batchDir)) count += entry.is_regular_file();
  if (count != inputs.size()) Die("the batch left " + std::to_string(count) + " files in " + batchDir);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The target is on the wall time. A busy machine slows two thousand short
// processes more than one long one, so a wall ratio at the target with a CPU
// ratio below it would not hold on a quiet machine: said so, not "met".
const char* Verdict(double wallRatio, double cpuRatio) {
  if (wallRatio < 3.0) return "missed";
  return cpuRatio >= 3.0 ? "met" : "wall only (CPU below 3x)";
}

struct Result {
  std::string target;
  std::vector<double> batch;
  std::vector<double> xargs;
  std::vector<double> batchCpu;
  std::vector<double> xargsCpu;
};

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int rounds = 3;
  bool keep = false;
  std::string command = DIBKIT_COMMAND;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--files" && more) files = std::atoi(argv[++i]);
    else if (a == "--jobs" && more) jobs = std::atoi(argv[++i]);
    else if (a == "--rounds" && more) rounds = std::atoi(argv[++i]);
    else if (a == "--dibkit" && more) command = argv[++i];
    else if (a == "--keep") keep = true;
    else Die("usage: bench_batch [--files N] [--jobs N] [--rounds N] [--dibkit PATH] [--keep]");
  }
  if (files < 1 || jobs < 1 || rounds < 1) Die("--files, --jobs and --rounds take a number above 0");

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dibkit-bench-batch-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) Die("cannot make a temporary folder");
  const std::string root = name.data();
  const std::string inDir = root + "/in";
  fs::create_directories(inDir);

  // The inputs, every kind in turn.
  const auto makeStart = Clock::now();
  Random rnd(20240611);
  std::vector<Input> inputs;
  std::map<std::string, std::vector<uint64_t>> byKind;
  uint64_t totalBytes = 0;
  for (int i = 0; i < files; ++i) {
    const Kind& kind = kKinds[i % std::size(kKinds)];
    inputs.push_back(MakeInput(inDir, i, kind, &rnd));
    byKind[kind.name].push_back(inputs.back().bytes);
    totalBytes += inputs.back().bytes;
  }
  std::printf("%d inputs, %.1f MB, made in %.1f s in %s\n", files, totalBytes / 1e6,
              std::chrono::duration<double>(Clock::now() - makeStart).count(), inDir.c_str());
  std::printf("%-10s %6s %8s %8s\n", "kind", "files", "min KiB", "max KiB");
  for (const Kind& kind : kKinds) {
    const auto& sizes = byKind[kind.name];
    if (sizes.empty()) continue;
    std::printf("%-10s %6zu %8.1f %8.1f\n", kind.name, sizes.size(),
                *std::min_element(sizes.begin(), sizes.end()) / 1024.0,
                *std::max_element(sizes.begin(), sizes.end()) / 1024.0);
  }

  const std::string errFile = root + "/stderr.txt";
  // The program and its libraries into the page cache before any timing.
  {
    const std::string warm = root + "/warm";
    EmptyFolder(warm);
    Spawn({command, "convert", inputs[0].path, warm + "/w.png"}, errFile);
  }

  std::vector<Result> results;
  for (const std::string target : {"png", "bmp"}) {
    // One pair IN OUT a line, as xargs -n 2 hands them to the command.
    const std::string batchDir = root + "/out-batch-" + target;
    const std::string xargsDir = root + "/out-xargs-" + target;
    const std::string list = root + "/pairs-" + target + ".txt";
    {
      std::ofstream out(list);
      for (const Input& in : inputs) out << in.path << ' ' << xargsDir << '/' << in.stem << '.' << target << '\n';
    }
    const std::string jobsText = std::to_string(jobs);
    Result res;
    res.target = target;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool batchNow = (turn == 0) == (round % 2 == 0);
        if (batchNow) {
          EmptyFolder(batchDir);
          const Run r = Spawn({command, "convert", inDir, "--out-dir", batchDir, "--to", target,
                               "--jobs", jobsText},
                              errFile);
          const std::string err = ReadText(errFile);
          const std::string summary = std::to_string(files) + " converted, 0 failed\n";
          if (r.exitStatus != 0 || err != summary) {
            Die("the batch (" + target + ") exited " + std::to_string(r.exitStatus) + ": " + err);
          }
          res.batch.push_back(r.seconds);
          res.batchCpu.push_back(r.cpuSeconds);
        } else {
          EmptyFolder(xargsDir);
          const Run r = Spawn({"xargs", "-P", jobsText, "-n", "2", "-a", list, "--", command, "convert"},
                              errFile);
          if (r.exitStatus != 0) {
            Die("xargs (" + target + ") exited " + std::to_string(r.exitStatus) + ": " + ReadText(errFile));
          }
          res.xargs.push_back(r.seconds);
          res.xargsCpu.push_back(r.cpuSeconds);
        }
      }
      std::printf("%s round %d: batch %.3f s (CPU %.2f s), xargs %.3f s (CPU %.2f s)\n",
                  target.c_str(), round + 1, res.batch.back(), res.batchCpu.back(),
                  res.xargs.back(), res.xargsCpu.back());
      std::fflush(stdout);
    }
    Check(inputs, target, batchDir, xargsDir);
    results.push_back(res);
  }

  std::printf("\n%d cores, --jobs %d and xargs -P %d, median of %d rounds; outputs checked equal\n\n",
              static_cast<int>(std::thread::hardware_concurrency()), jobs, jobs, rounds);
  std::printf("| target | files | total MB | batch s | xargs s | ratio | target (3x) | batch CPU s | xargs CPU s | CPU ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Result& r : results) {
    const double b = Median(r.batch);
    const double x = Median(r.xargs);
    const double bc = Median(r.batchCpu);
    const double xc = Median(r.xargsCpu);
    std::printf("| %s | %d | %.1f | %.3f | %.3f | %.1f | %s | %.2f | %.2f | %.1f |\n", r.target.c_str(),
                files, totalBytes / 1e6, b, x, x / b, Verdict(x / b, xc / bc), bc, xc, xc / bc);
  }
  if (!keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::printf("\nfiles kept in %s\n", root.c_str());
  }
  return 0;
}
