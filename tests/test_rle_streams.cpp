// RLE8 and RLE4 decoding of random code streams against a plain decoder
// written from the code table: every run, literal, pad, delta, end of line,
// end of bitmap, run that overflows the row and stream that ends early, over
// row widths around the decoders' block size and read buffers from one byte
// (every code on the byte-at-a-time road) to 64 KiB (nearly every code on
// the wide road), with odd sizes where the pad follows the buffer position.
//
// The filter's decoders come in two copies on x86-64 (BmpRle.cpp for any
// processor, BmpRleAvx2.cpp where AVX2 is there, chosen at the call), and a
// load takes only the one the processor picks: the plain copy is compiled into
// this test from its source, under a namespace of its own (the filter may be
// linked in statically, with its own copy of the same names), and run on the
// same streams.
#define bmp rle_plain_copy
#include "BmpRle.cpp"
#undef bmp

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

// The read buffer as the filter keeps it: fills of `capacity` bytes, the
// position counted from the start of the current fill.
struct Reader {
  const Bytes& data;
  int32_t capacity;
  size_t offset = 0;  // file bytes taken by fills so far
  int32_t valid;
  int32_t position;
  size_t fillStart = 0;

  Reader(const Bytes& d, int32_t cap) : data(d), capacity(cap), valid(cap), position(cap + 1) {}

  uint8_t Next() {
    if (position < valid) return data[fillStart + static_cast<size_t>(position++)];
    const size_t left = data.size() - offset;
    const int32_t got = static_cast<int32_t>(left < static_cast<size_t>(capacity) ? left : capacity);
    valid = got;
    if (got <= 0) return 0;
    fillStart = offset;
    offset += static_cast<size_t>(got);
    position = 1;
    return data[fillStart];
  }
  void SkipPad() {
    if ((position & 1) != 0 && position < valid) ++position;
  }
};

// Pixel value p at pixel x of a row of `bpp` bits.
void Store(Bytes* row, int32_t bpp, int64_t x, uint8_t p) {
  if (bpp == 8) {
    (*row)[static_cast<size_t>(x)] = p;
  } else if ((x & 1) == 0) {
    (*row)[static_cast<size_t>(x >> 1)] = static_cast<uint8_t>(p << 4);
  } else {
    (*row)[static_cast<size_t>(x >> 1)] |= static_cast<uint8_t>(p & 0x0F);
  }
}

// Every row of the picture, decoded one pixel at a time.
std::vector<Bytes> Reference(const Bytes& stream, int32_t width, int32_t height, int32_t bpp,
                             int32_t capacity) {
  const int32_t stride = (width * bpp + 31) / 32 * 4;
  const int64_t limit = bpp == 8 ? stride : int64_t{stride} * 2;  // pixels a row holds
  Reader in(stream, capacity);
  std::vector<Bytes> rows;
  bool ended = false;
  int32_t pending = 0;
  int64_t startX = 0;
  for (int32_t r = 0; r < height; ++r) {
    Bytes row(static_cast<size_t>(stride), 0);
    if (ended || pending > 0) {
      if (!ended) --pending;
      rows.push_back(row);
      continue;
    }
    int64_t x = startX;
    startX = 0;
    for (bool done = false; !done;) {
      const uint8_t a = in.Next();
      if (a != 0) {
        const uint8_t v = in.Next();
        for (int k = 0; k < a && x < limit; ++k, ++x)
          Store(&row, bpp, x, bpp == 8 ? v : ((k & 1) == 0 ? v >> 4 : v & 0x0F));
        continue;
      }
      const uint8_t c = in.Next();
      switch (c) {
        case 0: done = true; break;
        case 1: ended = true; done = true; break;
        case 2: {
          const uint8_t dx = in.Next();
          const uint8_t dy = in.Next();
          x = std::min<int64_t>(x + dx, limit);
          if (dy != 0) {
            startX = x;
            pending = dy - 1;
            done = true;
          }
          break;
        }
        default: {
          uint8_t last = 0;
          for (int k = 0; k < c && x < limit; ++k, ++x) {
            if (bpp == 8 || (k & 1) == 0) last = in.Next();
            Store(&row, bpp, x, bpp == 8 ? last : ((k & 1) == 0 ? last >> 4 : last & 0x0F));
          }
          in.SkipPad();
        }
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// Appends bytes one by one (gcc -O3 misreads inserts of short lists into a
// vector that may be empty).
void Put(Bytes* s, std::initializer_list<int> bytes) {
  for (const int b : bytes) s->push_back(static_cast<uint8_t>(b));
}

// A stream of photo-like codes (short runs and literals), with deltas, runs
// and literals past the row's end, early ends of line and of the bitmap;
// `cut` ends the data early.
Bytes RandomStream(std::mt19937* rng, int32_t width, int32_t height, int32_t bpp, bool cut) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng); };
  Bytes s;
  for (int32_t r = 0; r < height; ++r) {
    int32_t x = 0;
    while (x < width) {
      const int kind = pick(0, 99);
      if (kind < 45) {  // a run, mostly short
        const int n = pick(0, 9) == 0 ? pick(1, 255) : pick(1, 12);
        s.push_back(static_cast<uint8_t>(n));
        s.push_back(static_cast<uint8_t>(pick(0, 255)));
        x += n;
      } else if (kind < 90) {  // a literal, mostly short
        const int n = pick(0, 9) == 0 ? pick(3, 255) : pick(3, 40);
        s.push_back(0);
        s.push_back(static_cast<uint8_t>(n));
        const int bytes = bpp == 8 ? n : (n + 1) / 2;
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<uint8_t>(pick(0, 255)));
        if ((bytes & 1) != 0) s.push_back(static_cast<uint8_t>(pick(0, 255)));  // the pad
        x += n;
      } else if (kind < 95) {  // a delta in this row
        const int dx = pick(0, 40);
        Put(&s, {0, 2, dx, 0});
        x += dx;
      } else if (kind < 97) {  // a delta to a later row
        const int dy = pick(1, 3);
        Put(&s, {0, 2, pick(0, 30), dy});
        r += dy - 1;
        break;
      } else {  // the row ends early
        break;
      }
    }
    s.push_back(0);
    s.push_back(0);
  }
  if (pick(0, 3) == 0) Put(&s, {0, 1});
  if (cut && !s.empty()) s.resize(static_cast<size_t>(pick(0, static_cast<int>(s.size()) - 1)));
  return s;
}

Delivered Decode(const Bytes& stream, int32_t width, int32_t height, int32_t bpp,
                 int32_t capacity, int32_t* status) {
  dt::TempFile tmp(stream);
  const std::u16string name = tmp.Path16();
  dibkit::Bitmap bitmap;
  EXPECT_STATUS(V_InitBitmap(bitmap.handle(), sizeof(_BITMAPHANDLE), width, height, bpp), SUCCESS);
  bitmap.handle()->ColorsUsed = 1 << bpp;
  _FILEINFO info;
  std::memset(&info, 0, sizeof info);
  info.Format = bpp == 8 ? FMT_RAW_RLE8 : FMT_RAW_RLE4;
  _FILEOPTIONS options;
  std::memset(&options, 0, sizeof options);
  options.PageNumber = 1;
  Delivered delivered;
  delivered.keep = (width * bpp + 31) / 32 * 4;
  _LOADDISPATCH ld;
  std::memset(&ld, 0, sizeof ld);
  ld.uStructSize = sizeof ld;
  ld.pszFileName = name.c_str();
  ld.pBitmap = bitmap.handle();
  ld.pfnRowCallback = RecordRow;
  ld.pUserData = &delivered;
  ld.nReadBufferSize = capacity;
  ld.pFileInfo = &info;
  ld.pLoadOptions = &options;
  *status = fltLoadBMP(&ld);
  return delivered;
}

}  // namespace

// The plain copy reads its bytes through the pump's next-byte reader; here it
// refills the read buffer from a stream in memory, `capacity` bytes a fill.
namespace rle_plain_copy {
uint8_t ReadNextByte(V_HFILE file, ReadState* rs) {
  auto* in = reinterpret_cast<std::pair<const dt::Bytes*, size_t>*>(static_cast<intptr_t>(file));
  if (rs->position < rs->valid) return rs->buffer[rs->position++];
  const size_t left = in->first->size() - in->second;
  const int32_t got = static_cast<int32_t>(left < static_cast<size_t>(rs->capacity) ? left : rs->capacity);
  if (got <= 0) return 0;
  std::memcpy(rs->buffer, in->first->data() + in->second, static_cast<size_t>(got));
  in->second += static_cast<size_t>(got);
  rs->valid = got;
  rs->position = 1;
  return rs->buffer[0];
}
}  // namespace rle_plain_copy

namespace {

// Every row as the plain copy of the decoders gives it, with the pump's row
// buffer (width * 4 bytes and the slack for the block stores) and its read
// buffer of `capacity` bytes.
std::vector<Bytes> DecodePlainCopy(const Bytes& stream, int32_t width, int32_t height, int32_t bpp,
                                   int32_t capacity) {
  std::pair<const Bytes*, size_t> in(&stream, 0);
  const V_HFILE file = static_cast<V_HFILE>(reinterpret_cast<intptr_t>(&in));
  const int32_t stride = (width * bpp + 31) / 32 * 4;
  Bytes row(static_cast<size_t>(width) * 4 + rle_plain_copy::kRowSlack);
  Bytes buffer(static_cast<size_t>(capacity));
  rle_plain_copy::ReadState rs;
  rs.buffer = buffer.data();
  rs.capacity = capacity;
  rs.valid = capacity;
  rs.position = capacity + 1;
  rle_plain_copy::_RLEDATA rle;
  std::memset(&rle, 0, sizeof rle);
  std::vector<Bytes> rows;
  for (int32_t r = 0; r < height; ++r) {
    if (bpp == 8) rle_plain_copy::DecodeRle8RowHere(row.data(), file, stride, static_cast<int64_t>(row.size()), &rs, &rle);
    else rle_plain_copy::DecodeRle4RowHere(row.data(), file, stride, static_cast<int64_t>(row.size()), &rs, &rle);
    rows.emplace_back(row.begin(), row.begin() + stride);
  }
  return rows;
}

TEST(RleStreams, RandomStreamsDecodeAsThePlainDecoderDoes) {
  std::mt19937 rng(20261226);
  const int32_t widths[] = {1, 2, 3, 7, 16, 31, 32, 33, 63, 65, 100, 257, 640};
  const int32_t buffers[] = {1, 7, 300, 301, 4096, 65536};

  for (const int32_t bpp : {8, 4}) {
    for (const int32_t width : widths) {
      for (const int32_t capacity : buffers) {
        for (int trial = 0; trial < 3; ++trial) {
          const int32_t height = 1 + static_cast<int32_t>(rng() % 12);
          const Bytes stream = RandomStream(&rng, width, height, bpp, trial == 2);
          int32_t status = 0;
          const Delivered got = Decode(stream, width, height, bpp, capacity, &status);
          const std::vector<Bytes> want = Reference(stream, width, height, bpp, capacity);
          const std::string what = "RLE" + std::to_string(bpp) + " width " + std::to_string(width) +
                                   " buffer " + std::to_string(capacity) + " trial " +
                                   std::to_string(trial);
          ASSERT_STATUS(status, SUCCESS) << what;
          ASSERT_EQ(got.rows.size(), want.size()) << what;
          for (size_t r = 0; r < want.size(); ++r) {
            ASSERT_EQ(got.rows[r], want[r]) << what << " row " << r;
          }
          ASSERT_EQ(DecodePlainCopy(stream, width, height, bpp, capacity), want) << what << ", plain copy";

        }
      }
    }
  }
}

// Streams as photographs give them, mostly runs of every length (single
// pixels, a few, more than a block, up to 255) with short literals between,
// over rows wide enough that most codes are far from the row's end: the
// codes there take the decoders' unclipped road, where RLE4 pairs pixels in
// registers by the parity of x. Every run length and literal length meets
// both parities; a few deltas and early ends still pass over pixels.
Bytes RunHeavyStream(std::mt19937* rng, int32_t width, int32_t height, int32_t bpp) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng); };
  Bytes s;
  for (int32_t r = 0; r < height; ++r) {
    int32_t x = 0;
    while (x < width) {
      const int kind = pick(0, 99);
      if (kind < 85) {
        const int size = pick(0, 9);
        const int n = size < 4 ? 1 : size < 7 ? pick(2, 16) : size < 9 ? pick(17, 140) : pick(141, 255);
        s.push_back(static_cast<uint8_t>(n));
        s.push_back(static_cast<uint8_t>(pick(0, 255)));
        x += n;
      } else if (kind < 98) {
        const int n = pick(0, 7) == 0 ? pick(3, 255) : pick(3, 9);
        s.push_back(0);
        s.push_back(static_cast<uint8_t>(n));
        const int bytes = bpp == 8 ? n : (n + 1) / 2;
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<uint8_t>(pick(0, 255)));
        if ((bytes & 1) != 0) s.push_back(static_cast<uint8_t>(pick(0, 255)));
        x += n;
      } else if (kind < 99) {
        Put(&s, {0, 2, pick(0, 9), 0});
        x += 1;
      } else {
        break;
      }
    }
    s.push_back(0);
    s.push_back(0);
  }
  Put(&s, {0, 1});
  return s;
}

TEST(RleStreams, RunHeavyStreamsDecodeAsThePlainDecoderDoes) {
  std::mt19937 rng(1226);
  const int32_t widths[] = {255, 256, 300, 511, 1000, 2049};
  const int32_t buffers[] = {1, 301, 4096, 65536};
  for (const int32_t bpp : {8, 4}) {
    for (const int32_t width : widths) {
      for (const int32_t capacity : buffers) {
        const int32_t height = 2 + static_cast<int32_t>(rng() % 6);
        const Bytes stream = RunHeavyStream(&rng, width, height, bpp);
        int32_t status = 0;
        const Delivered got = Decode(stream, width, height, bpp, capacity, &status);
        const std::vector<Bytes> want = Reference(stream, width, height, bpp, capacity);
        const std::string what =
            "RLE" + std::to_string(bpp) + " width " + std::to_string(width) + " buffer " + std::to_string(capacity);
        ASSERT_STATUS(status, SUCCESS) << what;
        ASSERT_EQ(got.rows.size(), want.size()) << what;
        for (size_t r = 0; r < want.size(); ++r) ASSERT_EQ(got.rows[r], want[r]) << what << " row " << r;
        ASSERT_EQ(DecodePlainCopy(stream, width, height, bpp, capacity), want) << what << ", plain copy";
      }
    }
  }
}

// Rows that a delta or an early end leaves partly empty come out with zeros
// there, also where the rows before them were full: the wide road writes
// over the last row's bytes instead of clearing the row first.
TEST(RleStreams, PassedOverPixelsAreZeroAfterFullRows) {
  for (const int32_t bpp : {8, 4}) {
    const int32_t width = 200;
    Bytes s;
    const int full = 200;
    Put(&s, {full, 0xEE, 0, 0});             // row 0: every pixel set
    Put(&s, {5, 0x77, 0, 2, 50, 0, 3, 0x11, 0, 0});  // row 1: a hole, then an early end
    Put(&s, {full, 0xEE, 0, 0});             // row 2: full again
    Put(&s, {0, 2, 7, 1});                   // row 3: ends at once, row 4 starts at 7
    Put(&s, {1, 0x99, 0, 1});                // row 4: one pixel, end of bitmap
    for (const int32_t capacity : {1, 65536}) {
      int32_t status = 0;
      const Delivered got = Decode(s, width, 6, bpp, capacity, &status);
      ASSERT_STATUS(status, SUCCESS);
      const std::vector<Bytes> want = Reference(s, width, 6, bpp, capacity);
      ASSERT_EQ(got.rows.size(), want.size());
      for (size_t r = 0; r < want.size(); ++r) EXPECT_EQ(got.rows[r], want[r]) << "RLE" << bpp << " row " << r;
    }
  }
}

}  // namespace
