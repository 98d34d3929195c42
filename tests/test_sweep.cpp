// The fault sweep of the whole codec: for every scenario (the query and the
// load of every kind of file and header, the save of every format the filter
// writes, icon insertion, replacement and appending of bitmap and PNG
// images, a new PNG icon, page deletion) and for every kind of host call
// that can fail, the calls of a clean run are counted and the n-th of each
// kind is failed in turn. Every run must give the status that failure
// stands for, release everything it took, stop the save conversion once for
// every start (and last), and leave alone every file it must not change.
// The totals go to stdout; any failure fails the test.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Saving.h"
#include "Support.h"
#include "Sweep.h"

namespace {

using dibkit::FaultKind;
using dt::ByteBuilder;
using dt::Bytes;

constexpr int32_t kFault = -1000;  // the status a failing host call reports

enum class Op { kInfo, kLoad, kRaw, kSave, kDelete };

struct Scenario {
  std::string name;
  Op op = Op::kLoad;
  Bytes before;           // the file when the operation starts
  bool exists = true;     // false: no file at all
  int32_t page = 1;       // query, load and deletion
  dibkit::RawOptions raw;
  std::shared_ptr<dibkit::Bitmap> picture;  // saves
  dibkit::SaveOptions save;
  bool edit = false;      // a save into the existing icon or cursor file
  bool icon = false;      // an icon or cursor file is read
  bool tolerantReads = false;
  int32_t refusal = SUCCESS;  // what a clean run gives: refused requests leave the file
};

void Put(const std::string& path, const Scenario& s) {
  std::remove(path.c_str());
  if (!s.exists) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (!s.before.empty()) std::fwrite(s.before.data(), 1, s.before.size(), f);
  std::fclose(f);
}

// Runs the scenario's operation once on `path`; the save's conversion
// callbacks are counted into *calls.
int32_t RunOperation(const Scenario& s, const std::string& path, dt::RowCalls* calls) {
  switch (s.op) {
    case Op::kInfo: {
      _FILEINFO info;
      int32_t page = 0;
      return dibkit::Info(path, s.page, &info, &page);
    }
    case Op::kLoad: {
      dibkit::Bitmap b;
      dibkit::LoadOptions options;
      options.page = s.page;
      return dibkit::Load(path, options, &b, nullptr);
    }
    case Op::kRaw: {
      dibkit::Bitmap b;
      return dibkit::LoadRaw(path, s.raw, &b, nullptr);
    }
    case Op::kSave:
      return dt::SaveCounted(*s.picture, path, s.save, calls);
    case Op::kDelete:
      return dt::DeletePageOf(path, s.page);
  }
  return FAILURE;
}

// ---------------------------------------------------------------------------
// The scenarios

std::shared_ptr<dibkit::Bitmap> Picture(int32_t w, int32_t h, int32_t bpp, uint32_t seed,
                                        bool region = false, int32_t order = ORDER_BGR,
                                        int32_t view = VIEW_BOTTOM_UP) {
  std::mt19937 rng(seed);
  auto b = std::make_shared<dibkit::Bitmap>(dt::RandomPicture(w, h, bpp, &rng, order, view));
  if (region) b->SetRegionFromMask(dt::RandomMask(w, h, &rng));
  return b;
}

// What a save of `picture` writes as a new file.
Bytes Saved(const dibkit::Bitmap& picture, int32_t format, int32_t bpp) {
  dt::TempFile file;
  dibkit::SaveOptions options;
  options.format = format;
  options.bitsPerPixel = bpp;
  if (dibkit::Save(picture, file.Path(), options) != SUCCESS) return {};
  return file.Read();
}

// A "BM" file with an information header of `headerSize` bytes (40, 108,
// 124; the masks of bit-field files inside it), `entries` palette entries
// and the given pixel bytes.
Bytes BmFile(uint32_t headerSize, int32_t w, int32_t h, uint16_t bpp, uint32_t compression,
             int entries, const Bytes& pixels, const std::vector<uint32_t>& masks = {}) {
  ByteBuilder b;
  b.FileHeader(14 + headerSize + 4 * static_cast<uint32_t>(entries));
  b.Info40(w, h, bpp, compression, static_cast<uint32_t>(entries));
  for (uint32_t m : masks) b.U32(m);
  b.Fill(headerSize - 40 - 4 * masks.size());
  b.Palette4(entries).Raw(pixels);
  return b.Finish().Build();
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
  return b;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> all;
  // Files of every kind the load reads, to be queried and loaded.
  struct File {
    std::string name;
    Bytes bytes;
    int32_t page = 1;
  };
  std::vector<File> files;
  auto pic8 = Picture(5, 3, 8, 1);
  auto pic4 = Picture(7, 3, 4, 2);
  auto pic1 = Picture(9, 2, 1, 3);
  auto pic24 = Picture(4, 3, 24, 4);
  auto pic32 = Picture(3, 3, 32, 5);
  auto pic565 = Picture(4, 2, 16, 6, false, ORDER_RGB565);
  auto pic555 = Picture(4, 2, 16, 7);
  auto iconPic = Picture(5, 4, 8, 8, true);
  auto iconTop = Picture(6, 3, 24, 9, true, ORDER_BGR, VIEW_TOP_DOWN);
  auto pngPic = Picture(4, 4, 32, 10, true);
  files.push_back({"bmp1", Saved(*pic1, FMT_BMP, 1)});
  files.push_back({"bmp4", Saved(*pic4, FMT_BMP, 4)});
  files.push_back({"bmp8_info40", Saved(*pic8, FMT_BMP, 8)});
  files.push_back({"bmp24", Saved(*pic24, FMT_BMP, 24)});
  files.push_back({"bmp32", Saved(*pic32, FMT_BMP, 32)});
  files.push_back({"bmp16_555", Saved(*pic555, FMT_BMP, 16)});
  files.push_back({"bitfields16_565", Saved(*pic565, FMT_BMP, 16)});
  files.push_back({"rle8", Saved(*pic8, FMT_BMP_RLE, 8)});
  files.push_back({"rle4", Saved(*pic4, FMT_BMP_RLE, 4)});
  files.push_back({"core12_os2_1", Saved(*pic8, FMT_OS2_1, 8)});
  files.push_back({"os2_2", Saved(*pic4, FMT_OS2_2, 4)});
  files.push_back({"v4_108", BmFile(108, 3, 2, 8, 0, 4, Pattern(8, 1))});
  files.push_back({"v5_124_bitfields32", BmFile(124, 2, 2, 32, 3, 0, Pattern(16, 2),
                                                 {0xFF0000, 0xFF00, 0xFF, 0xFF000000})});
  files.push_back({"v5_124_topdown", BmFile(124, 3, -2, 24, 0, 0, Pattern(24, 3))});
  {
    const Bytes element = BmFile(40, 3, 2, 8, 0, 2, Pattern(8, 4));
    ByteBuilder b;
    b.Ascii("BA").U32(14 + static_cast<uint32_t>(element.size())).U32(0).U16(0).U16(0);
    Bytes inner = element;
    // Offsets in the element count from the start of the array file.
    ByteBuilder e;
    e.Raw(inner).Put32(10, 14 + 14 + 40 + 8).Put32(2, static_cast<uint32_t>(inner.size()));
    b.Raw(e.Build());
    files.push_back({"bitmap_array", b.Build()});
  }
  const Bytes ico = Saved(*iconPic, FMT_ICO, 8);
  const Bytes cur = Saved(*iconTop, FMT_CUR, 24);
  const Bytes pngIco = Saved(*pngPic, FMT_ICO_PNG, 32);
  files.push_back({"ico_bitmap", ico});
  files.push_back({"cur_bitmap", cur});
  files.push_back({"ico_png", pngIco});
  const Bytes multi = dt::SmallIconFile(3, false, true);
  files.push_back({"ico_multi_page2", multi, 2});
  files.push_back({"ico_multi_png_page3", multi, 3});
  for (const File& f : files) {
    Scenario q;
    q.name = "info " + f.name;
    q.op = Op::kInfo;
    q.before = f.bytes;
    q.page = f.page;
    q.icon = f.name.rfind("ico", 0) == 0 || f.name.rfind("cur", 0) == 0;
    q.tolerantReads = f.name.rfind("rle", 0) == 0;
    all.push_back(q);
    Scenario l = q;
    l.name = "load " + f.name;
    l.op = Op::kLoad;
    all.push_back(l);
  }
  // Headerless data of each raw format.
  {
    Scenario r;
    r.op = Op::kRaw;
    r.tolerantReads = true;
    r.name = "raw 8";
    r.before = Pattern(3 + 16, 5);
    r.raw.format = FMT_RAW;
    r.raw.width = 5;
    r.raw.height = 3;
    r.raw.bitsPerPixel = 8;
    r.raw.useOffset = true;
    r.raw.offset = 3;
    r.raw.hasPalette = true;
    all.push_back(r);
    r.name = "raw 24";
    r.before = Pattern(36, 6);
    r.raw.bitsPerPixel = 24;
    r.raw.width = 4;
    r.raw.useOffset = false;
    r.raw.hasPalette = false;
    all.push_back(r);
    r.name = "raw rle8";
    r.raw.format = FMT_RAW_RLE8;
    r.raw.bitsPerPixel = 8;
    r.before = {0x03, 0x07, 0x00, 0x03, 1, 2, 3, 0x00, 0x00, 0x02, 0x09, 0x00, 0x02, 0x01, 0x00, 0x00, 0x01};
    all.push_back(r);
    r.name = "raw rle4";
    r.raw.format = FMT_RAW_RLE4;
    r.raw.bitsPerPixel = 4;
    r.before = {0x04, 0x12, 0x00, 0x00, 0x00, 0x04, 0x34, 0x56, 0x00, 0x00, 0x00, 0x01};
    all.push_back(r);
    r.name = "raw bitfields";
    r.raw.format = FMT_RAW_BITFIELDS;
    r.raw.bitsPerPixel = 16;
    r.raw.width = 3;
    r.raw.height = 2;
    r.raw.hasMasks = true;
    r.raw.masks[0] = 0xF800;
    r.raw.masks[1] = 0x07E0;
    r.raw.masks[2] = 0x001F;
    r.before = Pattern(16, 7);
    all.push_back(r);
  }
  // Saves of new files in every format and depth, over an older longer file.
  const Bytes older = Pattern(900, 9);
  struct SaveCase {
    const char* name;
    std::shared_ptr<dibkit::Bitmap> picture;
    int32_t format;
    int32_t bpp;
  };
  const SaveCase saves[] = {
      {"bmp1", pic8, FMT_BMP, 1},          {"bmp4", pic4, FMT_BMP, 4},
      {"bmp8", pic8, FMT_BMP, 8},          {"bmp16_555", pic24, FMT_BMP, 16},
      {"bmp16_565", pic565, FMT_BMP, 16},  {"bmp24", pic8, FMT_BMP, 24},
      {"bmp32", pic24, FMT_BMP, 32},       {"rle4", pic4, FMT_BMP_RLE, 4},
      {"rle8", pic8, FMT_BMP_RLE, 8},      {"rle_as_bmp24", pic24, FMT_BMP_RLE, 24},
      {"os2_1_4", pic4, FMT_OS2_1, 4},     {"os2_1_24", pic24, FMT_OS2_1, 24},
      {"os2_2_8", pic8, FMT_OS2_2, 8},     {"os2_2_1", pic1, FMT_OS2_2, 1},
      {"ico8", iconPic, FMT_ICO, 8},       {"ico24_topdown", iconTop, FMT_ICO, 24},
      {"cur4", iconPic, FMT_CUR, 4},       {"new_png_icon32", pngPic, FMT_ICO_PNG, 32},
      {"new_png_icon8", pic8, FMT_ICO_PNG, 8},
      // 32-bit bitmap images (SAVE_ICON32), and a PNG image whose region
      // becomes transparent palette entries.
      {"ico32", iconPic, FMT_ICO, 32},     {"cur32", iconPic, FMT_CUR, 32},
      {"new_png_icon4_region", iconPic, FMT_ICO_PNG, 4},
  };
  for (const SaveCase& c : saves) {
    Scenario s;
    s.name = std::string("save ") + c.name;
    s.op = Op::kSave;
    s.before = older;
    s.picture = c.picture;
    s.save.format = c.format;
    s.save.bitsPerPixel = c.bpp;
    s.save.icon32 = c.bpp == 32 && (c.format == FMT_ICO || c.format == FMT_CUR);
    all.push_back(s);
  }
  // Edits of an existing icon of three pages (the last a PNG image) and of a
  // cursor of two.
  const Bytes cursor2 = dt::SmallIconFile(2, true);
  struct EditCase {
    const char* name;
    const Bytes* file;
    int32_t format;
    int32_t bpp;
    uint32_t optionFlags;
    int32_t page;
    uint32_t flags;
  };
  const EditCase edits[] = {
      {"insert bitmap at 1", &multi, FMT_ICO, 8, OPT_INSERT_PAGE, 1, 0},
      {"insert bitmap at 2 (SAVE_INSERT)", &multi, FMT_ICO, 4, 0, 2, SAVE_INSERT},
      {"replace bitmap 2", &multi, FMT_ICO, 24, OPT_REPLACE_PAGE, 2, 0},
      {"append bitmap", &multi, FMT_ICO, 1, 0, 2, 0},
      {"insert png at 1", &multi, FMT_ICO_PNG, 32, OPT_INSERT_PAGE, 1, 0},
      {"replace png 3", &multi, FMT_ICO_PNG, 24, OPT_REPLACE_PAGE, 3, 0},
      {"append png", &multi, FMT_ICO_PNG, 8, 0, 5, 0},
      {"insert into cursor", &cursor2, FMT_CUR, 8, OPT_INSERT_PAGE, 2, 0},
      {"replace in cursor", &cursor2, FMT_CUR, 24, OPT_REPLACE_PAGE, 1, 0},
      {"insert 32-bit bitmap at 1", &multi, FMT_ICO, 32, OPT_INSERT_PAGE, 1, 0},
  };
  for (const EditCase& c : edits) {
    Scenario s;
    s.name = std::string("edit ") + c.name;
    s.op = Op::kSave;
    s.edit = true;
    s.before = *c.file;
    s.picture = c.format == FMT_ICO_PNG ? pngPic : iconPic;
    s.save.format = c.format;
    s.save.bitsPerPixel = c.bpp;
    s.save.optionFlags = c.optionFlags;
    s.save.page = c.page;
    s.save.flags = c.flags;
    s.save.icon32 = c.bpp == 32 && c.format == FMT_ICO;
    all.push_back(s);
  }
  // An insertion that names no file writes a new one.
  {
    Scenario s;
    s.name = "edit insert into missing file";
    s.op = Op::kSave;
    s.edit = true;
    s.exists = false;
    s.picture = iconPic;
    s.save.format = FMT_ICO;
    s.save.bitsPerPixel = 8;
    s.save.optionFlags = OPT_INSERT_PAGE;
    s.save.page = 1;
    all.push_back(s);
  }
  // Requests the editors refuse, whatever fails on the way: the file stays.
  {
    const Bytes bmp = Saved(*pic8, FMT_BMP, 8);
    ByteBuilder into;
    into.Raw(multi).Put32(6 + 16 + 12, 20);  // the second image "inside" the directory
    struct Refused {
      const char* name;
      Bytes file;
      int32_t format;
      uint32_t optionFlags;
      int32_t page;
      int32_t status;
    };
    const Refused refused[] = {
        {"png into a cursor", cursor2, FMT_ICO_PNG, OPT_INSERT_PAGE, 1, ERR_FORMAT},
        {"insert into a bitmap file", bmp, FMT_ICO, OPT_INSERT_PAGE, 1, ERR_FORMAT},
        {"insert into a directory pointing into itself", into.Build(), FMT_ICO, OPT_INSERT_PAGE, 2,
         ERR_FORMAT},
        {"replace in a bitmap file", bmp, FMT_CUR, OPT_REPLACE_PAGE, 1, ERR_FORMAT},
    };
    for (const Refused& r : refused) {
      Scenario s;
      s.name = std::string("refused edit ") + r.name;
      s.op = Op::kSave;
      s.edit = true;
      s.before = r.file;
      s.picture = r.format == FMT_ICO_PNG ? pngPic : iconPic;
      s.save.format = r.format;
      s.save.bitsPerPixel = r.format == FMT_ICO_PNG ? 32 : 8;
      s.save.optionFlags = r.optionFlags;
      s.save.page = r.page;
      s.refusal = r.status;
      all.push_back(s);
    }
    struct RefusedDelete {
      const char* name;
      Bytes file;
      int32_t page;
      int32_t status;
    };
    const RefusedDelete deletions[] = {
        {"the only page", ico, 1, ERR_LAST_PAGE},
        {"page 4 of 3", multi, 4, ERR_NO_PAGE},
        {"from a bitmap file", bmp, 1, ERR_FORMAT},
        {"from a directory pointing into itself", into.Build(), 1, ERR_FORMAT},
    };
    for (const RefusedDelete& r : deletions) {
      Scenario s;
      s.name = std::string("refused delete ") + r.name;
      s.op = Op::kDelete;
      s.before = r.file;
      s.page = r.page;
      s.refusal = r.status;
      all.push_back(s);
    }
    Scenario s;
    s.name = "refused save icon at 32 bits";
    s.op = Op::kSave;
    s.before = ico;
    s.picture = iconPic;
    s.save.format = FMT_ICO;
    s.save.bitsPerPixel = 32;
    s.refusal = ERR_BPP;
    all.push_back(s);
  }
  for (int32_t page : {1, 2, 3}) {
    Scenario s;
    s.name = "delete page " + std::to_string(page) + " of 3";
    s.op = Op::kDelete;
    s.before = multi;
    s.page = page;
    all.push_back(s);
  }
  {
    Scenario s;
    s.name = "delete page 2 of cursor";
    s.op = Op::kDelete;
    s.before = cursor2;
    s.page = 2;
    all.push_back(s);
  }
  return all;
}

// ---------------------------------------------------------------------------
// What a failure must give

bool IsRead(Op op) { return op == Op::kInfo || op == Op::kLoad || op == Op::kRaw; }

// Host calls whose failure the filter cannot see or does not look at.
bool Ignored(FaultKind kind) { return kind == FaultKind::kReleaseBitmap; }

// The statuses a run with the n-th call of `kind` failing may give.
std::set<int32_t> Allowed(const Scenario& s, FaultKind kind) {
  switch (kind) {
    case FaultKind::kAlloc: return {ERR_MEMORY};
    case FaultKind::kOpen:
      if (IsRead(s.op)) return {ERR_OPEN};
      // An insertion that cannot open the existing file writes a new one.
      if (s.edit) return {ERR_CREATE, SUCCESS};
      return {ERR_CREATE};
    case FaultKind::kRead:
      // The header read of a page deletion that comes back short is a file
      // that is no icon directory; an insertion tells an empty file from
      // one it could not read.
      if (s.op == Op::kDelete) return {ERR_READ, ERR_FORMAT};
      if (s.op == Op::kSave) return {ERR_READ};
      // A read that fails reads as the end of the data, where that is
      // tolerated: RLE streams and the last row of headerless data.
      if (s.tolerantReads) return {ERR_READ, ERR_FORMAT, SUCCESS};
      return {ERR_READ, ERR_FORMAT};
    case FaultKind::kWrite: return {ERR_WRITE};
    case FaultKind::kSeek:
      if (s.op == Op::kInfo) return {ERR_SEEK, ERR_READ, ERR_FORMAT};
      // The load's position query only decides whether to seek to the pixels.
      if (IsRead(s.op)) return {ERR_SEEK, ERR_READ, ERR_FORMAT, SUCCESS};
      // A directory whose end cannot be learnt is a read failure.
      return {ERR_WRITE, ERR_READ};
    case FaultKind::kGlobalLock: return {ERR_MEMORY};
    case FaultKind::kReleaseBitmap: return {SUCCESS, kFault};
    case FaultKind::kCreateMaskFromRgn:
      if (s.op == Op::kSave) return {ERR_MEMORY};
      return {kFault};
    case FaultKind::kAccessBitmap:
      // The mask of an icon image (load and save) that cannot be accessed
      // is a memory failure; the loaded bitmap's own access gives its status.
      if (s.op == Op::kSave) return {ERR_MEMORY};
      if (s.icon) return {ERR_MEMORY, kFault};
      return {kFault};
    default: return {kFault};
  }
}

// True when a run that failed in this way must leave the file as it was.
bool MustLeaveFile(const Scenario& s, FaultKind kind, int32_t status) {
  if (IsRead(s.op)) return true;
  if (status == SUCCESS) return false;
  if (s.refusal != SUCCESS) return true;
  switch (kind) {
    // The image is made (rows started, mask made, PNG encoded and locked)
    // before anything in the file changes.
    case FaultKind::kAlloc:
    case FaultKind::kStartRows:
    case FaultKind::kSaveToMemory:
    case FaultKind::kCreateMaskFromRgn:
    case FaultKind::kAccessBitmap:
    case FaultKind::kGlobalLock:
    case FaultKind::kOpen:
    case FaultKind::kInitBitmap:
    case FaultKind::kAllocateBitmap:
      return true;
    default:
      return false;
  }
}

// What the host held before the sweep began: the pictures to save. A run
// is balanced when it leaves exactly that behind.
dibkit::LedgerSnapshot g_baseline;

::testing::AssertionResult Balanced() {
  const dibkit::LedgerSnapshot s = dibkit::ledger::Snapshot();
  if (s.allocations.size() == g_baseline.allocations.size() &&
      s.files.size() == g_baseline.files.size() && s.globals.size() == g_baseline.globals.size() &&
      s.bitmaps.size() == g_baseline.bitmaps.size() && s.errors.empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << s.Describe();
}

struct Totals {
  int scenarios = 0;
  uint64_t points = 0;
  uint64_t byKind[static_cast<int>(FaultKind::kCount)] = {};
  std::vector<std::string> failures;
};

void Fail(Totals* t, const std::string& where, const std::string& what) {
  t->failures.push_back(where + ": " + what);
}

// After a failed edit changed the file, what is left must still be read
// safely: a status, nothing left behind.
void ReadBack(const std::string& path, Totals* t, const std::string& where) {
  _FILEINFO info;
  int32_t page = 0;
  const int32_t st = dibkit::Info(path, 1, &info, &page);
  if (st == SUCCESS) {
    const int32_t pages = info.TotalPages < 4 ? info.TotalPages : 4;
    for (int32_t p = 1; p <= pages; ++p) {
      dibkit::Bitmap b;
      dibkit::LoadOptions options;
      options.page = p;
      (void)dibkit::Load(path, options, &b, nullptr);
    }
  }
  if (!Balanced()) Fail(t, where, "reading the damaged file left resources behind");
}

void Sweep(const Scenario& s, const std::string& path, Totals* t) {
  ++t->scenarios;
  dt::RowCalls calls;  // the conversion's callbacks in the last run
  dt::Sweep sweep;
  sweep.name = s.name;
  sweep.faultStatus = kFault;
  sweep.path = path;
  sweep.prepare = [&] { Put(path, s); };
  sweep.run = [&] {
    calls = dt::RowCalls();
    return RunOperation(s, path, &calls);
  };
  sweep.cleanStatus = s.refusal;
  sweep.oneMore = true;
  sweep.balanced = Balanced;
  sweep.fail = [&](const std::string& where, const std::string& what) { Fail(t, where, what); };
  sweep.allowed = [&](const dt::SweepPoint& p, const dt::SweepRun&) {
    std::set<int32_t> allowed = Allowed(s, p.kind);
    // A refused request may still meet the failure before it refuses.
    allowed.insert(s.refusal);
    return allowed;
  };
  sweep.mustLeaveFile = [&](const dt::SweepPoint& p, const dt::SweepRun& o) {
    return MustLeaveFile(s, p.kind, o.status);
  };
  sweep.extra = [&](const dt::SweepPoint& p, const dt::SweepRun& o, const dt::SweepRun& clean) {
    const std::string& where = p.where;
    if (std::getenv("DIBKIT_SWEEP_VERBOSE") != nullptr) {
      std::printf("%s -> %s\n", where.c_str(), dt::Status(o.status).c_str());
    }
    // The last read of a load fetches pixels (or a PNG stream): a failure
    // there is a read failure, not a file that looks wrong.
    if (s.op == Op::kLoad && p.kind == FaultKind::kRead && p.n == p.count &&
        o.status == ERR_FORMAT) {
      Fail(t, where, "a failed pixel read gives ERR_FORMAT");
    }
    // Once an edit has written, every seek positions a read or a write of
    // the edit: its failure is a write failure.
    if (!IsRead(s.op) && p.kind == FaultKind::kSeek && o.writes > 0 && o.status != ERR_WRITE) {
      Fail(t, where, "a failed seek after the first write gives " + dt::Status(o.status));
    }
    // A failure the filter does not look at changes nothing it writes.
    if (Ignored(p.kind) && o.status == SUCCESS && o.after != clean.after) {
      Fail(t, where, "an ignored failure changed what was written");
    }
    if (!calls.Paired()) {
      Fail(t, where, "pfnStartRows " + std::to_string(calls.starts) + " times, pfnStopRows " +
                         std::to_string(calls.stops) + " times");
    }
    // A new file's save stops the conversion last; an insertion whose
    // image cannot be made stops it before it closes the file.
    if (!s.edit && calls.stops > 0 && calls.filesAtStop != 0) {
      Fail(t, where, "a file was still open when the conversion stopped");
    }
    if (calls.starts > 1) Fail(t, where, "the conversion started more than once");
    if (s.op == Op::kSave && o.status == SUCCESS && p.kind != FaultKind::kOpen &&
        !Ignored(p.kind)) {
      Fail(t, where, "a failure was reported as success");
    }
    // An insertion that cannot open the file it names writes a new file
    // of the one image instead.
    if (s.edit && p.kind == FaultKind::kOpen && o.status == SUCCESS) {
      _FILEINFO info;
      int32_t page = 0;
      if (p.n != 1 || dibkit::Info(path, 1, &info, &page) != SUCCESS || info.TotalPages != 1) {
        Fail(t, where, "a success that is not a new file of one image");
      }
    }
    if (!IsRead(s.op) && o.status != SUCCESS && o.exists && o.after != s.before) {
      ReadBack(path, t, where);
    }
  };
  const dt::SweepTotals done = dt::RunSweep(sweep);
  t->points += done.points;
  for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) t->byKind[k] += done.byKind[k];
}

TEST(FaultSweep, EveryScenarioEveryFailingCall) {
  dibkit::ledger::Reset();
  const std::vector<Scenario> scenarios = Scenarios();
  g_baseline = dibkit::ledger::Snapshot();
  ASSERT_TRUE(g_baseline.errors.empty());
  dt::TempFile dir;
  const std::string path = dir.Path() + ".sweep";
  Totals totals;
  for (const Scenario& s : scenarios) Sweep(s, path, &totals);
  std::remove(path.c_str());
  std::printf("fault sweep: %d scenarios, %llu fault points tried, %zu failures found\n",
              totals.scenarios, static_cast<unsigned long long>(totals.points),
              totals.failures.size());
  // Every kind of host call that can fail was failed somewhere.
  for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) {
    const FaultKind kind = static_cast<FaultKind>(k);
    std::printf("  %-22s %llu\n", dibkit::FaultKindName(kind),
                static_cast<unsigned long long>(totals.byKind[k]));
    EXPECT_GT(totals.byKind[k], 0u) << dibkit::FaultKindName(kind) << " was never failed";
  }
  for (const std::string& f : totals.failures) ADD_FAILURE() << f;
  EXPECT_TRUE(totals.failures.empty());
}

}  // namespace
