// Hostile input for the writing side: icon and cursor files whose
// directories lie, given to every editor (insertion of bitmap and PNG
// images, replacement, appending, page deletion), files of every length
// from 0 to 70 bytes, and save requests whose sizes cannot be written.
// Every case gives a defined status with bounded memory, leaves nothing
// allocated or open, and a refused edit leaves the file byte for byte as it
// was.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Saving.h"
#include "dibkit/png.h"
#include "Support.h"

namespace {

using dt::ByteBuilder;
using dt::Bytes;

struct Entry {
  uint8_t w = 4, h = 4;
  uint16_t bits = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

Bytes IconDir(uint16_t count, const std::vector<Entry>& entries, const Bytes& tail,
              uint16_t type = 1, uint16_t reserved = 0) {
  ByteBuilder b;
  b.U16(reserved).U16(type).U16(count);
  for (const Entry& e : entries) {
    b.U8(e.w).U8(e.h).U8(0).U8(0).U16(1).U16(e.bits).U32(e.size).U32(e.offset);
  }
  b.Raw(tail);
  return b.Build();
}

// A 4 x 4 24-bit icon image: header (height doubled), rows, AND mask.
Bytes IconImage() {
  ByteBuilder b;
  b.Info40(4, 8, 24).Fill(4 * 12, 0x44).Fill(4 * 4, 0);
  return b.Build();
}

// The editors, each run on the file at `path`.
enum class Editor { kDelete1, kDelete2, kInsertBitmap, kInsertPng, kReplace, kAppend, kInsertNegative };

const char* Name(Editor e) {
  switch (e) {
    case Editor::kDelete1: return "delete page 1";
    case Editor::kDelete2: return "delete page 2";
    case Editor::kInsertBitmap: return "insert bitmap at 1";
    case Editor::kInsertPng: return "insert PNG at 2";
    case Editor::kReplace: return "replace page 1";
    case Editor::kAppend: return "append bitmap";
    case Editor::kInsertNegative: return "insert at page -7";
  }
  return "";
}

constexpr Editor kEditors[] = {Editor::kDelete1,   Editor::kDelete2, Editor::kInsertBitmap,
                               Editor::kInsertPng, Editor::kReplace, Editor::kAppend,
                               Editor::kInsertNegative};

bool IsDelete(Editor e) { return e == Editor::kDelete1 || e == Editor::kDelete2; }

// The picture an editor puts in: an 8-bit bitmap with a region, or a
// 32-bit one for PNG images.
dibkit::Bitmap Source(bool png) {
  std::mt19937 rng(png ? 4 : 3);
  dibkit::Bitmap b = dt::RandomPicture(png ? 3 : 5, 3, png ? 32 : 8, &rng);
  if (!png) b.SetRegionFromMask(dt::RandomMask(5, 3, &rng));
  return b;
}

struct Result {
  int32_t status = 0;
  dt::RowCalls calls;
  uint64_t peakBytes = 0;
};

Result Edit(Editor e, const std::string& path) {
  Result r;
  dibkit::SaveOptions o;
  o.format = FMT_ICO;
  o.bitsPerPixel = 8;
  bool png = false;
  switch (e) {
    case Editor::kDelete1: case Editor::kDelete2: break;
    case Editor::kInsertBitmap: o.optionFlags = OPT_INSERT_PAGE; o.page = 1; break;
    case Editor::kInsertPng:
      png = true;
      o.format = FMT_ICO_PNG;
      o.bitsPerPixel = 32;
      o.optionFlags = OPT_INSERT_PAGE;
      o.page = 2;
      break;
    case Editor::kReplace: o.optionFlags = OPT_REPLACE_PAGE; o.page = 1; break;
    case Editor::kAppend: o.page = 9; break;
    case Editor::kInsertNegative: o.optionFlags = OPT_INSERT_PAGE; o.page = -7; break;
  }
  const dibkit::Bitmap picture = Source(png);
  dibkit::ledger::Reset();
  if (IsDelete(e)) {
    r.status = dt::DeletePageOf(path, e == Editor::kDelete1 ? 1 : 2);
  } else {
    r.status = dt::SaveCounted(picture, path, o, &r.calls);
  }
  r.peakBytes = dibkit::ledger::Snapshot().peakBytes;
  return r;
}

void Write(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Memory an edit may take: a few times the file (it takes none by the
// file's size today) and the image it writes, plus the host's row buffers.
uint64_t MemoryBound(size_t fileSize) { return 4 * static_cast<uint64_t>(fileSize) + 65536 + 4096; }

// What an edit that succeeded left: a file every page of which can be asked
// for and loaded, with a status, nothing left behind.
void ReadsSafely(const std::string& path) {
  _FILEINFO info;
  int32_t page = 0;
  if (dibkit::Info(path, 1, &info, &page) == SUCCESS) {
    for (int32_t p = 1; p <= info.TotalPages && p <= 8; ++p) {
      dibkit::Bitmap b;
      dibkit::LoadOptions options;
      options.page = p;
      (void)dibkit::Load(path, options, &b, nullptr);
    }
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

// ---------------------------------------------------------------------------
// Directories that lie

TEST(HostileEdits, DirectoriesThatLie) {
  const Bytes image = IconImage();
  const uint32_t n = static_cast<uint32_t>(image.size());
  ByteBuilder twoImages;
  twoImages.Raw(image).Raw(image);
  const Bytes two = twoImages.Build();
  std::vector<uint8_t> png;
  {
    const dibkit::Rgba rgba{2, 2, std::vector<uint8_t>(16, 0x80)};
    ASSERT_TRUE(dibkit::EncodePngRgba(rgba.pixels.data(), 2, 2, &png));
  }
  const uint32_t p = static_cast<uint32_t>(png.size());
  // Every editor's answer: kAny where the file is sound enough to edit (any
  // editor may then succeed or refuse its page), else one status for all.
  constexpr int32_t kSound = 2;
  constexpr int32_t kSame = 3;
  struct Case {
    const char* name;
    Bytes file;
    int32_t status;  // kSound, or what every editor must give
    int32_t inserting = kSame;  // what insertions give, where it differs
    // A replacement changes no offset: it refuses only what is no directory
    // or does not fit in the file, and writes its entry and image into a
    // directory whose other entries lie all the same.
    bool replaceWrites = false;
  };
  const uint32_t d2 = 6 + 32;  // the end of a two-entry directory
  const std::vector<Case> cases = {
      {"sound_two_images", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, d2 + n}}, two), kSound},
      // Counts that claim more entries than the file holds.
      {"count_65535_one_entry", IconDir(0xFFFF, {{4, 4, 0, n, 22}}, image), ERR_FORMAT},
      {"count_3_two_entries", IconDir(3, {{4, 4, 0, n, d2}, {4, 4, 0, n, d2 + n}}, two), ERR_FORMAT, kSame, true},
      {"count_2_one_entry_image_behind", IconDir(2, {{4, 4, 0, n, 22}}, image), ERR_FORMAT, kSame, true},
      {"directory_cut_short", IconDir(2, {{4, 4, 0, n, d2}}, {}), ERR_FORMAT},
      // Offsets into the directory, below 16 (deletion subtracts 16), past
      // the end, and near 2^32 (insertion adds 16).
      {"offset_0", IconDir(2, {{4, 4, 0, n, 0}, {4, 4, 0, n, d2 + n}}, two), ERR_FORMAT, kSame, true},
      {"offset_8", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, 8}}, two), ERR_FORMAT, kSame, true},
      {"offset_inside_directory", IconDir(2, {{4, 4, 0, n, 22}, {4, 4, 0, n, d2 + n}}, two), ERR_FORMAT, kSame, true},
      // Offsets past the end (a cut file) stay past its end.
      {"offset_at_end", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, d2 + 2 * n}}, two), kSound},
      {"offset_past_end", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, 0x10000}}, two), kSound},
      {"offset_4g_minus_16", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, 0xFFFFFFEF}}, two), kSound},
      {"offset_4g_minus_8", IconDir(2, {{4, 4, 0, n, 0xFFFFFFF8}, {4, 4, 0, n, d2}}, two), kSound,
       ERR_FORMAT},
      {"offset_4g_minus_1", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, 0xFFFFFFFF}}, two), kSound,
       ERR_FORMAT},
      // Sizes are not needed to edit: lying ones stay as they are.
      {"size_4g", IconDir(2, {{4, 4, 0, 0xFFFFFFFF, d2}, {4, 4, 0, n, d2 + n}}, two), kSound},
      {"size_0", IconDir(2, {{4, 4, 0, 0, d2}, {4, 4, 0, 0, d2 + n}}, two), kSound},
      {"offset_plus_size_wraps", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, 0xFFFFFFFF - 50, d2 + n}}, two), kSound},
      {"png_size_lies", IconDir(2, {{4, 4, 0, n, d2}, {2, 2, 32, 0xFFFFFF00, d2 + n}}, [&] {
         Bytes t = image;
         t.insert(t.end(), png.begin(), png.end());
         return t;
       }()), kSound},
      {"png_size_short", IconDir(2, {{2, 2, 32, p / 2, d2}, {4, 4, 0, n, d2 + p}}, [&] {
         Bytes t(png.begin(), png.end());
         t.insert(t.end(), image.begin(), image.end());
         return t;
       }()), kSound},
      // Image headers that contradict the directory: editing does not read them.
      {"header_huge_height", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, d2 + n}}, [&] {
         ByteBuilder b;
         b.Raw(two).Put32(8, 0x7FFFFFFF).Put32(n + 14, 0xFFFF);
         return b.Build();
       }()), kSound},
      // Directory headers that are no icon or cursor directory.
      {"reserved_1", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, d2 + n}}, two, 1, 1), ERR_FORMAT},
      {"type_0", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, d2 + n}}, two, 0), ERR_FORMAT},
      {"type_3", IconDir(2, {{4, 4, 0, n, d2}, {4, 4, 0, n, d2 + n}}, two, 3), ERR_FORMAT},
      {"bitmap_file", dt::ByteBuilder().FileHeader(62).Info40(1, 1, 1).Palette4(2).U32(0).Finish().Build(), ERR_FORMAT},
  };
  dt::TempFile dir;
  const std::string path = dir.Path() + ".ico";
  for (const Case& c : cases) {
    for (Editor e : kEditors) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(e));
      Write(path, c.file);
      const Result r = Edit(e, path);
      const Bytes after = dt::ReadFile(path);
      EXPECT_TRUE(dt::LedgerBalanced());
      EXPECT_TRUE(r.calls.Paired());
      EXPECT_LE(r.peakBytes, MemoryBound(c.file.size()));
      if (e == Editor::kReplace && c.replaceWrites) {
        ASSERT_STATUS(r.status, SUCCESS);
        const Bytes after = dt::ReadFile(path);
        EXPECT_EQ(dt::Get16(after, 4), dt::Get16(c.file, 4));
        EXPECT_EQ(dt::Get32(after, 6 + 12), c.file.size());
        EXPECT_TRUE(std::equal(c.file.begin() + 22, c.file.end(), after.begin() + 22));
        ReadsSafely(path);
        continue;
      }
      const bool inserting = !IsDelete(e) && e != Editor::kReplace;
      const int32_t status = inserting && c.inserting != kSame ? c.inserting : c.status;
      if (status != kSound) {
        EXPECT_STATUS(r.status, status);
        EXPECT_EQ(r.calls.starts, 0) << "the image was made for a file that is refused";
      } else {
        EXPECT_STATUS(r.status, SUCCESS);
      }
      if (r.status != SUCCESS) {
        EXPECT_EQ(after, c.file) << "a refused edit changed the file";
        continue;
      }
      // The entries that remain keep their sizes, lying or not, and their
      // offsets move with the data: 16 on for an insertion, 16 back for a
      // deletion, not at all for a replacement.
      const uint16_t count = dt::Get16(after, 4);
      EXPECT_EQ(count, IsDelete(e) ? 1 : (e == Editor::kReplace ? 2 : 3));
      const int64_t moved = IsDelete(e) ? -16 : (e == Editor::kReplace ? 0 : 16);
      const int removed = e == Editor::kDelete2 ? 2 : (e == Editor::kDelete1 || e == Editor::kReplace ? 1 : 0);
      std::multiset<std::pair<uint32_t, int64_t>> kept, now;
      for (uint16_t i = 0; i < 2; ++i) {
        if (i + 1 == removed) continue;
        kept.insert({dt::Get32(c.file, 6 + 16u * i + 8), dt::Get32(c.file, 6 + 16u * i + 12) + moved});
      }
      for (uint16_t i = 0; i < count; ++i) {
        const uint32_t offset = dt::Get32(after, 6 + 16u * i + 12);
        EXPECT_GE(offset, 6u + 16u * count) << "entry " << i;
        const std::pair<uint32_t, int64_t> entry{dt::Get32(after, 6 + 16u * i + 8), offset};
        if (kept.count(entry) > now.count(entry)) now.insert(entry);
      }
      EXPECT_TRUE(now == kept) << "the entries that remain changed";
      ReadsSafely(path);
    }
  }
}

// Page numbers that name no page, for every editor's own rule.
TEST(HostileEdits, PageNumbersOutOfRange) {
  const Bytes file = dt::SmallIconFile(2);
  ASSERT_FALSE(file.empty());
  dt::TempFile dir;
  const std::string path = dir.Path() + ".ico";
  for (int32_t page : {0, -1, -2, -1000, INT32_MIN, 3, 1000, INT32_MAX}) {
    SCOPED_TRACE(page);
    Write(path, file);
    EXPECT_STATUS(dt::DeletePageOf(path, page), ERR_NO_PAGE);
    EXPECT_EQ(dt::ReadFile(path), file);
    // Insertion and replacement take -1 and numbers past the count as the
    // end (insert: a new last entry; replace: the last one), and every other
    // number below 1 as the first slot.
    for (uint32_t mode : {OPT_INSERT_PAGE, OPT_REPLACE_PAGE}) {
      Write(path, file);
      dibkit::SaveOptions o;
      o.format = FMT_ICO;
      o.bitsPerPixel = 4;
      o.optionFlags = mode;
      o.page = page;
      {
        const dibkit::Bitmap picture = Source(false);
        dt::RowCalls calls;
        ASSERT_STATUS(dt::SaveCounted(picture, path, o, &calls), SUCCESS);
      }
      const Bytes after = dt::ReadFile(path);
      const bool insert = mode == OPT_INSERT_PAGE;
      ASSERT_EQ(dt::Get16(after, 4), insert ? 3 : 2);
      const int32_t last = insert ? 3 : 2;
      const int32_t slot = page == -1 || page > 2 ? last : (page < 1 ? 1 : page);
      // The new entry points at the image appended at the old end of the file.
      const uint32_t oldEnd = static_cast<uint32_t>(file.size()) + (insert ? 16 : 0);
      EXPECT_EQ(dt::Get32(after, 6 + 16 * (slot - 1) + 12), oldEnd);
      ReadsSafely(path);
    }
  }
}

// A directory of no images: nothing to delete; an insertion makes the first
// entry; a replacement names the first slot, which holds no entry, and
// keeps the count (the image is written, the directory still says 0).
TEST(HostileEdits, DirectoryOfNoImages) {
  const Bytes image = IconImage();
  for (const Bytes& file : {IconDir(0, {}, {}), IconDir(0, {}, image)}) {
    SCOPED_TRACE(file.size());
    dt::TempFile dir;
    const std::string path = dir.Path() + ".ico";
    for (Editor e : kEditors) {
      SCOPED_TRACE(Name(e));
      Write(path, file);
      const Result r = Edit(e, path);
      EXPECT_TRUE(dt::LedgerBalanced());
      EXPECT_TRUE(r.calls.Paired());
      const Bytes after = dt::ReadFile(path);
      if (IsDelete(e)) {
        EXPECT_STATUS(r.status, ERR_NO_PAGE);
        EXPECT_EQ(after, file);
        continue;
      }
      ASSERT_STATUS(r.status, SUCCESS);
      const bool replace = e == Editor::kReplace;
      EXPECT_EQ(dt::Get16(after, 4), replace ? 0 : 1);
      // The entry in the first slot points at the image, behind the slot.
      const uint32_t offset = dt::Get32(after, 6 + 12);
      EXPECT_GE(offset, 22u);
      EXPECT_LT(offset, after.size());
      ReadsSafely(path);
    }
  }
}

// Inserting into a full directory would wrap its count to 0; deleting from
// it works.
TEST(HostileEdits, DirectoryOf65535Images) {
  const Bytes image = IconImage();
  const uint32_t n = static_cast<uint32_t>(image.size());
  const uint32_t end = 6 + 16 * 65535;
  std::vector<Entry> entries(65535, Entry{4, 4, 0, n, end});
  const Bytes file = IconDir(0xFFFF, entries, image);
  dt::TempFile dir;
  const std::string path = dir.Path() + ".ico";
  for (Editor e : {Editor::kInsertBitmap, Editor::kInsertPng, Editor::kAppend}) {
    SCOPED_TRACE(Name(e));
    Write(path, file);
    const Result r = Edit(e, path);
    EXPECT_STATUS(r.status, ERR_FORMAT);
    EXPECT_EQ(r.calls.starts, 0);
    EXPECT_TRUE(dt::ReadFile(path) == file);
    EXPECT_TRUE(dt::LedgerBalanced());
  }
  // Replacing keeps the count.
  Write(path, file);
  Result r = Edit(Editor::kReplace, path);
  EXPECT_STATUS(r.status, SUCCESS);
  EXPECT_LE(r.peakBytes, MemoryBound(0));
  // Deleting the last page takes one entry out.
  Write(path, file);
  dibkit::ledger::Reset();
  EXPECT_STATUS(dt::DeletePageOf(path, 65535), SUCCESS);
  EXPECT_LE(dibkit::ledger::Snapshot().peakBytes, MemoryBound(0));
  const Bytes after = dt::ReadFile(path);
  EXPECT_EQ(after.size(), file.size() - 16);
  EXPECT_EQ(dt::Get16(after, 4), 65534);
  EXPECT_EQ(dt::Get32(after, 6 + 12), end - 16);
  EXPECT_TRUE(dt::LedgerBalanced());
}

// Every length from 0 to 70 bytes of an icon, of a cursor and of noise,
// given to every editor: a defined status; a refused edit leaves the bytes;
// an empty file gets the image as a new file.
TEST(HostileEdits, EveryShortFile) {
  const Bytes icon = dt::SmallIconFile(3);
  const Bytes cursor = dt::SmallIconFile(2, true);
  const Bytes noise = [] {
    Bytes b(70, 0);
    std::mt19937 rng(70);
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
    return b;
  }();
  // A directory header, then entries of zeros: counts 1 and 2.
  const Bytes zeros = IconDir(2, {}, Bytes(64, 0));
  ASSERT_GE(icon.size(), 70u);
  dt::TempFile dir;
  const std::string path = dir.Path() + ".ico";
  const std::set<int32_t> defined = {SUCCESS, ERR_FORMAT, ERR_NO_PAGE, ERR_LAST_PAGE};
  int edits = 0;
  for (const Bytes* whole : {&icon, &cursor, &noise, &zeros}) {
    for (size_t length = 0; length <= 70 && length <= whole->size(); ++length) {
      const Bytes file(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(length));
      for (Editor e : kEditors) {
        SCOPED_TRACE(std::to_string(length) + " bytes, " + Name(e));
        Write(path, file);
        const Result r = Edit(e, path);
        ++edits;
        EXPECT_TRUE(dt::LedgerBalanced());
        EXPECT_TRUE(r.calls.Paired());
        EXPECT_LE(r.peakBytes, MemoryBound(length));
        if (length == 0) {
          // An empty file: deletion finds no directory, insertion writes a
          // new file of the one image.
          EXPECT_STATUS(r.status, IsDelete(e) ? ERR_FORMAT : SUCCESS);
        } else {
          EXPECT_TRUE(defined.count(r.status) != 0) << dt::Status(r.status);
        }
        const Bytes after = dt::ReadFile(path);
        if (r.status != SUCCESS) {
          EXPECT_EQ(after, file);
        } else {
          // An edit that moved the data left no entry pointing into the
          // directory; a replacement changed only its own.
          const uint16_t count = dt::Get16(after, 4);
          ASSERT_GE(after.size(), 6u + 16u * count);
          for (uint16_t i = 0; i < count; ++i) {
            if (e == Editor::kReplace && i > 0) break;
            EXPECT_GE(dt::Get32(after, 6 + 16u * i + 12), 6u + 16u * count);
          }
          ReadsSafely(path);
        }
      }
    }
  }
  EXPECT_GT(edits, 1000);
}

// Every file of the shared corpus given to the editors: files that are no
// icon or cursor are refused and stay as they were; in icons and cursors
// every page that loaded before loads to the same pixels after an image was
// inserted in front of them or the first page was deleted.
std::vector<dibkit::Rgba> Pages(const std::string& path, int32_t* pages) {
  std::vector<dibkit::Rgba> out;
  _FILEINFO info;
  int32_t page = 0;
  *pages = dibkit::Info(path, 1, &info, &page) == SUCCESS ? info.TotalPages : 0;
  for (int32_t p = 1; p <= *pages; ++p) {
    dibkit::Bitmap b;
    dibkit::LoadOptions options;
    options.page = p;
    dibkit::Rgba rgba;
    if (dibkit::Load(path, options, &b, nullptr) == SUCCESS) (void)dibkit::ToRgba(b, &rgba);
    out.push_back(rgba);
  }
  return out;
}

bool Same(const dibkit::Rgba& a, const dibkit::Rgba& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

TEST(HostileEdits, EveryCorpusFile) {
  std::vector<std::string> files;
  for (const char* folder : {"bmpsuite/g", "bmpsuite/b", "bmpsuite/q", "bmpsuite/x", "realworld"}) {
    for (const std::string& f : dt::CorpusFiles(folder)) files.push_back(f);
  }
  ASSERT_GT(files.size(), 100u);
  dt::TempFile dir;
  const std::string path = dir.Path() + ".edit";
  int icons = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const Bytes original = dt::ReadFile(name);
    const bool iconLike = original.size() >= 6 && original[0] == 0 && original[1] == 0 &&
                          (original[2] == 1 || original[2] == 2) && original[3] == 0;
    Write(path, original);
    int32_t pagesBefore = 0;
    const std::vector<dibkit::Rgba> before = Pages(path, &pagesBefore);
    for (Editor e : {Editor::kInsertBitmap, Editor::kDelete1}) {
      SCOPED_TRACE(Name(e));
      Write(path, original);
      const Result r = Edit(e, path);
      EXPECT_TRUE(dt::LedgerBalanced());
      EXPECT_LE(r.peakBytes, MemoryBound(original.size()));
      const Bytes after = dt::ReadFile(path);
      if (!iconLike) {
        EXPECT_STATUS(r.status, ERR_FORMAT);
        EXPECT_TRUE(after == original);
        continue;
      }
      if (r.status != SUCCESS) {
        EXPECT_TRUE(after == original) << dt::Status(r.status);
        continue;
      }
      ++icons;
      int32_t pagesAfter = 0;
      const std::vector<dibkit::Rgba> now = Pages(path, &pagesAfter);
      EXPECT_TRUE(dt::LedgerBalanced());
      // Inserted at 1: old page p is page p + 1. First page deleted: old page
      // p is page p - 1.
      const int32_t shift = e == Editor::kInsertBitmap ? 1 : -1;
      ASSERT_EQ(pagesAfter, pagesBefore + shift);
      for (int32_t p = e == Editor::kDelete1 ? 2 : 1; p <= pagesBefore; ++p) {
        EXPECT_TRUE(Same(before[static_cast<size_t>(p - 1)], now[static_cast<size_t>(p - 1 + shift)]))
            << "page " << p;
      }
    }
  }
  EXPECT_GT(icons, 10);
}

// ---------------------------------------------------------------------------
// Save requests whose sizes cannot be written: refused before the
// conversion starts, before any memory is taken and before the file is made.

int g_starts = 0;

int32_t NeverStart(_BITMAPHANDLE*, _BITMAPHANDLE**, int32_t, uint32_t*, uint8_t**, int32_t, void*,
                   void*, uint8_t**) {
  ++g_starts;
  return ERR_MEMORY;
}
int32_t NeverRow(_BITMAPHANDLE*, _BITMAPHANDLE*, uint8_t*, int32_t, int32_t, uint32_t, void*, void*,
                 uint8_t*) {
  return ERR_MEMORY;
}
int32_t Stop(_BITMAPHANDLE*, _BITMAPHANDLE**, uint32_t*, uint8_t**, uint8_t**) { return SUCCESS; }
int32_t NeverEncode(void**, _BITMAPHANDLE*, int32_t, int32_t, int32_t, uint64_t*, _FILEOPTIONS*) {
  ++g_starts;
  return ERR_MEMORY;
}

TEST(HostileSaves, SizesThatCannotBeWritten) {
  struct Case {
    const char* name;
    int32_t format, bpp, width, height;
    int32_t status;
  } const kCases[] = {
      {"negative_width", FMT_BMP, 24, -1, 1, ERR_SIZE},
      {"negative_height", FMT_BMP, 24, 1, -1, ERR_SIZE},
      {"height_int32_min", FMT_BMP, 8, 1, INT32_MIN, ERR_SIZE},
      {"stride_overflow_32", FMT_BMP, 32, 0x40000000, 1, ERR_SIZE},
      {"stride_overflow_24", FMT_BMP, 24, 0x7FFFFFFF, 1, ERR_SIZE},
      {"image_over_4g", FMT_BMP, 24, 65536, 65536, ERR_SIZE},
      {"rle_image_over_4g", FMT_BMP_RLE, 8, 70000, 70000, ERR_SIZE},
      {"os2_1_wider_than_16_bits", FMT_OS2_1, 1, 65536, 1, ERR_SIZE},
      {"os2_1_higher_than_16_bits", FMT_OS2_1, 1, 1, 65536, ERR_SIZE},
      {"os2_2_huge", FMT_OS2_2, 24, 0x7FFFFFFF, 0x7FFFFFFF, ERR_SIZE},
      {"icon_256", FMT_ICO, 8, 256, 1, ERR_SIZE},
      {"cursor_huge", FMT_CUR, 24, 1, 0x7FFFFFFF, ERR_SIZE},
      {"png_icon_257", FMT_ICO_PNG, 32, 257, 1, ERR_SIZE},
      {"png_icon_negative", FMT_ICO_PNG, 32, -5, 1, ERR_SIZE},
      {"depth_first", FMT_ICO, 32, 0x7FFFFFFF, 1, ERR_BPP},
      {"raw_format", FMT_RAW, 8, 0x7FFFFFFF, 0x7FFFFFFF, ERR_UNSUPPORTED},
  };
  dt::TempFile dir;
  const std::string path = dir.Path() + ".out";
  const std::u16string name = dibkit::ToUtf16(path);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    _BITMAPHANDLE source{};
    source.Width = c.width;
    source.Height = c.height;
    source.BitsPerPixel = 24;
    source.ViewPerspective = VIEW_BOTTOM_UP;
    _FILEOPTIONS options{};
    options.uStructSize = sizeof options;
    _SAVEDISPATCH d{};
    d.uStructSize = sizeof d;
    d.pszFileName = name.c_str();
    d.pBitmap = &source;
    d.nFormat = c.format;
    d.nBitsPerPixel = c.bpp;
    d.pSaveOptions = &options;
    d.pfnStartRows = NeverStart;
    d.pfnGetRow = NeverRow;
    d.pfnStopRows = Stop;
    d.pfnSaveToMemory = NeverEncode;
    g_starts = 0;
    dibkit::ledger::Reset();
    EXPECT_STATUS(fltSaveBMP(&d), c.status);
    EXPECT_EQ(g_starts, 0);
    EXPECT_EQ(dibkit::ledger::Snapshot().peakBytes, 0u);
    EXPECT_EQ(dibkit::ledger::Opens(), 0u);
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "a file was made";
    EXPECT_TRUE(dt::LedgerBalanced());
  }
}

// Every byte a save writes comes from the picture or the format: the same
// picture saved over two different older files gives the same bytes, and
// the padding at the end of each row is zero.
TEST(HostileSaves, NoStrayBytesInWhatIsWritten) {
  const struct {
    int32_t format, bpp;
  } kTargets[] = {{FMT_BMP, 1},     {FMT_BMP, 4},     {FMT_BMP, 8},   {FMT_BMP, 16},
                  {FMT_BMP, 24},    {FMT_BMP, 32},    {FMT_BMP_RLE, 4}, {FMT_BMP_RLE, 8},
                  {FMT_OS2_1, 24},  {FMT_OS2_2, 4},   {FMT_ICO, 1},   {FMT_ICO, 24},
                  {FMT_CUR, 8},     {FMT_ICO_PNG, 32}, {FMT_ICO_PNG, 8}};
  std::mt19937 rng(27);
  for (int32_t width : {1, 2, 3, 5, 7, 31, 33}) {
    dibkit::Bitmap picture = dt::RandomPicture(width, 3, 24, &rng);
    picture.SetRegionFromMask(dt::RandomMask(width, 3, &rng));
    for (const auto& t : kTargets) {
      SCOPED_TRACE(std::to_string(width) + " wide, format " + std::to_string(t.format) + " at " +
                   std::to_string(t.bpp));
      dt::TempFile a(Bytes(5000, 0xAA)), b(Bytes(3000, 0x55));
      dibkit::SaveOptions o;
      o.format = t.format;
      o.bitsPerPixel = t.bpp;
      ASSERT_STATUS(dibkit::Save(picture, a.Path(), o), SUCCESS);
      ASSERT_STATUS(dibkit::Save(picture, b.Path(), o), SUCCESS);
      const Bytes bytes = a.Read();
      EXPECT_EQ(bytes, b.Read());
      if (t.format != FMT_BMP) continue;
      // Uncompressed BMP rows: the bits past the last pixel are zero.
      const uint32_t offset = dt::Get32(bytes, 10);
      const uint32_t stride = ((static_cast<uint32_t>(t.bpp * width) + 31) / 32) * 4;
      const uint32_t used = static_cast<uint32_t>(t.bpp * width);
      for (uint32_t r = 0; r < 3; ++r) {
        for (uint32_t bit = used; bit < stride * 8; ++bit) {
          const uint8_t byte = bytes.at(offset + r * stride + bit / 8);
          ASSERT_EQ((byte >> (7 - bit % 8)) & 1, 0) << "row " << r << " bit " << bit;
        }
      }
    }
  }
  EXPECT_TRUE(dt::LedgerBalanced());
}

}  // namespace
