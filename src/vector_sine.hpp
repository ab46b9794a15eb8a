// The vector sine: 32000 sin(phase) as the vector levels compute it, its
// error bound, and the guard band within which the platform's sine decides
// a sample instead. Its constants live here, once; each level's kernel
// computes with them (see synthesis_kernel.hpp).
#pragma once

#include <cstdint>

// Phases up to this magnitude go through the vector sine; its argument
// reduction (k times pi's parts) holds its error bound for |k| < 2^31, and
// this keeps well inside that.
inline constexpr double VECTOR_SINE_MAX_PHASE = 4.0e9;

// The vector sine's sample values (32000 times the sine) differ from the
// exact ones by at most this much, about 6.0e-7 (an analytic bound, checked
// against the platform sine by the tests).
inline constexpr double SAMPLE_VALUE_ERROR_BOUND = 0x1.4p-21;

// A sample value closer than this (about 1.4e-6) to a whole number is
// recomputed with the platform sine, which then decides its truncation.
// What this assumes of the platform: its sine lies within 2.6e-11 of the
// true sine for every phase up to VECTOR_SINE_MAX_PHASE (the band less
// SAMPLE_VALUE_ERROR_BOUND, over 32000), so that its sample value and the
// vector sine's lie on the same side of every whole number. glibc's sine is
// within an ulp (about 1e-16). The Windows build is checked only under
// wine, whose C runtime has its own sine, not Microsoft's; a port to
// another C library should check that its sine is within the bound too
// (the cross check compares whole files against the native build, and the
// vector sine's tests compare against the platform sine).
inline constexpr double SAMPLE_GUARD_BAND = 0x1.8p-20;

namespace vector_sine {

// Adding and subtracting 1.5 x 2^52 rounds a double of magnitude below 2^51
// to a whole number, with the whole number in the low mantissa bits.
inline constexpr double ROUNDING_SHIFTER = 0x1.8p52;

inline constexpr double ONE_OVER_PI = 0x1.45f306dc9c883p-2;
// pi in two parts without a fused multiply-add. The first has 21
// significant bits, so k times it is exact for |k| < 2^32 and x less that
// cancels exactly; the second is the rest rounded to double. For phases up
// to VECTOR_SINE_MAX_PHASE (|k| < 2^31) k times the second rounds by less
// than 6e-14 and what the two leave out of pi adds less than 3e-14, so the
// reduced argument is within 1e-13: 3e-9 in a sample value.
inline constexpr double PI_HIGH = 0x1.921fb00000000p+1;
inline constexpr double PI_HIGH_REST = 0x1.5110b4611a626p-21;
// pi in two parts for a fused multiply-add: pi rounded to double, and the
// rest rounded to double; what they leave out is below 3e-33.
inline constexpr double PI_ROUNDED = 0x1.921fb54442d18p+1;
inline constexpr double PI_REST = 0x1.1a62633145c07p-53;

// 32000 sin r as r times a polynomial in r^2: 32000 times the odd polynomial
// of degree 11 with linear term r closest to sin on |r| <= pi/2 + 1e-6 in
// the largest absolute error (Remez exchange), whose error there is below
// 1.75e-11 (checked against the sine in 50-digit arithmetic); the constant
// term is 32000, the others (of r^3 up to r^11) are rounded to double after
// scaling. Scaled, the error is below 5.6e-7, within SAMPLE_VALUE_ERROR_BOUND
// with room for the rounding of the evaluation (about 1e-11 at most) and of
// the argument reduction (below 3e-9).
// tools/sine_coefficients.py derives them and checks these. Folding the
// amplitude in saves a multiplication a sample, and the guard band needs no
// higher degree: each degree more costs a multiply-add a vector.
inline constexpr double SCALED_SIN_COEFFICIENTS[] = {
    -0x1.4d55554122302p+12, 0x1.0aaaa4b7336aap+8,   -0x1.9656f4655f095p+2,
    0x1.68be958041214p-4,   -0x1.9014c3b2e3b84p-11,
};
inline constexpr int SIN_TERMS = sizeof SCALED_SIN_COEFFICIENTS / sizeof(double);

// Adding 1.5 x 2^20 to a sample value (|value| <= 32000) rounds it to a
// multiple of 2^-32 and leaves its fractional part, in those units, in the
// sum's low 32 bits. A value is in the band when those bits lie within
// BAND_UNITS of 0 (modulo 2^32); otherwise the rounded value is more than
// BAND_UNITS from every whole number, and the value itself (half a unit
// away at most) at least SAMPLE_GUARD_BAND. BAND_SHIFTER adds BAND_UNITS
// units more, a multiple of the units, which rounding leaves as they are:
// the low 32 bits are then (fraction + BAND_UNITS) modulo 2^32, at most
// 2 BAND_UNITS exactly in the band. So the band takes an addition and a
// look at those bits. (Whatever the added units carry into the whole part
// is not looked at.)
inline constexpr uint32_t BAND_UNITS = 6144;
inline constexpr double BAND_SHIFTER = 0x1.8p20 + BAND_UNITS * 0x1p-32;
static_assert(SAMPLE_GUARD_BAND == BAND_UNITS * 0x1p-32);

// Whether a sample value lies in the guard band, as the kernels find it.
inline bool in_guard_band(double value) {
  const auto low_bits = static_cast<uint32_t>(__builtin_bit_cast(uint64_t, value + BAND_SHIFTER));
  return low_bits <= 2 * BAND_UNITS;
}

}  // namespace vector_sine

// The samples of phases whose vector sine values are known, where some may
// lie within the guard band (or outside the vector sine's domain): those are
// recomputed with the platform sine, the rest truncated. Returns how many
// needed the platform sine.
int32_t settle_samples(const double* phases, const double* values, int16_t* samples, int32_t count);
