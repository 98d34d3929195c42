// The host kernel on its own: redirected files, tracked memory, the ledger
// and fault plan, bitmaps, palettes, regions, global blocks, the row sink and
// the PNG callbacks. Every case ends with the ledger balanced.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"
#include "dibkit/png.h"

namespace {

using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::Bytes;

// Handed to each tracked allocation call in these cases together with __LINE__. The ledger stores
// the pair with the block, which LedgerNamesLeakedBlocksAndOpenFiles reads back through
// allocations[0].path and the text of Describe.
constexpr const char* kPath = BMP_TRACKED_PATH;

// Every case starts from a reset ledger, so absolute counts such as Opens() == 4 hold whatever ran
// before. The body's File and Bmp locals are already destroyed when TearDown runs, so a handle or
// bitmap still listed there is a real leak. Cases that provoke ledger errors on purpose call Reset
// themselves before they end, because Balanced is false while errors are recorded.
class Kernel : public ::testing::Test {
 protected:
  void SetUp() override { dibkit::ledger::Reset(); }
  void TearDown() override {
    // The fault plan is global state, so it is disarmed even when a case stopped early. Otherwise
    // the next case would meet a failure it did not ask for.
    dibkit::faults::Disarm();
    EXPECT_TRUE(dt::LedgerBalanced());
  }
};

// A host file handle closed on scope exit.
struct File {
  // Left open to the cases: one that closes the handle itself must set this to V_HFILE_INVALID, or
  // the destructor closes it a second time and the ledger records an error.
  V_HFILE h;
  explicit File(V_HFILE v) : h(v) {}
  ~File() { if (h != V_HFILE_INVALID) V_RedirectedClose(h); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// Test paths are UTF-8 while the host call takes UTF-16, so the name is converted here. Flags go
// through unchanged. In the cases below 0 opens for reading, 2 for reading and writing, and 0x102
// also makes a missing file.
V_HFILE Open(const std::string& path, int32_t flags, int32_t mode = 0x100) {
  std::u16string name = dibkit::ToUtf16(path);
  return V_RedirectedOpen(name.c_str(), flags, mode);
}

// Asks the file system by path and not the handle, so it shows only what has been flushed.
// Comparing it with V_RedirectedSeek(h, 0, 2) tells pending bytes from bytes on disk. A path that
// cannot be examined gives -1, which keeps a missing file apart from an empty one (0).
off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A host bitmap record released on scope exit.
struct Bmp {
  // The record starts zeroed, so the destructor hands V_FreeBitmap a record without pixels,
  // palette or region even when V_InitBitmap was not reached or refused its arguments.
  alignas(8) _BITMAPHANDLE b{};
  ~Bmp() { V_FreeBitmap(&b); }
  _BITMAPHANDLE* operator->() { return &b; }
  _BITMAPHANDLE* get() { return &b; }
};

// ---------------------------------------------------------------------------
// Files

TEST_F(Kernel, OpenMapsRuntimeFlagsAndRefusesUnknownBits) {
  // One table drives the open call over a file of three bytes and a path where nothing exists yet.
  // The rows check which flag values are accepted; the lines after the loop check the side
  // effects, that is, the length of the old file, the permissions of the new one and the ledger's
  // count.
  dt::TempFile existing(Bytes{1, 2, 3});
  dt::TempFile fresh;
  struct Case {
    const char* name;
    bool useExisting;
    int32_t flags;
    bool opens;
  };
  // The order matters. create_missing comes last because it makes the file at fresh exist; placed
  // earlier it would let read_missing and read_write_missing succeed. The refused rows each carry
  // a bit or access value that the kernel must reject even though the file is there.
  const Case kCases[] = {
      {"read_existing", true, 0, true},
      {"read_write_existing", true, 2, true},
      {"create_existing", true, 0x102, true},
      {"read_missing", false, 0, false},
      {"read_write_missing", false, 2, false},
      {"truncate_bit", true, 0x200 | 2, false},
      {"binary_bit", true, 0x8000, false},
      {"access_3", true, 3, false},
      {"high_bit", true, int32_t(0x80000000u), false},
      {"create_missing", false, 0x102, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The handle lives for one round only, so each row opens a file that no other handle holds and
    // the ledger balances whether or not the open worked.
    File f(Open(c.useExisting ? existing.Path() : fresh.Path(), c.flags));
    EXPECT_EQ(f.h != V_HFILE_INVALID, c.opens);
  }
  // Opening never truncates, creating gives 0666 less the umask.
  EXPECT_EQ(FileSize(existing.Path()), 3);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the file is expected to have 0666 & ~022 = 0644; the mode argument 0x100 that Open
  // passes does not show in the result.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(fresh.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(V_RedirectedOpen(nullptr, 0, 0), V_HFILE_INVALID);
  // The host refuses a folder even for reading, although the system's own open call would accept
  // one.
  EXPECT_EQ(Open("/tmp", 0), V_HFILE_INVALID);  // a folder
  EXPECT_EQ(dibkit::ledger::Opens(), 4u);       // the successful opens only
}

// Names reach the file system as UTF-8 after a trip through UTF-16. The three characters take 2, 3
// and 4 bytes in UTF-8, and the last one needs a surrogate pair (D83D DE00) in UTF-16, so each
// length of sequence is converted both ways.
TEST_F(Kernel, OpenConvertsUtf16NamesAndRefusesBrokenOnes) {
  dt::TempFile dir;
  std::string name = dir.Path() + "-\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80.bin";  // ü € 😀
  {
    File f(Open(name, 0x102, 0x80));
    ASSERT_NE(f.h, V_HFILE_INVALID);
  }
  // A size of 0, not -1, proves that a file exists under exactly the UTF-8 name that was built
  // above.
  EXPECT_EQ(FileSize(name), 0);
  // This path is not the one dir holds, so the case removes the file itself.
  std::remove(name.c_str());
  // A high surrogate followed by an ordinary letter has no UTF-8 form. The open has to fail even
  // though its flags would create a file, so no file with a replaced character appears. The second
  // name below starts with a low surrogate that has no high one before it.
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(V_RedirectedOpen(unpaired, 0x102, 0x80), V_HFILE_INVALID);
  const char16_t lone[] = {0xDC00, 0};
  EXPECT_EQ(V_RedirectedOpen(lone, 0x102, 0x80), V_HFILE_INVALID);
}

// Follows one handle through 5000 writes of 2 bytes and one of 100000, 110000 bytes in all, and
// then through reads, overwrites and appends. The third argument of the seek is 0 for the start, 1
// for the current position and 2 for the end.
TEST_F(Kernel, BufferedWritesReadBackAfterSeek) {
  dt::TempFile t;
  File f(Open(t.Path(), 0x102, 0x80));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  // Many small writes, as RLE codes are written, then a big one past the buffer.
  Bytes expect;
  for (int i = 0; i < 5000; ++i) {
    // Low and high byte of the counter, so a lost or repeated write shifts the sequence and shows
    // up in the comparison instead of hiding among equal bytes.
    uint8_t b[2] = {uint8_t(i), uint8_t(i >> 8)};
    ASSERT_EQ(V_RedirectedWrite(f.h, b, 2), 2);
    expect.insert(expect.end(), b, b + 2);
  }
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  ASSERT_EQ(V_RedirectedWrite(f.h, big.data(), uint32_t(big.size())), int32_t(big.size()));
  expect.insert(expect.end(), big.begin(), big.end());
  // A move by 0 from the current position reports where the handle stands. It has to include the
  // bytes that are still pending.
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 1), int64_t(expect.size()));
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 0), 0);
  // Ten bytes more than the file holds: the read must stop at the end and return the count it
  // really got.
  Bytes got(expect.size() + 10);
  EXPECT_EQ(V_RedirectedRead(f.h, got.data(), uint32_t(got.size())), int32_t(expect.size()));
  got.resize(expect.size());
  EXPECT_EQ(got, expect);
  // Writing in the middle, then reading on without a seek sees the new bytes.
  EXPECT_EQ(V_RedirectedSeek(f.h, 4, 0), 4);
  ASSERT_EQ(V_RedirectedWrite(f.h, "\xAA\xBB", 2), 2);
  uint8_t next = 0;
  EXPECT_EQ(V_RedirectedRead(f.h, &next, 1), 1);
  // The write covered offsets 4 and 5, so the position is 6 and the next byte is an old one. The
  // expected bytes at 4 and 5 are patched only at the end of the case, before the comparison with
  // the disk.
  EXPECT_EQ(next, expect[6]);
  // Two small writes in a row at the end (the second appends to the
  // first), then a read from where they ended: nothing there.
  ASSERT_EQ(V_RedirectedSeek(f.h, 0, 2), int64_t(expect.size()));
  ASSERT_EQ(V_RedirectedWrite(f.h, "\xCC", 1), 1);
  ASSERT_EQ(V_RedirectedWrite(f.h, "\xDD", 1), 1);
  EXPECT_EQ(V_RedirectedRead(f.h, &next, 1), 0);
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 1), int64_t(expect.size() + 2));
  expect.push_back(0xCC);
  expect.push_back(0xDD);
  EXPECT_EQ(V_RedirectedSeek(f.h, -2, 2), int64_t(expect.size() - 2));
  // A target before the start of the file and an origin other than 0, 1 or 2 are both refused with
  // -1.
  EXPECT_EQ(V_RedirectedSeek(f.h, -1, 0), -1);
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 3), -1);
  EXPECT_EQ(V_RedirectedClose(f.h), 0);
  // Keeps the destructor from closing the handle again, which would count as a ledger error.
  f.h = V_HFILE_INVALID;
  Bytes disk = t.Read();
  expect[4] = 0xAA;
  expect[5] = 0xBB;
  EXPECT_EQ(disk, expect);
}

// A write of no bytes ends the file at the current position and puts pending bytes on disk. Here 3
// bytes at offset 10 move the position to 13, so a file of 50 bytes is cut to 13 while the handle
// is still open.
TEST_F(Kernel, ZeroByteWriteFlushesAndTruncates) {
  dt::TempFile t(Bytes(50, 9));
  File f(Open(t.Path(), 2));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  ASSERT_EQ(V_RedirectedSeek(f.h, 10, 0), 10);
  ASSERT_EQ(V_RedirectedWrite(f.h, "xyz", 3), 3);
  EXPECT_EQ(V_RedirectedWrite(f.h, nullptr, 0), 0);
  EXPECT_EQ(FileSize(t.Path()), 13);  // on disk before the close
  Bytes disk = t.Read();
  EXPECT_EQ(std::string(disk.begin() + 10, disk.end()), "xyz");
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), 13);
}

// Truncation is at the handle's own position, wherever the pending bytes
// lie, and a read window filled before it ends with the file.
TEST_F(Kernel, ZeroByteWriteTruncatesAtThePositionNotThePendingEnd) {
  // The values step by 13, so neighbouring bytes differ and a cut or a read at a wrong offset is
  // noticed.
  Bytes start(3000);
  for (size_t i = 0; i < start.size(); ++i) start[i] = uint8_t(i * 13 + 1);
  dt::TempFile t(start);
  File f(Open(t.Path(), 2));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  uint8_t b[64];
  ASSERT_EQ(V_RedirectedRead(f.h, b, 16), 16);  // fills the read window
  // Ten bytes before the end of a 3000-byte file, so the 16 bytes written next reach 3006. The
  // seek to the end then gives that new size. The two bytes after it are pending at 3006 to 3007
  // when the cut happens at 20, and they must vanish instead of being flushed behind the new end.
  ASSERT_EQ(V_RedirectedSeek(f.h, 2990, 0), 2990);
  ASSERT_EQ(V_RedirectedWrite(f.h, "0123456789ABCDEF", 16), 16);  // pending, past the end
  ASSERT_EQ(V_RedirectedSeek(f.h, 0, 2), 3006);
  ASSERT_EQ(V_RedirectedWrite(f.h, "xy", 2), 2);                   // pending again
  ASSERT_EQ(V_RedirectedSeek(f.h, 20, 0), 20);
  EXPECT_EQ(V_RedirectedWrite(f.h, nullptr, 0), 0);
  EXPECT_EQ(FileSize(t.Path()), 20);
  EXPECT_EQ(t.Read(), Bytes(start.begin(), start.begin() + 20));
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 1), 20);
  // The window filled by the first read held bytes from beyond 20. They no longer belong to the
  // file, so a read at the new end gives nothing.
  EXPECT_EQ(V_RedirectedRead(f.h, b, 4), 0);
  ASSERT_EQ(V_RedirectedSeek(f.h, 8, 0), 8);
  // 64 bytes are asked for at offset 8, but the file ends at 20, so 20 - 8 = 12 come back.
  EXPECT_EQ(V_RedirectedRead(f.h, b, 64), 12);
  EXPECT_EQ(Bytes(b, b + 12), Bytes(start.begin() + 8, start.begin() + 20));
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), 20);
}

// A seek past the end only moves the position; a write there leaves zeros
// in between, which reads see before and after the flush, and the size
// counts the pending bytes.
TEST_F(Kernel, SeekPastTheEndThenWriteLeavesAHole) {
  // Byte value 7 for the old contents keeps them distinct from the zeros of the hole and from the
  // letters written behind it.
  dt::TempFile t(Bytes(100, 7));
  File f(Open(t.Path(), 2));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  EXPECT_EQ(V_RedirectedSeek(f.h, 5000, 0), 5000);
  EXPECT_EQ(V_RedirectedSeek(f.h, 1000, 1), 6000);
  EXPECT_EQ(FileSize(t.Path()), 100);  // nothing happened yet
  ASSERT_EQ(V_RedirectedWrite(f.h, "abc", 3), 3);
  // The seeks went to 5000 and 1000 further, and 3 bytes were written there, so the file is 6003
  // bytes long: 100 sevens, zeros from 100 to 5999, then the letters.
  Bytes expect(6003, 0);
  std::fill(expect.begin(), expect.begin() + 100, uint8_t(7));
  expect[6000] = 'a';
  expect[6001] = 'b';
  expect[6002] = 'c';
  // Read back before any flush, from the middle of the old bytes on.
  ASSERT_EQ(V_RedirectedSeek(f.h, 50, 0), 50);
  Bytes got(8000);
  // From 50 to the end at 6003 are 5953 bytes. This one read crosses old bytes on disk, the hole
  // and the pending bytes.
  ASSERT_EQ(V_RedirectedRead(f.h, got.data(), uint32_t(got.size())), 5953);
  got.resize(5953);
  EXPECT_EQ(got, Bytes(expect.begin() + 50, expect.end()));
  // A seek to the end flushes, which is why the disk can be compared on the next line.
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), 6003);
  EXPECT_EQ(t.Read(), expect);
  // Past the end by a window's worth and more, with a read in the hole
  // while the bytes behind it are still pending.
  ASSERT_EQ(V_RedirectedSeek(f.h, 200000, 0), 200000);
  ASSERT_EQ(V_RedirectedWrite(f.h, "z", 1), 1);
  ASSERT_EQ(V_RedirectedSeek(f.h, 7000, 0), 7000);
  uint8_t hole[16];
  // Filled with a value other than 0, so the zeros expected below must have been delivered by the
  // read and cannot be left over in the buffer.
  memset(hole, 0xEE, sizeof hole);
  ASSERT_EQ(V_RedirectedRead(f.h, hole, 16), 16);
  EXPECT_EQ(Bytes(hole, hole + 16), Bytes(16, 0));
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), 200001);
  EXPECT_EQ(FileSize(t.Path()), 200001);
}

// Every read sees every byte written before it, wherever the bytes are:
// pending in the write window, on disk, in the read window. Each case runs
// its reads and writes (each after a seek from the start) beside a model
// of the file; at the end a seek to the end gives the model's size and the
// disk holds the model's bytes.
struct FileOp {
  // For 't' the file is cut or grown to the offset in at, and n is not used.
  char kind;   // 'r' read, 'w' write (bytes derived from the op's place), 't' 0-byte write
  int64_t at;  // seek from the start to here first
  uint32_t n;
};

// A file's contents as every call should see them.
struct FileModel {
  // The reference that the handle is measured against: one flat array without windows or
  // buffering. Whoever drives it sets pos before each call, as RunFileOps does after every
  // successful seek.
  Bytes bytes;
  int64_t pos = 0;
  void Write(const uint8_t* p, size_t n) {
    // Growing with zeros before the copy models the hole left by a write past the end. With 100
    // bytes and pos 150, a write of 10 gives 160 bytes, of which 100 to 149 are 0.
    if (bytes.size() < size_t(pos) + n) bytes.resize(size_t(pos) + n, 0);
    std::memcpy(bytes.data() + pos, p, n);
    pos += int64_t(n);
  }
  Bytes Read(size_t n) {
    // Both ends are clamped to the size, so a read past the end yields nothing and leaves pos
    // where it was. With 100 bytes, pos 150 and n 10, from and to are both 100 and pos stays 150.
    const size_t from = std::min(bytes.size(), size_t(pos));
    const size_t to = std::min(bytes.size(), from + n);
    pos += int64_t(to - from);
    return Bytes(bytes.begin() + from, bytes.begin() + to);
  }
};

// Runs `ops` on `h` and `model` alike; false (with a failure added) at the
// first call that differs.
bool RunFileOps(V_HFILE h, FileModel* model, const std::vector<FileOp>& ops) {
  for (size_t i = 0; i < ops.size(); ++i) {
    const FileOp& op = ops[i];
    SCOPED_TRACE(testing::Message() << "op " << i << " '" << op.kind << "' at " << op.at << " n " << op.n);
    if (V_RedirectedSeek(h, op.at, 0) != op.at) {
      ADD_FAILURE() << "seek";
      return false;
    }
    model->pos = op.at;
    if (op.kind == 'w') {
      Bytes data(op.n);
      // The data depend on the offset and on the operation's index. Two writes at the same place
      // by operations 0 and 1 differ by 7 in every byte, so a read that returns the older contents
      // is caught.
      for (uint32_t k = 0; k < op.n; ++k) data[k] = uint8_t((op.at + k) * 31 + i * 7 + 3);
      if (V_RedirectedWrite(h, data.data(), op.n) != int32_t(op.n)) {
        ADD_FAILURE() << "write";
        return false;
      }
      model->Write(data.data(), data.size());
    } else if (op.kind == 't') {
      if (V_RedirectedWrite(h, nullptr, 0) != 0) {
        ADD_FAILURE() << "truncation";
        return false;
      }
      // resize covers both directions: a cut below the size drops the tail, and one beyond it adds
      // zeros up to the offset.
      model->bytes.resize(size_t(op.at), 0);
    } else {
      Bytes got(op.n);
      const int32_t r = V_RedirectedRead(h, got.data(), op.n);
      const Bytes expect = model->Read(op.n);
      // The sign is tested first because a failed read gives -1, and the range built from it would
      // end before it begins.
      if (r < 0 || Bytes(got.begin(), got.begin() + r) != expect) {
        ADD_FAILURE() << "read gave " << r << " bytes, expected " << expect.size()
                      << (r == int32_t(expect.size()) ? " (contents differ)" : "");
        return false;
      }
    }
    // Checked after every operation, so a wrong position is reported at the call that caused it.
    // After a truncation it must still be the offset sought to; after a short read it must have
    // moved only by the bytes delivered.
    if (V_RedirectedSeek(h, 0, 1) != model->pos) {
      ADD_FAILURE() << "position";
      return false;
    }
  }
  return true;
}

// Multiplying by 7 steps through all 256 values, and i >> 8 shifts each block of 256 by one, so
// the contents repeat only after 65536 bytes. A displacement by 16 bytes changes every value by
// 112 or 113, and one by 1024 bytes by 4, so misplaced chunks do not pass for right ones.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + (i >> 8) + seed);
  return b;
}

// Fixed sequences, each aimed at one way a read can overlap the pending bytes or the bytes read
// ahead. The file starts with 100000 bytes, which is why offsets such as 99990 lie just before its
// end.
TEST_F(Kernel, ReadsSeeEveryEarlierWrite) {
  struct Case {
    const char* name;
    std::vector<FileOp> ops;
  };
  // In the truncation row, for example, the file is cut to 200 bytes, so the read at 150 gives 50.
  // The write at 250 then leaves zeros at 200 to 249 and makes the size 260, so the next read at
  // 150 gives 110. In the downward row 58976 is 60000 - 1024 and 58000 + 976 is 58976, so each
  // write ends exactly where the last one began.
  const Case kCases[] = {
      {"inside the pending run", {{'w', 1000, 500}, {'r', 1100, 100}}},
      {"across the pending run's start", {{'w', 1000, 500}, {'r', 900, 300}}},
      {"across the pending run's end", {{'w', 1000, 500}, {'r', 1400, 300}}},
      {"around the pending run", {{'w', 1000, 500}, {'r', 900, 800}}},
      {"large read across the pending run", {{'w', 3000, 10}, {'r', 0, 40000}}},
      {"read window, then a write inside it", {{'r', 1000, 16}, {'w', 1010, 100}, {'r', 1000, 200}}},
      {"read window, then a write across its start",
       {{'r', 5000, 16}, {'w', 4990, 30}, {'r', 4980, 60}}},
      {"read window, then a write across its end",
       {{'r', 90000, 16}, {'w', 99990, 20}, {'r', 99980, 40}}},
      {"downward read window, then a write in it",
       {{'r', 50000, 16}, {'r', 49000, 16}, {'w', 48990, 1200}, {'r', 48000, 3000}}},
      {"read window, then a large write over it",
       {{'r', 2000, 16}, {'w', 0, 70000}, {'r', 1990, 40}, {'r', 69990, 20}}},
      {"pending run past the disk's end", {{'w', 99990, 100}, {'r', 99950, 200}}},
      {"pending run grown downward past its window's start",
       {{'w', 60000, 1024}, {'w', 58976, 1024}, {'r', 58900, 2300}, {'w', 58000, 976},
        {'r', 57990, 3100}}},
      {"pending run rewritten in its middle",
       {{'w', 7000, 4000}, {'w', 8000, 100}, {'r', 6990, 4020}}},
      {"write between the pending run and the read window",
       {{'r', 30000, 16}, {'w', 20000, 100}, {'w', 29990, 20}, {'r', 19990, 10040}}},
      {"truncation inside the read window and the pending run",
       {{'r', 100, 16}, {'w', 100, 300}, {'t', 200, 0}, {'r', 150, 1000}, {'w', 250, 10},
        {'r', 150, 200}, {'r', 0, 1000}}},
      {"small writes running into the read window",
       {{'r', 1000, 16}, {'w', 990, 4}, {'w', 994, 4}, {'w', 998, 4}, {'w', 1002, 4},
        {'r', 1000, 20}, {'r', 980, 40}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FileModel model;
    model.bytes = Pattern(100000, 1);
    dt::TempFile t(model.bytes);
    File f(Open(t.Path(), 2));
    ASSERT_NE(f.h, V_HFILE_INVALID);
    // A failure has already been added, so only this case is given up and the remaining ones still
    // run.
    if (!RunFileOps(f.h, &model, c.ops)) continue;
    // Besides giving the size, the seek to the end flushes. Without it the disk read on the next
    // line could miss bytes that are still pending.
    EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), int64_t(model.bytes.size()));
    EXPECT_TRUE(t.Read() == model.bytes) << "the disk differs";
  }
}

// Random reads, writes and truncations of every size, near one another and
// far apart, against the model: what the cases above do not think of.
TEST_F(Kernel, RandomReadsAndWritesMatchAModelFile) {
  // Fixed seeds, so a failing sequence comes again on the next run with the same standard library.
  // The seed in the trace and the operation index from RunFileOps together name the failing call.
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) {
      return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    FileModel model;
    model.bytes = Pattern(150000, uint8_t(seed));
    dt::TempFile t(model.bytes);
    File f(Open(t.Path(), 2));
    ASSERT_NE(f.h, V_HFILE_INVALID);
    // End of the previous operation. Most offsets are picked around it, so operations overlap or
    // touch far more often than independent offsets would.
    int64_t last = 0;
    std::vector<FileOp> ops;
    for (int i = 0; i < 3000; ++i) {
      const uint32_t roll = pick(0, 99);
      // Rolls 0 to 47 write, 48 to 96 read and 97 to 99 truncate, so cuts are rare enough for the
      // file to keep some length between them.
      const char kind = roll < 48 ? 'w' : roll < 97 ? 'r' : 't';
      uint32_t n = 0;
      if (kind != 't') {
        // Three in ten operations take 1 to 8 bytes, five take up to 2048, one takes 2049 to 40000
        // and one 60000 to 70000. The mix reaches both calls that fit a window and calls that are
        // larger than one.
        const uint32_t size = pick(0, 9);
        n = size < 3 ? pick(1, 8) : size < 8 ? pick(1, 2048) : size < 9 ? pick(2049, 40000)
                                                                          : pick(60000, 70000);
      }
      // The whole list is built before any operation runs, so this is the starting size of 150000
      // in every round. Offsets near the end therefore mean the original end, wherever earlier
      // cuts and writes have moved the real one.
      const int64_t size = int64_t(model.bytes.size());
      const uint32_t where = pick(0, 9);
      int64_t at = where < 6 ? last + int64_t(pick(0, 4000)) - 2000  // near the last call
                   : where < 8 ? size - int64_t(pick(0, 3000))       // near the end
                               : int64_t(pick(0, uint32_t(size) + 100000));
      // An offset near the previous call can come out up to 2000 below 0, and a seek to a negative
      // offset is refused.
      at = std::max<int64_t>(0, at);
      last = at + n;
      ops.push_back({kind, at, n});
    }
    if (!RunFileOps(f.h, &model, ops)) continue;
    EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), int64_t(model.bytes.size()));
    EXPECT_TRUE(t.Read() == model.bytes) << "the disk differs";
  }
}

// Moves the bytes from `from` to the end of the file (`end` bytes) to start
// at `to`, as the icon editor does: 1024 bytes at a time with a seek before
// every read and every write, front to back toward the start (page
// deletion, then the file is ended behind the last byte) and back to front
// toward the end (insertion, after growing the file by the gap).
void MoveByKibibytes(V_HFILE h, int64_t from, int64_t to, int64_t end) {
  uint8_t chunk[1024];
  // The direction follows from the overlap. Toward the start, each write lands on bytes that have
  // already been read, so going front to back loses nothing.
  if (to < from) {
    for (int64_t s = from, d = to;;) {
      ASSERT_EQ(V_RedirectedSeek(h, s, 0), s);
      const int32_t n = V_RedirectedRead(h, chunk, sizeof chunk);
      // Every read but the last must give a full kibibyte. When the length is an exact multiple of
      // 1024 the last read gives 0, and the loop ends on that.
      ASSERT_EQ(n, int32_t(std::min<int64_t>(1024, end - s)));
      ASSERT_EQ(V_RedirectedSeek(h, d, 0), d);
      ASSERT_EQ(V_RedirectedWrite(h, chunk, uint32_t(n)), n);
      s += n;
      d += n;
      if (n != 1024) break;
    }
    // The position is just behind the last byte written, end - (from - to), so this call cuts off
    // the bytes left over from the old tail.
    ASSERT_EQ(V_RedirectedWrite(h, nullptr, 0), 0);
    return;
  }
  ASSERT_EQ(V_RedirectedSeek(h, end, 0), end);
  // The file is first made longer by the distance of the move. The zeros are placeholders that the
  // loop below overwrites.
  const Bytes gap(size_t(to - from), 0);
  ASSERT_EQ(V_RedirectedWrite(h, gap.data(), uint32_t(gap.size())), int32_t(gap.size()));
  // e and ne are the ends of the part still to be moved, in the source and in the target. Going
  // back to front keeps a write from covering bytes not yet read: with from 6, to 22 and end
  // 300333, the first chunk is read at 299309 and written at 299325. The last chunk may be shorter
  // and starts exactly at from.
  for (int64_t e = end, ne = end + (to - from); e > from;) {
    const uint32_t n = uint32_t(std::min<int64_t>(1024, e - from));
    e -= n;
    ne -= n;
    ASSERT_EQ(V_RedirectedSeek(h, e, 0), e);
    ASSERT_EQ(V_RedirectedRead(h, chunk, n), int32_t(n));
    ASSERT_EQ(V_RedirectedSeek(h, ne, 0), ne);
    ASSERT_EQ(V_RedirectedWrite(h, chunk, n), int32_t(n));
  }
}

// What MoveByKibibytes makes of `start`.
Bytes Moved(const Bytes& start, int64_t from, int64_t to) {
  Bytes expect = start;
  if (to < from) {
    expect.erase(expect.begin() + to, expect.begin() + from);
  } else {
    // The target starts at to, so the bytes between from and to keep their old values and appear a
    // second time behind the gap. Inserting a copy of them at from describes the same file.
    expect.insert(expect.begin() + from, start.begin() + from, start.begin() + to);
  }
  return expect;
}

// The icon editor's moves either way, then the offsets of the entries, 16
// bytes read and written back each. Checked before the flush through the
// handle and after it on disk.
TEST_F(Kernel, MovesOfAKibibyteEitherWayKeepEveryByte) {
  // The odd 333 bytes keep the moved length from being a multiple of 1024, so both directions also
  // have a short chunk to handle.
  const Bytes start = Pattern(300000 + 333, 5);
  for (const bool toStart : {true, false}) {
    SCOPED_TRACE(toStart ? "toward the start" : "toward the end");
    dt::TempFile t(start);
    File f(Open(t.Path(), 2));
    ASSERT_NE(f.h, V_HFILE_INVALID);
    // The distance is 16 bytes, the size of one entry in the loop below: moving from 22 to 6
    // removes one entry's room, and moving from 6 to 22 makes room for one.
    const int64_t from = toStart ? 22 : 6;
    const int64_t to = toStart ? 6 : 22;
    const int64_t end = V_RedirectedSeek(f.h, 0, 2);
    ASSERT_EQ(end, int64_t(start.size()));
    MoveByKibibytes(f.h, from, to, end);
    // An assertion that failed inside MoveByKibibytes ended only that function, so the case has to
    // be stopped here.
    if (HasFatalFailure()) return;
    Bytes expect = Moved(start, from, to);
    // The offsets: add 1 to the first byte of each of 200 16-byte entries.
    for (int64_t at = 6; at < 6 + 200 * 16; at += 16) {
      uint8_t entry[16];
      ASSERT_EQ(V_RedirectedSeek(f.h, at, 0), at);
      ASSERT_EQ(V_RedirectedRead(f.h, entry, 16), 16);
      // Both counters are single bytes and wrap from 255 to 0 alike, so no carry has to be
      // considered.
      ++entry[0];
      ++expect[size_t(at)];
      ASSERT_EQ(V_RedirectedSeek(f.h, at, 0), at);
      ASSERT_EQ(V_RedirectedWrite(f.h, entry, 16), 16);
    }
    // Five bytes of surplus show that the handle reports the true end and not the length it had
    // before the move.
    Bytes got(expect.size() + 5);
    ASSERT_EQ(V_RedirectedSeek(f.h, 0, 0), 0);
    ASSERT_EQ(V_RedirectedRead(f.h, got.data(), uint32_t(got.size())), int32_t(expect.size()));
    got.resize(expect.size());
    EXPECT_TRUE(got == expect) << "read back through the handle";
    EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), int64_t(expect.size()));
    EXPECT_TRUE(t.Read() == expect) << "on disk";
  }
}

// Two handles on one file: a handle's read window does not hide what the
// other flushed since.
TEST_F(Kernel, AHandleSeesWhatAnotherFlushed) {
  // The reader takes its window before the writer changes the file. The writer then changes bytes
  // inside that window and adds some behind it, each followed by a flush, and the reader must see
  // both.
  dt::TempFile t(Pattern(5000, 9));
  File reader(Open(t.Path(), 0));
  File writer(Open(t.Path(), 2));
  ASSERT_NE(reader.h, V_HFILE_INVALID);
  ASSERT_NE(writer.h, V_HFILE_INVALID);
  uint8_t b[8];
  ASSERT_EQ(V_RedirectedRead(reader.h, b, 8), 8);  // the reader's window holds the file
  ASSERT_EQ(V_RedirectedSeek(writer.h, 100, 0), 100);
  ASSERT_EQ(V_RedirectedWrite(writer.h, "NEWBYTES", 8), 8);
  // The seek to the end flushes the 8 bytes at offset 100. The write of no bytes two calls later
  // flushes TAIL and, standing at the end, cuts nothing.
  ASSERT_EQ(V_RedirectedSeek(writer.h, 0, 2), 5000);
  ASSERT_EQ(V_RedirectedWrite(writer.h, "TAIL", 4), 4);
  ASSERT_EQ(V_RedirectedWrite(writer.h, nullptr, 0), 0);
  ASSERT_EQ(V_RedirectedSeek(reader.h, 100, 0), 100);
  ASSERT_EQ(V_RedirectedRead(reader.h, b, 8), 8);
  EXPECT_EQ(std::string(b, b + 8), "NEWBYTES");
  ASSERT_EQ(V_RedirectedSeek(reader.h, 4998, 0), 4998);
  // The file has grown to 5004 bytes, so from 4998 there are 6: two old ones and the four of TAIL.
  EXPECT_EQ(V_RedirectedRead(reader.h, b, 8), 6);
  EXPECT_EQ(std::string(b + 2, b + 6), "TAIL");
  EXPECT_EQ(V_RedirectedSeek(reader.h, 0, 2), 5004);
}

TEST_F(Kernel, FailedFlushFailsTheCallThatCausedIt) {
  // On Linux a write to /dev/full fails as if the disk were full, which is a real failed flush
  // without the fault plan. Systems without it skip the whole case, including the part with the
  // read-only handle.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  File full(Open("/dev/full", 2));
  ASSERT_NE(full.h, V_HFILE_INVALID);
  ASSERT_EQ(V_RedirectedWrite(full.h, "abcd", 4), 4);  // buffered
  // The first write succeeded only because its bytes were buffered. The loss shows here, at the
  // first call that must reach the device, and the handle still takes writes afterwards.
  EXPECT_EQ(V_RedirectedWrite(full.h, nullptr, 0), -1);
  ASSERT_EQ(V_RedirectedWrite(full.h, "abcd", 4), 4);
  // A seek from the start or the current position only moves the position
  // (pending bytes keep their offset, nothing needs flushing); a seek to the
  // end flushes, and is how a writer learns of the loss.
  EXPECT_EQ(V_RedirectedSeek(full.h, 0, 0), 0);
  EXPECT_EQ(V_RedirectedSeek(full.h, 2, 1), 2);
  EXPECT_EQ(V_RedirectedSeek(full.h, 0, 2), -1);
  // A read that needs the pending bytes flushes them first.
  ASSERT_EQ(V_RedirectedSeek(full.h, 0, 0), 0);
  ASSERT_EQ(V_RedirectedWrite(full.h, "abcd", 4), 4);
  ASSERT_EQ(V_RedirectedSeek(full.h, 0, 0), 0);
  uint8_t b[4];
  EXPECT_EQ(V_RedirectedRead(full.h, b, 4), -1);
  // A write that needs room in the buffer reports the failed flush too.
  Bytes chunk(40000, 1);
  ASSERT_EQ(V_RedirectedWrite(full.h, chunk.data(), uint32_t(chunk.size())), 40000);
  // The first 40000 bytes were accepted into the buffer and the second do not fit beside them. The
  // check asks only that the call does not claim full success, without fixing the value it
  // returns.
  EXPECT_NE(V_RedirectedWrite(full.h, chunk.data(), uint32_t(chunk.size())), 40000);

  // Writing through a read-only handle fails at the first checked flush.
  dt::TempFile t(Bytes(4, 0));
  // Missing write access is found at the flush and not at the write: the handle was opened for
  // reading, yet the small write below is accepted.
  File ro(Open(t.Path(), 0));
  ASSERT_EQ(V_RedirectedWrite(ro.h, "zz", 2), 2);
  EXPECT_EQ(V_RedirectedWrite(ro.h, nullptr, 0), -1);
  // Lost bytes are lost to reads as well, the read window's copy too.
  ASSERT_EQ(V_RedirectedSeek(ro.h, 0, 0), 0);
  ASSERT_EQ(V_RedirectedRead(ro.h, b, 4), 4);
  ASSERT_EQ(V_RedirectedSeek(ro.h, 1, 0), 1);
  ASSERT_EQ(V_RedirectedWrite(ro.h, "zz", 2), 2);
  EXPECT_EQ(V_RedirectedSeek(ro.h, 0, 2), -1);
  ASSERT_EQ(V_RedirectedSeek(ro.h, 0, 0), 0);
  // The failed flush dropped the pending zz, so the read must give the four zeros from the disk. A
  // read window that kept the lost bytes would show them at offsets 1 and 2.
  EXPECT_EQ(V_RedirectedRead(ro.h, b, 4), 4);
  EXPECT_EQ(Bytes(b, b + 4), Bytes(4, 0));
  EXPECT_EQ(t.Read(), Bytes(4, 0));
}

TEST_F(Kernel, UnknownHandlesFailAndAreRecorded) {
  uint8_t b[4];
  EXPECT_EQ(V_RedirectedRead(12345678, b, 4), -1);
  EXPECT_EQ(V_RedirectedWrite(12345678, b, 4), -1);
  EXPECT_EQ(V_RedirectedSeek(12345678, 0, 0), -1);
  EXPECT_EQ(V_RedirectedClose(12345678), -1);
  dt::TempFile t(Bytes{1});
  // A plain handle and not a File, because the case closes it twice by hand.
  V_HFILE h = Open(t.Path(), 0);
  EXPECT_EQ(V_RedirectedClose(h), 0);
  EXPECT_EQ(V_RedirectedClose(h), -1);  // closed twice
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  // Four calls on the invented handle and the second close of the real one. The case then resets
  // the ledger, or TearDown would report these intended errors.
  EXPECT_EQ(s.errors.size(), 5u);
  EXPECT_FALSE(s.Balanced());
  dibkit::ledger::Reset();
}

// ---------------------------------------------------------------------------
// Memory and the ledger

TEST_F(Kernel, LocalAllocZeroesRefusesOverflowAndGivesUniqueEmptyBlocks) {
  // Both products exceed 32 bits: 0x10000 * 0x10000 would wrap to 0 and 0xFFFFFFFF * 2 to
  // 0xFFFFFFFE. The call must give null, since a wrapped product would yield a block smaller than
  // the caller counts on.
  EXPECT_EQ(V_LocalAlloc(0x10000, 0x10000, __LINE__, kPath), nullptr);
  EXPECT_EQ(V_LocalAlloc(0xFFFFFFFF, 2, __LINE__, kPath), nullptr);
  void* a = V_LocalAlloc(0, 16, __LINE__, kPath);
  void* b = V_LocalAlloc(16, 0, __LINE__, kPath);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Blocks of no bytes are still blocks of their own, so code that tells objects apart by address
  // keeps working, and each has to be freed like any other.
  EXPECT_NE(a, b);
  uint8_t* c = static_cast<uint8_t*>(V_LocalAlloc(100, 3, __LINE__, kPath));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Bytes(c, c + 300), Bytes(300, 0));
  // 100 * 3; the two empty blocks add nothing to the total, although they are listed until they
  // are freed.
  EXPECT_EQ(dibkit::ledger::Snapshot().bytesAllocated, 300u);
  V_LocalFree(a, __LINE__, kPath);
  V_LocalFree(b, __LINE__, kPath);
  V_LocalFree(c, __LINE__, kPath);
  // Freeing null does nothing and records no error. If it did, the ledger check in TearDown would
  // fail.
  V_LocalFree(nullptr, __LINE__, kPath);
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  EXPECT_EQ(s.bytesAllocated, 0u);
  // The peak keeps the highest total since the last reset, so it stays at 300 after everything has
  // been freed.
  EXPECT_EQ(s.peakBytes, 300u);
}

TEST_F(Kernel, FreeOfUnknownPointerIsRecordedNotFatal) {
  int local = 0;
  // The address of a local variable stands for a pointer the ledger does not know. The call has to
  // leave that memory alone and note the caller's line, 77, which is looked for in the
  // description.
  V_LocalFree(&local, 77, kPath);
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.Describe().find(":77"), std::string::npos);
  EXPECT_FALSE(s.Balanced());
  dibkit::ledger::Reset();
}

TEST_F(Kernel, LedgerNamesLeakedBlocksAndOpenFiles) {
  dt::TempFile t(Bytes{1, 2});
  // An invented line number, so finding 4242 in the record proves that the caller's argument was
  // stored. 4 * 8 gives the 32 bytes expected in the text.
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
  // The check that TearDown uses must itself fail while a block and a file are held. Without this,
  // the balance check at the end of every case could pass for the wrong reason.
  EXPECT_FALSE(dt::LedgerBalanced());
  EXPECT_EQ(dibkit::ledger::Opens(), 1u);
  V_RedirectedClose(h);
  V_LocalFree(p, __LINE__, kPath);
  EXPECT_EQ(dibkit::ledger::Closes(), 1u);
  // Bitmap storage and global blocks count as held, too.
  Bmp bmp;
  ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), 2, 2, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(bmp.get(), 1), SUCCESS);
  // Exactly one entry, for the pixel memory. The record itself is a local variable and is not
  // listed.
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

// Pairs a kind with a call that reaches it exactly once per run. The test relies on that when it
// counts the calls per kind.
struct FaultCase {
  FaultKind kind;
  FaultCall call;
};

TEST_F(Kernel, EveryFaultKindFiresAtTheNthCall) {
  // Everything the calls share is made before any fault is armed, so its own opens, allocations
  // and writes cannot use up the count.
  dt::TempFile t(Bytes(64, 5));
  File f(Open(t.Path(), 2));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  Bmp bmp;
  ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), 8, 2, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(bmp.get(), 1), SUCCESS);
  std::vector<uint8_t> png;
  uint8_t px[4] = {1, 2, 3, 4};
  ASSERT_TRUE(dibkit::EncodePngRgba(px, 1, 1, &png));
  // A status that the calls return only when the plan supplies it. Kinds that report a status must
  // hand back exactly this value; the others fail in their own way, with a null pointer, an
  // invalid handle, a short count or -1.
  const int32_t kStatus = -4321;

  const FaultCase kCases[] = {
      {FaultKind::kAlloc, [](int32_t) {
         void* p = V_LocalAlloc(1, 8, __LINE__, kPath);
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
         // Back to the start, so that a read without a fault has 4 bytes to deliver. The seek
         // belongs to another kind and does not advance the count for reads.
         V_RedirectedSeek(f.h, 0, 0);
         // A read that is made to fail looks like the end of the file (0), not like the -1 of a
         // bad handle.
         return V_RedirectedRead(f.h, b, 4) == 0;
       }},
      {FaultKind::kWrite, [&](int32_t) { return V_RedirectedWrite(f.h, "ab", 2) != 2; }},
      {FaultKind::kSeek, [&](int32_t) { return V_RedirectedSeek(f.h, 3, 0) == -1; }},
      {FaultKind::kGlobalLock, [](int32_t) {
         void* g = dibkit_GlobalAlloc(4);
         void* p = GlobalLock(g);
         if (p) GlobalUnlock(g);
         // The block is freed even when the lock was refused, since the fault hits only the lock
         // and the block still exists.
         V_GlobalFree(g, __LINE__, kPath);
         return p == nullptr;
       }},
      {FaultKind::kInitBitmap, [](int32_t s) {
         Bmp b;
         return V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 4, 4, 8) == s;
       }},
      {FaultKind::kAllocateBitmap, [](int32_t s) {
         Bmp b;
         EXPECT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 4, 4, 8), SUCCESS);
         int32_t st = V_AllocateBitmap(b.get(), 1);
         if (st == s) {
           // A failed allocation must leave no pixel pointer behind, so that a caller who ignores
           // the status does not write through one.
           EXPECT_EQ(+b->pPixels, nullptr);
         }
         return st == s;
       }},
      {FaultKind::kAccessBitmap, [&](int32_t s) {
         int32_t st = V_IntAccessBitmap(bmp.get(), 0);
         // Released only after a successful access, so the nesting count stays level on both
         // roads.
         if (st == SUCCESS) V_IntReleaseBitmap(bmp.get(), 1, SUCCESS);
         return st == s;
       }},
      {FaultKind::kReleaseBitmap, [&](int32_t s) {
         // ERR_READ is handed in so that the two results differ: without a fault the release
         // returns what it was given, and with one the plan's status replaces it.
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
         // Asking the plan directly takes the place of a real callback. Hit gives true on the
         // planned call and writes the status, and both are checked.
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
    // For each n the call runs four times and only the n-th may fail. The calls after it must
    // succeed again, so a plan fires once and is not a lasting state.
    for (uint64_t n = 1; n <= 3; ++n) {
      SCOPED_TRACE(n);
      ScopedFault fault(c.kind, n, kStatus);
      uint64_t before = dibkit::ledger::Calls(c.kind);
      for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(c.call(kStatus), i == n) << "call " << i;
      EXPECT_TRUE(dibkit::faults::Fired());
      // The failed call is counted like the others, so the ledger gives the number of attempts,
      // not of successes.
      EXPECT_EQ(dibkit::ledger::Calls(c.kind) - before, 4u);
    }
    // Without a fault armed every call succeeds.
    EXPECT_FALSE(c.call(kStatus));
  }
}

// ---------------------------------------------------------------------------
// Bitmaps

TEST_F(Kernel, InitBitmapSetsUpGeometryAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    int32_t w, h, bpp;
    int32_t status;
    int32_t stride;
  };
  // A row takes its bits rounded up to 32, so 33 pixels at 1 bit give 8 bytes and 5 pixels at 24
  // bits give 16. 0x1FFFFFFF pixels at 32 bits give 0x7FFFFFFC, the last stride that an int32_t
  // holds. The 8-bit case of 0x40000000 by 0x100000 has a valid stride but needs 2^50 bytes in
  // all.
  const Case kCases[] = {
      {"1bpp_3", 3, 2, 1, SUCCESS, 4},
      {"1bpp_33", 33, 1, 1, SUCCESS, 8},
      {"4bpp_9", 9, 1, 4, SUCCESS, 8},
      {"8bpp_5", 5, 3, 8, SUCCESS, 8},
      {"16bpp_3", 3, 1, 16, SUCCESS, 8},
      {"24bpp_5", 5, 1, 24, SUCCESS, 16},
      {"32bpp_3", 3, 1, 32, SUCCESS, 12},
      {"width_0", 0, 5, 8, SUCCESS, 0},
      {"height_0", 7, 0, 24, SUCCESS, 24},
      {"negative_width", -1, 1, 8, ERR_FORMAT, 0},
      {"negative_height", 1, -1, 8, ERR_FORMAT, 0},
      {"height_int_min", 1, INT32_MIN, 8, ERR_FORMAT, 0},
      {"stride_past_int32", 0x7FFFFFFF, 1, 32, ERR_FORMAT, 0},
      {"stride_just_fits", 0x1FFFFFFF, 0, 32, SUCCESS, 0x7FFFFFFC},
      {"size_past_address_space", 0x40000000, 0x100000, 8, ERR_FORMAT, 0},
      {"depth_3", 4, 4, 3, ERR_BPP, 0},
      {"depth_0", 4, 4, 0, ERR_BPP, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    _BITMAPHANDLE* b = static_cast<_BITMAPHANDLE*>(V_LocalAlloc(1, sizeof(_BITMAPHANDLE), __LINE__, kPath));
    ASSERT_NE(b, nullptr);
    // The record is filled with garbage first, so the fields checked below must have been written
    // by V_InitBitmap. The garbage also looks like a set Allocated flag and a pixel pointer, which
    // the call must not take for memory to release.
    std::memset(b, 0xCD, sizeof *b);
    int32_t st = V_InitBitmap(b, sizeof(_BITMAPHANDLE), c.w, c.h, c.bpp);
    EXPECT_STATUS(st, c.status);
    if (st == SUCCESS) {
      EXPECT_EQ(b->uStructSize, sizeof(_BITMAPHANDLE));
      EXPECT_EQ(b->Width, c.w);
      EXPECT_EQ(b->Height, c.h);
      EXPECT_EQ(b->BitsPerPixel, c.bpp);
      EXPECT_EQ(b->BytesPerLine, c.stride);
      EXPECT_EQ(b->ViewPerspective, VIEW_BOTTOM_UP);
      EXPECT_EQ(b->Order, c.bpp > 8 ? ORDER_BGR : ORDER_RGB);
      EXPECT_EQ(+b->Palette, nullptr);
      EXPECT_EQ(+b->pPixels, nullptr);
      EXPECT_EQ(+b->pRegion, nullptr);
      EXPECT_EQ(b->Flags.Allocated, 0u);
      EXPECT_EQ(b->ColorsUsed, 0);
    }
    // Nothing was allocated: the record can go without V_FreeBitmap.
    V_LocalFree(b, __LINE__, kPath);
    EXPECT_TRUE(dt::LedgerBalanced());
  }
  Bmp b;
  // The structure size is part of the contract: a size that does not match the record is refused,
  // as is a null record.
  EXPECT_STATUS(V_InitBitmap(b.get(), 100, 1, 1, 8), ERR_FORMAT);
  EXPECT_STATUS(V_InitBitmap(nullptr, sizeof(_BITMAPHANDLE), 1, 1, 8), ERR_FORMAT);
}

TEST_F(Kernel, AllocateGivesZeroedPixelsAndRowsStayInside) {
  Bmp b;
  ASSERT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 5, 3, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(b.get(), 1), SUCCESS);
  EXPECT_EQ(b->Flags.Allocated, 1u);
  ASSERT_NE(+b->pPixels, nullptr);
  // 5 pixels of 8 bits are rounded up to a stride of 8, and 3 rows make 24 bytes.
  EXPECT_EQ(+b->uPixelBytes, 24u);
  EXPECT_EQ(Bytes(b->pPixels, b->pPixels + 24), Bytes(24, 0));

  const uint8_t row[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // More bytes than a row: only the row's 8 are taken.
  EXPECT_EQ(V_PutBitmapRow(b.get(), row, 1, 12), SUCCESS);
  // A shorter row replaces only its own 3 bytes. The rest of the row keeps what it had, here
  // zeros.
  EXPECT_EQ(V_PutBitmapRow(b.get(), row, 2, 3), SUCCESS);
  Bytes expect(24, 0);
  std::memcpy(&expect[8], row, 8);
  std::memcpy(&expect[16], row, 3);
  EXPECT_EQ(Bytes(b->pPixels, b->pPixels + 24), expect);
  uint8_t out[12];
  // The four bytes behind the row must still be 0xEE after the copy, which shows that reading is
  // limited to the stride just as writing is.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(V_GetBitmapRow(b.get(), out, 1, 12), SUCCESS);
  EXPECT_EQ(Bytes(out, out + 12), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE}));
  // One row before the first, one behind the last, and both extremes of the type, so an offset
  // calculated before the check would overflow or leave the memory.
  for (int32_t r : {-1, 3, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(r);
    EXPECT_STATUS(V_PutBitmapRow(b.get(), row, r, 8), ERR_FORMAT);
    EXPECT_STATUS(V_GetBitmapRow(b.get(), out, r, 8), ERR_FORMAT);
  }
  EXPECT_EQ(Bytes(b->pPixels, b->pPixels + 24), expect);
  EXPECT_STATUS(V_GetBitmapRow(b.get(), nullptr, 0, 8), ERR_FORMAT);

  // Access nests; a release hands back the status it was given.
  EXPECT_EQ(V_IntAccessBitmap(b.get(), 0), SUCCESS);
  EXPECT_EQ(V_IntAccessBitmap(b.get(), 0), SUCCESS);
  EXPECT_EQ(b->nAccessCount, 2);
  EXPECT_STATUS(V_IntReleaseBitmap(b.get(), 1, ERR_READ), ERR_READ);
  EXPECT_EQ(V_IntReleaseBitmap(b.get(), 1, SUCCESS), SUCCESS);
  EXPECT_EQ(b->nAccessCount, 0);
  // A release without a matching access still passes the given status through, here the negative
  // -1000.
  EXPECT_EQ(V_IntReleaseBitmap(b.get(), 1, -1000), -1000);

  V_FreeBitmap(b.get());
  EXPECT_EQ(b->Flags.Allocated, 0u);
  EXPECT_EQ(+b->pPixels, nullptr);
  V_FreeBitmap(b.get());  // twice is harmless
  EXPECT_STATUS(V_GetBitmapRow(b.get(), out, 0, 8), ERR_FORMAT);
  EXPECT_TRUE(dt::LedgerBalanced());
}

TEST_F(Kernel, EmptyAndLargeBitmaps) {
  // An empty bitmap still counts as allocated, with no pixel bytes behind it. Code that asks
  // whether a bitmap is ready must therefore look at the flag and not at the size.
  for (auto [w, h] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{0, 0}}) {
    Bmp b;
    ASSERT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), w, h, 24), SUCCESS);
    ASSERT_EQ(V_AllocateBitmap(b.get(), 1), SUCCESS);
    EXPECT_EQ(b->Flags.Allocated, 1u);
    EXPECT_EQ(+b->uPixelBytes, 0u);
    uint8_t row[4] = {};
    // Rows of 0 bytes inside a bitmap 0 pixels wide are taken; rows of a
    // bitmap 0 rows high land outside it.
    EXPECT_STATUS(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE, 0, 1, nullptr),
                  h > 0 ? SUCCESS : ERR_FORMAT);
    EXPECT_STATUS(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE, h, 1, nullptr), ERR_FORMAT);
  }
  // Large enough for the mapped road of pixel memory.
  Bmp big;
  ASSERT_EQ(V_InitBitmap(big.get(), sizeof(_BITMAPHANDLE), 4096, 1024, 32), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(big.get(), 1), SUCCESS);
  ASSERT_EQ(+big->uPixelBytes, 4096u * 1024 * 4);
  uint64_t sum = 0;
  // The step is a little less than 4096, so the samples fall in every 4096-byte stretch of the 16
  // MiB while reading only a few thousand bytes.
  for (uint64_t i = 0; i < big->uPixelBytes; i += 4093) sum += big->pPixels[i];
  EXPECT_EQ(sum, 0u);
  // Marks the last byte, which shows that the whole size can be written. The zero expected after
  // the second allocation then proves that the caller got cleared memory.
  big->pPixels[big->uPixelBytes - 1] = 7;
  // Allocating again replaces the memory instead of leaking it.
  ASSERT_EQ(V_AllocateBitmap(big.get(), 1), SUCCESS);
  EXPECT_EQ(+big->pPixels[big->uPixelBytes - 1], 0);
  EXPECT_EQ(dibkit::ledger::Snapshot().bitmaps.size(), 1u);
  // Re-initialising a record that holds pixels releases them.
  ASSERT_EQ(V_InitBitmap(big.get(), sizeof(_BITMAPHANDLE), 2, 2, 8), SUCCESS);
  EXPECT_TRUE(dt::LedgerBalanced());
  // A copy of a record cannot free the original's memory twice.
  Bmp orig;
  ASSERT_EQ(V_InitBitmap(orig.get(), sizeof(_BITMAPHANDLE), 2, 2, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(orig.get(), 1), SUCCESS);
  // Plain assignment copies the pixel pointer without taking a second claim on the memory, so two
  // records now name the same pixels and only orig may release them.
  _BITMAPHANDLE copy = orig.b;
  ASSERT_EQ(V_InitBitmap(&copy, sizeof(_BITMAPHANDLE), 1, 1, 8), SUCCESS);  // leaves orig's pixels alone
  V_FreeBitmap(orig.get());
  _BITMAPHANDLE stale = copy;
  // Points the record at a local variable that is not pixel memory. V_FreeBitmap must compare the
  // pointer with what it handed out and record one error instead of freeing it.
  stale.pPixels = reinterpret_cast<uint8_t*>(&sum);
  V_FreeBitmap(&stale);
  EXPECT_EQ(dibkit::ledger::Snapshot().errors.size(), 1u);
  dibkit::ledger::Reset();
}

TEST_F(Kernel, NewPaletteCopiesClampsAndLeavesColorsUsed) {
  Bmp b;
  ASSERT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 2, 2, 8), SUCCESS);
  // An arbitrary value that has to survive, because setting a palette copies colours and leaves
  // the count to the caller.
  b->ColorsUsed = 77;
  std::vector<tagRGBQUAD> pal(300);
  // Entry i holds i, i + 1, i + 2 and 9, so even entry 0 has a part that is not zero and a cleared
  // entry can be told from a copied one.
  for (int i = 0; i < 300; ++i) pal[i] = tagRGBQUAD{uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), 9};
  ASSERT_EQ(V_SetBitmapNewPalette(b.get(), pal.data(), 3), SUCCESS);
  ASSERT_NE(+b->Palette, nullptr);
  EXPECT_NE(+b->Palette, pal.data());
  EXPECT_EQ(b->ColorsUsed, 77);
  EXPECT_EQ(std::memcmp(b->Palette, pal.data(), 3 * 4), 0);
  // Only 3 entries were supplied, but the store has 256, and the remainder must be cleared.
  for (int i = 3; i < 256; ++i) EXPECT_EQ(+b->Palette[i].rgbBlue | b->Palette[i].rgbRed, 0) << i;
  tagRGBQUAD* store = b->Palette;
  ASSERT_EQ(V_SetBitmapNewPalette(b.get(), pal.data(), 300), SUCCESS);
  // The second call reuses the same store, so a pointer to the palette taken before stays valid.
  // Of the 300 entries offered only 256 are taken.
  EXPECT_EQ(+b->Palette, store);
  EXPECT_EQ(std::memcmp(b->Palette, pal.data(), 256 * 4), 0);
  // Its own palette handed back, shorter: the first entries stay.
  ASSERT_EQ(V_SetBitmapNewPalette(b.get(), b->Palette, 2), SUCCESS);
  EXPECT_EQ(std::memcmp(b->Palette, pal.data(), 2 * 4), 0);
  EXPECT_EQ(+b->Palette[2].rgbGreen, 0);
  // A negative count is treated as 0, which clears every entry instead of being refused.
  ASSERT_EQ(V_SetBitmapNewPalette(b.get(), pal.data(), -5), SUCCESS);
  EXPECT_EQ(+b->Palette[0].rgbGreen, 0);
  V_FreeBitmap(b.get());
  EXPECT_EQ(+b->Palette, nullptr);
}

TEST_F(Kernel, FixedPalettes) {
  tagRGBQUAD p[256];
  auto rgb = [&](int i) {
    return std::vector<int>{p[i].rgbRed, p[i].rgbGreen, p[i].rgbBlue, p[i].rgbReserved};
  };
  ASSERT_EQ(V_GetFixedPalette(p, 1), SUCCESS);
  EXPECT_EQ(rgb(0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(rgb(1), (std::vector<int>{255, 255, 255, 0}));
  ASSERT_EQ(V_GetFixedPalette(p, 2), SUCCESS);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rgb(i), (std::vector<int>{85 * i, 85 * i, 85 * i, 0}));
  ASSERT_EQ(V_GetFixedPalette(p, 4), SUCCESS);
  EXPECT_EQ(rgb(0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(rgb(1), (std::vector<int>{128, 0, 0, 0}));
  EXPECT_EQ(rgb(7), (std::vector<int>{192, 192, 192, 0}));
  EXPECT_EQ(rgb(8), (std::vector<int>{128, 128, 128, 0}));
  EXPECT_EQ(rgb(12), (std::vector<int>{0, 0, 255, 0}));
  EXPECT_EQ(rgb(15), (std::vector<int>{255, 255, 255, 0}));
  ASSERT_EQ(V_GetFixedPalette(p, 8), SUCCESS);
  EXPECT_EQ(rgb(0), (std::vector<int>{0, 0, 0, 0}));
  // Up to 215 the table is a colour cube with six steps of 51 in each channel, at index 36 * red +
  // 6 * green + blue. Index 1 is the first blue step, 36 the first red one, and 215 = 180 + 30 + 5
  // is white.
  EXPECT_EQ(rgb(1), (std::vector<int>{0, 0, 51, 0}));
  EXPECT_EQ(rgb(36), (std::vector<int>{51, 0, 0, 0}));
  EXPECT_EQ(rgb(215), (std::vector<int>{255, 255, 255, 0}));
  // From 216 to 255 follows a ramp of 40 greys that starts again at black and ends at white; the
  // loop below asks that it rises at every step.
  EXPECT_EQ(rgb(216), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(rgb(255), (std::vector<int>{255, 255, 255, 0}));
  for (int i = 217; i < 256; ++i) {
    EXPECT_EQ(p[i].rgbRed, p[i].rgbGreen);
    EXPECT_GT(p[i].rgbRed, p[i - 1].rgbRed);
  }
  // Depths between the fixed ones: 2^bpp zeros; outside 1 to 8: nothing.
  std::memset(p, 0x5A, sizeof p);
  ASSERT_EQ(V_GetFixedPalette(p, 3), SUCCESS);
  EXPECT_EQ(rgb(7), (std::vector<int>{0, 0, 0, 0}));
  // 2^3 = 8 entries are written, so the ninth keeps its filler. A caller may therefore pass an
  // array that has room for just the depth asked for.
  EXPECT_EQ(p[8].rgbRed, 0x5A);
  std::memset(p, 0x5A, sizeof p);
  EXPECT_STATUS(V_GetFixedPalette(p, 24), ERR_BPP);
  EXPECT_STATUS(V_GetFixedPalette(p, 0), ERR_BPP);
  EXPECT_EQ(p[0].rgbRed, 0x5A);
}

TEST_F(Kernel, DisplayDispatchIsFilledPerCall) {
  _DISDISPATCH d;
  // Filled with a pattern first, so the size checked below must come from the call.
  std::memset(&d, 0xAB, sizeof d);
  EXPECT_EQ(V_GetDisDispatch(&d), SUCCESS);
  EXPECT_EQ(d.uStructSize, sizeof d);
  EXPECT_STATUS(V_GetDisDispatch(nullptr), ERR_FORMAT);
}

TEST_F(Kernel, MemoryHelpersFollowTheCLibrary) {
  uint8_t a[4] = {1, 2, 3, 4};
  uint8_t b[4] = {};
  V_MemoryCopy(b, a, 4);
  EXPECT_EQ(V_MemoryCompare(a, b, 4), 0);
  V_MemorySet(b, 9, 2);
  EXPECT_NE(V_MemoryCompare(a, b, 4), 0);
  EXPECT_EQ(b[0], 9);
  // A comparison of no bytes gives 0 before either pointer is looked at, so null is allowed here.
  EXPECT_EQ(V_MemoryCompare(nullptr, nullptr, 0), 0);
}

// ---------------------------------------------------------------------------
// Regions

// A 1-bit host bitmap whose storage rows are `rows` (each at least
// (w + 7) / 8 bytes; the rest of the stride stays 0).
void MakeMask(_BITMAPHANDLE* m, int32_t w, const std::vector<Bytes>& rows, int32_t view) {
  ASSERT_EQ(V_InitBitmap(m, sizeof(_BITMAPHANDLE), w, int32_t(rows.size()), 1), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(m, 1), SUCCESS);
  // The view is set after allocation and the rows are stored by index, so it changes only how the
  // mask is to be read and not where its bytes lie.
  m->ViewPerspective = view;
  for (size_t r = 0; r < rows.size(); ++r)
    ASSERT_EQ(V_PutBitmapRow(m, rows[r].data(), int32_t(r), uint32_t(rows[r].size())), SUCCESS);
}

// The leftmost pixel is the highest bit of a byte. For x = 10 the bit is in byte 1, shifted down
// by 7 - 2 = 5.
bool Bit(const uint8_t* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

TEST_F(Kernel, RegionFromMaskAndMaskFromRegionRoundTrip) {
  struct Case {
    const char* name;
    int32_t width;
    int32_t bitmapView;
    int32_t maskView;
  };
  // Width 13 leaves padding in the row, 32 fills it exactly and 33 needs a second group of 4
  // bytes. Two rows give the mask the opposite view to the bitmap's, and the expected result still
  // pairs storage row r with storage row r.
  const Case kCases[] = {
      {"w13_bottom_up", 13, VIEW_BOTTOM_UP, VIEW_BOTTOM_UP},
      {"w13_top_down", 13, VIEW_TOP_DOWN, VIEW_TOP_DOWN},
      {"w32_mask_top_bitmap_bottom", 32, VIEW_BOTTOM_UP, VIEW_TOP_DOWN},
      {"w33_mask_bottom_bitmap_top", 33, VIEW_TOP_DOWN, VIEW_BOTTOM_UP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int32_t h = 5;
    Bmp bmp;
    ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), c.width, h, 32), SUCCESS);
    ASSERT_EQ(V_AllocateBitmap(bmp.get(), 1), SUCCESS);
    bmp->ViewPerspective = c.bitmapView;
    // An AND mask: bit 0 is inside. A different pattern on each row.
    std::vector<Bytes> andRows;
    for (int r = 0; r < h; ++r) {
      Bytes row((c.width + 31) / 32 * 4, 0);
      // A set bit marks a pixel outside. The factor 5 on r shifts the pattern from row to row, so
      // rows that are swapped or reversed do not match.
      for (int x = 0; x < c.width; ++x)
        if ((x * 3 + r * 5) % 7 < 3) row[x / 8] |= uint8_t(0x80 >> (x % 8));
      andRows.push_back(row);
    }
    Bmp andMask;
    MakeMask(andMask.get(), c.width, andRows, c.maskView);
    ASSERT_EQ(V_SetBitmapRgnFromMask(bmp.get(), nullptr, andMask.get(), 6), SUCCESS);
    ASSERT_NE(+bmp->pRegion, nullptr);

    Bmp made;
    std::memset(made.get(), 0x77, sizeof made.b);  // the caller's record may hold anything
    ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), made.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
    EXPECT_EQ(made->Width, c.width);
    EXPECT_EQ(made->Height, h);
    EXPECT_EQ(made->BitsPerPixel, 1);
    EXPECT_EQ(made->ViewPerspective, c.bitmapView);
    EXPECT_EQ(made->ColorsUsed, 2);
    ASSERT_NE(+made->Palette, nullptr);
    EXPECT_EQ(+made->Palette[1].rgbRed, 255);
    for (int r = 0; r < h; ++r) {
      const uint8_t* row = made->pPixels + r * made->BytesPerLine;
      for (int x = 0; x < made->BytesPerLine * 8; ++x) {
        // The made mask has the opposite sense: a set bit means inside. The loop runs over the
        // whole stride, because the bits beyond the width must be set too.
        bool want = x >= c.width ? true : !Bit(andRows[r].data(), x);
        ASSERT_EQ(Bit(row, x), want) << "row " << r << " x " << x;
      }
    }
    // Inverting the made mask gives the AND mask back on every pixel.
    Bmp again;
    for (int r = 0; r < h; ++r) {
      uint8_t* row = made->pPixels + r * made->BytesPerLine;
      for (int i = 0; i < made->BytesPerLine; ++i) row[i] = uint8_t(~row[i]);
    }
    ASSERT_EQ(V_SetBitmapRgnFromMask(bmp.get(), nullptr, made.get(), 6), SUCCESS);
    ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), again.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(Bit(again->pPixels + r * again->BytesPerLine, x), !Bit(andRows[r].data(), x));
  }
}

TEST_F(Kernel, MaskWithoutRegionIsAllOnesAndShortMasksLeavePixelsOutside) {
  Bmp bmp;
  ASSERT_EQ(V_InitBitmap(bmp.get(), sizeof(_BITMAPHANDLE), 10, 3, 8), SUCCESS);
  Bmp m;
  ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), m.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
  EXPECT_EQ(m->ViewPerspective, VIEW_BOTTOM_UP);
  // 10 pixels at 1 bit take 4 bytes, times 3 rows is 12. Without a region the whole bitmap counts
  // as inside, and the padding is set as well.
  EXPECT_EQ(Bytes(m->pPixels, m->pPixels + m->uPixelBytes), Bytes(12, 0xFF));

  // A mask 4 wide and 2 high, all zeros (all inside) over a 10 × 3 bitmap.
  Bmp small;
  MakeMask(small.get(), 4, {Bytes{0x00}, Bytes{0x00}}, VIEW_BOTTOM_UP);
  ASSERT_EQ(V_SetBitmapRgnFromMask(bmp.get(), nullptr, small.get(), 6), SUCCESS);
  Bmp made;
  ASSERT_EQ(V_CreateMaskFromBitmapRgn(bmp.get(), made.get(), sizeof(_BITMAPHANDLE)), SUCCESS);
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ(Bit(made->pPixels + r * made->BytesPerLine, x), r < 2 && x < 4) << r << "," << x;

  // Refusals leave the region as it was.
  void* region = bmp->pRegion;
  Bmp deep;
  ASSERT_EQ(V_InitBitmap(deep.get(), sizeof(_BITMAPHANDLE), 10, 3, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(deep.get(), 1), SUCCESS);
  EXPECT_STATUS(V_SetBitmapRgnFromMask(bmp.get(), nullptr, deep.get(), 6), ERR_FORMAT);
  EXPECT_STATUS(V_SetBitmapRgnFromMask(bmp.get(), nullptr, small.get(), 5), ERR_UNSUPPORTED);
  Bmp unallocated;
  ASSERT_EQ(V_InitBitmap(unallocated.get(), sizeof(_BITMAPHANDLE), 10, 3, 1), SUCCESS);
  EXPECT_STATUS(V_SetBitmapRgnFromMask(bmp.get(), nullptr, unallocated.get(), 6), ERR_FORMAT);
  EXPECT_EQ(+bmp->pRegion, region);
  EXPECT_STATUS(V_CreateMaskFromBitmapRgn(bmp.get(), made.get(), 100), ERR_FORMAT);
  V_FreeBitmap(bmp.get());
  // The region belongs to the record even though this bitmap had no pixel memory, and V_FreeBitmap
  // gives it back as well.
  EXPECT_EQ(+bmp->pRegion, nullptr);
}

// ---------------------------------------------------------------------------
// Row sink

struct Observed {
  std::vector<std::pair<int32_t, uint32_t>> rows;
  // What Observe returns on each call. Setting it to anything but SUCCESS makes the observer stop
  // the load.
  int32_t answer = SUCCESS;
};

int32_t Observe(void* data, int32_t index, uint32_t flags) {
  Observed* o = static_cast<Observed*>(data);
  o->rows.push_back({index, flags});
  return o->answer;
}

TEST_F(Kernel, RowSinkPlacesBandRowsAndRefusesRowsOutside) {
  Bmp b;
  ASSERT_EQ(V_InitBitmap(b.get(), sizeof(_BITMAPHANDLE), 4, 6, 8), SUCCESS);
  ASSERT_EQ(V_AllocateBitmap(b.get(), 1), SUCCESS);
  Observed seen;
  // The first value switches the band on and the second is the storage row where it starts, as the
  // cases below show: raw index 0 is stored at row 2.
  dibkit_SinkContext ctx{1, 2, Observe, &seen};
  uint8_t row[4] = {0x11, 0x22, 0x33, 0x44};
  struct Case {
    const char* name;
    int32_t index;
    uint32_t flags;
    int32_t status;
    int32_t storedAt;  // -1: nothing stored
  };
  // Raw rows are counted from the start of the band, so index 3 goes to row 5 and index 4 to row
  // 6, which a bitmap 6 rows high does not have. Rows without ROWCB_RAW use the index as it is.
  // The largest index would overflow when 2 is added and must be refused, not wrapped.
  const Case kCases[] = {
      {"raw_band_row_0", 0, ROWCB_BASE | ROWCB_RAW | ROWCB_FIRST, SUCCESS, 2},
      {"raw_band_row_3", 3, ROWCB_BASE | ROWCB_RAW | ROWCB_LAST, SUCCESS, 5},
      {"raw_band_past_end", 4, ROWCB_BASE | ROWCB_RAW, ERR_FORMAT, -1},
      {"rle_row_ignores_band", 0, ROWCB_BASE, SUCCESS, 0},
      {"rle_row_5", 5, ROWCB_BASE, SUCCESS, 5},
      {"rle_row_6", 6, ROWCB_BASE, ERR_FORMAT, -1},
      {"negative_index", -1, ROWCB_BASE, ERR_FORMAT, -1},
      {"huge_index", INT32_MAX, ROWCB_BASE | ROWCB_RAW, ERR_FORMAT, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the loop below can find the one row that was written and see that
    // the other five were left alone.
    std::memset(b->pPixels, 0, b->uPixelBytes);
    seen.rows.clear();
    EXPECT_STATUS(dibkit_RowSink(nullptr, b.get(), row, c.flags, c.index, 1, &ctx), c.status);
    for (int r = 0; r < 6; ++r)
      EXPECT_EQ(+b->pPixels[r * 4 + 3], r == c.storedAt ? 0x44 : 0) << r;
    if (c.status == SUCCESS) {
      ASSERT_EQ(seen.rows.size(), 1u);
      // The observer is told the index as the caller gave it, not the storage row after the band
      // was added. A refused row is not reported to it at all.
      EXPECT_EQ(seen.rows[0], (std::pair<int32_t, uint32_t>{c.index, c.flags}));
    } else {
      EXPECT_TRUE(seen.rows.empty());
    }
  }
  // Without a band, or without a context, index i is storage row i.
  dibkit_SinkContext noBand{0, 2, nullptr, nullptr};
  // With the first value 0 the start row 2 is ignored, so index 1 lands at byte 4 of the 4-byte
  // rows.
  EXPECT_EQ(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE | ROWCB_RAW, 1, 1, &noBand), SUCCESS);
  EXPECT_EQ(+b->pPixels[4], 0x11);
  EXPECT_EQ(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE | ROWCB_RAW, 4, 1, nullptr), SUCCESS);
  EXPECT_EQ(+b->pPixels[16], 0x11);
  // The observer's answer ends the load.
  seen.answer = -1000;
  EXPECT_EQ(dibkit_RowSink(nullptr, b.get(), row, ROWCB_BASE, 0, 1, &ctx), -1000);
  // A bitmap without pixels takes no rows.
  Bmp bare;
  ASSERT_EQ(V_InitBitmap(bare.get(), sizeof(_BITMAPHANDLE), 4, 6, 8), SUCCESS);
  EXPECT_STATUS(dibkit_RowSink(nullptr, bare.get(), row, ROWCB_BASE, 0, 1, nullptr), ERR_FORMAT);
}

// ---------------------------------------------------------------------------
// PNG

struct PngStream {
  const char* name;
  int colorType;
  int bitDepth;
  bool trns;
  bool interlace;
  // The depth the loader chooses when 0 is asked for. It can differ from the stream's own: 2-bit
  // grey becomes 4, 16-bit samples are cut to 8, and transparency or alpha leads to 32.
  int32_t ownDepth;
};

constexpr int32_t kW = 7;
// Together with kW = 7 this keeps the tests small, and an odd width leaves unused bits in rows of
// 1, 2 and 4 bits per pixel.
constexpr int32_t kH = 3;
constexpr uint8_t kPalette[5][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}};

// The RGBA the test picture has at (x, y) for a stream kind.
void Expected(const PngStream& s, int x, int y, uint8_t out[4]) {
  // Runs through the five palette entries and starts two further on each row. MakePng repeats this
  // formula for the indices it writes, so the two must be changed together.
  int i = (x + y * 2) % 5;
  if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
    if (s.bitDepth == 1) i %= 2;
    std::memcpy(out, kPalette[i], 3);
    // Entry 1 is the transparent one, matching the {255, 0} that MakePng hands to the encoder.
    out[3] = s.trns && i == 1 ? 0 : 255;
    return;
  }
  if ((s.colorType & PNG_COLOR_MASK_COLOR) == 0) {
    int levels = (1 << (s.bitDepth > 8 ? 8 : s.bitDepth)) - 1;
    // Grey is picked as a level and then stretched to 255. At 2 bits, x = 1 and y = 0 give 37 % 4
    // = 1, which becomes 1 * 255 / 3 = 85.
    int v = (x * 37 + y * 91) % (levels + 1);
    uint8_t g = uint8_t(v * 255 / levels);
    out[0] = out[1] = out[2] = g;
    out[3] = (s.colorType & PNG_COLOR_MASK_ALPHA) ? uint8_t(x * 40) : 255;
    return;
  }
  // With x up to 6 and y up to 2 none of these products or differences leaves the range 0 to 255,
  // so the casts do not cut anything.
  out[0] = uint8_t(x * 30);
  out[1] = uint8_t(y * 80);
  out[2] = uint8_t(200 - x * 10);
  out[3] = (s.colorType & PNG_COLOR_MASK_ALPHA) ? uint8_t(255 - x * 20) : 255;
}

// Encodes the test picture as the stream kind says, 96 dpi.
Bytes MakePng(const PngStream& s) {
  int channels = s.colorType == PNG_COLOR_TYPE_RGB ? 3
                 : s.colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                 : s.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  int rowBytes = (kW * channels * s.bitDepth + 7) / 8;
  // The rows must start as zeros, because samples narrower than 8 bits are added to their byte
  // with |=.
  Bytes rows(size_t(rowBytes) * kH, 0);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = &rows[size_t(y) * rowBytes];
    for (int x = 0; x < kW; ++x) {
      uint8_t px[4];
      Expected(s, x, y, px);
      uint32_t samples[4];
      int n = 0;
      if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
        samples[n++] = uint32_t((x + y * 2) % 5 % (s.bitDepth == 1 ? 2 : 5));
      } else if ((s.colorType & PNG_COLOR_MASK_COLOR) == 0) {
        int levels = (1 << (s.bitDepth > 8 ? 8 : s.bitDepth)) - 1;
        uint32_t v = uint32_t((x * 37 + y * 91) % (levels + 1));
        // Multiplying by 257 repeats the byte in both halves: 0xAB becomes 0xABAB. Reducing the
        // sample to 8 bits then gives the same value back.
        samples[n++] = s.bitDepth == 16 ? v * 257 : v;
        if (s.colorType & PNG_COLOR_MASK_ALPHA) samples[n++] = s.bitDepth == 16 ? px[3] * 257u : px[3];
      } else {
        for (int c = 0; c < channels; ++c) samples[n++] = s.bitDepth == 16 ? px[c] * 257u : px[c];
      }
      for (int c = 0; c < n; ++c) {
        int bitPos = (x * channels + c) * s.bitDepth;
        if (s.bitDepth == 16) {
          // PNG stores 16-bit samples with the high byte first.
          row[bitPos / 8] = uint8_t(samples[c] >> 8);
          row[bitPos / 8 + 1] = uint8_t(samples[c]);
        } else if (s.bitDepth == 8) {
          row[bitPos / 8] = uint8_t(samples[c]);
        } else {
          // The first sample takes the highest bits. At 4 bits, pixel 1 starts at bit 4 and is
          // shifted by 8 - 4 - 4 = 0 into the low half.
          row[bitPos / 8] |= uint8_t(samples[c] << (8 - s.bitDepth - bitPos % 8));
        }
      }
    }
  }
  const uint8_t trns[2] = {255, 0};
  Bytes out;
  EXPECT_TRUE(dibkit::EncodePng(rows.data(), kW, kH, s.colorType, s.bitDepth, &kPalette[0][0],
                                s.bitDepth == 1 ? 2 : 5, s.trns ? trns : nullptr, s.trns ? 2 : 0,
                                96, 96, &out, s.interlace));
  return out;
}

// Other cases pick entries by number: 1 is the 4-bit palette, 3 the palette with transparency and
// 13 the plain RGBA stream. New entries belong at the end.
const PngStream kStreams[] = {
    {"palette_1", PNG_COLOR_TYPE_PALETTE, 1, false, false, 1},
    {"palette_4", PNG_COLOR_TYPE_PALETTE, 4, false, false, 4},
    {"palette_8", PNG_COLOR_TYPE_PALETTE, 8, false, true, 8},
    {"palette_8_trns", PNG_COLOR_TYPE_PALETTE, 8, true, false, 32},
    {"grey_1", PNG_COLOR_TYPE_GRAY, 1, false, false, 1},
    {"grey_2", PNG_COLOR_TYPE_GRAY, 2, false, false, 4},
    {"grey_4", PNG_COLOR_TYPE_GRAY, 4, false, true, 4},
    {"grey_8", PNG_COLOR_TYPE_GRAY, 8, false, false, 8},
    {"grey_16", PNG_COLOR_TYPE_GRAY, 16, false, false, 8},
    {"grey_alpha_8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, 32},
    {"rgb_8", PNG_COLOR_TYPE_RGB, 8, false, false, 24},
    {"rgb_8_interlaced", PNG_COLOR_TYPE_RGB, 8, false, true, 24},
    {"rgb_16", PNG_COLOR_TYPE_RGB, 16, false, false, 24},
    {"rgba_8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, 32},
    {"rgba_16_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true, 32},
};

// The colour of pixel x of storage row r of a loaded bitmap, as R, G, B, A.
void PixelOf(const _BITMAPHANDLE* b, int x, int r, uint8_t out[4]) {
  const uint8_t* row = b->pPixels + size_t(r) * b->BytesPerLine;
  if (b->BitsPerPixel <= 8) {
    int bpp = b->BitsPerPixel;
    // Takes the index out of its byte, highest bits first. At 4 bits, x = 1 is in byte 0 with a
    // shift of 8 - 4 - 4 = 0 and a mask of 15.
    int v = (row[x * bpp / 8] >> (8 - bpp - (x * bpp) % 8)) & ((1 << bpp) - 1);
    const tagRGBQUAD& q = b->Palette[v];
    out[0] = q.rgbRed;
    out[1] = q.rgbGreen;
    out[2] = q.rgbBlue;
    out[3] = 255;
    return;
  }
  int n = b->BitsPerPixel / 8;
  // Pixels are stored as blue, green, red, so the order is turned round here. This branch is right
  // for 24 and 32 bits; no load in these cases yields 16.
  out[0] = row[x * n + 2];
  out[1] = row[x * n + 1];
  out[2] = row[x * n];
  out[3] = n == 4 ? row[x * n + 3] : 255;
}

// Each stream is first examined and then loaded at seven requested depths, and the two answers are
// compared with each other and with Expected. The info record is passed on to the load as well.
TEST_F(Kernel, PngInfoAndLoadAgreeAndDecodeEveryStreamKind) {
  for (const PngStream& s : kStreams) {
    SCOPED_TRACE(s.name);
    Bytes png = MakePng(s);
    ASSERT_FALSE(png.empty());
    _FILEINFO info{};
    info.StructSize = sizeof info;
    ASSERT_EQ(dibkit_InfoFromMemory(png.data(), &info, sizeof info, png.size(), 0, nullptr),
              SUCCESS);
    EXPECT_EQ(info.Format, FMT_PNG);
    EXPECT_EQ(info.Width, kW);
    EXPECT_EQ(info.Height, kH);
    EXPECT_EQ(info.BitsPerPixel, s.ownDepth);
    EXPECT_EQ(info.ViewPerspective, VIEW_TOP_DOWN);
    EXPECT_EQ(info.Order, ORDER_BGR);
    EXPECT_EQ(info.XResolution, 96);
    EXPECT_EQ(info.YResolution, 96);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.Compression)), u"PNG");

    for (int32_t req : {0, 1, 4, 8, 16, 24, 32}) {
      SCOPED_TRACE(req);
      Bmp b;
      ASSERT_EQ(dibkit_LoadFromMemory(png.data(), b.get(), sizeof(_BITMAPHANDLE), req, 1, png.size(), nullptr,
                                      &info), SUCCESS);
      // A request for 16 bits is treated like 0: the loader falls back to the stream's own depth.
      int32_t depth = (req == 0 || req == 16) ? s.ownDepth : req;
      EXPECT_EQ(b->BitsPerPixel, depth);
      EXPECT_EQ(b->Width, kW);
      EXPECT_EQ(b->Height, kH);
      EXPECT_EQ(b->ViewPerspective, VIEW_TOP_DOWN);
      EXPECT_EQ(b->Order, ORDER_BGR);
      EXPECT_EQ(b->XResolution, 96);
      EXPECT_EQ(b->Flags.Allocated, 1u);
      EXPECT_EQ(b->BytesPerLine, (kW * depth + 31) / 32 * 4);
      if (depth == s.ownDepth) {
        // The size announced by info is the height times the padded stride. For the 24-bit streams
        // that is 3 * 24 = 72 bytes.
        EXPECT_EQ(+info.SizeMem, uint64_t(kH) * b->BytesPerLine);
      }
      if (depth <= 8) {
        ASSERT_NE(+b->Palette, nullptr);
        EXPECT_GT(b->ColorsUsed, 0);
        EXPECT_LE(b->ColorsUsed, 1 << depth);
      } else {
        EXPECT_EQ(b->ColorsUsed, 0);
      }
      // Exact wherever the depth holds the stream's content.
      bool exact = depth >= s.ownDepth || (depth == 24 && s.ownDepth == 32) ||
                   (s.colorType == PNG_COLOR_TYPE_PALETTE && (1 << depth) >= (s.bitDepth == 1 ? 2 : 5));
      // Counted only where exact is false and the depth is 1. Inexact results at 4 or 8 bits are
      // loaded and their fields are checked, but their colours are not compared.
      int mismatches = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          uint8_t want[4], have[4];
          Expected(s, x, y, want);
          PixelOf(b.get(), x, y, have);
          // Only a 32-bit result carries alpha, and PixelOf reports 255 for the rest.
          if (depth != 32) want[3] = 255;
          if (exact) {
            EXPECT_EQ(Bytes(have, have + 4), Bytes(want, want + 4)) << x << "," << y;
          } else if (depth == 1) {
            // Nearest of black and white.
            int lum = want[0] * want[0] + want[1] * want[1] + want[2] * want[2];
            int toWhite = (255 - want[0]) * (255 - want[0]) + (255 - want[1]) * (255 - want[1]) +
                          (255 - want[2]) * (255 - want[2]);
            // lum is the squared distance to black and toWhite the squared distance to white. A
            // colour equally far from both may go either way and is not judged.
            if (lum != toWhite && (have[0] == 255) != (toWhite < lum)) ++mismatches;
          }
        }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

TEST_F(Kernel, PngLoadKeepsPaletteAndMapsToFixedPalette) {
  // 4-bit palette stream at its own depth: indices and the stream's palette.
  Bytes png = MakePng(kStreams[1]);
  Bmp b;
  ASSERT_EQ(dibkit_LoadFromMemory(png.data(), b.get(), sizeof(_BITMAPHANDLE), 4, 1, png.size(), nullptr, nullptr),
            SUCCESS);
  EXPECT_EQ(b->ColorsUsed, 5);
  EXPECT_EQ(+b->Palette[2].rgbBlue, 255);
  // The stream has 5 colours, and the unused entries behind them have to be black.
  EXPECT_EQ(+b->Palette[5].rgbRed | b->Palette[5].rgbGreen | b->Palette[5].rgbBlue, 0);
  EXPECT_EQ(+b->pPixels[0], 0x01);  // pixels 0 and 1: indices 0, 1
  // The same picture as 24-bit colour requested at 8 bits lands on the cube.
  PngStream rgb{"rgb_palette_colours", PNG_COLOR_TYPE_RGB, 8, false, false, 24};
  // The colours are written out as three bytes each, so the stream has no palette and the loader
  // must find the entries itself.
  Bytes rows;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) rows.insert(rows.end(), kPalette[(x + y * 2) % 5], kPalette[(x + y * 2) % 5] + 3);
  Bytes rgbPng;
  ASSERT_TRUE(dibkit::EncodePng(rows.data(), kW, kH, PNG_COLOR_TYPE_RGB, 8, nullptr, 0, nullptr, 0,
                                0, 0, &rgbPng));
  Bmp q;
  ASSERT_EQ(dibkit_LoadFromMemory(rgbPng.data(), q.get(), sizeof(_BITMAPHANDLE), 8, 1, rgbPng.size(), nullptr,
                                  nullptr), SUCCESS);
  EXPECT_EQ(q->ColorsUsed, 256);
  // The picture was encoded with a resolution of 0, and the loader does not replace that with a
  // default.
  EXPECT_EQ(q->XResolution, 0);
  tagRGBQUAD fixed[256];
  ASSERT_EQ(V_GetFixedPalette(fixed, 8), SUCCESS);
  EXPECT_EQ(std::memcmp(q->Palette, fixed, sizeof fixed), 0);
  EXPECT_EQ(+q->pPixels[0], 180);  // red: 5 × 36
  EXPECT_EQ(+q->pPixels[1], 30);   // green: 5 × 6
  EXPECT_EQ(+q->pPixels[2], 5);    // blue
  (void)rgb;
}

// CRC-32 of PNG chunks, for fixtures that patch a header.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

TEST_F(Kernel, PngRefusesBadStreamsAndHugeImagesWithoutLeaks) {
  // The 8-bit RGBA stream. Every prefix and every version with one byte changed goes through info
  // and load, so each position in the file is damaged once.
  Bytes good = MakePng(kStreams[13]);
  // Cut at every length, and every byte flipped in turn.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(good.begin(), good.begin() + n);
    Bytes flipped = good;
    flipped[n] ^= 0x5A;
    for (const Bytes* s : {&cut, &flipped}) {
      _FILEINFO info{};
      int32_t st = dibkit_InfoFromMemory(const_cast<uint8_t*>(s->data()), &info, sizeof info,
                                         s->size(), 0, nullptr);
      EXPECT_TRUE(st == SUCCESS || st == ERR_FORMAT) << dt::Status(st);
      Bmp b;
      st = dibkit_LoadFromMemory(const_cast<uint8_t*>(s->data()), b.get(), sizeof(_BITMAPHANDLE), 0, 1, s->size(),
                                 nullptr, nullptr);
      // Success is allowed too, since a changed byte may sit where the decoder does not mind it.
      // What matters is that no other status appears and that a refused load leaves nothing in the
      // record.
      EXPECT_TRUE(st == SUCCESS || st == ERR_FORMAT) << dt::Status(st);
      if (st != SUCCESS) {
        EXPECT_EQ(+b->pPixels, nullptr);
        EXPECT_EQ(b->Flags.Allocated, 0u);
      }
    }
    // 33 bytes are the 8 of the signature plus the 25 of the header chunk: length, type, 13 bytes
    // of data and checksum.
    if (n < 33) {  // signature and header cut: refused by both
      _FILEINFO info{};
      EXPECT_STATUS(dibkit_InfoFromMemory(cut.data(), &info, sizeof info, n, 0, nullptr), ERR_FORMAT);
    }
    EXPECT_TRUE(dt::LedgerBalanced());
  }
  Bytes garbage(200, 0x42);
  _FILEINFO info{};
  EXPECT_STATUS(dibkit_InfoFromMemory(garbage.data(), &info, sizeof info, garbage.size(), 0, nullptr),
                ERR_FORMAT);
  EXPECT_STATUS(dibkit_InfoFromMemory(nullptr, &info, sizeof info, 100, 0, nullptr), ERR_FORMAT);
  // A buffer size smaller than the bytes there: only `size` bytes are read.
  EXPECT_STATUS(dibkit_InfoFromMemory(good.data(), &info, sizeof info, 20, 0, nullptr), ERR_FORMAT);

  // A header claiming 20000 × 20000: info tells, load refuses before allocating.
  Bytes huge = good;
  // Width and height are the first two values of the header data, at offsets 16 and 20. The
  // checksum at 29 covers the 17 bytes of type and data from offset 12 and has to be renewed, or
  // the stream would be refused for that instead of its size.
  PutBe32(huge, 16, 20000);
  PutBe32(huge, 20, 20000);
  PutBe32(huge, 29, Crc32(&huge[12], 17));
  ASSERT_EQ(dibkit_InfoFromMemory(huge.data(), &info, sizeof info, huge.size(), 0, nullptr), SUCCESS);
  EXPECT_EQ(info.Width, 20000);
  EXPECT_EQ(+info.SizeMem, uint64_t(20000) * 20000 * 4);
  Bmp b;
  EXPECT_STATUS(dibkit_LoadFromMemory(huge.data(), b.get(), sizeof(_BITMAPHANDLE), 0, 1, huge.size(), nullptr, nullptr),
                ERR_MEMORY);
  EXPECT_EQ(dibkit::ledger::Snapshot().peakBytes, 0u);
  EXPECT_EQ(+b->pPixels, nullptr);
  // Pictures that fit the pixel limit but not the stream: one too large for
  // any deflate ratio is refused before pixel memory is taken, one that
  // could be there fails at its missing data.
  for (uint32_t side : {16384u, 40u}) {
    SCOPED_TRACE(side);
    Bytes tall = good;
    PutBe32(tall, 16, side);
    PutBe32(tall, 20, side);
    PutBe32(tall, 29, Crc32(&tall[12], 17));
    ScopedFault noPixels(FaultKind::kAllocateBitmap, 1);  // not consulted by the decoder
    EXPECT_STATUS(dibkit_LoadFromMemory(tall.data(), b.get(), sizeof(_BITMAPHANDLE), 0, 1, tall.size(), nullptr,
                                        nullptr), ERR_FORMAT);
    EXPECT_EQ(+b->pPixels, nullptr);
    // The fault stayed unused, so the refusals above come from the decoder itself and not from the
    // plan.
    EXPECT_FALSE(dibkit::faults::Fired());
  }
}

TEST_F(Kernel, PngEncoderAndRgbaDecoderRoundTrip) {
  std::vector<uint8_t> rgba;
  // The first pixel has alpha 0 but a blue of 255. The comparison below covers it, so the round
  // trip must keep the colour of fully transparent pixels.
  for (int i = 0; i < 5 * 4; ++i) rgba.insert(rgba.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 12)});
  Bytes png;
  ASSERT_TRUE(dibkit::EncodePngRgba(rgba.data(), 5, 4, &png));
  int32_t w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(dibkit::DecodePngRgba(png.data(), png.size(), &w, &h, &back));
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(back, rgba);
  // Palette with transparency comes out with alpha.
  Bytes pal = MakePng(kStreams[3]);
  ASSERT_TRUE(dibkit::DecodePngRgba(pal.data(), pal.size(), &w, &h, &back));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t want[4];
      Expected(kStreams[3], x, y, want);
      EXPECT_EQ(Bytes(&back[(y * kW + x) * 4], &back[(y * kW + x) * 4] + 4), Bytes(want, want + 4));
    }
  EXPECT_FALSE(dibkit::DecodePngRgba(pal.data(), 30, &w, &h, &back));
  // A failed decode empties the output, so the picture from the earlier call does not remain for a
  // caller who overlooks the result. The encoder does the same below.
  EXPECT_TRUE(back.empty());
  // Refused arguments.
  EXPECT_FALSE(dibkit::EncodePngRgba(rgba.data(), 0, 4, &png));
  EXPECT_TRUE(png.empty());
  // PNG allows only 8 or 16 bits per sample for RGB, so 4 is refused. The call after it offers 3
  // palette entries where 1 bit can address only 2.
  EXPECT_FALSE(dibkit::EncodePng(rgba.data(), 2, 2, PNG_COLOR_TYPE_RGB, 4, nullptr, 0, nullptr, 0, 0,
                                 0, &png));
  EXPECT_FALSE(dibkit::EncodePng(rgba.data(), 2, 2, PNG_COLOR_TYPE_PALETTE, 1, rgba.data(), 3,
                                 nullptr, 0, 0, 0, &png));
}

// Icon writers may store a PNG image behind the signature 89 50 4E 47 0D 0A
// 0D 05; the host decodes it like a standard stream, and a stream with any
// other first bytes stays refused.
TEST_F(Kernel, PngWithTheIconSignatureDecodesLikeAStandardStream) {
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 3 * 2; ++i) rgba.insert(rgba.end(), {uint8_t(i * 40), uint8_t(7), uint8_t(200 - i), uint8_t(255)});
  Bytes png;
  ASSERT_TRUE(dibkit::EncodePngRgba(rgba.data(), 3, 2, &png));
  Bytes variant = png;
  // A standard signature ends in 1A 0A; these two lines change only those bytes. broken keeps 1A
  // and alters the last byte, which shows that the check accepts two exact signatures and not
  // simply a loose match on the first six bytes.
  variant[6] = 0x0D;
  variant[7] = 0x05;
  Bytes broken = png;
  broken[7] = 0x06;
  int32_t w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(dibkit::DecodePngRgba(variant.data(), variant.size(), &w, &h, &back));
  EXPECT_EQ(back, rgba);
  EXPECT_FALSE(dibkit::DecodePngRgba(broken.data(), broken.size(), &w, &h, &back));

  _FILEINFO info{};
  info.StructSize = sizeof(info);
  EXPECT_STATUS(dibkit_InfoFromMemory(variant.data(), &info, sizeof(info), variant.size(), 0, nullptr), SUCCESS);
  EXPECT_EQ(info.Width, 3);
  EXPECT_EQ(info.Height, 2);
  EXPECT_STATUS(dibkit_InfoFromMemory(broken.data(), &info, sizeof(info), broken.size(), 0, nullptr), ERR_FORMAT);

  _BITMAPHANDLE bmp{};
  EXPECT_STATUS(dibkit_LoadFromMemory(variant.data(), &bmp, sizeof(bmp), 32, 1, variant.size(), nullptr, &info), SUCCESS);
  EXPECT_EQ(bmp.Width, 3);
  EXPECT_EQ(bmp.BitsPerPixel, 32);
  // The record is a plain local here and not a Bmp, so it has to be released by hand before the
  // balance is checked.
  V_FreeBitmap(&bmp);
  EXPECT_TRUE(dt::LedgerBalanced());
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
  // Locking again gives the same address and raises the count, so each lock needs its own unlock.
  EXPECT_EQ(GlobalLock(g), p);
  EXPECT_EQ(dibkit_GlobalLockCount(g), 2);
  // The result says whether the block is still locked afterwards: 1 with a lock left, 0 when the
  // last one goes, and 0 again when there was none.
  EXPECT_EQ(GlobalUnlock(g), 1);  // still locked
  EXPECT_EQ(GlobalUnlock(g), 0);
  EXPECT_EQ(GlobalUnlock(g), 0);  // was not locked
  EXPECT_EQ(V_GlobalFree(g, __LINE__, kPath), SUCCESS);
  void* g2 = dibkit_GlobalAlloc(0);
  ASSERT_NE(g2, nullptr);
  // This lock is not undone. The block is then freed all the same, and the ledger still has to
  // balance.
  EXPECT_NE(GlobalLock(g2), nullptr);
  EXPECT_EQ(V_ResourceAdd(3, g2, __LINE__, kPath), SUCCESS);
  EXPECT_EQ(V_OsFreeHandle(g2, __LINE__, kPath), SUCCESS);
  EXPECT_TRUE(dt::LedgerBalanced());
  // Unknown handles are refused and recorded.
  int local = 0;
  EXPECT_EQ(GlobalLock(&local), nullptr);
  EXPECT_EQ(V_GlobalFree(&local, __LINE__, kPath), FAILURE);
  EXPECT_EQ(V_ResourceAdd(1, &local, __LINE__, kPath), FAILURE);
  EXPECT_EQ(V_GlobalFree(nullptr, __LINE__, kPath), SUCCESS);
  // The lock, the free and the resource call on the address of a local variable. Freeing null
  // succeeds and is not among them.
  EXPECT_EQ(dibkit::ledger::Snapshot().errors.size(), 3u);
  dibkit::ledger::Reset();
}

// ---------------------------------------------------------------------------
// Concurrency: the kernel's tables are shared by calls on many threads.

TEST_F(Kernel, ConcurrentCallsKeepTheLedgerStraight) {
  Bytes png = MakePng(kStreams[13]);
  dt::TempFile t(Bytes(4096, 3));
  // The threads count failures here and the main thread checks the sum once after joining, so the
  // loops need no assertions of their own.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        void* p = V_LocalAlloc(uint32_t(k + 1), 8, __LINE__, kPath);
        V_HFILE h = Open(t.Path(), 0);
        uint8_t buf[64];
        if (!p || h == V_HFILE_INVALID || V_RedirectedRead(h, buf, 64) != 64) ++failures;
        V_RedirectedClose(h);
        V_LocalFree(p, __LINE__, kPath);
        _BITMAPHANDLE b{};
        // Odd threads ask for 8 bits and even ones for the stream's own 32, so loads that build a
        // palette run beside loads that do not.
        if (dibkit_LoadFromMemory(png.data(), &b, sizeof(_BITMAPHANDLE), (i % 2) ? 8 : 0, 1, png.size(), nullptr,
                                  nullptr) != SUCCESS)
          ++failures;
        Bmp mask;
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
  // The rest of the proof is in TearDown: 8 threads with 50 rounds each must leave no block, file,
  // bitmap or error behind.
  EXPECT_EQ(failures.load(), 0);
}

// Moves on many threads at once, each on a file of its own, both ways in
// turn, beside a thread that reads a file while another handle rewrites and
// flushes it (so the counts of disk changes that read windows check move
// all the time): every moved file ends as its moves make it, and every read
// of the shared file is whole.
TEST_F(Kernel, ConcurrentMovesAndReadsKeepEveryFile) {
  constexpr int kThreads = 4;
  const Bytes start = Pattern(150000, 3);
  std::vector<std::unique_ptr<dt::TempFile>> own;
  // Every thread is created before the join and reads own through a reference, so the files must
  // all exist before the first thread starts.
  for (int i = 0; i < kThreads; ++i) own.push_back(std::make_unique<dt::TempFile>(start));
  dt::TempFile shared(Bytes(64 * 4096, 0));
  std::atomic<int> failures{0};
  std::atomic<bool> movesDone{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      V_HFILE h = Open(own[i]->Path(), 2);
      if (h == V_HFILE_INVALID) { ++failures; return; }
      // The length changes with each move, and the next move needs the current one: 16 bytes less
      // after a deletion and 16 more after an insertion.
      int64_t end = int64_t(start.size());
      for (int round = 0; round < 4; ++round) {
        // Neighbouring threads start with opposite directions and then alternate. The check at the
        // end of the case repeats this expression and has to stay the same.
        const bool toStart = (round + i) % 2 == 0;
        MoveByKibibytes(h, toStart ? 22 : 6, toStart ? 6 : 22, end);
        end += toStart ? -16 : 16;
      }
      // A failed assertion in MoveByKibibytes does not stop this thread, but the length is then
      // likely to differ. The seek also flushes before the close.
      if (V_RedirectedSeek(h, 0, 2) != end) ++failures;
      if (V_RedirectedClose(h) != 0) ++failures;
    });
  }
  std::thread rewriter([&] {
    V_HFILE h = Open(shared.Path(), 2);
    if (h == V_HFILE_INVALID) { ++failures; return; }
    Bytes block(4096);
    // Runs at least 200 rounds and then for as long as the moves take, so the file keeps changing
    // under the reader even when the moves finish early.
    for (int k = 0; !movesDone || k < 200; ++k) {
      std::fill(block.begin(), block.end(), uint8_t(k));
      const int64_t at = int64_t(k % 64) * 4096;
      if (V_RedirectedSeek(h, at, 0) != at) ++failures;
      if (V_RedirectedWrite(h, block.data(), 4096) != 4096) ++failures;
      if (V_RedirectedSeek(h, 0, 2) != 64 * 4096) ++failures;  // flushes
    }
    V_RedirectedClose(h);
  });
  std::thread reader([&] {
    V_HFILE h = Open(shared.Path(), 0);
    if (h == V_HFILE_INVALID) { ++failures; return; }
    uint8_t block[4096];
    for (int k = 0; !movesDone || k < 200; ++k) {
      // 7 and 64 have no common factor, so the reader visits all 64 blocks, in an order other than
      // the writer's.
      const int64_t at = int64_t((k * 7) % 64) * 4096;
      if (V_RedirectedSeek(h, at, 0) != at) ++failures;
      // Only the length is checked. The writer replaces blocks without changing the size of the
      // file, so every read must return all 4096 bytes.
      if (V_RedirectedRead(h, block, 4096) != 4096) ++failures;
    }
    V_RedirectedClose(h);
  });
  for (std::thread& th : threads) th.join();
  // Set only after the moving threads have ended, because the other two loops run until they see
  // it. Setting it before their joins is what lets those joins return.
  movesDone = true;
  rewriter.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kThreads; ++i) {
    Bytes expect = start;
    for (int round = 0; round < 4; ++round) {
      const bool toStart = (round + i) % 2 == 0;
      // The moves are replayed in memory in the same order. Each one works on the result of the
      // last, since a deletion after an insertion does not restore the first bytes in general.
      expect = Moved(expect, toStart ? 22 : 6, toStart ? 6 : 22);
    }
    EXPECT_TRUE(own[i]->Read() == expect) << "thread " << i;
  }
}

// Small writes from many threads: each thread's own file gets exactly its
// bytes in order across many buffer flushes; writes to one shared handle
// stay whole records; every call is counted, on threads that have ended
// too; a handle closed under a writer fails that writer's later calls and
// nothing else.
TEST_F(Kernel, ConcurrentSmallWritesKeepEveryFileAndCount) {
  constexpr int kThreads = 6;
  constexpr int kCodes = 40000;  // 80000 bytes: more than one buffer
  std::vector<std::unique_ptr<dt::TempFile>> own;
  for (int i = 0; i < kThreads; ++i) own.push_back(std::make_unique<dt::TempFile>());
  dt::TempFile shared;
  // One handle for all threads. It has to outlive them, which holds because they are joined before
  // this scope ends.
  File sharedFile(Open(shared.Path(), 0x102, 0x80));
  ASSERT_NE(sharedFile.h, V_HFILE_INVALID);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      V_HFILE h = Open(own[i]->Path(), 0x102, 0x80);
      if (h == V_HFILE_INVALID) { ++failures; return; }
      for (int k = 0; k < kCodes; ++k) {
        const uint8_t code[2] = {uint8_t(i), uint8_t(k)};
        if (V_RedirectedWrite(h, code, 2) != 2) ++failures;
        // Thread, low byte and high byte of the counter, then a fixed mark. The mark at every
        // fourth byte shows that no record was split by another thread's write.
        const uint8_t record[4] = {uint8_t(i), uint8_t(k), uint8_t(k >> 8), 0xA5};
        if (V_RedirectedWrite(sharedFile.h, record, 4) != 4) ++failures;
      }
      // Flushes and, at the end of the file, cuts nothing. It counts as one write, which is the +
      // 1 in the total below.
      if (V_RedirectedWrite(h, nullptr, 0) != 0) ++failures;
      if (V_RedirectedClose(h) != 0) ++failures;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread makes 40000 writes to its own file, 40000 to the shared one and one empty write,
  // 80001 in all and 480006 for six threads. The count must be taken before the main thread
  // flushes the shared handle, which is a write too.
  EXPECT_EQ(dibkit::ledger::Calls(FaultKind::kWrite), uint64_t(kThreads) * (2 * kCodes + 1));
  for (int i = 0; i < kThreads; ++i) {
    Bytes got = own[i]->Read();
    ASSERT_EQ(got.size(), size_t(2 * kCodes)) << "thread " << i;
    for (int k = 0; k < kCodes; ++k) {
      if (got[2 * k] != uint8_t(i) || got[2 * k + 1] != uint8_t(k)) {
        ADD_FAILURE() << "thread " << i << ": code " << k << " differs";
        break;
      }
    }
  }
  // The records may still be pending, and the file is read through its path next, so they are put
  // on disk first.
  ASSERT_EQ(V_RedirectedWrite(sharedFile.h, nullptr, 0), 0);
  Bytes all = shared.Read();
  ASSERT_EQ(all.size(), size_t(4) * kThreads * kCodes);
  // Holds the counter expected next from each thread. Records of different threads may mix freely,
  // but within one thread none may be missing, repeated or out of order.
  std::vector<int> next(kThreads, 0);  // each thread's records arrive in its order
  for (size_t r = 0; r < all.size(); r += 4) {
    const int t = all[r];
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(all[r + 3], 0xA5) << "a record at " << r << " was torn";
    ASSERT_EQ(all[r + 1] | all[r + 2] << 8, next[t] & 0xFFFF) << "thread " << t;
    ++next[t];
  }

  // A close on one thread while another writes to the same handle.
  dt::TempFile raced;
  V_HFILE h = Open(raced.Path(), 0x102, 0x80);
  ASSERT_NE(h, V_HFILE_INVALID);
  std::atomic<bool> started{false};
  std::atomic<int> afterMiss{0};
  std::thread writer([&] {
    int misses = 0;
    // The writer ends only through failures, so the loop depends on the close making every later
    // write return -1. Ten misses give a wrongly revived handle several chances to show itself.
    while (misses < 10) {
      const int32_t n = V_RedirectedWrite(h, "ab", 2);
      started = true;
      if (n == -1) ++misses;
      else if (misses > 0 || n != 2) ++afterMiss;  // a write that worked after one missed
    }
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(V_RedirectedClose(h), 0);
  writer.join();
  EXPECT_EQ(afterMiss.load(), 0);
  // Each write is 2 bytes, so an odd size would mean that the close kept half of one. A missing
  // file gives -1 and fails the check as well.
  EXPECT_EQ(FileSize(raced.Path()) % 2, 0);
  EXPECT_FALSE(dibkit::ledger::Snapshot().errors.empty());  // the misses are recorded
  dibkit::ledger::Reset();
}

}  // namespace
