// A memcpy for the large copies of the host's rows and buffers.
#ifndef DIBKIT_HOST_KERNEL_COPY_H
#define DIBKIT_HOST_KERNEL_COPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DIBKIT_COPY_WIDE 1
#endif

namespace dibkit::kernel {

#ifdef DIBKIT_COPY_WIDE
// The short-distance copy below in 32-byte moves, for processors that have
// them: a 4 KiB row out of the save's row buffer into the write window takes
// about half the time of the 16-byte loop (and less than the string move at
// any distance under 64).
__attribute__((target("avx2"))) inline void CopyBytesWide(uint8_t* to, const uint8_t* from,
                                                          size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 64), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 96), d);
  }
  std::memcpy(to + i, from + i, n - i);
}
#endif

// A large copy whose destination lies a few bytes past its source modulo
// 4096 runs about 30 times slower than others on some processors: the string
// moves (REP MOVSB or MOVSQ) that the C library uses for large copies stumble
// on that distance, and rows copied between a bitmap and a buffer of the
// host's meet it by chance. Such copies go through vector moves: 32 bytes
// where the processor has them, else 16.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
#if defined(__SSE2__)
  const size_t distance =
      (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095;
  if (n >= 1024 && distance < 64) {
#ifdef DIBKIT_COPY_WIDE
    if (__builtin_cpu_supports("avx2")) {
      CopyBytesWide(to, from, n);
      return;
    }
#endif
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

// One row of many into a bitmap: rows under 4 KiB in 32-byte moves where
// the processor has them (a few per cent faster on whole loads of 1 KiB
// rows than the C library's copy; from 4 KiB on its string move is as fast
// or faster), else as CopyBytes.
inline void CopyRowBytes(uint8_t* to, const uint8_t* from, size_t n) {
#ifdef DIBKIT_COPY_WIDE
  if (n >= 256 && n < 4096 && __builtin_cpu_supports("avx2")) {
    CopyBytesWide(to, from, n);
    return;
  }
#endif
  CopyBytes(to, from, n);
}

}  // namespace dibkit::kernel

#endif  // DIBKIT_HOST_KERNEL_COPY_H
