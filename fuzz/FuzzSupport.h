// Shared pieces of the fuzz targets: an in-memory file the filter can open by
// name, a scratch folder in memory for files that a target creates and
// removes, a reader that takes the call's parameters from the end of the
// input, a bitmap built from fuzzed parameters, and the checks that every
// input ends with.
#ifndef DIBKIT_FUZZ_SUPPORT_H
#define DIBKIT_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dibkit/dibkit.h"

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

// A private folder for files that a target creates, rewrites and removes by
// name (a save must be free to create its file): under /dev/shm where it
// exists, so that no input touches a disk, else under TMPDIR or /tmp.
// Emptied and removed at exit.
class ScratchDir {
 public:
  static ScratchDir& Get();
  // The path of `name` inside the folder.
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

 private:
  ScratchDir();
  std::string dir_;
};

// Whole-file helpers for the scratch files; Put aborts when it cannot write.
void PutFile(const std::string& path, const uint8_t* data, size_t size);
// False when the file does not exist (or cannot be read).
bool GetFile(const std::string& path, Bytes* out);
void RemoveFile(const std::string& path);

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

// Builds the trailer of a replay variant: fields in the order a target reads
// them, put behind a file so that Trailer hands them back in that order.
class TrailerBuilder {
 public:
  TrailerBuilder& U8(uint8_t v) { bytes_.push_back(v); return *this; }
  TrailerBuilder& U16(uint16_t v) { U8(static_cast<uint8_t>(v)); return U8(static_cast<uint8_t>(v >> 8)); }
  TrailerBuilder& U32(uint32_t v) { U16(static_cast<uint16_t>(v)); return U16(static_cast<uint16_t>(v >> 16)); }
  Bytes After(const Bytes& file) const {
    Bytes out = file;
    out.insert(out.end(), bytes_.rbegin(), bytes_.rend());
    return out;
  }

 private:
  Bytes bytes_;
};

// The status an armed fault makes a host call or callback return.
constexpr int32_t kFaultStatus = -1000;
// Fault byte: a value below the number of fault kinds times 8 arms the n-th
// call (1..8) of a kind and returns true; any other value arms nothing.
bool ArmFault(uint8_t f);
// The fault byte of a replay variant that arms nothing.
constexpr uint8_t kNoFault = 0xFF;

// A picture made from fuzzed parameters: the geometry, depth, colour order,
// view perspective, palette, resolutions and region of a host bitmap, pixels
// taken from `pixels` (repeated; a fixed pattern when empty). At most
// `maxPixels` pixels: a larger request is cut to fit. Returns false when the
// host refuses the bitmap (it then holds nothing).
struct PictureRequest {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 24;
  int32_t order = ORDER_BGR;
  int32_t viewPerspective = VIEW_BOTTOM_UP;
  int32_t paletteCount = -1;  // -1: keep the host's fixed palette
  bool region = false;
  int32_t xResolution = 0;
  int32_t yResolution = 0;
};
// Reads a request from the trailer: width and height up to `maxSide` (with
// an occasional side just around `edge`, where formats stop), depth, order,
// perspective, palette size, region and resolutions.
PictureRequest ReadPicture(Trailer* t, int32_t maxSide, int32_t edge);
bool MakePicture(const PictureRequest& r, const uint8_t* pixels, size_t size, uint64_t maxPixels,
                 dibkit::Bitmap* out);

// True for a status the codec defines (StatusName knows it).
bool DefinedStatus(int32_t status);
// Aborts with a message naming the call and the status when it is not one.
void CheckDefinedStatus(const char* where, int32_t status);

// Aborts, after printing what is outstanding, when the host still holds an
// allocation, a file or a global block on the fuzz target's behalf.
void CheckLedgerBalanced(const char* where);

// Prints the problem and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what);
// The same with a formatted message.
[[noreturn]] void Failf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Inputs that the replay program runs for each saved file: the file with a
// few chosen trailers, so that one corpus file reaches several roads. Each
// target defines it.
std::vector<Bytes> ReplayVariants(const Bytes& file);

}  // namespace fz

#endif  // DIBKIT_FUZZ_SUPPORT_H
