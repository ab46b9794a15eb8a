// The fast synthesis path. Two facts make it exact:
//
// 1. Phases. While the running phase stays inside one binade [2^e, 2^(e+1))
//    every double there is a whole multiple of one unit u, so adding a step
//    rounds to phase + (the step rounded to a multiple of u), unless the step
//    lies exactly halfway. Those rounded steps add up exactly as 64-bit
//    integers, so a block's phases come from an integer prefix sum instead of
//    a chain of dependent floating-point additions. A block that leaves the
//    binade, whose steps do not all go one way, or that meets a halfway case
//    is summed one addition at a time.
//
// 2. Sines. A vectorised sine with a known error bound gives the sample
//    value; only where that value lies within a guard band of a whole number
//    could its truncation differ from the platform sine's, and there the
//    platform sine decides.
#include "siren_fast.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform_math.hpp"

// Clones for the widest vector units, chosen when the program loads (ifunc,
// so ELF platforms only); elsewhere the baseline build is used.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define SIREN_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SIREN_VECTOR_CLONES
#endif

namespace {

constexpr int BLOCK_SAMPLES = 512;
// Progress is reported every 64 blocks: 32,768 samples, 64 KiB of output.
constexpr int BLOCKS_PER_REPORT = 64;

// Adding and subtracting 1.5 x 2^52 rounds a double of magnitude below 2^51
// to a whole number, with the whole number in the low mantissa bits.
constexpr double ROUNDING_SHIFTER = 0x1.8p52;

constexpr double ONE_OVER_PI = 0x1.45f306dc9c883p-2;
// pi in three parts. The first two have 21 significant bits, so k times
// either is exact for |k| < 2^32; the rest of pi beyond the three parts is
// below 2e-31.
constexpr double PI_HIGH = 0x1.921fb00000000p+1;
constexpr double PI_MID = 0x1.5110b00000000p-21;
constexpr double PI_LOW = 0x1.18469898cc517p-43;

// Taylor series of (sin r - r) / r^3 in r^2, through r^19/19!. On |r| <= pi/2
// (plus a hair) the series alternates with falling terms, so the first
// omitted one, r^21/21! < 2.6e-16, bounds what is left out.
constexpr double SIN_COEFFICIENTS[] = {
    -1.0 / 6.0,
    1.0 / 120.0,
    -1.0 / 5040.0,
    1.0 / 362880.0,
    -1.0 / 39916800.0,
    1.0 / 6227020800.0,
    -1.0 / 1307674368000.0,
    1.0 / 355687428096000.0,
    -1.0 / 121645100408832000.0,
};

int16_t platform_sample(double phase) {
  return static_cast<int16_t>(static_cast<int32_t>(platform_sine(phase) * AMPLITUDE));
}

// The running state of the sweep between blocks.
struct Sweep {
  double slope;
  double low_hz;
  int32_t half_cycle;
  int32_t triangle;    // position on the triangle, 0 ... half_cycle
  int32_t direction;   // +1 while rising, -1 while falling
  int32_t steps_left;  // samples until the direction turns
  double phase;
};

// The phase increments of the next count samples, each rounded exactly as
// the one-sample-at-a-time loop rounds it.
SIREN_VECTOR_CLONES
void next_phase_steps(Sweep& sweep, double* steps, int count) {
  int done = 0;
  while (done < count) {
    const int run = std::min(count - done, sweep.steps_left);
    for (int k = 0; k < run; ++k) {
      const double frequency = (sweep.triangle + sweep.direction * k) * sweep.slope + sweep.low_hz;
      steps[done + k] = frequency * PHASE_STEP_PER_HZ;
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

// The binade of a phase, for summing steps exactly in whole units. Works on
// magnitudes: rounding to nearest is symmetric in sign.
struct Binade {
  double sign;         // of the phase
  double unit;         // spacing of the doubles in the binade
  double shifter;      // see step_units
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
  int exponent = 0;
  static_cast<void>(std::frexp(magnitude, &exponent));  // in [2^(exponent-1), 2^exponent)
  binade->sign = phase < 0.0 ? -1.0 : 1.0;
  binade->unit = std::ldexp(1.0, exponent - 53);
  // 1.5 times the binade's lower end: a double whose last bit is worth one
  // unit, so (step + shifter) - shifter is the step rounded to whole units
  // for any step up to a quarter of the lower end.
  binade->shifter = std::ldexp(1.5, exponent - 1);
  binade->max_step = std::ldexp(1.0, exponent - 3);
  // The position is the mantissa field of the phase's bit pattern.
  binade->start = std::bit_cast<int64_t>(magnitude) & (BINADE_UNITS - 1);
  binade->lower_bits = std::bit_cast<int64_t>(std::ldexp(1.0, exponent - 1));
  return true;
}

// Each step (towards larger magnitude) in whole units. Returns false when a
// step is too large, or lies exactly halfway between two units (that one
// would round to even by the phase's last bit, which is not known here), or
// when the steps do not all go the same way: then the phases inside the
// block need not lie between its first and last, and checking each costs
// more than summing such a rare block one addition at a time.
SIREN_VECTOR_CLONES
bool one_way_step_units(const Binade& binade, const double* steps, int64_t* units, int count) {
  const auto shifter_bits = std::bit_cast<int64_t>(binade.shifter);
  int unusable = 0;
  int64_t lowest = 0;
  int64_t highest = 0;
  for (int j = 0; j < count; ++j) {
    const double step = steps[j] * binade.sign;
    const double shifted = step + binade.shifter;  // its last mantissa bits count units
    const double rounded = shifted - binade.shifter;
    // step - rounded is exact here.
    unusable |= static_cast<int>(std::fabs(step) > binade.max_step) |
                static_cast<int>(std::fabs(step - rounded) == 0.5 * binade.unit);
    const int64_t whole = std::bit_cast<int64_t>(shifted) - shifter_bits;
    units[j] = whole;
    lowest = std::min(lowest, whole);
    highest = std::max(highest, whole);
  }
  return unusable == 0 && (lowest == 0 || highest == 0);
}

// Whether a position lies at least one unit inside the binade, so that a
// sum ending there was rounded on the grid of whole units.
bool inside_binade(int64_t position) { return position > 0 && position < BINADE_UNITS; }

// after[j] = start + units[0] + ... + units[j], for a block. A running sum
// done one addition at a time costs two cycles a sample; this one adds
// eight lanes at once, each lane taking the sums of the lanes before it in
// three shifted additions, and carries the total from one group of eight to
// the next. The units past count must be readable; they are taken as 0.
#if defined(__GNUC__) && !defined(__clang__)
using Lanes = int64_t __attribute__((vector_size(64)));

SIREN_VECTOR_CLONES
void prefix_sums(int64_t start, int64_t* units, int64_t* after, int count) {
  const int padded = (count + 7) & ~7;
  for (int j = count; j < padded; ++j) {
    units[j] = 0;
  }
  const Lanes zero{};
  Lanes carry = zero + start;
  for (int j = 0; j < padded; j += 8) {
    Lanes sum;
    std::memcpy(&sum, units + j, sizeof sum);
    sum += __builtin_shuffle(sum, zero, Lanes{8, 0, 1, 2, 3, 4, 5, 6});
    sum += __builtin_shuffle(sum, zero, Lanes{8, 8, 0, 1, 2, 3, 4, 5});
    sum += __builtin_shuffle(sum, zero, Lanes{8, 8, 8, 8, 0, 1, 2, 3});
    sum += carry;
    std::memcpy(after + j, &sum, sizeof sum);
    carry = __builtin_shuffle(sum, Lanes{7, 7, 7, 7, 7, 7, 7, 7});
  }
}
#else
void prefix_sums(int64_t start, int64_t* units, int64_t* after, int count) {
  for (int j = 0; j < count; ++j) {
    start += units[j];
    after[j] = start;
  }
}
#endif

// Phases of a block by integer prefix sum, exact when the conditions in the
// file comment hold. Returns false, with phases[] scribbled on, when they
// do not.
SIREN_VECTOR_CLONES
bool sum_phases_within_binade(double& phase, const double* steps, double* phases, int count) {
  Binade binade{};
  int64_t units[BLOCK_SAMPLES];
  if (!binade_of(phase, &binade) || !one_way_step_units(binade, steps, units, count)) {
    return false;
  }
  // The running sum, eight samples at a time (see prefix_sums). The phase's
  // bit pattern is the binade's lower end plus the position, with the sign
  // bit of the phase.
  int64_t after[BLOCK_SAMPLES];  // after[j]: the position after step j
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

// The phase after a block, without the phases inside it: the same sum as
// above, as a total.
SIREN_VECTOR_CLONES
bool advance_within_binade(double& phase, const double* steps, int count) {
  Binade binade{};
  int64_t units[BLOCK_SAMPLES];
  if (!binade_of(phase, &binade) || !one_way_step_units(binade, steps, units, count)) {
    return false;
  }
  int64_t total = 0;
  for (int j = 0; j < count; ++j) {
    total += units[j];
  }
  const int64_t last = binade.start + total;
  if (!inside_binade(binade.start + units[0]) || !inside_binade(last)) {
    return false;
  }
  const int64_t sign_bit = std::bit_cast<int64_t>(phase) & INT64_MIN;
  phase = std::bit_cast<double>((binade.lower_bits + last) | sign_bit);
  return true;
}

void sum_phases_in_order(double& phase, const double* steps, double* phases, int count) {
  for (int j = 0; j < count; ++j) {
    phases[j] = phase;
    phase += steps[j];
  }
}

// The vector sine of one argument, written to be inlined into vectorised
// loops.
inline __attribute__((always_inline)) double sine_kernel(double x) {
  // x = k pi + r with |r| <= pi/2 (plus rounding), and sin x = (-1)^k sin r.
  // k times the two high parts of pi is exact and x minus it cancels
  // exactly, so r carries only the low part's rounding, below 1e-16.
  const double shifted = x * ONE_OVER_PI + ROUNDING_SHIFTER;
  const double k = shifted - ROUNDING_SHIFTER;
  const bool odd = (std::bit_cast<uint64_t>(shifted) & 1u) != 0;
  const double r = ((x - k * PI_HIGH) - k * PI_MID) - k * PI_LOW;
  const double z = r * r;
  double poly = SIN_COEFFICIENTS[8];
  for (int c = 7; c >= 0; --c) {
    poly = poly * z + SIN_COEFFICIENTS[c];
  }
  const double sin_r = r + r * z * poly;
  return odd ? -sin_r : sin_r;
}

// True when some phase lies outside the vector sine's domain.
SIREN_VECTOR_CLONES
bool any_beyond_vector_domain(const double* phases, int count) {
  int beyond = 0;
  for (int i = 0; i < count; ++i) {
    beyond |= static_cast<int>(std::fabs(phases[i]) > VECTOR_SINE_MAX_PHASE);
  }
  return beyond != 0;
}

// Truncated samples of the given sines, all within the domain. Returns true
// when some scaled value lies within the guard band of a whole number.
SIREN_VECTOR_CLONES
bool truncate_sines(const double* sines, int16_t* samples, int count) {
  int unsure = 0;
  for (int i = 0; i < count; ++i) {
    const double value = sines[i] * AMPLITUDE;
    const double nearest = (value + ROUNDING_SHIFTER) - ROUNDING_SHIFTER;
    unsure |= static_cast<int>(std::fabs(value - nearest) < SAMPLE_GUARD_BAND);
    samples[i] = static_cast<int16_t>(static_cast<int32_t>(value));
  }
  return unsure != 0;
}

// Whether the vector sine's sample for this phase cannot be trusted.
bool needs_platform_sine(double phase, double sine) {
  if (std::fabs(phase) > VECTOR_SINE_MAX_PHASE) {
    return true;  // beyond the domain the vector sine means nothing
  }
  const double value = sine * AMPLITUDE;
  return std::fabs(value - std::nearbyint(value)) < SAMPLE_GUARD_BAND;
}

}  // namespace

// The only place where multiply-adds may be fused: the vector sine is an
// approximation with a margin, and its sample values are settled against the
// guard band, so fusing only makes it faster and a little more accurate.
SIREN_VECTOR_CLONES __attribute__((optimize("fp-contract=fast"))) void vector_sine(const double* x,
                                                                                   double* sines,
                                                                                   int count) {
  for (int i = 0; i < count; ++i) {
    sines[i] = sine_kernel(x[i]);
  }
}

namespace {

// samples_from_phases for one block; in_domain tells that every phase is
// within the vector sine's domain.
int block_samples_from_phases(const double* phases, int16_t* samples, int count, bool in_domain) {
  double sines[BLOCK_SAMPLES];
  vector_sine(phases, sines, count);
  if (in_domain && !truncate_sines(sines, samples, count)) {
    return 0;  // the usual case: every sample settled
  }
  int fallbacks = 0;
  for (int i = 0; i < count; ++i) {
    if (needs_platform_sine(phases[i], sines[i])) {
      samples[i] = platform_sample(phases[i]);
      ++fallbacks;
    } else {
      samples[i] = static_cast<int16_t>(static_cast<int32_t>(sines[i] * AMPLITUDE));
    }
  }
  return fallbacks;
}

}  // namespace

int samples_from_phases(const double* phases, int16_t* samples, int count) {
  int fallbacks = 0;
  for (int start = 0; start < count; start += BLOCK_SAMPLES) {
    const int n = std::min(BLOCK_SAMPLES, count - start);
    fallbacks += block_samples_from_phases(phases + start, samples + start, n,
                                           !any_beyond_vector_domain(phases + start, n));
  }
  return fallbacks;
}

namespace {

// The sweep as it stands before sample `index`. The triangle follows from
// the index; the phase is the exact sum of all earlier steps, found without
// computing any sine.
Sweep sweep_before(const SirenSettings& settings, int32_t index) {
  const int32_t cycle_samples = settings.period_seconds * SAMPLE_RATE;
  const int32_t half_cycle = cycle_samples / 2;
  Sweep sweep{sweep_slope(settings),
              static_cast<double>(settings.low_hz),
              half_cycle,
              0,
              1,
              half_cycle,
              0.0};
  int32_t done = 0;
  while (done < index) {
    const int n = static_cast<int>(std::min<int32_t>(BLOCK_SAMPLES, index - done));
    double steps[BLOCK_SAMPLES];
    double phases[BLOCK_SAMPLES];
    next_phase_steps(sweep, steps, n);
    if (!advance_within_binade(sweep.phase, steps, n)) {
      sum_phases_in_order(sweep.phase, steps, phases, n);
    }
    done += n;
  }
  return sweep;
}

}  // namespace

void render_siren_fast(const SirenSettings& settings, SampleBuffer& buffer, FastRenderStats* stats,
                       const RenderProgress* progress) {
  render_siren_fast_range(settings, buffer, 0, buffer.sample_count, stats, progress);
}

void render_siren_fast_range(const SirenSettings& settings, SampleBuffer& buffer, int32_t begin,
                             int32_t end, FastRenderStats* stats, const RenderProgress* progress) {
  Sweep sweep = sweep_before(settings, begin);
  FastRenderStats counts;
  for (int32_t start = begin; start < end; start += BLOCK_SAMPLES) {
    const int n = static_cast<int>(std::min<int32_t>(BLOCK_SAMPLES, end - start));
    double steps[BLOCK_SAMPLES];
    double phases[BLOCK_SAMPLES];
    next_phase_steps(sweep, steps, n);
    bool in_domain = false;
    if (sum_phases_within_binade(sweep.phase, steps, phases, n)) {
      // The phases run one way, so the block's ends bound them all.
      in_domain = std::max(std::fabs(phases[0]), std::fabs(sweep.phase)) <= VECTOR_SINE_MAX_PHASE;
    } else {
      sum_phases_in_order(sweep.phase, steps, phases, n);
      in_domain = !any_beyond_vector_domain(phases, n);
      ++counts.sequential_phase_blocks;
    }
    counts.sine_fallbacks +=
        block_samples_from_phases(phases, buffer.samples + start, n, in_domain);
    ++counts.blocks;
    const bool last = end - start <= BLOCK_SAMPLES;
    if (progress != nullptr && (last || counts.blocks % BLOCKS_PER_REPORT == 0) &&
        !progress->report(progress->context, start + n)) {
      break;
    }
  }
  if (stats != nullptr) {
    *stats = counts;
  }
}
