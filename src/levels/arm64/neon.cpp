// The synthesis kernel for ARM64's Advanced SIMD (128-bit vectors, fused
// multiply-add), which every ARM64 processor has.
#include <arm_neon.h>

#define SIREN_KERNEL_NAMESPACE neon
#define SIREN_KERNEL_LANES 2
// Fused steps: the multiply-add units limit the sine, so Horner's scheme,
// with two vectors side by side.
#define SIREN_KERNEL_SIDE_BY_SIDE 2
#define SIREN_KERNEL_HORNER 1
#define SIREN_KERNEL_UNSIGNED_MIN
#define SIREN_KERNEL_EQUAL_64
#define SIREN_KERNEL_FUSED(a, b, c) vfmaq_f64(c, a, b)
#include "synthesis_kernel.hpp"
