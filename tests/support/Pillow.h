// Pillow (Debian's python3-pil) as the independent reader of what the host
// and the command write: finding a python3 that has it, and its pixels of a
// file. Each finder returns "" where there is none, a WebAssembly program
// under Node (which cannot start one) included.
#ifndef DIBKIT_TEST_PILLOW_H
#define DIBKIT_TEST_PILLOW_H

#include <cstdint>
#include <string>
#include <vector>

namespace dt {

// The first python3 with Pillow: the one on PATH, else the system's.
std::string PillowPython();

// Debian's python3 (else the one on PATH) when it has Pillow.
std::string DebianPillow();

// Debian's python3 (else the one on PATH) when it has Pillow with its icon
// reader.
std::string Pillow();

// Pillow's R, G, B, A pixels of the first image of a file, top row first;
// false when Pillow cannot read it.
bool PillowRgba(const std::string& python, const std::string& path, std::vector<uint8_t>* out);

}  // namespace dt

#endif  // DIBKIT_TEST_PILLOW_H
