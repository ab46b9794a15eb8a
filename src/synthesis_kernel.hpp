// The synthesis kernel of one vector level, written once for a lane count:
// the exact phases of a block in one pass, the vector sine with its guard
// band, and the samples put back in order. Each level's file includes this
// once, after defining
//   SIREN_KERNEL_NAMESPACE  the level's namespace (sse2, avx2, ...)
//   SIREN_KERNEL_LANES      doubles in a vector: 2, 4 or 8
//   SIREN_KERNEL_TARGET     the instructions it is built for ("avx2,fma"),
//                           where they are not the build's baseline
//   SIREN_KERNEL_FUSED      fused multiply-add of three vectors, where the
//                           level has one
//   SIREN_KERNEL_TRUNCATE_PAIR(a, b, samples)  where the level has a quicker
//                           way than the generic conversions: stores the
//                           values of two vectors, truncated, as 2 x LANES
//                           samples
//   SIREN_KERNEL_UNSIGNED_MIN  where the level has a minimum of unsigned
//                           32-bit and of 16-bit numbers in one instruction
//   SIREN_KERNEL_EQUAL_64   where the level compares 64-bit integers for
//                           equality in one instruction
//   SIREN_KERNEL_GROUP_IN_ORDER(samples)  where the level has a quicker way
//                           than the generic permutation: puts a group's
//                           samples, computed in block order, in sample order
// and ends up with SIREN_KERNEL_NAMESPACE::KERNEL. Everything here has
// internal linkage and is built for the level's instructions alone, so no
// function built for one level can be shared with code that runs on a
// processor without them. (No include guard: one inclusion per level file.)
#include <cstdint>
#include <cstring>
#include <utility>

#include "siren.hpp"
#include "sweep_phases.hpp"
#include "synthesis_levels.hpp"
#include "vector_sine.hpp"

#define SIREN_PRAGMA(...) _Pragma(#__VA_ARGS__)
#if defined(SIREN_KERNEL_TARGET)
#if defined(__clang__)
#define SIREN_TARGET_PUSH(instructions) \
  SIREN_PRAGMA(clang attribute push(__attribute__((target(instructions))), apply_to = function))
SIREN_TARGET_PUSH(SIREN_KERNEL_TARGET)
#else
#define SIREN_TARGET_PUSH(instructions) SIREN_PRAGMA(GCC target(instructions))
SIREN_PRAGMA(GCC push_options)
SIREN_TARGET_PUSH(SIREN_KERNEL_TARGET)
#endif
#endif

namespace SIREN_KERNEL_NAMESPACE {
namespace {

constexpr int LANES = SIREN_KERNEL_LANES;
// Samples that each lane takes of a group in the one-pass phases.
constexpr int LANE_SAMPLES = 8;
constexpr int GROUP_SAMPLES = LANES * LANE_SAMPLES;
static_assert(PHASE_BLOCK_SAMPLES % GROUP_SAMPLES == 0);

using Doubles = double __attribute__((vector_size(8 * LANES)));
// Unsigned, so that sums wrap like the two's complement values and bit
// patterns they stand for.
using Bits = uint64_t __attribute__((vector_size(8 * LANES)));
using Int32s = int32_t __attribute__((vector_size(4 * LANES)));
// The same bits as 32-bit words.
using Words = uint32_t __attribute__((vector_size(8 * LANES)));
using SignedWords = int32_t __attribute__((vector_size(8 * LANES)));
// Half the samples of a group.
using GroupHalf = int16_t __attribute__((vector_size(GROUP_SAMPLES)));

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

template <typename To, typename From>
inline To bits_as(From from) {
  return __builtin_bit_cast(To, from);
}

inline Doubles splat(double value) { return Doubles{} + value; }

// A vector stored where doubles may lie at any 8-byte boundary. (Through
// memcpy of a vector of integers, Clang made a round trip through the
// stack of every phase vector stored.)
struct __attribute__((packed, may_alias)) UnalignedDoubles {
  Doubles values;
};
inline void store_doubles(double* to, Doubles values) {
  reinterpret_cast<UnalignedDoubles*>(to)->values = values;
}

// A vector's lanes as plain numbers. (Indexing the vector itself would keep
// it in memory for the whole loop that makes it.)
struct LaneValues {
  uint64_t lane[LANES];
};
inline LaneValues lanes_of(Bits vector) { return bits_as<LaneValues>(vector); }
inline Bits splat(uint64_t value) { return Bits{} + value; }

template <int... L>
inline Doubles lane_numbers(std::integer_sequence<int, L...> /*lanes*/) {
  return Doubles{static_cast<double>(L)...};
}

// Each lane moved Shift lanes up, zeros coming in below.
constexpr int from_below(int lane, int shift) { return lane >= shift ? lane - shift : LANES; }
template <int Shift, int... L>
inline Bits shifted_up(Bits lanes, std::integer_sequence<int, L...> /*lanes*/) {
  return __builtin_shufflevector(lanes, Bits{}, from_below(L, Shift)...);
}

constexpr int last_lane(int /*lane*/) { return LANES - 1; }
template <int... L>
inline Bits last_in_every_lane(Bits lanes, std::integer_sequence<int, L...> /*lanes*/) {
  return __builtin_shufflevector(lanes, lanes, last_lane(L)...);
}

constexpr auto ALL_LANES = std::make_integer_sequence<int, LANES>{};

// The running sum across the lanes: carry plus the sums of each lane and
// those before it, in log2(LANES) shifted additions. carry becomes the last
// of them, in every lane.
inline Bits running_sums(Bits units, Bits& carry) {
  Bits sum = units;
  sum += shifted_up<1>(sum, ALL_LANES);
  if constexpr (LANES > 2) {
    sum += shifted_up<2>(sum, ALL_LANES);
  }
  if constexpr (LANES > 4) {
    sum += shifted_up<4>(sum, ALL_LANES);
  }
  static_assert(LANES <= 8);
  sum += carry;
  carry = last_in_every_lane(sum, ALL_LANES);
  return sum;
}

// The step of sample k of a run, as the definition rounds it.
inline double step_at(const SweepState& sweep, int32_t k) {
  const double triangle = sweep.triangle + k * sweep.direction;
  return (triangle * sweep.slope + sweep.low_hz) * PHASE_STEP_PER_HZ;
}

// Whether any lane has a bit set.
inline bool any_lane(Bits lanes) {
  uint64_t any = 0;
  for (const uint64_t lane : lanes_of(lanes).lane) {
    any |= lane;
  }
  return any != 0;
}

// Whether a step lies exactly halfway between two whole units of the
// phase's binade: such a step would round to even by the phase's last bit,
// which is not known in the one pass. Each test looks at every step of a
// block and then says whether it saw one (or, for the screen, may have).
//
// By the step's bits: those below the unit are 1 followed by zeros. Where
// those bits lie depends on the step's exponent, the same for every step of
// a block whose first and last steps share their sign and exponent (the
// steps being monotone between them): the usual case, and the cheaper test.
// d, the step's mantissa bits below the unit, is the unit's exponent less
// that of the step's last bit.
struct HalfwayByBits {
  Bits below_unit;  // the mask of the step's bits below the unit
#if defined(SIREN_KERNEL_EQUAL_64)
  Bits halfway_bits;  // those bits of a step halfway between units
  void look(Doubles step, Doubles /*shifted*/) {
    found |= bits_as<Bits>((bits_as<Bits>(step) & below_unit) == halfway_bits);
  }
#else
  // Without a 64-bit integer comparison, only where the bits below the unit
  // lie in the low 32-bit word (the usual case: a phase under 2^32 steps):
  // the words are compared, and the high word of halfway_bits, all ones,
  // never equals the masked step's, zero, so only the low word's
  // comparison shows.
  Bits halfway_bits;
  void look(Doubles step, Doubles /*shifted*/) {
    found |= bits_as<Bits>(bits_as<Words>(bits_as<Bits>(step) & below_unit) ==
                           bits_as<Words>(halfway_bits));
  }
#endif
  Bits found{};
  bool seen() const { return any_lane(found); }
};

// Where the block's steps share their exponent, sets *d_out to d; returns
// whether the exact test by the bits applies, and then sets *test.
inline bool halfway_by_bits(double first_step, double last_step, double unit, HalfwayByBits* test,
                            int* d_out) {
  constexpr uint64_t MANTISSA = (uint64_t{1} << 52) - 1;
  const uint64_t first_top = bits_as<uint64_t>(first_step) >> 52;  // sign and exponent
  const auto step_exponent = static_cast<int>(first_top & 0x7ff);
  const auto unit_exponent = static_cast<int>(bits_as<uint64_t>(unit) >> 52 & 0x7ff);
  if (first_top != bits_as<uint64_t>(last_step) >> 52 || step_exponent == 0 || unit_exponent == 0) {
    return false;  // steps of two exponents, or zero or subnormal ones
  }
  const int d = unit_exponent - step_exponent + 52;
  *d_out = d;
  // Steps that are whole multiples of the unit (d <= 0), or below half a
  // unit (d > 53), are never halfway: a pattern that no masked step has.
  uint64_t below_unit = 0;
  uint64_t halfway_bits = 1;
  if (d >= 1 && d <= 52) {
    below_unit = (uint64_t{1} << d) - 1;
    halfway_bits = uint64_t{1} << (d - 1);
  } else if (d == 53) {
    below_unit = MANTISSA;  // only a step of exactly half a unit: mantissa 0
    halfway_bits = 0;
  }
#if defined(SIREN_KERNEL_EQUAL_64)
  *test = {splat(below_unit), splat(halfway_bits)};
#else
  if (below_unit > 0xffffffff) {
    return false;
  }
  *test = {splat(below_unit), splat(halfway_bits | uint64_t{0xffffffff} << 32)};
#endif
  return true;
}

// By the rounding: the step less its rounding to whole units (exact) is half
// a unit either way. Any block.
struct HalfwayByRounding {
  Doubles shifter;
  Doubles half_unit;
  Bits found{};
  void look(Doubles step, Doubles shifted) {
    const Doubles off = step - (shifted - shifter);
    found |= bits_as<Bits>(bits_as<Doubles>(bits_as<Bits>(off) & splat(~SIGN_BIT)) == half_unit);
  }
  bool seen() const { return any_lane(found); }
};

// The screen, for a block whose steps have more than 16 bits below the unit
// (d >= 17, the usual case): a halfway step has its low d - 1 bits zero, so
// its lowest 16 at least, and it is enough to look for a step whose lowest
// 16 bits are all zero. Where the level has an unsigned minimum of 16-bit
// numbers that is one instruction a vector, keeping the least of them (the
// other 16-bit parts of each lane are kept too, and not looked at).
// Such a step turns up about once in 65536, so in a block of 512 about
// once in 128 blocks; only such a block is summed again, with an exact test.
constexpr int SCREEN_BITS = 16;
using Sixteens = uint16_t __attribute__((vector_size(8 * LANES)));
struct HalfwayScreen {
#if defined(SIREN_KERNEL_UNSIGNED_MIN)
  Sixteens least = Sixteens{} + uint16_t{0xffff};
  void look(Doubles step, Doubles /*shifted*/) {
    const Sixteens low = bits_as<Sixteens>(step);
    least = low < least ? low : least;
  }
  bool seen() const {
    bool zero = false;
    for (const uint64_t lane : lanes_of(bits_as<Bits>(least)).lane) {
      zero = zero || (lane & 0xffff) == 0;
    }
    return zero;
  }
#else
  Bits found{};
  void look(Doubles step, Doubles /*shifted*/) {
    found |= bits_as<Bits>(bits_as<Sixteens>(step) == Sixteens{});
  }
  bool seen() const { return any_lane(found & splat(uint64_t{0xffff})); }
#endif
};

// The phases of a block inside one run of the sweep (no turn), in a single
// pass: each step, its whole units and the running sum (see
// sweep_phases.cpp), with no arrays in between, in block order. Returns
// false, with phases[] scribbled on and nothing else changed, when the
// conditions for the sum do not hold or count is not a multiple of
// GROUP_SAMPLES; otherwise moves the phase on (the rest of the sweep is the
// caller's).
//
// A group of GROUP_SAMPLES samples is worked on lane by lane: lane l takes
// the group's samples 8l to 8l + 7, one per vector, so each lane's running
// sum is a plain vector addition from one vector to the next. Only the
// lanes' totals need a running sum across lanes, once a group, which gives
// each lane's start. The phases are stored as they come out: the phase of
// the group's sample 8l + i at LANES i + l ("block order").
//
// Without StorePhases, phases is not touched and only the phase after the
// block is found: the units add up in each lane, and across the lanes once
// at the end. (For a block whose samples another thread computes.)
//
// sum_one_run is the pass, once one_run_phases has checked the block's
// conditions and chosen the halfway test.
template <bool StorePhases, typename HalfwayTest>
bool sum_one_run(SweepState& sweep, double* phases, int32_t count, const Binade& binade,
                 int64_t first_units, HalfwayTest halfway) {
  const Doubles slope = splat(sweep.slope);
  const Doubles low_hz = splat(sweep.low_hz);
  const Doubles per_hz = splat(PHASE_STEP_PER_HZ);
  const Doubles shifter = splat(binade.shifter);
  const Bits shifter_bits = splat(bits_as<uint64_t>(binade.shifter));
  // The triangle's positions as doubles: whole numbers, so adding to them is
  // exact and the frequencies are those of the integer positions. Lane l
  // starts at the group's sample 8l.
  const auto direction = static_cast<double>(sweep.direction);
  Doubles triangle = splat(static_cast<double>(sweep.triangle)) +
                     lane_numbers(ALL_LANES) * (LANE_SAMPLES * direction);
  // The triangle's offset of each sample of a lane from the lane's first,
  // so that the samples of a group do not wait for one another.
  Doubles offsets[LANE_SAMPLES];
  for (int i = 0; i < LANE_SAMPLES; ++i) {
    offsets[i] = splat(i * direction);
  }
  const Doubles next_group = splat(GROUP_SAMPLES * direction);

  // A phase's bit pattern is (lower end + position) | sign, which is
  // (lower end | sign) + position as the position stays below a binade's
  // width; so the running sum starts from the phase's own bit pattern.
  Bits carry = splat(bits_as<uint64_t>(sweep.phase));
  Bits all_units{};  // without StorePhases: every unit so far, lane by lane
  for (int32_t group = 0; group < count; group += GROUP_SAMPLES) {
    // within[i]: the units in each lane before its sample i.
    Bits within[LANE_SAMPLES + 1];
    within[0] = Bits{};
    for (int i = 0; i < LANE_SAMPLES; ++i) {
      const Doubles frequency = (triangle + offsets[i]) * slope + low_hz;
      const Doubles step = frequency * per_hz;
      const Doubles shifted = step + shifter;  // its last mantissa bits count units
      halfway.look(step, shifted);
      within[i + 1] = within[i] + (bits_as<Bits>(shifted) - shifter_bits);
    }
    triangle += next_group;
    const Bits totals = within[LANE_SAMPLES];
    if constexpr (StorePhases) {
      // Each lane starts where the lanes before it end.
      const Bits starts = running_sums(totals, carry) - totals;
      for (int i = 0; i < LANE_SAMPLES; ++i) {
        store_doubles(phases + group + LANES * i, bits_as<Doubles>(starts + within[i]));
      }
    } else {
      all_units += totals;
    }
  }
  if constexpr (!StorePhases) {
    for (const uint64_t lane : lanes_of(all_units).lane) {
      carry += lane;
    }
  }
  const uint64_t bits_base =
      static_cast<uint64_t>(binade.lower_bits) | (bits_as<uint64_t>(sweep.phase) & SIGN_BIT);
  const uint64_t end_bits = lanes_of(carry).lane[0];
  const auto position = static_cast<int64_t>(end_bits - bits_base);
  // A step exactly halfway between two units would round to even by the
  // phase's last bit, which is not known here. The steps go one way, so
  // every phase lies between the first step's and the last.
  if (halfway.seen() || !inside_binade(binade.start + first_units) || !inside_binade(position)) {
    return false;
  }
  sweep.phase = bits_as<double>(end_bits);
  return true;
}

template <bool StorePhases>
bool one_run_phases(SweepState& sweep, double* phases, int32_t count) {
  Binade binade{};
  if (count % GROUP_SAMPLES != 0 || !binade_of(sweep.phase, &binade)) {
    return false;
  }
  // Within a run the steps are monotone, since every operation that makes
  // them rounds monotonically; so the steps at the ends bound all the
  // others: their size, and whether all units go the same way.
  const double first_step = step_at(sweep, 0);
  const double last_step = step_at(sweep, count - 1);
  // The difference of bit patterns, in unsigned arithmetic: for a step too
  // large (rejected just below) it need not fit a signed one.
  const auto first_units = static_cast<int64_t>(bits_as<uint64_t>(first_step + binade.shifter) -
                                                bits_as<uint64_t>(binade.shifter));
  const auto last_units = static_cast<int64_t>(bits_as<uint64_t>(last_step + binade.shifter) -
                                               bits_as<uint64_t>(binade.shifter));
  if (__builtin_fabs(first_step) > binade.max_step || __builtin_fabs(last_step) > binade.max_step ||
      !((first_units >= 0 && last_units >= 0) || (first_units <= 0 && last_units <= 0))) {
    return false;
  }
  HalfwayByBits by_bits{};
  int d = 0;
  const bool exact_by_bits = halfway_by_bits(first_step, last_step, binade.unit, &by_bits, &d);
  if (d > SCREEN_BITS &&
      sum_one_run<StorePhases>(sweep, phases, count, binade, first_units, HalfwayScreen{})) {
    return true;
  }
  // A step that may be halfway (or a block that fails for another reason):
  // summed again, with an exact test.
  if (exact_by_bits) {
    return sum_one_run<StorePhases>(sweep, phases, count, binade, first_units, by_bits);
  }
  return sum_one_run<StorePhases>(
      sweep, phases, count, binade, first_units,
      HalfwayByRounding{splat(binade.shifter), splat(0.5 * binade.unit)});
}

// The group of a sample at position k in block order.
constexpr int block_position(int k) { return LANES * (k % LANE_SAMPLES) + k / LANE_SAMPLES; }

// Samples computed one for one from phases in block order, put in sample
// order: two permutations a group.
template <int... K>
inline void group_in_order(int16_t* samples, std::integer_sequence<int, K...> /*half*/) {
  constexpr int HALF = GROUP_SAMPLES / 2;
  GroupHalf low;
  GroupHalf high;
  std::memcpy(&low, samples, sizeof low);
  std::memcpy(&high, samples + HALF, sizeof high);
  const GroupHalf first = __builtin_shufflevector(low, high, block_position(K)...);
  const GroupHalf second = __builtin_shufflevector(low, high, block_position(K + HALF)...);
  std::memcpy(samples, &first, sizeof first);
  std::memcpy(samples + HALF, &second, sizeof second);
}

void samples_in_order(int16_t* samples, int32_t count) {
  for (int32_t group = 0; group + GROUP_SAMPLES <= count; group += GROUP_SAMPLES) {
#if defined(SIREN_KERNEL_GROUP_IN_ORDER)
    SIREN_KERNEL_GROUP_IN_ORDER(samples + group);
#else
    group_in_order(samples + group, std::make_integer_sequence<int, GROUP_SAMPLES / 2>{});
#endif
  }
}

// The same for the phases themselves, for the tests; speed does not matter.
void phases_in_order(double* phases, int32_t count) {
  for (int32_t group = 0; group + GROUP_SAMPLES <= count; group += GROUP_SAMPLES) {
    double block[GROUP_SAMPLES];
    std::memcpy(block, phases + group, sizeof block);
    for (int k = 0; k < GROUP_SAMPLES; ++k) {
      phases[group + k] = block[block_position(k)];
    }
  }
}

inline Doubles multiply_add(Doubles a, Doubles b, Doubles c) {
#if defined(SIREN_KERNEL_FUSED)
  return SIREN_KERNEL_FUSED(a, b, c);
#else
  return a * b + c;
#endif
}

// Vectors whose sines are computed side by side, step by step: each sine is
// a long chain of dependent steps, and interleaving several chains in the
// order of the instructions lets the processor overlap them. SSE2's
// chains, without fused steps, are the longest for the fewest samples, so
// it takes eight on x86-64, even with its constants then in memory; the
// fused levels run out of registers beyond their counts, and 32-bit x86,
// with half the registers, keeps two (figures in docs/performance.md).
#if defined(SIREN_KERNEL_FUSED) || !defined(__x86_64__)
constexpr int SIDE_BY_SIDE = LANES == 8 ? 4 : 2;
#else
constexpr int SIDE_BY_SIDE = 8;
#endif

// 32000 times the sine of each lane of SIDE_BY_SIDE vectors, by the vector
// sine's method (see vector_sine.hpp). Where the level fuses multiply-adds,
// they are used here, unlike anywhere else: these values are only ever
// trusted outside the guard band, so fusing only makes them a little faster
// and more accurate.
inline void sample_values_of(const Doubles (&x)[SIDE_BY_SIDE], Doubles (&values)[SIDE_BY_SIDE]) {
  using namespace vector_sine;
  Doubles r[SIDE_BY_SIDE];
  Bits sign_of[SIDE_BY_SIDE];
  for (int v = 0; v < SIDE_BY_SIDE; ++v) {
    // x = k pi + r with |r| <= pi/2 (plus rounding), and sin x = (-1)^k sin r
    // = sin((-1)^k r), the polynomial being odd.
    const Doubles shifted = multiply_add(x[v], splat(ONE_OVER_PI), splat(ROUNDING_SHIFTER));
    const Doubles k = shifted - ROUNDING_SHIFTER;
    const Bits sign = bits_as<Bits>(shifted) << 63;  // k's lowest bit
#if defined(SIREN_KERNEL_FUSED)
    // x - k pi rounded is exact: both are multiples of x's unit or of pi
    // rounded's (2^-51) and the difference is below 2, so it fits in 53
    // bits. The rest of pi then costs one rounding, below 1.2e-16.
    // (With the constants negated rather than k, which would cost an
    // instruction.)
    const Doubles reduced =
        multiply_add(k, splat(-PI_REST), multiply_add(k, splat(-PI_ROUNDED), x[v]));
#else
    // x less k times pi's high part is exact; the rest of pi costs one
    // rounding (see PI_HIGH_REST).
    const Doubles reduced = (x[v] - k * PI_HIGH) - k * PI_HIGH_REST;
#endif
    // The sign goes on beside the square, which does not need it.
    r[v] = reduced;
    sign_of[v] = sign;
  }
  // 32000 + a1 z + ... + a5 z^5. Where the steps are fused, the processor's
  // multiply-add units are what limits the sine, and Horner's scheme takes
  // the fewest of them (one a coefficient); the vectors side by side and the
  // next step's keep them busy while each chain waits. Without fused steps
  // Estrin's scheme, the pairs of terms side by side joined by z^2, makes
  // the chain four steps from z rather than six, for one multiplication
  // more, which pays where few chains run side by side (32-bit x86).
  static_assert(SIN_TERMS == 5);
  for (int v = 0; v < SIDE_BY_SIDE; ++v) {
    const Doubles z = r[v] * r[v];
#if defined(SIREN_KERNEL_FUSED)
    Doubles poly = splat(SCALED_SIN_COEFFICIENTS[4]);
    for (int term = SIN_TERMS - 2; term >= 0; --term) {
      poly = multiply_add(poly, z, splat(SCALED_SIN_COEFFICIENTS[term]));
    }
    poly = multiply_add(poly, z, splat(AMPLITUDE));
#else
    const Doubles z2 = z * z;
    const Doubles low = multiply_add(splat(SCALED_SIN_COEFFICIENTS[0]), z, splat(AMPLITUDE));
    const Doubles middle =
        multiply_add(splat(SCALED_SIN_COEFFICIENTS[2]), z, splat(SCALED_SIN_COEFFICIENTS[1]));
    const Doubles high =
        multiply_add(splat(SCALED_SIN_COEFFICIENTS[4]), z, splat(SCALED_SIN_COEFFICIENTS[3]));
    const Doubles poly = multiply_add(multiply_add(high, z2, middle), z2, low);
#endif
    values[v] = bits_as<Doubles>(bits_as<Bits>(r[v]) ^ sign_of[v]) * poly;
  }
}

constexpr int32_t STEP_SAMPLES = SIDE_BY_SIDE * LANES;

// One step of sample values: STEP_SAMPLES phases in, their values out.
inline void sample_values_step(const double* phases, double* values) {
  Doubles x[SIDE_BY_SIDE];
  Doubles value[SIDE_BY_SIDE];
  for (int v = 0; v < SIDE_BY_SIDE; ++v) {
    std::memcpy(&x[v], phases + v * LANES, sizeof x[v]);
  }
  sample_values_of(x, value);
  for (int v = 0; v < SIDE_BY_SIDE; ++v) {
    std::memcpy(values + v * LANES, &value[v], sizeof value[v]);
  }
}

// The phases of a last, partial step, in a step of their own: the places
// past count repeat the first phase, so that they add nothing new.
struct PaddedStep {
  double phases[STEP_SAMPLES];
  PaddedStep(const double* from, int32_t count) {
    for (int32_t i = 0; i < STEP_SAMPLES; ++i) {
      phases[i] = from[i < count ? i : 0];
    }
  }
};

void sample_values(const double* phases, double* values, int32_t count) {
  int32_t i = 0;
  for (; i + STEP_SAMPLES <= count; i += STEP_SAMPLES) {
    sample_values_step(phases + i, values + i);
  }
  if (i < count) {
    const PaddedStep tail(phases + i, count - i);
    double tail_values[STEP_SAMPLES];
    sample_values_step(tail.phases, tail_values);
    std::memcpy(values + i, tail_values, sizeof(double) * static_cast<size_t>(count - i));
  }
}

// The guard band's record of sample values (see BAND_SHIFTER), in one
// vector: the least of the 32-bit words of (value + BAND_SHIFTER) over all
// of them, where that takes one instruction. The low word of each value's
// sum is at most 2 BAND_UNITS exactly in the band, and the high words, the
// sums' exponents, are far above that. Without an unsigned minimum (SSE2),
// the low words are moved down by 2^31, by adding half a whole number more
// (2^31 units), and compared as signed numbers.
inline Words splat_words(uint32_t value) { return Words{} + value; }

#if defined(SIREN_KERNEL_UNSIGNED_MIN)
// The record is the least word so far.
inline Words band_record_start() { return splat_words(~uint32_t{0}); }
inline void add_to_band_record(Words& least, Doubles value) {
  const Words words = bits_as<Words>(value + vector_sine::BAND_SHIFTER);
  least = words < least ? words : least;
}
inline Words in_band_words(Words least) {
  return bits_as<Words>(least <= splat_words(2 * vector_sine::BAND_UNITS));
}
#else
// The record is the words' comparisons so far, ORed.
constexpr uint32_t WORDS_DOWN = uint32_t{1} << 31;
inline Words band_record_start() { return Words{}; }
inline void add_to_band_record(Words& in_band, Doubles value) {
  const Words words = bits_as<Words>(value + (vector_sine::BAND_SHIFTER + 0.5));
  in_band |=
      bits_as<Words>(bits_as<SignedWords>(words) <=
                     bits_as<SignedWords>(splat_words(2 * vector_sine::BAND_UNITS + WORDS_DOWN)));
}
inline Words in_band_words(Words in_band) { return in_band; }
#endif

inline bool any_in_band(Words record) { return any_lane(bits_as<Bits>(in_band_words(record))); }

// Two vectors of 32-bit integers as one of twice the lanes.
using Int32Pair = int32_t __attribute__((vector_size(8 * LANES)));
using Int16Pair = int16_t __attribute__((vector_size(4 * LANES)));
template <int... L>
inline Int32Pair side_by_side(Int32s a, Int32s b, std::integer_sequence<int, L...> /*lanes*/) {
  return __builtin_shufflevector(a, b, L...);
}

// One step of samples: STEP_SAMPLES phases in, their samples out, and their
// values added to the guard band's record.
inline void settled_step(const double* phases, int16_t* samples, Words& band) {
  Doubles x[SIDE_BY_SIDE];
  Doubles value[SIDE_BY_SIDE];
  for (int v = 0; v < SIDE_BY_SIDE; ++v) {
    std::memcpy(&x[v], phases + v * LANES, sizeof x[v]);
  }
  sample_values_of(x, value);
  for (int v = 0; v < SIDE_BY_SIDE; ++v) {
    add_to_band_record(band, value[v]);
  }
  // |value| <= 32000, so truncating to 32 bits and then to 16 loses nothing.
  // Two vectors at a time: narrowing twice the lanes at once takes fewer
  // instructions.
  static_assert(SIDE_BY_SIDE % 2 == 0);
  for (int v = 0; v < SIDE_BY_SIDE; v += 2) {
#if defined(SIREN_KERNEL_TRUNCATE_PAIR)
    SIREN_KERNEL_TRUNCATE_PAIR(value[v], value[v + 1], samples + v * LANES);
#else
    const Int16Pair pair =
        __builtin_convertvector(side_by_side(__builtin_convertvector(value[v], Int32s),
                                             __builtin_convertvector(value[v + 1], Int32s),
                                             std::make_integer_sequence<int, 2 * LANES>{}),
                                Int16Pair);
    std::memcpy(samples + v * LANES, &pair, sizeof pair);
#endif
  }
}

// The samples of phases within the vector sine's domain, truncated as the
// platform sine's would be. Returns true when some sample value lay within
// the guard band of a whole number, where the platform sine must decide.
bool settled_samples(const double* phases, int16_t* samples, int32_t count) {
  Words band = band_record_start();
  int32_t i = 0;
  for (; i + STEP_SAMPLES <= count; i += STEP_SAMPLES) {
    settled_step(phases + i, samples + i, band);
  }
  if (i < count) {
    const PaddedStep tail(phases + i, count - i);
    int16_t tail_samples[STEP_SAMPLES];
    settled_step(tail.phases, tail_samples, band);
    std::memcpy(samples + i, tail_samples, sizeof(int16_t) * static_cast<size_t>(count - i));
  }
  return any_in_band(band);
}

// Room for a block's phases and sample values: per thread rather than on
// the stack, so that the synthesis needs little stack on whichever thread
// runs it, a main thread under a small stack limit included.
struct BlockScratch {
  double phases[PHASE_BLOCK_SAMPLES];
  double values[PHASE_BLOCK_SAMPLES];
};
thread_local BlockScratch block_scratch;

// Samples of up to a block of phases; within_domain says that no phase
// exceeds VECTOR_SINE_MAX_PHASE in magnitude.
int32_t block_samples(const double* phases, int16_t* samples, int32_t count, bool within_domain) {
  if (within_domain && !settled_samples(phases, samples, count)) {
    return 0;  // the usual case: every sample settled
  }
  double* const values = block_scratch.values;
  sample_values(phases, values, count);
  return settle_samples(phases, values, samples, count);
}

struct BlockPhases {
  double largest;    // magnitude
  bool block_order;  // in block order, rather than in sample order
};

// The phases of the next count <= PHASE_BLOCK_SAMPLES samples.
BlockPhases block_phases(SweepState& sweep, double* phases, int32_t count, SynthesisStats& stats) {
  ++stats.blocks;
  if (sweep.steps_left >= count && one_run_phases<true>(sweep, phases, count)) {
    advance_within_run(sweep, count);
    ++stats.one_pass_phase_blocks;
    // Summed in whole units, the phases run one way, so the block's first
    // and last (which block order leaves in place) bound them all.
    const double first = __builtin_fabs(phases[0]);
    const double last = __builtin_fabs(phases[count - 1]);
    return {first > last ? first : last, true};
  }
  ++stats.sequential_phase_blocks;
  return {sequential_phases(sweep, phases, count), false};
}

void next_samples(SweepState& sweep, int16_t* samples, int32_t count, SynthesisStats& stats) {
  double* const phases = block_scratch.phases;
  for (int32_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    const int32_t n = count - start < PHASE_BLOCK_SAMPLES ? count - start : PHASE_BLOCK_SAMPLES;
    const BlockPhases block = block_phases(sweep, phases, n, stats);
    stats.sine_fallbacks +=
        block_samples(phases, samples + start, n, block.largest <= VECTOR_SINE_MAX_PHASE);
    if (block.block_order) {
      samples_in_order(samples + start, n);
    }
  }
}

void next_phases(SweepState& sweep, double* phases, int32_t count, SynthesisStats& stats,
                 bool sample_order) {
  for (int32_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    const int32_t n = count - start < PHASE_BLOCK_SAMPLES ? count - start : PHASE_BLOCK_SAMPLES;
    if (block_phases(sweep, phases + start, n, stats).block_order && sample_order) {
      phases_in_order(phases + start, n);
    }
  }
}

void skip(SweepState& sweep, int32_t count, SynthesisStats& stats) {
  for (int32_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    const int32_t n = count - start < PHASE_BLOCK_SAMPLES ? count - start : PHASE_BLOCK_SAMPLES;
    ++stats.blocks;
    if (sweep.steps_left >= n && one_run_phases<false>(sweep, nullptr, n)) {
      advance_within_run(sweep, n);
      ++stats.one_pass_phase_blocks;
    } else {
      sequential_phases(sweep, block_scratch.phases, n);
      ++stats.sequential_phase_blocks;
    }
  }
}

int32_t samples_from_phases(const double* phases, int16_t* samples, int32_t count) {
  int32_t fallbacks = 0;
  for (int32_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    const int32_t n = count - start < PHASE_BLOCK_SAMPLES ? count - start : PHASE_BLOCK_SAMPLES;
    bool within_domain = true;
    for (int32_t i = start; i < start + n; ++i) {
      within_domain = within_domain && __builtin_fabs(phases[i]) <= VECTOR_SINE_MAX_PHASE;
    }
    fallbacks += block_samples(phases + start, samples + start, n, within_domain);
  }
  return fallbacks;
}

}  // namespace

constexpr LevelKernel KERNEL{next_samples, next_phases, skip, sample_values, samples_from_phases};

}  // namespace SIREN_KERNEL_NAMESPACE

#if defined(SIREN_KERNEL_TARGET)
#if defined(__clang__)
SIREN_PRAGMA(clang attribute pop)
#else
SIREN_PRAGMA(GCC pop_options)
#endif
#endif
#undef SIREN_TARGET_PUSH
#undef SIREN_PRAGMA
