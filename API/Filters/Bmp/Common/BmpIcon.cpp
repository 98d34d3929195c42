// Icon and cursor images on the load side: the image reader picks the image a
// page number asks for and either hands a PNG stream to the host's in-memory
// decoder and delivers its rows, or reads the image's 40-byte header and hands
// a header summary back to the load driver. The mask step turns the AND mask
// behind a bitmap image's rows into the target bitmap's region, before the
// row pump delivers the last row.
#include <string.h>

#include "Bmp.h"

namespace bmp {

namespace {

constexpr uint32_t kImageHeaderSize = 40;
constexpr uint32_t kBitFieldMaskBytes = 12;
constexpr uint32_t kRecordSize = sizeof(_BITMAPHANDLE);  // 272

// The bitmap the host's PNG decoder fills. It owns pixel memory only once the
// decoder has set Allocated; only then is it released.
class DecodedBitmap {
 public:
  DecodedBitmap() { V_MemorySet(&record_, 0, sizeof record_); }
  DecodedBitmap(const DecodedBitmap&) = delete;
  DecodedBitmap& operator=(const DecodedBitmap&) = delete;
  ~DecodedBitmap() { Release(); }
  // Called once the decoder said it filled the record.
  void Adopt() { owned_ = true; }
  void Release() {
    if (owned_ && record_.Flags.Allocated != 0) V_FreeBitmap(&record_);
    owned_ = false;
  }
  _BITMAPHANDLE* get() { return &record_; }

 private:
  _BITMAPHANDLE record_;
  bool owned_ = false;
};

// The 1-bit bitmap the AND mask is read into: a record from the host's
// tracked memory, set up and given pixel memory by the host. The owner knows
// how far it got; the mask step releases in the order each road names, and
// the destructor backs up early returns.
class MaskBitmap {
 public:
  MaskBitmap() = default;
  MaskBitmap(const MaskBitmap&) = delete;
  MaskBitmap& operator=(const MaskBitmap&) = delete;
  ~MaskBitmap() {
    FreeBitmap();
    FreeRecord();
  }
  [[nodiscard]] int32_t AllocRecord(int line) {
    record_ = static_cast<_BITMAPHANDLE*>(V_LocalAlloc(1, kRecordSize, line, kTrackedPath));
    return record_ ? SUCCESS : ERR_MEMORY;
  }
  // The record was handed to the host's set-up: from now on it may hold
  // storage that V_FreeBitmap releases.
  void MarkSetUp() { setUp_ = true; }
  void FreeBitmap() {
    if (record_ && setUp_) V_FreeBitmap(record_);
    setUp_ = false;
  }
  void FreeRecord() {
    if (record_) {
      V_LocalFree(record_, __LINE__, kTrackedPath);
      record_ = nullptr;
    }
  }
  _BITMAPHANDLE* get() const { return record_; }

 private:
  _BITMAPHANDLE* record_ = nullptr;
  bool setUp_ = false;
};

// True when exactly n bytes came.
[[nodiscard]] bool ReadAll(V_HFILE file, void* buf, uint32_t n) {
  return V_RedirectedRead(file, buf, n) == static_cast<int32_t>(n);
}

// The page a load asks for, clamped to the images there are: above the count
// the last image, at 0 or below the first. The options are not written back.
uint32_t ChoosePage(const _FILEOPTIONS* options, uint16_t count) {
  const int32_t p = options != nullptr ? options->PageNumber : 1;
  if (p <= 0) return 1;
  if (static_cast<uint32_t>(p) > count) return count;
  return static_cast<uint32_t>(p);
}

// The PNG stream of one entry goes whole to the host's decoder; its rows then
// go to the row callback from the decoded bitmap as it holds them. Writes
// pFileInfo's Flags (0x1000) and Format (FMT_PNG during the decode,
// FMT_ICO_PNG after it), and the target's ColorsUsed, resolutions,
// ViewPerspective, Order and palette; never its geometry. Owns the stream
// buffer, the decoded bitmap and the row buffer, and releases all three.
// Statuses: SUCCESS, ERR_READ (the stream is not all in the file),
// ERR_MEMORY, ERR_UNSUPPORTED (no decoder in the record), the decoder's or
// the row callback's.
int32_t LoadPngEntry(_LOADDISPATCH* ld, V_HFILE file, const uint8_t* entry) {
  _BITMAPHANDLE* target = ld->pBitmap;
  _FILEINFO* fileInfo = ld->pFileInfo;
  const uint8_t colorCount = entry[2];
  const uint16_t entryBits = Get16(entry + 6);
  const uint32_t size = Get32(entry + 8);
  const uint32_t offset = Get32(entry + 12);

  // The entry's size is a claim: a stream that cannot all be in the file is
  // refused before anything is allocated for it, as its read would come back
  // short anyway. A length the host cannot tell is a stream we cannot read.
  const int64_t fileLength = V_RedirectedSeek(file, 0, 2);
  if (fileLength < 0) return ERR_READ;
  if (static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(fileLength)) return ERR_READ;
  // One read call reports its count as int32.
  if (size > static_cast<uint32_t>(INT32_MAX)) return ERR_READ;

  HostBlock stream;
  int32_t status = stream.Alloc(size, 1, __LINE__);
  if (status != SUCCESS) return status;
  if (!SeekTo(file, static_cast<int64_t>(offset))) return ERR_SEEK;
  if (!ReadAll(file, stream.get(), size)) return ERR_READ;

  if (fileInfo != nullptr) {
    fileInfo->Flags = FILEINFO_LOAD_FROM_MEMORY;
    fileInfo->Format = FMT_PNG;
  }
  // An entry's bit count below the depth the host set the target up at (the
  // query prefers the stream's own depth to a lower entry) would have the
  // decoder quantise: ask for the target's depth instead. 0 asks for the
  // stream's own depth, which is what the query reported for it.
  const bool entryBelowTarget =
      entryBits != 0 && static_cast<int32_t>(entryBits) < target->BitsPerPixel;
  const int32_t askBits = entryBelowTarget ? target->BitsPerPixel : entryBits;
  DecodedBitmap decoded;
  if (ld->pfnLoadFromMemory != nullptr) {
    status = ld->pfnLoadFromMemory(stream.get(), decoded.get(), kRecordSize, askBits, 1,
                                   size, nullptr, fileInfo);
  } else {
    status = ERR_UNSUPPORTED;
  }
  if (fileInfo != nullptr) fileInfo->Format = FMT_ICO_PNG;
  stream.Free();
  if (status != SUCCESS) return status;
  decoded.Adopt();

  _BITMAPHANDLE* image = decoded.get();
  target->ColorsUsed = colorCount;
  target->XResolution = image->XResolution;
  target->YResolution = image->YResolution;
  target->ViewPerspective = image->ViewPerspective;
  target->Order = image->Order;
  if (image->BitsPerPixel <= 8 && image->ColorsUsed > 0) {
    (void)V_SetBitmapNewPalette(target, image->Palette, image->ColorsUsed);
  }

  // The host set the target up from the query, so its rows may be longer
  // than the decoded ones (an entry whose bit count lies): the row callback
  // copies a target row out of this buffer, so it holds the longer of the
  // two, zeroed behind the decoded bytes.
  const int32_t imageLine = image->BytesPerLine > 0 ? image->BytesPerLine : 0;
  const int32_t targetLine = target->BytesPerLine > 0 ? target->BytesPerLine : 0;
  const int32_t rowBytes = imageLine > targetLine ? imageLine : targetLine;
  HostBlock row;
  status = row.Alloc(static_cast<uint32_t>(rowBytes), 1, __LINE__);
  if (status != SUCCESS) return status;  // the decoded bitmap is released on the way out
  V_MemorySet(row.get(), 0, static_cast<size_t>(rowBytes));

  // The rows end with the target's last row: that row carries ROWCB_LAST,
  // and a row after it would have no place in the target.
  int32_t rows = image->Height > 0 ? image->Height : 0;
  if (target->Height < rows) rows = target->Height > 0 ? target->Height : 0;
  for (int32_t i = 0; i < rows; ++i) {
    (void)V_GetBitmapRow(image, row.get(), i, static_cast<uint32_t>(imageLine));
    uint32_t flags = ROWCB_BASE;
    if (i == 0) flags |= ROWCB_FIRST;
    if (i == rows - 1 || i == target->Height - 1) flags |= ROWCB_LAST;
    status = ld->pfnRowCallback(fileInfo, target, row.get(), flags, i, 1, ld->pUserData);
    if (status != SUCCESS) {
      row.Free();
      decoded.Release();
      return status;
    }
  }
  decoded.Release();
  row.Free();
  return SUCCESS;
}

}  // namespace

// Icon image reader, with the file at 0. Ends the load itself (a status other
// than SUCCESS, or SUCCESS with *loadedPng set once a PNG image went out), or
// fills *summary and leaves the file right behind the image's 40-byte header.
// Statuses: SUCCESS, ERR_FORMAT (directory, entry or image header short or
// refused), ERR_READ (signature bytes short), ERR_SEEK (a position that could
// not be reached), or the PNG entry loader's.
int32_t ReadIconImage(_LOADDISPATCH* ld, V_HFILE file, HeaderSummary* summary, bool* loadedPng) {
  *loadedPng = false;
  uint8_t directory[kDirectoryHeaderSize];
  if (!ReadAll(file, directory, kDirectoryHeaderSize)) return ERR_FORMAT;
  const uint16_t type = Get16(directory + 2);
  const uint16_t count = Get16(directory + 4);
  if (Get16(directory) != 0 || (type != kTypeIcon && type != kTypeCursor) || count == 0) {
    return ERR_FORMAT;
  }

  const uint32_t page = ChoosePage(ld->pLoadOptions, count);
  uint8_t entry[kEntrySize];
  if (!SeekTo(file, static_cast<int64_t>(kDirectoryHeaderSize + uint64_t{kEntrySize} * (page - 1)))) return ERR_SEEK;
  if (!ReadAll(file, entry, kEntrySize)) return ERR_FORMAT;
  const uint32_t imageOffset = Get32(entry + 12);

  uint8_t signature[8];
  if (!SeekTo(file, static_cast<int64_t>(imageOffset))) return ERR_SEEK;
  if (!ReadAll(file, signature, sizeof signature)) return ERR_READ;
  if (IsPngSignature(signature) != 0) {
    *loadedPng = true;
    return LoadPngEntry(ld, file, entry);
  }

  uint8_t header[kImageHeaderSize];
  if (!SeekTo(file, static_cast<int64_t>(imageOffset))) return ERR_SEEK;
  if (!ReadAll(file, header, kImageHeaderSize) || Get32(header) != kImageHeaderSize) {
    return ERR_FORMAT;
  }

  summary->firstWord = 0;
  summary->kind = kHeaderInfo;
  summary->headerSize = kImageHeaderSize;
  summary->width = GetI32(header + 4);
  // The stored height counts the image rows and the mask rows.
  summary->height = GetI32(header + 8) / 2;
  summary->bitsPerPixel = Get16(header + 14);
  summary->compression = Get32(header + 16);
  summary->xPpm = GetI32(header + 24);
  summary->yPpm = GetI32(header + 28);
  summary->colorsUsed = Get32(header + 32);

  // The rows start behind the palette entries the driver reads: 2^bpp up to
  // 8 bits, fewer when colours used says so. Bit-field images above 8 bits
  // carry their three masks there instead, which the driver reads; counting
  // them keeps the rows from starting at the mask bytes.
  const uint32_t bpp = summary->bitsPerPixel;
  uint32_t entries = bpp <= 8 ? uint32_t{1} << bpp : 0;
  if (summary->colorsUsed != 0 && summary->colorsUsed < entries) entries = summary->colorsUsed;
  summary->maskBytes = bpp > 8 && summary->compression == 3 ? kBitFieldMaskBytes : 0;
  // Kept in 32 bits: the driver compares it with the low 32 bits of the
  // position it reached behind the palette or masks, which is exactly this
  // sum, so an image that lies beyond 2 GB (or whose sum wraps past 4 GB)
  // is read from its own place without a seek.
  const uint32_t pixelOffset = imageOffset + kImageHeaderSize + 4 * entries + summary->maskBytes;
  summary->pixelOffset = static_cast<int32_t>(pixelOffset);
  return SUCCESS;
}

// Mask step: reads the AND mask, one row of the mask's BytesPerLine per row
// of the target, through the pump's read buffer from where the image rows
// ended, into a 1-bit bitmap of the target's width and height, and sets the
// target's region from it (bit 0 inside). The mask bitmap, its record and the
// row buffer are released before it returns. Statuses: SUCCESS, ERR_MEMORY
// (record or row buffer, or row access refused), the host's set-up status,
// the release call's (made with ERR_READ when the mask comes short, with
// SUCCESS at 32 bits, which leaves the target without a region), or the
// region call's.
int32_t ReadIconMask(V_HFILE file, _BITMAPHANDLE* target, ReadState* rs, int32_t bitsPerPixel) {
  MaskBitmap mask;
  int32_t status = mask.AllocRecord(__LINE__);
  if (status != SUCCESS) return status;
  _BITMAPHANDLE* m = mask.get();

  status = V_InitBitmap(m, kRecordSize, target->Width, target->Height, 1);
  if (status != SUCCESS) {
    mask.FreeRecord();
    return status;
  }
  mask.MarkSetUp();
  status = V_AllocateBitmap(m, 1);
  if (status != SUCCESS) {
    mask.FreeBitmap();
    mask.FreeRecord();
    return status;
  }

  const int32_t line = m->BytesPerLine > 0 ? m->BytesPerLine : 0;
  HostBlock row;
  status = row.Alloc(static_cast<uint32_t>(line), 1, __LINE__);
  if (status != SUCCESS) {
    mask.FreeBitmap();
    mask.FreeRecord();
    return status;
  }

  tagRGBQUAD palette[256];
  V_MemorySet(palette, 0, sizeof palette);
  (void)V_GetFixedPalette(palette, 1);
  (void)V_SetBitmapNewPalette(m, palette, 2);

  if (V_IntAccessBitmap(m, 0) != SUCCESS) {
    row.Free();
    mask.FreeBitmap();
    mask.FreeRecord();
    return ERR_MEMORY;
  }

  // The file's mask rows go to the mask's rows in the order they are stored,
  // as they are stored: bit 0 marks a pixel inside.
  // A 32-bit image carries its own alpha and the AND mask is only for
  // readers that ignore it; some tools write none. Such an image is whole
  // without its mask, and a part of a mask is no region.
  const int32_t shortMask = bitsPerPixel == 32 ? SUCCESS : ERR_READ;
  for (int32_t r = 0; r < m->Height; ++r) {
    if (ReadBuffered(file, row.get(), line, rs) < line) {
      status = V_IntReleaseBitmap(m, 1, shortMask);
      row.Free();
      mask.FreeBitmap();
      mask.FreeRecord();
      return status;
    }
    (void)V_PutBitmapRow(m, row.get(), r, static_cast<uint32_t>(line));
  }

  status = V_IntReleaseBitmap(m, 1, SUCCESS);
  if (status == SUCCESS) status = V_SetBitmapRgnFromMask(target, nullptr, m, 6);
  mask.FreeBitmap();
  mask.FreeRecord();
  row.Free();
  return status;
}

}  // namespace bmp
