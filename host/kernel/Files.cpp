// Redirected file input and output over POSIX descriptors.
//
// A handle is an id in the host's own table, never a descriptor, so a stale
// or made-up handle can only miss the table. Writes are gathered in a buffer
// of the file's own (the filter writes every RLE code on its own) and flushed
// before any read, seek, truncation or close; a flush that fails makes the
// call that caused it fail, so a writer that ends with a checked 0-byte write
// or seek learns of every lost byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Kernel.h"

namespace {

using dibkit::FaultKind;
using dibkit::kernel::FaultHits;

constexpr size_t kWriteBufferBytes = 64 * 1024;

// C runtime open flags the filter passes.
constexpr int32_t kOpenAccessMask = 0x3;  // 0 read, 1 write, 2 read-write
constexpr int32_t kOpenCreate = 0x100;

struct HostFile {
  std::mutex mu;
  int fd = -1;
  std::vector<uint8_t> pending;  // written by the caller, not yet on disk
};

struct FileTable {
  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<HostFile>> files;
  int64_t next = 1;
};

FileTable& Table() {
  static FileTable* t = new FileTable;  // never destroyed: calls may run at exit
  return *t;
}

std::shared_ptr<HostFile> Find(V_HFILE h, const char* what) {
  FileTable& t = Table();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.files.find(h);
    if (it != t.files.end()) return it->second;
  }
  dibkit::kernel::NoteError(std::string(what) + " on a handle the host does not hold (" +
                            std::to_string(h) + ")");
  return nullptr;
}

// Writes all of [p, p + n) at the descriptor's position; false on any error.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Puts the pending bytes on disk. On failure they are dropped: the caller's
// status reports the loss, and later calls start from a clean buffer.
bool Flush(HostFile& f) {
  if (f.pending.empty()) return true;
  bool ok = WriteAll(f.fd, f.pending.data(), f.pending.size());
  f.pending.clear();
  return ok;
}

// UTF-16 to UTF-8; false on an unpaired surrogate. A lone U+DC80..U+DCFF
// stands for the raw byte of a file name that is not UTF-8 and becomes it.
bool Utf16ToUtf8(const char16_t* s, std::string* out) {
  out->clear();
  for (size_t i = 0; s[i] != 0; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t d = s[i + 1];
      if (d < 0xDC00 || d > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out->push_back(static_cast<char>(c - 0xDC00));
      continue;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

}  // namespace

extern "C" {

// Opens a file by its UTF-16 name. Flags are the C runtime's: access 0 read,
// 1 write, 2 read-write, plus 0x100 create; any other bit fails. A created
// file gets 0666 less the umask whatever the mode asks (0x80 or 0x100 on the
// C runtime). Never truncates; folders are refused. Returns a handle or -1.
V_HFILE V_RedirectedOpen(const char16_t* pszName, int32_t nFlags, int32_t nMode) {
  (void)nMode;
  if (FaultHits(FaultKind::kOpen)) return V_HFILE_INVALID;
  if (!pszName) return V_HFILE_INVALID;
  if ((nFlags & ~(kOpenAccessMask | kOpenCreate)) != 0) return V_HFILE_INVALID;
  int flags = O_CLOEXEC;
  switch (nFlags & kOpenAccessMask) {
    case 0: flags |= O_RDONLY; break;
    case 1: flags |= O_WRONLY; break;
    case 2: flags |= O_RDWR; break;
    default: return V_HFILE_INVALID;
  }
  if (nFlags & kOpenCreate) flags |= O_CREAT;
  std::string name;
  if (!Utf16ToUtf8(pszName, &name) || name.empty()) return V_HFILE_INVALID;
  int fd;
  do {
    fd = ::open(name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return V_HFILE_INVALID;
  // A folder opens for reading on POSIX but holds no bytes: refuse it here,
  // as the C runtime does, so that callers report an open failure.
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return V_HFILE_INVALID;
  }
  auto f = std::make_shared<HostFile>();
  f->fd = fd;
  FileTable& t = Table();
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    id = t.next++;
    t.files[id] = std::move(f);
  }
  dibkit::kernel::NoteOpen(id, name);
  return id;
}

// Reads up to uCount bytes; returns the count read (short at the end of the
// file or on an error) or -1 when the flush of pending writes fails.
int32_t V_RedirectedRead(V_HFILE hFile, void* pBuffer, uint32_t uCount) {
  bool fault = FaultHits(FaultKind::kRead);
  std::shared_ptr<HostFile> f = Find(hFile, "V_RedirectedRead");
  if (!f) return -1;
  if (fault) return 0;
  std::lock_guard<std::mutex> lock(f->mu);
  if (!Flush(*f)) return -1;
  if (uCount == 0) return 0;
  if (!pBuffer) return -1;
  size_t want = uCount > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : uCount;
  uint8_t* p = static_cast<uint8_t*>(pBuffer);
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(f->fd, p + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int32_t>(got);
}

// Buffers uCount bytes for writing; returns uCount, or less (-1) when the
// flush that makes room fails. A count of 0 flushes and ends the file at the
// current position: 0, or -1 when either fails.
int32_t V_RedirectedWrite(V_HFILE hFile, const void* pBuffer, uint32_t uCount) {
  bool fault = FaultHits(FaultKind::kWrite);
  std::shared_ptr<HostFile> f = Find(hFile, "V_RedirectedWrite");
  if (!f) return -1;
  if (fault) return uCount == 0 ? -1 : 0;
  std::lock_guard<std::mutex> lock(f->mu);
  if (uCount == 0) {
    if (!Flush(*f)) return -1;
    off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f->fd, pos) != 0) return -1;
    return 0;
  }
  if (!pBuffer) return -1;
  size_t n = uCount > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : uCount;
  const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
  if (f->pending.size() + n > kWriteBufferBytes && !Flush(*f)) return -1;
  if (n >= kWriteBufferBytes) {
    // Large writes go straight out; the buffer is empty here.
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(f->fd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    return done == 0 ? -1 : static_cast<int32_t>(done);
  }
  if (f->pending.capacity() < kWriteBufferBytes) f->pending.reserve(kWriteBufferBytes);
  f->pending.insert(f->pending.end(), p, p + n);
  return static_cast<int32_t>(n);
}

// Moves the position (origin 0 start, 1 current, 2 end); returns the new
// absolute position or -1 (bad origin, negative position, failed flush).
int64_t V_RedirectedSeek(V_HFILE hFile, int64_t nOffset, int32_t nOrigin) {
  bool fault = FaultHits(FaultKind::kSeek);
  std::shared_ptr<HostFile> f = Find(hFile, "V_RedirectedSeek");
  if (!f) return -1;
  if (fault) return -1;
  int whence;
  switch (nOrigin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return -1;
  }
  std::lock_guard<std::mutex> lock(f->mu);
  if (!Flush(*f)) return -1;
  off_t pos = ::lseek(f->fd, static_cast<off_t>(nOffset), whence);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

// Flushes (its failure cannot be reported: callers ignore this result) and
// closes. 0, or -1 for a handle the host does not hold.
int32_t V_RedirectedClose(V_HFILE hFile) {
  std::shared_ptr<HostFile> f;
  {
    FileTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.files.find(hFile);
    if (it != t.files.end()) {
      f = std::move(it->second);
      t.files.erase(it);
    }
  }
  if (!f) {
    dibkit::kernel::NoteError("V_RedirectedClose on a handle the host does not hold (" +
                              std::to_string(hFile) + ")");
    return -1;
  }
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(f->mu);
    if (!Flush(*f)) result = -1;
    if (::close(f->fd) != 0) result = -1;
    f->fd = -1;
  }
  dibkit::kernel::NoteClose(hFile);
  return result;
}

}  // extern "C"
