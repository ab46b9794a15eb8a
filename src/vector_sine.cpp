// The samples the vector sine cannot settle on its own.
#include "vector_sine.hpp"

#include <cmath>

#include "siren.hpp"

int32_t settle_samples(const double* phases, const double* values, int16_t* samples,
                       int32_t count) {
  using namespace vector_sine;
  int32_t fallbacks = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Beyond the domain the vector sine's value means nothing. Within it,
    // the guard band is found as the vector kernels find it; an addition
    // and a comparison also cost far less than a library's rounding
    // (MinGW's uses x87 instructions).
    if (!(std::fabs(phases[i]) <= VECTOR_SINE_MAX_PHASE) || in_guard_band(values[i])) {
      samples[i] = sample_of_phase(phases[i]);
      ++fallbacks;
    } else {
      samples[i] = static_cast<int16_t>(static_cast<int32_t>(values[i]));
    }
  }
  return fallbacks;
}
