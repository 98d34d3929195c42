// Dispatch records for callers that drive the entry points themselves (the
// managed binding's tests). Each prepared record is the first member of a
// holder that owns everything the record points at; the holders are kept in
// a registry keyed by the record's address, so a release finds what to free
// and an address that was never handed out is ignored rather than trusted.
#include "dibkit/records.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"
#include "SetUp.h"

namespace {

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Takes each byte in by xor, then multiplies; the unsigned product wraps modulo 2^64, which is
// well defined. With n 0 the loop never reads p, so a null pointer is allowed and the result is
// kFnvOffset itself.
uint64_t Fnv1a(const uint8_t* p, uint64_t n) {
  uint64_t h = kFnvOffset;
  for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// Owners of what the four kinds of record point at.
struct InfoHolder {
  _INFODISPATCH record{};
  _FILEINFO info{};
  _FILEOPTIONS options{};
};

// Must stay where it was allocated: the record and the sink hold pointers to the members beside
// them. Only the unique_ptr that owns it may move.
struct LoadHolder {
  _LOADDISPATCH record{};
  std::u16string name;
  _FILEINFO info{};
  _FILEOPTIONS options{};
  dibkit::Bitmap bitmap;
  dibkit_SinkContext sink{};
  // What the row sink saw, and the row at which it is told to fail.
  int32_t rows = 0;
  // Bits of all rows ORed together, so a flag given on any one row still shows after the load.
  uint32_t flagsSeen = 0;
  // Still -1 after a load means that no row reached the observer.
  int32_t lastIndex = -1;
  uint32_t lastFlags = 0;
  // Matches no row while it is -1, as long as rows are numbered from 0, so a load runs undisturbed
  // until dibkit_LoadFailAtRow sets it.
  int32_t failRow = -1;
  int32_t failStatus = SUCCESS;
};

struct SaveHolder {
  _SAVEDISPATCH record{};
  std::u16string name;
  _FILEOPTIONS options{};
  dibkit::Bitmap source;
};

struct DeleteHolder {
  _DELETEPAGEDISPATCH record{};
  std::u16string name;
};

// Prepared records by address. Calls on different records may come from
// different threads; the lock guards only the map, never a call.
template <class Record, class Holder>
class Registry {
 public:
  // The address is taken before the move. Moving the unique_ptr leaves the holder in place on the
  // heap, so the key, the returned pointer and the pointers inside the record all stay valid.
  Record* Add(std::unique_ptr<Holder> holder) {
    Record* record = &holder->record;
    std::lock_guard<std::mutex> lock(mutex_);
    map_[record] = std::move(holder);
    // The holder now lives in the map, so the record outlives this call.
    // cppcheck-suppress returnDanglingLifetime
    return record;
  }
  // The address serves only as a key and is not dereferenced, so a stale or foreign pointer gives
  // null. The lock is gone when the holder is returned: the caller must not let another thread
  // release the same record while it uses the result.
  Holder* Find(const Record* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(record);
    return it == map_.end() ? nullptr : it->second.get();
  }
  // Hands ownership to the caller, so the holder is destroyed after the lock is released. A second
  // Take of the same address finds nothing and returns null, which makes a repeated release
  // harmless as long as the address has not been handed out again.
  std::unique_ptr<Holder> Take(const Record* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(record);
    if (it == map_.end()) return nullptr;
    std::unique_ptr<Holder> holder = std::move(it->second);
    map_.erase(it);
    return holder;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const Record*, std::unique_ptr<Holder>> map_;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe. Each kind of record has its own registry, so an address is looked up only among
// records of its own type.
Registry<_INFODISPATCH, InfoHolder>& Infos() {
  static Registry<_INFODISPATCH, InfoHolder> registry;
  return registry;
}
Registry<_LOADDISPATCH, LoadHolder>& Loads() {
  static Registry<_LOADDISPATCH, LoadHolder> registry;
  return registry;
}
Registry<_SAVEDISPATCH, SaveHolder>& Saves() {
  static Registry<_SAVEDISPATCH, SaveHolder> registry;
  return registry;
}
Registry<_DELETEPAGEDISPATCH, DeleteHolder>& Deletes() {
  static Registry<_DELETEPAGEDISPATCH, DeleteHolder> registry;
  return registry;
}

// The page is stored as given, with no range check here.
void InitOptions(_FILEOPTIONS* options, int32_t page) {
  options->uStructSize = sizeof(_FILEOPTIONS);
  options->Flags = 0;
  options->PageNumber = page;
}

// Sets up and allocates a bitmap the way the host does before a load, with
// the host's default pixel limit.
int32_t SetUpBitmap(_BITMAPHANDLE* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                    int32_t order, int32_t view, int32_t xResolution, int32_t yResolution) {
  const dibkit::detail::Setup setup{width, height, bitsPerPixel, order, view, xResolution, yResolution};
  // The record has to describe the picture before memory is asked for; a refused size or depth
  // returns here with nothing allocated by this function.
  const int32_t st = dibkit::detail::SetUpRecord(bitmap, setup, dibkit::kDefaultMaxPixels);
  if (st != SUCCESS) return st;
  return V_AllocateBitmap(bitmap, 1);
}

// The row sink's observer for prepared loads: counts and remembers the rows,
// and answers the chosen status at the chosen row.
int32_t ObserveRow(void* data, int32_t index, uint32_t flags) {
  // The pointer is the holder that NewLoad stored in the sink's pObserverData.
  auto* holder = static_cast<LoadHolder*>(data);
  // The row is counted before the status is chosen, so a failing row is included. With rows
  // delivered from 0 upwards and failRow 3, a load that stops there leaves rows at 4 and lastIndex
  // at 3.
  ++holder->rows;
  holder->flagsSeen |= flags;
  holder->lastIndex = index;
  holder->lastFlags = flags;
  return index == holder->failRow ? holder->failStatus : SUCCESS;
}

// The parts of a load record common to both ways of preparing it.
std::unique_ptr<LoadHolder> NewLoad(const char* path, int32_t page, int32_t readBufferSize) {
  auto holder = std::make_unique<LoadHolder>();
  // Set before c_str() is taken below, and not to be changed afterwards: a new value could move
  // the text and leave pszFileName dangling.
  holder->name = dibkit::ToUtf16(path);
  InitOptions(&holder->options, page);
  holder->sink.bUseBand = 0;
  holder->sink.nBandFirstRow = 0;
  holder->sink.pfnObserver = ObserveRow;
  holder->sink.pObserverData = holder.get();
  _LOADDISPATCH& r = holder->record;
  r.uStructSize = sizeof(_LOADDISPATCH);
  r.pszFileName = holder->name.c_str();
  // The bitmap is still empty here. Both callers set it up later through this same handle, so the
  // record needs no second assignment.
  r.pBitmap = holder->bitmap.handle();
  r.pfnRowCallback = dibkit_RowSink;
  r.pUserData = &holder->sink;
  r.nReadBufferSize = readBufferSize;
  // Likewise filled in place later, by the query or by the caller's own setup.
  r.pFileInfo = &holder->info;
  r.pLoadOptions = &holder->options;
  r.pfnLoadFromMemory = dibkit_LoadFromMemory;
  return holder;
}

// Fills a bitmap of any depth with a pattern that differs from row to row and
// from pixel to pixel, and gives it the host's fixed palette.
int32_t FillPattern(_BITMAPHANDLE* bitmap) {
  // Depths up to 8 store palette indices, so they need colours; deeper bitmaps skip this step.
  if (bitmap->BitsPerPixel <= 8) {
    tagRGBQUAD palette[256] = {};
    int32_t st = V_GetFixedPalette(palette, bitmap->BitsPerPixel);
    if (st != SUCCESS) return st;
    st = V_SetBitmapNewPalette(bitmap, palette, bitmap->ColorsUsed);
    if (st != SUCCESS) return st;
  }
  // A bitmap without pixel memory is no error: there is nothing to fill.
  if (bitmap->pPixels == nullptr || bitmap->BytesPerLine <= 0) return SUCCESS;
  const uint64_t stride = static_cast<uint64_t>(bitmap->BytesPerLine);
  for (int32_t r = 0; r < bitmap->Height; ++r) {
    const uint64_t at = stride * static_cast<uint64_t>(r);
    // Testing `at` first keeps the unsigned subtraction from wrapping. Only whole rows are
    // written: with a stride of 8 and 20 bytes, rows at 0 and 8 are filled, and the one at 16
    // stops the loop because only 4 bytes remain.
    if (at > bitmap->uPixelBytes || stride > bitmap->uPixelBytes - at) break;
    for (uint64_t i = 0; i < stride; ++i) {
      // The sum is cut to its low 8 bits: row 0 starts 5, 16, 27, row 1 starts at 42, and row 2 at
      // byte 20 gives 299, stored as 43. The loop runs over the full stride, so padding gets the
      // pattern too.
      bitmap->pPixels[at + i] = static_cast<uint8_t>(r * 37 + i * 11 + 5);
    }
  }
  return SUCCESS;
}

}  // namespace

extern "C" {

// With a null path the record is made without an open file. Otherwise the file is opened here and
// stays open until dibkit_ReleaseInfo. On failure after the first check *ppRecord is null and the
// holder is freed on return.
V_EXPORT int32_t dibkit_PrepareInfo(const char* pszPath, int32_t nPage,
                                    _INFODISPATCH** ppRecord) {
  if (ppRecord == nullptr) return ERR_MEMORY;
  *ppRecord = nullptr;
  auto holder = std::make_unique<InfoHolder>();
  holder->info.StructSize = sizeof(_FILEINFO);
  InitOptions(&holder->options, nPage);
  _INFODISPATCH& r = holder->record;
  r.uStructSize = sizeof(_INFODISPATCH);
  // Set before the path is looked at, so that a record without a file is recognised at release and
  // nothing is closed for it.
  r.hFile = V_HFILE_INVALID;
  r.pFileInfo = &holder->info;
  r.pLoadOptions = &holder->options;
  r.pfnInfoFromMemory = dibkit_InfoFromMemory;
  if (pszPath != nullptr) {
    const std::u16string name = dibkit::ToUtf16(pszPath);
    r.hFile = V_RedirectedOpen(name.c_str(), 0, 0x100);  // read-only
    if (r.hFile == V_HFILE_INVALID) return ERR_OPEN;
  }
  *ppRecord = Infos().Add(std::move(holder));
  return SUCCESS;
}

V_EXPORT void dibkit_ReleaseInfo(_INFODISPATCH* pRecord) {
  std::unique_ptr<InfoHolder> holder = Infos().Take(pRecord);
  // The holder has no destructor that closes the file, so it is done here, while the record still
  // exists. An unknown address yields no holder and is passed over.
  if (holder && holder->record.hFile != V_HFILE_INVALID) {
    (void)V_RedirectedClose(holder->record.hFile);
  }
}

// Prepares a load whose bitmap fits the file: the file is queried first, and the answer gives the
// bitmap its size, depth, order, view and resolution.
V_EXPORT int32_t dibkit_PrepareLoad(const char* pszPath, int32_t nPage, int32_t nReadBufferSize,
                                    _LOADDISPATCH** ppRecord) {
  if (ppRecord == nullptr || pszPath == nullptr) return ERR_OPEN;
  *ppRecord = nullptr;
  std::unique_ptr<LoadHolder> holder = NewLoad(pszPath, nPage, nReadBufferSize);
  // The load gets the query's own answer; the query clamps only its copy of
  // the page number, so the load's options keep the page as given.
  int32_t optionsPage = 0;
  // Writes straight into the holder's info, which the record already points at.
  int32_t st = dibkit::Info(pszPath, nPage, &holder->info, &optionsPage);
  if (st != SUCCESS) return st;
  const _FILEINFO& fi = holder->info;
  st = SetUpBitmap(holder->bitmap.handle(), fi.Width, fi.Height, fi.BitsPerPixel, fi.Order,
                   fi.ViewPerspective, fi.XResolution, fi.YResolution);
  if (st != SUCCESS) return st;
  *ppRecord = Loads().Add(std::move(holder));
  return SUCCESS;
}

// Prepares a load into a bitmap of the caller's choosing. The file is not queried, so of the info
// only the structure size is set, and a path that cannot be opened is not noticed here.
V_EXPORT int32_t dibkit_PrepareLoadBitmap(const char* pszPath, int32_t nPage,
                                          int32_t nReadBufferSize, int32_t nWidth,
                                          int32_t nHeight, int32_t nBitsPerPixel,
                                          _LOADDISPATCH** ppRecord) {
  if (ppRecord == nullptr || pszPath == nullptr) return ERR_OPEN;
  *ppRecord = nullptr;
  std::unique_ptr<LoadHolder> holder = NewLoad(pszPath, nPage, nReadBufferSize);
  holder->info.StructSize = sizeof(_FILEINFO);
  // Depths above 8 get BGR and the palette depths RGB: 24 gives ORDER_BGR, 8 gives ORDER_RGB.
  const int32_t order = nBitsPerPixel > 8 ? ORDER_BGR : ORDER_RGB;
  int32_t st = SetUpBitmap(holder->bitmap.handle(), nWidth, nHeight, nBitsPerPixel, order,
                           VIEW_BOTTOM_UP, 0, 0);
  if (st != SUCCESS) return st;
  *ppRecord = Loads().Add(std::move(holder));
  return SUCCESS;
}

// To be called between preparing the load and running it. A later call replaces the row and status
// of an earlier one, and SUCCESS as the status means that the row does not fail.
V_EXPORT int32_t dibkit_LoadFailAtRow(_LOADDISPATCH* pRecord, int32_t nRow, int32_t nStatus) {
  LoadHolder* holder = Loads().Find(pRecord);
  if (holder == nullptr) return ERR_FORMAT;
  holder->failRow = nRow;
  holder->failStatus = nStatus;
  return SUCCESS;
}

// Dropping the holder frees the bitmap, name, info and options with the record, so results must be
// read before this call.
V_EXPORT void dibkit_ReleaseLoad(_LOADDISPATCH* pRecord) { (void)Loads().Take(pRecord); }

// nSourceBits is the depth of the generated source bitmap, while nBitsPerPixel is passed on in the
// record as the depth asked of the save; the two may differ.
V_EXPORT int32_t dibkit_PrepareSave(const char* pszPath, int32_t nWidth, int32_t nHeight,
                                    int32_t nSourceBits, int32_t nFormat, int32_t nBitsPerPixel,
                                    uint32_t uFlags, int32_t nPage, _SAVEDISPATCH** ppRecord) {
  if (ppRecord == nullptr || pszPath == nullptr) return ERR_CREATE;
  *ppRecord = nullptr;
  auto holder = std::make_unique<SaveHolder>();
  holder->name = dibkit::ToUtf16(pszPath);
  InitOptions(&holder->options, nPage);
  _BITMAPHANDLE* source = holder->source.handle();
  const int32_t order = nSourceBits > 8 ? ORDER_BGR : ORDER_RGB;
  int32_t st = SetUpBitmap(source, nWidth, nHeight, nSourceBits, order, VIEW_BOTTOM_UP, 96, 96);
  if (st != SUCCESS) return st;
  // The content depends only on the bitmap's layout, so equal arguments give the same source
  // pixels every time.
  st = FillPattern(source);
  if (st != SUCCESS) return st;
  _SAVEDISPATCH& r = holder->record;
  r.uStructSize = sizeof(_SAVEDISPATCH);
  r.pszFileName = holder->name.c_str();
  r.pBitmap = source;
  r.nBitsPerPixel = nBitsPerPixel;
  r.nFormat = nFormat;
  r.uFlags = uFlags;
  r.pCallbackData1 = nullptr;
  r.pCallbackData2 = nullptr;
  r.pSaveOptions = &holder->options;
  r.pfnStartRows = dibkit_StartRows;
  r.pfnStopRows = dibkit_StopRows;
  r.pfnGetRow = dibkit_GetRow;
  r.pfnSaveToMemory = dibkit_SaveToMemory;
  *ppRecord = Saves().Add(std::move(holder));
  return SUCCESS;
}

V_EXPORT void dibkit_ReleaseSave(_SAVEDISPATCH* pRecord) { (void)Saves().Take(pRecord); }

// Needs only a name and a page: the file is neither opened nor checked here.
V_EXPORT int32_t dibkit_PrepareDeletePage(const char* pszPath, int32_t nPage,
                                          _DELETEPAGEDISPATCH** ppRecord) {
  if (ppRecord == nullptr || pszPath == nullptr) return ERR_CREATE;
  *ppRecord = nullptr;
  auto holder = std::make_unique<DeleteHolder>();
  holder->name = dibkit::ToUtf16(pszPath);
  _DELETEPAGEDISPATCH& r = holder->record;
  r.uStructSize = sizeof(_DELETEPAGEDISPATCH);
  r.pszFileName = holder->name.c_str();
  r.nPage = nPage;
  *ppRecord = Deletes().Add(std::move(holder));
  return SUCCESS;
}

V_EXPORT void dibkit_ReleaseDeletePage(_DELETEPAGEDISPATCH* pRecord) {
  (void)Deletes().Take(pRecord);
}

// Copies the answer out, so the summary stays usable after the record is released.
V_EXPORT int32_t dibkit_InfoResult(const _INFODISPATCH* pRecord, dibkit_InfoSummary* pOut) {
  InfoHolder* holder = Infos().Find(pRecord);
  if (holder == nullptr || pOut == nullptr) return ERR_FORMAT;
  const _FILEINFO& fi = holder->info;
  *pOut = dibkit_InfoSummary{};
  pOut->SizeMem = fi.SizeMem;
  pOut->Format = fi.Format;
  pOut->Width = fi.Width;
  pOut->Height = fi.Height;
  pOut->BitsPerPixel = fi.BitsPerPixel;
  pOut->ViewPerspective = fi.ViewPerspective;
  pOut->Order = fi.Order;
  pOut->PageNumber = fi.PageNumber;
  pOut->TotalPages = fi.TotalPages;
  pOut->XResolution = fi.XResolution;
  pOut->YResolution = fi.YResolution;
  pOut->Flags = fi.Flags;
  // Taken from the options, not from the info, so the caller can see whether the call changed the
  // page number it was given.
  pOut->OptionsPageNumber = holder->options.PageNumber;
  // The length is that of the destination, so the array in _FILEINFO must be at least as long;
  // keep the two in step.
  std::memcpy(pOut->Compression, fi.Compression, sizeof(pOut->Compression));
  return SUCCESS;
}

V_EXPORT int32_t dibkit_LoadResult(const _LOADDISPATCH* pRecord, dibkit_LoadSummary* pOut) {
  LoadHolder* holder = Loads().Find(pRecord);
  if (holder == nullptr || pOut == nullptr) return ERR_FORMAT;
  const _LOADDISPATCH& r = holder->record;
  const _BITMAPHANDLE* bm = holder->bitmap.handle();
  *pOut = dibkit_LoadSummary{};
  // A bitmap without pixels hashes as zero bytes. Otherwise the whole pixel block is hashed, row
  // padding included, so padding bytes affect the result.
  pOut->PixelHash = bm->pPixels ? Fnv1a(bm->pPixels, bm->uPixelBytes) : Fnv1a(nullptr, 0);
  // Limits the count used for hashing to 0 through 256: -1 becomes 0, 300 becomes 256 and 16
  // stays. The summary below still reports ColorsUsed as it stands.
  int32_t colors = bm->ColorsUsed < 0 ? 0 : (bm->ColorsUsed > 256 ? 256 : bm->ColorsUsed);
  // A count of 0 keeps the hash from reading through a null palette.
  if (bm->Palette == nullptr) colors = 0;
  pOut->PaletteHash = Fnv1a(reinterpret_cast<const uint8_t*>(bm->Palette),
                            static_cast<uint64_t>(colors) * sizeof(tagRGBQUAD));
  pOut->Format = holder->info.Format;
  // The masks come from the dispatch record itself, not from the info or the bitmap.
  pOut->RedMask = r.uRedMask;
  pOut->GreenMask = r.uGreenMask;
  pOut->BlueMask = r.uBlueMask;
  pOut->Width = bm->Width;
  pOut->Height = bm->Height;
  pOut->BitsPerPixel = bm->BitsPerPixel;
  pOut->BytesPerLine = bm->BytesPerLine;
  pOut->ColorsUsed = bm->ColorsUsed;
  pOut->Order = bm->Order;
  pOut->ViewPerspective = bm->ViewPerspective;
  pOut->XResolution = bm->XResolution;
  pOut->YResolution = bm->YResolution;
  pOut->HasRegion = bm->pRegion != nullptr ? 1 : 0;
  pOut->RowsDelivered = holder->rows;
  pOut->FlagsSeen = holder->flagsSeen;
  pOut->LastRowIndex = holder->lastIndex;
  pOut->LastRowFlags = holder->lastFlags;
  return SUCCESS;
}

// Reads the values back from the record, so a change made to them during the save shows here.
V_EXPORT int32_t dibkit_SaveResult(const _SAVEDISPATCH* pRecord, dibkit_SaveSummary* pOut) {
  SaveHolder* holder = Saves().Find(pRecord);
  if (holder == nullptr || pOut == nullptr) return ERR_FORMAT;
  pOut->Format = holder->record.nFormat;
  pOut->BitsPerPixel = holder->record.nBitsPerPixel;
  pOut->Flags = holder->record.uFlags;
  return SUCCESS;
}

V_EXPORT const char* dibkit_StatusName(int32_t nStatus) { return dibkit::StatusName(nStatus); }

V_EXPORT void dibkit_LedgerReset(void) { dibkit::ledger::Reset(); }

// The text and the answer come from one snapshot, so they agree even if the ledger changes
// meanwhile. The text is optional: a null buffer or a size of 0 or less still gets the answer.
V_EXPORT int32_t dibkit_LedgerBalanced(char* pszText, int32_t nSize) {
  const dibkit::LedgerSnapshot snapshot = dibkit::ledger::Snapshot();
  if (pszText != nullptr && nSize > 0) {
    const std::string text = snapshot.Describe();
    // Leaves room for the terminator: with nSize 10, a text of 25 characters is cut to 9 and the
    // NUL goes at index 9, while a text of 4 is copied whole. The nSize > 0 test above keeps the
    // cast and the subtraction valid.
    const size_t n = text.size() < static_cast<size_t>(nSize) ? text.size()
                                                               : static_cast<size_t>(nSize) - 1;
    std::memcpy(pszText, text.data(), n);
    pszText[n] = '\0';
  }
  return snapshot.Balanced() ? 1 : 0;
}

// Finds the kind by its exact, case-sensitive name. An unknown name returns ERR_FORMAT without
// touching whatever was armed before.
V_EXPORT int32_t dibkit_ArmFault(const char* pszKind, uint64_t n, int32_t nStatus) {
  if (pszKind == nullptr) return ERR_FORMAT;
  // Runs over the enumeration up to kCount, so its values must stay consecutive from 0 with kCount
  // last.
  for (int k = 0; k < static_cast<int>(dibkit::FaultKind::kCount); ++k) {
    const auto kind = static_cast<dibkit::FaultKind>(k);
    const char* name = dibkit::FaultKindName(kind);
    // The null test comes first because strcmp may not be given a null pointer.
    if (name != nullptr && std::strcmp(name, pszKind) == 0) {
      dibkit::faults::Arm(kind, n, nStatus);
      return SUCCESS;
    }
  }
  return ERR_FORMAT;
}

V_EXPORT void dibkit_DisarmFault(void) { dibkit::faults::Disarm(); }

V_EXPORT int32_t dibkit_FaultFired(void) { return dibkit::faults::Fired() ? 1 : 0; }

}  // extern "C"
