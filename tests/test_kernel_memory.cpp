// The host's tracked memory and its ledger (host/kernel/Memory.cpp,
// host/kernel/Ledger.cpp): allocations, frees of unknown blocks, what the
// ledger names, the fault plan for every kind, global blocks, the C library
// helpers, and the shared tables on many threads. Every case ends with the
// ledger balanced.
#include <png.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KernelTest.h"
#include "Support.h"
#include "dibkit/png.h"

namespace {

using namespace kernel_test;
using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::Bytes;

// ---------------------------------------------------------------------------
// Memory and the ledger

TEST_F(Kernel, LocalAllocZeroesRefusesOverflowAndGivesUniqueEmptyBlocks) {
  // The first product is 2^32, which wraps to 0 in 32 bits, and the second is 2^33 - 2, which
  // wraps to 0xFFFFFFFE. Both must give null instead of a block sized by the wrapped value.
  EXPECT_EQ(V_LocalAlloc(0x10000, 0x10000, __LINE__, kPath), nullptr);
  EXPECT_EQ(V_LocalAlloc(0xFFFFFFFF, 2, __LINE__, kPath), nullptr);
  // A zero count or a zero size still yields a block of its own, so the two pointers must differ
  // and each needs its own free.
  void* a = V_LocalAlloc(0, 16, __LINE__, kPath);
  void* b = V_LocalAlloc(16, 0, __LINE__, kPath);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  uint8_t* c = static_cast<uint8_t*>(V_LocalAlloc(100, 3, __LINE__, kPath));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Bytes(c, c + 300), Bytes(300, 0));
  // Only the 100 × 3 block adds to the total; the two empty blocks count as zero bytes.
  EXPECT_EQ(dibkit::ledger::Snapshot().bytesAllocated, 300u);
  V_LocalFree(a, __LINE__, kPath);
  V_LocalFree(b, __LINE__, kPath);
  V_LocalFree(c, __LINE__, kPath);
  V_LocalFree(nullptr, __LINE__, kPath);
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  EXPECT_EQ(s.bytesAllocated, 0u);
  // The peak is a high-water mark: it stays at 300 after the last free has brought the current
  // total back to 0.
  EXPECT_EQ(s.peakBytes, 300u);
}

TEST_F(Kernel, FreeOfUnknownPointerIsRecordedNotFatal) {
  int local = 0;
  // The address is on the stack, so no allocation matches it. The line argument 77 is made up so
  // that the error text can be searched for it.
  V_LocalFree(&local, 77, kPath);
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.Describe().find(":77"), std::string::npos);
  EXPECT_FALSE(s.Balanced());
  // A recorded error alone makes Balanced() false, even with nothing held, so it has to be cleared
  // before the case ends.
  dibkit::ledger::Reset();
}

TEST_F(Kernel, LedgerNamesLeakedBlocksAndOpenFiles) {
  dt::TempFile t(Bytes{1, 2});
  // 4 × 8 gives the 32 bytes expected in the text below. The ledger reports the line number passed
  // in, so a fixed 4242 keeps the checks independent of where this call stands.
  void* p = V_LocalAlloc(4, 8, 4242, kPath);
  V_HFILE h = Open(t.Path(), 0);
  ASSERT_NE(h, V_HFILE_INVALID);
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  EXPECT_FALSE(s.Balanced());
  ASSERT_EQ(s.allocations.size(), 1u);
  EXPECT_EQ(s.allocations[0].line, 4242);
  EXPECT_EQ(s.allocations[0].path, kPath);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_NE(s.files[0].what.find("f.bin"), std::string::npos);
  std::string text = s.Describe();
  EXPECT_NE(text.find("alloc 32 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(kPath) + ":4242"), std::string::npos) << text;
  EXPECT_FALSE(dt::LedgerBalanced());
  // Opens and Closes are running counts, not the number of open files: Opens is already 1 here,
  // and Closes reaches 1 after the handle is closed.
  EXPECT_EQ(dibkit::ledger::Opens(), 1u);
  V_RedirectedClose(h);
  V_LocalFree(p, __LINE__, kPath);
  EXPECT_EQ(dibkit::ledger::Closes(), 1u);
  // Bitmap storage and global blocks count as held, too.
  Bmp bmp;
  ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), 2, 2, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(bmp.get(), 1), SUCCESS);
  EXPECT_EQ(dibkit::ledger::Snapshot().bitmaps.size(), 1u);
  V_FreeBitmap(bmp.get());
  void* g = dibkit_GlobalAlloc(5);
  EXPECT_EQ(dibkit::ledger::Snapshot().globals.size(), 1u);
  V_GlobalFree(g, __LINE__, kPath);
}

// ---------------------------------------------------------------------------
// Fault plan: each kind fails exactly at the n-th call after Arm.

// One call of a kind; true when it failed the way the fault makes it fail.
using FaultCall = std::function<bool(int32_t status)>;

// Pairs a kind with a call that exercises it. The call must reach that kind exactly once and undo
// what it did, because the loop below runs it 13 times (3 × 4 with a fault armed, once without) on
// the same file and bitmap.
struct FaultCase {
  FaultKind kind;
  FaultCall call;
};

TEST_F(Kernel, EveryFaultKindFiresAtTheNthCall) {
  dt::TempFile t(Bytes(64, 5));
  // One handle serves the read, write and seek entries, so it is opened in a mode that permits
  // both reading and writing.
  File f(Open(t.Path(), 2));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  Bmp bmp;
  ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), 8, 2, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(bmp.get(), 1), SUCCESS);
  std::vector<uint8_t> png;
  uint8_t px[4] = {1, 2, 3, 4};
  ASSERT_TRUE(dibkit::EncodePngRgba(px, 1, 1, &png));
  // An unusual status, so that a result equal to it points to the armed fault and not to an
  // ordinary error.
  const int32_t kStatus = -4321;

  const FaultCase kCases[] = {
      {FaultKind::kAlloc, [](int32_t) {
         void* p = V_LocalAlloc(1, 8, __LINE__, kPath);
         // On the failing call p is null, and freeing null is accepted, so no branch is needed.
         V_LocalFree(p, __LINE__, kPath);
         return p == nullptr;
       }},
      {FaultKind::kOpen, [&](int32_t) {
         V_HFILE h = Open(t.Path(), 0);
         if (h != V_HFILE_INVALID) V_RedirectedClose(h);
         return h == V_HFILE_INVALID;
       }},
      {FaultKind::kRead, [&](int32_t) {
         uint8_t b[4];
         // Rewinds first, since earlier reads and writes moved the position. The seek belongs to
         // another kind and does not advance the count for kRead.
         V_RedirectedSeek(f.h, 0, 0);
         return V_RedirectedRead(f.h, b, 4) == 0;
       }},
      {FaultKind::kWrite, [&](int32_t) { return V_RedirectedWrite(f.h, "ab", 2) != 2; }},
      {FaultKind::kSeek, [&](int32_t) { return V_RedirectedSeek(f.h, 3, 0) == -1; }},
      {FaultKind::kGlobalLock, [](int32_t) {
         void* g = dibkit_GlobalAlloc(4);
         void* p = GlobalLock(g);
         // Unlock only what was locked; the block itself is freed on both paths, so a failed lock
         // leaves nothing held.
         if (p) GlobalUnlock(g);
         V_GlobalFree(g, __LINE__, kPath);
         return p == nullptr;
       }},
      {FaultKind::kInitBitmap, [](int32_t s) {
         Bmp b;
         return V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 4, 4, 8) == s;
       }},
      {FaultKind::kAllocateBitmap, [](int32_t s) {
         Bmp b;
         // Initialisation is counted under its own kind, so it must succeed here even when the
         // allocation is due to fail.
         EXPECT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 4, 4, 8), SUCCESS);
         int32_t st = V_AllocateBitmap(b.get(), 1);
         if (st == s) {
           // The unary plus makes a temporary copy of the field, so the macro does not bind a
           // reference to the struct member itself.
           EXPECT_EQ(+b->pPixels, nullptr);
         }
         return st == s;
       }},
      {FaultKind::kAccessBitmap, [&](int32_t s) {
         int32_t st = V_IntAccessBitmap(bmp.get(), 0);
         // The release runs only after a successful access, so a refused access is not followed by
         // an unmatched release.
         if (st == SUCCESS) V_IntReleaseBitmap(bmp.get(), 1, SUCCESS);
         return st == s;
       }},
      {FaultKind::kReleaseBitmap, [&](int32_t s) {
         // ERR_READ is passed in as the incoming status, so a result equal to s shows that the
         // armed status replaced it.
         return V_IntReleaseBitmap(bmp.get(), 1, ERR_READ) == s;
       }},
      {FaultKind::kSetRgnFromMask, [&](int32_t s) {
         Bmp mask;
         EXPECT_EQ(V_InitBitmap(mask.get(), sizeof(_BITMAPHANDLE), 8, 2, 1), SUCCESS);
         EXPECT_EQ(V_AllocateBitmap(mask.get(), 1), SUCCESS);
         return V_SetBitmapRgnFromMask(bmp.get(), nullptr, mask.get(), 6) == s;
       }},
      {FaultKind::kCreateMaskFromRgn, [&](int32_t s) {
         Bmp mask;
         return V_CreateMaskFromBitmapRgn(bmp.get(), mask.get(), sizeof(_BITMAPHANDLE)) == s;
       }},
      {FaultKind::kRowCallback, [&](int32_t s) {
         uint8_t row[8] = {};
         return dibkit_RowSink(nullptr, bmp.get(), row, ROWCB_BASE, 0, 1, nullptr) == s;
       }},
      {FaultKind::kLoadFromMemory, [&](int32_t s) {
         Bmp b;
         return dibkit_LoadFromMemory(png.data(), b.get(), sizeof(_BITMAPHANDLE), 0, 1, png.size(), nullptr,
                                      nullptr) == s;
       }},
      {FaultKind::kInfoFromMemory, [&](int32_t s) {
         _FILEINFO info{};
         return dibkit_InfoFromMemory(png.data(), &info, sizeof info, png.size(), 0, nullptr) == s;
       }},
      // Callbacks that live outside the kernel ask the plan themselves.
      {FaultKind::kStartRows, [](int32_t s) {
         int32_t st = 0;
         // Hit both counts the call and, when the fault is due, writes the armed status to st; the
         // test needs both signs.
         return dibkit::faults::Hit(FaultKind::kStartRows, &st) && st == s;
       }},
      {FaultKind::kGetRow, [](int32_t s) {
         int32_t st = 0;
         return dibkit::faults::Hit(FaultKind::kGetRow, &st) && st == s;
       }},
      {FaultKind::kSaveToMemory, [](int32_t s) {
         int32_t st = 0;
         return dibkit::faults::Hit(FaultKind::kSaveToMemory, &st) && st == s;
       }},
  };
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(dibkit::FaultKindName(c.kind));
    for (uint64_t n = 1; n <= 3; ++n) {
      SCOPED_TRACE(n);
      // Counting starts at arming, so calls made by earlier rounds do not matter. The scope ends
      // with each n, which disarms the fault before the next round arms a new one.
      ScopedFault fault(c.kind, n, kStatus);
      // Calls is a running total across rounds, hence the difference taken below.
      uint64_t before = dibkit::ledger::Calls(c.kind);
      // With n = 2, call 1 succeeds, call 2 fails, and calls 3 and 4 succeed again: a fault fires
      // once and does not stick.
      for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(c.call(kStatus), i == n) << "call " << i;
      EXPECT_TRUE(dibkit::faults::Fired());
      // The failing call is counted too, so four calls give 4 whatever n is.
      EXPECT_EQ(dibkit::ledger::Calls(c.kind) - before, 4u);
    }
    // Without a fault armed every call succeeds.
    EXPECT_FALSE(c.call(kStatus));
  }
}

TEST_F(Kernel, MemoryHelpersFollowTheCLibrary) {
  uint8_t a[4] = {1, 2, 3, 4};
  uint8_t b[4] = {};
  V_MemoryCopy(b, a, 4);
  EXPECT_EQ(V_MemoryCompare(a, b, 4), 0);
  // b becomes 9, 9, 3, 4, so it now differs from a in its first two bytes.
  V_MemorySet(b, 9, 2);
  EXPECT_NE(V_MemoryCompare(a, b, 4), 0);
  EXPECT_EQ(b[0], 9);
  // A zero length compares as equal even with null pointers.
  EXPECT_EQ(V_MemoryCompare(nullptr, nullptr, 0), 0);
}


// ---------------------------------------------------------------------------
// Global blocks

TEST_F(Kernel, GlobalBlocksCountLocksAndRelease) {
  void* g = dibkit_GlobalAlloc(16);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(dibkit_GlobalSize(g), 16u);
  EXPECT_EQ(V_ResourceAdd(1, g, __LINE__, kPath), SUCCESS);
  uint8_t* p = static_cast<uint8_t*>(GlobalLock(g));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + 16), Bytes(16, 0));
  // A second lock returns the same address and raises the count, so each lock needs its own
  // unlock.
  EXPECT_EQ(GlobalLock(g), p);
  EXPECT_EQ(dibkit_GlobalLockCount(g), 2);
  EXPECT_EQ(GlobalUnlock(g), 1);  // still locked
  EXPECT_EQ(GlobalUnlock(g), 0);
  EXPECT_EQ(GlobalUnlock(g), 0);  // was not locked
  EXPECT_EQ(V_GlobalFree(g, __LINE__, kPath), SUCCESS);
  void* g2 = dibkit_GlobalAlloc(0);
  ASSERT_NE(g2, nullptr);
  // An empty block can still be locked. This lock is left in place, and the free below must
  // succeed and balance the ledger regardless.
  EXPECT_NE(GlobalLock(g2), nullptr);
  EXPECT_EQ(V_ResourceAdd(3, g2, __LINE__, kPath), SUCCESS);
  EXPECT_EQ(V_OsFreeHandle(g2, __LINE__, kPath), SUCCESS);
  // Checked before the refused handles below, whose recorded errors would unbalance the ledger.
  EXPECT_TRUE(dt::LedgerBalanced());
  // Unknown handles are refused and recorded.
  int local = 0;
  EXPECT_EQ(GlobalLock(&local), nullptr);
  EXPECT_EQ(V_GlobalFree(&local, __LINE__, kPath), FAILURE);
  EXPECT_EQ(V_ResourceAdd(1, &local, __LINE__, kPath), FAILURE);
  EXPECT_EQ(V_GlobalFree(nullptr, __LINE__, kPath), SUCCESS);
  // The three errors come from the lock, the free and the add on an unknown address; freeing null
  // adds none.
  EXPECT_EQ(dibkit::ledger::Snapshot().errors.size(), 3u);
  dibkit::ledger::Reset();
}

// The picture of 7 x 3 RGBA pixels the kernel's PNG cases call "rgba_8".
Bytes SmallRgbaPng() {
  constexpr int32_t kW = 7;
  constexpr int32_t kH = 3;
  Bytes rows(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* px = &rows[(size_t(y) * kW + x) * 4];
      // No channel wraps for these sizes: the extremes are 180 for red, 160 for green, 140 for
      // blue and 135 for alpha.
      px[0] = uint8_t(x * 30);
      px[1] = uint8_t(y * 80);
      px[2] = uint8_t(200 - x * 10);
      px[3] = uint8_t(255 - x * 20);
    }
  }
  Bytes out;
  EXPECT_TRUE(dibkit::EncodePng(rows.data(), kW, kH, PNG_COLOR_TYPE_RGB_ALPHA, 8, nullptr, 0,
                                nullptr, 0, 96, 96, &out, false));
  return out;
}

// ---------------------------------------------------------------------------
// Concurrency: the kernel's tables are shared by calls on many threads.

TEST_F(Kernel, ConcurrentCallsKeepTheLedgerStraight) {
  Bytes png = SmallRgbaPng();
  dt::TempFile t(Bytes(4096, 3));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        void* p = V_LocalAlloc(uint32_t(k + 1), 8, __LINE__, kPath);
        V_HFILE h = Open(t.Path(), 0);
        uint8_t buf[64];
        // Threads report through the atomic counter, and the test thread checks it once after
        // joining. The file has 4096 bytes, so a read of 64 must come back full.
        if (!p || h == V_HFILE_INVALID || V_RedirectedRead(h, buf, 64) != 64) ++failures;
        V_RedirectedClose(h);
        V_LocalFree(p, __LINE__, kPath);
        _BITMAPHANDLE b{};
        // Odd threads ask for 8 bits and even threads for the stream's own depth, so converting
        // and plain loads overlap.
        if (dibkit_LoadFromMemory(png.data(), &b, sizeof(_BITMAPHANDLE), (i % 2) ? 8 : 0, 1, png.size(), nullptr,
                                  nullptr) != SUCCESS)
          ++failures;
        Bmp mask;
        // Must come before b is freed, as the mask is made from b. No region was set on b, and the
        // call is still expected to succeed.
        if (V_CreateMaskFromBitmapRgn(&b, mask.get(), sizeof(_BITMAPHANDLE)) != SUCCESS) ++failures;
        V_FreeBitmap(&b);
        void* g = dibkit_GlobalAlloc(8);
        GlobalLock(g);
        GlobalUnlock(g);
        V_GlobalFree(g, __LINE__, kPath);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}


}  // namespace
