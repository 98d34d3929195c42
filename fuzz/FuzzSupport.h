// Shared pieces of the fuzz targets: an in-memory file the filter can open by
// name, a reader that takes the call's parameters from the end of the input,
// and the ledger check that every input ends with.
#ifndef DIBKIT_FUZZ_SUPPORT_H
#define DIBKIT_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fz {

using Bytes = std::vector<uint8_t>;

// One file for the whole process (a memfd where the kernel has them, else a
// file in a private temporary folder), rewritten for every input and opened
// by the host through its path like any other file.
class MemFile {
 public:
  static MemFile& Get();
  // Replaces the contents; aborts when the file cannot be written.
  void Write(const uint8_t* data, size_t size);
  const std::string& Path() const { return path_; }

 private:
  MemFile();
  int fd_ = -1;
  std::string path_;
};

// Takes parameters from the end of the input, one field at a time; what is
// left in front of them is the file. Fields past the start read as 0.
class Trailer {
 public:
  Trailer(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return size_ == 0 ? 0 : data_[--size_]; }
  uint16_t U16() { uint16_t lo = U8(); return static_cast<uint16_t>(lo | (U8() << 8)); }
  uint32_t U32() { uint32_t lo = U16(); return lo | (static_cast<uint32_t>(U16()) << 16); }
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Aborts, after printing what is outstanding, when the host still holds an
// allocation, a file or a global block on the fuzz target's behalf.
void CheckLedgerBalanced(const char* where);

// Prints the problem and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what);

// Inputs that the replay program runs for each saved file: the file with a
// few chosen trailers, so that one corpus file reaches several roads. Each
// target defines it.
std::vector<Bytes> ReplayVariants(const Bytes& file);

}  // namespace fz

#endif  // DIBKIT_FUZZ_SUPPORT_H
