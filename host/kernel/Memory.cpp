// Tracked memory and the host's movable global blocks.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "Kernel.h"
#include "dibkit/png.h"

namespace {

using dibkit::FaultKind;

// A movable block. The handle the caller sees is the block's address; it is
// only ever dereferenced after the host found it among its live blocks.
struct GlobalBlock {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  int32_t locks = 0;
  int32_t type = 0;  // registered resource type (V_ResourceAdd), 0 before
};

struct GlobalTable {
  std::mutex mu;
  std::unordered_set<GlobalBlock*> live;
};

GlobalTable& Globals() {
  static GlobalTable* t = new GlobalTable;
  return *t;
}

std::string PtrText(const void* p) { return dibkit::kernel::PointerText(p); }

// Releases a block by handle; FAILURE (and a ledger error) for an unknown one.
int32_t ReleaseGlobal(void* hMem, const char* who, int32_t line, const char* path) {
  if (!hMem) return SUCCESS;
  GlobalBlock* b = static_cast<GlobalBlock*>(hMem);
  {
    GlobalTable& t = Globals();
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.live.erase(b) == 0) b = nullptr;
  }
  if (!b) {
    dibkit::kernel::NoteError(std::string(who) + " of a handle the host never handed out (" +
                              PtrText(hMem) + ") at " + (path ? path : "") + ":" +
                              std::to_string(line));
    return FAILURE;
  }
  dibkit::kernel::NoteGlobalFree(b);
  std::free(b->data);
  delete b;
  return SUCCESS;
}

GlobalBlock* FindGlobal(void* hMem) {
  GlobalTable& t = Globals();
  std::lock_guard<std::mutex> lock(t.mu);
  GlobalBlock* b = static_cast<GlobalBlock*>(hMem);
  return t.live.count(b) ? b : nullptr;
}

}  // namespace

namespace dibkit::kernel {

uint8_t* GlobalBytes(void* hMem) {
  GlobalBlock* b = FindGlobal(hMem);
  return b ? b->data : nullptr;
}

}  // namespace dibkit::kernel

extern "C" {

// uCount × uSize zero-filled bytes, tracked by the line and path the caller
// names. The product must fit 32 bits, as the sizes the filter passes do;
// anything larger is an overflow and gives null, as does a short memory.
// 0 bytes give a unique non-null block.
void* V_LocalAlloc(uint32_t uCount, uint32_t uSize, int32_t nLine, const char* pszFile) {
  if (dibkit::kernel::FaultHits(FaultKind::kAlloc)) return nullptr;
  uint64_t bytes = static_cast<uint64_t>(uCount) * uSize;
  if (bytes > UINT32_MAX) return nullptr;
  void* p = std::calloc(bytes == 0 ? 1 : static_cast<size_t>(bytes), 1);
  if (!p) return nullptr;
  dibkit::kernel::NoteAlloc(p, bytes, nLine, pszFile);
  return p;
}

// Frees a tracked block; null is harmless. A pointer the host never handed
// out is left alone and recorded as an error in the ledger.
void V_LocalFree(void* p, int32_t nLine, const char* pszFile) {
  if (!p) return;
  if (dibkit::kernel::NoteFree(p, nLine, pszFile)) std::free(p);
}

// Registers a block that pfnSaveToMemory handed out: type 1 is released with
// V_GlobalFree, type 3 with V_OsFreeHandle (both release any block here).
int32_t V_ResourceAdd(int32_t nType, void* hMem, int32_t nLine, const char* pszFile) {
  GlobalTable& t = Globals();
  std::lock_guard<std::mutex> lock(t.mu);
  GlobalBlock* b = static_cast<GlobalBlock*>(hMem);
  if (!hMem || t.live.count(b) == 0) {
    dibkit::kernel::NoteError("V_ResourceAdd of a handle the host never handed out (" +
                              PtrText(hMem) + ") at " + (pszFile ? pszFile : "") + ":" +
                              std::to_string(nLine));
    return FAILURE;
  }
  b->type = nType;
  return SUCCESS;
}

int32_t V_GlobalFree(void* hMem, int32_t nLine, const char* pszFile) {
  return ReleaseGlobal(hMem, "V_GlobalFree", nLine, pszFile);
}

int32_t V_OsFreeHandle(void* hMem, int32_t nLine, const char* pszFile) {
  return ReleaseGlobal(hMem, "V_OsFreeHandle", nLine, pszFile);
}

// The block's bytes, one lock more; null for an unknown handle or a fault.
void* GlobalLock(void* hMem) {
  if (dibkit::kernel::FaultHits(FaultKind::kGlobalLock)) return nullptr;
  GlobalBlock* b = FindGlobal(hMem);
  if (!b) {
    if (hMem) dibkit::kernel::NoteError("GlobalLock of an unknown handle (" + PtrText(hMem) + ")");
    return nullptr;
  }
  GlobalTable& t = Globals();
  std::lock_guard<std::mutex> lock(t.mu);
  ++b->locks;
  return b->data;
}

// One lock less; returns the locks still held (nonzero: still locked), 0
// when the block is now unlocked or was not locked.
int32_t GlobalUnlock(void* hMem) {
  GlobalBlock* b = FindGlobal(hMem);
  if (!b) {
    if (hMem) dibkit::kernel::NoteError("GlobalUnlock of an unknown handle (" + PtrText(hMem) + ")");
    return 0;
  }
  GlobalTable& t = Globals();
  std::lock_guard<std::mutex> lock(t.mu);
  if (b->locks > 0) --b->locks;
  return b->locks;
}

void* dibkit_GlobalAlloc(uint64_t size) {
  if (size > (uint64_t{1} << 40) || !dibkit::kernel::FitsMemory(size)) return nullptr;
  GlobalBlock* b = new (std::nothrow) GlobalBlock;
  if (!b) return nullptr;
  b->data = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1));
  if (!b->data) {
    delete b;
    return nullptr;
  }
  b->size = size;
  {
    GlobalTable& t = Globals();
    std::lock_guard<std::mutex> lock(t.mu);
    t.live.insert(b);
  }
  dibkit::kernel::NoteGlobal(b, size);
  return b;
}

uint64_t dibkit_GlobalSize(void* hMem) {
  GlobalBlock* b = FindGlobal(hMem);
  return b ? b->size : 0;
}

int32_t dibkit_GlobalLockCount(void* hMem) {
  GlobalTable& t = Globals();
  std::lock_guard<std::mutex> lock(t.mu);
  GlobalBlock* b = static_cast<GlobalBlock*>(hMem);
  return t.live.count(b) ? b->locks : -1;
}

void* V_MemorySet(void* p, int32_t nValue, size_t uCount) {
  if (uCount == 0) return p;
  return std::memset(p, nValue, uCount);
}

void* V_MemoryCopy(void* pDest, const void* pSrc, size_t uCount) {
  if (uCount == 0) return pDest;
  return std::memmove(pDest, pSrc, uCount);
}

int32_t V_MemoryCompare(const void* a, const void* b, size_t uCount) {
  if (uCount == 0) return 0;
  return std::memcmp(a, b, uCount);
}

}  // extern "C"
