// Redirected file input and output over POSIX descriptors.
//
// A handle is an id in the host's own table, never a descriptor, so a stale
// or made-up handle can only miss the table. Each file keeps a position of
// its own and moves bytes with pread and pwrite at it; the descriptor's own
// position is never used.
//
// Writes are gathered in a window of the file's own that holds one
// contiguous run of pending bytes (the filter writes every RLE code on its
// own, and its icon editor moves a file's tail 1024 bytes at a time, upward
// or downward, with a seek before every read and every write). Reads are
// served from a read window that every write keeps up to date, and a read
// that needs bytes of the pending run from the disk flushes it first.
//
// A seek from the start or from the current position only moves the
// position: no flush, no system call (the pending run lies at its own
// offset, so a seek does not disturb it, and the editor's moves stay two
// system calls a window). A flush failure still reaches the caller: a flush
// that fails makes the call that caused it fail (a short write or read, -1),
// and every writer ends with a checked 0-byte write or a checked seek to the
// end, both of which flush first.
//
// ASSUMPTION: while a file is open here, only this process's own handles
// change it. Each handle's read window and its idea of the file's size rest
// on that. Writes through another handle of this process are seen (a change
// count per file drops stale read windows, below). A change from outside the
// process is seen only where it changes the file's size, and only at a seek
// from the end; an outside write of the same length is not seen by bytes
// already in an open handle's read window, and reads keep to the size the
// handle last knew. The filter opens, works on and closes a file within one
// call of an entry point; a caller that lets another process write a file
// while such a call has it open must not rely on reads seeing those writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "Copy.h"
#include "Kernel.h"

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define DIBKIT_HAVE_SINGLE_THREADED 1
#endif
#endif
#ifndef DIBKIT_HAVE_SINGLE_THREADED
#define DIBKIT_HAVE_SINGLE_THREADED 0
#endif

namespace {

using dibkit::FaultKind;
using dibkit::kernel::CopyBytes;
using dibkit::kernel::FaultHits;

// The write window and the read window, each. A write of at least this much
// goes straight out; a read of at least kDirectReadBytes takes what the read
// window holds of it and the rest straight into the caller's buffer.
constexpr size_t kWindowBytes = 64 * 1024;
constexpr size_t kDirectReadBytes = 16 * 1024;
constexpr size_t kLeastFillBytes = 4096;  // the read window's first fill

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

// True while the process has never had a second thread (the C library
// keeps the flag: it turns false when the first thread is created, before
// that thread runs). No other thread can then hold or want a slot, so the
// slot's lock has nothing to guard against; the C++ library skips its
// atomic reference counts on the same flag.
inline bool SingleThreaded() {
#if DIBKIT_HAVE_SINGLE_THREADED
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

// A slot's lock: one atomic exchange to take it, a plain store to give it
// back (a mutex costs two locked instructions, which is most of a small
// write), and no exchange while the process has one thread (a locked
// instruction is most of a 2-byte write's cost, which every RLE code pays).
// One handle is used from one thread at a time in practice, so a rare
// waiter spins briefly and then yields.
class SlotLock {
 public:
  void lock() {
    if (SingleThreaded()) return;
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

// Changes on disk, counted per file (by device and inode, hashed; a shared
// counter costs a needless refill at worst). A handle whose read window was
// filled before another handle of this process wrote the same file drops the
// window and learns the file's size again, so two handles of this process
// see each other's flushed bytes as if every read went to the disk.
constexpr size_t kGenerations = 256;
struct alignas(64) Generation {
  std::atomic<uint64_t> n{0};
};
Generation g_generations[kGenerations];

// A cache line each, so that calls on neighbouring slots from different
// threads do not share one. The fields that a small write touches come first.
struct alignas(64) HostFile {
  SlotLock mu;
  V_HFILE handle = 0;  // the handle this slot serves; 0 while free
  int fd = -1;
  // While nonzero, the run ends at the position, and writes may append to
  // it up to pending[limit] (within the window, short of the read window)
  // without another look: the small write's road moves runEnd alone, and
  // `pos` is behind until SyncPosition. 0 when appending needs a look.
  size_t limit = 0;
  size_t runEnd = 0;  // the run is pending[runBegin, runEnd), at file offset base + runBegin
  int64_t pos = 0;    // the position the next read or write starts at (see limit)
  std::unique_ptr<uint8_t[]> pending;  // the write window; made at the first buffered write
  size_t runBegin = 0;
  int64_t base = 0;            // the file offset of pending[0]
  int64_t lastRunStart = -1;   // where the last flushed run began: the way writes go
  int64_t diskSize = 0;        // the file's size on disk, as far as this handle knows
  std::unique_ptr<uint8_t[]> cache;  // the read window; made at the first small read
  size_t cacheCap = 0;               // bytes the read window has room for
  int64_t cacheAt = 0;               // the file offset of cache[0]
  size_t cacheLen = 0;               // bytes held; 0 when empty
  size_t fill = 0;                   // bytes the last fill asked for
  Generation* generation = nullptr;
  uint64_t seen = 0;  // generation's count when this handle last knew the disk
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
struct SlotChunk {
  HostFile slots[kChunkSlots];
};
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

// Takes a free slot and makes it serve a new handle for `fd`, a file of
// `size` bytes on disk; -1 when all slots are in use or memory is short.
V_HFILE Attach(int fd, int64_t size, Generation* generation) {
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
      // One object, not an array: the table then holds the block's own
      // address, and a memory checker sees the chunks as reachable.
      SlotChunk* made = new (std::nothrow) SlotChunk;
      if (!made) return V_HFILE_INVALID;
      HostFile* fresh = made->slots;
      chunk.store(fresh, std::memory_order_release);
    }
    ++t.slots;
  }
  const V_HFILE h = (++t.serial << kSlotBits) | static_cast<V_HFILE>(index);
  HostFile& f = g_chunks[index / kChunkSlots].load(std::memory_order_relaxed)[index % kChunkSlots];
  std::lock_guard<SlotLock> fileLock(f.mu);
  f.handle = h;
  f.fd = fd;
  f.limit = 0;
  f.runBegin = f.runEnd = 0;
  f.pos = 0;
  f.base = 0;
  f.lastRunStart = -1;
  f.diskSize = size;
  f.cache.reset();
  f.cacheCap = 0;
  f.cacheAt = 0;
  f.cacheLen = 0;
  f.fill = 0;
  f.generation = generation;
  f.seen = generation->n.load(std::memory_order_acquire);
  return h;
}

void Detach(V_HFILE h) {
  FileTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.free.push_back(static_cast<size_t>(h) & ((size_t{1} << kSlotBits) - 1));
}


// Transfers at an offset; both return the bytes moved, short on an error or
// at the end of the file.
size_t PwriteAll(int fd, const uint8_t* p, size_t n, int64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return done;
}

size_t PreadAll(int fd, uint8_t* p, size_t n, int64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

inline bool RunEmpty(const HostFile& f) { return f.runBegin == f.runEnd; }
inline int64_t RunStart(const HostFile& f) { return f.base + static_cast<int64_t>(f.runBegin); }
inline int64_t RunStop(const HostFile& f) { return f.base + static_cast<int64_t>(f.runEnd); }

// The file's size as this handle's reads and writes see it: the disk's, or
// the end of the pending run past it.
inline int64_t Size(const HostFile& f) {
  return RunEmpty(f) ? f.diskSize : std::max(f.diskSize, RunStop(f));
}

// Learns the size on disk again (another handle changed the file); keeps
// what the handle knew when the descriptor cannot say.
void RestatSize(HostFile& f) {
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) f.diskSize = st.st_size;
}

// Drops the read window and learns the size again when another handle of
// this process changed the file since this one last looked.
void Revalidate(HostFile& f) {
  const uint64_t now = f.generation->n.load(std::memory_order_acquire);
  if (now == f.seen) return;
  f.seen = now;
  f.cacheLen = 0;
  RestatSize(f);
}

// Counts a change this handle made on disk. When another handle's change
// came first, what this one holds may be stale.
void NoteDiskChange(HostFile& f) {
  const uint64_t before = f.generation->n.fetch_add(1, std::memory_order_acq_rel);
  if (before != f.seen) {
    f.cacheLen = 0;
    RestatSize(f);
  }
  f.seen = before + 1;
}

// Copies what a write put at [at, at + n) into the read window where they
// overlap, so that the window stays what the file holds.
void KeepCacheCoherent(HostFile& f, const uint8_t* p, size_t n, int64_t at) {
  if (f.cacheLen == 0 || n == 0) return;
  const int64_t lo = std::max(at, f.cacheAt);
  const int64_t hi = std::min(at + static_cast<int64_t>(n), f.cacheAt + static_cast<int64_t>(f.cacheLen));
  if (lo >= hi) return;
  CopyBytes(f.cache.get() + (lo - f.cacheAt), p + (lo - at), static_cast<size_t>(hi - lo));
}

// Brings `pos` up to date after appends on the small write's road (see
// HostFile); every call off that road starts with it.
inline void SyncPosition(HostFile& f) {
  if (f.limit != 0) f.pos = RunStop(f);
}

// Sets `limit` for the next small write (see HostFile); every call off the
// small write's road ends with it.
void UpdateRoom(HostFile& f) {
  f.limit = 0;
  if (RunEmpty(f) || f.pos != RunStop(f)) return;
  size_t room = kWindowBytes - f.runEnd;
  const int64_t cacheEnd = f.cacheAt + static_cast<int64_t>(f.cacheLen);
  if (f.cacheLen != 0 && cacheEnd > f.pos) {
    room = f.cacheAt > f.pos ? std::min(room, static_cast<size_t>(f.cacheAt - f.pos)) : 0;
  }
  if (room != 0) f.limit = f.runEnd + room;
}

// Puts the pending run on disk. On failure it is dropped: the caller's
// status reports the loss, and later calls start from an empty window. The
// read window held the lost bytes too, so it goes with them.
bool Flush(HostFile& f) {
  if (RunEmpty(f)) return true;
  const size_t n = f.runEnd - f.runBegin;
  const int64_t at = RunStart(f);
  const size_t done = PwriteAll(f.fd, f.pending.get() + f.runBegin, n, at);
  f.lastRunStart = at;
  f.runBegin = f.runEnd = 0;
  f.limit = 0;
  if (done > 0) {
    f.diskSize = std::max(f.diskSize, at + static_cast<int64_t>(done));
    NoteDiskChange(f);
  }
  if (done != n) {
    f.cacheLen = 0;
    return false;
  }
  return true;
}

// Whether bytes [lo, hi) must come from the disk only after a flush: they
// meet the pending run, or reach past the disk's end (where the run, or the
// hole in front of it, lies).
inline bool ReadNeedsFlush(const HostFile& f, int64_t lo, int64_t hi) {
  if (RunEmpty(f)) return false;
  return (RunStart(f) < hi && RunStop(f) > lo) || hi > f.diskSize;
}

// V_RedirectedRead on a slot that serves the handle, locked; uCount > 0.
int32_t ReadLocked(HostFile& f, uint8_t* p, uint32_t uCount) {
  Revalidate(f);
  const int64_t size = Size(f);
  if (f.pos >= size) return 0;
  size_t want = uCount > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : uCount;
  if (static_cast<uint64_t>(size - f.pos) < want) want = static_cast<size_t>(size - f.pos);
  const bool large = want >= kDirectReadBytes;
  size_t got = 0;
  while (got < want) {
    const int64_t at = f.pos + static_cast<int64_t>(got);
    const size_t left = want - got;
    const int64_t cacheEnd = f.cacheAt + static_cast<int64_t>(f.cacheLen);
    if (f.cacheLen != 0 && at >= f.cacheAt && at < cacheEnd) {
      const size_t n = std::min(left, static_cast<size_t>(cacheEnd - at));
      CopyBytes(p + got, f.cache.get() + (at - f.cacheAt), n);
      got += n;
      continue;
    }
    // Fill the read window around the bytes: from them on when reading
    // upward, ending with them when reading downward (below the window).
    // Reads that go on where the window ended (either way) double the fill
    // up to the whole window; any other read starts again from the least,
    // so that reads here and there (an icon's image headers) do not copy
    // 64 KiB each.
    const bool downward = f.cacheLen != 0 && at < f.cacheAt;
    const bool onward = f.cacheLen != 0 && (downward ? at + static_cast<int64_t>(left) >= f.cacheAt
                                                     : at == cacheEnd);
    const size_t nextFill = std::max(onward ? std::min(2 * f.fill, kWindowBytes) : kLeastFillBytes, left);
    // The window has room for the largest fill so far: a handle that only
    // reads headers before a large read (every load) holds 4 KiB, not 64.
    if (!large && f.cacheCap < nextFill) {
      size_t cap = std::max(f.cacheCap, kLeastFillBytes);
      while (cap < nextFill) cap *= 2;
      uint8_t* grown = new (std::nothrow) uint8_t[cap];
      if (grown) {
        f.cache.reset(grown);
        f.cacheCap = cap;
        f.cacheLen = 0;  // refilled below
      }
    }
    // A large read takes what the window holds and the rest straight from
    // the disk: refilling the window for its tail would copy every byte of
    // a sequential load twice.
    if (large || f.cacheCap < nextFill) {
      if (ReadNeedsFlush(f, at, at + static_cast<int64_t>(left)) && !Flush(f)) return -1;
      got += PreadAll(f.fd, p + got, left, at);
      break;
    }
    f.fill = nextFill;
    const int64_t fill = static_cast<int64_t>(f.fill);
    const int64_t start = downward ? std::max<int64_t>(0, at + static_cast<int64_t>(left) - fill) : at;
    const int64_t stop = std::min(start + fill, size);
    if (ReadNeedsFlush(f, start, stop) && !Flush(f)) return -1;
    f.cacheAt = start;
    f.cacheLen = PreadAll(f.fd, f.cache.get(), static_cast<size_t>(stop - start), start);
    if (f.cacheAt + static_cast<int64_t>(f.cacheLen) <= at) break;  // short: an error or a shrunk file
  }
  f.pos += static_cast<int64_t>(got);
  return static_cast<int32_t>(got);
}

// A 0-byte write: flushes and ends the file at the position.
int32_t TruncateLocked(HostFile& f) {
  if (!Flush(f)) return -1;
  if (::ftruncate(f.fd, static_cast<off_t>(f.pos)) != 0) return -1;
  f.diskSize = f.pos;
  NoteDiskChange(f);
  const int64_t cacheEnd = f.cacheAt + static_cast<int64_t>(f.cacheLen);
  if (cacheEnd > f.pos) f.cacheLen = f.pos > f.cacheAt ? static_cast<size_t>(f.pos - f.cacheAt) : 0;
  return 0;
}

// Writes [p, p + n) at the position straight to the disk, after the pending
// run: the count written, or -1 when nothing was.
int32_t WriteThrough(HostFile& f, const uint8_t* p, size_t n) {
  if (!Flush(f)) return -1;
  const size_t done = PwriteAll(f.fd, p, n, f.pos);
  if (done > 0) {
    f.diskSize = std::max(f.diskSize, f.pos + static_cast<int64_t>(done));
    NoteDiskChange(f);
    KeepCacheCoherent(f, p, done, f.pos);
  }
  f.pos += static_cast<int64_t>(done);
  return done == 0 ? -1 : static_cast<int32_t>(done);
}

// Puts [p, p + n) (n below the window's size) into the pending run at the
// position: into the run it meets or overlaps, while both fit in the window
// (moved within it if need be), or else, after a flush, as a new run. A new
// run's window starts at it when writes go upward and ends with it when they
// go downward, so that a move 1024 bytes at a time either way stays in one
// window for 64 writes.
int32_t BufferLocked(HostFile& f, const uint8_t* p, size_t n) {
  const int64_t lo = f.pos;
  const int64_t hi = f.pos + static_cast<int64_t>(n);
  const int64_t window = static_cast<int64_t>(kWindowBytes);
  bool joined = false;
  if (!RunEmpty(f)) {
    const int64_t rs = RunStart(f);
    const int64_t re = RunStop(f);
    const int64_t ulo = std::min(lo, rs);
    const int64_t uhi = std::max(hi, re);
    if (lo <= re && hi >= rs && uhi - ulo <= window) {
      if (ulo < f.base || uhi > f.base + window) {
        const int64_t newBase = lo < rs ? std::max<int64_t>(0, uhi - window) : ulo;
        memmove(f.pending.get() + (rs - newBase), f.pending.get() + f.runBegin, f.runEnd - f.runBegin);
        f.base = newBase;
      }
      f.runBegin = static_cast<size_t>(ulo - f.base);
      f.runEnd = static_cast<size_t>(uhi - f.base);
      joined = true;
    }
  }
  if (!joined) {
    if (!Flush(f)) return -1;
    if (!f.pending) {
      f.pending.reset(new (std::nothrow) uint8_t[kWindowBytes]);
      if (!f.pending) return WriteThrough(f, p, n);
    }
    const bool downward = f.lastRunStart >= 0 && hi <= f.lastRunStart;
    f.base = downward ? std::max<int64_t>(0, hi - window) : lo;
    f.runBegin = static_cast<size_t>(lo - f.base);
    f.runEnd = static_cast<size_t>(hi - f.base);
  }
  CopyBytes(f.pending.get() + (lo - f.base), p, n);
  KeepCacheCoherent(f, p, n, lo);
  f.pos = hi;
  return static_cast<int32_t>(n);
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

// V_RedirectedWrite on a slot that serves the handle, locked, off the small
// write's fast road.
__attribute__((noinline)) int32_t WriteLocked(HostFile& f, const void* pBuffer, uint32_t uCount,
                                              bool fault) {
  if (fault) return uCount == 0 ? -1 : 0;
  SyncPosition(f);
  int32_t result;
  if (uCount == 0) {
    result = TruncateLocked(f);
  } else if (!pBuffer) {
    result = -1;
  } else {
    const size_t n = uCount > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : uCount;
    const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
    if (f.runEnd + n <= f.limit) {
      // Appends to the pending run, as on the small write's road.
      CopyBytes(f.pending.get() + f.runEnd, p, n);
      f.runEnd += n;
      f.pos += static_cast<int64_t>(n);
      return static_cast<int32_t>(n);
    }
    if (f.pos > INT64_MAX - static_cast<int64_t>(n)) {
      result = -1;
    } else if (n >= kWindowBytes) {
      result = WriteThrough(f, p, n);
    } else {
      result = BufferLocked(f, p, n);
    }
  }
  UpdateRoom(f);
  return result;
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
  // A device's size says nothing of its bytes (reads then end where the
  // handle's own writes end, or at once).
  const int64_t size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  const uint64_t file = static_cast<uint64_t>(st.st_ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(st.st_dev);
  const V_HFILE id = Attach(fd, size, &g_generations[(file >> 32) % kGenerations]);
  if (id == V_HFILE_INVALID) {
    ::close(fd);
    return V_HFILE_INVALID;
  }
  dibkit::kernel::NoteOpen(id, name);
  return id;
}

// Reads up to uCount bytes at the position; returns the count read (short at
// the end of the file or on an error) or -1 when a flush of pending writes
// that the read needs fails.
int32_t V_RedirectedRead(V_HFILE hFile, void* pBuffer, uint32_t uCount) {
  bool fault = FaultHits(FaultKind::kRead);
  std::unique_lock<SlotLock> lock;
  HostFile* f = Lock(hFile, "V_RedirectedRead", &lock);
  if (!f) return -1;
  if (fault) return 0;
  if (uCount == 0) return 0;
  if (!pBuffer) return -1;
  SyncPosition(*f);
  const int32_t result = ReadLocked(*f, static_cast<uint8_t*>(pBuffer), uCount);
  UpdateRoom(*f);
  return result;
}

}  // extern "C"

namespace {

// The most bytes a write takes on the small write's road below: an RLE
// code, a pad byte, an absolute block (up to 254 bytes) or a mask row of a
// small icon.
constexpr uint32_t kSmallWrite = 256;

// Copies the first and the last sizeof(T) of n bytes, sizeof(T) <= n <=
// 2 sizeof(T): all n of them, in two moves that may overlap.
template <typename T>
inline void CopyEnds(uint8_t* to, const uint8_t* p, uint32_t n) {
  T a, b;
  memcpy(&a, p, sizeof a);
  memcpy(&b, p + n - sizeof b, sizeof b);
  memcpy(to, &a, sizeof a);
  memcpy(to + n - sizeof b, &b, sizeof b);
}

// Copies 1 to kSmallWrite bytes without a call, in overlapping moves, so
// that the common counts (2 for a code, 1 for a pad, 3 for the shortest
// absolute block) take one road: an RLE writer's counts change from call to
// call in no order a processor could foresee.
inline void CopySmall(uint8_t* to, const uint8_t* p, uint32_t n) {
  if (n <= 3) {
    to[0] = p[0];
    to[n >> 1] = p[n >> 1];
    to[n - 1] = p[n - 1];
  } else if (n <= 8) {
    CopyEnds<uint32_t>(to, p, n);
  } else if (n <= 16) {
    CopyEnds<uint64_t>(to, p, n);
  } else {
    uint8_t last[16];
    memcpy(last, p + n - 16, 16);
    for (uint32_t i = 0; i + 16 < n; i += 16) memcpy(to + i, p + i, 16);
    memcpy(to + n - 16, last, 16);
  }
}

// V_RedirectedWrite off the single-threaded small write's road.
__attribute__((noinline)) int32_t WriteCall(V_HFILE hFile, const void* pBuffer, uint32_t uCount) {
  const bool fault = FaultHits(FaultKind::kWrite);
  HostFile* f = SlotOf(hFile);
  if (f != nullptr) {
    f->mu.lock();
    if (f->handle == hFile) [[likely]] {
      int32_t result;
      // The common case, an RLE code appended to the pending run: no call.
      if (!fault && uCount - 1 < kSmallWrite && pBuffer != nullptr && f->runEnd + uCount <= f->limit) {
        CopySmall(f->pending.get() + f->runEnd, static_cast<const uint8_t*>(pBuffer), uCount);
        f->runEnd += uCount;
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

}  // namespace

extern "C" {

// Buffers uCount bytes for writing at the position; returns uCount, or less
// (-1) when the flush that makes room fails. A count of 0 flushes and ends
// the file at the position: 0, or -1 when either fails.
//
// The RLE writer's common case (a code of a few bytes appended to the
// pending run by a process with one thread, no fault armed) is handled here
// without a lock or a call, so that the function stays a leaf that saves no
// registers; every other case takes WriteCall.
int32_t V_RedirectedWrite(V_HFILE hFile, const void* pBuffer, uint32_t uCount) {
  dibkit::kernel::CallCounts* counts = dibkit::kernel::t_callCounts;
  HostFile* f = SlotOf(hFile);
  constexpr int kKind = static_cast<int>(FaultKind::kWrite);
  if (counts != nullptr && f != nullptr && SingleThreaded() && uCount - 1 < kSmallWrite &&
      pBuffer != nullptr && f->handle == hFile && f->runEnd + uCount <= f->limit &&
      dibkit::kernel::g_armedKind.load(std::memory_order_acquire) != kKind) [[likely]] {
    counts->count[kKind].store(counts->count[kKind].load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    CopySmall(f->pending.get() + f->runEnd, static_cast<const uint8_t*>(pBuffer), uCount);
    f->runEnd += uCount;
    return static_cast<int32_t>(uCount);
  }
  return WriteCall(hFile, pBuffer, uCount);
}

// Moves the position (origin 0 start, 1 current, 2 end); returns the new
// absolute position or -1 (bad origin, negative or unreachable position, a
// failed flush). Only a seek from the end flushes (it must know the end, and
// it is how a writer learns of a failed flush); the others move the position
// alone, beyond the end too (a later write leaves a hole of zeros).
int64_t V_RedirectedSeek(V_HFILE hFile, int64_t nOffset, int32_t nOrigin) {
  bool fault = FaultHits(FaultKind::kSeek);
  std::unique_lock<SlotLock> lock;
  HostFile* f = Lock(hFile, "V_RedirectedSeek", &lock);
  if (!f) return -1;
  if (fault) return -1;
  SyncPosition(*f);
  int64_t from;
  switch (nOrigin) {
    case 0: from = 0; break;
    case 1: from = f->pos; break;
    case 2: {
      Revalidate(*f);
      const bool flushed = Flush(*f);
      UpdateRoom(*f);
      if (!flushed) return -1;
      const off_t end = ::lseek(f->fd, 0, SEEK_END);
      if (end < 0) return -1;
      if (end != f->diskSize) {
        // Changed behind this handle's back (another process): what it holds
        // of the file may be stale.
        f->diskSize = end;
        f->cacheLen = 0;
      }
      from = end;
      break;
    }
    default: return -1;
  }
  int64_t to;
  if (__builtin_add_overflow(from, nOffset, &to) || to < 0) return -1;
  f->pos = to;
  UpdateRoom(*f);
  return to;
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
    f->limit = 0;
    f->pending.reset();
    f->cache.reset();
    f->cacheCap = 0;
    f->cacheLen = 0;
    f->generation = nullptr;
  }
  Detach(hFile);
  dibkit::kernel::NoteClose(hFile);
  return result;
}

}  // extern "C"
