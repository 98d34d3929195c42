// The information query: tells the host what a file holds without decoding
// pixels. It recognises a Windows or OS/2 bitmap, the first image of an OS/2
// bitmap array, and an icon or cursor container, and fills the host's
// _FILEINFO field by field. Fields are written as soon as they are known and
// stay written when a later step fails; fields the query has no value for keep
// what the host put there. The file is the host's: it is sought and read, never
// opened or closed here.
#include "Bmp.h"

namespace bmp {

namespace {

constexpr uint32_t kHeaderBufferSize = 68;   // file header, array header and bitmap header
constexpr uint32_t kImageHeaderSize = 40;    // the only bitmap header icon images carry
constexpr uint32_t kSignatureSize = 8;
constexpr uint32_t kMaskBytes = 12;          // red, green and blue bit-field masks
// The load reads bit-field masks 40 bytes past the start of the bitmap header:
// right behind a 40-byte header, and inside the longer Windows headers, which
// keep them there. The colour order reported must be the one the load uses.
constexpr uint32_t kMasksPastHeader = 40;
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kArrayHeaderSize = 14;
constexpr uint32_t kFileInfoSize = 2212;
constexpr uint32_t kCompressionChars = 20;
constexpr uint32_t kBitFields = 3;
constexpr char16_t kRunLength[] = u"Run Length";
static_assert(sizeof kRunLength / sizeof kRunLength[0] <= kCompressionChars);

// Where the image's three bit-field masks lie: in the header buffer when it
// holds them, else at a position in the file.
struct MaskSource {
  const uint8_t* inBuffer = nullptr;
  uint64_t fileOffset = 0;
};

// What the common end needs of a bitmap header, whichever kind it was.
struct ImageValues {
  int32_t width = 0;
  int32_t height = 0;        // signed: negative means rows stored top row first
  int32_t bitsPerPixel = 0;
  uint32_t compression = 0;  // 0 where the header has none
  MaskSource masks;
};

// Working data of one query; none of it survives the call.
struct InfoCall {
  V_HFILE file = V_HFILE_INVALID;
  _FILEINFO* info = nullptr;
  uint8_t header[kHeaderBufferSize];
  uint8_t signature[kSignatureSize];
};

// Seeks from the start of the file. A seek that fails, or lands elsewhere,
// means the bytes wanted there cannot be read: ERR_READ, the query's status for
// every byte it cannot get.
[[nodiscard]] int32_t SeekTo(V_HFILE file, uint64_t pos) {
  const int64_t want = static_cast<int64_t>(pos);  // positions are below 2^33
  return V_RedirectedSeek(file, want, 0) == want ? SUCCESS : ERR_READ;
}

// Clears the header buffer and reads up to `count` bytes into it at the
// current position; fewer than `need` bytes is ERR_READ. Bytes not read stay 0.
[[nodiscard]] int32_t ReadHeader(InfoCall& call, uint32_t count, uint32_t need) {
  V_MemorySet(call.header, 0, sizeof call.header);
  const int32_t got = V_RedirectedRead(call.file, call.header, count);
  return (got >= 0 && static_cast<uint32_t>(got) >= need) ? SUCCESS : ERR_READ;
}

[[nodiscard]] int32_t ReadHeaderAt(InfoCall& call, uint64_t pos, uint32_t count, uint32_t need) {
  const int32_t st = SeekTo(call.file, pos);
  if (st != SUCCESS) return st;
  return ReadHeader(call, count, need);
}

// Reads the first 8 bytes of an icon image into the signature buffer; any
// other count is ERR_READ.
[[nodiscard]] int32_t ReadSignatureAt(InfoCall& call, uint64_t pos) {
  const int32_t st = SeekTo(call.file, pos);
  if (st != SUCCESS) return st;
  V_MemorySet(call.signature, 0, sizeof call.signature);
  const int32_t got = V_RedirectedRead(call.file, call.signature, kSignatureSize);
  return got == static_cast<int32_t>(kSignatureSize) ? SUCCESS : ERR_READ;
}

uint64_t EntryOffset(uint32_t page) {
  return kDirectoryHeaderSize + uint64_t{kEntrySize} * (page - 1);
}

// Bytes the image needs in memory: the shift-form stride × height, the
// product in 64 bits.
uint64_t SizeMemOf(int32_t bitsPerPixel, int32_t width, int32_t height) {
  const uint32_t stride = ShiftStride(static_cast<uint32_t>(bitsPerPixel), static_cast<uint32_t>(width));
  return uint64_t{stride} * static_cast<uint64_t>(static_cast<int64_t>(height));
}

void WriteRunLength(_FILEINFO* info) {
  V_MemoryCopy(info->Compression, kRunLength, sizeof kRunLength);
}

// True when the three masks the load would read are 5-6-5. When they lie
// beyond the header buffer they are read from the file; if that seek or read
// fails the query cannot tell, and reports the plain order rather than fail a
// query whose answer is otherwise complete (the load meets the same bytes and
// gives its own status).
bool MasksAre565(InfoCall& call, const MaskSource& source) {
  const uint8_t* masks = source.inBuffer;
  if (!masks) {
    if (ReadHeaderAt(call, source.fileOffset, kMaskBytes, kMaskBytes) != SUCCESS) return false;
    masks = call.header;
  }
  return Get32(masks) == 0xF800 && Get32(masks + 4) == 0x07E0 && Get32(masks + 8) == 0x001F;
}

// The end shared by bitmaps and bitmap images in containers: checks the depth
// and geometry, then writes ViewPerspective, Order, SizeMem and, for
// compressed data, the compression name. ERR_FORMAT for a depth no file may
// carry, a negative width, a width whose bits × width + 31 leave 32 bits (its
// sizes would wrap), and a height of INT32_MIN (which has no positive
// counterpart); the load refuses the same headers.
[[nodiscard]] int32_t FinishImage(InfoCall& call, const ImageValues& v) {
  _FILEINFO* info = call.info;
  if (!IsFileDepth(v.bitsPerPixel)) return ERR_FORMAT;
  if (!StrideFits(v.bitsPerPixel, v.width)) return ERR_FORMAT;
  if (v.height == INT32_MIN) return ERR_FORMAT;

  int32_t height = v.height;
  if (height < 0) {
    height = -height;
    info->Height = height;
    info->ViewPerspective = VIEW_TOP_DOWN;
  } else {
    info->ViewPerspective = VIEW_BOTTOM_UP;
  }

  info->Order = v.bitsPerPixel > 8 ? ORDER_BGR : ORDER_RGB;
  if (v.compression == kBitFields && v.bitsPerPixel == 16 && MasksAre565(call, v.masks)) {
    info->Order = ORDER_RGB565;
  }

  info->SizeMem = SizeMemOf(v.bitsPerPixel, v.width, height);
  if (v.compression != 0 && v.compression != kBitFields) WriteRunLength(info);
  return SUCCESS;
}

// A PNG-compressed icon image: reads the stream whole, asks the host's PNG
// reader about it and copies the answer. The entry's size and offset are
// claims: the stream must lie inside the file before any memory is taken for
// it, so no allocation is larger than the file. ERR_READ when it cannot be
// there or comes back short, ERR_MEMORY when the block is refused, the
// callback's own status when it is not 1, ERR_FORMAT when the answer's width
// would make the size wrap.
[[nodiscard]] int32_t DescribePngImage(InfoCall& call, pfnINFOFROMMEMORY infoFromMemory,
                                       uint32_t imageOffset, uint32_t dataSize,
                                       uint16_t entryBits) {
  const int64_t fileLength = V_RedirectedSeek(call.file, 0, 2);
  if (fileLength < 0) return ERR_READ;
  if (uint64_t{imageOffset} + dataSize > static_cast<uint64_t>(fileLength)) return ERR_READ;

  HostBlock block;  // the PNG stream, freed on every road out
  int32_t st = block.Alloc(dataSize, 1, __LINE__);
  if (st != SUCCESS) return st;
  st = SeekTo(call.file, imageOffset);
  if (st != SUCCESS) return st;
  const int32_t got = V_RedirectedRead(call.file, block.get(), dataSize);
  if (got < 0 || static_cast<uint32_t>(got) != dataSize) return ERR_READ;

  _FILEINFO answer;
  V_MemorySet(&answer, 0, sizeof answer);
  answer.StructSize = kFileInfoSize;
  answer.Flags = 0;
  st = infoFromMemory(block.get(), &answer, kFileInfoSize, dataSize, 0, nullptr);
  if (st != SUCCESS) return st;

  _FILEINFO* info = call.info;
  info->Format = FMT_ICO_PNG;
  // Writers put the image's depth into the entry; a value no bitmap depth has
  // is noise, and the decoder knows better. So is a depth below the stream's
  // own: tools write 8 in front of RGBA streams, and a bitmap set up at 8
  // bits would lose the colours and the alpha.
  const bool entryUsable =
      IsFileDepth(entryBits) && static_cast<int32_t>(entryBits) >= answer.BitsPerPixel;
  info->BitsPerPixel = entryUsable ? entryBits : answer.BitsPerPixel;
  info->Width = answer.Width;
  info->Height = answer.Height;
  info->ViewPerspective = answer.ViewPerspective;
  info->Order = answer.Order;
  info->XResolution = answer.XResolution;
  info->YResolution = answer.YResolution;
  uint32_t n = 0;
  for (; n + 1 < kCompressionChars && answer.Compression[n] != 0; ++n) {
    info->Compression[n] = answer.Compression[n];
  }
  info->Compression[n] = 0;
  if (!StrideFits(info->BitsPerPixel, info->Width)) return ERR_FORMAT;
  info->SizeMem = SizeMemOf(info->BitsPerPixel, info->Width, info->Height);
  return SUCCESS;
}

// Looks over the whole directory once more, first entry to last, for an image
// that makes the file an icon with large or PNG-compressed images: a PNG
// stream, or a 256-pixel side (entry byte 0) confirmed by the image header.
// The first one found decides. ERR_READ when an entry, signature or header
// looked at cannot be read.
[[nodiscard]] int32_t LookForLargeImages(InfoCall& call, uint32_t count) {
  for (uint32_t i = 1; i <= count; ++i) {
    int32_t st = ReadHeaderAt(call, EntryOffset(i), kEntrySize, 1);
    if (st != SUCCESS) return st;
    const bool side256 = call.header[0] == 0 || call.header[1] == 0;
    const uint32_t imageOffset = Get32(call.header + 12);
    st = ReadSignatureAt(call, imageOffset);
    if (st != SUCCESS) return st;
    if (IsPngSignature(call.signature)) {
      call.info->Format = FMT_ICO_PNG;
      return SUCCESS;
    }
    if (side256) {
      st = ReadHeaderAt(call, imageOffset, kImageHeaderSize, kImageHeaderSize);
      if (st != SUCCESS) return st;
      if (GetI32(call.header + 4) == 256 || GetI32(call.header + 8) / 2 == 256) {
        call.info->Format = FMT_ICO_PNG;
        return SUCCESS;
      }
    }
  }
  return SUCCESS;
}

// An icon or cursor container whose directory header is in the buffer:
// writes TotalPages and the clamped PageNumber (the clamped value also goes
// back into the options), then describes the chosen image. FAILURE when that
// image is a bitmap whose header size is not 40; ERR_FORMAT for a PNG image in
// a cursor.
[[nodiscard]] int32_t DescribeContainer(InfoCall& call, _INFODISPATCH* d) {
  _FILEINFO* info = call.info;
  const uint16_t type = Get16(call.header + 2);
  const uint32_t count = Get16(call.header + 4);
  info->TotalPages = static_cast<int32_t>(count);

  int32_t page = d->pLoadOptions->PageNumber;
  if (page > static_cast<int32_t>(count)) {
    page = static_cast<int32_t>(count);
    d->pLoadOptions->PageNumber = page;
  } else if (page <= 0) {
    page = 1;
    d->pLoadOptions->PageNumber = page;
  }
  info->PageNumber = page;

  int32_t st = ReadHeaderAt(call, EntryOffset(static_cast<uint32_t>(page)), kEntrySize, 1);
  if (st != SUCCESS) return st;
  const uint16_t entryBits = Get16(call.header + 6);
  const uint32_t dataSize = Get32(call.header + 8);
  const uint32_t imageOffset = Get32(call.header + 12);

  st = ReadSignatureAt(call, imageOffset);
  if (st != SUCCESS) return st;
  if (IsPngSignature(call.signature)) {
    if (type == kTypeCursor) return ERR_FORMAT;
    return DescribePngImage(call, d->pfnInfoFromMemory, imageOffset, dataSize, entryBits);
  }

  st = ReadHeaderAt(call, imageOffset, kImageHeaderSize, kImageHeaderSize);
  if (st != SUCCESS) return st;
  if (Get32(call.header) != kImageHeaderSize) return FAILURE;

  ImageValues v;
  v.width = GetI32(call.header + 4);
  v.height = GetI32(call.header + 8) / 2;  // the stored height counts the mask rows too
  v.bitsPerPixel = Get16(call.header + 14);
  v.compression = Get32(call.header + 16);
  const int32_t xPpm = GetI32(call.header + 24);
  const int32_t yPpm = GetI32(call.header + 28);
  info->Width = v.width;
  info->Height = v.height;
  info->BitsPerPixel = v.bitsPerPixel;

  if (type == kTypeCursor) {
    info->Format = FMT_CUR;
  } else {
    info->Format = (v.width == 256 || v.height == 256) ? FMT_ICO_PNG : FMT_ICO;
  }
  if (xPpm != 0) info->XResolution = PpmToDpi(xPpm);
  if (yPpm != 0) info->YResolution = PpmToDpi(yPpm);

  if (type == kTypeIcon) {
    st = LookForLargeImages(call, count);
    if (st != SUCCESS) return st;
  }

  v.masks.fileOffset = uint64_t{imageOffset} + kMasksPastHeader;
  return FinishImage(call, v);
}

// A "BM" bitmap, or the first image of a "BA" bitmap array, whose first 68
// bytes are in the buffer. ERR_FORMAT for any other start or a header size
// below 12; FAILURE for an OS/2 2.x header size of 13 to 15 (Format, Width
// and Height written).
[[nodiscard]] int32_t DescribeBitmap(InfoCall& call) {
  _FILEINFO* info = call.info;
  const uint16_t first = Get16(call.header);
  uint32_t start = 0;
  if (first == kWordBM) {
    start = kFileHeaderSize;
  } else if (first == kWordBA && Get16(call.header + kArrayHeaderSize) == kWordBM) {
    start = kArrayHeaderSize + kFileHeaderSize;
  } else {
    return ERR_FORMAT;
  }

  const uint8_t* h = call.header + start;
  const uint32_t size = Get32(h);
  if (size < 12) return ERR_FORMAT;

  ImageValues v;
  const uint32_t maskAt = start + kMasksPastHeader;
  if (maskAt + kMaskBytes <= kHeaderBufferSize) {
    v.masks.inBuffer = call.header + maskAt;
  } else {
    v.masks.fileOffset = maskAt;
  }

  if (size == 40) {
    v.width = GetI32(h + 4);
    v.height = GetI32(h + 8);
    v.bitsPerPixel = Get16(h + 14);
    v.compression = Get32(h + 16);
    info->Width = v.width;
    info->Height = v.height;
    info->BitsPerPixel = v.bitsPerPixel;
    info->Format = (v.compression == 0 || v.compression == kBitFields) ? FMT_BMP : FMT_BMP_RLE;
    const int32_t xPpm = GetI32(h + 24);
    const int32_t yPpm = GetI32(h + 28);
    if (xPpm != 0) info->XResolution = PpmToDpi(xPpm);
    if (yPpm != 0) info->YResolution = PpmToDpi(yPpm);
  } else if (size == 12) {
    info->Format = FMT_OS2_1;
    v.width = Get16(h + 4);
    v.height = Get16(h + 6);
    v.bitsPerPixel = Get16(h + 10);
    info->Width = v.width;
    info->Height = v.height;
    info->BitsPerPixel = v.bitsPerPixel;
  } else {
    // Every other size is an OS/2 2.x header, the longer Windows headers
    // included: their leading fields sit at the same offsets.
    info->Format = FMT_OS2_2;
    v.width = GetI32(h + 4);
    v.height = GetI32(h + 8);
    info->Width = v.width;
    info->Height = v.height;
    if (size < 16) return FAILURE;
    v.bitsPerPixel = Get16(h + 14);
    info->BitsPerPixel = v.bitsPerPixel;
    if (size >= 20) v.compression = Get32(h + 16);
    if (size >= 32) {
      info->XResolution = PpmToDpi(GetI32(h + 24));
      info->YResolution = PpmToDpi(GetI32(h + 28));
    }
  }
  return FinishImage(call, v);
}

}  // namespace

// fltInfoBMP's body: reads the first 68 bytes and takes the container or the
// bitmap road. ERR_READ when not even one byte can be read.
int32_t InfoQuery(_INFODISPATCH* d) {
  InfoCall call;
  call.file = d->hFile;
  call.info = d->pFileInfo;

  const int32_t st = ReadHeaderAt(call, 0, kHeaderBufferSize, 1);
  if (st != SUCCESS) return st;

  const uint16_t type = Get16(call.header + 2);
  if (Get16(call.header) == 0 && (type == kTypeIcon || type == kTypeCursor) &&
      Get16(call.header + 4) != 0) {
    return DescribeContainer(call, d);
  }
  return DescribeBitmap(call);
}

}  // namespace bmp
