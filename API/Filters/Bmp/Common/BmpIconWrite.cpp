// Icon and cursor files edited in place: a new icon with one PNG-compressed
// image, one image put into an existing file (inserted in front of an entry,
// appended, or replacing an entry), the block mover that opens or closes a
// gap in a file, and page deletion.
//
// An edit reads and checks the directory and prepares the image (the host's
// row conversion and mask, or the PNG stream) before it writes anything, so
// that a file it refuses, or an image the host cannot produce, leaves the
// file as it was. Every seek that positions a read or a write is checked:
// a write that landed elsewhere would damage the directory or image data.
#include "Bmp.h"

namespace bmp {

namespace {

constexpr uint32_t kEntryOffsetAt = 12;
constexpr uint32_t kMoveChunk = 1024;
// Resource types of the host's tracking for a block from pfnSaveToMemory.
constexpr int32_t kResourceGlobal = 1;
constexpr int32_t kResourceOsHandle = 3;

constexpr int64_t SlotPosition(int64_t entry) { return kDirectoryHeaderSize + kEntrySize * (entry - 1); }

// The movable block in which the host's encoder hands over a PNG stream:
// registered with the host's tracking, locked while its bytes are written,
// and released the way its registration says.
class PngBlock {
 public:
  explicit PngBlock(int32_t resourceType) : type_(resourceType) {}
  PngBlock(const PngBlock&) = delete;
  PngBlock& operator=(const PngBlock&) = delete;
  ~PngBlock() {
    Unlock();
    Free();
  }
  // pfnSaveToMemory's status; the block is registered once it is handed out.
  [[nodiscard]] int32_t Encode(_SAVEDISPATCH* d) {
    const int32_t status =
        d->pfnSaveToMemory(&handle_, d->pBitmap, FMT_PNG, d->nBitsPerPixel, 0, &size_, nullptr);
    if (status != SUCCESS) {
      handle_ = nullptr;  // nothing was handed out
      return status;
    }
    (void)V_ResourceAdd(type_, handle_, __LINE__, kTrackedPath);
    return SUCCESS;
  }
  [[nodiscard]] const uint8_t* Lock() {
    bytes_ = static_cast<const uint8_t*>(GlobalLock(handle_));
    return bytes_;
  }
  const uint8_t* bytes() const { return bytes_; }
  void Unlock() {
    if (bytes_ != nullptr) (void)GlobalUnlock(handle_);
    bytes_ = nullptr;
  }
  void Free() {
    if (handle_ == nullptr) return;
    if (type_ == kResourceOsHandle) {
      (void)V_OsFreeHandle(handle_, __LINE__, kTrackedPath);
    } else {
      (void)V_GlobalFree(handle_, __LINE__, kTrackedPath);
    }
    handle_ = nullptr;
  }
  uint64_t size() const { return size_; }

 private:
  int32_t type_;
  void* handle_ = nullptr;
  uint64_t size_ = 0;
  const uint8_t* bytes_ = nullptr;
};

// The stream in one write; its length must come through whole, so a stream
// whose length does not fit the 32-bit count fails here.
[[nodiscard]] bool WriteStream(V_HFILE file, const uint8_t* bytes, uint64_t size) {
  const int32_t wrote = V_RedirectedWrite(file, bytes, static_cast<uint32_t>(size));
  return wrote >= 0 && static_cast<uint64_t>(wrote) == size;
}

// The end of the file; -1 when the host cannot say.
int64_t FileEnd(V_HFILE file) { return V_RedirectedSeek(file, 0, 2); }

// Where an appended image goes: the end of the file, and never under the
// entry about to be written (a directory of no entries may end before the
// first slot does). -1 when the host cannot say.
int64_t ImageStart(V_HFILE file, int64_t slot) {
  const int64_t end = FileEnd(file);
  if (end < 0) return -1;
  return end > slot + kEntrySize ? end : slot + kEntrySize;
}

// Reads the 16 bytes at `at`, adds `delta` to the image offset and writes
// them back.
[[nodiscard]] int32_t ShiftEntryOffset(V_HFILE file, int64_t at, uint32_t delta) {
  uint8_t entry[kEntrySize];
  if (!SeekTo(file, at)) return ERR_WRITE;
  if (V_RedirectedRead(file, entry, kEntrySize) != static_cast<int32_t>(kEntrySize)) return ERR_READ;
  Put32(entry + kEntryOffsetAt, Get32(entry + kEntryOffsetAt) + delta);
  if (!SeekTo(file, at)) return ERR_WRITE;
  return WriteAll(file, entry, kEntrySize) ? SUCCESS : ERR_WRITE;
}

// Adds `delta` (wrapping in 16 bits) to the directory's image count.
[[nodiscard]] int32_t ChangeCount(V_HFILE file, int32_t delta) {
  uint8_t header[kDirectoryHeaderSize];
  if (!SeekTo(file, 0)) return ERR_WRITE;
  if (V_RedirectedRead(file, header, kDirectoryHeaderSize) != static_cast<int32_t>(kDirectoryHeaderSize)) {
    return ERR_READ;
  }
  Put16(header + 4, static_cast<uint16_t>(Get16(header + 4) + delta));
  if (!SeekTo(file, 0)) return ERR_WRITE;
  return WriteAll(file, header, kDirectoryHeaderSize) ? SUCCESS : ERR_WRITE;
}

// An insertion or a deletion moves all image data by 16 bytes and changes
// every image offset by 16 (`raise` 16: an insertion; 0: a deletion, which
// lowers them). An offset into the directory (below 16 among them) would
// come out of that as nonsense, and one that the raise would carry past
// 2^32 as a small number, so such a directory is refused before anything
// changes. Offsets past the end of a cut file stay past its end, and sizes
// are not needed to edit: both are left as they are.
[[nodiscard]] int32_t CheckEntries(V_HFILE file, uint32_t count, uint32_t raise) {
  const int64_t directoryEnd = SlotPosition(static_cast<int64_t>(count) + 1);
  uint8_t entries[kMoveChunk];
  if (!SeekTo(file, kDirectoryHeaderSize)) return ERR_READ;
  for (uint32_t done = 0; done < count;) {
    const uint32_t left = count - done;
    const uint32_t n = left < kMoveChunk / kEntrySize ? left : kMoveChunk / kEntrySize;
    if (V_RedirectedRead(file, entries, n * kEntrySize) != static_cast<int32_t>(n * kEntrySize)) {
      return ERR_READ;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t offset = Get32(entries + kEntrySize * i + kEntryOffsetAt);
      if (offset < directoryEnd || offset + raise > int64_t{0xFFFFFFFF}) return ERR_FORMAT;
    }
    done += n;
  }
  return SUCCESS;
}

// What the directory header of an existing file says.
struct Directory {
  uint16_t type = 0;
  uint32_t count = 0;
  int64_t fileSize = 0;
};

// Reads and checks the directory header: an icon or cursor directory (reserved
// 0, type 1 or 2) whose entries fit in the file. `got` receives the bytes
// the first read returned.
[[nodiscard]] int32_t ReadDirectory(V_HFILE file, Directory* dir, int32_t* got) {
  uint8_t header[kDirectoryHeaderSize];
  *got = V_RedirectedRead(file, header, kDirectoryHeaderSize);
  if (*got <= 0) return ERR_READ;
  if (*got != static_cast<int32_t>(kDirectoryHeaderSize)) return ERR_FORMAT;
  const uint16_t type = Get16(header + 2);
  if (Get16(header) != 0 || (type != kTypeIcon && type != kTypeCursor)) return ERR_FORMAT;
  dir->type = type;
  dir->count = Get16(header + 4);
  dir->fileSize = FileEnd(file);
  if (dir->fileSize < 0) return ERR_READ;
  if (SlotPosition(dir->count + 1) > dir->fileSize) return ERR_FORMAT;
  return SUCCESS;
}

// The bitmap image of an insertion: the host's conversion and the mask,
// released in the order the save driver releases them.
struct BitmapImage {
  explicit BitmapImage(_SAVEDISPATCH* d) : rows(d) {}
  BitmapImage(const BitmapImage&) = delete;
  BitmapImage& operator=(const BitmapImage&) = delete;
  ~BitmapImage() { Release(); }
  void Release() {
    ReleaseMask(mask);
    mask = nullptr;
    rows.Stop();
  }
  RowConversion rows;
  // The host's mask of the region; null for a 32-bit image, whose mask
  // comes from its alpha.
  _BITMAPHANDLE* mask = nullptr;
  AlphaMask fromAlpha;
};

// Entry, information header, palette, rows and AND mask of a bitmap image,
// appended at the end of the file, its entry written into the slot.
[[nodiscard]] int32_t WriteBitmapImage(V_HFILE file, _SAVEDISPATCH* d, BitmapImage* image,
                                       int64_t slot, bool cursor) {
  const _BITMAPHANDLE* source = d->pBitmap;
  const _BITMAPHANDLE* rows = image->rows.rowBitmap();
  const int32_t bpp = d->nBitsPerPixel;
  const int64_t end = ImageStart(file, slot);
  if (end < 0) return ERR_WRITE;
  const uint32_t paletteEntries = bpp == 1 || bpp == 4 || bpp == 8 ? uint32_t{1} << bpp : 0;
  const IconImageShape shape{static_cast<uint32_t>(source->Width),
                             static_cast<uint32_t>(source->Height),
                             static_cast<uint32_t>(rows->BytesPerLine), rows->BitsPerPixel, bpp,
                             false};

  uint8_t entry[kEntrySize];
  PutIconEntry(entry, BitmapImageEntry(shape, d->uFlags, cursor, static_cast<uint32_t>(end)));
  if (!SeekTo(file, slot)) return ERR_WRITE;
  if (!WriteAll(file, entry, kEntrySize)) return ERR_WRITE;

  uint8_t info[40];
  PutIconImageHeader(info, shape);
  if (!SeekTo(file, end)) return ERR_WRITE;
  if (!WriteAll(file, info, sizeof info)) return ERR_WRITE;
  if (paletteEntries != 0 && !WriteAll(file, image->rows.palette() + 8, 4 * paletteEntries)) {
    return ERR_WRITE;
  }

  const int32_t count = source->Height;
  const bool upward = source->ViewPerspective == VIEW_BOTTOM_UP;
  const uint32_t rowBytes = static_cast<uint32_t>(rows->BytesPerLine);
  const bool alphaMask = image->mask == nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t index = upward ? i : count - 1 - i;
    const int32_t status = image->rows.GetRow(index);
    if (status != SUCCESS) return status;
    if (!WriteAll(file, image->rows.rowBuffer(), rowBytes)) return ERR_WRITE;
    if (alphaMask) image->fromAlpha.TakeRow(i, image->rows.rowBuffer(), rowBytes);
  }
  for (int32_t i = 0; i < count; ++i) {
    const int32_t index = upward ? i : count - 1 - i;
    const int32_t status = alphaMask ? image->fromAlpha.WriteRow(file, i)
                                     : WriteMaskRow(file, image->mask, image->rows.rowBuffer(), index);
    if (status != SUCCESS) return ERR_WRITE;
  }
  return EndFileHere(file);
}

// The entry of an encoded PNG stream, already locked, into the slot and the
// stream at the end of the file.
[[nodiscard]] int32_t AppendPng(V_HFILE file, _SAVEDISPATCH* d, const PngBlock* png, int64_t slot) {
  const int64_t end = ImageStart(file, slot);
  if (end < 0) return ERR_WRITE;
  uint8_t entry[kEntrySize];
  PutIconEntry(entry, PngImageEntry(d->pBitmap, d->nBitsPerPixel,
                                    static_cast<uint32_t>(png->size()), static_cast<uint32_t>(end)));
  if (!SeekTo(file, slot)) return ERR_WRITE;
  if (!WriteAll(file, entry, kEntrySize)) return ERR_WRITE;
  if (!SeekTo(file, end)) return ERR_WRITE;
  if (!WriteStream(file, png->bytes(), png->size())) return ERR_WRITE;
  return EndFileHere(file);
}

}  // namespace

// Moves the bytes from `from` to the end of the file so that they start at
// `to`, through a buffer of 1024 bytes. Toward the start the copy runs front
// to back and the file is ended behind the last byte moved; toward the end
// the file first grows by the gap and the copy runs back to front. Either
// way each chunk is read whole before it is written, so overlapping ranges
// are safe. A failed read or write stops the move at once: the file is not
// ended there, which would cut off everything not yet moved.
int32_t MoveBlock(V_HFILE file, uint32_t from, uint32_t to) {
  if (from == to) return SUCCESS;
  uint8_t buffer[kMoveChunk];
  int64_t end = FileEnd(file);
  if (end < 0) return ERR_WRITE;
  if (from > to) {
    int64_t source = from;
    int64_t target = to;
    for (;;) {
      if (!SeekTo(file, source)) return ERR_WRITE;
      const int64_t left = end > source ? end - source : 0;
      const int32_t want = left < kMoveChunk ? static_cast<int32_t>(left) : kMoveChunk;
      const int32_t n = V_RedirectedRead(file, buffer, kMoveChunk);
      // Fewer bytes than the file holds there is a failed read, not its end.
      if (n < want) return ERR_READ;
      if (!SeekTo(file, target)) return ERR_WRITE;
      if (n > 0 && !WriteAll(file, buffer, static_cast<uint32_t>(n))) return ERR_WRITE;
      source += n;
      target += n;
      if (n != static_cast<int32_t>(kMoveChunk)) break;
    }
    return EndFileHere(file);
  }
  // Grow the file by the gap; the new bytes are all overwritten, by moved
  // bytes or by what the caller puts into the gap.
  V_MemorySet(buffer, 0, sizeof buffer);
  if (!SeekTo(file, end)) return ERR_WRITE;
  for (uint32_t gap = to - from; gap > 0;) {
    const uint32_t n = gap < kMoveChunk ? gap : kMoveChunk;
    if (!WriteAll(file, buffer, n)) return ERR_WRITE;
    gap -= n;
  }
  int64_t newEnd = end + (to - from);
  while (end - static_cast<int64_t>(from) > 0) {
    const int64_t left = end - static_cast<int64_t>(from);
    const uint32_t n = left < kMoveChunk ? static_cast<uint32_t>(left) : kMoveChunk;
    end -= n;
    newEnd -= n;
    if (!SeekTo(file, end)) return ERR_WRITE;
    if (V_RedirectedRead(file, buffer, n) != static_cast<int32_t>(n)) return ERR_READ;
    if (!SeekTo(file, newEnd)) return ERR_WRITE;
    if (!WriteAll(file, buffer, n)) return ERR_WRITE;
  }
  return SUCCESS;
}

// A new icon file holding one PNG-compressed image: the directory, its one
// entry and the stream. The stream is made and locked before the file is
// opened, so an encoder that fails or a block whose bytes cannot be reached
// leaves an existing file as it was and creates none.
int32_t WriteNewPngIcon(_SAVEDISPATCH* d) {
  PngBlock png(kResourceOsHandle);
  const int32_t status = png.Encode(d);
  if (status != SUCCESS) return status;
  const uint8_t* bytes = png.Lock();
  if (bytes == nullptr) return ERR_MEMORY;
  HostFile file;
  if (file.Open(d->pszFileName, kOpenCreate, kModeRead, ERR_CREATE) != SUCCESS) return ERR_CREATE;
  const V_HFILE fh = file.get();
  uint8_t header[kDirectoryHeaderSize];
  Put16(header, 0);
  Put16(header + 2, kTypeIcon);
  Put16(header + 4, 1);
  if (!WriteAll(fh, header, kDirectoryHeaderSize)) return ERR_WRITE;
  uint8_t entry[kEntrySize];
  PutIconEntry(entry, PngImageEntry(d->pBitmap, d->nBitsPerPixel, static_cast<uint32_t>(png.size()),
                                    kDirectoryHeaderSize + kEntrySize));
  if (!WriteAll(fh, entry, kEntrySize)) return ERR_WRITE;
  if (!WriteStream(fh, bytes, png.size())) return ERR_WRITE;
  // Opened without truncation: end the file behind the stream, so no tail of
  // an older file stays, and learn of a failed flush.
  if (EndFileHere(fh) != SUCCESS) return ERR_WRITE;
  file.Close();
  png.Unlock();
  png.Free();
  return SUCCESS;
}

// One image into an existing icon or cursor file, in insert mode (a new entry
// in front of entry q, all later bytes moved 16 on) or replace mode (entry q
// overwritten); the image data always goes to the end of the file, and the
// data of a replaced image stays where it was, unreferenced.
int32_t InsertIntoIcon(_SAVEDISPATCH* d) {
  HostFile file;
  if (file.Open(d->pszFileName, kOpenReadWrite, kModeRead, ERR_CREATE) != SUCCESS) {
    return ERR_CREATE;
  }
  const V_HFILE fh = file.get();
  Directory dir;
  int32_t got = 0;
  int32_t status = ReadDirectory(fh, &dir, &got);
  if (status != SUCCESS) {
    // Nothing came: an empty file gets a new image of its own; a file that
    // has bytes but could not be read is not overwritten.
    if (got <= 0 && FileEnd(fh) == 0) return ERR_CREATE;
    return status;
  }
  // A cursor's pages are bitmaps: the query refuses a PNG image in one.
  if (d->nFormat == FMT_ICO_PNG && dir.type == kTypeCursor) return ERR_FORMAT;

  const uint32_t optionFlags = d->pSaveOptions != nullptr ? d->pSaveOptions->Flags : 0;
  const int32_t page = d->pSaveOptions != nullptr ? d->pSaveOptions->PageNumber : 0;
  bool insert = false;
  int32_t q = page;
  if ((d->uFlags & SAVE_INSERT) != 0 || (optionFlags & OPT_INSERT_PAGE) != 0) {
    insert = true;
  } else if ((optionFlags & OPT_REPLACE_PAGE) != 0) {
    insert = false;
  } else if (page > 1) {
    insert = true;
    q = -1;
  }
  const int32_t count = static_cast<int32_t>(dir.count);
  if (q == -1 || q > count) q = insert ? count + 1 : count;
  // No slot lies in front of the first entry.
  if (q < 1) q = 1;
  // The count is 16 bits: one more image would make it 0.
  if (insert && dir.count == 0xFFFF) return ERR_FORMAT;
  // A replacement changes no offset; an insertion raises them all.
  if (insert) {
    status = CheckEntries(fh, dir.count, kEntrySize);
    if (status != SUCCESS) return status;
  }
  const int64_t slot = SlotPosition(q);

  // The image is made before anything in the file changes; a PNG stream is
  // locked too, since a lock that fails after the entry was written would
  // leave an entry pointing at nothing (and a raised count).
  const bool png = d->nFormat == FMT_ICO_PNG;
  PngBlock stream(kResourceGlobal);
  BitmapImage image(d);
  if (png) {
    status = stream.Encode(d);
    if (status != SUCCESS) return status;
    if (stream.Lock() == nullptr) return ERR_MEMORY;
  } else {
    status = image.rows.Start();
    if (status < 1) {
      image.Release();
      return status;
    }
    if (Icon32(d)) {
      if (!image.fromAlpha.Begin(d->pBitmap->Width, d->pBitmap->Height)) {
        image.Release();
        return ERR_SIZE;
      }
    } else {
      image.mask = MakeMask(d->pBitmap);
      if (image.mask == nullptr) {
        image.Release();
        return ERR_MEMORY;
      }
    }
  }

  auto finish = [&](int32_t result) {
    file.Close();
    stream.Unlock();
    stream.Free();
    image.Release();
    return result;
  };
  if (!SeekTo(fh, slot)) return finish(ERR_WRITE);
  if (insert) {
    status = MoveBlock(fh, static_cast<uint32_t>(slot), static_cast<uint32_t>(slot + kEntrySize));
    if (status != SUCCESS) return finish(status);
    // Every image moved 16 bytes on: the entries in front of the slot stand
    // where they stood, those behind it one slot further on.
    for (int32_t i = 1; i <= count; ++i) {
      const int64_t at = i < q ? SlotPosition(i) : SlotPosition(i + 1);
      status = ShiftEntryOffset(fh, at, kEntrySize);
      if (status != SUCCESS) return finish(status);
    }
    status = ChangeCount(fh, 1);
    if (status != SUCCESS) return finish(status);
  }
  status = png ? AppendPng(fh, d, &stream, slot)
               : WriteBitmapImage(fh, d, &image, slot, dir.type == kTypeCursor);
  return finish(status);
}

// fltDeletePageBMP: removes image nPage's entry, closes the gap by moving the
// rest of the file 16 bytes toward its start, lowers the count and the image
// offsets. The image's data stays in the file, unreferenced. Refused files
// and pages leave the file as it was.
int32_t DeletePage(_DELETEPAGEDISPATCH* d) {
  HostFile file;
  if (file.Open(d->pszFileName, kOpenReadWrite, kModeRead, ERR_CREATE) != SUCCESS) {
    return ERR_CREATE;
  }
  const V_HFILE fh = file.get();
  uint8_t header[kDirectoryHeaderSize];
  if (V_RedirectedRead(fh, header, kDirectoryHeaderSize) != static_cast<int32_t>(kDirectoryHeaderSize)) {
    // Too short for a directory: no icon. A file that holds one but could
    // not be read is a read failure, not a file of another kind.
    const int64_t size = FileEnd(fh);
    return size >= 0 && size < kDirectoryHeaderSize ? ERR_FORMAT : ERR_READ;
  }
  const uint16_t type = Get16(header + 2);
  if (Get16(header) != 0 || (type != kTypeIcon && type != kTypeCursor)) return ERR_FORMAT;
  const int32_t count = Get16(header + 4);
  const int32_t page = d->nPage;
  if (page == 1 && count == 1) return ERR_LAST_PAGE;
  if (page > count || page < 1) return ERR_NO_PAGE;
  const int64_t size = FileEnd(fh);
  if (size < 0) return ERR_READ;
  if (SlotPosition(count + 1) > size) return ERR_FORMAT;
  int32_t status = CheckEntries(fh, static_cast<uint32_t>(count), 0);
  if (status != SUCCESS) return status;

  const int64_t slot = SlotPosition(page);
  if (!SeekTo(fh, slot)) return ERR_WRITE;
  status = MoveBlock(fh, static_cast<uint32_t>(slot + kEntrySize), static_cast<uint32_t>(slot));
  if (status != SUCCESS) return status;
  status = ChangeCount(fh, -1);
  if (status != SUCCESS) return status;
  // All image data moved 16 bytes toward the start, in front of the removed
  // entry too.
  for (int32_t i = 1; i < count; ++i) {
    status = ShiftEntryOffset(fh, SlotPosition(i), static_cast<uint32_t>(-static_cast<int32_t>(kEntrySize)));
    if (status != SUCCESS) return status;
  }
  // The close cannot report a failed flush; a seek does.
  if (FileEnd(fh) < 0) return ERR_WRITE;
  return SUCCESS;
}

}  // namespace bmp
