// The synthesis kernel for AVX-512 F, DQ, BW and VL (x86-64-v4: 512-bit vectors).
#include <immintrin.h>

#define SIREN_KERNEL_NAMESPACE avx512
#define SIREN_KERNEL_LANES 8
// Fused steps: the multiply-add units limit the sine, so Horner's scheme;
// its 32 registers hold four vectors side by side.
#define SIREN_KERNEL_SIDE_BY_SIDE 4
#define SIREN_KERNEL_HORNER 1
#define SIREN_KERNEL_TARGET "avx512f,avx512dq,avx512bw,avx512vl,avx2,fma"
#define SIREN_KERNEL_UNSIGNED_MIN
#define SIREN_KERNEL_EQUAL_64
#define SIREN_KERNEL_FUSED(a, b, c) _mm512_fmadd_pd(a, b, c)
#include "synthesis_kernel.hpp"
