// Part of the synthesis kernel: the exact phases of a block within one half
// cycle of the sweep, in one pass. The steps are summed as whole units of
// the phase's binade (sweep_phases.cpp says why that is exact), a test for a
// step halfway between two units sending the block back to the one-by-one
// sum; the phases come out in block order, and the samples made from them
// are put back in sample order here too. Included by synthesis_kernel.hpp
// alone, after synthesis_kernel_vectors.hpp, so it includes nothing itself.
// What it takes from outside: SweepState, Binade, binade_of and
// PHASE_BLOCK_SAMPLES (sweep_phases.hpp), PHASE_STEP_PER_HZ (siren.hpp),
// std::memcpy and std::integer_sequence.

// Samples that each lane takes of a group in the one-pass phases.
constexpr int LANE_SAMPLES = 8;
constexpr int GROUP_SAMPLES = LANES * LANE_SAMPLES;
static_assert(PHASE_BLOCK_SAMPLES % GROUP_SAMPLES == 0);

// Half the samples of a group.
using GroupHalf = int16_t __attribute__((vector_size(GROUP_SAMPLES)));

// The step of the sample k on from the sweep's next one, within its half
// cycle, as the definition rounds it.
inline double step_at(const SweepState& sweep, int32_t k) {
  const double triangle = sweep.triangle + k * sweep.direction;
  return (triangle * sweep.slope + sweep.low_hz) * PHASE_STEP_PER_HZ;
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

// Where the block's steps share their exponent, sets *d_out to d (how many
// of the step's mantissa bits lie below the unit) and leaves it as it was
// otherwise; returns whether the exact test by the bits applies, and then
// sets *test.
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

// The pass of one_pass_phases (below), once it has checked the block's
// conditions and chosen the halfway test: returns false, with phases[]
// scribbled on and nothing else changed, when the test finds a step that
// may be halfway; otherwise stores the phases (with StorePhases) and moves
// the phase on.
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
template <bool StorePhases, typename HalfwayTest>
bool sum_one_pass(SweepState& sweep, double* phases, int32_t count, const Binade& binade,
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

// The phases of a block inside one half cycle of the sweep (no turn; the
// caller sees to that, by the steps left in the half cycle), in a single
// pass: each step, its whole units and the running sum (see
// sweep_phases.cpp), with no arrays in between, in block order. Returns
// false, with phases[] scribbled on and nothing else changed, when the
// conditions for the sum do not hold or count is not a multiple of
// GROUP_SAMPLES; otherwise moves the phase on (the rest of the sweep is the
// caller's).
template <bool StorePhases>
bool one_pass_phases(SweepState& sweep, double* phases, int32_t count) {
  Binade binade{};
  if (count % GROUP_SAMPLES != 0 || !binade_of(sweep.phase, &binade)) {
    return false;
  }
  // Within a half cycle the steps are monotone, since every operation that makes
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
      sum_one_pass<StorePhases>(sweep, phases, count, binade, first_units, HalfwayScreen{})) {
    return true;
  }
  // A step that may be halfway (or a block that fails for another reason):
  // summed again, with an exact test.
  if (exact_by_bits) {
    return sum_one_pass<StorePhases>(sweep, phases, count, binade, first_units, by_bits);
  }
  return sum_one_pass<StorePhases>(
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
