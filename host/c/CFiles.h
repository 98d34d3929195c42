// Files the C interface needs beside the host's C++ API (whose safe road
// writes every save and page deletion): a file that holds a caller's bytes
// for the codec to read or write by name, a packed DIB as a bitmap file, and
// a cursor's hot spot from its directory.
#ifndef DIBKIT_HOST_C_CFILES_H
#define DIBKIT_HOST_C_CFILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dibkit::c {

// Bytes in a file of their own that no other process sees and that is gone
// when the object is: an anonymous memory file where the system has one,
// else an unlinked-at-the-end temporary file.
class MemoryFile {
 public:
  MemoryFile() = default;
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // A file holding `size` bytes of `data`; ERR_CREATE or ERR_WRITE.
  int32_t Open(const void* data, size_t size);
  // A name that opens the file.
  const std::string& path() const { return path_; }
  // What the file holds now; ERR_READ.
  int32_t ReadAll(std::vector<uint8_t>* out) const;

 private:
  int fd_ = -1;
  std::string path_;
  bool unlinkAtEnd_ = false;
};

// A packed DIB (an information header of 40, 108 or 124 bytes, colour
// masks or a palette, the pixels; no file header), as clipboards hold
// bitmaps: *out receives its bytes behind the 14-byte file header that makes
// them a bitmap file, so the codec reads them as it reads one. False for any
// other file (and for one that cannot be read: the codec reports that);
// then *status is SUCCESS, or ERR_MEMORY for a packed DIB of more than 2 GB.
bool PackedDibAsBitmap(const std::string& path, std::vector<uint8_t>* out, int32_t* status);

struct CursorHotspot {
  bool valid = false;
  int32_t x = 0;
  int32_t y = 0;
};

// The hot spot of image `page` (1 is the first) from a cursor file's
// directory; not valid for a file that is no cursor or has no such entry.
CursorHotspot ReadHotspot(const std::string& path, int32_t page);

}  // namespace dibkit::c

#endif  // DIBKIT_HOST_C_CFILES_H
