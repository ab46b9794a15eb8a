// The vector sine. A vectorised sine with a known error bound gives each
// sample value; only where that value lies within a guard band of a whole
// number could its truncation differ from the platform sine's, and there
// the platform sine decides.
#include "vector_sine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "siren.hpp"

namespace {

// Samples worked on at a time: the scratch arrays of a block that needs the
// platform sine live on the stack.
constexpr int BLOCK_SAMPLES = 512;

// Adding and subtracting 1.5 x 2^52 rounds a double of magnitude below 2^51
// to a whole number, with the whole number in the low mantissa bits.
constexpr double ROUNDING_SHIFTER = 0x1.8p52;

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;
constexpr uint64_t MAX_PHASE_BITS = std::bit_cast<uint64_t>(VECTOR_SINE_MAX_PHASE);

constexpr double ONE_OVER_PI = 0x1.45f306dc9c883p-2;
// pi in three parts. The first two have 21 significant bits, so k times
// either is exact for |k| < 2^32; the rest of pi beyond the three parts is
// below 2e-31.
constexpr double PI_HIGH = 0x1.921fb00000000p+1;
constexpr double PI_MID = 0x1.5110b00000000p-21;
constexpr double PI_LOW = 0x1.18469898cc517p-43;
// pi in two parts for a fused multiply-add: pi rounded to double, and the
// rest rounded to double; what they leave out is below 3e-33.
constexpr double PI_ROUNDED = 0x1.921fb54442d18p+1;
constexpr double PI_REST = 0x1.1a62633145c07p-53;

// 32000 sin r as r times a polynomial in r^2: 32000 times the odd polynomial
// of degree 13 closest to sin on |r| <= pi/2 + 1e-6 in the largest absolute
// error (Remez exchange), whose error there is below 5e-14 (checked against
// the sine in 50-digit arithmetic); the constant term is 32000, the others
// are rounded to double after scaling. Scaled, the error is below 1.6e-9.
// Folding the amplitude in saves a multiplication a sample; degree 13 rather
// than 15 saves another, and the guard band below leaves hundreds of times
// this error to spare.
constexpr double SCALED_SIN_COEFFICIENTS[] = {
    -0x1.4d5555553ea05p+12, 0x1.0aaaaaa1a395ep+8,   -0x1.965960723d47cp+2,
    0x1.69319e1a495b8p-4,   -0x1.a3e86d4662089p-11, 0x1.4a714d18339a0p-18,
};
constexpr int SIN_DEGREE_TERMS = sizeof SCALED_SIN_COEFFICIENTS / sizeof SCALED_SIN_COEFFICIENTS[0];

// Adding 1.5 x 2^32 + 2^-20 to a sample value (|value| <= 32000) rounds it to
// a multiple of 2^-20 and leaves, in the sum's lowest 20 mantissa bits, its
// fractional part in those units plus one (modulo 2^20). So those bits are 0,
// 1 or 2 exactly when the value rounds to within one such unit of a whole
// number, and otherwise the value is at least 1.5 x 2^-20 from every whole
// number: the guard band, found with an addition and a mask.
constexpr double FRACTION_SHIFTER = 0x1.8p32 + 0x1p-20;
constexpr uint64_t FRACTION_MASK = (uint64_t{1} << 20) - 1;
constexpr uint64_t NEAR_WHOLE_FRACTIONS = 3;  // fractions 0, 1 and 2 lie in the guard band
static_assert(SAMPLE_GUARD_BAND == 0x1.8p-20);

// Whether the vector sine can be trusted with a phase at all.
bool fits_vector_sine(double phase) { return std::fabs(phase) <= VECTOR_SINE_MAX_PHASE; }

// a * b + c, fused into one rounding where the loop is built for a
// processor with fused multiply-adds.
template <bool Fused>
inline __attribute__((always_inline)) double multiply_add(double a, double b, double c) {
  if constexpr (Fused) {
    return __builtin_fma(a, b, c);
  } else {
    return a * b + c;
  }
}

// 32000 times the sine of one argument, by the vector sine's method; written
// to be inlined into vectorised loops. Fused says whether the loop is built
// for a processor with fused multiply-adds, which the build otherwise never
// uses: elsewhere every operation must round on its own, but these values
// are only ever trusted outside the guard band, so fusing only makes them a
// little faster and more accurate.
template <bool Fused>
inline __attribute__((always_inline)) double sample_value_kernel(double x) {
  // x = k pi + r with |r| <= pi/2 (plus rounding), and sin x = (-1)^k sin r
  // = sin((-1)^k r), the polynomial being odd.
  const double shifted = multiply_add<Fused>(x, ONE_OVER_PI, ROUNDING_SHIFTER);
  const double k = shifted - ROUNDING_SHIFTER;
  const uint64_t sign = std::bit_cast<uint64_t>(shifted) << 63;  // k's lowest bit
  double reduced;
  if constexpr (Fused) {
    // x - k pi rounded is exact: both are multiples of x's unit or of pi
    // rounded's (2^-51) and the difference is below 2, so it fits in 53 bits.
    // The rest of pi then costs one rounding, below 1.2e-16.
    reduced = __builtin_fma(-k, PI_REST, __builtin_fma(-k, PI_ROUNDED, x));
  } else {
    // k times the two high parts of pi is exact and x minus it cancels
    // exactly, so r carries only the low part's rounding, below 1e-16.
    reduced = ((x - k * PI_HIGH) - k * PI_MID) - k * PI_LOW;
  }
  const double r = std::bit_cast<double>(std::bit_cast<uint64_t>(reduced) ^ sign);
  const double z = r * r;
  double poly = SCALED_SIN_COEFFICIENTS[SIN_DEGREE_TERMS - 1];
  // Unrolled, so that the loops around the kernel are vectorised.
#pragma GCC unroll 8
  for (int c = SIN_DEGREE_TERMS - 2; c >= 0; --c) {
    poly = multiply_add<Fused>(poly, z, SCALED_SIN_COEFFICIENTS[c]);
  }
  return r * multiply_add<Fused>(poly, z, AMPLITUDE);
}

// Whether the vector sine's sample value for this phase cannot be trusted.
bool needs_platform_sine(double phase, double value) {
  if (!fits_vector_sine(phase)) {
    return true;  // beyond the domain the vector sine means nothing
  }
  return std::fabs(value - std::nearbyint(value)) < SAMPLE_GUARD_BAND;
}

template <bool Fused>
inline __attribute__((always_inline)) void sample_values_loop(const double* x, double* values,
                                                              int count) {
  for (int i = 0; i < count; ++i) {
    values[i] = sample_value_kernel<Fused>(x[i]);
  }
}

// The sample of a phase within the vector sine's domain, truncated as the
// platform sine's would be. closest becomes the smallest fraction so far (see
// FRACTION_SHIFTER): below NEAR_WHOLE_FRACTIONS, some value lay within the
// guard band of a whole number and its sample must be settled with the
// platform sine.
template <bool Fused>
inline __attribute__((always_inline)) int16_t settled_sample(double phase, uint64_t& closest) {
  const double value = sample_value_kernel<Fused>(phase);
  closest = std::min(closest, std::bit_cast<uint64_t>(value + FRACTION_SHIFTER) & FRACTION_MASK);
  return static_cast<int16_t>(static_cast<int32_t>(value));
}

// The samples of phases known to lie within the vector sine's domain.
// Returns true when some sample is unsure.
template <bool Fused>
inline __attribute__((always_inline)) bool settled_samples_in_domain_loop(const double* phases,
                                                                          int16_t* samples,
                                                                          int count) {
  uint64_t closest = UINT64_MAX;
  for (int i = 0; i < count; ++i) {
    samples[i] = settled_sample<Fused>(phases[i], closest);
  }
  return closest < NEAR_WHOLE_FRACTIONS;
}

// The same for any phases; one outside the domain makes its sample unsure.
template <bool Fused>
inline __attribute__((always_inline)) bool settled_samples_loop(const double* phases,
                                                                int16_t* samples, int count) {
  int unsure = 0;
  uint64_t closest = UINT64_MAX;
  for (int i = 0; i < count; ++i) {
    // Outside the domain the kernel's value means nothing and need not even
    // fit the conversion to an integer, so such a phase is replaced by zero.
    // Done on the bit pattern (magnitude compared as an integer, which also
    // catches infinities and NaNs) because a branch or a select here would
    // keep the loop from being vectorised.
    const auto bits = std::bit_cast<uint64_t>(phases[i]);
    const uint64_t in_domain = (bits & ~SIGN_BIT) <= MAX_PHASE_BITS;
    unsure |= static_cast<int>(in_domain == 0);
    samples[i] = settled_sample<Fused>(std::bit_cast<double>(bits & (0 - in_domain)), closest);
  }
  return unsure != 0 || closest < NEAR_WHOLE_FRACTIONS;
}

// The sine loops, in a version for each kind of processor where the
// platform can choose among them when the program loads: with fused
// multiply-adds the argument reduction takes a step less.
#if SIREN_MULTIVERSIONING
#define SIREN_SINE_LOOP(result, name, parameters, arguments)         \
  __attribute__((target("arch=x86-64-v4"))) result name parameters { \
    return name##_loop<true> arguments;                              \
  }                                                                  \
  __attribute__((target("arch=x86-64-v3"))) result name parameters { \
    return name##_loop<true> arguments;                              \
  }                                                                  \
  __attribute__((target("default"))) result name parameters { return name##_loop<false> arguments; }
#else
#if defined(__FP_FAST_FMA)  // the target always has fused multiply-adds (ARM64 does)
constexpr bool FUSED_MULTIPLY_ADD = true;
#else
constexpr bool FUSED_MULTIPLY_ADD = false;
#endif
#define SIREN_SINE_LOOP(result, name, parameters, arguments) \
  result name parameters { return name##_loop<FUSED_MULTIPLY_ADD> arguments; }
#endif

SIREN_SINE_LOOP(void, sample_values, (const double* x, double* values, int count),
                (x, values, count))
SIREN_SINE_LOOP(bool, settled_samples_in_domain,
                (const double* phases, int16_t* samples, int count), (phases, samples, count))
SIREN_SINE_LOOP(bool, settled_samples, (const double* phases, int16_t* samples, int count),
                (phases, samples, count))

// samples_from_phases for one block.
int block_samples(const double* phases, int16_t* samples, int count, bool within_domain) {
  const bool unsure = within_domain ? settled_samples_in_domain(phases, samples, count)
                                    : settled_samples(phases, samples, count);
  if (!unsure) {  // the usual case: every sample settled
    return 0;
  }
  double values[BLOCK_SAMPLES];
  sample_values(phases, values, count);
  int fallbacks = 0;
  for (int i = 0; i < count; ++i) {
    if (needs_platform_sine(phases[i], values[i])) {
      samples[i] = sample_of_phase(phases[i]);
      ++fallbacks;
    } else {
      samples[i] = static_cast<int16_t>(static_cast<int32_t>(values[i]));
    }
  }
  return fallbacks;
}

}  // namespace

// The versions are chosen where they are called, in this file only.
void vector_sample_values(const double* x, double* values, int count) {
  sample_values(x, values, count);
}

int samples_from_phases(const double* phases, int16_t* samples, int32_t count, bool within_domain) {
  int fallbacks = 0;
  for (int32_t start = 0; start < count; start += BLOCK_SAMPLES) {
    const int n = static_cast<int>(std::min<int32_t>(BLOCK_SAMPLES, count - start));
    fallbacks += block_samples(phases + start, samples + start, n, within_domain);
  }
  return fallbacks;
}
