// Names and sentences for statuses and formats, and the UTF-8 to UTF-16 path
// conversion every call that hands a file name to the filter uses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dibkit/dibkit.h"

namespace dibkit {

namespace {

struct StatusEntry {
  int32_t status;
  const char* name;
  const char* text;
};

constexpr StatusEntry kStatuses[] = {
    {SUCCESS, "SUCCESS", "success"},
    {FAILURE, "FAILURE", "a header of a size this reader cannot describe (or a callback answered 0)"},
    {ERR_MEMORY, "ERR_MEMORY", "not enough memory (or the image is larger than the pixel limit)"},
    {ERR_SEEK, "ERR_SEEK", "cannot seek in the file"},
    {ERR_WRITE, "ERR_WRITE", "cannot write the file"},
    {ERR_READ, "ERR_READ", "the file ends early or cannot be read"},
    {ERR_FORMAT, "ERR_FORMAT", "not a bitmap, icon or cursor file"},
    {ERR_OPEN, "ERR_OPEN", "cannot open the file"},
    {ERR_SIZE, "ERR_SIZE", "the image is too large for the format"},
    {ERR_CREATE, "ERR_CREATE", "cannot create the file"},
    {ERR_UNSUPPORTED, "ERR_UNSUPPORTED", "the format or request is not supported"},
    {ERR_BPP, "ERR_BPP", "the bits per pixel are not supported"},
    {ERR_NO_PAGE, "ERR_NO_PAGE", "the file has no such page"},
    {ERR_LAST_PAGE, "ERR_LAST_PAGE", "the only image of the file cannot be removed"},
};

struct FormatEntry {
  int32_t format;
  const char* name;
};

constexpr FormatEntry kFormats[] = {
    {FMT_BMP, "bmp"},
    {FMT_BMP_RLE, "bmp-rle"},
    {FMT_OS2_1, "os2-1"},
    {FMT_OS2_2, "os2-2"},
    {FMT_ICO, "ico"},
    {FMT_CUR, "cur"},
    {FMT_ICO_PNG, "ico-png"},
    {FMT_PNG, "png"},
    {FMT_RAW, "raw"},
    {FMT_RAW_RLE4, "raw-rle4"},
    {FMT_RAW_RLE8, "raw-rle8"},
    {FMT_RAW_BITFIELDS, "raw-bitfields"},
};

const StatusEntry* FindStatus(int32_t status) {
  for (const StatusEntry& e : kStatuses) {
    if (e.status == status) return &e;
  }
  return nullptr;
}

}  // namespace

const char* StatusName(int32_t status) {
  const StatusEntry* e = FindStatus(status);
  return e ? e->name : "OTHER";
}

const char* StatusText(int32_t status) {
  const StatusEntry* e = FindStatus(status);
  return e ? e->text : "the operation stopped with a status of its own";
}

const char* FormatName(int32_t format) {
  for (const FormatEntry& e : kFormats) {
    if (e.format == format) return e.name;
  }
  return nullptr;
}

// A name from the table, or a decimal number in the range of int32_t
// (optionally signed); anything else, including trailing characters, is no
// format.
bool ParseFormat(const std::string& text, int32_t* format) {
  for (const FormatEntry& e : kFormats) {
    if (text == e.name) {
      *format = e.format;
      return true;
    }
  }
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *format = static_cast<int32_t>(value);
  return true;
}

// Decodes UTF-8. POSIX names are bytes, not always UTF-8: each byte of a
// malformed sequence becomes the lone low surrogate U+DC00 + byte, which the
// kernel turns back into that byte, so any existing file name can be opened.
std::u16string ToUtf16(const std::string& utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F; extra = 1; minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F; extra = 2; minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07; extra = 3; minimum = 0x10000;
    } else {
      out.push_back(static_cast<char16_t>(0xDC00 + c));
      ++i;
      continue;
    }
    size_t j = 1;
    bool ok = true;
    for (; j <= extra; ++j) {
      if (i + j >= n || (static_cast<uint8_t>(utf8[i + j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + j]) & 0x3F);
    }
    if (!ok || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      const size_t bad = ok ? extra + 1 : j;
      for (size_t k = 0; k < bad; ++k) {
        out.push_back(static_cast<char16_t>(0xDC00 + static_cast<uint8_t>(utf8[i + k])));
      }
      i += bad;
      continue;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace dibkit
