// The ledger of what the host holds for its callers, and the fault plan.
// One mutex guards both; the per-kind call counters are counted per thread
// (kernel::CallCounts) so the common case (nothing armed) never takes a lock
// or a locked instruction on a hot path such as a write.
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Kernel.h"

namespace dibkit {

namespace {

// Exclusive upper bound for a kind used as an index: Calls and Hit turn away values outside 0 to
// kKinds - 1 before they reach a counter array.
constexpr int kKinds = static_cast<int>(FaultKind::kCount);

struct Held {
  std::string what;
  int32_t line = 0;
  std::string path;
  uint64_t bytes = 0;
  uint64_t serial = 0;  // keeps reports in acquisition order
};

// Bitmap storage keeps plain fields and gets its text only in Snapshot. The kind is compared on
// lookup, so the address of a palette is not accepted as pixels.
struct StorageHeld {
  kernel::BitmapStorage kind;
  const void* owner;
  uint64_t bytes;
  uint64_t mapped;
  uint64_t serial;
};

// Lock order: Reset takes this mutex first and the CounterBlocks mutex inside it. Code that needs
// both must keep that order, or it can deadlock against Reset.
struct State {
  std::mutex mu;
  std::unordered_map<const void*, Held> allocations;
  std::map<int64_t, Held> files;
  std::unordered_map<const void*, Held> globals;
  std::unordered_map<const void*, StorageHeld> bitmaps;
  std::vector<std::string> errors;
  // Sum over `allocations` alone; global blocks and bitmap storage are listed in a snapshot but
  // not added here.
  uint64_t bytesAllocated = 0;
  uint64_t peakBytes = 0;
  // One sequence for all four maps, incremented before use, so the first entry gets 1. Reset
  // leaves it running because entries from before a reset stay listed.
  uint64_t serial = 0;
  uint64_t opens = 0;
  uint64_t closes = 0;
  // Fault plan.
  int armedKind = -1;
  // Counted from 1: the fault fires on the call that brings armedSeen up to this number.
  uint64_t armedN = 0;
  uint64_t armedSeen = 0;
  int32_t armedStatus = -1000;
  bool fired = false;
};

State& St() {
  static State* s = new State;  // never destroyed: kernel calls may run at exit
  return *s;
}

// Call counters (kernel::CallCounts). Calls sums count - base over all
// blocks; Reset moves each block's base up to its count instead of clearing
// it, so it never races with the owner's store. A block outlives its
// thread: it goes back to a free list with its counts and serves the next
// new thread.
using kernel::CallCounts;

// `all` also holds the blocks that wait in `free`, so the calls of ended threads stay in the
// totals.
struct CounterBlocks {
  std::mutex mu;
  std::vector<CallCounts*> all;   // never freed
  std::vector<CallCounts*> free;  // of threads that ended
  CallCounts shared;              // for calls while a thread is ending
};

CounterBlocks& Blocks() {
  static CounterBlocks* b = [] {
    auto* blocks = new CounterBlocks;  // never destroyed: kernel calls may run at exit
    // Listing the shared block in `all` lets Calls and Reset treat it like a thread's own.
    blocks->all.push_back(&blocks->shared);
    return blocks;
  }();
  return *b;
}

// A plain bool has no destructor, so it can still be read after t_returner is destroyed, which is
// when CountSlow needs it.
__attribute__((tls_model("initial-exec"))) thread_local bool t_ended = false;

// Gives the thread's block back when the thread ends.
struct BlockReturner {
  // Set by CountSlow. That write is also the thread's first use of t_returner, which is what gets
  // its destructor run at thread exit.
  bool armed = false;
  ~BlockReturner() {
    if (!armed || !kernel::t_callCounts) return;
    CounterBlocks& b = Blocks();
    std::lock_guard<std::mutex> lock(b.mu);
    b.free.push_back(kernel::t_callCounts);
    // Cleared before the lock is released, because another thread may then take the block. Later
    // calls here find null and go to CountSlow; with the old pointer, two threads would do plain
    // load-and-store on one counter and lose counts.
    kernel::t_callCounts = nullptr;
    t_ended = true;
  }
};
thread_local BlockReturner t_returner;

// The first counted call on a thread takes a block; a call after the
// thread's destructors ran counts in the shared one.
void CountSlow(int k) {
  CounterBlocks& b = Blocks();
  if (t_ended) {
    // Several ending threads can be here at once, so this needs a real atomic add, unlike a block
    // with a single owner.
    b.shared.count[k].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  CallCounts* block;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    if (!b.free.empty()) {
      // The block keeps its old counts, and the new owner adds to them. Taking the mutex after the
      // former owner released it makes that thread's last relaxed stores visible here.
      block = b.free.back();
      b.free.pop_back();
    } else {
      block = new CallCounts;
      b.all.push_back(block);
    }
  }
  t_returner.armed = true;
  kernel::t_callCounts = block;
  block->count[k].fetch_add(1, std::memory_order_relaxed);
}

const char* StorageName(kernel::BitmapStorage k) {
  switch (k) {
    case kernel::BitmapStorage::kPixels: return "bitmap pixels";
    case kernel::BitmapStorage::kPalette: return "bitmap palette";
    case kernel::BitmapStorage::kRegion: return "bitmap region";
  }
  return "bitmap storage";
}

// Hash maps iterate in no useful order, so the serials are carried along and sorted on. The caller
// must hold the State mutex.
template <typename Map>
std::vector<LedgerEntry> Entries(const Map& m) {
  std::vector<std::pair<uint64_t, LedgerEntry>> v;
  for (const auto& [key, h] : m) {
    (void)key;
    v.push_back({h.serial, LedgerEntry{h.what, h.line, h.path}});
  }
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LedgerEntry> out;
  for (auto& e : v) out.push_back(std::move(e.second));
  return out;
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kAlloc: return "alloc";
    case FaultKind::kOpen: return "open";
    case FaultKind::kRead: return "read";
    case FaultKind::kWrite: return "write";
    case FaultKind::kSeek: return "seek";
    case FaultKind::kGlobalLock: return "global-lock";
    case FaultKind::kInitBitmap: return "init-bitmap";
    case FaultKind::kAllocateBitmap: return "allocate-bitmap";
    case FaultKind::kAccessBitmap: return "access-bitmap";
    case FaultKind::kReleaseBitmap: return "release-bitmap";
    case FaultKind::kSetRgnFromMask: return "set-rgn-from-mask";
    case FaultKind::kCreateMaskFromRgn: return "create-mask-from-rgn";
    case FaultKind::kRowCallback: return "row-callback";
    case FaultKind::kLoadFromMemory: return "load-from-memory";
    case FaultKind::kInfoFromMemory: return "info-from-memory";
    case FaultKind::kStartRows: return "start-rows";
    case FaultKind::kGetRow: return "get-row";
    case FaultKind::kSaveToMemory: return "save-to-memory";
    case FaultKind::kCount: break;
  }
  return "unknown";
}

// Works on the snapshot's own copies and needs no lock. Empty lists print nothing; one 64-byte
// block gives "allocations not freed (1):" and, below it, "  alloc 64 bytes at a.cpp:12". The byte
// totals are printed in every case.
std::string LedgerSnapshot::Describe() const {
  std::string o;
  auto list = [&o](const char* title, const std::vector<LedgerEntry>& v) {
    if (v.empty()) return;
    o += std::string(title) + " (" + std::to_string(v.size()) + "):\n";
    for (const LedgerEntry& e : v) {
      o += "  " + e.what;
      if (!e.path.empty() || e.line != 0) o += " at " + e.path + ":" + std::to_string(e.line);
      o += "\n";
    }
  };
  list("allocations not freed", allocations);
  list("files not closed", files);
  list("global blocks not freed", globals);
  list("bitmap storage not released", bitmaps);
  list("errors", errors);
  o += "bytes outstanding " + std::to_string(bytesAllocated) + ", peak " +
       std::to_string(peakBytes) + "\n";
  return o;
}

namespace ledger {

// Starts a new measuring period. What is still outstanding stays listed, and an armed fault stays
// armed with its progress.
void Reset() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  {
    CounterBlocks& b = Blocks();
    std::lock_guard<std::mutex> blocksLock(b.mu);
    for (CallCounts* block : b.all) {
      for (int k = 0; k < kKinds; ++k) {
        // With count 7 and base 3, Calls gave 4; base becomes 7 and Calls gives 0, while the
        // owner's next store simply makes count 8.
        block->base[k].store(block->count[k].load(std::memory_order_relaxed), std::memory_order_relaxed);
      }
    }
  }
  s.errors.clear();
  // The peak restarts from what is still held, not from 0, so it cannot fall below bytesAllocated.
  s.peakBytes = s.bytesAllocated;
  s.opens = 0;
  s.closes = 0;
}

// All lists and totals are copied under one lock, so they describe the same moment.
LedgerSnapshot Snapshot() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  LedgerSnapshot out;
  out.allocations = Entries(s.allocations);
  out.files = Entries(s.files);
  out.globals = Entries(s.globals);
  std::vector<std::pair<uint64_t, LedgerEntry>> b;
  for (const auto& [p, h] : s.bitmaps) {
    (void)p;
    b.push_back({h.serial, LedgerEntry{std::string(StorageName(h.kind)) + " " +
                                           std::to_string(h.bytes) + " bytes of record " +
                                           kernel::PointerText(h.owner), 0, ""}});
  }
  std::sort(b.begin(), b.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& e : b) out.bitmaps.push_back(std::move(e.second));
  for (const std::string& e : s.errors) out.errors.push_back(LedgerEntry{e, 0, ""});
  out.bytesAllocated = s.bytesAllocated;
  out.peakBytes = s.peakBytes;
  return out;
}

uint64_t Calls(FaultKind kind) {
  int k = static_cast<int>(kind);
  if (k < 0 || k >= kKinds) return 0;
  CounterBlocks& b = Blocks();
  std::lock_guard<std::mutex> lock(b.mu);
  uint64_t n = 0;
  for (const CallCounts* block : b.all) {
    // Reset moves the bases under the same mutex, so a sum cannot mix old and new ones. A call
    // being counted on another thread at this moment may be missed.
    n += block->count[k].load(std::memory_order_relaxed) - block->base[k].load(std::memory_order_relaxed);
  }
  return n;
}

uint64_t Opens() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.opens;
}

uint64_t Closes() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.closes;
}

}  // namespace ledger

namespace faults {

// Replaces any earlier plan and restarts its counting. The atomic copy of the kind sends calls of
// that kind to FaultHitsSlow, where the fields guarded by the mutex decide.
void Arm(FaultKind kind, uint64_t n, int32_t status) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  s.armedKind = static_cast<int>(kind);
  s.armedN = n;
  s.armedSeen = 0;
  s.armedStatus = status;
  s.fired = false;
  kernel::g_armedKind.store(s.armedKind, std::memory_order_release);
}

// Leaves `fired` and the status alone, so a test can disarm first and ask Fired afterwards.
void Disarm() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  s.armedKind = -1;
  s.armedN = 0;
  s.armedSeen = 0;
  kernel::g_armedKind.store(-1, std::memory_order_release);
}

bool Fired() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.fired;
}

// Counts the call as well as testing it. *status is written only when the fault fires.
bool Hit(FaultKind kind, int32_t* status) {
  int k = static_cast<int>(kind);
  if (k < 0 || k >= kKinds) return false;
  if (!kernel::FaultHits(kind)) return false;
  if (status) *status = kernel::FaultStatus();
  return true;
}

}  // namespace faults

namespace kernel {

__thread CallCounts* t_callCounts = nullptr;
std::atomic<int> g_armedKind{-1};

bool FaultHitsSlow(FaultKind kind) {
  const int k = static_cast<int>(kind);
  if (CallCounts* c = t_callCounts) {
    // Counted before the fault is decided, so a call that is made to fail still shows in Calls.
    c->count[k].store(c->count[k].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    CountSlow(k);
  }
  if (g_armedKind.load(std::memory_order_acquire) != k) return false;
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  // Checked again under the lock, since Arm or Disarm may have run after the atomic load. `fired`
  // limits a plan to one failure.
  if (s.armedKind != k || s.fired) return false;
  // Armed with n = 3, the first two calls raise armedSeen to 1 and 2 and pass; the third fires.
  // Calls from all threads share this count.
  if (++s.armedSeen != s.armedN) return false;
  s.fired = true;
  return true;
}

int32_t FaultStatus() {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.armedStatus;
}

// `bytes` is the requested size: V_LocalAlloc notes 0 for an empty request although it allocates 1
// byte. A null path is stored as "", since a std::string cannot be built from null.
void NoteAlloc(void* p, uint64_t bytes, int32_t line, const char* path) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string what = "alloc " + std::to_string(bytes) + " bytes";
  s.allocations[p] = Held{what, line, path ? path : "", bytes, ++s.serial};
  s.bytesAllocated += bytes;
  if (s.bytesAllocated > s.peakBytes) s.peakBytes = s.bytesAllocated;
}

// V_LocalFree calls this before std::free. In the other order, the allocator could hand the
// address to another thread, and this erase would remove that thread's new entry.
bool NoteFree(void* p, int32_t line, const char* path) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.allocations.find(p);
  if (it == s.allocations.end()) {
    s.errors.push_back("V_LocalFree of a pointer the host never handed out (" + PointerText(p) +
                       ") at " + (path ? path : "") + ":" + std::to_string(line));
    return false;
  }
  s.bytesAllocated -= it->second.bytes;
  s.allocations.erase(it);
  return true;
}

void NoteOpen(int64_t handle, const std::string& name) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  s.files[handle] = Held{"file " + name, 0, "", 0, ++s.serial};
  ++s.opens;
}

// The close is counted even when the handle is not listed. A file opened before a Reset and closed
// after it gives 0 opens and 1 close.
void NoteClose(int64_t handle) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  s.files.erase(handle);
  ++s.closes;
}

void NoteGlobal(void* h, uint64_t bytes) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  s.globals[h] = Held{"global block " + std::to_string(bytes) + " bytes", 0, "", bytes, ++s.serial};
}

// An unknown handle is ignored here; ReleaseGlobal has already reported it and returned.
void NoteGlobalFree(void* h) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  s.globals.erase(h);
}

void NoteBitmapStorage(const void* p, BitmapStorage kind, const void* owner, uint64_t bytes,
                       uint64_t mapped) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  s.bitmaps[p] = StorageHeld{kind, owner, bytes, mapped, ++s.serial};
}

bool FindBitmapStorage(const void* p, BitmapStorage kind, const void** owner) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.bitmaps.find(p);
  if (it == s.bitmaps.end() || it->second.kind != kind) return false;
  if (owner) *owner = it->second.owner;
  return true;
}

// Lookup and erase share one lock, so if two callers release the same storage, only one gets true.
bool TakeBitmapStorage(const void* p, BitmapStorage kind, uint64_t* mapped) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.bitmaps.find(p);
  if (it == s.bitmaps.end() || it->second.kind != kind) return false;
  if (mapped) *mapped = it->second.mapped;
  s.bitmaps.erase(it);
  return true;
}

// Takes the State mutex, which is not recursive, so code already holding it must append to
// `errors` directly, as NoteFree does.
void NoteError(const std::string& what) {
  State& s = St();
  std::lock_guard<std::mutex> lock(s.mu);
  s.errors.push_back(what);
}

}  // namespace kernel
}  // namespace dibkit
