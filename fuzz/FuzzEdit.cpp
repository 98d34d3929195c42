/*
 * Checks saves and page deletions by comparing the resulting file with one predicted from its old
 * bytes. SaveAndCheck drives a save: it sets up the file, arms an optional fault, saves, and then
 * judges the status and the bytes left behind. For an edit of an existing icon, PlanIconEdit
 * predicts the target page and CheckIconEdit verifies the bytes around it, while any other
 * successful save is held to the length its headers give. CheckDeletion compares a whole file at
 * once. Directory pages count from 1 throughout.
 */
#include "FuzzEdit.h"

#include "BmpHost.h"
#include "dibkit/ledger.h"

namespace fz {

namespace {
constexpr size_t kHeader = 6;
constexpr size_t kEntry = 16;
// Start of a page's entry, for pages from 1: Slot(1) is 6 and Slot(3) is 38. Slot(count + 1) is
// therefore the first byte behind the directory.
constexpr size_t Slot(uint32_t page) { return kHeader + kEntry * (page - 1); }
}  // namespace

// Little-endian read that gives 0 when the field runs past the end, so a truncated file shows up
// as a wrong value and not as an out-of-range access.
uint32_t Get16At(const Bytes& b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return b[at] | (uint32_t{b[at + 1]} << 8);
}

// The bounds check covers all four bytes first; otherwise a field cut in half would yield its low
// half instead of 0.
uint32_t Get32At(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return Get16At(b, at) | (Get16At(b, at + 2) << 16);
}

// True only if the whole directory fits: a count of 2 needs at least 38 bytes. Where the entries
// point is not looked at, and type and count are already filled in when only this last test fails.
bool ReadIconDirectory(const Bytes& file, IconDirectory* dir) {
  if (file.size() < kHeader) return false;
  const uint32_t type = Get16At(file, 2);
  if (Get16At(file, 0) != 0 || (type != 1 && type != 2)) return false;
  dir->type = static_cast<uint16_t>(type);
  dir->count = Get16At(file, 4);
  return Slot(dir->count + 1) <= file.size();
}

// Tells an edit of the existing directory from a save that writes the file anew. Without either
// option flag, only a page above 1 makes it an edit.
bool SaveEditsIcon(int32_t format, uint32_t optionFlags, int32_t page) {
  if (format != FMT_ICO && format != FMT_CUR && format != FMT_ICO_PNG) return false;
  return (optionFlags & (OPT_INSERT_PAGE | OPT_REPLACE_PAGE)) != 0 || page > 1;
}

// Insert wins over replace, and with neither asked for the image is appended, whatever page was
// given. With 3 entries, page 9 becomes 4 for an insert and 3 for a replace.
IconEdit PlanIconEdit(uint32_t saveFlags, uint32_t optionFlags, int32_t page, uint32_t count) {
  IconEdit e;
  int32_t q = page;
  if ((saveFlags & SAVE_INSERT) != 0 || (optionFlags & OPT_INSERT_PAGE) != 0) {
    e.insert = true;
  } else if ((optionFlags & OPT_REPLACE_PAGE) != 0) {
    e.insert = false;
  } else {
    e.insert = true;
    q = -1;
  }
  const int32_t n = static_cast<int32_t>(count);
  if (q == -1 || q > n) q = e.insert ? n + 1 : n;
  // Must follow the clamp to the count: replacing in an empty directory gives 0 there, and slots
  // start at page 1.
  if (q < 1) q = 1;
  e.page = q;
  return e;
}

// Builds the complete expected file. The old file must hold its whole directory, and page must lie
// within 1 to count, since the new count is always one less.
void CheckDeletion(const Bytes& before, const Bytes& after, int32_t page) {
  const uint32_t count = Get16At(before, 4);
  Bytes want(before.begin(), before.begin() + 4);
  want.push_back(static_cast<uint8_t>((count - 1) & 0xFF));
  want.push_back(static_cast<uint8_t>((count - 1) >> 8));
  for (uint32_t i = 1; i <= count; ++i) {
    if (static_cast<int32_t>(i) == page) continue;
    const size_t at = Slot(i);
    want.insert(want.end(), before.begin() + at, before.begin() + at + 12);
    // The directory loses one 16-byte entry, so all image data moves forward by that much: an
    // offset of 54 becomes 38.
    const uint32_t offset = Get32At(before, at + 12) - 16;
    for (int k = 0; k < 4; ++k) want.push_back(static_cast<uint8_t>(offset >> (8 * k)));
  }
  // Everything behind the directory is expected unchanged, including the deleted page's image,
  // which merely loses its entry.
  want.insert(want.end(), before.begin() + Slot(count + 1), before.end());
  if (after == want) return;
  size_t at = 0;
  while (at < after.size() && at < want.size() && after[at] == want[at]) ++at;
  Failf("deleting page %d of %u: file of %zu bytes, expected %zu; first difference at %zu",
        page, count, after.size(), want.size(), at);
}

void CheckIconEdit(const Bytes& before, const Bytes& after, const IconEdit& edit, int32_t width,
                   int32_t height) {
  const uint32_t count = Get16At(before, 4);
  const size_t size = before.size();
  const size_t slot = Slot(static_cast<uint32_t>(edit.page));
  // Requires the old bytes from..to to reappear in the new file, moved back by shift.
  auto same = [&](size_t from, size_t to, size_t shift, const char* what) {
    for (size_t i = from; i < to; ++i) {
      if (i + shift >= after.size() || after[i + shift] != before[i]) {
        Failf("icon %s of page %d: old byte %zu (%s) not kept at %zu", edit.insert ? "insert" : "replace",
              edit.page, i, what, i + shift);
      }
    }
  };
  size_t imageStart = 0;
  if (edit.insert) {
    same(0, 4, 0, "header");
    // The count field has 16 bits, so 65535 entries plus one is expected to read 0.
    if (Get16At(after, 4) != ((count + 1) & 0xFFFF)) Failf("insert: count %u, expected %u", Get16At(after, 4), count + 1);
    for (uint32_t i = 1; i <= count; ++i) {
      const size_t from = Slot(i);
      // Entries from the inserted page on move one slot back. Inserting at page 2 leaves entry 1
      // at byte 6 and moves entry 2 from 22 to 38.
      const size_t to = static_cast<int32_t>(i) < edit.page ? from : from + kEntry;
      same(from, from + 12, to - from, "entry");
      if (Get32At(after, to + 12) != Get32At(before, from + 12) + 16) {
        Failf("insert at page %d: entry %u's offset %u, expected %u", edit.page, i,
              Get32At(after, to + 12), Get32At(before, from + 12) + 16);
      }
    }
    same(Slot(count + 1), size, kEntry, "image data");
    imageStart = size + kEntry;
  } else {
    same(0, slot, 0, "in front of the entry");
    if (slot + kEntry < size) same(slot + kEntry, size, 0, "behind the entry");
    // The new image goes behind all old bytes. In a 6-byte file with no entries the written entry
    // itself extends the file, so the image starts at 22.
    imageStart = size > slot + kEntry ? size : slot + kEntry;
  }
  if (after.size() <= imageStart) Failf("icon edit: no image behind byte %zu", imageStart);
  // The entry keeps each dimension in one byte, so only the low 8 bits are compared: 256 is stored
  // as 0.
  if (after[slot] != static_cast<uint8_t>(width) || after[slot + 1] != static_cast<uint8_t>(height)) {
    Failf("icon edit: entry says %u x %u for a %d x %d image", after[slot], after[slot + 1], width, height);
  }
  if (Get32At(after, slot + 12) != imageStart) {
    Failf("icon edit: entry's offset %u, the image starts at %zu", Get32At(after, slot + 12), imageStart);
  }
  if (Get32At(after, slot + 8) != after.size() - imageStart) {
    Failf("icon edit: entry's size %u, %zu bytes were appended", Get32At(after, slot + 8),
          after.size() - imageStart);
  }
}

// Asks only for a defined status, not success, as old entries may be damaged. A count of 100
// queries pages 1 to 48 and then 100, which bounds the time spent.
void CheckPagesAnswer(const std::string& path, uint32_t count) {
  auto ask = [&](int32_t page) {
    _FILEINFO info;
    int32_t optionsPage = 0;
    const int32_t status = dibkit::Info(path, page, &info, &optionsPage);
    if (!DefinedStatus(status)) Failf("the query on page %d returned %d, which is no status", page, status);
  };
  const uint32_t upTo = count < 48 ? count : 48;
  for (uint32_t p = 1; p <= upTo; ++p) ask(static_cast<int32_t>(p));
  if (count > upTo) ask(static_cast<int32_t>(count));
}

// More than 48 pages counts as not described, so the caller then skips loading the new page back.
bool AllPagesDescribed(const std::string& path, uint32_t count) {
  if (count > 48) return false;
  for (uint32_t p = 1; p <= count; ++p) {
    _FILEINFO info;
    int32_t optionsPage = 0;
    if (dibkit::Info(path, static_cast<int32_t>(p), &info, &optionsPage) != SUCCESS) return false;
  }
  return true;
}

void CheckLoadsAs(const std::string& path, int32_t page, int32_t width, int32_t height,
                  const char* what) {
  dibkit::LoadOptions options;
  options.page = page;
  options.maxPixels = uint64_t{1} << 20;
  dibkit::Bitmap bitmap;
  dibkit::LoadReport report;
  const int32_t status = dibkit::Load(path, options, &bitmap, &report);
  if (status != SUCCESS) {
    Failf("%s: page %d does not load back: %s (%d) at stage %s", what, page,
          dibkit::StatusName(status), status, report.stage.c_str());
  }
  if (bitmap.Width() != width || bitmap.Height() != height) {
    Failf("%s: page %d loads as %d x %d, saved %d x %d", what, page, bitmap.Width(),
          bitmap.Height(), width, height);
  }
}

void SaveAndCheck(const SaveCase& c) {
  const std::string path = ScratchDir::Get().PathOf("save");
  if (c.exists) {
    PutFile(path, c.before.data(), c.before.size());
  } else {
    RemoveFile(path);
  }
  // The query looks over the whole directory of an icon, so one entry that
  // points outside the file fails every page; the new page must load only
  // where every old one answered.
  IconDirectory dir;
  // An existing but empty file has no directory to edit, so it is judged as a plain save.
  const bool edit = c.exists && !c.before.empty() &&
                    SaveEditsIcon(c.options.format, c.options.optionFlags, c.options.page);
  const bool hasDirectory = edit && ReadIconDirectory(c.before, &dir);
  const bool oldPagesAnswer = hasDirectory && AllPagesDescribed(path, dir.count);
  // Armed only after the file is written and its old pages queried, and disarmed before the result
  // is read, so the fault falls within the save alone.
  const bool armed = ArmFault(c.fault);
  dibkit::SaveReport report;
  // The filter's own edit of the file, whose every byte the checks below
  // predict.
  dibkit::SaveOptions options = c.options;
  options.inPlace = true;
  const int32_t status = dibkit::Save(*c.bitmap, path, options, &report);
  dibkit::faults::Disarm();
  const bool fired = armed && dibkit::faults::Fired();
  // The fault's own status is accepted only when the fault really fired.
  if (!(fired && status == kFaultStatus)) CheckDefinedStatus("fltSaveBMP", status);

  Bytes after;
  const bool existsAfter = GetFile(path, &after);
  // A refusal of the request or of the file comes before anything is
  // written, whatever else failed.
  const bool refusal = status == ERR_FORMAT || status == ERR_BPP || status == ERR_UNSUPPORTED;
  if (fired && refusal && (existsAfter != c.exists || after != c.before)) {
    Failf("a save refused with %s after a fault changed the file", dibkit::StatusName(status));
  }
  if (!fired) {
    if (status != SUCCESS) {
      // Without a fault, any failed save must leave the file as it was, and an absent file absent.
      if (existsAfter != c.exists || after != c.before) {
        Failf("a save that failed with %s changed the file (%s, %zu bytes before, %zu after)",
              dibkit::StatusName(status), c.exists ? "existed" : "absent", c.before.size(),
              after.size());
      }
    } else {
      if (!existsAfter) Fail("a save reported success and left no file");
      const int32_t w = c.bitmap->Width();
      const int32_t h = c.bitmap->Height();
      if (edit) {
        if (!hasDirectory) Fail("an icon edit of a file that has no directory succeeded");
        const IconEdit plan = PlanIconEdit(c.options.flags, c.options.optionFlags, c.options.page, dir.count);
        CheckIconEdit(c.before, after, plan, w, h);
        const uint32_t count = Get16At(after, 4);
        CheckPagesAnswer(path, count);
        // Replacing into a directory of no entries writes an entry that the
        // count does not reach.
        if (static_cast<uint32_t>(plan.page) <= count && oldPagesAnswer) {
          CheckLoadsAs(path, plan.page, w, h, "icon edit");
        }
      } else {
        // The file ends where the save ended, even over a longer file: the
        // size its headers give is its length.
        const int32_t format = report.format;
        const bool icon = format == FMT_ICO || format == FMT_CUR || format == FMT_ICO_PNG;
        // The first entry starts at byte 6, so its size is at 14 and its offset at 18: 40 bytes at
        // offset 22 make a 62-byte file. The 64-bit sum cannot wrap. Other formats carry the file
        // size at byte 2.
        const uint64_t told = icon ? uint64_t{Get32At(after, 14)} + Get32At(after, 18) : Get32At(after, 2);
        if (told != after.size()) {
          Failf("a save as format %d wrote %zu bytes over %zu, its headers say %llu", format,
                after.size(), c.before.size(), static_cast<unsigned long long>(told));
        }
        if (icon) CheckPagesAnswer(path, 1);
        if (w > 0 && h > 0) {
          CheckLoadsAs(path, 1, w, h, "save");
        } else {
          _FILEINFO info;
          int32_t optionsPage = 0;
          CheckDefinedStatus("the query on an empty picture's file", dibkit::Info(path, 1, &info, &optionsPage));
        }
      }
    }
  }
  RemoveFile(path);
}

}  // namespace fz
