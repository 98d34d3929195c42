// The reports' shared pieces: JSON, the error line, words for the fields.
#include "Report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace dibkit::tool {

namespace {

// Indented two spaces a level as nlohmann's dump(2) writes it, except that
// each entry of a "palette" array stays one compact array on its own line: a
// 256-colour palette would otherwise take over 1,500 lines. File bytes (a
// compression name) may hold anything: never let a byte that is no UTF-8
// stop the report.
void DumpJson(const Json& j, int indent, bool compactEntries, std::string* out) {
  // An indent of -1 gives one line. The library's default error handler throws on invalid UTF-8,
  // while this one writes a replacement character.
  const auto scalar = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::string inner(static_cast<size_t>(indent + 2), ' ');
  // Empty objects and arrays fail both tests and reach the last branch, which writes them as {} or
  // [] on one line.
  if (j.is_object() && !j.empty()) {
    *out += "{\n";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) *out += ",\n";
      first = false;
      *out += inner;
      *out += scalar(Json(key));
      *out += ": ";
      // The flag reaches only the direct value of a "palette" key. The array branch passes false
      // further down, and the object branch works it out afresh for each key.
      DumpJson(value, indent + 2, key == "palette", out);
    }
    *out += '\n';
    out->append(static_cast<size_t>(indent), ' ');
    *out += '}';
  } else if (j.is_array() && !j.empty()) {
    *out += "[\n";
    bool first = true;
    for (const Json& value : j) {
      if (!first) *out += ",\n";
      first = false;
      *out += inner;
      if (compactEntries) {
        *out += scalar(value);
      } else {
        DumpJson(value, indent + 2, false, out);
      }
    }
    *out += '\n';
    out->append(static_cast<size_t>(indent), ' ');
    *out += ']';
  } else {
    *out += scalar(j);
  }
}

// Picks one to four bytes by the size of cp, six bits to each continuation byte: 0x20AC gives E2
// 82 AC. Surrogates are not checked here, so the caller must replace them first.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void PrintJson(const Json& j) {
  std::string text;
  // The whole text is built before any of it is printed, so an exception on the way leaves no
  // half-written JSON on the output.
  DumpJson(j, 0, false, &text);
  std::cout << text << '\n';
}

std::string Printable(const std::string& name) {
  std::string out;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and compare below 0x20. The cast
    // lets UTF-8 names through unescaped.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", u);
        out += hex;
      }
    }
  }
  return out;
}

void ReportsToStderr() {
  // Text still held in the old buffer belongs to standard output, so it has to leave before the
  // buffers are swapped.
  std::cout.flush();
  std::cout.rdbuf(std::cerr.rdbuf());
}

// Goes straight to the descriptor, past the buffers of std::cout and stdout, so ReportsToStderr
// does not redirect it. Text still buffered there would come out after these bytes.
bool WriteStdout(const uint8_t* data, size_t size) { return WriteAll(STDOUT_FILENO, data, size); }

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int32_t CopyToStdout(const std::string& path, uint64_t* size) {
  *size = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ERR_OPEN;
  std::vector<uint8_t> buffer(1 << 16);
  int32_t status = SUCCESS;
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    // fread returns 0 both at the end of the file and on an error; ferror after the loop tells
    // them apart.
    if (n == 0) break;
    if (!WriteStdout(buffer.data(), n)) {
      status = ERR_WRITE;
      break;
    }
    *size += n;
  }
  // A write failure found in the loop keeps its status. *size counts only chunks written whole, so
  // after such a failure more bytes may have gone out than it says.
  if (status == SUCCESS && std::ferror(f) != 0) status = ERR_READ;
  std::fclose(f);
  return status;
}

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

std::string JsonLine(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorLine(const std::string& file, int32_t status, const std::string& prefix,
                      const std::string& words) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // a chain of `+` here.
  std::string line = "dibkit: ";
  line += Printable(file);
  line += ": ";
  // The prefix goes in as it is, so it must bring its own separator, as the ": " that
  // ReportSaveError adds. Only the file name is escaped here.
  line += prefix;
  line += words.empty() ? std::string(StatusText(status)) : words;
  line += " (";
  line += StatusName(status);
  line += ", ";
  line += std::to_string(status);
  line += ")\n";
  return line;
}

void ReportError(const std::string& file, int32_t status, const std::string& prefix,
                 const std::string& words) {
  // Pushes out the report's pending text first, so that the error line follows it when both
  // streams end in the same place.
  std::cout.flush();
  std::fputs(ErrorLine(file, status, prefix, words).c_str(), stderr);
}

int UsageError(const std::string& command, const std::string& what) {
  std::cout.flush();
  std::fflush(stdout);
  std::fprintf(stderr, "dibkit: %s: %s\nRun 'dibkit %s --help' for usage.\n", command.c_str(),
               what.c_str(), command.c_str());
  return kExitUsage;
}

int ExitFor(int32_t status) { return status == SUCCESS ? kExitOk : kExitStatus; }

Json Head(int32_t status) {
  Json j;
  j["status"] = status;
  j["status_name"] = StatusName(status);
  return j;
}

Json FormatNameJson(int32_t format) {
  const char* name = FormatName(format);
  // Formats without a name become JSON null.
  return name ? Json(name) : Json(nullptr);
}

std::string FormatLabel(int32_t format) {
  const char* name = FormatName(format);
  return (name ? std::string(name) : std::string("format")) + " (" + std::to_string(format) + ")";
}

// The UTF-16 compression name, up to its NUL or the end of its 20 places; a
// lone surrogate becomes U+FFFD.
std::string CompressionText(const _FILEINFO& info) {
  constexpr size_t kPlaces = sizeof info.Compression / sizeof info.Compression[0];
  std::string out;
  for (size_t i = 0; i < kPlaces; ++i) {
    uint32_t c = info.Compression[i];
    if (c == 0) break;
    // The bound on i + 1 keeps a high surrogate in the last place from reading past the array.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < kPlaces) {
      const uint32_t low = info.Compression[i + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra ++i then skips the low half.
        AppendUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a high surrogate with no low one after it and by a low one on its own. Encoded as
    // they are, they would make invalid UTF-8.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendUtf8(&out, c);
  }
  return out;
}

std::string ViewText(int32_t view) {
  switch (view) {
    case VIEW_TOP_DOWN: return "top-down";
    case VIEW_BOTTOM_UP: return "bottom-up";
    default: return "unknown (" + std::to_string(view) + ")";
  }
}

std::string OrderText(int32_t order) {
  switch (order) {
    case ORDER_RGB: return "RGB";
    case ORDER_BGR: return "BGR";
    case ORDER_RGB565: return "RGB 5-6-5";
    default: return "unknown (" + std::to_string(order) + ")";
  }
}

std::string Depth(int32_t bitsPerPixel) {
  return std::to_string(bitsPerPixel) + (bitsPerPixel == 1 ? " bit per pixel" : " bits per pixel");
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A dot in first place is kept, so ".bmp" stays whole instead of becoming empty; "a/b.tar.gz"
  // gives "b.tar".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Reads up to `max` bytes from the start of a file. ERR_OPEN when it cannot
// be opened or is a folder (as the host's own open answers), ERR_READ when
// reading fails.
int32_t ReadHead(const std::string& path, size_t max, std::vector<uint8_t>* out) {
  out->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ERR_OPEN;
  struct stat st;
  // On Linux fopen opens a folder for reading and only the read fails, which would give ERR_READ
  // without this test.
  if (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return ERR_OPEN;
  }
  out->assign(max, 0);
  const size_t got = std::fread(out->data(), 1, max, f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  // A file shorter than max is no error: the vector shrinks to what was read, and callers must
  // check its size before they index it, as PngSize does.
  out->resize(got);
  return failed ? ERR_READ : SUCCESS;
}

bool FormatFromExtension(const std::string& path, int32_t* format) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder, as in "a.d/file", and names no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Entry {
    const char* ext;
    int32_t format;
  };
  static constexpr Entry kExtensions[] = {
      {"png", FMT_PNG}, {"bmp", FMT_BMP}, {"dib", FMT_BMP}, {"rle", FMT_BMP_RLE},
      {"ico", FMT_ICO}, {"cur", FMT_CUR},
  };
  for (const Entry& e : kExtensions) {
    if (ext == e.ext) {
      *format = e.format;
      return true;
    }
  }
  return false;
}

const char* ExtensionOf(int32_t format) {
  switch (format) {
    case FMT_PNG: return "png";
    case FMT_BMP: case FMT_BMP_RLE: case FMT_OS2_1: case FMT_OS2_2: return "bmp";
    case FMT_ICO: case FMT_ICO_PNG: return "ico";
    case FMT_CUR: return "cur";
    default: return nullptr;
  }
}

}  // namespace dibkit::tool
