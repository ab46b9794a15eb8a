// The synthesis kernel for SSE2 (the x86 baseline: 128-bit vectors, no fused multiply-add).
#include <emmintrin.h>

#define SIREN_KERNEL_NAMESPACE sse2
#define SIREN_KERNEL_LANES 2
// Without fused steps its sines' chains are the longest for the fewest
// samples, so on x86-64 it takes eight side by side, even with its constants
// then in memory; 32-bit x86, with half the registers, keeps two. Estrin's
// scheme shortens each chain (docs/performance.md has the figures).
#if defined(__x86_64__)
#define SIREN_KERNEL_SIDE_BY_SIDE 8
#else
#define SIREN_KERNEL_SIDE_BY_SIDE 2
#endif
#define SIREN_KERNEL_HORNER 0
// Two vectors' values to 32-bit integers side by side, then to 16 with one
// pack (saturating, which the values never need).
#define SIREN_KERNEL_TRUNCATE_PAIR(a, b, samples)                                                \
  _mm_storel_epi64(reinterpret_cast<__m128i*>(samples),                                          \
                   _mm_packs_epi32(_mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b)), \
                                   _mm_setzero_si128()))
#include "synthesis_kernel.hpp"
