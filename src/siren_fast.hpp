// The fast synthesis path: the same samples as render_siren_plain, computed a
// block at a time with exact phase arithmetic and a vectorised sine.
#pragma once

#include <cstdint>

#include "siren.hpp"

// Phases up to this magnitude go through the vector sine; its argument
// reduction is exact up to 2^32 quadrants, and this keeps well inside that.
inline constexpr double VECTOR_SINE_MAX_PHASE = 4.0e9;

// The vector sine differs from the true sine by at most this much (an
// analytic bound, checked against the platform sine by the tests).
inline constexpr double VECTOR_SINE_ERROR_BOUND = 0x1p-48;

// A scaled sample value closer than this to a whole number is recomputed with
// the platform sine. Both sines' errors, scaled by 32000, come to under 3e-10,
// so the band is thousands of times wider than it needs to be.
inline constexpr double SAMPLE_GUARD_BAND = 1.0e-6;

// Counters for benchmarks and tests: how often the fast path had to fall back.
struct FastRenderStats {
  int64_t sine_fallbacks = 0;           // samples recomputed with the platform sine
  int64_t sequential_phase_blocks = 0;  // blocks whose phases were summed one by one
  int64_t blocks = 0;
};

// Sine of each x[i] for |x[i]| <= VECTOR_SINE_MAX_PHASE, within
// VECTOR_SINE_ERROR_BOUND; other arguments give unspecified values.
void vector_sine(const double* x, double* sines, int count);

// samples[i] = trunc(sin(phases[i]) x 32000) exactly as the platform sine
// would give it. Returns how many samples needed the platform sine.
int samples_from_phases(const double* phases, int16_t* samples, int count);

// Lets another thread follow the rendering: report is called from time to
// time and at the end with the number of samples finished so far (all of
// them in index order); when it returns false the rendering stops early.
struct RenderProgress {
  bool (*report)(void* context, int32_t finished);
  void* context;
};

void render_siren_fast(const SirenSettings& settings, SampleBuffer& buffer,
                       FastRenderStats* stats = nullptr, const RenderProgress* progress = nullptr);

// Renders only samples begin to end - 1, exactly as the whole run would give
// them; the phase at `begin` is found first by summing the earlier steps
// alone. Progress reports the index below which all of the range is done.
void render_siren_fast_range(const SirenSettings& settings, SampleBuffer& buffer, int32_t begin,
                             int32_t end, FastRenderStats* stats = nullptr,
                             const RenderProgress* progress = nullptr);
