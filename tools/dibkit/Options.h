// The command line's rules for numbers and names, as CLI11 transforms: each
// checks the text and rewrites it as a plain decimal number, which CLI11 then
// converts into the option's typed field. Numbers are decimal only (so that
// "010" is ten and not eight, as scripts expect) and take the whole range of
// the field they fill, 0 and negatives included where it is signed; masks
// also take 0x hexadecimal; formats are names or decimal ids. A value that
// breaks a rule is CLI11's usage error.
#ifndef DIBKIT_TOOL_OPTIONS_H
#define DIBKIT_TOOL_OPTIONS_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace dibkit::tool {

// A decimal number from `min` to `max`; `what` names the range in the error.
CLI::Validator Decimal(int64_t min, int64_t max, const std::string& what);
// The ranges the command's fields use.
CLI::Validator Int32();
CLI::Validator Uint64();
// A 32-bit mask: decimal or 0x/0X hexadecimal, 0 to 0xFFFFFFFF.
CLI::Validator Mask();
// A format name or decimal id (any id, passed on unchanged).
CLI::Validator FormatId();
// A format that a batch writes: a name or id with an output extension.
CLI::Validator WrittenFormatId();

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_OPTIONS_H
