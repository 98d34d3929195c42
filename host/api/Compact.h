// An icon or cursor file rewritten without unreferenced bytes: what an edit
// on the safe road leaves.
#ifndef DIBKIT_HOST_API_COMPACT_H
#define DIBKIT_HOST_API_COMPACT_H

#include <cstdint>
#include <string>
#include <vector>

namespace dibkit::detail {

// The file's directory followed by the images it names, in directory order,
// each entry's offset corrected; entries that name the same bytes keep
// sharing them. An image is the entry's byte count, or more when its own
// header says that its palette, rows and mask reach further (within the
// file), so that every page loads as before. False, *out untouched, for a
// file that is no icon or cursor or whose directory names bytes inside the
// directory or outside the file: such a file is left as it is.
bool CompactIcon(const std::vector<uint8_t>& in, std::vector<uint8_t>* out);

// The road's words for an edit of `path` that is no icon or cursor file.
std::string NotIconWords(const std::string& path);

}  // namespace dibkit::detail

#endif  // DIBKIT_HOST_API_COMPACT_H
