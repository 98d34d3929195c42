// The host's safe road to a file: what Save, DeletePage and WritePng do to
// the file they are given and to everything around it. Each case builds its
// files in a fresh folder; the cases that need another process (concurrent
// edits, an unprivileged user) fork.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Command.h"
#include "Saving.h"
#include "Support.h"
#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

using dt::CompactLength;
using dt::Folder;
using dt::PageCount;
using dt::StatOf;

dibkit::Bitmap Picture(int32_t w, int32_t h, uint32_t seed, int32_t bpp = 24) {
  std::mt19937 rng(seed);
  return dt::RandomPicture(w, h, bpp, &rng);
}

dibkit::SaveOptions Bmp(int32_t bpp = 24) {
  dibkit::SaveOptions o;
  o.format = FMT_BMP;
  o.bitsPerPixel = bpp;
  return o;
}

dibkit::SaveOptions IconEdit(uint32_t optionFlags, int32_t page, int32_t bpp = 8) {
  dibkit::SaveOptions o;
  o.format = FMT_ICO;
  o.bitsPerPixel = bpp;
  o.optionFlags = optionFlags;
  o.page = page;
  return o;
}

// The bytes a save gives, made in a folder of their own.
Bytes SavedBytes(const dibkit::Bitmap& b, const dibkit::SaveOptions& o) {
  Folder f;
  const std::string p = f.Path("x");
  EXPECT_STATUS(dibkit::Save(b, p, o), SUCCESS);
  return dt::ReadFile(p);
}

// Every page loads.
void ExpectPagesLoad(const std::string& path) {
  const Bytes icon = dt::ReadFile(path);
  for (uint32_t p = 1; p <= PageCount(icon); ++p) {
    dibkit::Bitmap b;
    dibkit::LoadOptions o;
    o.page = static_cast<int32_t>(p);
    dibkit::LoadReport r;
    EXPECT_STATUS(dibkit::Load(path, o, &b, &r), SUCCESS) << "page " << p;
  }
}

// Runs `body` in a child process; its result is the child's exit code.
template <typename Body>
pid_t Spawn(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A POSIX access ACL as Linux stores it in system.posix_acl_access: the
// owner rw-, user `uid` r--, the group r--, the mask r--, others ---.
Bytes AccessAcl(uint32_t uid) {
  Bytes b;
  auto u16 = [&](uint16_t v) { b.push_back(static_cast<uint8_t>(v)); b.push_back(static_cast<uint8_t>(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v)); u16(static_cast<uint16_t>(v >> 16)); };
  u32(2);  // version
  const struct { uint16_t tag, perm; uint32_t id; } entries[] = {
      {0x01, 6, 0xFFFFFFFF}, {0x02, 4, uid}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF},
      {0x20, 0, 0xFFFFFFFF}};
  for (const auto& e : entries) {
    u16(e.tag);
    u16(e.perm);
    u32(e.id);
  }
  return b;
}

Bytes Attribute(const std::string& path, const char* name) {
  const ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return {};
  Bytes v(static_cast<size_t>(n));
  if (::getxattr(path.c_str(), name, v.data(), v.size()) != n) return {};
  return v;
}

// Every case ends with the host's ledger balanced: each road out of the
// safe road released what it took.
class SafeWriteTest : public dt::LedgerTest {};

// ---------------------------------------------------------------------------

// A save over an existing file is a new file renamed over it: the old one
// stays whole until then (a reader holding it open still sees it), and the
// new file has the old one's mode, owner, group and extended attributes,
// ACLs included.
TEST_F(SafeWriteTest, ReplacementKeepsWhatTheFileCarried) {
  Folder f;
  const std::string path = f.Path("p.bmp");
  ASSERT_STATUS(dibkit::Save(Picture(7, 5, 1), path, Bmp()), SUCCESS);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  }
  const char kNote[] = "kept";
  const bool userAttrs = ::setxattr(path.c_str(), "user.dibkit.note", kNote, 4, 0) == 0;
  const Bytes acl = AccessAcl(4242);
  const bool acls = ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const struct stat before = StatOf(path);
  const Bytes old = dt::ReadFile(path);
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  const dibkit::Bitmap next = Picture(9, 4, 2);
  ASSERT_STATUS(dibkit::Save(next, path, Bmp()), SUCCESS);
  EXPECT_EQ(dt::ReadFile(path), SavedBytes(next, Bmp()));
  const struct stat after = StatOf(path);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (userAttrs) {
    EXPECT_EQ(Attribute(path, "user.dibkit.note"), Bytes(kNote, kNote + 4));
  } else {
    GTEST_LOG_(INFO) << "user extended attributes are not supported here";
  }
  if (acls) {
    EXPECT_EQ(Attribute(path, "system.posix_acl_access"), acl);
  } else {
    GTEST_LOG_(INFO) << "ACLs are not supported here";
  }
  Bytes seen(old.size() + 1);
  seen.resize(static_cast<size_t>(std::max<ssize_t>(::pread(held, seen.data(), seen.size(), 0), 0)));
  ::close(held);
  EXPECT_EQ(seen, old);
  EXPECT_EQ(f.Names(), std::vector<std::string>{"p.bmp"});
}

// A failed save (a fault in the filter's writes, a refused request) leaves
// the old file byte for byte and nothing beside it; in place the filter's
// own behaviour stands (its partial file).
TEST_F(SafeWriteTest, FailureLeavesTheOldFile) {
  Folder f;
  const std::string path = f.Path("p.bmp");
  ASSERT_STATUS(dibkit::Save(Picture(8, 8, 3), path, Bmp()), SUCCESS);
  const Bytes old = dt::ReadFile(path);
  const dibkit::Bitmap big = Picture(64, 64, 4);
  for (uint64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    int32_t st = SUCCESS;
    {
      dibkit::ScopedFault fault(dibkit::FaultKind::kWrite, n);
      st = dibkit::Save(big, path, Bmp());
    }
    EXPECT_NE(st, SUCCESS);
    EXPECT_EQ(dt::ReadFile(path), old);
    EXPECT_EQ(f.Names(), std::vector<std::string>{"p.bmp"});
  }
  EXPECT_STATUS(dibkit::Save(big, path, Bmp(7)), ERR_BPP);
  EXPECT_EQ(dt::ReadFile(path), old);
  {
    dibkit::SaveOptions o = Bmp();
    o.inPlace = true;
    dibkit::ScopedFault fault(dibkit::FaultKind::kWrite, 3);
    EXPECT_NE(dibkit::Save(big, path, o), SUCCESS);
  }
  EXPECT_NE(dt::ReadFile(path), old);
}

// Targets that are not regular files are never replaced: a FIFO, a device
// and a link to a FIFO receive the bytes; an edit of one is refused.
TEST_F(SafeWriteTest, DevicesAndFifosReceiveTheBytes) {
  Folder f;
  const dibkit::Bitmap pic = Picture(6, 3, 5);
  const Bytes want = SavedBytes(pic, Bmp());
  const std::string fifo = f.Path("pipe.bmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = f.Path("to-pipe.bmp");
  ASSERT_EQ(::symlink("pipe.bmp", link.c_str()), 0);
  for (const std::string& target : {fifo, link}) {
    SCOPED_TRACE(target);
    // The reading end is open before the write starts, and a writing end
    // of our own keeps it from ending early: the reader ends when we close
    // ours, also when the FIFO was replaced and nobody ever wrote to it.
    const int keep = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    ASSERT_GE(fd, 0);
    // The picture is far smaller than a pipe's buffer, so the save never
    // waits for the reader and the bytes are read once it is done (no
    // thread: a forked child of a later test would inherit its stack).
    ASSERT_LT(want.size(), 4096u);
    EXPECT_STATUS(dibkit::Save(pic, target, Bmp()), SUCCESS);
    ::close(keep);
    Bytes got;
    uint8_t chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) got.insert(got.end(), chunk, chunk + n);
    ::close(fd);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));
    EXPECT_TRUE(S_ISLNK(StatOf(link).st_mode));
  }
  // A file with no name of its own (a memory file reached through
  // /proc/self/fd) is written directly, ending where the bytes end.
  const int memory = ::memfd_create("safe-write-test", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  ASSERT_EQ(::write(memory, "0123456789", 10), 10);
  const std::string memoryPath = "/proc/self/fd/" + std::to_string(memory);
  EXPECT_STATUS(dibkit::Save(pic, memoryPath, Bmp()), SUCCESS);
  EXPECT_EQ(dt::ReadFile(memoryPath), want);
  ::close(memory);

  dibkit::SaveReport report;
  EXPECT_STATUS(dibkit::Save(pic, fifo, IconEdit(OPT_INSERT_PAGE, 1), &report), ERR_UNSUPPORTED);
  EXPECT_NE(report.problem.find("not a regular file"), std::string::npos) << report.problem;
  dibkit::WriteReport deleted;
  EXPECT_STATUS(dibkit::DeletePage(fifo, 1, {}, &deleted), ERR_UNSUPPORTED);
  EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));

  if (::geteuid() != 0) {
    GTEST_LOG_(INFO) << "not root: no device node made (the FIFO cases stand for it)";
  } else {
    // A copy of /dev/null: it takes every byte and stays a device.
    const std::string null = f.Path("null.bmp");
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    EXPECT_STATUS(dibkit::Save(pic, null, Bmp()), SUCCESS);
    EXPECT_STATUS(dibkit::Save(pic, null, Bmp(8)), SUCCESS);
    dibkit::Rgba rgba{2, 1, Bytes(8, 0x80)};
    EXPECT_STATUS(dibkit::WritePng(null, rgba), SUCCESS);
    EXPECT_TRUE(S_ISCHR(StatOf(null).st_mode));
    EXPECT_EQ(StatOf(null).st_rdev, makedev(1, 3));
  }
}

// A symbolic link stays a link: its target is written; a dangling link's
// target is created when its folder exists, and refused when it does not.
TEST_F(SafeWriteTest, LinksStayLinks) {
  Folder f;
  const dibkit::Bitmap pic = Picture(5, 5, 6);
  const Bytes want = SavedBytes(pic, Bmp());
  ASSERT_EQ(::mkdir(f.Path("real").c_str(), 0755), 0);
  const std::string real = f.Write("real/a.bmp", Bytes{1, 2, 3});
  ASSERT_EQ(::symlink("real/a.bmp", f.Path("a.bmp").c_str()), 0);
  ASSERT_EQ(::symlink("real/new.bmp", f.Path("new.bmp").c_str()), 0);
  ASSERT_EQ(::symlink("new.bmp", f.Path("chain.bmp").c_str()), 0);
  ASSERT_EQ(::symlink("gone/x.bmp", f.Path("nowhere.bmp").c_str()), 0);

  EXPECT_STATUS(dibkit::Save(pic, f.Path("a.bmp"), Bmp()), SUCCESS);
  EXPECT_TRUE(S_ISLNK(StatOf(f.Path("a.bmp")).st_mode));
  EXPECT_EQ(dt::ReadFile(real), want);

  EXPECT_STATUS(dibkit::Save(pic, f.Path("chain.bmp"), Bmp()), SUCCESS);
  EXPECT_TRUE(S_ISLNK(StatOf(f.Path("chain.bmp")).st_mode));
  EXPECT_TRUE(S_ISLNK(StatOf(f.Path("new.bmp")).st_mode));
  EXPECT_EQ(dt::ReadFile(f.Path("real/new.bmp")), want);

  dibkit::SaveReport report;
  EXPECT_STATUS(dibkit::Save(pic, f.Path("nowhere.bmp"), Bmp(), &report), ERR_CREATE);
  EXPECT_NE(report.problem.find("whose folder does not exist"), std::string::npos) << report.problem;
  EXPECT_TRUE(S_ISLNK(StatOf(f.Path("nowhere.bmp")).st_mode));
  EXPECT_FALSE(fs::exists(f.Path("gone")));

  // An edit through a link edits the file it names.
  const std::string icon = f.Write("real/i.ico", dt::SmallIconFile(2));
  ASSERT_EQ(::symlink("real/i.ico", f.Path("i.ico").c_str()), 0);
  EXPECT_STATUS(dibkit::DeletePage(f.Path("i.ico"), 1), SUCCESS);
  EXPECT_TRUE(S_ISLNK(StatOf(f.Path("i.ico")).st_mode));
  EXPECT_EQ(PageCount(dt::ReadFile(icon)), 1u);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"a.bmp", "chain.bmp", "i.ico", "new.bmp",
                                                 "nowhere.bmp", "real"}));
}

// Refusals of the road: a file with a second name, an edit of a file that
// is no icon, an insertion in a format that is no icon format, a page
// deletion of a missing file. Each leaves everything as it was. A missing
// or empty file is a new file for an insertion, as the filter has it.
TEST_F(SafeWriteTest, RefusalsLeaveEverythingAsItWas) {
  Folder f;
  const dibkit::Bitmap pic = Picture(4, 4, 7);
  const std::string linked = f.Write("linked.ico", dt::SmallIconFile(2));
  ASSERT_EQ(::link(linked.c_str(), f.Path("other.ico").c_str()), 0);
  const Bytes old = dt::ReadFile(linked);
  dibkit::SaveReport report;
  EXPECT_STATUS(dibkit::Save(pic, linked, IconEdit(OPT_INSERT_PAGE, 1), &report), ERR_CREATE);
  EXPECT_NE(report.problem.find("2 names"), std::string::npos) << report.problem;
  EXPECT_NE(report.problem.find("other.ico"), std::string::npos) << report.problem;
  EXPECT_STATUS(dibkit::Save(pic, linked, Bmp()), ERR_CREATE);
  EXPECT_STATUS(dibkit::DeletePage(linked, 1), ERR_CREATE);
  EXPECT_EQ(dt::ReadFile(linked), old);
  EXPECT_EQ(StatOf(linked).st_nlink, 2u);

  const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'c', 'o', 'n'};
  const std::string notIcon = f.Write("text.ico", text);
  EXPECT_STATUS(dibkit::Save(pic, notIcon, IconEdit(OPT_INSERT_PAGE, 1), &report), ERR_FORMAT);
  EXPECT_NE(report.problem.find("not an icon or cursor file"), std::string::npos);
  EXPECT_STATUS(dibkit::DeletePage(notIcon, 1), ERR_FORMAT);
  EXPECT_EQ(dt::ReadFile(notIcon), text);

  const std::string bmp = f.Write("a.bmp", SavedBytes(pic, Bmp()));
  const Bytes bmpBytes = dt::ReadFile(bmp);
  for (uint32_t bits : {OPT_INSERT_PAGE, OPT_REPLACE_PAGE}) {
    dibkit::SaveOptions o = Bmp();
    o.optionFlags = bits;
    EXPECT_STATUS(dibkit::Save(pic, bmp, o), ERR_UNSUPPORTED);
    EXPECT_EQ(dt::ReadFile(bmp), bmpBytes);
  }

  EXPECT_STATUS(dibkit::DeletePage(f.Path("missing.ico"), 1), ERR_CREATE);
  const std::string empty = f.Write("empty.ico", {});
  EXPECT_STATUS(dibkit::Save(pic, empty, IconEdit(OPT_INSERT_PAGE, 3)), SUCCESS);
  EXPECT_EQ(PageCount(dt::ReadFile(empty)), 1u);
  EXPECT_STATUS(dibkit::Save(pic, f.Path("fresh.ico"), IconEdit(OPT_INSERT_PAGE, 3)), SUCCESS);
  EXPECT_EQ(PageCount(dt::ReadFile(f.Path("fresh.ico"))), 1u);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"a.bmp", "empty.ico", "fresh.ico", "linked.ico",
                                                 "other.ico", "text.ico"}));
}

// A file the user could not write is refused as read-only, unchanged. Run
// as an unprivileged user in a child process (root may write any file: the
// road decides as the kernel would for an open).
TEST_F(SafeWriteTest, ReadOnlyFilesAreRefused) {
  Folder f;
  const std::string icon = f.Write("ro.ico", dt::SmallIconFile(2));
  const std::string bmp = f.Write("ro.bmp", SavedBytes(Picture(3, 3, 8), Bmp()));
  for (const std::string& p : {icon, bmp}) {
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  }
  const Bytes oldIcon = dt::ReadFile(icon);
  const Bytes oldBmp = dt::ReadFile(bmp);
  const uid_t nobody = 65534;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(f.Path().c_str(), 0777), 0);
    for (const std::string& p : {icon, bmp}) {
      ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    }
  }
  const auto body = [&]() -> int {
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return 77;
    const dibkit::Bitmap pic = Picture(4, 4, 9);
    dibkit::SaveReport r;
    int bad = 0;
    if (dibkit::Save(pic, bmp, Bmp(), &r) != ERR_CREATE || r.problem != bmp + " is read-only") bad |= 1;
    if (dibkit::Save(pic, icon, IconEdit(OPT_INSERT_PAGE, 1), &r) != ERR_CREATE ||
        r.problem != icon + " is read-only") {
      bad |= 2;
    }
    dibkit::WriteReport w;
    if (dibkit::DeletePage(icon, 1, {}, &w) != ERR_CREATE || w.problem != icon + " is read-only") bad |= 4;
    dibkit::Rgba rgba{1, 1, Bytes(4, 0)};
    if (dibkit::WritePng(bmp, rgba, {}, &w) != ERR_CREATE) bad |= 8;
    return bad;
  };
  const int code = Wait(Spawn(body));
  if (code == 77) GTEST_SKIP() << "cannot become an unprivileged user here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dt::ReadFile(icon), oldIcon);
  EXPECT_EQ(dt::ReadFile(bmp), oldBmp);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"ro.bmp", "ro.ico"}));
  if (::geteuid() == 0) {
    // Root writes it, as it writes any file it may open.
    EXPECT_STATUS(dibkit::Save(Picture(4, 4, 9), bmp, Bmp()), SUCCESS);
    EXPECT_EQ(StatOf(bmp).st_mode & 07777, 0444u);
  }
}

// Twenty processes insert into one icon at once, ten times: every insertion
// takes effect. A mix of insertions, replacements and deletions ends with
// the count their successes imply, and each result is compact.
TEST_F(SafeWriteTest, ConcurrentEditsAllTakeEffect) {
  constexpr int kWriters = 20;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    Folder f;
    const std::string path = f.Write("c.ico", dt::SmallIconFile(1));
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
      children.push_back(Spawn([&, i]() -> int {
        const int32_t st = dibkit::Save(Picture(4 + i % 5, 3, static_cast<uint32_t>(i)), path,
                                        IconEdit(OPT_INSERT_PAGE, 99));
        return st == SUCCESS ? 0 : 1;
      }));
    }
    int failed = 0;
    for (pid_t c : children) failed += Wait(c) != 0;
    EXPECT_EQ(failed, 0);
    const Bytes icon = dt::ReadFile(path);
    EXPECT_EQ(PageCount(icon), 21u);
    EXPECT_EQ(icon.size(), CompactLength(icon));
    EXPECT_EQ(f.Names(), std::vector<std::string>{"c.ico"});
  }
  Folder f;
  const std::string path = f.Write("m.ico", dt::SmallIconFile(4));
  std::vector<pid_t> children;
  std::vector<int> kinds;
  for (int i = 0; i < 30; ++i) {
    const int kind = i % 3;  // insert, replace, delete
    kinds.push_back(kind);
    children.push_back(Spawn([&, i, kind]() -> int {
      int32_t st = SUCCESS;
      if (kind == 2) {
        st = dibkit::DeletePage(path, 1);
      } else {
        st = dibkit::Save(Picture(5, 5, static_cast<uint32_t>(100 + i)), path,
                          IconEdit(kind == 0 ? OPT_INSERT_PAGE : OPT_REPLACE_PAGE, 2));
      }
      return st == SUCCESS ? 0 : st == ERR_LAST_PAGE ? 1 : 2;
    }));
  }
  int count = 4;
  for (size_t i = 0; i < children.size(); ++i) {
    const int code = Wait(children[i]);
    const bool ok = code == 0;
    // Only a deletion may be refused: when it would remove the last image.
    EXPECT_TRUE(ok || (kinds[i] == 2 && code == 1)) << "edit " << i << " ended with " << code;
    if (ok && kinds[i] == 0) ++count;
    if (ok && kinds[i] == 2) --count;
  }
  const Bytes icon = dt::ReadFile(path);
  EXPECT_EQ(PageCount(icon), static_cast<uint32_t>(count));
  EXPECT_EQ(icon.size(), CompactLength(icon));
  ExpectPagesLoad(path);
}

// Plain saves of one file from several processes: one whole file wins.
TEST_F(SafeWriteTest, ConcurrentSavesLeaveOneWholeFile) {
  Folder f;
  const std::string path = f.Path("s.bmp");
  std::vector<Bytes> candidates;
  for (int i = 0; i < 8; ++i) candidates.push_back(SavedBytes(Picture(40 + i, 30, static_cast<uint32_t>(i)), Bmp()));
  for (int run = 0; run < 5; ++run) {
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      children.push_back(Spawn([&, i]() -> int {
        int bad = 0;
        for (int k = 0; k < 5; ++k) {
          bad += dibkit::Save(Picture(40 + i, 30, static_cast<uint32_t>(i)), path, Bmp()) != SUCCESS;
        }
        return bad;
      }));
    }
    for (pid_t c : children) EXPECT_EQ(Wait(c), 0);
    const Bytes got = dt::ReadFile(path);
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), got), candidates.end());
    EXPECT_EQ(f.Names(), std::vector<std::string>{"s.bmp"});
  }
}

// Repeated edits do not grow the file: after 50 replacements and 20
// insert/delete cycles the icon is its directory and its images, and every
// page loads; the replaced data is gone. In place the filter's own growth
// stands.
TEST_F(SafeWriteTest, EditsAreCompact) {
  Folder f;
  const std::string path = f.Write("e.ico", dt::SmallIconFile(2, false, true));
  ASSERT_STATUS(dibkit::Save(Picture(16, 16, 50), path, IconEdit(OPT_REPLACE_PAGE, 1, 24)), SUCCESS);
  const size_t start = dt::ReadFile(path).size();
  for (int i = 0; i < 50; ++i) {
    ASSERT_STATUS(dibkit::Save(Picture(16, 16, static_cast<uint32_t>(i)), path,
                               IconEdit(OPT_REPLACE_PAGE, 1 + i % 2, 24)),
                  SUCCESS);
  }
  for (int i = 0; i < 20; ++i) {
    dibkit::SaveOptions png = IconEdit(OPT_INSERT_PAGE, 2, 32);
    png.format = FMT_ICO_PNG;
    ASSERT_STATUS(dibkit::Save(Picture(16, 16, static_cast<uint32_t>(200 + i), 32), path,
                               i % 2 ? png : IconEdit(OPT_INSERT_PAGE, 2, 24)),
                  SUCCESS);
    ASSERT_STATUS(dibkit::DeletePage(path, 2), SUCCESS);
  }
  const Bytes icon = dt::ReadFile(path);
  EXPECT_EQ(PageCount(icon), 2u);
  EXPECT_EQ(icon.size(), CompactLength(icon));
  EXPECT_LE(icon.size(), start + 1024);
  ExpectPagesLoad(path);
  // The last replacement of page 1 is what page 1 holds.
  {
    Folder g;
    const std::string again = g.Write("a.ico", icon);
    ASSERT_STATUS(dibkit::Save(Picture(16, 16, 48), again, IconEdit(OPT_REPLACE_PAGE, 1, 24)), SUCCESS);
    EXPECT_EQ(dt::ReadFile(again), icon);
  }

  dibkit::SaveOptions inPlace = IconEdit(OPT_REPLACE_PAGE, 1, 24);
  inPlace.inPlace = true;
  ASSERT_STATUS(dibkit::Save(Picture(16, 16, 7), path, inPlace), SUCCESS);
  const Bytes grown = dt::ReadFile(path);
  EXPECT_GT(grown.size(), CompactLength(grown));
}

// A copy left by a writer that was killed is removed by the next write
// beside the same file; one whose writer still holds it stays.
TEST_F(SafeWriteTest, LeftoversOfDeadWritersAreRemoved) {
  Folder f;
  const std::string path = f.Write("l.ico", dt::SmallIconFile(2));
  const std::string dead = f.Write(".l.ico.dibkit-Ab12Cd", Bytes{1, 2, 3});
  const std::string live = f.Write(".l.ico.dibkit-Zz99Yy", Bytes{4, 5, 6});
  const std::string stranger = f.Write(".l.ico.backup", Bytes{7});
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_STATUS(dibkit::DeletePage(path, 2), SUCCESS);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{".l.ico.backup", ".l.ico.dibkit-Zz99Yy", "l.ico"}));
  ::close(held);
}

// A signal handled by the road's cleanup removes the temporary file of a
// write in progress; the target stays the old file.
TEST_F(SafeWriteTest, SignalsRemoveTemporaryFiles) {
  for (int sig : {SIGINT, SIGPIPE}) {
    SCOPED_TRACE(sig);
    Folder f;
    const std::string path = f.Write("t.bmp", SavedBytes(Picture(3, 3, 1), Bmp()));
    const Bytes old = dt::ReadFile(path);
    const int code = Wait(Spawn([&]() -> int {
      dibkit::InstallSignalCleanup();
      dibkit::SafeWrite w(path);
      if (w.Begin() != SUCCESS) return 1;
      ::raise(sig);
      return 2;
    }));
    EXPECT_EQ(code, 100 + sig);
    EXPECT_EQ(dt::ReadFile(path), old);
    EXPECT_EQ(f.Names(), std::vector<std::string>{"t.bmp"});
  }
}

// A full disk: every save, edit and deletion fails with the old file byte
// for byte and nothing beside it. Needs a small file system of its own
// (root, where mounting is allowed).
TEST_F(SafeWriteTest, FullDiskLeavesEveryFileAsItWas) {
  Folder f;
  const std::string mnt = f.Path("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string bmp = mnt + "/a.bmp";
  const std::string icon = mnt + "/i.ico";
  ASSERT_STATUS(dibkit::Save(Picture(100, 100, 1), bmp, Bmp()), SUCCESS);
  {
    FILE* out = std::fopen(icon.c_str(), "wb");
    const Bytes b = dt::SmallIconFile(3, false, true);
    std::fwrite(b.data(), 1, b.size(), out);
    std::fclose(out);
  }
  // Fill what is left.
  {
    FILE* fill = std::fopen((mnt + "/fill").c_str(), "wb");
    const Bytes chunk(4096, 0);
    while (std::fwrite(chunk.data(), 1, chunk.size(), fill) == chunk.size() && std::fflush(fill) == 0) {
    }
    std::fclose(fill);
  }
  const Bytes oldBmp = dt::ReadFile(bmp);
  const Bytes oldIcon = dt::ReadFile(icon);
  const dibkit::Bitmap big = Picture(120, 120, 2);
  EXPECT_NE(dibkit::Save(big, bmp, Bmp()), SUCCESS);
  EXPECT_NE(dibkit::Save(big, icon, IconEdit(OPT_INSERT_PAGE, 1, 24)), SUCCESS);
  dibkit::Rgba rgba{120, 120, Bytes(120 * 120 * 4, 0x5A)};
  EXPECT_NE(dibkit::WritePng(bmp, rgba), SUCCESS);
  EXPECT_EQ(dt::ReadFile(bmp), oldBmp);
  EXPECT_EQ(dt::ReadFile(icon), oldIcon);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mnt)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bmp", "fill", "i.ico"}));
}

// keepExisting never replaces a file that is there; in place writes the
// target itself, as the filter does.
TEST_F(SafeWriteTest, KeepExistingAndInPlace) {
  Folder f;
  const std::string path = f.Write("k.bmp", Bytes{9, 9, 9});
  dibkit::SaveOptions keep = Bmp();
  keep.keepExisting = true;
  dibkit::SaveReport report;
  EXPECT_STATUS(dibkit::Save(Picture(2, 2, 1), path, keep, &report), SUCCESS);
  EXPECT_TRUE(report.kept);
  EXPECT_EQ(dt::ReadFile(path), (Bytes{9, 9, 9}));
  EXPECT_STATUS(dibkit::Save(Picture(2, 2, 1), f.Path("n.bmp"), keep, &report), SUCCESS);
  EXPECT_FALSE(report.kept);
  dibkit::SaveOptions inPlace = Bmp();
  inPlace.inPlace = true;
  const ino_t ino = StatOf(path).st_ino;
  EXPECT_STATUS(dibkit::Save(Picture(2, 2, 1), path, inPlace), SUCCESS);
  EXPECT_EQ(StatOf(path).st_ino, ino);
  EXPECT_EQ(dt::ReadFile(path), dt::ReadFile(f.Path("n.bmp")));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"k.bmp", "n.bmp"}));
}

}  // namespace
