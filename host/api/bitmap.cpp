// The host bitmap object of the C++ API: a heap record that the kernel sets
// up, and read access to its rows, palette and region. The kernel owns what
// hangs off the record (pixel memory, palette storage, region) and releases
// all of it in V_FreeBitmap; this object only decides when.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibkit {

namespace {

constexpr uint32_t kBitmapRecordSize = sizeof(_BITMAPHANDLE);

// True when the kernel may hold something for the record: a record that was
// never set up is plain zeroes and needs no release.
bool NeedsRelease(const _BITMAPHANDLE* h) {
  return h->uStructSize != 0 || h->uHostMagic != 0 || h->pPixels != nullptr ||
         h->pRegion != nullptr || h->Flags.Allocated != 0;
}

// The mask of a region in the API's shape. Rows are as many as the source's,
// in the source's storage order (the kernel makes the mask with the source's
// view perspective), each ((Width + 31) / 32) * 4 bytes.
int32_t CopyMask(const _BITMAPHANDLE& source, const _BITMAPHANDLE& mask,
                 std::vector<uint8_t>* out) {
  const int32_t width = source.Width;
  const int32_t height = source.Height;
  if (width < 0 || height < 0) return ERR_FORMAT;
  const uint64_t stride = (static_cast<uint64_t>(width) + 31) / 32 * 4;
  const uint64_t used = (static_cast<uint64_t>(width) + 7) / 8;
  if (mask.Width != width || mask.Height != height || mask.BitsPerPixel != 1 ||
      mask.BytesPerLine < 0 || static_cast<uint64_t>(mask.BytesPerLine) < used) {
    return FAILURE;
  }
  const uint64_t maskStride = static_cast<uint64_t>(mask.BytesPerLine);
  if (height > 0 && (mask.pPixels == nullptr ||
                     mask.uPixelBytes / static_cast<uint64_t>(height) < maskStride)) {
    return FAILURE;
  }
  out->assign(static_cast<size_t>(stride * static_cast<uint64_t>(height)), 0);
  const uint32_t tailBits = static_cast<uint32_t>(width) % 8;
  for (int32_t r = 0; r < height; ++r) {
    uint8_t* dst = out->data() + stride * static_cast<uint64_t>(r);
    const uint8_t* src = mask.pPixels + maskStride * static_cast<uint64_t>(r);
    std::memcpy(dst, src, static_cast<size_t>(used));
    // The kernel sets padding bits too; callers want only the pixels.
    if (tailBits != 0) dst[used - 1] &= static_cast<uint8_t>(0xFF00u >> tailBits);
  }
  return SUCCESS;
}

}  // namespace

Bitmap::Bitmap() : h_(new _BITMAPHANDLE{}) {}

Bitmap::~Bitmap() {
  if (h_ != nullptr) {
    if (NeedsRelease(h_)) V_FreeBitmap(h_);
    delete h_;
  }
}

Bitmap::Bitmap(Bitmap&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  std::swap(h_, other.h_);
  return *this;
}

bool Bitmap::HasPixels() const { return h_ != nullptr && h_->pPixels != nullptr; }

int32_t Bitmap::Width() const { return h_ ? h_->Width : 0; }
int32_t Bitmap::Height() const { return h_ ? h_->Height : 0; }
int32_t Bitmap::BitsPerPixel() const { return h_ ? h_->BitsPerPixel : 0; }
int32_t Bitmap::BytesPerLine() const { return h_ ? h_->BytesPerLine : 0; }
int32_t Bitmap::ColorsUsed() const { return h_ ? h_->ColorsUsed : 0; }
int32_t Bitmap::Order() const { return h_ ? h_->Order : 0; }
int32_t Bitmap::ViewPerspective() const { return h_ ? h_->ViewPerspective : 0; }
int32_t Bitmap::XResolution() const { return h_ ? h_->XResolution : 0; }
int32_t Bitmap::YResolution() const { return h_ ? h_->YResolution : 0; }

const uint8_t* Bitmap::Row(int32_t r) const {
  if (!HasPixels() || r < 0 || r >= h_->Height || h_->BytesPerLine < 0) return nullptr;
  const uint64_t stride = static_cast<uint64_t>(h_->BytesPerLine);
  const uint64_t at = stride * static_cast<uint64_t>(r);
  if (at > h_->uPixelBytes || stride > h_->uPixelBytes - at) return nullptr;
  return h_->pPixels + at;
}

const tagRGBQUAD* Bitmap::Palette() const { return h_ ? h_->Palette : nullptr; }

bool Bitmap::HasRegion() const { return h_ != nullptr && h_->pRegion != nullptr; }

int32_t Bitmap::GetRegionMask(std::vector<uint8_t>* out) const {
  out->clear();
  if (!HasRegion()) return SUCCESS;
  // The region is the kernel's object: ask it for a mask rather than read it.
  _BITMAPHANDLE mask{};
  int32_t st = V_CreateMaskFromBitmapRgn(h_, &mask, kBitmapRecordSize);
  if (st == SUCCESS) st = CopyMask(*h_, mask, out);
  if (NeedsRelease(&mask)) V_FreeBitmap(&mask);
  if (st != SUCCESS) out->clear();
  return st;
}

std::vector<uint8_t> Bitmap::RegionMask() const {
  std::vector<uint8_t> mask;
  (void)GetRegionMask(&mask);
  return mask;
}

bool Bitmap::InRegion(int32_t x, int32_t r) const {
  if (!HasRegion()) return true;
  if (x < 0 || r < 0 || x >= h_->Width || r >= h_->Height) return false;
  std::vector<uint8_t> mask;
  if (GetRegionMask(&mask) != SUCCESS) return false;
  const uint64_t stride = (static_cast<uint64_t>(h_->Width) + 31) / 32 * 4;
  // Within the mask, whose size fits size_t.
  const uint8_t byte =
      mask[static_cast<size_t>(stride * static_cast<uint64_t>(r) + static_cast<uint64_t>(x) / 8)];
  return (byte >> (7 - x % 8)) & 1;
}

}  // namespace dibkit
