// The save on fuzzed pictures and requests. The bytes at the end of the
// input give the request (see SaveOnce); the bytes in front of them are the
// picture's pixels, palette and region, and, when the request says so, the
// file that the save finds at its path (an icon to insert into, or any file
// to overwrite). The picture is kept small (a pixel cap) so that one input
// costs little even through the host's palette optimiser.
//
// After the save (fz::SaveAndCheck): a failed save left the file as it was,
// a successful one loads back with the picture's size, an icon edit kept
// every old byte where it belongs, and the host holds nothing.
#include <cstdint>

#include "BmpHost.h"
#include "FuzzEdit.h"
#include "FuzzSupport.h"
#include "dibkit/dibkit.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 10;
constexpr int32_t kMaxSide = 300;

// Every id the filter knows, the ones it refuses, and any 16-bit value.
int32_t PickFormat(fz::Trailer* t) {
  static constexpr int32_t kFormats[] = {FMT_BMP, FMT_BMP_RLE, FMT_OS2_1, FMT_OS2_2,
                                         FMT_ICO, FMT_CUR, FMT_ICO_PNG, FMT_PNG,
                                         FMT_RAW, FMT_RAW_RLE4, FMT_RAW_RLE8, FMT_RAW_BITFIELDS,
                                         0, -1};
  constexpr uint8_t kCount = sizeof kFormats / sizeof kFormats[0];
  const uint8_t v = t->U8();
  if (v < 0xF0) return kFormats[v % kCount];
  return static_cast<int16_t>(t->U16());
}

// The depths the formats take, 2 (which none writes), and -16 to 15.
int32_t PickDepth(fz::Trailer* t) {
  static constexpr int32_t kDepths[] = {1, 4, 8, 16, 24, 32, 2, 0};
  const uint8_t v = t->U8();
  if (v < 0xE0) return kDepths[v % 8];
  return static_cast<int32_t>(v) - 0xF0;
}

// Bits 0 to 2 choose the flags the filter reads; bit 7 adds any 32 bits.
uint32_t PickBits(fz::Trailer* t, const uint32_t (&named)[3]) {
  const uint8_t v = t->U8();
  uint32_t bits = 0;
  for (int i = 0; i < 3; ++i) {
    if (v & (1 << i)) bits |= named[i];
  }
  if (v & 0x80) bits |= t->U32();
  return bits;
}

constexpr uint32_t kSaveFlags[3] = {SAVE_INSERT, SAVE_BGR, SAVE_565};
constexpr uint32_t kOptionFlags[3] = {OPT_INSERT_PAGE, OPT_REPLACE_PAGE, OPT_TOLERATE_SHORT_READ};

// Fields, last byte first: what the file at the path is (0 none, 1 empty,
// 2 the input's leading bytes), the fault byte, format, bits per pixel,
// uFlags, option flags, page (signed), the picture (fz::ReadPicture), and a
// change to the record the filter must refuse or survive: a negative width
// or height, or any ColorsUsed.
void SaveOnce(const uint8_t* data, size_t size) {
  fz::Trailer t(data, size);
  fz::SaveCase c;
  const uint8_t existing = t.U8() % 3;
  c.fault = t.U8();
  c.options.format = PickFormat(&t);
  c.options.bitsPerPixel = PickDepth(&t);
  c.options.flags = PickBits(&t, kSaveFlags);
  c.options.optionFlags = PickBits(&t, kOptionFlags);
  c.options.page = static_cast<int8_t>(t.U8());
  const fz::PictureRequest request = fz::ReadPicture(&t, kMaxSide, 256);
  const uint8_t poke = t.U8();
  const int32_t pokeValue = static_cast<int16_t>(t.U16());
  {
    dibkit::Bitmap picture;
    if (fz::MakePicture(request, t.Data(), t.Size(), kMaxPixels, &picture)) {
      c.bitmap = &picture;
      c.exists = existing != 0;
      if (existing == 2) c.before.assign(t.Data(), t.Data() + t.Size());
      _BITMAPHANDLE* h = picture.handle();
      const _BITMAPHANDLE saved = *h;
      switch (poke & 3) {
        case 1: h->Width = pokeValue < 0 ? pokeValue : INT32_MIN; break;
        case 2: h->Height = pokeValue < 0 ? pokeValue : INT32_MIN; break;
        case 3: h->ColorsUsed = pokeValue; break;
        default: break;
      }
      if ((poke & 3) == 0) {
        fz::SaveAndCheck(c);
      } else {
        // A record that lies: only a defined status and nothing held.
        const std::string path = fz::ScratchDir::Get().PathOf("save");
        fz::RemoveFile(path);
        dibkit::SaveOptions options = c.options;
        options.inPlace = true;
        const int32_t status = dibkit::Save(picture, path, options);
        fz::CheckDefinedStatus("fltSaveBMP with a changed record", status);
        if ((poke & 3) != 3 && status == SUCCESS) fz::Fail("a save of a negative size succeeded");
        fz::RemoveFile(path);
      }
      *h = saved;
    }
  }
  fz::CheckLedgerBalanced("fltSaveBMP");
}

}  // namespace

namespace fz {
// Each saved file as the pixels of a 37 x 23 picture saved in every layout
// the filter writes, and as the icon that three edits find at the path.
std::vector<Bytes> ReplayVariants(const Bytes& file) {
  struct Variant { uint8_t existing; uint8_t format; uint8_t depth; uint8_t saveFlags;
                   uint8_t optionFlags; int8_t page; uint8_t pictureDepth; uint8_t view; };
  // Indexes into the tables above.
  static constexpr Variant kVariants[] = {
      {0, 0, 4, 0, 0, 0, 5, 0},  // BMP 24 from 24
      {0, 0, 2, 0, 0, 0, 5, 1},  // BMP 8, top-down source
      {0, 0, 3, 4, 0, 0, 4, 0},  // BMP 16 with SAVE_565 from 16
      {0, 0, 5, 0, 0, 0, 6, 0},  // BMP 32
      {0, 1, 2, 0, 0, 0, 3, 0},  // RLE8 from 8
      {0, 1, 1, 0, 0, 0, 2, 1},  // RLE4 from 4
      {0, 2, 1, 0, 0, 0, 1, 0},  // OS/2 1.x at 4 bits from 2
      {0, 3, 0, 0, 0, 0, 0, 0},  // OS/2 2.x at 1 bit
      {0, 4, 2, 0, 0, 0, 6, 0},  // icon at 8 bits
      {0, 5, 4, 0, 0, 0, 5, 1},  // cursor at 24
      {0, 6, 5, 0, 0, 0, 6, 0},  // PNG icon at 32
      {2, 4, 2, 0, 1, 1, 3, 0},  // insert in front of page 1
      {2, 6, 5, 0, 0, 2, 6, 0},  // PNG image appended (page 2, no flag)
      {2, 5, 0, 0, 2, 1, 0, 0},  // replace page 1 of a cursor
  };
  std::vector<Bytes> out;
  for (const Variant& v : kVariants) {
    TrailerBuilder b;
    b.U8(v.existing).U8(kNoFault).U8(v.format).U8(v.depth).U8(v.saveFlags).U8(v.optionFlags)
        .U8(static_cast<uint8_t>(v.page));
    b.U16(37 << 3).U16(23 << 3).U8(v.pictureDepth).U8(0).U8(v.view).U16(0).U8(0);
    b.U8(0).U16(0);  // no change to the record
    out.push_back(b.After(file));
  }
  return out;
}
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SaveOnce(data, size);
  return 0;
}
