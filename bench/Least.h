// The least work a load does when it keeps the row pump's data flow: the
// file's pixel data read in 64 KiB stretches, every row made in a row buffer
// (copied out of the read buffer, or decoded from the RLE codes there) and
// copied from the row buffer into the bitmap. It checks nothing and knows
// only what the load bench's files hold, so a real load can only be slower:
// the distance between it and the floor is what the data flow itself costs,
// the distance from it to our load is what checking, clipping and the host's
// callbacks cost.
#ifndef DIBKIT_BENCH_LEAST_H
#define DIBKIT_BENCH_LEAST_H

#include <cstdint>
#include <string>

namespace least {

struct Job {
  std::string path;
  uint64_t dataOffset = 0;  // where the pixel data starts
  int bpp = 8;
  int compression = 0;      // 0 plain (or bit-fields), 1 RLE8, 2 RLE4
  int stride = 0;
  int height = 0;
};

// Buffers the caller keeps across loads: kReadBytes + kSlack bytes for
// reading, stride + kSlack for the row.
constexpr uint64_t kReadBytes = 64 * 1024;
constexpr uint64_t kSlack = 1024;

// Fills `bitmap` (stride × height bytes, rows in file order, kSlack bytes of
// room behind it) from the file. False when the file cannot be read or holds
// a code this decoder does not know.
bool Load(const Job& job, uint8_t* readBuffer, uint8_t* row, uint8_t* bitmap);

// Less still, for RLE files: reads the codes as Load does and follows them
// (where each ends, how far each moves along its row), storing no pixel.
// Every decoder does at least this much with every code. Puts the sum of
// the rows' lengths in pixels into *pixels; false as for Load.
bool Walk(const Job& job, uint8_t* readBuffer, uint64_t* pixels);

}  // namespace least

#endif  // DIBKIT_BENCH_LEAST_H
