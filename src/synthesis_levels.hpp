// Inside the synthesis: what each vector level's kernel offers. Every level
// is built from the one source in synthesis_kernel.hpp, for its own lane
// count and instructions, in a file of its own; synthesis.cpp picks one.
#pragma once

#include <cstdint>

#include "sweep_phases.hpp"
#include "synthesis.hpp"

// What next_phases knows of a block of phases it hands on.
inline constexpr uint8_t BLOCK_IN_BLOCK_ORDER = 1;  // its phases in block order
inline constexpr uint8_t BLOCK_WITHIN_DOMAIN = 2;   // none beyond VECTOR_SINE_MAX_PHASE

// The flags bytes for count phases.
constexpr int32_t block_flag_count(int32_t count) {
  return (count + PHASE_BLOCK_SAMPLES - 1) / PHASE_BLOCK_SAMPLES;
}

struct LevelKernel {
  // The next count samples in order; moves the sweep on.
  void (*next_samples)(SweepState& sweep, int16_t* samples, int32_t count, SynthesisStats& stats);
  // The phases of the next count samples as next_samples computes them. With
  // block_flags null, in sample order (for the tests). Otherwise as they
  // come, for samples_from_phases to finish later: each block of
  // PHASE_BLOCK_SAMPLES in sample order or in its own block order, and what
  // is known of it in its byte of block_flags (BLOCK_ flags below).
  void (*next_phases)(SweepState& sweep, double* phases, uint8_t* block_flags, int32_t count,
                      SynthesisStats& stats);
  // 32000 sin x[i], within SAMPLE_VALUE_ERROR_BOUND for
  // |x[i]| <= VECTOR_SINE_MAX_PHASE.
  void (*sample_values)(const double* x, double* values, int32_t count);
  // samples[i] = trunc(32000 sin phase) exactly as the platform sine gives
  // it, for the phases as next_phases gave them: in sample order with
  // block_flags null, otherwise with the flags next_phases gave them. The
  // samples come out in sample order. Returns how many needed the platform
  // sine.
  int32_t (*samples_from_phases)(const double* phases, const uint8_t* block_flags, int16_t* samples,
                                 int32_t count);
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
