// The exact running phase. While the phase stays inside one binade
// [2^e, 2^(e+1)) every double there is a whole multiple of one unit u, so
// adding a step rounds to phase + (the step rounded to a multiple of u),
// unless the step lies exactly halfway. Those rounded steps add up exactly
// as 64-bit integers, so a block's phases come from an integer running sum
// instead of a chain of dependent floating-point additions (the vector
// levels' one-pass phases). A block that leaves the binade, whose steps do
// not all go one way, that meets a halfway case or that holds a turn of the
// sweep is summed here, one addition at a time, as the definition does.
#include "sweep_phases.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

SweepState sweep_start(const SirenSettings& settings) {
  const int32_t half_cycle = run_counts(settings.period_seconds).half_cycle;
  return SweepState{sweep_slope(settings),
                    static_cast<double>(settings.low_hz),
                    half_cycle,
                    0,
                    1,
                    half_cycle,
                    0.0};
}

double sequential_phases(SweepState& sweep, double* phases, int32_t count) {
  double largest = 0.0;
  int32_t done = 0;
  while (done < count) {
    const int32_t in_half_cycle = std::min(count - done, sweep.steps_left);
    for (int32_t k = done; k < done + in_half_cycle; ++k) {
      phases[k] = sweep.phase;
      largest = std::max(largest, std::fabs(sweep.phase));
      const double frequency = sweep.triangle * sweep.slope + sweep.low_hz;
      sweep.phase += frequency * PHASE_STEP_PER_HZ;
      sweep.triangle += sweep.direction;
    }
    sweep.steps_left -= in_half_cycle;
    done += in_half_cycle;
    if (sweep.steps_left == 0) {
      sweep.direction = -sweep.direction;
      sweep.steps_left = sweep.half_cycle;
    }
  }
  return largest;
}

void advance_within_half_cycle(SweepState& sweep, int32_t count) {
  sweep.triangle += sweep.direction * count;
  sweep.steps_left -= count;
  if (sweep.steps_left == 0) {
    sweep.direction = -sweep.direction;
    sweep.steps_left = sweep.half_cycle;
  }
}

bool binade_of(double phase, Binade* binade) {
  const double magnitude = std::fabs(phase);
  if (!(magnitude >= DBL_MIN)) {
    return false;
  }
  const auto bits = std::bit_cast<int64_t>(magnitude);
  const int64_t biased_exponent = bits >> 52;  // the binade is [2^e, 2^(e+1)), e = this - 1023
  // The position is the mantissa field of the phase's bit pattern.
  binade->start = bits & (BINADE_UNITS - 1);
  binade->lower_bits = biased_exponent << 52;
  // 1.5 times the binade's lower end, with the phase's sign: a double whose
  // last bit is worth one unit, so (step + shifter) - shifter is the step
  // rounded to whole units for any step up to a quarter of the lower end,
  // and the difference of the two bit patterns counts those units towards
  // larger magnitude.
  binade->shifter = std::bit_cast<double>((std::bit_cast<int64_t>(phase) & INT64_MIN) |
                                          binade->lower_bits | (BINADE_UNITS >> 1));
  if (biased_exponent > 52) {
    // Powers of two built from their bit patterns: this runs once a block.
    binade->unit = std::bit_cast<double>((biased_exponent - 52) << 52);
    binade->max_step = std::bit_cast<double>((biased_exponent - 2) << 52);
  } else {  // a unit below the normal range
    const int exponent = static_cast<int>(biased_exponent) - 1023;
    binade->unit = std::ldexp(1.0, exponent - 52);
    binade->max_step = std::ldexp(1.0, exponent - 2);
  }
  return true;
}
