// Temporary files beside their targets, and their removal when the command
// is interrupted: a signal handler can only unlink names it already holds,
// so every live temporary name sits in a fixed table of slots.
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibkit::tool {

namespace {

mode_t g_umask = 022;

// One slot per temporary file alive at once (one per batch worker, one for
// every other command). A file without a free slot is still removed on every
// road out but an interrupt; the table is far larger than any --jobs in use.
constexpr int kSlots = 256;
constexpr size_t kPathMax = 4096;
char g_paths[kSlots][kPathMax];
std::atomic<int> g_state[kSlots];  // 0 free, 1 being filled, 2 a name to remove

int Register(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (g_state[i].compare_exchange_strong(expected, 1)) {
      std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
      g_state[i].store(2);
      return i;
    }
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_state[slot].store(0);
}

extern "C" void RemoveTemporaries(int signal) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_state[i].load() == 2) (void)::unlink(g_paths[i]);
  }
  // End as the signal would have ended the command.
  std::signal(signal, SIG_DFL);
  (void)std::raise(signal);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAllFd(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SyncPath(const std::string& path, int extraFlags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void InitFiles() {
  g_umask = ::umask(0);
  ::umask(g_umask);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveTemporaries;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(s, &action, nullptr);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CanOpenReadWrite(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TempFileBeside::TempFileBeside(std::string target) : target_(std::move(target)) {
  // Through a symbolic link to the file it names, as writing in place
  // would: the link stays a link.
  struct stat st;
  if (::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(target_.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
}

TempFileBeside::~TempFileBeside() { Remove(); }

void TempFileBeside::Remove() {
  if (!path_.empty() && !committed_) (void)::unlink(path_.c_str());
  Unregister(slot_);
  slot_ = -1;
  path_.clear();
}

int32_t TempFileBeside::Create() {
  Remove();
  committed_ = false;
  std::string pattern = FolderOf(target_) + "/." + NameOf(target_) + ".dibkit-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return ERR_CREATE;
  path_ = name.data();
  slot_ = Register(path_);
  ::close(fd);
  return SUCCESS;
}

int32_t TempFileBeside::CreateAsCopy() {
  const int in = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ERR_OPEN;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return ERR_OPEN;
  }
  int32_t status = Create();
  const int out = status == SUCCESS ? ::open(path_.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (status == SUCCESS && out < 0) status = ERR_CREATE;
  std::vector<uint8_t> buffer(1 << 16);
  while (status == SUCCESS) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = ERR_READ;
    if (n <= 0) break;
    if (!WriteAllFd(out, buffer.data(), static_cast<size_t>(n))) status = ERR_WRITE;
  }
  if (status == SUCCESS && ::fsync(out) != 0) status = ERR_WRITE;
  if (out >= 0 && ::close(out) != 0 && status == SUCCESS) status = ERR_WRITE;
  ::close(in);
  if (status != SUCCESS) Remove();
  return status;
}

int32_t TempFileBeside::Commit(bool sync, bool keepExisting, bool* existed) {
  if (existed != nullptr) *existed = false;
  if (path_.empty()) return ERR_CREATE;
  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~g_umask);
  if (::chmod(path_.c_str(), mode) != 0) return ERR_WRITE;
  // Keeping the owner works only for a privileged user; anyone else keeps
  // the file as theirs, as any editor that saves by renaming does.
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)!::chown(path_.c_str(), st.st_uid, st.st_gid);
  }
  if (sync && !SyncPath(path_, 0)) return ERR_WRITE;
  if (keepExisting) {
    // Never over a file that appeared meanwhile: the rename itself refuses a
    // name that is taken. A file system without that kind of rename gets a
    // look first, which leaves only a moment between the two.
    int st2 = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (st2 != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
      struct stat now;
      if (::lstat(target_.c_str(), &now) == 0) {
        errno = EEXIST;
      } else {
        st2 = std::rename(path_.c_str(), target_.c_str());
      }
    }
    if (st2 != 0) {
      if (errno != EEXIST) return ERR_CREATE;
      if (existed != nullptr) *existed = true;
      return SUCCESS;
    }
  } else if (std::rename(path_.c_str(), target_.c_str()) != 0) {
    return ERR_CREATE;
  }
  committed_ = true;
  Unregister(slot_);
  slot_ = -1;
  if (sync) (void)SyncPath(FolderOf(target_), O_DIRECTORY);
  return SUCCESS;
}

}  // namespace dibkit::tool
