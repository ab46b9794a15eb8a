// The synthesis's entry points for the tests and benchmarks, kept out of
// its face (synthesis.hpp): a run's samples at one go, and each vector
// level's kernel in parts, the phases and the sine on their own.
#pragma once

#include <cstdint>

#include "siren.hpp"
#include "sweep_phases.hpp"
#include "synthesis.hpp"

namespace detail {

// The first count samples of the run, at one go (the program streams
// through SirenSynthesis).
void render_siren(const SirenSettings& settings, int16_t* samples, int64_t count,
                  SynthesisLevel level = best_level());

// A vector level's kernel in parts, as its samples are made of them.
struct LevelProbes {
  // The phases of the next count samples as the kernel's next_samples
  // computes them: in sample order, or as they come (each block in sample
  // order or in its own block order).
  void (*next_phases)(SweepState& sweep, double* phases, int32_t count, SynthesisStats& stats,
                      bool sample_order);
  // 32000 sin x[i], within SAMPLE_VALUE_ERROR_BOUND for
  // |x[i]| <= VECTOR_SINE_MAX_PHASE;
  void (*sample_values)(const double* x, double* values, int32_t count);
  // and samples[i] = trunc(32000 sin phases[i]) exactly as the platform
  // sine gives it, one for one, returning how many needed the platform
  // sine.
  int32_t (*samples_from_phases)(const double* phases, int16_t* samples, int32_t count);
};

// The parts of a level this program has, or null (the plain definition, or
// a level not built for this processor family).
const LevelProbes* level_probes(SynthesisLevel level);

}  // namespace detail
