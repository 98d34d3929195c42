/*
 * Gives bytes without a file name one that the codec can open, and reads two on-disk layouts
 * directly. A memory file is opened once, with a caller's bytes or empty, handed on by name, and
 * read back through the descriptor it has kept since opening; its destructor ends both descriptor
 * and name. The packed DIB test builds a complete bitmap file in a buffer, which can then be put
 * in such a memory file. The hot spot reader needs only the icon directory, not a decoded image.
 */
#include "CFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "BmpHost.h"
#include "dibkit/icons.h"

namespace dibkit::c {

namespace {

// A write may take fewer bytes than asked, so the loop advances by what was taken and goes on. An
// interrupted call is repeated, while a result of 0 counts as failure, or the loop could spin
// without progress.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// Bytes are put together low one first, so neither the machine's byte order nor the alignment of p
// matters: 28 00 in hexadecimal gives 40.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}


}  // namespace

// ---------------------------------------------------------------------------

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) (void)::close(fd_);
  // Only the temporary file has a name to remove; the /proc name goes away with the descriptor.
  if (unlinkAtEnd_) (void)::unlink(path_.c_str());
}

int32_t MemoryFile::Open(const void* data, size_t size) {
#if defined(__linux__) && defined(MFD_CLOEXEC) && !defined(__EMSCRIPTEN__)
  fd_ = ::memfd_create("dibkit", MFD_CLOEXEC);
  if (fd_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // The name works only where /proc is mounted.
    if (::access(path_.c_str(), R_OK | W_OK) != 0) {
      (void)::close(fd_);
      fd_ = -1;
    }
  }
#endif
  // Reached where there is no anonymous file or its name cannot be used. mkstemp replaces the X
  // characters in place, hence the writable, terminated copy of the name.
  if (fd_ < 0) {
    std::string name = TempFolder() + "/dibkit-memory-XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    fd_ = ::mkstemp(buf.data());
    if (fd_ < 0) return ERR_CREATE;
    path_ = buf.data();
    unlinkAtEnd_ = true;
  }
  if (size > 0 && !WriteAll(fd_, static_cast<const uint8_t*>(data), size)) return ERR_WRITE;
  return SUCCESS;
}

// The size is asked for at each call, because the codec may have written by name since Open. pread
// takes its own offset, so the position Open's writes left behind does not matter.
int32_t MemoryFile::ReadAll(std::vector<uint8_t>* out) const {
  out->clear();
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return ERR_READ;
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t r = ::pread(fd_, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ERR_READ;
    done += static_cast<size_t>(r);
  }
  return SUCCESS;
}

// ---------------------------------------------------------------------------

bool PackedDibAsBitmap(const std::string& path, std::vector<uint8_t>* out, int32_t* status) {
  *status = SUCCESS;
  out->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t head[40];
  bool packed = std::fread(head, 1, sizeof head, f) == sizeof head;
  const uint32_t headerSize = packed ? Get32(head) : 0;
  const uint16_t bits = packed ? Get16(head + 14) : 0;
  packed = packed && (headerSize == 40 || headerSize == 108 || headerSize == 124) &&
           Get16(head + 12) == 1 && static_cast<int32_t>(Get32(head + 4)) > 0 &&
           Get32(head + 8) != 0 &&
           (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32);
  long size = -1;
  if (packed && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // In 64 bits: `long` has 32 on WebAssembly, where 1 << 31 overflows it.
  if (packed && static_cast<int64_t>(size) > (int64_t{1} << 31)) {
    *status = ERR_MEMORY;
    packed = false;
  }
  if (packed && size >= 40 && std::fseek(f, 0, SEEK_SET) == 0) {
    const uint32_t compression = Get32(head + 16);
    const uint32_t used = Get32(head + 32);
    // The pixels follow the header, the three masks that a 40-byte header
    // with bit-fields has behind it, and the palette: the colours used, or
    // at 8 bits and fewer all 2^bits when that is 0.
    uint64_t offset = 14 + uint64_t{headerSize};
    if (headerSize == 40 && compression == 3) offset += 12;
    // With a 40-byte header, 8 bits and 0 colours used, the pixels start at 14 + 40 + 4 * 256 =
    // 1078.
    offset += 4 * uint64_t{used != 0 ? used : bits <= 8 ? (1u << bits) : 0u};
    const uint64_t fileSize = 14 + static_cast<uint64_t>(size);
    out->resize(static_cast<size_t>(fileSize));
    uint8_t* p = out->data();
    p[0] = 'B';
    p[1] = 'M';
    Put32(p + 2, static_cast<uint32_t>(fileSize));
    Put32(p + 6, 0);
    Put32(p + 10, offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(offset));
    packed = std::fread(p + 14, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
    if (!packed) out->clear();
  } else {
    packed = false;
  }
  std::fclose(f);
  return packed;
}

CursorHotspot ReadHotspot(const std::string& path, int32_t page) {
  CursorHotspot h;
  IconDirectory dir;
  if (page < 1 || ReadIconDirectory(path, &dir) != SUCCESS || dir.type != 2 ||
      static_cast<size_t>(page) > dir.entries.size()) {
    return h;
  }
  const IconEntry& e = dir.entries[static_cast<size_t>(page) - 1];
  h.valid = true;
  // In a cursor's directory entry the fields an icon uses for planes and bit count hold the hot
  // spot's x and y.
  h.x = e.planes;
  h.y = e.bitCount;
  return h;
}

}  // namespace dibkit::c
