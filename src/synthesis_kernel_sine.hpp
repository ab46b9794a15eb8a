// Part of the synthesis kernel: the vector sine, 32000 sin x for
// SIDE_BY_SIDE vectors at a time by vector_sine.hpp's method, and the guard
// band's record, which says when the platform sine must settle a block's
// samples. How many vectors go side by side, Horner's or Estrin's scheme and
// fused multiply-adds are the level's choices (synthesis_kernel.hpp lists
// them). Included by synthesis_kernel.hpp alone, after
// synthesis_kernel_vectors.hpp, so it includes nothing itself. What it
// takes from outside: the method's constants (SCALED_SIN_COEFFICIENTS, the
// parts of pi, the band: vector_sine.hpp), std::memcpy and
// std::integer_sequence.

// Vectors whose sines are computed side by side, step by step: each sine is
// a long chain of dependent steps, and interleaving several chains in the
// order of the instructions lets the processor overlap them. How many pay
// depends on the level's registers; its file says why it takes its count.
constexpr int SIDE_BY_SIDE = SIREN_KERNEL_SIDE_BY_SIDE;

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
  // 32000 + a1 z + ... + a5 z^5. Horner's scheme takes the fewest
  // multiply-adds (one a coefficient), for a level whose multiply-add units
  // are what limits the sine; the vectors side by side and the next step's
  // keep them busy while each chain waits. Estrin's scheme, the pairs of
  // terms side by side joined by z^2, makes the chain four steps from z
  // rather than six, for one multiplication more, for a level whose chains
  // are what limits it.
  static_assert(SIN_TERMS == 5);
  for (int v = 0; v < SIDE_BY_SIDE; ++v) {
    const Doubles z = r[v] * r[v];
#if SIREN_KERNEL_HORNER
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
// sums' exponents, are far above that. Without an unsigned minimum,
// the low words are moved down by 2^31, by adding half a whole number more
// (2^31 units), and compared as signed numbers.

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
// platform sine's would be. Returns true when every one is settled: no
// sample value lay within the guard band of a whole number, where the
// platform sine must decide.
bool vector_samples_settled(const double* phases, int16_t* samples, int32_t count) {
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
  return !any_in_band(band);
}
