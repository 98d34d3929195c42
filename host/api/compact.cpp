// Compaction of an edited icon or cursor: the filter's edits leave the data
// of replaced and deleted images in the file; the safe road drops it.
#include "Compact.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace dibkit::detail {

namespace {

constexpr size_t kHeader = 6;
constexpr size_t kEntry = 16;
constexpr uint8_t kPng[4] = {0x89, 'P', 'N', 'G'};

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// How far a bitmap image's own header says it reaches: the 40-byte header,
// the palette the load reads, the rows (the stored image size when they are
// compressed) and the AND mask. 0 for anything else.
uint64_t BitmapExtent(const uint8_t* image, uint64_t available) {
  if (available < 40 || Le32(image) != 40) return 0;
  const int64_t width = static_cast<int32_t>(Le32(image + 4));
  const int64_t height = static_cast<int32_t>(Le32(image + 8)) / 2;
  const uint32_t bpp = static_cast<uint32_t>(image[14] | (image[15] << 8));
  const uint32_t compression = Le32(image + 16);
  const uint64_t sizeImage = Le32(image + 20);
  const uint32_t used = Le32(image + 32);
  uint64_t palette = bpp <= 8 ? uint64_t{1} << bpp : 0;
  if (used != 0) palette = std::min<uint64_t>(palette, used);
  const uint64_t w = static_cast<uint64_t>(width < 0 ? -width : width);
  const uint64_t h = static_cast<uint64_t>(height < 0 ? -height : height);
  if (w > (uint64_t{1} << 31) || h > (uint64_t{1} << 31) || bpp > 64) return available;
  const uint64_t rows = (w * bpp + 31) / 32 * 4 * h;
  const uint64_t mask = (w + 31) / 32 * 4 * h;
  // The stored image size of an uncompressed image often counts the mask
  // too (or is 0): the rows are what the load reads.
  const uint64_t pixels = compression == 0 ? rows : sizeImage;
  return 40 + 4 * palette + pixels + mask;
}

}  // namespace

bool CompactIcon(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  if (in.size() < kHeader) return false;
  const uint8_t* d = in.data();
  const unsigned reserved = d[0] | (d[1] << 8);
  const unsigned type = d[2] | (d[3] << 8);
  if (reserved != 0 || (type != 1 && type != 2)) return false;
  const size_t count = d[4] | (d[5] << 8);
  const size_t directory = kHeader + kEntry * count;
  if (directory > in.size()) return false;

  struct Span {
    uint64_t offset;
    uint64_t length;
  };
  std::vector<Span> spans(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = d + kHeader + kEntry * i;
    const uint64_t size = Le32(e + 8);
    const uint64_t offset = Le32(e + 12);
    if (offset < directory || offset >= in.size()) return false;
    const uint64_t available = in.size() - offset;
    uint64_t length = size;
    const bool png = available >= 4 && std::equal(kPng, kPng + 4, d + offset);
    if (!png) length = std::max(length, BitmapExtent(d + offset, available));
    spans[i] = {offset, std::min(length, available)};
  }

  std::vector<uint8_t> result(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(directory));
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> placed;
  for (size_t i = 0; i < count; ++i) {
    const Span& s = spans[i];
    auto [it, fresh] = placed.try_emplace({s.offset, s.length}, result.size());
    if (fresh) {
      if (result.size() + s.length > UINT32_MAX) return false;
      result.insert(result.end(), in.begin() + static_cast<std::ptrdiff_t>(s.offset),
                    in.begin() + static_cast<std::ptrdiff_t>(s.offset + s.length));
    }
    // Only the offset changes; the byte count stays as the file had it.
    PutLe32(result.data() + kHeader + kEntry * i + 12, static_cast<uint32_t>(it->second));
  }
  *out = std::move(result);
  return true;
}

}  // namespace dibkit::detail
