// What the kernel's test files share: the path tracked calls name, a host
// file handle and a bitmap record that release themselves, and the host's
// open of a UTF-8 path.
#ifndef DIBKIT_TEST_KERNEL_TEST_H
#define DIBKIT_TEST_KERNEL_TEST_H

#include <sys/stat.h>

#include <string>

#include "Support.h"

namespace kernel_test {

inline constexpr const char* kPath = BMP_TRACKED_PATH;

// The kernel's cases: the ledger fixture under the suite name they share.
class Kernel : public dt::LedgerTest {};

// A host file handle closed on scope exit.
struct File {
  V_HFILE h;
  explicit File(V_HFILE v) : h(v) {}
  ~File() { if (h != V_HFILE_INVALID) V_RedirectedClose(h); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

inline V_HFILE Open(const std::string& path, int32_t flags, int32_t mode = 0x100) {
  std::u16string name = dibkit::ToUtf16(path);
  return V_RedirectedOpen(name.c_str(), flags, mode);
}

inline off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A host bitmap record released on scope exit.
struct Bmp {
  alignas(8) _BITMAPHANDLE b{};
  ~Bmp() { V_FreeBitmap(&b); }
  _BITMAPHANDLE* operator->() { return &b; }
  _BITMAPHANDLE* get() { return &b; }
};

}  // namespace kernel_test

#endif  // DIBKIT_TEST_KERNEL_TEST_H
