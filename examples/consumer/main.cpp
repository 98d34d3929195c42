// Loads a bitmap, icon or cursor file and prints its size.
#include <dibkit/dibkit.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  dibkit::Bitmap bitmap;
  dibkit::LoadReport report;
  const int32_t status = dibkit::Load(argv[1], dibkit::LoadOptions{}, &bitmap, &report);
  if (status != SUCCESS) {
    std::fprintf(stderr, "%s: %s (%s)\n", argv[1], dibkit::StatusText(status), dibkit::StatusName(status));
    return 1;
  }
  std::printf("%d x %d\n", bitmap.Width(), bitmap.Height());
}
