// Inserting one image into any bytes taken for an icon or cursor file: a
// small picture made from fuzzed parameters, saved as an icon image, a
// cursor image or a PNG-compressed icon image, with fuzzed save flags,
// option flags and page. The bytes at the end of the input give the request
// (see InsertOnce); the bytes in front of them are the file, and also the
// picture's pixels.
//
// After the edit (fz::SaveAndCheck): a refused edit left the file as it was,
// a successful one kept every old byte where the edit puts it, wrote an
// entry that names exactly the appended image, and every page answers the
// query; the new page loads back with the picture's size; the host holds
// nothing.
#include <cstdint>

#include "BmpHost.h"
#include "FuzzEdit.h"
#include "FuzzSupport.h"
#include "dibkit/dibkit.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 9;
constexpr int32_t kMaxSide = 40;

// Fields, last byte first: the fault byte, format (icon, cursor, PNG icon),
// bits per pixel, flags (bit 0 OPT_INSERT_PAGE, bit 1 OPT_REPLACE_PAGE, bit 2
// SAVE_INSERT, bit 3 a page above 127), page (signed), the picture
// (fz::ReadPicture).
void InsertOnce(const uint8_t* data, size_t size) {
  static constexpr int32_t kFormats[] = {FMT_ICO, FMT_CUR, FMT_ICO_PNG};
  static constexpr int32_t kDepths[] = {1, 4, 8, 24, 32, 16, 2, 0};
  fz::Trailer t(data, size);
  fz::SaveCase c;
  c.fault = t.U8();
  c.options.format = kFormats[t.U8() % 3];
  c.options.bitsPerPixel = kDepths[t.U8() % 8];
  const uint8_t flags = t.U8();
  if (flags & 1) c.options.optionFlags |= OPT_INSERT_PAGE;
  if (flags & 2) c.options.optionFlags |= OPT_REPLACE_PAGE;
  if (flags & 4) c.options.flags |= SAVE_INSERT;
  const int32_t page = static_cast<int8_t>(t.U8());
  c.options.page = (flags & 8) ? page * 517 : page;
  const fz::PictureRequest request = fz::ReadPicture(&t, kMaxSide, 256);
  c.exists = true;
  c.before.assign(t.Data(), t.Data() + t.Size());
  {
    dibkit::Bitmap picture;
    if (fz::MakePicture(request, t.Data(), t.Size(), kMaxPixels, &picture)) {
      c.bitmap = &picture;
      fz::SaveAndCheck(c);
    }
  }
  fz::CheckLedgerBalanced("fltSaveBMP into an icon");
}

}  // namespace

namespace fz {
// Each saved file with a 16 x 16 image inserted in front of page 1, an 8-bit
// one replacing page 2, a PNG image appended, and a cursor image at page 3.
std::vector<Bytes> ReplayVariants(const Bytes& file) {
  struct Variant { uint8_t format; uint8_t depth; uint8_t flags; int8_t page; uint8_t pictureDepth; };
  static constexpr Variant kVariants[] = {
      {0, 3, 1, 1, 5},  // icon, 24 bits, insert at 1, from 24
      {0, 2, 2, 2, 3},  // icon, 8 bits, replace 2, from 8
      {2, 4, 0, 5, 6},  // PNG, 32 bits, page 5 appends
      {1, 1, 4, 3, 2},  // cursor, 4 bits, SAVE_INSERT at 3
  };
  std::vector<Bytes> out;
  for (const Variant& v : kVariants) {
    TrailerBuilder b;
    b.U8(kNoFault).U8(v.format).U8(v.depth).U8(v.flags).U8(static_cast<uint8_t>(v.page));
    b.U16(16 << 3).U16(16 << 3).U8(v.pictureDepth).U8(0).U8(0).U16(0).U8(0);
    out.push_back(b.After(file));
  }
  return out;
}
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InsertOnce(data, size);
  return 0;
}
