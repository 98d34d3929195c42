// Host bitmaps: records, pixel memory, palettes, row access, regions and the
// display dispatch table.
//
// Every piece of storage a record holds (pixels, the 256-entry palette, the
// region) is noted in the ledger under its address, together with the record
// it was made for. The host frees only storage it finds there, so a record
// that was copied, zeroed or never set up can at worst leak, never free a
// stranger's memory; a re-initialised record releases what it still held.
#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Kernel.h"
#include "dibkit/dibkit.h"

#if defined(__SANITIZE_ADDRESS__)
#define DIBKIT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DIBKIT_ASAN 1
#endif
#endif

namespace dibkit::kernel {
namespace {

constexpr uint32_t kRecordSize = sizeof(_BITMAPHANDLE);
constexpr uint32_t kHostMagic = 0x4B424944;  // "DIBK"
// Largest pixel memory a record may describe: far beyond any machine's
// memory, small enough that every size computed from it fits 64 bits.
constexpr uint64_t kMaxPixelBytes = uint64_t{1} << 46;
// Pixel memory from this size on comes from an anonymous mapping, aligned to
// and advised for transparent huge pages: a fresh bitmap is touched page by
// page as rows arrive, and 2 MiB pages cut that cost. The mapping is zero
// already. Under AddressSanitizer the heap is used throughout (up to a size
// the heap can hold) so that overruns are caught.
// Under emscripten a mapping is carved from the heap and a partial munmap
// never gives it back, so every mapping would leak: the heap is used there.
#if defined(__EMSCRIPTEN__)
constexpr uint64_t kMapFromBytes = UINT64_MAX;
#elif defined(DIBKIT_ASAN)
constexpr uint64_t kMapFromBytes = uint64_t{1} << 32;
#else
constexpr uint64_t kMapFromBytes = uint64_t{8} << 20;
#endif
constexpr uint64_t kHugePage = uint64_t{2} << 20;

std::atomic<uint64_t> g_serial{0};

// The record's palette storage sits in its host-reserved bytes, so that a
// caller who points Palette elsewhere cannot make the host lose or free it.
tagRGBQUAD* PaletteStorage(const _BITMAPHANDLE* b) {
  tagRGBQUAD* p;
  std::memcpy(&p, b->HostReserved, sizeof p);
  return p;
}

void SetPaletteStorage(_BITMAPHANDLE* b, tagRGBQUAD* p) {
  std::memcpy(b->HostReserved, &p, sizeof p);
}

bool ValidDepth(int32_t bpp) {
  switch (bpp) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: case 48: case 64:
      return true;
    default:
      return false;
  }
}

// Stride and size of a geometry; ERR_FORMAT when they do not fit.
int32_t Geometry(int32_t width, int32_t height, int32_t bpp, int32_t* stride, uint64_t* bytes) {
  if (width < 0 || height < 0) return ERR_FORMAT;
  if (!ValidDepth(bpp)) return ERR_BPP;
  uint64_t s = (static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp) + 31) / 32 * 4;
  if (s > static_cast<uint64_t>(INT32_MAX)) return ERR_FORMAT;
  uint64_t total = s * static_cast<uint64_t>(height);
  if (total > kMaxPixelBytes) return ERR_FORMAT;
  *stride = static_cast<int32_t>(s);
  *bytes = total;
  return SUCCESS;
}

void* MapPixels(uint64_t bytes, uint64_t* mapped) {
  uint64_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  uint64_t span = len + kHugePage;
  if (!FitsMemory(span)) return nullptr;
  void* raw = ::mmap(nullptr, static_cast<size_t>(span), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t page = static_cast<uintptr_t>(kHugePage);
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + page - 1) / page * page;
  if (aligned > start) ::munmap(raw, aligned - start);
  uintptr_t end = start + static_cast<uintptr_t>(span);
  uintptr_t used = aligned + static_cast<uintptr_t>(len);
  if (end > used) ::munmap(reinterpret_cast<void*>(used), end - used);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), static_cast<size_t>(len), MADV_HUGEPAGE);
#endif
  *mapped = len;
  return reinterpret_cast<void*>(aligned);
}

// Masks of bitmaps without a region are all ones, and a save makes one for
// every bitmap it writes but reads it only for icons and cursors. From
// kOnesFromBytes on, such a mask is a private mapping of a file in memory
// that holds nothing but 0xFF bytes: no page of it is touched until it is
// read (a page of the shared file then) or written (a copy of the page, for
// this mask only), so a mask that is never read costs a mapping and nothing
// more, instead of page faults and a fill of every page. The file grows to
// the largest mask asked for and lives as long as the process. Under
// AddressSanitizer masks are heap blocks, so that overruns are caught, and
// where there are no memory files (emscripten, other systems) they are
// filled.
#if defined(__linux__) && !defined(__EMSCRIPTEN__) && !defined(DIBKIT_ASAN)
#define DIBKIT_MASK_ONES_FILE 1
constexpr uint64_t kOnesFromBytes = uint64_t{64} << 10;
constexpr uint64_t kPage = 4096;
#else
#define DIBKIT_MASK_ONES_FILE 0
constexpr uint64_t kOnesFromBytes = UINT64_MAX;
#endif

#if DIBKIT_MASK_ONES_FILE

struct OnesFile {
  std::mutex mu;
  int fd = -1;
  bool failed = false;  // memory files are not to be had: fill masks instead
  uint64_t size = 0;
};

OnesFile& Ones() {
  static OnesFile* f = new OnesFile;  // never destroyed: masks may be mapped at exit
  return *f;
}

// A private mapping of `bytes` bytes of 0xFF; nullptr when it cannot be had.
void* MapOnes(uint64_t bytes, uint64_t* mapped) {
  const uint64_t len = (bytes + kPage - 1) / kPage * kPage;
  OnesFile& f = Ones();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.failed) return nullptr;
    if (f.fd < 0) {
      f.fd = ::memfd_create("dibkit-mask-ones", MFD_CLOEXEC);
      if (f.fd < 0) {
        f.failed = true;
        return nullptr;
      }
    }
    if (f.size < len) {
      static uint8_t ones[64 * 1024];
      if (ones[0] != 0xFF) std::memset(ones, 0xFF, sizeof ones);
      if (::ftruncate(f.fd, static_cast<off_t>(len)) != 0) return nullptr;
      for (uint64_t at = f.size; at < len;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof ones, len - at));
        const ssize_t w = ::pwrite(f.fd, ones, n, static_cast<off_t>(at));
        if (w <= 0) {
          // The bytes from f.size on are not all ones: keep the size known good.
          (void)::ftruncate(f.fd, static_cast<off_t>(f.size));
          return nullptr;
        }
        at += static_cast<uint64_t>(w);
      }
      f.size = len;
    }
  }
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, Ones().fd, 0);
  if (p == MAP_FAILED) return nullptr;
  *mapped = len;
  return p;
}
#else
void* MapOnes(uint64_t, uint64_t*) { return nullptr; }
#endif

void ReleasePixels(_BITMAPHANDLE* b) {
  uint8_t* p = b->pPixels;
  if (p) {
    uint64_t mapped = 0;
    if (TakeBitmapStorage(p, BitmapStorage::kPixels, &mapped)) {
      if (mapped) ::munmap(p, static_cast<size_t>(mapped));
      else std::free(p);
    } else {
      NoteError("V_FreeBitmap: pixel memory the host does not hold (record freed twice or copied)");
    }
  }
  b->pPixels = nullptr;
  b->uPixelBytes = 0;
  b->Flags.Allocated = 0;
}

// A region: one bit per pixel, row by storage row, (Width + 7) / 8 bytes a
// row, bit 7 of a byte first; a set bit is a pixel inside.
struct Region {
  int32_t width;
  int32_t height;
  uint64_t rowBytes;
  uint8_t bits[1];
};

uint64_t RegionBytes(int32_t w, int32_t h) {
  return offsetof(Region, bits) + (static_cast<uint64_t>(w) + 7) / 8 * static_cast<uint64_t>(h) + 1;
}

void ReleaseRegion(_BITMAPHANDLE* b) {
  void* r = b->pRegion;
  if (r) {
    if (TakeBitmapStorage(r, BitmapStorage::kRegion, nullptr)) std::free(r);
    else NoteError("V_FreeBitmap: region the host does not hold");
  }
  b->pRegion = nullptr;
}

void ReleasePalette(_BITMAPHANDLE* b) {
  tagRGBQUAD* p = PaletteStorage(b);
  if (p) {
    if (TakeBitmapStorage(p, BitmapStorage::kPalette, nullptr)) std::free(p);
    else NoteError("V_FreeBitmap: palette storage the host does not hold");
  }
  SetPaletteStorage(b, nullptr);
  b->Palette = nullptr;
}

// Releases only what the ledger says was made for this very record: the
// bytes of a record that is being set up may be anything.
void ReleaseOwnStorage(_BITMAPHANDLE* b) {
  const void* owner = nullptr;
  if (b->pPixels && FindBitmapStorage(b->pPixels, BitmapStorage::kPixels, &owner) && owner == b)
    ReleasePixels(b);
  tagRGBQUAD* pal = PaletteStorage(b);
  if (pal && FindBitmapStorage(pal, BitmapStorage::kPalette, &owner) && owner == b)
    ReleasePalette(b);
  if (b->pRegion && FindBitmapStorage(b->pRegion, BitmapStorage::kRegion, &owner) && owner == b)
    ReleaseRegion(b);
}

bool RegionHas(const Region* r, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= r->width || y >= r->height) return false;
  return (r->bits[static_cast<uint64_t>(y) * r->rowBytes + static_cast<uint64_t>(x) / 8] >>
          (7 - (x & 7))) & 1;
}

// The 16 colours of the classic VGA/Windows default palette, R, G, B.
constexpr uint8_t kVga16[16][3] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};

tagRGBQUAD Quad(uint8_t r, uint8_t g, uint8_t b) { return tagRGBQUAD{b, g, r, 0}; }

}  // namespace

void FixedPalette(tagRGBQUAD* out, int32_t bpp) {
  std::memset(out, 0, 256 * sizeof(tagRGBQUAD));
  switch (bpp) {
    case 1:
      out[0] = Quad(0, 0, 0);
      out[1] = Quad(255, 255, 255);
      break;
    case 2:
      for (int i = 0; i < 4; ++i) {
        uint8_t v = static_cast<uint8_t>(i * 85);
        out[i] = Quad(v, v, v);
      }
      break;
    case 4:
      for (int i = 0; i < 16; ++i) out[i] = Quad(kVga16[i][0], kVga16[i][1], kVga16[i][2]);
      break;
    case 8: {
      // 6 × 6 × 6 cube, red slowest, then 40 greys from black to white.
      int i = 0;
      for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
          for (int b = 0; b < 6; ++b)
            out[i++] = Quad(static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51),
                            static_cast<uint8_t>(b * 51));
      for (int k = 0; k < 40; ++k) {
        uint8_t v = static_cast<uint8_t>((k * 255 + 19) / 39);
        out[i++] = Quad(v, v, v);
      }
      break;
    }
    default:
      break;
  }
}

int32_t InitRecord(_BITMAPHANDLE* b, int32_t width, int32_t height, int32_t bpp) {
  if (!b) return ERR_FORMAT;
  int32_t stride = 0;
  uint64_t bytes = 0;
  int32_t st = Geometry(width, height, bpp, &stride, &bytes);
  if (st != SUCCESS) return st;
  ReleaseOwnStorage(b);
  std::memset(b, 0, sizeof *b);
  b->uStructSize = kRecordSize;
  b->Width = width;
  b->Height = height;
  b->BitsPerPixel = bpp;
  b->BytesPerLine = stride;
  b->ViewPerspective = VIEW_BOTTOM_UP;
  b->Order = bpp > 8 ? ORDER_BGR : ORDER_RGB;
  b->uHostMagic = kHostMagic;
  b->uHostSerial = ++g_serial;
  return SUCCESS;
}

int32_t AllocatePixels(_BITMAPHANDLE* b) {
  if (!b) return ERR_FORMAT;
  int32_t stride = 0;
  uint64_t bytes = 0;
  int32_t st = Geometry(b->Width, b->Height, b->BitsPerPixel, &stride, &bytes);
  if (st != SUCCESS) return st;
  const void* owner = nullptr;
  if (b->pPixels && FindBitmapStorage(b->pPixels, BitmapStorage::kPixels, &owner) && owner == b)
    ReleasePixels(b);
  b->pPixels = nullptr;
  b->uPixelBytes = 0;
  b->BytesPerLine = stride;
  if (bytes > 0) {
    if (!FitsMemory(bytes)) return ERR_MEMORY;
    uint64_t mapped = 0;
    void* p = nullptr;
    if (bytes >= kMapFromBytes) {
      p = MapPixels(bytes, &mapped);
    } else {
      p = std::calloc(static_cast<size_t>(bytes), 1);
    }
    if (!p) return ERR_MEMORY;
    NoteBitmapStorage(p, BitmapStorage::kPixels, b, bytes, mapped);
    b->pPixels = static_cast<uint8_t*>(p);
    b->uPixelBytes = bytes;
  }
  b->Flags.Allocated = 1;
  b->uHostMagic = kHostMagic;
  return SUCCESS;
}

// Pixel memory as AllocatePixels gives it, but every byte 0xFF.
int32_t AllocateOnes(_BITMAPHANDLE* b) {
  if (!b) return ERR_FORMAT;
  int32_t stride = 0;
  uint64_t bytes = 0;
  int32_t st = Geometry(b->Width, b->Height, b->BitsPerPixel, &stride, &bytes);
  if (st != SUCCESS) return st;
  if (bytes >= kOnesFromBytes) {
    const void* owner = nullptr;
    if (b->pPixels && FindBitmapStorage(b->pPixels, BitmapStorage::kPixels, &owner) && owner == b)
      ReleasePixels(b);
    uint64_t mapped = 0;
    if (void* p = MapOnes(bytes, &mapped)) {
      NoteBitmapStorage(p, BitmapStorage::kPixels, b, bytes, mapped);
      b->pPixels = static_cast<uint8_t*>(p);
      b->uPixelBytes = bytes;
      b->BytesPerLine = stride;
      b->Flags.Allocated = 1;
      b->uHostMagic = kHostMagic;
      return SUCCESS;
    }
  }
  st = AllocatePixels(b);
  if (st == SUCCESS && b->uPixelBytes)
    std::memset(b->pPixels, 0xFF, static_cast<size_t>(b->uPixelBytes));
  return st;
}

void ReleaseStorage(_BITMAPHANDLE* b) {
  if (!b) return;
  ReleasePixels(b);
  ReleasePalette(b);
  ReleaseRegion(b);
  b->nAccessCount = 0;
}

int32_t SetPalette(_BITMAPHANDLE* b, const tagRGBQUAD* palette, int32_t count) {
  if (!b) return ERR_FORMAT;
  if (count < 0 || !palette) count = 0;
  if (count > 256) count = 256;
  tagRGBQUAD* store = PaletteStorage(b);
  if (store && !FindBitmapStorage(store, BitmapStorage::kPalette, nullptr)) store = nullptr;
  if (!store) {
    store = static_cast<tagRGBQUAD*>(std::calloc(256, sizeof(tagRGBQUAD)));
    if (!store) return ERR_MEMORY;
    NoteBitmapStorage(store, BitmapStorage::kPalette, b, 256 * sizeof(tagRGBQUAD), 0);
    SetPaletteStorage(b, store);
  }
  // The source may be this very storage (a palette handed back to its bitmap).
  if (count > 0) std::memmove(store, palette, static_cast<size_t>(count) * sizeof(tagRGBQUAD));
  std::memset(store + count, 0, static_cast<size_t>(256 - count) * sizeof(tagRGBQUAD));
  b->Palette = store;
  return SUCCESS;
}

bool RegionRow(const _BITMAPHANDLE* b, int32_t row, uint8_t* inside) {
  if (!b || !b->pRegion || !FindBitmapStorage(b->pRegion, BitmapStorage::kRegion, nullptr))
    return false;
  const Region* r = static_cast<const Region*>(b->pRegion);
  if (row < 0 || row >= b->Height) return false;
  for (int32_t x = 0; x < b->Width; ++x) inside[x] = RegionHas(r, x, row) ? 1 : 0;
  return true;
}

}  // namespace dibkit::kernel

using dibkit::FaultKind;
using dibkit::kernel::FaultHits;
using dibkit::kernel::FaultStatus;
namespace k = dibkit::kernel;

extern "C" {

// Sets up a record: zeroes it, then the geometry, the 4-byte-aligned stride,
// VIEW_BOTTOM_UP, ORDER_BGR above 8 bits else ORDER_RGB. Allocates nothing,
// so a record whose set-up failed can be dropped as it is. ERR_FORMAT for a
// negative size or a stride or size that does not fit, ERR_BPP for a depth
// the host has no layout for.
int32_t V_InitBitmap(_BITMAPHANDLE* pBitmap, uint32_t uStructSize, int32_t nWidth,
                     int32_t nHeight, int32_t nBitsPerPixel) {
  if (FaultHits(FaultKind::kInitBitmap)) return FaultStatus();
  if (uStructSize != k::kRecordSize) return ERR_FORMAT;
  return k::InitRecord(pBitmap, nWidth, nHeight, nBitsPerPixel);
}

// Zero-filled pixel memory of Height × BytesPerLine bytes; sets
// Flags.Allocated. ERR_MEMORY when memory is short.
int32_t V_AllocateBitmap(_BITMAPHANDLE* pBitmap, int32_t nMemoryType) {
  (void)nMemoryType;
  if (FaultHits(FaultKind::kAllocateBitmap)) return FaultStatus();
  return k::AllocatePixels(pBitmap);
}

// Releases pixels, palette storage and region; safe on a record that was
// only set up, or freed already.
void V_FreeBitmap(_BITMAPHANDLE* pBitmap) { k::ReleaseStorage(pBitmap); }

// 2^bpp entries of the host's fixed palette for 1, 2, 4 and 8 bits, 2^bpp
// zeros for the depths between them; ERR_BPP (nothing written) for a depth
// outside 1 to 8, whose palette would have no size.
int32_t V_GetFixedPalette(tagRGBQUAD* pPalette, int32_t nBitsPerPixel) {
  if (!pPalette) return ERR_FORMAT;
  if (nBitsPerPixel < 1 || nBitsPerPixel > 8) return ERR_BPP;
  tagRGBQUAD all[256];
  k::FixedPalette(all, nBitsPerPixel);
  std::memcpy(pPalette, all, (size_t{1} << nBitsPerPixel) * sizeof(tagRGBQUAD));
  return SUCCESS;
}

int32_t V_SetBitmapNewPalette(_BITMAPHANDLE* pBitmap, const tagRGBQUAD* pPalette,
                              int32_t nCount) {
  return k::SetPalette(pBitmap, pPalette, nCount);
}

int32_t V_IntAccessBitmap(_BITMAPHANDLE* pBitmap, int32_t nMode) {
  (void)nMode;
  if (FaultHits(FaultKind::kAccessBitmap)) return FaultStatus();
  if (!pBitmap) return ERR_FORMAT;
  ++pBitmap->nAccessCount;
  return SUCCESS;
}

// Ends one level of row access and passes the work's status on.
int32_t V_IntReleaseBitmap(_BITMAPHANDLE* pBitmap, int32_t nMode, int32_t nStatus) {
  (void)nMode;
  if (FaultHits(FaultKind::kReleaseBitmap)) return FaultStatus();
  if (!pBitmap) return ERR_FORMAT;
  if (pBitmap->nAccessCount > 0) --pBitmap->nAccessCount;
  return nStatus;
}

namespace {
// Where storage row nRow starts and how many bytes of it a copy takes;
// false for anything outside the bitmap's pixel memory.
bool RowSpan(const _BITMAPHANDLE* b, const void* buffer, int32_t row, uint32_t bytes,
             uint8_t** at, size_t* n) {
  if (!b || !buffer || !b->pPixels || row < 0 || row >= b->Height || b->BytesPerLine < 0)
    return false;
  uint64_t stride = static_cast<uint64_t>(b->BytesPerLine);
  uint64_t take = bytes < stride ? bytes : stride;
  uint64_t start = static_cast<uint64_t>(row) * stride;
  if (start > b->uPixelBytes || take > b->uPixelBytes - start) return false;
  *at = b->pPixels + start;
  *n = static_cast<size_t>(take);
  return true;
}
}  // namespace

int32_t V_GetBitmapRow(_BITMAPHANDLE* pBitmap, uint8_t* pBuffer, int32_t nRow, uint32_t uBytes) {
  uint8_t* at = nullptr;
  size_t n = 0;
  if (!RowSpan(pBitmap, pBuffer, nRow, uBytes, &at, &n)) return ERR_FORMAT;
  if (n) std::memcpy(pBuffer, at, n);
  return SUCCESS;
}

int32_t V_PutBitmapRow(_BITMAPHANDLE* pBitmap, const uint8_t* pBuffer, int32_t nRow,
                       uint32_t uBytes) {
  uint8_t* at = nullptr;
  size_t n = 0;
  if (!RowSpan(pBitmap, pBuffer, nRow, uBytes, &at, &n)) return ERR_FORMAT;
  if (n) std::memcpy(at, pBuffer, n);
  return SUCCESS;
}

// Sets up `pMask` (the caller's record) as a 1-bit bitmap of the bitmap's
// size and view perspective, black and white palette, bit 1 for every pixel
// inside the region: every pixel, padding bits included, when the bitmap has
// no region. On failure the mask holds nothing.
int32_t V_CreateMaskFromBitmapRgn(_BITMAPHANDLE* pBitmap, _BITMAPHANDLE* pMask,
                                  uint32_t uStructSize) {
  if (FaultHits(FaultKind::kCreateMaskFromRgn)) return FaultStatus();
  if (!pBitmap || !pMask || pMask == pBitmap || uStructSize != k::kRecordSize) return ERR_FORMAT;
  int32_t st = k::InitRecord(pMask, pBitmap->Width, pBitmap->Height, 1);
  if (st != SUCCESS) return st;
  st = k::AllocateOnes(pMask);
  if (st == SUCCESS) {
    tagRGBQUAD pal[256];
    k::FixedPalette(pal, 1);
    st = k::SetPalette(pMask, pal, 2);
  }
  if (st != SUCCESS) {
    k::ReleaseStorage(pMask);
    return st;
  }
  pMask->ColorsUsed = 2;
  pMask->ViewPerspective = pBitmap->ViewPerspective;
  pMask->XResolution = pBitmap->XResolution;
  pMask->YResolution = pBitmap->YResolution;
  const k::Region* r = static_cast<const k::Region*>(pBitmap->pRegion);
  if (r && !k::FindBitmapStorage(r, k::BitmapStorage::kRegion, nullptr)) r = nullptr;
  if (r) {
    for (int32_t y = 0; y < pMask->Height; ++y) {
      uint8_t* row = pMask->pPixels + static_cast<uint64_t>(y) * pMask->BytesPerLine;
      for (int32_t x = 0; x < pMask->Width; ++x) {
        if (!k::RegionHas(r, x, y)) row[x / 8] &= static_cast<uint8_t>(~(0x80u >> (x & 7)));
      }
    }
  }
  return SUCCESS;
}

// Mode 6: the region becomes the pixels whose mask bit is 0 (an AND mask:
// 0 opaque). Mask storage row r describes bitmap storage row r whatever the
// two view perspectives; pixels the mask does not cover are outside.
// ERR_FORMAT for a mask that is not a 1-bit host bitmap with pixels,
// ERR_UNSUPPORTED for another mode, ERR_MEMORY when the region cannot be made.
int32_t V_SetBitmapRgnFromMask(_BITMAPHANDLE* pBitmap, void* pXForm, _BITMAPHANDLE* pMask,
                               int32_t nCombineMode) {
  (void)pXForm;
  if (FaultHits(FaultKind::kSetRgnFromMask)) return FaultStatus();
  if (!pBitmap || !pMask) return ERR_FORMAT;
  if (nCombineMode != 6) return ERR_UNSUPPORTED;
  if (pBitmap->Width < 0 || pBitmap->Height < 0) return ERR_FORMAT;
  if (pMask->BitsPerPixel != 1 || pMask->Width < 0 || pMask->Height < 0 || pMask->BytesPerLine < 0)
    return ERR_FORMAT;
  uint64_t maskStride = static_cast<uint64_t>(pMask->BytesPerLine);
  if (!pMask->pPixels && pMask->Height > 0 && maskStride > 0) return ERR_FORMAT;
  // Never read past the mask's memory, whatever its fields claim.
  uint64_t maskRows = pMask->Height;
  if (maskStride > 0 && maskRows > pMask->uPixelBytes / maskStride)
    maskRows = pMask->uPixelBytes / maskStride;
  uint64_t maskCols = static_cast<uint64_t>(pMask->Width);
  if (maskCols > maskStride * 8) maskCols = maskStride * 8;

  uint64_t bytes = k::RegionBytes(pBitmap->Width, pBitmap->Height);
  // 2^36 pixels: far above any pixel limit a host sets, and an allocation
  // that fails cleanly rather than exhausting the machine.
  if (bytes > (uint64_t{1} << 33) || !k::FitsMemory(bytes)) return ERR_MEMORY;
  k::Region* r = static_cast<k::Region*>(std::calloc(static_cast<size_t>(bytes), 1));
  if (!r) return ERR_MEMORY;
  r->width = pBitmap->Width;
  r->height = pBitmap->Height;
  r->rowBytes = (static_cast<uint64_t>(pBitmap->Width) + 7) / 8;
  uint64_t rows = static_cast<uint64_t>(pBitmap->Height) < maskRows ? pBitmap->Height : maskRows;
  uint64_t cols = static_cast<uint64_t>(pBitmap->Width) < maskCols ? pBitmap->Width : maskCols;
  for (uint64_t y = 0; y < rows; ++y) {
    const uint8_t* m = pMask->pPixels + y * maskStride;
    uint8_t* out = r->bits + y * r->rowBytes;
    for (uint64_t x = 0; x < cols; ++x) {
      if (((m[x / 8] >> (7 - (x & 7))) & 1) == 0) out[x / 8] |= static_cast<uint8_t>(0x80u >> (x & 7));
    }
  }
  const void* owner = nullptr;
  if (pBitmap->pRegion && k::FindBitmapStorage(pBitmap->pRegion, k::BitmapStorage::kRegion, &owner))
    k::ReleaseRegion(pBitmap);
  k::NoteBitmapStorage(r, k::BitmapStorage::kRegion, pBitmap, bytes, 0);
  pBitmap->pRegion = r;
  return SUCCESS;
}

// Drops the bitmap's region, when the host holds one for it.
void dibkit_RemoveRegion(_BITMAPHANDLE* pBitmap) {
  if (!pBitmap || !pBitmap->pRegion) return;
  if (k::FindBitmapStorage(pBitmap->pRegion, k::BitmapStorage::kRegion, nullptr))
    k::ReleaseRegion(pBitmap);
  else
    pBitmap->pRegion = nullptr;
}

// Fills the caller's table; the filter never reads it, and nothing of it is
// kept here, so concurrent calls share nothing.
int32_t V_GetDisDispatch(_DISDISPATCH* pTable) {
  if (!pTable) return ERR_FORMAT;
  std::memset(pTable, 0, sizeof *pTable);
  pTable->uStructSize = sizeof *pTable;
  return SUCCESS;
}

}  // extern "C"
