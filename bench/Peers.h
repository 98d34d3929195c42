// The peers' loads, each behind a plain function: FreeImage's header
// declares Windows names (tagRGBQUAD, ...) that our host header declares too,
// so the two never meet in one translation unit.
#ifndef DIBKIT_BENCH_PEERS_H
#define DIBKIT_BENCH_PEERS_H

#include <string>

namespace peers {
void Start();
void Stop();
// Load the file and free the result; false with a reason when it fails.
bool FreeImageLoad(const char* path, std::string* error);
bool StbLoad(const char* path, std::string* error);
}  // namespace peers

#endif  // DIBKIT_BENCH_PEERS_H
