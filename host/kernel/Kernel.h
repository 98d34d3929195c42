// Private seams of the host kernel: the ledger's bookkeeping calls and the
// fault plan's trigger, shared by the kernel's source files only.
#ifndef DIBKIT_HOST_KERNEL_H
#define DIBKIT_HOST_KERNEL_H

#include <cstdint>
#include <string>

#include "BmpHost.h"
#include "dibkit/ledger.h"

namespace dibkit::kernel {

// Counts one call of `kind` and tells whether the armed fault fires on it.
bool FaultHits(FaultKind kind);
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
void ReleaseStorage(_BITMAPHANDLE* bmp);
int32_t SetPalette(_BITMAPHANDLE* bmp, const tagRGBQUAD* palette, int32_t count);
// The host's fixed palette of a depth into 256 entries (zero beyond 2^bpp;
// all zero for depths other than 1, 2, 4 and 8).
void FixedPalette(tagRGBQUAD* out, int32_t bpp);

}  // namespace dibkit::kernel

#endif  // DIBKIT_HOST_KERNEL_H
