// Files the command writes: never in place. Every output is made under a
// temporary name in its own folder and takes its real name by a rename once
// it is whole, so a failed (or interrupted) save leaves no partial file and
// an existing file as it was. An edit of an existing file works on a copy,
// which is flushed to disk before it replaces the original.
#ifndef DIBKIT_TOOL_FILES_H
#define DIBKIT_TOOL_FILES_H

#include <cstdint>
#include <string>

namespace dibkit::tool {

// Reads the umask (for the mode of new files) and installs the handlers that
// remove temporary files on SIGINT, SIGTERM and SIGHUP. Call once, before
// any thread starts.
void InitFiles();

// True when `path` names an existing regular file (symbolic links followed).
bool IsRegularFile(const std::string& path);
// True when `path` can be opened for reading and writing now.
bool CanOpenReadWrite(const std::string& path);

// A temporary file beside `target`, named ".NAME.dibkit-XXXXXX". It is
// removed by the destructor unless Commit gave it the target's name. A
// target that is a symbolic link stands for the file the link names.
class TempFileBeside {
 public:
  explicit TempFileBeside(std::string target);
  ~TempFileBeside();
  TempFileBeside(const TempFileBeside&) = delete;
  TempFileBeside& operator=(const TempFileBeside&) = delete;

  // Creates it empty. SUCCESS, or ERR_CREATE when the folder takes no file.
  int32_t Create();
  // Creates it as a copy of the target, flushed to disk. ERR_OPEN or
  // ERR_READ for the target, ERR_CREATE or ERR_WRITE for the copy.
  int32_t CreateAsCopy();
  const std::string& path() const { return path_; }

  // Gives the file the target's permissions (0666 less the umask for a new
  // target), flushes it when `sync` and renames it over the target.
  // With `keepExisting` an existing target is never replaced: *existed is
  // set and nothing is renamed. ERR_WRITE when the flush fails, ERR_CREATE
  // when the rename does.
  int32_t Commit(bool sync, bool keepExisting = false, bool* existed = nullptr);

 private:
  void Remove();
  std::string target_;
  std::string path_;
  int slot_ = -1;
  bool committed_ = false;
};

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_FILES_H
