// Shared test helpers: a byte builder for fixtures made in code, temporary
// files, readable statuses and the ledger check every case ends with.
#ifndef DIBKIT_TEST_SUPPORT_H
#define DIBKIT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "BmpHost.h"
#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"

namespace dt {

using Bytes = std::vector<uint8_t>;

// Little-endian byte builder with named helpers for the common headers.
class ByteBuilder {
 public:
  ByteBuilder& U8(uint32_t v) { b_.push_back(static_cast<uint8_t>(v)); return *this; }
  ByteBuilder& U16(uint32_t v) { U8(v); U8(v >> 8); return *this; }
  ByteBuilder& U32(uint32_t v) { U16(v); U16(v >> 16); return *this; }
  ByteBuilder& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  ByteBuilder& Raw(std::initializer_list<uint8_t> bytes) { b_.insert(b_.end(), bytes); return *this; }
  ByteBuilder& Raw(const Bytes& bytes) { b_.insert(b_.end(), bytes.begin(), bytes.end()); return *this; }
  ByteBuilder& Fill(size_t n, uint8_t v = 0) { b_.insert(b_.end(), n, v); return *this; }
  ByteBuilder& Ascii(const char* s) { while (*s) U8(static_cast<uint8_t>(*s++)); return *this; }
  // Overwrite at an absolute offset (grows the buffer when needed).
  ByteBuilder& Put32(size_t at, uint32_t v) {
    if (b_.size() < at + 4) b_.resize(at + 4);
    for (int i = 0; i < 4; ++i) b_[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  ByteBuilder& Put16(size_t at, uint32_t v) {
    if (b_.size() < at + 2) b_.resize(at + 2);
    b_[at] = static_cast<uint8_t>(v); b_[at + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  ByteBuilder& Truncate(size_t n) { if (b_.size() > n) b_.resize(n); return *this; }
  size_t Size() const { return b_.size(); }
  const Bytes& Build() const { return b_; }

  // 14-byte "BM" file header with the given pixel-data offset (size field is
  // patched by Finish()).
  ByteBuilder& FileHeader(uint32_t pixelOffset) {
    Ascii("BM"); U32(0); U16(0); U16(0); U32(pixelOffset); return *this;
  }
  // 40-byte information header.
  ByteBuilder& Info40(int32_t w, int32_t h, uint16_t bpp, uint32_t compression = 0,
                      uint32_t colorsUsed = 0, int32_t xppm = 0, int32_t yppm = 0) {
    U32(40); I32(w); I32(h); U16(1); U16(bpp); U32(compression); U32(0);
    I32(xppm); I32(yppm); U32(colorsUsed); U32(0); return *this;
  }
  // 12-byte core header.
  ByteBuilder& Core12(uint16_t w, uint16_t h, uint16_t bpp) {
    U32(12); U16(w); U16(h); U16(1); U16(bpp); return *this;
  }
  // n palette entries of 4 bytes (entry i = i, i, i, 0xEE so tests can see the
  // reserved byte forced to 0).
  ByteBuilder& Palette4(int n) {
    for (int i = 0; i < n; ++i) { U8(i); U8(i); U8(i); U8(0xEE); }
    return *this;
  }
  // Patch the file size field of a "BM" file.
  ByteBuilder& Finish() { if (b_.size() >= 6 && b_[0] == 'B') Put32(2, static_cast<uint32_t>(b_.size())); return *this; }

 private:
  Bytes b_;
};

// A file in a fresh temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const Bytes& contents, const std::string& name = "f.bin");
  TempFile();  // a path in a fresh directory, no file yet
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return path_; }
  std::u16string Path16() const { return dibkit::ToUtf16(path_); }
  Bytes Read() const;

 private:
  std::string dir_;
  std::string path_;
};

// What a record-level load delivered: the first `keep` bytes of every row,
// its index and its flags. RecordRow is the row callback that fills it
// (pUserData = the Delivered); it checks that rows come one at a time with
// indexes counted from 0.
struct Delivered {
  int32_t keep = 0;
  std::vector<Bytes> rows;
  std::vector<int32_t> indexes;
  std::vector<uint32_t> flags;
};
int32_t RecordRow(_FILEINFO* info, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t flags,
                  int32_t index, int32_t lines, void* user);

// "ERR_FORMAT (-9)"
std::string Status(int32_t status);

// Ledger check: every allocation freed, every file closed. Returns a gtest
// assertion result naming what is left.
::testing::AssertionResult LedgerBalanced();

// The ledger fixture every test file's cases share: each case starts with no
// fault armed and the ledger's counts reset, and ends with the fault plan
// disarmed and the ledger balanced, so a case that leaves anything allocated,
// open, locked or held fails. A file's fixture derives from it (adding its
// own members), or is it under the file's suite name:
//   class Rle : public dt::LedgerTest {};
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Path of a file in the shared corpus ("bmpsuite/g/pal8.bmp").
std::string CorpusPath(const std::string& relative);
// Every regular file below a corpus folder, sorted.
std::vector<std::string> CorpusFiles(const std::string& relativeDir);
Bytes ReadFile(const std::string& path);

}  // namespace dt

#define EXPECT_STATUS(have, want) \
  EXPECT_EQ(dt::Status(have), dt::Status(want))
#define ASSERT_STATUS(have, want) \
  ASSERT_EQ(dt::Status(have), dt::Status(want))

#endif  // DIBKIT_TEST_SUPPORT_H
