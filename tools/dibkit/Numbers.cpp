/*
 * Turns command-line text into fixed-width integers, singly or in comma-separated threes. The
 * single-value parsers deal with a sign or prefix, choose base and upper limit, and leave the
 * digits to one shared loop that enforces both. The triple parsers split the text and run a
 * single-value parser on each piece. Results are stored only after the whole text has passed, so a
 * refusal leaves the caller's values as they were.
 */
#include "Numbers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dibkit::tool {

namespace {

// Digits in `base` from `text[i]` to the end, at most `limit`; false on an
// empty run, a stray character or a value above the limit.
bool ParseDigits(const std::string& text, size_t i, uint32_t base, uint64_t limit,
                 uint64_t* out) {
  if (i >= text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // value * base + d > limit, tested without overflowing.
    if (value > (limit - d) / base) return false;
    // With limit 2147483647 and value 214748364, a next digit 7 passes the test above, but 8
    // lowers the quotient to 214748363 and is refused.
    value = value * base + d;
  }
  *out = value;
  return true;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      // The tail counts even when empty: "1,2," gives three parts, the last of which the digit
      // loop then refuses.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

bool ParseInt32(const std::string& text, int32_t* out) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  // The negative side reaches one further, to 2147483648.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  uint64_t magnitude = 0;
  if (!ParseDigits(text, i, 10, limit, &magnitude)) return false;
  // Negated in 64 bits, because 2147483648 has no positive int32 form.
  const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  *out = static_cast<int32_t>(value);
  return true;
}

bool ParseUint64(const std::string& text, uint64_t* out) {
  const size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  return ParseDigits(text, i, 10, UINT64_MAX, out);
}

bool ParseMask(const std::string& text, uint32_t* out) {
  uint64_t value = 0;
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and fails at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!ParseDigits(text, hex ? 2 : 0, hex ? 16 : 10, UINT32_MAX, &value)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool ParseBand(const std::string& text, int32_t out[3]) {
  const std::vector<std::string> parts = SplitCommas(text);
  if (parts.size() != 3) return false;
  int32_t values[3];
  for (int i = 0; i < 3; ++i) {
    if (!ParseInt32(parts[static_cast<size_t>(i)], &values[i])) return false;
  }
  for (int i = 0; i < 3; ++i) out[i] = values[i];
  return true;
}

bool ParseMasks(const std::string& text, uint32_t out[3]) {
  const std::vector<std::string> parts = SplitCommas(text);
  if (parts.size() != 3) return false;
  uint32_t values[3];
  for (int i = 0; i < 3; ++i) {
    if (!ParseMask(parts[static_cast<size_t>(i)], &values[i])) return false;
  }
  for (int i = 0; i < 3; ++i) out[i] = values[i];
  return true;
}

}  // namespace dibkit::tool
