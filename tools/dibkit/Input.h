// A command's input as the host can open it. A file is opened by its name.
// Standard input (`-`) and anything else that is no regular file (a pipe, a
// FIFO, /dev/stdin) cannot be read twice or at an offset, as the query and
// the load do: it is read into memory first, at most `--max-input-bytes`,
// and the host opens that copy. The kind is told from the bytes: a PNG
// stream, a packed DIB (an information header of 40, 108 or 124 bytes, a
// palette and the pixels, with no file header), or anything else, which
// goes to the filter.
#ifndef DIBKIT_TOOL_INPUT_H
#define DIBKIT_TOOL_INPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "Commands.h"

namespace dibkit::tool {

// A packed DIB's header, as the raw road needs it.
struct PackedDib {
  uint32_t headerSize = 0;
  RawOptions raw;          // format, geometry, offset, palette, masks
  bool topDown = false;    // a negative height: the first row stored is the top row
  int32_t xDpi = 0;        // from pixels per metre
  int32_t yDpi = 0;
  uint32_t compression = 0;
};

class Input {
 public:
  enum class Kind { kOther, kPng, kPackedDib };

  Input() = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Resolves `name`. SUCCESS, or for a stream that cannot be kept: ERR_READ
  // (reading failed), ERR_MEMORY (longer than the limit, or no memory),
  // with words() saying which. A file that cannot be opened is left for the
  // host to report, as before.
  int32_t Open(const Common& common, const std::string& name);

  const std::string& name() const { return name_; }
  // What the host opens.
  const std::string& path() const { return path_; }
  Kind kind() const { return kind_; }
  bool inMemory() const { return fd_ >= 0; }
  const PackedDib& dib() const { return dib_; }
  const std::string& words() const { return words_; }

 private:
  std::string name_;
  std::string path_;
  Kind kind_ = Kind::kOther;
  PackedDib dib_;
  std::string words_;
  int fd_ = -1;
};

// The inputs that names stand for, in their order: a folder stands for the
// regular files directly in it, in name order; anything else for itself.
// A folder that cannot be listed goes to *unreadable.
std::vector<std::string> ExpandFolders(const std::vector<std::string>& names,
                                       std::vector<std::string>* unreadable);

// Reads a packed DIB's header from the first bytes of a file of `size`
// bytes; false when they are no packed DIB that the raw road reads.
bool ReadPackedDib(const uint8_t* bytes, size_t count, uint64_t size, PackedDib* out);

// Loads an input of any kind: a packed DIB through the raw road with its
// header's geometry (and its orientation and resolution set on the bitmap
// afterwards), anything else through the query and the load.
int32_t LoadInput(const Input& in, const LoadOptions& options, Bitmap* bitmap,
                  LoadReport* report);

// The query's answer for a packed DIB, as the query would describe the
// bitmap behind its header.
void PackedDibInfo(const PackedDib& dib, _FILEINFO* info);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_INPUT_H
