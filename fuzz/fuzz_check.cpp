// The checker on any bytes, through the C interface on both of its roads:
// the bytes in memory (dibkit_check_memory) and the same bytes as a file the
// checker opens by its path (dibkit_check). The whole input is the file.
// Both roads must give the same defined status and the same findings, every
// finding must be whole (a level, a code with its advice, what is wrong, an
// image number), and nothing may be left behind.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "dibkit/dibkit.h"
#include "dibkit/dibkit_c.h"

namespace {

// Findings a file can give: each image of an icon (at most 65535) or of a
// bitmap array (elements at least two bytes apart) gives a handful, so more
// than a few per input byte means the checker repeats itself.
size_t MostFindings(size_t size) { return 4 * size + 16; }

bool IsLevel(const char* level) {
  return level != nullptr &&
         (strcmp(level, "error") == 0 || strcmp(level, "warning") == 0 || strcmp(level, "info") == 0);
}

bool Empty(const char* s) { return s == nullptr || *s == '\0'; }

// The status and findings' count of one road, after checking each finding.
int32_t CheckFindings(const char* road, int32_t status, const dibkit_findings* findings, size_t size) {
  fz::CheckDefinedStatus(road, status);
  if (status != DIBKIT_SUCCESS && status != DIBKIT_ERR_FORMAT) {
    fz::Failf("%s returned %s for bytes in memory or a file it can read", road, dibkit::StatusName(status));
  }
  if ((status == DIBKIT_SUCCESS) != (findings != nullptr)) {
    fz::Failf("%s returned %s with findings %s", road, dibkit::StatusName(status),
              findings != nullptr ? "given" : "missing");
  }
  if (findings == nullptr) return 0;
  const int32_t count = dibkit_findings_count(findings);
  if (count < 0 || static_cast<size_t>(count) > MostFindings(size)) {
    fz::Failf("%s gave %d findings for %zu bytes", road, count, size);
  }
  bool failed = false;
  for (int32_t i = 0; i < count; ++i) {
    const char* level = dibkit_finding_level(findings, i);
    if (!IsLevel(level)) fz::Failf("%s: finding %d has no level", road, i);
    if (strcmp(level, "info") != 0) failed = true;
    const char* code = dibkit_finding_code(findings, i);
    if (Empty(code)) fz::Failf("%s: finding %d has no code", road, i);
    // Every code the checker gives has advice: one without is a code
    // missing from its table (and then of the wrong level too).
    if (Empty(dibkit_finding_todo(findings, i))) fz::Failf("%s: finding %s has no advice", road, code);
    if (Empty(dibkit_finding_what(findings, i))) fz::Failf("%s: finding %s says nothing", road, code);
    const int32_t image = dibkit_finding_image(findings, i);
    if (image < 0 || image > 65537) fz::Failf("%s: finding %s names image %d", road, code, image);
  }
  if (dibkit_finding_code(findings, count) != nullptr || dibkit_finding_code(findings, -1) != nullptr) {
    fz::Failf("%s: a finding out of range is there", road);
  }
  if ((dibkit_findings_failed(findings) == 1) != failed) {
    fz::Failf("%s: dibkit_findings_failed says %d", road, dibkit_findings_failed(findings));
  }
  return count;
}

bool Same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

void CheckOnce(const uint8_t* data, size_t size) {
  dibkit_findings* inMemory = nullptr;
  // No bytes are handed over as a null pointer, as callers with nothing do.
  const int32_t memoryStatus = dibkit_check_memory(size == 0 ? nullptr : data, size, &inMemory);
  const int32_t count = CheckFindings("dibkit_check_memory", memoryStatus, inMemory, size);

  fz::MemFile& file = fz::MemFile::Get();
  file.Write(data, size);
  dibkit_findings* inFile = nullptr;
  const int32_t fileStatus = dibkit_check(file.Path().c_str(), &inFile);
  CheckFindings("dibkit_check", fileStatus, inFile, size);

  if (fileStatus != memoryStatus) {
    fz::Failf("the file gives %s, the same bytes in memory %s", dibkit::StatusName(fileStatus),
              dibkit::StatusName(memoryStatus));
  }
  if (dibkit_findings_count(inFile) != count) {
    fz::Failf("the file gives %d findings, the same bytes in memory %d", dibkit_findings_count(inFile), count);
  }
  for (int32_t i = 0; i < count; ++i) {
    if (!Same(dibkit_finding_code(inFile, i), dibkit_finding_code(inMemory, i)) ||
        !Same(dibkit_finding_level(inFile, i), dibkit_finding_level(inMemory, i)) ||
        !Same(dibkit_finding_what(inFile, i), dibkit_finding_what(inMemory, i)) ||
        dibkit_finding_image(inFile, i) != dibkit_finding_image(inMemory, i)) {
      fz::Failf("finding %d differs between the file (%s: %s) and memory (%s: %s)", i,
                dibkit_finding_code(inFile, i), dibkit_finding_what(inFile, i),
                dibkit_finding_code(inMemory, i), dibkit_finding_what(inMemory, i));
    }
  }
  dibkit_findings_free(inFile);
  dibkit_findings_free(inMemory);
  fz::CheckLedgerBalanced("the checker");
}

}  // namespace

namespace fz {
// The checker takes no parameters: each file is one input.
std::vector<Bytes> ReplayVariants(const Bytes& file) { return {file}; }
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckOnce(data, size);
  return 0;
}
