/* Why files beyond 2 GiB are not read back under Node: the C library's
 * positional transfers (pread, pwrite) lose the offset on the way to the file
 * system, while a seek followed by a transfer reaches every offset. The
 * host's file layer (and the skipped tests' own set-up) use the positional
 * calls with their whole 64-bit offset, as the native build shows; this
 * program shows the loss is the toolchain's, and fails once it is gone, so
 * that the skipped tests are taken back. Run as offsets_beyond_2g FOLDER. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kBytes[8] = {'d', 'i', 'b', 'k', 'i', 't', '6', '4'};

/* 1 when the 8 bytes at `at` are kBytes, read through a seek and read(). */
static int seek_read_finds(int fd, off_t at) {
  char back[8] = {0};
  return lseek(fd, at, SEEK_SET) == at && read(fd, back, 8) == 8 && memcmp(back, kBytes, 8) == 0;
}

int main(int argc, char** argv) {
  static const int64_t kOffsets[] = {INT64_C(0x80000000), INT64_C(0x100000010)};
  char path[4096];
  int failed = 0, lost = 0;
  size_t i;
  if (argc != 2) {
    fprintf(stderr, "usage: offsets_beyond_2g FOLDER\n");
    return 2;
  }
  snprintf(path, sizeof path, "%s/dibkit-offsets-%ld.bin", argv[1], (long)getpid());
  if (sizeof(off_t) != 8) {
    printf("off_t holds %zu bytes: no offset beyond 2 GiB can be named\n", sizeof(off_t));
    return 1;
  }
  for (i = 0; i < sizeof kOffsets / sizeof kOffsets[0]; ++i) {
    const off_t at = (off_t)kOffsets[i];
    struct stat st;
    char back[8] = {0};
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0) {
      perror(path);
      return 2;
    }
    /* The seek road: the file system holds a (sparse) file that large. */
    if (lseek(fd, at, SEEK_SET) != at || write(fd, kBytes, 8) != 8 || fstat(fd, &st) != 0 ||
        st.st_size != at + 8 || !seek_read_finds(fd, at)) {
      printf("0x%llx: a seek and a transfer do not reach the offset either\n", (unsigned long long)at);
      failed = 1;
    }
    /* The positional road, as the host uses it. */
    if (pread(fd, back, 8, at) != 8 || memcmp(back, kBytes, 8) != 0) {
      printf("0x%llx: pread does not read what is there\n", (unsigned long long)at);
      ++lost;
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, kBytes, 8, at) != 8 || fstat(fd, &st) != 0 ||
        st.st_size != at + 8 || !seek_read_finds(fd, at)) {
      printf("0x%llx: pwrite writes elsewhere (the file is now %lld bytes)\n",
             (unsigned long long)at, (long long)st.st_size);
      ++lost;
    }
    close(fd);
    unlink(path);
  }
  if (failed) return 1;
  if (lost == 0) {
    printf("pread and pwrite now reach offsets beyond 2 GiB: remove the BeyondTwoGigabytes line "
           "of tests/wasm/skips.txt, and this test\n");
    return 1;
  }
  printf("the toolchain's pread and pwrite lose offsets beyond 2 GiB (%d cases); a seek and a "
         "transfer reach them\n", lost);
  return 0;
}
