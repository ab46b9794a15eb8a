// The fast synthesis path: the same samples as render_siren_plain, computed a
// block at a time with exact phase arithmetic and a vectorised sine.
#pragma once

#include <cstdint>

#include "siren.hpp"

// Phases up to this magnitude go through the vector sine; its argument
// reduction is exact up to 2^32 quadrants, and this keeps well inside that.
inline constexpr double VECTOR_SINE_MAX_PHASE = 4.0e9;

// The vector sine's sample values (32000 times the sine) differ from the
// exact ones by at most this much, about 3.7e-9 (an analytic bound, checked
// against the platform sine by the tests).
inline constexpr double SAMPLE_VALUE_ERROR_BOUND = 0x1p-28;

// A sample value closer than this (about 1.4e-6) to a whole number is
// recomputed with the platform sine. The two sines' sample values differ by
// less than 4e-9, so the band is hundreds of times wider than it needs to be.
inline constexpr double SAMPLE_GUARD_BAND = 0x1.8p-20;

// Counters for benchmarks and tests: how often the fast path had to fall back.
struct FastRenderStats {
  int64_t sine_fallbacks = 0;           // samples recomputed with the platform sine
  int64_t sequential_phase_blocks = 0;  // blocks whose phases were summed one by one
  int64_t one_pass_phase_blocks = 0;    // blocks whose phases took the one-pass shortcut
  int64_t blocks = 0;
};

// 32000 sin x[i], the sample value before truncation, for
// |x[i]| <= VECTOR_SINE_MAX_PHASE, within SAMPLE_VALUE_ERROR_BOUND; other
// arguments give unspecified values.
void vector_sample_values(const double* x, double* values, int count);

// samples[i] = trunc(sin(phases[i]) x 32000) exactly as the platform sine
// would give it. Returns how many samples needed the platform sine. With
// within_domain the caller promises |phases[i]| <= VECTOR_SINE_MAX_PHASE for
// all i, which saves checking each.
int samples_from_phases(const double* phases, int16_t* samples, int32_t count,
                        bool within_domain = false);

// The same for phases in block order, as SweepPhases::next_in_block_order
// wrote them (with the same count); the samples come out in sample order.
int samples_from_block_order(const double* phases, int16_t* samples, int32_t count,
                             bool within_domain);

// The phases of the sweep in order, each exactly the running sum that the
// one-sample-at-a-time loop computes, a piece of any length at a time.
class SweepPhases {
 public:
  explicit SweepPhases(const SirenSettings& settings);

  // Writes the phases of the next count samples. Returns whether all of
  // them lie within the vector sine's domain.
  bool next(double* phases, int32_t count);

  // The same in block order, which samples_from_block_order reads. The
  // piece is worked on in blocks of 512 samples; where
  // one_pass_phases_available(), each whole group of 64 samples in a block
  // is stored lane by lane, the phase of its sample 8l + i at 8i + l, as the
  // one-pass phases compute them (elsewhere block order is sample order).
  // next puts them in sample order; the synthesis leaves that to the
  // samples, which are a quarter the size.
  bool next_in_block_order(double* phases, int32_t count);

  // Blocks whose phases had to be summed one addition at a time so far.
  int64_t sequential_blocks() const { return sequential_blocks_; }
  // Blocks whose phases were computed in one pass (see
  // one_pass_phases_available) so far.
  int64_t one_pass_blocks() const { return one_pass_blocks_; }

  // Where the sweep stands before the next sample.
  struct State {
    double slope;
    double low_hz;
    int32_t half_cycle;
    int32_t triangle;    // position on the triangle, 0 ... half_cycle
    int32_t direction;   // +1 while rising, -1 while falling
    int32_t steps_left;  // samples until the direction turns
    double phase;
  };

 private:
  State state_;
  int64_t sequential_blocks_ = 0;
  int64_t one_pass_blocks_ = 0;
};

// Whether this build, on this processor, computes the phases of a block
// within one run of the sweep in a single pass (x86-64 with AVX-512, chosen
// when the program loads) rather than in separate passes over the block.
bool one_pass_phases_available();

void render_siren_fast(const SirenSettings& settings, SampleBuffer& buffer,
                       FastRenderStats* stats = nullptr);
