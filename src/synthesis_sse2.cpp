// The synthesis kernel for SSE2 (the x86 baseline: 128-bit vectors, no fused multiply-add).
#define SIREN_KERNEL_NAMESPACE sse2
#define SIREN_KERNEL_LANES 2
#include "synthesis_kernel.hpp"

const LevelKernel SSE2_KERNEL = sse2::KERNEL;
