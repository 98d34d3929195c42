// What must hold on every target the host is built for, 64-bit machines and
// 32-bit WebAssembly alike: the record sizes the kernel checks, sizes beyond
// the address space refused rather than cut, a palette optimiser whose output
// does not depend on the standard library's sort, and pixel memory that goes
// back where it came from. These tests run natively and under Node.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef __EMSCRIPTEN__
#include <emscripten/heap.h>
#endif

#include "Support.h"
#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"

#if defined(__SANITIZE_ADDRESS__)
#define PORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PORT_ASAN 1
#endif
#endif

namespace {

using dibkit::Bitmap;
using dt::LedgerBalanced;

constexpr uint32_t kRecord = sizeof(_BITMAPHANDLE);

// The kernel takes exactly this target's record size, whatever the width of
// its pointers: one byte more or less, or the other target's size, is a
// caller built against other records.
TEST(PortRecords, KernelTakesThisTargetsRecordSizeOnly) {
  const uint32_t other = sizeof(void*) == 8 ? kRecord - 12 : kRecord + 12;
  struct Case {
    uint32_t size;
    int32_t want;
  } cases[] = {{kRecord, SUCCESS}, {kRecord - 1, ERR_FORMAT}, {kRecord + 1, ERR_FORMAT},
               {other, ERR_FORMAT}, {0, ERR_FORMAT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    _BITMAPHANDLE b{};
    EXPECT_STATUS(V_InitBitmap(&b, c.size, 3, 2, 8), c.want);
    if (c.want == SUCCESS) {
      const uint32_t size = b.uStructSize;
      EXPECT_EQ(size, kRecord);
      _BITMAPHANDLE mask{};
      EXPECT_STATUS(V_CreateMaskFromBitmapRgn(&b, &mask, c.size), SUCCESS);
      V_FreeBitmap(&mask);
    } else {
      _BITMAPHANDLE ok{};
      ASSERT_STATUS(V_InitBitmap(&ok, kRecord, 3, 2, 8), SUCCESS);
      _BITMAPHANDLE mask{};
      EXPECT_STATUS(V_CreateMaskFromBitmapRgn(&ok, &mask, c.size), ERR_FORMAT);
    }
    V_FreeBitmap(&b);
  }
  EXPECT_TRUE(LedgerBalanced());
}

// The filter loads into records of this target's size: a load through the
// host API reports the record set up, and the pixels arrive.
TEST(PortRecords, LoadSetsUpThisTargetsRecord) {
  Bitmap b;
  dibkit::LoadReport report;
  ASSERT_STATUS(dibkit::Load(DIBKIT_SOURCE_DIR "/samples/rgb24.bmp", {}, &b, &report), SUCCESS);
  const uint32_t size = b.handle()->uStructSize;
  EXPECT_EQ(size, kRecord);
  EXPECT_GT(b.Width(), 0);
  EXPECT_NE(b.Row(0), nullptr);
}

// A picture whose pixel memory needs more than 4 GiB: 65536 rows of 65537
// bytes. Where size_t has 32 bits the size must be refused with ERR_MEMORY,
// never cut to its low 32 bits (which would hand out 64 KiB for it); on a
// 64-bit target it is either set up at its full size or refused for want of
// memory.
TEST(PortSizes, PixelMemoryBeyondTheAddressSpaceIsRefusedNotCut) {
  const uint64_t want = uint64_t{65536} * 65540;  // 65537 bytes a row, padded to 65540
  _BITMAPHANDLE b{};
  ASSERT_STATUS(V_InitBitmap(&b, kRecord, 65537, 65536, 8), SUCCESS);
  const int32_t st = V_AllocateBitmap(&b, 0);
  if (sizeof(size_t) < sizeof(uint64_t)) {
    EXPECT_STATUS(st, ERR_MEMORY);
    const uint8_t* pixels = b.pPixels;
    EXPECT_EQ(pixels, nullptr);
  } else if (st == SUCCESS) {
    const uint64_t have = b.uPixelBytes;  // packed: copied before gtest binds a reference
    EXPECT_EQ(have, want);
    // Both ends are there: the last row is 4 GiB past the first.
    b.pPixels[0] = 1;
    b.pPixels[want - 1] = 2;
    EXPECT_EQ(b.pPixels[want - 1], 2);
  } else {
    EXPECT_STATUS(st, ERR_MEMORY);
  }
  V_FreeBitmap(&b);

  // The same through the host API, past its pixel limit.
  Bitmap made;
  const int32_t created = dibkit::CreateBitmap(65537, 65536, 8, &made, ORDER_RGB, VIEW_BOTTOM_UP,
                                               UINT64_MAX);
  if (sizeof(size_t) < sizeof(uint64_t)) {
    EXPECT_STATUS(created, ERR_MEMORY);
  } else if (created == SUCCESS) {
    const uint64_t have = made.handle()->uPixelBytes;
    EXPECT_EQ(have, want);
  }
  made = Bitmap();
  EXPECT_TRUE(LedgerBalanced());
}

// FNV-1a, 64 bits: a fingerprint of an output that is the same everywhere.
uint64_t Fingerprint(const dt::Bytes& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t v : bytes) {
    h ^= v;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A 24-bit picture of many colours that share channel values, so that the
// median cut meets many colours of equal mean along the axis it sorts.
Bitmap TiedColours() {
  Bitmap b;
  EXPECT_STATUS(dibkit::CreateBitmap(96, 64, 24, &b), SUCCESS);
  for (int32_t r = 0; r < b.Height(); ++r) {
    uint8_t* row = b.MutableRow(r);
    for (int32_t x = 0; x < b.Width(); ++x) {
      row[3 * x + 0] = static_cast<uint8_t>((x % 8) * 32);         // blue: 8 levels
      row[3 * x + 1] = static_cast<uint8_t>((r % 16) * 16);        // green: 16 levels
      row[3 * x + 2] = static_cast<uint8_t>(((x / 8) ^ r) * 21);   // red
    }
  }
  return b;
}

// The optimised palette of the same picture is the same bytes whichever
// standard library sorted its colours: ties keep their order. The
// fingerprints are those of this host's output; an unstable sort gives
// other palettes (libstdc++ and libc++ each their own).
TEST(PortPalette, OptimisedPaletteDoesNotDependOnTheSort) {
  Bitmap source = TiedColours();
  struct Case {
    int32_t format;
    int32_t bpp;
    uint64_t want;
  } cases[] = {
      {FMT_BMP, 8, 0x7d0132f648380721ull},
      {FMT_BMP, 4, 0x2ab162bc550a3a45ull},
      {FMT_BMP_RLE, 8, 0x07df3d4bfc1335efull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.bpp));
    dt::TempFile out;
    dibkit::SaveOptions options;
    options.format = c.format;
    options.bitsPerPixel = c.bpp;
    ASSERT_STATUS(dibkit::Save(source, out.Path(), options), SUCCESS);
    const dt::Bytes bytes = out.Read();
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx",
                  static_cast<unsigned long long>(Fingerprint(bytes)));
    char want[32];
    std::snprintf(want, sizeof want, "0x%016llx", static_cast<unsigned long long>(c.want));
    EXPECT_STREQ(text, want);
  }
  source = Bitmap();
  EXPECT_TRUE(LedgerBalanced());
}

// Bytes of memory the process holds for its heap and mappings; 0 where this
// cannot be read, or where freed memory is held back on purpose
// (AddressSanitizer's quarantine).
uint64_t HeldBytes() {
#if defined(__EMSCRIPTEN__)
  return emscripten_get_heap_size();
#elif defined(PORT_ASAN)
  return 0;
#else
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0;
  const int got = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  return got == 1 ? pages * 4096 : 0;
#endif
}

// Large pixel memory, set up and freed again and again, comes back each
// time: what the process holds grows by less than a few pictures' worth
// over 20 rounds (a road that kept each picture's memory would hold 20).
TEST(PortMemory, LargePixelMemoryIsGivenBack) {
  static constexpr int32_t kSide = 2048;  // 24 MiB at 24 bits: above the size mapped natively
  static constexpr uint64_t kBytes = uint64_t{kSide} * kSide * 3;
  auto round = [] {
    _BITMAPHANDLE b{};
    ASSERT_STATUS(V_InitBitmap(&b, kRecord, kSide, kSide, 24), SUCCESS);
    ASSERT_STATUS(V_AllocateBitmap(&b, 0), SUCCESS);
    const uint64_t have = b.uPixelBytes;
    ASSERT_EQ(have, kBytes);
    // Zeroed, and every page of it usable.
    EXPECT_EQ(b.pPixels[kBytes / 2], 0);
    for (uint64_t at = 0; at < kBytes; at += 4096) b.pPixels[at] = 0x5A;
    V_FreeBitmap(&b);
  };
  round();
  const uint64_t before = HeldBytes();
  for (int i = 0; i < 20; ++i) round();
  const uint64_t after = HeldBytes();
  EXPECT_TRUE(LedgerBalanced());
  if (before == 0 || after == 0) {
    GTEST_SKIP() << "what the process holds cannot be measured here";
  }
  EXPECT_LT(after, before + 4 * kBytes) << "before " << before << ", after " << after;
}

}  // namespace
