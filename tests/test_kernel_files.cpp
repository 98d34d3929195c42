// The host's redirected files (host/kernel/Files.cpp): open flags and names,
// buffered writes read back, truncation at the position, holes, every read
// beside a model file under random calls, the icon editor's moves either way,
// two handles on one file, failed flushes, unknown handles, and moves and
// small writes on many threads. Every case ends with the ledger balanced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KernelTest.h"
#include "Support.h"

namespace {

using namespace kernel_test;
using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::Bytes;

// ---------------------------------------------------------------------------
// Files

TEST_F(Kernel, OpenMapsRuntimeFlagsAndRefusesUnknownBits) {
  dt::TempFile existing(Bytes{1, 2, 3});
  dt::TempFile fresh;
  struct Case {
    const char* name;
    bool useExisting;
    int32_t flags;
    bool opens;
  };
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
    File f(Open(c.useExisting ? existing.Path() : fresh.Path(), c.flags));
    EXPECT_EQ(f.h != V_HFILE_INVALID, c.opens);
  }
  // Opening never truncates, creating gives 0666 less the umask.
  EXPECT_EQ(FileSize(existing.Path()), 3);
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(fresh.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(V_RedirectedOpen(nullptr, 0, 0), V_HFILE_INVALID);
  EXPECT_EQ(Open("/tmp", 0), V_HFILE_INVALID);  // a folder
  EXPECT_EQ(dibkit::ledger::Opens(), 4u);       // the successful opens only
}

TEST_F(Kernel, OpenConvertsUtf16NamesAndRefusesBrokenOnes) {
  dt::TempFile dir;
  std::string name = dir.Path() + "-\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80.bin";  // ü € 😀
  {
    File f(Open(name, 0x102, 0x80));
    ASSERT_NE(f.h, V_HFILE_INVALID);
  }
  EXPECT_EQ(FileSize(name), 0);
  std::remove(name.c_str());
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(V_RedirectedOpen(unpaired, 0x102, 0x80), V_HFILE_INVALID);
  const char16_t lone[] = {0xDC00, 0};
  EXPECT_EQ(V_RedirectedOpen(lone, 0x102, 0x80), V_HFILE_INVALID);
}

TEST_F(Kernel, BufferedWritesReadBackAfterSeek) {
  dt::TempFile t;
  File f(Open(t.Path(), 0x102, 0x80));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  // Many small writes, as RLE codes are written, then a big one past the buffer.
  Bytes expect;
  for (int i = 0; i < 5000; ++i) {
    uint8_t b[2] = {uint8_t(i), uint8_t(i >> 8)};
    ASSERT_EQ(V_RedirectedWrite(f.h, b, 2), 2);
    expect.insert(expect.end(), b, b + 2);
  }
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  ASSERT_EQ(V_RedirectedWrite(f.h, big.data(), uint32_t(big.size())), int32_t(big.size()));
  expect.insert(expect.end(), big.begin(), big.end());
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 1), int64_t(expect.size()));
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 0), 0);
  Bytes got(expect.size() + 10);
  EXPECT_EQ(V_RedirectedRead(f.h, got.data(), uint32_t(got.size())), int32_t(expect.size()));
  got.resize(expect.size());
  EXPECT_EQ(got, expect);
  // Writing in the middle, then reading on without a seek sees the new bytes.
  EXPECT_EQ(V_RedirectedSeek(f.h, 4, 0), 4);
  ASSERT_EQ(V_RedirectedWrite(f.h, "\xAA\xBB", 2), 2);
  uint8_t next = 0;
  EXPECT_EQ(V_RedirectedRead(f.h, &next, 1), 1);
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
  EXPECT_EQ(V_RedirectedSeek(f.h, -1, 0), -1);
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 3), -1);
  EXPECT_EQ(V_RedirectedClose(f.h), 0);
  f.h = V_HFILE_INVALID;
  Bytes disk = t.Read();
  expect[4] = 0xAA;
  expect[5] = 0xBB;
  EXPECT_EQ(disk, expect);
}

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
  Bytes start(3000);
  for (size_t i = 0; i < start.size(); ++i) start[i] = uint8_t(i * 13 + 1);
  dt::TempFile t(start);
  File f(Open(t.Path(), 2));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  uint8_t b[64];
  ASSERT_EQ(V_RedirectedRead(f.h, b, 16), 16);  // fills the read window
  ASSERT_EQ(V_RedirectedSeek(f.h, 2990, 0), 2990);
  ASSERT_EQ(V_RedirectedWrite(f.h, "0123456789ABCDEF", 16), 16);  // pending, past the end
  ASSERT_EQ(V_RedirectedSeek(f.h, 0, 2), 3006);
  ASSERT_EQ(V_RedirectedWrite(f.h, "xy", 2), 2);                   // pending again
  ASSERT_EQ(V_RedirectedSeek(f.h, 20, 0), 20);
  EXPECT_EQ(V_RedirectedWrite(f.h, nullptr, 0), 0);
  EXPECT_EQ(FileSize(t.Path()), 20);
  EXPECT_EQ(t.Read(), Bytes(start.begin(), start.begin() + 20));
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 1), 20);
  EXPECT_EQ(V_RedirectedRead(f.h, b, 4), 0);
  ASSERT_EQ(V_RedirectedSeek(f.h, 8, 0), 8);
  EXPECT_EQ(V_RedirectedRead(f.h, b, 64), 12);
  EXPECT_EQ(Bytes(b, b + 12), Bytes(start.begin() + 8, start.begin() + 20));
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), 20);
}

// A seek past the end only moves the position; a write there leaves zeros
// in between, which reads see before and after the flush, and the size
// counts the pending bytes.
TEST_F(Kernel, SeekPastTheEndThenWriteLeavesAHole) {
  dt::TempFile t(Bytes(100, 7));
  File f(Open(t.Path(), 2));
  ASSERT_NE(f.h, V_HFILE_INVALID);
  EXPECT_EQ(V_RedirectedSeek(f.h, 5000, 0), 5000);
  EXPECT_EQ(V_RedirectedSeek(f.h, 1000, 1), 6000);
  EXPECT_EQ(FileSize(t.Path()), 100);  // nothing happened yet
  ASSERT_EQ(V_RedirectedWrite(f.h, "abc", 3), 3);
  Bytes expect(6003, 0);
  std::fill(expect.begin(), expect.begin() + 100, uint8_t(7));
  expect[6000] = 'a';
  expect[6001] = 'b';
  expect[6002] = 'c';
  // Read back before any flush, from the middle of the old bytes on.
  ASSERT_EQ(V_RedirectedSeek(f.h, 50, 0), 50);
  Bytes got(8000);
  ASSERT_EQ(V_RedirectedRead(f.h, got.data(), uint32_t(got.size())), 5953);
  got.resize(5953);
  EXPECT_EQ(got, Bytes(expect.begin() + 50, expect.end()));
  EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), 6003);
  EXPECT_EQ(t.Read(), expect);
  // Past the end by a window's worth and more, with a read in the hole
  // while the bytes behind it are still pending.
  ASSERT_EQ(V_RedirectedSeek(f.h, 200000, 0), 200000);
  ASSERT_EQ(V_RedirectedWrite(f.h, "z", 1), 1);
  ASSERT_EQ(V_RedirectedSeek(f.h, 7000, 0), 7000);
  uint8_t hole[16];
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
  char kind;   // 'r' read, 'w' write (bytes derived from the op's place), 't' 0-byte write
  int64_t at;  // seek from the start to here first
  uint32_t n;
};

// A file's contents as every call should see them.
struct FileModel {
  Bytes bytes;
  int64_t pos = 0;
  void Write(const uint8_t* p, size_t n) {
    if (bytes.size() < size_t(pos) + n) bytes.resize(size_t(pos) + n, 0);
    std::memcpy(bytes.data() + pos, p, n);
    pos += int64_t(n);
  }
  Bytes Read(size_t n) {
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
      model->bytes.resize(size_t(op.at), 0);
    } else {
      Bytes got(op.n);
      const int32_t r = V_RedirectedRead(h, got.data(), op.n);
      const Bytes expect = model->Read(op.n);
      if (r < 0 || Bytes(got.begin(), got.begin() + r) != expect) {
        ADD_FAILURE() << "read gave " << r << " bytes, expected " << expect.size()
                      << (r == int32_t(expect.size()) ? " (contents differ)" : "");
        return false;
      }
    }
    if (V_RedirectedSeek(h, 0, 1) != model->pos) {
      ADD_FAILURE() << "position";
      return false;
    }
  }
  return true;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + (i >> 8) + seed);
  return b;
}

TEST_F(Kernel, ReadsSeeEveryEarlierWrite) {
  struct Case {
    const char* name;
    std::vector<FileOp> ops;
  };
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
    if (!RunFileOps(f.h, &model, c.ops)) continue;
    EXPECT_EQ(V_RedirectedSeek(f.h, 0, 2), int64_t(model.bytes.size()));
    EXPECT_TRUE(t.Read() == model.bytes) << "the disk differs";
  }
}

// Random reads, writes and truncations of every size, near one another and
// far apart, against the model: what the cases above do not think of.
TEST_F(Kernel, RandomReadsAndWritesMatchAModelFile) {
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
    int64_t last = 0;
    std::vector<FileOp> ops;
    for (int i = 0; i < 3000; ++i) {
      const uint32_t roll = pick(0, 99);
      const char kind = roll < 48 ? 'w' : roll < 97 ? 'r' : 't';
      uint32_t n = 0;
      if (kind != 't') {
        const uint32_t size = pick(0, 9);
        n = size < 3 ? pick(1, 8) : size < 8 ? pick(1, 2048) : size < 9 ? pick(2049, 40000)
                                                                          : pick(60000, 70000);
      }
      const int64_t size = int64_t(model.bytes.size());
      const uint32_t where = pick(0, 9);
      int64_t at = where < 6 ? last + int64_t(pick(0, 4000)) - 2000  // near the last call
                   : where < 8 ? size - int64_t(pick(0, 3000))       // near the end
                               : int64_t(pick(0, uint32_t(size) + 100000));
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
  if (to < from) {
    for (int64_t s = from, d = to;;) {
      ASSERT_EQ(V_RedirectedSeek(h, s, 0), s);
      const int32_t n = V_RedirectedRead(h, chunk, sizeof chunk);
      ASSERT_EQ(n, int32_t(std::min<int64_t>(1024, end - s)));
      ASSERT_EQ(V_RedirectedSeek(h, d, 0), d);
      ASSERT_EQ(V_RedirectedWrite(h, chunk, uint32_t(n)), n);
      s += n;
      d += n;
      if (n != 1024) break;
    }
    ASSERT_EQ(V_RedirectedWrite(h, nullptr, 0), 0);
    return;
  }
  ASSERT_EQ(V_RedirectedSeek(h, end, 0), end);
  const Bytes gap(size_t(to - from), 0);
  ASSERT_EQ(V_RedirectedWrite(h, gap.data(), uint32_t(gap.size())), int32_t(gap.size()));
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
    expect.insert(expect.begin() + from, start.begin() + from, start.begin() + to);
  }
  return expect;
}

// The icon editor's moves either way, then the offsets of the entries, 16
// bytes read and written back each. Checked before the flush through the
// handle and after it on disk.
TEST_F(Kernel, MovesOfAKibibyteEitherWayKeepEveryByte) {
  const Bytes start = Pattern(300000 + 333, 5);
  for (const bool toStart : {true, false}) {
    SCOPED_TRACE(toStart ? "toward the start" : "toward the end");
    dt::TempFile t(start);
    File f(Open(t.Path(), 2));
    ASSERT_NE(f.h, V_HFILE_INVALID);
    const int64_t from = toStart ? 22 : 6;
    const int64_t to = toStart ? 6 : 22;
    const int64_t end = V_RedirectedSeek(f.h, 0, 2);
    ASSERT_EQ(end, int64_t(start.size()));
    MoveByKibibytes(f.h, from, to, end);
    if (HasFatalFailure()) return;
    Bytes expect = Moved(start, from, to);
    // The offsets: add 1 to the first byte of each of 200 16-byte entries.
    for (int64_t at = 6; at < 6 + 200 * 16; at += 16) {
      uint8_t entry[16];
      ASSERT_EQ(V_RedirectedSeek(f.h, at, 0), at);
      ASSERT_EQ(V_RedirectedRead(f.h, entry, 16), 16);
      ++entry[0];
      ++expect[size_t(at)];
      ASSERT_EQ(V_RedirectedSeek(f.h, at, 0), at);
      ASSERT_EQ(V_RedirectedWrite(f.h, entry, 16), 16);
    }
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
  dt::TempFile t(Pattern(5000, 9));
  File reader(Open(t.Path(), 0));
  File writer(Open(t.Path(), 2));
  ASSERT_NE(reader.h, V_HFILE_INVALID);
  ASSERT_NE(writer.h, V_HFILE_INVALID);
  uint8_t b[8];
  ASSERT_EQ(V_RedirectedRead(reader.h, b, 8), 8);  // the reader's window holds the file
  ASSERT_EQ(V_RedirectedSeek(writer.h, 100, 0), 100);
  ASSERT_EQ(V_RedirectedWrite(writer.h, "NEWBYTES", 8), 8);
  ASSERT_EQ(V_RedirectedSeek(writer.h, 0, 2), 5000);
  ASSERT_EQ(V_RedirectedWrite(writer.h, "TAIL", 4), 4);
  ASSERT_EQ(V_RedirectedWrite(writer.h, nullptr, 0), 0);
  ASSERT_EQ(V_RedirectedSeek(reader.h, 100, 0), 100);
  ASSERT_EQ(V_RedirectedRead(reader.h, b, 8), 8);
  EXPECT_EQ(std::string(b, b + 8), "NEWBYTES");
  ASSERT_EQ(V_RedirectedSeek(reader.h, 4998, 0), 4998);
  EXPECT_EQ(V_RedirectedRead(reader.h, b, 8), 6);
  EXPECT_EQ(std::string(b + 2, b + 6), "TAIL");
  EXPECT_EQ(V_RedirectedSeek(reader.h, 0, 2), 5004);
}

TEST_F(Kernel, FailedFlushFailsTheCallThatCausedIt) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  File full(Open("/dev/full", 2));
  ASSERT_NE(full.h, V_HFILE_INVALID);
  ASSERT_EQ(V_RedirectedWrite(full.h, "abcd", 4), 4);  // buffered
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
  EXPECT_NE(V_RedirectedWrite(full.h, chunk.data(), uint32_t(chunk.size())), 40000);

  // Writing through a read-only handle fails at the first checked flush.
  dt::TempFile t(Bytes(4, 0));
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
  V_HFILE h = Open(t.Path(), 0);
  EXPECT_EQ(V_RedirectedClose(h), 0);
  EXPECT_EQ(V_RedirectedClose(h), -1);  // closed twice
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  EXPECT_EQ(s.errors.size(), 5u);
  EXPECT_FALSE(s.Balanced());
  dibkit::ledger::Reset();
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
  for (int i = 0; i < kThreads; ++i) own.push_back(std::make_unique<dt::TempFile>(start));
  dt::TempFile shared(Bytes(64 * 4096, 0));
  std::atomic<int> failures{0};
  std::atomic<bool> movesDone{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      V_HFILE h = Open(own[i]->Path(), 2);
      if (h == V_HFILE_INVALID) { ++failures; return; }
      int64_t end = int64_t(start.size());
      for (int round = 0; round < 4; ++round) {
        const bool toStart = (round + i) % 2 == 0;
        MoveByKibibytes(h, toStart ? 22 : 6, toStart ? 6 : 22, end);
        end += toStart ? -16 : 16;
      }
      if (V_RedirectedSeek(h, 0, 2) != end) ++failures;
      if (V_RedirectedClose(h) != 0) ++failures;
    });
  }
  std::thread rewriter([&] {
    V_HFILE h = Open(shared.Path(), 2);
    if (h == V_HFILE_INVALID) { ++failures; return; }
    Bytes block(4096);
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
      const int64_t at = int64_t((k * 7) % 64) * 4096;
      if (V_RedirectedSeek(h, at, 0) != at) ++failures;
      if (V_RedirectedRead(h, block, 4096) != 4096) ++failures;
    }
    V_RedirectedClose(h);
  });
  for (std::thread& th : threads) th.join();
  movesDone = true;
  rewriter.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kThreads; ++i) {
    Bytes expect = start;
    for (int round = 0; round < 4; ++round) {
      const bool toStart = (round + i) % 2 == 0;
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
        const uint8_t record[4] = {uint8_t(i), uint8_t(k), uint8_t(k >> 8), 0xA5};
        if (V_RedirectedWrite(sharedFile.h, record, 4) != 4) ++failures;
      }
      if (V_RedirectedWrite(h, nullptr, 0) != 0) ++failures;
      if (V_RedirectedClose(h) != 0) ++failures;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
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
  ASSERT_EQ(V_RedirectedWrite(sharedFile.h, nullptr, 0), 0);
  Bytes all = shared.Read();
  ASSERT_EQ(all.size(), size_t(4) * kThreads * kCodes);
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
  EXPECT_EQ(FileSize(raced.Path()) % 2, 0);
  EXPECT_FALSE(dibkit::ledger::Snapshot().errors.empty());  // the misses are recorded
  dibkit::ledger::Reset();
}


}  // namespace
