// Private seams of the host kernel: the ledger's bookkeeping calls and the
// fault plan's trigger, shared by the kernel's source files only.
#ifndef DIBKIT_HOST_KERNEL_H
#define DIBKIT_HOST_KERNEL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "BmpHost.h"
#include "dibkit/ledger.h"

namespace dibkit::kernel {

// Sizes are computed in 64 bits. On a 32-bit target (WebAssembly) a size
// beyond size_t cannot be allocated: it must be refused, never cut to the
// low 32 bits on its way to an allocator.
inline bool FitsMemory(uint64_t bytes) {
  return bytes <= static_cast<uint64_t>(std::numeric_limits<size_t>::max());
}

// A pointer in a message ("0x55d0c0ffee10"). Not through a string stream:
// streams bring the locale machinery (number parsing, money and time
// facets) into every program that links the kernel, the WebAssembly module
// included, where it is a third of the code.
inline std::string PointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Call counts of one thread: count[k] - base[k] calls of kind k since the
// last ledger::Reset. Only the owning thread stores to count, with a plain
// load and store (relaxed atomics, no locked instruction), so that counting
// costs next to nothing on the hottest call (a write for every RLE code) and
// threads never share a counter's cache line.
struct alignas(64) CallCounts {
  std::atomic<uint64_t> count[static_cast<int>(FaultKind::kCount)] = {};
  std::atomic<uint64_t> base[static_cast<int>(FaultKind::kCount)] = {};
};
// The calling thread's counts; null until its first counted call.
// Initial-exec, so that reaching it is one load.
extern __thread CallCounts* t_callCounts __attribute__((tls_model("initial-exec")));
// The kind the fault plan is armed for, or -1.
extern std::atomic<int> g_armedKind;
// FaultHits for the first call on a thread or a call of the armed kind.
bool FaultHitsSlow(FaultKind kind);

// Counts one call of `kind` and tells whether the armed fault fires on it.
// Inline: the common case is a count and a compare.
inline bool FaultHits(FaultKind kind) {
  const int k = static_cast<int>(kind);
  CallCounts* c = t_callCounts;
  if (c != nullptr && g_armedKind.load(std::memory_order_acquire) != k) [[likely]] {
    c->count[k].store(c->count[k].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return false;
  }
  return FaultHitsSlow(kind);
}
// The status an armed fault makes a status-returning call give.
int32_t FaultStatus();

// What kind of host storage a bitmap holds.
enum class BitmapStorage : int { kPixels, kPalette, kRegion };

// Tracked V_LocalAlloc blocks.
void NoteAlloc(void* p, uint64_t bytes, int32_t line, const char* path);
// False when `p` was not an outstanding block (recorded as an error).
bool NoteFree(void* p, int32_t line, const char* path);

// Open file handles.
void NoteOpen(int64_t handle, const std::string& name);
void NoteClose(int64_t handle);

// Global blocks.
void NoteGlobal(void* h, uint64_t bytes);
void NoteGlobalFree(void* h);

// Storage held by a bitmap record (pixels, palette or region), keyed by the
// storage's address. `owner` is the record the storage was made for;
// `mapped` is the length of an anonymous mapping (0 for heap storage).
void NoteBitmapStorage(const void* p, BitmapStorage kind, const void* owner, uint64_t bytes,
                       uint64_t mapped);
// True when `p` is outstanding bitmap storage of that kind; *owner receives
// the record it was made for.
bool FindBitmapStorage(const void* p, BitmapStorage kind, const void** owner);
// Forgets outstanding storage of that kind; false when it was not
// outstanding. *mapped receives the mapping length noted with it.
bool TakeBitmapStorage(const void* p, BitmapStorage kind, uint64_t* mapped);

// A misuse the host survived (unknown pointer freed, ...): kept until the
// next ledger::Reset so that tests see it.
void NoteError(const std::string& what);

// Bitmap set-up without the fault plan, for the host's own callbacks (the
// PNG decoder, the mask maker): their calls are not the caller's calls.
// Statuses as V_InitBitmap, V_AllocateBitmap and V_SetBitmapNewPalette.
int32_t InitRecord(_BITMAPHANDLE* bmp, int32_t width, int32_t height, int32_t bpp);
int32_t AllocatePixels(_BITMAPHANDLE* bmp);
// The same with every byte 0xFF (a mask of every pixel); large ones are not
// touched until they are used.
int32_t AllocateOnes(_BITMAPHANDLE* bmp);
void ReleaseStorage(_BITMAPHANDLE* bmp);
int32_t SetPalette(_BITMAPHANDLE* bmp, const tagRGBQUAD* palette, int32_t count);
// The host's fixed palette of a depth into 256 entries (zero beyond 2^bpp;
// all zero for depths other than 1, 2, 4 and 8).
void FixedPalette(tagRGBQUAD* out, int32_t bpp);

// The pixels of storage row `row` inside the bitmap's region: inside[x] = 1
// or 0 for x < Width. False (nothing written) when the bitmap has no region
// the host holds or the row is outside it.
bool RegionRow(const _BITMAPHANDLE* bmp, int32_t row, uint8_t* inside);

// The bytes of a global block the host handed out, without a lock (the
// host's own callbacks fill a block before anyone sees it); null for an
// unknown handle.
uint8_t* GlobalBytes(void* hMem);

// The save conversion behind pfnStartRows, pfnGetRow and pfnStopRows,
// without the fault plan, for the host's own encoder too. StartConversion
// statuses are dibkit_StartRows's; ConvertRow writes the row bitmap's
// BytesPerLine bytes of source storage row `row` into `out`.
struct RowConversion;
// `icon`: the rows of an icon or cursor image, black under the AND mask.
int32_t StartConversion(const _BITMAPHANDLE* src, int32_t bpp, uint32_t flags, bool icon,
                        RowConversion** out);
int32_t ConvertRow(RowConversion* c, const _BITMAPHANDLE* src, int32_t row, uint8_t* out);
void StopConversion(RowConversion* c);
_BITMAPHANDLE* ConversionBitmap(RowConversion* c);
uint8_t* ConversionBuffer(RowConversion* c);
// The palette record's entries and how many of them are meaningful.
const tagRGBQUAD* ConversionPalette(RowConversion* c, int* colours);

}  // namespace dibkit::kernel

#endif  // DIBKIT_HOST_KERNEL_H
