// Inside the synthesis: what each vector level's kernel offers. Every level
// is built from the one source in synthesis_kernel.hpp, for its own lane
// count and instructions, in a file of its own; synthesis.cpp picks one.
#pragma once

#include <cstdint>

#include "sweep_phases.hpp"
#include "synthesis.hpp"

struct LevelKernel {
  // The next count samples in order; moves the sweep on.
  void (*next_samples)(SweepState& sweep, int16_t* samples, int32_t count, SynthesisStats& stats);
  // The phases of the next count samples as next_samples computes them (for
  // the tests and benchmarks): in sample order, or as they come (each block
  // in sample order or in its own block order).
  void (*next_phases)(SweepState& sweep, double* phases, int32_t count, SynthesisStats& stats,
                      bool sample_order);
  // Moves the sweep on by count samples, finding only where the phase ends,
  // exactly as next_samples would leave it.
  void (*skip)(SweepState& sweep, int32_t count, SynthesisStats& stats);
  // 32000 sin x[i], within SAMPLE_VALUE_ERROR_BOUND for
  // |x[i]| <= VECTOR_SINE_MAX_PHASE.
  void (*sample_values)(const double* x, double* values, int32_t count);
  // samples[i] = trunc(32000 sin phases[i]) exactly as the platform sine
  // gives it, one for one. Returns how many needed the platform sine.
  int32_t (*samples_from_phases)(const double* phases, int16_t* samples, int32_t count);
};

// The kernel of a level this program has, or null (the plain definition, or
// a level not built for this processor family). Whether the processor can
// run it is available_levels()'s to say.
const LevelKernel* level_kernel(SynthesisLevel level);

// The levels' kernels, each defined in its own file where the build has it.
extern const LevelKernel SSE2_KERNEL;
extern const LevelKernel AVX2_KERNEL;
extern const LevelKernel AVX512_KERNEL;
extern const LevelKernel NEON_KERNEL;

// What an x86 processor answered about itself (cpuid), as far as the
// levels need it.
struct X86Answers {
  uint32_t highest_leaf = 0;
  uint32_t leaf1_ecx = 0;
  uint32_t leaf1_edx = 0;
  uint32_t leaf7_ebx = 0;  // leaf 7, subleaf 0
};

// The x86 levels that the processor and the system offer.
struct X86Features {
  bool sse2 = false;
  bool avx2_fma = false;  // AVX2 and FMA, the system saving the 256-bit registers
  bool avx512 = false;    // F, DQ, BW and VL besides, the 512-bit registers saved
};

// Decides from the answers, the same sets the level files are built for
// (SIREN_KERNEL_TARGET in each). read_saved_register_sets reads XCR0, which
// faults unless the processor reports OSXSAVE: it is called only then.
X86Features x86_features_from(const X86Answers& answers, uint64_t (*read_saved_register_sets)());
