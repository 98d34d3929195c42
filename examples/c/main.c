/* Prints the size and pages of a bitmap, icon or cursor; with OUT, saves it as OUT (any of .bmp .rle .ico .cur .png). */
#include <dibkit/dibkit_c.h>

#include <stdio.h>

int main(int argc, char** argv) {
  dibkit_image* image = NULL;
  int32_t status;
  if (argc != 2 && argc != 3) return 2;
  status = dibkit_load(argv[1], NULL, &image);
  if (status != DIBKIT_SUCCESS) {
    fprintf(stderr, "%s: %s (%s)\n", argv[1], dibkit_status_text(status), dibkit_status_name(status));
    return 1;
  }
  printf("%d x %d, %d bits per pixel, page %d of %d\n", dibkit_image_width(image),
         dibkit_image_height(image), dibkit_image_bits_per_pixel(image), dibkit_image_page(image),
         dibkit_image_page_count(image));
  if (argc == 3) {
    status = dibkit_save(image, argv[2], NULL);
    if (status != DIBKIT_SUCCESS) {
      fprintf(stderr, "%s: %s (%s)\n", argv[2], dibkit_status_text(status), dibkit_status_name(status));
    }
  }
  dibkit_image_free(image);
  return status == DIBKIT_SUCCESS ? 0 : 1;
}
