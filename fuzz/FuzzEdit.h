// What the edit targets check after an icon edit or a save: the bytes a
// refused edit must leave alone, the exact effect of a page deletion, the
// bytes an insertion or replacement must keep (moved where it moves them),
// and a directory that still answers the query on every page.
#ifndef DIBKIT_FUZZ_EDIT_H
#define DIBKIT_FUZZ_EDIT_H

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "dibkit/dibkit.h"

namespace fz {

// The directory header as the editors accept it: 6 bytes, reserved 0, type 1
// (icon) or 2 (cursor), and room for every entry the count names.
struct IconDirectory {
  uint16_t type = 0;
  uint32_t count = 0;
};
bool ReadIconDirectory(const Bytes& file, IconDirectory* dir);

// Where an insertion or replacement goes, as the filter decides it from the
// save record's flags and options: `insert` (a new entry in front of entry
// `page`) or replace entry `page`.
struct IconEdit {
  bool insert = false;
  int32_t page = 1;
};
// True when a save of `format` with these options edits an existing file
// rather than writing a new one (the edit falls back to a new file when the
// file is missing or empty).
bool SaveEditsIcon(int32_t format, uint32_t optionFlags, int32_t page);
IconEdit PlanIconEdit(uint32_t saveFlags, uint32_t optionFlags, int32_t page, uint32_t count);

// Little-endian fields of a byte vector (0 past its end).
uint32_t Get16At(const Bytes& b, size_t at);
uint32_t Get32At(const Bytes& b, size_t at);

// Aborts unless `after` is `before` with entry `page` removed: count one
// less, every other entry's offset 16 lower (wrapping in 32 bits), and the
// bytes behind the directory moved 16 toward the start.
void CheckDeletion(const Bytes& before, const Bytes& after, int32_t page);
// Aborts unless `after` keeps every byte of `before` where the edit puts it
// and has a new entry for a `width` x `height` image whose offset and size
// name exactly the bytes appended behind the old ones.
void CheckIconEdit(const Bytes& before, const Bytes& after, const IconEdit& edit, int32_t width,
                   int32_t height);
// Runs the query on pages 1 .. min(count, 48) and the last page of `path`;
// aborts when one gives no defined status.
void CheckPagesAnswer(const std::string& path, uint32_t count);
// True when the query succeeds on every page 1 .. count (false above 48).
bool AllPagesDescribed(const std::string& path, uint32_t count);
// Loads page `page` of `path`; aborts unless it succeeds with the given size.
void CheckLoadsAs(const std::string& path, int32_t page, int32_t width, int32_t height,
                  const char* what);

// One save and everything it must leave behind. The file at `path` is made
// to hold `before` (or removed when `exists` is false), the fault byte is
// armed, and the save runs. A refusal (ERR_FORMAT, ERR_BPP, ERR_UNSUPPORTED)
// leaves the file as it was even when the fault fired. Unless the fault
// fired: a save that fails leaves
// the file exactly as it was (or absent); one that succeeds wrote a file
// whose new image loads back with the picture's size, and when it edited an
// existing icon, every old byte is where the edit puts it and every page
// answers the query. The caller checks the ledger once the picture is gone.
struct SaveCase {
  const dibkit::Bitmap* bitmap = nullptr;
  dibkit::SaveOptions options;
  bool exists = false;
  Bytes before;
  uint8_t fault = kNoFault;
};
void SaveAndCheck(const SaveCase& c);

}  // namespace fz

#endif  // DIBKIT_FUZZ_EDIT_H
