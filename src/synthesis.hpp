// The run's samples by the path this build chose: the fast one (exact
// phases and a vector sine) where it is built in, otherwise the plain one.
// Both give exactly the same samples.
#pragma once

#include <cstdint>

#include "siren.hpp"

#if SIREN_FAST_SYNTHESIS
#include "sweep_phases.hpp"
#endif

// How often the fast path had to fall back, for benchmarks and tests.
struct SynthesisStats {
  int64_t sine_fallbacks = 0;           // samples recomputed with the platform sine
  int64_t sequential_phase_blocks = 0;  // blocks whose phases were summed one by one
  int64_t one_pass_phase_blocks = 0;    // blocks whose phases took the one-pass shortcut
  int64_t blocks = 0;
};

// The samples of a run in order, a piece of any length at a time. Requires
// 1 <= period_seconds <= 4869.
class SirenSynthesis {
 public:
  explicit SirenSynthesis(const SirenSettings& settings);

  // Writes the next count samples.
  void next(int16_t* samples, int64_t count);

  // The fallbacks so far (all 0 on the plain path).
  SynthesisStats stats() const;

 private:
#if SIREN_FAST_SYNTHESIS
  SweepPhases phases_;
  int64_t sine_fallbacks_ = 0;
  int64_t blocks_ = 0;
#else
  PlainSiren plain_;
#endif
};

// The first count samples of the run, by the chosen path.
void render_siren(const SirenSettings& settings, int16_t* samples, int64_t count);
