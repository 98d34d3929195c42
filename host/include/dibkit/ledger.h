// The reference host's test seam: a ledger of every tracked allocation and
// open file, and a fault plan that makes the n-th call of a kind fail.
// Both are process-wide and guarded by a mutex; tests that use them run one
// case at a time (the concurrency tests leave them alone).
#ifndef DIBKIT_LEDGER_H
#define DIBKIT_LEDGER_H

#include <cstdint>
#include <string>
#include <vector>

namespace dibkit {

// Kinds of host call that can be made to fail.
enum class FaultKind : int {
  kAlloc = 0,          // V_LocalAlloc returns null
  kOpen,               // V_RedirectedOpen returns -1
  kRead,               // V_RedirectedRead comes back short (0 bytes)
  kWrite,              // V_RedirectedWrite comes back short
  kSeek,               // V_RedirectedSeek returns -1
  kGlobalLock,         // GlobalLock returns null
  kInitBitmap,         // V_InitBitmap returns the fault status
  kAllocateBitmap,     // V_AllocateBitmap
  kAccessBitmap,       // V_IntAccessBitmap
  kReleaseBitmap,      // V_IntReleaseBitmap returns the fault status
  kSetRgnFromMask,     // V_SetBitmapRgnFromMask
  kCreateMaskFromRgn,  // V_CreateMaskFromBitmapRgn
  kRowCallback,        // the host's pfnRowCallback
  kLoadFromMemory,     // pfnLoadFromMemory
  kInfoFromMemory,     // pfnInfoFromMemory
  kStartRows,          // pfnStartRows
  kGetRow,             // pfnGetRow
  kSaveToMemory,       // pfnSaveToMemory
  kCount
};

const char* FaultKindName(FaultKind kind);

// One outstanding resource.
struct LedgerEntry {
  std::string what;    // "alloc 64 bytes", "file photo.bmp", "bitmap", ...
  int32_t line = 0;    // source line the caller named
  std::string path;    // path the caller named
};

// What the host holds on behalf of its callers right now.
struct LedgerSnapshot {
  std::vector<LedgerEntry> allocations;  // V_LocalAlloc blocks not freed
  std::vector<LedgerEntry> files;        // handles not closed
  std::vector<LedgerEntry> globals;      // global blocks not freed
  std::vector<LedgerEntry> bitmaps;      // pixel, palette and region storage still held by bitmaps
  std::vector<LedgerEntry> errors;       // misuse the host survived (unknown pointer freed, ...)
  uint64_t bytesAllocated = 0;           // V_LocalAlloc bytes outstanding
  uint64_t peakBytes = 0;                // highest bytesAllocated since the last Reset
  bool Balanced() const {
    return allocations.empty() && files.empty() && globals.empty() && bitmaps.empty() &&
           errors.empty();
  }
  std::string Describe() const;          // readable list for test failures
};

namespace ledger {
// Forget everything counted so far: call counts, the peak and recorded
// errors (outstanding entries stay outstanding).
void Reset();
LedgerSnapshot Snapshot();
// Calls of each kind since the last Reset (successful or failed).
uint64_t Calls(FaultKind kind);
// Total V_LocalAlloc calls, closes, opens since the last Reset.
uint64_t Opens();
uint64_t Closes();
}  // namespace ledger

// Fault plan: the n-th call (1-based, counted from Arm) of `kind` fails; the
// status is used by the kinds that return one. Disarm restores normal service.
namespace faults {
void Arm(FaultKind kind, uint64_t n, int32_t status = -1000);
void Disarm();
// True when the armed fault has fired since the last Arm (it stays true
// after Disarm, so a test can ask once its ScopedFault is gone).
bool Fired();
// For host callbacks outside the kernel (the save conversion, save to
// memory): counts one call of `kind` and returns true when the armed fault
// fires on it; *status then receives the status the call should return.
bool Hit(FaultKind kind, int32_t* status);
}  // namespace faults

// RAII helper for tests: disarms on scope exit.
struct ScopedFault {
  ScopedFault(FaultKind kind, uint64_t n, int32_t status = -1000) { faults::Arm(kind, n, status); }
  ~ScopedFault() { faults::Disarm(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace dibkit

#endif  // DIBKIT_LEDGER_H
