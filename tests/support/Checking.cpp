/*
 * Runs the checker over bytes held in memory and turns the findings it returns into text.
 */
#include "Checking.h"

namespace dt {

std::vector<dibkit::Finding> Check(const Bytes& bytes, int32_t* status) {
  std::vector<dibkit::Finding> findings;
  const int32_t st = dibkit::CheckBytes(bytes.data(), bytes.size(), &findings);
  if (status != nullptr) *status = st;
  return findings;
}

// Each finding adds its own newline at the end, so no findings give an empty string.
std::string Describe(const std::vector<dibkit::Finding>& findings) {
  std::string s;
  for (const dibkit::Finding& f : findings) {
    s += std::string(dibkit::CheckLevelName(f.level)) + " " + f.code + " (image " +
         std::to_string(f.image) + "): " + f.what + "\n";
  }
  return s;
}

}  // namespace dt
