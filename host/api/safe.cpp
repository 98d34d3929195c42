// The safe road to a file: temporary files beside their targets, the edit
// lock, the copy of the target's metadata, direct writes to devices and
// FIFOs, the removal of copies left by killed writers, and the compaction of
// an edited icon. What the road promises is said in dibkit.h.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#ifndef __EMSCRIPTEN__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Compact.h"
#include "dibkit/dibkit.h"

namespace dibkit {

namespace {

// ---------------------------------------------------------------------------
// Names to remove on a signal. A handler can only unlink names it already
// holds, so every live temporary name sits in a fixed table of slots. A file
// without a free slot is still removed on every road out but a signal; the
// table is far larger than the writers one process runs at once.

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


// A writer between creating its temporary and registering its name would
// leave the file behind if the process ended then: creators count
// themselves in `g_creating` (with the cleanup signals blocked in their own
// thread), and the handler, once it has said the process is ending, waits
// for them before it removes the names.
std::atomic<bool> g_ending{false};
std::atomic<int> g_creating{0};

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void RemoveTemporaries(int signal) {
  g_ending.store(true);
  // Bounded: a creator only opens a file and fills a slot.
  for (int waited = 0; g_creating.load() > 0 && waited < 2000; ++waited) {
    struct timespec pause = {0, 1000000};
    (void)::nanosleep(&pause, nullptr);
  }
  for (int i = 0; i < kSlots; ++i) {
    if (g_state[i].load() == 2) (void)::unlink(g_paths[i]);
  }
  // End as the signal would have ended the process.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  (void)::sigaction(signal, &action, nullptr);
  (void)::raise(signal);
}

// Counts the calling thread as a creator of a temporary for its lifetime,
// with the cleanup signals blocked in that thread (its own handler would
// otherwise wait for itself). Not allowed once the process is ending.
class CreatingTemporary {
 public:
  CreatingTemporary() {
#ifndef __EMSCRIPTEN__
    sigset_t block;
    sigemptyset(&block);
    for (int s : kCleanupSignals) sigaddset(&block, s);
    masked_ = ::pthread_sigmask(SIG_BLOCK, &block, &before_) == 0;
#endif
    g_creating.fetch_add(1);
    allowed_ = !g_ending.load();
  }
  ~CreatingTemporary() {
    g_creating.fetch_sub(1);
#ifndef __EMSCRIPTEN__
    if (masked_) (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
#endif
  }
  CreatingTemporary(const CreatingTemporary&) = delete;
  CreatingTemporary& operator=(const CreatingTemporary&) = delete;
  bool allowed() const { return allowed_; }

 private:
  bool allowed_ = false;
#ifndef __EMSCRIPTEN__
  bool masked_ = false;
  sigset_t before_;
#endif
};

// ---------------------------------------------------------------------------
// Small file helpers.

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

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies `from` (from its position) to `to`. ERR_READ or ERR_WRITE. The
// kernel copies between files itself where it can (no trip through this
// process, a shared extent on file systems that have them).
int32_t CopyFd(int from, int to) {
#ifdef __linux__
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return SUCCESS;
    if (errno == EINTR) continue;
    // Not between these two files: the copy below does it.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? ERR_WRITE : ERR_READ;
  }
#endif
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERR_READ;
    if (n == 0) return SUCCESS;
    if (!WriteAll(to, buffer.data(), static_cast<size_t>(n))) return ERR_WRITE;
  }
}

bool ReadAllAt(int fd, std::vector<uint8_t>* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::pread(fd, out->data() + got, out->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A rename that refuses a name that is taken (EEXIST); ENOSYS where the C
// library has no such rename.
int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
  (void)from;
  (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file system (or platform) that keeps no locks: writes go on unlocked
// there, as they would with any other program.
bool NoLocks(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == ENOLCK; }

// flock, waited for; false only when the kernel refuses it.
bool LockWait(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return true;
    if (NoLocks(errno)) return true;
    if (errno != EINTR) return false;
  }
}

// flock without waiting: true when taken (or when there are no locks).
bool LockNow(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || NoLocks(errno); }

// The file a path names for writing: the path itself, or through symbolic
// links the file they name (created when missing). False with *why when a
// link leads nowhere usable.
bool ResolveTarget(const std::string& path, std::string* target, std::string* why) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at;
      if (hop == 0) return true;
      // A link whose target is missing: created when its folder exists.
      struct stat folder;
      if (::lstat(at.c_str(), &st) != 0 &&
          (::stat(FolderOf(at).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
        *why = path + " is a symbolic link to " + at + ", whose folder does not exist";
        return false;
      }
      return true;
    }
    std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = ::readlink(at.c_str(), link.data(), link.size() - 1);
    if (n < 0) {
      *why = "cannot read the symbolic link " + at;
      return false;
    }
    std::string next(link.data(), static_cast<size_t>(n));
    if (next.empty()) {
      *why = at + " is an empty symbolic link";
      return false;
    }
    if (next[0] != '/') next = FolderOf(at) + "/" + next;
    at = next;
  }
  *why = path + ": too many levels of symbolic links";
  return false;
}

// ---------------------------------------------------------------------------
// Copies left beside a target by writers that were killed. Every writer
// holds a lock on its temporary file while it lives; a file whose lock can
// be taken has no live writer. A folder is looked through at most once in a
// few seconds per process, so that a batch into one folder does not read it
// again for every output.

constexpr const char* kTempMark = ".dibkit-";

std::mutex g_sweptLock;
std::map<std::string, std::chrono::steady_clock::time_point> g_swept;

void RemoveIfAbandoned(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held;
  struct stat now;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &now) == 0 && SameFile(held, now)) {
    (void)::unlink(path.c_str());
  }
  ::close(fd);
}

void SweepLeftovers(const std::string& folder) {
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(g_sweptLock);
    auto it = g_swept.find(folder);
    if (it != g_swept.end() && now - it->second < std::chrono::seconds(5)) return;
    if (g_swept.size() > 1024) g_swept.clear();
    g_swept[folder] = now;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (const struct dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] != '.' || std::strstr(name, kTempMark) == nullptr) continue;
    // ".NAME.dibkit-XXXXXX": the mark and six characters end the name.
    const size_t len = std::strlen(name);
    const size_t mark = std::strlen(kTempMark);
    if (len < mark + 7 || std::strncmp(name + len - 6 - mark, kTempMark, mark) != 0) continue;
    found.push_back(folder + "/" + name);
  }
  ::closedir(dir);
  for (const std::string& path : found) RemoveIfAbandoned(path);
}

// ---------------------------------------------------------------------------
// Metadata an edit keeps.

void CopyAttributes(int from, int to) {
#ifdef __EMSCRIPTEN__
  // Emscripten's file systems hold no extended attributes (and its C
  // library has no calls for them): there is nothing to keep.
  (void)from;
  (void)to;
#else
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t n = ::fgetxattr(from, name, nullptr, 0);
    if (n < 0) continue;
    value.resize(static_cast<size_t>(n) + 1);
    const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
    // What the process may not set (a security label, a trusted name) it
    // cannot keep; everything else is copied.
    if (got >= 0) (void)::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0);
  }
#endif
}

// Owner and group first (a change of owner clears the set-id bits), then
// the mode, then the attributes (an access ACL sets the group bits itself).
void CopyMetadata(int from, const struct stat& st, int to) {
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    if (::fchown(to, st.st_uid, st.st_gid) != 0) (void)!::fchown(to, static_cast<uid_t>(-1), st.st_gid);
  }
  (void)::fchmod(to, st.st_mode & 07777);
  if (from >= 0) CopyAttributes(from, to);
}

bool IsIconHeader(const uint8_t* head, size_t size) {
  if (size < 6) return false;
  const unsigned reserved = head[0] | (head[1] << 8);
  const unsigned type = head[2] | (head[3] << 8);
  return reserved == 0 && (type == 1 || type == 2);
}

// The names in the target's own folder that are the same file.
std::string OtherNames(const std::string& target, const struct stat& st) {
  std::string names;
  const std::string folder = FolderOf(target);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  int listed = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    if (e->d_ino != st.st_ino || NameOf(target) == e->d_name) continue;
    struct stat other;
    const std::string path = folder + "/" + e->d_name;
    if (::lstat(path.c_str(), &other) != 0 || !SameFile(other, st)) continue;
    if (listed++ < 8) names += (names.empty() ? "" : ", ") + path;
  }
  ::closedir(dir);
  return names;
}

std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      static_cast<uint64_t>(::getpid()) << 32 ^
                                      static_cast<uint64_t>(
                                          std::chrono::steady_clock::now().time_since_epoch().count())};
  std::string s(6, 'x');
  for (char& c : s) c = kChars[random() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

namespace detail {
std::string NotIconWords(const std::string& path) {
  return path + " is not an icon or cursor file; it is left as it was";
}
}  // namespace detail

// ---------------------------------------------------------------------------

struct SafeWrite::State {
  std::string given;
  WriteOptions options;
  std::string target;
  std::string path;       // what the writer writes
  WriteReport report;
  bool begun = false;
  bool committed = false;
  bool direct = false;    // a device or FIFO: bytes staged in memory
  bool truncate = false;  // direct into a regular file: it ends where the bytes end
  bool existed = false;   // the target was a regular file at Begin
  bool notIcon = false;   // an edit that needs an icon found something else
  int tempFd = -1;        // the temporary (or memory) file, locked while it lives
  int slot = -1;
  int lockFd = -1;        // the target, locked (edits: from Begin to the rename)
  struct stat targetStat{};

  ~State() { Discard(); }

  void Discard() {
    if (!path.empty() && !committed && !direct && tempFd >= 0) (void)::unlink(path.c_str());
    Unregister(slot);
    slot = -1;
    if (tempFd >= 0) ::close(tempFd);
    tempFd = -1;
    Unlock();
  }

  void Unlock() {
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
  }

  int32_t Refuse(int32_t status, std::string words) {
    report.problem = std::move(words);
    return status;
  }

  // Locks the target as it is named now: a waiter that locked a file which
  // a rename replaced meanwhile locks the new one instead. False when the
  // target is gone (or was never there).
  bool LockTarget(struct stat* locked) {
    for (int tries = 0; tries < 1000; ++tries) {
      const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      struct stat held;
      if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || !LockWait(fd)) {
        ::close(fd);
        return false;
      }
      struct stat now;
      if (::stat(target.c_str(), &now) == 0 && SameFile(now, held)) {
        lockFd = fd;
        *locked = held;
        return true;
      }
      ::close(fd);
    }
    return false;
  }

  int32_t CreateTemp() {
    const std::string stem = FolderOf(target) + "/." + NameOf(target) + kTempMark;
    for (int tries = 0; tries < 100; ++tries) {
      const std::string name = stem + RandomSuffix();
      // 0666 less the umask (and the folder's default ACL), as a new file
      // of the target's name would get; a replacement takes the target's.
      // The name is registered before the file exists, so that a signal
      // never finds a temporary it cannot name.
      CreatingTemporary creating;
      if (!creating.allowed()) return ERR_CREATE;
      const int registered = Register(name);
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) Unregister(registered);
      if (fd < 0 && errno == EEXIST) continue;
      // A folder that is missing needs no more words than the status's.
      if (fd < 0 && errno == ENOENT) return ERR_CREATE;
      if (fd < 0) {
        return Refuse(ERR_CREATE, "cannot create a file in " + FolderOf(target) + " (" +
                                      std::strerror(errno) + ")");
      }
      // Locked before anything else: a sweep by another process that took
      // the lock first may have removed the name, so look again.
      struct stat held;
      struct stat now;
      if (!LockNow(fd) || ::fstat(fd, &held) != 0 ||
          ::lstat(name.c_str(), &now) != 0 || !SameFile(held, now)) {
        ::close(fd);
        Unregister(registered);
        continue;
      }
      tempFd = fd;
      path = name;
      slot = registered;
      return SUCCESS;
    }
    return Refuse(ERR_CREATE, "cannot create a file in " + FolderOf(target));
  }

  int32_t CreateMemoryFile() {
#ifdef __EMSCRIPTEN__
    int fd = -1;  // emscripten's C library has no memory files
#else
    int fd = ::memfd_create("dibkit", MFD_CLOEXEC);
#endif
    if (fd < 0) {
      // No memory files: an unnamed file in the temporary folder.
      const char* tmp = std::getenv("TMPDIR");
      fd = ::open(tmp != nullptr && *tmp ? tmp : "/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    }
    if (fd < 0) return Refuse(ERR_CREATE, "cannot make a file in memory to write " + target);
    tempFd = fd;
    path = "/proc/self/fd/" + std::to_string(fd);
    return SUCCESS;
  }

  int32_t Begin() {
    if (begun) return ERR_CREATE;
    begun = true;
    if (options.inPlace) {
      target = given;
      path = given;
      return SUCCESS;
    }
    // What the name stands for: a file that exists is found through its
    // links by the kernel (also through links such as /dev/stdout, whose
    // text names no file); only a missing one needs the links followed by
    // hand, to learn the name to create.
    struct stat st;
    bool exists = ::stat(given.c_str(), &st) == 0;
    target = given;
    struct stat link;
    bool nameless = false;
    if (exists && S_ISREG(st.st_mode) && ::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char* real = ::realpath(given.c_str(), nullptr);
      struct stat named;
      // A file reached only through a link with no name of its own behind it
      // (a deleted file, a memory file under /proc/self/fd) has no folder to
      // rename into: it is written directly, like a device.
      nameless = real == nullptr || ::stat(real, &named) != 0 || !SameFile(named, st);
      if (!nameless) target = real;
      std::free(real);
    }
    if (nameless) {
      if (options.keepExisting) {
        report.kept = true;
        return SUCCESS;
      }
      if (options.edit) {
        return Refuse(ERR_UNSUPPORTED, given + " has no name of its own to replace; an edit needs one");
      }
      direct = true;
      truncate = true;
      return CreateMemoryFile();
    } else if (!exists) {
      std::string why;
      if (!ResolveTarget(given, &target, &why)) return Refuse(ERR_CREATE, why);
      exists = ::stat(target.c_str(), &st) == 0;
    }
    if (exists && S_ISDIR(st.st_mode)) return Refuse(ERR_CREATE, given + " is a folder");
    if (exists && options.keepExisting) {
      report.kept = true;
      return SUCCESS;
    }
    if (!exists && options.edit && options.mustExist) {
      return Refuse(ERR_CREATE, given + " does not exist");
    }
    // Whether the user may write the file itself, as the kernel would
    // decide an open for writing.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM)) {
      return Refuse(ERR_CREATE, given + " is read-only");
    }
    if (exists && !S_ISREG(st.st_mode)) {
      if (options.edit) {
        return Refuse(ERR_UNSUPPORTED, given +
                                           " is not a regular file (a device, FIFO or socket); "
                                           "an edit needs one it can read back and rewrite");
      }
      direct = true;
      return CreateMemoryFile();
    }
    if (exists && st.st_nlink > 1) {
      const std::string others = OtherNames(target, st);
      return Refuse(ERR_CREATE,
                    given + " has " + std::to_string(st.st_nlink) +
                        " names (hard links" + (others.empty() ? "" : ": " + others) +
                        "); a new file would leave the other names the old content, so it is "
                        "not replaced: write a copy, or remove the other names");
    }
    SweepLeftovers(FolderOf(target));
    if (!options.edit) return CreateTemp();

    // An edit: the lock first, then the copy from the locked file.
    int32_t status = SUCCESS;
    struct stat locked;
    const bool have = exists && LockTarget(&locked);
    if (exists && !have && ::stat(target.c_str(), &st) == 0) {
      return Refuse(ERR_OPEN, "cannot read " + given);
    }
    if (!have && options.mustExist) return Refuse(ERR_CREATE, given + " does not exist");
    status = CreateTemp();
    if (status != SUCCESS || !have) return status;
    existed = true;
    targetStat = locked;
    if (::lseek(lockFd, 0, SEEK_SET) != 0) return ERR_READ;
    status = CopyFd(lockFd, tempFd);
    if (status == ERR_READ) return Refuse(status, "cannot read " + given);
    if (status != SUCCESS) return Refuse(status, "cannot write a copy of " + given);
    // Told at the end, so that the filter's refusal of the request itself
    // (a depth, a size) is what a bad request hears first.
    if (options.requireIcon && locked.st_size > 0) {
      uint8_t head[6] = {};
      const ssize_t n = ::pread(tempFd, head, sizeof head, 0);
      notIcon = n < 0 || !IsIconHeader(head, static_cast<size_t>(n));
      report.notIcon = notIcon;
    }
    return SUCCESS;
  }

  int32_t CommitDirect() {
    const int out = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    if (out < 0) return Refuse(ERR_CREATE, std::string("cannot open ") + given + " for writing (" +
                                               std::strerror(errno) + ")");
    int32_t status = ::lseek(tempFd, 0, SEEK_SET) == 0 ? CopyFd(tempFd, out) : ERR_READ;
    if (status == ERR_READ) status = ERR_WRITE;
    if (::close(out) != 0 && status == SUCCESS) status = ERR_WRITE;
    if (status == SUCCESS) committed = true;
    Discard();
    return status;
  }

  int32_t Commit() {
    if (!begun || committed) return ERR_CREATE;
    if (options.inPlace || report.kept) {
      committed = true;
      return SUCCESS;
    }
    if (tempFd < 0) return ERR_CREATE;
    if (direct) return CommitDirect();
    if (notIcon) return Refuse(ERR_FORMAT, detail::NotIconWords(given));
    if (options.compactIcon) {
      std::vector<uint8_t> bytes;
      std::vector<uint8_t> compact;
      if (!ReadAllAt(tempFd, &bytes)) return Refuse(ERR_READ, "cannot read back the edited copy");
      if (detail::CompactIcon(bytes, &compact) &&
          (compact.size() != bytes.size() || compact != bytes)) {
        // Written over the bytes in place, then cut: blocks already given to
        // the file are reused rather than freed and taken again.
        if (::lseek(tempFd, 0, SEEK_SET) != 0 || !WriteAll(tempFd, compact.data(), compact.size()) ||
            ::ftruncate(tempFd, static_cast<off_t>(compact.size())) != 0) {
          return Refuse(ERR_WRITE, "cannot write the edited copy");
        }
      }
    }
    if (options.keepExisting) {
      // Never over a file that appeared meanwhile: the rename itself
      // refuses a name that is taken. A file system without that kind of
      // rename gets a look first, which leaves only a moment between the two.
      int renamed = RenameNoReplace(path, target);
      if (renamed != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        struct stat now;
        if (::lstat(target.c_str(), &now) == 0) {
          errno = EEXIST;
        } else {
          renamed = std::rename(path.c_str(), target.c_str());
        }
      }
      if (renamed != 0 && errno == EEXIST) {
        report.kept = true;
        Discard();
        return SUCCESS;
      }
      if (renamed != 0) {
        return Refuse(ERR_CREATE, "cannot rename the new file to " + target + " (" +
                                      std::strerror(errno) + ")");
      }
      committed = true;
      Discard();
      return SUCCESS;
    }
    // A plain replacement takes the edit lock for its rename, so that it
    // never lands between an edit's copy and the edit's rename.
    struct stat now;
    if (lockFd < 0 && ::stat(target.c_str(), &now) == 0 && S_ISREG(now.st_mode)) {
      existed = true;
      targetStat = now;
      struct stat locked;
      if (LockTarget(&locked)) targetStat = locked;
    }
    const bool replacing = existed;
    if (replacing) CopyMetadata(lockFd, targetStat, tempFd);
    // A file that replaces another is on disk before its name is: a crash
    // must not leave an empty file where a good one was.
    if (replacing && ::fsync(tempFd) != 0) return Refuse(ERR_WRITE, "cannot flush the new file to disk");
    if (std::rename(path.c_str(), target.c_str()) != 0) {
      return Refuse(ERR_CREATE, "cannot rename the new file to " + target + " (" +
                                    std::strerror(errno) + ")");
    }
    committed = true;
    Discard();
    if (replacing) SyncFolder(FolderOf(target));
    return SUCCESS;
  }
};

SafeWrite::SafeWrite(std::string target, const WriteOptions& options) : s_(new State) {
  s_->given = std::move(target);
  s_->options = options;
}

SafeWrite::~SafeWrite() = default;

int32_t SafeWrite::Begin() {
  const int32_t st = s_->Begin();
  if (st != SUCCESS) s_->Discard();
  return st;
}

int32_t SafeWrite::Commit() {
  const int32_t st = s_->Commit();
  if (st != SUCCESS) s_->Discard();
  return st;
}

const std::string& SafeWrite::path() const { return s_->path; }
const std::string& SafeWrite::target() const { return s_->target; }
const WriteReport& SafeWrite::report() const { return s_->report; }

void InstallSignalCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveTemporaries;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) (void)::sigaction(s, &action, nullptr);
}

}  // namespace dibkit
