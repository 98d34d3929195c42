// Batch conversion: many inputs into one folder, `--jobs` conversions at a
// time in threads of this one process. The host and the filter keep no
// state shared between calls on different files (the ledger and the fault
// plan are guarded), so each worker runs the same load and save as a single
// `convert`. One file's failure is one line and never stops the others.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Batch.h"
#include "Input.h"
#include "Processors.h"
#include "Report.h"
#include "Saving.h"

namespace dibkit::tool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The names in a list file ("-": standard input), one a line or, with
// `nul`, each ended by NUL; empty names are skipped. ERR_OPEN, ERR_READ.
int32_t ReadNames(const std::string& path, bool nul, std::vector<std::string>* names) {
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ERR_OPEN;
  const char end = nul ? '\0' : '\n';
  std::string name;
  int c = 0;
  while ((c = std::getc(f)) != EOF) {
    if (static_cast<char>(c) == end) {
      if (!name.empty()) names->push_back(name);
      name.clear();
    } else {
      name += static_cast<char>(c);
    }
  }
  if (!name.empty()) names->push_back(name);
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  return failed ? ERR_READ : SUCCESS;
}

bool IsPngFile(const std::string& path) {
  std::vector<uint8_t> head;
  return ReadHead(path, 8, &head) == SUCCESS && head.size() == 8 &&
         std::memcmp(head.data(), kPngSignature, 8) == 0;
}

class Batch {
 public:
  Batch(const Common& common, const BatchArgs& args)
      : common_(common), args_(args), tty_(::isatty(STDERR_FILENO) == 1) {}

  int Run();

 private:
  struct Output {
    std::string path;
    int32_t page;
    bool paged;  // one of the pages of an icon or cursor, named for its page
  };

  void Worker();
  void ConvertInput(const std::string& in);
  void ConvertPage(const std::string& in, const Output& o);
  std::vector<Output> OutputsOf(const std::string& in);
  bool Claim(const std::string& out);
  // Under the lock: the line of one output (an error line or "kept") on
  // stderr and its JSON object on stdout.
  void Emit(const std::string& errorLine, const Json* json);
  void Fail(const std::string& in, const std::string& out, int32_t status,
            const std::string& stage, const std::string& file, const std::string& prefix,
            const std::string& words = "");
  void DrawProgress();  // with the lock held
  void ClearProgress();  // with the lock held

  const Common& common_;
  const BatchArgs& args_;
  const bool tty_;
  std::vector<std::string> files_;
  std::atomic<size_t> next_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  size_t done_ = 0;
  size_t converted_ = 0;
  size_t failed_ = 0;
  size_t kept_ = 0;
  bool progressShown_ = false;
  std::set<std::string> claimed_;
  size_t workers_ = 1;
  Clock::time_point start_ = Clock::now();
};

std::vector<Batch::Output> Batch::OutputsOf(const std::string& in) {
  const std::string base = args_.outDir + "/" + Stem(in);
  const std::string ext = ExtensionOf(args_.format);
  int32_t pages = 0;
  if (args_.allPages && !IsPngFile(in)) {
    _FILEINFO info{};
    int32_t optionsPage = 0;
    // A file the query refuses converts as one output, which reports why.
    if (Info(in, 1, &info, &optionsPage) == SUCCESS && info.TotalPages > 0) {
      pages = info.TotalPages;
    }
  }
  std::vector<Output> outputs;
  if (pages == 0) {
    outputs.push_back({base + "." + ext, 1, false});
  } else {
    for (int32_t p = 1; p <= pages; ++p) {
      outputs.push_back({base + "." + std::to_string(p) + "." + ext, p, true});
    }
  }
  return outputs;
}

bool Batch::Claim(const std::string& out) {
  std::lock_guard<std::mutex> hold(lock_);
  return claimed_.insert(out).second;
}

void Batch::ClearProgress() {
  if (progressShown_) {
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
  }
}

void Batch::DrawProgress() {
  if (!tty_) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0.0;
  std::fprintf(stderr, "\r\033[K%zu/%zu files, %zu failed, %.1f files/s", done_, files_.size(),
               failed_, rate);
  std::fflush(stderr);
  progressShown_ = true;
}

void Batch::Emit(const std::string& errorLine, const Json* json) {
  std::lock_guard<std::mutex> hold(lock_);
  if (json != nullptr) {
    std::cout << JsonLine(*json) << '\n';
    std::cout.flush();
  }
  if (!errorLine.empty()) {
    ClearProgress();
    std::fputs(errorLine.c_str(), stderr);
  }
}

void Batch::Fail(const std::string& in, const std::string& out, int32_t status,
                 const std::string& stage, const std::string& file, const std::string& prefix,
                 const std::string& words) {
  Json j = Head(status);
  j["stage"] = stage;
  j["input"] = in;
  j["output"] = out;
  j["workers"] = workers_;
  const std::string line = ErrorLine(file, status, prefix, words);
  Emit(line, common_.json ? &j : nullptr);
  std::lock_guard<std::mutex> hold(lock_);
  ++failed_;
}

void Batch::ConvertPage(const std::string& in, const Output& o) {
  const std::string& out = o.path;
  if (!Claim(out)) {
    Fail(in, out, ERR_CREATE, "save", out, "another input of this batch writes this file: ");
    return;
  }
  // An output that is its own input (the same file, through any name) would
  // replace what it is made from.
  struct stat inStat;
  struct stat outStat;
  if (::stat(in.c_str(), &inStat) == 0 && ::stat(out.c_str(), &outStat) == 0 &&
      inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino) {
    Fail(in, out, ERR_CREATE, "save", out, "",
         out + " is its own input (" + in + "); it is left as it was");
    return;
  }
  const auto keep = [&]() {
    Json j = Head(SUCCESS);
    j["input"] = in;
    j["output"] = out;
    j["kept"] = true;
    j["workers"] = workers_;
    Emit("dibkit: " + Printable(out) + ": kept: the file exists (--force replaces it)\n",
         common_.json ? &j : nullptr);
    std::lock_guard<std::mutex> hold(lock_);
    ++kept_;
  };
  if (!args_.force && fs::exists(fs::symlink_status(out))) {
    keep();
    return;
  }
  Bitmap bitmap;
  std::string stage;
  std::string words;
  int32_t st = LoadSource(common_, in, o.page, false, &bitmap, &stage, &words);
  if (st == SUCCESS && WritesMask(args_.format) && !bitmap.HasRegion() &&
      AlphaOf(bitmap) != AlphaUse::kNone) {
    st = RegionFromAlpha(&bitmap);
    stage = "setup";
  }
  if (st != SUCCESS) {
    Fail(in, out, st, stage, in, o.paged ? "page " + std::to_string(o.page) + ": " : "", words);
    return;
  }
  SaveArgs save;
  save.hasBpp = args_.hasBpp;
  save.bitsPerPixel = args_.bitsPerPixel;
  const ConvertReport r = SaveOutput(bitmap, out, args_.format, save, !args_.force);
  if (r.kept) {
    keep();
    return;
  }
  Json j = ConvertJson(r);
  j["input"] = in;
  j["output"] = out;
  j["workers"] = workers_;
  if (r.status != SUCCESS) {
    {
      // The line as a single conversion prints it, the allowed depths and
      // sizes inside it: one line per failure.
      std::lock_guard<std::mutex> hold(lock_);
      ClearProgress();
      if (common_.json) {
        std::cout << JsonLine(j) << '\n';
        std::cout.flush();
      }
      ReportSaveError(out, r, true);
      ++failed_;
    }
    return;
  }
  Emit("", common_.json ? &j : nullptr);
  std::lock_guard<std::mutex> hold(lock_);
  ++converted_;
}

void Batch::ConvertInput(const std::string& in) {
  for (const Output& o : OutputsOf(in)) ConvertPage(in, o);
}

void Batch::Worker() {
  for (;;) {
    const size_t i = next_.fetch_add(1);
    if (i >= files_.size()) return;
    try {
      ConvertInput(files_[i]);
    } catch (const std::bad_alloc&) {
      Fail(files_[i], "", ERR_MEMORY, "load", files_[i], "");
    } catch (const std::exception&) {
      Fail(files_[i], "", FAILURE, "load", files_[i], "");
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++done_;
    }
    changed_.notify_one();
  }
}

int Batch::Run() {
  std::vector<std::string> names = args_.inputs;
  if (!args_.filesFrom.empty()) {
    const int32_t st = ReadNames(args_.filesFrom, args_.nulSeparated, &names);
    if (st != SUCCESS) {
      ReportError(args_.filesFrom, st, "the list of inputs: ");
      return kExitStatus;
    }
  }
  std::vector<std::string> unreadable;
  files_ = ExpandFolders(names, &unreadable);
  for (const std::string& folder : unreadable) Fail(folder, "", ERR_OPEN, "open", folder, "");
  if (args_.hasShard) {
    // Every run of the N sorts the same list the same way, so the parts
    // cover it exactly once.
    std::sort(files_.begin(), files_.end());
    size_t first = 0;
    size_t end = 0;
    ShardRange(files_.size(), args_.shard[0], args_.shard[1], &first, &end);
    files_ = std::vector<std::string>(files_.begin() + static_cast<std::ptrdiff_t>(first),
                                      files_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::error_code ec;
  fs::create_directories(args_.outDir, ec);
  if (!fs::is_directory(args_.outDir, ec)) {
    ReportError(args_.outDir, ERR_CREATE, "the output folder: ");
    return kExitStatus;
  }

  size_t jobs = args_.jobs > 0 ? static_cast<size_t>(args_.jobs)
                               : static_cast<size_t>(UsableProcessors());
  jobs = std::min(jobs, std::max<size_t>(files_.size(), 1));
  workers_ = jobs;
  start_ = Clock::now();
  std::vector<std::thread> workers;
  for (size_t i = 0; i < jobs; ++i) workers.emplace_back([this] { Worker(); });
  {
    std::unique_lock<std::mutex> hold(lock_);
    // Drawn at least once, the last time with every file done.
    for (;;) {
      DrawProgress();
      if (done_ >= files_.size()) break;
      changed_.wait_for(hold, std::chrono::milliseconds(200));
    }
    ClearProgress();
  }
  for (std::thread& t : workers) t.join();

  std::cout.flush();
  if (kept_ > 0) {
    std::fprintf(stderr, "%zu kept (the files exist; --force replaces them)\n", kept_);
  }
  std::fprintf(stderr, "%zu converted, %zu failed\n", converted_, failed_);
  return failed_ > 0 ? kExitStatus : kExitOk;
}

}  // namespace

int32_t UsableProcessors() {
  int64_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  if (count <= 0) count = std::max(1u, std::thread::hardware_concurrency());
  const int64_t quota = GroupQuotaProcessors("/sys/fs/cgroup", ReadSmallFile("/proc/self/cgroup"));
  if (quota > 0) count = std::min(count, quota);
  return static_cast<int32_t>(std::clamp<int64_t>(count, 1, INT32_MAX));
}

void ShardRange(size_t count, int32_t k, int32_t n, size_t* first, size_t* end) {
  const auto at = [&](int64_t part) {
    return static_cast<size_t>(static_cast<unsigned __int128>(count) * static_cast<uint64_t>(part) /
                               static_cast<uint64_t>(n));
  };
  *first = at(k - 1);
  *end = at(k);
}

int RunBatch(const Common& common, const BatchArgs& args) {
  Batch batch(common, args);
  return batch.Run();
}

}  // namespace dibkit::tool
