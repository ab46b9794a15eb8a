// The siren sweep, sample by sample.
#include "siren.hpp"

#include <cstdlib>

#include "platform_math.hpp"

RunCounts run_counts(int32_t period_seconds) {
  // Formed in 64 bits, so that even a period outside the accepted ones
  // cannot overflow; the accepted ones' cycles fit 32 bits.
  const int64_t cycle = int64_t{period_seconds} * SAMPLE_RATE;
  return RunCounts{cycle * CYCLE_COUNT, static_cast<int32_t>(cycle),
                   static_cast<int32_t>(cycle / 2)};
}

double sweep_slope(const SirenSettings& settings) {
  const int32_t half_cycle = run_counts(settings.period_seconds).half_cycle;
  // The difference of two 32-bit frequencies needs 33 bits; it converts to
  // double exactly.
  const int64_t span_hz = int64_t{settings.high_hz} - int64_t{settings.low_hz};
  return static_cast<double>(span_hz) / static_cast<double>(half_cycle);
}

int16_t sample_of_phase(double phase) {
  return static_cast<int16_t>(static_cast<int32_t>(platform_sine(phase) * AMPLITUDE));
}

PlainSiren::PlainSiren(const SirenSettings& settings)
    : cycle_samples_(run_counts(settings.period_seconds).cycle),
      half_cycle_(run_counts(settings.period_seconds).half_cycle),
      slope_(sweep_slope(settings)),
      low_hz_(settings.low_hz) {}

void PlainSiren::next(int16_t* samples, int64_t count) { advance<true>(samples, count); }

void PlainSiren::skip(int64_t count) { advance<false>(nullptr, count); }

template <bool WithSamples>
void PlainSiren::advance(int16_t* samples, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    if constexpr (WithSamples) {
      samples[i] = sample_of_phase(phase_);
    }
    // Triangle: 0 at the start of a cycle, half_cycle at its middle.
    const int32_t triangle = half_cycle_ - std::abs(half_cycle_ - position_);
    const double frequency = triangle * slope_ + low_hz_;
    phase_ += frequency * PHASE_STEP_PER_HZ;
    if (++position_ == cycle_samples_) {
      position_ = 0;
    }
  }
}
