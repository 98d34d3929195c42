// 16-bit pixels with masks other than 5-5-5 and 5-6-5, converted to 5-5-5
// as rows are read: random pixels (a different value in every vector lane),
// rows of every width around the vector width, with a read buffer that
// holds whole rows (the conversion runs as the row leaves the buffer) and
// one that splits them (the row is gathered first and converted in place),
// against a plain conversion written from the rule: each channel's value
// placed under the top bit of its 5-bit field.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using dt::Bytes;
using dt::Delivered;
using dt::RecordRow;

int Bits(uint32_t v) {
  int n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

int Top(uint32_t v) {
  int n = 0;
  for (; v != 0; v >>= 1) ++n;
  return n;
}

uint16_t Convert(const uint32_t masks[3], uint16_t p) {
  static const int kFieldTop[3] = {15, 10, 5};
  static const uint16_t kField[3] = {0x7C00, 0x03E0, 0x001F};
  uint32_t out = 0;
  for (int i = 0; i < 3; ++i) {
    const uint32_t m = masks[i];
    const int width = Bits(m);
    const int shift = Top(m) - width;
    uint64_t v = shift < 32 ? (uint64_t{p} & m) >> shift : 0;
    const int place = kFieldTop[i] - width;
    v = place >= 0 ? v << place : v >> -place;
    out |= static_cast<uint32_t>(v) & kField[i];
  }
  return static_cast<uint16_t>(out);
}

TEST(Convert16, RandomRowsConvertAsTheRuleSays) {
  std::mt19937 rng(16);
  const uint32_t kMasks[][3] = {
      {0x0F00, 0x00F0, 0x000F},  // 4-4-4
      {0x001F, 0x07E0, 0xF800},  // 5-6-5 with red and blue swapped
      {0xF800, 0x07C0, 0x003F},  // 6-bit blue
      {0x0A00, 0x0050, 0x0003},  // gapped masks
  };
  for (const auto& masks : kMasks) {
    for (int32_t width = 1; width <= 70; ++width) {
      const int32_t height = 3;
      const int32_t stride = (width * 2 + 3) & ~3;
      Bytes data(static_cast<size_t>(stride) * height);
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      dt::TempFile tmp(data);
      const std::u16string name = tmp.Path16();
      for (const int32_t buffer : {7, 64, 65536}) {
        SCOPED_TRACE("masks " + std::to_string(masks[0]) + " width " + std::to_string(width) +
                     " buffer " + std::to_string(buffer));
        dibkit::Bitmap bitmap;
        ASSERT_STATUS(V_InitBitmap(bitmap.handle(), sizeof(_BITMAPHANDLE), width, height, 16), SUCCESS);
        _FILEINFO info;
        std::memset(&info, 0, sizeof info);
        info.Format = FMT_RAW_BITFIELDS;
        _FILEOPTIONS options;
        std::memset(&options, 0, sizeof options);
        options.PageNumber = 1;
        Delivered delivered;
        delivered.keep = stride;
        _LOADDISPATCH ld;
        std::memset(&ld, 0, sizeof ld);
        ld.uStructSize = sizeof ld;
        ld.pszFileName = name.c_str();
        ld.pBitmap = bitmap.handle();
        ld.pfnRowCallback = RecordRow;
        ld.pUserData = &delivered;
        ld.nReadBufferSize = buffer;
        ld.pFileInfo = &info;
        ld.pLoadOptions = &options;
        ld.uRawFlags = RAW_MASKS;
        ld.uRedMask = masks[0];
        ld.uGreenMask = masks[1];
        ld.uBlueMask = masks[2];
        ASSERT_STATUS(fltLoadBMP(&ld), SUCCESS);
        ASSERT_EQ(delivered.rows.size(), static_cast<size_t>(height));
        for (int32_t r = 0; r < height; ++r) {
          const uint8_t* in = data.data() + static_cast<size_t>(r) * stride;
          Bytes want(static_cast<size_t>(stride));
          for (int32_t i = 0; i < stride / 2; ++i) {
            const uint16_t out = Convert(masks, static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8)));
            want[2 * i] = static_cast<uint8_t>(out);
            want[2 * i + 1] = static_cast<uint8_t>(out >> 8);
          }
          ASSERT_EQ(delivered.rows[r], want) << "row " << r;
        }
      }
    }
  }
}

}  // namespace
