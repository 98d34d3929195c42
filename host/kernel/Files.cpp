// Redirected file input and output over POSIX descriptors.
//
// A handle is an id in the host's own table, never a descriptor, so a stale
// or made-up handle can only miss the table. Writes are gathered in a buffer
// of the file's own (the filter writes every RLE code on its own) and flushed
// before any read, seek, truncation or close; a flush that fails makes the
// call that caused it fail, so a writer that ends with a checked 0-byte write
// or seek learns of every lost byte.
#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Kernel.h"

namespace {

using dibkit::FaultKind;
using dibkit::kernel::FaultHits;

constexpr size_t kWriteBufferBytes = 64 * 1024;

// C runtime open flags the filter passes.
constexpr int32_t kOpenAccessMask = 0x3;  // 0 read, 1 write, 2 read-write
constexpr int32_t kOpenCreate = 0x100;

// The file table is a grow-only array of slots that are never freed, so a
// call can find its slot from the handle alone, without the table's lock or
// a reference count: a handle is (serial << kSlotBits) | slot index, and the
// slot's own lock guards the handle it serves. A closed or made-up handle
// finds a slot that serves another handle (or none) and misses; serials are
// never reused, so neither are handles. This keeps a write of 2 bytes (the
// filter writes every RLE code on its own) at a few nanoseconds, and calls on
// different files never wait for each other.
constexpr int kSlotBits = 20;  // at most 2^20 files open at once
constexpr size_t kChunkSlots = 1024;
constexpr size_t kChunks = (size_t{1} << kSlotBits) / kChunkSlots;

// A slot's lock: one atomic exchange to take it, a plain store to give it
// back (a mutex costs two locked instructions, which is most of a small
// write). One handle is used from one thread at a time in practice, so a
// rare waiter spins briefly and then yields.
class SlotLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins > 100) std::this_thread::yield();
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// A cache line each, so that calls on neighbouring slots from different
// threads do not share one.
struct alignas(64) HostFile {
  SlotLock mu;
  V_HFILE handle = 0;  // the handle this slot serves; 0 while free
  int fd = -1;
  std::unique_ptr<uint8_t[]> pending;  // written by the caller, not yet on disk
  size_t capacity = 0;                 // of pending: 0 until the first buffered write
  size_t used = 0;
};

struct FileTable {
  std::mutex mu;  // open and close only: the free list, new chunks, the serial
  size_t slots = 0;  // slots handed out so far
  std::vector<size_t> free;
  int64_t serial = 0;
};

FileTable& Table() {
  static FileTable* t = new FileTable;  // never destroyed: calls may run at exit
  return *t;
}

// The slots, kChunkSlots to a chunk; a chunk once made stays. Outside the
// table so that a call reaches it without the table's guard.
std::atomic<HostFile*> g_chunks[kChunks] = {};

__attribute__((noinline)) void NoteMiss(V_HFILE h, const char* what) {
  dibkit::kernel::NoteError(std::string(what) + " on a handle the host does not hold (" +
                            std::to_string(h) + ")");
}

// The slot a handle names, whether or not it serves that handle (the
// caller checks under the slot's lock); nullptr when there is no such slot.
inline HostFile* SlotOf(V_HFILE h) {
  if (h <= 0) return nullptr;
  const size_t index = static_cast<size_t>(h) & ((size_t{1} << kSlotBits) - 1);
  HostFile* chunk = g_chunks[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? &chunk[index % kChunkSlots] : nullptr;
}

// The slot that serves `h`, locked; nullptr (and the miss recorded) when no
// slot serves it.
inline HostFile* Lock(V_HFILE h, const char* what, std::unique_lock<SlotLock>* lock) {
  if (HostFile* f = SlotOf(h)) {
    std::unique_lock<SlotLock> l(f->mu);
    if (f->handle == h) {
      *lock = std::move(l);
      return f;
    }
  }
  NoteMiss(h, what);
  return nullptr;
}

// Takes a free slot and makes it serve a new handle for `fd`; -1 when all
// slots are in use or memory is short.
V_HFILE Attach(int fd) {
  FileTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  size_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else {
    if (t.slots == kChunks * kChunkSlots) return V_HFILE_INVALID;
    // Room for every slot on the free list, so that a close never allocates.
    try {
      t.free.reserve(t.slots + 1);
    } catch (const std::bad_alloc&) {
      return V_HFILE_INVALID;
    }
    index = t.slots;
    std::atomic<HostFile*>& chunk = g_chunks[index / kChunkSlots];
    if (!chunk.load(std::memory_order_relaxed)) {
      HostFile* fresh = new (std::nothrow) HostFile[kChunkSlots];
      if (!fresh) return V_HFILE_INVALID;
      chunk.store(fresh, std::memory_order_release);
    }
    ++t.slots;
  }
  const V_HFILE h = (++t.serial << kSlotBits) | static_cast<V_HFILE>(index);
  HostFile& f = g_chunks[index / kChunkSlots].load(std::memory_order_relaxed)[index % kChunkSlots];
  std::lock_guard<SlotLock> fileLock(f.mu);
  f.handle = h;
  f.fd = fd;
  f.used = 0;
  return h;
}

void Detach(V_HFILE h) {
  FileTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.free.push_back(static_cast<size_t>(h) & ((size_t{1} << kSlotBits) - 1));
}

// memcpy into the write buffer. A large copy whose destination lies a few
// bytes past its source modulo 4096 runs about 30 times slower than others
// on some processors (string moves, REP MOVSB or MOVSQ, which the C library
// and the compiler use for large copies, stumble on that distance); a row
// written from a buffer of the caller meets that distance by chance. Such
// copies go through 16-byte vector moves instead.
void CopyIn(uint8_t* to, const uint8_t* from, size_t n) {
#if defined(__SSE2__)
  const size_t distance = (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095;
  if (n >= 1024 && distance < 64) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    memcpy(to + i, from + i, n - i);
    return;
  }
#endif
  memcpy(to, from, n);
}

// Writes all of [p, p + n) at the descriptor's position; false on any error.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Puts the pending bytes on disk. On failure they are dropped: the caller's
// status reports the loss, and later calls start from a clean buffer.
bool Flush(HostFile& f) {
  if (f.used == 0) return true;
  bool ok = WriteAll(f.fd, f.pending.get(), f.used);
  f.used = 0;
  return ok;
}

// UTF-16 to UTF-8; false on an unpaired surrogate. A lone U+DC80..U+DCFF
// stands for the raw byte of a file name that is not UTF-8 and becomes it.
bool Utf16ToUtf8(const char16_t* s, std::string* out) {
  out->clear();
  for (size_t i = 0; s[i] != 0; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t d = s[i + 1];
      if (d < 0xDC00 || d > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out->push_back(static_cast<char>(c - 0xDC00));
      continue;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// V_RedirectedWrite on a slot that serves the handle, locked.
__attribute__((noinline)) int32_t WriteLocked(HostFile& f, const void* pBuffer, uint32_t uCount,
                                              bool fault) {
  if (fault) return uCount == 0 ? -1 : 0;
  if (uCount == 0) {
    if (!Flush(f)) return -1;
    off_t pos = ::lseek(f.fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f.fd, pos) != 0) return -1;
    return 0;
  }
  if (!pBuffer) return -1;
  size_t n = uCount > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : uCount;
  const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
  if (f.used + n <= f.capacity) {
    CopyIn(f.pending.get() + f.used, p, n);
    f.used += n;
    return static_cast<int32_t>(n);
  }
  if (!Flush(f)) return -1;
  if (n >= kWriteBufferBytes) {
    // Large writes go straight out; the buffer is empty here.
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(f.fd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    return done == 0 ? -1 : static_cast<int32_t>(done);
  }
  if (!f.pending) {
    f.pending.reset(new (std::nothrow) uint8_t[kWriteBufferBytes]);
    if (!f.pending) return WriteAll(f.fd, p, n) ? static_cast<int32_t>(n) : -1;
    f.capacity = kWriteBufferBytes;
  }
  CopyIn(f.pending.get(), p, n);
  f.used = n;
  return static_cast<int32_t>(n);
}

}  // namespace

extern "C" {

// Opens a file by its UTF-16 name. Flags are the C runtime's: access 0 read,
// 1 write, 2 read-write, plus 0x100 create; any other bit fails. A created
// file gets 0666 less the umask whatever the mode asks (0x80 or 0x100 on the
// C runtime). Never truncates; folders are refused. Returns a handle or -1.
V_HFILE V_RedirectedOpen(const char16_t* pszName, int32_t nFlags, int32_t nMode) {
  (void)nMode;
  if (FaultHits(FaultKind::kOpen)) return V_HFILE_INVALID;
  if (!pszName) return V_HFILE_INVALID;
  if ((nFlags & ~(kOpenAccessMask | kOpenCreate)) != 0) return V_HFILE_INVALID;
  int flags = O_CLOEXEC;
  switch (nFlags & kOpenAccessMask) {
    case 0: flags |= O_RDONLY; break;
    case 1: flags |= O_WRONLY; break;
    case 2: flags |= O_RDWR; break;
    default: return V_HFILE_INVALID;
  }
  if (nFlags & kOpenCreate) flags |= O_CREAT;
  std::string name;
  if (!Utf16ToUtf8(pszName, &name) || name.empty()) return V_HFILE_INVALID;
  int fd;
  do {
    fd = ::open(name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return V_HFILE_INVALID;
  // A folder opens for reading on POSIX but holds no bytes: refuse it here,
  // as the C runtime does, so that callers report an open failure.
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return V_HFILE_INVALID;
  }
  const V_HFILE id = Attach(fd);
  if (id == V_HFILE_INVALID) {
    ::close(fd);
    return V_HFILE_INVALID;
  }
  dibkit::kernel::NoteOpen(id, name);
  return id;
}

// Reads up to uCount bytes; returns the count read (short at the end of the
// file or on an error) or -1 when the flush of pending writes fails.
int32_t V_RedirectedRead(V_HFILE hFile, void* pBuffer, uint32_t uCount) {
  bool fault = FaultHits(FaultKind::kRead);
  std::unique_lock<SlotLock> lock;
  HostFile* f = Lock(hFile, "V_RedirectedRead", &lock);
  if (!f) return -1;
  if (fault) return 0;
  if (!Flush(*f)) return -1;
  if (uCount == 0) return 0;
  if (!pBuffer) return -1;
  size_t want = uCount > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : uCount;
  uint8_t* p = static_cast<uint8_t*>(pBuffer);
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(f->fd, p + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int32_t>(got);
}

// Buffers uCount bytes for writing; returns uCount, or less (-1) when the
// flush that makes room fails. A count of 0 flushes and ends the file at the
// current position: 0, or -1 when either fails.
int32_t V_RedirectedWrite(V_HFILE hFile, const void* pBuffer, uint32_t uCount) {
  const bool fault = FaultHits(FaultKind::kWrite);
  HostFile* f = SlotOf(hFile);
  if (f != nullptr) {
    f->mu.lock();
    if (f->handle == hFile) [[likely]] {
      int32_t result;
      // The common case, an RLE code into a buffer with room: no call.
      if (!fault && uCount - 1 < 8 && pBuffer != nullptr && f->used + uCount <= f->capacity) {
        const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
        uint8_t* to = f->pending.get() + f->used;
        for (uint32_t i = 0; i < uCount; ++i) to[i] = p[i];
        f->used += uCount;
        result = static_cast<int32_t>(uCount);
      } else {
        result = WriteLocked(*f, pBuffer, uCount, fault);
      }
      f->mu.unlock();
      return result;
    }
    f->mu.unlock();
  }
  NoteMiss(hFile, "V_RedirectedWrite");
  return -1;
}

// Moves the position (origin 0 start, 1 current, 2 end); returns the new
// absolute position or -1 (bad origin, negative position, failed flush).
int64_t V_RedirectedSeek(V_HFILE hFile, int64_t nOffset, int32_t nOrigin) {
  bool fault = FaultHits(FaultKind::kSeek);
  std::unique_lock<SlotLock> lock;
  HostFile* f = Lock(hFile, "V_RedirectedSeek", &lock);
  if (!f) return -1;
  if (fault) return -1;
  int whence;
  switch (nOrigin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return -1;
  }
  if (!Flush(*f)) return -1;
  off_t pos = ::lseek(f->fd, static_cast<off_t>(nOffset), whence);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

// Flushes (its failure cannot be reported: callers ignore this result) and
// closes. 0, or -1 for a handle the host does not hold.
int32_t V_RedirectedClose(V_HFILE hFile) {
  int32_t result = 0;
  {
    std::unique_lock<SlotLock> lock;
    HostFile* f = Lock(hFile, "V_RedirectedClose", &lock);
    if (!f) return -1;
    if (!Flush(*f)) result = -1;
    if (::close(f->fd) != 0) result = -1;
    f->fd = -1;
    f->handle = 0;
    f->pending.reset();
    f->capacity = 0;
  }
  Detach(hFile);
  dibkit::kernel::NoteClose(hFile);
  return result;
}

}  // extern "C"
