// The RLE decoders of BmpRle.cpp once more, compiled for processors with
// AVX2 (the build gives this file -mavx2 on x86-64 only; elsewhere it is
// empty). BmpRle.cpp's entry points call this copy where the processor has
// AVX2.
#if defined(__AVX2__) && defined(DIBKIT_RLE_AVX2)
#define DIBKIT_RLE_AVX2_COPY 1
#include "BmpRle.cpp"
#endif
