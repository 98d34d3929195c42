// PNG files through the host's own codec: the export writes RGBA images, and
// the reader decodes a PNG file with the same in-memory decoder the filter
// is given for PNG-compressed icon images.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dibkit/dibkit.h"
#include "dibkit/png.h"

namespace dibkit {

namespace {

// Reads the whole file. ERR_OPEN when it cannot be opened, ERR_READ when a
// read fails part way.
int32_t ReadWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ERR_OPEN;
  uint8_t chunk[65536];
  int32_t st = SUCCESS;
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, f);
    out->insert(out->end(), chunk, chunk + n);
    if (n < sizeof chunk) {
      if (std::ferror(f)) st = ERR_READ;
      break;
    }
  }
  std::fclose(f);
  return st;
}

}  // namespace

// A finished PNG stream to `path` through the safe road (in place when the
// options say so; then a partial file is removed).
int32_t WritePngStream(const std::string& path, const std::vector<uint8_t>& png,
                       const WriteOptions& options, WriteReport* report) {
  WriteOptions w;
  w.inPlace = options.inPlace;
  w.keepExisting = options.keepExisting;
  SafeWrite file(path, w);
  int32_t st = file.Begin();
  if (st == SUCCESS && !file.report().kept) {
    std::FILE* f = std::fopen(file.path().c_str(), "wb");
    if (f == nullptr) {
      st = ERR_CREATE;
    } else {
      const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
      const bool closed = std::fclose(f) == 0;
      if (!written || !closed) {
        if (options.inPlace) std::remove(path.c_str());
        st = ERR_WRITE;
      }
    }
    if (st == SUCCESS) st = file.Commit();
  }
  if (report != nullptr) *report = file.report();
  return st;
}

// Statuses: SUCCESS; FAILURE when the image's size and pixel count disagree
// or the encoder refuses it (a PNG holds at least one pixel a side);
// ERR_CREATE when the file cannot be created (or the safe road refuses it);
// ERR_WRITE when writing it fails (in place the partial file is removed).
int32_t WritePng(const std::string& path, const Rgba& image, const WriteOptions& options,
                 WriteReport* report) {
  if (report != nullptr) *report = WriteReport();
  if (image.width <= 0 || image.height <= 0) return FAILURE;
  const uint64_t bytes =
      static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) * 4;
  if (bytes != image.pixels.size()) return FAILURE;
  std::vector<uint8_t> png;
  if (!EncodePngRgba(image.pixels.data(), image.width, image.height, &png)) return FAILURE;
  return WritePngStream(path, png, options, report);
}

int32_t EncodePng(const Bitmap& bitmap, std::vector<uint8_t>* out) {
  return EncodeBitmapPng(bitmap.handle(), 0, out);
}

int32_t WritePng(const std::string& path, const Bitmap& bitmap, const WriteOptions& options,
                 WriteReport* report) {
  if (report != nullptr) *report = WriteReport();
  std::vector<uint8_t> png;
  const int32_t st = EncodePng(bitmap, &png);
  if (st != SUCCESS) return st;
  return WritePngStream(path, png, options, report);
}

// The decoder sets up *out itself, at the stream's own depth (requested
// depth 0) or the one asked for, top-down, BGR order for colour. Statuses: SUCCESS, ERR_OPEN,
// ERR_READ, or the decoder's.
int32_t ReadPng(const std::string& path, Bitmap* out, int32_t bitsPerPixel) {
  *out = Bitmap();
  std::vector<uint8_t> data;
  const int32_t st = ReadWholeFile(path, &data);
  if (st != SUCCESS) return st;
  _FILEINFO info;
  std::memset(&info, 0, sizeof info);
  info.StructSize = sizeof info;
  info.Format = FMT_PNG;
  info.Flags = FILEINFO_LOAD_FROM_MEMORY;
  // The decoder never writes the buffer; it takes a plain pointer because
  // the filter hands it one of its own.
  uint8_t empty = 0;
  return dibkit_LoadFromMemory(data.empty() ? &empty : data.data(), out->handle(),
                               sizeof(_BITMAPHANDLE), bitsPerPixel, 1, data.size(), nullptr,
                               &info);
}

}  // namespace dibkit
