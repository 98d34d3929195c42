// Ancillary chunks in the PNG streams the host reads. The host asks libpng
// about none of them but tRNS and pHYs, and the WebAssembly build's libpng
// leaves the other handlers out; both builds must still read a stream the
// same way: an ancillary chunk of a kind the full library knows fails the
// stream when it comes ahead of IHDR, one of an unknown kind is skipped
// there, and after IHDR none of them changes the pixels.
#include <cstring>
#include <string>
#include <vector>

#include "Support.h"
#include "dibkit/png.h"

namespace {

using dt::Bytes;

class PngChunks : public dt::LedgerTest {};

uint32_t Crc(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

void PutBe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// One chunk with its length and CRC.
Bytes Chunk(const char* type, const Bytes& data) {
  Bytes c(12 + data.size());
  PutBe32(c.data(), static_cast<uint32_t>(data.size()));
  std::memcpy(c.data() + 4, type, 4);
  if (!data.empty()) std::memcpy(c.data() + 8, data.data(), data.size());
  PutBe32(c.data() + 8 + data.size(), Crc(c.data() + 4, 4 + data.size()) ^ 0xFFFFFFFFu);
  return c;
}

// `png` with `chunk` put before IHDR (just after the signature) or after it.
Bytes WithChunk(const Bytes& png, const Bytes& chunk, bool beforeIhdr) {
  const size_t at = beforeIhdr ? 8 : 8 + 12 + 13;
  Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
  return out;
}

struct Kind {
  const char* type;
  Bytes data;
  bool known;  // a kind the full libpng has a handler for
};

TEST_F(PngChunks, KnownKindsFailAheadOfIhdrUnknownOnesAreSkipped) {
  const int32_t w = 5, h = 3;
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37 + 11);
  Bytes png;
  ASSERT_TRUE(dibkit::EncodePngRgba(rgba.data(), w, h, &png));
  ASSERT_GE(png.size(), 33u);
  ASSERT_EQ(std::memcmp(png.data() + 12, "IHDR", 4), 0);

  const std::vector<Kind> kinds = {
      {"bKGD", {0, 1, 0, 2, 0, 3}, true},
      {"cHRM", Bytes(32, 1), true},
      {"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8}, true},
      {"gAMA", {0, 0, 0xB1, 0x8F}, true},
      {"hIST", {0, 1}, true},
      {"iCCP", {'p', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1}, true},
      {"iTXt", {'k', 0, 0, 0, 0, 0, 't'}, true},
      {"oFFs", Bytes(9, 0), true},
      {"pCAL", {'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'u'}, true},
      {"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}, true},
      {"sBIT", {8, 8, 8, 8}, true},
      {"sCAL", {1, '1', 0, '1'}, true},
      {"sPLT", {'s', 0, 8, 1, 2, 3, 4, 0, 1}, true},
      {"sRGB", {0}, true},
      {"tEXt", {'k', 0, 't'}, true},
      {"tIME", {7, 0xE6, 12, 26, 10, 0, 0}, true},
      {"tRNS", {0, 1, 0, 2, 0, 3}, true},
      {"zTXt", {'k', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1}, true},
      {"vpAg", Bytes(9, 0), false},
      {"prVt", {1, 2, 3}, false},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    const Bytes chunk = Chunk(k.type, k.data);
    for (bool before : {true, false}) {
      SCOPED_TRACE(before ? "ahead of IHDR" : "after IHDR");
      const Bytes stream = WithChunk(png, chunk, before);
      int32_t gw = 0, gh = 0;
      std::vector<uint8_t> got;
      const bool ok = dibkit::DecodePngRgba(stream.data(), stream.size(), &gw, &gh, &got);
      if (before && k.known) {
        EXPECT_FALSE(ok);
      } else {
        ASSERT_TRUE(ok);
        EXPECT_EQ(gw, w);
        EXPECT_EQ(gh, h);
        EXPECT_EQ(got, rgba);
      }
    }
  }
}

}  // namespace
