/*
 * Runs programs as child processes and hands back their exit code, output, resource use and wall
 * time. Both entry points build an argument list and pass it to one runner, which sends the
 * child's output to files in a temporary folder and reads them back before that folder goes. The
 * rest are helpers for quoting, splitting and listing.
 */
#include "Command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Support.h"

namespace dt {

namespace fs = std::filesystem;

std::string Sample(const std::string& name) { return DIBKIT_SOURCE_DIR "/samples/" + name; }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // Moves `at` past the end below, which stops the loop; "a\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

Folder::Folder(const std::string& tag) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) != nullptr) path_ = name.data();
  EXPECT_FALSE(path_.empty()) << "no temporary folder " << pattern;
}

Folder::~Folder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string Folder::Write(const std::string& name, const Bytes& bytes) const {
  const std::string p = Path(name);
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f != nullptr) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return p;
}

std::vector<std::string> Folder::Names(const std::string& sub) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, not an exception.
  for (const auto& e : fs::directory_iterator(sub.empty() ? path_ : Path(sub), ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Runs argv[0] with its stdout and stderr in files of a folder of its own.
Result Run(const std::vector<std::string>& argv, uid_t asUser) {
  Folder io("dibkit-run");
  const std::string out = io.Path("out");
  const std::string err = io.Path("err");
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the fork and exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    // The group changes first, since after setuid the process may no longer do so. The output
    // files are already open by now, so the new user needs no access to their folder.
    if (asUser != 0 && ::geteuid() == 0 && (::setgid(asUser) != 0 || ::setuid(asUser) != 0)) {
      ::_exit(77);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Result r;
  int status = 0;
  // wait4 also fills in this one child's resource use. On failure the code stays -1.
  if (pid < 0 || ::wait4(pid, &status, 0, &r.usage) != pid) {
    ADD_FAILURE() << "could not run " << argv[0];
    return r;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by signal 11 gives 111.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  r.out = Text(ReadFile(out));
  r.err = Text(ReadFile(err));
  return r;
}

}  // namespace

Result Dibkit(const std::vector<std::string>& args, uid_t asUser) {
  std::vector<std::string> argv{kDibkit};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, asUser);
}

Result RunShell(const std::string& line) { return Run({"/bin/sh", "-c", line}, 0); }

}  // namespace dt
