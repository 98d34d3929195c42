// The host's seam for callers that run the filter's save themselves (tests
// that count the conversion's callbacks, bindings): the save record exactly
// as dibkit::Save fills it for the filter (in place, or on its safe road for
// the copy it writes), whose callbacks such a caller may wrap before it
// calls fltSaveBMP.
#ifndef DIBKIT_SEAM_H
#define DIBKIT_SEAM_H

#include <string>

#include "BmpHost.h"
#include "dibkit.h"

namespace dibkit::seam {

// A save record and what it points at: the file name and the save options.
// It points into itself, so it is neither copied nor moved.
struct SaveRecord {
  SaveRecord() = default;
  SaveRecord(const SaveRecord&) = delete;
  SaveRecord& operator=(const SaveRecord&) = delete;

  std::u16string name;
  _FILEOPTIONS options{};
  _SAVEDISPATCH dispatch{};
};

// Fills *record for a save of `bitmap` into `path` through the filter, in
// place: the name in UTF-16, the options' Flags and PageNumber, the format,
// depth and flags asked for, and the host's row conversion (dibkit_StartRows,
// dibkit_GetRow, dibkit_StopRows) and PNG encoder (dibkit_SaveToMemory).
// The record refers to `bitmap`, which must outlive the save.
void PrepareSave(const Bitmap& bitmap, const std::string& path, const SaveOptions& options,
                 SaveRecord* record);

}  // namespace dibkit::seam

#endif  // DIBKIT_SEAM_H
