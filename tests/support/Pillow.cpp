/*
 * Drives Python through the shell: the finders try interpreters in order until one can import the
 * module asked for, and the reader runs a short script whose stdout is the raw pixels.
 */
#include "Pillow.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace dt {

namespace {

// The first of `pythons` that imports `module`, else "".
std::string FirstImporting(std::initializer_list<const char*> pythons, const char* module) {
  for (const char* py : pythons) {
    const std::string cmd = std::string(py) + " -c 'import " + module + "' >/dev/null 2>&1";
    // Zero means the interpreter started and the import worked; a missing python3 fails the same
    // way as a missing module.
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return "";
}

}  // namespace

std::string PillowPython() { return FirstImporting({"python3", "/usr/bin/python3"}, "PIL.Image"); }

std::string DebianPillow() { return FirstImporting({"/usr/bin/python3", "python3"}, "PIL.Image"); }

std::string Pillow() { return FirstImporting({"/usr/bin/python3", "python3"}, "PIL.IcoImagePlugin"); }

bool PillowRgba(const std::string& python, const std::string& path, std::vector<uint8_t>* out) {
  const std::string cmd = python +
                          " -c 'import sys; from PIL import Image; "
                          "im = Image.open(sys.argv[1]); im.load(); "
                          "sys.stdout.buffer.write(im.convert(\"RGBA\").tobytes())' '" +
                          path + "' 2>/dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  // Earlier contents are dropped; a 2 by 2 image then leaves 16 bytes.
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->insert(out->end(), buf, buf + n);
  // The script's exit status decides, so after a false return `out` may be empty or partial.
  return pclose(p) == 0;
}

}  // namespace dt
