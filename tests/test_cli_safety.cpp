// What the command does to the files around its outputs: targets that are
// no regular files, concurrent edits, edits it cannot make, read-only
// targets, a batch output that is its own input, a full disk, what an edit
// keeps, a broken pipe, huge headers, and the count delete-page reports.
// Every case runs the built command in a fresh folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "Saving.h"
#include "Support.h"
#include "dibkit/dibkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using dt::CompactLength;
using dt::Dibkit;
using dt::Folder;
using dt::PageCount;
using dt::Result;
using dt::StatOf;
const std::string& kBinary = dt::kDibkit;

// A small 24-bit bitmap file.
Bytes SmallBmp(int32_t w, int32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  const dibkit::Bitmap b = dt::RandomPicture(w, h, 24, &rng);
  Folder f;
  dibkit::SaveOptions o;
  o.format = FMT_BMP;
  o.bitsPerPixel = 24;
  EXPECT_STATUS(dibkit::Save(b, f.Path("x.bmp"), o), SUCCESS);
  return dt::ReadFile(f.Path("x.bmp"));
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A PNG of `w` x `h` grey pixels at 1 bit, all 0, made by hand: it stays a
// few kilobytes however large it claims to be. With `real` false the image
// data is a token (the header alone says the size).
Bytes GreyPng(uint32_t w, uint32_t h, bool real) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto be32 = [](Bytes* b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
  };
  auto chunk = [&](const char* type, const Bytes& data) {
    be32(&png, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    be32(&png, static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  Bytes ihdr;
  be32(&ihdr, w);
  be32(&ihdr, h);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
  chunk("IHDR", ihdr);
  Bytes raw;
  if (real) {
    const size_t row = 1 + (w + 7) / 8;
    raw.assign(row * h, 0);
  } else {
    raw.assign(16, 0);
  }
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  Bytes z(size);
  EXPECT_EQ(::compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  z.resize(size);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

// ---------------------------------------------------------------------------

// 1. Outputs that are not regular files are never replaced: a FIFO (and a
// link to one) receives the bytes, a device stays a device, a dangling link
// stays a link and gets its target created; an edit of a FIFO is refused.
TEST(CliSafety, OutputsThatAreNoRegularFilesAreNeverReplaced) {
  Folder f;
  const std::string in = f.Write("in.bmp", SmallBmp(6, 4, 1));
  ASSERT_EQ(Dibkit({"convert", in, f.Path("want.bmp")}).code, 0);
  const Bytes want = dt::ReadFile(f.Path("want.bmp"));
  const std::string fifo = f.Path("pipe.bmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe.bmp", f.Path("to-pipe.bmp").c_str()), 0);
  for (const std::string& out : {fifo, f.Path("to-pipe.bmp")}) {
    SCOPED_TRACE(out);
    // The reading end is open before the write starts, and a writing end
    // of our own keeps it from ending early: the reader ends when we close
    // ours, also when the FIFO was replaced and nobody ever wrote to it.
    const int keep = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    ASSERT_GE(fd, 0);
    Bytes got;
    std::thread reader([&] {
      uint8_t chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) got.insert(got.end(), chunk, chunk + n);
      ::close(fd);
    });
    const Result r = Dibkit({"convert", in, out, "--format", "bmp"});
    ::close(keep);
    reader.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(got, want);
    EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));
  }
  const Result edit = Dibkit({"convert", in, fifo, "--insert", "--format", "ico"});
  EXPECT_EQ(edit.code, 1);
  EXPECT_TRUE(Has(edit.err, "not a regular file")) << edit.err;
  EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));

  if (::geteuid() == 0) {
    const std::string null = f.Path("mynull");
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Result r = Dibkit({"convert", in, null, "--format", "bmp"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(StatOf(null).st_mode));
    EXPECT_EQ(StatOf(null).st_rdev, makedev(1, 3));
  } else {
    GTEST_LOG_(INFO) << "not root: no device node made";
  }

  const std::string png = f.Path("c16.png");
  ASSERT_EQ(Dibkit({"convert", in, png}).code, 0);
  ASSERT_EQ(::symlink("nowhere.ico", f.Path("d.ico").c_str()), 0);
  const Result icon = Dibkit({"icon", f.Path("d.ico"), png});
  EXPECT_EQ(icon.code, 0) << icon.err;
  EXPECT_TRUE(S_ISLNK(StatOf(f.Path("d.ico")).st_mode));
  EXPECT_EQ(PageCount(dt::ReadFile(f.Path("nowhere.ico"))), 1u);
  ASSERT_EQ(::symlink("missing/x.ico", f.Path("e.ico").c_str()), 0);
  const Result lost = Dibkit({"icon", f.Path("e.ico"), png});
  EXPECT_EQ(lost.code, 1);
  EXPECT_TRUE(Has(lost.err, "whose folder does not exist")) << lost.err;
  EXPECT_TRUE(S_ISLNK(StatOf(f.Path("e.ico")).st_mode));
}

// 2. Twenty inserts into one icon at once, from separate processes, ten
// times: every one takes effect.
TEST(CliSafety, ConcurrentInsertsAllTakeEffect) {
  Folder f;
  const std::string in = f.Write("c.bmp", SmallBmp(8, 8, 2));
  const std::string png = f.Path("c32.png");
  ASSERT_EQ(Dibkit({"convert", in, png}).code, 0);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const std::string icon = f.Path("conc.ico");
    std::remove(icon.c_str());
    ASSERT_EQ(Dibkit({"icon", icon, png}).code, 0);
    std::vector<std::thread> runs;
    std::vector<int> codes(20, -1);
    for (int i = 0; i < 20; ++i) {
      runs.emplace_back([&, i] { codes[i] = Dibkit({"convert", png, icon, "--insert", "--to-page", "99"}).code; });
    }
    for (std::thread& t : runs) t.join();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 20);
    const Bytes b = dt::ReadFile(icon);
    EXPECT_EQ(PageCount(b), 21u);
    EXPECT_EQ(b.size(), CompactLength(b));
  }
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"c.bmp", "c32.png", "conc.ico"}));
}

// 3. --insert, --replace and --to-page need an icon format; an existing OUT
// that is no icon or cursor is refused, unchanged; a missing or empty OUT
// becomes a new icon.
TEST(CliSafety, EditsNeedAnIconFormatAndAnIcon) {
  Folder f;
  const std::string in = f.Write("c.bmp", SmallBmp(8, 8, 3));
  const std::string png = f.Path("c32.png");
  ASSERT_EQ(Dibkit({"convert", in, png}).code, 0);
  const std::string icon = f.Path("g.ico");
  ASSERT_EQ(Dibkit({"icon", icon, png, png}).code, 0);
  const Bytes before = dt::ReadFile(icon);
  const std::string bmp = f.Write("a.bmp", SmallBmp(5, 5, 4));
  const Bytes bmpBefore = dt::ReadFile(bmp);
  const std::vector<std::vector<std::string>> usage = {
      {"convert", png, icon, "--insert", "--format", "png"},
      {"convert", png, icon, "--replace", "--to-page", "2", "--format", "os2-1"},
      {"convert", png, icon, "--to-page", "2", "--format", "bmp"},
      {"convert", png, bmp, "--insert"},
  };
  for (const auto& args : usage) {
    const Result r = Dibkit(args);
    EXPECT_EQ(r.code, 2) << args[4] << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "ico, cur or ico-png")) << r.err;
  }
  EXPECT_EQ(dt::ReadFile(icon), before);
  EXPECT_EQ(dt::ReadFile(bmp), bmpBefore);

  const std::string fake = f.Write("fake.ico", bmpBefore);
  const Result r = Dibkit({"convert", png, fake, "--insert", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "is not an icon or cursor file")) << r.err;
  EXPECT_EQ(dt::ReadFile(fake), bmpBefore);
  const Result del = Dibkit({"delete-page", fake, "1"});
  EXPECT_EQ(del.code, 1);
  EXPECT_EQ(dt::ReadFile(fake), bmpBefore);

  const std::string empty = f.Write("empty.ico", {});
  EXPECT_EQ(Dibkit({"convert", png, empty, "--insert", "--to-page", "3"}).code, 0);
  EXPECT_EQ(PageCount(dt::ReadFile(empty)), 1u);
  EXPECT_EQ(Dibkit({"convert", png, f.Path("new.ico"), "--insert"}).code, 0);
  EXPECT_EQ(PageCount(dt::ReadFile(f.Path("new.ico"))), 1u);
}

// 4. Read-only targets are refused, unchanged, with words that say so, for
// a user who could not write them (an unprivileged user; root writes any
// file, as it does with other tools).
TEST(CliSafety, ReadOnlyTargetsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as an unprivileged user";
  const uid_t nobody = 65534;
  Folder f;
  ASSERT_EQ(::chmod(f.Path().c_str(), 0777), 0);
  const std::string in = f.Write("c.bmp", SmallBmp(8, 8, 5));
  const std::string png = f.Path("c48.png");
  ASSERT_EQ(Dibkit({"convert", in, png}).code, 0);
  const std::string icon = f.Path("ro.ico");
  ASSERT_EQ(Dibkit({"icon", icon, png}).code, 0);
  const std::string bmp = f.Write("ro.bmp", SmallBmp(4, 4, 6));
  for (const std::string& p : {icon, bmp}) {
    ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  }
  const Bytes iconBefore = dt::ReadFile(icon);
  const Bytes bmpBefore = dt::ReadFile(bmp);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"icon", icon, png}, icon},
      {{"convert", in, icon}, icon},
      {{"convert", in, bmp}, bmp},
      {{"convert", png, icon, "--insert"}, icon},
      {{"convert", png, icon, "--replace", "--to-page", "1"}, icon},
      {{"delete-page", icon, "1"}, icon},
  };
  for (const auto& [args, target] : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const Result r = Dibkit(args, nobody);
    if (r.code == 77) GTEST_SKIP() << "cannot become an unprivileged user here";
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.err, target + " is read-only")) << r.err;
    EXPECT_FALSE(Has(r.err, "cannot create the file")) << r.err;
  }
  EXPECT_EQ(dt::ReadFile(icon), iconBefore);
  EXPECT_EQ(dt::ReadFile(bmp), bmpBefore);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"c.bmp", "c48.png", "ro.bmp", "ro.ico"}));
}

// 5. A batch output that is its own input is refused for that input; the
// others are converted.
TEST(CliSafety, BatchRefusesAnOutputThatIsItsInput) {
  Folder f;
  const std::string in = f.Write("c.bmp", SmallBmp(8, 8, 7));
  const std::string png = f.Path("c.png");
  ASSERT_EQ(Dibkit({"convert", in, png}).code, 0);
  const std::string icon = f.Path("c3.ico");
  ASSERT_EQ(Dibkit({"icon", icon, png, png, png}).code, 0);
  const Bytes before = dt::ReadFile(icon);
  const std::string other = f.Write("d.bmp", SmallBmp(4, 4, 8));
  const Result r = Dibkit({"convert", icon, other, "--out-dir", f.Path(), "--to", "ico", "--force"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "is its own input")) << r.err;
  EXPECT_TRUE(Has(r.err, "1 converted, 1 failed")) << r.err;
  EXPECT_EQ(dt::ReadFile(icon), before);
  EXPECT_EQ(PageCount(dt::ReadFile(f.Path("d.ico"))), 1u);
  // Through a link to the input: the same file.
  ASSERT_EQ(::mkdir(f.Path("out").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(icon.c_str(), f.Path("out/c3.ico").c_str()), 0);
  const Result linked = Dibkit({"convert", icon, "--out-dir", f.Path("out"), "--to", "ico", "--force"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(dt::ReadFile(icon), before);
}

// 6. A full disk: convert, load --pixels, icon edits, icon and batch leave
// every existing file byte for byte and nothing beside it.
TEST(CliSafety, FullDiskLeavesEveryFileAsItWas) {
  Folder f;
  const std::string mnt = f.Path("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string big = f.Write("big.bmp", SmallBmp(300, 300, 9));
  const std::string small = f.Write("small.bmp", SmallBmp(16, 16, 10));
  const std::string smallPng = f.Path("small.png");
  ASSERT_EQ(Dibkit({"convert", small, smallPng}).code, 0);
  const std::string bmp = mnt + "/a.bmp";
  const std::string pixels = mnt + "/p.bin";
  const std::string icon = mnt + "/i.ico";
  ASSERT_EQ(Dibkit({"convert", small, bmp}).code, 0);
  ASSERT_EQ(Dibkit({"load", small, "--pixels", pixels}).code, 0);
  ASSERT_EQ(Dibkit({"icon", icon, smallPng, smallPng, smallPng}).code, 0);
  ASSERT_EQ(::mkdir((mnt + "/out").c_str(), 0755), 0);
  ASSERT_EQ(Dibkit({"convert", small, mnt + "/out/big.bmp"}).code, 0);
  {
    FILE* fill = std::fopen((mnt + "/fill").c_str(), "wb");
    const Bytes chunk(4096, 0);
    while (std::fwrite(chunk.data(), 1, chunk.size(), fill) == chunk.size() && std::fflush(fill) == 0) {
    }
    std::fclose(fill);
  }
  const std::vector<std::string> files = {bmp, pixels, icon, mnt + "/out/big.bmp"};
  std::vector<Bytes> before;
  for (const std::string& p : files) before.push_back(dt::ReadFile(p));
  const std::vector<std::vector<std::string>> runs = {
      {"convert", big, bmp},
      {"load", big, "--pixels", pixels},
      {"convert", big, icon, "--format", "ico-png", "--insert"},
      {"convert", small, icon, "--replace", "--to-page", "2", "--format", "ico"},
      {"delete-page", icon, "1"},
      {"icon", icon, smallPng, smallPng, smallPng, smallPng},
      {"convert", big, "--out-dir", mnt + "/out", "--to", "bmp", "--force"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Result r = Dibkit(args);
    EXPECT_EQ(r.code, 1) << r.err;
  }
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(dt::ReadFile(files[i]), before[i]) << files[i];
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(mnt)) names.push_back(e.path().lexically_relative(mnt));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bmp", "fill", "i.ico", "out", "out/big.bmp", "p.bin"}));
}

// 7. An edit keeps the file's mode, owner, group, extended attributes and
// ACLs; a file with a second hard link is refused, naming it.
TEST(CliSafety, EditsKeepMetadataAndRefuseSplittingLinks) {
  Folder f;
  const std::string in = f.Write("c.bmp", SmallBmp(8, 8, 11));
  const std::string png = f.Path("c.png");
  ASSERT_EQ(Dibkit({"convert", in, png}).code, 0);
  const std::string icon = f.Path("k.ico");
  ASSERT_EQ(Dibkit({"icon", icon, png}).code, 0);
  ASSERT_EQ(::chmod(icon.c_str(), 0640), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(icon.c_str(), 1234, 5678), 0);
  }
  const bool user = ::setxattr(icon.c_str(), "user.origin", "x", 1, 0) == 0;
  // Owner rw-, user 4242 r--, group r--, mask r--, others ---.
  const Bytes acl = {2, 0, 0, 0, 1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 4, 0, 0x92, 0x10, 0, 0,
                     4, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                     0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const bool acls = ::setxattr(icon.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const struct stat st0 = StatOf(icon);
  const Result r = Dibkit({"convert", png, icon, "--insert"});
  ASSERT_EQ(r.code, 0) << r.err;
  const struct stat st1 = StatOf(icon);
  EXPECT_EQ(PageCount(dt::ReadFile(icon)), 2u);
  EXPECT_EQ(st1.st_mode, st0.st_mode);
  EXPECT_EQ(st1.st_uid, st0.st_uid);
  EXPECT_EQ(st1.st_gid, st0.st_gid);
  char value[8] = {};
  if (user) {
    EXPECT_EQ(::getxattr(icon.c_str(), "user.origin", value, sizeof value), 1);
  }
  if (acls) {
    Bytes got(acl.size() + 8);
    const ssize_t n = ::getxattr(icon.c_str(), "system.posix_acl_access", got.data(), got.size());
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got, acl);
  }

  ASSERT_EQ(::link(icon.c_str(), f.Path("second.ico").c_str()), 0);
  const Bytes before = dt::ReadFile(icon);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", png, icon, "--insert"},
        std::vector<std::string>{"delete-page", icon, "1"},
        std::vector<std::string>{"icon", icon, png}}) {
    const Result refused = Dibkit(args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(Has(refused.err, "second.ico")) << refused.err;
  }
  EXPECT_EQ(dt::ReadFile(icon), before);
  EXPECT_EQ(dt::ReadFile(f.Path("second.ico")), before);
}

// 8. A broken pipe removes the temporary files of the writes in flight, as
// SIGINT does; a copy left by a killed run goes with the next run.
TEST(CliSafety, BrokenPipeLeavesNoTemporaryFiles) {
  Folder f;
  ASSERT_EQ(::mkdir(f.Path("in").c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) f.Write("in/p" + std::to_string(100 + i) + ".bmp", SmallBmp(400, 300, static_cast<uint32_t>(i)));
  ASSERT_EQ(::mkdir(f.Path("out").c_str(), 0755), 0);
  for (int round = 0; round < 3; ++round) {
    const std::string cmd = "'" + kBinary + "' convert '" + f.Path("in") + "' --out-dir '" + f.Path("out") +
                            "' --to bmp --bpp 8 --force --jobs 4 --json 2>/dev/null | head -c 1 >/dev/null";
    (void)std::system(cmd.c_str());
    for (const std::string& name : f.Names("out")) {
      EXPECT_EQ(name.find(".dibkit-"), std::string::npos) << name;
    }
  }
  // A copy left by a writer that is gone.
  const std::string left = f.Write("out/.p100.bmp.dibkit-Qw12Er", Bytes{1, 2, 3});
  ASSERT_EQ(Dibkit({"convert", f.Path("in/p100.bmp"), f.Path("out/p100.bmp")}).code, 0);
  EXPECT_FALSE(fs::exists(left));
}

// 9. Sizes over the target's limit are refused from the header, before
// any pixel memory: a PNG that claims 100000 x 100000 and a real
// 16000 x 16000 one into an icon (whose pictures are at most 4096 pixels a
// side), and a bitmap past --max-pixels. The time
// is reported, not asserted; the memory is read from the process's peak,
// which stays within 50 MB of the same command making a 16 x 16 icon
// (decoding the real one would take a gigabyte).
TEST(CliSafety, HugeHeadersAreRefusedBeforeDecoding) {
  Folder f;
  // The floor: the same command's peak when it makes an icon of a small
  // picture (sanitizers and the host's own tables are in both).
  const std::string small = f.Write("small.png", GreyPng(16, 16, true));
  const Result floor = Dibkit({"icon", f.Path("small.ico"), small});
  ASSERT_EQ(floor.code, 0) << floor.err;
  const long kBudget = floor.usage.ru_maxrss + 50 * 1024;
  const std::string claim = f.Write("claim.png", GreyPng(100000, 100000, false));
  // Made in a child process: a child's peak counts the memory it was forked
  // with, and this process should not carry the picture's 32 MB of rows.
  const std::string real = f.Path("real.png");
  const pid_t maker = ::fork();
  if (maker == 0) {
    f.Write("real.png", GreyPng(16000, 16000, true));
    ::_exit(0);
  }
  int made = -1;
  ASSERT_EQ(::waitpid(maker, &made, 0), maker);
  ASSERT_TRUE(fs::exists(real));
  for (const std::string& in : {claim, real}) {
    SCOPED_TRACE(in);
    const Result r = Dibkit({"icon", f.Path("out.ico"), in});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.err, "4096")) << r.err;
    EXPECT_LT(r.usage.ru_maxrss, kBudget) << "peak resident kilobytes";
    std::printf("icon from %s: %.0f ms, peak %ld kB (a 16 x 16 icon: %ld kB)\n",
                fs::path(in).filename().c_str(), r.seconds * 1000, r.usage.ru_maxrss, floor.usage.ru_maxrss);
    EXPECT_FALSE(fs::exists(f.Path("out.ico")));
  }
  const Result capped = Dibkit({"convert", real, f.Path("x.bmp"), "--max-pixels", "1000000"});
  EXPECT_EQ(capped.code, 1);
  EXPECT_TRUE(Has(capped.err, "--max-pixels")) << capped.err;
  EXPECT_LT(capped.usage.ru_maxrss, kBudget);
  // A bitmap whose header says 100000 x 100000.
  dt::ByteBuilder b;
  b.FileHeader(54).Info40(100000, 100000, 24).Fill(64).Finish();
  const std::string bmp = f.Write("huge.bmp", b.Build());
  const Result icon = Dibkit({"icon", f.Path("out.ico"), bmp});
  EXPECT_EQ(icon.code, 1);
  EXPECT_LT(icon.usage.ru_maxrss, kBudget);
  const Result load = Dibkit({"convert", bmp, f.Path("y.png"), "--max-pixels", "1000"});
  EXPECT_EQ(load.code, 1);
  EXPECT_TRUE(Has(load.err, "--max-pixels")) << load.err;
}

// 10. delete-page --json counts the pages from the directory, also when the
// first page left cannot be described.
TEST(CliSafety, DeletePageCountsTheDirectory) {
  Folder f;
  Bytes icon = dt::SmallIconFile(3);
  // Page 1's image header claims a size no reader describes.
  const uint32_t at = dt::Get32(icon, 6 + 12);
  icon[at] = 41;
  const std::string path = f.Write("bad.ico", icon);
  const Result r = Dibkit({"delete-page", path, "3", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  const Json j = Json::parse(r.out);
  ASSERT_TRUE(j.contains("pages")) << r.out;
  EXPECT_EQ(j["pages"], 2);
}

}  // namespace
