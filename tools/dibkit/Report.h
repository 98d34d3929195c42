// What every sub-command's report shares: JSON on stdout, the one error
// line on stderr, the words for formats, depths, orientations and colour
// orders, and the few file helpers a report needs. Internal to the command.
#ifndef DIBKIT_TOOL_REPORT_H
#define DIBKIT_TOOL_REPORT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibkit::tool {

using Json = nlohmann::ordered_json;

inline constexpr int kExitOk = 0;
inline constexpr int kExitStatus = 1;
inline constexpr int kExitUsage = 2;

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A field of a packed host record, copied out: JSON takes its values by
// reference, and a reference to a packed field may be misaligned.
template <typename T>
T Value(T field) {
  return field;
}

// Little-endian fields of file bytes (the caller has checked the room).
inline uint16_t Le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
inline uint32_t Le32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// Pretty-printed, one value on stdout; bytes that are no UTF-8 replaced.
void PrintJson(const Json& j);
// One compact line, the same replacement.
std::string JsonLine(const Json& j);
// A file name as a report line may hold it: control characters (a newline
// above all) written as \n, \t, \r or \xHH, so that one file's line stays
// one line.
std::string Printable(const std::string& name);
// The one line for a status other than SUCCESS (the file name Printable):
// "dibkit: FILE: PREFIX<what went wrong> (NAME, N)\n", the words when given,
// else the status's own text.
std::string ErrorLine(const std::string& file, int32_t status, const std::string& prefix = "",
                      const std::string& words = "");
// That line on stderr, after whatever the report wrote.
void ReportError(const std::string& file, int32_t status, const std::string& prefix = "",
                 const std::string& words = "");
// A usage error of `command`: the message and the pointer to its help on
// stderr; returns kExitUsage.
int UsageError(const std::string& command, const std::string& what);
int ExitFor(int32_t status);
// From now on the report (text and JSON) goes to stderr: standard output
// carries a picture or pixels. Data written there uses WriteStdout.
void ReportsToStderr();
// All bytes to a descriptor, through short writes and interrupts; false
// when a write fails.
bool WriteAll(int fd, const uint8_t* data, size_t size);
// All bytes to standard output.
bool WriteStdout(const uint8_t* data, size_t size);
// A whole file to standard output: ERR_OPEN, ERR_READ, ERR_WRITE.
int32_t CopyToStdout(const std::string& path, uint64_t* size);
// The folder for temporary files ($TMPDIR, else /tmp).
std::string TemporaryFolder();
// {"status": N, "status_name": NAME}
Json Head(int32_t status);
Json FormatNameJson(int32_t format);
// "bmp (6)", "format (999)"
std::string FormatLabel(int32_t format);
std::string CompressionText(const _FILEINFO& info);
std::string ViewText(int32_t view);
std::string OrderText(int32_t order);
// "1 bit per pixel", "24 bits per pixel"
std::string Depth(int32_t bitsPerPixel);
// "0x00FF0000"
std::string Hex32(uint32_t v);
// The file's name without its folder and its last extension.
std::string Stem(const std::string& path);

bool FileSize(const std::string& path, uint64_t* size);
// Up to `max` bytes from the start of a file: ERR_OPEN (also for a folder),
// ERR_READ.
int32_t ReadHead(const std::string& path, size_t max, std::vector<uint8_t>* out);

// The format that a file name's extension names (png, bmp, dib, rle, ico,
// cur; any case); false for any other name.
bool FormatFromExtension(const std::string& path, int32_t* format);
// The file name extension a format's output takes in a batch: png, bmp
// (run-length bitmaps too: .rle is a name few programs know), ico or cur;
// nullptr for a format the filter never writes.
const char* ExtensionOf(int32_t format);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_REPORT_H
