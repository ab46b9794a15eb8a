// The running phase of the sweep, exactly as the one-sample-at-a-time loop
// computes it: where the sweep stands, the one-addition-at-a-time sum that
// defines the phases, and the binade arithmetic that lets the vector levels
// compute a block of them at once (see sweep_phases.cpp).
#pragma once

#include <cstdint>

#include "siren.hpp"

// Samples that the phases are worked on at a time.
inline constexpr int32_t PHASE_BLOCK_SAMPLES = 512;

// Where the sweep stands before the next sample.
struct SweepState {
  double slope;
  double low_hz;
  int32_t half_cycle;
  int32_t triangle;    // position on the triangle, 0 ... half_cycle
  int32_t direction;   // +1 while rising, -1 while falling
  int32_t steps_left;  // samples until the direction turns
  double phase;
};

// The sweep before the run's first sample; requires period_seconds >= 1.
SweepState sweep_start(const SirenSettings& settings);

// The phases of the next count samples, one addition at a time as the
// definition sums them. Returns the largest magnitude among them.
double sequential_phases(SweepState& sweep, double* phases, int32_t count);

// Moves the sweep on by count samples within one half cycle, the direction
// turning at its end (count <= steps_left).
void advance_within_half_cycle(SweepState& sweep, int32_t count);

// A binade [2^e, 2^(e+1)) of phases, for summing steps exactly in whole
// units. Units count towards larger magnitude: rounding to nearest is
// symmetric in sign.
inline constexpr int64_t BINADE_UNITS = int64_t{1} << 52;  // a binade's width in units

struct Binade {
  double unit;         // spacing of the doubles in the binade
  double shifter;      // (step + shifter) - shifter rounds a step to whole units; the phase's sign
  double max_step;     // a quarter of the binade's lower end: the largest step that works
  int64_t start;       // the phase's position: units above the lower end
  int64_t lower_bits;  // bit pattern of the lower end
};

// The binade of a phase. False for zero and subnormal phases, which have no
// single unit.
bool binade_of(double phase, Binade* binade);

// Whether a position lies at least one unit inside the binade, so that a
// sum ending there was rounded on the grid of whole units.
inline bool inside_binade(int64_t position) { return position > 0 && position < BINADE_UNITS; }
