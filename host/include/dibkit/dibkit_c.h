/* dibkit's C interface: bitmaps, icons and cursors from C and from any
 * language that calls C (Python's ctypes, JavaScript through WebAssembly).
 *
 * C99. Every object is an opaque handle made by a *_new or a loading call and
 * released by its *_free (which takes NULL). Every call that can fail returns
 * an int32_t status: DIBKIT_SUCCESS (1) or one of the DIBKIT_ERR_* values,
 * named by dibkit_status_name(); a value that is none of them is a status a
 * callback or the system gave, passed through unchanged. Getters return
 * their value (0 for a NULL handle). Options live in objects with setters,
 * so that new settings never change a structure's layout: code built
 * against this header keeps working with later libraries of the same
 * soname.
 *
 * Rows are counted from the top of the picture (row 0 is the top row),
 * whatever the file's storage order. Pixels are held as the file gave them:
 * 1, 2, 4 or 8 bits are palette indices (the most significant bits first),
 * 16 bits are 5-5-5 (or 5-6-5 when the order is DIBKIT_ORDER_RGB565), 24 and
 * 32 bits are blue, green, red (and a fourth byte) when the order is
 * DIBKIT_ORDER_BGR. dibkit_image_to_rgba() gives every picture as 8-bit
 * red, green, blue, alpha.
 *
 * Saves, page deletions and icon building write a new file (or an edited
 * copy) beside the target and rename it into place, so that a failed or
 * killed call leaves the target as it was; the in-place settings ask for
 * the codec's own in-place writing instead.
 *
 * Link with -ldibkit_c (pkg-config dibkit, or CMake's dibkit::c). */
#ifndef DIBKIT_DIBKIT_C_H
#define DIBKIT_DIBKIT_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(DIBKIT_C_BUILDING)
#define DIBKIT_C_API __declspec(dllexport)
#elif defined(_WIN32)
#define DIBKIT_C_API __declspec(dllimport)
#elif defined(__GNUC__)
#define DIBKIT_C_API __attribute__((visibility("default")))
#else
#define DIBKIT_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's own version: its major number is the library's soname
 * number and changes only when a call changes or goes away. Calls, flags and
 * values are only ever added within one major version; the minor number
 * counts those additions (each is marked with the minor that brought it),
 * so that code can ask at compile time for what it uses. */
#define DIBKIT_C_ABI_VERSION 1
#define DIBKIT_C_ABI_MINOR 1

/* ------------------------------------------------------------------------
 * Statuses. */
enum {
  DIBKIT_SUCCESS = 1,
  DIBKIT_FAILURE = 0,
  DIBKIT_ERR_MEMORY = -1,       /* out of memory, or over the pixel limit */
  DIBKIT_ERR_SEEK = -4,
  DIBKIT_ERR_WRITE = -5,
  DIBKIT_ERR_READ = -7,         /* the file ends early or cannot be read */
  DIBKIT_ERR_FORMAT = -9,       /* not a bitmap, icon or cursor file */
  DIBKIT_ERR_OPEN = -10,
  DIBKIT_ERR_SIZE = -11,        /* too large for the format */
  DIBKIT_ERR_CREATE = -14,
  DIBKIT_ERR_UNSUPPORTED = -16,
  DIBKIT_ERR_BPP = -27,         /* a depth the format or call does not take */
  DIBKIT_ERR_NO_PAGE = -310,
  DIBKIT_ERR_LAST_PAGE = -311,  /* the only image of a file cannot be removed */
  DIBKIT_ERR_ARGUMENT = -1000   /* a NULL handle or pointer, a short buffer, a bad value */
};

/* Format ids: what a file is, and what a save writes. */
enum {
  DIBKIT_FORMAT_BMP = 6,
  DIBKIT_FORMAT_OS2_1 = 14,
  DIBKIT_FORMAT_OS2_2 = 74,
  DIBKIT_FORMAT_PNG = 75,       /* a PNG file through the host's own encoder */
  DIBKIT_FORMAT_BMP_RLE = 84,
  DIBKIT_FORMAT_ICO = 91,
  DIBKIT_FORMAT_CUR = 92,
  DIBKIT_FORMAT_RAW = 156,
  DIBKIT_FORMAT_RAW_RLE4 = 157,
  DIBKIT_FORMAT_RAW_RLE8 = 158,
  DIBKIT_FORMAT_RAW_BITFIELDS = 159,
  DIBKIT_FORMAT_ICO_PNG = 321   /* an icon whose new image is PNG-compressed */
};

/* Colour orders of 16-, 24- and 32-bit pixels. */
enum {
  DIBKIT_ORDER_RGB = 0,
  DIBKIT_ORDER_BGR = 1,
  DIBKIT_ORDER_RGB565 = 7
};

/* Where a save puts its image (dibkit_save_options_set_page). */
enum {
  DIBKIT_PAGE_NEW = 0,      /* a new file of one image; an existing one is replaced whole */
  DIBKIT_PAGE_INSERT = 1,   /* before image N of an existing icon or cursor */
  DIBKIT_PAGE_REPLACE = 2,  /* in place of image N */
  DIBKIT_PAGE_APPEND = 3    /* behind the last image */
};

/* Flags of the editing calls. */
enum {
  DIBKIT_EDIT_IN_PLACE = 1,  /* the codec edits the target itself: no copy, no rename */
  /* Saves only (1.1): the rules of the command's convert, see
   * dibkit_save_options_set_flags(). */
  DIBKIT_SAVE_AS_CONVERT = 2
};

/* The kind of an icon set's images of one size (1.1,
 * dibkit_icon_options_set_kind). */
enum {
  DIBKIT_ICON_KIND_AUTO = 0,    /* the set's own rule */
  DIBKIT_ICON_KIND_PNG = 1,     /* PNG-compressed, at 32 bits */
  DIBKIT_ICON_KIND_BITMAP = 2   /* a bitmap image (a PNG-compressed one below 256 becomes 32-bit) */
};

typedef struct dibkit_info dibkit_info;
typedef struct dibkit_image dibkit_image;
typedef struct dibkit_load_options dibkit_load_options;
typedef struct dibkit_save_options dibkit_save_options;
typedef struct dibkit_icon_options dibkit_icon_options;
typedef struct dibkit_findings dibkit_findings;
typedef struct dibkit_icon_report dibkit_icon_report;

/* ------------------------------------------------------------------------
 * Version and names. */

/* "MAJOR.MINOR.PATCH" of the project. */
DIBKIT_C_API const char* dibkit_version(void);
/* MAJOR * 10000 + MINOR * 100 + PATCH. */
DIBKIT_C_API int32_t dibkit_version_number(void);
/* DIBKIT_C_ABI_VERSION of the library that is running. */
DIBKIT_C_API int32_t dibkit_abi_version(void);

/* "SUCCESS", "ERR_FORMAT", ...; "OTHER" for a value that is no status. */
DIBKIT_C_API const char* dibkit_status_name(int32_t status);
/* A sentence for a person: "not a bitmap, icon or cursor file", ... */
DIBKIT_C_API const char* dibkit_status_text(int32_t status);
/* "bmp", "bmp-rle", "os2-1", "os2-2", "ico", "cur", "ico-png", "png", "raw",
 * "raw-rle4", "raw-rle8", "raw-bitfields"; NULL for any other id. */
DIBKIT_C_API const char* dibkit_format_name(int32_t format);
/* A name above or a decimal id into *format; DIBKIT_ERR_ARGUMENT otherwise. */
DIBKIT_C_API int32_t dibkit_format_from_name(const char* name, int32_t* format);
/* The format a file name's extension names (png, bmp, dib, rle, ico, cur,
 * any case); DIBKIT_ERR_UNSUPPORTED for another one. */
DIBKIT_C_API int32_t dibkit_format_from_path(const char* path, int32_t* format);

/* The pixel limit a load and an image's creation use unless told another
 * (2^28 pixels): a larger picture is refused with DIBKIT_ERR_MEMORY before
 * any pixel memory is taken. */
DIBKIT_C_API uint64_t dibkit_default_max_pixels(void);

/* ------------------------------------------------------------------------
 * Information: what the codec's query says of one page, without decoding
 * pixels. Page numbers start at 1; a bitmap file has one page. */

DIBKIT_C_API int32_t dibkit_info_read(const char* path, int32_t page, dibkit_info** out);
DIBKIT_C_API int32_t dibkit_info_read_memory(const void* data, size_t size, int32_t page,
                                             dibkit_info** out);
DIBKIT_C_API void dibkit_info_free(dibkit_info* info);

DIBKIT_C_API int32_t dibkit_info_format(const dibkit_info* info);
DIBKIT_C_API int32_t dibkit_info_width(const dibkit_info* info);
DIBKIT_C_API int32_t dibkit_info_height(const dibkit_info* info);
DIBKIT_C_API int32_t dibkit_info_bits_per_pixel(const dibkit_info* info);
DIBKIT_C_API int32_t dibkit_info_page(const dibkit_info* info);
/* The images of an icon or cursor; 1 for any other file. */
DIBKIT_C_API int32_t dibkit_info_page_count(const dibkit_info* info);
DIBKIT_C_API int32_t dibkit_info_x_resolution(const dibkit_info* info);  /* dots per inch */
DIBKIT_C_API int32_t dibkit_info_y_resolution(const dibkit_info* info);
/* Bytes the decoded bitmap takes. */
DIBKIT_C_API uint64_t dibkit_info_size_mem(const dibkit_info* info);
/* The compression as the codec names it ("BI_RGB", "BI_RLE8", "PNG", ...);
 * "" when it names none. Lives as long as the info. */
DIBKIT_C_API const char* dibkit_info_compression(const dibkit_info* info);
/* 1 for a PNG-compressed image of an icon. */
DIBKIT_C_API int32_t dibkit_info_is_png(const dibkit_info* info);
/* 1 for a page of a cursor, whose directory entry holds a hot spot. */
DIBKIT_C_API int32_t dibkit_info_has_hotspot(const dibkit_info* info);
DIBKIT_C_API int32_t dibkit_info_hotspot_x(const dibkit_info* info);
DIBKIT_C_API int32_t dibkit_info_hotspot_y(const dibkit_info* info);

/* The number of pages (images of an icon or cursor, 1 for a bitmap). */
DIBKIT_C_API int32_t dibkit_page_count(const char* path, int32_t* count);

/* ------------------------------------------------------------------------
 * Loading. NULL options mean the defaults: page 1, the default pixel
 * limit, a 64 KB read buffer, a short file refused. */

DIBKIT_C_API dibkit_load_options* dibkit_load_options_new(void);
DIBKIT_C_API void dibkit_load_options_free(dibkit_load_options* options);
DIBKIT_C_API int32_t dibkit_load_options_set_page(dibkit_load_options* options, int32_t page);
/* 0 takes the default limit. */
DIBKIT_C_API int32_t dibkit_load_options_set_max_pixels(dibkit_load_options* options,
                                                        uint64_t max_pixels);
DIBKIT_C_API int32_t dibkit_load_options_set_read_buffer_size(dibkit_load_options* options,
                                                              int32_t bytes);
/* Nonzero: a file that ends early gives the rows it holds. */
DIBKIT_C_API int32_t dibkit_load_options_set_tolerate_short_read(dibkit_load_options* options,
                                                                 int32_t on);
/* (1.1) Nonzero `on`: a PNG file (one that starts with the PNG signature)
 * is read through the host's own PNG codec instead of being refused with
 * DIBKIT_ERR_FORMAT; `bits_per_pixel` 0 reads it at the stream's own depth
 * (palette and grey streams as palette pictures, RGB as 24 bits, RGBA as 32
 * bits with the alpha marked), 1, 4, 8, 24 or 32 at that depth (at 32 the
 * alpha is marked when the stream has alpha or transparency). The image's
 * format is DIBKIT_FORMAT_PNG, one page; a page above 1 is
 * DIBKIT_ERR_NO_PAGE, a size from the header over the pixel limit
 * DIBKIT_ERR_MEMORY before any pixel memory is taken. DIBKIT_ERR_BPP for
 * another depth. The default is off. */
DIBKIT_C_API int32_t dibkit_load_options_set_png(dibkit_load_options* options, int32_t on,
                                                 int32_t bits_per_pixel);

/* Decodes one page of a bitmap, icon or cursor file into a new image.
 * *out is NULL unless the status is DIBKIT_SUCCESS. */
DIBKIT_C_API int32_t dibkit_load(const char* path, const dibkit_load_options* options,
                                 dibkit_image** out);
DIBKIT_C_API int32_t dibkit_load_memory(const void* data, size_t size,
                                        const dibkit_load_options* options, dibkit_image** out);

/* ------------------------------------------------------------------------
 * Images. */

/* A new image with zeroed pixels at 1, 2, 4, 8, 16, 24 or 32 bits (blue,
 * green, red order above 16 bits; the host's fixed palette up to 8 bits).
 * DIBKIT_ERR_BPP for another depth, DIBKIT_ERR_MEMORY over the default
 * pixel limit. */
DIBKIT_C_API int32_t dibkit_image_new(int32_t width, int32_t height, int32_t bits_per_pixel,
                                      dibkit_image** out);
/* A 32-bit image from 8-bit red, green, blue, alpha pixels, `stride` bytes
 * from one row to the next (0: width * 4), top row first, its fourth bytes
 * marked as alpha. Where some alpha is below 255, the mask is set clear
 * where alpha is 0, so that formats without alpha (icons and cursors at 24
 * bits and less) keep the shape. */
DIBKIT_C_API int32_t dibkit_image_new_rgba(const uint8_t* rgba, int32_t width, int32_t height,
                                           size_t stride, dibkit_image** out);
DIBKIT_C_API void dibkit_image_free(dibkit_image* image);

DIBKIT_C_API int32_t dibkit_image_width(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_height(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_bits_per_pixel(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_bytes_per_line(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_order(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_colors_used(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_x_resolution(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_y_resolution(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_set_resolution(dibkit_image* image, int32_t x_dpi,
                                                 int32_t y_dpi);
/* Where a loaded image came from: the file's format, its page and page
 * count, and a cursor page's hot spot (0 and 0 for an image made here). */
DIBKIT_C_API int32_t dibkit_image_format(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_page(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_page_count(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_has_hotspot(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_hotspot_x(const dibkit_image* image);
DIBKIT_C_API int32_t dibkit_image_hotspot_y(const dibkit_image* image);

/* Row y (0 is the top row), dibkit_image_bytes_per_line() bytes; NULL
 * outside the image. */
DIBKIT_C_API const uint8_t* dibkit_image_row(const dibkit_image* image, int32_t y);
DIBKIT_C_API uint8_t* dibkit_image_mutable_row(dibkit_image* image, int32_t y);

/* The palette: dibkit_image_colors_used() entries of 4 bytes (blue, green,
 * red, reserved) into `out`, which holds `size` bytes. */
DIBKIT_C_API int32_t dibkit_image_get_palette(const dibkit_image* image, uint8_t* out,
                                              size_t size);
/* `count` entries (0 to 256) of 4 bytes, blue, green, red, reserved. */
DIBKIT_C_API int32_t dibkit_image_set_palette(dibkit_image* image, const uint8_t* entries,
                                              int32_t count);

/* 1 when the fourth bytes of 32-bit pixels are alpha: the picture is marked
 * so (a PNG image of an icon, dibkit_image_new_rgba, the call below) or they
 * are not 0 everywhere. Saves and the RGBA export then keep the alpha. */
DIBKIT_C_API int32_t dibkit_image_has_alpha(const dibkit_image* image);
/* Marks (nonzero) or unmarks a 32-bit image's fourth bytes as alpha;
 * DIBKIT_ERR_BPP for another depth. */
DIBKIT_C_API int32_t dibkit_image_set_has_alpha(dibkit_image* image, int32_t on);

/* The mask (an icon's AND mask, a region): 1 when it has one. */
DIBKIT_C_API int32_t dibkit_image_has_mask(const dibkit_image* image);
/* One byte a pixel, top row first: 1 inside the shape, 0 where the mask
 * makes the picture transparent; `size` must be width * height. Without a
 * mask every byte is 1. */
DIBKIT_C_API int32_t dibkit_image_get_mask(const dibkit_image* image, uint8_t* out, size_t size);
/* The same shape in; NULL removes the mask. */
DIBKIT_C_API int32_t dibkit_image_set_mask(dibkit_image* image, const uint8_t* mask, size_t size);
/* (1.1) The mask from the alpha the RGBA export takes (dibkit_image_has_alpha):
 * inside where alpha is above 0, so that an icon or cursor image saved
 * without alpha (at 24 bits and less) keeps the shape, as the command's
 * convert gives its sources. Changes nothing (DIBKIT_SUCCESS) for an image
 * whose alpha the export does not take. */
DIBKIT_C_API int32_t dibkit_image_set_mask_from_alpha(dibkit_image* image);

/* width * height * 4: what dibkit_image_to_rgba() writes. */
DIBKIT_C_API size_t dibkit_image_rgba_size(const dibkit_image* image);
/* The picture as 8-bit red, green, blue, alpha, top row first, into `out`
 * of `size` bytes (at least dibkit_image_rgba_size()). 32-bit pixels give
 * their fourth byte as alpha when it is not 0 everywhere (and the mask is
 * then not used); otherwise pixels outside the mask have alpha 0 and all
 * others 255. */
DIBKIT_C_API int32_t dibkit_image_to_rgba(const dibkit_image* image, uint8_t* out, size_t size);

/* ------------------------------------------------------------------------
 * Saving. NULL options mean the defaults: the format from the path's
 * extension, the depth as below, a new file, the safe road. */

DIBKIT_C_API dibkit_save_options* dibkit_save_options_new(void);
DIBKIT_C_API void dibkit_save_options_free(dibkit_save_options* options);
/* A format id; 0 (the default) takes it from the path's extension. */
DIBKIT_C_API int32_t dibkit_save_options_set_format(dibkit_save_options* options, int32_t format);
/* 0 (the default): the image's depth when the format writes it, else the
 * smallest depth the format writes above it (else its largest). Icons and
 * cursors at 32 bits are 32-bit bitmap images (alpha, and the AND mask made
 * from it). */
DIBKIT_C_API int32_t dibkit_save_options_set_bits_per_pixel(dibkit_save_options* options,
                                                            int32_t bits_per_pixel);
/* DIBKIT_PAGE_NEW, or DIBKIT_PAGE_INSERT / DIBKIT_PAGE_REPLACE with the page
 * (1 is the first image; 0 lets the codec choose), or DIBKIT_PAGE_APPEND,
 * for an icon or cursor file that exists. */
DIBKIT_C_API int32_t dibkit_save_options_set_page(dibkit_save_options* options, int32_t mode,
                                                  int32_t page);
/* A cursor's hot spot, written into the saved image's directory entry. */
DIBKIT_C_API int32_t dibkit_save_options_set_hotspot(dibkit_save_options* options, int32_t x,
                                                     int32_t y);
/* DIBKIT_EDIT_IN_PLACE, DIBKIT_SAVE_AS_CONVERT (1.1), both, or 0 (the
 * default). DIBKIT_SAVE_AS_CONVERT saves as `dibkit convert` does: the
 * format id goes to the codec as it is (any format the codec writes); the
 * default depth is the image's when the codec writes it in that format,
 * else the smallest it writes above it, else its largest (run-length
 * bitmaps included: the codec writes their other depths uncompressed); and
 * DIBKIT_FORMAT_PNG is written at the picture's own depth (palette pictures
 * as palette PNGs, transparency kept) whatever depth is asked, instead of
 * as 8-bit RGBA. (The command also gives an icon or cursor image of a
 * picture with alpha and no mask the mask of its alpha first:
 * dibkit_image_set_mask_from_alpha.) */
DIBKIT_C_API int32_t dibkit_save_options_set_flags(dibkit_save_options* options, uint32_t flags);

DIBKIT_C_API int32_t dibkit_save(const dibkit_image* image, const char* path,
                                 const dibkit_save_options* options);
/* A new file's bytes into a buffer the call allocates (*data, *size);
 * release it with dibkit_free(). The format must be given (there is no
 * extension) and the page mode must be DIBKIT_PAGE_NEW. */
DIBKIT_C_API int32_t dibkit_save_memory(const dibkit_image* image,
                                        const dibkit_save_options* options, uint8_t** data,
                                        size_t* size);
DIBKIT_C_API void dibkit_free(void* data);

/* Removes image `page` of an icon or cursor file; `flags` 0 or
 * DIBKIT_EDIT_IN_PLACE. */
DIBKIT_C_API int32_t dibkit_delete_page(const char* path, int32_t page, uint32_t flags);

/* ------------------------------------------------------------------------
 * Icon sets, as `dibkit icon` builds them: pictures become the images of one
 * icon or cursor. Each size asked for is made from the smallest picture at
 * least that large, scaled down on premultiplied alpha (never up unless
 * asked), a non-square picture first centred on a transparent square;
 * without sizes, one image per picture as it is (one picture larger than 256
 * makes 16, 24, 32, 48, 64, 128 and 256). Images below 256 are 32-bit bitmap
 * images, 256 a PNG-compressed one, unless depths or PNG are asked for. A
 * cursor's hot spot is given for its largest image and scaled for the
 * others. */

DIBKIT_C_API dibkit_icon_options* dibkit_icon_options_new(void);
DIBKIT_C_API void dibkit_icon_options_free(dibkit_icon_options* options);
/* 1: a cursor (bitmap images only, sides up to 255); 0: an icon. Not set:
 * dibkit_icon_build makes a cursor of a path ending in .cur, an icon
 * otherwise (and dibkit_icon_build_memory an icon). */
DIBKIT_C_API int32_t dibkit_icon_options_set_cursor(dibkit_icon_options* options, int32_t on);
/* `count` sides from 1 to 256, each once; 0 sizes: as above. */
DIBKIT_C_API int32_t dibkit_icon_options_set_sizes(dibkit_icon_options* options,
                                                   const int32_t* sizes, int32_t count);
/* The command's --sizes: "favicon" (16, 32, 48) or sides with commas. */
DIBKIT_C_API int32_t dibkit_icon_options_set_sizes_text(dibkit_icon_options* options,
                                                        const char* text);
/* Each size at each of `count` depths (1, 4, 8, 24, 32), in that order. */
DIBKIT_C_API int32_t dibkit_icon_options_set_depths(dibkit_icon_options* options,
                                                    const int32_t* depths, int32_t count);
DIBKIT_C_API int32_t dibkit_icon_options_set_upscale(dibkit_icon_options* options, int32_t on);
/* Every image PNG-compressed (icons only). */
DIBKIT_C_API int32_t dibkit_icon_options_set_png(dibkit_icon_options* options, int32_t on);
DIBKIT_C_API int32_t dibkit_icon_options_set_hotspot(dibkit_icon_options* options, int32_t x,
                                                     int32_t y);
/* (1.1) The kind of an icon's images of `side` pixels (1 to 256), whatever
 * the set's own rule: DIBKIT_ICON_KIND_PNG makes them PNG-compressed 32-bit
 * images, DIBKIT_ICON_KIND_BITMAP makes a PNG-compressed one below 256 a
 * 32-bit bitmap image, DIBKIT_ICON_KIND_AUTO (the default) takes the rule
 * back. Applies to icons only; a cursor holds bitmap images anyway. */
DIBKIT_C_API int32_t dibkit_icon_options_set_kind(dibkit_icon_options* options, int32_t side,
                                                  int32_t kind);
/* (1.1) The pixel limit of each image's bitmap while the set is written; 0
 * takes the default limit. */
DIBKIT_C_API int32_t dibkit_icon_options_set_max_pixels(dibkit_icon_options* options,
                                                        uint64_t max_pixels);

/* A new icon or cursor at `path` (written beside it and renamed into place)
 * from `count` pictures. DIBKIT_ERR_FORMAT for no pictures or a hot spot
 * outside the largest image (or for an icon), DIBKIT_ERR_SIZE for a size no
 * picture is large enough for, DIBKIT_ERR_BPP for a depth the set does not
 * take. */
DIBKIT_C_API int32_t dibkit_icon_build(const dibkit_image* const* pictures, int32_t count,
                                       const dibkit_icon_options* options, const char* path);
/* The same into a buffer the call allocates; release it with dibkit_free(). */
DIBKIT_C_API int32_t dibkit_icon_build_memory(const dibkit_image* const* pictures,
                                              int32_t count,
                                              const dibkit_icon_options* options,
                                              uint8_t** data, size_t* size);

/* (1.1) What went wrong in an icon set, for a caller's message: the two
 * calls below fill `report` (when not NULL) whatever their status. */
DIBKIT_C_API dibkit_icon_report* dibkit_icon_report_new(void);
DIBKIT_C_API void dibkit_icon_report_free(dibkit_icon_report* report);
/* The image (from 1) whose save was refused; 0 for none. */
DIBKIT_C_API int32_t dibkit_icon_report_image(const dibkit_icon_report* report);
/* The picture (from 0) a refusal is about; -1 for none. */
DIBKIT_C_API int32_t dibkit_icon_report_picture(const dibkit_icon_report* report);
/* The size no picture is large enough for (DIBKIT_ERR_SIZE), or the size
 * outside the sides the set may have; 0 for none. */
DIBKIT_C_API int32_t dibkit_icon_report_size(const dibkit_icon_report* report);
/* 1 when the hot spot lies outside the largest image. */
DIBKIT_C_API int32_t dibkit_icon_report_hotspot_outside(const dibkit_icon_report* report);
/* dibkit_icon_build and dibkit_icon_build_memory with a report. */
DIBKIT_C_API int32_t dibkit_icon_build_ex(const dibkit_image* const* pictures, int32_t count,
                                          const dibkit_icon_options* options, const char* path,
                                          dibkit_icon_report* report);
DIBKIT_C_API int32_t dibkit_icon_build_memory_ex(const dibkit_image* const* pictures,
                                                 int32_t count,
                                                 const dibkit_icon_options* options,
                                                 uint8_t** data, size_t* size,
                                                 dibkit_icon_report* report);

/* ------------------------------------------------------------------------
 * The checker, as `dibkit check`: what makes other programs refuse a
 * bitmap, icon or cursor or draw it wrong, read from its bytes. */

/* DIBKIT_ERR_FORMAT for a file of no such kind, DIBKIT_ERR_OPEN,
 * DIBKIT_ERR_READ. A sound file gives SUCCESS with no findings. */
DIBKIT_C_API int32_t dibkit_check(const char* path, dibkit_findings** out);
DIBKIT_C_API int32_t dibkit_check_memory(const void* data, size_t size, dibkit_findings** out);
DIBKIT_C_API void dibkit_findings_free(dibkit_findings* findings);
DIBKIT_C_API int32_t dibkit_findings_count(const dibkit_findings* findings);
/* 1 when a finding is an error or a warning. */
DIBKIT_C_API int32_t dibkit_findings_failed(const dibkit_findings* findings);
/* Finding `index` (from 0): its level ("error", "warning", "info"), code
 * ("entry-size", ...), what is wrong and what to do, and the icon image
 * (from 1) it is about, 0 for the file as a whole. Strings live as long as
 * the findings; NULL (or 0) for an index out of range. */
DIBKIT_C_API const char* dibkit_finding_level(const dibkit_findings* findings, int32_t index);
DIBKIT_C_API const char* dibkit_finding_code(const dibkit_findings* findings, int32_t index);
DIBKIT_C_API const char* dibkit_finding_what(const dibkit_findings* findings, int32_t index);
DIBKIT_C_API const char* dibkit_finding_todo(const dibkit_findings* findings, int32_t index);
DIBKIT_C_API int32_t dibkit_finding_image(const dibkit_findings* findings, int32_t index);

#ifdef __cplusplus
}
#endif

#endif /* DIBKIT_DIBKIT_C_H */
