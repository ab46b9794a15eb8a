// Samples from phases: 32000 sin(phase) truncated toward zero, exactly as
// the platform's sine gives them, computed with a vectorised sine and the
// platform's sine only where the two could disagree.
#pragma once

#include <cstdint>

// Phases up to this magnitude go through the vector sine; its argument
// reduction is exact up to 2^32 quadrants, and this keeps well inside that.
inline constexpr double VECTOR_SINE_MAX_PHASE = 4.0e9;

// The vector sine's sample values (32000 times the sine) differ from the
// exact ones by at most this much, about 3.7e-9 (an analytic bound, checked
// against the platform sine by the tests).
inline constexpr double SAMPLE_VALUE_ERROR_BOUND = 0x1p-28;

// A sample value closer than this (about 1.4e-6) to a whole number is
// recomputed with the platform sine, which then decides its truncation.
// What this assumes of the platform: its sine lies within 4.4e-11 of the
// true sine for every phase up to VECTOR_SINE_MAX_PHASE, so that 32000 times
// it, rounded, lies within the band less SAMPLE_VALUE_ERROR_BOUND of the
// vector sine's value. glibc's and the Windows C runtime's sines are within
// an ulp (about 1e-16); a port to another C library should check that its
// sine is too (the cross check compares whole files against the native
// build, and the vector sine's tests compare against the platform sine).
inline constexpr double SAMPLE_GUARD_BAND = 0x1.8p-20;

// 32000 sin x[i], the sample value before truncation, for
// |x[i]| <= VECTOR_SINE_MAX_PHASE, within SAMPLE_VALUE_ERROR_BOUND; other
// arguments give unspecified values.
void vector_sample_values(const double* x, double* values, int count);

// samples[i] = trunc(sin(phases[i]) x 32000) exactly as the platform sine
// would give it, one for one, so the phases may come in any order. Returns
// how many samples needed the platform sine. With within_domain the caller
// promises |phases[i]| <= VECTOR_SINE_MAX_PHASE for all i, which saves
// checking each.
int samples_from_phases(const double* phases, int16_t* samples, int32_t count,
                        bool within_domain = false);
