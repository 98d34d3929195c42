/* A gdk-pixbuf loader module for bitmaps, icons and cursors, decoding
 * through dibkit's C interface.
 *
 * gdk-pixbuf hands the module a file's bytes in pieces; they are kept until
 * the last one and then decoded whole from memory. An icon or cursor gives
 * the image gdk-pixbuf's own icon loader would choose (the largest, with
 * images of 4 bits or fewer counting less), PNG-compressed ones included. The pixbuf has an
 * alpha channel when the picture has transparency (its own alpha, or an AND
 * mask or region), exactly as dibkit_image_to_rgba() gives it; a cursor's
 * hot spot becomes the pixbuf options "x_hot" and "y_hot". */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <dibkit/dibkit_c.h>

#include <string.h>

#define MODULE_EXPORT __attribute__((visibility("default")))

MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

typedef struct {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  GByteArray* data;
} LoadContext;

static void set_error(GError** error, int32_t status, const char* what) {
  int code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  if (status == DIBKIT_ERR_MEMORY) code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
  if (status == DIBKIT_ERR_UNSUPPORTED || status == DIBKIT_ERR_BPP) {
    code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
  }
  g_set_error(error, GDK_PIXBUF_ERROR, code, "%s: %s (%s, %d)", what, dibkit_status_text(status),
              dibkit_status_name(status), (int)status);
}

/* How gdk-pixbuf's own icon loader weighs an image (measured on icons of
 * every pairing of sizes and depths): its pixels, times 1, 2 or 4 at 1, 2
 * or 4 bits and times 32 at 8 bits and more; of equal weights the later
 * image in the directory. */
static guint64 weight(const dibkit_info* info) {
  const int32_t depth = dibkit_info_bits_per_pixel(info);
  const guint64 pixels = (guint64)dibkit_info_width(info) * (guint64)dibkit_info_height(info);
  return pixels * (depth >= 8 ? 32u : depth > 0 ? (guint64)depth : 1u);
}

/* The page to show: of an icon or cursor the image gdk-pixbuf's own loader
 * would choose (PNG-compressed images included, at their own size and
 * depth), else page 1. */
static int32_t choose_page(const guint8* data, gsize size, int32_t* page, GError** error) {
  dibkit_info* info = NULL;
  int32_t status = dibkit_info_read_memory(data, size, 1, &info);
  int32_t count, p;
  guint64 best;
  *page = 1;
  if (status != DIBKIT_SUCCESS) {
    set_error(error, status, "not a picture dibkit reads");
    return status;
  }
  count = dibkit_info_page_count(info);
  best = weight(info);
  dibkit_info_free(info);
  for (p = 2; p <= count; ++p) {
    guint64 w;
    /* A page the query refuses is left out; the load of the chosen page
     * gives the status when every one is refused. */
    if (dibkit_info_read_memory(data, size, p, &info) != DIBKIT_SUCCESS) continue;
    w = weight(info);
    dibkit_info_free(info);
    if (w >= best) {
      best = w;
      *page = p;
    }
  }
  return DIBKIT_SUCCESS;
}

static gboolean any_transparency(const guint8* rgba, gsize pixels) {
  gsize i;
  for (i = 0; i < pixels; ++i) {
    if (rgba[i * 4 + 3] != 255) return TRUE;
  }
  return FALSE;
}

static void set_int_option(GdkPixbuf* pixbuf, const char* key, int32_t value) {
  char text[16];
  g_snprintf(text, sizeof text, "%d", (int)value);
  gdk_pixbuf_set_option(pixbuf, key, text);
}

static gboolean decode(LoadContext* context, GError** error) {
  const guint8* data = context->data->data;
  const gsize size = context->data->len;
  dibkit_load_options* options = NULL;
  dibkit_image* image = NULL;
  GdkPixbuf* pixbuf = NULL;
  guint8* rgba = NULL;
  gboolean ok = FALSE;
  int32_t page = 1, status, width, height, y;
  gint want_width, want_height;
  gboolean alpha;
  gsize rgba_size;

  if (choose_page(data, size, &page, error) != DIBKIT_SUCCESS) return FALSE;
  options = dibkit_load_options_new();
  if (options == NULL) {
    set_error(error, DIBKIT_ERR_MEMORY, "cannot decode the picture");
    return FALSE;
  }
  (void)dibkit_load_options_set_page(options, page);
  status = dibkit_load_memory(data, size, options, &image);
  dibkit_load_options_free(options);
  if (status != DIBKIT_SUCCESS) {
    set_error(error, status, "cannot decode the picture");
    return FALSE;
  }
  width = dibkit_image_width(image);
  height = dibkit_image_height(image);
  if (width <= 0 || height <= 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "the picture has no pixels (%d x %d)", (int)width, (int)height);
    goto out;
  }
  /* A caller that only wants the size (gdk_pixbuf_get_file_info) says so
   * by setting it to 0. */
  want_width = width;
  want_height = height;
  if (context->size_func != NULL) {
    context->size_func(&want_width, &want_height, context->user_data);
    if (want_width == 0 || want_height == 0) {
      ok = TRUE;
      goto out;
    }
  }
  rgba_size = dibkit_image_rgba_size(image);
  rgba = g_try_malloc(rgba_size);
  if (rgba == NULL) {
    set_error(error, DIBKIT_ERR_MEMORY, "cannot decode the picture");
    goto out;
  }
  status = dibkit_image_to_rgba(image, rgba, rgba_size);
  if (status != DIBKIT_SUCCESS) {
    set_error(error, status, "cannot export the picture");
    goto out;
  }
  alpha = any_transparency(rgba, (gsize)width * (gsize)height);
  pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  if (pixbuf == NULL) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for a %d x %d picture", (int)width, (int)height);
    goto out;
  }
  {
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const gsize stride = (gsize)gdk_pixbuf_get_rowstride(pixbuf);
    for (y = 0; y < height; ++y) {
      const guint8* from = rgba + (gsize)y * (gsize)width * 4;
      guint8* to = pixels + (gsize)y * stride;
      if (alpha) {
        memcpy(to, from, (gsize)width * 4);
      } else {
        int32_t x;
        for (x = 0; x < width; ++x, from += 4, to += 3) {
          to[0] = from[0];
          to[1] = from[1];
          to[2] = from[2];
        }
      }
    }
  }
  if (dibkit_image_has_hotspot(image)) {
    set_int_option(pixbuf, "x_hot", dibkit_image_hotspot_x(image));
    set_int_option(pixbuf, "y_hot", dibkit_image_hotspot_y(image));
  }
  if (context->prepared_func != NULL) context->prepared_func(pixbuf, NULL, context->user_data);
  if (context->updated_func != NULL) {
    context->updated_func(pixbuf, 0, 0, width, height, context->user_data);
  }
  ok = TRUE;
out:
  if (pixbuf != NULL) g_object_unref(pixbuf);
  g_free(rgba);
  dibkit_image_free(image);
  return ok;
}

static gpointer begin_load(GdkPixbufModuleSizeFunc size_func,
                           GdkPixbufModulePreparedFunc prepared_func,
                           GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                           GError** error) {
  LoadContext* context = g_new0(LoadContext, 1);
  (void)error;
  context->size_func = size_func;
  context->prepared_func = prepared_func;
  context->updated_func = updated_func;
  context->user_data = user_data;
  context->data = g_byte_array_new();
  return context;
}

static gboolean load_increment(gpointer data, const guchar* buf, guint size, GError** error) {
  LoadContext* context = data;
  (void)error;
  g_byte_array_append(context->data, buf, size);
  return TRUE;
}

static gboolean stop_load(gpointer data, GError** error) {
  LoadContext* context = data;
  const gboolean ok = decode(context, error);
  g_byte_array_unref(context->data);
  g_free(context);
  return ok;
}

void fill_vtable(GdkPixbufModule* module) {
  module->begin_load = begin_load;
  module->stop_load = stop_load;
  module->load_increment = load_increment;
}

void fill_info(GdkPixbufFormat* info) {
  /* A bitmap's "BM"; an icon's and a cursor's directory header: 16 bits
   * reserved (0), then the type, 1 or 2 (16 bits, little-endian); and,
   * less sure, a packed DIB's header size of 40, 108 or 124 (32 bits).
   * gdk-pixbuf built with GIO's content types matches the MIME types
   * instead (a packed DIB is image/x-dib there). */
  static GdkPixbufModulePattern signature[] = {
      {"BM", NULL, 100},
      {"  \x01 ", "zz z", 100},
      {"  \x02 ", "zz z", 100},
      {"(   ", " zzz", 20},
      {"l   ", " zzz", 20},
      {"|   ", " zzz", 20},
      {NULL, NULL, 0},
  };
  static gchar* mime_types[] = {
      "image/bmp", "image/x-bmp", "image/x-MS-bmp", "image/vnd.microsoft.icon", "image/x-icon",
      "image/x-ico", "image/x-win-bitmap", "image/x-dib", NULL,
  };
  static gchar* extensions[] = {"bmp", "dib", "ico", "cur", NULL};
  info->name = "dibkit";
  info->signature = signature;
  info->description = "Windows bitmaps, icons and cursors (dibkit)";
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = "other";
}
