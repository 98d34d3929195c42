#include "Peers.h"

#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <stb/stb_image.h>

namespace peers {

void Start() { FreeImage_Initialise(FALSE); }
void Stop() { FreeImage_DeInitialise(); }

bool FreeImageLoad(const char* path, std::string* error) {
  FIBITMAP* dib = FreeImage_Load(FIF_BMP, path, BMP_DEFAULT);
  if (!dib) {
    *error = "FreeImage_Load failed";
    return false;
  }
  benchmark::DoNotOptimize(FreeImage_GetBits(dib));
  FreeImage_Unload(dib);
  return true;
}

bool StbLoad(const char* path, std::string* error) {
  int w = 0, h = 0, c = 0;
  stbi_uc* p = stbi_load(path, &w, &h, &c, 0);
  if (!p) {
    *error = std::string("stbi_load: ") + stbi_failure_reason();
    return false;
  }
  benchmark::DoNotOptimize(p);
  stbi_image_free(p);
  return true;
}

}  // namespace peers
