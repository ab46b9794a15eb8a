// The synthesis kernel for AVX2 with FMA (x86-64-v3: 256-bit vectors).
#include <immintrin.h>

#define SIREN_KERNEL_NAMESPACE avx2
#define SIREN_KERNEL_LANES 4
// Fused steps: the multiply-add units limit the sine, so Horner's scheme,
// and the registers run out beyond two vectors side by side.
#define SIREN_KERNEL_SIDE_BY_SIDE 2
#define SIREN_KERNEL_HORNER 1
#define SIREN_KERNEL_TARGET "avx2,fma"
#define SIREN_KERNEL_UNSIGNED_MIN
#define SIREN_KERNEL_EQUAL_64
#define SIREN_KERNEL_FUSED(a, b, c) _mm256_fmadd_pd(a, b, c)
// Two vectors' values to 32-bit integers, then to 16 with one pack
// (saturating, which the values never need).
#define SIREN_KERNEL_TRUNCATE_PAIR(a, b, samples)       \
  _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), \
                   _mm_packs_epi32(_mm256_cvttpd_epi32(a), _mm256_cvttpd_epi32(b)))
// A group's 32 samples in block order hold, in each 128-bit half of the two
// registers, two samples of each of the four lanes, sample by sample; one
// byte shuffle makes each lane's two a 32-bit word, and then the words are
// a 4 x 4 transpose across the four halves: an unpack of 32-bit words and a
// permutation of them for each register. (What the compiler makes of the
// generic permutation takes 18 instructions.)
#define SIREN_KERNEL_GROUP_IN_ORDER(samples)                                                       \
  do {                                                                                             \
    const __m256i lane_pairs =                                                                     \
        _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3,   \
                         10, 11, 4, 5, 12, 13, 6, 7, 14, 15);                                      \
    const __m256i words_in_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);                      \
    __m256i* const group_samples = reinterpret_cast<__m256i*>(samples);                            \
    const __m256i first = _mm256_shuffle_epi8(_mm256_loadu_si256(group_samples), lane_pairs);      \
    const __m256i second = _mm256_shuffle_epi8(_mm256_loadu_si256(group_samples + 1), lane_pairs); \
    _mm256_storeu_si256(group_samples, _mm256_permutevar8x32_epi32(                                \
                                           _mm256_unpacklo_epi32(first, second), words_in_order)); \
    _mm256_storeu_si256(                                                                           \
        group_samples + 1,                                                                         \
        _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi32(first, second), words_in_order));        \
  } while (false)
#include "synthesis_kernel.hpp"
