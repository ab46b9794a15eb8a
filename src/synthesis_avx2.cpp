// The synthesis kernel for AVX2 with FMA (x86-64-v3: 256-bit vectors).
#include <immintrin.h>

#define SIREN_KERNEL_NAMESPACE avx2
#define SIREN_KERNEL_LANES 4
#define SIREN_KERNEL_TARGET "avx2,fma"
#define SIREN_KERNEL_UNSIGNED_MIN
#define SIREN_KERNEL_EQUAL_64
#define SIREN_KERNEL_FUSED(a, b, c) _mm256_fmadd_pd(a, b, c)
// Two vectors' values to 32-bit integers, then to 16 with one pack
// (saturating, which the values never need).
#define SIREN_KERNEL_TRUNCATE_PAIR(a, b, samples)       \
  _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), \
                   _mm_packs_epi32(_mm256_cvttpd_epi32(a), _mm256_cvttpd_epi32(b)))
#include "synthesis_kernel.hpp"

const LevelKernel AVX2_KERNEL = avx2::KERNEL;
