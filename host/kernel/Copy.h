// A memcpy for the large copies of the host's rows and buffers.
#ifndef DIBKIT_HOST_KERNEL_COPY_H
#define DIBKIT_HOST_KERNEL_COPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibkit::kernel {

// A large copy whose destination lies a few bytes past its source modulo
// 4096 runs about 30 times slower than others on some processors: the string
// moves (REP MOVSB or MOVSQ) that the C library uses for large copies stumble
// on that distance, and rows copied between a bitmap and a buffer of the
// host's meet it by chance. Such copies go through 16-byte vector moves.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
#if defined(__SSE2__)
  const size_t distance =
      (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095;
  if (n >= 1024 && distance < 64) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    std::memcpy(to + i, from + i, n - i);
    return;
  }
#endif
  std::memcpy(to, from, n);
}

}  // namespace dibkit::kernel

#endif  // DIBKIT_HOST_KERNEL_COPY_H
