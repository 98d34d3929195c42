#include "FuzzSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "dibkit/ledger.h"

namespace fz {

MemFile& MemFile::Get() {
  static MemFile file;
  return file;
}

MemFile::MemFile() {
  fd_ = memfd_create("dibkit-fuzz", MFD_CLOEXEC);
  if (fd_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // Some sandboxes hide /proc: fall back to a real file then.
    if (access(path_.c_str(), R_OK) == 0) return;
    close(fd_);
    fd_ = -1;
  }
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dibkit-fuzz-XXXXXX";
  if (!mkdtemp(dir.data())) Fail("cannot make a temporary folder");
  path_ = dir + "/input";
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) Fail("cannot create the input file");
  static std::string removeAtExit;
  removeAtExit = path_;
  atexit([] {
    unlink(removeAtExit.c_str());
    rmdir(removeAtExit.substr(0, removeAtExit.rfind('/')).c_str());
  });
}

void MemFile::Write(const uint8_t* data, size_t size) {
  if (ftruncate(fd_, 0) != 0) Fail("cannot truncate the input file");
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) Fail("cannot write the input file");
    done += static_cast<size_t>(n);
  }
}

void CheckLedgerBalanced(const char* where) {
  dibkit::LedgerSnapshot snapshot = dibkit::ledger::Snapshot();
  if (snapshot.Balanced()) return;
  fprintf(stderr, "dibkit fuzz: %s left resources behind:\n%s\n", where,
          snapshot.Describe().c_str());
  abort();
}

void Fail(const char* what) {
  fprintf(stderr, "dibkit fuzz: %s\n", what);
  abort();
}

}  // namespace fz
