// The exact running phase. While the phase stays inside one binade
// [2^e, 2^(e+1)) every double there is a whole multiple of one unit u, so
// adding a step rounds to phase + (the step rounded to a multiple of u),
// unless the step lies exactly halfway. Those rounded steps add up exactly
// as 64-bit integers, so a block's phases come from an integer prefix sum
// instead of a chain of dependent floating-point additions. A block that
// leaves the binade, whose steps do not all go one way, or that meets a
// halfway case is summed one addition at a time, as the definition does.
#include "sweep_phases.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

// SIREN_MULTIVERSIONING (set by the build where the platform chooses among
// a function's versions when the program loads): versions for the widest
// vector units, picked for the processor at hand; elsewhere the baseline.
#if SIREN_MULTIVERSIONING
#define SIREN_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SIREN_VECTOR_CLONES
#endif

namespace {

#if SIREN_MULTIVERSIONING
// Samples in a group that the one-pass phases work on lane by lane.
constexpr int GROUP_SAMPLES = 64;

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;
#endif

using Sweep = SweepPhases::State;

// The phase increments of the next count samples, each rounded exactly as
// the one-sample-at-a-time loop rounds it.
SIREN_VECTOR_CLONES
void next_phase_steps(Sweep& sweep, double* steps, int count) {
  int done = 0;
  while (done < count) {
    const int run = std::min(count - done, sweep.steps_left);
    int32_t triangle = sweep.triangle;
    for (int k = 0; k < run; ++k) {
      const double frequency = triangle * sweep.slope + sweep.low_hz;
      steps[done + k] = frequency * PHASE_STEP_PER_HZ;
      triangle += sweep.direction;
    }
    sweep.triangle += sweep.direction * run;
    sweep.steps_left -= run;
    done += run;
    if (sweep.steps_left == 0) {
      sweep.direction = -sweep.direction;
      sweep.steps_left = sweep.half_cycle;
    }
  }
}

constexpr int64_t BINADE_UNITS = int64_t{1} << 52;  // a binade's width in units

// The binade of a phase, for summing steps exactly in whole units. Units
// count towards larger magnitude: rounding to nearest is symmetric in sign.
struct Binade {
  double unit;         // spacing of the doubles in the binade
  double shifter;      // see binade_of; it has the phase's sign
  double max_step;     // a quarter of the binade's lower end
  int64_t start;       // the phase's position: units above the lower end
  int64_t lower_bits;  // bit pattern of the lower end
};

// False for zero and subnormal phases, which have no single unit.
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

// One step (towards larger magnitude) in whole units of the binade, for
// steps up to max_step. Sets halfway when it lies exactly halfway between
// two units: that one would round to even by the phase's last bit, which is
// not known here. Written to be inlined into vectorised loops.
inline __attribute__((always_inline)) int64_t step_units(const Binade& binade, double step,
                                                         int64_t& halfway) {
  const double shifted = step + binade.shifter;  // its last mantissa bits count units
  const double rounded = shifted - binade.shifter;
  // step - rounded is exact here.
  halfway |= static_cast<int64_t>(std::fabs(step - rounded) == 0.5 * binade.unit);
  return std::bit_cast<int64_t>(shifted) - std::bit_cast<int64_t>(binade.shifter);
}

// Each step in whole units. Returns false when a step is too large or lies
// halfway (see step_units), or when the steps do not all go the same way:
// then the phases inside the block need not lie between its first and last,
// and checking each costs more than summing such a rare block one addition
// at a time.
SIREN_VECTOR_CLONES
bool one_way_step_units(const Binade& binade, const double* steps, int64_t* units, int count) {
  int64_t unusable = 0;
  int64_t lowest = 0;
  int64_t highest = 0;
  for (int j = 0; j < count; ++j) {
    const double step = steps[j];
    unusable |= static_cast<int64_t>(std::fabs(step) > binade.max_step);
    const int64_t whole = step_units(binade, step, unusable);
    units[j] = whole;
    lowest = std::min(lowest, whole);
    highest = std::max(highest, whole);
  }
  return unusable == 0 && (lowest == 0 || highest == 0);
}

// The same for the steps of one run of the sweep, with no turn inside the
// block. Within a run the steps are monotone, since every operation that
// makes them rounds monotonically; so the steps at the ends bound all the
// others, and only the halfway test is needed for each.
SIREN_VECTOR_CLONES
bool one_run_step_units(const Binade& binade, const double* steps, int64_t* units, int count) {
  if (std::fabs(steps[0]) > binade.max_step || std::fabs(steps[count - 1]) > binade.max_step) {
    return false;
  }
  int64_t halfway = 0;
  for (int j = 0; j < count; ++j) {
    units[j] = step_units(binade, steps[j], halfway);
  }
  const int64_t first = units[0];
  const int64_t last = units[count - 1];
  return halfway == 0 && (std::min(first, last) >= 0 || std::max(first, last) <= 0);
}

// Whether a position lies at least one unit inside the binade, so that a
// sum ending there was rounded on the grid of whole units.
bool inside_binade(int64_t position) { return position > 0 && position < BINADE_UNITS; }

// after[j] = start + units[0] + ... + units[j], for a block: one addition at
// a time, or with AVX-512 eight lanes at once: each lane takes the sums of
// the lanes before it in three shifted additions, and the total is carried
// from one group of eight to the next. (Narrower vectors would split such
// shuffles into pieces that cost more than the plain loop.) The units array
// must have room up to a multiple of eight; the units past count are set
// to 0.
void prefix_sums_in_order(int64_t start, const int64_t* units, int64_t* after, int count) {
  for (int j = 0; j < count; ++j) {
    start += units[j];
    after[j] = start;
  }
}

#if SIREN_MULTIVERSIONING
// Unsigned, so that sums wrap like the two's complement values and bit
// patterns they stand for.
using Lanes = uint64_t __attribute__((vector_size(64)));

// One step of the eight-lane running sum: carry plus the sums of each lane
// and those before it. carry becomes the last of them, in every lane.
__attribute__((target("arch=x86-64-v4"), always_inline)) inline Lanes running_sums(Lanes units,
                                                                                   Lanes& carry) {
  const Lanes zero{};
  Lanes sum = units;
  sum += __builtin_shufflevector(sum, zero, 8, 0, 1, 2, 3, 4, 5, 6);
  sum += __builtin_shufflevector(sum, zero, 8, 8, 0, 1, 2, 3, 4, 5);
  sum += __builtin_shufflevector(sum, zero, 8, 8, 8, 8, 0, 1, 2, 3);
  sum += carry;
  carry = __builtin_shufflevector(sum, sum, 7, 7, 7, 7, 7, 7, 7, 7);
  return sum;
}

__attribute__((target("arch=x86-64-v4"))) void prefix_sums(int64_t start, int64_t* units,
                                                           int64_t* after, int count) {
  const int padded = (count + 7) & ~7;
  for (int j = count; j < padded; ++j) {
    units[j] = 0;
  }
  Lanes carry = Lanes{} + static_cast<uint64_t>(start);
  for (int j = 0; j < padded; j += 8) {
    Lanes group;
    std::memcpy(&group, units + j, sizeof group);
    const Lanes sum = running_sums(group, carry);
    std::memcpy(after + j, &sum, sizeof sum);
  }
}

__attribute__((target("default"))) void prefix_sums(int64_t start, int64_t* units, int64_t* after,
                                                    int count) {
  prefix_sums_in_order(start, units, after, count);
}
#else
void prefix_sums(int64_t start, int64_t* units, int64_t* after, int count) {
  prefix_sums_in_order(start, units, after, count);
}
#endif

// Phases of a block by integer prefix sum, exact when the conditions in the
// file comment hold. Returns false, with phases[] untouched, when they do
// not.
SIREN_VECTOR_CLONES
bool sum_phases_within_binade(double& phase, const double* steps, double* phases, int count,
                              bool one_run) {
  Binade binade{};
  int64_t units[PHASE_BLOCK_SAMPLES];
  if (!binade_of(phase, &binade) || !(one_run ? one_run_step_units(binade, steps, units, count)
                                              : one_way_step_units(binade, steps, units, count))) {
    return false;
  }
  // The running sum (see prefix_sums). The phase's bit pattern is the binade's lower end plus the
  // position, with the sign bit of the phase.
  int64_t after[PHASE_BLOCK_SAMPLES];  // after[j]: the position after step j
  prefix_sums(binade.start, units, after, count);
  const int64_t position = after[count - 1];
  // The steps go one way, so every phase lies between the first step's
  // and the last.
  if (!inside_binade(after[0]) || !inside_binade(position)) {
    return false;
  }
  const int64_t sign_bit = std::bit_cast<int64_t>(phase) & INT64_MIN;
  phases[0] = phase;
  for (int j = 1; j < count; ++j) {
    phases[j] = std::bit_cast<double>((binade.lower_bits + after[j - 1]) | sign_bit);
  }
  phase = std::bit_cast<double>((binade.lower_bits + position) | sign_bit);
  return true;
}

void sum_phases_in_order(double& phase, const double* steps, double* phases, int count) {
  for (int j = 0; j < count; ++j) {
    phases[j] = phase;
    phase += steps[j];
  }
}

#if SIREN_MULTIVERSIONING
using Doubles = double __attribute__((vector_size(64)));

// The phases of a block inside one run of the sweep (no turn), in a single
// pass with AVX-512, in block order (see SweepPhases): each step, its whole
// units and the running sum, with no arrays in between. Exactly the same
// conditions as the separate passes, checked after the pass. Returns false,
// with phases[] scribbled on and nothing else changed, when they do not
// hold, or when count is not a multiple of 64.
//
// A group of 64 samples is worked on lane by lane: lane l takes the group's
// samples 8l to 8l + 7, one per vector, so each lane's running sum is a
// plain vector addition from one vector to the next. Only the lanes' totals
// need a running sum across lanes, once a group, which gives each lane's
// start, rather than for every vector as eight samples a vector in sample
// order would. The phases are stored as they come out, lane by lane, and
// put_in_sample_order puts what is computed from them back in order.
__attribute__((target("arch=x86-64-v4"))) bool one_run_phases(const Sweep& sweep, double& phase,
                                                              double* phases, int count) {
  Binade binade{};
  if (count % GROUP_SAMPLES != 0 || !binade_of(phase, &binade)) {
    return false;
  }
  const Doubles zero{};
  const Lanes no_units{};
  const Doubles slope = zero + sweep.slope;
  const Doubles low_hz = zero + sweep.low_hz;
  const Doubles per_hz = zero + PHASE_STEP_PER_HZ;
  const Doubles shifter = zero + binade.shifter;
  const Lanes shifter_bits = no_units + std::bit_cast<uint64_t>(binade.shifter);
  const Lanes magnitude_mask = no_units + ~SIGN_BIT;
  // A phase's bit pattern is (lower end + position) | sign, which is
  // (lower end | sign) + position as the position stays below a binade's
  // width; the running sum starts from the phase's own bit pattern.
  const uint64_t bits_base =
      static_cast<uint64_t>(binade.lower_bits) | (std::bit_cast<uint64_t>(phase) & SIGN_BIT);
  // The triangle's positions as doubles: whole numbers, so adding to them is
  // exact and the frequencies are those of the integer positions. Lane l
  // starts at the group's sample 8l.
  const auto direction = static_cast<double>(sweep.direction);
  Doubles triangle = zero + static_cast<double>(sweep.triangle);
  triangle += Doubles{0, 8, 16, 24, 32, 40, 48, 56} * direction;
  const Doubles next_sample = zero + direction;
  const Doubles next_group = zero + (GROUP_SAMPLES - 8) * direction;

  Lanes carry = no_units + std::bit_cast<uint64_t>(phase);  // the phase before the group
  // Largest |step - rounded| so far, as a bit pattern: none exceeds half a
  // unit, and exactly half a unit means a step lay halfway.
  Lanes widest_off{};
  // The steps and their whole units, as step_units computes them, of the
  // next sample of every lane.
  const auto steps_and_units = [&](Doubles& step, Lanes& units) {
    const Doubles frequency = triangle * slope + low_hz;
    step = frequency * per_hz;
    triangle += next_sample;
    const Doubles shifted = step + shifter;
    const Doubles rounded = shifted - shifter;
    const Lanes off = __builtin_bit_cast(Lanes, step - rounded) & magnitude_mask;
    widest_off = widest_off > off ? widest_off : off;
    units = __builtin_bit_cast(Lanes, shifted) - shifter_bits;
  };
  // The steps and units of the first vector, whose lane 0 is the block's
  // first sample, and of the last, whose lane 7 is its last (count >= 64).
  Doubles first_steps{};
  Lanes first_units{};
  Doubles last_steps{};
  Lanes last_units{};
  for (int group = 0; group < count; group += GROUP_SAMPLES) {
    // within[i]: the units in each lane before its sample i.
    Lanes within[8];
    within[0] = no_units;
    for (int i = 0; i < 7; ++i) {
      Doubles steps;
      Lanes units;
      steps_and_units(steps, units);
      if (group == 0 && i == 0) {
        first_steps = steps;
        first_units = units;
      }
      within[i + 1] = within[i] + units;
    }
    steps_and_units(last_steps, last_units);
    triangle += next_group;
    // Each lane starts where the lanes before it end.
    const Lanes totals = within[7] + last_units;
    const Lanes ends = running_sums(totals, carry);
    const Lanes starts = ends - totals;
    for (int i = 0; i < 8; ++i) {
      const Lanes phase_bits = starts + within[i];
      std::memcpy(phases + group + 8 * i, &phase_bits, sizeof phase_bits);
    }
  }
  // The checks of one_run_step_units and sum_phases_within_binade.
  const uint64_t half_unit_bits = std::bit_cast<uint64_t>(0.5 * binade.unit);
  bool halfway_met = false;
  for (int lane = 0; lane < 8; ++lane) {
    halfway_met = halfway_met || widest_off[lane] >= half_unit_bits;
  }
  const auto first = static_cast<int64_t>(first_units[0]);
  const auto last = static_cast<int64_t>(last_units[7]);
  const auto position = static_cast<int64_t>(carry[0] - bits_base);
  if (halfway_met || std::fabs(first_steps[0]) > binade.max_step ||
      std::fabs(last_steps[7]) > binade.max_step ||
      !(std::min(first, last) >= 0 || std::max(first, last) <= 0) ||
      !inside_binade(binade.start + first) || !inside_binade(position)) {
    return false;
  }
  phase = std::bit_cast<double>(carry[0]);
  return true;
}

__attribute__((target("arch=x86-64-v4"))) bool one_pass_available() { return true; }

// Between sample order and block order: each full group of 64 samples
// transposed as an 8 x 8 matrix, which undoes itself. Used only for blocks
// that did not take the one-pass phases, a few in a thousand.
__attribute__((target("arch=x86-64-v4"))) void reorder_groups(double* block, int count) {
  for (int group = 0; group + GROUP_SAMPLES <= count; group += GROUP_SAMPLES) {
    double* const lanes = block + group;
    for (int i = 0; i < 8; ++i) {
      for (int lane = i + 1; lane < 8; ++lane) {
        std::swap(lanes[8 * i + lane], lanes[8 * lane + i]);
      }
    }
  }
}

__attribute__((target("default"))) void reorder_groups(double* /*block*/, int /*count*/) {}

using Shorts = int16_t __attribute__((vector_size(64)));

// Samples computed from phases in block order, put in sample order: two
// permutations a group. Sample 8l + i of a group was computed at 8i + l.
__attribute__((target("arch=x86-64-v4"))) void samples_in_order(int16_t* samples, int count) {
  for (int group = 0; group + GROUP_SAMPLES <= count; group += GROUP_SAMPLES) {
    Shorts first_half;
    Shorts second_half;
    std::memcpy(&first_half, samples + group, sizeof first_half);
    std::memcpy(&second_half, samples + group + 32, sizeof second_half);
    const Shorts first = __builtin_shufflevector(first_half, second_half, 0, 8, 16, 24, 32, 40, 48,
                                                 56, 1, 9, 17, 25, 33, 41, 49, 57, 2, 10, 18, 26,
                                                 34, 42, 50, 58, 3, 11, 19, 27, 35, 43, 51, 59);
    const Shorts last = __builtin_shufflevector(first_half, second_half, 4, 12, 20, 28, 36, 44, 52,
                                                60, 5, 13, 21, 29, 37, 45, 53, 61, 6, 14, 22, 30,
                                                38, 46, 54, 62, 7, 15, 23, 31, 39, 47, 55, 63);
    std::memcpy(samples + group, &first, sizeof first);
    std::memcpy(samples + group + 32, &last, sizeof last);
  }
}

__attribute__((target("default"))) void samples_in_order(int16_t* /*samples*/, int /*count*/) {}

__attribute__((target("default"))) bool one_pass_available() { return false; }

__attribute__((target("default"))) bool one_run_phases(const Sweep& /*sweep*/, double& /*phase*/,
                                                       double* /*phases*/, int /*count*/) {
  return false;
}
#else
bool one_pass_available() { return false; }

void reorder_groups(double* /*block*/, int /*count*/) {}

void samples_in_order(int16_t* /*samples*/, int /*count*/) {}

bool one_run_phases(const Sweep& /*sweep*/, double& /*phase*/, double* /*phases*/, int /*count*/) {
  return false;
}
#endif

// Moves the sweep on by count samples within one run.
void advance_within_run(Sweep& sweep, int count) {
  sweep.triangle += sweep.direction * count;
  sweep.steps_left -= count;
  if (sweep.steps_left == 0) {
    sweep.direction = -sweep.direction;
    sweep.steps_left = sweep.half_cycle;
  }
}
}  // namespace

SweepPhases::SweepPhases(const SirenSettings& settings) {
  const int32_t cycle_samples = settings.period_seconds * SAMPLE_RATE;
  const int32_t half_cycle = cycle_samples / 2;
  state_ = State{sweep_slope(settings),
                 static_cast<double>(settings.low_hz),
                 half_cycle,
                 0,
                 1,
                 half_cycle,
                 0.0};
}

double SweepPhases::next(double* phases, int32_t count) {
  const double largest = next_in_block_order(phases, count);
  for (int32_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    reorder_groups(phases + start,
                   static_cast<int>(std::min<int32_t>(PHASE_BLOCK_SAMPLES, count - start)));
  }
  return largest;
}

double SweepPhases::next_in_block_order(double* phases, int32_t count) {
  double largest = 0.0;
  for (int32_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    const int n = static_cast<int>(std::min<int32_t>(PHASE_BLOCK_SAMPLES, count - start));
    double* const block = phases + start;
    const bool one_run = state_.steps_left >= n;  // the sweep does not turn inside
    if (one_run && one_run_phases(state_, state_.phase, block, n)) {
      advance_within_run(state_, n);
      ++one_pass_blocks_;
    } else {
      double steps[PHASE_BLOCK_SAMPLES];
      next_phase_steps(state_, steps, n);
      if (!sum_phases_within_binade(state_.phase, steps, block, n, one_run)) {
        sum_phases_in_order(state_.phase, steps, block, n);
        ++sequential_blocks_;
        for (int j = 0; j < n; ++j) {
          largest = std::max(largest, std::fabs(block[j]));
        }
        reorder_groups(block, n);
        continue;
      }
      reorder_groups(block, n);
    }
    // Summed in whole units, the phases run one way, so the block's first
    // and last (which block order leaves in place) bound them all.
    largest = std::max({largest, std::fabs(block[0]), std::fabs(block[n - 1])});
  }
  return largest;
}

void put_in_sample_order(int16_t* samples, int32_t count) {
  for (int32_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    samples_in_order(samples + start,
                     static_cast<int>(std::min<int32_t>(PHASE_BLOCK_SAMPLES, count - start)));
  }
}

bool one_pass_phases_available() { return one_pass_available(); }
