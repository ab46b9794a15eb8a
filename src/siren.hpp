// The siren, defined: a sine tone whose frequency sweeps linearly up and
// down between two frequencies, ten sweep cycles per run, computed one
// sample at a time with the platform's sine. Every faster path must give
// exactly these samples.
#pragma once

#include <cstdint>

inline constexpr int32_t SAMPLE_RATE = 44100;
inline constexpr int32_t CYCLE_COUNT = 10;

// The three run parameters, as given on the command line.
struct SirenSettings {
  int32_t period_seconds;
  int32_t low_hz;
  int32_t high_hz;
};

// Peak value of the tone, kept below full scale.
inline constexpr double AMPLITUDE = 32000.0;

// Radians of phase advance per sample for a 1 Hz tone. The output is defined
// with this eight-decimal pi, not the exact one: changing it changes about
// half of the samples of a default run.
inline constexpr double PHASE_STEP_PER_HZ = 2.0 * 3.14159265 / 44100.0;

// What a run's period gives, worked out in this one place: the samples of
// the whole run (ten cycles), of one cycle and of half of one. Requires an
// accepted period (0 to 4869 s), whose counts fit their types.
struct RunCounts {
  int64_t samples;
  int32_t cycle;
  int32_t half_cycle;
};
RunCounts run_counts(int32_t period_seconds);

// Change of frequency per sample, in hertz: (high - low) / half a cycle.
// Requires period_seconds >= 1.
double sweep_slope(const SirenSettings& settings);

// The sample for a phase: 32000 times its platform sine, truncated toward
// zero. |sin| <= 1, so it always fits in 16 bits.
int16_t sample_of_phase(double phase);

// The run's samples in order, a piece at a time, one platform sine per
// sample. Requires 1 <= period_seconds <= 4869, which keeps every sample
// index within a cycle below 2^31.
class PlainSiren {
 public:
  explicit PlainSiren(const SirenSettings& settings);

  // Writes the next count samples.
  void next(int16_t* samples, int64_t count);

  // Moves on by count samples without computing them (their phases only).
  void skip(int64_t count);

 private:
  // Moves on by count samples, writing them to samples WithSamples.
  template <bool WithSamples>
  void advance(int16_t* samples, int64_t count);

  int32_t cycle_samples_;
  int32_t half_cycle_;
  double slope_;
  double low_hz_;
  int32_t position_ = 0;  // index within the current cycle
  double phase_ = 0.0;
};
