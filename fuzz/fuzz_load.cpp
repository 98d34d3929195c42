// The load on any bytes, both roads. The last input byte chooses the road;
// the bytes before it give the call's parameters (see the two readers
// below), and what is left in front of them is the file. The host's pixel
// limit is small, so a tiny file that claims a huge picture costs nothing.
// A chosen host call may be made to fail, and the row observer may stop the
// load at a chosen row; whatever happens, the host must hold nothing after.
#include <cstdint>
#include <cstdio>

#include "BmpHost.h"
#include "FuzzSupport.h"
#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"

namespace {

// Large enough for every picture in the corpus (256 x 256 icons), small enough
// that one input never spends long filling and exporting a bitmap.
constexpr uint64_t kMaxPixels = uint64_t{1} << 16;
constexpr int32_t kObserverStop = -1000;
constexpr int kFaultKinds = static_cast<int>(dibkit::FaultKind::kCount);

// Read buffer sizes: half of them tiny (1 to 64 bytes, where refills split
// RLE codes and pad bytes), the rest up to 32766, the default, 0 and -1.
int32_t PickBufferSize(uint16_t v) {
  if (v & 0x8000) return 1 + (v & 0x3F);
  if (v == 0) return 0;
  if (v == 1) return -1;
  if (v == 0x7FFF) return dibkit::kDefaultReadBufferSize;
  return v;
}

// Fault byte: below kFaultKinds * 8 it arms the n-th call (1..8) of a kind.
void MaybeArmFault(uint8_t f) {
  if (f < kFaultKinds * 8) {
    dibkit::faults::Arm(static_cast<dibkit::FaultKind>(f % kFaultKinds), 1 + f / kFaultKinds);
  }
}

// Flags byte: bit 0 tolerate short reads, bit 1 use the band, bit 2 stop
// at row (flags >> 3).
void SetCommon(dibkit::LoadOptions* o, uint8_t flags, fz::Trailer* t) {
  o->maxPixels = kMaxPixels;
  o->readBufferSize = PickBufferSize(t->U16());
  o->tolerateShortRead = flags & 1;
  if (flags & 2) {
    o->useBand = true;
    o->bandStart = static_cast<int8_t>(t->U8());
    o->bandTop = static_cast<int8_t>(t->U8());
    o->bandRows = static_cast<int8_t>(t->U8());
  }
  if (flags & 4) {
    const int32_t stopAt = flags >> 3;
    o->rowObserver = [stopAt](int32_t index, uint32_t) {
      return index == stopAt ? kObserverStop : SUCCESS;
    };
  }
}

// Writes the rest of the input as the file, runs one load on it with the
// chosen fault armed, exports a loaded bitmap (the export walks every pixel,
// palette entry and region bit) and checks that everything was released.
template <class LoadFn>
void RunLoad(const fz::Trailer& t, uint8_t fault, const char* what, LoadFn load) {
  fz::MemFile& file = fz::MemFile::Get();
  file.Write(t.Data(), t.Size());
  {
    dibkit::Bitmap bitmap;
    dibkit::LoadReport report;
    MaybeArmFault(fault);
    const int32_t status = load(file.Path(), &bitmap, &report);
    dibkit::faults::Disarm();
    if (status == SUCCESS && bitmap.HasPixels()) {
      dibkit::Rgba rgba;
      (void)dibkit::ToRgba(bitmap, &rgba);
    }
  }
  fz::CheckLedgerBalanced(what);
}

// Header road: page, flags, buffer size [, band start, top, rows], fault.
void LoadWithHeaders(fz::Trailer t) {
  dibkit::LoadOptions options;
  options.page = static_cast<int8_t>(t.U8());
  const uint8_t flags = t.U8();
  SetCommon(&options, flags, &t);
  const uint8_t fault = t.U8();

  RunLoad(t, fault, "dibkit::Load", [&](const std::string& path, dibkit::Bitmap* b, dibkit::LoadReport* r) {
    return dibkit::Load(path, options, b, r);
  });
}

// Raw road: format, bits per pixel, width, height, flags, buffer size
// [, band], offset flags and offset, masks, fault.
void LoadRaw(fz::Trailer t) {
  static constexpr int32_t kDepths[] = {1, 4, 8, 16, 24, 32};
  dibkit::RawOptions options;
  options.format = FMT_RAW + (t.U8() & 3);
  const uint8_t bpp = t.U8();
  options.bitsPerPixel = bpp < 0xF0 ? kDepths[bpp % 6] : static_cast<int32_t>(bpp & 0x3F);
  options.width = static_cast<int16_t>(t.U16());
  options.height = static_cast<int16_t>(t.U16());
  const uint8_t flags = t.U8();
  SetCommon(&options, flags, &t);
  const uint8_t extra = t.U8();
  if (extra & 1) {
    options.useOffset = true;
    options.offset = (extra & 2) ? ~uint64_t{0} - t.U16() : t.U16();
  }
  if (extra & 4) {
    options.hasPalette = true;
    for (int i = 0; i < 256; ++i) {
      options.palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                            static_cast<uint8_t>(i * 7), 0};
    }
  }
  if (extra & 8) {
    options.hasMasks = true;
    for (uint32_t& m : options.masks) m = t.U32();
  }
  const uint8_t fault = t.U8();

  RunLoad(t, fault, "dibkit::LoadRaw", [&](const std::string& path, dibkit::Bitmap* b, dibkit::LoadReport* r) {
    return dibkit::LoadRaw(path, options, b, r);
  });
}

void Push16(fz::Bytes* b, uint16_t v) {  // as Trailer::U16 reads it back
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

}  // namespace

namespace fz {
// Each saved file on the header road with pages 1 and 2, a 1-byte, an odd
// and the default read buffer, and once tolerating short reads.
std::vector<Bytes> ReplayVariants(const Bytes& file) {
  struct Variant { int8_t page; uint8_t flags; uint16_t buffer; };
  static constexpr Variant kVariants[] = {
      {1, 0, 0x7FFF},  // the default buffer
      {1, 0, 0x8000},  // 1 byte
      {1, 0, 0x8006},  // 7 bytes
      {2, 0, 4001},
      {1, 1, 1000},    // tolerating short reads
  };
  std::vector<Bytes> out;
  for (const Variant& v : kVariants) {
    Bytes input = file;
    input.push_back(0xFF);  // fault byte: none
    Push16(&input, v.buffer);
    input.push_back(v.flags);
    input.push_back(static_cast<uint8_t>(v.page));
    input.push_back(0);  // road: headers
    out.push_back(std::move(input));
  }
  return out;
}
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Trailer t(data, size);
  const uint8_t road = t.U8();
  if (road & 1) {
    LoadRaw(t);
  } else {
    LoadWithHeaders(t);
  }
  return 0;
}
