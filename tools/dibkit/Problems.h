// What an ERR_FORMAT means, in words a person can act on. The query and the
// load refuse real bitmaps that the codec only does not read (a depth, a
// compression, bit-field masks, rows too long) with the same status as
// files that are no bitmap at all; the command tells them apart from the
// query's fields and, where those cannot say, from the header's own bytes.
#ifndef DIBKIT_TOOL_PROBLEMS_H
#define DIBKIT_TOOL_PROBLEMS_H

#include <cstdint>
#include <string>

#include "dibkit/dibkit.h"

namespace dibkit::tool {

// The query's fields that a failed query wrote (all of them after a
// successful one).
struct QueryFields {
  const _FILEINFO* info = nullptr;
  bool format = false;
  bool width = false;
  bool height = false;
  bool bitsPerPixel = false;
};

// The words for ERR_FORMAT from the query (queryOk false) or from the load
// after a successful query, for image `page` of `path`; empty when nothing
// more can be said than that the file is not one dibkit knows.
std::string DescribeRefusal(const std::string& path, int32_t page, bool queryOk,
                            const QueryFields& fields);

// The same for headerless data of the caller's geometry, and for a set-up
// that refused the caller's band.
std::string DescribeRawRefusal(int32_t width, int32_t height, int32_t bitsPerPixel, bool band);
std::string DescribeSetupRefusal(bool band);

// Words for a query's ERR_FORMAT on image `page` of `path`, from the fields
// it wrote; empty for any other status, and when the file is simply not one
// dibkit knows.
std::string QueryWords(int32_t status, const std::string& path, int32_t page,
                       const _FILEINFO& info, const InfoWritten& written);
// The same for a load, by where it stopped: the query, the host's set-up (a
// band outside the picture, a negative size) or the filter's load after a
// query that described the file; and for an ERR_MEMORY of the set-up, the
// pixel limit.
// "W x H pixels is more than the pixel limit (--max-pixels N raises it)"
std::string PixelLimitWords(int64_t width, int64_t height);
std::string LoadWords(int32_t status, const std::string& path, int32_t page, bool band,
                      const LoadReport& report);

// Words for a file that starts as a PNG stream but that a reader refused:
// cut short (its chunks end before IEND), or, for a command that reads only
// the bitmap family, what reads it.
std::string PngWords(const std::string& path, bool pngRead);

// For a bitmap file whose information header is one of the longer Windows
// ones: "a Windows bitmap with a 124-byte (version 5) information header";
// empty for any other file.
std::string HeaderWords(const std::string& path, int32_t page);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_PROBLEMS_H
