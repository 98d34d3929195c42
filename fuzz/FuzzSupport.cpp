/*
 * Carries a fuzz target from raw input to verdict: it stores bytes in files, turns trailing bytes
 * into a picture request and that request into a bitmap, arms a fault, and checks the status and
 * leftovers afterwards. The two file holders are built on first use and shared by later inputs, so
 * Write and PutFile truncate before they write. A request from ReadPicture goes to MakePicture,
 * which fills the bitmap from the bytes it is handed. A failed check or write ends in abort
 * instead of an error return.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dibkit/ledger.h"

namespace fz {

MemFile& MemFile::Get() {
  static MemFile file;
  return file;
}

MemFile::MemFile() {
  fd_ = memfd_create("dibkit-fuzz", MFD_CLOEXEC);
  if (fd_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // Some sandboxes hide /proc: fall back to a real file then.
    if (access(path_.c_str(), R_OK) == 0) return;
    close(fd_);
    fd_ = -1;
  }
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dibkit-fuzz-XXXXXX";
  if (!mkdtemp(dir.data())) Fail("cannot make a temporary folder");
  path_ = dir + "/input";
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) Fail("cannot create the input file");
  // The handler cannot capture, so it reads a static copy. path_ would not do: the MemFile
  // finishes construction after atexit is called, so it is destroyed before the handler runs,
  // while this string is destroyed after it.
  static std::string removeAtExit;
  removeAtExit = path_;
  atexit([] {
    unlink(removeAtExit.c_str());
    rmdir(removeAtExit.substr(0, removeAtExit.rfind('/')).c_str());
  });
}

void MemFile::Write(const uint8_t* data, size_t size) {
  // Without this, a shorter input would keep the tail of a longer one before it.
  if (ftruncate(fd_, 0) != 0) Fail("cannot truncate the input file");
  size_t done = 0;
  while (done < size) {
    // pwrite takes its own offset, so the descriptor's position never matters; the loop continues
    // after a short write.
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) Fail("cannot write the input file");
    done += static_cast<size_t>(n);
  }
}

ScratchDir& ScratchDir::Get() {
  static ScratchDir dir;
  return dir;
}

ScratchDir::ScratchDir() {
  struct stat st;
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  }
  // libFuzzer ends a run without the exit handlers (at its time limit, on
  // a crash), so folders of earlier runs stay behind: the process id in the
  // name tells which ones no process owns any more.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    // Signal 0 only probes for the process. ESRCH means it is gone, while EPERM means it lives
    // under another user and its folder stays. The pid > 0 test matters because zero and negative
    // values address process groups.
    if (sscanf(name.c_str(), "dibkit-fuzz-%d-", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 &&
        errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
  dir_ = base + "/dibkit-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(dir_.data())) Fail("cannot make a scratch folder");
  static std::string removeAtExit;
  removeAtExit = dir_;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(removeAtExit, ec);
  });
}

void PutFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Failf("cannot create %s", path.c_str());
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) Failf("cannot write %s", path.c_str());
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// An empty file gives true with no bytes, so only the return value tells it from a missing one.
// After a read error, out may hold the part already read.
bool GetFile(const std::string& path, Bytes* out) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  close(fd);
  return true;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

// The order of these reads is the input format: the replay trailers are built to match it, so
// moving one changes what saved inputs mean. The resolutions take eight more bytes only when bit 1
// of extra is set.
PictureRequest ReadPicture(Trailer* t, int32_t maxSide, int32_t edge) {
  static constexpr int32_t kDepths[] = {1, 2, 4, 8, 16, 24, 32};
  // With maxSide 40 and edge 256, 128 gives 16 % 41 = 16, and 39 has its low three bits set and
  // gives 256 - 4 + 4 = 256. Edge sides run from edge - 4 to edge + 3 and may exceed maxSide.
  auto side = [&](uint16_t v) -> int32_t {
    // One value in eight lands on the sides around `edge`.
    if ((v & 7) == 7 && edge > 0) return std::max(0, edge - 4 + ((v >> 3) & 7));
    return static_cast<int32_t>((v >> 3) % static_cast<uint32_t>(maxSide + 1));
  };
  PictureRequest r;
  r.width = side(t->U16());
  r.height = side(t->U16());
  r.bitsPerPixel = kDepths[t->U8() % 7];
  const uint8_t order = t->U8();
  switch (order & 3) {
    case 0: r.order = ORDER_BGR; break;
    case 1: r.order = ORDER_RGB; break;
    case 2: r.order = ORDER_RGB565; break;
    default: r.order = order >> 2; break;  // any value a record may carry
  }
  const uint8_t view = t->U8();
  switch (view % 3) {
    case 0: r.viewPerspective = VIEW_BOTTOM_UP; break;
    case 1: r.viewPerspective = VIEW_TOP_DOWN; break;
    default: r.viewPerspective = view >> 2; break;
  }
  const uint16_t palette = t->U16();
  // Bit 15 asks for a palette and the rest gives 0 to 257 entries: 0x8010 means 16.
  r.paletteCount = (palette & 0x8000) ? static_cast<int32_t>((palette & 0x7FFF) % 258) : -1;
  const uint8_t extra = t->U8();
  r.region = extra & 1;
  if (extra & 2) {
    r.xResolution = static_cast<int32_t>(t->U32());
    r.yResolution = static_cast<int32_t>(t->U32());
  }
  return r;
}

bool MakePicture(const PictureRequest& r, const uint8_t* pixels, size_t size, uint64_t maxPixels,
                 dibkit::Bitmap* out) {
  int32_t height = r.height;
  // A zero width counts as one column, which keeps the division below defined. Only the height is
  // cut: 40 x 40 with a limit of 512 becomes 40 x 12.
  const uint64_t columns = r.width > 0 ? static_cast<uint64_t>(r.width) : 1;
  if (columns * static_cast<uint64_t>(height) > maxPixels) {
    height = static_cast<int32_t>(maxPixels / columns);
  }
  if (dibkit::CreateBitmap(r.width, height, r.bitsPerPixel, out, r.order, r.viewPerspective,
                           maxPixels) != SUCCESS) {
    return false;
  }
  size_t k = 0;
  // The counter k runs on through rows, palette and mask, so each continues where the last
  // stopped; salt shifts the position read. The empty case must come first, since the modulo needs
  // a nonzero size.
  auto next = [&](size_t salt) -> uint8_t {
    const size_t i = k++;
    if (size == 0) return static_cast<uint8_t>(i * 37 + salt * 11 + (i >> 5));
    return pixels[(i + salt) % size];
  };
  for (int32_t row = 0; row < height; ++row) {
    uint8_t* p = out->MutableRow(row);
    if (p == nullptr) continue;
    for (int32_t i = 0; i < out->BytesPerLine(); ++i) p[i] = next(0);
  }
  if (r.paletteCount >= 0) {
    tagRGBQUAD palette[256] = {};
    for (tagRGBQUAD& e : palette) {
      e.rgbBlue = next(1);
      e.rgbGreen = next(2);
      e.rgbRed = next(3);
      e.rgbReserved = next(4);
    }
    (void)out->SetPalette(palette, r.paletteCount);
  }
  if (r.region && r.width > 0 && height > 0) {
    // One bit per pixel, with rows padded to four bytes: a width of 33 takes 8 bytes.
    const size_t stride = (static_cast<size_t>(r.width) + 31) / 32 * 4;
    std::vector<uint8_t> mask(stride * static_cast<size_t>(height));
    for (uint8_t& m : mask) m = next(5);
    (void)out->SetRegionFromMask(mask);
  }
  out->SetResolution(r.xResolution, r.yResolution);
  return true;
}

// The remainder picks the kind and the quotient the call: with 5 kinds, 12 would arm the third
// call of kind 2. kNoFault arms nothing only while there are fewer than 32 kinds.
bool ArmFault(uint8_t f) {
  constexpr int kinds = static_cast<int>(dibkit::FaultKind::kCount);
  if (f >= kinds * 8) return false;
  dibkit::faults::Arm(static_cast<dibkit::FaultKind>(f % kinds), 1 + f / kinds, kFaultStatus);
  return true;
}

bool DefinedStatus(int32_t status) { return strcmp(dibkit::StatusName(status), "OTHER") != 0; }

void CheckDefinedStatus(const char* where, int32_t status) {
  if (!DefinedStatus(status)) Failf("%s returned %d, which is no status", where, status);
}

// Call it after the input's bitmaps and findings are released, or they count as leftovers.
void CheckLedgerBalanced(const char* where) {
  dibkit::LedgerSnapshot snapshot = dibkit::ledger::Snapshot();
  if (snapshot.Balanced()) return;
  fprintf(stderr, "dibkit fuzz: %s left resources behind:\n%s\n", where,
          snapshot.Describe().c_str());
  abort();
}

// abort skips the exit handlers, so a scratch folder stays until a later ScratchDir sweeps it.
void Fail(const char* what) {
  fprintf(stderr, "dibkit fuzz: %s\n", what);
  abort();
}

void Failf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("dibkit fuzz: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  abort();
}

}  // namespace fz
