// The host's PNG callbacks and codec (host/kernel/Png.cpp): info and load
// agreeing on every stream kind, palettes kept or mapped, bad streams and
// huge images refused without leaks, the encoder beside the RGBA decoder, and
// the icon writers' second signature. Every case ends with the ledger
// balanced.
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "KernelTest.h"
#include "Support.h"
#include "dibkit/png.h"

namespace {

using namespace kernel_test;
using dibkit::FaultKind;
using dibkit::ScopedFault;
using dt::Bytes;

// ---------------------------------------------------------------------------
// PNG

struct PngStream {
  const char* name;
  int colorType;
  int bitDepth;
  // When set, palette index 1 is fully transparent and the other entries are opaque.
  bool trns;
  bool interlace;
  // The depth expected when the load asks for 0. It can differ from bitDepth: 2-bit grey becomes
  // 4, 16-bit samples become 8 per channel, and a palette with transparency becomes 32.
  int32_t ownDepth;
};

constexpr int32_t kW = 7;
constexpr int32_t kH = 3;
constexpr uint8_t kPalette[5][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}};

// The RGBA the test picture has at (x, y) for a stream kind.
void Expected(const PngStream& s, int x, int y, uint8_t out[4]) {
  // Steps through the five colours along a row and shifts by two per row: (6, 2) gives 10 % 5 = 0,
  // red. MakePng repeats this formula for its indices, so the two must change together.
  int i = (x + y * 2) % 5;
  if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
    // A 1-bit index reaches only the first two entries, red and green.
    if (s.bitDepth == 1) i %= 2;
    std::memcpy(out, kPalette[i], 3);
    out[3] = s.trns && i == 1 ? 0 : 255;
    return;
  }
  if ((s.colorType & PNG_COLOR_MASK_COLOR) == 0) {
    // The highest sample value, with 16-bit grey treated as 8-bit because its samples are byte
    // values widened in MakePng.
    int levels = (1 << (s.bitDepth > 8 ? 8 : s.bitDepth)) - 1;
    int v = (x * 37 + y * 91) % (levels + 1);
    // Scales the level to 0..255. For 2-bit grey at (2, 1), v = 165 % 4 = 1 and levels = 3, so g =
    // 85.
    uint8_t g = uint8_t(v * 255 / levels);
    out[0] = out[1] = out[2] = g;
    out[3] = (s.colorType & PNG_COLOR_MASK_ALPHA) ? uint8_t(x * 40) : 255;
    return;
  }
  out[0] = uint8_t(x * 30);
  out[1] = uint8_t(y * 80);
  out[2] = uint8_t(200 - x * 10);
  out[3] = (s.colorType & PNG_COLOR_MASK_ALPHA) ? uint8_t(255 - x * 20) : 255;
}

// Encodes the test picture as the stream kind says, 96 dpi.
Bytes MakePng(const PngStream& s) {
  int channels = s.colorType == PNG_COLOR_TYPE_RGB ? 3
                 : s.colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                 : s.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  // Rounds up to whole bytes without further padding: seven 4-bit pixels take 28 bits, so 4 bytes.
  int rowBytes = (kW * channels * s.bitDepth + 7) / 8;
  // The zero fill matters, because samples narrower than a byte are combined into the row with OR.
  Bytes rows(size_t(rowBytes) * kH, 0);
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = &rows[size_t(y) * rowBytes];
    for (int x = 0; x < kW; ++x) {
      uint8_t px[4];
      Expected(s, x, y, px);
      uint32_t samples[4];
      int n = 0;
      if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
        samples[n++] = uint32_t((x + y * 2) % 5 % (s.bitDepth == 1 ? 2 : 5));
      } else if ((s.colorType & PNG_COLOR_MASK_COLOR) == 0) {
        int levels = (1 << (s.bitDepth > 8 ? 8 : s.bitDepth)) - 1;
        // The stream stores the raw level, not the scaled grey from Expected; the decoder has to
        // do the scaling that the comparison checks.
        uint32_t v = uint32_t((x * 37 + y * 91) % (levels + 1));
        // Multiplying by 257 repeats the byte, so 0x12 becomes 0x1212 and a reduction to 8 bits
        // can return exactly the original value.
        samples[n++] = s.bitDepth == 16 ? v * 257 : v;
        if (s.colorType & PNG_COLOR_MASK_ALPHA) samples[n++] = s.bitDepth == 16 ? px[3] * 257u : px[3];
      } else {
        for (int c = 0; c < channels; ++c) samples[n++] = s.bitDepth == 16 ? px[c] * 257u : px[c];
      }
      for (int c = 0; c < n; ++c) {
        int bitPos = (x * channels + c) * s.bitDepth;
        if (s.bitDepth == 16) {
          // 16-bit PNG samples are stored with the high byte first.
          row[bitPos / 8] = uint8_t(samples[c] >> 8);
          row[bitPos / 8 + 1] = uint8_t(samples[c]);
        } else if (s.bitDepth == 8) {
          row[bitPos / 8] = uint8_t(samples[c]);
        } else {
          // The leftmost pixel takes the highest bits. At 4 bits, x = 2 starts at bit 8 and is
          // shifted by 4 into the high half of byte 1; x = 3 is shifted by 0 into the low half.
          row[bitPos / 8] |= uint8_t(samples[c] << (8 - s.bitDepth - bitPos % 8));
        }
      }
    }
  }
  // Alpha for indices 0 and 1; PNG treats palette entries beyond the end of this list as opaque.
  const uint8_t trns[2] = {255, 0};
  Bytes out;
  EXPECT_TRUE(dibkit::EncodePng(rows.data(), kW, kH, s.colorType, s.bitDepth, &kPalette[0][0],
                                s.bitDepth == 1 ? 2 : 5, s.trns ? trns : nullptr, s.trns ? 2 : 0,
                                96, 96, &out, s.interlace));
  return out;
}

// Other cases pick entries by position: 1 is palette_4, 3 is palette_8_trns and 13 is rgba_8.
// Append new kinds at the end, or those cases will silently test another stream.
const PngStream kStreams[] = {
    {"palette_1", PNG_COLOR_TYPE_PALETTE, 1, false, false, 1},
    {"palette_4", PNG_COLOR_TYPE_PALETTE, 4, false, false, 4},
    {"palette_8", PNG_COLOR_TYPE_PALETTE, 8, false, true, 8},
    {"palette_8_trns", PNG_COLOR_TYPE_PALETTE, 8, true, false, 32},
    {"grey_1", PNG_COLOR_TYPE_GRAY, 1, false, false, 1},
    {"grey_2", PNG_COLOR_TYPE_GRAY, 2, false, false, 4},
    {"grey_4", PNG_COLOR_TYPE_GRAY, 4, false, true, 4},
    {"grey_8", PNG_COLOR_TYPE_GRAY, 8, false, false, 8},
    {"grey_16", PNG_COLOR_TYPE_GRAY, 16, false, false, 8},
    {"grey_alpha_8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, 32},
    {"rgb_8", PNG_COLOR_TYPE_RGB, 8, false, false, 24},
    {"rgb_8_interlaced", PNG_COLOR_TYPE_RGB, 8, false, true, 24},
    {"rgb_16", PNG_COLOR_TYPE_RGB, 16, false, false, 24},
    {"rgba_8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, 32},
    {"rgba_16_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true, 32},
};

// The colour of pixel x of storage row r of a loaded bitmap, as R, G, B, A.
void PixelOf(const _BITMAPHANDLE* b, int x, int r, uint8_t out[4]) {
  // Rows are counted in storage order, which equals the picture's y only for top-down bitmaps,
  // such as the loads checked below.
  const uint8_t* row = b->pPixels + size_t(r) * b->BytesPerLine;
  if (b->BitsPerPixel <= 8) {
    int bpp = b->BitsPerPixel;
    // Takes the index from the high end of the byte: at 1 bit, x = 3 is shifted right by 8 - 1 - 3
    // = 4 and masked with 1.
    int v = (row[x * bpp / 8] >> (8 - bpp - (x * bpp) % 8)) & ((1 << bpp) - 1);
    const tagRGBQUAD& q = b->Palette[v];
    out[0] = q.rgbRed;
    out[1] = q.rgbGreen;
    out[2] = q.rgbBlue;
    out[3] = 255;
    return;
  }
  int n = b->BitsPerPixel / 8;
  // Storage is blue, green, red, so the channels are swapped into R, G, B here.
  out[0] = row[x * n + 2];
  out[1] = row[x * n + 1];
  out[2] = row[x * n];
  out[3] = n == 4 ? row[x * n + 3] : 255;
}

TEST_F(Kernel, PngInfoAndLoadAgreeAndDecodeEveryStreamKind) {
  for (const PngStream& s : kStreams) {
    SCOPED_TRACE(s.name);
    Bytes png = MakePng(s);
    ASSERT_FALSE(png.empty());
    _FILEINFO info{};
    info.StructSize = sizeof info;
    ASSERT_EQ(dibkit_InfoFromMemory(png.data(), &info, sizeof info, png.size(), 0, nullptr),
              SUCCESS);
    EXPECT_EQ(info.Format, FMT_PNG);
    EXPECT_EQ(info.Width, kW);
    EXPECT_EQ(info.Height, kH);
    EXPECT_EQ(info.BitsPerPixel, s.ownDepth);
    EXPECT_EQ(info.ViewPerspective, VIEW_TOP_DOWN);
    EXPECT_EQ(info.Order, ORDER_BGR);
    EXPECT_EQ(info.XResolution, 96);
    EXPECT_EQ(info.YResolution, 96);
    // The field is read as zero-terminated UTF-16 text, so the cast allows a comparison with a u""
    // literal.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.Compression)), u"PNG");

    for (int32_t req : {0, 1, 4, 8, 16, 24, 32}) {
      SCOPED_TRACE(req);
      Bmp b;
      ASSERT_EQ(dibkit_LoadFromMemory(png.data(), b.get(), sizeof(_BITMAPHANDLE), req, 1, png.size(), nullptr,
                                      &info), SUCCESS);
      // Requests for 0 and 16 both give the stream's own depth; the other values are honoured as
      // asked.
      int32_t depth = (req == 0 || req == 16) ? s.ownDepth : req;
      EXPECT_EQ(b->BitsPerPixel, depth);
      EXPECT_EQ(b->Width, kW);
      EXPECT_EQ(b->Height, kH);
      EXPECT_EQ(b->ViewPerspective, VIEW_TOP_DOWN);
      EXPECT_EQ(b->Order, ORDER_BGR);
      EXPECT_EQ(b->XResolution, 96);
      EXPECT_EQ(b->Flags.Allocated, 1u);
      // Bitmap rows are padded to four bytes, unlike the PNG rows above: 7 × 24 = 168 bits give
      // 199 / 32 = 6 words, so 24 bytes.
      EXPECT_EQ(b->BytesPerLine, (kW * depth + 31) / 32 * 4);
      // SizeMem describes the picture at its own depth, so it can be compared only with a load at
      // that depth.
      if (depth == s.ownDepth) {
        EXPECT_EQ(+info.SizeMem, uint64_t(kH) * b->BytesPerLine);
      }
      if (depth <= 8) {
        // Stops here on a missing palette, because PixelOf looks colours up in it below.
        ASSERT_NE(+b->Palette, nullptr);
        EXPECT_GT(b->ColorsUsed, 0);
        EXPECT_LE(b->ColorsUsed, 1 << depth);
      } else {
        EXPECT_EQ(b->ColorsUsed, 0);
      }
      // Exact wherever the depth holds the stream's content.
      bool exact = depth >= s.ownDepth || (depth == 24 && s.ownDepth == 32) ||
                   (s.colorType == PNG_COLOR_TYPE_PALETTE && (1 << depth) >= (s.bitDepth == 1 ? 2 : 5));
      int mismatches = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          uint8_t want[4], have[4];
          Expected(s, x, y, want);
          PixelOf(b.get(), x, y, have);
          // Below 32 bits there is no alpha and PixelOf reports 255. The expectation follows suit,
          // which lets a 24-bit load of a 32-bit stream count as exact.
          if (depth != 32) want[3] = 255;
          // Inexact loads at 4 or 8 bits match neither branch, so for them only the header fields
          // above are checked.
          if (exact) {
            EXPECT_EQ(Bytes(have, have + 4), Bytes(want, want + 4)) << x << "," << y;
          } else if (depth == 1) {
            // Nearest of black and white.
            int lum = want[0] * want[0] + want[1] * want[1] + want[2] * want[2];
            // lum is the squared distance to black and toWhite the one to white. Red gives 65025
            // against 130050, so it must turn black. Testing one channel is enough to tell black
            // from white.
            int toWhite = (255 - want[0]) * (255 - want[0]) + (255 - want[1]) * (255 - want[1]) +
                          (255 - want[2]) * (255 - want[2]);
            if (lum != toWhite && (have[0] == 255) != (toWhite < lum)) ++mismatches;
          }
        }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

TEST_F(Kernel, PngLoadKeepsPaletteAndMapsToFixedPalette) {
  // 4-bit palette stream at its own depth: indices and the stream's palette.
  Bytes png = MakePng(kStreams[1]);
  Bmp b;
  ASSERT_EQ(dibkit_LoadFromMemory(png.data(), b.get(), sizeof(_BITMAPHANDLE), 4, 1, png.size(), nullptr, nullptr),
            SUCCESS);
  // The count is the stream's own five entries, not the 16 that 4 bits could address.
  EXPECT_EQ(b->ColorsUsed, 5);
  EXPECT_EQ(+b->Palette[2].rgbBlue, 255);
  // Index 5 lies past ColorsUsed, yet the entry exists and is zero.
  EXPECT_EQ(+b->Palette[5].rgbRed | b->Palette[5].rgbGreen | b->Palette[5].rgbBlue, 0);
  EXPECT_EQ(+b->pPixels[0], 0x01);  // pixels 0 and 1: indices 0, 1
  // The same picture as 24-bit colour requested at 8 bits lands on the cube.
  PngStream rgb{"rgb_palette_colours", PNG_COLOR_TYPE_RGB, 8, false, false, 24};
  Bytes rows;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) rows.insert(rows.end(), kPalette[(x + y * 2) % 5], kPalette[(x + y * 2) % 5] + 3);
  Bytes rgbPng;
  ASSERT_TRUE(dibkit::EncodePng(rows.data(), kW, kH, PNG_COLOR_TYPE_RGB, 8, nullptr, 0, nullptr, 0,
                                0, 0, &rgbPng));
  Bmp q;
  ASSERT_EQ(dibkit_LoadFromMemory(rgbPng.data(), q.get(), sizeof(_BITMAPHANDLE), 8, 1, rgbPng.size(), nullptr,
                                  nullptr), SUCCESS);
  EXPECT_EQ(q->ColorsUsed, 256);
  // The stream was encoded with a resolution of 0, and the load reports that instead of a default.
  EXPECT_EQ(q->XResolution, 0);
  tagRGBQUAD fixed[256];
  ASSERT_EQ(V_GetFixedPalette(fixed, 8), SUCCESS);
  EXPECT_EQ(std::memcmp(q->Palette, fixed, sizeof fixed), 0);
  // The index is 36 × red + 6 × green + blue with each channel reduced to 0..5, so full red, green
  // and blue give 180, 30 and 5.
  EXPECT_EQ(+q->pPixels[0], 180);  // red: 5 × 36
  EXPECT_EQ(+q->pPixels[1], 30);   // green: 5 × 6
  EXPECT_EQ(+q->pPixels[2], 5);    // blue
  (void)rgb;
}

// CRC-32 of PNG chunks, for fixtures that patch a header.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  // Writes the most significant byte first, as PNG headers need: 20000 becomes 00 00 4E 20. The
  // caller must make sure four bytes exist from at onwards.
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

TEST_F(Kernel, PngRefusesBadStreamsAndHugeImagesWithoutLeaks) {
  Bytes good = MakePng(kStreams[13]);
  // Cut at every length, and every byte flipped in turn.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    // At n = 0 the buffer is empty and data() may be null, so that case is covered as well.
    Bytes cut(good.begin(), good.begin() + n);
    Bytes flipped = good;
    flipped[n] ^= 0x5A;
    for (const Bytes* s : {&cut, &flipped}) {
      _FILEINFO info{};
      int32_t st = dibkit_InfoFromMemory(const_cast<uint8_t*>(s->data()), &info, sizeof info,
                                         s->size(), 0, nullptr);
      // A flipped byte may land where the stream still decodes, so success is allowed; any status
      // other than success or ERR_FORMAT fails the test.
      EXPECT_TRUE(st == SUCCESS || st == ERR_FORMAT) << dt::Status(st);
      Bmp b;
      st = dibkit_LoadFromMemory(const_cast<uint8_t*>(s->data()), b.get(), sizeof(_BITMAPHANDLE), 0, 1, s->size(),
                                 nullptr, nullptr);
      EXPECT_TRUE(st == SUCCESS || st == ERR_FORMAT) << dt::Status(st);
      if (st != SUCCESS) {
        // A refused load must leave the handle without pixels and unmarked, so that freeing it
        // later has nothing to release.
        EXPECT_EQ(+b->pPixels, nullptr);
        EXPECT_EQ(b->Flags.Allocated, 0u);
      }
    }
    // The signature takes 8 bytes and the header chunk 25 (length 4, type 4, data 13, CRC 4), so
    // any shorter cut lacks a complete header.
    if (n < 33) {  // signature and header cut: refused by both
      _FILEINFO info{};
      EXPECT_STATUS(dibkit_InfoFromMemory(cut.data(), &info, sizeof info, n, 0, nullptr), ERR_FORMAT);
    }
    // Checked for every n, after both bitmaps have gone out of scope, so a leak is pinned to one
    // cut or flip position.
    EXPECT_TRUE(dt::LedgerBalanced());
  }
  Bytes garbage(200, 0x42);
  _FILEINFO info{};
  EXPECT_STATUS(dibkit_InfoFromMemory(garbage.data(), &info, sizeof info, garbage.size(), 0, nullptr),
                ERR_FORMAT);
  EXPECT_STATUS(dibkit_InfoFromMemory(nullptr, &info, sizeof info, 100, 0, nullptr), ERR_FORMAT);
  // A buffer size smaller than the bytes there: only `size` bytes are read.
  EXPECT_STATUS(dibkit_InfoFromMemory(good.data(), &info, sizeof info, 20, 0, nullptr), ERR_FORMAT);

  // A header claiming 20000 × 20000: info tells, load refuses before allocating.
  Bytes huge = good;
  // Width starts at 8 + 4 + 4 = 16 and height at 20. The CRC at 29 covers the 17 bytes of type and
  // data from offset 12 and must be recomputed last, or the stream would be refused for its
  // checksum instead of its size.
  PutBe32(huge, 16, 20000);
  PutBe32(huge, 20, 20000);
  PutBe32(huge, 29, Crc32(&huge[12], 17));
  ASSERT_EQ(dibkit_InfoFromMemory(huge.data(), &info, sizeof info, huge.size(), 0, nullptr), SUCCESS);
  EXPECT_EQ(info.Width, 20000);
  EXPECT_EQ(+info.SizeMem, uint64_t(20000) * 20000 * 4);
  Bmp b;
  EXPECT_STATUS(dibkit_LoadFromMemory(huge.data(), b.get(), sizeof(_BITMAPHANDLE), 0, 1, huge.size(), nullptr, nullptr),
                ERR_MEMORY);
  EXPECT_EQ(dibkit::ledger::Snapshot().peakBytes, 0u);
  EXPECT_EQ(+b->pPixels, nullptr);
  // Pictures that fit the pixel limit but not the stream: one too large for
  // any deflate ratio is refused before pixel memory is taken, one that
  // could be there fails at its missing data.
  for (uint32_t side : {16384u, 40u}) {
    // At 16384 the 32-bit pixels would need 1 GiB. At 40 the rows need 40 × 161 = 6440 bytes with
    // their filter bytes, while the stream holds just 3 × 29 = 87.
    SCOPED_TRACE(side);
    Bytes tall = good;
    PutBe32(tall, 16, side);
    PutBe32(tall, 20, side);
    PutBe32(tall, 29, Crc32(&tall[12], 17));
    ScopedFault noPixels(FaultKind::kAllocateBitmap, 1);  // not consulted by the decoder
    EXPECT_STATUS(dibkit_LoadFromMemory(tall.data(), b.get(), sizeof(_BITMAPHANDLE), 0, 1, tall.size(), nullptr,
                                        nullptr), ERR_FORMAT);
    EXPECT_EQ(+b->pPixels, nullptr);
    // As the fault did not fire, the ERR_FORMAT above is the decoder's own answer and not an
    // injected one.
    EXPECT_FALSE(dibkit::faults::Fired());
  }
}

TEST_F(Kernel, PngEncoderAndRgbaDecoderRoundTrip) {
  std::vector<uint8_t> rgba;
  // Pixel 0 has alpha 0 but blue 255, so the round trip also shows that colour survives under full
  // transparency.
  for (int i = 0; i < 5 * 4; ++i) rgba.insert(rgba.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 12)});
  Bytes png;
  ASSERT_TRUE(dibkit::EncodePngRgba(rgba.data(), 5, 4, &png));
  int32_t w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(dibkit::DecodePngRgba(png.data(), png.size(), &w, &h, &back));
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(back, rgba);
  // Palette with transparency comes out with alpha.
  Bytes pal = MakePng(kStreams[3]);
  ASSERT_TRUE(dibkit::DecodePngRgba(pal.data(), pal.size(), &w, &h, &back));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t want[4];
      Expected(kStreams[3], x, y, want);
      // The end is formed as pointer + 4, because for the last pixel, at offset 80 of 84, indexing
      // the end element would be out of range.
      EXPECT_EQ(Bytes(&back[(y * kW + x) * 4], &back[(y * kW + x) * 4] + 4), Bytes(want, want + 4));
    }
  // 30 bytes end inside the header chunk. back still holds the last picture at this point, and a
  // failed decode must empty it.
  EXPECT_FALSE(dibkit::DecodePngRgba(pal.data(), 30, &w, &h, &back));
  EXPECT_TRUE(back.empty());
  // Refused arguments.
  EXPECT_FALSE(dibkit::EncodePngRgba(rgba.data(), 0, 4, &png));
  // png held a valid stream before the call, so this shows that a refusal clears the output.
  EXPECT_TRUE(png.empty());
  // PNG allows RGB only at 8 or 16 bits per sample, and the next call offers three palette entries
  // where a 1-bit index can address two.
  EXPECT_FALSE(dibkit::EncodePng(rgba.data(), 2, 2, PNG_COLOR_TYPE_RGB, 4, nullptr, 0, nullptr, 0, 0,
                                 0, &png));
  EXPECT_FALSE(dibkit::EncodePng(rgba.data(), 2, 2, PNG_COLOR_TYPE_PALETTE, 1, rgba.data(), 3,
                                 nullptr, 0, 0, 0, &png));
}

// Icon writers may store a PNG image behind the signature 89 50 4E 47 0D 0A
// 0D 05; the host decodes it like a standard stream, and a stream with any
// other first bytes stays refused.
TEST_F(Kernel, PngWithTheIconSignatureDecodesLikeAStandardStream) {
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 3 * 2; ++i) rgba.insert(rgba.end(), {uint8_t(i * 40), uint8_t(7), uint8_t(200 - i), uint8_t(255)});
  Bytes png;
  ASSERT_TRUE(dibkit::EncodePngRgba(rgba.data(), 3, 2, &png));
  Bytes variant = png;
  // No chunk CRC covers the signature, so these bytes can be changed without recomputing anything.
  variant[6] = 0x0D;
  variant[7] = 0x05;
  Bytes broken = png;
  // Changes just the last byte, leaving a signature that matches neither accepted form.
  broken[7] = 0x06;
  int32_t w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(dibkit::DecodePngRgba(variant.data(), variant.size(), &w, &h, &back));
  EXPECT_EQ(back, rgba);
  EXPECT_FALSE(dibkit::DecodePngRgba(broken.data(), broken.size(), &w, &h, &back));

  _FILEINFO info{};
  info.StructSize = sizeof(info);
  EXPECT_STATUS(dibkit_InfoFromMemory(variant.data(), &info, sizeof(info), variant.size(), 0, nullptr), SUCCESS);
  EXPECT_EQ(info.Width, 3);
  EXPECT_EQ(info.Height, 2);
  EXPECT_STATUS(dibkit_InfoFromMemory(broken.data(), &info, sizeof(info), broken.size(), 0, nullptr), ERR_FORMAT);

  _BITMAPHANDLE bmp{};
  EXPECT_STATUS(dibkit_LoadFromMemory(variant.data(), &bmp, sizeof(bmp), 32, 1, variant.size(), nullptr, &info), SUCCESS);
  EXPECT_EQ(bmp.Width, 3);
  EXPECT_EQ(bmp.BitsPerPixel, 32);
  // This is a plain handle rather than the Bmp helper, so it is freed by hand, and before the
  // ledger check that follows.
  V_FreeBitmap(&bmp);
  EXPECT_TRUE(dt::LedgerBalanced());
}

}  // namespace
