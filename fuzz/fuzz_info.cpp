// The information query on any bytes. The last input byte is the page asked
// for (signed, so 0 and negative pages come up); the bytes before it are the
// file, which the host opens as the query's caller would.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "BmpHost.h"
#include "FuzzSupport.h"
#include "dibkit/dibkit.h"

namespace {

void QueryOnce(const uint8_t* data, size_t size) {
  fz::Trailer trailer(data, size);
  const int32_t page = static_cast<int8_t>(trailer.U8());

  fz::MemFile& file = fz::MemFile::Get();
  file.Write(trailer.Data(), trailer.Size());
  const std::u16string name = dibkit::ToUtf16(file.Path());
  const V_HFILE hFile = V_RedirectedOpen(name.c_str(), 0, 0);
  if (hFile == V_HFILE_INVALID) fz::Fail("the host cannot open the input file");

  _FILEINFO info;
  memset(&info, 0, sizeof info);
  info.StructSize = sizeof info;
  _FILEOPTIONS options;
  memset(&options, 0, sizeof options);
  options.uStructSize = sizeof options;
  options.PageNumber = page;
  _INFODISPATCH dispatch;
  memset(&dispatch, 0, sizeof dispatch);
  dispatch.uStructSize = sizeof dispatch;
  dispatch.hFile = hFile;
  dispatch.pFileInfo = &info;
  dispatch.pLoadOptions = &options;
  dispatch.pfnInfoFromMemory = dibkit_InfoFromMemory;

  (void)fltInfoBMP(&dispatch);

  // The query is handed an open file and must leave it open.
  if (V_RedirectedSeek(hFile, 0, 0) != 0) fz::Fail("the query closed or broke its file handle");
  V_RedirectedClose(hFile);
  fz::CheckLedgerBalanced("fltInfoBMP");
}

}  // namespace

namespace fz {
std::vector<Bytes> ReplayVariants(const Bytes& file) {
  std::vector<Bytes> out;
  for (int8_t page : {1, 2, 3, 0, -1, 127}) {
    Bytes input = file;
    input.push_back(static_cast<uint8_t>(page));
    out.push_back(std::move(input));
  }
  return out;
}
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QueryOnce(data, size);
  return 0;
}
