// Inside the synthesis: what each vector level's kernel offers. Every level
// is built from the one source in synthesis_kernel.hpp, for its own lane
// count and instructions, in a file of its own under src/levels/;
// synthesis.cpp's table picks one.
#pragma once

#include <cstddef>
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
  // For the tests and benchmarks, the kernel's two halves on their own:
  // 32000 sin x[i], within SAMPLE_VALUE_ERROR_BOUND for
  // |x[i]| <= VECTOR_SINE_MAX_PHASE;
  void (*sample_values)(const double* x, double* values, int32_t count);
  // and samples[i] = trunc(32000 sin phases[i]) exactly as the platform
  // sine gives it, one for one, returning how many needed the platform
  // sine.
  int32_t (*samples_from_phases)(const double* phases, int16_t* samples, int32_t count);
};

// The kernel of a level this program has, or null (the plain definition, or
// a level not built for this processor family), from synthesis.cpp's table.
// Whether the processor can run it is available_levels()'s to say.
const LevelKernel* level_kernel(SynthesisLevel level);

struct X86Features;

// The levels this program has that a processor with these features runs,
// best first, the plain definition last: available_levels() is this
// processor's, and the tests try others.
LevelList levels_for(const X86Features& features);

// The levels' names for a message, into text of size >= 1 bytes, cut to
// size - 1 characters and ended with a null: "auto", then the names, ", "
// between them and " or " before the last. available_level_names() gives
// those of available_levels().
void write_level_names(const LevelList& levels, char* text, size_t size);
