// Page deletion on any bytes. The last two input bytes are the page (signed
// 16 bits, so 0, negative pages and pages past any count come up), the one
// in front of them the fault byte; the rest is the file, written to a file
// of its own before every input, since the deletion changes it.
//
// What must hold: a defined status; a refusal (ERR_FORMAT, ERR_NO_PAGE,
// ERR_LAST_PAGE) leaves the file byte for byte as it was, and so does every
// failure when no fault fired; a success removed exactly the entry asked
// for, moved the bytes behind the directory 16 toward the start and lowered
// every other offset by 16, and every page of the result answers the query,
// even when a fault fired (a failure is never reported as success); the
// host holds nothing afterwards.
#include <cstdint>

#include "BmpHost.h"
#include "FuzzEdit.h"
#include "FuzzSupport.h"
#include "dibkit/dibkit.h"
#include "dibkit/ledger.h"

namespace {

bool Refusal(int32_t status) {
  return status == ERR_FORMAT || status == ERR_NO_PAGE || status == ERR_LAST_PAGE;
}

void DeleteOnce(const uint8_t* data, size_t size) {
  fz::Trailer t(data, size);
  const int32_t page = static_cast<int16_t>(t.U16());
  const uint8_t fault = t.U8();
  const fz::Bytes before(t.Data(), t.Data() + t.Size());
  const std::string path = fz::ScratchDir::Get().PathOf("delete");
  fz::PutFile(path, before.data(), before.size());

  const bool armed = fz::ArmFault(fault);
  // The filter's own deletion, whose every byte CheckDeletion predicts.
  dibkit::WriteOptions inPlace;
  inPlace.inPlace = true;
  const int32_t status = dibkit::DeletePage(path, page, inPlace);
  dibkit::faults::Disarm();
  const bool fired = armed && dibkit::faults::Fired();
  if (!(fired && status == fz::kFaultStatus)) fz::CheckDefinedStatus("fltDeletePageBMP", status);

  fz::Bytes after;
  if (!fz::GetFile(path, &after)) fz::Fail("the file is gone after a page deletion");
  if ((Refusal(status) || (!fired && status != SUCCESS)) && after != before) {
    fz::Failf("a deletion of page %d refused with %s changed the file", page,
              dibkit::StatusName(status));
  }
  // Success means the deletion was made, whatever failed on the way: a
  // failed call that the deletion cannot tell from the end of the file (a
  // read with nothing left to read) may pass, a short write may not.
  if (status == SUCCESS) {
    fz::CheckDeletion(before, after, page);
    fz::CheckPagesAnswer(path, fz::Get16At(after, 4));
  }
  fz::RemoveFile(path);
  fz::CheckLedgerBalanced("fltDeletePageBMP");
}

}  // namespace

namespace fz {
// Each saved file with pages 1, 2, the last of a count of 2 and 3, 0, -1
// and 65535.
std::vector<Bytes> ReplayVariants(const Bytes& file) {
  std::vector<Bytes> out;
  for (int16_t page : {1, 2, 3, 0, -1, -32768, 32767}) {
    out.push_back(TrailerBuilder().U16(static_cast<uint16_t>(page)).U8(kNoFault).After(file));
  }
  return out;
}
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DeleteOnce(data, size);
  return 0;
}
