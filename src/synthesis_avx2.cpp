// The synthesis kernel for AVX2 with FMA (x86-64-v3: 256-bit vectors).
#include <immintrin.h>

#define SIREN_KERNEL_NAMESPACE avx2
#define SIREN_KERNEL_LANES 4
#define SIREN_KERNEL_TARGET "avx2,fma"
#define SIREN_KERNEL_FUSED(a, b, c) _mm256_fmadd_pd(a, b, c)
#include "synthesis_kernel.hpp"

const LevelKernel AVX2_KERNEL = avx2::KERNEL;
