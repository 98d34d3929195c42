// Helpers of the tests that run the built dibkit command or work on files
// of their own: a fresh folder removed with its object, the command (or a
// shell line) run with its exit status and its output captured, and the
// small text helpers its output is checked with.
#ifndef DIBKIT_TEST_COMMAND_H
#define DIBKIT_TEST_COMMAND_H

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dt {

using Bytes = std::vector<uint8_t>;

// The built command.
inline const std::string kDibkit = DIBKIT_BINARY_DIR "/bin/dibkit";

// A bundled sample ("samples/<name>").
std::string Sample(const std::string& name);

// `s` as one word of a shell line.
std::string Quote(const std::string& s);

std::string Text(const Bytes& bytes);

// The lines of `text` without their newlines; a last line without one
// counts, an empty text has none.
std::vector<std::string> Lines(const std::string& text);

// The lstat of `path` (a failure is a test failure; the result is then
// zeroed).
struct stat StatOf(const std::string& path);

// A fresh folder under $TMPDIR (else /tmp) whose name starts with `tag`,
// removed with everything in it when the object goes.
class Folder {
 public:
  explicit Folder(const std::string& tag = "dibkit-test");
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& Path() const { return path_; }
  // `name` inside the folder (Path("") is the folder with a slash).
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to `name` inside the folder; returns its path.
  std::string Write(const std::string& name, const Bytes& bytes) const;
  // The names in the folder (or in its subfolder `sub`), sorted.
  std::vector<std::string> Names(const std::string& sub = "") const;

 private:
  std::string path_;
};

// How a run of a program ended: its exit code (100 + the signal's number
// when a signal ended it), what it wrote to stdout and stderr, its resource
// use and its wall time.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
  struct rusage usage {};
  double seconds = 0;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(out); }
};

// Runs the command with `args`, stdin inherited and its output captured in
// files of a folder of its own; `asUser` (when not 0 and this process is
// root) runs it as that user and group.
Result Dibkit(const std::vector<std::string>& args, uid_t asUser = 0);

// Runs `line` with /bin/sh, its output captured the same way.
Result RunShell(const std::string& line);

}  // namespace dt

#endif  // DIBKIT_TEST_COMMAND_H
