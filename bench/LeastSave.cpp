#include "LeastSave.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace leastsave {
namespace {

constexpr size_t kWindow = 64 * 1024;

struct Window {
  int fd = -1;
  uint8_t bytes[kWindow];
  size_t used = 0;
  uint64_t written = 0;
  uint64_t calls = 0;
  bool ok = true;
};

bool Flush(Window* w) {
  size_t done = 0;
  while (done < w->used) {
    const ssize_t n = write(w->fd, w->bytes + done, w->used - done);
    if (n <= 0) return w->ok = false;
    done += static_cast<size_t>(n);
  }
  w->written += w->used;
  w->used = 0;
  return true;
}

// One write call: kept out of line, as a host's write call is for the codec.
__attribute__((noinline)) void Put(Window* w, const uint8_t* p, size_t n) {
  ++w->calls;
  if (w->used + n > kWindow && !Flush(w)) return;
  if (n > kWindow) {
    const ssize_t k = write(w->fd, p, n);
    if (k != static_cast<ssize_t>(n)) w->ok = false;
    w->written += n;
    return;
  }
  memcpy(w->bytes + w->used, p, n);
  w->used += n;
}

// A plain greedy RLE8 coder: a repeat of two or more is a run; the bytes up
// to the next repeat are an absolute block of three or more (escape, bytes,
// pad: three calls) or runs of one.
void Rle8Row(const uint8_t* px, int n, Window* w) {
  int i = 0;
  while (i < n) {
    int r = 1;
    while (i + r < n && r < 255 && px[i + r] == px[i]) ++r;
    if (r >= 2) {
      const uint8_t code[2] = {static_cast<uint8_t>(r), px[i]};
      Put(w, code, 2);
      i += r;
      continue;
    }
    int j = i + 1;
    while (j < n && j - i < 255 && !(j + 1 < n && px[j + 1] == px[j])) ++j;
    const int len = j - i;
    if (len < 3) {
      for (int k = i; k < j; ++k) {
        const uint8_t code[2] = {1, px[k]};
        Put(w, code, 2);
      }
    } else {
      const uint8_t escape[2] = {0, static_cast<uint8_t>(len)};
      Put(w, escape, 2);
      Put(w, px + i, static_cast<size_t>(len));
      if (len & 1) {
        const uint8_t pad = 0;
        Put(w, &pad, 1);
      }
    }
    i = j;
  }
}

}  // namespace

bool Save(const Job& job, uint64_t* calls) {
  static Window w;  // 64 KiB: kept, as a host keeps its write window's memory warm
  w.fd = open(job.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (w.fd < 0) return false;
  w.used = 0;
  w.written = 0;
  w.calls = 0;
  w.ok = true;
  std::vector<uint8_t> row(static_cast<size_t>(job.stride));
  Put(&w, job.header.data(), job.header.size());
  const size_t rowCount = job.rows.size();
  for (size_t y = 0; y < rowCount && w.ok; ++y) {
    memcpy(row.data(), job.rows[y], row.size());
    if (!job.rle8) {
      Put(&w, row.data(), row.size());
      continue;
    }
    Rle8Row(row.data(), job.width, &w);
    const uint8_t end[2] = {0, static_cast<uint8_t>(y + 1 == rowCount ? 1 : 0)};
    Put(&w, end, 2);
  }
  bool ok = w.ok && Flush(&w);
  ok = ok && ftruncate(w.fd, static_cast<off_t>(w.written)) == 0;
  ok = close(w.fd) == 0 && ok;
  *calls = w.calls;
  return ok;
}

}  // namespace leastsave
