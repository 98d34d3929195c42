/*
 * Gives tests files on disk, a row recorder, corpus listings and a check for leftover host
 * resources. Each TempFile gets its directory when constructed and clears it when destroyed, so
 * its path is only good while the object lives. The fixture zeroes the ledger before a case and
 * checks its balance afterwards through LedgerBalanced, which sweeps also use by default.
 */
#include "Support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace dt {

namespace {
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dibkit-test-XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string("/tmp");
  return std::string(buf.data());
}
}  // namespace

TempFile::TempFile() : dir_(MakeTempDir()), path_(dir_ + "/f.bin") {}

TempFile::TempFile(const Bytes& contents, const std::string& name)
    : dir_(MakeTempDir()), path_(dir_ + "/" + name) {
  std::ofstream out(path_, std::ios::binary);
  out.write(reinterpret_cast<const char*>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
}

TempFile::~TempFile() {
  // Remove whatever a test left in the directory.
  if (DIR* d = opendir(dir_.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") std::remove((dir_ + "/" + n).c_str());
    }
    closedir(d);
  }
  rmdir(dir_.c_str());
}

Bytes TempFile::Read() const { return ReadFile(path_); }

// A file that cannot be opened gives an empty vector, just as an empty file does.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int32_t RecordRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t flags, int32_t index,
                  int32_t lines, void* user) {
  Delivered* d = static_cast<Delivered*>(user);
  EXPECT_EQ(lines, 1);
  // Compared before the push, so the first row must carry index 0.
  EXPECT_EQ(index, static_cast<int32_t>(d->rows.size()));
  // `keep` must not exceed the row's length; at 0 the rows are stored empty but still counted.
  d->rows.emplace_back(row, row + d->keep);
  d->indexes.push_back(index);
  d->flags.push_back(flags);
  return SUCCESS;
}

std::string Status(int32_t status) {
  return std::string(dibkit::StatusName(status)) + " (" + std::to_string(status) + ")";
}

::testing::AssertionResult LedgerBalanced() {
  dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  if (s.Balanced()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "host resources left behind:\n" << s.Describe();
}

void LedgerTest::SetUp() {
  dibkit::faults::Disarm();
  dibkit::ledger::Reset();
}

// Runs before a derived fixture's members are destroyed, so any tracked resource they hold must be
// released by then.
void LedgerTest::TearDown() {
  dibkit::faults::Disarm();
  EXPECT_TRUE(LedgerBalanced());
}

std::string CorpusPath(const std::string& relative) {
  return std::string(DIBKIT_CORPUS_DIR) + "/" + relative;
}

// Takes direct entries only: a subfolder fails S_ISREG and is not entered, and a missing folder
// gives an empty list. readdir promises no order, hence the sort.
std::vector<std::string> CorpusFiles(const std::string& relativeDir) {
  std::vector<std::string> out;
  std::string dir = CorpusPath(relativeDir);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string p = dir + "/" + e->d_name;
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace dt
