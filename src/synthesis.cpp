// The chosen synthesis path.
#include "synthesis.hpp"

#include <algorithm>

#if SIREN_FAST_SYNTHESIS
#include "vector_sine.hpp"

SirenSynthesis::SirenSynthesis(const SirenSettings& settings) : phases_(settings) {}

void SirenSynthesis::next(int16_t* samples, int64_t count) {
  for (int64_t start = 0; start < count; start += PHASE_BLOCK_SAMPLES) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(PHASE_BLOCK_SAMPLES, count - start));
    double phases[PHASE_BLOCK_SAMPLES];
    const double largest = phases_.next_in_block_order(phases, n);
    sine_fallbacks_ +=
        samples_from_phases(phases, samples + start, n, largest <= VECTOR_SINE_MAX_PHASE);
    put_in_sample_order(samples + start, n);
    ++blocks_;
  }
}

SynthesisStats SirenSynthesis::stats() const {
  return SynthesisStats{sine_fallbacks_, phases_.sequential_blocks(), phases_.one_pass_blocks(),
                        blocks_};
}

#else

SirenSynthesis::SirenSynthesis(const SirenSettings& settings) : plain_(settings) {}

void SirenSynthesis::next(int16_t* samples, int64_t count) { plain_.next(samples, count); }

SynthesisStats SirenSynthesis::stats() const { return SynthesisStats{}; }

#endif

void render_siren(const SirenSettings& settings, int16_t* samples, int64_t count) {
  SirenSynthesis synthesis(settings);
  synthesis.next(samples, count);
}
