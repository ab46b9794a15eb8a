// The samples the vector sine cannot settle on its own.
#include "vector_sine.hpp"

#include <cmath>

#include "siren.hpp"

int32_t settle_samples(const double* phases, const double* values, int16_t* samples,
                       int32_t count) {
  int32_t fallbacks = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Beyond the domain the vector sine's value means nothing.
    if (!(std::fabs(phases[i]) <= VECTOR_SINE_MAX_PHASE) ||
        std::fabs(values[i] - std::nearbyint(values[i])) < SAMPLE_GUARD_BAND) {
      samples[i] = sample_of_phase(phases[i]);
      ++fallbacks;
    } else {
      samples[i] = static_cast<int16_t>(static_cast<int32_t>(values[i]));
    }
  }
  return fallbacks;
}
