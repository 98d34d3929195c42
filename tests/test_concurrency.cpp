// Every entry point at once: queries, loads (bitmaps, RLE, icons with bitmap
// and PNG images), saves in every format the filter writes, icon inserts and
// page deletions, each thread on files of its own. Each job is first run
// alone to learn what it must give; then many threads run the jobs over and
// over at the same time and every result must be exactly that. Run under
// ThreadSanitizer in CI, where a shared buffer or table shows up as a race.
// The ledger and the fault plan are process-wide (behind a mutex): no fault
// is armed here, and the ledger is looked at only once all threads are done.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"

namespace {

using dt::Bytes;

uint64_t Fnv(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string Hex(uint64_t v) {
  char buf[20];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string SamplePath(const char* name) { return std::string(DIBKIT_SOURCE_DIR) + "/samples/" + name; }

// A copy of a sample for one thread; a copy that could not be written shows
// up as a result that differs.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (!bytes.empty()) (void)fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// A picture with every pixel different in a way that shows rows and
// channels: (x, y) gives blue x * 9, green y * 13, red x ^ y.
int32_t Picture(int32_t w, int32_t h, int32_t bpp, dibkit::Bitmap* out) {
  const int32_t st = dibkit::CreateBitmap(w, h, bpp, out);
  if (st != SUCCESS) return st;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = out->MutableRow(y);
    for (int32_t i = 0; i < out->BytesPerLine(); ++i) {
      row[i] = static_cast<uint8_t>(bpp == 24 ? (i % 3 == 0 ? i / 3 * 9 : i % 3 == 1 ? y * 13 : (i / 3) ^ y)
                                              : i * 7 + y * 3);
    }
  }
  return SUCCESS;
}

// What a query says about a file, in one line.
std::string Query(const std::string& path, int32_t page) {
  _FILEINFO info;
  int32_t optionsPage = 0;
  const int32_t st = dibkit::Info(path, page, &info, &optionsPage);
  char buf[160];
  snprintf(buf, sizeof buf, "%s fmt %d %dx%d@%d pages %d page %d", dibkit::StatusName(st), info.Format,
           info.Width, info.Height, info.BitsPerPixel, info.TotalPages, info.PageNumber);
  return buf;
}

// What a load gives: status, geometry, and hashes of the pixels, palette and
// region.
std::string LoadResult(const std::string& path, int32_t page, int32_t bufferSize) {
  dibkit::LoadOptions options;
  options.page = page;
  options.readBufferSize = bufferSize;
  dibkit::Bitmap b;
  dibkit::LoadReport report;
  const int32_t st = dibkit::Load(path, options, &b, &report);
  std::string out = std::string(dibkit::StatusName(st)) + " " + std::to_string(b.Width()) + "x" +
                    std::to_string(b.Height()) + "@" + std::to_string(b.BitsPerPixel());
  if (st != SUCCESS || !b.HasPixels()) return out;
  uint64_t h = Fnv(nullptr, 0);
  for (int32_t r = 0; r < b.Height(); ++r) h = Fnv(b.Row(r), static_cast<size_t>(b.BytesPerLine()), h);
  out += " px " + Hex(h);
  out += " pal " + Hex(Fnv(reinterpret_cast<const uint8_t*>(b.Palette()), 4 * static_cast<size_t>(b.ColorsUsed())));
  const std::vector<uint8_t> mask = b.RegionMask();
  out += " rgn " + Hex(Fnv(mask.data(), mask.size()));
  return out;
}

std::string FileResult(int32_t status, const std::string& path) {
  const Bytes bytes = dt::ReadFile(path);
  return std::string(dibkit::StatusName(status)) + " " + std::to_string(bytes.size()) + " bytes " +
         Hex(Fnv(bytes.data(), bytes.size()));
}

// One kind of work: given a folder of its own, does its calls and says what
// came out.
struct Job {
  const char* name;
  std::function<std::string(const std::string& dir)> run;
};

std::string SaveJob(const std::string& dir, int32_t format, int32_t bpp, int32_t sourceBpp) {
  dibkit::Bitmap b;
  const int32_t made = Picture(37, 19, sourceBpp, &b);
  if (made != SUCCESS) return "CreateBitmap " + dt::Status(made);
  dibkit::SaveOptions o;
  o.format = format;
  o.bitsPerPixel = bpp;
  const std::string path = dir + "/out";
  const int32_t st = dibkit::Save(b, path, o);
  // The file must also read back the same in every thread.
  return FileResult(st, path) + " | " + LoadResult(path, 1, 4097);
}

std::vector<Job> Jobs() {
  std::vector<Job> jobs;
  jobs.push_back({"queries", [](const std::string&) {
    std::string out;
    for (const char* s : {"pal1.bmp", "pal4_rle4.bmp", "pal8.rle", "os2_core.bmp", "os2_v2.bmp", "array.bmp"}) {
      out += Query(SamplePath(s), 1) + "; ";
    }
    for (int32_t page : {1, 2, 3}) out += Query(SamplePath("icon.ico"), page) + "; " + Query(SamplePath("icon_png.ico"), page) + "; ";
    return out;
  }});
  jobs.push_back({"loads", [](const std::string& dir) {
    std::string out;
    for (const char* s : {"pal1.bmp", "pal4_rle4.bmp", "pal8.rle", "pal8_topdown.bmp", "os2_core.bmp", "array.bmp"}) {
      const std::string copy = dir + "/" + s;
      WriteBytes(copy, dt::ReadFile(SamplePath(s)));
      out += LoadResult(copy, 1, 7) + "; " + LoadResult(copy, 1, dibkit::kDefaultReadBufferSize) + "; ";
    }
    return out;
  }});
  jobs.push_back({"icon loads", [](const std::string& dir) {
    std::string out;
    for (const char* s : {"icon.ico", "icon_png.ico"}) {
      const std::string copy = dir + "/" + s;
      WriteBytes(copy, dt::ReadFile(SamplePath(s)));
      out += LoadResult(copy, 1, 64) + "; " + LoadResult(copy, 2, 65536) + "; ";
    }
    return out;
  }});
  struct SaveKind { const char* name; int32_t format; int32_t bpp; int32_t source; };
  static constexpr SaveKind kSaves[] = {
      {"save bmp 24", FMT_BMP, 24, 24},       {"save bmp 8 from 24", FMT_BMP, 8, 24},
      {"save bmp 16", FMT_BMP, 16, 24},       {"save bmp 32", FMT_BMP, 32, 24},
      {"save rle8", FMT_BMP_RLE, 8, 8},       {"save rle4", FMT_BMP_RLE, 4, 4},
      {"save os2 1.x", FMT_OS2_1, 4, 24},     {"save os2 2.x", FMT_OS2_2, 1, 8},
      {"save icon", FMT_ICO, 8, 24},          {"save cursor", FMT_CUR, 24, 24},
      {"save png icon", FMT_ICO_PNG, 32, 24},
  };
  for (const SaveKind& s : kSaves) {
    jobs.push_back({s.name, [s](const std::string& dir) { return SaveJob(dir, s.format, s.bpp, s.source); }});
  }
  jobs.push_back({"icon insert", [](const std::string& dir) {
    const std::string path = dir + "/icon.ico";
    WriteBytes(path, dt::ReadFile(SamplePath("icon.ico")));
    dibkit::Bitmap b;
    if (Picture(12, 10, 24, &b) != SUCCESS) return std::string("CreateBitmap failed");
    dibkit::SaveOptions o;
    o.format = FMT_ICO;
    o.bitsPerPixel = 24;
    o.optionFlags = OPT_INSERT_PAGE;
    o.page = 2;
    const int32_t a = dibkit::Save(b, path, o);
    o.format = FMT_ICO_PNG;
    o.bitsPerPixel = 32;
    o.optionFlags = OPT_REPLACE_PAGE;
    o.page = 1;
    const int32_t r = dibkit::Save(b, path, o);
    return FileResult(a, path) + " " + dibkit::StatusName(r) + " | " + LoadResult(path, 1, 65536) +
           " | " + LoadResult(path, 2, 65536);
  }});
  jobs.push_back({"page deletion", [](const std::string& dir) {
    const std::string path = dir + "/icon.ico";
    WriteBytes(path, dt::ReadFile(SamplePath("icon_png.ico")));
    const int32_t first = dibkit::DeletePage(path, 1);
    const int32_t last = dibkit::DeletePage(path, 1);  // the only one left: refused
    return FileResult(first, path) + " " + dibkit::StatusName(last) + " | " + Query(path, 1);
  }});
  return jobs;
}

std::string MakeDir() {
  std::string dir = ::testing::TempDir() + "dibkit-concurrency-XXXXXX";
  if (!mkdtemp(dir.data())) return "";
  return dir;
}

void RemoveDir(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  (void)system(cmd.c_str());
}

class Concurrency : public dt::LedgerTest {};

TEST_F(Concurrency, EveryEntryPointAtOnceOnFilesOfItsOwn) {
  const std::vector<Job> jobs = Jobs();
  // What each job gives when it runs alone.
  std::vector<std::string> expected;
  for (const Job& job : jobs) {
    const std::string dir = MakeDir();
    ASSERT_FALSE(dir.empty());
    expected.push_back(job.run(dir));
    RemoveDir(dir);
    // Every call succeeds, but for the refused deletion of the last page.
    std::string calls = expected.back();
    const size_t refused = calls.find("ERR_LAST_PAGE");
    if (refused != std::string::npos) calls.erase(refused, 13);
    EXPECT_EQ(calls.find("ERR_"), std::string::npos) << job.name << ": " << expected.back();
    EXPECT_EQ(calls.find("FAILURE"), std::string::npos) << job.name << ": " << expected.back();
  }
  ASSERT_TRUE(dt::LedgerBalanced());

  // Two threads per job, each running it a few rounds in its own folder.
  constexpr int kRounds = 6;
  const size_t threads = 2 * jobs.size();
  std::vector<std::string> failures(threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const Job& job = jobs[t % jobs.size()];
      const std::string dir = MakeDir();
      // Start together, so that the calls overlap.
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(threads)) std::this_thread::yield();
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        const std::string got = job.run(dir);
        if (got != expected[t % jobs.size()]) {
          failures[t] = std::string(job.name) + " round " + std::to_string(round) + ": got " + got +
                        "\n  alone it gave " + expected[t % jobs.size()];
        }
      }
      RemoveDir(dir);
    });
  }
  for (std::thread& th : pool) th.join();
  for (const std::string& f : failures) EXPECT_TRUE(f.empty()) << f;
  EXPECT_TRUE(dt::LedgerBalanced());
}

}  // namespace
