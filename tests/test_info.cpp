// The information query, fltInfoBMP, on files built byte by byte: every road
// (bitmap, bitmap array, OS/2 headers, icon and cursor containers, PNG images),
// every status, the fields written before a failure, and the host's file and
// memory left as they were. Then a fault sweep over every allocation, read and
// seek, the shared corpus, and queries on several threads at once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"
#include "dibkit/png.h"

namespace {

using dibkit::FaultKind;
using dt::ByteBuilder;
using dt::Bytes;

// As a height, kMin has no positive counterpart in 32 bits, so it cannot be turned into a row
// count and is refused. kMin + 1 negates to exactly kMax and is the tallest top-down image the
// cases accept.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Every byte of the _FILEINFO starts as this, so that a field the query must
// leave alone shows whether it was touched.
constexpr uint8_t kSentinelByte = 0xA5;
// The three constants below are the same byte pattern read at each field's width, so they must
// change together with kSentinelByte. As a signed 32-bit value this is -1515870811, which no case
// expects as a real answer.
constexpr int32_t kSentinel32 = static_cast<int32_t>(0xA5A5A5A5u);
constexpr uint64_t kSentinel64 = 0xA5A5A5A5A5A5A5A5ull;
constexpr char16_t kSentinelChar = 0xA5A5;

// libpng colour types, for EncodePng.
constexpr int kPngGray = 0;
constexpr int kPngRgb = 2;

// ---------------------------------------------------------------------------
// Fixtures.

Bytes Masks(uint32_t r, uint32_t g, uint32_t b) { return ByteBuilder().U32(r).U32(g).U32(b).Build(); }
// Red takes bits 11 to 15, green 5 to 10 and blue 0 to 4. Written as three little-endian words,
// the last set byte is the first byte of the blue mask, with three zero bytes behind it; the cases
// that cut a file inside the masks count on that.
const Bytes kMasks565 = Masks(0xF800, 0x07E0, 0x001F);
// The same layout with five bits of green. The query has no order of its own for it: the cases
// expect plain ORDER_BGR, the answer also given when no masks can be read.
const Bytes kMasks555 = Masks(0x7C00, 0x03E0, 0x001F);

// A "BM" file with a 40-byte header, `behind` right after it (palette or
// masks) and a few pixel bytes.
Bytes Bm40(int32_t w, int32_t h, uint16_t bpp, uint32_t compression = 0, int32_t xppm = 0,
           int32_t yppm = 0, const Bytes& behind = {}) {
  // The 16 pixel bytes are a token amount, whatever the width and height say. The query answers
  // from the header alone, so a 70-byte file can claim a row of 134217727 pixels and still be a
  // good case.
  ByteBuilder b;
  b.FileHeader(static_cast<uint32_t>(54 + behind.size()))
      .Info40(w, h, bpp, compression, 0, xppm, yppm)
      .Raw(behind)
      .Fill(16, 0x11)
      .Finish();
  return b.Build();
}

// The fields of a bitmap header of any size from 16 up, laid out as the
// 64-byte OS/2 2.x header (with `masks` at header byte 40 when given). Bytes
// past `size` are still written: they play the part of whatever follows a
// short header, which the query must not take for header fields.
Bytes BitmapHeader(uint32_t size, int32_t w, int32_t h, uint16_t bpp, uint32_t compression,
                   int32_t xppm, int32_t yppm, const Bytes& masks = {}) {
  // The fields up to the important colours fill exactly 40 bytes, so the masks land at header byte
  // 40 without padding. They may take at most 24 bytes, the room left before byte 64.
  ByteBuilder b;
  b.U32(size).I32(w).I32(h).U16(1).U16(bpp).U32(compression).U32(0).I32(xppm).I32(yppm);
  b.U32(0).U32(0);  // colours used, important colours
  b.Raw(masks);
  b.Fill(64 - b.Size());
  // Headers of 108 and 124 bytes get zeros for the rest. A size below 64 adds nothing here, and
  // the result is then still 64 bytes long.
  if (size > 64) b.Fill(size - 64);
  return b.Build();
}

// A "BM" file with a header from BitmapHeader.
Bytes BmSized(uint32_t size, int32_t w, int32_t h, uint16_t bpp, uint32_t compression = 0,
              int32_t xppm = 0, int32_t yppm = 0, const Bytes& masks = {}) {
  // The header starts at file byte 14, so masks given here lie at bytes 54 to 65 of the file, the
  // same place where Bm40 puts what follows its 40-byte header.
  const Bytes header = BitmapHeader(size, w, h, bpp, compression, xppm, yppm, masks);
  ByteBuilder b;
  b.FileHeader(static_cast<uint32_t>(14 + header.size())).Raw(header).Fill(16, 0x22).Finish();
  return b.Build();
}

// An OS/2 bitmap array holding `element` (a "BM" file) as its first image.
Bytes BitmapArray(const Bytes& element) {
  // The array header is 14 bytes long, so the element's own "BM" stands at byte 14 and its bitmap
  // header at byte 28. Masks 40 bytes into that header therefore begin at byte 68.
  ByteBuilder b;
  b.Ascii("BA").U32(14).U32(0).U16(0).U16(0).Raw(element);
  return b.Build();
}

// One image of an icon or cursor file and its directory entry.
struct IconImage {
  // The entry's fields are set apart from the data on purpose: a case can give an entry that
  // disagrees with the image header behind it, or one that points outside the file.
  Bytes data;
  // A zero in the width or height byte is how an icon directory writes 256. The case must set it
  // itself; nothing here derives it from the image.
  uint8_t widthByte = 32;
  uint8_t heightByte = 32;
  uint16_t bits = 0;                    // entry byte 6
  std::optional<uint32_t> sizeField = std::nullopt;    // default: data.size()
  std::optional<uint32_t> offsetField = std::nullopt;  // default: where the data is placed
};

// Directory header, entries, then the images' data one after the other.
Bytes IconFile(uint16_t type, const std::vector<IconImage>& images,
               std::optional<uint16_t> count = std::nullopt) {
  ByteBuilder b;
  b.U16(0).U16(type).U16(count.value_or(static_cast<uint16_t>(images.size())));
  // The first image follows the directory: byte 22 with one entry, 38 with two, 54 with three.
  // Several cases cut their file at positions worked out from these numbers.
  uint32_t at = static_cast<uint32_t>(6 + 16 * images.size());
  for (const IconImage& im : images) {
    b.U8(im.widthByte).U8(im.heightByte).U8(0).U8(0).U16(0).U16(im.bits);
    b.U32(im.sizeField.value_or(static_cast<uint32_t>(im.data.size())));
    b.U32(im.offsetField.value_or(at));
    // The position moves on by the real length of the data, even when the entry claims another
    // size or offset. One false entry thus leaves the offsets of the images after it right.
    at += static_cast<uint32_t>(im.data.size());
  }
  for (const IconImage& im : images) b.Raw(im.data);
  return b.Build();
}

// A bitmap image of an icon: 40-byte header whose height field counts image
// and mask rows, `behind` (masks), palette, image rows and AND mask.
Bytes IconBitmap(int32_t w, int32_t h, uint16_t bpp, uint32_t compression = 0, int32_t xppm = 0,
                 int32_t yppm = 0, const Bytes& behind = {},
                 std::optional<int32_t> heightField = std::nullopt) {
  // The height field defaults to twice the image height, as icons store it. heightField overrides
  // only what the header says; the rows written still follow h, so a field of -7 can stand over
  // three real rows.
  ByteBuilder b;
  b.Info40(w, heightField.value_or(2 * h), bpp, compression, 0, xppm, yppm).Raw(behind);
  if (bpp <= 8) b.Palette4(1 << bpp);
  // Rows are padded to whole 32-bit words. For 32 pixels at 4 bits that is 128 bits, (128 + 31) /
  // 32 = 4 words, 16 bytes; the 1-bit mask row of the same width takes 4 bytes.
  const size_t stride = ((size_t(bpp) * size_t(w) + 31) / 32) * 4;
  const size_t maskStride = ((size_t(w) + 31) / 32) * 4;
  // The row count is the height without its sign, so a negative h would still give a positive
  // amount of data. The mask rows are zero.
  b.Fill(stride * size_t(h > 0 ? h : -h), 0x33).Fill(maskStride * size_t(h > 0 ? h : -h), 0x00);
  return b.Build();
}

// PNG streams made by the host's own encoder.
Bytes PngRgb(int32_t w, int32_t h, int32_t xDpi = 0, int32_t yDpi = 0) {
  // The encoder gets rows packed without padding, so 5 x 3 pixels are 45 bytes. The samples run
  // through a simple pattern so that the picture is not one flat colour.
  std::vector<uint8_t> rows(size_t(w) * 3 * size_t(h));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out;
  // EXPECT rather than ASSERT, here and in the other helpers that return a value: a failing ASSERT
  // returns without one and compiles only in functions returning void.
  EXPECT_TRUE(dibkit::EncodePng(rows.data(), w, h, kPngRgb, 8, nullptr, 0, nullptr, 0, xDpi, yDpi, &out));
  return out;
}
// Every sample is 0x80, alpha included, so the pixels are half transparent. The cases expect the
// resulting stream to be reported with 32 bits per pixel.
Bytes PngRgba(int32_t w, int32_t h) {
  std::vector<uint8_t> rgba(size_t(w) * 4 * size_t(h), 0x80);
  std::vector<uint8_t> out;
  EXPECT_TRUE(dibkit::EncodePngRgba(rgba.data(), w, h, &out));
  return out;
}
// One byte per pixel, packed. It gives the cases a stream whose own depth of 8 lies below the 16
// bits an entry may claim.
Bytes PngGray8(int32_t w, int32_t h) {
  std::vector<uint8_t> rows(size_t(w) * size_t(h), 0x40);
  std::vector<uint8_t> out;
  EXPECT_TRUE(dibkit::EncodePng(rows.data(), w, h, kPngGray, 8, nullptr, 0, nullptr, 0, 0, 0, &out));
  return out;
}
// Eight signature bytes and a little junk: a PNG image for the filter, for
// tests whose callback does not decode.
Bytes FakePng(bool alternateSignature = false, size_t junk = 24) {
  ByteBuilder b;
  if (alternateSignature) {
    // Differs from the standard PNG signature in its last two bytes. A case expects an icon image
    // that begins this way to go to the callback like any other PNG.
    b.Raw({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x0D, 0x05});
  } else {
    b.Raw({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  }
  // With the default of 24 the whole stream is 32 bytes. No chunk in it is valid, so a case that
  // needs a successful answer has to bring a FakeAnswer.
  for (size_t i = 0; i < junk; ++i) b.U8(static_cast<uint8_t>(i));
  return b.Build();
}

// ---------------------------------------------------------------------------
// A pfnInfoFromMemory of the test's own: answers what the answer in force says
// and records what it was handed.
struct FakeAnswer {
  // Any status other than SUCCESS is returned before the record is written, so the remaining
  // members then have no effect.
  int32_t status = SUCCESS;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  int32_t view = VIEW_TOP_DOWN;
  int32_t order = ORDER_BGR;
  int32_t xres = 0;
  int32_t yres = 0;
  const char16_t* compression = u"PNG";  // nullptr: 20 characters, no NUL
};

// What the last callback received. RunQuery clears it before each query, so calls counts the
// callbacks of one query.
struct FakeSeen {
  int calls = 0;
  _FILEINFO record{};       // the record as the filter handed it over
  uint32_t structSize = 0;
  uint64_t bufferSize = 0;
  // Starts at a value the query should not pass, as does the options pointer below. A test that
  // finds 0 and nullptr here knows they were really handed over and are not just the defaults.
  int32_t flags = -1;
  _FILEOPTIONS* options = reinterpret_cast<_FILEOPTIONS*>(1);
  Bytes buffer;
};

// Not owned: it points at one of the constant answers. It is a plain global without a lock, so
// only queries run one at a time may use the fake callback; the concurrency test uses the host's.
const FakeAnswer* g_answer = nullptr;  // set by the harness for one call
FakeSeen g_seen;

int32_t FakeInfoFromMemory(uint8_t* pBuffer, _FILEINFO* pFileInfo, uint32_t uStructSize,
                           uint64_t uBufferSize, int32_t nFlags, _FILEOPTIONS* pOptions) {
  g_seen.calls++;
  // Copied before anything is answered, because the fields are overwritten further down and the
  // test wants the record as it came in.
  std::memcpy(&g_seen.record, pFileInfo, sizeof g_seen.record);
  g_seen.structSize = uStructSize;
  g_seen.bufferSize = uBufferSize;
  g_seen.flags = nFlags;
  g_seen.options = pOptions;
  // The bytes are copied out, since the query gives its block back before RunQuery ends and a kept
  // pointer would dangle.
  g_seen.buffer.assign(pBuffer, pBuffer + uBufferSize);
  const FakeAnswer& a = *g_answer;
  // Leaving the record untouched on failure lets the cases show that the query then reports only
  // the page fields and passes the status on.
  if (a.status != SUCCESS) return a.status;
  // The answer names the format of a bare PNG, while the cases expect FMT_ICO_PNG. A query that
  // copied this field along with the others would fail them.
  pFileInfo->Format = FMT_PNG;
  pFileInfo->Width = a.width;
  pFileInfo->Height = a.height;
  pFileInfo->BitsPerPixel = a.bitsPerPixel;
  pFileInfo->ViewPerspective = a.view;
  pFileInfo->Order = a.order;
  pFileInfo->XResolution = a.xres;
  pFileInfo->YResolution = a.yres;
  // A given name must have at most 19 characters, so that it and its NUL fit the field's 20.
  if (a.compression) {
    std::u16string s(a.compression);
    std::copy(s.begin(), s.end(), pFileInfo->Compression);
    pFileInfo->Compression[s.size()] = 0;
  } else {
    // Fills the field with the letters A to T and no NUL. A query that copied up to a terminator
    // would run past the field; the matching case expects the first 19 letters and a NUL.
    for (int i = 0; i < 20; ++i) pFileInfo->Compression[i] = static_cast<char16_t>(u'A' + i);
  }
  return SUCCESS;
}

// ---------------------------------------------------------------------------
// What a case expects of the _FILEINFO: a field without a value must keep the
// sentinel the harness put there.
struct Want {
  std::optional<int32_t> format = std::nullopt;
  std::optional<int32_t> width = std::nullopt;
  std::optional<int32_t> height = std::nullopt;
  std::optional<int32_t> bpp = std::nullopt;
  std::optional<uint64_t> sizeMem = std::nullopt;
  std::optional<std::u16string> compression = std::nullopt;
  std::optional<int32_t> view = std::nullopt;
  std::optional<int32_t> order = std::nullopt;
  std::optional<int32_t> page = std::nullopt;
  std::optional<int32_t> totalPages = std::nullopt;
  std::optional<int32_t> xres = std::nullopt;
  std::optional<int32_t> yres = std::nullopt;
};

// An empty want becomes the sentinel, so one comparison covers both rules: the field has the given
// value, or nothing wrote to it. The message says which of the two was broken.
void ExpectField(const char* name, int32_t have, const std::optional<int32_t>& want) {
  EXPECT_EQ(have, want.value_or(kSentinel32)) << name << (want ? "" : " (must be left alone)");
}

// Checks the whole record, not just the fields a case names. A case that leaves out a field the
// query does write therefore fails, which makes each Want a full list of what was written.
void ExpectInfo(const _FILEINFO& fi, const Want& w) {
  ExpectField("Format", fi.Format, w.format);
  ExpectField("Width", fi.Width, w.width);
  ExpectField("Height", fi.Height, w.height);
  ExpectField("BitsPerPixel", fi.BitsPerPixel, w.bpp);
  // Compared by itself because it is the one 64-bit field. Some sizes need that: one image of
  // 4-byte rows and 2147483647 lines takes 8589934588 bytes.
  EXPECT_EQ(fi.SizeMem, w.sizeMem.value_or(kSentinel64)) << "SizeMem";
  ExpectField("ViewPerspective", fi.ViewPerspective, w.view);
  ExpectField("Order", fi.Order, w.order);
  ExpectField("PageNumber", fi.PageNumber, w.page);
  ExpectField("TotalPages", fi.TotalPages, w.totalPages);
  ExpectField("XResolution", fi.XResolution, w.xres);
  ExpectField("YResolution", fi.YResolution, w.yres);
  // The compression name is written up to its NUL; the characters behind it
  // stay as they were.
  size_t n = 0;
  if (w.compression) {
    // Counts the NUL as written. For "PNG" n is 4 and characters 4 to 19 must still be sentinels;
    // for a 19-character name n is 20 and the loop below has nothing to check; without a name all
    // 20 are checked.
    n = w.compression->size() + 1;
    EXPECT_EQ(std::u16string(fi.Compression, fi.Compression + w.compression->size()), *w.compression);
    EXPECT_EQ(fi.Compression[w.compression->size()], 0) << "Compression NUL";
  }
  for (size_t i = n; i < 20; ++i) EXPECT_EQ(fi.Compression[i], kSentinelChar) << "Compression[" << i << "]";
  // Fields the query never writes.
  EXPECT_EQ(fi.StructSize, static_cast<uint32_t>(kSentinel32));
  // Flags and StructSize stay at the sentinel, so the query neither fills them in nor refuses a
  // record whose StructSize is nonsense.
  EXPECT_EQ(fi.Flags, static_cast<uint32_t>(kSentinel32));
  EXPECT_TRUE(std::all_of(fi.HostReserved, fi.HostReserved + sizeof fi.HostReserved,
                          [](uint8_t v) { return v == kSentinelByte; }));
}

// One file, one page and the full expected result. The same list drives the plain run and the
// fault sweep, so a new case is swept as well without further work.
struct InfoCase {
  std::string name;
  Bytes file;
  int32_t status = SUCCESS;
  Want want = {};
  int32_t page = 1;
  std::optional<int32_t> optionsPage = std::nullopt;  // PageNumber of the options after the call (default: as given)
  const FakeAnswer* fake = nullptr;    // pfnInfoFromMemory of the test instead of the host's
  // Must be set when the masks lie beyond what the first read brings in. The fault sweep uses it
  // to tell the one read and seek whose failure does not fail the query.
  bool masksFromFile = false;          // the last seek and read fetch bit-field masks
};

// The n-th call of this kind fails, counted from 1.
struct Fault {
  FaultKind kind;
  uint64_t n;
};

// Everything a test may look at after the temporary file, the handle and the options are gone, so
// the values are copied here.
struct Outcome {
  int32_t status = 0;
  _FILEINFO info;
  int32_t optionsPage = 0;
  bool fired = false;
  uint64_t allocs = 0;     // V_LocalAlloc calls the query made
  uint64_t peakBytes = 0;  // most memory the query held at once
  uint64_t reads = 0;
  uint64_t seeks = 0;
};

// Runs the query as a host would: the test opens the file, hands the handle
// over, and afterwards proves that the handle is still open and usable, that
// the query opened and closed nothing, and, once the test has closed it, that
// nothing is left allocated or open. A fault, when given, is armed only
// around the query itself.
Outcome RunQuery(const Bytes& file, int32_t page, const FakeAnswer* fake,
                 const Fault* fault = nullptr) {
  // The steps below depend on their order: open, clear the ledger, arm, query, disarm, take the
  // counts, and only then use and close the handle.
  Outcome out;
  dt::TempFile tf(file);
  const std::u16string name = tf.Path16();
  const V_HFILE h = V_RedirectedOpen(name.c_str(), 0, 0x100);
  // Reported and then left by hand, as the function returns a value. Going on with an invalid
  // handle would only bury the real failure under others.
  EXPECT_NE(h, V_HFILE_INVALID);
  if (h == V_HFILE_INVALID) return out;

  // Also covers StructSize and Flags, which the test does not set, so a write to those shows up
  // too.
  std::memset(&out.info, kSentinelByte, sizeof out.info);
  _FILEOPTIONS options;
  std::memset(&options, 0, sizeof options);
  options.uStructSize = sizeof options;
  // The query may change this: a page out of range is clamped and written back, which is why it is
  // read out again after the call.
  options.PageNumber = page;
  _INFODISPATCH d;
  std::memset(&d, 0, sizeof d);
  d.uStructSize = sizeof d;
  d.hFile = h;
  d.pFileInfo = &out.info;
  d.pLoadOptions = &options;
  d.pfnInfoFromMemory = fake ? FakeInfoFromMemory : dibkit_InfoFromMemory;
  // Both globals must be set before the call. With the host's decoder the answer is null, and the
  // fake callback that would follow it is not installed.
  g_answer = fake;
  g_seen = FakeSeen{};

  // Cleared after the test's own open, so the counts taken below belong to the query alone.
  dibkit::ledger::Reset();
  const uint64_t opens = dibkit::ledger::Opens();
  const uint64_t closes = dibkit::ledger::Closes();
  // Armed as late as possible, so that opening the file and setting up cannot use up the fault.
  if (fault) dibkit::faults::Arm(fault->kind, fault->n);
  out.status = fltInfoBMP(&d);
  // Whether the fault fired is asked before disarming, and disarming comes before the test's own
  // seek and read below, which could otherwise be the calls that fail.
  if (fault) {
    out.fired = dibkit::faults::Fired();
    dibkit::faults::Disarm();
  }
  // Taken before the checks on the handle, because those go through the same host functions and
  // would be counted as the query's.
  out.allocs = dibkit::ledger::Calls(FaultKind::kAlloc);
  out.reads = dibkit::ledger::Calls(FaultKind::kRead);
  out.seeks = dibkit::ledger::Calls(FaultKind::kSeek);
  out.peakBytes = dibkit::ledger::Snapshot().peakBytes;
  out.optionsPage = options.PageNumber;
  // The handle belongs to the host. Without this a query that closed it and opened the file again
  // for itself could pass the later checks.
  EXPECT_EQ(dibkit::ledger::Opens(), opens) << "the query opened a file";
  EXPECT_EQ(dibkit::ledger::Closes(), closes) << "the query closed a file";

  // The handle is still the host's and still works.
  EXPECT_EQ(V_RedirectedSeek(h, 0, 0), 0);
  // An empty file has no first byte to compare; for it the seek alone shows that the handle still
  // works.
  if (!file.empty()) {
    uint8_t first = 0;
    EXPECT_EQ(V_RedirectedRead(h, &first, 1), 1);
    EXPECT_EQ(first, file[0]);
  }
  V_RedirectedClose(h);
  // Checked only once the handle is closed, since an open handle would itself keep the ledger from
  // balancing. This holds after injected faults too, so each failing road must free its block.
  EXPECT_TRUE(dt::LedgerBalanced());
  return out;
}

Outcome RunCase(const InfoCase& c, const Fault* fault = nullptr) {
  return RunQuery(c.file, c.page, c.fake, fault);
}

// ---------------------------------------------------------------------------
// The cases.

const FakeAnswer kAnswer5x3x24{.width = 5, .height = 3, .bitsPerPixel = 24, .xres = 96, .yres = 72};
// An arbitrary status that the query must return unchanged. It also serves where the callback must
// not be reached at all: if it were, this number would come out.
const FakeAnswer kAnswerFailing{.status = -4321};
// The null name selects the 20 letters without a NUL.
const FakeAnswer kAnswerLongName{.width = 4, .height = 4, .bitsPerPixel = 32, .compression = nullptr};
// At 32 bits per pixel this width makes 68719476704 bits in a row, far past 32 bits, so the size
// check has to refuse an answer that the callback called a success.
const FakeAnswer kAnswerHugeWidth{.width = kMax, .height = 1, .bitsPerPixel = 32};
// The opposite of what the other answers say about view and order, so that a query which assumed
// top-down BGR for PNG images would be found out.
const FakeAnswer kAnswerBottomUpRgb{.width = 8, .height = 2, .bitsPerPixel = 8, .view = VIEW_BOTTOM_UP,
                                    .order = ORDER_RGB, .compression = u"Deflate"};

// The host decoder's verdict on a stream, for the cases that hand it one it
// may refuse: the query passes whatever it says through.
int32_t DecoderVerdict(const Bytes& stream) {
  // The callback takes a pointer to writable bytes, so it gets a copy and the caller's stream
  // stays as it is. The record is zeroed with its StructSize set, just as the query prepares its
  // own.
  Bytes copy = stream;
  _FILEINFO fi;
  std::memset(&fi, 0, sizeof fi);
  fi.StructSize = sizeof fi;
  return dibkit_InfoFromMemory(copy.data(), &fi, sizeof fi, copy.size(), 0, nullptr);
}

// Builds the whole list anew on each call, encoding the PNG streams and asking the decoder for its
// verdicts on the way. The sizeMem values are row bytes, padded to 4, times rows.
std::vector<InfoCase> Cases() {
  std::vector<InfoCase> v;

  // --- Windows bitmaps with a 40-byte header -------------------------------
  v.push_back({.name = "bm24_2x2_top_down_x_resolution_only",
               .file = Bm40(2, -2, 24, 0, 2835, 0),
               .want = {.format = FMT_BMP, .width = 2, .height = 2, .bpp = 24, .sizeMem = 16,
                        .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .xres = 72}});
  // A resolution of 0 in a 40-byte header leaves the field untouched, so only yres is wanted: 3780
  // pixels per metre are 96 per inch. Images of 8 bits or fewer have ORDER_RGB.
  v.push_back({.name = "bm8_rle8_bottom_up",
               .file = Bm40(4, 4, 8, 1, 0, 3780),
               .want = {.format = FMT_BMP_RLE, .width = 4, .height = 4, .bpp = 8, .sizeMem = 16,
                        .compression = u"Run Length", .view = VIEW_BOTTOM_UP, .order = ORDER_RGB,
                        .yres = 96}});
  v.push_back({.name = "bm4_rle4",
               .file = Bm40(5, 2, 4, 2),
               .want = {.format = FMT_BMP_RLE, .width = 5, .height = 2, .bpp = 4, .sizeMem = 8,
                        .compression = u"Run Length", .view = VIEW_BOTTOM_UP, .order = ORDER_RGB}});
  // Compression 5 is none of the run-length methods, yet it is reported as one: apart from 0 and
  // 3, the cases treat a value here as compressed. The size is still that of the unpacked image,
  // 72 bits or 12 bytes a row.
  v.push_back({.name = "bm_unknown_compression_counts_as_compressed",
               .file = Bm40(3, 1, 24, 5),
               .want = {.format = FMT_BMP_RLE, .width = 3, .height = 1, .bpp = 24, .sizeMem = 12,
                        .compression = u"Run Length", .view = VIEW_BOTTOM_UP, .order = ORDER_BGR}});
  // 33 pixels at 1 bit need a second 32-bit word, so a row is 8 bytes and three rows are 24.
  v.push_back({.name = "bm1_odd_width",
               .file = Bm40(33, 3, 1, 0, 11811, 11811),
               .want = {.format = FMT_BMP, .width = 33, .height = 3, .bpp = 1, .sizeMem = 24,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .xres = 300, .yres = 300}});
  // Pins the arithmetic, value * 254 + 5000 over 10000 in 32 bits. -2835 gives -715090 / 10000,
  // cut towards zero to -71. 8454660 gives 2147488640, which wraps to -2147478656 and ends as
  // -214747.
  v.push_back({.name = "bm_negative_and_wrapping_resolutions",
               .file = Bm40(1, 1, 8, 0, -2835, 8454660),
               .want = {.format = FMT_BMP, .width = 1, .height = 1, .bpp = 8, .sizeMem = 4,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .xres = -71, .yres = -214747}});
  v.push_back({.name = "bm16_bitfields_565",
               .file = Bm40(3, 2, 16, 3, 0, 0, kMasks565),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB565}});
  // The masks are read and found not to be 5-6-5, which leaves the order at BGR.
  v.push_back({.name = "bm16_bitfields_555",
               .file = Bm40(3, 2, 16, 3, 0, 0, kMasks555),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR}});
  // The 5-6-5 bytes stand in the right place, but compression 0 means they are not masks, so they
  // must not change the order.
  v.push_back({.name = "bm16_565_bytes_without_bitfields",
               .file = Bm40(3, 2, 16, 0, 0, 0, kMasks565),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR}});
  // The masks take bytes 54 to 65, so a cut at 62 removes the blue one. Incomplete masks do not
  // count and do not fail the query.
  v.push_back({.name = "bm16_565_masks_cut_by_end_of_file",
               .file = ByteBuilder().Raw(Bm40(3, 2, 16, 3, 0, 0, kMasks565)).Truncate(62).Build(),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR}});
  // The masks matter only at 16 bits. These describe an unusual channel layout, and the answer is
  // ORDER_BGR all the same.
  v.push_back({.name = "bm32_bitfields_masks_not_checked",
               .file = Bm40(2, 2, 32, 3, 0, 0, Masks(0xFF000000, 0xFF0000, 0xFF00)),
               .want = {.format = FMT_BMP, .width = 2, .height = 2, .bpp = 32, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR}});
  v.push_back({.name = "bm24_bitfields_not_refused_here",
               .file = Bm40(2, 2, 24, 3, 0, 0, kMasks565),
               .want = {.format = FMT_BMP, .width = 2, .height = 2, .bpp = 24, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR}});
  // An empty image is not an error for the query: the size is 0 and the remaining fields are
  // filled in as usual.
  v.push_back({.name = "bm_zero_width_and_height",
               .file = Bm40(0, 0, 8),
               .want = {.format = FMT_BMP, .width = 0, .height = 0, .bpp = 8, .sizeMem = 0,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB}});
  // The row has 4294967264 bits, and rounding up adds 31, giving 4294967295, the largest 32-bit
  // value. One more pixel no longer fits, as the refused width of 134217728 shows.
  v.push_back({.name = "bm_widest_32bit_row_that_fits",
               .file = Bm40(134217727, 3, 32),
               .want = {.format = FMT_BMP, .width = 134217727, .height = 3, .bpp = 32,
                        .sizeMem = uint64_t{536870908} * 3, .view = VIEW_BOTTOM_UP, .order = ORDER_BGR}});
  // The row is 3 bytes padded to 4, and the total is well past 32 bits, so the product must be
  // formed in 64.
  v.push_back({.name = "bm_tallest_top_down",
               .file = Bm40(1, kMin + 1, 24),
               .want = {.format = FMT_BMP, .width = 1, .height = kMax, .bpp = 24,
                        .sizeMem = uint64_t{4} * uint64_t(kMax), .view = VIEW_TOP_DOWN,
                        .order = ORDER_BGR}});
  // 2147483647 bits round down to 67108864 whole words after adding 31, so a row is 268435456
  // bytes.
  v.push_back({.name = "bm_1bit_widest_row",
               .file = Bm40(kMax, 2, 1),
               .want = {.format = FMT_BMP, .width = kMax, .height = 2, .bpp = 1,
                        .sizeMem = uint64_t{268435456} * 2, .view = VIEW_BOTTOM_UP,
                        .order = ORDER_RGB}});
  // Refused after the header's fields went out.
  for (uint16_t bpp : {0, 2, 3, 15, 48, 0xFFFF}) {
    // Format, sizes and depth are written before the depth is judged; size, view and order are
    // not. The depth is reported even though it is refused.
    v.push_back({.name = "bm_depth_" + std::to_string(bpp) + "_refused",
                 .file = Bm40(4, 4, bpp),
                 .status = ERR_FORMAT,
                 .want = {.format = FMT_BMP, .width = 4, .height = 4, .bpp = bpp}});
  }
  // The format already says run-length, but the compression name is missing: it goes out only
  // after the checks have passed.
  v.push_back({.name = "bm_negative_width_refused",
               .file = Bm40(-4, 4, 8, 1),
               .status = ERR_FORMAT,
               .want = {.format = FMT_BMP_RLE, .width = -4, .height = 4, .bpp = 8}});
  // 134217728 pixels of 32 bits are exactly 4294967296 bits, which is 0 in 32-bit arithmetic.
  // Without the check the image would be given a size of nothing.
  v.push_back({.name = "bm_32bit_width_whose_bits_wrap_refused",
               .file = Bm40(134217728, 1, 32),
               .status = ERR_FORMAT,
               .want = {.format = FMT_BMP, .width = 134217728, .height = 1, .bpp = 32}});
  // The 4294967280 bits still fit, but the 31 added for rounding take the sum past 32 bits. The
  // height comes back as -1, sign and all, because the refusal precedes the step that turns it
  // positive.
  v.push_back({.name = "bm_24bit_width_whose_bits_wrap_refused",
               .file = Bm40(178956970, -1, 24),
               .status = ERR_FORMAT,
               .want = {.format = FMT_BMP, .width = 178956970, .height = -1, .bpp = 24}});
  // Negating this height would overflow. The resolutions are expected, so they are written before
  // the height is refused.
  v.push_back({.name = "bm_height_int32_min_refused",
               .file = Bm40(2, kMin, 8, 0, 2835, 2835),
               .status = ERR_FORMAT,
               .want = {.format = FMT_BMP, .width = 2, .height = kMin, .bpp = 8, .xres = 72, .yres = 72}});

  // --- OS/2 1.x core headers ----------------------------------------------
  v.push_back({.name = "core12_unsigned_sizes",
               .file = ByteBuilder().FileHeader(26 + 768).Core12(0x0102, 0x0304, 8).Fill(800).Finish().Build(),
               .want = {.format = FMT_OS2_1, .width = 258, .height = 772, .bpp = 8,
                        .sizeMem = uint64_t{260} * 772, .view = VIEW_BOTTOM_UP, .order = ORDER_RGB}});
  // Core headers hold 16-bit unsigned sizes. Read as signed, 0xFFFF would be -1 and make the image
  // a top-down one of a single line. A row is 65535 * 24 bits, 196608 bytes padded.
  v.push_back({.name = "core12_height_ffff_is_not_top_down",
               .file = ByteBuilder().FileHeader(26).Core12(0xFFFF, 0xFFFF, 24).Finish().Build(),
               .want = {.format = FMT_OS2_1, .width = 65535, .height = 65535, .bpp = 24,
                        .sizeMem = uint64_t{196608} * 65535, .view = VIEW_BOTTOM_UP,
                        .order = ORDER_BGR}});
  v.push_back({.name = "core12_depth_2_refused",
               .file = ByteBuilder().FileHeader(26).Core12(4, 4, 2).Finish().Build(),
               .status = ERR_FORMAT,
               .want = {.format = FMT_OS2_1, .width = 4, .height = 4, .bpp = 2}});

  // --- OS/2 2.x headers and the longer Windows headers ----------------------
  v.push_back({.name = "os2_16_no_compression_no_resolution",
               .file = BmSized(16, 7, 2, 8, 1, 2835, 2835),
               .want = {.format = FMT_OS2_2, .width = 7, .height = 2, .bpp = 8, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB}});
  // Four bytes longer than the header before it, which is just enough to hold the compression
  // field, so the same value 1 is now reported. The resolutions lie further on and stay unread.
  v.push_back({.name = "os2_20_compression_read",
               .file = BmSized(20, 7, 2, 8, 1, 2835, 2835),
               .want = {.format = FMT_OS2_2, .width = 7, .height = 2, .bpp = 8, .sizeMem = 16,
                        .compression = u"Run Length", .view = VIEW_BOTTOM_UP, .order = ORDER_RGB}});
  // The resolution bytes are in the file with good values, but behind the 24 bytes the header
  // claims. The size field decides what counts, not what happens to follow.
  v.push_back({.name = "os2_24_resolution_not_read",
               .file = BmSized(24, 7, -2, 4, 0, 2835, 2835),
               .want = {.format = FMT_OS2_2, .width = 7, .height = 2, .bpp = 4, .sizeMem = 8,
                        .view = VIEW_TOP_DOWN, .order = ORDER_RGB}});
  // Unlike the 40-byte header, where 0 leaves the field alone, an OS/2 2.x header long enough to
  // hold the resolutions has them written even when they are 0.
  v.push_back({.name = "os2_32_zero_resolution_written",
               .file = BmSized(32, 7, 2, 24, 0, 0, 0),
               .want = {.format = FMT_OS2_2, .width = 7, .height = 2, .bpp = 24, .sizeMem = 48,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR, .xres = 0, .yres = 0}});
  v.push_back({.name = "os2_64",
               .file = BmSized(64, 7, 2, 1, 2, 3780, 2835),
               .want = {.format = FMT_OS2_2, .width = 7, .height = 2, .bpp = 1, .sizeMem = 8,
                        .compression = u"Run Length", .view = VIEW_BOTTOM_UP, .order = ORDER_RGB,
                        .xres = 96, .yres = 72}});
  // Windows headers longer than 40 bytes get the OS/2 2.x format too. The size of 108 is only by
  // chance that of the header: 9 pixels of 32 bits make 36 bytes, times 3 rows.
  v.push_back({.name = "v4_108_read_as_os2_2",
               .file = BmSized(108, 9, -3, 32, 0, 11811, 3780),
               .want = {.format = FMT_OS2_2, .width = 9, .height = 3, .bpp = 32, .sizeMem = 108,
                        .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .xres = 300, .yres = 96}});
  // The masks lie 40 bytes into every header that is longer than 40 bytes.
  v.push_back({.name = "v4_108_bitfields_565",
               .file = BmSized(108, 3, 2, 16, 3, 0, 0, kMasks565),
               .want = {.format = FMT_OS2_2, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB565, .xres = 0, .yres = 0}});
  v.push_back({.name = "v5_124_bitfields_565",
               .file = BmSized(124, 3, 2, 16, 3, 2835, 2835, kMasks565),
               .want = {.format = FMT_OS2_2, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB565, .xres = 72, .yres = 72}});
  v.push_back({.name = "v5_124_bitfields_555",
               .file = BmSized(124, 3, 2, 16, 3, 0, 0, kMasks555),
               .want = {.format = FMT_OS2_2, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR, .xres = 0, .yres = 0}});
  {
    // 5-6-5 masks right behind a 108-byte header, where the load does not
    // look for them: the header's own mask bytes (zero) decide.
    Bytes f = BmSized(108, 3, 2, 16, 3, 0, 0);
    // File byte 122, the first one after the header. The 12 mask bytes overwrite part of the 16
    // filler bytes, so the file keeps its length.
    std::copy(kMasks565.begin(), kMasks565.end(), f.begin() + 14 + 108);
    v.push_back({.name = "v4_108_masks_behind_the_header_not_used",
                 .file = f,
                 .want = {.format = FMT_OS2_2, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                          .view = VIEW_BOTTOM_UP, .order = ORDER_BGR, .xres = 0, .yres = 0}});
  }
  // A short OS/2 2.x header with bit-fields: the masks count where the load
  // reads them, 40 bytes into the header, not right behind its 20 bytes.
  v.push_back({.name = "os2_20_bitfields_565_where_the_load_reads_them",
               .file = BmSized(20, 3, 2, 16, 3, 0, 0, kMasks565),
               .want = {.format = FMT_OS2_2, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB565}});
  {
    Bytes f = BmSized(20, 3, 2, 16, 3, 0, 0);
    // File byte 34 on, which is where a full header would keep its image size and resolutions. The
    // 20-byte header does not reach that far, so neither an order nor a resolution may come from
    // them.
    std::copy(kMasks565.begin(), kMasks565.end(), f.begin() + 14 + 20);
    v.push_back({.name = "os2_20_565_masks_right_behind_the_header_not_used",
                 .file = f,
                 .want = {.format = FMT_OS2_2, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                          .view = VIEW_BOTTOM_UP, .order = ORDER_BGR}});
  }
  // Here the resolutions appear in a refused image, as zeros, because this kind of header writes
  // them whatever they are.
  v.push_back({.name = "os2_2_depth_refused",
               .file = BmSized(64, 7, 2, 2),
               .status = ERR_FORMAT,
               .want = {.format = FMT_OS2_2, .width = 7, .height = 2, .bpp = 2, .xres = 0, .yres = 0}});
  // The depth sits at header bytes 14 and 15, so these sizes end before it is complete. Width and
  // height are out already, the height with its sign, and the status is FAILURE instead of
  // ERR_FORMAT.
  for (uint32_t size : {13u, 14u, 15u}) {
    v.push_back({.name = "os2_header_size_" + std::to_string(size) + "_failure",
                 .file = BmSized(size, 7, -2, 8, 1, 2835, 2835),
                 .status = FAILURE,
                 .want = {.format = FMT_OS2_2, .width = 7, .height = -2}});
  }
  // Below 12 bytes there is not even a core header. Nothing at all is written, not the format
  // either, although the bytes behind would make a sensible image.
  for (uint32_t size : {0u, 1u, 11u}) {
    v.push_back({.name = "header_size_" + std::to_string(size) + "_refused",
                 .file = BmSized(size, 7, 2, 8),
                 .status = ERR_FORMAT});
  }
  // The file ends after the depth, at byte 30. The fields beyond its end count as zeros, so there
  // is no compression and both resolutions are written as 0, since the claimed size covers them.
  v.push_back({.name = "header_size_ffffffff_in_a_short_file",
               .file = ByteBuilder().FileHeader(0).U32(0xFFFFFFFF).I32(3).I32(3).U16(1).U16(8).Build(),
               .want = {.format = FMT_OS2_2, .width = 3, .height = 3, .bpp = 8, .sizeMem = 12,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .xres = 0, .yres = 0}});

  // --- bitmap arrays -------------------------------------------------------
  v.push_back({.name = "ba_first_element_info40",
               .file = BitmapArray(Bm40(6, -5, 8, 0, 3780, 3780)),
               .want = {.format = FMT_BMP, .width = 6, .height = 5, .bpp = 8, .sizeMem = 40,
                        .view = VIEW_TOP_DOWN, .order = ORDER_RGB, .xres = 96, .yres = 96}});
  v.push_back({.name = "ba_first_element_core12",
               .file = BitmapArray(ByteBuilder().FileHeader(26).Core12(3, 3, 1).Fill(12).Build()),
               .want = {.format = FMT_OS2_1, .width = 3, .height = 3, .bpp = 1, .sizeMem = 12,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB}});
  // The zero yres is wanted here as for a bare file of this kind: standing in an array does not
  // change the rules of the element's header.
  v.push_back({.name = "ba_first_element_os2_64",
               .file = BitmapArray(BmSized(64, 3, 3, 4, 1, 2835, 0)),
               .want = {.format = FMT_OS2_2, .width = 3, .height = 3, .bpp = 4, .sizeMem = 12,
                        .compression = u"Run Length", .view = VIEW_BOTTOM_UP, .order = ORDER_RGB,
                        .xres = 72, .yres = 0}});
  // Behind an array header the masks lie beyond the first 68 bytes.
  v.push_back({.name = "ba_bitfields_565_read_from_the_file",
               .file = BitmapArray(Bm40(3, 2, 16, 3, 0, 0, kMasks565)),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB565},
               .masksFromFile = true});
  v.push_back({.name = "ba_v4_108_bitfields_565",
               .file = BitmapArray(BmSized(108, 3, 2, 16, 3, 0, 0, kMasks565)),
               .want = {.format = FMT_OS2_2, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB565, .xres = 0, .yres = 0},
               .masksFromFile = true});
  // The read succeeds and brings 5-5-5, which gives the same order as a failed read. That is why
  // masksFromFile is still set: the sweep must know the read happens.
  v.push_back({.name = "ba_bitfields_555_read_from_the_file",
               .file = BitmapArray(Bm40(3, 2, 16, 3, 0, 0, kMasks555)),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR},
               .masksFromFile = true});
  // The masks run from byte 68 to 79. The cut at 76 leaves red and green whole and takes all of
  // blue.
  v.push_back({.name = "ba_565_masks_cut_short_is_not_565",
               .file = ByteBuilder().Raw(BitmapArray(Bm40(3, 2, 16, 3, 0, 0, kMasks565))).Truncate(76).Build(),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR},
               .masksFromFile = true});
  // Only the bytes that are set came: the load would find the masks short.
  v.push_back({.name = "ba_565_masks_cut_after_their_last_set_byte",
               .file = ByteBuilder().Raw(BitmapArray(Bm40(3, 2, 16, 3, 0, 0, kMasks565))).Truncate(77).Build(),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR},
               .masksFromFile = true});
  // Not one mask byte is left, so the read finds the end of the file at once. The query still
  // succeeds with the plain order.
  v.push_back({.name = "ba_565_file_ends_at_the_masks",
               .file = ByteBuilder().Raw(BitmapArray(Bm40(3, 2, 16, 3, 0, 0, kMasks565))).Truncate(68).Build(),
               .want = {.format = FMT_BMP, .width = 3, .height = 2, .bpp = 16, .sizeMem = 16,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR},
               .masksFromFile = true});
  // The array's first image must begin with "BM" at byte 14. The good bitmap behind the two wrong
  // letters is not searched for.
  v.push_back({.name = "ba_without_bitmap_refused",
               .file = ByteBuilder().Ascii("BA").Fill(12).Ascii("XX").Raw(Bm40(1, 1, 8)).Build(),
               .status = ERR_FORMAT});
  // Only a bitmap may stand directly in the array; a second array header in its place is not
  // followed.
  v.push_back({.name = "ba_nested_array_refused",
               .file = BitmapArray(BitmapArray(Bm40(1, 1, 8))),
               .status = ERR_FORMAT});

  // --- not a bitmap ----------------------------------------------------------
  v.push_back({.name = "empty_file", .file = {}, .status = ERR_READ});
  // Two different failures: from an empty file nothing can be read, while a single byte is read
  // well enough but is not a known file type.
  v.push_back({.name = "one_byte", .file = {'B'}, .status = ERR_FORMAT});
  v.push_back({.name = "zip_file", .file = ByteBuilder().Ascii("PK").U16(0x0403).Fill(40).Build(),
               .status = ERR_FORMAT});
  // Too short to hold a header size. The outcome is that of a header size of 0: refused with no
  // field written.
  v.push_back({.name = "bm_alone", .file = ByteBuilder().Ascii("BM").Build(), .status = ERR_FORMAT});
  // The size of 40 is there, so the format is known, and the sizes and depth behind the end come
  // out as 0. It is the depth of 0 that gets the file refused.
  v.push_back({.name = "bm_header_cut_after_its_size",
               .file = ByteBuilder().FileHeader(54).U32(40).Build(),
               .status = ERR_FORMAT,
               .want = {.format = FMT_BMP, .width = 0, .height = 0, .bpp = 0}});
  // The container types are 1 for icons and 2 for cursors. This case and the two after it each
  // break one of the directory's first three words, and a file that is no container leaves the
  // page fields alone too.
  v.push_back({.name = "zero_word_type_3_is_no_container",
               .file = ByteBuilder().U16(0).U16(3).U16(1).Fill(30).Build(), .status = ERR_FORMAT});
  v.push_back({.name = "icon_with_count_0_is_no_container",
               .file = ByteBuilder().U16(0).U16(1).U16(0).Fill(30).Build(), .status = ERR_FORMAT});
  v.push_back({.name = "reserved_word_not_0_is_no_container",
               .file = ByteBuilder().U16(1).U16(1).U16(1).Fill(30).Build(), .status = ERR_FORMAT});

  // --- icons and cursors with bitmap images ---------------------------------
  v.push_back({.name = "ico_directory_only",
               .file = ByteBuilder().Raw({0, 0, 1, 0, 1, 0}).Build(),
               .status = ERR_READ,
               .want = {.page = 1, .totalPages = 1}});
  // Two entry bytes, the rest read as zeros: image offset 0, whose 40 bytes
  // the 8-byte file does not have.
  v.push_back({.name = "ico_entry_cut_short",
               .file = ByteBuilder().Raw({0, 0, 1, 0, 1, 0, 32, 32}).Build(),
               .status = ERR_READ,
               .want = {.page = 1, .totalPages = 1}});
  // The header's height field says 64 and is halved to 32. A row is 16 bytes, and the AND mask is
  // not part of the 512.
  v.push_back({.name = "ico_32x32_4bit",
               .file = IconFile(1, {{.data = IconBitmap(32, 32, 4)}}),
               .want = {.format = FMT_ICO, .width = 32, .height = 32, .bpp = 4, .sizeMem = 512,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 1}});
  // A height of -32 is halved to 16 rows, stored top-down. The 40-byte header's resolutions are
  // converted as in a bare bitmap.
  v.push_back({.name = "ico_resolutions_and_top_down",
               .file = IconFile(1, {{.data = IconBitmap(16, 16, 24, 0, 2835, 3780, {}, -32)}}),
               .want = {.format = FMT_ICO, .width = 16, .height = 16, .bpp = 24, .sizeMem = 768,
                        .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1, .totalPages = 1,
                        .xres = 72, .yres = 96}});
  // -7 / 2 is cut towards zero to -3, so three rows are reported. Halving with a shift would give
  // -4 and a fourth row.
  v.push_back({.name = "ico_odd_height_field_truncates",
               .file = IconFile(1, {{.data = IconBitmap(8, 3, 8, 0, 0, 0, {}, -7)}}),
               .want = {.format = FMT_ICO, .width = 8, .height = 3, .bpp = 8, .sizeMem = 24,
                        .view = VIEW_TOP_DOWN, .order = ORDER_RGB, .page = 1, .totalPages = 1}});
  // Unlike a bare bitmap, which changes to FMT_BMP_RLE, an icon keeps its container format and
  // shows the compression only in the name.
  v.push_back({.name = "ico_rle_image",
               .file = IconFile(1, {{.data = IconBitmap(8, 8, 8, 1)}}),
               .want = {.format = FMT_ICO, .width = 8, .height = 8, .bpp = 8, .sizeMem = 64,
                        .compression = u"Run Length", .view = VIEW_BOTTOM_UP, .order = ORDER_RGB,
                        .page = 1, .totalPages = 1}});
  v.push_back({.name = "ico_16bit_565_masks_read_behind_the_header",
               .file = IconFile(1, {{.data = IconBitmap(4, 4, 16, 3, 0, 0, kMasks565)}}),
               .want = {.format = FMT_ICO, .width = 4, .height = 4, .bpp = 16, .sizeMem = 32,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB565, .page = 1, .totalPages = 1},
               .masksFromFile = true});
  v.push_back({.name = "ico_16bit_555_masks",
               .file = IconFile(1, {{.data = IconBitmap(4, 4, 16, 3, 0, 0, kMasks555)}}),
               .want = {.format = FMT_ICO, .width = 4, .height = 4, .bpp = 16, .sizeMem = 32,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR, .page = 1, .totalPages = 1},
               .masksFromFile = true});
  // The image starts at byte 22 and its masks at 62. Only the four bytes of the red mask remain,
  // which is not enough to call the order 5-6-5.
  v.push_back({.name = "ico_16bit_565_masks_missing",
               .file = ByteBuilder().Raw(IconFile(1, {{.data = IconBitmap(4, 4, 16, 3, 0, 0, kMasks565)}}))
                           .Truncate(22 + 40 + 4).Build(),
               .want = {.format = FMT_ICO, .width = 4, .height = 4, .bpp = 16, .sizeMem = 32,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_BGR, .page = 1, .totalPages = 1},
               .masksFromFile = true});
  {
    // Page 2 of an icon whose first image is 565 and whose second is 555:
    // the masks come from the chosen image.
    const Bytes f = IconFile(1, {{.data = IconBitmap(4, 4, 16, 3, 0, 0, kMasks565)},
                                 {.data = IconBitmap(2, 2, 16, 3, 0, 0, kMasks555)}});
    // The two images differ in their masks, so a query that took those of the first image for page
    // 2 would report ORDER_RGB565 here.
    v.push_back({.name = "ico_page_2_masks_of_its_own_image",
                 .file = f,
                 .want = {.format = FMT_ICO, .width = 2, .height = 2, .bpp = 16, .sizeMem = 8,
                          .view = VIEW_BOTTOM_UP, .order = ORDER_BGR, .page = 2, .totalPages = 2},
                 .page = 2,
                 .masksFromFile = true});
    v.push_back({.name = "ico_page_1_565",
                 .file = f,
                 .want = {.format = FMT_ICO, .width = 4, .height = 4, .bpp = 16, .sizeMem = 32,
                          .view = VIEW_BOTTOM_UP, .order = ORDER_RGB565, .page = 1, .totalPages = 2},
                 .masksFromFile = true});
  }
  {
    const Bytes three = IconFile(1, {{.data = IconBitmap(16, 16, 1)},
                                     {.data = IconBitmap(24, 24, 4)},
                                     {.data = IconBitmap(32, 32, 8)}});
    // Three images of different size and depth, so a wrong page shows in almost every field. The
    // last has 32-byte rows, 1024 bytes in all.
    const Want last{.format = FMT_ICO, .width = 32, .height = 32, .bpp = 8, .sizeMem = 1024,
                    .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 3, .totalPages = 3};
    const Want first{.format = FMT_ICO, .width = 16, .height = 16, .bpp = 1, .sizeMem = 64,
                     .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 3};
    // Clamped to the last page, and the page really used is put back into the options, so the
    // host's copy agrees with the PageNumber reported.
    v.push_back({.name = "ico_page_7_of_3_clamped", .file = three, .want = last, .page = 7, .optionsPage = 3});
    v.push_back({.name = "ico_page_max_clamped", .file = three, .want = last, .page = kMax, .optionsPage = 3});
    // Zero and negative pages all become page 1; the smallest int32 is among them to catch
    // arithmetic done on the page before it is clamped.
    v.push_back({.name = "ico_page_0_clamped", .file = three, .want = first, .page = 0, .optionsPage = 1});
    v.push_back({.name = "ico_page_minus_5_clamped", .file = three, .want = first, .page = -5, .optionsPage = 1});
    v.push_back({.name = "ico_page_min_clamped", .file = three, .want = first, .page = kMin, .optionsPage = 1});
    v.push_back({.name = "ico_page_2_kept",
                 .file = three,
                 .want = {.format = FMT_ICO, .width = 24, .height = 24, .bpp = 4, .sizeMem = 288,
                          .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 2, .totalPages = 3},
                 .page = 2});
  }
  // An image inside an icon must have the 40-byte header. A core header here, and a 108-byte one
  // in the next case, give FAILURE, though a bare bitmap may have either. The page fields are
  // already out.
  v.push_back({.name = "ico_header_size_12_failure",
               .file = IconFile(1, {{.data = ByteBuilder().Core12(32, 64, 8).Fill(60).Build()}}),
               .status = FAILURE,
               .want = {.page = 1, .totalPages = 1}});
  v.push_back({.name = "ico_header_size_108_failure",
               .file = IconFile(1, {{.data = BitmapHeader(108, 32, 64, 8, 0, 0, 0)}}),
               .status = FAILURE,
               .want = {.page = 1, .totalPages = 1}});
  // 39 of the 40 header bytes are there. In an icon a short header is a read error, whereas a bare
  // bitmap goes on with zeros for the missing part.
  v.push_back({.name = "ico_image_header_cut_short",
               .file = ByteBuilder().Raw(IconFile(1, {{.data = IconBitmap(32, 32, 4)}})).Truncate(22 + 39).Build(),
               .status = ERR_READ,
               .want = {.page = 1, .totalPages = 1}});
  // The offset is near the top of 32 bits, so adding anything to it without care would wrap to a
  // place inside the file.
  v.push_back({.name = "ico_image_offset_past_the_end",
               .file = IconFile(1, {{.data = IconBitmap(2, 2, 1), .offsetField = 0xFFFFFFF0u}}),
               .status = ERR_READ,
               .want = {.page = 1, .totalPages = 1}});
  // One byte short of the eight that tell a PNG image from a bitmap one, so the query cannot even
  // choose its road.
  v.push_back({.name = "ico_signature_cut_short",
               .file = ByteBuilder().Raw(IconFile(1, {{.data = IconBitmap(2, 2, 1)}})).Truncate(22 + 7).Build(),
               .status = ERR_READ,
               .want = {.page = 1, .totalPages = 1}});
  v.push_back({.name = "ico_depth_2_refused",
               .file = IconFile(1, {{.data = IconBitmap(8, 8, 2)}}),
               .status = ERR_FORMAT,
               .want = {.format = FMT_ICO, .width = 8, .height = 8, .bpp = 2, .page = 1, .totalPages = 1}});
  v.push_back({.name = "ico_negative_width_refused",
               .file = IconFile(1, {{.data = ByteBuilder().Info40(-8, 16, 8).Fill(64).Build()}}),
               .status = ERR_FORMAT,
               .want = {.format = FMT_ICO, .width = -8, .height = 8, .bpp = 8, .page = 1, .totalPages = 1}});
  // A plain bitmap, but 256 pixels wide, which is enough for the container to be called
  // FMT_ICO_PNG. No compression name is given, since the image itself is not a PNG.
  v.push_back({.name = "ico_256_pixel_chosen_image",
               .file = IconFile(1, {{.data = IconBitmap(256, 256, 1), .widthByte = 0, .heightByte = 0}}),
               .want = {.format = FMT_ICO_PNG, .width = 256, .height = 256, .bpp = 1, .sizeMem = 8192,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 1}});
  // The format speaks for the whole file: page 1 is an ordinary 32-pixel image, and the second
  // entry alone turns it into FMT_ICO_PNG. The other fields still describe page 1. Either
  // dimension is enough, as the next case shows.
  v.push_back({.name = "ico_second_entry_256_wide",
               .file = IconFile(1, {{.data = IconBitmap(32, 32, 4)},
                                    {.data = IconBitmap(256, 1, 1), .widthByte = 0, .heightByte = 1}}),
               .want = {.format = FMT_ICO_PNG, .width = 32, .height = 32, .bpp = 4, .sizeMem = 512,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 2}});
  v.push_back({.name = "ico_second_entry_256_high",
               .file = IconFile(1, {{.data = IconBitmap(32, 32, 4)},
                                    {.data = IconBitmap(1, 256, 1), .widthByte = 1, .heightByte = 0}}),
               .want = {.format = FMT_ICO_PNG, .width = 32, .height = 32, .bpp = 4, .sizeMem = 512,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 2}});
  // A zero in the directory only makes the query look at the image header. That says 48, so the
  // file stays a plain icon.
  v.push_back({.name = "ico_zero_width_byte_but_header_48_wide",
               .file = IconFile(1, {{.data = IconBitmap(32, 32, 4)},
                                    {.data = IconBitmap(48, 48, 1), .widthByte = 0, .heightByte = 0}}),
               .want = {.format = FMT_ICO, .width = 32, .height = 32, .bpp = 4, .sizeMem = 512,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 2}});
  // The other way round: the header says 256, but with 255 in both directory bytes it is not
  // consulted.
  v.push_back({.name = "ico_256_header_behind_a_nonzero_width_byte_passed_over",
               .file = IconFile(1, {{.data = IconBitmap(32, 32, 4)},
                                    {.data = IconBitmap(256, 256, 1), .widthByte = 255, .heightByte = 255}}),
               .want = {.format = FMT_ICO, .width = 32, .height = 32, .bpp = 4, .sizeMem = 512,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 2}});
  // The signature of the second image decides. The callback would answer -4321, so the success
  // shows that the stream was recognised without being decoded.
  v.push_back({.name = "ico_second_entry_png_not_decoded",
               .file = IconFile(1, {{.data = IconBitmap(32, 32, 4)}, {.data = FakePng(), .widthByte = 48}}),
               .want = {.format = FMT_ICO_PNG, .width = 32, .height = 32, .bpp = 4, .sizeMem = 512,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 2},
               .fake = &kAnswerFailing});
  // The look at the other entries comes after the fields of the chosen image are written and can
  // still fail the query. Size, view and order are then missing.
  v.push_back({.name = "ico_second_look_signature_unreadable",
               .file = IconFile(1, {{.data = IconBitmap(32, 32, 4)}, {.data = {}, .offsetField = 0x7FFFFFFF}}),
               .status = ERR_READ,
               .want = {.format = FMT_ICO, .width = 32, .height = 32, .bpp = 4, .page = 1, .totalPages = 2}});
  // The second image begins at 38 plus the length of the first. Twenty bytes of it remain, enough
  // for the signature but not for the header that would settle its width.
  v.push_back({.name = "ico_second_look_256_header_cut_short",
               .file = ByteBuilder()
                           .Raw(IconFile(1, {{.data = IconBitmap(32, 32, 4)},
                                             {.data = IconBitmap(256, 256, 1), .widthByte = 0}}))
                           .Truncate(38 + IconBitmap(32, 32, 4).size() + 20).Build(),
               .status = ERR_READ,
               .want = {.format = FMT_ICO, .width = 32, .height = 32, .bpp = 4, .page = 1, .totalPages = 2}});
  // The third entry points past the end and would give ERR_READ if it were visited. The second has
  // already decided the format, so the query ends before it.
  v.push_back({.name = "ico_second_look_stops_at_the_first_decider",
               .file = IconFile(1, {{.data = IconBitmap(32, 32, 4)},
                                    {.data = IconBitmap(256, 256, 1), .widthByte = 0},
                                    {.data = {}, .offsetField = 0x7FFFFFFF}}),
               .want = {.format = FMT_ICO_PNG, .width = 32, .height = 32, .bpp = 4, .sizeMem = 512,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 3}});
  // The rule that 256 pixels make an icon FMT_ICO_PNG does not apply to cursors.
  v.push_back({.name = "cur_256_pixel_bitmap_stays_a_cursor",
               .file = IconFile(2, {{.data = IconBitmap(256, 256, 1), .widthByte = 0, .heightByte = 0}}),
               .want = {.format = FMT_CUR, .width = 256, .height = 256, .bpp = 1, .sizeMem = 8192,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 1}});
  // The second entry cannot be read, which would fail an icon. A cursor's format does not depend
  // on its other images, so they are left alone.
  v.push_back({.name = "cur_no_second_look",
               .file = IconFile(2, {{.data = IconBitmap(32, 32, 1)}, {.data = {}, .offsetField = 0x7FFFFFFF}}),
               .want = {.format = FMT_CUR, .width = 32, .height = 32, .bpp = 1, .sizeMem = 128,
                        .view = VIEW_BOTTOM_UP, .order = ORDER_RGB, .page = 1, .totalPages = 2}});
  // The callback would answer with success, so the refusal must come from the query itself, before
  // it hands the stream over.
  v.push_back({.name = "cur_png_image_refused",
               .file = IconFile(2, {{.data = FakePng()}}),
               .status = ERR_FORMAT,
               .want = {.page = 1, .totalPages = 1},
               .fake = &kAnswer5x3x24});

  // --- PNG-compressed icon images ---------------------------------------------
  v.push_back({.name = "png_rgb_entry_bits_0_takes_the_decoders_depth",
               .file = IconFile(1, {{.data = PngRgb(5, 3, 96, 72), .widthByte = 5, .heightByte = 3}}),
               .want = {.format = FMT_ICO_PNG, .width = 5, .height = 3, .bpp = 24, .sizeMem = 48,
                        .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                        .totalPages = 1, .xres = 96, .yres = 72}});
  // The entry's 32 bits are above the stream's 24, so the size is worked out with them: 5 pixels
  // make 20 bytes, times 3 rows.
  v.push_back({.name = "png_rgb_entry_bits_32_wins",
               .file = IconFile(1, {{.data = PngRgb(5, 3), .bits = 32}}),
               .want = {.format = FMT_ICO_PNG, .width = 5, .height = 3, .bpp = 32, .sizeMem = 60,
                        .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                        .totalPages = 1, .xres = 0, .yres = 0}});
  // An entry's depth below the stream's own would have the host set up a
  // bitmap that loses colours or alpha: the stream's depth wins. At or above
  // it the entry's stands.
  v.push_back({.name = "png_rgb_entry_bits_16_below_the_stream",
               .file = IconFile(1, {{.data = PngRgb(5, 3), .bits = 16}}),
               .want = {.format = FMT_ICO_PNG, .width = 5, .height = 3, .bpp = 24, .sizeMem = 48,
                        .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                        .totalPages = 1, .xres = 0, .yres = 0}});
  for (uint16_t bits : {1, 8, 24}) {
    // Without alpha the host would set up too small a bitmap, so the 32 bits of the stream are
    // kept. A row is 12 bytes, two rows 24.
    v.push_back({.name = "png_rgba_entry_bits_" + std::to_string(bits) + "_below_the_stream",
                 .file = IconFile(1, {{.data = PngRgba(3, 2), .bits = bits}}),
                 .want = {.format = FMT_ICO_PNG, .width = 3, .height = 2, .bpp = 32, .sizeMem = 24,
                          .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                          .totalPages = 1, .xres = 0, .yres = 0}});
  }
  // Seven pixels at 16 bits are 14 bytes, padded to 16, so two rows take 32. At the stream's own 8
  // bits it would have been 16.
  v.push_back({.name = "png_grey_entry_bits_16_above_the_stream_wins",
               .file = IconFile(1, {{.data = PngGray8(7, 2), .bits = 16}}),
               .want = {.format = FMT_ICO_PNG, .width = 7, .height = 2, .bpp = 16, .sizeMem = 32,
                        .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                        .totalPages = 1, .xres = 0, .yres = 0}});
  // None of these is a depth a bitmap can have. 33 and 65535 are larger than the stream's 24, so
  // being larger is not enough for the entry to win.
  for (uint16_t bits : {2, 7, 33, 0xFFFF}) {
    v.push_back({.name = "png_entry_bits_" + std::to_string(bits) + "_ignored",
                 .file = IconFile(1, {{.data = PngRgb(5, 3), .bits = bits}}),
                 .want = {.format = FMT_ICO_PNG, .width = 5, .height = 3, .bpp = 24, .sizeMem = 48,
                          .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                          .totalPages = 1, .xres = 0, .yres = 0}});
  }
  v.push_back({.name = "png_rgba",
               .file = IconFile(1, {{.data = PngRgba(3, 2)}}),
               .want = {.format = FMT_ICO_PNG, .width = 3, .height = 2, .bpp = 32, .sizeMem = 24,
                        .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                        .totalPages = 1, .xres = 0, .yres = 0}});
  // The order is BGR although the image has 8 bits, because for a PNG the decoder's answer is
  // taken and not the rule for bitmaps.
  v.push_back({.name = "png_grey_on_page_2",
               .file = IconFile(1, {{.data = IconBitmap(16, 16, 1)}, {.data = PngGray8(7, 2)}}),
               .want = {.format = FMT_ICO_PNG, .width = 7, .height = 2, .bpp = 8, .sizeMem = 16,
                        .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 2,
                        .totalPages = 2, .xres = 0, .yres = 0},
               .page = 2});
  v.push_back({.name = "png_answer_copied_as_given",
               .file = IconFile(1, {{.data = FakePng()}}),
               .want = {.format = FMT_ICO_PNG, .width = 8, .height = 2, .bpp = 8, .sizeMem = 16,
                        .compression = u"Deflate", .view = VIEW_BOTTOM_UP, .order = ORDER_RGB,
                        .page = 1, .totalPages = 1, .xres = 0, .yres = 0},
               .fake = &kAnswerBottomUpRgb});
  v.push_back({.name = "png_alternate_signature",
               .file = IconFile(1, {{.data = FakePng(true)}}),
               .want = {.format = FMT_ICO_PNG, .width = 5, .height = 3, .bpp = 24, .sizeMem = 48,
                        .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                        .totalPages = 1, .xres = 96, .yres = 72},
               .fake = &kAnswer5x3x24});
  v.push_back({.name = "png_long_compression_name_cut_to_19",
               .file = IconFile(1, {{.data = FakePng()}}),
               .want = {.format = FMT_ICO_PNG, .width = 4, .height = 4, .bpp = 32, .sizeMem = 64,
                        .compression = u"ABCDEFGHIJKLMNOPQRS", .view = VIEW_TOP_DOWN,
                        .order = ORDER_BGR, .page = 1, .totalPages = 1, .xres = 0, .yres = 0},
               .fake = &kAnswerLongName});
  v.push_back({.name = "png_callback_status_passed_through",
               .file = IconFile(1, {{.data = FakePng()}}),
               .status = -4321,
               .want = {.page = 1, .totalPages = 1},
               .fake = &kAnswerFailing});
  // Whatever the host's decoder says of a stream it cannot read is passed on.
  v.push_back({.name = "png_stream_the_decoder_refuses",
               .file = IconFile(1, {{.data = FakePng()}}),
               .status = DecoderVerdict(FakePng()),
               .want = {.page = 1, .totalPages = 1}});
  // The refusal comes later than for a bitmap: compression name, view, order and resolutions are
  // all copied from the answer first, and only the size is missing.
  v.push_back({.name = "png_answer_whose_width_wraps_the_size_refused",
               .file = IconFile(1, {{.data = FakePng()}}),
               .status = ERR_FORMAT,
               .want = {.format = FMT_ICO_PNG, .width = kMax, .height = 1, .bpp = 32,
                        .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                        .totalPages = 1, .xres = 0, .yres = 0},
               .fake = &kAnswerHugeWidth});
  // Sizes and offsets that claim more than the file holds: refused before
  // any memory is taken.
  {
    const Bytes png = PngRgb(5, 3);
    // In these files the stream starts at byte 22. The wrapping case claims 4294967283 bytes; with
    // the 22 that makes 4294967305, which is 9 in 32 bits and would look like a place well inside
    // the file.
    const uint32_t n = static_cast<uint32_t>(png.size());
    v.push_back({.name = "png_size_one_past_the_end",
                 .file = IconFile(1, {{.data = png, .sizeField = n + 1}}),
                 .status = ERR_READ,
                 .want = {.page = 1, .totalPages = 1}});
    v.push_back({.name = "png_size_claims_gigabytes",
                 .file = IconFile(1, {{.data = png, .sizeField = 0xFFFFFF00u}}),
                 .status = ERR_READ,
                 .want = {.page = 1, .totalPages = 1}});
    // offset + size wraps to a small number in 32 bits.
    v.push_back({.name = "png_offset_plus_size_wraps_32_bits",
                 .file = IconFile(1, {{.data = png, .sizeField = 0xFFFFFFFFu - 22 + 10}}),
                 .status = ERR_READ,
                 .want = {.page = 1, .totalPages = 1}});
    const Want decoded{.format = FMT_ICO_PNG, .width = 5, .height = 3, .bpp = 24, .sizeMem = 48,
                       .compression = u"PNG", .view = VIEW_TOP_DOWN, .order = ORDER_BGR, .page = 1,
                       .totalPages = 1, .xres = 0, .yres = 0};
    // The limit itself: offset plus size equals the file length, which must be accepted. One byte
    // more is the first case of this group.
    v.push_back({.name = "png_size_exactly_to_the_end", .file = IconFile(1, {{.data = png}}), .want = decoded});
    // The stream without its last chunk: only the entry's bytes go to the
    // decoder, and its verdict on them stands.
    const int32_t verdict = DecoderVerdict(Bytes(png.begin(), png.end() - 12));
    // The last 12 bytes are the closing chunk. Whether a stream without it can be decoded is left
    // to the decoder, and the wanted fields follow its verdict.
    v.push_back({.name = "png_size_shorter_than_the_stream",
                 .file = IconFile(1, {{.data = png, .sizeField = n - 12}}),
                 .status = verdict,
                 .want = verdict == SUCCESS ? decoded : Want{.page = 1, .totalPages = 1}});
  }
  return v;
}

// ---------------------------------------------------------------------------

TEST(InfoQuery, EveryRoadAndStatus) {
  for (const InfoCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Outcome out = RunCase(c);
    EXPECT_STATUS(out.status, c.status);
    ExpectInfo(out.info, c.want);
    // A case that names no optionsPage says that the page was in range, so the options must come
    // back unchanged.
    EXPECT_EQ(out.optionsPage, c.optionsPage.value_or(c.page)) << "options PageNumber";
    // The query's memory never exceeds the file it describes.
    EXPECT_LE(out.peakBytes, c.file.size());
  }
}

TEST(InfoQuery, LyingPngSizesTakeNoMemory) {
  for (const InfoCase& c : Cases()) {
    // Picks the three lying sizes out of the shared list by the start of their names, so renaming
    // those cases would leave this loop without work.
    if (c.name.rfind("png_size_one_past", 0) != 0 && c.name.rfind("png_size_claims", 0) != 0 &&
        c.name.rfind("png_offset_plus", 0) != 0) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const Outcome out = RunCase(c);
    EXPECT_STATUS(out.status, ERR_READ);
    // The status alone would be the same if the block were taken first and the read then failed.
    // The count of allocations tells the two apart.
    EXPECT_EQ(out.allocs, 0u);
  }
}

// A directory entry that comes back short is read on with the missing bytes
// as zeros: the query goes on to the image at offset 0 (signature and header
// reads) before it runs out of file.
TEST(InfoQuery, ShortDirectoryEntryIsReadAsZeros) {
  // The expected status would also fit a query that gave up at the short entry. The number of
  // reads is what shows that it went on.
  const Outcome out = RunQuery(ByteBuilder().Raw({0, 0, 1, 0, 1, 0, 32, 32}).Build(), 1, nullptr);
  EXPECT_STATUS(out.status, ERR_READ);
  EXPECT_EQ(out.reads, 4u);  // first bytes, entry, signature, image header
}

// The query hands the PNG stream to the host with a record of its own: zeroed,
// StructSize 2212, Flags 0, and exactly the entry's bytes.
TEST(InfoQuery, PngCallbackGetsItsOwnZeroedRecordAndTheStream) {
  const Bytes png = FakePng(false, 40);
  // The stream is on page 2 with a bitmap before it, so the bytes handed over must come from the
  // chosen entry. Its bit count of 7 is there to be ignored.
  const Bytes file = IconFile(1, {{.data = IconBitmap(16, 16, 1)}, {.data = png, .bits = 7}});
  const Outcome out = RunQuery(file, 2, &kAnswer5x3x24);
  EXPECT_STATUS(out.status, SUCCESS);
  ASSERT_EQ(g_seen.calls, 1);
  // Written as a number and not as sizeof, so that a change to the structure's layout is noticed
  // here and does not pass on both sides.
  EXPECT_EQ(g_seen.structSize, 2212u);
  EXPECT_EQ(g_seen.bufferSize, png.size());
  EXPECT_EQ(g_seen.flags, 0);
  EXPECT_EQ(g_seen.options, nullptr);
  EXPECT_EQ(g_seen.buffer, png);
  EXPECT_EQ(g_seen.record.StructSize, 2212u);
  EXPECT_EQ(g_seen.record.Flags, 0u);
  _FILEINFO zero;
  std::memset(&zero, 0, sizeof zero);
  zero.StructSize = 2212;
  // Compares the raw bytes, padding and reserved part included. Both records were cleared with
  // memset, which makes such a comparison valid.
  EXPECT_EQ(std::memcmp(&g_seen.record, &zero, sizeof zero), 0) << "record not zeroed";
  EXPECT_EQ(out.info.BitsPerPixel, 24) << "an entry bit count of 7 is no depth";
  EXPECT_EQ(out.allocs, 1u);
  // A single block of exactly the stream's length: the query neither rounds up nor keeps a second
  // copy.
  EXPECT_EQ(out.peakBytes, png.size());
}

// ---------------------------------------------------------------------------
// Fault sweep: each allocation, read and seek of each case fails in turn.

TEST(InfoFaults, EveryAllocationReadAndSeekFails) {
  const FaultKind kKinds[] = {FaultKind::kAlloc, FaultKind::kRead, FaultKind::kSeek};
  for (const InfoCase& c : Cases()) {
    // A run without faults gives the number of calls of each kind, which the sweep must reproduce.
    const Outcome clean = RunCase(c);
    for (FaultKind kind : kKinds) {
      const uint64_t cleanCalls = kind == FaultKind::kAlloc  ? clean.allocs
                                  : kind == FaultKind::kRead ? clean.reads
                                                             : clean.seeks;
      // With four reads, n from 1 to 4 fires and n = 5 does not, which ends the loop. The limit of
      // 10000 only stops a query that would never come to an end.
      for (uint64_t n = 1; n < 10000; ++n) {
        SCOPED_TRACE(c.name + ", " + dibkit::FaultKindName(kind) + " #" + std::to_string(n));
        const Fault fault{kind, n};
        const Outcome out = RunCase(c, &fault);
        if (!out.fired) {
          // The run in which nothing fired must be the one right after the last real call.
          // Otherwise some call was not reached or the query made a different number of calls.
          EXPECT_EQ(n, cleanCalls + 1) << "the fault stopped firing early or late";
          EXPECT_STATUS(out.status, c.status);
          break;
        }
        if (kind == FaultKind::kAlloc) {
          // The query's only block is the PNG stream's.
          EXPECT_STATUS(out.status, ERR_MEMORY);
        } else if (c.masksFromFile && n == cleanCalls) {
          // Masks the query cannot read make it report the plain order.
          EXPECT_STATUS(out.status, SUCCESS);
          EXPECT_EQ(out.info.Order, ORDER_BGR);
        } else {
          EXPECT_STATUS(out.status, ERR_READ);
        }
      }
    }
  }
}

TEST(InfoFaults, PngCallbackFailurePassesThrough) {
  const Bytes file = IconFile(1, {{.data = PngRgb(5, 3)}});
  // Needs the host's own callback, so no fake answer is passed: the fault is planted in that
  // function and returns -1000.
  const Fault fault{FaultKind::kInfoFromMemory, 1};
  const Outcome out = RunQuery(file, 1, nullptr, &fault);
  EXPECT_TRUE(out.fired);
  EXPECT_STATUS(out.status, -1000);
  // Neither the format nor any picture field is written when the callback fails, just the two page
  // fields that were out before it was called.
  ExpectInfo(out.info, {.page = 1, .totalPages = 1});
}

// ---------------------------------------------------------------------------
// The shared corpus.

struct HeaderFacts {
  // A second, independent reading of the header in the terms of _FILEINFO. It shares no code with
  // the query, so a mistake in one shows as a difference.
  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bpp = 0;
  int32_t view = 0;
  int32_t order = 0;
  uint64_t sizeMem = 0;
  bool runLength = false;
  // Empty means the query must leave the field alone, the same meaning as in Want.
  std::optional<int32_t> xres = std::nullopt;
  std::optional<int32_t> yres = std::nullopt;
};

// Works in 64 bits and so does not wrap as the query does. The two agree as long as value * 254 +
// 5000 fits 32 bits; 2835 gives 725090 / 10000 = 72.
int32_t Dpi(int32_t ppm) { return static_cast<int32_t>((int64_t{ppm} * 254 + 5000) / 10000); }

// What a "BM" file's header says, read as plainly as possible.
HeaderFacts ParseBm(const Bytes& f) {
  // Returns 32 bits, so that u32 can shift the upper half by 16 without running into the sign bit
  // of an int.
  auto u16 = [&](size_t at) { return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  HeaderFacts h;
  const uint32_t size = u32(14);
  uint32_t compression = 0;
  if (size == 12) {
    h.format = FMT_OS2_1;
    h.width = int32_t(u16(18));
    h.height = int32_t(u16(20));
    h.bpp = int32_t(u16(24));
  } else {
    h.format = size == 40 ? FMT_BMP : FMT_OS2_2;
    h.width = int32_t(u32(18));
    h.height = int32_t(u32(22));
    h.bpp = int32_t(u16(28));
    compression = u32(30);
    // Only the 40-byte header has a separate run-length format. The longer ones keep FMT_OS2_2 and
    // show compression by its name alone.
    if (size == 40 && compression != 0 && compression != 3) h.format = FMT_BMP_RLE;
    const int32_t x = int32_t(u32(38)), y = int32_t(u32(42));
    // Repeats the difference between the headers: a zero resolution is skipped for 40 bytes and
    // written for the others.
    if (size == 40) {
      if (x != 0) h.xres = Dpi(x);
      if (y != 0) h.yres = Dpi(y);
    } else {
      h.xres = Dpi(x);
      h.yres = Dpi(y);
    }
  }
  // The view must be taken from the sign before the next line removes it.
  h.view = h.height < 0 ? VIEW_TOP_DOWN : VIEW_BOTTOM_UP;
  if (h.height < 0) h.height = -h.height;
  h.order = h.bpp > 8 ? ORDER_BGR : ORDER_RGB;
  // Byte 54 is 40 bytes into the header whatever its size, so one test covers masks behind a
  // 40-byte header and those inside a longer one.
  if (compression == 3 && h.bpp == 16 && u32(54) == 0xF800 && u32(58) == 0x07E0 && u32(62) == 0x1F) {
    h.order = ORDER_RGB565;
  }
  // The row is rounded up to whole 32-bit words in 64-bit arithmetic, then multiplied by the rows,
  // whose count is positive by now.
  h.sizeMem = uint64_t((int64_t{h.bpp} * h.width + 31) / 32 * 4) * uint64_t(h.height);
  h.runLength = compression != 0 && compression != 3;
  return h;
}

TEST(InfoCorpus, GoodFilesReportWhatTheirHeadersHold) {
  const std::vector<std::string> files = dt::CorpusFiles("bmpsuite/g");
  // An empty list would let the loop pass without checking anything, so a missing corpus is a
  // failure.
  ASSERT_FALSE(files.empty()) << "no corpus at " << dt::CorpusPath("bmpsuite/g");
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const Bytes f = dt::ReadFile(path);
    // ParseBm reads up to byte 65, the end of the masks, without checking the length itself.
    ASSERT_GE(f.size(), 66u);
    ASSERT_EQ(f[0], 'B');
    ASSERT_EQ(f[1], 'M');
    const HeaderFacts h = ParseBm(f);
    const Outcome out = RunQuery(f, 1, nullptr);
    ASSERT_STATUS(out.status, SUCCESS);
    Want w{.format = h.format, .width = h.width, .height = h.height, .bpp = h.bpp,
           .sizeMem = h.sizeMem, .view = h.view, .order = h.order, .xres = h.xres, .yres = h.yres};
    // Set apart because the name is wanted only for run-length files; for the rest the characters
    // must be untouched.
    if (h.runLength) w.compression = u"Run Length";
    ExpectInfo(out.info, w);
  }
}

TEST(InfoCorpus, EveryFileGivesAStatus) {
  size_t count = 0;
  for (const char* dir : {"bmpsuite/g", "bmpsuite/q", "bmpsuite/b", "bmpsuite/x", "realworld"}) {
    for (const std::string& path : dt::CorpusFiles(dir)) {
      SCOPED_TRACE(path);
      const Bytes f = dt::ReadFile(path);
      // A first page, a second that many files lack, and two that lie outside the range of small
      // files, so clamping is exercised on damaged directories as well.
      for (int32_t page : {1, 2, 0, 1000}) {
        const Outcome out = RunQuery(f, page, nullptr);
        const int32_t st = out.status;
        // ERR_MEMORY is not in the list: no fault is armed, so a file that leads to it would have
        // talked the query into a block it could not get.
        EXPECT_TRUE(st == SUCCESS || st == FAILURE || st == ERR_READ || st == ERR_FORMAT)
            << dt::Status(st);
        EXPECT_LE(out.peakBytes, f.size());
      }
      ++count;
    }
  }
  // Guards against directories that are missing or nearly empty, for which the loops would do
  // nothing and the test would still pass.
  EXPECT_GT(count, 100u);
}

// A few realworld icons whose directories are known from the files themselves.
TEST(InfoCorpus, RealWorldIconsReportTheirPages) {
  for (const char* name : {"realworld/hopper.ico", "realworld/python.ico", "realworld/pillow.ico",
                           "realworld/hopper_256x256.ico", "realworld/deerstalker.cur"}) {
    SCOPED_TRACE(name);
    const Bytes f = dt::ReadFile(dt::CorpusPath(name));
    ASSERT_GE(f.size(), 6u);
    // The number of images is the little-endian word at byte 4 of the directory, read here
    // directly and not taken from the query.
    const int32_t count = int32_t(f[4] | f[5] << 8);
    // Five past the end must give the last page, in the record and in the options alike.
    const Outcome last = RunQuery(f, count + 5, nullptr);
    EXPECT_EQ(last.info.TotalPages, count);
    EXPECT_EQ(last.info.PageNumber, count);
    EXPECT_EQ(last.optionsPage, count);
    for (int32_t page = 1; page <= count; ++page) {
      const Outcome out = RunQuery(f, page, nullptr);
      EXPECT_STATUS(out.status, SUCCESS) << "page " << page;
      EXPECT_EQ(out.info.PageNumber, page);
      EXPECT_TRUE(out.info.Format == FMT_ICO || out.info.Format == FMT_ICO_PNG ||
                  out.info.Format == FMT_CUR);
    }
  }
}

// ---------------------------------------------------------------------------
// Concurrency: queries of different files at once each give their own answer.

TEST(InfoConcurrency, QueriesOnSeveralThreadsGiveTheirOwnAnswers) {
  struct Job {
    Bytes file;
    int32_t page;
    int32_t format;
    int32_t width;
    int32_t height;
    int32_t bpp;
    int32_t order;
  };
  // One job for each road through the query, all with different sizes, so an answer that strayed
  // from another thread does not match.
  const std::vector<Job> jobs = {
      {Bm40(3, -7, 24, 0, 2835, 2835), 1, FMT_BMP, 3, 7, 24, ORDER_BGR},
      {Bm40(11, 5, 8, 1), 1, FMT_BMP_RLE, 11, 5, 8, ORDER_RGB},
      {BitmapArray(Bm40(9, 4, 16, 3, 0, 0, kMasks565)), 1, FMT_BMP, 9, 4, 16, ORDER_RGB565},
      {BmSized(124, 13, 2, 16, 3, 0, 0, kMasks565), 1, FMT_OS2_2, 13, 2, 16, ORDER_RGB565},
      {IconFile(1, {{.data = IconBitmap(16, 16, 4)}, {.data = IconBitmap(32, 32, 8)}}), 2, FMT_ICO, 32, 32, 8, ORDER_RGB},
      {IconFile(1, {{.data = PngRgb(6, 5)}}), 1, FMT_ICO_PNG, 6, 5, 24, ORDER_BGR},
      {IconFile(2, {{.data = IconBitmap(4, 4, 16, 3, 0, 0, kMasks565)}}), 1, FMT_CUR, 4, 4, 16, ORDER_RGB565},
      {ByteBuilder().FileHeader(26).Core12(17, 19, 1).Fill(80).Build(), 1, FMT_OS2_1, 17, 19, 1, ORDER_RGB},
  };
  // Held by pointer so that each temporary file stays in one place while the vector grows; they
  // outlive the threads that open them.
  std::vector<std::unique_ptr<dt::TempFile>> files;
  for (const Job& j : jobs) files.push_back(std::make_unique<dt::TempFile>(j.file));

  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < jobs.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // threads do not use RunQuery, which clears the shared ledger and sets globals.
    threads.emplace_back([&, t] {
      const Job& j = jobs[t];
      const std::u16string name = files[t]->Path16();
      for (int round = 0; round < 40; ++round) {
        // A handle of its own in every round, as the file position belongs to the handle and must
        // not be shared.
        const V_HFILE h = V_RedirectedOpen(name.c_str(), 0, 0x100);
        // Leaving here also skips the remaining rounds, so the count of finished ones falls short
        // as well and the test fails twice over.
        if (h == V_HFILE_INVALID) { wrong++; return; }
        _FILEINFO info;
        std::memset(&info, 0, sizeof info);
        _FILEOPTIONS options;
        std::memset(&options, 0, sizeof options);
        options.PageNumber = j.page;
        _INFODISPATCH d;
        std::memset(&d, 0, sizeof d);
        d.hFile = h;
        d.pFileInfo = &info;
        d.pLoadOptions = &options;
        d.pfnInfoFromMemory = dibkit_InfoFromMemory;
        const int32_t st = fltInfoBMP(&d);
        V_RedirectedClose(h);
        if (st != SUCCESS || info.Format != j.format || info.Width != j.width ||
            info.Height != j.height || info.BitsPerPixel != j.bpp || info.Order != j.order) {
          wrong++;
        }
        done++;
      }
    });
  }
  // All threads must have ended before the counters are compared and the ledger is asked, as a
  // running one could still hold a handle or a block.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Eight jobs of 40 rounds make 320. Without this a thread that stopped early could go unnoticed.
  EXPECT_EQ(done.load(), int(jobs.size()) * 40);
  EXPECT_TRUE(dt::LedgerBalanced());
}

}  // namespace
