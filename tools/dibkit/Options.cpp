/*
 * Builds CLI11 validators that check an option's text and replace it with plain decimal, so
 * CLI11's later conversion meets neither a plus sign, a hexadecimal prefix nor a format name. Each
 * factory supplies a rewrite function and the words for its rule, and a shared wrapper turns the
 * outcome into new text or an error message. Number rules use a common digit loop, while format
 * rules rely on ParseFormat.
 */
#include "Options.h"

#include <cstdint>
#include <string>

#include "Report.h"
#include "dibkit/dibkit.h"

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
    // Leading zeros add nothing: "010" goes through 0, 1 and 10.
    value = value * base + d;
  }
  *out = value;
  return true;
}

// A transform that gives CLI11 `rewrite(text)`, or the error "'TEXT' is not
// WHAT" when it returns false.
template <typename Rewrite>
CLI::Validator Rewriting(Rewrite rewrite, const std::string& what) {
  // Both captures are copies, since the validator is used after this function has returned.
  return CLI::Validator(
      [rewrite, what](std::string& text) {
        // The result goes into a separate string so that the error can still quote what the user
        // typed.
        std::string plain;
        if (!rewrite(text, &plain)) return "'" + text + "' is not " + what;
        text = plain;
        // CLI11 takes an empty string as success and anything else as the error message.
        return std::string();
      },
      "", "");
}

}  // namespace

CLI::Validator Decimal(int64_t min, int64_t max, const std::string& what) {
  return Rewriting(
      [min, max](const std::string& text, std::string* plain) {
        size_t i = 0;
        bool negative = false;
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
          negative = text[0] == '-';
          i = 1;
        }
        // Adding 1 before negating keeps INT64_MIN in range: -(min + 1) is 2^63 - 1, and the last
        // 1 is added unsigned to give 2^63.
        const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1
                                        : static_cast<uint64_t>(max < 0 ? 0 : max);
        // The negative limit has meaning only when min is below zero, so this must come before the
        // digits are read.
        if (negative && min >= 0) return false;
        uint64_t magnitude = 0;
        if (!ParseDigits(text, i, 10, limit, &magnitude)) return false;
        if (negative && magnitude == 0) {
          *plain = "0";
          return min <= 0;
        }
        // Subtracting 1 first lets a magnitude of 2^63 fit int64 before it is negated; for "-5"
        // this is -4 - 1.
        const int64_t value = negative ? -static_cast<int64_t>(magnitude - 1) - 1
                                       : static_cast<int64_t>(magnitude);
        // The digit limit knows nothing of a positive min: with a range of 10 to 20, "7" gets this
        // far and is refused here.
        if (value < min || value > max) return false;
        *plain = std::to_string(value);
        return true;
      },
      what);
}

CLI::Validator Int32() {
  return Decimal(INT32_MIN, INT32_MAX, "a decimal number from -2147483648 to 2147483647");
}

CLI::Validator Uint64() {
  return Rewriting(
      [](const std::string& text, std::string* plain) {
        // Only a plus is skipped; a minus reaches the digit loop and is refused there as a stray
        // character.
        const size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
        uint64_t value = 0;
        if (!ParseDigits(text, i, 10, UINT64_MAX, &value)) return false;
        *plain = std::to_string(value);
        return true;
      },
      "a decimal number from 0 to 18446744073709551615");
}

CLI::Validator Mask() {
  return Rewriting(
      [](const std::string& text, std::string* plain) {
        // "0xFF" leaves here as "255", so the typed field needs no hexadecimal conversion of its
        // own.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        uint64_t value = 0;
        if (!ParseDigits(text, hex ? 2 : 0, hex ? 16 : 10, UINT32_MAX, &value)) return false;
        *plain = std::to_string(value);
        return true;
      },
      "a 32-bit mask, decimal or 0x hexadecimal");
}

CLI::Validator FormatId() {
  return Rewriting(
      [](const std::string& text, std::string* plain) {
        int32_t format = 0;
        if (!ParseFormat(text, &format)) return false;
        *plain = std::to_string(format);
        return true;
      },
      "a format name or a decimal format id");
}

CLI::Validator WrittenFormatId() {
  return Rewriting(
      [](const std::string& text, std::string* plain) {
        int32_t format = 0;
        // ParseFormat has to succeed first, as it supplies the id that ExtensionOf looks up; a
        // null extension means the format is known but cannot be chosen for output.
        if (!ParseFormat(text, &format) || ExtensionOf(format) == nullptr) return false;
        *plain = std::to_string(format);
        return true;
      },
      "a format dibkit writes: bmp, bmp-rle, os2-1, os2-2, ico, cur, ico-png or png");
}

}  // namespace dibkit::tool
