// Siren synthesis: a sine tone whose frequency sweeps linearly up and down
// between two frequencies, ten sweep cycles per run.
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

// Signed 16-bit mono samples; sample i belongs to time i / SAMPLE_RATE s.
// The memory is owned by whoever obtained the buffer.
struct SampleBuffer {
  int16_t* samples;
  int32_t sample_count;
};

// Peak value of the tone, kept below full scale.
inline constexpr double AMPLITUDE = 32000.0;

// Radians of phase advance per sample for a 1 Hz tone. The output is defined
// with this eight-decimal pi, not the exact one: changing it changes about
// half of the samples of a default run.
inline constexpr double PHASE_STEP_PER_HZ = 2.0 * 3.14159265 / 44100.0;

// Fills all sample_count samples of the buffer with the siren described by
// the settings. Requires period_seconds >= 1 and
// sample_count == period_seconds * SAMPLE_RATE * CYCLE_COUNT.
// Uses the fast path where the build has it; the samples are the same.
void render_siren(const SirenSettings& settings, SampleBuffer& buffer);

// The same, computed the straightforward way: one platform sine per sample.
void render_siren_plain(const SirenSettings& settings, SampleBuffer& buffer);

// Change of frequency per sample, in hertz: (high - low) / half a cycle.
double sweep_slope(const SirenSettings& settings);

// Obtains a zero-filled buffer of sample_count >= 0 samples. Returns 1 on
// success and 0 when the memory cannot be had. A buffer of no samples needs
// no memory.
int obtain_sample_buffer(int32_t sample_count, SampleBuffer* buffer);

void release_sample_buffer(SampleBuffer* buffer);
