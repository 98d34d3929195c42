// Helpers of the checker's tests: the checker on bytes built in code, and
// its findings in words for a failure message.
#ifndef DIBKIT_TEST_CHECKING_H
#define DIBKIT_TEST_CHECKING_H

#include <cstdint>
#include <string>
#include <vector>

#include "Support.h"
#include "dibkit/icons.h"

namespace dt {

// dibkit::CheckBytes on `bytes`; *status (optional) gets its status.
std::vector<dibkit::Finding> Check(const Bytes& bytes, int32_t* status = nullptr);

// One line a finding: level, code, image and what is wrong.
std::string Describe(const std::vector<dibkit::Finding>& findings);

}  // namespace dt

#endif  // DIBKIT_TEST_CHECKING_H
