// Numbers on the command line: decimal only (so that "010" is ten and not
// eight, as scripts expect), the whole range of the field they fill, 0 and
// negatives included where the field is signed; masks also take 0x
// hexadecimal. Every parser accepts the whole text or nothing.
#ifndef DIBKIT_TOOL_NUMBERS_H
#define DIBKIT_TOOL_NUMBERS_H

#include <cstdint>
#include <string>

namespace dibkit::tool {

bool ParseInt32(const std::string& text, int32_t* out);
bool ParseUint64(const std::string& text, uint64_t* out);
// Decimal or 0x/0X hexadecimal, 0 to 0xFFFFFFFF.
bool ParseMask(const std::string& text, uint32_t* out);
// "START,TOP,ROWS": three int32 values.
bool ParseBand(const std::string& text, int32_t out[3]);
// "R,G,B": three masks.
bool ParseMasks(const std::string& text, uint32_t out[3]);

}  // namespace dibkit::tool

#endif  // DIBKIT_TOOL_NUMBERS_H
