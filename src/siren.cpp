// The siren sweep, sample by sample.
#include "siren.hpp"

#include <cmath>
#include <cstdlib>

#include "platform_math.hpp"

#if SIREN_FAST_SYNTHESIS
#include "siren_fast.hpp"
#endif

double sweep_slope(const SirenSettings& settings) {
  const int32_t half_cycle = settings.period_seconds * SAMPLE_RATE / 2;
  // The difference of two 32-bit frequencies needs 33 bits; it converts to
  // double exactly.
  const int64_t span_hz = int64_t{settings.high_hz} - int64_t{settings.low_hz};
  return static_cast<double>(span_hz) / static_cast<double>(half_cycle);
}

void render_siren(const SirenSettings& settings, SampleBuffer& buffer) {
#if SIREN_FAST_SYNTHESIS
  render_siren_fast(settings, buffer);
#else
  render_siren_plain(settings, buffer);
#endif
}

void render_siren_plain(const SirenSettings& settings, SampleBuffer& buffer) {
  const int32_t cycle_samples = settings.period_seconds * SAMPLE_RATE;
  const int32_t half_cycle = cycle_samples / 2;
  const double slope = sweep_slope(settings);
  const double low_hz = settings.low_hz;

  double phase = 0.0;
  int32_t position = 0;  // index within the current cycle
  for (int32_t i = 0; i < buffer.sample_count; ++i) {
    // |sin| <= 1, so the truncated product always fits in 16 bits.
    buffer.samples[i] =
        static_cast<int16_t>(static_cast<int32_t>(platform_sine(phase) * AMPLITUDE));
    // Triangle: 0 at the start of a cycle, half_cycle at its middle.
    const int32_t triangle = half_cycle - std::abs(half_cycle - position);
    const double frequency = triangle * slope + low_hz;
    phase += frequency * PHASE_STEP_PER_HZ;
    if (++position == cycle_samples) {
      position = 0;
    }
  }
}

int obtain_sample_buffer(int32_t sample_count, SampleBuffer* buffer) {
  buffer->samples = nullptr;
  buffer->sample_count = 0;
  if (sample_count > 0) {
    // calloc hands large blocks out as fresh, already zero pages, so a
    // gigabyte buffer costs nothing until it is written.
    void* memory = std::calloc(static_cast<size_t>(sample_count), sizeof(int16_t));
    if (memory == nullptr) {
      return 0;
    }
    buffer->samples = static_cast<int16_t*>(memory);
  }
  buffer->sample_count = sample_count;
  return 1;
}

void release_sample_buffer(SampleBuffer* buffer) {
  std::free(buffer->samples);
  buffer->samples = nullptr;
  buffer->sample_count = 0;
}
