// The dibkit command's sub-commands, each over the host's C++ API. The
// command line (main.cpp) fills these records after checking every number;
// each Run function prints its report and returns the exit code: 0 when every
// call gave SUCCESS, 1 for any other status.
#ifndef DIBKIT_TOOL_COMMANDS_H
#define DIBKIT_TOOL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibkit::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitStatus = 1;
inline constexpr int kExitUsage = 2;

struct Common {
  bool json = false;
  uint64_t maxPixels = kDefaultMaxPixels;
};

// What the load and raw commands share.
struct LoadArgs {
  int32_t page = 1;
  int32_t bufferSize = kDefaultReadBufferSize;
  bool useBand = false;
  int32_t band[3] = {0, 0, 0};  // start, top, rows
  bool tolerateShortRead = false;
  bool rows = false;
  std::string pixelsPath;  // empty: not asked for
  std::string regionPath;
};

struct InfoArgs {
  std::string file;
  int32_t page = 1;
};

struct LoadCommandArgs {
  std::string file;
  LoadArgs load;
};

// What a save asks for: the save record's fields and the save options.
struct SaveArgs {
  bool hasFormat = false;     // --format given (else OUT's extension decides)
  int32_t format = 0;
  bool hasBpp = false;
  int32_t bitsPerPixel = 0;
  bool insert = false;        // OPT_INSERT_PAGE
  bool replace = false;       // OPT_REPLACE_PAGE
  int32_t toPage = 0;         // the save options' PageNumber
  bool saveInsert = false;    // SAVE_INSERT
};

struct ConvertArgs {
  std::string in;
  std::string out;
  int32_t page = 1;
  SaveArgs save;
};

struct RawArgs {
  std::string in;
  std::string out;  // empty: report only
  int32_t format = FMT_RAW;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  bool useOffset = false;
  uint64_t offset = 0;
  std::string palettePath;
  bool hasMasks = false;
  uint32_t masks[3] = {0, 0, 0};
  LoadArgs load;
};

struct PagesArgs {
  std::string file;
};

struct DeletePageArgs {
  std::string file;
  int32_t page = 0;
};

// `convert IN... --out-dir DIR --to NAME`: many inputs, one folder of
// outputs, several conversions at a time.
struct BatchArgs {
  std::vector<std::string> inputs;  // files, or folders standing for the files in them
  std::string outDir;
  int32_t format = 0;               // --to
  bool hasBpp = false;
  int32_t bitsPerPixel = 0;
  int32_t jobs = 0;                 // 0: the number of cores
  bool force = false;               // replace existing outputs
  bool allPages = false;            // every page of an icon or cursor
};

// `icon OUT IN...` builds an icon or cursor; `icon --extract FILE DIR`
// writes its pages as PNG files.
struct IconArgs {
  std::string out;
  std::vector<std::string> inputs;
  bool png = false;                 // every image PNG-compressed
  bool hasBpp = false;
  int32_t bitsPerPixel = 0;
  bool hasHotspot = false;
  uint16_t hotspot[2] = {0, 0};     // x, y
};

struct ExtractArgs {
  std::string file;
  std::string dir;
};

// The format that OUT's extension names (png, bmp, dib, rle, ico, cur; any
// case); false for any other name.
bool FormatFromExtension(const std::string& path, int32_t* format);

int RunInfo(const Common& common, const InfoArgs& args);
int RunLoad(const Common& common, const LoadCommandArgs& args);
int RunConvert(const Common& common, const ConvertArgs& args);
int RunRaw(const Common& common, const RawArgs& args);
int RunPages(const Common& common, const PagesArgs& args);
int RunDeletePage(const Common& common, const DeletePageArgs& args);
int RunBatch(const Common& common, const BatchArgs& args);
int RunIcon(const Common& common, const IconArgs& args);
int RunExtract(const Common& common, const ExtractArgs& args);

// The file name extension a format's output takes in a batch: png, bmp,
// rle, ico or cur; nullptr for a format the filter never writes.
const char* ExtensionOf(int32_t format);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_COMMANDS_H
