/* The C interface from a C program: every call's main road and its
 * refusals. Run as test_c_api SAMPLES_DIR; files are written to a fresh
 * folder under TMPDIR that is removed at the end. Prints one line per
 * failed check and ends with "N passed, N failed". */
#define _POSIX_C_SOURCE 200809L

#include <dibkit/dibkit_c.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The two counters are the whole result of a run. CHECK and CHECK_STATUS add to them, and main
   prints them and takes its exit code from g_failed. */
static int g_passed;
static int g_failed;
/* Points at argv[1] itself, with no copy made. main must set it before a test calls sample(). */
static const char* g_samples;
/* Starts as the mkdtemp template and is rewritten in place with the real folder name, so work(),
   folder_holds() and clear_work() are of use only after that call in main has succeeded. */
static char g_work[4096];

/* Counts one check and goes on after a failure, it does not leave the test. Code behind a failed
   CHECK therefore still runs, which is why pointers that are read directly get an if or a && of
   their own. The do/while wrapper makes the macro one statement, so it can stand under an if
   without braces. */
#define CHECK(cond)                                                          \
  do {                                                                       \
    if (cond) {                                                              \
      ++g_passed;                                                            \
    } else {                                                                 \
      ++g_failed;                                                            \
      fprintf(stderr, "%s:%d: %s: failed: %s\n", __FILE__, __LINE__, __func__, #cond); \
    }                                                                        \
  } while (0)

/* Like CHECK for calls that return a status, but a failure prints the name and number received and
   the name wanted. The expression is evaluated once, into have_, so calls with side effects such
   as saves and page edits can stand inside it. On a failure `want` is evaluated a second time, so
   it should be a plain value. */
#define CHECK_STATUS(want, expr)                                             \
  do {                                                                       \
    const int32_t have_ = (expr);                                            \
    if (have_ == (want)) {                                                   \
      ++g_passed;                                                            \
    } else {                                                                 \
      ++g_failed;                                                            \
      fprintf(stderr, "%s:%d: %s: %s gave %s (%d), want %s\n", __FILE__, __LINE__, __func__, \
              #expr, dibkit_status_name(have_), (int)have_, dibkit_status_name(want)); \
    }                                                                        \
  } while (0)

/* Builds a path below the samples folder in one of four static buffers used in turn. The result
   needs no free, but the fifth call overwrites the first result, so a caller may hold at most four
   at a time. */
static const char* sample(const char* name) {
  static char path[4][8192];
  static int next;
  /* The slot runs 0, 1, 2, 3, 0 and so on. Several paths can thus be arguments of one call. */
  char* p = path[next++ % 4];
  /* The size is taken from path[0], which is 8192 bytes. sizeof p would give the size of a pointer
     and cut the path short. */
  snprintf(p, sizeof path[0], "%s/%s", g_samples, name);
  return p;
}

/* The same rotation as sample(), for the work folder and with buffers of its own, so the two do
   not overwrite each other. same_file(work(a), work(b)) depends on two results being valid
   together. */
static const char* work(const char* name) {
  static char path[4][8192];
  static int next;
  char* p = path[next++ % 4];
  snprintf(p, sizeof path[0], "%s/%s", g_work, name);
  return p;
}

/* A whole file into a new buffer; NULL when it cannot be read. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  long n;
  *size = 0;
  if (f == NULL) return NULL;
  /* The length comes from seeking to the end and asking for the position. The second seek back to
     the start is needed, or the read below would begin at the end and get nothing. */
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    /* The extra byte keeps an empty file apart from a failure: malloc(0) may return NULL, while
       malloc(1) for a file of 0 bytes gives a buffer that the caller can tell from an error. */
    data = malloc((size_t)n + 1);
    /* A read that comes up short counts as a failure. The buffer is dropped and *size stays at the
       0 set at the top, so NULL and 0 go together. On success the caller frees the buffer. */
    if (data != NULL && fread(data, 1, (size_t)n, f) == (size_t)n) {
      *size = (size_t)n;
    } else {
      free(data);
      data = NULL;
    }
  }
  fclose(f);
  return data;
}

/* Creates or overwrites a file and returns 1 when the whole content was written, otherwise 0. */
static int write_file(const char* path, const void* data, size_t size) {
  FILE* f = fopen(path, "wb");
  int ok;
  if (f == NULL) return 0;
  ok = fwrite(data, 1, size, f) == size;
  /* fclose stands first so that the stream is closed even after a short write. Its result counts
     too, because buffered bytes may reach the disk only here and a full disk would show up at this
     point. */
  return fclose(f) == 0 && ok;
}

/* Compares two files byte by byte. A file that cannot be read equals nothing, so two missing files
   give 0 and cannot make a check pass by accident. */
static int same_file(const char* a, const char* b) {
  size_t na, nb;
  unsigned char* da = read_file(a, &na);
  unsigned char* db = read_file(b, &nb);
  /* The sizes are compared before memcmp, which reads na bytes from both buffers and would run
     past the shorter one otherwise. */
  const int same = da != NULL && db != NULL && na == nb && memcmp(da, db, na) == 0;
  free(da);
  free(db);
  return same;
}

/* The names in the work folder; 1 when they are exactly `want` (a
 * NULL-terminated list, any order): no temporary file was left behind. */
static int folder_holds(const char* const* want) {
  DIR* d = opendir(g_work);
  struct dirent* e;
  int count = 0, wanted = 0, ok = 1;
  /* A folder that cannot be opened is reported as a mismatch, not as an empty folder. */
  if (d == NULL) return 0;
  while (want[wanted] != NULL) ++wanted;
  while ((e = readdir(d)) != NULL) {
    int i, found = 0;
    /* readdir also returns the folder itself and its parent. Counting them would make the total
       two too high. */
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    ++count;
    /* Once found is 1 the || skips further comparisons, so one match anywhere in the list is
       enough. */
    for (i = 0; i < wanted; ++i) found = found || strcmp(e->d_name, want[i]) == 0;
    /* The stray name is printed because the CHECK around this call can only show that the result
       was 0. */
    if (!found) {
      fprintf(stderr, "unexpected file in the work folder: %s\n", e->d_name);
      ok = 0;
    }
  }
  closedir(d);
  /* Both halves are needed. With only out.bmp present and out.bmp and keep.bmp wanted, every name
     found is known and ok stays 1, but count is 1 and wanted is 2, so the answer is 0. The list
     must not name a file twice. */
  return ok && count == wanted;
}

/* Removes the files in the work folder. Tests that later use folder_holds() call it first, as
   files from earlier tests would spoil their count, and main calls it because rmdir needs an empty
   folder. unlink does not remove subfolders, and its failures are not reported. */
static void clear_work(void) {
  DIR* d = opendir(g_work);
  struct dirent* e;
  char path[8192];
  if (d == NULL) return;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    snprintf(path, sizeof path, "%s/%s", g_work, e->d_name);
    unlink(path);
  }
  closedir(d);
}

/* RGBA of an image in a new buffer. */
static unsigned char* rgba_of(const dibkit_image* image) {
  /* The size is asked of the library and the same number is passed as the buffer's capacity. The
     caller frees the result with free(); NULL stands for no memory or a refused export. */
  const size_t n = dibkit_image_rgba_size(image);
  /* At least one byte is requested, so NULL from malloc means a failure even for an image of size
     0. */
  unsigned char* out = malloc(n > 0 ? n : 1);
  if (out != NULL && dibkit_image_to_rgba(image, out, n) != DIBKIT_SUCCESS) {
    free(out);
    out = NULL;
  }
  return out;
}

/* 1 when two images show the same RGBA pixels. */
static int same_pixels(const dibkit_image* a, const dibkit_image* b) {
  unsigned char* pa;
  unsigned char* pb;
  int same;
  /* Equal width and height make both RGBA buffers the same length, which the memcmp below relies
     on as it takes its length from `a` alone. */
  if (dibkit_image_width(a) != dibkit_image_width(b) ||
      dibkit_image_height(a) != dibkit_image_height(b)) {
    return 0;
  }
  pa = rgba_of(a);
  pb = rgba_of(b);
  /* A failed export gives 0. Two NULL images pass the size test, since both report a width of 0,
     but to_rgba refuses them and they are not taken for the same picture. */
  same = pa != NULL && pb != NULL && memcmp(pa, pb, dibkit_image_rgba_size(a)) == 0;
  free(pa);
  free(pb);
  return same;
}

/* Loads one page, counted from 1, with otherwise default options. The status is dropped, so a test
   that cares about the kind of error calls dibkit_load itself. The caller frees the image. */
static dibkit_image* load_or_null(const char* path, int32_t page) {
  dibkit_image* image = NULL;
  dibkit_load_options* options = dibkit_load_options_new();
  dibkit_load_options_set_page(options, page);
  /* The pointer is set to NULL by hand on failure, so this helper does not lean on what the
     library stores there; that is what the tests below check. */
  if (dibkit_load(path, options, &image) != DIBKIT_SUCCESS) image = NULL;
  dibkit_load_options_free(options);
  return image;
}

/* ------------------------------------------------------------------------ */

static void test_version(void) {
  /* The text, the number and the ABI constant are three statements of a version, and they have to
     agree. */
  const char* v = dibkit_version();
  int major = -1, minor = -1, patch = -1;
  char tail = 0;
  /* The %c is there to catch trailing text. "1.2.3" fills three fields and gives 3, while "1.2.3x"
     also fills tail and gives 4, which fails. */
  CHECK(v != NULL && sscanf(v, "%d.%d.%d%c", &major, &minor, &patch, &tail) == 3);
  /* Two decimal digits each go to minor and patch: 1.2.3 becomes 10000 + 200 + 3 = 10203. */
  CHECK(dibkit_version_number() == major * 10000 + minor * 100 + patch);
  /* The constant comes from the header this program was compiled with and the call from the
     library it runs against, so a mismatch between the two shows here. */
  CHECK(dibkit_abi_version() == DIBKIT_C_ABI_VERSION);
}

static void test_names(void) {
  /* The last row is a number outside the list of status codes. It must still get a name, "OTHER",
     since CHECK_STATUS prints the name with %s. */
  static const struct {
    int32_t status;
    const char* name;
  } statuses[] = {
      {DIBKIT_SUCCESS, "SUCCESS"},         {DIBKIT_FAILURE, "FAILURE"},
      {DIBKIT_ERR_MEMORY, "ERR_MEMORY"},   {DIBKIT_ERR_FORMAT, "ERR_FORMAT"},
      {DIBKIT_ERR_OPEN, "ERR_OPEN"},       {DIBKIT_ERR_BPP, "ERR_BPP"},
      {DIBKIT_ERR_NO_PAGE, "ERR_NO_PAGE"}, {DIBKIT_ERR_LAST_PAGE, "ERR_LAST_PAGE"},
      {DIBKIT_ERR_ARGUMENT, "ERR_ARGUMENT"}, {12345, "OTHER"},
  };
  /* Besides names, the parser takes a format number written as text: "92" gives the cursor format.
     An unknown name and an empty one are argument errors. */
  static const struct {
    const char* text;
    int32_t status;
    int32_t format;
  } formats[] = {
      {"bmp", DIBKIT_SUCCESS, DIBKIT_FORMAT_BMP},     {"ico-png", DIBKIT_SUCCESS, DIBKIT_FORMAT_ICO_PNG},
      {"92", DIBKIT_SUCCESS, DIBKIT_FORMAT_CUR},      {"tiff", DIBKIT_ERR_ARGUMENT, 0},
      {"", DIBKIT_ERR_ARGUMENT, 0},
  };
  /* The extension decides, whatever its case. "dir.bmp/x" has a dot only in the folder part, so it
     must be treated like "noext" and not as a bitmap. */
  static const struct {
    const char* path;
    int32_t status;
    int32_t format;
  } paths[] = {
      {"a/b.BMP", DIBKIT_SUCCESS, DIBKIT_FORMAT_BMP}, {"x.dib", DIBKIT_SUCCESS, DIBKIT_FORMAT_BMP},
      {"x.rle", DIBKIT_SUCCESS, DIBKIT_FORMAT_BMP_RLE}, {"x.Ico", DIBKIT_SUCCESS, DIBKIT_FORMAT_ICO},
      {"x.cur", DIBKIT_SUCCESS, DIBKIT_FORMAT_CUR},   {"x.png", DIBKIT_SUCCESS, DIBKIT_FORMAT_PNG},
      {"x.jpeg", DIBKIT_ERR_UNSUPPORTED, 0},          {"dir.bmp/x", DIBKIT_ERR_UNSUPPORTED, 0},
      {"noext", DIBKIT_ERR_UNSUPPORTED, 0},
  };
  size_t i;
  int32_t format;
  for (i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
    CHECK(strcmp(dibkit_status_name(statuses[i].status), statuses[i].name) == 0);
    /* Every status, the unknown one included, needs a text that is not empty. */
    CHECK(dibkit_status_text(statuses[i].status)[0] != '\0');
  }
  CHECK(strcmp(dibkit_format_name(DIBKIT_FORMAT_CUR), "cur") == 0);
  /* An unknown format has no name at all and gives NULL, unlike an unknown status. Callers must
     test for that before they print it. */
  CHECK(dibkit_format_name(7) == NULL);
  for (i = 0; i < sizeof formats / sizeof formats[0]; ++i) {
    /* Reset before each call, so that a format left by the row before cannot satisfy a row that
       expects 0. */
    format = 0;
    CHECK_STATUS(formats[i].status, dibkit_format_from_name(formats[i].text, &format));
    CHECK(format == formats[i].format);
  }
  for (i = 0; i < sizeof paths / sizeof paths[0]; ++i) {
    format = 0;
    CHECK_STATUS(paths[i].status, dibkit_format_from_path(paths[i].path, &format));
    CHECK(format == paths[i].format);
  }
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_format_from_name(NULL, &format));
  /* The path is a good one here, so the missing output pointer is the sole reason for the refusal. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_format_from_path("x.bmp", NULL));
  /* The default limit is 2^28 = 268,435,456 pixels. test_images builds on it with an image of 2^29
     pixels that must be refused. */
  CHECK(dibkit_default_max_pixels() == ((uint64_t)1 << 28));
}

static void test_info(void) {
  dibkit_info* info = NULL;
  int32_t count = -1;
  unsigned char* data;
  size_t size;

  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(sample("rgb24.bmp"), 1, &info));
  CHECK(dibkit_info_format(info) == DIBKIT_FORMAT_BMP);
  CHECK(dibkit_info_width(info) == 4 && dibkit_info_height(info) == 3);
  CHECK(dibkit_info_bits_per_pixel(info) == 24);
  CHECK(dibkit_info_page(info) == 1 && dibkit_info_page_count(info) == 1);
  CHECK(dibkit_info_x_resolution(info) == 72 && dibkit_info_y_resolution(info) == 72);
  /* 4 pixels of 3 bytes make 12 bytes a row, already a multiple of 4 and so without padding, and 3
     rows make 36. */
  CHECK(dibkit_info_size_mem(info) == 36);
  CHECK(dibkit_info_is_png(info) == 0 && dibkit_info_has_hotspot(info) == 0);
  dibkit_info_free(info);

  /* The pages of an icon with a PNG-compressed image. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(sample("icon_png.ico"), &count));
  CHECK(count == 2);
  /* Pages count from 1. The second image of this icon is the PNG-compressed one and the first,
     read further down, is an 8-bit bitmap, so the two reads together show that the answers belong
     to the page asked for. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(sample("icon_png.ico"), 2, &info));
  CHECK(dibkit_info_page(info) == 2 && dibkit_info_page_count(info) == 2);
  CHECK(dibkit_info_bits_per_pixel(info) == 32 && dibkit_info_is_png(info) == 1);
  CHECK(strcmp(dibkit_info_compression(info), "PNG") == 0);
  dibkit_info_free(info);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(sample("icon_png.ico"), 1, &info));
  CHECK(dibkit_info_is_png(info) == 0 && dibkit_info_bits_per_pixel(info) == 8);
  dibkit_info_free(info);

  /* A cursor's hot spot. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(sample("pointer.cur"), 1, &info));
  CHECK(dibkit_info_format(info) == DIBKIT_FORMAT_CUR);
  CHECK(dibkit_info_has_hotspot(info) == 1);
  CHECK(dibkit_info_hotspot_x(info) == 1 && dibkit_info_hotspot_y(info) == 1);
  dibkit_info_free(info);

  /* The same answers from memory. */
  data = read_file(sample("icon_png.ico"), &size);
  CHECK(data != NULL);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read_memory(data, size, 2, &info));
  CHECK(dibkit_info_is_png(info) == 1 && dibkit_info_width(info) == 16);
  dibkit_info_free(info);
  /* A pointer value that is not NULL and is not followed. If the refused call left the output
     alone, the check for NULL below would fail, so it proves that the call clears it. The same
     trick is used in the later tests. */
  info = (dibkit_info*)1;
  /* Ten bytes hold the 6-byte icon header and 4 bytes of the first 16-byte entry. The file is
     recognised and then ends too early, so the answer is a read error and not a format error. */
  CHECK_STATUS(DIBKIT_ERR_READ, dibkit_info_read_memory(data, 10, 1, &info));
  CHECK(info == NULL);
  /* 26 is the length of the text without its closing zero. There are bytes enough here, but they
     are no known format. */
  CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_info_read_memory("hello, world, not a bitmap", 26, 1, &info));
  free(data);

  /* Refusals. */
  info = (dibkit_info*)1;
  CHECK_STATUS(DIBKIT_ERR_OPEN, dibkit_info_read(work("missing.bmp"), 1, &info));
  CHECK(info == NULL);
  CHECK_STATUS(DIBKIT_ERR_OPEN, dibkit_page_count(work("missing.ico"), &count));
  /* count was 2 from the icon above, so a 0 here must have been written by the failed call. */
  CHECK(count == 0);
  /* This file exists in the samples folder and can be opened, which separates a format error from
     the open error two checks before. */
  CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_info_read(sample("make_samples.py"), 1, &info));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_info_read(NULL, 1, &info));
  /* A missing output pointer must be found as an argument error even though the file itself is
     good. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_info_read(sample("rgb24.bmp"), 1, NULL));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_info_read_memory(NULL, 5, 1, &info));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_page_count(NULL, &count));
  /* Getters of no info answer 0. */
  CHECK(dibkit_info_width(NULL) == 0 && dibkit_info_page_count(NULL) == 0);
  /* The text getter gives an empty string for no info, not NULL, so its result can go straight
     into strcmp. */
  CHECK(strcmp(dibkit_info_compression(NULL), "") == 0);
  dibkit_info_free(NULL);
}

static void test_load(void) {
  /* The expected top row as red, green, blue, alpha. The image itself stores blue first, so the
     comparison below also proves that the export swaps the channels and fills in an alpha of 255. */
  static const unsigned char top_row[4][4] = {
      {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
  dibkit_image* image = NULL;
  dibkit_image* again = NULL;
  dibkit_load_options* options = dibkit_load_options_new();
  unsigned char* rgba;
  unsigned char* data;
  /* Room for 256 entries of 4 bytes. It also serves as a plain target for an export that has to be
     refused. */
  unsigned char palette[256 * 4];
  size_t size;
  const uint8_t* row;

  CHECK(options != NULL);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(sample("rgb24.bmp"), NULL, &image));
  CHECK(dibkit_image_width(image) == 4 && dibkit_image_height(image) == 3);
  CHECK(dibkit_image_bits_per_pixel(image) == 24 && dibkit_image_bytes_per_line(image) == 12);
  CHECK(dibkit_image_order(image) == DIBKIT_ORDER_BGR);
  CHECK(dibkit_image_format(image) == DIBKIT_FORMAT_BMP);
  CHECK(dibkit_image_page(image) == 1 && dibkit_image_page_count(image) == 1);
  CHECK(dibkit_image_x_resolution(image) == 72);
  /* Row 0 is the top row although the file is stored bottom-up: red first,
   * as blue, green, red. */
  row = dibkit_image_row(image, 0);
  CHECK(row != NULL && row[0] == 0 && row[1] == 0 && row[2] == 255);
  row = dibkit_image_row(image, 2);
  /* At 3 bytes a pixel, row[0] and row[3] are the blue values of the first two pixels in the
     bottom row. Testing this row as well as row 0 shows that the rows are in order and not just
     that one is right. */
  CHECK(row != NULL && row[0] == 32 && row[3] == 96);
  /* Valid rows are 0 to 2. One past the end and one before the start must both give NULL instead
     of a pointer outside the pixels. */
  CHECK(dibkit_image_row(image, 3) == NULL && dibkit_image_row(image, -1) == NULL);
  /* 4 x 3 pixels at 4 bytes each is 48, whatever the depth of the image. */
  CHECK(dibkit_image_rgba_size(image) == 48);
  rgba = rgba_of(image);
  /* sizeof top_row is 16, so this compares the first row of the export and not the two below it. */
  CHECK(rgba != NULL && memcmp(rgba, top_row, sizeof top_row) == 0);
  free(rgba);
  CHECK(dibkit_image_has_mask(image) == 0);
  /* 47 is one byte less than the 48 needed. The buffer is larger in truth, so the call has to go
     by the size it is told. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_to_rgba(image, palette, 47));

  /* The same file from memory gives the same picture. */
  data = read_file(sample("rgb24.bmp"), &size);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_memory(data, size, NULL, &again));
  CHECK(same_pixels(image, again));
  dibkit_image_free(again);
  /* A short file is refused, or gives the rows there are when asked. */
  again = (dibkit_image*)1;
  /* The cut is at the end here: the headers stay and 14 bytes of pixels go, which is more than one
     12-byte row. */
  CHECK_STATUS(DIBKIT_ERR_READ, dibkit_load_memory(data, size - 14, NULL, &again));
  CHECK(again == NULL);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_tolerate_short_read(options, 1));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_memory(data, size - 14, options, &again));
  /* The height stays 3 for a short file. Rows that could not be read are still part of the image,
     so a caller cannot learn from the height that some are missing. */
  CHECK(dibkit_image_height(again) == 3);
  dibkit_image_free(again);
  /* The options object is used again further down, so the tolerance is turned off to keep it from
     hiding an error there. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_tolerate_short_read(options, 0));
  /* Without its 14-byte file header (a packed DIB, as clipboards hold it),
   * from memory and from a file, the same picture. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_memory(data + 14, size - 14, NULL, &again));
  CHECK(same_pixels(image, again));
  dibkit_image_free(again);
  CHECK(write_file(work("packed.dib"), data + 14, size - 14));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(work("packed.dib"), NULL, &again));
  /* The resolution is stored in the header that follows the file header, so it must survive when
     the file header is gone. */
  CHECK(same_pixels(image, again) && dibkit_image_x_resolution(again) == 72);
  dibkit_image_free(again);
  {
    int32_t pages = 0;
    dibkit_info* packed = NULL;
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("packed.dib"), &pages));
    CHECK(pages == 1);
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("packed.dib"), 1, &packed));
    CHECK(dibkit_info_width(packed) == 4 && dibkit_info_bits_per_pixel(packed) == 24);
    dibkit_info_free(packed);
    /* A header size alone is no bitmap. */
    static const unsigned char junk[44] = {40, 0, 0, 0, 'n', 'o', 't', ' ', 'a', ' ', 'D', 'I', 'B'};
    CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_load_memory(junk, sizeof junk, NULL, &again));
  }
  /* Removed by hand because clear_work() is not called in this test. */
  unlink(work("packed.dib"));
  free(data);
  /* This image was the reference for each same_pixels() above and could not be freed earlier. */
  dibkit_image_free(image);

  /* A palette picture. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(sample("pal8.rle"), NULL, &image));
  CHECK(dibkit_image_bits_per_pixel(image) == 8 && dibkit_image_colors_used(image) > 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_get_palette(image, palette, sizeof palette));
  /* 3 bytes is less than a single palette entry of 4 bytes. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_get_palette(image, palette, 3));
  dibkit_image_free(image);

  /* Pages of an icon, the mask of a bitmap image, a cursor's hot spot. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_page(options, 2));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(sample("icon.ico"), options, &image));
  CHECK(dibkit_image_page(image) == 2 && dibkit_image_page_count(image) == 2);
  CHECK(dibkit_image_width(image) == 8 && dibkit_image_bits_per_pixel(image) == 32);
  dibkit_image_free(image);
  image = load_or_null(sample("pointer.cur"), 1);
  CHECK(image != NULL && dibkit_image_has_hotspot(image) == 1);
  CHECK(dibkit_image_hotspot_x(image) == 1 && dibkit_image_hotspot_y(image) == 1);
  CHECK(dibkit_image_has_mask(image) == 1);
  dibkit_image_free(image);

  /* The pixel limit refuses before decoding. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_page(options, 1));
  /* The picture has 4 x 3 = 12 pixels. A limit of 11 refuses it and a limit of 12 lets it through,
     so the limit is the largest number allowed. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_max_pixels(options, 11));
  image = (dibkit_image*)1;
  CHECK_STATUS(DIBKIT_ERR_MEMORY, dibkit_load(sample("rgb24.bmp"), options, &image));
  CHECK(image == NULL);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_max_pixels(options, 12));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(sample("rgb24.bmp"), options, &image));
  dibkit_image_free(image);
  /* A limit of 0 does not forbid every picture: the load below succeeds with it. It also takes
     away the 12 set just before. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_max_pixels(options, 0));
  /* 7 bytes is less than the 14-byte file header, so the reader has to refill its buffer in the
     middle of the header and of the run-length data. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_read_buffer_size(options, 7));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(sample("pal4_rle4.bmp"), options, &image));
  dibkit_image_free(image);

  /* Refusals. */
  CHECK_STATUS(DIBKIT_ERR_OPEN, dibkit_load(work("missing.bmp"), NULL, &image));
  CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_load(sample("make_samples.py"), NULL, &image));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_load(NULL, NULL, &image));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_load(sample("rgb24.bmp"), NULL, NULL));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_load_memory(NULL, 3, NULL, &image));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_load_options_set_page(NULL, 1));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_load_options_set_max_pixels(NULL, 1));
  /* The options are valid here and the value is what gets refused, since a buffer of 0 bytes could
     not read anything. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_load_options_set_read_buffer_size(options, 0));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_load_options_set_tolerate_short_read(NULL, 1));
  dibkit_load_options_free(options);
  dibkit_load_options_free(NULL);
}

static void test_images(void) {
  /* Four greys of 4 bytes each. As the three colour bytes of an entry are equal, the test does not
     depend on their order. */
  static const unsigned char grey[4 * 4] = {0, 0, 0, 0, 85, 85, 85, 0, 170, 170, 170, 0, 255, 255, 255, 0};
  /* One byte per pixel, top row first: pixel 0 inside and pixels 1 and 2 outside in the first row,
     and the whole second row inside. */
  static const unsigned char shape[2 * 3] = {1, 0, 0, 1, 1, 1};
  unsigned char pixels[3 * 2 * 4];
  unsigned char out[256 * 4];
  unsigned char mask[6];
  dibkit_image* image = NULL;
  dibkit_image* rgba = NULL;
  uint8_t* row;
  int i;

  /* A 2-bit image built in code. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_new(3, 2, 2, &image));
  /* 2 bits give 2^2 = 4 colours. The format is 0 because this image did not come from a file. */
  CHECK(dibkit_image_colors_used(image) == 4 && dibkit_image_format(image) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_set_palette(image, grey, 4));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_get_palette(image, out, sizeof out));
  CHECK(memcmp(out, grey, sizeof grey) == 0);
  row = dibkit_image_mutable_row(image, 0);
  CHECK(row != NULL);
  /* 0x1B is 00 01 10 11 in bits, with the leftmost pixel in the highest two. The last pair lies
     beyond the width of 3 and is not shown. */
  if (row != NULL) row[0] = 0x1B; /* indices 0, 1, 2 */
  /* The image has rows 0 and 1, so 2 is the first that must be refused for writing as well. */
  CHECK(dibkit_image_mutable_row(image, 2) == NULL);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_to_rgba(image, pixels, sizeof pixels));
  /* Each pixel takes 4 bytes, so offsets 0, 4 and 8 are the red values for indices 0, 1 and 2.
     Alpha at offset 3 is 255 although the fourth byte of the palette entry is 0: that byte is not
     an alpha. */
  CHECK(pixels[0] == 0 && pixels[4] == 85 && pixels[8] == 170 && pixels[3] == 255);
  /* The mask, top row first. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_get_mask(image, mask, sizeof mask));
  CHECK(memcmp(mask, "\1\1\1\1\1\1", 6) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_set_mask(image, shape, sizeof shape));
  CHECK(dibkit_image_has_mask(image) == 1);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_get_mask(image, mask, sizeof mask));
  CHECK(memcmp(mask, shape, sizeof shape) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_to_rgba(image, pixels, sizeof pixels));
  /* With a mask, alpha follows it. Offsets 3, 7 and 11 are the first row (1, 0, 0) and offset 15
     is the first pixel of the second row, which is inside again. */
  CHECK(pixels[3] == 255 && pixels[7] == 0 && pixels[11] == 0 && pixels[15] == 255);
  /* 3 x 2 pixels need 6 mask bytes, and 5 must be refused before a byte is read past the end. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_set_mask(image, shape, 5));
  /* NULL together with 0 is the way to remove a mask, not an error. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_set_mask(image, NULL, 0));
  CHECK(dibkit_image_has_mask(image) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_set_resolution(image, 96, 120));
  CHECK(dibkit_image_x_resolution(image) == 96 && dibkit_image_y_resolution(image) == 120);
  dibkit_image_free(image);

  /* RGBA in gives the same RGBA out, and the mask from the alpha. */
  for (i = 0; i < (int)sizeof pixels; ++i) pixels[i] = (unsigned char)(i * 11);
  /* The first two alpha bytes are set to the extremes, so one pixel is fully clear and one fully
     opaque. The other alphas stay in between. */
  pixels[3] = 0;
  pixels[7] = 255;
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_new_rgba(pixels, 3, 2, 0, &rgba));
  CHECK(dibkit_image_bits_per_pixel(rgba) == 32 && dibkit_image_has_mask(rgba) == 1);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_to_rgba(rgba, out, sizeof pixels));
  /* The first pixel has alpha 0 and yet its colour must come back unchanged. An image in memory
     does not blank clear pixels, unlike an icon file, which test_icon_edits shows. */
  CHECK(memcmp(out, pixels, sizeof pixels) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_get_mask(rgba, mask, sizeof mask));
  /* The mask was made by the RGBA constructor: alpha 0 is outside, alpha 255 inside. */
  CHECK(mask[0] == 0 && mask[1] == 1);
  CHECK(dibkit_image_has_alpha(rgba) == 1);
  dibkit_image_free(rgba);
  /* Alpha 0 everywhere is alpha too: all clear. */
  memset(pixels, 0, sizeof pixels);
  /* A colour in a clear pixel shows that the colours are kept too when no pixel is visible. */
  pixels[0] = 200;
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_new_rgba(pixels, 3, 2, 0, &rgba));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_to_rgba(rgba, out, sizeof pixels));
  CHECK(out[0] == 200 && out[3] == 0);
  /* Withdraws the mark that the fourth byte is alpha, without building the image again. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_set_has_alpha(rgba, 0));
  CHECK(dibkit_image_has_alpha(rgba) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_to_rgba(rgba, out, sizeof pixels));
  /* Both ends are accepted, so this only rules out a partly clear result once the alpha mark is
     gone. */
  CHECK(out[3] == 255 || out[3] == 0);
  dibkit_image_free(rgba);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_new(2, 2, 8, &image));
  /* An 8-bit image has no byte for alpha, so the mark is refused as a question of depth and the
     image stays unmarked. */
  CHECK_STATUS(DIBKIT_ERR_BPP, dibkit_image_set_has_alpha(image, 1));
  CHECK(dibkit_image_has_alpha(image) == 0);
  dibkit_image_free(image);
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_set_has_alpha(NULL, 1));

  /* Refusals. */
  image = (dibkit_image*)1;
  CHECK_STATUS(DIBKIT_ERR_BPP, dibkit_image_new(2, 2, 3, &image));
  CHECK(image == NULL);
  /* 2^15 x 2^14 = 2^29 pixels, twice the default limit. The size in bytes would be possible at 8
     bits, so it is the limit that answers here. */
  CHECK_STATUS(DIBKIT_ERR_MEMORY, dibkit_image_new(1 << 15, 1 << 14, 8, &image));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_new(-1, 2, 8, &image));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_new(1, 1, 8, NULL));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_new_rgba(NULL, 2, 2, 0, &image));
  /* The fourth argument is the length of a source row in bytes. A row of 3 pixels needs 12, so 11
     is refused. The 0 used elsewhere in this file stands for rows with no gap between them. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_new_rgba(pixels, 3, 2, 11, &image));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_set_palette(NULL, grey, 4));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_get_palette(NULL, out, sizeof out));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_get_mask(NULL, mask, 6));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_to_rgba(NULL, out, sizeof out));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_set_resolution(NULL, 1, 1));
  CHECK(dibkit_image_width(NULL) == 0 && dibkit_image_row(NULL, 0) == NULL);
  CHECK(dibkit_image_rgba_size(NULL) == 0);
  dibkit_image_free(NULL);
}

static void test_save(void) {
  static const char* const only_out[] = {"out.bmp", NULL};
  dibkit_image* source = load_or_null(sample("rgb24.bmp"), 1);
  dibkit_image* back = NULL;
  dibkit_save_options* options = dibkit_save_options_new();
  dibkit_info* info = NULL;
  unsigned char* data = NULL;
  size_t size = 0;
  unsigned char head[8];
  FILE* f;

  CHECK(source != NULL && options != NULL);
  /* The folder checks below compare its whole content, so the test has to begin with an empty one. */
  clear_work();
  /* Default options: the format from the name, the source's depth. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(source, work("out.bmp"), NULL));
  back = load_or_null(work("out.bmp"), 1);
  /* The depth is compared as well as the pixels, since the same picture at 32 bits would pass
     same_pixels(). */
  CHECK(back != NULL && same_pixels(source, back) && dibkit_image_bits_per_pixel(back) == 24);
  dibkit_image_free(back);
  /* Shows that a successful save leaves the target and no helper file next to it. */
  CHECK(folder_holds(only_out));

  /* A refused save leaves the file that was there as it was, and nothing
   * beside it. */
  CHECK(write_file(work("keep.bmp"), "old bytes", 9));
  /* A depth of 2 is accepted by the setter and refused at the save, which gives an error that
     comes late enough to test what happens to an existing file. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_bits_per_pixel(options, 2));
  {
    size_t before_size = 0;
    unsigned char* before = read_file(work("out.bmp"), &before_size);
    /* A copy is made because same_file() compares two paths. It has to exist before the refused
       save runs. */
    CHECK(before != NULL && write_file(work("before.bmp"), before, before_size));
    CHECK_STATUS(DIBKIT_ERR_BPP, dibkit_save(source, work("out.bmp"), options));
    CHECK(same_file(work("out.bmp"), work("before.bmp")));
    free(before);
    /* The copy must go before the folder is compared with the two names expected below. */
    unlink(work("before.bmp"));
  }
  {
    static const char* const two[] = {"out.bmp", "keep.bmp", NULL};
    size_t n = 0;
    unsigned char* kept;
    CHECK_STATUS(DIBKIT_ERR_BPP, dibkit_save(source, work("keep.bmp"), options));
    kept = read_file(work("keep.bmp"), &n);
    CHECK(kept != NULL && n == 9 && memcmp(kept, "old bytes", 9) == 0);
    free(kept);
    CHECK(folder_holds(two));
  }

  /* A depth and a format asked for. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_bits_per_pixel(options, 8));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_format(options, DIBKIT_FORMAT_BMP_RLE));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(source, work("out.rle"), options));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("out.rle"), 1, &info));
  CHECK(dibkit_info_format(info) == DIBKIT_FORMAT_BMP_RLE && dibkit_info_bits_per_pixel(info) == 8);
  dibkit_info_free(info);
  back = load_or_null(work("out.rle"), 1);
  /* Going from 24 to 8 bits loses nothing here: 12 pixels have at most 12 colours, and a palette
     of 8 bits holds 256. */
  CHECK(back != NULL && same_pixels(source, back));
  dibkit_image_free(back);

  /* A PNG through the host's encoder. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(source, work("out.png"), NULL));
  f = fopen(work("out.png"), "rb");
  /* The 8 bytes are the signature that opens each PNG file. It shows that ".png" in the name chose
     the format, as no options were given. */
  CHECK(f != NULL && fread(head, 1, 8, f) == 8 && memcmp(head, "\211PNG\r\n\032\n", 8) == 0);
  if (f != NULL) fclose(f);

  /* The same bytes into memory as into a file. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_format(options, DIBKIT_FORMAT_BMP));
  /* 0 means the source's own depth. Without this the 8 from above would still hold and the bytes
     would differ from out.bmp, which was written with default options. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_bits_per_pixel(options, 0));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_memory(source, options, &data, &size));
  {
    size_t n = 0;
    unsigned char* file = read_file(work("out.bmp"), &n);
    CHECK(data != NULL && file != NULL && n == size && memcmp(data, file, n) == 0);
    free(file);
  }
  /* Memory handed out by the library goes back through dibkit_free, while the buffer from
     read_file() goes back through free(). */
  dibkit_free(data);

  /* Refusals. */
  CHECK_STATUS(DIBKIT_ERR_UNSUPPORTED, dibkit_save(source, work("out.tiff"), NULL));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save(NULL, work("x.bmp"), NULL));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save(source, NULL, NULL));
  /* The setter takes this format without complaint. The refusal comes from the save, and it wins
     over the ".bmp" in the name. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_format(options, DIBKIT_FORMAT_RAW));
  CHECK_STATUS(DIBKIT_ERR_UNSUPPORTED, dibkit_save(source, work("x.bmp"), options));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_memory(source, NULL, &data, &size));
  /* data still held the freed pointer and size the old length, so this shows that a refused save
     clears both. */
  CHECK(data == NULL && size == 0);
  /* Back to no format. A save to memory then fails as it does without options, and the saves to
     files below go by their names again. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_format(options, 0));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_memory(source, options, &data, &size));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_options_set_format(NULL, 6));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_options_set_bits_per_pixel(options, -1));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_options_set_page(options, 9, 1));
  /* Inserting needs a page to insert before, and pages count from 1. Appending and a new file use
     0, as the calls below show. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_options_set_page(options, DIBKIT_PAGE_INSERT, 0));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_options_set_hotspot(options, -1, 0));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_options_set_flags(options, 0x80));
  /* Page edits and hot spots belong to icons and cursors. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_APPEND, 0));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save(source, work("out.bmp"), options));
  /* Page edits are switched off again so that the hot spot is the one reason left for the next
     refusal. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_NEW, 0));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_hotspot(options, 1, 1));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save(source, work("out.bmp"), options));
  dibkit_save_options_free(options);
  dibkit_save_options_free(NULL);
  dibkit_image_free(source);
}

static void test_icon_edits(void) {
  /* The two files that must be in the folder at the end of this test. Other files written on the
     way have to be removed before that check. */
  static const char* const only_icon[] = {"icon.ico", "pointer.cur", NULL};
  dibkit_image* small = load_or_null(sample("icon.ico"), 2);   /* 8 x 8 */
  dibkit_image* big = load_or_null(sample("icon.ico"), 1);     /* 16 x 16 */
  dibkit_image* page = NULL;
  dibkit_save_options* options = dibkit_save_options_new();
  dibkit_info* info = NULL;
  int32_t count = 0;

  CHECK(small != NULL && big != NULL);
  clear_work();
  /* A file with a single 16-pixel image is the start. From here the widths go 16, then 16 8, then
     8 16 8, then 8 16 16, then 16 16, and at the end 16. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(big, work("icon.ico"), NULL));
  /* Behind the last image, before the first, in place of the second. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_APPEND, 0));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(small, work("icon.ico"), options));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("icon.ico"), &count));
  CHECK(count == 2);
  page = load_or_null(work("icon.ico"), 2);
  /* The count alone would not show where the new image went. The widths 8 and 16 differ, so the
     width at a page number tells its position. */
  CHECK(page != NULL && dibkit_image_width(page) == 8);
  dibkit_image_free(page);
  /* Inserting before page 1 moves the two present images to pages 2 and 3. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_INSERT, 1));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(small, work("icon.ico"), options));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("icon.ico"), &count));
  CHECK(count == 3);
  page = load_or_null(work("icon.ico"), 1);
  CHECK(page != NULL && dibkit_image_width(page) == 8);
  dibkit_image_free(page);
  /* Now 8, 16, 8 pixels; the last becomes 16. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_REPLACE, 3));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(big, work("icon.ico"), options));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("icon.ico"), &count));
  /* A replacement leaves the number of images unchanged, unlike the two edits before. */
  CHECK(count == 3);
  page = load_or_null(work("icon.ico"), 3);
  CHECK(page != NULL && dibkit_image_width(page) == 16);
  dibkit_image_free(page);

  /* Page deletion, on the safe road and in place. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_delete_page(work("icon.ico"), 1, 0));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("icon.ico"), &count));
  CHECK(count == 2);
  /* The same deletion with the flag for editing the file itself. Two 16-pixel images were left, so
     one remains. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_delete_page(work("icon.ico"), 1, DIBKIT_EDIT_IN_PLACE));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("icon.ico"), &count));
  CHECK(count == 1);
  page = load_or_null(work("icon.ico"), 1);
  CHECK(page != NULL && dibkit_image_width(page) == 16);
  dibkit_image_free(page);
  /* An icon file keeps at least one image. The refusal has its own status, so a caller can tell it
     from a wrong page number. */
  CHECK_STATUS(DIBKIT_ERR_LAST_PAGE, dibkit_delete_page(work("icon.ico"), 1, 0));
  CHECK_STATUS(DIBKIT_ERR_OPEN, dibkit_delete_page(work("missing.ico"), 1, 0));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_delete_page(NULL, 1, 0));
  /* 0x40 is not a known flag. Unknown bits are refused and not ignored, as with the save flags. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_delete_page(work("icon.ico"), 1, 0x40));

  /* An edit of a file that is not there, in place too. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_APPEND, 0));
  /* Appending needs an existing file and does not create one. folder_holds() at the end would show
     a missing.ico left here. */
  CHECK_STATUS(DIBKIT_ERR_OPEN, dibkit_save(small, work("missing.ico"), options));

  /* A 32-bit picture as an icon: a 32-bit bitmap image keeping its alpha. */
  {
    /* Four pixels with alpha 255, 128, 0 and 64, so the opaque, partly clear and fully clear cases
       are covered at once. */
    static const unsigned char soft[4 * 4] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 64};
    dibkit_image* rgba = NULL;
    dibkit_image* back = NULL;
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_new_rgba(soft, 2, 2, 0, &rgba));
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_NEW, 0));
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(rgba, work("soft.ico"), NULL));
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("soft.ico"), 1, &info));
    CHECK(dibkit_info_format(info) == DIBKIT_FORMAT_ICO && dibkit_info_bits_per_pixel(info) == 32);
    dibkit_info_free(info);
    back = load_or_null(work("soft.ico"), 1);
    CHECK(back != NULL && dibkit_image_has_alpha(back) == 1);
    if (back != NULL) {
      /* Clear pixels are black under the mask. */
      static const unsigned char want[4 * 4] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 0, 0, 9, 9, 9, 64};
      unsigned char* got = rgba_of(back);
      CHECK(got != NULL && memcmp(got, want, sizeof want) == 0);
      free(got);
    }
    dibkit_image_free(back);
    dibkit_image_free(rgba);
    /* This file is not in only_icon and would fail the folder check below. */
    unlink(work("soft.ico"));
  }

  /* A cursor's hot spot, in a new file and in an appended image. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_NEW, 0));
  /* Lies inside the 16 x 16 picture. The two coordinates differ, so swapped x and y would be
     noticed. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_hotspot(options, 5, 7));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(big, work("pointer.cur"), options));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("pointer.cur"), 1, &info));
  CHECK(dibkit_info_format(info) == DIBKIT_FORMAT_CUR && dibkit_info_has_hotspot(info) == 1);
  CHECK(dibkit_info_hotspot_x(info) == 5 && dibkit_info_hotspot_y(info) == 7);
  dibkit_info_free(info);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_page(options, DIBKIT_PAGE_APPEND, 0));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_hotspot(options, 2, 3));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(small, work("pointer.cur"), options));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("pointer.cur"), 2, &info));
  CHECK(dibkit_info_hotspot_x(info) == 2 && dibkit_info_hotspot_y(info) == 3);
  dibkit_info_free(info);
  /* Page 1 is read again after the append to show that its hot spot was not replaced by the 2, 3
     given for the new image. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("pointer.cur"), 1, &info));
  CHECK(dibkit_info_hotspot_x(info) == 5 && dibkit_info_hotspot_y(info) == 7);
  dibkit_info_free(info);
  /* Outside the image: refused, the file as it was. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_hotspot(options, 8, 0));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save(small, work("pointer.cur"), options));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("pointer.cur"), &count));
  CHECK(count == 2);
  CHECK(folder_holds(only_icon));

  dibkit_save_options_free(options);
  dibkit_image_free(small);
  dibkit_image_free(big);
}

/* A square picture whose left half is opaque red and right half clear. */
static dibkit_image* half_red(int32_t side) {
  /* calloc makes each pixel black with alpha 0, so the right half is finished already and only the
     left half has to be written. */
  unsigned char* rgba = calloc((size_t)side * (size_t)side * 4, 1);
  dibkit_image* image = NULL;
  int32_t x, y;
  if (rgba == NULL) return NULL;
  for (y = 0; y < side; ++y) {
    /* For a side of 16 this fills columns 0 to 7 and leaves 8 to 15 clear. */
    for (x = 0; x < side / 2; ++x) {
      /* The size_t casts keep the multiplication out of 32-bit arithmetic. The offset is the
         number of pixels before this one times 4. */
      unsigned char* p = rgba + ((size_t)y * (size_t)side + (size_t)x) * 4;
      /* Red and alpha are set, while green and blue stay 0 from calloc. */
      p[0] = 255;
      p[3] = 255;
    }
  }
  if (dibkit_image_new_rgba(rgba, side, side, 0, &image) != DIBKIT_SUCCESS) image = NULL;
  free(rgba);
  return image;
}

static void test_icon_sets(void) {
  static const int32_t sizes[] = {16, 32};
  /* The same size twice, for a refusal at the end of the test. */
  static const int32_t bad_sizes[] = {16, 16};
  /* Some calls below pass a count of 1 and so use only the 24; those with a count of 2 ask for
     images at both depths. */
  static const int32_t depths[] = {24, 8};
  /* 48 is larger than both sizes asked for, so the 16 and 32 pixel images can be made by scaling
     down. */
  dibkit_image* big = half_red(48);
  dibkit_image* small = half_red(16);
  const dibkit_image* one[1];
  const dibkit_image* two[2];
  dibkit_icon_options* options = dibkit_icon_options_new();
  dibkit_info* info = NULL;
  dibkit_image* page = NULL;
  uint8_t* data = NULL;
  size_t size = 0;
  int32_t count = 0;
  one[0] = big;
  two[0] = small;
  two[1] = big;

  clear_work();
  CHECK(big != NULL && small != NULL && options != NULL);
  /* One image per picture as it is (here at 24 bits with the mask from the
   * alpha, and PNG-compressed). */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_depths(options, depths, 1));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build(two, 2, options, work("two.ico")));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("two.ico"), &count));
  CHECK(count == 2);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_png(options, 1));
  /* An empty list takes the 24 back out, so the depth is again left to the library for the
     PNG-compressed set. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_depths(options, NULL, 0));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build(two, 2, options, work("png.ico")));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("png.ico"), 2, &info));
  /* The second image comes from the second picture, the one with 48 pixels. */
  CHECK(dibkit_info_is_png(info) == 1 && dibkit_info_width(info) == 48);
  dibkit_info_free(info);
  /* One options object serves the whole test, so the PNG setting is undone before sets of bitmap
     images are built. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_png(options, 0));
  /* The sizes asked for, from the one picture, at each depth. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes(options, sizes, 2));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_depths(options, depths, 2));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build(one, 1, options, work("set.ico")));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_page_count(work("set.ico"), &count));
  /* Two sizes times two depths from one picture give 4 images. */
  CHECK(count == 4);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("set.ico"), 4, &info));
  /* The order is size first and depth within it: 16 at 24, 16 at 8, 32 at 24, 32 at 8. Image 4 is
     thus 32 pixels at 8 bits, and image 3, read next, the same size at 24. */
  CHECK(dibkit_info_width(info) == 32 && dibkit_info_bits_per_pixel(info) == 8);
  dibkit_info_free(info);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("set.ico"), 3, &info));
  CHECK(dibkit_info_width(info) == 32 && dibkit_info_bits_per_pixel(info) == 24);
  dibkit_info_free(info);
  /* The scaled picture keeps its shape: clear on the right. */
  page = load_or_null(work("set.ico"), 3);
  CHECK(page != NULL && dibkit_image_width(page) == 32);
  if (page != NULL) {
    unsigned char* rgba = rgba_of(page);
    /* Looks at both ends of the top row: pixel 0 is opaque red, and pixel 31 has its alpha at byte
       31 x 4 + 3 = 127, which must be 0. */
    CHECK(rgba != NULL && rgba[3] == 255 && rgba[0] == 255 && rgba[31 * 4 + 3] == 0);
    free(rgba);
  }
  dibkit_image_free(page);
  /* Into memory, the same bytes. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build_memory(one, 1, options, &data, &size));
  {
    size_t n = 0;
    unsigned char* file = read_file(work("set.ico"), &n);
    CHECK(data != NULL && file != NULL && n == size && memcmp(file, data, n) == 0);
    free(file);
  }
  dibkit_free(data);
  /* A cursor from its name, with the hot spot given for the largest image
   * and scaled for the others. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_depths(options, depths, 1));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_hotspot(options, 30, 10));
  /* No cursor option is set yet. The ".cur" in the name is enough to make the file a cursor. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build(one, 1, options, work("set.cur")));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("set.cur"), 2, &info));
  CHECK(dibkit_info_format(info) == DIBKIT_FORMAT_CUR && dibkit_info_width(info) == 32);
  CHECK(dibkit_info_hotspot_x(info) == 30 && dibkit_info_hotspot_y(info) == 10);
  dibkit_info_free(info);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("set.cur"), 1, &info));
  /* The point 30, 10 belongs to the 32-pixel image. At 16 pixels it is halved to 15, 5. */
  CHECK(dibkit_info_hotspot_x(info) == 15 && dibkit_info_hotspot_y(info) == 5);
  dibkit_info_free(info);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes_text(options, "favicon"));

  /* Refusals, with nothing written: a hot spot for an icon, one outside
   * the largest image, a size no picture is large enough for. */
  {
    static const char* const written[] = {"two.ico", "png.ico", "set.ico", "set.cur", NULL};
    /* The hot spot 30, 10 is still set, and a name ending in ".ico" makes an icon, which has no
       hot spot. */
    CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_icon_build(one, 1, options, work("hot.ico")));
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_cursor(options, 1));
    /* Without sizes the picture is used at its own size. The count of 1 below passes only the
       16-pixel picture, so the point 30, 10 lies outside it. */
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes(options, NULL, 0));
    CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_icon_build(two, 1, options, work("small.ico")));
    /* Moves the hot spot to a place inside any image, so that the next refusals come from
       something else. */
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_hotspot(options, 0, 0));
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes_text(options, "64"));
    /* The largest picture has 48 pixels and would have to grow to 64, which is refused as
       upscaling has not been asked for. */
    CHECK_STATUS(DIBKIT_ERR_SIZE, dibkit_icon_build(one, 1, options, work("big.cur")));
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes_text(options, "16"));
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_depths(options, depths, 2));
    CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_png(options, 1));
    CHECK_STATUS(DIBKIT_ERR_BPP, dibkit_icon_build(one, 1, options, work("png.cur")));
    /* The four files built above and nothing else, so none of the refused builds left a file or a
       part of one. */
    CHECK(folder_holds(written));
  }
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_build(NULL, 1, NULL, work("x.ico")));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_build(one, 0, NULL, work("x.ico")));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_build(one, 1, NULL, NULL));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_build_memory(one, 1, NULL, NULL, &size));
  /* A size given twice is refused when it is set, before a build is tried. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_sizes(options, bad_sizes, 2));
  /* NULL is accepted together with 0 to clear the list, but not with a count that promises an
     element. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_sizes(options, NULL, 1));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_sizes_text(options, "sixteen"));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_hotspot(options, -1, 2));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_png(NULL, 1));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_upscale(NULL, 1));
  dibkit_icon_options_free(options);
  dibkit_icon_options_free(NULL);
  dibkit_image_free(big);
  dibkit_image_free(small);
}

/* ------------------------------------------------------------------------
 * What 1.1 added. */

/* A load of `path` with PNG files read at `bits` (on) or refused (off). */
static int32_t load_png(const char* path, int32_t on, int32_t bits, int32_t page,
                        uint64_t max_pixels, dibkit_image** out) {
  /* A helper that makes fresh options for each load, so no setting carries over from one check to
     the next. */
  dibkit_load_options* options = dibkit_load_options_new();
  int32_t st;
  dibkit_load_options_set_page(options, page);
  dibkit_load_options_set_max_pixels(options, max_pixels);
  st = dibkit_load_options_set_png(options, on, bits);
  /* The load runs only if the PNG setting was accepted. Otherwise that status is returned and *out
     is left as the caller had it. */
  if (st == DIBKIT_SUCCESS) st = dibkit_load(path, options, out);
  dibkit_load_options_free(options);
  return st;
}

/* A save into memory with the given format, depth and flags. */
static int32_t save_with(const dibkit_image* image, int32_t format, int32_t bpp, uint32_t flags,
                         uint8_t** data, size_t* size) {
  /* Each step runs only while the ones before succeeded, so the status returned is that of the
     first refusal. If a setter refuses, *data and *size are not touched here. On success the
     caller releases the bytes with dibkit_free. */
  dibkit_save_options* options = dibkit_save_options_new();
  int32_t st = dibkit_save_options_set_format(options, format);
  if (st == DIBKIT_SUCCESS) st = dibkit_save_options_set_bits_per_pixel(options, bpp);
  if (st == DIBKIT_SUCCESS) st = dibkit_save_options_set_flags(options, flags);
  if (st == DIBKIT_SUCCESS) st = dibkit_save_memory(image, options, data, size);
  dibkit_save_options_free(options);
  return st;
}

static void test_png_loads(void) {
  dibkit_image* image = NULL;
  dibkit_image* again = NULL;
  dibkit_load_options* options = dibkit_load_options_new();
  uint8_t* png = NULL;
  size_t size = 0;
  CHECK(DIBKIT_C_ABI_MINOR >= 1);
  /* Off (the default): a PNG is no file of the codec's. */
  CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_load(sample("icon16.png"), NULL, &image));
  /* Setting the PNG option to off must give the same answer as giving no options. */
  CHECK_STATUS(DIBKIT_ERR_FORMAT, load_png(sample("icon16.png"), 0, 0, 1, 0, &image));
  CHECK(image == NULL);
  /* On: at the stream's own depth (RGBA: 32 bits, alpha marked), one page. */
  CHECK_STATUS(DIBKIT_SUCCESS, load_png(sample("icon16.png"), 1, 0, 1, 0, &image));
  CHECK(dibkit_image_format(image) == DIBKIT_FORMAT_PNG && dibkit_image_page(image) == 1 &&
        dibkit_image_page_count(image) == 1 && dibkit_image_width(image) == 16);
  CHECK(dibkit_image_bits_per_pixel(image) == 32 && dibkit_image_has_alpha(image) == 1);
  dibkit_image_free(image);
  /* Cleared after each free so that a failed load later cannot leave the old pointer to be used
     again. */
  image = NULL;
  /* At a depth asked for. */
  CHECK_STATUS(DIBKIT_SUCCESS, load_png(sample("icon16.png"), 1, 24, 1, 0, &image));
  /* At 24 bits there is no room for alpha, so the alpha mark goes away with it. */
  CHECK(dibkit_image_bits_per_pixel(image) == 24 && dibkit_image_has_alpha(image) == 0);
  dibkit_image_free(image);
  image = NULL;
  /* Files that are no PNG load as before. */
  CHECK_STATUS(DIBKIT_SUCCESS, load_png(sample("icon.ico"), 1, 32, 2, 0, &image));
  CHECK(dibkit_image_format(image) == DIBKIT_FORMAT_ICO && dibkit_image_page(image) == 2);
  dibkit_image_free(image);
  image = NULL;
  /* A palette picture through a PNG of its own depth (the convert rule)
   * and back: the depth, the palette and the pixels are kept. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(sample("pal8_topdown.bmp"), NULL, &image));
  CHECK_STATUS(DIBKIT_SUCCESS,
               save_with(image, DIBKIT_FORMAT_PNG, 0, DIBKIT_SAVE_AS_CONVERT, &png, &size));
  CHECK(png != NULL && size > 8 && png[0] == 0x89 && png[1] == 'P');
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_options_set_png(options, 1, 0));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_memory(png, size, options, &again));
  CHECK(dibkit_image_bits_per_pixel(again) == 8 && dibkit_image_format(again) == DIBKIT_FORMAT_PNG);
  /* Both must hold: the pixels could be right in an image with a different palette layout, and a
     palette count alone says nothing about the picture. */
  CHECK(dibkit_image_colors_used(again) > 0 && same_pixels(image, again));
  dibkit_image_free(again);
  again = NULL;
  /* Refusals: another page, the pixel limit from the header, a stream cut
   * short, a depth the reader does not take, no options. */
  CHECK_STATUS(DIBKIT_ERR_NO_PAGE, load_png(sample("icon16.png"), 1, 0, 2, 0, &again));
  /* The image has 16 x 16 = 256 pixels. A limit of 255 refuses it, and 256 is accepted further
     down. */
  CHECK_STATUS(DIBKIT_ERR_MEMORY, load_png(sample("icon16.png"), 1, 0, 1, 255, &again));
  CHECK(again == NULL);
  CHECK_STATUS(DIBKIT_SUCCESS, load_png(sample("icon16.png"), 1, 0, 1, 256, &again));
  dibkit_image_free(again);
  again = NULL;
  /* Cut streams need not give one particular status, so this asks only for a failure and an output
     of NULL. */
  CHECK(dibkit_load_memory(png, size / 2, options, &again) != DIBKIT_SUCCESS && again == NULL);
  /* 12 bytes are the 8-byte signature and the length field of the first chunk. The stream is
     recognisable as a PNG but the picture's size has not come yet. */
  CHECK(dibkit_load_memory(png, 12, options, &again) != DIBKIT_SUCCESS && again == NULL);
  /* Refused by the setter itself, before a file is named. */
  CHECK_STATUS(DIBKIT_ERR_BPP, dibkit_load_options_set_png(options, 1, 16));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_load_options_set_png(NULL, 1, 0));
  dibkit_free(png);
  dibkit_image_free(image);
  dibkit_load_options_free(options);
}

static void test_mask_from_alpha(void) {
  /* The fourth byte of each pixel is what counts here: 255, 0, 128 and 0. */
  static const unsigned char rgba[] = {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 128, 0, 0, 0, 0};
  /* Filled with 9, a value a mask does not hold, so an entry that was not written would be seen. */
  unsigned char mask[4] = {9, 9, 9, 9};
  dibkit_image* image = NULL;
  dibkit_image* plain = NULL;
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_new_rgba(rgba, 2, 2, 0, &image));
  /* The constructor has already made a mask from the alpha. It is removed first, or the checks
     below would pass even if the call under test did nothing. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_set_mask(image, NULL, 0));
  CHECK(dibkit_image_has_mask(image) == 0);
  /* Inside where alpha is above 0. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_set_mask_from_alpha(image));
  CHECK(dibkit_image_has_mask(image) == 1);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_get_mask(image, mask, sizeof mask));
  /* The pixel with alpha 128 is inside, so partly clear pixels are kept. */
  CHECK(mask[0] == 1 && mask[1] == 0 && mask[2] == 1 && mask[3] == 0);
  /* An image whose alpha the export does not take is left as it is. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_new(2, 2, 24, &plain));
  /* Having no alpha to use is not an error: the call succeeds and no mask appears. A caller that
     needs one must ask has_mask afterwards. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_image_set_mask_from_alpha(plain));
  CHECK(dibkit_image_has_mask(plain) == 0);
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_image_set_mask_from_alpha(NULL));
  dibkit_image_free(plain);
  dibkit_image_free(image);
}

static void test_save_as_convert(void) {
  dibkit_image* rgb = NULL;
  dibkit_image* pal = NULL;
  dibkit_info* info = NULL;
  dibkit_save_options* options = dibkit_save_options_new();
  uint8_t* data = NULL;
  size_t size = 0;
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(sample("rgb24.bmp"), NULL, &rgb));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load(sample("pal8_topdown.bmp"), NULL, &pal));
  /* Run-length bitmaps: the interface's own default takes a depth that is
   * compressed (8); convert's keeps the source's 24 bits, which the codec
   * writes uncompressed. */
  CHECK_STATUS(DIBKIT_SUCCESS, save_with(rgb, DIBKIT_FORMAT_BMP_RLE, 0, 0, &data, &size));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read_memory(data, size, 1, &info));
  /* The depth was given as 0, so the 8 was picked by the library. The same call with the convert
     flag below gives 24 for the same picture. */
  CHECK(dibkit_info_bits_per_pixel(info) == 8);
  dibkit_info_free(info);
  dibkit_free(data);
  CHECK_STATUS(DIBKIT_SUCCESS,
               save_with(rgb, DIBKIT_FORMAT_BMP_RLE, 0, DIBKIT_SAVE_AS_CONVERT, &data, &size));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read_memory(data, size, 1, &info));
  CHECK(dibkit_info_bits_per_pixel(info) == 24);
  dibkit_info_free(info);
  dibkit_free(data);
  /* A PNG: 8-bit RGBA by default, the picture's own depth for convert
   * (whatever depth is asked), both with the same pixels. */
  {
    dibkit_image* back = NULL;
    CHECK_STATUS(DIBKIT_SUCCESS, save_with(pal, DIBKIT_FORMAT_PNG, 0, 0, &data, &size));
    /* In a PNG the signature takes 8 bytes, the length and type of the first chunk 8, and width
       and height 8 more. Byte 24 is then the bit depth and byte 25 the colour type. The size is
       tested first so that these bytes exist. */
    CHECK(size > 26 && data[25] == 6); /* colour type RGBA */
    dibkit_free(data);
    /* A depth of 24 is asked for and must have no effect here. The two flags are given together to
       show that they can be combined, also for a save to memory. */
    CHECK_STATUS(DIBKIT_SUCCESS, save_with(pal, DIBKIT_FORMAT_PNG, 24,
                                           DIBKIT_SAVE_AS_CONVERT | DIBKIT_EDIT_IN_PLACE, &data,
                                           &size));
    /* Colour type 3 is a palette stream and 8 its bit depth, the depth of the source and not the
       24 asked for. */
    CHECK(size > 26 && data[25] == 3 && data[24] == 8); /* an 8-bit palette stream */
    {
      dibkit_load_options* lo = dibkit_load_options_new();
      dibkit_load_options_set_png(lo, 1, 0);
      CHECK_STATUS(DIBKIT_SUCCESS, dibkit_load_memory(data, size, lo, &back));
      CHECK(same_pixels(pal, back));
      dibkit_load_options_free(lo);
    }
    dibkit_image_free(back);
    dibkit_free(data);
  }
  /* The format goes to the codec as it is, which answers for it. */
  CHECK_STATUS(DIBKIT_ERR_UNSUPPORTED, save_with(rgb, 999, 24, 0, &data, &size));
  CHECK(data == NULL);
  CHECK_STATUS(DIBKIT_ERR_UNSUPPORTED,
               save_with(rgb, DIBKIT_FORMAT_RAW, 24, DIBKIT_SAVE_AS_CONVERT, &data, &size));
  CHECK(data == NULL);
  /* To a file: the same bytes as into memory. */
  clear_work();
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save_options_set_flags(options, DIBKIT_SAVE_AS_CONVERT));
  /* The format comes from the name here, while the save to memory after it names the format
     itself. Equal bytes show that both ways end in the same encoding. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_save(pal, work("pal.png"), options));
  CHECK_STATUS(DIBKIT_SUCCESS,
               save_with(pal, DIBKIT_FORMAT_PNG, 0, DIBKIT_SAVE_AS_CONVERT, &data, &size));
  {
    size_t n = 0;
    unsigned char* file = read_file(work("pal.png"), &n);
    CHECK(file != NULL && n == size && memcmp(file, data, n) == 0);
    free(file);
  }
  dibkit_free(data);
  /* Refusals: a flag that is none. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_options_set_flags(options, 4));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_save_options_set_flags(NULL, DIBKIT_SAVE_AS_CONVERT));
  CHECK_STATUS(DIBKIT_ERR_BPP,
               save_with(rgb, DIBKIT_FORMAT_ICO, 16, DIBKIT_SAVE_AS_CONVERT, &data, &size));
  /* data was freed above and size still held a length, so both values here were written by the
     refused save. */
  CHECK(data == NULL && size == 0);
  /* Nothing below checks the folder, so this leaves it empty for the test that follows. */
  clear_work();
  dibkit_save_options_free(options);
  dibkit_image_free(rgb);
  dibkit_image_free(pal);
}

static void test_icon_kinds_and_report(void) {
  static const int32_t sizes[] = {16, 32};
  dibkit_image* big = half_red(48);
  const dibkit_image* one[1];
  dibkit_icon_options* options = dibkit_icon_options_new();
  /* One report is passed to several builds. Each build must overwrite what the one before left in
     it, which the checks below rely on. */
  dibkit_icon_report* report = dibkit_icon_report_new();
  dibkit_info* info = NULL;
  uint8_t* data = NULL;
  size_t size = 0;
  one[0] = big;
  clear_work();
  CHECK(big != NULL && options != NULL && report != NULL);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes(options, sizes, 2));
  /* The 32-pixel images PNG-compressed, the others by the set's rule. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_kind(options, 32, DIBKIT_ICON_KIND_PNG));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build_ex(one, 1, options, work("kinds.ico"), report));
  /* The values of a build without a refusal. The picture is -1 and not 0, because 0 is the index
     of the first picture. */
  CHECK(dibkit_icon_report_image(report) == 0 && dibkit_icon_report_size(report) == 0 &&
        dibkit_icon_report_picture(report) == -1 && dibkit_icon_report_hotspot_outside(report) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("kinds.ico"), 1, &info));
  CHECK(dibkit_info_is_png(info) == 0 && dibkit_info_bits_per_pixel(info) == 32);
  dibkit_info_free(info);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read(work("kinds.ico"), 2, &info));
  CHECK(dibkit_info_is_png(info) == 1 && dibkit_info_width(info) == 32);
  dibkit_info_free(info);
  /* Into memory: the same bytes. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build_memory_ex(one, 1, options, &data, &size, report));
  {
    size_t n = 0;
    unsigned char* file = read_file(work("kinds.ico"), &n);
    CHECK(data != NULL && file != NULL && n == size && memcmp(file, data, n) == 0);
    free(file);
  }
  dibkit_free(data);
  /* Every image PNG-compressed but the 16-pixel ones, bitmaps again. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_png(options, 1));
  /* AUTO removes the choice made for 32 pixels, so that image now follows the PNG setting of the
     set. The 16-pixel one is excepted from it by the next call. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_kind(options, 32, DIBKIT_ICON_KIND_AUTO));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_kind(options, 16, DIBKIT_ICON_KIND_BITMAP));
  /* NULL is allowed for the report when the caller does not want one. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build_memory_ex(one, 1, options, &data, &size, NULL));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read_memory(data, size, 1, &info));
  CHECK(dibkit_info_is_png(info) == 0 && dibkit_info_bits_per_pixel(info) == 32);
  dibkit_info_free(info);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read_memory(data, size, 2, &info));
  CHECK(dibkit_info_is_png(info) == 1);
  dibkit_info_free(info);
  dibkit_free(data);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_png(options, 0));
  /* A cursor holds bitmap images whatever the kinds say. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_kind(options, 16, DIBKIT_ICON_KIND_PNG));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_cursor(options, 1));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build_memory_ex(one, 1, options, &data, &size, report));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_info_read_memory(data, size, 1, &info));
  CHECK(dibkit_info_format(info) == DIBKIT_FORMAT_CUR && dibkit_info_is_png(info) == 0);
  dibkit_info_free(info);
  dibkit_free(data);

  /* The report of each refusal, with nothing written. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_hotspot(options, 40, 2));
  CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_icon_build_ex(one, 1, options, work("x.cur"), report));
  CHECK(dibkit_icon_report_hotspot_outside(report) == 1);
  /* Without the cursor option the hot spot itself is the fault. The status is the same ERR_FORMAT
     as before, and the report's flag is what tells the two cases apart: 1 above, 0 below. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_cursor(options, 0));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes_text(options, "64"));
  CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_icon_build_memory_ex(one, 1, options, &data, &size, report));
  CHECK(dibkit_icon_report_hotspot_outside(report) == 0);
  /* Starting again with new options drops the hot spot and the kinds in one step, so the next
     refusals have a single cause. */
  dibkit_icon_options_free(options);
  options = dibkit_icon_options_new();
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes_text(options, "16,64"));
  CHECK_STATUS(DIBKIT_ERR_SIZE, dibkit_icon_build_memory_ex(one, 1, options, &data, &size, report));
  /* The 16 could have been made from the 48-pixel picture and the 64 could not, so the report must
     name 64. One impossible size refuses the whole set. */
  CHECK(dibkit_icon_report_size(report) == 64 && data == NULL && size == 0);
  /* Each image's bitmap held to the set's pixel limit: the first refused. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_sizes_text(options, "16"));
  /* A 16-pixel image has 256 pixels, so 255 just refuses it and 256 below just accepts it. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_max_pixels(options, 255));
  CHECK_STATUS(DIBKIT_ERR_MEMORY, dibkit_icon_build_ex(one, 1, options, work("max.ico"), report));
  /* The image is counted from 1 and the picture from 0: the first image of the set, made from the
     first picture. */
  CHECK(dibkit_icon_report_image(report) == 1 && dibkit_icon_report_picture(report) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_max_pixels(options, 256));
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_build_ex(one, 1, options, work("max.ico"), report));
  /* The report still held image 1 from the refusal, so 0 shows that a successful build resets it. */
  CHECK(dibkit_icon_report_image(report) == 0);
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_icon_options_set_max_pixels(options, 0));
  {
    /* x.cur is not in the list, so a file left by that refused build would be noticed here. */
    static const char* const written[] = {"kinds.ico", "max.ico", NULL};
    CHECK(folder_holds(written));
  }
  /* Arguments. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_build_ex(one, 0, options, work("y.ico"), report));
  /* Arguments that are refused before a build begins leave an empty report too. */
  CHECK(dibkit_icon_report_image(report) == 0 && dibkit_icon_report_size(report) == 0);
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_build_ex(one, 1, options, NULL, report));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_build_memory_ex(one, 1, options, NULL, &size, report));
  /* With the 257 on the next line this gives the range of sizes that can have a kind: 1 to 256. */
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_kind(options, 0, DIBKIT_ICON_KIND_PNG));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_kind(options, 257, DIBKIT_ICON_KIND_PNG));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_kind(options, 16, 3));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_kind(NULL, 16, DIBKIT_ICON_KIND_PNG));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_icon_options_set_max_pixels(NULL, 1));
  /* Without a report the getters answer the same as for a build with nothing refused, the -1 for
     the picture included. */
  CHECK(dibkit_icon_report_image(NULL) == 0 && dibkit_icon_report_picture(NULL) == -1 &&
        dibkit_icon_report_size(NULL) == 0 && dibkit_icon_report_hotspot_outside(NULL) == 0);
  dibkit_icon_report_free(report);
  dibkit_icon_report_free(NULL);
  dibkit_icon_options_free(options);
  dibkit_image_free(big);
  clear_work();
}

static void test_check(void) {
  static const unsigned char two_images_one_entry[] = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0,
                                                       0, 1, 0, 0, 22, 0, 0, 0};
  dibkit_findings* findings = NULL;
  int32_t i, n, errors = 0;
  /* SUCCESS means that the file could be examined, not that it is in order. The verdict is read
     with dibkit_findings_failed. */
  CHECK_STATUS(DIBKIT_SUCCESS, dibkit_check(sample("rgb24.bmp"), &findings));
  CHECK(dibkit_findings_failed(findings) == 0);
  dibkit_findings_free(findings);
  /* An entry that claims more bytes than the file holds. */
  CHECK_STATUS(DIBKIT_SUCCESS,
               dibkit_check_memory(two_images_one_entry, sizeof two_images_one_entry, &findings));
  n = dibkit_findings_count(findings);
  /* A damaged icon still gives SUCCESS above, and the damage shows up as at least one finding and
     a failed verdict. */
  CHECK(n > 0 && dibkit_findings_failed(findings) == 1);
  for (i = 0; i < n; ++i) {
    const char* level = dibkit_finding_level(findings, i);
    CHECK(level != NULL && dibkit_finding_code(findings, i) != NULL);
    /* The description must have text. For the advice a pointer is enough, as it may be empty. */
    CHECK(dibkit_finding_what(findings, i)[0] != '\0' && dibkit_finding_todo(findings, i) != NULL);
    /* Adds 1 for a finding of level "error" and 0 for others. The test for NULL comes first
       because strcmp must not get one. */
    errors += level != NULL && strcmp(level, "error") == 0;
  }
  /* A failed verdict has to be backed by at least one finding that is an error. */
  CHECK(errors > 0);
  /* Valid indices are 0 to n - 1. The first one behind the end and one below 0 both give NULL. */
  CHECK(dibkit_finding_level(findings, n) == NULL && dibkit_finding_code(findings, -1) == NULL);
  /* This getter returns a number and so answers 0 where the text getters answer NULL. */
  CHECK(dibkit_finding_image(findings, n) == 0);
  dibkit_findings_free(findings);
  dibkit_findings_free(NULL);
  CHECK_STATUS(DIBKIT_ERR_OPEN, dibkit_check(work("missing.ico"), &findings));
  /* findings still held the list freed above, so NULL here was written by the refused call. */
  CHECK(findings == NULL);
  CHECK_STATUS(DIBKIT_ERR_FORMAT, dibkit_check(sample("make_samples.py"), &findings));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_check(NULL, &findings));
  CHECK_STATUS(DIBKIT_ERR_ARGUMENT, dibkit_check_memory(NULL, 4, &findings));
  CHECK(dibkit_findings_count(NULL) == 0 && dibkit_findings_failed(NULL) == 0);
}

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  /* Exit code 2 means that the tests could not be started, which keeps it apart from the 1 for
     failed checks. */
  if (argc != 2) {
    fprintf(stderr, "usage: test_c_api SAMPLES_DIR\n");
    return 2;
  }
  g_samples = argv[1];
  /* An empty TMPDIR is treated like an unset one, or the folder would be made directly under the
     root. mkdtemp needs the six X at the very end and replaces them in g_work itself. */
  snprintf(g_work, sizeof g_work, "%s/dibkit-c-test-XXXXXX", tmp != NULL && *tmp ? tmp : "/tmp");
  if (mkdtemp(g_work) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  /* The tests share the work folder but not their results: those that compare the folder's content
     clear it first, so a failure in one does not spoil the next. */
  test_version();
  test_names();
  test_info();
  test_load();
  test_images();
  test_save();
  test_icon_edits();
  test_icon_sets();
  test_check();
  test_png_loads();
  test_mask_from_alpha();
  test_save_as_convert();
  test_icon_kinds_and_report();
  /* The files have to go first, since rmdir removes only an empty folder. */
  clear_work();
  rmdir(g_work);
  printf("%d passed, %d failed\n", g_passed, g_failed);
  /* A single failed check makes the exit code 1, so a test runner needs no look at the output. */
  return g_failed == 0 ? 0 : 1;
}
