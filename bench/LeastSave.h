// The least work a save does when it keeps the save's data flow: every row
// copied out of the bitmap into a row buffer (as the host's row conversion
// hands it over), and every header, row and RLE code passed on its own to
// a call that gathers the bytes in a 64 KiB window and writes the window to
// the file when it is full. It checks nothing and makes no mask bitmap, so
// a real save can only be slower: its distance from the floor is what the
// data flow itself costs.
#ifndef DIBKIT_BENCH_LEAST_SAVE_H
#define DIBKIT_BENCH_LEAST_SAVE_H

#include <cstdint>
#include <string>
#include <vector>

namespace leastsave {

struct Job {
  std::string path;
  std::vector<uint8_t> header;      // the file's headers and palette, written as they are
  std::vector<const uint8_t*> rows;  // in file order
  int stride = 0;
  int width = 0;
  bool rle8 = false;  // RLE8 codes of 8-bit rows, else the rows as they are
};

// Writes the file (opened without truncating, ended behind its last byte);
// false when a call of the system fails. *calls receives the number of
// gathering calls.
bool Save(const Job& job, uint64_t* calls);

}  // namespace leastsave

#endif  // DIBKIT_BENCH_LEAST_SAVE_H
