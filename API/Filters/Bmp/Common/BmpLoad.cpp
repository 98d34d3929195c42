// Load driver: opens the file, recognises its kind by the first word, reads
// and checks the headers, the palette or the bit-field masks, prepares the
// target bitmap (palette, colour count, resolution, view perspective, colour
// order), moves to the pixel data and hands the rest to the row pump.
// Headerless raw data takes its own, shorter road: the caller's bitmap and
// load record stand in for the headers.
#include <string.h>

#include "Bmp.h"

namespace bmp {

namespace {

// True when exactly n bytes came.
[[nodiscard]] bool ReadAll(V_HFILE file, void* buf, uint32_t n) {
  return V_RedirectedRead(file, buf, n) == static_cast<int32_t>(n);
}

// Reads a header of `size` bytes into a buffer of `room` bytes: all of it
// when it fits, else its first `room` bytes and a skip over the rest.
[[nodiscard]] bool ReadHeader(V_HFILE file, uint8_t* buf, uint32_t size, uint32_t room) {
  if (room >= size) return ReadAll(file, buf, size);
  if (!ReadAll(file, buf, room)) return false;
  return V_RedirectedSeek(file, static_cast<int64_t>(size) - room, 1) != -1;
}

struct MaskClass {
  int32_t convert = 0;  // 16-bit pixels must be converted to 5-5-5
  int32_t is565 = 0;    // 16-bit pixels are 5-6-5 as they stand
};

// Sorts bit-field masks: at 16 bits 5-5-5 and 5-6-5 are used as they are and
// anything else is converted; at 32 bits only 8-8-8 is read; no other depth
// carries masks. `convert` keeps its value for 32-bit masks.
[[nodiscard]] int32_t ClassifyMasks(uint32_t red, uint32_t green, uint32_t blue,
                                    int32_t bitsPerPixel, MaskClass* out) {
  out->is565 = 0;
  if (bitsPerPixel == 16) {
    if (red == 0x7C00 && green == 0x03E0 && blue == 0x001F) {
      out->convert = 0;
    } else if (red == 0xF800 && green == 0x07E0 && blue == 0x001F) {
      out->convert = 0;
      out->is565 = 1;
    } else {
      out->convert = 1;
    }
    return SUCCESS;
  }
  if (bitsPerPixel == 32) {
    if (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF) return SUCCESS;
    return ERR_FORMAT;
  }
  return ERR_FORMAT;
}

bool IsRawFormat(int32_t format) { return format >= FMT_RAW && format <= FMT_RAW_BITFIELDS; }

// True when the pump would read no pixel data at all: a compression other
// than none, RLE8, RLE4 or bit-fields at a depth where the value decides (at
// 4 and 8 bits any compression is run-length). Such files hold JPEG or PNG
// data, alpha bit-fields or OS/2's RLE24 codes; delivering the
// row buffer for every row would pass a blank picture off as this one.
bool ReadsNothing(int32_t bitsPerPixel, uint32_t compression) {
  if (bitsPerPixel == 4 || bitsPerPixel == 8) return false;
  return compression > 3;
}

// Headerless pixel data: the bitmap gives the geometry, the load record the
// palette, masks and offset. Writes only the bitmap's palette. Statuses:
// ERR_FORMAT (a width the pump cannot take), ERR_OPEN, ERR_SEEK (the data's
// offset cannot be reached), or the pump's.
int32_t LoadRaw(_LOADDISPATCH* ld, int32_t format) {
  _BITMAPHANDLE* bitmap = ld->pBitmap;
  const int32_t width = bitmap->Width;
  const int32_t height = bitmap->Height;
  const int32_t bpp = bitmap->BitsPerPixel;
  if (!PumpRowFits(bpp, width)) return ERR_FORMAT;

  tagRGBQUAD palette[256];
  memset(palette, 0, sizeof palette);
  if (bpp <= 8) {
    if ((ld->uRawFlags & RAW_PALETTE) != 0) {
      memcpy(palette, ld->Palette, sizeof palette);
    } else {
      (void)V_GetFixedPalette(palette, bpp);
    }
  }
  uint32_t compression = 0;
  switch (format) {
    case FMT_RAW_RLE4: compression = 2; break;
    case FMT_RAW_RLE8: compression = 1; break;
    case FMT_RAW_BITFIELDS: compression = 3; break;
    default: compression = 0; break;
  }
  if (bpp <= 8) {
    // The caller's colour count over a 256-entry palette.
    int32_t count = bitmap->ColorsUsed;
    if (count < 0) count = 0;
    if (count > 256) count = 256;
    (void)V_SetBitmapNewPalette(bitmap, palette, count);
  }

  HostFile file;
  int32_t status = file.Open(ld->pszFileName, kOpenRead, kModeRead, ERR_OPEN);
  if (status != SUCCESS) return status;
  const uint64_t offset = ld->bUseOffset != 0 ? ld->nOffset : 0;
  // Pixels read from anywhere but the offset would be wrong pixels reported
  // as a success.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return ERR_SEEK;
  const int64_t landed = V_RedirectedSeek(file.get(), static_cast<int64_t>(offset), 0);
  if (landed < 0 || static_cast<uint64_t>(landed) != offset) return ERR_SEEK;

  MaskClass masks;
  if ((ld->uRawFlags & RAW_MASKS) != 0 && bpp == 16) {
    (void)ClassifyMasks(ld->uRedMask, ld->uGreenMask, ld->uBlueMask, bpp, &masks);
  }
  PumpArgs args;
  args.rowWidth = width;
  args.height = height;
  args.bitsPerPixel = bpp;
  args.compression = compression;
  args.convert16 = masks.convert;
  args.firstWord = kWordBM;
  status = RunRowPump(ld, file.get(), args);
  file.Close();
  return status;
}

}  // namespace

// fltLoadBMP: one image of a bitmap, bitmap array, icon or cursor file, or
// headerless raw data, into the host's bitmap. Opens the file and closes it
// on every road out; frees every temporary buffer. Writes the bitmap's
// palette, ColorsUsed, resolutions, ViewPerspective and Order and the load
// record's masks as it goes; a later failure does not undo them. Statuses:
// SUCCESS, ERR_BPP, ERR_OPEN, ERR_FORMAT, ERR_SEEK, ERR_READ, ERR_MEMORY, the
// icon reader's, the pump's or the row callback's.
int32_t LoadFile(_LOADDISPATCH* ld) {
  _BITMAPHANDLE* bitmap = ld->pBitmap;
  const int32_t targetWidth = bitmap->Width;
  const int32_t targetBpp = bitmap->BitsPerPixel;
  const int32_t requestedOrder = bitmap->Order;
  const int32_t format = ld->pFileInfo != nullptr ? ld->pFileInfo->Format : 0;
  if (IsRawFormat(format)) return LoadRaw(ld, format);

  _DISDISPATCH display;
  memset(&display, 0, sizeof display);
  (void)V_GetDisDispatch(&display);
  tagRGBQUAD palette[256];
  memset(palette, 0, sizeof palette);

  if (!IsFileDepth(targetBpp)) return ERR_BPP;
  HostFile file;
  int32_t status = file.Open(ld->pszFileName, kOpenRead, kModeRead, ERR_OPEN);
  if (status != SUCCESS) return status;
  const V_HFILE fh = file.get();

  uint8_t word[2];
  if (!ReadAll(fh, word, 2)) return ERR_FORMAT;
  HeaderSummary h;
  h.firstWord = Get16(word);
  if (h.firstWord != kWordBM && h.firstWord != kWordBA && h.firstWord != 0) return ERR_FORMAT;
  (void)V_RedirectedSeek(fh, 0, 0);

  // Header bytes of the OS/2 2.x kind (and of every longer Windows header):
  // the first 64, zero beyond the header's own size.
  uint8_t os2[64];
  memset(os2, 0, sizeof os2);
  int64_t headerStart = 14;

  if (h.firstWord == 0) {
    bool loadedPng = false;
    status = ReadIconImage(ld, fh, &h, &loadedPng);
    if (status != SUCCESS || loadedPng) {
      file.Close();
      return status;
    }
    h.firstWord = 0;
    h.kind = kHeaderInfo;
    h.headerSize = 40;
  } else {
    uint8_t fileHeader[14];
    if (h.firstWord == kWordBA) {
      // Only the type of the array header is looked at: the first image of
      // the array is loaded and no other.
      if (!ReadAll(fh, fileHeader, 14) || Get16(fileHeader) != kWordBA) return ERR_FORMAT;
      headerStart = 28;
    }
    if (!ReadAll(fh, fileHeader, 14) || Get16(fileHeader) != kWordBM) return ERR_FORMAT;
    h.pixelOffset = GetI32(fileHeader + 10);

    uint8_t start[12];
    if (!ReadAll(fh, start, 12)) return ERR_FORMAT;
    h.headerSize = Get32(start);
    if (h.headerSize == 12) {
      h.kind = kHeaderCore;
      h.width = Get16(start + 4);
      h.height = Get16(start + 6);
      h.bitsPerPixel = Get16(start + 10);
      h.compression = 0;
      h.colorsUsed = 0;
    } else {
      if (V_RedirectedSeek(fh, headerStart, 0) != headerStart) return ERR_SEEK;
      if (h.headerSize == 40) {
        uint8_t info[40];
        if (!ReadHeader(fh, info, 40, 40)) return ERR_FORMAT;
        h.kind = kHeaderInfo;
        h.width = GetI32(info + 4);
        h.height = GetI32(info + 8);
        h.bitsPerPixel = Get16(info + 14);
        h.compression = Get32(info + 16);
        h.xPpm = GetI32(info + 24);
        h.yPpm = GetI32(info + 28);
        h.colorsUsed = Get32(info + 32);
      } else {
        if (!ReadHeader(fh, os2, h.headerSize, 64)) return ERR_FORMAT;
        if (h.headerSize < 16) return ERR_FORMAT;
        h.kind = kHeaderOs2;
        h.width = GetI32(os2 + 4);
        h.height = GetI32(os2 + 8);
        h.bitsPerPixel = Get16(os2 + 14);
        h.compression = h.headerSize >= 20 ? Get32(os2 + 16) : 0;
        h.xPpm = GetI32(os2 + 24);
        h.yPpm = GetI32(os2 + 28);
      }
    }
  }

  // Icon images join here.
  const int32_t bpp = h.bitsPerPixel;
  if (!IsFileDepth(bpp)) return ERR_FORMAT;
  if (ReadsNothing(bpp, h.compression)) return ERR_FORMAT;
  // A negative width describes no picture, INT32_MIN rows cannot be made
  // positive, and a row whose stride or buffer leaves 32 bits would size
  // buffers wrongly: refused before anything is allocated, as the query
  // refuses them. The row width tested is the one the pump will be given.
  if (h.height == INT32_MIN || !StrideFits(bpp, h.width)) return ERR_FORMAT;
  const int64_t rowWidth = targetWidth > h.width ? static_cast<int64_t>(targetWidth) + 4 : h.width;
  if (!PumpRowFits(bpp, rowWidth)) return ERR_FORMAT;

  int32_t entryCount = 0;
  MaskClass masks;
  if (bpp <= 8) {
    entryCount = 1 << bpp;
    if (h.kind == kHeaderInfo) {
      const uint32_t stored =
          h.colorsUsed != 0 && h.colorsUsed < static_cast<uint32_t>(entryCount) ? h.colorsUsed
                                                                              : static_cast<uint32_t>(entryCount);
      if (!ReadAll(fh, palette, stored * 4)) return ERR_READ;
      for (int32_t i = 0; i < entryCount; ++i) palette[i].rgbReserved = 0;
    } else {
      const uint32_t entrySize = h.kind == kHeaderCore ? 3 : 4;
      HostBlock temp;
      status = temp.Alloc(static_cast<uint32_t>(entryCount), entrySize, __LINE__);
      if (status != SUCCESS) return status;
      if (!ReadAll(fh, temp.get(), static_cast<uint32_t>(entryCount) * entrySize)) return ERR_READ;
      for (int32_t i = 0; i < entryCount; ++i) {
        const uint8_t* e = temp.get() + static_cast<size_t>(i) * entrySize;
        palette[i].rgbBlue = e[0];
        palette[i].rgbGreen = e[1];
        palette[i].rgbRed = e[2];
        palette[i].rgbReserved = 0;
      }
      temp.Free();
    }
  } else if (h.compression == 3) {
    uint8_t m[12];
    if (format == FMT_OS2_2 && h.firstWord != 0) {
      // Headers longer than 40 bytes keep the masks at header bytes 40 to
      // 51, the same file bytes where a 40-byte header's follow it.
      (void)V_RedirectedSeek(fh, headerStart + 40, 0);
      if (!ReadAll(fh, m, 12)) return ERR_READ;
      int64_t rest = static_cast<int64_t>(h.headerSize) - 52;
      if (rest > 24) rest = 24;
      if (rest > 0) {
        uint8_t skipped[24];
        if (!ReadAll(fh, skipped, static_cast<uint32_t>(rest))) return ERR_READ;
      }
    } else {
      if (!ReadAll(fh, m, 12)) return ERR_READ;
    }
    const uint32_t red = Get32(m), green = Get32(m + 4), blue = Get32(m + 8);
    status = ClassifyMasks(red, green, blue, bpp, &masks);
    if (status != SUCCESS) return status;
    ld->uRedMask = red;
    ld->uGreenMask = green;
    ld->uBlueMask = blue;
  }

  // Position at the pixel data; most files already stand there.
  const int64_t here = V_RedirectedSeek(fh, 0, 1);
  if (here < 0 || static_cast<uint32_t>(here) != static_cast<uint32_t>(h.pixelOffset)) {
    const int64_t landed = V_RedirectedSeek(fh, static_cast<int64_t>(h.pixelOffset), 0);
    // A failed seek (-1) never counts as landing, even at offset -1.
    if (landed < 0 || landed != h.pixelOffset) return ERR_SEEK;
  }

  bitmap->ColorsUsed = entryCount;
  if (bpp <= 8 && entryCount > 0) (void)V_SetBitmapNewPalette(bitmap, palette, entryCount);

  if (h.headerSize == 40) {
    if (h.xPpm != 0) bitmap->XResolution = PpmToDpi(h.xPpm);
    if (h.yPpm != 0) bitmap->YResolution = PpmToDpi(h.yPpm);
  } else if (h.headerSize != 12) {
    if (Get32(os2) >= 32) {
      bitmap->XResolution = PpmToDpi(GetI32(os2 + 24));
      bitmap->YResolution = PpmToDpi(GetI32(os2 + 28));
    }
  }

  int32_t height = h.height;
  if (height < 0) {
    height = -height;
    bitmap->ViewPerspective = VIEW_TOP_DOWN;
  } else {
    bitmap->ViewPerspective = VIEW_BOTTOM_UP;
  }

  const int32_t fileOrder = masks.is565 != 0 ? ORDER_RGB565 : (bpp > 8 ? ORDER_BGR : ORDER_RGB);
  const bool keepRequested =
      requestedOrder == ORDER_RGB || requestedOrder == ORDER_BGR || requestedOrder == ORDER_RGB565;
  bitmap->Order = keepRequested ? requestedOrder : fileOrder;

  PumpArgs args;
  args.rowWidth = static_cast<int32_t>(rowWidth);
  args.height = height;
  args.bitsPerPixel = bpp;
  args.compression = h.compression;
  args.convert16 = masks.convert;
  args.firstWord = h.firstWord;
  status = RunRowPump(ld, fh, args);
  file.Close();
  return status;
}

}  // namespace bmp
